// ChanServ's enforcement through the real hub: a client logged in to the
// owner's account (through the probe's login) joins and is opped and
// greeted, a client matching a stored ban is banned and kicked, and a
// kickban by the owner reaches the victim, each through the hub.
#include "realhub/realhub.h"

namespace realhub {
namespace {

const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; };
)";

const char* const chanserv_db = R"(
"channels" {
    "#room" { "registered" "1000"; "registrar" "alice"; "visited" "2000000000"; "greeting" "welcome in";
              "users" { "alice" { "level" "500"; "seen" "1000"; }; };
              "bans" { "bob!*@*" { "set" "1000"; "owner" "alice"; "reason" "not you"; }; }; };
};
)";

class chanserv_enforce : public fixture {
protected:
    // vorn with NickServ and ChanServ, their databases, and the probe's
    // login command bound.
    void start()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n";
        link_with_login({{"nickserv.db", nickserv_db}, {"chanserv.db", chanserv_db}});
    }
};

TEST_F(chanserv_enforce, join_op_greeting_stored_ban_and_kickban)
{
    start();
    auto& alice = client("alice");
    auto& bob = client("bob");
    auto& carol = client("carol");
    ASSERT_EQ(probe("login alice alice"), std::vector<std::string>{"login alice alice"});

    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect([](const irc_line& l) {
        return l.command == "MODE" && l.source_nick() == "ChanServ" && l.param(1) == "+o" && l.param(2) == "alice";
    }, "ChanServ's +o for alice"));
    ASSERT_TRUE(alice.expect([](const irc_line& l) {
        return l.command == "NOTICE" && l.source_nick() == "ChanServ" && l.last() == "(#room) welcome in";
    }, "the greeting"));

    bob.send("JOIN #room");
    ASSERT_TRUE(bob.expect([](const irc_line& l) {
        return l.command == "KICK" && l.param(1) == "bob" && l.last() == "(alice) not you";
    }, "the stored ban's kick"));
    ASSERT_TRUE(alice.sync());
    auto room = probe_channel("#room");
    EXPECT_EQ(room.bans, "bans bob!*@*");
    EXPECT_EQ(room.members, "members @alice @ChanServ");

    carol.send("JOIN #room");
    ASSERT_TRUE(carol.expect_command("JOIN"));
    alice.send(std::string("PRIVMSG ChanServ@") + SERVICES_NAME + " :kickban #room carol enough");
    ASSERT_TRUE(carol.expect([](const irc_line& l) {
        return l.command == "KICK" && l.param(1) == "carol" && l.last() == "(alice) enough";
    }, "the kickban"));
    ASSERT_TRUE(alice.sync());
    EXPECT_EQ(probe_channel("#room").members, "members @alice @ChanServ");
}

} // namespace
} // namespace realhub
