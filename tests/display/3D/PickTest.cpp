// Picking: clicks and roll-overs driven by events at known positions of a
// fixed camera (tables), the first-hit and innermost-sensor rules, the
// pick distance, the cursor manipulator's say (the fly camera's too), the pick handler node's
// outputs, and real pointer events in a window toggling a button once per
// click.
#include "DisplayTest.h"
#include "FieldRecorder.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/nodes/EventHandlerNode>
#include <kivo/display/3D/manipulators/FlyManipulator>
#include <kivo/display/3D/nodes/KeyHandlerNode>
#include <kivo/display/3D/handlers/PickHandler>
#include <kivo/display/3D/nodes/PickHandlerNode>
#include <kivo/display/3D/handlers/PickVisitor>
#include <kivo/display/3D/nodes/ToggleButton>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osgUtil/UpdateVisitor>

#include <cmath>

using kivo::basic::Vec3;
typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace test
{
namespace
{

// The camera looks down -z from the origin with a 60 degree field of view:
// a point (x, y, z) appears at x / (-z tan 30), y / (-z tan 30).
const double kTan30 = std::tan(osg::DegreesToRadians(30.0));

// Depth is a positive distance in front of the camera and must not be zero. For example,
// screen(1.5, 6) is 1.5 / (6 * 0.577), about 0.433, inside the -1 to 1 range that send() gives its
// events.
float screen(float coordinate, float depth)
{
    return static_cast<float>(coordinate / (depth * kTan30));
}

/// A box of size 1 placed at (x, y, -depth), under a sensor (if any).
intrusive_ptr<TestTransform> place(Group3D* parent, float x, float y, float depth, Group3D* sensor)
{
    // The transform stands above the sensor and the sensor above the box, so the node path of a
    // hit on the box runs through the sensor. With outer as parent and inner as sensor the path is
    // outer, transform, inner, box.
    intrusive_ptr<TestTransform> at(new TestTransform);
    at->translation->setValue(Vec3(x, y, -depth));
    intrusive_ptr<BoxNode> box(new BoxNode);
    if (sensor)
    {
        // The reference count lives in the object, so wrapping the raw pointer here shares
        // ownership with the caller's own intrusive_ptr.
        at->addChild(intrusive_ptr<Node>(sensor));
        sensor->addChild(box);
    }
    else
        at->addChild(box);
    parent->addChild(at);
    return at;
}

/// Sensors A and B left and right, an occluder above hiding sensor C,
/// sensor Inner inside sensor Outer below, nothing at the top right.
class PickScene
{
public:
    // Builds the whole scene, applies it with one update and aims a fixed camera at it. No viewer
    // runs a frame loop here, so a test that changes the scene afterwards runs its own update
    // traversal before relying on the result.
    PickScene() : viewport(new Viewport3D), a(new TouchSensor), b(new ToggleButton), c(new TouchSensor)
    {
        a->setName("A");
        b->setName("B");
        c->setName("C");
        outer = new TouchSensor;
        outer->setName("Outer");
        inner = new TouchSensor;
        inner->setName("Inner");
        intrusive_ptr<Group3D> root(new Group3D);
        place(root.get(), -1.5f, 0.0f, 6.0f, a.get());
        place(root.get(), 1.5f, 0.0f, 6.0f, b.get());
        // This box and C lie on the same ray from the origin, since 1.5 / 4 and 3 / 8 are both
        // 0.375. The box is nearer and has no sensor, so a first-hit pick there must find no
        // sensor at all.
        place(root.get(), 0.0f, 1.5f, 4.0f, nullptr);
        place(root.get(), 0.0f, 3.0f, 8.0f, c.get());
        root->addChild(outer);
        // Inner's transform hangs below Outer, so both sensors are on the path of a hit on this
        // box. That is what lets the tests tell the innermost sensor from an enclosing one.
        place(outer.get(), 0.0f, -1.5f, 6.0f, inner.get());
        viewport->addChild(root);
        osgUtil::UpdateVisitor update;
        viewport->getSceneDataGroup()->accept(update);
        osg::Camera* camera = viewport->getCamera();
        // The 60 degree angle and the aspect ratio of 1 must agree with kTan30 and screen(), or
        // the named positions would miss their boxes. The near plane at 1 also enters the hit
        // distances checked further down.
        camera->setProjectionMatrixAsPerspective(60.0, 1.0, 1.0, 100.0);
        camera->setViewMatrix(osg::Matrixd::identity());
        // A pick distance of 0 means no limit, so the boxes are in reach unless a test sets a
        // distance of its own.
        handler = new PickHandler(0.0f);
    }

    /// Screen positions of the named places.
    static osg::Vec2 at(const std::string& where)
    {
        if (where == "A")
            return osg::Vec2(screen(-1.5f, 6.0f), 0.0f);
        if (where == "B")
            return osg::Vec2(screen(1.5f, 6.0f), 0.0f);
        if (where == "Occluder")
            return osg::Vec2(0.0f, screen(1.5f, 4.0f));
        if (where == "Inner")
            return osg::Vec2(0.0f, screen(-1.5f, 6.0f));
        // "Nothing" and any name not listed above end up in this empty corner. A misspelled name
        // therefore gives a miss, not an error.
        return osg::Vec2(0.9f, 0.9f);
    }

    // Feeds one made-up event straight to the handler and returns the handler's answer. The mask
    // holds the buttons down after the event, so a plain left click is a PUSH with L followed by a
    // RELEASE with 0.
    bool send(EA::EventType type, const std::string& where, unsigned int buttons = 0)
    {
        osg::ref_ptr<EA> ea = new EA;
        ea->setEventType(type);
        // With an input range of -1 to 1 and y pointing up, the raw event coordinates equal the
        // normalized ones, so the values from at() need no conversion.
        ea->setInputRange(-1.0f, -1.0f, 1.0f, 1.0f);
        ea->setMouseYOrientation(EA::Y_INCREASING_UPWARDS);
        osg::Vec2 p = at(where);
        ea->setX(p.x());
        ea->setY(p.y());
        ea->setButtonMask(buttons);
        return handler->handle(*ea, *viewport);
    }

    // Turns a null rolled sensor into "none", so that the tables can compare plain strings.
    std::string rolled() const
    {
        TouchSensor* s = handler->getRolledSensor();
        return s ? s->getName() : std::string("none");
    }

    intrusive_ptr<Viewport3D> viewport;
    intrusive_ptr<TouchSensor> a;
    intrusive_ptr<ToggleButton> b;
    intrusive_ptr<TouchSensor> c;
    intrusive_ptr<TouchSensor> outer;
    intrusive_ptr<TouchSensor> inner;
    // Tests may replace this handler with the one owned by a PickHandlerNode; send() and rolled()
    // then work on that one.
    osg::ref_ptr<PickHandler> handler;
};

class PickTest : public DisplayTest
{
};

// One event of a click sequence, passed unchanged to PickScene::send().
struct Step
{
    EA::EventType type;
    const char* where;
    unsigned int buttons;
};

// A sequence of events and what it must leave behind. Roll-over is checked apart from clicking,
// because a sequence can roll a sensor without triggering it.
struct PickClickCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> triggers; // sensor triggers in order
    // The sensor still rolled over after the last step, or "none".
    std::string rolled;
    int handled; // steps answered true
};
KIVO_NAMED_CASE(PickClickCase)

class ClickTable : public PickTest, public ::testing::WithParamInterface<PickClickCase>
{
};

// Plays the steps on a fresh scene with one recorder watching five triggers, so the recorded list
// shows both which sensors fired and in what order. Comparing the whole list also catches an
// unwanted trigger, such as Outer firing along with Inner.
TEST_P(ClickTable, ClicksTriggerTheSensorUnderTheRelease)
{
    const PickClickCase& c = GetParam();
    PickScene scene;
    FieldRecorder recorder;
    recorder.watch(scene.a->trigger, "A");
    recorder.watch(scene.b->trigger, "B");
    recorder.watch(scene.c->trigger, "C");
    recorder.watch(scene.inner->trigger, "Inner");
    recorder.watch(scene.outer->trigger, "Outer");
    int handled = 0;
    for (const Step& step : c.steps)
        handled += scene.send(step.type, step.where, step.buttons) ? 1 : 0;
    std::vector<std::string> expected;
    // The recorder writes a trigger as the name with an exclamation mark, so the bare names of the
    // table get the mark here.
    for (const std::string& name : c.triggers)
        expected.push_back(name + "!");
    EXPECT_EQ(recorder.changes, expected);
    EXPECT_EQ(scene.rolled(), c.rolled);
    EXPECT_EQ(handled, c.handled);
}

const unsigned int L = EA::LEFT_MOUSE_BUTTON;
const unsigned int R = EA::RIGHT_MOUSE_BUTTON;

// Only a release that completes a left click is answered true: LeftClickOnA sends three events and
// expects 1. A push with L | R does not start a click, and in the double click the second press
// arrives as DOUBLECLICK instead of PUSH, so its release fires nothing. A lone RELEASE still
// updates the roll-over, while MOVE and DRAG leave it at "none".
INSTANTIATE_TEST_SUITE_P(
    Clicks, ClickTable,
    ::testing::Values(
        PickClickCase{"LeftClickOnA", {{EA::FRAME, "A", 0}, {EA::PUSH, "A", L}, {EA::RELEASE, "A", 0}}, {"A"}, "A", 1},
        PickClickCase{"RightClickOnlyRollsOver", {{EA::PUSH, "A", R}, {EA::RELEASE, "A", 0}}, {}, "A", 0},
        PickClickCase{"LeftWhileRightHeldIsNoClick", {{EA::PUSH, "A", L | R}, {EA::RELEASE, "A", R}}, {}, "A", 0},
        PickClickCase{"PressOnAReleaseOnBTriggersB", {{EA::PUSH, "A", L}, {EA::RELEASE, "B", 0}}, {"B"}, "B", 1},
        PickClickCase{
            "OccluderHidesTheSensorBehind", {{EA::PUSH, "Occluder", L}, {EA::RELEASE, "Occluder", 0}}, {}, "none", 0},
        PickClickCase{"NestedSensorsPickTheInnermost",
                      {{EA::PUSH, "Inner", L}, {EA::RELEASE, "Inner", 0}},
                      {"Inner"},
                      "Inner",
                      1},
        PickClickCase{"ClickOnNothing", {{EA::PUSH, "Nothing", L}, {EA::RELEASE, "Nothing", 0}}, {}, "none", 0},
        PickClickCase{"DoubleClickCountsOnce",
                      {{EA::PUSH, "A", L}, {EA::RELEASE, "A", 0}, {EA::DOUBLECLICK, "A", L}, {EA::RELEASE, "A", 0}},
                      {"A"},
                      "A",
                      1},
        PickClickCase{"ReleaseWithoutPressIsNoClick", {{EA::RELEASE, "A", 0}}, {}, "A", 0},
        PickClickCase{"MovesDoNotPick", {{EA::MOVE, "A", 0}, {EA::DRAG, "A", L}}, {}, "none", 0},
        PickClickCase{"ToggleClickedTwice",
                      {{EA::PUSH, "B", L}, {EA::RELEASE, "B", 0}, {EA::PUSH, "B", L}, {EA::RELEASE, "B", 0}},
                      {"B", "B"},
                      "B",
                      2}),
    kivoCaseName);

// The callback must run on a change of sensor, not on each frame: five frames on A give one call,
// and the second frame on nothing gives none.
TEST_F(PickTest, RollOverMovesFromSensorToSensorInOrder)
{
    PickScene scene;
    std::vector<std::string> callbacks;
    // The lambda captures nothing and so converts to a plain function pointer; the list to fill
    // travels through the data pointer. The sensor is null when the pointer leaves the last one.
    scene.handler->setRollCBFunction(
        [](TouchSensor* s, void* data)
        { static_cast<std::vector<std::string>*>(data)->push_back(s ? s->getName() : std::string("none")); },
        &callbacks);
    FieldRecorder recorder;
    recorder.watch(scene.a->rollOver, "A");
    recorder.watch(scene.b->rollOver, "B");
    for (int i = 0; i < 5; ++i)
        scene.send(EA::FRAME, "A");
    scene.send(EA::FRAME, "B");
    scene.send(EA::FRAME, "Nothing");
    scene.send(EA::FRAME, "Nothing");
    EXPECT_EQ(callbacks, (std::vector<std::string>{"A", "B", "none"}));
    // A=0 comes before B=1: the old sensor is switched off before the new one is switched on, so a
    // listener does not see both on at once.
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"A=1", "A=0", "B=1", "B=0"}));
}

// The highlight is a material on the sensor's state set. It is looked for only after an update
// traversal, both when it should appear and when it should be gone.
TEST_F(PickTest, RolledSensorIsHighlightedAfterTheUpdate)
{
    PickScene scene;
    scene.send(EA::FRAME, "A");
    osgUtil::UpdateVisitor update;
    scene.viewport->getSceneDataGroup()->accept(update);
    ASSERT_NE(scene.a->getOsgNode()->getStateSet(), nullptr);
    EXPECT_NE(scene.a->getOsgNode()->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL), nullptr);
    scene.send(EA::FRAME, "Nothing");
    scene.viewport->getSceneDataGroup()->accept(update);
    // Leaving the sensor must take away the material; the state set itself is expected to remain,
    // since it is used here without a null check.
    EXPECT_EQ(scene.a->getOsgNode()->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL), nullptr);
}

// A node is visited when its mask and the handler's share a bit. 0x2 & 0x1 is 0, so A is skipped;
// 0x2 & 0x3 is 0x2, so A is found again.
TEST_F(PickTest, TraversalMaskHidesMaskedGeometry)
{
    PickScene scene;
    scene.a->nodeMask->setValue(0x2u);
    osgUtil::UpdateVisitor update;
    scene.viewport->getSceneDataGroup()->accept(update);
    scene.handler->setMask(0x1u);
    scene.send(EA::FRAME, "A");
    EXPECT_EQ(scene.rolled(), "none");
    scene.handler->setMask(0x3u);
    scene.send(EA::FRAME, "A");
    EXPECT_EQ(scene.rolled(), "A");
}

// ----- the pick distance

struct DistanceCase
{
    const char* name;
    float pickDistance;
    double hitDistance;
    // Whether a hit at hitDistance counts as within reach.
    bool picks;
};
KIVO_NAMED_CASE(DistanceCase)

class DistanceTable : public PickTest, public ::testing::WithParamInterface<DistanceCase>
{
};

TEST_P(DistanceTable, ClicksPickWithinReach)
{
    const DistanceCase& c = GetParam();
    EXPECT_EQ(PickHandler::withinPickDistance(c.pickDistance, c.hitDistance), c.picks);
}

// Zero and negative distances switch the limit off. Otherwise the hit must be strictly nearer than
// the limit, so a hit at exactly 5.0 with a reach of 5.0 is refused.
INSTANTIATE_TEST_SUITE_P(Distance, DistanceTable,
                         ::testing::Values(DistanceCase{"ZeroReachesEverything", 0.0f, 1.0e6, true},
                                           DistanceCase{"NegativeReachesEverything", -1.0f, 1.0e6, true},
                                           DistanceCase{"NearerThanTheReach", 5.0f, 4.9, true},
                                           DistanceCase{"AtTheReachIsTooFar", 5.0f, 5.0, false},
                                           DistanceCase{"FartherThanTheReach", 1.0f, 4.5, false}),
                         kivoCaseName);

TEST_F(PickTest, PickDistanceLimitsClicksButNotRollOvers)
{
    PickScene scene;
    FieldRecorder recorder;
    recorder.watch(scene.a->trigger, "A");
    // The front face of A is about 4.5 units beyond the near plane.
    scene.handler->setPickDistance(4.0f);
    // The ray to A is slanted: 1.5 / 6 is 0.25, so the distance is 4.5 * sqrt(1 + 0.25 * 0.25),
    // about 4.64. A reach of 4 refuses the click and a reach of 5 accepts it.
    scene.send(EA::PUSH, "A", L);
    EXPECT_FALSE(scene.send(EA::RELEASE, "A"));
    // The refused click still rolled A over, because the pick distance applies to clicks alone.
    EXPECT_EQ(scene.rolled(), "A");
    scene.handler->setPickDistance(5.0f);
    scene.send(EA::PUSH, "A", L);
    EXPECT_TRUE(scene.send(EA::RELEASE, "A"));
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"A!"}));
}

// ----- the cursor manipulator's say

class TestCursor : public PickHandler::CursorManipulator
{
public:
    TestCursor(osg::Vec2 at, bool allow) : _at(at), _allow(allow) {}
    float getX(const EA&) const override { return _at.x(); }
    float getY(const EA&) const override { return _at.y(); }
    bool canPick() const override { return _allow; }
    void setByMatrix(const osg::Matrixd&) override {}
    void setByInverseMatrix(const osg::Matrixd&) override {}
    osg::Matrixd getMatrix() const override { return osg::Matrixd(); }
    osg::Matrixd getInverseMatrix() const override { return osg::Matrixd(); }

private:
    osg::Vec2 _at;
    bool _allow;
};

// The expected trigger count follows from the veto: 1 when picking is allowed, 0 when it is not.
struct CursorCase
{
    const char* name;
    bool allow;
    int triggers;
};
KIVO_NAMED_CASE(CursorCase)

class CursorTable : public PickTest, public ::testing::WithParamInterface<CursorCase>
{
};

// The events are sent at "Nothing", so reaching A at all proves that the handler takes its aim
// from the manipulator and not from the event.
TEST_P(CursorTable, CursorManipulatorAimsAndMayVeto)
{
    const CursorCase& c = GetParam();
    PickScene scene;
    // The manipulator aims at A while the pointer is over nothing.
    scene.viewport->addMatrixManipulator(new TestCursor(PickScene::at("A"), c.allow));
    int picks = 0;
    scene.handler->setPickCBFunction([](TouchSensor*, void* data) { ++*static_cast<int*>(data); }, &picks);
    FieldRecorder recorder;
    recorder.watch(scene.a->trigger, "A");
    LogCapture log;
    scene.send(EA::PUSH, "Nothing", L);
    EXPECT_EQ(scene.send(EA::RELEASE, "Nothing"), c.allow);
    EXPECT_EQ(scene.rolled(), "A");
    // A veto holds back only the trigger and the handled answer. The roll-over, the pick callback
    // and the log line happen in both cases.
    EXPECT_EQ(picks, 1);
    EXPECT_EQ(static_cast<int>(recorder.changes.size()), c.triggers);
    EXPECT_TRUE(log.contains("pick A"));
}

INSTANTIATE_TEST_SUITE_P(Cursor, CursorTable,
                         ::testing::Values(CursorCase{"AllowsThePick", true, 1}, CursorCase{"VetoesThePick", false, 0}),
                         kivoCaseName);

// The free-flight camera is a cursor manipulator of the pick handler's own
// kind: with mouse-look on it aims at the window's centre and vetoes the
// trigger; with it off the pointer aims and the pick goes through.
struct FlyCursorCase
{
    const char* name;
    bool mouseLook;
    const char* rolled;
    const char* triggered;
};
KIVO_NAMED_CASE(FlyCursorCase)

class FlyCursorTable : public PickTest, public ::testing::WithParamInterface<FlyCursorCase>
{
};

TEST_P(FlyCursorTable, FlyManipulatorAimsAndMayVeto)
{
    const FlyCursorCase& c = GetParam();
    PickScene scene;
    // A sensor straight ahead gives the window's centre something to hit. Its front face is 9.5
    // units away and no other box of the scene crosses that ray.
    intrusive_ptr<TouchSensor> centre(new TouchSensor);
    centre->setName("Centre");
    intrusive_ptr<Group3D> extra(new Group3D);
    place(extra.get(), 0.0f, 0.0f, 10.0f, centre.get());
    scene.viewport->addChild(extra);
    // The scene's own update ran before this branch was added, so another one is needed.
    osgUtil::UpdateVisitor update;
    scene.viewport->getSceneDataGroup()->accept(update);

    osg::ref_ptr<FlyManipulator> fly = new FlyManipulator;
    scene.viewport->addMatrixManipulator(fly.get());
    if (c.mouseLook)
    {
        // The right press goes to the manipulator directly. The pick handler does not see it, so
        // it cannot disturb the left click that follows.
        osg::ref_ptr<EA> right = new EA;
        right->setEventType(EA::PUSH);
        right->setButtonMask(EA::RIGHT_MOUSE_BUTTON);
        fly->handle(*right, *scene.viewport);
    }
    // Stops here if the mode is not the wanted one, as the expectations below would then belong to
    // the other case.
    ASSERT_EQ(fly->isMouseLook(), c.mouseLook);

    FieldRecorder recorder;
    recorder.watch(scene.a->trigger, "A");
    recorder.watch(centre->trigger, "Centre");
    scene.send(EA::PUSH, "A", L);
    scene.send(EA::RELEASE, "A");
    EXPECT_EQ(scene.rolled(), c.rolled);
    std::vector<std::string> expected;
    if (*c.triggered)
        expected.push_back(c.triggered);
    EXPECT_EQ(recorder.changes, expected);
}

INSTANTIATE_TEST_SUITE_P(Fly, FlyCursorTable,
                         ::testing::Values(FlyCursorCase{"MouseLookAimsAtCentreAndVetoes", true, "Centre", ""},
                                           FlyCursorCase{"FreePointerAimsAndPicks", false, "A", "A!"}),
                         kivoCaseName);

// ----- the pick handler node

// The pick and key handler nodes hand their handlers to a viewport the way
// every event handler node does.
TEST_F(PickTest, HandlerNodesAreEventHandlerNodes)
{
    intrusive_ptr<PickHandlerNode> picker(new PickHandlerNode);
    intrusive_ptr<KeyHandlerNode> keys(new KeyHandlerNode);
    EventHandlerNode* asPicker = picker.get();
    EventHandlerNode* asKeys = keys.get();
    EXPECT_EQ(asPicker->getEventHandler(), picker->getPickHandler());
    EXPECT_EQ(asKeys->getEventHandler(), keys->getKeyHandler());
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->eventHandlers->push(picker, true);
    viewport->eventHandlers->push(keys, true);
    ASSERT_EQ(viewport->getHandlerList().size(), 2u);
    // The viewport must list the very handlers the nodes own, in the order the nodes were pushed.
    EXPECT_EQ(viewport->getHandlerList()[0].get(), picker->getPickHandler());
    EXPECT_EQ(viewport->getHandlerList()[1].get(), keys->getKeyHandler());
}

// Checks the defaults, then that field changes reach the handler at once, without an update
// traversal, and last that the handler's events come back out through the node's fields.
TEST_F(PickTest, PickHandlerNodeReportsRollsAndPicks)
{
    PickScene scene;
    intrusive_ptr<PickHandlerNode> node(new PickHandlerNode);
    EXPECT_TRUE(node->pick->getValue());
    EXPECT_TRUE(node->roll->getValue());
    EXPECT_EQ(node->getPickHandler()->getPickDistance(), 1.0f);
    EXPECT_EQ(node->getPickHandler()->getMask(), 0xFFFFFFFFu);
    // The default reach of 1 would refuse the click on B, whose front face is about 4.6 units
    // along the ray.
    node->pickDistance->setValue(0.0f);
    node->mask->setValue(0xFFu);
    EXPECT_EQ(node->getPickHandler()->getPickDistance(), 0.0f);
    EXPECT_EQ(node->getPickHandler()->getMask(), 0xFFu);

    scene.handler = node->getPickHandler();
    FieldRecorder recorder;
    recorder.watch(node->roll, "roll");
    recorder.watch(node->pick, "pick");
    scene.send(EA::FRAME, "A");
    scene.send(EA::FRAME, "B");
    scene.send(EA::PUSH, "B", L);
    scene.send(EA::RELEASE, "B");
    scene.send(EA::FRAME, "Nothing");
    // Setting a field is reported even when the value stays the same: moving from A to B gives a
    // second roll=1, and pick=1 arrives although pick was already true. The push and release on B
    // add no roll, since B is already rolled over.
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"roll=1", "roll=1", "pick=1", "roll=0"}));
    EXPECT_TRUE(node->pick->getValue());
}

// The scene keeps the handler alive after its node is gone. The handler must go on picking by
// itself, without calling back into the destroyed node.
TEST_F(PickTest, HandlerOutlivingItsNodeCallsNothing)
{
    PickScene scene;
    intrusive_ptr<PickHandlerNode> node(new PickHandlerNode);
    scene.handler = node->getPickHandler();
    // Set on the handler, because the node's default reach of 1 would make the click miss.
    scene.handler->setPickDistance(0.0f);
    node.reset();
    scene.send(EA::FRAME, "A");
    scene.send(EA::PUSH, "A", L);
    EXPECT_TRUE(scene.send(EA::RELEASE, "A"));
}

// Calls intersect() directly, without an event, and checks both the path and the distance of the
// hit.
TEST_F(PickTest, HitDistanceIsMeasuredAlongTheRay)
{
    // The handler's hit is the intersector's first hit on the same ray.
    PickScene scene;
    PickHandler::Hit hit;
    osg::Vec2 p = PickScene::at("Inner");
    ASSERT_TRUE(scene.handler->intersect(scene.viewport->getCamera(), scene.viewport->getSceneDataGroup(), p.x(), p.y(),
                                         0xFFFFFFFFu, hit));
    EXPECT_EQ(PickHandler::findSensor(hit.path), scene.inner.get());
    // The distance starts at the near plane and follows the slanted ray. Here p.y * kTan30 is
    // -0.25, so the expected value is about 1.031 * 4.5 = 4.64, with 0.05 allowed for rounding.
    EXPECT_NEAR(hit.localDistance, std::sqrt(1.0 + p.y() * p.y() * kTan30 * kTan30) * 4.5, 0.05);
}

// ----- the older intersect visitors

osg::Vec3 along(const osg::Vec2& p, float depth)
{
    return osg::Vec3(static_cast<float>(p.x() * depth * kTan30), static_cast<float>(p.y() * depth * kTan30), -depth);
}

// The visitor collects the sensors its segment meets, and resetGlobal() then clears the collected
// state and switches their roll-over off.
TEST_F(PickTest, PickVisitorListsSensorsAndTurnsThemOff)
{
    PickScene scene;
    osg::ref_ptr<PickVisitor> visitor = scene.handler->getPickVisitor();
    osg::ref_ptr<osg::LineSegment> segment =
        new osg::LineSegment(along(PickScene::at("A"), 1.0f), along(PickScene::at("A"), 50.0f));
    visitor->addLineSegment(segment.get());
    scene.viewport->getSceneDataGroup()->accept(*visitor);
    EXPECT_TRUE(visitor->hits());
    const auto& listed = visitor->getTouchSensors();
    ASSERT_NE(std::find(listed.begin(), listed.end(), scene.a), listed.end());
    // Switched on by hand so that resetGlobal() has something to switch off.
    scene.a->rollOver->setValue(true);
    visitor->resetGlobal();
    EXPECT_FALSE(scene.a->rollOver->getValue());
    EXPECT_TRUE(visitor->getTouchSensors().empty());
    EXPECT_FALSE(visitor->hits());
}

// The first pair of points is the pick ray and the second the collision ray. Aiming one at A and
// the other at nothing shows that their hits are kept apart.
TEST_F(PickTest, PickCollVisitorTestsTwoRaysInOneWalk)
{
    PickScene scene;
    osg::ref_ptr<PickCollVisitor> visitor = new PickCollVisitor;
    std::vector<osgUtil::Hit> picks, collisions;
    visitor->getIntersections(scene.viewport->getSceneDataGroup(), along(PickScene::at("A"), 1.0f),
                              along(PickScene::at("A"), 50.0f), along(PickScene::at("Nothing"), 1.0f),
                              along(PickScene::at("Nothing"), 50.0f), picks, collisions);
    EXPECT_FALSE(picks.empty());
    EXPECT_TRUE(collisions.empty());
    // The visitor reports no hits of its own after the walk, yet its pick list still holds as many
    // entries as the returned one.
    EXPECT_FALSE(visitor->hits());
    EXPECT_EQ(visitor->getPickList().size(), picks.size());
}

// ----- real events in a window

class WindowPickTest : public PickTest
{
protected:
    void SetUp() override
    {
        PickTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(WindowPickTest, ClicksAtPixelsToggleTheButtonOncePerClick)
{
    HarnessOptions options;
    options.surface = Surface::Window;
    ViewportHarness harness(nullptr, options);
    Viewport3D* viewport = harness.viewport();
    intrusive_ptr<ToggleButton> button(new ToggleButton);
    intrusive_ptr<TestTransform> at(new TestTransform);
    at->translation->setValue(Vec3(1.0f, 0.0f, -5.0f));
    at->addChild(intrusive_ptr<Node>(button));
    button->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    viewport->addChild(at);
    intrusive_ptr<PickHandlerNode> picker(new PickHandlerNode);
    // The button is farther away than the node's default reach of 1, so the limit is switched off.
    picker->pickDistance->setValue(0.0f);
    viewport->eventHandlers->push(picker, true);
    FieldRecorder recorder;
    recorder.watch(button->pushed, "pushed");
    ASSERT_TRUE(harness.realizeHere());
    // The frames must run before the camera is read below, because the viewer sets up its
    // matrices.
    ASSERT_TRUE(harness.stepFrames(2));

    // Where the button appears, from the camera the viewer set up.
    osg::Camera* camera = viewport->getCamera();
    // Multiplying a vector by a projection matrix in OSG includes the division by w, so x and y
    // come out normalized from -1 to 1, the form the pointer calls take.
    osg::Vec3d onScreen = osg::Vec3d(1.0, 0.0, -5.0) * camera->getViewMatrix() * camera->getProjectionMatrix();
    float x = static_cast<float>(onScreen.x());
    float y = static_cast<float>(onScreen.y());

    harness.movePointer(x, y);
    // The roll-over comes from the handler during the frames, so the pointer move alone is not
    // enough; frames must pass before the checks.
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_TRUE(button->rollOver->getValue());
    ASSERT_NE(button->getOsgNode()->getStateSet(), nullptr);
    EXPECT_NE(button->getOsgNode()->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL), nullptr);

    harness.pressButton(x, y, 1);
    harness.releaseButton(x, y, 1);
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_TRUE(button->pushed->getValue());
    harness.pressButton(x, y, 1);
    harness.releaseButton(x, y, 1);
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_FALSE(button->pushed->getValue());
    // Exactly one change per click: the first sets pushed and the second clears it. A press or
    // release counted twice would show up here as extra entries, even if the final value were
    // right.
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"pushed=1", "pushed=0"}));

    // The button is the only geometry added here and lies right of the centre, so the lower left
    // corner is empty and both roll-over and highlight must go.
    harness.movePointer(-0.9f, -0.9f);
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_FALSE(button->rollOver->getValue());
    EXPECT_EQ(button->getOsgNode()->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL), nullptr);
}

} // namespace
} // namespace test
} // namespace kivo
