// Operator channel commands on a real hub: an IRC operator logged in to an
// account of operator level 1000 has RuVuzo join a channel, op a member,
// kick one and part; the members see each line as the hub relays it.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class oscmds : public fixture {
protected:
    void link_with_operator_service()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n";
        link_with_login({{"nickserv.db", R"("admin" { "id" "7"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "1000"; };)"}});
    }
};

TEST_F(oscmds, join_op_kick_and_part_a_channel)
{
    link_with_operator_service();
    auto& admin = oper_client("admin");
    ASSERT_EQ(probe("login admin admin"), std::vector<std::string>{"login admin admin"});
    auto ask = [&](const std::string& text, const std::string& reply) {
        admin.send("PRIVMSG RuVuzo :" + text);
        return admin.expect([&](const irc_line& l) {
            return l.command == "NOTICE" && l.source_nick() == "RuVuzo" && l.last() == reply;
        }, "RuVuzo's answer to " + text).has_value();
    };
    auto& alice = client("alice");
    auto& bob = client("bob");
    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    bob.send("JOIN #room");
    ASSERT_TRUE(bob.expect_command("JOIN"));

    ASSERT_TRUE(ask("join #room", "I have joined #room."));
    EXPECT_TRUE(alice.expect([](const irc_line& l) { return l.command == "JOIN" && l.source_nick() == "RuVuzo"; },
                             "RuVuzo joining"));
    ASSERT_TRUE(ask("#room op bob", "Opped the requested lusers."));
    EXPECT_TRUE(alice.expect([](const irc_line& l) { return l.command == "MODE" && l.param(1) == "+o" && l.param(2) == "bob"; },
                             "bob opped"));
    admin.send("PRIVMSG RuVuzo :#room kick alice out you go");
    EXPECT_TRUE(alice.expect([](const irc_line& l) {
        return l.command == "KICK" && l.source_nick() == "RuVuzo" && l.param(1) == "alice" && l.last() == "out you go";
    }, "alice kicked"));
    ASSERT_TRUE(ask("part #room", "Leaving #room."));
    EXPECT_TRUE(bob.expect([](const irc_line& l) { return l.command == "PART" && l.source_nick() == "RuVuzo"; },
                           "RuVuzo leaving"));
}

} // namespace
} // namespace realhub
