// The operator service's watchers and searches end to end: a quiet burst,
// clone warnings and the clone G-line against the allowance of an untrusted
// and a trusted address, a join flood that moderates a big channel once,
// TRACE and CSEARCH, gags that silence a user (one of two covering gags
// lifted keeps the gag), and "ruvuzo.db" across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using lines = std::vector<std::string>;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "ruvuzo" { "nick" "RuVuzo"; "alert_channel" "#alerts"; };
};
)";

const char* const nickserv_db = R"(
"boss" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "900"; };
)";

// An IPv4 address as the decimal number NICK lines carry.
std::string nick_ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return std::to_string((unsigned long)a << 24 | b << 16 | c << 8 | d);
}

std::string nick_line(const std::string& nick, const std::string& host, const std::string& ip)
{
    return "NICK " + nick + " 1 1010 +i " + nick + " " + host + " hub.test 0 " + ip + " :Client " + nick;
}

std::size_t count_with(const lines& ls, std::string_view text)
{
    return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class ruvuzo_core_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
    }

    void start_and_link(std::vector<std::string> burst = {})
    {
        burst.insert(burst.begin(), "NICK boss 1 1002 +o boss boss.example hub.test 2 2130706435 :Boss");
        hub->start();
        ASSERT_TRUE(hub->accept_link(burst)) << hub->output();
        ASSERT_TRUE(hub->sync());
    }

    std::pair<lines, lines> ask(const std::string& text)
    {
        hub->send(":boss PRIVMSG RuVuzo :" + text);
        auto got = hub->sync();
        EXPECT_TRUE(got) << text;
        std::pair<lines, lines> out;
        const std::string prefix = ":RuVuzo NOTICE boss :";
        for (const auto& l : got ? *got : lines{}) {
            if (l.rfind(prefix, 0) == 0)
                out.first.push_back(l.substr(prefix.size()));
            else
                out.second.push_back(l);
        }
        return out;
    }

    // Sends the lines and returns what vorn sent in answer.
    lines send_all(const std::vector<std::string>& ls)
    {
        for (const auto& l : ls)
            hub->send(l);
        auto got = hub->sync();
        EXPECT_TRUE(got);
        return got ? *got : lines{};
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(ruvuzo_core_e2e, clones_floods_searches_gags_and_restart)
{
    // The burst brings seven clients from one address and a channel of 60:
    // nothing fires for them.
    std::vector<std::string> burst;
    for (int i = 0; i < 7; ++i)
        burst.push_back(nick_line("old" + std::to_string(i), "old.example", nick_ip(10, 30, 0, 1)));
    std::string members;
    for (int i = 0; i < 60; ++i) {
        burst.push_back(nick_line("m" + std::to_string(i), "m.example.net", nick_ip(10, 31, 0, std::uint8_t(i + 1))));
        members += (i ? " m" : "m") + std::to_string(i);
    }
    burst.push_back(":hub.test SJOIN 900 #big +nt :" + members);
    start_and_link(burst);
    for (const auto& l : hub->received()) {
        EXPECT_EQ(l.find("AKILL"), std::string::npos) << l;
        EXPECT_EQ(l.find("maximum permitted"), std::string::npos) << l;
        EXPECT_EQ(l.find("flood"), std::string::npos) << l;
    }

    // An untrusted address: the fifth client warns all five, the sixth
    // brings the G-line.
    std::vector<std::string> five;
    for (int i = 1; i <= 5; ++i)
        five.push_back(nick_line("c" + std::to_string(i), "c.example", nick_ip(10, 20, 0, 1)));
    lines got = send_all(five);
    EXPECT_EQ(count_with(got, "WARNING: You have connected the maximum permitted number of clients"), 5u);
    got = send_all({nick_line("c6", "c.example", nick_ip(10, 20, 0, 1))});
    ASSERT_EQ(count_with(got, "AKILL"), 1u);
    EXPECT_EQ(count_with(got, ":services.test AKILL 10.20.0.1 * 3600 RuVuzo "), 1u);
    EXPECT_EQ(count_with(got, ":AUTO Excessive connections from a single host."), 1u);

    // A trusted address with a higher limit is not.
    EXPECT_EQ(ask("addtrust 10.40.0.1 8 0 office").first, lines{"Added trusted hosts to the trusted-hosts list."});
    std::vector<std::string> seven;
    for (int i = 1; i <= 7; ++i)
        seven.push_back(nick_line("t" + std::to_string(i), "t.example", nick_ip(10, 40, 0, 1)));
    got = send_all(seven);
    EXPECT_EQ(count_with(got, "AKILL"), 0u);
    EXPECT_EQ(count_with(got, "maximum permitted"), 0u);

    // A join flood: 25 joins at once to the channel of 60.
    std::vector<std::string> joins;
    for (int i = 0; i < 25; ++i)
        joins.push_back(nick_line("j" + std::to_string(i), "j.example", "0"));
    send_all(joins);
    joins.clear();
    for (int i = 0; i < 25; ++i)
        joins.push_back(":j" + std::to_string(i) + " SJOIN 900 #big");
    got = send_all(joins);
    EXPECT_EQ(count_with(got, "+mD"), 1u);
    EXPECT_EQ(count_with(got, ":RuVuzo NOTICE #alerts :Warning: Possible join flood in #big (currently "), 1u);
    EXPECT_EQ(count_with(got, "channel moderated)."), 1u);
    EXPECT_EQ(count_with(got, "NOTICE #big :This channel has been temporarily moderated"), 1u);

    // Searches.
    EXPECT_EQ(ask("trace print nick c1 ident c? host *.example ip 10.20.0.0/16").first,
              (lines{"The following users were found:", "c1!c1@c.example", "Found 1 matches."}));
    EXPECT_EQ(ask("trace count nick t* host t.example").first, lines{"Found 7 matches."});
    EXPECT_EQ(ask("trace count nick c? ident c? ip 10.20.0.1 clones 6").first, lines{"Found 6 matches."});
    EXPECT_EQ(ask("trace count clones 7 ip 10.30.0.1").first, lines{"Found 7 matches."});
    EXPECT_EQ(ask("trace print access 600").first, lines{"600 is an invalid search criteria."});
    EXPECT_EQ(ask("csearch print users >50").first,
              (lines{"The following channels were found:", "#big [86 users] +mtnD ", "Found 1 matches."}));

    // Gags: a gagged user gets no answer; lifting one of two covering gags
    // keeps the gag, lifting the other ends it.
    send_all({nick_line("gagme", "gag.example", nick_ip(10, 50, 0, 1))});
    EXPECT_EQ(hub->answers(":gagme PRIVMSG NickServ :help register", ":NickServ NOTICE gagme :").empty(), false);
    EXPECT_EQ(ask("gag *!*@gag.example 1h quiet").first, lines{"Gagged *!*@gag.example, affecting 1 users."});
    EXPECT_EQ(ask("gag gagme!*@* 0 also").first, lines{"Gagged gagme!*@*, affecting 1 users."});
    EXPECT_TRUE(hub->answers(":gagme PRIVMSG NickServ :help register", ":NickServ NOTICE gagme :").empty());
    EXPECT_EQ(ask("ungag gagme!*@*").first, lines{"Ungagged gagme!*@*."});
    EXPECT_TRUE(hub->answers(":gagme PRIVMSG NickServ :help register", ":NickServ NOTICE gagme :").empty());

    // ruvuzo.db carries trusts and gags across a restart.
    hub->signal(SIGQUIT);
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    std::string db = hub->read_file("ruvuzo.db");
    EXPECT_NE(db.find("\"trusted\""), std::string::npos) << db;
    EXPECT_NE(db.find("\"10.40.0.1\""), std::string::npos) << db;
    EXPECT_NE(db.find("\"*!*@gag.example\""), std::string::npos) << db;
    start_and_link({nick_line("gagme", "gag.example", nick_ip(10, 50, 0, 1))});
    auto stats = ask("stats trusted 10.40.0.1").first;
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].rfind("10.40.0.1 (limit 8; set ", 0), 0u) << stats[0];
    EXPECT_TRUE(hub->answers(":gagme PRIVMSG NickServ :help register", ":NickServ NOTICE gagme :").empty());
    EXPECT_EQ(ask("ungag *!*@gag.example").first, lines{"Ungagged *!*@gag.example, affecting 1 users."});
    EXPECT_FALSE(hub->answers(":gagme PRIVMSG NickServ :help register", ":NickServ NOTICE gagme :").empty());
}

} // namespace
