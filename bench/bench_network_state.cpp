// Builds a network through the public operations of the network state and
// takes it apart again: users on four servers and a tenth as many channels
// of five members (100,000 and 1,000,000 users, so the growth shows), the
// memory used per user, a netsplit of one leaf (a quarter of the users with
// their memberships), and a netsplit of a leaf whose 150,000 users all sit
// in one channel; and one channel given 100,000 bans by the uplink, as the
// ban list of its burst and as MODE +b lines, then cleared ban by ban.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

#include "core/config.h"
#include "irc/channel_modes.h"
#include "irc/network_state.h"

namespace {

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

// The services server, the hub and three leaves; returns the four servers
// users go on.
void build_servers(irc_server* (&servers)[4])
{
    current_time = 1'700'000'000;
    services_server = add_server(nullptr, "services.example.net", 0, current_time, current_time, "Services");
    servers[0] = add_server(services_server, "hub.example.net", 1, 0, current_time, "Hub");
    services_server->uplink = servers[0];
    for (int i = 1; i < 4; ++i)
        servers[i] = add_server(servers[0], "leaf" + std::to_string(i) + ".example.net", 2, 0, current_time, "Leaf");
}

irc_user* add_bench_user(irc_server* server, int n)
{
    char nick[32], ident[16], host[64], desc[64];
    std::snprintf(nick, sizeof nick, "User%d", n);
    std::snprintf(ident, sizeof ident, "~ident%d", n % 1000);
    std::snprintf(host, sizeof host, "cpe-%d-%d-%d.dyn.example.net", n >> 16 & 255, n >> 8 & 255, n & 255);
    std::snprintf(desc, sizeof desc, "Real Name %d", n);
    ip_address addr = ip_from_ipv4(0x0A000000u + static_cast<std::uint32_t>(n), false);
    return AddUser(server, nick, ident, host, (n % 3) ? "+i" : "+iw", desc, current_time - n, addr, {});
}

void build_network(int users)
{
    irc_server* servers[4];
    build_servers(servers);
    for (int n = 0; n < users; ++n)
        add_bench_user(servers[n % 4], n);
    const int channels = users / 10;
    char name[32], nick[32];
    for (int c = 0; c < channels; ++c) {
        std::snprintf(name, sizeof name, "#channel%d", c);
        irc_channel* channel = channel_create_or_merge(name, current_time - c, "+nt", {});
        for (int j = 0; j < MEMBERS; ++j) {
            // Members spread over the whole user space.
            int n = (c * MEMBERS + j) * 2 % users;
            std::snprintf(nick, sizeof nick, "User%d", n);
            add_member(find_user(nick), channel, j == 0 ? MEMBER_OP : 0);
        }
    }
}

void BM_BuildNetwork(benchmark::State& state)
{
    const int users = static_cast<int>(state.range(0));
    for (auto _ : state) {
        long before = current_rss_bytes();
        auto start = std::chrono::steady_clock::now();
        double cpu_start = cpu_seconds();
        build_network(users);
        double build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["build_cpu_s"] = cpu_seconds() - cpu_start;
        long after = current_rss_bytes();

        state.counters["users"] = static_cast<double>(user_dict.size());
        state.counters["channels"] = static_cast<double>(channel_dict.size());
        state.counters["build_s"] = build_seconds;
        state.counters["peak_rss_per_user"] = static_cast<double>(peak_rss_bytes()) / users;
        state.counters["state_bytes_per_user"] = static_cast<double>(after - before) / users;

        // A netsplit of one leaf (a quarter of the users).
        cpu_start = cpu_seconds();
        delete_server(find_server("leaf1.example.net"), false, "split");
        state.counters["split_cpu_s"] = cpu_seconds() - cpu_start;

        cpu_start = cpu_seconds();
        network_state_clear();
        state.counters["clear_cpu_s"] = cpu_seconds() - cpu_start;
    }
}
BENCHMARK(BM_BuildNetwork)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

// One channel of 150,000 members, every one of them on the leaf that splits.
void BM_SplitOneBigChannel(benchmark::State& state)
{
    const int users = static_cast<int>(state.range(0));
    for (auto _ : state) {
        irc_server* servers[4];
        build_servers(servers);
        irc_channel* channel = channel_create_or_merge("#big", current_time, "+nt", {});
        lock_channel(channel);   // the channel outlives the split
        for (int n = 0; n < users; ++n)
            add_bench_user(servers[1], n);
        // Joined in an order unrelated to the order the split removes them.
        char nick[32];
        for (int i = 0; i < users; ++i) {
            std::snprintf(nick, sizeof nick, "User%d", static_cast<int>(static_cast<long long>(i) * 7919 % users));
            add_member(find_user(nick), channel);
        }
        double cpu_start = cpu_seconds();
        delete_server(servers[1], false, "split");
        state.counters["split_cpu_s"] = cpu_seconds() - cpu_start;
        state.counters["members_left"] = static_cast<double>(channel->members.size());
        unlock_channel(channel);
        network_state_clear();
    }
}
BENCHMARK(BM_SplitOneBigChannel)->Arg(150'000)->Iterations(1)->Unit(benchmark::kSecond);

// Ban masks of the shapes networks use: host, nick, ident and address bans.
std::string bench_ban_mask(int i)
{
    char buf[64];
    switch (i % 5) {
    case 0: std::snprintf(buf, sizeof buf, "*!*@host%d.example.net", i); break;
    case 1: std::snprintf(buf, sizeof buf, "Nick%d!*@*", i); break;
    case 2: std::snprintf(buf, sizeof buf, "*!ident%d@*", i); break;
    case 3: std::snprintf(buf, sizeof buf, "*!*@10.%d.%d.*", i >> 8 & 255, i & 255); break;
    default: std::snprintf(buf, sizeof buf, "*!*@*.Sub%d.example.org", i); break;
    }
    return buf;
}

// Arg 0: the bans come as the ban list of channel bursts (40 a line);
// arg 1: as MODE lines of six bans from the uplink. Then a ban covering a
// fifth of them, and the removal of every ban, six a line.
void BM_ChannelBans(benchmark::State& state)
{
    const bool as_modes = state.range(0) != 0;
    const int bans = static_cast<int>(state.range(1));
    for (auto _ : state) {
        irc_server* servers[4];
        build_servers(servers);
        irc_channel* channel = channel_create_or_merge("#bans", current_time, "+nt", {});
        lock_channel(channel);
        std::vector<std::string> masks;
        masks.reserve(static_cast<std::size_t>(bans));
        for (int i = 0; i < bans; ++i)
            masks.push_back(bench_ban_mask(i));

        auto mode_lines = [&](const char* letters, auto&& mask_of, int count) {
            std::string_view words[7];
            for (int i = 0; i < count; i += 6) {
                int n = std::min(6, count - i);
                std::string text(letters, 1);
                text.append(static_cast<std::size_t>(n), 'b');
                words[0] = text;
                for (int j = 0; j < n; ++j)
                    words[j + 1] = mask_of(i + j);
                change_channel_modes(nullptr, channel, std::span<const std::string_view>(words, n + 1),
                                     MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN);
            }
        };

        double cpu_start = cpu_seconds();
        if (as_modes) {
            mode_lines("+", [&](int i) -> std::string_view { return masks[i]; }, bans);
        } else {
            std::string text;
            for (int i = 0; i < bans; ++i) {
                text += masks[i];
                text += ' ';
                if (i % 40 == 39 || i + 1 == bans) {
                    channel_create_or_merge("#bans", channel->timestamp, "+nt", text);
                    text.clear();
                }
            }
        }
        state.counters["add_cpu_s"] = cpu_seconds() - cpu_start;
        state.counters["bans"] = static_cast<double>(channel->bans.size());

        cpu_start = cpu_seconds();
        std::string_view cover[] = {"+b", "*!*@*.example.org"};
        change_channel_modes(nullptr, channel, cover, MODE_ALLOW_LISTS);
        state.counters["cover_cpu_s"] = cpu_seconds() - cpu_start;
        state.counters["bans_after_cover"] = static_cast<double>(channel->bans.size());

        cpu_start = cpu_seconds();
        mode_lines("-", [&](int i) -> std::string_view { return masks[i]; }, bans);
        std::string_view uncover[] = {"-b", "*!*@*.example.org"};
        change_channel_modes(nullptr, channel, uncover, MODE_ALLOW_LISTS);
        state.counters["remove_cpu_s"] = cpu_seconds() - cpu_start;
        state.counters["bans_left"] = static_cast<double>(channel->bans.size());
        unlock_channel(channel);
        network_state_clear();
    }
}
BENCHMARK(BM_ChannelBans)->Args({0, 100'000})->Args({1, 100'000})->Args({1, 20'000})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
