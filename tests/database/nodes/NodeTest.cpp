/*
 * Exercises nodes and node containers: naming and types, parent links, which children a container
 * admits, the callbacks it sends, lookup, locking of iterators and tree printing. Tests build
 * small graphs with makeNode() and makeGroup() and observe them from three sides: return values,
 * log lines held by a LogCapture, and events recorded by an EventLog. Types must be initialised
 * before the first node is made; the fixture does this through initNodes(), and the one plain TEST
 * calls it itself. A capture or event log is created after the steps whose output does not matter,
 * so its contents can be compared exactly.
 */
#include "NodeTestSupport.h"

#include <kivo/database/nodes/Session>
#include <kivo/database/nodes/User>

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <thread>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

class NodeTest : public testing::Test
{
protected:
    // Runs before each test in the same process, so everything initNodes() calls has to tolerate
    // being initialised again.
    void SetUp() override { initNodes(); }
};

TEST_F(NodeTest, NewNodeIsNamedMultiInstantiableAndOfTypeNode)
{
    NodePtr unnamed(new Node);
    NodePtr named = makeNode("Lamp");
    EXPECT_EQ(unnamed->getName(), "");
    EXPECT_EQ(named->getName(), "Lamp");
    EXPECT_TRUE(named->isMultiInstantiable());
    EXPECT_TRUE(named->getParents().empty());
    EXPECT_EQ(named->getType(), Node::getClassType());
    EXPECT_STREQ(Node::getClassType()->getName(), "Node");
    EXPECT_EQ(Node::getClassType()->getParentType(), Object::getClassType());
}

TEST_F(NodeTest, SetNameReplacesTheName)
{
    NodePtr node = makeNode("a");
    node->setName("b");
    EXPECT_EQ(node->getName(), "b");
}

TEST_F(NodeTest, CreatedByNameNodesAndGroupsHaveTheirTypes)
{
    boost::intrusive_ptr<Object> node = Type::createInstanceOfClass("Node");
    // Asked for as "GROUP" although the type calls itself "group" below: creation by name must not
    // depend on this difference in case.
    boost::intrusive_ptr<Object> group = Type::createInstanceOfClass("GROUP");
    // An ASSERT, because both pointers are dereferenced from here on.
    ASSERT_TRUE(node && group);
    EXPECT_EQ(node->getType(), Node::getClassType());
    EXPECT_EQ(group->getType(), Group::getClassType());
    EXPECT_STREQ(Group::getClassType()->getName(), "group");
    EXPECT_EQ(Group::getClassType()->getParentType(), Node::getClassType());
    // A group made by name accepts every node.
    EXPECT_TRUE(dynamic_cast<Group*>(group.get())->addChild(makeNode("x")));
}

TEST_F(NodeTest, ConstructorWithAParentRecordsTheLinkOnly)
{
    GroupPtr parent = makeGroup("p");
    // The constructor fills in the child's side of the link and nothing else. A caller who wants
    // the group to list and hold the child still has to use addChild().
    NodePtr child(new Node(parent.get(), "c"));
    EXPECT_EQ(child->getParents(), std::set<Node*>{parent.get()});
    EXPECT_EQ(parent->getNumChildren(), 0u);
}

TEST_F(NodeTest, ConstructorWithAPlainParentLogsAndStillBuildsTheNode)
{
    NodePtr plain = makeNode("plain");
    LogCapture capture;
    // A parent that is no NodeContainer cannot be linked. The constructor reports it through
    // addParent() and carries on, so the caller gets a usable node without parents rather than an
    // exception.
    NodePtr child(new Node(plain.get(), "c"));
    EXPECT_EQ(
        capture.messages(),
        std::vector<std::string>{"ERROR: kivo::database::Node::addParent : The given node is not a NodeContainer"});
    EXPECT_TRUE(child->isMultiInstantiable());
    EXPECT_EQ(child->getName(), "c");
    EXPECT_TRUE(child->getParents().empty());
}

TEST_F(NodeTest, RemoveParentNamesBothNodesWhenNotAParent)
{
    GroupPtr group = makeGroup("G");
    NodePtr node = makeNode("n");
    NodePtr plain = makeNode("plain");
    LogCapture capture;
    // Two refusals with different reasons: the group could be a parent but is not one of this
    // node, while the plain node could never be one. Both return false and log.
    EXPECT_FALSE(node->removeParent(group.get()));
    EXPECT_FALSE(node->removeParent(plain.get()));
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "ERROR: kivo::database::Node::removeParent : The given node Gis not a parent of n",
                  "ERROR: kivo::database::Node::removeParent : The given node is not a NodeContainer"}));
    // Adding the same parent again succeeds but keeps a single link, so one removeParent() is
    // enough to empty the set.
    EXPECT_TRUE(node->addParent(group.get()));
    EXPECT_TRUE(node->addParent(group.get()));
    EXPECT_EQ(node->getParents().size(), 1u);
    EXPECT_TRUE(node->removeParent(group.get()));
    EXPECT_TRUE(node->getParents().empty());
}

// A node keeps its first parent apart from the others: removing any of
// several, the first included, leaves exactly the rest.
TEST_F(NodeTest, SeveralParentsComeAndGoInAnyOrder)
{
    std::vector<GroupPtr> groups{makeGroup("a"), makeGroup("b"), makeGroup("c"), makeGroup("d")};
    NodePtr node = makeNode("n");
    std::set<Node*> expected;
    for (const GroupPtr& group : groups)
    {
        EXPECT_TRUE(node->addParent(group.get()));
        expected.insert(group.get());
    }
    EXPECT_EQ(node->getParents(), expected);
    // Takes a, then c, d and b. The sets left are {b, c, d}, {b, d}, {b} and {}, which covers
    // losing the first parent while others remain, a middle one, the last one and the sole
    // survivor.
    for (std::size_t i : {std::size_t(0), std::size_t(2), std::size_t(3), std::size_t(1)})
    {
        EXPECT_TRUE(node->removeParent(groups[i].get()));
        expected.erase(groups[i].get());
        EXPECT_EQ(node->getParents(), expected);
    }
    // A node whose parents have all gone must accept a new one as if it were fresh.
    EXPECT_TRUE(node->addParent(groups[2].get()));
    EXPECT_EQ(node->getParents(), std::set<Node*>{groups[2].get()});
}

TEST_F(NodeTest, UserAndSessionRegisterUnderNode)
{
    // User is not among the types initNodes() sets up, so it is registered here before being
    // created by name.
    User::init();
    boost::intrusive_ptr<Object> user = Type::createInstanceOfClass("User");
    ASSERT_TRUE(user);
    EXPECT_STREQ(user->getType()->getName(), "User");
    EXPECT_EQ(dynamic_cast<User*>(user.get())->getName(), "");
    boost::intrusive_ptr<Object> session(Session::createInstance());
    ASSERT_TRUE(session);
    // Read after the first createInstance(), since this test makes no separate init call for
    // Session; the pointer must be set by now.
    Type* sessionType = Session::getClassType();
    ASSERT_NE(sessionType, nullptr);
    EXPECT_STREQ(sessionType->getName(), "Session");
    EXPECT_EQ(sessionType->getParentType(), Node::getClassType());
    EXPECT_EQ(session->getType(), sessionType);
    // A second instance must not register the type again: the type pointer has to stay the same
    // one, or type comparisons made earlier would stop holding.
    boost::intrusive_ptr<Object> again(Session::createInstance());
    EXPECT_EQ(Session::getClassType(), sessionType);
}

// ------------------------------------------------------------ authorization

struct AuthorizationCase
{
    const char* name;
    // BARE is a default-built NodeContainer, ANY_NODE_GROUP a group made without naming a type,
    // and GROUP_OF_GROUPS a group that authorizes Group's class type.
    enum Container
    {
        BARE,
        ANY_NODE_GROUP,
        GROUP_OF_GROUPS
    } container;
    bool childIsGroup;
    // Drives four expectations at once: the return value, the number of children, the number of
    // events and whether an error is logged.
    bool accepted;
};
KIVO_NAMED_CASE(AuthorizationCase)

class Authorization : public NodeTest, public testing::WithParamInterface<AuthorizationCase>
{
};

TEST_P(Authorization, ChildIsAcceptedOnlyForAnAuthorizedType)
{
    const AuthorizationCase& c = GetParam();
    // All three containers are built for each case and one is picked below. They are declared
    // before the event log, so the listener is destroyed ahead of what it listens to.
    NodeContainer bare;
    GroupPtr anyNode = makeGroup("any");
    GroupPtr groupsOnly = makeGroup("groups", Group::getClassType());
    NodeContainer* container =
        c.container == AuthorizationCase::BARE
            ? &bare
            : (c.container == AuthorizationCase::ANY_NODE_GROUP ? static_cast<NodeContainer*>(anyNode.get())
                                                                : static_cast<NodeContainer*>(groupsOnly.get()));
    // The group is converted to NodePtr so that both arms of the conditional have the same type.
    NodePtr child = c.childIsGroup ? NodePtr(makeGroup("child")) : makeNode("child");
    EventLog events;
    events.listenTo(container);
    LogCapture capture;
    EXPECT_EQ(container->addChild(child), c.accepted);
    EXPECT_EQ(container->getNumChildren(), c.accepted ? 1u : 0u);
    // A refused child must not be announced: listeners would otherwise act on a node that never
    // entered the list.
    EXPECT_EQ(events.entries.size(), c.accepted ? 1u : 0u);
    if (c.accepted)
        EXPECT_TRUE(capture.messages().empty());
    else
    {
        // The message contains the address of the child's type, which differs between runs, so the
        // expected text is put together here.
        std::ostringstream expected;
        expected << "ERROR: kivo::database::NodeContainer::addChild : The type \"" << child->getType()->getName()
                 << "\" (" << static_cast<const void*>(child->getType()) << ") is not allowed for this NodeContainer";
        EXPECT_EQ(capture.messages(), std::vector<std::string>{expected.str()});
    }
}

// A node and a group both enter a group made without a type. With Group's type authorized the
// group still enters, but the node does not, because Node is the base of Group and not the
// reverse. The bare container has nothing authorized and refuses both.
INSTANTIATE_TEST_SUITE_P(NodeTest, Authorization,
                         testing::ValuesIn(std::vector<AuthorizationCase>{
                             {"BareContainerRefusesANode", AuthorizationCase::BARE, false, false},
                             {"BareContainerRefusesAGroup", AuthorizationCase::BARE, true, false},
                             {"GroupOfNodesAcceptsANode", AuthorizationCase::ANY_NODE_GROUP, false, true},
                             {"GroupOfNodesAcceptsAGroup", AuthorizationCase::ANY_NODE_GROUP, true, true},
                             {"GroupOfGroupsRefusesANode", AuthorizationCase::GROUP_OF_GROUPS, false, false},
                             {"GroupOfGroupsAcceptsAGroup", AuthorizationCase::GROUP_OF_GROUPS, true, true},
                         }),
                         kivoCaseName);

TEST_F(NodeTest, NullChildrenAreRefusedWithTheirMessages)
{
    GroupPtr group = makeGroup("g");
    LogCapture capture;
    // Null is answered with false and a logged error, for adding as well as for removing; neither
    // call throws.
    EXPECT_FALSE(group->addChild(nullptr));
    EXPECT_FALSE(group->removeChild(nullptr));
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"ERROR: kivo::database::NodeContainer::addChild : node is NULL",
                                        "ERROR: kivo::database::NodeContainer::removeChild : Child is NULL, pay "
                                        "attention !"}));
}

// ------------------------------------------------------------ notifications

TEST_F(NodeTest, AddedChildIsListedWhenToldAndRemovedChildIsGoneButAlive)
{
    GroupPtr group = makeGroup("g");
    EventLog events;
    events.listenTo(group.get());
    // Keeps the address without a reference, so that after the block the group alone holds the
    // child.
    Node* raw;
    {
        NodePtr child = makeNode("c");
        raw = child.get();
        EXPECT_TRUE(group->addChild(child));
        EXPECT_EQ(child->getParents(), std::set<Node*>{group.get()});
    }
    // The last reference goes with this call. Afterwards raw may be compared with the recorded
    // pointers but no longer dereferenced.
    EXPECT_TRUE(group->removeChild(raw));
    ASSERT_EQ(events.entries.size(), 2u);
    // Kind 0 stands for an added child and kind 1 for a removed one.
    EXPECT_EQ(events.entries[0].kind, 0);
    EXPECT_EQ(events.entries[0].node, raw);
    // heard() searches the container's list while it is being told. An addition is announced once
    // the child is in the list, a removal once its entry is gone, so a handler sees the list in
    // its new state.
    EXPECT_TRUE(events.entries[0].childListed);
    EXPECT_EQ(events.entries[1].kind, 1);
    EXPECT_EQ(events.entries[1].node, raw);
    EXPECT_FALSE(events.entries[1].childListed);
    // The caller's argument keeps the child alive while it is told.
    EXPECT_GE(events.entries[1].childCount, 1);
    EXPECT_EQ(group->getNumChildren(), 0u);
}

TEST_F(NodeTest, RemovingANodeThatIsNoChildSaysNothingAndTellsNobody)
{
    GroupPtr group = makeGroup("g");
    NodePtr stranger = makeNode("s");
    EventLog events;
    events.listenTo(group.get());
    LogCapture capture(INFO);
    EXPECT_FALSE(group->removeChild(stranger));
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_TRUE(events.entries.empty());
}

TEST_F(NodeTest, TheSameChildTwiceGivesTwoEntriesAndOneParentLinkUntilBothGo)
{
    GroupPtr group = makeGroup("g");
    // The child is itself a group, so that it can later try to take its own parent as a child.
    GroupPtr child = makeGroup("c");
    NodePtr other = makeNode("o");
    EXPECT_TRUE(group->addChild(child));
    EXPECT_TRUE(group->addChild(other));
    EXPECT_TRUE(group->addChild(child));
    // The list now reads c, o, c: three entries, yet the parent set of c holds g once.
    EXPECT_EQ(group->getNumChildren(), 3u);
    EXPECT_EQ(child->getParents().size(), 1u);
    EXPECT_TRUE(group->removeChild(child));
    // The first entry goes; the child is still below the group, and so is
    // its link, which the ring check climbs.
    EXPECT_EQ(group->getNumChildren(), 2u);
    EXPECT_EQ(group->getChild(0), other);
    EXPECT_EQ(group->getChild(1), child);
    EXPECT_EQ(child->getParents(), std::set<Node*>{group.get()});
    {
        // The capture lives in its own block so that it has ended before the next one starts.
        LogCapture log(ERROR);
        // Had the first removal dropped the parent link, the check would climb from c, find
        // nothing, and let g be placed below its own child.
        EXPECT_FALSE(child->addChild(group));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"ERROR: kivo::database::Group::addChild : the node \"g\" "
                                                           "contains this group and cannot be placed below it"});
    }
    EXPECT_FALSE(child->hasChild());
    LogCapture quiet(WARNING);
    // The second removal takes the last entry and with it the parent link. The third finds nothing
    // and returns false without logging.
    EXPECT_TRUE(group->removeChild(child));
    EXPECT_TRUE(child->getParents().empty());
    EXPECT_FALSE(group->removeChild(child));
    EXPECT_TRUE(quiet.messages().empty());
}

TEST_F(NodeTest, ChildrenAreFoundByIndexAndByFirstName)
{
    GroupPtr group = makeGroup("g");
    NodePtr a = makeNode("a");
    NodePtr b1 = makeNode("b");
    NodePtr b2 = makeNode("b");
    group->addChild(a);
    group->addChild(b1);
    group->addChild(b2);
    EXPECT_EQ(group->getChild(0), a);
    EXPECT_EQ(group->getChild(2), b2);
    EXPECT_EQ(group->getChild(-1), nullptr);
    // With three children the valid indices are 0 to 2, so the count itself is the first one past
    // the end. It gives null, as -1 does.
    EXPECT_EQ(group->getChild(static_cast<int>(group->getNumChildren())), nullptr);
    // Two children are called "b" and the earlier one wins. The comparison minds the case, unlike
    // creation by type name, so "B" finds nothing.
    EXPECT_EQ(group->getChild(std::string("b")), b1);
    EXPECT_EQ(group->getChild(std::string("B")), nullptr);
    EXPECT_TRUE(group->hasChild());
    EXPECT_TRUE(group->hasChildOfType(Node::getClassType()));
    EXPECT_FALSE(group->hasChildOfType(Group::getClassType()));
    // hasChildOfType() takes interface types as well as class types. The three plain nodes answer
    // neither question; the group added next answers both.
    EXPECT_FALSE(group->hasChildOfType(NodeContainer::getInterfaceType()));
    group->addChild(makeGroup("sub"));
    EXPECT_TRUE(group->hasChildOfType(Group::getClassType()));
    EXPECT_TRUE(group->hasChildOfType(NodeContainer::getInterfaceType()));
}

TEST_F(NodeTest, GroupAnswersTheContainerInterfaceOnly)
{
    GroupPtr group = makeGroup("g");
    NodePtr node = makeNode("n");
    Interface* part = group->queryInterface(NodeContainer::getInterfaceType());
    // queryInterface() returns the Interface base, whose address may differ from that of the
    // group, so both sides are brought to NodeContainer before comparing.
    EXPECT_EQ(dynamic_cast<NodeContainer*>(part), static_cast<NodeContainer*>(group.get()));
    EXPECT_EQ(group->queryInterface(NamingContextObjectReference::getInterfaceType()), nullptr);
    EXPECT_EQ(group->queryInterface(nullptr), nullptr);
    EXPECT_EQ(node->queryInterface(NodeContainer::getInterfaceType()), nullptr);
    EXPECT_STREQ(NodeContainer::getInterfaceType()->getName(), "NodeContainer");
}

TEST_F(NodeTest, DestroyedGroupLeavesTheParentSetsOfItsChildren)
{
    NodePtr child = makeNode("c");
    GroupPtr group = makeGroup("g");
    GroupPtr other = makeGroup("o");
    group->addChild(child);
    other->addChild(child);
    // Drops the sole reference, which destroys the group. Parents are kept as plain pointers, so a
    // group that did not take itself out of the child's set would leave a dangling one there.
    group.reset();
    EXPECT_EQ(child->getParents(), std::set<Node*>{other.get()});
}

/// Whether another thread could enter the monitor now; it leaves at once.
template <class Monitor> bool freeForAnotherThread(Monitor& monitor)
{
    bool free = false;
    // Asked from a second thread, because the calling thread may already hold the monitor and its
    // own attempt would not show whether others are kept out.
    std::thread other(
        [&]
        {
            free = monitor.try_lock();
            // The thread that locked must also unlock, so the probe leaves no hold behind.
            if (free)
                monitor.unlock();
        });
    // Joining before the read makes the result visible here without any further synchronisation.
    other.join();
    return free;
}

TEST(NodeContainerConcurrency, BuiltIteratorsHoldTheMonitorUntilTheyDie)
{
    initNodes();
    GroupPtr group = makeGroup("g");
    group->addChild(makeNode("a"));
    // Fetched up front so that the same monitor can be probed again once the iterators are gone.
    NodeList::monitor_type* monitor = group->getChildren().monitor();
    {
        NodeListConstIterator walk = group->buildChildrenConstIterator();
        // The copy takes a hold of its own beside the first one. Both have to be given back at the
        // end of the block before another thread can enter.
        NodeListConstIterator copy(walk);
        EXPECT_TRUE(copy.holdsMonitor());
        EXPECT_FALSE(freeForAnotherThread(*monitor));
    }
    EXPECT_TRUE(freeForAnotherThread(*monitor));
}

TEST_F(NodeTest, DisplayTreeWritesOneIndentedLinePerNode)
{
    GroupPtr root = makeGroup("root");
    GroupPtr sub = makeGroup("sub");
    root->addChild(sub);
    root->addChild(makeNode("leaf"));
    sub->addChild(makeNode("deep"));
    LogCapture capture;
    // The walk goes depth first from level 0 and indents by two blanks a level, so "deep" comes
    // before "leaf" although it was added later.
    NodeContainer::displayTree(root.get(), 0);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"ALWAYS: \"root\"(group)", "ALWAYS:   \"sub\"(group)",
                                                            "ALWAYS:     \"deep\"(Node)", "ALWAYS:   \"leaf\"(Node)"}));
}

TEST_F(NodeTest, DisplayTreeOfAGroupBelowItselfEnds)
{
    GroupPtr loop = makeGroup("loop");
    // Naming the base class skips Group::addChild() and with it the check for rings.
    loop->NodeContainer::addChild(loop); // a ring no group would accept
    LogCapture capture;
    NodeContainer::displayTree(loop.get(), 0);
    // The group is printed at level 0 and once more as its own child at level 1, where the descent
    // stops.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"ALWAYS: \"loop\"(group)", "ALWAYS:   \"loop\"(group)"}));
    // The list holds a counted reference from the group to itself. Without this removal the count
    // would never reach zero and the group would leak.
    loop->removeChild(loop);
}

TEST_F(NodeTest, DisplayChildsPrintsTheNamesInOrder)
{
    GroupPtr group = makeGroup("g");
    group->addChild(makeNode("a"));
    group->addChild(makeNode("b"));
    // displayChilds() is checked on standard output rather than in the log, hence the different
    // capture.
    testing::internal::CaptureStdout();
    group->displayChilds();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\n");
}

} // namespace
