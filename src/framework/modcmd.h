// The command framework: code modules and their commands, service bots and
// the bindings that make commands available on them (with access rules,
// aliases and templates), option parsing, command references, the default
// bindings, the "modcmd" database, and the dispatcher that turns text sent
// to a bot into a checked, audited call of a command handler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dict.h"
#include "storage/record_db.h"

struct irc_user;
struct irc_channel;
struct log_type;
struct modcmd_module;
struct modcmd_command;
struct modcmd_service;
struct modcmd_binding;
struct help_file;
struct expansion_result;

// ---------------------------------------------------------------------------
// Flags of a binding. Stored data names them; the values are internal.

enum : std::uint32_t {
    MODCMD_DISABLED = 1u << 0,
    MODCMD_NO_LOG = 1u << 1,
    MODCMD_KEEP_BOUND = 1u << 2,
    MODCMD_ACCEPT_CHANNEL = 1u << 3,
    MODCMD_ACCEPT_PCHANNEL = 1u << 4,
    MODCMD_LOG_HOSTMASK = 1u << 5,
    MODCMD_IGNORE_CSUSPEND = 1u << 6,
    MODCMD_NEVER_CSUSPEND = 1u << 7,
    MODCMD_REQUIRE_AUTHED = 1u << 8,
    MODCMD_REQUIRE_CHANNEL = 1u << 9,
    MODCMD_REQUIRE_REGCHAN = 1u << 10,
    MODCMD_REQUIRE_CHANUSER = 1u << 11,
    MODCMD_REQUIRE_JOINABLE = 1u << 12,
    MODCMD_REQUIRE_QUALIFIED = 1u << 13,
    MODCMD_REQUIRE_STAFF_OPER = 1u << 14,
    MODCMD_REQUIRE_STAFF_NETHELPER = 1u << 15,
    MODCMD_REQUIRE_STAFF_SHELPER = 1u << 16,
    MODCMD_REQUIRE_HELPING = 1u << 17,
    MODCMD_TOY = 1u << 18,
};
constexpr std::uint32_t MODCMD_REQUIRE_STAFF =
    MODCMD_REQUIRE_STAFF_OPER | MODCMD_REQUIRE_STAFF_NETHELPER | MODCMD_REQUIRE_STAFF_SHELPER;

// Name of each flag bit, in bit order ("disabled", "nolog", ...).
struct modcmd_flag_name {
    std::string_view name;
    std::uint32_t flag;
};
std::span<const modcmd_flag_name> modcmd_flag_names();
// The flag whose name the word begins with (case-insensitive), or 0.
std::uint32_t modcmd_lookup_flag(std::string_view word);
// "+name,+name" of the set flags in bit order; empty when none.
std::string modcmd_flags_text(std::uint32_t flags);

// ---------------------------------------------------------------------------
// Account flags: one bit per letter of "SphgscfnHb", bit 0 first.

constexpr std::string_view ACCOUNT_FLAG_LETTERS = "SphgscfnHb";
enum : std::uint64_t {
    ACCOUNT_FLAG_OPER_SUSPENDED = 1u << 0,   // S
    ACCOUNT_FLAG_USE_PRIVMSG = 1u << 1,      // p
    ACCOUNT_FLAG_SUPPORT_HELPER = 1u << 2,   // h
    ACCOUNT_FLAG_HELPING = 1u << 3,          // g
    ACCOUNT_FLAG_SUSPENDED = 1u << 4,        // s
    ACCOUNT_FLAG_USE_COLOR = 1u << 5,        // c
    ACCOUNT_FLAG_VACATION = 1u << 6,         // f
    ACCOUNT_FLAG_NO_EXPIRE = 1u << 7,        // n
    ACCOUNT_FLAG_NETWORK_HELPER = 1u << 8,   // H
    ACCOUNT_FLAG_BOT = 1u << 9,              // b
};
// Bit of a flag letter, or 0 for anything else.
std::uint64_t account_flag_bit(char letter);
// The letters of the set bits, in bit order.
std::string account_flag_letters(std::uint64_t flags);
// "+letters-letters": letters after '+' go to *require, after '-' to
// *prohibit (removing them from the other mask); other characters are
// ignored. The masks are updated, not replaced.
void account_flags_parse(std::string_view text, std::uint64_t* require, std::uint64_t* prohibit);

// ---------------------------------------------------------------------------
// Records

// Returns non-zero when the command acted. argv[0] is the command name as
// invoked; a handler that receives a secret (password, cookie) replaces
// that word (for example with modcmd_mask_word) before returning, since the
// audit entry is built from the words the handler leaves.
using modcmd_func = int (*)(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                            modcmd_binding* cmd);
// The words of a command line (argv[0] the command word, as the user typed
// them) that hold secrets, for the traffic log's masker: bit i for word i,
// and bit 63 for word 63 and every word after it. Must look at nothing but
// the words.
using modcmd_secret_func = std::uint64_t (*)(unsigned argc, const std::string_view* argv);
constexpr std::uint64_t MODCMD_SECRET_REST = std::uint64_t(1) << 63;
// Bits for word `first` and every word after it.
constexpr std::uint64_t modcmd_secret_from(unsigned first)
{
    return first >= 63 ? MODCMD_SECRET_REST : ~std::uint64_t(0) << first;
}
// Answers a help-file or message expansion "${module:name}" (the same
// type as the message layer's expand_func).
using modcmd_expand_func = void (*)(std::string_view name, expansion_result& out);

struct modcmd_binding {
    std::string name;
    modcmd_service* service = nullptr;   // none for a command's defaults
    modcmd_command* command = nullptr;
    string_list alias;                   // word 0 is the reference as written
    unsigned uses = 0;
    std::uint32_t flags = 0;
    std::uint64_t req_account_flags = 0;
    std::uint64_t deny_account_flags = 0;
    unsigned min_opserv_level = 0;       // 0..1000
    unsigned min_channel_access = 0;     // 0..500
    std::uint32_t effective_flags = 0;
};

struct modcmd_command {
    std::string name;
    modcmd_module* parent = nullptr;
    modcmd_func func = nullptr;
    std::unique_ptr<modcmd_binding> defaults;
    unsigned min_argc = 0;
    std::uint32_t flags = 0;
    unsigned bind_count = 0;
    modcmd_secret_func secret_words = nullptr;   // a command that takes passwords or cookies
};

struct modcmd_module {
    std::string name;
    dict<std::unique_ptr<modcmd_command>> commands;
    log_type* clog = nullptr;
    std::string helpfile_name;
    std::shared_ptr<help_file> help;
    modcmd_expand_func expand = nullptr;
};

struct modcmd_service {
    irc_user* bot = nullptr;
    std::vector<modcmd_module*> modules;   // also the help order
    dict<std::unique_ptr<modcmd_binding>> commands;
    bool privileged = false;
    char trigger = 0;
    bool held = false;   // the bot belongs to a service's code: never removed by command
    // Commands that reached a binding, and those of them that were refused
    // or failed (the metrics read them).
    std::uint64_t commands_run = 0;
    std::uint64_t commands_failed = 0;
};

// ---------------------------------------------------------------------------
// Registration

// Creates the registries and the framework's own module "modcmd" with its
// commands and message table. Called once, before the services start.
void modcmd_init();
// Frees every module and service (exit routine).
void modcmd_cleanup();

modcmd_module* modcmd_add_module(std::string_view name, log_type* clog, std::string_view helpfile_name,
                                 modcmd_expand_func expand);

// Options are (name, value) pairs: those of modcmd_set_option plus "template".
struct modcmd_option {
    const char* name;
    const char* value;
};
modcmd_command* modcmd_add_command(modcmd_module* module, std::string_view name, modcmd_func func,
                                   unsigned min_argc, std::uint32_t flags,
                                   std::initializer_list<modcmd_option> options = {});

// Returns true on success. With a user, failures are told to that user
// (from bot); without one they are logged.
bool modcmd_set_option(modcmd_binding* binding, irc_user* user, irc_user* bot, std::string_view name,
                       std::string_view value);

modcmd_module* modcmd_find_module(std::string_view name);
modcmd_service* modcmd_find_service(std::string_view nick);
dict<std::unique_ptr<modcmd_module>>& modcmd_modules();
dict<std::unique_ptr<modcmd_service>>& modcmd_services();

modcmd_service* modcmd_add_service(irc_user* bot);
// Command administration: a service for a bot the framework itself created
// (configuration, database, "service add"), which "service remove" may
// take away again; a trigger change that applies at once (registering the
// character for the bot); and the scope of one dispatch, during which
// removed bindings and services stay readable (a command may remove its
// own binding or bot).
modcmd_service* modcmd_add_own_service(irc_user* bot);
void modcmd_set_trigger(modcmd_service* service, char trigger);
struct modcmd_dispatch_guard {
    modcmd_dispatch_guard();
    ~modcmd_dispatch_guard();
    modcmd_dispatch_guard(const modcmd_dispatch_guard&) = delete;
    modcmd_dispatch_guard& operator=(const modcmd_dispatch_guard&) = delete;
};

// Deletes the service with all its bindings (the bot itself stays): the
// unbind hooks run for each binding and the bot's trigger characters are
// forgotten.
void modcmd_remove_service(modcmd_service* service);

modcmd_binding* modcmd_bind(modcmd_service* service, modcmd_command* command, std::string_view name);
modcmd_binding* modcmd_bind_alias(modcmd_service* service, std::string_view name,
                                  std::span<const std::string_view> words);
// Removes a binding after running the unbind hooks; the module leaves the
// service's modules when no other binding uses it.
void modcmd_unbind(modcmd_binding* binding);
modcmd_binding* modcmd_resolve(const modcmd_binding* relative, std::string_view reference);

using modcmd_unbind_func = void (*)(modcmd_binding* binding);
void modcmd_add_unbind_hook(modcmd_unbind_func fn);

// Merging access rules: OR of flags and account-flag masks, the larger
// levels; recomputes the target's effective flags.
void modcmd_merge_access(modcmd_binding* target, const modcmd_binding* source);
void modcmd_compute_effective(modcmd_binding* binding);

// The finishing pass of start-up: the "modcmd" database, default bindings,
// "aliases.db", trigger characters and the queued templates.
void modcmd_finish_startup();

// Bots and services from a "services"-style object (the configuration
// section or the database's "bots"); key_is_nick lets a missing "nick"
// default to the entry's key.
void modcmd_read_bots(record_object& section, bool key_is_nick);

// The "modcmd" database.
int modcmd_db_read(record_object* db);
class saxdb_context;
int modcmd_db_write(saxdb_context& ctx);

// Code modules: optional parts started in two passes around the database
// read (initialise) and after the languages (finalise).
struct modcmd_code_module {
    std::string name;
    bool (*init)() = nullptr;
    bool (*finalize)() = nullptr;
    std::vector<std::string> depends;
};
void modcmd_register_code_module(modcmd_code_module module);
void modcmd_initialize_code_modules();
void modcmd_finalize_code_modules();

// ---------------------------------------------------------------------------
// Dispatch

constexpr unsigned MODCMD_MAX_ARGS = 200;

enum : unsigned {
    CHECK_QUALIFIED = 0x1,
    CHECK_NOTIFY = 0x4,
};
enum : unsigned {
    ACCESS_OK = 0x1,
    ACCESS_OVERRIDE = 0x2,
    ACCESS_TOY_PRIVATE = 0x4,
    ACCESS_STAFF = 0x8,
};

// The read-ahead hint of a private message's text (installed by
// modcmd_init): the account of each "*name" among the first words starts
// loading some lines before the command is parsed.
void modcmd_hint_text(std::string_view text);
// Private-message handler of every service bot.
void modcmd_privmsg(irc_user* user, irc_user* bot, std::string_view text, bool server_qualified);
// Handler of a service's trigger character in channels.
void modcmd_channel_trigger(irc_user* user, irc_channel* channel, std::string_view text, irc_user* bot);
void modcmd_service_text(irc_user* user, modcmd_service* service, irc_channel* channel, std::string_view text,
                         bool server_qualified);
int modcmd_dispatch(irc_user* user, modcmd_service* service, irc_channel* channel, unsigned argc,
                    std::string_view* argv, bool server_qualified);
unsigned modcmd_check_access(irc_user* user, irc_user* bot, modcmd_binding* cmd, irc_channel* channel,
                             unsigned options);

// Replaces a word a handler must not let reach the audit log.
void modcmd_mask_word(std::string_view& word);
// The traffic log's masker (installed by modcmd_init): a PRIVMSG or NOTICE
// line to a service bot (nick or nick@server, or a channel message that
// starts with a bot's trigger) whose command has secret words gets each of
// them replaced by "****"; the rest of the line is kept byte for byte, so
// the masked line still parses. Through an alias, every word after the
// command word is masked. True when out holds a masked line.
bool modcmd_mask_traffic_secrets(std::string_view line, std::string& out);

// Alias expansion of argv into out (at most max words). Returns the word
// count, or -1 on error (logged). Strings the expansion creates are views
// into the alias words.
int modcmd_expand_alias(const modcmd_binding* cmd, unsigned argc, const std::string_view* argv,
                        std::string_view* out, unsigned max);

// The "help" command of every service: help on a binding of the service, or
// a topic found in the service's modules in help order (the "<index>"
// topic without one).
int help_for_binding(irc_user* user, irc_user* bot, modcmd_binding* binding);
int help_for_service(irc_user* user, modcmd_service* service, std::optional<std::string_view> topic);

// Registers the framework's own module, its commands and message table
// (part of modcmd_init).
void modcmd_register_own_module();

// The version line and the CTCP VERSION reply.
constexpr std::string_view VORN_PACKAGE = "vorn " VORN_VERSION;
constexpr std::string_view VORN_RELEASE = "brisk";
std::string_view vorn_revision();
