// The one ordered associative container of vorn: text keys compared with the
// IRC case folding (only A-Z fold), kept in a top-down splay tree whose nodes
// are also threaded on a list in key order. Recently used keys sit at the
// root; iteration, first and last cost nothing.
//
// Ownership is by value: the dictionary destroys a key and its value when it
// discards them (replacement, removal, destruction). Use K = std::string_view
// for keys borrowed from the value (the owner keeps them alive), or a
// std::unique_ptr value for records owned through the dictionary.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Case-folding table: identity except 'A'-'Z' -> 'a'-'z'. It is built at
// compile time, so dictionaries work even in static initialisers;
// fold_table_init() only re-fills it (start-up calls it first thing).
extern std::array<unsigned char, 256> irc_fold_table;
void fold_table_init();

inline unsigned char fold_char(unsigned char c) { return irc_fold_table[c]; }

// Word-at-a-time folding, for hashing and comparing names eight bytes at a
// time. The folding is the table's: 'A'-'Z' only.
namespace fold_words {
constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// Each byte of w with 'A'-'Z' folded to 'a'-'z'; bytes from 0x80 up are
// kept as they are.
inline std::uint64_t fold8(std::uint64_t w)
{
    std::uint64_t low = w & ~HIGHS;                 // no carry leaves a byte below
    std::uint64_t from_a = low + ONES * (0x80 - 'A');  // top bit: byte >= 'A'
    std::uint64_t past_z = low + ONES * (0x80 - 'Z' - 1);  // top bit: byte > 'Z'
    std::uint64_t upper = from_a & ~past_z & ~w & HIGHS;
    return w | upper >> 2;
}

// True when some byte of w is zero.
inline bool has_nul(std::uint64_t w) { return ((w - ONES) & ~w & HIGHS) != 0; }

// The place of w's first zero byte (w has one): the lowest flag of
// has_nul's mask is exact, any false ones lie above it.
inline std::size_t nul_at(std::uint64_t w)
{
    return static_cast<std::size_t>(std::countr_zero((w - ONES) & ~w & HIGHS)) / 8;
}

// The n < 8 bytes at p in the low bytes of a word, the rest zero; reads
// only those bytes.
inline std::uint64_t load_tail(const char* p, std::size_t n)
{
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return a | std::uint64_t{b} << ((n - 4) * 8);
    }
    if (n == 0)
        return 0;
    auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return byte(0) | byte(n / 2) << (n / 2 * 8) | byte(n - 1) << ((n - 1) * 8);
}

// The 8 bytes at p, the first in the low byte (as load_tail puts them).
inline std::uint64_t load8(const char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}
} // namespace fold_words

// Walks while the folded bytes agree; the result is the difference of the
// folded bytes at the stopping point read as signed 8-bit values, so bytes
// 0x80-0xFF sort before ASCII. A prefix sorts first. Keys are texts in the
// C sense: the end of a view and a NUL byte inside it both end the key, so
// the order stays total whatever bytes a hostile key holds.
inline int fold_compare(std::string_view a, std::string_view b)
{
    // Eight bytes at a time while both sides have eight; the first word
    // whose folded bytes differ decides, unless a NUL before the first
    // difference ends both keys there.
    using namespace fold_words;
    const std::size_t both = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= both; i += 8) {
        std::uint64_t wa = load8(a.data() + i), wb = load8(b.data() + i);
        if (wa != wb) {
            wa = fold8(wa);
            wb = fold8(wb);
        }
        std::uint64_t differ = wa ^ wb;
        // Only a NUL folds to a NUL, so where the folded bytes agree their
        // NULs stand in the same places.
        std::uint64_t nuls = (wa - ONES) & ~wa & HIGHS;
        if (differ == 0 && nuls == 0)
            continue;
        std::size_t nul = nuls ? nul_at(wa) : 8;
        std::size_t first = differ ? static_cast<std::size_t>(std::countr_zero(differ)) / 8 : 8;
        if (nul < first)
            return 0;
        auto ca = static_cast<unsigned char>(wa >> (first * 8));
        auto cb = static_cast<unsigned char>(wb >> (first * 8));
        return static_cast<int>(static_cast<signed char>(ca)) - static_cast<int>(static_cast<signed char>(cb));
    }
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (; i < n; ++i) {
        unsigned char ca = i < a.size() ? fold_char(static_cast<unsigned char>(a[i])) : 0;
        unsigned char cb = i < b.size() ? fold_char(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb)
            return static_cast<int>(static_cast<signed char>(ca)) - static_cast<int>(static_cast<signed char>(cb));
        if (ca == 0)
            return 0;
    }
    return 0;
}

// The same over at most n characters (n >= 1).
inline int fold_compare_n(std::string_view a, std::string_view b, std::size_t n)
{
    return fold_compare(a.substr(0, n), b.substr(0, n));
}

// Keys of different lengths are equal only through a NUL in the longer
// one: rare, so kept out of line, which leaves fold_equal small enough to
// inline into every lookup.
[[gnu::noinline, gnu::cold]] inline bool fold_equal_lengths_differ(std::string_view a, std::string_view b)
{
    return fold_compare(a, b) == 0;
}

inline bool fold_equal(std::string_view a, std::string_view b)
{
    if (a.size() == b.size()) {
        // Eight bytes at a time while neither side holds a NUL (which ends
        // a key); the bytes from the first word with one are compared one
        // by one.
        using namespace fold_words;
        std::size_t i = 0;
        // Bytes that are simply the same need no folding (and a NUL among
        // them ends both keys alike).
        for (; i + 8 <= a.size(); i += 8) {
            std::uint64_t wa = load8(a.data() + i), wb = load8(b.data() + i);
            if (wa == wb) {
                if (has_nul(wa))
                    return true;
                continue;
            }
            if (has_nul(wa) || has_nul(wb))
                break;
            if (fold8(wa) != fold8(wb))
                return false;
        }
        if (i + 8 > a.size()) {
            std::size_t n = a.size() - i;
            std::uint64_t wa = load_tail(a.data() + i, n), wb = load_tail(b.data() + i, n);
            if (wa == wb)
                return true;
            std::uint64_t pad = ~std::uint64_t{0} << (n * 8);
            if (!has_nul(wa | pad) && !has_nul(wb | pad))
                return fold8(wa) == fold8(wb);
        }
        for (; i < a.size(); ++i) {
            unsigned char ca = fold_char(static_cast<unsigned char>(a[i]));
            if (ca != fold_char(static_cast<unsigned char>(b[i])))
                return false;
            if (ca == 0)
                return true;
        }
        return true;
    }
    return fold_equal_lengths_differ(a, b);
}

// Strict-weak ordering for standard containers that want the same order.
struct fold_less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return fold_compare(a, b) < 0; }
};

template <class V, class K = std::string>
class dict {
public:
    struct node;
    struct links {
        node* left = nullptr;
        node* right = nullptr;
    };
    struct node : links {
        K key;
        V data;
        node* prev = nullptr;
        node* next = nullptr;

        template <class KK, class VV>
        node(KK&& k, VV&& v) : key(std::forward<KK>(k)), data(std::forward<VV>(v)) {}
    };

    class iterator {
    public:
        explicit iterator(node* n = nullptr) : n_(n) {}
        node& operator*() const { return *n_; }
        node* operator->() const { return n_; }
        iterator& operator++() { n_ = n_->next; return *this; }
        bool operator==(const iterator& o) const { return n_ == o.n_; }
        bool operator!=(const iterator& o) const { return n_ != o.n_; }
    private:
        node* n_;
    };

    dict() = default;
    dict(const dict&) = delete;
    dict& operator=(const dict&) = delete;
    dict(dict&& o) noexcept { swap(o); }
    dict& operator=(dict&& o) noexcept { if (this != &o) { clear(); swap(o); } return *this; }
    ~dict() { clear(); }

    void swap(dict& o) noexcept
    {
        std::swap(root_, o.root_);
        std::swap(first_, o.first_);
        std::swap(last_, o.last_);
        std::swap(count_, o.count_);
    }

    std::uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    node* first() const { return first_; }
    node* last() const { return last_; }
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(nullptr); }

    // Add or replace. On replacement the old value, then the old key are
    // destroyed, and the node takes the new ones. Returns the stored value.
    template <class KK, class VV>
    V& insert(KK&& key, VV&& data)
    {
        if (!root_) {
            node* n = make_node(std::forward<KK>(key), std::forward<VV>(data));
            root_ = first_ = last_ = n;
            ++count_;
            return n->data;
        }
        std::string_view kv(key);
        root_ = splay(root_, kv);
        int cmp = fold_compare(kv, std::string_view(root_->key));
        if (cmp == 0) {
            // Move the new pair in first so that replacing an entry with
            // itself (or with something the old value owns) never frees
            // what is being kept.
            K new_key(std::forward<KK>(key));
            V new_data(std::forward<VV>(data));
            std::swap(root_->data, new_data);
            std::swap(root_->key, new_key);
            return root_->data;   // the old value, then the old key die here
        }
        node* n = make_node(std::forward<KK>(key), std::forward<VV>(data));
        if (cmp < 0) {
            n->left = root_->left;
            n->right = root_;
            root_->left = nullptr;
            n->next = root_;
            n->prev = root_->prev;
            if (root_->prev) root_->prev->next = n; else first_ = n;
            root_->prev = n;
        } else {
            n->right = root_->right;
            n->left = root_;
            root_->right = nullptr;
            n->prev = root_;
            n->next = root_->next;
            if (root_->next) root_->next->prev = n; else last_ = n;
            root_->next = n;
        }
        root_ = n;
        ++count_;
        return n->data;
    }

    // Returns the node holding the key, or nullptr.
    node* find_node(std::string_view key)
    {
        if (!root_)
            return nullptr;
        root_ = splay(root_, key);
        return fold_compare(key, std::string_view(root_->key)) == 0 ? root_ : nullptr;
    }

    V* find(std::string_view key)
    {
        node* n = find_node(key);
        return n ? &n->data : nullptr;
    }

    bool contains(std::string_view key) { return find_node(key) != nullptr; }

    // Removes and destroys the entry. Returns true if one was removed.
    bool remove(std::string_view key)
    {
        node* n = unlink(key);
        if (!n)
            return false;
        destroy_node(n);
        return true;
    }

    // Removes the entry and hands key and value back to the caller.
    std::optional<std::pair<K, V>> take(std::string_view key)
    {
        node* n = unlink(key);
        if (!n)
            return std::nullopt;
        std::optional<std::pair<K, V>> out(std::in_place, std::move(n->key), std::move(n->data));
        destroy_node(n);
        return out;
    }

    // Calls fn(key, data) in key order; stops at the first non-zero result
    // and returns that entry's node.
    template <class F>
    node* foreach(F&& fn)
    {
        for (node* n = first_; n; n = n->next)
            if (fn(n->key, n->data))
                return n;
        return nullptr;
    }

    void clear()
    {
        node* n = first_;
        while (n) {
            node* next = n->next;
            destroy_node(n);
            n = next;
        }
        root_ = first_ = last_ = nullptr;
        count_ = 0;
    }

    // Checks the tree order and the count. Returns a description of the
    // first fault (at most 127 characters), or nullopt when consistent.
    std::optional<std::string> sanity_check() const
    {
        char buf[128];
        std::uint32_t counted = 0;
        if (!check_node(root_, buf, sizeof buf, counted))
            return std::string(buf);
        if (counted != count_) {
            std::snprintf(buf, sizeof buf, "Counted %u nodes but expected %u.", counted, count_);
            return std::string(buf);
        }
        return std::nullopt;
    }

    // For tests of the sanity check only.
    void debug_set_count(std::uint32_t c) { count_ = c; }

private:
    using alloc_t = std::allocator<node>;
    using traits = std::allocator_traits<alloc_t>;

    template <class KK, class VV>
    static node* make_node(KK&& key, VV&& data)
    {
        alloc_t a;
        node* n = traits::allocate(a, 1);
        try {
            traits::construct(a, n, std::forward<KK>(key), std::forward<VV>(data));
        } catch (...) {
            traits::deallocate(a, n, 1);
            throw;
        }
        return n;
    }

    static void destroy_node(node* n)
    {
        alloc_t a;
        traits::destroy(a, n);
        traits::deallocate(a, n, 1);
    }

    node* unlink(std::string_view key)
    {
        if (!root_)
            return nullptr;
        root_ = splay(root_, key);
        if (fold_compare(key, std::string_view(root_->key)) != 0)
            return nullptr;
        node* n = root_;
        if (n->left) {
            root_ = splay(n->left, key);
            root_->right = n->right;
        } else {
            root_ = n->right;
        }
        if (n->prev) n->prev->next = n->next; else first_ = n->next;
        if (n->next) n->next->prev = n->prev; else last_ = n->prev;
        --count_;
        return n;
    }

    // Sleator and Tarjan's simple top-down splay.
    static node* splay(node* t, std::string_view key)
    {
        links header;
        links* l = &header;
        links* r = &header;
        for (;;) {
            int cmp = fold_compare(key, std::string_view(t->key));
            if (cmp < 0) {
                if (!t->left)
                    break;
                if (fold_compare(key, std::string_view(t->left->key)) < 0) {
                    node* y = t->left;          // rotate right
                    t->left = y->right;
                    y->right = t;
                    t = y;
                    if (!t->left)
                        break;
                }
                r->left = t;                    // link right
                r = t;
                t = t->left;
            } else if (cmp > 0) {
                if (!t->right)
                    break;
                if (fold_compare(key, std::string_view(t->right->key)) > 0) {
                    node* y = t->right;         // rotate left
                    t->right = y->left;
                    y->left = t;
                    t = y;
                    if (!t->right)
                        break;
                }
                l->right = t;                   // link left
                l = t;
                t = t->right;
            } else {
                break;
            }
        }
        l->right = t->left;
        r->left = t->right;
        t->left = header.right;
        t->right = header.left;
        return t;
    }

    // An in-order walk with an explicit stack (a tree of keys inserted in
    // order is a path as deep as the dictionary is large). Each node's left
    // subtree is checked, then its left child, then its right subtree,
    // then its right child, and then it is counted.
    static bool check_node(const node* top, char* buf, std::size_t len, std::uint32_t& counted)
    {
        struct frame {
            const node* n;
            bool right_done;
        };
        std::vector<frame> stack;
        auto descend_left = [&](const node* n) {
            for (; n; n = n->left)
                stack.push_back({n, false});
        };
        descend_left(top);
        while (!stack.empty()) {
            frame& f = stack.back();
            const node* n = f.n;
            if (!f.right_done) {
                // Its left subtree is done.
                if (n->left && fold_compare(std::string_view(n->left->key), std::string_view(n->key)) >= 0) {
                    std::string lk(std::string_view(n->left->key)), k(std::string_view(n->key));
                    std::snprintf(buf, len, "Node %p's left child's key '%s' >= its key '%s'",
                                  static_cast<const void*>(n), lk.c_str(), k.c_str());
                    return false;
                }
                f.right_done = true;
                descend_left(n->right);
                continue;
            }
            // Its right subtree is done.
            if (n->right && fold_compare(std::string_view(n->key), std::string_view(n->right->key)) >= 0) {
                std::string rk(std::string_view(n->right->key)), k(std::string_view(n->key));
                std::snprintf(buf, len, "Node %p's right child's key '%s' <= its key '%s'",
                              static_cast<const void*>(n), rk.c_str(), k.c_str());
                return false;
            }
            ++counted;
            stack.pop_back();
        }
        return true;
    }

    node* root_ = nullptr;
    node* first_ = nullptr;
    node* last_ = nullptr;
    std::uint32_t count_ = 0;
};
