// Exact outgoing lines of every sender.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/config.h"
#include "irc/protocol.h"

namespace {

// Checks the exact text each outgoing sender writes by running it inside an emit_capture, which
// collects what is written as one string per line. A table pairs a label, a call and the expected
// lines, and an empty list means the sender writes nothing. Further tests cover four rules: the
// SVSMODE source follows the account bot setting, a line stops at its first CR, LF or NUL and at
// 509 characters, piece-by-piece senders match their printf forms, and nothing written without a
// capture or link is kept.
struct sender_row {
    const char* what;
    std::function<void()> send;
    std::vector<std::string> expected;
};

class SendersTest : public ::testing::Test {
protected:
    // Every test starts from the same self name, no account bot nick and a fixed clock, because
    // server-sourced lines carry the self name and SVSNICK carries current_time.
    void SetUp() override
    {
        set_self_name("services.test");
        // An empty bot nick makes SVSMODE lines come from the server itself; the account bot test
        // sets and clears its own.
        set_account_bot_nick("");
        current_time = 1700000000;
    }
};

TEST_F(SendersTest, EachSenderWritesItsExactLine)
{
    // Worked cases: a gline set at 1000 and expiring at 4600 sends a duration of 3600 and splits
    // "*@bad.host" into host, then user; a 21-letter user is cut to its first 10; a mask without
    // "@", or a gline aimed at another server, writes nothing; numeric 5 is padded to 005; a false
    // flag drops r, and a stamp of 0 leaves the number off.
    const std::vector<sender_row> rows = {
        {"squit", [] { emit_squit_line("leaf.test", "bye now"); }, {":services.test SQUIT leaf.test 0 :bye now"}},
        {"quit", [] { emit_quit("ChanServ", "gone"); }, {":ChanServ QUIT :gone"}},
        {"kill by user", [] { emit_kill("Oper", "victim", "spam"); }, {":Oper KILL victim :services.test!Oper (spam)"}},
        {"kill by server", [] { emit_kill("", "victim", "spam"); }, {":services.test KILL victim :services.test (spam)"}},
        {"server self", [] { emit_server("services.test", 1, "Vorn services", true); }, {"SERVER services.test 1 :Vorn services"}},
        {"server jupe", [] { emit_server("jupe.test", 2, "Juped", false); }, {":services.test SERVER jupe.test 2 :Juped"}},
        {"stamp +r", [] { emit_account_stamp("joe", 1000, true, 12345); }, {":services.test SVSMODE joe 1000 +rd 12345"}},
        {"stamp zero", [] { emit_account_stamp("joe", 1000, false, 0); }, {":services.test SVSMODE joe 1000 +d"}},
        {"registered +r", [] { emit_registered_mode("joe", 1000, true); }, {":services.test SVSMODE joe 1000 +r"}},
        {"registered -r", [] { emit_registered_mode("joe", 1000, false); }, {":services.test SVSMODE joe 1000 -r"}},
        {"nick change", [] { emit_nick_change("old", "new", 1234); }, {":old NICK new :1234"}},
        {"intro", [] { emit_user_intro("ChanServ", 2, 1000, "oikr", "ChanServ", "services.test", "services.test", 0, "Channel Services"); },
         {"NICK ChanServ 2 1000 +oikr ChanServ services.test services.test 0 0 :Channel Services"}},
        {"privmsg", [] { emit_privmsg("ChanServ", "#c", "hello there"); }, {":ChanServ PRIVMSG #c :hello there"}},
        {"notice", [] { emit_notice("ChanServ", "joe", "hi"); }, {":ChanServ NOTICE joe :hi"}},
        {"join new", [] { emit_join("ChanServ", "#c", 999, true); }, {":services.test SJOIN 999 #c + :@ChanServ"}},
        {"join old", [] { emit_join("ChanServ", "#c", 999, false); }, {":ChanServ SJOIN 999 #c"}},
        {"join new with modes", [] { emit_join("ChanServ", "#c", 999, true, "+ntk key"); },
         {":services.test SJOIN 999 #c +ntk key :@ChanServ"}},
        {"invite", [] { emit_invite("ChanServ", "joe", "#c"); }, {":ChanServ INVITE joe #c"}},
        {"mode", [] { emit_mode("ChanServ", "#c", 999, "+o joe"); }, {":ChanServ MODE #c 999 +o joe"}},
        {"kick", [] { emit_kick("ChanServ", "joe", "#c", "out"); }, {":ChanServ KICK #c joe :out"}},
        {"part reason", [] { emit_part("ChanServ", "#c", "later"); }, {":ChanServ PART #c :later"}},
        {"part plain", [] { emit_part("ChanServ", "#c", ""); }, {":ChanServ PART #c"}},
        {"topic", [] { emit_topic("ChanServ", "#c", "the topic"); }, {":ChanServ TOPIC #c :the topic"}},
        {"topic query", [] { emit_topic_query("ChanServ", "#c"); }, {":ChanServ TOPIC #c"}},
        {"topic query no who", [] { emit_topic_query("", "#c"); }, {}},
        {"gline", [] { emit_gline("", "*@bad.host", "Oper", 1000, 4600, "go away"); },
         {":services.test AKILL bad.host * 3600 Oper 1000 :go away"}},
        {"gline long user", [] { emit_gline("", "abcdefghijklmnopqrstu@h", "Oper", 1000, 1060, "r"); },
         {":services.test AKILL h abcdefghij 60 Oper 1000 :r"}},
        {"gline bad mask", [] { emit_gline("", "nohost", "Oper", 1000, 1060, "r"); }, {}},
        {"gline targeted", [] { emit_gline("leaf.test", "*@h", "Oper", 1000, 1060, "r"); }, {}},
        {"rakill", [] { emit_gline_removal("user@host"); }, {":services.test RAKILL host user"}},
        {"rakill bad", [] { emit_gline_removal("userhost"); }, {}},
        {"raw", [] { emit_raw("WALLOPS :x"); }, {"WALLOPS :x"}},
        {"stats", [] { emit_stats("RuVuzo", 'u', "hub.test"); }, {":RuVuzo STATS u :hub.test"}},
        {"svsnick", [] { emit_svsnick("NickServ", "joe", "Guest1"); }, {":NickServ SVSNICK joe Guest1 :1700000000"}},
        {"numeric", [] { emit_numeric("joe", 5, "%s :x", "y"); }, {":services.test 005 joe y :x"}},
        {"ping", [] { emit_ping(); }, {"PING :services.test"}},
    };
    // A fresh capture per row keeps each row's lines apart, and the label in the failure message
    // names the row.
    for (const auto& row : rows) {
        emit_capture cap;
        row.send();
        EXPECT_EQ(cap.lines, row.expected) << row.what;
    }
}

TEST_F(SendersTest, AccountBotIsTheSvsmodeSource)
{
    // With a bot nick set, both SVSMODE senders take it as source instead of the server name;
    // clearing it at the end restores what SetUp set.
    set_account_bot_nick("NickServ");
    emit_capture cap;
    emit_account_stamp("joe", 5, false, 7);
    emit_registered_mode("joe", 5, true);
    EXPECT_EQ(cap.lines, (std::vector<std::string>{":NickServ SVSMODE joe 5 +d 7", ":NickServ SVSMODE joe 5 +r"}));
    set_account_bot_nick("");
}

TEST_F(SendersTest, LinesAreCutAtLineBreaksAndTo509)
{
    emit_capture cap;
    // The 600 characters come back as the first 509; the CR LF in the notice then ends that line,
    // so the injected QUIT text never goes out as a line of its own.
    emit_line("%s", std::string(600, 'x').c_str());
    emit_notice("ChanServ", "joe", "first\r\nQUIT :injected");
    // The string_view holds a NUL at index 1, so only "a" goes out.
    emit_text(std::string_view("a\0b", 3));
    emit_privmsg("ChanServ", "joe", "one\ntwo");
    ASSERT_EQ(cap.lines.size(), 4u);
    EXPECT_EQ(cap.lines[0], std::string(509, 'x'));
    EXPECT_EQ(cap.lines[1], ":ChanServ NOTICE joe :first");
    EXPECT_EQ(cap.lines[2], "a");
    EXPECT_EQ(cap.lines[3], ":ChanServ PRIVMSG joe :one");
    // A numeric built from 700 characters makes a fifth line, which is also cut to 509.
    emit_numeric("joe", 1, "%s", std::string(700, 'y').c_str());
    EXPECT_EQ(cap.lines[4].size(), 509u);
}

// The senders a burst uses most write their lines piece by piece: each must
// give what its printf format gives, for texts with a NUL (the piece ends
// there), for numbers of either sign and for lines past 509 characters.
TEST_F(SendersTest, PieceByPieceSendersMatchTheirFormats)
{
    // Each string tests one rule: nul must stop at "jo", while long_text and long_nick push the
    // line past 509.
    const std::string nul("jo\0e", 4), long_text(600, 'r');
    const std::string long_nick(300, 'n');
    struct row {
        const char* what;
        std::function<void()> send, printf_form;
    };
    const std::vector<row> rows = {
        {"kick", [&] { emit_kick("ChanServ", nul, "#c", long_text); },
         [&] { emit_line(":%s KICK %s %s :%s", "ChanServ", "#c", "jo", long_text.c_str()); }},
        {"mode", [&] { emit_mode(nul, "#c", -42, "+b *!*@x"); }, [] { emit_line(":%s MODE %s %lld %s", "jo", "#c", -42LL, "+b *!*@x"); }},
        {"mode long", [&] { emit_mode("ChanServ", long_nick, 1700000000, long_text); },
         [&] { emit_line(":%s MODE %s %lld %s", "ChanServ", long_nick.c_str(), 1700000000LL, long_text.c_str()); }},
        {"svsnick", [&] { emit_svsnick("NickServ", long_nick, long_nick); },
         [&] { emit_line(":%s SVSNICK %s %s :%lld", "NickServ", long_nick.c_str(), long_nick.c_str(), 1700000000LL); }},
        {"svsmode", [&] { emit_registered_mode(nul, -1, true); }, [] { emit_line(":%s SVSMODE %s %lld %s", "services.test", "jo", -1LL, "+r"); }},
    };
    // Both the sender's line and its printf form go into one capture, so lines[0] is the
    // piece-by-piece output and lines[1] the reference; being equal also shows both were cut at
    // 509 in the same place.
    for (const row& r : rows) {
        emit_capture cap;
        r.send();
        r.printf_form();
        ASSERT_EQ(cap.lines.size(), 2u) << r.what;
        EXPECT_EQ(cap.lines[0], cap.lines[1]) << r.what;
        EXPECT_LE(cap.lines[0].size(), 509u) << r.what;
    }
}

TEST_F(SendersTest, ALineEndsAtItsFirstBreakWhereverItFalls)
{
    // Breaks on either side of every 16-byte step, and past the limit.
    for (char brk : {'\r', '\n', '\0'})
        for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 47u, 100u, 508u, 509u, 520u}) {
            // For each break and position: 600 x with a break at index at and an LF 40 further on;
            // the line must be at characters long, or 509 when at is 509 or beyond, and at 0 one
            // empty line is still captured.
            std::string text(600, 'x');
            text[at] = brk;
            text[at + 40] = '\n';   // a later break changes nothing
            emit_capture cap;
            emit_text(text);
            ASSERT_EQ(cap.lines.size(), 1u);
            EXPECT_EQ(cap.lines[0].size(), std::min<std::size_t>(at, 509)) << int(brk) << " at " << at;
        }
}

TEST_F(SendersTest, NoUplinkDropsLines)
{
    // Without a capture and without a link, nothing is queued or kept.
    emit_privmsg("ChanServ", "joe", "lost");
    // A capture made afterwards starts empty, so the earlier line was not held back for later.
    emit_capture cap;
    EXPECT_TRUE(cap.lines.empty());
}

} // namespace
