// Channel activity warnings: channels whose creation is announced to the
// operators; WARN, UNWARN, STATS WARN and the "chanwarn" section.
#include <string>

#include "core/saxdb.h"
#include "framework/global_notice.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/ruvuzo.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

const message_entry msgtab[] = {
    {"OSMSG_NEED_CHANNEL", "You must specify a channel for $b%s$b."},
    {"OSMSG_WARN_EXISTS", "Channel activity warning for $b%s$b already exists."},
    {"OSMSG_WARN_ADDED", "Added channel activity warning for $b%s$b (%s)"},
    {"OSMSG_WARN_DELETED", "Removed channel activity warning for $b%s$b"},
    {"OSMSG_WARN_NOEXIST", "Channel activity warning for $b%s$b does not exist."},
    {"OSMSG_WARN_LISTSTART", "Channel activity warnings:"},
    {"OSMSG_WARN_LISTENTRY", "%s (%s)"},
    {"OSMSG_WARN_LISTEND", "End of activity warning list."},
};

// Warning reasons keyed by channel name.
dict<std::string>& warnings()
{
    static dict<std::string> d;
    return d;
}

void tell_opers(std::string_view channel, std::string_view reason)
{
    std::string text = "Channel activity warning for channel " + std::string(channel) + ": " + std::string(reason);
    global_notice(GLOBAL_TARGET_OPERS, text);
}

// WARN #channel [reason...]: the reason is argv[2] onward joined into one string, or "No reason".
int cmd_warn(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (!channel_name_is_valid(argv[1])) {
        message_user(user, bot, "OSMSG_NEED_CHANNEL", {argv[0]});
        return 0;
    }
    // An existing warning is kept, not overwritten.
    if (warnings().find(argv[1])) {
        message_user(user, bot, "OSMSG_WARN_EXISTS", {argv[1]});
        return 0;
    }
    std::string reason =
        argc > 2 ? join_words(std::span<const std::string_view>(argv + 2, argc - 2)) : std::string("No reason");
    warnings().insert(std::string(argv[1]), reason);
    message_user(user, bot, "OSMSG_WARN_ADDED", {argv[1], reason});
    // When the channel exists now, the opers are told at once; otherwise they are told when it is
    // created, through chanwarn_new_channel.
    if (irc_channel* c = find_channel(argv[1]))
        tell_opers(c->name, reason);
    return 1;
}

// UNWARN is registered with a minimum of 0 arguments, so the channel argument is checked here;
// argv[0], the command word, fills the message.
int cmd_unwarn(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2 || !channel_name_is_valid(argv[1])) {
        message_user(user, bot, "OSMSG_NEED_CHANNEL", {argv[0]});
        return 0;
    }
    if (!warnings().remove(argv[1])) {
        message_user(user, bot, "OSMSG_WARN_NOEXIST", {argv[1]});
        return 0;
    }
    message_user(user, bot, "OSMSG_WARN_DELETED", {argv[1]});
    return 1;
}

// Lists every warning as channel and reason between a start line and an end line.
int cmd_stats_warn(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "OSMSG_WARN_LISTSTART");
    for (auto& entry : warnings())
        message_user(user, bot, "OSMSG_WARN_LISTENTRY", {entry.key, entry.data});
    message_user(user, bot, "OSMSG_WARN_LISTEND");
    return 1;
}

} // namespace

// Called when a channel is created; channels with a warning are announced to the opers with the
// stored reason.
void chanwarn_new_channel(irc_channel* channel)
{
    if (const std::string* reason = warnings().find(channel->name))
        tell_opers(channel->name, *reason);
}

void chanwarn_clear() { warnings().clear(); }
std::size_t count_chanwarns() { return warnings().size(); }

void ruvuzo_register_chanwarn_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "warn", cmd_warn, 2, 0, {{"level", "800"}, oper});
    // The minimum of 0 leaves cmd_unwarn to report a missing channel itself.
    modcmd_add_command(module, "unwarn", cmd_unwarn, 0, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "stats warn", cmd_stats_warn, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

// A record that is not a string is kept with the reason "No Reason", not dropped.
void chanwarn_db_read(const record_entry& section)
{
    for (const record_entry& rec : section.entries())
        warnings().insert(std::string(rec.key()),
                          rec.kind() == RECORD_STRING ? std::string(rec.text()) : std::string("No Reason"));
}

// Each warning is written as one string field keyed by channel name, the form chanwarn_db_read
// expects.
void chanwarn_db_write(saxdb_context& ctx)
{
    for (auto& entry : warnings())
        saxdb_write_string(ctx, entry.key, entry.data);
}
