/*
 * Parses decimal numbers with unit letters into durations in seconds and sizes in bytes,
 * saturating at a cap instead of wrapping. parse_units drives both parsers, each with its own
 * table of unit letters. parse_duration_capped adds a process-wide upper bound, which
 * set_duration_cap sets.
 */
#include "core/units.h"

#include <limits>

namespace {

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
            // A letter closes the number before it: "2d5" adds 2*86400 = 172800 here, and the
            // trailing 5 is added at the end, giving 172805. A unit of 0 adds nothing, so an
            // unknown letter drops its number. A total that reached cap stays there, because each
            // later step is clamped again.
            total = sat_mul_add<T>(number, unit_of(c), total, cap);
            number = 0;
        }
    }
    return sat_mul_add<T>(number, 1, total, cap);
}

} // namespace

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

namespace {
std::int64_t g_duration_cap = DURATION_CAP_DEFAULT;
}

std::int64_t duration_cap() { return g_duration_cap; }

void set_duration_cap(std::int64_t seconds) { g_duration_cap = seconds > 0 ? seconds : DURATION_CAP_DEFAULT; }

bool parse_duration_capped(std::string_view text, std::int64_t& seconds)
{
    std::int64_t value = parse_duration(text);
    // A result equal to DURATION_MAX may be a saturated overflow, so it is refused even when the
    // configured cap is larger.
    if (value >= DURATION_MAX || value > g_duration_cap)
        return false;
    seconds = value;
    return true;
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
