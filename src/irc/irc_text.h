// IRC text utilities: wildcard matching of masks, the validity rules for
// nicks, masks and channel names, IP address text forms, durations and
// sizes, word splitting of protocol lines, the IRC base64 alphabet, the
// cached number texts and a growable text buffer. Everything here is
// stateless except the number-text cache built by utilities_init.
//
// The matching, splitting and parsing routines take std::string_view and
// never allocate: they run on every line of a burst and every ban check.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/units.h"

struct irc_user;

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

// 0 when every text the mask `specific` can match is also matched by the
// mask `general`, else 1 (note the sense: 0 means "covered"). Both masks may
// hold "*", "?" and the escapes backslash-star and backslash-question-mark.
// Used to find bans made redundant by a new ban and bans that cover a mask.
int mask_covers(std::string_view general, std::string_view specific);

// Flag for user_matches_glob: the glob is nick!ident@host (else ident@host).
constexpr int MATCH_USENICK = 1;

// True when the user matches the glob. The host part is tried against the
// fake host (when set), then the IP address text (only when the host part
// is made of "0123456789./*?" alone), then the real host. A glob without
// the needed "!" or "@" is logged at error and matches nothing.
bool user_matches_glob(const irc_user& user, std::string_view glob, int flags);

// ---------------------------------------------------------------------------
// Validity checks

// First character in "A" to "}" (0x41-0x7D); later ones in that range, a
// digit or "-". No length limit: records cut nicks where they keep them.
bool nick_is_valid(std::string_view text);

// "#" followed by no control character or space, "," or byte 0xA0.
bool channel_name_is_valid(std::string_view text);

// nick!ident@host: nick of letters, digits and "-_[]|\`^{}?*" (maybe
// empty), ident without white space up to the first "@", host without
// white space (maybe empty).
bool full_mask_is_valid(std::string_view text);

// ident@host: ident not empty and free of "@!%", space, tab, CR, LF; host
// not empty and made of letters, digits and "*-.:?".
bool user_host_mask_is_valid(std::string_view text);

// Validates nick!ident@host and hands back its parts (views into text):
// nick as for full_mask_is_valid, at most 30 characters; ident without
// white space, at most 10; host of letters, digits and "*-.:?", fewer than
// 64. True only when all three outputs are given and the mask is valid;
// the outputs are written only on success.
bool full_mask_split(std::string_view text, std::string_view* nick, std::string_view* ident,
                     std::string_view* host);

// Shortens a nick!ident@host mask in place to the record limits: nick cut
// to 30; an ident over 10 becomes "*" and its last 9 characters; a host of
// 64 or more becomes "*" and its last 62. False (text unchanged) when the
// text lacks "!" followed later by "@".
bool full_mask_shorten(std::string& text);

// ---------------------------------------------------------------------------
// IP addresses

// Sixteen bytes in network order. IPv4 a.b.c.d sits in bytes 12-15 with
// groups 0-4 zero and group 5 0xFFFF (parsed from text) or 0 (from NICK
// lines).
struct ip_address {
    std::array<std::uint8_t, 16> bytes{};

    std::uint16_t group(int i) const
    {
        return static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    // Groups 0-4 zero, group 5 0 or 0xFFFF and group 6 non-zero.
    bool is_ipv4() const;
    bool operator==(const ip_address&) const = default;
};

// An IPv4 address given as a host-order number; mapped selects group 5
// 0xFFFF (the text form) rather than 0 (the NICK-line form).
ip_address ip_from_ipv4(std::uint32_t address, bool mapped);

// Parses an address; returns the number of characters used, 0 on failure
// (the address is cleared first either way). Forms: only "*" (prefix 0);
// dotted IPv4 of four octets, or fewer followed by ".*" (8 bits per
// octet); IPv6 with at most one "::", optionally ending in dotted IPv4, or,
// without "::", in "*" (16 bits per group). A "/n" suffix on a complete
// address sets the prefix and is accepted only when prefix is given (n at
// most 32 for IPv4, 128 for IPv6). Prefixes are in the 128-bit space (IPv4
// adds 96); a complete address without suffix reports 128. Characters after
// the address are not examined.
std::size_t ip_parse(ip_address& out, unsigned* prefix, std::string_view text);

// Longest text ip_format produces, plus its NUL.
constexpr std::size_t IP_TEXT_SIZE = 40;

// IPv4 as a.b.c.d; otherwise lowercase hexadecimal groups with the longest
// run of zero groups (even one; the first of equal runs) as "::". Writes at
// most size bytes, always NUL-terminated when size > 0, and returns the full
// length.
std::size_t ip_format(char* buffer, std::size_t size, const ip_address& address);
// The same into a shared static buffer (valid until the next call).
const char* ip_format(const ip_address& address);
std::string ip_to_string(const ip_address& address);

// As ip_format for prefix >= 128, else "address/n", where n is given in the
// address's own family (prefix - 96 for IPv4). Returns the length, or 0
// when it did not fit.
std::size_t ip_format_cidr(char* buffer, std::size_t size, const ip_address& address, unsigned prefix);

// True when the first bits bits (0 to 128) of the two addresses agree.
bool ip_prefix_equal(const ip_address& a, const ip_address& b, unsigned bits);

// ---------------------------------------------------------------------------
// Durations and sizes

// parse_duration and parse_size live with the configuration reader
// (core/units.h), which every layer reads values through.

// Message keys and default English texts of the duration words, for the
// message table of the shared module.
struct duration_message {
    const char* key;
    const char* text;
};
extern const std::array<duration_message, 14> duration_messages;

// Looks up the text of a message key above (in some language); returning
// an empty view falls back to the English default.
using duration_text_lookup = std::string_view (*)(const char* key, const void* context);

// "0 seconds" for 0 (or less); else at most two parts from year (31536000
// s), week, day, hour, minute and second, joined by " and ", such as
// "1 day and 1 hour". Without a lookup the English defaults are used.
std::string format_duration(std::int64_t seconds, duration_text_lookup lookup = nullptr,
                            const void* context = nullptr);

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

// IRC base64: "A"-"Z", "a"-"z", "0"-"9", "[", "]" for 0 to 63.
extern const char base64_alphabet[65];

// Exactly length digits, most significant first, then a NUL (buffer holds
// length + 1).
void base64_encode_number(char* buffer, std::uint64_t value, std::size_t length);
std::string base64_encode_number(std::uint64_t value, std::size_t length);

// Reads up to length digits (or to the end of text); characters outside the
// alphabet count as 0.
std::uint64_t base64_decode_number(std::string_view text, std::size_t length);

// Cached decimal text of n; nullptr for n above 65536. The cache starts
// with 1001 slots and doubles until n fits; each text is made on first use.
const std::string* number_text(unsigned long n);

// ---------------------------------------------------------------------------
// Growable text buffer, always NUL-terminated.
class text_buffer {
public:
    text_buffer() { text_.reserve(8); }

    void append(char c) { text_ += c; }
    void append(std::string_view s) { text_ += s; }
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vappendf(const char* format, std::va_list args);
    void clear() { text_.clear(); }
    void truncate(std::size_t length) { if (length < text_.size()) text_.resize(length); }

    std::size_t length() const { return text_.size(); }
    std::size_t capacity() const { return text_.capacity(); }
    const char* c_str() const { return text_.c_str(); }
    std::string_view view() const { return text_; }
    std::string& str() { return text_; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};
