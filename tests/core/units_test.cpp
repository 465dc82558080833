#include "core/units.h"

#include <gtest/gtest.h>

#include <cstdint>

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
