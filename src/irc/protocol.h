// The link to the uplink: every line that leaves the daemon goes through
// emit_line here; the emit_* senders, handshake and burst below spell the
// Bahamut family's protocol (TS3) for its module (the rest of the daemon
// states intents through protocol_module.h instead); parsing and dispatch
// of incoming lines (the current module's command table, message routing
// to the bots, trigger characters); and the replay driver that feeds a
// recorded traffic log through the parser.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Longest protocol line we send, not counting the line feed.
constexpr std::size_t MAX_EMIT_LINE = 509;

// ---------------------------------------------------------------------------
// Sending

// Formats one line (printf style), cuts it at the first CR, LF or NUL and to
// MAX_EMIT_LINE characters, and sends it: to the capture hook when one is
// installed, to the replay checker in replay mode, else (when the uplink is
// up) into the traffic log and onto the uplink's output queue. Lines made
// while the link is down are dropped, not queued.
void emit_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a ready text.
void emit_text(std::string_view text);

// A diversion sees every line before it is sent and may keep it from the
// network (true: taken). Lines for users who are not on IRC (detached
// users) are taken this way. nullptr removes it.
using emit_diversion_func = bool (*)(std::string_view line);
void set_emit_diversion(emit_diversion_func fn);

// Test support: while an emit_capture exists every emitted line (already
// cut, without line feed) is appended to `lines` instead of being sent, even
// with no uplink. Captures nest; the innermost one wins.
class emit_capture {
public:
    emit_capture();
    ~emit_capture();
    emit_capture(const emit_capture&) = delete;
    emit_capture& operator=(const emit_capture&) = delete;
    std::vector<std::string> lines;
    // Returns the captured lines and forgets them.
    std::vector<std::string> take();
private:
    emit_capture* previous_;
};

// Name of the services server ("own" in the lines below). Set by the
// protocol start-up from "server/hostname"; tests may set it directly.
const std::string& self_name();
void set_self_name(std::string name);

// Nick the account service's SVSMODE lines come from; empty means the
// services server's name is used.
void set_account_bot_nick(std::string nick);

// Senders. Nicks, channel and server names are passed as text so that every
// Part can call them; "own" is self_name().

// ":own SQUIT server 0 :reason"
void emit_squit_line(std::string_view server, std::string_view reason);
// ":nick QUIT :reason"
void emit_quit(std::string_view nick, std::string_view reason);
// With a killer: ":killer KILL victim :own!killer (reason)";
// with killer empty: ":own KILL victim :own (reason)".
void emit_kill(std::string_view killer, std::string_view victim, std::string_view reason);
// "SERVER name hops :description" for the services server itself (is_self),
// else ":own SERVER name hops :description".
void emit_server(std::string_view name, int hops, std::string_view description, bool is_self);
// ":source SVSMODE nick ts +rd|+d stamp" (stamp omitted when 0).
void emit_account_stamp(std::string_view nick, std::time_t ts, bool has_r, unsigned long stamp);
// ":source SVSMODE nick ts +r|-r"
void emit_registered_mode(std::string_view nick, std::time_t ts, bool has_r);
// ":old NICK new :ts"
void emit_nick_change(std::string_view old_nick, std::string_view new_nick, std::time_t ts);
// The user introduction line:
// "NICK nick hops ts +modes ident host server 0 ip :description".
// `modes` holds the letters without the plus sign.
void emit_user_intro(std::string_view nick, int hops, std::time_t ts, std::string_view modes,
                     std::string_view ident, std::string_view host, std::string_view server,
                     std::uint32_t ipv4, std::string_view description);
void emit_privmsg(std::string_view from, std::string_view target, std::string_view text);
void emit_notice(std::string_view from, std::string_view target, std::string_view text);
// A services user joining: when it is the channel's only member,
// ":own SJOIN ts #chan modes :@nick" (modes "+" when empty), else
// ":nick SJOIN ts #chan".
void emit_join(std::string_view nick, std::string_view channel, std::time_t channel_ts, bool only_member,
               std::string_view modes = "+");
// ":bot INVITE nick #chan"
void emit_invite(std::string_view bot, std::string_view nick, std::string_view channel);
// ":source MODE #chan ts modes"
void emit_mode(std::string_view source, std::string_view channel, std::time_t channel_ts, std::string_view modes);
// ":kicker KICK #chan victim :reason"
void emit_kick(std::string_view kicker, std::string_view victim, std::string_view channel, std::string_view reason);
// ":nick PART #chan :reason", or ":nick PART #chan" when reason is empty.
void emit_part(std::string_view nick, std::string_view channel, std::string_view reason);
// ":who TOPIC #chan :topic"
void emit_topic(std::string_view who, std::string_view channel, std::string_view topic);
// ":who TOPIC #chan", only when both are given.
void emit_topic_query(std::string_view who, std::string_view channel);
// ":own AKILL host user duration issuer issued :reason". The mask is split at
// its first "@" (user cut to 10, host to 63). A mask without "@" or a
// targeted G-line (non-empty target) is logged and not sent.
void emit_gline(std::string_view target, std::string_view mask, std::string_view issuer,
                std::time_t issued, std::time_t expires, std::string_view reason);
// ":own RAKILL host user"
void emit_gline_removal(std::string_view mask);
void emit_raw(std::string_view text);
// ":who STATS c :server"
void emit_stats(std::string_view who, char letter, std::string_view server);
// ":who SVSNICK target newnick :current_time"
void emit_svsnick(std::string_view who, std::string_view target, std::string_view new_nick);
// ":own NNN nick text" (text printf style, the whole line cut to 509).
void emit_numeric(std::string_view nick, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "PING :own"
void emit_ping();

// ---------------------------------------------------------------------------
// The link: start-up, handshake, burst, bots

struct irc_server;
struct irc_user;
struct irc_channel;

// Protocol start-up: reads "server/hostname", "server/description" (both
// required: the process exits with status 1 without them) and the ping
// settings, creates the services server, the command table and the pending
// list of removed users, and registers the exit routine.
void protocol_init();

// The four link lines (PASS, CAPAB, SERVER, SVINFO), then the keep-alive
// starts and the burst statistics reset.
void emit_handshake(std::string_view password);
// Called after the uplink refused a jupe and the jupe left the network
// state, with the jupe's name and the uplink's ERROR text (see the ERROR
// handler). One handler at a time; nullptr removes it.
using jupe_refused_func = void (*)(std::string_view jupe, std::string_view error);
void protocol_set_jupe_refused_handler(jupe_refused_func fn);

// The services server's burst: juped servers, BURST, our users, our
// channel memberships (SJOIN) with their bans, BURST 0. Sent once per link.
void emit_burst();
// When the uplink's burst began and how long it took (0 until it ended).
extern std::time_t burst_begin;
extern std::time_t burst_length;

// A service bot on the services server ("+oikr" when modes is null; host
// defaults to the services server's name). An existing user of that nick on
// the services server is returned as it is.
irc_user* create_service_bot(std::string_view nick, const char* modes, std::string_view description,
                             std::string_view host = {});
// An ordinary pseudo-user of the operator service ("+ir").
irc_user* create_clone_user(std::string_view nick, std::string_view ident, std::string_view host,
                            std::string_view description);

struct chan_member;
// The join of a services user (a membership of ours). As the channel's
// only member it creates the channel on the network: the SJOIN carries
// the channel's modes, key and limit and the member as operator, and the
// channel's bans follow as in the burst. Otherwise the short SJOIN.
void emit_member_join(const chan_member* member);

// SQUIT of a server. For the services server: once the uplink's burst is
// done every services user QUITs first (quit_message, else the reason),
// then the SQUIT goes out and the link is dropped.
void emit_squit(irc_server* server, std::string_view reason, const char* quit_message);
// The same for the services server.
void squit_services(const char* reason, const char* quit_message);

// ---------------------------------------------------------------------------
// Parsing and dispatch

// Parses and dispatches one line (no line end). Returns the handler's
// result, or 0 (then "PARSE ERROR on line: ..." is logged). Unless
// injected, users removed while the line was handled are freed after a
// successful line.
int parse_line(std::string_view line, bool injected);

using bot_message_func = void (*)(irc_user* sender, irc_user* bot, std::string_view text, bool server_qualified);
using trigger_func = void (*)(irc_user* sender, irc_channel* channel, std::string_view text, irc_user* bot);

// Private messages (and notices) to a bot of the services server. The entry
// follows the bot's nick changes.
void register_bot_handler(irc_user* bot, bot_message_func handler);
void register_bot_notice_handler(irc_user* bot, bot_message_func handler);
// Channel messages that start with `c`, for channels with mode "r" or in
// which the bot sits.
void register_trigger(unsigned char c, irc_user* bot, trigger_func handler);
irc_user* trigger_bot(unsigned char c);
// Forgets every trigger character of the bot (its service is gone).
void unregister_triggers(irc_user* bot);
// Forgets the trigger `c` when it belongs to `bot`.
void unregister_trigger(unsigned char c, irc_user* bot);

// ---------------------------------------------------------------------------
// Replay mode

// Reads the next recorded entry into the replay buffer (setting
// current_time from its time stamp); at end of file sets the quit flag.
void replay_read();
// The main loop in replay mode.
void replay_loop();
