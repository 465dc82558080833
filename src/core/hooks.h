// Hook lists: ordered arrays of plain callbacks, each with an opaque context
// pointer, that a module runs when an event happens. Callbacks run in
// registration order (or in reverse, for lists that want it). A callback may
// register or unregister hooks on the list that is running it: entries are
// copied out before each call and the walk re-checks the size every step.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

template <class Sig>
class hook_list;

template <class R, class... Args>
class hook_list<R(Args...)> {
public:
    using func = R (*)(Args..., void* extra);

    struct entry {
        func fn;
        void* extra;
    };

    hook_list() { entries_.reserve(8); }

    void add(func fn, void* extra = nullptr) { entries_.push_back(entry{fn, extra}); }

    // Removes the first registration of fn (with any context). Returns true
    // when one was removed.
    bool remove(func fn)
    {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].fn == fn) {
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        return false;
    }

    // Removes the first registration of fn with exactly this context.
    bool remove(func fn, void* extra)
    {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].fn == fn && entries_[i].extra == extra) {
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        return false;
    }

    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Calls every callback in registration order, ignoring results.
    void run(Args... args) const
    {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entry e = entries_[i];
            e.fn(args..., e.extra);
        }
    }

    // Calls callbacks in registration order while keep_going() holds.
    template <class Pred>
    void run_while(Pred keep_going, Args... args) const
    {
        for (std::size_t i = 0; i < entries_.size() && keep_going(); ++i) {
            entry e = entries_[i];
            e.fn(args..., e.extra);
        }
    }

    // Calls every callback, last registered first.
    void run_reverse(Args... args) const
    {
        for (std::size_t i = entries_.size(); i-- > 0;) {
            if (i >= entries_.size())
                continue;   // a callback removed entries behind us
            entry e = entries_[i];
            e.fn(args..., e.extra);
        }
    }

    // Calls callbacks in order until one returns non-zero; returns that
    // result, or zero when every callback returned zero.
    R run_until(Args... args) const
        requires(!std::is_void_v<R>)
    {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entry e = entries_[i];
            R r = e.fn(args..., e.extra);
            if (r)
                return r;
        }
        return R{};
    }

    const std::vector<entry>& entries() const { return entries_; }

private:
    std::vector<entry> entries_;
};
