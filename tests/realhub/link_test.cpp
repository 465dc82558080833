// The link and burst against the real hub, and the bots as clients see them.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class link_and_bots : public fixture {};

// What existed on the hub before the link reaches vorn in the hub's burst;
// vorn's bots reach the hub's clients in vorn's burst, one hop away.
TEST_F(link_and_bots, burst_both_ways)
{
    auto& alice = client("alice");
    auto& bob = client("bob");
    alice.send("JOIN #early");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    bob.send("JOIN #early");
    ASSERT_TRUE(bob.expect_command("JOIN"));
    alice.send("TOPIC #early :set before the link");
    alice.send("MODE #early +ntk secret");
    alice.send("MODE #early +v bob");
    alice.send("MODE #early +b *!*@banned.example");
    ASSERT_TRUE(alice.sync());

    link();

    auto early = probe_channel("#early");
    EXPECT_TRUE(early.exists);
    EXPECT_EQ(early.members, "members @alice +bob");
    EXPECT_EQ(early.modes, "modes +tnk secret");
    EXPECT_EQ(early.topic, "topic alice :set before the link");
    EXPECT_EQ(early.bans, "bans *!*@banned.example");
    EXPECT_EQ(probe_user("alice"),
              std::string("user alice alice@") + HUB_HOST + " on " + HUB_NAME + " modes +i channels #early");

    // WHOIS: the bot's ident, host, description and server.
    alice.send("WHOIS TestBot");
    auto whois = alice.collect_until([](const irc_line& l) { return l.command == "318"; }, "end of WHOIS");
    ASSERT_TRUE(whois);
    bool saw_311 = false, saw_312 = false;
    for (const auto& l : *whois) {
        if (l.command == "311") {
            saw_311 = true;
            EXPECT_EQ(l.params, (std::vector<std::string>{"alice", "TestBot", "TestBot", "bots.services.test", "*",
                                                          "Test bot"}));
        }
        if (l.command == "312") {
            saw_312 = true;
            EXPECT_EQ(l.param(2), SERVICES_NAME);
        }
    }
    EXPECT_TRUE(saw_311 && saw_312);

    // An operator's WHO shows the real hop count (on Bahamut): services are
    // one hop from the hub, like any server linked to it.
    auto& oper = oper_client();
    oper.send("WHO TestBot");
    auto who = oper.expect_command("352");
    ASSERT_TRUE(who);
    EXPECT_EQ(who->last(), std::string(BOT_WHO_HOPS) + " Test bot") << who->raw;
    oper.send("LINKS");
    auto links = oper.collect_until([](const irc_line& l) { return l.command == "365"; }, "end of LINKS");
    ASSERT_TRUE(links);
    bool listed = false;
    for (const auto& l : *links)
        listed = listed || (l.command == "364" && l.param(1) == SERVICES_NAME);
    EXPECT_TRUE(listed) << "services.test is not in the operator's LINKS";
}

// A client's CTCP queries and commands reach a bot through the hub and are
// answered; so is an unknown command.
TEST_F(link_and_bots, ctcp_and_commands)
{
    link();
    auto& alice = client("alice");
    auto notice_from_bot = [](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "TestBot"; };

    alice.send("PRIVMSG TestBot :\x01PING 12345\x01");
    auto ping = alice.expect(notice_from_bot, "the CTCP PING reply");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->last(), "\x01PING 12345\x01");
    EXPECT_EQ(ping->prefix, "TestBot!TestBot@bots.services.test");

    alice.send("PRIVMSG TestBot :\x01VERSION\x01");
    auto version = alice.expect(notice_from_bot, "the CTCP VERSION reply");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->last().rfind("\x01VERSION vorn 1.3.1 (brisk) ", 0), 0u) << version->raw;

    alice.send("PRIVMSG TestBot :frobnicate now");
    auto unknown = alice.expect(notice_from_bot, "the unknown-command reply");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->last(), "\x02" "frobnicate\x02 is an unknown command.");

    alice.send("PRIVMSG TestBot :version");
    auto reply = alice.expect(notice_from_bot, "the version command's reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->last().rfind("\x02vorn 1.3.1\x02 (brisk)", 0), 0u) << reply->raw;

    // Addressed as nick@server, through the hub's routing.
    alice.send(std::string("PRIVMSG TestBot@") + SERVICES_NAME + " :\x01PING 7\x01");
    auto qualified = alice.expect(notice_from_bot, "the reply to TestBot@services.test");
    ASSERT_TRUE(qualified);
    EXPECT_EQ(qualified->last(), "\x01PING 7\x01");
}

} // namespace
} // namespace realhub
