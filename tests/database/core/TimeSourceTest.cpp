/*
 * Tests the clock behind TimeSource: its tick length, that its ticks do not decrease, the
 * conversion of two ticks into a signed time span, and that threads share one instance. The span
 * tests pass fixed tick values to the delta functions, so their results do not depend on real time
 * passing.
 */
#include <kivo/database/core/TimeSource>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

using kivo::database::TimeSource;

namespace
{

TEST(TimeSource, TicksAreNanoseconds)
{
    const TimeSource clock;
    EXPECT_EQ(clock.getSecondsPerTick(), 1e-9);
    // A second source takes the same rate.
    const TimeSource second;
    EXPECT_EQ(second.getSecondsPerTick(), clock.getSecondsPerTick());
    const TimeSource copy(clock);
    EXPECT_EQ(copy.getSecondsPerTick(), clock.getSecondsPerTick());
}

TEST(TimeSource, TicksNeverGoBack)
{
    const TimeSource* clock = TimeSource::instance();
    std::int64_t previous = clock->tick();
    for (int i = 0; i < 1000; ++i)
    {
        const std::int64_t now = clock->tick();
        // Equal readings are allowed, as two calls can fall within the same tick.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

struct DeltaRow
{
    const char* name;
    std::int64_t a, b;
};

class Delta : public ::testing::TestWithParam<DeltaRow>
{
};

TEST_P(Delta, ScalesTheSignedDifference)
{
    const DeltaRow& row = GetParam();
    const TimeSource* clock = TimeSource::instance();
    // The span runs from a to b: 5000000000 to 6000000000 gives 1 second, and 2500 to 1000 gives
    // -0.0000015.
    const double s = clock->delta_s(row.a, row.b);
    EXPECT_EQ(clock->delta_m(row.a, row.b), s * 1000.0);
    EXPECT_EQ(clock->delta_u(row.a, row.b), s * 1000000.0);
    EXPECT_EQ(clock->delta_n(row.a, row.b), s * 1000000000.0);
    EXPECT_EQ(clock->delta_s(row.b, row.a), -s);
    // Both ticks become double before the subtraction, because b - a in 64-bit integers would
    // overflow for the "extremes" row. The span there is about 1.8e10 seconds.
    EXPECT_DOUBLE_EQ(s, (static_cast<double>(row.b) - static_cast<double>(row.a)) * 1e-9);
}

INSTANTIATE_TEST_SUITE_P(TimeSource, Delta,
                         ::testing::Values(DeltaRow{"same", 123456789, 123456789},
                                           DeltaRow{"one_second", 5000000000LL, 6000000000LL},
                                           DeltaRow{"backwards", 2500, 1000},
                                           DeltaRow{"extremes", std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()}),
                         [](const ::testing::TestParamInfo<DeltaRow>& info) { return std::string(info.param.name); });

TEST(TimeSource, SameTickIsZero)
{
    const TimeSource* clock = TimeSource::instance();
    const std::int64_t t = clock->tick();
    EXPECT_EQ(clock->delta_s(t, t), 0.0);
}

TEST(TimeSource, OneSharedInstanceAcrossThreads)
{
    // Sized before the threads start and not resized while they run. Each thread writes only its
    // own element, so no lock is needed, and join() makes the writes visible to the loop that
    // compares them.
    std::vector<const TimeSource*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = TimeSource::instance(); });
    for (std::thread& t : threads)
        t.join();
    for (const TimeSource* p : seen)
        EXPECT_EQ(p, TimeSource::instance());
}

} // namespace
