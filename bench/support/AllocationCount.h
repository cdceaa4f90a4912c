// Counts the program's allocations for the benchmarks that report them:
// linking AllocationCount.cpp replaces the global operator new with one that
// counts each call.
#ifndef KIVO_BENCH_ALLOCATIONCOUNT_H
#define KIVO_BENCH_ALLOCATIONCOUNT_H

#include <benchmark/benchmark.h>

#include <cstddef>

/// Calls of operator new so far, in every thread.
std::size_t allocationsSoFar();

/// Reports the allocations per iteration as the counter "allocs" when the
/// measured loop ends.
class AllocationCount
{
public:
    explicit AllocationCount(benchmark::State& state) : _state(state), _start(allocationsSoFar()) {}
    ~AllocationCount()
    {
        const double made = static_cast<double>(allocationsSoFar() - _start);
        _state.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
    }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

private:
    benchmark::State& _state;
    std::size_t _start;
};

#endif
