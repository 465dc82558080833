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

// The same with "b"/"B" 1, "k"/"K" 1024, "m"/"M" 1048576, "g"/"G"
// 1073741824; trailing digits are bytes. Saturates at UINT64_MAX.
std::uint64_t parse_size(std::string_view text);
