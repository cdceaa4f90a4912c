// Scene loading: generated scenes of 1,000, 10,000 and 100,000 nodes read
// whole and fed in 1,024-byte chunks, against expat alone with empty
// handlers on the same bytes (the limit), and an encrypted include against
// its plain twin. Hostile shapes too: a value of megabytes fed in 1 KiB
// chunks, one element with very many attributes in descending order, and
// 2,000 refused values in a scene after a comment of megabytes.
//
// LoadVersusExpat/N times both in turns, a load and expat alone on its
// bytes one after the other in every iteration, and reports the ratio of
// their medians ("ratio"): this host's vCPUs change speed from moment to
// moment, so figures taken seconds apart compare the host, not the code.
//
// Each load is run many times (a single load of a large scene measures the
// allocator's first touch of fresh pages, not the loader). Besides time,
// one more load after the timed ones reports per node: allocations and
// bytes asked of operator new ("allocs_per_node", "requested_per_node"),
// and the heap the loaded scene really holds, from the allocator's own
// count ("heap_per_node", mallinfo2).
//
// With --heap_kept the allocator keeps what is freed (this program's own
// mallopt, never the library's): a load then never waits for the system to
// map and zero the pages of the scene before it. LoadVersusExpat counts
// the page faults of both sides either way.
#include <kivo/basic/Log>
#include <kivo/cryptography/Aes>
#include <kivo/database/nodes/Group>
#include <kivo/database/Inits>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>

#include "support/BenchScene.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <boost/intrusive_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <locale>

// Every allocation through operator new, in this program and in the
// libraries it loads, is counted here, while a meter runs: only in the
// untimed load after the timed ones, so that the timed loads pay nothing
// for the count (expat's allocations, through malloc, never did). Expat's
// own buffers show in the heap figure only.
namespace
{
std::atomic<bool> metering(false);
std::atomic<long long> allocations(0);
std::atomic<long long> requested(0);

void* counted(std::size_t size)
{
    if (metering.load(std::memory_order_relaxed))
    {
        allocations.fetch_add(1, std::memory_order_relaxed);
        requested.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    }
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size)
{
    return counted(size);
}
void* operator new[](std::size_t size)
{
    return counted(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace
{

using namespace kivo::database;

/// Heap bytes in use, as the allocator counts them (small blocks and
/// mapped ones).
long long heapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

/// Allocation figures of the loads of one benchmark, per node.
class HeapMeter
{
public:
    void start()
    {
        _allocations = allocations.load(std::memory_order_relaxed);
        _requested = requested.load(std::memory_order_relaxed);
        _heap = heapInUse();
        metering.store(true, std::memory_order_relaxed);
    }
    /// Called with the loaded scene still alive.
    void stop()
    {
        metering.store(false, std::memory_order_relaxed);
        _sumAllocations += allocations.load(std::memory_order_relaxed) - _allocations;
        _sumRequested += requested.load(std::memory_order_relaxed) - _requested;
        _sumHeap += heapInUse() - _heap;
        ++_loads;
    }
    void report(benchmark::State& state, long nodes) const
    {
        if (_loads == 0 || nodes == 0)
            return;
        double per = static_cast<double>(_loads) * static_cast<double>(nodes);
        state.counters["allocs_per_node"] = static_cast<double>(_sumAllocations) / per;
        state.counters["requested_per_node"] = static_cast<double>(_sumRequested) / per;
        state.counters["heap_per_node"] = static_cast<double>(_sumHeap) / per;
    }

private:
    long long _allocations = 0;
    long long _requested = 0;
    long long _heap = 0;
    long long _sumAllocations = 0;
    long long _sumRequested = 0;
    long long _sumHeap = 0;
    long long _loads = 0;
};

using kivo::bench::BenchShape;

const std::size_t kChunk = 1024;

/// A generated scene: groups of ten shapes, each named, with a route of one
/// class and one through a converter for every ten shapes.
struct Scene
{
    std::string file;
    std::string text;
    long nodes = 0;
};

/// The generated files' folder, removed when the program ends.
struct ScratchFolder
{
    ScratchFolder()
        : path((std::filesystem::temp_directory_path() / ("kivo-bench-loader-" + std::to_string(::getpid()))).string())
    {
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::string scratchFolder()
{
    static const ScratchFolder folder;
    return folder.path;
}

void setUp()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       inits();
                       BenchShape::init();
                       // Loading writes nothing the figures need; every include's "url"
                       // would otherwise print a line per iteration.
                       kivoLog::stream().setConsoleThreshold(CRITICAL);
                       using kivo::cryptography::Aes;
                       // The test key of NIST SP 800-38A, never a real one.
                       Aes::getSingleton()->setKey(Aes::convertKey("2b7e151628aed2a6abf7158809cf4f3c", 'e').c_str());
                   });
}

/// The scene of that name, made by make (its text and node count) and
/// written to the scratch folder on first use.
const Scene& sceneOnce(const std::string& name, const std::function<void(Scene&)>& make)
{
    static std::map<std::string, Scene> scenes;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    Scene& made = scenes[name];
    if (made.file.empty())
    {
        setUp();
        make(made);
        made.file = scratchFolder() + "/" + name + ".xml";
        std::ofstream(made.file, std::ios::binary) << made.text;
    }
    return made;
}

const Scene& scene(long shapes)
{
    return sceneOnce("scene" + std::to_string(shapes),
                     [shapes](Scene& made)
                     {
                         made.text = kivo::bench::generateBenchScene(shapes);
                         made.nodes = 1 + shapes + (shapes + 9) / 10;
                     });
}

void report(benchmark::State& state, const Scene& made)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(made.text.size()));
    state.counters["nodes"] = static_cast<double>(made.nodes);
    state.counters["per_node"] = benchmark::Counter(
        static_cast<double>(made.nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// Times `load` (which sets the loader it used and gives the root) on the scene of the
/// state's size. The heap a loaded scene holds is measured on one more load
/// after the timed ones: asking the allocator for its figures merges its
/// free lists, which would change the state every timed load starts from.
template <typename Load> void timeLoad(benchmark::State& state, Load load)
{
    const Scene& made = scene(state.range(0));
    HeapMeter meter;
    for (auto _ : state)
    {
        boost::intrusive_ptr<Loader> loader;
        Node* root = load(made, loader);
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        if (!root || !loader->isComplete())
            state.SkipWithError("the scene did not load");
        loader = nullptr;
        state.ResumeTiming();
    }
    {
        boost::intrusive_ptr<Loader> loader;
        meter.start();
        benchmark::DoNotOptimize(load(made, loader));
        meter.stop();
    }
    report(state, made);
    meter.report(state, made.nodes);
}

void BM_LoadWholeFile(benchmark::State& state)
{
    timeLoad(state,
             [](const Scene& made, boost::intrusive_ptr<Loader>& loader)
             {
                 loader = new Loader(made.file, nullptr);
                 return loader->read(true);
             });
}

/// A load and the release of what it loaded, both timed: a program that
/// loads scenes also lets them go.
void BM_LoadAndReleaseWholeFile(benchmark::State& state)
{
    const Scene& made = scene(state.range(0));
    for (auto _ : state)
    {
        boost::intrusive_ptr<Loader> loader(new Loader(made.file, nullptr));
        Node* root = loader->read(true);
        benchmark::DoNotOptimize(root);
        if (!root || !loader->isComplete())
            state.SkipWithError("the scene did not load");
    }
    report(state, made);
}

void BM_LoadChunks(benchmark::State& state)
{
    timeLoad(state,
             [](const Scene& made, boost::intrusive_ptr<Loader>& loader)
             {
                 loader = new Loader(made.file, nullptr);
                 loader->preset();
                 for (std::size_t at = 0; at < made.text.size(); at += kChunk)
                 {
                     std::size_t size = std::min(kChunk, made.text.size() - at);
                     loader->parse(made.text.data() + at, static_cast<int>(size));
                 }
                 loader->postset(true);
                 return loader->getNode();
             });
}

/// The same tree, names and routes built by direct calls, with the values
/// already cut out as texts: the work of the database itself, which no
/// loader can go below.
void BM_BuildDirectly(benchmark::State& state)
{
    const Scene& made = scene(state.range(0));
    const long shapes = state.range(0);
    struct Values
    {
        std::string name, size, count, position, label;
    };
    std::vector<Values> values;
    for (long i = 0; i < shapes; ++i)
    {
        std::ostringstream size;
        size << (i % 97) * 0.25;
        values.push_back(
            Values{"n" + std::to_string(i), size.str(), std::to_string(i % 13),
                   std::to_string(i % 7) + " " + std::to_string(i % 11) + " -" + std::to_string(i % 5) + ".5",
                   "shape number " + std::to_string(i)});
    }
    Type* groupType = Type::getTypeOfClass("group");
    std::istringstream text;
    text.imbue(std::locale::classic());
    auto read = [&text](Node* node, const char* field, const std::string& value)
    {
        text.str(value);
        text.clear();
        node->getField(INPUT_OUTPUT, field)->read(text);
    };
    for (auto _ : state)
    {
        boost::intrusive_ptr<NamingContext> names(new NamingContext);
        boost::intrusive_ptr<Node> root(static_cast<Node*>(groupType->createInstance()));
        (*names)["root"] = root;
        root->setName("root");
        boost::intrusive_ptr<Node> group;
        for (long i = 0; i < shapes; ++i)
        {
            if (i % 10 == 0)
            {
                group = static_cast<Node*>(groupType->createInstance());
                std::string name = "g" + std::to_string(i / 10);
                (*names)[name] = group;
                group->setName(name);
                NodeContainer::asNodeContainer(root.get())->addChild(group);
            }
            const Values& v = values[static_cast<std::size_t>(i)];
            boost::intrusive_ptr<Node> node(static_cast<Node*>(BenchShape::getClassType()->createInstance()));
            (*names)[v.name] = node;
            node->setName(v.name);
            read(node.get(), "count", v.count);
            read(node.get(), "label", v.label);
            read(node.get(), "position", v.position);
            read(node.get(), "size", v.size);
            NodeContainer::asNodeContainer(group.get())->addChild(node);
        }
        for (long i = 0; i + 2 < shapes; i += 10)
        {
            ConnectFieldTag(values[i].name + ".size", values[i + 1].name + ".size", "true").resolveContext(*names);
            ConnectFieldTag(values[i].name + ".count", values[i + 2].name + ".size", "false").resolveContext(*names);
        }
        benchmark::DoNotOptimize(root.get());
        state.PauseTiming();
        group = nullptr;
        root = nullptr;
        names = nullptr;
        state.ResumeTiming();
    }
    report(state, made);
}

void XMLCALL emptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL emptyEnd(void*, const XML_Char*) {}

/// Expat alone on `text`, given at once, with handlers that do nothing.
bool expatParses(const std::string& text)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, &emptyStart, &emptyEnd);
    const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return parsed;
}

void BM_ExpatAloneWholeFile(benchmark::State& state)
{
    const Scene& made = scene(state.range(0));
    for (auto _ : state)
    {
        if (!expatParses(made.text))
            state.SkipWithError("expat refused the scene");
    }
    report(state, made);
}

/// Page faults the process has taken so far (all its threads): pages the
/// kernel had to map, and zero, on their first touch.
long pageFaults()
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return usage.ru_minflt + usage.ru_majflt;
}

/// Processor time of a clock (the calling thread's, or the whole
/// process's), in seconds.
double cpuSeconds(clockid_t clock)
{
    struct timespec now;
    if (::clock_gettime(clock, &now) != 0)
        return 0.0;
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

template <typename T> T median(std::vector<T> values)
{
    if (values.empty())
        return T();
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

/// Whether freed memory stays with the process (--heap_kept).
bool heapKept = false;

/// Our load and expat alone in turns, each iteration both, the order
/// swapped every iteration; the iteration's time is the load's.
///
/// Besides the medians of both times and their ratio: the page faults
/// each side takes per run ("load_faults", "expat_faults"; a load that
/// finds the pages of the scene before it given back to the system maps
/// and zeroes them all again), the loading thread's own processor time
/// ("load_cpu_ms", the rest of the load's time is its wait for the parse
/// thread or for a processor) and that of all its threads ("load_all_cpu_ms":
/// on a host with no processor to spare for the parse thread, the load
/// takes about that long), and from one more load after the timed
/// ones the allocations, bytes asked and heap really held per node, as
/// BM_LoadWholeFile reports them. "heap_kept" says whether the run keeps
/// freed memory in the process (--heap_kept).
void BM_LoadVersusExpat(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const Scene& made = scene(state.range(0));
    std::vector<double> loads, expats, loadCpus, loadAllCpus;
    std::vector<long> loadFaults, expatFaults;
    bool expatFirst = false;
    for (auto _ : state)
    {
        expatFirst = !expatFirst;
        double expatSeconds = 0.0;
        long expatFaulted = 0;
        auto timeExpat = [&]
        {
            const long faults = pageFaults();
            const Clock::time_point start = Clock::now();
            if (!expatParses(made.text))
                state.SkipWithError("expat refused the scene");
            expatSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            expatFaulted = pageFaults() - faults;
        };
        if (expatFirst)
            timeExpat();
        const long faults = pageFaults();
        const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double allCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const Clock::time_point start = Clock::now();
        boost::intrusive_ptr<Loader> loader(new Loader(made.file, nullptr));
        Node* root = loader->read(true);
        const double loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        loadAllCpus.push_back(cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - allCpu);
        loadCpus.push_back(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
        loadFaults.push_back(pageFaults() - faults);
        benchmark::DoNotOptimize(root);
        if (!root || !loader->isComplete())
            state.SkipWithError("the scene did not load");
        loader = nullptr;
        if (!expatFirst)
            timeExpat();
        state.SetIterationTime(loadSeconds);
        loads.push_back(loadSeconds);
        expats.push_back(expatSeconds);
        expatFaults.push_back(expatFaulted);
    }
    HeapMeter meter;
    {
        boost::intrusive_ptr<Loader> loader(new Loader(made.file, nullptr));
        meter.start();
        benchmark::DoNotOptimize(loader->read(true));
        meter.stop();
    }
    const double load = median(loads), expat = median(expats);
    state.counters["load_ms"] = load * 1e3;
    state.counters["expat_ms"] = expat * 1e3;
    state.counters["ratio"] = expat > 0.0 ? load / expat : 0.0;
    state.counters["load_cpu_ms"] = median(loadCpus) * 1e3;
    state.counters["load_all_cpu_ms"] = median(loadAllCpus) * 1e3;
    state.counters["load_faults"] = static_cast<double>(median(loadFaults));
    state.counters["expat_faults"] = static_cast<double>(median(expatFaults));
    state.counters["heap_kept"] = heapKept ? 1.0 : 0.0;
    report(state, made);
    meter.report(state, made.nodes);
}

void BM_ExpatAloneChunks(benchmark::State& state)
{
    const Scene& made = scene(state.range(0));
    for (auto _ : state)
    {
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(parser, &emptyStart, &emptyEnd);
        for (std::size_t at = 0; at < made.text.size(); at += kChunk)
        {
            std::size_t size = std::min(kChunk, made.text.size() - at);
            XML_Parse(parser, made.text.data() + at, static_cast<int>(size), XML_FALSE);
        }
        if (XML_Parse(parser, "", 0, XML_TRUE) != XML_STATUS_OK)
            state.SkipWithError("expat refused the scene");
        XML_ParserFree(parser);
    }
    report(state, made);
}

/// A scene that includes the 10,000-shape scene, plain or encrypted.
const std::string& includer(bool encrypted)
{
    static std::string plain;
    static std::string secret;
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       const Scene& made = scene(10000);
                       std::string folder = scratchFolder();
                       std::string encryptedFile = folder + "/scene10000.ovxml";
                       kivo::cryptography::Aes::getSingleton()->encrypt_file(made.file.c_str(), encryptedFile.c_str());
                       plain = folder + "/include-plain.xml";
                       secret = folder + "/include-encrypted.xml";
                       std::ofstream(plain, std::ios::binary) << "<group><include url=\"scene10000.xml\"/></group>\n";
                       std::ofstream(secret, std::ios::binary)
                           << "<group><include url=\"scene10000.ovxml\"/></group>\n";
                   });
    return encrypted ? secret : plain;
}

void includeBenchmark(benchmark::State& state, bool encrypted)
{
    const Scene& made = scene(10000);
    const std::string& file = includer(encrypted);
    for (auto _ : state)
    {
        boost::intrusive_ptr<Loader> loader(new Loader(file, nullptr));
        Node* root = loader->read(true);
        benchmark::DoNotOptimize(root);
        if (!root || !loader->isComplete())
            state.SkipWithError("the scene did not load");
        state.PauseTiming();
        loader = nullptr;
        state.ResumeTiming();
    }
    report(state, made);
}

void BM_IncludePlain(benchmark::State& state)
{
    includeBenchmark(state, false);
}

void BM_IncludeEncrypted(benchmark::State& state)
{
    includeBenchmark(state, true);
}

/// The text `make` builds for `size`, built once (after the set-up) and
/// kept for every later run of that size.
template <typename Make> const std::string& keptText(long size, Make make)
{
    static std::map<long, std::string> texts;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::string& text = texts[size];
    if (text.empty())
    {
        setUp();
        text = make(size);
    }
    return text;
}

/// One element whose "label" value has the given number of bytes.
const std::string& largeValue(long bytes)
{
    return keptText(bytes, [](long size)
                    { return "<BenchShape label='" + std::string(static_cast<std::size_t>(size), 'v') + "'/>"; });
}

void BM_LargeValueInChunks(benchmark::State& state)
{
    const std::string& text = largeValue(state.range(0));
    for (auto _ : state)
    {
        boost::intrusive_ptr<Loader> loader(new Loader(std::string(), nullptr));
        loader->preset();
        for (std::size_t at = 0; at < text.size(); at += kChunk)
            loader->parse(text.data() + at, static_cast<int>(std::min(kChunk, text.size() - at)));
        loader->postset(true);
        if (!loader->getNode() || !loader->isComplete())
            state.SkipWithError("the value did not load");
        state.PauseTiming();
        loader = nullptr;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

/// Expat alone on the same bytes, given at once: it rescans an unfinished
/// token on every piece it is given, so fed the loader's way it would set
/// no limit at all.
void BM_ExpatAloneLargeValue(benchmark::State& state)
{
    const std::string& text = largeValue(state.range(0));
    for (auto _ : state)
    {
        if (!expatParses(text))
            state.SkipWithError("expat refused the value");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

/// One element with the given number of attributes, in descending order
/// of their names; none names a field, and the log is off.
const std::string& manyAttributes(long count)
{
    return keptText(count,
                    [](long size)
                    {
                        std::string text = "<BenchShape";
                        char name[32];
                        for (long i = size - 1; i >= 0; --i)
                        {
                            std::snprintf(name, sizeof name, " a%07ld='1'", i);
                            text += name;
                        }
                        return text + "/>";
                    });
}

void BM_ManyAttributes(benchmark::State& state)
{
    const std::string& text = manyAttributes(state.range(0));
    for (auto _ : state)
    {
        boost::intrusive_ptr<Loader> loader(new Loader(std::string(), nullptr));
        loader->preset();
        loader->parse(text.data(), static_cast<int>(text.size()));
        loader->postset(true);
        if (!loader->getNode())
            state.SkipWithError("the element did not load");
    }
    state.counters["per_attribute"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ExpatAloneManyAttributes(benchmark::State& state)
{
    const std::string& text = manyAttributes(state.range(0));
    for (auto _ : state)
    {
        if (!expatParses(text))
            state.SkipWithError("expat refused the element");
    }
    state.counters["per_attribute"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// A scene of 20,000 shapes in groups of ten after a leading comment of
/// 16 MiB, in which `refused` shapes spread evenly through it have a
/// position no field takes ("nan 0 0"; the others "0.5 0 0", as long):
/// each is reported with the line of its element.
const Scene& commentedScene(long refused)
{
    return sceneOnce("commented" + std::to_string(refused),
                     [refused](Scene& made)
                     {
                         const long shapes = 20000;
                         const long every = refused > 0 ? shapes / refused : shapes + 1;
                         std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--";
                         for (int line = 0; line < 4 * 1024 * 64; ++line)
                             text += std::string(63, 'c') + '\n';
                         text += "-->\n<group DEF=\"root\">\n";
                         for (long i = 0; i < shapes; ++i)
                         {
                             if (i % 10 == 0)
                                 text += "  <group>\n";
                             text += "    <BenchShape DEF=\"n" + std::to_string(i) + "\" size=\"1.5\" position=\"";
                             text += i % every == every - 1 ? "nan 0 0" : "0.5 0 0";
                             text += "\"/>\n";
                             if (i % 10 == 9)
                                 text += "  </group>\n";
                         }
                         text += "</group>\n";
                         made.text = std::move(text);
                         made.nodes = 1 + shapes + shapes / 10;
                     });
}

/// Loader::read of the commented scene, clean and with refused values:
/// the reports find their lines without counting the document again for
/// each one.
void BM_RefusedValuesAfterLongComment(benchmark::State& state)
{
    const Scene& made = commentedScene(state.range(0));
    for (auto _ : state)
    {
        boost::intrusive_ptr<Loader> loader(new Loader(made.file, nullptr));
        Node* root = loader->read(true);
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        if (!root || !loader->isComplete())
            state.SkipWithError("the scene did not load");
        loader = nullptr;
        state.ResumeTiming();
    }
    report(state, made);
    state.counters["refused"] = static_cast<double>(state.range(0));
}

} // namespace

/// The three scene sizes every whole-scene figure is taken at.
void sceneSizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

// Enough time per figure that a scene of 100,000 nodes loads some ten
// times, after a warm-up that gives the allocator its pages.
BENCHMARK(BM_ExpatAloneWholeFile)->Apply(sceneSizes)->MinTime(1);
BENCHMARK(BM_LoadWholeFile)->Apply(sceneSizes)->MinWarmUpTime(0.5)->MinTime(2);
BENCHMARK(BM_LoadVersusExpat)->Apply(sceneSizes)->UseManualTime()->MinWarmUpTime(0.5)->MinTime(2);
BENCHMARK(BM_LoadAndReleaseWholeFile)->Apply(sceneSizes)->MinWarmUpTime(0.5)->MinTime(2);
BENCHMARK(BM_ExpatAloneChunks)->Apply(sceneSizes)->MinTime(1);
BENCHMARK(BM_LoadChunks)->Apply(sceneSizes)->MinWarmUpTime(0.5)->MinTime(2);
BENCHMARK(BM_BuildDirectly)->Apply(sceneSizes)->MinTime(1);
BENCHMARK(BM_IncludePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncludeEncrypted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatAloneLargeValue)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeValueInChunks)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatAloneManyAttributes)->Apply(sceneSizes);
BENCHMARK(BM_ManyAttributes)->Apply(sceneSizes);
BENCHMARK(BM_RefusedValuesAfterLongComment)
    ->ArgName("refused")
    ->Arg(0)
    ->Arg(2000)
    ->MinTime(1)
    ->Unit(benchmark::kMillisecond);

// --heap_kept: freed memory stays with the process (no trimming of the
// heap's top, no separate mappings for large blocks), so that a load finds
// the pages of the one before it mapped already, as a program that loads
// scenes again and again mostly does. Without it the allocator keeps its
// own defaults. Set here, for this program only: the library never
// changes how the process allocates.
int main(int argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--heap_kept") == 0)
            heapKept = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (heapKept)
    {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
