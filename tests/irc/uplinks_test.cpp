// The uplink list: loading, selection over the ring, failed connects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "core/ioset.h"
#include "core/logging.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/uplinks.h"
#include "support/blackhole.h"

namespace {

std::vector<unsigned> sleeps;

// A port nothing listens on.
int refused_port()
{
    // Binding with port 0 lets the kernel pick a free port; reading it back with getsockname and
    // then closing the socket leaves a port with no listener, so a connect to it is refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(s);
    return ntohs(sin.sin_port);
}

// A hub's listening socket on 127.0.0.1.
struct listener {
    int fd = -1;
    int port = 0;
    listener()
    {
        // Set up like refused_port's socket but kept open for the object's lifetime, so connects
        // complete and wait in the backlog of 4 until accepted.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(fd, 4);
        socklen_t len = sizeof sin;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~listener() { ::close(fd); }
    // Accepts the waiting connection and reads what was sent on it until
    // the other side closes it.
    std::string accept_and_read_to_end()
    {
        // A failed accept is returned as text, so the caller's string check shows it rather than
        // crashing.
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0)
            return "<no connection>";
        std::string text;
        char buf[4096];
        for (;;) {
            pollfd p{conn, POLLIN, 0};
            // Each wait is bounded at 5 seconds; if the peer neither sends nor closes in that
            // time, the marker "<still open>" is appended instead of hanging the test.
            if (::poll(&p, 1, 5000) <= 0) {
                text += "<still open>";
                break;
            }
            ssize_t n = ::read(conn, buf, sizeof buf);
            // read returns 0 once the peer closes, which ends the loop with everything sent so
            // far.
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(conn);
        return text;
    }
};

class UplinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sleeps.clear();
        // Pauses grow with cycles over the list, so the count is reset before each test to make
        // the first pause 0 again.
        uplink_reset_cycles();
        saved_sleep = uplink_sleep;
        // A lambda with no captures converts to the plain function pointer uplink_sleep holds; the
        // old pointer is saved for TearDown.
        uplink_sleep = [](unsigned s) { sleeps.push_back(s); };
        // The pid in the file name keeps test processes running at once from sharing one config
        // file.
        path = (std::filesystem::temp_directory_path() / ("vorn-uplinks-" + std::to_string(::getpid()) + ".conf")).string();
    }
    void TearDown() override
    {
        // The list is freed, the real sleep restored and the file deleted, so the next test loads
        // from scratch.
        uplinks_cleanup();
        uplink_sleep = saved_sleep;
        std::remove(path.c_str());
    }
    void load(const std::string& text)
    {
        // The temporary ofstream is destroyed at the end of the statement, so the file is flushed
        // and closed before conf_read opens it.
        std::ofstream(path) << text;
        ASSERT_TRUE(conf_read(path));
        uplinks_load();
    }
    static std::string entry(const char* name, const char* host, int port, const char* extra = "")
    {
        // For example entry("a", "h", 1) gives "a" { "address" "h"; "port" "1";  }; with any extra
        // keys placed before the closing brace.
        return std::string("\"") + name + "\" { \"address\" \"" + host + "\"; \"port\" \"" + std::to_string(port) +
               "\"; " + extra + " };\n";
    }
    std::string path;
    void (*saved_sleep)(unsigned) = nullptr;
};

TEST_F(UplinksTest, ListRunsInReverseKeyOrderAndFailedConnectsDisable)
{
    int port = refused_port();
    load("\"uplinks\" {\n" + entry("alpha", "127.0.0.1", port) + entry("beta", "127.0.0.1", port) + "};\n");
    ASSERT_NE(current_uplink(), nullptr);
    // Entries are tried in reverse key order, so beta, the later key, is chosen first.
    EXPECT_EQ(current_uplink()->name, "beta");
    // Lookup ignores letter case and returns null for an unknown name.
    EXPECT_EQ(uplink_find("ALPHA")->name, "alpha");
    EXPECT_EQ(uplink_find("gamma"), nullptr);
    sleeps.clear();
    // Three refused connects each return 0; with no max_tries set, the third disables beta with
    // tries at 3, and the choice moves on to alpha.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(uplink_connect(), 0);
    EXPECT_TRUE(uplink_find("beta")->is_disabled);
    EXPECT_EQ(uplink_find("beta")->tries, 3);
    // Pauses of 2 seconds before the repeated attempts.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2u), 2);
    EXPECT_EQ(current_uplink()->name, "alpha");
}

TEST_F(UplinksTest, MaxTriesZeroNeverDisables)
{
    // max_tries 0 removes the limit: six refusals leave the entry enabled with a count of 6.
    load("\"uplinks\" {\n" + entry("only", "127.0.0.1", refused_port(), "\"max_tries\" \"0\";") + "};\n");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(uplink_connect(), 0);
    EXPECT_FALSE(current_uplink()->is_disabled);
    EXPECT_EQ(current_uplink()->tries, 6);
}

TEST_F(UplinksTest, RetryPauseAndQueueLimitAreRead)
{
    struct read_case {
        const char* keys;
        unsigned pause;
        std::size_t queue;
    };
    // Worked cases: no keys give a 2-second pause and the default queue; "32m" is 32 << 20 bytes;
    // "1m30s" is 90 seconds and "1k" is raised to the minimum; the unreadable "lots" falls back to
    // the default.
    const read_case cases[] = {
        {"", 2, UPLINK_MAX_QUEUE_DEFAULT},
        {"\"retry_pause\" \"0\"; \"max_queue\" \"32m\";", 0, 32u << 20},
        {"\"retry_pause\" \"1m30s\"; \"max_queue\" \"1k\";", 90, UPLINK_MAX_QUEUE_MIN},
        {"\"max_queue\" \"lots\";", 2, UPLINK_MAX_QUEUE_DEFAULT},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.keys);
        // max_tries 0 keeps the single entry enabled, so both attempts in each case run against
        // it.
        std::string keys = std::string("\"max_tries\" \"0\"; ") + c.keys;
        load("\"uplinks\" {\n" + entry("only", "127.0.0.1", refused_port(), keys.c_str()) + "};\n");
        EXPECT_EQ(current_uplink()->max_queue, c.queue);
        sleeps.clear();
        EXPECT_EQ(uplink_connect(), 0);
        EXPECT_EQ(uplink_connect(), 0);
        // Only the repeated attempt pauses.
        EXPECT_EQ(sleeps, std::vector<unsigned>{c.pause});
    }
}

TEST_F(UplinksTest, CyclePausesGrowUntilAPingResetsThem)
{
    // With one entry, each select with no name starts a new cycle of the list, and each cycle's
    // pause is recorded.
    load("\"uplinks\" {\n" + entry("only", "127.0.0.1", 6667) + "};\n");
    sleeps.clear();
    for (int i = 0; i < 5; ++i)
        uplink_select(nullptr);
    // The load made the first cycle (no pause); then 0, 5, 5, 10, 10.
    EXPECT_EQ(sleeps, (std::vector<unsigned>{0, 5, 5, 10, 10}));
    // Resetting the cycle count, as a ping does, brings the next pause back to 0.
    uplink_reset_cycles();
    sleeps.clear();
    uplink_select(nullptr);
    EXPECT_EQ(sleeps, (std::vector<unsigned>{0}));
}

TEST_F(UplinksTest, EnabledSwitchWordsAndReloadKeepingTheLink)
{
    // "disabled" switches a off and "on" keeps b on; b is chosen, and its two passwords are read
    // as separate keys.
    load("\"uplinks\" {\n" + entry("a", "hub.example", 7000, "\"enabled\" \"disabled\";") +
         entry("b", "hub2.example", 7001, "\"enabled\" \"on\"; \"password\" \"pw\"; \"uplink_password\" \"up\";") + "};\n");
    ASSERT_EQ(current_uplink()->name, "b");
    EXPECT_TRUE(uplink_find("a")->is_disabled);
    EXPECT_EQ(current_uplink()->password, "pw");
    EXPECT_EQ(current_uplink()->uplink_password, "up");
    // Marking b as linked with one try shows what a reload carries over.
    current_uplink()->state = LINK_BURST_DONE;
    current_uplink()->tries = 1;
    // Same host (other letter case) and port under a new name: the link stays.
    load("\"uplinks\" {\n" + entry("renamed", "HUB2.example", 7001) + "};\n");
    ASSERT_NE(current_uplink(), nullptr);
    // The entry takes the new name, while state and tries come from the matched old entry.
    EXPECT_EQ(current_uplink()->name, "renamed");
    EXPECT_EQ(current_uplink()->state, LINK_BURST_DONE);
    EXPECT_EQ(current_uplink()->tries, 1);
}

// "tls" is read with the other keys: a record that cannot verify the peer
// takes the entry out of use (and alone, ends the process); a rehash
// carries the link and its state, and the new settings serve the next
// connect.
TEST_F(UplinksTest, TlsRecordsAreReadWithTheEntry)
{
    // A pin of 64 hex characters is read as 32 bytes, each 0xaa.
    const std::string pin = std::string("\"fingerprint\" \"") + std::string(64, 'a') + "\";";
    load("\"uplinks\" {\n" + entry("a", "hub.example", 7000, "\"tls\" { };") +
         entry("b", "hub2.example", 7001, ("\"tls\" { " + pin + " };").c_str()) + "};\n");
    ASSERT_EQ(current_uplink()->name, "b");
    ASSERT_TRUE(current_uplink()->tls);
    ASSERT_EQ(current_uplink()->tls->settings().fingerprints.size(), 1u);
    EXPECT_EQ(current_uplink()->tls->settings().fingerprints[0], std::string(32, '\xaa'));
    // An empty tls block gives nothing to verify the peer with, so a is out of use and holds no
    // TLS settings.
    EXPECT_TRUE(uplink_find("a")->is_disabled);
    EXPECT_FALSE(uplink_find("a")->tls);
    current_uplink()->state = LINK_BURST_DONE;
    // A reload with tls off keeps the link state and drops the TLS settings.
    load("\"uplinks\" {\n" + entry("b", "hub2.example", 7001, "\"tls\" \"off\";") + "};\n");
    EXPECT_EQ(current_uplink()->state, LINK_BURST_DONE);
    EXPECT_FALSE(current_uplink()->tls);
    current_uplink()->state = LINK_DOWN;

    // As the only entry, one whose TLS record cannot verify the peer leaves nothing enabled, so
    // the load ends the process with code 1.
    EXPECT_EXIT(load("\"uplinks\" {\n" + entry("a", "h", 1, "\"tls\" \"yes\";") + "};\n"),
                testing::ExitedWithCode(1), "No uplinks enabled; giving up.");
}

// The clock stands still while the loop reconnects (nothing else sets it),
// so the connect must set it: the handshake's SVINFO carries it, and a hub
// refuses a time far from its own.
TEST_F(UplinksTest, HandshakeCarriesTheTimeOfTheConnect)
{
    listener hub;
    // max_tries 0 keeps the entry in use whatever the connect does.
    load("\"uplinks\" {\n" + entry("hub", "127.0.0.1", hub.port, "\"max_tries\" \"0\";") + "};\n");
    current_time = std::time(nullptr) - 129;   // the last pass before a hub outage
    emit_capture cap;
    // The SVINFO time must fall between the wall clock read just before the connect and just after
    // it, not the stale current_time.
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(uplink_connect(), 1);
    std::string svinfo;
    for (const std::string& line : cap.lines)
        if (line.rfind("SVINFO 3 3 0 :", 0) == 0)
            svinfo = line;
    ASSERT_FALSE(svinfo.empty());
    // The prefix "SVINFO 3 3 0 :" is 14 characters long, so the number starts at offset 14.
    long long sent = std::atoll(svinfo.c_str() + 14);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, std::time(nullptr));
    EXPECT_GE(current_time, before);
    uplink_drop();
    EXPECT_FALSE(uplink_connected());
}

// What a failed attempt logs, and that only a completed connection is
// reported as established.
TEST_F(UplinksTest, FailedConnectsNameTheirCause)
{
    // The expected cause for the hole's port is ETIMEDOUT, so only the connect bound ends that
    // attempt.
    test_support::blackhole_port hole;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // The resolver's own answer for the invalid name sets the expected text; if the name resolves,
    // or fails with EAI_SYSTEM, the expected text is empty and only the general checks run.
    int gai = getaddrinfo("no-such-host.invalid", "6667", &hints, &res);
    if (res)
        freeaddrinfo(res);
    struct failure_case {
        std::string host;
        int port;
        std::string expected;
    } cases[] = {
        {"no-such-host.invalid", 6667,
         gai && gai != EAI_SYSTEM ? std::string(gai_strerror(gai)) + " (" + std::to_string(gai) + ")" : ""},
        {"127.0.0.1", refused_port(), std::string(std::strerror(ECONNREFUSED)) + " (" + std::to_string(ECONNREFUSED) + ")"},
        {"127.0.0.1", hole.port(), std::string(std::strerror(ETIMEDOUT)) + " (" + std::to_string(ETIMEDOUT) + ")"},
    };
    int saved_bound = ioset_connect_timeout_ms;
    // A 300 ms connect bound keeps the timeout case short; the old value is put back after the
    // loop.
    ioset_connect_timeout_ms = 300;
    log_shutdown();   // messages go to standard error
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        // Each case reloads a single entry with no try limit, so tries starts over and must read 1
        // after one attempt.
        load("\"uplinks\" {\n" + entry("hub", c.host.c_str(), c.port, "\"max_tries\" \"0\";") + "};\n");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(uplink_connect(), 0);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Connection to server established."), std::string::npos) << err;
        // The logged error must carry the real cause, never an error number of 0.
        EXPECT_EQ(err.find("Success (0)"), std::string::npos) << err;
        if (!c.expected.empty()) {
            EXPECT_NE(err.find("error: Connection to uplink failed: " + c.expected + "\n"), std::string::npos) << err;
        }
        EXPECT_FALSE(uplink_connected());
        EXPECT_EQ(current_uplink()->tries, 1);
    }
    ioset_connect_timeout_ms = saved_bound;
}

// Moving to another uplink while linked (an operator's jump: select, then
// squit "Reconnecting."): the squit goes out on the link it ends, the entry
// that owned that link is reset, and the next connect reaches the new
// choice. Back and forth, so a stale entry would show up on the way back.
TEST_F(UplinksTest, JumpingResetsTheEntryThatOwnedTheLink)
{
    // The SQUIT sender needs the services' own server in the network state and the self name as
    // its source.
    network_state_init();
    network_state_clear();
    set_self_name("services.test");
    current_time = std::time(nullptr);
    services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Test services");
    listener alpha, beta;
    load("\"uplinks\" {\n" + entry("alpha", "127.0.0.1", alpha.port) + entry("beta", "127.0.0.1", beta.port) +
         "};\n");
    ASSERT_EQ(current_uplink()->name, "beta");
    ASSERT_EQ(uplink_connect(), 1);
    // Index step is the hub now linked and step + 1 the one jumped to, so four entries cover three
    // jumps: beta to alpha, back to beta, then to alpha again.
    listener* hubs[] = {&beta, &alpha, &beta, &alpha};
    const char* names[] = {"beta", "alpha", "beta", "alpha"};
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        uplink_entry* linked = current_uplink();
        ASSERT_EQ(linked->name, names[step]);
        linked->state = LINK_BURST_DONE;   // the uplink's burst has ended
        uplink_select(names[step + 1]);
        // The SQUIT is written before the link closes, so it reaches the hub being left.
        squit_services("Reconnecting.", nullptr);
        std::string wire = hubs[step]->accept_and_read_to_end();
        std::string squit = ":services.test SQUIT services.test 0 :Reconnecting.\n";
        ASSERT_NE(wire.find(squit), std::string::npos) << wire;
        // The first and last match being at the same place means the SQUIT went out exactly once.
        EXPECT_EQ(wire.find(squit), wire.rfind(squit)) << wire;
        // The old entry is reset to down, and the chosen one stays down until the next connect.
        EXPECT_EQ(linked->state, LINK_DOWN);
        EXPECT_EQ(uplink_find(names[step + 1])->state, LINK_DOWN);
        EXPECT_FALSE(uplink_connected());
        EXPECT_EQ(current_uplink()->name, names[step + 1]);
        ASSERT_EQ(uplink_connect(), 1);
    }
    uplink_drop();
    network_state_clear();
}

TEST_F(UplinksTest, GivingUp)
{
    // Each exit path runs in its own death test: no uplinks block, every entry switched off, every
    // entry used up, and too many cycles.
    EXPECT_EXIT(load("\"server\" { };\n"), testing::ExitedWithCode(1), "No uplinks configured; giving up.");
    EXPECT_EXIT(load("\"uplinks\" {\n" + entry("a", "h", 1, "\"enabled\" \"0\";") + "};\n"), testing::ExitedWithCode(1),
                "No uplinks enabled; giving up.");
    EXPECT_EXIT(
        {
            load("\"uplinks\" {\n" + entry("a", "127.0.0.1", refused_port()) + "};\n");
            for (int i = 0; i < 4; ++i)
                uplink_connect();
        },
        testing::ExitedWithCode(1), "All available uplinks exhausted; giving up.");
    EXPECT_EXIT(
        {
            load("\"server\" { \"max_cycles\" \"2\"; };\n\"uplinks\" {\n" + entry("a", "h", 1) + "};\n");
            uplink_select(nullptr);
        },
        testing::ExitedWithCode(1), "Maximum uplink list cycles exceeded; giving up.");
}

} // namespace
