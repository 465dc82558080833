// Host masks of an account: ADDMASK and DELMASK for one's own account,
// OADDMASK and ODELMASK for staff.
#include <algorithm>

#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"

namespace {

int add_mask(irc_user* user, irc_user* bot, account* acct, std::string_view mask)
{
    if (std::size_t bang = mask.find('!'); bang != std::string_view::npos)
        mask.remove_prefix(bang + 1);
    bool present = std::any_of(acct->masks().begin(), acct->masks().end(),
                               [&](std::string_view m) { return fold_equal(m, mask); });
    // A mask already present, in any letter case, is left alone and counts as a failure.
    if (present) {
        message_user(user, bot, "NSMSG_ADDMASK_ALREADY", {mask});
        return 0;
    }
    acct->add_mask(mask);
    message_user(user, bot, "NSMSG_ADDMASK_SUCCESS", {mask});
    return 1;
}

// Copies the masks into a vector of views and searches it with std::find, which compares byte for
// byte, unlike add_mask's fold_equal. The only remaining mask is never removed, so through this
// path an account always keeps at least one.
int del_mask(irc_user* user, irc_user* bot, account* acct, std::string_view mask)
{
    std::vector<std::string_view> masks(acct->masks().begin(), acct->masks().end());
    auto it = std::find(masks.begin(), masks.end(), mask);
    if (it == masks.end()) {
        message_user(user, bot, "NSMSG_DELMASK_NOT_FOUND");
        return 0;
    }
    if (masks.size() == 1) {
        message_user(user, bot, "NSMSG_DELMASK_NOTLAST");
        return 0;
    }
    // The text is copied first because the slot that *it refers to is overwritten on the next
    // step, and the reply must still name the removed mask.
    std::string removed(*it);
    // The last mask takes the removed one's place.
    if (it != masks.end() - 1)
        *it = masks.back();
    // Order is not kept: removing a from [a, b, c] leaves [c, b].
    masks.pop_back();
    acct->set_masks(masks);
    message_user(user, bot, "NSMSG_DELMASK_SUCCESS", {removed});
    return 1;
}

// With no argument, the first of the caller's registration_masks is added. Only an explicit mask
// goes through user_host_mask_is_valid.
int cmd_addmask(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return add_mask(user, bot, user->account, registration_masks(user).front());
    if (!user_host_mask_is_valid(argv[1])) {
        message_user(user, bot, "NSMSG_MASK_INVALID", {argv[1]});
        return 0;
    }
    return add_mask(user, bot, user->account, argv[1]);
}

// Needs an account name and a mask. When account_for_staff_action yields no account, the command
// ends with 0 and sends no reply of its own.
int cmd_oaddmask(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 3)
        return nickserv_missing_params(user, cmd);
    account* acct = account_for_staff_action(user, argv[1]);
    return acct ? add_mask(user, cmd->service->bot, acct, argv[2]) : 0;
}

// Acts only on the caller's own account, with argv[1] as the mask to remove.
int cmd_delmask(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    return del_mask(user, cmd->service->bot, user->account, argv[1]);
}

int cmd_odelmask(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 3)
        return nickserv_missing_params(user, cmd);
    account* acct = account_for_staff_action(user, argv[1]);
    return acct ? del_mask(user, cmd->service->bot, acct, argv[2]) : 0;
}

} // namespace

// Each command requires an authenticated user. The staff variants also carry the "+helping" flag.
void nickserv_register_mask_commands(modcmd_module* module)
{
    modcmd_add_command(module, "addmask", cmd_addmask, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "oaddmask", cmd_oaddmask, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
    modcmd_add_command(module, "delmask", cmd_delmask, 2, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "odelmask", cmd_odelmask, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
}
