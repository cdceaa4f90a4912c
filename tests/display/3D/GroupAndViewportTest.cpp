// Groups and the viewport without GL: mirroring of children, refused
// children, the viewport's lists, its defaults, field appends, manipulators
// and camera operations, and what is left when a viewport goes away.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/database/engines/Interpolators>
#include <kivo/database/nodes/Path>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Transform>
#include <kivo/display/3D/nodes/Viewpoint>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Group>
#include <osg/LightModel>
#include <osg/NodeCallback>
#include <osg/NodeVisitor>
#include <osgGA/FlightManipulator>
#include <osgGA/TrackballManipulator>
#include <osgUtil/UpdateVisitor>

#include <vector>

namespace kivo
{
namespace test
{
namespace
{

// Builds groups, viewports and viewpoints in code, changes their children or fields, runs update
// and transform passes by hand and reads back child lists, matrices and log texts. A group keeps
// two lists that have to agree, its database children and the children of its scene-graph node, so
// many tests check both. Field values reach the scene-graph matrices in the update traversal, and
// world matrices are formed from those, so the order is update first and computeTransforms second.
// One test draws real frames through the harness to check that order within a frame.
class GroupTest : public DisplayTest
{
};

// The avatar counts as a child of the group but gets no place in the scene graph, so the two
// counts differ by one. An index into one list is therefore not an index into the other.
TEST_F(GroupTest, DisplayChildrenAreMirroredAvatarsOnlyInTheDatabase)
{
    intrusive_ptr<Group3D> group(new Group3D);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    intrusive_ptr<Avatar> avatar(new Avatar);
    osg::Group* drawn = group->getOsgNode()->asGroup();
    EXPECT_TRUE(group->addChild(spy));
    EXPECT_TRUE(group->addChild(avatar));
    EXPECT_EQ(group->getNumChildren(), 2u);
    ASSERT_EQ(drawn->getNumChildren(), 1u);
    EXPECT_EQ(drawn->getChild(0), spy->getOsgNode());
    EXPECT_TRUE(group->removeChild(spy));
    EXPECT_EQ(drawn->getNumChildren(), 0u);
    EXPECT_EQ(group->getNumChildren(), 1u);
}

// Both lists are checked because a refusal that came after one of them had been changed would
// leave them out of step.
TEST_F(GroupTest, RefusedChildIsNeitherListedNorDrawn)
{
    intrusive_ptr<Group3D> group(new Group3D);
    intrusive_ptr<Node> plain(new Node("plain"));
    LogCapture log;
    EXPECT_FALSE(group->addChild(plain));
    EXPECT_EQ(group->getNumChildren(), 0u);
    EXPECT_EQ(group->getOsgNode()->asGroup()->getNumChildren(), 0u);
}

/// Records the scene-graph nodes a traversal reaches, in order; a node
/// named "cut" removes the drawn group's last two children when reached.
class OrderVisitor : public osg::NodeVisitor
{
public:
    // The type lets the same recorder run as an update or as a cull traversal, and the
    // all-children mode keeps switches from hiding nodes.
    OrderVisitor(VisitorType type, osg::Group* group)
        : osg::NodeVisitor(type, osg::NodeVisitor::TRAVERSE_ALL_CHILDREN), _group(group)
    {
    }
    // The node is recorded before its children are visited, so the group itself is the first
    // entry.
    void apply(osg::Node& node) override
    {
        reached.push_back(&node);
        // The removal happens while the group's own loop over its children is still running, which
        // is the situation the test is about.
        if (node.getName() == "cut")
            _group->removeChildren(_group->getNumChildren() - 2, 2);
        traverse(node);
    }
    std::vector<osg::Node*> reached;

private:
    // Not owned; the group has to outlive the visitor.
    osg::Group* _group;
};

TEST_F(GroupTest, EveryTraversalReachesEachDrawnChildOnceInOrder)
{
    for (osg::NodeVisitor::VisitorType type : {osg::NodeVisitor::UPDATE_VISITOR, osg::NodeVisitor::CULL_VISITOR})
    {
        intrusive_ptr<Group3D> group(new Group3D);
        osg::Group* drawn = group->getOsgNode()->asGroup();
        // These references keep the removed children alive, so their addresses can still be
        // compared after the cut.
        std::vector<osg::ref_ptr<osg::Node>> children;
        // More children than a traversal looks ahead, each with an update
        // callback it may look at.
        for (int i = 0; i < 40; ++i)
        {
            children.push_back(new osg::Node);
            children.back()->setUpdateCallback(new osg::NodeCallback);
            drawn->addChild(children.back().get());
        }
        OrderVisitor visitor(type, drawn);
        drawn->accept(visitor);
        // The group itself and its 40 children make 41, which is also why child i is found at i +
        // 1.
        ASSERT_EQ(visitor.reached.size(), 41u) << type;
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(visitor.reached[i + 1], children[i].get()) << type << " child " << i;

        // Children removed by a child reached before them are not reached.
        children[35]->setName("cut");
        OrderVisitor cutting(type, drawn);
        drawn->accept(cutting);
        // Child 35 removes children 38 and 39 before the traversal comes to them. That leaves the
        // group and children 0 to 37, so 39 entries with child 37 as the last.
        ASSERT_EQ(cutting.reached.size(), 39u) << type;
        EXPECT_EQ(cutting.reached.back(), children[37].get()) << type;
    }
}

/// Cuts the last children of a group from its update, once armed.
class CuttingCallback : public osg::NodeCallback
{
public:
    // The count is the number of children taken from the end of the group, which must hold at
    // least that many when the callback is armed.
    CuttingCallback(osg::Group* group, unsigned count) : _group(group), _count(count) {}
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        if (armed)
            _group->removeChildren(_group->getNumChildren() - _count, _count);
        // Disarming after the cut keeps later frames from removing another batch.
        armed = false;
        // A node callback of this kind replaces the node's traversal, so it has to pass the
        // visitor on to the children itself.
        traverse(node, nv);
    }
    bool armed = false;

private:
    osg::Group* _group;
    unsigned _count;
};

// Transform i has x = alpha * i after a frame, so its matrix shows which frame last updated it:
// with alpha 0.5, transform 2000 stands at 1000. A child that was skipped or updated late keeps
// the value of an earlier alpha and is found at once.
TEST_F(GroupTest, LargeGroupUpdatePullsEveryChildFrameAfterFrameAlsoWhenChildrenAreCut)
{
    // More children than a group's update lists without reading ahead,
    // each a transform whose translation is pulled through an interpolator
    // of its own from one shared fraction.
    constexpr int kChildren = 3000;
    constexpr unsigned kCut = 100;
    intrusive_ptr<Group3D> group(new Group3D);
    osg::Group* drawn = group->getOsgNode()->asGroup();
    // All interpolators read this one field, so a single setValue makes each of the 3000
    // transforms due for an update.
    intrusive_ptr<SFFloat> fraction(new SFFloat(OUTPUT, "fraction", nullptr, 0.0f));
    std::vector<intrusive_ptr<Engine>> engines;
    std::vector<intrusive_ptr<Transform>> transforms;
    for (int i = 0; i < kChildren; ++i)
    {
        intrusive_ptr<Engine> interpolator(Interpolator::createInstance(SFVec3::getClassType()));
        // The cast relies on the interpolator having been created for SFVec3, which makes its
        // "next" field of that type.
        static_cast<SFVec3*>(interpolator->getField(INPUT, "next").get())
            ->setValue(kivo::basic::Vec3(static_cast<float>(i), 0.0f, 0.0f));
        interpolator->getField(INPUT, "alpha")->connectSameType(fraction.get(), true);
        intrusive_ptr<Transform> transform(new Transform);
        transform->translation->connectSameType(interpolator->getField(OUTPUT, "out").get(), true);
        ASSERT_TRUE(group->addChild(transform));
        engines.push_back(interpolator);
        // The test's own references keep the cut transforms readable after they have left the
        // scene graph.
        transforms.push_back(transform);
    }
    // A plain node amid them, whose update cuts the last transforms.
    osg::ref_ptr<osg::Node> cutter = new osg::Node;
    osg::ref_ptr<CuttingCallback> cut = new CuttingCallback(drawn, kCut);
    cutter->setUpdateCallback(cut.get());
    // The plain node goes into the scene graph alone, not into the database list. At index 1500 it
    // is reached while half of the transforms are still to come, among them the last 100, which it
    // cuts.
    drawn->insertChild(kChildren / 2, cutter.get());

    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = new osgUtil::UpdateVisitor;
    auto frame = [&](float alpha)
    {
        fraction->setValue(alpha);
        // The same visitor serves each frame, so it is reset before it is used again.
        visitor->reset();
        drawn->accept(*visitor);
    };
    auto expectAt = [&](float alpha, int from, int to)
    {
        // A failed assertion leaves this lambda and not the test, which keeps one wrong frame from
        // printing thousands of failures.
        for (int i = from; i < to; ++i)
            ASSERT_FLOAT_EQ(transforms[i]->getMatrix().getTrans().x(), alpha * static_cast<float>(i)) << i;
    };
    frame(1.0f);
    expectAt(1.0f, 0, kChildren);
    frame(0.5f);
    expectAt(0.5f, 0, kChildren);
    // The cut children are not reached; the others are, in that frame and
    // in the next.
    cut->armed = true;
    frame(0.25f);
    expectAt(0.25f, 0, kChildren - kCut);
    // Transforms 2900 to 2999 were removed before the traversal came to them, so they still show
    // the 0.5 of the frame before. Had the group gone on from a list it had read ahead, they would
    // show 0.25.
    expectAt(0.5f, kChildren - kCut, kChildren);
    frame(0.125f);
    expectAt(0.125f, 0, kChildren - kCut);
    expectAt(0.5f, kChildren - kCut, kChildren);
}

/// A display node whose update takes the group's last children out, as a
/// script run from an update could: the group then holds them no more.
class CuttingNode : public SpyNode
{
public:
    // The group is held by a plain pointer, since it already owns this node and a counted
    // reference back would form a cycle.
    explicit CuttingNode(Group3D* group) : _group(group) {}
    // Plain pointers that do not keep the nodes alive. They must still be children of the group
    // when the update runs.
    std::vector<Node*> victims;

protected:
    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override
    {
        // The base class goes first, so this node's own update is done before the group's list
        // changes.
        SpyNode::osgUpdateNodeCallback(node, nv);
        // The removal goes through the database group, so the node leaves both lists and the group
        // gives up its reference. If that was the last one, the node is destroyed in the middle of
        // the traversal.
        for (Node* victim : victims)
            _group->removeChild(victim);
        // The pointers may already dangle here, so they are dropped before a later update could
        // use them.
        victims.clear();
    }

private:
    Group3D* _group;
};

TEST_F(GroupTest, UpdateRunsOnceForEachChangedChildStillThere)
{
    // A large group's update looks ahead at the nodes, callbacks and
    // display nodes of the children that changed last time: those a child
    // takes out are neither looked at nor updated once gone, whether
    // something else still holds them or not.
    constexpr int kChildren = 2100;
    constexpr int kCutter = 2090;
    // Children 2094 to 2099 are the victims. They come after the cutter at 2090, so the traversal
    // has not reached them when they go, and children 2091 to 2093 in between must still be
    // updated.
    constexpr int kKept = 2094;
    // With held true the test's own references keep the victims alive, so their counters can be
    // read afterwards. With false the removal destroys them.
    for (bool held : {true, false})
    {
        intrusive_ptr<Group3D> group(new Group3D);
        intrusive_ptr<CuttingNode> cutting(new CuttingNode(group.get()));
        std::vector<intrusive_ptr<SpyNode>> spies;
        for (int i = 0; i < kChildren; ++i)
        {
            intrusive_ptr<SpyNode> spy(i == kCutter ? cutting.get() : new SpyNode);
            ASSERT_TRUE(group->addChild(spy));
            spies.push_back(spy);
        }
        osg::ref_ptr<osgUtil::UpdateVisitor> update = new osgUtil::UpdateVisitor;
        update->setFrameStamp(new osg::FrameStamp);
        // The first pass takes every child's first change; the second,
        // with every child changed again, reads ahead for them.
        group->getOsgNode()->accept(*update);
        // The victims are named after the first pass, so that pass updates all the children and
        // removes none.
        for (int i = kKept; i < kChildren; ++i)
            cutting->victims.push_back(spies[i].get());
        for (const intrusive_ptr<SpyNode>& spy : spies)
        {
            spy->value->setValue(5.0f);
            // Resetting the counter makes the checks below count the second pass alone.
            spy->updates = 0;
        }
        // Dropping these entries leaves the group as the holder of the victims, so its removeChild
        // releases them for good.
        if (!held)
            spies.resize(kKept);
        group->getOsgNode()->accept(*update);
        ASSERT_EQ(group->getOsgNode()->asGroup()->getNumChildren(), static_cast<unsigned>(kKept)) << held;
        for (int i = 0; i < kKept; ++i)
            ASSERT_EQ(spies[i]->updates.load(), 1) << held << " child " << i;
        // This loop has nothing to do when the victims were not held, since the list then ends at
        // kKept. In that case the test shows that the traversal gets past destroyed nodes.
        for (std::size_t i = kKept; i < spies.size(); ++i)
            ASSERT_EQ(spies[i]->updates.load(), 0) << held << " child " << i;
    }
}

// The light list serves as a window on which nodes the viewport knows. Nodes that were in the
// group before it joined the viewport, nodes added to it later and nodes in a nested group must
// each be listed once.
TEST_F(GroupTest, ViewportReachesExistingAndLaterChildrenOnce)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Group3D> outer(new Group3D);
    intrusive_ptr<Group3D> inner(new Group3D);
    intrusive_ptr<SpyNode> early(new SpyNode);
    intrusive_ptr<SpyNode> late(new SpyNode);
    intrusive_ptr<SpyNode> deep(new SpyNode);
    outer->addChild(early);
    outer->addChild(inner);
    ASSERT_TRUE(viewport->addChild(outer));
    outer->addChild(late);
    inner->addChild(deep);
    // Adding more children re-announces the group: every spy stays listed once.
    outer->addChild(intrusive_ptr<SpyNode>(new SpyNode));
    // The four are early, late, deep and the unnamed spy added last.
    EXPECT_EQ(viewport->getLightList().size(), 4u);
    EXPECT_TRUE(viewport->getLightList().contains(early.get()));
    EXPECT_TRUE(viewport->getLightList().contains(late.get()));
    EXPECT_TRUE(viewport->getLightList().contains(deep.get()));
    EXPECT_EQ(deep->getViewport3DSET().count(viewport.get()), 1u);

    // Removed from its group, a node leaves the viewport's lists.
    inner->removeChild(deep);
    // The removal took place in the inner group, two levels below the viewport, and still has to
    // reach the viewport's lists and the node's own set of viewports.
    EXPECT_FALSE(viewport->getLightList().contains(deep.get()));
    EXPECT_FALSE(deep->hasViewport());
}

// The spy must be known to the second viewport alone: an entry left in the first would be a plain
// trace of a node that has moved on.
TEST_F(GroupTest, NodeMovedBetweenViewportsLeavesNoStaleEntry)
{
    intrusive_ptr<Viewport3D> first(new Viewport3D);
    intrusive_ptr<Viewport3D> second(new Viewport3D);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    ASSERT_TRUE(first->addChild(spy));
    ASSERT_TRUE(first->removeChild(spy));
    ASSERT_TRUE(second->addChild(spy));
    EXPECT_FALSE(first->getLightList().contains(spy.get()));
    EXPECT_TRUE(second->getLightList().contains(spy.get()));
    EXPECT_EQ(spy->getViewport3DSET().size(), 1u);
    EXPECT_EQ(first->getSceneRoot()->getNumChildren(), 1u); // the default viewpoint only
}

TEST_F(GroupTest, ViewportDestroyedFirstLeavesNoPointerInItsNodes)
{
    intrusive_ptr<Group3D> group(new Group3D);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    // The group is filled before the viewport exists and is held by the test, so group and spy
    // both outlive the viewport.
    group->addChild(spy);
    {
        intrusive_ptr<Viewport3D> viewport(new Viewport3D);
        viewport->addChild(group);
        EXPECT_TRUE(spy->hasViewport());
        viewport->removeChild(group); // the viewport's list holds the spy; let it go with the viewport
        viewport->addChild(group);
    }
    // The group was still a child when the viewport was destroyed, so nobody called removeChild
    // for it. The viewport's own clean-up has to clear the back pointers in the group and in the
    // nodes below it.
    EXPECT_FALSE(group->hasViewport());
    EXPECT_FALSE(spy->hasViewport());
    // The group's container must no longer call into the dead viewport.
    group->addChild(intrusive_ptr<SpyNode>(new SpyNode));
    group->removeChild(spy);
}

class ViewportTest : public DisplayTest
{
};

TEST_F(ViewportTest, NewViewportHasTheDefaultViewpointAvatarAndLightModel)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    ASSERT_EQ(viewport->getNumChildren(), 1u);
    Viewpoint* viewpoint = dynamic_cast<Viewpoint*>(viewport->getChild(0).get());
    ASSERT_NE(viewpoint, nullptr);
    EXPECT_EQ(viewpoint->getName(), "DefaultViewpoint");
    kivo::basic::Quat q = viewpoint->orientation->getValue();
    // A z of -0.7071 with a w of 0.7071 is a turn of -90 degrees about the z axis, since the sine
    // and cosine of half that angle, 45 degrees, are both 0.7071.
    EXPECT_FLOAT_EQ(q[2], -0.707107f);
    EXPECT_FLOAT_EQ(q[3], 0.707107f);
    EXPECT_EQ(viewpoint->getViewport(), viewport.get());

    ASSERT_NE(viewport->getAvatar(), nullptr);
    EXPECT_EQ(viewport->getAvatar()->getName(), "DefaultAvatar");
    Path* path = viewport->getAvatar()->viewpoint->getValue();
    ASSERT_NE(path, nullptr);
    // The avatar's viewpoint field holds a path, and the viewpoint it uses is the last node on
    // that path.
    EXPECT_EQ(path->getTail().get(), viewpoint);

    osg::StateSet* global = viewport->getCamera()->getStateSet();
    EXPECT_EQ(global->getMode(GL_LIGHTING), osg::StateAttribute::ON);
    EXPECT_EQ(global->getMode(GL_RESCALE_NORMAL), osg::StateAttribute::ON);
    EXPECT_EQ(viewport->getLightModel()->getAmbientIntensity(), osg::Vec4(0.2f, 0.2f, 0.2f, 0.0f));
    viewport->ambientColor->setValue(kivo::basic::Vec3(1.0f, 1.0f, 1.0f));
    // The colour field has three components, so the fourth stays 0. The light model follows the
    // field at once, without a frame in between.
    EXPECT_EQ(viewport->getLightModel()->getAmbientIntensity(), osg::Vec4(1.0f, 1.0f, 1.0f, 0.0f));

    EXPECT_EQ(viewport->getSceneDecorator()->getName(), "SceneDecorator");
    EXPECT_EQ(viewport->getSceneDataGroup()->getName(), "SceneData");
    EXPECT_EQ(viewport->getSceneDataGroup()->getChild(0), viewport->getSceneRoot());
    // The scene data group holds the scene root, and the scene root holds the scene-graph nodes of
    // the viewport's children.
    EXPECT_EQ(viewport->getSceneRoot()->getChild(0), viewpoint->getOsgNode());
}

struct ChildCase
{
    const char* name;
    int kind; // 0 null, 1 avatar, 2 plain node, 3 display node
    bool added;
};
KIVO_NAMED_CASE(ChildCase)

class ViewportChildTest : public ViewportTest, public ::testing::WithParamInterface<ChildCase>
{
};

// Unlike a plain group, the viewport refuses an avatar as a child. The counts start at 1 and not 0
// because of the default viewpoint, and both lists must agree for accepted and refused children
// alike.
TEST_P(ViewportChildTest, OnlyDisplayNodesAreAdded)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    // Stays null for kind 0, which is the null child of the first case.
    intrusive_ptr<Node> child;
    switch (GetParam().kind)
    {
    case 1:
        child = new Avatar;
        break;
    case 2:
        child = new Node("plain");
        break;
    case 3:
        child = new SpyNode;
        break;
    default:
        break;
    }
    EXPECT_EQ(viewport->addChild(child), GetParam().added);
    EXPECT_EQ(viewport->getNumChildren(), GetParam().added ? 2u : 1u);
    EXPECT_EQ(viewport->getSceneRoot()->getNumChildren(), GetParam().added ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Children, ViewportChildTest,
                         ::testing::Values(ChildCase{"Null", 0, false}, ChildCase{"Avatar", 1, false},
                                           ChildCase{"PlainNode", 2, false}, ChildCase{"DisplayNode", 3, true}),
                         kivoCaseName);

// Appending a manipulator node creates the key switch on first use and enters the manipulator
// there. The key switch files it under its class name, while the viewport also finds it under the
// name given to the node.
TEST_F(ViewportTest, ManipulatorAppendsFillTheKeySwitchAndTheNamesTable)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->manipulators->push(intrusive_ptr<Node>(new Node("not a manipulator")), true);
    // A node that holds no manipulator must not bring a key switch into being or use up a key, so
    // the first real manipulator still gets 1024.
    EXPECT_EQ(viewport->getKeySwitchMatrixManipulator(), nullptr);
    viewport->manipulators->push(new ManipulatorNode(new osgGA::TrackballManipulator, "Trackball"), true);
    // This one has no name of its own, so it is looked up by its class name further down.
    viewport->manipulators->push(new ManipulatorNode(new osgGA::FlightManipulator), true);
    osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator();
    ASSERT_NE(keySwitch, nullptr);
    ASSERT_EQ(keySwitch->getNumMatrixManipulators(), 2u);
    const auto& keys = keySwitch->getKeyManipMap();
    ASSERT_EQ(keys.count(1024), 1u);
    ASSERT_EQ(keys.count(1025), 1u);
    EXPECT_EQ(keys.at(1024).first, "TrackballManipulator");
    EXPECT_EQ(keys.at(1025).first, "FlightManipulator");
    // The manipulator added first is the current one; adding the second does not change the
    // choice.
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "TrackballManipulator");
    // The key switch is in the handler list once.
    EXPECT_EQ(viewport->getHandlerList().size(), 1u);
    EXPECT_EQ(viewport->getHandlerList()[0].get(), keySwitch);

    // The field is an index counted from 0, so 1 chooses the manipulator filed under key 1025.
    viewport->currentManip->setValue(1);
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "FlightManipulator");
    EXPECT_TRUE(viewport->selectMatrixManipulator("Trackball"));
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "TrackballManipulator");
    EXPECT_EQ(viewport->getMatrixManipulator("FlightManipulator"), keys.at(1025).second.get());

    LogCapture log;
    EXPECT_FALSE(viewport->selectMatrixManipulator("BlockManipulator"));
    EXPECT_EQ(viewport->getMatrixManipulator("BlockManipulator"), nullptr);
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Viewport3D::selectMatrixManipulator : no manipulator named "
                             "\"BlockManipulator\"."));
}

// A key switch handed in by the caller becomes the viewport's own instead of being nested in a new
// one. The trackball added after it must land inside, hence the count of 1.
TEST_F(ViewportTest, AddedKeySwitchIsAdoptedAndLaterManipulatorsGoIntoIt)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    osg::ref_ptr<osgGA::KeySwitchMatrixManipulator> own = new osgGA::KeySwitchMatrixManipulator;
    viewport->addMatrixManipulator(own.get());
    viewport->addMatrixManipulator(new osgGA::TrackballManipulator);
    EXPECT_EQ(viewport->getKeySwitchMatrixManipulator(), own.get());
    EXPECT_EQ(own->getNumMatrixManipulators(), 1u);
}

TEST_F(ViewportTest, OnlyAppendsToTheHandlerFieldsCount)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    osg::ref_ptr<SpyHandler> spy = new SpyHandler("spy");
    viewport->eventHandlers->push(new HandlerNode(spy.get()), true);
    ASSERT_EQ(viewport->getHandlerList().size(), 1u);
    EXPECT_EQ(viewport->getHandlerList()[0].get(), spy.get());
    // The field accepts both this node and the spy node after it, but neither has a handler to
    // give, so the handler list stays at 1 while the field holds three nodes.
    viewport->eventHandlers->push(new HandlerNode(nullptr), true); // a node without a handler
    viewport->eventHandlers->push(intrusive_ptr<Node>(new SpyNode), true);
    EXPECT_EQ(viewport->getHandlerList().size(), 1u);
    // Setting an element is no append: the new node gives nothing, and the
    // node it replaced takes its handler back.
    viewport->eventHandlers->set1Value(0, new HandlerNode(new SpyHandler("set")));
    EXPECT_TRUE(viewport->getHandlerList().empty());
}

// The leaf's world matrix joins both translations, x = 1 from the outer transform and z = 3 from
// the inner one. The viewpoint hangs under the same parents but keeps the identity.
TEST_F(ViewportTest, TransformPassGivesWorldMatricesButNotToViewpoints)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<TestTransform> outer(new TestTransform);
    intrusive_ptr<TestTransform> inner(new TestTransform);
    intrusive_ptr<SpyNode> leaf(new SpyNode);
    intrusive_ptr<Viewpoint> viewpoint(new Viewpoint);
    outer->translation->setValue(kivo::basic::Vec3(1.0f, 0.0f, 0.0f));
    inner->translation->setValue(kivo::basic::Vec3(0.0f, 0.0f, 3.0f));
    outer->addChild(inner);
    inner->addChild(leaf);
    inner->addChild(viewpoint);
    viewport->addChild(outer);
    // The update traversal copies the translation fields into the scene-graph matrices. Without it
    // the transform pass would still find the identity in both.
    viewport->getSceneDataGroup()->accept(*viewport->getUpdateVisitor());
    viewport->computeTransforms();
    osg::Vec3f at = leaf->getTransformMatrix().getTrans();
    EXPECT_FLOAT_EQ(at.x(), 1.0f);
    EXPECT_FLOAT_EQ(at.z(), 3.0f);
    EXPECT_TRUE(viewpoint->getTransformMatrix().isIdentity());
}

TEST_F(ViewportTest, TransformPassFollowsLaterChangesOfShapeAndMatrices)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<TestTransform> outer(new TestTransform);
    intrusive_ptr<SpyNode> leaf(new SpyNode);
    outer->addChild(leaf);
    viewport->addChild(outer);
    auto updateAndPass = [&viewport]
    {
        viewport->getSceneDataGroup()->accept(*viewport->getUpdateVisitor());
        viewport->computeTransforms();
    };
    // This first round settles the pass, so the later ones test how it picks up changes and not
    // how it starts.
    updateAndPass();
    EXPECT_TRUE(leaf->getTransformMatrix().isIdentity());

    // A matrix changed by an update reaches everything below it.
    outer->translation->setValue(kivo::basic::Vec3(2.0f, 0.0f, 0.0f));
    updateAndPass();
    EXPECT_FLOAT_EQ(leaf->getTransformMatrix().getTrans().x(), 2.0f);

    // A pass with nothing changed leaves what a node holds alone.
    leaf->setTransformMatrix(osg::Matrixf::translate(0.0f, 7.0f, 0.0f));
    // The value set by hand is a marker. A pass that wrote the matrix again without need would
    // replace y = 7 by the world matrix, whose y is 0.
    viewport->computeTransforms();
    EXPECT_FLOAT_EQ(leaf->getTransformMatrix().getTrans().y(), 7.0f);

    // A child added later, deeper down, gets its world matrix.
    intrusive_ptr<TestTransform> inner(new TestTransform);
    intrusive_ptr<SpyNode> deep(new SpyNode);
    inner->translation->setValue(kivo::basic::Vec3(0.0f, 0.0f, 5.0f));
    inner->addChild(deep);
    outer->addChild(inner);
    // The new subtree adds z = 5 below an outer transform that has not changed since the last
    // round, so the pass has to notice the new shape as well as new matrices.
    updateAndPass();
    osg::Vec3f at = deep->getTransformMatrix().getTrans();
    EXPECT_FLOAT_EQ(at.x(), 2.0f);
    EXPECT_FLOAT_EQ(at.z(), 5.0f);

    // A removed subtree is not kept alive by the pass: the test's is the
    // one reference left.
    inner->removeChild(deep);
    EXPECT_EQ(deep->useCount(), 1);
}

/// A change of the library's transform before an update and a transform
/// pass, and the world matrix its child then holds (built with OSG's own
/// products).
struct TransformPassCase
{
    const char* name;
    // Applied between two rounds of update and pass. The lambdas in the table capture nothing,
    // which lets them convert to plain function pointers like this one.
    void (*change)(Transform& transform);
    osg::Matrixd (*expected)();
};
KIVO_NAMED_CASE(TransformPassCase)

class TransformPassTest : public ViewportTest, public ::testing::WithParamInterface<TransformPassCase>
{
};

// A first round with an untouched transform comes before the change, so the second round has to
// notice the change by itself.
TEST_P(TransformPassTest, TheChildHoldsTheTransformsWorldMatrix)
{
    const TransformPassCase& c = GetParam();
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Transform> transform(new Transform);
    intrusive_ptr<SpyNode> leaf(new SpyNode);
    transform->addChild(leaf);
    viewport->addChild(transform);
    auto updateAndPass = [&viewport]
    {
        viewport->getSceneDataGroup()->accept(*viewport->getUpdateVisitor());
        viewport->computeTransforms();
    };
    updateAndPass();
    c.change(*transform);
    updateAndPass();
    const osg::Matrixd expected = c.expected();
    const osg::Matrixf& world = leaf->getTransformMatrix();
    // The node holds floats and the expected matrix doubles, so the elements are compared with a
    // tolerance and not for equality.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_NEAR(world(row, column), expected(row, column), 1e-5) << row << "," << column;
}

// Shared by the change and by the expected product, so both sides use the same rotation.
osg::Quat quarterTurnAboutZ()
{
    return osg::Quat(osg::PI_2, osg::Vec3d(0.0, 0.0, 1.0));
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, TransformPassTest,
    ::testing::Values(TransformPassCase{"Translation",
                                        [](Transform& transform)
                                        { transform.translation->setValue(kivo::basic::Vec3(1.0f, 2.0f, 3.0f)); },
                                        [] { return osg::Matrixd::translate(1.0, 2.0, 3.0); }},
                      TransformPassCase{"ScaledAndTurnedAboutACentreThenMoved",
                                        [](Transform& transform)
                                        {
                                            const osg::Quat q = quarterTurnAboutZ();
                                            transform.center->setValue(kivo::basic::Vec3(1.0f, 0.0f, 0.0f));
                                            transform.rotation->setValue(kivo::basic::Quat(q.x(), q.y(), q.z(), q.w()));
                                            transform.scale->setValue(kivo::basic::Vec3(2.0f, 1.0f, 1.0f));
                                            transform.translation->setValue(kivo::basic::Vec3(0.0f, 0.0f, 4.0f));
                                        },
                                        []
                                        {
                                            // OSG applies the leftmost factor first. The point
                                            // (1,0,0) is scaled to (2,0,0), moved to (1,0,0),
                                            // turned to (0,1,0), moved back to (1,1,0) and lifted
                                            // to (1,1,4). The scale comes before the shift to the
                                            // centre, so it works about the origin and only the
                                            // rotation works about the centre.
                                            return osg::Matrixd::scale(2.0, 1.0, 1.0) *
                                                   osg::Matrixd::translate(-1.0, 0.0, 0.0) *
                                                   osg::Matrixd::rotate(quarterTurnAboutZ()) *
                                                   osg::Matrixd::translate(1.0, 0.0, 0.0) *
                                                   osg::Matrixd::translate(0.0, 0.0, 4.0);
                                        }},
                      // The matrix of a scene-graph node bound later is the one read, not
                      // the one the transform last built for its previous node.
                      TransformPassCase{"SceneGraphNodeRebound",
                                        [](Transform& transform) {
                                            transform.setOsgNode(
                                                new osg::MatrixTransform(osg::Matrixd::translate(5.0, 0.0, 0.0)));
                                        },
                                        [] { return osg::Matrixd::translate(5.0, 0.0, 0.0); }}),
    kivoCaseName);

// The pass on FRAME runs before the update traversal copies a transform's
// fields into its scene-graph node; the frame's update must still end with
// the new world matrices, not hand them out one frame late.
TEST_F(ViewportTest, WorldMatricesAreRightInTheFrameThatChangedThem)
{
    KIVO_REQUIRE_DISPLAY();
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Transform> place(new Transform);
    intrusive_ptr<SpyNode> leaf(new SpyNode);
    place->addChild(leaf);
    viewport->addChild(place);
    ViewportHarness harness(viewport.get());
    ASSERT_TRUE(harness.realizeHere());
    // Two frames with nothing changed give a settled starting point, so the identity checked next
    // is no leftover of the first frame.
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_TRUE(leaf->getTransformMatrix().isIdentity());

    place->translation->setValue(kivo::basic::Vec3(3.0f, 0.0f, 0.0f));
    // Exactly one frame is drawn. If the world matrix were handed out a frame late, x would still
    // be 0 here.
    ASSERT_TRUE(harness.stepFrames(1));
    EXPECT_FLOAT_EQ(leaf->getTransformMatrix().getTrans().x(), 3.0f);
}

TEST_F(ViewportTest, CameraOperationsNeedTheKeySwitch)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    Path empty(nullptr, nullptr, nullptr);
    // There is no key switch yet, and the path is empty as well.
    EXPECT_FALSE(viewport->bindToViewpoint(empty));
    intrusive_ptr<Viewpoint> viewpoint(new Viewpoint);
    Path toViewpoint(nullptr, nullptr, nullptr);
    toViewpoint.pushBack(viewpoint.get());
    // This path does end in a viewpoint, so the missing key switch is what makes the call fail.
    EXPECT_FALSE(viewport->setViewpointToCurrentPosition(toViewpoint));

    viewport->addMatrixManipulator(new osgGA::TrackballManipulator);
    intrusive_ptr<TestTransform> parent(new TestTransform);
    parent->translation->setValue(kivo::basic::Vec3(10.0f, 0.0f, 0.0f));
    parent->addChild(viewpoint);
    viewpoint->position->setValue(kivo::basic::Vec3(0.0f, 5.0f, 0.0f));
    viewport->addChild(parent);
    // The parent's translation has to be in its scene-graph matrix before the viewport works with
    // the path.
    viewport->getSceneDataGroup()->accept(*viewport->getUpdateVisitor());

    Path path(nullptr, nullptr, nullptr);
    path.pushBack(parent.get());
    path.pushBack(viewpoint.get());
    // The path runs through the parent, so the camera gets the parent's 10 in x and the
    // viewpoint's own 5 in y.
    EXPECT_TRUE(viewport->bindToViewpoint(path));
    osg::Vec3d eye = viewport->getKeySwitchMatrixManipulator()->getMatrix().getTrans();
    EXPECT_NEAR(eye.x(), 10.0, 1e-4);
    EXPECT_NEAR(eye.y(), 5.0, 1e-4);

    // World position with an empty path, relative to the viewpoint's parent with the path.
    intrusive_ptr<SpyNode> holder(new SpyNode);
    SFVec3 position(INPUT, "p", nullptr);
    SFQuat orientation(INPUT, "o", nullptr);
    viewport->getCurrentPositionAndOrientation(&position, &orientation, empty);
    EXPECT_NEAR(position.getValue()._v[0], 10.0f, 1e-4);
    // Measured from the viewpoint's parent, the camera's x is 10 - 10 = 0 while y stays 5. The
    // orientation may be left out by passing null.
    viewport->getCurrentPositionAndOrientation(&position, nullptr, path);
    EXPECT_NEAR(position.getValue()._v[0], 0.0f, 1e-4);
    EXPECT_NEAR(position.getValue()._v[1], 5.0f, 1e-4);

    // Clearing the position first means that the 5 expected below can come only from the camera,
    // which still stands where the viewpoint was bound.
    viewpoint->position->setValue(kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(viewport->setViewpointToCurrentPosition(path));
    EXPECT_NEAR(viewpoint->position->getValue()._v[1], 5.0f, 1e-4);
    Path toPlain(nullptr, nullptr, nullptr);
    toPlain.pushBack(holder.get());
    // The path's last node is no viewpoint, so the call fails although there is a key switch by
    // now.
    EXPECT_FALSE(viewport->setViewpointToCurrentPosition(toPlain));
}

TEST_F(ViewportTest, SceneModificationWithoutANodeIsAnError)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    LogCapture log;
    // The event names no node, which is the first of the two faulty calls the callback must
    // reject.
    NodeContainerCallbackEvent event(nullptr, nullptr, 0, nullptr);
    Callback* callback = viewport->getCB();
    // The callback is fetched from the viewport and called directly, because the normal way
    // through a container would supply both a listener and a node.
    EXPECT_ANY_THROW(callback->getCbFunction()(static_cast<Listener*>(viewport.get()), &event, nullptr));
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Viewport3D::sceneModifCallback : callBack called with a NULL "
                             "data. This data must be the node added/removed. Exiting."));
    // The second faulty call has no listener, and it must fail with its own message before the
    // event is looked at. Both message texts are compared word for word, so a change to either has
    // to be made here too.
    EXPECT_ANY_THROW(callback->getCbFunction()(nullptr, &event, nullptr));
    EXPECT_TRUE(log.contains("File src/display/3D/Viewport3D (line 340) "
                             "kivo::display::viz3D::Viewport3D::sceneModifCallback : callBack called on a NULL "
                             "viewport3D."));
}

class ViewpointTest : public DisplayTest
{
};

TEST_F(ViewpointTest, DefaultsAndAnUndrawnViewpointMovesAtOnce)
{
    intrusive_ptr<Viewpoint> viewpoint(new Viewpoint);
    EXPECT_FLOAT_EQ(viewpoint->nearClipPlane->getValue(), 0.01f);
    EXPECT_FLOAT_EQ(viewpoint->farClipPlane->getValue(), 10000.0f);
    EXPECT_FLOAT_EQ(viewpoint->focal->getValue(), 45.0f);
    viewpoint->position->setValue(kivo::basic::Vec3(1.0f, 2.0f, 3.0f));
    // The viewpoint belongs to no viewport, so the new value goes straight to its scene-graph node
    // without waiting for an update traversal.
    EXPECT_EQ(viewpoint->getCameraView()->getPosition(), osg::Vec3d(1.0, 2.0, 3.0));
    viewpoint->orientation->setValue(kivo::basic::Quat(0.0f, 0.0f, 1.0f, 0.0f));
    EXPECT_EQ(viewpoint->getCameraView()->getAttitude(), osg::Quat(0.0, 0.0, 1.0, 0.0));
}

// Child 0 is the default viewpoint, the one the avatar uses. Even there, changing the focal or the
// near plane does not touch the projection matrix of the viewport's camera.
TEST_F(ViewpointTest, ProjectionFieldsLeaveTheCameraAlone)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    osg::Matrixd before = viewport->getCamera()->getProjectionMatrix();
    Viewpoint* viewpoint = dynamic_cast<Viewpoint*>(viewport->getChild(0).get());
    viewpoint->focal->setValue(10.0f);
    viewpoint->nearClipPlane->setValue(1.0f);
    EXPECT_EQ(viewport->getCamera()->getProjectionMatrix(), before);
}

TEST_F(ViewpointTest, FirstViewportStaysTheViewpointsViewport)
{
    intrusive_ptr<Viewport3D> first(new Viewport3D);
    intrusive_ptr<Viewport3D> second(new Viewport3D);
    intrusive_ptr<Viewpoint> viewpoint(new Viewpoint);
    first->addChild(viewpoint);
    second->addChild(viewpoint);
    // The second viewport takes the viewpoint as a child too, but it does not replace the first as
    // the one the viewpoint reports.
    EXPECT_EQ(viewpoint->getViewport(), first.get());
}

TEST_F(ViewpointTest, UserTakesOnlyAvatars)
{
    intrusive_ptr<User3D> user(new User3D);
    intrusive_ptr<Avatar> avatar(new Avatar);
    user->avatar->setValue(avatar);
    EXPECT_EQ(user->getAvatar(), avatar.get());
    user->avatar->setValue(intrusive_ptr<Node>(new SpyNode));
    // The wrong kind of node clears the avatar; the earlier one is not kept as a fallback. A null
    // value has the same result.
    EXPECT_EQ(user->getAvatar(), nullptr);
    user->avatar->setValue(intrusive_ptr<Node>());
    EXPECT_EQ(user->getAvatar(), nullptr);
}

TEST_F(ViewpointTest, RelativeViewpointHasNoSceneGraphNode)
{
    intrusive_ptr<RelativeViewpoint> relative(new RelativeViewpoint);
    EXPECT_EQ(relative->getOsgNode(), nullptr);
    relative->convert();
    // Converting must not create a scene-graph node either, so callers have to be ready for null
    // from a display node of this kind.
    EXPECT_EQ(relative->getOsgNode(), nullptr);
    EXPECT_TRUE(relative->active->getValue());
}

TEST_F(ViewpointTest, AddViewpointListsItAndHandsTheViewportPathToTheAvatar)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    Viewpoint* made = viewport->addViewpoint(kivo::basic::Vec3(1, 2, 3), kivo::basic::Quat(), 30.0f);
    EXPECT_TRUE(viewport->getViewpointList().contains(made));
    EXPECT_FLOAT_EQ(made->focal->getValue(), 30.0f);
    // The viewpoint is entered in the viewport's list without becoming a child of anything, so
    // code that looks for it among the viewport's children will not find it.
    EXPECT_TRUE(made->getParents().empty());
    Path* path = viewport->getAvatar()->viewpoint->getValue();
    // No node leads to the new viewpoint, so the avatar's path names nothing: it may be null or
    // empty, and both are accepted.
    EXPECT_TRUE(path == nullptr || path->getSize() == 0);
}

} // namespace
} // namespace test
} // namespace kivo
