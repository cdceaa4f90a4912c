/*
 * Checks single-valued fields routed from one another: how a change travels down from a source,
 * how a read travels back up, and which references a route holds. setValue(), setDirty() and
 * trigger() notify a field's listeners and then its routed children; getValue() goes the other way
 * and, at a dirty output, has the container compute. Most tests attach Recorders that share one
 * Journal and compare it as a whole, so a missing, extra or misplaced event fails. Where a message
 * is expected, a LogCapture is created just before the calls that log it.
 */
#include "FieldTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace kivo::database;
using kivo::test::Doubler;
using kivo::test::LogCapture;
using kivo::test::Plain;
using kivo::test::Recorder;
using Journal = std::vector<std::string>;

namespace
{

// Base of the table-driven and threaded fixtures below, which take their initialisation and
// makeFloat() from here.
class Route : public testing::Test
{
protected:
    void SetUp() override { kivo::test::initFields(); }

    // The returned pointer becomes an intrusive_ptr, which holds the reference that keeps the
    // field alive. With no container, such a field cannot be computed: once dirty, it can answer
    // only with its stored value.
    boost::intrusive_ptr<SFFloat> makeFloat(float value = 0.0f) { return new SFFloat(INPUT, "f", nullptr, value); }
};

TEST_F(Route, NewFieldIsUnconnectedCleanAndChanged)
{
    auto field = makeFloat();
    EXPECT_FALSE(field->isConnected());
    EXPECT_FALSE(field->isDirty());
    // A field starts out marked as changed before anyone writes to it, so tests that look at the
    // mark clear it first.
    EXPECT_TRUE(field->hasChanged());
    EXPECT_EQ(field->getChildCount(), 0u);
}

// Listeners of a field are called before its children are marked; the tree
// is walked depth first in connection order.
TEST_F(Route, ChangePropagatesListenersFirstDepthFirstInConnectionOrder)
{
    // Recorders keep a reference to the journal, so it is declared before them and destroyed after
    // them.
    Journal journal;
    auto root = makeFloat();
    auto a = makeFloat(), a1 = makeFloat(), a2 = makeFloat(), b = makeFloat(), b1 = makeFloat();
    a->connect(root.get(), false);
    a1->connect(a.get(), false);
    a2->connect(a.get(), false);
    b->connect(root.get(), false);
    b1->connect(b.get(), false);
    Recorder rRoot(journal, "root"), rA(journal, "a"), rA1(journal, "a1"), rA2(journal, "a2"), rB(journal, "b"),
        rB1(journal, "b1");
    rRoot.listenTo(root.get());
    rA.listenTo(a.get());
    rA1.listenTo(a1.get());
    rA2.listenTo(a2.get());
    rB.listenTo(b.get());
    rB1.listenTo(b1.get());

    root->setValue(1.0f);
    // The whole branch of a, with a1 and a2, is finished before b is told, although b is a direct
    // child of root and a1 is not.
    EXPECT_EQ(journal, (Journal{"root", "a", "a1", "a2", "b", "b1"}));
    EXPECT_EQ(b1->getValue(), 1.0f);

    journal.clear();
    root->setValue(1.0f);
    EXPECT_TRUE(journal.empty()) << "an equal value is no change";
}

TEST_F(Route, ListenerSeesTheNewValueBeforeChildrenAreMarked)
{
    Journal journal;
    auto source = makeFloat();
    auto child = makeFloat();
    child->connect(source.get(), false);
    Recorder recorder(journal, "source");
    recorder.listenTo(source.get());
    // Holds what child->hasChanged() answers inside the listener. For a routed field that is the
    // mark of its source, so true here shows that the source was marked before its listeners ran.
    // It starts as true, so a listener that never ran is caught by seen, which would still be 0.
    bool childWasMarked = true;
    float seen = 0.0f;
    recorder.onEvent = [&](CallbackEvent*)
    {
        seen = source->getValue();
        childWasMarked = !child->hasChanged() ? false : true;
    };
    child->setHasChanged(false);
    source->setHasChanged(false);
    source->setValue(3.0f);
    EXPECT_EQ(seen, 3.0f);
    EXPECT_TRUE(childWasMarked) << "a routed field answers its source's changed flag";
}

TEST_F(Route, ReadThroughAChainComputesTheRootOnce)
{
    boost::intrusive_ptr<Doubler> engine(new Doubler);
    std::vector<boost::intrusive_ptr<SFFloat>> chain;
    SFFloat* previous = engine->out;
    for (int i = 0; i < 10; ++i)
    {
        // The stored -1 makes a wrong read visible: a link that answered with its own value
        // instead of following its route would show it.
        chain.push_back(makeFloat(-1.0f));
        chain.back()->connect(previous, false);
        previous = chain.back().get();
    }
    // The input's listener marks the output dirty, and the mark runs down all ten links without
    // computing anything. The first read below climbs to the output and computes 21 * 2 = 42; the
    // later reads find it clean, so the count stays at 1.
    engine->in->setValue(21.0f);
    EXPECT_TRUE(chain.back()->isDirty());
    EXPECT_EQ(chain.back()->getValue(), 42.0f);
    EXPECT_EQ(chain.back()->getValue(), 42.0f);
    EXPECT_EQ(chain.front()->getValue(), 42.0f);
    EXPECT_EQ(engine->computations, 1);
    EXPECT_FALSE(chain.back()->isDirty());
}

TEST_F(Route, DirtyThenValueIsHeardTwice)
{
    Journal journal;
    boost::intrusive_ptr<Doubler> engine(new Doubler);
    auto child = makeFloat();
    child->connect(engine->out, false);
    Recorder recorder(journal, "child");
    recorder.listenTo(child.get());
    engine->in->setValue(1.0f);
    EXPECT_EQ(journal, Journal{"child"});
    engine->in->setValue(2.0f); // still dirty: nobody hears the second mark
    EXPECT_EQ(journal, Journal{"child"});
    // The read computes from the latest input, 2 * 2 = 4. Nothing was ever computed for the input
    // 1, since nobody read the child in between.
    EXPECT_EQ(child->getValue(), 4.0f);
    // Heard once for the mark and once when the update is done; the value
    // the container stores while computing is that update's to announce.
    EXPECT_EQ(journal, (Journal{"child", "child"}));
}

TEST_F(Route, RoutedWriteIsRefusedAndChangesNothing)
{
    Journal journal;
    auto source = makeFloat(5.0f);
    auto child = makeFloat(1.0f);
    child->connect(source.get(), false);
    // Both marks are cleared because the routed child answers with its source's mark; clearing the
    // child alone would leave hasChanged() true below.
    child->setHasChanged(false);
    source->setHasChanged(false);
    Recorder recorder(journal, "child");
    recorder.listenTo(child.get());
    LogCapture capture;
    child->setValue(9.0f);
    ASSERT_EQ(capture.messages().size(), 1u);
    // rfind() with position 0 tests only whether the message starts with this text. The prefix
    // stops before the line number and the next check resumes at the bracket after it, so the test
    // does not depend on where the code stands in the header.
    EXPECT_EQ(capture.messages()[0].rfind("CRITICAL: File include/kivo/database/fields/SField (line ", 0), 0u);
    EXPECT_TRUE(capture.contains(") kivo::database::SFieldTemplate<float,class kivo::database::SFFloat>::setValue : A "
                                 "connected SFieldTemplate cannot set a value. ]"));
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(child->hasChanged());
    EXPECT_EQ(child->getValue(), 5.0f);
    child->disconnect();
    EXPECT_EQ(child->getValue(), 5.0f) << "disconnect keeps the value the field showed";
}

TEST_F(Route, ConnectWithAndWithoutInit)
{
    Journal journal;
    auto source = makeFloat(2.0f);
    auto child = makeFloat(7.0f);
    auto grandChild = makeFloat();
    grandChild->connect(child.get(), false);
    Recorder recorder(journal, "child"), below(journal, "grandChild");
    recorder.listenTo(child.get());
    below.listenTo(grandChild.get());
    child->connect(source.get(), false);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(child->getValue(), 2.0f);
    // storedValue() looks past the route at the field's own value, still 7, while getValue()
    // answers the source's 2.
    EXPECT_EQ(child->storedValue(), 7.0f) << "connecting never copies";

    auto other = makeFloat(3.0f);
    // Leaving first avoids the replacement made by connecting twice. The journal below then holds
    // one entry per field, which shows that disconnect() is silent and that connect() with true
    // announces to the child and to what is routed from it.
    child->disconnect();
    child->connect(other.get(), true);
    EXPECT_EQ(journal, (Journal{"child", "grandChild"}));
}

TEST_F(Route, ConnectingTwiceReplacesTheRouteWithAWarning)
{
    auto source = makeFloat(4.0f);
    auto child = makeFloat();
    child->connect(source.get(), false);
    LogCapture capture;
    // Routing again from the same source is not skipped as a duplicate: the old route ends, which
    // copies 4 into the child, and a new one is made, so the source still counts one child.
    child->connect(source.get(), false);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "WARNING: kivo::database::ConnectedField<class kivo::database::SFFloat>::connect "
                                      ": Field connected twice ! The previous connection is overwritten."});
    EXPECT_EQ(source->getChildCount(), 1u);
    EXPECT_EQ(child->storedValue(), 4.0f) << "the implied disconnect copied the value";
}

// The children of a field, one to several and back, keep their order of
// connection, are all told of a change and are all released.
TEST_F(Route, ChildrenComeAndGoInConnectionOrder)
{
    Journal journal;
    auto source = makeFloat();
    auto a = makeFloat(), b = makeFloat(), c = makeFloat();
    Recorder rA(journal, "a"), rB(journal, "b"), rC(journal, "c");
    rA.listenTo(a.get());
    rB.listenTo(b.get());
    rC.listenTo(c.get());
    // Taken before any route exists. Each route holds a reference on its source field, so the
    // count must be back at this number whenever all children have left.
    const long sourceCount = source->useCount();

    a->connect(source.get(), false);
    EXPECT_EQ(source->getChildCount(), 1u);
    EXPECT_EQ(source->getChild(0), a.get());
    // An index past the last child answers null instead of failing.
    EXPECT_EQ(source->getChild(1), nullptr);
    source->setValue(1.0f);
    EXPECT_EQ(journal, (Journal{"a"}));

    b->connect(source.get(), false);
    c->connect(source.get(), false);
    EXPECT_EQ(source->getChildCount(), 3u);
    journal.clear();
    source->setValue(2.0f);
    EXPECT_EQ(journal, (Journal{"a", "b", "c"}));

    a->disconnect();
    EXPECT_EQ(source->getChildCount(), 2u);
    EXPECT_EQ(source->getChild(0), b.get());
    EXPECT_EQ(source->getChild(1), c.get());
    journal.clear();
    source->setValue(3.0f);
    EXPECT_EQ(journal, (Journal{"b", "c"}));
    // The child left when the source held 2 and was given that value; the later change to 3 does
    // not reach it.
    EXPECT_EQ(a->getValue(), 2.0f) << "the route's last value stays";

    source->disconnectChildren();
    EXPECT_EQ(source->getChildCount(), 0u);
    EXPECT_EQ(source->useCount(), sourceCount) << "every route let go of its reference";
    // A source that has dropped its children can be routed from again, and only the child that
    // came back is told.
    a->connect(source.get(), false);
    journal.clear();
    source->setValue(4.0f);
    EXPECT_EQ(journal, (Journal{"a"}));
    EXPECT_FALSE(b->isConnected());
    a->disconnect();
    EXPECT_EQ(source->getChildCount(), 0u);
    EXPECT_EQ(source->useCount(), sourceCount);
}

// A listener of a field's only child routes a second child from the same
// field while the change is announced: the new child hears it in the same
// walk, after the first; one leaving while it is told is not told again.
TEST_F(Route, ChildAddedWhileTheOnlyChildIsToldHearsTheSameChange)
{
    Journal journal;
    auto source = makeFloat();
    auto first = makeFloat(), second = makeFloat();
    Recorder rFirst(journal, "first"), rSecond(journal, "second");
    rFirst.listenTo(first.get());
    rSecond.listenTo(second.get());
    first->connect(source.get(), false);
    rFirst.onEvent = [&](CallbackEvent*)
    {
        // The listener runs again on later changes, and connecting a second time would replace the
        // route with a warning, so it connects only once.
        if (!second->isConnected())
            second->connect(source.get(), false);
    };
    source->setValue(1.0f);
    EXPECT_EQ(journal, (Journal{"first", "second"}));
    EXPECT_EQ(second->getValue(), 1.0f);

    // The child ends its own route from inside its listener. The walk must still go on to the
    // second child, which then moves up to index 0.
    rFirst.onEvent = [&](CallbackEvent*) { first->disconnect(); };
    rSecond.onEvent = nullptr;
    journal.clear();
    source->setValue(2.0f);
    EXPECT_EQ(journal, (Journal{"first", "second"}));
    EXPECT_EQ(source->getChildCount(), 1u);
    EXPECT_EQ(source->getChild(0), second.get());
}

// The children of a field with many routes are told in connection order
// however they change between announcements (freed, routed anew) and while
// one is carried (children leaving and coming, a listener that announces
// another such field, one that throws): what the walk keeps from one
// announcement to the next for its look-ahead decides nothing.
TEST_F(Route, ManyChildrenAreToldInOrderHoweverTheyChange)
{
    Journal journal;
    auto source = makeFloat(), other = makeFloat();
    std::vector<boost::intrusive_ptr<SFFloat>> children, others;
    // Recorders are registered by address, and the listener of "1" grows this vector while it is
    // running. Holding them by pointer keeps each one in place when the vector reallocates.
    std::vector<std::unique_ptr<Recorder>> recorders;
    auto route = [&](SFFloat* from, std::vector<boost::intrusive_ptr<SFFloat>>& into, const std::string& label)
    {
        into.push_back(makeFloat());
        recorders.emplace_back(new Recorder(journal, label));
        recorders.back()->listenTo(into.back().get());
        into.back()->connect(from, false);
        return recorders.back().get();
    };
    for (int i = 0; i < 150; ++i)
        route(source.get(), children, std::to_string(i));
    for (int i = 0; i < 100; ++i)
        route(other.get(), others, "o" + std::to_string(i));
    // Makes the labels of a half-open range: from 0 to 3 gives "0", "1", "2".
    auto labels = [](int from, int to, const char* prefix = "")
    {
        Journal made;
        for (int i = from; i < to; ++i)
            made.push_back(prefix + std::to_string(i));
        return made;
    };
    auto join = [](std::initializer_list<Journal> parts)
    {
        Journal joined;
        for (const Journal& part : parts)
            joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    };

    source->setValue(1.0f);
    ASSERT_EQ(journal, labels(0, 150));

    // Freed and routed anew between two announcements.
    for (int i = 0; i < 150; i += 3)
        children[i].reset();
    journal.clear();
    source->setValue(2.0f);
    Journal kept;
    for (int i = 0; i < 150; ++i)
        if (i % 3)
            kept.push_back(std::to_string(i));
    ASSERT_EQ(journal, kept);
    // Closing the gaps left by the freed children shifts the positions: index 0 is now "1", index
    // 1 is "2" and index 2 is "4". The recorders are not compacted, so recorders[19] still belongs
    // to "19".
    children.erase(std::remove(children.begin(), children.end(), nullptr), children.end());
    for (int i = 150; i < 200; ++i)
        route(source.get(), children, std::to_string(i));

    // While the change is carried: the listener of "1" drops the children
    // from "4" to "17" and routes forty more, that of "19" announces the
    // other field.
    recorders[1]->onEvent = [&](CallbackEvent*)
    {
        // Positions 2 to 11 are the children "4", "5", "7", "8", "10", "11", "13", "14", "16" and
        // "17". They come after "1" in the walk and have not been told yet, so they must not
        // appear in the journal.
        for (int i = 2; i < 12; ++i)
            children[i]->disconnect();
        // These join at the end of the source's children during the walk, so they hear this same
        // change, after "199".
        for (int i = 200; i < 240; ++i)
            route(source.get(), children, std::to_string(i));
    };
    recorders[19]->onEvent = [&](CallbackEvent*) { other->setValue(3.0f); };
    journal.clear();
    source->setValue(3.0f);
    // Skips the first 13 labels of kept: "1", "2", the ten dropped ones and "19". The rest begins
    // with "20".
    const Journal rest(kept.begin() + 13, kept.end());
    // The nested announcement runs to its end inside the listener of "19", so all hundred "o"
    // labels stand between "19" and "20". The last range joins the fifty children routed before
    // the change with the forty routed during it.
    ASSERT_EQ(journal, join({{"1", "2", "19"}, labels(0, 100, "o"), rest, labels(150, 240)}));
    for (const auto& child : children)
    {
        if (child->isConnected())
        {
            EXPECT_EQ(child->getValue(), 3.0f);
        }
    }
    EXPECT_EQ(others.back()->getValue(), 3.0f);

    // A listener that throws ends the walk; the next one starts afresh.
    recorders[1]->onEvent = nullptr;
    // Both listeners are switched off, or the next change would route another forty children and
    // announce the other field again.
    recorders[19]->onEvent = nullptr;
    recorders[20]->onEvent = [](CallbackEvent*) { throw std::runtime_error("listener"); };
    journal.clear();
    EXPECT_THROW(source->setValue(4.0f), std::runtime_error);
    // "20" is in the journal because a Recorder writes its label before it calls onEvent, where
    // the exception starts. Nobody after it is told.
    EXPECT_EQ(journal, (Journal{"1", "2", "19", "20"}));
    recorders[20]->onEvent = nullptr;
    journal.clear();
    source->setValue(5.0f);
    // After the walk cut short, every routed child is told again in order, including those that
    // the exception kept from hearing the 4.
    EXPECT_EQ(journal, join({{"1", "2", "19"}, rest, labels(150, 240)}));
}

// One way of ending a route, with the value the child is left with and whether a warning that
// nothing was copied is expected.
struct DisconnectCase
{
    const char* name;
    bool viaSource;      // the source drops its children instead of the child leaving
    bool sourceIsRouted; // the child's source is itself routed
    float expectedValue; // what the child shows afterwards
    bool warning;
};
KIVO_NAMED_CASE(DisconnectCase)

class RouteDisconnect : public Route, public testing::WithParamInterface<DisconnectCase>
{
};

TEST_P(RouteDisconnect, LeavesAnUnconnectedCleanField)
{
    const DisconnectCase& c = GetParam();
    // Three different values show where the result came from: 10 from the top, 5 from the source,
    // 1 from the child itself.
    auto top = makeFloat(10.0f);
    auto source = makeFloat(5.0f);
    auto child = makeFloat(1.0f);
    if (c.sourceIsRouted)
        source->connect(top.get(), false);
    child->connect(source.get(), false);
    Journal journal;
    Recorder recorder(journal, "child");
    recorder.listenTo(child.get());
    LogCapture capture;
    if (c.viaSource)
        source->disconnectChildren();
    else
        child->disconnect();
    EXPECT_FALSE(child->isConnected());
    EXPECT_FALSE(child->isDirty());
    EXPECT_EQ(child->getValue(), c.expectedValue);
    EXPECT_EQ(source->getChildCount(), 0u);
    // Ending a route is silent for the child's listeners, even when it changes the child's stored
    // value from 1 to 5.
    EXPECT_TRUE(journal.empty());
    // Compared with the flag rather than just expected, so rows without a warning also fail if one
    // is logged.
    EXPECT_EQ(capture.contains("Field connected to another connected field ! A connected ConnectedField cannot be "
                               "source of copyValueNoCheck(). No value copied when disconnecting."),
              c.warning);
}

// Only a child that leaves by itself takes over the source's value, and only if that source is not
// routed: the first row gives 5, the second keeps 1 with a warning. A source that drops its
// children copies nothing, so the last two rows keep 1 without one.
INSTANTIATE_TEST_SUITE_P(Variants, RouteDisconnect,
                         testing::Values(DisconnectCase{"childLeaves", false, false, 5.0f, false},
                                         DisconnectCase{"childLeavesRoutedSource", false, true, 1.0f, true},
                                         DisconnectCase{"sourceDropsChildren", true, false, 1.0f, false},
                                         DisconnectCase{"routedSourceDropsChildren", true, true, 1.0f, false}),
                         kivoCaseName);

TEST_F(Route, EveryRouteCountsAReferenceOnTheSourcesContainer)
{
    boost::intrusive_ptr<Doubler> engine(new Doubler);
    // Measured instead of assumed, so the test relies on differences only: three routes add 3, one
    // leaving brings it to 2, and dropping the rest returns it to the start.
    long base = engine->useCount();
    std::vector<boost::intrusive_ptr<SFFloat>> children;
    for (int i = 0; i < 3; ++i)
    {
        children.push_back(makeFloat());
        children.back()->connect(engine->out, false);
    }
    EXPECT_EQ(engine->useCount(), base + 3);
    children[1]->disconnect();
    EXPECT_EQ(engine->useCount(), base + 2);
    engine->out->disconnectChildren();
    EXPECT_EQ(engine->useCount(), base);
}

TEST_F(Route, RouteWithinOneContainerDoesNotKeepItAlive)
{
    boost::intrusive_ptr<Doubler> engine(new Doubler);
    long base = engine->useCount();
    // If this route counted its own container, the engine would hold a reference on itself and
    // could never be freed.
    engine->in->connect(engine->out, false); // an engine fed by its own output
    EXPECT_EQ(engine->useCount(), base);
    engine->in->disconnect();
    EXPECT_EQ(engine->useCount(), base);
    engine->in->connect(engine->out, false);
    // Under LeakSanitizer: released here, the engine and its fields go.
}

TEST_F(Route, SelfRouteIsRefused)
{
    auto field = makeFloat(1.0f);
    LogCapture capture;
    field->connect(field.get(), false);
    EXPECT_FALSE(field->isConnected());
    EXPECT_TRUE(capture.contains("ConnectedField<class kivo::database::SFFloat>::connect : warning : a ConnectedField "
                                 "on itself. ]"));
    // A refused route must leave the field writable; a routed one would reject this value.
    field->setValue(2.0f);
    EXPECT_EQ(field->getValue(), 2.0f);
}

TEST_F(Route, RouteClosingACycleIsRefused)
{
    auto a = makeFloat(1.0f), b = makeFloat(), c = makeFloat();
    b->connect(a.get(), false);
    c->connect(b.get(), false);
    LogCapture capture;
    // With c routed from b and b from a, this route would close a ring with no root to read from.
    // Refusing it leaves the two earlier routes as they were, so the 3 written to a below still
    // reaches c.
    a->connect(c.get(), false);
    EXPECT_FALSE(a->isConnected());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "ERROR: kivo::database::ConnectedField<class kivo::database::SFFloat>::connect : "
                                      "Connection refused: the source is already routed from this field."});
    a->setValue(3.0f);
    EXPECT_EQ(c->getValue(), 3.0f);
}

TEST_F(Route, LongChainsNeitherReadNorMarkThroughTheStack)
{
    // Far deeper than a thread's stack would allow recursively.
    constexpr int kLength = 200000;
    std::vector<boost::intrusive_ptr<SFFloat>> chain;
    chain.reserve(kLength);
    chain.push_back(makeFloat());
    for (int i = 1; i < kLength; ++i)
    {
        chain.push_back(makeFloat());
        chain.back()->connect(chain[static_cast<std::size_t>(i - 1)].get(), false);
    }
    Journal journal;
    Recorder recorder(journal, "last");
    recorder.listenTo(chain.back().get());
    // The mark passes 199,999 routes on its way down, and the read below climbs as many. One
    // recorder on the last field is enough to show that the walk reached the end, and did so once.
    chain.front()->setValue(8.0f);
    EXPECT_EQ(journal, Journal{"last"});
    EXPECT_EQ(chain.back()->getValue(), 8.0f);
    EXPECT_FALSE(chain.back()->isDirty());
    // Tear down from the far end, so no destructor walks the whole chain.
    while (!chain.empty())
        chain.pop_back();
}

// Two containers feeding each other: A.out to B.in, B.out to A.in.
TEST_F(Route, EngineFeedbackLoopIsReadWithoutEndlessRecursion)
{
    boost::intrusive_ptr<Doubler> a(new Doubler), b(new Doubler);
    b->in->connect(a->out, false);
    a->in->connect(b->out, false);
    // Marks one output by hand to start the loop, since no input has been written.
    a->out->setDirty(true);
    float value = b->out->getValue();
    EXPECT_EQ(value, b->out->getValue());
    // The bound covers the computations of both engines over both reads. The test fixes no value
    // for the loop, only that reading it ends and that a second read gives the same answer.
    EXPECT_LE(a->computations + b->computations, 4);
    a->in->disconnect();
    b->in->disconnect();
}

TEST_F(Route, TriggerChainFiresDepthFirstAndLoopsStop)
{
    Journal journal;
    boost::intrusive_ptr<SFTrigger> a(new SFTrigger), b(new SFTrigger), c(new SFTrigger);
    b->connect(a.get(), false);
    c->connect(b.get(), false);
    Recorder ra(journal, "a"), rb(journal, "b"), rc(journal, "c");
    ra.listenTo(a.get());
    rb.listenTo(b.get());
    rc.listenTo(c.get());
    a->trigger();
    EXPECT_EQ(journal, (Journal{"a", "b", "c"}));

    // A listener of c that fires a again (a loop closed by a listener, as
    // engines do) is not followed round and round.
    journal.clear();
    // The listener fires a while a's own trigger is still being carried, so the second call finds
    // the chain already under way and adds no entries.
    rc.onEvent = [&](CallbackEvent*) { a->trigger(); };
    a->trigger();
    EXPECT_EQ(journal, (Journal{"a", "b", "c"}));

    journal.clear();
    rc.onEvent = nullptr;
    // Unlike setValue(), which a routed field refuses, trigger() works in the middle of a chain.
    // It goes downwards only, so a hears nothing; clearing the mark afterwards is silent too.
    b->trigger();
    EXPECT_EQ(journal, (Journal{"b", "c"})) << "a routed trigger still fires";
    b->setDirty(false);
    EXPECT_EQ(journal, (Journal{"b", "c"}));
}

TEST_F(Route, UpdateWithoutContainerIsReportedAndStaysDirty)
{
    auto field = makeFloat(3.0f);
    field->setDirty(true);
    LogCapture capture;
    // With nobody to compute the value, update() reports failure and leaves the mark in place,
    // while a read still answers the stored 3.
    EXPECT_FALSE(field->update());
    EXPECT_TRUE(field->isDirty());
    EXPECT_EQ(field->getValue(), 3.0f);
    EXPECT_TRUE(capture.contains("kivo::database::ConnectedField<class kivo::database::SFFloat>::update : A dirty "
                                 "Field needs to update but has no container to do it. ]"));
}

TEST_F(Route, ContainerThatComputesNothingThrowsFromRead)
{
    boost::intrusive_ptr<Plain> plain(new Plain);
    auto* field = new SFFloat(OUTPUT, "x", plain.get(), 1.0f);
    field->setDirty(true);
    LogCapture capture;
    // The exception is a std::string, not a std::exception, and is caught by hand so that its text
    // can be compared.
    try
    {
        field->getValue();
        FAIL() << "no throw";
    }
    catch (const std::string& text)
    {
        EXPECT_EQ(text,
                  "FieldContainer::update() : A dirty Field needs to update but its container was unable to do it.");
    }
    EXPECT_TRUE(
        capture.contains(") kivo::database::FieldContainer::updateField : A dirty Field needs to update but its "
                         "container was unable to do it. ]"));
    // The monitor was released on the way out.
    std::thread other([&] { field->setDirty(false); });
    other.join();
    // The other thread has cleared the mark, so this read no longer asks the container and returns
    // the stored value.
    EXPECT_EQ(field->getValue(), 1.0f);
}

// A container that computes only "computed" answers false for the rest.
class Selective : public FieldContainer
{
public:
    // Answers false whatever the field. That is not the same as leaving the method out: the one
    // Plain inherits logs and throws, whereas here the caller carries on with the stored value.
    bool updateField(IConnectedField*) override { return false; }
};

TEST_F(Route, UpdateFieldAnsweringFalseKeepsTheStoredValue)
{
    boost::intrusive_ptr<Selective> container(new Selective);
    auto* source = new SFFloat(OUTPUT, "source", container.get(), 6.0f);
    auto child = makeFloat();
    child->connect(source, false);
    source->setDirty(true);
    LogCapture capture;
    child->disconnect();
    EXPECT_EQ(child->getValue(), 6.0f);
    auto target = makeFloat();
    // Marks the source again so that copyValue() also starts from a dirty one, as disconnect() did
    // above. Both take the stored 6 and log nothing.
    source->setDirty(true);
    target->copyValue(source);
    EXPECT_EQ(target->getValue(), 6.0f);
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(Route, ConnectSameTypeRoutesOnlyEqualClasses)
{
    auto f = makeFloat(1.0f);
    boost::intrusive_ptr<SFInt> i(new SFInt);
    LogCapture capture;
    i->connectSameType(f.get(), false);
    EXPECT_FALSE(i->isConnected());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"ERROR: kivo::database::Field::connectSameType : Cannot "
                                                           "connect two fields of different types."});

    // Equal classes are routed, for lists as well as single values. Passing true does not change
    // what is read: the 9 comes through the route.
    boost::intrusive_ptr<MFTime> t1(new MFTime), t2(new MFTime);
    t2->connectSameType(t1.get(), false);
    EXPECT_TRUE(t2->isConnected());
    boost::intrusive_ptr<SFUInt> u1(new SFUInt(INPUT, "", nullptr, 9u)), u2(new SFUInt);
    u2->connectSameType(u1.get(), true);
    EXPECT_EQ(u2->getValue(), 9u);
}

TEST_F(Route, CopyValueAnnouncesEvenAnEqualValue)
{
    Journal journal;
    auto source = makeFloat(2.0f);
    auto target = makeFloat(2.0f);
    Recorder recorder(journal, "target");
    recorder.listenTo(target.get());
    // Copying 2 over 2 is announced, whereas setValue() with an equal value stays silent. Null and
    // a field of another class are refused, each with one message.
    target->copyValue(source.get());
    EXPECT_EQ(journal, Journal{"target"});
    LogCapture capture;
    target->copyValue(nullptr);
    boost::intrusive_ptr<SFInt> other(new SFInt);
    target->copyValue(other.get());
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_TRUE(capture.contains("ConnectedField<class kivo::database::SFFloat>::copyValue : Illegal argument. ]"));
    EXPECT_EQ(capture.messages()[1],
              "ERROR: kivo::database::ConnectedField<class kivo::database::SFFloat>::copyValue : "
              "Cannot copy fields with different types.");
}

TEST_F(Route, SetHasChangedOnARoutedFieldAnswersTheSource)
{
    auto source = makeFloat();
    auto child = makeFloat();
    child->connect(source.get(), false);
    // Clears the child's own mark but not the source's, and the source's is what the routed child
    // answers with.
    child->setHasChanged(false);
    EXPECT_TRUE(child->hasChanged());
    source->setHasChanged(false);
    EXPECT_FALSE(child->hasChanged());
}

TEST_F(Route, SetDirtyNotifiesOnceUnconnectedAndEveryTimeRouted)
{
    Journal journal;
    auto source = makeFloat();
    auto child = makeFloat();
    auto loose = makeFloat();
    child->connect(source.get(), false);
    Recorder rc(journal, "child"), rl(journal, "loose");
    rc.listenTo(child.get());
    rl.listenTo(loose.get());
    // The unconnected field is heard for the first call only: the second finds it already dirty,
    // and clearing is silent. The routed child is heard for both of its calls, which makes three
    // entries.
    loose->setDirty(true);
    loose->setDirty(true);
    loose->setDirty(false);
    child->setDirty(true);
    child->setDirty(true);
    EXPECT_EQ(journal, (Journal{"loose", "child", "child"}));
}

TEST_F(Route, FieldOutlivesItsContainer)
{
    boost::intrusive_ptr<SFFloat> kept;
    {
        boost::intrusive_ptr<Doubler> engine(new Doubler);
        // This reference keeps the output alive when its engine goes. The field then answers null
        // for its container, so the dirty read below reports the lack of one and returns the
        // stored 0.
        kept = engine->out;
    }
    EXPECT_EQ(kept->getContainer(), nullptr);
    kept->setDirty(true);
    LogCapture capture;
    EXPECT_EQ(kept->getValue(), 0.0f) << "no call into the dead container";
    EXPECT_TRUE(capture.contains("has no container to do it"));
}

TEST_F(Route, ListenerDroppingTheLastReferenceDuringNotification)
{
    Journal journal;
    boost::intrusive_ptr<SFFloat> field = makeFloat();
    Recorder first(journal, "first"), second(journal, "second");
    first.listenTo(field.get());
    second.listenTo(field.get());
    // Both listeners get the same action because registration does not fix which one runs first.
    // Whichever does drops the last reference held here, and the other must still be told; its own
    // reset() finds the pointer already empty.
    auto drop = [&](CallbackEvent*) { field.reset(); };
    first.onEvent = drop;
    second.onEvent = drop;
    field->setValue(1.0f); // under ASan: no use of the freed field
    EXPECT_EQ(journal.size(), 2u);
    EXPECT_FALSE(field);
}

// A listener down a route chain drops the last references the test holds on
// fields of the chain, some above it (kept by routes), some below it, not
// yet told. The walk reaches them without a reference of its own until a
// listener runs: none may be used once freed (ASan), and every field still
// routed is told once.
struct DropCase
{
    const char* name;
    // Must be 1 to 3: root has no recorder, and the test subtracts 1 to find the one for this
    // field.
    int listenerAt;                // index in root, a, b, c
    std::vector<int> dropped;      // indices whose references go
    std::vector<std::string> told; // the listeners heard, in order
};
KIVO_NAMED_CASE(DropCase)

class RouteDrop : public Route, public testing::WithParamInterface<DropCase>
{
};

TEST_P(RouteDrop, ListenerDroppingFieldsOfTheChainDuringTheWalk)
{
    const DropCase& row = GetParam();
    Journal journal;
    std::vector<boost::intrusive_ptr<SFFloat>> chain;
    for (int i = 0; i < 4; ++i)
    {
        chain.push_back(makeFloat());
        if (i > 0)
            chain.back()->connect(chain[i - 1].get(), false);
    }
    const char* labels[] = {"root", "a", "b", "c"};
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 1; i < 4; ++i)
    {
        recorders.emplace_back(new Recorder(journal, labels[i]));
        recorders.back()->listenTo(chain[i].get());
    }
    recorders[row.listenerAt - 1]->onEvent = [&](CallbackEvent*)
    {
        for (int index : row.dropped)
            chain[index].reset();
    };
    // A plain pointer adds no reference, so a row that drops index 0 really gives up the test's
    // last hold on the root during setValue().
    SFFloat* head = chain[0].get();
    head->setValue(1.0f);
    EXPECT_EQ(journal, row.told);
}

// A route holds its source, not its children. When b drops everything, nothing holds c any more
// and it goes untold. When b drops only root, a and itself, c is still held here and keeps the
// three above it alive through its route, so it is told.
INSTANTIATE_TEST_SUITE_P(Rows, RouteDrop,
                         testing::Values(DropCase{"LeafDropsTheWholeChain", 3, {0, 1, 2, 3}, {"a", "b", "c"}},
                                         DropCase{"MiddleDropsTheWholeChain", 2, {0, 1, 2, 3}, {"a", "b"}},
                                         DropCase{"MiddleDropsItselfAndWhatIsAbove", 2, {0, 1, 2}, {"a", "b", "c"}},
                                         DropCase{"FirstDropsEverythingBelowUntold", 1, {1, 2, 3}, {"a"}},
                                         DropCase{"FirstDropsTheWholeChain", 1, {0, 1, 2, 3}, {"a"}}),
                         kivoCaseName);

// Adds nothing to Route; it gives the threaded test a suite name of its own to be selected by.
class RouteConcurrency : public Route
{
};

// Threads that hold the database monitor around their field work, as the
// frame loop and the script bridge do.
TEST_F(RouteConcurrency, ReadsAndWritesUnderTheDatabaseMonitor)
{
    boost::intrusive_ptr<Doubler> engine(new Doubler);
    auto reader = makeFloat();
    reader->connect(engine->out, false);
    constexpr int kRounds = 2000;
    std::thread writer(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
            {
                Database::lock();
                engine->in->setValue(static_cast<float>(i));
                Database::unlock();
            }
        });
    float last = 0.0f;
    for (int i = 0; i < kRounds; ++i)
    {
        Database::lock();
        last = reader->getValue();
        // Both reads happen under one lock. Without it the writer could store a new input between
        // them, and the output would be compared with twice a value it was not computed from.
        EXPECT_EQ(last, engine->in->getValue() * 2.0f);
        Database::unlock();
    }
    writer.join();
    // The writer has ended, so no lock is needed. Its last input was 1999, which gives 3998; whole
    // numbers of this size are exact in a float, so equality is a fair test.
    EXPECT_EQ(reader->getValue(), (kRounds - 1) * 2.0f);
}

} // namespace
