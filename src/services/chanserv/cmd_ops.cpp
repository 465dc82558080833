// Using channel access: "up" and "down" (the caller's own modes),
// "upall" and "downall" (in every channel of the caller's account), "op",
// "deop", "voice" and "devoice" on nicks, "invite" and "inviteme".
#include <vector>

#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/chanserv/chanserv.h"
#include "irc/protocol_module.h"

namespace {

// Lets callers use their channel access: raising or dropping their own op and voice, doing so
// across every channel of their account, changing other members' modes, and inviting. up_mode maps
// an entry's access to the mode "up" would grant, using the registration's give-ops and give-voice
// levels. give_mode and strip_modes wrap a single-member mode_change sent through
// announce_channel_modes. change_members puts all valid nicks into one mode change and reports
// every failure with a single message.
const message_entry msgtab[] = {
    {"CSMSG_ALREADY_DOWN", "You are not opped or voiced in $b%s$b."},
    {"CSMSG_ALREADY_OPPED", "You are already opped in $b%s$b."},
    {"CSMSG_ALREADY_PRESENT", "%s is already in $b%s$b."},
    {"CSMSG_ALREADY_VOICED", "You are already voiced in $b%s$b."},
    {"CSMSG_DEOPPED_USERS", "Deopped users in $b%s$b."},
    {"CSMSG_DEVOICED_USERS", "Devoiced users in $b%s$b."},
    {"CSMSG_GODMODE_UP",
     "You may not use $b%s$b to op yourself unless you are on the user list.  Use the $bop$b command instead."},
    {"CSMSG_INVITED_USER", "Invited $b%s$b to join %s."},
    {"CSMSG_INVITING_YOU", "$b%s$b invites you to join %s."},
    {"CSMSG_INVITING_YOU_REASON", "$b%s$b invites you to join %s: %s"},
    {"CSMSG_LOW_CHANNEL_ACCESS", "You lack sufficient access in %s to use this command."},
    {"CSMSG_OPPED_USERS", "Opped users in $b%s$b."},
    {"CSMSG_PROCESS_FAILED", "$b$C$b could not process some of the nicks you provided."},
    {"CSMSG_VOICED_USERS", "Voiced users in $b%s$b."},
    {"CSMSG_YOU_ALREADY_PRESENT", "You are already in $b%s$b."},
};

// The mode "up" gives the member for the entry: MCP_OP, MCP_VOICE or 0.
std::uint32_t up_mode(const chan_user_entry* e)
{
    // Ops take precedence. With give-ops at 200 and give-voice at 100, access 250 gives MCP_OP,
    // 150 gives MCP_VOICE and 50 gives 0.
    const chan_registration* reg = e->channel;
    if (e->access >= reg->levels[LVL_GIVE_OPS])
        return MCP_OP;
    if (e->access >= reg->levels[LVL_GIVE_VOICE])
        return MCP_VOICE;
    return 0;
}

void give_mode(irc_user* bot, irc_channel* channel, chan_member* m, std::uint32_t kind)
{
    mode_change change = mode_change_new(1);
    change.add_member_change(m, kind);
    announce_channel_modes(bot, channel, change);
}

// Removes every mode the member has; false when there was none.
bool strip_modes(irc_user* bot, irc_channel* channel, chan_member* m)
{
    // Op and voice go in one announced change; a member with both gets
    // MCP_REMOVE|MCP_OP|MCP_VOICE.
    std::uint32_t kind = 0;
    if (m->modes & MEMBER_OP)
        kind |= MCP_OP;
    if (m->modes & MEMBER_VOICE)
        kind |= MCP_VOICE;
    if (!kind)
        return false;
    give_mode(bot, channel, m, MCP_REMOVE | kind);
    return true;
}

int cmd_up(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_member* m = find_member(channel, user);
    if (!m) {
        message_user(user, bot, "MSG_CHANNEL_ABSENT", {channel->name});
        return 0;
    }
    // Only an entry from find_true_entry counts; without one, the caller is pointed to the op
    // command.
    chan_user_entry* e = find_true_entry(channel->registration, user->account);
    if (!e) {
        message_user(user, bot, "CSMSG_GODMODE_UP", {argv[0]});
        return 0;
    }
    std::uint32_t kind = up_mode(e);
    if (!kind) {
        message_user(user, bot, "CSMSG_NO_ACCESS");
        return 0;
    }
    // Only the mode up_mode picks is tested, so an opped caller entitled only to voice is voiced
    // as well.
    bool has = m->modes & (kind == MCP_OP ? MEMBER_OP : MEMBER_VOICE);
    if (has) {
        message_user(user, bot, kind == MCP_OP ? "CSMSG_ALREADY_OPPED" : "CSMSG_ALREADY_VOICED", {channel->name});
        return 0;
    }
    give_mode(bot, channel, m, kind);
    return 1;
}

int cmd_down(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_member* m = find_member(channel, user);
    if (!m) {
        message_user(user, bot, "MSG_CHANNEL_ABSENT", {channel->name});
        return 0;
    }
    if (!strip_modes(bot, channel, m)) {
        message_user(user, bot, "CSMSG_ALREADY_DOWN", {channel->name});
        return 0;
    }
    return 1;
}

// "upall" and "downall": every unsuspended entry of the caller's account in
// an unsuspended registration whose channel the caller is in.
int every_channel(irc_user* user, modcmd_binding* cmd, bool up)
{
    irc_user* bot = cmd->service->bot;
    // Nothing is sent when the caller has no account.
    if (!user->account)
        return 0;
    // Entries are gathered before any mode is sent. Suspended entries, suspended registrations and
    // registrations with no live channel are skipped.
    std::vector<chan_user_entry*> entries;
    for (chan_user_entry* e = user->account->channels; e; e = e->next_in_account)
        if (!(e->flags & USER_SUSPENDED) && !e->channel->has(CHANNEL_SUSPENDED) && e->channel->channel)
            entries.push_back(e);
    for (chan_user_entry* e : entries) {
        irc_channel* channel = e->channel->channel;
        chan_member* m = find_member(channel, user);
        if (!m)
            continue;
        // downall strips op and voice whatever the entry's level. upall grants only up_mode's
        // choice and skips members who already have it.
        if (!up) {
            strip_modes(bot, channel, m);
            continue;
        }
        std::uint32_t kind = up_mode(e);
        if (kind && !(m->modes & (kind == MCP_OP ? MEMBER_OP : MEMBER_VOICE)))
            give_mode(bot, channel, m, kind);
    }
    return 1;
}

int cmd_upall(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return every_channel(user, cmd, true);
}

int cmd_downall(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return every_channel(user, cmd, false);
}

// The order must match the replies table in change_members, which is indexed by int(action).
enum class member_action { op, deop, voice, devoice };

int change_members(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
                   member_action action)
{
    irc_user* bot = cmd->service->bot;
    // Refusals come from the ChanServ bot when one exists, otherwise from the binding's bot.
    irc_user* cs = chanserv_bot() ? chanserv_bot() : bot;
    chan_registration* reg = channel->registration;
    // For example, deop becomes MCP_OP|MCP_REMOVE and voice becomes MCP_VOICE.
    std::uint32_t kind = (action == member_action::op || action == member_action::deop) ? MCP_OP : MCP_VOICE;
    if (action == member_action::deop || action == member_action::devoice)
        kind |= MCP_REMOVE;
    // The change is sized by argc, which covers the argc - 1 nicks.
    mode_change change = mode_change_new(argc);
    bool failed = false;
    // A nick is only flagged as failed and skipped when it is unknown, not a member, or refused by
    // op_allowed. The same applies to deopping a service bot or a protected user. The other nicks
    // still change. Protection is checked only on a registered channel.
    for (unsigned i = 1; i < argc; ++i) {
        irc_user* victim = find_user(argv[i]);
        chan_member* m = victim ? find_member(channel, victim) : nullptr;
        if (!m) {
            failed = true;
            continue;
        }
        if (action == member_action::op && !op_allowed(user, channel, victim, bot)) {
            failed = true;
            continue;
        }
        if (action == member_action::deop) {
            if (is_service_bot(victim)) {
                message_user(user, cs, "MSG_SERVICE_IMMUNE", {victim->nick()});
                failed = true;
                continue;
            }
            if (reg && protect_check(victim, user, reg)) {
                message_user(user, cs, "CSMSG_USER_PROTECTED");
                failed = true;
                continue;
            }
        }
        change.add_member_change(m, kind);
    }
    if (failed)
        message_user(user, bot, "CSMSG_PROCESS_FAILED");
    // If every nick failed, nothing is announced and the command returns 0 after the failure
    // message.
    if (!change.count())
        return 0;
    announce_channel_modes(bot, channel, change);
    static const char* const replies[] = {"CSMSG_OPPED_USERS", "CSMSG_DEOPPED_USERS", "CSMSG_VOICED_USERS",
                                          "CSMSG_DEVOICED_USERS"};
    message_user(user, bot, replies[int(action)], {channel->name});
    return 1;
}

int cmd_op(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return change_members(u, c, argc, argv, cmd, member_action::op);
}
int cmd_deop(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return change_members(u, c, argc, argv, cmd, member_action::deop);
}
int cmd_voice(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return change_members(u, c, argc, argv, cmd, member_action::voice);
}
int cmd_devoice(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return change_members(u, c, argc, argv, cmd, member_action::devoice);
}

int cmd_invite(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    irc_user* cs = chanserv_bot() ? chanserv_bot() : bot;
    irc_user* target = user;
    if (argc > 1) {
        target = find_user(argv[1]);
        if (!target) {
            message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
            return 0;
        }
    }
    // The presence reply repeats the nick as typed, or the caller's nick when none was given.
    if (find_member(channel, target)) {
        message_user(user, bot, "CSMSG_ALREADY_PRESENT", {argc > 1 ? argv[1] : user->nick(), channel->name});
        return 0;
    }
    // Inviting someone else first sends them a notice, with the words from argv[2] on as the
    // reason if given. "invite" with no argument sends neither a notice nor a confirmation.
    if (target != user) {
        if (argc > 2) {
            std::string reason = join_words(std::span<const std::string_view>(argv + 2, argc - 2));
            message_user(target, cs, "CSMSG_INVITING_YOU_REASON", {user->nick(), channel->name, reason});
        } else {
            message_user(target, cs, "CSMSG_INVITING_YOU", {user->nick(), channel->name});
        }
    }
    protocol().invite(cs, target, channel);
    if (argc > 1)
        message_user(user, bot, "CSMSG_INVITED_USER", {target->nick(), channel->name});
    return 1;
}

int cmd_inviteme(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    irc_user* cs = chanserv_bot() ? chanserv_bot() : bot;
    if (find_member(channel, user)) {
        message_user(user, bot, "CSMSG_YOU_ALREADY_PRESENT", {channel->name});
        return 0;
    }
    chan_registration* reg = channel->registration;
    // With no registration or an inviteme level of 0, anyone not yet present is invited. Otherwise
    // the caller's entry must reach that level.
    unsigned level = reg ? reg->levels[LVL_INVITEME] : 0;
    chan_user_entry* e = reg ? find_channel_access(reg, user->account, true, false) : nullptr;
    if (level && !(e && e->access >= level)) {
        message_user(user, bot, "CSMSG_LOW_CHANNEL_ACCESS", {channel->name});
        return 0;
    }
    protocol().invite(cs, user, channel);
    return 1;
}

} // namespace

void chanserv_register_ops_commands(modcmd_module* module)
{
    // op, deop, voice, devoice, invite and inviteme require only a channel, which is why
    // change_members and cmd_inviteme test reg for null.
    modcmd_add_command(module, "up", cmd_up, 1, MODCMD_REQUIRE_CHANUSER);
    modcmd_add_command(module, "down", cmd_down, 1, MODCMD_REQUIRE_REGCHAN);
    modcmd_add_command(module, "upall", cmd_upall, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "downall", cmd_downall, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "op", cmd_op, 2, MODCMD_REQUIRE_CHANNEL, {{"access", "op"}});
    modcmd_add_command(module, "deop", cmd_deop, 2, MODCMD_REQUIRE_CHANNEL, {{"template", "op"}});
    modcmd_add_command(module, "voice", cmd_voice, 2, MODCMD_REQUIRE_CHANNEL, {{"template", "op"}});
    modcmd_add_command(module, "devoice", cmd_devoice, 2, MODCMD_REQUIRE_CHANNEL, {{"template", "op"}});
    modcmd_add_command(module, "invite", cmd_invite, 1, MODCMD_REQUIRE_CHANNEL, {{"access", "master"}});
    modcmd_add_command(module, "inviteme", cmd_inviteme, 1, MODCMD_REQUIRE_CHANNEL, {{"access", "1"}});
    register_message_table(msgtab);
}
