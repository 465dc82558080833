// Builds a network of a million users on four servers and 100,000 channels
// of five members through the public operations of the network state, and
// reports the time taken and the memory used per user.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>

#include "core/config.h"
#include "irc/network_state.h"

namespace {

constexpr int USERS = 1'000'000;
constexpr int CHANNELS = 100'000;
constexpr int MEMBERS = 5;

long peak_rss_bytes()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss * 1024L;   // kilobytes on Linux
}

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long current_rss_bytes()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4096L;
}

void build_network()
{
    current_time = 1'700'000'000;
    services_server = add_server(nullptr, "services.example.net", 0, current_time, current_time, "Services");
    irc_server* servers[4];
    servers[0] = add_server(services_server, "hub.example.net", 1, 0, current_time, "Hub");
    services_server->uplink = servers[0];
    for (int i = 1; i < 4; ++i)
        servers[i] = add_server(servers[0], "leaf" + std::to_string(i) + ".example.net", 2, 0, current_time, "Leaf");

    char nick[32], ident[16], host[64], desc[64];
    for (int n = 0; n < USERS; ++n) {
        std::snprintf(nick, sizeof nick, "User%d", n);
        std::snprintf(ident, sizeof ident, "~ident%d", n % 1000);
        std::snprintf(host, sizeof host, "cpe-%d-%d-%d.dyn.example.net", n >> 16 & 255, n >> 8 & 255, n & 255);
        std::snprintf(desc, sizeof desc, "Real Name %d", n);
        ip_address addr = ip_from_ipv4(0x0A000000u + static_cast<std::uint32_t>(n), false);
        AddUser(servers[n % 4], nick, ident, host, (n % 3) ? "+i" : "+iw", desc, current_time - n, addr, {});
    }
    char name[32];
    for (int c = 0; c < CHANNELS; ++c) {
        std::snprintf(name, sizeof name, "#channel%d", c);
        irc_channel* channel = channel_create_or_merge(name, current_time - c, "+nt", {});
        for (int j = 0; j < MEMBERS; ++j) {
            // Members spread over the whole user space.
            int n = (c * MEMBERS + j) * 2 % USERS;
            std::snprintf(nick, sizeof nick, "User%d", n);
            add_member(find_user(nick), channel, j == 0 ? MEMBER_OP : 0);
        }
    }
}

void BM_BuildMillionUserNetwork(benchmark::State& state)
{
    for (auto _ : state) {
        long before = current_rss_bytes();
        auto start = std::chrono::steady_clock::now();
        double cpu_start = cpu_seconds();
        build_network();
        double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["build_cpu_s"] = cpu_seconds() - cpu_start;
        long after = current_rss_bytes();

        state.counters["users"] = static_cast<double>(user_dict.size());
        state.counters["channels"] = static_cast<double>(channel_dict.size());
        state.counters["build_s"] = build_seconds;
        state.counters["peak_rss_per_user"] = static_cast<double>(peak_rss_bytes()) / USERS;
        state.counters["state_bytes_per_user"] = static_cast<double>(after - before) / USERS;

        // A netsplit of one leaf (a quarter of the users).
        start = std::chrono::steady_clock::now();
        delete_server(find_server("leaf1.example.net"), false, "split");
        state.counters["split_250k_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        network_state_clear();
        state.counters["clear_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
}
BENCHMARK(BM_BuildMillionUserNetwork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
