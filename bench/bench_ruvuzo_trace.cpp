// TRACE's user search over a network of 1,000,000 users: the criteria a
// TRACE count with a host glob and an ident glob reads, matched against
// every user (nothing stops at a limit). Reports seconds per search. And
// TRACE gag's work on the same network: 50,000 gags of one host each,
// added together (each checked against the others, the users walked once
// to mark them), then taken away again.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/discrim.h"
#include "services/ruvuzo/gag.h"

namespace {

constexpr int USERS = 1'000'000;

void build_network()
{
    static bool built = false;
    if (built)
        return;
    built = true;
    network_state_init();
    current_time = 1'700'000'000;
    services_server = add_server(nullptr, "services.example.net", 0, current_time, current_time, "Services");
    irc_server* hub = add_server(services_server, "hub.example.net", 1, 0, current_time, "Hub");
    services_server->uplink = hub;
    char nick[32], ident[16], host[64];
    for (int i = 0; i < USERS; ++i) {
        std::snprintf(nick, sizeof nick, "user%07d", i);
        std::snprintf(ident, sizeof ident, "id%d", i % 1000);
        std::snprintf(host, sizeof host, "host-%d.isp%d.example", i, i % 97);
        AddUser(hub, nick, ident, host, "+i", "Bench user", 1'600'000'000 + i % 100000,
                ip_from_ipv4(0x0A000000u + unsigned(i), false), "");
    }
}

void BM_TraceCountHostAndIdentGlobs(benchmark::State& state)
{
    build_network();
    std::vector<std::string_view> words = {"host", "*.isp4?.example", "ident", "id1*"};
    auto criteria = make_user_search(nullptr, nullptr, unsigned(words.size()), words.data(), true);
    if (!criteria) {
        state.SkipWithError("criteria refused");
        return;
    }
    criteria->limit = ULONG_MAX;
    unsigned found = 0;
    for (auto _ : state) {
        found = search_users(*criteria, nullptr);
        benchmark::DoNotOptimize(found);
    }
    state.counters["users"] = USERS;
    state.counters["matches"] = found;
}
BENCHMARK(BM_TraceCountHostAndIdentGlobs)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TraceGagFiftyThousandHosts(benchmark::State& state)
{
    build_network();
    const int gags = int(state.range(0));
    std::vector<gag_entry> entries;
    char mask[96];
    for (int i = 0; i < gags; ++i) {
        std::snprintf(mask, sizeof mask, "*!*@host-%d.isp%d.example", i * 7, (i * 7) % 97);
        entries.push_back(gag_entry{mask, "bench", "Gag requested by bench.", 0});
    }
    std::size_t added = 0;
    for (auto _ : state) {
        added = add_gags(entries);
        benchmark::DoNotOptimize(added);
        state.PauseTiming();
        gag_cleanup();
        state.ResumeTiming();
    }
    state.counters["users"] = USERS;
    state.counters["gags"] = double(added);
}
BENCHMARK(BM_TraceGagFiftyThousandHosts)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
