// The worker pool: the one place where work leaves the event loop's thread.
// Slow, self-contained jobs (password hashing) run on a few threads; their
// completions come back to the loop through a pipe it watches and run there,
// in the order the jobs were submitted for the same key (a user), so one
// user's commands are answered in the order they arrived while other users
// are not held up. A job must touch nothing but what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Starts the pool with `threads` threads (at most the number of cores) and
// registers its clean-up as an exit routine. With 0 threads (replay mode,
// tests that want determinism) every job and its completion run at once,
// inside workers_submit.
void workers_init(unsigned threads);

// Runs work on a worker thread, then done on the loop's thread. Completions
// of one key run in submission order. The threads take the keys with queued
// work in turn, one job each, so one key's heap of jobs never holds up
// another key for longer than a job per thread. False (nothing runs, done
// never does) when the key already has its limit of jobs pending.
bool workers_submit(std::uint64_t key, std::function<void()> work, std::function<void()> done);

// The number of jobs one key may have pending (submitted and not yet
// completed on the loop); 0, the start, sets no limit.
void workers_set_key_limit(std::size_t limit);

// Jobs of the key submitted and not yet completed on the loop.
std::size_t workers_pending_for(std::uint64_t key);

// Drops what is still to come for a key (the user went away, or may not
// have any more of its work done): its queued jobs never start, and the
// completions of those already running do not run.
void workers_cancel(std::uint64_t key);

// Jobs submitted and not yet completed on the loop.
std::size_t workers_pending();

// Waits until every submitted job has finished and runs the completions
// that are due. For tests, replay and shutdown paths that must not leave
// work behind.
void workers_drain();

// Stops the threads (running jobs finish; queued ones are dropped with their
// completions) and closes the pipe. The exit routine.
void workers_shutdown();

// Jobs completed on the loop and the time they took from submission to
// completion (queueing and hashing), for the metrics.
struct worker_latency {
    std::uint64_t jobs = 0;
    double seconds_total = 0;
};
const worker_latency& workers_latency();
