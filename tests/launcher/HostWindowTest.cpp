// The second start's window search, on a real X server: ctest runs it
// under tests/support/display3d/with-display (on its private Xvfb).
#include "Launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
    // Only a run by hand, outside the harness, comes without a display; one
    // that was given and does not open is a failure, never a skip.
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0')
        GTEST_SKIP() << "no DISPLAY: run it under tests/support/display3d/with-display";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "cannot open the X display " << name;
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
