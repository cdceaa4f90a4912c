// Faults of route counts: releases that nested one destructor per route,
// and routes that forgot whether they had counted their source's container.
#include "FieldTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/nodes/Node>

#include <gtest/gtest.h>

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

} // namespace
