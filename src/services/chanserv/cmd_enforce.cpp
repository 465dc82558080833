// The commands that re-apply a channel's settings by hand: "opchan",
// "resync", "topic", "mode" and "open".
#include <vector>

#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

// Message keys and their format templates for the replies in this file;
// chanserv_register_channel_commands registers the table before adding the commands. $b marks bold
// and the %s slots are filled from the argument lists given to message_user.
const message_entry msgtab[] = {
    {"CSMSG_ALREADY_OPCHANNED", "There has been no net.join since the last opchan in $b%s$b."},
    {"CSMSG_OPCHAN_DONE", "I have (re-)opped myself in $b%s$b."},
    {"CSMSG_RESYNCED_USERS", "Synchronized users in $b%s$b with the userlist."},
    {"CSMSG_NO_TOPIC", "$b%s$b does not have a default topic."},
    {"CSMSG_TOPIC_SET", "Topic is now '%s'."},
    {"CSMSG_TOPICMASK_CONFLICT1",
     "I do not know how to make that topic work with the current topic mask in $b%s$b, which is: %s"},
    {"CSMSG_TOPICMASK_CONFLICT2", "Please make sure your topic at most %d characters and matches the topic mask pattern."},
    {"CSMSG_DEFAULTED_MODES", "Channel modes for $b%s$b are set to their defaults."},
    {"CSMSG_NO_MODES", "$b%s$b does not have any default modes."},
    {"CSMSG_MODES_SET", "Channel modes are now $b%s$b."},
    {"CSMSG_CHANNEL_OPENED", "$b%s$b has been opened."},
};

// Replies come from the bot of the service the command was bound under, and from the channel
// service bot when the binding has no service.
irc_user* bot_of(modcmd_binding* cmd) { return cmd->service ? cmd->service->bot : chanserv_bot(); }

// The caller is below the level option (no entry counts as below).
bool below(chan_registration* reg, irc_user* user, unsigned option)
{
    // A level of 0 turns the option off, so nobody is below it and the caller passes.
    unsigned level = reg->levels[option];
    if (level == 0)
        return false;
    // With the option on, a caller with no access entry is below, and so is one whose access is
    // under the level. For example, level 300 with access 200 gives true, and access 300 gives
    // false.
    chan_user_entry* e = find_channel_access(reg, user->account, true, false);
    return !e || e->access < level;
}

int cmd_opchan(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel->registration;
    // Helpers bypass the one-shot flag. Everyone else is refused until may_opchan is set back to
    // true.
    if (!user_is_helping(user) && !reg->may_opchan) {
        message_user(user, bot, "CSMSG_ALREADY_OPCHANNED", {channel->name});
        return 0;
    }
    // The flag is cleared before the op is sent, so a second call is refused even when no op could
    // be given below.
    reg->may_opchan = false;
    // The op always goes to the channel service bot, not to the bot that replies, and only if that
    // bot is a member of the channel. The success reply is sent in either case.
    if (irc_user* cs = chanserv_bot()) {
        if (chan_member* m = find_member(channel, cs)) {
            mode_change change;
            change.add_member_change(m, MCP_OP);
            announce_channel_modes(cs, channel, change);
        }
    }
    message_user(user, bot, "CSMSG_OPCHAN_DONE", {channel->name});
    return 1;
}

int cmd_resync(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel->registration;
    // Both thresholds are read once and applied to every member.
    unsigned give_ops = reg->levels[LVL_GIVE_OPS];
    unsigned give_voice = reg->levels[LVL_GIVE_VOICE];
    mode_change change;
    for (chan_member* m : channel->members) {
        // Service users keep their modes untouched.
        if (m->user->modes & UMODE_SERVICE)
            continue;
        // Users who are not logged in have no entry and are handled as "no access".
        chan_user_entry* t = m->user->account ? find_true_entry(reg, m->user->account) : nullptr;
        bool op = m->modes & MEMBER_OP;
        bool voice = m->modes & MEMBER_VOICE;
        // A give-ops level of 0 ops everyone. For example, with give_ops 300 and give_voice 200,
        // access 350 is opped, access 100 loses op and voice, and access 250 is deopped and
        // voiced.
        if (give_ops == 0 || (t && t->access >= give_ops)) {
            if (!op)
                change.add_member_change(m, MCP_OP);
        } else if ((t && t->access < give_voice) || (!t && give_voice != 0)) {
            // Op and voice are merged into one removal, so a member holding both loses both in a
            // single change. Nothing is queued when the member has neither.
            std::uint32_t kind = (op ? MCP_OP : 0u) | (voice ? MCP_VOICE : 0u);
            if (kind)
                change.add_member_change(m, MCP_REMOVE | kind);
        } else {
            if (op)
                change.add_member_change(m, MCP_REMOVE | MCP_OP);
            if (!voice)
                change.add_member_change(m, MCP_VOICE);
        }
    }
    // Modes are only sent when at least one member needed a change, but the user is told the
    // channel was synced either way.
    if (change.count())
        announce_channel_modes(bot, channel, change);
    message_user(user, bot, "CSMSG_RESYNCED_USERS", {channel->name});
    return 1;
}

// The topic made from the mask: "\" takes the next character literally and
// the one "*" becomes the text. False for a second "*" or a result that is
// too long.
bool topic_from_mask(std::string_view mask, std::string_view text, std::string& out)
{
    // Only one "*" is allowed; `starred` records that it has been used.
    bool starred = false;
    out.clear();
    for (std::size_t i = 0; i < mask.size(); ++i) {
        char c = mask[i];
        // A trailing "\" has no next character, so it is copied as itself. For example, mask
        // `News: * \*` with text `hi` gives `News: hi *`.
        if (c == '\\' && i + 1 < mask.size()) {
            out += mask[++i];
        } else if (c == '*') {
            if (starred)
                return false;
            starred = true;
            out += text;
        } else {
            out += c;
        }
    }
    // The length is checked only after the whole result is built. For example, a 10-character mask
    // around a 300-character text fails if TOPIC_LEN is under 309.
    return out.size() <= TOPIC_LEN;
}

int cmd_topic(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel->registration;
    // With no argument, the stored default topic is put back, and the stored topic is not changed.
    if (argc < 2) {
        if (!reg->topic) {
            message_user(user, bot, "CSMSG_NO_TOPIC", {channel->name});
            return 0;
        }
        set_topic(channel, bot, *reg->topic, true);
        message_user(user, bot, "CSMSG_TOPIC_SET", {*reg->topic});
        return 1;
    }
    // All words after the command become the topic.
    std::string topic = join_words(std::span<const std::string_view>(argv + 1, argc - 1));
    // A lone "*" asks for an empty topic.
    if (topic == "*")
        topic.clear();
    // The mask only comes into play for callers below the enforce-topic level, and only when
    // topic_is_wrong rejects the text. Other callers set any topic.
    if (below(reg, user, LVL_ENFTOPIC) && topic_is_wrong(reg, topic)) {
        // Without a mask there is no way to fit the text, so the change is refused.
        if (!reg->topic_mask) {
            message_user(user, bot, "CSMSG_TOPIC_LOCKED", {channel->name});
            return 0;
        }
        std::string built;
        if (!topic_from_mask(*reg->topic_mask, topic, built)) {
            message_user(user, bot, "CSMSG_TOPICMASK_CONFLICT1", {channel->name, *reg->topic_mask});
            message_user(user, bot, "CSMSG_TOPICMASK_CONFLICT2", {int(TOPIC_LEN)});
            return 0;
        }
        // The text built from the mask replaces what the caller typed.
        topic = std::move(built);
    }
    set_topic(channel, bot, topic, true);
    // After the topic is set, it is stored as the default when the snarf level is 0 or the
    // caller's access reaches it. The stored copy is taken from channel->topic, not from the local
    // string.
    unsigned snarf = reg->levels[LVL_TOPICSNARF];
    chan_user_entry* e = snarf ? find_channel_access(reg, user->account, true, false) : nullptr;
    if (snarf == 0 || (e && e->access >= snarf))
        reg->topic = channel->topic;
    return 1;
}

int cmd_mode(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel->registration;
    if (argc < 2) {
        // With no argument, the stored mode lock is reapplied. This needs at least one mode to add
        // or remove.
        if (!reg->modes.add && !reg->modes.remove) {
            message_user(user, bot, "CSMSG_NO_MODES", {channel->name});
            return 0;
        }
        announce_channel_modes(bot, channel, reg->modes);
        message_user(user, bot, "CSMSG_DEFAULTED_MODES", {channel->name});
        return 1;
    }
    // The words are kept for parsing and also joined into one string that is echoed back in the
    // replies.
    std::span<const std::string_view> words(argv + 1, argc - 1);
    std::string joined = join_words(words);
    mode_change change;
    if (!parse_channel_modes(channel, words, MODE_KEY_FREE | MODE_NO_REGISTERED, change)) {
        message_user(user, bot, "MSG_INVALID_MODES", {joined});
        return 0;
    }
    // The lock is only checked for callers below the enforce-modes level. Higher callers may set
    // modes that break the lock.
    if (below(reg, user, LVL_ENFMODES) && mode_lock_conflict(reg->modes, change)) {
        message_user(user, bot, "CSMSG_MODE_LOCKED", {format_channel_modes(reg->modes), channel->name});
        return 0;
    }
    announce_channel_modes(bot, channel, change);
    message_user(user, bot, "CSMSG_MODES_SET", {joined});
    return 1;
}

int cmd_open(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel->registration;
    mode_change change;
    // Each ban whose mask matches the calling user, nick included, is put into the change.
    for (const chan_ban& b : channel->bans)
        if (user_matches_glob(*user, b.mask, MATCH_USENICK))
            change.add_ban_change(b.mask, true);
    // Invite-only, key and limit are the modes that keep a user out.
    std::uint32_t clear = MODE_INVITEONLY | MODE_KEY | MODE_LIMIT;
    // Callers below the enforce-modes level cannot clear modes the lock adds. For example, with a
    // lock of +k, only +i and +l are cleared.
    if (below(reg, user, LVL_ENFMODES))
        clear &= ~reg->modes.add;
    // Only modes that are set right now are removed.
    change.remove = clear & channel->modes;
    // Nothing is sent when no mode or ban needs changing. The "opened" reply is sent regardless.
    if (change.remove || change.count())
        announce_channel_modes(bot, channel, change);
    message_user(user, bot, "CSMSG_CHANNEL_OPENED", {channel->name});
    return 1;
}

} // namespace

// Every command here needs only the command word. The option pairs set the default access or the
// template each command inherits.
void chanserv_register_channel_commands(modcmd_module* module)
{
    register_message_table(msgtab);
    modcmd_add_command(module, "opchan", cmd_opchan, 1, MODCMD_REQUIRE_REGCHAN | MODCMD_NEVER_CSUSPEND,
                       {{"access", "1"}});
    modcmd_add_command(module, "resync", cmd_resync, 1, MODCMD_REQUIRE_CHANUSER, {{"access", "master"}});
    modcmd_add_command(module, "topic", cmd_topic, 1, MODCMD_REQUIRE_REGCHAN | MODCMD_NEVER_CSUSPEND,
                       {{"template", "op"}});
    modcmd_add_command(module, "mode", cmd_mode, 1, MODCMD_REQUIRE_REGCHAN, {{"template", "op"}});
    modcmd_add_command(module, "open", cmd_open, 1, MODCMD_REQUIRE_CHANUSER, {{"template", "op"}});
}
