// What the UnrealIRCd hub itself shows of the services' lines: a login
// (SVSLOGIN) in its WHOIS, a jupe (SID) in its LINKS, and a G-line (TKL)
// in its STATS with the expiry the operator gave; and a hub that sends
// another link password than vorn expects.
#include "realhub/realhub.h"

#include <cstdlib>

namespace realhub {
namespace {

class unreal_services : public fixture {
protected:
    void start()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n";
        link_with_login({{"nickserv.db", R"("admin" { "id" "7"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "1000"; };)"}});
    }

    bool ask(irc_client& c, const std::string& text, const std::string& reply)
    {
        c.send("PRIVMSG RuVuzo :" + text);
        return c.expect([&](const irc_line& l) {
            return l.command == "NOTICE" && l.source_nick() == "RuVuzo" && l.last().find(reply) != std::string::npos;
        }, "RuVuzo's answer to " + text).has_value();
    }
};

TEST_F(unreal_services, login_jupe_and_gline_as_the_hub_shows_them)
{
    start();
    auto& admin = oper_client("admin");
    ASSERT_EQ(probe("login admin admin"), std::vector<std::string>{"login admin admin"});

    // The login: the hub's WHOIS names the account.
    admin.send("WHOIS admin");
    auto logged = admin.expect_command("330", {"admin", "admin"});
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->param(2), "admin");

    // A jupe is a server behind the services, until it is lifted.
    ASSERT_TRUE(ask(admin, "jupe fake.test 5 keep it", "Added new jupe server fake.test."));
    auto links_have = [&](const std::string& name) {
        admin.send("LINKS");
        auto links = admin.collect_until([](const irc_line& l) { return l.command == "365"; }, "end of LINKS");
        bool found = false;
        for (const auto& l : links.value_or(std::vector<irc_line>{}))
            found = found || (l.command == "364" && l.param(1) == name);
        return found;
    };
    EXPECT_TRUE(links_have("fake.test"));
    ASSERT_TRUE(ask(admin, "unjupe fake.test", "Server jupe removed."));
    ASSERT_TRUE(admin.sync());
    EXPECT_FALSE(links_have("fake.test"));
    EXPECT_TRUE(vorn().running());

    // A G-line of an hour: the hub's list gives it about an hour to run.
    ASSERT_TRUE(ask(admin, "gline *@gl.example 1h staying out", "G-line issued for *@gl.example."));
    ASSERT_TRUE(admin.sync());
    admin.send("STATS gline");
    auto entry = admin.expect([](const irc_line& l) {
        return l.command == "223" && l.raw.find("gl.example") != std::string::npos;
    }, "the G-line in STATS");
    ASSERT_TRUE(entry);
    // ":hub.test 223 admin G *@gl.example <seconds left> <seconds since set> <setter> :<reason>"
    long left = std::atol(entry->param(3).c_str());
    EXPECT_GT(left, 3500) << entry->raw;
    EXPECT_LE(left, 3600) << entry->raw;
    EXPECT_EQ(entry->last(), "staying out") << entry->raw;
    ASSERT_TRUE(ask(admin, "ungline *@gl.example", "G-line removed for *@gl.example."));
    ASSERT_TRUE(admin.sync());
    admin.send("STATS gline");
    auto rest = admin.collect_until([](const irc_line& l) { return l.command == "219"; }, "end of STATS");
    ASSERT_TRUE(rest);
    for (const auto& l : *rest)
        EXPECT_EQ(l.raw.find("gl.example"), std::string::npos) << l.raw;
}

// UnrealIRCd sends the link's one password back: another one than vorn
// expects refuses the link.
TEST_F(unreal_services, wrong_password_from_the_hub_refuses_the_link)
{
    prepare_vorn();
    std::string config = vorn().read_file("vorn.conf");
    const std::string expected = "\"uplink_password\" \"linkpass\"";
    ASSERT_NE(config.find(expected), std::string::npos);
    config.replace(config.find(expected), expected.size(), "\"uplink_password\" \"otherpass\"");
    vorn().write_file("vorn.conf", config);
    vorn().start();
    EXPECT_TRUE(vorn().wait_log("The uplink hub.test sent a wrong link password; dropping the link.")) << vorn().log_tail();
    auto& alice = client("alice");
    alice.send("PRIVMSG TestBot :hello");
    EXPECT_TRUE(alice.expect_command("401", {"alice", "TestBot"}));
}

} // namespace
} // namespace realhub
