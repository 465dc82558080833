// Users and channels changing on the real hub after the link, mirrored in
// vorn's view of the network (read through the probe).
#include "realhub/realhub.h"

#include <thread>

namespace realhub {
namespace {

// Tests that channel and user changes made by clients on the real hub are mirrored in the
// services' network view. Each test links first, connects named clients, has them act and waits
// for the hub's echo or a sync. It then reads members, modes, topic, bans and users back through
// the probe as text. Skips and retries follow what InspIRCd and ircd-hybrid accept.
class mirrored : public fixture {};

TEST_F(mirrored, joins_parts_kicks_modes_and_topics)
{
    // The link comes first, so the services see every change the clients make afterwards.
    link();
    auto& alice = client("alice");
    auto& bob = client("bob");
    auto& carol = client("carol");

    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    bob.send("JOIN #room,#other");
    // A join of two channels is answered with two JOINs; waiting for the #other one means both are
    // done.
    ASSERT_TRUE(bob.expect([](const irc_line& l) { return l.command == "JOIN" && l.last() == "#other"; },
                           "bob's join of #other"));
    carol.send("JOIN #room");
    ASSERT_TRUE(carol.expect_command("JOIN"));
    // alice joined first, so the hub opped her; bob and carol hold no status yet.
    EXPECT_EQ(probe_channel("#room").members, "members @alice bob carol");
    EXPECT_EQ(probe_channel("#other").members, "members @bob");

    alice.send("MODE #room +nt");
    alice.send("MODE #room +l 25");
    alice.send("MODE #room +o carol");
    alice.send("MODE #room +v bob");
    alice.send("TOPIC #room :the topic, with words");
    alice.send("MODE #room +bb *!*@one.example nick!*@*");
    // alice's commands must all be handled before the probe reads, so every change has reached the
    // services.
    ASSERT_TRUE(alice.sync());
    auto room = probe_channel("#room");
    // alice sent +nt but the expected text is +tnl 25, so the probe's own order is compared, not
    // the order sent.
    EXPECT_EQ(room.modes, "modes +tnl 25");
    EXPECT_EQ(room.members, "members @alice +bob @carol");
    EXPECT_EQ(room.topic, "topic alice :the topic, with words");
    EXPECT_EQ(room.bans, "bans *!*@one.example nick!*@*");

    if constexpr (ON_INSPIRCD) {
        // InspIRCd refuses a second topic change within the same second
        // (437); carol tries again until the hub takes it.
        auto deadline = clock_type::now() + 10s;
        for (;;) {
            carol.send("TOPIC #room :carol's topic");
            auto got = carol.expect([](const irc_line& l) {
                return (l.command == "TOPIC" && l.source_nick() == "carol") || l.command == "437";
            }, "carol's topic change or 437");
            ASSERT_TRUE(got);
            if (got->command == "TOPIC")
                break;
            // The 10-second deadline bounds the retries, so a hub that keeps refusing fails the
            // test instead of looping.
            ASSERT_LT(clock_type::now(), deadline) << "the hub kept refusing carol's topic";
            std::this_thread::sleep_for(100ms);
        }
    } else {
        carol.send("TOPIC #room :carol's topic");
        ASSERT_TRUE(carol.expect_command("TOPIC"));
    }
    // One line removes the limit, takes op from carol and sets the key; parameters are taken in
    // order, carol by -o and key by +k.
    alice.send("MODE #room -lo+k carol key");
    alice.send("MODE #room -b *!*@one.example");
    ASSERT_TRUE(alice.sync());
    room = probe_channel("#room");
    EXPECT_EQ(room.modes, "modes +tnk key");
    EXPECT_EQ(room.members, "members @alice +bob carol");
    EXPECT_EQ(room.topic, "topic carol :carol's topic");
    // Only the removed ban is gone; nick!*@* stays.
    EXPECT_EQ(room.bans, "bans nick!*@*");

    bob.send("PART #room :going");
    ASSERT_TRUE(bob.expect_command("PART", {"#room"}));
    alice.send("KICK #room carol :out you go");
    ASSERT_TRUE(carol.expect_command("KICK", {"#room", "carol"}));
    EXPECT_EQ(probe_channel("#room").members, "members @alice");
    // Once kicked, carol still exists as a user, with no channels left.
    EXPECT_EQ(probe_user("carol"), std::string("user carol carol@") + HUB_HOST + " on " + HUB_NAME +
                                       " modes +i channels");

    // The last member leaving removes the channel.
    bob.send("PART #other");
    ASSERT_TRUE(bob.expect_command("PART", {"#other"}));
    EXPECT_FALSE(probe_channel("#other").exists);
}

// "JOIN 0" leaves every channel; the hub passes it on as it is.
TEST_F(mirrored, join_zero_leaves_every_channel)
{
    if (ON_INSPIRCD)
        GTEST_SKIP() << "InspIRCd has no JOIN 0 (it answers 476)";
    if (ON_HYBRID)
        GTEST_SKIP() << "ircd-hybrid has no JOIN 0 (it answers 479)";
    link();
    auto& alice = client("alice");
    auto& bob = client("bob");
    alice.send("JOIN #one,#two,#three");
    ASSERT_TRUE(alice.expect([](const irc_line& l) { return l.command == "JOIN" && l.last() == "#three"; },
                             "alice's join of #three"));
    bob.send("JOIN #two");
    ASSERT_TRUE(bob.expect_command("JOIN"));
    // The probe lists channels in name order, not join order.
    ASSERT_EQ(probe_user("alice"), std::string("user alice alice@") + HUB_HOST + " on " + HUB_NAME +
                                       " modes +i channels #one #three #two");

    alice.send("JOIN 0");
    // bob sees alice's PART from #two, so the hub passed JOIN 0 on as parts.
    ASSERT_TRUE(bob.expect_command("PART", {"#two"}));
    EXPECT_EQ(probe_user("alice"), std::string("user alice alice@") + HUB_HOST + " on " + HUB_NAME +
                                       " modes +i channels");
    // #one and #three held only alice and are removed; #two keeps bob, who gains no op.
    EXPECT_FALSE(probe_channel("#one").exists);
    EXPECT_FALSE(probe_channel("#three").exists);
    EXPECT_EQ(probe_channel("#two").members, "members bob");
}

TEST_F(mirrored, nick_changes_and_quits)
{
    link();
    auto& alice = client("alice");
    auto& bob = client("bob");
    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    bob.send("JOIN #room");
    ASSERT_TRUE(bob.expect_command("JOIN"));

    alice.send("NICK Alicia");
    ASSERT_TRUE(bob.expect_command("NICK", {"Alicia"}));
    // The old nick is gone, and the user is found under the new one with the same ident and
    // channel.
    EXPECT_EQ(probe_user("alice"), "no user alice");
    EXPECT_EQ(probe_user("Alicia"), std::string("user Alicia alice@") + HUB_HOST + " on " + HUB_NAME +
                                        " modes +i channels #room");
    EXPECT_EQ(probe_channel("#room").members, "members @Alicia bob");

    // A change of letter case only is a change too.
    bob.send("NICK BOB");
    ASSERT_TRUE(alice.expect_command("NICK", {"BOB"}));
    EXPECT_EQ(probe_channel("#room").members, "members @Alicia BOB");

    alice.send("QUIT :leaving now");
    ASSERT_TRUE(bob.expect_command("QUIT"));
    // After the quit, the user is removed and drops out of the channel's members.
    EXPECT_EQ(probe_user("Alicia"), "no user Alicia");
    EXPECT_EQ(probe_channel("#room").members, "members BOB");
}

} // namespace
} // namespace realhub
