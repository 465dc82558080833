// Start-up and clean-up of the channel service: its log, bot (with the
// channel trigger "!"), module, command families and message table, the
// presence hooks, the account hooks, the "ChanServ" database, the expiry
// scan, and the provider through which the command framework sees
// registrations and channel access.
#include "services/chanserv/chanserv.h"
#include "framework/service_counts.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

// The channel service's log type; it stays nullptr until chanserv_init registers it, and the
// command module is created with it.
log_type* CS_LOG = nullptr;

namespace {

// Message keys and their default texts for the command families; chanserv_init hands the table to
// register_message_table as its last step.
const message_entry msgtab[] = {
    {"CSMSG_ALREADY_REGGED", "$b%s$b is registered to someone else."},
    {"CSMSG_ALREADY_SUSPENDED", "$b%s$b is already suspended."},
    {"CSMSG_CHANNELS_EXPIRED", "%i channels expired."},
    {"CSMSG_CHANNEL_NAME_TOO_LONG", "Channel names on this network may be at most $b%d$b characters long."},
    {"CSMSG_CHANNEL_SUSPENDED_0", " by %s: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_1", " by %s; expires in %s: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_2", " by %s; expired %s ago: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_3", " by %s; revoked %s ago: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_4", " %s ago by %s: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_5", " %s ago by %s; expires in %s: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_6", " %s ago by %s; expired %s ago: %s"},
    {"CSMSG_CHANNEL_SUSPENDED_7", " %s ago by %s; revoked %s ago: %s"},
    {"CSMSG_CHAN_SUSPENDED", "$b$C$b access to $b%s$b has been temporarily suspended (%s)."},
    {"CSMSG_CONFIRM_UNREG", "To confirm this unregistration, you must use 'unregister %s'."},
    {"CSMSG_DNR_ACCOUNT", "Only network staff may register channels to $b%s$b."},
    {"CSMSG_DNR_CHANNEL_MOVE", "Only network staff may move $b%s$b."},
    {"CSMSG_DNR_CHANNEL", "Only network staff may register $b%s$b."},
    {"CSMSG_DNR_INFO_SET", "$b%s$b is do-not-register (set %s by $b%s$b): %s"},
    {"CSMSG_DNR_INFO", "$b%s$b is do-not-register (by $b%s$b): %s"},
    {"CSMSG_DNR_REMOVED", "$b%s$b has been removed from the do-not-register list."},
    {"CSMSG_DNR_SEARCH_RESULTS", "The following do-not-registers were found:"},
    {"CSMSG_HANDLE_UNREGISTERED",
     "As a result of your account unregistration, you have been deleted from all of your channels' userlists."},
    {"CSMSG_ILLEGAL_CHANNEL", "$b%s$b is an illegal channel, and cannot be registered."},
    {"CSMSG_MERGE_NODELETE", "You may not merge a channel that is marked NoDelete."},
    {"CSMSG_MERGE_NOT_OWNER", "You must be the owner of the target channel (or a helper) to merge into the channel."},
    {"CSMSG_MERGE_SELF", "Merging cannot be performed if the source and target channels are the same."},
    {"CSMSG_MERGE_SUCCESS", "Channel successfully merged into $b%s$b."},
    {"CSMSG_MERGE_SUSPENDED", "Merging cannot be performed if the source or target channel is suspended."},
    {"CSMSG_MORE_DNRS", "%d more do-not-register entries skipped."},
    {"CSMSG_MOVE_NODELETE", "$b%s$b is protected from unregistration, and cannot be moved."},
    {"CSMSG_MOVE_SUCCESS", "Channel registration has been moved to $b%s$b."},
    {"CSMSG_MULTIPLE_OWNERS",
     "There is more than one owner in %s; please use $bCLVL$b, $bDELOWNER$b and/or $bADDOWNER$b instead."},
    {"CSMSG_MUST_BE_OPPED", "You must be a channel operator in $b%s$b to register it."},
    {"CSMSG_NOREGISTER_CHANNEL", "$b%s$b has been added to the do-not-register list."},
    {"CSMSG_NOT_DNR", "$b%s$b is not a valid channel name or *account."},
    {"CSMSG_NOT_REGISTERED", "$b%s$b has not been registered with $b$C$b."},
    {"CSMSG_NOT_SUSPENDED", "$b%s$b is not suspended."},
    {"CSMSG_NO_ACCESS", "You lack sufficient access to use this command."},
    {"CSMSG_NO_CHAN_USER", "%s lacks access to $b%s$b."},
    {"CSMSG_NO_SUCH_DNR", "$b%s$b is not in the do-not-register list."},
    {"CSMSG_NO_TRANSFER_SELF", "You cannot give ownership to your own account."},
    {"CSMSG_OWNERSHIP_GIVEN", "Ownership of $b%s$b has been transferred to account $b%s$b."},
    {"CSMSG_OWN_TOO_MANY", "%s already owns enough channels (at least %d); use FORCE to override."},
    {"CSMSG_PROXY_FORBIDDEN", "You may not register a channel for someone else."},
    {"CSMSG_PROXY_SUCCESS", "%s now has ownership of $b%s$b."},
    {"CSMSG_REG_SUCCESS", "You now have ownership of $b%s$b."},
    {"CSMSG_SUSPENDED", "$b$C$b access to $b%s$b has been temporarily suspended."},
    {"CSMSG_SUSPEND_NODELETE", "$b%s$b is protected from unregistration, and cannot be suspended."},
    {"CSMSG_TRANSFER_WAIT", "You must wait %s before you can give ownership of $b%s$b to someone else."},
    {"CSMSG_UNREG_NODELETE", "$b%s$b is protected from unregistration."},
    {"CSMSG_UNREG_SUCCESS", "$b%s$b has been unregistered."},
    {"CSMSG_UNSUSPENDED", "$b$C$b access to $b%s$b has been restored."},
};

// Set by chanserv_init and cleared by chanserv_cleanup; conf_reload and chanserv_cleanup do
// nothing while it is false, so a reload before start-up and a second cleanup are both no-ops.
bool started = false;
// The service bot; it stays nullptr when no nick was given or create_service_bot failed, and
// provide_bot and chanserv_bot pass that nullptr on to their callers.
irc_user* bot = nullptr;
modcmd_module* module = nullptr;

// What the framework asks of registrations.
bool provide_registration(irc_channel* channel, access_registration* out)
{
    // A channel without a registration gives false and leaves out untouched; otherwise the
    // suspension flag, its reason (from suspension_reason) and the Toys letter option are copied.
    chan_registration* reg = channel->registration;
    if (!reg)
        return false;
    out->suspended = reg->has(CHANNEL_SUSPENDED);
    out->suspend_reason = suspension_reason(reg);
    out->toys = reg->choices[CH_TOYS];
    return true;
}

// Gives 0 for a missing user, channel or registration, and when no entry is found; suspended
// entries are not allowed by the lookup (the last argument is false).
unsigned provide_access(irc_user* user, irc_channel* channel, bool allow_override)
{
    if (!channel || !channel->registration || !user)
        return 0;
    chan_user_entry* e = find_channel_access(channel->registration, user->account, allow_override, false);
    return e ? e->access : 0;
}

// An option name that level_option_by_name does not know gives -1, and the answer is false without
// any level check; the index is cast to unsigned only after that test.
bool provide_check_level(irc_user* user, irc_channel* channel, std::string_view option, bool allow_override,
                         bool exempt_owner)
{
    int index = level_option_by_name(option);
    return index >= 0 && check_channel_level(channel, user, unsigned(index), allow_override, exempt_owner);
}

// Reads the global at each call, so the framework sees nullptr once cleanup has cleared the bot.
irc_user* provide_bot() { return bot; }

// The reload callback: it re-reads "services/chanserv", then renames the bot only when a nick is
// configured, the bot exists, the nick differs ignoring case and is valid. The message layer's 'C'
// nick is updated so message texts follow the rename.
void conf_reload()
{
    if (!started)
        return;
    chanserv_conf_read();
    const std::string* nick = conf_get_string("services/chanserv/nick");
    if (nick && bot && !fold_equal(*nick, bot->nick()) && nick_is_valid(*nick)) {
        change_nick(bot, *nick, false);
        messages_set_service_nick('C', std::string(bot->nick()));
    }
}

} // namespace

// nullptr when no bot was created or after cleanup.
irc_user* chanserv_bot() { return bot; }

// The reply comes from the binding's own service bot when it has one, else from ChanServ's bot,
// and is followed by the binding's help. It returns 0 so a command handler can return its result
// directly.
int chanserv_missing_params(irc_user* user, modcmd_binding* cmd)
{
    irc_user* b = cmd->service ? cmd->service->bot : bot;
    message_user(user, b, "MSG_MISSING_PARAMS", {cmd->name});
    help_for_binding(user, b, cmd);
    return 0;
}

// The log is registered first because the module is created with CS_LOG. started is set before the
// reload callback is registered so that reloads take effect. All command families are added to the
// module before any bot exists.
void chanserv_init(const std::string* nick)
{
    CS_LOG = log_register_type("ChanServ", "file:chanserv.log");
    // The lambda counts the live registration list at each call, so the count follows
    // registrations and removals.
    service_count_funcs().registered_channels = [] { return cs_state().registrations.size(); };
    started = true;
    conf_register_reload(conf_reload);
    chanserv_account_hooks();

    module = modcmd_add_module("ChanServ", CS_LOG, "chanserv.help", chanserv_expand_help);
    chanserv_register_lifecycle_commands(module);
    chanserv_register_suspend_commands(module);
    chanserv_register_dnr_commands(module);
    chanserv_register_expire_commands(module);
    chanserv_register_user_commands(module);
    chanserv_register_list_commands(module);
    chanserv_register_ops_commands(module);
    chanserv_register_uset_commands(module);
    chanserv_register_set_commands(module);
    chanserv_register_channel_commands(module);
    chanserv_register_ban_commands(module);
    chanserv_register_note_commands(module);
    chanserv_register_info_commands(module);
    chanserv_register_toy_commands(module);

    // With no nick no bot is made: the trigger and the 'C' nick are then left unset, and replies
    // fall back to a null bot.
    if (nick) {
        const std::string* modes = conf_get_string("services/chanserv/modes");
        bot = create_service_bot(*nick, modes ? modes->c_str() : nullptr, "Channel Services");
        if (bot) {
            // The channel trigger is set only when the bot was added as a service.
            if (modcmd_service* service = modcmd_add_service(bot))
                service->trigger = '!';
            messages_set_service_nick('C', std::string(bot->nick()));
        }
    }
    // From here until cleanup, the framework's questions about registrations, access, levels and
    // the bot go through these four functions.
    set_channel_provider({provide_registration, provide_access, provide_check_level, provide_bot});
    chanserv_register_enforcement();

    // chanserv_db_read enters "channels" and reads each channel whole,
    // reads "note_types" and "dnr" and skips the rest: the file can be read
    // ahead.
    saxdb_register_stream("ChanServ", chanserv_db_read, chanserv_db_write,
                          record_walk{{"channels"}, {"note_types", "dnr"}});
    // Starts the periodic expiry scan; chanserv_cleanup cancels every pending expire_channels
    // event.
    schedule_channel_expiry();
    register_exit_func(chanserv_cleanup);
    register_message_table(msgtab);
}

void chanserv_cleanup()
{
    if (!started)
        return;
    // Enforcement is stopped before the registrations are torn down.
    chanserv_stop_enforcement();
    auto& st = cs_state();
    // Each pass removes the current front. remove_registration must take the entry out of the
    // list, or this loop never ends.
    while (!st.registrations.empty())
        remove_registration(&st.registrations.front(), "terminating.");
    // Cancels every queued expire_channels event, whatever its time or data.
    timeq_cancel(0, expire_channels, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA);
    started = false;
    // The support channels are unlocked before the list is cleared, so no channel stays locked
    // after the service stops.
    for (irc_channel* c : st.support_channels)
        unlock_channel(c);
    st.support_channels.clear();
    st.account_dnrs.clear();
    st.plain_dnrs.clear();
    st.mask_dnrs.clear();
    st.note_types.clear();
    st.helpers.clear();
    st.entry_count = st.ban_count = 0;
    // Empty providers stop the framework and the account layer from calling into state that has
    // just been freed.
    set_channel_provider({});
    set_account_channel_operations({});
    bot = nullptr;
    module = nullptr;
}
