// The display node pattern without GL: binding a scene-graph node, the
// update protocol run by an update visitor, and the node's statics.
#include "DisplayTest.h"

#include <kivo/database/detail/PullTrace>
#include <kivo/database/nodes/Path>

#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/viewer/Viewport3D>

#include "nodes/UpdateReadAhead.h"

#include <osg/FrameStamp>
#include <osg/UserDataContainer>
#include <osgUtil/UpdateVisitor>

namespace kivo
{
namespace test
{
namespace
{

/// An update visitor for the next frame.
osg::ref_ptr<osgUtil::UpdateVisitor> nextFrameVisitor()
{
    static int frame = 0;
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = new osgUtil::UpdateVisitor;
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
    stamp->setFrameNumber(++frame);
    visitor->setFrameStamp(stamp.get());
    return visitor;
}

/// Runs one update traversal over a scene-graph subtree.
void updateOnce(osg::Node* root)
{
    root->accept(*nextFrameVisitor());
}

/// Counts its runs and passes the traversal on.
class CountingCallback : public osg::NodeCallback
{
public:
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        ++runs;
        traverse(node, nv);
    }
    int runs = 0;
};

class NodePatternTest : public DisplayTest
{
};

struct BindCase
{
    const char* name;
    bool foreignFirst; // the scene-graph node had a callback before the display node bound it
    bool secondBinder; // a second display node binds the same scene-graph node
    bool unbindFirst;  // the first display node unbinds (else the second)
    int foreignRuns;   // runs of the foreign callback after the unbind, over one update
    int firstUpdates;  // updates of the first display node after the unbind
    int secondUpdates; // updates of the second display node after the unbind
};
KIVO_NAMED_CASE(BindCase)

class BindTest : public NodePatternTest, public ::testing::WithParamInterface<BindCase>
{
};

TEST_P(BindTest, UnbindingLeavesTheOtherCallbacksRunning)
{
    const BindCase& c = GetParam();
    osg::ref_ptr<osg::Group> shared = new osg::Group;
    osg::ref_ptr<CountingCallback> foreign = new CountingCallback;
    if (c.foreignFirst)
        shared->setUpdateCallback(foreign.get());
    intrusive_ptr<SpyNode> first(new SpyNode);
    intrusive_ptr<SpyNode> second(new SpyNode);
    first->setOsgNode(shared.get());
    if (c.secondBinder)
        second->setOsgNode(shared.get());
    (c.unbindFirst ? first : second)->setOsgNode(nullptr);
    int firstBefore = first->updates, secondBefore = second->updates;
    first->value->setValue(first->value->getValue() + 1.0f);
    second->value->setValue(second->value->getValue() + 1.0f);
    if (!shared->getUserData())
        shared->setUserData(new osg::Referenced); // keep the traversal going into the chain
    updateOnce(shared.get());
    EXPECT_EQ(foreign->runs, c.foreignRuns);
    EXPECT_EQ(first->updates - firstBefore, c.firstUpdates);
    EXPECT_EQ(second->updates - secondBefore, c.secondUpdates);
}

INSTANTIATE_TEST_SUITE_P(Binding, BindTest,
                         ::testing::Values(BindCase{"ForeignThenOursUnbound", true, false, true, 1, 0, 0},
                                           BindCase{"OursAloneUnbound", false, false, true, 0, 0, 0},
                                           BindCase{"TwoBindersFirstLeaves", false, true, true, 0, 0, 1},
                                           BindCase{"TwoBindersSecondLeaves", false, true, false, 0, 1, 0},
                                           BindCase{"ForeignTwoBindersFirstLeaves", true, true, true, 1, 0, 1}),
                         kivoCaseName);

TEST_F(NodePatternTest, BindingNestsAfterAnExistingCallbackAndBothRun)
{
    osg::ref_ptr<osg::Group> node = new osg::Group;
    osg::ref_ptr<CountingCallback> foreign = new CountingCallback;
    node->setUpdateCallback(foreign.get());
    intrusive_ptr<SpyNode> spy(new SpyNode);
    spy->setOsgNode(node.get());
    EXPECT_EQ(node->getUpdateCallback(), foreign.get());
    updateOnce(node.get());
    EXPECT_EQ(foreign->runs, 1);
    EXPECT_EQ(spy->updates, 1);
    EXPECT_EQ(Node3D::getKIVONode(node.get()), spy.get());
}

TEST_F(NodePatternTest, UnbindingLeavesNoUserDataAndNoCallback)
{
    intrusive_ptr<SpyNode> spy(new SpyNode);
    osg::ref_ptr<osg::Node> node = spy->getOsgNode();
    spy->setOsgNode(nullptr);
    EXPECT_EQ(node->getUserData(), nullptr);
    EXPECT_EQ(node->getUpdateCallback(), nullptr);
    EXPECT_EQ(spy->getOsgNode(), nullptr);
}

TEST_F(NodePatternTest, NodeWithoutUserDataStopsTheUpdateBelowIt)
{
    intrusive_ptr<SpyNode> parent(new SpyNode);
    intrusive_ptr<SpyNode> child(new SpyNode);
    parent->getOsgNode()->asGroup()->addChild(child->getOsgNode());
    updateOnce(parent->getOsgNode());
    EXPECT_EQ(child->updates, 1);
    child->value->setValue(5.0f);
    parent->value->setValue(5.0f);
    parent->getOsgNode()->setUserData(nullptr);
    updateOnce(parent->getOsgNode());
    EXPECT_EQ(parent->updates, 1);
    EXPECT_EQ(child->updates, 1);
}

/// How the update goes on past a display node's scene-graph node: the
/// visitor's traversal mode decides whether a child below it updates, and
/// a callback nested after the display node's runs in between.
struct TraversalCase
{
    const char* name;
    osg::NodeVisitor::TraversalMode mode;
    bool nestedAfter; // a counting callback is nested after the parent's
    int nestedRuns;
    int childUpdates;
};
KIVO_NAMED_CASE(TraversalCase)

class TraversalTest : public NodePatternTest, public ::testing::WithParamInterface<TraversalCase>
{
};

TEST_P(TraversalTest, ModeAndNestedCallbackDecideWhatUpdatesBelow)
{
    const TraversalCase& c = GetParam();
    intrusive_ptr<SpyNode> parent(new SpyNode);
    intrusive_ptr<SpyNode> child(new SpyNode);
    parent->getOsgNode()->asGroup()->addChild(child->getOsgNode());
    osg::ref_ptr<CountingCallback> nested = new CountingCallback;
    if (c.nestedAfter)
        parent->getOsgNode()->getUpdateCallback()->addNestedCallback(nested.get());
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = nextFrameVisitor();
    visitor->setTraversalMode(c.mode);
    parent->getOsgNode()->accept(*visitor);
    EXPECT_EQ(parent->updates, 1);
    EXPECT_EQ(nested->runs, c.nestedRuns);
    EXPECT_EQ(child->updates, c.childUpdates);
}

INSTANTIATE_TEST_SUITE_P(
    Traversal, TraversalTest,
    ::testing::Values(TraversalCase{"AllChildren", osg::NodeVisitor::TRAVERSE_ALL_CHILDREN, false, 0, 1},
                      TraversalCase{"ActiveChildren", osg::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN, false, 0, 1},
                      TraversalCase{"None", osg::NodeVisitor::TRAVERSE_NONE, false, 0, 0},
                      TraversalCase{"AllChildrenThroughNested", osg::NodeVisitor::TRAVERSE_ALL_CHILDREN, true, 1, 1},
                      TraversalCase{"NoneThroughNested", osg::NodeVisitor::TRAVERSE_NONE, true, 1, 0}),
    kivoCaseName);

/// What osg's run() hands the display node's update callback: a node and a
/// node visitor run the update; anything else only goes on as
/// osg::Callback::traverse does, which has no node to traverse then.
struct RunCase
{
    const char* name;
    bool node;    // the object is the scene-graph node (else null)
    bool visitor; // the data is an update visitor (else a plain object)
    bool answer;
    int updates;
};
KIVO_NAMED_CASE(RunCase)

class RunTest : public NodePatternTest, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(RunTest, OnlyANodeAndAVisitorRunTheUpdate)
{
    const RunCase& c = GetParam();
    intrusive_ptr<SpyNode> spy(new SpyNode);
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = nextFrameVisitor();
    osg::ref_ptr<osg::Object> plain = new osg::DefaultUserDataContainer;
    osg::Object* data = c.visitor ? static_cast<osg::Object*>(visitor.get()) : plain.get();
    osg::Callback* callback = spy->getOsgNode()->getUpdateCallback();
    EXPECT_EQ(callback->run(c.node ? spy->getOsgNode() : nullptr, data), c.answer);
    EXPECT_EQ(spy->updates, c.updates);
}

INSTANTIATE_TEST_SUITE_P(Run, RunTest,
                         ::testing::Values(RunCase{"NodeAndVisitor", true, true, true, 1},
                                           RunCase{"NodeAndPlainObject", true, false, false, 0},
                                           RunCase{"NoNode", false, true, false, 0}),
                         kivoCaseName);

/// A spy of a kind that has a large group read ahead after its changes.
class EagerSpyNode : public SpyNode
{
public:
    EagerSpyNode() { kivo::display::viz3D::detail::UpdateReadAhead::whenChanged(*this); }
};

/// What an update tells a large group's traversal of the work it did: an
/// update that took a change counts as work only for a kind that asks for
/// the read-ahead then (the others' updates stay as osg::Group's).
struct NotedChangeCase
{
    const char* name;
    enum Kind
    {
        kPlain,
        kEager,
        kAnimation
    } kind;
    bool changed; // a change is pending before the update
    bool noted;
};
KIVO_NAMED_CASE(NotedChangeCase)

class NotedChangeTest : public NodePatternTest, public ::testing::WithParamInterface<NotedChangeCase>
{
};

TEST_P(NotedChangeTest, OnlyKindsThatAskNoteATakenChange)
{
    const NotedChangeCase& c = GetParam();
    intrusive_ptr<Node3D> node;
    if (c.kind == NotedChangeCase::kAnimation)
        node = new kivo::display::viz3D::Animation;
    else
        node = c.kind == NotedChangeCase::kEager ? new EagerSpyNode : new SpyNode;
    if (!c.changed)
        updateOnce(node->getOsgNode());
    ASSERT_EQ(node->isUpdatePending(), c.changed);
    database::detail::PullTrace trace;
    {
        database::detail::PullTraceScope scope;
        updateOnce(node->getOsgNode());
        trace = scope.trace;
    }
    EXPECT_EQ(trace.changed, c.noted);
    EXPECT_EQ(trace.count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Noting, NotedChangeTest,
                         ::testing::Values(NotedChangeCase{"PlainChanged", NotedChangeCase::kPlain, true, false},
                                           NotedChangeCase{"PlainUnchanged", NotedChangeCase::kPlain, false, false},
                                           NotedChangeCase{"EagerChanged", NotedChangeCase::kEager, true, true},
                                           NotedChangeCase{"EagerUnchanged", NotedChangeCase::kEager, false, false},
                                           NotedChangeCase{"AnimationChanged", NotedChangeCase::kAnimation, true,
                                                           true}),
                         kivoCaseName);

/// What a test does to a bound display node's scene-graph node, which has
/// another bound display node's node below it, between two updates.
struct UserDataCase
{
    const char* name;
    void (*alter)(osg::Node* node);
    bool nodeUpdates;  // the display node bound to the altered node updates
    bool childUpdates; // the display node below it updates
};
KIVO_NAMED_CASE(UserDataCase)

class UserDataTest : public NodePatternTest, public ::testing::WithParamInterface<UserDataCase>
{
};

TEST_P(UserDataTest, TheUpdateFollowsTheUserDataOfTheNode)
{
    const UserDataCase& c = GetParam();
    intrusive_ptr<SpyNode> parent(new SpyNode);
    intrusive_ptr<SpyNode> child(new SpyNode);
    parent->getOsgNode()->asGroup()->addChild(child->getOsgNode());
    updateOnce(parent->getOsgNode());
    const int parentBefore = parent->updates, childBefore = child->updates;
    parent->value->setValue(5.0f);
    child->value->setValue(5.0f);
    c.alter(parent->getOsgNode());
    updateOnce(parent->getOsgNode());
    EXPECT_EQ(parent->updates - parentBefore, c.nodeUpdates ? 1 : 0);
    EXPECT_EQ(child->updates - childBefore, c.childUpdates ? 1 : 0);
}

/// A plain container holding data.
osg::DefaultUserDataContainer* plainContainer(osg::Referenced* data)
{
    osg::DefaultUserDataContainer* container = new osg::DefaultUserDataContainer;
    container->setUserData(data);
    return container;
}

INSTANTIATE_TEST_SUITE_P(
    UserData, UserDataTest,
    ::testing::Values(
        UserDataCase{"Untouched", [](osg::Node*) {}, true, true},
        UserDataCase{"DataRemoved", [](osg::Node* node) { node->setUserData(nullptr); }, false, false},
        UserDataCase{"DataRemovedInItsContainer",
                     [](osg::Node* node) { node->getUserDataContainer()->setUserData(nullptr); }, false, false},
        UserDataCase{"OtherData", [](osg::Node* node) { node->setUserData(new osg::Referenced); }, false, true},
        UserDataCase{"OtherDataThenTheBackPointerAgain",
                     [](osg::Node* node)
                     {
                         osg::ref_ptr<osg::Referenced> back = node->getUserData();
                         node->setUserData(new osg::Referenced);
                         node->setUserData(back.get());
                     },
                     true, true},
        UserDataCase{"ContainerRemoved", [](osg::Node* node) { node->setUserDataContainer(nullptr); }, false, false},
        UserDataCase{"EmptyContainerPutInstead",
                     [](osg::Node* node) { node->setUserDataContainer(new osg::DefaultUserDataContainer); }, false,
                     false},
        UserDataCase{"ContainerOfOtherDataPutInstead",
                     [](osg::Node* node) { node->setUserDataContainer(plainContainer(new osg::Referenced)); }, false,
                     true},
        UserDataCase{"ContainerOfTheBackPointerPutInstead",
                     [](osg::Node* node) { node->setUserDataContainer(plainContainer(node->getUserData())); }, true,
                     true},
        UserDataCase{"ContainerPutBackAfterAnother",
                     [](osg::Node* node)
                     {
                         osg::ref_ptr<osg::UserDataContainer> own = node->getUserDataContainer();
                         node->setUserDataContainer(new osg::DefaultUserDataContainer);
                         node->setUserDataContainer(own.get());
                     },
                     true, true},
        UserDataCase{"ContainerEmptiedWhileAwayThenPutBack",
                     [](osg::Node* node)
                     {
                         osg::ref_ptr<osg::UserDataContainer> own = node->getUserDataContainer();
                         node->setUserDataContainer(plainContainer(node->getUserData()));
                         own->setUserData(nullptr);
                         node->setUserDataContainer(own.get());
                     },
                     false, false}),
    kivoCaseName);

/// The user-data container a scene-graph node has before a display node
/// binds it.
struct ContainerCase
{
    const char* name;
    bool container;  // the node has a plain container
    bool heldByTest; // the test holds that container too
};
KIVO_NAMED_CASE(ContainerCase)

class ContainerTest : public NodePatternTest, public ::testing::WithParamInterface<ContainerCase>
{
};

TEST_P(ContainerTest, BindingKeepsWhatTheNodeCarriedAndUnbindingStopsTheUpdates)
{
    const ContainerCase& c = GetParam();
    osg::ref_ptr<osg::Group> node = new osg::Group;
    osg::ref_ptr<osg::UserDataContainer> held;
    if (c.container)
    {
        node->addDescription("carried");
        if (c.heldByTest)
            held = node->getUserDataContainer();
    }
    intrusive_ptr<SpyNode> spy(new SpyNode);
    spy->setOsgNode(node.get());
    EXPECT_EQ(Node3D::getKIVONode(node.get()), spy.get());
    if (held.valid())
    {
        EXPECT_EQ(node->getUserDataContainer(), held.get());
    }
    EXPECT_EQ(node->getDescriptions(),
              c.container ? osg::Node::DescriptionList{"carried"} : osg::Node::DescriptionList{});
    updateOnce(node.get());
    const int before = spy->updates;
    spy->value->setValue(3.0f);
    updateOnce(node.get());
    EXPECT_EQ(spy->updates, before + 1);
    EXPECT_FLOAT_EQ(spy->copied, 3.0f);

    // Unbound, the node keeps neither the back pointer nor the update.
    spy->setOsgNode(nullptr);
    spy->value->setValue(4.0f);
    node->setUpdateCallback(nullptr);
    updateOnce(node.get());
    EXPECT_EQ(Node3D::getKIVONode(node.get()), nullptr);
    EXPECT_EQ(spy->updates, before + 1);
}

INSTANTIATE_TEST_SUITE_P(Binding, ContainerTest,
                         ::testing::Values(ContainerCase{"NoContainer", false, false},
                                           ContainerCase{"PlainContainer", true, false},
                                           ContainerCase{"ContainerHeldElsewhere", true, true}),
                         kivoCaseName);

TEST_F(NodePatternTest, RebindingMovesTheBackPointerAndTheUpdate)
{
    intrusive_ptr<SpyNode> spy(new SpyNode);
    osg::ref_ptr<osg::Node> old = spy->getOsgNode();
    osg::ref_ptr<osg::Group> fresh = new osg::Group;
    spy->setOsgNode(fresh.get());
    EXPECT_EQ(Node3D::getKIVONode(old.get()), nullptr);
    EXPECT_EQ(Node3D::getKIVONode(fresh.get()), spy.get());
    updateOnce(fresh.get());
    const int before = spy->updates;
    spy->value->setValue(2.0f);
    updateOnce(old.get());
    EXPECT_EQ(spy->updates, before);
    updateOnce(fresh.get());
    EXPECT_EQ(spy->updates, before + 1);
}

/// How a display node goes while its scene-graph node stays in a scene.
struct PatternReleaseCase
{
    const char* name;
    bool shallowCopy;  // the scene holds a shallow copy (sharing callback and container) instead
    bool secondBinder; // another display node is bound to the node too
};
KIVO_NAMED_CASE(PatternReleaseCase)

class ReleaseTest : public NodePatternTest, public ::testing::WithParamInterface<PatternReleaseCase>
{
};

TEST_P(ReleaseTest, TheSceneGraphNodeOutlivesItsDisplayNode)
{
    const PatternReleaseCase& c = GetParam();
    intrusive_ptr<SpyNode> spy(new SpyNode);
    intrusive_ptr<SpyNode> second(new SpyNode);
    intrusive_ptr<SpyNode> below(new SpyNode);
    osg::Node* bound = spy->getOsgNode();
    if (c.secondBinder)
        second->setOsgNode(bound);
    bound->asGroup()->addChild(below->getOsgNode());
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    scene->addChild(c.shallowCopy ? static_cast<osg::Node*>(bound->clone(osg::CopyOp::SHALLOW_COPY)) : bound);
    updateOnce(scene.get());
    const int secondBefore = second->updates, belowBefore = below->updates;
    // Pending changes at the release: nothing may reach the freed node (ASan).
    spy->value->setValue(6.0f);
    second->value->setValue(6.0f);
    below->value->setValue(6.0f);
    osg::ref_ptr<osg::Node> kept = bound;
    spy = nullptr;
    updateOnce(scene.get());
    EXPECT_EQ(Node3D::getKIVONode(kept.get()), c.secondBinder ? second.get() : nullptr);
    EXPECT_EQ(second->updates - secondBefore, c.secondBinder && !c.shallowCopy ? 1 : 0);
    EXPECT_EQ(below->updates - belowBefore, c.secondBinder || !c.shallowCopy ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Release, ReleaseTest,
                         ::testing::Values(PatternReleaseCase{"NodeInTheScene", false, false},
                                           PatternReleaseCase{"NodeWithASecondBinder", false, true},
                                           PatternReleaseCase{"ShallowCopyInTheScene", true, false},
                                           PatternReleaseCase{"ShallowCopyWithASecondBinder", true, true}),
                         kivoCaseName);

TEST_F(NodePatternTest, NodeMovedBetweenViewportsUpdatesOnlyInTheOneShowingIt)
{
    intrusive_ptr<Viewport3D> first(new Viewport3D);
    intrusive_ptr<Viewport3D> second(new Viewport3D);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    ASSERT_TRUE(first->addChild(spy));
    updateOnce(first->getSceneRoot());
    ASSERT_TRUE(first->removeChild(spy));
    ASSERT_TRUE(second->addChild(spy));
    const int before = spy->updates;
    spy->value->setValue(7.0f);
    updateOnce(first->getSceneRoot());
    EXPECT_EQ(spy->updates, before);
    updateOnce(second->getSceneRoot());
    EXPECT_EQ(spy->updates, before + 1);
    EXPECT_FLOAT_EQ(spy->copied, 7.0f);
    EXPECT_EQ(Node3D::getKIVONode(spy->getOsgNode()), spy.get());
}

TEST_F(NodePatternTest, OnlyChangedFieldsAreCopiedAndTheirFlagsCleared)
{
    intrusive_ptr<SpyNode> spy(new SpyNode);
    updateOnce(spy->getOsgNode());
    EXPECT_EQ(spy->valueCopies, 1); // every field is copied by the first update
    EXPECT_EQ(spy->otherCopies, 1);
    spy->value->setValue(2.5f);
    updateOnce(spy->getOsgNode());
    EXPECT_EQ(spy->valueCopies, 2);
    EXPECT_EQ(spy->otherCopies, 1);
    EXPECT_FLOAT_EQ(spy->copied, 2.5f);
    EXPECT_FALSE(spy->value->hasChanged());
    // Nothing changed: the node is not even asked.
    int updates = spy->updates;
    updateOnce(spy->getOsgNode());
    EXPECT_EQ(spy->updates, updates);
    EXPECT_FALSE(spy->isUpdatePending());
}

/// The update of the class comment: the flag taken and the value read while
/// the node's fields are held.
class HeldCopyNode : public Node3D
{
public:
    HeldCopyNode()
    {
        value = new SFFloat(INPUT, "value", this, 1.0f);
        setOsgNode(new osg::Group);
        markFieldsChanged();
    }
    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override
    {
        Node3D::osgUpdateNodeCallback(node, nv);
        ScopedFieldsLock hold(this);
        if (!takeChanged(value))
            return;
        ++copies;
        copied = heldValue(value);
    }
    using Node3D::requestUpdate;
    SFFloat* value;
    int copies = 0;
    float copied = 0.0f;
};

struct HeldCopyCase
{
    const char* name;
    bool routed;          // the watched field is routed from another node's field
    bool sourceFlagStays; // the written field's changed flag after the update
};
KIVO_NAMED_CASE(HeldCopyCase)

class HeldCopyTest : public NodePatternTest, public ::testing::WithParamInterface<HeldCopyCase>
{
};

TEST_P(HeldCopyTest, AChangeIsCopiedOnceWithItsValue)
{
    const HeldCopyCase& c = GetParam();
    intrusive_ptr<HeldCopyNode> node(new HeldCopyNode);
    intrusive_ptr<HeldCopyNode> source(new HeldCopyNode);
    if (c.routed)
        node->value->connect(source->value, true);
    updateOnce(node->getOsgNode());
    const int copies = node->copies;
    SFFloat* written = c.routed ? source->value : node->value;
    written->setValue(3.5f);
    updateOnce(node->getOsgNode());
    EXPECT_EQ(node->copies, copies + 1);
    EXPECT_FLOAT_EQ(node->copied, 3.5f);
    // A routed field's flag is its source's: the update does not clear it.
    EXPECT_EQ(written->hasChanged(), c.sourceFlagStays);
    if (!c.routed)
    {
        // Taken: the next update of an unchanged node copies nothing.
        node->requestUpdate();
        updateOnce(node->getOsgNode());
        EXPECT_EQ(node->copies, copies + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Pattern, HeldCopyTest,
                         ::testing::Values(HeldCopyCase{"UnroutedField", false, false},
                                           HeldCopyCase{"RoutedField", true, true}),
                         kivoCaseName);

TEST_F(NodePatternTest, WatchedFieldTakenOutOfTheNodeStaysSafeToHold)
{
    // The update holds the watched fields from a list of its own: a field
    // the container let go of must still be there to lock (ASan).
    intrusive_ptr<SpyNode> spy(new SpyNode);
    updateOnce(spy->getOsgNode());
    spy->removeField(INPUT, "other");
    spy->value->setValue(4.0f);
    spy->other->setValue(1.0f);
    updateOnce(spy->getOsgNode());
    EXPECT_FLOAT_EQ(spy->copied, 4.0f);
}

TEST_F(NodePatternTest, NodeMaskOfAnUndrawnNodeAppliesAtOnce)
{
    intrusive_ptr<SpyNode> spy(new SpyNode);
    spy->nodeMask->setValue(0x5u);
    EXPECT_EQ(spy->getOsgNode()->getNodeMask(), 0x5u);
    spy->setName("renamed");
    EXPECT_EQ(spy->getOsgNode()->getName(), "renamed");
}

TEST_F(NodePatternTest, NodeMaskOfADrawnNodeArrivesWithTheUpdateAndStays)
{
    // A drawn node takes its mask in the update traversal only: a mask
    // set on the scene-graph node meanwhile (a debug tool's) stands until
    // the field changes again, and updates for other fields leave it.
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    ASSERT_TRUE(viewport->addChild(spy));
    updateOnce(viewport->getSceneRoot());
    spy->nodeMask->setValue(0x5u);
    EXPECT_NE(spy->getOsgNode()->getNodeMask(), 0x5u);
    updateOnce(viewport->getSceneRoot());
    EXPECT_EQ(spy->getOsgNode()->getNodeMask(), 0x5u);
    spy->getOsgNode()->setNodeMask(0x9u);
    spy->value->setValue(3.0f);
    updateOnce(viewport->getSceneRoot());
    EXPECT_FLOAT_EQ(spy->copied, 3.0f);
    EXPECT_EQ(spy->getOsgNode()->getNodeMask(), 0x9u);
    spy->nodeMask->setValue(0x6u);
    spy->value->setValue(4.0f);
    updateOnce(viewport->getSceneRoot());
    EXPECT_EQ(spy->getOsgNode()->getNodeMask(), 0x6u);
    EXPECT_FLOAT_EQ(spy->copied, 4.0f);
}

TEST_F(NodePatternTest, NodeMadeFromTheTypeNameHasNoSceneGraphNode)
{
    intrusive_ptr<Object> made = Type::createInstanceOfClass("Node3D");
    Node3D* node = dynamic_cast<Node3D*>(made.get());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getOsgNode(), nullptr);
    node->setName("plain");
    node->nodeMask->setValue(0u);
    EXPECT_EQ(node->getName(), "plain");
    EXPECT_EQ(node->getOsgNode(), nullptr);
}

TEST_F(NodePatternTest, WriteGivesTheNodeName)
{
    intrusive_ptr<SpyNode> spy(new SpyNode);
    spy->setName("probe");
    std::ostringstream out;
    spy->write(out);
    EXPECT_EQ(out.str(), "Node Name : probe");
}

TEST_F(NodePatternTest, PathsBetweenTheDatabaseAndTheSceneGraph)
{
    intrusive_ptr<TestTransform> outer(new TestTransform);
    intrusive_ptr<TestTransform> inner(new TestTransform);
    outer->translation->setValue(kivo::basic::Vec3(1.0f, 0.0f, 0.0f));
    inner->translation->setValue(kivo::basic::Vec3(0.0f, 2.0f, 0.0f));
    outer->addChild(inner);
    updateOnce(outer->getOsgNode());

    Path path(nullptr, nullptr, nullptr);
    path.pushBack(outer.get());
    path.pushBack(inner.get());
    osg::Matrixd world = Node3D::getOSGMatrix(path);
    EXPECT_NEAR(world.getTrans().x(), 1.0, 1e-6);
    EXPECT_NEAR(world.getTrans().y(), 2.0, 1e-6);

    std::vector<osg::Node*> nodes{new osg::Group, outer->getOsgNode(), inner->getOsgNode()};
    std::unique_ptr<Path> back(Node3D::getKIVOPath(nodes));
    ASSERT_EQ(back->getSize(), 2);
    EXPECT_EQ(back->getTail().get(), inner.get());
    nodes[0]->ref();
    nodes[0]->unref();
}

TEST_F(NodePatternTest, NonDisplayNodesInAPathAreSkippedWithAWarning)
{
    intrusive_ptr<Node> plain(new Node("plain"));
    intrusive_ptr<Node> other(new Node("other"));
    Path path(nullptr, nullptr, nullptr);
    path.pushBack(plain.get());
    path.pushBack(other.get());
    LogCapture log;
    osg::Matrixd world = Node3D::getOSGMatrix(path);
    EXPECT_TRUE(world.isIdentity());
    std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "WARNING: kivo::display::viz3D::Node3D::getOSGPath : A node noo 3D was found in the kivo "
                           "path. It won't be added tothe osg NodePath.");
}

/// A spy that lets the test watch fields of its own choosing.
class WatchingSpy : public SpyNode
{
public:
    using Node3D::watchField;
};

TEST_F(NodePatternTest, AWatchedFieldTakenOutOfTheNodeSurvivesTheNextWatch)
{
    intrusive_ptr<WatchingSpy> node(new WatchingSpy);
    node->watchField(new SFFloat(INPUT, "extra", node.get(), 0.0f));
    // The node's watch list now holds the only reference to the field taken out.
    node->removeField(INPUT, "extra");
    SFFloat* late = new SFFloat(INPUT, "late", node.get(), 0.0f);
    node->watchField(late);
    updateOnce(node->getOsgNode());
    int before = node->updates;
    late->setValue(1.0f);
    updateOnce(node->getOsgNode());
    EXPECT_EQ(node->updates, before + 1);
}

} // namespace
} // namespace test
} // namespace kivo
