// Uplinks: the "uplinks" configuration list, choosing and connecting to one
// uplink, the uplink's line reader, the ping keep-alive, and what happens
// when the link fails (retry, disable, give up).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/socket.h>

enum link_state {
    LINK_DOWN = 0,
    LINK_CONNECTING = 1,        // connected, handshake sent
    LINK_PASSWORD_OK = 2,       // the uplink's PASS was accepted
    LINK_BURST_DONE = 3,        // the uplink's burst has ended
};

struct uplink_entry {
    std::string name;
    std::string host;
    int port = 6667;
    std::string password;            // sent in our PASS
    std::string uplink_password;     // what the uplink must send; empty: no check
    bool is_disabled = false;
    int max_tries = 3;               // 0: never disable
    sockaddr_storage bind_address{};
    socklen_t bind_address_length = 0;   // 0: no bind address
    link_state state = LINK_DOWN;
    int tries = 0;                   // failed connects since the last success
};

// Reload callback (also run at start-up): "server/max_cycles" and the
// "uplinks" section; rebuilds the list, keeping the link when the current
// uplink's host and port are still configured.
void uplinks_load();
// Chooses the current uplink (by name ignoring case, or the next usable one
// around the ring). Exits the process (status 1) when nothing is usable.
// Choosing another entry while linked first squits the services server
// ("Reconnecting."), so the squit goes out on the link it ends and the
// entry that owned that link is reset; the event loop then connects to the
// new choice. (An operator's jump is this call.)
void uplink_select(const char* name);
// The entry of that name (ignoring case), or nullptr; nullptr whenever no
// entry is enabled.
uplink_entry* uplink_find(std::string_view name);
// One connection attempt (called by the event loop while there is no
// uplink connection); 1 on success. Sets the clock before connecting and
// again before the handshake. An attempt abandoned for a signal's request
// does not count as a failed try.
int uplink_connect();
// Replay mode: the replayed file is the link of the current uplink (state
// LINK_CONNECTING).
void uplink_replay_linked();
// The uplink now in use, or nullptr.
uplink_entry* current_uplink();
// True while an uplink connection exists (in replay mode: while the replay
// is connected).
bool uplink_connected();
// Drops the link: closes the connection (which runs uplink_lost), or in
// replay mode clears the replay's connected mark.
void uplink_drop();
// Tear-down after the connection failed or closed: the entry that owned
// the link goes to LINK_DOWN (a link that ended before the uplink's burst
// counts as a failed try), the uplink server and everything behind it
// leave the network state, the keep-alive stops.
void uplink_lost();
void uplink_reset_cycles();
// Sends one finished line (no line feed) on the uplink: traffic log, then
// the output queue.
void uplink_write_line(std::string_view line);

// Keep-alive: (re)start the ping timer after the handshake or a PING/PONG
// from the uplink; stop it when the link goes.
void uplink_ping_reset();
void uplink_ping_stop();
// "server/ping_freq" and "server/ping_timeout" in seconds.
std::time_t uplink_ping_freq();
std::time_t uplink_ping_timeout();
// Re-read ping settings (protocol start-up and rehash).
void uplink_read_ping_settings();

// Lines read from the uplink, parsed or not.
std::uint64_t uplink_lines_processed();

// Test seam: how the selection and retry pauses sleep (default: sleep()).
extern void (*uplink_sleep)(unsigned seconds);

// Releases the list (exit routine).
void uplinks_cleanup();
