// A network burst of users (NICK lines with the IP word, on four leaf
// servers) and a tenth as many channels of five members (SJOIN), fed to a
// real vorn process over a loopback socket (BM_BurstInspircd: the same
// network from an InspIRCd hub): 100,000 and 1,000,000 users, so
// the growth shows. Measures the daemon's CPU seconds (user and system
// apart too) and peak resident memory from start-up until it answers the
// PING that ends the burst. BM_Burst runs vorn with no service;
// BM_BurstWithServices with NickServ, ChanServ, RuVuzo and Global and their
// bots, which watch every new user and join.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_harness.h"

namespace {

void run_burst(benchmark::State& state, const std::string& extra_config, bool inspircd = false)
{
    for (auto _ : state) {
        bench::vorn_run run(extra_config, inspircd ? "inspircd" : "");
        if (!run.ok()) {
            state.SkipWithError("no directory or socket");
            return;
        }
        run.start();
        if (!run.accept(60000)) {
            state.SkipWithError("vorn did not connect");
            return;
        }
        // The daemon is up and has linked: its memory before the burst.
        // The burst text is made only now, so the daemon (a fork of this
        // process) does not share its pages.
        bench::proc_figures before = bench::read_figures(run.pid());
        int users = static_cast<int>(state.range(0));
        std::string burst = inspircd ? bench::inspircd_network_burst(users) : bench::network_burst(users);
        auto wall_start = bench::bench_clock::now();
        bool done = run.exchange(burst, inspircd ? ":0SV PONG 0AA" : ":services.test PONG services.test :hub.test",
                                 600000);
        bench::proc_figures f = bench::read_figures(run.pid());
        double wall = bench::seconds_since(wall_start);
        if (!done) {
            state.SkipWithError("no PONG after the burst");
            return;
        }
        state.SetIterationTime(wall);
        state.counters["daemon_cpu_s"] = f.cpu_seconds;
        state.counters["burst_cpu_s"] = f.cpu_seconds - before.cpu_seconds;
        state.counters["burst_user_s"] = f.user_seconds - before.user_seconds;
        state.counters["burst_sys_s"] = f.system_seconds - before.system_seconds;
        state.counters["daemon_peak_rss_MiB"] = f.peak_rss_mib;
        state.counters["daemon_rss_before_MiB"] = before.peak_rss_mib;
        state.counters["burst_MB"] = static_cast<double>(burst.size()) / 1e6;
        state.counters["lines_from_vorn"] = static_cast<double>(run.lines_read());
    }
}

void BM_Burst(benchmark::State& state) { run_burst(state, ""); }
BENCHMARK(BM_Burst)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BurstWithServices(benchmark::State& state) { run_burst(state, bench::all_services_config()); }
BENCHMARK(BM_BurstWithServices)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same burst from an InspIRCd hub: UID and FJOIN lines.
void BM_BurstInspircd(benchmark::State& state) { run_burst(state, "", true); }
BENCHMARK(BM_BurstInspircd)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
