// Accounts against the real hub: a client registers and authenticates, and
// the hub accepts vorn's account stamp (the user's modes change as the hub
// sees them).
#include "realhub/realhub.h"

namespace realhub {
namespace {

class nickserv_auth : public fixture {};

TEST_F(nickserv_auth, register_auth_and_stamp)
{
    services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n";
    link();
    std::string ns = std::string("NickServ@") + SERVICES_NAME;

    // The first account needs an operator.
    auto& oper = oper_client();
    oper.send("PRIVMSG " + ns + " :register boss b0sspw");
    ASSERT_TRUE(oper.expect_contains("Account and nick have been registered to you."));
    ASSERT_TRUE(oper.expect_contains("root-level privileges"));

    auto& alice = client("alice");
    alice.send("PRIVMSG " + ns + " :register alice al1cepw");
    ASSERT_TRUE(alice.expect_contains("Account and nick have been registered to you."));

    // A second connection authenticates; the stamp reaches the hub, which
    // reports the registered-nick mode back to the client.
    auto& again = client("alice2");
    again.send("PRIVMSG " + ns + " :auth alice wrongpw");
    ASSERT_TRUE(again.expect_contains("Incorrect password; please try again."));
    again.send("PRIVMSG " + ns + " :auth alice al1cepw");
    ASSERT_TRUE(again.expect_contains("I recognize you."));
    again.send("PRIVMSG " + ns + " :auth alice al1cepw");
    ASSERT_TRUE(again.expect_contains("You are already authed to account"));
    // The hub saw the SVSMODE: a WHOIS of the stamped user still works and
    // vorn keeps its link.
    auto& asker = probe_asker();
    asker.send("WHOIS alice2");
    ASSERT_TRUE(asker.expect_command("318"));
    EXPECT_TRUE(vorn().running());
}

} // namespace
} // namespace realhub
