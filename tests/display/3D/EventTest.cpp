// Event routing: the one rule (first handler that takes an event stops it,
// FRAME reaches every handler), pointer positions in -1..1, Escape and
// window close that do not end the loop, real X input through XTest, and
// the key events that reach the process's key state.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/handlers/AnimationUpdateHandler>
#include <kivo/display/3D/handlers/EventDispatcher>
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/platform/KeyState>

#include <osgGA/EventQueue>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

// Short name for the type that carries OSG's event kinds, key codes and modifier bits.
typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace test
{
namespace
{

// Adds no display check, so tests on this fixture run without an X server by calling handlers and
// dispatcher directly.
class EventTest : public DisplayTest
{
};

/// An action adapter that records nothing: for handlers called directly.
class NullAdapter : public osgGA::GUIActionAdapter
{
public:
    // These three are pure virtual in osgGA::GUIActionAdapter, so even an adapter that does
    // nothing has to define them.
    void requestRedraw() override {}
    void requestContinuousUpdate(bool) override {}
    void requestWarpPointer(float, float) override {}
};

// Sets the type and nothing else; callers add keys or modifiers where a test needs them.
osg::ref_ptr<EA> event(EA::EventType type)
{
    osg::ref_ptr<EA> ea = new EA;
    ea->setEventType(type);
    return ea;
}

// One event is sent per case, so the counts are 0 or 1 for each spy in list order, and handled is
// what the dispatcher must return.
struct RuleCase
{
    const char* name;
    EA::EventType type;
    int firstSees, secondSees, thirdSees;
    bool handled;
};
KIVO_NAMED_CASE(RuleCase)

class DispatchRuleTest : public EventTest, public ::testing::WithParamInterface<RuleCase>
{
};

TEST_P(DispatchRuleTest, FirstTakerStopsTheEventButFrameReachesAll)
{
    // The first spy takes nothing, the second takes pushes and frames, the third takes keys.
    EventDispatcher::Handlers handlers{new SpyHandler("first"), new SpyHandler("second", EA::PUSH | EA::FRAME),
                                       new SpyHandler("third", EA::KEYDOWN)};
    // The dispatcher is given the address of the list, which is declared first and so outlives it.
    osg::ref_ptr<EventDispatcher> dispatcher = new EventDispatcher(&handlers);
    NullAdapter adapter;
    const RuleCase& c = GetParam();
    EXPECT_EQ(dispatcher->handle(*event(c.type), adapter, nullptr, nullptr), c.handled);
    // The casts are unchecked; they hold because the list above contains nothing but SpyHandler
    // objects.
    EXPECT_EQ(static_cast<SpyHandler*>(handlers[0].get())->seen().size(), static_cast<size_t>(c.firstSees));
    EXPECT_EQ(static_cast<SpyHandler*>(handlers[1].get())->seen().size(), static_cast<size_t>(c.secondSees));
    EXPECT_EQ(static_cast<SpyHandler*>(handlers[2].get())->seen().size(), static_cast<size_t>(c.thirdSees));
}

// A push is seen by the first spy, taken by the second and never gets to the third, hence 1, 1, 0.
// The second spy takes FRAME as well, yet the third still sees it and the result is false, which
// sets FRAME apart from the push.
INSTANTIATE_TEST_SUITE_P(Rule, DispatchRuleTest,
                         ::testing::Values(RuleCase{"PushStopsAtTheSecond", EA::PUSH, 1, 1, 0, true},
                                           RuleCase{"KeyReachesTheThird", EA::KEYDOWN, 1, 1, 1, true},
                                           RuleCase{"MoveNobodyTakes", EA::MOVE, 1, 1, 1, false},
                                           RuleCase{"FrameReachesAllAndIsNotHandled", EA::FRAME, 1, 1, 1, false},
                                           RuleCase{"ScrollIsAnyOtherEvent", EA::SCROLL, 1, 1, 1, false}),
                         kivoCaseName);

// The key is what arrives with modifiers applied, the unmodified key what the same press gives
// without them. Shift and W give 'W' and KEY_W.
osg::ref_ptr<EA> rawKeyEvent(EA::EventType type, int key, int unmodifiedKey)
{
    osg::ref_ptr<EA> ea = event(type);
    ea->setKey(key);
    ea->setUnmodifiedKey(unmodifiedKey);
    return ea;
}

// The first two codes go into the event; virtualKey is the code the process's key state is asked
// for afterwards. Letters are asked for as capitals.
struct KeyHandOverCase
{
    const char* name;
    int key, unmodifiedKey;
    int virtualKey;
};
KIVO_NAMED_CASE(KeyHandOverCase)

class KeyHandOverTest : public EventTest, public ::testing::WithParamInterface<KeyHandOverCase>
{
protected:
    // The table is shared by the whole process, so it is emptied after each case; a key left down
    // by a failed case would otherwise leak into the next.
    void TearDown() override { kivo::platform::keys::eventTable().clear(); }
};

TEST_P(KeyHandOverTest, KeyEventsReachTheProcessKeyState)
{
    // Even when a handler takes the key, the process's key state hears it.
    EventDispatcher::Handlers handlers{new SpyHandler("taker", EA::KEYDOWN | EA::KEYUP)};
    // The one handler takes both presses and releases, so a dispatcher that passed on just the
    // keys nobody took would fail here.
    osg::ref_ptr<EventDispatcher> dispatcher = new EventDispatcher(&handlers);
    NullAdapter adapter;
    const KeyHandOverCase& c = GetParam();
    dispatcher->handle(*rawKeyEvent(EA::KEYDOWN, c.key, c.unmodifiedKey), adapter, nullptr, nullptr);
    EXPECT_TRUE(kivo::platform::keys::isKeyDown(c.virtualKey));
    dispatcher->handle(*rawKeyEvent(EA::KEYUP, c.key, c.unmodifiedKey), adapter, nullptr, nullptr);
    EXPECT_FALSE(kivo::platform::keys::isKeyDown(c.virtualKey));
}

// KEY_Return with the unmodified key M has to count as M, so the unmodified key goes before the
// key itself. The arrow has 0 there, so the key has to serve instead. The right Shift is looked up
// under the general Shift code.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyHandOverTest,
    ::testing::Values(KeyHandOverCase{"Letter", EA::KEY_W, EA::KEY_W, 'W'},
                      KeyHandOverCase{"ShiftedLetter", 'W', EA::KEY_W, 'W'},
                      KeyHandOverCase{"CtrlLetterComesAsControlCharacter", EA::KEY_Return, EA::KEY_M, 'M'},
                      KeyHandOverCase{"ArrowWithoutUnmodifiedKey", EA::KEY_Left, 0, 0x25},
                      KeyHandOverCase{"RightShiftIsShift", EA::KEY_Shift_R, EA::KEY_Shift_R, 0x10}),
    kivoCaseName);

TEST_F(EventTest, ClosingWindowLetsEveryKeyUp)
{
    // The list is empty on purpose: the key state has to be kept up by the dispatcher without a
    // handler's help.
    EventDispatcher::Handlers handlers;
    osg::ref_ptr<EventDispatcher> dispatcher = new EventDispatcher(&handlers);
    NullAdapter adapter;
    dispatcher->handle(*rawKeyEvent(EA::KEYDOWN, EA::KEY_Up, EA::KEY_Up), adapter, nullptr, nullptr);
    EXPECT_TRUE(kivo::platform::keys::isKeyDown(0x26));
    // A closed window gets no further key releases, so a key held at that moment would stay down
    // if closing did not let it go.
    dispatcher->handle(*event(EA::CLOSE_WINDOW), adapter, nullptr, nullptr);
    EXPECT_FALSE(kivo::platform::keys::isKeyDown(0x26));
}

TEST_F(EventTest, AnimationUpdateHandlerNeverTakesAnEvent)
{
    // The viewport is not realized: the handler is called directly, so no drawing surface is
    // needed.
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    viewport->addChild(spy);
    // The shifted matrix is a marker. The transform pass sets it back to identity for this node,
    // so finding it unchanged shows that the pass has not run.
    spy->setTransformMatrix(osg::Matrixf::translate(5.0f, 0.0f, 0.0f));
    osg::ref_ptr<AnimationUpdateHandler> handler = new AnimationUpdateHandler(viewport.get());
    NullAdapter adapter;
    for (EA::EventType type : {EA::PUSH, EA::RELEASE, EA::DOUBLECLICK, EA::DRAG, EA::MOVE, EA::KEYDOWN, EA::KEYUP,
                               EA::RESIZE, EA::SCROLL, EA::CLOSE_WINDOW, EA::USER})
        EXPECT_FALSE(handler->handle(*event(type), adapter)) << type;
    EXPECT_FALSE(spy->getTransformMatrix().isIdentity()); // only FRAME runs the transform pass
    // Even the event the handler acts on is reported as not taken.
    EXPECT_FALSE(handler->handle(*event(EA::FRAME), adapter));
    EXPECT_TRUE(spy->getTransformMatrix().isIdentity());
}

TEST_F(EventTest, ModifierHelpersIgnoreLockBits)
{
    osg::ref_ptr<EA> ea = event(EA::KEYDOWN);
    // Num Lock and Caps Lock are states that stay on between key presses, so on their own they
    // must not count as a held modifier.
    ea->setModKeyMask(EA::MODKEY_NUM_LOCK | EA::MODKEY_CAPS_LOCK);
    EXPECT_FALSE(events::hasAnyModifier(*ea));
    ea->setModKeyMask(EA::MODKEY_LEFT_CTRL | EA::MODKEY_NUM_LOCK);
    // Ctrl and M arrive as the control character 0x0D, so letterKey has to find the letter in the
    // unmodified key.
    ea->setKey(0x0D);
    ea->setUnmodifiedKey('m');
    EXPECT_TRUE(events::hasCtrl(*ea));
    EXPECT_FALSE(events::hasAlt(*ea));
    EXPECT_EQ(events::letterKey(*ea), 'm');
}

class RoutedEventTest : public EventTest
{
protected:
    // The display check starts at this fixture, which leaves the tests above free of it.
    void SetUp() override
    {
        EventTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(RoutedEventTest, EventsFollowTheHandlerListThroughTheViewer)
{
    ViewportHarness harness;
    // The test holds its own references to the spies so that it can read their records after
    // wrapping them in handler nodes. The order of the pushes below is the order in which the
    // events are offered.
    osg::ref_ptr<SpyHandler> taker = new SpyHandler("taker", EA::PUSH);
    osg::ref_ptr<SpyHandler> after = new SpyHandler("after");
    harness.viewport()->eventHandlers->push(new HandlerNode(taker.get()), true);
    harness.viewport()->eventHandlers->push(new HandlerNode(after.get()), true);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(3));
    // Each step sends one FRAME event, so three steps give three to each spy.
    EXPECT_EQ(taker->count(EA::FRAME), 3);
    EXPECT_EQ(after->count(EA::FRAME), 3);

    // The events are queued here and handled by the next steps. The button is released before the
    // pointer moves because osgGA reports motion with a button held as DRAG, and the test counts a
    // MOVE.
    harness.pressButton(0.5f, -0.5f, 1);
    harness.releaseButton(0.5f, -0.5f, 1);
    harness.movePointer(-0.25f, 0.75f);
    harness.pressKey(osgGA::GUIEventAdapter::KEY_Escape);
    harness.closeWindowEvent();
    ASSERT_TRUE(harness.stepFrames(2));
    // By default osgViewer ends its loop on Escape; here neither that key nor the close event may
    // do so.
    EXPECT_FALSE(harness.viewport()->done());

    // Working on a local list ensures that both iterators given to find_if belong to the same
    // object.
    auto seen = taker->seen();
    auto push = std::find_if(seen.begin(), seen.end(), [](const SpyHandler::Seen& s) { return s.type == EA::PUSH; });
    ASSERT_NE(push, seen.end());
    // The tolerance is about one pixel: the range -1 to 1 spread over 96 pixels gives 2/96, or
    // roughly 0.021.
    EXPECT_NEAR(push->x, 0.5f, 0.02f);
    EXPECT_NEAR(push->y, -0.5f, 0.02f);
    EXPECT_TRUE(push->viewportAdapter);
    // The taker took the push, so the second spy must not have seen it, while the events the taker
    // left alone reach it once each.
    EXPECT_EQ(after->count(EA::PUSH), 0);
    EXPECT_EQ(after->count(EA::MOVE), 1);
    EXPECT_EQ(after->count(EA::KEYDOWN), 1);
    EXPECT_EQ(after->count(EA::CLOSE_WINDOW), 1);
    auto afterSeen = after->seen();
    auto move =
        std::find_if(afterSeen.begin(), afterSeen.end(), [](const SpyHandler::Seen& s) { return s.type == EA::MOVE; });
    EXPECT_NEAR(move->x, -0.25f, 0.02f);
    EXPECT_NEAR(move->y, 0.75f, 0.02f);
    // The animation handler came last, at realization.
    EXPECT_NE(dynamic_cast<AnimationUpdateHandler*>(harness.viewport()->getHandlerList().back().get()), nullptr);
}

/// Input through the X server: a test window with a spy handler, realized
/// and drawn, and a connection of the test's own that fakes input with
/// XTest; skipped where the server has no XTest.
class RealXEventTest : public RoutedEventTest
{
protected:
    void SetUp() override
    {
        RoutedEventTest::SetUp();
        // A skip in the base class returns from that SetUp alone, so this one has to check for it
        // before opening a window.
        if (IsSkipped())
            return;
        options.surface = Surface::Window;
        harness = std::make_unique<ViewportHarness>(nullptr, options);
        spy = new SpyHandler("spy");
        harness->viewport()->eventHandlers->push(new HandlerNode(spy.get()), true);
        // The window is realized and drawn before input is faked, so that there is something under
        // the pointer to receive it.
        ASSERT_TRUE(harness->realizeHere());
        ASSERT_TRUE(harness->stepFrames(2));
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        int eventBase, errorBase, major, minor;
        if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor))
            GTEST_SKIP() << "no XTest extension";
    }

    // GoogleTest calls this after a skipped SetUp as well, so the display may still be null and
    // the harness empty; resetting an empty pointer does nothing.
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        harness.reset();
        RoutedEventTest::TearDown();
    }

    /// The pointer to the view's centre: the host window sits at the root's
    /// origin.
    void pointAtTheCentre()
    {
        // Moves the pointer on the server itself, without delay, to half the window's width and
        // height.
        XTestFakeMotionEvent(display, DefaultScreen(display), options.width / 2, options.height / 2, 0);
    }

    HarnessOptions options;
    std::unique_ptr<ViewportHarness> harness;
    osg::ref_ptr<SpyHandler> spy;
    Display* display = nullptr;
};

TEST_F(RealXEventTest, PointerInputReachesTheHandlers)
{
    // The pointer moves first because the server sends a button press to the window under it.
    pointAtTheCentre();
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    // Xlib buffers requests; XSync sends them and waits until the server has processed them,
    // before the frames below look for the events.
    XSync(display, False);

    bool gotPush = false, gotMove = false, gotRelease = false;
    // The events come back through the server at no fixed moment, so frames are stepped until all
    // three kinds are seen, at most 200 times. Each pass searches the spy's record from its start.
    for (int i = 0; i < 200 && !(gotPush && gotMove && gotRelease); ++i)
    {
        ASSERT_TRUE(harness->stepFrames(1));
        for (const SpyHandler::Seen& s : spy->seen())
        {
            gotPush = gotPush || s.type == EA::PUSH;
            gotRelease = gotRelease || s.type == EA::RELEASE;
            // Just a move that ends near the centre counts, which leaves out motion reported for
            // some other position.
            if (s.type == EA::MOVE && std::abs(s.x) < 0.05f && std::abs(s.y) < 0.05f)
                gotMove = true;
        }
    }
    EXPECT_TRUE(gotMove);
    EXPECT_TRUE(gotPush);
    EXPECT_TRUE(gotRelease);
}

TEST_F(RealXEventTest, KeyInputReachesTheHandlersAndTheKeyState)
{
    // With the focus following the pointer, the keys go to the view under it.
    pointAtTheCentre();
    // A bare server may start with no focus at all.
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    // XTest takes key codes, which depend on the server's keyboard mapping, so they are looked up
    // from the key symbols.
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode m = XKeysymToKeycode(display, XK_m);
    // Ctrl goes down before M, as the letter would otherwise arrive without the modifier.
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, m, True, 0);
    XSync(display, False);

    bool down = false;
    for (int i = 0; i < 200 && !down; ++i)
    {
        ASSERT_TRUE(harness->stepFrames(1));
        down = kivo::platform::keys::isKeyDown('M');
    }
    EXPECT_TRUE(down);
    EXPECT_TRUE(kivo::platform::keys::isKeyDown(0x11)); // Ctrl
    // With Ctrl held the key arrives as its control character, the letter
    // as the unmodified key.
    auto seen = spy->seen();
    auto press = std::find_if(seen.begin(), seen.end(),
                              [](const SpyHandler::Seen& s) { return s.type == EA::KEYDOWN && s.key == 0x0D; });
    // The key state alone would not show that the handlers were given the press too.
    EXPECT_NE(press, seen.end());

    // Both keys are released again, because a faked press holds the key down on the server until a
    // release is faked as well.
    XTestFakeKeyEvent(display, m, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XSync(display, False);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i)
    {
        ASSERT_TRUE(harness->stepFrames(1));
        // The two releases are separate events and may be handled in different frames, so the loop
        // waits until both keys are up.
        up = !kivo::platform::keys::isKeyDown('M') && !kivo::platform::keys::isKeyDown(0x11);
    }
    EXPECT_TRUE(up);
}

} // namespace
} // namespace test
} // namespace kivo
