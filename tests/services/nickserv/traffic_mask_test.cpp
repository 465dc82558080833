// The traffic log's masking of the account service's secret words: every
// command that takes a password or a cookie, the forms a line to the bot
// can take, and lines that must pass unchanged.
#include <gtest/gtest.h>

#include "nickserv_fixture.h"

namespace {

using namespace nickserv_test;

class TrafficMask : public nickserv_env {
protected:
    // The cookie commands exist only with e-mail.
    std::string nickserv_conf() const override { return "\"email_enabled\" \"1\";"; }
};

TEST_F(TrafficMask, SecretWordsOfPasswordCommandsAreMasked)
{
    // The '!' trigger makes "!auth" in a channel count as a command, while plain "auth" in a
    // channel does not.
    modcmd_set_trigger(service, '!');
    std::string_view alias_words[] = {"auth", "$1-"};
    // "login" passes every word on to auth, so every argument after it is masked, including the
    // account name.
    ASSERT_TRUE(modcmd_bind_alias(service, "login", alias_words));
    struct {
        const char* line;
        // Spacing is kept as sent ("old  new" becomes "****  ****"). Notices, multi-target lists,
        // a channel prefix and a prefixless line are all masked.
        const char* masked;   // nullptr: unchanged
    } cases[] = {
        {":joe PRIVMSG NickServ :auth joe s3cret", ":joe PRIVMSG NickServ :auth joe ****"},
        {":joe PRIVMSG NickServ@services.test :AUTH s3cret", ":joe PRIVMSG NickServ@services.test :AUTH ****"},
        {":joe PRIVMSG NickServ :auth joe two words", ":joe PRIVMSG NickServ :auth joe **** ****"},
        {":joe PRIVMSG NickServ :register joe pw joe@example.net", ":joe PRIVMSG NickServ :register joe **** joe@example.net"},
        {":op PRIVMSG NickServ :oregister new pw *@host", ":op PRIVMSG NickServ :oregister new **** *@host"},
        {":joe PRIVMSG NickServ :pass old  new", ":joe PRIVMSG NickServ :pass ****  ****"},
        {":joe PRIVMSG NickServ :unregister pw", ":joe PRIVMSG NickServ :unregister ****"},
        {":op PRIVMSG NickServ :checkpass joe pw", ":op PRIVMSG NickServ :checkpass joe ****"},
        {":joe PRIVMSG NickServ :resetpass joe newpw", ":joe PRIVMSG NickServ :resetpass joe ****"},
        {":joe PRIVMSG NickServ :cookie joe ABCDEFGHIJ", ":joe PRIVMSG NickServ :cookie joe ****"},
        {":joe PRIVMSG NickServ :cookie ABCDEFGHIJ", ":joe PRIVMSG NickServ :cookie ****"},
        {":joe PRIVMSG NickServ :set password pw", ":joe PRIVMSG NickServ :set password ****"},
        {":op PRIVMSG NickServ :oset joe PASS pw", ":op PRIVMSG NickServ :oset joe PASS ****"},
        {":joe NOTICE NickServ :auth joe pw", ":joe NOTICE NickServ :auth joe ****"},
        {":joe PRIVMSG Other,NickServ :auth joe pw", ":joe PRIVMSG Other,NickServ :auth joe ****"},
        {":joe PRIVMSG NickServ :#chan auth joe pw", ":joe PRIVMSG NickServ :#chan auth joe ****"},
        {":joe PRIVMSG #chan :!auth joe pw", ":joe PRIVMSG #chan :!auth joe ****"},
        {":joe PRIVMSG NickServ :login joe pw", ":joe PRIVMSG NickServ :login **** ****"},
        {"PRIVMSG NickServ :auth pw", "PRIVMSG NickServ :auth ****"},
        {":joe PRIVMSG NickServ auth", nullptr},
        {":joe PRIVMSG NickServ :set email joe@example.net", nullptr},
        {":joe PRIVMSG NickServ :info joe", nullptr},
        {":joe PRIVMSG NickServ :\x01PING auth x y\x01", nullptr},
        {":joe PRIVMSG Nobody :auth joe pw", nullptr},
        {":joe PRIVMSG #chan :auth joe pw", nullptr},
        {":joe PART #chan :auth joe pw", nullptr},
        {":hub PING :hub", nullptr},
        {":joe PRIVMSG", nullptr},
        {":joe", nullptr},
        {"", nullptr},
    };
    // The return value must be true exactly when a masked form is expected. out is compared only
    // in those cases, so what it holds for an unchanged line is not checked.
    for (const auto& c : cases) {
        std::string out;
        bool masked = modcmd_mask_traffic_secrets(c.line, out);
        EXPECT_EQ(masked, c.masked != nullptr) << c.line;
        if (c.masked) {
            EXPECT_EQ(out, c.masked) << c.line;
        }
    }
}

} // namespace
