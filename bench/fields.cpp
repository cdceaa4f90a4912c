// Field writes and reads, route propagation, and the memory a field takes.
#include <kivo/database/fields/FieldContainer>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <benchmark/benchmark.h>

// The counting allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#if KIVO_BENCH_WITH_COIN
#include <Inventor/SoDB.h>
#include <Inventor/fields/SoSFFloat.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/sensors/SoFieldSensor.h>
#endif

using namespace kivo::database;

namespace
{

// Replaces the program's operator new and delete with counting ones, then times field changes,
// routes and releases on small graphs built for each benchmark. The two counters only grow, so a
// benchmark reads one before the stretch it measures and subtracts afterwards. Graphs are built
// outside the timed stretch, except in the memory benchmarks, where creating the fields is what is
// measured. When Coin is compiled in, chain, fan-out and memory are measured there too, through
// the same counters and with matching sizes.
std::atomic<std::size_t> gAllocatedBytes{0};
std::atomic<std::size_t> gAllocations{0};

} // namespace

// The replacement holds for the whole program, so strings and vectors are counted along with
// fields. Memory taken by calling malloc directly is not. Relaxed order is enough, since only the
// totals are read.
void* operator new(std::size_t size)
{
    gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // A request for zero bytes becomes one byte, because malloc(0) may return null and would then
    // be taken for exhausted memory. The counter still adds the size asked for, here 0.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

// The size is not subtracted from gAllocatedBytes: that counter is a running total of bytes
// requested, not of bytes in use.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{

void initAll()
{
    Object::init();
    SFFloat::init();
    SFVec3::init();
}

class Box : public FieldContainer
{
public:
};

// The callback does nothing, so the time measured with listeners is that of delivering the event.
struct Quiet : Listener
{
    static void heard(Listener*, CallbackEvent*, void*) {}
};

void BM_SetValueWithListeners(benchmark::State& state)
{
    initAll();
    boost::intrusive_ptr<SFFloat> field(new SFFloat(INPUT, "f", nullptr, 0.0f));
    // Built at full size, so no listener moves in memory once it is registered. Being declared
    // after the field, the listeners are also destroyed before it.
    std::vector<Quiet> listeners(static_cast<std::size_t>(state.range(0)));
    for (Quiet& listener : listeners)
        listener.registerCbInput(listener.registerCallback(&Quiet::heard), field.get(), nullptr);
    float value = 0.0f;
    // Read after the set-up, so that fields, listeners and registrations stay out of the figure.
    // 2,000 allocations over 1,000 iterations would give 2 allocs/op.
    std::size_t allocationsBefore = gAllocations.load();
    for (auto _ : state)
    {
        value += 1.0f;
        field->setValue(value);
    }
    state.counters["allocs/op"] =
        static_cast<double>(gAllocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SetValueWithListeners)->Arg(0)->Arg(1)->Arg(4);

// One change at the root of a chain, then a read at its end.
void BM_ReadThroughChain(benchmark::State& state)
{
    initAll();
    const int length = static_cast<int>(state.range(0));
    std::vector<boost::intrusive_ptr<SFFloat>> chain;
    chain.push_back(new SFFloat(INPUT, "root", nullptr, 0.0f));
    // Makes length + 1 fields with length routes. The new field is already at the back when it is
    // connected, so size() - 2 is its predecessor: on the first pass the size is 2 and index 0 is
    // the root.
    for (int i = 0; i < length; ++i)
    {
        chain.push_back(new SFFloat(INPUT, "hop", nullptr, 0.0f));
        chain.back()->connect(chain[chain.size() - 2].get(), false);
    }
    float value = 0.0f;
    std::size_t allocationsBefore = gAllocations.load();
    for (auto _ : state)
    {
        value += 1.0f;
        chain.front()->setValue(value);
        // DoNotOptimize keeps the compiler from dropping a read whose result is not used.
        benchmark::DoNotOptimize(chain.back()->getValue());
    }
    // Rate and invert together give measured time divided by total hops, in seconds. 1,000
    // iterations over 10 hops in 1 ms make 10,000 hops and 1e-7, which is 100 ns.
    state.counters["ns/hop"] = benchmark::Counter(static_cast<double>(state.iterations()) * length,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/op"] =
        static_cast<double>(gAllocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
    // Lets go of the chain from its end, so that a field is released after the one connected from
    // it. The vector's own destructor promises no order.
    while (!chain.empty())
        chain.pop_back();
}
BENCHMARK(BM_ReadThroughChain)->Arg(1)->Arg(10)->Arg(100);

// One change at a source with many routed fields, each with a listener.
void BM_FanOut(benchmark::State& state)
{
    initAll();
    boost::intrusive_ptr<SFFloat> source(new SFFloat(INPUT, "source", nullptr, 0.0f));
    std::vector<boost::intrusive_ptr<SFFloat>> children;
    std::vector<Quiet> listeners(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < listeners.size(); ++i)
    {
        children.push_back(new SFFloat(INPUT, "child", nullptr, 0.0f));
        children.back()->connect(source.get(), false);
        // Listener i hears child i, not the source, so a notification has to cross the route
        // before it is delivered.
        listeners[i].registerCbInput(listeners[i].registerCallback(&Quiet::heard), children.back().get(), nullptr);
    }
    float value = 0.0f;
    for (auto _ : state)
    {
        value += 1.0f;
        source->setValue(value);
    }
    state.counters["ns/child"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOut)->Arg(100)->Arg(1000);

// Routes from one source to many fields, taken down by releasing the
// fields in the order they were routed: the cost per routed field must not
// grow with their number.
void BM_ReleaseFanOut(benchmark::State& state)
{
    initAll();
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    boost::intrusive_ptr<SFFloat> source(new SFFloat(INPUT, "source", nullptr, 0.0f));
    std::vector<boost::intrusive_ptr<SFFloat>> children;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (std::size_t i = 0; i < count; ++i)
        {
            children.push_back(new SFFloat(INPUT, "child", nullptr, 0.0f));
            children.back()->connect(source.get(), false);
        }
        state.ResumeTiming();
        // Released one by one because clear() alone promises no order. The clear() that follows
        // only drops null pointers and keeps the capacity for the next round.
        for (auto& child : children)
            child.reset();
        children.clear();
    }
    // Releasing a child must also take its route off the source. A count other than zero marks the
    // run as failed instead of reporting a time.
    if (source->getChildCount() != 0)
        state.SkipWithError("routes were left behind");
    state.counters["ns/child"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReleaseFanOut)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

template <class F> void BM_MemoryPerField(benchmark::State& state)
{
    initAll();
    boost::intrusive_ptr<Box> box(new Box);
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i)
        names.push_back("field" + std::to_string(i));
    double bytesPerField = 0.0;
    for (auto _ : state)
    {
        // Clearing the box is untimed and comes before the counter is read, so it enters neither
        // the time nor the bytes.
        state.PauseTiming();
        box->removeFields(INPUT_OUTPUT);
        state.ResumeTiming();
        std::size_t before = gAllocatedBytes.load();
        for (const std::string& name : names)
            new F(INPUT, name, box.get());
        // Covers everything requested while the fields were made, including what the box itself
        // allocates to hold them, so it can exceed sizeof(F). 200,000 bytes for the 1,000 names
        // give 200. The last iteration's figure is the one reported.
        bytesPerField = static_cast<double>(gAllocatedBytes.load() - before) / static_cast<double>(names.size());
    }
    state.counters["sizeof"] = static_cast<double>(sizeof(F));
    state.counters["bytes/field"] = bytesPerField;
}
BENCHMARK_TEMPLATE(BM_MemoryPerField, SFFloat);
BENCHMARK_TEMPLATE(BM_MemoryPerField, SFVec3);

#if KIVO_BENCH_WITH_COIN
// The same work on Coin3D, in the same run.

// A chain of sphere radii, each connected from the one before: one change
// at the root, then a read at the end.
void BM_Coin_ReadThroughChain(benchmark::State& state)
{
    SoDB::init();
    const int length = static_cast<int>(state.range(0));
    std::vector<SoSphere*> chain;
    // Runs to length inclusive, giving length + 1 spheres and length connections, as in the chain
    // above.
    for (int i = 0; i <= length; ++i)
    {
        chain.push_back(new SoSphere);
        // Coin nodes start with a reference count of zero and delete themselves when unref brings
        // it back there, so each ref here is paired with an unref after the loop.
        chain.back()->ref();
        if (i > 0)
            chain.back()->radius.connectFrom(&chain[chain.size() - 2]->radius);
    }
    float value = 0.0f;
    for (auto _ : state)
    {
        value += 1.0f;
        chain.front()->radius.setValue(value);
        benchmark::DoNotOptimize(chain.back()->radius.getValue());
    }
    state.counters["ns/hop"] = benchmark::Counter(static_cast<double>(state.iterations()) * length,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (SoSphere* sphere : chain)
        sphere->unref();
}
BENCHMARK(BM_Coin_ReadThroughChain)->Arg(1)->Arg(10)->Arg(100);

void heardCoin(void*, SoSensor*) {}

// One change at a source with many connected fields, each with an
// immediate sensor (priority 0), as each of ours has a listener.
void BM_Coin_FanOut(benchmark::State& state)
{
    SoDB::init();
    SoSphere* source = new SoSphere;
    source->ref();
    std::vector<SoSphere*> children;
    std::vector<SoFieldSensor*> sensors;
    for (int i = 0; i < state.range(0); ++i)
    {
        children.push_back(new SoSphere);
        children.back()->ref();
        children.back()->radius.connectFrom(&source->radius);
        sensors.push_back(new SoFieldSensor(&heardCoin, nullptr));
        // With a priority above 0 the sensor would wait in Coin's delay queue, and the loop would
        // not time its callback.
        sensors.back()->setPriority(0);
        sensors.back()->attach(&children.back()->radius);
    }
    float value = 0.0f;
    for (auto _ : state)
    {
        value += 1.0f;
        source->radius.setValue(value);
    }
    state.counters["ns/child"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Sensors go before the spheres whose radius they are attached to, and the source goes last.
    for (SoFieldSensor* sensor : sensors)
        delete sensor;
    for (SoSphere* child : children)
        child->unref();
    source->unref();
}
BENCHMARK(BM_Coin_FanOut)->Arg(100)->Arg(1000);

// Heap bytes of a float field of Coin's own (its container's entry is
// static per class there, so the field is all a node pays).
void BM_Coin_MemoryPerFloatField(benchmark::State& state)
{
    SoDB::init();
    std::vector<SoSFFloat*> fields;
    double bytesPerField = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (SoSFFloat* field : fields)
            delete field;
        fields.clear();
        // Room for all the pointers is reserved before the counter is read, so push_back allocates
        // nothing in the counted stretch.
        fields.reserve(1000);
        state.ResumeTiming();
        std::size_t before = gAllocatedBytes.load();
        for (int i = 0; i < 1000; ++i)
            fields.push_back(new SoSFFloat);
        bytesPerField = static_cast<double>(gAllocatedBytes.load() - before) / 1000.0;
    }
    // The last iteration's fields are still alive after the loop, which only deletes those of the
    // round before.
    for (SoSFFloat* field : fields)
        delete field;
    state.counters["sizeof"] = static_cast<double>(sizeof(SoSFFloat));
    state.counters["bytes/field"] = bytesPerField;
}
BENCHMARK(BM_Coin_MemoryPerFloatField);
#endif

} // namespace
