/*
 * Checks msg_format, which fills a string from a printf-style format and a vector of typed msg_arg
 * values, and msg_format_signature, which reduces a format to one kind letter per argument
 * position. On a mismatch msg_format returns false and sets error, but still produces output
 * without reading arguments that were not passed. Field widths and total output are capped by
 * MSG_FORMAT_MAX_FIELD and MSG_FORMAT_MAX.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/messages.h"

namespace {

struct format_case {
    const char* format;
    std::vector<msg_arg> args;
    const char* expected;
    // Expected return value of msg_format; false cases must also set a non-empty error.
    bool ok;
};

TEST(MessageFormat, Conversions)
{
    // With "%2$.*6$s", argument 6 (2) is the precision, so "abcdef" prints as "ab". A negative
    // star width left-aligns ("[a   ]"), and a negative precision means none. Positions 0 and 99
    // are printed literally, position 9 with one argument prints nothing, and %n, %p and a lone
    // trailing % are printed literally.
    const std::vector<format_case> cases = {
        {"plain", {}, "plain", true},
        {"100%% sure", {}, "100% sure", true},
        {"$b%s$b is here", {"nick"}, "$bnick$b is here", true},
        {"%d/%i/%u", {-5, 7, 8u}, "-5/7/8", true},
        {"%x %X %o %#x", {255, 255, 8, 16}, "ff FF 10 0x10", true},
        {"[%5s][%-5s][%.2s]", {"ab", "cd", "xyz"}, "[   ab][cd   ][xy]", true},
        {"[%05d][%+d][%-4d]", {42, 3, 7}, "[00042][+3][7   ]", true},
        {"%c%c", {'o', 107}, "ok", true},
        {"%li.%06lu seconds", {3L, 250UL}, "3.000250 seconds", true},
        {"%.2f", {1.5}, "1.50", true},
        {"%.1f", {2}, "2.0", true},                          // integer for a float is fine
        {"%zu items", {std::size_t(3)}, "3 items", true},
        // Positions: reordering, reuse, star width and precision.
        {"%2$s %1$s", {"world", "hello"}, "hello world", true},
        {"%1$s %1$s", {"x"}, "x x", true},
        {"%2$.*1$s!", {3, "abcdef"}, "abc!", true},
        {"%2$.*6$s", {"-", "abcdef", 0, 0, 0, 2}, "ab", true},
        {"[%*s]", {4, "a"}, "[   a]", true},
        {"[%*s]", {-4, "a"}, "[a   ]", true},
        {"[%.*s]", {-1, "abc"}, "[abc]", true},              // negative precision: none
        // Mismatches never read what was not passed.
        {"%s and %s", {"one"}, "one and ", false},
        {"%d", {"text"}, "text", false},
        {"%s", {12}, "12", false},
        {"%c", {"x"}, "x", false},
        {"%.*s", {"no", "abc"}, "abc", false},
        {"%9$s", {"a"}, "", false},
        {"%0$s", {"a"}, "%0$s", false},
        {"%99$s", {"a"}, "%99$s", false},
        {"%n", {1}, "%n", false},
        {"%p", {1}, "%p", false},
        {"50%", {}, "50%", false},
        {"%ls", {"wide"}, "wide", true},
    };
    for (const auto& c : cases) {
        std::string out, error;
        bool ok = msg_format(out, c.format, c.args, &error);
        EXPECT_EQ(out, c.expected) << c.format;
        EXPECT_EQ(ok, c.ok) << c.format << " " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.format;
        }
    }
}

TEST(MessageFormat, HugeFieldsAreBounded)
{
    std::string out;
    // The requested width of 999999999 is cut to MSG_FORMAT_MAX_FIELD.
    EXPECT_TRUE(msg_format(out, "%999999999d", {1}));
    EXPECT_EQ(out.size(), static_cast<std::size_t>(MSG_FORMAT_MAX_FIELD));
    out.clear();
    EXPECT_TRUE(msg_format(out, "%*s", {2147483647, "x"}));
    EXPECT_EQ(out.size(), static_cast<std::size_t>(MSG_FORMAT_MAX_FIELD));
    // A text that multiplies its output is cut at the overall limit.
    std::string big;
    // 2000 fields of width 1000 ask for 2,000,000 characters. Formatting fails with "output too
    // long" and the output stays within MSG_FORMAT_MAX.
    for (int i = 0; i < 2000; ++i)
        big += "%1$1000s";
    out.clear();
    std::string error;
    EXPECT_FALSE(msg_format(out, big, {"x"}, &error));
    EXPECT_LE(out.size(), MSG_FORMAT_MAX);
    EXPECT_EQ(error, "output too long");
}

TEST(MessageFormat, Signatures)
{
    struct sig_case {
        const char* format;
        const char* signature;
        bool ok;
    };
    // One letter per position: s for string, i for integer, f for float, and '-' for an unused
    // position. So "%2$.*6$s" gives "-s---i". Using one position as two kinds fails, as do %n, an
    // unknown conversion and position 65.
    const std::vector<sig_case> cases = {
        {"no arguments %%", "", true},
        {"%s is %d", "si", true},
        {"%2$s %1$s", "ss", true},
        {"%2$.*6$s", "-s---i", true},
        {"%c and %u and %x", "iii", true},
        {"%f %e %g", "fff", true},
        {"%*d", "ii", true},
        {"%3$s", "--s", true},
        {"%1$s %1$d", "s", false},
        {"%n", "", false},
        {"%k", "", false},
        {"%65$s", "", false},
    };
    for (const auto& c : cases) {
        std::string sig, error;
        EXPECT_EQ(msg_format_signature(c.format, sig, &error), c.ok) << c.format << " " << error;
        if (c.ok) {
            EXPECT_EQ(sig, c.signature) << c.format;
        }
    }
    // Reordering in a translation keeps the signature; changing a kind or
    // dropping an argument does not.
    std::string a, b;
    // Equal signatures mean a reordered translation takes the same arguments as its default text.
    msg_format_signature("%s owns %s", a);
    msg_format_signature("%2$s est a %1$s", b);
    EXPECT_EQ(a, b);
    msg_format_signature("%s owns %d", b);
    EXPECT_NE(a, b);
    msg_format_signature("%s", b);
    EXPECT_NE(a, b);
}

} // namespace
