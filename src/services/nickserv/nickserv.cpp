// Start-up and clean-up of the account service: its log, bot, module,
// commands and message table, the network-state callbacks, the "NickServ"
// database, the expiry scan, and the providers through which the framework
// and the other services see accounts.
#include "services/nickserv/nickserv.h"
#include "framework/service_counts.h"

#include <cstdarg>
#include <cstdio>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/password.h"

namespace {

// Default texts of the service's messages by key, handed to register_message_table at the end of
// nickserv_init.
const message_entry msgtab[] = {
    {"NSMSG_NO_ACCESS", "Access denied."},
    {"NSMSG_RUVUZO_LEVEL_BAD", "You may not promote another oper above your level."},
    {"NSMSG_USER_IS_SERVICE", "$b%s$b is a network service; you can only use that command on real users."},
    {"NSMSG_CLONE_AUTH", "Warning: %s (%s@%s) authed to your account."},
    {"NSMSG_UNREGISTER_SUCCESS", "Account $b%s$b has been unregistered."},
    {"NSMSG_UNREGISTER_NICKS_SUCCESS", "Account $b%s$b and all its nicks have been unregistered."},
    {"NSMSG_FAIL_RENAME",
     "Account $b%s$b not renamed to $b%s$b because it is in use by a network services, or contains invalid characters."},
    {"NSMSG_HANDLE_EXISTS", "Account $b%s$b is already registered."},
    {"NSMSG_HANDLE_CHANGED", "$b%s$b's account name has been changed to $b%s$b."},
    {"NSMSG_CANNOT_MERGE_SELF", "You cannot merge account $b%s$b with itself."},
    {"NSMSG_HANDLES_MERGED", "Merged account $b%s$b into $b%s$b."},
    {"NSMSG_DB_UNREADABLE", "Unable to read database file %s; check the log for more information."},
    {"NSMSG_DB_MERGED", "$N merged DB from %s (in %li.%03lu seconds)."},
    {"NSMSG_ACCOUNT_SEARCH_RESULTS", "The following accounts were found:"},
    {"NSMSG_SEARCH_MATCH", "Match: %s"},
    {"NSMSG_INVALID_ACTION", "%s is an invalid search action."},
};

// Every network-state callback below returns at once while this is false, so they do nothing
// before nickserv_init sets it or after nickserv_cleanup clears it.
bool started = false;
// Both flags are set once in nickserv_init; conf_reload rereads the settings but leaves them as
// they were.
bool nicks_on = false;
bool email_on = false;
irc_user* bot = nullptr;
modcmd_module* module = nullptr;

// What the framework asks of accounts.
bool provide_user_account(irc_user* user, access_account* out)
{
    // A user with no account gives false and leaves out untouched.
    account* acct = user->account;
    if (!acct)
        return false;
    out->name = acct->name();
    out->flags = acct->flags;
    out->opserv_level = acct->ruvuzo_level;
    return true;
}

bool describe_account(const account* acct, message_account_info& out)
{
    if (!acct)
        return false;
    out.name = acct->name();
    out.lang = acct->lang;
    out.screen_width = acct->screen_width;
    out.table_width = acct->table_width;
    // Each of these two bools comes from one bit of the account's flags.
    out.privmsg = acct->flags & ACCOUNT_FLAG_USE_PRIVMSG;
    out.color = acct->flags & ACCOUNT_FLAG_USE_COLOR;
    return true;
}

// Runs after the rename, so user->nick() is already the new nick.
void nick_changed(irc_user* user, std::string_view old_nick, void*)
{
    if (!started)
        return;
    auto& grants = ns_state().allowauth;
    // An ALLOWAUTH grant is keyed by nick, so it moves from the old nick to the new one.
    if (auto granted = grants.take(old_nick))
        grants.insert(std::string(user->nick()), granted->second);
    // Cancelling comes before the new check, which may queue a fresh reclaim for the new nick that
    // must survive.
    cancel_reclaims(user);
    check_nick_ownership(user);
}

int new_user(irc_user* user, void*)
{
    // 1 only when the reclaim removed the user (a kill); before start-up every user gives 0.
    return started && check_nick_ownership(user) ? 1 : 0;
}

void user_removed(irc_user* user, irc_user*, std::string_view, void*)
{
    if (!started)
        return;
    ns_state().allowauth.remove(user->nick());
    // Queued reclaim events hold this user's pointer, so they are cancelled before the record
    // leaves.
    cancel_reclaims(user);
    nickserv_forget_user(user);
    forget_user_certfp(user);
    if (user->account)
        set_user_account(user, nullptr, false);
}

void conf_reload()
{
    if (!started)
        return;
    nickserv_conf_read();
    const std::string* nick = conf_get_string("services/nickserv/nick");
    // Renames only when the configured nick differs case-insensitively from the bot's and is
    // valid; a missing setting or no bot changes nothing.
    if (nick && bot && !fold_equal(*nick, bot->nick()) && nick_is_valid(*nick)) {
        change_nick(bot, *nick, false);
        // The bot's nick is read back after the change and pushed to the account code and to the
        // messages' 'N' service nick.
        set_account_bot_nick(std::string(bot->nick()));
        messages_set_service_nick('N', std::string(bot->nick()));
    }
}

} // namespace

bool nicks_enabled() { return nicks_on; }
bool email_enabled() { return email_on; }
irc_user* nickserv_bot() { return bot; }

void nickserv_staff_notice(irc_user* from, const char* format, ...)
{
    // Longer notices are cut to 511 characters by vsnprintf.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Without a staff notice function the text goes to the NickServ log.
    if (staff_notice_func fn = get_staff_notice())
        fn(from, buf);
    else
        log_module(NS_LOG, LOG_INFO, "%s", buf);
}

void nickserv_init(const std::string* nick)
{
    // The log type comes first: the module made below logs to it.
    NS_LOG = log_register_type("NickServ", "file:nickserv.log");
    password_init();
    on_new_user(new_user);
    on_nick_change(nick_changed);
    on_user_removed(user_removed);
    on_account_stamp(nickserv_account_stamp);
    arriving_nick_hint = nickserv_hint_arrival;
    service_count_funcs().accounts = [] { return ns_state().accounts.size(); };
    started = true;
    conf_register_reload(conf_reload);
    // Only bit 0 of disable_nicks counts: with disable_nicks = 3, 3 & 1 = 1 and nick ownership is
    // off; with 2 it stays on.
    nicks_on = !(ns_conf().disable_nicks & 1);
    email_on = ns_conf().email_enabled;

    module = modcmd_add_module("NickServ", NS_LOG, "nickserv.help", nullptr);
    nickserv_register_manage_commands(module);
    nickserv_register_search_commands(module);
    nickserv_register_nick_commands(module);
    nickserv_register_info_commands(module);
    nickserv_register_setting_commands(module);
    nickserv_register_register_commands(module);
    nickserv_register_auth_commands(module);
    nickserv_register_mask_commands(module);
    nickserv_register_cert_commands(module);
    // Cookies are mailed, so their commands exist only with e-mail enabled.
    if (email_on)
        nickserv_register_cookie_commands(module);

    // With no nick, or when create_service_bot gives nullptr, the service runs without a bot and
    // the message nick is not set.
    if (nick) {
        const std::string* modes = conf_get_string("services/nickserv/modes");
        bot = create_service_bot(*nick, modes ? modes->c_str() : nullptr, "Nick Services");
        if (bot) {
            modcmd_add_service(bot);
            set_account_bot_nick(std::string(bot->nick()));
            messages_set_service_nick('N', std::string(bot->nick()));
        }
    }

    // The framework and other services reach accounts only through these function pointers.
    account_operations ops;
    ops.get_account = ns_get_account;
    ops.get_nick_info = ns_get_nick_info;
    ops.get_account_by_id = ns_get_account_by_id;
    ops.account_from_argument = account_from_argument;
    ops.account_for_staff_action = account_for_staff_action;
    ops.set_user_account = set_user_account;
    ops.delete_account = delete_account;
    ops.helper_users = []() -> const std::vector<irc_user*>& { return ns_state().helpers; };
    ops.oper_accounts = ns_oper_accounts;
    ops.set_oper_level = ns_set_oper_level;
    ops.get_accounts = ns_get_accounts;
    set_account_operations(ops);
    // The second part lets callers start loading an account's hash slot by name before they look
    // it up.
    set_account_provider({provide_user_account, [](std::string_view name) { ns_state().accounts.prefetch_slot(name); }});
    messages_set_account_provider({describe_account});

    // Every account is read whole: the file can be read ahead.
    saxdb_register_stream("NickServ", nickserv_db_read, nickserv_db_write, record_walk{});
    register_exit_func(nickserv_cleanup);
    nickserv_schedule_expiry();
    register_message_table(msgtab);
    nickserv_login_handlers_init();
}

void nickserv_cleanup()
{
    // A second call does nothing.
    if (!started)
        return;
    started = false;
    // Hooks and providers go before the state is cleared, so no callback can reach an account that
    // has been released.
    arriving_nick_hint = nullptr;
    nickserv_login_handlers_cleanup();
    off_user_removed(user_removed);
    off_new_user(new_user);
    off_nick_change(nick_changed);
    set_account_provider({});
    messages_set_account_provider({});
    set_account_operations({});
    nickserv_clear_state();
    account_hooks_clear();
    // The regexes are released explicitly; the settings object itself outlives this routine.
    ns_conf().valid_account_regex.clear();
    ns_conf().valid_nick_regex.clear();
    bot = nullptr;
    module = nullptr;
}
