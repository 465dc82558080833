// Channels against the real hub: a staff member registers a channel for a
// user, ChanServ joins it and ops itself on the hub, and unregistering
// makes it leave.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class chanserv_registry : public fixture {};

TEST_F(chanserv_registry, register_for_a_user_and_unregister)
{
    services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n"
                     "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n";
    link();
    const std::string ns = std::string("NickServ@") + SERVICES_NAME;
    const std::string cs = std::string("ChanServ@") + SERVICES_NAME;

    auto& staff = oper_client();
    staff.send("PRIVMSG " + ns + " :register boss b0sspw");
    ASSERT_TRUE(staff.expect_contains("Account and nick have been registered to you."));
    auto& alice = client("alice");
    alice.send("PRIVMSG " + ns + " :register alice al1cepw");
    ASSERT_TRUE(alice.expect_contains("Account and nick have been registered to you."));
    alice.send("JOIN #room");
    ASSERT_TRUE(alice.expect_command("366"));

    // Registering needs helping mode; the operator turns it on.
    staff.send("PRIVMSG " + cs + " :register #room *alice");
    ASSERT_TRUE(staff.expect_contains("You must have security override (helping mode) on to use this command."));
    staff.send("PRIVMSG " + cs + " :god on");
    ASSERT_TRUE(staff.expect_contains("Security override has been enabled."));
    staff.send("PRIVMSG " + cs + " :register #room *alice");
    ASSERT_TRUE(staff.expect_contains("now has ownership of"));

    // The hub shows ChanServ joining the channel with op.
    ASSERT_TRUE(alice.expect([](const irc_line& l) { return l.command == "JOIN" && l.source_nick() == "ChanServ"; },
                             "ChanServ joining #room"));
    channel_view room = probe_channel("#room");
    ASSERT_TRUE(room.exists);
    EXPECT_NE(room.members.find("@ChanServ"), std::string::npos) << room.members;

    // The owner unregisters with the confirmation code; ChanServ parts.
    alice.send("PRIVMSG " + cs + " :unregister #room");
    auto ask = alice.expect_contains("To confirm this unregistration, you must use 'unregister ");
    ASSERT_TRUE(ask);
    std::string text = ask->last();
    auto at = text.find("'unregister ");
    std::string code = text.substr(at + 12, 8);
    alice.send("PRIVMSG " + cs + " :unregister #room " + code);
    ASSERT_TRUE(alice.expect([](const irc_line& l) { return l.command == "PART" && l.source_nick() == "ChanServ"; },
                             "ChanServ leaving #room"));
    ASSERT_TRUE(alice.expect_contains("has been unregistered."));
    EXPECT_TRUE(vorn().running());
}

} // namespace
} // namespace realhub
