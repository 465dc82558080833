// A large network's restart, measured through a real vorn process behind a
// fake hub (see bench_harness.h): vorn starts on generated databases of
// accounts and registered channels, links, and then takes the hub's burst of
// a network whose every user is on a nick some account owns.
//
// The databases, for A accounts and C channels:
// - account i is "user%07d" (id i + 1) owning the nick "User%07d"; the even
//   ones also own "User%07d_" and have an e-mail address and two masks;
// - channel c is "#chan%06d", owned by account c; 20 access entries (the
//   owner at 500, then accounts drawn from all of them), a topic, the mode
//   lock "+nt", and c % 4 stored bans "*!*@bad<c>-<b>.example".
// The burst, for U = A users on four leaf servers:
// - user i is on the nick "User%07d"; the first half is stamped as logged in
//   to its own account, the rest is not (NickServ warns them and takes the
//   nick back at once, as configured below);
// - channel c (C of them, the registered ones) has 5 to 20 members: its
//   owner (no op from the hub: ChanServ gives it), members drawn from the
//   whole user list, and on channels with stored bans one user on the
//   banned host "bad<c>-0.example";
// - after the SJOINs, a tenth of the channels get a MODE from a member
//   without access that breaks the mode lock ("-t"), which ChanServ bounces.
//
// Figures of the daemon: connected_s (databases read), linked_s (its own
// burst sent and a PING answered, before the hub's users), load_cpu_s (the
// loop's thread), load_cpu_all_s (every thread, the one that reads the
// databases ahead too) and load_peak_rss_MiB at that point; then burst_s
// (the hub's burst until the PONG after its end), restart_cpu_s (the
// loop's thread; restart_cpu_all_s every thread's) and peak_rss_MiB for
// the whole run; the lines vorn sent during the hub's burst, by command.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "bench_harness.h"

namespace {

constexpr int ACCESS_ENTRIES = 20;
constexpr const char* PONG = ":services.test PONG services.test :";

struct restart_data {
    std::string dir;
    std::string accounts_file, channels_file, burst_file;
    double db_mb = 0;
    pid_t owner = getpid();
    ~restart_data()
    {
        std::error_code ec;
        if (!dir.empty() && getpid() == owner)
            std::filesystem::remove_all(dir, ec);
    }
};

void write_restart_accounts(std::FILE* f, int accounts)
{
    for (int i = 0; i < accounts; ++i) {
        char pass[128];
        // As libsodium writes them: base64 whose last digit has its unused
        // bits clear ('A').
        std::snprintf(pass, sizeof pass, "$argon2id$v=19$m=65536,t=2,p=1$%016x%05dA$%032x%010dA",
                      unsigned(i) * 2654435761u, i % 100000, unsigned(i) * 40503u, i);
        if (i % 2 == 0)
            std::fprintf(f,
                         "\"user%07d\" { \"email_addr\" \"user%07d@example.net\"; \"id\" \"%d\"; \"last_quit_host\" "
                         "\"~user%07d@10.%d.%d.%d\"; \"lastseen\" \"%d\"; \"masks\" (\"*@*.users.example.net\", "
                         "\"~user%07d@10.%d.*\"); \"nicks\" (\"User%07d\", \"User%07d_\"); \"passwd\" \"%s\"; "
                         "\"register\" \"%d\"; \"user_style\" \"Z\"; };\n",
                         i, i, i + 1, i, i % 256, (i / 256) % 256, i % 7, 1700000000 + i, i, i % 256, i, i, pass,
                         1500000000 + i);
        else
            std::fprintf(f,
                         "\"user%07d\" { \"id\" \"%d\"; \"lastseen\" \"%d\"; \"nicks\" (\"User%07d\"); \"passwd\" \"%s\"; "
                         "\"register\" \"%d\"; };\n",
                         i, i + 1, 1700000000 + i, i, pass, 1500000000 + i);
    }
}

void write_restart_channels(std::FILE* f, int channels, int accounts)
{
    std::fprintf(f, "\"note_types\" { };\n\"dnr\" { };\n\"channels\" {\n");
    unsigned seed = 4711;
    std::map<int, int> levels;
    for (int c = 0; c < channels; ++c) {
        levels.clear();
        int owner = c % accounts;
        std::fprintf(f,
                     "\"#chan%06d\" {\n \"registered\" \"1600000000\"; \"max\" \"40\"; \"topic\" \"Welcome to channel %d\";"
                     " \"registrar\" \"user%07d\";\n \"options\" { \"flags\" \"0\"; \"givevoice\" \"100\"; \"giveops\" \"200\";"
                     " \"enfops\" \"300\"; \"enfmodes\" \"200\"; \"enftopic\" \"200\"; \"pubcmd\" \"0\"; \"setters\" \"400\";"
                     " \"ctcpusers\" \"0\"; \"userinfo\" \"1\"; \"inviteme\" \"1\"; \"topicsnarf\" \"501\"; \"protect\" \"l\";"
                     " \"toys\" \"p\"; \"topicrefresh\" \"n\"; \"ctcpreaction\" \"t\"; };\n \"modes\" \"+nt\";\n \"users\" {\n",
                     c, c, owner);
        // Distinct accounts: a channel has one entry per account.
        int picked[ACCESS_ENTRIES];
        for (int e = 0; e < ACCESS_ENTRIES && e < accounts; ++e) {
            int acct = owner;
            bool dup = e > 0;
            while (dup) {
                seed = seed * 1103515245u + 12345u;
                acct = int((seed >> 8) % unsigned(accounts));
                dup = std::find(picked, picked + e, acct) != picked + e;
            }
            picked[e] = acct;
        }
        // In name order, as vorn writes them; the owner at 500, the others
        // at 100 to 400.
        int n = std::min(ACCESS_ENTRIES, accounts);
        for (int e = 0; e < n; ++e)
            levels[picked[e]] = e == 0 ? 500 : 100 + (e % 4) * 100;
        std::sort(picked, picked + n);
        for (int e = 0; e < n; ++e) {
            seed = seed * 1103515245u + 12345u;
            std::fprintf(f, "  \"user%07d\" { \"level\" \"%d\"; \"seen\" \"%u\"; };\n", picked[e],
                         levels[picked[e]], 1700000000u + (seed % 100000));
        }
        std::fprintf(f, " };\n \"bans\" {\n");
        for (int b = 0; b < c % 4; ++b)
            std::fprintf(f,
                         "  \"*!*@bad%d-%d.example\" { \"set\" \"1700000000\"; \"expires\" \"%d\"; \"owner\" \"user%07d\";"
                         " \"reason\" \"spam\"; };\n",
                         c, b, b == 1 ? 1900000000 : 0, owner);
        std::fprintf(f, " };\n \"visited\" \"1750000000\";\n};\n");
    }
    std::fprintf(f, "};\n");
}

// The user on a banned host for channel c, or -1.
int banned_user(int c, int users, int channels)
{
    if (c % 4 == 0 || users < 2 * channels)
        return -1;
    return users / 2 + c;
}

// The hub's burst after its handshake: users, channels, mode changes that
// break locks, the end of the burst and a PING.
void write_restart_burst(std::FILE* f, int users, int channels)
{
    std::vector<int> banned_channel(static_cast<std::size_t>(users), -1);
    for (int c = 0; c < channels; ++c)
        if (int u = banned_user(c, users, channels); u >= 0)
            banned_channel[static_cast<std::size_t>(u)] = c;
    for (int i = 0; i < users; ++i) {
        char host[64];
        if (int c = banned_channel[static_cast<std::size_t>(i)]; c >= 0)
            std::snprintf(host, sizeof host, "bad%d-0.example", c);
        else
            std::snprintf(host, sizeof host, "host-%d.isp%d.example", i, i % 97);
        std::fprintf(f, "NICK User%07d 2 %d +i id%d %s leaf%d.test %d %u :Restart user %d\n", i, 1600000000 + i % 100000,
                     i % 1000, host, i % bench::LEAVES, i < users / 2 ? i + 1 : 0, 0x0A000000u + unsigned(i), i);
    }
    unsigned seed = 99;
    std::vector<int> plain(static_cast<std::size_t>(channels), -1);
    for (int c = 0; c < channels; ++c) {
        int owner = c % users;
        std::fprintf(f, ":hub.test SJOIN 1600000000 #chan%06d +nt :User%07d", c, owner);
        int members = 5 + c % 16;
        int banned = banned_user(c, users, channels);
        for (int m = 1; m < members; ++m) {
            int u;
            if (m == members - 1 && banned >= 0) {
                u = banned;
            } else {
                seed = seed * 1103515245u + 12345u;
                u = int((seed >> 8) % unsigned(users));
                if (u == owner || (u >= users / 2 && u < users / 2 + channels))
                    u = (u + channels + 1) % users;
                if (u == owner)
                    continue;
            }
            if (m == 2)
                plain[static_cast<std::size_t>(c)] = u;
            std::fprintf(f, " %sUser%07d", m == 1 ? "@" : "", u);
        }
        std::fputc('\n', f);
    }
    // A member drawn at random (so almost surely without access) breaks
    // the lock.
    for (int c = 0; c < channels; c += 10)
        if (plain[static_cast<std::size_t>(c)] >= 0)
            std::fprintf(f, ":User%07d MODE #chan%06d -t\n", plain[static_cast<std::size_t>(c)], c);
    std::fprintf(f, "BURST 0\nPING :burst\n");
}

const restart_data* data_for(int accounts, int channels)
{
    static std::map<std::pair<int, int>, std::unique_ptr<restart_data>> made;
    auto& slot = made[{accounts, channels}];
    if (slot)
        return slot.get();
    auto d = std::make_unique<restart_data>();
    d->dir = (std::filesystem::temp_directory_path() / "vorn-bench-restart-XXXXXX").string();
    if (!mkdtemp(d->dir.data()))
        return nullptr;
    d->accounts_file = d->dir + "/nickserv.db";
    d->channels_file = d->dir + "/chanserv.db";
    d->burst_file = d->dir + "/burst.txt";
    std::FILE* f = std::fopen(d->accounts_file.c_str(), "w");
    if (!f)
        return nullptr;
    write_restart_accounts(f, accounts);
    std::fclose(f);
    if (!(f = std::fopen(d->channels_file.c_str(), "w")))
        return nullptr;
    write_restart_channels(f, channels, accounts);
    std::fclose(f);
    if (!(f = std::fopen(d->burst_file.c_str(), "w")))
        return nullptr;
    write_restart_burst(f, accounts, channels);
    std::fclose(f);
    d->db_mb = double(std::filesystem::file_size(d->accounts_file) + std::filesystem::file_size(d->channels_file)) / 1e6;
    slot = std::move(d);
    return slot.get();
}

// A read-only mapping of a file, made after the daemon is forked so that it
// shares none of these pages.
struct mapped_file {
    void* addr = MAP_FAILED;
    std::size_t size = 0;
    explicit mapped_file(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            size = static_cast<std::size_t>(st.st_size);
            addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        }
        ::close(fd);
    }
    ~mapped_file()
    {
        if (addr != MAP_FAILED)
            ::munmap(addr, size);
    }
    std::string_view text() const
    {
        return addr == MAP_FAILED ? std::string_view() : std::string_view(static_cast<const char*>(addr), size);
    }
};

// With VORN_BENCH_READ_AHEAD=0 the databases are read on one thread (the
// setting read_ahead off), to compare with reading them ahead.
std::string restart_config()
{
    const char* ahead = std::getenv("VORN_BENCH_READ_AHEAD");
    std::string dbs = ahead && std::string_view(ahead) == "0"
        ? "\"dbs\" { \"mondo\" { \"frequency\" \"0\"; }; \"NickServ\" { \"read_ahead\" \"0\"; };"
          " \"ChanServ\" { \"read_ahead\" \"0\"; }; };\n"
        : "";
    return dbs + "\"services\" {\n"
           "    \"global\" { \"nick\" \"Global\"; };\n"
           "    \"nickserv\" { \"nick\" \"NickServ\"; \"warn_nick_owned\" \"1\"; \"auto_reclaim_action\" \"svsnick\";"
           " \"auto_reclaim_delay\" \"0\"; };\n"
           "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n"
           "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n"
           "};\n";
}

void BM_Restart(benchmark::State& state)
{
    const int accounts = int(state.range(0)), channels = int(state.range(1));
    const restart_data* data = data_for(accounts, channels);
    if (!data) {
        state.SkipWithError("cannot make the data");
        return;
    }
    for (auto _ : state) {
        bench::vorn_run run(restart_config());
        if (!run.ok() || !run.link_file(data->accounts_file, "nickserv.db")
            || !run.link_file(data->channels_file, "chanserv.db")) {
            state.SkipWithError("cannot prepare the directory");
            return;
        }
        run.start();
        if (!run.accept(300000)) {
            state.SkipWithError("vorn did not connect");
            return;
        }
        double connected = bench::seconds_since(run.started());
        if (!run.exchange(bench::hub_handshake() + "PING :linked\n", std::string(PONG) + "linked", 300000)) {
            state.SkipWithError("vorn did not link");
            return;
        }
        double linked = bench::seconds_since(run.started());
        bench::proc_figures load = bench::read_figures(run.pid());
        std::size_t lines_linked = run.lines_read();

        mapped_file burst(data->burst_file);
        if (burst.text().empty()) {
            state.SkipWithError("no burst text");
            return;
        }
        std::map<std::string, double, std::less<>> by_command;
        auto burst_start = bench::bench_clock::now();
        bool ok = run.exchange(burst.text(), std::string(PONG) + "burst", 600000, [&](std::string_view line) {
            // ":source COMMAND ..." or "COMMAND ...".
            if (!line.empty() && line[0] == ':') {
                std::size_t sp = line.find(' ');
                line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
            }
            std::string_view word = line.substr(0, line.find(' '));
            auto it = by_command.find(word);
            if (it == by_command.end())
                by_command.emplace(std::string(word), 1.0);
            else
                it->second += 1;
        });
        double burst_wall = bench::seconds_since(burst_start);
        bench::proc_figures f = bench::read_figures(run.pid());
        if (!ok) {
            state.SkipWithError("no PONG after the burst");
            return;
        }
        state.SetIterationTime(linked + burst_wall);
        state.counters["databases_MB"] = data->db_mb;
        state.counters["connected_s"] = connected;
        state.counters["linked_s"] = linked;
        state.counters["load_cpu_s"] = load.cpu_seconds;
        // Every thread's, in 10 ms ticks (load_cpu_s is the loop's thread).
        state.counters["load_cpu_all_s"] = load.user_seconds + load.system_seconds;
        state.counters["load_peak_rss_MiB"] = load.peak_rss_mib;
        state.counters["burst_s"] = burst_wall;
        state.counters["burst_cpu_s"] = f.cpu_seconds - load.cpu_seconds;
        state.counters["restart_cpu_s"] = f.cpu_seconds;
        state.counters["restart_cpu_all_s"] = f.user_seconds + f.system_seconds;
        state.counters["restart_user_s"] = f.user_seconds;
        state.counters["restart_sys_s"] = f.system_seconds;
        state.counters["peak_rss_MiB"] = f.peak_rss_mib;
        state.counters["lines_at_link"] = double(lines_linked);
        state.counters["lines_in_burst"] = double(run.lines_read() - lines_linked);
        for (const auto& [word, n] : by_command)
            if (n >= 100)
                state.counters["sent_" + word] = n;
    }
}
BENCHMARK(BM_Restart)
    ->Args({100000, 10000})
    ->Args({1000000, 100000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
