// Text forms of field values: the reads that scene files and page script
// make most, and the write with which script reads a number.
#include <kivo/database/core/Callback>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <benchmark/benchmark.h>

#include <boost/intrusive_ptr.hpp>

#include <sstream>
#include <string>

#if KIVO_BENCH_WITH_COIN
#include <Inventor/SbString.h>
#include <Inventor/SoDB.h>
#include <Inventor/fields/SoSFFloat.h>
#include <Inventor/fields/SoSFVec3f.h>
#endif

using namespace kivo::database;

namespace
{

// Called at the top of each kivo benchmark, since a filter can run any one of them alone. The
// library may enter a benchmark function several times while it settles the iteration count, so
// these inits run repeatedly in one process.
void initFields()
{
    SFFloat::init();
    SFVec3::init();
    MFVec3::init();
}

void countCall(Listener*, CallbackEvent*, void* data)
{
    // The data pointer is the one handed to registerCbInput, so it has to point to a long.
    ++*static_cast<long*>(data);
}

std::string vec3Text(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
    {
        const float f = static_cast<float>(i);
        // Element 2 becomes the line "0.500000 -2.000000 2.500000", as to_string prints six
        // decimals.
        text += std::to_string(f * 0.25f) + " " + std::to_string(-f) + " " + std::to_string(f + 0.5f) + "\n";
    }
    return text;
}

// One value from a fresh text, as the loader and the bridge hand it over.
void BM_SFVec3Read(benchmark::State& state)
{
    initFields();
    boost::intrusive_ptr<SFVec3> field(new SFVec3);
    std::istringstream stream("1.25 -2.5 3.75");
    for (auto _ : state)
    {
        // Reading the last number can reach the end of the text and set eofbit. The state is reset
        // before the rewind because seekg does nothing while failbit is set.
        stream.clear();
        stream.seekg(0);
        field->read(stream);
        benchmark::DoNotOptimize(field->storedValue());
    }
}
BENCHMARK(BM_SFVec3Read);

// 10,000 elements, each appended and announced to one listener.
void BM_MFVec3Read10000OneListener(benchmark::State& state)
{
    initFields();
    const int count = 10000;
    const std::string text = vec3Text(count);
    boost::intrusive_ptr<MFVec3> field(new MFVec3);
    Listener listener;
    long calls = 0;
    listener.registerCbInput(listener.registerCallback(&countCall), field.get(), &calls);
    for (auto _ : state)
    {
        // Emptying the field and copying the text into a new stream stay off the clock; without
        // the clear, elements of earlier passes could remain.
        state.PauseTiming();
        field->clear();
        std::istringstream stream(text);
        state.ResumeTiming();
        field->read(stream);
    }
    // Checks the last pass only, as each pass starts by clearing the field.
    if (field->size() != static_cast<unsigned int>(count))
        state.SkipWithError("wrong element count");
    state.SetItemsProcessed(state.iterations() * count);
    // Three passes with 30,000 calls give 1. Pausing stops only the clock, so a call made during
    // clear() would count too.
    state.counters["calls/element"] = static_cast<double>(calls) / (static_cast<double>(state.iterations()) * count);
}
BENCHMARK(BM_MFVec3Read10000OneListener)->Unit(benchmark::kMicrosecond);

void BM_SFFloatWrite(benchmark::State& state)
{
    initFields();
    boost::intrusive_ptr<SFFloat> field(new SFFloat);
    field->setValue(1234.5678f);
    std::ostringstream stream;
    for (auto _ : state)
    {
        // Rewinding makes each write go over the previous one, so the buffer doesn't grow with the
        // iterations.
        stream.seekp(0);
        field->write(stream);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SFFloatWrite);

#if KIVO_BENCH_WITH_COIN
// The same two text forms on Coin3D's fields, in the same run.
void BM_Coin_SFVec3Read(benchmark::State& state)
{
    SoDB::init();
    SoSFVec3f field;
    for (auto _ : state)
    {
        field.set("1.25 -2.5 3.75");
        benchmark::DoNotOptimize(field.getValue());
    }
}
BENCHMARK(BM_Coin_SFVec3Read);

void BM_Coin_SFFloatWrite(benchmark::State& state)
{
    SoDB::init();
    SoSFFloat field;
    field.setValue(1234.5678f);
    SbString text;
    for (auto _ : state)
    {
        field.get(text);
        benchmark::DoNotOptimize(text.getString());
    }
}
BENCHMARK(BM_Coin_SFFloatWrite);
#endif

} // namespace
