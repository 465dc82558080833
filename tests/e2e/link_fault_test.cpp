// Fault trials for the link: a hub that drops the connection at every point
// of the handshake and burst, and a hub that stops reading. The daemon must
// neither hang nor crash, no timer of a dead link may act on the next one,
// and the link must come back.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Answers vorn's pings for a while; returns false if vorn squits or drops
// the link meanwhile.
bool link_stays_up(hub_fixture& hub, std::chrono::milliseconds how_long)
{
    auto until = std::chrono::steady_clock::now() + how_long;
    std::size_t seen = hub.received().size();
    while (std::chrono::steady_clock::now() < until) {
        hub.collect(200ms);
        const auto& got = hub.received();
        for (; seen < got.size(); ++seen) {
            const std::string& line = got[seen];
            if (line.find(" SQUIT ") != std::string::npos)
                return false;
            if (line.rfind("PING :", 0) == 0)
                hub.send(":" + hub.options().hub_name + " PONG " + hub.options().hub_name + " :" + line.substr(6));
        }
        if (hub.link_closed())
            return false;
    }
    return true;
}

TEST(LinkFault, HubDropsTheLinkAtEveryPointOfHandshakeAndBurst)
{
    hub_options o;
    o.max_tries = 50;
    o.retry_pause = 0;
    o.ping_freq = 1;
    o.ping_timeout = 2;
    hub_fixture hub(o);
    hub.write_config();
    hub.start();

    std::vector<std::string> script = {
        "PASS " + o.hub_password + " :TS",
        "CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE",
        "SERVER " + o.hub_name + " 1 :Test hub",
        "SVINFO 3 3 0 :" + std::to_string(std::time(nullptr)),
        "BURST",
    };
    for (const auto& line : small_network_burst(o))
        script.push_back(line);
    script.push_back("PING :" + o.hub_name);

    // Point -1: drop before reading anything; point k: after sending the
    // first k lines of the hub's side.
    for (int cut = -1; cut <= static_cast<int>(script.size()); ++cut) {
        ASSERT_TRUE(hub.accept(30s)) << "no reconnection after a drop at point " << cut << "\n" << hub.output();
        if (cut >= 0) {
            for (int i = 0; i < 4; ++i)
                ASSERT_TRUE(hub.expect([](const std::string&) { return true; }, 20s)) << "point " << cut;
            for (int i = 0; i < cut; ++i)
                hub.send(script[static_cast<std::size_t>(i)]);
            hub.collect(100ms);
        }
        hub.close_link();
        ASSERT_TRUE(hub.running()) << "vorn ended after a drop at point " << cut << "\n" << hub.output();
    }

    // The link comes back whole, and no timer of the dropped links squits it.
    ASSERT_TRUE(hub.accept_link(small_network_burst(o), 30s)) << hub.output();
    EXPECT_TRUE(link_stays_up(hub, 5s)) << hub.output();
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
    EXPECT_TRUE(hub.running());
}

TEST(LinkFault, HubThatStopsReadingDoesNotHangTheDaemon)
{
    hub_options o;
    o.ping_freq = 2;
    o.ping_timeout = 2;
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.output();

    // Ask for far more replies than the socket buffers hold, and read none.
    std::string flood;
    for (int i = 0; i < 20000; ++i)
        flood += ":alice PRIVMSG nobody" + std::to_string(i) + " :are you there?\n";
    for (int round = 0; round < 10; ++round)
        hub.send_raw(flood);

    // Silence from the hub: vorn gives up on the link by its ping timeout
    // and connects again; the old connection is closed without hanging.
    ASSERT_TRUE(hub.accept_link(small_network_burst(o), 60s)) << hub.output();
    EXPECT_TRUE(hub.running());
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
}

// A hub that stops reading while we have much to say: the output queue
// stops at the entry's "max_queue", the link counts as dead, and vorn
// closes it and links again at once, long before any ping timeout.
TEST(LinkFault, FullOutputQueueDropsTheLink)
{
    hub_options o;
    o.uplink_extra = "        \"max_queue\" \"64k\";\n";
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.output();

    std::string flood;
    for (int i = 0; i < 20000; ++i)
        flood += ":alice PRIVMSG nobody" + std::to_string(i) + " :are you there?\n";
    for (int round = 0; round < 10 && !hub.wait_output("dropping the link", 0ms); ++round)
        hub.send_raw(flood);

    ASSERT_TRUE(hub.accept_link(small_network_burst(o), 30s)) << hub.output();
    EXPECT_TRUE(hub.wait_output("of our output unread (max_queue is 65536); dropping the link.")) << hub.output();
    EXPECT_TRUE(hub.running());
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
}

// A hub outage with max_tries 0: vorn retries until the hub is back and
// relinks cleanly. Nothing else sets the clock while it retries, so the
// handshake must set it: an SVINFO as old as the outage makes a real hub
// close the link ("Excessive TS delta") and disable the entry.
TEST(LinkFault, HubOutageEndsInARelinkWithTheCurrentTime)
{
    hub_options o;
    o.max_tries = 0;
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.output();

    hub.stop_listening();
    auto refusals = [&] {
        std::string out = hub.output();
        int n = 0;
        for (std::size_t at = 0; (at = out.find("Connection to uplink failed", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // Three refused attempts, 2 seconds apart: an outage of about 5 seconds.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (refusals() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(refusals(), 3) << hub.output();
    std::time_t back = std::time(nullptr);
    ASSERT_TRUE(hub.listen_again());

    std::size_t seen = hub.received().size();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o), 20s)) << hub.output();
    std::string svinfo;
    for (std::size_t i = seen; i < hub.received().size() && svinfo.empty(); ++i)
        if (hub.received()[i].rfind("SVINFO 3 3 0 :", 0) == 0)
            svinfo = hub.received()[i];
    ASSERT_FALSE(svinfo.empty());
    long long ts = std::atoll(svinfo.c_str() + 14);
    EXPECT_GE(ts, static_cast<long long>(back)) << "SVINFO is " << back - ts << " s old";
    EXPECT_LE(ts, static_cast<long long>(std::time(nullptr)));

    EXPECT_TRUE(link_stays_up(hub, 1s)) << hub.output();
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
    EXPECT_TRUE(hub.running());
}

} // namespace
