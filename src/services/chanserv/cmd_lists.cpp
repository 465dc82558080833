// Showing access: "access" (one user's or account's standing in a
// channel), the user listings "users", "wlist", "clist", "mlist", "olist"
// and "plist", and "myaccess" (an account's entries in every channel).
#include <algorithm>
#include <vector>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/chanserv/chanserv.h"

namespace {

// Answers the listing commands of one registered channel, plus "myaccess" across channels, with
// every reply going from the binding's service bot to the caller. cmd_access resolves a nick or a
// "*account" argument to an account. It then reports the account's title, the entry
// find_true_entry returns, its info line and any suspension. The six listing commands only hand
// list_users a fixed range of levels. cmd_myaccess walks the account's chain of entries and
// formats each one with myaccess_line. chanserv_register_list_commands binds the handlers and
// registers msgtab, which supplies the CSMSG texts they send.
const message_entry msgtab[] = {
    {"CSMSG_ACCESS_ALL_HEADER", "%s users from level %d to %d:"},
    {"CSMSG_ACCESS_SEARCH_HEADER", "%s users from level %d to %d matching %s:"},
    {"CSMSG_HELPER_HAS_ACCESS", "%s has access $b%d$b in %s and has $bsecurity override$b enabled."},
    {"CSMSG_HELPER_NO_ACCESS", "%s lacks access to %s but has $bsecurity override$b enabled."},
    {"CSMSG_INFOLINE_LIST", "Showing all channel entries for account $b%s$b:"},
    {"CSMSG_IS_CHANSERV", "$b$C$b is the $bchannel service bot$b."},
    {"CSMSG_LAZY_SMURF_TARGET", "%s is %s ($bIRCOp$b; not logged in)."},
    {"CSMSG_MYACCESS_SELF_ONLY",
     "You may only see the list of infolines for yourself (by using $b%s$b with no arguments)."},
    {"CSMSG_SMURF_TARGET", "%s is %s ($b%s$b)."},
    {"CSMSG_SQUAT_ACCESS", "$b%s$b does not have access to any channels."},
    {"CSMSG_USER_HAS_ACCESS", "%s has access $b%d$b in %s."},
    {"CSMSG_USER_NO_ACCESS", "%s lacks access to %s."},
};

// The text goes through vsend_message as MSGT_LITERAL with no arguments, so it is sent as-is
// rather than looked up in a message table.
void send_literal(irc_user* user, irc_user* bot, const std::string& text)
{
    vsend_message(user->nick(), bot, user->account, MSGT_LITERAL, nullptr, text, {});
}

int cmd_access(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    const chanserv_settings& conf = cs_conf();
    irc_user* target = user;
    account* acct = nullptr;
    // A known nick wins; only when no user has that nick is an argument starting with '*' taken as
    // an account, e.g. "*bob" looks up account "bob". An empty argument or any other unknown nick
    // ends with MSG_NICK_UNKNOWN.
    if (argc > 1) {
        target = find_user(argv[1]);
        if (!target) {
            if (argv[1].empty() || argv[1][0] != '*') {
                message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
                return 0;
            }
            acct = get_account(argv[1].substr(1));
            if (!acct) {
                message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[1].substr(1)});
                return 0;
            }
        }
    }
    // From here target is null only in the "*account" form. A user target must be logged in; for
    // an unauthenticated IRC operator the caller still learns the operator epithet before the
    // command fails.
    if (target) {
        if (target == chanserv_bot()) {
            message_user(user, bot, "CSMSG_IS_CHANSERV");
            return 1;
        }
        acct = target->account;
        if (!acct) {
            if (is_oper(target))
                message_user(user, bot, "CSMSG_LAZY_SMURF_TARGET", {target->nick(), conf.irc_operator_epithet});
            else if (target == user)
                message_user(user, bot, "MSG_AUTHENTICATE");
            else
                message_user(user, bot, "MSG_USER_AUTHENTICATE", {target->nick()});
            return 0;
        }
    }
    // The label reads "nick (account)" for a user and the bare account name otherwise. The
    // account's own epithet, when non-empty, replaces the configured one.
    std::string label = target ? std::string(target->nick()) + " (" + acct->name() + ")" : acct->name();
    auto epithet = [&](const std::string& fallback) -> std::string_view {
        return acct->epithet().empty() ? std::string_view(fallback) : std::string_view(acct->epithet());
    };
    std::string_view shown = target ? target->nick() : std::string_view(acct->name());
    // At most one title line is sent, checked in this order: IRC operator (only for an online
    // user), then network helper, then support helper.
    if (target && is_oper(target))
        message_user(user, bot, "CSMSG_SMURF_TARGET", {shown, epithet(conf.irc_operator_epithet), "IRCOp"});
    else if (acct->has_flag(ACCOUNT_FLAG_NETWORK_HELPER))
        message_user(user, bot, "CSMSG_SMURF_TARGET", {shown, epithet(conf.network_helper_epithet), "network helper"});
    else if (acct->has_flag(ACCOUNT_FLAG_SUPPORT_HELPER))
        message_user(user, bot, "CSMSG_SMURF_TARGET", {shown, epithet(conf.support_helper_epithet), "support helper"});

    // The override wording applies when the account has ACCOUNT_FLAG_HELPING and either its
    // ruvuzo_level reaches nodelete_level or the channel lacks CHANNEL_NODELETE. It changes the
    // message only, not the result.
    bool helper = acct->has_flag(ACCOUNT_FLAG_HELPING)
        && (acct->ruvuzo_level >= conf.nodelete_level || !reg->has(CHANNEL_NODELETE));
    chan_user_entry* entry = find_true_entry(reg, acct, true);
    if (!entry) {
        message_user(user, bot, helper ? "CSMSG_HELPER_NO_ACCESS" : "CSMSG_USER_NO_ACCESS", {label, channel->name});
        return 1;
    }
    message_user(user, bot, helper ? "CSMSG_HELPER_HAS_ACCESS" : "CSMSG_USER_HAS_ACCESS",
                 {label, entry->access, channel->name});
    bool own = acct == user->account;
    // The info line goes only to the entry's own account or to a caller now in the channel. The
    // suspension notice goes to the owner or to a caller with an entry of their own.
    if (entry->info() && (own || find_member(channel, user)))
        send_literal(user, bot, "[" + std::string(shown) + "] " + *entry->info());
    if ((entry->flags & USER_SUSPENDED) && (own || find_channel_access(reg, user->account, true, false)))
        message_user(user, bot, "CSMSG_USER_SUSPENDED", {acct->name(), channel->name});
    return 1;
}

// The listings, each over one range of levels.
int list_users(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
               unsigned min, unsigned max)
{
    // Keeps entries whose access lies within min..max inclusive and, when an argument is given,
    // whose account name glob_matches it.
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    std::optional<std::string_view> mask;
    if (argc > 1)
        mask = argv[1];
    std::vector<const chan_user_entry*> shown;
    for (const chan_user_entry& e : reg->users)
        if (e.access >= min && e.access <= max && (!mask || glob_match(e.account->name(), *mask)))
            shown.push_back(&e);
    // Highest access comes first, with ties ordered by fold_compare of the account names. For
    // example, (100 ann), (300 zed), (300 bob) come out as bob, zed, ann.
    std::sort(shown.begin(), shown.end(), [](const chan_user_entry* a, const chan_user_entry* b) {
        if (a->access != b->access)
            return a->access > b->access;
        return fold_compare(a->account->name(), b->account->name()) < 0;
    });
    if (mask)
        message_user(user, bot, "CSMSG_ACCESS_SEARCH_HEADER", {channel->name, min, max, *mask});
    else
        message_user(user, bot, "CSMSG_ACCESS_ALL_HEADER", {channel->name, min, max});
    output_table table;
    table.width = 4;
    table.contents.push_back({"Access", "Account", "Last Seen", "Status"});
    for (const chan_user_entry* e : shown) {
        std::string seen;
        // "Here" marks a present member and "Never" a zero seen time. Otherwise the column shows
        // current_time minus seen, formatted for the caller's account. Suspension outranks
        // vacation in the Status column.
        if (e->present)
            seen = "Here";
        else if (!e->seen)
            seen = "Never";
        else
            seen = format_interval(current_time - e->seen, user->account);
        const char* status = (e->flags & USER_SUSPENDED)                      ? "Suspended"
                             : e->account->has_flag(ACCOUNT_FLAG_VACATION) ? "Vacation"
                                                                            : "Normal";
        table.contents.push_back({std::to_string(e->access), e->account->name(), seen, status});
    }
    // The title row is always sent, so an empty result shows the column names and then a "None"
    // line. The literal word is used when MSG_NONE has no text.
    table_send(bot, user->nick(), 0, nullptr, table);
    if (shown.empty()) {
        const std::string* none = language_message(nullptr, "MSG_NONE");
        send_literal(user, bot, "  " + (none ? *none : std::string("None")));
    }
    return 1;
}

// users spans 1 to UL_OWNER, and the other five lists split that span into disjoint bands. For
// example, olist covers UL_OP to UL_MASTER - 1.
int cmd_users(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return list_users(u, c, argc, argv, cmd, 1, UL_OWNER);
}
int cmd_wlist(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return list_users(u, c, argc, argv, cmd, UL_OWNER, UL_OWNER);
}
int cmd_clist(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return list_users(u, c, argc, argv, cmd, UL_COOWNER, UL_OWNER - 1);
}
int cmd_mlist(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return list_users(u, c, argc, argv, cmd, UL_MASTER, UL_COOWNER - 1);
}
int cmd_olist(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return list_users(u, c, argc, argv, cmd, UL_OP, UL_MASTER - 1);
}
int cmd_plist(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return list_users(u, c, argc, argv, cmd, 1, UL_OP - 1);
}

// One line of "myaccess": "[#chan (200,o)] info".
std::string myaccess_line(const chan_user_entry* e)
{
    const chan_registration* reg = e->channel;
    std::string line = "[" + (reg->channel ? reg->channel->name : std::string("*")) + " ("
        + std::to_string(e->access);
    // The flag section is skipped only when the masked flags are exactly USER_NOAUTO_OP. Take a
    // suspended entry at access 100 with give-ops at 200 and give-voice at 100: it reads
    // "(100,sv)".
    if ((e->flags & USER_FLAGS_MASK) != USER_NOAUTO_OP) {
        line += ',';
        if (e->flags & USER_SUSPENDED)
            line += 's';
        if (!(e->flags & USER_NOAUTO_OP)) {
            if (e->access >= reg->levels[LVL_GIVE_OPS])
                line += 'o';
            else if (e->access >= reg->levels[LVL_GIVE_VOICE])
                line += 'v';
        }
        if ((e->flags & USER_AUTOINVITE) && e->access >= reg->levels[LVL_INVITEME])
            line += 'i';
    }
    line += ")]";
    if (e->info())
        line += " " + *e->info();
    return line;
}

int cmd_myaccess(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    account* acct = user->account;
    // Naming another account requires user_is_helping. A null result from resolve_account ends the
    // command with no further message from this function.
    if (argc > 1) {
        if (!user_is_helping(user)) {
            message_user(user, bot, "CSMSG_MYACCESS_SELF_ONLY", {argv[0]});
            return 0;
        }
        acct = resolve_account(bot, user, argv[1]);
    }
    if (!acct)
        return 0;
    if (!acct->channels) {
        message_user(user, bot, "CSMSG_SQUAT_ACCESS", {acct->name()});
        return 1;
    }
    message_user(user, bot, "CSMSG_INFOLINE_LIST", {acct->name()});
    // When the caller views another account, CHANNEL_NODELETE channels are left out unless the
    // caller has an entry there.
    for (const chan_user_entry* e = acct->channels; e; e = e->next_in_account) {
        chan_registration* reg = e->channel;
        if (reg->has(CHANNEL_NODELETE) && acct != user->account && !find_true_entry(reg, user->account, true))
            continue;
        send_literal(user, bot, myaccess_line(e));
    }
    return 1;
}

} // namespace

// The seven channel commands require a registered channel, which the handlers rely on when they
// read channel->registration without a null check.
void chanserv_register_list_commands(modcmd_module* module)
{
    const modcmd_option listing = {"flags", "+nolog,+joinable"};
    modcmd_add_command(module, "access", cmd_access, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "users", cmd_users, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "wlist", cmd_wlist, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "clist", cmd_clist, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "mlist", cmd_mlist, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "olist", cmd_olist, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "plist", cmd_plist, 1, MODCMD_REQUIRE_REGCHAN, {listing});
    modcmd_add_command(module, "myaccess", cmd_myaccess, 1, MODCMD_REQUIRE_AUTHED);
    register_message_table(msgtab);
}
