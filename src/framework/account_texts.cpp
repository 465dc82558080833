#include "framework/account_texts.h"

#include <cstring>
#include <vector>

#include "storage/record_pool.h"

namespace {

using account_texts_detail::read_length;

inline std::size_t length_size(std::size_t v)
{
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline char* write_length(char* p, std::size_t v)
{
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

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
};

inline layout read_layout(const char* block)
{
    const char* p = block;
    layout l{};
    l.masks = read_length(p);
    l.nicks = read_length(p);
    l.fields = p;
    return l;
}

// The bytes of a block, walked from its counts to its last text.
std::size_t block_size(const char* block)
{
    layout l = read_layout(block);
    const char* p = l.fields;
    for (std::size_t i = 0; i < account_texts::FIELDS + l.masks + l.nicks; ++i)
        skip_text(p);
    return static_cast<std::size_t>(p - block);
}

char* allocate_block(std::size_t size)
{
    if (size <= record_pool::MAX_BLOCK)
        return static_cast<char*>(account_records.allocate(size));
    return std::allocator<char>().allocate(size);
}

} // namespace

void account_texts::block_release::operator()(char* block) const noexcept
{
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

account_text account_texts::list::operator[](std::size_t i) const
{
    const char* p = first_;
    while (i--)
        skip_text(p);
    return read_text(p);
}

void account_texts::read_all(account_text* fields, list& masks, list& nicks) const
{
    if (!block_) {
        for (unsigned i = 0; i < FIELDS; ++i)
            fields[i] = account_text();
        masks = list();
        nicks = list();
        return;
    }
    layout l = read_layout(block_.get());
    const char* p = l.fields;
    for (unsigned i = 0; i < FIELDS; ++i)
        fields[i] = read_text(p);
    const char* first = p;
    for (std::size_t i = 0; i < l.masks; ++i)
        skip_text(p);
    masks = list(first, p, l.masks);
    first = p;
    for (std::size_t i = 0; i < l.nicks; ++i)
        skip_text(p);
    nicks = list(first, p, l.nicks);
}

account_texts::list account_texts::masks() const
{
    if (!block_)
        return {};
    layout l = read_layout(block_.get());
    const char* p = l.fields;
    for (unsigned i = 0; i < FIELDS; ++i)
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
    for (std::size_t i = 0; i < FIELDS + l.masks; ++i)
        skip_text(p);
    const char* first = p;
    for (std::size_t i = 0; i < l.nicks; ++i)
        skip_text(p);
    return list(first, p, l.nicks);
}

void account_texts::assign(const std::string_view* fields, std::span<const std::string_view> masks,
                           std::span<const std::string_view> nicks)
{
    std::size_t size = length_size(masks.size()) + length_size(nicks.size());
    auto add = [&size](std::string_view t) { size += length_size(t.size()) + t.size() + 1; };
    bool any = !masks.empty() || !nicks.empty();
    for (unsigned i = 0; i < FIELDS; ++i) {
        add(fields[i]);
        any |= !fields[i].empty();
    }
    if (!any) {
        block_.reset();
        return;
    }
    for (std::string_view t : masks)
        add(t);
    for (std::string_view t : nicks)
        add(t);
    std::unique_ptr<char[], block_release> block(allocate_block(size));
    char* p = block.get();
    p = write_length(p, masks.size());
    p = write_length(p, nicks.size());
    auto put = [&p](std::string_view t) {
        p = write_length(p, t.size());
        if (!t.empty())
            std::memcpy(p, t.data(), t.size());
        p += t.size();
        *p++ = '\0';
    };
    for (unsigned i = 0; i < FIELDS; ++i)
        put(fields[i]);
    for (std::string_view t : masks)
        put(t);
    for (std::string_view t : nicks)
        put(t);
    block_ = std::move(block);   // the old block (which the views may read) goes only now
}

namespace {

// The current texts of a block as views, for a rebuild.
struct unpacked {
    std::string_view fields[account_texts::FIELDS];
    std::vector<std::string_view> masks, nicks;

    explicit unpacked(const account_texts& t, bool want_masks, bool want_nicks)
    {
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
    u.fields[f] = text;
    assign(u.fields, u.masks, u.nicks);
}

void account_texts::set_masks(std::span<const std::string_view> masks)
{
    unpacked u(*this, false, true);
    assign(u.fields, masks, u.nicks);
}

void account_texts::set_nicks(std::span<const std::string_view> nicks)
{
    unpacked u(*this, true, false);
    assign(u.fields, u.masks, nicks);
}
