// The operator service's commands on channels: bans and modes (BAN, UNBAN,
// CLEARBANS, CLEARMODES, MODE), operator and voice status (OP, DEOP, OPALL,
// DEOPALL, VOICEALL, DEVOICEALL), kicks (KICK, KICKBAN, KICKALL,
// KICKBANALL), the bot's presence (INVITE, INVITEME, JOIN, PART) and
// CHANINFO. Every change goes out in the operator bot's name.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/badwords.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/settings.h"
#include "irc/protocol_module.h"

namespace {

// The CHANINFO timestamp, topic and ban texts go through strftime first, which turns "%%s" into
// "%s"; that "%s" is then filled with the arguments given when the line is sent.
const message_entry msgtab[] = {
    {"OSMSG_LEVEL_TOO_LOW", "You lack sufficient access to use this command."},
    {"OSMSG_INVALID_IRCMASK", "$b%s$b is an invalid IRC hostmask."},
    {"OSMSG_ADDED_BAN", "I have banned $b%s$b from $b%s$b."},
    {"OSMSG_UNBAN_DONE", "Ban(s) removed from channel %s."},
    {"OSMSG_CLEARBANS_DONE", "Cleared all bans from channel $b%s$b."},
    {"OSMSG_NO_CHANNEL_MODES", "Channel $b%s$b had no modes to clear."},
    {"OSMSG_CLEARMODES_DONE", "Cleared all modes from channel $b%s$b."},
    {"OSMSG_MODE_SET", "I have set the modes for $b%s$b."},
    {"OSMSG_OP_DONE", "Opped the requested lusers."},
    {"OSMSG_DEOP_DONE", "Deopped the requested lusers."},
    {"OSMSG_OPALL_DONE", "Opped everyone on $b%s$b."},
    {"OSMSG_DEOPALL_DONE", "Deopped everyone on $b%s$b."},
    {"OSMSG_CHANNEL_VOICED", "All users on %s voiced."},
    {"OSMSG_CHANNEL_DEVOICED", "All voiced users on %s de-voiced."},
    {"OSMSG_NOT_ON_CHANNEL", "$b%s$b does not seem to be on $b%s$b."},
    {"OSMSG_KICKALL_DONE", "I have cleared out %s."},
    {"OSMSG_ALREADY_THERE", "You are already in $b%s$b."},
    {"OSMSG_NO_DEBUG_CHANNEL", "No debug channel has been configured."},
    {"OSMSG_INVITE_DONE", "Invited $b%s$b to $b%s$b."},
    {"OSMSG_ALREADY_JOINED", "I am already in $b%s$b."},
    {"OSMSG_JOIN_DONE", "I have joined $b%s$b."},
    {"OSMSG_LEAVING", "Leaving $b%s$b."},
    {"OSMSG_CHANINFO_HEADER", "%s Information"},
    {"OSMSG_CHANINFO_TIMESTAMP", "Created on: %a %b %d %H:%M:%S %Y (%s)"},
    {"OSMSG_CHANINFO_MODES", "Modes: %s"},
    {"OSMSG_CHANINFO_MODES_BADWORD", "Modes: %s; bad-word channel"},
    {"OSMSG_CHANINFO_TOPIC", "Topic (set by %%s, %a %b %d %H:%M:%S %Y): %%s"},
    {"OSMSG_CHANINFO_TOPIC_UNKNOWN", "Topic: (none / not gathered)"},
    {"OSMSG_CHANINFO_BAN_COUNT", "Bans (%d):"},
    {"OSMSG_CHANINFO_BAN", "%%s by %%s (%a %b %d %H:%M:%S %Y)"},
    {"OSMSG_CHANINFO_MANY_USERS", "%d users (\"/msg $S %s %s users\" for the list)"},
    {"OSMSG_CHANINFO_USER_COUNT", "Users (%d):"},
};

// Every reply and mode change is sent as the bot of the service that owns the binding.
irc_user* bot_of(modcmd_binding* cmd) { return cmd->service->bot; }

// Joins argv[first] to argv[argc - 1] with join_words; an empty string when first is past the end.
std::string words_from(unsigned argc, const std::string_view* argv, unsigned first)
{
    if (first >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + first, argc - first));
}

// Nothing is sent when the change adds no mode, removes no mode and has no entries, for example
// CLEARBANS on a channel without bans.
void announce_if_any(irc_user* bot, irc_channel* channel, const mode_change& change)
{
    if (change.add || change.remove || change.count())
        announce_channel_modes(bot, channel, change);
}

// --- Modes and bans ---

int cmd_ban(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    std::string mask;
    // A valid full mask is used as it is given, with no rank check; otherwise the word is taken as
    // a nick.
    if (full_mask_is_valid(argv[1]))
        mask = std::string(argv[1]);
    else if (irc_user* target = find_user(argv[1])) {
        // A nick whose user outranks the caller is refused; otherwise generate_mask(target, 0)
        // builds the mask.
        if (ruvuzo_outranks(target, user)) {
            message_user(user, bot, "OSMSG_LEVEL_TOO_LOW");
            return 0;
        }
        mask = generate_mask(target, 0);
    } else {
        message_user(user, bot, "OSMSG_INVALID_IRCMASK", {argv[1]});
        return 0;
    }
    // Sized for the one ban entry.
    mode_change change = mode_change_new(1);
    change.add_ban_change(mask, false);
    announce_channel_modes(bot, channel, change);
    message_user(user, bot, "OSMSG_ADDED_BAN", {mask, channel->name});
    return 1;
}

int cmd_unban(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    mode_change change = mode_change_new(1);
    // The mask is removed exactly as typed, with no validation or lookup; the reply is sent either
    // way.
    change.add_ban_change(argv[1], true);
    announce_channel_modes(bot_of(cmd), channel, change);
    message_user(user, bot_of(cmd), "OSMSG_UNBAN_DONE", {channel->name});
    return 1;
}

int cmd_clearbans(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // One removal entry for each ban on the channel.
    mode_change change = mode_change_new(channel->bans.size());
    for (const chan_ban& b : channel->bans)
        change.add_ban_change(b.mask, true);
    // The reply uses a copy of the name taken before the change is applied, not the channel's
    // field afterwards.
    std::string name = channel->name;
    announce_if_any(bot_of(cmd), channel, change);
    message_user(user, bot_of(cmd), "OSMSG_CLEARBANS_DONE", {name});
    return 1;
}

int cmd_clearmodes(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // modes == 0 means there is nothing to clear, and the command reports failure.
    if (!channel->modes) {
        message_user(user, bot_of(cmd), "OSMSG_NO_CHANNEL_MODES", {channel->name});
        return 0;
    }
    mode_change change = mode_change_new(0);
    // Only the simple mode bits are removed; bans and member status are left alone.
    change.remove = channel->modes;
    // When a key is set, the current key goes with the removal.
    if (channel->modes & MODE_KEY)
        change.new_key = channel->key;
    announce_channel_modes(bot_of(cmd), channel, change);
    message_user(user, bot_of(cmd), "OSMSG_CLEARMODES_DONE", {channel->name});
    return 1;
}

int cmd_mode(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    // The words after the command; a minimum argc of 2 guarantees at least one.
    std::span<const std::string_view> words(argv + 1, argc - 1);
    if (!change_channel_modes(bot_of(cmd), channel, words, MODE_ALLOW_LISTS | MODE_KEY_FREE | MODE_ANNOUNCE)) {
        // On failure the whole joined mode text is echoed back.
        message_user(user, bot_of(cmd), "MSG_INVALID_MODES", {join_words(words)});
        return 0;
    }
    message_user(user, bot_of(cmd), "OSMSG_MODE_SET", {channel->name});
    return 1;
}

// OP and DEOP: one entry for each word naming an eligible member.
int op_or_deop(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
               bool op)
{
    // Sized for one entry per word, the most the loop can add.
    mode_change change = mode_change_new(argc - 1);
    for (unsigned i = 1; i < argc; ++i) {
        irc_user* target = find_user(argv[i]);
        // Unknown nicks are skipped silently. DEOP also skips services and users who outrank the
        // caller; OP has no rank check.
        if (!target || (!op && ((target->modes & UMODE_SERVICE) || ruvuzo_outranks(target, user))))
            continue;
        chan_member* m = find_member(channel, target);
        // Non-members and members already in the requested state are skipped, so OP on someone who
        // is already opped adds nothing.
        if (!m || bool(m->modes & MEMBER_OP) == op)
            continue;
        bool already = false;   // a nick named twice gets one entry
        for (const auto& e : change.entries)
            already |= e.member == m;
        if (!already)
            change.add_member_change(m, op ? MCP_OP : (MCP_OP | MCP_REMOVE));
    }
    announce_if_any(bot_of(cmd), channel, change);
    // The reply is sent even when no entry was added.
    message_user(user, bot_of(cmd), op ? "OSMSG_OP_DONE" : "OSMSG_DEOP_DONE");
    return 1;
}

int cmd_op(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return op_or_deop(user, channel, argc, argv, cmd, true);
}

int cmd_deop(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return op_or_deop(user, channel, argc, argv, cmd, false);
}

// The *ALL commands: one entry per member that `pick` selects, in member
// order.
template <class Pick>
int change_all(irc_user* user, irc_channel* channel, modcmd_binding* cmd, std::uint32_t kind, Pick pick,
               const char* reply)
{
    // The member count is an upper bound on the entries.
    mode_change change = mode_change_new(channel->members.size());
    for (chan_member* m : channel->members)
        if (pick(m))
            change.add_member_change(m, kind);
    std::string name = channel->name;
    announce_if_any(bot_of(cmd), channel, change);
    message_user(user, bot_of(cmd), reply, {name});
    return 1;
}

int cmd_opall(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // Only members without op are picked.
    return change_all(user, channel, cmd, MCP_OP, [](chan_member* m) { return !(m->modes & MEMBER_OP); },
                      "OSMSG_OPALL_DONE");
}

int cmd_deopall(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return change_all(
        user, channel, cmd, MCP_OP | MCP_REMOVE,
        [user](chan_member* m) {
            // Services and users who outrank the caller keep their op.
            return (m->modes & MEMBER_OP) && !(m->user->modes & UMODE_SERVICE) && !ruvuzo_outranks(m->user, user);
        },
        "OSMSG_DEOPALL_DONE");
}

int cmd_voiceall(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return change_all(
        user, channel, cmd, MCP_VOICE, [](chan_member* m) { return !(m->modes & (MEMBER_OP | MEMBER_VOICE)); },
        "OSMSG_CHANNEL_VOICED");
}

int cmd_devoiceall(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return change_all(
        user, channel, cmd, MCP_VOICE | MCP_REMOVE,
        [user](chan_member* m) { return (m->modes & MEMBER_VOICE) && !ruvuzo_outranks(m->user, user); },
        "OSMSG_CHANNEL_DEVOICED");
}

// --- Kicks ---

std::string kick_reason(irc_user* user, unsigned argc, const std::string_view* argv, unsigned first)
{
    // Any words from first onward form the reason; otherwise the caller is named, so "KICK bob"
    // from alice gives "Kick requested by alice.".
    if (first < argc)
        return words_from(argc, argv, first);
    return "Kick requested by " + std::string(user->nick()) + ".";
}

// The victim of KICK and KICKBAN, or nullptr after telling the caller.
irc_user* kick_victim(irc_user* user, irc_channel* channel, std::string_view nick, irc_user* bot)
{
    // The checks run in order: the nick exists, the user is on the channel, the user does not
    // outrank the caller. The first that fails sends its message.
    irc_user* victim = find_user(nick);
    if (!victim) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {nick});
        return nullptr;
    }
    if (!find_member(channel, victim)) {
        message_user(user, bot, "OSMSG_NOT_ON_CHANNEL", {victim->nick(), channel->name});
        return nullptr;
    }
    if (ruvuzo_outranks(victim, user)) {
        message_user(user, bot, "OSMSG_LEVEL_TOO_LOW");
        return nullptr;
    }
    return victim;
}

int cmd_kick(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* victim = kick_victim(user, channel, argv[1], bot_of(cmd));
    if (!victim)
        return 0;
    kick_member(victim, channel, bot_of(cmd), kick_reason(user, argc, argv, 2));
    return 1;
}

int cmd_kickban(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* victim = kick_victim(user, channel, argv[1], bot_of(cmd));
    if (!victim)
        return 0;
    // The ban is announced before the kick, so it is already in place when the victim leaves.
    std::string reason = kick_reason(user, argc, argv, 2);
    mode_change change = mode_change_new(1);
    // The same mask form that BAN generates for a nick.
    change.add_ban_change(generate_mask(victim, 0), false);
    announce_channel_modes(bot_of(cmd), channel, change);
    kick_member(victim, channel, bot_of(cmd), reason);
    return 1;
}

int kick_everyone(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
                  bool ban)
{
    irc_user* bot = bot_of(cmd);
    std::string reason = kick_reason(user, argc, argv, 1);
    std::string name = channel->name;
    bool joined = false;
    // Room for the bot's own op and the ban.
    mode_change change = mode_change_new(2);
    // When the bot is not on the channel it joins for this command, and ops itself if the join did
    // not give it op. joined records that it must leave afterwards.
    if (!find_member(channel, bot)) {
        if (chan_member* m = add_member(bot, channel)) {
            joined = true;
            if (!(m->modes & MEMBER_OP))
                change.add_member_change(m, MCP_OP);
        }
    }
    if (ban)
        change.add_ban_change("*!*@*", false);
    announce_if_any(bot, channel, change);

    // Services are spared, and so is every user whose account level is at least the caller's
    // level. Users without an account are always kicked.
    unsigned mine = ruvuzo_level_of(user);
    std::vector<irc_user*> victims;
    std::vector<chan_member*> members;
    // Victims are chosen from a copy of the member list, in reverse member order, and all of them
    // before the first kick.
    for (chan_member* m : channel->members)
        members.push_back(m);
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        irc_user* u = (*it)->user;
        if (u->modes & UMODE_SERVICE)
            continue;
        if (u->account && u->account->ruvuzo_level >= mine)
            continue;
        victims.push_back(u);
    }
    // The bot stays a member throughout, so the channel outlives the kicks.
    for (irc_user* u : victims)
        kick_member(u, channel, bot, reason);
    // The bot leaves only if it joined for this command.
    if (joined)
        remove_member(bot, channel, "My work here is done", false);
    // Uses the name copied before any kick.
    message_user(user, bot, "OSMSG_KICKALL_DONE", {name});
    return 1;
}

int cmd_kickall(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return kick_everyone(user, channel, argc, argv, cmd, false);
}

int cmd_kickbanall(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return kick_everyone(user, channel, argc, argv, cmd, true);
}

// --- Presence of the bot ---

int cmd_invite(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // Only the caller is invited; there is no reply on success.
    if (find_member(channel, user)) {
        message_user(user, bot_of(cmd), "OSMSG_ALREADY_THERE", {channel->name});
        return 0;
    }
    protocol().invite(bot_of(cmd), user, channel);
    return 1;
}

int cmd_inviteme(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    // The target defaults to the caller. The membership test below looks at the caller, even when
    // another user is named.
    irc_user* target = user;
    if (argc > 1) {
        target = find_user(argv[1]);
        if (!target) {
            message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
            return 0;
        }
    }
    irc_channel* debug = ruvuzo_debug_channel();
    if (!debug) {
        message_user(user, bot, "OSMSG_NO_DEBUG_CHANNEL");
        return 0;
    }
    if (find_member(debug, user)) {
        message_user(user, bot, "OSMSG_ALREADY_THERE", {debug->name});
        return 0;
    }
    protocol().invite(bot, target, debug);
    // The caller is told only when someone else was invited.
    if (target != user)
        message_user(user, bot, "OSMSG_INVITE_DONE", {target->nick(), debug->name});
    return 1;
}

int cmd_join(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    if (!channel_name_is_valid(argv[1])) {
        message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
        return 0;
    }
    irc_channel* channel = find_channel(argv[1]);
    // Refused when the bot is already a member.
    if (channel && find_member(channel, bot)) {
        message_user(user, bot, "OSMSG_ALREADY_JOINED", {channel->name});
        return 0;
    }
    if (channel) {
        // On an existing channel the bot is added and, if it did not get op on joining, ops itself
        // with a mode change.
        chan_member* m = add_member(bot, channel);
        if (m && !(m->modes & MEMBER_OP)) {
            mode_change change = mode_change_new(1);
            change.add_member_change(m, MCP_OP);
            announce_channel_modes(bot, channel, change);
        }
    } else {
        // A channel not yet known is created with the current time and empty lists, and the bot
        // joins it as op with no mode change.
        channel = channel_create_or_merge(argv[1], current_time, {}, {});
        if (!channel) {
            message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
            return 0;
        }
        add_member(bot, channel, MEMBER_OP);
    }
    std::string name = channel->name;
    // Asks for the topic; log_unsupported records the case where the protocol cannot.
    log_unsupported("ask for a channel's topic", protocol().topic_query(bot, name));
    message_user(user, bot, "OSMSG_JOIN_DONE", {name});
    return 1;
}

int cmd_part(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    if (!channel_name_is_valid(argv[1])) {
        message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
        return 0;
    }
    irc_channel* channel = find_channel(argv[1]);
    // An unknown channel succeeds without a reply.
    if (!channel)
        return 1;
    if (!find_member(channel, bot)) {
        message_user(user, bot, "OSMSG_NOT_ON_CHANNEL", {bot->nick(), channel->name});
        return 0;
    }
    // The reply goes out before removal and reads the name while the channel is still there. The
    // reason defaults to "Leaving.".
    message_user(user, bot, "OSMSG_LEAVING", {channel->name});
    std::string reason = argc > 2 ? words_from(argc, argv, 2) : std::string("Leaving.");
    remove_member(bot, channel, reason, false);
    return 1;
}

// --- CHANINFO ---

// A message text of the caller's language passed through strftime (UTC or
// local time); at most 512 bytes.
std::string time_format(irc_user* user, const char* key, std::time_t when, bool utc)
{
    const language* lang = nullptr;
    message_account_info info;
    // The caller's language comes from their account; it stays nullptr when the caller has no
    // account or the account cannot be described.
    if (user->account && message_describe_account(user->account, info))
        lang = info.lang;
    const std::string* format = language_message(lang, key);
    // A missing message text gives an empty string.
    if (!format)
        return {};
    struct tm tm;
    if (!(utc ? gmtime_r(&when, &tm) : localtime_r(&when, &tm)))
        std::memset(&tm, 0, sizeof tm);
    char buf[513];
    // strftime needs room for the terminating byte, hence 513. It returns 0 when the output does
    // not fit, and the result is then empty.
    std::size_t n = std::strftime(buf, sizeof buf, format->c_str(), &tm);
    return std::string(buf, n);
}

void send_literal(irc_user* user, irc_user* bot, std::string_view format, msg_args args = {})
{
    message_user_type(MSGT_LITERAL, user, bot, format, args);
}

int cmd_chaninfo(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    message_user(user, bot, "OSMSG_CHANINFO_HEADER", {channel->name});
    // Only "%%" survives as a conversion of the formatted text; a literal
    // text is sent as it stands.
    send_literal(user, bot, "%s", {time_format(user, "OSMSG_CHANINFO_TIMESTAMP", channel->timestamp, true)});
    // The bad-word variant is chosen when the channel is marked as a bad-word channel.
    std::string modes = format_channel_modes(channel);
    message_user(user, bot, ruvuzo_channel_is_bad(channel) ? "OSMSG_CHANINFO_MODES_BADWORD" : "OSMSG_CHANINFO_MODES",
                 {modes});
    // A nonzero topic_time means the topic is known. Creation and topic times are shown in UTC,
    // ban times in local time.
    if (channel->topic_time) {
        std::string format = time_format(user, "OSMSG_CHANINFO_TOPIC", channel->topic_time, true);
        send_literal(user, bot, format, {channel->topic_setter, channel->topic});
    } else {
        log_unsupported("ask for a channel's topic", protocol().topic_query(bot, channel->name));
        message_user(user, bot, "OSMSG_CHANINFO_TOPIC_UNKNOWN");
    }
    if (!channel->bans.empty()) {
        message_user(user, bot, "OSMSG_CHANINFO_BAN_COUNT", {channel->bans.size()});
        for (const chan_ban& b : channel->bans) {
            std::string format = time_format(user, "OSMSG_CHANINFO_BAN", b.set_time, false);
            send_literal(user, bot, format, {b.mask, b.setter});
        }
    }
    // With 50 or more members and no further argument, only the count and a hint are shown, using
    // the command name as typed. With any further argument the full list follows.
    if (argc < 2 && channel->members.size() >= 50) {
        message_user(user, bot, "OSMSG_CHANINFO_MANY_USERS", {channel->members.size(), argv[0], channel->name});
        return 1;
    }
    message_user(user, bot, "OSMSG_CHANINFO_USER_COUNT", {channel->members.size()});
    struct pass {
        const char* format;
        bool (*pick)(const chan_member*);
    };
    // Three passes: ops, then voiced members without op, then the rest. Each member matches
    // exactly one pass, so each member is listed once, grouped by status.
    const pass passes[] = {
        {" @%s (%s@%s)", [](const chan_member* m) { return (m->modes & MEMBER_OP) != 0; }},
        {" +%s (%s@%s)", [](const chan_member* m) { return (m->modes & (MEMBER_OP | MEMBER_VOICE)) == MEMBER_VOICE; }},
        {"  %s (%s@%s)", [](const chan_member* m) { return !(m->modes & (MEMBER_OP | MEMBER_VOICE)); }},
    };
    for (const pass& p : passes)
        for (chan_member* m : channel->members)
            if (p.pick(m))
                send_literal(user, bot, p.format, {m->user->nick(), m->user->ident(), m->user->host()});
    return 1;
}

} // namespace

void ruvuzo_register_channel_commands(modcmd_module* module)
{
    // Commands that act on a channel also take the +acceptchan and +channel flags; INVITEME, JOIN
    // and PART take only +oper.
    const modcmd_option oper = {"flags", "+oper"};
    const modcmd_option oper_channel = {"flags", "+oper,+acceptchan,+channel"};
    struct entry {
        const char* name;
        modcmd_func func;
        unsigned min_argc;
        const char* level;
        bool channel;
    };
    // min_argc counts the command word itself, so 2 means one required argument. Level is the
    // minimum operator level as text.
    const entry entries[] = {
        {"ban", cmd_ban, 2, "100", true},
        {"chaninfo", cmd_chaninfo, 0, "0", true},
        {"clearbans", cmd_clearbans, 0, "300", true},
        {"clearmodes", cmd_clearmodes, 0, "400", true},
        {"deop", cmd_deop, 2, "100", true},
        {"deopall", cmd_deopall, 0, "400", true},
        {"devoiceall", cmd_devoiceall, 0, "300", true},
        {"invite", cmd_invite, 0, "100", true},
        {"kick", cmd_kick, 2, "100", true},
        {"kickall", cmd_kickall, 0, "400", true},
        {"kickban", cmd_kickban, 2, "100", true},
        {"kickbanall", cmd_kickbanall, 0, "450", true},
        {"mode", cmd_mode, 2, "100", true},
        {"op", cmd_op, 2, "100", true},
        {"opall", cmd_opall, 0, "400", true},
        {"unban", cmd_unban, 2, "100", true},
        {"voiceall", cmd_voiceall, 0, "300", true},
        {"inviteme", cmd_inviteme, 0, "100", false},
        {"join", cmd_join, 2, "601", false},
        {"part", cmd_part, 2, "601", false},
    };
    for (const entry& e : entries) {
        if (e.channel)
            modcmd_add_command(module, e.name, e.func, e.min_argc, 0, {{"level", e.level}, oper_channel});
        else
            modcmd_add_command(module, e.name, e.func, e.min_argc, 0, {{"level", e.level}, oper});
    }
    register_message_table(msgtab);
}
