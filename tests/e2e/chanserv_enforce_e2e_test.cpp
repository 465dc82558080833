// Channel enforcement and bans end to end: a real vorn process loads a
// registered channel with a mode lock, topic mask, greeting, dynamic limit
// and stored bans; the hub's burst puts users in it (and nothing is
// enforced while it lasts), then joins, mode changes, topic changes, CTCPs
// and the ban commands run through the fixture's hub.
#include <gtest/gtest.h>

#include <ctime>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "chanserv" { "nick" "ChanServ"; "adjust_delay" "1s"; "adjust_threshold" "3"; };
};
)";

const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; };
"dave" { "id" "4"; "passwd" "x"; "register" "1000"; };
)";

std::string chanserv_db()
{
    std::string soon = std::to_string(std::time(nullptr) + 4);
    return R"(
"channels" {
    "#room" { "registered" "1000"; "registrar" "alice"; "visited" "2000000000";
              "greeting" "welcome to the room"; "topic" "the default"; "topic_mask" "the *";
              "options" { "flags" "32"; "ctcpusers" "100"; };
              "modes" "+nt";
              "users" { "alice" { "level" "500"; "seen" "1000"; }; "dave" { "level" "200"; "seen" "1000"; }; };
              "bans" { "*!*@banned.example" { "set" "1000"; "owner" "alice"; "reason" "not you"; };
                       "*!*@timed.example" { "set" "1000"; "expires" ")" + soon + R"("; "owner" "alice"; "reason" "soon"; }; }; };
};
)";
}

class chanserv_enforce_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        hub->write_file("chanserv.db", chanserv_db());
        std::string h = o.hub_name;
        hub->start();
        ASSERT_TRUE(hub->accept_link({
            ":" + h + " SERVER leaf.test 2 :Leaf server",
            "NICK alice 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice",
            "NICK dave 2 1000 +i dave dave.example leaf.test 4 2130706434 :Dave",
            "NICK banned 2 1000 +i b banned.example leaf.test 0 2130706435 :Banned",
            "NICK eve 2 1000 +i eve eve.example leaf.test 0 2130706436 :Eve",
            ":" + h + " SJOIN 900 #room +nt :alice @dave banned eve",
            ":" + h + " MODE #room 900 +b *!*@timed.example",
        })) << hub->output();
        burst_lines = *hub->sync();
    }

    std::vector<std::string> send(const std::string& line)
    {
        auto got = hub->sync();
        hub->send(line);
        got = hub->sync();
        return got ? *got : std::vector<std::string>{"<no sync>"};
    }

    static bool has(const std::vector<std::string>& lines, std::string_view a, std::string_view b = "")
    {
        for (const auto& l : lines)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<hub_fixture> hub;
    std::vector<std::string> burst_lines;
};

TEST_F(chanserv_enforce_e2e, joins_modes_topics_and_bans)
{
    // Nothing was enforced during the burst: no op, greeting or kick.
    for (const auto& l : hub->received()) {
        EXPECT_EQ(l.find("o alice"), std::string::npos) << l;
        EXPECT_EQ(l.find("NOTICE alice"), std::string::npos) << l;
        EXPECT_EQ(l.find(" KICK "), std::string::npos) << l;
        EXPECT_EQ(l.find(" TOPIC "), std::string::npos) << l;
    }

    // A user with automatic op joins: opped and greeted.
    send(":alice PART #room");
    auto got = send(":alice SJOIN 900 #room");
    EXPECT_TRUE(has(got, ":ChanServ MODE #room ", "+o alice")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, ":ChanServ NOTICE alice :(#room) welcome to the room"));

    // A stored ban: banned and kicked.
    send(":banned PART #room");
    got = send(":banned SJOIN 900 #room");
    EXPECT_TRUE(has(got, ":ChanServ MODE #room ", "+b *!*@banned.example")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, "KICK #room banned :(alice) not you"));

    // The mode lock bounces a change by a user without access.
    got = send(":eve MODE #room 900 -t");
    EXPECT_TRUE(has(got, ":ChanServ MODE #room ", "t")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, ":ChanServ NOTICE eve :Modes conflicting with"));

    // An op deopping the owner is deopped; the owner re-opped.
    got = send(":dave MODE #room 900 -o alice");
    EXPECT_TRUE(has(got, ":ChanServ MODE #room ", "-o+o dave alice")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, ":ChanServ NOTICE dave :That user is protected."));

    // The topic lock puts back the previous fitting topic.
    send(":alice TOPIC #room alice 2000 :the good one");
    got = send(":eve TOPIC #room eve 2001 :spam");
    EXPECT_TRUE(has(got, ":ChanServ TOPIC #room :the good one")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, ":ChanServ NOTICE eve :The #room topic is locked."));

    // The timed ban loaded from the database runs out and is lifted.
    if (!has(hub->received(), "-b *!*@timed.example")) {
        EXPECT_TRUE(hub->expect_contains("-b *!*@timed.example", 10s));
    }

    // A part leaves a channel without a limit far from one: the dynamic
    // limit is set a second later (3 members + 3 + 5).
    send(":eve PART #room");
    EXPECT_TRUE(hub->expect([](const std::string& l) { return l.find(":ChanServ MODE #room ") == 0 && l.find("+l 11") != std::string::npos; }, 10s));

    // A CTCP from a user without access earns a short stored ban and a kick.
    send(":eve SJOIN 900 #room");
    got = send(":eve PRIVMSG #room :\x01VERSION\x01");
    EXPECT_TRUE(has(got, "+b *!*@eve.example")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, "KICK #room eve :(ChanServ) CTCPs to this channel are forbidden."));

    // Ban commands: a redundant addban deletes nothing; delban, unban, kickban.
    auto ask = [&](const std::string& text) { return hub->answers(":alice PRIVMSG ChanServ :" + text, ":ChanServ NOTICE alice :"); };
    using lines = std::vector<std::string>;
    EXPECT_EQ(ask("addban #room *!*@*.invalid wide"), lines{"Permanently banned *!*@*.invalid from #room."});
    EXPECT_EQ(ask("addban #room *!*@narrow.invalid"), lines{"*!*@narrow.invalid is already banned in #room."});
    auto listing = ask("bans #room");
    ASSERT_EQ(listing.size(), 5u) << ::testing::PrintToString(listing);
    EXPECT_EQ(listing[4], "Found 3 matches.");
    EXPECT_EQ(ask("delban #room *!*@*.invalid"), lines{"Matching ban(s) for *!*@*.invalid removed."});
    EXPECT_EQ(ask("addtimedban #room dave 10s x"), lines{"Timed bans must last for at least 15 seconds."});
    EXPECT_EQ(ask("kickban #room dave"), lines{"Kickbanned dave from #room."});
    EXPECT_TRUE(has(hub->received(), "KICK #room dave :(alice) Bye."));
    EXPECT_EQ(ask("unban #room *!*@dave.example"), lines{"Matching ban(s) for *!*@dave.example removed."});
}

TEST_F(chanserv_enforce_e2e, nothing_fires_during_a_burst)
{
    // A second burst from the hub (as after a relink of the services'
    // uplink): joins, mode and topic changes pass silently until it ends.
    hub->send("BURST");
    auto got = send(":alice PART #room");
    got = send(":alice SJOIN 900 #room");
    auto more = send(":eve MODE #room 900 -t");
    got.insert(got.end(), more.begin(), more.end());
    more = send(":banned PART #room");
    more = send(":banned SJOIN 900 #room");
    got.insert(got.end(), more.begin(), more.end());
    for (const auto& l : got)
        EXPECT_EQ(l.find(":ChanServ"), std::string::npos) << l;
    hub->send("BURST 0");
    got = send(":alice PART #room");
    got = send(":alice SJOIN 900 #room");
    EXPECT_TRUE(has(got, "+o alice")) << ::testing::PrintToString(got);
}

} // namespace
