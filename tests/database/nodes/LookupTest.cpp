/*
 * Checks how a container looks up nodes: by a path of names and types, by a type, as a chain of
 * nodes, and through node lists. The table tests build a fresh Scene, run a lookup from its root
 * and compare the result with the node kept under a key; expected notices are templates that
 * Scene::expand() fills with addresses. The search order is part of what is checked, since names,
 * type segments and findPath() each prefer a different match. The last tests cover rings of nodes,
 * which a lookup has to survive and which have to be broken by hand so that the nodes are freed.
 */
#include "NodeTestSupport.h"

#include <kivo/database/nodes/Session>
#include <kivo/database/nodes/User>

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

/// root (a group with a node list holding "listed")
///   a
///     b
///       c
///     leaf
///     twin          (twinDeep)
///   x               (a plain node)
///   twin            (twinTop)
class Scene
{
public:
    // A parent has to be added before its children, because nodes["a"] on a missing key would
    // insert a null pointer. "listed" is put into the list of the root only and is nobody's child,
    // which separates lookups that read node lists from those that follow children.
    Scene()
    {
        root = new ListGroup("root");
        add(root.get(), "a", makeGroup("a"));
        add(nodes["a"].get(), "b", makeGroup("b"));
        add(nodes["b"].get(), "c", makeNode("c"));
        add(nodes["a"].get(), "leaf", makeNode("leaf"));
        add(nodes["a"].get(), "twinDeep", makeNode("twin"));
        add(root.get(), "x", makeNode("x"));
        add(root.get(), "twinTop", makeNode("twin"));
        nodes["listed"] = makeNode("listed");
        root->list->push(nodes["listed"], false);
        nodes["root"] = root;
    }

    /// Replaces {key} by the address the log prints for that node: "(p)"
    /// for {key}, the container part's address for {key.container}.
    std::string expand(std::string text) const
    {
        for (const auto& entry : nodes)
        {
            // The closing brace is part of the search text, so "{a}" does not match inside
            // "{a.container}". The inserted address holds no such key, so each loop comes to an
            // end.
            std::string asObject = "{" + entry.first + "}";
            std::string asContainer = "{" + entry.first + ".container}";
            for (std::size_t at; (at = text.find(asObject)) != std::string::npos;)
                text.replace(at, asObject.size(), "(" + address(static_cast<const Object*>(entry.second.get())) + ")");
            // The container part is a base of its own with its own address, so a notice about a
            // container needs another address than one about the object.
            for (std::size_t at; (at = text.find(asContainer)) != std::string::npos;)
                text.replace(at, asContainer.size(), address(NodeContainer::asNodeContainer(entry.second.get())));
        }
        return text;
    }

    boost::intrusive_ptr<ListGroup> root;
    // Keys are unique where names are not: both nodes named "twin" are here, as twinDeep and
    // twinTop. The map also keeps a node alive after a test has removed it from the scene.
    std::map<std::string, NodePtr> nodes;

private:
    void add(Node* parent, const std::string& key, NodePtr child)
    {
        nodes[key] = child;
        NodeContainer::asNodeContainer(parent)->addChild(child);
    }
};

// Picks the lines that start with the NOTICE prefix, in order, so that messages of other levels,
// such as those about a failed type load, do not disturb the comparison.
std::vector<std::string> notices(const LogCapture& capture)
{
    std::vector<std::string> out;
    for (const std::string& message : capture.messages())
        if (message.rfind("NOTICE: ", 0) == 0)
            out.push_back(message);
    return out;
}

class LookupTest : public testing::Test
{
protected:
    void SetUp() override { initNodes(); }
};

// ------------------------------------------------------------ find(path)

struct FindCase
{
    const char* name;
    const char* path;
    const char* found; // key of the node found, "" for NULL
    // The whole list of expected notices in order, with {key} places for expand(); an empty list
    // means that no notice may appear.
    std::vector<std::string> notices;
};
KIVO_NAMED_CASE(FindCase)

class FindByPath : public LookupTest, public testing::WithParamInterface<FindCase>
{
};

TEST_P(FindByPath, LeadsToTheNodeWithItsNotices)
{
    const FindCase& c = GetParam();
    Scene scene;
    // Started after the scene is built, so only messages of the lookup are compared.
    LogCapture capture(NOTICE);
    Node* found = scene.root->find(c.path);
    // at() throws for a mistyped key in a row, where [] would quietly insert a null node and
    // compare with that.
    if (*c.found)
        EXPECT_EQ(found, scene.nodes.at(c.found).get());
    else
        EXPECT_EQ(found, nullptr);
    std::vector<std::string> expected;
    for (const std::string& notice : c.notices)
        expected.push_back(scene.expand(notice));
    EXPECT_EQ(notices(capture), expected);
}

const std::string kFind = "NOTICE: kivo::database::NodeContainer::find : ";

// A direct child wins, so "twin" gives twinTop although twinDeep comes earlier in the tree;
// otherwise a name is searched for below, so "a/c" reaches c through b. A type segment ends the
// lookup at once: "(group)/nothing" gives a and never looks for "nothing". With an unknown type
// the result is the node reached so far, which is a for "a/(NoSuchLookupType)" and null when
// nothing came before it. A notice names the container where the search stopped, not the one where
// it began.
INSTANTIATE_TEST_SUITE_P(
    Lookup, FindByPath,
    testing::ValuesIn(std::vector<FindCase>{
        {"EmptyText", "", "", {}},
        {"DirectChild", "a", "a", {}},
        {"TrailingSlashEndsThePath", "a/", "a", {}},
        {"NamesDownThePath", "a/b/c", "c", {}},
        {"GrandchildFoundBelow", "c", "c", {}},
        {"NameBelowALaterSegment", "a/c", "c", {}},
        {"DirectChildWinsOverDeeperNode", "twin", "twinTop", {}},
        {"NameHeldInTheContainersNodeList", "listed", "listed", {}},
        {"NamesAreCaseSensitive", "A", "", {kFind + "Cannot find \"A\" from {root.container}"}},
        {"MissingName", "a/nothing", "", {kFind + "Cannot find \"nothing\" from {a.container}"}},
        {"PlainNodeOnTheWay", "x/y", "", {kFind + "{x} is not a group and y is still to be found "}},
        {"PlainNodeOnTheWayWithMoreToGo", "x/y/z", "", {kFind + "{x} is not a group and y/z is still to be found "}},
        {"TypeSegmentGivesTheShallowestAtOnce", "(group)/nothing", "a", {}},
        {"TypeSegmentBelowAName", "a/(group)", "b", {}},
        {"TypeSegmentOfAnUnknownType", "(NoSuchLookupType)", "", {kFind + "NoSuchLookupType is not a type"}},
        {"UnknownTypeAfterAName", "a/(NoSuchLookupType)", "a", {kFind + "NoSuchLookupType is not a type"}},
        {"TypeTextThatIsNoClassName", "(Evil.Name)", "", {kFind + "Evil.Name is not a type"}},
        {"EmptyParenthesesAreAName", "()", "", {kFind + "Cannot find \"()\" from {root.container}"}},
        {"LeadingSlashIsPassedOver", "/a/b", "b", {}},
        {"DoubleSlashIsPassedOver", "a//c", "c", {}},
    }),
    kivoCaseName);

// A name asked for again is answered from what the last walk found, as long
// as nothing in the scene changed its children or its names since.
struct RepeatCase
{
    const char* name;
    const char* lookup;
    // Runs between the lookups and may add keys to the scene, which the found key can then name.
    std::function<void(Scene&)> change;
    const char* found; // key of the node found after the change, "" for NULL
};
KIVO_NAMED_CASE(RepeatCase)

class RepeatedFind : public LookupTest, public testing::WithParamInterface<RepeatCase>
{
};

TEST_P(RepeatedFind, FollowsTheSceneAfterAChange)
{
    const RepeatCase& c = GetParam();
    Scene scene;
    Node* first = scene.root->find(c.lookup);
    ASSERT_NE(first, nullptr);
    // The second lookup can be answered from the first walk. Both come before the change, so an
    // answer that has gone stale would show in the third.
    EXPECT_EQ(scene.root->find(c.lookup), first);
    c.change(scene);
    Node* found = scene.root->find(c.lookup);
    if (*c.found)
        EXPECT_EQ(found, scene.nodes.at(c.found).get());
    else
        EXPECT_EQ(found, nullptr);
}

// Below the direct children, names are searched depth first: once c is called "leaf" it wins over
// the node leaf, because b and all below it come before leaf among the children of a. In the
// removal row c is still alive through the map, so the null has to come from the lookup noticing
// the change.
INSTANTIATE_TEST_SUITE_P(
    Lookup, RepeatedFind,
    testing::ValuesIn(std::vector<RepeatCase>{
        {"NothingChanged", "leaf", [](Scene&) {}, "leaf"},
        {"TheNodeFoundIsRenamed", "c", [](Scene& s) { s.nodes["c"]->setName("gone"); }, ""},
        {"AnEarlierNodeTakesTheName", "leaf", [](Scene& s) { s.nodes["c"]->setName("leaf"); }, "c"},
        {"TheNodeFoundIsRemoved", "c",
         [](Scene& s) { NodeContainer::asNodeContainer(s.nodes["a"].get())->removeChild(s.nodes["b"]); }, ""},
        {"AnEarlierNodeOfTheNameIsAdded", "leaf",
         [](Scene& s)
         {
             // The new node stands behind c under b, which is still ahead of the old leaf under a.
             s.nodes["early"] = makeNode("leaf");
             NodeContainer::asNodeContainer(s.nodes["b"].get())->addChild(s.nodes["early"]);
         },
         "early"},
        {"AMissingNameAppears", "c",
         [](Scene& s)
         {
             s.nodes["c"]->setName("gone");
             // This lookup fails between the two renames, so a remembered miss would hide the node
             // that takes the name next.
             s.root->find("c");
             s.nodes["leaf"]->setName("c");
         },
         "leaf"},
    }),
    kivoCaseName);

TEST_F(LookupTest, TypeTextsReachTheRegistryOnlyAsClassNamesAndLoadOnce)
{
    Scene scene;
    {
        // The dot keeps this text from being a class name, so no library is looked for. Each step
        // has a capture of its own, so lines from one lookup cannot count for another.
        LogCapture capture;
        EXPECT_EQ(scene.root->find("(Evil.Name)"), nullptr);
        EXPECT_FALSE(capture.contains("Could not find library"));
        EXPECT_FALSE(capture.contains("Dynamic class initialization error"));
    }
    {
        LogCapture capture;
        // This name is used in no other test: a type asked for earlier in the same process would
        // no longer give the library message.
        EXPECT_EQ(scene.root->find("(NoSuchLookupTypeOnce)"), nullptr);
        EXPECT_TRUE(capture.contains("Could not find library: kivoPLG_NoSuchLookupTypeOnce.so"));
    }
    // The failed load is remembered, so asking again does not look for the library a second time.
    LogCapture capture;
    EXPECT_EQ(scene.root->find("(NoSuchLookupTypeOnce)"), nullptr);
    EXPECT_FALSE(capture.contains("Could not find library"));
}

TEST_F(LookupTest, TypeSegmentNamingAPluginTypeLoadsIt)
{
    Scene scene;
    LogCapture capture;
    // The plug-in's types are objects, not nodes: nothing is found, but the
    // name is a type from now on.
    EXPECT_EQ(scene.root->find("(TestTeapot)"), nullptr);
    EXPECT_NE(Type::checkTypeOfClass("TestTeapot"), nullptr);
    EXPECT_FALSE(capture.contains("is not a type"));
}

// ------------------------------------------------------------ by type

TEST_F(LookupTest, SearchByLevelsPrefersTheShallowerNode)
{
    User::init();
    GroupPtr root = makeGroup("root");
    GroupPtr p = makeGroup("p");
    GroupPtr q = makeGroup("q");
    GroupPtr r = makeGroup("r");
    NodePtr deep(new User);
    NodePtr shallow(new User);
    root->addChild(p);
    p->addChild(q);
    q->addChild(deep);
    root->addChild(r);
    r->addChild(shallow);
    // The User below r is two levels down and the one below p and q is three. Since p is added
    // before r, a depth-first walk would return the deeper one.
    EXPECT_EQ(root->find("(User)"), shallow.get());
    // Type names in a path are matched without regard to case.
    EXPECT_EQ(root->find("(uSER)"), shallow.get());
}

TEST_F(LookupTest, FindByTypeTestsItselfThenChildrenThenDeeper)
{
    User::init();
    GroupPtr root = makeGroup("root");
    GroupPtr g = makeGroup("g");
    NodePtr deep(new User);
    NodePtr direct(new User);
    root->addChild(g);
    g->addChild(deep);
    root->addChild(direct);
    // g comes first, but the direct child is tested before anything below g.
    EXPECT_EQ(root->find(User::getClassType()), direct.get());
    // The starting node is tested first, so the root is returned and not g.
    EXPECT_EQ(root->find(Group::getClassType()), root.get());
    EXPECT_EQ(g->find(User::getClassType()), deep.get());
    // The type of Session may be null here. If it is set, no node of that type exists and null is
    // expected; if not, the line repeats the User lookup.
    EXPECT_EQ(root->find(Session::getClassType() ? Session::getClassType() : User::getClassType()),
              Session::getClassType() ? nullptr : direct.get());
    // A container on its own, without children, has nothing that could match, not even for the
    // type Node.
    NodeContainer bare;
    EXPECT_EQ(bare.find(Node::getClassType()), nullptr);
}

TEST_F(LookupTest, CollectNodesGathersEveryNodeOfTheTypeOnce)
{
    Scene scene;
    std::set<Node*> groups;
    scene.root->collectNodes(Group::getClassType(), groups);
    EXPECT_EQ(groups, (std::set<Node*>{scene.nodes["a"].get(), scene.nodes["b"].get()}));
    // Collecting into the same set again adds no node twice.
    scene.root->collectNodes(Group::getClassType(), groups);
    EXPECT_EQ(groups.size(), 2u);
    std::set<Node*> all;
    scene.root->collectNodes(Node::getClassType(), all);
    // The seven nodes placed below the root: a, b, c, leaf, x and the two twins. Groups count as
    // nodes too, while the root itself and "listed" are left out.
    EXPECT_EQ(all.size(), 7u);
}

// ------------------------------------------------------------ paths

struct FindPathCase
{
    const char* name;
    const char* path;
    // An empty text and "<null>" are different results: an empty path exists, a failed lookup
    // returns none.
    const char* result; // names joined by "/", "<null>" for no path
    std::vector<std::string> notices;
};
KIVO_NAMED_CASE(FindPathCase)

class FindPath : public LookupTest, public testing::WithParamInterface<FindPathCase>
{
};

TEST_P(FindPath, BuildsTheChainOfNodes)
{
    const FindPathCase& c = GetParam();
    Scene scene;
    LogCapture capture(NOTICE);
    // The caller owns the returned path, hence the unique_ptr.
    std::unique_ptr<Path> path(scene.root->findPath(c.path));
    EXPECT_EQ(names(path.get()), c.result);
    std::vector<std::string> expected;
    for (const std::string& notice : c.notices)
        expected.push_back(scene.expand(notice));
    EXPECT_EQ(notices(capture), expected);
}

const std::string kFindPath = "NOTICE: kivo::database::NodeContainer::findPath : ";

// The chain leaves out the starting node and brings in every node on the way, so "c" gives a/b/c.
// Unlike find(), the search is purely depth first: "twin" leads to the one below a, not to the
// direct child. Parentheses have no special meaning here, so "(group)" is looked up as a name.
INSTANTIATE_TEST_SUITE_P(
    Lookup, FindPath,
    testing::ValuesIn(std::vector<FindPathCase>{
        {"EmptyTextGivesAnEmptyPath", "", "", {}},
        {"DirectChild", "a", "a", {}},
        {"GrandchildBringsTheNodesOnTheWay", "c", "a/b/c", {}},
        {"SegmentsEachBringTheirWay", "a/c", "a/b/c", {}},
        {"FirstMatchInDepthFirstOrder", "twin", "a/twin", {}},
        {"MissingName", "nothing", "<null>", {kFindPath + "Cannot find \"nothing\" from {root.container}"}},
        {"PlainTail", "x/y", "<null>", {kFindPath + "{x} is not a group and y is still to be found "}},
        {"TypeSegmentsAreNames", "(group)", "<null>", {kFindPath + "Cannot find \"(group)\" from {root.container}"}},
    }),
    kivoCaseName);

TEST_F(LookupTest, PathFromANodeEndsAtThatNode)
{
    Scene scene;
    std::unique_ptr<Path> path(scene.root->findPathFromNode(scene.nodes["twinDeep"].get()));
    EXPECT_EQ(names(path.get()), "a/twin");
    // Both twins have the same name, so only this check tells which one the path ends at.
    EXPECT_EQ(path->getTail(), scene.nodes["twinDeep"]);
    NodePtr stranger = makeNode("stranger");
    EXPECT_EQ(scene.root->findPathFromNode(stranger.get()), nullptr);
    // Only children are followed, so a node that is merely held in the list of the root has no
    // path.
    EXPECT_EQ(scene.root->findPathFromNode(scene.nodes["listed"].get()), nullptr);
}

// ------------------------------------------------------------ node lists

TEST_F(LookupTest, NodeListSearchesAnElementBeforeWhatFollowsIt)
{
    GroupPtr g1 = makeGroup("g1");
    NodePtr inside = makeNode("c");
    NodePtr second = makeNode("c");
    g1->addChild(inside);
    boost::intrusive_ptr<MFNode> list(new MFNode);
    list->push(g1, false);
    list->push(second, false);
    // The first element is searched to the bottom before the second is looked at, so the node
    // inside g1 wins. A container with the same two children would prefer the direct one.
    EXPECT_EQ(list->find("c"), inside.get());
    EXPECT_EQ(list->find("g1"), g1.get());
    EXPECT_EQ(list->find("none"), nullptr);
}

// The list of the container that is asked is searched, as the "listed" row shows, but not the list
// of a node found on the way. A node that holds a list is no group either, so "holder/held" cannot
// step into it.
TEST_F(LookupTest, NodeListsOfNodesBelowTheContainerAreNotSearched)
{
    boost::intrusive_ptr<ListNode> holder(new ListNode("holder"));
    NodePtr held = makeNode("held");
    holder->list->push(held, false);
    GroupPtr root = makeGroup("root");
    root->addChild(holder);
    EXPECT_EQ(root->find("held"), nullptr);
    EXPECT_EQ(root->find("holder/held"), nullptr);
}

// ------------------------------------------------------------ cycles

struct CycleCase
{
    const char* name;
    enum Shape
    {
        GROUP_BELOW_ITSELF,
        TWO_GROUPS_BELOW_EACH_OTHER,
        LISTS_HOLDING_EACH_OTHER,
        EVERY_GROUP_BELOW_EVERY_OTHER
    } shape;
};
KIVO_NAMED_CASE(CycleCase)

class Cycles : public LookupTest, public testing::WithParamInterface<CycleCase>
{
protected:
    void TearDown() override
    {
        // Break the rings so every node is freed.
        for (const auto& group : groups)
            while (group->hasChild())
                group->removeChild(group->getChild(0));
        // List entries are not children, so the loop above leaves them in place; lists that hold
        // each other need clearing of their own.
        for (const auto& group : groups)
            if (auto* listGroup = dynamic_cast<ListGroup*>(group.get()))
                listGroup->list->clear();
    }

    // Groups refuse to be placed below themselves; a container that does
    // not check (the plain container link used here) can still form a ring,
    // and lookups must end on it.
    static void link(const GroupPtr& parent, const GroupPtr& child) { parent->NodeContainer::addChild(child); }

    // Keeps each group of the shape alive until TearDown() has emptied it, even when an
    // expectation failed. The first one is where the lookups start.
    std::vector<GroupPtr> groups;
};

TEST_P(Cycles, FailedLookupsEndWithNull)
{
    User::init();
    switch (GetParam().shape)
    {
    case CycleCase::GROUP_BELOW_ITSELF:
        groups.push_back(makeGroup("g"));
        link(groups[0], groups[0]);
        break;
    case CycleCase::TWO_GROUPS_BELOW_EACH_OTHER:
        groups.push_back(makeGroup("g1"));
        groups.push_back(makeGroup("g2"));
        link(groups[0], groups[1]);
        link(groups[1], groups[0]);
        break;
    case CycleCase::LISTS_HOLDING_EACH_OTHER:
    {
        boost::intrusive_ptr<ListGroup> l1(new ListGroup("l1"));
        boost::intrusive_ptr<ListGroup> l2(new ListGroup("l2"));
        l1->list->push(l2, false);
        l2->list->push(l1, false);
        groups.push_back(l1);
        groups.push_back(l2);
        break;
    }
    case CycleCase::EVERY_GROUP_BELOW_EVERY_OTHER:
        // 24 groups with 23 children each make 552 links, but the number of ways through them is
        // astronomical. The lookups finish only if they visit a group once and not once for each
        // way that leads to it.
        for (int i = 0; i < 24; ++i)
            groups.push_back(makeGroup("g" + std::to_string(i)));
        for (const auto& parent : groups)
            for (const auto& child : groups)
                if (parent != child)
                    link(parent, child);
        break;
    }
    Group* root = groups[0].get();
    NodePtr stranger = makeNode("stranger");
    LogCapture capture;
    EXPECT_EQ(root->find("missing"), nullptr);
    // In the shape with 24 groups g9 exists, so the second segment starts a new search inside the
    // ring. In the other shapes the first segment already fails.
    EXPECT_EQ(root->find("g9/missing"), nullptr);
    EXPECT_EQ(root->find("(User)"), nullptr);
    EXPECT_EQ(root->find(User::getClassType()), nullptr);
    std::set<Node*> users;
    root->collectNodes(User::getClassType(), users);
    EXPECT_TRUE(users.empty());
    EXPECT_EQ(root->findPath("missing"), nullptr);
    // The stranger was never placed anywhere, so the walk has to go through the whole ring before
    // it can give up.
    EXPECT_EQ(root->findPathFromNode(stranger.get()), nullptr);
    if (auto* listGroup = dynamic_cast<ListGroup*>(root))
    {
        // A node list has a search of its own, which has to end on the ring as well.
        EXPECT_EQ(listGroup->list->find("missing"), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Lookup, Cycles,
                         testing::ValuesIn(std::vector<CycleCase>{
                             {"GroupBelowItself", CycleCase::GROUP_BELOW_ITSELF},
                             {"TwoGroupsBelowEachOther", CycleCase::TWO_GROUPS_BELOW_EACH_OTHER},
                             {"NodeListsHoldingEachOther", CycleCase::LISTS_HOLDING_EACH_OTHER},
                             {"EveryGroupBelowEveryOther", CycleCase::EVERY_GROUP_BELOW_EVERY_OTHER},
                         }),
                         kivoCaseName);

TEST_F(LookupTest, NodeInsideARingIsStillFound)
{
    GroupPtr g1 = makeGroup("g1");
    GroupPtr g2 = makeGroup("g2");
    NodePtr target = makeNode("target");
    g1->addChild(g2);
    g2->NodeContainer::addChild(g1); // a ring no group would accept
    g2->addChild(target);
    // g1 stands before target among the children of g2, so the walk meets the ring first and has
    // to go on past it.
    EXPECT_EQ(g1->find("target"), target.get());
    std::unique_ptr<Path> path(g1->findPath("target"));
    EXPECT_EQ(names(path.get()), "g2/target");
    path.reset();
    // The two groups hold each other; without this neither would be freed.
    g2->removeChild(g1);
}

struct RingCase
{
    const char* name;
    int depth; // how far below the group the would-be child stands above it
};
KIVO_NAMED_CASE(RingCase)

class GroupRing : public LookupTest, public testing::WithParamInterface<RingCase>
{
};

TEST_P(GroupRing, GroupRefusesToBePlacedBelowItself)
{
    // A depth of 0 leaves just "top", so front and back are the same group and it is added to
    // itself. A depth of 12 gives a chain of 13 groups.
    std::vector<GroupPtr> chain{makeGroup("top")};
    for (int i = 0; i < GetParam().depth; ++i)
    {
        chain.push_back(makeGroup("g" + std::to_string(i)));
        ASSERT_TRUE(chain[chain.size() - 2]->addChild(chain.back()));
    }
    LogCapture capture;
    // The lowest group is asked to take the top one, so the check has to climb the whole chain to
    // find it.
    EXPECT_FALSE(chain.back()->addChild(chain.front()));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"ERROR: kivo::database::Group::addChild : the node \"top\" "
                                                           "contains this group and cannot be placed below it"});
    // The refused call must not leave a parent entry behind in the top group.
    EXPECT_EQ(chain.front()->getParents().size(), 0u);
    // Under LeakSanitizer: no ring, so every group is freed.
}

INSTANTIATE_TEST_SUITE_P(Lookup, GroupRing,
                         testing::ValuesIn(std::vector<RingCase>{
                             {"itself", 0}, {"child", 1}, {"deep", 12}, {"deeperThanAShortList", 40}}),
                         kivoCaseName);

} // namespace
