// Uplinks: the "uplinks" configuration list, choosing and connecting to one
// uplink, the uplink's line reader, the ping keep-alive, and what happens
// when the link fails (retry, disable, give up).
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>

enum link_state {
    LINK_DOWN = 0,
    LINK_CONNECTING = 1,
    LINK_PASSWORD_OK = 2,
    LINK_BURST_DONE = 3,
};

struct uplink_entry {
    std::string name;
    std::string host;
    int port = 6667;
    std::string password;
    std::string uplink_password;     // empty: no check
    bool is_disabled = false;
    int max_tries = 3;
    sockaddr_storage bind_address{};
    socklen_t bind_address_length = 0;   // 0: no bind address
    link_state state = LINK_DOWN;
    int tries = 0;
    int enabled = 1;
    uplink_entry* prev = nullptr;
    uplink_entry* next = nullptr;
};

// The uplink now in use, or nullptr.
uplink_entry* current_uplink();
