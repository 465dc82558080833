// The command framework end to end: a real vorn process with a test bot
// from the configuration whose bindings come from a "modcmd.db", spoken to
// through the fixture's hub.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const services_config = R"(
"services" {
    "testbot" { "nick" "TestBot"; "description" "Test bot"; "trigger" "!"; };
    "privbot" { "nick" "PrivBot"; "description" "Privileged bot"; "privileged" "on"; };
};
)";

// TestBot: "version" (audited), "command" (at least two words), "qv" (needs
// nick@server), "stats" (the joiner) with "stats modules".
const char* const modcmd_db = R"(
"services" {
    "TestBot" {
        "version" { "command" "modcmd.version"; };
        "command" { "command" "modcmd.command"; };
        "qv" { "command" "modcmd.version"; "flags" "+qualified"; };
        "stats" { "command" "modcmd.joiner"; };
        "stats modules" { "command" "modcmd.stats modules"; };
    };
    "PrivBot" {
        "version" { "command" "modcmd.version"; };
    };
};
)";

class modcmd_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("modcmd.db", modcmd_db);
        hub->start();
        ASSERT_TRUE(hub->accept_link(small_network_burst())) << hub->output();
    }

    // Sends the line and returns what TestBot (or another bot) said to
    // alice (or another user) in answer.
    std::vector<std::string> ask(const std::string& line, const std::string& prefix = ":TestBot NOTICE alice :")
    {
        return hub->answers(line, prefix);
    }

    std::unique_ptr<hub_fixture> hub;
};

using lines = std::vector<std::string>;

TEST_F(modcmd_e2e, ctcp_and_dispatch)
{
    EXPECT_EQ(ask(":alice PRIVMSG TestBot :\x01PING 42\x01"), lines{"\x01PING 42\x01"});
    EXPECT_EQ(ask(":alice PRIVMSG TestBot :\x01" "CLIENTINFO\x01"),
              lines{"\x01" "CLIENTINFO CLIENTINFO PING TIME USERINFO VERSION\x01"});
    auto v = ask(":alice PRIVMSG TestBot :\x01VERSION\x01");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].rfind("\x01VERSION vorn 1.3.1 (brisk) ", 0), 0u);
    auto t = ask(":alice PRIVMSG TestBot :\x01TIME\x01");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rfind("\x01TIME ", 0), 0u);

    EXPECT_EQ(ask(":alice PRIVMSG TestBot :bogus"), lines{"\x02" "bogus\x02 is an unknown command."});
    EXPECT_EQ(ask(":alice PRIVMSG TestBot :?version"), lines{});
    EXPECT_EQ(ask(":alice PRIVMSG TestBot :command"), lines{"\x02" "command\x02 requires more parameters."});
    EXPECT_EQ(ask(":alice PRIVMSG TestBot :qv"),
              lines{"You \x02MUST\x02 \"/msg TestBot@services.test qv\" (not just /msg TestBot)."});
    auto q = ask(":alice PRIVMSG TestBot@services.test :qv");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].rfind("\x02vorn 1.3.1\x02 (brisk), Built: ", 0), 0u);
    EXPECT_EQ(ask(":alice PRIVMSG TestBot :stats"), lines{"Subcommands of stats: stats modules"});

    // The privileged bot refuses an ordinary user but answers CTCP.
    EXPECT_EQ(ask(":alice PRIVMSG PrivBot :version", ":PrivBot NOTICE alice :"),
              lines{"\x02PrivBot\x02 is a privileged service."});
    EXPECT_EQ(ask(":alice PRIVMSG PrivBot :\x01PING x\x01", ":PrivBot NOTICE alice :"), lines{"\x01PING x\x01"});
    // An operator without an account must authenticate first.
    EXPECT_EQ(ask(":carol PRIVMSG PrivBot :version", ":PrivBot NOTICE carol :"),
              lines{"You must first authenticate with \x02NickServ\x02."});
}

TEST_F(modcmd_e2e, audit_for_success_only_and_bindings_kept)
{
    ask(":bob PRIVMSG TestBot :version", ":TestBot NOTICE bob :");
    ask(":bob PRIVMSG TestBot :qv", ":TestBot NOTICE bob :");
    ask(":bob PRIVMSG TestBot :command", ":TestBot NOTICE bob :");
    EXPECT_TRUE(hub->wait_output("(TestBot) [bob]: version"));
    std::string log = hub->read_file("main.log");
    EXPECT_NE(log.find("(TestBot) [bob]: version"), std::string::npos) << log;
    EXPECT_EQ(log.find("[bob]: qv"), std::string::npos) << log;
    EXPECT_EQ(log.find("[bob]: command"), std::string::npos) << log;

    // The bindings are written back at exit with the bots.
    hub->signal(SIGQUIT);
    EXPECT_EQ(hub->wait_exit(), 0);
    std::string db = hub->read_file("modcmd.db");
    EXPECT_NE(db.find("\"qv\" { \"command\" \"modcmd.version\"; \"flags\" \"+qualified\"; };"), std::string::npos) << db;
    EXPECT_NE(db.find("\"PrivBot\" { \"description\" \"Privileged bot\"; \"hostname\" \"services.test\"; \"privileged\" \"1\"; };"),
              std::string::npos)
        << db;
}

// Said in a channel with mode r, the trigger reaches the bot: unknown
// commands and punctuation stay silent, known ones answer.
TEST_F(modcmd_e2e, trigger_in_registered_channel)
{
    hub->send(":hub.test SJOIN 800 #reg +ntr :alice");
    EXPECT_EQ(ask(":alice PRIVMSG #reg :!bogus"), lines{});
    EXPECT_EQ(ask(":alice PRIVMSG #reg :!!"), lines{});
    auto v = ask(":alice PRIVMSG #reg :!version");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].rfind("\x02vorn 1.3.1\x02 (brisk)", 0), 0u);
}

} // namespace
