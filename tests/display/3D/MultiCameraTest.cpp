// The key switch of several cameras: every event to every manipulator, and
// each camera that does not follow the master's view placed by its own.
#include "DisplayTest.h"

#include <kivo/display/3D/manipulators/MultiCameraKeySwitchManipulator>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osgGA/TrackballManipulator>

// Exercises the multi-camera switch at two points: passing on events and placing slave cameras.
// The first test adds counting manipulators, sends one event and checks that each saw it. The
// second binds a switch to a viewport, adds slave cameras with different reference frames and runs
// one viewport update, after which the camera matrices show whose view each one took.
typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace test
{
namespace
{

class MultiCameraTest : public DisplayTest
{
};

/// Counts the events it is given.
class CountingManipulator : public osgGA::TrackballManipulator
{
public:
    // Returns false so that a true from the switch cannot have come from a manipulator. Declaring
    // this overload hides the base class's other handle overloads, which the using-declaration
    // brings back.
    bool handle(const osgGA::GUIEventAdapter&, osgGA::GUIActionAdapter&) override
    {
        ++events;
        return false;
    }
    using osgGA::TrackballManipulator::handle;
    int events = 0;
};

class MultiCameraAdapter : public osgGA::GUIActionAdapter
{
public:
    void requestRedraw() override {}
    void requestContinuousUpdate(bool) override {}
    void requestWarpPointer(float, float) override {}
};

TEST_F(MultiCameraTest, EveryManipulatorGetsEveryEventAndTheSwitchTakesIt)
{
    osg::ref_ptr<MultiCameraKeySwitchManipulator> multi = new MultiCameraKeySwitchManipulator;
    osg::ref_ptr<CountingManipulator> first = new CountingManipulator;
    osg::ref_ptr<CountingManipulator> second = new CountingManipulator;
    multi->addManipulator(first.get());
    // A null manipulator is ignored and takes no slot, so second ends up at index 1 and index 2 is
    // already past the end.
    multi->addManipulator(nullptr);
    multi->addManipulator(second.get());
    ASSERT_EQ(multi->getManipulators().size(), 2u);
    EXPECT_EQ(multi->getNumMatrixManipulators(), 2u);
    EXPECT_EQ(multi->getMatrixManipulator(1u), second.get());
    EXPECT_EQ(multi->getMatrixManipulator(2u), nullptr);
    // The cast selects the overload that looks up by camera rather than by index.
    EXPECT_EQ(multi->getMatrixManipulator(static_cast<const osg::Camera*>(nullptr)), nullptr);

    osg::ref_ptr<EA> move = new EA;
    move->setEventType(EA::MOVE);
    MultiCameraAdapter adapter;
    EXPECT_TRUE(multi->handle(*move, adapter));
    EXPECT_EQ(first->events, 1);
    EXPECT_EQ(second->events, 1);
}

TEST_F(MultiCameraTest, CamerasThatDoNotFollowTheMasterTakeTheNextManipulatorsView)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    osg::ref_ptr<MultiCameraKeySwitchManipulator> multi = new MultiCameraKeySwitchManipulator;
    osg::ref_ptr<osgGA::TrackballManipulator> master = new osgGA::TrackballManipulator;
    osg::ref_ptr<osgGA::TrackballManipulator> own = new osgGA::TrackballManipulator;
    multi->addManipulator(master.get());
    multi->addManipulator(own.get());
    // The matrix is the camera's placement in the world, so the eye sits at z 9. The check after
    // the update therefore reads the inverse view matrix.
    own->setByMatrix(osg::Matrixd::translate(0.0, 0.0, 9.0));
    viewport->setKeySwitchMatrixManipulator(multi.get());

    osg::ref_ptr<osg::Camera> follower = new osg::Camera;
    osg::ref_ptr<osg::Camera> absolute = new osg::Camera;
    osg::ref_ptr<osg::Camera> beyond = new osg::Camera;
    // An absolute reference frame marks a camera as not following the master. The follower keeps
    // the default relative frame.
    absolute->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    beyond->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    // The x of 1 makes the check at the end meaningful: a view taken from either manipulator would
    // not have it.
    beyond->setViewMatrix(osg::Matrixd::translate(1.0, 2.0, 3.0));
    viewport->addSlave(follower.get(), false);
    viewport->addSlave(absolute.get(), false);
    viewport->addSlave(beyond.get(), false);
    viewport->update();

    EXPECT_NEAR(absolute->getInverseViewMatrix().getTrans().z(), 9.0, 1e-6);
    // No third manipulator: the last camera keeps its view.
    EXPECT_NEAR(beyond->getViewMatrix().getTrans().x(), 1.0, 1e-6);
}

} // namespace
} // namespace test
} // namespace kivo
