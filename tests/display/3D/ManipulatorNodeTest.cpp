// Manipulator nodes: defaults, fields that set their manipulators, the
// wrapper's frame hook, lifetimes, the viewport's lists, scene files, and
// the camera really moving in a drawn viewport.
#include "DisplayTest.h"
#include "ManipulatorTestSupport.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/Path>
#include <kivo/display/3D/nodes/ManipulatorNodes>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/MatrixTransform>
#include <osg/observer_ptr>
#include <osgUtil/UpdateVisitor>
#include <osgViewer/api/X11/GraphicsWindowX11>

#include <filesystem>
#include <fstream>

namespace viz3D = kivo::display::viz3D;

namespace kivo
{
namespace test
{
namespace
{

class ManipulatorNodeTest : public DisplayTest
{
};

// A scene file makes these nodes from their tag names, so each name must lead to a registered type
// that can create an instance of the right kind. The node's wrapper must be one lasting object,
// since a viewport's handler list and the node have to mean the same handler.
TEST_F(ManipulatorNodeTest, KindsAreRegisteredUnderNodeByTheirNames)
{
    for (const char* name :
         {"FlyManipulator", "LookThroughManipulator", "TrackballManipulator", "ViewpointManipulator"})
    {
        Type* type = Type::checkTypeOfClass(name);
        ASSERT_NE(type, nullptr) << name;
        EXPECT_EQ(type->getParentType(), Node::getClassType()) << name;
        intrusive_ptr<Object> made(type->createInstance());
        viz3D::ManipulatorNode* node = dynamic_cast<viz3D::ManipulatorNode*>(made.get());
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->getType(), type);
        EXPECT_NE(node->getMatrixManipulator(), nullptr);
        EXPECT_EQ(node->getEventHandler(), node->getEventHandler()); // one wrapper
        EXPECT_NE(dynamic_cast<viz3D::InnerPlayListManipulator*>(node->getEventHandler()), nullptr);
    }
}

// The node replaces the bare manipulator's start values, distance 1 and a zero up vector. The text
// field is empty although the mode is AT: the mode is the manipulator's own default, and the field
// stays empty until somebody writes it.
TEST_F(ManipulatorNodeTest, LookThroughNodeStartsAtDistanceTenUpXModeAt)
{
    intrusive_ptr<viz3D::LookThroughManipulatorNode> node(new viz3D::LookThroughManipulatorNode);
    viz3D::LookThroughManipulator* manipulator = node->getLookThroughManipulator();
    EXPECT_EQ(manipulator->getDistance(), 10.0);
    EXPECT_EQ(manipulator->getUp(), osg::Vec3d(1, 0, 0));
    EXPECT_EQ(manipulator->getUpMode(), viz3D::LookThroughManipulator::AT);
    EXPECT_EQ(node->upMode->getValue(), "");
}

// A field write must reach the manipulator at once, with no frame or traversal in between. Most
// numbers here are exact in float and survive the widening to double, so they are compared
// exactly; the quaternion's are not, hence the tolerance there.
TEST_F(ManipulatorNodeTest, FieldsReachTheManipulators)
{
    intrusive_ptr<viz3D::FlyManipulatorNode> fly(new viz3D::FlyManipulatorNode);
    EXPECT_EQ(fly->getFlyManipulator()->getSpeed(), 1.0);
    EXPECT_EQ(fly->getFlyManipulator()->getIntersectTraversalMask(), 0xffffffffu); // before any write
    fly->speed->setValue(2.5f);
    fly->intersectTraversalMask->setValue(2);
    EXPECT_EQ(fly->getFlyManipulator()->getIntersectTraversalMask(), 2u);
    fly->intersectTraversalMask->setValue(1);
    fly->autoComputeHomePosition->setValue(false);
    EXPECT_EQ(fly->getFlyManipulator()->getSpeed(), 2.5);
    EXPECT_EQ(fly->getFlyManipulator()->getIntersectTraversalMask(), 1u);
    EXPECT_FALSE(fly->getFlyManipulator()->getAutoComputeHomePosition());

    intrusive_ptr<viz3D::LookThroughManipulatorNode> look(new viz3D::LookThroughManipulatorNode);
    // A negative distance is a valid setting that puts the eye between the two nodes, so the field
    // must not clamp it.
    look->distance->setValue(-4.0f);
    look->up->setValue(kivo::basic::Vec3(0, 0, 1));
    look->lookAtDelta->setValue(kivo::basic::Vec3(1, 0, 0));
    look->lookThroughDelta->setValue(kivo::basic::Vec3(0, 2, 0));
    viz3D::LookThroughManipulator* manipulator = look->getLookThroughManipulator();
    EXPECT_EQ(manipulator->getDistance(), -4.0);
    EXPECT_EQ(manipulator->getUp(), osg::Vec3d(0, 0, 1));
    EXPECT_EQ(manipulator->getDeltaAt(), osg::Vec3d(1, 0, 0));
    EXPECT_EQ(manipulator->getDeltaThrough(), osg::Vec3d(0, 2, 0));

    intrusive_ptr<viz3D::TrackballManipulatorNode> ball(new viz3D::TrackballManipulatorNode);
    ball->center->setValue(kivo::basic::Vec3(1, 2, 3));
    ball->distance->setValue(7.0f);
    ball->rotation->setValue(kivo::basic::Quat(0, 0, 0.70710678f, 0.70710678f));
    EXPECT_EQ(ball->getTrackballManipulator()->getCenter(), osg::Vec3d(1, 2, 3));
    EXPECT_EQ(ball->getTrackballManipulator()->getDistance(), 7.0);
    EXPECT_NEAR(ball->getTrackballManipulator()->getRotation().z(), 0.70710678, 1e-6);
}

// error is the whole log line expected, or null when the text must be accepted in silence. mode is
// the mode afterwards, which for a refused text is the one set beforehand.
struct UpModeCase
{
    const char* name;
    const char* text;
    viz3D::LookThroughManipulator::UpMode mode;
    const char* error;
};
KIVO_NAMED_CASE(UpModeCase)

class UpModeTest : public ManipulatorNodeTest, public ::testing::WithParamInterface<UpModeCase>
{
};

// The mode is first set to THROUGH_NORMAL, directly on the manipulator, so that keeping the old
// mode can be told from falling back to the default AT. The capture has to exist before the field
// is written, because the message comes during the write.
TEST_P(UpModeTest, TextSelectsTheModeExactly)
{
    const UpModeCase& c = GetParam();
    intrusive_ptr<viz3D::LookThroughManipulatorNode> node(new viz3D::LookThroughManipulatorNode);
    node->getLookThroughManipulator()->setUpMode(viz3D::LookThroughManipulator::THROUGH_NORMAL);
    LogCapture log(ERROR);
    node->upMode->setValue(std::string(c.text));
    EXPECT_EQ(node->getLookThroughManipulator()->getUpMode(), c.mode);
    std::vector<std::string> expected;
    if (c.error)
        expected.push_back(c.error);
    // The whole list is compared, so an extra message fails the test just as a missing one does.
    EXPECT_EQ(log.messages(), expected);
}

// The mode set before the write. For the THROUGH_NORMAL text it is also the wanted result, so that
// row mainly shows that no error is logged.
const viz3D::LookThroughManipulator::UpMode kKept = viz3D::LookThroughManipulator::THROUGH_NORMAL;

// The match is exact, capitals included: through is refused like SIDEWAYS, which leaves the mode
// alone and logs one error quoting the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, UpModeTest,
    ::testing::Values(UpModeCase{"AT", "AT", viz3D::LookThroughManipulator::AT, nullptr},
                      UpModeCase{"THROUGH", "THROUGH", viz3D::LookThroughManipulator::THROUGH, nullptr},
                      UpModeCase{"WORLD", "WORLD", viz3D::LookThroughManipulator::WORLD, nullptr},
                      UpModeCase{"AT_NORMAL", "AT_NORMAL", viz3D::LookThroughManipulator::AT_NORMAL, nullptr},
                      UpModeCase{"THROUGH_NORMAL", "THROUGH_NORMAL", kKept, nullptr},
                      UpModeCase{"lowerCase", "through", kKept,
                                 "ERROR: kivo::display::viz3D::LookThroughManipulatorNode::upModeCallBack : Invalid "
                                 "manipulator mode : through"},
                      UpModeCase{"bogus", "SIDEWAYS", kKept,
                                 "ERROR: kivo::display::viz3D::LookThroughManipulatorNode::upModeCallBack : Invalid "
                                 "manipulator mode : SIDEWAYS"}),
    kivoCaseName);

/// A manipulator and node kind that record the order of hook and handling.
class OrderManipulator : public osgGA::CameraManipulator
{
public:
    // The log is borrowed. The tests declare it before the node, so that it outlives both node and
    // manipulator.
    explicit OrderManipulator(std::vector<std::string>* log) : _log(log) {}
    // A key press is taken and a frame is not, so the returned value shows whether the wrapper
    // passes on the manipulator's own answer.
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&) override
    {
        _log->push_back(ea.getEventType() == EA::FRAME ? "frame" : "other");
        return ea.getEventType() == EA::KEYDOWN;
    }
    using osgGA::CameraManipulator::handle;
    // The four matrix methods share one stored placement and invert on request, so what is written
    // in one form can be read in the other.
    void setByMatrix(const osg::Matrixd& m) override { _matrix = m; }
    void setByInverseMatrix(const osg::Matrixd& m) override { _matrix = osg::Matrixd::inverse(m); }
    osg::Matrixd getMatrix() const override { return _matrix; }
    osg::Matrixd getInverseMatrix() const override { return osg::Matrixd::inverse(_matrix); }

private:
    std::vector<std::string>* _log;
    osg::Matrixd _matrix;
};

class OrderNode : public viz3D::ManipulatorNode
{
public:
    explicit OrderNode(std::vector<std::string>* log) : _log(log) { setMatrixManipulator(new OrderManipulator(log)); }
    // The hook writes to the same log as the manipulator, which makes their order visible.
    void updateManipulatorCallback() override { _log->push_back("hook"); }
    // Lets the tests swap the manipulator after construction, or try to pass null.
    void replace(osgGA::CameraManipulator* m) { setMatrixManipulator(m); }

private:
    std::vector<std::string>* _log;
};

// A frame logs hook before frame, so a node can bring its manipulator up to date before the event
// is handled. The key press adds other with no hook in front. The matrix calls after that show
// that the wrapper passes reads and writes through to the manipulator.
TEST_F(ManipulatorNodeTest, WrapperCallsTheHookFirstOnFramesOnly)
{
    std::vector<std::string> log;
    intrusive_ptr<OrderNode> node(new OrderNode(&log));
    osgGA::GUIEventHandler* wrapper = node->getEventHandler();
    RecordingAdapter adapter;
    EXPECT_FALSE(wrapper->handle(*makeEvent(EA::FRAME), adapter));
    EXPECT_TRUE(wrapper->handle(*keyEvent(EA::KEYDOWN, 'a'), adapter));
    EXPECT_EQ(log, (std::vector<std::string>{"hook", "frame", "other"}));
    viz3D::InnerPlayListManipulator* inner = static_cast<viz3D::InnerPlayListManipulator*>(wrapper);
    const osg::Matrixd m = osg::Matrixd::translate(1, 2, 3);
    inner->setByMatrix(m);
    EXPECT_EQ(node->getMatrixManipulator()->getMatrix(), m);
    EXPECT_EQ(inner->getMatrix(), m);
    inner->setByInverseMatrix(m);
    EXPECT_EQ(inner->getInverseMatrix(), m);
}

// A replacement must drop the node's hold on the old manipulator and on its wrapper; the observer
// pointers see the deletion without keeping either alive. A manipulator that is held elsewhere
// survives. Null is refused with an error, and the present manipulator stays.
TEST_F(ManipulatorNodeTest, SecondManipulatorReleasesTheFirstUnlessHeldElsewhere)
{
    std::vector<std::string> log;
    intrusive_ptr<OrderNode> node(new OrderNode(&log));
    osg::observer_ptr<osgGA::CameraManipulator> first(node->getMatrixManipulator());
    osg::observer_ptr<osgGA::GUIEventHandler> firstWrapper(node->getEventHandler());
    node->replace(new OrderManipulator(&log));
    EXPECT_FALSE(first.valid());
    EXPECT_FALSE(firstWrapper.valid());

    osg::ref_ptr<osgGA::CameraManipulator> held(node->getMatrixManipulator()); // as a key switch would
    node->replace(new OrderManipulator(&log));
    // A count of 1 means that neither the node nor the old wrapper has kept a reference.
    EXPECT_EQ(held->referenceCount(), 1);
    LogCapture capture(ERROR);
    node->replace(nullptr);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"ERROR: kivo::display::viz3D::ManipulatorNode::"
                                                            "setMatrixManipulator : no manipulator given"}));
    EXPECT_NE(node->getMatrixManipulator(), nullptr);
}

// A handler can outlive its node while a list still refers to it, and must then stop acting. Two
// wrappers are held, one from before the swap and one from after, since either may still sit in a
// list.
TEST_F(ManipulatorNodeTest, ReleasedNodeLeavesNoHandlerActing)
{
    std::vector<std::string> log;
    intrusive_ptr<OrderNode> node(new OrderNode(&log));
    osg::ref_ptr<osgGA::GUIEventHandler> first(node->getEventHandler()); // as a viewport's list would
    node->replace(new OrderManipulator(&log));
    osg::ref_ptr<osgGA::GUIEventHandler> second(node->getEventHandler());
    RecordingAdapter adapter;
    EXPECT_TRUE(first->handle(*keyEvent(EA::KEYDOWN, 'a'), adapter)); // the node lives: both still act
    EXPECT_FALSE(second->handle(*makeEvent(EA::FRAME), adapter));
    EXPECT_EQ(log, (std::vector<std::string>{"other", "hook", "frame"}));
    log.clear();
    // This drops the last reference to the node. The key press that answered true above now
    // answers false, and the empty log shows that neither hook nor manipulator was reached.
    node = nullptr;
    EXPECT_FALSE(first->handle(*keyEvent(EA::KEYDOWN, 'a'), adapter));
    EXPECT_FALSE(second->handle(*makeEvent(EA::FRAME), adapter));
    EXPECT_TRUE(log.empty());
    // Event handling ends with the node, matrix access does not: the wrapper can still be written
    // and read.
    static_cast<viz3D::InnerPlayListManipulator*>(second.get())->setByMatrix(osg::Matrixd::translate(1, 0, 0));
    EXPECT_EQ(static_cast<viz3D::InnerPlayListManipulator*>(second.get())->getMatrix().getTrans(), osg::Vec3d(1, 0, 0));
}

// The same rule with a real viewport list and fly manipulator. The first key press must be taken,
// or the later false would prove nothing. Removing the node from the list is not the end of it,
// because fly holds a further reference until it is set to null.
TEST_F(ManipulatorNodeTest, NodeRemovedFromTheViewportAndReleasedStopsTakingEvents)
{
    intrusive_ptr<viz3D::Viewport3D> viewport(new viz3D::Viewport3D);
    intrusive_ptr<viz3D::FlyManipulatorNode> fly(new viz3D::FlyManipulatorNode);
    viewport->eventHandlers->push(fly, true);
    osgGA::GUIEventHandler* wrapper = viewport->getHandlerList().back().get();
    RecordingAdapter adapter;
    EXPECT_TRUE(wrapper->handle(*keyEvent(EA::KEYDOWN, 'a'), adapter)); // a fly swallows keys while idle
    EXPECT_TRUE(viewport->eventHandlers->remove(intrusive_ptr<Node>(fly)));
    fly = nullptr;
    EXPECT_FALSE(wrapper->handle(*keyEvent(EA::KEYDOWN, 'a'), adapter));
    EXPECT_FALSE(wrapper->handle(*makeEvent(EA::FRAME), adapter));
}

// Pushing a node onto manipulators adds its bare manipulator to the key switch, under keys counted
// up from 1024 in push order, and the first one becomes current. Pushing it onto eventHandlers
// adds its wrapper to the handler list instead. One node may be in both.
TEST_F(ManipulatorNodeTest, ViewportTakesManipulatorsAndHandlersInOrder)
{
    intrusive_ptr<viz3D::Viewport3D> viewport(new viz3D::Viewport3D);
    intrusive_ptr<viz3D::FlyManipulatorNode> fly(new viz3D::FlyManipulatorNode);
    intrusive_ptr<viz3D::LookThroughManipulatorNode> look(new viz3D::LookThroughManipulatorNode);
    viewport->manipulators->push(fly, true);
    viewport->manipulators->push(look, true);
    osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator();
    ASSERT_NE(keySwitch, nullptr);
    ASSERT_EQ(keySwitch->getNumMatrixManipulators(), 2u);
    EXPECT_EQ(keySwitch->getMatrixManipulatorWithKey(1024), fly->getMatrixManipulator());
    EXPECT_EQ(keySwitch->getMatrixManipulatorWithKey(1025), look->getMatrixManipulator());
    EXPECT_EQ(keySwitch->getCurrentMatrixManipulator(), fly->getMatrixManipulator());
    // currentManip counts from 0, so 1 selects the second manipulator, the one under key 1025.
    viewport->currentManip->setValue(1);
    EXPECT_EQ(keySwitch->getCurrentMatrixManipulator(), look->getMatrixManipulator());
    EXPECT_TRUE(viewport->selectMatrixManipulator("FlyManipulator"));
    EXPECT_EQ(keySwitch->getCurrentMatrixManipulator(), fly->getMatrixManipulator());
    EXPECT_TRUE(viewport->selectMatrixManipulator("LookThroughManipulator"));
    EXPECT_EQ(keySwitch->getCurrentMatrixManipulator(), look->getMatrixManipulator());

    // The list may already hold other handlers, so its growth is checked and not its size.
    const size_t before = viewport->getHandlerList().size();
    viewport->eventHandlers->push(fly, true);
    ASSERT_EQ(viewport->getHandlerList().size(), before + 1);
    EXPECT_EQ(viewport->getHandlerList().back().get(), fly->getEventHandler());
}

TEST_F(ManipulatorNodeTest, SceneFileDeclaresManipulatorsWithPaths)
{
    // The path attributes refer to nodes by their DEF names. USE='fly' means the node declared
    // above it, so the wrapper in the handler list and the key switch must end up with the same
    // manipulator.
    LoadedScene scene("<viewport3d DEF='view'>\n"
                      "  <TestTransform DEF='target' translation='0 0 -5'><BoxNode/></TestTransform>\n"
                      "  <TestTransform DEF='eye' translation='0 0 5'/>\n"
                      "  <manipulators>\n"
                      "    <ViewpointManipulator DEF='byNode' path='eye'/>\n"
                      "    <LookThroughManipulator DEF='look' lookAt='target' lookThrough='eye' upMode='WORLD'"
                      " up='0 1 0' distance='2'/>\n"
                      "    <FlyManipulator DEF='fly' speed='3'/>\n"
                      "  </manipulators>\n"
                      "  <eventHandlers><FlyManipulator USE='fly'/></eventHandlers>\n"
                      "</viewport3d>\n",
                      "kivo_manipulator_scene.xml");
    intrusive_ptr<Node> root = scene.root;
    viz3D::Viewport3D* viewport = dynamic_cast<viz3D::Viewport3D*>(root.get());
    ASSERT_NE(viewport, nullptr);
    osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator();
    ASSERT_NE(keySwitch, nullptr);
    ASSERT_EQ(keySwitch->getNumMatrixManipulators(), 3u);
    // The transforms reach the scene graph in an update traversal.
    osg::ref_ptr<osgUtil::UpdateVisitor> update = new osgUtil::UpdateVisitor;
    // Without this pass the translations would not yet show in the cameras' matrices read below.
    viewport->getSceneData()->accept(*update);

    osgGA::CameraManipulator* byNode = keySwitch->getMatrixManipulatorWithKey(1024);
    EXPECT_NEAR((byNode->getMatrix().getTrans() - osg::Vec3d(0, 0, 5)).length(), 0.0, 1e-6);
    // From target at z = -5 to eye at z = 5 the line is 10 long; 2 beyond that is z = 7.
    osgGA::CameraManipulator* look = keySwitch->getMatrixManipulatorWithKey(1025);
    EXPECT_NEAR((look->getMatrix().getTrans() - osg::Vec3d(0, 0, 7)).length(), 0.0, 1e-6);
    viz3D::FlyManipulator* fly = dynamic_cast<viz3D::FlyManipulator*>(keySwitch->getMatrixManipulatorWithKey(1026));
    ASSERT_NE(fly, nullptr);
    EXPECT_EQ(fly->getSpeed(), 3.0);
    viz3D::InnerPlayListManipulator* wrapper =
        dynamic_cast<viz3D::InnerPlayListManipulator*>(viewport->getHandlerList().back().get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->getHeldManipulator(), fly);
}

// ----- drawn

int redPixels(const osg::Image* image)
{
    int count = 0;
    for (int y = 0; y < image->t(); ++y)
        for (int x = 0; x < image->s(); ++x)
        {
            osg::Vec4 p = ViewportHarness::pixel(image, x, y);
            // Darker shades of red still count, while white and grey fail on their green and blue.
            if (p.r() > 0.5f && p.g() < 0.3f && p.b() < 0.3f)
                ++count;
        }
    return count;
}

/// A viewport with a red box at (0, 0, -5) and a fly manipulator node.
struct FlyScene
{
    // The fly node is kept here as well as in the viewport's list, so that a test can reach its
    // manipulator later.
    FlyScene() : viewport(new viz3D::Viewport3D), fly(new viz3D::FlyManipulatorNode)
    {
        intrusive_ptr<TestTransform> place(new TestTransform);
        place->translation->setValue(kivo::basic::Vec3(0, 0, -5));
        place->addChild(intrusive_ptr<Node>(new BoxNode));
        viewport->addChild(place);
        viewport->manipulators->push(fly, true);
    }
    intrusive_ptr<viz3D::Viewport3D> viewport;
    intrusive_ptr<viz3D::FlyManipulatorNode> fly;
};

// Follows input from the window's events to the drawn picture. The arrow key moves nothing until a
// right click has switched mouse-look on. At the default speed of 1 the eye then advances one unit
// a frame, so three frames bring it from 0 to z = -3.
TEST_F(ManipulatorNodeTest, RightClickAndHeldKeyFlyTheCameraUntilTheWall)
{
    KIVO_REQUIRE_DISPLAY();
    FlyScene scene;
    ViewportHarness harness(scene.viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(1));
    viz3D::FlyManipulator* fly = scene.fly->getFlyManipulator();
    // Set after the first frame, so the start does not depend on where the camera stood during it.
    fly->setByMatrix(osg::Matrixd::identity()); // at the origin, looking down -Z at the box
    ASSERT_TRUE(harness.stepFrames(1));
    const int farRed = redPixels(harness.lastFrame().get());
    EXPECT_GT(farRed, 0);

    harness.pressKey(EA::KEY_Up); // mouse-look is off: nothing moves
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_EQ(fly->getEye(), osg::Vec3d(0, 0, 0));

    harness.pressButton(0.0f, 0.0f, 3);
    harness.releaseButton(0.0f, 0.0f, 3);
    ASSERT_TRUE(harness.stepFrames(1));
    ASSERT_TRUE(fly->isMouseLook());
    // Pressed again, as the earlier press came while mouse-look was off.
    harness.pressKey(EA::KEY_Up);
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_NEAR(fly->getEye().z(), -3.0, 1e-6);
    const int nearRed = redPixels(harness.lastFrame().get());
    // The face is now 1.5 away instead of 4.5, so its area in the picture can grow up to nine
    // times; doubling is a modest demand.
    EXPECT_GT(nearRed, farRed * 2); // the box is nearer: the picture moved

    ASSERT_TRUE(harness.stepFrames(4)); // the box's face at -4.5 stops the flight
    // Four more units would have reached z = -7; the eye halts half a unit before the face.
    EXPECT_NEAR(fly->getEye().z(), -4.0, 1e-6);
    harness.releaseKey(EA::KEY_Up);
    ASSERT_TRUE(harness.stepFrames(1));
    EXPECT_EQ(fly->getMovement(), osg::Vec3f(0, 0, 0));

    intrusive_ptr<SFVec3> where(new SFVec3);
    // Asks the viewport instead of the manipulator, to show that both agree on where the camera
    // is.
    scene.viewport->getCurrentPositionAndOrientation(where.get(), nullptr, Path());
    EXPECT_NEAR(where->getValue()[2], -4.0f, 1e-5f);
}

// A right click toggles mouse-look and the cursor goes with it: a different one while it is on,
// the very same one as before when it is off again.
TEST_F(ManipulatorNodeTest, MouseLookHidesTheCursorInTheViewportWindow)
{
    KIVO_REQUIRE_DISPLAY();
    FlyScene scene;
    HarnessOptions options;
    // The cursor is read from an X11 window, so this test asks for a real window as its surface.
    options.surface = Surface::Window;
    ViewportHarness harness(scene.viewport, options);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(1));
    osgViewer::ViewerBase::Windows windows;
    scene.viewport->getWindows(windows);
    ASSERT_EQ(windows.size(), 1u);
    osgViewer::GraphicsWindowX11* window = dynamic_cast<osgViewer::GraphicsWindowX11*>(windows[0]);
    ASSERT_NE(window, nullptr);
    const Cursor shown = window->getCurrentCursor();

    harness.pressButton(0.0f, 0.0f, 3);
    harness.releaseButton(0.0f, 0.0f, 3);
    ASSERT_TRUE(harness.stepFrames(2));
    ASSERT_TRUE(scene.fly->getFlyManipulator()->isMouseLook());
    EXPECT_NE(window->getCurrentCursor(), shown);

    harness.pressButton(0.0f, 0.0f, 3);
    harness.releaseButton(0.0f, 0.0f, 3);
    ASSERT_TRUE(harness.stepFrames(2));
    ASSERT_FALSE(scene.fly->getFlyManipulator()->isMouseLook());
    EXPECT_EQ(window->getCurrentCursor(), shown);
}

// The look-at node is at the origin and the eye node at z = 3, so a distance of 2 puts the camera
// at z = 5. Each change is then judged by the picture: fewer red pixels from farther away, more
// from nearer.
TEST_F(ManipulatorNodeTest, LookThroughAndViewpointCamerasFollowTheirNodes)
{
    KIVO_REQUIRE_DISPLAY();
    intrusive_ptr<viz3D::Viewport3D> viewport(new viz3D::Viewport3D);
    intrusive_ptr<TestTransform> target(new TestTransform);
    target->setName("target");
    target->addChild(intrusive_ptr<Node>(new BoxNode));
    intrusive_ptr<TestTransform> eye(new TestTransform);
    eye->setName("eye");
    eye->translation->setValue(kivo::basic::Vec3(0, 0, 3));
    viewport->addChild(target);
    viewport->addChild(eye);
    intrusive_ptr<viz3D::LookThroughManipulatorNode> look(new viz3D::LookThroughManipulatorNode);
    look->upMode->setValue(std::string("WORLD"));
    // In WORLD mode the vector is used as it is; y lies across the z view line, so the view is
    // well defined.
    look->up->setValue(kivo::basic::Vec3(0, 1, 0));
    look->distance->setValue(2.0f);
    Path* atPath = new Path(nullptr, nullptr, target.get());
    Path* throughPath = new Path(nullptr, nullptr, eye.get());
    look->lookAt->setValue(atPath);
    look->lookThrough->setValue(throughPath);
    viewport->manipulators->push(look, true);
    ViewportHarness harness(viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    const int at5 = redPixels(harness.lastFrame().get());
    EXPECT_GT(at5, 0);

    // A right drag upwards pushes the camera back: the box shrinks.
    harness.pressButton(0.0f, 0.0f, 3);
    ASSERT_TRUE(harness.stepFrames(1));
    // mouseMotion takes pixels: 48 stands for the middle, and 72 for the 0.5 used in the release
    // below.
    harness.viewport()->getEventQueue()->mouseMotion(48.0f, 48.0f + 48.0f * 0.5f);
    ASSERT_TRUE(harness.stepFrames(1));
    // A bound and not a number, since an active zoom scales again with each frame.
    EXPECT_GT(look->getLookThroughManipulator()->getDistance(), 2.0);
    const int farther = redPixels(harness.lastFrame().get());
    EXPECT_LT(farther, at5);

    // A press ends the zoom; then the eye node moves and the camera
    // follows with no event.
    harness.releaseButton(0.0f, 0.5f, 3);
    // A release soon after a drag can leave the zoom running, so a left click stops it. The frame
    // that handles the click must come before the distance is reset, or the zoom could still scale
    // the new value.
    harness.pressButton(0.0f, 0.5f, 1);
    harness.releaseButton(0.0f, 0.5f, 1);
    ASSERT_TRUE(harness.stepFrames(1));
    look->getLookThroughManipulator()->setDistance(2.0f);
    ASSERT_TRUE(harness.stepFrames(1));
    eye->translation->setValue(kivo::basic::Vec3(0, 0, 1));
    ASSERT_TRUE(harness.stepFrames(2));
    // The eye node at z = 1 plus the distance of 2 gives 3, nearer than the 5 at the start, so
    // more red is expected than in the first picture.
    EXPECT_NEAR(viewport->getKeySwitchMatrixManipulator()->getMatrix().getTrans().z(), 3.0, 1e-5);
    EXPECT_GT(redPixels(harness.lastFrame().get()), at5);
}

} // namespace
} // namespace test
} // namespace kivo
