// Outgoing mail: the format=flowed body writer, the composed mail text,
// which addresses may reach the mailer, the prohibited addresses with their
// commands and database, and a real mail child running the test mailer.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/time_limit.h"

#include "nickserv_fixture.h"
#include "services/nickserv/sendmail.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Runs the body writer on an empty string, so each test compares the whole text written for one
// input.
std::string body(std::string_view text)
{
    std::string out;
    mail_write_body(out, text);
    return out;
}

TEST(MailBody, FlowedLines)
{
    // 100 characters of words: broken after the last space at or before 72.
    std::string words;
    // Ten-character units "abcdefghi " put spaces at indexes 9, 19, …, 69, 79; cutting at 100
    // leaves no trailing space.
    while (words.size() < 100)
        words += "abcdefghi ";
    words.resize(100);
    std::string wrapped = body(words);
    // The space at index 69 is the 70th character and the last at or before 72 (the next is at
    // 79), so the first line is the 70 characters ending in that space.
    EXPECT_EQ(wrapped.substr(0, wrapped.find('\n')), words.substr(0, 70));
    // Under format=flowed the trailing space on the first line marks a soft break; the remaining
    // 30 characters form the second line, and every line ends in "\n".
    EXPECT_EQ(wrapped, words.substr(0, 70) + "\n" + words.substr(70) + "\n");

    // One hundred characters with no space at all, so there is nowhere to break.
    std::string solid(100, 'x');
    // Empty input writes nothing, a final "\n" is not doubled, and lines starting with "From ",
    // ">" or a space get one space of stuffing.
    struct C {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"hello", "hello\n"},
        {"hello\n", "hello\n"},
        {"a\n\nb", "a\n\nb\n"},
        {"From me", " From me\n"},
        {"> quoted\n plain\nFromage", " > quoted\n  plain\nFromage\n"},
        {solid, solid + "\n"},
        // No space before 72: the line runs to its first space.
        {solid + " tail", solid + " \ntail\n"},
        // A line of 79 fits; 80 does not.
        {std::string(79, 'y'), std::string(79, 'y') + "\n"},
        // A stuffed line fits in 78 characters plus the stuffing.
        {" " + std::string(77, 'z'), "  " + std::string(77, 'z') + "\n"},
    };
    // Streaming the input names the failing case in the test output.
    for (const C& c : cases)
        EXPECT_EQ(body(c.in), c.out) << c.in;
}

TEST(MailAddress, OnlySafeAddressesReachTheMailer)
{
    // Accepted addresses use only letters, digits and ".+_" around one "@"; rejected ones carry
    // whitespace, a newline, quotes, angle brackets, DEL, no "@", or a leading dash, which on the
    // mailer's argument list would read as an option.
    struct C {
        const char* address;
        bool ok;
    } cases[] = {
        {"joe@example.org", true},
        {"j.o+e_1@sub.example.org", true},
        {"joe", false},
        {"", false},
        {"-oQ/tmp/x@example.org", false},
        {"joe @example.org", false},
        {"joe@example.org\nBcc: x@y", false},
        {"joe\t@example.org", false},
        {"\"joe\"@example.org", false},
        {"joe'@example.org", false},
        {"<joe@example.org>", false},
        {"joe@example.org\x7f", false},
    };
    for (const C& c : cases)
        EXPECT_EQ(email_address_is_valid(c.address), c.ok) << c.address;
}

// SetUp writes a sendmail.db before sendmail_init reads it, binds every command of the sendmail
// module to the service, and aliases "stats" so "stats email" can be run.
class SendmailEnv : public nickserv_env {
protected:
    void SetUp() override
    {
        nickserv_env::SetUp();
        // A database from an earlier run: one mask (a non-string entry is skipped).
        dir.write("sendmail.db", "\"prohibited\" { \"*@old.example\" \"from before\"; \"x@y\" (\"list\"); };\n");
        // Cleanup first drops any state left from before, so init loads only the file just
        // written.
        sendmail_cleanup();
        sendmail_init();
        modcmd_module* m = modcmd_find_module("sendmail");
        for (auto& n : m->commands)
            modcmd_bind(service, n.data.get(), n.data->name);
        modcmd_bind_alias(service, "stats", std::array<std::string_view, 1>{"*modcmd.joiner"});
    }
    void TearDown() override
    {
        sendmail_cleanup();
        nickserv_env::TearDown();
    }
};

TEST_F(SendmailEnv, ProhibitedAddresses)
{
    // Level 1000 plus +o lets this user ban; "luser" keeps the default level and is refused.
    account* boss = make_account("boss", 1000);
    irc_user* op = user_of("boss", boss, "+o");
    irc_user* luser = user_of("luser", make_account("luser"));

    EXPECT_EQ(say(op, "banemail spam@example.org sends spam"), strings{"Email to spam@example.org has been forbidden."});
    EXPECT_EQ(say(op, "banemail *@trash.example throwaway"), strings{"Email to *@trash.example has been forbidden."});
    EXPECT_EQ(say(op, "banemail ?@x.example one letter"), strings{"Email to ?@x.example has been forbidden."});
    // Matching ignores case: the existing entry is found and its first reason is shown.
    EXPECT_EQ(say(op, "banemail SPAM@example.org again"), strings{"SPAM@example.org is already banned (sends spam)."});
    EXPECT_EQ(say(luser, "banemail a@b c").size(), 1u);   // refused by level
    // The refused command added nothing.
    EXPECT_EQ(email_prohibited("a@b"), nullptr);

    ASSERT_NE(email_prohibited("Spam@Example.org"), nullptr);
    EXPECT_EQ(*email_prohibited("Spam@Example.org"), "sends spam");
    ASSERT_NE(email_prohibited("joe@trash.example"), nullptr);
    EXPECT_EQ(*email_prohibited("joe@trash.example"), "throwaway");
    EXPECT_EQ(email_prohibited("joe@example.org"), nullptr);

    // The listing shows the exact address, then the masks: the loaded one, then those added, in
    // that order; the list-valued "x@y" entry was skipped at load, so it matches nothing.
    EXPECT_EQ(say(op, "stats email"), (strings{"spam@example.org: sends spam", "*@old.example: from before",
                                               "*@trash.example: throwaway", "?@x.example: one letter"}));
    EXPECT_EQ(*email_prohibited("me@old.example"), "from before");
    EXPECT_EQ(email_prohibited("x@y"), nullptr);

    // Written back: masks first, then exact addresses.
    ASSERT_EQ(saxdb_write(saxdb_find("sendmail")), SAXDB_WRITE_OK);
    // Read back from disk after the write, to check order and that the loaded reason survived.
    std::string db = test_support::temp_dir::read_file("sendmail.db");
    EXPECT_LT(db.find("*@trash.example"), db.find("spam@example.org")) << db;
    EXPECT_NE(db.find("from before"), std::string::npos) << db;

    // The second unban of the same mask reports it was not forbidden, and the mask no longer
    // matches.
    EXPECT_EQ(say(op, "unbanemail ?@x.example"), strings{"Email to ?@x.example is now allowed."});
    EXPECT_EQ(say(op, "unbanemail ?@x.example"), strings{"Email to ?@x.example was not forbidden."});
    EXPECT_EQ(email_prohibited("a@x.example"), nullptr);
}

TEST_F(SendmailEnv, ComposedMail)
{
    dir.write("vorn.conf", R"("services" { "nickserv" { "nick" "NickServ"; }; };
"mail" { "from_address" "svc@example.net"; "charset" "utf-8"; "extra_headers" ("X-One: 1", "X-Two: 2");
         "body_prefix_first" ("Welcome!"); "body_suffix" ("--", "The staff"); };
)");
    ASSERT_TRUE(conf_read("vorn.conf"));
    // Headers come in this order: extra headers, Content-Type, From, To, Subject. With a true last
    // argument the first body prefix comes before the body and no suffix follows; "From here" is
    // stuffed.
    EXPECT_EQ(mail_compose("NickServ", "joe", "joe@example.org", "Hi", "Line one\nFrom here", true),
              "X-One: 1\nX-Two: 2\n"
              "Content-Type: text/plain; charset=utf-8; format=flowed\n"
              "From: NickServ <svc@example.net>\n"
              "To: \"joe\" <joe@example.org>\n"
              "Subject: Hi\n"
              "\n"
              "Welcome!\n\n"
              "Line one\n From here\n");
    // CR and LF in the subject each become a space, so no Bcc header is injected; with false the
    // suffix lines are appended after a blank line.
    EXPECT_EQ(mail_compose("NickServ", "joe", "joe@example.org", "Hi\r\nBcc: x", "b", false),
              "X-One: 1\nX-Two: 2\n"
              "Content-Type: text/plain; charset=utf-8; format=flowed\n"
              "From: NickServ <svc@example.net>\n"
              "To: \"joe\" <joe@example.org>\n"
              "Subject: Hi  Bcc: x\n"
              "\n"
              "b\n\n--\nThe staff\n");
}

// Waits for the test mailer's files.
std::vector<std::string> wait_mails(const std::filesystem::path& dir, std::size_t count)
{
    std::vector<std::string> out;
    // Each poll clears the list and reads every "mail." file again, so files found on earlier
    // polls are not counted twice.
    test_support::wait_until([&] {
        out.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with("mail."))
                out.push_back(test_support::temp_dir::read_file(e.path().string()));
        return out.size() >= count;
    });
    return out;
}

TEST_F(SendmailEnv, MailChildRunsTheMailer)
{
    account* joe = make_account("joe");
    set_email_addr(joe, "joe@example.org");
    // Disabled: nothing is started.
    sendmail(bot, joe, "Subject", "Body", true);
    std::string mailer = std::string(VORN_SOURCE_DIR) + "/tests/support/test_mailer.sh";
    // Enabling mail and naming the test mailer makes the next sendmail start a mail child.
    dir.write("vorn.conf", "\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; }; };\n"
                           "\"mail\" { \"enable\" \"on\"; \"mailer\" \"" + mailer + "\"; };\n");
    ASSERT_TRUE(conf_read("vorn.conf"));
    sendmail(bot, joe, "Subject", "Body", true);
    // The test mailer writes each mail it receives to its own file under dir/mail.
    auto mails = wait_mails(dir.path() / "mail", 1);
    ASSERT_EQ(mails.size(), 1u);
    // Without a from address the recipient is the only argument.
    EXPECT_EQ(mails[0].substr(0, mails[0].find('\n')), "ARGS: joe@example.org");
    EXPECT_NE(mails[0].find("From: NickServ <"), std::string::npos);
    EXPECT_NE(mails[0].find("\n\nBody\n"), std::string::npos) << mails[0];

    // An unsafe address from a database is never handed over: refused
    // (in the main log, not NickServ's) before any mail child starts, and
    // the next mail is the second the mailer sees.
    log_capture main_log;
    main_log.refcount = 1 << 20;
    // Registering MAIN_LOG sends the refusal to this capture; the guard detaches it and clears
    // MAIN_LOG when the scope ends, even if an assertion stops the test early.
    MAIN_LOG = log_register_type("vorn", nullptr);
    auto& errors = MAIN_LOG->destinations[LOG_ERROR];
    errors.push_back(&main_log);
    test_support::scope_guard detach([&] {
        errors.erase(std::remove(errors.begin(), errors.end(), &main_log), errors.end());
        MAIN_LOG = nullptr;
    });
    set_email_addr(joe, "-oX@example.org");
    sendmail(bot, joe, "Subject", "Body", true);
    EXPECT_EQ(main_log.lines, strings{"error: sendmail() to -oX@example.org refused: not a usable address."});
    // The refusal does not appear in NickServ's own log.
    EXPECT_EQ(logged("not a usable address").size(), 0u);
    set_email_addr(joe, "joe@other.example");
    sendmail(bot, joe, "Subject", "Body", true);
    // Waiting for exactly two files shows the refused address never reached the mailer; the loop
    // checks that neither file contains it.
    mails = wait_mails(dir.path() / "mail", 2);
    ASSERT_EQ(mails.size(), 2u);
    for (const std::string& mail : mails)
        EXPECT_EQ(mail.find("-oX"), std::string::npos) << mail;
}

} // namespace
