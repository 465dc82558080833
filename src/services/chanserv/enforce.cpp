// What keeps a registered channel as its settings say: the handlers on the
// network-state hooks (joins with automatic modes, stored bans, greetings
// and info lines; parts; kicks of protected users; topic locks and topic
// snarfing; mode locks, deop and ban protection; nick changes), the
// authentication hook, channel CTCPs, the dynamic limit and the periodic
// topic refresh, and the shared rules (protection, op permission, lock
// conflicts) the user-list and ban commands use too.
#include <algorithm>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/chanserv/chanserv.h"
#include "storage/name_table.h"
#include "irc/protocol_module.h"
#include "irc/protocol_module.h"

namespace {

const message_entry msgtab[] = {
    {"CSMSG_OPBY_LOCKED", "You may not op users who lack op or greater access."},
    {"CSMSG_USER_PROTECTED", "That user is protected."},
    {"CSMSG_MASK_PROTECTED", "Sorry, ban for $b%s$b conflicts with a protected user's hostmask."},
    {"CSMSG_MODE_LOCKED", "Modes conflicting with $b%s$b are not allowed in %s."},
    {"CSMSG_TOPIC_LOCKED", "The %s topic is locked."},
};

constexpr std::string_view NETSPLIT_KICK = "User from far side of netsplit should have been banned - bye.";
constexpr std::string_view CTCP_REASON = "CTCPs to this channel are forbidden.";

bool enforcing = false;

bool active(const chan_registration* reg) { return reg && !reg->has(CHANNEL_SUSPENDED); }

bool user_in_burst(const irc_user* u) { return u && u->server && server_in_burst(u->server); }

// The uplink is still sending its burst (the services just linked).
bool uplink_bursting() { return services_server && services_server->uplink && server_in_burst(services_server->uplink); }

bool is_service(const irc_user* u) { return u->modes & UMODE_SERVICE; }

bool any_channel_ban_matches(const irc_channel* channel, const irc_user* u)
{
    return std::any_of(channel->bans.begin(), channel->bans.end(),
                       [u](const chan_ban& b) { return user_matches_glob(*u, b.mask, MATCH_USENICK); });
}

bool is_support_channel(const irc_channel* channel)
{
    const auto& list = cs_state().support_channels;
    return std::find(list.begin(), list.end(), channel) != list.end();
}

// Sets "+b mask" and kicks the member with "(owner) reason".
void apply_stored_ban(irc_user* u, irc_channel* channel, registered_ban* ban)
{
    irc_user* bot = chanserv_bot();
    ban->triggered = current_time;
    mode_change change;
    change.add_ban_change(ban->mask(), false);
    announce_channel_modes(bot, channel, change);
    kick_member(u, channel, bot, "(" + std::string(ban->owner()) + ") " + std::string(ban->reason()));
}

// The first stored ban matching the user, or none.
registered_ban* matching_stored_ban(chan_registration* reg, const irc_user* u)
{
    for (registered_ban& b : reg->bans)
        if (user_matches_glob(*u, b.mask(), MATCH_USENICK))
            return &b;
    return nullptr;
}

// Stored bans over the user's channels where the member holds no op or
// voice and no set ban already matches (nick changes, authentication).
void check_stored_bans(irc_user* u)
{
    std::vector<irc_channel*> channels;
    for (chan_member* m : u->channels)
        if (!(m->modes & (MEMBER_OP | MEMBER_VOICE)))
            channels.push_back(m->channel);
    for (irc_channel* channel : channels) {
        chan_registration* reg = channel->registration;
        if (!active(reg) || u->is_dead || !find_member(channel, u) || channel->bans.size() >= CHANNEL_BAN_LIMIT
            || any_channel_ban_matches(channel, u))
            continue;
        if (registered_ban* ban = matching_stored_ban(reg, u))
            apply_stored_ban(u, channel, ban);
    }
}

void put_helping(account* acct) { acct->flags |= ACCOUNT_FLAG_HELPING; }

// ---------------------------------------------------------------------------
// Dynamic limit

void adjust_limit(void* data)
{
    auto* reg = static_cast<chan_registration*>(data);
    irc_channel* channel = reg->channel;
    if (!active(reg) || !channel)
        return;
    reg->limit_adjusted = current_time;
    std::uint32_t limit = std::uint32_t(channel->members.size()) + cs_conf().adjust_threshold + 5;
    if (reg->modes.add & MODE_LIMIT) {
        limit = std::min(limit, reg->modes.new_limit);
        if (limit == reg->modes.new_limit)
            return;
    }
    if ((channel->modes & MODE_LIMIT) && channel->limit == limit)
        return;
    mode_change change;
    change.add = MODE_LIMIT;
    change.new_limit = limit;
    announce_channel_modes(chanserv_bot(), channel, change);
}

void schedule_adjust_limit(chan_registration* reg)
{
    timeq_cancel(0, adjust_limit, reg, TIMEQ_ANY_TIME);
    timeq_schedule(current_time + cs_conf().adjust_delay, adjust_limit, reg);
}

// The limit minus the member count, as an unsigned 32-bit difference: a
// channel without a limit gives a huge value.
std::uint32_t limit_slack(const irc_channel* channel)
{
    return channel->limit - std::uint32_t(channel->members.size());
}

// ---------------------------------------------------------------------------
// Topic refresh

void refresh_topics(void*)
{
    std::int64_t period = cs_conf().refresh_period;
    if (period <= 0)
        return;
    std::time_t since = services_server ? services_server->link_time : boot_time;
    auto number = std::uint32_t((current_time - since) / period);
    for (chan_registration& reg : cs_state().registrations) {
        char letter = reg.choices[CH_TOPICREFRESH];
        if (!active(&reg) || letter < '1' || letter > '4' || !reg.channel)
            continue;
        unsigned shift = unsigned(letter - '1');
        if (((number - reg.last_refresh) >> shift) == 0)
            continue;
        if (reg.topic)
            set_topic(reg.channel, chanserv_bot(), *reg.topic, true);
        reg.last_refresh = number;
    }
    timeq_schedule((current_time / period + 1) * period, refresh_topics, nullptr);
}

void schedule_topic_refresh()
{
    std::int64_t period = cs_conf().refresh_period;
    if (period <= 0)
        return;
    std::time_t first = (current_time + period - 1) / period * period;
    timeq_schedule(first, refresh_topics, nullptr);
}

// ---------------------------------------------------------------------------
// Hooks

int chanserv_join(chan_member* m, void*)
{
    irc_user* u = m->user;
    irc_channel* channel = m->channel;
    chan_registration* reg = channel->registration;
    if (!enforcing || is_local_user(u) || !active(reg))
        return 0;
    irc_user* bot = chanserv_bot();
    reg->max = std::max(reg->max, std::uint32_t(channel->members.size()));
    bool burst = user_in_burst(u);
    // While the uplink sends its burst the network is only being shown to
    // us: only presence is kept here, and the stored bans are applied once
    // the burst is over (chanserv_burst_end), when every member and every
    // ban set on the channel is known.
    bool quiet = uplink_bursting();

    if (!quiet) {
        // Netsplit riders.
        if (burst && !(m->modes & (MEMBER_OP | MEMBER_VOICE)) && any_channel_ban_matches(channel, u)) {
            kick_member(u, channel, bot, NETSPLIT_KICK);
            return 1;
        }
        // Stored bans.
        if (channel->bans.size() < CHANNEL_BAN_LIMIT)
            if (registered_ban* ban = matching_stored_ban(reg, u)) {
                if (ban->self != reg->bans.begin())
                    reg->bans.splice(reg->bans.begin(), reg->bans, ban->self);
                apply_stored_ban(u, channel, ban);
                return 1;
            }
    }

    bool flooded = channel_join_flooded(channel);
    if (reg->has(CHANNEL_DYNLIMIT) && !burst && !flooded && limit_slack(channel) < cs_conf().adjust_threshold)
        schedule_adjust_limit(reg);

    std::uint8_t modes = 0;
    if (!flooded) {
        if (reg->levels[LVL_GIVE_OPS] == 0)
            modes = MEMBER_OP;
        else if (reg->levels[LVL_GIVE_VOICE] == 0)
            modes = MEMBER_VOICE;
    }
    const std::string* greeting = reg->greeting ? &*reg->greeting : nullptr;
    const std::string* info = nullptr;

    if (account* acct = u->account) {
        // The support channels first: most joins are elsewhere, and then
        // nothing here reads the account's record (a cache miss per join
        // in a burst).
        if (is_support_channel(channel) && (acct->flags & (ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER))
            && !(acct->flags & ACCOUNT_FLAG_HELPING))
            put_helping(acct);
        if (chan_user_entry* e = find_true_entry(reg, acct)) {
            if (!(e->flags & USER_NOAUTO_OP)) {
                if (e->access >= reg->levels[LVL_GIVE_OPS])
                    modes |= MEMBER_OP;
                else if (e->access >= reg->levels[LVL_GIVE_VOICE])
                    modes |= MEMBER_VOICE;
            }
            if (e->access >= UL_MASTER)
                reg->visited = current_time;
            if (reg->user_greeting)
                greeting = &*reg->user_greeting;
            if (e->has_info && e->access >= reg->levels[LVL_USERINFO]
                && current_time - e->seen >= cs_conf().info_delay && !e->present)
                info = e->info();
            e->seen = current_time;
            e->present = true;
        }
    }

    if (burst || quiet)
        return 0;
    if (modes && !(m->modes & ((modes & MEMBER_OP) ? MEMBER_OP : MEMBER_VOICE))) {
        mode_change change;
        change.add_member_change(m, (modes & MEMBER_OP) ? MCP_OP : MCP_VOICE);
        announce_channel_modes(bot, channel, change);
    }
    if (greeting && bot)
        message_user_type(MSGT_LITERAL, u, bot, "(%s) %s", {channel->name, *greeting});
    if (info && bot)
        message_target(MSGT_LITERAL | MSGT_PRIVMSG, channel->name, bot, "[%s] %s", {u->nick(), *info});
    return 0;
}

void chanserv_part(chan_member* m, std::string_view, void*)
{
    irc_user* u = m->user;
    irc_channel* channel = m->channel;
    chan_registration* reg = channel->registration;
    if (!enforcing || !active(reg) || is_local_user(u))
        return;
    if (reg->has(CHANNEL_DYNLIMIT) && !channel_join_flooded(channel) && !channel->deleting
        && limit_slack(channel) > cs_conf().adjust_threshold + 5)
        schedule_adjust_limit(reg);
    if (u->account)
        if (chan_user_entry* e = find_true_entry(reg, u->account, true)) {
            scan_presence(e, u);
            e->seen = current_time;
        }
    if (u->account && (u->account->flags & ACCOUNT_FLAG_HELPING) && (u->account->flags & ACCOUNT_FLAG_SUPPORT_HELPER)
        && !in_support_channel(u))
        u->account->flags &= std::uint16_t(~ACCOUNT_FLAG_HELPING);
}

void chanserv_kick(irc_user* kicker, irc_user* victim, irc_channel* channel, void*)
{
    chan_registration* reg = channel->registration;
    if (!enforcing || !reg || !kicker || kicker == victim || is_service(kicker) || reg->has(CHANNEL_SUSPENDED)
        || (kicker->account && kicker->account == victim->account))
        return;
    if (protect_check(victim, kicker, reg)) {
        const std::string* text = language_message(kicker->account ? kicker->account->lang : nullptr,
                                                   "CSMSG_USER_PROTECTED");
        kick_member(kicker, channel, chanserv_bot(), text ? std::string_view(*text) : "That user is protected.");
    }
    if (victim->account)
        if (chan_user_entry* e = find_true_entry(reg, victim->account, true))
            e->seen = current_time;
}

int chanserv_topic(irc_user* user, irc_channel* channel, std::string_view previous, void*)
{
    chan_registration* reg = channel->registration;
    if (!enforcing || !reg || !user || reg->has(CHANNEL_SUSPENDED) || is_service(user))
        return 0;
    irc_user* bot = chanserv_bot();
    unsigned enftopic = reg->levels[LVL_ENFTOPIC];
    if (enftopic) {
        chan_user_entry* e = find_channel_access(reg, user->account, true, false);
        if ((!e || e->access < enftopic) && topic_is_wrong(reg, channel->topic)) {
            message_user(user, bot, "CSMSG_TOPIC_LOCKED", {channel->name});
            if (reg->topic_mask && !previous.empty() && glob_match(previous, *reg->topic_mask))
                set_topic(channel, bot, previous, true);
            else if (reg->topic)
                set_topic(channel, bot, *reg->topic, true);
            else
                return 0;   // nothing to restore
            return 1;
        }
    }
    unsigned snarf = reg->levels[LVL_TOPICSNARF];
    chan_user_entry* t = snarf ? find_true_entry(reg, user->account) : nullptr;
    if (snarf == 0 || (t && t->access >= snarf))
        reg->topic = channel->topic;
    return 0;
}

void chanserv_mode(irc_channel* channel, irc_user* user, const mode_change& change, void*)
{
    chan_registration* reg = channel->registration;
    if (!enforcing || !reg || !user || is_local_user(user) || reg->has(CHANNEL_SUSPENDED) || is_service(user)
        || user_in_burst(user) || uplink_bursting())
        return;
    irc_user* bot = chanserv_bot();
    mode_change bounce;
    unsigned enfmodes = reg->levels[LVL_ENFMODES];
    if (enfmodes) {
        chan_user_entry* e = find_channel_access(reg, user->account, true, false);
        if ((!e || e->access < enfmodes) && mode_lock_conflict(reg->modes, change)) {
            bounce = mode_change_copy(reg->modes, change.count() + 1);
            message_user(user, bot, "CSMSG_MODE_LOCKED", {format_channel_modes(reg->modes), channel->name});
        }
    }
    bool deopped_user = false;
    for (const mode_change_entry& entry : change.entries) {
        if ((entry.kind & MCP_OP) && entry.member) {
            irc_user* victim = entry.member->user;
            if (entry.kind & MCP_REMOVE) {
                if (!protect_check(victim, user, reg))
                    continue;
                if (!deopped_user) {
                    deopped_user = true;
                    if (chan_member* um = find_member(channel, user))
                        bounce.add_member_change(um, MCP_REMOVE | MCP_OP);
                }
                bounce.add_member_change(entry.member, MCP_OP);
                message_user(user, bot, "CSMSG_USER_PROTECTED");
            } else if (!is_service(victim) && !op_allowed(user, channel, victim, bot)) {
                bounce.add_member_change(entry.member, MCP_REMOVE | MCP_OP);
            }
        } else if ((entry.kind & MCP_BAN) && !(entry.kind & MCP_REMOVE)) {
            for (chan_member* m : channel->members) {
                if (is_service(m->user) || !user_matches_glob(*m->user, entry.mask, MATCH_USENICK)
                    || !protect_check(m->user, user, reg))
                    continue;
                bounce.add_ban_change(entry.mask, true);
                message_user(user, bot, "CSMSG_MASK_PROTECTED", {entry.mask});
                break;
            }
        }
    }
    if (bounce.add || bounce.remove || bounce.count())
        announce_channel_modes(bot, channel, bounce);
}

void chanserv_nick_change(irc_user* user, std::string_view, void*)
{
    if (enforcing && !is_local_user(user))
        check_stored_bans(user);
}

void chanserv_auth(irc_user* user, account*, void*)
{
    account* acct = user->account;
    if (!enforcing || !acct || is_local_user(user))
        return;
    irc_user* bot = chanserv_bot();
    bool may_invite = !(services_server && server_in_burst(services_server)) && !user_in_burst(user);
    // A user in no channel (a burst's user, stamped as it is introduced)
    // is neither given modes nor invited: nothing below applies, and the
    // walk over the account's channels is the costly part of a burst of
    // logged-in users.
    if (user->channels.empty() && !may_invite)
        return;
    for (chan_user_entry* e = acct->channels; e; e = e->next_in_account) {
        chan_registration* reg = e->channel;
        if ((e->flags & USER_SUSPENDED) || !active(reg) || !reg->channel)
            continue;
        irc_channel* channel = reg->channel;
        if (chan_member* m = find_member(channel, user)) {
            if (e->access >= UL_MASTER)
                reg->visited = current_time;
            if (!(e->flags & USER_NOAUTO_OP)) {
                mode_change change;
                if (e->access >= reg->levels[LVL_GIVE_OPS]) {
                    if (!(m->modes & MEMBER_OP))
                        change.add_member_change(m, MCP_OP);
                } else if (e->access >= reg->levels[LVL_GIVE_VOICE]) {
                    if (!(m->modes & MEMBER_VOICE))
                        change.add_member_change(m, MCP_VOICE);
                }
                if (change.count())
                    announce_channel_modes(bot, channel, change);
            }
            e->seen = current_time;
            e->present = true;
        } else if ((e->flags & USER_AUTOINVITE) && e->access >= reg->levels[LVL_INVITEME] && may_invite && bot) {
            protocol().invite(bot, user, channel);
        }
    }
    check_stored_bans(user);
    if (!user->is_dead && (acct->flags & ACCOUNT_FLAG_SUPPORT_HELPER) && in_support_channel(user))
        put_helping(acct);
}

void chanserv_new_channel(irc_channel* channel, void*)
{
    chan_registration* reg = channel->registration;
    if (!enforcing || !reg)
        return;
    irc_user* bot = chanserv_bot();
    if (reg->modes.add || reg->modes.remove)
        announce_channel_modes(bot, channel, reg->modes);
    if (!uplink_bursting() && reg->topic)
        set_topic(channel, bot, *reg->topic, true);
}

void chanserv_server_link(irc_server*, void*)
{
    if (!enforcing)
        return;
    for (chan_registration& reg : cs_state().registrations) {
        reg.may_opchan = !reg.has(CHANNEL_SUSPENDED);
        if (reg.has(CHANNEL_DYNLIMIT) && reg.channel && !channel_join_flooded(reg.channel)
            && limit_slack(reg.channel) < cs_conf().adjust_threshold)
            schedule_adjust_limit(&reg);
    }
}

// The user's membership of a channel. A small channel's own list was just
// read (the members' snapshot) and costs no cache misses; the user's list
// leads to memberships of other channels, each a miss after a large burst.
chan_member* membership_after_burst(const irc_channel* channel, const irc_user* u)
{
    if (channel->members.size() > 32)
        return find_member(channel, u);
    for (chan_member* m : channel->members)
        if (m->user == u)
            return m;
    return nullptr;
}

// The end of the uplink's burst: the join checks the burst's members were
// spared while it ran, now that every member and every ban set on the
// channel is known. Every server of the burst was inside it, so a member
// with neither op nor voice who matches a ban set on the channel is a
// netsplit rider and is kicked; otherwise the first matching stored ban is
// applied, as on a join. Only registered channels with bans of either kind
// are looked at, so a large burst of unregistered or ban-free channels costs
// nothing here.
void chanserv_burst_end(irc_server* server, void*)
{
    if (!enforcing || !services_server || server != services_server->uplink)
        return;
    // Servers that keep mode locks themselves learn every lock now.
    if (link_capabilities().has(FEATURE_SERVER_MODE_LOCK))
        for (chan_registration& reg : cs_state().registrations)
            if (reg.channel)
                push_mode_lock(reg.channel, &reg);
    irc_user* bot = chanserv_bot();
    // The registrations with a channel, then each looked at in turn while
    // the next ones' records load: some channels ahead the channel, then
    // its member list and records and its first stored ban, then the
    // members' user records and the ban's mask (every one a cache miss
    // after a large burst). The checks below kick and set bans, which
    // neither add nor drop registrations; a channel that goes meanwhile is
    // seen gone when its turn comes.
    auto& all = cs_state().registrations;
    auto source = all.begin();
    auto next_reg = [&]() -> chan_registration* {
        while (source != all.end()) {
            chan_registration* reg = &*source++;
            // The list's next node starts loading (the fields read here).
            if (source != all.end()) {
                load_ahead(&source->flags);
                load_ahead(&source->channel);
            }
            if (active(reg) && reg->channel)
                return reg;
        }
        return nullptr;
    };
    auto to_check = [](const chan_registration* reg) {
        const irc_channel* channel = reg ? reg->channel : nullptr;
        return channel && (!reg->bans.empty() || !channel->bans.empty()) ? channel : nullptr;
    };
    constexpr std::size_t CHANNEL_AHEAD = 8, MEMBERS_AHEAD = 4, USERS_AHEAD = 2;
    // window[k] is the registration k turns ahead (null past the end).
    chan_registration* window[CHANNEL_AHEAD + 1];
    for (chan_registration*& reg : window)
        reg = next_reg();
    std::vector<irc_user*> members;
    for (; window[0]; std::copy(window + 1, window + CHANNEL_AHEAD + 1, window), window[CHANNEL_AHEAD] = next_reg()) {
        if (window[CHANNEL_AHEAD])
            if (const irc_channel* c = window[CHANNEL_AHEAD]->channel)
                load_ahead(c);
        if (const irc_channel* c = to_check(window[MEMBERS_AHEAD])) {
            for (chan_member* m : c->members)
                load_ahead(m);
            if (!window[MEMBERS_AHEAD]->bans.empty())
                load_ahead(&window[MEMBERS_AHEAD]->bans.front());
        }
        if (const irc_channel* c = to_check(window[USERS_AHEAD])) {
            for (chan_member* m : c->members) {
                // The record and the texts after it: the state flags,
                // the nick, ident and host the bans are matched with.
                const char* u = reinterpret_cast<const char*>(m->user);
                load_ahead(u);
                load_ahead(u + 64);
                load_ahead(u + 120);
            }
            if (!window[USERS_AHEAD]->bans.empty())
                load_ahead(window[USERS_AHEAD]->bans.front().mask().data());
        }
        chan_registration& reg = *window[0];
        irc_channel* channel = reg.channel;
        if (!active(&reg) || !channel || (reg.bans.empty() && channel->bans.empty()))
            continue;
        members.clear();
        // The services' own bots are passed over.
        for (chan_member* m : channel->members)
            members.push_back(m->user);
        for (irc_user* u : members) {
            if (is_local_user(u))
                continue;
            chan_member* m = u->is_dead ? nullptr : membership_after_burst(channel, u);
            if (!m)
                continue;
            if (!(m->modes & (MEMBER_OP | MEMBER_VOICE)) && any_channel_ban_matches(channel, u)) {
                kick_member(u, channel, bot, NETSPLIT_KICK);
                continue;
            }
            if (channel->bans.size() >= CHANNEL_BAN_LIMIT)
                continue;
            if (registered_ban* ban = matching_stored_ban(&reg, u)) {
                if (ban->self != reg.bans.begin())
                    reg.bans.splice(reg.bans.begin(), reg.bans, ban->self);
                apply_stored_ban(u, channel, ban);
            }
        }
    }
}

void chanserv_channel_ctcp(irc_user* user, irc_channel* channel, std::string_view text, irc_user*)
{
    chan_registration* reg = channel->registration;
    if (!enforcing || !active(reg) || is_service(user) || user->is_dead)
        return;
    if (text.size() >= 7 && fold_equal(text.substr(0, 7), "ACTION "))
        return;
    unsigned level = reg->levels[LVL_CTCPUSERS];
    if (level == 0)
        return;
    if (chan_user_entry* e = find_channel_access(reg, user->account, true, false); e && e->access >= level)
        return;
    eject_request req;
    req.caller = chanserv_bot();
    req.channel = channel;
    req.reason = std::string(CTCP_REASON);
    std::string nick(user->nick());
    req.target = nick;
    switch (reg->choices[CH_CTCPREACTION]) {
    case 'k': req.action = EJECT_KICK; break;
    case 'b': req.action = EJECT_KICK | EJECT_BAN; break;
    case 'T': req.action = EJECT_KICK | EJECT_BAN | EJECT_STORE | EJECT_TIMED; req.duration = cs_conf().ctcp_long_ban_duration; break;
    default: req.action = EJECT_KICK | EJECT_BAN | EJECT_STORE | EJECT_TIMED; req.duration = cs_conf().ctcp_short_ban_duration; break;
    }
    if (req.caller)
        eject_user(req);
}

} // namespace

bool in_support_channel(const irc_user* u)
{
    return std::any_of(u->channels.begin(), u->channels.end(),
                       [](const chan_member* m) { return is_support_channel(m->channel); });
}

// ---------------------------------------------------------------------------
// Shared rules

bool channel_join_flooded(const irc_channel* channel) { return channel->flags & CHANNEL_JOIN_FLOODED; }

bool protect_check(irc_user* victim, irc_user* aggressor, chan_registration* reg)
{
    char p = reg->choices[CH_PROTECT];
    if (p != 'a' && p != 'e' && p != 'n')
        p = 'l';
    if (p == 'n' || victim == aggressor || is_oper(aggressor) || is_service_bot(aggressor))
        return false;
    chan_user_entry* ve = victim->account ? find_true_entry(reg, victim->account) : nullptr;
    if (!ve && p != 'a')
        return false;
    if (!aggressor->account)
        return true;
    chan_user_entry* ae = find_true_entry(reg, aggressor->account);
    if (!ae)
        return true;
    if (!ve)
        return false;
    return p == 'l' ? ve->access > ae->access : ve->access >= ae->access;
}

bool op_allowed(irc_user* actor, irc_channel* channel, irc_user* victim, irc_user* bot)
{
    chan_registration* reg = channel->registration;
    if (!reg)
        return true;
    chan_user_entry* ve = find_channel_access(reg, victim->account, true, false);
    if (ve && ve->access >= reg->levels[LVL_GIVE_OPS])
        return true;
    unsigned enfops = reg->levels[LVL_ENFOPS];
    if (enfops == 0)
        return true;
    chan_user_entry* ae = find_true_entry(reg, actor->account);
    if (ae && ae->access >= enfops)
        return true;
    message_user(actor, bot ? bot : chanserv_bot(), "CSMSG_OPBY_LOCKED");
    return false;
}

void push_mode_lock(irc_channel* channel, const chan_registration* reg)
{
    if (!channel || !reg)
        return;
    std::string locked = reg->has(CHANNEL_SUSPENDED) ? std::string() : format_channel_modes(reg->modes);
    // Servers of the Bahamut family keep no locks: there the services
    // bounce every change against the lock, as they always did.
    if (protocol().mode_lock(channel, locked) == intent_result::unsupported)
        log_module(CS_LOG, LOG_DEBUG, "The uplink keeps no mode lock of %s; ChanServ enforces it.",
                   channel->name.c_str());
}

bool mode_lock_conflict(const mode_change& lock, const mode_change& change)
{
    if ((change.remove & lock.add) || (change.add & lock.remove))
        return true;
    if ((change.add & lock.add & MODE_KEY) && change.new_key != lock.new_key)
        return true;
    return (change.add & lock.add & MODE_LIMIT) && change.new_limit != lock.new_limit;
}

bool topic_is_wrong(const chan_registration* reg, std::string_view topic)
{
    if (reg->topic_mask)
        return !glob_match(topic, *reg->topic_mask);
    return reg->topic && !fold_equal(topic, *reg->topic);
}

void chanserv_register_enforcement()
{
    register_message_table(msgtab);
    on_new_server(chanserv_server_link);
    on_burst_end(chanserv_burst_end);
    on_new_channel(chanserv_new_channel);
    on_join(chanserv_join);
    on_part(chanserv_part);
    on_kick(chanserv_kick);
    on_topic(chanserv_topic);
    register_mode_change_hook(chanserv_mode);
    on_nick_change(chanserv_nick_change);
    on_account_auth(chanserv_auth);
    if (irc_user* bot = chanserv_bot())
        register_trigger(0x01, bot, chanserv_channel_ctcp);
    schedule_topic_refresh();
    enforcing = true;
}

void chanserv_stop_enforcement()
{
    enforcing = false;
    off_part(chanserv_part);
    off_new_server(chanserv_server_link);
    off_burst_end(chanserv_burst_end);
    off_new_channel(chanserv_new_channel);
    off_join(chanserv_join);
    off_kick(chanserv_kick);
    off_topic(chanserv_topic);
    unregister_mode_change_hook(chanserv_mode);
    off_nick_change(chanserv_nick_change);
    get_account_hooks().auth.remove(chanserv_auth);
    timeq_cancel(0, refresh_topics, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA);
    if (irc_user* bot = chanserv_bot())
        unregister_trigger(0x01, bot);
}
