// The whole daemon with every service, measured through a real vorn process
// behind a fake hub (see bench_harness.h), on generated databases of
// accounts (two nicks, two masks, an e-mail address and an argon2id text
// each) and registered channels (5 to 10 access entries, up to 3 bans, a
// topic, a mode lock and options each):
//
// - BM_Startup: from the process start until it is linked (it has read its
//   databases, connected, sent its own burst and answered the PING after
//   the hub's end of burst). CPU seconds and peak RSS of the daemon.
// - BM_DatabaseWrite: the same start, then SIGINT (write every database);
//   a PING is sent as soon as the first temporary file appears, and its
//   PONG latency shows whether the link is served during the write.
// - BM_Commands: 10,000 authenticated users (burst with their account
//   stamps, each in a channel its account owns) send NickServ and ChanServ
//   commands; commands per second of daemon CPU time and of wall time, by
//   command family and for a mix.
// - BM_WriteAll: the same start, then an operator's WRITEALL and a PING;
//   the PONG's latency, the daemon's CPU time until the answer.
// - BM_CommandStorm: 100,000 users online (burst with their account stamps,
//   each alone in a channel its account owns), each sending one command at
//   once; per kind of command the daemon's CPU seconds for the 100,000 and
//   the time until the PING sent after them is answered. The first kind is
//   NickServ asked about an account that does not exist (one line back).
//
// The databases are generated once per size into a directory under the
// temporary directory and removed at exit; each run links them into a
// fresh directory. Sizes are (accounts, channels): 100k/10k and 1M/100k.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "bench_harness.h"

namespace {

const char* const PONG = ":services.test PONG services.test :";

struct dataset {
    std::string dir;
    std::string accounts_file;
    std::string channels_file;
    double mb = 0;
    pid_t owner = getpid();
    ~dataset()
    {
        // A daemon forked from this process that exits through exit()
        // must not take the data with it.
        std::error_code ec;
        if (!dir.empty() && getpid() == owner)
            std::filesystem::remove_all(dir, ec);
    }
};

constexpr int BENCH_ROOT_ID = 2000001;

const dataset* data_for(int accounts, int channels)
{
    static std::map<std::pair<int, int>, std::unique_ptr<dataset>> made;
    auto& slot = made[{accounts, channels}];
    if (slot)
        return slot.get();
    auto d = std::make_unique<dataset>();
    d->dir = (std::filesystem::temp_directory_path() / "vorn-bench-data-XXXXXX").string();
    if (!mkdtemp(d->dir.data()))
        return nullptr;
    d->accounts_file = d->dir + "/nickserv.db";
    d->channels_file = d->dir + "/chanserv.db";
    std::FILE* f = std::fopen(d->accounts_file.c_str(), "w");
    if (!f)
        return nullptr;
    bench::write_accounts(f, accounts);
    // The operator of BM_WriteAll.
    std::fprintf(f, "\"benchroot\" { \"id\" \"%d\"; \"passwd\" \"$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g\"; "
                    "\"register\" \"1500000000\"; \"ruvuzo_level\" \"1000\"; };\n",
                 BENCH_ROOT_ID);
    std::fclose(f);
    f = std::fopen(d->channels_file.c_str(), "w");
    if (!f)
        return nullptr;
    bench::write_channels(f, channels, accounts);
    std::fclose(f);
    d->mb = double(std::filesystem::file_size(d->accounts_file) + std::filesystem::file_size(d->channels_file)) / 1e6;
    slot = std::move(d);
    return slot.get();
}

std::string services_config()
{
    return std::string(bench::all_services_config())
        + "\"policers\" { \"commands-luser\" { \"size\" \"1000000\"; \"drain-rate\" \"1000000\"; }; };\n";
}

struct linked_times {
    double connected = 0;  // databases read, connection made
    double burst_sent = 0; // vorn's own end of burst
    double linked = 0;     // PONG after the hub's end of burst
};

// Starts vorn on the data set the benchmark's arguments name (accounts,
// channels), plays the hub's side of the link with the given burst (users
// and channels, no handshake), and waits until linked. Returns the data
// set, or nullptr after telling the benchmark what failed.
const dataset* start_and_link(benchmark::State& state, bench::vorn_run& run, const std::string& burst,
                              linked_times& t)
{
    const dataset* data = data_for(int(state.range(0)), int(state.range(1)));
    if (!data) {
        state.SkipWithError("cannot make the databases");
        return nullptr;
    }
    if (!run.ok() || !run.link_file(data->accounts_file, "nickserv.db")
        || !run.link_file(data->channels_file, "chanserv.db")) {
        state.SkipWithError("cannot prepare the directory");
        return nullptr;
    }
    run.start();
    if (!run.accept(300000)) {
        state.SkipWithError("vorn did not connect");
        return nullptr;
    }
    t.connected = bench::seconds_since(run.started());
    std::string text = bench::hub_handshake() + burst + "BURST 0\nPING :linked\n";
    bool ok = run.exchange(text, std::string(PONG) + "linked", 600000, [&](std::string_view line) {
        if (t.burst_sent == 0 && line == "BURST 0")
            t.burst_sent = bench::seconds_since(run.started());
    });
    t.linked = bench::seconds_since(run.started());
    if (!ok) {
        state.SkipWithError("vorn did not link");
        return nullptr;
    }
    return data;
}

void BM_Startup(benchmark::State& state)
{
    for (auto _ : state) {
        bench::vorn_run run(services_config());
        linked_times t;
        const dataset* data = start_and_link(state, run, "", t);
        if (!data)
            return;
        bench::proc_figures f = bench::read_figures(run.pid());
        state.SetIterationTime(t.linked);
        state.counters["databases_MB"] = data->mb;
        state.counters["connected_s"] = t.connected;
        state.counters["burst_sent_s"] = t.burst_sent;
        state.counters["linked_s"] = t.linked;
        state.counters["cpu_s"] = f.cpu_seconds;
        state.counters["user_s"] = f.user_seconds;
        state.counters["sys_s"] = f.system_seconds;
        state.counters["peak_rss_MiB"] = f.peak_rss_mib;
        state.counters["lines_from_vorn"] = double(run.lines_read());
    }
}
BENCHMARK(BM_Startup)
    ->Args({100000, 10000})
    ->Args({1000000, 100000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The inode of a file, 0 when it is missing.
ino_t inode_of(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool temporary_file_exists(const std::string& dir)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".new")
            return true;
    return false;
}

void BM_DatabaseWrite(benchmark::State& state)
{
    for (auto _ : state) {
        bench::vorn_run run(services_config());
        linked_times t;
        const dataset* data = start_and_link(state, run, "", t);
        if (!data)
            return;
        // The databases are links to the generated files until vorn
        // renames its new files over them.
        const std::string accounts = run.dir() + "/nickserv.db", channels = run.dir() + "/chanserv.db";
        const ino_t accounts0 = inode_of(accounts), channels0 = inode_of(channels);
        bench::proc_figures before = bench::read_figures(run.pid());
        auto signalled = bench::bench_clock::now();
        ::kill(run.pid(), SIGINT);
        // The write has begun once its first temporary file is there.
        while (!temporary_file_exists(run.dir()) && bench::seconds_since(signalled) < 5)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto pinged = bench::bench_clock::now();
        bool ok = run.exchange("PING :during-write\n", std::string(PONG) + "during-write", 120000);
        double pong_latency = bench::seconds_since(pinged);
        if (!ok) {
            state.SkipWithError("no PONG during the write");
            return;
        }
        // Written when both large databases are renamed into place.
        while (ok && (inode_of(accounts) == accounts0 || inode_of(channels) == channels0 || temporary_file_exists(run.dir()))) {
            if (bench::seconds_since(signalled) > 120)
                ok = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double write_wall = bench::seconds_since(signalled);
        bench::proc_figures f = bench::read_figures(run.pid());
        if (!ok) {
            state.SkipWithError("the databases were not written");
            return;
        }
        state.SetIterationTime(write_wall);
        state.counters["databases_MB"] = data->mb;
        state.counters["write_wall_s"] = write_wall;
        state.counters["write_cpu_s"] = f.cpu_seconds - before.cpu_seconds;
        state.counters["write_sys_s"] = f.system_seconds - before.system_seconds;
        state.counters["ping_after_s"] = std::chrono::duration<double>(pinged - signalled).count();
        state.counters["pong_latency_s"] = pong_latency;
        state.counters["peak_rss_MiB"] = f.peak_rss_mib;
    }
}
BENCHMARK(BM_DatabaseWrite)
    ->Args({100000, 10000})
    ->Args({1000000, 100000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// WRITEALL from an operator: the PING sent right after it is answered while
// the background writer works; the answer comes when the files are in
// place. loop_cpu_s is the daemon's CPU time from the command to the
// answer (the writer child's is not in it).
void BM_WriteAll(benchmark::State& state)
{
    for (auto _ : state) {
        bench::vorn_run run(services_config());
        linked_times t;
        char root[160];
        std::snprintf(root, sizeof root, "NICK Root 2 1600000000 +oi root admin.example leaf0.test %d 2130706433 :Root\n",
                      BENCH_ROOT_ID);
        const dataset* data = start_and_link(state, run, root, t);
        if (!data)
            return;
        bench::proc_figures before = bench::read_figures(run.pid());
        auto asked = bench::bench_clock::now();
        double pong_latency = 0;
        bool answered = false, ponged = false, failed = false;
        bool ok = run.exchange(":Root PRIVMSG RuVuzo :writeall\nPING :during-write\n", ":RuVuzo NOTICE Root :Wrote all",
                               120000, [&](std::string_view line) {
                                   if (!ponged && line.starts_with(std::string(PONG) + "during-write")) {
                                       ponged = true;
                                       pong_latency = bench::seconds_since(asked);
                                   }
                                   if (line.starts_with(":RuVuzo NOTICE Root :Wrote all"))
                                       answered = true;
                                   if (line.starts_with(":RuVuzo NOTICE Root :Error"))
                                       failed = true;
                               });
        double wall = bench::seconds_since(asked);
        bench::proc_figures f = bench::read_figures(run.pid());
        if (!ok || !answered || !ponged || failed) {
            state.SkipWithError("WRITEALL was not answered, or the link was not");
            return;
        }
        state.SetIterationTime(wall);
        state.counters["databases_MB"] = data->mb;
        state.counters["answer_wall_s"] = wall;
        state.counters["loop_cpu_s"] = f.cpu_seconds - before.cpu_seconds;
        state.counters["pong_latency_s"] = pong_latency;
        state.counters["peak_rss_MiB"] = f.peak_rss_mib;
    }
}
BENCHMARK(BM_WriteAll)
    ->Args({100000, 10000})
    ->Args({1000000, 100000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

constexpr int COMMAND_USERS = 10000;
constexpr int ROUNDS = 20;

// The users, each authenticated by its account stamp (account id i + 1),
// alone in a channel its account owns; ChanServ joins every registered
// channel at start-up.
std::string command_users_burst()
{
    std::string out;
    char line[256];
    for (int i = 0; i < COMMAND_USERS; ++i) {
        std::snprintf(line, sizeof line, "NICK User%07d 2 %d +i id%d host-%d.example leaf%d.test %d %u :Bench user\n", i,
                      1600000000 + i, i, i, i % bench::LEAVES, i + 1, 0x0A000000u + unsigned(i));
        out += line;
        std::snprintf(line, sizeof line, ":hub.test SJOIN 1600000000 #chan%06d + :User%07d\n", i, i);
        out += line;
    }
    return out;
}

using command_maker = void (*)(std::string& out, int user, int round);

void nickserv_accountinfo(std::string& out, int user, int)
{
    char line[128];
    std::snprintf(line, sizeof line, ":User%07d PRIVMSG NickServ :accountinfo\n", user);
    out += line;
}

void chanserv_access(std::string& out, int user, int)
{
    char line[128];
    std::snprintf(line, sizeof line, ":User%07d PRIVMSG ChanServ :access #chan%06d\n", user, user);
    out += line;
}

void chanserv_op_deop(std::string& out, int user, int round)
{
    char line[128];
    std::snprintf(line, sizeof line, ":User%07d PRIVMSG ChanServ :%s #chan%06d User%07d\n", user,
                  round % 2 ? "deop" : "op", user, user);
    out += line;
}

void mix(std::string& out, int user, int round)
{
    static const command_maker makers[] = {nickserv_accountinfo, chanserv_access, chanserv_op_deop};
    makers[(user + round) % 3](out, user, round / 3 + user);
}

void BM_Commands(benchmark::State& state)
{
    static const std::pair<const char*, command_maker> phases[] = {
        {"ns_accountinfo", nickserv_accountinfo},
        {"cs_access", chanserv_access},
        {"cs_op_deop", chanserv_op_deop},
        {"mix", mix},
    };
    // VORN_BENCH_SHOW=N prints the first N lines of vorn's answers in
    // each phase, to check that the commands did what they should.
    const char* show_env = std::getenv("VORN_BENCH_SHOW");
    const int show_lines = show_env ? std::atoi(show_env) : 0;
    for (auto _ : state) {
        bench::vorn_run run(services_config());
        linked_times t;
        if (!start_and_link(state, run, command_users_burst(), t))
            return;
        double total_wall = 0;
        for (const auto& [name, make] : phases) {
            std::string text;
            for (int r = 0; r < ROUNDS; ++r)
                for (int u = 0; u < COMMAND_USERS; ++u)
                    make(text, u, r);
            text += std::string("PING :") + name + "\n";
            const double commands = double(COMMAND_USERS) * ROUNDS;
            std::size_t lines0 = run.lines_read();
            bench::proc_figures before = bench::read_figures(run.pid());
            auto start = bench::bench_clock::now();
            int shown = 0;
            auto show = [&](std::string_view l) {
                if (shown++ < show_lines)
                    std::fprintf(stderr, "%s: %.*s\n", name, int(l.size()), l.data());
            };
            if (!run.exchange(text, std::string(PONG) + name, 300000, show)) {
                state.SkipWithError("no PONG after the commands");
                return;
            }
            double wall = bench::seconds_since(start);
            bench::proc_figures f = bench::read_figures(run.pid());
            double cpu = f.cpu_seconds - before.cpu_seconds;
            total_wall += wall;
            state.counters[std::string(name) + "_per_cpu_s"] = cpu > 0 ? commands / cpu : 0;
            state.counters[std::string(name) + "_per_wall_s"] = commands / wall;
            state.counters[std::string(name) + "_lines_per_cmd"] = double(run.lines_read() - lines0 - 1) / commands;
        }
        state.SetIterationTime(total_wall);
        state.counters["peak_rss_MiB"] = bench::read_figures(run.pid()).peak_rss_mib;
    }
}
BENCHMARK(BM_Commands)->Args({1000000, 100000})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int STORM_USERS = 100000;

std::string storm_users_burst()
{
    std::string out;
    out.reserve(std::size_t(STORM_USERS) * 150);
    char line[256];
    for (int i = 0; i < STORM_USERS; ++i) {
        std::snprintf(line, sizeof line, "NICK User%07d 2 %d +i id%d host-%d.example leaf%d.test %d %u :Bench user\n", i,
                      1600000000 + i, i, i, i % bench::LEAVES, i + 1, 0x0A000000u + unsigned(i));
        out += line;
        std::snprintf(line, sizeof line, ":hub.test SJOIN 1600000000 #chan%06d + :User%07d\n", i, i);
        out += line;
    }
    return out;
}

// One command of each user; %1$07d is the user's number (also its
// account's and its channel's).
struct storm_phase {
    const char* name;
    const char* format;
};

void BM_CommandStorm(benchmark::State& state)
{
    static const storm_phase phases[] = {
        {"ns_unknown", ":User%1$07d PRIVMSG NickServ :accountinfo *nosuch%1$07d\n"},
        {"ns_accountinfo", ":User%1$07d PRIVMSG NickServ :accountinfo\n"},
        {"cs_access", ":User%1$07d PRIVMSG ChanServ :access #chan%1$06d\n"},
        {"cs_info", ":User%1$07d PRIVMSG ChanServ :info #chan%1$06d\n"},
        {"cs_op", ":User%1$07d PRIVMSG ChanServ :op #chan%1$06d User%1$07d\n"},
        {"cs_deop", ":User%1$07d PRIVMSG ChanServ :deop #chan%1$06d User%1$07d\n"},
    };
    const char* show_env = std::getenv("VORN_BENCH_SHOW");
    const int show_lines = show_env ? std::atoi(show_env) : 0;
    for (auto _ : state) {
        bench::vorn_run run(services_config());
        linked_times t;
        if (!start_and_link(state, run, storm_users_burst(), t))
            return;
        double total_wall = 0;
        // VORN_BENCH_PERF_PHASE=<name> profiles that phase alone.
        const char* profiled = std::getenv("VORN_BENCH_PERF_PHASE");
        for (const auto& [name, format] : phases) {
            std::optional<bench::perf_recording> profile;
            if (!profiled || std::string_view(profiled) == name)
                profile.emplace(run.pid());
            std::string text;
            text.reserve(std::size_t(STORM_USERS) * 64);
            char line[256];
            for (int u = 0; u < STORM_USERS; ++u) {
                int n = std::snprintf(line, sizeof line, format, u);
                text.append(line, std::size_t(n));
            }
            text += std::string("PING :") + name + "\n";
            std::size_t lines0 = run.lines_read();
            bench::proc_figures before = bench::read_figures(run.pid());
            auto start = bench::bench_clock::now();
            int shown = 0;
            auto show = [&](std::string_view l) {
                if (shown++ < show_lines)
                    std::fprintf(stderr, "%s: %.*s\n", name, int(l.size()), l.data());
            };
            if (!run.exchange(text, std::string(PONG) + name, 300000, show)) {
                state.SkipWithError("no PONG after the commands");
                return;
            }
            double wall = bench::seconds_since(start);
            bench::proc_figures f = bench::read_figures(run.pid());
            total_wall += wall;
            state.counters[std::string(name) + "_cpu_s"] = f.cpu_seconds - before.cpu_seconds;
            state.counters[std::string(name) + "_pong_s"] = wall;
            state.counters[std::string(name) + "_lines_per_cmd"] =
                double(run.lines_read() - lines0 - 1) / STORM_USERS;
        }
        state.SetIterationTime(total_wall);
        state.counters["peak_rss_MiB"] = bench::read_figures(run.pid()).peak_rss_mib;
    }
}
BENCHMARK(BM_CommandStorm)->Args({1000000, 100000})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
