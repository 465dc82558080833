// The operator service's commands on users: WHOIS, and CLONE with its
// subcommands (ADD, REMOVE, JOIN, PART, OP, SAY) for pseudo-users of the
// services server.
#include <string>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/reserve.h"
#include "services/ruvuzo/ruvuzo.h"
#include "irc/protocol_module.h"

namespace {

// Replies keyed for message_user; each call's arguments follow the placeholders in order.
const message_entry msgtab[] = {
    {"OSMSG_WHOIS_NICK", "Nick    : %s"},
    {"OSMSG_WHOIS_HOST", "Host    : %s@%s"},
    {"OSMSG_WHOIS_FAKEHOST", "Fakehost: %s"},
    {"OSMSG_WHOIS_IP", "Real IP : %s"},
    {"OSMSG_WHOIS_MODES", "Modes   : +%s "},
    {"OSMSG_WHOIS_INFO", "Info    : %s"},
    {"OSMSG_WHOIS_SERVER", "Server  : %s"},
    {"OSMSG_WHOIS_ACCOUNT", "Account : %s"},
    {"OSMSG_WHOIS_NICK_AGE", "Nick Age: %s"},
    {"OSMSG_WHOIS_HIDECHANS", "Channel list omitted for your sanity."},
    {"OSMSG_WHOIS_CHANNELS", "Channels: %s"},
    {"OSMSG_CLONE_EXISTS", "Nick $b%s$b is already in use."},
    {"OSMSG_NOT_A_HOSTMASK", "The hostmask must be in user@host form."},
    {"OSMSG_CLONE_ADDED", "Added clone $b%s$b."},
    {"OSMSG_CLONE_FAILED", "Unable to add user $b%s$b."},
    {"OSMSG_NOT_A_CLONE", "Har har.  $b%s$b isn't a clone."},
    {"OSMSG_CLONE_REMOVED", "Removed clone $b%s$b."},
    {"OSMSG_CLONE_JOINED", "$b%s$b has joined $b%s$b."},
    {"OSMSG_CLONE_PARTED", "$b%s$b has left $b%s$b."},
    {"OSMSG_NOT_ON_CHANNEL", "$b%s$b does not seem to be on $b%s$b."},
    {"OSMSG_OPS_GIVEN", "I have given ops in $b%s$b to $b%s$b."},
    {"OSMSG_CLONE_SAID", "$b%s$b has spoken to $b%s$b."},
    {"OSMSG_UNKNOWN_SUBCOMMAND", "$b%s$b is not a valid subcommand of $b%s$b."},
};

// Joins argv[first] through argv[argc-1]; for example, argc 6 and first 4 join argv[4] and
// argv[5]. An empty string comes back when first is past the end.
std::string words_from(unsigned argc, const std::string_view* argv, unsigned first)
{
    if (first >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + first, argc - first));
}

// WHOIS's channel lines are cut to what one reply line can carry.
constexpr unsigned WHOIS_MAX_WIDTH = 450;

// The length of the channel line's text around the list, in the caller's
// language.
std::size_t whois_channels_prefix(irc_user* user)
{
    // Measures the channel line's fixed text by formatting it around an empty list. The account's
    // language is used when its description succeeds, otherwise the default (nullptr) is used. For
    // example, "Channels: %s" gives "Channels: ", whose length is 10. A missing format or a
    // formatting failure counts as 0.
    message_account_info info;
    const language* lang = nullptr;
    if (user->account && message_describe_account(user->account, info))
        lang = info.lang;
    const std::string* format = language_message(lang, "OSMSG_WHOIS_CHANNELS");
    std::string text;
    if (!format || !msg_format(text, *format, {std::string_view()}))
        return 0;
    return text.size();
}

int cmd_whois(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // Registration requires two arguments, so argv[1] always exists here.
    irc_user* target = find_user(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    message_user(user, bot, "OSMSG_WHOIS_NICK", {target->nick()});
    message_user(user, bot, "OSMSG_WHOIS_HOST", {target->ident(), target->host()});
    if (!target->fake_host().empty())
        message_user(user, bot, "OSMSG_WHOIS_FAKEHOST", {target->fake_host()});
    message_user(user, bot, "OSMSG_WHOIS_IP", {ip_to_string(target->address)});
    std::string modes;
    // The order of this table sets the order of letters in the reply.
    const std::pair<std::uint32_t, char> letters[] = {
        {UMODE_INVISIBLE, 'i'}, {UMODE_WALLOP, 'w'}, {UMODE_OPER, 'o'},  {UMODE_GLOBAL, 'g'},
        {UMODE_SERVNOTICE, 's'}, {UMODE_HELPER, 'h'}, {UMODE_SERVICE, 'k'}, {UMODE_DEAF, 'd'},
    };
    for (auto [bit, letter] : letters)
        if (target->modes & bit)
            modes += letter;
    // Appended after all letters: an invisible, wallops user who is gagged shows "iw (gagged)".
    if (target->modes & UMODE_GAGGED)
        modes += " (gagged)";
    if (target->modes & UMODE_REGISTERING)
        modes += " (registered account)";
    // With no letters and no notes, the modes line is left out entirely.
    if (!modes.empty())
        message_user(user, bot, "OSMSG_WHOIS_MODES", {modes});
    message_user(user, bot, "OSMSG_WHOIS_INFO", {target->description()});
    message_user(user, bot, "OSMSG_WHOIS_SERVER", {target->server ? std::string_view(target->server->name) : "*"});
    if (target->account)
        message_user(user, bot, "OSMSG_WHOIS_ACCOUNT", {target->account->name()});
    else
        message_user(user, bot, "OSMSG_WHOIS_ACCOUNT", {"Not authenticated"});
    message_user(user, bot, "OSMSG_WHOIS_NICK_AGE",
                 {format_interval(std::int64_t(current_time) - std::int64_t(target->timestamp), user->account)});
    // Past 50 channels only the notice is sent, and no channel lines follow.
    if (target->channels.size() > 50) {
        message_user(user, bot, "OSMSG_WHOIS_HIDECHANS");
        return 1;
    }
    // An unset (0) screen width, or one above the cap, becomes WHOIS_MAX_WIDTH.
    unsigned width = user->account ? user->account->screen_width : 0;
    if (width == 0 || width > WHOIS_MAX_WIDTH)
        width = WHOIS_MAX_WIDTH;
    // The width holds the whole reply, the message's own text included:
    // a list filled to the width alone would be cut at the end, and its
    // last channel lost.
    std::size_t prefix = whois_channels_prefix(user);
    // For example, 450 - 10 leaves 440 for the list. If the prefix fills the width, width becomes
    // 0 and every channel goes on its own line.
    width = prefix < width ? width - static_cast<unsigned>(prefix) : 0;
    std::string line;
    for (chan_member* m : target->channels) {
        const std::string& name = m->channel->name;
        // The 4 leaves room for the up to two status marks and the space appended with the name.
        // The check runs only when line is non-empty, so a name longer than the width still goes
        // out alone rather than being dropped.
        if (!line.empty() && name.size() + line.size() + 4 > width) {
            message_user(user, bot, "OSMSG_WHOIS_CHANNELS", {line});
            line.clear();
        }
        // Op is written before voice, giving "@+#chan" for a member with both.
        if (m->modes & MEMBER_OP)
            line += '@';
        if (m->modes & MEMBER_VOICE)
            line += '+';
        line += name;
        line += ' ';
    }
    if (!line.empty())
        message_user(user, bot, "OSMSG_WHOIS_CHANNELS", {line});
    return 1;
}

// --- CLONE ---

int missing(irc_user* user, irc_user* bot, std::string_view word, modcmd_binding* cmd)
{
    // Always returns 0, so callers can return its result directly as a failure.
    message_user(user, bot, "MSG_MISSING_PARAMS", {word});
    help_for_binding(user, bot, cmd);
    return 0;
}

int clone_add(irc_user* user, irc_user* bot, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    // "clone add <nick> <user@host> <info…>" fills argv[0] to argv[4], so at least one info word
    // is required.
    if (argc < 5)
        return missing(user, bot, argv[1], cmd);
    std::string_view nick = argv[2];
    if (find_user(nick)) {
        message_user(user, bot, "OSMSG_CLONE_EXISTS", {nick});
        return 0;
    }
    std::string_view mask = argv[3];
    // The split is at the first '@': "a@b@c" gives ident "a" and host "b@c", which
    // pseudo_host_is_valid then judges.
    std::size_t at = mask.find('@');
    if (at == std::string_view::npos || !pseudo_ident_is_valid(mask.substr(0, at)) ||
        !pseudo_host_is_valid(mask.substr(at + 1))) {
        message_user(user, bot, "OSMSG_NOT_A_HOSTMASK");
        return 0;
    }
    // An invalid nick and a failed creation get the same OSMSG_CLONE_FAILED reply.
    irc_user* clone = nick_is_valid(nick)
        ? create_clone_user(nick, mask.substr(0, at), mask.substr(at + 1), words_from(argc, argv, 4))
        : nullptr;
    if (!clone) {
        message_user(user, bot, "OSMSG_CLONE_FAILED", {nick});
        return 0;
    }
    message_user(user, bot, "OSMSG_CLONE_ADDED", {clone->nick()});
    return 1;
}

// The channel of PART and OP with the clone in it, or nullptr after telling
// the caller.
irc_channel* clone_channel(irc_user* user, irc_user* bot, irc_user* clone, std::string_view name)
{
    // The unknown-channel and not-a-member cases get distinct replies; only a channel holding the
    // clone is returned.
    irc_channel* channel = find_channel(name);
    if (!channel) {
        message_user(user, bot, "MSG_CHANNEL_UNKNOWN", {name});
        return nullptr;
    }
    if (!find_member(channel, clone)) {
        message_user(user, bot, "OSMSG_NOT_ON_CHANNEL", {clone->nick(), channel->name});
        return nullptr;
    }
    return channel;
}

int cmd_clone(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string_view sub = argv[1];
    // ADD is handled before the lookup below, because its nick must not exist yet. Registration
    // guarantees argv[2].
    if (fold_equal(sub, "add"))
        return clone_add(user, bot, argc, argv, cmd);
    irc_user* clone = find_user(argv[2]);
    if (!clone) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[2]});
        return 0;
    }
    // Only local users without the service mode count as clones, which rules out remote users and
    // the service bots.
    if (!is_local_user(clone) || (clone->modes & UMODE_SERVICE)) {
        message_user(user, bot, "OSMSG_NOT_A_CLONE", {clone->nick()});
        return 0;
    }
    if (fold_equal(sub, "remove")) {
        // The nick is copied before removal, and the reply uses this copy instead of clone.
        std::string nick(clone->nick());
        // Without reason words the reason becomes "<nick> has no reason.".
        std::string reason = argc > 3 ? words_from(argc, argv, 3) : nick + " has no reason.";
        remove_user(clone, nullptr, true, reason);
        message_user(user, bot, "OSMSG_CLONE_REMOVED", {nick});
        return 1;
    }
    // JOIN, PART, OP and SAY all need argv[3]. This check also comes before the unknown-subcommand
    // reply, so "clone foo x" is answered with missing parameters.
    if (argc < 4)
        return missing(user, bot, sub, cmd);
    if (fold_equal(sub, "join")) {
        irc_channel* channel = find_channel(argv[3]);
        if (!channel) {
            if (!channel_name_is_valid(argv[3])) {
                message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
                return 0;
            }
            // A channel that does not exist yet is created with the current time and empty extra
            // arguments.
            channel = channel_create_or_merge(argv[3], current_time, {}, {});
        }
        // A failed creation or a failed add_member is reported as an unknown channel.
        if (!channel || !add_member(clone, channel)) {
            message_user(user, bot, "MSG_CHANNEL_UNKNOWN", {argv[3]});
            return 0;
        }
        message_user(user, bot, "OSMSG_CLONE_JOINED", {clone->nick(), channel->name});
        return 1;
    }
    if (fold_equal(sub, "part")) {
        irc_channel* channel = clone_channel(user, bot, clone, argv[3]);
        if (!channel)
            return 0;
        // The reply is sent before remove_member, while the clone is still a member of the channel
        // whose name it reads.
        message_user(user, bot, "OSMSG_CLONE_PARTED", {clone->nick(), channel->name});
        remove_member(clone, channel, "Leaving.", false);
        return 1;
    }
    if (fold_equal(sub, "op")) {
        irc_channel* channel = clone_channel(user, bot, clone, argv[3]);
        if (!channel)
            return 0;
        chan_member* m = find_member(channel, clone);
        // A one-entry change opping the clone, announced as coming from the service bot.
        mode_change change = mode_change_new(1);
        change.add_member_change(m, MCP_OP);
        announce_channel_modes(bot, channel, change);
        message_user(user, bot, "OSMSG_OPS_GIVEN", {channel->name, clone->nick()});
        return 1;
    }
    // SAY needs text in argv[4]. With exactly four words any remaining subcommand, unknown ones
    // included, gets the missing-parameters reply.
    if (argc == 4)
        return missing(user, bot, sub, cmd);
    if (fold_equal(sub, "say")) {
        // argv[3] is passed on as the target unchecked; it may be a channel or a nick.
        protocol().privmsg(clone->nick(), argv[3], words_from(argc, argv, 4));
        message_user(user, bot, "OSMSG_CLONE_SAID", {clone->nick(), argv[3]});
        return 1;
    }
    message_user(user, bot, "OSMSG_UNKNOWN_SUBCOMMAND", {sub, argv[0]});
    return 0;
}

} // namespace

void ruvuzo_register_user_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    // WHOIS requires at least two words and level 0; CLONE requires three words and level 999.
    // Both carry the +oper flag.
    modcmd_add_command(module, "whois", cmd_whois, 2, 0, {{"level", "0"}, oper});
    modcmd_add_command(module, "clone", cmd_clone, 3, 0, {{"level", "999"}, oper});
    register_message_table(msgtab);
}
