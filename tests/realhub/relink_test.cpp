// Losing the link and getting it back: an operator's SQUIT, a hub that goes
// away and comes back, and vorn itself restarted in the same directory.
#include "realhub/realhub.h"

#include <csignal>

namespace realhub {
namespace {

class relink : public fixture {
protected:
    // The hub's answer to WHOIS TestBot: true when the bot is there.
    bool bot_on_hub(irc_client& c)
    {
        c.send("WHOIS TestBot");
        auto end = c.expect([](const irc_line& l) {
            return (l.command == "311" && l.param(1) == "TestBot") || (l.command == "401" && l.param(1) == "TestBot");
        }, "the WHOIS answer for TestBot");
        c.sync();
        return end && end->command == "311";
    }
};

// The operator squits the services server; vorn connects again at once and
// bursts again, and learns the network again from the hub's burst.
TEST_F(relink, operator_squit_then_clean_relink)
{
    link();
    auto& alice = client("alice");
    alice.send("JOIN #keep");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    alice.send("TOPIC #keep :still here");
    ASSERT_TRUE(alice.expect_command("TOPIC"));
    ASSERT_EQ(probe_channel("#keep").topic, "topic alice :still here");

    auto& oper = oper_client();
    oper.send(std::string("SQUIT ") + SERVICES_NAME + " :testing a relink");
    ASSERT_TRUE(vorn().wait_log("Connecting to 127.0.0.1:" + std::to_string(uplink_port()), 20s, 2))
        << "vorn did not connect again";
    ASSERT_TRUE(wait_linked());
    EXPECT_TRUE(vorn().running());

    EXPECT_TRUE(bot_on_hub(alice));
    auto keep = probe_channel("#keep");
    EXPECT_EQ(keep.members, "members @alice");
    EXPECT_EQ(keep.topic, "topic alice :still here");
    alice.send("PRIVMSG TestBot :\x01PING after\x01");
    auto pong = alice.expect([](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "TestBot"; },
                             "TestBot's CTCP reply after the relink");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->last(), "\x01PING after\x01");

    // The hub saw no trouble with the second link.
    oper.send("WHO TestBot");
    auto who = oper.expect_command("352");
    ASSERT_TRUE(who);
    EXPECT_EQ(who->last(), std::string(BOT_WHO_HOPS) + " Test bot") << who->raw;
}

// The hub goes away for a few seconds while vorn keeps trying; when it is
// back, vorn links again with a current clock (the hub refuses a server
// clock more than 2 seconds off its own).
TEST_F(relink, hub_restart_while_vorn_waits)
{
    link();
    hub().kill();
    clients_.clear();
    // Three failed tries: at least 4 seconds (2 between tries) without a hub.
    ASSERT_TRUE(vorn().wait_log("Connection to uplink failed", 20s, 3));
    ASSERT_TRUE(hub().start());
    ASSERT_TRUE(wait_linked(30s)) << "vorn did not link to the restarted hub";
    EXPECT_TRUE(vorn().running());
    EXPECT_EQ(vorn().log().find("Excessive TS delta"), std::string::npos);

    auto& alice = client("alice");
    EXPECT_TRUE(bot_on_hub(alice));
    alice.send("JOIN #after");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    EXPECT_EQ(probe_channel("#after").members, "members @alice");
}

// vorn stopped and started again in the directory it wrote its databases
// to: the second run defends its bot's nick against a client who took it
// meanwhile, answers, and stops cleanly again.
TEST_F(relink, vorn_restarted_in_the_same_directory)
{
    link();
    vorn().signal(SIGQUIT);
    ASSERT_EQ(vorn().wait_exit(), 0);
    ASSERT_FALSE(vorn().read_file("modcmd.db").empty());

    // While the services are away, a client takes the bot's nick.
    auto& squatter = client("TestBot");
    auto& alice = client("alice");

    vorn().start();
    // The bot is introduced older than the squatter, so the hub keeps the
    // bot and removes the squatter (InspIRCd renames it to its unique id).
    if constexpr (ON_INSPIRCD)
        ASSERT_TRUE(squatter.expect([](const irc_line& l) {
            return l.command == "NICK" && l.source_nick() == "TestBot" && l.last().starts_with(HUB_SID);
        }, "the squatter renamed to its unique id", 20s));
    else
        ASSERT_TRUE(squatter.expect_closed(20s)) << "the client holding TestBot's nick was not removed";
    ASSERT_TRUE(wait_linked());
    alice.send("WHOIS TestBot");
    auto whois = alice.expect_command("312", {"alice", "TestBot"});
    ASSERT_TRUE(whois);
    EXPECT_EQ(whois->param(2), SERVICES_NAME);

    alice.send("PRIVMSG TestBot :\x01PING again\x01");
    auto pong = alice.expect([](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "TestBot"; },
                             "TestBot's CTCP reply in the second run");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->last(), "\x01PING again\x01");
    EXPECT_EQ(probe_user("alice"), std::string("user alice alice@") + HUB_HOST + " on " + HUB_NAME +
                                       " modes +i channels");

    vorn().signal(SIGQUIT);
    EXPECT_EQ(vorn().wait_exit(10s), 0) << "the second run did not stop on SIGQUIT";
    EXPECT_FALSE(vorn().read_file("modcmd.db").empty());
}

} // namespace
} // namespace realhub
