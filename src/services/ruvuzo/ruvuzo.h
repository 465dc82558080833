// The operator service (RuVuzo) as seen from inside its folder: its log,
// its bot and code module, and the registration of its command families.
// Start-up calls ruvuzo_init after the G-line store (gline.h) exists.
#pragma once

#include <string>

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

// Command families.
void ruvuzo_register_gline_commands(modcmd_module* module);   // GLINE, UNGLINE, BLOCK, GTRACE, ...
