// Clone and flood detection of the operator service: the index of users by
// IP address, the per-address allowance (trusted hosts, else
// "untrusted_max") with its warning and G-line, the new-user and join
// flood warnings, the staff authentication notices, and the network hooks
// that drive them (gags are matched there too).
#pragma once

#include <cstddef>
#include <vector>

#include "irc/irc_text.h"

struct irc_user;

// Registers the network and account hooks (once per process; they do
// nothing while the service is stopped) and fills the clone index from the
// users already known.
void clones_init();
// Empties the clone index and the flood state.
void clones_cleanup();

// The address in one form for comparing and indexing: IPv4 addresses
// arrive from NICK lines in the IPv4-compatible form and from text in the
// mapped form; both become the mapped form.
ip_address ip_normalized(const ip_address& address);

// Users connected from the address (nullptr when none). Users whose address
// is unknown are not indexed.
const std::vector<irc_user*>* clone_users(const ip_address& address);
std::size_t clone_count(const ip_address& address);

// Addresses never counted against an allowance: all zero or all one bits,
// ::1, and IPv4 addresses (either embedded form) of 127.0.0.0/8.
bool clone_exempt_address(const ip_address& address);
