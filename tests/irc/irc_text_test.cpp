#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "irc/irc_text.h"

namespace {

TEST(GlobMatch, Table)
{
    struct C { const char* text; const char* pattern; bool want; };
    const C cases[] = {
        {"JohnDoe", "j*d?e", true},
        {"JohnDoe", "j\\*", false},
        {"j*", "j\\*", true},
        {"J*", "j\\*", true},          // the unescaped j still folds
        {"jX", "j\\x", false},         // escaped characters compare exactly
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"", "?", false},
        {"abc", "a?c", true},
        {"abc", "a??c", false},
        {"nick!ident@host.example.org", "*!*@*.example.org", true},
        {"nick!ident@host.example.org", "*!*@*.example.net", false},
        {"NICK{}", "nick[]", false},   // brackets and braces do not fold
        {"aaa", "a*a*a", true},
        {"aa", "a*a*a", false},
        {"a\\", "a\\", true},          // a trailing backslash stands for itself
        {"mississippi", "*sip*", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
    };
    for (const C& c : cases)
        EXPECT_EQ(glob_match(c.text, c.pattern), c.want) << c.text << " vs " << c.pattern;
}

TEST(GlobMatch, HostilePatternsFinish)
{
    // A naive backtracking matcher explores on the order of C(2000, 60)
    // paths here; ours revisits only the last star.
    std::string text(2000, 'a');
    std::string pattern;
    for (int i = 0; i < 60; ++i)
        pattern += "*a";
    pattern += "*b";
    EXPECT_FALSE(glob_match(text, pattern));
    text += 'b';
    EXPECT_TRUE(glob_match(text, pattern));
    EXPECT_FALSE(glob_match(std::string(5000, 'a'), std::string(300, '*') + std::string(400, '?') + "b"));
}

TEST(FoldFind, Cases)
{
    EXPECT_EQ(fold_find("Hello World", "WORLD"), 6u);
    EXPECT_EQ(fold_find("abc", ""), 0u);
    EXPECT_EQ(fold_find("ab", "abc"), std::string_view::npos);
    EXPECT_EQ(fold_find("x{y", "["), std::string_view::npos);
}

TEST(ParseDuration, Table)
{
    struct C { const char* text; std::int64_t want; };
    const C cases[] = {
        {"", 0}, {"1h30m", 5400}, {"2w1d", 1296000}, {"5x3", 3}, {"90", 90},
        {"1y", 31536000}, {"1M", 2678400}, {"1m", 60}, {"1s1", 2}, {"h", 0},
        {"99999999999999999999999999y", DURATION_MAX}, {"9223372036854775807", DURATION_MAX},
    };
    for (const C& c : cases)
        EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

TEST(ParseSize, Table)
{
    struct C { const char* text; std::uint64_t want; };
    const C cases[] = {
        {"", 0}, {"10", 10}, {"2k", 2048}, {"2K", 2048}, {"1m", 1048576}, {"1M", 1048576},
        {"1g1b", 1073741825}, {"1x5", 5}, {"99999999999999999999999g", UINT64_MAX},
    };
    for (const C& c : cases)
        EXPECT_EQ(parse_size(c.text), c.want) << c.text;
}

std::vector<std::string> split(std::string_view line, bool colon, std::size_t max)
{
    std::vector<std::string_view> w(max);
    std::size_t n = split_words(line, colon, w);
    return std::vector<std::string>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(SplitWords, Table)
{
    using V = std::vector<std::string>;
    struct C { const char* line; bool colon; std::size_t max; V want; };
    const C cases[] = {
        {":server1 PRIVMSG #chan :hello there", true, 16, V{":server1", "PRIVMSG", "#chan", "hello there"}},
        {":server1 PRIVMSG #chan :hello there", false, 16, V{":server1", "PRIVMSG", "#chan", ":hello", "there"}},
        {"  a   b  ", false, 16, V{"a", "b"}},
        {"", true, 16, V{}},
        {"   ", true, 16, V{}},
        {"a b c d", false, 2, V{"a", "b c d"}},
        {"a b  c d ", false, 3, V{"a", "b", "c d "}},
        {"a :", true, 16, V{"a", ""}},
        {"a :x  y ", true, 16, V{"a", "x  y "}},
        {"a b", true, 0, V{}},
        {"PRIVMSG :a:b", true, 16, V{"PRIVMSG", "a:b"}},
    };
    for (const C& c : cases)
        EXPECT_EQ(split(c.line, c.colon, c.max), c.want) << c.line;
}

TEST(JoinWords, SingleSpaces)
{
    std::vector<std::string_view> w{"a", "b", "c"};
    EXPECT_EQ(join_words(w), "a b c");
    EXPECT_EQ(join_words(std::span<const std::string_view>()), "");
}

TEST(NumberText, CacheGrowsAndStaysStable)
{
    utilities_init();
    const std::string* five = number_text(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(*five, "5");
    const std::string* big = number_text(65536);   // forces the table to grow
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(*big, "65536");
    EXPECT_EQ(number_text(5), five);
    EXPECT_EQ(*five, "5");
    EXPECT_EQ(number_text(65537), nullptr);
    EXPECT_EQ(*number_text(0), "0");
    utilities_cleanup();
}

} // namespace
