/*
 * Tests the node list behind the containers by running the same operations on it and on a plain
 * vector and comparing the two after them. The list must keep its order, its direct positions and
 * both directions of walking while entries are erased from anywhere, appended or inserted. Copies
 * hold their own references but share the monitor of the list they came from. The last test erases
 * through an iterator that holds that monitor and checks, from a second thread, that each hold was
 * given back.
 */
#include "NodeTestSupport.h"

#include <kivo/database/nodes/STLPolymorphic>

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

class PolyContainerTest : public testing::Test
{
protected:
    void SetUp() override { initNodes(); }

    // Compares size, forward walk, access by index and backward walk. An ASSERT that fails here
    // leaves this helper but not the calling test.
    static void expectSame(const NodeList& list, const std::vector<NodePtr>& model)
    {
        ASSERT_EQ(list.size(), model.size());
        std::vector<NodePtr> walked(list.begin(), list.end());
        EXPECT_TRUE(walked == model);
        for (std::size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(list[i], model[i]) << "at " << i;
        std::vector<NodePtr> backwards;
        // On an empty list there is nothing before end(), so stepping back must not be tried.
        if (!model.empty())
        {
            auto walk = list.end();
            // Steps before it reads, because end() is no element, and stops once the first element
            // has been read.
            do
            {
                --walk;
                backwards.push_back(*walk);
            } while (walk != list.begin());
        }
        std::reverse(backwards.begin(), backwards.end());
        EXPECT_TRUE(backwards == model);
    }
};

struct RemovalCase
{
    const char* name;
    // The orders differ in where they open gaps: at the front, at the back, at random places, or
    // at every second position.
    enum Order
    {
        FIRST_ADDED_FIRST,
        LAST_ADDED_FIRST,
        SHUFFLED,
        EVERY_OTHER_THEN_REST
    } order;
    int children;
};
KIVO_NAMED_CASE(RemovalCase)

class Removal : public PolyContainerTest, public testing::WithParamInterface<RemovalCase>
{
};

// Removals in any order, checked at every step against a plain vector that
// erases the first equal entry: order, positions and both walks agree.
TEST_P(Removal, ListStaysInOrderWithDirectPositions)
{
    const RemovalCase& c = GetParam();
    NodeList list;
    std::vector<NodePtr> model;
    for (int i = 0; i < c.children; ++i)
    {
        NodePtr node = makeNode("n" + std::to_string(i));
        list.push_back(node);
        model.push_back(node);
        // Hits i = 3, 10, 17 and so on. With 300 nodes that is 43 doubles, hence 343 entries; with
        // 9 nodes it is one, hence 10.
        if (i % 7 == 3) // a few nodes stand in the list twice
        {
            list.push_back(node);
            model.push_back(node);
        }
    }
    // Copied with the doubles, so a node that stands in the list twice is also removed twice and
    // the list ends up empty.
    std::vector<NodePtr> order = model;
    switch (c.order)
    {
    case RemovalCase::FIRST_ADDED_FIRST:
        break;
    case RemovalCase::LAST_ADDED_FIRST:
        std::reverse(order.begin(), order.end());
        break;
    case RemovalCase::SHUFFLED:
        // The fixed seed gives the same shuffle on each run with the same library, so a failure
        // can be repeated.
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        break;
    case RemovalCase::EVERY_OTHER_THEN_REST:
    {
        std::vector<NodePtr> even, odd;
        // Sorts by position in the list, giving 0, 2, 4 and so on, followed by 1, 3, 5. The first
        // half of the removals leaves a gap beside each remaining entry.
        for (std::size_t i = 0; i < order.size(); ++i)
            (i % 2 ? odd : even).push_back(order[i]);
        order = even;
        order.insert(order.end(), odd.begin(), odd.end());
        break;
    }
    }
    int step = 0;
    for (const NodePtr& node : order)
    {
        NodeList::iterator at = list.find(node);
        ASSERT_NE(at, list.end());
        EXPECT_EQ(*at, node);
        list.erase(at);
        // std::find also stops at the first equal entry, so both sides lose the same one of a
        // pair.
        model.erase(std::find(model.begin(), model.end(), node));
        // Each fifth step appends a node and takes it away again, which must leave both sides as
        // they were.
        if (++step % 5 == 0)
        {
            // Appending in between reuses nothing of the holes.
            NodePtr extra = makeNode("extra");
            list.push_back(extra);
            model.push_back(extra);
            list.erase(list.find(extra));
            model.pop_back();
        }
        // A full comparison walks the whole list, so it is made at each third step while the list
        // is long and at each step below 20 entries. The case with 9 nodes is therefore compared
        // throughout.
        if (step % 3 == 0 || model.size() < 20)
            expectSame(list, model);
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
}

INSTANTIATE_TEST_SUITE_P(PolyContainer, Removal,
                         testing::ValuesIn(std::vector<RemovalCase>{
                             {"FirstAddedFirst", RemovalCase::FIRST_ADDED_FIRST, 300},
                             {"LastAddedFirst", RemovalCase::LAST_ADDED_FIRST, 300},
                             {"Shuffled", RemovalCase::SHUFFLED, 300},
                             {"EveryOtherThenRest", RemovalCase::EVERY_OTHER_THEN_REST, 300},
                             {"ShortListShuffled", RemovalCase::SHUFFLED, 9},
                         }),
                         kivoCaseName);

TEST_F(PolyContainerTest, InsertBeforeAnElementKeepsTheOrder)
{
    NodeList list;
    std::vector<NodePtr> model;
    for (int i = 0; i < 40; ++i)
    {
        model.push_back(makeNode(std::to_string(i)));
        list.push_back(model.back());
    }
    // Takes out 0, 3, 6 up to 39, which is 14 of the 40. The model is still whole here, so i names
    // the same node in both.
    for (int i = 0; i < 40; i += 3)
    {
        list.erase(list.find(model[static_cast<std::size_t>(i)]));
    }
    // Goes from the back so that the positions still to be erased do not shift.
    for (int i = 39; i >= 0; i -= 3)
        model.erase(model.begin() + i);
    NodePtr fresh = makeNode("fresh");
    // What remains is 1, 2, 4, 5, 7 and so on, so position 10 holds "16". The gap left by "15"
    // lies directly before it, which puts the insertion next to a hole.
    NodeList::iterator at = list.find(model[10]);
    NodeList::iterator inserted = list.insert(at, fresh);
    EXPECT_EQ(*inserted, fresh);
    model.insert(model.begin() + 10, fresh);
    expectSame(list, model);
    // Inserting null adds nothing and returns end(), as the unchanged model confirms.
    EXPECT_EQ(list.insert(list.end(), nullptr), list.end());
    expectSame(list, model);
}

TEST_F(PolyContainerTest, CopiesHoldTheSameNodesAndShareTheMonitor)
{
    NodeList list;
    NodePtr a = makeNode("a");
    NodePtr b = makeNode("b");
    list.push_back(a);
    list.push_back(b);
    // Erased before copying, so the copies are made from a list that has already had a removal.
    list.erase(list.find(a));
    NodeList copy(list);
    NodeList assigned;
    assigned = list;
    EXPECT_EQ(copy.monitor(), list.monitor());
    EXPECT_EQ(assigned.monitor(), list.monitor());
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0], b);
    // One reference each from the local pointer, the list, the copy and the assigned list.
    EXPECT_EQ(b->useCount(), 4);
    // Emptying the source must not reach the copies; sharing the monitor does not mean sharing the
    // elements.
    list.clear();
    EXPECT_EQ(copy[0], b);
    EXPECT_EQ(assigned[0], b);
}

TEST(PolyContainerConcurrency, EraseLeavesTheCallersHoldAsItWasAndSaysSo)
{
    initNodes();
    GroupPtr group = makeGroup("g");
    NodePtr a = makeNode("a");
    group->addChild(a);
    const NodeList& children = group->getChildren();
    LogCapture capture;
    {
        NodeListIterator walk = group->buildChildrenIterator();
        // Takes the position from the list itself, on an iterator that was built holding the
        // monitor.
        walk = children.begin();
        // Goes straight to the list and not through the group, which hands it out as const, hence
        // the cast.
        const_cast<NodeList&>(children).erase(walk);
        EXPECT_TRUE(walk.holdsMonitor());
    }
    // Every entry was matched by one exit: another thread can take it.
    bool free = false;
    // A second thread has to ask, since this one could not tell a leftover hold of its own from a
    // free monitor.
    std::thread other(
        [&]
        {
            free = children.monitor()->try_lock();
            if (free)
                children.monitor()->unlock();
        });
    other.join();
    EXPECT_TRUE(free);
    std::ostringstream expected;
    expected << "DEBUG: File include/kivo/database/STLPolymorphic (line ";
    std::vector<std::string> messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(expected.str(), 0), 0u) << messages[0];
    std::ostringstream tail;
    // The message ends with the addresses of the list and of its monitor, so this part is put
    // together at run time and searched for after the varying line number.
    tail << ") poly_container<class std::vector<class boost::intrusive_ptr<class kivo::database::Node>,class "
            "std::allocator<class boost::intrusive_ptr<class kivo::database::Node> > >,class "
            "boost::intrusive_ptr<class kivo::database::Node>,struct poly_factory<class "
            "boost::intrusive_ptr<class kivo::database::Node>,class boost::intrusive_ptr<class "
            "kivo::database::Node> > >::erase : erase unlocking "
         << static_cast<const void*>(&children) << " for " << static_cast<const void*>(children.monitor());
    EXPECT_NE(messages[0].find(tail.str()), std::string::npos) << messages[0];
}

} // namespace
