// The HTTP listener on the event loop (see http_server.h).
#include "core/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "core/config.h"
#include "core/ioset.h"
#include "core/logging.h"
#include "core/policer.h"
#include "core/runtime.h"
#include "core/timeq.h"
#include "core/units.h"

namespace {

// One request in flight: its texts while the body arrives, then the answer
// when it comes after the handler returned.
struct pending_request {
    http_request request;
    // Set when Content-Length is not plain digits or exceeds max_body, or when the arriving body
    // would exceed it. The 413 is sent only once the upload has been fully consumed.
    bool too_big = false;
    bool handed_over = false;   // the handler has seen it
    // True only between MHD_suspend_connection and the matching resume.
    bool suspended = false;
    // Set by http_respond, and cleared when on_access queues the stored response.
    bool answered = false;
    http_response response;
    // Kept so that http_respond and stop_listener can resume a suspended connection.
    MHD_Connection* connection = nullptr;
};

struct listener_state {
    MHD_Daemon* daemon = nullptr;
    io_descriptor* watch = nullptr;
    http_settings settings;
    unsigned port = 0;
    http_handler handler = nullptr;
    // Only ever increments, so an id from an earlier request never matches a later one.
    std::uint64_t next_id = 1;
    // Requests whose connection is still open. The objects themselves are owned through the
    // library's con_cls slot and leave this map in on_completed, so a missing id means the
    // connection is gone.
    std::unordered_map<std::uint64_t, pending_request*> by_id;
    std::unordered_map<std::string, policer> per_address;
    policer_params address_params;
    http_counters counters;
    // ticking and run_soon record whether a tick or run_now_event is queued, so stop_listener
    // cancels only what exists and http_respond queues at most one run.
    bool ticking = false;
    bool run_soon = false;
};

listener_state& state()
{
    static listener_state s;
    return s;
}

std::string address_text(const sockaddr* sa)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (!sa)
        return "unknown";
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    else
        return "unknown";
    return buf;
}

MHD_Result queue(MHD_Connection* connection, const http_response& r)
{
    MHD_Response* response = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    for (const auto& [name, value] : r.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result ok = MHD_queue_response(connection, r.status, response);
    MHD_destroy_response(response);
    return ok;
}

http_response plain(unsigned status, std::string text)
{
    http_response r;
    r.status = status;
    r.body = std::move(text);
    r.body += '\n';
    return r;
}

bool address_conforms(const std::string& client)
{
    listener_state& s = state();
    // Forget buckets that have drained, so the table stays small.
    if (s.per_address.size() > 4096) {
        for (auto it = s.per_address.begin(); it != s.per_address.end();) {
            policer& p = it->second;
            // This is the level after draining. For example, with drain_rate 5, a level of 12 and
            // 3 idle seconds, 12 - 15 = -3 <= 0, so the bucket is dropped.
            if (p.level - (current_time - p.last_event) * s.address_params.drain_rate <= 0)
                it = s.per_address.erase(it);
            else
                ++it;
        }
    }
    // An unseen client gets a fresh default bucket here.
    policer& p = s.per_address[client];
    // Every bucket links to the shared parameters, which http_apply updates in place on each
    // reload.
    policer_attach(p, &s.address_params);
    // Each request costs one unit at the daemon's clock.
    return policer_conforms(p, current_time, 1);
}

// Behind a trusted reverse proxy the client is the last address of
// X-Forwarded-For (the one the proxy itself added); anything else in the
// header could come from the client and is ignored.
std::string forwarded_client(const http_request& request)
{
    const auto& proxies = state().settings.trusted_proxies;
    // The peer address text must exactly equal one of the listed proxies.
    if (proxies.empty() || std::find(proxies.begin(), proxies.end(), request.client) == proxies.end())
        return request.client;
    std::string_view list = request.header("x-forwarded-for");
    std::size_t comma = list.rfind(',');
    // The entry after the last comma is used, so "x, y" yields "y", and a header with no comma is
    // taken whole.
    std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!last.empty() && last.front() == ' ')
        last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ')
        last.remove_suffix(1);
    // The value is cut to INET6_ADDRSTRLEN characters. Anything that is not a bare IPv4 or IPv6
    // address, including an empty or missing header, falls back to the peer address.
    std::string text(last.substr(0, INET6_ADDRSTRLEN));
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1)
        return text;
    return request.client;
}

MHD_Result on_header(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* pr = static_cast<pending_request*>(cls);
    // Once 64 headers are stored, returning MHD_NO stops the iteration; the remaining headers are
    // dropped but the request still proceeds.
    if (pr->request.headers.size() >= 64)
        return MHD_NO;
    std::string name(key ? key : "");
    // Names are lowercased, so header() must be asked with lowercase names, as with
    // "content-length" below.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    pr->request.headers.emplace_back(std::move(name), value ? value : "");
    return MHD_YES;
}

MHD_Result on_access(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* upload_data, size_t* upload_size, void** con_cls)
{
    listener_state& s = state();
    auto* pr = static_cast<pending_request*>(*con_cls);
    if (!pr) {
        // First call: the headers are in; the body (if any) comes next.
        auto owned = std::make_unique<pending_request>();
        pr = owned.get();
        pr->connection = connection;
        pr->request.id = s.next_id++;
        pr->request.method = method ? method : "";
        pr->request.path = url ? url : "";
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        pr->request.client = address_text(info ? info->client_addr : nullptr);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, on_header, pr);
        // This must follow the header walk, because it reads X-Forwarded-For.
        pr->request.client = forwarded_client(pr->request);
        *con_cls = owned.release();
        s.by_id[pr->request.id] = pr;
        ++s.counters.requests;
        std::string_view length = pr->request.header("content-length");
        std::uint64_t declared = 0;
        // For example, "12abc" or a length above max_body marks the request too big before any
        // body arrives, while an absent header marks nothing.
        if (!length.empty() && (!plain_digits(length, declared) || declared > s.settings.max_body))
            pr->too_big = true;
        return MHD_YES;
    }
    if (*upload_size) {
        if (!pr->too_big && pr->request.body.size() + *upload_size <= s.settings.max_body)
            pr->request.body.append(upload_data, *upload_size);
        else
            pr->too_big = true;
        *upload_size = 0;
        return MHD_YES;
    }
    // Reached when a resumed connection returns after http_respond stored an answer.
    if (pr->answered) {
        pr->answered = false;
        return queue(connection, pr->response);
    }
    // handed_over ensures that the size check, the rate check and the handler run at most once per
    // request.
    if (pr->handed_over)
        return MHD_YES;   // resumed with no answer yet: keep waiting
    pr->handed_over = true;
    if (pr->too_big) {
        ++s.counters.oversized;
        log_module(MAIN_LOG, LOG_INFO, "HTTP request from %s refused: body over %zu bytes.", pr->request.client.c_str(),
                   s.settings.max_body);
        return queue(connection, plain(413, "Request body too large."));
    }
    // Only requests that passed the size check are charged to the address bucket.
    if (!address_conforms(pr->request.client)) {
        ++s.counters.refused;
        http_response r = plain(429, "Too many requests.");
        r.headers.emplace_back("Retry-After", "10");
        return queue(connection, r);
    }
    if (!s.handler)
        return queue(connection, plain(503, "Not ready."));
    std::uint64_t id = pr->request.id;
    s.handler(pr->request);
    // The handler may have answered already.
    auto it = s.by_id.find(id);
    if (it == s.by_id.end())
        return MHD_YES;
    if (pr->answered) {
        pr->answered = false;
        return queue(connection, pr->response);
    }
    // With no answer yet, the library stops calling for this connection until http_respond resumes
    // it.
    MHD_suspend_connection(connection);
    pr->suspended = true;
    return MHD_YES;
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    // The pointer is null when on_access never ran for this connection.
    std::unique_ptr<pending_request> pr(static_cast<pending_request*>(*con_cls));
    *con_cls = nullptr;
    if (pr)
        state().by_id.erase(pr->request.id);
}

// Lets the library do everything that is ready, then again while it says
// more is due at once (it keeps its own list of ready connections).
void run_daemon()
{
    listener_state& s = state();
    // Runs at most 8 rounds. It stops early if the daemon is gone, if no timeout is reported, or
    // if the next timeout is not zero.
    for (int round = 0; round < 8 && s.daemon; ++round) {
        MHD_run(s.daemon);
        MHD_UNSIGNED_LONG_LONG wait = 1;
        // s.daemon is checked again because callbacks run inside MHD_run.
        if (!s.daemon || MHD_get_timeout(s.daemon, &wait) != MHD_YES || wait > 0)
            break;
    }
}

void run_now_event(void*)
{
    // The flag is cleared before running, so an answer stored during this run queues another run.
    state().run_soon = false;
    run_daemon();
}

void on_readable(io_descriptor*)
{
    run_daemon();
}

// Idle timeouts are counted by the library; it acts on them when run.
void tick(void*)
{
    listener_state& s = state();
    s.ticking = false;
    if (!s.daemon)
        return;
    // run_daemon is called every second while the daemon exists; once it is gone, tick returns
    // without rescheduling.
    run_daemon();
    s.ticking = true;
    timeq_schedule(current_time + 1, tick, nullptr);
}

void stop_listener()
{
    listener_state& s = state();
    if (s.ticking) {
        // TIMEQ_ANY_TIME cancels the event whatever time it was scheduled for.
        timeq_cancel(0, tick, nullptr, TIMEQ_ANY_TIME);
        s.ticking = false;
    }
    if (s.run_soon) {
        timeq_cancel(0, run_now_event, nullptr, TIMEQ_ANY_TIME);
        s.run_soon = false;
    }
    // Suspended connections are resumed before the daemon is stopped, so that the library can
    // close them.
    for (auto& [id, pr] : s.by_id)
        if (pr->suspended) {
            pr->suspended = false;
            MHD_resume_connection(pr->connection);
        }
    if (s.watch) {
        ioset_close(s.watch, false);
        s.watch = nullptr;
    }
    if (s.daemon) {
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
    }
    // Any ids left over are forgotten, so http_respond and http_pending report them as gone.
    s.by_id.clear();
    s.port = 0;
}

} // namespace

std::string_view http_request::header(std::string_view name) const
{
    // A linear scan that returns the first match. A missing header and an empty one both give an
    // empty view.
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

void http_set_handler(http_handler handler)
{
    state().handler = handler;
}

bool http_respond(std::uint64_t id, http_response response)
{
    listener_state& s = state();
    auto it = s.by_id.find(id);
    // Returns false when the connection has already finished.
    if (it == s.by_id.end())
        return false;
    pending_request* pr = it->second;
    pr->response = std::move(response);
    pr->answered = true;
    // When the handler answers inline, the request is not yet suspended, and on_access sends the
    // stored answer after the handler returns.
    if (pr->suspended) {
        pr->suspended = false;
        MHD_resume_connection(pr->connection);
        // The library sends the answer when it next runs: soon, not at the
        // next tick.
        if (!s.run_soon) {
            s.run_soon = true;
            // Scheduled at the current time, so that the next timer pass runs the library.
            timeq_schedule(current_time, run_now_event, nullptr);
        }
    }
    return true;
}

bool http_pending(std::uint64_t id)
{
    return state().by_id.count(id) != 0;
}

http_settings http_read_settings()
{
    http_settings out;
    // The listener stays disabled unless the value is a yes word.
    out.enabled = conf_switch_value(conf_get_string("http/enabled"), false);
    if (const std::string* v = conf_get_string("http/address"))
        out.address = *v;
    std::uint64_t n = 0;
    // Ports 0 to 65535 are accepted. With 0 the system picks one, and http_bound_port reports it.
    if (const std::string* v = conf_get_string("http/port"); v && plain_digits(*v, n) && n < 65536)
        out.port = static_cast<unsigned>(n);
    if (const std::string* v = conf_get_string("http/max_body")) {
        std::uint64_t size = parse_size(*v);
        // A size below 256 keeps the default. For example, 50,000,000 is capped at 16u << 20 =
        // 16,777,216.
        if (size >= 256)
            out.max_body = static_cast<std::size_t>(std::min<std::uint64_t>(size, 16u << 20));
    }
    // Zero or non-digit values keep the default; larger values are capped at 4096.
    if (const std::string* v = conf_get_string("http/max_connections"); v && plain_digits(*v, n) && n > 0)
        out.max_connections = static_cast<unsigned>(std::min<std::uint64_t>(n, 4096));
    if (const std::string* v = conf_get_string("http/max_per_address"); v && plain_digits(*v, n) && n > 0)
        out.max_per_address = static_cast<unsigned>(std::min<std::uint64_t>(n, 4096));
    if (const std::string* v = conf_get_string("http/timeout")) {
        std::int64_t t = parse_duration(*v);
        // Values that are not positive keep the default; larger ones are capped at 3600.
        if (t > 0)
            out.timeout = static_cast<unsigned>(std::min<std::int64_t>(t, 3600));
    }
    if (const std::string* v = conf_get_string("http/requests_burst"); v && plain_digits(*v, n) && n > 0)
        out.requests_burst = static_cast<double>(std::min<std::uint64_t>(n, 1000000));
    if (const std::string* v = conf_get_string("http/requests_per_second"); v && plain_digits(*v, n) && n > 0)
        out.requests_per_second = static_cast<double>(std::min<std::uint64_t>(n, 1000000));
    // Accepts either a list or a single string.
    if (const string_list* list = conf_get_list("http/trusted_proxies"))
        out.trusted_proxies = *list;
    else if (const std::string* v = conf_get_string("http/trusted_proxies"))
        out.trusted_proxies = {*v};
    return out;
}

bool http_apply(const http_settings& settings)
{
    listener_state& s = state();
    // The listener is reused only when a daemon is running and every setting that shapes the
    // socket is unchanged. In that case the body limit, proxies and rates change without dropping
    // connections.
    bool same = s.daemon && settings.enabled && settings.address == s.settings.address &&
                settings.port == s.settings.port && settings.max_connections == s.settings.max_connections &&
                settings.max_per_address == s.settings.max_per_address && settings.timeout == s.settings.timeout;
    // The rate parameters change for existing buckets too; their levels are kept.
    s.address_params.size = settings.requests_burst;
    s.address_params.drain_rate = settings.requests_per_second;
    if (same) {
        s.settings = settings;
        return true;
    }
    // Any other change restarts the listener, which ends requests that are still in flight.
    stop_listener();
    s.settings = settings;
    if (!settings.enabled)
        return true;

    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    // Only numeric addresses are accepted; host names are refused.
    if (::inet_pton(AF_INET, settings.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(settings.port));
        addr_len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, settings.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(settings.port));
        addr_len = sizeof *v6;
        flags |= MHD_USE_IPv6;
    } else {
        log_module(MAIN_LOG, LOG_ERROR, "http/address \"%s\" is not a numeric address; no HTTP listener.",
                   settings.address.c_str());
        return false;
    }
    (void)addr_len;
    // The connection limit applies to the whole listener, the per-address limit to each client,
    // and each connection gets 32 KiB of memory.
    s.daemon = MHD_start_daemon(flags, static_cast<std::uint16_t>(settings.port), nullptr, nullptr, on_access, nullptr,
                                MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                                MHD_OPTION_CONNECTION_LIMIT, settings.max_connections,
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings.max_per_address,
                                MHD_OPTION_CONNECTION_TIMEOUT, settings.timeout,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
                                MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
                                MHD_OPTION_END);
    if (!s.daemon) {
        log_module(MAIN_LOG, LOG_ERROR, "Cannot listen for HTTP on %s port %u.", settings.address.c_str(),
                   settings.port);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    // The port is read back from the library, so a configured port 0 reports the real one.
    s.port = bound ? bound->port : settings.port;
    // The event loop watches the library's epoll descriptor and calls run_daemon when it becomes
    // readable.
    s.watch = info ? ioset_add(info->epoll_fd) : nullptr;
    if (!s.watch) {
        log_module(MAIN_LOG, LOG_ERROR, "Cannot watch the HTTP listener; no HTTP listener.");
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
        // On failure nothing is left running, and the bound port reads 0.
        s.port = 0;
        return false;
    }
    s.watch->is_connected = true;
    s.watch->reads_wanted = true;
    s.watch->on_readable = on_readable;
    s.ticking = true;
    // Starts the once-a-second tick, so idle timeouts are acted on even when no socket is active.
    timeq_schedule(current_time + 1, tick, nullptr);
    log_module(MAIN_LOG, LOG_INFO, "Listening for HTTP on %s port %u.", settings.address.c_str(), s.port);
    return true;
}

unsigned http_bound_port()
{
    return state().port;
}

void http_stop()
{
    stop_listener();
}

const http_counters& http_stats()
{
    return state().counters;
}
