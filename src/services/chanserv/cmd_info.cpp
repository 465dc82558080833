// The information commands of the channel service: "info", "seen",
// "names", "peek", "events", "netinfo", "ircops", "helpers", "staff", and
// the staff tools "say", "emote", "search" and "unvisited".
#include <cstdlib>

#include "core/config.h"
#include "core/units.h"
#include "framework/audit.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/chanserv/chanserv.h"
#include "irc/protocol_module.h"

namespace {

// Message keys and templates for the info commands; the table is registered at the end of
// chanserv_register_info_commands. In CSMSG_CHANNEL_NOTE, %*s takes a width followed by a string,
// which cmd_info uses for padding.
const message_entry msgtab[] = {
    {"CSMSG_CHANNEL_INFO", "$b%s$b Information:"},
    {"CSMSG_CHANNEL_TOPIC", "$bDefault Topic:       $b%s"},
    {"CSMSG_CHANNEL_MODES", "$bMode Lock:           $b%s"},
    {"CSMSG_CHANNEL_NOTE", "$b%s:%*s$b%s"},
    {"CSMSG_CHANNEL_MAX", "$bRecord Visitors:     $b%i"},
    {"CSMSG_CHANNEL_OWNER", "$bOwner:               $b%s"},
    {"CSMSG_CHANNEL_USERS", "$bTotal User Count:    $b%i"},
    {"CSMSG_CHANNEL_BANS", "$bBan Count:           $b%i"},
    {"CSMSG_CHANNEL_VISITED", "$bVisited:             $b%s ago."},
    {"CSMSG_CHANNEL_REGISTERED", "$bRegistered:          $b%s ago."},
    {"CSMSG_CHANNEL_REGISTRAR", "$bRegistrar:           $b%s"},
    {"CSMSG_CHANNEL_SUSPENDED", "$b%s$b is suspended:"},
    {"CSMSG_CHANNEL_HISTORY", "Suspension history for $b%s$b:"},
    {"CSMSG_IS_CHANSERV", "$b$C$b is the $bchannel service bot$b."},
    {"CSMSG_USER_PRESENT", "%s is in the channel $bright now$b."},
    {"CSMSG_USER_SEEN", "%s was last seen in $b%s$b %s ago."},
    {"CSMSG_NEVER_SEEN", "%s has never been seen in $b%s$b."},
    {"CSMSG_USER_VACATION", "%s is currently on vacation."},
    {"CSMSG_CHANNEL_NAMES", "Users in $b%s$b:%s"},
    {"CSMSG_END_NAMES", "End of names in $b%s$b"},
    {"CSMSG_PEEK_INFO", "$b%s$b Status:"},
    {"CSMSG_PEEK_TOPIC", "$bTopic:          $b%s"},
    {"CSMSG_PEEK_MODES", "$bModes:          $b%s"},
    {"CSMSG_PEEK_USERS", "$bTotal users:    $b%d"},
    {"CSMSG_PEEK_OPS", "$bOps:$b"},
    {"CSMSG_PEEK_NO_OPS", "$bOps:            $bNone present"},
    {"CSMSG_NETWORK_INFO", "Network Information:"},
    {"CSMSG_NETWORK_SERVERS", "$bServers:             $b%i"},
    {"CSMSG_NETWORK_USERS", "$bTotal Users:         $b%i"},
    {"CSMSG_NETWORK_OPERS", "$bIRC Operators:       $b%i"},
    {"CSMSG_NETWORK_CHANNELS", "$bRegistered Channels: $b%i"},
    {"CSMSG_NETWORK_BANS", "$bBans in Channels:    $b%i"},
    {"CSMSG_NETWORK_CHANUSERS", "$bChannel Users:       $b%i"},
    {"CSMSG_SERVICES_UPTIME", "$bServices Uptime:     $b%s"},
    {"CSMSG_BURST_LENGTH", "$bLast Burst Length:   $b%s"},
    {"CSMSG_STAFF_OPERS", "$bIRC Operators:$b"},
    {"CSMSG_STAFF_HELPERS", "$bHelpers:$b"},
    {"CSMSG_NETWORK_STAFF", "$bOnline Network Staff:$b"},
    {"CSMSG_EVENT_SEARCH_RESULTS", "The following channel events were found:"},
    {"CSMSG_ACTION_INVALID", "$b%s$b is not a recognized search action."},
    {"CSMSG_INVALID_CFLAG", "$b%s$b is not a recognized channel flag."},
    {"CSMSG_CHANNEL_SEARCH_RESULTS", "The following channels were found:"},
    {"CSMSG_UNVISITED_HEADER", "Showing a maximum of %d channels unvisited for $b%s$b:"},
    {"CSMSG_UNVISITED_DATA", "%s: $b%s$b"},
    {"CSMSG_NO_CHAN_USER", "%s lacks access to $b%s$b."},
};

// Lines of "names" stop before this length.
constexpr std::size_t NAMES_LINE_LIMIT = 393;

// Lets the callers pass a possibly null user and get a null account back, which format_interval
// and the language lookup then receive.
const account* acct_of(const irc_user* u) { return u ? u->account : nullptr; }

int cmd_info(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    const std::string& cname = channel->name;
    const account* acct = acct_of(user);
    message_user(user, bot, "CSMSG_CHANNEL_INFO", {cname});
    chan_user_entry* entry = find_channel_access(reg, user->account, true, false);
    // The default topic and mode lock are shown only to users with an entry at or above the
    // give-ops level.
    if (entry && entry->access >= reg->levels[LVL_GIVE_OPS]) {
        std::string none;
        // The localized "none" text fills empty fields. If the lookup finds nothing, the
        // placeholder stays an empty string.
        if (const std::string* t = language_message(acct ? acct->lang : nullptr, "MSG_NONE"))
            none = *t;
        message_user(user, bot, "CSMSG_CHANNEL_TOPIC", {reg->topic ? *reg->topic : none});
        std::string lock = format_channel_modes(reg->modes);
        message_user(user, bot, "CSMSG_CHANNEL_MODES", {lock.empty() ? none : lock});
    }
    // Each note is shown only if note_visible allows its type for this user.
    for (const auto& n : reg->notes) {
        if (!note_visible(n.data.type, user, reg))
            continue;
        // The padding lines note texts up in one column. A 6-character type name gets 14 spaces,
        // and names of 20 or more characters still get 1 space.
        int pad = 20 - int(n.data.type->name.size());
        message_user(user, bot, "CSMSG_CHANNEL_NOTE", {n.data.type->name, pad < 1 ? 1 : pad, "", n.data.text});
    }
    message_user(user, bot, "CSMSG_CHANNEL_MAX", {reg->max});
    // Every entry at owner level is printed, so a channel can show several owners or none.
    for (const chan_user_entry& e : reg->users)
        if (e.access == UL_OWNER)
            message_user(user, bot, "CSMSG_CHANNEL_OWNER", {e.account->name()});
    message_user(user, bot, "CSMSG_CHANNEL_USERS", {reg->user_count()});
    message_user(user, bot, "CSMSG_CHANNEL_BANS", {reg->ban_count()});
    message_user(user, bot, "CSMSG_CHANNEL_VISITED", {format_interval(current_time - reg->visited, acct)});
    // The entry may have moved in the walk above; look it up again.
    entry = find_channel_access(reg, user->account, true, false);
    // Staff see the registration age, the registrar and any matching do-not-register entries.
    // Otherwise, only users at co-owner level or above see the registrar.
    if (user_is_staff(user)) {
        message_user(user, bot, "CSMSG_CHANNEL_REGISTERED", {format_interval(current_time - reg->registered, acct)});
        message_user(user, bot, "CSMSG_CHANNEL_REGISTRAR", {reg->registrar});
        if (find_dnr(std::string_view(cname), nullptr))
            show_dnrs(user, bot, std::string_view(cname), std::nullopt);
    } else if (entry && entry->access >= UL_COOWNER) {
        message_user(user, bot, "CSMSG_CHANNEL_REGISTRAR", {reg->registrar});
    }
    // The flag means the channel is suspended now, while the pointer can also hold past
    // suspensions.
    bool suspended = reg->has(CHANNEL_SUSPENDED);
    // Users with access above 399 and helping users get the whole chain, newest first, with the
    // header chosen by whether the channel is suspended now. Everyone else sees only the current
    // suspension, and only while it is active.
    if (reg->suspended && ((entry && entry->access > 399) || user_is_helping(user))) {
        message_user(user, bot, suspended ? "CSMSG_CHANNEL_SUSPENDED" : "CSMSG_CHANNEL_HISTORY", {cname});
        for (const chan_suspension* s = reg->suspended.get(); s; s = s->previous.get())
            show_suspension(user, bot, s);
    } else if (suspended && reg->suspended) {
        message_user(user, bot, "CSMSG_CHANNEL_SUSPENDED", {cname});
        show_suspension(user, bot, reg->suspended.get());
    }
    return 1;
}

int cmd_seen(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    irc_user* cs = chanserv_bot();
    // argv[1] always exists because "seen" is registered with a minimum of 2 arguments. Asking
    // about the channel service bot's own nick, compared case-folded, gets a fixed answer.
    if (cs && fold_equal(argv[1], cs->nick())) {
        message_user(user, bot, "CSMSG_IS_CHANSERV");
        return 1;
    }
    account* target = get_account(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[1]});
        return 0;
    }
    // Users who are not on the channel's access list are refused, even if they have an account.
    chan_user_entry* e = find_true_entry(reg, target, true);
    if (!e) {
        message_user(user, bot, "CSMSG_NO_CHAN_USER", {target->name(), channel->name});
        return 0;
    }
    // Presence is checked first. A seen time of 0 means never seen.
    if (e->present)
        message_user(user, bot, "CSMSG_USER_PRESENT", {target->name()});
    else if (e->seen)
        message_user(user, bot, "CSMSG_USER_SEEN",
                     {target->name(), channel->name, format_interval(current_time - e->seen, acct_of(user))});
    else
        message_user(user, bot, "CSMSG_NEVER_SEEN", {target->name(), channel->name});
    // The vacation note is added only for users who are absent.
    if (!e->present && target->has_flag(ACCOUNT_FLAG_VACATION))
        message_user(user, bot, "CSMSG_USER_VACATION", {target->name()});
    return 1;
}

int cmd_names(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    std::string line;
    for (chan_member* m : channel->members) {
        account* a = m->user->account;
        // Only logged-in members who have an access entry are listed.
        if (!a)
            continue;
        chan_user_entry* e = find_true_entry(reg, a, true);
        if (!e)
            continue;
        std::string_view nick = m->user->nick();
        // The current line is sent before an entry that would take it to the limit. The fixed 12
        // is added to the nick and account lengths. For example, a 380-character line with a
        // 5-character nick and account gives 402, so it is flushed. The first entry of a line is
        // never flushed.
        if (!line.empty() && line.size() + nick.size() + a->name().size() + 12 >= NAMES_LINE_LIMIT) {
            message_user(user, bot, "CSMSG_CHANNEL_NAMES", {channel->name, line});
            line.clear();
        }
        line += ' ';
        if (e->flags & USER_SUSPENDED)
            line += 's';
        // Each entry looks like " s200:Bob(bob)", where "s" appears only for suspended entries.
        line += std::to_string(e->access) + ":" + std::string(nick) + "(" + a->name() + ")";
    }
    // The last line is always sent, even when it is empty because no member qualified.
    message_user(user, bot, "CSMSG_CHANNEL_NAMES", {channel->name, line});
    message_user(user, bot, "CSMSG_END_NAMES", {channel->name});
    return 1;
}

// Sends the nicks as a one-column table without a header. Nothing is sent for an empty list, so
// callers print their own header first.
void send_nick_table(irc_user* user, irc_user* bot, const std::vector<std::string>& nicks)
{
    output_table t;
    t.width = 1;
    t.flags = TBL_MULTI_ROW | TBL_KEEP_CONTENTS | TBL_NO_HEADER;
    for (const std::string& n : nicks)
        t.contents.push_back({n});
    if (!t.contents.empty())
        table_send(bot, user->nick(), 0, nullptr, t);
}

int cmd_peek(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "CSMSG_PEEK_INFO", {channel->name});
    message_user(user, bot, "CSMSG_PEEK_TOPIC", {channel->topic});
    message_user(user, bot, "CSMSG_PEEK_MODES", {format_channel_modes(channel)});
    message_user(user, bot, "CSMSG_PEEK_USERS", {channel->members.size()});
    std::vector<std::string> ops;
    // Users for which is_local_user is true are left out of the op list.
    for (chan_member* m : channel->members)
        if ((m->modes & MEMBER_OP) && !is_local_user(m->user))
            ops.emplace_back(m->user->nick());
    if (ops.empty()) {
        message_user(user, bot, "CSMSG_PEEK_NO_OPS");
    } else {
        message_user(user, bot, "CSMSG_PEEK_OPS");
        send_nick_table(user, bot, ops);
    }
    return 1;
}

// Carries the requester and reply bot through the void* argument of log_search to send_event.
struct event_sink {
    irc_user* user;
    irc_user* bot;
};

// Sends the default description of each matching log entry word for word to the requester.
void send_event(const log_entry& e, void* extra)
{
    auto* s = static_cast<event_sink*>(extra);
    message_user_type(MSGT_LITERAL, s->user, s->bot, e.default_desc);
}

int cmd_events(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    log_search_criteria c;
    c.bot = chanserv_bot();
    c.channel_name = channel->name;
    // The search covers command-level entries logged by the channel service bot for this channel,
    // 10 by default.
    c.severities = 1u << LOG_COMMAND;
    c.limit = 10;
    if (argc > 1) {
        // Only the first 12 characters are parsed, and the result is clamped to 1..200. For
        // example, "0" or non-numeric text gives 1, and "500" gives 200.
        long n = std::atol(std::string(argv[1].substr(0, 12)).c_str());
        c.limit = n < 1 ? 1 : n > 200 ? 200 : std::uint32_t(n);
    }
    // Any further words form the command mask that entries must match.
    if (argc > 2)
        c.command_mask = join_words(std::span<const std::string_view>(argv + 2, argc - 2));
    message_user(user, bot, "CSMSG_EVENT_SEARCH_RESULTS");
    event_sink sink{user, bot};
    unsigned matches = log_search(c, send_event, &sink);
    if (matches)
        message_user(user, bot, "MSG_MATCH_COUNT", {matches});
    else
        message_user(user, bot, "MSG_NO_MATCHES");
    return 1;
}

int cmd_netinfo(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    const account* acct = acct_of(user);
    const auto& st = cs_state();
    message_user(user, bot, "CSMSG_NETWORK_INFO");
    // The counts come from the global server, user and oper tables and from the channel service's
    // running totals.
    message_user(user, bot, "CSMSG_NETWORK_SERVERS", {std::size_t(server_dict.size())});
    message_user(user, bot, "CSMSG_NETWORK_USERS", {std::size_t(user_dict.size())});
    message_user(user, bot, "CSMSG_NETWORK_OPERS", {oper_list.size()});
    message_user(user, bot, "CSMSG_NETWORK_CHANNELS", {st.registrations.size()});
    message_user(user, bot, "CSMSG_NETWORK_BANS", {st.ban_count});
    message_user(user, bot, "CSMSG_NETWORK_CHANUSERS", {st.entry_count});
    message_user(user, bot, "CSMSG_SERVICES_UPTIME", {format_interval(current_time - boot_time, acct)});
    message_user(user, bot, "CSMSG_BURST_LENGTH", {format_interval(burst_length, acct)});
    return 1;
}

void send_opers(irc_user* user, irc_user* bot)
{
    message_user(user, bot, "CSMSG_STAFF_OPERS");
    std::vector<std::string> nicks;
    // Dead users, service bots and accounts flagged as bots are skipped. Away opers are shown in
    // parentheses, such as "(nick)".
    for (irc_user* u : oper_list) {
        if (u->is_dead || is_service_bot(u) || (u->account && u->account->has_flag(ACCOUNT_FLAG_BOT)))
            continue;
        std::string nick(u->nick());
        nicks.push_back((u->modes & UMODE_AWAY) ? "(" + nick + ")" : nick);
    }
    send_nick_table(user, bot, nicks);
}

void send_helpers(irc_user* user, irc_user* bot)
{
    message_user(user, bot, "CSMSG_STAFF_HELPERS");
    std::vector<std::string> nicks;
    // Without a helper_users hook, only the header is sent. Opers are skipped here, so "staff"
    // lists them once, under operators.
    if (auto fn = get_account_operations().helper_users) {
        for (irc_user* u : fn()) {
            if (u->is_dead || is_oper(u))
                continue;
            std::string nick(u->nick());
            nicks.push_back((u->modes & UMODE_AWAY) ? "(" + nick + ")" : nick);
        }
    }
    send_nick_table(user, bot, nicks);
}

int cmd_ircops(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    send_opers(user, cmd->service->bot);
    return 1;
}

int cmd_helpers(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    send_helpers(user, cmd->service->bot);
    return 1;
}

int cmd_staff(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    message_user(user, cmd->service->bot, "CSMSG_NETWORK_STAFF");
    send_opers(user, cmd->service->bot);
    send_helpers(user, cmd->service->bot);
    return 1;
}

// "say" and "emote": argv[1] is a nick when no channel was given.
int say_or_emote(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
                 bool action)
{
    irc_user* bot = cmd->service->bot;
    std::string target;
    unsigned first = 1;
    // With a channel, the text starts at argv[1]. Otherwise argv[1] names the target user and the
    // text starts at argv[2].
    if (channel) {
        target = channel->name;
    } else {
        irc_user* u = find_user(argv[1]);
        if (!u) {
            message_user(user, bot, "MSG_NOT_TARGET_NAME");
            return 0;
        }
        target = std::string(u->nick());
        first = 2;
    }
    // For example, "say nick" with no channel has argc 2 and first 2, so there is no text and the
    // command is refused.
    if (first >= argc) {
        message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
        return 0;
    }
    std::string text = join_words(std::span<const std::string_view>(argv + first, argc - first));
    // The text is wrapped in \001 bytes as a CTCP ACTION, which clients show as an emote.
    if (action)
        text = "\001ACTION " + text + "\001";
    // The message goes out directly through the protocol layer under the bot's nick.
    protocol().privmsg(bot->nick(), target, text);
    return 1;
}

int cmd_say(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return say_or_emote(user, channel, argc, argv, cmd, false);
}

int cmd_emote(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return say_or_emote(user, channel, argc, argv, cmd, true);
}

// Search filters. An empty optional or a zero duration means no filter; `flags` must all be set on
// a channel; `limit` caps printed results.
struct channel_search {
    std::optional<std::string> name;
    std::optional<std::string> registrar;
    std::int64_t unvisited = 0;
    std::int64_t registered = 0;
    std::uint32_t flags = 0;
    unsigned long limit = 25;
};

bool search_matches(const channel_search& s, const chan_registration& reg)
{
    // A name filter never matches a registration without a channel.
    if (s.name && (!reg.channel || !glob_match(reg.channel->name, *s.name)))
        return false;
    // A registrar filter needs a recorded registrar, so "*" skips entries that have none.
    if (s.registrar && (reg.registrar.empty() || !glob_match(reg.registrar, *s.registrar)))
        return false;
    // "unvisited" keeps channels idle for at least the duration, and "registered" keeps channels
    // registered within it.
    if (s.unvisited && current_time - reg.visited < s.unvisited)
        return false;
    if (s.registered && current_time - reg.registered > s.registered)
        return false;
    return (reg.flags & s.flags) == s.flags;
}

int cmd_search(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    bool print;
    // argv[1] always exists because "search" needs 3 arguments. "print" lists the channels, while
    // "count" only reports the total.
    if (fold_equal(argv[1], "print"))
        print = true;
    else if (fold_equal(argv[1], "count"))
        print = false;
    else {
        message_user(user, bot, "CSMSG_ACTION_INVALID", {argv[1]});
        return 0;
    }
    channel_search s;
    // The criteria come as key/value pairs from argv[2] on. A key without a value refuses the
    // whole command.
    for (unsigned i = 2; i < argc; i += 2) {
        std::string_view key = argv[i];
        if (i + 1 >= argc) {
            message_user(user, bot, "MSG_MISSING_PARAMS", {key});
            return 0;
        }
        std::string_view value = argv[i + 1];
        if (fold_equal(key, "name")) {
            // A name of "*" removes the name filter instead of matching every name.
            s.name = value == "*" ? std::nullopt : std::optional<std::string>(value);
        } else if (fold_equal(key, "registrar")) {
            s.registrar = std::string(value);   // "*": any, but there must be one
        } else if (fold_equal(key, "unvisited")) {
            s.unvisited = parse_duration(value);
        } else if (fold_equal(key, "registered")) {
            s.registered = parse_duration(value);
        } else if (fold_equal(key, "flags")) {
            if (fold_equal(value, "nodelete"))
                s.flags |= CHANNEL_NODELETE;
            else if (fold_equal(value, "suspended"))
                s.flags |= CHANNEL_SUSPENDED;
            else {
                message_user(user, bot, "CSMSG_INVALID_CFLAG", {value});
                return 0;
            }
        } else if (fold_equal(key, "limit")) {
            // Only the first 12 characters are parsed, and the limit applies only to "print",
            // since "count" tallies every match.
            s.limit = std::strtoul(std::string(value.substr(0, 12)).c_str(), nullptr, 10);
        } else {
            message_user(user, bot, "MSG_INVALID_CRITERIA", {key});
            return 0;
        }
    }
    if (print)
        message_user(user, bot, "CSMSG_CHANNEL_SEARCH_RESULTS");
    unsigned matches = 0;
    for (const chan_registration& reg : cs_state().registrations) {
        if (print && matches >= s.limit)
            break;
        if (!search_matches(s, reg))
            continue;
        ++matches;
        // Matches without a channel object are counted but not printed.
        if (print && reg.channel)
            message_user_type(MSGT_LITERAL | MSGT_VERBATIM, user, bot, reg.channel->name);
    }
    if (matches)
        message_user(user, bot, "MSG_MATCH_COUNT", {matches});
    else
        message_user(user, bot, "MSG_NO_MATCHES");
    return 1;
}

int cmd_unvisited(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    const account* acct = acct_of(user);
    // The default interval is the expiry delay, and at most 25 channels are shown.
    std::int64_t interval = cs_conf().channel_expire_delay;
    unsigned long limit = 25;
    if (argc > 1)
        interval = parse_duration(argv[1]);
    if (argc > 2)
        limit = std::strtoul(std::string(argv[2].substr(0, 12)).c_str(), nullptr, 10);
    message_user(user, bot, "CSMSG_UNVISITED_HEADER", {limit, format_interval(interval, acct)});
    unsigned long shown = 0;
    for (const chan_registration& reg : cs_state().registrations) {
        if (shown >= limit)
            break;
        // Channels visited within the interval are skipped, and so are registrations without a
        // channel. Only channels that are shown count toward the limit.
        if (current_time - reg.visited < interval || !reg.channel)
            continue;
        ++shown;
        message_user(user, bot, "CSMSG_UNVISITED_DATA",
                     {reg.channel->name, format_interval(current_time - reg.visited, acct)});
    }
    return 1;
}

} // namespace

// The third argument is the minimum argument count. "seen", "say" and "emote" need a target word,
// and "search" needs an action plus at least one criterion key.
void chanserv_register_info_commands(modcmd_module* module)
{
    modcmd_add_command(module, "info", cmd_info, 1, MODCMD_REQUIRE_REGCHAN, {{"flags", "+nolog,+joinable"}});
    modcmd_add_command(module, "seen", cmd_seen, 2, MODCMD_REQUIRE_REGCHAN, {{"flags", "+nolog,+joinable"}});
    modcmd_add_command(module, "names", cmd_names, 1, MODCMD_REQUIRE_REGCHAN, {{"flags", "+nolog,+joinable"}});
    modcmd_add_command(module, "peek", cmd_peek, 1, MODCMD_REQUIRE_REGCHAN, {{"access", "op"}, {"flags", "+nolog"}});
    modcmd_add_command(module, "events", cmd_events, 1, MODCMD_REQUIRE_REGCHAN,
                       {{"flags", "+nolog"}, {"access", "350"}});
    modcmd_add_command(module, "netinfo", cmd_netinfo, 1, 0, {{"flags", "+nolog"}});
    modcmd_add_command(module, "ircops", cmd_ircops, 1, 0, {{"flags", "+nolog"}});
    modcmd_add_command(module, "helpers", cmd_helpers, 1, 0, {{"flags", "+nolog"}});
    modcmd_add_command(module, "staff", cmd_staff, 1, 0, {{"flags", "+nolog"}});
    modcmd_add_command(module, "say", cmd_say, 2, 0, {{"flags", "+oper,+acceptchan"}});
    modcmd_add_command(module, "emote", cmd_emote, 2, 0, {{"flags", "+oper,+acceptchan"}});
    modcmd_add_command(module, "search", cmd_search, 3, 0, {{"flags", "+nolog,+helping"}});
    modcmd_add_command(module, "unvisited", cmd_unvisited, 1, 0, {{"flags", "+nolog,+helping"}});
    register_message_table(msgtab);
}
