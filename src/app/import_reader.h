// Helpers the two readers share: line and field splitting, numbers and
// times, and the index that collects accounts, nicks, channels and access
// entries by name (names compare folding "A" to "Z" only).
#pragma once

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sodium.h>
#include <string>
#include <string_view>
#include <vector>

#include "app/import.h"

// The lines of a text or of a file read block by block (only the line at
// hand is held), without their line feed and a carriage return before it;
// empty lines are passed over. A line stays valid until the next call.
class import_lines {
public:
    import_lines(const import_input& input, const import_options& options)
        : rest_(input.text), fd_(input.fd), total_(input.fd >= 0 ? input.size : input.text.size()),
          options_(options)
    {
        if (fd_ < 0)
            newline_end_ = input.text.ends_with('\n');
    }
    bool next(std::string_view& line, std::size_t& number)
    {
        while (true) {
            if (rest_.empty() && !fill())
                return false;
            if (options_.progress && (number_ & 0xffff) == 0)
                options_.progress((fd_ >= 0 ? read_ : total_) - rest_.size(), total_);
            std::size_t end = rest_.find('\n');
            if (end == std::string_view::npos && fd_ >= 0 && !eof_) {
                if (!fill())
                    return false;
                continue;
            }
            line = rest_.substr(0, end);
            rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
            ++number_;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (!line.empty()) {
                number = number_;
                return true;
            }
        }
    }
    // After the last line: whether the input ended with a line feed, and
    // what went wrong reading the file (empty: nothing).
    bool ended_with_newline() const { return newline_end_; }
    const std::string& read_error() const { return read_error_; }

private:
    // Moves the unread part to the front of the buffer and reads more
    // after it, growing the buffer for a line longer than it. False at the
    // end of the input with nothing left.
    bool fill()
    {
        if (fd_ < 0 || eof_)
            return !rest_.empty();
        std::size_t kept = rest_.size();
        if (kept && rest_.data() != buffer_.data())
            std::memmove(buffer_.data(), rest_.data(), kept);
        if (buffer_.size() < BLOCK || kept > buffer_.size() / 2)
            buffer_.resize(std::max(BLOCK, buffer_.size() * 2));
        while (true) {
            ssize_t n = ::read(fd_, buffer_.data() + kept, buffer_.size() - kept);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                read_error_ = std::strerror(errno);
                eof_ = true;
                rest_ = {};
                return false;
            }
            if (n == 0) {
                eof_ = true;
            } else {
                newline_end_ = buffer_[kept + static_cast<std::size_t>(n) - 1] == '\n';
                read_ += static_cast<std::size_t>(n);
            }
            rest_ = std::string_view(buffer_.data(), kept + static_cast<std::size_t>(n));
            return !rest_.empty();
        }
    }

    static constexpr std::size_t BLOCK = 1 << 20;
    std::string_view rest_;
    int fd_;
    std::size_t total_;
    const import_options& options_;
    std::size_t number_ = 0;
    std::string buffer_;
    bool eof_ = false;
    bool newline_end_ = false;
    std::size_t read_ = 0;
    std::string read_error_;
};

// Splits at single spaces. With fixed > 0, only the first fixed fields are
// split off and rest is the text after them.
inline std::vector<std::string_view> import_split(std::string_view text, std::size_t fixed, std::string_view& rest)
{
    std::vector<std::string_view> out;
    rest = {};
    while (true) {
        if (fixed && out.size() == fixed) {
            rest = text;
            return out;
        }
        std::size_t at = text.find(' ');
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        text.remove_prefix(at + 1);
    }
}

inline bool import_number(std::string_view text, unsigned long& out)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A decimal time; 0 for anything else or anything past 2^40.
inline std::time_t import_time(std::string_view text)
{
    unsigned long v = 0;
    if (!import_number(text, v) || v > (1ul << 40))
        return 0;
    return static_cast<std::time_t>(v);
}

// A password kept as the package's plain text, in the stored "plain:" form.
inline std::string import_plain_password(std::string_view password)
{
    if (password.empty() || password.size() > 512)
        return "";
    std::string out(sodium_base64_ENCODED_LEN(password.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(password.data()),
                      password.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return "plain:" + out;
}

// A ban mask vorn can hold: "nick!user@host" or "user@host", at most 105
// bytes, no spaces or control bytes.
inline bool import_valid_mask(std::string_view mask)
{
    if (mask.empty() || mask.size() > 105 || mask.find('@') == std::string_view::npos)
        return false;
    for (char ch : mask)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f || ch == ',')
            return false;
    return true;
}

inline std::string import_fold(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline bool import_fold_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// An allocator for the indexes' large tables: those of a megabyte or more
// are mapped on their own and asked to be backed by huge pages, so that
// lookups spread over them miss the address translation caches less.
template <typename T>
struct import_table_allocator {
    using value_type = T;
    static constexpr std::size_t LARGE = 1 << 20, HUGE_PAGE = 2 << 20;
    import_table_allocator() = default;
    template <typename U>
    import_table_allocator(const import_table_allocator<U>&)
    {
    }
    T* allocate(std::size_t n)
    {
        std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE)
            return std::allocator<T>().allocate(n);
        std::size_t mapped = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(p, mapped, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n)
    {
        std::size_t bytes = n * sizeof(T);
        if (bytes < LARGE)
            std::allocator<T>().deallocate(p, n);
        else
            ::munmap(p, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    }
    template <typename U>
    bool operator==(const import_table_allocator<U>&) const
    {
        return true;
    }
};

// A set of record numbers found by name, folding "A" to "Z": the names
// stay in the records (name_of gives a number's name), the set holds only
// the numbers, and their hashes are kept beside it for growing. Small, so
// that a lookup among a million names mostly stays in the caches.
class import_name_set {
public:
    explicit import_name_set(std::function<std::string_view(std::uint32_t)> name_of)
        : name_of_(std::move(name_of)), set_(0, hasher{this}, equal{this}, import_table_allocator<std::uint32_t>())
    {
    }
    import_name_set(const import_name_set&) = delete;
    import_name_set& operator=(const import_name_set&) = delete;
    // The number of the name, or NONE.
    static constexpr std::uint32_t NONE = UINT32_MAX;
    std::uint32_t find(std::string_view name)
    {
        key k = make_key(name);
        auto it = set_.find(k);
        return it == set_.end() ? NONE : *it;
    }
    // Adds the next number (that of the record just added); false when the
    // name is there already.
    bool insert(std::string_view name)
    {
        key k = make_key(name);
        if (set_.find(k) != set_.end())
            return false;
        auto number = static_cast<std::uint32_t>(hashes_.size());
        hashes_.push_back(k.hash);
        set_.insert(number);
        return true;
    }

private:
    struct key {
        std::string_view folded;
        std::size_t hash;
    };
    key make_key(std::string_view name)
    {
        folded_.assign(name);
        for (char& c : folded_)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return {folded_, absl::Hash<std::string_view>{}(folded_)};
    }
    struct hasher {
        using is_transparent = void;
        const import_name_set* self;
        std::size_t operator()(std::uint32_t number) const { return self->hashes_[number]; }
        std::size_t operator()(const key& k) const { return k.hash; }
    };
    struct equal {
        using is_transparent = void;
        const import_name_set* self;
        bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
        bool operator()(std::uint32_t a, const key& k) const
        {
            return self->hashes_[a] == k.hash && import_fold_equal(self->name_of_(a), k.folded);
        }
        bool operator()(const key& k, std::uint32_t a) const { return (*this)(a, k); }
    };

    std::function<std::string_view(std::uint32_t)> name_of_;
    std::vector<std::size_t, import_table_allocator<std::size_t>> hashes_;
    std::string folded_;
    absl::flat_hash_set<std::uint32_t, hasher, equal, import_table_allocator<std::uint32_t>> set_;
};

class import_index {
public:
    explicit import_index(import_data& out) : out_(out) {}
    import_index(const import_index&) = delete;
    import_index& operator=(const import_index&) = delete;

    // The records of one account or channel mostly follow each other, so
    // the last one found is tried first.
    import_account* account(std::string_view name)
    {
        if (last_account_ < out_.accounts.size() && import_fold_equal(out_.accounts[last_account_].name, name))
            return &out_.accounts[last_account_];
        std::uint32_t n = accounts_.find(name);
        if (n == import_name_set::NONE)
            return nullptr;
        last_account_ = n;
        return &out_.accounts[n];
    }
    import_channel* channel(std::string_view name)
    {
        if (last_channel_ < out_.channels.size() && import_fold_equal(out_.channels[last_channel_].name, name))
            return &out_.channels[last_channel_];
        std::uint32_t n = channels_.find(name);
        if (n == import_name_set::NONE)
            return nullptr;
        last_channel_ = n;
        return &out_.channels[n];
    }
    // The caller has checked that the name is new.
    void add_account(import_account a)
    {
        last_account_ = out_.accounts.size();
        accounts_.insert(a.name);
        out_.accounts.push_back(std::move(a));
    }
    void add_channel(import_channel c)
    {
        last_channel_ = out_.channels.size();
        channels_.insert(c.name);
        out_.channels.push_back(std::move(c));
    }
    void add_nick(std::string_view owner, std::string_view nick)
    {
        import_account* a = account(owner);
        if (!a) {
            out_.skipped.add("nicks of unknown accounts", nick);
            return;
        }
        if (!import_valid_name(nick)) {
            out_.skipped.add("nicks vorn cannot hold", nick);
            return;
        }
        if (nick_refs_.size() >= import_name_set::NONE || !nicks_.insert(nick)) {
            out_.skipped.add("nicks held twice", nick);
            return;
        }
        nick_refs_.emplace_back(static_cast<std::uint32_t>(a - out_.accounts.data()),
                                static_cast<std::uint32_t>(a->nicks.size()));
        a->nicks.emplace_back(nick);
    }
    // One entry per account and channel: the higher level wins.
    void add_access(import_channel& c, const import_account& a, unsigned level, std::time_t seen)
    {
        if (level == 0) {
            out_.skipped.add("access entries with no counterpart level", c.name + " " + a.name);
            return;
        }
        for (import_access& e : c.users) {
            if (import_fold_equal(e.account, a.name)) {
                if (level > e.level)
                    e.level = level;
                return;
            }
        }
        c.users.push_back({a.name, level, seen});
    }
    void set_oper_class(std::string_view name, std::string_view oper_class, const import_options& options)
    {
        import_account* a = account(name);
        if (!a) {
            out_.skipped.add("operators of unknown accounts", name);
            return;
        }
        auto it = options.oper_levels.find(import_fold(oper_class));
        if (it == options.oper_levels.end()) {
            out_.skipped.add("operator classes with no level in import/oper_levels",
                             std::string(name) + " (" + std::string(oper_class) + ")");
            return;
        }
        a->ruvuzo_level = std::max(a->ruvuzo_level, it->second);
    }
    void add_gline(import_gline g, const import_options& options)
    {
        if (g.expires && g.expires <= options.now) {
            out_.skipped.add("network bans that have expired", g.target);
            return;
        }
        if (!g.expires) {
            g.expires = options.now + options.permanent_gline;
            out_.skipped.add("permanent network bans (imported as 10-year G-lines)", g.target);
        }
        if (g.reason.empty())
            g.reason = "No reason";
        if (g.issuer.empty())
            g.issuer = "*import";
        out_.glines.push_back(std::move(g));
    }

    // Checks that need every record: expired bans and suspensions, channels
    // without access entries or founder, and passwords vorn cannot check.
    void finish(const import_options& options);

private:
    import_data& out_;
    import_name_set accounts_{[this](std::uint32_t n) { return std::string_view(out_.accounts[n].name); }};
    import_name_set channels_{[this](std::uint32_t n) { return std::string_view(out_.channels[n].name); }};
    // Nick number -> (account, place in its nicks).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> nick_refs_;
    import_name_set nicks_{[this](std::uint32_t n) {
        return std::string_view(out_.accounts[nick_refs_[n].first].nicks[nick_refs_[n].second]);
    }};
    std::size_t last_account_ = SIZE_MAX, last_channel_ = SIZE_MAX;
};
