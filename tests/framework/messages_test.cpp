#include "framework/messages_fixture.h"

#include <algorithm>

namespace message_test {
namespace {

const message_entry test_messages[] = {
    {"TMSG_HELLO", "Hello %s."},
    {"TMSG_TWO", "%s owns %s."},
    {"TMSG_COUNT", "%d items"},
    {"TMSG_ONLY_DEFAULT", "Only in C."},
    {nullptr, nullptr},
    {"TMSG_AFTER_END", "never registered"},
};

std::string long_words(std::size_t length)
{
    // Words of 1 to 9 letters separated by single spaces.
    std::string s;
    int n = 1;
    while (s.size() < length) {
        if (!s.empty())
            s += ' ';
        s.append(static_cast<std::size_t>(n), static_cast<char>('a' + n));
        n = n % 9 + 1;
    }
    s.resize(length);
    if (s.back() == ' ')
        s.back() = 'z';
    return s;
}

void expand_test(std::string_view name, expansion_result& out)
{
    if (name == "index") {
        out.type = EXP_TABLE;
        out.table.width = 1;
        out.table.flags = TBL_NO_HEADER;
        out.table.contents = {{"one"}, {"two"}};
    } else if (name == "codes") {
        out.text = "$b${index}";  // inserted as is, never scanned again
    } else if (name == "words") {
        out.text = long_words(200);
    } else if (name == "nested") {
        // Sending from an expansion is refused (the layer is not reentrant).
        message_target(MSGT_LITERAL, "bob", reply_source_bot, "nested", {});
        out.text = "ok";
    } else if (name == "bad") {
        out.type = 7;
    } else {
        out.text = "[" + std::string(name) + "]";
    }
}

expand_func module_lookup(std::string_view module)
{
    return module == "mod" ? expand_test : nullptr;
}

TEST_F(MessagesTest, Codes)
{
    messages_set_module_expander_lookup(module_lookup);
    struct code_case {
        const char* text;
        const char* with_codes;
        const char* without_codes;
    };
    const code_case cases[] = {
        {"$bword$b", "\x02word\x02", "word"},
        {"$uu$u $rr$r $oo", "\x1fu\x1f \x16r\x16 \x0fo", "u r o"},
        {"$$b", "$b", "$b"},
        {"cost: 5$", "cost: 5$", "cost: 5$"},
        {"$x $1 $ end", "$x $1 $ end", "$x $1 $ end"},
        {"$C $N $O $G", "ChanServ NickServ RuVuzo Global", "ChanServ NickServ RuVuzo Global"},
        {"$S on $s", "ChanServ on services.test", "ChanServ on services.test"},
        {"${name} $(other}", "[name] [other]", "[name] [other]"},
        {"${mod:a:b:arg}", "[arg]", "[arg]"},
        {"${nomod:arg} ${unclosed", "${nomod:arg} ${unclosed", "${nomod:arg} ${unclosed"},
        {"${codes}", "$b${index}", "$b${index}"},
        {"a${bad}b", "ab", "ab"},
    };
    fake_account plain;
    plain.color = false;
    for (const auto& c : cases) {
        alice->account = nullptr;
        vsend_message("alice", bot, nullptr, MSGT_LITERAL, expand_test, c.text, {});
        EXPECT_EQ(texts(), std::vector<std::string>{c.with_codes}) << c.text;
        give_account(alice, plain);
        vsend_message("alice", bot, alice->account, MSGT_LITERAL, expand_test, c.text, {});
        EXPECT_EQ(texts(), std::vector<std::string>{c.without_codes}) << c.text;
    }
    // $H names the account; bot nicks follow their setting.
    fake_account named;
    named.name = "Alice";
    give_account(alice, named);
    messages_set_service_nick('N', "AuthServ");
    message_user_type(MSGT_LITERAL, alice, bot, "$H / $N", {});
    EXPECT_EQ(texts(), std::vector<std::string>{"Alice / AuthServ"});
    alice->account = nullptr;
    message_user_type(MSGT_LITERAL, alice, bot, "$H", {});
    EXPECT_EQ(texts(), std::vector<std::string>{"Account"});
}

TEST_F(MessagesTest, ArgumentsAreFormattedThenCodesExpanded)
{
    register_message_table(test_messages);
    EXPECT_GT(message_user(alice, bot, "TMSG_TWO", {"$bbob$b", "#chan"}), 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"\x02" "bob\x02 owns #chan."});
    // A user's text naming an index twice gets one table at most.
    messages_set_module_expander_lookup(module_lookup);
    message_user_type(MSGT_MULTILINE, alice, bot, "TMSG_HELLO", {"${mod:index} ${mod:index}"});
    EXPECT_EQ(texts(), (std::vector<std::string>{"Hello ", "one", "two", " ${mod:index}."}));
    // Without multi-line the line before the table ends the message.
    message_user(alice, bot, "TMSG_HELLO", {"${mod:index}"});
    EXPECT_EQ(texts(), std::vector<std::string>{"Hello "});
}

TEST_F(MessagesTest, LineBreaking)
{
    // Without multi-line: cut at the last space within 451 characters, and
    // only that first line is sent.
    std::string text = long_words(600);
    EXPECT_GT(vsend_message("alice", bot, nullptr, MSGT_LITERAL, nullptr, text, {}), 0);
    auto lines = texts();
    ASSERT_EQ(lines.size(), 1u);
    std::size_t cut = text.substr(0, 451).rfind(' ');
    std::string expected = text.substr(0, cut) + "..";
    if (expected.size() > MESSAGE_LINE_MAX)
        expected = text.substr(0, cut - 2) + "..";
    EXPECT_EQ(lines[0], expected);

    // With multi-line and a screen width of 40: every line fits, no word is
    // lost, and a 60-character word stands whole on its own line.
    fake_account narrow;
    narrow.screen_width = 40;
    give_account(alice, narrow);
    std::string word60(60, 'w');
    std::string help = long_words(300) + " " + word60 + " " + long_words(100);
    vsend_message("alice", bot, alice->account, MSGT_LITERAL | MSGT_MULTILINE, nullptr, help, {});
    lines = texts();
    std::string joined;
    for (const auto& l : lines) {
        if (l != word60) {
            EXPECT_LE(l.size(), 40u) << l;
        }
        joined += (joined.empty() ? "" : " ") + l;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), word60), lines.end());
    EXPECT_EQ(joined, help);

    // No empty lines; only the first line without multi-line.
    vsend_message("alice", bot, nullptr, MSGT_LITERAL | MSGT_MULTILINE, nullptr, "one\n\ntwo\n", {});
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two"}));
    vsend_message("alice", bot, nullptr, MSGT_LITERAL, nullptr, "one\ntwo", {});
    EXPECT_EQ(texts(), std::vector<std::string>{"one"});
    EXPECT_EQ(vsend_message("alice", bot, nullptr, MSGT_LITERAL, nullptr, "", {}), 0);
    EXPECT_TRUE(texts().empty());

    // A word longer than a whole message line is cut at the line size.
    vsend_message("alice", bot, nullptr, MSGT_LITERAL, nullptr, std::string(2000, 'x'), {});
    lines = texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), MESSAGE_LINE_MAX);
}

// A word that has no room on a line of its own is cut to fit, and the
// rest of the sentence still follows it.
TEST_F(MessagesTest, LongWordsAreCutToFit)
{
    const std::string B = "\x02";
    struct long_word_case {
        const char* name;
        const char* format;
        std::size_t word;
        bool color;
        std::string head;   // the line starts with this, then the word's letters
        std::string tail;   // and ends with this
    };
    const std::vector<long_word_case> cases = {
        {"unknown command, 449", "$b%s$b is an unknown command.", 449, true, B, B + " is an unknown command."},
        {"unknown command, 450", "$b%s$b is an unknown command.", 450, true, B, B + " is an unknown command."},
        {"unknown command, 5000", "$b%s$b is an unknown command.", 5000, true, B, B + " is an unknown command."},
        {"without codes", "$b%s$b is an unknown command.", 1000, false, "", " is an unknown command."},
        {"after other words", "User with nick $b%s$b does not exist.", 600, true, "User with nick " + B,
         B + " does not exist."},
        {"plain", "%s is too long", 700, true, "", " is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_account a;
        a.color = c.color;
        give_account(alice, a);
        std::string word(c.word, 'w');
        EXPECT_GT(vsend_message("alice", bot, alice->account, MSGT_LITERAL, nullptr, c.format, {word}), 0);
        auto lines = texts();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& l = lines[0];
        EXPECT_LE(l.size(), MESSAGE_LINE_MAX);
        ASSERT_GT(l.size(), c.head.size() + c.tail.size() + MESSAGE_LINE_MAX / 4) << l;
        EXPECT_EQ(l.substr(0, c.head.size()), c.head);
        EXPECT_EQ(l.substr(l.size() - c.tail.size()), c.tail);
        // The cut in the word is marked.
        std::string middle = l.substr(c.head.size(), l.size() - c.head.size() - c.tail.size());
        EXPECT_EQ(middle, std::string(middle.size() - 2, 'w') + "..");
    }

    // Over several lines a long word stands on its own line with its codes
    // (never a line of codes alone), and the sentence goes on after it.
    fake_account narrow;
    narrow.screen_width = 40;
    give_account(alice, narrow);
    vsend_message("alice", bot, alice->account, MSGT_LITERAL | MSGT_MULTILINE, nullptr, "$b%s$b is an unknown command.",
                  {std::string(60, 'w')});
    EXPECT_EQ(texts(), (std::vector<std::string>{B + std::string(60, 'w'), B + " is an unknown command."}));
}

// A reply cut to one line says so: it ends in "..", and a long word is
// cut to fill the line rather than dropped with everything after it.
TEST_F(MessagesTest, OneLineCutsEndInDots)
{
    const std::string w440(440, 'w');
    const std::string B = "\x02";
    struct cut_case {
        const char* name;
        std::string text;
        std::string expected;  // the whole line sent
    };
    const std::vector<cut_case> cases = {
        {"info line of one word", "  Infoline: " + w440, "  Infoline: " + std::string(436, 'w') + ".."},
        {"after a code", "$bINFO:$b " + std::string(445, 'w'), B + "INFO:" + B + " " + w440 + ".."},
        {"words in the second half", std::string(300, 'a') + " " + std::string(300, 'b'), std::string(300, 'a') + ".."},
        {"only spaces and codes dropped", std::string(450, 'x') + "   $b", std::string(450, 'x')},
        {"exactly a line", std::string(450, 'x'), std::string(450, 'x')},
        {"long value", "Hello ${" + std::string(500, 'v') + "}",
         "Hello [" + std::string(441, 'v') + ".."},
        {"value words in the second half", std::string(300, 'a') + " ${" + std::string(200, 'v') + "}",
         std::string(300, 'a') + ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vsend_message("alice", bot, nullptr, MSGT_LITERAL, expand_test, c.text, {});
        auto lines = texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.expected);
    }
}

TEST_F(MessagesTest, ExpandedValuesWrapByWords)
{
    fake_account narrow;
    narrow.screen_width = 40;
    give_account(alice, narrow);
    message_user_help(alice, bot, expand_test, "Words: ${words} done");
    auto lines = texts();
    ASSERT_GT(lines.size(), 3u);
    for (const auto& l : lines)
        EXPECT_LE(l.size(), 40u) << l;
    EXPECT_EQ(lines.back().substr(lines.back().size() - 4), "done");
    // Without multi-line, a value that does not fit ends the line with "..".
    vsend_message("alice", bot, nullptr, MSGT_LITERAL, expand_test, std::string(440, 'a') + " ${words}", {});
    lines = texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "..");
}

TEST_F(MessagesTest, TargetsAndFailures)
{
    register_message_table(test_messages);
    struct failure_case {
        const char* name;
        int result;
    };
    testing::internal::CaptureStderr();
    // Unknown key, and the entry after the table's end marker.
    EXPECT_EQ(message_user(alice, bot, "TMSG_MISSING"), 0);
    EXPECT_EQ(message_user(alice, bot, "TMSG_AFTER_END"), 0);
    // Unknown nick.
    EXPECT_EQ(message_target(0, "nobody", bot, "TMSG_HELLO", {"x"}), 0);
    // Wrong arguments: logged, still sent harmlessly.
    EXPECT_GT(message_user(alice, bot, "TMSG_TWO", {"only"}), 0);
    // A message sent while another is being formatted is dropped.
    vsend_message("alice", bot, nullptr, MSGT_LITERAL, expand_test, "${nested}", {});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Tried to find unregistered message \"TMSG_MISSING\" (original language C)"), std::string::npos);
    EXPECT_NE(log.find("\"TMSG_AFTER_END\""), std::string::npos);
    EXPECT_NE(log.find("Unable to find user with nickname nobody (in vsend_message from ChanServ)."), std::string::npos);
    EXPECT_NE(log.find("Bad arguments for message"), std::string::npos);
    EXPECT_NE(log.find("while another message was being formatted"), std::string::npos);
    EXPECT_EQ(texts(), (std::vector<std::string>{"only owns .", "ok"}));

    // A service bot never gets a message; a channel and a mask take none of
    // a user's settings.
    EXPECT_EQ(message_user(bot, bot, "TMSG_HELLO", {"x"}), 0);
    message_target(0, "#chan", bot, "TMSG_HELLO", {"all"});
    message_target(MSGT_PRIVMSG, "$*.test", bot, "TMSG_COUNT", {3});
    auto lines = sent();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].command, "NOTICE");
    EXPECT_EQ(lines[0].target, "#chan");
    EXPECT_EQ(lines[1].command, "PRIVMSG");
    EXPECT_EQ(lines[1].text, "3 items");

    // The account's PRIVMSG preference.
    fake_account pm;
    pm.privmsg = true;
    give_account(alice, pm);
    message_user(alice, bot, "TMSG_HELLO", {"you"});
    lines = sent();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].command, "PRIVMSG");

    // A user being removed gets nothing.
    bob->is_dead = true;
    EXPECT_EQ(message_user(bob, bot, "TMSG_HELLO", {"x"}), 0);
    bob->is_dead = false;
    EXPECT_TRUE(sent().empty());
}

TEST_F(MessagesTest, Tables)
{
    output_table names;
    names.width = 1;
    names.flags = TBL_MULTI_ROW | TBL_NO_HEADER;
    for (int i = 0; i < 30; ++i)
        names.contents.push_back({std::string(static_cast<std::size_t>(i % 9 + 1), static_cast<char>('a' + i % 26))});
    table_send(bot, "#chan", 0, nullptr, names);
    auto lines = sent();
    ASSERT_EQ(lines.size(), 4u);  // 8 + 8 + 8 + 6
    EXPECT_EQ(lines[0].command, "PRIVMSG");
    EXPECT_EQ(lines[0].text, "a         bb        ccc       dddd      eeeee     ffffff    ggggggg   hhhhhhhh");
    EXPECT_EQ(lines[3].text, "yyyyyyy   zzzzzzzz  aaaaaaaaa b         cc        ddd");

    // A user without an account: NOTICE; header, padding, right alignment.
    output_table t;
    t.width = 2;
    t.flags = TBL_RIGHT_ALIGN;
    t.contents = {{"Name", "Level"}, {"al", "500"}, {"robert", "1"}};
    table_send(bot, "alice", 0, nullptr, t);
    lines = sent();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].command, "NOTICE");
    EXPECT_EQ(lines[0].text, "  Name Level");
    EXPECT_EQ(lines[1].text, "    al   500");
    EXPECT_EQ(lines[2].text, "robert     1");

    // Repeated header over two rows per line, left-aligned.
    t.flags = TBL_MULTI_ROW | TBL_REPEAT_HEADER;
    table_send(bot, "alice", 30, nullptr, t);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Name   Level Name   Level", "al     500   robert 1"}));

    // The account's table width, and an unknown target.
    fake_account wide;
    wide.table_width = 30;
    give_account(alice, wide);
    table_send(bot, "alice", 0, emit_notice, t);
    EXPECT_EQ(texts().size(), 2u);
    testing::internal::CaptureStderr();
    table_send(bot, "ghost", 0, nullptr, t);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to find user with nickname ghost (in table_send from ChanServ)."),
              std::string::npos);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MessagesTest, Languages)
{
    register_message_table(test_messages);
    auto langs = dir / "languages";
    write_file(langs / "fr" / "strings.db",
               "\"TMSG_HELLO\" \"Bonjour %s.\";\n"
               "\"TMSG_TWO\" \"%2$s appartient a %1$s.\";\n"
               "\"TMSG_COUNT\" \"%s articles\";\n"          // wrong kind: rejected
               "\"TMSG_UNKNOWN\" \"extra\";\n"
               "\"MSG_DAY\" \"jour\";\n"
               "\"MSG_DAYS\" \"jours\";\n"
               "\"MSG_AND\" \"et\";\n");
    write_file(langs / "fr_BE" / "parent", "fr\r\n");
    write_file(langs / "fr_BE" / "strings.db", "\"TMSG_HELLO\" \"Salut %s.\";\n");
    write_file(langs / "xx" / "parent", "yy\n");
    write_file(langs / "yy" / "parent", "xx\n");
    write_file(langs / "not_a_dir", "");
    testing::internal::CaptureStderr();
    languages_discover(langs.string());
    languages_load();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skipping language entry 'not_a_dir' (not directory)."), std::string::npos);
    EXPECT_NE(log.find("In language fr, message TMSG_COUNT does not take the arguments of its default text"),
              std::string::npos);
    EXPECT_NE(log.find("Language xx has a circular parent chain"), std::string::npos);

    // fr_CA falls back to fr, fr_BE names fr as parent (its line end
    // stripped), a made-up language to the default.
    language* fr = language_lookup("fr");
    ASSERT_NE(fr, default_language());
    EXPECT_EQ(language_lookup("fr_CA"), fr);
    EXPECT_EQ(language_lookup("fr_BE")->parent, fr);
    EXPECT_EQ(language_lookup("de_DE"), default_language());
    EXPECT_EQ(language_lookup("xx")->parent, default_language());

    struct lang_case {
        const char* language;
        const char* key;
        std::vector<msg_arg> args;
        const char* expected;
    };
    const std::vector<lang_case> cases = {
        {"fr_CA", "TMSG_HELLO", {"Bob"}, "Bonjour Bob."},
        {"fr_CA", "TMSG_TWO", {"Bob", "#x"}, "#x appartient a Bob."},
        {"fr_CA", "TMSG_COUNT", {2}, "2 items"},             // mismatched: the default text
        {"fr_CA", "TMSG_ONLY_DEFAULT", {}, "Only in C."},
        {"fr_BE", "TMSG_HELLO", {"Bob"}, "Salut Bob."},
        {"fr_BE", "TMSG_TWO", {"Bob", "#x"}, "#x appartient a Bob."},
        {"de", "TMSG_HELLO", {"Bob"}, "Hello Bob."},
        {"xx", "TMSG_HELLO", {"Bob"}, "Hello Bob."},
    };
    for (const auto& c : cases) {
        fake_account a;
        a.lang = language_lookup(c.language);
        give_account(alice, a);
        message_user(alice, bot, c.key, c.args);
        EXPECT_EQ(texts(), std::vector<std::string>{c.expected}) << c.language << " " << c.key;
    }
    EXPECT_EQ(format_interval_in(90061, fr), "1 jour et 1 hour");
    EXPECT_EQ(format_interval_in(2 * 86400 + 7200, nullptr), "2 days and 2 hours");
    EXPECT_EQ(format_interval(0), "0 seconds");
    EXPECT_EQ(*language_message(fr, "HFMSG_MISSING_HELPFILE"), "The help file could not be found.  Sorry!");

    // Texts just used are not served again after a reload changed them.
    write_file(langs / "fr_BE" / "strings.db", "\"TMSG_HELLO\" \"Coucou %s.\";\n");
    testing::internal::CaptureStderr();
    languages_load();
    testing::internal::GetCapturedStderr();
    fake_account a;
    a.lang = language_lookup("fr_BE");
    give_account(alice, a);
    message_user(alice, bot, "TMSG_HELLO", {"Bob"});
    EXPECT_EQ(texts(), std::vector<std::string>{"Coucou Bob."});
}

} // namespace
} // namespace message_test
