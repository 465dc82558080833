// The texts of an account (name, password, e-mail address, epithet, fake
// host, info line, last host, masks and nicks) packed into one block: one
// allocation per account instead of one per text. A block of up to
// record_pool::MAX_BLOCK bytes comes from the account pool (next to its
// account when both are made together), a larger one from the heap. Each
// text is kept with its length in front and a NUL behind, so it reads as a
// view and as a C string. A change rebuilds the block; views of the old
// block stay valid while the new one is built, so a text may be set from
// another text of the same account.
//
// A stored password in one of the forms the account service makes
// (argon2id's text, the MD5 forms) is kept as its bytes, about half the
// size of its text, and written out again when it is asked for. Only a
// text that comes back exactly as it was given is kept so; any other text
// (an imported form, an unusual spelling) is kept as it is.
#pragma once

#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// A text of an account: a view of its bytes, NUL-terminated. Valid until
// the account's texts change.
class account_text : public std::string_view {
public:
    constexpr account_text() : std::string_view("") {}
    constexpr account_text(const char* data, std::size_t size) : std::string_view(data, size) {}
    const char* c_str() const { return data(); }
    // Reads like the std::string it replaces.
    operator std::string() const { return std::string(data(), size()); }
    friend std::string operator+(const std::string& a, account_text b) { return a + std::string(b); }
    friend std::string operator+(account_text a, const std::string& b) { return std::string(a) + b; }
    friend std::string operator+(const char* a, account_text b) { return a + std::string(b); }
    friend std::string operator+(account_text a, const char* b) { return std::string(a) + b; }
};

// The base-128 numbers of a block's layout (below), p moved past them.
namespace account_texts_detail {
inline std::size_t read_length(const char*& p)
{
    std::size_t v = 0;
    unsigned shift = 0;
    for (;;) {
        auto b = static_cast<unsigned char>(*p++);
        v |= std::size_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            return v;
        shift += 7;
    }
}
inline void skip_length(const char*& p)
{
    while (static_cast<unsigned char>(*p++) & 0x80) {
    }
}
} // namespace account_texts_detail

class account_texts {
public:
    // The single texts, in the order of the block.
    enum field : unsigned { NAME, PASSWORD, EMAIL_ADDR, EPITHET, FAKEHOST, INFOLINE, LAST_QUIT_HOST, FIELDS };

    // A list of texts of the block (the masks or the nicks).
    class list {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = account_text;
            using difference_type = std::ptrdiff_t;
            using reference = account_text;
            using pointer = void;
            iterator() = default;
            explicit iterator(const char* p) : p_(p) {}
            account_text operator*() const;
            iterator& operator++();
            iterator operator++(int)
            {
                iterator old = *this;
                ++*this;
                return old;
            }
            bool operator==(const iterator& o) const { return p_ == o.p_; }

        private:
            const char* p_ = nullptr;
        };
        list() = default;
        list(const char* first, const char* end, std::size_t count) : first_(first), end_(end), count_(count) {}
        iterator begin() const { return iterator(first_); }
        iterator end() const { return iterator(end_); }
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        account_text operator[](std::size_t i) const;
        account_text front() const { return (*this)[0]; }

    private:
        const char* first_ = nullptr;
        const char* end_ = nullptr;
        std::size_t count_ = 0;
    };

    // Any text but PASSWORD (password() writes that one out).
    account_text get(field f) const
    {
        if (!block_)
            return {};
        using account_texts_detail::read_length;
        using account_texts_detail::skip_length;
        // Past the header and the texts before f.
        const char* p = block_.get();
        skip_length(p);
        std::size_t nicks = read_length(p);
        unsigned present = static_cast<unsigned char>(*p++);
        if (!(present >> f & 1))
            return {};
        if (f != NAME) {
            std::size_t before = (present & 1) + nicks + std::popcount(present & ((1u << f) - 2));
            for (std::size_t i = 0; i < before; ++i)
                p += read_length(p) + 1;
        }
        std::size_t n = read_length(p);
        return account_text(p, n);
    }
    // nicks()[slot], found without walking the rest of the block.
    account_text nick(std::size_t slot) const
    {
        using account_texts_detail::read_length;
        using account_texts_detail::skip_length;
        const char* p = block_.get();
        skip_length(p);
        skip_length(p);
        unsigned present = static_cast<unsigned char>(*p++);
        for (std::size_t i = 0; i < (present & 1) + slot; ++i)
            p += read_length(p) + 1;
        std::size_t n = read_length(p);
        return account_text(p, n);
    }
    // The stored password text.
    std::string password() const;
    list masks() const;
    list nicks() const;
    // Every text in one walk of the block (the database writer); the
    // password is written into `password` when the block keeps its bytes,
    // and fields[PASSWORD] then views that string.
    void read_all(account_text* fields, list& masks, list& nicks, std::string& password) const;
    // The bytes the block takes (0: no block), and whether it keeps the
    // password as its bytes.
    std::size_t block_bytes() const;
    bool packed_password() const;

    // Replaces one text, the masks or the nicks.
    void set(field f, std::string_view text);
    void set_masks(std::span<const std::string_view> masks);
    void set_nicks(std::span<const std::string_view> nicks);
    // Builds the whole block at once (FIELDS texts, then the lists).
    void assign(const std::string_view* fields, std::span<const std::string_view> masks,
                std::span<const std::string_view> nicks);

private:
    // Layout: twice the mask count plus 1 when the password is kept as its
    // bytes, the nick count (both as base-128 numbers), a byte with bit f
    // set for each single text f that is not empty, then every text as its
    // length (base-128), its bytes and a NUL: the name and the nicks (the
    // keys of the lookups, found first), the other single texts that are
    // not empty, the masks. No block: every text empty, no masks, no nicks.
    // The block's size is read from the block when it is released.
    struct block_release {
        void operator()(char* block) const noexcept;
    };
    // assign with fields[PASSWORD] as the block keeps it.
    void build(const std::string_view* fields, bool packed_password, std::span<const std::string_view> masks,
               std::span<const std::string_view> nicks);
    std::unique_ptr<char[], block_release> block_;
};
