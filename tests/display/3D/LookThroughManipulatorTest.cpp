// The look-through, viewpoint and play-list manipulators: cameras placed
// by scene nodes, the right-button zoom and the play list's steps.
#include "DisplayTest.h"
#include "ManipulatorTestSupport.h"

#include <kivo/database/fields/SField>
#include <kivo/display/3D/manipulators/FlyManipulator>
#include <kivo/display/3D/manipulators/LookThroughManipulator>
#include <kivo/display/3D/manipulators/PlayListManipulator>
#include <kivo/display/3D/manipulators/ViewpointManipulator>

#include <osg/Group>
#include <osg/MatrixTransform>

#include <cmath>

namespace kivo
{
namespace test
{
namespace
{

/// A root with two transforms, the look-at and the look-through node.
struct TwoNodes
{
    // The root is a plain group, so each child's world matrix is the very matrix passed in. The
    // expected numbers rest on that.
    TwoNodes(const osg::Matrixd& atMatrix, const osg::Matrixd& throughMatrix)
        : root(new osg::Group), at(new osg::MatrixTransform(atMatrix)), through(new osg::MatrixTransform(throughMatrix))
    {
        root->addChild(at.get());
        root->addChild(through.get());
    }
    osg::NodePath atPath() const { return osg::NodePath{root.get(), at.get()}; }
    osg::NodePath throughPath() const { return osg::NodePath{root.get(), through.get()}; }

    osg::ref_ptr<osg::Group> root;
    osg::ref_ptr<osg::MatrixTransform> at;
    osg::ref_ptr<osg::MatrixTransform> through;
};

bool nearPoint(const osg::Vec3d& a, const osg::Vec3d& b, double tolerance = 1e-9)
{
    return (a - b).length() <= tolerance;
}

// One placement. up is the vector handed in, expectedUp the one computeEyeCenterUp must leave in
// its place. withThroughPath false leaves the look-through path unset.
struct PlaceCase
{
    const char* name;
    osg::Matrixd atMatrix;
    osg::Matrixd throughMatrix;
    bool withThroughPath;
    float distance;
    LookThroughManipulator::UpMode mode;
    osg::Vec3d up;
    osg::Vec3d atOffset;
    osg::Vec3d eye, center, expectedUp;
};
KIVO_NAMED_CASE(PlaceCase)

class LookThroughPlaceTest : public DisplayTest, public ::testing::WithParamInterface<PlaceCase>
{
};

// Checks a placement twice, through computeEyeCenterUp and through the camera matrix. The first
// works on the up vector passed to it, in and out; getMatrix uses the one stored in the
// manipulator, so setUp has to come before it. The stored vector starts as zero, which gives no
// usable view.
TEST_P(LookThroughPlaceTest, EyeCentreAndUpFollowTheNodes)
{
    const PlaceCase& c = GetParam();
    TwoNodes nodes(c.atMatrix, c.throughMatrix);
    osg::ref_ptr<LookThroughManipulator> manipulator = new LookThroughManipulator;
    manipulator->setlookAtNodePath(nodes.atPath());
    if (c.withThroughPath)
        manipulator->setlookThroughNodePath(nodes.throughPath());
    manipulator->setDistance(c.distance);
    manipulator->setUpMode(c.mode);
    manipulator->setDeltaAt(c.atOffset);
    osg::Vec3d eye, center, up = c.up;
    manipulator->computeEyeCenterUp(eye, center, up);
    EXPECT_TRUE(nearPoint(eye, c.eye, 1e-6)) << eye;
    EXPECT_TRUE(nearPoint(center, c.center, 1e-6)) << center;
    EXPECT_TRUE(nearPoint(up, c.expectedUp, 1e-6)) << up;
    // The view matrix looks from eye to centre.
    manipulator->setUp(c.up);
    osg::Matrixd camera = manipulator->getMatrix();
    // getMatrix is the camera's placement in the world, not the view matrix, so its translation is
    // the eye.
    EXPECT_TRUE(nearPoint(camera.getTrans(), c.eye, 1e-6));
}

const osg::Matrixd kOrigin = osg::Matrixd::identity();
const osg::Matrixd kAhead = osg::Matrixd::translate(0, 10, 0);
const double kRoot101 = std::sqrt(101.0);
const LookThroughManipulator::UpMode kWorld = LookThroughManipulator::WORLD;

// The eye lies on the line from the look-at to the look-through node, distance beyond the latter:
// 10 + 10 puts it at y = 20. A negative distance pulls it back between them and makes the
// look-through node the centre: 10 - 4 = 6, looking at 10. Without a look-through path the line is
// z with length 1, so the eye is at 1 + 10 = 11. The NORMAL modes ignore the given up and
// normalise the node's position: (0, 0, 5) gives (0, 0, 1). A frame turned 90 degrees about y
// takes (1, 0, 0) to (0, 0, -1).
INSTANTIATE_TEST_SUITE_P(
    Places, LookThroughPlaceTest,
    ::testing::Values(
        PlaceCase{"Beyond", kOrigin, kAhead, true, 10.0f, kWorld, {0, 0, 1}, {}, {0, 20, 0}, {0, 0, 0}, {0, 0, 1}},
        PlaceCase{"Between", kOrigin, kAhead, true, -4.0f, kWorld, {0, 0, 1}, {}, {0, 6, 0}, {0, 10, 0}, {0, 0, 1}},
        PlaceCase{"AtOffset",
                  kOrigin,
                  kAhead,
                  true,
                  10.0f,
                  kWorld,
                  {0, 0, 1},
                  {1, 0, 0},
                  osg::Vec3d(1, 10, 0) / kRoot101*(kRoot101 + 10.0),
                  {0, 0, 0},
                  {0, 0, 1}},
        PlaceCase{
            "NoThroughPath", kOrigin, kAhead, false, 10.0f, kWorld, {0, 1, 0}, {}, {0, 0, 11}, {0, 0, 0}, {0, 1, 0}},
        PlaceCase{"AtNormal",
                  osg::Matrixd::translate(0, 0, 5),
                  kAhead,
                  true,
                  1.0f,
                  LookThroughManipulator::AT_NORMAL,
                  {1, 0, 0},
                  {},
                  osg::Vec3d(0, 0, 5) + osg::Vec3d(0, 10, -5) / std::sqrt(125.0) * (std::sqrt(125.0) + 1),
                  {0, 0, 5},
                  {0, 0, 1}},
        PlaceCase{"ThroughNormal",
                  osg::Matrixd::translate(5, 0, 0),
                  kAhead,
                  true,
                  10.0f,
                  LookThroughManipulator::THROUGH_NORMAL,
                  {1, 0, 0},
                  {},
                  osg::Vec3d(5, 0, 0) + osg::Vec3d(-5, 10, 0) / std::sqrt(125.0) * (std::sqrt(125.0) + 10),
                  {5, 0, 0},
                  {0, 1, 0}},
        // up is a direction: the node's position must not bend it
        PlaceCase{"AtFrameIgnoresPosition",
                  osg::Matrixd::translate(0, 0, 1000),
                  osg::Matrixd::translate(0, 10, 1000),
                  true,
                  10.0f,
                  LookThroughManipulator::AT,
                  {1, 0, 0},
                  {},
                  {0, 20, 1000},
                  {0, 0, 1000},
                  {1, 0, 0}},
        PlaceCase{"AtFrameTurnsUp",
                  osg::Matrixd::rotate(osg::PI_2, osg::Vec3d(0, 1, 0)),
                  kAhead,
                  true,
                  10.0f,
                  LookThroughManipulator::AT,
                  {1, 0, 0},
                  {},
                  {0, 20, 0},
                  {0, 0, 0},
                  {0, 0, -1}},
        PlaceCase{"ThroughFrameTurnsUp",
                  kOrigin,
                  osg::Matrixd::rotate(osg::PI_2, osg::Vec3d(0, 1, 0)) * kAhead,
                  true,
                  10.0f,
                  LookThroughManipulator::THROUGH,
                  {1, 0, 0},
                  {},
                  {0, 20, 0},
                  {0, 0, 0},
                  {0, 0, -1}}),
    kivoCaseName);

// These are the bare manipulator's values; the scene node that wraps it sets others, such as a
// distance of 10. Zero is no usable up direction, so one has to be set before a matrix is asked
// for.
TEST(LookThroughDefaults, MembersStartAsDocumented)
{
    osg::ref_ptr<LookThroughManipulator> manipulator = new LookThroughManipulator;
    EXPECT_EQ(manipulator->getDistance(), 1.0);
    EXPECT_EQ(manipulator->getUpMode(), LookThroughManipulator::AT);
    EXPECT_EQ(manipulator->getUp(), osg::Vec3d(0, 0, 0));
    EXPECT_STREQ(manipulator->className(), "CameraManipulator");
}

// When a node of the path is deleted, the manipulator must carry on as if that path had not been
// set. The centre falls to the origin instead of x = 5, and the eye is the 10 to the look-through
// node plus the default distance 1, so y = 11.
TEST(LookThroughRobustness, ARemovedNodeCountsAsAnEmptyPath)
{
    TwoNodes nodes(osg::Matrixd::translate(5, 0, 0), kAhead);
    osg::ref_ptr<LookThroughManipulator> manipulator = new LookThroughManipulator;
    manipulator->setlookAtNodePath(nodes.atPath());
    manipulator->setlookThroughNodePath(nodes.throughPath());
    manipulator->setUpMode(LookThroughManipulator::WORLD);
    manipulator->setUp(osg::Vec3d(0, 0, 1));
    // The root and nodes.at each hold a reference, and both must go before the node is deleted. If
    // the manipulator held one too, the centre would stay at x = 5.
    nodes.root->removeChild(nodes.at.get());
    nodes.at = nullptr; // the look-at node is gone
    osg::Vec3d eye, center, up(0, 0, 1);
    manipulator->computeEyeCenterUp(eye, center, up);
    EXPECT_TRUE(nearPoint(center, osg::Vec3d(0, 0, 0)));
    EXPECT_TRUE(nearPoint(eye, osg::Vec3d(0, 11, 0), 1e-9));
    EXPECT_TRUE(manipulator->getlookAtNodePath().empty());
}

// No view can be built when up is parallel to the view line, when it is zero, or when eye and
// centre coincide. The test brings these about in turn, and the matrix of the last usable view
// must come back.
TEST(LookThroughRobustness, DegenerateViewKeepsTheLastGoodMatrix)
{
    TwoNodes nodes(kOrigin, kAhead);
    osg::ref_ptr<LookThroughManipulator> manipulator = new LookThroughManipulator;
    manipulator->setlookAtNodePath(nodes.atPath());
    manipulator->setlookThroughNodePath(nodes.throughPath());
    manipulator->setUpMode(LookThroughManipulator::WORLD);
    manipulator->setUp(osg::Vec3d(0, 0, 1));
    // This call does more than read: it gives the manipulator a usable view to remember, with the
    // eye at y = 11.
    const osg::Matrixd good = manipulator->getInverseMatrix();
    manipulator->setUp(osg::Vec3d(0, 1, 0)); // along the view line
    osg::Matrixd view = manipulator->getInverseMatrix();
    EXPECT_EQ(view, good);
    manipulator->setUp(osg::Vec3d(0, 0, 0));
    EXPECT_EQ(manipulator->getInverseMatrix(), good);
    manipulator->setUp(osg::Vec3d(0, 0, 1));
    manipulator->setDistance(0.0f);
    // Both nodes now lie at the origin and the distance is 0. The answer is still the view from y
    // = 11, although the nodes have moved.
    nodes.through->setMatrix(kOrigin); // eye on the centre
    EXPECT_EQ(manipulator->getInverseMatrix(), good);
}

// The camera follows from nodes and settings, so matrices pushed in from outside are dropped. With
// no paths the view line is the z axis; up is set to y, across that line, to get a proper view to
// compare.
TEST(LookThroughRobustness, SettingTheMatrixChangesNothing)
{
    osg::ref_ptr<LookThroughManipulator> manipulator = new LookThroughManipulator;
    manipulator->setUp(osg::Vec3d(0, 1, 0));
    const osg::Matrixd before = manipulator->getMatrix();
    manipulator->setByMatrix(osg::Matrixd::translate(3, 3, 3));
    manipulator->setByInverseMatrix(osg::Matrixd::translate(3, 3, 3));
    EXPECT_EQ(manipulator->getMatrix(), before);
}

class LookThroughZoomTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        manipulator = new LookThroughManipulator;
        manipulator->setDistance(10.0f);
    }
    bool send(const osg::ref_ptr<EA>& ea) { return manipulator->handle(*ea, adapter); }
    // The drag's rise is added to 1 to get the scale: going from 0.0 to 0.2 multiplies the
    // distance by 1.2. The drag time decides whether the zoom survives a release.
    void dragUp(double pressTime, double dragTime)
    {
        EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.0f, pressTime, EA::RIGHT_MOUSE_BUTTON)));
        EXPECT_TRUE(send(makeEvent(EA::DRAG, 0.0f, 0.2f, dragTime, EA::RIGHT_MOUSE_BUTTON)));
    }

    osg::ref_ptr<LookThroughManipulator> manipulator;
    RecordingAdapter adapter;
};

// The last drag's scale stays in force and is applied again by frames and by a fast release, with
// the pointer at rest: 10, 12, 14.4, 17.28, 20.736. The closing press must not scale either.
TEST_F(LookThroughZoomTest, RightDragScalesTheDistanceAndFramesRepeatIt)
{
    dragUp(0.0, 0.1);
    EXPECT_NEAR(manipulator->getDistance(), 12.0, 1e-5);
    EXPECT_FALSE(send(makeEvent(EA::FRAME, 0.0f, 0.2f, 0.2)));
    EXPECT_NEAR(manipulator->getDistance(), 14.4, 1e-5);
    // A fast release keeps it going, a press ends it.
    EXPECT_TRUE(send(makeEvent(EA::RELEASE, 0.0f, 0.2f, 0.2, 0)));
    EXPECT_NEAR(manipulator->getDistance(), 17.28, 1e-4);
    ASSERT_FALSE(adapter.continuous.empty());
    EXPECT_TRUE(adapter.continuous.back());
    send(makeEvent(EA::FRAME, 0.0f, 0.2f, 0.3));
    EXPECT_NEAR(manipulator->getDistance(), 20.736, 1e-4);
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.2f, 0.4, EA::LEFT_MOUSE_BUTTON)));
    send(makeEvent(EA::FRAME, 0.0f, 0.2f, 0.5));
    EXPECT_NEAR(manipulator->getDistance(), 20.736, 1e-4);
}

// The drag covers the same 0.2, but at 0.02 a second instead of 2. The release therefore does not
// scale once more, and the next frame leaves the distance at 12.
TEST_F(LookThroughZoomTest, SlowReleaseEndsTheZoom)
{
    dragUp(0.0, 10.0); // 0.2 in ten seconds
    EXPECT_NEAR(manipulator->getDistance(), 12.0, 1e-5);
    EXPECT_TRUE(send(makeEvent(EA::RELEASE, 0.0f, 0.2f, 10.0, 0)));
    send(makeEvent(EA::FRAME, 0.0f, 0.2f, 10.1));
    EXPECT_NEAR(manipulator->getDistance(), 12.0, 1e-5);
}

// Taking an event and zooming are separate: the left press and drag are reported as handled, yet
// the distance stays at exactly 10.
TEST_F(LookThroughZoomTest, LeftDragAndOtherEventsDoNotZoom)
{
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.0f, 0.0, EA::LEFT_MOUSE_BUTTON)));
    EXPECT_TRUE(send(makeEvent(EA::DRAG, 0.0f, 0.5f, 0.1, EA::LEFT_MOUSE_BUTTON)));
    EXPECT_FALSE(send(makeEvent(EA::MOVE, 0.0f, 0.9f, 0.2)));
    EXPECT_FALSE(send(keyEvent(EA::KEYDOWN, 'a')));
    EXPECT_EQ(manipulator->getDistance(), 10.0);
}

TEST_F(LookThroughZoomTest, DistanceHasAFloor)
{
    manipulator->setDistance(0.001f);
    EXPECT_TRUE(send(makeEvent(EA::PUSH, 0.0f, 0.4f, 0.0, EA::RIGHT_MOUSE_BUTTON)));
    EXPECT_TRUE(send(makeEvent(EA::DRAG, 0.0f, -0.4f, 0.1, EA::RIGHT_MOUSE_BUTTON))); // scale 0.2
    EXPECT_NEAR(manipulator->getDistance(), 0.001, 1e-9);
    EXPECT_TRUE(send(makeEvent(EA::DRAG, 0.0f, -0.1f, 0.2, EA::RIGHT_MOUSE_BUTTON))); // scale 1.3, from a right drag
    EXPECT_NEAR(manipulator->getDistance(), 0.0013, 1e-6);
}

// The camera is the product of the matrices along the path, the inner one first because OSG
// multiplies row vectors from the left; the eye ends at (1, 2, 13). With no path the matrix is the
// identity.
TEST(ViewpointManipulatorTest, CameraIsThePathsWorldMatrix)
{
    const osg::Matrixd turned = osg::Matrixd::rotate(osg::PI_2, osg::Vec3d(0, 0, 1)) * osg::Matrixd::translate(1, 2, 3);
    osg::ref_ptr<osg::MatrixTransform> outer = new osg::MatrixTransform(osg::Matrixd::translate(0, 0, 10));
    osg::ref_ptr<osg::MatrixTransform> inner = new osg::MatrixTransform(turned);
    outer->addChild(inner.get());
    osg::ref_ptr<ViewpointManipulator> manipulator = new ViewpointManipulator;
    EXPECT_EQ(manipulator->getMatrix(), osg::Matrixd::identity());
    manipulator->setPath(osg::NodePath{outer.get(), inner.get()});
    const osg::Matrixd expected = turned * osg::Matrixd::translate(0, 0, 10);
    EXPECT_EQ(manipulator->getMatrix(), expected);
    osg::Matrixd product = manipulator->getInverseMatrix() * expected;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(product(i, j), i == j ? 1.0 : 0.0, 1e-9);
    manipulator->setByMatrix(osg::Matrixd::translate(9, 9, 9));
    EXPECT_EQ(manipulator->getMatrix(), expected);
    // inner still lives through its own pointer, but the path is not cut down to it: the whole
    // path is given up.
    outer = nullptr; // a node of the path dies: the camera falls back to the identity
    EXPECT_EQ(manipulator->getMatrix(), osg::Matrixd::identity());
    EXPECT_TRUE(manipulator->getPath().empty());
}

// ----- play list

class PlayListTest : public DisplayTest
{
protected:
    // Each camera has its own x, 1 or 2, so the list's matrix tells which item is current. The
    // field shows the current item as text, counting from 1 where the index counts from 0.
    void SetUp() override
    {
        DisplayTest::SetUp();
        first = new FlyManipulator;
        first->setByMatrix(osg::Matrixd::translate(1, 0, 0));
        second = new FlyManipulator;
        second->setByMatrix(osg::Matrixd::translate(2, 0, 0));
        list = new PlayListManipulator;
        field = new kivo::database::SFString;
        list->setCurrentManipField(field.get());
    }
    bool frame(double time) { return list->handle(*makeEvent(EA::FRAME, 0, 0, time), adapter); }

    osg::ref_ptr<FlyManipulator> first, second;
    osg::ref_ptr<PlayListManipulator> list;
    boost::intrusive_ptr<kivo::database::SFString> field;
    RecordingAdapter adapter;
};

// The first frame starts the clock at 1.0, so the first item is due to end at 2.0: the frame at
// 1.9 still shows it, the one at 2.5 does not. At 4.0 the second still runs; 4.6 is more than its
// 2 s after the switch, so the list wraps.
TEST_F(PlayListTest, ItemsPlayForTheirDurationsAndWrapAround)
{
    list->pushManipulator(first.get(), 1.0, false);
    list->pushManipulator(second.get(), 2.0, false);
    // A new list is paused and would not move on with time.
    list->pause(false);
    EXPECT_TRUE(frame(1.0));
    EXPECT_EQ(list->getMatrix().getTrans(), osg::Vec3d(1, 0, 0));
    EXPECT_TRUE(frame(1.9));
    EXPECT_EQ(list->getCurrentIndex(), 0u);
    frame(2.5); // the first ran from 1.0 for 1 s
    EXPECT_EQ(list->getCurrentIndex(), 1u);
    EXPECT_EQ(field->getValue(), "2");
    EXPECT_EQ(list->getMatrix().getTrans(), osg::Vec3d(2, 0, 0));
    frame(4.0);
    EXPECT_EQ(list->getCurrentIndex(), 1u);
    frame(4.6); // past the end of the list: back to the first
    EXPECT_EQ(list->getCurrentIndex(), 0u);
    EXPECT_EQ(field->getValue(), "1");
}

// The list stays paused during both steps, so stepping by key does not need it to run. A frame
// follows each step key before the index is read.
TEST_F(PlayListTest, KeysPauseAndStepWhileInteractive)
{
    list->pushManipulator(first.get(), -1.0, false);
    list->pushManipulator(second.get(), -1.0, true);
    frame(1.0); // paused from the start: the field is made to show 1
    EXPECT_EQ(field->getValue(), "1");
    EXPECT_TRUE(list->handle(*keyEvent(EA::KEYUP, EA::KEY_KP_Add), adapter));
    frame(2.0);
    EXPECT_EQ(list->getCurrentIndex(), 1u);
    EXPECT_EQ(field->getValue(), "2");
    // The copy-matrix flag took the first camera's matrix.
    EXPECT_EQ(second->getMatrix().getTrans(), osg::Vec3d(1, 0, 0));
    list->handle(*keyEvent(EA::KEYUP, EA::KEY_KP_Subtract), adapter);
    frame(3.0);
    EXPECT_EQ(list->getCurrentIndex(), 0u);
    list->handle(*keyEvent(EA::KEYUP, 'p'), adapter);
    EXPECT_FALSE(list->isPaused());
    // Without interaction the key is still reported as taken, but it must no longer change the
    // pause state.
    list->setInteractive(false);
    EXPECT_TRUE(list->handle(*keyEvent(EA::KEYUP, 'p'), adapter));
    EXPECT_FALSE(list->isPaused());
}

TEST_F(PlayListTest, EmptyListAndBadFieldAreHarmless)
{
    list->pause(false);
    EXPECT_FALSE(frame(1.0));
    EXPECT_TRUE(list->handle(*keyEvent(EA::KEYUP, EA::KEY_KP_Add), adapter));
    EXPECT_FALSE(frame(2.0));
    EXPECT_EQ(list->getMatrix(), osg::Matrixd::identity());
    EXPECT_EQ(list->getCurrentOsgGAManip(), nullptr);
    // Text that is no number reads as -1. A number comes back as it stands, without a check
    // against the list's length.
    field->setValue("two");
    EXPECT_EQ(list->getCurrentManipFieldIndex(), -1);
    field->setValue("7");
    EXPECT_EQ(list->getCurrentManipFieldIndex(), 7);
    list->setCurrentIndex(5); // out of range: dropped
    list->pushManipulator(first.get(), -1.0, false);
    // The field still says 7 while the list has one item; the frame must play index 0 and not
    // follow the field.
    EXPECT_TRUE(frame(3.0));
    EXPECT_EQ(list->getCurrentIndex(), 0u);
}

} // namespace
} // namespace test
} // namespace kivo
