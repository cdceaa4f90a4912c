// Faults of route counts: releases that nested one destructor per route,
// and routes that forgot whether they had counted their source's container.
#include "FieldTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/nodes/Node>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kivo::database;
using kivo::test::Doubler;
using kivo::test::Plain;

namespace
{

class RouteRelease : public testing::Test
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

// Each container holds one field routed from the field of the one before,
// so each keeps the one before alive. Releasing the last used to free the
// chain with one nested destructor per link and overflowed the stack.
TEST_F(RouteRelease, CrashOnReleaseOfALongRouteChain)
{
    const int length = 100000;
    boost::intrusive_ptr<Plain> tail;
    SFFloat* previous = nullptr;
    for (int i = 0; i < length; ++i)
    {
        boost::intrusive_ptr<Plain> container(new Plain);
        auto* field = new SFFloat(INPUT, "f", container.get(), 0.0f);
        if (previous)
            field->connect(previous, false);
        previous = field;
        tail = container;
    }
    EXPECT_EQ(tail->useCount(), 1);
    tail.reset(); // must come back: every container goes, the stack stays flat
}

struct LateContainerCase
{
    const char* name;
    bool childJoinsSourceContainer; // else the source joins the child's
};

class RouteTakenBeforeFieldJoinsContainer : public testing::TestWithParam<LateContainerCase>
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

// A route decides once whether it counts its source's container; adding a
// field to a container afterwards must not change what its end releases.
TEST_P(RouteTakenBeforeFieldJoinsContainer, KeepsNoCountForEver)
{
    boost::intrusive_ptr<Doubler> engine(new Doubler);
    const long base = engine->useCount();
    boost::intrusive_ptr<SFFloat> loose(new SFFloat(INPUT, "loose", nullptr, 0.0f));
    if (GetParam().childJoinsSourceContainer)
    {
        loose->connect(engine->out, false); // counted: another container
        EXPECT_EQ(engine->useCount(), base + 1);
        engine->addField(INPUT, loose.get());
        loose->disconnect();
    }
    else
    {
        engine->in->connect(loose.get(), false); // nothing to count
        EXPECT_EQ(engine->useCount(), base);
        engine->addField(OUTPUT, loose.get());
        engine->in->disconnect();
    }
    EXPECT_EQ(engine->useCount(), base);
}

INSTANTIATE_TEST_SUITE_P(Fault, RouteTakenBeforeFieldJoinsContainer,
                         testing::Values(LateContainerCase{"childJoinsSourceContainer", true},
                                         LateContainerCase{"sourceJoinsChildContainer", false}),
                         kivoCaseName);

// Two containers that compute, each routed from the other: one of the two
// routes is a back link and counts nothing, so releasing both frees both.
TEST_F(RouteRelease, RoutesBothWaysBetweenTwoComputingContainersAreFreed)
{
    boost::intrusive_ptr<Doubler> first(new Doubler), second(new Doubler);
    second->in->connect(first->out, false);
    first->in->connect(second->out, false);
    EXPECT_EQ(first->useCount(), 2);  // held here and by second's route
    EXPECT_EQ(second->useCount(), 1); // the route back counts nothing
    first.reset();
    EXPECT_EQ(second->useCount(), 1);
    // Under LeakSanitizer: both go here.
}

// A route back from the end of a long chain of computing containers to its
// head would close a loop of counts: the check follows the whole chain,
// past the few containers it keeps in place, and the route counts nothing.
TEST_F(RouteRelease, RouteClosingALongChainOfComputingContainersCountsNothing)
{
    const int length = 40;
    std::vector<boost::intrusive_ptr<Doubler>> chain;
    for (int i = 0; i < length; ++i)
    {
        chain.emplace_back(new Doubler);
        if (i > 0)
            chain[i]->in->connect(chain[i - 1]->out, false);
    }
    EXPECT_EQ(chain.front()->useCount(), 2); // here and by the next one's route
    EXPECT_EQ(chain.back()->useCount(), 1);
    chain.front()->in->connect(chain.back()->out, false);
    EXPECT_EQ(chain.back()->useCount(), 1) << "the route back closes a loop: not counted";
    chain.clear();
    // Under LeakSanitizer: every container goes here.
}

// A node only stores its fields' values: a route from one holds the field,
// not the node, so a route back into a scene cannot keep the scene alive;
// the field's value stays readable after its node is gone.
TEST_F(RouteRelease, RouteFromANodeHoldsTheFieldNotTheNode)
{
    boost::intrusive_ptr<SFFloat> child(new SFFloat(INPUT, "child", nullptr, 0.0f));
    {
        boost::intrusive_ptr<Node> source(new Node("source"));
        auto* field = new SFFloat(OUTPUT, "f", source.get(), 4.0f);
        child->connect(field, false);
        EXPECT_EQ(source->useCount(), 1);
    }
    EXPECT_EQ(child->getValue(), 4.0f);
    EXPECT_EQ(child->getSource()->getContainer(), nullptr);
}

// The children of a source leave it one by one when they go. Each used to
// be looked for from the start of the source's list and erased there, which
// moved every later entry: releasing 100,000 children took minutes. Each
// now leaves in constant time, whatever the order; the rest keep their
// order and are still told of changes.
struct ManyChildrenCase
{
    const char* name;
    /// The places of the children released first, in release order, out
    /// of count; the rest are released afterwards in connection order.
    std::vector<int> (*firstReleased)(int count);
};
KIVO_NAMED_CASE(ManyChildrenCase)

class ReleasingAParentOfManyChildren : public testing::TestWithParam<ManyChildrenCase>
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

TEST_P(ReleasingAParentOfManyChildren, IsLinear)
{
    const int count = 100000;
    boost::intrusive_ptr<SFFloat> source(new SFFloat(INPUT, "source", nullptr, 0.0f));
    std::vector<boost::intrusive_ptr<SFFloat>> children;
    for (int i = 0; i < count; ++i)
    {
        children.emplace_back(new SFFloat(INPUT, "child", nullptr, 0.0f));
        children.back()->connect(source.get(), false);
    }
    ASSERT_EQ(source->getChildCount(), static_cast<std::size_t>(count));

    std::vector<bool> gone(count, false);
    for (int at : GetParam().firstReleased(count))
    {
        children[at].reset();
        gone[at] = true;
    }
    std::vector<SFFloat*> kept;
    for (int i = 0; i < count; ++i)
        if (!gone[i])
            kept.push_back(children[i].get());
    ASSERT_EQ(source->getChildCount(), kept.size());
    for (std::size_t i = 0; i < kept.size(); i += 997)
        EXPECT_EQ(source->getChild(i), kept[i]) << "child " << i;
    source->setValue(3.0f);
    for (SFFloat* child : kept)
        ASSERT_EQ(child->getValue(), 3.0f);

    children.clear();
    EXPECT_EQ(source->getChildCount(), 0u);
    EXPECT_EQ(source->useCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fault, ReleasingAParentOfManyChildren,
                         testing::Values(ManyChildrenCase{"InConnectionOrder",
                                                          [](int count)
                                                          {
                                                              std::vector<int> order;
                                                              for (int i = 0; i < count; ++i)
                                                                  order.push_back(i);
                                                              return order;
                                                          }},
                                         ManyChildrenCase{"InReverseOrder",
                                                          [](int count)
                                                          {
                                                              std::vector<int> order;
                                                              for (int i = count; i-- > 0;)
                                                                  order.push_back(i);
                                                              return order;
                                                          }},
                                         ManyChildrenCase{"EveryOtherOneFirst",
                                                          [](int count)
                                                          {
                                                              std::vector<int> order;
                                                              for (int i = 0; i < count; i += 2)
                                                                  order.push_back(i);
                                                              return order;
                                                          }},
                                         ManyChildrenCase{"AFewFromTheMiddleFirst",
                                                          [](int count) {
                                                              return std::vector<int>{count / 2, count / 3, 1};
                                                          }}),
                         kivoCaseName);

// A listener told of a change may drop other children of the same source
// while the change is still being carried to them: those are skipped, the
// others are told once each, and a child routed afterwards comes last.
TEST_F(RouteRelease, ChildrenLeavingWhileAChangeIsCarriedAreSkipped)
{
    std::vector<std::string> journal;
    boost::intrusive_ptr<SFFloat> source(new SFFloat(INPUT, "source", nullptr, 0.0f));
    std::vector<boost::intrusive_ptr<SFFloat>> children;
    std::vector<std::unique_ptr<kivo::test::Recorder>> recorders;
    for (int i = 0; i < 6; ++i)
    {
        children.emplace_back(new SFFloat(INPUT, "child", nullptr, 0.0f));
        children.back()->connect(source.get(), false);
        recorders.emplace_back(new kivo::test::Recorder(journal, std::to_string(i)));
        recorders.back()->listenTo(children.back().get());
    }
    recorders[1]->onEvent = [&children](CallbackEvent*)
    {
        children[2]->disconnect();
        children[3].reset();
        children[0]->disconnect();
    };
    source->setValue(1.0f);
    EXPECT_EQ(journal, (std::vector<std::string>{"0", "1", "4", "5"}));
    recorders[1]->onEvent = nullptr;

    boost::intrusive_ptr<SFFloat> late(new SFFloat(INPUT, "late", nullptr, 0.0f));
    late->connect(source.get(), false);
    ASSERT_EQ(source->getChildCount(), 4u);
    EXPECT_EQ(source->getChild(0), children[1].get());
    EXPECT_EQ(source->getChild(1), children[4].get());
    EXPECT_EQ(source->getChild(2), children[5].get());
    EXPECT_EQ(source->getChild(3), late.get());
    journal.clear();
    source->setValue(2.0f);
    EXPECT_EQ(journal, (std::vector<std::string>{"1", "4", "5"}));
    EXPECT_EQ(late->getValue(), 2.0f);
    EXPECT_EQ(children[2]->getValue(), 1.0f); // kept the value it had when it left
}

} // namespace
