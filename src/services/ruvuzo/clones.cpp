// Clone and flood detection: the clone index, the per-address allowance
// with its warning and G-line, new-user and join flood warnings, staff
// authentication notices, and the network hooks that run them.
#include "services/ruvuzo/clones.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/logging.h"
#include "core/policer.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/gag.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/settings.h"
#include "services/ruvuzo/trust.h"
#include "storage/big_alloc.h"
#include "storage/name_table.h"

namespace {

using address_key = std::array<std::uint8_t, 16>;

// An address as two words in its normalized form (see ip_normalized),
// computed in registers: building it byte by byte on the stack and reading
// it back whole stalls until every earlier store has reached the cache,
// which during a burst means the stores into the records just made.
struct address_words {
    std::uint64_t w[2];

    explicit address_words(const ip_address& a)
    {
        std::memcpy(w, a.bytes.data(), sizeof w);
        if constexpr (std::endian::native == std::endian::little) {
            // Bytes 8-9 zero, 10-11 zero or 0xFFFF, 12-13 not both zero.
            std::uint64_t g5 = (w[1] >> 16) & 0xFFFF;
            if (w[0] == 0 && (w[1] & 0xFFFF) == 0 && (g5 == 0 || g5 == 0xFFFF) && ((w[1] >> 32) & 0xFFFF) != 0)
                w[1] |= std::uint64_t{0xFFFF} << 16;
        } else {
            address_key k = ip_normalized(a).bytes;
            std::memcpy(w, k.data(), sizeof w);
        }
    }
    address_key key() const
    {
        address_key k;
        std::memcpy(k.data(), w, sizeof w);
        return k;
    }
    std::uint32_t hash() const { return static_cast<std::uint32_t>(absl::HashOf(w[0], w[1])); }
    bool operator==(const address_words& o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
};

// The clone index keeps one user per address in a table of 8-byte slots
// (the user's pool reference and the address's hash: growing the table
// reads no user record), and the full list, in arrival order, only for
// addresses with more than one user. A network of a million users mostly
// from different addresses costs about 18 MiB.
struct first_user {
    first_user(irc_user* u, std::uint32_t h) : ref(network_records.ref_of(u)), hash(h) {}
    irc_user* user() const { return static_cast<irc_user*>(network_records.from_ref(ref)); }
    // Not part of the key: any user of the address.
    void set_user(irc_user* u) const { ref = network_records.ref_of(u); }

    mutable record_pool::ref ref;
    std::uint32_t hash;
};
static_assert(sizeof(first_user) == 8);

struct address_probe {
    address_words address;
    std::uint32_t hash;

    explicit address_probe(const ip_address& a) : address(a), hash(address.hash()) {}
};

struct first_user_hash {
    using is_transparent = void;
    std::size_t operator()(const first_user& f) const { return f.hash; }
    std::size_t operator()(const address_probe& p) const { return p.hash; }
};

struct first_user_equal {
    using is_transparent = void;
    bool operator()(const first_user& a, const first_user& b) const { return a.ref == b.ref; }
    bool operator()(const address_probe& p, const first_user& f) const
    {
        return f.hash == p.hash && address_words(f.user()->address) == p.address;
    }
    bool operator()(const first_user& f, const address_probe& p) const { return (*this)(p, f); }
};

using first_user_set =
    absl::flat_hash_set<first_user, first_user_hash, first_user_equal, big_allocator<first_user>>;

// Users of a bursting server wait here and go into the index in batches,
// their slots loaded ahead. Anything that reads or removes from the index
// first puts them in, so the index never answers without them.
constexpr std::size_t PENDING_BATCH = 64;
constexpr std::size_t PREFETCH_AHEAD = 8;

struct clone_state {
    first_user_set firsts;
    absl::flat_hash_map<address_key, std::vector<irc_user*>> crowds;   // two users or more
    std::vector<irc_user*> pending;
    std::vector<address_probe> pending_probes;   // flush_pending's, kept for the next batch
    policer new_users;
    bool warned = false;
    bool started = false;

    void clear()
    {
        firsts.clear();
        crowds.clear();
        pending.clear();
        pending_probes.clear();
    }
};

// At namespace scope, not a function-local static: every new user reads it
// (no guard to test), and it outlives the exit routines.
clone_state clones;

clone_state& state() { return clones; }

// Read as two words: a byte-wise comparison of an address just stored
// (as the new-user hook reads it) waits until the store reaches the cache.
bool address_known(const ip_address& a)
{
    std::uint64_t words[2];
    std::memcpy(words, a.bytes.data(), sizeof words);
    return (words[0] | words[1]) != 0;
}

void index_insert(clone_state& s, irc_user* user, const address_probe& probe)
{
    grow_ahead(s.firsts);
    bool added = false;
    auto it = s.firsts.lazy_emplace(probe, [&](const auto& construct) {
        added = true;
        construct(first_user(user, probe.hash));
    });
    if (added)
        return;
    std::vector<irc_user*>& users = s.crowds[probe.address.key()];
    if (users.empty())
        users.push_back(it->user());
    users.push_back(user);
}

void flush_pending(clone_state& s)
{
    std::size_t n = s.pending.size();
    if (n == 0)
        return;
    std::vector<address_probe>& probes = s.pending_probes;
    probes.clear();
    for (irc_user* u : s.pending)
        probes.emplace_back(u->address);
    for (std::size_t i = 0; i < n && i < PREFETCH_AHEAD; ++i)
        prefetch_table_slot(s.firsts, probes[i].hash);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + PREFETCH_AHEAD < n)
            prefetch_table_slot(s.firsts, probes[i + PREFETCH_AHEAD].hash);
        index_insert(s, s.pending[i], probes[i]);
    }
    s.pending.clear();
}

// bursting: the user's server is in a burst.
void index_add(irc_user* user, bool bursting)
{
    if (!address_known(user->address))
        return;
    clone_state& s = state();
    if (bursting) {
        s.pending.push_back(user);
        if (s.pending.size() >= PENDING_BATCH)
            flush_pending(s);
        return;
    }
    flush_pending(s);
    index_insert(s, user, address_probe(user->address));
}

void index_remove(irc_user* user)
{
    if (!address_known(user->address))
        return;
    clone_state& s = state();
    flush_pending(s);
    const address_probe probe(user->address);
    auto it = s.firsts.find(probe);
    if (it == s.firsts.end())
        return;
    auto crowd = s.crowds.find(probe.address.key());
    if (crowd == s.crowds.end()) {
        if (it->user() == user)
            s.firsts.erase(it);
        return;
    }
    auto& users = crowd->second;
    auto pos = std::find(users.begin(), users.end(), user);
    if (pos == users.end())
        return;
    users.erase(pos);
    it->set_user(users.front());
    if (users.size() == 1)
        s.crowds.erase(crowd);
}

bool ignored(const irc_user* user) { return is_local_user(user) || (user->modes & UMODE_SERVICE); }

void check_new_user_flood()
{
    clone_state& s = state();
    policer_attach(s.new_users, &ruvuzo_conf().new_user_policer);
    if (policer_conforms(s.new_users, current_time, 10)) {
        s.warned = false;
    } else if (!s.warned) {
        s.warned = true;
        ruvuzo_channel_notice(ruvuzo_alert_channel(), "Warning: Possible new-user flood.");
    }
}

void check_clones(irc_user* user)
{
    const ruvuzo_settings& conf = ruvuzo_conf();
    if (conf.untrusted_max == 0 || clone_exempt_address(user->address))
        return;
    std::string text = ip_to_string(ip_normalized(user->address));
    const trusted_host* trust = find_trusted_host(text);
    unsigned long allowance = trust ? trust->limit : conf.untrusted_max;
    if (allowance == 0)
        return;
    clone_list users = clone_users(user->address);
    std::size_t n = users.size();
    irc_user* bot = ruvuzo_bot();
    if (n == allowance) {
        if (bot)
            for (irc_user* u : users)
                message_user(u, bot, "OSMSG_CLONE_WARNING");
    } else if (n > allowance) {
        add_gline(bot ? bot->nick() : std::string_view("RuVuzo"), "*@" + text, conf.clone_gline_duration,
                  "AUTO Excessive connections from a single host.", current_time, true);
    }
}

int new_user(irc_user* user, void*)
{
    if (!state().started || ignored(user))
        return 0;
    gag_check_user(user);
    bool bursting = server_in_burst(user->server);
    index_add(user, bursting);
    // A burst brings users who connected long ago: nothing fires for them.
    if (bursting)
        return 0;
    check_new_user_flood();
    check_clones(user);
    return 0;
}

void user_removed(irc_user* user, irc_user*, std::string_view, void*)
{
    if (state().started && !is_local_user(user))
        index_remove(user);
}

void nick_changed(irc_user* user, std::string_view, void*)
{
    if (state().started && !ignored(user))
        gag_check_user(user);
}

// Puts m and D on a flooded channel: only the missing modes when the bot
// is inside, else the bot joins and is opped with them.
void moderate(irc_channel* channel, irc_user* bot)
{
    std::uint32_t missing = (MODE_MODERATED | MODE_D) & ~channel->modes;
    chan_member* m = find_member(channel, bot);
    mode_change change = mode_change_new(1);
    change.add = missing;
    if (!m) {
        m = add_member(bot, channel);
        if (m && !(m->modes & MEMBER_OP))
            change.add_member_change(m, MCP_OP);
    }
    if (change.add || change.count())
        announce_channel_modes(bot, channel, change);
}

int member_joined(chan_member* member, void*)
{
    irc_user* user = member->user;
    irc_channel* channel = member->channel;
    if (!state().started || (user->modes & UMODE_SERVICE) || server_in_burst(user->server))
        return 0;
    const ruvuzo_settings& conf = ruvuzo_conf();
    policer_attach(channel->join_policer, &conf.join_policer);
    if (policer_conforms(channel->join_policer, current_time, 1)) {
        channel->flags &= ~OS_CHANNEL_FLOODED;
        return 0;
    }
    if (!(channel->flags & OS_CHANNEL_FLOODED)) {
        channel->flags |= OS_CHANNEL_FLOODED;
        irc_user* bot = ruvuzo_bot();
        bool moderated = false;
        std::size_t members = channel->members.size();
        if (bot && conf.join_flood_moderate && members > conf.join_flood_moderate_threshold) {
            moderate(channel, bot);
            message_target(0, channel->name, bot, "OSMSG_FLOOD_MODERATE");
            moderated = true;
        }
        char text[512];
        std::snprintf(text, sizeof text,
                      moderated ? "Warning: Possible join flood in %s (currently %zu users; channel moderated)."
                                : "Warning: Possible join flood in %s (currently %zu users).",
                      channel->name.c_str(), members);
        ruvuzo_channel_notice(ruvuzo_alert_channel(), text);
    }
    std::string nick(user->nick()), ident(user->ident()), host(user->host());
    log_module(OS_LOG, LOG_INFO, "Join to %s during flood: %s [%s@%s/%s]", channel->name.c_str(), nick.c_str(),
               ident.c_str(), host.c_str(), ip_to_string(user->address).c_str());
    return 0;
}

bool all_bits(const ip_address& a, std::uint8_t value)
{
    return std::all_of(a.bytes.begin(), a.bytes.end(), [value](std::uint8_t b) { return b == value; });
}

void user_authed(irc_user* user, account*, void*)
{
    if (!state().started || !user->account || server_in_burst(user->server))
        return;
    irc_channel* channel = ruvuzo_staff_auth_channel();
    if (!channel)
        return;
    const account* acct = user->account;
    const char* kind;
    if (acct->ruvuzo_level)
        kind = "OPER";
    else if (acct->has_flag(ACCOUNT_FLAG_NETWORK_HELPER))
        kind = "NETWORK HELPER";
    else if (acct->has_flag(ACCOUNT_FLAG_SUPPORT_HELPER))
        kind = "SUPPORT HELPER";
    else
        return;
    std::string nick(user->nick()), ident(user->ident()), host(user->host());
    char text[512];
    if (all_bits(user->address, 0) || all_bits(user->address, 0xFF))
        std::snprintf(text, sizeof text, "%s [%s@%s] authed to %s account %s", nick.c_str(), ident.c_str(),
                      host.c_str(), kind, acct->name().c_str());
    else
        std::snprintf(text, sizeof text, "%s [%s@%s/%s] authed to %s account %s", nick.c_str(), ident.c_str(),
                      host.c_str(), ip_to_string(user->address).c_str(), kind, acct->name().c_str());
    ruvuzo_channel_notice(channel, text);
}

const message_entry msgtab[] = {
    {"OSMSG_CLONE_WARNING",
     "WARNING: You have connected the maximum permitted number of clients from one IP address (clones).  If you "
     "connect any more, your host will be temporarily banned from the network."},
    {"OSMSG_FLOOD_MODERATE",
     "This channel has been temporarily moderated due to a possible join flood attack detected in this channel; "
     "network staff have been notified and will investigate."},
};

} // namespace

ip_address ip_normalized(const ip_address& address)
{
    ip_address out = address;
    if (out.is_ipv4()) {
        out.bytes[10] = 0xFF;
        out.bytes[11] = 0xFF;
    }
    return out;
}

bool clone_exempt_address(const ip_address& a)
{
    if (all_bits(a, 0) || all_bits(a, 0xFF))
        return true;
    ip_address loopback6{};
    loopback6.bytes[15] = 1;
    if (a == loopback6)
        return true;
    return a.is_ipv4() && a.bytes[12] == 127;
}

clone_list clone_users(const ip_address& address)
{
    clone_state& s = state();
    flush_pending(s);
    const address_probe probe(address);
    auto it = s.firsts.find(probe);
    if (it == s.firsts.end())
        return {};
    auto crowd = s.crowds.find(probe.address.key());
    if (crowd != s.crowds.end())
        return clone_list(crowd->second);
    return clone_list(it->user());
}

std::size_t clone_count(const ip_address& address)
{
    return clone_users(address).size();
}

void clones_init()
{
    clone_state& s = state();
    s.clear();
    s.new_users = policer{};
    s.warned = false;
    s.started = true;
    // The network state keeps hooks for the life of the process.
    static bool hooks = false;
    if (!hooks) {
        hooks = true;
        on_new_user(new_user);
        on_user_removed(user_removed);
        on_nick_change(nick_changed);
        on_join(member_joined);
    }
    on_account_auth(user_authed);
    for (irc_user* u : user_dict)
        if (!ignored(u) && !u->is_dead)
            index_add(u, server_in_burst(u->server));
    register_message_table(msgtab);
}

void clones_cleanup()
{
    clone_state& s = state();
    s.started = false;
    s.clear();
    get_account_hooks().auth.remove(user_authed);
}
