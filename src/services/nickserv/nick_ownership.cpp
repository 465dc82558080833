// Nick ownership: the check run for every user that arrives or changes
// nick (mode "r" for a user on its own account's nick; for anyone else on
// an owned nick the warning and the reclaim, at once or after a delay),
// the reclaim actions and the pending reclaim events.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <sodium.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/messages.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/nickserv/nickserv.h"
#include "irc/protocol_module.h"

namespace {

// How many "Guest" nicks are tried before a forced rename gives up: there
// are only 10000 of them, and a network that holds them all must not keep
// the daemon drawing forever.
constexpr int GUEST_NICK_TRIES = 1000;

// A number from 0 to 9999 for a "Guest" nick. The random bytes are drawn a
// block at a time: one system call per forced rename made a burst of
// unauthenticated users on owned nicks pay a call for each of them.
std::uint32_t guest_number()
{
    static std::uint32_t block[256];
    static std::size_t left = 0;
    // Values from the top partial range would favour the low numbers.
    constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % 10000;
    for (;;) {
        if (left == 0) {
            randombytes_buf(block, sizeof block);
            left = std::size(block);
        }
        std::uint32_t v = block[--left];
        if (v < limit)
            return v % 10000;
    }
}

// Reclaim events in the queue, or more (an event dropped with the whole
// queue is not counted off): while there are none, a cancel looks nothing
// up. A burst of users logging in on their own nicks cancels once for each.
std::size_t reclaims_queued = 0;

// A "Guest" nick drawn one forced rename ahead, with its hash: its slot in
// the users table loads before the rename that asks whether it is free (a
// burst of users on owned nicks renames them one after the other).
struct guest_pick {
    std::string nick;
    std::size_t hash = 0;
};
guest_pick next_guest;

guest_pick take_guest_pick()
{
    auto draw = [] {
        guest_pick p;
        p.nick = "Guest" + std::to_string(guest_number());
        p.hash = fold_hash(p.nick);
        return p;
    };
    if (next_guest.nick.empty())
        next_guest = draw();
    guest_pick pick = std::move(next_guest);
    next_guest = draw();
    prefetch_user_slot(hashed_name(next_guest.nick, next_guest.hash));
    return pick;
}

void reclaim_event(void* data)
{
    if (reclaims_queued > 0)
        --reclaims_queued;
    auto* user = static_cast<irc_user*>(data);
    if (!nicks_enabled() || user->is_dead)
        return;
    if (nick_info ni = ns_get_nick_info(user->nick()))
        reclaim_nick(user, ni, ns_conf().auto_reclaim);
}

} // namespace

bool nick_is_registerable(std::string_view nick)
{
    return nick.size() <= ACCOUNT_NICK_LEN && account_name_is_valid(nick) && ns_conf().valid_nick_regex.matches(nick);
}

bool any_reclaim_queued() { return reclaims_queued > 0; }

void cancel_reclaims(irc_user* user)
{
    if (reclaims_queued == 0)
        return;
    std::size_t before = timeq_count();
    timeq_cancel(0, reclaim_event, user, TIMEQ_ANY_TIME);
    std::size_t gone = before - timeq_count();
    reclaims_queued -= std::min(gone, reclaims_queued);
}

bool reclaim_nick(irc_user* user, nick_info ni, reclaim_action action)
{
    if (!user || user->is_dead || !ni)
        return false;
    irc_user* bot = nickserv_bot();
    switch (action) {
    case reclaim_action::none:
        break;
    case reclaim_action::warn:
        message_user(user, bot, "NSMSG_RECLAIM_WARN", {ni.nick(), ni.owner->name()});
        break;
    case reclaim_action::svsnick: {
        std::string guest;
        for (int i = 0; i < GUEST_NICK_TRIES; ++i) {
            guest_pick candidate = take_guest_pick();
            if (!find_user(hashed_name(candidate.nick, candidate.hash))) {
                guest = std::move(candidate.nick);
                break;
            }
        }
        if (guest.empty()) {
            log_module(NS_LOG, LOG_WARNING, "No free Guest nick to rename %s to; nick not reclaimed.",
                       std::string(user->nick()).c_str());
            break;
        }
        // The network state follows when the hub announces the change.
        log_unsupported("rename a user", protocol().force_nick(bot, user, guest));
        break;
    }
    case reclaim_action::kill: {
        const std::string* reason =
            language_message(user->account ? user->account->lang : nullptr, "NSMSG_RECLAIM_KILL");
        // The hub sends no QUIT for a kill from services: the user leaves
        // the network state here, or its record would keep the nick.
        remove_user(user, bot, true, reason ? std::string_view(*reason) : std::string_view("Unauthenticated user of nick."));
        return true;   // the record may be gone already
    }
    }
    return false;
}

bool check_nick_ownership(irc_user* user)
{
    // Our own users (bots, reserved nicks) keep the modes they were made
    // with: they are introduced from those modes, often later, when the
    // link comes up.
    if (is_local_user(user))
        return false;
    user->modes &= ~UMODE_REGISTERED;
    if (!nicks_enabled())
        return false;
    nick_info ni = ns_get_nick_info(user_nick_key(user));
    if (!ni)
        return false;
    if (ni.owner == user->account) {
        user->modes |= UMODE_REGISTERED;
        mark_registered_nick(user, true);
        return false;
    }
    const nickserv_settings& conf = ns_conf();
    if (conf.warn_nick_owned)
        message_user(user, nickserv_bot(), "NSMSG_RECLAIM_WARN", {ni.nick(), ni.owner->name()});
    if (conf.auto_reclaim == reclaim_action::none)
        return false;
    if (conf.auto_reclaim_delay) {
        timeq_schedule(current_time + conf.auto_reclaim_delay, reclaim_event, user);
        ++reclaims_queued;
        return false;
    }
    return reclaim_nick(user, ni, conf.auto_reclaim);
}
