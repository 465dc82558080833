// Nick ownership against a real hub: a client who takes a registered nick
// is warned by NickServ and then renamed (SVSNICK) or disconnected (KILL)
// by the hub on vorn's behalf, and vorn's view of the network follows; the
// owner who logs in in time keeps the nick and gets mode r, again after
// every nick change back to it.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class nick_ownership : public fixture {
protected:
    // Links vorn with NickServ and an account "owner" that owns the nick
    // "owned", reclaimed with `action` after `delay`.
    void link_with_nickserv(const std::string& action, const std::string& delay)
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"warn_nick_owned\" \"on\"; "
                         "\"auto_reclaim_action\" \"" + action + "\"; \"auto_reclaim_delay\" \"" + delay +
                         "\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n";
        // The password of "owner" is "password".
        vorn().write_file("nickserv.db", R"("owner" { "id" "1"; "passwd" "$000000018811A0DD04956A0FF557A21565235555";
            "register" "1000"; "nicks" ("owned"); };)");
        link();
    }

    // Waits for NickServ's warning to the client.
    bool warned(irc_client& c)
    {
        return c.expect([](const irc_line& l) {
                   return l.command == "NOTICE" && l.source_nick() == "NickServ" &&
                          l.last() == "owned is a registered nick - you must auth to account owner or change your nick.";
               }, "NickServ's warning").has_value();
    }
};

TEST_F(nick_ownership, taken_nick_is_changed_after_the_delay)
{
    link_with_nickserv("svsnick", "1s");
    auto& squatter = client("owned");
    ASSERT_TRUE(warned(squatter));
    // The hub renames the client and tells it so.
    auto renamed = squatter.expect([](const irc_line& l) { return l.command == "NICK" && l.source_nick() == "owned"; },
                                   "the forced nick change", 15s);
    ASSERT_TRUE(renamed);
    std::string guest = renamed->last();
    EXPECT_EQ(guest.rfind("Guest", 0), 0u) << guest;
    squatter.sync();
    EXPECT_EQ(probe_user("owned"), "no user owned");
    EXPECT_EQ(probe_user(guest).rfind("user " + guest + " ", 0), 0u);

    // A client changing to the owned nick later is renamed as well.
    auto& other = client("bystander");
    other.send("NICK owned");
    ASSERT_TRUE(warned(other));
    ASSERT_TRUE(other.expect([](const irc_line& l) { return l.command == "NICK" && l.source_nick() == "owned"; },
                             "the second forced nick change", 15s));
}

TEST_F(nick_ownership, taken_nick_is_killed_and_freed)
{
    link_with_nickserv("kill", "3s");
    auto& squatter = client("owned");
    ASSERT_TRUE(warned(squatter));
    ASSERT_TRUE(squatter.expect_closed(15s)) << "the client on the owned nick was not disconnected";
    // The hub sends no QUIT for a kill from services: vorn forgot the user
    // on its own, and a newcomer on the nick is seen (and warned) again.
    EXPECT_EQ(probe_user("owned"), "no user owned");
    auto& again = client("owned");
    ASSERT_TRUE(warned(again));
    EXPECT_EQ(probe_user("owned").rfind("user owned ", 0), 0u);
}

TEST_F(nick_ownership, owner_logs_in_in_time_and_gets_mode_r)
{
    link_with_nickserv("kill", "3s");
    auto& owner = client("owned");
    ASSERT_TRUE(warned(owner));
    owner.send(std::string("PRIVMSG NickServ@") + SERVICES_NAME + " :auth password");
    auto mode_r = [](const irc_line& l) {
        return l.command == "MODE" && l.param(0) == "owned" && l.last().find('r') != std::string::npos &&
               l.last()[0] == '+';
    };
    // The mode and the answer, in whatever order they come.
    bool got_mode = false, got_answer = false;
    ASSERT_TRUE(owner.expect([&](const irc_line& l) {
        got_mode |= mode_r(l);
        got_answer |= l.command == "NOTICE" && l.last() == "I recognize you.";
        return got_mode && got_answer;
    }, "mode +r and the answer after logging in"));
    // The hub clears r on a nick change; back on the owned nick, vorn sets
    // it again.
    owner.send("NICK travelling");
    ASSERT_TRUE(owner.expect_command("NICK"));
    owner.send("NICK owned");
    ASSERT_TRUE(owner.expect_command("NICK"));
    ASSERT_TRUE(owner.expect(mode_r, "mode +r after the nick change back"));
    // vorn's view has the mode too.
    owner.sync();
    std::string seen = probe_user("owned");
    auto modes = seen.find(" modes +");
    ASSERT_NE(modes, std::string::npos) << seen;
    std::string letters = seen.substr(modes + 8, seen.find(' ', modes + 8) - modes - 8);
    EXPECT_NE(letters.find('r'), std::string::npos) << seen;
}

} // namespace
} // namespace realhub
