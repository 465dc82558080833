#include "storage/name_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;

namespace {

struct named {
    std::string name;
};
std::string_view name_of(const named& n) { return n.name; }
using table = name_table<named, name_of>;

TEST(NameTableTest, NamesTheFoldingCallsEqualHashAlike)
{
    struct row {
        std::string_view a, b;
    } rows[] = {
        {"Nick", "nICK"},
        {"LongerThanEightBytes[x]", "longerthaneightbytes[X]"},  // several words
        {"abcdefgh", "ABCDEFGH"},                          // exactly one word
        {"ab\0cd"sv, "AB\0xy"sv},                          // a NUL ends the name
        {"ab\0"sv, "ab"},
    };
    for (const row& r : rows) {
        ASSERT_TRUE(fold_equal(r.a, r.b)) << r.a;
        EXPECT_EQ(fold_hash(r.a), fold_hash(r.b)) << r.a;
        EXPECT_EQ(hashed_name(r.a).hash, fold_hash(r.b)) << r.a;
    }
    // Names that differ only in length or in one late byte hash apart.
    EXPECT_NE(fold_hash("abcdefg"), fold_hash("abcdefgh"));
    EXPECT_NE(fold_hash("abcdefghijklmnop1"), fold_hash("abcdefghijklmnop2"));
    EXPECT_NE(fold_hash(""), fold_hash("a"));
}

// Hashing and comparing run eight bytes at a time; they must agree with
// the byte-wise folding on every byte around the letters' edges, on high
// bytes whose low seven bits are letters, and on NULs at any place.
// The order a byte at a time through the folding table.
int fold_compare_bytewise(std::string_view a, std::string_view b)
{
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        unsigned char ca = i < a.size() ? fold_char(static_cast<unsigned char>(a[i])) : 0;
        unsigned char cb = i < b.size() ? fold_char(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb)
            return static_cast<signed char>(ca) - static_cast<signed char>(cb);
        if (ca == 0)
            break;
    }
    return 0;
}

TEST(NameTableTest, WordwiseFoldingAgreesWithTheBytewiseOrder)
{
    const std::string alphabet = std::string("@AZ[`az{~\x80\xC1\xDA\xE1\xFF", 15) + '\0';
    std::uint64_t seed = 12345;
    auto next = [&seed](std::uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        std::size_t size = next(40);
        std::string a(size, ' ');
        for (char& c : a)
            c = next(4) ? static_cast<char>('a' + next(26)) : alphabet[next(alphabet.size())];
        std::string b = a;
        for (char& c : b) {
            if (next(2) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                c ^= 0x20;
        }
        if (next(3) == 0 && !b.empty())
            b[next(b.size())] = alphabet[next(alphabet.size())];
        std::string folded = a.substr(0, a.find('\0'));
        for (char& c : folded)
            c = static_cast<char>(fold_char(static_cast<unsigned char>(c)));
        // Also a shorter or longer other side: a prefix, or one that ends
        // inside a word.
        if (next(4) == 0)
            b.resize(next(size + 10), alphabet[next(alphabet.size())]);
        ASSERT_EQ(fold_compare(a, b), fold_compare_bytewise(a, b)) << round;
        ASSERT_EQ(fold_compare(b, a), fold_compare_bytewise(b, a)) << round;
        bool same = fold_compare(a, b) == 0;
        ASSERT_EQ(fold_equal(a, b), same) << round;
        ASSERT_EQ(fold_hash(a), fold_hash(folded)) << round;
        if (same) {
            ASSERT_EQ(fold_hash(a), fold_hash(b)) << round;
        }
    }
}

// The hash a byte at a time through the folding table: what the word-wide
// folding must give for every byte value, NUL place and length.
std::size_t fold_hash_bytewise(std::string_view text)
{
    __extension__ using wide = unsigned __int128;
    constexpr std::uint64_t mul = 0x9E3779B97F4A7C15ull;
    auto mix = [](std::uint64_t a, std::uint64_t b) {
        wide m = static_cast<wide>(a) * b;
        return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
    };
    std::uint64_t h = 0x243F6A8885A308D3ull, word = 0;
    unsigned shift = 0;
    std::size_t length = 0;
    for (char c : text) {
        unsigned char f = fold_char(static_cast<unsigned char>(c));
        if (f == 0)
            break;
        word |= std::uint64_t{f} << shift;
        ++length;
        shift += 8;
        if (shift == 64) {
            h = mix(h ^ word, mul);
            word = 0;
            shift = 0;
        }
    }
    h = mix(h ^ word ^ (std::uint64_t{length & 0xFF} << 56), mul ^ length);
    return static_cast<std::uint32_t>(absl::Hash<std::uint64_t>{}(h));
}

TEST(NameTableTest, WordWideHashIsTheBytewiseOne)
{
    // Every byte value, at every place of names of 0 to 24 bytes, with the
    // letters' neighbours ('@', '[', '`', '{') and a NUL among them.
    unsigned seed = 1;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    const unsigned char edges[] = {0, '@', 'A', 'Z', '[', '`', 'a', 'z', '{', 0x7F, 0x80, 0xC1, 0xDA, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::string name(next() % 25, ' ');
        for (char& c : name)
            c = static_cast<char>(next() % 3 ? edges[next() % sizeof edges] : next() % 256);
        if (round % 4)   // most names without a NUL
            for (char& c : name)
                if (c == 0)
                    c = 'Q';
        ASSERT_EQ(fold_hash(name), fold_hash_bytewise(name)) << round;
    }
}

TEST(NameTableTest, FindsEveryRecordAcrossGrowthAndRemovals)
{
    // Enough records for the table to grow many times (its slots keep the
    // hashes, so growing reads no record); a third taken out again on the
    // way.
    constexpr int n = 600000;
    table t;
    std::vector<bool> removed(n);
    char buf[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "User%d", i);
        std::string name = buf;
        if (i % 2) {
            ASSERT_EQ(t.insert(std::make_unique<named>(named{name})), nullptr);
        } else {
            ASSERT_EQ(t.insert(std::make_unique<named>(named{name}), fold_hash(name)), nullptr);
        }
        if (i % 3 == 0) {
            std::snprintf(buf, sizeof buf, "user%d", i / 2);
            ASSERT_NE(t.take(t.find(buf)), nullptr) << buf;
            removed[i / 2] = true;
        }
    }
    EXPECT_EQ(t.size(), static_cast<std::size_t>(n - (n + 2) / 3));
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "USER%d", i);
        hashed_name key(buf);
        t.prefetch(key);
        named* found = t.find(key);
        ASSERT_EQ(found, t.find(std::string_view(buf)));
        ASSERT_EQ(found == nullptr, removed[i]) << buf;
        if (found) {
            EXPECT_TRUE(fold_equal(found->name, buf));
        }
    }
    EXPECT_EQ(t.sanity_check(), std::nullopt);
    // A name already held is refused, and the record comes back.
    auto again = std::make_unique<named>(named{"uSeR2"});
    named* raw = again.get();
    EXPECT_EQ(t.insert(std::move(again)).get(), raw);
}

} // namespace
