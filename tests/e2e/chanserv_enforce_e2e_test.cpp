// Channel enforcement and bans end to end: a real vorn process loads a
// registered channel with a mode lock, topic mask, greeting, dynamic limit
// and stored bans; the hub's burst puts users in it (only the stored bans
// are enforced, once it ends), then joins, mode changes, topic changes,
// CTCPs, the ban commands and a split server rejoining run through the
// fixture's hub.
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
    // The burst gave no op, greeting or topic; once it ended, the user
    // matching a stored ban was banned and kicked, and no one else.
    for (const auto& l : hub->received()) {
        EXPECT_EQ(l.find("o alice"), std::string::npos) << l;
        EXPECT_EQ(l.find("NOTICE alice"), std::string::npos) << l;
        EXPECT_EQ(l.find(" TOPIC "), std::string::npos) << l;
        if (l.find(" KICK ") != std::string::npos) {
            EXPECT_EQ(l, ":ChanServ KICK #room banned :(alice) not you");
        }
    }
    EXPECT_TRUE(has(hub->received(), ":ChanServ MODE #room ", "+b *!*@banned.example"));
    EXPECT_TRUE(has(hub->received(), ":ChanServ KICK #room banned :(alice) not you"));

    // A user with automatic op joins: opped and greeted.
    send(":alice PART #room");
    auto got = send(":alice SJOIN 900 #room");
    EXPECT_TRUE(has(got, ":ChanServ MODE #room ", "+o alice")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, ":ChanServ NOTICE alice :(#room) welcome to the room"));

    // A stored ban: banned and kicked on joining again.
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

    // A part leaves the channel far from its limit: the dynamic limit
    // follows a second later (3 members + 3 + 5). Earlier parts and kicks
    // may have set a limit already, at a moment that depends on the load:
    // what counts is the last limit set.
    send(":eve PART #room");
    auto last_limit = [&] {
        std::string value;
        for (const auto& l : hub->received())
            if (auto p = l.find("+l "); l.starts_with(":ChanServ MODE #room ") && p != std::string::npos)
                value = l.substr(p + 3);
        return value;
    };
    for (int i = 0; i < 100 && last_limit() != "11"; ++i)
        hub->collect(100ms);
    EXPECT_EQ(last_limit(), "11");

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
    // uplink): joins, mode and topic changes pass silently until it ends;
    // then the user it brought back through the ban the channel still has
    // is kicked as a netsplit rider rather than banned again.
    hub->send("BURST");
    auto got = send(":alice PART #room");
    got = send(":alice SJOIN 900 #room");
    auto more = send(":eve MODE #room 900 -t");
    got.insert(got.end(), more.begin(), more.end());
    more = send(":banned SJOIN 900 #room");
    got.insert(got.end(), more.begin(), more.end());
    for (const auto& l : got)
        EXPECT_EQ(l.find(":ChanServ"), std::string::npos) << l;
    got = send("BURST 0");
    EXPECT_TRUE(has(got, ":ChanServ KICK #room banned :User from far side of netsplit should have been banned - bye."))
        << ::testing::PrintToString(got);
    EXPECT_FALSE(has(got, "+b *!*@banned"));
    EXPECT_FALSE(has(got, "KICK #room alice"));
    got = send(":alice PART #room");
    got = send(":alice SJOIN 900 #room");
    EXPECT_TRUE(has(got, "+o alice")) << ::testing::PrintToString(got);
}

TEST_F(chanserv_enforce_e2e, split_server_rejoining_with_riders)
{
    // A split heals: the server's users come back in its burst. One who
    // matches a ban set meanwhile, without op or voice, is kicked as a
    // rider; a voiced one stays.
    const std::string h = "hub.test";
    send(":" + h + " MODE #room 900 +b *!*@rider.example");
    send(":" + h + " SERVER split.test 2 :Split server");
    send("NICK rider 3 1000 +i r rider.example split.test 0 2130706440 :Rider");
    send("NICK voiced 3 1000 +i v rider.example split.test 0 2130706441 :Voiced");
    send("NICK late 3 1000 +i l rider.example split.test 0 2130706442 :Late");
    send("NICK quiet 3 1000 +i q quiet.example split.test 0 2130706443 :Quiet");
    auto got = send(":split.test SJOIN 900 #room + :rider +voiced quiet");
    EXPECT_TRUE(has(got, ":ChanServ KICK #room rider :User from far side of netsplit should have been banned - bye."))
        << ::testing::PrintToString(got);
    EXPECT_FALSE(has(got, "KICK #room voiced"));
    // Inside the burst nothing is sent for the others: no greeting.
    EXPECT_FALSE(has(got, "NOTICE quiet"));

    // After its end of burst a join from that server is an ordinary join:
    // greeted, and not kicked as a rider (the ban on the channel is the
    // server's to enforce).
    send(":split.test BURST 0");
    got = send(":late SJOIN 900 #room");
    EXPECT_FALSE(has(got, "KICK #room late")) << ::testing::PrintToString(got);
    EXPECT_TRUE(has(got, ":ChanServ NOTICE late :(#room) welcome to the room")) << ::testing::PrintToString(got);
}

} // namespace
