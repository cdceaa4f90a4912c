// Engine evaluation: a chain of arithmetic engines, a converter route, a
// vector interpolator and a keyed-function lookup, each per input change.
// "allocs" counts the heap allocations per iteration.
#include <kivo/database/Inits>
#include <kivo/database/engines/ArithmeticEngines>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Functions>
#include <kivo/database/engines/Interpolators>

#include "support/AllocationCount.h"

#include <benchmark/benchmark.h>

#include <vector>

#if KIVO_BENCH_WITH_COIN
#include <Inventor/SoDB.h>
#include <Inventor/engines/SoCalculator.h>
#include <Inventor/nodes/SoMaterial.h>
#endif

using namespace kivo::database;

namespace
{

template <class F> F* fieldOf(FieldContainer* container, const char* name)
{
    return static_cast<F*>(container->getField(INPUT_OUTPUT, name).get());
}

// One change at the head of a chain of EngineConstantOp, each routed from the
// one before, then a read at its tail: every engine is marked and computed.
void BM_ArithmeticChain(benchmark::State& state)
{
    inits();
    const int length = static_cast<int>(state.range(0));
    std::vector<boost::intrusive_ptr<EngineConstantOp>> chain;
    SFFloat* previous = nullptr;
    for (int i = 0; i < length; ++i)
    {
        chain.emplace_back(new EngineConstantOp(previous));
        previous = fieldOf<SFFloat>(chain.back().get(), "out");
    }
    SFFloat* head = fieldOf<SFFloat>(chain.front().get(), "in");
    SFFloat* tail = previous;
    float value = 0.0f;
    head->setValue(value);
    tail->getValue();
    {
        AllocationCount count(state);
        for (auto _ : state)
        {
            value = value > 1000.0f ? 0.0f : value + 1.0f;
            head->setValue(value);
            benchmark::DoNotOptimize(tail->getValue());
        }
    }
    if (tail->getValue() != value + static_cast<float>(length))
        state.SkipWithError("wrong result");
    state.counters["per_engine"] = benchmark::Counter(static_cast<double>(state.iterations()) * length,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ArithmeticChain)->Arg(100);

#if KIVO_BENCH_WITH_COIN
// The same chain of Coin3D's calculators, "oa = a + 1", each fed by the one
// before: one change at the head, then a read at the tail through a field
// routed from the last output.
void BM_Coin_CalculatorChain(benchmark::State& state)
{
    SoDB::init();
    const int length = static_cast<int>(state.range(0));
    std::vector<SoCalculator*> chain;
    for (int i = 0; i < length; ++i)
    {
        SoCalculator* calculator = new SoCalculator;
        calculator->ref();
        calculator->expression.setValue("oa = a + 1");
        if (!chain.empty())
            calculator->a.connectFrom(&chain.back()->oa);
        chain.push_back(calculator);
    }
    SoMaterial* sink = new SoMaterial;
    sink->ref();
    sink->shininess.connectFrom(&chain.back()->oa);
    float value = 0.0f;
    chain.front()->a.setValue(value);
    benchmark::DoNotOptimize(sink->shininess[0]);
    {
        AllocationCount count(state);
        for (auto _ : state)
        {
            value = value > 1000.0f ? 0.0f : value + 1.0f;
            chain.front()->a.setValue(value);
            benchmark::DoNotOptimize(sink->shininess[0]);
        }
    }
    if (sink->shininess[0] != value + static_cast<float>(length))
        state.SkipWithError("wrong result");
    state.counters["per_engine"] = benchmark::Counter(static_cast<double>(state.iterations()) * length,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sink->unref();
    for (SoCalculator* calculator : chain)
        calculator->unref();
}
BENCHMARK(BM_Coin_CalculatorChain)->Arg(100);
#endif

// A route from an SFFloat through its converter into an SFInt, as the
// loader makes it: one change, then a read of the destination.
void BM_ConverterRoute(benchmark::State& state)
{
    inits();
    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "speed", nullptr, 0.0f));
    boost::intrusive_ptr<SFInt> destination(new SFInt(INPUT, "count", nullptr));
    boost::intrusive_ptr<Engine> converter(ConverterFactory::create(SFFloat::getClassType(), SFInt::getClassType()));
    converter->getField(INPUT, "in")->connectSameType(source.get(), true);
    destination->connectSameType(converter->getField(OUTPUT, "out").get(), true);
    float value = 0.0f;
    destination->getValue();
    {
        AllocationCount count(state);
        for (auto _ : state)
        {
            value = value > 1000.0f ? 0.0f : value + 1.5f;
            source->setValue(value);
            benchmark::DoNotOptimize(destination->getValue());
        }
    }
}
BENCHMARK(BM_ConverterRoute);

// A change of "alpha", then a read of the blended vector.
void BM_Vec3Interpolator(benchmark::State& state)
{
    inits();
    boost::intrusive_ptr<Interpolator> interpolator(Interpolator::createInstance(SFVec3::getClassType()));
    fieldOf<SFVec3>(interpolator.get(), "prev")->setValue(kivo::basic::Vec3(1.0f, 2.0f, 3.0f));
    fieldOf<SFVec3>(interpolator.get(), "next")->setValue(kivo::basic::Vec3(-4.0f, 8.0f, 0.5f));
    SFFloat* alpha = fieldOf<SFFloat>(interpolator.get(), "alpha");
    SFVec3* out = fieldOf<SFVec3>(interpolator.get(), "out");
    float value = 0.0f;
    out->getValue();
    {
        AllocationCount count(state);
        for (auto _ : state)
        {
            value = value >= 1.0f ? 0.0f : value + 0.001f;
            alpha->setValue(value);
            benchmark::DoNotOptimize(out->getValue());
        }
    }
}
BENCHMARK(BM_Vec3Interpolator);

// A TimeIntFunction over 10,000 keys: "index" jumps to another interval at
// each change, then "prev" is read.
void BM_TimeIntFunctionLookup(benchmark::State& state)
{
    inits();
    const int keys = static_cast<int>(state.range(0));
    boost::intrusive_ptr<TimeIntFunction> function(new TimeIntFunction);
    MFTime* xValues = fieldOf<MFTime>(function.get(), "xValues");
    MFInt* yValues = fieldOf<MFInt>(function.get(), "yValues");
    for (int i = 0; i < keys; ++i)
    {
        xValues->push(i * 0.25, false);
        yValues->push(i, false);
    }
    xValues->touch();
    SFTime* index = fieldOf<SFTime>(function.get(), "index");
    SFInt* prev = fieldOf<SFInt>(function.get(), "prev");
    index->setValue(1.0);
    prev->getValue();
    unsigned int step = 0;
    {
        AllocationCount count(state);
        for (auto _ : state)
        {
            step = step * 1664525u + 1013904223u;
            index->setValue((step % static_cast<unsigned int>(keys)) * 0.25 + 0.125);
            benchmark::DoNotOptimize(prev->getValue());
        }
    }
}
BENCHMARK(BM_TimeIntFunctionLookup)->Arg(10000);

} // namespace
