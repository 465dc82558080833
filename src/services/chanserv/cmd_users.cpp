// Editing a channel's access list: "adduser", "deluser", "clvl",
// "suspend" and "unsuspend" of entries, "deleteme", the mass deletions
// ("mdelowner" to "mdelpeon"), "trim" of inactive entries and bans, and
// "wipeinfo". Every deletion collects: a registration left without entries
// (unless NoDelete) is removed, so replies name the channel from a copy.
#include <vector>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

const message_entry msgtab[] = {
    {"CSMSG_ADDED_USER", "Added %s to the %s user list with access %d."},
    {"CSMSG_BAD_RANGE", "Invalid access range; minimum (%d) must be greater than maximum (%d)."},
    {"CSMSG_CANNOT_TRIM", "You must include a minimum inactivity duration of at least 60 seconds to trim."},
    {"CSMSG_CHANGED_ACCESS", "%s now has access $b%d$b in %s."},
    {"CSMSG_CONFIRM_DELETEME", "To really remove yourself, you must use 'deleteme %s'."},
    {"CSMSG_DELETED_USER", "Deleted %s (with access %d) from the %s user list."},
    {"CSMSG_DELETED_USERS", "Deleted accounts matching $b%s$b with access from $b%d$b to $b%d$b from the %s user list."},
    {"CSMSG_DELETED_YOU", "Your $b%d$b access has been deleted from $b%s$b."},
    {"CSMSG_INCORRECT_ACCESS", "%s has access $b%d$b, not %s."},
    {"CSMSG_INVALID_ACCESS", "$b%s$b is an invalid access level."},
    {"CSMSG_INVALID_TRIM", "$b%s$b isn't a valid trim target."},
    {"CSMSG_MAXIMUM_USERS", "This channel has reached the user count limit of $b%d$b."},
    {"CSMSG_NO_BUMP_ACCESS", "You cannot give users access greater than or equal to your own."},
    {"CSMSG_NO_OWNER_DELETEME", "You cannot delete your owner access in $b%s$b."},
    {"CSMSG_NO_SELF_CLVL", "You cannot change your own access."},
    {"CSMSG_TRIMMED_BANS", "Trimmed $b%d bans$b from the %s ban list that were inactive for at least %s."},
    {"CSMSG_TRIMMED_USERS",
     "Trimmed $b%d users$b with access from %d to %d from the %s user list who were inactive for at least %s."},
    {"CSMSG_USER_EXISTS", "%s is already on the $b%s$b user list (with access %d)."},
    {"CSMSG_USER_SUSPENDED", "$b%s$b's access to $b%s$b has been suspended."},
    {"CSMSG_USER_UNSUSPENDED", "$b%s$b's access to $b%s$b has been restored."},
    {"CSMSG_WIPED_INFO_LINE", "Removed $b%s$b's infoline in $b%s$b."},
};

// An entry level typed by a user: 1..500, or -1.
int entry_level(std::string_view text)
{
    // Only results within 1..UL_OWNER are kept. Any other value from the lookup becomes -1.
    int level = access_level_from_name(text, 65535);
    return level >= 1 && level <= int(UL_OWNER) ? level : -1;
}

// The caller's access (override allowed); 0 without an entry.
unsigned caller_access(chan_registration* reg, irc_user* user)
{
    chan_user_entry* e = find_channel_access(reg, user->account, true, false);
    return e ? e->access : 0;
}

// Deletes the entries, collecting: the registration (and so `reg` and its
// channel) may go with the last of them.
void delete_entries(const std::vector<chan_user_entry*>& doomed)
{
    // Callers gather the pointers first, because deleting while walking reg->users would remove
    // entries under the loop. After this call neither the registration nor its channel may be
    // touched.
    for (chan_user_entry* e : doomed)
        delete_chan_user_entry(e, true);
}

// The entry, in any state, of the account an argument names; nullptr after
// telling the caller why (the account named by its name, or by the
// argument as typed when `as_typed`).
chan_user_entry* target_entry(irc_user* user, irc_user* bot, irc_channel* channel, std::string_view text,
                              account*& acct, bool as_typed = false)
{
    // When resolve_account fails, no further message is sent here.
    acct = resolve_account(bot, user, text);
    if (!acct)
        return nullptr;
    chan_user_entry* e = find_true_entry(channel->registration, acct, true);
    if (!e) {
        if (as_typed)
            message_user(user, bot, "CSMSG_NO_CHAN_USER", {text, channel->name});
        else
            message_user(user, bot, "CSMSG_NO_CHAN_USER", {acct->name(), channel->name});
    }
    return e;
}

int cmd_adduser(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    // The user-count limit is checked first, so a full list refuses the request before the level
    // or account is examined.
    if (reg->user_count() >= cs_conf().max_chan_users) {
        message_user(user, bot, "CSMSG_MAXIMUM_USERS", {cs_conf().max_chan_users});
        return 0;
    }
    int level = entry_level(argv[2]);
    if (level < 0) {
        message_user(user, bot, "CSMSG_INVALID_ACCESS", {argv[2]});
        return 0;
    }
    // The new level must be strictly below the caller's own access, with no exception for helpers.
    // A caller at 400 can add at most 399.
    if (unsigned(level) >= caller_access(reg, user)) {
        message_user(user, bot, "CSMSG_NO_BUMP_ACCESS");
        return 0;
    }
    account* acct = resolve_account(bot, user, argv[1]);
    if (!acct)
        return 0;
    // Any existing entry for the account blocks the add. clvl is the command that changes an
    // existing entry.
    if (chan_user_entry* e = find_true_entry(reg, acct, true)) {
        message_user(user, bot, "CSMSG_USER_EXISTS", {acct->name(), channel->name, e->access});
        return 0;
    }
    chan_user_entry* e = add_chan_user_entry(reg, acct, unsigned(level), 0, std::nullopt);
    // The new entry's presence is scanned right away, the same call unsuspend makes.
    scan_presence(e, nullptr);
    message_user(user, bot, "CSMSG_ADDED_USER", {acct->name(), channel->name, level});
    return 1;
}

int cmd_deluser(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    // The name is copied because deleting the last entry can remove the registration and the
    // channel with it.
    std::string name = channel->name;
    account* acct = nullptr;
    // The account is always the last argument. With three arguments, argv[1] must equal the
    // entry's exact access or nothing is deleted.
    chan_user_entry* victim = target_entry(user, bot, channel, argv[argc - 1], acct);
    if (!victim)
        return 0;
    if (argc > 2) {
        int level = entry_level(argv[1]);
        if (level < 0) {
            message_user(user, bot, "CSMSG_INVALID_ACCESS", {argv[1]});
            return 0;
        }
        if (unsigned(level) != victim->access) {
            message_user(user, bot, "CSMSG_INCORRECT_ACCESS", {acct->name(), victim->access, argv[1]});
            return 0;
        }
    }
    // Helpers skip the rank check. Other callers need access strictly above the victim's.
    if (!user_is_helping(user) && victim->access >= caller_access(reg, user)) {
        message_user(user, bot, "MSG_USER_OUTRANKED", {acct->name()});
        return 0;
    }
    // The access is copied for the reply before the entry is freed.
    unsigned access = victim->access;
    delete_chan_user_entry(victim, true);
    message_user(user, bot, "CSMSG_DELETED_USER", {acct->name(), access, name});
    return 1;
}

int cmd_clvl(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    account* acct = resolve_account(bot, user, argv[1]);
    if (!acct)
        return 0;
    const account* self = user->account;
    // A helping user counts as privileged on a NoDelete channel only if their ruvuzo_level reaches
    // nodelete_level. Privileged callers may change their own entry and skip both rank checks
    // below.
    bool privileged = user_is_helping(user)
        && (!reg->has(CHANNEL_NODELETE) || (self && self->ruvuzo_level >= cs_conf().nodelete_level));
    if (acct == self && !privileged) {
        message_user(user, bot, "CSMSG_NO_SELF_CLVL");
        return 0;
    }
    // The entry is looked up only after the self check, so a non-privileged attempt on oneself is
    // refused even when no entry exists.
    chan_user_entry* victim = find_true_entry(reg, acct, true);
    if (!victim) {
        message_user(user, bot, "CSMSG_NO_CHAN_USER", {acct->name(), channel->name});
        return 0;
    }
    unsigned mine = caller_access(reg, user);
    if (!privileged && victim->access >= mine) {
        message_user(user, bot, "MSG_USER_OUTRANKED", {acct->name()});
        return 0;
    }
    int level = entry_level(argv[2]);
    if (level < 0) {
        message_user(user, bot, "CSMSG_INVALID_ACCESS", {argv[2]});
        return 0;
    }
    // For a non-privileged caller the new level must also be below their own access. A caller at
    // 400 can move an entry at 350 to anything up to 399.
    if (!privileged && unsigned(level) >= mine) {
        message_user(user, bot, "CSMSG_NO_BUMP_ACCESS");
        return 0;
    }
    // entry_level has already bounded the level to 1..UL_OWNER before this narrowing.
    victim->access = std::uint16_t(level);
    message_user(user, bot, "CSMSG_CHANGED_ACCESS", {acct->name(), level, channel->name});
    return 1;
}

// "suspend" and "unsuspend" of one entry.
int suspend_entry(irc_user* user, irc_channel* channel, std::string_view* argv, modcmd_binding* cmd, bool suspend)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    account* acct = nullptr;
    chan_user_entry* victim = target_entry(user, bot, channel, argv[1], acct);
    if (!victim)
        return 0;
    // There is no helper exception here: the caller must strictly outrank the entry for both
    // suspend and unsuspend.
    if (victim->access >= caller_access(reg, user)) {
        message_user(user, bot, "MSG_USER_OUTRANKED", {acct->name()});
        return 0;
    }
    bool suspended = victim->flags & USER_SUSPENDED;
    // Asking for the state the entry is already in only reports that and changes nothing.
    if (suspend == suspended) {
        message_user(user, bot, suspend ? "CSMSG_ALREADY_SUSPENDED" : "CSMSG_NOT_SUSPENDED", {acct->name()});
        return 0;
    }
    if (suspend) {
        // Suspending marks a present entry absent, with seen set to now. Unsuspending rescans its
        // presence instead.
        if (victim->present) {
            victim->present = false;
            victim->seen = current_time;
        }
        victim->flags |= USER_SUSPENDED;
        message_user(user, bot, "CSMSG_USER_SUSPENDED", {acct->name(), channel->name});
    } else {
        victim->flags &= std::uint8_t(~USER_SUSPENDED);
        scan_presence(victim, nullptr);
        message_user(user, bot, "CSMSG_USER_UNSUSPENDED", {acct->name(), channel->name});
    }
    return 1;
}

int cmd_suspend(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return suspend_entry(user, channel, argv, cmd, true);
}

int cmd_unsuspend(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return suspend_entry(user, channel, argv, cmd, false);
}

int cmd_deleteme(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string name = channel->name;
    // The caller's own entry is used. A caller with no account is named by an empty string in the
    // reply.
    chan_user_entry* e = find_true_entry(channel->registration, user->account, true);
    if (!e) {
        message_user(user, bot, "CSMSG_NO_CHAN_USER", {user->account ? user->account->name() : std::string(), name});
        return 0;
    }
    // Owners cannot remove themselves this way.
    if (e->access == UL_OWNER) {
        message_user(user, bot, "CSMSG_NO_OWNER_DELETEME", {name});
        return 0;
    }
    // A call without the matching code only reports the code. The entry is deleted only when a
    // second call repeats the code as argv[1].
    std::string code = confirmation_code(e);
    if (argc < 2 || argv[1] != code) {
        message_user(user, bot, "CSMSG_CONFIRM_DELETEME", {code});
        return 0;
    }
    unsigned access = e->access;
    delete_chan_user_entry(e, true);
    message_user(user, bot, "CSMSG_DELETED_YOU", {access, name});
    return 1;
}

// The range checks shared by the mass deletions and "trim"; false after
// telling the caller (from `from`).
bool range_allowed(irc_user* user, irc_user* from, chan_registration* reg, unsigned min, unsigned max)
{
    // For example, a caller at 300 may act on 100-299 but not on 100-300. Helpers skip the rank
    // check but not the order check.
    if (max < min) {
        message_user(user, from, "CSMSG_BAD_RANGE", {min, max});
        return false;
    }
    if (!user_is_helping(user) && max >= caller_access(reg, user)) {
        message_user(user, from, "CSMSG_NO_ACCESS");
        return false;
    }
    return true;
}

int mass_delete(irc_user* user, irc_channel* channel, std::string_view mask, modcmd_binding* cmd, unsigned level)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    std::string name = channel->name;
    // The range is the single level, so a non-helper needs access above that level.
    if (!range_allowed(user, bot, reg, level, level))
        return 0;
    std::vector<chan_user_entry*> doomed;
    // Entries at exactly the level whose account names glob-match the mask are collected, then
    // deleted together.
    for (chan_user_entry& e : reg->users)
        if (e.access == level && glob_match(e.account->name(), mask))
            doomed.push_back(&e);
    delete_entries(doomed);
    // The reply uses the copied name, since the registration may be gone by now.
    message_user(user, bot, "CSMSG_DELETED_USERS", {mask, level, level, name});
    return 1;
}

int cmd_mdelowner(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return mass_delete(user, channel, argv[1], cmd, UL_OWNER);
}
int cmd_mdelcoowner(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return mass_delete(user, channel, argv[1], cmd, UL_COOWNER);
}
int cmd_mdelmaster(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return mass_delete(user, channel, argv[1], cmd, UL_MASTER);
}
int cmd_mdelop(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return mass_delete(user, channel, argv[1], cmd, UL_OP);
}
int cmd_mdelpeon(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return mass_delete(user, channel, argv[1], cmd, UL_PEON);
}

bool all_digits(std::string_view s)
{
    // An empty side is not a number, so targets such as "10-" or "-5" fail the range form.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Callers check with all_digits first. The value is clamped at 65535 as soon as it is exceeded, so
// long strings cannot overflow. For example, "70000" gives 65535.
unsigned small_number(std::string_view s)
{
    unsigned long n = 0;
    for (char c : s) {
        n = n * 10 + unsigned(c - '0');
        if (n > 65535)
            return 65535;
    }
    return unsigned(n);
}

int cmd_trim(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    irc_user* cs = chanserv_bot();
    chan_registration* reg = channel->registration;
    std::string name = channel->name;
    std::int64_t duration = parse_duration(argv[2]);
    // Durations under a minute are refused before any target is parsed.
    if (duration < 60) {
        message_user(user, cs, "CSMSG_CANNOT_TRIM");
        return 0;
    }
    bool vacation = argc > 3 && argv[3] == "vacation";
    // Anything last active before limit counts as inactive. For example, "trim users 30d" uses the
    // current time minus 30 days.
    std::time_t limit = std::time_t(current_time - duration);
    std::string span = format_interval(duration, user->account);
    std::string_view target = argv[1];

    // The "bans" branch returns before any range check. It removes bans neither triggered nor set
    // since limit, and a zero time counts as old.
    if (fold_equal(target, "bans")) {
        std::vector<registered_ban*> doomed;
        for (registered_ban& b : reg->bans)
            if ((!b.triggered || b.triggered < limit) && (!b.set || b.set < limit))
                doomed.push_back(&b);
        for (registered_ban* b : doomed)
            delete_registered_ban(b);
        message_user(user, cs, "CSMSG_TRIMMED_BANS", {unsigned(doomed.size()), name, span});
        return 1;
    }

    bool below_caller = fold_equal(target, "users");
    unsigned min = 0, max = 0;
    std::size_t dash = target.find('-');
    // "users" spans 1 up to one below the caller's access, or UL_OWNER for helpers, and skips
    // range_allowed. The filter below still keeps every entry at or above the caller's own access.
    if (below_caller) {
        unsigned mine = caller_access(reg, user);
        min = 1;
        max = user_is_helping(user) ? UL_OWNER : (mine ? mine - 1 : 0);
    } else if (all_digits(target)) {
        min = max = small_number(target);
    } else if (dash != std::string_view::npos && all_digits(target.substr(0, dash))
               && all_digits(target.substr(dash + 1))) {
        min = small_number(target.substr(0, dash));
        max = small_number(target.substr(dash + 1));
    } else {
        int level = entry_level(target);
        if (level < 0) {
            message_user(user, cs, "CSMSG_INVALID_TRIM", {target});
            return 0;
        }
        min = max = unsigned(level);
    }
    if (!below_caller && !range_allowed(user, cs, reg, min, max))
        return 0;
    unsigned mine = caller_access(reg, user);
    std::vector<chan_user_entry*> doomed;
    for (chan_user_entry& e : reg->users) {
        // Present entries and entries seen after limit are kept. Accounts on vacation are also
        // kept unless the fourth argument is "vacation".
        if (e.present || e.seen > limit)
            continue;
        if (!vacation && e.account->has_flag(ACCOUNT_FLAG_VACATION))
            continue;
        if (below_caller ? e.access >= mine : (e.access < min || e.access > max))
            continue;
        doomed.push_back(&e);
    }
    // The count is taken from the collected pointers before deleting them.
    unsigned count = unsigned(doomed.size());
    delete_entries(doomed);
    // The reply reports the min and max computed above, which for "users" are the bounds derived
    // from the caller's access.
    message_user(user, cs, "CSMSG_TRIMMED_USERS", {count, min, max, name, span});
    return 1;
}

int cmd_wipeinfo(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    account* acct = nullptr;
    chan_user_entry* victim = target_entry(user, bot, channel, argv[1], acct, true);
    if (!victim)
        return 0;
    // Callers may always wipe their own info line. Anyone else's requires strictly higher access.
    if (acct != user->account && victim->access >= caller_access(reg, user)) {
        message_user(user, bot, "MSG_USER_OUTRANKED", {argv[1]});
        return 0;
    }
    victim->clear_info();
    // The reply names the account as typed, matching the as_typed lookup above.
    message_user(user, bot, "CSMSG_WIPED_INFO_LINE", {argv[1], channel->name});
    return 1;
}

} // namespace

void chanserv_register_user_commands(modcmd_module* module)
{
    // Every command here requires the caller to be a channel user.
    constexpr std::uint32_t chanuser = MODCMD_REQUIRE_CHANUSER;
    modcmd_add_command(module, "adduser", cmd_adduser, 3, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "deluser", cmd_deluser, 2, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "clvl", cmd_clvl, 3, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "suspend", cmd_suspend, 2, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "unsuspend", cmd_unsuspend, 2, chanuser, {{"access", "master"}});
    // deleteme has no access requirement beyond being a channel user.
    modcmd_add_command(module, "deleteme", cmd_deleteme, 1, chanuser);
    // The requirement rises with the level deleted: coowner to delete masters, owner to delete
    // coowners, and helping mode to delete owners.
    modcmd_add_command(module, "mdelowner", cmd_mdelowner, 2, chanuser, {{"flags", "+helping"}});
    modcmd_add_command(module, "mdelcoowner", cmd_mdelcoowner, 2, chanuser, {{"access", "owner"}});
    modcmd_add_command(module, "mdelmaster", cmd_mdelmaster, 2, chanuser, {{"access", "coowner"}});
    modcmd_add_command(module, "mdelop", cmd_mdelop, 2, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "mdelpeon", cmd_mdelpeon, 2, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "trim", cmd_trim, 3, chanuser, {{"access", "master"}});
    modcmd_add_command(module, "wipeinfo", cmd_wipeinfo, 2, chanuser, {{"access", "master"}});
    register_message_table(msgtab);
}
