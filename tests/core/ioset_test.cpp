/*
 * Exercises the I/O set: a table of watched descriptors indexed by number, where each
 * io_descriptor carries flags (reads_wanted, reads_by_line, is_connected, at_eof), an input
 * buffer, an output queue and callbacks. Tests register a descriptor with ioset_add, set its flags
 * and on_readable, feed it through a socket pair or pipe, and run one pass of the event loop with
 * ioset_loop_once. The callback then pulls lines out with ioset_read_line or ioset_read_lines.
 * Output queued with ioset_queue_write goes out only during a loop pass or on close. The fixture
 * owns the socket pair and calls ioset_cleanup after every test, resetting the global
 * quit_services around each.
 */
#include "core/ioset.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/config.h"
#include "core/timeq.h"
#include "support/blackhole.h"
#include "support/time_limit.h"

namespace {

// What the line-mode owner saw.
struct line_log {
    // Every line or line piece handed to the callback, in order of delivery.
    std::vector<std::string> lines;
    // How many times on_readable was invoked, compared against the number of lines to show one
    // line per call.
    int calls = 0;
    int eof_calls = 0;
    // Largest piece ioset_read_line may return. A longer line is cut into pieces of at most this
    // size.
    std::size_t max = 512;
    // When set, the callback closes the descriptor right after taking its first line.
    bool close_on_first = false;
};

// Takes at most one line per call. At end of file it expects no line to remain, since a trailing
// partial line is never delivered.
void collect_lines(io_descriptor* fd)
{
    auto* log = static_cast<line_log*>(fd->context);
    ++log->calls;
    if (fd->at_eof) {
        ++log->eof_calls;
        std::string line;
        EXPECT_EQ(ioset_read_line(fd, line, log->max), 0u);
        return;
    }
    std::string line;
    // A zero result means no complete line or piece is waiting yet.
    if (ioset_read_line(fd, line, log->max))
        log->lines.push_back(line);
    if (log->close_on_first)
        ioset_close(fd, true);
}

// The same, taking every waiting line in one call.
line_log* batch_log = nullptr;
// ioset_read_lines passes no context to this callback, so the log reaches it through the global
// batch_log set by collect_batch. It returns true each time, yet the batch still stops after a
// close.
bool take_batch_line(io_descriptor* fd, std::string_view line)
{
    batch_log->lines.emplace_back(line);
    if (batch_log->close_on_first) {
        ioset_close(fd, true);
        // After ioset_close the record's input buffer still holds "one\ntwo\n", so its first byte
        // is 'o'.
        EXPECT_EQ(fd->input.buffer[0], 'o') << "a closed record stays readable";
    }
    return true;
}

void collect_batch(io_descriptor* fd)
{
    auto* log = static_cast<line_log*>(fd->context);
    ++log->calls;
    batch_log = log;
    // The end-of-file call is counted only when ioset_read_lines returns true and the descriptor
    // has reached end of file.
    if (ioset_read_lines(fd, log->max, take_batch_line) && fd->at_eof)
        ++log->eof_calls;
}

class IosetFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With SIGPIPE ignored, a write to a closed peer fails with an error instead of killing
        // the test process.
        std::signal(SIGPIPE, SIG_IGN);
        quit_services = 0;
        // pair_[0] is the end handed to the I/O set, and pair_[1] is the test's own peer end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    }
    void TearDown() override
    {
        // Clears the table first. Tests that let the set close pair_[0] store -1 there, so it is
        // not closed a second time.
        ioset_cleanup();
        for (int fd : pair_)
            if (fd >= 0)
                ::close(fd);
        quit_services = 0;
    }

    // Watches pair_[0] in line mode, reporting to log.
    io_descriptor* watch_lines(line_log& log)
    {
        io_descriptor* fd = ioset_add(pair_[0]);
        fd->reads_by_line = true;
        fd->reads_wanted = true;
        // Marking the socket connected skips the connect report that a fresh descriptor otherwise
        // gets on its first writable pass.
        fd->is_connected = true;
        fd->context = &log;
        fd->on_readable = collect_lines;
        return fd;
    }

    void send(const std::string& text)
    {
        // Asserts that the whole text went out in one write, which is why small texts are used
        // with the socket pair.
        ASSERT_EQ(::write(pair_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    int pair_[2] = {-1, -1};
};

TEST_F(IosetFixture, DescriptorTable)
{
    // -1 is refused and leaves the table with no slots.
    EXPECT_EQ(ioset_add(-1), nullptr);
    EXPECT_EQ(ioset_slot_count(), 0u);
    int ten = dup2(pair_[0], 10);
    ASSERT_EQ(ten, 10);
    io_descriptor* fd = ioset_add(10);
    ASSERT_NE(fd, nullptr);
    // Adding descriptor 10 grows the table to 18 slots, and only slot 10 is occupied.
    EXPECT_EQ(ioset_slot_count(), 18u);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(ioset_find(i) != nullptr, i == 10) << i;
    // ioset_add switches the descriptor to non-blocking mode.
    EXPECT_TRUE(fcntl(10, F_GETFL) & O_NONBLOCK);
    // A new record starts with every flag false.
    EXPECT_FALSE(fd->is_connected || fd->reads_wanted || fd->reads_by_line || fd->at_eof);
    // With true the OS descriptor is closed as well, which the failing fcntl below confirms.
    ioset_close_fd(10, true);
    EXPECT_EQ(ioset_find(10), nullptr);
    EXPECT_EQ(fcntl(10, F_GETFL), -1) << "closed";

    // Not an open descriptor: refused rather than watched forever.
    EXPECT_EQ(ioset_add(ten), nullptr);
}

TEST_F(IosetFixture, LineDelivery)
{
    struct row {
        const char* what;
        std::vector<std::string> chunks;  // each sent, then one pass
        std::size_t max;
        std::vector<std::vector<std::string>> after_pass;  // lines seen after each pass
    };
    // 699 'a' plus the newline make 700 bytes.
    const std::string long_line = std::string(699, 'a') + "\n";
    // A line is delivered only once its newline arrives. With max 512, the 700-byte line becomes a
    // 512-byte piece without newline, then 187 'a' plus newline (512 + 187 + 1 = 700).
    const row rows[] = {
        {"line split over two reads", {"PING :x", "yz\r\n"}, 512, {{}, {"PING :xyz\r\n"}}},
        {"two lines in one read", {"A\nB\n"}, 512, {{"A\n", "B\n"}}},
        {"700 bytes with max 512", {long_line}, 512,
         {{std::string(512, 'a'), std::string(187, 'a') + "\n"}}},
        {"empty lines", {"\n\n"}, 512, {{"\n", "\n"}}},
    };
    for (const auto& r : rows) {
        line_log log;
        log.max = r.max;
        watch_lines(log);
        for (std::size_t i = 0; i < r.chunks.size(); ++i) {
            send(r.chunks[i]);
            // One pass, waiting at most 1000 ms for activity.
            ioset_loop_once(1000);
            EXPECT_EQ(log.lines, r.after_pass[i]) << r.what << " pass " << i;
        }
        // collect_lines takes one line per call, so the loop must call it again for each line
        // still buffered, as in the two-line row.
        EXPECT_EQ(log.calls, static_cast<int>(log.lines.size())) << r.what;
        // false removes the record but leaves pair_[0] open, so the next row can watch it again.
        ioset_close_fd(pair_[0], false);
    }
}

TEST_F(IosetFixture, BatchReadingCutsLinesAsOneAtATime)
{
    // Both owners read the same stream: a line split between reads, long
    // lines cut at the maximum (one of them split mid-piece between reads),
    // and hundreds of reads through the same input buffer.
    std::vector<std::string> chunks = {"PING :x", "yz\r\nA\nB\n\n", std::string(699, 'a') + "\nshort\n",
                                       std::string(300, 'b'), std::string(400, 'b') + "\n"};
    // Lengths are 100 + (7i mod 900), so from 100 to 999 bytes. Those above the 512 maximum are
    // cut into two pieces, giving each chunk two or three lines.
    for (int i = 0; i < 300; ++i)
        chunks.push_back(std::string(static_cast<std::size_t>(100 + i * 7 % 900), 'c') + "\nnext line " +
                         std::to_string(i) + "\n");
    std::vector<std::string> seen[2];
    for (int batch = 0; batch < 2; ++batch) {
        line_log log;
        io_descriptor* fd = watch_lines(log);
        if (batch)
            fd->on_readable = collect_batch;
        for (const std::string& chunk : chunks) {
            send(chunk);
            ioset_loop_once(1000);
        }
        seen[batch] = log.lines;
        ioset_close_fd(pair_[0], false);
    }
    // Batch reading must yield exactly the pieces that one-at-a-time reading gives, including the
    // 700-byte 'b' line that arrives across two reads.
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[0].size(), 749u);

    // Closing from inside stops the batch; the record is still readable.
    line_log log;
    log.close_on_first = true;
    io_descriptor* fd = watch_lines(log);
    fd->on_readable = collect_batch;
    send("one\ntwo\n");
    ioset_loop_once(1000);
    EXPECT_EQ(log.lines, std::vector<std::string>{"one\n"});
    EXPECT_EQ(ioset_find(pair_[0]), nullptr);
    // ioset_close with true already closed the descriptor, so TearDown must not close it again.
    pair_[0] = -1;
}

TEST_F(IosetFixture, EndOfFileWithPartialLine)
{
    line_log log;
    io_descriptor* fd = watch_lines(log);
    // "partial" has no newline, and closing the peer makes the next reads hit end of file.
    send("complete\npartial");
    ::close(pair_[1]);
    pair_[1] = -1;
    ioset_loop_once(1000);
    ioset_loop_once(1000);
    // The trailing partial text is dropped and never delivered as a line.
    EXPECT_EQ(log.lines, std::vector<std::string>{"complete\n"});
    EXPECT_EQ(log.eof_calls, 1);
    EXPECT_TRUE(fd->at_eof);
    // Reaching end of file clears reads_wanted, so the descriptor stops being polled.
    EXPECT_FALSE(fd->reads_wanted);
    // Nothing is watched any more: a further pass just times out.
    ioset_loop_once(10);
    EXPECT_EQ(log.eof_calls, 1);
}

TEST_F(IosetFixture, ClosingFromInsideOnReadable)
{
    line_log log;
    log.close_on_first = true;
    io_descriptor* fd = watch_lines(log);
    // Queued before any data arrives. Only the close inside the callback can write it, since this
    // pass is spent on reading.
    ioset_queue_write(fd, "queued\n");
    send("one\ntwo\n");
    ioset_loop_once(1000);
    EXPECT_EQ(log.lines, std::vector<std::string>{"one\n"});
    EXPECT_EQ(ioset_find(pair_[0]), nullptr);
    // The queued output was flushed by the close itself, once.
    char buf[64];
    // Exactly the 7 bytes of "queued\n" arrive, with no second copy.
    EXPECT_EQ(::read(pair_[1], buf, sizeof buf), 7);
    pair_[0] = -1;  // closed by the owner
}

TEST_F(IosetFixture, OutputQueueGrowthAndWrapping)
{
    // A ring buffer: get is the read index, put the write index, and size the capacity.
    io_queue q;
    q.init(IOSET_QUEUE_INITIAL);
    std::string five_k(5000, 'x');
    q.append(five_k.data(), five_k.size());
    // Appending 5000 bytes grows the buffer to 8192 bytes.
    EXPECT_EQ(q.size, 8192u);
    EXPECT_EQ(q.used(), 5000u);

    // Wrapped contents survive growth in order.
    io_queue w;
    w.init(8);
    w.append("abcdef", 6);
    // Setting get to 5 marks "abcde" as consumed, leaving only "f" in the queue.
    w.get = 5;  // consumed "abcde"
    // These bytes run past the end of the 8-byte buffer and continue at its start, so put ends up
    // below get.
    w.append("ghij", 4);  // wraps: f g | h i j
    EXPECT_LT(w.put, w.get);
    // The 11 bytes no longer fit in 8, so the queue must grow and copy both wrapped parts in
    // order.
    w.append("klmnop", 6);
    // Reading used() bytes straight from get only works because growth laid the contents out
    // contiguously again.
    EXPECT_EQ(std::string(w.buffer.get() + w.get, w.used()), "fghijklmnop");
}

TEST_F(IosetFixture, WritesHappenInTheLoopAndConnectIsReported)
{
    io_descriptor* fd = ioset_add(pair_[0]);
    // Static so that the capture-less lambda, which must convert to a function pointer, can reach
    // it.
    static int connect_error = -1;
    // is_connected is left false, so the first writable pass reports the connect with error 0 and
    // sets the flag.
    fd->on_connect = [](io_descriptor*, int error) { connect_error = error; };
    // 300000 bytes exceed the socket buffer, so the data has to go out over several passes while
    // the test drains the peer.
    std::string big(300000, 'z');
    ioset_queue_write(fd, big);
    char buf[4096];
    EXPECT_EQ(::recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT), -1) << "nothing written before the loop";
    std::size_t got = 0;
    for (int pass = 0; pass < 1000 && got < big.size(); ++pass) {
        ioset_loop_once(1000);
        ssize_t n;
        while ((n = ::recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, big.size());
    EXPECT_EQ(connect_error, 0);
    EXPECT_TRUE(fd->is_connected);
}

TEST_F(IosetFixture, BurstsAreReadInLargeChunks)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A 1 MiB pipe lets the whole 512 KiB burst be written at once, before any pass runs.
    ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 0);
    line_log log;
    io_descriptor* fd = ioset_add(p[0]);
    fd->reads_by_line = fd->reads_wanted = fd->is_connected = true;
    fd->context = &log;
    fd->on_readable = collect_lines;
    std::string burst;
    while (burst.size() < 512 * 1024)
        burst += ":nick NICK other 1234567890\r\n";
    ASSERT_EQ(::write(p[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    ioset_loop_once(1000);
    std::size_t first = 0;
    for (const auto& l : log.lines)
        first += l.size();
    EXPECT_GE(first, IOSET_READ_CHUNK) << "one pass reads at least a chunk";
    int passes = 1;
    for (; passes < 100; ++passes) {
        std::size_t total = 0;
        for (const auto& l : log.lines)
            total += l.size();
        if (total >= burst.size())
            break;
        ioset_loop_once(1000);
    }
    // At most burst / IOSET_READ_CHUNK + 1 passes, so every pass reads a full chunk rather than a
    // few lines.
    EXPECT_LE(passes, static_cast<int>(burst.size() / IOSET_READ_CHUNK) + 1);
    ioset_close(fd, true);
    ::close(p[1]);
}

TEST_F(IosetFixture, LineWithoutNewlineIsBounded)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    // Non-blocking, so the write loop stops when the pipe is full and lets the loop drain it.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    line_log log;
    io_descriptor* fd = ioset_add(p[0]);
    fd->reads_by_line = fd->reads_wanted = fd->is_connected = true;
    fd->context = &log;
    fd->on_readable = collect_lines;
    std::string junk(64 * 1024, 'j');
    std::size_t sent = 0;
    // Feeds at least three times IOSET_MAX_PENDING_LINE bytes without a single newline.
    for (int pass = 0; pass < 200 && sent < 3 * IOSET_MAX_PENDING_LINE; ++pass) {
        ssize_t n;
        while ((n = ::write(p[1], junk.data(), junk.size())) > 0)
            sent += static_cast<std::size_t>(n);
        ioset_loop_once(1000);
    }
    ASSERT_GE(sent, 3 * IOSET_MAX_PENDING_LINE);
    // The input buffer stays below four times that limit, because newline-less data is handed out
    // in pieces instead of piling up.
    EXPECT_LT(fd->input.size, 4 * IOSET_MAX_PENDING_LINE);
    EXPECT_FALSE(log.lines.empty());
    for (const auto& l : log.lines)
        EXPECT_EQ(l.size(), 512u);
    ioset_close(fd, true);
    ::close(p[1]);
}

TEST_F(IosetFixture, DeadPeerDoesNotSpinTheLoop)
{
    io_descriptor* fd = ioset_add(pair_[0]);
    fd->is_connected = true;
    ::close(pair_[1]);
    pair_[1] = -1;
    ioset_queue_write(fd, "to nobody\n");
    ioset_loop_once(1000);
    EXPECT_TRUE(fd->output.empty()) << "undeliverable output is dropped, not retried forever";
}

TEST_F(IosetFixture, CloseNeverHangsOnAPeerThatStoppedReading)
{
    // The number is kept because the record is gone after the close, but the descriptor must still
    // be checked.
    const int closed = pair_[0];
    io_descriptor* fd = ioset_add(closed);
    fd->is_connected = true;
    // 8 MiB is far more than the socket buffers hold, and the peer never reads, so the close
    // cannot flush all of it.
    std::string big(8 * 1024 * 1024, 'q');
    ioset_queue_write(fd, big);
    // The close runs on a helper thread so that a close that hangs fails
    // the test instead of the suite; should the limit pass, shutting the
    // peer down makes the writes fail and lets the thread end.
    std::atomic<bool> done{false};
    std::thread closer([&] {
        ioset_close(fd, true);
        done = true;
    });
    bool returned = test_support::wait_until([&] { return done.load(); });
    if (!returned)
        ::shutdown(pair_[1], SHUT_RDWR);
    closer.join();
    pair_[0] = -1;
    EXPECT_TRUE(returned) << "the close waited on a peer that never reads";
    EXPECT_EQ(ioset_find(closed), nullptr);
    errno = 0;
    // EBADF shows the OS descriptor really was closed.
    EXPECT_EQ(::fcntl(closed, F_GETFD), -1) << "descriptor " << closed << " left open";
    EXPECT_EQ(errno, EBADF);
}

TEST_F(IosetFixture, DescriptorsAboveTheSelectLimitWork)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The test needs a descriptor above FD_SETSIZE, which a select fd_set cannot hold, so it is
    // skipped when the process limit is too low.
    if (lim.rlim_cur <= FD_SETSIZE + 10)
        GTEST_SKIP() << "descriptor limit too low";
    int high = dup2(pair_[0], FD_SETSIZE + 5);
    ASSERT_EQ(high, FD_SETSIZE + 5);
    line_log log;
    io_descriptor* fd = ioset_add(high);
    ASSERT_NE(fd, nullptr);
    fd->reads_by_line = fd->reads_wanted = fd->is_connected = true;
    fd->context = &log;
    fd->on_readable = collect_lines;
    send("high\n");
    ioset_loop_once(1000);
    EXPECT_EQ(log.lines, std::vector<std::string>{"high\n"});
    ioset_close(fd, true);
}

TEST_F(IosetFixture, ConnectTriesEveryAddress)
{
    // A listener on the IPv6 loopback only: "localhost" may resolve to
    // 127.0.0.1 first, which refuses, and the connection must still be made.
    int lst = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(lst, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int one = 1;
    setsockopt(lst, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(lst);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(::listen(lst, 4), 0);
    socklen_t len = sizeof a;
    // The bind used port 0, so getsockname supplies the port the kernel picked.
    getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    unsigned port = ntohs(a.sin6_port);

    for (const char* host : {"::1", "localhost"}) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        bool has_v6 = false;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
            for (addrinfo* ai = res; ai; ai = ai->ai_next)
                has_v6 |= ai->ai_family == AF_INET6;
            freeaddrinfo(res);
        }
        // Hosts that resolve to no IPv6 address could never reach this listener, so they are
        // skipped.
        if (!has_v6)
            continue;
        io_descriptor* fd = ioset_connect_host(nullptr, 0, host, port, true, nullptr, nullptr);
        ASSERT_NE(fd, nullptr) << host;
        EXPECT_TRUE(fd->is_connected);
        // Accepting proves the connection arrived at the IPv6 listener.
        int conn = ::accept(lst, nullptr, nullptr);
        EXPECT_GE(conn, 0);
        ::close(conn);
        ioset_close(fd, true);
    }
    ::close(lst);

    // Nothing listens any more: refused quietly, nothing left in the table.
    std::size_t before = ioset_slot_count();
    EXPECT_EQ(ioset_connect_host(nullptr, 0, "::1", port, true, nullptr, nullptr), nullptr);
    EXPECT_EQ(ioset_connect_host(nullptr, 0, "no-such-host.invalid", port, true, nullptr, nullptr), nullptr);
    // Scans up to the larger slot count, so a failed attempt that grew the table is still checked
    // for leftover records.
    for (std::size_t i = 0; i < std::max(before, ioset_slot_count()); ++i) {
        EXPECT_EQ(ioset_find(static_cast<int>(i)), nullptr) << i;
    }
}

// A blocking connect to a peer that never answers gives up after the
// bound, with or without a signal (one that asks for nothing) arriving
// meanwhile; it never waits for the kernel's own time-out of minutes.
void ignore_signal(int) {}

TEST_F(IosetFixture, BlockingConnectIsBounded)
{
    test_support::blackhole_port hole;
    struct sigaction sa{}, old{};
    // sa_flags is left zero (no SA_RESTART), so the signal interrupts a blocking call instead of
    // restarting it quietly.
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    int saved_bound = ioset_connect_timeout_ms;
    // The bound is set to 600 ms for the test and restored afterwards.
    ioset_connect_timeout_ms = 600;
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "quiet");
        pthread_t self = pthread_self();
        std::thread poker;
        if (interrupt)
            poker = std::thread([self] {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                pthread_kill(self, SIGUSR1);
            });
        io_connect_error error;
        auto began = std::chrono::steady_clock::now();
        io_descriptor* fd = ioset_connect_host(nullptr, 0, "127.0.0.1", static_cast<unsigned>(hole.port()), true,
                                               nullptr, nullptr, &error);
        auto took = std::chrono::steady_clock::now() - began;
        if (poker.joinable())
            poker.join();
        EXPECT_EQ(fd, nullptr);
        EXPECT_EQ(error.code, ETIMEDOUT);
        EXPECT_EQ(error.text, std::strerror(ETIMEDOUT));
        // At least 500 ms shows that the interruption did not cut the wait short.
        EXPECT_GE(took, std::chrono::milliseconds(500));
        // Far below the system's own connect time-out of minutes.
        EXPECT_LT(took, test_support::scaled(std::chrono::seconds(30)));
    }
    ioset_connect_timeout_ms = saved_bound;
    sigaction(SIGUSR1, &old, nullptr);

    // Failures name their cause: the resolver's own text for a name that
    // does not resolve.
    io_connect_error error;
    EXPECT_EQ(ioset_connect_host(nullptr, 0, "no-such-host.invalid", 6667, true, nullptr, nullptr, &error), nullptr);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // Gets the resolver's own error for the same name, to compare with what the connect reported.
    int gai = getaddrinfo("no-such-host.invalid", "6667", &hints, &res);
    if (res)
        freeaddrinfo(res);
    ASSERT_NE(gai, 0);
    // EAI_SYSTEM puts the cause in errno, so that code and text cannot be compared directly.
    if (gai != EAI_SYSTEM) {
        EXPECT_EQ(error.code, gai);
        EXPECT_EQ(error.text, gai_strerror(gai));
    }
}

// The loop must not sleep through a signal: a request left by a handler is
// acted on as soon as the wait is interrupted, even with nothing to wait for.
void set_quit(int) { quit_services = 1; }

TEST_F(IosetFixture, SignalEndsAnUnboundedWaitAtOnce)
{
    // No timed events are pending, so the loop has no timeout and only the signal can end its
    // wait.
    ASSERT_EQ(timeq_count(), 0u);
    struct sigaction sa{}, old{};
    sa.sa_handler = set_quit;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    itimerval t{};
    t.it_value.tv_usec = 50000;
    t.it_interval.tv_usec = 50000;  // repeats, should the first one be missed
    // Arms a 50 ms real-time timer that delivers SIGALRM to set_quit.
    setitimer(ITIMER_REAL, &t, nullptr);
    // Returns once the handler has set quit_services.
    ioset_loop();  // no descriptors, no events: blocks until the signal
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(quit_services, 1);
}

TEST_F(IosetFixture, TimedEventsBoundTheWait)
{
    // Static for the same reason as connect_error: the event lambda captures nothing.
    static bool ran = false;
    ran = false;
    current_time = std::time(nullptr);
    // current_time is set to now, so the event falls due one second later.
    timeq_schedule(current_time + 1, [](void*) { ran = true; }, nullptr);
    for (int i = 0; i < 5 && !ran; ++i)
        ioset_loop_once(-1);  // unbounded but for the event
    EXPECT_TRUE(ran);
}

} // namespace
