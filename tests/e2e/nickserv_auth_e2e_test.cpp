// Registration, authentication, masks, passwords and mailed cookies end to
// end: a real vorn process with the test mailer, users on the fixture's
// hub, the account stamp seen on the link, the database written and read
// again by a second run. Also password guessing at volume while the link
// keeps answering.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "e2e/hub_fixture.h"
#include "services/nickserv/password.h"
#include "support/process.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

std::string auth_config()
{
    return std::string(R"(
"services" { "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; "email_enabled" "1"; }; };
"mail" { "enable" "on"; "from_address" "services@example.net"; "mailer" ")") +
           VORN_SOURCE_DIR + R"(/tests/support/test_mailer.sh"; };
)";
}

std::string legacy_db()
{
    // "legacy" still holds the salted MD5 form of "legacy1".
    return "\"legacy\" { \"id\" \"7\"; \"passwd\" \"" + hash_password_with_salt("legacy1", 0x2a) +
           "\"; \"register\" \"1000\"; \"masks\" (\"*@home.example\"); \"maxlogins\" \"1\"; };\n"
           "\"victim\" { \"id\" \"8\"; \"passwd\" \"" + hash_password_with_salt("right", 0x2b) + "\"; \"register\" \"1000\"; };\n";
}

class nickserv_auth_e2e : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& users)
    {
        hub->start();
        std::vector<std::string> burst{":hub.test SERVER leaf.test 2 :Leaf server"};
        burst.insert(burst.end(), users.begin(), users.end());
        ASSERT_TRUE(hub->accept_link(burst)) << hub->output();
    }
    void SetUp() override
    {
        hub_options o;
        o.extra_config = auth_config();
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", legacy_db());
        hub->write_file("sendmail.db", "\"prohibited\" { \"*@spam.example\" \"spam source\"; };\n");
    }
    void say(const std::string& from, const std::string& text)
    {
        hub->send(":" + from + " PRIVMSG NickServ@services.test :" + text);
    }
    // A line from vorn not matched before, among those already read or
    // still to come (replies of password work come late and in between).
    bool saw(const std::function<bool(const std::string&)>& match)
    {
        const auto& r = hub->received();
        for (; first_unused < r.size() && used.count(first_unused); ++first_unused) {
        }
        for (std::size_t i = first_unused; i < r.size(); ++i)
            if (!used.count(i) && match(r[i])) {
                used.insert(i);
                return true;
            }
        std::size_t before = r.size();
        if (!hub->expect(match))
            return false;
        for (std::size_t i = r.size(); i-- > before;)
            if (match(r[i]) && !used.count(i)) {
                used.insert(i);
                break;
            }
        return true;
    }
    bool told(const std::string& to, const std::string& text)
    {
        return saw([&](const std::string& l) {
            return l.starts_with(":NickServ NOTICE " + to + " :") && l.find(text) != std::string::npos;
        });
    }
    bool stamped(const std::string& prefix)
    {
        return saw([&](const std::string& l) { return l.starts_with(prefix); });
    }
    // Waits for a mail to the address; returns its text.
    std::string mail_to(const std::string& address, std::size_t skip = 0)
    {
        std::string mail;
        test_support::wait_until([&] {
            std::vector<std::string> found;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(hub->path("mail"), ec))
                if (e.path().filename().string().starts_with("mail.")) {
                    std::string m = test_support::temp_dir::read_file(e.path().string());
                    if (m.starts_with("ARGS: -f services@example.net " + address + "\n"))
                        found.push_back(m);
                }
            if (found.size() <= skip)
                return false;
            mail = found.back();
            return true;
        });
        return mail;
    }
    static std::string cookie_in(const std::string& mail, const std::string& account)
    {
        std::smatch m;
        std::regex re("COOKIE " + account + " (\\S{10})\n");
        return std::regex_search(mail, m, re) ? m[1].str() : std::string();
    }
    void clear_mail() { std::filesystem::remove_all(hub->path("mail")); }

    std::unique_ptr<hub_fixture> hub;
    std::set<std::size_t> used;
    std::size_t first_unused = 0;
};

TEST_F(nickserv_auth_e2e, FirstRegistrationNeedsAnOperator)
{
    hub->write_file("nickserv.db", "");
    start({
        "NICK root 2 1000 +o root op.example leaf.test 0 2130706433 :Root",
        "NICK joe 2 1001 +i joe joe.example leaf.test 0 2130706434 :Joe",
    });
    say("joe", "register joe s3cret");
    ASSERT_TRUE(told("joe", "You must be an \x02IRC Operator\x02 to register the first account."));
    say("root", "register root r00tpw");
    ASSERT_TRUE(told("root", "Account and nick have been registered to you."));
    ASSERT_TRUE(told("root", "Account root has been granted \x02root-level privileges\x02."));
    // The stamp reached the network.
    EXPECT_TRUE(std::any_of(hub->received().begin(), hub->received().end(),
                            [](const std::string& l) { return l.starts_with(":NickServ SVSMODE root 1000 +d "); }));
    say("joe", "register joe s3cret");
    ASSERT_TRUE(told("joe", "Account and nick have been registered to you."));
    ASSERT_TRUE(stamped(":NickServ SVSMODE joe 1001 +"));
}

TEST_F(nickserv_auth_e2e, RegisterAuthenticateCookiesAndRestart)
{
    start({
        "NICK root 2 1000 +o root op.example leaf.test 0 2130706433 :Root",
        "NICK joe 2 1001 +i joe joe.example leaf.test 0 2130706434 :Joe",
        "NICK ann 2 1002 +i ann home.example leaf.test 0 2130706435 :Ann",
        "NICK ann2 2 1003 +i ann home.example leaf.test 0 2130706436 :Ann again",
        "NICK far 2 1004 +i far away.example leaf.test 0 2130706437 :Far",
        "NICK joe2 2 1005 +i joe joe.example leaf.test 0 2130706438 :Joe again",
        "NICK bad 2 1006 +i bad bad.example leaf.test 0 2130706439 :Bad",
    });
    // A prohibited address, then a second registration with activation by mail.
    say("bad", "register bad s3cret x@spam.example");
    ASSERT_TRUE(told("bad", "x@spam.example may not be used as an email address: spam source"));
    say("joe", "register joe s3cret joe@example.org");
    ASSERT_TRUE(told("joe", "To activate your account"));
    std::string mail = mail_to("joe@example.org");
    ASSERT_FALSE(mail.empty());
    EXPECT_NE(mail.find("Subject: Account verification for some IRC network\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("To: \"joe\" <joe@example.org>\n"), std::string::npos) << mail;
    std::string cookie = cookie_in(mail, "joe");
    ASSERT_EQ(cookie.size(), 10u) << mail;
    say("joe", "auth joe s3cret");
    ASSERT_TRUE(told("joe", "Incorrect password; please try again."));
    say("joe", "cookie joe " + cookie);
    ASSERT_TRUE(told("joe", "Your account is now activated"));
    ASSERT_TRUE(stamped(":NickServ SVSMODE joe 1001 +"));

    // The legacy account: refused from a foreign host, accepted from its own,
    // limited to one user.
    say("far", "auth legacy legacy1");
    // In the account's language and display settings (this one keeps no codes).
    ASSERT_TRUE(told("far", "Your hostmask is not valid for account legacy."));
    say("ann", "auth legacy legacy1");
    ASSERT_TRUE(told("ann", "I recognize you."));
    ASSERT_TRUE(stamped(":NickServ SVSMODE ann 1002 +"));
    say("ann2", "auth legacy legacy1");
    ASSERT_TRUE(told("ann2", "Your account already has its limit of 1 user(s) logged in."));

    // PASS and masks.
    say("joe", "pass s3cret n3wer");
    ASSERT_TRUE(told("joe", "Password changed."));
    say("joe", "addmask *@other.example");
    ASSERT_TRUE(told("joe", "Hostmask *@other.example added."));
    say("joe", "delmask *@other.example");
    ASSERT_TRUE(told("joe", "Hostmask *@other.example deleted."));

    // RESETPASS from a second connection, with the mailed cookie.
    clear_mail();
    say("joe2", "resetpass joe f0rgot");
    ASSERT_TRUE(told("joe2", "A cookie has been mailed"));
    mail = mail_to("joe@example.org");
    cookie = cookie_in(mail, "joe");
    ASSERT_EQ(cookie.size(), 10u) << mail;
    say("joe2", "cookie joe " + cookie);
    ASSERT_TRUE(told("joe2", "You have successfully changed your password"));

    // Everything is written; the stored MD5 form has become argon2id.
    hub->signal(SIGQUIT);
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    std::string db = hub->read_file("nickserv.db");
    std::size_t legacy = db.find("\"legacy\"");
    ASSERT_NE(legacy, std::string::npos) << db;
    EXPECT_NE(db.find("\"passwd\" \"$argon2id$", legacy), std::string::npos) << db;
    EXPECT_EQ(db.find(hash_password_with_salt("legacy1", 0x2a)), std::string::npos) << db;
    EXPECT_NE(db.find("\"joe\" {"), std::string::npos) << db;
    EXPECT_NE(db.find("\"email_addr\" \"joe@example.org\""), std::string::npos) << db;

    // The second run knows both accounts and their passwords.
    start({
        "NICK ann 2 2000 +i ann home.example leaf.test 0 2130706435 :Ann",
        "NICK joe 2 2001 +i joe joe.example leaf.test 0 2130706434 :Joe",
    });
    say("ann", "auth legacy legacy1");
    ASSERT_TRUE(told("ann", "I recognize you."));
    say("joe", "auth joe f0rgot");
    ASSERT_TRUE(told("joe", "I recognize you."));
}

TEST_F(nickserv_auth_e2e, PasswordGuessingDoesNotStallTheLink)
{
    start({"NICK guess 2 1000 +i guess guess.example leaf.test 0 2130706433 :Guesser"});
    std::string lines_out;
    for (int i = 0; i < 1000; ++i)
        lines_out += ":guess PRIVMSG NickServ@services.test :auth victim wrong" + std::to_string(i) + "\n";
    hub->send_raw(lines_out);
    // While the checks are under way the link still answers.
    auto t0 = std::chrono::steady_clock::now();
    hub->send("PING :during");
    ASSERT_TRUE(hub->expect_line(":services.test PONG services.test :during", 60s));
    auto pong_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ measure  ] PONG after 1000 queued AUTH lines: " << pong_ms << " ms\n";
    EXPECT_TRUE(hub->running());
}

// Thirty wrong passwords sent in one burst, then the right one: the guesses
// are counted as they arrive, so the sixth gags the guesser (once), the
// checks still waiting are dropped, and the right password that follows
// never logs in. Another user's right password is answered meanwhile.
TEST_F(nickserv_auth_e2e, BurstOfGuessesNeverReachesTheRightPassword)
{
    start({"NICK guess 2 1000 +i guess guess.example leaf.test 0 2130706433 :Guesser",
           "NICK fair 2 1000 +i fair fair.example leaf.test 0 2130706434 :Fair"});
    std::string burst;
    for (int i = 0; i < 30; ++i)
        burst += ":guess PRIVMSG NickServ@services.test :auth victim guess" + std::to_string(i) + "\n";
    burst += ":guess PRIVMSG NickServ@services.test :auth victim right\n";
    hub->send_raw(burst);
    ASSERT_TRUE(hub->sync());
    // Every line of the burst has been dispatched. Had any check of the
    // guesser's been left waiting, its answer would come in the pool's
    // turns no later than this one's.
    say("fair", "auth victim right");
    ASSERT_TRUE(told("fair", "I recognize you."));
    ASSERT_TRUE(hub->sync());
    for (const std::string& l : hub->received()) {
        EXPECT_FALSE(l.starts_with(":NickServ NOTICE guess :I recognize you.")) << l;
        EXPECT_FALSE(l.starts_with(":NickServ SVSMODE guess ")) << l;
    }
    std::string log = hub->output();
    std::size_t gags = 0;
    for (std::size_t at = 0; (at = log.find("auto-gagged for repeated password guessing", at)) != std::string::npos; ++at)
        ++gags;
    EXPECT_EQ(gags, 1u);
    // The traffic log and the debug output hold none of the passwords, and
    // the log is its owner's alone.
    std::string traffic = hub->read_file("traffic.log");
    EXPECT_NE(traffic.find(":guess PRIVMSG NickServ@services.test :auth victim ****"), std::string::npos);
    for (const std::string& text : {traffic, log}) {
        EXPECT_EQ(text.find("auth victim guess"), std::string::npos);
        EXPECT_EQ(text.find("auth victim right"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(hub->path("traffic.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace

namespace {

// Certificate fingerprints through the link: added, refused for a second
// account, listed, and written to the database at exit.
TEST_F(nickserv_auth_e2e, CertificateFingerprintsAreKeptWithTheAccount)
{
    start({
        "NICK ann 2 1002 +i ann home.example leaf.test 0 2130706435 :Ann",
        "NICK vic 2 1003 +i vic vic.example leaf.test 0 2130706436 :Vic",
    });
    const std::string fp = "0123456789abcdef0123456789abcdef01234567";
    say("ann", "auth legacy legacy1");
    ASSERT_TRUE(told("ann", "I recognize you."));
    say("ann", "cert add 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67");
    ASSERT_TRUE(told("ann", "Fingerprint " + fp + " added to account legacy."));
    say("vic", "auth victim right");
    ASSERT_TRUE(told("vic", "I recognize you."));
    say("vic", "cert add " + fp);
    ASSERT_TRUE(told("vic", "Fingerprint " + fp + " belongs to another account."));
    say("ann", "cert list");
    ASSERT_TRUE(told("ann", "  " + fp));
    hub->signal(SIGQUIT);
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    std::string db = hub->read_file("nickserv.db");
    std::size_t legacy = db.find("\"legacy\"");
    ASSERT_NE(legacy, std::string::npos) << db;
    EXPECT_NE(db.find("\"certfps\" (\"" + fp + "\")", legacy), std::string::npos) << db;
}

} // namespace
