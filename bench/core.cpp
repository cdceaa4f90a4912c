// The object core: reference counts, the global monitor, the log.
#include <kivo/database/core/Lockable>
#include <kivo/database/core/Object>
#include <kivo/basic/Log>

#include <benchmark/benchmark.h>

#include <boost/intrusive_ptr.hpp>

#include <mutex>
#include <thread>

#include <unistd.h>

using namespace kivo::database;

namespace
{

class Plain : public Object
{
public:
};

void BM_AddRefRelease(benchmark::State& state)
{
    boost::intrusive_ptr<Plain> held(new Plain);
    for (auto _ : state)
    {
        boost::intrusive_ptr<Plain> copy(held);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_AddRefRelease);

void BM_DatabaseLockUnlock(benchmark::State& state)
{
    for (auto _ : state)
    {
        Database::lock();
        Database::unlock();
    }
}
BENCHMARK(BM_DatabaseLockUnlock);

// The peer: the re-entrant timed mutex the global monitor once was, before
// it could wait for a reason to give up.
void BM_RecursiveTimedMutexLockUnlock(benchmark::State& state)
{
    static std::recursive_timed_mutex monitor;
    for (auto _ : state)
    {
        monitor.lock();
        monitor.unlock();
    }
}
BENCHMARK(BM_RecursiveTimedMutexLockUnlock);

// Entering the monitor a second time, as a bridge call does inside a frame.
void BM_DatabaseLockNested(benchmark::State& state)
{
    Database::lock();
    for (auto _ : state)
    {
        Database::lock();
        Database::unlock();
    }
    Database::unlock();
}
BENCHMARK(BM_DatabaseLockNested);

// The peer of the nested figure: the old monitor entered a second time.
void BM_RecursiveTimedMutexNested(benchmark::State& state)
{
    static std::recursive_timed_mutex monitor;
    monitor.lock();
    for (auto _ : state)
    {
        monitor.lock();
        monitor.unlock();
    }
    monitor.unlock();
}
BENCHMARK(BM_RecursiveTimedMutexNested);

class Guarded : public Lockable
{
};

void BM_ObjectMonitorLockUnlock(benchmark::State& state)
{
    Guarded guarded;
    for (auto _ : state)
    {
        KIVOScopedLock guard(guarded);
        benchmark::DoNotOptimize(&guarded);
    }
}
BENCHMARK(BM_ObjectMonitorLockUnlock);

// A message above the threshold: built and dropped without formatting.
void BM_SuppressedLogMessage(benchmark::State& state)
{
    kivoLog::stream().setConsoleThreshold(WARNING);
    int value = 42;
    for (auto _ : state)
        kivoLog::log(DEBUG) << "kivo::database::Bench::run : value " << value << " and " << 2.5 << endl;
}
BENCHMARK(BM_SuppressedLogMessage);

// A printed message, to a console that throws the text away.
void BM_PrintedLogMessage(benchmark::State& state)
{
    std::ostream* old = kivoLog::stream().getConsole();
    kivoLog::stream().setConsole(nullptr);
    int value = 42;
    for (auto _ : state)
        kivoLog::log(WARNING) << "kivo::database::Bench::run : value " << value << " and " << 2.5 << endl;
    kivoLog::stream().setConsole(old);
}
BENCHMARK(BM_PrintedLogMessage);

// The lock figures again with a second thread alive. While a process has one
// thread, the C library's mutex and these monitors enter and leave without an
// atomic operation; a viewer always has more (the loader's delivery thread,
// the callback thread), so these are the figures of a running viewer. They
// come last: once a thread has started, the process never counts as single
// threaded again.
void keepASecondThread()
{
    static const bool started = []
    {
        std::thread(
            []
            {
                for (;;)
                    pause();
            })
            .detach();
        return true;
    }();
    benchmark::DoNotOptimize(started);
}

void BM_DatabaseLockUnlockWithThreads(benchmark::State& state)
{
    keepASecondThread();
    BM_DatabaseLockUnlock(state);
}
BENCHMARK(BM_DatabaseLockUnlockWithThreads);

void BM_RecursiveTimedMutexLockUnlockWithThreads(benchmark::State& state)
{
    keepASecondThread();
    BM_RecursiveTimedMutexLockUnlock(state);
}
BENCHMARK(BM_RecursiveTimedMutexLockUnlockWithThreads);

void BM_DatabaseLockNestedWithThreads(benchmark::State& state)
{
    keepASecondThread();
    BM_DatabaseLockNested(state);
}
BENCHMARK(BM_DatabaseLockNestedWithThreads);

void BM_RecursiveTimedMutexNestedWithThreads(benchmark::State& state)
{
    keepASecondThread();
    BM_RecursiveTimedMutexNested(state);
}
BENCHMARK(BM_RecursiveTimedMutexNestedWithThreads);

void BM_ObjectMonitorLockUnlockWithThreads(benchmark::State& state)
{
    keepASecondThread();
    BM_ObjectMonitorLockUnlock(state);
}
BENCHMARK(BM_ObjectMonitorLockUnlockWithThreads);

} // namespace
