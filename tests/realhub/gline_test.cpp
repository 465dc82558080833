// G-lines on a real hub: an IRC operator logged in to an account of
// operator level 600 asks RuVuzo for a G-line; the hub takes the AKILL,
// disconnects the matching client and refuses it while the G-line lasts;
// UNGLINE's RAKILL lets it back in.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class glines : public fixture {
protected:
    // vorn with NickServ (one account, "admin", operator level 600) and
    // RuVuzo, and the probe's login command bound.
    void link_with_operator_service()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n";
        link_with_login({{"nickserv.db", R"("admin" { "id" "7"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "600"; };)"}});
    }
};

TEST_F(glines, gline_disconnects_and_bans_until_lifted)
{
    link_with_operator_service();
    auto& admin = oper_client("admin");
    ASSERT_EQ(probe("login admin admin"), std::vector<std::string>{"login admin admin"});
    const std::string mask = std::string("victim@") + HUB_HOST;
    auto ask = [&](const std::string& text, const std::string& reply) {
        admin.send("PRIVMSG RuVuzo :" + text);
        return admin.expect([&](const irc_line& l) {
            return l.command == "NOTICE" && l.source_nick() == "RuVuzo" && l.last() == reply;
        }, "RuVuzo's answer to " + text).has_value();
    };

    auto& victim = client("victim");
    ASSERT_TRUE(ask("gline " + mask + " 1h no more", "G-line issued for " + mask + "."));
    EXPECT_TRUE(victim.expect_closed()) << "the G-lined client stayed connected";
    EXPECT_EQ(probe_user("victim"), "no user victim");

    // Lifted: the client comes back.
    ASSERT_TRUE(ask("ungline " + mask, "G-line removed for " + mask + "."));
    auto& back = client("victim");
    EXPECT_EQ(probe_user("victim"), std::string("user victim victim@") + HUB_HOST + " on " + HUB_NAME +
                                        " modes +i channels");

    // G-lined again, it cannot come back while the G-line lasts. (Last:
    // the hub then holds back every new connection from the address for a
    // while.)
    ASSERT_TRUE(ask("gline " + mask + " 1h still no", "G-line issued for " + mask + "."));
    EXPECT_TRUE(back.expect_closed()) << "the G-lined client stayed connected";
    if (ON_HYBRID)
        GTEST_SKIP() << "ircd-hybrid matches a new connection's K-lines against its user name with the \"~\" "
                        "that the test hub's no_tilde drops only afterwards: victim@host does not stop the "
                        "reconnection there";
    irc_client again("victim", port());
    again.send("NICK victim");
    again.send("USER victim 0 * :Test user victim");
    EXPECT_TRUE(again.expect_command("465")) << again.transcript();
    EXPECT_TRUE(again.expect_closed()) << again.transcript();
}

} // namespace
} // namespace realhub
