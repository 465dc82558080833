// Numbers in configuration values, command arguments, databases and
// protocol lines: plain decimal digits, and numbers with units such as
// durations ("1h30m") and sizes ("64M"), which saturate instead of
// overflowing.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

// The value of text when it is nothing but decimal digits, at most 19 of
// them (so no overflow); false otherwise, out untouched. Time stamps, ids
// and addresses are read eight digits to a 64-bit word.
inline bool plain_digits(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t v = 0;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // A digit's high half is 3, and stays 3 with 6 added to it. The
        // first digit is the lowest byte: pairs, then the four pairs.
        constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull, zeros = 0x3030303030303030ull;
        for (; text.size() - i >= 8; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if ((w & high) != zeros || ((w + 0x0606060606060606ull) & high) != zeros)
                return false;
            w -= zeros;
            w = w * 10 + (w >> 8);
            w = ((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
                 ((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >> 32;
            v = v * 100000000 + w;
        }
    }
    for (; i < text.size(); ++i) {
        unsigned d = static_cast<unsigned char>(text[i]) - unsigned('0');
        if (d > 9)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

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
