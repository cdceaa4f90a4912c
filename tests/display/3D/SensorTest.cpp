// Sensors: proximity entries and exits (also under a transform), toggle
// buttons, the highlight that comes and really goes, the drawn sphere
// following its fields, and the sensors' place in the viewport's lists.
#include "DisplayTest.h"
#include "FieldRecorder.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/handlers/AnimationUpdateHandler>
#include <kivo/display/3D/nodes/ProximitySensor>
#include <kivo/display/3D/nodes/Sensor>
#include <kivo/display/3D/nodes/ToggleButton>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/ComputeBoundsVisitor>
#include <osgUtil/UpdateVisitor>

using kivo::basic::Vec3;
typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace test
{
namespace
{

class SensorTest : public DisplayTest
{
};

// The visitor lives on the stack, which works as long as nothing keeps a reference to it after the
// traversal. It carries no frame stamp, so this helper suits nodes whose update does not depend on
// the frame time.
void runUpdate(osg::Node* node)
{
    osgUtil::UpdateVisitor update;
    node->accept(update);
}

// ----- proximity: one point after another, with the answers and the in changes

struct ProximityCase
{
    const char* name;
    Vec3 center;
    float radius;
    std::vector<std::pair<Vec3, bool>> points; // point, expected answer
    // Read with the same index as points, so it must be either empty or at least as long. Each
    // value is set just before its point is asked.
    std::vector<bool> activeAt;                // active before each point (empty: always)
    // Holds only the changes of the field, not one entry per point: three points inside and one
    // outside give just in=1 and in=0.
    std::vector<std::string> changes;          // of in, in order
};
KIVO_NAMED_CASE(ProximityCase)

class ProximityTable : public SensorTest, public ::testing::WithParamInterface<ProximityCase>
{
};

// containsPoint does two jobs, and the table checks them apart. It answers whether the point is
// inside, and while the sensor is active it also moves the in field when that answer differs from
// the field's value.
TEST_P(ProximityTable, InFlipsOncePerEntryAndExit)
{
    const ProximityCase& c = GetParam();
    intrusive_ptr<ProximitySensor> sensor(new ProximitySensor);
    sensor->center->setValue(c.center);
    sensor->radius->setValue(c.radius);
    FieldRecorder recorder;
    // Watching begins after the centre and radius are set, so the recorded list holds only what
    // the points themselves cause.
    recorder.watch(sensor->in, "in");
    for (std::size_t i = 0; i < c.points.size(); ++i)
    {
        if (!c.activeAt.empty())
            sensor->active->setValue(c.activeAt[i]);
        // An inactive sensor must still answer correctly here; only its field stands still. In the
        // reactivation case the first point is inside but unrecorded, the same point asked again
        // while active gives in=1, and the point at 5 gives in=0.
        EXPECT_EQ(sensor->containsPoint(c.points[i].first), c.points[i].second) << "point " << i;
    }
    EXPECT_EQ(recorder.changes, c.changes);
}

const Vec3 kSensorOrigin(0.0f, 0.0f, 0.0f);

INSTANTIATE_TEST_SUITE_P(Proximity, ProximityTable,
                         ::testing::Values(ProximityCase{"NewSensorHoldsOnlyItsCentre",
                                                         kSensorOrigin,
                                                         0.0f,
                                                         {{Vec3(0.001f, 0, 0), false}, {kSensorOrigin, true}},
                                                         {},
                                                         {"in=1"}},
                                           ProximityCase{"PointOnTheSphereIsInside",
                                                         kSensorOrigin,
                                                         2.0f,
                                                         {{Vec3(2.0f, 0, 0), true}, {Vec3(2.001f, 0, 0), false}},
                                                         {},
                                                         {"in=1", "in=0"}},
                                           ProximityCase{"StayingInsideSetsInOnce",
                                                         kSensorOrigin,
                                                         1.0f,
                                                         {{kSensorOrigin, true},
                                                          {Vec3(0.5f, 0, 0), true},
                                                          {Vec3(0, 0.5f, 0), true},
                                                          {Vec3(3, 0, 0), false}},
                                                         {},
                                                         {"in=1", "in=0"}},
                                           ProximityCase{"NegativeRadiusActsAsItsSize",
                                                         Vec3(1, 1, 1),
                                                         -1.0f,
                                                         {{Vec3(1, 1, 1.5f), true}, {Vec3(1, 1, 2.5f), false}},
                                                         {},
                                                         {"in=1", "in=0"}},
                                           ProximityCase{"InactiveSensorAnswersButKeepsIn",
                                                         kSensorOrigin,
                                                         1.0f,
                                                         {{kSensorOrigin, true}, {kSensorOrigin, true}},
                                                         {false, false},
                                                         {}},
                                           ProximityCase{
                                               "ReactivatedSensorCatchesUp",
                                               kSensorOrigin,
                                               1.0f,
                                               {{kSensorOrigin, true}, {kSensorOrigin, true}, {Vec3(5, 0, 0), false}},
                                               {false, true, true},
                                               {"in=1", "in=0"}}),
                         kivoCaseName);

// Compares where the sphere is drawn with where the eye is tested. Both must use the placement of
// the parent, or a sensor would react somewhere other than at its visible sphere.
TEST_F(SensorTest, ProximityUnderATransformIsTestedWhereItIsDrawn)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<TestTransform> place(new TestTransform);
    place->translation->setValue(Vec3(10.0f, 0.0f, 0.0f));
    intrusive_ptr<ProximitySensor> sensor(new ProximitySensor);
    sensor->radius->setValue(1.0f);
    place->addChild(sensor);
    viewport->addChild(place);
    // The parent's translation reaches its scene-graph node only in an update traversal, so
    // without this call the bounds below would still lie around the origin.
    runUpdate(viewport->getSceneDataGroup());

    // The drawn sphere spans 9..11 along x.
    osg::ComputeBoundsVisitor bounds;
    viewport->getSceneDataGroup()->accept(bounds);
    EXPECT_NEAR(bounds.getBoundingBox().xMin(), 9.0f, 0.01f);
    EXPECT_NEAR(bounds.getBoundingBox().xMax(), 11.0f, 0.01f);

    // The handler is driven directly with a handmade FRAME event, so the eye test runs without a
    // window or a frame loop.
    osg::ref_ptr<AnimationUpdateHandler> animation = new AnimationUpdateHandler(viewport.get());
    osg::ref_ptr<EA> frame = new EA;
    frame->setEventType(EA::FRAME);
    FieldRecorder recorder;
    recorder.watch(sensor->in, "in");
    auto eyeAt = [&](float x)
    {
        // A view matrix is the inverse of the eye's pose, so translating by -x puts the eye at x.
        viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(-x, 0.0, 0.0));
        animation->handle(*frame, *viewport);
    };
    // At 0 the eye is 10 units from the placed sphere. A test that ignored the parent's
    // translation would report it as inside.
    eyeAt(0.0f); // the sensor's own centre, not where it is placed
    EXPECT_FALSE(sensor->in->getValue());
    // Both 10.5 and 10.2 lie within 9 to 11, so the two frames together may record only one in=1.
    // The step to 12 leaves the sphere and adds in=0.
    eyeAt(10.5f);
    eyeAt(10.2f);
    EXPECT_TRUE(sensor->in->getValue());
    eyeAt(12.0f);
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"in=1", "in=0"}));
}

// A touch sensor is a transform: it places what it holds, for drawing and
// for the transform pass, and prints its placement.
TEST_F(SensorTest, TouchSensorPlacesItsChildren)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<ToggleButton> sensor(new ToggleButton);
    sensor->translation->setValue(Vec3(4.0f, 0.0f, 0.0f));
    sensor->scale->setValue(Vec3(2.0f, 2.0f, 2.0f));
    intrusive_ptr<SpyNode> leaf(new SpyNode);
    sensor->addChild(leaf);
    intrusive_ptr<ProximitySensor> sphere(new ProximitySensor);
    sphere->radius->setValue(1.0f);
    sensor->addChild(sphere);
    viewport->addChild(sensor);
    // Two passes are needed because they feed different results: the update traversal serves the
    // scene-graph matrix and the bounds, while computeTransforms hands the world matrices to the
    // nodes.
    runUpdate(viewport->getSceneDataGroup());
    viewport->computeTransforms();

    // OSG multiplies row vectors, so the left factor acts first: scale, then move. A point at x =
    // 1 goes to 2 and then 6. The other order would move first and double the offset, giving 10.
    EXPECT_EQ(sensor->getMatrixTransform()->getMatrix(),
              osg::Matrixd::scale(2.0, 2.0, 2.0) * osg::Matrixd::translate(4.0, 0.0, 0.0));
    // The leaf sits at the sensor's origin, which scaling leaves at 0, so only the translation of
    // 4 shows in its matrix.
    EXPECT_FLOAT_EQ(leaf->getTransformMatrix().getTrans().x(), 4.0f);
    // The unit sphere, doubled and moved, spans 2..6 along x.
    osg::ComputeBoundsVisitor bounds;
    viewport->getSceneDataGroup()->accept(bounds);
    EXPECT_NEAR(bounds.getBoundingBox().xMin(), 2.0f, 0.01f);
    EXPECT_NEAR(bounds.getBoundingBox().xMax(), 6.0f, 0.01f);

    ::testing::internal::CaptureStdout();
    ToggleButton::write(sensor.get());
    // The typed null selects this class's write and checks that a missing node prints a message.
    // It goes into the same captured text, after the button's own fields.
    TouchSensor::write(static_cast<TouchSensor*>(nullptr));
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Each search starts where the previous label was found, so the labels must appear in this
    // order and not merely somewhere in the text.
    std::size_t at = 0;
    for (const char* label :
         {"center Field : ", "translation Field : ", "rotation Field : ", "scale Field : ", "TouchSensor node null"})
    {
        std::size_t found = printed.find(label, at);
        // Fatal, because a failed search would otherwise become the starting point of the next
        // one.
        ASSERT_NE(found, std::string::npos) << label << " in:\n" << printed;
        at = found;
    }
}

// A zero scale has no inverse, so no point can be taken back into the sensor's own space. The
// answer must be false even for the centre and with a radius of 100.
TEST_F(SensorTest, ZeroScalePlacementHoldsNothing)
{
    intrusive_ptr<ProximitySensor> sensor(new ProximitySensor);
    sensor->radius->setValue(100.0f);
    sensor->receiveWorldMatrix(osg::Matrixf::scale(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(sensor->containsPoint(kSensorOrigin));
    // The refusal must not stick: once a usable matrix arrives, the same point is inside again.
    sensor->receiveWorldMatrix(osg::Matrixf::identity());
    EXPECT_TRUE(sensor->containsPoint(kSensorOrigin));
}

TEST_F(SensorTest, DrawnSphereFollowsCenterAndRadius)
{
    intrusive_ptr<ProximitySensor> sensor(new ProximitySensor);
    osg::Node* node = sensor->getOsgNode();
    // Uses up the update still pending from construction, so that the pending flag seen later can
    // only come from the two fields set below.
    runUpdate(node);
    EXPECT_FALSE(sensor->isUpdatePending());
    sensor->center->setValue(Vec3(1.0f, 2.0f, 3.0f));
    sensor->radius->setValue(0.5f);
    // Setting a field only asks for an update. The sphere itself is changed in the next traversal,
    // which also clears the changed marks of both fields.
    EXPECT_TRUE(sensor->isUpdatePending());
    runUpdate(node);
    EXPECT_EQ(sensor->getSphere()->getCenter(), osg::Vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(sensor->getSphere()->getRadius(), 0.5f);
    EXPECT_FALSE(sensor->center->hasChanged());
    EXPECT_FALSE(sensor->radius->hasChanged());
    // The built vertices moved with the sphere.
    osg::BoundingBox box = sensor->getShapeDrawable()->getBoundingBox();
    // The shape's values alone would not show whether the drawable was built again, so its bounds
    // are checked too. Radius 0.5 gives a width of 1 around x = 1. The drawn sphere is a mesh,
    // hence the tolerances.
    EXPECT_NEAR(box.center().x(), 1.0f, 0.01f);
    EXPECT_NEAR(box.xMax() - box.xMin(), 1.0f, 0.05f);
}

// ----- touch sensors and toggle buttons

TEST_F(SensorTest, ToggleButtonFlipsOnEveryTrigger)
{
    intrusive_ptr<ToggleButton> button(new ToggleButton);
    FieldRecorder recorder;
    recorder.watch(button->pushed, "pushed");
    button->trigger->trigger();
    EXPECT_TRUE(button->pushed->getValue());
    button->trigger->trigger();
    EXPECT_FALSE(button->pushed->getValue());
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"pushed=1", "pushed=0"}));
    // A toggle button starts with its own highlight colour on both faces, not with the red that a
    // plain touch sensor has.
    EXPECT_EQ(button->getHighLightMaterial()->getAmbient(osg::Material::FRONT), osg::Vec4(0.4f, 0.4f, 0.3f, 0.0f));
    EXPECT_EQ(button->getHighLightMaterial()->getAmbient(osg::Material::BACK), osg::Vec4(0.4f, 0.4f, 0.3f, 0.0f));
}

struct HighlightCase
{
    const char* name;
    // Set one after another without an update traversal between them. Only the state after the
    // last value is checked.
    std::vector<bool> rollOvers;
    bool materialOn;
};
KIVO_NAMED_CASE(HighlightCase)

class HighlightTable : public SensorTest, public ::testing::WithParamInterface<HighlightCase>
{
};

// Returns the value stored with the highlight material and tells through present whether it is
// attached at all. The separate flag is needed because a 0 could also be a stored value.
osg::StateAttribute::GLModeValue materialValue(TouchSensor* sensor, bool& present)
{
    osg::StateSet* state = sensor->getOsgNode()->getStateSet();
    // Reset on every call, since callers pass the same variable again and would otherwise read the
    // previous result.
    present = false;
    // A node without any state set simply has no highlight; asking must not create one.
    if (!state)
        return 0;
    const osg::StateSet::RefAttributePair* pair = state->getAttributePair(osg::StateAttribute::MATERIAL);
    // Only the sensor's own highlight material counts. Another material on the same node is
    // treated as no highlight.
    if (!pair || pair->first.get() != sensor->getHighLightMaterial())
        return 0;
    present = true;
    return pair->second;
}

// The sensor is in no viewport here, so the highlight must follow rollOver at once, without a
// traversal. The drawn case, where it waits for one, has its own test.
TEST_P(HighlightTable, HighlightComesAndReallyGoes)
{
    const HighlightCase& c = GetParam();
    intrusive_ptr<TouchSensor> sensor(new TouchSensor);
    for (bool on : c.rollOvers)
        sensor->rollOver->setValue(on);
    bool present = false;
    osg::StateAttribute::GLModeValue value = materialValue(sensor.get(), present);
    EXPECT_EQ(present, c.materialOn);
    if (c.materialOn)
    {
        // Attributes keep only the override bits; it overrides the materials below.
        EXPECT_EQ(value & osg::StateAttribute::OVERRIDE, osg::StateAttribute::OVERRIDE);
    }
}

// The rows cover each transition: switching on, off again, off without ever having been on, and on
// a second time. The last shows that removing the material does not keep it from being attached
// again.
INSTANTIATE_TEST_SUITE_P(Highlight, HighlightTable,
                         ::testing::Values(HighlightCase{"RollOverLightsUp", {true}, true},
                                           HighlightCase{"RollOutLeavesNoMaterial", {true, false}, false},
                                           HighlightCase{"NeverHighlightedStaysClean", {false}, false},
                                           HighlightCase{"SecondRollOverLightsAgain", {true, false, true}, true}),
                         kivoCaseName);

// The colour field has three components and the material four, so the fourth is expected to be 0.
// The check of the default red comes first, since it proves that the later green came from the
// field.
TEST_F(SensorTest, HighLightColorSetsTheAmbientOfBothFaces)
{
    intrusive_ptr<TouchSensor> sensor(new TouchSensor);
    EXPECT_EQ(sensor->getHighLightMaterial()->getAmbient(osg::Material::FRONT), osg::Vec4(1.0f, 0.0f, 0.0f, 0.0f));
    sensor->highLightColor->setValue(Vec3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(sensor->getHighLightMaterial()->getAmbient(osg::Material::FRONT), osg::Vec4(0.0f, 1.0f, 0.0f, 0.0f));
    EXPECT_EQ(sensor->getHighLightMaterial()->getAmbient(osg::Material::BACK), osg::Vec4(0.0f, 1.0f, 0.0f, 0.0f));
}

TEST_F(SensorTest, DrawnSensorHighlightsInTheUpdateTraversal)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<TouchSensor> sensor(new TouchSensor);
    viewport->addChild(sensor);
    // Completes the first update of the shown sensor, so the traversal after rollOver has only the
    // highlight left to apply.
    runUpdate(viewport->getSceneDataGroup());
    sensor->rollOver->setValue(true);
    bool present = false;
    materialValue(sensor.get(), present);
    // For a sensor in the scene the change waits until the traversal, so the state set must still
    // be untouched here. The same holds for removal after rolling out, which is checked once the
    // next traversal has run.
    EXPECT_FALSE(present);
    runUpdate(viewport->getSceneDataGroup());
    materialValue(sensor.get(), present);
    EXPECT_TRUE(present);
    sensor->rollOver->setValue(false);
    runUpdate(viewport->getSceneDataGroup());
    materialValue(sensor.get(), present);
    EXPECT_FALSE(present);
}

TEST_F(SensorTest, SensorsAnswerTheirInterfaces)
{
    intrusive_ptr<TouchSensor> touch(new TouchSensor);
    intrusive_ptr<ProximitySensor> proximity(new ProximitySensor);
    ASSERT_NE(Sensor::getInterfaceType(), nullptr);
    EXPECT_STREQ(Sensor::getInterfaceType()->getName(), "Sensor");
    // The cast gives the address of the Sensor part of the object, which can differ from the
    // address of the object itself with several base classes. queryInterface must return that
    // adjusted address.
    EXPECT_EQ(touch->queryInterface(Sensor::getInterfaceType()), static_cast<Sensor*>(touch.get()));
    EXPECT_EQ(touch->queryInterface(NodeContainer::getInterfaceType()), static_cast<NodeContainer*>(touch.get()));
    EXPECT_EQ(proximity->queryInterface(Sensor::getInterfaceType()), static_cast<Sensor*>(proximity.get()));
    // A proximity sensor holds no children, so it answers null for the container interface,
    // whereas a touch sensor supports both.
    EXPECT_EQ(proximity->queryInterface(NodeContainer::getInterfaceType()), nullptr);
}

// The parent's name is compared letter by letter, so it must be written as registered.
struct TypeCase
{
    const char* name;
    const char* typeName;
    const char* parentName;
};
KIVO_NAMED_CASE(TypeCase)

class SensorTypeTable : public SensorTest, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(SensorTypeTable, ScenesCreateSensorsByName)
{
    const TypeCase& c = GetParam();
    Type* type = Type::getTypeOfClass(c.typeName);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->getParentType()->getName(), c.parentName);
    // Owns the new instance, so it is released when the test ends. Its reported type must be the
    // one it was made from, which shows that the name leads to the exact kind and not to its
    // parent.
    intrusive_ptr<Object> made(type->createInstance());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getType(), type);
}

INSTANTIATE_TEST_SUITE_P(Types, SensorTypeTable,
                         ::testing::Values(TypeCase{"TouchSensor", "touchsensor", "transform"},
                                           TypeCase{"ToggleButton", "togglebutton", "touchsensor"},
                                           TypeCase{"ProximitySensor", "proximitysensor", "Node3D"},
                                           TypeCase{"PickHandler", "PickHandler", "Node"},
                                           TypeCase{"KeyHandler", "KeyHandler", "Node"},
                                           TypeCase{"ActionList", "ActionList", "Node"}),
                         kivoCaseName);

// The two sensors reach the viewport by different ways: one comes along inside a group that is
// being added, the other joins a group already shown. Both ways must list a sensor exactly once.
TEST_F(SensorTest, SensorsAreListedOnceAndLeaveWithTheirGroup)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<TestTransform> place(new TestTransform);
    intrusive_ptr<TouchSensor> touch(new TouchSensor);
    intrusive_ptr<ProximitySensor> proximity(new ProximitySensor);
    place->addChild(touch);
    viewport->addChild(place);
    // Added after the group is shown: the viewport hears of it.
    place->addChild(proximity);
    // A plain shape in the same group must leave both lists at one entry.
    place->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    EXPECT_EQ(viewport->getTouchSensorList().size(), 1u);
    EXPECT_EQ(viewport->getProximitySensorList().size(), 1u);
    // Only the group is removed by name. The sensors inside it must leave the lists with it, or
    // the viewport would go on testing sensors that are no longer in its scene.
    viewport->removeChild(place);
    EXPECT_EQ(viewport->getTouchSensorList().size(), 0u);
    EXPECT_EQ(viewport->getProximitySensorList().size(), 0u);
}

// For tests that draw real frames. The display check stands in SetUp, ahead of every test body,
// and follows the base class's own preparation.
class DrawnSensorTest : public SensorTest
{
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(DrawnSensorTest, EyeEnteringASphereFlipsInOnceInTheFrameLoop)
{
    // Declared first and so destroyed last, after the smart pointers to the nodes that were added
    // to its viewport.
    ViewportHarness harness;
    Viewport3D* viewport = harness.viewport();
    intrusive_ptr<TestTransform> place(new TestTransform);
    // With radius 2 the sphere covers z from -12 to -8, so the eye at the origin starts well
    // outside.
    place->translation->setValue(Vec3(0.0f, 0.0f, -10.0f));
    intrusive_ptr<ProximitySensor> sensor(new ProximitySensor);
    sensor->radius->setValue(2.0f);
    place->addChild(sensor);
    viewport->addChild(place);
    // The test transform's matrix reaches its scene-graph node in an update
    // traversal, which comes after the frame's eye test.
    runUpdate(viewport->getSceneDataGroup());
    FieldRecorder recorder;
    recorder.watch(sensor->in, "in");
    ASSERT_TRUE(harness.realizeHere());
    // Several frames are run at each eye position, so a sensor that set its field again in every
    // frame would show up as extra entries in the recorded list.
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_FALSE(sensor->in->getValue());

    // The eye at z = -9 is 1 unit from the centre and so inside. The identity matrix set later
    // puts it back at the origin, 10 units away, which must give the single in=0.
    viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(0.0, 0.0, 9.0)); // the eye at (0, 0, -9)
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_TRUE(sensor->in->getValue());
    viewport->getCamera()->setViewMatrix(osg::Matrixd::identity());
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"in=1", "in=0"}));
}

} // namespace
} // namespace test
} // namespace kivo
