// ChanServ's access lists and settings through the real hub: clients logged
// in to their accounts (through the probe's login) add a user with a level
// alias, list the access list, give the new user ops and change a setting,
// each answer and mode change reaching the clients through the hub.
#include "realhub/realhub.h"

namespace realhub {
namespace {

const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; };
"bobacct" { "id" "2"; "passwd" "x"; "register" "1000"; };
)";

const char* const chanserv_db = R"(
"channels" {
    "#room" { "registered" "1000"; "registrar" "alice"; "visited" "2000000000";
              "users" { "alice" { "level" "500"; "seen" "1000"; }; }; };
};
)";

class chanserv_users : public fixture {
protected:
    // vorn with NickServ and ChanServ, their databases, and the probe's
    // login bound.
    void start()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n";
        link_with_login({{"nickserv.db", nickserv_db}, {"chanserv.db", chanserv_db}});
    }

    // Every NOTICE ChanServ sends the client in answer to the text, without
    // formatting codes. The end is ChanServ's answer to a CTCP PING sent
    // after the text: a PING to the hub would come back without waiting
    // for vorn.
    std::vector<std::string> ask(irc_client& c, const std::string& text)
    {
        const std::string target = std::string("ChanServ@") + SERVICES_NAME;
        const std::string marker = "\x01PING end" + std::to_string(++asked) + "\x01";
        c.send("PRIVMSG " + target + " :" + text);
        c.send("PRIVMSG " + target + " :" + marker);
        auto got = c.collect_until(
            [&](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "ChanServ" && l.last() == marker; },
            "ChanServ's CTCP answer");
        std::vector<std::string> out;
        if (!got)
            return out;
        got->pop_back();
        for (const auto& l : *got)
            if (l.command == "NOTICE" && l.source_nick() == "ChanServ") {
                std::string t = l.last();
                std::erase_if(t, [](char ch) { return ch == '\x02'; });
                out.push_back(t);
            }
        return out;
    }

    unsigned asked = 0;
};

TEST_F(chanserv_users, alias_listing_op_and_setting)
{
    start();
    auto& alice = client("alice");
    auto& bob = client("bob");
    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    bob.send("JOIN #room");
    ASSERT_TRUE(bob.expect_command("JOIN"));
    EXPECT_EQ(probe("login alice alice"), std::vector<std::string>{"login alice alice"});
    EXPECT_EQ(probe("login bob bobacct"), std::vector<std::string>{"login bob bobacct"});

    EXPECT_EQ(ask(alice, "addop #room bob"), std::vector<std::string>{"Added bobacct to the #room user list with access 200."});
    auto users = ask(alice, "users #room");
    ASSERT_EQ(users.size(), 4u) << ::testing::PrintToString(users);
    EXPECT_EQ(users[0], "#room users from level 1 to 500:");
    EXPECT_NE(users[3].find("bobacct"), std::string::npos);
    EXPECT_NE(users[3].find("Here"), std::string::npos) << users[3];

    EXPECT_EQ(ask(alice, "op #room bob"), std::vector<std::string>{"Opped users in #room."});
    ASSERT_TRUE(bob.expect([](const irc_line& l) { return l.command == "MODE" && l.param(1) == "+o"; },
                           "ChanServ's +o for bob"));
    EXPECT_EQ(probe_channel("#room").members, "members @alice @bob @ChanServ");

    EXPECT_EQ(ask(bob, "set #room giveops 100"), std::vector<std::string>{"You lack sufficient access to use this command."});
    EXPECT_EQ(ask(alice, "set #room giveops 300"), std::vector<std::string>{"GiveOps      300"});
    EXPECT_EQ(ask(bob, "deleteme #room").size(), 1u);
}

} // namespace
} // namespace realhub
