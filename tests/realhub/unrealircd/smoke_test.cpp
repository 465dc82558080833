// The real UnrealIRCd server runs, and a client registers on it (answering
// the PING cookie it sends before the welcome), joins a channel and quits.
#include "realhub/realpeer.h"

namespace {

class unrealircd_smoke : public realhub::peer_fixture {
protected:
    unrealircd_smoke() : peer_fixture(realhub::peer_kind::unrealircd) {}
};

TEST_F(unrealircd_smoke, client_registers_joins_and_quits)
{
    auto& alice = client("alice", false);
    alice.send("NICK alice");
    alice.send("USER alice 0 * :Test user alice");
    // The cookie comes before 001: irc_client answers every PING.
    ASSERT_TRUE(alice.expect_command("001", {"alice"}));
    EXPECT_NE(alice.transcript().find("ms > PONG :"), std::string::npos) << "no PING cookie answered";
    auto isupport = alice.expect_command("005");
    ASSERT_TRUE(isupport);
    ASSERT_TRUE(alice.expect([](const realhub::irc_line& l) { return l.command == "376" || l.command == "422"; },
                             "end of the welcome"));

    alice.send("JOIN #smoke");
    auto join = alice.expect_command("JOIN", {"#smoke"});
    ASSERT_TRUE(join);
    EXPECT_EQ(join->prefix, std::string("alice!alice@") + realhub::peer_client_host(realhub::peer_kind::unrealircd));
    auto names = alice.expect_command("353");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->last(), "@alice");

    alice.send("QUIT :bye");
    EXPECT_TRUE(alice.expect_command("ERROR"));
    EXPECT_TRUE(alice.expect_closed());
    EXPECT_TRUE(server().running());
}

// UnrealIRCd exempts 127.0.0.1 from server bans: the harness's clients come
// from another loopback address, so that the G-lines of the tests reach them.
TEST_F(unrealircd_smoke, clients_are_not_exempt_from_glines)
{
    auto& victim = client("victim");
    auto& oper = client("oper");
    ASSERT_TRUE(oper.oper());
    oper.send(std::string("GLINE *@") + realhub::peer_client_host(realhub::peer_kind::unrealircd) +
              " 1h :smoke test");
    auto closing = victim.expect_command("ERROR");
    ASSERT_TRUE(closing);
    EXPECT_NE(closing->last().find("G-Lined"), std::string::npos) << closing->raw;
}

} // namespace
