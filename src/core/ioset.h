// The socket layer and the one loop of the process: the table of watched
// descriptors (io_descriptor) with their buffered input and output queues,
// outgoing TCP connections, line-by-line reading, and ioset_loop, which
// waits for the descriptors or the next timed event, services them, runs
// due timed events and then acts on the requests signal handlers left
// (write databases, rehash, quit).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

// A ring buffer: empty when get == put; one byte always stays free, so it
// holds at most size() - 1 bytes. Grows by doubling, never shrinks.
struct io_queue {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    std::size_t get = 0;  // next byte to consume
    std::size_t put = 0;  // next byte to fill

    void init(std::size_t initial);
    std::size_t used() const { return put >= get ? put - get : size - get + put; }
    std::size_t free_space() const { return size - 1 - used(); }
    bool empty() const { return get == put; }
    // Moves the queued bytes to the start of a buffer of new_size bytes
    // (new_size > used()).
    void resize(std::size_t new_size);
    // Grows (doubling) until `more` further bytes fit.
    void reserve_more(std::size_t more);
    void append(const char* bytes, std::size_t length);
};

struct io_descriptor;

// A layer between a line-mode descriptor's queues and its socket (TLS):
// the queues hold plain text, the transport moves it. A descriptor without
// one reads and writes its socket with plain system calls.
struct io_transport {
    // What read and write return besides a byte count.
    static constexpr long AGAIN = -1;    // nothing to do until the socket is ready
    static constexpr long FAILED = -2;   // the transport is broken (reason logged)

    virtual ~io_transport() = default;
    // Drives the opening exchange: 1 done (the peer is verified), 0 in
    // progress, -1 failed (reason logged).
    virtual int handshake() = 0;
    virtual bool established() const = 0;
    // At most length bytes of the peer's text into buffer: a count, 0 at
    // the end of the stream, AGAIN or FAILED.
    virtual long read(char* buffer, std::size_t length) = 0;
    // Sends from bytes: the count taken (maybe fewer than length), AGAIN or
    // FAILED. A call after AGAIN must offer the same bytes again, at least
    // as many of them (the buffer may have moved).
    virtual long write(const char* bytes, std::size_t length) = 0;
    // The poll events the transport waits for, given whether its owner
    // wants to read and has output queued.
    virtual short poll_events(bool reading, bool writing) const = 0;
    // Text already decrypted and waiting inside the transport, which no
    // poll would report.
    virtual bool has_pending() const = 0;
    // Says goodbye to the peer, best effort and without waiting.
    virtual void shutdown() = 0;
};

using io_connect_func = void (*)(io_descriptor* fd, int error);
using io_readable_func = void (*)(io_descriptor* fd);
using io_destroy_func = void (*)(io_descriptor* fd);

struct io_descriptor {
    int fd = -1;
    void* context = nullptr;
    bool is_connected = false;   // connection known to be complete
    bool reads_wanted = false;   // poll for reading; also gates line delivery
    bool reads_by_line = false;  // the layer reads and hands over whole lines
    bool at_eof = false;         // end of file or a read error was seen
    std::size_t line_length = 0; // first complete line in input, newline included; 0 if none
    io_queue output;
    io_queue input;
    // Set: the queues go through it (line mode only). See ioset_set_transport.
    std::unique_ptr<io_transport> transport;
    io_connect_func on_connect = nullptr;
    io_readable_func on_readable = nullptr;
    io_destroy_func on_destroy = nullptr;
};

// Initial size of both queues.
constexpr std::size_t IOSET_QUEUE_INITIAL = 1024;
// Every read asks for at least this many bytes (the input queue grows to
// make room), so a burst needs few passes.
constexpr std::size_t IOSET_READ_CHUNK = 64 * 1024;
// A line-mode descriptor whose input holds this many bytes without a
// newline has them handed over as one over-long line (cut into pieces by
// ioset_read_line), so a peer that never sends a newline cannot make the
// input queue grow without bound.
constexpr std::size_t IOSET_MAX_PENDING_LINE = 1024 * 1024;
// Closing a descriptor tries to send what is still queued for at most this
// long; the process never blocks on a peer that stopped reading.
constexpr int IOSET_CLOSE_FLUSH_MS = 2000;

// Watches descriptor fd (made non-blocking). A negative descriptor is
// refused with an error message. An existing record for the same
// descriptor is replaced (and released without closing the descriptor).
io_descriptor* ioset_add(int fd);

// Why ioset_connect_host gave no connection: an errno value with its
// text, or the resolver's own code and text when the name lookup failed.
// EINTR means the wait was abandoned for a signal that left a request
// (ioset_signal_pending).
struct io_connect_error {
    int code = 0;
    std::string text;
};

// How long a blocking connect waits for each address before giving up
// with ETIMEDOUT (the kernel alone would retry for minutes).
extern int ioset_connect_timeout_ms;

// Opens an outgoing TCP connection to host:port, trying every address the
// name resolves to, each with a socket of its own family (only addresses of
// the bind address's family when one is given). With `blocking` the call
// returns only a completed connection: it waits at most
// ioset_connect_timeout_ms per address, keeps waiting through signals that
// ask for nothing, and gives up at once when a signal leaves a request
// (quit, rehash, write databases) so the loop can act on it. Otherwise the
// connection may be in progress (the loop calls on_connect when it
// completes). nullptr when no address could be connected (messages logged;
// the reason of the last failure in *error when given).
io_descriptor* ioset_connect_host(const sockaddr* bind_address, socklen_t bind_length, const char* host,
                                  unsigned port, bool blocking, void* context, io_connect_func on_connect,
                                  io_connect_error* error = nullptr);

// Stops watching fd: on_destroy runs, queued output is sent as far as the
// peer takes it within IOSET_CLOSE_FLUSH_MS, and the descriptor is closed
// when close_it is set. The record stays readable until the current loop
// pass ends, but is never serviced again.
void ioset_close_fd(int fd, bool close_it);
void ioset_close(io_descriptor* fd, bool close_it);

// Puts a transport between fd's queues and its socket (fd must read by
// line). What is queued and not yet written goes through it too.
void ioset_set_transport(io_descriptor* fd, std::unique_ptr<io_transport> transport);

// Appends to the output queue; the loop writes when the descriptor is
// writable.
void ioset_queue_write(io_descriptor* fd, const char* bytes, std::size_t length);
inline void ioset_queue_write(io_descriptor* fd, const std::string& text)
{
    ioset_queue_write(fd, text.data(), text.size());
}

// Moves the first waiting line (at most max_length bytes of it, newline
// kept) from input into `line` and returns its length; 0 when no complete
// line is waiting (also at end of file). A longer line comes out as several
// pieces, the first ones exactly max_length bytes long.
std::size_t ioset_read_line(io_descriptor* fd, std::string& line, std::size_t max_length);

// Hands every line waiting in input to `each` in one call, cut as
// ioset_read_line cuts them (pieces of at most max_length bytes, newline
// kept), each a view into the input buffer, valid until `each` returns. A
// line is consumed before `each` sees it. Stops when `each` returns false,
// when it closes the descriptor or stops its reads. A descriptor `each`
// closes stays readable until the call returns. Returns false when the
// descriptor is no longer watched afterwards.
using io_line_func = bool (*)(io_descriptor* fd, std::string_view line);
bool ioset_read_lines(io_descriptor* fd, std::size_t max_length, io_line_func each);

// The record watching fd, or nullptr.
io_descriptor* ioset_find(int fd);
// Slots in the descriptor table (grows to descriptor + 8 on demand).
std::size_t ioset_slot_count();

// How the loop reaches the uplink owner. Any member may be null: with no
// handler (tests, no uplink configured) the loop simply waits for its
// descriptors and timed events.
struct ioset_uplink_handler {
    // True when an uplink should be connected now.
    bool (*needs_connect)() = nullptr;
    // Connects an uplink; may block and sleep between attempts.
    void (*connect)() = nullptr;
    // The wait failed with an error other than an interruption: the uplink
    // is to be treated as lost.
    void (*lost)() = nullptr;
};
void ioset_set_uplink_handler(const ioset_uplink_handler& handler);

// Acts on what signal handlers and commands asked for (write databases,
// rehash, quit), as the loop does around every wait; false once the quit
// flag is set. The replay driver calls it between lines.
bool ioset_service_requests();
// True when a signal has left a request that has not been served yet:
// blocking waits outside the loop (a connect, a pause) end early for it.
bool ioset_signal_pending();

// The main loop; returns when the quit flag is set. Requests left by signal
// handlers are served before every wait and after every pass, and a signal
// always interrupts the wait.
void ioset_loop();

// One pass of the loop without the uplink step, waiting at most max_wait_ms
// (negative: as long as the loop would). False when the quit flag is set.
// For tests and tools that drive the loop themselves.
bool ioset_loop_once(int max_wait_ms);

// Releases the descriptor table (records still in it are released too, but
// their descriptors are not closed).
void ioset_cleanup();
