// Command dispatch through the protocol parser: private messages to a
// service bot whose command does nothing, from one user and from 10k users,
// with and without the audit entry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Measures command dispatch by feeding prepared PRIVMSG lines to parse_line in a cycle and
// reporting commands per second. One network is built on the first call to net() and shared by all
// three benchmarks: the services server with a hub as its uplink, a bot carrying two commands that
// both run this handler (one flagged +nolog, one not) and 10,000 users on the hub. For the audited
// case run() rewrites each line to name the unflagged command, and it marks the benchmark as an
// error if any parse failed.
int noop(irc_user*, irc_channel*, unsigned, std::string_view*, modcmd_binding*) { return 1; }

// lines_one holds a single line from user0; lines_many holds one line per user, spreading the 10k
// case over 10,000 senders.
struct bench_network {
    std::vector<std::string> lines_one;
    std::vector<std::string> lines_many;

    bench_network()
    {
        // mkstemp only reserves a unique name; the file is closed, rewritten with the server
        // block, read and removed before any subsystem is initialised.
        char path[] = "/tmp/vorn-bench-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        std::ofstream(path) << R"("server" { "hostname" "services.bench"; "description" "Bench"; };)";
        conf_read(path);
        std::remove(path);
        log_init();
        MAIN_LOG = log_register_type("vorn", nullptr);
        network_state_init();
        protocol_init();
        messages_init();
        modcmd_init();
        irc_server* hub = add_server(services_server, "hub.bench", 1, current_time, current_time, "Hub");
        // The hub is our uplink (not a server of ours), so its users may
        // speak to the bot.
        services_server->uplink = hub;
        irc_user* bot = create_service_bot("BenchBot", nullptr, "Bench bot");
        modcmd_service* service = modcmd_add_service(bot);
        modcmd_module* module = modcmd_add_module("Bench", log_register_type("Bench", nullptr), "", nullptr);
        // The two bindings differ only in the +nolog flag, which is what separates the audited
        // benchmark from the plain one.
        modcmd_bind(service, modcmd_add_command(module, "noop", noop, 1, 0, {{"flags", "+nolog"}}), "noop");
        modcmd_bind(service, modcmd_add_command(module, "logged", noop, 1, 0), "logged");
        for (int i = 0; i < 10000; ++i) {
            std::string nick = "user" + std::to_string(i);
            AddUser(hub, nick, "ident", "host.bench", "+i", "Bench user", current_time, ip_address{}, "");
            lines_many.push_back(":" + nick + " PRIVMSG BenchBot :noop some argument words");
        }
        lines_one.push_back(":user0 PRIVMSG BenchBot :noop some argument words");
    }
};

bench_network& net()
{
    static bench_network n;
    return n;
}

void run(benchmark::State& state, const std::vector<std::string>& lines, std::string_view from, std::string_view to)
{
    std::vector<std::string> use;
    for (const auto& l : lines) {
        std::string s = l;
        // Replaces the first match, for example ":noop some argument words" becoming ":logged some
        // argument words"; with an empty from the line is used unchanged.
        if (!from.empty())
            s.replace(s.find(from), from.size(), to);
        use.push_back(std::move(s));
    }
    std::size_t i = 0;
    int failures = 0;
    for (auto _ : state) {
        if (!parse_line(use[i], false))
            ++failures;
        if (++i == use.size())
            i = 0;
    }
    // kIsRate divides the iteration count by the elapsed time, giving commands per second.
    state.counters["commands/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (failures)
        state.SkipWithError("parse_line failed");
}

void BM_dispatch_one_user(benchmark::State& state) { run(state, net().lines_one, "", ""); }
void BM_dispatch_10k_users(benchmark::State& state) { run(state, net().lines_many, "", ""); }
void BM_dispatch_audited_10k_users(benchmark::State& state) { run(state, net().lines_many, ":noop", ":logged"); }

BENCHMARK(BM_dispatch_one_user)->Iterations(1000000);
BENCHMARK(BM_dispatch_10k_users)->Iterations(1000000);
BENCHMARK(BM_dispatch_audited_10k_users)->Iterations(1000000);

} // namespace
