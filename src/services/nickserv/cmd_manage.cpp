// Staff commands that manage accounts as a whole: RENAME, MERGE and
// MERGEDB.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/config.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/nickserv.h"
#include "storage/record_db.h"

namespace {

// Used by move_users to tell whether a user joins or leaves the helpers list.
constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

int missing_params(irc_user* user, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
    help_for_binding(user, bot, cmd);
    return 0;
}

int cmd_rename(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 3)
        return missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    account* acct = account_for_staff_action(user, argv[1]);
    if (!acct)
        return 0;
    std::string_view new_name = argv[2];
    if (!account_name_is_valid(new_name)) {
        message_user(user, bot, "NSMSG_FAIL_RENAME", {acct->name(), new_name});
        return 0;
    }
    // Finding the same account is allowed, so a rename that only changes letter case is accepted.
    if (account* other = ns_get_account(new_name); other && other != acct) {
        message_user(user, bot, "NSMSG_HANDLE_EXISTS", {new_name});
        return 0;
    }
    // Copied before rename_account, because the name the account returns changes after that call.
    std::string old_name = acct->name();
    rename_account(acct, new_name);
    // The rename hooks run after the change and receive the old name.
    get_account_hooks().rename.run(acct, old_name);
    message_user(user, bot, "NSMSG_HANDLE_CHANGED", {old_name, acct->name()});
    nickserv_staff_notice(bot, "%s renamed account %s to %s.", user->account ? user->account->name().c_str() : "*",
                          old_name.c_str(), acct->name().c_str());
    return 1;
}

// Moves the users of `from` to the end of `into`'s list.
void move_users(account* into, account* from)
{
    // Walks to the last next_authed link so from's users are appended after into's existing ones.
    irc_user** tail = &into->users;
    while (*tail)
        tail = &(*tail)->next_authed;
    irc_user* moved = from->users;
    from->users = nullptr;
    *tail = moved;
    auto& helpers = ns_state().helpers;
    // Helper status follows the account: users moving to a non-helper account leave
    // ns_state().helpers, and users moving to a helper account join it.
    bool was_helper = from->flags & HELPER_FLAGS, is_helper = into->flags & HELPER_FLAGS;
    std::vector<irc_user*> list;
    for (irc_user* u = moved; u; u = u->next_authed) {
        u->account = into;
        if (was_helper && !is_helper)
            helpers.erase(std::remove(helpers.begin(), helpers.end(), u), helpers.end());
        else if (!was_helper && is_helper)
            helpers.push_back(u);
        list.push_back(u);
    }
    // Every moved user has changed account.
    for (irc_user* u : list)
        get_account_hooks().auth.run(u, from);
}

int cmd_merge(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 3)
        return missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    account* from = account_for_staff_action(user, argv[1]);
    if (!from)
        return 0;
    account* into = account_for_staff_action(user, argv[2]);
    if (!into)
        return 0;
    if (from == into) {
        message_user(user, bot, "NSMSG_CANNOT_MERGE_SELF", {from->name()});
        return 0;
    }
    // The merge hooks run before any data moves, so they see both accounts intact.
    get_account_hooks().merge.run(user, into, from);

    // Nicks go to the end of into's list, in their order.
    move_nicks(into, from);

    // into's masks keep their order; masks from from are added at the end unless a
    // case-insensitive equal one is already present.
    std::vector<std::string_view> masks(into->masks().begin(), into->masks().end());
    for (account_text mask : from->masks()) {
        bool present = std::any_of(masks.begin(), masks.end(),
                                   [&](std::string_view m) { return fold_equal(m, mask); });
        if (!present)
            masks.push_back(mask);
    }
    into->set_masks(masks);
    move_account_certfps(into, from);

    move_users(into, from);

    // Without a merge operation, from's channels are handed over only when into has none.
    if (from->channels) {
        const auto& ops = get_account_channel_operations();
        if (ops.merge)
            ops.merge(into, from);
        else if (!into->channels)
            std::swap(into->channels, from->channels);
    }

    // The merged account keeps the higher ruvuzo_level and the more recent lastseen of the two.
    into->ruvuzo_level = std::max(into->ruvuzo_level, from->ruvuzo_level);
    into->lastseen = std::max(into->lastseen, from->lastseen);
    // into keeps its own fakehost and takes from's only if it has none.
    if (into->fakehost().empty() && !from->fakehost().empty())
        into->set_fakehost(from->fakehost());

    // Copied because from is deleted below and its name would no longer be valid.
    std::string from_name(from->name());
    message_user(user, bot, "NSMSG_HANDLES_MERGED", {from_name, into->name()});
    nickserv_staff_notice(bot, "%s (%s) merged account %s into %s.", std::string(user->nick()).c_str(),
                          user->account ? user->account->name().c_str() : "*", from_name.c_str(), into->name().c_str());
    // from is deleted last, after its nicks, masks, certfps, users and channels have been moved.
    delete_account(from, nullptr);
    return 1;
}

int cmd_mergedb(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string file(argv[1]);
    auto start = std::chrono::steady_clock::now();
    // The whole file is parsed (into one compact tree) before anything
    // changes: a file that cannot be read or has a syntax error leaves
    // every account as it was.
    record_tree db;
    bool readable = false;
    int err = 0;
    try {
        // A false result means the file could not be read, with err holding the errno used for the
        // log message.
        readable = record_parse_file(file, db, &err);
        if (!readable)
            log_module(NS_LOG, LOG_ERROR, "Unable to read database file %s: %s", file.c_str(), std::strerror(err));
    } catch (const record_syntax_error& e) {
        log_module(NS_LOG, LOG_ERROR, "%s", e.what());
        readable = false;
    }
    if (!readable) {
        message_user(user, bot, "NSMSG_DB_UNREADABLE", {file});
        return 0;
    }
    // Only a fully parsed tree reaches this line, so the merge into the live accounts starts from
    // a complete file.
    nickserv_read_tree(db);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // The time is given as whole seconds and milliseconds: 2345678 microseconds gives 2 seconds
    // and 345 milliseconds.
    message_user(user, bot, "NSMSG_DB_MERGED",
                 {file, static_cast<long>(us / 1000000), static_cast<unsigned long>((us / 1000) % 1000)});
    return 1;
}

} // namespace

void nickserv_register_manage_commands(modcmd_module* module)
{
    modcmd_add_command(module, "rename", cmd_rename, 1, MODCMD_REQUIRE_AUTHED);
    // MERGE is limited to users who carry the helping flag.
    modcmd_add_command(module, "merge", cmd_merge, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
    // MERGEDB needs access level 999.
    modcmd_add_command(module, "mergedb", cmd_mergedb, 2, MODCMD_REQUIRE_AUTHED, {{"level", "999"}});
}
