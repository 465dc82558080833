// The link: protocol start-up, the handshake, the services server's burst,
// service bots and the squit of the services server.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"
#include "core/logging.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/uplinks.h"

// Set to the current time by emit_handshake, together with burst_length, which it resets to zero;
// nothing in this file changes either afterwards.
std::time_t burst_begin = 0;
std::time_t burst_length = 0;

namespace {

// Guards emit_burst so it runs only once per link; emit_handshake clears it, and
// protocol_jupe_refused ignores errors until it is set.
bool burst_sent = false;

bool is_our_server(const irc_server* server) { return protocol_is_our_server(server); }

// Emits the SJOIN lines of one channel, listing only members on our servers, each prefixed by @
// for op and + for voice.
void burst_sjoin_lines(const irc_channel* channel)
{
    std::string prefix = ":" + self_name() + " SJOIN " + std::to_string(channel->timestamp) + " " + channel->name + " ";
    std::string modes = format_channel_modes(channel);
    // A channel without modes still sends "+", so that the mode field of the line is never empty.
    if (modes.empty())
        modes = "+";
    std::string line = prefix + modes + " :";
    // The length of a line that holds no member yet; a line only counts as full once it holds at
    // least one entry.
    std::size_t fresh_length = line.size();
    bool any = false;
    for (const auto& member : channel->members) {
        if (!is_our_server(member->user->server))
            continue;
        std::string entry;
        if (member->modes & MEMBER_OP)
            entry += '@';
        if (member->modes & MEMBER_VOICE)
            entry += '+';
        entry += member->user->nick();
        // An entry that would push the line past 500 characters first flushes the line. For
        // example, a line of 495 characters still takes "@Nick" (500 in all, which is allowed),
        // and the next entry starts a new line. The `> fresh_length` test puts even an oversized
        // entry on a line of its own rather than emitting an empty one.
        if (line.size() > fresh_length && line.size() + entry.size() > 500) {
            line.pop_back();   // a full line loses its final space
            emit_text(line);
            // Later lines repeat the prefix but carry "0" where the first line had the channel's
            // modes, so the modes go out once.
            line = prefix + "0 :";
            fresh_length = line.size();
        }
        line += entry;
        line += ' ';
        any = true;
    }
    // A channel with no member of ours emits nothing.
    if (any)
        emit_text(line);
}

// Sends the channel's bans as MODE lines of +bbb... with their masks, stamped with the channel's
// timestamp.
void burst_ban_lines(const irc_channel* channel)
{
    if (channel->bans.empty())
        return;
    std::string prefix = ":" + self_name() + " MODE " + channel->name + " " + std::to_string(channel->timestamp) + " +";
    std::string letters, masks;
    auto flush = [&] {
        if (letters.empty())
            return;
        emit_text(prefix + letters + masks);
        letters.clear();
        masks.clear();
    };
    for (auto it = channel->bans.rbegin(); it != channel->bans.rend(); ++it) {
        const std::string& mask = it->mask;
        // Adds up the line this mask would make (prefix, the letters plus one more 'b', the masks
        // plus a space and this mask) and flushes first when that is over MAX_EMIT_LINE. A line
        // always keeps at least one ban.
        if (!letters.empty() && prefix.size() + letters.size() + 1 + masks.size() + 1 + mask.size() > MAX_EMIT_LINE)
            flush();
        letters += 'b';
        masks += ' ';
        masks += mask;
    }
    flush();
}

bool channel_has_our_member(const irc_channel* channel)
{
    for (const auto& member : channel->members)
        if (is_our_server(member->user->server))
            return true;
    return false;
}

void protocol_cleanup()
{
    pending_users_close();
}

// Returns the existing record when the nick already belongs to a user on the services server, so
// that creating a bot twice yields the same user.
irc_user* create_pseudo_user(std::string_view nick, std::string_view ident, std::string_view modes,
                             std::string_view description, std::string_view host)
{
    if (irc_user* existing = find_user(nick)) {
        if (existing->server == services_server)
            return existing;
    }
    std::time_t ts = current_time;
    // When someone else holds the nick, the new user is stamped one second older than the holder.
    // With a holder at timestamp 1000, the bot gets 999, and AddUser, which lets the older user
    // keep a nick, removes the holder.
    if (irc_user* holder = find_user(nick))
        ts = holder->timestamp - 1;
    // An empty host falls back to the services server's own name.
    return AddUser(services_server, nick, ident, host.empty() ? std::string_view(self_name()) : host, modes,
                   description, ts, ip_address{}, {});
}

// Passing no quit message makes the bots' quits reuse the reason.
void squit_on_signal(const char* reason) { squit_services(reason, nullptr); }

} // namespace

void protocol_init()
{
    const std::string* hostname = conf_get_string("server/hostname");
    const std::string* description = conf_get_string("server/description");
    // Start-up stops if either the hostname or the description is missing.
    if (!hostname || !description) {
        log_module(MAIN_LOG, LOG_ERROR, "No server/hostname entry in config file.");
        std::exit(1);
    }
    set_self_name(*hostname);
    const std::string* sid = conf_get_string("server/sid");
    if (sid && !valid_sid(*sid))
        log_module(MAIN_LOG, LOG_ERROR,
                   "server/sid \"%s\" is not a server id (a digit, then two upper-case letters or digits); "
                   "it is ignored, and protocols with server ids cannot link.",
                   sid->c_str());
    // An invalid server id is logged and replaced by an empty one, so self_sid() is either valid
    // or empty.
    set_self_sid(sid && valid_sid(*sid) ? *sid : std::string());
    uplink_read_ping_settings();
    network_state_init();
    // The services server is added only once, with hop count 0. For hop count 0, add_server
    // neither marks it as bursting nor runs the new-server hooks.
    if (!services_server)
        services_server = add_server(nullptr, *hostname, 0, boot_time, current_time, *description);
    if (services_server && !self_sid().empty())
        set_server_sid(services_server, self_sid());
    pending_users_open();
    protocol_commands_init();
    daemon_squit_func = squit_on_signal;
    log_send_notice = [](std::string_view from, std::string_view target, std::string_view text) {
        protocol().notice(from, target, text);
    };
    // On exit, protocol_cleanup closes the pending-user list.
    register_exit_func(protocol_cleanup);
}

void emit_handshake(std::string_view password)
{
    emit_line("PASS %.*s :TS", static_cast<int>(password.size()), password.data());
    emit_line("CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE");
    // Hop count 1: a hub reads 0 as part of the description.
    emit_line("SERVER %s 1 :%s", self_name().c_str(), services_server ? services_server->description.c_str() : "");
    emit_line("SVINFO 3 3 0 :%lld", static_cast<long long>(current_time));
    // A new handshake starts a new burst, so that emit_burst will run again on this link.
    burst_length = 0;
    burst_begin = current_time;
    burst_sent = false;
    uplink_ping_reset();
}

// Sends the burst once per link. First come the jupes, sorted by name (the services server itself
// was already announced by the SERVER line), then BURST, then every user of our servers sorted by
// nick. Next come the SJOIN and ban lines of each channel that has a member of ours, and finally
// "BURST 0".
void emit_burst()
{
    if (burst_sent)
        return;
    burst_sent = true;
    // Our servers and their users, in name order.
    std::vector<irc_server*> ours;
    for (irc_server* s : server_dict)
        if (is_our_server(s))
            ours.push_back(s);
    std::sort(ours.begin(), ours.end(),
              [](const irc_server* a, const irc_server* b) { return fold_compare(a->name, b->name) < 0; });
    std::vector<irc_user*> our_users;
    for (irc_server* s : ours) {
        our_users.insert(our_users.end(), s->users.begin(), s->users.end());
        if (s != services_server)
            emit_server(s->name, s->hops, s->description, false);
    }
    emit_line("BURST");
    std::sort(our_users.begin(), our_users.end(),
              [](const irc_user* a, const irc_user* b) { return fold_compare(a->nick(), b->nick()) < 0; });
    for (irc_user* u : our_users)
        send_user_intro(u);
    for (auto it = channel_dict.begin(); it != channel_dict.end(); ++it) {
        irc_channel* c = it->data.get();
        if (c->members.empty() || !channel_has_our_member(c))
            continue;
        burst_sjoin_lines(c);
        burst_ban_lines(c);
    }
    emit_line("BURST 0");
}

// Only a member that is alone in its channel creates it, carrying the channel's modes and its
// bans. Any other join goes out as a plain join.
void emit_member_join(const chan_member* member)
{
    const irc_channel* channel = member->channel;
    if (channel->members.size() != 1) {
        emit_join(member->user->nick(), channel->name, channel->timestamp, false);
        return;
    }
    emit_join(member->user->nick(), channel->name, channel->timestamp, true, format_channel_modes(channel));
    burst_ban_lines(channel);
}

irc_user* create_service_bot(std::string_view nick, const char* modes, std::string_view description,
                             std::string_view host)
{
    // A null mode text gives the bot "+oikr", and the bot's ident is its nick.
    return create_pseudo_user(nick, nick, modes ? modes : "+oikr", description, host);
}

irc_user* create_clone_user(std::string_view nick, std::string_view ident, std::string_view host,
                            std::string_view description)
{
    return create_pseudo_user(nick, ident, "+ir", description, host);
}

void emit_squit(irc_server* server, std::string_view reason, const char* quit_message)
{
    if (!server)
        return;
    // Any server other than the services server is simply squit.
    if (server != services_server) {
        protocol().squit(server, reason);
        return;
    }
    uplink_entry* up = current_uplink();
    // The bots' quits are sent only after the burst has finished on this uplink; during an earlier
    // phase, only the squit goes out.
    if (up && up->state == LINK_BURST_DONE) {
        std::string_view msg = quit_message ? std::string_view(quit_message) : reason;
        for (irc_user* u : server->users)
            protocol().quit(u, msg);
    }
    protocol().squit(server, reason);
    // The uplink's try count is cleared before the link is dropped.
    if (up)
        up->tries = 0;
    log_module(MAIN_LOG, LOG_INFO, "Squitting from uplink: %.*s", static_cast<int>(reason.size()), reason.data());
    uplink_drop();
}

void squit_services(const char* reason, const char* quit_message)
{
    // Without a services server there is nothing to squit, so only the uplink is dropped. A null
    // reason becomes empty.
    if (services_server)
        emit_squit(services_server, reason ? reason : "", quit_message);
    else
        uplink_drop();
}

bool protocol_is_our_server(const irc_server* server)
{
    if (!services_server)
        return false;
    // The servers we introduce (jupes) sit right behind the services
    // server, and nothing may be linked behind them, so a short walk
    // decides; the hub's side of the tree may be arbitrarily deep and is
    // not walked to its end on every line.
    int depth = 0;
    // The walk ends at the services server (ours), at its hub (not ours), at a server without an
    // uplink, or after 64 steps. A jupe whose uplink is the services server returns true on the
    // second step.
    for (const irc_server* s = server; s && depth < 64; s = s->uplink, ++depth) {
        if (s == services_server)
            return true;
        if (s == services_server->uplink)
            return false;
    }
    return false;
}

void protocol_forget_uplink_server()
{
    // Deletes the hub and everything behind it, but not the services server.
    if (services_server && services_server->uplink)
        delete_server(services_server->uplink, false, {});
}

namespace {

jupe_refused_func jupe_refused_handler = nullptr;

// Whether text holds name as a word of its own (ignoring case): not as a
// part of a longer server name.
bool names_server(std::string_view text, std::string_view name)
{
    auto inside = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; };
    // Finds every occurrence of the name, ignoring case. An occurrence counts only if the
    // characters on both sides cannot belong to a server name. For example, name "irc.a" inside
    // "irc.ab" is skipped because 'b' follows it. The search then resumes one character after that
    // occurrence.
    for (std::size_t from = 0; from < text.size();) {
        std::size_t at = fold_find(text.substr(from), name);
        if (at == std::string_view::npos)
            return false;
        at += from;
        std::size_t end = at + name.size();
        if ((at == 0 || !inside(text[at - 1])) && (end >= text.size() || !inside(text[end])))
            return true;
        from = at + 1;
    }
    return false;
}

} // namespace

void protocol_set_jupe_refused_handler(jupe_refused_func fn) { jupe_refused_handler = fn; }

bool protocol_jupe_refused(std::string_view error)
{
    uplink_entry* up = current_uplink();
    // Errors are not treated as refusals before our burst is sent, without an uplink, or while
    // replaying a file.
    if (!services_server || !burst_sent || !up || replay_file)
        return false;
    // Our jupes: every server of ours but the services server. All of them
    // went out on this link, in its burst or when they were made.
    std::vector<irc_server*> jupes;
    for (irc_server* s : server_dict)
        if (s != services_server && is_our_server(s))
            jupes.push_back(s);
    if (jupes.empty())
        return false;
    std::vector<std::string> named;
    for (irc_server* s : jupes)
        if (names_server(error, s->name))
            named.push_back(s->name);
    // Hubs say "You're not a hub (introducing NAME)", "I'm a leaf not a
    // hub" or "Non-Hub link ... introduced NAME".
    if (named.empty() && fold_find(error, "not a hub") == std::string_view::npos &&
        fold_find(error, "non-hub") == std::string_view::npos)
        return false;
    up->jupe_refusal = std::string(error);
    up->spared = true;
    // A hub that refuses one server behind us refuses every one: they all
    // go, and none is sent to this uplink again.
    std::vector<std::string> names;
    for (irc_server* s : jupes)
        names.push_back(s->name);
    for (const std::string& name : names) {
        log_module(MAIN_LOG, LOG_ERROR,
                   "Uplink %s refused jupe %s (%.*s); the jupe is removed, and no jupe is sent to this uplink "
                   "until a rehash. A hub accepts servers behind us only when its connect block for us has the "
                   "hub flag.",
                   up->name.c_str(), name.c_str(), static_cast<int>(error.size()), error.data());
        if (irc_server* s = find_server(name))
            delete_server(s, false, {});
    }
    // The handler runs for each name, after all the deletions.
    if (jupe_refused_handler)
        for (const std::string& name : names)
            jupe_refused_handler(name, error);
    return true;
}

void protocol_send_line(std::string_view line)
{
    uplink_entry* up = current_uplink();
    // Lines are dropped when there is no uplink or the link is down. While a replay file is in
    // use, lines are checked against it instead of being written.
    if (!up || up->state == LINK_DOWN)
        return;
    if (replay_file) {
        replay_check_output(line);
        return;
    }
    uplink_write_line(line);
}
