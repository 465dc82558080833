#include "core/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "core/ioset.h"

namespace {

class WorkersTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { workers_init(GetParam()); }
    void TearDown() override { workers_shutdown(); }
};

// Completions of one key come back in submission order even when a later
// job finishes first; other keys are not held behind a slow one. With no
// threads everything runs inline.
TEST_P(WorkersTest, CompletionsKeepEachKeysOrder)
{
    std::vector<std::string> got;
    std::atomic<bool> release{GetParam() == 0};
    workers_submit(
        1, [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        [&] { got.push_back("1a"); });
    workers_submit(1, [] {}, [&] { got.push_back("1b"); });
    workers_submit(2, [] {}, [&] { got.push_back("2"); });
    if (GetParam() > 0) {
        // Key 2 is delivered through the loop while key 1 still waits.
        for (int i = 0; i < 2000 && got.empty(); ++i)
            ioset_loop_once(5);
        EXPECT_EQ(got, (std::vector<std::string>{"2"}));
        release = true;
        workers_drain();
        EXPECT_EQ(got, (std::vector<std::string>{"2", "1a", "1b"}));
    } else {
        EXPECT_EQ(got, (std::vector<std::string>{"1a", "1b", "2"}));
    }
    EXPECT_EQ(workers_pending(), 0u);
}

TEST(WorkersCancel, CancelledKeyGetsNoCompletionAndNewWorkStillRuns)
{
    workers_init(2);
    std::atomic<bool> release{false};
    int old_done = 0, new_done = 0;
    workers_submit(5, [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                   [&] { ++old_done; });
    workers_cancel(5);
    workers_submit(5, [] {}, [&] { ++new_done; });
    release = true;
    workers_drain();
    EXPECT_EQ(old_done, 0);
    EXPECT_EQ(new_done, 1);
    EXPECT_EQ(workers_pending(), 0u);
    workers_shutdown();
}

// One thread, held by a gate job of key 1 while key 1 queues ten more and
// key 2 queues one: key 2's job runs as soon as key 1 has had one more
// turn, not after all ten. Its cancelled jobs that never started never run.
TEST(WorkersFairness, KeysTakeTurnsAndCancelDropsQueuedWork)
{
    workers_init(1);
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<int> ran;
    auto note = [&](int what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            ran.push_back(what);
        };
    };
    std::atomic<bool> started{false};
    workers_submit(1, [&] {
        started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, nullptr);
    for (int i = 0; i < 60000 && !started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started);
    for (int i = 0; i < 10; ++i)
        workers_submit(1, note(1), nullptr);
    workers_submit(2, note(2), nullptr);
    workers_submit(3, note(3), nullptr);
    workers_submit(3, note(3), nullptr);
    workers_cancel(3);
    EXPECT_EQ(workers_pending_for(3), 0u);
    release = true;
    workers_drain();
    ASSERT_EQ(ran.size(), 11u);
    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(ran[1], 2);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 3), 0);
    EXPECT_EQ(workers_pending(), 0u);
    workers_shutdown();
}

// A key at its limit is refused until one of its jobs completes; other keys
// are not affected, and inline mode (nothing ever pending) refuses nothing.
TEST(WorkersFairness, KeyLimitRefusesBeyondTheCap)
{
    workers_init(1);
    workers_set_key_limit(3);
    std::atomic<bool> release{false};
    int done = 0;
    auto count = [&] { ++done; };
    EXPECT_TRUE(workers_submit(7, [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, count));
    EXPECT_TRUE(workers_submit(7, [] {}, count));
    EXPECT_TRUE(workers_submit(7, [] {}, count));
    EXPECT_FALSE(workers_submit(7, [] {}, count));
    EXPECT_EQ(workers_pending_for(7), 3u);
    EXPECT_TRUE(workers_submit(8, [] {}, count));
    release = true;
    workers_drain();
    EXPECT_EQ(done, 4);
    EXPECT_TRUE(workers_submit(7, [] {}, count));
    workers_drain();
    EXPECT_EQ(done, 5);
    workers_shutdown();

    workers_init(0);
    workers_set_key_limit(1);
    EXPECT_TRUE(workers_submit(7, [] {}, count));
    EXPECT_TRUE(workers_submit(7, [] {}, count));
    workers_shutdown();
    workers_set_key_limit(0);
}

// A signal sent to the process must wake the loop: a worker that accepted
// it would run the handler while the loop's thread slept on.
TEST(WorkersSignals, ThreadsBlockEverySignal)
{
    workers_init(2);
    std::atomic<int> unblocked{0};
    for (int i = 0; i < 4; ++i)
        workers_submit(
            static_cast<std::uint64_t>(i),
            [&] {
                sigset_t mask;
                pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
                    if (!sigismember(&mask, sig))
                        ++unblocked;
            },
            nullptr);
    workers_drain();
    EXPECT_EQ(unblocked, 0);
    // The loop's own mask is as it was.
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));
    workers_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkersTest, ::testing::Values(0u, 2u));

} // namespace
