// What the helper does on the display: its painting (in a window of its own
// or, windowless, on the page's window), the cursor it sets on the page,
// and which right clicks its filter swallows.
#include "HelperTestSupport.h"
#include "NamedCase.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kivo
{
namespace test
{
namespace
{

/// The host's X11 services for one test: the page window, and the filters
/// plug-ins install (called by the test as the host calls them on a click).
struct FakeServices
{
    // The host table holds plain function pointers, so its lambdas cannot capture and reach the
    // test's state through this pointer. One object may live at a time, since a second would take
    // the pointer over and its destructor would clear it.
    static FakeServices* current;
    Display* display = nullptr;
    Window top = 0;
    int (*callback)(void*, int, int, int, int) = nullptr;
    void* data = nullptr;
    int installs = 0;
    int removes = 0;
    KxHostServices table{};

    FakeServices()
    {
        current = this;
        table.size = sizeof(KxHostServices);
        // The display and the page window are looked up at each call, so the fixture may fill them
        // in after this table has been built.
        table.xDisplay = [](NPP) -> void* { return current->display; };
        table.topLevel = [](NPP) { return static_cast<unsigned long>(current->top); };
        table.installMouseFilter = [](NPP, int (*callback)(void*, int, int, int, int), void* data)
        {
            // The returned id is the running count of installs, so the first filter gets 1 and an
            // id is never 0.
            current->callback = callback;
            current->data = data;
            return ++current->installs;
        };
        table.removeMouseFilter = [](NPP, int)
        {
            // The id is ignored, as one filter is kept at a time. Only the callback is cleared;
            // the old data pointer stays but is not passed on, because swallows() tests the
            // callback first.
            current->callback = nullptr;
            ++current->removes;
        };
    }
    ~FakeServices() { current = nullptr; }

    /// Whether the installed filter swallows the button event.
    bool swallows(int button, int x, int y) const
    {
        // The filter is asked twice for the same place, with 1 and then 0 as its third argument,
        // and must return non-zero both times. With no filter installed the answer is false.
        return callback && callback(data, button, 1, x, y) != 0 && callback(data, button, 0, x, y) != 0;
    }
};
FakeServices* FakeServices::current = nullptr;

class HelperOnDisplay : public testing::Test
{
protected:
    HelperOnDisplay() : page("display")
    {
        useOwnIpcPrefix("display");
        display = XOpenDisplay(nullptr);
        // A constructor cannot use ASSERT macros, so without a display it just stops, leaving
        // hostPtr empty. Each test therefore checks display before it touches the host.
        if (!display)
            return;
        int screen = DefaultScreen(display);
        // A grey page, so the helper's white and black both show.
        top = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 300, 200, 0, 0, 0x808080);
        XMapWindow(display, top);
        // Xlib buffers requests; the round trip makes sure that the server has created and mapped
        // the page window before its id is handed on.
        XSync(display, False);
        services.display = display;
        services.top = top;
        hostPtr.reset(new HelperHost((page.path() / "storage").string()));
        hostPtr->core.setDisplay(display);
        hostPtr->core.setHostServices(&services.table);
    }
    ~HelperOnDisplay() override
    {
        // The host was given the display and the services table, so it goes first, while the
        // connection, the page window and the table still exist.
        hostPtr.reset();
        if (display)
        {
            XDestroyWindow(display, top);
            XCloseDisplay(display);
        }
    }

    // Reads one pixel back from the server as 0xRRGGBB, the mask dropping any bits above the 24
    // colour bits. The point must lie inside a viewable window, or XGetImage raises a BadMatch
    // error. A missing image gives 0xDEAD, which matches none of the colours the tests expect.
    unsigned long pixel(Window window, int x, int y)
    {
        XSync(display, False);
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0xDEAD;
        unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return value;
    }

    /// Pixels of the rectangle that are neither white nor the page's grey.
    int drawnPixels(Window window, int x, int y, int width, int height)
    {
        // The rectangle must stay clear of the black frame, whose pixels would count as drawn
        // ones. A failed read gives -1, which fails the tests' lower bound of 20.
        XSync(display, False);
        XImage* image = XGetImage(display, window, x, y, width, height, AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int count = 0;
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i)
            {
                unsigned long value = XGetPixel(image, i, j) & 0xFFFFFF;
                if (value != 0xFFFFFF && value != 0x808080)
                    ++count;
            }
        XDestroyImage(image);
        return count;
    }

    void expose(host::Instance* instance, Window window)
    {
        // The event is made by hand and given straight to the host, so a test need not wait for
        // the server to send one. A count of 0 tells the receiver that no more Expose events
        // follow.
        XEvent event{};
        event.type = Expose;
        event.xexpose.window = window;
        event.xexpose.count = 0;
        hostPtr->core.handleEvent(instance, &event);
    }

    TempFolder page;
    ::Display* display = nullptr;
    Window top = 0;
    // Declared before hostPtr, so that the table the host points to outlives the host.
    FakeServices services;
    std::unique_ptr<HelperHost> hostPtr;
};

TEST_F(HelperOnDisplay, AWindowedHelperPaintsAFrameAndTheUserAgentInItsWindow)
{
    ASSERT_NE(display, nullptr);
    host::Instance* instance = hostPtr->addInstance(page.path().string());
    ASSERT_NE(instance, nullptr);
    // The window has the page's grey as its background, so a helper that painted nothing would
    // leave 0x808080 and fail both the frame and the white checks.
    Window own = XCreateSimpleWindow(display, top, 10, 10, 200, 100, 0, 0, 0x808080);
    XMapWindow(display, own);
    XSync(display, False);
    ASSERT_EQ(hostPtr->core.setWindow(instance, own, 200, 100, DisplayString(display), top), NPERR_NO_ERROR);
    expose(instance, own);
    EXPECT_EQ(pixel(own, 0, 0), 0x000000u) << "the black frame";
    EXPECT_EQ(pixel(own, 199, 99), 0x000000u);
    EXPECT_EQ(pixel(own, 5, 5), 0xFFFFFFu) << "the background";
    // The rectangle covers x 40 to 159 and y 35 to 64, around the window's centre at 100, 50 and
    // well inside the frame.
    EXPECT_GT(drawnPixels(own, 40, 35, 120, 30), 20) << "the text near the centre";
    XDestroyWindow(display, own);
}

TEST_F(HelperOnDisplay, AWindowlessHelperPaintsItsPlaceOnThePage)
{
    ASSERT_NE(display, nullptr);
    host::Instance* instance = hostPtr->addInstance(page.path().string(), {{"wmode", "opaque"}});
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->windowless());
    // The place is given in the page's coordinates: it starts at 40, 30 and its last pixel is 40 +
    // 160 - 1 = 199, 30 + 80 - 1 = 109, the far corner checked below.
    ASSERT_EQ(hostPtr->core.setWindowless(instance, 40, 30, 160, 80, DisplayString(display), top), NPERR_NO_ERROR);
    EXPECT_EQ(instance->window().window, nullptr);
    expose(instance, top);
    EXPECT_EQ(pixel(top, 40, 30), 0x000000u);
    EXPECT_EQ(pixel(top, 199, 109), 0x000000u);
    EXPECT_EQ(pixel(top, 39, 29), 0x808080u) << "nothing outside its place";
    EXPECT_EQ(pixel(top, 45, 35), 0xFFFFFFu);
    EXPECT_GT(drawnPixels(top, 60, 55, 120, 30), 20);
}

TEST_F(HelperOnDisplay, SetCursorClampsToTheTwoCursors)
{
    ASSERT_NE(display, nullptr);
    hostPtr->addInstance(page.path().string());
    NPObject* helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    // Sets a cursor and reads back what the helper now reports, or -1 when the answer is no
    // integer. The checks inside are EXPECTs because an ASSERT cannot leave a function that
    // returns a value.
    auto cursorAfter = [&](NPVariant which)
    {
        EXPECT_TRUE(HelperHost::call(helper, "setCursor", {which}));
        NPVariant result = voidArg();
        EXPECT_TRUE(HelperHost::call(helper, "getCursor", {}, &result));
        return result.type == NPVariantType_Int32 ? result.value.intValue : -1;
    };
    NPVariant none;
    ASSERT_TRUE(HelperHost::call(helper, "getCursor", {}, &none));
    EXPECT_EQ(none.value.intValue, 0) << "no cursor set yet";
    // 5 is expected to clamp to 1 and -3 to 0, which the last two calls confirm by setting 1 and
    // 0.0 and comparing. The 0.0 also shows that a double is taken as well as an integer.
    int arrow = cursorAfter(intArg(5));
    int busy = cursorAfter(intArg(-3));
    EXPECT_NE(arrow, 0);
    EXPECT_NE(busy, 0);
    EXPECT_NE(arrow, busy);
    EXPECT_EQ(cursorAfter(intArg(1)), arrow);
    EXPECT_EQ(cursorAfter(doubleArg(0.0)), busy);
    XSync(display, False);
}

/// A right click at x, y (screen) while the filter is in a state.
struct ClickCase
{
    const char* name;
    std::vector<NPVariant> (*setting)();
    // X button numbers: 1 is the left button, 3 the right one.
    int button;
    int x;
    int y;
    bool swallowed;
};
KIVO_NAMED_CASE(ClickCase)

class HelperRightClick : public HelperOnDisplay, public testing::WithParamInterface<ClickCase>
{
};

// Two corners, not a corner and a size: a width of 100 from 10 would reach to 110, yet the cases
// expect x = 100 to be outside already. One value is a double, so both number types are passed.
std::vector<NPVariant> rectangle()
{
    return {intArg(10), intArg(10), doubleArg(100), intArg(100)};
}
std::vector<NPVariant> none()
{
    return {boolArg(false)};
}
std::vector<NPVariant> all()
{
    return {boolArg(true)};
}

TEST_P(HelperRightClick, PassesOnlyWhereAllowed)
{
    ASSERT_NE(display, nullptr);
    const ClickCase& c = GetParam();
    hostPtr->addInstance(page.path().string());
    NPObject* helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(HelperHost::call(helper, "enableRightClick", c.setting()));
    // A helper that installs no filter at all also counts as letting the click through, which is
    // enough for the cases that expect false.
    EXPECT_EQ(services.swallows(c.button, c.x, c.y), c.swallowed);
}

// The edges themselves do not belong to the allowed area: 10 and 100 are swallowed, 11 and 99
// pass. Left clicks pass everywhere, even where no right click is allowed.
const ClickCase kClicks[] = {
    {"OnTheLeftEdge", rectangle, 3, 10, 50, true},
    {"JustInsideTheLeftEdge", rectangle, 3, 11, 50, false},
    {"JustInsideTheRightEdge", rectangle, 3, 99, 50, false},
    {"OnTheRightEdge", rectangle, 3, 100, 50, true},
    {"OnTheTopEdge", rectangle, 3, 50, 10, true},
    {"JustInsideTheTopEdge", rectangle, 3, 50, 11, false},
    {"JustInsideTheBottomEdge", rectangle, 3, 50, 99, false},
    {"OnTheBottomEdge", rectangle, 3, 50, 100, true},
    {"ALeftClickOutside", rectangle, 1, 5, 5, false},
    {"AnywhereWhenNoneAllowed", none, 3, 50, 50, true},
    {"ALeftClickWhenNoneAllowed", none, 1, 50, 50, false},
    {"AnywhereWhenAllAllowed", all, 3, 5, 5, false},
};

INSTANTIATE_TEST_SUITE_P(Clicks, HelperRightClick, testing::ValuesIn(kClicks), kivoCaseName);

TEST_F(HelperOnDisplay, TheFilterIsInstalledOnceAndRemovedWithTheInstance)
{
    ASSERT_NE(display, nullptr);
    host::Instance* instance = hostPtr->addInstance(page.path().string());
    NPObject* helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(HelperHost::call(helper, "enableRightClick", {boolArg(false)}));
    ASSERT_TRUE(HelperHost::call(helper, "enableRightClick", {boolArg(false)}));
    // Repeating the same setting must leave the installed filter alone.
    EXPECT_EQ(services.installs, 1);
    ASSERT_TRUE(HelperHost::call(helper, "enableRightClick", rectangle()));
    EXPECT_EQ(services.installs, 2) << "a new rectangle installs the filter anew";
    EXPECT_EQ(services.removes, 1);
    hostPtr->core.destroyInstance(instance);
    // Installs and removes are level again at 2, so the host keeps no callback into an instance
    // that is gone.
    EXPECT_EQ(services.removes, 2);
    EXPECT_EQ(services.callback, nullptr);
}

} // namespace
} // namespace test
} // namespace kivo
