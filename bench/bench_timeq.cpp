// Timed events: scheduling and running many events, and cancelling one
// event out of a large queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "core/config.h"
#include "core/timeq.h"

namespace {

void noop(void*) {}

void clear_queue() { timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA); }

// Schedule n events at random times within a day, then run them all.
void BM_ScheduleAndRun(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> when(0, 86400);
    for (auto _ : state) {
        current_time = 0;
        for (std::size_t i = 0; i < n; ++i)
            timeq_schedule(when(rng), noop, reinterpret_cast<void*>(i));
        current_time = 86400;
        timeq_run_due();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScheduleAndRun)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Cancel (by data, any time and function) one event among n, then put it back.
void BM_CancelOne(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    clear_queue();
    for (std::size_t i = 0; i < n; ++i)
        timeq_schedule(static_cast<std::time_t>(i), noop, reinterpret_cast<void*>(i));
    std::size_t k = 0;
    for (auto _ : state) {
        void* data = reinterpret_cast<void*>((k * 7919) % n);
        timeq_cancel(0, nullptr, data, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC);
        timeq_schedule(static_cast<std::time_t>((k * 7919) % n), noop, data);
        ++k;
    }
    clear_queue();
}
BENCHMARK(BM_CancelOne)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace
