// What the other services see of the account service: the account record
// and its nicks, the lookups and operations on them, and the account hooks
// (authentication, unregistration, rename, password failure, allowauth,
// merge). The account service installs its operations when it starts;
// until then every lookup finds nothing. The hook lists live here, so a
// service may register on them whatever the start-up order.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "framework/account_texts.h"
#include "storage/record_db.h"
#include "storage/record_pool.h"

struct irc_user;
struct language;
struct chan_user_entry;   // channel service
struct account;

// Cookie types.
enum : std::uint8_t {
    COOKIE_ACTIVATION = 0,
    COOKIE_PASSWORD_CHANGE = 1,
    COOKIE_EMAIL_CHANGE = 2,
    COOKIE_ALLOWAUTH = 3,
};
constexpr std::size_t COOKIE_LEN = 10;

struct account_cookie {
    account* owner = nullptr;
    std::uint8_t type = COOKIE_ACTIVATION;
    std::string data;       // empty: none
    std::time_t expires = 0;
    std::string cookie;     // at most 10 characters
};

// A nick owned by an account: the account and the nick's place in its
// list. Valid until that account's nick list changes; false when no
// account owns the nick.
struct nick_info {
    account* owner = nullptr;
    unsigned slot = 0;

    account_text nick() const;
    explicit operator bool() const { return owner != nullptr; }
};

constexpr std::size_t ACCOUNT_NICK_LEN = 30;
constexpr std::size_t LAST_QUIT_HOST_LEN = 74;
constexpr std::size_t ACCOUNT_ID_KEY_LEN = 6;

// An id in IRC base64, as a C string.
struct account_id_key {
    char text[ACCOUNT_ID_KEY_LEN + 1] = {};
    const char* c_str() const { return text; }
    operator std::string_view() const { return text; }
};

// The texts (name, password, addresses, masks, nicks) share one block
// behind the accessors. The name, the e-mail address and the nicks are
// keys of the account service's hash tables, which keep no copy of them:
// change them only through the service (RENAME, set_email_addr, the nick
// operations), never directly.
struct account {
    // Accounts come from their own record pool (storage/record_pool.h): no
    // heap header per account, and a database's accounts packed together
    // with their text blocks.
    static void* operator new(std::size_t size) { return account_records.allocate(size); }
    static void operator delete(void* p, std::size_t size) { account_records.deallocate(p, size); }

    std::uint64_t id = 0;
    std::time_t registered = 0;
    std::time_t lastseen = 0;
    irc_user* users = nullptr;     // newest first, through irc_user::next_authed
    chan_user_entry* channels = nullptr;   // owned by the channel service
    std::unique_ptr<account_cookie> cookie;
    const language* lang = nullptr;        // nullptr: the default language
    account_texts texts;
    std::uint16_t flags = 0;       // ACCOUNT_FLAG_* (framework/modcmd.h)
    std::uint16_t ruvuzo_level = 0;
    std::uint16_t screen_width = 0;
    std::uint16_t table_width = 0;
    char user_style = 'd';
    char announcements = '?';
    std::uint8_t maxlogins = 0;
    // The next account with the same address (kept by the account
    // service), by its reference in the account pool.
    pool_ptr<account, account_records> email_next_ref;

    account* email_next() const { return email_next_ref; }
    void set_email_next(account* next) { email_next_ref = next; }

    bool has_flag(std::uint64_t bit) const { return flags & bit; }

    account_text name() const { return texts.get(account_texts::NAME); }
    std::string password() const { return texts.password(); }   // stored form (MD5 forms or argon2id)
    account_text email_addr() const { return texts.get(account_texts::EMAIL_ADDR); }   // empty: none
    account_text epithet() const { return texts.get(account_texts::EPITHET); }
    account_text fakehost() const { return texts.get(account_texts::FAKEHOST); }
    account_text infoline() const { return texts.get(account_texts::INFOLINE); }
    account_text last_quit_host() const { return texts.get(account_texts::LAST_QUIT_HOST); }   // at most 74 characters
    account_texts::list masks() const { return texts.masks(); }   // ident@host globs
    account_texts::list nicks() const { return texts.nicks(); }   // newest first
    account_id_key id_key() const;   // id in IRC base64

    void set_password(std::string_view text) { texts.set(account_texts::PASSWORD, text); }
    void set_epithet(std::string_view text) { texts.set(account_texts::EPITHET, text); }
    void set_fakehost(std::string_view text) { texts.set(account_texts::FAKEHOST, text); }
    void set_infoline(std::string_view text) { texts.set(account_texts::INFOLINE, text); }
    void set_last_quit_host(std::string_view text) { texts.set(account_texts::LAST_QUIT_HOST, text); }
    void set_masks(std::span<const std::string_view> list) { texts.set_masks(list); }
    void set_masks(const string_list& list);
    void add_mask(std::string_view mask);
    void remove_mask(std::size_t index);
};

inline account_text nick_info::nick() const { return owner->texts.nick(slot); }

// ---------------------------------------------------------------------------
// Operations the account service installs.

struct account_operations {
    account* (*get_account)(std::string_view name) = nullptr;
    nick_info (*get_nick_info)(std::string_view nick) = nullptr;
    account* (*get_account_by_id)(std::uint64_t id) = nullptr;
    // Answer `user` (from bot) on failure.
    account* (*account_from_argument)(irc_user* bot, irc_user* user, std::string_view text) = nullptr;
    account* (*account_for_staff_action)(irc_user* user, std::string_view text) = nullptr;
    void (*set_user_account)(irc_user* user, account* acct, bool stamp) = nullptr;
    void (*delete_account)(account* acct, irc_user* actor) = nullptr;
    // The users authenticated to helper accounts (flag h or H).
    const std::vector<irc_user*>& (*helper_users)() = nullptr;
    // Operator levels (the operator service's ACCESS): the accounts with a
    // non-zero level in name order, and a change of one account's level by
    // `actor` under the account service's rules (refusals answered to the
    // actor): 1 changed, 0 already that level, -1 refused.
    std::vector<account*> (*oper_accounts)() = nullptr;
    int (*set_oper_level)(irc_user* actor, account* target, unsigned level) = nullptr;
    // Many lookups at once, their memory loads overlapped: out[i] is the
    // account named names[i], or nullptr (a database reader's batches).
    void (*get_accounts)(std::span<const std::string_view> names, std::span<account*> out) = nullptr;
};

void set_account_operations(const account_operations& ops);
const account_operations& get_account_operations();

// Shorthands: nothing is found while no account service runs.
account* get_account(std::string_view name);
nick_info get_nick_info(std::string_view nick);
// out must be as long as names.
void get_accounts(std::span<const std::string_view> names, std::span<account*> out);

// One channel access entry of an account, as the channel service shows it.
struct account_channel_entry {
    std::string channel;
    unsigned access = 0;
    bool suspended = false;
};

// What the channel service does with an account's channel entries when
// accounts are merged or a database replaces an account. Until it installs
// these, an account whose entries would be combined keeps its own.
struct account_channel_operations {
    // Moves every entry of `from` to `into`; where both have one in the
    // same channel, the lower access loses.
    void (*merge)(account* into, account* from) = nullptr;
    // Gives every entry of `from` to `into` (which has none).
    void (*take_over)(account* into, account* from) = nullptr;
    // What account information shows and the FLAGS setting asks: the
    // account's entries in its list order, whether a user is in one of
    // the support channels, and the do-not-register entry of an account
    // name (false when there is none).
    std::vector<account_channel_entry> (*entries)(const account* acct) = nullptr;
    bool (*in_support_channel)(irc_user* user) = nullptr;
    bool (*account_dnr)(std::string_view name, std::string* setter, std::string* reason) = nullptr;
};
void set_account_channel_operations(const account_channel_operations& ops);
const account_channel_operations& get_account_channel_operations();

// Tells the staff (helpers and operators): installed by the announcement
// service; logged by the account service's log until then.
using staff_notice_func = void (*)(irc_user* from, std::string_view text);
void set_staff_notice(staff_notice_func fn);
staff_notice_func get_staff_notice();

// ---------------------------------------------------------------------------
// Hooks, run in registration order.

using account_auth_hook = hook_list<void(irc_user* user, account* previous)>;
using account_unregister_hook = hook_list<void(irc_user* actor, account* acct)>;
using account_rename_hook = hook_list<void(account* acct, std::string_view old_name)>;
using password_failure_hook = hook_list<void(irc_user* user, account* acct)>;
using allowauth_hook = hook_list<void(irc_user* actor, irc_user* target, account* acct)>;
using account_merge_hook = hook_list<void(irc_user* actor, account* into, account* from)>;

struct account_hooks {
    account_auth_hook auth;
    account_unregister_hook unregister;
    account_rename_hook rename;
    password_failure_hook password_failure;
    allowauth_hook allowauth;
    account_merge_hook merge;
};
account_hooks& get_account_hooks();

inline void on_account_auth(account_auth_hook::func fn, void* extra = nullptr) { get_account_hooks().auth.add(fn, extra); }
inline void on_account_unregister(account_unregister_hook::func fn, void* extra = nullptr)
{
    get_account_hooks().unregister.add(fn, extra);
}
inline void on_account_rename(account_rename_hook::func fn, void* extra = nullptr) { get_account_hooks().rename.add(fn, extra); }
inline void on_password_failure(password_failure_hook::func fn, void* extra = nullptr)
{
    get_account_hooks().password_failure.add(fn, extra);
}
inline void on_allowauth(allowauth_hook::func fn, void* extra = nullptr) { get_account_hooks().allowauth.add(fn, extra); }
inline void on_account_merge(account_merge_hook::func fn, void* extra = nullptr) { get_account_hooks().merge.add(fn, extra); }
// Removes every registration (clean-up and tests).
void account_hooks_clear();
