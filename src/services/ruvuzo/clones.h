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

// Users connected from one address, in the order they came (valid until
// the next user arrives or leaves).
class clone_list {
public:
    clone_list() = default;
    explicit clone_list(irc_user* one) : one_(one), begin_(&one_), end_(&one_ + 1) {}
    explicit clone_list(const std::vector<irc_user*>& many) : begin_(many.data()), end_(many.data() + many.size()) {}
    clone_list(const clone_list& o) { *this = o; }
    clone_list& operator=(const clone_list& o)
    {
        one_ = o.one_;
        bool own = o.begin_ == &o.one_;
        begin_ = own ? &one_ : o.begin_;
        end_ = own ? &one_ + 1 : o.end_;
        return *this;
    }
    irc_user* const* begin() const { return begin_; }
    irc_user* const* end() const { return end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }

private:
    irc_user* one_ = nullptr;
    irc_user* const* begin_ = nullptr;
    irc_user* const* end_ = nullptr;
};

// Users connected from the address (none when empty). Users whose address
// is unknown are not indexed.
clone_list clone_users(const ip_address& address);
std::size_t clone_count(const ip_address& address);

// Addresses never counted against an allowance: all zero or all one bits,
// ::1, and IPv4 addresses (either embedded form) of 127.0.0.0/8.
bool clone_exempt_address(const ip_address& address);
