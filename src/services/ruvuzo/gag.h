// Gags: nick!ident@host masks whose users' messages to the services are
// dropped (the network state's gagged mark, which the protocol layer
// honours), newest first, each with its expiry event; GAG, UNGAG and
// STATS GAGS; the "gags" section of the "RuVuzo" database; and the gag
// provider the account service calls for password guessers.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

class record_stream;
class saxdb_context;
struct irc_user;
struct modcmd_module;

struct gag_entry {
    std::string mask;     // nick!ident@host
    std::string owner;
    std::string reason;
    std::time_t expires = 0;   // 0: never
};

// Adds a gag at the head of the list, schedules its expiry and marks every
// matching user, IRC operators included. Returns the number of users
// marked.
unsigned add_gag(std::string_view mask, std::string_view owner, std::string_view reason, std::time_t expires);
// Adds the gags in order as add_gag does, skipping each one that a gag (an
// earlier one of these included) already covers, and marks the users in
// one walk. Returns the number of gags added.
std::size_t add_gags(std::span<const gag_entry> entries);
// Removes the gag of exactly that mask (case-sensitive) and re-tests the
// users it covered against the gags left. Returns the number of users
// ungagged, or -1 when there was no such gag.
int remove_gag(std::string_view mask);
// A gag whose mask covers the mask (mask_covers), or nullptr.
const gag_entry* gag_covering(std::string_view mask);
// Marks the user gagged when a gag matches it, else clears the mark
// (IRC operators and users of this server are never marked).
void gag_check_user(irc_user* user);
std::size_t count_gags();
// Starts the gags: installs the gag provider.
void gag_init();
// Drops every gag and its timed event; uninstalls the provider.
void gag_cleanup();

void ruvuzo_register_gag_commands(modcmd_module* module);

// The "gags" section of the "RuVuzo" database.
void gag_db_read(record_stream& in);
void gag_db_write(saxdb_context& ctx);
