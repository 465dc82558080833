// Service bots made, renamed and removed at run time, seen from a client of
// a real hub: the hub takes each bot introduced after the burst, follows
// its nick change and lets it go with its QUIT.
#include "realhub/realhub.h"

namespace realhub {
namespace {

// TestBot's "service" commands, open to everyone here (no account service
// runs in this layer) so that a plain client can drive them.
const char* const admin_bindings = R"("services" {
    "TestBot" {
        "service" { "command" "modcmd.joiner"; };
        "service add" { "command" "modcmd.service add"; "flags" "-oper"; };
        "service rename" { "command" "modcmd.service rename"; "flags" "-oper"; };
        "service remove" { "command" "modcmd.service remove"; "flags" "-oper"; };
    };
    "Probe" {
        "channel" { "command" "probe.channel"; };
        "user" { "command" "probe.user"; };
        "servers" { "command" "probe.servers"; };
    };
};
)";

class service_bots : public fixture {
protected:
    // The hub's WHOIS answer: the 311 line, or nullopt for "no such nick".
    std::optional<irc_line> whois(irc_client& c, const std::string& nick)
    {
        c.send("WHOIS " + nick);
        auto got = c.expect([&](const irc_line& l) {
            return (l.command == "311" || l.command == "401") && l.param(1) == nick;
        }, "the WHOIS answer for " + nick);
        c.sync();
        if (!got || got->command != "311")
            return std::nullopt;
        return got;
    }

    bool answers_ping(irc_client& c, const std::string& bot, const std::string& token)
    {
        c.send("PRIVMSG " + bot + " :\x01PING " + token + "\x01");
        return c.expect([&](const irc_line& l) {
            return l.command == "NOTICE" && l.source_nick() == bot && l.last() == "\x01PING " + token + "\x01";
        }, bot + "'s CTCP answer").has_value();
    }

    bool told(irc_client& c, const std::string& text)
    {
        return c.expect([&](const irc_line& l) {
            return l.command == "NOTICE" && l.source_nick() == "TestBot" && l.last() == text;
        }, "TestBot's notice: " + text).has_value();
    }
};

TEST_F(service_bots, added_renamed_and_removed)
{
    vorn().write_file("modcmd.db", admin_bindings);
    link();
    auto& alice = client("alice");

    alice.send("PRIVMSG TestBot :service add NewBot bots.example A new bot");
    ASSERT_TRUE(told(alice, "Added new service bot \x02NewBot\x02."));
    auto seen = whois(alice, "NewBot");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->param(3), "bots.example");
    EXPECT_EQ(seen->last(), "A new bot");
    EXPECT_TRUE(answers_ping(alice, "NewBot", "5"));

    alice.send("PRIVMSG TestBot :service rename NewBot Fresh");
    ASSERT_TRUE(told(alice, "Service renamed to \x02" "Fresh\x02."));
    EXPECT_FALSE(whois(alice, "NewBot"));
    EXPECT_TRUE(whois(alice, "Fresh"));
    EXPECT_TRUE(answers_ping(alice, "Fresh", "6"));

    alice.send("PRIVMSG TestBot :service remove Fresh");
    ASSERT_TRUE(told(alice, "Service \x02" "Fresh\x02 has been deleted."));
    EXPECT_FALSE(whois(alice, "Fresh"));
    EXPECT_TRUE(whois(alice, "TestBot"));
}

} // namespace
} // namespace realhub
