// The channel service (ChanServ), as seen from inside its folder: the
// registration records (access entries, stored bans, suspensions, notes),
// the do-not-register list, the settings read from "services/chanserv", the
// shared operations on registrations, the "ChanServ" database and the
// registration of the command families. Other layers see registrations
// only through framework/access.h and framework/accounts.h; start-up calls
// chanserv_init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/access.h"
#include "framework/accounts.h"
#include "irc/channel_modes.h"
#include "storage/dict.h"
#include "storage/record_db.h"
#include "storage/record_pool.h"

struct irc_user;
struct irc_channel;
struct log_type;
struct modcmd_module;
struct modcmd_binding;
class saxdb_context;

// ---------------------------------------------------------------------------
// Levels and options

// Channel flags (the stored value is masked to 30 bits).
constexpr std::uint32_t CHANNEL_NODELETE = 0x001;
constexpr std::uint32_t CHANNEL_SUSPENDED = 0x002;
constexpr std::uint32_t CHANNEL_OLD_INFO = 0x004;       // older databases only
constexpr std::uint32_t CHANNEL_OLD_VOICE_ALL = 0x008;  // older databases only
constexpr std::uint32_t CHANNEL_DYNLIMIT = 0x020;
constexpr std::uint32_t CHANNEL_OLD_TOPIC_SNARF = 0x040; // older databases only
constexpr std::uint32_t CHANNEL_OLD_PEON_INVITE = 0x080; // older databases only
constexpr std::uint32_t CHANNEL_OFFCHANNEL = 0x100;
constexpr std::uint32_t CHANNEL_FLAGS_MASK = (1u << 30) - 1;

// Flags of an access entry (stored).
constexpr std::uint8_t USER_NOAUTO_OP = 0x1;
constexpr std::uint8_t USER_SUSPENDED = 0x2;
constexpr std::uint8_t USER_AUTOINVITE = 0x4;
constexpr std::uint8_t USER_FLAGS_MASK = 0x7f;

// Indexes of the level options.
enum level_option_index : unsigned {
    LVL_GIVE_VOICE, LVL_GIVE_OPS, LVL_ENFOPS, LVL_ENFMODES, LVL_ENFTOPIC, LVL_PUBCMD, LVL_SETTERS,
    LVL_CTCPUSERS, LVL_USERINFO, LVL_INVITEME, LVL_TOPICSNARF, NUM_LEVEL_OPTIONS
};
// Indexes of the letter options.
enum char_option_index : unsigned { CH_PROTECT, CH_TOYS, CH_TOPICREFRESH, CH_CTCPREACTION, NUM_CHAR_OPTIONS };

struct level_option {
    const char* name;          // display name
    const char* db_name;       // database key
    const char* format_name;   // message key of the "set" display
    std::uint16_t default_value;
    // Older databases: a position in the option string, or (old_flag not
    // 0) the level given when that flag bit is set.
    int old_index;
    std::uint32_t old_flag;
    std::uint16_t flag_value;
};
extern const level_option level_options[NUM_LEVEL_OPTIONS];

struct char_option_value {
    char letter;
    const char* format_name;
};
struct char_option {
    const char* name;
    const char* db_name;
    const char* format_name;
    char default_value;
    int old_index;
    std::vector<char_option_value> values;
};
extern const char_option char_options[NUM_CHAR_OPTIONS];

// The level option of that database key (any case), or -1.
int level_option_by_name(std::string_view db_name);

// The old option characters and their levels, for older databases.
constexpr std::string_view OLD_OPTION_DEFAULTS = "lmoooanpcnat";
std::uint16_t old_option_level(char c);

// ---------------------------------------------------------------------------
// Records

struct chan_registration;
struct note_type;

// An optional text kept behind one pointer: most entries have none, so an
// entry without one pays eight bytes instead of a whole string.
class boxed_text {
public:
    boxed_text() = default;
    boxed_text& operator=(std::string text)
    {
        text_ = std::make_unique<std::string>(std::move(text));
        return *this;
    }
    boxed_text& operator=(const char* text) { return *this = std::string(text); }
    explicit operator bool() const { return text_ != nullptr; }
    const std::string& operator*() const { return *text_; }
    std::string& operator*() { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    void reset() { text_.reset(); }

private:
    std::unique_ptr<std::string> text_;
};

// The pool of registrations, their access entries and stored bans: a
// channel database brings them by the hundred thousand (entries by the
// million), without a heap header each, and a channel's records read
// together sit together. Entries refer to each other, to their
// registration and to their account by 32-bit pool references.
extern constinit record_pool channel_records;

// Registrations live in the pool, as the nodes of this list.
using registration_list = std::list<chan_registration, pool_allocator<chan_registration, channel_records>>;

// A time in five bytes (seconds from 0 to 2^40 - 1, the year 36812; later
// times are kept as that last second, earlier ones as 0).
class packed_time {
public:
    static constexpr std::int64_t MAX = (std::int64_t{1} << 40) - 1;
    packed_time() = default;
    packed_time(std::time_t t) { *this = t; }
    packed_time& operator=(std::time_t t)
    {
        std::uint64_t v = t < 0 ? 0 : t > MAX ? std::uint64_t(MAX) : std::uint64_t(t);
        for (unsigned i = 0; i < 5; ++i)
            bytes_[i] = std::uint8_t(v >> (8 * i));
        return *this;
    }
    operator std::time_t() const
    {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 5; ++i)
            v |= std::uint64_t(bytes_[i]) << (8 * i);
        return std::time_t(v);
    }

private:
    std::uint8_t bytes_[5] = {};
};

struct chan_user_entry {
    // No heap header per entry (see storage/record_pool.h).
    static void* operator new(std::size_t size) { return channel_records.allocate(size); }
    static void operator delete(void* p, std::size_t size) { channel_records.deallocate(p, size); }

    chan_user_entry() = default;
    chan_user_entry(const chan_user_entry&) = delete;
    chan_user_entry& operator=(const chan_user_entry&) = delete;
    ~chan_user_entry()
    {
        if (has_info)
            clear_info();
    }

    pool_ptr<struct account, account_records> account;
    pool_ptr<chan_registration, channel_records> channel;
    // In the account's list (account::channels).
    pool_ptr<chan_user_entry, channel_records> prev_in_account;
    pool_ptr<chan_user_entry, channel_records> next_in_account;
    std::uint16_t access : 10 = 0;   // at most UL_OWNER
    std::uint16_t present : 1 = 0;
    std::uint16_t has_info : 1 = 0;
    std::uint8_t flags = 0;
    packed_time seen;

    // The entry's info line (few entries have one, so it is kept aside):
    // nullptr when none.
    const std::string* info() const;
    void set_info(std::string text);
    void clear_info();
};

// A channel's access list, most recently looked up first. Each entry is
// its own allocation in the entries' pool, so its address stays put while
// the list changes; the list holds their pool references and keeps the
// front at the back of its array, so adding an entry and moving one to
// the front cost no shifting of the others.
class chan_user_list {
    using store = std::vector<record_pool::ref>;

    static chan_user_entry* entry_of(record_pool::ref r)
    {
        return static_cast<chan_user_entry*>(channel_records.from_ref(r));
    }

    template <class Entry, class Base>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = chan_user_entry;
        using difference_type = std::ptrdiff_t;
        using pointer = Entry*;
        using reference = Entry&;
        basic_iterator() = default;
        explicit basic_iterator(Base it) : it_(it) {}
        Entry& operator*() const { return *entry_of(*it_); }
        Entry* operator->() const { return entry_of(*it_); }
        basic_iterator& operator++()
        {
            ++it_;
            return *this;
        }
        basic_iterator operator++(int)
        {
            basic_iterator old = *this;
            ++it_;
            return old;
        }
        bool operator==(const basic_iterator& o) const { return it_ == o.it_; }

    private:
        Base it_{};
    };

public:
    using iterator = basic_iterator<chan_user_entry, store::reverse_iterator>;
    using const_iterator = basic_iterator<const chan_user_entry, store::const_reverse_iterator>;

    chan_user_list() = default;
    chan_user_list(const chan_user_list&) = delete;
    chan_user_list& operator=(const chan_user_list&) = delete;
    ~chan_user_list() { clear(); }

    iterator begin() { return iterator(entries_.rbegin()); }
    iterator end() { return iterator(entries_.rend()); }
    const_iterator begin() const { return const_iterator(entries_.crbegin()); }
    const_iterator end() const { return const_iterator(entries_.crend()); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    chan_user_entry& front() { return *entry_of(entries_.back()); }
    const chan_user_entry& front() const { return *entry_of(entries_.back()); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    // Frees every entry (the caller has unlinked them from their accounts).
    void clear();

    chan_user_entry* push_front(std::unique_ptr<chan_user_entry> entry)
    {
        entries_.push_back(channel_records.ref_of(entry.get()));
        return entry.release();
    }
    // Takes the entry out of the list and hands it over (nothing when it
    // is not in this list).
    std::unique_ptr<chan_user_entry> take(const chan_user_entry* entry);
    void move_to_front(const chan_user_entry* entry);

private:
    store entries_;   // front last
};

constexpr std::size_t BAN_OWNER_LEN = 30;

struct registered_ban;
// Stored bans live in the channel pool, as the nodes of their channel's list.
using stored_ban_list = std::list<registered_ban, pool_allocator<registered_ban, channel_records>>;

// A stored ban. Its three texts share one block.
struct registered_ban {
    std::string_view mask() const { return {text_.get(), mask_len_}; }     // at most 105 characters
    std::string_view owner() const { return {text_.get() + mask_len_, owner_len_}; }   // at most 30
    std::string_view reason() const { return {text_.get() + mask_len_ + owner_len_, reason_len_}; }
    // The mask and owner are cut to their lengths.
    void set_texts(std::string_view mask, std::string_view owner, std::string_view reason);

    pool_ptr<chan_registration, channel_records> channel;
    std::time_t set = 0;
    std::time_t triggered = 0;
    std::time_t expires = 0;   // 0: permanent
    stored_ban_list::iterator self;

private:
    std::unique_ptr<char[]> text_;
    std::uint32_t reason_len_ = 0;
    std::uint8_t mask_len_ = 0;
    std::uint8_t owner_len_ = 0;
};

struct chan_suspension {
    chan_registration* channel = nullptr;
    std::string suspender;
    std::string reason;
    std::time_t issued = 0;
    std::time_t expires = 0;
    std::time_t revoked = 0;
    std::unique_ptr<chan_suspension> previous;
    chan_suspension() = default;
    chan_suspension(const chan_suspension&) = delete;
    chan_suspension& operator=(const chan_suspension&) = delete;
    // Frees a long history without deep recursion.
    ~chan_suspension();
};

enum note_access_kind : std::uint8_t { NOTE_SET_CHANNEL_ACCESS = 0, NOTE_SET_CHANNEL_SETTER = 1, NOTE_SET_PRIVILEGED = 2 };
enum note_visibility : std::uint8_t { NOTE_VIS_ALL = 0, NOTE_VIS_CHANNEL_USERS = 1, NOTE_VIS_PRIVILEGED = 2 };

struct note_type {
    std::string name;
    note_access_kind access_kind = NOTE_SET_PRIVILEGED;
    std::uint32_t access_level = 0;
    note_visibility visibility = NOTE_VIS_PRIVILEGED;
    std::uint32_t max_length = 400;
    std::uint32_t refs = 1;
};

constexpr std::size_t NOTE_SETTER_LEN = 30;

struct chan_note {
    note_type* type = nullptr;
    std::string setter;
    std::string text;
};

struct chan_registration {
    irc_channel* channel = nullptr;
    mode_change modes;   // the mode lock
    std::time_t registered = 0;
    std::time_t visited = 0;
    std::time_t limit_adjusted = 0;
    std::time_t owner_transfer = 0;
    std::optional<std::string> topic;
    boxed_text greeting;
    boxed_text user_greeting;
    std::string registrar;
    boxed_text topic_mask;
    std::uint32_t flags = 0;
    bool may_opchan = false;
    std::uint32_t max = 0;
    std::uint32_t last_refresh = 0;
    std::uint16_t levels[NUM_LEVEL_OPTIONS] = {};
    char choices[NUM_CHAR_OPTIONS] = {};
    chan_user_list users;                 // most recently looked up first
    stored_ban_list bans;                        // most recently matched first
    dict<chan_note> notes;                // by note type name
    std::unique_ptr<chan_suspension> suspended;   // newest first
    registration_list::iterator self;   // in the global list

    bool has(std::uint32_t flag) const { return flags & flag; }
    std::size_t user_count() const { return users.size(); }
    std::size_t ban_count() const { return bans.size(); }
};

constexpr std::size_t DNR_NAME_LEN = 200;
constexpr std::size_t DNR_SETTER_LEN = 30;

struct dnr_entry {
    std::string name;
    std::string setter;
    std::time_t set = 0;
    std::string reason;
};

// ---------------------------------------------------------------------------
// Settings ("services/chanserv")

// The channel name length of the usual uplink servers.
constexpr unsigned DEFAULT_CHANNEL_NAME_LENGTH = 32;

struct chanserv_settings {
    std::vector<std::string> support_channel_names;
    std::string support_channel_modes = "+nt";
    std::int64_t info_delay = 180;
    unsigned max_greetlen = 200;
    unsigned adjust_threshold = 15;
    std::int64_t adjust_delay = 30;
    std::int64_t channel_expire_frequency = 86400;
    std::int64_t channel_expire_delay = 2592000;
    unsigned nodelete_level = 1;
    unsigned max_chan_users = 512;
    unsigned max_chan_bans = 512;
    // The longest channel name the network allows ("#" included); longer
    // names are not registered nor moved to.
    unsigned max_chan_name_length = DEFAULT_CHANNEL_NAME_LENGTH;
    unsigned max_userinfo_length = 400;
    std::int64_t refresh_period = 10800;
    std::int64_t giveownership_period = 0;
    std::string ctcp_short_ban_duration = "3m";
    std::string ctcp_long_ban_duration = "1h";
    unsigned max_owned = 5;
    std::string irc_operator_epithet = "a megalomaniacal power hungry tyrant";
    std::string network_helper_epithet = "a wannabe tyrant";
    std::string support_helper_epithet = "a wannabe tyrant";
    mode_change default_modes;
    std::vector<std::string> set_shows;
    std::vector<std::string> eightball;
    std::vector<std::string> old_ban_names;
    unsigned off_channel = 0;
};

constexpr const char* CHANSERV_CONF_NODE = "services/chanserv";

chanserv_settings& cs_conf();
// Reads "services/chanserv" into the settings (the reload callback).
void chanserv_conf_read();

// ---------------------------------------------------------------------------
// Module state

struct chanserv_state {
    // The access entries' info lines, by entry (first, so that it outlives
    // the entries).
    std::unordered_map<const chan_user_entry*, std::string> entry_infos;
    registration_list registrations;   // newest first
    std::size_t entry_count = 0;
    std::size_t ban_count = 0;
    dict<dnr_entry> account_dnrs;   // keyed without the "*"
    dict<dnr_entry> plain_dnrs;
    dict<dnr_entry> mask_dnrs;
    dict<std::unique_ptr<note_type>> note_types;
    std::list<chan_user_entry> helpers;   // helper pseudo-entries, most recently used first
    std::vector<irc_channel*> support_channels;
};

chanserv_state& cs_state();
extern log_type* CS_LOG;

// The service's bot, or nullptr.
irc_user* chanserv_bot();

// ---------------------------------------------------------------------------
// Registrations and access

chan_user_entry* find_channel_access(chan_registration* reg, const struct account* acct, bool allow_override,
                                     bool allow_suspended);
// The account's own entry (no override), with the same move to the front.
chan_user_entry* find_true_entry(chan_registration* reg, const struct account* acct, bool allow_suspended = false);
bool check_channel_level(irc_channel* channel, irc_user* user, unsigned option, bool allow_override,
                         bool owner_exempt);
unsigned count_owned(const struct account* acct);

chan_registration* add_registration(irc_channel* channel, std::string_view registrar);
void remove_registration(chan_registration* reg, std::string_view reason);
chan_user_entry* add_chan_user_entry(chan_registration* reg, struct account* acct, unsigned access, std::time_t seen,
                                     std::optional<std::string_view> info);
void delete_chan_user_entry(chan_user_entry* entry, bool collect);
void scan_presence(chan_user_entry* entry, irc_user* except_user);
// True when an entry of 300 or above is present.
bool master_present(const chan_registration* reg);

registered_ban* add_registered_ban(chan_registration* reg, std::string_view mask, std::string_view owner,
                                   std::time_t set, std::time_t triggered, std::time_t expires,
                                   std::string_view reason);
void delete_registered_ban(registered_ban* ban);
// (Re)schedules the ban's expiry event for its current expiry time.
void reschedule_ban_expiry(registered_ban* ban, std::time_t old_expiry);

// ChanServ joins the registration's channel and ops itself, announcing the
// mode lock in the same change when asked.
void chanserv_join(chan_registration* reg, bool with_lock);
// The registered mode "r" added to a lock when "off_channel" asks for it.
void add_registered_mode(mode_change& lock);

// The current suspension's reason (empty when not suspended).
std::string_view suspension_reason(const chan_registration* reg);
// Schedules the end of a suspension that has an expiry.
void schedule_suspension_end(chan_suspension* s);
void end_suspension(void* data);

// Merges the access lists, stored bans and times of source into target
// (the source keeps what lost).
void merge_channels(chan_registration* source, chan_registration* target);

// Do-not-register entries.
dnr_entry* add_dnr(std::string_view name, std::string_view setter, std::string_view reason);
dnr_entry* find_dnr(std::optional<std::string_view> channel_name, const struct account* acct);
// Shows the matching entries (at most 10) to the user; the count shown.
unsigned show_dnrs(irc_user* user, irc_user* bot, std::optional<std::string_view> channel_name,
                   std::optional<std::string_view> account_name);

// Registers the account hooks (unregistration, rename) and the
// account-channel operations (merge, take-over, the account's entries,
// support channels, account do-not-register entries) with the account layer.
void chanserv_account_hooks();

// Eight lowercase hexadecimal digits from the account and channel names.
std::string confirmation_code(const chan_user_entry* entry);

// The periodic scan; run by "expire" too.
void expire_channels(void* periodic);
void schedule_channel_expiry();

// Staff notice (helpers and operators) from the bot.
void chanserv_staff_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Database

int chanserv_db_read(record_stream& in);
int chanserv_db_write(saxdb_context& ctx);
// Reads one channel record (its key is the channel name).
void chanserv_read_channel(const record_entry& rec);

// ---------------------------------------------------------------------------
// Command families

void chanserv_register_lifecycle_commands(modcmd_module* module);   // register, unregister, move, merge, giveownership
void chanserv_register_suspend_commands(modcmd_module* module);     // csuspend, cunsuspend
void chanserv_register_dnr_commands(modcmd_module* module);         // noregister, allowregister
void chanserv_register_expire_commands(modcmd_module* module);      // expire
void chanserv_register_user_commands(modcmd_module* module);        // adduser, deluser, clvl, suspend, trim, ...
void chanserv_register_list_commands(modcmd_module* module);        // access, users and the level lists, myaccess
void chanserv_register_ops_commands(modcmd_module* module);         // up, down, op, voice, invite, inviteme, ...
void chanserv_register_uset_commands(modcmd_module* module);        // uset and the user options
void chanserv_register_set_commands(modcmd_module* module);         // set, its options and set defaults
// An account argument: "*account", or the nick of an authenticated user;
// the caller is told (from bot) why when neither.
struct account* resolve_account(irc_user* bot, irc_user* user, std::string_view text);
// Options as bindings of their own ("set giveops", "uset info"): the
// bindings named by the command's name, a space and each option (a missing
// one is logged with the format `missing`); the binding of argv[1] (the
// caller is told when there is none); running one directly, without the
// framework's checks; showing each (run without a value).
std::vector<modcmd_binding*> option_bindings(modcmd_binding* cmd, const std::vector<std::string>& options,
                                             const char* missing);
modcmd_binding* find_option_binding(irc_user* user, modcmd_binding* cmd, std::string_view* argv);
int run_binding(modcmd_binding* b, irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv);
void show_options(std::vector<modcmd_binding*> options, irc_user* user, irc_channel* channel);
// The text of a message key in the user's language.
std::string user_text(irc_user* user, std::string_view key);
// On/off words: "on", "1", "enabled" and "off", "0", "disabled" (any
// case); false for anything else.
bool binary_value(std::string_view text, bool& value);

// Notes, information and toys.
void chanserv_register_note_commands(modcmd_module* module);   // createnote, removenote, note, delnote
void chanserv_register_info_commands(modcmd_module* module);   // info, seen, names, peek, events, netinfo, staff, ...
void chanserv_register_toy_commands(modcmd_module* module);    // unf, ping, wut, 8ball, d, huggle
// IRC operators and accounts flagged as support or network helpers.
bool user_is_staff(const irc_user* user);
// Whether the user is a member of one of the support channels.
bool in_support_channel(const irc_user* u);
// Who may read a note of the type, and who may set or remove one.
bool note_visible(const note_type* type, irc_user* user, chan_registration* reg);
bool may_set_note(const note_type* type, irc_user* user, chan_registration* reg);
// The help expansion of "chanserv.help": "notes" lists the note types.
void chanserv_expand_help(std::string_view name, struct expansion_result& out);

// Shared replies of the command families.
int chanserv_missing_params(irc_user* user, modcmd_binding* cmd);
void show_suspension(irc_user* user, irc_user* bot, const chan_suspension* s);
bool user_is_helping(const irc_user* user);

// ---------------------------------------------------------------------------
// Enforcement (joins, modes, topics) and bans

// Most bans set on one channel at once: no further ban is set at this
// count, and joins skip the stored-ban check.
constexpr std::size_t CHANNEL_BAN_LIMIT = 45;

// The victim must be protected from the aggressor (the Protect letter).
bool protect_check(irc_user* victim, irc_user* aggressor, chan_registration* reg);
// The victim may be given op by the actor; otherwise the actor is told
// (from bot, or ChanServ when none) and the answer is no.
bool op_allowed(irc_user* actor, irc_channel* channel, irc_user* victim, irc_user* bot = nullptr);
// Hands the registration's mode lock to servers that keep locks (the
// protocol's mode-lock intent); elsewhere the lock stays ChanServ's to
// enforce.
void push_mode_lock(irc_channel* channel, const chan_registration* reg);
// The change fights the mode lock.
bool mode_lock_conflict(const mode_change& lock, const mode_change& change);
// The topic breaks the registration's topic lock: outside the topic mask,
// or, without a mask, not the default topic.
bool topic_is_wrong(const chan_registration* reg, std::string_view topic);
// The channel is marked as under a join flood.
bool channel_join_flooded(const irc_channel* channel);

// The eject routine behind kick, ban, kickban, addban, addtimedban and the
// CTCP reaction. Without a command nothing is replied and the caller is
// ChanServ itself.
constexpr unsigned EJECT_KICK = 1;
constexpr unsigned EJECT_BAN = 2;
constexpr unsigned EJECT_STORE = 4;
constexpr unsigned EJECT_TIMED = 8;
struct eject_request {
    irc_user* caller = nullptr;
    irc_channel* channel = nullptr;
    std::string_view target;
    std::string_view duration;   // EJECT_TIMED
    std::string reason;          // already joined; empty gives "Bye."
    modcmd_binding* cmd = nullptr;
    unsigned action = 0;
};
int eject_user(const eject_request& req);
// A ban mask with an old host suffix ("old_ban_names") rewritten to the
// account-host suffix.
std::string apply_old_ban_names(std::string_view mask);

void chanserv_register_enforcement();   // the hooks, the CTCP trigger, the topic refresh
void chanserv_register_channel_commands(modcmd_module* module);  // opchan, resync, topic, mode, open
void chanserv_register_ban_commands(modcmd_module* module);  // kick, ban, ..., unban, bans
void chanserv_stop_enforcement();

// ---------------------------------------------------------------------------
// Start-up

void chanserv_init(const std::string* nick);
void chanserv_cleanup();
