// The second start's window search, on a real X server (run under
// xvfb-run; skipped without a display).
#include "Launcher.h"

#include <gtest/gtest.h>

#ifdef KIVO_TEST_LAUNCHER_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

Window hostLikeWindow(Display* display, const char* windowClass, const char* title)
{
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 48, 0, 0, 0);
    XClassHint hint;
    hint.res_name = const_cast<char*>("kivohost");
    hint.res_class = const_cast<char*>(windowClass);
    XSetClassHint(display, window, &hint);
    if (title != nullptr)
        XStoreName(display, window, title);
    XSync(display, False);
    return window;
}

bool mapped(Display* display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsUnmapped;
}

TEST(HostWindow, OnlyTheHostsTitledWindowIsShown)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        GTEST_SKIP() << "no display";
    const Window host = hostLikeWindow(display, "MozillaUIWindowClass", "Station");
    const Window untitled = hostLikeWindow(display, "MozillaUIWindowClass", nullptr);
    const Window other = hostLikeWindow(display, "XTerm", "Station");

    kivo::launcher::maximiseHostWindow();
    XSync(display, False);
    EXPECT_TRUE(mapped(display, host));
    EXPECT_FALSE(mapped(display, untitled));
    EXPECT_FALSE(mapped(display, other));
    XCloseDisplay(display);
}

} // namespace
#endif
