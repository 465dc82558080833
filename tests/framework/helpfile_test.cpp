/*
 * Exercises help-file handling: boolean condition expressions read against the loaded
 * configuration, entries chosen by labelled conditions, fatal and non-fatal read failures, sending
 * topics with code expansion and fallback topics, and per-language help files with rereading.
 * HelpFileTest builds on the messages fixture. write_conf writes and loads a config file in the
 * test directory, and help_path writes a help file there and returns its path. Tests load the
 * configuration first, then read help files, because entry conditions are evaluated while a file
 * is read.
 */
#include "framework/messages_fixture.h"

#include "core/config.h"

namespace message_test {
namespace {

class HelpFileTest : public MessagesTest {
protected:
    // The config is written into dir, and the base TearDown deletes dir, so this write must come
    // before the base call.
    void TearDown() override
    {
        // Leave an empty configuration behind for whoever runs next.
        write_conf("");
        MessagesTest::TearDown();
    }

    void write_conf(const std::string& text)
    {
        auto path = dir / "vorn.conf";
        write_file(path, text);
        // In a void helper, a failed ASSERT returns only from the helper; the calling test keeps
        // running.
        ASSERT_TRUE(conf_read(path.string()));
    }

    std::string help_path(const std::string& name, const std::string& text)
    {
        auto path = dir / name;
        write_file(path, text);
        return path.string();
    }
};

TEST_F(HelpFileTest, Conditions)
{
    // The "on", "1", "Enabled" and "YES" values count as true. The channel name, "off" and the
    // list value count as false.
    write_conf("\"test\" { \"on\" \"on\"; \"one\" \"1\"; \"en\" \"Enabled\"; \"yes\" \"YES\"; \"chan\" \"#ops\"; "
               "\"off\" \"off\"; \"list\" (\"on\"); };");
    struct cond_case {
        const char* text;
        int result;
        const char* error;
    };
    // A result of -1 means a parse error, and error then holds the message; on success error stays
    // empty. Only one binary operator is taken per level, so "true && false && true" leaves "&&
    // true" as trailing garbage, and longer chains need parentheses.
    const cond_case cases[] = {
        {"true", 1, ""},
        {"FALSE", 0, ""},
        {"!false", 1, ""},
        {"!!true", 1, ""},
        {"( true && false ) || true", 1, ""},
        {"(true&&false)||true", 1, ""},
        {"true and false", 0, ""},
        {"false OR true", 1, ""},
        {"false || false", 0, ""},
        {"true && (false || (true && !false))", 1, ""},
        {"/test/on", 1, ""},
        {"/test/one && (/test/en && /test/yes)", 1, ""},
        {"/test/chan", 0, ""},
        {"/test/off", 0, ""},
        {"/test/list", 0, ""},
        {"/test/missing", 0, ""},
        {"!/test/missing", 1, ""},
        {"", -1, "Expected atomic expression in helpfile condition."},
        {"true &&", -1, "Expected atomic expression in helpfile condition."},
        {"!", -1, "Expected identifier in helpfile condition."},
        {"maybe", -1, "Unexpected helpfile identifier 'maybe'."},
        {"true || nope)", -1, "Unexpected helpfile identifier 'nope)'."},
        {"(true", -1, "Expected close parenthesis at ''."},
        {"(true && false && true)", -1, "Expected close parenthesis at '&& true)'."},
        {"true false", -1, "Unrecognized helpfile operator at 'false'."},
        {"true && false && true", -1, "Trailing garbage in helpfile expression: '&& true'."},
        {"true)", -1, "Trailing garbage in helpfile expression: ')'."},
    };
    for (const auto& c : cases) {
        std::string error;
        // Streaming the case text labels any failure with the expression that caused it.
        EXPECT_EQ(help_condition_eval(c.text, &error), c.result) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST_F(HelpFileTest, ConditionalEntries)
{
    // Inside a block, conditions are tried in label order and the first true one gives the text.
    // "never" has no true condition, so it gets no entry at all. The "!false" key does not start
    // with a letter or digit, so it needs no label. A list value becomes lines joined by newlines,
    // each ending in "\n".
    std::string path = help_path("ruvuzo.help",
                                 "\"debug\" { \"1: /services/ruvuzo/debug_channel\" \"A\"; \"2: true\" \"B\"; };\n"
                                 "\"never\" { \"1: false\" \"X\"; };\n"
                                 "\"nested\" { \"!false\" { \"1: false\" \"no\"; \"2: true\" (\"line one\", \"line two\"); }; };\n");
    struct value_case {
        const char* value;  // nullptr: not configured
        const char* expected;
    };
    // Truth is not case-sensitive ("Yes", "enabled"). A channel name, "off", "no" or a missing
    // setting all fall through to the "2: true" text.
    const value_case cases[] = {
        {"on", "A"}, {"1", "A"}, {"enabled", "A"}, {"true", "A"}, {"Yes", "A"},
        {"#debug", "B"}, {"off", "B"}, {"no", "B"}, {nullptr, "B"},
    };
    for (const auto& c : cases) {
        // With no value, the config is empty, so the condition path is missing and evaluates
        // false.
        write_conf(c.value ? std::string("\"services\" { \"ruvuzo\" { \"debug_channel\" \"") + c.value + "\"; }; };" : "");
        help_file hf;
        std::string error;
        ASSERT_TRUE(help_file_read(path, nullptr, hf, &error)) << error;
        ASSERT_NE(hf.entries.find("debug"), nullptr);
        EXPECT_EQ(*hf.entries.find("debug"), c.expected) << (c.value ? c.value : "(none)");
        EXPECT_EQ(hf.entries.find("never"), nullptr);
        ASSERT_NE(hf.entries.find("nested"), nullptr);
        EXPECT_EQ(*hf.entries.find("nested"), "line one\nline two\n");
    }

    // Keys that begin with a letter or digit need a "label: " prefix; any
    // bad condition stops the file.
    struct bad_case {
        const char* key;
        const char* first_error;
    };
    const bad_case bad[] = {
        {"x && y", "In helpfile condition 'x && y' expected prefix to end with ': '."},
        {"true", "In helpfile condition 'true' expected prefix to end with ': '."},
        {"1:true", "In helpfile condition '1:true' expected prefix to end with ': '."},
        {"1: ", "In helpfile condition '1: ' expected prefix to end with ': '."},
        {"1: true &&", "Expected atomic expression in helpfile condition."},
    };
    for (const auto& c : bad) {
        std::string p = help_path("bad.help", std::string("\"a\" \"kept?\";\n\"topic\" { \"") + c.key + "\" \"x\"; };\n");
        help_file hf;
        std::string error;
        EXPECT_FALSE(help_file_read(p, nullptr, hf, &error));
        // The error is the condition's own message, then a context line naming the entry and the
        // full key.
        EXPECT_EQ(error, std::string(c.first_error) + "\n .. while processing entry 'topic' condition '" + c.key + "'.");
        EXPECT_TRUE(hf.entries.empty());
    }
}

TEST_F(HelpFileTest, StartupErrorsAreFatal)
{
    std::string bad = help_path("bad.help", "\"topic\" { \"1: maybe\" \"x\"; };\n");
    EXPECT_EXIT(open_help_file(bad, nullptr), testing::ExitedWithCode(1), "Unexpected helpfile identifier");
    std::string broken = help_path("broken.help", "\"topic\" \"unterminated;\n");
    EXPECT_EXIT(open_help_file(broken, nullptr), testing::ExitedWithCode(1), "");
    // An unreadable file is an empty help file.
    testing::internal::CaptureStderr();
    auto hf = open_help_file((dir / "absent.help").string(), nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hf);
    EXPECT_TRUE(hf->entries.empty());
    EXPECT_EQ(hf->name, "absent.help");
}

// Test expander that turns any ${name} into "<name>", so expansion results are easy to spot in the
// expected lines.
void help_expand(std::string_view name, expansion_result& out)
{
    out.text = "<" + std::string(name) + ">";
}

TEST_F(HelpFileTest, SendHelp)
{
    // "<index>" serves the empty topic, and "<missing>" serves unknown topics. In help text "%%"
    // becomes "%" while "%s" is left as written, $b becomes its control byte and $S the bot's
    // nick. Topic lookup ignores case.
    std::string text = "\"<index>\" (\"Commands:\", \"  ${index}\");\n"
                       "\"percent\" \"Use %s for 100%% of $bthis$b.\";\n"
                       "\"<missing>\" \"No such topic; try $S.\";\n";
    auto hf = std::make_shared<help_file>();
    std::string error;
    ASSERT_TRUE(help_file_read(help_path("test.help", text), help_expand, *hf, &error)) << error;

    struct topic_case {
        const char* topic;
        std::vector<std::string> lines;
    };
    const topic_case cases[] = {
        {"", {"Commands:", "  <index>"}},
        {"PERCENT", {"Use %s for 100% of \x02this\x02."}},
        {"nothing", {"No such topic; try ChanServ."}},
    };
    for (const auto& c : cases) {
        EXPECT_GT(send_help(alice, bot, hf.get(), c.topic), 0) << c.topic;
        EXPECT_EQ(texts(), c.lines) << c.topic;
    }
    // Without "<missing>", an unknown topic gets the built-in "No help on that topic." reply.
    hf->entries.remove("<missing>");
    send_help(alice, bot, hf.get(), "nothing");
    EXPECT_EQ(texts(), std::vector<std::string>{"No help on that topic."});
    // Discovering an empty directory leaves only the default language, so the built-in
    // missing-help-file text is sent and send_help returns 0.
    languages_discover((dir / "no-languages").string());
    EXPECT_EQ(send_help(alice, bot, nullptr, "x"), 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"The help file could not be found.  Sorry!"});

    // The binding header and alias line come before the topic.
    const message_entry aliases[] = {{"MCMSG_COMMAND_ALIASES", "%s is an alias for: %s"}, {nullptr, nullptr}};
    register_message_table(aliases);
    // The reply starts with the bound name in bold upper case, then the alias line from the
    // registered message, then the topic text.
    send_binding_help(alice, bot, "addop", "*chanserv.adduser $1 op", hf.get(), "percent");
    EXPECT_EQ(texts(), (std::vector<std::string>{"\x02" "ADDOP\x02", "addop is an alias for: *chanserv.adduser $1 op",
                                                  "Use %s for 100% of \x02this\x02."}));
}

TEST_F(HelpFileTest, LanguagesAndReread)
{
    // Bare names register in the default language; run from the test
    // directory so the relative names resolve.
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    write_file(dir / "chanserv.help", "\"<index>\" \"ChanServ help\";\n\"op\" \"Gives ops.\";\n\"deop\" \"Takes ops.\";\n");
    auto hf = open_help_file("chanserv.help", help_expand);
    write_file(dir / "languages" / "fr" / "chanserv.help", "\"op\" \"Donne les ops.\";\n");
    write_file(dir / "languages" / "fr" / "other.help", "\"op\" \"ignored\";\n");
    languages_discover((dir / "languages").string());
    languages_load();
    EXPECT_EQ(default_language()->help_files.find("chanserv.help")->get(), hf.get());

    fake_account french;
    french.lang = language_lookup("fr");
    give_account(alice, french);
    // Alice's French account gets the fr override for "op", falls back to the base file for "deop"
    // (the fr file lacks it), and bob, with no account, gets the default text.
    send_help(alice, bot, hf.get(), "op");
    send_help(alice, bot, hf.get(), "deop");
    send_help(bob, bot, hf.get(), "op");
    EXPECT_EQ(texts(), (std::vector<std::string>{"Donne les ops.", "Takes ops.", "Gives ops."}));

    // Reading again at run time: a bad file keeps the old help.
    write_file(dir / "chanserv.help", "\"op\" { \"1: nonsense\" \"x\"; };\n");
    testing::internal::CaptureStderr();
    std::string error;
    // A failed reread logs the condition error, adds the entry context to error, and leaves the
    // old entries in place.
    EXPECT_FALSE(reread_help_file(hf, "chanserv.help", &error));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unexpected helpfile identifier 'nonsense'."), std::string::npos);
    EXPECT_NE(error.find(".. while processing entry 'op' condition '1: nonsense'."), std::string::npos);
    send_help(bob, bot, hf.get(), "op");
    EXPECT_EQ(texts(), std::vector<std::string>{"Gives ops."});

    write_file(dir / "chanserv.help", "\"op\" \"New text.\";\n");
    // A successful reread replaces the entries in the same object, keeping its expander and its
    // language registration.
    EXPECT_TRUE(reread_help_file(hf, "chanserv.help"));
    EXPECT_EQ(hf->expand, help_expand);
    EXPECT_EQ(default_language()->help_files.find("chanserv.help")->get(), hf.get());
    send_help(bob, bot, hf.get(), "op");
    EXPECT_EQ(texts(), std::vector<std::string>{"New text."});
    // Restores the working directory changed at the start of this test.
    std::filesystem::current_path(old_cwd);
}

} // namespace
} // namespace message_test
