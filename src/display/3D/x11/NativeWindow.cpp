/*
 * Asks an X server for a window's size, places an osgViewer window inside a host window, and tells
 * whether either has the keyboard focus. The size query opens a display connection of its own, so
 * it needs no viewer window; the other functions use the connection of the window passed in and do
 * nothing, or return false, when it is not an X11 one. Nothing is kept between calls.
 */
#include "NativeWindow.h"

#include <osgViewer/api/X11/GraphicsWindowX11>

#include <X11/Xlib.h>

#include <unistd.h>

namespace kivo
{
namespace display
{
namespace viz3D
{
namespace x11
{

namespace
{

/// X errors (a host window that went away) must not end the process.
int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

bool windowSize(const std::string& displayName, unsigned long window, unsigned int& width, unsigned int& height)
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display)
        return false;
    // Xlib's handler is process-wide and its default exits on an error, so ours stands in only for
    // this query. The query waits for the server's reply, so its error arrives before the previous
    // handler is back.
    XErrorHandler previous = XSetErrorHandler(&ignoreErrors);
    XWindowAttributes attributes;
    bool ok = XGetWindowAttributes(display, static_cast<Window>(window), &attributes) != 0;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    // On failure width and height keep the caller's values.
    if (!ok || attributes.width <= 0 || attributes.height <= 0)
        return false;
    width = static_cast<unsigned int>(attributes.width);
    height = static_cast<unsigned int>(attributes.height);
    return true;
}

void moveIntoHost(osgViewer::GraphicsWindow* window, unsigned long host)
{
    osgViewer::GraphicsWindowX11* x11Window = dynamic_cast<osgViewer::GraphicsWindowX11*>(window);
    if (!x11Window || !x11Window->getDisplay())
        return;
    XReparentWindow(x11Window->getDisplay(), x11Window->getWindow(), static_cast<Window>(host), 0, 0);
    // Waits until the server has handled the request; False keeps queued events for the viewer.
    XSync(x11Window->getDisplay(), False);
}

bool reparent(osgViewer::GraphicsWindow* window, unsigned long host)
{
    osgViewer::GraphicsWindowX11* x11Window = dynamic_cast<osgViewer::GraphicsWindowX11*>(window);
    if (!x11Window || !x11Window->getDisplayToUse())
        return false;
    Display* display = x11Window->getDisplayToUse();
    Window child = x11Window->getWindow();
    // The server may still be mapping the new window at the root when the
    // first request arrives; ask again until the host really is its parent.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        XReparentWindow(display, child, static_cast<Window>(host), 0, 0);
        XMapWindow(display, child);
        XSync(display, False);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        // Xlib allocates the child list even though only the parent is wanted.
        if (XQueryTree(display, child, &root, &parent, &children, &count) && children)
            XFree(children);
        if (parent == static_cast<Window>(host))
            return true;
        // Fifty pauses of 2 ms add up to at least 100 ms before giving up.
        usleep(2000);
    }
    return false;
}

bool hasFocus(osgViewer::GraphicsWindow* window, unsigned long host)
{
    osgViewer::GraphicsWindowX11* x11Window = dynamic_cast<osgViewer::GraphicsWindowX11*>(window);
    if (!x11Window || !x11Window->getDisplayToUse())
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x11Window->getDisplayToUse(), &focus, &revert);
    if (focus == PointerRoot)
        return true;
    // A host of 0 means there is none, so only the window itself counts.
    return focus != None && (focus == x11Window->getWindow() || (host && focus == static_cast<Window>(host)));
}

} // namespace x11
} // namespace viz3D
} // namespace display
} // namespace kivo
