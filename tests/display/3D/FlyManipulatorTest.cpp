// The fly manipulator driven by events: its modes, key table, pointer
// steps, per-frame motion, collision and matrices.
#include "DisplayTest.h"
#include "ManipulatorTestSupport.h"

#include <kivo/display/3D/manipulators/FlyManipulator>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Geode>
#include <osg/ShapeDrawable>

#include <cmath>

namespace kivo
{
namespace test
{
namespace
{

// Sends made-up GUI events to a FlyManipulator and reads back its movement, turn rate, eye and
// matrices. Most tests hand the events over with a RecordingAdapter, which notes pointer warps and
// redraw requests instead of carrying them out. Flying needs mouse look, switched on by a right
// press; key and button presses then set a direction or a turn rate, and later FRAME events turn
// that into motion. The first event recorded after the switch serves as a starting point and gives
// no step, which is why several tests send a spare frame first. The wall cases pass a real
// viewport in place of the adapter.
constexpr double kDegree = 3.141592653589793 / 180.0;

// Each test gets a new manipulator and a new adapter, so mouse look starts off and the lists of
// warps and redraws start empty.
class FlyTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        fly = new FlyManipulator;
    }

    bool send(const osg::ref_ptr<EA>& ea) { return fly->handle(*ea, adapter); }
    bool frame(double time = 0.0) { return send(makeEvent(EA::FRAME, 0.0f, 0.0f, time)); }
    // The press toggles, so a second call would switch mouse look off again and fail the
    // assertion. A failure here leaves this helper but does not end the calling test.
    void mouseLookOn() { ASSERT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, EA::RIGHT_MOUSE_BUTTON))); }

    osg::ref_ptr<FlyManipulator> fly;
    RecordingAdapter adapter;
};

TEST_F(FlyTest, WithoutMouseLookEventsAreSwallowedAndTheCameraHoldsStill)
{
    EXPECT_TRUE(send(keyEvent(EA::KEYDOWN, EA::KEY_Up)));
    EXPECT_TRUE(frame());
    // A second frame is needed to prove the point, since the first one could be without a step
    // merely for being the first event recorded.
    EXPECT_TRUE(frame());
    EXPECT_EQ(fly->getEye(), osg::Vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(fly->getMovement(), osg::Vec3f(0.0f, 0.0f, 0.0f));
}

TEST_F(FlyTest, RightPressTogglesMouseLookAndReturnsTheNewState)
{
    EXPECT_TRUE(fly->canPick());
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.3f, 0.4f, 0.0, EA::RIGHT_MOUSE_BUTTON)));
    EXPECT_TRUE(fly->isMouseLook());
    EXPECT_FALSE(fly->canPick());
    EXPECT_FALSE(frame()); // a frame is not taken while flying
    // The false result reports that mouse look is now off; it does not mean that the press was
    // ignored.
    EXPECT_FALSE(send(makeEvent(EA::PUSH, 0.3f, 0.4f, 0.0, EA::RIGHT_MOUSE_BUTTON)));
    EXPECT_FALSE(fly->isMouseLook());
    EXPECT_TRUE(frame());
}

TEST_F(FlyTest, PickPositionIsTheCentreWhileMouseLookIsOn)
{
    osg::ref_ptr<EA> ea = makeEvent(EA::MOVE, 0.25f, -0.5f);
    EXPECT_FLOAT_EQ(fly->getX(*ea), 0.25f);
    EXPECT_FLOAT_EQ(fly->getY(*ea), -0.5f);
    mouseLookOn();
    // The same event gives the centre now, whatever its own coordinates are.
    EXPECT_EQ(fly->getX(*ea), 0.0f);
    EXPECT_EQ(fly->getY(*ea), 0.0f);
}

struct KeyCase
{
    const char* name;
    int key;
    int modifiers;
    // The key as it would be without modifiers. It is 0 in the rows where the test does not depend
    // on it.
    int unmodifiedKey;
    // Direction in the camera's own axes: -z is forward, +x right and +y up. A length of 2 is
    // double speed.
    osg::Vec3f movement;
    // Signed roll per frame, positive for Alt+Right, before the roll sign is applied.
    double turnRate;
};
KIVO_NAMED_CASE(KeyCase)

class FlyKeyTest : public FlyTest, public ::testing::WithParamInterface<KeyCase>
{
};

// The manipulator is new for each row, so a key that is ignored shows as zero movement and zero
// turn rate.
TEST_P(FlyKeyTest, KeyPressSetsDirectionOrRoll)
{
    const KeyCase& c = GetParam();
    mouseLookOn();
    EXPECT_TRUE(send(keyEvent(EA::KEYDOWN, c.key, c.modifiers, c.unmodifiedKey)));
    EXPECT_EQ(fly->getMovement(), c.movement);
    EXPECT_DOUBLE_EQ(fly->getTurnRate(), c.turnRate);
}

const int kShift = EA::MODKEY_LEFT_SHIFT;
const int kAlt = EA::MODKEY_LEFT_ALT;
const int kCtrl = EA::MODKEY_LEFT_CTRL;
// Lock keys arrive in the same modifier mask as Shift and Ctrl, so a bare test for a mask other
// than zero would mistake them for a held modifier.
const int kLocks = EA::MODKEY_NUM_LOCK | EA::MODKEY_CAPS_LOCK;

// Shift doubles forward and backward flight but leaves sideways flight alone, and Alt changes the
// meaning of Left and Right but not of Up. Letters are matched in lower case, so 'E' does nothing.
// Ctrl with a letter arrives as a control code: 'e' is the fifth letter, hence 0x05, and the
// unmodified key has to identify it.
INSTANTIATE_TEST_SUITE_P(
    Keys, FlyKeyTest,
    ::testing::Values(KeyCase{"Up", EA::KEY_Up, 0, 0, {0, 0, -1}, 0.0}, KeyCase{"e", 'e', 0, 0, {0, 0, -1}, 0.0},
                      KeyCase{"Down", EA::KEY_Down, 0, 0, {0, 0, 1}, 0.0}, KeyCase{"d", 'd', 0, 0, {0, 0, 1}, 0.0},
                      KeyCase{"Right", EA::KEY_Right, 0, 0, {1, 0, 0}, 0.0}, KeyCase{"f", 'f', 0, 0, {1, 0, 0}, 0.0},
                      KeyCase{"Left", EA::KEY_Left, 0, 0, {-1, 0, 0}, 0.0}, KeyCase{"s", 's', 0, 0, {-1, 0, 0}, 0.0},
                      KeyCase{"PageUp", EA::KEY_Page_Up, 0, 0, {0, 1, 0}, 0.0},
                      KeyCase{"PageDown", EA::KEY_Page_Down, 0, 0, {0, -1, 0}, 0.0},
                      KeyCase{"ShiftUp", EA::KEY_Up, kShift, 0, {0, 0, -2}, 0.0},
                      KeyCase{"ShiftD", 'd', kShift, 0, {0, 0, 2}, 0.0},
                      KeyCase{"ShiftRightIsPlain", EA::KEY_Right, kShift, 0, {1, 0, 0}, 0.0},
                      KeyCase{"AltRightRolls", EA::KEY_Right, kAlt, 0, {0, 0, 0}, 0.05},
                      KeyCase{"AltLeftRolls", EA::KEY_Left, kAlt, 0, {0, 0, 0}, -0.05},
                      KeyCase{"AltUpIsPlain", EA::KEY_Up, kAlt, 0, {0, 0, -1}, 0.0},
                      KeyCase{"UpperCaseEIgnored", 'E', kShift, 0, {0, 0, 0}, 0.0},
                      KeyCase{"OtherKeyIgnored", 'x', 0, 0, {0, 0, 0}, 0.0},
                      KeyCase{"LocksAreNoShift", EA::KEY_Up, kLocks, 0, {0, 0, -1}, 0.0},
                      KeyCase{"CtrlLetterAsControlCode", 0x05, kCtrl, 'e', {0, 0, -1}, 0.0}),
    kivoCaseName);

struct ReleaseCase
{
    const char* name;
    int key;
    // Whether the release clears both the movement and the roll; if false, both must still be
    // there.
    bool stops;
};
KIVO_NAMED_CASE(ReleaseCase)

class FlyReleaseTest : public FlyTest, public ::testing::WithParamInterface<ReleaseCase>
{
};

TEST_P(FlyReleaseTest, KeyReleaseStopsMovementAndRoll)
{
    const ReleaseCase& c = GetParam();
    mouseLookOn();
    send(keyEvent(EA::KEYDOWN, EA::KEY_Up));
    // Alt+Left adds a roll without clearing the movement set by Up, so both values are non-zero
    // before the release.
    send(keyEvent(EA::KEYDOWN, EA::KEY_Left, kAlt));
    EXPECT_TRUE(send(keyEvent(EA::KEYUP, c.key)));
    EXPECT_EQ(fly->getMovement() == osg::Vec3f(0, 0, 0), c.stops);
    EXPECT_EQ(fly->getTurnRate() == 0.0, c.stops);
}

// The release of a flight key stops everything even if that key was not the one pressed: Page Down
// and 's' end a flight begun with Up. Releasing Alt does not, so the roll it started goes on.
INSTANTIATE_TEST_SUITE_P(
    Keys, FlyReleaseTest,
    ::testing::Values(ReleaseCase{"Up", EA::KEY_Up, true}, ReleaseCase{"s", 's', true},
                      ReleaseCase{"PageDown", EA::KEY_Page_Down, true}, ReleaseCase{"ShiftL", EA::KEY_Shift_L, true},
                      ReleaseCase{"ShiftR", EA::KEY_Shift_R, true}, ReleaseCase{"ControlL", EA::KEY_Control_L, true},
                      ReleaseCase{"ControlR", EA::KEY_Control_R, true},
                      ReleaseCase{"AltIsNotListed", EA::KEY_Alt_L, false}, ReleaseCase{"OtherKey", 'x', false}),
    kivoCaseName);

struct ClickCase
{
    const char* name;
    int button;
    int modifiers;
    // Expected movement along the view axis after the press: -1 flies forward, +1 flies back.
    float z;
};
KIVO_NAMED_CASE(ClickCase)

class FlyClickTest : public FlyTest, public ::testing::WithParamInterface<ClickCase>
{
};

// Shift or Ctrl reverses the flight while the lock keys do not, and the release stops it in either
// direction.
TEST_P(FlyClickTest, PressFliesForwardOrBackWithAModifier)
{
    const ClickCase& c = GetParam();
    mouseLookOn();
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, c.button, c.modifiers)));
    EXPECT_EQ(fly->getMovement(), osg::Vec3f(0.0f, 0.0f, c.z));
    EXPECT_TRUE(send(makeEvent(EA::RELEASE, 0.0f, 0.0f, 0.0, c.button, c.modifiers)));
    EXPECT_EQ(fly->getMovement(), osg::Vec3f(0.0f, 0.0f, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Buttons, FlyClickTest,
                         ::testing::Values(ClickCase{"Left", EA::LEFT_MOUSE_BUTTON, 0, -1.0f},
                                           ClickCase{"Middle", EA::MIDDLE_MOUSE_BUTTON, 0, -1.0f},
                                           ClickCase{"LeftCtrl", EA::LEFT_MOUSE_BUTTON, kCtrl, 1.0f},
                                           ClickCase{"LeftShift", EA::LEFT_MOUSE_BUTTON, kShift, 1.0f},
                                           ClickCase{"LeftNumLockOnly", EA::LEFT_MOUSE_BUTTON, kLocks, -1.0f}),
                         kivoCaseName);

// At speed 1 the three frames after the press bring z from 0 to -3. Shift+Up then replaces the
// direction -1 by -2, so one more frame gives -5.
TEST_F(FlyTest, HeldKeyMovesOneStepPerFrameAlongTheViewAxis)
{
    mouseLookOn();
    frame(); // the first recorded event: no step yet
    send(keyEvent(EA::KEYDOWN, EA::KEY_Up));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(frame());
    EXPECT_NEAR(fly->getEye().z(), -3.0, 1e-6);
    EXPECT_NEAR(fly->getEye().x(), 0.0, 1e-6);
    send(keyEvent(EA::KEYDOWN, EA::KEY_Up, kShift));
    frame();
    EXPECT_NEAR(fly->getEye().z(), -5.0, 1e-6);
    send(keyEvent(EA::KEYUP, EA::KEY_Shift_L)); // Up still held: the flight stops anyway
    frame();
    EXPECT_NEAR(fly->getEye().z(), -5.0, 1e-6);
}

TEST_F(FlyTest, SpeedScalesTheStep)
{
    fly->setSpeed(2.5);
    mouseLookOn();
    frame();
    send(keyEvent(EA::KEYDOWN, EA::KEY_Page_Up));
    frame();
    EXPECT_NEAR(fly->getEye().y(), 2.5, 1e-6);
}

// The first move after the press only sets the starting position. The jump from 0.1 to 0.7 is
// refused as a turn but still becomes the new last position, so the next move counts as -0.1 and
// not as +0.5.
TEST_F(FlyTest, PointerStepTurnsAtTheNextFrameAndBigJumpsAreIgnored)
{
    mouseLookOn();
    EXPECT_TRUE(send(makeEvent(EA::MOVE, 0.1f, 0.0f)));
    EXPECT_FALSE(send(makeEvent(EA::MOVE, 0.7f, 0.0f))); // a jump of 0.6
    EXPECT_TRUE(send(makeEvent(EA::MOVE, 0.6f, 0.0f)));  // a step of -0.1
    EXPECT_TRUE(send(makeEvent(EA::MOVE, 0.7f, 0.0f)));  // and +0.1: net 0
    send(makeEvent(EA::FRAME, 0.7f, 0.0f));              // frames carry the pointer too
    EXPECT_NEAR(std::acos(forwardOf(fly->getMatrix()) * osg::Vec3d(0, 0, -1)), 0.0, 1e-6);
    EXPECT_TRUE(send(makeEvent(EA::MOVE, 0.6f, 0.0f))); // 0.1 to the left
    // Accepted steps are gathered and applied to the rotation by the next frame.
    EXPECT_EQ(fly->getRotation(), osg::Quat());         // nothing before the frame
    send(makeEvent(EA::FRAME, 0.6f, 0.0f));
    osg::Vec3d forward = forwardOf(fly->getMatrix());
    // The view turns 50 degrees for each unit of pointer travel, so a step of 0.1 gives 5 degrees.
    EXPECT_NEAR(std::acos(forward * osg::Vec3d(0, 0, -1)), 5.0 * kDegree, 1e-6);
    EXPECT_LT(forward.x(), 0.0); // the pointer went left, so does the view
    EXPECT_NEAR(forward.y(), 0.0, 1e-9);
}

// The adapter only notes the warp, so the test itself sends the move to the centre that a real
// warp would cause. Neither that move nor the one after it may count, or the view would swing back
// by the distance the pointer was carried.
TEST_F(FlyTest, PointerNearTheEdgeIsWarpedBackAndTheWarpAddsNoStep)
{
    mouseLookOn();
    send(makeEvent(EA::MOVE, 0.5f, 0.0f));
    EXPECT_TRUE(send(makeEvent(EA::MOVE, 0.8f, 0.0f)));
    ASSERT_EQ(adapter.warps.size(), 1u);
    EXPECT_EQ(adapter.warps[0], std::make_pair(0.0f, 0.0f));
    EXPECT_FALSE(send(makeEvent(EA::MOVE, 0.0f, 0.0f))); // a step of -0.8
    EXPECT_FALSE(send(makeEvent(EA::MOVE, 0.1f, 0.0f))); // follows an event at the centre
    frame();
    // Only the 0.3 before the warp turned the camera: 15 degrees.
    EXPECT_NEAR(std::acos(forwardOf(fly->getMatrix()) * osg::Vec3d(0, 0, -1)), 15.0 * kDegree, 1e-5);
}

// A turn rate of 0.05 at 50 degrees a unit gives a roll of 2.5 degrees in one frame. The up vector
// tilts by that angle while the forward vector stays on -z.
TEST_F(FlyTest, RollTurnsAboutTheViewAxisAndItsSenseFollowsTheRollSign)
{
    // Before any reset the roll sign is -1: Alt+Right rolls the other way.
    EXPECT_EQ(fly->getRollSign(), -1);
    mouseLookOn();
    frame();
    send(keyEvent(EA::KEYDOWN, EA::KEY_Right, kAlt));
    frame();
    osg::Vec3d before = upOf(fly->getMatrix());
    EXPECT_NEAR(std::acos(before * osg::Vec3d(0, 1, 0)), 2.5 * kDegree, 1e-6);
    EXPECT_NEAR(forwardOf(fly->getMatrix()) * osg::Vec3d(0, 0, -1), 1.0, 1e-9);

    // Setting a matrix turns the roll sign to +1 and puts the camera upright. The tilt after the
    // next two frames is 2.5 degrees and not 5, so the earlier roll does not carry over.
    fly->setByMatrix(osg::Matrixd::identity());
    EXPECT_EQ(fly->getRollSign(), 1);
    frame();
    send(keyEvent(EA::KEYDOWN, EA::KEY_Right, kAlt));
    frame();
    osg::Vec3d after = upOf(fly->getMatrix());
    EXPECT_NEAR(std::acos(after * osg::Vec3d(0, 1, 0)), 2.5 * kDegree, 1e-6);
    // Both tilts have the same size, so the opposite signs of x are what shows that the sense has
    // changed.
    EXPECT_LT(before.x() * after.x(), 0.0);
}

TEST_F(FlyTest, MatricesRoundTrip)
{
    // OSG multiplies row vectors, so this rotates first and then moves, and the translation is the
    // eye position.
    osg::Matrixd m = osg::Matrixd::rotate(0.7, osg::Vec3d(0, 1, 1)) * osg::Matrixd::translate(1.0, -2.0, 3.0);
    fly->setByMatrix(m);
    osg::Matrixd back = fly->getMatrix();
    // The inverse matrix times the original must give the identity.
    osg::Matrixd inverse = fly->getInverseMatrix() * m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_NEAR(back(i, j), m(i, j), 1e-9);
            EXPECT_NEAR(inverse(i, j), i == j ? 1.0 : 0.0, 1e-9);
        }
    fly->setByInverseMatrix(osg::Matrixd::inverse(m));
    EXPECT_NEAR((fly->getEye() - osg::Vec3d(1, -2, 3)).length(), 0.0, 1e-9);
}

TEST_F(FlyTest, HomeLooksFromTheHomeEyeAndRecentresThePointer)
{
    // The last argument switches automatic home computation off, so the position given here is the
    // one used. The eye is one unit behind the origin on y, which makes +y the view direction.
    fly->setHomePosition(osg::Vec3d(0, -1, 0), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 0, 1), false);
    fly->home(*makeEvent(EA::FRAME), adapter);
    osg::Matrixd camera = fly->getMatrix();
    EXPECT_NEAR((camera.getTrans() - osg::Vec3d(0, -1, 0)).length(), 0.0, 1e-6);
    EXPECT_NEAR((forwardOf(camera) - osg::Vec3d(0, 1, 0)).length(), 0.0, 1e-6);
    EXPECT_NEAR((upOf(camera) - osg::Vec3d(0, 0, 1)).length(), 0.0, 1e-6);
    EXPECT_EQ(adapter.redraws, 1);
    ASSERT_EQ(adapter.warps.size(), 1u);
    EXPECT_EQ(adapter.warps[0], std::make_pair(0.0f, 0.0f));
}

TEST_F(FlyTest, DegenerateHomeKeepsTheOrientation)
{
    // Eye and centre coincide, so there is no direction to look in.
    fly->setHomePosition(osg::Vec3d(0, 0, 5), osg::Vec3d(0, 0, 5), osg::Vec3d(0, 0, 1), false);
    fly->home(*makeEvent(EA::FRAME), adapter);
    EXPECT_EQ(fly->getRotation(), osg::Quat());
    // Here the view direction is -z and the up vector +z. They are parallel, so no sideways axis
    // can be formed; the eye is still moved while the rotation stays.
    fly->setHomePosition(osg::Vec3d(0, 0, 5), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 0, 1), false);
    fly->home(*makeEvent(EA::FRAME), adapter);
    EXPECT_EQ(fly->getRotation(), osg::Quat());
    EXPECT_EQ(fly->getEye(), osg::Vec3d(0, 0, 5));
}

// Both calls reset the flight, but a resize must not pull the pointer to the centre. Mouse look
// itself survives the reset.
TEST_F(FlyTest, InitResetsButWarpsOnlyOutsideResize)
{
    mouseLookOn();
    send(keyEvent(EA::KEYDOWN, EA::KEY_Up));
    fly->init(*makeEvent(EA::RESIZE), adapter);
    EXPECT_EQ(fly->getMovement(), osg::Vec3f(0, 0, 0));
    EXPECT_TRUE(adapter.warps.empty());
    fly->init(*makeEvent(EA::FRAME), adapter);
    EXPECT_EQ(adapter.warps.size(), 1u);
    EXPECT_TRUE(fly->isMouseLook());
}

// The box is 0.1 thick, so a wall at z = -1.5 has its near face at -1.45: a step from 0 to -1
// stays clear of it, and the step from -1 to -2 would cross it.
osg::ref_ptr<osg::Geode> wallAt(float z, unsigned int mask = 1)
{
    osg::ref_ptr<osg::Geode> wall = new osg::Geode;
    wall->addDrawable(new osg::ShapeDrawable(new osg::Box(osg::Vec3(0.0f, 0.0f, z), 10.0f, 10.0f, 0.1f)));
    wall->setNodeMask(mask);
    return wall;
}

struct WallCase
{
    const char* name;
    // The wall is an obstacle if this mask and the intersect mask share a bit: 2 and ~0 do, 2 and
    // 1 do not.
    unsigned int wallMask;
    unsigned int intersectMask;
    // Eye z after four frames of forward flight: -1 if the second step is refused, -4 if nothing
    // is in the way.
    double expectedZ;
};
KIVO_NAMED_CASE(WallCase)

class FlyWallTest : public FlyTest, public ::testing::WithParamInterface<WallCase>
{
};

TEST_P(FlyWallTest, AStepIntoAWallOfTheViewportSceneIsRefused)
{
    const WallCase& c = GetParam();
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->getSceneRoot()->addChild(wallAt(-1.5f, c.wallMask).get());
    fly->setIntersectTraversalMask(c.intersectMask);
    // The viewport takes the adapter's place here, which gives the manipulator a scene to test its
    // steps against.
    ASSERT_TRUE(fly->handle(*makeEvent(EA::PUSH, 0, 0, 0, EA::RIGHT_MOUSE_BUTTON), *viewport));
    fly->handle(*makeEvent(EA::FRAME), *viewport);
    fly->handle(*keyEvent(EA::KEYDOWN, EA::KEY_Up), *viewport);
    for (int i = 0; i < 4; ++i)
        fly->handle(*makeEvent(EA::FRAME), *viewport);
    EXPECT_NEAR(fly->getEye().z(), c.expectedZ, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Walls, FlyWallTest,
                         ::testing::Values(WallCase{"Seen", 1u, 1u, -1.0},
                                           WallCase{"DefaultMaskSeesAll", 2u, ~0u, -1.0},
                                           WallCase{"MaskedOut", 2u, 1u, -4.0}),
                         kivoCaseName);

TEST_F(FlyTest, WithoutAViewerTheNodeGivenIsTheObstacle)
{
    // Automatic home is switched off before the node is set, so that the wall's bounds do not
    // decide the camera's home.
    fly->setAutoComputeHomePosition(false);
    // The recording adapter offers no scene, so the node set here is what the second step runs
    // into.
    fly->setNode(wallAt(-1.5f).get());
    mouseLookOn();
    frame();
    send(keyEvent(EA::KEYDOWN, EA::KEY_Up));
    frame();
    frame();
    EXPECT_NEAR(fly->getEye().z(), -1.0, 1e-6);
}

} // namespace
} // namespace test
} // namespace kivo
