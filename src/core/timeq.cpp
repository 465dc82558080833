#include "core/timeq.h"

#include "core/config.h"

namespace {

// Full-width comparison: an event a century away still sorts after a near one.
int compare_times(const std::time_t& a, const std::time_t& b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// At namespace scope, so that it is built before main and released only
// after every exit routine (which may still cancel events) has run.
binheap<std::time_t, timed_event> the_queue(compare_times);

binheap<std::time_t, timed_event>& queue()
{
    return the_queue;
}

struct cancel_request {
    std::time_t when;
    timeq_func function;
    void* data;
    int mask;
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
    queue().insert(when, timed_event{function, data});
}

void timeq_cancel(std::time_t when, timeq_func function, void* data, int mask)
{
    cancel_request req{when, function, data, mask};
    queue().remove_matching(
        [](const std::time_t& key, const timed_event& ev, void* extra) {
            const auto* r = static_cast<const cancel_request*>(extra);
            return (((r->mask & TIMEQ_ANY_TIME) || key == r->when)
                    && ((r->mask & TIMEQ_ANY_FUNC) || ev.function == r->function)
                    && ((r->mask & TIMEQ_ANY_DATA) || ev.data == r->data))
                ? 1 : 0;
        },
        &req);
}

std::time_t timeq_next_time()
{
    std::time_t when;
    queue().peek(&when, nullptr);
    return when;
}

std::size_t timeq_count()
{
    return queue().count();
}

void timeq_run_due()
{
    auto& q = queue();
    while (!q.empty()) {
        std::time_t when;
        timed_event ev;
        q.peek(&when, &ev);
        if (when > current_time)
            break;
        q.pop();
        if (ev.function)
            ev.function(ev.data);
    }
}
