// One password hash and one check in each stored form, as the account
// service makes them on the worker pool (argon2id with libsodium's
// interactive limits by default).
#include <benchmark/benchmark.h>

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

} // namespace
