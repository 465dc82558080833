// Network state: every server, user, channel, membership and ban of the IRC
// network as the daemon sees it, the three name dictionaries that hold them,
// the operations that change them (which also send the protocol lines for
// the services server's own users) and the hook lists that let the services
// react to every change.
//
// Memory layout: a network holds about a million users, so a user record
// keeps all its texts in one block, right after the record in the same
// allocation (read them through nick(), ident(), host(), description(),
// fake_host(); every view is NUL-terminated), refers
// to its server by pointer, and keeps its memberships in a one-word list
// (member_list). A membership (chan_member) is one small record shared by the
// channel's and the user's lists; it knows its slot in the channel's list,
// so leaving a channel of any size costs the same.
//
// Users and servers are found by hashing their case-folded names
// (name_table); channels stay in an ordered dict.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "core/policer.h"
#include "irc/ban_list.h"
#include "irc/irc_text.h"
#include "storage/dict.h"
#include "storage/name_table.h"
#include "storage/record_pool.h"

struct irc_server;
struct irc_user;
struct irc_channel;
struct chan_member;
struct account;            // account service (kept there)
struct chan_registration;  // channel service (kept there)

// ---------------------------------------------------------------------------
// Limits of the record texts (longer texts are cut).

constexpr std::size_t SERVER_NAME_LEN = 64;
constexpr std::size_t SERVER_DESC_LEN = 128;
constexpr std::size_t NICK_COMPARE_LEN = 30;   // nick changes compare this much
constexpr std::size_t SETTER_NICK_LEN = 30;    // topic and ban setters
constexpr std::size_t USER_IDENT_LEN = 10;
constexpr std::size_t USER_DESC_LEN = 50;
constexpr std::size_t USER_HOST_LEN = 63;
constexpr std::size_t CHANNEL_KEY_LEN = 23;
constexpr std::size_t TOPIC_LEN = 250;
constexpr std::size_t BAN_MASK_LEN = 105;
constexpr std::size_t CHANNEL_MODE_TEXT_LEN = 511;

// ---------------------------------------------------------------------------
// User mode bits (letters applied by apply_user_modes) and state bits.

constexpr std::uint32_t UMODE_OPER = 0x0001;        // o
constexpr std::uint32_t UMODE_LOCOP = 0x0002;       // O
constexpr std::uint32_t UMODE_INVISIBLE = 0x0004;   // i
constexpr std::uint32_t UMODE_WALLOP = 0x0008;      // w
constexpr std::uint32_t UMODE_SERVNOTICE = 0x0010;  // s
constexpr std::uint32_t UMODE_DEAF = 0x0020;        // d
constexpr std::uint32_t UMODE_SERVICE = 0x0040;     // k
constexpr std::uint32_t UMODE_GLOBAL = 0x0080;      // g
constexpr std::uint32_t UMODE_HELPER = 0x0100;      // h
constexpr std::uint32_t UMODE_REGISTERED = 0x0200;  // r (registered nick)
// State bits kept by other modules.
constexpr std::uint32_t UMODE_AWAY = 0x1000;          // protocol (AWAY)
constexpr std::uint32_t UMODE_GAGGED = 0x2000;        // operator service
constexpr std::uint32_t UMODE_RESERVED = 0x4000;      // operator service pseudo-user
constexpr std::uint32_t UMODE_REGISTERING = 0x8000;   // account service
constexpr std::uint32_t UMODE_STAMPED = 0x10000;      // account stamp sent
constexpr std::uint32_t UMODE_DETACHED = 0x20000;     // not on IRC (make_detached_user)

// Channel mode bits; the same bits are used by mode_change (channel_modes.h).
constexpr std::uint32_t MODE_PRIVATE = 0x4;       // p
constexpr std::uint32_t MODE_SECRET = 0x8;        // s
constexpr std::uint32_t MODE_MODERATED = 0x10;    // m
constexpr std::uint32_t MODE_TOPICLIMIT = 0x20;   // t
constexpr std::uint32_t MODE_INVITEONLY = 0x40;   // i
constexpr std::uint32_t MODE_NOPRIVMSGS = 0x80;   // n
constexpr std::uint32_t MODE_KEY = 0x100;         // k
constexpr std::uint32_t MODE_LIMIT = 0x400;       // l
constexpr std::uint32_t MODE_D = 0x800;           // D
constexpr std::uint32_t MODE_REGONLY = 0x1000;    // R
constexpr std::uint32_t MODE_NOCOLORS = 0x2000;   // c
constexpr std::uint32_t MODE_REGISTERED = 0x8000; // r (registered channel)

// Bits of irc_channel::flags (kept by the operator service).
constexpr std::uint32_t CHANNEL_JOIN_FLOODED = 0x1;   // under a join flood

// Membership mode bits.
constexpr std::uint8_t MEMBER_OP = 1;
constexpr std::uint8_t MEMBER_VOICE = 2;

// ---------------------------------------------------------------------------
// Records

struct irc_server {
    std::string name;          // at most 64 characters
    std::string description;   // at most 128 characters
    int hops = 0;
    std::time_t boot_time = 0;
    std::time_t link_time = 0;
    std::uint32_t user_count = 0;
    std::uint32_t max_users = 0;
    // The server it is linked behind. For the services server: its uplink
    // (which is also one of its children), or nullptr before it is known.
    irc_server* uplink = nullptr;
    // Users on this server, in no particular order (walk user_dict for
    // nick order). Each user knows its slot here.
    std::vector<irc_user*> users;
    std::vector<irc_server*> children;
    // Set from the server's SERVER line until its burst ends (see
    // network_burst_begin and server_burst_ended); server_in_burst gives the
    // derived flag.
    bool bursting = false;
    // For a server that links while we are linked: when its burst is taken
    // as over even if no end of burst is seen (hubs tell only their direct
    // peers). 0: no such time.
    std::time_t burst_ends_by = 0;
    // The server's id on protocols with ids (empty otherwise); set through
    // set_server_sid.
    std::string sid;
};

// A user's memberships in join order, kept to one word (a million users
// carry a list each, and most are in no channel or one): empty, the one
// membership's address, or (bit 0 set) the address of a heap block that
// starts with the count and the capacity and then holds the pointers.
class member_list {
public:
    member_list() = default;
    member_list(const member_list&) = delete;
    member_list& operator=(const member_list&) = delete;
    ~member_list() { release(); }

    chan_member* const* begin() const { return many() ? items(block()) : &one_; }
    chan_member* const* end() const { return begin() + size(); }
    std::size_t size() const { return many() ? block()[0].size : one_ ? 1 : 0; }
    bool empty() const { return !one_; }
    chan_member* operator[](std::size_t i) const { return begin()[i]; }
    chan_member* front() const { return begin()[0]; }
    chan_member* back() const { return begin()[size() - 1]; }

    void push_back(chan_member* m)
    {
        if (!one_) {
            one_ = m;
            return;
        }
        std::uint32_t size = 1, capacity = 1;
        if (many()) {
            size = block()[0].size;
            capacity = block()[0].capacity;
        }
        if (size == capacity) {
            std::uint32_t grown = capacity == 1 ? 4 : capacity * 2;
            header* bigger = allocate(grown);
            const chan_member* const* old = begin();
            chan_member** to = items(bigger);
            for (std::uint32_t i = 0; i < size; ++i)
                to[i] = const_cast<chan_member*>(old[i]);
            release();
            bigger[0] = {size, grown};
            one_ = reinterpret_cast<chan_member*>(reinterpret_cast<std::uintptr_t>(bigger) | 1u);
        }
        items(block())[block()[0].size++] = m;
    }
    // Removes the membership, keeping the order of the rest. The search
    // starts from the end: memberships mostly leave last-joined first.
    bool erase(const chan_member* m)
    {
        if (!many()) {
            if (!one_ || one_ != m)
                return false;
            one_ = nullptr;
            return true;
        }
        header* h = block();
        chan_member** data = items(h);
        for (std::uint32_t i = h->size; i-- > 0;)
            if (data[i] == m) {
                for (std::uint32_t j = i + 1; j < h->size; ++j)
                    data[j - 1] = data[j];
                if (--h->size == 0)
                    clear();
                return true;
            }
        return false;
    }
    void clear()
    {
        release();
        one_ = nullptr;
    }

private:
    // The heap block's first word; the pointers follow it.
    struct header {
        std::uint32_t size;
        std::uint32_t capacity;
    };
    static_assert(sizeof(header) == sizeof(chan_member*));

    bool many() const { return reinterpret_cast<std::uintptr_t>(one_) & 1u; }
    header* block() const { return reinterpret_cast<header*>(reinterpret_cast<std::uintptr_t>(one_) & ~std::uintptr_t{1}); }
    static chan_member** items(header* h) { return reinterpret_cast<chan_member**>(h + 1); }
    static header* allocate(std::uint32_t capacity)
    {
        return reinterpret_cast<header*>(std::allocator<chan_member*>().allocate(capacity + 1u));
    }
    void release()
    {
        if (many()) {
            header* h = block();
            std::allocator<chan_member*>().deallocate(reinterpret_cast<chan_member**>(h), h->capacity + 1u);
            one_ = nullptr;
        }
    }

    chan_member* one_ = nullptr;
};
static_assert(sizeof(member_list) == sizeof(void*));

struct irc_user {
    irc_user() = default;
    ~irc_user() { std::unique_ptr<char[]> drop(heap_texts()); }
    irc_user(const irc_user&) = delete;
    irc_user& operator=(const irc_user&) = delete;

    std::string_view nick() const { return {texts(), nick_len_}; }
    std::string_view ident() const { return {texts() + ident_off(), ident_len_}; }
    std::string_view host() const { return {texts() + host_off(), host_len_}; }
    std::string_view description() const { return {texts() + desc_off(), desc_len_}; }
    std::string_view fake_host() const { return {texts() + fake_off(), fake_len_}; }

    // A record made by make_with_room (the network state makes its users
    // so) keeps its texts in the same allocation, right after the record:
    // one allocation and one cache miss less per user. Texts that outgrow
    // that room move to a block of their own, whose address then takes the
    // room's first bytes (the room always has space for it).
    struct text_room {
        std::size_t bytes;
    };
    // Records come from the network's record pool (record_pool.h), so
    // tables can refer to them by pool reference; the size given back is
    // the record's with its room.
    static std::unique_ptr<irc_user> make_with_room(std::size_t text_bytes, bool id_room = false);
    static void* operator new(std::size_t size) { return network_records.allocate(size); }
    static void* operator new(std::size_t size, text_room room)
    {
        return network_records.allocate(size + room.bytes);
    }
    static void operator delete(irc_user* p, std::destroying_delete_t)
    {
        std::size_t size = sizeof(irc_user) + p->room_;
        p->~irc_user();
        network_records.deallocate(p, size);
    }
    static void operator delete(void* p, text_room room)
    {
        network_records.deallocate(p, sizeof(irc_user) + room.bytes);
    }

    irc_server* server = nullptr;
    member_list channels;                 // join order
    struct account* account = nullptr;    // kept by the account service
    irc_user* next_authed = nullptr;      // next user of the same account
    std::time_t timestamp = 0;            // nick timestamp
    ip_address address{};                 // all zero when unknown
    std::uint32_t modes = 0;              // UMODE_* bits
    std::uint32_t server_slot = 0;        // index in server->users
    bool is_dead = false;                 // removed, waiting to be freed
    // The password-guessing policer is kept beside the record: see
    // auth_policer().

private:
    // The network state sets the texts: while the user is in the users
    // table its nick is the key, so every change goes through
    // set_user_texts (or change_nick), which takes the user out first.
    friend struct user_text_access;
    // The server's id of the user (nine characters) is kept in the last
    // bytes of the room when the record was made with room for it: no
    // table from user to id is needed. Empty when there is none there.
    friend struct user_id_access;
    static constexpr std::size_t ID_BYTES = 9;
    std::string_view inline_id() const
    {
        const char* id = reinterpret_cast<const char*>(this + 1) + room_ - ID_BYTES;
        return id_room_ && id[0] ? std::string_view(id, ID_BYTES) : std::string_view();
    }
    // Bytes of the room the texts may use.
    std::size_t texts_room() const { return id_room_ ? room_ - ID_BYTES : room_; }
    // The block of texts that outgrew the room, or nullptr.
    char* heap_texts() const
    {
        if (!heap_texts_)
            return nullptr;
        char* block;
        std::memcpy(&block, this + 1, sizeof block);
        return block;
    }

    // Replaces the texts (each cut to its limit; the nick is kept whole).
    void set_texts(std::string_view nick, std::string_view ident, std::string_view host,
                   std::string_view description, std::string_view fake_host);

    const char* texts() const
    {
        if (heap_texts_)
            return heap_texts();
        return reinterpret_cast<const char*>(this + 1);
    }
    char* inline_texts() { return reinterpret_cast<char*>(this + 1); }
    std::size_t ident_off() const { return nick_len_ + 1u; }
    std::size_t host_off() const { return ident_off() + ident_len_ + 1u; }
    std::size_t desc_off() const { return host_off() + host_len_ + 1u; }
    std::size_t fake_off() const { return desc_off() + desc_len_ + 1u; }

    std::uint8_t room_ = 0;   // bytes for texts right after the record
    std::uint16_t nick_len_ = 0;
    std::uint8_t ident_len_ = 0;
    std::uint8_t host_len_ : 7 = 0;
    std::uint8_t id_room_ : 1 = 0;   // the room ends with ID_BYTES for the id
    std::uint8_t desc_len_ = 0;
    // The texts, "nick\0ident\0host\0description\0fakehost\0", are in
    // the room after the record or, with this bit, in a block of their own
    // (heap_texts).
    std::uint8_t fake_len_ : 7 = 0;
    std::uint8_t heap_texts_ : 1 = 0;
};
static_assert(USER_HOST_LEN < 0x80, "a host's length must fit beside a flag bit");
static_assert(sizeof(irc_user) <= 72, "irc_user must stay small: a million of them");
static_assert(sizeof(irc_user) + 0xFF <= record_pool::MAX_BLOCK, "a user with its room must fit a pool block");

// The most slots a channel's member list has (about 67 million).
constexpr std::uint32_t CHANNEL_MEMBER_SLOTS = 1u << 26;

struct chan_member {
    static void* operator new(std::size_t size) { return network_records.allocate(size); }
    static void operator delete(void* p, std::size_t size) { network_records.deallocate(p, size); }

    irc_channel* channel = nullptr;
    irc_user* user = nullptr;
    // Time of the member's last message, mode change, kick or topic here
    // (34 bits: good until the year 2242).
    std::int64_t idle_since : 34 = 0;
    std::uint64_t modes : 4 = 0;    // MEMBER_OP, MEMBER_VOICE
    std::uint64_t slot : 26 = 0;    // index in the channel's member list
};
static_assert(sizeof(chan_member) == 24, "chan_member must stay small: a burst makes millions");

// A channel's members in join order. Each membership knows its slot, so
// removing one is constant time: the slot becomes a hole that iteration
// skips, holes at the end are dropped at once, and the list is compacted
// when holes outnumber the members. Iteration gives chan_member pointers.
class channel_members {
    using slots_type = std::vector<std::unique_ptr<chan_member>>;

public:
    class iterator {
    public:
        iterator(slots_type::const_iterator it, slots_type::const_iterator end) : it_(it), end_(end) { skip(); }
        chan_member* operator*() const { return it_->get(); }
        iterator& operator++()
        {
            ++it_;
            skip();
            return *this;
        }
        bool operator==(const iterator& o) const { return it_ == o.it_; }
        bool operator!=(const iterator& o) const { return it_ != o.it_; }

    private:
        void skip()
        {
            while (it_ != end_ && !*it_)
                ++it_;
        }
        slots_type::const_iterator it_, end_;
    };

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    iterator begin() const { return iterator(slots_.begin(), slots_.end()); }
    iterator end() const { return iterator(slots_.end(), slots_.end()); }
    // The last member to join (the list never ends in a hole).
    chan_member* back() const { return slots_.empty() ? nullptr : slots_.back().get(); }
    // No slot left for another member.
    bool full() const { return slots_.size() >= CHANNEL_MEMBER_SLOTS; }
    // Room for n members in all (a burst's SJOIN knows its count).
    void reserve(std::size_t n) { slots_.reserve(std::min<std::size_t>(n, CHANNEL_MEMBER_SLOTS)); }

    void push_back(std::unique_ptr<chan_member> m)
    {
        m->slot = slots_.size();
        slots_.push_back(std::move(m));
        ++live_;
    }
    // Takes the membership out; nothing when it is not in this list.
    std::unique_ptr<chan_member> remove(const chan_member* m)
    {
        if (!m || m->slot >= slots_.size() || slots_[m->slot].get() != m)
            return nullptr;
        std::unique_ptr<chan_member> out = std::move(slots_[m->slot]);
        --live_;
        while (!slots_.empty() && !slots_.back())
            slots_.pop_back();
        if (slots_.size() > 2u * live_ + 8u)
            compact();
        return out;
    }

private:
    void compact()
    {
        std::size_t kept = 0;
        for (auto& m : slots_)
            if (m) {
                m->slot = kept;
                slots_[kept++] = std::move(m);
            }
        slots_.resize(kept);
    }

    slots_type slots_;
    std::uint32_t live_ = 0;
};

struct irc_channel {
    // From the network's record pool, as users and memberships are (a
    // burst makes channels by the hundred thousand).
    static void* operator new(std::size_t size) { return network_records.allocate(size); }
    static void operator delete(void* p, std::size_t size) { network_records.deallocate(p, size); }

    std::string name;
    std::uint32_t modes = 0;   // MODE_* bits
    std::uint32_t limit = 0;
    std::string key;           // at most 23 characters
    std::time_t timestamp = 0;
    std::string topic;         // at most 250 characters
    std::string topic_setter;  // at most 30 characters
    std::time_t topic_time = 0;
    // Join order. The channel owns its memberships; the users' lists
    // point at the same records.
    channel_members members;
    ban_list bans;                       // oldest first
    std::uint32_t locks = 0;
    chan_registration* registration = nullptr;   // channel service
    policer join_policer;                        // operator service (join floods)
    std::uint32_t flags = 0;                     // operator service
    bool deleting = false;                       // delete_channel under way
};
static_assert(sizeof(irc_channel) <= record_pool::MAX_BLOCK, "a channel must fit a pool block");

// ---------------------------------------------------------------------------
// The state

inline std::string_view server_name_of(const irc_server& s) { return s.name; }
inline std::string_view user_nick_of(const irc_user& u) { return u.nick(); }

using server_dict_t = name_table<irc_server, server_name_of>;
using user_dict_t = name_table<irc_user, user_nick_of, pooled_ref<irc_user>>;
using channel_dict_t = dict<std::unique_ptr<irc_channel>, std::string_view>;

extern server_dict_t server_dict;     // servers by name, in no order
extern user_dict_t user_dict;         // users by nick, in no order
extern channel_dict_t channel_dict;   // channels by name, in name order

// The services server (root of the server tree), set by the protocol
// start-up; nullptr before.
extern irc_server* services_server;
// Users with mode "o".
extern std::vector<irc_user*> oper_list;
// Users with mode "i".
extern std::uint32_t invisible_count;
// Channels deleted since start-up: a caller that runs hooks can tell at
// once that none of its channels went away.
extern std::uint64_t channels_deleted;
// Highest number of users seen and when.
extern std::uint32_t max_users_seen;
extern std::time_t max_users_time;

// Creates the dictionaries' exit routine. Safe to call more than once.
void network_state_init();
// Deletes every server, user and channel (the exit routine; tests use it to
// start from an empty network). Hooks stay registered.
void network_state_clear();

// Removed users and deleted channels wait on the pending list until the
// current protocol line has been handled. While the list is closed (before
// the protocol start-up and after its exit) removed users are freed at once
// and deleted channels when the outermost operation of the network state
// returns.
void pending_users_open();
void pending_users_close();   // frees what waits
void free_pending_users();
std::size_t pending_users_count();

// ---------------------------------------------------------------------------
// Predicates

inline bool is_local_user(const irc_user* u) { return u && services_server && u->server == services_server; }
// A service bot: a user of the services server with mode "k".
inline bool is_service_bot(const irc_user* u) { return is_local_user(u) && (u->modes & UMODE_SERVICE); }
inline bool is_oper(const irc_user* u) { return u->modes & UMODE_OPER; }

// ---------------------------------------------------------------------------
// Lookups

// Names longer than SERVER_NAME_LEN are cut first, as they are when stored.
irc_server* find_server(std::string_view name);
irc_user* find_user(std::string_view nick);
// The same with the nick's hash already computed (hashed_name(nick)).
inline irc_user* find_user(const hashed_name& nick) { return user_dict.find(nick); }
// The user's nick with its hash (fold_hash, as the users table keeps it):
// while the user's new-user hooks run, the hash AddUser took is reused.
hashed_name user_nick_key(const irc_user* user);
// Starts loading what find_user(nick) will read: a burst's member lists
// look many nicks up in a row.
inline void prefetch_user(const hashed_name& nick) { user_dict.prefetch(nick); }
// Starts loading only the users-table slots where the nick would be (a
// true prefetch: nothing waits for it).
inline void prefetch_user_slot(const hashed_name& nick) { user_dict.prefetch_slot(nick); }
// A service's own tables that every arriving user is looked up in (the
// account service's owned nicks and account ids): the uplink reader hints
// each NICK and UID line's nick, and the account stamp's value where the
// line carries one in decimal (else 0), some lines ahead, so their slots
// are loading before the line is parsed. One such function; nullptr for
// none.
using nick_hint_func = void (*)(const hashed_name& nick, std::uint64_t stamp);
extern nick_hint_func arriving_nick_hint;
// The text of a private message (not to a channel) from the uplink, hinted
// the same way: a command to a service bot, whose arguments may name
// records (an account as "*name") that the command will look up. One such
// function; nullptr for none.
using message_text_hint_func = void (*)(std::string_view text);
extern message_text_hint_func private_text_hint;
irc_channel* find_channel(std::string_view name);
// Starts loading the table slot where find_channel(name) will look.
void prefetch_channel_slot(std::string_view name);
// Ids, on protocols that have them: users by their unique id, servers by
// their SID. Kept beside the records (a user record has no room to spare);
// the tables stay empty on protocols without ids.
irc_user* find_user_by_uid(std::string_view uid);
// Gives the user its id (replacing any); false for a malformed id or one
// held by another user.
bool set_user_uid(irc_user* user, std::string_view uid);
// The user's id, or empty.
std::string user_uid(const irc_user* user);
// Gives a user of ours the next free id after the services server's SID
// (nothing without a valid SID, or when it has one).
void assign_local_uid(irc_user* user);
irc_server* find_server_by_sid(std::string_view sid);
// Gives the server its id; false for one held by another server.
bool set_server_sid(irc_server* server, std::string_view sid);
// A user or server as a protocol line names it: an id (it starts with a
// digit, which nicks and server names cannot) or a nick / server name.
inline bool names_an_id(std::string_view ref) { return !ref.empty() && ref[0] >= '0' && ref[0] <= '9'; }
inline irc_user* find_user_ref(std::string_view ref)
{
    return names_an_id(ref) ? find_user_by_uid(ref) : find_user(ref);
}
irc_server* find_server_ref(std::string_view ref);
// Searches the shorter of the channel's and the user's lists.
chan_member* find_member(const irc_channel* channel, const irc_user* user);
// True when some ban of the channel covers the mask.
bool channel_ban_covers(const irc_channel* channel, std::string_view mask);

// ---------------------------------------------------------------------------
// Servers

// Creates a server behind `uplink` (nullptr for the services server) and
// runs the new-server hooks when hops is not 0 and the services server is
// not inside a burst. Returns nullptr for a name already in use.
irc_server* add_server(irc_server* uplink, std::string_view name, int hops, std::time_t boot_time,
                       std::time_t link_time, std::string_view description);
// Deletes the server, everything behind it (never the services server) and
// their users ("server delinking"). With announce, an SQUIT is sent when the
// server is behind the services server and is not its uplink.
void delete_server(irc_server* server, bool announce, std::string_view reason);

// Burst flags. network_burst_begin marks the uplink bursting (servers the
// uplink introduces from then on are marked too); network_burst_end clears
// every server's flag and runs the burst-end hooks for the uplink. A server
// that links later is marked from its SERVER line until its own end of
// burst (server_burst_ended, which clears its subtree and runs the hooks)
// or, at the latest, REMOTE_BURST_LIMIT seconds on. server_set_bursting
// changes one server's own flag.
constexpr std::time_t REMOTE_BURST_LIMIT = 60;
void network_burst_begin();
void network_burst_end();
void server_burst_ended(irc_server* server);
void server_set_bursting(irc_server* server, bool bursting);
// The derived flag: the server's own flag or, unless its uplink is the
// services server, its uplink's derived flag.
bool server_in_burst(const irc_server* server);

// ---------------------------------------------------------------------------
// Users

// Adds a user (nick collisions are decided here; see the .cpp). Returns the
// user, or nullptr when it was refused or a new-user hook removed it.
// An empty stamp means none. A newcomer older than the holder of its nick
// takes the nick: the holder is removed with USER_OVERRULED_REASON (and
// no killer), which tells the user-removed hooks why it went.
constexpr std::string_view USER_OVERRULED_REASON = "Overruled by older nick";
irc_user* AddUser(irc_server* server, std::string_view nick, std::string_view ident, std::string_view host,
                  std::string_view modes, std::string_view description, std::time_t timestamp,
                  const ip_address& address, std::string_view stamp, std::string_view uid = {});
// Applies a user mode string ("+iw-o"); unknown characters are ignored.
void apply_user_modes(irc_user* user, std::string_view mode_text);
// Removes the user from every channel, runs the user-removed hooks (last
// registered first) and, with announce, sends QUIT (services user) or KILL.
// The record stays readable (is_dead set) until free_pending_users.
void remove_user(irc_user* user, irc_user* killer, bool announce, std::string_view reason);
// Renames the user. timestamp 0 means current_time; a remote rename clears
// mode "r" (the hub does so without telling). Unless quiet, a services
// user's change is announced. A new nick held by another user is refused
// (logged at error).
void change_nick(irc_user* user, std::string_view new_nick, bool quiet, std::time_t timestamp = 0);
// Sends the user's login (the account-stamp SVSMODE on Bahamut) and marks
// it stamped. The stamp is the account's base64 identifier.
// The login goes out through the protocol module (account_login); the
// account's name is for protocols that carry names.
void stamp_account(irc_user* user, std::string_view stamp, std::string_view account_name = {});
// Shows (or stops showing) that the user owns its nick, where the
// protocol has a mode for it.
void mark_registered_nick(irc_user* user, bool on);
void set_fake_host(irc_user* user, std::string_view host, bool announce);
// The one way to change the texts of a user once it is in the users table:
// takes it out, replaces the texts (cut to their limits) and puts it back
// under its new nick. Renames go through change_nick, which uses this and
// runs the hooks; this refuses a nick that another user holds (logged,
// nothing changed) and returns false.
bool set_user_texts(irc_user* user, std::string_view nick, std::string_view ident, std::string_view host,
                    std::string_view description, std::string_view fake_host);
// Detached users act for someone outside IRC (a web session) through the
// command framework: a record with texts, on `server` (a record of the
// caller's, never in the servers table), in no table and no channel, seen
// by no new-user hook and never announced. Releasing one runs the
// user-removed hooks, so the services drop what they keep for it.
std::unique_ptr<irc_user> make_detached_user(irc_server* server, std::string_view nick, std::string_view ident,
                                             std::string_view host);
void release_detached_user(std::unique_ptr<irc_user>& user, std::string_view reason);
// The account service's password-guessing policer of a user, made on first
// use (without parameters; see policer_attach) and dropped with the user.
policer& auth_policer(const irc_user* user);
// Sends a service bot's NICK line, then for each channel its SJOIN and a
// MODE giving its operator and voice status back.
void reintroduce_bot(irc_user* bot);

// A bot introduced again because a colliding introduction crossed ours
// expects the hub's KILL of its earlier introduction: consume_crossed_kill
// says (once) whether a KILL of the bot is that one, to be ignored.
void expect_crossed_kill(const irc_user* bot);
bool consume_crossed_kill(const irc_user* bot);
// The user's mode letters in NICK-line order ("oiwksdrg", those set).
std::string user_mode_letters(const irc_user* user);
// Sends the user's NICK introduction line.
void send_user_intro(const irc_user* user);

// ---------------------------------------------------------------------------
// Channels

// Creates a channel or merges a burst into an existing one by timestamp
// (older wins). Returns the channel, or nullptr for a bad channel name. A
// mode text that does not parse is logged and left unapplied. An empty ban
// text means none.
irc_channel* channel_create_or_merge(std::string_view name, std::time_t timestamp, std::string_view mode_text,
                                     std::string_view ban_text);
// Joins the user (initial_modes: MEMBER_OP / MEMBER_VOICE from a burst, set
// before the join hooks run). Returns the membership, or nullptr when a
// join hook refused it.
chan_member* add_member(irc_user* user, irc_channel* channel, std::uint8_t initial_modes = 0);
// With a non-empty reason a PART is sent first. Deletes an emptied channel
// unless keep_empty, locked or registered (mode "r").
void remove_member(irc_user* user, irc_channel* channel, std::string_view reason, bool keep_empty);
void kick_member(irc_user* victim, irc_channel* channel, irc_user* kicker, std::string_view reason);
void member_kicked(irc_user* kicker, irc_user* victim, irc_channel* channel);
void set_topic(irc_channel* channel, irc_user* user, std::string_view topic, bool announce);
void lock_channel(irc_channel* channel);
void unlock_channel(irc_channel* channel);
void delete_channel(irc_channel* channel);

// ---------------------------------------------------------------------------
// Hooks. Every callback takes a trailing context pointer.

using new_server_hook = hook_list<void(irc_server*)>;
using new_user_hook = hook_list<int(irc_user*)>;               // non-zero: user was removed
using nick_change_hook = hook_list<void(irc_user*, std::string_view old_nick)>;
using user_removed_hook = hook_list<void(irc_user*, irc_user* killer, std::string_view reason)>;
using new_channel_hook = hook_list<void(irc_channel*)>;
using join_hook = hook_list<int(chan_member*)>;                 // non-zero: join refused
using channel_deleted_hook = hook_list<void(irc_channel*)>;
using part_hook = hook_list<void(chan_member*, std::string_view reason)>;   // empty: none
using kick_hook = hook_list<void(irc_user* kicker, irc_user* victim, irc_channel*)>;
using topic_hook = hook_list<int(irc_user*, irc_channel*, std::string_view old_topic)>;
using oper_hook = hook_list<void(irc_user*)>;
using burst_end_hook = hook_list<void(irc_server*)>;   // the server whose burst ended
using account_stamp_func = void (*)(irc_user*, std::string_view stamp);

void on_new_server(new_server_hook::func fn, void* extra = nullptr);
void on_new_user(new_user_hook::func fn, void* extra = nullptr);
void on_nick_change(nick_change_hook::func fn, void* extra = nullptr);
void on_user_removed(user_removed_hook::func fn, void* extra = nullptr);
void off_user_removed(user_removed_hook::func fn);
void off_new_user(new_user_hook::func fn);
void off_nick_change(nick_change_hook::func fn);
// A single handler; a second registration replaces the first (logged).
// The stamp is Bahamut's base64 account identifier, or the account's name
// on protocols that carry names.
void on_account_stamp(account_stamp_func fn);
// A login the network reports for a user (protocol modules).
void report_account_stamp(irc_user* user, std::string_view stamp);
void on_new_channel(new_channel_hook::func fn, void* extra = nullptr);
void on_join(join_hook::func fn, void* extra = nullptr);
void on_channel_deleted(channel_deleted_hook::func fn, void* extra = nullptr);
void on_part(part_hook::func fn, void* extra = nullptr);
void off_part(part_hook::func fn);
void on_kick(kick_hook::func fn, void* extra = nullptr);
void on_topic(topic_hook::func fn, void* extra = nullptr);
// Removal of one registration each (a service that stops).
void off_new_server(new_server_hook::func fn);
void off_new_channel(new_channel_hook::func fn);
void off_join(join_hook::func fn);
void off_kick(kick_hook::func fn);
void off_topic(topic_hook::func fn);
void on_burst_end(burst_end_hook::func fn, void* extra = nullptr);
void off_burst_end(burst_end_hook::func fn);
// Called with a user of another server that gains mode "o".
void register_oper_hook(oper_hook::func fn, void* extra = nullptr);

// Removes every registered hook (tests).
void network_hooks_clear();
