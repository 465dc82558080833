// The operator service (RuVuzo) as seen from inside its folder: its log,
// its bot and code module, and the registration of its command families.
// Start-up calls ruvuzo_init after the G-line store (gline.h) exists.
#pragma once

#include <string>
#include <string_view>

struct irc_user;
struct log_type;
struct modcmd_module;

extern log_type* OS_LOG;

// Starts the service: the "RuVuzo" log, the module with its help file
// "ruvuzo.help" and commands, and the bot (nick given, description "Oper
// Services", modes from "services/ruvuzo/modes", trigger "?" unless the
// configuration set one).
void ruvuzo_init(const std::string* nick);
// The clean-up exit routine.
void ruvuzo_cleanup();

// The service's bot, or nullptr when it has none.
irc_user* ruvuzo_bot();

// A user's operator level (0 without an account), and whether a target's
// level is above the caller's: staff above the caller are beyond the reach
// of the caller's commands.
unsigned ruvuzo_level_of(const irc_user* user);
bool ruvuzo_outranks(const irc_user* target, const irc_user* caller);

// Command families.
void ruvuzo_register_gline_commands(modcmd_module* module);   // GLINE, UNGLINE, BLOCK, GTRACE, ...
void ruvuzo_register_channel_commands(modcmd_module* module);   // BAN, OP, KICK, JOIN, CHANINFO, ...
void ruvuzo_register_user_commands(modcmd_module* module);      // WHOIS, CLONE
void ruvuzo_register_process_commands(modcmd_module* module);   // DIE, RESTART, REHASH, QUERY, SET, LOG, ...
void ruvuzo_register_stats_commands(modcmd_module* module);     // STATS LINKS, NETWORK, UPTIME, ...
// The module's help expansions: "index" (every binding with its level)
// and "level <command>" (a binding's level as three characters).
struct expansion_result;
void ruvuzo_expand(std::string_view name, expansion_result& out);
// Runs the exit routines (every database written) and executes the
// program again with its saved arguments; when that fails, logs at fatal
// and ends the process with status 1. Never returns.
[[noreturn]] void ruvuzo_restart_process();

// Trusted hosts, clones, floods, gags and searches (with the settings, the
// notification channels and the "RuVuzo" database): started once the bot
// exists, stopped by the clean-up.
void ruvuzo_core_start(modcmd_module* module);   // ADDTRUST, GAG, TRACE, CSEARCH, ...
void ruvuzo_core_stop();
void ruvuzo_register_search_commands(modcmd_module* module);   // TRACE, CSEARCH
