// Reserved nicks of the operator service: pseudo-users of the services
// server that hold a nick. RESERVE makes lasting ones (marked reserved,
// kept in the "reserves" section of the "RuVuzo" database); COLLIDE makes
// temporary ones (not marked, not stored). Either kind is forgotten when
// its user leaves the network (killed), except that a lasting one whose
// nick an older network user takes (as a relink brings back users older
// than our burst) waits, still stored, and is made again when that nick is
// free. Also the check that a pseudo-user's ident and host can be sent at
// all.
#pragma once

#include <string_view>
#include <vector>

struct record_entry;
class saxdb_context;
struct irc_user;
struct modcmd_module;

// An ident and a host a pseudo-user may carry: not empty, within the
// record limits, no leading ":" (it would end a NICK line's words), and
// only characters a host name or address (or an ident) can hold.
bool pseudo_ident_is_valid(std::string_view ident);
bool pseudo_host_is_valid(std::string_view host);

// Creates (or takes over, for a pseudo-user of ours already holding the
// nick) the pseudo-user and enters it in the reserved-nick dictionary;
// with mark it becomes a lasting reservation. nullptr when it could not
// be created.
irc_user* reserve_nick(std::string_view nick, std::string_view ident, std::string_view host,
                       std::string_view description, bool mark);
// Quits the pseudo-user of a reserved nick ("<nick> has no reason.") and
// forgets it. False when the nick is not in the dictionary.
bool unreserve_nick(std::string_view nick);
// The pseudo-users of the dictionary, in nick order.
std::vector<irc_user*> reserved_users();

// Registers the user-removed hook (once per process).
void reserve_init();
// Forgets every entry (the users stay with the network state).
void reserve_cleanup();
// No reservation at all, present or waiting for its nick.
bool reserves_empty();

void ruvuzo_register_reserve_commands(modcmd_module* module);

// The "reserves" section of the "RuVuzo" database: the marked entries.
void reserve_db_read(const record_entry& section);
void reserve_db_write(saxdb_context& ctx);
