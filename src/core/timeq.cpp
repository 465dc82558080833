#include "core/timeq.h"

#include <memory>
#include <unordered_map>

#include "core/config.h"

namespace {

using event_ptr = std::unique_ptr<timed_event>;

// Full-width comparison: an event a century away still sorts after a near one.
int compare_times(const std::time_t& a, const std::time_t& b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

void note_slot(event_ptr& ev, std::size_t slot)
{
    ev->slot = slot;
}

// At namespace scope, so that it is built before main and released only
// after every exit routine (which may still cancel events) has run. The
// data index is declared first so that it outlives the queue.
std::unordered_map<void*, timed_event*> by_data;   // first event of each data
binheap<std::time_t, event_ptr> the_queue(compare_times, note_slot);

void link_data(timed_event* ev)
{
    auto [it, inserted] = by_data.try_emplace(ev->data, ev);
    if (!inserted) {
        ev->next_same_data = it->second;
        it->second->prev_same_data = ev;
        it->second = ev;
    }
}

void unlink_data(timed_event* ev)
{
    if (ev->prev_same_data) {
        ev->prev_same_data->next_same_data = ev->next_same_data;
    } else if (ev->next_same_data) {
        by_data[ev->data] = ev->next_same_data;
    } else {
        by_data.erase(ev->data);
    }
    if (ev->next_same_data)
        ev->next_same_data->prev_same_data = ev->prev_same_data;
    ev->prev_same_data = ev->next_same_data = nullptr;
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
    auto ev = std::make_unique<timed_event>();
    ev->function = function;
    ev->data = data;
    link_data(ev.get());
    the_queue.insert(when, std::move(ev));
}

void timeq_cancel(std::time_t when, timeq_func function, void* data, int mask)
{
    cancel_request req{when, function, data, mask};
    if (!(mask & TIMEQ_ANY_DATA)) {
        auto it = by_data.find(data);
        timed_event* ev = it == by_data.end() ? nullptr : it->second;
        while (ev) {
            timed_event* next = ev->next_same_data;
            if (req.matches(the_queue.at(ev->slot).first, *ev)) {
                unlink_data(ev);
                the_queue.remove_at(ev->slot);   // releases the event
            }
            ev = next;
        }
        return;
    }
    the_queue.remove_matching(
        [](const std::time_t& key, const event_ptr& ev, void* extra) {
            if (!static_cast<const cancel_request*>(extra)->matches(key, *ev))
                return 0;
            unlink_data(ev.get());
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
        timed_event* top = the_queue.at(0).second.get();
        timeq_func function = top->function;
        void* data = top->data;
        unlink_data(top);
        the_queue.pop();
        if (function)
            function(data);
    }
}
