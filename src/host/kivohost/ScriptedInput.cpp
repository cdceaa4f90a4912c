// Input as a user gives it, for tests and demos that page script drives.
#include "ScriptedInput.h"

#include "PageViews.h"
#include "PageWindow.h"

#include <X11/extensions/XTest.h>

namespace kivo
{
namespace host
{

// Both references must outlive this object, since its destructor still asks the page for its
// display.
ScriptedInput::ScriptedInput(PageWindow& page, PageViews& views) : _page(page), _views(views)
{
    int event = 0, error = 0, major = 0, minor = 0;
    // The four numbers are outputs the call demands and are dropped. Without the extension click()
    // and key() return false, while pixel() and cover() do not depend on it.
    _xtest = XTestQueryExtension(page.display(), &event, &error, &major, &minor);
}

ScriptedInput::~ScriptedInput()
{
    if (_cover)
        XDestroyWindow(_page.display(), _cover);
}

bool ScriptedInput::click(const std::string& id, int x, int y, int button)
{
    if (!_xtest || button < 1 || button > 5)
        return false;
    Display* display = _page.display();
    for (auto& view : _views.views())
    {
        // Valid points run from 0 to size - 1: a view 200 wide takes x = 199 and refuses 200. A
        // miss goes on to the next view, so with a repeated id the first view that holds the point
        // gets the click.
        if (view.embed.id != id || x < 0 || y < 0 || x >= static_cast<int>(view.embed.width) ||
            y >= static_cast<int>(view.embed.height))
            continue;
        int rootX = 0, rootY = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display, view.window, RootWindow(display, _page.screen()), x, y, &rootX, &rootY,
                                   &child))
            return false;
        // A fake button event carries no position and happens wherever the pointer is, so the
        // motion has to come first.
        XTestFakeMotionEvent(display, _page.screen(), rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display, static_cast<unsigned int>(button), True, CurrentTime);
        XTestFakeButtonEvent(display, static_cast<unsigned int>(button), False, CurrentTime);
        XFlush(display);
        return true;
    }
    return false;
}

bool ScriptedInput::key(const std::string& name)
{
    Display* display = _page.display();
    KeySym symbol = XStringToKeysym(name.c_str());
    // X has no key code 0, so it stands both for an unknown name and for a symbol that no key of
    // the keyboard map gives.
    KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (!_xtest || code == 0)
        return false;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    return true;
}

std::string ScriptedInput::pixel(int x, int y)
{
    if (x < 0 || y < 0 || x >= static_cast<int>(_page.width()) || y >= static_cast<int>(_page.height()))
        return std::string();
    osg::ref_ptr<osg::Image> point = _page.picture(x, y, 1, 1);
    if (!point)
        return std::string();
    const unsigned char* rgb = point->data();
    return std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " + std::to_string(rgb[2]);
}

bool ScriptedInput::cover(bool on, int x, int y, int width, int height)
{
    Display* display = _page.display();
    int screen = _page.screen();
    // An earlier cover is destroyed first, so at most one exists and its handle is not lost. This
    // happens even when the new size is then refused.
    if (_cover)
    {
        XDestroyWindow(display, _cover);
        _cover = 0;
    }
    if (on)
    {
        if (width < 1 || height < 1 || width > 4096 || height > 4096)
            return false;
        int rootX = 0, rootY = 0;
        Window child = 0;
        // The cover is a child of the root window, not of the page, so its corner must be in root
        // coordinates.
        XTranslateCoordinates(display, _page.window(), RootWindow(display, screen), x, y, &rootX, &rootY, &child);
        XSetWindowAttributes attributes;
        // The window manager leaves such a window alone, so it gets no frame and stays where it is
        // put.
        attributes.override_redirect = True;
        attributes.background_pixel = WhitePixel(display, screen);
        _cover = XCreateWindow(display, RootWindow(display, screen), rootX, rootY, static_cast<unsigned int>(width),
                               static_cast<unsigned int>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, _cover);
    }
    // Waits until the server has handled the requests, where a flush would merely send them.
    XSync(display, False);
    return true;
}

} // namespace host
} // namespace kivo
