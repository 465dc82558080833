// The network hooks of the operator service's lists: alerts on new users,
// nick changes and joins; bad-word channels on joins, new channels and
// deleted channels; activity warnings on new channels.
#include "services/ruvuzo/lists.h"

#include "framework/bad_channels.h"
#include "irc/network_state.h"
#include "services/ruvuzo/badwords.h"

namespace {

// Gate for every hook below except channel_deleted. The hooks stay registered for the whole
// process, so between ruvuzo_lists_stop and the next start they must do nothing.
bool started = false;

int new_user(irc_user* user, void*) { return started ? alerts_check_new_user(user) : 0; }

void nick_changed(irc_user* user, std::string_view, void*)
{
    if (started)
        alerts_check_nick(user);
}

int member_joined(chan_member* member, void*)
{
    // Service users skip both checks.
    if (!started || (member->user->modes & UMODE_SERVICE))
        return 0;
    // Non-zero from alerts means the user is gone or the join was refused, so the bad-word check
    // is not run on a member that no longer stands.
    if (alerts_check_join(member))
        return 1;
    return badwords_check_join(member);
}

void new_channel(irc_channel* channel, void*)
{
    if (!started)
        return;
    chanwarn_new_channel(channel);
    badwords_new_channel(channel);
}

// Not gated by started, so bad-word state still follows channel deletions while the lists are
// stopped.
void channel_deleted(irc_channel* channel, void*) { badwords_channel_deleted(channel); }

} // namespace

void ruvuzo_lists_start(modcmd_module* module)
{
    // The hooks are registered once per process, while the commands and the illegal-channel check
    // are set again on every start.
    static bool hooks = false;
    if (!hooks) {
        hooks = true;
        on_new_user(new_user);
        on_nick_change(nick_changed);
        on_join(member_joined);
        on_new_channel(new_channel);
        on_channel_deleted(channel_deleted);
    }
    ruvuzo_register_alert_commands(module);
    ruvuzo_register_badword_commands(module);
    ruvuzo_register_chanwarn_commands(module);
    ruvuzo_register_jupe_commands(module);
    ruvuzo_register_access_commands(module);
    set_illegal_channel_check(badwords_name_is_illegal);
    // Set last, so no hook acts before every command table and the illegal-channel check are in
    // place.
    started = true;
}

void ruvuzo_lists_stop()
{
    // Cleared first, so events arriving while the lists are emptied find the hooks already inert.
    started = false;
    set_illegal_channel_check(nullptr);
    alerts_clear();
    badwords_clear();
    chanwarn_clear();
}
