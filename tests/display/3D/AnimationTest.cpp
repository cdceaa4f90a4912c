// Animation paths and their playback without GL, driven by update
// traversals at chosen frame times: the lookups of every loop mode, start,
// stop at the end, pause and resume, turning round mid-course, the eye
// test of blocked animations, and the refusals.
#include "DisplayTest.h"
#include "SceneKindsSupport.h"

#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/viewer/Viewport3D>

using kivo::basic::Vec3;

namespace kivo
{
namespace test
{
namespace
{

// Only the time and x are chosen. The scale, centre and rotation stay at their defaults, so a test
// can follow a whole pose through one number.
intrusive_ptr<ControlPoint> point(double time, float x)
{
    intrusive_ptr<ControlPoint> p(new ControlPoint);
    p->time->setValue(time);
    p->position->setValue(Vec3(x, 0.0f, 0.0f));
    return p;
}

/// A path through the given (time, x) keys.
intrusive_ptr<AnimationPath> pathOf(std::initializer_list<std::pair<double, float>> keys, int mode)
{
    // The points go in by the order of the list, not by time, and that order matters when two keys
    // share a time. Of the modes used here, 0 loops, 1 swings back and forth, -1 plays once and -2
    // plays once reversed.
    intrusive_ptr<AnimationPath> path(new AnimationPath);
    for (const auto& key : keys)
        path->addChild(point(key.first, key.second));
    path->loopMode->setValue(mode);
    return path;
}

class AnimationTest : public DisplayTest
{
};

// ----- lookups

enum class Keys
{
    ZeroToTwo,  // 0 -> x 0, 2 -> x 2
    OneToThree, // 1 -> x 0, 3 -> x 2
    Single      // 4 -> x 5
};

struct LookupCase
{
    const char* name;
    Keys keys;
    int mode;
    // The time asked for before any folding; it may be negative or lie past the last key.
    double time;
    float x;
};
KIVO_NAMED_CASE(LookupCase)

const LookupCase kLookupCases[] = {
    {"LoopAtThree", Keys::ZeroToTwo, 0, 3.0, 1.0f},
    {"LoopAtHalf", Keys::ZeroToTwo, 0, 0.5, 0.5f},
    {"LoopBeforeTheStart", Keys::ZeroToTwo, 0, -0.5, 1.5f},
    {"SwingAtThreeOnTheWayBack", Keys::ZeroToTwo, 1, 3.0, 1.0f},
    {"SwingAtFiveOnTheWayOut", Keys::ZeroToTwo, 1, 5.0, 1.0f},
    {"SwingAtTwoAndAHalf", Keys::ZeroToTwo, 1, 2.5, 1.5f},
    {"OnceInTheMiddle", Keys::ZeroToTwo, -1, 0.5, 0.5f},
    {"OnceBeyondTheEnd", Keys::ZeroToTwo, -1, 3.0, 2.0f},
    {"OnceBeforeTheStart", Keys::ZeroToTwo, -1, -1.0, 0.0f},
    {"OnceReversedAtHalf", Keys::ZeroToTwo, -2, 0.5, 1.5f},
    {"OnceReversedAtZeroIsTheEnd", Keys::ZeroToTwo, -2, 0.0, 2.0f},
    {"OnceReversedAtExactlyThePeriod", Keys::ZeroToTwo, -2, 2.0, 2.0f},
    {"OnceReversedBeyondIsUnfolded", Keys::ZeroToTwo, -2, 3.0, 2.0f},
    {"OtherModeIsUnfolded", Keys::ZeroToTwo, 7, 1.5, 1.5f},
    {"LateStartOnceHoldsTheFirstPose", Keys::OneToThree, -1, 0.5, 0.0f},
    {"LateStartOnceLooksUpUnchanged", Keys::OneToThree, -1, 2.0, 1.0f},
    {"LateStartLoopFoldsFromTheFirstTime", Keys::OneToThree, 0, 2.0, 1.0f},
    {"LateStartLoopAtZeroIsHalfWay", Keys::OneToThree, 0, 0.0, 1.0f},
    {"LateStartReversedFoldsFromTheFirstTime", Keys::OneToThree, -2, 0.5, 0.5f},
    // One point: period 0, the same pose at every time and in every mode.
    {"SinglePointLoop", Keys::Single, 0, 3.0, 5.0f},
    {"SinglePointSwing", Keys::Single, 1, -7.0, 5.0f},
    {"SinglePointOnce", Keys::Single, -1, 100.0, 5.0f},
    {"SinglePointOnceReversed", Keys::Single, -2, 0.0, 5.0f},
};

class PathLookupTest : public AnimationTest, public ::testing::WithParamInterface<LookupCase>
{
};

// The same time is looked up twice, once into a ControlPoint and once into an AnimationPose, and
// both must give the x of the case, so the two ways of asking cannot drift apart.
TEST_P(PathLookupTest, FoldsTheTimeAndInterpolates)
{
    const LookupCase& c = GetParam();
    intrusive_ptr<AnimationPath> path;
    switch (c.keys)
    {
    // Here x equals the path time, so the x found is the folded time itself. Looping takes 3.0 to
    // 3 - 2 = 1 and -0.5 to 1.5; swinging takes 2.5 to 4 - 2.5 = 1.5; reversed takes 0.5 to 2 -
    // 0.5 = 1.5.
    case Keys::ZeroToTwo:
        path = pathOf({{0.0, 0.0f}, {2.0, 2.0f}}, c.mode);
        break;
    // Here x is the path time less 1, which shows where folding starts. Looping at 0.0 lies 1
    // before the first key, so it wraps to 1 before the last: time 2, x 1. Reversed at 0.5 wraps
    // to 2.5, which mirrored between 1 and 3 is 1.5, so x is 0.5.
    case Keys::OneToThree:
        path = pathOf({{1.0, 0.0f}, {3.0, 2.0f}}, c.mode);
        break;
    case Keys::Single:
        path = pathOf({{4.0, 5.0f}}, c.mode);
        break;
    }
    intrusive_ptr<ControlPoint> out(new ControlPoint);
    ASSERT_TRUE(path->getInterpolatedControlPoint(c.time, out.get()));
    EXPECT_NEAR(out->position->getValue()[0], c.x, 1e-5);
    AnimationPose pose;
    ASSERT_TRUE(path->getInterpolatedPose(c.time, pose));
    EXPECT_NEAR(pose.position[0], c.x, 1e-5);
}

// Google Test needs the names that kivoCaseName returns to be unique within the suite and made of
// letters, digits and underscores, so a new row needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Cases, PathLookupTest, ::testing::ValuesIn(kLookupCases), kivoCaseName);

TEST_F(AnimationTest, AnEmptyPathHasNoPoseAndNoPeriod)
{
    intrusive_ptr<AnimationPath> path(new AnimationPath);
    intrusive_ptr<ControlPoint> out(new ControlPoint);
    // A marker value: if a refused lookup wrote to its output all the same, the 9s would be gone.
    out->position->setValue(Vec3(9, 9, 9));
    EXPECT_FALSE(path->getInterpolatedControlPoint(1.0, out.get()));
    EXPECT_EQ(out->position->getValue(), Vec3(9, 9, 9));
    EXPECT_EQ(path->getPeriod(), 0.0);
    kivo::basic::Matrix m;
    EXPECT_FALSE(path->getMatrix(0.0, m));
}

TEST_F(AnimationTest, APointAddedLastReplacesOneOfTheSameTime)
{
    intrusive_ptr<AnimationPath> path = pathOf({{0.0, 1.0f}, {0.0, 4.0f}}, -1);
    // The map is keyed by time, so two points at 0.0 leave a single entry, and the later one, with
    // x 4, is the one kept.
    ASSERT_EQ(path->getTimeControlPointMap().size(), 1u);
    EXPECT_EQ(path->getTimeControlPointMap().begin()->second->position->getValue()[0], 4.0f);
}

TEST_F(AnimationTest, APathTakesOnlyControlPoints)
{
    LogCapture log;
    intrusive_ptr<AnimationPath> path(new AnimationPath);
    intrusive_ptr<Group3D> stranger(new Group3D);
    // The name is set because the refusal quotes it.
    stranger->setName("stranger");
    EXPECT_FALSE(path->addChild(stranger));
    EXPECT_EQ(path->getNumChildren(), 0u);
    // The whole list of messages is compared, so a second message, or a change of one character,
    // fails the test.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ERROR: kivo::display::viz3D::AnimationPath::addChild : The "
                                                       "node added stranger isn't a ControlPoint."});
}

TEST_F(AnimationTest, ControlPointMatrixAndInverseUndoEachOther)
{
    intrusive_ptr<ControlPoint> p(new ControlPoint);
    // The sine and cosine of 45 degrees make a quarter turn about z. Together with a position off
    // the origin this makes the order of the factors matter, so an inverse built in the wrong
    // order would not cancel out.
    p->set(Vec3(1, 2, 3), kivo::basic::Quat(0, 0, std::sqrt(0.5f), std::sqrt(0.5f)), Vec3(2, 2, 2));
    kivo::basic::Matrix m, inverse;
    p->getMatrix(m);
    p->getInverse(inverse);
    kivo::basic::Matrix product = m * inverse;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(product(r, c), r == c ? 1.0f : 0.0f, 1e-5) << r << "," << c;
}

// ----- playback

/// An animation over a path 0 -> x 1, 2 -> x 3, its first child.
intrusive_ptr<Animation> animationOf(int mode)
{
    // At path time t the x is t + 1. Starting at 1 and not at 0 lets a test tell the first pose
    // from a translation that was never written, which reads 0.
    intrusive_ptr<Animation> animation(new Animation);
    animation->addChild(pathOf({{0.0, 1.0f}, {2.0, 3.0f}}, mode));
    animation->loadActiveAnimationPath();
    return animation;
}

// This is a step and not just a query: it runs an update traversal at the given time and then
// reads the field. Tests also call it for the step alone, above all right after a start, where the
// first frame fixes the zero of the animation's time.
float xAt(Animation* animation, double time)
{
    updateAt(animation->getOsgNode(), time);
    return animation->translation->getValue()[0];
}

TEST_F(AnimationTest, AnUnstartedAnimationDoesNotMoveAndAStartTakesTheNextFrameAsZero)
{
    intrusive_ptr<Animation> animation = animationOf(-1);
    EXPECT_TRUE(animation->paused());
    EXPECT_TRUE(animation->finished->getValue());
    // A path pose would give at least 1 here, so 0 shows that nothing was written.
    EXPECT_EQ(xAt(animation.get(), 0.0), 0.0f);
    EXPECT_EQ(xAt(animation.get(), 1.0), 0.0f);
    animation->startAnim->trigger();
    EXPECT_FALSE(animation->paused());
    EXPECT_FALSE(animation->finished->getValue());
    // Starting does not fix the first time, as the time of the next frame is not known yet; the
    // marker stays until that frame comes.
    EXPECT_EQ(animation->getFirstTime(), Animation::kNotStarted);
    // The frame at 3 becomes path time 0, giving x 1, and the frame at 4 is then path time 1,
    // giving x 2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 3.0), 1.0f);
    EXPECT_EQ(animation->getFirstTime(), 3.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 4.0), 2.0f);
    // The origin sent through the node's matrix shows that the pose reached the scene graph and
    // not only the translation field. OSG multiplies row vectors from the left.
    osg::Vec3d moved = osg::Vec3d() * static_cast<osg::MatrixTransform*>(animation->getOsgNode())->getMatrix();
    EXPECT_NEAR(moved.x(), 2.0, 1e-6);
}

TEST_F(AnimationTest, OnceStopsAtTheEndKeepingThePreviousPose)
{
    intrusive_ptr<Animation> animation = animationOf(-1);
    animation->start();
    xAt(animation.get(), 10.0);
    // The start fell on the frame at 10, so 11.9 is path time 1.9 and x is 2.9.
    EXPECT_NEAR(xAt(animation.get(), 11.9), 2.9f, 1e-4);
    // Path time 2 is the whole period. The animation stops there before writing a pose, so the
    // last key's x of 3 is not shown and 2.9 stays.
    EXPECT_NEAR(xAt(animation.get(), 12.0), 2.9f, 1e-4);
    EXPECT_TRUE(animation->paused());
    EXPECT_TRUE(animation->finished->getValue());
    EXPECT_NEAR(xAt(animation.get(), 13.0), 2.9f, 1e-4);
}

TEST_F(AnimationTest, LoopRunsOnForever)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->start();
    xAt(animation.get(), 0.0);
    // Path time 5 folds over the period of 2 to 1, so x is 2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 5.0), 2.0f);
    EXPECT_FALSE(animation->paused());
}

TEST_F(AnimationTest, PausingTenSecondsAndResumingContinuesFromThePose)
{
    intrusive_ptr<Animation> animation = animationOf(-1);
    animation->start();
    xAt(animation.get(), 0.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 0.5), 1.5f);
    animation->setPause(true);
    // Frames go on arriving during the pause, and they must neither move the pose nor count as
    // time played.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 5.0), 1.5f);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 10.5), 1.5f);
    animation->setPause(false);
    // The pause ran from the frame at 0.5 to the one at 10.5, so the first time moves on by 10.
    // The frame at 10.5 is then path time 0.5 again, x 1.5, with no jump, and 11.0 gives path time
    // 1, x 2.
    EXPECT_EQ(animation->getFirstTime(), 10.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 10.5), 1.5f);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 11.0), 2.0f);
}

TEST_F(AnimationTest, TurningRoundMidCourseGoesOnFromThePoseReached)
{
    intrusive_ptr<Animation> animation = animationOf(-1);
    animation->start();
    xAt(animation.get(), 0.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.5), 2.5f);
    animation->getActiveAnimationPath()->loopMode->setValue(-2);
    // Reversed, the path is read at 2 minus the animation time. To stay at the pose of path time
    // 1.5 the animation time has to become 2 - 1.5 = 0.5, and the same frame time asked again must
    // still give x 2.5.
    EXPECT_EQ(animation->getAnimationTime(), 0.5);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.5), 2.5f);
    // Half a second on, the animation time is 1.0, which read backwards is path time 1, x 2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 2.0), 2.0f);
    // The animation time is now 2.0, the full period, so this frame finishes the run and leaves
    // the pose of the frame before, x 2, and not the first key's x of 1.
    xAt(animation.get(), 3.0);
    EXPECT_TRUE(animation->finished->getValue());
    EXPECT_FLOAT_EQ(animation->translation->getValue()[0], 2.0f);
}

TEST_F(AnimationTest, TheTimeMultiplierSpeedsThePathUp)
{
    intrusive_ptr<Animation> animation = animationOf(-1);
    animation->setTimeMultiplier(2.0);
    animation->start();
    xAt(animation.get(), 0.0);
    // Half a second at double speed is path time 1, so x is 2 and not 1.5.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 0.5), 2.0f);
}

TEST_F(AnimationTest, TheInverseMatrixUndoesThePose)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->setUseInverseMatrix(true);
    animation->start();
    xAt(animation.get(), 0.0);
    // The pose at path time 1 has x 2 with no turn or scaling, so its inverse is just the opposite
    // translation, -2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), -2.0f);
}

TEST_F(AnimationTest, ASinglePointOnceStopsAtOnceWithoutWritingItsPose)
{
    intrusive_ptr<Animation> animation(new Animation);
    animation->addChild(pathOf({{0.0, 5.0f}}, -1));
    animation->loadActiveAnimationPath();
    animation->start();
    // With one point the period is 0, so the first frame is already at the end. It stops before
    // writing, and the translation stays 0 instead of taking the point's 5.
    EXPECT_EQ(xAt(animation.get(), 1.0), 0.0f);
    EXPECT_TRUE(animation->finished->getValue());
}

TEST_F(AnimationTest, AnIndexThatNamesNoPathKeepsTheActivePath)
{
    intrusive_ptr<Animation> animation = animationOf(-1);
    animation->setName("mover");
    AnimationPath* path = animation->getActiveAnimationPath();
    // This takes index 1, next to the path at index 0: a child that exists but is not a path.
    // Index 4, tried further on, has no child at all.
    animation->addChild(intrusive_ptr<Transform>(new Transform));
    LogCapture log;
    animation->index->setValue(1);
    EXPECT_EQ(animation->getActiveAnimationPath(), path);
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Animation::loadActiveAnimationPath : moverThe child of index 1 "
                             "isn't  an AnimationPath or doesn't exist."))
        << log.text();
    // Without clearing, the checks that follow would search a log still holding the first refusal.
    log.clear();
    animation->index->setValue(4);
    EXPECT_TRUE(log.contains("The child of index 4 isn't  an AnimationPath")) << log.text();
    // The old path no longer turns the animation round.
    animation->start();
    xAt(animation.get(), 0.0);
    xAt(animation.get(), 1.5);
    path->loopMode->setValue(-2);
    // If the mode change had still turned the animation round, the time would now be 2 - 1.5 =
    // 0.5.
    EXPECT_EQ(animation->getAnimationTime(), 1.5);
}

TEST_F(AnimationTest, ItsPathsStayOutOfItsSceneGraphNodeWhereItsOtherChildrenGo)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    // The test holds its own reference, so the path outlives its removal from the animation
    // further on.
    intrusive_ptr<AnimationPath> first(animation->getActiveAnimationPath());
    intrusive_ptr<BoxNode> box(new BoxNode);
    ASSERT_TRUE(animation->addChild(box));
    ASSERT_TRUE(animation->addChild(pathOf({{0.0, 5.0f}, {2.0, 7.0f}}, 0)));
    osg::Group* group = animation->getOsgNode()->asGroup();
    // The animation has three children by now, but only the box has a place in the scene graph. An
    // index among the animation's children is therefore not an index into this group.
    ASSERT_EQ(group->getNumChildren(), 1u);
    EXPECT_EQ(group->getChild(0), box->getOsgNode());

    // A path taken out leaves the other children drawn; the path the index
    // names after it still plays.
    ASSERT_TRUE(animation->removeChild(first));
    ASSERT_EQ(group->getNumChildren(), 1u);
    EXPECT_EQ(group->getChild(0), box->getOsgNode());
    // The children were path, box, path. With the first one gone, the second path has moved from
    // index 2 to index 1.
    animation->index->setValue(1);
    animation->start();
    xAt(animation.get(), 0.0);
    // This is halfway between the second path's x of 5 and 7; the removed path would have given 2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), 6.0f);
    ASSERT_TRUE(animation->removeChild(box));
    EXPECT_EQ(group->getNumChildren(), 0u);
}

// ----- the path follows its points

/// The point of the path at that time.
ControlPoint* pointAt(Animation* animation, double time)
{
    // The time must equal a key exactly, as the lookup does not interpolate; at() throws
    // std::out_of_range for a missing one. The pointer returned does not share ownership, so the
    // path has to keep the point while it is used.
    return animation->getActiveAnimationPath()->getTimeControlPointMap().at(time).get();
}

TEST_F(AnimationTest, APointsPoseWrittenMidPlayShowsOnTheNextFrame)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->start();
    xAt(animation.get(), 0.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), 2.0f);
    ControlPoint* last = pointAt(animation.get(), 2.0);
    last->position->setValue(Vec3(5.0f, 0.0f, 0.0f));
    // The frame time is the same as before, so only the written point can account for the change:
    // halfway between 1 and 5 is 3.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), 3.0f);
    // Every field of the pose, of either point.
    last->scale->setValue(Vec3(3.0f, 3.0f, 3.0f));
    last->center->setValue(Vec3(0.0f, 4.0f, 0.0f));
    // This quaternion is a half turn about z. It goes on the first point while the scale and
    // centre went on the last, so changes to both ends of the segment are covered.
    pointAt(animation.get(), 0.0)->rotation->setValue(kivo::basic::Quat(0.0f, 0.0f, 1.0f, 0.0f));
    xAt(animation.get(), 1.0);
    // Halfway between the default scale of 1 and 3 is 2, and halfway between centre y 0 and 4 is
    // 2.
    EXPECT_EQ(animation->scale->getValue(), Vec3(2.0f, 2.0f, 2.0f));
    EXPECT_EQ(animation->center->getValue(), Vec3(0.0f, 2.0f, 0.0f));
    // Time 4 folds to 0, exactly on the first point, so its rotation is expected as written and
    // its scale is the untouched 1.
    xAt(animation.get(), 4.0);
    EXPECT_EQ(animation->rotation->getValue(), kivo::basic::Quat(0.0f, 0.0f, 1.0f, 0.0f));
    EXPECT_EQ(animation->scale->getValue(), Vec3(1.0f, 1.0f, 1.0f));
    // The path's own lookup answers the same.
    AnimationPose pose;
    ASSERT_TRUE(animation->getActiveAnimationPath()->getInterpolatedPose(1.0, pose));
    EXPECT_FLOAT_EQ(pose.position[0], 3.0f);
    EXPECT_FLOAT_EQ(pose.scale[0], 2.0f);
}

TEST_F(AnimationTest, APointAddedMidPlayLengthensThePath)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->start();
    xAt(animation.get(), 0.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 3.0), 2.0f);
    // A point at the origin: no field of its pose was ever written.
    animation->getActiveAnimationPath()->addChild(point(4.0, 0.0f));
    // The period has grown from 2 to 4, so time 3 no longer folds. It lies halfway between x 3 at
    // time 2 and x 0 at time 4, which is 1.5. Time 5 now folds to 1, x 2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 3.0), 1.5f);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 5.0), 2.0f);
    // A point of a time already keyed replaces that key's pose.
    animation->getActiveAnimationPath()->addChild(point(4.0, 9.0f));
    // Halfway between x 3 and the new x 9 is 6.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 3.0), 6.0f);
}

TEST_F(AnimationTest, ALoopModeWrittenMidPlayFoldsTheNextFrame)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->start();
    xAt(animation.get(), 0.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 2.5), 1.5f);
    animation->getActiveAnimationPath()->loopMode->setValue(1);
    // Looping folded 2.5 to 0.5, x 1.5; swinging reads the same time on the way back, 4 - 2.5 =
    // 1.5, so x is 2.5.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 2.5), 2.5f);
}

TEST_F(AnimationTest, ARoutedPointFollowsItsSource)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    // This point joins no path and serves only as a source, so its own time plays no part.
    intrusive_ptr<ControlPoint> source = point(0.0, 5.0f);
    animation->start();
    xAt(animation.get(), 0.0);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), 2.0f);
    // Routed without telling: the point reads its source from now on.
    pointAt(animation.get(), 2.0)->position->connect(source->position, false);
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), 3.0f);
    source->position->setValue(Vec3(7.0f, 0.0f, 0.0f));
    // Halfway from 1 to the source's 5 was 3, and to its new 7 it is 4. The second check shows
    // that the route stays live and did not just copy the value once.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.0), 4.0f);
}

TEST_F(AnimationTest, PathsSharingAPointBothFollowIt)
{
    intrusive_ptr<ControlPoint> shared = point(2.0, 3.0f);
    intrusive_ptr<AnimationPath> a(new AnimationPath), b(new AnimationPath);
    a->addChild(point(0.0, 1.0f));
    a->addChild(shared);
    b->addChild(point(0.0, -1.0f));
    b->addChild(shared);
    AnimationPose pose;
    // Both paths are looked up before the shared point changes, so anything a path keeps from a
    // lookup would be out of date afterwards. With the point at 5, halfway is (1 + 5) / 2 = 3 in a
    // and (-1 + 5) / 2 = 2 in b.
    ASSERT_TRUE(a->getInterpolatedPose(1.0, pose));
    EXPECT_FLOAT_EQ(pose.position[0], 2.0f);
    ASSERT_TRUE(b->getInterpolatedPose(1.0, pose));
    EXPECT_FLOAT_EQ(pose.position[0], 1.0f);
    shared->position->setValue(Vec3(5.0f, 0.0f, 0.0f));
    ASSERT_TRUE(a->getInterpolatedPose(1.0, pose));
    EXPECT_FLOAT_EQ(pose.position[0], 3.0f);
    ASSERT_TRUE(b->getInterpolatedPose(1.0, pose));
    EXPECT_FLOAT_EQ(pose.position[0], 2.0f);
}

/// The x of the animation's scene-graph matrix's translation.
double matrixX(Animation* animation)
{
    // This reads what is drawn, which can differ from the translation field until a frame has
    // carried the field over. The cast is unchecked and relies on the node being a
    // MatrixTransform.
    return static_cast<osg::MatrixTransform*>(animation->getOsgNode())->getMatrix().getTrans().x();
}

TEST_F(AnimationTest, AFieldWrittenFromElsewhereTakesThePoseAgainOnTheNextFrame)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->start();
    xAt(animation.get(), 0.0);
    xAt(animation.get(), 0.5);
    xAt(animation.get(), 1.0);
    // Scale and centre are alike at both points, so the pose's own values for them do not change
    // from frame to frame. They must be written again all the same, or these foreign values would
    // stay.
    animation->scale->setValue(Vec3(5.0f, 5.0f, 5.0f));
    animation->center->setValue(Vec3(1.0f, 0.0f, 0.0f));
    animation->translation->setValue(Vec3(9.0f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.5), 2.5f);
    EXPECT_EQ(animation->scale->getValue(), Vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(animation->center->getValue(), Vec3(0.0f, 0.0f, 0.0f));
    EXPECT_NEAR(matrixX(animation.get()), 2.5, 1e-6);
    const osg::Matrixd& m = animation->getMatrix();
    // With no rotation this element is the x scale, so 1 shows that the foreign 5 has left the
    // matrix too.
    EXPECT_NEAR(m(0, 0), 1.0, 1e-6);
}

TEST_F(AnimationTest, AFieldWrittenWhilePausedTakesThePoseAgainOnResuming)
{
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->start();
    xAt(animation.get(), 0.0);
    xAt(animation.get(), 0.5);
    animation->setPause(true);
    animation->scale->setValue(Vec3(5.0f, 5.0f, 5.0f));
    animation->rotation->setValue(kivo::basic::Quat(0.0f, 0.0f, 1.0f, 0.0f));
    xAt(animation.get(), 1.0);
    // Paused, the pose is not written: the transform takes the new fields.
    EXPECT_NEAR(animation->getMatrix()(0, 0), -5.0, 1e-5);
    animation->setPause(false);
    // The pause lasted from the frame at 0.5 to the one at 1.0, moving the first time to 0.5, so
    // 1.5 is path time 1 and x is 2.
    EXPECT_FLOAT_EQ(xAt(animation.get(), 1.5), 2.0f);
    EXPECT_EQ(animation->scale->getValue(), Vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(animation->rotation->getValue(), kivo::basic::Quat(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_NEAR(animation->getMatrix()(0, 0), 1.0, 1e-6);
    EXPECT_NEAR(matrixX(animation.get()), 2.0, 1e-6);
}

TEST_F(AnimationTest, ABlockedAnimationWaitsWhileTheEyeIsInsideIt)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    animation->blocked->setValue(true);
    viewport->addChild(animation);
    ASSERT_TRUE(viewport->getAnimationList().contains(animation.get()));

    // Never started, eye outside at its first update at T = 5: it resumes
    // with first time 2T.
    viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(0, 0, -50));
    // A view matrix takes world to eye space, so translating by -50 along z puts the eye at z =
    // +50.
    xAt(animation.get(), 5.0);
    EXPECT_FALSE(animation->paused());
    EXPECT_EQ(animation->getFirstTime(), 10.0);

    // The eye into the box where the last frame put it.
    const osg::Vec3d inside = animation->getOsgNode()->getBound().center();
    // The negated centre places the eye on the centre itself. The bound has to be read after the
    // frame at 5, since that frame moved the box.
    viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(-inside));
    const float held = xAt(animation.get(), 11.0);
    EXPECT_TRUE(animation->paused());
    // Only equality with the held x is checked: the frame that finds the eye inside pauses, and
    // the next one must not move it.
    EXPECT_EQ(xAt(animation.get(), 11.5), held);
    // Out again: it runs on from where it waited.
    viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(0, 0, -50));
    xAt(animation.get(), 12.0);
    EXPECT_FALSE(animation->paused());
    viewport->removeChild(animation);
    EXPECT_FALSE(viewport->getAnimationList().contains(animation.get()));
}

/// The camera's eye at the centre of what the last frame showed of animation.
void eyeInside(Viewport3D* viewport, Animation* animation)
{
    // The eye is placed once and does not follow the animation, so the tests place it again after
    // frames that may have moved the box.
    viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(-animation->getOsgNode()->getBound().center()));
}

void eyeOutside(Viewport3D* viewport)
{
    viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(0, 0, -50));
}

TEST_F(AnimationTest, BlockedWrittenBetweenFramesTakesEffectAtTheNextFrameEitherWay)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Animation> animation = animationOf(0);
    animation->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    viewport->addChild(animation);
    animation->start();
    xAt(animation.get(), 1.0);
    eyeInside(viewport.get(), animation.get());
    // The frames are 0.01 apart, so the box moves by about that much after the eye is placed, and
    // the eye is still inside when the frame tests it. Unblocked, the animation must run even so.
    xAt(animation.get(), 1.01);
    EXPECT_FALSE(animation->paused());

    animation->blocked->setValue(true);
    eyeInside(viewport.get(), animation.get());
    const float held = xAt(animation.get(), 1.02);
    EXPECT_TRUE(animation->paused());
    EXPECT_EQ(xAt(animation.get(), 1.03), held);

    eyeOutside(viewport.get());
    xAt(animation.get(), 1.04);
    EXPECT_FALSE(animation->paused());
    // No longer blocked: the eye inside does not stop it.
    animation->blocked->setValue(false);
    eyeInside(viewport.get(), animation.get());
    const float before = xAt(animation.get(), 1.05);
    EXPECT_FALSE(animation->paused());
    // The pause has shifted the first time, so the test asks only that x grows between two frames,
    // not for an exact value.
    EXPECT_GT(xAt(animation.get(), 1.06), before);
    viewport->removeChild(animation);
}

TEST_F(AnimationTest, ARoutedBlockedFollowsItsSourceFromTheRouteOn)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Animation> animation = animationOf(0);
    // The source is not in the viewport and gets no updates here; it only lends its blocked field.
    intrusive_ptr<Animation> source(new Animation);
    animation->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    viewport->addChild(animation);
    animation->start();
    xAt(animation.get(), 1.0);
    source->blocked->setValue(true);
    // Routed without telling, after frames that read blocked as false.
    animation->blocked->connect(source->blocked, false);
    eyeInside(viewport.get(), animation.get());
    xAt(animation.get(), 1.01);
    EXPECT_TRUE(animation->paused());

    eyeOutside(viewport.get());
    xAt(animation.get(), 1.02);
    EXPECT_FALSE(animation->paused());
    source->blocked->setValue(false);
    eyeInside(viewport.get(), animation.get());
    xAt(animation.get(), 1.03);
    EXPECT_FALSE(animation->paused());
    source->blocked->setValue(true);
    // The eye was not placed again after the frame at 1.03, but the box has moved so little that
    // it still holds it. Only the source's new value can have stopped the animation.
    xAt(animation.get(), 1.04);
    EXPECT_TRUE(animation->paused());
    viewport->removeChild(animation);
}

} // namespace
} // namespace test
} // namespace kivo
