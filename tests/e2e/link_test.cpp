// The link end to end: a real vorn process against the fixture's hub.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

TEST(LinkE2E, HandshakeBurstAndQueries)
{
    hub_fixture hub;
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst())) << hub.output();
    const auto& got = hub.received();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], "PASS linkpass :TS");
    EXPECT_EQ(got[1], "CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE");
    EXPECT_EQ(got[2], "SERVER services.test 1 :Test services");
    EXPECT_EQ(got[3].rfind("SVINFO 3 3 0 :", 0), 0u);
    // Our burst came in answer to the hub's SVINFO.
    EXPECT_NE(std::find(got.begin(), got.end(), "BURST"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "BURST 0"), got.end());

    hub.send("PING :hub.test");
    EXPECT_TRUE(hub.expect_line(":services.test PONG services.test :hub.test"));
    hub.send(":alice VERSION :services.test");
    EXPECT_TRUE(hub.expect_prefix(":services.test 351 alice vorn."));
    hub.send(":alice ADMIN :services.test");
    EXPECT_TRUE(hub.expect_line(":services.test 256 alice :Administrative info about services.test"));
    EXPECT_TRUE(hub.expect_line(":services.test 257 alice :Test network"));
    EXPECT_TRUE(hub.expect_line(":services.test 258 alice :Admin line two"));
    EXPECT_TRUE(hub.expect_line(":services.test 259 alice :admin@example.test"));
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
    hub.send(":alice PRIVMSG nobody :hello");
    EXPECT_TRUE(hub.expect_line(":services.test 401 alice nobody@services.test :No such nick"));

    // A 600-byte line whose tail reads like a squit is one (cut) line.
    std::string longline = ":alice PRIVMSG #chan :" + std::string(600 - 22 - 17, 'x') + "SQUIT hub.test :x";
    ASSERT_EQ(longline.size(), 600u);
    hub.send(longline);
    auto after = hub.sync();
    ASSERT_TRUE(after) << hub.output();
    EXPECT_FALSE(hub.link_closed());
    EXPECT_TRUE(hub.wait_output("over-long line"));

    // SIGHUP with the same host and port keeps the link.
    hub.signal(SIGHUP);
    EXPECT_TRUE(hub.wait_output("rehashing"));
    ASSERT_TRUE(hub.sync()) << hub.output();
    EXPECT_FALSE(hub.link_closed());

    // SIGQUIT squits: our users quit first (none here), then SQUIT.
    hub.signal(SIGQUIT);
    EXPECT_TRUE(hub.expect_line(":services.test SQUIT services.test 0 :Exiting on signal from console."));
    EXPECT_EQ(hub.wait_exit(), 0);
}

// SIGTERM, as a service manager stops a daemon, is served like SIGQUIT:
// the squit goes out, the databases are written, the pid file goes, and
// the status is 0.
TEST(LinkE2E, TerminateSquitsWritesDatabasesAndExits)
{
    hub_fixture hub;
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst())) << hub.output();
    ASSERT_FALSE(hub.read_file("vorn.pid").empty());
    ASSERT_FALSE(std::filesystem::exists(hub.path("modcmd.db")));
    hub.signal(SIGTERM);
    EXPECT_TRUE(hub.expect_line(":services.test SQUIT services.test 0 :Exiting on signal from console."));
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_TRUE(hub.wait_output("Terminated -- exiting."));
    EXPECT_TRUE(hub.wait_output("Wrote modcmd database to disk."));
    EXPECT_FALSE(hub.read_file("modcmd.db").empty());
    EXPECT_FALSE(std::filesystem::exists(hub.path("vorn.pid")));
}

TEST(LinkE2E, PingTimeoutSquitsAndReconnects)
{
    hub_options o;
    o.ping_freq = 1;
    o.ping_timeout = 1;
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.output();
    // Silence: vorn pings, gets nothing, and gives up on the link.
    EXPECT_TRUE(hub.expect_line("PING :services.test", 10s));
    EXPECT_TRUE(hub.expect_line(":services.test SQUIT services.test 0 :Ping timeout.", 10s));
    EXPECT_TRUE(hub.wait_closed(10s));
    // A fresh handshake on a new connection.
    ASSERT_TRUE(hub.accept_link(small_network_burst(o), 15s)) << hub.output();
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
}

TEST(LinkE2E, RefusedPortThreeTimesGivesUp)
{
    hub_fixture hub;
    // Point the uplink at a port where nothing listens.
    std::string conf = hub.config_text();
    std::string port = "\"port\" \"" + std::to_string(hub.port()) + "\"";
    int dead = [] {
        hub_fixture probe;
        return probe.port();
    }();
    conf.replace(conf.find(port), port.size(), "\"port\" \"" + std::to_string(dead) + "\"");
    hub.write_config(conf);
    hub.start();
    auto status = hub.wait_exit(30s);
    ASSERT_TRUE(status) << hub.output();
    EXPECT_EQ(*status, 1);
    std::string log = hub.output();
    EXPECT_NE(log.find("All available uplinks exhausted; giving up."), std::string::npos) << log;
}

TEST(LinkE2E, WrongHubPasswordIsRefused)
{
    hub_options o;
    o.hub_password = "wrong";
    hub_fixture hub(o);
    hub_options expect_opts = o;
    std::string conf = hub.config_text();
    std::string wrong = "\"uplink_password\" \"wrong\"";
    conf.replace(conf.find(wrong), wrong.size(), "\"uplink_password\" \"right\"");
    hub.write_config(conf);
    hub.start();
    ASSERT_TRUE(hub.accept());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(hub.expect([](const std::string&) { return true; }));
    hub.send("PASS wrong :TS");
    hub.send("SERVER hub.test 1 :Test hub");
    EXPECT_TRUE(hub.expect_line(":services.test SQUIT services.test 0 :Incorrect password received."));
    EXPECT_TRUE(hub.wait_closed());
}

} // namespace
