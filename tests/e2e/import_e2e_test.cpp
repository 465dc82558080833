// Moving from another services package end to end: the fixtures the real
// packages wrote are imported with "vorn --import", vorn starts on the
// result against the fixture's hub, every user logs in with the password
// the old package had, and each stored form is replaced by argon2id.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/hub_fixture.h"
#include "support/process.h"

namespace {

using namespace e2e;

struct login {
    const char* account;
    const char* password;
};

class import_e2e : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = R"("services" { "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; }; "chanserv" { "nick" "ChanServ"; }; };
"import" { "oper_levels" { "Helper" "600"; }; };
)";
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        std::string kind = GetParam();
        hub->write_file("source.db", test_support::temp_dir::read_file(std::string(VORN_SOURCE_DIR) +
                                                                        "/tests/import/fixtures/" + kind + ".db"));
        auto p = test_support::run_process({VORN_BINARY, "-c", "vorn.conf", "--import", kind, "source.db"}, hub->dir());
        ASSERT_EQ(p->exit_status(), 0) << p->stdout_text() << p->stderr_text();
    }
    bool told(const std::string& nick, const std::string& text)
    {
        return hub
            ->expect([&](const std::string& l) {
                return l.starts_with(":NickServ NOTICE " + nick + " :") && l.find(text) != std::string::npos;
            })
            .has_value();
    }
    std::unique_ptr<hub_fixture> hub;
};

TEST_P(import_e2e, EveryOldPasswordLogsInAndIsRehashed)
{
    std::string kind = GetParam();
    std::vector<login> logins =
        kind == "atheme"
            ? std::vector<login>{{"alice", "alicepass1"}, {"bob", "bobpass22"}, {"dave", "davepass4"}, {"admin", "adminpass9"}}
            : std::vector<login>{{"alice", "alicepass1"}, {"bob", "bobpass22"}, {"erin", "erinpass55"},
                                 {"frank", "frankpass6"}, {"gina", "ginapass77"}, {"admin", "adminpass9"}};
    std::vector<std::string> burst{":hub.test SERVER leaf.test 2 :Leaf server"};
    int ts = 1000;
    for (const login& l : logins)
        burst.push_back("NICK u" + std::string(l.account) + " 2 " + std::to_string(++ts) + " +i " + l.account +
                        " home.example leaf.test 0 2130706433 :User");
    burst.push_back("NICK ucarol 2 1100 +i carol home.example leaf.test 0 2130706433 :Carol");
    hub->start();
    ASSERT_TRUE(hub->accept_link(burst)) << hub->output();

    // A wrong password first, then the right one, for every account.
    for (const login& l : logins) {
        std::string nick = std::string("u") + l.account;
        hub->send(":" + nick + " PRIVMSG NickServ@services.test :auth " + l.account + " wrong" + l.password);
        ASSERT_TRUE(told(nick, "Incorrect password")) << l.account;
        hub->send(":" + nick + " PRIVMSG NickServ@services.test :auth " + l.account + " " + l.password);
        ASSERT_TRUE(told(nick, "I recognize you.")) << l.account;
    }
    // The frozen account stays closed. (The other fixture's suspension has
    // an end, so whether it still holds depends on the day; the readers'
    // tests check it at a fixed time.)
    if (kind == "atheme") {
        hub->send(":ucarol PRIVMSG NickServ@services.test :auth carol carolpass3");
        ASSERT_TRUE(told("ucarol", "has been suspended"));
    }

    hub->signal(SIGQUIT);
    ASSERT_TRUE(hub->wait_exit().has_value());
    std::string ns = hub->read_file("nickserv.db");
    for (const login& l : logins) {
        std::size_t at = ns.find("\"" + std::string(l.account) + "\" {");
        ASSERT_NE(at, std::string::npos) << l.account;
        std::size_t passwd = ns.find("\"passwd\" \"", at);
        ASSERT_NE(passwd, std::string::npos);
        EXPECT_EQ(ns.substr(passwd + 10, 10), "$argon2id$") << l.account;
    }

    // The channels, their access lists and the network bans survived vorn's
    // own reading and writing.
    std::string cs = hub->read_file("chanserv.db");
    EXPECT_NE(cs.find("\"#fixture\""), std::string::npos) << cs;
    EXPECT_NE(cs.find("\"alice\" { \"level\" \"500\";"), std::string::npos) << cs;
    EXPECT_NE(cs.find("\"greeting\" \"Hello there\""), std::string::npos) << cs;
    EXPECT_NE(cs.find("\"modes\" \"-s+tnl 42\""), std::string::npos) << cs;
    EXPECT_NE(cs.find("\"*!*@bad.example\""), std::string::npos) << cs;
    EXPECT_NE(cs.find("\"#second\""), std::string::npos) << cs;
    EXPECT_NE(hub->read_file("gline.db").find("\"*@perm.example\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, import_e2e, ::testing::Values("atheme", "anope"));

} // namespace
