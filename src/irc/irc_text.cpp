#include "irc/irc_text.h"

#include <limits>
#include <memory>
#include <vector>

#include "storage/dict.h"

namespace {

inline unsigned char fc(char c) { return fold_char(static_cast<unsigned char>(c)); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Saturating accumulation for parse_duration and parse_size.
template <class T>
T sat_mul_add(T a, T mul, T add, T cap)
{
    T r;
    if (__builtin_mul_overflow(a, mul, &r) || __builtin_add_overflow(r, add, &r) || r > cap)
        return cap;
    return r;
}

template <class T, class Unit>
T parse_units(std::string_view text, Unit unit_of, T cap)
{
    T total = 0;
    T number = 0;
    for (char c : text) {
        if (is_digit(c)) {
            number = sat_mul_add<T>(number, 10, static_cast<T>(c - '0'), cap);
        } else {
            total = sat_mul_add<T>(number, unit_of(c), total, cap);
            number = 0;
        }
    }
    return sat_mul_add<T>(number, 1, total, cap);
}

} // namespace

// ---------------------------------------------------------------------------

std::size_t fold_find(std::string_view haystack, std::string_view needle)
{
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    std::size_t last = haystack.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t j = 0;
        while (j < needle.size() && fc(haystack[i + j]) == fc(needle[j]))
            ++j;
        if (j == needle.size())
            return i;
    }
    return std::string_view::npos;
}

bool glob_match(std::string_view text, std::string_view pattern)
{
    constexpr std::size_t none = std::string_view::npos;
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star_p = none;  // pattern position just after the last "*" run
    std::size_t star_t = 0;     // text position that "*" run starts absorbing from

    while (t < text.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                while (p < pattern.size() && pattern[p] == '*')
                    ++p;
                if (p == pattern.size())
                    return true;
                star_p = p;
                star_t = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '\\') {
                if (p + 1 < pattern.size()) {
                    if (pattern[p + 1] == text[t]) {
                        p += 2;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '\\') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (fc(pc) == fc(text[t])) {
                ++p;
                ++t;
                continue;
            }
        }
        // Mismatch: let the last "*" absorb one more character.
        if (star_p == none)
            return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// ---------------------------------------------------------------------------

std::int64_t parse_duration(std::string_view text)
{
    auto unit = [](char c) -> std::int64_t {
        switch (c) {
        case 'y': return 31536000;
        case 'M': return 2678400;
        case 'w': return 604800;
        case 'd': return 86400;
        case 'h': return 3600;
        case 'm': return 60;
        case 's': return 1;
        default: return 0;
        }
    };
    return parse_units<std::int64_t>(text, unit, DURATION_MAX);
}

std::uint64_t parse_size(std::string_view text)
{
    auto unit = [](char c) -> std::uint64_t {
        switch (c) {
        case 'b': case 'B': return 1;
        case 'k': case 'K': return 1024;
        case 'm': case 'M': return 1048576;
        case 'g': case 'G': return 1073741824;
        default: return 0;
        }
    };
    return parse_units<std::uint64_t>(text, unit, std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------------------

std::size_t split_words(std::string_view line, bool colon_rule, std::size_t max, std::string_view* words)
{
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (count < max) {
        while (i < n && line[i] == ' ')
            ++i;
        if (i == n)
            break;
        if (colon_rule && count > 0 && line[i] == ':') {
            words[count++] = line.substr(i + 1);
            break;
        }
        if (count + 1 == max) {
            words[count++] = line.substr(i);
            break;
        }
        std::size_t start = i;
        while (i < n && line[i] != ' ')
            ++i;
        words[count++] = line.substr(start, i - start);
    }
    return count;
}

void join_words(std::span<const std::string_view> words, std::string& out)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            out += ' ';
        out += words[i];
    }
}

std::string join_words(std::span<const std::string_view> words)
{
    std::string out;
    join_words(words, out);
    return out;
}

// ---------------------------------------------------------------------------

namespace {
// Each text is held by its own allocation so that growing the table never
// moves a text someone holds.
std::vector<std::unique_ptr<std::string>> number_cache;
constexpr unsigned long NUMBER_TEXT_MAX = 65536;
} // namespace

const std::string* number_text(unsigned long n)
{
    if (n > NUMBER_TEXT_MAX)
        return nullptr;
    if (number_cache.empty())
        number_cache.resize(1001);
    if (n >= number_cache.size()) {
        std::size_t size = number_cache.size();
        while (n >= size)
            size *= 2;
        number_cache.resize(size);
    }
    auto& s = number_cache[n];
    if (!s)
        s = std::make_unique<std::string>(std::to_string(n));
    return s.get();
}

void utilities_init()
{
    fold_table_init();
    number_cache.clear();
    number_cache.resize(1001);
}

void utilities_cleanup()
{
    std::vector<std::unique_ptr<std::string>>().swap(number_cache);
}
