#ifndef KIVO_HOST_KIVOHOST_SCRIPTEDINPUT_H
#define KIVO_HOST_KIVOHOST_SCRIPTEDINPUT_H

#include <string>

#include <X11/Xlib.h>

namespace kivo
{
namespace host
{

class PageViews;
class PageWindow;

/// The input that tests and demos give through page script as a user
/// gives it: clicks and keys through the XTest extension, the colour of a
/// point of the page, and a window that covers part of it.
class ScriptedInput
{
public:
    ScriptedInput(PageWindow& page, PageViews& views);
    ~ScriptedInput();
    ScriptedInput(const ScriptedInput&) = delete;
    ScriptedInput& operator=(const ScriptedInput&) = delete;

    /// Clicks at x, y of the view of the embed `id`; false when there is
    /// no such view or point, or no XTest.
    bool click(const std::string& id, int x, int y, int button);
    /// Presses and releases the key of that X key name ("h", "Escape").
    bool key(const std::string& name);
    /// The page's colour at x, y as "r g b"; empty outside the page.
    std::string pixel(int x, int y);
    /// Puts a white window over the page's rectangle (on), or takes it away.
    bool cover(bool on, int x, int y, int width, int height);

private:
    PageWindow& _page;
    PageViews& _views;
    bool _xtest = false;
    Window _cover = 0;
};

} // namespace host
} // namespace kivo

#endif
