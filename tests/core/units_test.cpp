/*
 * Table tests for the parsers of time spans and byte sizes, and for the capped duration parser,
 * whose global cap the last test restores.
 */
#include "core/units.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(ParseDuration, Table)
{
    struct C { const char* text; std::int64_t want; };
    // Units add up (1h30m = 3600 + 1800 = 5400), a trailing bare number counts as seconds (1s1 =
    // 2), 1M is 31 days, and overflow clamps to DURATION_MAX.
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
    // Sizes use powers of 1024 in either case, so 1g1b is 1073741824 + 1.
    const C cases[] = {
        {"", 0}, {"10", 10}, {"2k", 2048}, {"2K", 2048}, {"1m", 1048576}, {"1M", 1048576},
        {"1g1b", 1073741825}, {"1x5", 5}, {"99999999999999999999999g", UINT64_MAX},
    };
    for (const C& c : cases)
        EXPECT_EQ(parse_size(c.text), c.want) << c.text;
}

TEST(ParseDurationCapped, RefusesOverflowAndSpansBeyondTheCap)
{
    std::int64_t got = -1;
    EXPECT_TRUE(parse_duration_capped("1h", got));
    EXPECT_EQ(got, 3600);
    EXPECT_TRUE(parse_duration_capped("0", got));
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(parse_duration_capped("10y", got));
    EXPECT_FALSE(parse_duration_capped("10y1s", got));
    EXPECT_FALSE(parse_duration_capped("99999999999999999999999y", got));
    set_duration_cap(60);
    EXPECT_FALSE(parse_duration_capped("2m", got));
    EXPECT_TRUE(parse_duration_capped("1m", got));
    set_duration_cap(0);
    EXPECT_EQ(duration_cap(), DURATION_CAP_DEFAULT);
}
