// Finding and maximising the host's window for a second start.
#include "Launcher.h"

#ifdef KIVO_LAUNCHER_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#endif

namespace kivo::launcher
{

#ifdef KIVO_LAUNCHER_X11
namespace
{

const char* const hostWindowClass = "MozillaUIWindowClass";

// Windows may vanish while they are looked at; such errors are expected.
int ignoreErrors(Display*, XErrorEvent*)
{
    // Xlib ignores what an error handler returns.
    return 0;
}

// Tries the UTF-8 title first and falls back on the older WM_NAME, which XFetchName reads, when
// that is missing or empty.
bool hasTitle(Display* display, Window window)
{
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool titled = false;
    // The length counts 32-bit units, so at most 100 bytes are fetched; that is plenty to learn
    // whether a title is there at all.
    if (XGetWindowProperty(display, window, netWmName, 0, 25, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr)
    {
        // A property can exist with no content, so the count decides, and the buffer is freed
        // either way.
        titled = count > 0;
        XFree(data);
    }
    if (!titled)
    {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name != nullptr)
        {
            titled = name[0] != '\0';
            XFree(name);
        }
    }
    return titled;
}

bool isHostWindow(Display* display, Window window)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    // The class part is compared, not the instance name. Both strings belong to the caller and are
    // freed before the title is asked for.
    const bool match = hint.res_class != nullptr && std::strcmp(hint.res_class, hostWindowClass) == 0;
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return match && hasTitle(display, window);
}

/// The last matching window in stacking order; a window manager puts the
/// client windows a level or two below the root, in its frames.
void search(Display* display, Window window, int depth, Window& found)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    // Children come bottom to top, so a later match overwrites an earlier one. The root is
    // searched at depth 0 and recursion stops at depth 2, so three levels below the root are
    // looked at; a matching window's own children are not.
    for (unsigned int i = 0; i < count; ++i)
    {
        if (isHostWindow(display, children[i]))
            found = children[i];
        else if (depth < 2)
            search(display, children[i], depth + 1, found);
    }
    if (children)
        XFree(children);
}

} // namespace

void maximiseHostWindow()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    // Xlib's default handler ends the process on an error such as BadWindow. The handler is
    // process-wide, so the previous one is put back before returning.
    XErrorHandler previous = XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    Window found = 0;
    search(display, root, 0, found);
    if (found != 0)
    {
        // Maximising is a request to the window manager: the message names the window but is sent
        // to the root, with the masks a window manager listens on.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = found;
        event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
        // Format 32 means that the data is read as longs, hence the casts of the atoms below.
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1; // add
        event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
        event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
        event.xclient.data.l[3] = 1; // asked for by an application
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XMapRaised(display, found);
        // Waits until the server has handled the requests, so that errors from them arrive while
        // ignoreErrors is still in place.
        XSync(display, False);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}
#else
// Built without X11 support, a second start still reports itself and returns 0, but no window is
// raised.
void maximiseHostWindow() {}
#endif

} // namespace kivo::launcher
