#include "core/timeq.h"

#include <vector>

#include "core/config.h"

namespace {

// Full-width comparison: an event a century away still sorts after a near one.
int compare_times(const std::time_t& a, const std::time_t& b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Every event, in one array; freed entries are chained through
// next_same_data for reuse.
std::vector<timed_event> events;
std::uint32_t free_events = TIMEQ_NONE;
// The heap slot of each event, kept apart: the heap updates it on every
// move, and a dense array of them stays in cache.
std::vector<std::uint32_t> event_slots;

void note_slot(std::uint32_t& index, std::size_t slot)
{
    event_slots[index] = static_cast<std::uint32_t>(slot);
}

// At namespace scope, so that it is built before main and released only
// after every exit routine (which may still cancel events) has run.
binheap<std::time_t, std::uint32_t> the_queue(compare_times, note_slot);

// The first event of each data: an open-addressing table (linear probing,
// deletion by shifting back), so that scheduling allocates nothing once
// the tables have grown.
class data_index {
public:
    std::uint32_t find(void* data) const
    {
        if (slots_.empty())
            return TIMEQ_NONE;
        for (std::size_t i = home(data);; i = (i + 1) & mask()) {
            if (slots_[i].head == TIMEQ_NONE)
                return TIMEQ_NONE;
            if (slots_[i].data == data)
                return slots_[i].head;
        }
    }

    // Sets the head of data's chain (adding the data when new).
    void set(void* data, std::uint32_t head)
    {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        std::size_t i = home(data);
        while (slots_[i].head != TIMEQ_NONE && slots_[i].data != data)
            i = (i + 1) & mask();
        if (slots_[i].head == TIMEQ_NONE)
            ++used_;
        slots_[i] = {data, head};
    }

    void erase(void* data)
    {
        if (slots_.empty())
            return;
        std::size_t i = home(data);
        while (slots_[i].data != data || slots_[i].head == TIMEQ_NONE) {
            if (slots_[i].head == TIMEQ_NONE)
                return;
            i = (i + 1) & mask();
        }
        // Shift later members of the probe run back into the hole.
        std::size_t hole = i;
        for (std::size_t j = (i + 1) & mask(); slots_[j].head != TIMEQ_NONE; j = (j + 1) & mask()) {
            std::size_t want = home(slots_[j].data);
            // Movable when its home is not in (hole, j] cyclically.
            bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
            if (!stays) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = slot{};
        --used_;
    }

    void clear()
    {
        slots_.clear();
        used_ = 0;
    }

private:
    struct slot {
        void* data = nullptr;
        std::uint32_t head = TIMEQ_NONE;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(void* data) const
    {
        auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return static_cast<std::size_t>(x) & mask();
    }

    void grow()
    {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, slot{});
        used_ = 0;
        for (const slot& s : old)
            if (s.head != TIMEQ_NONE)
                set(s.data, s.head);
    }

    std::vector<slot> slots_;
    std::size_t used_ = 0;
};

data_index by_data;

std::uint32_t new_event(timeq_func function, void* data)
{
    std::uint32_t index;
    if (free_events != TIMEQ_NONE) {
        index = free_events;
        free_events = events[index].next_same_data;
    } else {
        index = static_cast<std::uint32_t>(events.size());
        events.emplace_back();
        event_slots.push_back(0);
    }
    timed_event& ev = events[index];
    ev.function = function;
    ev.data = data;
    ev.prev_same_data = TIMEQ_NONE;
    ev.next_same_data = by_data.find(data);
    if (ev.next_same_data != TIMEQ_NONE)
        events[ev.next_same_data].prev_same_data = index;
    by_data.set(data, index);
    return index;
}

// Unchains the event and frees its entry (the caller removes it from the heap).
void release_event(std::uint32_t index)
{
    timed_event& ev = events[index];
    if (ev.prev_same_data != TIMEQ_NONE)
        events[ev.prev_same_data].next_same_data = ev.next_same_data;
    else if (ev.next_same_data != TIMEQ_NONE)
        by_data.set(ev.data, ev.next_same_data);
    else
        by_data.erase(ev.data);
    if (ev.next_same_data != TIMEQ_NONE)
        events[ev.next_same_data].prev_same_data = ev.prev_same_data;
    ev = timed_event{};
    ev.next_same_data = free_events;
    free_events = index;
}

struct cancel_request {
    std::time_t when;
    timeq_func function;
    void* data;
    int mask;

    bool matches(std::time_t key, const timed_event& ev) const
    {
        return ((mask & TIMEQ_ANY_TIME) || key == when) && ((mask & TIMEQ_ANY_FUNC) || ev.function == function)
            && ((mask & TIMEQ_ANY_DATA) || ev.data == data);
    }
};

void timeq_cleanup()
{
    timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
}

} // namespace

void timeq_init()
{
    register_exit_func(timeq_cleanup);
}

void timeq_schedule(std::time_t when, timeq_func function, void* data)
{
    the_queue.insert(when, new_event(function, data));
}

void timeq_cancel(std::time_t when, timeq_func function, void* data, int mask)
{
    cancel_request req{when, function, data, mask};
    if (!(mask & TIMEQ_ANY_DATA)) {
        std::uint32_t index = by_data.find(data);
        while (index != TIMEQ_NONE) {
            std::uint32_t next = events[index].next_same_data;
            std::uint32_t slot = event_slots[index];
            if (req.matches(the_queue.at(slot).first, events[index])) {
                the_queue.remove_at(slot);
                release_event(index);
            }
            index = next;
        }
        return;
    }
    if ((mask & TIMEQ_ANY_TIME) && (mask & TIMEQ_ANY_FUNC)) {
        // Everything goes.
        while (!the_queue.empty()) {
            release_event(the_queue.at(the_queue.count() - 1).second);
            the_queue.remove_at(the_queue.count() - 1);
        }
        return;
    }
    the_queue.remove_matching(
        [](const std::time_t& key, std::uint32_t& index, void* extra) {
            if (!static_cast<const cancel_request*>(extra)->matches(key, events[index]))
                return 0;
            release_event(index);
            return 1;
        },
        &req);
}

std::time_t timeq_next_time()
{
    return the_queue.empty() ? 0 : the_queue.at(0).first;
}

std::size_t timeq_count()
{
    return the_queue.count();
}

void timeq_run_due()
{
    while (!the_queue.empty()) {
        if (the_queue.at(0).first > current_time)
            break;
        std::uint32_t index = the_queue.at(0).second;
        timeq_func function = events[index].function;
        void* data = events[index].data;
        the_queue.pop();
        release_event(index);
        if (function)
            function(data);
    }
}
