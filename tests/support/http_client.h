// A small blocking HTTP/1.1 client for the tests and benchmarks: one request
// per connection, from a chosen local address, with a deadline on every
// step. Raw bytes can be sent to play hostile clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// The reply as http_parse splits it; status stays 0 when the head does not start with "HTTP/" or
// has 12 characters or fewer.
struct http_reply {
    int status = 0;
    std::string head;   // status line and headers
    std::string body;
    // Finds a header case-insensitively by lowering the head and the name to ASCII lower case and
    // searching for CRLF, name and ": ". The leading CRLF keeps the status line and headers whose
    // names merely end in the name from matching. It returns the first match's value up to its
    // CRLF, or empty when there is none.
    std::string header(std::string_view name) const
    {
        std::string lower_head;
        for (char c : head)
            lower_head += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        std::string key = "\r\n";
        for (char c : name)
            key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        key += ": ";
        std::size_t at = lower_head.find(key);
        if (at == std::string::npos)
            return {};
        std::size_t start = at + key.size();
        // The offset found in lower_head is valid in head because lowering keeps every length, so
        // the value keeps its original case.
        std::size_t end = head.find("\r\n", start);
        return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
};

// A connected socket to host:port from local address `from` (empty: any).
inline int http_connect(int port, const std::string& from = {}, const std::string& to = "127.0.0.1")
{
    // A blocking socket. Every failure closes it and returns -1.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool http_send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program. The loop covers partial sends.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes or the deadline passes; nullopt on timeout.
inline std::optional<std::string> http_read_all(int fd, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buf[65536];
    for (;;) {
        // The time left is recomputed on each pass, so all the polls together stay within limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout or poll error goes round again, and the next pass notices the deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer's close, or a receive error, ends the reply with whatever bytes came.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline http_reply http_parse(const std::string& raw)
{
    http_reply r;
    // With no blank line, end is npos: the whole text becomes the head and the body stays empty.
    std::size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    if (end != std::string::npos)
        r.body = raw.substr(end + 4);
    // For "HTTP/1.1 200 OK", offset 9 is where "200" starts and atoi stops at the space, giving
    // 200.
    if (r.head.size() > 12 && r.head.compare(0, 5, "HTTP/") == 0)
        r.status = std::atoi(r.head.c_str() + 9);
    return r;
}

// One request; status 0 when no answer came.
inline http_reply http_request(int port, const std::string& method, const std::string& path,
                               const std::string& body = {},
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& from = {},
                               std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    int fd = http_connect(port, from);
    if (fd < 0)
        return {};
    // Connection: close makes the server end the connection after its reply, which is the end
    // http_read_all waits for.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers)
        req += k + ": " + v + "\r\n";
    // A POST without a body still sends Content-Length: 0.
    if (!body.empty() || method == "POST")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    http_reply r;
    // A failed send or a read that times out leaves status at 0.
    if (http_send_all(fd, req))
        if (auto raw = http_read_all(fd, limit))
            r = http_parse(*raw);
    ::close(fd);
    return r;
}

} // namespace test_support
