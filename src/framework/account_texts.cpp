/*
 * Packs an account's texts into one allocated block and reads them back by walking it. The build
 * step sizes the block, writes a header (the mask count shifted left once plus a packed-password
 * bit, the nick count, a byte of present-field bits) and then each text in the order name, nicks,
 * other single texts, masks; every reader starts from read_layout and skips texts with skip_text.
 * The assign step packs a recognised password form into bytes, and password and read_all turn
 * those bytes back into text. The set calls gather the current texts as views and rebuild, and
 * release reads the size back from the block to choose pool or heap.
 */
#include "framework/account_texts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/record_pool.h"

namespace {

using account_texts_detail::read_length;

// The number of bytes write_length uses for v: 127 takes 1, 300 takes 2 (300 >> 7 is 2, below
// 0x80).
inline std::size_t length_size(std::size_t v)
{
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; 300 is
// written as 0xAC then 0x02, which read_length reads back as 44 | 2 << 7.
inline char* write_length(char* p, std::size_t v)
{
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

// Leaves p past the text's bytes and its NUL, at the next text's length.
inline account_text read_text(const char*& p)
{
    std::size_t n = read_length(p);
    account_text t(p, n);
    p += n + 1;
    return t;
}

inline void skip_text(const char*& p)
{
    std::size_t n = read_length(p);
    p += n + 1;
}

struct layout {
    const char* fields;   // first single text
    std::size_t masks;
    std::size_t nicks;
    unsigned present;   // bit f: single text f is not empty
    bool packed_password;
};

// The first number carries two things: 7 means 3 masks and a packed password, 6 means 3 masks and
// a plain one.
inline layout read_layout(const char* block)
{
    const char* p = block;
    layout l{};
    std::size_t first = read_length(p);
    l.masks = first >> 1;
    l.packed_password = first & 1;
    l.nicks = read_length(p);
    l.present = static_cast<unsigned char>(*p++);
    l.fields = p;
    return l;
}

// The bytes of a block, walked from its counts to its last text.
std::size_t block_size(const char* block)
{
    // Each present bit is one stored single text, so the texts to skip are those plus every mask
    // and nick; the result depends on the header matching the texts that follow it.
    layout l = read_layout(block);
    const char* p = l.fields;
    for (std::size_t i = 0; i < std::size_t(std::popcount(l.present)) + l.masks + l.nicks; ++i)
        skip_text(p);
    return static_cast<std::size_t>(p - block);
}

// --- Stored passwords kept as their bytes ---------------------------------
//
// The forms, by their first byte:
//   ARGON2ID   version, memory, passes, lanes (base-128 numbers), the
//              salt's length (one byte), the salt, the hash (the rest):
//              "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>" with the
//              salt and hash in base64 without padding
//   MD5_SALTED the 4 bytes of the salt and the 16 of the digest:
//              "$" + 8 + 32 upper-case hexadecimal digits
//   MD5        the 16 bytes of the digest: 32 upper-case hexadecimal digits
// A text is packed only in its one spelling of those bytes (decimal
// numbers without leading zeros, base64 whose unused bits are clear,
// upper-case digits), so writing it out gives back the very text.

enum : unsigned char { PACKED_ARGON2ID = 1, PACKED_MD5_SALTED = 2, PACKED_MD5 = 3 };
// A tag byte, four numbers of up to 5 base-128 bytes each (enough for 32 bits), the salt's length
// byte, then the salt and the hash.
constexpr std::size_t MAX_PACKED_PART = 64;   // salt or hash bytes
constexpr std::size_t MAX_PACKED = 1 + 4 * 5 + 1 + 2 * MAX_PACKED_PART;
constexpr std::string_view ARGON2ID_PREFIX = "$argon2id$v=";

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// A reverse lookup: the digit's value for each byte that is a digit, -1 for every other byte.
constexpr std::array<signed char, 256> make_values(const char* digits, int count)
{
    std::array<signed char, 256> v{};
    for (auto& x : v)
        x = -1;
    for (int i = 0; i < count; ++i)
        v[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
    return v;
}
constexpr auto BASE64_VALUE = make_values(BASE64, 64);
constexpr auto HEX_VALUE = make_values(HEX_DIGITS, 16);

bool take(std::string_view& s, std::string_view word)
{
    if (!s.starts_with(word))
        return false;
    s.remove_prefix(word.size());
    return true;
}

// A decimal number of at most 32 bits without sign or leading zero.
bool take_decimal(std::string_view& s, std::uint32_t& out)
{
    // Accumulates in 64 bits so the check can refuse a number past 32 bits before it wraps. "0" is
    // accepted, but "019" and an empty run are refused, so only the one spelling of a number is
    // packed.
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        if (v > UINT32_MAX)
            return false;
        ++i;
    }
    if (i == 0 || (s[0] == '0' && i > 1))
        return false;
    out = static_cast<std::uint32_t>(v);
    s.remove_prefix(i);
    return true;
}

// Unpadded base64 of 1 to MAX_PACKED_PART bytes with its unused bits
// clear; the number of bytes, or 0.
std::size_t decode_base64(std::string_view s, unsigned char* out)
{
    std::size_t n = s.size();
    // Each 4 digits give 3 bytes and a tail of 2 or 3 digits gives 1 or 2: 22 digits give 5 * 3 +
    // 1 = 16 bytes. A tail of 1 digit cannot encode a byte, so it is refused.
    std::size_t bytes = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
    if (n % 4 == 1 || bytes == 0 || bytes > MAX_PACKED_PART)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto value = [p](std::size_t i) { return BASE64_VALUE[p[i]]; };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4, out += 3) {
        int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // An invalid digit maps to -1, which makes the OR negative.
        if ((a | b | c | d) < 0)
            return 0;
        auto w = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[0] = static_cast<unsigned char>(w >> 16);
        out[1] = static_cast<unsigned char>(w >> 8);
        out[2] = static_cast<unsigned char>(w);
    }
    if (std::size_t left = n - i) {   // 2 or 3 digits: 1 or 2 bytes
        int a = value(i), b = value(i + 1), c = left == 3 ? value(i + 2) : 0;
        if ((a | b | c) < 0)
            return 0;
        auto w = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
        // With 2 tail digits only the top 8 of their 12 bits form a byte, so bits 12 to 15 of w
        // must be clear; with 3 digits, bits 6 and 7. Otherwise put_base64 would not give back the
        // same text.
        if (w & (left == 2 ? 0xFFFFu : 0xFFu))
            return 0;   // unused bits set
        out[0] = static_cast<unsigned char>(w >> 16);
        if (left == 3)
            out[1] = static_cast<unsigned char>(w >> 8);
    }
    return bytes;
}

char* put_base64(char* out, const unsigned char* p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t w = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
        *out++ = BASE64[w >> 18];
        *out++ = BASE64[(w >> 12) & 63];
        *out++ = BASE64[(w >> 6) & 63];
        *out++ = BASE64[w & 63];
    }
    if (std::size_t left = n - i) {
        std::uint32_t w = std::uint32_t(p[i]) << 16 | (left == 2 ? std::uint32_t(p[i + 1]) << 8 : 0);
        *out++ = BASE64[w >> 18];
        *out++ = BASE64[(w >> 12) & 63];
        if (left == 2)
            *out++ = BASE64[(w >> 6) & 63];
    }
    return out;
}

// Upper-case hexadecimal digits, two per byte.
bool decode_hex(std::string_view s, unsigned char* out)
{
    // An odd last digit is not decoded here; the size check below then refuses the text.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = HEX_VALUE[static_cast<unsigned char>(s[i])], lo = HEX_VALUE[static_cast<unsigned char>(s[i + 1])];
        if (hi < 0 || lo < 0)
            return false;
        out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return s.size() % 2 == 0;
}

char* put_hex(char* out, const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = HEX_DIGITS[p[i] >> 4];
        *out++ = HEX_DIGITS[p[i] & 15];
    }
    return out;
}

char* put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* put_decimal(char* out, std::size_t v)
{
    // 20 characters hold the largest 64-bit value.
    return std::to_chars(out, out + 20, v).ptr;
}

// The packed bytes of a stored password text into out (MAX_PACKED bytes);
// their number, or 0 when the text is kept as it is.
std::size_t pack_password(std::string_view text, char* out)
{
    auto* u = reinterpret_cast<unsigned char*>(out);
    std::string_view s = text;
    if (take(s, ARGON2ID_PREFIX)) {
        std::uint32_t version, memory, passes, lanes;
        if (!take_decimal(s, version) || !take(s, "$m=") || !take_decimal(s, memory) || !take(s, ",t=")
            || !take_decimal(s, passes) || !take(s, ",p=") || !take_decimal(s, lanes) || !take(s, "$"))
            return 0;
        // The salt ends at the next '$' and the hash is the rest; a '$' inside the hash makes
        // decode_base64 refuse it, so the text stays as given.
        std::size_t dollar = s.find('$');
        if (dollar == std::string_view::npos)
            return 0;
        char* p = out;
        *p++ = static_cast<char>(PACKED_ARGON2ID);
        for (std::uint32_t v : {version, memory, passes, lanes})
            p = write_length(p, v);
        // The salt is decoded one byte past p, and its length goes into that byte once it is
        // known; MAX_PACKED_PART keeps it within one byte.
        auto* salt = reinterpret_cast<unsigned char*>(p + 1);
        std::size_t salt_bytes = decode_base64(s.substr(0, dollar), salt);
        if (!salt_bytes)
            return 0;
        *p = static_cast<char>(salt_bytes);
        std::size_t hash_bytes = decode_base64(s.substr(dollar + 1), salt + salt_bytes);
        if (!hash_bytes)
            return 0;
        return static_cast<std::size_t>(p + 1 - out) + salt_bytes + hash_bytes;
    }
    // '$' plus 40 upper-case hexadecimal digits (a 4-byte salt and a 16-byte digest) packs to the
    // tag and 20 bytes. Lower-case digits are not in HEX_VALUE, so such a text is kept as it is.
    if (text.size() == 41 && text[0] == '$') {
        u[0] = PACKED_MD5_SALTED;
        return decode_hex(text.substr(1), u + 1) ? 21 : 0;
    }
    // 32 hexadecimal digits pack to the tag and the 16 digest bytes.
    if (text.size() == 32) {
        u[0] = PACKED_MD5;
        return decode_hex(text, u + 1) ? 17 : 0;
    }
    return 0;
}

// The text of packed bytes, appended to out.
void unpack_password(std::string_view packed, std::string& out)
{
    // The prefix, four numbers of up to 20 digits, their separators and
    // two parts in base64.
    char text[ARGON2ID_PREFIX.size() + 4 * 20 + 16 + 2 * (MAX_PACKED_PART / 3 + 1) * 4];
    char* t = text;
    const auto* u = reinterpret_cast<const unsigned char*>(packed.data());
    switch (u[0]) {
    case PACKED_ARGON2ID: {
        const char* p = packed.data() + 1;
        std::size_t v[4];
        for (std::size_t& x : v)
            x = read_length(p);
        std::size_t salt_bytes = static_cast<unsigned char>(*p++);
        const auto* salt = reinterpret_cast<const unsigned char*>(p);
        // The hash's length is not stored: it is whatever follows the salt, which is why packed
        // must be exactly the stored text.
        std::size_t hash_bytes = packed.size() - static_cast<std::size_t>(p - packed.data()) - salt_bytes;
        t = put(t, ARGON2ID_PREFIX);
        t = put_decimal(t, v[0]);
        t = put(t, "$m=");
        t = put_decimal(t, v[1]);
        t = put(t, ",t=");
        t = put_decimal(t, v[2]);
        t = put(t, ",p=");
        t = put_decimal(t, v[3]);
        *t++ = '$';
        t = put_base64(t, salt, salt_bytes);
        *t++ = '$';
        t = put_base64(t, salt + salt_bytes, hash_bytes);
        break;
    }
    case PACKED_MD5_SALTED:
        *t++ = '$';
        t = put_hex(t, u + 1, 20);
        break;
    case PACKED_MD5: t = put_hex(t, u + 1, 16); break;
    // An unknown tag appends nothing.
    default: break;
    }
    out.append(text, t);
}

// Uses the same MAX_BLOCK threshold as block_release, which must pick the same allocator from the
// size it reads back.
char* allocate_block(std::size_t size)
{
    if (size <= record_pool::MAX_BLOCK)
        return static_cast<char*>(account_records.allocate(size));
    return std::allocator<char>().allocate(size);
}

} // namespace

void account_texts::block_release::operator()(char* block) const noexcept
{
    // The size comes from walking the block itself, since the deleter keeps no size of its own.
    std::size_t size = block_size(block);
    if (size <= record_pool::MAX_BLOCK)
        account_records.deallocate(block, size);
    else
        std::allocator<char>().deallocate(block, size);
}

account_text account_texts::list::iterator::operator*() const
{
    const char* p = p_;
    return read_text(p);
}

account_texts::list::iterator& account_texts::list::iterator::operator++()
{
    skip_text(p_);
    return *this;
}

// Walks i texts from the first, so each call is linear in i.
account_text account_texts::list::operator[](std::size_t i) const
{
    const char* p = first_;
    while (i--)
        skip_text(p);
    return read_text(p);
}

bool account_texts::packed_password() const
{
    return block_ && read_layout(block_.get()).packed_password;
}

std::size_t account_texts::block_bytes() const
{
    return block_ ? block_size(block_.get()) : 0;
}

std::string account_texts::password() const
{
    if (!block_)
        return {};
    layout l = read_layout(block_.get());
    // PASSWORD is bit 1 of present.
    if (!(l.present >> PASSWORD & 1))
        return {};
    const char* p = l.fields;
    // The password is the first single text after the nicks, so only the name (bit 0) and the
    // nicks come before it.
    for (std::size_t i = 0; i < (l.present & 1) + l.nicks; ++i)
        skip_text(p);
    account_text stored = read_text(p);
    if (!l.packed_password)
        return std::string(stored);
    std::string text;
    unpack_password(stored, text);
    return text;
}

void account_texts::read_all(account_text* fields, list& masks, list& nicks, std::string& password) const
{
    if (!block_) {
        // With no block every text is empty and both lists are empty; password is left as it is.
        for (unsigned i = 0; i < FIELDS; ++i)
            fields[i] = account_text();
        masks = list();
        nicks = list();
        return;
    }
    layout l = read_layout(block_.get());
    const char* p = l.fields;
    // Reads in layout order: name, nicks, the other single texts, then masks, so the block is
    // walked once.
    fields[NAME] = l.present & 1 ? read_text(p) : account_text();
    const char* first = p;
    for (std::size_t i = 0; i < l.nicks; ++i)
        skip_text(p);
    nicks = list(first, p, l.nicks);
    for (unsigned i = NAME + 1; i < FIELDS; ++i)
        fields[i] = l.present >> i & 1 ? read_text(p) : account_text();
    if (l.packed_password) {
        password.clear();
        // fields[PASSWORD] then views the caller's string, so it stays valid only while that
        // string is unchanged.
        unpack_password(fields[PASSWORD], password);
        fields[PASSWORD] = account_text(password.c_str(), password.size());
    }
    first = p;
    for (std::size_t i = 0; i < l.masks; ++i)
        skip_text(p);
    masks = list(first, p, l.masks);
}

account_texts::list account_texts::masks() const
{
    if (!block_)
        return {};
    layout l = read_layout(block_.get());
    const char* p = l.fields;
    // Masks follow every stored single text and every nick.
    for (std::size_t i = 0; i < std::size_t(std::popcount(l.present)) + l.nicks; ++i)
        skip_text(p);
    const char* first = p;
    for (std::size_t i = 0; i < l.masks; ++i)
        skip_text(p);
    return list(first, p, l.masks);
}

account_texts::list account_texts::nicks() const
{
    if (!block_)
        return {};
    layout l = read_layout(block_.get());
    const char* p = l.fields;
    if (l.present & 1)
        skip_text(p);   // the name
    const char* first = p;
    for (std::size_t i = 0; i < l.nicks; ++i)
        skip_text(p);
    return list(first, p, l.nicks);
}

void account_texts::assign(const std::string_view* fields, std::span<const std::string_view> masks,
                           std::span<const std::string_view> nicks)
{
    char packed[MAX_PACKED];
    // A result of 0 means the text is not in a packable spelling and is stored byte for byte.
    std::size_t n = pack_password(fields[PASSWORD], packed);
    if (!n) {
        build(fields, false, masks, nicks);
        return;
    }
    std::string_view stored[FIELDS];
    // A copy, so the caller's array still holds the text form of the password.
    std::copy(fields, fields + FIELDS, stored);
    stored[PASSWORD] = std::string_view(packed, n);
    build(stored, true, masks, nicks);
}

void account_texts::build(const std::string_view* fields, bool packed_password,
                          std::span<const std::string_view> masks, std::span<const std::string_view> nicks)
{
    // Header: the two counts and the present byte; each text then adds its length's bytes, its
    // bytes and a NUL.
    std::size_t size = length_size(masks.size() * 2 + packed_password) + length_size(nicks.size()) + 1;
    auto add = [&size](std::string_view t) { size += length_size(t.size()) + t.size() + 1; };
    unsigned present = 0;
    for (unsigned i = 0; i < FIELDS; ++i) {
        // Empty single texts are not stored and their bit stays clear, so get returns an empty
        // text for them. The seven fields fit the one present byte.
        if (!fields[i].empty()) {
            add(fields[i]);
            present |= 1u << i;
        }
    }
    // Nothing to keep means no block, which readers take as every text empty; an empty string in
    // masks or nicks still counts as an entry and makes a block.
    if (!present && masks.empty() && nicks.empty()) {
        block_.reset();
        return;
    }
    for (std::string_view t : masks)
        add(t);
    for (std::string_view t : nicks)
        add(t);
    std::unique_ptr<char[], block_release> block(allocate_block(size));
    char* p = block.get();
    p = write_length(p, masks.size() * 2 + packed_password);
    p = write_length(p, nicks.size());
    *p++ = static_cast<char>(present);
    auto put = [&p](std::string_view t) {
        p = write_length(p, t.size());
        // An empty view may have no data pointer, so memcpy is skipped for it.
        if (!t.empty())
            std::memcpy(p, t.data(), t.size());
        p += t.size();
        *p++ = '\0';
    };
    if (present & 1)
        put(fields[NAME]);
    for (std::string_view t : nicks)
        put(t);
    for (unsigned i = NAME + 1; i < FIELDS; ++i)
        if (present >> i & 1)
            put(fields[i]);
    for (std::string_view t : masks)
        put(t);
    block_ = std::move(block);   // the old block (which the views may read) goes only now
}

namespace {

// The current texts of a block as views, for a rebuild (the password as
// the block keeps it).
struct unpacked {
    // get returns the password as stored, so a packed password is copied as its bytes and rebuilt
    // with the same flag.
    std::string_view fields[account_texts::FIELDS];
    std::vector<std::string_view> masks, nicks;

    explicit unpacked(const account_texts& t, bool want_masks, bool want_nicks)
    {
        // Every view points into the current block, which build keeps alive until the new block is
        // written.
        for (unsigned i = 0; i < account_texts::FIELDS; ++i)
            fields[i] = t.get(static_cast<account_texts::field>(i));
        if (want_masks)
            for (account_text m : t.masks())
                masks.push_back(m);
        if (want_nicks)
            for (account_text n : t.nicks())
                nicks.push_back(n);
    }
};

} // namespace

void account_texts::set(field f, std::string_view text)
{
    unpacked u(*this, true, true);
    // A new password goes through assign so that it is packed afresh or kept as text, and the flag
    // is set to match.
    if (f == PASSWORD) {
        u.fields[f] = text;
        assign(u.fields, u.masks, u.nicks);
        return;
    }
    u.fields[f] = text;
    // Any other field keeps the stored password and its current packed flag.
    build(u.fields, packed_password(), u.masks, u.nicks);
}

void account_texts::set_masks(std::span<const std::string_view> masks)
{
    // The old masks are not gathered since the caller's list replaces them.
    unpacked u(*this, false, true);
    build(u.fields, packed_password(), masks, u.nicks);
}

void account_texts::set_nicks(std::span<const std::string_view> nicks)
{
    // The old nicks are not gathered since the caller's list replaces them.
    unpacked u(*this, true, false);
    build(u.fields, packed_password(), u.masks, nicks);
}
