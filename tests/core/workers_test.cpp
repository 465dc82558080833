#include "core/workers.h"

#include <gtest/gtest.h>

#include <atomic>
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
