// What ircd-hybrid itself shows of the services: a login reaches the hub as
// the user's account, which an operator's WHOIS shows.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class hybrid_account : public fixture {};

TEST_F(hybrid_account, login_shows_in_the_hubs_whois)
{
    services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n";
    link();
    std::string ns = std::string("NickServ@") + SERVICES_NAME;
    auto& oper = oper_client();
    oper.send("PRIVMSG " + ns + " :register boss b0sspw");
    ASSERT_TRUE(oper.expect_contains("Account and nick have been registered to you."));

    auto& alice = client("alice");
    alice.send("PRIVMSG " + ns + " :register alice al1cepw");
    ASSERT_TRUE(alice.expect_contains("Account and nick have been registered to you."));

    oper.send("WHOIS alice");
    auto whois = oper.collect_until([](const irc_line& l) { return l.command == "318"; }, "end of WHOIS");
    ASSERT_TRUE(whois);
    bool account = false;
    for (const auto& l : *whois)
        account = account || (l.command == "330" && l.param(2) == "alice");
    EXPECT_TRUE(account) << "no 330 (logged in as alice) in the WHOIS";

    // Another connection logs in to the same account: the hub shows it too.
    auto& other = client("other");
    other.send("PRIVMSG " + ns + " :auth alice al1cepw");
    ASSERT_TRUE(other.expect_contains("I recognize you."));
    oper.send("WHOIS other");
    whois = oper.collect_until([](const irc_line& l) { return l.command == "318"; }, "end of WHOIS");
    ASSERT_TRUE(whois);
    account = false;
    for (const auto& l : *whois)
        account = account || (l.command == "330" && l.param(2) == "alice");
    EXPECT_TRUE(account) << "no 330 (logged in as alice) in other's WHOIS";
}

} // namespace
} // namespace realhub
