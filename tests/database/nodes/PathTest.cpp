/*
 * Checks that a path, a sequence of nodes leading down through containers, stays in step with the
 * scene. A path registers a callback with the containers on it; when one of them loses a child,
 * the path looks for that child, cuts itself there if it is found, logs a notice and tells its own
 * listeners. The tests follow this chain from removeChild() to the path's events, then look at who
 * is still registered after a cut, a copy, an assignment or a destruction. The rest covers bounds,
 * removeChilds(), text output and the fatal case of a removal without a node.
 */
#include "NodeTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

class PathTest : public testing::Test
{
protected:
    void SetUp() override { initNodes(); }

    /// G1 > G2 > N.
    struct Chain
    {
        Chain()
        {
            // The members declared below are initialised before this body runs, so the three nodes
            // exist by now.
            g1->addChild(g2);
            g2->addChild(n);
        }
        GroupPtr g1 = makeGroup("G1");
        GroupPtr g2 = makeGroup("G2");
        NodePtr n = makeNode("N");
    };

    /// A path from G1 down to N, watching the chain.
    static std::unique_ptr<Path> pathAlong(const Chain& chain)
    {
        // The path is given its head by the constructor and the rest one by one, each node after
        // the container that holds it.
        auto path = std::make_unique<Path>(nullptr, nullptr, chain.g1.get());
        path->pushBack(chain.g2.get());
        path->pushBack(chain.n.get());
        return path;
    }
};

// Level and method name that open each expected notice; the cases supply the rest of the line.
const std::string kCallBack = "NOTICE: callBack : ";

// G1 > G2 > N, where either group may be a plain group or a grouping node
// registered under another type name.
struct CutCase
{
    // Not owned: the characters belong to the deque inside cutCases().
    const char* name;
    bool foreignGroups;
    enum Removal
    {
        G1_LOSES_G2,
        G2_LOSES_N,
        G1_LOSES_A_STRANGER,
        // The path ends at G2 in this case, and the child that goes was never on it.
        TAIL_GROUP_LOSES_A_CHILD
    } removal;
    // In the form names() gives, joined by "/" without one at the end.
    const char* pathAfter;
    int cutEvents;
    // Expected even where nothing is cut, since the path also logs the removals it ignores.
    std::string notice;
};
KIVO_NAMED_CASE(CutCase)

class Cutting : public PathTest, public testing::WithParamInterface<CutCase>
{
};

TEST_P(Cutting, PathFollowsItsContainers)
{
    const CutCase& c = GetParam();
    // A ForeignGroup is registered under "Node" and not under "group". The outcome must be the
    // same for both kinds, so a path cannot recognise its containers by the type "group".
    GroupPtr g1 = c.foreignGroups ? GroupPtr(new ForeignGroup("G1")) : makeGroup("G1");
    GroupPtr g2 = c.foreignGroups ? GroupPtr(new ForeignGroup("G2")) : makeGroup("G2");
    NodePtr n = makeNode("N");
    NodePtr stranger = makeNode("S");
    GroupPtr extra = makeGroup("E");
    g1->addChild(g2);
    g1->addChild(stranger);
    g2->addChild(n);
    g2->addChild(extra);
    Path path(nullptr, nullptr, g1.get());
    path.pushBack(g2.get());
    // Leaving N out makes G2 the tail. Its loss of E must still reach the path, so the tail
    // container is watched too.
    if (c.removal != CutCase::TAIL_GROUP_LOSES_A_CHILD)
        path.pushBack(n.get());
    EventLog events;
    events.listenTo(&path);
    LogCapture capture(NOTICE);
    switch (c.removal)
    {
    case CutCase::G1_LOSES_G2:
        // G1/G2/N becomes G1. Two nodes leave the path, but listeners hear of it once.
        EXPECT_TRUE(g1->removeChild(g2));
        break;
    case CutCase::G2_LOSES_N:
        EXPECT_TRUE(g2->removeChild(n));
        break;
    case CutCase::G1_LOSES_A_STRANGER:
        EXPECT_TRUE(g1->removeChild(stranger));
        break;
    case CutCase::TAIL_GROUP_LOSES_A_CHILD:
        EXPECT_TRUE(g2->removeChild(extra));
        break;
    }
    EXPECT_EQ(names(&path), c.pathAfter);
    EXPECT_EQ(static_cast<int>(events.entries.size()), c.cutEvents);
    for (const auto& entry : events.entries)
        EXPECT_EQ(entry.kind, 1);
    // The comparison is with the whole list, so a second notice for the same removal would fail
    // the test.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{kCallBack + c.notice});
}

std::vector<CutCase> cutCases()
{
    std::vector<CutCase> cases;
    for (bool foreign : {false, true})
    {
        // The cases keep plain pointers into these strings. A deque does not move its elements on
        // push_back, whereas a growing vector would and could leave earlier names dangling. It is
        // static because the cases are used after this function has returned.
        static std::deque<std::string> texts;
        std::string prefix = foreign ? "ForeignGroup" : "Group";
        auto name = [prefix](const char* what)
        {
            texts.push_back(prefix + what);
            return texts.back().c_str();
        };
        cases.push_back({name("LosingTheNextNodeCutsThePath"), foreign, CutCase::G1_LOSES_G2, "G1", 1,
                         "the Child G2 of the group G1 was removed."});
        cases.push_back({name("LosingTheTailCutsTheTailOnly"), foreign, CutCase::G2_LOSES_N, "G1/G2", 1,
                         "the Child N of the group G2 was removed."});
        cases.push_back({name("LosingAnotherChildChangesNothing"), foreign, CutCase::G1_LOSES_A_STRANGER, "G1/G2/N", 0,
                         "the node S child of G1 doesn't belong to the path list."});
        cases.push_back({name("TailLosingAChildChangesNothing"), foreign, CutCase::TAIL_GROUP_LOSES_A_CHILD, "G1/G2", 0,
                         "the node E child of G2 doesn't belong to the path list."});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Path, Cutting, testing::ValuesIn(cutCases()), kivoCaseName);

TEST_F(PathTest, ACutGroupIsNoLongerWatched)
{
    Chain chain;
    std::unique_ptr<Path> path = pathAlong(chain);
    chain.g1->removeChild(chain.g2);
    LogCapture capture(NOTICE);
    // G2 left the path with the cut above. Were it still watched, this removal would produce at
    // least a notice.
    chain.g2->removeChild(chain.n);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(names(path.get()), "G1");
}

TEST_F(PathTest, AddingAChildChangesNoPath)
{
    GroupPtr g1 = makeGroup("G1");
    Path path(nullptr, nullptr, g1.get());
    LogCapture capture(NOTICE);
    // The container announces additions too, but a path passes over them without even a notice,
    // unlike the removal of a node it does not contain.
    g1->addChild(makeNode("new"));
    EXPECT_EQ(names(&path), "G1");
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(PathTest, CutNodeIsNeverKeptWhenItIsFreed)
{
    GroupPtr display(new ForeignGroup("display"));
    Path path(nullptr, nullptr, display.get());
    {
        NodePtr child = makeNode("child");
        display->addChild(child);
        path.pushBack(child.get());
    }
    // The block has taken the local reference with it, so the child can be freed during this
    // removal.
    display->removeChild(display->getChild(0));
    // The freed child is gone from the path: reading it is safe under ASan.
    ASSERT_EQ(path.getSize(), 1);
    EXPECT_EQ(path.getTail(), display);
}

TEST_F(PathTest, CopyKeepsItsNodesAndWatchesNothing)
{
    Chain chain;
    GroupPtr &g1 = chain.g1, &g2 = chain.g2;
    std::unique_ptr<Path> original = pathAlong(chain);
    Path copy(*original);
    // A copy takes over the nodes but registers no callback, so it goes stale: after the removal
    // below it still reads G1/G2/N while the original reads G1.
    EXPECT_EQ(copy.getCallbackNr(), 0);
    g1->removeChild(g2);
    EXPECT_EQ(names(original.get()), "G1");
    EXPECT_EQ(names(&copy), "G1/G2/N");
    LogCapture capture(NOTICE);
    // Takes N and then G2 off the copy. G2 is a container the copy never registered with, so
    // letting go of it must cause no complaint.
    copy.popTail();
    copy.popTail();
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(names(&copy), "G1");
    original.reset();
    // Nothing of the original is called any more.
    g1->addChild(g2);
    // If the destroyed original were still registered with G1, this removal would call into it.
    g1->removeChild(g2);
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(PathTest, AssignedPathWatchesWithItsOwnCallback)
{
    Chain chain;
    GroupPtr h = makeGroup("H");
    std::unique_ptr<Path> source = pathAlong(chain);
    Path target(nullptr, nullptr, h.get());
    EventLog targetEvents;
    targetEvents.listenTo(&target);
    target = *source;
    ASSERT_EQ(target.getCallbackNr(), 1);
    // Sharing the callback would tie the target to the source's lifetime; it needs one of its own
    // to survive the reset below.
    EXPECT_NE(target.Listener::getCallback(0), source->Listener::getCallback(0));
    // The source goes, with everything it registered; the target still
    // follows the scene, and no longer follows the group it had before.
    source.reset();
    LogCapture capture(NOTICE);
    h->addChild(makeNode("x"));
    // H was on the target before the assignment. Silence here shows that its registration was
    // dropped along with the node.
    h->removeChild(h->getChild(0));
    EXPECT_TRUE(capture.messages().empty());
    chain.g2->removeChild(chain.n);
    EXPECT_EQ(names(&target), "G1/G2");
    // The listener was attached before the assignment and still hears the target. One entry in
    // total means that the assignment itself announced no cut.
    EXPECT_EQ(targetEvents.entries.size(), 1u);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{kCallBack + "the Child N of the group G2 was removed."});
}

TEST_F(PathTest, DestroyedPathLeavesEveryContainerItWatched)
{
    GroupPtr g1 = makeGroup("G1");
    GroupPtr g2 = makeGroup("G2");
    g1->addChild(g2);
    g2->addChild(makeNode("N"));
    {
        Path path(nullptr, nullptr, g1.get());
        path.pushBack(g2.get());
        EXPECT_TRUE(g1->hasCallbacks());
        EXPECT_TRUE(g2->hasCallbacks());
    }
    // A registration left behind would make the container call a path that no longer exists.
    EXPECT_FALSE(g1->hasCallbacks());
    EXPECT_FALSE(g2->hasCallbacks());
}

TEST_F(PathTest, AContainerTwiceOnThePathIsWatchedUntilItsLastPlaceGoes)
{
    GroupPtr g = makeGroup("G");
    NodePtr n = makeNode("N");
    g->addChild(n);
    Path path(nullptr, nullptr, g.get());
    // The path is now G/G. The first pop leaves one G, so the watch has to last; only the second
    // pop may end it.
    path.pushBack(g.get());
    path.popTail();
    EXPECT_TRUE(g->hasCallbacks());
    path.pushBack(n.get());
    // The path reads G/N at this point, and the callback kept for the remaining G cuts it back to
    // G.
    g->removeChild(n);
    EXPECT_EQ(names(&path), "G");
    path.popTail();
    EXPECT_FALSE(g->hasCallbacks());
}

TEST_F(PathTest, ContainerThatGoesFirstIsNotTouchedAgain)
{
    // Declared outside the block so that it outlives the group.
    Path path;
    {
        GroupPtr g = makeGroup("G");
        // Push, pop and push again leave the group on the path once, after an earlier place was
        // given up, when the local reference goes at the end of the block.
        path.pushBack(g.get());
        path.popTail();
        path.pushBack(g.get());
    }
    // The group is gone; the path lets go of nothing it no longer holds.
    path.popTail();
    EXPECT_EQ(path.getSize(), 0);
}

TEST_F(PathTest, EmptyPathAnswersNullAndPopsNothing)
{
    Path path;
    EXPECT_EQ(path.getSize(), 0);
    EXPECT_EQ(path.getHead(), nullptr);
    EXPECT_EQ(path.getTail(), nullptr);
    EXPECT_EQ(path[0], nullptr);
    path.popTail();
    NodePtr a = makeNode("a");
    NodePtr b = makeNode("b");
    NodePtr c = makeNode("c");
    path.pushBack(a.get());
    path.pushBack(b.get());
    path.pushBack(c.get());
    EXPECT_EQ(path.getHead(), a);
    EXPECT_EQ(path[1], b);
    EXPECT_EQ(path[2], c);
    // Three nodes give the valid indices 0 to 2; anything outside them, negative values included,
    // yields null.
    EXPECT_EQ(path[3], nullptr);
    EXPECT_EQ(path[-1], nullptr);
}

TEST_F(PathTest, RemoveChildsNeedsTheParentOnThePath)
{
    NodePtr a = makeNode("a");
    NodePtr b = makeNode("b");
    NodePtr stranger = makeNode("s");
    Path path;
    path.pushBack(a.get());
    path.pushBack(b.get());
    LogCapture capture;
    // The three calls fail for different reasons: the parent is not on the path, the child is not
    // on it, and the child stands before the parent. The expected log shows that the first alone
    // is reported.
    EXPECT_FALSE(path.removeChilds(stranger, b));
    EXPECT_FALSE(path.removeChilds(a, stranger));
    EXPECT_FALSE(path.removeChilds(b, a));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"ERROR: kivo::database::Path::removeChilds : parent \"s\" not found in the past "
                                       "list."});
    EXPECT_TRUE(path.removeChilds(a, b));
    EXPECT_EQ(names(&path), "a");
}

// Makes write() callable from the test and adds nothing else.
class WritablePath : public Path
{
public:
    using Path::write;
};

TEST_F(PathTest, WrittenAsNamesAndLoggedAsObjects)
{
    NodePtr a = makeNode("a");
    NodePtr b = makeNode("b");
    WritablePath path;
    path.pushBack(a.get());
    path.pushBack(b.get());
    std::ostringstream text;
    path.write(text);
    // write() puts a "/" after each name, the last one included, whereas names() only joins them.
    EXPECT_EQ(text.str(), "a/b/");
    LogCapture capture;
    kivoLog::log(ERROR) << static_cast<const Path*>(&path) << endl;
    kivoLog::log(ERROR) << static_cast<const Path*>(nullptr) << endl;
    std::ostringstream expected;
    // Cast to Object because the log prints the address of that base, which need not equal the
    // address of the Node.
    expected << "ERROR: (" << static_cast<const Object*>(a.get()) << ")/(" << static_cast<const Object*>(b.get())
             << ")/";
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{expected.str(), "ERROR: nullpath"}));
}

// Makes notifyListeners() callable so that an event can be sent without a real removal behind it.
class LoudGroup : public Group
{
public:
    using NodeContainer::notifyListeners;
};

TEST_F(PathTest, RemovalWithoutANodeIsFatalForAPath)
{
    boost::intrusive_ptr<LoudGroup> g(new LoudGroup);
    Path path(nullptr, nullptr, g.get());
    LogCapture capture;
    // What is thrown is a plain C string, so it is caught by that type and its text compared.
    try
    {
        g->notifyListeners(NodeContainerCallbackEvent::CHILD_REMOVED, nullptr);
        ADD_FAILURE() << "no throw";
    }
    catch (const char* text)
    {
        EXPECT_STREQ(text, "Fatal error output in kivoLogStream.");
    }
    std::vector<std::string> messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    // A position of 0 from rfind() means that the message starts with this text. The line number
    // after it is left out of the check, as it shifts with edits.
    EXPECT_EQ(messages[0].rfind("FATAL: File src/database/Path (line ", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(") callBack : callBack called with a NULL data. This data must be the node removed."),
              std::string::npos)
        << messages[0];
}

} // namespace
