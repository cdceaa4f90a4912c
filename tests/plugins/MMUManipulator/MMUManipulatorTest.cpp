// The manoeuvring-unit manipulator driven by event scripts, with a bare
// viewer (never realized) as its action adapter: modes, keys, pointer,
// supplies, radius, walls, head and matrices.
#include "LogCapture.h"
#include "ManipulatorTestSupport.h"
#include "NamedCase.h"

#include <MMUManipulator.h>

#include <kivo/database/Inits>
#include <kivo/display/3D/Inits>

#include <osg/Geode>
#include <osg/ShapeDrawable>
#include <osgViewer/Viewer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

using kivo::display::viz3D::MMUManipulator;

constexpr double kDegree = 3.141592653589793 / 180.0;
const int kShift = EA::MODKEY_LEFT_SHIFT;
const int kCtrl = EA::MODKEY_LEFT_CTRL;
const int kAlt = EA::MODKEY_LEFT_ALT;
// Lock keys also set modifier bits. Rows with these bits check that they are not mistaken for Alt,
// Ctrl or Shift, so a test for any non-zero modifier would fail.
const int kLocks = EA::MODKEY_NUM_LOCK | EA::MODKEY_CAPS_LOCK;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

/// A viewer as the action adapter, recording what the manipulator asks of it.
class RecordingViewer : public osgViewer::Viewer
{
public:
    // The overrides only record and do not call the base class, so the requests can be counted
    // without a window.
    void requestRedraw() override { ++redraws; }
    void requestContinuousUpdate(bool on) override { continuous.push_back(on); }
    void requestWarpPointer(float x, float y) override { warps.emplace_back(x, y); }

    int redraws = 0;
    std::vector<bool> continuous;
    // Targets of the pointer warps in normalized coordinates, where (0, 0) is the centre of the
    // window.
    std::vector<std::pair<float, float>> warps;
};

/// A box of the given size centred on the point, its node mask mask.
osg::ref_ptr<osg::Node> box(const osg::Vec3& centre, float size, unsigned int mask = 0xffffffffu)
{
    // The size is the full edge length: a box of size 0.2 centred at z = -1 reaches from -1.1 to
    // -0.9. The mask sits on the geode, where the traversal mask of the wall test is compared with
    // it.
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(new osg::ShapeDrawable(new osg::Box(centre, size)));
    geode->setNodeMask(mask);
    return geode;
}

// Drives the manipulator directly, without a node or fields. Events go in through handle(), and
// results are read from its getters and from the recording viewer.
class MMUTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        unit = new MMUManipulator;
        viewer = new RecordingViewer;
        scene = new osg::Group;
        // The viewer holds the same group, so boxes a test adds to scene later are found by the
        // wall test.
        viewer->setSceneData(scene.get());
    }

    bool send(const osg::ref_ptr<EA>& ea) { return unit->handle(*ea, *viewer); }
    // Frame events carry the pointer position (0, 0). This matters to the pointer tests, because
    // the first move after a frame is only recorded.
    bool frame(double time) { return send(makeEvent(EA::FRAME, 0.0f, 0.0f, time)); }
    bool key(EA::EventType type, int key, int modifiers = 0) { return send(keyEvent(type, key, modifiers)); }
    bool move(float x, float y, double time = 0.0) { return send(makeEvent(EA::MOVE, x, y, time)); }
    // The press toggles, and only the press that switches on returns true. Calling this on an
    // active unit would therefore switch it off and fail the assertion.
    void activate() { ASSERT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, EA::RIGHT_MOUSE_BUTTON))); }
    /// Active, at position, looking down -Z, the clock started at time 0.
    void flyFrom(const osg::Vec3d& position)
    {
        // The order matters. setByMatrix clears velocity, thrust and event history, so tests set
        // those afterwards, and the frame at 0 must come last to start the clock. A following
        // frame(1.0) is then a step of exactly one second.
        activate();
        unit->setByMatrix(osg::Matrixd::translate(position));
        EXPECT_FALSE(frame(0.0));
    }

    osg::ref_ptr<MMUManipulator> unit;
    osg::ref_ptr<RecordingViewer> viewer;
    osg::ref_ptr<osg::Group> scene;
};

// ----- modes

TEST_F(MMUTest, RightPressTogglesAndPickingFollows)
{
    // One event is read in both modes. While active the manipulator reports (0, 0) for it,
    // whatever the real pointer position is.
    const osg::ref_ptr<EA> where = makeEvent(EA::MOVE, 0.25f, -0.5f);
    EXPECT_FALSE(unit->isActive());
    EXPECT_TRUE(unit->canPick());
    EXPECT_FLOAT_EQ(unit->getX(*where), 0.25f);
    EXPECT_FLOAT_EQ(unit->getY(*where), -0.5f);
    // Given before the press so that the zero velocity checked below can only come from the
    // activation.
    unit->setVelocity(osg::Vec3f(1.0f, 0.0f, 0.0f));
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.3f, 0.4f, 0.0, EA::RIGHT_MOUSE_BUTTON)));
    EXPECT_TRUE(unit->isActive());
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(unit->canPick());
    EXPECT_EQ(unit->getX(*where), 0.0f);
    EXPECT_EQ(unit->getY(*where), 0.0f);
    // The press that switches off returns false, unlike the one that switches on.
    EXPECT_FALSE(send(makeEvent(EA::PUSH, 0.3f, 0.4f, 0.0, EA::RIGHT_MOUSE_BUTTON)));
    EXPECT_FALSE(unit->isActive());
    EXPECT_TRUE(unit->canPick());
}

struct InactiveCase
{
    const char* name;
    // A function rather than a finished event, so that the event is made when the test runs and
    // not while the table of cases is being set up. Lambdas without captures convert to it.
    osg::ref_ptr<EA> (*make)();
};
KIVO_NAMED_CASE(InactiveCase)

class MMUInactiveTest : public MMUTest, public ::testing::WithParamInterface<InactiveCase>
{
};

// An inactive unit reports every event of the table as handled, frames included, whereas an active
// one returns false for frames. A press with both buttons at once must not activate it either.
TEST_P(MMUInactiveTest, EveryEventIsHandledAndChangesNothing)
{
    const osg::Matrixd before = unit->getMatrix();
    EXPECT_TRUE(send(GetParam().make()));
    // Two frames one second apart would cost an active unit 0.02 of oxygen, so the full supply
    // below shows that no step was made.
    EXPECT_TRUE(frame(1.0));
    EXPECT_TRUE(frame(2.0));
    EXPECT_FALSE(unit->isActive());
    EXPECT_EQ(unit->getAcceleration(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(unit->getRollRate(), 0.0);
    EXPECT_FALSE(unit->isLookMode());
    EXPECT_EQ(unit->getPower(), 1.0f);
    EXPECT_EQ(unit->getOxygen(), 1.0f);
    EXPECT_EQ(unit->getMatrix(), before);
    EXPECT_TRUE(viewer->warps.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Events, MMUInactiveTest,
    ::testing::Values(
        InactiveCase{"KeyE", [] { return keyEvent(EA::KEYDOWN, 'e'); }},
        InactiveCase{"AltLeft", [] { return keyEvent(EA::KEYDOWN, EA::KEY_Left, kAlt); }},
        InactiveCase{"Ctrl", [] { return keyEvent(EA::KEYDOWN, EA::KEY_Control_L); }},
        InactiveCase{"LeftPress", [] { return makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, EA::LEFT_MOUSE_BUTTON); }},
        InactiveCase{"RightAndLeftPress", []
                     { return makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, EA::RIGHT_MOUSE_BUTTON | EA::LEFT_MOUSE_BUTTON); }},
        InactiveCase{"Move", [] { return makeEvent(EA::MOVE, 0.9f, 0.9f); }},
        InactiveCase{"Resize", [] { return makeEvent(EA::RESIZE); }}),
    kivoCaseName);

// ----- keys and buttons

struct Stroke
{
    // One key event of a script. The last member gives the plain key for events whose key code was
    // altered by Ctrl, and is 0 where a row does not need it.
    EA::EventType type;
    int key;
    int modifiers;
    int unmodifiedKey;
};

// A script of strokes and the state expected once all of them are sent. Forward is -Z and left is
// -X.
struct KeyCase
{
    const char* name;
    std::vector<Stroke> strokes;
    osg::Vec3f acceleration;
    double rollRate;
    // Kept apart from the acceleration: after k and e the acceleration is still -0.1 and only the
    // sign is -1. The two meet in the frame step.
    float thrustSign;
    bool lookMode;
};
KIVO_NAMED_CASE(KeyCase)

class MMUKeyTest : public MMUTest, public ::testing::WithParamInterface<KeyCase>
{
};

// No frame is sent, so this checks only what the keys store, not the motion that follows. Every
// stroke must count as handled by an active unit, even a key without a function such as x.
TEST_P(MMUKeyTest, StrokesSetThrustRollSignAndLook)
{
    const KeyCase& c = GetParam();
    activate();
    for (const Stroke& s : c.strokes)
        EXPECT_TRUE(send(keyEvent(s.type, s.key, s.modifiers, s.unmodifiedKey)));
    // Thrust is summed from float steps, so three times 0.1 needs a tolerance. The roll rate is
    // assigned and not summed, and is compared more strictly.
    EXPECT_NEAR(unit->getAcceleration().x(), c.acceleration.x(), 1e-6);
    EXPECT_NEAR(unit->getAcceleration().y(), c.acceleration.y(), 1e-6);
    EXPECT_NEAR(unit->getAcceleration().z(), c.acceleration.z(), 1e-6);
    EXPECT_DOUBLE_EQ(unit->getRollRate(), c.rollRate);
    EXPECT_EQ(unit->getThrustSign(), c.thrustSign);
    EXPECT_EQ(unit->isLookMode(), c.lookMode);
}

const EA::EventType D = EA::KEYDOWN;
const EA::EventType U = EA::KEYUP;

// A press adds 0.1 along Z or 0.02 along X, while roll is set to 0.05 either way. A release clears
// its whole axis: after e, e, s, releasing d drops the -0.2 along Z although d was never pressed,
// and leaves -0.02 along X. Releasing s without Alt clears sideways thrust and roll together.
INSTANTIATE_TEST_SUITE_P(
    Keys, MMUKeyTest,
    ::testing::Values(
        KeyCase{"RepeatedEAddsAStepEach", {{D, 'e', 0, 0}, {D, 'e', 0, 0}, {D, 'e', 0, 0}}, {0, 0, -0.3f}, 0, 1, false},
        KeyCase{"ReleaseClearsTheAxis", {{D, 'e', 0, 0}, {D, 'e', 0, 0}, {U, 'e', 0, 0}}, {0, 0, 0}, 0, 1, false},
        KeyCase{"UpArrowForward", {{D, EA::KEY_Up, 0, 0}}, {0, 0, -0.1f}, 0, 1, false},
        KeyCase{"DownAndDBack", {{D, EA::KEY_Down, 0, 0}, {D, 'd', 0, 0}}, {0, 0, 0.2f}, 0, 1, false},
        KeyCase{"BothKeysOfAnAxisCancel", {{D, 'e', 0, 0}, {D, 'd', 0, 0}}, {0, 0, 0}, 0, 1, false},
        KeyCase{"ReleasingEitherClearsTheAxis",
                {{D, 'e', 0, 0}, {D, 'e', 0, 0}, {D, 's', 0, 0}, {U, 'd', 0, 0}},
                {-0.02f, 0, 0},
                0,
                1,
                false},
        KeyCase{"LeftAndSSideways", {{D, EA::KEY_Left, 0, 0}, {D, 's', 0, 0}}, {-0.04f, 0, 0}, 0, 1, false},
        KeyCase{"RightAndFSideways", {{D, EA::KEY_Right, 0, 0}, {D, 'f', 0, 0}}, {0.04f, 0, 0}, 0, 1, false},
        KeyCase{"AltLeftRolls", {{D, EA::KEY_Left, kAlt, 0}}, {0, 0, 0}, -0.05, 1, false},
        KeyCase{"RightAltRolls", {{D, 'f', EA::MODKEY_RIGHT_ALT, 0}}, {0, 0, 0}, 0.05, 1, false},
        KeyCase{"RollIsSetNotAdded", {{D, 's', kAlt, 0}, {D, 's', kAlt, 0}}, {0, 0, 0}, -0.05, 1, false},
        KeyCase{"SideReleaseClearsRoll", {{D, 's', kAlt, 0}, {D, 's', 0, 0}, {U, 's', 0, 0}}, {0, 0, 0}, 0, 1, false},
        KeyCase{"LocksAreNoAlt", {{D, EA::KEY_Left, kLocks, 0}}, {-0.02f, 0, 0}, 0, 1, false},
        KeyCase{"CtrlLooks", {{D, EA::KEY_Control_R, kCtrl, 0}}, {0, 0, 0}, 0, 1, true},
        KeyCase{"CtrlReleaseEndsLook",
                {{D, EA::KEY_Control_L, 0, 0}, {U, EA::KEY_Control_L, kCtrl, 0}},
                {0, 0, 0},
                0,
                1,
                false},
        KeyCase{"CtrlLetterAsControlCode", {{D, 0x05, kCtrl, 'e'}}, {0, 0, -0.1f}, 0, 1, false},
        KeyCase{"KReverses", {{D, 'k', 0, 0}, {D, 'e', 0, 0}}, {0, 0, -0.1f}, 0, -1, false},
        KeyCase{"KReleased", {{D, 'k', 0, 0}, {U, 'k', 0, 0}}, {0, 0, 0}, 0, 1, false},
        KeyCase{"SpaceClearsThrust", {{D, 'e', 0, 0}, {D, 's', 0, 0}, {D, ' ', 0, 0}}, {0, 0, 0}, 0, 1, false},
        KeyCase{"ShiftDoesNothingOfItsOwn", {{D, 'e', kShift, 0}}, {0, 0, -0.1f}, 0, 1, false},
        KeyCase{"OtherKey", {{D, 'x', 0, 0}, {U, 'x', 0, 0}}, {0, 0, 0}, 0, 1, false}),
    kivoCaseName);

struct ClickCase
{
    const char* name;
    int button;
    int modifiers;
    // The forward thrust expected while the button is down: -0.1 for a plain press, and +0.1,
    // backwards, with Ctrl, Shift or Alt.
    float z;
};
KIVO_NAMED_CASE(ClickCase)

class MMUClickTest : public MMUTest, public ::testing::WithParamInterface<ClickCase>
{
};

TEST_P(MMUClickTest, LeftPressThrustsForwardOrBackWithAModifier)
{
    const ClickCase& c = GetParam();
    activate();
    // Adds sideways thrust first, so that the release can be seen to leave that axis alone.
    EXPECT_TRUE(key(EA::KEYDOWN, 's'));
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, c.button, c.modifiers)));
    EXPECT_NEAR(unit->getAcceleration().z(), c.z, 1e-6);
    EXPECT_TRUE(send(makeEvent(EA::RELEASE, 0.0f, 0.0f, 0.0, c.button, c.modifiers)));
    EXPECT_EQ(unit->getAcceleration(), osg::Vec3f(-0.02f, 0.0f, 0.0f)); // only the forward axis clears
}

INSTANTIATE_TEST_SUITE_P(Buttons, MMUClickTest,
                         ::testing::Values(ClickCase{"Left", EA::LEFT_MOUSE_BUTTON, 0, -0.1f},
                                           ClickCase{"LeftCtrl", EA::LEFT_MOUSE_BUTTON, kCtrl, 0.1f},
                                           ClickCase{"LeftShift", EA::LEFT_MOUSE_BUTTON, kShift, 0.1f},
                                           ClickCase{"LeftAlt", EA::LEFT_MOUSE_BUTTON, kAlt, 0.1f},
                                           ClickCase{"LeftWithNumLockOn", EA::LEFT_MOUSE_BUTTON, kLocks, -0.1f}),
                         kivoCaseName);

TEST_F(MMUTest, ReleaseOfTheLeftButtonClearsArrowThrustToo)
{
    activate();
    key(EA::KEYDOWN, EA::KEY_Up);
    // No press came before this release. The button and the arrow key share one forward axis, so
    // the release clears whatever the key had put there.
    send(makeEvent(EA::RELEASE, 0.0f, 0.0f, 0.0, EA::LEFT_MOUSE_BUTTON));
    EXPECT_EQ(unit->getAcceleration(), osg::Vec3f(0.0f, 0.0f, 0.0f));
}

TEST_F(MMUTest, SpaceStopsAtOnceButTheNextPressThrustsAgain)
{
    // The e key gives -0.1 in the first second, and Space clears both velocity and thrust. If the
    // thrust survived, the frame at 2.0 would move the unit again without any key.
    flyFrom(osg::Vec3d(0, 0, 0));
    key(EA::KEYDOWN, 'e');
    frame(1.0);
    EXPECT_NEAR(unit->getVelocity().z(), -0.1, 1e-6);
    key(EA::KEYDOWN, ' ');
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    const osg::Vec3d stopped = unit->getPosition();
    frame(2.0);
    EXPECT_EQ(unit->getPosition(), stopped);
    key(EA::KEYDOWN, 'e'); // the auto-repeat of the key still held
    frame(3.0);
    EXPECT_NEAR(unit->getVelocity().z(), -0.1, 1e-6);
}

TEST_F(MMUTest, KReversesForwardThrustOnly)
{
    // With the sign at -1, the -0.1 of e becomes +0.1 along Z, while the 0.02 of f along X is
    // untouched. The position already moves in the same frame, so the velocity is updated before
    // it is applied.
    flyFrom(osg::Vec3d(0, 0, 0));
    key(EA::KEYDOWN, 'k');
    key(EA::KEYDOWN, 'e');
    key(EA::KEYDOWN, 'f');
    frame(1.0);
    EXPECT_NEAR(unit->getVelocity().z(), 0.1, 1e-6);
    EXPECT_NEAR(unit->getVelocity().x(), 0.02, 1e-6);
    EXPECT_NEAR(unit->getPosition().z(), 0.1, 1e-6);
}

// ----- power and oxygen

TEST_F(MMUTest, FrameStepDrainsOxygenWithTimeAndPowerWithThrust)
{
    // Three presses give a thrust of 0.3, applied for two seconds: the velocity becomes -0.6,
    // oxygen 0.96 and power 1 - 0.3 * 2 * 0.1 = 0.94. The position also ends at -0.6 and not at
    // -1.2, because a frame adds the velocity once and does not multiply it by the time step.
    flyFrom(osg::Vec3d(0, 0, 0));
    key(EA::KEYDOWN, 'e');
    key(EA::KEYDOWN, 'e');
    key(EA::KEYDOWN, 'e');
    EXPECT_FALSE(frame(2.0));
    EXPECT_NEAR(unit->getOxygen(), 1.0 - 0.02 * 2.0, 1e-6);
    EXPECT_NEAR(unit->getPower(), 1.0 - 0.3 * 2.0 * 0.1, 1e-6);
    EXPECT_NEAR(unit->getVelocity().z(), -0.6, 1e-6);
    EXPECT_NEAR(unit->getPosition().z(), -0.6, 1e-6);
    EXPECT_GT(viewer->redraws, 0);
    // New rates count from the next frame on. Its half second takes 0.05 of oxygen, leaving 0.91,
    // and 0.15 of power, leaving 0.79.
    unit->setPowerConsumption(1.0f);
    unit->setOxygenConsumption(0.1f);
    frame(2.5);
    EXPECT_NEAR(unit->getOxygen(), 0.96 - 0.1 * 0.5, 1e-6);
    EXPECT_NEAR(unit->getPower(), 0.94 - 0.3 * 0.5, 1e-6);
}

TEST_F(MMUTest, PointerEventsBetweenFramesDoNotShortenTheTimeStep)
{
    // The step is measured from frame to frame. Measured from the last pointer event at 0.95 it
    // would be only 0.05 seconds long and would cost 0.001 of oxygen instead of 0.02.
    flyFrom(osg::Vec3d(0, 0, 0));
    move(0.1f, 0.0f, 0.9);
    move(0.15f, 0.0f, 0.95);
    frame(1.0);
    EXPECT_NEAR(unit->getOxygen(), 1.0 - 0.02 * 1.0, 1e-6);
}

TEST_F(MMUTest, FirstFrameAfterActivationOnlyStartsTheClock)
{
    activate();
    // The time of the first frame is arbitrary. Taken as a step of five seconds it would already
    // cost 0.1 of oxygen, so it may only serve as the starting point for the next one.
    EXPECT_FALSE(frame(5.0));
    EXPECT_EQ(viewer->redraws, 0);
    EXPECT_EQ(unit->getOxygen(), 1.0f);
    frame(6.0);
    EXPECT_NEAR(unit->getOxygen(), 0.98, 1e-6);
}

TEST_F(MMUTest, WithoutPowerThrustGivesNoVelocity)
{
    flyFrom(osg::Vec3d(0, 0, 0));
    unit->setPower(0.0f);
    key(EA::KEYDOWN, 'e');
    // The key still registers its thrust. The missing power is noticed only in the frame step,
    // which then adds no velocity and does not take power below zero.
    EXPECT_NEAR(unit->getAcceleration().z(), -0.1, 1e-6);
    frame(1.0);
    frame(2.0);
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(unit->getPosition(), osg::Vec3d(0, 0, 0));
    EXPECT_EQ(unit->getPower(), 0.0f);
}

TEST_F(MMUTest, WithoutOxygenTheUnitStops)
{
    flyFrom(osg::Vec3d(0, 0, 0));
    unit->setVelocity(osg::Vec3f(0.0f, 0.0f, -1.0f));
    // Less than one second needs: 0.01 - 0.02 would be negative, so the supply ends at exactly 0.
    // The unit stops within that same frame, before the velocity set above can move it.
    unit->setOxygen(0.01f);
    frame(1.0);
    EXPECT_EQ(unit->getOxygen(), 0.0f);
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(unit->getPosition(), osg::Vec3d(0, 0, 0));
}

struct SupplyCase
{
    const char* name;
    float given;
    // What both getters return afterwards. There is no upper limit, so 2 is kept, while a negative
    // or NaN supply becomes 0.
    float kept;
};
KIVO_NAMED_CASE(SupplyCase)

class MMUSupplyTest : public MMUTest, public ::testing::WithParamInterface<SupplyCase>
{
};

TEST_P(MMUSupplyTest, PowerAndOxygenAreNeverBelowZeroNorInvalid)
{
    unit->setPower(GetParam().given);
    unit->setOxygen(GetParam().given);
    EXPECT_EQ(unit->getPower(), GetParam().kept);
    EXPECT_EQ(unit->getOxygen(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Values, MMUSupplyTest,
                         ::testing::Values(SupplyCase{"Half", 0.5f, 0.5f}, SupplyCase{"Zero", 0.0f, 0.0f},
                                           SupplyCase{"Negative", -1.0f, 0.0f}, SupplyCase{"NaN", kNaN, 0.0f},
                                           SupplyCase{"MoreThanFull", 2.0f, 2.0f}),
                         kivoCaseName);

TEST_F(MMUTest, VelocityThatIsNotFiniteStopsTheUnit)
{
    unit->setVelocity(osg::Vec3f(1.0f, 2.0f, 3.0f));
    // A single bad component clears the whole vector, so the 2 and 3 set before do not survive in
    // the other axes.
    unit->setVelocity(osg::Vec3f(kNaN, 0.0f, 0.0f));
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    unit->setVelocity(osg::Vec3f(0.0f, std::numeric_limits<float>::infinity(), 0.0f));
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
}

// ----- radius and walls

struct RadiusCase
{
    // One step of one second from start with the given velocity. The radius is measured from the
    // origin, and the velocities have length 1, so a step that is taken moves the unit by 1.
    const char* name;
    osg::Vec3d start;
    osg::Vec3f velocity;
    float maxRadius;
    osg::Vec3d end;
};
KIVO_NAMED_CASE(RadiusCase)

class MMURadiusTest : public MMUTest, public ::testing::WithParamInterface<RadiusCase>
{
};

TEST_P(MMURadiusTest, MovesStayInsideTheRadiusOrComeBackToIt)
{
    const RadiusCase& c = GetParam();
    flyFrom(c.start);
    // Radius and velocity are set after flyFrom because its setByMatrix would clear the velocity
    // again.
    unit->setMaxRadius(c.maxRadius);
    unit->setVelocity(c.velocity);
    frame(1.0);
    EXPECT_NEAR((unit->getPosition() - c.end).length(), 0.0, 1e-5) << unit->getPosition();
    EXPECT_EQ(unit->getVelocity(), c.velocity); // kept, whether the move was taken or dropped
}

// At -99.9 an outward step would end at -100.9, so it is dropped whole and not shortened to the
// edge. From -150 a step to -149 is taken although it still ends outside, because it leads back;
// otherwise a unit beyond the radius could never return. A radius that is zero, negative or NaN
// sets no limit.
INSTANTIATE_TEST_SUITE_P(
    Moves, MMURadiusTest,
    ::testing::Values(RadiusCase{"Inside", {0, 0, 0}, {0, 0, -1}, 100.0f, {0, 0, -1}},
                      RadiusCase{"OutwardAtTheEdgeStops", {0, 0, -99.9}, {0, 0, -1}, 100.0f, {0, 0, -99.9}},
                      RadiusCase{"InwardAtTheEdgeMoves", {0, 0, -99.9}, {0, 0, 1}, 100.0f, {0, 0, -98.9}},
                      RadiusCase{"OutsideInwardMoves", {0, 0, -150}, {0, 0, 1}, 100.0f, {0, 0, -149}},
                      RadiusCase{"OutsideOutwardStays", {0, 0, -150}, {0, 0, -1}, 100.0f, {0, 0, -150}},
                      RadiusCase{"NoLimit", {0, 0, -150}, {0, 0, -1}, 0.0f, {0, 0, -151}},
                      RadiusCase{"NegativeIsNoLimit", {0, 0, -150}, {0, 0, -1}, -5.0f, {0, 0, -151}},
                      RadiusCase{"NaNIsNoLimit", {0, 0, -150}, {0, 0, -1}, kNaN, {0, 0, -151}}),
    kivoCaseName);

struct WallCase
{
    const char* name;
    unsigned int wallMask;
    // A wall counts only if this mask and its node mask share a bit: 0x1 against 0x2 share none,
    // so the unit passes through.
    unsigned int traversalMask;
    bool blocks;
};
KIVO_NAMED_CASE(WallCase)

class MMUWallTest : public MMUTest, public ::testing::WithParamInterface<WallCase>
{
};

TEST_P(MMUWallTest, AWallAcrossThePathZeroesTheVelocity)
{
    const WallCase& c = GetParam();
    scene->addChild(box(osg::Vec3(0.0f, 0.0f, -1.0f), 0.2f, c.wallMask)); // its face at z = -0.9
    unit->setIntersectTraversalMask(c.traversalMask);
    flyFrom(osg::Vec3d(0, 0, 0));
    // The step from 0 to -1 crosses the near face of the box. Unlike a move refused by the radius,
    // a move refused by a wall also clears the velocity.
    unit->setVelocity(osg::Vec3f(0.0f, 0.0f, -1.0f));
    frame(1.0);
    if (c.blocks)
    {
        EXPECT_EQ(unit->getPosition(), osg::Vec3d(0, 0, 0));
        EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
    }
    else
    {
        EXPECT_NEAR(unit->getPosition().z(), -1.0, 1e-6);
        EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, -1.0f));
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, MMUWallTest,
                         ::testing::Values(WallCase{"Wall", 0xffffffffu, 0xffffffffu, true},
                                           WallCase{"WallInTheMask", 0x1u, 0x1u, true},
                                           WallCase{"WallOutsideTheMask", 0x2u, 0x1u, false}),
                         kivoCaseName);

TEST_F(MMUTest, WallBesideThePathDoesNotBlockAndEachMovingFrameTestsAgain)
{
    scene->addChild(box(osg::Vec3(5.0f, 0.0f, -1.0f), 0.2f));
    // The near face is at z = -2.4, so the steps to -1 and -2 are free and only the one towards -3
    // crosses it. The unit stays at -2 and does not slide up to the wall. A test made only when
    // the motion starts would miss this box.
    scene->addChild(box(osg::Vec3(0.0f, 0.0f, -2.5f), 0.2f)); // reached on the third step
    flyFrom(osg::Vec3d(0, 0, 0));
    unit->setVelocity(osg::Vec3f(0.0f, 0.0f, -1.0f));
    frame(1.0);
    frame(2.0);
    EXPECT_NEAR(unit->getPosition().z(), -2.0, 1e-6);
    frame(3.0);
    EXPECT_NEAR(unit->getPosition().z(), -2.0, 1e-6);
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0.0f, 0.0f, 0.0f));
}

// ----- pointer and head

struct PointerCase
{
    // A series of pointer positions sent without a frame in between, with the sum of the accepted
    // steps expected after them.
    const char* name;
    std::vector<osg::Vec2f> moves;
    // The result of the last move only. False marks a motion that was ignored.
    bool lastResult;
    osg::Vec2f delta;
    int warps;
};
KIVO_NAMED_CASE(PointerCase)

class MMUPointerTest : public MMUTest, public ::testing::WithParamInterface<PointerCase>
{
};

// In StepsAdd the first position is only recorded, then (0.2, 0.1) and (-0.1, 0.2) add up to (0.1,
// 0.3). A step of 0.6 is dropped as a jump. A step that starts exactly at the centre is dropped
// too, which is also the place a warp sends the pointer to.
TEST_P(MMUPointerTest, MotionGathersStepsBetweenFrames)
{
    const PointerCase& c = GetParam();
    activate();
    bool result = false;
    for (const osg::Vec2f& at : c.moves)
        result = move(at.x(), at.y());
    EXPECT_EQ(result, c.lastResult);
    EXPECT_NEAR(unit->getMouseDeltaX(), c.delta.x(), 1e-6);
    EXPECT_NEAR(unit->getMouseDeltaY(), c.delta.y(), 1e-6);
    ASSERT_EQ(static_cast<int>(viewer->warps.size()), c.warps);
    // Each warp must go to the centre. The step that came near the edge still counts, as the 0.2
    // in the warp rows shows.
    for (const auto& warp : viewer->warps)
        EXPECT_EQ(warp, std::make_pair(0.0f, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MMUPointerTest,
    ::testing::Values(PointerCase{"FirstMotionIsOnlyRecorded", {{0.2f, 0.1f}}, true, {0, 0}, 0},
                      PointerCase{"StepsAdd", {{0.1f, 0.0f}, {0.3f, 0.1f}, {0.2f, 0.3f}}, true, {0.1f, 0.3f}, 0},
                      PointerCase{"JumpIgnored", {{0.1f, 0.0f}, {0.7f, 0.0f}}, false, {0, 0}, 0},
                      PointerCase{"AfterTheCentreIgnored", {{0.0f, 0.0f}, {0.1f, 0.0f}}, false, {0, 0}, 0},
                      PointerCase{"NearTheEdgeWarps", {{0.6f, 0.0f}, {0.8f, 0.0f}}, true, {0.2f, 0}, 1},
                      PointerCase{"NearTheBottomWarps", {{0.0f, -0.6f}, {0.0f, -0.8f}}, true, {0, -0.2f}, 1}),
    kivoCaseName);

TEST_F(MMUTest, PointerTurnsTheBodyFiftyDegreesPerUnit)
{
    flyFrom(osg::Vec3d(0, 0, 0));
    // The frame in flyFrom left the last position at the centre, so this move is only recorded and
    // the next one supplies the whole 0.1, which at 50 degrees per unit is 5 degrees.
    move(0.1f, 0.0f);
    move(0.2f, 0.0f, 0.5); // 0.1 to the right: a yaw of 5 degrees to the right
    frame(1.0);
    const osg::Vec3d forward = forwardOf(unit->getMatrix());
    EXPECT_NEAR(std::acos(forward * osg::Vec3d(0, 0, -1)), 5.0 * kDegree, 1e-6);
    EXPECT_GT(forward.x(), 0.0);
    // The frame uses up the gathered motion. If it stayed, the unit would go on turning in every
    // later frame.
    EXPECT_EQ(unit->getMouseDeltaX(), 0.0f);
}

TEST_F(MMUTest, AltArrowRollsTwoAndAHalfDegreesPerFrame)
{
    flyFrom(osg::Vec3d(0, 0, 0));
    // Sets a roll rate of -0.05, which turns the unit by 2.5 degrees in each frame, so two frames
    // give 5 degrees. Roll tilts only the up direction, so the forward direction has to stay as it
    // was.
    key(EA::KEYDOWN, EA::KEY_Left, kAlt);
    frame(1.0);
    frame(2.0);
    const osg::Matrixd camera = unit->getMatrix();
    EXPECT_NEAR(std::acos(upOf(camera) * osg::Vec3d(0, 1, 0)), 5.0 * kDegree, 1e-6);
    EXPECT_NEAR((forwardOf(camera) - osg::Vec3d(0, 0, -1)).length(), 0.0, 1e-9);
    EXPECT_GT(upOf(camera).x(), 0.0); // a negative rate about the backward axis
}

struct HeadCase
{
    const char* name;
    std::vector<float> framesOfMotion; ///< horizontal motion before each frame
    double angle;                      ///< the head's angle after them
};
KIVO_NAMED_CASE(HeadCase)

class MMUHeadTest : public MMUTest, public ::testing::WithParamInterface<HeadCase>
{
};

// In look mode one unit of motion turns the head by one radian. A turn that would pass the limit
// is refused whole and not cut down: 0.3 and another 0.3 leave 0.3, and a single 0.6 leaves 0,
// while 0.2 twice is accepted as 0.4.
TEST_P(MMUHeadTest, LookModeTurnsTheHeadWithinTheLimit)
{
    const HeadCase& c = GetParam();
    flyFrom(osg::Vec3d(0, 0, 0));
    key(EA::KEYDOWN, EA::KEY_Control_L);
    double time = 0.0;
    // Starts left of the centre so that the largest total of 0.6 ends at about 0.2, still far from
    // the edge where a warp would interfere.
    float x = -0.4f;
    for (float motion : c.framesOfMotion)
    {
        // The frame events here lie at the centre: a first move is only
        // recorded. Then moves of at most 0.3 (no jump), never near an edge.
        move(x, 0.1f);
        // Splits the motion, so 0.6 is sent as two moves of 0.3. The small margin keeps a rounding
        // remainder from adding one more tiny move.
        for (float done = 0.0f; done < motion - 1e-6f;)
        {
            const float part = std::min(0.3f, motion - done);
            done += part;
            x += part;
            move(x, 0.1f);
        }
        frame(time += 1.0);
        // The frame put the last position back at the centre, so this move is recorded only, and
        // the next one adds a purely vertical 0.3.
        move(x, 0.1f);
        move(x, 0.4f); // vertical motion turns no head
        frame(time += 1.0);
    }
    osg::Quat turn = unit->getHeadTurn();
    double angle;
    osg::Vec3d axis;
    turn.getRotate(angle, axis);
    EXPECT_NEAR(angle, c.angle, 1e-6);
    // A zero turn has no meaningful axis, so the axis is checked only when the head has turned.
    if (c.angle > 0.0)
    {
        EXPECT_NEAR(axis.y(), 1.0, 1e-6);
    }
    EXPECT_EQ(unit->getRotation(), osg::Quat()); // the body has not turned
}

INSTANTIATE_TEST_SUITE_P(Turns, MMUHeadTest,
                         ::testing::Values(HeadCase{"Accepted", {0.3f}, 0.3}, HeadCase{"TooFarRefused", {0.6f}, 0.0},
                                           HeadCase{"SecondTurnPastTheLimitRefused", {0.3f, 0.3f}, 0.3},
                                           HeadCase{"TurnsAddUpBelowTheLimit", {0.2f, 0.2f}, 0.4}),
                         kivoCaseName);

TEST_F(MMUTest, HeadTurnOfHalfARadianOrMoreIsRefused)
{
    EXPECT_TRUE(unit->setHeadRotation(osg::Quat(0.49, osg::Vec3d(0, 1, 0))));
    // The limit itself is excluded: 0.49 is accepted and 0.5 is not. The size of the turn counts,
    // so its sign and axis make no difference.
    EXPECT_FALSE(unit->setHeadRotation(osg::Quat(0.5, osg::Vec3d(0, 1, 0))));
    EXPECT_TRUE(unit->setHeadRotation(osg::Quat(-0.3, osg::Vec3d(1, 0, 0))));
    EXPECT_TRUE(unit->setHeadRotation(-osg::Quat(0.2, osg::Vec3d(0, 1, 0)))); // -q is the same turn
    EXPECT_FALSE(unit->setHeadRotation(osg::Quat(3.0, osg::Vec3d(0, 1, 0))));
    double angle;
    osg::Vec3d axis;
    unit->getHeadTurn().getRotate(angle, axis);
    // The refused turn of 3 radians left the previous one in place. That one was stored with its
    // negative sign, so getRotate reports it the long way round, as 2 pi - 0.2.
    EXPECT_NEAR(2.0 * 3.141592653589793 - angle, 0.2, 1e-6);
    // Six radians one way are a small turn the other way.
    EXPECT_TRUE(unit->setHeadRotation(osg::Quat(6.0, osg::Vec3d(0, 1, 0))));
}

// ----- matrices, home and init

osg::ref_ptr<MMUManipulator> turnedUnit()
{
    // Combines a body turn about a slanted axis, an offset and a head turn, so that a wrong order
    // of the factors in the matrices cannot cancel out.
    osg::ref_ptr<MMUManipulator> unit = new MMUManipulator;
    unit->setByMatrix(osg::Matrixd::rotate(0.7, osg::Vec3d(1, 2, 3)) * osg::Matrixd::translate(4, -5, 6));
    EXPECT_TRUE(unit->setHeadRotation(osg::Quat(0.3, osg::Vec3d(0, 1, 0))));
    return unit;
}

// Compares element by element with a tolerance, because products and inverses of matrices differ
// by rounding.
bool near(const osg::Matrixd& a, const osg::Matrixd& b)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::fabs(a(r, c) - b(r, c)) > 1e-9)
                return false;
    return true;
}

TEST_F(MMUTest, InverseMatrixUndoesTheMatrix)
{
    osg::ref_ptr<MMUManipulator> turned = turnedUnit();
    EXPECT_TRUE(near(turned->getInverseMatrix() * turned->getMatrix(), osg::Matrixd::identity()));
    // The first check only shows that the two getters fit each other. This one compares with a
    // general inverse computed independently of the manipulator.
    EXPECT_TRUE(near(turned->getInverseMatrix(), osg::Matrixd::inverse(turned->getMatrix())));
}

TEST_F(MMUTest, SetByItsOwnMatrixTurnsTheHeadOnlyOnce)
{
    osg::ref_ptr<MMUManipulator> turned = turnedUnit();
    // The view already contains the head turn. setByMatrix must take it out before storing the
    // body rotation, since the head stays at 0.3; otherwise getMatrix would apply it twice and
    // show 0.6.
    const osg::Matrixd view = turned->getMatrix();
    turned->setByMatrix(view);
    EXPECT_TRUE(near(turned->getMatrix(), view)) << turned->getMatrix() << view;
    turned->setByInverseMatrix(turned->getInverseMatrix());
    EXPECT_TRUE(near(turned->getMatrix(), view));
    double angle;
    osg::Vec3d axis;
    turned->getHeadTurn().getRotate(angle, axis);
    EXPECT_NEAR(angle, 0.3, 1e-9);
}

TEST_F(MMUTest, SetByMatrixStopsTheUnit)
{
    flyFrom(osg::Vec3d(0, 0, 0));
    key(EA::KEYDOWN, 'e');
    // Thrust and velocity are both non-zero before the call, so each zero below is the work of
    // setByMatrix.
    unit->setVelocity(osg::Vec3f(0, 0, -1));
    unit->setByMatrix(osg::Matrixd::translate(1, 2, 3));
    EXPECT_EQ(unit->getAcceleration(), osg::Vec3f(0, 0, 0));
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0, 0, 0));
    EXPECT_FALSE(frame(5.0)); // the history is empty again
    EXPECT_EQ(unit->getPosition(), osg::Vec3d(1, 2, 3));
}

TEST_F(MMUTest, HomeLooksFromTheHomeEyeAtItsCentre)
{
    // Must be off, otherwise home() would compute a position from the node instead of using the
    // one given in the next line.
    unit->setAutoComputeHomePosition(false);
    unit->setHomePosition(osg::Vec3d(0, -10, 0), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 0, 1));
    activate();
    key(EA::KEYDOWN, 'e');
    unit->home(*makeEvent(EA::FRAME), *viewer);
    EXPECT_EQ(unit->getPosition(), osg::Vec3d(0, -10, 0));
    // The eye at y = -10 looks at the origin, so forward is +Y. The up vector is already
    // perpendicular to that and is kept as given.
    EXPECT_NEAR((forwardOf(unit->getMatrix()) - osg::Vec3d(0, 1, 0)).length(), 0.0, 1e-6);
    EXPECT_NEAR((upOf(unit->getMatrix()) - osg::Vec3d(0, 0, 1)).length(), 0.0, 1e-6);
    EXPECT_EQ(unit->getAcceleration(), osg::Vec3f(0, 0, 0));
    ASSERT_EQ(viewer->warps.size(), 1u);
    EXPECT_EQ(viewer->warps[0], std::make_pair(0.0f, 0.0f));
    EXPECT_GT(viewer->redraws, 0);
}

TEST_F(MMUTest, HomeComputedFromTheNodeWhenAutomatic)
{
    osg::ref_ptr<osg::Node> thing = box(osg::Vec3(0, 0, 0), 2.0f);
    unit->setNode(thing.get());
    EXPECT_EQ(unit->getNode(), thing.get());
    unit->home(*makeEvent(EA::FRAME), *viewer);
    // The unit is not activated here, so home works in both modes. Forward must be the opposite of
    // the direction from the origin to the eye, which is why their sum has to vanish.
    EXPECT_GT(unit->getPosition().length(), 1.0); // outside the box, looking at it
    EXPECT_NEAR((forwardOf(unit->getMatrix()) + unit->getPosition() / unit->getPosition().length()).length(), 0.0,
                1e-6);
}

TEST_F(MMUTest, ResizeRunsInitWhichStopsAndLogsOnlyWhenTracing)
{
    flyFrom(osg::Vec3d(0, 0, 0));
    key(EA::KEYDOWN, 'e');
    unit->setVelocity(osg::Vec3f(0, 0, -1));
    {
        // Has its own scope so that this capture ends before the one at INFO level starts.
        LogCapture quiet(WARNING);
        EXPECT_TRUE(send(makeEvent(EA::RESIZE)));
        EXPECT_EQ(quiet.text(), "");
    }
    EXPECT_EQ(unit->getAcceleration(), osg::Vec3f(0, 0, 0));
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0, 0, 0));
    EXPECT_TRUE(viewer->warps.empty()); // a resize warps nothing
    EXPECT_GT(viewer->redraws, 0);
    LogCapture tracing(INFO);
    // The same init called with a frame event does warp the pointer, so the decision depends on
    // the type of the event. At INFO level it must log exactly this one message.
    unit->init(*makeEvent(EA::FRAME), *viewer);
    EXPECT_EQ(tracing.messages(), std::vector<std::string>{"INFO: MMUManipulator::init"});
    ASSERT_EQ(viewer->warps.size(), 1u);
    EXPECT_EQ(viewer->warps[0], std::make_pair(0.0f, 0.0f));
}

TEST_F(MMUTest, FrameIsLeftToOtherHandlersAndOtherTypesAreNotTaken)
{
    activate();
    // The unit acts on frames and still returns false for them, so that other handlers receive
    // them too. Double clicks and scrolling also return false, although an active unit takes the
    // other button events.
    EXPECT_FALSE(frame(0.0));
    EXPECT_FALSE(send(makeEvent(EA::DOUBLECLICK, 0.0f, 0.0f, 0.0, EA::LEFT_MOUSE_BUTTON)));
    EXPECT_FALSE(send(makeEvent(EA::SCROLL)));
    EXPECT_STREQ(unit->className(), "MMUManipulator");
    osg::ref_ptr<osg::ApplicationUsage> usage = new osg::ApplicationUsage;
    unit->getUsage(*usage);
    EXPECT_EQ(usage->getKeyboardMouseBindings().at("Fly: Space"), "Reset the viewing position to home");
}

} // namespace
} // namespace test
} // namespace kivo
