// One password hash and one check in each stored form, as the account
// service makes them on the worker pool (argon2id with libsodium's
// interactive limits by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/ioset.h"
#include "core/workers.h"
#include "services/nickserv/password.h"

namespace {

void BM_HashArgon2idInteractive(benchmark::State& state)
{
    password_init();
    password_settings s;
    for (auto _ : state)
        benchmark::DoNotOptimize(hash_password("correct horse battery", s));
}
BENCHMARK(BM_HashArgon2idInteractive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckArgon2idInteractive(benchmark::State& state)
{
    password_init();
    std::string stored = hash_password("correct horse battery", password_settings{});
    for (auto _ : state)
        benchmark::DoNotOptimize(check_password("correct horse battery", stored));
}
BENCHMARK(BM_CheckArgon2idInteractive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckSaltedMd5(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(check_password("s3cretpw", "$12345678084269102C584A838B595D1CF1818068"));
}
BENCHMARK(BM_CheckSaltedMd5);

// The answer of one user's password check while another user has a storm
// of 200 checks sent just before it, through the worker pool as the account
// service uses it (two threads, argon2id at the interactive limits): the
// time from the second user's submission to its completion on the loop.
// Argument: the jobs one user may have waiting (0: no limit, so only the
// turns between users keep the second answer near one hash time).
void BM_SecondUserBehindStorm(benchmark::State& state)
{
    password_init();
    std::string stored = hash_password("correct horse battery", password_settings{});
    workers_init(2);
    workers_set_key_limit(static_cast<std::size_t>(state.range(0)));
    constexpr std::uint64_t storm = 1, second = 2;
    for (auto _ : state) {
        unsigned accepted = 0;
        for (int i = 0; i < 200; ++i)
            accepted += check_password_async(storm, "guess", stored, [](bool, std::string) {});
        bool answered = false;
        auto start = std::chrono::steady_clock::now();
        if (!check_password_async(second, "correct horse battery", stored,
                                  [&](bool, std::string) { answered = true; }))
            state.SkipWithError("the second user was refused");
        while (!answered)
            ioset_loop_once(50);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["storm_accepted"] = accepted;
        // The storm's rest is not part of the figure.
        workers_cancel(storm);
        workers_drain();
    }
    workers_shutdown();
    workers_set_key_limit(0);
}
BENCHMARK(BM_SecondUserBehindStorm)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace
