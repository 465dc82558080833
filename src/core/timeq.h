// Timed events: the binary min-heap `binheap` (also used by stores that keep
// their own expiry order) and the process-wide queue of (time, function,
// data) events that the event loop runs when they fall due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

// A min-heap of (key, value) pairs in the implicit array layout (children of
// slot i at 2i+1 and 2i+2). The comparison returns negative, zero or
// positive. A new pair with a key equal to its parent's rises above it.
// An optional slot hook is told the slot of every value that lands in one,
// so that an owner can find a value again and remove it in O(log n).
template <class Key, class Value>
class binheap {
public:
    using compare_func = int (*)(const Key& a, const Key& b);
    using slot_func = void (*)(Value& value, std::size_t slot);
    using pair_type = std::pair<Key, Value>;

    explicit binheap(compare_func compare, slot_func on_slot = nullptr) : compare_(compare), on_slot_(on_slot)
    {
        pairs_.reserve(8);
    }

    std::size_t count() const { return pairs_.size(); }
    bool empty() const { return pairs_.empty(); }

    void insert(Key key, Value value)
    {
        pairs_.emplace_back(std::move(key), std::move(value));
        placed(pairs_.size() - 1);
        sift_up(pairs_.size() - 1);
    }

    // Either output may be null. An empty heap yields a value-initialised
    // key and value (0 and none for the pointer-sized types in use).
    void peek(Key* key, Value* value) const
    {
        if (pairs_.empty()) {
            if (key) *key = Key{};
            if (value) *value = Value{};
            return;
        }
        if (key) *key = pairs_[0].first;
        if (value) *value = pairs_[0].second;
    }

    void pop() { remove_at(0); }

    // Removes the pair at index; an index at or beyond count() does nothing.
    void remove_at(std::size_t index)
    {
        if (index >= pairs_.size())
            return;
        std::size_t last = pairs_.size() - 1;
        if (index != last) {
            pairs_[index] = std::move(pairs_[last]);
            placed(index);
        }
        pairs_.pop_back();
        if (index >= pairs_.size())
            return;
        sift_down(index);
        if (index != 0 && index < pairs_.size())
            sift_up(index);
    }

    // Removes every pair for which pred(key, value, extra) is non-zero; the
    // predicate releases what the value owns when it says remove. Returns 1
    // if the pair at the top when the call began was removed, else 0.
    template <class Pred>
    int remove_matching(Pred&& pred, void* extra)
    {
        if (pairs_.empty())
            return 0;
        int top_removed = 0;
        std::size_t start;
        if (pred(pairs_[0].first, pairs_[0].second, extra)) {
            remove_at(0);
            top_removed = 1;
            if (pairs_.empty())
                return 1;
            start = 0;
        } else {
            if (pairs_.size() < 2)
                return 0;
            start = 1;
        }
        for (std::size_t i = start; i < pairs_.size();) {
            if (pred(pairs_[i].first, pairs_[i].second, extra)) {
                remove_at(i);
                i = 0;
            } else {
                ++i;
            }
        }
        return top_removed;
    }

    // Read-only access to the slots (for checks and statistics).
    const pair_type& at(std::size_t index) const { return pairs_[index]; }

private:
    void placed(std::size_t i)
    {
        if (on_slot_)
            on_slot_(pairs_[i].second, i);
    }

    void exchange(std::size_t a, std::size_t b)
    {
        std::swap(pairs_[a], pairs_[b]);
        placed(a);
        placed(b);
    }

    void sift_up(std::size_t i)
    {
        while (i != 0) {
            std::size_t parent = (i - 1) / 2;
            if (compare_(pairs_[i].first, pairs_[parent].first) > 0)
                break;
            exchange(i, parent);
            i = parent;
        }
    }

    void sift_down(std::size_t i)
    {
        for (;;) {
            std::size_t left = 2 * i + 1;
            if (left >= pairs_.size())
                break;
            std::size_t child = left;
            std::size_t right = left + 1;
            if (right < pairs_.size() && compare_(pairs_[right].first, pairs_[left].first) < 0)
                child = right;
            if (compare_(pairs_[i].first, pairs_[child].first) <= 0)
                break;
            exchange(i, child);
            i = child;
        }
    }

    compare_func compare_;
    slot_func on_slot_;
    std::vector<pair_type> pairs_;
};

using timeq_func = void (*)(void* data);

// Deletion mask bits for timeq_cancel.
constexpr int TIMEQ_ANY_TIME = 1;
constexpr int TIMEQ_ANY_FUNC = 2;
constexpr int TIMEQ_ANY_DATA = 4;

// What the queue keeps per event (in one array, addressed by index). Events
// with the same data are chained, so that cancelling by data visits only
// them.
struct timed_event {
    timeq_func function = nullptr;
    void* data = nullptr;
    std::uint32_t prev_same_data = 0;     // indexes; TIMEQ_NONE ends a chain
    std::uint32_t next_same_data = 0;
};
constexpr std::uint32_t TIMEQ_NONE = 0xFFFFFFFFu;

// Registers the exit routine that drops every queued event. The queue itself
// exists from program start, so scheduling before this is harmless.
void timeq_init();

// Queues function(data) for time `when` (seconds, compared with
// current_time). Duplicates are allowed.
void timeq_schedule(std::time_t when, timeq_func function, void* data);

// Removes every event that matches on each field whose "any" bit is clear.
// With the data given (TIMEQ_ANY_DATA clear) it costs O(k log n) for the k
// events of that data; otherwise it scans the queue.
void timeq_cancel(std::time_t when, timeq_func function, void* data, int mask);

// Time of the earliest event, 0 when the queue is empty.
std::time_t timeq_next_time();

std::size_t timeq_count();

// Runs every event whose time is not after current_time, earliest first.
// Events scheduled by a running event for a time not after current_time run
// in the same call.
void timeq_run_due();
