// Internal seams of the protocol module shared between its source files
// (senders, parser, handshake and burst, uplinks, replay).
#pragma once

#include <span>
#include <string_view>

// Hands one finished line (cut, no line feed) to the replay checker or the
// uplink; drops it when the link is down.
void protocol_send_line(std::string_view line);

// Removes the uplink server and everything behind it from the network
// state without sending anything.
void protocol_forget_uplink_server();

// Decides whether an ERROR from the uplink refuses our jupes: some were
// sent on this link and the text names one of them or says we are not a
// hub ("You're not a hub (introducing NAME)" from a hub whose connect
// block for us lacks the hub flag). If so, the jupes leave the network state,
// the uplink entry remembers the refusal (no jupe is sent to it again
// until a rehash) and the end of this link is not counted as a failed
// try; the refusal is logged and reported to the jupe-refusal handler.
// Returns true when the ERROR was such a refusal.
bool protocol_jupe_refused(std::string_view error);

// True for the services server and the servers behind it by a path that
// does not pass through its uplink (juped servers): everything that only
// this daemon may speak for.
struct irc_server;
bool protocol_is_our_server(const irc_server* server);

// Starts loading the users-table slots of the nicks a line that is yet to
// be parsed will look up (a NICK line's new nick, an SJOIN's members): the
// uplink calls it a few lines ahead of parse_line. Only a hint; any text is
// harmless.
void protocol_hint_line(std::string_view line);
// Starts loading the ids-table slot of a user id (the hints of UID and
// FJOIN lines).
void prefetch_user_uid(std::string_view uid);

// Replay driver state.
// Fills the command table (protocol start-up).
void protocol_commands_init();
// The network-state hooks the dispatcher relies on (bot entries follow
// their bots). Run by protocol_commands_init; tests that clear every hook
// run it again.
void protocol_register_hooks();

bool replay_is_connected();
void replay_disconnect();
// Compares a line the daemon is about to send with the next recorded one.
void replay_check_output(std::string_view line);

// The protocol modules (protocol_module.h) and the command table.
class protocol_module;
protocol_module& bahamut_module();
protocol_module& inspircd_module();
protocol_module& hybrid_module();
protocol_module& unrealircd_module();
// Rebuilds the command table from the current module's rows.
void protocol_commands_rebuild();
// Rows both modules share (messages, quits, kills, parts, kicks, queries).
struct command_row;
std::span<const command_row> shared_command_rows();
// The Bahamut module's own rows.
std::span<const command_row> bahamut_command_rows();
