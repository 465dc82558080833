#include "irc/network_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>

#include "core/config.h"
#include "core/logging.h"
#include "irc/channel_modes.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "storage/dict.h"

server_dict_t server_dict;
user_dict_t user_dict;
nick_hint_func arriving_nick_hint = nullptr;
message_text_hint_func private_text_hint = nullptr;
channel_dict_t channel_dict;

namespace {
// The channels by name again, hashed: channel_dict keeps them in name order
// for the walks, and a lookup there is a splay of a large tree (rotations
// and a cache miss at each level), which every command on a channel paid.
// Keys are views of the channels' own names, which never change.
struct channel_name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return fold_hash(name); }
};
struct channel_name_equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return fold_compare(a, b) == 0; }
};
absl::flat_hash_map<std::string_view, irc_channel*, channel_name_hash, channel_name_equal> channel_index;
} // namespace

irc_server* services_server = nullptr;
std::vector<irc_user*> oper_list;
std::uint32_t invisible_count = 0;
std::uint64_t channels_deleted = 0;
std::uint32_t max_users_seen = 0;
std::time_t max_users_time = 0;

namespace {
// The user whose new-user hooks are running, with the hash of its nick
// that AddUser took (see user_nick_key); a change of its texts forgets it.
struct hashed_new_user {
    const irc_user* user = nullptr;
    std::size_t hash = 0;
};
hashed_new_user hooked_user;
} // namespace

struct user_text_access {
    static void set(irc_user* user, std::string_view nick, std::string_view ident, std::string_view host,
                    std::string_view description, std::string_view fake_host)
    {
        if (user == hooked_user.user)
            hooked_user = {};
        // The views may point into the user's own text block: set_texts
        // copies them before it lets the old block go.
        user->set_texts(nick, ident, host, description, fake_host);
    }
};

namespace {

new_server_hook new_server_hooks;
burst_end_hook burst_end_hooks;
new_user_hook new_user_hooks;
nick_change_hook nick_change_hooks;
user_removed_hook user_removed_hooks;
account_stamp_func account_stamp_handler = nullptr;
new_channel_hook new_channel_hooks;
join_hook join_hooks;
channel_deleted_hook channel_deleted_hooks;
part_hook part_hooks;
kick_hook kick_hooks;
topic_hook topic_hooks;
oper_hook oper_hooks;

std::vector<std::unique_ptr<irc_user>> pending_users;
// Deleted channels stay readable (with `deleting` set) like removed users,
// so that an operation whose hooks deleted the channel it holds can tell.
std::vector<std::unique_ptr<irc_channel>> pending_channels;
bool pending_open = false;
bool exit_registered = false;

// Operations of the network state under way (they nest through hooks).
// While the pending list is closed, deleted channels are freed when the
// outermost one returns.
int operation_depth = 0;

struct operation_scope {
    operation_scope() { ++operation_depth; }
    ~operation_scope()
    {
        if (--operation_depth == 0 && !pending_open && !pending_channels.empty()) {
            std::vector<std::unique_ptr<irc_channel>> doomed;
            doomed.swap(pending_channels);
        }
    }
    operation_scope(const operation_scope&) = delete;
    operation_scope& operator=(const operation_scope&) = delete;
};

inline std::string_view cut(std::string_view text, std::size_t limit)
{
    return text.size() > limit ? text.substr(0, limit) : text;
}

// False once hooks have deleted the channel (its record is still readable
// inside an operation_scope).
bool channel_alive(const irc_channel* channel) { return !channel->deleting; }

void erase_first(member_list& list, const chan_member* m) { list.erase(m); }

// Few users ever guess passwords; their policers live here, not in every
// user record.
std::unordered_map<const irc_user*, policer> auth_policers;

void oper_list_remove(irc_user* user)
{
    auto it = std::find(oper_list.begin(), oper_list.end(), user);
    if (it != oper_list.end())
        oper_list.erase(it);
}

void server_users_remove(irc_user* user)
{
    irc_server* server = user->server;
    if (!server)
        return;
    auto& users = server->users;
    std::uint32_t slot = user->server_slot;
    if (slot >= users.size() || users[slot] != user) {
        log_module(MAIN_LOG, LOG_ERROR, "User %s is missing from server %s's user list.", user->nick().data(),
                   server->name.c_str());
        return;
    }
    if (slot + 1 != users.size()) {
        users[slot] = users.back();
        users[slot]->server_slot = slot;
    }
    users.pop_back();
    if (server->user_count)
        --server->user_count;
}

void free_or_queue(std::unique_ptr<irc_user> user)
{
    if (pending_open)
        pending_users.push_back(std::move(user));
}

// Takes the user out of the users table, replaces its texts and puts it
// back under its (new) nick.
bool retext_user(irc_user* user, std::string_view nick, std::string_view ident, std::string_view host,
                 std::string_view description, std::string_view fake_host)
{
    std::unique_ptr<irc_user> owned = user_dict.take(user);
    if (!owned) {
        // Not in the table (removed, or never added): nothing is keyed on it.
        user_text_access::set(user, nick, ident, host, description, fake_host);
        return true;
    }
    if (irc_user* holder = find_user(nick)) {
        log_module(MAIN_LOG, LOG_ERROR, "Cannot rename %s to %.*s, which %s already holds.", user->nick().data(),
                   static_cast<int>(nick.size()), nick.data(), holder->nick().data());
        user_dict.insert(std::move(owned));
        return false;
    }
    user_text_access::set(user, nick, ident, host, description, fake_host);
    user_dict.insert(std::move(owned));
    return true;
}

void network_exit() { network_state_clear(); }

}  // namespace

// ---------------------------------------------------------------------------
// irc_user texts

std::unique_ptr<irc_user> irc_user::make_with_room(std::size_t text_bytes, bool id_room)
{
    const std::size_t id_bytes = id_room ? ID_BYTES : 0;
    // Texts this long get a block of their own; the room always holds at
    // least that block's address.
    if (text_bytes + id_bytes > 0xFF)
        text_bytes = 0;
    text_bytes = std::max(text_bytes, sizeof(char*));
    std::unique_ptr<irc_user> user(new (text_room{text_bytes + id_bytes}) irc_user);
    user->room_ = static_cast<std::uint8_t>(text_bytes + id_bytes);
    user->id_room_ = id_room;
    std::memset(user->inline_texts(), 0, 5);   // five empty texts
    if (id_room)
        user->inline_texts()[user->room_ - ID_BYTES] = '\0';
    return user;
}

void irc_user::set_texts(std::string_view nick, std::string_view ident, std::string_view host,
                         std::string_view description, std::string_view fake_host)
{
    nick = cut(nick, 0xFFFF);
    ident = cut(ident, USER_IDENT_LEN);
    host = cut(host, USER_HOST_LEN);
    description = cut(description, USER_DESC_LEN);
    fake_host = cut(fake_host, USER_HOST_LEN);
    const std::size_t total = nick.size() + ident.size() + host.size() + description.size() + fake_host.size() + 5;
    auto fill = [&](char* p) {
        // Written out: a loop over the parts cost as much as the copies.
        auto put = [&p](std::string_view part) {
            if (!part.empty())
                std::memcpy(p, part.data(), part.size());
            p += part.size();
            *p++ = '\0';
        };
        put(nick);
        put(ident);
        put(host);
        put(description);
        put(fake_host);
    };
    if (total <= texts_room()) {
        // The views may point into the room itself: then the texts are put
        // together aside first (they fit in 255 bytes).
        const auto room_begin = reinterpret_cast<std::uintptr_t>(inline_texts());
        const auto room_end = room_begin + texts_room();
        auto overlaps = [&](std::string_view part) {
            auto at = reinterpret_cast<std::uintptr_t>(part.data());
            return !part.empty() && at < room_end && at + part.size() > room_begin;
        };
        // The views may also point into the old block, which goes only
        // once they are copied.
        std::unique_ptr<char[]> old_block(heap_texts());
        heap_texts_ = 0;
        if (overlaps(nick) || overlaps(ident) || overlaps(host) || overlaps(description) || overlaps(fake_host)) {
            std::array<char, 0xFF> aside;
            fill(aside.data());
            std::memcpy(inline_texts(), aside.data(), total);
        } else {
            fill(inline_texts());
        }
    } else if (texts_room() < sizeof(char*)) {
        // A record not made by make_with_room has no room, not even for
        // the block's address: refuse rather than write past the record.
        log_module(MAIN_LOG, LOG_ERROR, "A user record without room for its texts was given texts (%.*s); they are dropped.",
                   static_cast<int>(nick.size()), nick.data());
        return;
    } else {
        auto block = std::make_unique_for_overwrite<char[]>(total);
        fill(block.get());
        std::unique_ptr<char[]> old_block(heap_texts());
        char* address = block.release();
        std::memcpy(inline_texts(), &address, sizeof address);
        heap_texts_ = 1;
    }
    nick_len_ = static_cast<std::uint16_t>(nick.size());
    ident_len_ = static_cast<std::uint8_t>(ident.size());
    host_len_ = static_cast<std::uint8_t>(host.size());
    desc_len_ = static_cast<std::uint8_t>(description.size());
    fake_len_ = static_cast<std::uint8_t>(fake_host.size());
}

// ---------------------------------------------------------------------------
// Start-up, exit, pending users

void network_state_init()
{
    if (!exit_registered) {
        register_exit_func(network_exit);
        exit_registered = true;
    }
}

namespace {
// Bots whose introduction crossed a colliding one: the hub's KILL of the
// earlier introduction is still to come. Few at any time; an expectation
// lapses after a minute, so a later KILL is always served.
struct crossed_kill {
    std::string nick;
    std::time_t until;
};
std::vector<crossed_kill> crossed_kills;
constexpr std::time_t CROSSED_KILL_WINDOW = 60;

// The next id assign_local_uid tries; a cleared state starts again.
std::uint64_t next_local_uid = 0;
} // namespace

void network_state_clear()
{
    crossed_kills.clear();
    {
        operation_scope scope;
        if (services_server)
            delete_server(services_server, false, "exiting");
        // Servers and users left over (not behind the services server) are
        // found again by name: the hooks may remove more than asked.
        std::vector<std::string> names;
        for (irc_server* server : server_dict)
            names.emplace_back(server->name);
        for (const std::string& name : names)
            delete_server(find_server(name), false, "exiting");
        names.clear();
        for (irc_user* user : user_dict)
            names.emplace_back(user->nick());
        for (const std::string& nick : names)
            remove_user(find_user(nick), nullptr, false, "exiting");
        while (channel_dict.first())
            delete_channel(channel_dict.first()->data.get());
    }
    free_pending_users();
    next_local_uid = 0;
    oper_list.clear();
    invisible_count = 0;
    max_users_seen = 0;
    max_users_time = 0;
}

void pending_users_open() { pending_open = true; }

void pending_users_close()
{
    free_pending_users();
    pending_open = false;
}

void free_pending_users()
{
    // Runs after every line: mostly there is nothing to free.
    if (pending_users.empty() && (operation_depth != 0 || pending_channels.empty()))
        return;
    // Freeing may not run hooks, but move the list out first anyway.
    std::vector<std::unique_ptr<irc_user>> doomed;
    doomed.swap(pending_users);
    if (!auth_policers.empty())
        for (const auto& user : doomed)
            auth_policers.erase(user.get());
    if (operation_depth == 0) {
        std::vector<std::unique_ptr<irc_channel>> channels;
        channels.swap(pending_channels);
    }
}

std::size_t pending_users_count() { return pending_users.size(); }

// ---------------------------------------------------------------------------
// Lookups

namespace {
// The last eight servers found, by the exact bytes asked for (the oldest
// makes room for a new one). A burst names the same few servers on every
// line (each NICK its user's server), and a hit costs a few comparisons
// instead of hashing the name and probing the table. Emptied whenever a
// server leaves the table, so no entry outlives its server.
//
// A name is compared by its length and its first and last eight bytes
// (which overlap, or are zero-padded, in shorter names): for names of up
// to 16 bytes that is the whole name; longer ones are compared whole too.
struct name_words {
    std::size_t size = 0;
    std::uint64_t head = 0, tail = 0;

    explicit name_words(std::string_view name) : size(name.size())
    {
        using namespace fold_words;
        if (size >= 8) {
            head = load8(name.data());
            tail = load8(name.data() + size - 8);
        } else {
            head = tail = load_tail(name.data(), size);
        }
    }
    name_words() = default;
    bool operator==(const name_words&) const = default;
};

struct found_server {
    name_words words;
    std::string name;
    irc_server* server = nullptr;
};
std::array<found_server, 8> recent_servers;
std::size_t recent_count = 0;
std::size_t recent_next = 0;

void forget_recent_servers()
{
    recent_count = recent_next = 0;
}
}

irc_server* find_server(std::string_view name)
{
    name = cut(name, SERVER_NAME_LEN);
    if (name.empty())
        return server_dict.find(name);
    const name_words words(name);
    for (std::size_t i = 0; i < recent_count; ++i) {
        const found_server& f = recent_servers[i];
        if (f.words == words && (name.size() <= 16 || f.name == name))
            return f.server;
    }
    irc_server* server = server_dict.find(name);
    if (server) {
        found_server& f = recent_servers[recent_next];
        recent_next = (recent_next + 1) % recent_servers.size();
        recent_count = std::min(recent_count + 1, recent_servers.size());
        f.words = words;
        f.name.assign(name);
        f.server = server;
    }
    return server;
}

irc_user* find_user(std::string_view nick) { return user_dict.find(nick); }

namespace {
// Ids are upper-case letters and digits: nine of them (a user's) pack into
// one number.
bool pack_id(std::string_view id, std::uint64_t& out)
{
    if (id.empty() || id.size() > 9)
        return false;
    std::uint64_t v = id.size();
    for (char c : id) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'Z')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = v * 36 + d;
    }
    out = v;
    return true;
}

std::string unpack_id(std::uint64_t v)
{
    char buf[10];
    std::size_t n = 0;
    // The length was packed first: digits come off the end until only it
    // is left.
    while (v >= 36 && n < 9) {
        unsigned d = static_cast<unsigned>(v % 36);
        buf[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        v /= 36;
    }
    std::string out(buf, n);
    std::reverse(out.begin(), out.end());
    return out;
}

absl::flat_hash_map<std::uint64_t, irc_user*> users_by_uid;
// Ids of users made without room for one (the others keep theirs in the
// record: user_id_access).
absl::flat_hash_map<const irc_user*, std::uint64_t> uid_of_user;
absl::flat_hash_map<std::uint64_t, irc_server*> servers_by_sid;
} // namespace

struct user_id_access {
    static std::string_view id(const irc_user* user) { return user->inline_id(); }
    static bool has_room(const irc_user* user) { return user->id_room_; }
    // Writes the id (nine characters) or, when empty, clears it.
    static void set(irc_user* user, std::string_view id)
    {
        char* at = user->inline_texts() + user->room_ - irc_user::ID_BYTES;
        if (id.size() == irc_user::ID_BYTES)
            std::memcpy(at, id.data(), irc_user::ID_BYTES);
        else
            at[0] = '\0';
    }
};

namespace {
// The user's id, packed (false when it has none).
bool user_uid_key(const irc_user* user, std::uint64_t& key)
{
    if (user_id_access::has_room(user)) {
        std::string_view id = user_id_access::id(user);
        return !id.empty() && pack_id(id, key);
    }
    if (uid_of_user.empty())
        return false;
    auto it = uid_of_user.find(user);
    if (it == uid_of_user.end())
        return false;
    key = it->second;
    return true;
}

void forget_user_uid(irc_user* user)
{
    std::uint64_t key;
    if (!user_uid_key(user, key))
        return;
    auto by = users_by_uid.find(key);
    if (by != users_by_uid.end() && by->second == user)
        users_by_uid.erase(by);
    if (user_id_access::has_room(user))
        user_id_access::set(user, {});
    else
        uid_of_user.erase(user);
}

void forget_server_sid(const irc_server* server)
{
    std::uint64_t key;
    if (server->sid.empty() || !pack_id(server->sid, key))
        return;
    auto it = servers_by_sid.find(key);
    if (it != servers_by_sid.end() && it->second == server)
        servers_by_sid.erase(it);
}
} // namespace

void assign_local_uid(irc_user* user)
{
    std::uint64_t mine;
    if (!user || user_uid_key(user, mine))
        return;
    const std::string& sid = self_sid();
    if (!valid_sid(sid))
        return;
    // Six characters after the SID, counting up: the first free one.
    for (int tries = 0; tries < 1000; ++tries) {
        std::uint64_t n = next_local_uid++ % 2176782336ull;   // 36^6
        char tail[6];
        for (int i = 5; i >= 0; --i) {
            unsigned d = static_cast<unsigned>(n % 36);
            tail[i] = static_cast<char>(d < 26 ? 'A' + d : '0' + d - 26);
            n /= 36;
        }
        std::string uid = sid + std::string(tail, 6);
        if (!find_user_by_uid(uid) && set_user_uid(user, uid))
            return;
    }
}

void prefetch_user_uid(std::string_view uid)
{
    std::uint64_t key;
    // Abseil's own prefetch does nothing in a release build (see
    // prefetch_table_slot).
    if (pack_id(uid, key))
        prefetch_table_slot(users_by_uid, users_by_uid.hash_function()(key));
}

irc_user* find_user_by_uid(std::string_view uid)
{
    std::uint64_t key;
    if (users_by_uid.empty() || !pack_id(uid, key))
        return nullptr;
    auto it = users_by_uid.find(key);
    return it == users_by_uid.end() ? nullptr : it->second;
}

bool set_user_uid(irc_user* user, std::string_view uid)
{
    std::uint64_t key;
    if (!user || uid.size() != 9 || !pack_id(uid, key))
        return false;
    grow_ahead(users_by_uid);
    auto [it, fresh] = users_by_uid.try_emplace(key, user);
    if (!fresh)
        return it->second == user;
    std::uint64_t old;
    if (user_uid_key(user, old))
        users_by_uid.erase(old);   // the user had another id: that one is free again
    if (user_id_access::has_room(user))
        user_id_access::set(user, uid);
    else
        uid_of_user.insert_or_assign(user, key);
    return true;
}

std::string user_uid(const irc_user* user)
{
    if (user_id_access::has_room(user))
        return std::string(user_id_access::id(user));
    if (uid_of_user.empty())
        return {};
    auto it = uid_of_user.find(user);
    return it == uid_of_user.end() ? std::string() : unpack_id(it->second);
}

irc_server* find_server_by_sid(std::string_view sid)
{
    std::uint64_t key;
    if (servers_by_sid.empty() || sid.size() != 3 || !pack_id(sid, key))
        return nullptr;
    auto it = servers_by_sid.find(key);
    return it == servers_by_sid.end() ? nullptr : it->second;
}

bool set_server_sid(irc_server* server, std::string_view sid)
{
    std::uint64_t key;
    if (!server || sid.size() != 3 || !pack_id(sid, key))
        return false;
    auto [it, fresh] = servers_by_sid.try_emplace(key, server);
    if (!fresh && it->second != server)
        return false;
    forget_server_sid(server);
    servers_by_sid[key] = server;
    server->sid = std::string(sid);
    return true;
}

irc_server* find_server_ref(std::string_view ref)
{
    if (names_an_id(ref))
        return find_server_by_sid(ref);
    return find_server(ref);
}

void prefetch_channel_slot(std::string_view name)
{
    prefetch_table_slot(channel_index, fold_hash(name));
}

irc_channel* find_channel(std::string_view name)
{
    auto it = channel_index.find(name);
    return it == channel_index.end() ? nullptr : it->second;
}

chan_member* find_member(const irc_channel* channel, const irc_user* user)
{
    if (!channel || !user)
        return nullptr;
    if (user->channels.size() <= channel->members.size()) {
        for (chan_member* m : user->channels)
            if (m->channel == channel)
                return m;
    } else {
        for (chan_member* m : channel->members)
            if (m->user == user)
                return m;
    }
    return nullptr;
}

bool channel_ban_covers(const irc_channel* channel, std::string_view mask)
{
    for (const chan_ban& ban : channel->bans)
        if (!mask_covers(ban.mask, mask))
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Servers

bool server_in_burst(const irc_server* server)
{
    // Depth is bounded by the server tree; the guard only protects against
    // a cycle that a broken caller could build.
    for (int depth = 0; server && depth < 1000; ++depth) {
        if (server->bursting && (server->burst_ends_by == 0 || current_time < server->burst_ends_by))
            return true;
        // The services server's own uplink is the hub, so it is inside a
        // burst while the hub is; the hub stops the walk.
        if (!server->uplink || server->uplink == services_server)
            return false;
        server = server->uplink;
    }
    return false;
}

irc_server* add_server(irc_server* uplink, std::string_view name, int hops, std::time_t boot_time,
                       std::time_t link_time, std::string_view description)
{
    name = cut(name, SERVER_NAME_LEN);
    if (name.empty() || find_server(name)) {
        log_module(MAIN_LOG, LOG_ERROR, "Refusing to add server '%.*s': the name is empty or already in use.",
                   static_cast<int>(name.size()), name.data());
        return nullptr;
    }
    auto record = std::make_unique<irc_server>();
    irc_server* server = record.get();
    server->name = std::string(name);
    server->description = std::string(cut(description, SERVER_DESC_LEN));
    server->hops = hops;
    server->boot_time = boot_time;
    server->link_time = link_time;
    server->uplink = uplink;
    server->children.reserve(4);
    server_dict.insert(std::move(record));
    if (uplink)
        uplink->children.push_back(server);
    // A server introduced while the uplink bursts is part of that burst. One
    // that links later (a split healing) bursts its own users and channels
    // in: it is marked until its end of burst, or for REMOTE_BURST_LIMIT
    // seconds when none comes. Our uplink is marked by its BURST line.
    bool burst_running = services_server && server != services_server && server_in_burst(services_server);
    if (burst_running && hops != 0) {
        server->bursting = true;
    } else if (hops != 0 && services_server && server != services_server && uplink && uplink != services_server) {
        server->bursting = true;
        server->burst_ends_by = current_time + REMOTE_BURST_LIMIT;
    }
    if (hops != 0 && !burst_running)
        new_server_hooks.run(server);
    return server;
}

namespace {

// Steps (3) to (5) of a deletion, for a server whose children are gone.
void delete_server_record(irc_server* server)
{
    while (!server->users.empty())
        remove_user(server->users.back(), nullptr, false, "server delinking");
    if (server->uplink) {
        // Children mostly leave last first: search from the end.
        auto& siblings = server->uplink->children;
        auto it = std::find(siblings.rbegin(), siblings.rend(), server);
        if (it != siblings.rend())
            siblings.erase(std::next(it).base());
    }
    if (services_server && services_server->uplink == server)
        services_server->uplink = nullptr;
    if (server == services_server)
        services_server = nullptr;
    // Freed here when it is in the table.
    forget_recent_servers();
    forget_server_sid(server);
    server_dict.take(server);
}

// The last child that is to go with its uplink (never the services server).
irc_server* last_child(const irc_server* server)
{
    for (std::size_t i = server->children.size(); i-- > 0;)
        if (server->children[i] != services_server)
            return server->children[i];
    return nullptr;
}

}  // namespace

void delete_server(irc_server* server, bool announce, std::string_view reason)
{
    if (!server)
        return;
    operation_scope scope;
    if (announce && services_server && server->uplink == services_server && server != services_server->uplink)
        protocol().squit(server, reason);
    // Depth first, last child first, without recursion: a chain of servers
    // can be as long as a hostile uplink makes it. A server is deleted once
    // it has no children left.
    std::vector<irc_server*> stack{server};
    while (!stack.empty()) {
        irc_server* top = stack.back();
        if (irc_server* child = last_child(top)) {
            stack.push_back(child);
            continue;
        }
        stack.pop_back();
        delete_server_record(top);
        // Whatever its uplink field said, it leaves the list it was found
        // in (only the pointer is compared: the record is gone).
        if (!stack.empty()) {
            auto& siblings = stack.back()->children;
            auto it = std::find(siblings.rbegin(), siblings.rend(), top);
            if (it != siblings.rend())
                siblings.erase(std::next(it).base());
        }
    }
}

void server_set_bursting(irc_server* server, bool bursting)
{
    if (server)
        server->bursting = bursting;
}

void network_burst_begin()
{
    if (services_server && services_server->uplink)
        services_server->uplink->bursting = true;
}

void network_burst_end()
{
    for (irc_server* server : server_dict) {
        server->bursting = false;
        server->burst_ends_by = 0;
    }
    if (services_server && services_server->uplink)
        burst_end_hooks.run(services_server->uplink);
}

void server_burst_ended(irc_server* server)
{
    if (!server || server == services_server)
        return;
    // The servers behind it came in with its burst. Without recursion: a
    // hostile uplink can build a long chain.
    std::vector<irc_server*> stack{server};
    for (std::size_t guard = 0; !stack.empty() && guard < server_dict.size() + 1; ++guard) {
        irc_server* s = stack.back();
        stack.pop_back();
        s->bursting = false;
        s->burst_ends_by = 0;
        for (irc_server* child : s->children)
            if (child != services_server)
                stack.push_back(child);
    }
    burst_end_hooks.run(server);
}

// ---------------------------------------------------------------------------
// Users

std::string user_mode_letters(const irc_user* user)
{
    static constexpr std::array<std::pair<std::uint32_t, char>, 8> order{{
        {UMODE_OPER, 'o'}, {UMODE_INVISIBLE, 'i'}, {UMODE_WALLOP, 'w'}, {UMODE_SERVICE, 'k'},
        {UMODE_SERVNOTICE, 's'}, {UMODE_DEAF, 'd'}, {UMODE_REGISTERED, 'r'}, {UMODE_GLOBAL, 'g'},
    }};
    std::string letters;
    for (auto [bit, letter] : order)
        if (user->modes & bit)
            letters += letter;
    return letters;
}

void send_user_intro(const irc_user* user)
{
    protocol().introduce_user(user);
}

irc_user* AddUser(irc_server* server, std::string_view nick, std::string_view ident, std::string_view host,
                  std::string_view modes, std::string_view description, std::time_t timestamp,
                  const ip_address& address, std::string_view stamp, std::string_view uid)
{
    std::string nick_text(nick);   // the caller's text may belong to a user removed below
    operation_scope scope;
    if (!server) {
        log_module(MAIN_LOG, LOG_WARNING, "AddUser(%p, %s, ...): server does not exist!",
                   static_cast<void*>(server), nick_text.c_str());
        return nullptr;
    }
    if (!nick_is_valid(nick_text)) {
        log_module(MAIN_LOG, LOG_WARNING, "AddUser(%p, %s, ...): invalid nickname detected.",
                   static_cast<void*>(server), nick_text.c_str());
        return nullptr;
    }
    // Hashed once for the lookup and the insertion.
    const hashed_name key(nick_text);
    if (irc_user* holder = find_user(key)) {
        if (is_service_bot(holder)) {
            // The bot always wins. A newer newcomer has already lost on the
            // hub, which knew our bot first. An older or equal one crossed
            // our introduction: the hub has killed our bot (and, for equal
            // times, its own user too), so the bot comes back older than the
            // newcomer, and the hub's KILL of the old introduction, still on
            // its way, must not remove the new one.
            if (timestamp > holder->timestamp)
                return nullptr;
            holder->timestamp = timestamp - 1;
            expect_crossed_kill(holder);
            send_user_intro(holder);
            return nullptr;
        }
        if (timestamp >= holder->timestamp)
            return nullptr;
        // The older user keeps the nick. The loser is announced only when
        // one side is ours: the network has already settled a collision
        // between two of its own users, and a KILL by nick would hit the
        // winner.
        bool ours = is_local_user(holder) || (services_server && server == services_server);
        remove_user(holder, nullptr, ours, USER_OVERRULED_REASON);
    }

    // Room for the texts as set_texts cuts them (a fake host set later
    // moves them to a block of their own).
    std::size_t room = nick_text.size() + std::min(ident.size(), USER_IDENT_LEN) +
                       std::min(host.size(), USER_HOST_LEN) + std::min(description.size(), USER_DESC_LEN) + 5;
    // Users of a link with ids keep theirs in the record (our own get one
    // below).
    const bool id_room = !uid.empty() || (link_capabilities().ids == id_scheme::uids && services_server &&
                                          server == services_server);
    auto record = irc_user::make_with_room(room, id_room);
    irc_user* user = record.get();
    user_text_access::set(user, nick_text, ident, host, description, {});
    user->server = server;
    user->timestamp = timestamp;
    user->address = address;
    if (user_dict.insert(std::move(record), key.hash)) {
        // A hook of the removal above introduced the nick again.
        log_module(MAIN_LOG, LOG_ERROR, "AddUser(%p, %s, ...): nick taken while adding it.",
                   static_cast<void*>(server), nick_text.c_str());
        return nullptr;
    }
    if (!uid.empty() && !set_user_uid(user, uid))
        log_module(MAIN_LOG, LOG_WARNING, "AddUser(%s): id %.*s is malformed or taken; the user has none.",
                   nick_text.c_str(), static_cast<int>(uid.size()), uid.data());
    else if (uid.empty() && link_capabilities().ids == id_scheme::uids && services_server &&
             server == services_server)
        assign_local_uid(user);
    user->server_slot = static_cast<std::uint32_t>(server->users.size());
    server->users.push_back(user);
    if (++server->user_count > server->max_users)
        server->max_users = server->user_count;
    if (user_dict.size() > max_users_seen) {
        max_users_seen = user_dict.size();
        max_users_time = current_time;
    }

    apply_user_modes(user, modes);
    // The stamp's login looks the nick up too (the account service's
    // ownership check): it reuses the hash as the hooks do.
    hooked_user = {user, key.hash};
    if (!stamp.empty() && account_stamp_handler)
        account_stamp_handler(user, stamp);
    if (user->is_dead) {
        hooked_user = {};
        return nullptr;
    }
    if (is_local_user(user))
        send_user_intro(user);
    hooked_user = {user, key.hash};
    bool removed = new_user_hooks.run_until(user);
    hooked_user = {};
    return removed ? nullptr : user;
}

hashed_name user_nick_key(const irc_user* user)
{
    if (user == hooked_user.user)
        return hashed_name(user->nick(), hooked_user.hash);
    return hashed_name(user->nick());
}

void apply_user_modes(irc_user* user, std::string_view mode_text)
{
    if (!user)
        return;
    // Our own users' modes are written in the daemon's letters (those of
    // the Bahamut family); other users' in the link's.
    static const link_caps own_letters = [] {
        link_caps caps;
        bahamut_module().reset_caps(caps);
        return caps;
    }();
    const link_caps& caps = is_local_user(user) ? own_letters : link_capabilities();
    bool adding = true;
    for (char c : mode_text) {
        if (c == '+' || c == '-') {
            adding = c == '+';
            continue;
        }
        std::uint32_t bit = umode_bit(caps.user_mode(c).meaning);
        if (!bit)
            continue;
        bool had = user->modes & bit;
        if (adding == had)
            continue;   // no transition: nothing to count or announce
        if (adding)
            user->modes |= bit;
        else
            user->modes &= ~bit;
        if (bit == UMODE_INVISIBLE) {
            if (adding)
                ++invisible_count;
            else if (invisible_count)
                --invisible_count;
        } else if (bit == UMODE_OPER) {
            if (adding) {
                oper_list.push_back(user);
                if (!is_local_user(user))
                    oper_hooks.run(user);
            } else {
                oper_list_remove(user);
            }
        }
    }
}

void remove_user(irc_user* user, irc_user* killer, bool announce, std::string_view reason)
{
    if (!user || user->is_dead)
        return;
    user->is_dead = true;   // guards against removal from inside the hooks
    operation_scope scope;
    std::string reason_text(reason);
    while (!user->channels.empty())
        remove_member(user, user->channels.back()->channel, {}, false);
    user_removed_hooks.run_reverse(user, killer, reason_text);
    server_users_remove(user);
    if (user->modes & UMODE_OPER)
        oper_list_remove(user);
    if ((user->modes & UMODE_INVISIBLE) && invisible_count)
        --invisible_count;

    std::unique_ptr<irc_user> owned = user_dict.take(user);
    if (!owned)
        log_module(MAIN_LOG, LOG_ERROR, "Removed user %s was not in the users dictionary.", user->nick().data());

    if (announce) {
        if (is_local_user(user))
            protocol().quit(user, reason_text);
        else
            protocol().kill(killer, user, reason_text);
    }
    forget_user_uid(user);
    user->channels.clear();
    auth_policers.erase(user);
    if (owned)
        free_or_queue(std::move(owned));
}

std::unique_ptr<irc_user> make_detached_user(irc_server* server, std::string_view nick, std::string_view ident,
                                             std::string_view host)
{
    std::unique_ptr<irc_user> user = irc_user::make_with_room(0);
    user_text_access::set(user.get(), nick, ident, host, "detached", {});
    user->server = server;
    user->timestamp = current_time;
    user->modes = UMODE_DETACHED;
    return user;
}

void release_detached_user(std::unique_ptr<irc_user>& user, std::string_view reason)
{
    if (!user || user->is_dead)
        return;
    user->is_dead = true;
    operation_scope scope;
    std::string reason_text(reason);
    user_removed_hooks.run_reverse(user.get(), nullptr, reason_text);
    auth_policers.erase(user.get());
    if (pending_open)
        pending_users.push_back(std::move(user));
    else
        user.reset();
}

void change_nick(irc_user* user, std::string_view new_nick, bool quiet, std::time_t timestamp)
{
    if (!user || user->is_dead)
        return;
    std::string old_nick(user->nick());
    if (cut(new_nick, NICK_COMPARE_LEN) == cut(std::string_view(old_nick), NICK_COMPARE_LEN))
        return;
    if (!nick_is_valid(new_nick)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing nick change of %s to invalid nick %.*s.", old_nick.c_str(),
                   static_cast<int>(new_nick.size()), new_nick.data());
        return;
    }
    irc_user* holder = find_user(new_nick);
    if (holder && holder != user) {
        log_module(MAIN_LOG, LOG_ERROR, "Nick change of %s to %.*s, which %s already holds; ignored.",
                   old_nick.c_str(), static_cast<int>(new_nick.size()), new_nick.data(), holder->nick().data());
        return;
    }
    if (find_user(old_nick) != user) {
        log_module(MAIN_LOG, LOG_ERROR, "Nick change of %s: user missing from the users dictionary.",
                   old_nick.c_str());
        return;
    }
    if (!retext_user(user, new_nick, user->ident(), user->host(), user->description(), user->fake_host()))
        return;

    user->timestamp = timestamp ? timestamp : current_time;
    bool local = is_local_user(user);
    if (!local)
        user->modes &= ~UMODE_REGISTERED;   // the hub drops +r on every nick change
    // A hook may remove the user (a reclaim, an alert): the record stays
    // readable until the hooks are done, and later hooks skip it.
    const bool opened = !pending_open;
    pending_open = true;
    nick_change_hooks.run_while([user] { return !user->is_dead; }, user, old_nick);
    if (!quiet && local && !user->is_dead)
        protocol().nick_change(user, old_nick);
    if (opened)
        pending_users_close();
}

void stamp_account(irc_user* user, std::string_view stamp, std::string_view account_name)
{
    if (!user)
        return;
    log_unsupported("carry a login", protocol().account_login(user, account_name, stamp));
    user->modes |= UMODE_STAMPED;
}

void mark_registered_nick(irc_user* user, bool on)
{
    if (user)
        log_unsupported("mark a registered nick", protocol().registered_nick(user, on));
}

void set_fake_host(irc_user* user, std::string_view host, bool)
{
    if (!user)
        return;
    retext_user(user, user->nick(), user->ident(), user->host(), user->description(), host);
}

bool set_user_texts(irc_user* user, std::string_view nick, std::string_view ident, std::string_view host,
                    std::string_view description, std::string_view fake_host)
{
    if (!user)
        return false;
    if (!nick_is_valid(nick)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing to rename %s to invalid nick %.*s.", user->nick().data(),
                   static_cast<int>(nick.size()), nick.data());
        return false;
    }
    return retext_user(user, nick, ident, host, description, fake_host);
}

policer& auth_policer(const irc_user* user) { return auth_policers[user]; }


void expect_crossed_kill(const irc_user* bot)
{
    crossed_kills.push_back({std::string(bot->nick()), current_time + CROSSED_KILL_WINDOW});
}

bool consume_crossed_kill(const irc_user* bot)
{
    std::erase_if(crossed_kills, [](const crossed_kill& k) { return k.until < current_time; });
    for (auto it = crossed_kills.begin(); it != crossed_kills.end(); ++it) {
        if (fold_equal(it->nick, bot->nick())) {
            crossed_kills.erase(it);
            return true;
        }
    }
    return false;
}

void reintroduce_bot(irc_user* bot)
{
    if (!bot || !bot->server)
        return;
    send_user_intro(bot);
    for (chan_member* m : bot->channels) {
        irc_channel* channel = m->channel;
        if (channel->members.size() == 1)
            m->modes |= MEMBER_OP;   // the lone SJOIN makes it operator
        protocol().join(m, channel->members.size() == 1);
        std::uint32_t kind = ((m->modes & MEMBER_OP) ? MCP_OP : 0u) | ((m->modes & MEMBER_VOICE) ? MCP_VOICE : 0u);
        if (!kind)
            continue;
        mode_change change = mode_change_new(1);
        change.add_member_change(m, kind);
        announce_channel_modes(bot, channel, change);
    }
}

// ---------------------------------------------------------------------------
// Channels

namespace {

void add_bans_from_text(irc_channel* channel, std::string_view ban_text)
{
    while (!ban_text.empty()) {
        std::size_t sp = ban_text.find(' ');
        std::string_view mask = ban_text.substr(0, sp);
        ban_text = sp == std::string_view::npos ? std::string_view{} : ban_text.substr(sp + 1);
        if (mask.empty())
            continue;
        mask = cut(mask, BAN_MASK_LEN);
        if (!channel->bans.contains(mask))
            channel->bans.push_back(chan_ban{std::string(mask), "<unknown>", current_time});
    }
}

// Parses the burst's mode text; on failure logs it and gives an empty change.
mode_change parse_burst_modes(irc_channel* channel, std::string_view mode_text)
{
    mode_change change;
    std::string text(cut(mode_text, CHANNEL_MODE_TEXT_LEN));
    std::array<std::string_view, 64> words{};
    std::size_t n = split_words(text, false, words.size(), words.data());
    if (n == 0)
        return change;
    if (!parse_channel_modes(channel, std::span<const std::string_view>(words.data(), n), MODE_IGNORE_UNKNOWN,
                             change)) {
        log_module(MAIN_LOG, LOG_WARNING, "Ignoring unusable modes '%s' for channel %s.", text.c_str(),
                   channel->name.c_str());
        return mode_change{};
    }
    return change;
}

}  // namespace

irc_channel* channel_create_or_merge(std::string_view name, std::time_t timestamp, std::string_view mode_text,
                                     std::string_view ban_text)
{
    if (!channel_name_is_valid(name)) {
        log_module(MAIN_LOG, LOG_ERROR, "Somebody asked to add channel '%.*s', which isn't a channel name!",
                   static_cast<int>(name.size()), name.data());
        return nullptr;
    }
    operation_scope scope;
    irc_channel* channel = find_channel(name);
    if (!channel) {
        auto record = std::make_unique<irc_channel>();
        channel = record.get();
        channel->name = std::string(name);
        channel->timestamp = timestamp;
        mode_change change = parse_burst_modes(channel, mode_text);
        apply_channel_modes(nullptr, channel, change);
        channel_dict.insert(std::string_view(channel->name), std::move(record));
        channel_index.insert_or_assign(std::string_view(channel->name), channel);
        new_channel_hooks.run(channel);
        if (!channel_alive(channel))
            return nullptr;
    } else if (timestamp > channel->timestamp) {
        return channel;
    } else if (timestamp == channel->timestamp) {
        mode_change change = parse_burst_modes(channel, mode_text);
        apply_channel_modes(nullptr, channel, change);
    } else {
        // Taken over by an older channel: parse first, so a bad text
        // never leaves the channel half cleared.
        mode_change change = parse_burst_modes(channel, mode_text);
        channel->topic.clear();
        channel->topic_setter.clear();
        channel->topic_time = 0;
        std::uint32_t old_modes = channel->modes;
        std::uint32_t old_limit = channel->limit;
        std::string old_key = channel->key;
        channel->modes = 0;
        apply_channel_modes(nullptr, channel, change);
        channel->timestamp = timestamp;
        channel->bans.clear();
        // The older side's server strips every op and voice of ours.
        irc_user* first_bot = nullptr;
        mode_change giveback;
        for (chan_member* m : channel->members) {
            m->modes = 0;
            if (is_service_bot(m->user)) {
                if (!first_bot)
                    first_bot = m->user;
                giveback.add_member_change(m, MCP_OP);
            }
        }
        if (first_bot) {
            giveback.add = old_modes & ~(MODE_KEY | MODE_LIMIT);
            if ((old_modes & MODE_LIMIT) && old_limit) {
                giveback.add |= MODE_LIMIT;
                giveback.new_limit = old_limit;
            }
            if ((old_modes & MODE_KEY) && !old_key.empty()) {
                giveback.add |= MODE_KEY;
                giveback.new_key = old_key;
            }
            announce_channel_modes(first_bot, channel, giveback);
        }
        new_channel_hooks.run(channel);
        if (!channel_alive(channel))
            return nullptr;
    }
    add_bans_from_text(channel, ban_text);
    return channel;
}

namespace {

// The user's membership of a channel it joins. A small channel's own list
// is walked: in a burst its records were just made (in the cache), while
// the user's list leads to its other channels' records, a cache miss each.
chan_member* find_joining_member(const irc_channel* channel, const irc_user* user)
{
    if (channel->members.size() > 32 || user->channels.empty())
        return user->channels.empty() ? nullptr : find_member(channel, user);
    for (chan_member* m : channel->members)
        if (m->user == user)
            return m;
    return nullptr;
}

} // namespace

chan_member* add_member(irc_user* user, irc_channel* channel, std::uint8_t initial_modes)
{
    if (!user || !channel || user->is_dead || channel->deleting)
        return nullptr;
    if (chan_member* existing = find_joining_member(channel, user))
        return existing;
    if (channel->members.full()) {
        log_module(MAIN_LOG, LOG_ERROR, "Channel %s is full; %s not joined.", channel->name.c_str(),
                   user->nick().data());
        return nullptr;
    }
    operation_scope scope;
    auto record = std::make_unique<chan_member>();
    chan_member* m = record.get();
    m->channel = channel;
    m->user = user;
    m->idle_since = current_time;
    m->modes = initial_modes & (MEMBER_OP | MEMBER_VOICE);
    channel->members.push_back(std::move(record));
    user->channels.push_back(m);
    // Our own lone member creates the channel on the network as operator
    // (see emit_member_join), even where "r" keeps the channel.
    if (channel->members.size() == 1 && (!(channel->modes & MODE_REGISTERED) || is_local_user(user)))
        m->modes |= MEMBER_OP;
    if (join_hooks.run_until(m))
        return nullptr;
    // A hook may have parted the user or deleted the channel: the
    // membership is gone then (the channel record is still readable here).
    if (channel->deleting)
        return nullptr;
    // Still the last member (nearly always): the user's list, which leads
    // to its other channels' records, is not walked.
    if (channel->members.back() != m || m->user != user)
        if (find_member(channel, user) != m)
            return nullptr;
    if (is_local_user(user))
        protocol().join(m, channel->members.size() == 1);
    return m;
}

void remove_member(irc_user* user, irc_channel* channel, std::string_view reason, bool keep_empty)
{
    if (!user || !channel)
        return;
    if (!reason.empty())
        protocol().part(user, channel->name, reason);
    std::unique_ptr<chan_member> m = channel->members.remove(find_member(channel, user));
    if (!m)
        return;
    operation_scope scope;
    erase_first(user->channels, m.get());
    part_hooks.run(m.get(), reason);
    m.reset();
    if (keep_empty || !channel_alive(channel))
        return;
    if (channel->members.empty() && channel->locks == 0 && !(channel->modes & MODE_REGISTERED))
        delete_channel(channel);
}

void kick_member(irc_user* victim, irc_channel* channel, irc_user* kicker, std::string_view reason)
{
    if (!victim || !channel || is_service_bot(victim) || !find_member(channel, victim))
        return;
    protocol().kick(kicker, victim, channel, reason);
    member_kicked(kicker, victim, channel);
}

void member_kicked(irc_user* kicker, irc_user* victim, irc_channel* channel)
{
    if (!victim || !channel || is_service_bot(victim) || !find_member(channel, victim))
        return;
    if (chan_member* km = find_member(channel, kicker))
        km->idle_since = current_time;
    operation_scope scope;
    kick_hooks.run(kicker, victim, channel);
    if (!channel_alive(channel))
        return;
    std::string name = channel->name;
    remove_member(victim, channel, {}, false);
    if (is_local_user(victim))
        protocol().part(victim, name, {});
}

void set_topic(irc_channel* channel, irc_user* user, std::string_view topic, bool announce)
{
    if (!channel)
        return;
    std::string previous = std::move(channel->topic);
    channel->topic = std::string(cut(topic, TOPIC_LEN));
    channel->topic_time = current_time;
    if (user) {
        channel->topic_setter = std::string(cut(user->nick(), SETTER_NICK_LEN));
        if (chan_member* m = find_member(channel, user))
            m->idle_since = current_time;
    }
    if (announce) {
        protocol().topic(user, channel);
        return;
    }
    topic_hooks.run_until(user, channel, previous);
}

void lock_channel(irc_channel* channel)
{
    if (channel)
        ++channel->locks;
}

void unlock_channel(irc_channel* channel)
{
    if (!channel || channel->locks == 0)
        return;
    if (--channel->locks == 0 && channel->members.empty() && !(channel->modes & MODE_REGISTERED)
        && !channel->deleting)
        delete_channel(channel);
}

void delete_channel(irc_channel* channel)
{
    if (!channel || channel->deleting)
        return;
    channel->deleting = true;
    ++channels_deleted;
    operation_scope scope;
    std::unique_ptr<irc_channel> owned;
    if (auto* entry = channel_dict.find(channel->name); entry && entry->get() == channel) {
        auto taken = channel_dict.take(channel->name);
        owned = std::move(taken->second);
    }
    if (auto it = channel_index.find(std::string_view(channel->name)); it != channel_index.end() && it->second == channel)
        channel_index.erase(it);
    if (!channel->members.empty() || channel->locks)
        log_module(MAIN_LOG, LOG_ERROR, "Warning: deleting channel %s with %d users and %d locks remaining.",
                   channel->name.c_str(), static_cast<int>(channel->members.size()),
                   static_cast<int>(channel->locks));
    while (!channel->members.empty()) {
        std::unique_ptr<chan_member> m = channel->members.remove(channel->members.back());
        erase_first(m->user->channels, m.get());
        part_hooks.run(m.get(), {});
    }
    channel->bans.clear();
    channel_deleted_hooks.run(channel);
    // The record stays readable until the current line is done (or, with
    // the pending list closed, until the outermost operation returns).
    if (owned)
        pending_channels.push_back(std::move(owned));
}

// ---------------------------------------------------------------------------
// Hook registration

void on_new_server(new_server_hook::func fn, void* extra) { new_server_hooks.add(fn, extra); }
void on_new_user(new_user_hook::func fn, void* extra) { new_user_hooks.add(fn, extra); }
void on_nick_change(nick_change_hook::func fn, void* extra) { nick_change_hooks.add(fn, extra); }
void on_user_removed(user_removed_hook::func fn, void* extra) { user_removed_hooks.add(fn, extra); }
void off_user_removed(user_removed_hook::func fn) { user_removed_hooks.remove(fn); }
void off_new_user(new_user_hook::func fn) { new_user_hooks.remove(fn); }
void off_nick_change(nick_change_hook::func fn) { nick_change_hooks.remove(fn); }
void report_account_stamp(irc_user* user, std::string_view stamp)
{
    if (user && !user->is_dead && !stamp.empty() && account_stamp_handler)
        account_stamp_handler(user, stamp);
}

void on_account_stamp(account_stamp_func fn)
{
    if (account_stamp_handler)
        log_module(MAIN_LOG, LOG_WARNING, "Reregistering ACCOUNT handler.");
    account_stamp_handler = fn;
}
void on_new_channel(new_channel_hook::func fn, void* extra) { new_channel_hooks.add(fn, extra); }
void on_join(join_hook::func fn, void* extra) { join_hooks.add(fn, extra); }
void on_channel_deleted(channel_deleted_hook::func fn, void* extra) { channel_deleted_hooks.add(fn, extra); }
void on_part(part_hook::func fn, void* extra) { part_hooks.add(fn, extra); }
void off_part(part_hook::func fn) { part_hooks.remove(fn); }
void on_kick(kick_hook::func fn, void* extra) { kick_hooks.add(fn, extra); }
void off_new_server(new_server_hook::func fn) { new_server_hooks.remove(fn); }
void off_new_channel(new_channel_hook::func fn) { new_channel_hooks.remove(fn); }
void off_join(join_hook::func fn) { join_hooks.remove(fn); }
void off_kick(kick_hook::func fn) { kick_hooks.remove(fn); }
void off_topic(topic_hook::func fn) { topic_hooks.remove(fn); }
void on_topic(topic_hook::func fn, void* extra) { topic_hooks.add(fn, extra); }
void register_oper_hook(oper_hook::func fn, void* extra) { oper_hooks.add(fn, extra); }
void on_burst_end(burst_end_hook::func fn, void* extra) { burst_end_hooks.add(fn, extra); }
void off_burst_end(burst_end_hook::func fn) { burst_end_hooks.remove(fn); }

void network_hooks_clear()
{
    new_server_hooks.clear();
    new_user_hooks.clear();
    nick_change_hooks.clear();
    user_removed_hooks.clear();
    account_stamp_handler = nullptr;
    new_channel_hooks.clear();
    join_hooks.clear();
    channel_deleted_hooks.clear();
    part_hooks.clear();
    kick_hooks.clear();
    topic_hooks.clear();
    oper_hooks.clear();
    burst_end_hooks.clear();
}
