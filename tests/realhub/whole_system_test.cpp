// The whole system against the real hub, in short: clients register and
// authenticate accounts, staff register a channel whose owner adds a user
// and stores a ban, an operator adds a G-line; then vorn is stopped by a
// signal and started again in its directory, links again, and everything
// reads back the same: the hub's burst of the clients still connected
// logs them back in to their accounts, and a new connection logs in with
// its password.
#include "realhub/realhub.h"

#include <csignal>

namespace realhub {
namespace {

class whole_system : public fixture {
protected:
    // Sends a command to the bot and waits for its answer containing
    // `reply` (bold and underline codes taken off).
    static bool ask(irc_client& c, const std::string& bot, const std::string& text, const std::string& reply)
    {
        c.send("PRIVMSG " + bot + "@" + SERVICES_NAME + " :" + text);
        return c.expect([&](const irc_line& l) {
            std::string said = l.last();
            std::erase_if(said, [](char ch) { return ch == '\x02' || ch == '\x1f'; });
            return l.command == "NOTICE" && l.source_nick() == bot && said.find(reply) != std::string::npos;
        }, bot + "'s answer to " + text + " (" + reply + ")").has_value();
    }
};

TEST_F(whole_system, accounts_channel_and_gline_survive_a_restart)
{
    services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n"
                     "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n"
                     "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n";
    link();

    auto& staff = oper_client("staff");
    ASSERT_TRUE(ask(staff, "NickServ", "register boss B0ssSecret", "root-level privileges"));
    auto& alice = client("alice");
    ASSERT_TRUE(ask(alice, "NickServ", "register alice Al1ceSecret", "Account and nick have been registered to you."));
    auto& bob = client("bob");
    ASSERT_TRUE(ask(bob, "NickServ", "register bobacct B0bSecret", "Account and nick have been registered to you."));
    auto& bob2 = client("bob2");
    ASSERT_TRUE(ask(bob2, "NickServ", "auth bobacct wrong", "Incorrect password; please try again."));
    ASSERT_TRUE(ask(bob2, "NickServ", "auth bobacct B0bSecret", "I recognize you."));

    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect_command("366"));
    ASSERT_TRUE(ask(staff, "ChanServ", "god on", "Security override has been enabled."));
    ASSERT_TRUE(ask(staff, "ChanServ", "register #room *alice", "alice now has ownership of #room."));
    ASSERT_TRUE(ask(alice, "ChanServ", "adduser #room *bobacct 300", "Added bobacct to the #room user list with access 300."));
    ASSERT_TRUE(ask(alice, "ChanServ", "addban #room *!*@spam.example spamming", "*!*@spam.example"));
    ASSERT_TRUE(ask(staff, "RuVuzo", "gline victim@bad.example 1d no thanks", "G-line issued for victim@bad.example."));
    EXPECT_NE(probe_channel("#room").bans.find("*!*@spam.example"), std::string::npos);

    // Stopped by a signal, every database written; the clients stay on the
    // hub meanwhile.
    vorn().signal(SIGTERM);
    ASSERT_EQ(vorn().wait_exit(), 0) << vorn().log_tail();
    for (const char* db : {"nickserv.db", "chanserv.db", "gline.db"})
        EXPECT_FALSE(vorn().read_file(db).empty()) << db;
    vorn().start();
    ASSERT_TRUE(wait_linked()) << "vorn did not link again after its restart";

    // The clients still connected are logged in again from the hub's burst.
    EXPECT_TRUE(ask(alice, "ChanServ", "access #room", "alice (alice) has access 500 in #room."));
    EXPECT_TRUE(ask(bob, "ChanServ", "access #room", "bob (bobacct) has access 300 in #room."));
    EXPECT_TRUE(ask(bob2, "NickServ", "auth bobacct B0bSecret", "You are already authed to account"));
    EXPECT_TRUE(ask(alice, "ChanServ", "bans #room", "*!*@spam.example"));
    EXPECT_TRUE(ask(staff, "RuVuzo", "stats glines", "There are 1 glines active on the network."));
    EXPECT_TRUE(ask(staff, "RuVuzo", "gtrace print mask victim@*", "victim@bad.example"));

    // A new connection logs in with the password kept in the database.
    auto& late = client("late");
    EXPECT_TRUE(ask(late, "NickServ", "auth alice Al1ceSecret", "I recognize you."));
    EXPECT_TRUE(ask(late, "ChanServ", "access #room", "late (alice) has access 500 in #room."));
    // ChanServ is back in the channel, and the stored ban is on it.
    channel_view room = probe_channel("#room");
    EXPECT_NE(room.members.find("ChanServ"), std::string::npos) << room.members;
    EXPECT_NE(room.bans.find("*!*@spam.example"), std::string::npos) << room.bans;
    EXPECT_TRUE(vorn().running());
}

} // namespace
} // namespace realhub
