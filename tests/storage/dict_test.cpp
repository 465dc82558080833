/*
 * Tests the case-folding comparisons and the ordered dict built on them. Each test fills a dict
 * and checks what it gives back: iteration order, which key spelling is kept on replace, when old
 * values are destroyed, lookup and removal under folding, early stop in foreach, and the reports
 * of sanity_check. A NUL inside a key counts as the end of that key. The tracked type counts
 * destructions so replace and remove can be observed.
 */
#include "storage/dict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Collects keys in iteration order, so the tests can check the dict's folded ascending order
// against a plain vector.
std::vector<std::string> keys_of(const dict<int>& d)
{
    std::vector<std::string> out;
    for (auto& n : d)
        out.push_back(n.key);
    return out;
}

// Counts destructions so replacement and removal can be observed.
struct tracked {
    explicit tracked(int* c) : counter(c) {}
    // A moved-from tracked has a null counter, so only the object that still holds the value
    // counts when destroyed.
    tracked(tracked&& o) noexcept : counter(o.counter) { o.counter = nullptr; }
    // Swapping hands the old counter to the source, so the replaced value is counted when the
    // source temporary dies, not when assignment happens.
    tracked& operator=(tracked&& o) noexcept { std::swap(counter, o.counter); return *this; }
    ~tracked() { if (counter) ++*counter; }
    int* counter;
};

TEST(FoldCompare, OrderAndFolding)
{
    struct row { const char* a; const char* b; int sign; };
    const row rows[] = {
        {"a[", "A[", 0}, {"Foo", "fOO", 0}, {"[", "a", -1}, {"a", "B", -1},
        {"ab", "abc", -1}, {"\x80", "a", -1}, {"~", "^", 1}, {"", "", 0},
    };
    for (const auto& r : rows) {
        int c = fold_compare(r.a, r.b);
        // (c > 0) - (c < 0) reduces any comparator result to -1, 0 or 1, so only the sign is
        // checked, not its size.
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
    }
    // Only the first 3 bytes are compared, so the differing fourth byte ("X" vs "y") does not
    // matter.
    EXPECT_EQ(fold_compare_n("abcX", "ABCy", 3), 0);
}

TEST(FoldCompare, EmbeddedNulEndsTheKey)
{
    using namespace std::string_view_literals;
    // A NUL inside a key ends it, as it would end a C string, so hostile
    // keys cannot break the ordering the tree relies on.
    EXPECT_EQ(fold_compare("\0\0\0"sv, ""sv), 0);
    // Both keys start with NUL, so both end at once and compare as two empty keys.
    EXPECT_EQ(fold_compare("\0."sv, "\0\0"sv), 0);
    EXPECT_EQ(fold_compare("a\0b"sv, "A"sv), 0);
    EXPECT_TRUE(fold_equal("a\0b"sv, "a\0c"sv));
    // "a\0b" ends after "a", and "a" is a prefix of "ab", so it orders first.
    EXPECT_LT(fold_compare("a\0b"sv, "ab"sv), 0);

    dict<int> d;
    for (std::string_view k : {"\0\0\0\0"sv, "\0."sv, ""sv, "x\0y"sv, "x"sv, "\x80"sv})
        d.insert(std::string(k), 0);
    EXPECT_FALSE(d.sanity_check());
    // The six keys fold to three: the two NUL-led keys and "" are one key, "x\0y" and "x" are one,
    // and "\x80" is the third.
    EXPECT_EQ(d.size(), 3u);
}

TEST(Dict, OrderFirstLastAndRemove)
{
    dict<int> d;
    for (const char* k : {"m", "c", "x", "a"})
        d.insert(std::string(k), 1);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "c", "m", "x"}));
    EXPECT_EQ(d.first()->key, "a");
    EXPECT_EQ(d.last()->key, "x");
    // Removal folds the key too, so "A" removes the entry stored as "a". Removing it a second time
    // fails.
    EXPECT_TRUE(d.remove("A"));
    EXPECT_EQ(d.first()->key, "c");
    EXPECT_FALSE(d.remove("a"));
    EXPECT_EQ(d.size(), 3u);

    dict<int> e;
    for (const char* k : {"B", "[", "a"})
        e.insert(std::string(k), 0);
    // Under folding "[" orders before "a", and "a" before "B", whatever the case of the letters.
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"[", "a", "B"}));
}

TEST(Dict, ReplaceReleasesOldAndKeepsNewKey)
{
    int released = 0;
    dict<tracked> d;
    d.insert(std::string("Foo"), tracked(&released));
    // The first temporary was moved from, so it adds nothing. before is taken so that only the
    // replace is measured.
    int before = released;
    d.insert(std::string("fOO"), tracked(&released));
    EXPECT_EQ(released - before, 1);  // only the old value
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.first()->key, "fOO");
}

TEST(Dict, ReplaceWithItselfKeepsValue)
{
    dict<std::shared_ptr<int>> d;
    auto v = std::make_shared<int>(7);
    d.insert(std::string("k"), v);
    // After the reset the dict holds the only owner, so releasing the old value before storing the
    // new copy would destroy the int.
    v.reset();
    std::shared_ptr<int> same = *d.find("k");
    d.insert(std::string("K"), same);
    ASSERT_NE(d.find("k"), nullptr);
    EXPECT_EQ(**d.find("k"), 7);
}

TEST(Dict, FindTakeAndForeach)
{
    dict<int> d;
    EXPECT_EQ(d.find("x"), nullptr);
    d.insert(std::string("one"), 1);
    d.insert(std::string("two"), 2);
    d.insert(std::string("three"), 3);
    auto taken = d.take("TWO");
    ASSERT_TRUE(taken);
    // take hands back the stored spelling of the key and its value, and removes the entry.
    EXPECT_EQ(taken->first, "two");
    EXPECT_EQ(taken->second, 2);
    std::vector<std::string> seen;
    // foreach stops at the first callback that returns true and returns that node. "one" orders
    // before "three", so it is the only key visited.
    auto* stop = d.foreach([&](const std::string& k, int v) { seen.push_back(k); return v == 1; });
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->key, "one");
    EXPECT_EQ(seen, (std::vector<std::string>{"one"}));
    EXPECT_EQ(d.foreach([](const std::string&, int) { return 0; }), nullptr);
}

TEST(Dict, SanityCheck)
{
    dict<int> d;
    for (int i = 0; i < 1000; ++i)
        d.insert(std::to_string(i * 7919 % 1000), i);
    for (int i = 0; i < 1000; i += 3)
        d.find(std::to_string(i));
    EXPECT_FALSE(d.sanity_check());
    EXPECT_EQ(d.size(), 1000u);

    dict<int> small;
    for (const char* k : {"a", "b", "c"})
        small.insert(std::string(k), 0);
    small.debug_set_count(4);
    auto fault = small.sanity_check();
    ASSERT_TRUE(fault);
    EXPECT_EQ(*fault, "Counted 3 nodes but expected 4.");
    // The count is set back so the dict is consistent again when it is destroyed.
    small.debug_set_count(3);
}

// Keys inserted in ascending order leave the tree a single path as deep as
// the dictionary is large; the check walks it without recursing.
TEST(Dict, SanityCheckOfADeepTree)
{
    constexpr int count = 500'000;
    std::string text;
    text.reserve(count * 8);
    char key[16];
    for (int i = 0; i < count; ++i) {
        // Each key is 'k' plus six digits, 7 bytes. The keys are packed back to back, so key i is
        // text[i*7, i*7+7).
        std::snprintf(key, sizeof key, "k%06d", i);
        text += key;
    }
    // Keys are views into text, which is declared first and so outlives the dict.
    dict<char, std::string_view> d;
    for (int i = 0; i < count; ++i)
        d.insert(std::string_view(text).substr(static_cast<std::size_t>(i) * 7, 7), 0);
    EXPECT_EQ(d.sanity_check(), std::nullopt);
    d.debug_set_count(count + 1);
    auto fault = d.sanity_check();
    ASSERT_TRUE(fault);
    EXPECT_EQ(*fault, "Counted 500000 nodes but expected 500001.");
    d.debug_set_count(count);
}

TEST(Dict, BorrowedKeys)
{
    struct user { std::string nick; };
    dict<std::unique_ptr<user>, std::string_view> d;
    auto u = std::make_unique<user>(user{"Joe"});
    std::string_view key = u->nick;
    // The key views the user's nick. Moving the unique_ptr does not move the user, so the view
    // stays valid inside the dict.
    d.insert(key, std::move(u));
    ASSERT_NE(d.find("JOE"), nullptr);
    EXPECT_EQ((*d.find("joe"))->nick, "Joe");
}

} // namespace
