// SASL from real client connections to InspIRCd and UnrealIRCd, which relay
// the exchange to the services: PLAIN with an account's password, and
// EXTERNAL with the client certificate of a TLS connection, refused until
// the account holds the certificate's fingerprint. Bahamut relays no SASL.
#include "realhub/realhub.h"

namespace realhub {
namespace {

// The account "owner" with the password "password".
const char* const nickserv_db = R"("owner" { "id" "1"; "passwd" "$000000018811A0DD04956A0FF557A21565235555";
    "register" "1000"; "nicks" ("owned"); };)";

std::string base64(std::string_view in)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int shift : {18, 12, 6, 0})
            out += digits[(v >> shift) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += std::string{digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += std::string{digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(realinsp_base64, encodes_with_padding)
{
    EXPECT_EQ(base64(std::string_view("\0owner\0password", 15)), "AG93bmVyAHBhc3N3b3Jk");
    EXPECT_EQ(base64("a"), "YQ==");
    EXPECT_EQ(base64("ab"), "YWI=");
}

class sasl : public fixture {
protected:
    void SetUp() override
    {
        if (!ON_INSPIRCD && !ON_UNREALIRCD)
            GTEST_SKIP() << "this hub relays no SASL to services";
        fixture::SetUp();
    }

    void start()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n";
        vorn().write_file("nickserv.db", nickserv_db);
        link();
    }

    // A connection that asks for the sasl capability before registering.
    irc_client& sasl_client(const std::string& nick, const std::string& certificate = "", bool tls = false)
    {
        if (tls)
            clients_.push_back(std::make_unique<irc_client>(nick, ports().tls_clients, certificate));
        else
            clients_.push_back(std::make_unique<irc_client>(nick, port()));
        irc_client& c = *clients_.back();
        c.send("CAP LS 302");
        c.send("NICK " + nick);
        c.send("USER " + nick + " 0 * :Test user " + nick);
        auto ls = c.expect([](const irc_line& l) { return l.command == "CAP" && l.param(1) == "LS"; }, "CAP LS");
        EXPECT_TRUE(ls && ls->last().find("sasl") != std::string::npos) << (ls ? ls->raw : "");
        c.send("CAP REQ :sasl");
        EXPECT_TRUE(c.expect([](const irc_line& l) { return l.command == "CAP" && l.param(1) == "ACK"; }, "CAP ACK"));
        return c;
    }

    // Runs one exchange: the mechanism, then the payload once the services
    // ask for it. Returns the final numeric (903 success, 904 failure, ...)
    // and the account of 900 in `account`.
    std::string authenticate(irc_client& c, const std::string& mechanism, const std::string& payload,
                             std::string* account = nullptr)
    {
        c.send("AUTHENTICATE " + mechanism);
        bool sent = false;
        for (;;) {
            auto l = c.expect([](const irc_line& l) {
                return l.command == "AUTHENTICATE" || l.command == "900" || l.command == "903" ||
                       l.command == "904" || l.command == "905" || l.command == "906" || l.command == "908";
            }, "the SASL exchange for " + mechanism);
            if (!l)
                return "<no answer>";
            if (l->command == "AUTHENTICATE") {
                if (sent)
                    return "<asked twice>";
                c.send("AUTHENTICATE " + payload);
                sent = true;
            } else if (l->command == "900") {
                if (account)
                    *account = l->param(2);
            } else if (l->command != "908") {
                return l->command;
            }
        }
    }

    // Ends capability negotiation and waits for the welcome.
    bool finish(irc_client& c)
    {
        c.send("CAP END");
        return c.expect([](const irc_line& l) { return l.command == "376" || l.command == "422"; },
                        "end of the welcome").has_value();
    }

    bool nickserv_says(irc_client& c, const std::string& text, const std::string& reply)
    {
        c.send(std::string("PRIVMSG NickServ@") + SERVICES_NAME + " :" + text);
        return c.expect([&](const irc_line& l) {
            return l.command == "NOTICE" && l.source_nick() == "NickServ" && l.last().find(reply) != std::string::npos;
        }, "NickServ's answer to " + text + " (" + reply + ")").has_value();
    }
};

TEST_F(sasl, plain_logs_in_before_registration)
{
    start();
    auto& good = sasl_client("early");
    std::string account;
    EXPECT_EQ(authenticate(good, "PLAIN", base64(std::string_view("\0owner\0password", 15)), &account), "903");
    EXPECT_EQ(account, "owner");
    ASSERT_TRUE(finish(good));
    // The services know the login: AUTH says so.
    EXPECT_TRUE(nickserv_says(good, "auth owner password", "You are already authed to account"));

    // A wrong password fails, and the client can still register, logged out.
    auto& bad = sasl_client("guesser");
    EXPECT_EQ(authenticate(bad, "PLAIN", base64(std::string_view("\0owner\0wrong", 12))), "904");
    ASSERT_TRUE(finish(bad));
    EXPECT_TRUE(nickserv_says(bad, "auth owner password", "I recognize you."));
    EXPECT_TRUE(vorn().running());
}

TEST_F(sasl, external_needs_the_fingerprint_on_the_account)
{
    start();
    std::string fingerprint = make_certificate(vorn().dir(), "carol", "carol");
    ASSERT_FALSE(fingerprint.empty());
    const std::string certificate = vorn().dir() + "/carol";

    auto& first = sasl_client("carol", certificate, true);
    EXPECT_EQ(authenticate(first, "EXTERNAL", "+"), "904");
    ASSERT_TRUE(finish(first));

    // Logged in with the password, the client stores the fingerprint.
    EXPECT_TRUE(nickserv_says(first, "auth owner password", "I recognize you."));
    first.send(std::string("PRIVMSG NickServ@") + SERVICES_NAME + " :cert add " + fingerprint);
    ASSERT_TRUE(first.expect([&](const irc_line& l) {
        return l.command == "NOTICE" && l.source_nick() == "NickServ" &&
               l.last().starts_with("Fingerprint " + fingerprint + " added to account");
    }, "NickServ's answer to cert add"));

    // The next connection with the certificate logs in by it.
    auto& second = sasl_client("carol2", certificate, true);
    std::string account;
    EXPECT_EQ(authenticate(second, "EXTERNAL", "+", &account), "903");
    EXPECT_EQ(account, "owner");
    ASSERT_TRUE(finish(second));
    EXPECT_TRUE(nickserv_says(second, "auth owner password", "You are already authed to account"));

    // Without a certificate, EXTERNAL has nothing to go by.
    auto& bare = sasl_client("bare", "", true);
    EXPECT_EQ(authenticate(bare, "EXTERNAL", "+"), "904");
}

} // namespace
} // namespace realhub
