// Helpers the two readers share: line and field splitting, numbers and
// times, and the index that collects accounts, nicks, channels and access
// entries by name (names compare folding "A" to "Z" only).
#pragma once

#include <charconv>
#include <sodium.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/import.h"

// The lines of a text, without their line feed and a carriage return
// before it; empty lines are passed over.
class import_lines {
public:
    import_lines(std::string_view text, const import_options& options)
        : rest_(text), total_(text.size()), options_(options)
    {
    }
    bool next(std::string_view& line, std::size_t& number)
    {
        while (!rest_.empty()) {
            if (options_.progress && (number_ & 0xffff) == 0)
                options_.progress(total_ - rest_.size(), total_);
            std::size_t end = rest_.find('\n');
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
        return false;
    }

private:
    std::string_view rest_;
    std::size_t total_;
    const import_options& options_;
    std::size_t number_ = 0;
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

class import_index {
public:
    explicit import_index(import_data& out) : out_(out) {}

    import_account* account(std::string_view name)
    {
        auto it = accounts_.find(folded(name));
        return it == accounts_.end() ? nullptr : &out_.accounts[it->second];
    }
    import_channel* channel(std::string_view name)
    {
        auto it = channels_.find(folded(name));
        return it == channels_.end() ? nullptr : &out_.channels[it->second];
    }
    void add_account(import_account a)
    {
        accounts_.emplace(import_fold(a.name), out_.accounts.size());
        out_.accounts.push_back(std::move(a));
    }
    void add_channel(import_channel c)
    {
        channels_.emplace(import_fold(c.name), out_.channels.size());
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
        if (!nicks_.insert(folded(nick)).second) {
            out_.skipped.add("nicks held twice", nick);
            return;
        }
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
    // The folded name in a buffer kept between lookups.
    const std::string& folded(std::string_view name)
    {
        key_.assign(name);
        for (char& c : key_)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return key_;
    }

    std::string key_;
    import_data& out_;
    std::unordered_map<std::string, std::size_t> accounts_, channels_;
    std::unordered_set<std::string> nicks_;
};
