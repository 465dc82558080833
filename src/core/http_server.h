// The HTTP listener: a libmicrohttpd daemon driven by the one event loop.
// The library runs in its external mode with its epoll descriptor watched
// by the socket layer, so it has no thread of its own; every request is
// handed to one handler on the loop's thread, which answers at once or
// later (after work on the worker pool) through http_respond.
//
// The listener bounds what a client can cost: the size of a request body,
// concurrent connections per client address, requests per address (a
// leaky bucket), and an idle timeout per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct http_settings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    unsigned port = 8080;
    std::size_t max_body = 64 * 1024;        // bytes of a request body
    unsigned max_connections = 64;           // at once, all clients
    unsigned max_per_address = 8;            // at once, one client address
    unsigned timeout = 15;                   // seconds a connection may idle
    double requests_burst = 60;              // requests per address before refusal...
    double requests_per_second = 10;         // ...draining at this rate
    // Reverse proxies whose X-Forwarded-For names the client (its last
    // address); requests from anywhere else are taken at their address.
    std::vector<std::string> trusted_proxies;
};

struct http_request {
    std::uint64_t id = 0;          // for http_respond
    std::string method;
    std::string path;              // without the query
    std::string client;            // the client's address, as text (behind a trusted proxy: the one it names)
    std::vector<std::pair<std::string, std::string>> headers;   // names in lower case
    std::string body;
    // The value of a header (name in lower case), or empty.
    std::string_view header(std::string_view name) const;
};

struct http_response {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Called on the loop's thread for every complete request that passed the
// limits. It answers with http_respond, now or later.
using http_handler = void (*)(const http_request& request);
void http_set_handler(http_handler handler);

// Answers request `id`. False when the client has gone (nothing is sent).
bool http_respond(std::uint64_t id, http_response response);
// True while request `id` waits for its answer.
bool http_pending(std::uint64_t id);

// Reads the "http" configuration section into settings (absent keys keep
// the defaults above).
http_settings http_read_settings();

// Starts (or restarts with new settings) the listener; stops it when the
// settings say off. False when it could not listen (logged).
bool http_apply(const http_settings& settings);
// The address and port the listener is bound to (port 0: not listening).
unsigned http_bound_port();
void http_stop();

// Counters for the metrics.
struct http_counters {
    std::uint64_t requests = 0;
    std::uint64_t refused = 0;      // over a limit
    std::uint64_t oversized = 0;
};
const http_counters& http_stats();
