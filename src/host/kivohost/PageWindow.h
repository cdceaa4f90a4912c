#ifndef KIVO_HOST_KIVOHOST_PAGEWINDOW_H
#define KIVO_HOST_KIVOHOST_PAGEWINDOW_H

#include <osg/Image>
#include <osg/ref_ptr>

#include <X11/Xlib.h>

#include <string>

namespace kivo
{
namespace host
{

/// The top-level window that stands for the browser's page: the views are
/// its children, and its picture is what a snapshot shows.
class PageWindow
{
public:
    PageWindow(Display* display, unsigned int width, unsigned int height, const std::string& title);
    ~PageWindow();
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    /// Shows the window, with the keyboard, as a browser's page has it
    /// until a view is clicked.
    void show();

    Display* display() const { return _display; }
    Window window() const { return _window; }
    int screen() const { return _screen; }
    unsigned int width() const { return _width; }
    unsigned int height() const { return _height; }

    /// Whether the event asks to close the window.
    bool isCloseRequest(const XEvent& event) const;

    /// What the window shows in a rectangle of it (every view inside
    /// included), rows from the bottom as osg::Image keeps them; null when
    /// the server gives no picture.
    osg::ref_ptr<osg::Image> picture(int x, int y, unsigned int width, unsigned int height) const;

private:
    Display* _display;
    int _screen;
    Window _window;
    unsigned int _width;
    unsigned int _height;
    Atom _deleteWindow;
};

} // namespace host
} // namespace kivo

#endif
