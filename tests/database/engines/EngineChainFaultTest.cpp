// Faults of long engine chains and of engines that feed each other: stack
// depth on release and on evaluation, and loops of counts that kept scenes
// alive.
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/engines/ArithmeticEngines>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/nodes/Node>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using kivo::test::LogCapture;

namespace
{

// Release and marking take constant stack whatever the chain; sanitizer
// builds run slower, so the release chain is shorter there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLongChain = 5000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kLongChain = 5000;
#else
constexpr int kLongChain = 30000;
#endif
#else
constexpr int kLongChain = 30000;
#endif
// Marks reach the tail of this chain without nesting per engine, and a read
// settles it without nesting past the guard, with the default stack also
// under the sanitizers.
constexpr int kDeepChain = 100000;

/// An engine "in" + 1 that counts the live instances of its class.
class CountedAdder : public EngineConstantOp
{
public:
    explicit CountedAdder(SFFloat* in = nullptr) : EngineConstantOp(in) { ++live; }
    ~CountedAdder() override { --live; }
    static int live;
};
int CountedAdder::live = 0;

/// Chains count engines, each routed from the one before; answers the last
/// and leaves the first's input in head.
boost::intrusive_ptr<CountedAdder> buildChain(int count, SFFloat*& head)
{
    boost::intrusive_ptr<CountedAdder> last;
    SFFloat* previous = nullptr;
    for (int i = 0; i < count; ++i)
    {
        last = new CountedAdder(previous);
        if (i == 0)
            head = fieldOf<SFFloat>(last.get(), "in");
        previous = fieldOf<SFFloat>(last.get(), "out");
    }
    return last;
}

class EngineChainFault : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CountedAdder::live = 0;
    }
};

// Only the last engine is held; each keeps the one before alive through its
// route. Its release used to nest one destructor per engine.
TEST_F(EngineChainFault, CrashOnReleaseOfALongEngineChain)
{
    SFFloat* head = nullptr;
    boost::intrusive_ptr<CountedAdder> tail = buildChain(kLongChain, head);
    EXPECT_EQ(CountedAdder::live, kLongChain);
    tail.reset();
    EXPECT_EQ(CountedAdder::live, 0);
}

// Deeper than the nesting guard: the tail used to read 4,096 with an ERROR,
// and, the guard having left a dirty mark behind, never changed again.
TEST_F(EngineChainFault, EngineChainDeeperThanNestingGuardGoesStale)
{
    const int length = kDeepChain;
    SFFloat* head = nullptr;
    boost::intrusive_ptr<CountedAdder> tail = buildChain(length, head);
    SFFloat* out = fieldOf<SFFloat>(tail.get(), "out");
    LogCapture log;
    EXPECT_EQ(out->getValue(), static_cast<float>(length));
    head->setValue(10.0f);
    EXPECT_EQ(out->getValue(), static_cast<float>(length + 10));
    head->setValue(20.0f);
    EXPECT_EQ(out->getValue(), static_cast<float>(length + 20));
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

/// Runs an action each time its field announces a change; a callback that
/// does more than mark.
class ChangeAction : public Listener
{
public:
    ChangeAction(Field* field, std::function<void()> action) : _action(std::move(action))
    {
        registerCbInput(registerCallback(&ChangeAction::told), field, nullptr);
    }
    int heard = 0;

private:
    static void told(Listener* listener, CallbackEvent*, void*)
    {
        ChangeAction* self = static_cast<ChangeAction*>(listener);
        ++self->heard;
        self->_action();
    }
    std::function<void()> _action;
};

// A listener at the end of a chain of two engines drops the references the
// test holds on the chain: its head, its engines, the field it listens to.
// The engines' input callbacks only mark, so the walk reached their inputs,
// and the outputs they left their marks on, without references of its own;
// what goes must still outlive the walk's use of it (ASan), every engine
// whose last reference went is freed once the walk is over, and the
// listener is told once.
struct EngineDropCase
{
    const char* name;
    std::vector<int> dropped; // 0 head, 1 first engine, 2 second engine, 3 end field
    int liveAfter;            // engines left once the change is carried
};
KIVO_NAMED_CASE(EngineDropCase)

class EngineChainDrop : public EngineTestWithParam<EngineDropCase>
{
protected:
    void SetUp() override
    {
        EngineTestWithParam<EngineDropCase>::SetUp();
        CountedAdder::live = 0;
    }
};

TEST_P(EngineChainDrop, ListenerDroppingTheChainWhileItsMarksAreCarried)
{
    const EngineDropCase& row = GetParam();
    boost::intrusive_ptr<SFFloat> head(new SFFloat(OUTPUT, "head", nullptr, 0.0f));
    boost::intrusive_ptr<CountedAdder> first(new CountedAdder(head.get()));
    boost::intrusive_ptr<CountedAdder> second(new CountedAdder(fieldOf<SFFloat>(first.get(), "out")));
    boost::intrusive_ptr<SFFloat> end(new SFFloat(INPUT, "end", nullptr, 0.0f));
    end->connect(fieldOf<SFFloat>(second.get(), "out"), false);
    EXPECT_EQ(end->getValue(), 2.0f);
    ChangeAction listener(end.get(),
                          [&]
                          {
                              for (int index : row.dropped)
                                  switch (index)
                                  {
                                  case 0:
                                      head.reset();
                                      break;
                                  case 1:
                                      first.reset();
                                      break;
                                  case 2:
                                      second.reset();
                                      break;
                                  default:
                                      end.reset();
                                      break;
                                  }
                          });
    SFFloat* start = head.get();
    start->setValue(1.0f);
    EXPECT_EQ(listener.heard, 1);
    EXPECT_EQ(CountedAdder::live, row.liveAfter);
    if (end)
    {
        EXPECT_EQ(end->getValue(), 3.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineChainDrop,
                         testing::Values(EngineDropCase{"EverythingGoes", {0, 1, 2, 3}, 0},
                                         EngineDropCase{"TheEndFieldGoes", {3}, 2},
                                         EngineDropCase{"TheEnginesAndTheEndGo", {1, 2, 3}, 0},
                                         EngineDropCase{"TheEnginesGoTheEndKeepsThem", {1, 2}, 2},
                                         EngineDropCase{"TheHeadGoesItsRouteKeepsIt", {0}, 2}),
                         kivoCaseName);

/// Writes a name to a shared list each time its field announces a change;
/// optionally with whether another field is marked dirty then.
class OrderProbe : public Listener
{
public:
    OrderProbe(Field* field, std::string name, std::vector<std::string>& heard, SFFloat* read = nullptr)
        : _name(std::move(name)), _heard(heard), _read(read)
    {
        registerCbInput(registerCallback(&OrderProbe::told), field, nullptr);
    }

private:
    static void told(Listener* listener, CallbackEvent*, void*)
    {
        OrderProbe* probe = static_cast<OrderProbe*>(listener);
        std::string entry = probe->_name;
        if (probe->_read)
            entry += probe->_read->connected().isDirty() ? " (z dirty)" : " (z clean)";
        probe->_heard.push_back(entry);
    }

    std::string _name;
    std::vector<std::string>& _heard;
    SFFloat* _read;
};

// A change at a field routed into two engines in a row and into a plain
// field: every listener is told depth first in connection order, engines'
// outputs before the next route of the field changed, and a listener told
// after the engines finds their outputs marked.
TEST_F(EngineChainFault, MarksThroughEnginesAreDepthFirstInConnectionOrder)
{
    boost::intrusive_ptr<SFFloat> head(new SFFloat(OUTPUT, "head", nullptr, 0.0f));
    boost::intrusive_ptr<CountedAdder> first(new CountedAdder(head.get()));
    SFFloat* firstOut = fieldOf<SFFloat>(first.get(), "out");
    boost::intrusive_ptr<SFFloat> nearBy(new SFFloat(INPUT, "y", nullptr, 0.0f));
    nearBy->connect(firstOut, false);
    boost::intrusive_ptr<CountedAdder> second(new CountedAdder(firstOut));
    boost::intrusive_ptr<SFFloat> farOff(new SFFloat(INPUT, "z", nullptr, 0.0f));
    farOff->connect(fieldOf<SFFloat>(second.get(), "out"), false);
    boost::intrusive_ptr<SFFloat> sibling(new SFFloat(INPUT, "x", nullptr, 0.0f));
    sibling->connect(head.get(), false);
    EXPECT_EQ(farOff->getValue(), 2.0f);

    std::vector<std::string> heard;
    OrderProbe outProbe(firstOut, "first.out", heard);
    OrderProbe nearProbe(nearBy.get(), "y", heard);
    OrderProbe farProbe(farOff.get(), "z", heard);
    OrderProbe siblingProbe(sibling.get(), "x", heard, farOff.get());
    head->setValue(5.0f);
    EXPECT_EQ(heard, (std::vector<std::string>{"first.out", "y", "z", "x (z dirty)"}));
    EXPECT_EQ(farOff->getValue(), 7.0f);
}

// Two engines, each routed from the other: one route is the back link and
// counts nothing, so releasing both frees both.
TEST_F(EngineChainFault, RoutesBothWaysBetweenTwoEnginesAreFreed)
{
    {
        boost::intrusive_ptr<CountedAdder> first(new CountedAdder), second(new CountedAdder);
        fieldOf<SFFloat>(second.get(), "in")->connect(fieldOf<SFFloat>(first.get(), "out"), false);
        fieldOf<SFFloat>(first.get(), "in")->connect(fieldOf<SFFloat>(second.get(), "out"), false);
        // Reads stop where the loop would begin again.
        fieldOf<SFFloat>(first.get(), "out")->getValue();
    }
    EXPECT_EQ(CountedAdder::live, 0);
}

/// A node with a float and an int field on each side of a converter.
class Pad : public Node
{
public:
    Pad() : Node("pad")
    {
        speed = new SFFloat(OUTPUT, "speed", this, 1.5f);
        count = new SFInt(INPUT, "count", this, 0);
        level = new SFInt(OUTPUT, "level", this, 3);
        ratio = new SFFloat(INPUT, "ratio", this, 0.0f);
        ++live;
    }
    ~Pad() override { --live; }

    SFFloat* speed;
    SFInt* count;
    SFInt* level;
    SFFloat* ratio;
    static int live;
};
int Pad::live = 0;

/// Routes to from from through a converter, as a scene's route does.
void routeThroughConverter(Field* to, Field* from)
{
    boost::intrusive_ptr<Engine> converter(ConverterFactory::create(from->getType(), to->getType()));
    ASSERT_TRUE(converter);
    converter->getField(INPUT, "in")->connectSameType(from, true);
    to->connectSameType(converter->getField(OUTPUT, "out").get(), true);
}

// Two converter routes back and forth between two nodes: the converters are
// held by the routes into the nodes, and nothing of the four outlives them.
TEST_F(EngineChainFault, TwoConverterRoutesBackAndForthAreFreed)
{
    Pad::live = 0;
    {
        boost::intrusive_ptr<Pad> a(new Pad), b(new Pad);
        routeThroughConverter(b->count, a->speed);
        routeThroughConverter(a->ratio, b->level);
        EXPECT_EQ(b->count->getValue(), 1);
        EXPECT_EQ(a->ratio->getValue(), 3.0f);
        EXPECT_EQ(a->useCount(), 1);
        EXPECT_EQ(b->useCount(), 1);
    }
    EXPECT_EQ(Pad::live, 0);
}

} // namespace
