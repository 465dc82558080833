// Command administration: the framework's operator commands that edit
// bindings (bind, unbind, modcmd), help order (helpfiles, readhelp), the
// service bots (service add, rename, trigger, privileged, remove), the
// caller's security override (god) and the message dump (dumpmessages),
// with the parsing of binding names and alias arguments they share.
#pragma once

#include <string>
#include <string_view>

struct irc_user;
struct irc_channel;
struct modcmd_binding;

// A binding name typed as arguments, starting at argv[index]: a backslash
// at the end of a word joins it to the next word with one space, a
// backslash before any other character makes that character literal.
// index moves past the words used.
std::string modcmd_read_name(unsigned argc, const std::string_view* argv, unsigned& index);

// Whether an alias word is acceptable: a plain word, "$$" and anything, or
// '$' with a number, optionally followed by '-' and optionally a number.
bool modcmd_alias_word_valid(std::string_view word);

// Handlers (registered by modcmd_register_own_module).
#define MODCMD_ADMIN_HANDLER(NAME) \
    int NAME(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
MODCMD_ADMIN_HANDLER(modcmd_cmd_bind);
MODCMD_ADMIN_HANDLER(modcmd_cmd_unbind);
MODCMD_ADMIN_HANDLER(modcmd_cmd_modcmd);
MODCMD_ADMIN_HANDLER(modcmd_cmd_god);
MODCMD_ADMIN_HANDLER(modcmd_cmd_readhelp);
MODCMD_ADMIN_HANDLER(modcmd_cmd_helpfiles);
MODCMD_ADMIN_HANDLER(modcmd_cmd_service_add);
MODCMD_ADMIN_HANDLER(modcmd_cmd_service_rename);
MODCMD_ADMIN_HANDLER(modcmd_cmd_service_trigger);
MODCMD_ADMIN_HANDLER(modcmd_cmd_service_privileged);
MODCMD_ADMIN_HANDLER(modcmd_cmd_service_remove);
MODCMD_ADMIN_HANDLER(modcmd_cmd_dumpmessages);
#undef MODCMD_ADMIN_HANDLER
