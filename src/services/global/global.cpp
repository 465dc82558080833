// Start-up and clean-up of the announcement service: its log, settings,
// bot, module, commands and message table, delivery when users connect,
// authenticate or become operators, the "Global" database, and the senders
// other services use (global_notice and the staff notice).
#include <cstdio>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/global/global.h"

namespace {

// These are the reply and header keys the commands and delivery send; the placeholders are filled
// in order from each call's argument list. global_init registers the table.
const message_entry msgtab[] = {
    {"GMSG_INVALID_TARGET", "$b%s$b is an invalid message target."},
    {"GMSG_MESSAGE_REQUIRED", "You $bmust$b provide a message to send."},
    {"GMSG_MESSAGE_SOURCE", "[$b%s$b] Notice from %s, posted %s:"},
    {"GMSG_NOTICE_SOURCE", "[$b%s$b] Notice from %s:"},
    {"GMSG_MESSAGE_SENT", "Message to $b%s$b sent."},
    {"GMSG_MESSAGE_ADDED", "Message to $b%s$b with ID %ld added."},
    {"GMSG_MESSAGE_DELETED", "Message $b%s$b deleted."},
    {"GMSG_ID_INVALID", "$b%s$b is an invalid message ID."},
    {"GMSG_NO_MESSAGES", "There are no messages for you."},
    {"GMSG_MESSAGE_COUNT", "$b%d$b messages found."},
    {"GMSG_MOTD_HEADER", "$b------------- MESSAGE(S) OF THE DAY --------------$b"},
    {"GMSG_MOTD_FOOTER", "$b---------- END OF MESSAGE(S) OF THE DAY ----------$b"},
};

constexpr const char* GLOBAL_CONF_NODE = "services/global";
// A record number of users is announced when it was reached this recently,
// and at most once in this time.
constexpr std::int64_t RECORD_NOTICE_WINDOW = 30;

// `started` gates every hook below. global_cleanup clears it, so hooks that stay registered after
// clean-up do nothing.
bool started = false;
irc_user* bot = nullptr;
// Halving INT64_MIN keeps last_record_notice + RECORD_NOTICE_WINDOW from overflowing, and the
// first record check always finds the last notice long past.
std::int64_t last_record_notice = INT64_MIN / 2;

// Users a bursting server introduces were on the network before the link:
// they saw the messages then.
bool introduced_by_burst(const irc_user* user) { return user->server && server_in_burst(user->server); }

// A new remote user gets the stored messages aimed at users, plus announcements if it accepts
// them. They arrive framed by the message-of-the-day header and footer.
int new_user(irc_user* user, void*)
{
    if (!started || is_local_user(user) || introduced_by_burst(user))
        return 0;
    unsigned bits = GLOBAL_TARGET_USERS;
    if (global_accepts_announcements(user))
        bits |= GLOBAL_TARGET_ANNOUNCE;
    bool any = false;
    // The scan makes sure the header and footer are sent only when at least one message will come
    // between them.
    for (const auto& m : global_messages())
        if (m.flags & bits)
            any = true;
    if (any && bot) {
        message_user(user, bot, "GMSG_MOTD_HEADER");
        global_deliver_matching(user, bits);
        message_user(user, bot, "GMSG_MOTD_FOOTER");
    }
    std::int64_t now = current_time;
    // With the record reached at 100 and a user arriving at 120, 130 >= 120 passes and the
    // operators are told. Another arrival at 125 is then held back, because 120 + 30 is not below
    // 125.
    if (max_users_time + RECORD_NOTICE_WINDOW >= now && last_record_notice + RECORD_NOTICE_WINDOW < now) {
        last_record_notice = now;
        global_notice(GLOBAL_TARGET_OPERS, "New user count record: " + std::to_string(max_users_seen));
    }
    return 0;
}

void user_authed(irc_user* user, account*, void*)
{
    // Only a user who ends up logged in to a helper account gets the helper-targeted messages.
    if (!started || !user->account || introduced_by_burst(user) || !global_user_is_helper(user))
        return;
    global_deliver_matching(user, GLOBAL_TARGET_HELPERS);
}

void user_opered(irc_user* user, void*)
{
    if (!started || introduced_by_burst(user))
        return;
    global_deliver_matching(user, GLOBAL_TARGET_OPERS);
}

// Installed as global_notice: zero flags or a missing bot drop the notice. It is always sourceless
// with an empty sender, so no header line is sent.
void send_notice(unsigned flags, std::string_view text)
{
    if (!flags || !bot)
        return;
    global_send(global_make(flags | GLOBAL_SOURCELESS, "", text));
}

void staff_notice(irc_user*, std::string_view text) { send_notice(GLOBAL_TARGET_STAFF, text); }

void conf_reload()
{
    if (!started)
        return;
    // A missing or mistyped settings node logs an error, restores the announcement default to on,
    // and skips the nick check.
    if (!conf_get_object(GLOBAL_CONF_NODE)) {
        log_module(GLOBAL_LOG, LOG_ERROR, "config node `%s' is missing or has wrong type.", GLOBAL_CONF_NODE);
        global_announcements_default = true;
        return;
    }
    const std::string* value = conf_get_string("services/global/announcements_default");
    // An unset value means on. Only "on", "1" and "enabled" (case ignored) turn it on; any other
    // value turns it off.
    global_announcements_default =
        !value || fold_equal(*value, "on") || fold_equal(*value, "1") || fold_equal(*value, "enabled");
    const std::string* nick = conf_get_string("services/global/nick");
    // The bot is renamed only to a valid nick that differs from its current one regardless of
    // case, and the message system's 'G' nick follows it.
    if (nick && bot && !fold_equal(*nick, bot->nick()) && nick_is_valid(*nick)) {
        change_nick(bot, *nick, false);
        messages_set_service_nick('G', std::string(bot->nick()));
    }
}

} // namespace

irc_user* global_bot() { return bot; }

void global_init(const std::string* nick)
{
    GLOBAL_LOG = log_register_type("Global", "file:global.log");
    started = true;
    // Resetting here lets a service started again after global_cleanup announce a record at once.
    last_record_notice = INT64_MIN / 2;
    // The network state keeps its hooks for the life of the process.
    static bool network_hooks = false;
    if (!network_hooks) {
        network_hooks = true;
        on_new_user(new_user);
        register_oper_hook(user_opered);
    }
    on_account_auth(user_authed);
    conf_register_reload(conf_reload);

    modcmd_module* module = modcmd_add_module("Global", GLOBAL_LOG, "global.help", nullptr);
    global_register_commands(module);

    // Without a nick there is no bot. The commands are still registered, but send_to drops every
    // line.
    if (nick) {
        const std::string* modes = conf_get_string("services/global/modes");
        bot = create_service_bot(*nick, modes ? modes->c_str() : nullptr, "Global Services");
        if (bot) {
            modcmd_add_service(bot);
            messages_set_service_nick('G', std::string(bot->nick()));
        }
    }
    set_global_notice(send_notice);
    // Without a bot the staff notices stay with their services' logs.
    if (bot)
        set_staff_notice(staff_notice);

    saxdb_register_stream("Global", global_db_read, global_db_write);
    register_exit_func(global_cleanup);
    register_message_table(msgtab);
}

void global_cleanup()
{
    if (!started)
        return;
    started = false;
    set_global_notice(nullptr);
    // The staff notice is cleared only while it is still this service's sender, so one installed
    // by someone else is kept.
    if (get_staff_notice() == staff_notice)
        set_staff_notice(nullptr);
    get_account_hooks().auth.remove(user_authed);
    // Clearing cancels every stored message's timer and restarts ids at 0.
    global_clear();
    bot = nullptr;
}
