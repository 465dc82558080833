// Outgoing protocol lines: emit_line and the small senders.
#include "irc/protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/config.h"
#include "core/logging.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"

namespace {
// The innermost live emit_capture, or nullptr. Each capture's constructor saves the previous value
// and makes itself active, and its destructor puts the saved one back, so nested captures form a
// stack and only the newest one collects lines.
emit_capture* active_capture = nullptr;
// The services server's name, set by set_self_name. Lines that need it as source or as kill path
// pass it with plain "%s", so it is not cut to 4096 bytes the way SV cuts other pieces.
std::string own_name;
// When non-empty, stamp_source uses this nick instead of own_name as the source of the SVSMODE
// account lines.
std::string account_bot;

// One formatted line, at most MAX_EMIT_LINE characters plus the NUL.
// A copy through the C library's memcpy. Inline, GCC turns a copy whose
// size it knows to be bounded into "rep movsq", whose start-up costs more
// than the whole copy of the few dozen bytes of a reply's pieces.
[[gnu::noinline]] void copy_bytes(char* to, const char* from, std::size_t n)
{
    // The pieces reaching here are at most what is left of one line, so the call stays small
    // either way.
    std::memcpy(to, from, n);
}

// One line built on the stack. length never exceeds MAX_EMIT_LINE. Only vformat writes a trailing
// NUL; append does not, so the text is always read through (text, length) and never as a C string.
struct line_buffer {
    char text[MAX_EMIT_LINE + 1];
    std::size_t length = 0;
    void vformat(const char* format, va_list ap)
    {
        // vsnprintf cuts the output to fit sizeof text, including its NUL, but returns the length
        // the whole result would have had. That count is clamped below so that length matches what
        // is really in text. For example, if MAX_EMIT_LINE were 100, a 150-character result would
        // leave 100 characters with length 100.
        int n = std::vsnprintf(text, sizeof text, format, ap);
        // A negative result (an encoding error) leaves an empty line rather than a length wrapped
        // round to a huge size_t.
        if (n < 0)
            n = 0;
        length = static_cast<std::size_t>(n) < MAX_EMIT_LINE ? static_cast<std::size_t>(n) : MAX_EMIT_LINE;
    }
    // Appends what "%.*s" would print of the text (at most 4096 bytes, up
    // to its first NUL), as far as the line has room.
    void append(std::string_view s)
    {
        // The same 4096-byte limit as clip, so pieces appended by hand are cut exactly like pieces
        // printed through SV with "%.*s".
        if (s.size() > 4096)
            s = s.substr(0, 4096);
        // A NUL inside the piece ends it here, as printf's "%s" conversions would stop at it.
        if (const void* nul = std::memchr(s.data(), '\0', s.size()))
            s = s.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - s.data()));
        // Only the room that is left is copied. Once the line is full, every later append copies
        // zero bytes and the line simply ends there.
        std::size_t n = std::min(s.size(), MAX_EMIT_LINE - length);
        copy_bytes(text + length, s.data(), n);
        length += n;
    }
    // Appends what "%lld" would print, as far as the line has room.
    void append_number(long long v)
    {
        // 24 characters hold any long long, whose longest form, the minimum value, needs 20, so
        // to_chars cannot run out of room here.
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        append(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
};

// Returns the text up to its first CR, LF or NUL, and never longer than MAX_EMIT_LINE. One call
// can therefore never put more than one protocol line on the wire.
std::string_view cut_line(std::string_view text)
{
    std::size_t limit = text.size() < MAX_EMIT_LINE ? text.size() : MAX_EMIT_LINE;
    std::size_t end = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step: every line sent passes here.
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    // Only whole 16-byte blocks that end within limit are loaded, so no byte past limit is read.
    // Each byte equal to CR, LF or NUL sets its bit in the mask, and the lowest set bit is the
    // first such byte: for "AB\r..." bit 2 is the lowest, and the cut line is "AB".
    for (; end + 16 <= limit; end += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + end));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
        if (int mask = _mm_movemask_epi8(hit))
            return text.substr(0, end + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))));
    }
#endif
    // Finishes the fewer than 16 bytes the block loop left, or scans the whole text when SSE2 is
    // absent.
    while (end < limit && text[end] != '\r' && text[end] != '\n' && text[end] != '\0')
        ++end;
    return text.substr(0, end);
}

std::string_view stamp_source()
{
    return account_bot.empty() ? std::string_view(own_name) : std::string_view(account_bot);
}

// The precision argument for "%.*s" must be an int. Capping at 4096 keeps a huge size_t from
// turning into a negative or wrapped int.
int clip(std::string_view s) { return static_cast<int>(s.size() > 4096 ? 4096 : s.size()); }
} // namespace

// Expands to the two arguments that "%.*s" takes, the precision and then the pointer. A
// string_view need not end in a NUL, so a bare "%s" would be unsafe for it.
#define SV(s) clip(s), (s).data()

emit_capture::emit_capture() : previous_(active_capture) { active_capture = this; }
emit_capture::~emit_capture() { active_capture = previous_; }
// Swaps the collected lines out, so the capture is left empty and keeps collecting whatever is
// sent after this call.
std::vector<std::string> emit_capture::take()
{
    std::vector<std::string> out;
    out.swap(lines);
    return out;
}

const std::string& self_name() { return own_name; }
void set_self_name(std::string name) { own_name = std::move(name); }
void set_account_bot_nick(std::string nick) { account_bot = std::move(nick); }

namespace {
// When set, it sees every line before captures and the connection do. A true result swallows the
// line.
emit_diversion_func diversion = nullptr;
}

void set_emit_diversion(emit_diversion_func fn) { diversion = fn; }

void emit_text(std::string_view text)
{
    // The cut comes first, so the diversion, the capture and the connection all see the same
    // single line.
    text = cut_line(text);
    if (diversion && diversion(text))
        return;
    if (active_capture) {
        active_capture->lines.emplace_back(text);
        return;
    }
    protocol_send_line(text);
}

void emit_line(const char* format, ...)
{
    line_buffer buf;
    va_list ap;
    va_start(ap, format);
    buf.vformat(format, ap);
    va_end(ap);
    // The buffer's own length is used, not vsnprintf's untruncated count.
    emit_text(std::string_view(buf.text, buf.length));
}

void emit_squit_line(std::string_view server, std::string_view reason)
{
    emit_line(":%s SQUIT %.*s 0 :%.*s", own_name.c_str(), SV(server), SV(reason));
}

void emit_quit(std::string_view nick, std::string_view reason)
{
    emit_line(":%.*s QUIT :%.*s", SV(nick), SV(reason));
}

// The kill text starts with the path: our name and the killer ("name!killer (reason)"), or only
// our name when no killer is given.
void emit_kill(std::string_view killer, std::string_view victim, std::string_view reason)
{
    if (!killer.empty())
        emit_line(":%.*s KILL %.*s :%s!%.*s (%.*s)", SV(killer), SV(victim), own_name.c_str(), SV(killer), SV(reason));
    else
        emit_line(":%s KILL %.*s :%s (%.*s)", own_name.c_str(), SV(victim), own_name.c_str(), SV(reason));
}

void emit_server(std::string_view name, int hops, std::string_view description, bool is_self)
{
    // Our own introduction carries no ":source" prefix. Servers behind us are introduced from
    // own_name.
    if (is_self)
        emit_line("SERVER %.*s %d :%.*s", SV(name), hops, SV(description));
    else
        emit_line(":%s SERVER %.*s %d :%.*s", own_name.c_str(), SV(name), hops, SV(description));
}

void emit_account_stamp(std::string_view nick, std::time_t ts, bool has_r, unsigned long stamp)
{
    std::string_view src = stamp_source();
    const char* modes = has_r ? "+rd" : "+d";
    // A stamp of 0 leaves out the trailing number entirely.
    if (stamp)
        emit_line(":%.*s SVSMODE %.*s %lld %s %lu", SV(src), SV(nick), static_cast<long long>(ts), modes, stamp);
    else
        emit_line(":%.*s SVSMODE %.*s %lld %s", SV(src), SV(nick), static_cast<long long>(ts), modes);
}

void emit_registered_mode(std::string_view nick, std::time_t ts, bool has_r)
{
    // Without printf, as for replies: a burst of users on their own
    // nicks sends one of these for each.
    line_buffer buf;
    buf.append(":");
    buf.append(stamp_source());
    buf.append(" SVSMODE ");
    buf.append(nick);
    buf.append(" ");
    buf.append_number(static_cast<long long>(ts));
    // has_r chooses between setting and clearing +r.
    buf.append(has_r ? " +r" : " -r");
    emit_text(std::string_view(buf.text, buf.length));
}

void emit_nick_change(std::string_view old_nick, std::string_view new_nick, std::time_t ts)
{
    emit_line(":%.*s NICK %.*s :%lld", SV(old_nick), SV(new_nick), static_cast<long long>(ts));
}

void emit_user_intro(std::string_view nick, int hops, std::time_t ts, std::string_view modes,
                     std::string_view ident, std::string_view host, std::string_view server,
                     std::uint32_t ipv4, std::string_view description)
{
    emit_line("NICK %.*s %d %lld +%.*s %.*s %.*s %.*s 0 %u :%.*s", SV(nick), hops, static_cast<long long>(ts),
              SV(modes), SV(ident), SV(host), SV(server), static_cast<unsigned>(ipv4), SV(description));
}

namespace {
// ":from VERB target :text", as emit_line would format it, without printf:
// replies are most of what the services send.
void emit_message(std::string_view from, std::string_view verb, std::string_view target, std::string_view text)
{
    // The verb arrives with its surrounding spaces (" PRIVMSG "), so from, verb and target are
    // joined without separators of their own.
    line_buffer buf;
    buf.append(":");
    buf.append(from);
    buf.append(verb);
    buf.append(target);
    buf.append(" :");
    buf.append(text);
    emit_text(std::string_view(buf.text, buf.length));
}
} // namespace

void emit_privmsg(std::string_view from, std::string_view target, std::string_view text)
{
    emit_message(from, " PRIVMSG ", target, text);
}

void emit_notice(std::string_view from, std::string_view target, std::string_view text)
{
    emit_message(from, " NOTICE ", target, text);
}

void emit_join(std::string_view nick, std::string_view channel, std::time_t channel_ts, bool only_member,
               std::string_view modes)
{
    // SJOIN always needs a mode word, so an empty one becomes "+".
    if (modes.empty())
        modes = "+";
    // A channel's only member joins through a server-sourced SJOIN with the modes and the member
    // opped. Otherwise the user itself sends an SJOIN without modes or member list.
    if (only_member)
        emit_line(":%s SJOIN %lld %.*s %.*s :@%.*s", own_name.c_str(), static_cast<long long>(channel_ts), SV(channel),
                  SV(modes), SV(nick));
    else
        emit_line(":%.*s SJOIN %lld %.*s", SV(nick), static_cast<long long>(channel_ts), SV(channel));
}

void emit_invite(std::string_view bot, std::string_view nick, std::string_view channel)
{
    emit_line(":%.*s INVITE %.*s %.*s", SV(bot), SV(nick), SV(channel));
}

void emit_mode(std::string_view source, std::string_view channel, std::time_t channel_ts, std::string_view modes)
{
    line_buffer buf;
    buf.append(":");
    buf.append(source);
    buf.append(" MODE ");
    buf.append(channel);
    buf.append(" ");
    buf.append_number(static_cast<long long>(channel_ts));
    buf.append(" ");
    buf.append(modes);
    emit_text(std::string_view(buf.text, buf.length));
}

void emit_kick(std::string_view kicker, std::string_view victim, std::string_view channel, std::string_view reason)
{
    line_buffer buf;
    buf.append(":");
    buf.append(kicker);
    buf.append(" KICK ");
    buf.append(channel);
    buf.append(" ");
    buf.append(victim);
    buf.append(" :");
    buf.append(reason);
    emit_text(std::string_view(buf.text, buf.length));
}

void emit_part(std::string_view nick, std::string_view channel, std::string_view reason)
{
    if (reason.empty())
        emit_line(":%.*s PART %.*s", SV(nick), SV(channel));
    else
        emit_line(":%.*s PART %.*s :%.*s", SV(nick), SV(channel), SV(reason));
}

void emit_topic(std::string_view who, std::string_view channel, std::string_view topic)
{
    emit_line(":%.*s TOPIC %.*s :%.*s", SV(who), SV(channel), SV(topic));
}

void emit_topic_query(std::string_view who, std::string_view channel)
{
    // With no source or no channel, nothing is sent.
    if (who.empty() || channel.empty())
        return;
    emit_line(":%.*s TOPIC %.*s", SV(who), SV(channel));
}

namespace {
// Splits "user@host" at the first "@"; false when there is none.
bool split_gline_mask(std::string_view mask, std::string_view& user, std::string_view& host)
{
    std::size_t at = mask.find('@');
    if (at == std::string_view::npos)
        return false;
    // The user part is cut to 10 characters and the host to 63: "abcdefghijklm@host" gives user
    // "abcdefghij" and host "host".
    user = mask.substr(0, at).substr(0, 10);
    host = mask.substr(at + 1).substr(0, 63);
    return true;
}
} // namespace

void emit_gline(std::string_view target, std::string_view mask, std::string_view issuer,
                std::time_t issued, std::time_t expires, std::string_view reason)
{
    std::string_view user, host;
    if (!split_gline_mask(mask, user, host)) {
        log_module(MAIN_LOG, LOG_ERROR, "%.*s tried to add G-line with bad mask %.*s", SV(issuer), SV(mask));
        return;
    }
    // Targeted G-lines are refused with a warning, and nothing is sent for them.
    if (!target.empty()) {
        log_module(MAIN_LOG, LOG_WARNING, "%.*s tried to send a targeted G-line for %.*s (not supported by protocol!)",
                   SV(issuer), SV(mask));
        return;
    }
    // AKILL puts the host before the user and carries a duration rather than an end time: issued
    // 1000 with expires 4600 sends 3600.
    emit_line(":%s AKILL %.*s %.*s %lld %.*s %lld :%.*s", own_name.c_str(), SV(host), SV(user),
              static_cast<long long>(expires - issued), SV(issuer), static_cast<long long>(issued), SV(reason));
}

void emit_gline_removal(std::string_view mask)
{
    std::string_view user, host;
    if (!split_gline_mask(mask, user, host)) {
        log_module(MAIN_LOG, LOG_ERROR, "Tried to remove G-line with bad mask %.*s", SV(mask));
        return;
    }
    emit_line(":%s RAKILL %.*s %.*s", own_name.c_str(), SV(host), SV(user));
}

void emit_raw(std::string_view text) { emit_text(text); }

void emit_stats(std::string_view who, char letter, std::string_view server)
{
    emit_line(":%.*s STATS %c :%.*s", SV(who), letter, SV(server));
}

void emit_svsnick(std::string_view who, std::string_view target, std::string_view new_nick)
{
    line_buffer buf;
    buf.append(":");
    buf.append(who);
    buf.append(" SVSNICK ");
    buf.append(target);
    buf.append(" ");
    buf.append(new_nick);
    buf.append(" :");
    // The nick change is stamped with the current time.
    buf.append_number(static_cast<long long>(current_time));
    emit_text(std::string_view(buf.text, buf.length));
}

// Only the body is formatted here. The protocol module's numeric adds the source, the number and
// the target, and sends the result itself.
void emit_numeric(std::string_view nick, int number, const char* format, ...)
{
    line_buffer body;
    va_list ap;
    va_start(ap, format);
    body.vformat(format, ap);
    va_end(ap);
    protocol().numeric(nick, number, std::string_view(body.text, body.length));
}

void emit_ping() { emit_line("PING :%s", own_name.c_str()); }
