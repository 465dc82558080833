// The bans of one channel, oldest first.
//
// Short lists are walked. A list that grows past INDEX_THRESHOLD bans gets
// an index (dropped again when it shrinks well below), so that looking up a
// mask and finding the bans a new ban makes redundant take time in
// proportion to the bans concerned, not to the whole list: the uplink may
// set tens of thousands of bans on one channel.
#pragma once

#include <cstddef>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <string_view>

struct chan_ban {
    std::string mask;     // at most 105 characters
    std::string setter;   // nick, at most 30 characters, or "<unknown>"
    std::time_t set_time = 0;
};

class ban_list {
public:
    using container = std::list<chan_ban>;
    using const_iterator = container::const_iterator;
    using iterator = const_iterator;   // masks are index keys: read only
    using const_reverse_iterator = container::const_reverse_iterator;
    using reverse_iterator = const_reverse_iterator;
    using value_type = chan_ban;

    // Lists longer than this are indexed.
    static constexpr std::size_t INDEX_THRESHOLD = 32;

    ban_list();
    ~ban_list();
    ban_list(ban_list&&) noexcept;
    ban_list& operator=(ban_list&&) noexcept;
    ban_list(const ban_list&) = delete;
    ban_list& operator=(const ban_list&) = delete;

    const_iterator begin() const { return bans_.begin(); }
    const_iterator end() const { return bans_.end(); }
    const_reverse_iterator rbegin() const { return bans_.rbegin(); }
    const_reverse_iterator rend() const { return bans_.rend(); }
    std::size_t size() const { return bans_.size(); }
    bool empty() const { return bans_.empty(); }
    const chan_ban& front() const { return bans_.front(); }
    const chan_ban& back() const { return bans_.back(); }
    // The i-th ban, oldest first; walks the list.
    const chan_ban& operator[](std::size_t i) const { return *std::next(bans_.begin(), static_cast<long>(i)); }

    // Appends the ban as it is (no check for duplicates or covered bans).
    void push_back(chan_ban ban);
    const_iterator erase(const_iterator it);
    void clear();

    // The oldest ban whose mask equals mask exactly (case-sensitive), or end().
    const_iterator find(std::string_view mask) const;
    bool contains(std::string_view mask) const { return find(mask) != end(); }
    // Removes the oldest ban whose mask equals mask exactly; false when
    // there is none.
    bool remove(std::string_view mask);
    // Removes every ban whose mask the general mask covers (mask_covers);
    // the others keep their order. Returns the number removed.
    std::size_t remove_covered(std::string_view general);

    bool indexed() const { return index_ != nullptr; }

private:
    struct index;
    container bans_;
    std::unique_ptr<index> index_;
};
