// The page window of kivohost.
#include "PageWindow.h"

#include "PluginServices.h"

#include <X11/Xutil.h>

namespace kivo
{
namespace host
{

// Keeps the top-level X window that stands for the page: makes it, shows it with the keyboard
// focus, recognises a close request and reads its pixels back as an image. The constructor
// registers the window with pluginServices and the destructor withdraws it, so the object should
// span the time plug-ins run. The display is borrowed and has to stay open until the destructor is
// done.
PageWindow::PageWindow(Display* display, unsigned int width, unsigned int height, const std::string& title)
    : _display(display), _screen(DefaultScreen(display)), _width(width), _height(height)
{
    _window = XCreateSimpleWindow(display, RootWindow(display, _screen), 0, 0, width, height, 0,
                                  BlackPixel(display, _screen), WhitePixel(display, _screen));
    XStoreName(display, _window, title.empty() ? "kivohost" : title.c_str());
    _deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // With this protocol set, the window manager sends a ClientMessage on close instead of cutting
    // the connection; isCloseRequest looks for that message.
    XSetWMProtocols(display, _window, &_deleteWindow, 1);
    // Expose of the page itself is for windowless plug-ins.
    XSelectInput(display, _window, StructureNotifyMask | ExposureMask);
    pluginServices::attach(display, _window);
}

PageWindow::~PageWindow()
{
    XDestroyWindow(_display, _window);
    XSync(_display, False);
    pluginServices::attach(nullptr, 0);
}

void PageWindow::show()
{
    XMapWindow(_display, _window);
    XSync(_display, False);
    // The page has the keyboard until a view is clicked, as in a browser.
    XWindowAttributes attributes;
    // Setting the focus to a window that is not viewable is an X error, and a window manager can
    // delay the mapping past the XSync, so the state is asked first.
    if (XGetWindowAttributes(_display, _window, &attributes) && attributes.map_state == IsViewable)
        XSetInputFocus(_display, _window, RevertToParent, CurrentTime);
}

bool PageWindow::isCloseRequest(const XEvent& event) const
{
    return event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == _deleteWindow;
}

osg::ref_ptr<osg::Image> PageWindow::picture(int x, int y, unsigned int width, unsigned int height) const
{
    XSync(_display, False);
    XImage* image = XGetImage(_display, _window, x, y, width, height, AllPlanes, ZPixmap);
    if (!image)
        return nullptr;
    osg::ref_ptr<osg::Image> picture = new osg::Image;
    picture->allocateImage(static_cast<int>(width), static_cast<int>(height), 1, GL_RGB, GL_UNSIGNED_BYTE);
    // Counts the zero bits below a colour mask: 0xff0000 gives 16, so pixel 0x123456, masked and
    // shifted, leaves 0x12 as red. A zero mask gives 0.
    auto shift = [](unsigned long mask)
    {
        int s = 0;
        while (mask && !(mask & 1))
        {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
    for (unsigned int line = 0; line < height; ++line)
    {
        // osg::Image rows run from the bottom.
        unsigned char* row = picture->data(0, static_cast<int>(height - 1 - line));
        for (unsigned int column = 0; column < width; ++column)
        {
            unsigned long pixel = XGetPixel(image, static_cast<int>(column), static_cast<int>(line));
            row[3 * column] = static_cast<unsigned char>((pixel & image->red_mask) >> rs);
            row[3 * column + 1] = static_cast<unsigned char>((pixel & image->green_mask) >> gs);
            row[3 * column + 2] = static_cast<unsigned char>((pixel & image->blue_mask) >> bs);
        }
    }
    XDestroyImage(image);
    return picture;
}

} // namespace host
} // namespace kivo
