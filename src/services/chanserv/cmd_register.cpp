// How a registration begins, changes hands, moves, is folded into another
// and ends: "register", "unregister", "move", "merge" and
// "giveownership".
#include <algorithm>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/bad_channels.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

std::string caller_account(irc_user* user) { return user->account ? user->account->name() : std::string(user->nick()); }

bool is_channel_op(irc_channel* channel, irc_user* user)
{
    chan_member* m = find_member(channel, user);
    return m && (m->modes & MEMBER_OP);
}

// The refusals a name gets before any registration reaches it: a bad-word
// channel, or a name longer than the network takes.
bool name_refused(irc_user* user, irc_user* bot, std::string_view name)
{
    if (channel_name_is_illegal(name)) {
        message_user(user, bot, "CSMSG_ILLEGAL_CHANNEL", {name});
        return true;
    }
    if (name.size() > cs_conf().max_chan_name_length) {
        message_user(user, bot, "CSMSG_CHANNEL_NAME_TOO_LONG", {int(cs_conf().max_chan_name_length)});
        return true;
    }
    return false;
}

// The words after the channel name start at argv[next]: 1 when the command ran on a channel, 2
// when argv[1] is the name. For example, "register #foo bob force" gives argc 4 and next 2, so bob
// is the target and argv[3] is checked for "force".
int cmd_register(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    bool helping = user_is_helping(user);
    std::string name;
    unsigned next = 1;
    // A channel the caller is on must be unregistered, pass the name checks, and have the caller
    // opped unless they are helping; a name given as an argument is only checked for validity and
    // refusal.
    if (channel) {
        name = channel->name;
        if (channel->registration) {
            message_user(user, bot, "CSMSG_ALREADY_REGGED", {name});
            return 0;
        }
        if (name_refused(user, bot, name))
            return 0;
        if (!helping && !is_channel_op(channel, user)) {
            message_user(user, bot, "CSMSG_MUST_BE_OPPED", {name});
            return 0;
        }
    } else {
        if (argc < 2 || !channel_name_is_valid(argv[1])) {
            message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
            return 0;
        }
        name = std::string(argv[1]);
        next = 2;
        if (name_refused(user, bot, name))
            return 0;
    }

    account* target = user->account;
    bool force = false;
    // Any word past the name makes this a proxy registration for another account, which only
    // helpers may do; "force" after the account lets it skip the DNR and ownership-count checks
    // below.
    if (argc > next) {
        if (!helping) {
            message_user(user, bot, "CSMSG_PROXY_FORBIDDEN");
            return 0;
        }
        target = resolve_account(bot, user, argv[next]);
        if (!target)
            return 0;
        force = argc > next + 1 && fold_equal(argv[next + 1], "force");
    }
    // Stops when there is no proxy and the caller has no account; resolve_account has already told
    // the caller when a named account was not found.
    if (!target)
        return 0;
    if (find_dnr(std::string_view(name), target) && !force) {
        if (helping)
            show_dnrs(user, bot, std::string_view(name), std::string_view(target->name()));
        else
            message_user(user, bot, "CSMSG_DNR_CHANNEL", {name});
        return 0;
    }
    // The count is of channels the target already owns, so with max_owned 5 an account owning 5 is
    // refused and one owning 4 may register a fifth.
    if (count_owned(target) >= cs_conf().max_owned && !force) {
        message_user(user, bot, "CSMSG_OWN_TOO_MANY", {target->name(), int(cs_conf().max_owned)});
        return 0;
    }

    // A channel named by argument may not exist yet; it is created with the current time, and the
    // name is reread afterwards from the channel that comes back.
    if (!channel)
        channel = channel_create_or_merge(name, current_time, "", "");
    if (!channel) {
        message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
        return 0;
    }
    name = channel->name;
    // The registration records the caller's account name as registrar, or their nick when they
    // have none, while ownership goes to the target's new owner entry.
    chan_registration* reg = add_registration(channel, caller_account(user));
    chan_user_entry* owner = add_chan_user_entry(reg, target, UL_OWNER, 0, std::nullopt);
    scan_presence(owner, nullptr);
    // The lock starts from the configured default modes, with the registered mode added, and is
    // pushed to the channel before ChanServ joins or announces anything.
    reg->modes = mode_change_copy(cs_conf().default_modes, 0);
    add_registered_mode(reg->modes);
    push_mode_lock(channel, reg);
    // When off_channel is above 1, ChanServ stays out of the channel and only announces the lock,
    // and only when it adds or removes something; otherwise it joins.
    if (cs_conf().off_channel > 1) {
        if (reg->modes.add || reg->modes.remove)
            announce_channel_modes(chanserv_bot(), channel, reg->modes);
    } else {
        chanserv_join(reg, true);
    }
    // Records the channel's current member count as the starting value of max.
    reg->max = std::uint32_t(channel->members.size());

    // The reply differs depending on whether the caller registered for themselves or for another
    // account, and staff are told in both cases.
    if (target == user->account)
        message_user(user, bot, "CSMSG_REG_SUCCESS", {name});
    else
        message_user(user, bot, "CSMSG_PROXY_SUCCESS", {target->name(), name});
    chanserv_staff_notice("%s registered to %s by %s.", name.c_str(), target->name().c_str(), caller_account(user).c_str());
    return 1;
}

int cmd_unregister(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string name = channel->name;
    chan_registration* reg = channel->registration;
    if (!reg) {
        message_user(user, bot, "CSMSG_NOT_REGISTERED", {name});
        return 0;
    }
    // Only an owner entry lets the command go on.
    chan_user_entry* entry = find_channel_access(reg, user->account, true, false);
    if (!entry || entry->access < UL_OWNER) {
        message_user(user, bot, "CSMSG_NO_ACCESS");
        return 0;
    }
    // NoDelete blocks unregistering even for helpers, while helpers skip both the suspension check
    // and the confirmation code.
    if (reg->has(CHANNEL_NODELETE)) {
        message_user(user, bot, "CSMSG_UNREG_NODELETE", {name});
        return 0;
    }
    if (!user_is_helping(user)) {
        if (reg->has(CHANNEL_SUSPENDED)) {
            message_user(user, bot, "CSMSG_CHAN_SUSPENDED", {name, suspension_reason(reg)});
            return 0;
        }
        // The code comes from the caller's entry; the first call without it, or with a wrong one,
        // only shows the code the caller must repeat.
        std::string code = confirmation_code(entry);
        if (argc < 2 || argv[1] != code) {
            message_user(user, bot, "CSMSG_CONFIRM_UNREG", {code});
            return 0;
        }
    }
    // The reason names the caller's account, or their nick when they have none, and goes to
    // remove_registration.
    std::string reason = "unregistered by " + caller_account(user) + ".";
    remove_registration(reg, reason);
    message_user(user, bot, "CSMSG_UNREG_SUCCESS", {name});
    return 1;
}

int cmd_move(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return chanserv_missing_params(user, cmd);
    chan_registration* reg = channel->registration;
    std::string old_name = channel->name;
    // A NoDelete registration cannot move, just as it cannot be unregistered.
    if (reg->has(CHANNEL_NODELETE)) {
        message_user(user, bot, "CSMSG_MOVE_NODELETE", {old_name});
        return 0;
    }
    std::string_view new_name = argv[1];
    if (!channel_name_is_valid(new_name)) {
        message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
        return 0;
    }
    if (name_refused(user, bot, new_name))
        return 0;
    bool helping = user_is_helping(user);
    // Only a helper can force a move, and forcing skips the DNR check on the new name.
    bool force = helping && argc > 2 && fold_equal(argv[2], "force");
    if (!force) {
        // Each owner entry is checked against DNRs on the new name, and the first match stops the
        // move.
        for (chan_user_entry& e : reg->users) {
            if (e.access != UL_OWNER || !find_dnr(new_name, e.account))
                continue;
            if (helping)
                show_dnrs(user, bot, new_name, std::string_view(e.account->name()));
            else
                message_user(user, bot, "CSMSG_DNR_CHANNEL_MOVE", {new_name});
            return 0;
        }
    }
    // An existing target must be unregistered and opped for the caller unless they are helping; a
    // missing one is created.
    irc_channel* target = find_channel(new_name);
    bool existed = target != nullptr;
    if (target) {
        if (target->registration) {
            message_user(user, bot, "CSMSG_ALREADY_REGGED", {target->name});
            return 0;
        }
        if (!helping && !is_channel_op(target, user)) {
            message_user(user, bot, "CSMSG_MUST_BE_OPPED", {target->name});
            return 0;
        }
    } else {
        target = channel_create_or_merge(new_name, current_time, "", "");
        if (!target) {
            message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
            return 0;
        }
    }
    std::string target_name = target->name;
    // Read before the swap, because a suspended registration keeps ChanServ out of both channels
    // while it moves.
    bool suspended = reg->has(CHANNEL_SUSPENDED);

    // The reference moves with the registration; the old channel is let go
    // last, so it cannot vanish while it is still used here.
    lock_channel(target);
    channel->registration = nullptr;
    target->registration = reg;
    reg->channel = target;
    // ChanServ joins the target. It opped itself only when the channel already existed and it did
    // not hold op there.
    irc_user* cs = chanserv_bot();
    if (!suspended && cs) {
        chan_member* m = add_member(cs, target);
        if (existed && m && !(m->modes & MEMBER_OP)) {
            mode_change op = mode_change_new(1);
            op.add_member_change(m, MCP_OP);
            announce_channel_modes(cs, target, op);
        }
    }
    // With off_channel set, the registered mode is taken off the old channel and put on the new
    // one, so only the registered channel carries it.
    if (cs_conf().off_channel > 0) {
        mode_change off;
        off.remove = MODE_REGISTERED;
        announce_channel_modes(cs, channel, off);
        mode_change on;
        on.add = MODE_REGISTERED;
        announce_channel_modes(cs, target, on);
    }
    message_user(user, bot, "CSMSG_MOVE_SUCCESS", {target_name});
    std::string who = caller_account(user);
    // ChanServ leaves the old channel only if it is still a member, and the part message names the
    // new channel and the caller.
    if (!suspended && cs && find_member(channel, cs))
        remove_member(cs, channel, "Channel moved to " + target_name + " by " + who + ".", false);
    unlock_channel(channel);
    chanserv_staff_notice("%s moved to %s by %s.", old_name.c_str(), target_name.c_str(), who.c_str());
    return 1;
}

int cmd_merge(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return chanserv_missing_params(user, cmd);
    // The registration of the channel the command runs on is folded into the one named by argv[1].
    irc_channel* target = find_channel(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_INVALID_CHANNEL");
        return 0;
    }
    std::string target_name = target->name;
    chan_registration* to = target->registration;
    if (!to) {
        message_user(user, bot, "CSMSG_NOT_REGISTERED", {target_name});
        return 0;
    }
    chan_registration* from = channel->registration;
    if (from->has(CHANNEL_NODELETE)) {
        message_user(user, bot, "CSMSG_MERGE_NODELETE");
        return 0;
    }
    // Neither side may be suspended, and a channel cannot be merged into itself.
    if (from->has(CHANNEL_SUSPENDED) || to->has(CHANNEL_SUSPENDED)) {
        message_user(user, bot, "CSMSG_MERGE_SUSPENDED");
        return 0;
    }
    if (from == to) {
        message_user(user, bot, "CSMSG_MERGE_SELF");
        return 0;
    }
    // The caller must own the target, with override allowed, whatever access they hold on the
    // source.
    chan_user_entry* e = find_channel_access(to, user->account, true, false);
    if (!e || e->access < UL_OWNER) {
        message_user(user, bot, "CSMSG_MERGE_NOT_OWNER");
        return 0;
    }
    // The merge runs while the source registration still exists, and only then is the source
    // removed.
    merge_channels(from, to);
    remove_registration(from, "merged into " + target_name + " by " + caller_account(user) + ".");
    message_user(user, bot, "CSMSG_MERGE_SUCCESS", {target_name});
    return 1;
}

int cmd_giveownership(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                      modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return chanserv_missing_params(user, cmd);
    chan_registration* reg = channel->registration;
    std::string name = channel->name;
    // Only a helper can force a transfer, and forcing skips the waiting period, the entry
    // requirement, the ownership limit and the DNR check.
    bool force = user_is_helping(user) && argc > 2 && fold_equal(argv[2], "force");
    // When the caller is not an owner, as with a helper, the channel's single owner entry is found
    // by scanning; two owners stop the transfer, and none leaves current as nullptr so nobody is
    // demoted.
    chan_user_entry* current = find_true_entry(reg, user->account);
    if (!current || current->access != UL_OWNER) {
        current = nullptr;
        for (chan_user_entry& e : reg->users) {
            if (e.access != UL_OWNER)
                continue;
            if (current) {
                message_user(user, bot, "CSMSG_MULTIPLE_OWNERS", {name});
                return 0;
            }
            current = &e;
        }
    } else if (!force && cs_conf().giveownership_period
               && current_time < reg->owner_transfer + cs_conf().giveownership_period) {
        std::string wait = format_interval(reg->owner_transfer + cs_conf().giveownership_period - current_time,
                                           user->account);
        message_user(user, bot, "CSMSG_TRANSFER_WAIT", {wait, name});
        return 0;
    }
    account* new_owner = resolve_account(bot, user, argv[1]);
    if (!new_owner)
        return 0;
    // Giving ownership to one's own account is refused, even when forced.
    if (new_owner == user->account) {
        message_user(user, bot, "CSMSG_NO_TRANSFER_SELF");
        return 0;
    }
    chan_user_entry* entry = find_true_entry(reg, new_owner);
    if (!entry && !force) {
        message_user(user, bot, "CSMSG_NO_CHAN_USER", {new_owner->name(), name});
        return 0;
    }
    if (!force && count_owned(new_owner) >= cs_conf().max_owned) {
        message_user(user, bot, "CSMSG_OWN_TOO_MANY", {new_owner->name(), int(cs_conf().max_owned)});
        return 0;
    }
    if (!force && find_dnr(std::nullopt, new_owner)) {
        if (user_is_helping(user))
            show_dnrs(user, bot, std::nullopt, std::string_view(new_owner->name()));
        else
            message_user(user, bot, "CSMSG_DNR_ACCOUNT", {new_owner->name()});
        return 0;
    }
    // A forced transfer to someone with no entry first adds a co-owner entry, which is then raised
    // to owner.
    if (!entry)
        entry = add_chan_user_entry(reg, new_owner, UL_COOWNER, 0, std::nullopt);
    std::uint16_t previous = entry->access;
    entry->access = UL_OWNER;
    // The old owner keeps the new owner's previous access when that was above UL_COOWNER, and
    // otherwise drops to UL_COOWNER.
    if (current && current != entry)
        current->access = std::max<std::uint16_t>(previous, UL_COOWNER);
    // Starts a new waiting period for the next transfer.
    reg->owner_transfer = current_time;
    message_user(user, bot, "CSMSG_OWNERSHIP_GIVEN", {name, new_owner->name()});
    chanserv_staff_notice("%s ownership transferred to %s by %s.", name.c_str(), new_owner->name().c_str(),
                          caller_account(user).c_str());
    return 1;
}

} // namespace

// When the account operations supply account_from_argument, the text is resolved by that hook;
// otherwise every name is reported unknown and nullptr is returned.
account* resolve_account(irc_user* bot, irc_user* user, std::string_view text)
{
    if (auto fn = get_account_operations().account_from_argument)
        return fn(bot, user, text);
    message_user(user, bot, "MSG_HANDLE_UNKNOWN", {text});
    return nullptr;
}

void chanserv_register_lifecycle_commands(modcmd_module* module)
{
    // Staff only by default; a network that lets users register their own
    // channels clears the flag from the binding ("modcmd ChanServ.register
    // flags -helping"), so it is a default and not fixed.
    modcmd_add_command(module, "register", cmd_register, 1, MODCMD_REQUIRE_AUTHED | MODCMD_ACCEPT_CHANNEL,
                       {{"flags", "+helping"}});
    modcmd_add_command(module, "move", cmd_move, 1, MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_REGCHAN,
                       {{"template", "register"}});
    modcmd_add_command(module, "unregister", cmd_unregister, 1,
                       MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_REGCHAN | MODCMD_LOG_HOSTMASK);
    modcmd_add_command(module, "merge", cmd_merge, 2, MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_REGCHAN,
                       {{"access", "owner"}});
    modcmd_add_command(module, "giveownership", cmd_giveownership, 2,
                       MODCMD_REQUIRE_CHANUSER | MODCMD_LOG_HOSTMASK, {{"access", "owner"}});
}
