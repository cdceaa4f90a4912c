// A monitor left by a thread that does not hold it: the leave is refused
// with an ERROR, and the owner keeps the monitor at its own depth.
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/core/Lockable>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace kivo::database;
using kivo::test::LogCapture;

namespace
{

const std::string kRefused =
    "ERROR: kivo::database::Lockable::unlock : The monitor is not held by this thread; it stays as it is.";

class Monitor : public Lockable
{
};

/// Whether another thread can enter the monitor now; it leaves again at once.
bool freeForOthers(Monitor& monitor)
{
    std::atomic<bool> entered{false};
    std::thread other(
        [&]
        {
            monitor.lock();
            entered = true;
            monitor.unlock();
        });
    other.join(); // would block for ever on a monitor still held

    return entered;
}

TEST(LockableOwnership, UnlockByAThreadThatDoesNotHoldItIsRefused)
{
    Monitor monitor;
    monitor.lock();
    monitor.lock(); // depth 2
    LogCapture log;
    std::thread stranger([&] { monitor.unlock(); });
    stranger.join();
    EXPECT_EQ(log.messages(), std::vector<std::string>{kRefused});
    // The owner still holds it at depth 2: one leave keeps it, the second
    // frees it for others.
    monitor.unlock();
    monitor.unlock();
    EXPECT_TRUE(freeForOthers(monitor));
}

TEST(LockableOwnership, UnlockOfAMonitorNobodyHoldsIsRefused)
{
    Monitor monitor;
    LogCapture log;
    monitor.unlock();
    EXPECT_EQ(log.messages(), std::vector<std::string>{kRefused});
    // The monitor was not corrupted: it is entered, re-entered and left as
    // before.
    monitor.lock();
    monitor.lock();
    monitor.unlock();
    monitor.unlock();
    EXPECT_TRUE(freeForOthers(monitor));
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(LockableOwnership, TheOwnerKeepsTheMonitorWhileAStrangerTriesToLeaveIt)
{
    Monitor monitor;
    monitor.lock();
    std::atomic<bool> strangerEntered{false};
    LogCapture log;
    std::thread stranger(
        [&]
        {
            monitor.unlock(); // refused
            monitor.lock();   // waits for the owner
            strangerEntered = true;
            monitor.unlock();
        });
    // The stranger cannot get in while the owner holds the monitor.
    for (int i = 0; i < 1000 && !strangerEntered; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(strangerEntered);
    monitor.unlock();
    stranger.join();
    EXPECT_TRUE(strangerEntered);
    EXPECT_EQ(log.messages(), std::vector<std::string>{kRefused});
}

// While the process has one thread, monitors are entered and left without
// atomic operations. A monitor entered then must still be handed over when
// a second thread starts and waits for it. The child process of a death
// test starts with one thread (exit code 2 says it did not).
TEST(LockableOwnership, MonitorsEnteredBeforeASecondThreadStartsAreHandedOver)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!detail::onlyThread())
                std::_Exit(2);
            Monitor monitor;
            monitor.lock();
            monitor.lock();
            Database::lock();
            std::atomic<bool> started{false};
            std::thread other(
                [&]
                {
                    started = true;
                    monitor.lock();
                    Database::lock();
                    Database::unlock();
                    monitor.unlock();
                });
            while (!started)
                std::this_thread::yield();
            Database::unlock();
            monitor.unlock();
            monitor.unlock();
            other.join(); // would wait for ever on a monitor not handed over
            std::_Exit(freeForOthers(monitor) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

/// Threads that enter one monitor over and over, each holding it for a
/// while at a given depth, so the others sleep on it.
struct ContentionCase
{
    const char* name;
    int threads;
    int rounds;
    int depth;
};
KIVO_NAMED_CASE(ContentionCase)

class LockableContention : public ::testing::TestWithParam<ContentionCase>
{
};

// Mutual exclusion: inside the monitor a thread finds no other there, and
// the plain counter it bumps loses no increment. No lost wake-up: every
// thread finishes; a sleeper nobody wakes would hold the test until the
// watchdog ends it.
TEST_P(LockableContention, OneThreadInsideAndEverySleeperWoken)
{
    const ContentionCase& row = GetParam();
    Monitor monitor;
    long counter = 0; // plain: the monitor alone guards it
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t)
        threads.emplace_back(
            [&]
            {
                for (int round = 0; round < row.rounds; ++round)
                {
                    for (int d = 0; d < row.depth; ++d)
                        monitor.lock();
                    if (inside.fetch_add(1, std::memory_order_relaxed) != 0 || !monitor.heldByThisThread())
                        overlap = true;
                    // Held long enough for the others to find it taken.
                    for (int work = 0; work < 50; ++work)
                    {
                        ++counter;
                        std::atomic_signal_fence(std::memory_order_seq_cst); // one step at a time
                    }
                    inside.fetch_sub(1, std::memory_order_relaxed);
                    for (int d = 0; d < row.depth; ++d)
                        monitor.unlock();
                    if (round % 8 == 0)
                        std::this_thread::yield();
                }
            });
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    std::thread watchdog(
        [&]
        {
            std::unique_lock<std::mutex> guard(doneMutex);
            if (!doneCondition.wait_for(guard, std::chrono::minutes(2), [&] { return done; }))
            {
                std::fprintf(stderr, "A waiter was never woken.\n");
                std::abort();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    {
        std::lock_guard<std::mutex> guard(doneMutex);
        done = true;
    }
    doneCondition.notify_one();
    watchdog.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 50L * row.threads * row.rounds);
    EXPECT_TRUE(freeForOthers(monitor));
}

INSTANTIATE_TEST_SUITE_P(Rows, LockableContention,
                         ::testing::Values(ContentionCase{"TwoThreads", 2, 20000, 1},
                                           ContentionCase{"ManyThreads", 8, 4000, 1},
                                           ContentionCase{"ReEntered", 4, 4000, 3}),
                         kivoCaseName);

} // namespace
