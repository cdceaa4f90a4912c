// The script bridge: an SFVec3 set and read as text through its field
// wrapper (UTF-16 outside, UTF-8 inside, as page script does), beside
// Coin3D's SoSFVec3f set and read from text when Coin is installed; and
// field-change notifications delivered to an observer on the UI thread.
#include <kivo/database/Inits>
#include <kivo/database/core/Lockable>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Node>
#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/platform/EventQueue>
#include <kivo/platform/ObserverService>
#include <kivo/platform/Services>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#ifdef KIVO_BENCH_COIN
#include <Inventor/SbString.h>
#include <Inventor/SoDB.h>
#include <Inventor/fields/SoSFVec3f.h>
#endif

using namespace kivo::database;
using namespace kivo::platform;
using namespace kivo::xpcom;

namespace
{

/// One node "N" with an SFVec3 "position", and its field's wrapper.
struct Scene
{
    Scene()
    {
        kivo::database::inits();
        node.reset(new Node("N"));
        field = new SFVec3(INPUT, "position", node.get());
        ComPtr<nsIKIVONode> wrapper;
        nsKIVONode::Factory::getSingleton()->getNode(node.get(), wrapper.put());
        wrapper->GetField(u"position", fieldWrapper.put());
    }
    boost::intrusive_ptr<Node> node;
    SFVec3* field;
    ComPtr<nsIKIVOField> fieldWrapper;
};

/// Counts its calls; the UI thread's side of the notification benchmarks.
class CountingObserver final : public nsIObserver
{
public:
    nsresult QueryInterface(const nsID& iid, void** result) override
    {
        if (!iid.Equals(nsIObserver::kIID) && !iid.Equals(nsISupports::kIID))
        {
            *result = nullptr;
            return NS_ERROR_NO_INTERFACE;
        }
        *result = static_cast<nsIObserver*>(this);
        AddRef();
        return NS_OK;
    }
    uint32_t AddRef() override { return ++_count; }
    uint32_t Release() override { return --_count; }
    nsresult Observe(nsISupports*, const char*, const char16_t*) override
    {
        ++calls;
        if (onCall)
            onCall();
        return NS_OK;
    }
    std::atomic<uint32_t> _count{1};
    std::atomic<std::size_t> calls{0};
    std::function<void()> onCall;
};

double threadCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

} // namespace

static void BM_Bridge_SFVec3_SetValueText(benchmark::State& state)
{
    Scene scene;
    const std::u16string texts[2] = {u"1.5 2.25 -3", u"-0.5 4 12.125"};
    std::size_t i = 0;
    for (auto _ : state)
    {
        nsresult rv = scene.fieldWrapper->SetValue(texts[i++ & 1]);
        benchmark::DoNotOptimize(rv);
    }
}
BENCHMARK(BM_Bridge_SFVec3_SetValueText);

static void BM_Bridge_SFVec3_GetValueText(benchmark::State& state)
{
    Scene scene;
    scene.fieldWrapper->SetValue(u"1.5 2.25 -3");
    std::u16string text;
    for (auto _ : state)
    {
        scene.fieldWrapper->GetValue(&text);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Bridge_SFVec3_GetValueText);

#ifdef KIVO_BENCH_COIN
static void BM_Coin_SoSFVec3f_SetFromText(benchmark::State& state)
{
    SoDB::init();
    SoSFVec3f field;
    const char* texts[2] = {"1.5 2.25 -3", "-0.5 4 12.125"};
    std::size_t i = 0;
    for (auto _ : state)
    {
        SbBool ok = field.set(texts[i++ & 1]);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Coin_SoSFVec3f_SetFromText);

static void BM_Coin_SoSFVec3f_GetAsText(benchmark::State& state)
{
    SoDB::init();
    SoSFVec3f field;
    field.set("1.5 2.25 -3");
    SbString text;
    for (auto _ : state)
    {
        field.get(text);
        benchmark::DoNotOptimize(text.getString());
    }
}
BENCHMARK(BM_Coin_SoSFVec3f_GetAsText);
#endif

namespace
{

/// The scene with an observer on its field, the services installed on this
/// thread as a host would, and taken down again at the end.
struct Observed
{
    Observed()
    {
        SetServices(service.get(), &queue);
        scene.fieldWrapper->AddObserver(&observer, false);
    }
    ~Observed() { SetServices(nullptr, nullptr); }

    Scene scene;
    EventQueue queue;
    ComPtr<ObserverService> service = ObserverService::create();
    CountingObserver observer;
};

using Clock = std::chrono::steady_clock;
/// Changes in one second at the rate of the load benchmarks.
constexpr std::size_t kChanges = 100000;

/// Spins until change `i` is due at 100,000 changes a second from `start`;
/// a sleep would be far too coarse for the rate.
void waitForTurn(Clock::time_point start, std::size_t i)
{
    const Clock::time_point due = start + std::chrono::microseconds(10 * i);
    while (Clock::now() < due)
    {
    }
}

} // namespace

/// One change of an observed field and its delivery, on one thread: the
/// change posts, the pump delivers to the observer.
static void BM_Notification_ChangeToObserverCall(benchmark::State& state)
{
    Observed observed;
    Scene& scene = observed.scene;
    EventQueue& queue = observed.queue;
    CountingObserver& observer = observed.observer;
    float x = 0.0f;
    for (auto _ : state)
    {
        Database::lock();
        scene.field->setValue(kivo::basic::Vec3(x += 1.0f, 0.0f, 0.0f));
        Database::unlock();
        queue.ProcessPending();
    }
    state.counters["observer_calls"] = static_cast<double>(observer.calls.load());
}
BENCHMARK(BM_Notification_ChangeToObserverCall);

/// A render-side thread changes an observed field 100,000 times a second
/// for one second while the UI thread pumps its queue: the time from each
/// change to its observer call, and the processor time per notification.
static void BM_Notification_At100kChangesPerSecond(benchmark::State& state)
{
    for (auto _ : state)
    {
        Observed observed;
        std::vector<Clock::time_point> sent(kChanges);
        std::vector<double> latency;
        latency.reserve(kChanges);
        observed.observer.onCall = [&]
        { latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[latency.size()]).count()); };

        std::atomic<double> changeCpu{0.0};
        std::thread producer(
            [&]
            {
                double spent = 0.0;
                const Clock::time_point start = Clock::now();
                for (std::size_t i = 0; i < kChanges; ++i)
                {
                    waitForTurn(start, i);
                    const double before = threadCpuSeconds();
                    Database::lock();
                    sent[i] = Clock::now();
                    observed.scene.field->setValue(kivo::basic::Vec3(float(i + 1), 0.0f, 0.0f));
                    Database::unlock();
                    spent += threadCpuSeconds() - before;
                }
                changeCpu = spent;
            });
        const double uiBefore = threadCpuSeconds();
        while (observed.observer.calls.load() < kChanges)
        {
            observed.queue.WaitForEvents(100);
            observed.queue.ProcessPending();
        }
        const double uiCpu = threadCpuSeconds() - uiBefore;
        producer.join();

        std::sort(latency.begin(), latency.end());
        double sum = 0.0;
        for (double l : latency)
            sum += l;
        state.counters["latency_mean_us"] = sum / latency.size();
        state.counters["latency_p50_us"] = latency[latency.size() / 2];
        state.counters["latency_p99_us"] = latency[latency.size() * 99 / 100];
        // Processor time per notification: the changing thread's (change,
        // callback and post, timer reads included) and the UI thread's
        // (wake-up, queue and observer call).
        state.counters["change_cpu_us"] = changeCpu.load() * 1e6 / kChanges;
        state.counters["ui_cpu_us"] = uiCpu * 1e6 / kChanges;
    }
}
BENCHMARK(BM_Notification_At100kChangesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

/// The same rate while the UI thread is blocked for one second: what the
/// queued notifications cost in memory until it pumps again.
static void BM_Notification_QueueWhileUIBlockedOneSecond(benchmark::State& state)
{
    for (auto _ : state)
    {
        Observed observed;
        const std::size_t heapBefore = mallinfo2().uordblks;
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < kChanges; ++i)
        {
            waitForTurn(start, i);
            Database::lock();
            observed.scene.field->setValue(kivo::basic::Vec3(float(i + 1), 0.0f, 0.0f));
            Database::unlock();
        }
        const std::size_t heapAfter = mallinfo2().uordblks;
        state.counters["queued"] = static_cast<double>(observed.queue.Pending());
        state.counters["heap_MB"] = (heapAfter - heapBefore) / 1048576.0;
        state.counters["bytes_per_notification"] = double(heapAfter - heapBefore) / kChanges;
        auto drainStart = Clock::now();
        observed.queue.ProcessPending();
        state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - drainStart).count();
    }
}
BENCHMARK(BM_Notification_QueueWhileUIBlockedOneSecond)->Iterations(1)->Unit(benchmark::kMillisecond);
