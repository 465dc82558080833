#include "irc/uplinks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <netdb.h>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"
#include "core/ioset.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "core/units.h"
#include "irc/irc_text.h"
#include "irc/protocol.h"
#include "irc/protocol_module.h"
#include "irc/protocol_internal.h"
#include "storage/dict.h"

void (*uplink_sleep)(unsigned seconds) = [](unsigned seconds) {
    // A signal may cut the sleep short; the pause is a courtesy, not a
    // guarantee, so that is fine.
    if (seconds)
        ::sleep(seconds);
};

namespace {

// The list in selection order: the reverse of the section's key order.
std::vector<std::unique_ptr<uplink_entry>> uplink_list;
uplink_entry* cur_uplink = nullptr;
// The entry whose link exists (the connection, or in replay mode the
// replayed file), or nullptr. Only this entry is ever in a state other than
// LINK_DOWN; the selection may move on while it is linked only after the
// link has been squit.
uplink_entry* link_owner = nullptr;
io_descriptor* uplink_fd = nullptr;
int enabled_count = 0;
unsigned cycle_counter = 0;
unsigned max_cycles = 30;
std::time_t ping_freq = 120;
std::time_t ping_timeout = 30;
std::uint64_t lines_processed = 0;
uplink_traffic traffic;
// Set while the rest of an over-long line is being skipped.
bool skipping_tail = false;
// Set when the uplink's output queue overflowed: the link is dead and
// waits to be closed from the event loop.
bool queue_overflowed = false;

std::size_t index_of(const uplink_entry* entry)
{
    for (std::size_t i = 0; i < uplink_list.size(); ++i)
        if (uplink_list[i].get() == entry)
            return i;
    return uplink_list.size();
}

const std::string* entry_string(record_object& obj, const char* key)
{
    record_data* d = obj.find(key);
    return d && d->kind == RECORD_STRING ? &d->text : nullptr;
}

std::unique_ptr<uplink_entry> build_entry(const std::string& name, record_object& obj, int& enabled)
{
    auto e = std::make_unique<uplink_entry>();
    e->name = name;
    if (const std::string* s = entry_string(obj, "address"))
        e->host = *s;
    if (const std::string* s = entry_string(obj, "port"))
        e->port = std::atoi(s->c_str());
    if (const std::string* s = entry_string(obj, "password"))
        e->password = *s;
    if (const std::string* s = entry_string(obj, "uplink_password"))
        e->uplink_password = *s;
    enabled = 1;
    if (const std::string* s = entry_string(obj, "enabled")) {
        enabled = conf_switch_value(s, false) ? 1 : 0;
        e->is_disabled = !enabled;
    }
    if (const std::string* s = entry_string(obj, "protocol")) {
        e->protocol = *s;
        if (!protocol_known(*s)) {
            log_module(MAIN_LOG, LOG_ERROR, "Uplink %s: unknown protocol \"%s\" (known: %.*s); the uplink is disabled.",
                       name.c_str(), s->c_str(), static_cast<int>(protocol_names().size()), protocol_names().data());
            enabled = 0;
            e->is_disabled = true;
        }
    }
    if (const std::string* s = entry_string(obj, "max_tries"))
        e->max_tries = std::atoi(s->c_str());
    if (const std::string* s = entry_string(obj, "retry_pause"))
        e->retry_pause = std::min<std::time_t>(parse_duration(*s), 3600);
    if (const std::string* s = entry_string(obj, "max_queue")) {
        std::uint64_t size = parse_size(*s);
        if (size == 0)
            size = UPLINK_MAX_QUEUE_DEFAULT;
        e->max_queue = static_cast<std::size_t>(std::max<std::uint64_t>(size, UPLINK_MAX_QUEUE_MIN));
    }
    tls_settings tls;
    std::string error;
    if (tls_parse_settings(obj.find("tls"), tls, error)) {
        e->tls = tls_client::create(tls, error);
    }
    if (!error.empty()) {
        log_module(MAIN_LOG, LOG_ERROR, "Uplink %s: %s; this uplink is not used.", name.c_str(), error.c_str());
        enabled = 0;
        e->is_disabled = true;
    }
    if (const std::string* s = entry_string(obj, "bind_address")) {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(s->c_str(), nullptr, &hints, &res) == 0 && res) {
            std::memcpy(&e->bind_address, res->ai_addr, res->ai_addrlen);
            e->bind_address_length = res->ai_addrlen;
        }
        if (res)
            freeaddrinfo(res);
    }
    return e;
}

void ping_timeout_event(void*)
{
    squit_services("Ping timeout.", nullptr);
}

void ping_event(void*)
{
    protocol().ping();
    timeq_schedule(current_time + ping_timeout, ping_timeout_event, nullptr);
}

// Lines after the one being parsed are hinted (protocol_hint_line) this
// many lines ahead, so the table slots their lookups need are loading while
// the lines before them are parsed.
constexpr int HINT_AHEAD = 8;
const char* hinted_to = nullptr;   // the hints reach up to here in the buffer
int hinted_lines = 0;              // lines hinted and not yet parsed
const char* line_after = nullptr;  // where the next line starts if the buffer stays put

// Keeps HINT_AHEAD lines after `line` hinted. The waiting lines are one
// stretch of the input buffer, from the end of `line` to the end of what
// was read; nothing past the stretch is read. When the waiting bytes have
// moved (to the front of the buffer, or to a new one), a line no longer
// starts where the one before it ended, and the hints start again from
// it: a mark left from before the move would point into other lines.
void hint_ahead(const io_descriptor* fd, std::string_view line)
{
    const io_queue& q = fd->input;
    const char* begin = line.data() + line.size();
    bool follows = line.data() == line_after;
    line_after = begin;
    if (q.put < q.get)
        return;
    const char* end = q.buffer.get() + q.put;
    if (begin < q.buffer.get() || begin > end)
        return;
    if (!follows || hinted_to < begin || hinted_to > end) {
        hinted_to = begin;
        hinted_lines = 0;
    } else if (hinted_lines > 0) {
        --hinted_lines;
    }
    while (hinted_lines < HINT_AHEAD && hinted_to < end) {
        const char* nl = static_cast<const char*>(std::memchr(hinted_to, '\n', static_cast<std::size_t>(end - hinted_to)));
        if (!nl)
            break;
        protocol_hint_line(std::string_view(hinted_to, static_cast<std::size_t>(nl - hinted_to)));
        hinted_to = nl + 1;
        ++hinted_lines;
    }
}

// One line from the uplink (a view into the input buffer, newline kept).
bool uplink_line(io_descriptor* fd, std::string_view line)
{
    ++lines_processed;
    traffic.bytes_in += line.size();
    hint_ahead(fd, line);
    bool complete = !line.empty() && line.back() == '\n';
    if (skipping_tail) {
        // The rest of a line that was too long: never a line of its own.
        if (complete)
            skipping_tail = false;
        return true;
    }
    if (!complete) {
        skipping_tail = true;
        log_module(MAIN_LOG, LOG_WARNING, "Truncated an over-long line from the uplink (more than 512 bytes).");
    }
    // The line ends at its first CR or LF; the only LF is its last byte.
    std::size_t end = complete ? line.size() - 1 : line.size();
    if (const void* cr = std::memchr(line.data(), '\r', end))
        end = static_cast<std::size_t>(static_cast<const char*>(cr) - line.data());
    std::string_view text(line.data(), end);
    log_replay(MAIN_LOG, false, text);
    if (queue_overflowed)
        return false;   // a dead link: nothing of it is acted on
    if (cur_uplink && cur_uplink->state != LINK_DOWN)
        parse_line(text, false);
    return true;
}

// Closes a link whose output queue overflowed (a timed event, so the close
// happens from the event loop).
void close_overflowed_link(void*)
{
    if (queue_overflowed && uplink_fd)
        ioset_close(uplink_fd, true);
}

// A connect that gave no link: a failed try of the entry.
void count_failed_connect(uplink_entry* e)
{
    e->state = LINK_DOWN;
    ++e->tries;
    if (e->max_tries && e->tries >= e->max_tries) {
        e->is_disabled = true;
        uplink_select(nullptr);
    }
}

// A TLS handshake that has not finished in its time: the link is given up
// (a failed try) and the loop connects again.
void tls_handshake_timeout(void*)
{
    if (!uplink_fd || !uplink_fd->transport || uplink_fd->transport->established())
        return;
    log_module(MAIN_LOG, LOG_ERROR, "TLS handshake with uplink %s failed: not done within %lld seconds",
               link_owner ? link_owner->name.c_str() : "?",
               static_cast<long long>(link_owner && link_owner->tls ? link_owner->tls->settings().handshake_timeout : 0));
    ioset_close(uplink_fd, true);
}

void uplink_readable(io_descriptor* fd)
{
    // Every waiting line in one call, each parsed where it lies in the
    // read buffer.
    if (ioset_read_lines(fd, 512, uplink_line) && fd->at_eof)
        ioset_close(fd, true);
}

void uplink_destroyed(io_descriptor* fd)
{
    if (fd->at_eof)
        log_module(MAIN_LOG, LOG_ERROR, "Connection to server lost.");
    uplink_lost();
}

} // namespace

uplink_entry* current_uplink() { return cur_uplink; }
std::uint64_t uplink_lines_processed() { return lines_processed; }
std::time_t uplink_ping_freq() { return ping_freq; }
std::time_t uplink_ping_timeout() { return ping_timeout; }

void uplink_read_ping_settings()
{
    const std::string* s = conf_get_string("server/ping_freq");
    ping_freq = s ? parse_duration(*s) : 120;
    s = conf_get_string("server/ping_timeout");
    ping_timeout = s ? parse_duration(*s) : 30;
}

void uplinks_load()
{
    const std::string* cycles = conf_get_string("server/max_cycles");
    max_cycles = cycles ? static_cast<unsigned>(std::strtoul(cycles->c_str(), nullptr, 10)) : 30;
    uplink_read_ping_settings();

    record_object* section = conf_get_object("uplinks");
    if (!section)
        log_module(MAIN_LOG, LOG_FATAL, "No uplinks configured; giving up.");

    std::vector<std::unique_ptr<uplink_entry>> fresh;
    uplink_entry* carried = nullptr;
    enabled_count = 0;
    for (auto it = section->begin(); it != section->end(); ++it) {
        record_data& value = it->data;
        if (value.kind != RECORD_OBJECT || !value.object)
            continue;
        int enabled = 0;
        auto e = build_entry(std::string(it->key), *value.object, enabled);
        enabled_count += enabled;
        if (enabled && cur_uplink && !carried && fold_equal(e->host, cur_uplink->host) && e->port == cur_uplink->port) {
            e->state = cur_uplink->state;
            e->tries = cur_uplink->tries;
            carried = e.get();
        }
        fresh.insert(fresh.begin(), std::move(e));
    }

    if (carried) {
        if (link_owner && link_owner == cur_uplink)
            link_owner = carried;
        cur_uplink = carried;
        uplink_list = std::move(fresh);
        return;
    }
    if (link_owner || (cur_uplink && cur_uplink->state != LINK_DOWN))
        squit_services("Uplinks updated; selecting new uplink.", nullptr);
    link_owner = nullptr;   // its entry is about to go
    cur_uplink = nullptr;
    uplink_list = std::move(fresh);
    uplink_select(nullptr);
}

void uplink_select(const char* name)
{
    if (enabled_count == 0)
        log_module(MAIN_LOG, LOG_FATAL, "No uplinks enabled; giving up.");
    if (uplink_list.empty()) {
        log_module(MAIN_LOG, LOG_FATAL, "All available uplinks exhausted; giving up.");
        return;
    }
    std::size_t count = uplink_list.size();
    std::size_t start = 0;
    if (cur_uplink) {
        std::size_t i = index_of(cur_uplink);
        if (i + 1 < count)
            start = i + 1;
    }
    bool paused = false;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = (start + k) % count;
        if (!paused && (i + 1) % count == start) {
            paused = true;
            uplink_sleep(5 * (cycle_counter / 2));
            ++cycle_counter;
            if (max_cycles && cycle_counter >= max_cycles)
                log_module(MAIN_LOG, LOG_FATAL, "Maximum uplink list cycles exceeded; giving up.");
        }
        uplink_entry* e = uplink_list[i].get();
        if (!e->is_disabled && (!name || fold_equal(e->name, name))) {
            // Leaving a live link: its squit goes out on that link, and its
            // entry is reset, before another entry becomes current.
            if (link_owner && link_owner != e)
                squit_services("Reconnecting.", nullptr);
            cur_uplink = e;
            return;
        }
    }
    if (cur_uplink && !cur_uplink->is_disabled)
        return;
    log_module(MAIN_LOG, LOG_FATAL, "All available uplinks exhausted; giving up.");
}

uplink_entry* uplink_find(std::string_view name)
{
    if (enabled_count == 0)
        return nullptr;
    for (auto& e : uplink_list)
        if (fold_equal(e->name, name))
            return e.get();
    return nullptr;
}

bool uplink_connected()
{
    if (replay_file)
        return replay_is_connected();
    return uplink_fd != nullptr;
}

int uplink_connect()
{
    if (!cur_uplink)
        uplink_select(nullptr);
    if (!cur_uplink)
        return 0;
    if (cur_uplink->state != LINK_DOWN) {
        if (link_owner == cur_uplink)
            return 0;
        // Marked as linked with no link behind it: nothing would ever reset
        // it, and the loop would call here without end.
        log_module(MAIN_LOG, LOG_WARNING, "Uplink %s was marked linked without a connection; resetting it.",
                   cur_uplink->name.c_str());
        cur_uplink->state = LINK_DOWN;
    }
    if (cur_uplink->is_disabled)
        uplink_select(nullptr);
    uplink_entry* e = cur_uplink;
    if (e->tries)
        uplink_sleep(static_cast<unsigned>(e->retry_pause));
    if (uplink_fd || link_owner) {
        log_module(MAIN_LOG, LOG_ERROR, "Refusing to create second connection to %s:%d.", e->host.c_str(), e->port);
        return 0;
    }
    // A signal during the pause asked for something: let the loop act first.
    if (ioset_signal_pending())
        return 0;
    // Nothing has set the clock since the link was lost: the pauses and
    // failed attempts may have taken minutes.
    current_time = std::time(nullptr);
    log_module(MAIN_LOG, LOG_INFO, "Connecting to %s:%i...", e->host.c_str(), e->port);
    io_connect_error error;
    io_descriptor* fd = ioset_connect_host(e->bind_address_length ? reinterpret_cast<const sockaddr*>(&e->bind_address) : nullptr,
                                           e->bind_address_length, e->host.c_str(), static_cast<unsigned>(e->port), true,
                                           nullptr, nullptr, &error);
    // The handshake's SVINFO carries our clock: it must be the time of now,
    // not of before the wait.
    current_time = std::time(nullptr);
    if (!fd) {
        if (error.code == EINTR) {
            // Abandoned for a signal's request; not the uplink's fault.
            log_module(MAIN_LOG, LOG_INFO, "Connection to %s:%d interrupted by a signal.", e->host.c_str(), e->port);
            return 0;
        }
        log_module(MAIN_LOG, LOG_ERROR, "Connection to uplink failed: %s (%d)", error.text.c_str(), error.code);
        count_failed_connect(e);
        return 0;
    }
    if (e->tls) {
        std::string label = "uplink " + e->name + " (" + e->host + ":" + std::to_string(e->port) + ")";
        std::unique_ptr<io_transport> transport = e->tls->connect(fd->fd, e->host, label);
        if (!transport) {
            ioset_close(fd, true);
            count_failed_connect(e);
            return 0;
        }
        ioset_set_transport(fd, std::move(transport));
        timeq_schedule(current_time + e->tls->settings().handshake_timeout, tls_handshake_timeout, nullptr);
    }
    uplink_fd = fd;
    link_owner = e;
    skipping_tail = false;
    queue_overflowed = false;
    e->spared = false;
    fd->on_readable = uplink_readable;
    fd->on_destroy = uplink_destroyed;
    fd->reads_wanted = true;
    fd->reads_by_line = true;
    log_module(MAIN_LOG, LOG_INFO, "Connection to server established.");
    ++traffic.connects;
    // The tries start again from 0 only once the uplink's burst has ended:
    // a hub that takes the connection and then drops or refuses the link
    // is retried with the pause until the entry's tries run out.
    e->state = LINK_CONNECTING;
    select_protocol(e->protocol);
    if (!protocol().ready()) {
        // The module has logged what is missing: the link cannot be served.
        uplink_drop();
        return 1;
    }
    protocol().handshake(e->password);
    return 1;
}

void uplink_replay_linked()
{
    if (!cur_uplink)
        return;
    link_owner = cur_uplink;
    cur_uplink->state = LINK_CONNECTING;
}

void uplink_drop()
{
    if (replay_file) {
        replay_disconnect();
        return;
    }
    if (uplink_fd)
        ioset_close(uplink_fd, true);
    else
        uplink_lost();
}

void uplink_lost()
{
    uplink_fd = nullptr;
    queue_overflowed = false;
    timeq_cancel(0, close_overflowed_link, nullptr, TIMEQ_ANY_TIME);
    timeq_cancel(0, tls_handshake_timeout, nullptr, TIMEQ_ANY_TIME);
    uplink_ping_stop();
    protocol().link_closed();
    // The entry that owned the link is the one reset, wherever the
    // selection stands now.
    uplink_entry* owner = link_owner;
    link_owner = nullptr;
    if (owner) {
        // A link that ends before the uplink's burst is done counts as a
        // failed try, so a hub that refuses us is not hammered.
        if (owner->state != LINK_BURST_DONE && owner->state != LINK_DOWN && !replay_file && !owner->spared) {
            ++owner->tries;
            if (owner->max_tries && owner->tries >= owner->max_tries) {
                owner->is_disabled = true;
                log_module(MAIN_LOG, LOG_ERROR, "Disabling uplink %s after %d failed tries.", owner->name.c_str(),
                           owner->tries);
            }
        }
        owner->spared = false;
        owner->state = LINK_DOWN;
    }
    if (cur_uplink)
        cur_uplink->state = LINK_DOWN;   // no link exists now
    protocol_forget_uplink_server();
}

void uplink_burst_done()
{
    if (!cur_uplink)
        return;
    cur_uplink->state = LINK_BURST_DONE;
    cur_uplink->tries = 0;
}

void uplink_reset_cycles() { cycle_counter = 0; }

void uplink_write_line(std::string_view line)
{
    if (!uplink_fd || queue_overflowed)
        return;
    std::size_t limit = link_owner ? link_owner->max_queue : UPLINK_MAX_QUEUE_DEFAULT;
    std::size_t queued = uplink_fd->output.used();
    if (queued + line.size() + 1 > limit) {
        queue_overflowed = true;
        log_module(MAIN_LOG, LOG_ERROR,
                   "The uplink has left %zu bytes of our output unread (max_queue is %zu); dropping the link.",
                   queued, limit);
        timeq_schedule(current_time, close_overflowed_link, nullptr);
        return;
    }
    log_replay(MAIN_LOG, true, line);
    traffic.bytes_out += line.size() + 1;
    // Lines are short: the line and its line feed go in as one piece from
    // the stack.
    char bytes[1024];
    if (line.size() < sizeof bytes) {
        std::memmove(bytes, line.data(), line.size());  // a call, not "rep movsq" (see emit_message)
        bytes[line.size()] = '\n';
        ioset_queue_write(uplink_fd, bytes, line.size() + 1);
        return;
    }
    std::string long_line;
    long_line.reserve(line.size() + 1);
    long_line.append(line);
    long_line.push_back('\n');
    ioset_queue_write(uplink_fd, long_line);
}

const uplink_traffic& uplink_traffic_stats() { return traffic; }

void uplink_ping_stop()
{
    timeq_cancel(0, ping_event, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA);
    timeq_cancel(0, ping_timeout_event, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA);
}

void uplink_ping_reset()
{
    uplink_ping_stop();
    timeq_schedule(current_time + ping_freq, ping_event, nullptr);
}

void uplinks_cleanup()
{
    cur_uplink = nullptr;
    uplink_list.clear();
}
