// Test support: a TCP port on 127.0.0.1 where a connect never completes.
// The listener has a backlog of 0 and its accept queue is filled by
// connections nobody accepts, so the kernel drops every further SYN and a
// blocking connect would wait for the system's own time-out (minutes), as
// it does for an uplink that vanished from the network.
#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

class blackhole_port {
public:
    blackhole_port()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(listener_, 0) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            throw std::runtime_error("blackhole listener");
        port_ = ntohs(sin.sin_port);
        for (int i = 0; i < 2; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            fillers_.push_back(s);
        }
        // The first filler completes and takes the only place in the queue.
        pollfd p{fillers_[0], POLLOUT, 0};
        ::poll(&p, 1, 2000);
    }
    ~blackhole_port()
    {
        for (int s : fillers_)
            ::close(s);
        ::close(listener_);
    }
    blackhole_port(const blackhole_port&) = delete;
    blackhole_port& operator=(const blackhole_port&) = delete;

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

} // namespace test_support
