#include "core/ioset.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/config.h"
#include "core/runtime.h"
#include "core/logging.h"
#include "core/log_pending.h"
#include "core/timeq.h"

// ---------------------------------------------------------------------------
// io_queue

void io_queue::init(std::size_t initial)
{
    buffer = std::make_unique<char[]>(initial);
    size = initial;
    get = put = 0;
}

void io_queue::resize(std::size_t new_size)
{
    std::size_t n = used();
    auto fresh = std::make_unique<char[]>(new_size);
    if (put >= get) {
        std::memcpy(fresh.get(), buffer.get() + get, n);
    } else {
        std::size_t first = size - get;
        std::memcpy(fresh.get(), buffer.get() + get, first);
        std::memcpy(fresh.get() + first, buffer.get(), put);
    }
    buffer = std::move(fresh);
    size = new_size;
    get = 0;
    put = n;
}

void io_queue::reserve_more(std::size_t more)
{
    if (size == 0)
        init(IOSET_QUEUE_INITIAL);
    if (free_space() >= more)
        return;
    std::size_t n = used();
    std::size_t new_size = size;
    while (n + more >= new_size)
        new_size *= 2;
    resize(new_size);
}

void io_queue::append(const char* bytes, std::size_t length)
{
    if (length == 0)
        return;
    reserve_more(length);
    std::size_t first = std::min(length, size - put);
    std::memcpy(buffer.get() + put, bytes, first);
    if (first < length)
        std::memcpy(buffer.get(), bytes + first, length - first);
    put = (put + length) % size;
}

namespace {

// ---------------------------------------------------------------------------
// The descriptor table

std::vector<std::unique_ptr<io_descriptor>> table;
// Records closed during a loop pass: kept until the pass ends so that the
// loop can still compare against them safely.
std::vector<std::unique_ptr<io_descriptor>> graveyard;
bool in_pass = false;
ioset_uplink_handler uplink;

void bury(std::unique_ptr<io_descriptor> rec)
{
    if (in_pass)
        graveyard.push_back(std::move(rec));
}

bool still_watched(const io_descriptor* rec)
{
    return rec->fd >= 0 && static_cast<std::size_t>(rec->fd) < table.size() && table[rec->fd].get() == rec;
}

bool is_socket(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Offset (from get) one past the first newline at or after offset `from`;
// 0 when there is none.
std::size_t scan_line(const io_queue& q, std::size_t from)
{
    std::size_t n = q.used();
    while (from < n) {
        std::size_t pos = (q.get + from) % q.size;
        std::size_t stretch = std::min(n - from, q.size - pos);
        const void* hit = std::memchr(q.buffer.get() + pos, '\n', stretch);
        if (hit)
            return from + static_cast<std::size_t>(static_cast<const char*>(hit) - (q.buffer.get() + pos)) + 1;
        from += stretch;
    }
    return 0;
}

void update_line_length(io_descriptor* rec, std::size_t scanned)
{
    rec->line_length = scan_line(rec->input, scanned);
    if (rec->line_length == 0 && rec->input.used() >= IOSET_MAX_PENDING_LINE)
        rec->line_length = rec->input.used();
}

// Fills iov with the (at most two) stretches of queued bytes.
int queued_stretches(const io_queue& q, iovec* iov)
{
    if (q.empty())
        return 0;
    if (q.put > q.get) {
        iov[0] = {q.buffer.get() + q.get, q.put - q.get};
        return 1;
    }
    iov[0] = {q.buffer.get() + q.get, q.size - q.get};
    if (q.put == 0)
        return 1;
    iov[1] = {q.buffer.get(), q.put};
    return 2;
}

// Fills iov with the (at most two) stretches of free space.
int free_stretches(const io_queue& q, iovec* iov)
{
    if (q.put >= q.get) {
        std::size_t tail = q.size - q.put - (q.get == 0 ? 1 : 0);
        int n = 0;
        if (tail > 0)
            iov[n++] = {q.buffer.get() + q.put, tail};
        if (q.get > 1)
            iov[n++] = {q.buffer.get(), q.get - 1};
        return n;
    }
    if (q.get - q.put > 1) {
        iov[0] = {q.buffer.get() + q.put, q.get - q.put - 1};
        return 1;
    }
    return 0;
}

// One write of what is queued. Returns the bytes written, or -1 with errno
// set (EAGAIN when the peer is not ready).
ssize_t write_queued(io_descriptor* rec, bool socket)
{
    iovec iov[2];
    int count = queued_stretches(rec->output, iov);
    if (count == 0)
        return 0;
    // Audit entries reach their files before any effect of their commands
    // leaves.
    log_flush_pending();
    ssize_t n;
    do {
        if (socket) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
            n = ::sendmsg(rec->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            n = ::writev(rec->fd, iov, count);
        }
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        io_queue& q = rec->output;
        q.get = (q.get + static_cast<std::size_t>(n)) % q.size;
        if (q.empty())
            q.get = q.put = 0;
    }
    return n;
}

void ioset_flush_some(io_descriptor* rec)
{
    ssize_t n = write_queued(rec, is_socket(rec->fd));
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return;
    int e = errno;
    log_module(MAIN_LOG, LOG_ERROR, "write() on fd %d error %d: %s", rec->fd, e, std::strerror(e));
    // The peer is gone for good (EPIPE, ECONNRESET, ...): what is queued can
    // never be delivered, and keeping it would make every later wait report
    // the descriptor writable again at once.
    rec->output.get = rec->output.put = 0;
}

// Best effort to send what is still queued when a descriptor is closed,
// never blocking for longer than IOSET_CLOSE_FLUSH_MS.
void flush_for_close(io_descriptor* rec)
{
    if (rec->output.empty())
        return;
    bool socket = is_socket(rec->fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IOSET_CLOSE_FLUSH_MS);
    int e = 0;
    while (!rec->output.empty()) {
        ssize_t n = write_queued(rec, socket);
        if (n > 0)
            continue;
        e = errno;
        if (n == 0 || (e != EAGAIN && e != EWOULDBLOCK))
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            e = ETIMEDOUT;
            break;
        }
        pollfd p{rec->fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            e = errno;
            break;
        }
    }
    if (!rec->output.empty())
        log_module(MAIN_LOG, LOG_WARNING, "Dropped %zu unsent bytes while closing fd %d: %s", rec->output.used(),
                   rec->fd, std::strerror(e));
}

// Makes room for a read of IOSET_READ_CHUNK bytes in a line-mode input.
void prepare_read_room(io_queue& q)
{
    if (q.size == 0)
        q.init(IOSET_QUEUE_INITIAL);
    if (q.empty()) {
        q.get = q.put = 0;
    } else if (q.put > q.get && q.get > 0 && q.size - q.put <= IOSET_READ_CHUNK) {
        // What is left is the start of a line: moved to the front, so that
        // the read lands after it and the waiting lines stay in one stretch
        // (ioset_read_lines hands them over as views).
        std::size_t n = q.used();
        std::memmove(q.buffer.get(), q.buffer.get() + q.get, n);
        q.get = 0;
        q.put = n;
    }
    q.reserve_more(IOSET_READ_CHUNK);
}

// End of file (or a broken link) on a line-mode descriptor: the owner
// hears of it once through on_readable.
void report_eof(io_descriptor* rec)
{
    rec->at_eof = true;
    rec->reads_wanted = false;
    if (rec->on_readable)
        rec->on_readable(rec);
}

// n bytes were read into input at put: hands the complete lines to the
// owner while it takes them.
void deliver_lines(io_descriptor* rec, std::size_t n)
{
    io_queue& q = rec->input;
    std::size_t before = q.used();
    q.put = (q.put + n) % q.size;
    if (rec->line_length == 0)
        update_line_length(rec, before);
    while (rec->reads_wanted && rec->line_length > 0 && rec->on_readable) {
        std::size_t waiting = q.used();
        rec->on_readable(rec);
        if (!still_watched(rec))
            return;
        // An owner that takes nothing would be called forever.
        if (q.used() == waiting)
            break;
    }
}

// The read step of a line-mode descriptor.
void read_into_input(io_descriptor* rec)
{
    io_queue& q = rec->input;
    prepare_read_room(q);
    iovec iov[2];
    int count = free_stretches(q, iov);
    // Into the tail only while that keeps the waiting bytes in one stretch.
    if (count == 2 && q.put >= q.get && iov[0].iov_len >= IOSET_READ_CHUNK)
        count = 1;
    ssize_t n;
    do
        n = ::readv(rec->fd, iov, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return;
        log_module(MAIN_LOG, LOG_ERROR, "Unexpected read() error %d on fd %d: %s", e, rec->fd, std::strerror(e));
        n = 0;
    }
    if (n == 0) {
        report_eof(rec);
        return;
    }
    deliver_lines(rec, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------
// Descriptors with a transport

// The transport broke (or the peer failed its checks): nothing queued may
// go out any more, and the owner hears of it as an end of file.
void transport_failed(io_descriptor* rec)
{
    rec->output.get = rec->output.put = 0;
    report_eof(rec);
}

// Largest piece offered to the transport at once: one TLS record.
constexpr std::size_t TRANSPORT_WRITE_PIECE = 16 * 1024;

// Writes what is queued until the transport takes no more. False when the
// transport failed (the owner has been told).
bool transport_flush(io_descriptor* rec)
{
    io_queue& q = rec->output;
    if (!q.empty())
        log_flush_pending();
    while (!q.empty()) {
        // The first stretch only grows while it waits (appends land after
        // it; a resize makes all of it one stretch), so a call after AGAIN
        // offers at least what the one before did.
        std::size_t stretch = q.put > q.get ? q.put - q.get : q.size - q.get;
        long n = rec->transport->write(q.buffer.get() + q.get, std::min(stretch, TRANSPORT_WRITE_PIECE));
        if (n == io_transport::AGAIN)
            return true;
        if (n <= 0) {
            transport_failed(rec);
            return false;
        }
        q.get = (q.get + static_cast<std::size_t>(n)) % q.size;
        if (q.empty())
            q.get = q.put = 0;
    }
    return true;
}

// Reads through the transport (at most a chunk a pass; what the transport
// holds back is seen by the next pass) and delivers the lines.
void transport_read(io_descriptor* rec)
{
    std::size_t taken = 0;
    while (rec->reads_wanted && taken < IOSET_READ_CHUNK) {
        io_queue& q = rec->input;
        prepare_read_room(q);
        iovec iov[2];
        int count = free_stretches(q, iov);
        if (count == 0)
            return;
        long n = rec->transport->read(static_cast<char*>(iov[0].iov_base), iov[0].iov_len);
        if (n == io_transport::AGAIN)
            return;
        if (n == 0) {
            report_eof(rec);
            return;
        }
        if (n < 0) {
            transport_failed(rec);
            return;
        }
        taken += static_cast<std::size_t>(n);
        deliver_lines(rec, static_cast<std::size_t>(n));
        if (!still_watched(rec))
            return;
    }
}

// A ready descriptor with a transport: the handshake first, then both
// directions on every wake-up (a TLS read may need the socket writable and
// a write may need it readable, as in a renegotiation).
void service_transport(io_descriptor* rec, short revents)
{
    if (revents & POLLNVAL) {
        log_module(MAIN_LOG, LOG_ERROR, "Unexpected read() error %d on fd %d: %s", EBADF, rec->fd,
                   std::strerror(EBADF));
        rec->is_connected = true;
        transport_failed(rec);
        return;
    }
    if (!rec->is_connected) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(rec->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        rec->is_connected = true;
        if (rec->on_connect) {
            rec->on_connect(rec, err);
            if (!still_watched(rec))
                return;
        }
    }
    io_transport& t = *rec->transport;
    if (!t.established()) {
        int r = t.handshake();
        if (r < 0) {
            transport_failed(rec);
            return;
        }
        if (r == 0)
            return;
    }
    if (rec->reads_wanted) {
        transport_read(rec);
        if (!still_watched(rec))
            return;
    }
    if (!rec->output.empty())
        transport_flush(rec);
}

// Closing a descriptor with a transport: what is queued goes out as far as
// the peer takes it within IOSET_CLOSE_FLUSH_MS, then the goodbye.
void flush_transport_for_close(io_descriptor* rec)
{
    io_transport& t = *rec->transport;
    if (!t.established()) {
        rec->output.get = rec->output.put = 0;   // never sent before the peer is verified
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IOSET_CLOSE_FLUSH_MS);
    io_queue& q = rec->output;
    while (!q.empty()) {
        std::size_t stretch = q.put > q.get ? q.put - q.get : q.size - q.get;
        long n = t.write(q.buffer.get() + q.get, std::min(stretch, TRANSPORT_WRITE_PIECE));
        if (n > 0) {
            q.get = (q.get + static_cast<std::size_t>(n)) % q.size;
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (n != io_transport::AGAIN || left.count() <= 0)
            break;
        pollfd p{rec->fd, t.poll_events(false, true), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
    }
    if (!q.empty()) {
        log_module(MAIN_LOG, LOG_WARNING, "Dropped %zu unsent bytes while closing fd %d", q.used(), rec->fd);
        q.get = q.put = 0;
    }
    t.shutdown();
}

void service(io_descriptor* rec, short revents, short events)
{
    if (rec->transport) {
        service_transport(rec, revents);
        return;
    }
    if ((events & POLLIN) && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
        if (revents & POLLNVAL) {
            // Closed behind our back: report it as end of file once.
            log_module(MAIN_LOG, LOG_ERROR, "Unexpected read() error %d on fd %d: %s", EBADF, rec->fd,
                       std::strerror(EBADF));
            rec->at_eof = true;
            rec->reads_wanted = false;
            rec->output.get = rec->output.put = 0;
            rec->is_connected = true;
            if (rec->on_readable)
                rec->on_readable(rec);
            return;
        }
        if (rec->reads_by_line)
            read_into_input(rec);
        else if (rec->on_readable)
            rec->on_readable(rec);
        if (!still_watched(rec))
            return;
    }
    if ((events & POLLOUT) && (revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) {
        if (!rec->is_connected) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(rec->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
            rec->is_connected = true;
            if (rec->on_connect) {
                rec->on_connect(rec, err);
                if (!still_watched(rec))
                    return;
            }
        }
        if (revents & POLLNVAL)
            rec->output.get = rec->output.put = 0;
        else if (!rec->output.empty())
            ioset_flush_some(rec);
    }
}

int wait_timeout_ms()
{
    if (timeq_count() == 0)
        return -1;
    // Measured against the system clock: the pass that just ended may have
    // taken a while (a database write) since current_time was set.
    std::time_t delta = timeq_next_time() - std::time(nullptr);
    if (delta <= 0)
        return 0;
    if (delta > INT_MAX / 1000)
        return INT_MAX / 1000 * 1000;
    return static_cast<int>(delta) * 1000;
}

// The request signals stay blocked from the request check until the wait
// begins; ppoll unblocks them atomically, so a signal that arrives in
// between still interrupts the wait instead of waiting for a wake-up.
struct request_signals {
    sigset_t saved;
    request_signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGQUIT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, &saved);
    }
    ~request_signals() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};

// One pass: act on pending requests, wait, service the ready descriptors,
// run due timed events, act on the requests again. False once the quit
// flag is set.
bool run_pass(int max_wait_ms)
{
    in_pass = true;
    struct pass_end {
        ~pass_end()
        {
            graveyard.clear();
            in_pass = false;
            log_flush_pending();
        }
    } end;

    std::vector<pollfd> fds;
    std::vector<io_descriptor*> recs;
    std::vector<std::size_t> pending;   // entries of fds whose transport holds text
    int ready, err;
    {
        request_signals blocked;
        if (!daemon_service_requests())
            return false;

        for (auto& slot : table) {
            io_descriptor* rec = slot.get();
            if (!rec)
                continue;
            short events = 0;
            if (rec->transport) {
                if (rec->is_connected)
                    events = rec->transport->poll_events(rec->reads_wanted, !rec->output.empty());
                else
                    events = POLLOUT;
                // Text the transport already holds: no wait, and serviced
                // as if the socket were readable.
                if (rec->reads_wanted && rec->transport->has_pending()) {
                    pending.push_back(fds.size());
                    events |= POLLIN;
                }
            } else {
                if (rec->reads_wanted)
                    events |= POLLIN;
                if (!rec->output.empty() || !rec->is_connected)
                    events |= POLLOUT;
            }
            if (!events)
                continue;
            fds.push_back({rec->fd, events, 0});
            recs.push_back(rec);
        }

        int timeout = wait_timeout_ms();
        if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms))
            timeout = max_wait_ms;
        if (!pending.empty())
            timeout = 0;
        timespec ts{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000L};
        ready = ::ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &ts, &blocked.saved);
        err = errno;
    }
    current_time = std::time(nullptr);

    if (ready < 0) {
        if (err != EINTR) {
            log_module(MAIN_LOG, LOG_ERROR, "select() error %d: %s", err, std::strerror(err));
            if (uplink.lost)
                uplink.lost();
        }
    } else if (ready > 0 || !pending.empty()) {
        for (std::size_t i : pending)
            fds[i].revents |= POLLIN;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents || !still_watched(recs[i]))
                continue;
            service(recs[i], fds[i].revents, fds[i].events);
        }
    }

    timeq_run_due();
    return daemon_service_requests();
}

} // namespace

// ---------------------------------------------------------------------------
// Interfaces

io_descriptor* ioset_add(int fd)
{
    if (fd < 0) {
        log_module(MAIN_LOG, LOG_ERROR, "Somebody called ioset_add(%d) on a negative fd!", fd);
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int e = errno;
        log_module(MAIN_LOG, LOG_ERROR, "ioset_add(%d): cannot make it non-blocking: %s", fd, std::strerror(e));
        return nullptr;
    }
    auto rec = std::make_unique<io_descriptor>();
    rec->fd = fd;
    rec->output.init(IOSET_QUEUE_INITIAL);
    rec->input.init(IOSET_QUEUE_INITIAL);
    std::size_t slot = static_cast<std::size_t>(fd);
    if (slot >= table.size())
        table.resize(slot + 8);
    io_descriptor* out = rec.get();
    if (table[slot])
        bury(std::move(table[slot]));
    table[slot] = std::move(rec);
    return out;
}

io_descriptor* ioset_find(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= table.size())
        return nullptr;
    return table[fd].get();
}

std::size_t ioset_slot_count()
{
    return table.size();
}

int ioset_connect_timeout_ms = 30000;

namespace {

// Connects socket s (non-blocking) and waits for the outcome, at most
// ioset_connect_timeout_ms. Returns 0 or an errno value.
int connect_and_wait(int s, const sockaddr* address, socklen_t length)
{
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    if (::connect(s, address, length) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ioset_connect_timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd p{s, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno != EINTR)
                return errno;
            // A signal that asks for something ends the attempt so the loop
            // can act on it; any other (a child ending) does not.
            if (ioset_signal_pending())
                return EINTR;
            continue;
        }
        if (ready == 0)
            return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        return err;
    }
}

void set_connect_error(io_connect_error* error, int code, std::string text)
{
    if (error) {
        error->code = code;
        error->text = std::move(text);
    }
}

} // namespace

io_descriptor* ioset_connect_host(const sockaddr* bind_address, socklen_t bind_length, const char* host,
                                  unsigned port, bool blocking, void* context, io_connect_func on_connect,
                                  io_connect_error* error)
{
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = bind_address ? bind_address->sa_family : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = ::getaddrinfo(host, service.c_str(), &hints, &found);
    if (gai != 0 || !found) {
        int e = errno;
        std::string text = gai == EAI_SYSTEM ? std::strerror(e) : gai != 0 ? ::gai_strerror(gai) : "no address";
        log_module(MAIN_LOG, LOG_ERROR, "getaddrinfo(%s, %s) failed.", host, service.c_str());
        set_connect_error(error, gai == EAI_SYSTEM ? e : gai, std::move(text));
        if (found)
            ::freeaddrinfo(found);
        return nullptr;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    set_connect_error(error, ENOTCONN, std::strerror(ENOTCONN));

    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            int e = errno;
            log_module(MAIN_LOG, LOG_ERROR, bind_address ? "socket() for %s returned errno %d (%s)"
                                                         : "socket() for %s returned errno %d (%s).",
                       host, e, std::strerror(e));
            set_connect_error(error, e, std::strerror(e));
            continue;
        }
        if (bind_address && ::bind(s, bind_address, bind_length) < 0) {
            int e = errno;
            log_module(MAIN_LOG, LOG_ERROR,
                       "bind() of socket for %s (fd %d) returned errno %d (%s).  Will let operating system choose.",
                       host, s, e, std::strerror(e));
        }

        io_descriptor* rec = nullptr;
        int e = 0;
        if (blocking) {
            // Completed (or failed) before the descriptor is watched.
            e = connect_and_wait(s, ai->ai_addr, ai->ai_addrlen);
            rec = ioset_add(s);
            if (!rec) {
                ::close(s);
                set_connect_error(error, EBADF, std::strerror(EBADF));
                return nullptr;
            }
        } else {
            rec = ioset_add(s);
            if (!rec) {
                ::close(s);
                set_connect_error(error, EBADF, std::strerror(EBADF));
                return nullptr;
            }
            if (::connect(s, ai->ai_addr, ai->ai_addrlen) < 0)
                e = errno;
        }
        rec->context = context;
        rec->on_connect = on_connect;
        if (e == 0) {
            rec->is_connected = true;
            set_connect_error(error, 0, {});
            if (on_connect)
                on_connect(rec, 0);
            return rec;
        }
        if (!blocking && (e == EINPROGRESS || e == EINTR))
            return rec;
        set_connect_error(error, e, std::strerror(e));
        if (e != ECONNREFUSED && e != EHOSTUNREACH && e != ENETUNREACH && e != EADDRNOTAVAIL && e != EINTR)
            log_module(MAIN_LOG, LOG_ERROR, "connect(%s:%u) (fd %d) returned errno %d (%s).", host, port, s, e,
                       std::strerror(e));
        ioset_close(rec, true);
        if (e == EINTR)
            break;   // a request is waiting: no further address now
    }
    return nullptr;
}

void ioset_close(io_descriptor* rec, bool close_it)
{
    if (!rec || !still_watched(rec))
        return;
    std::unique_ptr<io_descriptor> owned = std::move(table[rec->fd]);
    if (owned->on_destroy)
        owned->on_destroy(owned.get());
    if (owned->transport)
        flush_transport_for_close(owned.get());
    else
        flush_for_close(owned.get());
    if (close_it)
        ::close(owned->fd);
    bury(std::move(owned));
}

void ioset_close_fd(int fd, bool close_it)
{
    ioset_close(ioset_find(fd), close_it);
}

void ioset_set_transport(io_descriptor* rec, std::unique_ptr<io_transport> transport)
{
    rec->transport = std::move(transport);
}

void ioset_queue_write(io_descriptor* rec, const char* bytes, std::size_t length)
{
    rec->output.append(bytes, length);
}

bool ioset_read_lines(io_descriptor* rec, std::size_t max_length, io_line_func each)
{
    io_queue& q = rec->input;
    if (max_length == 0 || q.empty())
        return true;
    if (q.put < q.get)
        q.resize(q.size);   // the waiting bytes in one stretch
    // A record closed by `each` must stay readable until this call returns.
    bool outer = !in_pass;
    in_pass = true;
    struct pass_end {
        bool outer;
        ~pass_end()
        {
            if (outer) {
                graveyard.clear();
                in_pass = false;
            }
        }
    } end{outer};

    const char* newline = nullptr;   // the next line's newline, once found
    bool watched = true;
    while (q.put > q.get) {
        const char* p = q.buffer.get() + q.get;
        std::size_t used = q.put - q.get;
        if (!newline || newline < p)
            newline = static_cast<const char*>(std::memchr(p, '\n', used));
        std::size_t length = newline ? static_cast<std::size_t>(newline - p) + 1
                                     : used >= IOSET_MAX_PENDING_LINE ? used : 0;
        if (length == 0)
            break;
        std::size_t n = std::min(length, max_length);
        q.get += n;
        bool more = each(rec, std::string_view(p, n));
        watched = still_watched(rec);
        if (!more || !watched || (!rec->reads_wanted && !rec->at_eof))
            break;
    }
    if (watched) {
        if (q.empty())
            q.get = q.put = 0;
        update_line_length(rec, 0);
    }
    return watched;
}

std::size_t ioset_read_line(io_descriptor* rec, std::string& line, std::size_t max_length)
{
    line.clear();
    io_queue& q = rec->input;
    if (rec->at_eof && q.empty())
        return 0;
    std::size_t n = std::min(rec->line_length, max_length);
    if (n == 0)
        return 0;
    std::size_t first = std::min(n, q.size - q.get);
    line.assign(q.buffer.get() + q.get, first);
    if (first < n)
        line.append(q.buffer.get(), n - first);
    q.get = (q.get + n) % q.size;
    update_line_length(rec, 0);
    return n;
}

void ioset_set_uplink_handler(const ioset_uplink_handler& handler)
{
    uplink = handler;
}

bool ioset_service_requests()
{
    return daemon_service_requests();
}

bool ioset_signal_pending()
{
    return daemon_signal_pending();
}

void ioset_loop()
{
    for (;;) {
        if (uplink.needs_connect && uplink.connect) {
            while (uplink.needs_connect()) {
                if (!daemon_service_requests())
                    return;
                uplink.connect();
            }
        }
        if (!run_pass(-1))
            return;
    }
}

bool ioset_loop_once(int max_wait_ms)
{
    return run_pass(max_wait_ms);
}

void ioset_cleanup()
{
    graveyard.clear();
    table.clear();
    table.shrink_to_fit();
}
