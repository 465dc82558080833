// The real ircd-hybrid server runs, and a client registers on it, joins a
// channel and quits.
#include "realhub/realpeer.h"

namespace {

class hybrid_smoke : public realhub::peer_fixture {
protected:
    hybrid_smoke() : peer_fixture(realhub::peer_kind::hybrid) {}
};

TEST_F(hybrid_smoke, client_registers_joins_and_quits)
{
    auto& alice = client("alice", false);
    alice.send("NICK alice");
    alice.send("USER alice 0 * :Test user alice");
    ASSERT_TRUE(alice.expect_command("001", {"alice"}));
    // The welcome ends with 376 (end of MOTD) or, when the server has no MOTD, with 422; either
    // will do.
    ASSERT_TRUE(alice.expect([](const realhub::irc_line& l) { return l.command == "376" || l.command == "422"; },
                             "end of the welcome"));

    alice.send("JOIN #smoke");
    auto join = alice.expect_command("JOIN", {"#smoke"});
    ASSERT_TRUE(join);
    // The host the server shows for a test client depends on the peer kind, so it comes from
    // peer_client_host rather than a fixed string.
    EXPECT_EQ(join->prefix, std::string("alice!alice@") + realhub::peer_client_host(realhub::peer_kind::hybrid));
    auto names = alice.expect_command("353");
    ASSERT_TRUE(names);
    // The first client to join a new channel is made its operator, so alice is the only name and
    // carries "@".
    EXPECT_EQ(names->last(), "@alice");

    alice.send("QUIT :bye");
    // The server answers QUIT with ERROR before it closes the connection.
    EXPECT_TRUE(alice.expect_command("ERROR"));
    EXPECT_TRUE(alice.expect_closed());
    EXPECT_TRUE(server().running());
}

} // namespace
