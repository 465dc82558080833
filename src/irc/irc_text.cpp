/*
 * Text and address helpers: byte comparisons through fold_char for substring search, glob matching
 * and mask coverage; splitting of lines into space-separated words with an optional trailing ':'
 * parameter; checking, splitting and shortening of nick!ident@host masks; parsing and formatting
 * of IPv4 and IPv6 addresses with prefix lengths; and duration text, fixed-width base64 numbers
 * and printf-style appends. user_matches_glob ties several of these together, matching one user's
 * nick, ident, fake host, formatted address and host against a single glob. Decimal texts for
 * small numbers are cached in a table that utilities_init resets, after calling fold_table_init,
 * and that utilities_cleanup frees. The one-argument ip_format and user_matches_glob keep static
 * buffers shared by all callers.
 */
#include "irc/irc_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/logging.h"
#include "irc/network_state.h"
#include "storage/dict.h"

namespace {

// Casts to unsigned char first, so bytes above 0x7F reach fold_char as 128 to 255 rather than as
// negative values.
inline unsigned char fc(char c) { return fold_char(static_cast<unsigned char>(c)); }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// ---------------------------------------------------------------------------

std::size_t fold_find(std::string_view haystack, std::string_view needle)
{
    // Checked first so the subtraction below cannot wrap; an empty needle passes and is found at
    // 0.
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    std::size_t last = haystack.size() - needle.size();
    // Tries each start in turn, comparing folded bytes until one differs, and returns the first
    // start where every needle byte matched; the worst case costs haystack times needle
    // comparisons.
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t j = 0;
        while (j < needle.size() && fc(haystack[i + j]) == fc(needle[j]))
            ++j;
        if (j == needle.size())
            return i;
    }
    return std::string_view::npos;
}

// "*" takes any run of text, "?" takes one byte, and a backslash makes the next pattern byte
// literal, compared without folding; plain bytes compare after folding. The result is true only
// when the whole text is used.
bool glob_match(std::string_view text, std::string_view pattern)
{
    constexpr std::size_t none = std::string_view::npos;

    // The plain characters that end the pattern each take exactly one
    // character at the end of the text. Checking them first (from the end,
    // where masks differ most) rejects most texts at once, and leaves the
    // general matcher only the rest. When a backslash stands before that
    // run, its first character stays with the rest, so that no escape is
    // cut in two.
    std::size_t tail = 0;
    while (tail < pattern.size()) {
        char c = pattern[pattern.size() - 1 - tail];
        if (c == '*' || c == '?' || c == '\\')
            break;
        // A text shorter than the plain tail, or differing in any byte of it, cannot match.
        // Example: pattern "a*bc" against text "xbd" fails at once on 'c' against 'd'.
        if (tail == text.size() || fc(c) != fc(text[text.size() - 1 - tail]))
            return false;
        ++tail;
    }
    // Example: in "a*\bc" the plain run is "bc", but its 'b' is escaped, so only "c" is cut and
    // "\b" stays for the matcher.
    if (tail && tail < pattern.size() && pattern[pattern.size() - 1 - tail] == '\\')
        --tail;
    text.remove_suffix(tail);
    pattern.remove_suffix(tail);

    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star_p = none;  // pattern position just after the last "*" run
    std::size_t star_t = 0;     // text position that "*" run starts absorbing from

    // The "*" can only stop where the text has the plain character that
    // follows it in the pattern: jump to the next such place.
    auto skip_to = [&](std::size_t from) {
        // star_p always points at a non-star byte inside the pattern, because a pattern ending in
        // stars returns before star_p is set.
        char next = pattern[star_p];
        // After "?" or an escape the next text byte can't be predicted, so no skipping is done.
        if (next == '?' || next == '\\')
            return from;
        unsigned char want = fc(next);
        // Reaches the text's end when the byte never occurs; the main loop then stops and the
        // final check fails, because the pattern still holds that byte.
        while (from < text.size() && fc(text[from]) != want)
            ++from;
        return from;
    };

    while (t < text.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                while (p < pattern.size() && pattern[p] == '*')
                    ++p;
                // A star run at the pattern's end takes all remaining text. Example: "abcd"
                // against "a*d" becomes "abc" against "a*" after the tail cut, and succeeds here.
                if (p == pattern.size())
                    return true;
                star_p = p;
                star_t = t;
                // The star first absorbs only what skip_to jumps over; star_t records where the
                // next retry starts.
                t = star_t = skip_to(star_t);
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            // An escape needs the next pattern byte exactly, with no folding; a lone backslash at
            // the pattern's end matches a literal backslash. Any other case falls through to the
            // mismatch path.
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
        // Only the latest star is widened: matching goes back to just after it and retries one
        // text byte later.
        p = star_p;
        t = star_t = skip_to(star_t + 1);
    }
    // The text is used up, so only stars may remain in the pattern.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

namespace {

// Bit i set when p[i] is a space, for the 16 bytes at p.
std::uint64_t space_bits16(const char* p)
{
#if defined(__SSE2__)
    // SSE2 compares all 16 bytes at once; movemask packs the top bit of each result byte into bits
    // 0 to 15.
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' '))));
#else
    // Portable path that builds the same 16-bit mask one byte at a time.
    std::uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= std::uint64_t{p[i] == ' '} << i;
    return bits;
#endif
}

// Bit i set when line[base + i] is a space, for the (at most) 64 bytes
// from base; bits past the end of the line are set too. Reads only the
// line's own bytes, and never copies them: a load of bytes just stored
// would wait for every store before it to complete.
std::uint64_t space_bits(std::string_view line, std::size_t base)
{
    const char* p = line.data() + base;
    std::size_t length = line.size() - base;
    if (length >= 64)
        return space_bits16(p) | space_bits16(p + 16) << 16 | space_bits16(p + 32) << 32 | space_bits16(p + 48) << 48;
    // length is below 64 here, so the shift is defined; it pre-sets the bits past the line's end,
    // which gives the last word an end edge inside the block.
    std::uint64_t bits = ~std::uint64_t{0} << length;
    std::size_t k = 0;
    for (; k + 16 <= length; k += 16)
        bits |= space_bits16(p + k) << k;
    if (k < length) {
        // Rather than reading past the line, rereads its last 16 bytes, overlapping bytes already
        // counted, and shifts away those before base + k. Example: a 20-byte line at base 0 leaves
        // 4 bytes at k = 16; the load covers bytes 4 to 19, the right shift by 12 keeps bytes 16
        // to 19 as bits 0 to 3, and the left shift by 16 puts them in place.
        if (line.size() >= 16) {
            // The 16 bytes that end the line, shifted to start at base + k.
            std::size_t shift = 16 - (length - k);
            bits |= (space_bits16(line.data() + line.size() - 16) >> shift) << k;
        } else {
            // A line under 16 bytes can't take a 16-byte load, so its bytes are tested one by one.
            for (std::size_t i = k; i < length; ++i)
                bits |= std::uint64_t{p[i] == ' '} << i;
        }
    }
    return bits;
}

// The position of the lowest set bit of `bits` (not 0), which is cleared.
inline unsigned take_lowest(std::uint64_t& bits)
{
    // Callers pass only nonzero bits; countr_zero of 0 would give 64.
    unsigned at = static_cast<unsigned>(std::countr_zero(bits));
    bits &= bits - 1;
    return at;
}

} // namespace

// Fills words with at most max views into line and returns how many were stored, so words needs
// room for max entries. Leading, trailing and repeated spaces never make empty words.
std::size_t split_words(std::string_view line, bool colon_rule, std::size_t max, std::string_view* words)
{
    // The line is read 64 bytes at a time as a mask of its spaces (bytes
    // past the end count as spaces). A word starts at a non-space after a
    // space (or at the line's start) and ends at a space after a non-space:
    // the bits where the mask changes from one byte to the next, taken in
    // order, are alternately a word's start and its end, so each word costs
    // two bit scans whatever its length.
    const std::size_t n = line.size();
    // Nothing is written for an empty line or a max of zero.
    if (max == 0 || n == 0)
        return 0;
    const char* const p = line.data();
    std::string_view* out = words;
    std::string_view* const last = words + max - 1;
    // The byte that makes a word the last one; none (no byte is 256)
    // without the rule. The first word never takes the rest, so the rule
    // starts after it.
    const unsigned colon = colon_rule ? ':' : 256;
    // Stays 256 until the first word is stored, so a leading ':' stays part of the first word.
    unsigned rest_mark = 256;
    const char* open = nullptr;      // the start of a word that goes on into the next block
    // Starts as 1 so the line's first byte counts as following a space and can open a word.
    std::uint64_t before = 1;        // whether the byte before the block is a space
    for (std::size_t base = 0; base < n; base += 64) {
        const char* block = p + base;
        std::uint64_t spaces = space_bits(line, base);
        // Bit i is set where byte i and the byte before it differ in being a space. Example: "ab
        // c" has space bits 0, 0, 1, 0 and then ones past the end, giving edges 0, 2, 3 and 4, so
        // the words are bytes 0 to 2 and 3 to 4.
        std::uint64_t edges = spaces ^ ((spaces << 1) | before);
        // Carries the last byte's state into the first bit of the next block.
        before = spaces >> 63;
        // A word left open by the previous block ends at this block's first edge; with no edge the
        // whole block lies inside it.
        if (open) {
            if (!edges)
                continue;
            const char* end = block + take_lowest(edges);
            *out++ = std::string_view(open, static_cast<std::size_t>(end - open));
            open = nullptr;
        }
        while (edges) {
            const char* start = block + take_lowest(edges);
            // With the rule on, a later word starting with ':' becomes the last word: the rest of
            // the line after the colon, spaces included. Example: "PRIVMSG #c :hi there" gives
            // "PRIVMSG", "#c" and "hi there".
            if (static_cast<unsigned char>(*start) == rest_mark) {
                *out++ = std::string_view(start + 1, static_cast<std::size_t>(p + n - start - 1));
                return static_cast<std::size_t>(out - words);
            }
            // Checked before the end edge is taken, so the max-th word runs to the line's end.
            // Example: max 2 on "a b c" gives "a" and "b c".
            if (out == last) {
                *out++ = std::string_view(start, static_cast<std::size_t>(p + n - start));
                return static_cast<std::size_t>(out - words);
            }
            rest_mark = colon;
            // No end edge left in this block, so the word runs on past it; this happens only in a
            // full 64-byte block, as shorter ones have their past-end bits set.
            if (!edges) {
                open = start;
                break;
            }
            const char* end = block + take_lowest(edges);
            *out++ = std::string_view(start, static_cast<std::size_t>(end - start));
        }
    }
    // A line whose length is a multiple of 64 and which ends in a non-space has no closing edge,
    // so its last word is closed here.
    if (open)
        *out++ = std::string_view(open, static_cast<std::size_t>(p + n - open));
    return static_cast<std::size_t>(out - words);
}

// Appends to out without clearing it, with one space between words and none at either end; an
// empty span appends nothing.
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

// Returns the decimal text of n, made on first request and kept until utilities_init or
// utilities_cleanup clears the table; nullptr for n above 65536.
const std::string* number_text(unsigned long n)
{
    if (n > NUMBER_TEXT_MAX)
        return nullptr;
    // An empty table, as before utilities_init or after utilities_cleanup, starts at 1001 entries.
    if (number_cache.empty())
        number_cache.resize(1001);
    // Grows by doubling until n fits; resizing moves only the owning pointers, not the texts.
    // Example: n = 5000 takes the size from 1001 through 2002 and 4004 to 8008.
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
    // Clearing drops every cached text, so pointers handed out before must not be used afterwards.
    number_cache.clear();
    number_cache.resize(1001);
}

void utilities_cleanup()
{
    // Swapping with an empty vector frees the capacity as well as the texts.
    std::vector<std::unique_ptr<std::string>>().swap(number_cache);
}

// ---------------------------------------------------------------------------
// mask_covers

namespace {

// One character of a mask: a backslash before "*" or "?" makes an escaped
// character of the pair.
struct mask_char {
    char c;
    bool escaped;
    // Bytes the character takes in the mask: 2 for an escaped pair, 1 otherwise.
    std::size_t width;
};

inline mask_char mask_char_at(std::string_view m, std::size_t i)
{
    // Only "*" and "?" can be escaped; any other backslash is a plain one-byte character.
    if (m[i] == '\\' && i + 1 < m.size() && (m[i + 1] == '*' || m[i + 1] == '?'))
        return {m[i + 1], true, 2};
    return {m[i], false, 1};
}

// Whether the mask ends in an unescaped "*" followed only by unescaped "?".
bool ends_in_star_then_marks(std::string_view m)
{
    bool state = false;
    for (std::size_t i = 0; i < m.size();) {
        mask_char mc = mask_char_at(m, i);
        if (!mc.escaped && mc.c == '*')
            state = true;
        else if (mc.escaped || mc.c != '?')
            state = false;
        i += mc.width;
    }
    return state;
}

} // namespace

// Returns 0 when general is found to cover specific and 1 otherwise. A star in general takes any
// run of specific's characters, escape pairs kept whole; "?" takes any one character except an
// unescaped star; other characters compare after folding, and an escaped one in general matches
// only an escaped one in specific.
int mask_covers(std::string_view general, std::string_view specific)
{
    const std::size_t gn = general.size();
    const std::size_t sn = specific.size();
    // A general mask ending in a star followed only by "?" covers whatever is left of specific
    // once general's own characters run out.
    const bool tail_star = ends_in_star_then_marks(general);
    std::size_t g = 0;
    std::size_t s = 0;
    // Where the last star run ends in general and how far into specific it reaches; only the
    // latest star is ever widened.
    bool have_restart = false;
    std::size_t restart_g = 0;
    std::size_t restart_s = 0;

    // Tries the remembered "*" with one more character of specific in it;
    // false when there is nothing to go back to.
    auto restart = [&]() {
        if (!have_restart)
            return false;
        // An escape pair is absorbed whole; at the end of specific the position stays put, and the
        // exhausted-specific check then settles the result.
        if (restart_s < sn)
            restart_s += mask_char_at(specific, restart_s).width;
        s = restart_s;
        g = restart_g;
        return true;
    };

    for (;;) {
        if (g < gn && general[g] == '*') {
            while (g < gn && general[g] == '*')
                ++g;
            have_restart = true;
            restart_g = g;
            restart_s = s;
            continue;
        }
        if (g == gn) {
            if (s == sn)
                return 0;
            // Example: general "*?" against "abc" gets here after "?" takes "a" and reports a
            // cover without going further.
            if (tail_star)
                return 0;
            if (!restart())
                return 1;
            continue;
        }
        // Specific is used up, so the rest of general must be stars alone.
        if (s == sn) {
            while (g < gn && general[g] == '*')
                ++g;
            return g == gn ? 0 : 1;
        }
        mask_char gc = mask_char_at(general, g);
        mask_char sc = mask_char_at(specific, s);
        // Example: general "a?c" against "a*c" fails at the second character, since "?" can't take
        // an unescaped star; with no star to go back to, the result is 1.
        bool match = (fc(gc.c) == fc(sc.c) && (!gc.escaped || sc.escaped))
                     || (!gc.escaped && gc.c == '?' && !(!sc.escaped && sc.c == '*'));
        if (match) {
            g += gc.width;
            s += sc.width;
            continue;
        }
        if (!restart())
            return 1;
    }
}

// ---------------------------------------------------------------------------
// user_matches_glob

bool user_matches_glob(const irc_user& user, std::string_view glob, int flags)
{
    // Without MATCH_USENICK the glob is ident@host; with it the glob is nick!ident@host, and the
    // nick part ends at the first '!'.
    std::string_view rest = glob;
    std::string_view nick_glob;
    if (flags & MATCH_USENICK) {
        std::size_t bang = rest.find('!');
        if (bang == std::string_view::npos) {
            // A glob without the needed separator is logged and counts as no match.
            log_module(MAIN_LOG, LOG_ERROR,
                       "user_matches_glob(\"%s\", \"%.*s\", %d) called, and glob doesn't include a '!'",
                       user.nick().data(), static_cast<int>(glob.size()), glob.data(), flags);
            return false;
        }
        nick_glob = rest.substr(0, bang);
        rest.remove_prefix(bang + 1);
    }
    // The first '@' after the nick part splits the ident from the host.
    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) {
        log_module(MAIN_LOG, LOG_ERROR,
                   "user_matches_glob(\"%s\", \"%.*s\", %d) called, and glob doesn't include an '@'",
                   user.nick().data(), static_cast<int>(glob.size()), glob.data(), flags);
        return false;
    }
    if ((flags & MATCH_USENICK) && !glob_match(user.nick(), nick_glob))
        return false;
    if (!glob_match(user.ident(), rest.substr(0, at)))
        return false;
    std::string_view host_glob = rest.substr(at + 1);
    // A nonempty fake host is tried first, and a match on it is enough.
    if (!user.fake_host().empty() && glob_match(user.fake_host(), host_glob))
        return true;
    // Only a host glob made of digits, dots, slashes, stars and question marks is tried against
    // the address text; any other goes straight to the real host.
    bool address_glob = true;
    for (char c : host_glob) {
        if (!is_digit(c) && c != '.' && c != '/' && c != '*' && c != '?') {
            address_glob = false;
            break;
        }
    }
    if (address_glob) {
        // A ban list checks one user against many masks in a row: keep the
        // text of the last address formatted.
        static ip_address last_address;
        static char last_text[IP_TEXT_SIZE];
        // Formatted once at first use from a default-constructed address, so last_text always
        // matches last_address.
        static std::size_t last_len = ip_format(last_text, sizeof last_text, last_address);
        // The text is formatted again only when the user's address differs from the last one seen;
        // this cache is shared by all calls.
        if (!(user.address == last_address)) {
            last_address = user.address;
            last_len = ip_format(last_text, sizeof last_text, last_address);
        }
        if (glob_match(std::string_view(last_text, last_len), host_glob))
            return true;
    }
    // The real host is tried last, whether or not the address test ran.
    return glob_match(user.host(), host_glob);
}

// ---------------------------------------------------------------------------
// Validity checks

namespace {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// Space, plus the control bytes from tab through carriage return.
inline bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_mask_nick_char(char c)
{
    return is_alnum(c) || std::string_view("-_[]|\\`^{}?*").find(c) != std::string_view::npos;
}
inline bool is_mask_host_char(char c)
{
    return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == ':' || c == '?';
}
constexpr bool in_nick_range(char c) { return c >= 0x41 && c <= 0x7D; }

// The bytes a nick may hold after its first, looked up in one step: every
// new user of a burst is checked.
constexpr std::array<bool, 256> nick_tail_bytes = [] {
    // Built at compile time; bytes 128 to 255 become negative chars and fall outside every range
    // tested.
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = in_nick_range(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-';
    return t;
}();

} // namespace

// The first byte must be in the 'A' to '}' range; later bytes may also be digits or '-'. Example:
// "a1-" is valid, "1a" is not.
bool nick_is_valid(std::string_view text)
{
    if (text.empty() || !in_nick_range(text[0]))
        return false;
    for (char c : text.substr(1))
        if (!nick_tail_bytes[static_cast<unsigned char>(c)])
            return false;
    return true;
}

bool channel_name_is_valid(std::string_view text)
{
    if (text.empty() || text[0] != '#')
        return false;
    for (char c : text.substr(1)) {
        unsigned char u = static_cast<unsigned char>(c);
        // After the '#', rejects control bytes, space, comma and byte 0xA0; a lone "#" passes.
        if (u <= 0x20 || u == ',' || u == 0xA0)
            return false;
    }
    return true;
}

// The nick part may be empty and holds only mask nick characters; an '@' must come after the '!',
// and nothing after the '!' may be whitespace. Example: "n*!u@h" passes, while "n u@h" fails
// because the nick part stops at the space.
bool full_mask_is_valid(std::string_view text)
{
    if (text.empty())
        return false;
    std::size_t i = 0;
    while (i < text.size() && is_mask_nick_char(text[i]))
        ++i;
    if (i == text.size() || text[i] != '!')
        return false;
    ++i;
    std::size_t at = text.find('@', i);
    if (at == std::string_view::npos)
        return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (j != at && is_white(text[j]))
            return false;
    return true;
}

bool user_host_mask_is_valid(std::string_view text)
{
    // Both sides must be nonempty; the ident excludes '!', '%' and whitespace, and the host after
    // the first '@' holds only mask host characters, so a second '@' fails.
    std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size())
        return false;
    for (char c : text.substr(0, at))
        if (c == '!' || c == '%' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            return false;
    for (char c : text.substr(at + 1))
        if (!is_mask_host_char(c))
            return false;
    return true;
}

bool full_mask_split(std::string_view text, std::string_view* nick, std::string_view* ident,
                     std::string_view* host)
{
    // The outputs are written only on success, as views into text.
    if (!nick || !ident || !host)
        return false;
    std::size_t bang = text.find('!');
    // Limits: at most 30 bytes of nick and 10 of ident, and a host under 64. at always lies after
    // bang, so the ident length can't wrap.
    if (bang == std::string_view::npos || bang > 30)
        return false;
    for (char c : text.substr(0, bang))
        if (!is_mask_nick_char(c))
            return false;
    std::size_t at = text.find('@', bang + 1);
    if (at == std::string_view::npos || at - bang - 1 > 10)
        return false;
    for (char c : text.substr(bang + 1, at - bang - 1))
        if (is_white(c))
            return false;
    std::string_view h = text.substr(at + 1);
    if (h.size() >= 64)
        return false;
    for (char c : h)
        if (!is_mask_host_char(c))
            return false;
    *nick = text.substr(0, bang);
    *ident = text.substr(bang + 1, at - bang - 1);
    *host = h;
    return true;
}

// Returns false only when there is no '!' or no '@' after it; otherwise any part over
// full_mask_split's limits is cut to fit, and the result is true.
bool full_mask_shorten(std::string& text)
{
    std::size_t bang = text.find('!');
    if (bang == std::string::npos)
        return false;
    std::size_t at = text.find('@', bang + 1);
    if (at == std::string::npos)
        return false;
    std::string_view t(text);
    std::string_view nick = t.substr(0, bang);
    std::string_view ident = t.substr(bang + 1, at - bang - 1);
    std::string_view host = t.substr(at + 1);
    if (nick.size() <= 30 && ident.size() <= 10 && host.size() < 64)
        return true;
    std::string out;
    // 30 + 1 + 10 + 1 + 63 bytes is the longest possible result.
    out.reserve(30 + 1 + 10 + 1 + 63);
    out += nick.substr(0, 30);
    out += '!';
    // A long ident keeps its last 9 bytes behind a '*', 10 in all. Example: "abcdefghijkl" becomes
    // "*defghijkl".
    if (ident.size() > 10) {
        out += '*';
        out += ident.substr(ident.size() - 9);
    } else {
        out += ident;
    }
    out += '@';
    // A long host keeps its last 62 bytes behind a '*', 63 in all, just under the limit of 64.
    if (host.size() >= 64) {
        out += '*';
        out += host.substr(host.size() - 62);
    } else {
        out += host;
    }
    text = std::move(out);
    return true;
}

// ---------------------------------------------------------------------------
// IP addresses

bool ip_address::is_ipv4() const
{
    // Accepts group 5 as zero or all ones; requiring group 6 to be nonzero keeps low addresses
    // such as "::" and "::1" in IPv6 form.
    for (int i = 0; i < 5; ++i)
        if (group(i))
            return false;
    std::uint16_t g5 = group(5);
    return (g5 == 0 || g5 == 0xFFFF) && group(6) != 0;
}

ip_address ip_from_ipv4(std::uint32_t address, bool mapped)
{
    ip_address a;
    if (mapped)
        a.bytes[10] = a.bytes[11] = 0xFF;
    a.bytes[12] = static_cast<std::uint8_t>(address >> 24);
    a.bytes[13] = static_cast<std::uint8_t>(address >> 16);
    a.bytes[14] = static_cast<std::uint8_t>(address >> 8);
    a.bytes[15] = static_cast<std::uint8_t>(address);
    return a;
}

namespace {

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "/n" at text[i] with n <= max. Returns characters used, 0 if bad.
std::size_t parse_prefix_suffix(std::string_view text, std::size_t i, unsigned max, unsigned& n)
{
    // Example: "/24" with max 32 sets n to 24 and returns 3, while "/33" or a bare "/" returns 0;
    // checking after each digit keeps n from overflowing.
    if (i >= text.size() || text[i] != '/')
        return 0;
    std::size_t j = i + 1;
    n = 0;
    while (j < text.size() && is_digit(text[j])) {
        n = n * 10 + static_cast<unsigned>(text[j] - '0');
        if (n > max)
            return 0;
        ++j;
    }
    return j == i + 1 ? 0 : j - i;
}

// Dotted octets at text[i]. Sets octets (up to four) and how many were
// given; wildcard when the last thing read was ".*". Returns the end
// position, or npos when malformed.
std::size_t parse_dotted(std::string_view text, std::size_t i, std::uint8_t (&octets)[4], int& given,
                         bool& wildcard)
{
    // Example: "10.1.*" sets octets 10 and 1, given to 2 and wildcard to true, and returns 6;
    // "10.1" fails, since fewer than four octets must end in ".*".
    given = 0;
    wildcard = false;
    for (;;) {
        std::size_t start = i;
        unsigned v = 0;
        while (i < text.size() && is_digit(text[i])) {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            if (v > 255)
                return std::string_view::npos;
            ++i;
        }
        if (i == start)
            return std::string_view::npos;
        octets[given++] = static_cast<std::uint8_t>(v);
        if (given == 4)
            return i;
        if (i >= text.size() || text[i] != '.')
            return std::string_view::npos;
        ++i;
        if (i < text.size() && text[i] == '*') {
            wildcard = true;
            return i + 1;
        }
    }
}

std::size_t parse_ipv4(ip_address& out, unsigned* prefix, std::string_view text)
{
    std::uint8_t oct[4] = {0, 0, 0, 0};
    int given = 0;
    bool wildcard = false;
    std::size_t end = parse_dotted(text, 0, oct, given, wildcard);
    if (end == std::string_view::npos)
        return 0;
    // Always stored in mapped form; the ten bytes before stay zero from ip_parse's reset.
    out.bytes[10] = out.bytes[11] = 0xFF;
    for (int k = 0; k < 4; ++k)
        out.bytes[12 + k] = oct[k];
    unsigned bits = 128;
    if (wildcard) {
        // Each octet given fixes 8 bits after the 96-bit mapping. Example: "10.1.*" gives 112.
        bits = 96 + 8 * static_cast<unsigned>(given);
    } else if (end < text.size() && text[end] == '/') {
        unsigned n = 0;
        // Without a prefix pointer a "/n" suffix can't be handed back, so the text is rejected.
        std::size_t used = prefix ? parse_prefix_suffix(text, end, 32, n) : 0;
        if (!used)
            return 0;
        bits = 96 + n;
        end += used;
    }
    if (prefix)
        *prefix = bits;
    return end;
}

std::size_t parse_ipv6(ip_address& out, unsigned* prefix, std::string_view text)
{
    std::uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;           // group index where "::" stands
    bool wildcard = false;
    std::size_t i = 0;
    const std::size_t n = text.size();

    // A leading "::" puts the gap at group 0; a single leading ':' is malformed.
    if (n >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    } else if (n >= 1 && text[0] == ':') {
        return 0;
    }

    while (i < n && count < 8) {
        std::size_t start = i;
        unsigned v = 0;
        // Reads up to five hex digits so a fifth can be caught and rejected below.
        while (i < n && hex_value(text[i]) >= 0 && i - start < 5) {
            v = v * 16 + static_cast<unsigned>(hex_value(text[i]));
            ++i;
        }
        if (i == start) {
            // An empty group is allowed only just after "::", as in "::" alone or "1::".
            if (gap == count)
                break;  // "::" followed by the end or something else
            return 0;
        }
        if (i - start > 4)
            return 0;
        if (i < n && text[i] == '.') {
            // Dotted IPv4 tail.
            if (count > 6)
                return 0;
            std::uint8_t oct[4];
            int given = 0;
            bool wc = false;
            std::size_t end = parse_dotted(text, start, oct, given, wc);
            if (end == std::string_view::npos || wc)
                return 0;
            groups[count++] = static_cast<std::uint16_t>(oct[0] << 8 | oct[1]);
            groups[count++] = static_cast<std::uint16_t>(oct[2] << 8 | oct[3]);
            i = end;
            break;
        }
        groups[count++] = static_cast<std::uint16_t>(v);
        // Stops after eight groups, at the end, or at anything but ':'; the return value tells the
        // caller how far parsing got.
        if (count == 8 || i >= n || text[i] != ':')
            break;
        if (i + 1 < n && text[i + 1] == ':') {
            if (gap >= 0)
                return 0;
            gap = count;
            i += 2;
            continue;
        }
        // A ":*" after a group ends the address as a wildcard, but not once "::" has been used.
        if (i + 1 < n && text[i + 1] == '*' && gap < 0) {
            wildcard = true;
            i += 2;
            break;
        }
        // A single ':' must be followed by another group.
        if (i + 1 >= n || hex_value(text[i + 1]) < 0)
            return 0;
        ++i;
    }

    if (wildcard) {
        // Groups given, the rest zero.
    } else if (gap < 0) {
        // Without "::" all eight groups must be given.
        if (count != 8)
            return 0;
    } else {
        // "::" must stand for at least one zero group.
        if (count >= 8)
            return 0;
        // Moves the groups after the gap to the end, last first so overlapping moves don't
        // overwrite, then zeroes the gap. Example: "1::2" reads groups 1 and 2 with the gap at 1
        // and becomes 1:0:0:0:0:0:0:2.
        int tail = count - gap;
        for (int k = 0; k < tail; ++k) {
            groups[7 - k] = groups[count - 1 - k];
            groups[count - 1 - k] = 0;
        }
        for (int k = gap; k < 8 - tail; ++k)
            groups[k] = 0;
    }
    for (int k = 0; k < 8; ++k) {
        out.bytes[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out.bytes[2 * k + 1] = static_cast<std::uint8_t>(groups[k]);
    }
    unsigned bits = 128;
    if (wildcard) {
        // Each group given fixes 16 bits. Example: "1:2:*" gives 32.
        bits = 16 * static_cast<unsigned>(count);
    } else if (i < n && text[i] == '/') {
        unsigned nbits = 0;
        std::size_t used = prefix ? parse_prefix_suffix(text, i, 128, nbits) : 0;
        if (!used)
            return 0;
        bits = nbits;
        i += used;
    }
    if (prefix)
        *prefix = bits;
    return i;
}

} // namespace

// Returns how many bytes of text were used, or 0 when none can be parsed, and out is then all
// zero. Text after a valid address is left unread, so a caller that needs the whole string
// compares the count with its size.
std::size_t ip_parse(ip_address& out, unsigned* prefix, std::string_view text)
{
    out = ip_address{};
    if (text.empty())
        return 0;
    // Only stars: prefix 0, covering every address.
    if (text[0] == '*') {
        for (char c : text)
            if (c != '*')
                return 0;
        if (prefix)
            *prefix = 0;
        return text.size();
    }
    // Dotted IPv4 when the leading digits are followed by a dot.
    std::size_t d = 0;
    while (d < text.size() && is_digit(text[d]))
        ++d;
    std::size_t used = (d > 0 && d < text.size() && text[d] == '.') ? parse_ipv4(out, prefix, text)
                                                                     : parse_ipv6(out, prefix, text);
    if (!used)
        out = ip_address{};
    return used;
}

// Writes the text cut to fit size, terminated whenever size is nonzero, and returns the full
// length as if nothing was cut.
std::size_t ip_format(char* buffer, std::size_t size, const ip_address& a)
{
    char text[IP_TEXT_SIZE];
    std::size_t len = 0;
    if (a.is_ipv4()) {
        for (int k = 12; k < 16; ++k) {
            unsigned v = a.bytes[k];
            if (v >= 100)
                text[len++] = static_cast<char>('0' + v / 100);
            if (v >= 10)
                text[len++] = static_cast<char>('0' + v / 10 % 10);
            text[len++] = static_cast<char>('0' + v % 10);
            text[len++] = k < 15 ? '.' : '\0';
        }
        --len;
    } else {
        // Finds the longest run of zero groups, the first one on ties; any run, even of a single
        // group, is shown as "::".
        int best = -1, best_len = 0;
        for (int k = 0; k < 8;) {
            if (a.group(k) != 0) {
                ++k;
                continue;
            }
            int start = k;
            while (k < 8 && a.group(k) == 0)
                ++k;
            if (k - start > best_len) {
                best = start;
                best_len = k - start;
            }
        }
        static const char hex[] = "0123456789abcdef";
        for (int k = 0; k < 8; ++k) {
            if (k == best) {
                text[len++] = ':';
                text[len++] = ':';
                // Skips the rest of the run, so the next group is printed without a leading ':'.
                // Example: 1:0:0:0:0:0:0:2 prints "1::2", and all zeros print "::".
                k += best_len - 1;
                continue;
            }
            if (k > 0 && k != best + best_len)
                text[len++] = ':';
            std::uint16_t g = a.group(k);
            bool started = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                unsigned nib = (g >> shift) & 0xF;
                // Leading zero digits are dropped, but the last digit is always written, so a zero
                // group prints "0".
                if (nib || started || shift == 0) {
                    text[len++] = hex[nib];
                    started = true;
                }
            }
        }
        text[len] = '\0';
    }
    if (size > 0) {
        std::size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return len;
}

const char* ip_format(const ip_address& address)
{
    // One buffer for every call: each call overwrites the text the previous one returned.
    static char shared[IP_TEXT_SIZE];
    ip_format(shared, sizeof shared, address);
    return shared;
}

std::string ip_to_string(const ip_address& address)
{
    char text[IP_TEXT_SIZE];
    std::size_t len = ip_format(text, sizeof text, address);
    return std::string(text, len);
}

std::size_t ip_format_cidr(char* buffer, std::size_t size, const ip_address& address, unsigned prefix)
{
    // Eight spare bytes leave room for the suffix, which is at most "/127".
    char text[IP_TEXT_SIZE + 8];
    std::size_t len = ip_format(text, IP_TEXT_SIZE, address);
    if (prefix < 128) {
        unsigned shown = (address.is_ipv4() && prefix >= 96) ? prefix - 96 : prefix;
        len += static_cast<std::size_t>(std::snprintf(text + len, sizeof text - len, "/%u", shown));
    }
    if (len >= size)
        return 0;
    std::memcpy(buffer, text, len + 1);
    return len;
}

// Compares the first bits bits, most significant first: whole bytes with memcmp, then the top bits
// of the next byte. Example: 20 bits compares two bytes, then byte 2 under the mask 0xF0.
bool ip_prefix_equal(const ip_address& a, const ip_address& b, unsigned bits)
{
    if (bits > 128)
        bits = 128;
    unsigned whole = bits / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0)
        return false;
    unsigned rest = bits % 8;
    if (!rest)
        return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return ((a.bytes[whole] ^ b.bytes[whole]) & mask) == 0;
}

// ---------------------------------------------------------------------------
// Durations

const std::array<duration_message, 14> duration_messages = {{
    {"MSG_0_SECONDS", "0 seconds"},
    {"MSG_YEAR", "year"}, {"MSG_YEARS", "years"},
    {"MSG_WEEK", "week"}, {"MSG_WEEKS", "weeks"},
    {"MSG_DAY", "day"}, {"MSG_DAYS", "days"},
    {"MSG_HOUR", "hour"}, {"MSG_HOURS", "hours"},
    {"MSG_MINUTE", "minute"}, {"MSG_MINUTES", "minutes"},
    {"MSG_SECOND", "second"}, {"MSG_SECONDS", "seconds"},
    {"MSG_AND", "and"},
}};

// Shows the two largest nonzero units, skipping zero ones, and drops the remainder. Example: 3661
// gives "1 hour and 1 minute", 3601 gives "1 hour and 1 second". A word comes from lookup by its
// key when that returns nonempty text, else from the table; zero or negative seconds give the zero
// message.
std::string format_duration(std::int64_t seconds, duration_text_lookup lookup, const void* context)
{
    auto word = [&](std::size_t index) -> std::string_view {
        const duration_message& m = duration_messages[index];
        if (lookup) {
            std::string_view t = lookup(m.key, context);
            if (!t.empty())
                return t;
        }
        return m.text;
    };
    if (seconds <= 0)
        return std::string(word(0));
    // A year of 365 days, then week, day, hour, minute and second, in the order of the table's
    // singular and plural pairs.
    static const std::int64_t units[] = {31536000, 604800, 86400, 3600, 60, 1};
    std::string out;
    int parts = 0;
    for (std::size_t u = 0; u < 6 && parts < 2; ++u) {
        if (seconds < units[u])
            continue;
        std::int64_t count = seconds / units[u];
        seconds %= units[u];
        if (parts == 1) {
            out += ' ';
            out += word(13);
            out += ' ';
        }
        out += std::to_string(count);
        out += ' ';
        // Index 1 + 2u is the unit's singular word and the next index its plural.
        out += word(1 + 2 * u + (count == 1 ? 0 : 1));
        ++parts;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Base64 numbers

const char base64_alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";

// Writes exactly length characters, most significant first, then a terminator, so buffer needs
// length + 1 bytes; bits above 6 * length are dropped. Example: 64 with length 2 gives "BA".
void base64_encode_number(char* buffer, std::uint64_t value, std::size_t length)
{
    buffer[length] = '\0';
    for (std::size_t i = length; i > 0; --i) {
        buffer[i - 1] = base64_alphabet[value & 63];
        value >>= 6;
    }
}

std::string base64_encode_number(std::uint64_t value, std::size_t length)
{
    std::string out(length, 'A');
    base64_encode_number(out.data(), value, length);
    return out;
}

// Reads up to length characters; a byte outside the alphabet counts as 0, like 'A'. Example: "BA"
// gives 64.
std::uint64_t base64_decode_number(std::string_view text, std::size_t length)
{
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length && i < text.size(); ++i)
        value = value * 64 + table[static_cast<unsigned char>(text[i])];
    return value;
}

// ---------------------------------------------------------------------------
// text_buffer

void text_buffer::vappendf(const char* format, std::va_list args)
{
    // Formats into the string's spare capacity, at least 16 bytes; when vsnprintf reports a longer
    // result, the room grows to that size and the second pass fits.
    std::size_t old = text_.size();
    std::size_t room = text_.capacity() > old ? text_.capacity() - old : 0;
    if (room < 16)
        room = 16;
    for (;;) {
        // Resizing makes the room part of the string; passing room + 1 lets vsnprintf put its
        // terminator in the byte the string keeps past its end.
        text_.resize(old + room);
        std::va_list copy;
        // Each attempt needs its own copy, since vsnprintf uses up the list it is given.
        va_copy(copy, args);
        int n = std::vsnprintf(text_.data() + old, room + 1, format, copy);
        va_end(copy);
        if (n < 0) {
            // On a formatting error the string is left as it was.
            text_.resize(old);
            return;
        }
        if (static_cast<std::size_t>(n) <= room) {
            text_.resize(old + static_cast<std::size_t>(n));
            return;
        }
        room = static_cast<std::size_t>(n);
    }
}

void text_buffer::appendf(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    vappendf(format, args);
    va_end(args);
}
