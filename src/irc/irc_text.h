// IRC text utilities: wildcard matching of masks, the validity rules for
// nicks, masks and channel names, IP address text forms, durations and
// sizes, word splitting of protocol lines, the IRC base64 alphabet, the
// cached number texts and a growable text buffer. Everything here is
// stateless except the number-text cache built by utilities_init.
//
// The matching, splitting and parsing routines take std::string_view and
// never allocate: they run on every line of a burst and every ban check.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Start-up: fills the case-folding table and prepares the number-text
// cache. Called first thing from main; utilities_cleanup at exit.
void utilities_init();
void utilities_cleanup();

// ---------------------------------------------------------------------------
// Case-insensitive text

// First position of needle in haystack under IRC case folding, or npos.
// An empty needle is found at 0.
std::size_t fold_find(std::string_view haystack, std::string_view needle);

// ---------------------------------------------------------------------------
// Wildcards

// True when the whole text matches the pattern: "*" matches any run of
// characters (none included), "?" exactly one, a backslash makes the next
// pattern character literal and compared exactly (no folding; a trailing
// backslash stands for itself); every other character matches under
// folding. Only the most recent "*" is ever revisited, so the cost is at
// most text length times pattern length whatever the pattern.
bool glob_match(std::string_view text, std::string_view pattern);

// ---------------------------------------------------------------------------
// Durations and sizes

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

// ---------------------------------------------------------------------------
// Words

// Splits line at spaces into at most max words (views into line); runs of
// spaces separate nothing. With the colon rule, a word other than the first
// that starts with ":" takes the rest of the line, without the ":", as the
// last word. The max-th word takes the rest of the line, spaces included.
// Returns the number of words.
std::size_t split_words(std::string_view line, bool colon_rule, std::size_t max, std::string_view* words);
inline std::size_t split_words(std::string_view line, bool colon_rule, std::span<std::string_view> words)
{
    return split_words(line, colon_rule, words.size(), words.data());
}

// The words separated by single spaces.
std::string join_words(std::span<const std::string_view> words);
void join_words(std::span<const std::string_view> words, std::string& out);

// ---------------------------------------------------------------------------
// Numbers

// Cached decimal text of n; nullptr for n above 65536. The cache starts
// with 1001 slots and doubles until n fits; each text is made on first use.
const std::string* number_text(unsigned long n);
