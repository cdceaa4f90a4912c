// The global database monitor as the delivery thread uses it: a thread can
// wait for the monitor and for a reason to give up at once, and it is woken
// by what happens (the monitor being left, a wake-up call), never by a clock.
#include <kivo/database/core/Lockable>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kivo::database;

namespace
{

/// Waits, yielding, until `value` reaches `wanted`; no time limit is part of
/// what is tested.
void awaitCount(const std::atomic<int>& value, int wanted)
{
    while (value.load() < wanted)
        std::this_thread::yield();
}

/// Enters the global monitor unless `giveUp` says so when asked, counting
/// the questions, and leaves it again at once; answers whether it entered.
int enterUnless(const std::atomic<bool>& giveUp, std::atomic<int>& asked)
{
    const bool entered = Database::lockUnless(
        [&]
        {
            ++asked;
            return giveUp.load();
        });
    if (entered)
        Database::unlock();
    return entered;
}

TEST(MonitorConcurrency, AWaiterAsksWhetherToGiveUpOnlyWhenWoken)
{
    Database::lock();
    std::atomic<int> asked{0};
    std::atomic<bool> giveUp{false};
    std::atomic<int> entered{-1};
    std::thread waiter([&] { entered = enterUnless(giveUp, asked); });
    awaitCount(asked, 1); // found the monitor held, now asleep
    Database::wakeWaiters();
    awaitCount(asked, 2); // woken once, asked once, asleep again
    giveUp = true;
    Database::wakeWaiters();
    waiter.join();
    Database::unlock();
    EXPECT_EQ(entered, 0) << "gave up without entering";
    // A waiter that polled would have asked between the wake-ups as well.
    EXPECT_EQ(asked, 3) << "asked once on arrival and once per wake-up";
}

TEST(MonitorConcurrency, AWaiterEntersWhenTheMonitorIsLeftAndNeedNotBeAskedAgain)
{
    Database::lock();
    Database::lock(); // re-entered: left only by the second unlock
    std::atomic<int> asked{0};
    const std::atomic<bool> giveUp{false};
    std::atomic<int> entered{-1};
    std::thread waiter([&] { entered = enterUnless(giveUp, asked); });
    awaitCount(asked, 1);
    Database::unlock();
    Database::unlock();
    waiter.join();
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(asked, 1) << "asked on arrival only: leaving one level of two wakes nobody";
    EXPECT_TRUE(Database::tryLockFor(std::chrono::milliseconds(0))) << "the waiter left the monitor";
    Database::unlock();
}

TEST(MonitorConcurrency, TheHolderEntersAgainWithoutBeingAsked)
{
    Database::lock();
    bool asked = false;
    EXPECT_TRUE(Database::lockUnless(
        [&]
        {
            asked = true;
            return true;
        }));
    EXPECT_FALSE(asked);
    Database::unlock();
    Database::unlock();
    std::atomic<bool> free{false};
    std::thread other(
        [&]
        {
            free = Database::tryLockFor(std::chrono::milliseconds(0));
            if (free)
                Database::unlock();
        });
    other.join();
    EXPECT_TRUE(free) << "left as often as entered";
}

} // namespace
