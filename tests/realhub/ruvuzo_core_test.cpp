// The operator service's gags and user search on a real hub: an IRC
// operator finds a client with TRACE and gags it; the gagged client's
// messages to the services go unanswered until the gag is lifted.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class ruvuzo_core : public fixture {
protected:
    void link_with_operator_service()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n";
        link_with_login({{"nickserv.db", R"("admin" { "id" "7"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "600"; };)"}});
    }
};

TEST_F(ruvuzo_core, trace_finds_and_gag_silences_a_client)
{
    link_with_operator_service();
    auto& admin = oper_client("admin");
    ASSERT_EQ(probe("login admin admin"), std::vector<std::string>{"login admin admin"});
    auto from_bot = [](const std::string& bot, const std::string& text) {
        return [=](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == bot && l.last() == text; };
    };
    auto& victim = client("victim");

    admin.send("PRIVMSG RuVuzo :trace print nick victim");
    ASSERT_TRUE(admin.expect(from_bot("RuVuzo", std::string("victim!victim@") + HUB_HOST), "TRACE's line for victim"));
    ASSERT_TRUE(admin.expect(from_bot("RuVuzo", "Found 1 matches."), "TRACE's count"));

    admin.send("PRIVMSG RuVuzo :gag victim!*@* 1h hush");
    ASSERT_TRUE(admin.expect(from_bot("RuVuzo", "Gagged victim!*@*, affecting 1 users."), "GAG's answer"));
    // Gagged: this request is dropped. Then the gag goes and the next one
    // is answered; the first answer the client sees is to the second.
    victim.send(std::string("PRIVMSG NickServ@") + SERVICES_NAME + " :gaggedword");
    // The two clients' lines reach the hub on different connections: the
    // gagged request must be at vorn before the gag is lifted.
    ASSERT_TRUE(vorn().wait_log(":gaggedword")) << "the gagged request never reached vorn";
    admin.send("PRIVMSG RuVuzo :ungag victim!*@*");
    ASSERT_TRUE(admin.expect(from_bot("RuVuzo", "Ungagged victim!*@*, affecting 1 users."), "UNGAG's answer"));
    victim.send(std::string("PRIVMSG NickServ@") + SERVICES_NAME + " :freeword");
    auto first = victim.expect([](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "NickServ"; },
                               "NickServ's answer");
    ASSERT_TRUE(first);
    EXPECT_NE(first->last().find("freeword"), std::string::npos) << first->last();
}

} // namespace
} // namespace realhub
