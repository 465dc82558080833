// A TLS link to the real hub: the hub's TLS port, its certificate pinned.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class tls_uplink : public fixture {
protected:
    tls_uplink() { tls_link = true; }
};

// The whole link runs through TLS: both bursts, a channel the hub's client
// makes as vorn sees it, and a bot's answer to a client; vorn logs the
// certificate it pinned.
TEST_F(tls_uplink, link_bursts_and_answers_through_tls)
{
    auto& alice = client("alice");
    alice.send("JOIN #early");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    ASSERT_TRUE(alice.sync());

    link();
    EXPECT_TRUE(vorn().wait_log("TLS link to uplink hub (127.0.0.1:" + std::to_string(uplink_port()) + ") established"))
        << vorn().log_tail();
    EXPECT_EQ(probe_channel("#early").members, "members @alice");

    alice.send("PRIVMSG TestBot :\x01PING tls\x01");
    auto pong = alice.expect([](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "TestBot"; },
                             "TestBot's CTCP reply");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->last(), "\x01PING tls\x01");
    alice.send("JOIN #later");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    ASSERT_TRUE(alice.sync());
    EXPECT_EQ(probe_channel("#later").members, "members @alice");
}

} // namespace
} // namespace realhub
