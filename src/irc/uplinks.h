// Uplinks: the "uplinks" configuration list, choosing and connecting to one
// uplink, the uplink's line reader, the ping keep-alive, and what happens
// when the link fails (retry, disable, give up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "core/tls.h"

enum link_state {
    LINK_DOWN = 0,
    LINK_CONNECTING = 1,        // connected, handshake sent
    LINK_PASSWORD_OK = 2,       // the uplink's PASS was accepted
    LINK_BURST_DONE = 3,        // the uplink's burst has ended
};

// The default of an entry's "max_queue".
constexpr std::size_t UPLINK_MAX_QUEUE_DEFAULT = 16 * 1024 * 1024;
// The least "max_queue" taken: a smaller value would cut our own burst.
constexpr std::size_t UPLINK_MAX_QUEUE_MIN = 64 * 1024;

struct uplink_entry {
    std::string name;
    std::string host;
    int port = 6667;
    std::string password;            // sent in our PASS
    std::string uplink_password;     // what the uplink must send; empty: no check
    std::string protocol = "bahamut";   // "protocol": the server protocol module
    bool is_disabled = false;
    int max_tries = 3;               // 0: never disable
    // "retry_pause": seconds to wait before trying again after a failed
    // connect or a link that ended before the uplink's burst did.
    std::time_t retry_pause = 2;
    // "max_queue": bytes of our output the uplink may leave unread; a link
    // whose queue would grow past it is dead (closed, then reconnected).
    std::size_t max_queue = UPLINK_MAX_QUEUE_DEFAULT;
    // "tls": the link runs through TLS with these settings (files loaded);
    // null for a plain link. An entry whose "tls" is wrong is disabled.
    std::shared_ptr<tls_client> tls;
    sockaddr_storage bind_address{};
    socklen_t bind_address_length = 0;   // 0: no bind address
    link_state state = LINK_DOWN;
    // Failed connects and links lost before the uplink's burst ended,
    // since the last link whose burst ended.
    int tries = 0;
    // The ERROR text with which the uplink refused a jupe: no jupe is sent
    // to it again until a rehash rebuilds the entry.
    std::string jupe_refusal;
    // Set when the current link ends because the uplink refused a jupe:
    // that end is not a failed try.
    bool spared = false;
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
// The uplink's burst has ended: the link is complete (LINK_BURST_DONE) and
// the entry's failed tries start again from 0.
void uplink_burst_done();
void uplink_reset_cycles();
// Sends one finished line (no line feed) on the uplink: traffic log, then
// the output queue. A line that would take the queue past the entry's
// "max_queue" is not queued: the link is dead (the uplink stopped
// reading), nothing more is sent or parsed on it, and it is closed from
// the event loop (not from inside the caller, which may be walking the
// network state), after which the loop connects again.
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
// Traffic of the uplink since start-up, for the metrics.
struct uplink_traffic {
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t connects = 0;   // connections established
};
const uplink_traffic& uplink_traffic_stats();
extern void (*uplink_sleep)(unsigned seconds);

// Releases the list (exit routine).
void uplinks_cleanup();
