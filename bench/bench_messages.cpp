// Throughput of the reply path: formatting, code expansion, line breaking
// and tables, with the protocol layer capturing the lines.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/messages.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Services server, a hub below it, the ChanServ bot on services and the user alice on the hub, so
// replies have a sender and a reader.
struct bench_network {
    bench_network()
    {
        // Clears any earlier network and message state, so the setup starts from empty.
        network_state_clear();
        languages_cleanup();
        messages_init();
        set_self_name("services.bench");
        services_server = add_server(nullptr, "services.bench", 0, 0, 0, "Services");
        irc_server* hub = add_server(services_server, "hub.bench", 1, 0, 0, "Hub");
        bot = AddUser(services_server, "ChanServ", "service", "services.bench", "+k", "Channel service", 1, ip_address{}, "");
        user = AddUser(hub, "alice", "a", "alice.example", "+i", "Alice", 1, ip_address{}, "");
    }
    irc_user* bot = nullptr;
    irc_user* user = nullptr;
};

// Built on the first call and kept for the process; every reply benchmark shares the same bot and
// user.
bench_network& net()
{
    static bench_network n;
    return n;
}

void BM_FormatPositional(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        out.clear();
        // Arguments are taken out of order by position, and the precision for argument 4 comes
        // from argument 5 (6).
        msg_format(out, "%2$s was added to %1$s with access %3$d (%4$.*5$s).", {"#channel", "SomeNick", 300, "reason text", 6});
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatPositional);

void BM_MessageUser(benchmark::State& state)
{
    bench_network& n = net();
    // Catches the emitted lines; they are cleared once past 4,096, so the store stays bounded over
    // millions of iterations.
    emit_capture capture;
    for (auto _ : state) {
        message_user(n.user, n.bot, "MSG_USER_OUTRANKED", {"SomeNick"});
        if (capture.lines.size() > 4096)
            capture.lines.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageUser);

void BM_HelpText2k(benchmark::State& state)
{
    bench_network& n = net();
    emit_capture capture;
    std::string text;
    // Repeats the sentence until the text reaches 2,000 characters, ending a little past that; the
    // byte count uses the real size.
    while (text.size() < 2000)
        text += "This $bhelp$b text wraps at the reader's width, and $S sends it. ";
    for (auto _ : state) {
        vsend_message("alice", n.bot, nullptr, MSGT_LITERAL | MSGT_MULTILINE | MSGT_VERBATIM, nullptr, text, {});
        capture.lines.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HelpText2k);

void BM_Table100Rows(benchmark::State& state)
{
    bench_network& n = net();
    emit_capture capture;
    output_table t;
    t.width = 3;
    t.contents.push_back({"Access", "Account", "Last Seen"});
    for (int i = 0; i < 100; ++i)
        t.contents.push_back({std::to_string(100 + i * 4), "account" + std::to_string(i), "3 days and 2 hours"});
    for (auto _ : state) {
        table_send(n.bot, "alice", 0, nullptr, t);
        capture.lines.clear();
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Table100Rows);

} // namespace
