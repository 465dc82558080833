// Channel ban lists and their index.
//
// The index keeps every ban in ordered sets keyed by its mask under case
// folding: by the mask read forwards and backwards, and, for masks of the
// usual nick!ident@host shape (one "!" before one "@"), by the text after
// the "!" and after the "@". A ban that a new mask covers must contain each
// run of plain characters of the new mask (characters other than "*", "?"
// and the backslash) as plain characters, at the same end when the run
// begins or ends the mask. So the bans a new mask may cover are those in
// one key range, picked by the longest such run of the new mask: a leading
// run gives the masks that begin with it, a trailing run the masks that end
// with it, and a run following a "!" or "@" the usual masks whose ident or
// host part begins with it (plus the few masks of other shapes). Only those
// go through mask_covers. A new mask with no plain character in any of
// those places is compared with every ban.
#include "irc/ban_list.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "irc/irc_text.h"
#include "storage/dict.h"

namespace {

using ban_iter = ban_list::const_iterator;

struct entry {
    std::string_view key;   // part of the ban's own mask
    ban_iter ban;
};

inline unsigned char folded(char c) { return fold_char(static_cast<unsigned char>(c)); }

// Compares a and b under folding, from their starts or (Backwards) from
// their ends.
template <bool Backwards>
int fold_cmp(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = folded(Backwards ? a[a.size() - 1 - i] : a[i]);
        unsigned char y = folded(Backwards ? b[b.size() - 1 - i] : b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Whether key begins (Backwards: ends) with part under folding.
template <bool Backwards>
bool fold_has_end(std::string_view key, std::string_view part)
{
    if (key.size() < part.size())
        return false;
    return fold_cmp<Backwards>(Backwards ? key.substr(key.size() - part.size()) : key.substr(0, part.size()), part) == 0;
}

// Lookups: by folded text only, or by folded then exact text.
struct fold_probe {
    std::string_view text;
};
struct exact_probe {
    std::string_view text;
};

// Folded text, then exact text, then the ban's address: a total order in
// which equal folded texts, and within them equal texts, are neighbours.
template <bool Backwards>
struct entry_less {
    using is_transparent = void;
    bool operator()(const entry& a, const entry& b) const
    {
        if (int c = fold_cmp<Backwards>(a.key, b.key))
            return c < 0;
        if (int c = a.key.compare(b.key))
            return c < 0;
        return std::less<const chan_ban*>()(&*a.ban, &*b.ban);
    }
    bool operator()(const entry& a, fold_probe p) const { return fold_cmp<Backwards>(a.key, p.text) < 0; }
    bool operator()(fold_probe p, const entry& a) const { return fold_cmp<Backwards>(p.text, a.key) < 0; }
    bool operator()(const entry& a, exact_probe p) const
    {
        if (int c = fold_cmp<Backwards>(a.key, p.text))
            return c < 0;
        return a.key.compare(p.text) < 0;
    }
    bool operator()(exact_probe p, const entry& a) const
    {
        if (int c = fold_cmp<Backwards>(p.text, a.key))
            return c < 0;
        return p.text.compare(a.key) < 0;
    }
};

// The text after the "!" and after the "@" of a mask with exactly one of
// each, the "!" first; nothing for masks of other shapes.
struct mask_parts {
    std::string_view after_bang;
    std::string_view after_at;
    bool usual = false;
};

mask_parts split_mask(std::string_view mask)
{
    const std::size_t bang = mask.find('!');
    const std::size_t at = mask.find('@');
    if (bang == std::string_view::npos || at == std::string_view::npos || at < bang
        || mask.find('!', bang + 1) != std::string_view::npos || mask.find('@', at + 1) != std::string_view::npos)
        return {};
    return {mask.substr(bang + 1), mask.substr(at + 1), true};
}

// Plain characters: those that match only themselves (under folding) in a
// mask.
inline bool plain(char c) { return c != '*' && c != '?' && c != '\\'; }

std::size_t plain_run(std::string_view text, std::size_t from)
{
    std::size_t n = from;
    while (n < text.size() && plain(text[n]))
        ++n;
    return n - from;
}

} // namespace

struct ban_list::index {
    std::set<entry, entry_less<false>> whole;   // by the mask
    std::set<entry, entry_less<true>> tails;    // by the mask read backwards
    std::set<entry, entry_less<false>> idents;  // usual masks: by the text after "!"
    std::set<entry, entry_less<false>> hosts;   // usual masks: by the text after "@"
    std::map<const chan_ban*, ban_iter> others; // masks of other shapes

    void add(ban_iter ban)
    {
        std::string_view mask = ban->mask;
        whole.insert(entry{mask, ban});
        tails.insert(entry{mask, ban});
        mask_parts parts = split_mask(mask);
        if (parts.usual) {
            idents.insert(entry{parts.after_bang, ban});
            hosts.insert(entry{parts.after_at, ban});
        } else {
            others.emplace(&*ban, ban);
        }
    }

    void drop(ban_iter ban)
    {
        std::string_view mask = ban->mask;
        whole.erase(entry{mask, ban});
        tails.erase(entry{mask, ban});
        mask_parts parts = split_mask(mask);
        if (parts.usual) {
            idents.erase(entry{parts.after_bang, ban});
            hosts.erase(entry{parts.after_at, ban});
        } else {
            others.erase(&*ban);
        }
    }

    // Calls fn for every ban the general mask may cover (a superset of
    // those it covers, each once); false when no key narrows the search.
    template <typename Fn>
    bool each_candidate(std::string_view general, Fn&& fn) const
    {
        enum class by { none, head, tail, ident, host } how = by::none;
        std::string_view part;
        const std::size_t head = plain_run(general, 0);
        if (head == general.size()) {
            how = by::head;   // no wildcard at all
            part = general;
        } else {
            std::size_t tail = 0;
            while (tail < general.size() && plain(general[general.size() - 1 - tail]))
                ++tail;
            if (head >= tail && head > 0) {
                how = by::head;
                part = general.substr(0, head);
            } else if (tail > 0) {
                how = by::tail;
                part = general.substr(general.size() - tail);
            }
            for (std::size_t i = 0; i < general.size(); ++i) {
                if (general[i] != '!' && general[i] != '@')
                    continue;
                std::size_t run = plain_run(general, i + 1);
                if (run > part.size()) {
                    how = general[i] == '!' ? by::ident : by::host;
                    part = general.substr(i + 1, run);
                }
            }
        }
        auto walk = [&](const auto& set, auto backwards) {
            constexpr bool b = decltype(backwards)::value;
            for (auto it = set.lower_bound(fold_probe{part}); it != set.end() && fold_has_end<b>(it->key, part); ++it)
                fn(it->ban);
        };
        switch (how) {
        case by::none:
            return false;
        case by::head:
            walk(whole, std::false_type{});
            break;
        case by::tail:
            walk(tails, std::true_type{});
            break;
        case by::ident:
        case by::host:
            walk(how == by::ident ? idents : hosts, std::false_type{});
            for (const auto& other : others)
                fn(other.second);
            break;
        }
        return true;
    }
};

ban_list::ban_list() = default;
ban_list::~ban_list() = default;
ban_list::ban_list(ban_list&&) noexcept = default;
ban_list& ban_list::operator=(ban_list&&) noexcept = default;

void ban_list::push_back(chan_ban ban)
{
    bans_.push_back(std::move(ban));
    if (index_) {
        index_->add(std::prev(bans_.end()));
    } else if (bans_.size() > INDEX_THRESHOLD) {
        index_ = std::make_unique<index>();
        for (auto it = bans_.begin(); it != bans_.end(); ++it)
            index_->add(it);
    }
}

ban_list::const_iterator ban_list::erase(const_iterator it)
{
    if (index_)
        index_->drop(it);
    auto next = bans_.erase(it);
    // Dropped well below the threshold, so a list hovering around it does
    // not build and drop the index over and over.
    if (index_ && bans_.size() < INDEX_THRESHOLD / 2)
        index_.reset();
    return next;
}

void ban_list::clear()
{
    index_.reset();
    bans_.clear();
}

ban_list::const_iterator ban_list::find(std::string_view mask) const
{
    auto linear = [&] {
        return std::find_if(bans_.begin(), bans_.end(), [&](const chan_ban& b) { return b.mask == mask; });
    };
    if (!index_)
        return linear();
    auto it = index_->whole.lower_bound(exact_probe{mask});
    if (it == index_->whole.end() || it->key != mask)
        return end();
    // Equal masks are ordered by address, not age: with more than one, the
    // list decides which is the oldest.
    if (auto next = std::next(it); next != index_->whole.end() && next->key == mask)
        return linear();
    return it->ban;
}

bool ban_list::remove(std::string_view mask)
{
    auto it = find(mask);
    if (it == end())
        return false;
    erase(it);
    return true;
}

std::size_t ban_list::remove_covered(std::string_view general)
{
    auto covered = [&](const chan_ban& b) { return mask_covers(general, b.mask) == 0; };
    if (!index_)
        return bans_.remove_if(covered);
    std::vector<const_iterator> doomed;
    bool narrowed = index_->each_candidate(general, [&](const_iterator it) {
        if (covered(*it))
            doomed.push_back(it);
    });
    if (!narrowed)
        for (auto it = bans_.begin(); it != bans_.end(); ++it)
            if (covered(*it))
                doomed.push_back(it);
    for (const_iterator it : doomed)
        erase(it);
    return doomed.size();
}
