// The group node kinds without GL: transforms, switches, levels of detail,
// polygon offsets and post-render cameras, as the update traversal leaves
// their scene-graph nodes, and every kind made from a scene file.
#include "DisplayTest.h"
#include "SceneKindsSupport.h"

#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/nodes/CameraNode>
#include <kivo/display/3D/nodes/LOD>
#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/nodes/PolygonOffset>
#include <kivo/display/3D/nodes/Portal>
#include <kivo/display/3D/nodes/Switch>
#include <kivo/display/3D/nodes/Transform>

#include <osg/PolygonOffset>

#include <cmath>
#include <functional>
#include <vector>

using kivo::basic::Quat;
using kivo::basic::Vec3;

namespace kivo
{
namespace test
{
namespace
{

// Adds nothing to the base fixture; it gives the plain tests here one suite name and is the common
// base of the parameterised fixtures below.
class GroupKindsTest : public DisplayTest
{
};

::testing::AssertionResult near(const osg::Vec3d& got, const osg::Vec3d& want)
{
    // The tolerance is an absolute distance and the comparison is strict. A NaN in either point
    // makes the comparison false, so it ends in the failure branch rather than passing.
    if ((got - want).length() < 1e-5)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.x() << ", " << got.y() << ", " << got.z() << "), want ("
                                         << want.x() << ", " << want.y() << ", " << want.z() << ")";
}

// ----- Transform

struct TransformCase
{
    const char* name;
    Vec3 center;
    // Four components in x, y, z, w order, as productOf hands them on to osg::Quat: (0, 0, 1, 0)
    // is a half turn about z.
    Quat rotation;
    Vec3 translation;
    // No component may be zero, because the test also maps the parent point back through the
    // inverse matrix.
    Vec3 scale;
    // A point in the transform's own space; the next field is where that same point must land in
    // the parent's space.
    osg::Vec3d local;
    osg::Vec3d parent;
};
KIVO_NAMED_CASE(TransformCase)

const float kHalf = std::sqrt(0.5f);

// The last row, traced: (2,0,0) less the centre is (1,0,0), a quarter turn about z gives (0,1,0),
// adding the centre back gives (1,1,0) and the translation (1,1,-1). kHalf is the sine and cosine
// of 45 degrees, half the turned angle. In the third row (1,0,0) is scaled to (2,0,0), and taking
// 5 off and adding it again without a turn between cancels out.
const TransformCase kTransformCases[] = {
    // Scaled about the origin, not the centre: (2,0,0), -c (1,0,0), half
    // turn (-1,0,0), +c (0,0,0).
    {"ScaleThenTurnAboutCentre", Vec3(1, 0, 0), Quat(0, 0, 1, 0), Vec3(0, 0, 0), Vec3(2, 2, 2), {1, 0, 0}, {0, 0, 0}},
    {"TranslationOnly", Vec3(0, 0, 0), Quat(), Vec3(1, 2, 3), Vec3(1, 1, 1), {0, 0, 0}, {1, 2, 3}},
    {"CentreWithoutTurnChangesNothing", Vec3(5, 0, 0), Quat(), Vec3(0, 0, 0), Vec3(2, 2, 2), {1, 0, 0}, {2, 0, 0}},
    {"QuarterTurnAboutCentreThenMove",
     Vec3(1, 0, 0),
     Quat(0, 0, kHalf, kHalf),
     Vec3(0, 0, -1),
     Vec3(1, 1, 1),
     {2, 0, 0},
     {1, 1, -1}},
};

class TransformMatrixTest : public GroupKindsTest, public ::testing::WithParamInterface<TransformCase>
{
};

TEST_P(TransformMatrixTest, MapsALocalPointIntoTheParent)
{
    const TransformCase& c = GetParam();
    intrusive_ptr<Transform> transform(new Transform);
    transform->center->setValue(c.center);
    transform->rotation->setValue(c.rotation);
    transform->translation->setValue(c.translation);
    transform->scale->setValue(c.scale);
    // The fields take effect on the node's matrix in the update traversal, so this must come
    // before the matrices are read.
    updateAt(transform->getOsgNode(), 0.0);
    EXPECT_TRUE(near(c.local * transform->getMatrix(), c.parent));
    // Checking the way back as well catches an inverse that is built in the wrong order or from
    // stale fields.
    EXPECT_TRUE(near(c.parent * transform->getInverseMatrix(), c.local));
    // The viewport's transform pass sees the same matrix.
    osg::Matrixf world;
    // The matrix starts as identity, so after this call it holds just what the transform
    // contributed.
    transform->applyLocalTransform(world);
    EXPECT_TRUE(near(c.local * world, c.parent));
}

INSTANTIATE_TEST_SUITE_P(Cases, TransformMatrixTest, ::testing::ValuesIn(kTransformCases), kivoCaseName);

/// One field of a transform changed on its own after all four were applied.
struct OneFieldCase
{
    const char* name;
    // Runs on a transform whose four fields are already applied, so whatever it sets is the whole
    // difference seen by the second update.
    std::function<void(Transform&)> change;
};
KIVO_NAMED_CASE(OneFieldCase)

class TransformOneFieldTest : public GroupKindsTest, public ::testing::WithParamInterface<OneFieldCase>
{
};

/// The matrix of the transform's current values, built as the product of
/// the five matrices (row vectors: the leftmost applies first).
osg::Matrixd productOf(Transform& t)
{
    // Reads the fields and not the node, so the result does not depend on what any update has
    // applied so far.
    Vec3 c = t.center->getValue(), tr = t.translation->getValue(), s = t.scale->getValue();
    Quat r = t.rotation->getValue();
    // With the values of the next test, (1,0,0) is scaled to (2,0,0), moved by minus the centre to
    // (1,-2,0), turned a quarter about z to (2,1,0), moved back to (3,3,0) and translated to
    // (7,8,6).
    return osg::Matrixd::scale(s[0], s[1], s[2]) * osg::Matrixd::translate(-c[0], -c[1], -c[2]) *
           osg::Matrixd::rotate(osg::Quat(r[0], r[1], r[2], r[3])) * osg::Matrixd::translate(c[0], c[1], c[2]) *
           osg::Matrixd::translate(tr[0], tr[1], tr[2]);
}

// An update reads only the fields that announced a change: the other three
// must still count with the values applied before, not with defaults.
TEST_P(TransformOneFieldTest, KeepsTheOtherFieldsAsApplied)
{
    // None of the four fields keeps a neutral value, so a field that falls back to its default in
    // the second update shifts at least one of the points compared below.
    intrusive_ptr<Transform> transform(new Transform);
    transform->center->setValue(Vec3(1, 2, 0));
    transform->rotation->setValue(Quat(0, 0, kHalf, kHalf));
    transform->translation->setValue(Vec3(4, 5, 6));
    transform->scale->setValue(Vec3(2, 3, 4));
    updateAt(transform->getOsgNode(), 0.0);
    GetParam().change(*transform);
    // A change to a field must queue the transform for an update; without that the next traversal
    // would leave the old matrix in place.
    EXPECT_TRUE(transform->isUpdatePending());
    updateAt(transform->getOsgNode(), 0.0);
    const osg::Matrixd want = productOf(*transform);
    // The origin and the three unit points fix an affine map completely: the first shows the
    // translation row, the others one axis row each.
    for (const osg::Vec3d& point : {osg::Vec3d(0, 0, 0), osg::Vec3d(1, 0, 0), osg::Vec3d(0, 1, 0), osg::Vec3d(0, 0, 1)})
        EXPECT_TRUE(near(point * transform->getMatrix(), point * want));
    // The update must use up the change flags. A flag left standing would make later frames treat
    // the field as changed again.
    EXPECT_FALSE(transform->translation->hasChanged());
    EXPECT_FALSE(transform->rotation->hasChanged());
}

// TouchedOnly raises the flag without a new value, so the same matrix has to come out again.
// TwoFields makes sure that two flags raised in one frame are both honoured.
INSTANTIATE_TEST_SUITE_P(
    Fields, TransformOneFieldTest,
    ::testing::Values(OneFieldCase{"Center", [](Transform& t) { t.center->setValue(Vec3(-3, 0, 1)); }},
                      OneFieldCase{"Rotation", [](Transform& t) { t.rotation->setValue(Quat(kHalf, 0, 0, kHalf)); }},
                      OneFieldCase{"Translation", [](Transform& t) { t.translation->setValue(Vec3(-1, 0, 9)); }},
                      OneFieldCase{"Scale", [](Transform& t) { t.scale->setValue(Vec3(1, 1, 0.5f)); }},
                      OneFieldCase{"TouchedOnly", [](Transform& t) { t.rotation->touch(); }},
                      OneFieldCase{"TwoFields",
                                   [](Transform& t)
                                   {
                                       // Both writes fall before the same update, so neither may
                                       // hide the other.
                                       t.scale->setValue(Vec3(5, 5, 5));
                                       t.center->setValue(Vec3(0, 0, 0));
                                   }}),
    kivoCaseName);

// Frame after frame one field moves and the three others stay: every
// matrix counts each field with its latest value, whichever frame set it.
TEST_F(GroupKindsTest, TransformChangedOneFieldAtATimeKeepsTheOthers)
{
    intrusive_ptr<Transform> transform(new Transform);
    // Applies the initial state first, so that each pass of the loop starts with no change left
    // over from construction.
    updateAt(transform->getOsgNode(), 0.0);
    // Each step writes one field from the value it is given. The rotation step stays a unit
    // quaternion for any value, as sine and cosine squared add up to one; it turns by twice that
    // value about y.
    const std::function<void(Transform&, float)> steps[] = {
        [](Transform& t, float v) { t.translation->setValue(Vec3(v, 1, -v)); },
        [](Transform& t, float v) { t.scale->setValue(Vec3(1 + v, 2, 0.5f)); },
        [](Transform& t, float v) { t.rotation->setValue(Quat(0, std::sin(v), 0, std::cos(v))); },
        [](Transform& t, float v) { t.center->setValue(Vec3(0, v, 2)); },
    };
    // Twelve frames go through the four steps three times, so from the fifth frame on each field
    // is overwritten while the other three hold values from earlier frames.
    for (int frame = 0; frame < 12; ++frame)
    {
        // The value grows by 0.25 a frame: frame 0 sets the translation to (0.25, 1, -0.25), and
        // frame 4 sets it again, now with 1.25. No step ever writes the same values twice.
        steps[frame % 4](*transform, 0.25f * (frame + 1));
        updateAt(transform->getOsgNode(), 0.0);
        const osg::Matrixd want = productOf(*transform);
        for (const osg::Vec3d& point :
             {osg::Vec3d(0, 0, 0), osg::Vec3d(1, 0, 0), osg::Vec3d(0, 1, 0), osg::Vec3d(0, 0, 1)})
            EXPECT_TRUE(near(point * transform->getMatrix(), point * want)) << "frame " << frame;
    }
}

// A move alone replaces only the translation row of the matrix built
// before: the numbers are still those a whole build of the same fields
// gives, to the last bit, in the scene graph and for the transform pass.
TEST_F(GroupKindsTest, TransformMovedAloneMatchesAWholeBuildExactly)
{
    intrusive_ptr<Transform> moved(new Transform);
    moved->center->setValue(Vec3(1, -2, 0.5f));
    // The squares 0.01, 0.49, 0.01 and 0.49 add up to one, so this is a unit rotation, up to float
    // rounding, about a skewed axis that fills the whole upper part of the matrix.
    moved->rotation->setValue(Quat(0.1f, 0.7f, -0.1f, 0.7f));
    moved->scale->setValue(Vec3(2, 0.5f, 3));
    moved->translation->setValue(Vec3(4, 5, 6));
    // Builds the full matrix once, so that each move in the loop has an earlier matrix to start
    // from.
    updateAt(moved->getOsgNode(), 0.0);
    // Mixes zero, a large value and fractions that binary floats can't hold exactly, where a
    // different order of additions would show up as a rounding difference.
    for (float x : {-7.3f, 0.0f, 1e6f, 0.1f})
    {
        moved->translation->setValue(Vec3(x, 0.3f, -x));
        updateAt(moved->getOsgNode(), 0.0);
        // A fresh transform on each pass has no earlier matrix to reuse, so its first update has
        // to build everything from the fields.
        intrusive_ptr<Transform> whole(new Transform);
        whole->center->setValue(moved->center->getValue());
        whole->rotation->setValue(moved->rotation->getValue());
        whole->scale->setValue(moved->scale->getValue());
        whole->translation->setValue(moved->translation->getValue());
        updateAt(whole->getOsgNode(), 0.0);
        const double* got = moved->getMatrix().ptr();
        const double* want = whole->getMatrix().ptr();
        // Exact equality is wanted, not closeness. The sixteen elements lie row by row, so the
        // translation is in elements 12 to 14 and the rest must have stayed untouched by the move.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(got[i], want[i]) << "element " << i << ", x " << x;
        osg::Matrixf local;
        moved->applyLocalTransform(local);
        // The transform pass works in single precision, so the reference is the double matrix
        // narrowed once; a path that rounds its intermediate steps would differ in the last bits.
        const osg::Matrixf wantLocal(whole->getMatrix());
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(local.ptr()[i], wantLocal.ptr()[i]) << "element " << i << ", x " << x;
    }
}

// A frame that moves the transform and changes one of its other fields as
// well builds the whole matrix: the move does not shadow the other change,
// in either order of the writes, and the next move alone starts from it.
TEST_F(GroupKindsTest, TransformMovedAndReshapedInOneFrameMatchesAWholeBuild)
{
    // One change for each field other than the translation, the three that alter more than the
    // translation row.
    const std::function<void(Transform&)> reshapes[] = {
        [](Transform& t) { t.center->setValue(Vec3(1, -2, 0.5f)); },
        [](Transform& t) { t.rotation->setValue(Quat(0.1f, 0.7f, -0.1f, 0.7f)); },
        [](Transform& t) { t.scale->setValue(Vec3(2, 0.5f, 3)); },
    };
    // Three fields times two orders of writing make six runs, each on its own transform.
    for (int which = 0; which < 3; ++which)
        for (bool moveFirst : {true, false})
        {
            intrusive_ptr<Transform> transform(new Transform);
            transform->translation->setValue(Vec3(4, 5, 6));
            // Puts a first matrix in place with just a translation, so the later update could
            // wrongly take the short way of replacing one row.
            updateAt(transform->getOsgNode(), 0.0);
            if (moveFirst)
                transform->translation->setValue(Vec3(-1, 2, 3));
            reshapes[which](*transform);
            if (!moveFirst)
                transform->translation->setValue(Vec3(-1, 2, 3));
            // Both writes are pending here. If the move were handled as a move alone, the reshaped
            // field would be missing from the matrix.
            updateAt(transform->getOsgNode(), 0.0);
            const osg::Matrixd both = productOf(*transform);
            for (const osg::Vec3d& point : {osg::Vec3d(0, 0, 0), osg::Vec3d(1, 0, 0), osg::Vec3d(0, 1, 1)})
                EXPECT_TRUE(near(point * transform->getMatrix(), point * both))
                    << "field " << which << (moveFirst ? ", moved first" : ", moved last");
            // The follow-up move reuses the matrix just built, so it fails if that build left the
            // reshaped field out of whatever the short way starts from.
            transform->translation->setValue(Vec3(7, 0, -7));
            updateAt(transform->getOsgNode(), 0.0);
            const osg::Matrixd after = productOf(*transform);
            for (const osg::Vec3d& point : {osg::Vec3d(0, 0, 0), osg::Vec3d(1, 0, 0), osg::Vec3d(0, 1, 1)})
                EXPECT_TRUE(near(point * transform->getMatrix(), point * after))
                    << "field " << which << ", the move after";
        }
}

TEST_F(GroupKindsTest, TransformStartsAsIdentityAndRebuildsOnlyOnAChangeFlag)
{
    intrusive_ptr<Transform> transform(new Transform);
    EXPECT_EQ(transform->getMatrix(), osg::Matrixd::identity()); // applied in the constructor
    // The node is written to directly below, past the fields, so that a rebuild can be told from a
    // matrix left alone.
    osg::MatrixTransform* node = static_cast<osg::MatrixTransform*>(transform->getOsgNode());

    // Nothing flagged: a matrix put there by someone else stays.
    node->setMatrix(osg::Matrixd::translate(7, 0, 0));
    // With no flag raised this update must not write, and the foreign translation by 7 survives. A
    // rebuild from the untouched fields would have given identity.
    updateAt(node, 0.0);
    EXPECT_EQ(transform->getMatrix(), osg::Matrixd::translate(7, 0, 0));

    // Set and set back in one frame: the flag, not the value, decides.
    transform->translation->setValue(Vec3(3, 0, 0));
    // The value ends where it began, yet two writes were announced, so the update rebuilds and
    // replaces the translation by 7 with identity.
    transform->translation->setValue(Vec3(0, 0, 0));
    updateAt(node, 0.0);
    EXPECT_EQ(transform->getMatrix(), osg::Matrixd::identity());
}

TEST_F(GroupKindsTest, TransformMadeByItsTypeLetsItsSceneGraphNodeOutliveIt)
{
    // Made through the type, as a loaded scene's transforms are: after the
    // first, each shares its block with its scene-graph node and update
    // callback, which the scene and copies of the node hold on after the
    // transform went, with a change still pending (ASan).
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    // Second owners of what the transforms leave behind, kept outside the loop so that they live
    // longer than the transforms.
    std::vector<osg::ref_ptr<osg::Node>> copies;
    for (int i = 0; i < 3; ++i)
    {
        // The pointer is local to the loop body, so the transform's reference is dropped at the
        // end of each pass while the scene and the copy still refer to scene-graph objects.
        intrusive_ptr<Transform> transform(kivo::database::createInstanceAs<Transform>(Transform::getClassType()));
        ASSERT_TRUE(transform);
        transform->translation->setValue(Vec3(static_cast<float>(i) + 1.0f, 0, 0));
        // Applies i + 1 now; this is the matrix that the node and its copy must still have after
        // the loop.
        updateAt(transform->getOsgNode(), 0.0);
        scene->addChild(transform->getOsgNode());
        // A shallow copy is a new node that shares the update callback with the first, so the
        // callback gains a holder besides the node it was made for.
        copies.push_back(static_cast<osg::Node*>(transform->getOsgNode()->clone(osg::CopyOp::SHALLOW_COPY)));
        // Leaves a change queued at the moment the transform goes away. This 9 must not turn up in
        // any matrix later.
        transform->translation->setValue(Vec3(9, 0, 0));
    }
    // Runs the callbacks after their transforms are gone; they have to notice this and leave the
    // nodes alone.
    updateAt(scene.get(), 0.0);
    for (unsigned int i = 0; i < 3; ++i)
    {
        osg::MatrixTransform* node = scene->getChild(i)->asTransform()->asMatrixTransform();
        ASSERT_TRUE(node);
        // The children keep 1, 2 and 3 along x. A 9 here would mean the pending change was applied
        // after all.
        EXPECT_TRUE(near(osg::Vec3d() * node->getMatrix(), osg::Vec3d(i + 1.0, 0, 0)));
    }
    for (auto& copy : copies)
        updateAt(copy.get(), 0.0);
    // The scene lets go first and the copies last, so the shared callbacks are released by a
    // different holder than the one that first received them.
    scene = nullptr;
    copies.clear();
}

TEST_F(GroupKindsTest, PlaceIsATransformOfItsOwnType)
{
    intrusive_ptr<Place> place(new Place);
    EXPECT_STREQ(place->getType()->getName(), "place");
    // The type chain must name the transform as direct parent, and the update below shows that the
    // inherited fields work on the derived kind.
    EXPECT_STREQ(place->getType()->getParentType()->getName(), "transform");
    place->translation->setValue(Vec3(0, 4, 0));
    updateAt(place->getOsgNode(), 0.0);
    EXPECT_TRUE(near(osg::Vec3d() * place->getMatrix(), osg::Vec3d(0, 4, 0)));
}

// ----- Switch

struct SwitchCase
{
    const char* name;
    // Runs between two updates, so all its writes belong to one frame and are handled together.
    std::function<void(Switch&)> act;
    std::vector<bool> shown; // of three children
    // Length of the value list in the scene-graph switch. It has to stay at the number of children
    // whatever positions the case asks for.
    std::size_t valueListSize;
};
KIVO_NAMED_CASE(SwitchCase)

void setIndex(Switch& sw, std::initializer_list<int> values)
{
    // Clearing first makes the list hold exactly the given values, in their order.
    sw.index->clear();
    for (int v : values)
        sw.index->push(v, true);
}

const SwitchCase kSwitchCases[] = {
    {"NeverSetShowsNothing", [](Switch&) {}, {false, false, false}, 3},
    {"VisibleShowsAll", [](Switch& sw) { sw.visible->setValue(true); }, {true, true, true}, 3},
    {"SingleIndexShowsOneChild", [](Switch& sw) { setIndex(sw, {1}); }, {false, true, false}, 3},
    {"MinusOneShowsAllAndEndsTheWalk",
     [](Switch& sw) {
         // Position 0 is switched on, then -1 shows all three and ends the walk, so the 2 is not
         // reached.
         setIndex(sw, {0, -1, 2});
     },
     {true, true, true},
     3},
    {"MinusTwoShowsNoneAndEndsTheWalk",
     [](Switch& sw) {
         // The 2 after the -2 is the proof that the walk ended: had it been read, the third child
         // would be showing.
         setIndex(sw, {0, -2, 2});
     },
     {false, false, false},
     3},
    {"VisibleWinsOverIndexInOneFrame",
     [](Switch& sw)
     {
         // Index alone would leave just the middle child showing; the visible field, handled later
         // in the same update, turns on the other two.
         setIndex(sw, {1});
         sw.visible->setValue(true);
     },
     {true, true, true},
     3},
    // Hostile values must not make the scene-graph switch grow its list.
    {"FarAndNegativePositionsAreRefused",
     [](Switch& sw) {
         // Of the four values only 1 names a child. The refused ones must neither stop the walk
         // nor reach the scene-graph switch, whose setValue extends its list up to any position it
         // is given.
         setIndex(sw, {-3, 2000000000, 1, -2000000000});
     },
     {false, true, false},
     3},
    {"SingleChildOn", [](Switch& sw) { sw.setSingleChildOn(2); }, {false, false, true}, 3},
    {"AllChildrenOn", [](Switch& sw) { sw.setAllChildrenOn(); }, {true, true, true}, 3},
    {"AllChildrenOff",
     [](Switch& sw)
     {
         sw.visible->setValue(true);
         sw.setAllChildrenOff();
     },
     {true, true, true}, // visible is handled after index in the same frame
     3},
};

class SwitchValuesTest : public GroupKindsTest, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(SwitchValuesTest, ShowsTheChosenChildren)
{
    const SwitchCase& c = GetParam();
    intrusive_ptr<Switch> sw(new Switch);
    std::vector<intrusive_ptr<Group3D>> children;
    for (int i = 0; i < 3; ++i)
    {
        children.emplace_back(new Group3D);
        // The children go in before the first update, so positions 0 to 2 exist when the case
        // chooses among them.
        ASSERT_TRUE(sw->addChild(children.back()));
    }
    // Takes care of whatever is pending from construction, so the second update shows the effect
    // of the case alone.
    updateAt(sw->getOsgNode(), 0.0);
    c.act(*sw);
    updateAt(sw->getOsgNode(), 0.0);
    osg::Switch* node = static_cast<osg::Switch*>(sw->getOsgNode());
    for (unsigned int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(sw->getValue(i), c.shown[i]) << "child " << i;
        EXPECT_EQ(sw->getChildIndex(children[i].get()), i);
    }
    // The shown flags alone would not reveal a list that had grown, hence the separate check of
    // its length.
    EXPECT_EQ(node->getValueList().size(), c.valueListSize);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchValuesTest, ::testing::ValuesIn(kSwitchCases), kivoCaseName);

TEST_F(GroupKindsTest, SwitchSetValueKeepsEachPositionOnce)
{
    intrusive_ptr<Switch> sw(new Switch);
    sw->setValue(3, true);
    // The repeated call must find the 3 already listed; a second entry would survive the single
    // removal below.
    sw->setValue(3, true);
    ASSERT_EQ(sw->index->size(), 2u);
    // The entry 0 stands in the list although this test never asked for it, and setting another
    // position leaves it there.
    EXPECT_EQ((*sw->index)[0], 0);
    EXPECT_EQ((*sw->index)[1], 3);
    sw->setValue(3, false);
    ASSERT_EQ(sw->index->size(), 1u);
    // Switching off a position that is not listed changes nothing, so the list keeps its one
    // entry.
    sw->setValue(5, false);
    EXPECT_EQ(sw->index->size(), 1u);
    intrusive_ptr<Group3D> stranger(new Group3D);
    EXPECT_EQ(sw->getChildIndex(stranger.get()), 0u); // no children: their number
    // A position without a child reads as off; asking for it must not fail or create an entry.
    EXPECT_FALSE(sw->getValue(40));
}

// ----- LOD

TEST_F(GroupKindsTest, LodRangesArePairsOfConsecutiveValues)
{
    intrusive_ptr<LOD> lod(new LOD);
    for (int i = 0; i < 3; ++i)
        lod->addChild(intrusive_ptr<Group3D>(new Group3D));
    // The three values 0, 10 and 100 give two ranges, 0 to 10 and 10 to 100. Each inner value is
    // the end of one range and the start of the next, so n values serve n - 1 children.
    lod->ranges->push(0.0f, true);
    lod->ranges->push(10.0f, true);
    lod->ranges->push(100.0f, true);
    lod->radius->setValue(5.0f);
    updateAt(lod->getOsgNode(), 0.0);
    osg::LOD* node = static_cast<osg::LOD*>(lod->getOsgNode());
    ASSERT_EQ(node->getNumRanges(), 2u); // the third child gets none
    EXPECT_EQ(node->getMinRange(0), 0.0f);
    EXPECT_EQ(node->getMaxRange(0), 10.0f);
    EXPECT_EQ(node->getMinRange(1), 10.0f);
    EXPECT_EQ(node->getMaxRange(1), 100.0f);
    EXPECT_EQ(node->getRadius(), 5.0f);

    lod->ranges->clear();
    // A single value has no partner and forms no range. The two ranges from before must be removed
    // as well, not just left unchanged.
    lod->ranges->push(3.0f, true);
    updateAt(lod->getOsgNode(), 0.0);
    EXPECT_EQ(node->getNumRanges(), 0u);
}

struct CenterModeCase
{
    const char* name;
    const char* mode; // null: never set
    osg::LOD::CenterMode expected;
    // How many times the error line may appear over two updates, which tells one message per
    // change from one per frame.
    int messages;
};
KIVO_NAMED_CASE(CenterModeCase)

const CenterModeCase kCenterModeCases[] = {
    {"NeverSetKeepsTheSphereCentre", nullptr, osg::LOD::USE_BOUNDING_SPHERE_CENTER, 0},
    {"UserDefined", "USER_DEFINED_CENTER", osg::LOD::USER_DEFINED_CENTER, 0},
    {"LowerCaseIsRefusedOncePerChange", "user_defined_center", osg::LOD::USE_BOUNDING_SPHERE_CENTER, 1},
    {"UnknownText", "MIDDLE", osg::LOD::USE_BOUNDING_SPHERE_CENTER, 1},
};

class LodCenterModeTest : public GroupKindsTest, public ::testing::WithParamInterface<CenterModeCase>
{
};

TEST_P(LodCenterModeTest, SelectsTheModeOrLogs)
{
    const CenterModeCase& c = GetParam();
    // Created before the node, so that messages from its construction and from both updates are
    // captured.
    LogCapture log;
    intrusive_ptr<LOD> lod(new LOD);
    // A null mode leaves the field untouched, which is a different case from setting it to some
    // text.
    if (c.mode)
        lod->centerMode->setValue(c.mode);
    lod->center->setValue(Vec3(1, 2, 3));
    updateAt(lod->getOsgNode(), 0.0);
    // Nothing changed since the first update, so a refused mode must not be reported a second
    // time.
    updateAt(lod->getOsgNode(), 0.0);
    osg::LOD* node = static_cast<osg::LOD*>(lod->getOsgNode());
    EXPECT_EQ(node->getCenterMode(), c.expected);
    int messages = 0;
    // Matches the whole line including the severity, so a change to the wording in the library has
    // to be repeated here.
    for (const std::string& line : log.messages())
        if (line == "ERROR: kivo::display::viz3D::LOD::osgUpdateNodeCallback : Invalid LOD centerMode")
            ++messages;
    EXPECT_EQ(messages, c.messages) << log.text();
    // In the other mode osg::LOD answers getCenter with the centre of its bounding sphere, so the
    // field's value can be read back only when the user-defined centre is selected.
    if (c.expected == osg::LOD::USER_DEFINED_CENTER)
    {
        EXPECT_EQ(node->getCenter(), osg::Vec3(1, 2, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LodCenterModeTest, ::testing::ValuesIn(kCenterModeCases), kivoCaseName);

// ----- PolygonOffset, CameraNode, PostRender

TEST_F(GroupKindsTest, PolygonOffsetPullsItsSubtreeForward)
{
    intrusive_ptr<kivo::display::viz3D::PolygonOffset> offset(new kivo::display::viz3D::PolygonOffset);
    // No update is run here: the state must be in place as soon as the node has been made.
    osg::StateSet* state = offset->getOsgNode()->getStateSet();
    ASSERT_NE(state, nullptr);
    const osg::PolygonOffset* attribute =
        dynamic_cast<const osg::PolygonOffset*>(state->getAttribute(osg::StateAttribute::POLYGONOFFSET));
    ASSERT_NE(attribute, nullptr);
    // Negative factor and units lower the depth values of filled polygons, which under the usual
    // depth test lets them win over surfaces in the same plane.
    EXPECT_EQ(attribute->getFactor(), -1.0f);
    EXPECT_EQ(attribute->getUnits(), -1.0f);
    // The attribute carries just the numbers; without this mode OpenGL would ignore them for
    // filled polygons.
    EXPECT_EQ(state->getMode(GL_POLYGON_OFFSET_FILL), osg::StateAttribute::ON);
}

TEST_F(GroupKindsTest, CameraNodeDrawsAfterTheSceneWithItsOwnFrustum)
{
    intrusive_ptr<CameraNode> camera(new CameraNode);
    osg::Camera* node = static_cast<osg::Camera*>(camera->getOsgNode());
    EXPECT_EQ(node->getRenderOrder(), osg::Camera::POST_RENDER);
    EXPECT_EQ(node->getRenderOrderNum(), 0);
    // Depth alone is cleared, so the colours of the scene drawn before remain and this subtree is
    // drawn over them.
    EXPECT_EQ(node->getClearMask(), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    // An absolute frame ignores the transforms and the camera above the node, which is why the
    // view matrix is checked as well.
    EXPECT_EQ(node->getReferenceFrame(), osg::Transform::ABSOLUTE_RF);
    EXPECT_EQ(node->getTransformOrder(), osg::Camera::POST_MULTIPLY);
    EXPECT_FALSE(node->getCullingActive());
    EXPECT_EQ(node->getViewMatrix(), osg::Matrixd::identity());
    double left, right, bottom, top, zNear, zFar;
    // The call returns false for a projection that is not a perspective one and would leave the
    // six numbers unset, so the test stops here in that case.
    ASSERT_TRUE(node->getProjectionMatrixAsFrustum(left, right, bottom, top, zNear, zFar));
    EXPECT_NEAR(left, -0.2, 1e-6);
    EXPECT_NEAR(top, 0.2, 1e-6);
    EXPECT_NEAR(zNear, 0.1, 1e-6);
    EXPECT_NEAR(zFar, 0.5, 1e-6);
    // The field's default is the same frustum, applied at the first update.
    updateAt(node, 0.0);
    ASSERT_TRUE(node->getProjectionMatrixAsFrustum(left, right, bottom, top, zNear, zFar));
    EXPECT_NEAR(right, 0.2, 1e-5);
    EXPECT_NEAR(zFar, 0.5, 1e-5);

    kivo::basic::Matrix ortho;
    ortho.makeOrtho(-1, 1, -1, 1, 1, 10);
    camera->projectionMatrix->setValue(ortho);
    updateAt(node, 0.0);
    // Succeeds for an orthographic matrix alone, which proves the field replaced the frustum
    // rather than being combined with it.
    EXPECT_TRUE(node->getProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar));
    EXPECT_NEAR(zFar, 10.0, 1e-4);
}

TEST_F(GroupKindsTest, PostRenderKeepsTheInheritedViewAndProjection)
{
    intrusive_ptr<PostRender> post(new PostRender);
    osg::Camera* node = static_cast<osg::Camera*>(post->getOsgNode());
    // Updated before the checks, so that a projection applied by the update, as the camera node
    // does, would be noticed.
    updateAt(node, 0.0);
    // In a relative frame the camera's matrices are combined with the inherited ones, so the two
    // identity matrices checked below leave view and projection as they are.
    EXPECT_EQ(node->getReferenceFrame(), osg::Transform::RELATIVE_RF);
    EXPECT_EQ(node->getRenderOrder(), osg::Camera::POST_RENDER);
    EXPECT_EQ(node->getClearMask(), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    EXPECT_EQ(node->getProjectionMatrix(), osg::Matrixd::identity());
    EXPECT_EQ(node->getViewMatrix(), osg::Matrixd::identity());
}

TEST_F(GroupKindsTest, CameraConfigIsNotRegisteredByTheLibrary)
{
    // Null means that no type is known under this name, so a scene file can't create one through
    // it.
    EXPECT_EQ(Type::checkTypeOfClass("CameraConfig"), nullptr);
}

// ----- every kind from a scene file

TEST_F(GroupKindsTest, EveryKindIsMadeFromAFileWithItsFields)
{
    LogCapture log;
    // One document holds all the kinds, each with a DEF name by which the checks below fetch it.
    // The door names both rooms after they have been defined.
    LoadedScene scene("<group3d DEF='root'>\n"
                      "  <transform DEF='t' translation='1 2 3' scale='2 2 2'><place DEF='p'/></transform>\n"
                      "  <switch DEF='s' index='1'><group3d/><group3d/></switch>\n"
                      "  <LOD DEF='l' ranges='0,10,100' centerMode='USER_DEFINED_CENTER'/>\n"
                      "  <PolygonOffset DEF='po'/>\n"
                      "  <CameraNode DEF='c'/>\n"
                      "  <PostRender DEF='pr'/>\n"
                      "  <light DEF='li' intensity='0.5'/>\n"
                      "  <directionallight DEF='dl' direction='0 -1 0'/>\n"
                      "  <Pointlight DEF='pl' position='1 1 1'/>\n"
                      "  <animation DEF='a'>\n"
                      "    <animationpath DEF='path' loopMode='0'>\n"
                      "      <controlpoint time='0'/><controlpoint time='2' position='2 0 0'/>\n"
                      "    </animationpath>\n"
                      "  </animation>\n"
                      "  <portal DEF='portal'>\n"
                      "    <room DEF='A' boundingBoxSize='2 2 2'/><room DEF='B'/>\n"
                      "    <door DEF='d' from='A' to='B'/>\n"
                      "  </portal>\n"
                      "</group3d>\n");
    // Stops with the captured log when loading failed, as all later lookups need the root.
    ASSERT_TRUE(scene.root) << log.text();
    Group3D* root = scene.get<Group3D>("root");
    ASSERT_NE(root, nullptr);
    // One update from the root must reach the whole tree; the matrix, switch and centre mode
    // checks below rely on it.
    updateAt(root->getOsgNode(), 0.0);

    Transform* t = scene.get<Transform>("t");
    ASSERT_NE(t, nullptr);
    // (1,0,0) is scaled to (2,0,0) and moved by (1,2,3) to (3,2,3), so both attributes were read
    // and applied in the right order.
    EXPECT_TRUE(near(osg::Vec3d(1, 0, 0) * t->getMatrix(), osg::Vec3d(3, 2, 3)));
    EXPECT_NE(scene.get<Place>("p"), nullptr);
    Switch* sw = scene.get<Switch>("s");
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->getValue(0));
    EXPECT_TRUE(sw->getValue(1));
    LOD* lod = scene.get<LOD>("l");
    ASSERT_NE(lod, nullptr);
    EXPECT_EQ(static_cast<osg::LOD*>(lod->getOsgNode())->getCenterMode(), osg::LOD::USER_DEFINED_CENTER);
    EXPECT_EQ(lod->ranges->size(), 3u);
    EXPECT_NE(scene.get<kivo::display::viz3D::PolygonOffset>("po"), nullptr);
    EXPECT_NE(scene.get<CameraNode>("c"), nullptr);
    EXPECT_NE(scene.get<PostRender>("pr"), nullptr);
    Light* li = scene.get<Light>("li");
    ASSERT_NE(li, nullptr);
    // The intensity of 0.5 arrives as 0.4 in red, green and blue, while alpha stays at 1.
    EXPECT_EQ(li->getLightSource()->getLight()->getDiffuse(), osg::Vec4(0.4f, 0.4f, 0.4f, 1.0f));
    DirectionalLight* dl = scene.get<DirectionalLight>("dl");
    ASSERT_NE(dl, nullptr);
    // In OpenGL a fourth component of 0 makes this a direction; the point light further down has 1
    // there, which makes it a place.
    EXPECT_EQ(dl->getLightSource()->getLight()->getPosition(), osg::Vec4(0, -1, 0, 0));
    PointLight* pl = scene.get<PointLight>("pl");
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(pl->getLightSource()->getLight()->getPosition(), osg::Vec4(1, 1, 1, 1));
    Animation* a = scene.get<Animation>("a");
    ASSERT_NE(a, nullptr);
    // Called before the active path is asked for, which the next line requires to be set.
    a->loadActiveAnimationPath();
    ASSERT_NE(a->getActiveAnimationPath(), nullptr);
    // The two control points have different times, 0 and 2, so each has its own entry in the map
    // keyed by time.
    EXPECT_EQ(a->getActiveAnimationPath()->getTimeControlPointMap().size(), 2u);
    EXPECT_EQ(a->getActiveAnimationPath()->loopMode->getValue(), 0);
    Door* door = scene.get<Door>("d");
    ASSERT_NE(door, nullptr);
    // The from and to names must have been resolved to the very room objects of this scene, not to
    // equal copies.
    EXPECT_EQ(door->getFrom(), scene.get<Room>("A"));
    EXPECT_EQ(door->getTo(), scene.get<Room>("B"));
    // The link works in both directions: the room the door leads from lists that door, and lists
    // it once.
    ASSERT_EQ(scene.get<Room>("A")->getDoors().size(), 1u);
    EXPECT_EQ(scene.get<Room>("A")->getDoors()[0], door);
    EXPECT_NE(scene.get<Portal>("portal"), nullptr);
}

} // namespace
} // namespace test
} // namespace kivo

namespace kivo
{
namespace test
{
namespace
{

TEST_F(GroupKindsTest, ATransformFollowsARoutedTranslation)
{
    // A field without a container, so no node's update is involved in passing its value on.
    // Declared before the transform, it is also destroyed after it.
    intrusive_ptr<SFVec3> source(new SFVec3(OUTPUT, "source", nullptr, Vec3(0, 0, 0)));
    intrusive_ptr<Transform> transform(new Transform);
    transform->translation->connectSameType(source.get(), true);
    updateAt(transform->getOsgNode(), 0.0);
    for (float x : {1.0f, 2.0f, 5.0f})
    {
        source->setValue(Vec3(x, 0, 0));
        // Writing the source must reach across the route and queue the transform, although nobody
        // touched its own field.
        EXPECT_TRUE(transform->isUpdatePending());
        EXPECT_TRUE(transform->translation->hasChanged());
        updateAt(transform->getOsgNode(), 0.0);
        EXPECT_TRUE(near(osg::Vec3d() * transform->getMatrix(), osg::Vec3d(x, 0, 0))) << x;
    }
}

// A translation routed from another transform's own translation: the source
// transform's update, earlier in the same traversal, clears its field's
// changed flag, which is also the routed field's; the routed transform must
// still take the new value.
TEST_F(GroupKindsTest, ATransformFollowsATranslationRoutedFromAnEarlierTransform)
{
    intrusive_ptr<Group3D> root(new Group3D);
    intrusive_ptr<Transform> leader(new Transform), follower(new Transform);
    // The order of the children matters: the leader is updated first and has used up its change by
    // the time the follower's turn comes.
    root->addChild(leader);
    root->addChild(follower);
    follower->translation->connectSameType(leader->translation, true);
    updateAt(root->getOsgNode(), 0.0);
    // Several values in a row show that the follower keeps up frame after frame and does not just
    // take the first one.
    for (float x : {1.0f, 2.0f, 5.0f})
    {
        leader->translation->setValue(Vec3(x, 0, 0));
        updateAt(root->getOsgNode(), 0.0);
        EXPECT_TRUE(near(osg::Vec3d() * leader->getMatrix(), osg::Vec3d(x, 0, 0))) << x;
        // The follower must match after the same traversal; a value that arrives one frame late
        // fails here.
        EXPECT_TRUE(near(osg::Vec3d() * follower->getMatrix(), osg::Vec3d(x, 0, 0))) << x;
    }
}

} // namespace
} // namespace test
} // namespace kivo
