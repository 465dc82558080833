// The web interface end to end: a real vorn linked to the fixture's hub,
// spoken to over real HTTP. JSON-RPC logins, commands and queries, the
// metrics and health pages, and hostile clients (bad JSON, huge bodies,
// slow senders, wrong methods, bad and replayed tokens).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/hub_fixture.h"
#include "support/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::http_reply;
using test_support::http_request;

// Builds the extra configuration text for one test. With `mail` off the mail block and NickServ's
// email switch are left out. Port "0" makes the listener pick a port, which SetUp then reads from
// main.log. The refill rate follows the burst: burst 10 gives "requests_per_second" "1", and burst
// 1000 gives "100".
std::string web_config(bool mail, int burst)
{
    // Empty when mail is off, so the returned text starts with the services block. Otherwise it
    // points the mailer at the test script under VORN_SOURCE_DIR.
    std::string mail_config = mail ? std::string(R"("mail" { "enable" "on"; "from_address" "services@example.net"; "mailer" ")") +
                                         VORN_SOURCE_DIR + "/tests/support/test_mailer.sh\"; };\n"
                                   : std::string();
    return mail_config + R"(
"services" {
    "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; )" +
           (mail ? "\"email_enabled\" \"1\"; " : "") + R"(};
    "chanserv" { "nick" "ChanServ"; };
};
"http" {
    "enabled" "on";
    "address" "127.0.0.1";
    "port" "0";
    "max_body" "4096";
    "timeout" "2";
    "max_per_address" "16";
    "requests_burst" ")" + std::to_string(burst) + R"(";
    "requests_per_second" ")" + std::string(burst < 100 ? "1" : "100") + R"(";
    "trusted_proxies" ("127.0.0.3");
    "web_root" ")" + VORN_SOURCE_DIR + R"(/web";
};
)";
}

// Each test gets a fresh hub, linked and with carol's account. Subclasses override with_mail and
// request_burst to change the configuration. The virtual calls resolve to the overrides because
// SetUp runs after the whole test object is constructed.
class web_e2e : public ::testing::Test {
protected:
    virtual bool with_mail() const { return false; }
    virtual int request_burst() const { return 1000; }

    // The configuration is written before the hub starts, and the link is accepted with the small
    // burst. Because the configuration asks for port 0, the HTTP port is only known from the log.
    void SetUp() override
    {
        hub_options o;
        o.extra_config = web_config(with_mail(), request_burst());
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->start();
        ASSERT_TRUE(hub->accept_link(small_network_burst())) << hub->output();
        // The one capture group is the port number the listener chose.
        std::regex listening("Listening for HTTP on 127\\.0\\.0\\.1 port ([0-9]+)");
        // wait_until retries the lambda until the line appears. If it never does, the ASSERT stops
        // the test with port still 0 and prints the log.
        ASSERT_TRUE(test_support::wait_until([&] {
            std::smatch m;
            std::string log = hub->read_file("main.log");
            if (!std::regex_search(log, m, listening))
                return false;
            port = std::stoi(m[1]);
            return true;
        })) << hub->read_file("main.log");
        // The first account needs an operator: carol's, from IRC.
        ASSERT_NO_FATAL_FAILURE(irc_register("carol", "carol", "Car0l-pass"));
    }

    // Sends one JSON-RPC 2.0 call to /rpc with a new id and returns the reply body. `from` is
    // passed to http_request as the source address. The token and forwarded-for headers are added
    // only when non-empty.
    json rpc(const std::string& method, const json& params = json::object(), const std::string& token = {},
             const std::string& from = {}, const std::string& forwarded_for = {})
    {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
        if (!forwarded_for.empty())
            headers.emplace_back("X-Forwarded-For", forwarded_for);
        if (!token.empty())
            headers.emplace_back("X-Vorn-Token", token);
        // A caller's `{}` arrives as a null json, not an object. For example, rpc("account_info",
        // {}, token) is sent with "params":{} rather than "params":null.
        json req{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method},
                 {"params", params.is_null() ? json::object() : params}};
        http_reply r = http_request(port, "POST", "/rpc", req.dump(), headers, from);
        last_status = r.status;
        // Passing false as allow_exceptions makes a non-JSON body a discarded value instead of a
        // throw.
        json out = json::parse(r.body, nullptr, false);
        // A non-JSON body is wrapped in an object. Lookups such as ["error"]["code"] then insert
        // and return null rather than throwing, and the assertion failure shows the raw text.
        return out.is_discarded() ? json{{"unparsed", r.body}} : out;
    }

    // Sends `body` exactly as given, with no token or forwarded header, so the tests can post
    // bytes that rpc could never produce. The reply is returned whole for checking its status.
    http_reply post_raw(const std::string& body, const std::string& type = "application/json")
    {
        return http_request(port, "POST", "/rpc", body, {{"Content-Type", type}});
    }

    // Registers an account from IRC for `nick` (a user of the burst).
    void irc_register(const std::string& nick, const std::string& account, const std::string& password)
    {
        auto got = hub->answers(":" + nick + " PRIVMSG NickServ@services.test :register " + account + " " + password,
                                ":NickServ NOTICE " + nick + " :");
        // The account only counts as registered once accountinfo lists its name. Polling covers an
        // answer that comes after the first notices.
        ASSERT_TRUE(test_support::wait_until([&] {
            auto more = hub->answers(":" + nick + " PRIVMSG NickServ :accountinfo", ":NickServ NOTICE " + nick + " :");
            for (const auto& l : more)
                if (l.find(account) != std::string::npos)
                    return true;
            return false;
        }));
    }

    // A new hub is made for each test in SetUp.
    std::unique_ptr<hub_fixture> hub;
    int port = 0;
    // Incremented before every rpc call, so no two requests of a test share an id.
    int id = 0;
    int last_status = 0;
};

// Covers the full life of a web account: register, query, run a command, log in again and log out.
TEST_F(web_e2e, RegisterLogInRunCommandsAndLogOut)
{
    json reg = rpc("register", {{"account", "webby"}, {"password", "Secr3t-enough"}});
    ASSERT_TRUE(reg.contains("result")) << reg.dump();
    std::string token = reg["result"]["token"];
    EXPECT_EQ(reg["result"]["account"], "webby");
    // A token is 64 characters long.
    EXPECT_EQ(token.size(), 64u);

    json info = rpc("account_info", {}, token);
    ASSERT_TRUE(info.contains("result")) << info.dump();
    EXPECT_EQ(info["result"]["account"], "webby");
    // A web registration remembers no IRC host.
    EXPECT_TRUE(info["result"]["masks"].empty()) << info.dump();

    // A command as the account: the same replies an IRC user gets.
    json set = rpc("command", {{"service", "NickServ"}, {"text", "SET INFO hello from the web"}}, token);
    ASSERT_TRUE(set.contains("result")) << set.dump();
    // All reply lines are dumped into one string, so a single search covers every line.
    std::string lines = set["result"]["lines"].dump();
    EXPECT_NE(lines.find("hello from the web"), std::string::npos) << lines;

    // Another session logs in with the password; the first stays valid.
    json login = rpc("login", {{"account", "webby"}, {"password", "Secr3t-enough"}});
    ASSERT_TRUE(login.contains("result")) << login.dump();
    std::string second = login["result"]["token"];
    EXPECT_NE(second, token);

    json out = rpc("logout", {}, token);
    EXPECT_EQ(out["result"]["ok"], true) << out.dump();
    json after = rpc("account_info", {}, token);
    // A logged-out token gets the same code as a missing or garbled one in
    // TokensAreBoundToTheClientAddress.
    EXPECT_EQ(after["error"]["code"], -32001) << after.dump();
    EXPECT_TRUE(rpc("account_info", {}, second).contains("result"));

    // The web origin is in the audit log: the caller's nick and host.
    std::string log = hub->read_file("http.log") + hub->read_file("nickserv.log");
    EXPECT_NE(log.find("web@127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("RPC login webby"), std::string::npos) << log;
    EXPECT_NE(log.find("SET INFO hello from the web"), std::string::npos) << log;
    EXPECT_EQ(log.find("Secr3t-enough"), std::string::npos) << "a password reached the log";
}

// A wrong password and an unknown account both give -32010.
TEST_F(web_e2e, WrongPasswordsAreRefusedWithTheServicesTextAndGagged)
{
    ASSERT_NO_FATAL_FAILURE(irc_register("alice", "alice", "Al1ce-pass"));
    json bad = rpc("login", {{"account", "alice"}, {"password", "wrong"}});
    ASSERT_TRUE(bad.contains("error")) << bad.dump();
    EXPECT_EQ(bad["error"]["code"], -32010);
    // "assword" matches both "Password" and "password".
    EXPECT_NE(bad["error"]["message"].get<std::string>().find("assword"), std::string::npos) << bad.dump();

    json unknown = rpc("login", {{"account", "nobody"}, {"password", "x"}});
    EXPECT_EQ(unknown["error"]["code"], -32010) << unknown.dump();

    // Guessing from one address is stopped: after the burst the right
    // password is refused too, as on IRC.
    for (int i = 0; i < 8; ++i)
        rpc("login", {{"account", "alice"}, {"password", "guess" + std::to_string(i)}});
    // Counting the unknown account and the eight guesses, ten logins have failed from the default
    // address before this one, so even the correct password is refused.
    json right = rpc("login", {{"account", "alice"}, {"password", "Al1ce-pass"}});
    EXPECT_TRUE(right.contains("error")) << right.dump();
    // Another address is not gagged.
    json elsewhere = rpc("login", {{"account", "alice"}, {"password", "Al1ce-pass"}}, {}, "127.0.0.2");
    EXPECT_TRUE(elsewhere.contains("result")) << elsewhere.dump();
}

// Covers the client-address checks on a token. A valid token used from another address gets
// -32002. A four-character token, a 4000-character token and no token at all each get -32001.
TEST_F(web_e2e, TokensAreBoundToTheClientAddress)
{
    json reg = rpc("register", {{"account", "bound"}, {"password", "B0und-pass!"}});
    ASSERT_TRUE(reg.contains("result")) << reg.dump();
    std::string token = reg["result"]["token"];
    json replayed = rpc("account_info", {}, token, "127.0.0.2");
    EXPECT_EQ(replayed["error"]["code"], -32002) << replayed.dump();
    EXPECT_EQ(rpc("account_info", {}, "f00d")["error"]["code"], -32001);
    EXPECT_EQ(rpc("account_info", {}, std::string(4000, 'a'))["error"]["code"], -32001);
    EXPECT_EQ(rpc("account_info")["error"]["code"], -32001);
    // The owner still has it.
    EXPECT_TRUE(rpc("account_info", {}, token).contains("result"));
    // Forwarded-for is believed from the trusted proxy only.
    EXPECT_TRUE(rpc("account_info", {}, token, "127.0.0.1", "1.2.3.4").contains("result"));
    EXPECT_TRUE(rpc("account_info", {}, token, "127.0.0.3", "9.9.9.9, 127.0.0.1").contains("result"));
    EXPECT_EQ(rpc("account_info", {}, token, "127.0.0.3", "127.0.0.1, 9.9.9.9")["error"]["code"], -32002);
}

// carol, the operator from SetUp, turns on god mode so she can register #chan for alice's account.
// The `*` prefix names an account rather than a nick.
TEST_F(web_e2e, ChannelAccessThroughTheWebReachesIrc)
{
    ASSERT_NO_FATAL_FAILURE(irc_register("alice", "alice", "Al1ce-pass"));
    hub->answers(":carol PRIVMSG ChanServ :god on", ":ChanServ NOTICE carol :");
    auto got = hub->answers(":carol PRIVMSG ChanServ :register #chan *alice", ":ChanServ NOTICE carol :");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("alice now has ownership of"), std::string::npos) << got[0];
    json reg = rpc("register", {{"account", "friend"}, {"password", "Fr1end-pass"}});
    ASSERT_TRUE(reg.contains("result")) << reg.dump();

    json login = rpc("login", {{"account", "alice"}, {"password", "Al1ce-pass"}});
    ASSERT_TRUE(login.contains("result")) << login.dump();
    std::string token = login["result"]["token"];

    json mine = rpc("my_channels", {}, token);
    ASSERT_TRUE(mine.contains("result")) << mine.dump();
    ASSERT_EQ(mine["result"].size(), 1u);
    EXPECT_EQ(mine["result"][0]["channel"], "#chan");
    // 500 is the level that ownership through register gives, as my_channels reports it.
    EXPECT_EQ(mine["result"][0]["access"], 500);

    json add = rpc("command", {{"service", "ChanServ"}, {"text", "ADDUSER #chan *friend op"}}, token);
    ASSERT_TRUE(add.contains("result")) << add.dump();
    json users = rpc("access_list", {{"channel", "#chan"}}, token);
    EXPECT_NE(users["result"]["lines"].dump().find("friend"), std::string::npos) << users.dump();

    // A change made on the web is seen on IRC.
    rpc("command", {{"service", "ChanServ"}, {"text", "TOPIC #chan set from the web"}}, token);
    // Waits for the hub to see a TOPIC for #chan on the link.
    EXPECT_TRUE(hub->expect_contains("TOPIC #chan"));

    // The friend's own session sees the channel but may not change access.
    std::string friend_token = rpc("login", {{"account", "friend"}, {"password", "Fr1end-pass"}})["result"]["token"];
    // The friend holds only op level. The refusal comes back as service text inside a normal
    // result, not as an RPC error.
    json denied = rpc("command", {{"service", "ChanServ"}, {"text", "ADDUSER #chan *carol master"}}, friend_token);
    ASSERT_TRUE(denied.contains("result")) << denied.dump();
    // So the only proof of the refusal is that carol is missing from the owner's access list.
    json after = rpc("access_list", {{"channel", "#chan"}}, token);
    EXPECT_EQ(after["result"]["lines"].dump().find("carol"), std::string::npos) << after.dump();

    // Needs no token. The service's own nick counts as not online, even though it exists.
    json online = rpc("is_online", {{"nicks", {"alice", "nosuchnick", "ChanServ"}}});
    EXPECT_EQ(online["result"]["alice"], true) << online.dump();
    EXPECT_EQ(online["result"]["nosuchnick"], false);
    EXPECT_EQ(online["result"]["ChanServ"], false);
}

// Each case is one raw body with its expected HTTP status and JSON-RPC code. The standard JSON-RPC
// codes appear: -32700 for a parse error, -32600 for an invalid request (a batch array or version
// 1.0), -32601 for an unknown method and -32602 for invalid params (array params, a numeric
// account, CR LF inside the account, or a string instead of a nick array).
TEST_F(web_e2e, HostileRequestsGetErrorsAndNothingBreaks)
{
    struct bad_case {
        std::string body;
        std::string type;
        int status;
        // Used for the 415 and 413 cases, whose bodies are not JSON-RPC.
        int code;   // 0: no JSON-RPC body expected
    };
    const std::vector<bad_case> cases{
        {"{not json", "application/json", 200, -32700},
        {"[{\"jsonrpc\":\"2.0\",\"method\":\"logout\",\"id\":1}]", "application/json", 200, -32600},
        {"{\"jsonrpc\":\"1.0\",\"method\":\"logout\",\"id\":1}", "application/json", 200, -32600},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"nosuch\",\"id\":1}", "application/json", 200, -32601},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"login\",\"params\":[1,2],\"id\":1}", "application/json", 200, -32602},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"login\",\"params\":{\"account\":5,\"password\":\"x\"},\"id\":1}",
         "application/json", 200, -32602},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"login\",\"params\":{\"account\":\"a\\r\\nQUIT\",\"password\":\"x\"},\"id\":1}",
         "application/json", 200, -32602},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"is_online\",\"params\":{\"nicks\":\"alice\"},\"id\":1}", "application/json",
         200, -32602},
        {"account=a&password=b", "application/x-www-form-urlencoded", 415, 0},
        {std::string(8000, '['), "application/json", 413, 0},
    };
    for (const bad_case& c : cases) {
        http_reply r = post_raw(c.body, c.type);
        // Only the first 80 bytes are printed, to keep failure messages short for the 8000-byte
        // body.
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
        if (c.code) {
            json out = json::parse(r.body, nullptr, false);
            ASSERT_FALSE(out.is_discarded()) << r.body;
            EXPECT_EQ(out["error"]["code"], c.code) << c.body.substr(0, 80) << " -> " << r.body;
        }
    }
    EXPECT_EQ(http_request(port, "GET", "/rpc").status, 405);
    EXPECT_EQ(http_request(port, "DELETE", "/metrics").status, 405);
    // A path that climbs out of the web root is answered 404, like any unknown file.
    EXPECT_EQ(http_request(port, "GET", "/../vorn.conf").status, 404);
    EXPECT_EQ(http_request(port, "GET", "/nosuch.js").status, 404);
    // A request from another site's page is refused.
    http_reply foreign = http_request(port, "POST", "/rpc", "{}", {{"Content-Type", "application/json"},
                                                                   {"Origin", "http://evil.example"}});
    // The Origin header names another site, so the request is refused before any JSON is read.
    EXPECT_EQ(foreign.status, 403);

    // A body larger than declared is cut off, not stored.
    int fd = test_support::http_connect(port);
    ASSERT_GE(fd, 0);
    // Chunked encoding gives no Content-Length, so the limit must be enforced while reading. Ten
    // chunks of 1000 bytes total 10,000 bytes, well over max_body 4096.
    test_support::http_send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1000, 'x');
    char size_line[32];
    // The chunk size is written in hex: 1000 becomes "3e8\r\n".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 10; ++i)
        test_support::http_send_all(fd, std::string(size_line) + chunk + "\r\n");
    test_support::http_send_all(fd, "0\r\n\r\n");
    // A reply can only be read once the server answers or closes. The 30-second wait is only an
    // upper bound.
    auto raw = test_support::http_read_all(fd, 30s);
    ::close(fd);
    ASSERT_TRUE(raw);
    EXPECT_EQ(test_support::http_parse(*raw).status, 413);

    // A slow client that never finishes its request is dropped by the idle
    // timeout, and others are served meanwhile.
    int slow = test_support::http_connect(port);
    ASSERT_GE(slow, 0);
    // The headers stop in the middle of a header name and are never finished.
    test_support::http_send_all(slow, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Len");
    // Served while the stalled connection is still open.
    EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
    // The wait ends once the server closes the socket. The configured timeout is 2 seconds.
    auto closed = test_support::http_read_all(slow, 30s);
    ::close(slow);
    EXPECT_TRUE(closed.has_value()) << "the stalled connection was never closed";

    // The link was never disturbed.
    EXPECT_TRUE(hub->sync());
}

// Checks /metrics and /health. "vorn_link_state 3" and "vorn_uplink_reconnects_total 0" are
// checked with their values; the other names are checked only for presence. Each name ends in a
// space, so a longer metric name that begins the same way cannot match.
TEST_F(web_e2e, MetricsAndHealth)
{
    // Gives NickServ one command before the scrape.
    hub->answers(":alice PRIVMSG NickServ :help", ":NickServ NOTICE alice :");
    http_reply m = http_request(port, "GET", "/metrics");
    ASSERT_EQ(m.status, 200);
    EXPECT_NE(m.header("Content-Type").find("text/plain"), std::string::npos);
    for (const char* name : {"vorn_users ", "vorn_channels ", "vorn_servers ", "vorn_accounts ",
                             "vorn_registered_channels ", "vorn_commands_total{service=\"NickServ\"} ",
                             "vorn_command_failures_total{service=\"NickServ\"} ", "vorn_worker_queue_depth ",
                             "vorn_worker_job_seconds_sum ", "vorn_database_write_failures_total ",
                             "vorn_link_state 3", "vorn_uplink_received_bytes_total ", "vorn_uplink_sent_bytes_total ",
                             "vorn_uplink_reconnects_total 0", "process_cpu_seconds_total ",
                             "process_resident_memory_bytes "})
        EXPECT_NE(m.body.find(name), std::string::npos) << name << "\n" << m.body;
    // Three users of the burst plus the bots.
    std::smatch users;
    // The leading newline anchors the match to a line that starts with the metric name.
    ASSERT_TRUE(std::regex_search(m.body, users, std::regex("\nvorn_users ([0-9]+)")));
    EXPECT_GE(std::stoi(users[1]), 3);

    http_reply h = http_request(port, "GET", "/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok\n");

    hub->close_link();
    // Closing the link turns /health into 503. Polling allows for the change to come later.
    ASSERT_TRUE(test_support::wait_until([&] { return http_request(port, "GET", "/health").status == 503; }));
    EXPECT_NE(http_request(port, "GET", "/health").body.find("not linked"), std::string::npos);
}

// Checks that the panel page loads its script from a file and sends a Content-Security-Policy that
// blocks inline scripts.
TEST_F(web_e2e, ThePanelIsServedWithAStrictPolicy)
{
    http_reply page = http_request(port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/panel.js\""), std::string::npos);
    // A tag with a src attribute never reads exactly "<script>", so this only finds inline
    // scripts.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "inline script";
    std::string csp = page.header("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << page.head;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(http_request(port, "GET", "/panel.js").status, 200);
    EXPECT_EQ(http_request(port, "GET", "/panel.css").status, 200);
}

// With request_burst overridden to 10, web_config also sets the refill rate to 1 per second.
class web_limit_e2e : public web_e2e {
protected:
    int request_burst() const override { return 10; }
};

// Forty requests in a row from one address with a burst of 10 and one refill a second. Only about
// ten pass, so at least 20 must be refused with 429.
TEST_F(web_limit_e2e, RequestsPerAddressAreLimited)
{
    int refused = 0;
    for (int i = 0; i < 40; ++i)
        if (http_request(port, "GET", "/health").status == 429)
            ++refused;
    EXPECT_GE(refused, 20);
    // Another address has a bucket of its own.
    EXPECT_EQ(http_request(port, "GET", "/health", {}, {}, "127.0.0.2").status, 200);
    http_reply m = http_request(port, "GET", "/metrics", {}, {}, "127.0.0.2");
    EXPECT_NE(m.body.find("vorn_http_refused_total "), std::string::npos);
    // The refusal counter must be present and not zero.
    EXPECT_EQ(m.body.find("vorn_http_refused_total 0\n"), std::string::npos) << m.body;
}

// Turns the mail block on. The test mailer leaves its messages under the hub's mail directory.
class web_mail_e2e : public web_e2e {
protected:
    bool with_mail() const override { return true; }

    // The cookie of the newest mail that holds one for the account.
    std::string mailed_cookie(const std::string& account, std::size_t mails_before)
    {
        // Stays empty if no matching mail arrives in time. Callers catch this by asserting a size
        // of 10.
        std::string cookie;
        test_support::wait_until([&] {
            std::vector<std::string> mails;
            std::error_code ec;
            // The error_code overload makes a mail directory that does not exist yet give no
            // entries rather than throw.
            for (const auto& e : std::filesystem::directory_iterator(hub->dir() + "/mail", ec))
                if (e.path().filename().string().starts_with("mail."))
                    mails.push_back(e.path().string());
            // `mails_before` skips mails already read. For example, a count of 1 waits for a
            // second file, so the activation cookie is not returned again.
            if (mails.size() <= mails_before)
                return false;
            // Sorted by modification time, so the newest mail comes last.
            std::sort(mails.begin(), mails.end(), [](const std::string& a, const std::string& b) {
                return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
            });
            std::ifstream in(mails.back());
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::smatch m;
            // The cookie is the ten non-space characters after "COOKIE <account> " on their own
            // line.
            if (!std::regex_search(text, m, std::regex("COOKIE " + account + " (\\S{10})\n")))
                return false;
            cookie = m[1];
            return true;
        });
        return cookie;
    }
};

// Registering with an email gives no token. It returns lines about activation, and login is
// refused until the mailed cookie is confirmed.
TEST_F(web_mail_e2e, RegistrationWaitsForTheMailedCookieAndPasswordsAreResetByMail)
{
    json reg = rpc("register", {{"account", "mailer"}, {"password", "M4il-pass"}, {"email", "m@example.org"}});
    ASSERT_TRUE(reg.contains("result")) << reg.dump();
    EXPECT_FALSE(reg["result"].contains("token")) << reg.dump();
    EXPECT_NE(reg["result"]["lines"].dump().find("activate"), std::string::npos) << reg.dump();
    std::string cookie = mailed_cookie("mailer", 0);
    ASSERT_EQ(cookie.size(), 10u);

    EXPECT_TRUE(rpc("login", {{"account", "mailer"}, {"password", "M4il-pass"}}).contains("error"));
    // A wrong cookie gets the same code as a wrong password.
    EXPECT_EQ(rpc("confirm", {{"account", "mailer"}, {"cookie", "wrongcooki"}})["error"]["code"], -32010);
    json confirmed = rpc("confirm", {{"account", "mailer"}, {"cookie", cookie}});
    ASSERT_TRUE(confirmed.contains("result")) << confirmed.dump();
    EXPECT_EQ(confirmed["result"]["token"].get<std::string>().size(), 64u) << confirmed.dump();
    // Web sessions count against the account's login limit, as IRC logins do.
    rpc("logout", {}, confirmed["result"]["token"]);

    // A forgotten password: a cookie by mail, then the new password works.
    json reset = rpc("reset_password", {{"account", "mailer"}, {"password", "N3w-mail-pass"}});
    ASSERT_TRUE(reset.contains("result")) << reset.dump();
    // Passes 1, because the activation mail is already in the directory.
    std::string second = mailed_cookie("mailer", 1);
    ASSERT_EQ(second.size(), 10u);
    json used = rpc("confirm", {{"account", "mailer"}, {"cookie", second}});
    ASSERT_TRUE(used.contains("result")) << used.dump();
    rpc("logout", {}, used["result"]["token"]);
    json login = rpc("login", {{"account", "mailer"}, {"password", "N3w-mail-pass"}});
    EXPECT_TRUE(login.contains("result")) << login.dump();
}

} // namespace
