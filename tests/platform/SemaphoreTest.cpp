/*
 * Checks a counting semaphore's arithmetic and timeouts in one thread, then a handover between
 * two.
 */
#include <kivo/platform/Semaphore>

#include <gtest/gtest.h>

#include <thread>

using kivo::platform::Semaphore;

namespace
{

TEST(SemaphoreTest, CountsPostsAndTimesOut)
{
    Semaphore s(1);
    EXPECT_TRUE(s.try_wait());
    EXPECT_FALSE(s.try_wait());
    EXPECT_FALSE(s.wait_for(20));
    s.post(2);
    EXPECT_EQ(s.value(), 2u);
    // The two posts serve this wait and the next, leaving nothing for the last try_wait.
    EXPECT_TRUE(s.wait_for(-1));
    EXPECT_TRUE(s.wait_for(0));
    EXPECT_FALSE(s.try_wait());
}

TEST(SemaphoreConcurrencyTest, HandsWorkBetweenThreads)
{
    Semaphore ready, done;
    // A plain int suffices: `done` orders the worker's write before the read.
    int value = 0;
    std::thread worker(
        [&]
        {
            ready.wait();
            value = 42;
            done.post();
        });
    ready.post();
    done.wait();
    EXPECT_EQ(value, 42);
    worker.join();
}

} // namespace
