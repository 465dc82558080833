/*
 * Tests a generic binary heap and the time queue of callback events built on it. Each timeq test
 * schedules a function and data pointer for a time, moves the global current_time, and calls
 * timeq_run_due; the callbacks append to a shared vector, so a test checks both which events ran
 * and in what order. The fixture empties the queue with an all-wildcard cancel before and after
 * every test and restores current_time. The last test runs thousands of random schedules and
 * cancels and checks the queue against a plain vector model.
 */
#include "core/timeq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"

namespace {

// Shared by every callback. SetUp clears it, and each entry is the function's letter plus the data
// text, so a run can be told apart by both function and data.
std::vector<std::string> ran;

// The data must point at NUL-terminated text; the tests pass the d5…dy arrays below.
void record_a(void* data) { ran.push_back("a:" + std::string(static_cast<const char*>(data))); }
void record_b(void* data) { ran.push_back("b:" + std::string(static_cast<const char*>(data))); }

class TimeqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With all three ANY flags set, the time, function and data arguments are ignored and
        // every queued event is removed.
        timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
        ran.clear();
        // Tests assign current_time freely, so it is saved here and put back in TearDown.
        saved_time = current_time;
    }
    void TearDown() override
    {
        timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
        current_time = saved_time;
    }
    std::time_t saved_time = 0;
};

// These are separate arrays rather than literals, so each has its own address and acts as a
// distinct data key for timeq_cancel.
char d5[] = "5", d7[] = "7", d10[] = "10", dx[] = "x", dy[] = "y";

// A three-way comparison: negative puts a nearer the top. The heap therefore pops its smallest key
// first.
int int_compare(const int& a, const int& b) { return a < b ? -1 : (a > b ? 1 : 0); }

} // namespace

TEST(Binheap, PopsInKeyOrderAndRemovesAnySlot)
{
    binheap<int, int> h(int_compare);
    int key = -1, value = -1;
    // On an empty heap, peek overwrites both outputs with 0, so the -1s must not survive.
    h.peek(&key, &value);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(value, 0);
    // Enough pairs to grow past the initial capacity several times.
    std::vector<int> keys;
    // Because 37 and 101 share no factor, i*37 mod 101 gives 100 distinct keys in 0..100. The one
    // left out is the value i=100 would give, 3700 mod 101 = 64. For example, i=3 gives 111 mod
    // 101 = 10.
    for (int i = 0; i < 100; ++i)
        keys.push_back((i * 37) % 101);
    for (int k : keys)
        h.insert(k, k * 10);
    // An index at or past count() is ignored, so the count stays 100.
    h.remove_at(500);   // beyond count: nothing
    EXPECT_EQ(h.count(), 100u);
    // Remove every key divisible by 3 through the matching scan.
    h.remove_matching([](const int& k, const int&, void*) { return k % 3 == 0 ? 1 : 0; }, nullptr);
    std::vector<int> popped;
    while (h.count()) {
        h.peek(&key, &value);
        EXPECT_EQ(value, key * 10);
        popped.push_back(key);
        h.pop();
    }
    std::vector<int> expected;
    // The keys are unique, so a scan of 0..100 that keeps surviving keys gives exactly the
    // ascending pop order.
    for (int k = 0; k <= 100; ++k)
        if (k % 3 != 0 && std::find(keys.begin(), keys.end(), k) != keys.end())
            expected.push_back(k);
    EXPECT_EQ(popped, expected);
}

TEST(Binheap, RemoveMatchingReportsWhetherTheTopWent)
{
    binheap<int, int> h(int_compare);
    // The extra pointer carries the key to remove. The return value tells whether the element that
    // was on top went, not whether anything was removed.
    auto is = [](const int& k, const int&, void* extra) { return k == *static_cast<int*>(extra) ? 1 : 0; };
    int target = 1;
    EXPECT_EQ(h.remove_matching(is, &target), 0);
    h.insert(1, 0);
    EXPECT_EQ(h.remove_matching(is, &target), 1);
    EXPECT_EQ(h.count(), 0u);
    h.insert(1, 0);
    h.insert(2, 0);
    h.insert(3, 0);
    target = 3;
    // Key 3 is not the minimum, so removing it returns 0 even though the count drops.
    EXPECT_EQ(h.remove_matching(is, &target), 0);
    EXPECT_EQ(h.count(), 2u);
    target = 1;
    // Key 1 is the top, so 1 is returned.
    EXPECT_EQ(h.remove_matching(is, &target), 1);
    EXPECT_EQ(h.count(), 1u);
}

TEST_F(TimeqTest, RunsDueEventsInTimeOrder)
{
    // An empty queue reports 0 as its next time.
    EXPECT_EQ(timeq_next_time(), 0);
    timeq_schedule(10, record_a, d10);
    timeq_schedule(5, record_a, d5);
    timeq_schedule(7, record_a, d7);
    EXPECT_EQ(timeq_count(), 3u);
    EXPECT_EQ(timeq_next_time(), 5);

    // Events whose time is at or before current_time run. At 6 only the event at 5 is due; at 10
    // below, both 7 and 10 run.
    current_time = 6;
    timeq_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"a:5"}));
    EXPECT_EQ(timeq_next_time(), 7);

    current_time = 10;
    timeq_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"a:5", "a:7", "a:10"}));
    EXPECT_EQ(timeq_count(), 0u);
    EXPECT_EQ(timeq_next_time(), 0);
}

TEST_F(TimeqTest, FarFutureEventDoesNotBlockNearOnes)
{
    // Times more than 68 years apart must still order by their full value.
    const std::time_t century = std::time_t(100) * 365 * 24 * 3600;
    // The century is 3,153,600,000 seconds, which is more than INT32_MAX (2,147,483,647). A
    // comparison done on a 32-bit difference would misorder the two events.
    current_time = 1000;
    timeq_schedule(current_time + century, record_a, dx);
    timeq_schedule(current_time + 1, record_a, dy);
    EXPECT_EQ(timeq_next_time(), current_time + 1);
    current_time += 1;
    timeq_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"a:y"}));
    EXPECT_EQ(timeq_count(), 1u);
}

namespace {
// Schedules a second event for the current time from inside timeq_run_due. The test expects that
// event to run before the same call returns.
void reschedule_now(void*)
{
    ran.push_back("first");
    timeq_schedule(current_time, record_b, dx);
}
} // namespace

TEST_F(TimeqTest, EventScheduledForNowRunsInTheSameCall)
{
    current_time = 50;
    timeq_schedule(50, reschedule_now, nullptr);
    timeq_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "b:x"}));
    EXPECT_EQ(timeq_count(), 0u);
}

TEST_F(TimeqTest, CancelByMask)
{
    struct Case {
        const char* name;
        std::time_t when;
        timeq_func function;
        void* data;
        int mask;
        std::size_t left;
    };
    // Queue: a/x@10, a/x@20, a/y@10, b/x@10, b/y@30.
    const Case cases[] = {
        {"exact triple", 10, record_a, dx, 0, 4},
        {"exact, wrong time", 11, record_a, dx, 0, 5},
        {"function and data, any time", 0, record_a, dx, TIMEQ_ANY_TIME, 3},
        {"any event with this data", 0, nullptr, dx, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC, 2},
        {"any event of this function", 0, record_b, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA, 3},
        {"everything at one time", 10, nullptr, nullptr, TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA, 2},
        {"everything", 0, nullptr, nullptr, 7, 0},
    };
    // Worked counts from the five events: the exact triple removes only a/x@10, leaving 4.
    // Function and data at any time remove a/x@10 and a/x@20, leaving 3. Data dx alone removes
    // those plus b/x@10, leaving 2. record_b alone removes b/x@10 and b/y@30, leaving 3. Time 10
    // alone removes three events, leaving 2. A mask of 7 is used as the match-everything mask, as
    // the final case leaving 0 shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same five events.
        timeq_cancel(0, nullptr, nullptr, 7);
        timeq_schedule(10, record_a, dx);
        timeq_schedule(20, record_a, dx);
        timeq_schedule(10, record_a, dy);
        timeq_schedule(10, record_b, dx);
        timeq_schedule(30, record_b, dy);
        timeq_cancel(c.when, c.function, c.data, c.mask);
        EXPECT_EQ(timeq_count(), c.left);
    }
    // After "function and data, any time" the other data of that function stays.
    timeq_cancel(0, nullptr, nullptr, 7);
    timeq_schedule(10, record_a, dx);
    timeq_schedule(20, record_a, dy);
    timeq_cancel(0, record_a, dx, TIMEQ_ANY_TIME);
    current_time = 100;
    timeq_run_due();
    EXPECT_EQ(ran, (std::vector<std::string>{"a:y"}));
}

namespace {
// Each entry is the time at which record_fired ran, or -1 for other_fired, paired with the data
// pointer's integer value.
std::vector<std::pair<std::time_t, std::uintptr_t>> fired;
void record_fired(void* data) { fired.emplace_back(current_time, reinterpret_cast<std::uintptr_t>(data)); }
void other_fired(void* data) { fired.emplace_back(-1, reinterpret_cast<std::uintptr_t>(data)); }
} // namespace

// Cancelling by data finds its events through the data index: after a long
// mix of scheduling and every kind of cancel, exactly the events a plain
// list says are left run, in time order.
TEST_F(TimeqTest, CancelsAgreeWithAPlainListAfterLongMixes)
{
    struct ev { std::time_t when; timeq_func f; std::uintptr_t data; };
    std::vector<ev> model;
    std::uint64_t seed = 12345;
    // A 64-bit linear congruential generator with a fixed seed, so every run sees the same
    // sequence. The high bits are kept and reduced to 0..n-1.
    auto rnd = [&](std::uint64_t n) { seed = seed * 6364136223846793005ull + 1442695040888963407ull; return (seed >> 33) % n; };
    // Applies one cancel to both the queue and the model, with the same three-way match rule, so
    // their sizes must agree after every step.
    auto cancel = [&](std::time_t when, timeq_func f, std::uintptr_t data, int mask) {
        timeq_cancel(when, f, reinterpret_cast<void*>(data), mask);
        std::erase_if(model, [&](const ev& e) {
            return ((mask & TIMEQ_ANY_TIME) || e.when == when) && ((mask & TIMEQ_ANY_FUNC) || e.f == f)
                && ((mask & TIMEQ_ANY_DATA) || e.data == data);
        });
    };
    for (int step = 0; step < 5000; ++step) {
        // Small integers are used as pointers and never dereferenced. With only 300 values, the
        // same data often repeats across events.
        std::uintptr_t data = rnd(300);
        timeq_func f = rnd(2) ? record_fired : other_fired;
        std::time_t when = static_cast<std::time_t>(100 + rnd(500));
        // Values 0 to 3 choose a cancel kind and 4 to 9 schedule, so about 60% of steps add an
        // event.
        switch (rnd(10)) {
        case 0: cancel(when, f, data, 0); break;
        case 1: cancel(0, f, data, TIMEQ_ANY_TIME); break;
        case 2: cancel(0, nullptr, data, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC); break;
        // A cancel by function alone wipes about half the queue, so it is allowed only one time in
        // 50.
        case 3: if (rnd(50) == 0) cancel(0, f, 0, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA); break;
        default:
            timeq_schedule(when, f, reinterpret_cast<void*>(data));
            model.push_back({when, f, data});
        }
        ASSERT_EQ(timeq_count(), model.size());
    }
    std::vector<std::pair<std::time_t, std::uintptr_t>> expected;
    for (const ev& e : model)
        expected.emplace_back(e.f == record_fired ? e.when : -1, e.data);
    fired.clear();
    for (current_time = 100; current_time < 600; ++current_time)
        timeq_run_due();
    EXPECT_EQ(timeq_count(), 0u);
    // Both sides are sorted, so this compares which events ran with what data and time, not their
    // order within a second.
    std::sort(expected.begin(), expected.end());
    auto got = fired;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}
