// The nick commands: registering and unregistering nicks (REGNICK,
// OREGNICK, UNREGNICK, OUNREGNICK), who owns a nick (NICKINFO), taking an
// owned nick back from whoever holds it (RECLAIM), and removing a user of
// one's own account from the network (GHOST).
#include <string>

#include "core/config.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"

namespace {

// Message keys used with message_user, paired with their texts. Each %s takes the next argument in
// the order it is passed. The table is registered before any command in
// nickserv_register_nick_commands.
const message_entry msgtab[] = {
    {"NSMSG_RECLAIM_WARN", "%s is a registered nick - you must auth to account %s or change your nick."},
    {"NSMSG_RECLAIM_KILL", "Unauthenticated user of nick."},
    {"NSMSG_BAD_NICK",
     "Nickname $b%s$b not registered because it is in use by a network service, is too long, or contains invalid characters."},
    {"NSMSG_TOO_MANY_NICKS", "You have already registered the maximum permitted number of nicks."},
    {"NSMSG_NICK_EXISTS", "Nick $b%s$b already registered."},
    {"NSMSG_REGNICK_SUCCESS", "Nick $b%s$b has been registered to you."},
    {"NSMSG_OREGNICK_SUCCESS", "Nick $b%s$b has been registered to account $b%s$b."},
    {"NSMSG_UNKNOWN_NICK", "I know nothing about nick $b%s$b."},
    {"NSMSG_NOT_YOUR_NICK", "The nick $b%s$b is not registered to you."},
    {"NSMSG_UNREGNICK_SUCCESS", "Nick $b%s$b has been unregistered."},
    {"NSMSG_NICK_NOT_REGISTERED", "Nick $b%s$b has not been registered to any account."},
    {"NSMSG_NICKINFO_OWNER", "Nick $b%s$b is owned by account $b%s$b."},
    {"NSMSG_NICK_USER_YOU", "I will not let you kill yourself."},
    {"NSMSG_RECLAIMED_NONE", "You cannot manually reclaim a nick."},
    {"NSMSG_RECLAIMED_WARN", "Sent a request for %s to change their nick."},
    {"NSMSG_RECLAIMED_SVSNICK", "Forcibly changed %s's nick."},
    {"NSMSG_RECLAIMED_KILL", "Disconnected %s from the network."},
    {"NSMSG_CANNOT_GHOST_SELF", "You may not ghost-kill yourself."},
    {"NSMSG_GHOST_KILLED", "$b%s$b has been killed as a ghost."},
    {"NSMSG_CANNOT_GHOST_USER", "$b%s$b is not authed to your account; you may not ghost-kill them."},
};

unsigned nick_count(const account* acct)
{
    return unsigned(acct->nicks().size());
}

// The nick tests of REGNICK and OREGNICK (the per-account limit only with
// a limit); answers and returns false on failure.
bool may_register_nick(irc_user* user, irc_user* bot, account* acct, std::string_view nick, bool limit)
{
    // The checks run in a fixed order, so a nick that cannot be registered is reported before the
    // limit, and the limit before the name being taken.
    if (!nick_is_registerable(nick)) {
        message_user(user, bot, "NSMSG_BAD_NICK", {nick});
        return false;
    }
    // The test is >=, so with nicks_per_account 3 an account holding 2 nicks may register a third,
    // and one holding 3 is refused.
    if (limit && nick_count(acct) >= ns_conf().nicks_per_account) {
        message_user(user, bot, "NSMSG_TOO_MANY_NICKS");
        return false;
    }
    if (ns_get_nick_info(nick)) {
        message_user(user, bot, "NSMSG_NICK_EXISTS", {nick});
        return false;
    }
    return true;
}

// Registers the caller's current nick to the caller's account, within the per-account limit. A
// failed add_nick ends with 0 and no reply here.
int cmd_regnick(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string nick(user->nick());
    if (!may_register_nick(user, bot, user->account, nick, true))
        return 0;
    nick_info ni = add_nick(nick, user->account);
    if (!ni)
        return 0;
    message_user(user, bot, "NSMSG_REGNICK_SUCCESS", {ni.nick()});
    return 1;
}

// Staff variant taking an account and a nick. It passes limit false, so the per-account nick limit
// is not applied. A null account from account_from_argument ends the command silently here.
int cmd_oregnick(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 3)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    account* acct = account_from_argument(bot, user, argv[1]);
    if (!acct || !may_register_nick(user, bot, acct, argv[2], false))
        return 0;
    nick_info ni = add_nick(argv[2], acct);
    if (!ni)
        return 0;
    message_user(user, bot, "NSMSG_OREGNICK_SUCCESS", {ni.nick(), acct->name()});
    return 1;
}

// Unregisters the nick, answering with its text as stored.
void unregister_nick(irc_user* user, irc_user* bot, nick_info ni)
{
    // The nick is copied before delete_nick so that the reply does not read from the record being
    // deleted.
    std::string nick(ni.nick());
    delete_nick(ni);
    message_user(user, bot, "NSMSG_UNREGNICK_SUCCESS", {nick});
}

int cmd_unregnick(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // Without an argument, the caller's current nick is the one unregistered.
    std::string nick(argc > 1 ? argv[1] : user->nick());
    nick_info ni = ns_get_nick_info(nick);
    if (!ni) {
        message_user(user, bot, "NSMSG_UNKNOWN_NICK", {nick});
        return 0;
    }
    // Ownership is a comparison of account pointers, not of names.
    if (ni.owner != user->account) {
        message_user(user, bot, "NSMSG_NOT_YOUR_NICK", {ni.nick()});
        return 0;
    }
    unregister_nick(user, bot, ni);
    return 1;
}

int cmd_ounregnick(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    nick_info ni = ns_get_nick_info(argv[1]);
    if (!ni) {
        message_user(user, bot, "NSMSG_NICK_NOT_REGISTERED", {argv[1]});
        return 0;
    }
    // A caller without an account counts as level 0. The test is >=, so equal levels are refused
    // as well: an owner at 500 outranks a caller at 500, while a caller at 600 may proceed.
    unsigned mine = user->account ? user->account->ruvuzo_level : 0;
    if (ni.owner->ruvuzo_level >= mine) {
        message_user(user, bot, "MSG_USER_OUTRANKED", {ni.nick()});
        return 0;
    }
    unregister_nick(user, bot, ni);
    return 1;
}

// Reports which account owns a registered nick. Unknown nicks get MSG_NICK_UNKNOWN.
int cmd_nickinfo(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    nick_info ni = ns_get_nick_info(argv[1]);
    if (!ni) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    message_user(user, bot, "NSMSG_NICKINFO_OWNER", {ni.nick(), ni.owner->name()});
    return 1;
}

// Works only on a nick registered to the caller's own account. The steps then find whoever is
// online under that nick and apply the configured reclaim action to them.
int cmd_reclaim(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    nick_info ni = ns_get_nick_info(argv[1]);
    if (!ni) {
        message_user(user, bot, "NSMSG_UNKNOWN_NICK", {argv[1]});
        return 0;
    }
    if (ni.owner != user->account) {
        message_user(user, bot, "NSMSG_NOT_YOUR_NICK", {ni.nick()});
        return 0;
    }
    // The online user currently holding the nick. Being registered is no guarantee that anyone is
    // using it.
    irc_user* victim = find_user(argv[1]);
    if (!victim) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    if (victim == user) {
        message_user(user, bot, "NSMSG_NICK_USER_YOU");
        return 0;
    }
    // A bot of our own is never renamed or killed.
    if (is_local_user(victim)) {
        message_user(user, bot, "NSMSG_USER_IS_SERVICE", {victim->nick()});
        return 0;
    }
    // Copied before reclaim_nick because that call may rename or remove the victim, and the reply
    // must name the nick as it was.
    std::string nick(victim->nick());
    reclaim_action action = ns_conf().reclaim;
    reclaim_nick(victim, ni, action);
    // Indexed by the numeric value of the action, so the order must follow reclaim_action's
    // values. Even the "none" action returns 1, answered with NSMSG_RECLAIMED_NONE.
    static const char* const replies[] = {"NSMSG_RECLAIMED_NONE", "NSMSG_RECLAIMED_WARN", "NSMSG_RECLAIMED_SVSNICK",
                                          "NSMSG_RECLAIMED_KILL"};
    message_user(user, bot, replies[static_cast<int>(action)], {nick});
    return 1;
}

// Disconnects another connection authed to the caller's own account. Any other user, and the
// caller itself, is refused.
int cmd_ghost(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    irc_user* target = find_user(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    if (target == user) {
        message_user(user, bot, "NSMSG_CANNOT_GHOST_SELF");
        return 0;
    }
    // The explicit null test matters: without it, a target without an account would compare equal
    // to a caller whose account pointer is also null.
    if (!target->account || target->account != user->account) {
        message_user(user, bot, "NSMSG_CANNOT_GHOST_USER", {target->nick()});
        return 0;
    }
    // The kill reason names both the account and the requesting nick, e.g. "Ghost kill on account
    // joe (requested by joe2).".
    std::string reason =
        "Ghost kill on account " + user->account->name() + " (requested by " + std::string(user->nick()) + ").";
    remove_user(target, bot, true, reason);
    message_user(user, bot, "NSMSG_GHOST_KILLED", {argv[1]});
    return 1;
}

} // namespace

// GHOST is registered in every case. The nick commands are registered only when nicks_enabled() is
// true at this point.
void nickserv_register_nick_commands(modcmd_module* module)
{
    register_message_table(msgtab);
    modcmd_add_command(module, "ghost", cmd_ghost, 1, MODCMD_REQUIRE_AUTHED);
    if (!nicks_enabled())
        return;
    modcmd_add_command(module, "regnick", cmd_regnick, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "unregnick", cmd_unregnick, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "nickinfo", cmd_nickinfo, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "reclaim", cmd_reclaim, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "oregnick", cmd_oregnick, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
    modcmd_add_command(module, "ounregnick", cmd_ounregnick, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
}
