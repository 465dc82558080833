// The announcement service end to end: stored messages reach users who
// connect after the link, notices reach "$*", short-lived messages expire
// while the daemon runs and stay expired across a restart, and bad
// durations are refused.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "global" { "nick" "Global"; };
};
)";

// boss (account 1) is an operator with an operator level who reads
// formatting codes.
const char* const nickserv_db = R"(
"boss" { "id" "1"; "passwd" "x"; "register" "1000"; "lastseen" "1000"; "ruvuzo_level" "900"; "flags" "c"; };
)";

class global_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        start();
    }

    void start()
    {
        hub->start();
        ASSERT_TRUE(hub->accept_link({
            ":hub.test SERVER leaf.test 2 :Leaf server",
            "NICK boss 2 1000 +o boss boss.example leaf.test 1 2130706433 :Boss",
            "NICK alice 2 1001 +i alice alice.example leaf.test 0 2130706434 :Alice",
            ":hub.test SJOIN 900 #chan +nt :@alice",
        })) << hub->output();
    }

    lines ask(const std::string& from, const std::string& text)
    {
        return hub->answers(":" + from + " PRIVMSG Global :" + text, ":Global NOTICE " + from + " :");
    }

    // The lines Global sends to a user the hub introduces now.
    lines connect(const std::string& nick)
    {
        return hub->answers("NICK " + nick + " 2 " + std::to_string(std::time(nullptr)) + " +i " + nick + " " + nick +
                                ".example leaf.test 0 2130706440 :New user",
                            ":Global NOTICE " + nick + " :");
    }

    void stop()
    {
        hub->signal(SIGQUIT);
        ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(global_e2e, StoredMessageReachesConnectingUsersAndNoticesReachEveryone)
{
    EXPECT_EQ(ask("boss", "message from Admin text Welcome to the network"),
              lines{"Message to \x02users\x02 with ID 0 added."});
    // Stored, not sent: nothing went to "$*".
    for (const auto& l : hub->received())
        EXPECT_EQ(l.find("NOTICE $*"), std::string::npos) << l;

    lines got = connect("newbie");
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "\x02------------- MESSAGE(S) OF THE DAY --------------\x02");
    EXPECT_TRUE(got[1].starts_with("[\x02users\x02] Notice from Admin, posted ")) << got[1];
    EXPECT_EQ(got[2], "Welcome to the network");
    EXPECT_EQ(got[3], "\x02---------- END OF MESSAGE(S) OF THE DAY ----------\x02");

    // A notice to everyone goes to "$*"; there is no channel registry, so
    // no channel counts as registered and none is told.
    hub->send(":boss PRIVMSG Global :notice all from Admin hello");
    auto sent = hub->sync();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (lines{":Global NOTICE $* :[\x02" "all\x02] Notice from Admin:", ":Global NOTICE $* :hello",
                            ":Global NOTICE boss :Message to \x02" "all\x02 sent."}));
    EXPECT_EQ(ask("boss", "notice channels hi"), lines{"Message to \x02" "channels\x02 sent."});
    EXPECT_EQ(ask("boss", "list").size(), 2u);   // the notice was not stored

    // Not for users who are not operators.
    EXPECT_EQ(ask("alice", "notice all hi").size(), 1u);
    EXPECT_EQ(ask("alice", "messages"), (lines{got[1], got[2], "\x02" "1\x02 messages found."}));
}

TEST_F(global_e2e, ShortLivedMessagesExpireAlsoAcrossARestart)
{
    EXPECT_EQ(ask("boss", "message duration 2 text brief"), lines{"Message to \x02users\x02 with ID 0 added."});
    EXPECT_EQ(ask("boss", "message target opers text lasting"), lines{"Message to \x02opers\x02 with ID 1 added."});
    lines list = ask("boss", "list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(list[2].find("brief"), std::string::npos);
    std::this_thread::sleep_for(3s);
    list = ask("boss", "list");
    ASSERT_EQ(list.size(), 2u) << ::testing::PrintToString(list);
    EXPECT_NE(list[1].find("lasting"), std::string::npos);
    EXPECT_TRUE(connect("late").empty());

    // Written at exit with its posting time; read back after its time, it
    // is dropped.
    // (Ids count the notices sent meanwhile too.)
    lines added = ask("boss", "message duration 2 text brief again");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added[0].starts_with("Message to \x02users\x02 with ID ")) << added[0];
    stop();
    std::string db = hub->read_file("global.db");
    EXPECT_NE(db.find("brief again"), std::string::npos) << db;
    std::this_thread::sleep_for(3s);
    start();
    list = ask("boss", "list");
    ASSERT_EQ(list.size(), 2u) << ::testing::PrintToString(list);
    EXPECT_NE(list[1].find("lasting"), std::string::npos);
    EXPECT_NE(list[1].find("Never."), std::string::npos);
    EXPECT_TRUE(connect("later").empty());
}

TEST_F(global_e2e, BadDurationsAndIdsAreRefused)
{
    EXPECT_EQ(ask("boss", "message duration 11y text x"), lines{"Invalid time span '11y'."});
    EXPECT_EQ(ask("boss", "message duration 999999999999999999999 text x"),
              lines{"Invalid time span '999999999999999999999'."});
    EXPECT_EQ(ask("boss", "list"), lines{"There are no messages for you."});
    EXPECT_EQ(ask("boss", "message text x"), lines{"Message to \x02users\x02 with ID 0 added."});
    EXPECT_EQ(ask("boss", "remove 0x"), lines{"\x02" "0x\x02 is an invalid message ID."});
    EXPECT_EQ(ask("boss", "remove 0x0"), lines{"Message \x02" "0x0\x02 deleted."});
    EXPECT_EQ(ask("boss", "remove 0"), lines{"\x02" "0\x02 is an invalid message ID."});
    EXPECT_TRUE(hub->running());
}

} // namespace
