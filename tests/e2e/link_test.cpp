// The link end to end: a real vorn process against the fixture's hub.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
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

// A line's text ends at its first CR wherever that falls: lines read in one
// block, CRs at every offset within a 16-byte stretch, a CR far from its
// line feed, a CR before the cut of an over-long line.
TEST(LinkE2E, ACarriageReturnEndsTheLineWhereverItFalls)
{
    hub_fixture hub;
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst())) << hub.output();

    std::string block;
    std::vector<std::string> nicks;
    for (std::size_t k = 1; k <= 20; ++k) {
        nicks.push_back("n" + std::string(k - 1, 'x'));
        block += "NICK " + nicks.back() + " 2 1000 +i u h.example leaf.test 0 2130706433 :G\r\n";
    }
    for (std::size_t k = 0; k < nicks.size(); ++k)
        block += ":alice WHOIS services.test " + nicks[k] + "\r" + std::string(k * 3, 'y') + "\n";
    block += ":alice WHOIS services.test bob\r" + std::string(600, 'z') + "\n";
    block += ":alice WHOIS services.test bob\n";
    hub.send_raw(block);
    auto got = hub.sync();
    ASSERT_TRUE(got) << hub.output();

    std::vector<std::string> whois;
    for (const auto& line : *got)
        if (line.find(" 311 ") != std::string::npos || line.find(" 401 ") != std::string::npos)
            whois.push_back(line);
    std::vector<std::string> want;
    for (const auto& nick : nicks)
        want.push_back(":services.test 311 alice " + nick + " u h.example * :G");
    want.push_back(":services.test 311 alice bob bob bob.example * :Bob");
    want.push_back(":services.test 311 alice bob bob bob.example * :Bob");
    EXPECT_EQ(whois, want);
    EXPECT_FALSE(hub.link_closed());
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

// Accepts vorn's next connection, reads its handshake and answers it with
// an ERROR, as a hub that refuses the link does, and closes it.
bool refuse_next_link(hub_fixture& hub, const std::string& error)
{
    if (!hub.accept(30s))
        return false;
    for (int i = 0; i < 4; ++i)
        if (!hub.expect([](const std::string&) { return true; }))
            return false;
    hub.send("ERROR :" + error);
    hub.close_link();
    return true;
}

// An ERROR before the hub's burst has ended is a failed try: retried with
// the pause until the entry's tries run out, and a complete link starts
// the count again.
TEST(LinkE2E, ErrorsDuringTheHandshakeAreRetriedUntilTheTriesRunOut)
{
    hub_options o;
    o.max_tries = 3;
    o.retry_pause = 0;
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(refuse_next_link(hub, "Closing Link: services.test (No C/N lines)")) << i << hub.output();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.output();
    ASSERT_TRUE(hub.sync());
    hub.close_link();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(refuse_next_link(hub, "Closing Link: services.test (No C/N lines)")) << i << hub.output();
    auto status = hub.wait_exit(30s);
    ASSERT_TRUE(status) << hub.output();
    EXPECT_EQ(*status, 1);
    std::string log = hub.output();
    EXPECT_NE(log.find("Disabling uplink hub after 3 failed tries."), std::string::npos) << log;
    EXPECT_NE(log.find("All available uplinks exhausted; giving up."), std::string::npos) << log;
}

// A hub whose connect block for us lacks the hub flag refuses every jupe
// and closes the link. The refused jupe goes and is never sent again, the
// refusal does not count against the entry (here one try only), and the
// operator learns why: from JUPE, in the log and in the debug channel.
TEST(LinkE2E, AJupeTheHubRefusesDoesNotCostTheLink)
{
    hub_options o;
    o.max_tries = 1;
    o.retry_pause = 0;
    o.extra_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "ruvuzo" { "nick" "RuVuzo"; "debug_channel" "#debug"; };
};
)";
    hub_fixture hub(o);
    hub.write_config();
    hub.write_file("nickserv.db", R"("boss" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "1000"; };)");
    hub.start();
    const std::vector<std::string> burst = {"NICK boss 1 1002 +o boss boss.example hub.test 2 2130706435 :Boss"};
    ASSERT_TRUE(hub.accept_link(burst)) << hub.output();
    auto jupe = [&](const std::string& name) {
        return hub.answers(":boss PRIVMSG RuVuzo :jupe " + name + " 5 keep it", ":RuVuzo NOTICE boss :");
    };

    // Made after the burst: the hub refuses it at once.
    EXPECT_EQ(jupe("fake.test"), std::vector<std::string>{"Added new jupe server fake.test."});
    hub.send("ERROR :You're not a hub (introducing fake.test)");
    hub.send("ERROR :Closing Link: services.test[127.0.0.1] (Too many servers)");
    hub.close_link();
    std::size_t seen = hub.received().size();
    ASSERT_TRUE(hub.accept_link(burst)) << hub.output();
    for (std::size_t i = seen; i < hub.received().size(); ++i)
        EXPECT_EQ(hub.received()[i].find("SERVER fake.test"), std::string::npos) << hub.received()[i];
    EXPECT_TRUE(hub.expect_prefix(":RuVuzo NOTICE #debug :The uplink refused jupe \x02" "fake.test\x02 (You're not a hub"))
        << hub.output();
    EXPECT_TRUE(hub.wait_output("Uplink hub refused jupe fake.test (You're not a hub (introducing fake.test))"));

    // No jupe goes to this uplink any more.
    auto refused = jupe("other.test");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("The uplink refused a jupe (You're not a hub (introducing fake.test))", 0), 0u)
        << refused[0];
    hub.send(":boss PRIVMSG RuVuzo :jupe other.test 5 keep it");
    auto after = hub.sync();
    ASSERT_TRUE(after);
    for (const auto& l : *after)
        EXPECT_EQ(l.find(" SERVER "), std::string::npos) << l;

    // A rehash forgets the refusal. A jupe the hub took is in our next
    // burst; refused there, during the handshake, it goes the same way.
    hub.signal(SIGHUP);
    ASSERT_TRUE(hub.wait_output("rehashing"));
    ASSERT_TRUE(hub.sync());
    EXPECT_EQ(jupe("third.test"), std::vector<std::string>{"Added new jupe server third.test."});
    hub.close_link();
    ASSERT_TRUE(hub.accept(30s));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(hub.expect([](const std::string&) { return true; }));
    hub.send("PASS " + o.hub_password + " :TS");
    hub.send("CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE");
    hub.send("SERVER hub.test 1 :Test hub");
    hub.send("SVINFO 3 3 0 :" + std::to_string(std::time(nullptr)));
    ASSERT_TRUE(hub.expect_line(":services.test SERVER third.test 1 :JUPE keep it")) << hub.output();
    hub.send("ERROR :You're not a hub (introducing third.test)");
    hub.close_link();
    seen = hub.received().size();
    ASSERT_TRUE(hub.accept_link(burst)) << hub.output();
    for (std::size_t i = seen; i < hub.received().size(); ++i)
        EXPECT_EQ(hub.received()[i].find("SERVER third.test"), std::string::npos) << hub.received()[i];
    EXPECT_TRUE(hub.running());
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
