// What each of the database core's allocator tricks buys on the work it
// was made for, with and without it in the same run (Arg 1 leaves the
// trick out): making 10,000 nodes through their type, a pass that writes a
// field of each of them and reads another (a frame over a made scene), and
// entering 10,000 names in a naming context. Run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving to
// alternate the two and compare medians.
#include "../src/database/core/Allocator.h"

#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace kivo::database;
using kivo::database::detail::Allocator;
using kivo::database::detail::AllocatorPolicy;

namespace
{

constexpr int kNodes = 10000;

/// A node with the fields of a small display node: a few values a frame
/// writes, one it reads, a callback on one of them.
class BenchShape : public Node, public Listener
{
public:
    BenchShape()
    {
        new SFVec3(INPUT, "position", this);
        new SFVec3(INPUT, "scale", this);
        new SFFloat(INPUT, "fraction", this, 0.0f);
        new SFString(INPUT, "label", this, "a label longer than a short string");
        new SFBool(INPUT, "enabled", this, true);
        new SFFloat(OUTPUT, "size", this, 1.0f);
        Callback* heard = registerCallback(&BenchShape::heard);
        registerCbInput(heard, getField(INPUT, "fraction").get(), nullptr);
        type = _classType;
    }
    static Object* createInstance() { return new BenchShape; }
    static Type* classType()
    {
        static Type* made = []
        {
            inits();
            Type* shape = new Type(Node::getClassType(), "AllocatorBenchShape");
            shape->setCreateInstanceFunction(&BenchShape::createInstance);
            _classType = shape;
            return shape;
        }();
        return made;
    }

    unsigned changes = 0;

private:
    static void heard(Listener* listener, CallbackEvent*, void*) { ++static_cast<BenchShape*>(listener)->changes; }
    static Type* _classType;
};
Type* BenchShape::_classType = nullptr;

/// The policy with the trick of the benchmark's Arg 1 left out, for the
/// benchmark's lifetime: what it made goes before the policy comes back.
class PolicyScope
{
public:
    PolicyScope(benchmark::State& state, bool AllocatorPolicy::*trick) : _saved(Allocator::policy())
    {
        Allocator::policy().*trick = state.range(0) == 0;
        state.SetLabel(state.range(0) == 0 ? "with" : "without");
    }
    ~PolicyScope() { Allocator::policy() = _saved; }

private:
    AllocatorPolicy _saved;
};

std::vector<boost::intrusive_ptr<Object>> makeScene()
{
    Type* type = BenchShape::classType();
    std::vector<boost::intrusive_ptr<Object>> made;
    made.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i)
        made.push_back(type->createInstance());
    return made;
}

template <bool AllocatorPolicy::*Trick> void BM_MakeNodes(benchmark::State& state)
{
    BenchShape::classType()->createInstance(); // the type learns its size
    std::vector<boost::intrusive_ptr<Object>> made;
    PolicyScope policy(state, Trick);
    for (auto _ : state)
    {
        made = makeScene();
        state.PauseTiming();
        made.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK_TEMPLATE(BM_MakeNodes, &AllocatorPolicy::instanceBlocks)
    ->Name("BM_MakeNodes/blocks")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MakeNodes, &AllocatorPolicy::partsBeside)
    ->Name("BM_MakeNodes/beside")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

template <bool AllocatorPolicy::*Trick> void BM_PassOverNodes(benchmark::State& state)
{
    PolicyScope policy(state, Trick);
    std::vector<boost::intrusive_ptr<Object>> made = makeScene();
    std::vector<SFFloat*> fractions;
    std::vector<SFFloat*> sizes;
    for (const boost::intrusive_ptr<Object>& object : made)
    {
        BenchShape* shape = static_cast<BenchShape*>(object.get());
        fractions.push_back(static_cast<SFFloat*>(shape->getField(INPUT, "fraction").get()));
        sizes.push_back(static_cast<SFFloat*>(shape->getField(OUTPUT, "size").get()));
    }
    float value = 0.0f;
    for (auto _ : state)
    {
        value += 1.0f;
        float sum = 0.0f;
        for (std::size_t i = 0; i < fractions.size(); ++i)
        {
            fractions[i]->setValue(value);
            sum += sizes[i]->getValue();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK_TEMPLATE(BM_PassOverNodes, &AllocatorPolicy::instanceBlocks)
    ->Name("BM_PassOverNodes/blocks")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_PassOverNodes, &AllocatorPolicy::partsBeside)
    ->Name("BM_PassOverNodes/beside")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_EnterNames(benchmark::State& state)
{
    inits();
    std::vector<std::string> names;
    std::vector<boost::intrusive_ptr<Node>> nodes;
    for (int i = 0; i < kNodes; ++i)
    {
        names.push_back("node" + std::to_string(i));
        nodes.emplace_back(new Node(names.back()));
    }
    PolicyScope policy(state, &AllocatorPolicy::nameSlots);
    for (auto _ : state)
    {
        boost::intrusive_ptr<NamingContext> context(new NamingContext);
        for (int i = 0; i < kNodes; ++i)
            context->insert(std::make_pair(names[i], nodes[i]));
        state.PauseTiming();
        context.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_EnterNames)->Name("BM_EnterNames/names")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
