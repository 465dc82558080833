// Numbers with units in configuration values and command arguments:
// durations such as "1h30m" and sizes such as "64M". Both saturate instead
// of overflowing.
#pragma once

#include <cstdint>
#include <string_view>

// Largest value parse_duration returns: big input saturates here, which
// still leaves room to add any current time without overflow.
constexpr std::int64_t DURATION_MAX = INT64_MAX / 2;

// Digits build a number; each letter multiplies it by its unit and adds it
// to the total: "y" 31536000, "M" 2678400, "w" 604800, "d" 86400, "h" 3600,
// "m" 60, "s" 1; any other character drops its number. Trailing digits are
// seconds. "1h30m" is 5400, "" is 0, "5x3" is 3.
std::int64_t parse_duration(std::string_view text);

// The longest time span a command or database may give (G-lines, gags,
// trusts, announcements): ten years unless the configuration says otherwise
// ("services/max_duration", read by the start-up on load and rehash).
constexpr std::int64_t DURATION_CAP_DEFAULT = 10LL * 365 * 86400;
std::int64_t duration_cap();
void set_duration_cap(std::int64_t seconds);   // <= 0: the default

// parse_duration for a span someone asked for: false when the text is too
// big to count or longer than duration_cap(). Zero is returned as zero;
// whether it is allowed is the caller's rule.
bool parse_duration_capped(std::string_view text, std::int64_t& seconds);

// The same with "b"/"B" 1, "k"/"K" 1024, "m"/"M" 1048576, "g"/"G"
// 1073741824; trailing digits are bytes. Saturates at UINT64_MAX.
std::uint64_t parse_size(std::string_view text);
