// Suspending registrations: "csuspend" and "cunsuspend", the timed end of
// a suspension, and the one-line description of a suspension.
#include "core/config.h"
#include "core/timeq.h"
#include "core/units.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

std::string caller_account(irc_user* user) { return user->account ? user->account->name() : std::string(user->nick()); }

// ChanServ comes back to a registration whose suspension ended.
void restore(chan_registration* reg)
{
    // ChanServ rejoins in every case except one: the registration is marked off-channel and the
    // off_channel setting is above 1. In that case it stays out.
    if (!(reg->has(CHANNEL_OFFCHANNEL) && cs_conf().off_channel > 1))
        chanserv_join(reg, false);
}

// The function needs argv[1] to be the duration and argv[2] onward to be the reason, so three
// arguments in all. channel->registration is used without a null check; the command is registered
// with MODCMD_REQUIRE_REGCHAN.
int cmd_csuspend(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 3)
        return chanserv_missing_params(user, cmd);
    chan_registration* reg = channel->registration;
    std::string name = channel->name;
    // NoDelete registrations cannot be suspended at all, not even to replace an existing
    // suspension.
    if (reg->has(CHANNEL_NODELETE)) {
        message_user(user, bot, "CSMSG_SUSPEND_NODELETE", {name});
        return 0;
    }
    std::string_view span = argv[1];
    // A leading '!' asks to replace a suspension already in force. For example, "!2d" on a
    // suspended channel replaces its suspension, while "2d" only shows the current one and changes
    // nothing.
    bool replace = !span.empty() && span[0] == '!';
    if (replace)
        span.remove_prefix(1);
    if (!replace && reg->has(CHANNEL_SUSPENDED)) {
        message_user(user, bot, "CSMSG_ALREADY_SUSPENDED", {name});
        show_suspension(user, bot, reg->suspended.get());
        return 0;
    }
    std::int64_t seconds = 0;
    // "0" means no expiry and skips parsing. Any other text must parse to a nonzero duration, so
    // text that parses to zero seconds is refused rather than taken as permanent.
    if (span != "0") {
        if (!parse_duration_capped(span, seconds) || seconds == 0) {
            message_user(user, bot, "MSG_INVALID_DURATION", {span});
            return 0;
        }
    }
    auto s = std::make_unique<chan_suspension>();
    s->channel = reg;
    s->suspender = caller_account(user);
    s->reason = join_words(std::span<const std::string_view>(argv + 2, argc - 2));
    s->issued = current_time;
    // expires 0 marks a suspension with no end, and schedule_suspension_end sets no timer for it.
    s->expires = seconds ? current_time + seconds : 0;
    bool was_suspended = reg->has(CHANNEL_SUSPENDED);
    // The replaced suspension is stamped revoked and its timer is cancelled, so end_suspension
    // cannot later fire for it and lift the new one.
    if (was_suspended && reg->suspended) {
        chan_suspension* old = reg->suspended.get();
        old->revoked = current_time;
        timeq_cancel(0, end_suspension, old, TIMEQ_ANY_TIME);
    }
    // The new record takes ownership of whatever record was there, even when the channel is not
    // currently suspended. Earlier suspensions therefore stay chained through previous.
    s->previous = std::move(reg->suspended);
    reg->suspended = std::move(s);
    schedule_suspension_end(reg->suspended.get());
    // On a replacement the channel is already suspended, so user presence and ChanServ's
    // membership are left as they are and only staff are told.
    if (was_suspended) {
        chanserv_staff_notice("%s suspension modified by %s.", name.c_str(), reg->suspended->suspender.c_str());
        return 1;
    }
    // Every present user is marked absent, with seen set to the moment of suspension.
    for (chan_user_entry& e : reg->users)
        if (e.present) {
            e.seen = current_time;
            e.present = false;
        }
    reg->flags |= CHANNEL_SUSPENDED;
    // ChanServ parts only if it is currently a member, and the suspension reason is used as the
    // part message.
    if (irc_user* cs = chanserv_bot(); cs && find_member(channel, cs))
        remove_member(cs, channel, reg->suspended->reason, false);
    message_user(user, bot, "CSMSG_SUSPENDED", {name});
    chanserv_staff_notice("%s suspended by %s.", name.c_str(), caller_account(user).c_str());
    return 1;
}

int cmd_cunsuspend(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    std::string name = channel->name;
    // Both the flag and a suspension record must exist. Otherwise the command reports that the
    // channel is not suspended.
    if (!reg->has(CHANNEL_SUSPENDED) || !reg->suspended) {
        message_user(user, bot, "CSMSG_NOT_SUSPENDED", {name});
        return 0;
    }
    chan_suspension* s = reg->suspended.get();
    // The timer is cancelled first so it cannot end this suspension a second time later.
    timeq_cancel(0, end_suspension, s, TIMEQ_ANY_TIME);
    // revoked is set only when the suspension had not yet run out. A suspension whose time had
    // already passed keeps showing as expired in show_suspension.
    if (!s->expires || s->expires > current_time)
        s->revoked = current_time;
    reg->flags &= ~CHANNEL_SUSPENDED;
    restore(reg);
    message_user(user, bot, "CSMSG_UNSUSPENDED", {name});
    chanserv_staff_notice("%s unsuspended by %s.", name.c_str(), caller_account(user).c_str());
    return 1;
}

} // namespace

// Suspensions with no expiry get no timer. The timer's data is the record itself, which is the
// same pointer timeq_cancel is given to find it.
void schedule_suspension_end(chan_suspension* s)
{
    if (s && s->expires)
        timeq_schedule(s->expires, end_suspension, s);
}

// Timer callback, with data being the record scheduled in schedule_suspension_end. At its expiry
// time expires is no longer after current_time, so revoked normally stays unset and the record
// reads as expired.
void end_suspension(void* data)
{
    auto* s = static_cast<chan_suspension*>(data);
    chan_registration* reg = s->channel;
    if (!s->expires || s->expires > current_time)
        s->revoked = current_time;
    reg->flags &= ~CHANNEL_SUSPENDED;
    restore(reg);
}

void show_suspension(irc_user* user, irc_user* bot, const chan_suspension* s)
{
    if (!s)
        return;
    const account* acct = user->account;
    // 0: no expiry, 1: running, 2: expired, 3: revoked.
    int state;
    std::int64_t interval = 0;
    // Revocation takes precedence over expiry. A revoked timed suspension therefore reports how
    // long ago it was revoked, not when it expires or expired.
    if (s->revoked) {
        state = 3;
        interval = current_time - s->revoked;
    } else if (!s->expires) {
        state = 0;
    } else if (s->expires < current_time) {
        state = 2;
        interval = current_time - s->expires;
    } else {
        state = 1;
        interval = s->expires - current_time;
    }
    // Records with an issued time use keys 4 to 7, and records without one use keys 0 to 3. For
    // example, a revoked record with an issue time uses CSMSG_CHANNEL_SUSPENDED_7.
    std::string key = "CSMSG_CHANNEL_SUSPENDED_" + std::to_string(state + (s->issued ? 4 : 0));
    std::string when = format_interval(interval, acct);
    if (s->issued) {
        std::string age = format_interval(current_time - s->issued, acct);
        // With no expiry (state 0) the interval is left out, so keys 0 and 4 take one argument
        // fewer than the others.
        if (state == 0)
            message_user(user, bot, key, {age, s->suspender, s->reason});
        else
            message_user(user, bot, key, {age, s->suspender, when, s->reason});
    } else if (state == 0) {
        message_user(user, bot, key, {s->suspender, s->reason});
    } else {
        message_user(user, bot, key, {s->suspender, when, s->reason});
    }
}

void chanserv_register_suspend_commands(modcmd_module* module)
{
    // Both commands require an authed caller in helping mode on a registered channel.
    modcmd_add_command(module, "csuspend", cmd_csuspend, 2,
                       MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_HELPING);
    modcmd_add_command(module, "cunsuspend", cmd_cunsuspend, 1,
                       MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_HELPING);
}
