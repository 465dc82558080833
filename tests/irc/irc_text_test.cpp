/*
 * Exercises the text helpers from irc/irc_text.h and the user-glob matcher from the network state.
 * It covers glob and mask matching, word splitting and joining, nick, channel and mask validity,
 * address parsing and formatting, durations, base-64 numbers and the text buffer. Tables pin
 * single cases. Two randomized tests compare the glob matcher and the word splitter against slow
 * reference versions written here, and others feed inputs that would blow up naive backtracking.
 * Tests share no state, except that NumberText brackets itself with utilities_init and
 * utilities_cleanup and the UserMatchesGlob fixture builds two fresh users for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "irc/irc_text.h"

namespace {

// The table fixes the matcher's rules. '*' matches any run, including none, and '?' matches
// exactly one byte. ASCII letters compare case-folded, and a backslash makes the next byte compare
// exactly, so "j\\*" accepts "j*" and "J*" but not "JohnDoe". An empty pattern matches only empty
// text.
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
        {"abC", "a\\bc", true},
        {"aBc", "a\\bc", false},
        {"x*yz", "*\\*yz", true},
        {"xyz", "*\\*yz", false},
        {"a\\b", "a\\\\b", true},   // an escaped backslash before a plain tail
        {"host.EXAMPLE.org", "*.example.ORG", true},
        {"org", "*.example.org", false},
    };
    for (const C& c : cases)
        EXPECT_EQ(glob_match(c.text, c.pattern), c.want) << c.text << " vs " << c.pattern;
}

// The matching rules written out plainly, by dynamic programming over
// pattern tokens, to check the fast matcher against.
bool reference_glob(std::string_view text, std::string_view pattern)
{
    struct tok { char c; int kind; };   // 0 folded, 1 exact, 2 "?", 3 "*"
    std::vector<tok> toks;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // Tokenizing first means an escaped '*' or '?' becomes an exact byte, never a wildcard. A
        // backslash at the pattern's end has no byte to escape and becomes an exact backslash, as
        // the table's "a\\" row expects.
        if (c == '\\' && i + 1 < pattern.size())
            toks.push_back({pattern[++i], 1});
        else if (c == '\\')
            toks.push_back({c, 1});
        else if (c == '?')
            toks.push_back({c, 2});
        else if (c == '*')
            toks.push_back({c, 3});
        else
            toks.push_back({c, 0});
    }
    // Folds only 'A' to 'Z' (adding 32 turns 'A', 65, into 'a', 97), so '[' and '{' stay distinct,
    // as the table requires.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    // m[p][t] is 1 when tokens p onward match text t onward. The extra row and column stand for an
    // exhausted pattern and exhausted text, and only both exhausted together counts as a match.
    std::vector<std::vector<char>> m(toks.size() + 1, std::vector<char>(text.size() + 1, 0));
    m[toks.size()][text.size()] = 1;
    // Rows are filled from the last token back and columns from the end of the text back, so
    // m[p+1][...] and m[p][t+1] are ready when m[p][t] needs them. For "a*" against "ab":
    // m[1][2]=1, m[1][1]=m[1][2]=1, and m[0][0] needs 'a'=='a' and m[1][1], so it is 1.
    for (std::size_t p = toks.size(); p-- > 0;) {
        for (std::size_t t = text.size() + 1; t-- > 0;) {
            const tok& k = toks[p];
            bool r = false;
            // A star either matches nothing (move to the next token) or swallows text[t] and stays
            // on the same star; at the end of the text only the first choice exists.
            if (k.kind == 3)
                r = m[p + 1][t] || (t < text.size() && m[p][t + 1]);
            else if (t < text.size()) {
                // Non-star tokens fail at the end of the text. '?' takes any byte, an escaped
                // token compares exactly, and a plain one compares after folding both sides.
                bool one = k.kind == 2 || (k.kind == 1 && k.c == text[t]) || (k.kind == 0 && lower(k.c) == lower(text[t]));
                r = one && m[p + 1][t + 1];
            }
            m[p][t] = r;
        }
    }
    return m[0][0];
}

// Runs 20000 random pairs from a fixed seed, so a failure repeats. The small alphabets make case
// pairs, wildcards, escapes and literal stars collide often.
TEST(GlobMatch, AgreesWithReference)
{
    std::mt19937 rng(7);
    const char pchars[] = "aAb*?\\";
    const char tchars[] = "aAb*\\";
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, text;
        // rng() % 8 gives 0 to 7 pattern characters, and the text gets 0 to 9 below, so empty
        // patterns and texts are included.
        for (std::size_t i = rng() % 8; i > 0; --i)
            pattern += pchars[rng() % (sizeof pchars - 1)];
        for (std::size_t i = rng() % 10; i > 0; --i)
            text += tchars[rng() % (sizeof tchars - 1)];
        ASSERT_EQ(glob_match(text, pattern), reference_glob(text, pattern)) << text << " vs " << pattern;
    }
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
    // The text has no 'b', so every way of spreading the 60 'a' tokens fails.
    EXPECT_FALSE(glob_match(text, pattern));
    // Appending 'b' lets the final "*b" match the last byte.
    text += 'b';
    EXPECT_TRUE(glob_match(text, pattern));
    // 300 stars, then 400 '?', then 'b', against 5000 'a's. The text is long enough for the '?'
    // run but has no 'b', so every placement of the stars fails and the call must still return
    // quickly.
    EXPECT_FALSE(glob_match(std::string(5000, 'a'), std::string(300, '*') + std::string(400, '?') + "b"));
}

// fold_find returns the offset of the first case-folded match: "WORLD" lands at 6 in "Hello
// World". An empty needle is found at 0, a needle longer than the haystack yields npos, and '['
// does not fold to '{'.
TEST(FoldFind, Cases)
{
    EXPECT_EQ(fold_find("Hello World", "WORLD"), 6u);
    EXPECT_EQ(fold_find("abc", ""), 0u);
    EXPECT_EQ(fold_find("ab", "abc"), std::string_view::npos);
    EXPECT_EQ(fold_find("x{y", "["), std::string_view::npos);
}

// Runs split_words on a copy of line with room for at most max words. It returns the n words
// reported as owning strings, because views would point into the copy freed on return.
std::vector<std::string> split(std::string_view line, bool colon, std::size_t max)
{
    // The line alone in an allocation of its size: AddressSanitizer catches
    // any read past its end.
    std::unique_ptr<char[]> copy(new char[line.size()]);
    std::copy(line.begin(), line.end(), copy.get());
    // split_words gets a span of exactly max slots; its return value n says how many it filled.
    std::vector<std::string_view> w(max);
    // The view spans exactly line.size() bytes of the copy, with no terminating NUL after them.
    std::size_t n = split_words(std::string_view(copy.get(), line.size()), colon, w);
    return std::vector<std::string>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(SplitWords, Table)
{
    using V = std::vector<std::string>;
    struct C { const char* line; bool colon; std::size_t max; V want; };
    // With colon set, a later word that starts with ':' takes the rest of the line without its
    // colon ("a :x  y " gives "x  y ", spaces kept); the first word keeps a leading ':'. With max
    // words, the last slot takes the rest of the line, trailing spaces included, and max 0 yields
    // nothing.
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

TEST(SplitWords, WordsAndSpacesAcrossBlockEdges)
{
    // The splitter reads 64 bytes at a time: words and runs of spaces that
    // end, start or go on at the edges between them.
    using V = std::vector<std::string>;
    // x63 ends on the last byte of the first 64-byte block, so a space after it sits at offset 63.
    // x64 fills a whole block, x150 spans three, and s70 is a run of spaces longer than a block.
    const std::string x63(63, 'x'), x64(64, 'x'), x150(150, 'x'), s70(70, ' ');
    struct C { std::string line; bool colon; std::size_t max; V want; };
    const C cases[] = {
        {x64, true, 16, V{x64}},
        {"a " + x64, true, 16, V{"a", x64}},
        {x63 + " b", true, 16, V{x63, "b"}},
        {x63 + " :b c", true, 16, V{x63, "b c"}},
        {x63 + "y z", true, 16, V{x63 + "y", "z"}},
        {"a " + x150 + " b", true, 16, V{"a", x150, "b"}},
        {"a" + s70 + "b" + s70, true, 16, V{"a", "b"}},
        {x63 + " " + x64, true, 16, V{x63, x64}},
        {"a " + x150 + " b", true, 2, V{"a", x150 + " b"}},
        {x64 + " b c", false, 2, V{x64, "b c"}},
        {"short :no", true, 16, V{"short", "no"}},
    };
    for (const C& c : cases)
        EXPECT_EQ(split(c.line, c.colon, c.max), c.want) << c.line;
}

// Word by word, as the splitter must behave on any line.
std::vector<std::string> split_reference(std::string_view line, bool colon, std::size_t max)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    // Each pass skips spaces, then takes either the remaining tail (colon rule or last free slot)
    // or one space-delimited word. Trace "a b  c d " with max 3: "a", "b", then out.size()+1 == 3,
    // so the tail "c d " is taken as it stands.
    while (out.size() < max) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        // Only spaces are left, so no empty trailing word is produced; "  a   b  " gives two
        // words.
        if (i == line.size())
            break;
        if ((colon && !out.empty() && line[i] == ':') || out.size() + 1 == max) {
            // The ':' is dropped only when the colon rule holds for this word; otherwise the tail
            // starts at the word itself.
            out.emplace_back(line.substr(line[i] == ':' && colon && !out.empty() ? i + 1 : i));
            break;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

TEST(SplitWords, AgreesWithWordByWordAcrossBlocks)
{
    // Lines of up to 200 bytes (words and runs of spaces across the 64-byte
    // blocks the splitter reads), each with and without the colon rule.
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so runs repeat on every standard library.
    // The upper bits are returned because the low bits of such a generator cycle quickly.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    // Three of the eight symbols are spaces, so runs of spaces are common. ':' exercises the colon
    // rule, and '\0' and '\xff' check that NUL and high bytes split the same way as in the
    // reference.
    const char alphabet[] = {' ', ' ', ' ', 'a', 'b', ':', '\0', '\xff'};
    for (int round = 0; round < 3000; ++round) {
        std::string line(next() % 201, 'x');
        for (char& c : line)
            c = alphabet[next() % sizeof alphabet];
        // One round in seven uses a max of 1 to 5 so the tail rule is hit. The others allow 200
        // words, more than any line here can hold.
        std::size_t max = round % 7 == 0 ? 1 + next() % 5 : 200;
        for (bool colon : {false, true})
            ASSERT_EQ(split(line, colon, max), split_reference(line, colon, max)) << '"' << line << '"';
    }
}

TEST(JoinWords, SingleSpaces)
{
    std::vector<std::string_view> w{"a", "b", "c"};
    // join_words puts one space between words and none at the ends; an empty span gives an empty
    // string.
    EXPECT_EQ(join_words(w), "a b c");
    EXPECT_EQ(join_words(std::span<const std::string_view>()), "");
}

// number_text hands out pointers to cached decimal texts. The test expects them to stay valid and
// unchanged after a lookup grows the table, and nullptr above 65536.
TEST(NumberText, CacheGrowsAndStaysStable)
{
    utilities_init();
    const std::string* five = number_text(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(*five, "5");
    const std::string* big = number_text(65536);   // forces the table to grow
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(*big, "65536");
    // The same pointer as before the growth: the cached text did not move.
    EXPECT_EQ(number_text(5), five);
    EXPECT_EQ(*five, "5");
    EXPECT_EQ(number_text(65537), nullptr);
    EXPECT_EQ(*number_text(0), "0");
    utilities_cleanup();
}

} // namespace

namespace {

// mask_covers returns 0 when the general mask covers the specific one and 1 when it does not. As
// in glob_match, letters fold ("*.Example.ORG" covers "host.example.org"), and plain texts of
// different lengths never cover each other.
TEST(MaskCovers, Table)
{
    struct C { const char* general; const char* specific; int want; };
    const C cases[] = {
        {"*!*@*.b.c", "nick!user@host.b.c", 0},
        {"nick!user@host.b.c", "*!*@*.b.c", 1},
        {"*", "anything*", 0},
        {"*", "", 0},
        {"a*", "a", 0},
        {"a*?", "ab*", 0},
        {"a*?", "a*", 1},           // a* matches "a", a*? does not
        {"a?", "a*", 1},
        {"a?", "a?", 0},
        {"a?", "a\\*", 0},          // ? covers a literal star
        {"a\\*", "a*", 1},          // a literal star does not cover a wildcard
        {"a\\*", "a\\*", 0},
        {"*.Example.ORG", "host.example.org", 0},
        {"*x*y", "axbxcy", 0},
        {"*x*y", "axbxcz", 1},
        {"abc", "ab", 1},
        {"ab", "abc", 1},
        {"*!*@*", "n!u@h", 0},
    };
    for (const C& c : cases)
        EXPECT_EQ(mask_covers(c.general, c.specific), c.want) << c.general << " over " << c.specific;
}

TEST(MaskCovers, HostileFinishes)
{
    std::string general;
    for (int i = 0; i < 200; ++i)
        general += "*a";
    general += "b";
    // 200 "*a" pairs and a final 'b' against 3000 'a's. The specific mask has no 'b', so coverage
    // fails (1), and the call must finish despite the many ways to place the stars.
    EXPECT_EQ(mask_covers(general, std::string(3000, 'a')), 1);
}

// From the table, a nick must be non-empty and must not start with a digit or '-'. It allows
// letters, digits, '-' and the bracket characters shown; space, '~', '.' and the bytes checked at
// the end are refused.
TEST(Validity, Nicks)
{
    struct C { const char* text; bool want; };
    const C cases[] = {
        {"Nick", true}, {"[Nick]-9", true}, {"}", true}, {"", false}, {"9nick", false},
        {"-nick", false}, {"ni ck", false}, {"nick~", false}, {"ni.ck", false},
        // The bytes next to each allowed range, after the first.
        {"aA}09-", true}, {"a@", false}, {"a/", false}, {"a:", false}, {"a,", false}, {"a\xfd", false},
    };
    for (const C& c : cases)
        EXPECT_EQ(nick_is_valid(c.text), c.want) << c.text;
}

// Only '#' names pass, and '#' alone is accepted. Space, comma and the control byte 0x07 are
// refused, as is a lone 0xA0 byte, while the byte pairs C3 A9 are accepted.
TEST(Validity, Channels)
{
    struct C { std::string text; bool want; };
    const C cases[] = {
        {"#chan", true}, {"#", true}, {"", false}, {"&chan", false}, {"#a b", false},
        {"#a,b", false}, {"#a\x07", false}, {"#a\xA0", false}, {"#\xC3\xA9t\xC3\xA9", true},
    };
    for (const C& c : cases)
        EXPECT_EQ(channel_name_is_valid(c.text), c.want) << c.text;
}

// A full mask needs '!' and then '@'. Its nick part may be empty ("!ident@host") and so may its
// host part ("n|_-[]!i@"). Wildcards pass, but '.' in the nick and spaces anywhere do not.
TEST(Validity, FullMasks)
{
    struct C { const char* text; bool want; };
    const C cases[] = {
        {"nick!ident@host", true}, {"!ident@host", true}, {"n|_-[]!i@", true}, {"*!*@*", true},
        {"", false}, {"nick", false}, {"nick!ident", false}, {"ni.ck!i@h", false},
        {"nick!id ent@host", false}, {"nick!ident@ho st", false},
    };
    for (const C& c : cases)
        EXPECT_EQ(full_mask_is_valid(c.text), c.want) << c.text;
}

// Only the ident@host form: both sides non-empty, a single '@', no '!' or '%' in the ident and no
// '_' in the host. Wildcards and colons pass, so address masks like "*@::1" are allowed.
TEST(Validity, UserHostMasks)
{
    struct C { const char* text; bool want; };
    const C cases[] = {
        {"ident@host.example.org", true}, {"*@10.0.*", true}, {"*@::1", true}, {"i@h?st-1", true},
        {"@host", false}, {"ident@", false}, {"id!ent@host", false}, {"id%ent@host", false},
        {"ident@ho_st", false}, {"ident@a@b", false}, {"ident", false},
    };
    for (const C& c : cases)
        EXPECT_EQ(user_host_mask_is_valid(c.text), c.want) << c.text;
}

// The limits: a 30-byte nick passes and 31 fails, an 11-byte ident fails, and a 63-byte host
// passes while 64 fails. A nullptr in a row skips checking that part.
TEST(FullMaskSplit, Table)
{
    struct C { std::string text; bool want; const char* nick; const char* ident; const char* host; };
    const C cases[] = {
        {"nick!ident@host.org", true, "nick", "ident", "host.org"},
        {"n-i_c|k!~id@*.org", true, "n-i_c|k", "~id", "*.org"},
        {std::string(30, 'n') + "!i@h", true, nullptr, "i", "h"},
        {std::string(31, 'n') + "!i@h", false, nullptr, nullptr, nullptr},
        {"n!" + std::string(11, 'i') + "@h", false, nullptr, nullptr, nullptr},
        {"n!i@" + std::string(63, 'h'), true, "n", "i", nullptr},
        {"n!i@" + std::string(64, 'h'), false, nullptr, nullptr, nullptr},
        {"n!i@host_name", false, nullptr, nullptr, nullptr},
        {"n.k!i@h", false, nullptr, nullptr, nullptr},
        {"n!i i@h", false, nullptr, nullptr, nullptr},
        {"nick@host", false, nullptr, nullptr, nullptr},
    };
    for (const C& c : cases) {
        std::string_view n, i, h;
        EXPECT_EQ(full_mask_split(c.text, &n, &i, &h), c.want) << c.text;
        if (!c.want)
            continue;
        if (c.nick) { EXPECT_EQ(n, c.nick); }
        if (c.ident) { EXPECT_EQ(i, c.ident); }
        if (c.host) { EXPECT_EQ(h, c.host); }
    }
    std::string_view n, i;
    // All three out-pointers are needed: a null host pointer makes even a valid mask fail.
    EXPECT_FALSE(full_mask_split("nick!ident@host", &n, &i, nullptr));
}

// full_mask_shorten cuts long parts instead of refusing them. The nick keeps its first 30 bytes.
// An ident over 10 bytes becomes '*' plus its last 9 ("abcdefghijkl" to "*defghijkl"), and a host
// over 63 becomes '*' plus its last 62. Text without '!' before '@' returns false and is left as
// it was.
TEST(FullMaskShorten, Table)
{
    struct C { std::string text; bool ok; std::string want; };
    const C cases[] = {
        {"n!i@h", true, "n!i@h"},
        {std::string(35, 'n') + "!i@h", true, std::string(30, 'n') + "!i@h"},
        {"n!abcdefghijkl@h", true, "n!*defghijkl@h"},
        {"n!i@" + std::string(63, 'h'), true, "n!i@" + std::string(63, 'h')},
        {"n!i@x" + std::string(63, 'h'), true, "n!i@*" + std::string(62, 'h')},
        {"nick@host", false, "nick@host"},
        {"n@h!i", false, "n@h!i"},
    };
    for (const C& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(full_mask_shorten(t), c.ok) << c.text;
        EXPECT_EQ(t, c.want);
    }
}

std::string fmt(const ip_address& a) { return ip_to_string(a); }

// used is the number of bytes consumed, 0 on failure. IPv4 prefixes are offset by 96: a plain
// address gives 128, "10.1.*" gives 96+16 = 112, "/24" gives 120, and "***" gives 0. Parsing stops
// at the first byte that cannot continue the address, such as " rest", "%eth0" or a ninth IPv6
// group.
TEST(IpParse, Table)
{
    // A prefix value no parse produces, so an untouched prefix shows up in the comparison.
    constexpr unsigned NOPFX = 999;
    struct C { const char* text; bool want_prefix; std::size_t used; unsigned prefix; const char* formatted; };
    const C cases[] = {
        {"10.1.2.3", true, 8, 128, "10.1.2.3"},
        {"10.1.*", true, 6, 112, "10.1.0.0"},
        {"10.*", true, 4, 104, "10.0.0.0"},
        {"10.1.2", true, 0, NOPFX, nullptr},
        {"10.1.2.3/33", true, 0, NOPFX, nullptr},
        {"10.1.2.3/24", true, 11, 120, "10.1.2.3"},
        {"10.1.2.3/24", false, 0, NOPFX, nullptr},
        {"10.1.2.3/", true, 0, NOPFX, nullptr},
        {"256.1.2.3", true, 0, NOPFX, nullptr},
        {"1..2.3", true, 0, NOPFX, nullptr},
        {".1.2.3.4", true, 0, NOPFX, nullptr},
        {"10.1.2.3 rest", true, 8, 128, "10.1.2.3"},
        {"***", true, 3, 0, "::"},
        {"*x", true, 0, NOPFX, nullptr},
        {"", true, 0, NOPFX, nullptr},
        {"::", true, 2, 128, "::"},
        {"::1", true, 3, 128, "::1"},
        {"2001:db8::1", true, 11, 128, "2001:db8::1"},
        {"2001:DB8:0:0:1:0:0:1", true, 20, 128, "2001:db8::1:0:0:1"},
        {"1:0:2:3:4:5:6:7", true, 15, 128, "1::2:3:4:5:6:7"},
        {"2001:db8::/32", true, 13, 32, "2001:db8::"},
        {"2001:db8::/129", true, 0, NOPFX, nullptr},
        {"2001:db8:*", true, 10, 32, "2001:db8::"},
        {"::ffff:1.2.3.4", true, 14, 128, "1.2.3.4"},
        {"1:2:3:4:5:6:7", true, 0, NOPFX, nullptr},
        {"1::2::3", true, 0, NOPFX, nullptr},
        {"12345::1", true, 0, NOPFX, nullptr},
        {"1:2:3:4:5:6:7:8:9", true, 15, 128, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8::", true, 15, 128, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::8", true, 0, NOPFX, nullptr},
        {":1", true, 0, NOPFX, nullptr},
        {"1:", true, 0, NOPFX, nullptr},
        {"fe80::1%eth0", true, 7, 128, "fe80::1"},
    };
    for (const C& c : cases) {
        ip_address a;
        // Filling with 0xAB first makes a failed parse visible: the failure rows expect the
        // address reset to all zeros.
        a.bytes.fill(0xAB);
        unsigned prefix = NOPFX;
        // Without a prefix pointer, prefix text such as "/24" is refused rather than ignored (used
        // 0).
        std::size_t used = ip_parse(a, c.want_prefix ? &prefix : nullptr, c.text);
        EXPECT_EQ(used, c.used) << c.text;
        if (c.want_prefix) {
            EXPECT_EQ(prefix, c.prefix) << c.text;
        }
        if (c.formatted) {
            EXPECT_EQ(fmt(a), c.formatted) << c.text;
        } else {
            EXPECT_EQ(a, ip_address{}) << c.text;
        }
    }
}

TEST(IpFormat, FormsAndLimits)
{
    // 0x0A000001 has 0x0A = 10 as its first octet, giving 10.0.0.1.
    ip_address nickip = ip_from_ipv4(0x0A000001, false);
    EXPECT_TRUE(nickip.is_ipv4());
    EXPECT_EQ(fmt(nickip), "10.0.0.1");
    ip_address a;
    ip_parse(a, nullptr, "2001:db8:0:0:1:0:0:1");
    char small[8];
    // As with snprintf, the return is the full text length, 17, while only 7 characters and a NUL
    // fit in small.
    EXPECT_EQ(ip_format(small, sizeof small, a), 17u);   // full length reported
    EXPECT_STREQ(small, "2001:db");
    EXPECT_STREQ(ip_format(a), "2001:db8::1:0:0:1");

    ip_address full;
    full.bytes.fill(0xFF);
    EXPECT_EQ(fmt(full), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // Eight four-digit groups and seven colons make 39 characters, the longest form; IP_TEXT_SIZE
    // adds room for the NUL.
    EXPECT_EQ(fmt(full).size() + 1, IP_TEXT_SIZE);

    char buf[64];
    unsigned prefix = 0;
    ip_parse(a, &prefix, "10.1.*");
    // The IPv4 prefix 112 is printed as 112 - 96 = 16.
    EXPECT_EQ(ip_format_cidr(buf, sizeof buf, a, prefix), 11u);
    EXPECT_STREQ(buf, "10.1.0.0/16");    // given back in the form ip_parse reads
    ip_parse(a, &prefix, "2001:db8::/32");
    EXPECT_EQ(ip_format_cidr(buf, sizeof buf, a, prefix), 13u);
    EXPECT_STREQ(buf, "2001:db8::/32");
    // "2001:db8::/32" is 13 characters and needs a 14th byte for the NUL, so a 13-byte buffer
    // gives 0.
    EXPECT_EQ(ip_format_cidr(buf, 13, a, prefix), 0u);
    // A full-length prefix is left off, leaving just the 10 characters of "2001:db8::".
    EXPECT_EQ(ip_format_cidr(buf, sizeof buf, a, 128), 10u);
}

TEST(IpPrefixEqual, Bits)
{
    ip_address a, b;
    ip_parse(a, nullptr, "10.1.2.3");
    ip_parse(b, nullptr, "10.1.130.3");
    // Prefix 112 spans 10.1 (96 + 16 bits); bit 113 is the top bit of the third octet, where 2 and
    // 130 differ.
    EXPECT_TRUE(ip_prefix_equal(a, b, 0));
    EXPECT_TRUE(ip_prefix_equal(a, b, 112));
    EXPECT_FALSE(ip_prefix_equal(a, b, 113));  // 2 = 00000010, 130 = 10000010
    EXPECT_FALSE(ip_prefix_equal(a, b, 128));
    // A prefix past 128 is accepted, and comparing an address with itself stays true.
    EXPECT_TRUE(ip_prefix_equal(a, a, 500));
}

// Only the two largest non-zero units are named, joined by "and". 3661 = 1 h + 1 min + 1 s prints
// no seconds, and 604801 = 1 week + 1 s names units that are not adjacent. 31536000 (365 days)
// counts as a year. Negative durations print as zero, and a count of 1 takes the singular.
TEST(FormatDuration, Table)
{
    struct C { std::int64_t seconds; const char* want; };
    const C cases[] = {
        {0, "0 seconds"}, {-5, "0 seconds"}, {1, "1 second"}, {59, "59 seconds"},
        {3661, "1 hour and 1 minute"}, {90061, "1 day and 1 hour"}, {7200, "2 hours"},
        {31536000 + 604800 * 2 + 5, "1 year and 2 weeks"}, {604800 + 1, "1 week and 1 second"},
    };
    for (const C& c : cases)
        EXPECT_EQ(format_duration(c.seconds), c.want) << c.seconds;
}

// Keys the lookup does not know return an empty view, and format_duration then falls back to the
// English word, so "minute" stays untranslated.
TEST(FormatDuration, UsesLookupWithFallback)
{
    auto lookup = [](const char* key, const void*) -> std::string_view {
        std::string_view k(key);
        if (k == "MSG_HOUR") return "Stunde";
        if (k == "MSG_AND") return "und";
        return {};
    };
    EXPECT_EQ(format_duration(3660, lookup), "1 Stunde und 1 minute");
}

// Digits run most significant first, with A for 0 and B for 1, so 64 = 1·64 + 0 in three digits is
// "ABA". Encoding keeps only the low digits (65 in one digit is 65 mod 64 = 1, "B"). Decoding
// reads at most the given count, stops at the string's end, and counts a byte outside the alphabet
// as 0.
TEST(Base64Numbers, RoundTrip)
{
    EXPECT_EQ(base64_encode_number(64, 3), "ABA");
    EXPECT_EQ(base64_encode_number(0, 2), "AA");
    EXPECT_EQ(base64_encode_number(63, 1), "]");
    EXPECT_EQ(base64_encode_number(65, 1), "B");        // high digits dropped
    EXPECT_EQ(base64_decode_number("ABA", 3), 64u);
    EXPECT_EQ(base64_decode_number("ABAZZ", 3), 64u);
    EXPECT_EQ(base64_decode_number("B", 5), 1u);
    EXPECT_EQ(base64_decode_number("!B", 2), 1u);        // outside the alphabet is 0
    for (std::uint64_t v : {0ull, 1ull, 4095ull, 123456789ull})
        EXPECT_EQ(base64_decode_number(base64_encode_number(v, 6), 6), v);
    // Widths beyond what the value needs are padded with leading 'A's.
    EXPECT_EQ(base64_encode_number(1, 20), std::string(19, 'A') + "B");
}

TEST(TextBuffer, Appends)
{
    text_buffer b;
    b.append('x');
    EXPECT_STREQ(b.c_str(), "x");
    b.append(std::string_view("yz"));
    b.appendf(" %d-%s", 42, std::string(300, 'q').c_str());
    // 3 bytes of "xyz", 4 of " 42-" and the 300 q's, with the text kept NUL-terminated at
    // length().
    EXPECT_EQ(b.length(), 3 + 4 + 300u);
    EXPECT_EQ(b.view().substr(0, 7), "xyz 42-");
    EXPECT_EQ(b.c_str()[b.length()], '\0');
    // Formatting to nothing leaves the length as it was.
    b.appendf("%s", "");
    EXPECT_EQ(b.length(), 307u);
}

} // namespace

#include "core/logging.h"
#include "irc/network_state.h"

namespace {

// Two users are built fresh for each test. plain has a real host and an IPv4 address. cloaked has
// an address-like host, the matching address and a fake host.
class UserMatchesGlob : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_user_texts(&plain, "Alice", "~alice", "host-1.example.org", "Alice A.", "");
        plain.address = ip_from_ipv4(0xC0A80105, false);   // 192.168.1.5 as NICK lines give it
        set_user_texts(&cloaked, "Bob", "bob", "10.9.8.7", "", "staff.example.net");
        // cloaked's address comes from parsing its host text, so host and address agree.
        ip_parse(cloaked.address, nullptr, "10.9.8.7");
    }
    // Made as the network state makes its users: texts live after the record.
    std::unique_ptr<irc_user> plain_record = irc_user::make_with_room(0);
    std::unique_ptr<irc_user> cloaked_record = irc_user::make_with_room(0);
    // These references bind to the records declared just above; members initialise in declaration
    // order, so the records already exist.
    irc_user& plain = *plain_record;
    irc_user& cloaked = *cloaked_record;
};

TEST_F(UserMatchesGlob, Table)
{
    struct C { const irc_user* user; const char* glob; int flags; bool want; };
    // With MATCH_USENICK the glob is nick!ident@host, otherwise ident@host, and nick and ident
    // fold case. A host part of digits and wildcards is also compared with the user's address, so
    // "*@192.168.*.5" matches plain although its host is a name.
    const C cases[] = {
        {&plain, "*!*@*.example.org", MATCH_USENICK, true},
        {&plain, "alice!~ALICE@host-1.example.org", MATCH_USENICK, true},
        {&plain, "bob!*@*", MATCH_USENICK, false},
        {&plain, "*@*.example.org", 0, true},
        {&plain, "~alice@*", 0, true},
        {&plain, "alice@*", 0, false},
        {&plain, "*@192.168.1.*", 0, true},             // address form, digits-only host part
        {&plain, "*@192.168.*.5", 0, true},
        {&plain, "*@192.168.1.5", 0, true},
        {&plain, "*@192.168.1.6", 0, false},
        {&plain, "*@host-?.example.org", 0, true},
        {&cloaked, "*@staff.example.net", 0, true},     // fake host first
        {&cloaked, "*@10.9.8.*", 0, true},              // then the address
        {&cloaked, "*@*.example.net", 0, true},
        {&cloaked, "*@*.example.org", 0, false},
        {&plain, "*!*@*!", MATCH_USENICK, false},
    };
    for (const C& c : cases)
        EXPECT_EQ(user_matches_glob(*c.user, c.glob, c.flags), c.want) << c.glob;
}

TEST_F(UserMatchesGlob, MalformedGlobsAreLoggedAndMatchNothing)
{
    // With logging shut down, the test expects each malformed glob to write one error line to
    // stderr naming the user, the glob and the flags.
    log_shutdown();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(user_matches_glob(plain, "*@*", MATCH_USENICK));
    EXPECT_FALSE(user_matches_glob(plain, "*!*", MATCH_USENICK));
    EXPECT_FALSE(user_matches_glob(plain, "*", 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: user_matches_glob(\"Alice\", \"*@*\", 1) called, and glob doesn't include a '!'\n"
              "error: user_matches_glob(\"Alice\", \"*!*\", 1) called, and glob doesn't include an '@'\n"
              "error: user_matches_glob(\"Alice\", \"*\", 0) called, and glob doesn't include an '@'\n");
}

} // namespace
