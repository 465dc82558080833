// The server protocol of the uplink (TS3, Bahamut family): every line that
// leaves the daemon goes through emit_line and the emit_* senders here; the
// link handshake and the services server's burst; parsing and dispatch of
// incoming lines (the command table, message routing to the bots, trigger
// characters); and the replay driver that feeds a recorded traffic log
// through the parser.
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

// ":own SQUIT server :reason"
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
// ":own SJOIN ts #chan + :@nick", else ":nick SJOIN ts #chan".
void emit_join(std::string_view nick, std::string_view channel, std::time_t channel_ts, bool only_member);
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
