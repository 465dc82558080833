// ACCESS: shows and sets operator levels through the account service.
#include <string>

#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/ruvuzo.h"

namespace {

// USER_ACCESS_IS takes three arguments in order: the target as it was typed, the account's name
// and the account's level.
const message_entry msgtab[] = {
    {"OSMSG_USER_ACCESS_IS", "$b%s$b (account $b%s$b) has %d access."},
    {"OSMSG_BAD_LEVEL", "$b%s$b is not a valid $O access level."},
};

// A level is all digits (and within the range levels have).
bool read_level(std::string_view text, unsigned& out)
{
    // Five digits at most keeps v from overflowing before the range test. "1000" and "01000" both
    // read as 1000 and pass, "99999" reaches the range test and fails, and an empty text fails
    // here.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    // Levels run from 0 to 1000 inclusive.
    if (v > 1000)
        return false;
    // out is written only on success, so the caller's variable keeps its old value on failure.
    out = v;
    return true;
}

int cmd_access(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    const account_operations& ops = get_account_operations();
    // With no argument, the caller's own nick is the target.
    std::string_view target = argc > 1 ? argv[1] : user->nick();
    if (target == "*") {
        // "*" lists the accounts the account service reports; without that operation the command
        // fails without a reply.
        if (!ops.oper_accounts)
            return 0;
        output_table table;
        table.width = 2;
        table.contents.push_back({"Account", "Level"});
        for (account* a : ops.oper_accounts())
            table.contents.push_back({a->name(), std::to_string(a->ruvuzo_level)});
        table_send(bot, user->nick(), 0, nullptr, table);
        // The header row is not counted.
        message_user(user, bot, "MSG_MATCH_COUNT", {unsigned(table.contents.size() - 1)});
        return 1;
    }
    unsigned level = 0;
    // The level is checked before the account is resolved, so a bad level is reported even for an
    // unknown target.
    if (argc > 2 && !read_level(argv[2], level)) {
        message_user(user, bot, "OSMSG_BAD_LEVEL", {argv[2]});
        return 0;
    }
    if (!ops.account_from_argument)
        return 0;
    account* acct = ops.account_from_argument(bot, user, target);
    if (!acct)
        return 0;
    if (argc > 2) {
        // A missing operation or a negative result fails with no reply here; the reply below reads
        // the level back from the account, so it shows what was stored.
        if (!ops.set_oper_level || ops.set_oper_level(user, acct, level) < 0)
            return 0;
    }
    message_user(user, bot, "OSMSG_USER_ACCESS_IS", {target, acct->name(), unsigned(acct->ruvuzo_level)});
    return 1;
}

} // namespace

void ruvuzo_register_access_commands(modcmd_module* module)
{
    // No minimum argument count: with no argument the command shows the caller's own level.
    modcmd_add_command(module, "access", cmd_access, 0, 0, {{"level", "0"}, {"flags", "+oper"}});
    register_message_table(msgtab);
}
