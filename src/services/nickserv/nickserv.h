// The account service (NickServ), as seen from inside its folder: its
// settings, the indexes that own every account and nick, the operations on
// accounts (registration of a record, nicks, e-mail addresses, binding users,
// deletion, expiry), the "NickServ" database, and the command families'
// registration. Other services reach accounts only through
// framework/accounts.h; start-up calls nickserv_init.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/policer.h"
#include "framework/accounts.h"
#include "storage/dict.h"
#include "storage/name_table.h"
#include "storage/record_db.h"

struct irc_user;
struct log_type;
struct modcmd_module;
struct modcmd_service;
struct modcmd_binding;
class saxdb_context;

// ---------------------------------------------------------------------------
// Settings ("services/nickserv")

// A compiled extended regular expression (case-insensitive); empty when
// none is configured or it did not compile.
class ns_regex {
public:
    ns_regex() = default;
    ~ns_regex();
    ns_regex(const ns_regex&) = delete;
    ns_regex& operator=(const ns_regex&) = delete;
    // Compiles the pattern; returns 0 or the regcomp error code.
    int compile(const std::string& pattern);
    void clear();
    bool empty() const { return !compiled_; }
    // True when there is no expression or the text matches it.
    bool matches(std::string_view text) const;

private:
    void* compiled_ = nullptr;   // regex_t
};

enum class reclaim_action { none, warn, svsnick, kill };

struct nickserv_settings {
    ns_regex valid_account_regex;
    ns_regex valid_nick_regex;
    unsigned nicks_per_account = 4;
    unsigned long disable_nicks = 0;
    bool default_hostmask = false;
    unsigned password_min_length = 0, password_min_digits = 0, password_min_upper = 0, password_min_lower = 0;
    unsigned modoper_level = 900;
    unsigned set_epithet_level = 1;
    unsigned set_title_level = 900;
    unsigned set_fakehost_level = 1000;
    std::int64_t account_expire_frequency = 86400;
    std::int64_t account_expire_delay = 2592000;
    std::int64_t nochan_account_expire_delay = 1296000;
    bool warn_clone_auth = true;
    std::uint8_t default_maxlogins = 2;
    std::uint8_t hard_maxlogins = 10;
    reclaim_action reclaim = reclaim_action::none;
    reclaim_action auto_reclaim = reclaim_action::none;
    bool warn_nick_owned = false;
    std::int64_t auto_reclaim_delay = 0;
    unsigned flag_levels[10] = {};   // by bit of "SphgscfnHb"
    std::string dict_file;
    unsigned long autogag_enabled = 1;
    std::int64_t autogag_duration = 1800;
    unsigned email_visible_level = 800;
    bool email_enabled = false;
    std::int64_t cookie_timeout = 86400;
    bool email_required = false;
    unsigned accounts_per_email = 1;
    unsigned email_search_level = 600;
    std::string titlehost_suffix = "users.vorn.invalid";
    policer_params auth_policer;
    std::string network_name = "some IRC network";
};

constexpr const char* NICKSERV_CONF_NODE = "services/nickserv";

nickserv_settings& ns_conf();
// Reads "services/nickserv" into the settings (the reload callback).
void nickserv_conf_read();
// Whether nick ownership and e-mail were enabled when the service started.
bool nicks_enabled();
bool email_enabled();

// ---------------------------------------------------------------------------
// Indexes

inline std::string_view account_name_key(const account& a) { return a.name(); }

// An account as the hash tables and the name order hold it: its reference
// in the account pool (half an address; every account comes from that
// pool). account_pool_ref is the same for name_table.
using account_slot = pool_ptr<account, account_records>;
using account_pool_ref = pooled_ref<account, account_records>;

// Name order of accounts: case-folded (fold_compare), the same equality
// as the hash table's, so the two views always hold the same accounts.
struct account_name_less {
    using is_transparent = void;
    static std::string_view name(const account* a) { return a->name(); }
    static std::string_view name(account_slot a) { return a->name(); }
    static std::string_view name(std::string_view n) { return n; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        return fold_compare(name(a), name(b)) < 0;
    }
};

// The accounts: owned by a hash table by name (lookups), with an ordered
// view by name (the database writer, SEARCH and the expiry scan walk it).
// An account's name changes only while it is out of the index.
//
// While a database is read (bulk mode), a new account enters the ordered
// view at once (records come in name order, so that costs one comparison)
// and waits for the hash table, which takes the waiting accounts together
// at the end (room made once, lookups prefetched); lookups meanwhile go
// through the ordered view.
class account_index {
public:
    using ordered = absl::btree_set<account_slot, account_name_less>;

    account* find(std::string_view name) const;
    // out[i] = find(names[i]), the lookups overlapped.
    void find_many(std::span<const std::string_view> names, std::span<account*> out) const;
    // Adds the account; nullptr (and the account released) when the name
    // is taken.
    account* insert(std::unique_ptr<account> acct, bool defer = false);
    // Takes the account out and hands it to the caller.
    std::unique_ptr<account> take(account* acct);
    // Starts loading the hash table's slots where find(name) will look
    // (a read-ahead hint).
    void prefetch_slot(std::string_view name) const { by_name_.prefetch_slot(hashed_name(name)); }
    // Moves the waiting accounts into the hash table.
    void flush();
    // Room for n more waiting accounts.
    void reserve_waiting(std::size_t n) { waiting_.reserve(waiting_.size() + n); }
    void clear();
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    // In name order.
    ordered::const_iterator begin() const { return order_.begin(); }
    ordered::const_iterator end() const { return order_.end(); }

private:
    struct waiting_account {
        std::unique_ptr<account> acct;
        std::size_t hash;   // of its name, taken while the name is at hand
    };
    name_table<account, account_name_key, account_pool_ref> by_name_;
    ordered order_;
    std::vector<waiting_account> waiting_;
};

// The value the six-character key of an id stands for (what a stamp
// carries).
inline std::uint64_t account_id_key_value(std::uint64_t id)
{
    return id & ((std::uint64_t(1) << (6 * ACCOUNT_ID_KEY_LEN)) - 1);
}

// Accounts by the value of their six-character id key (read from the
// account, so an entry is one pointer).
struct account_id_hash {
    using is_transparent = void;
    std::size_t operator()(std::uint64_t key) const { return absl::Hash<std::uint64_t>{}(key); }
    std::size_t operator()(const account* a) const { return (*this)(account_id_key_value(a->id)); }
    std::size_t operator()(account_slot a) const { return (*this)(a.get()); }
};
struct account_id_equal {
    using is_transparent = void;
    static std::uint64_t key(std::uint64_t k) { return k; }
    static std::uint64_t key(const account* a) { return account_id_key_value(a->id); }
    static std::uint64_t key(account_slot a) { return key(a.get()); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        return key(a) == key(b);
    }
};
using account_id_map = absl::flat_hash_set<account_slot, account_id_hash, account_id_equal>;

// The e-mail index: one entry per address (case-folded), the first account
// using it; the others follow through account::email_next().
struct email_probe {
    account* acct;
    std::size_t hash;   // of its address
};
struct email_key_hash {
    using is_transparent = void;
    std::size_t operator()(const email_probe& p) const { return p.hash; }
    std::size_t operator()(std::string_view addr) const { return fold_hash(addr); }
    std::size_t operator()(const account* a) const { return fold_hash(a->email_addr()); }
    std::size_t operator()(account_slot a) const { return (*this)(a.get()); }
};
struct email_key_equal {
    using is_transparent = void;
    static std::string_view key(std::string_view addr) { return addr; }
    static std::string_view key(const account* a) { return a->email_addr(); }
    static std::string_view key(account_slot a) { return a->email_addr(); }
    static std::string_view key(const email_probe& p) { return p.acct->email_addr(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        return fold_equal(key(a), key(b));
    }
};
using email_index = absl::flat_hash_set<account_slot, email_key_hash, email_key_equal>;

// The nick index: an entry is one word, the owning account's address with
// the nick's place in the account's list in its top 16 bits (user-space
// addresses leave them clear), so an account's nicks need no records of
// their own. An entry is found by the nick's text, read from the account;
// the address's low three bits (clear, as an account is aligned to eight)
// hold three bits of the nick's hash, so that a lookup whose hash is known
// reads the account of only one in eight of the other entries it meets.
class nick_index {
public:
    static constexpr unsigned SLOT_LIMIT = 0xFFFF;

    nick_info find(std::string_view nick) const { return find(hashed_name(nick)); }
    nick_info find(const hashed_name& nick) const;
    // Adds the entry; false when the nick is taken.
    bool insert(nick_info ni)
    {
        std::size_t h = fold_hash(ni.nick());
        return insert(pack(ni, h), h);
    }
    // The same with the hash of the nick known.
    bool insert(std::uint64_t entry, std::size_t hash);
    void prefetch(std::size_t hash) const { prefetch_table_slot(set_, hash); }
    // Removes the entry if it is this one.
    void erase(nick_info ni);
    void prefetch(const hashed_name& nick) const { prefetch_table_slot(set_, nick.hash); }
    void reserve(std::size_t n) { set_.reserve(n); }
    std::size_t size() const { return set_.size(); }
    void clear() { set_.clear(); }

    // The entry of a nick whose hash is hash.
    static std::uint64_t pack(nick_info ni, std::size_t hash)
    {
        return reinterpret_cast<std::uintptr_t>(ni.owner) | (std::uint64_t(ni.slot) << 48) | tag_of(hash);
    }
    static nick_info unpack(std::uint64_t e)
    {
        return {reinterpret_cast<account*>(static_cast<std::uintptr_t>(e & ((std::uint64_t(1) << 48) - 1) & ~TAG_MASK)),
                unsigned(e >> 48)};
    }

private:
    static_assert(sizeof(void*) == 8);
    static_assert(alignof(account) >= 8);
    static constexpr std::uint64_t TAG_MASK = 7;
    // Bits of the hash that the table's own probing uses least.
    static std::uint64_t tag_of(std::size_t hash) { return (hash >> 29) & TAG_MASK; }
    // An entry with its hash known.
    struct known_hash {
        std::uint64_t entry;
        std::size_t hash;
    };
    struct hash {
        using is_transparent = void;
        std::size_t operator()(const known_hash& k) const { return k.hash; }
        std::size_t operator()(std::string_view n) const { return fold_hash(n); }
        std::size_t operator()(const hashed_name& n) const { return n.hash; }
        std::size_t operator()(std::uint64_t e) const { return fold_hash(unpack(e).nick()); }
    };
    struct equal {
        using is_transparent = void;
        static std::string_view text(std::string_view n) { return n; }
        static std::string_view text(const hashed_name& n) { return n.text; }
        static std::string_view text(std::uint64_t e) { return unpack(e).nick(); }
        static std::string_view text(const known_hash& k) { return unpack(k.entry).nick(); }
        // Whether an entry's tag allows it to be the probe's nick.
        static bool may_be(const known_hash& k, std::uint64_t e) { return tag_of(k.hash) == (e & TAG_MASK); }
        static bool may_be(const hashed_name& n, std::uint64_t e) { return tag_of(n.hash) == (e & TAG_MASK); }
        template <class A>
        static bool may_be(const A&, std::uint64_t)
        {
            return true;
        }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const
        {
            if constexpr (std::is_same_v<B, std::uint64_t>) {
                if (!may_be(a, b))
                    return false;
            } else if constexpr (std::is_same_v<A, std::uint64_t>) {
                if (!may_be(b, a))
                    return false;
            }
            return fold_equal(text(a), text(b));
        }
    };
    absl::flat_hash_set<std::uint64_t, hash, equal> set_;
};

struct nickserv_state {
    account_index accounts;                                // by name
    nick_index nicks;                                      // by nick
    account_id_map by_id;                                  // by the value of the 6-character key
    std::uint64_t highest_id = 0;
    email_index emails;                                    // address -> first account using it
    dict<account*> allowauth;                              // nick -> account
    std::vector<irc_user*> helpers;

    // Bulk mode (a database being read): ids, nicks and e-mail entries of
    // new accounts wait here and enter their hash tables together in
    // nickserv_flush_indexes, in the order they were read (a nick found
    // taken then is dropped, a taken id renumbered, with the usual
    // warnings). A waiting account already holds the id that reading the
    // accounts one by one gives it, unless a taken key renumbers it or an
    // earlier account then.
    struct waiting_id {
        account* acct;
        std::uint64_t id;   // as read; 0: the next one
    };
    bool bulk = false;
    std::vector<waiting_id> waiting_ids;
    std::uint64_t waiting_ids_from = 0;   // highest_id before the first waiting id
    struct waiting_key {
        std::uint64_t entry;   // nick_index entry, or the account
        std::size_t hash;      // of the nick or the address
    };
    std::vector<waiting_key> waiting_nicks;
    std::vector<waiting_key> waiting_emails;
};

// At namespace scope, not a function-local static: every new user reads it
// (no guard to test), and it outlives the exit routines.
extern nickserv_state nickserv_state_data;
inline nickserv_state& ns_state() { return nickserv_state_data; }
// Ends bulk mode: every waiting account, nick and e-mail entry enters its
// hash table. Anything that looks into those tables calls it first.
void nickserv_flush_indexes();
// Makes room in bulk mode's waiting lists for about n more accounts (two
// nicks each), so that reading a large database does not copy them as they
// grow. Room a list never fills is never touched.
void nickserv_expect_accounts(std::size_t n);
// Releases every account and index (clean-up and tests).
void nickserv_clear_state();

extern log_type* NS_LOG;

// ---------------------------------------------------------------------------
// Accounts


// Creates an account (user_style "d", announcements "?", the default
// language) with an id (0: the next one; a taken key is renumbered with a
// warning) and enters it in the name and number indexes. nullptr when the
// name is taken.
account* register_account(std::string_view name, std::string_view password, std::uint64_t id);
// The same for an account whose texts are already set (a database record).
account* register_account(std::unique_ptr<account> acct, std::uint64_t id);
// Enters a new account's nicks and e-mail address in their indexes (while
// a database is read, when the indexes fill); a nick already owned leaves
// the account's list, with a warning when another account owns it.
void index_account_keys(account* acct);
// The same with the account's nick list and address given (views of the
// same texts, at hand while its record is read).
void index_account_keys(account* acct, std::span<const std::string_view> nicks, std::string_view email_addr);
// Adds a nick at the head of the account's list and in the nick index;
// nullptr when the nick is already owned.
nick_info add_nick(std::string_view nick, account* acct);
// Appends a nick at the end of the account's list (order kept by merges).
nick_info append_nick(std::string_view nick, account* acct);
// Moves every nick of from to the end of into's list, in their order.
void move_nicks(account* into, account* from);
// Removes a nick from its owner and the index; a user using it with mode
// "r" loses the mode.
void delete_nick(nick_info ni);
// Moves the account between e-mail index entries (empty: none).
void set_email_addr(account* acct, std::string_view address);
// The accounts using an address (case-insensitive), oldest entry first.
std::vector<account*> accounts_with_email(std::string_view address);
void set_user_account(irc_user* user, account* acct, bool stamp);
void delete_account(account* acct, irc_user* actor);
account* ns_get_account(std::string_view name);
void ns_get_accounts(std::span<const std::string_view> names, std::span<account*> out);
account* ns_get_account_by_id(std::uint64_t id);
nick_info ns_get_nick_info(std::string_view nick);
// The same with the nick's hash already taken (user_nick_key).
nick_info ns_get_nick_info(const hashed_name& nick);
account* account_from_argument(irc_user* bot, irc_user* user, std::string_view text);
account* account_for_staff_action(irc_user* user, std::string_view text);
// Operator levels for the operator service (account_operations).
std::vector<account*> ns_oper_accounts();
int ns_set_oper_level(irc_user* actor, account* target, unsigned level);
// The outrank rule of account_for_staff_action; answers MSG_USER_OUTRANKED
// (from bot) unless quiet.
bool oper_outranks(irc_user* user, account* target, irc_user* bot, bool quiet);
// Takes the account out of every index but the name index and releases
// what it owns there (id, nicks, masks, e-mail entry, cookie, allowed
// authentications); its users and channel entries stay.
void unindex_account(account* acct);
// Re-keys the account under a new name (no hooks).
void rename_account(account* acct, std::string_view new_name);
// Whether the name is acceptable for a new account: a valid nick of at
// most 30 characters, not a service bot's nick, and the configured
// expression (or, without one, letters, digits, "-" and "_").
bool account_name_is_valid(std::string_view name);
// Checks a password against the account's stored text on the worker pool;
// on success with a stored form that should be replaced (an MD5 form while
// argon2id is wanted), the account (if it still exists) gets the new hash
// before done runs. done runs on the event loop.
// False (done never runs) when the user already has its limit of password
// work waiting on the pool.
[[nodiscard]] bool check_account_password(std::uint64_t user_key, account* acct, std::string password,
                                          std::function<void(account* acct, bool ok)> done);

// Password guessing. Every password a user sends to be checked is charged to
// the user's guessing policer when the command arrives, not when its check
// comes back, so a burst of guesses queued behind one another counts as it
// arrives; a password that proves right takes its charge back. The first
// attempt that does not conform gags the user (one gag, for
// "autogag_duration") and drops every check of the user still waiting, so
// none of them can succeed; until the gag ends, no password of the user is
// checked. Nothing is charged while "autogag_enabled" is off.
//
// True when the password may be checked now; false when the user is (or
// has just been) stopped.
bool nickserv_password_attempt(irc_user* user, irc_user* bot);
// Takes back the charge of an attempt whose password was right.
void nickserv_password_was_right(irc_user* user);
// Whether the user is stopped from having passwords checked.
bool nickserv_password_blocked(const irc_user* user);
// Forgets a departing user's guessing state.
void nickserv_forget_password_attempts(const irc_user* user);

// One pass of the expiry scan (the timed event also reschedules itself).
void nickserv_expire_accounts();
void nickserv_schedule_expiry();
// The account-stamp handler of the network state.
void nickserv_account_stamp(irc_user* user, std::string_view stamp);
// Starts loading what the arrival of a user on nick with stamp will look up.
void nickserv_hint_arrival(const hashed_name& nick, std::uint64_t stamp);
// Releases the cookie and cancels its expiry event.
void account_drop_cookie(account* acct);
// Attaches the cookie and schedules its release.
void account_attach_cookie(account* acct, std::unique_ptr<account_cookie> cookie);

// ---------------------------------------------------------------------------
// Database

// Counters of one read, for callers that report.
struct ns_read_result {
    unsigned accounts = 0;
    unsigned skipped = 0;
};

// Reads one account record (a top-level record of the database: its key
// is the account name). Returns the account, or nullptr when the record was
// skipped.
account* nickserv_read_account(const record_entry& rec);
// The database reader: every top-level record in the order of the file,
// each taken and released before the next is parsed. Always 1.
int nickserv_db_read(record_stream& in);
// Reads every top-level record of a parsed database (MERGEDB parses the
// whole file before anything changes). Returns the counters.
ns_read_result nickserv_read_tree(const record_tree& db);
// Writes one account as a record of the database.
void nickserv_write_account(saxdb_context& ctx, const account& acct);
int nickserv_db_write(saxdb_context& ctx);

// ---------------------------------------------------------------------------
// Command families

void nickserv_register_manage_commands(modcmd_module* module);   // RENAME, MERGE, MERGEDB
void nickserv_register_search_commands(modcmd_module* module);   // SEARCH
void nickserv_register_register_commands(modcmd_module* module); // REGISTER, OREGISTER, UNREGISTER, OUNREGISTER
void nickserv_register_auth_commands(modcmd_module* module);     // AUTH, ALLOWAUTH, PASS, CHECKPASS
void nickserv_register_mask_commands(modcmd_module* module);     // ADDMASK, DELMASK, OADDMASK, ODELMASK
void nickserv_register_cookie_commands(modcmd_module* module);   // AUTHCOOKIE, RESETPASS, COOKIE, DELCOOKIE

// MSG_MISSING_PARAMS, then the command's help entry; returns 0.
int nickserv_missing_params(irc_user* user, modcmd_binding* cmd);

// The key that orders a user's password jobs on the worker pool (made on
// first use; its pending completions are dropped when the user leaves).
std::uint64_t nickserv_user_key(irc_user* user);
void nickserv_forget_user(irc_user* user);

// The password rules, in order; with a user, the first failure is told.
bool password_is_acceptable(std::string_view account_name, std::string_view password, irc_user* user);
// Reads the weak-password dictionary ("dict_file" and the built-in words).
void nickserv_load_weak_words();

// Creates an account with an already hashed password (registration by its
// owner when actor == user, else by staff), authenticates user to it
// unless defer, and answers the actor. nullptr (answered) when the name is
// taken.
account* register_new_account(irc_user* actor, irc_user* user, std::string_view name, std::string stored, bool defer);

// The masks a registration gives a user: its host masked and, for a user
// with an address whose host is a name, the masked address too.
std::vector<std::string> registration_masks(const irc_user* user);

// Creates and mails a cookie (answering COOKIE_LIVE when one is pending).
void nickserv_make_cookie(irc_user* user, account* acct, std::uint8_t type, std::string_view data);

// The e-mail change of the EMAIL setting: by its holder it starts an
// e-mail-change cookie, by staff the address changes at once. Returns
// false (answered) when the address is refused.
bool nickserv_change_email(irc_user* user, account* acct, std::string_view address, bool by_staff);

// Nick ownership and account settings.
// GHOST, and REGNICK, OREGNICK, UNREGNICK, OUNREGNICK, NICKINFO and RECLAIM
// when nicks are enabled.
void nickserv_register_nick_commands(modcmd_module* module);
void nickserv_register_info_commands(modcmd_module* module);     // ACCOUNTINFO, USERINFO, STATUS, VACATION
void nickserv_register_setting_commands(modcmd_module* module);  // SET, OSET and the account settings
// The nick check of a user that arrived or changed nick: mode "r" for a
// user on its own account's nick, else the warning and the reclaim.
// Returns true when the reclaim removed the user.
bool check_nick_ownership(irc_user* user);
// Performs one reclaim action on the user holding the nick. Returns true
// when the user was removed (its record must not be read again).
bool reclaim_nick(irc_user* user, nick_info ni, reclaim_action action);
// Cancels every pending reclaim of the user.
void cancel_reclaims(irc_user* user);
// False when no reclaim of anyone is pending (cancel_reclaims would find
// nothing to cancel).
bool any_reclaim_queued();
// Whether a nick may be registered: a valid account name of at most 30
// characters that matches "valid_nick_regex" when one is set.
bool nick_is_registerable(std::string_view nick);
// How an account's e-mail address shows to a viewer: "Not set.", the
// address for staff at "email_visible_level", else "Set.".
std::string email_shown(irc_user* viewer, const account* acct);

// Tells the staff (see set_staff_notice).
void nickserv_staff_notice(irc_user* from, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The service's bot, or nullptr.
irc_user* nickserv_bot();

// ---------------------------------------------------------------------------
// Start-up

// Starts the service: log type, network-state callbacks, settings, indexes,
// module and commands, the bot (when a nick is given), the database, the
// clean-up routine, the expiry scan and the message table.
void nickserv_init(const std::string* nick);
// The clean-up exit routine.
void nickserv_cleanup();
