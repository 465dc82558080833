#include "core/workers.h"

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/ioset.h"
#include "core/logging.h"

namespace {

struct queued_job {
    std::uint64_t ticket;
    std::function<void()> work;
};

worker_latency latency;

// One submitted job as the loop sees it.
struct ticket_state {
    std::uint64_t key = 0;
    std::function<void()> done;
    std::chrono::steady_clock::time_point submitted{};
    bool finished = false;
    bool cancelled = false;
};

// Shared with the threads: guarded by mutex. Queued jobs wait per key, and
// the threads serve the keys in turn (one job of each key with work, round
// and round), so a key with many jobs queued delays another key's job by
// at most one job per thread, not by its whole queue.
struct shared_state {
    std::mutex mutex;
    std::condition_variable wake;       // a job was queued, or stop
    std::condition_variable finished;   // a job finished
    std::unordered_map<std::uint64_t, std::deque<queued_job>> queued;
    std::deque<std::uint64_t> turns;    // the keys with queued jobs, each once, next first
    std::vector<std::uint64_t> results; // finished tickets not yet seen by the loop
    std::size_t running = 0;
    bool stop = false;
};

// The loop's side.
struct pool_state {
    shared_state shared;
    std::vector<std::thread> threads;
    std::unordered_map<std::uint64_t, ticket_state> tickets;
    std::unordered_map<std::uint64_t, std::deque<std::uint64_t>> by_key;
    std::uint64_t next_ticket = 1;
    int pipe_read = -1;
    int pipe_write = -1;
    io_descriptor* watcher = nullptr;
};

std::unique_ptr<pool_state> pool;
bool exit_registered = false;
std::size_t key_limit = 0;   // jobs one key may have pending (0: any number)

void worker_main(shared_state* shared, int pipe_write)
{
    for (;;) {
        queued_job job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stop || !shared->turns.empty(); });
            if (shared->stop)
                return;
            std::uint64_t key = shared->turns.front();
            shared->turns.pop_front();
            auto it = shared->queued.find(key);
            job = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty())
                shared->queued.erase(it);
            else
                shared->turns.push_back(key);   // its next job waits for every other key's turn
            ++shared->running;
        }
        job.work();
        job.work = nullptr;   // release what the job held on this thread
        {
            std::lock_guard lock(shared->mutex);
            --shared->running;
            shared->results.push_back(job.ticket);
        }
        shared->finished.notify_all();
        // One byte wakes the loop; a full pipe already has it awake.
        char byte = 1;
        ssize_t ignored = ::write(pipe_write, &byte, 1);
        (void)ignored;
    }
}

// Runs the completions at the front of key's queue that are ready.
void deliver_key(std::uint64_t key)
{
    for (;;) {
        auto it = pool->by_key.find(key);
        if (it == pool->by_key.end())
            return;
        auto& queue = it->second;
        if (queue.empty()) {
            pool->by_key.erase(it);
            return;
        }
        auto t = pool->tickets.find(queue.front());
        if (t == pool->tickets.end() || !t->second.finished)
            return;
        std::function<void()> done = std::move(t->second.done);
        latency.jobs += 1;
        latency.seconds_total +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t->second.submitted).count();
        pool->tickets.erase(t);
        queue.pop_front();
        if (queue.empty())
            pool->by_key.erase(it);
        // The completion may submit or cancel: nothing above is held.
        if (done)
            done();
        if (!pool)
            return;
    }
}

void collect_results()
{
    std::vector<std::uint64_t> results;
    {
        std::lock_guard lock(pool->shared.mutex);
        results.swap(pool->shared.results);
    }
    std::vector<std::uint64_t> keys;
    for (std::uint64_t ticket : results) {
        auto t = pool->tickets.find(ticket);
        if (t == pool->tickets.end())
            continue;
        if (t->second.cancelled) {
            pool->tickets.erase(t);
            continue;
        }
        t->second.finished = true;
        keys.push_back(t->second.key);
    }
    for (std::uint64_t key : keys) {
        if (!pool)
            return;
        deliver_key(key);
    }
}

void on_pipe_readable(io_descriptor* fd)
{
    char bytes[256];
    while (::read(fd->fd, bytes, sizeof bytes) > 0) {
    }
    if (pool)
        collect_results();
}

} // namespace

void workers_init(unsigned threads)
{
    if (pool)
        return;
    unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0)
        cores = 1;
    if (threads > cores)
        threads = cores;
    pool = std::make_unique<pool_state>();
    if (threads > 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
            log_module(MAIN_LOG, LOG_ERROR, "Unable to create the worker pipe: %s; hashing runs inline.",
                       std::strerror(errno));
            threads = 0;
        } else {
            pool->pipe_read = fds[0];
            pool->pipe_write = fds[1];
            pool->watcher = ioset_add(pool->pipe_read);
            if (pool->watcher) {
                pool->watcher->is_connected = true;
                pool->watcher->reads_wanted = true;
                pool->watcher->on_readable = on_pipe_readable;
            }
        }
    }
    // The threads start with every signal blocked but those a thread's own
    // fault raises, so the signals the loop waits for always reach the
    // loop's thread: one taken by a worker would set its flag but leave the
    // loop asleep until some other wake-up.
    sigset_t all, saved;
    sigfillset(&all);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, own);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    for (unsigned i = 0; i < threads; ++i)
        pool->threads.emplace_back(worker_main, &pool->shared, pool->pipe_write);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!exit_registered) {
        exit_registered = true;
        register_exit_func(workers_shutdown);
    }
}

void workers_set_key_limit(std::size_t limit)
{
    key_limit = limit;
}

std::size_t workers_pending_for(std::uint64_t key)
{
    if (!pool)
        return 0;
    auto it = pool->by_key.find(key);
    return it == pool->by_key.end() ? 0 : it->second.size();
}

bool workers_submit(std::uint64_t key, std::function<void()> work, std::function<void()> done)
{
    if (!pool || pool->threads.empty()) {
        // Inline: nothing of this key can still be running.
        work();
        if (done)
            done();
        return true;
    }
    if (key_limit && workers_pending_for(key) >= key_limit)
        return false;
    std::uint64_t ticket = pool->next_ticket++;
    ticket_state& t = pool->tickets[ticket];
    t.key = key;
    t.done = std::move(done);
    t.submitted = std::chrono::steady_clock::now();
    pool->by_key[key].push_back(ticket);
    {
        std::lock_guard lock(pool->shared.mutex);
        auto& mine = pool->shared.queued[key];
        if (mine.empty())
            pool->shared.turns.push_back(key);
        mine.push_back({ticket, std::move(work)});
    }
    pool->shared.wake.notify_one();
    return true;
}

void workers_cancel(std::uint64_t key)
{
    if (!pool)
        return;
    // Jobs still queued never start; running ones finish unseen.
    std::vector<queued_job> dropped;
    {
        std::lock_guard lock(pool->shared.mutex);
        auto q = pool->shared.queued.find(key);
        if (q != pool->shared.queued.end()) {
            dropped.assign(std::make_move_iterator(q->second.begin()), std::make_move_iterator(q->second.end()));
            pool->shared.queued.erase(q);
            auto& turns = pool->shared.turns;
            turns.erase(std::remove(turns.begin(), turns.end(), key), turns.end());
        }
    }
    for (const queued_job& job : dropped)
        pool->tickets.erase(job.ticket);
    dropped.clear();   // what the jobs held goes with them, on this thread
    auto it = pool->by_key.find(key);
    if (it == pool->by_key.end())
        return;
    for (std::uint64_t ticket : it->second) {
        auto t = pool->tickets.find(ticket);
        if (t == pool->tickets.end())
            continue;
        if (t->second.finished) {
            pool->tickets.erase(t);
        } else {
            t->second.cancelled = true;
            t->second.done = nullptr;
        }
    }
    pool->by_key.erase(it);
}

std::size_t workers_pending()
{
    if (!pool)
        return 0;
    std::size_t n = 0;
    for (const auto& [ticket, t] : pool->tickets)
        if (!t.cancelled)
            ++n;
    return n;
}

void workers_drain()
{
    if (!pool || pool->threads.empty())
        return;
    {
        std::unique_lock lock(pool->shared.mutex);
        pool->shared.finished.wait(lock, [] { return pool->shared.turns.empty() && pool->shared.running == 0; });
    }
    collect_results();
}

void workers_shutdown()
{
    if (!pool)
        return;
    {
        std::lock_guard lock(pool->shared.mutex);
        pool->shared.stop = true;
        pool->shared.queued.clear();
        pool->shared.turns.clear();
    }
    pool->shared.wake.notify_all();
    for (std::thread& t : pool->threads)
        t.join();
    if (pool->watcher)
        ioset_close(pool->watcher, false);
    if (pool->pipe_read >= 0)
        ::close(pool->pipe_read);
    if (pool->pipe_write >= 0)
        ::close(pool->pipe_write);
    pool.reset();
}

const worker_latency& workers_latency()
{
    return latency;
}
