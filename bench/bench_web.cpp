// The web interface under load: a real vorn process linked to the fake hub
// of bench_harness.h, its HTTP listener on loopback.
//
//   BM_RpcLogin        JSON-RPC logins (password checked on the worker
//                      pool), one connection per request.
//   BM_RpcCommand      services commands run through the RPC as a logged-in
//                      account (NickServ ACCOUNTINFO).
//   BM_PingUnderFlood  the link's PING answer time while HTTP clients flood
//                      the listener: counters ping_max_ms and ping_p99_ms
//                      (the goal: never above 50 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "bench_harness.h"
#include "../tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;

// One daemon shared by the web benchmarks: run owns the vorn process, port is the HTTP port found
// in its log (0 until found), and token is the session of the account "bench", left empty when any
// start step fails, which each benchmark checks before running.
struct web_daemon {
    std::unique_ptr<bench::vorn_run> run;
    int port = 0;
    std::string token;
};

std::string rpc_body(const std::string& method, const std::string& params)
{
    // Params are pasted in unescaped, so they must already be JSON text; rpc_body("login", "{}")
    // gives {"jsonrpc":"2.0","id":1,"method":"login","params":{}}, always with id 1.
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
}

test_support::http_reply rpc(int port, const std::string& method, const std::string& params,
                             const std::string& token = {})
{
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    // The session header is sent only for a non-empty token, so register and login calls go out
    // unauthenticated.
    if (!token.empty())
        headers.emplace_back("X-Vorn-Token", token);
    return test_support::http_request(port, "POST", "/rpc", rpc_body(method, params), headers);
}

web_daemon& daemon_once()
{
    // A function-local static runs this lambda once, on the first call, so all three benchmarks
    // share one process; every early return hands back a daemon whose token is empty.
    static web_daemon d = [] {
        web_daemon w;
        // The cheapest hash the account service allows: the figures are the
        // interface's own costs, not argon2's.
        std::string config =
            "\"services\" {\n"
            "    \"global\" { \"nick\" \"Global\"; };\n"
            "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n"
            "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n"
            "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n"
            "};\n"
            "\"http\" { \"enabled\" \"on\"; \"port\" \"0\"; \"max_connections\" \"256\";"
            " \"max_per_address\" \"256\"; \"requests_burst\" \"1000000\";"
            " \"requests_per_second\" \"1000000\"; };\n";
        w.run = std::make_unique<bench::vorn_run>(config);
        if (!w.run->ok())
            return w;
        w.run->start();
        // The burst brings in the operator "oper", and the PONG to the PING after the end of burst
        // shows the link is up.
        if (!w.run->accept(30000) ||
            !w.run->exchange(bench::hub_handshake() +
                                 "NICK oper 1 1000 +o oper oper.example hub.test 0 2130706433 :Oper\n"
                                 "BURST 0\nPING :linked\n",
                             ":services.test PONG", 30000))
            return w;
        // The first account needs an operator.
        if (!w.run->exchange(":oper PRIVMSG NickServ@services.test :register oper 0per-pass\n",
                             ":NickServ NOTICE oper", 30000))
            return w;
        // The config asks for port 0, so the bound port is read from main.log, polled up to 300
        // times at 100 ms intervals; if no line matches, port stays 0.
        std::regex listening("Listening for HTTP on [0-9.]+ port ([0-9]+)");
        for (int i = 0; i < 300 && !w.port; ++i) {
            std::ifstream in(w.run->dir() + "/main.log");
            std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::smatch m;
            if (std::regex_search(log, m, listening))
                w.port = std::stoi(m[1]);
            else
                std::this_thread::sleep_for(100ms);
        }
        // The token in the register reply, hex digits only, becomes the shared session; without
        // one the status and body go to stderr.
        auto reg = rpc(w.port, "register", "{\"account\":\"bench\",\"password\":\"B3nch-pass\"}");
        std::smatch m;
        if (std::regex_search(reg.body, m, std::regex("\"token\":\"([0-9a-f]+)\"")))
            w.token = m[1];
        else
            std::fprintf(stderr, "register: %d %s\n", reg.status, reg.body.c_str());
        return w;
    }();
    return d;
}

void BM_RpcLogin(benchmark::State& state)
{
    web_daemon& d = daemon_once();
    if (d.token.empty()) {
        state.SkipWithError("vorn did not start");
        return;
    }
    std::size_t failed = 0;
    for (auto _ : state) {
        auto r = rpc(d.port, "login", "{\"account\":\"bench\",\"password\":\"B3nch-pass\"}");
        // A reply without a token counts as failed but still counts as a processed item.
        if (r.body.find("\"token\"") == std::string::npos)
            ++failed;
        // Each login opens a session: close it again so they do not pile up.
        std::smatch m;
        // The logout runs inside the timed loop, so each measured iteration is a login plus a
        // logout.
        if (std::regex_search(r.body, m, std::regex("\"token\":\"([0-9a-f]+)\"")))
            rpc(d.port, "logout", "{}", m[1]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_RpcLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RpcCommand(benchmark::State& state)
{
    web_daemon& d = daemon_once();
    if (d.token.empty()) {
        state.SkipWithError("vorn did not start");
        return;
    }
    std::size_t failed = 0;
    for (auto _ : state) {
        auto r = rpc(d.port, "command", "{\"service\":\"NickServ\",\"text\":\"ACCOUNTINFO\"}", d.token);
        // A reply carrying "lines" marks a command that ran as the logged-in account.
        if (r.body.find("\"lines\"") == std::string::npos)
            ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_RpcCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PingUnderFlood(benchmark::State& state)
{
    web_daemon& d = daemon_once();
    if (d.token.empty()) {
        state.SkipWithError("vorn did not start");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> requests{0};
    std::vector<std::thread> flooders;
    // Four flooders share stop, requests and d by reference; odd-numbered threads fetch /metrics
    // and even-numbered ones call is_online.
    for (int t = 0; t < 4; ++t)
        flooders.emplace_back([&, t] {
            // Bounded: the flood stops with the benchmark, or after 60 s.
            auto end = bench::bench_clock::now() + 60s;
            while (!stop && bench::bench_clock::now() < end) {
                if (t % 2)
                    test_support::http_request(d.port, "GET", "/metrics");
                else
                    rpc(d.port, "is_online", "{\"nicks\":[\"a\",\"b\",\"c\"]}");
                ++requests;
            }
        });
    std::vector<double> waits;
    unsigned n = 0;
    for (auto _ : state) {
        // A token per PING ties the awaited PONG to this PING and not to an earlier one: the third
        // iteration sends "PING :p3" and waits for ":services.test PONG services.test :p3".
        std::string token = std::to_string(++n);
        std::string ping = "PING :p";
        ping += token;
        ping += '\n';
        std::string pong = ":services.test PONG services.test :p";
        pong += token;
        auto sent = bench::bench_clock::now();
        bool ok = d.run->exchange(ping, pong, 10000);
        double ms = bench::seconds_since(sent) * 1000;
        if (!ok) {
            state.SkipWithError("no PONG");
            break;
        }
        waits.push_back(ms);
        // The 5 ms pause spreads the 400 PINGs over at least 2 s of flood.
        std::this_thread::sleep_for(5ms);
    }
    // Threads test stop only between requests, so each join waits for at most one request in
    // flight.
    stop = true;
    for (auto& t : flooders)
        t.join();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        state.counters["ping_max_ms"] = waits.back();
        // With 400 waits the p99 index is 400*99/100 = 396; the min keeps the index in range for
        // small counts, and the median index is 200.
        state.counters["ping_p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
        state.counters["ping_median_ms"] = waits[waits.size() / 2];
    }
    // The total includes every finished flood request, whatever it returned.
    state.counters["http_requests"] = static_cast<double>(requests.load());
}
BENCHMARK(BM_PingUnderFlood)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
