// What the command framework asks of the account and channel services to
// decide who may use a command: the account a user is authenticated to
// (name, flags, operator level), whether a channel is registered (and
// suspended, and how it treats toys), and the access a user has in it.
// The services install their providers as they start; until then nobody is
// authenticated and no channel is registered, so every check that needs
// either refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct irc_user;
struct irc_channel;

// A view of an account, valid until the account changes.
struct access_account {
    std::string_view name;
    std::uint64_t flags = 0;      // ACCOUNT_FLAG_* bits (modcmd.h)
    unsigned opserv_level = 0;    // 0..1000
};

struct account_provider {
    // Fills *out and returns true when the user is authenticated.
    bool (*user_account)(irc_user* user, access_account* out) = nullptr;
    // Starts loading what a lookup of the account by name will read first
    // (a read-ahead hint: nothing waits for it).
    void (*prefetch_account)(std::string_view name) = nullptr;
};

// Channel access levels of the channel service.
constexpr unsigned UL_PEON = 100;
constexpr unsigned UL_OP = 200;
constexpr unsigned UL_MASTER = 300;
constexpr unsigned UL_COOWNER = 400;
constexpr unsigned UL_OWNER = 500;
constexpr unsigned UL_HELPER = 600;   // the helping pseudo-entry

struct access_registration {
    bool suspended = false;
    std::string_view suspend_reason;
    char toys = 'p';                  // 'p' public, 'n' private, 'd' disabled
};

struct channel_provider {
    // Fills *out and returns true when the channel is registered.
    bool (*registration)(irc_channel* channel, access_registration* out) = nullptr;
    // The user's access level in the channel, 0 when there is no entry;
    // suspended entries do not count. With allow_override a user in
    // helping mode without a better entry gets the pseudo-entry (above 500).
    unsigned (*find_access)(irc_user* user, irc_channel* channel, bool allow_override) = nullptr;
    // Whether the user reaches the level the channel sets for the named
    // option (such as "pubcmd").
    bool (*check_level)(irc_user* user, irc_channel* channel, std::string_view option, bool allow_override,
                        bool exempt_owner) = nullptr;
    // The channel service's bot, or none.
    irc_user* (*service_bot)() = nullptr;
};

void set_account_provider(const account_provider& p);
void set_channel_provider(const channel_provider& p);
const account_provider& get_account_provider();
const channel_provider& get_channel_provider();

// Shorthands over the providers.
bool user_account(irc_user* user, access_account* out);
bool channel_registration(irc_channel* channel, access_registration* out);

// A channel access level from a number (at most max) or a level name
// ("peon", "op", "master", "coowner", "owner", "helper"); -1 when neither.
int access_level_from_name(std::string_view text, int max);

// The operator check: the user must be an IRC operator (or, when level is
// 0, an account in helping mode) whose account is not operator-suspended
// and has at least the given operator level. Tells the user why not (from
// bot) unless quiet.
bool oper_has_access(irc_user* user, irc_user* bot, unsigned level, bool quiet);
