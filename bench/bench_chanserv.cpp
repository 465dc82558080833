// The channel service's database with 100,000 registered channels of 20
// (or 10) access entries each (accounts drawn from 100,000), two stored
// bans and a topic each: loading it (streamed: each channel parsed, read
// into its registration, entries and bans, and released) and writing it
// back. Reports CPU seconds and the peak RSS of the process (run one size
// alone, with --benchmark_filter, for the peak of that size). Runs in the
// current directory; "bench_chanserv.db" is made first and removed at the
// end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/saxdb.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"
#include "services/nickserv/nickserv.h"
#include "storage/record_db.h"

namespace {

// Builds a channel database file with a fixed-seed generator, then times one load of it through a
// record stream and one write of it back through a saxdb context, each measured as this process's
// user plus system CPU time. Accounts are registered once per process, because both sizes run in
// the same process and the channel entries name them. After the timed iteration every registration
// is removed, so the next size starts from an empty channel state, and both files are deleted.
constexpr int CHANNELS = 100000;
constexpr int ACCOUNTS = 100000;
const char* const FILE_NAME = "bench_chanserv.db";
const char* const WRITE_NAME = "bench_chanserv.out";

// Adds user and system time, with whole seconds and microseconds summed separately and the
// microsecond total divided by 1e6.
double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Linux reports ru_maxrss in KiB, and the value never falls, so when the 10-entry run follows the
// 20-entry one it still shows the larger peak.
long peak_rss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Returns zero when stat fails, so the file_MB counter then reads 0.
off_t file_size(const char* name)
{
    struct stat st{};
    return ::stat(name, &st) == 0 ? st.st_size : 0;
}

void make_database(int entries)
{
    std::FILE* f = std::fopen(FILE_NAME, "w");
    std::fprintf(f, "\"note_types\" { };\n\"dnr\" { };\n\"channels\" {\n");
    // The seed starts the same on every call and carries over from channel to channel, so each run
    // writes the same file; drawn accounts can repeat within a channel and can equal the
    // registrar.
    unsigned seed = 12345;
    for (int c = 0; c < CHANNELS; ++c) {
        std::fprintf(f,
                     "\"#chan%06d\" {\n \"registered\" \"1600000000\"; \"max\" \"40\"; \"topic\" \"Welcome to channel %d\";"
                     " \"registrar\" \"user%06d\";\n \"options\" { \"flags\" \"256\"; \"givevoice\" \"100\"; \"giveops\" \"200\";"
                     " \"enfops\" \"300\"; \"enfmodes\" \"200\"; \"enftopic\" \"200\"; \"pubcmd\" \"0\"; \"setters\" \"400\";"
                     " \"ctcpusers\" \"0\"; \"userinfo\" \"1\"; \"inviteme\" \"1\"; \"topicsnarf\" \"501\"; \"protect\" \"l\";"
                     " \"toys\" \"p\"; \"topicrefresh\" \"n\"; \"ctcpreaction\" \"t\"; };\n \"modes\" \"+nt\";\n \"users\" {\n",
                     c, c, c % ACCOUNTS);
        int first = c % ACCOUNTS;
        for (int e = 0; e < entries; ++e) {
            seed = seed * 1103515245u + 12345u;
            // Entry 0 is the registrar at level 500; later levels cycle by e % 4, so e = 1, 2, 3,
            // 4 give 200, 300, 400, 100.
            int acct = e == 0 ? first : int((seed >> 8) % ACCOUNTS);
            std::fprintf(f, "  \"user%06d\" { \"level\" \"%d\"; \"seen\" \"%u\"; };\n", acct, e == 0 ? 500 : 100 + (e % 4) * 100,
                         1700000000u + (seed % 100000));
        }
        std::fprintf(f, " };\n \"bans\" {\n  \"*!*@bad%d.example\" { \"set\" \"1700000000\"; \"owner\" \"user%06d\"; \"reason\" \"spam\"; };\n"
                        "  \"*!*@worse%d.example\" { \"set\" \"1700000000\"; \"expires\" \"1900000000\"; \"owner\" \"user%06d\"; \"reason\" \"flood\"; };\n };\n"
                        " \"visited\" \"1750000000\";\n};\n",
                     c, first, c, first);
    }
    std::fprintf(f, "};\n");
    std::fclose(f);
}

void BM_ChanservLoadAndWrite(benchmark::State& state)
{
    // A fixed clock that falls after every stored timestamp but before the second ban's 1900000000
    // expiry.
    current_time = 1800000000;
    // Both sizes call this function in one process, so accounts user000000 to user099999, which
    // match the names in the file, are registered only on the first call.
    static bool ready = false;
    if (!ready) {
        ready = true;
        network_state_init();
        for (int i = 0; i < ACCOUNTS; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "user%06d", i);
            register_account(name, "x", 0);
        }
        // Hands the channel code the account service's lookup functions.
        account_operations ops;
        ops.get_account = ns_get_account;
        ops.get_accounts = ns_get_accounts;
        set_account_operations(ops);
    }
    make_database(int(state.range(0)));
    double mb = double(file_size(FILE_NAME)) / 1e6;
    for (auto _ : state) {
        double cpu0 = cpu_seconds();
        auto in = record_stream::open_file(FILE_NAME);
        chanserv_db_read(*in);
        // The stream is released before cpu1, so closing the file counts as part of the load.
        in.reset();
        double cpu1 = cpu_seconds();

        // Opening the output file stays outside the timed write; ctx is destroyed before cpu3, so
        // its destruction is included in the timing.
        int fd = ::open(WRITE_NAME, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        double cpu2 = cpu_seconds();
        {
            saxdb_context ctx(fd);
            chanserv_db_write(ctx);
            ctx.flush();
        }
        double cpu3 = cpu_seconds();
        ::close(fd);

        state.counters["channels"] = double(cs_state().registrations.size());
        state.counters["entries"] = double(cs_state().entry_count);
        state.counters["file_MB"] = mb;
        state.counters["load_cpu_s"] = cpu1 - cpu0;
        state.counters["write_cpu_s"] = cpu3 - cpu2;
        state.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
    }
    auto& st = cs_state();
    // Removes registrations from the front until none is left, so a following size loads into an
    // empty state.
    while (!st.registrations.empty())
        remove_registration(&st.registrations.front(), "done.");
    std::remove(FILE_NAME);
    std::remove(WRITE_NAME);
}
BENCHMARK(BM_ChanservLoadAndWrite)->Arg(20)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
