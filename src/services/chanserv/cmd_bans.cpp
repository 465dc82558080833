// Bans of a registered channel: the eject routine behind "kick", "ban",
// "kickban", "addban" and "addtimedban" (and the CTCP reaction), the
// unban routine behind "unban", "unbanme" and "delban", "unbanall", the
// "bans" listing, and the rewrite of old host suffixes in stored bans.
#include <vector>

#include "core/config.h"
#include "core/units.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

const message_entry msgtab[] = {
    {"CSMSG_LAME_MASK", "$b%s$b is a little too general. Try making it more specific."},
    {"CSMSG_NO_MATCHING_USERS", "No one in $b%s$b has a hostmask matching $b%s$b."},
    {"CSMSG_MAXIMUM_BANS", "This channel has reached the ban count limit of $b%d$b."},
    {"CSMSG_DURATION_TOO_LOW", "Timed bans must last for at least 15 seconds."},
    {"CSMSG_DURATION_TOO_HIGH", "Timed bans must last for less than 2 years."},
    {"CSMSG_REDUNDANT_BAN", "$b%s$b is already banned in %s."},
    {"CSMSG_REASON_CHANGE", "Reason for ban $b%s$b changed."},
    {"CSMSG_BAN_EXTENDED", "Extended ban for $b%s$b expires in %s."},
    {"CSMSG_BAN_ADDED", "Permanently banned $b%s$b from %s."},
    {"CSMSG_TIMED_BAN_ADDED", "Banned $b%s$b from %s for %s."},
    {"CSMSG_BANLIST_FULL", "The $b%s$b channel ban list is $bfull$b."},
    {"CSMSG_KICK_BAN_DONE", "Kickbanned $b%s$b from %s."},
    {"CSMSG_BAN_DONE", "Banned $b%s$b from %s."},
    {"CSMSG_KICK_DONE", "Kicked $b%s$b from %s."},
    {"CSMSG_BAN_REMOVED", "Matching ban(s) for $b%s$b removed."},
    {"CSMSG_BAN_NOT_FOUND", "Sorry, no ban found for $b%s$b."},
    {"CSMSG_BANS_REMOVED", "Removed all channel bans from $b%s$b."},
    {"CSMSG_NO_BANS", "No channel bans found on $b%s$b."},
};

// Bounds in seconds for addtimedban, checked in eject_user once the duration parses; a value equal
// to MAX_BAN_DURATION is accepted because only larger ones are refused, and anything under 15 is
// refused.
constexpr std::int64_t MIN_BAN_DURATION = 15;
constexpr std::int64_t MAX_BAN_DURATION = 63072000;   // two years of 365 days
// cut_reason cuts a reason longer than KICK_REASON_MAX to KICK_REASON_CUT and appends "...", so a
// 300-character reason becomes 214 + 3 = 217 characters, exactly the maximum.
constexpr std::size_t KICK_REASON_MAX = 217;
constexpr std::size_t KICK_REASON_CUT = 214;

// Bits of the unban routine.
constexpr unsigned UNBAN_CHANNEL = 16;
// UNBAN_CHANNEL lifts live channel bans through one mode change; UNBAN_STORED also deletes the
// registration's stored bans, and delban or a master using unbanme sets it.
constexpr unsigned UNBAN_STORED = 32;

// The bot that answers is the binding's service bot; when eject_user runs without a binding, or
// the binding has no service, chanserv_bot() is used.
irc_user* bot_of(modcmd_binding* cmd) { return cmd && cmd->service ? cmd->service->bot : chanserv_bot(); }

bool is_service(const irc_user* u) { return u->modes & UMODE_SERVICE; }

// Owner text recorded on stored bans: the account name when the caller is authenticated, otherwise
// the current nick.
std::string caller_name(const irc_user* u) { return u->account ? u->account->name() : std::string(u->nick()); }

// Looks up "never" in the user's language (none for an unauthenticated user) and falls back to
// "Never" when the lookup gives nothing.
const char* never_text(const irc_user* user)
{
    const std::string* t = language_message(user->account ? user->account->lang : nullptr, "MSG_NEVER");
    return t ? t->c_str() : "Never";
}

// An empty reason becomes "Bye."; otherwise the reason keeps its text up to KICK_REASON_MAX
// characters.
std::string cut_reason(std::string reason)
{
    if (reason.empty())
        return "Bye.";
    if (reason.size() > KICK_REASON_MAX) {
        reason.resize(KICK_REASON_CUT);
        reason += "...";
    }
    return reason;
}

// argv[0] is the command word and argv[1] the target. The timed form takes its duration from
// argv[2], so the reason starts at 3 instead of 2. For "addtimedban *!*@h 1h spam", argc is 4,
// first_reason is 3 and the reason is "spam". With no reason words req.reason is not set here.
int eject_command(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
                  unsigned action)
{
    unsigned first_reason = (action & EJECT_TIMED) ? 3 : 2;
    if (argc < first_reason)
        return chanserv_missing_params(user, cmd);
    eject_request req;
    req.caller = user;
    req.channel = channel;
    req.target = argv[1];
    if (action & EJECT_TIMED)
        req.duration = argv[2];
    if (argc > first_reason)
        req.reason = join_words(std::span<const std::string_view>(argv + first_reason, argc - first_reason));
    req.cmd = cmd;
    req.action = action;
    return eject_user(req);
}

// Each wrapper differs only in its action bits. kick is EJECT_KICK alone, ban is EJECT_BAN alone,
// and addban and addtimedban add storing (and the duration) on top of kick and ban.
int cmd_kickban(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return eject_command(u, c, argc, argv, cmd, EJECT_KICK | EJECT_BAN);
}

int cmd_kick(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return eject_command(u, c, argc, argv, cmd, EJECT_KICK);
}

int cmd_ban(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return eject_command(u, c, argc, argv, cmd, EJECT_BAN);
}

int cmd_addban(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return eject_command(u, c, argc, argv, cmd, EJECT_KICK | EJECT_BAN | EJECT_STORE);
}

int cmd_addtimedban(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return eject_command(u, c, argc, argv, cmd, EJECT_KICK | EJECT_BAN | EJECT_STORE | EJECT_TIMED);
}

// The target is either a present nick, whose full mask is tested against each ban, or a valid mask
// that removes every ban it covers (mask_covers(a, b) == 0 meaning a covers b). Returns 1 only
// when something was removed.
int unban_user(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
               unsigned bits)
{
    irc_user* bot = bot_of(cmd);
    if (argc < 2)
        return chanserv_missing_params(user, cmd);
    std::string_view target = argv[1];
    irc_user* victim = find_user(target);
    // A name that is neither a known nick nor a valid full mask is refused before any ban is
    // touched.
    if (!victim && !full_mask_is_valid(target)) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {target});
        return 0;
    }
    auto matches = [&](std::string_view mask) {
        return victim ? user_matches_glob(*victim, mask, MATCH_USENICK) : mask_covers(target, mask) == 0;
    };
    bool removed = false;
    if (bits & UNBAN_CHANNEL) {
        mode_change change;
        for (const chan_ban& b : channel->bans)
            if (matches(b.mask))
                change.add_ban_change(b.mask, true);
        // All matching channel bans are lifted in one batched mode change, and it is announced
        // only when at least one matched.
        if (change.count()) {
            announce_channel_modes(bot, channel, change);
            removed = true;
        }
    }
    if ((bits & UNBAN_STORED) && channel->registration) {
        auto& bans = channel->registration->bans;
        for (auto it = bans.begin(); it != bans.end();) {
            // The iterator moves past the entry before delete_registered_ban runs, so the loop
            // never advances from a removed element.
            registered_ban& b = *it++;
            if (matches(b.mask())) {
                delete_registered_ban(&b);
                removed = true;
            }
        }
    }
    message_user(user, bot, removed ? "CSMSG_BAN_REMOVED" : "CSMSG_BAN_NOT_FOUND", {target});
    return removed ? 1 : 0;
}

int cmd_unban(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return unban_user(u, c, argc, argv, cmd, UNBAN_CHANNEL);
}

int cmd_delban(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return unban_user(u, c, argc, argv, cmd, UNBAN_CHANNEL | UNBAN_STORED);
}

// The caller's own nick is put in argv[1], so unban_user tests bans against the caller's mask.
// Stored bans are removed too only when the caller's channel access is at least UL_MASTER.
int cmd_unbanme(irc_user* u, irc_channel* c, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    chan_user_entry* e = find_channel_access(c->registration, u->account, true, false);
    unsigned bits = UNBAN_CHANNEL | ((e && e->access >= UL_MASTER) ? UNBAN_STORED : 0u);
    std::string_view words[2] = {argv[0], u->nick()};
    return unban_user(u, c, 2, words, cmd, bits);
}

// Lifts every live channel ban in one mode change; the registration's stored bans are left in
// place.
int cmd_unbanall(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    if (channel->bans.empty()) {
        message_user(user, bot, "CSMSG_NO_BANS", {channel->name});
        return 0;
    }
    mode_change change;
    for (const chan_ban& b : channel->bans)
        change.add_ban_change(b.mask, true);
    announce_channel_modes(bot, channel, change);
    message_user(user, bot, "CSMSG_BANS_REMOVED", {channel->name});
    return 1;
}

// Lists stored bans, filtered to those covered by argv[1] when given. The Expires column appears
// only if some listed ban is timed, and table.width (5 or 4) must equal the header and row lengths
// built below.
int cmd_bans(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel->registration;
    std::vector<const registered_ban*> found;
    bool timed = false;
    for (const registered_ban& b : reg->bans)
        if (argc < 2 || mask_covers(argv[1], b.mask()) == 0) {
            found.push_back(&b);
            timed = timed || b.expires;
        }
    output_table table;
    table.width = timed ? 5 : 4;
    std::vector<std::string> header = {"Mask", "Set By", "Triggered"};
    if (timed)
        header.push_back("Expires");
    header.push_back("Reason");
    table.contents.push_back(std::move(header));
    const char* never = never_text(user);
    for (const registered_ban* b : found) {
        std::vector<std::string> row = {std::string(b->mask()), std::string(b->owner()),
                                        b->triggered ? format_interval(current_time - b->triggered, user->account)
                                                     : std::string(never)};
        if (timed)
            row.push_back(b->expires ? format_interval(b->expires - current_time, user->account) : std::string(never));
        row.push_back(std::string(b->reason()));
        table.contents.push_back(std::move(row));
    }
    // The table goes out even when empty (header only), followed by a none-or-count line.
    table_send(bot, user->nick(), 0, nullptr, table);
    if (found.empty())
        message_user(user, bot, "MSG_NONE");
    else
        message_user(user, bot, "MSG_MATCH_COUNT", {unsigned(found.size())});
    return 1;
}

} // namespace

// For each configured old name that ends the mask (case-folded) with at least two characters
// before it, that suffix is replaced by the title-host suffix. With name "oldnet" and suffix
// "users.net", "*!*@bob.oldnet" becomes "*!*@bob.users.net". Names are applied in turn to the
// already rewritten text.
std::string apply_old_ban_names(std::string_view mask)
{
    std::string out(mask);
    const auto& names = cs_conf().old_ban_names;
    if (names.empty())
        return out;
    // The hosts of authenticated accounts end with the account service's
    // title-host suffix; without one configured nothing is rewritten.
    const std::string* suffix = conf_get_string("services/nickserv/titlehost_suffix");
    if (!suffix || suffix->empty())
        return out;
    for (const std::string& name : names) {
        if (name.empty() || out.size() < name.size() + 2)
            continue;
        if (fold_equal(std::string_view(out).substr(out.size() - name.size()), name))
            out.replace(out.size() - name.size(), name.size(), *suffix);
    }
    return out;
}

// Returns 0 without a caller or a registered channel. Replies go out only when a binding is given,
// so a call without cmd runs silently. The steps are: find victims and a mask, optionally store
// the ban, set the channel ban, then kick.
int eject_user(const eject_request& req)
{
    irc_user* caller = req.caller;
    irc_channel* channel = req.channel;
    modcmd_binding* cmd = req.cmd;
    irc_user* bot = bot_of(cmd);
    chan_registration* reg = channel ? channel->registration : nullptr;
    if (!caller || !reg)
        return 0;
    auto reply = [&](std::string_view key, msg_args args = {}) {
        if (cmd)
            message_user(caller, bot, key, args);
    };
    const unsigned action = req.action;
    std::string reason = cut_reason(req.reason);

    // Victims and the ban mask.
    std::vector<irc_user*> victims;
    std::string mask;
    std::string name;
    // A nick target is banned by its exact host with any ident. Only a plain kick needs the user
    // present; ban and store proceed for an absent user.
    if (irc_user* victim = find_user(req.target)) {
        if (is_service(victim)) {
            reply("MSG_SERVICE_IMMUNE", {victim->nick()});
            return 0;
        }
        bool member = find_member(channel, victim);
        if (!member && action == EJECT_KICK) {
            reply("MSG_CHANNEL_USER_ABSENT", {victim->nick(), channel->name});
            return 0;
        }
        if (protect_check(victim, caller, reg)) {
            reply("CSMSG_USER_PROTECTED");
            return 0;
        }
        if (member)
            victims.push_back(victim);
        mask = generate_mask(victim, MASK_EXACT_HOST | MASK_ANY_IDENT);
        full_mask_shorten(mask);
        name = std::string(victim->nick());
    } else {
        if (!full_mask_is_valid(req.target)) {
            reply("MSG_NICK_UNKNOWN", {req.target});
            return 0;
        }
        // Service users are never collected. One protected match aborts the whole request, not
        // just that member.
        for (chan_member* m : channel->members)
            if (!is_service(m->user) && user_matches_glob(*m->user, req.target, MATCH_USENICK))
                victims.push_back(m->user);
        for (irc_user* v : victims)
            if (protect_check(v, caller, reg)) {
                reply("CSMSG_MASK_PROTECTED", {req.target});
                return 0;
            }
        // A mask is too general when it hits at least 5 members and more than a third of the
        // channel, unless the caller is an oper. With 6 of 15 members, 18 > 15 refuses it; with 5
        // of 20, 15 > 20 allows it.
        if (victims.size() >= 5 && victims.size() * 3 > channel->members.size() && !is_oper(caller)) {
            reply("CSMSG_LAME_MASK", {req.target});
            return 0;
        }
        if (action == EJECT_KICK && victims.empty()) {
            reply("CSMSG_NO_MATCHING_USERS", {channel->name, req.target});
            return 0;
        }
        mask = std::string(req.target);
        full_mask_shorten(mask);
        name = mask;
    }

    // Store.
    bool permanent = !(action & EJECT_TIMED);
    std::int64_t duration = 0;
    if (action & EJECT_STORE) {
        if (reg->bans.size() >= cs_conf().max_chan_bans) {
            reply("CSMSG_MAXIMUM_BANS", {int(cs_conf().max_chan_bans)});
            return 0;
        }
        if (action & EJECT_TIMED) {
            // A duration that fails to parse gets the same too-high reply as one over
            // MAX_BAN_DURATION.
            if (!parse_duration_capped(req.duration, duration) || duration > MAX_BAN_DURATION) {
                reply("CSMSG_DURATION_TOO_HIGH");
                return 0;
            }
            if (duration < MIN_BAN_DURATION) {
                reply("CSMSG_DURATION_TOO_LOW");
                return 0;
            }
        }
        // The mask is compared after the old-name rewrite, truncated to BAN_MASK_LEN.
        std::string stored = apply_old_ban_names(mask).substr(0, BAN_MASK_LEN);
        registered_ban* cover = nullptr;
        for (registered_ban& b : reg->bans)
            if (mask_covers(b.mask(), stored) == 0) {
                cover = &b;
                break;
            }
        // A broader stored ban makes the new one redundant. A case-folded equal mask falls through
        // to updating that entry.
        if (cover && !fold_equal(cover->mask(), stored)) {
            reply("CSMSG_REDUNDANT_BAN", {stored, channel->name});
            return 0;
        }
        // An expiry of 0 marks a permanent ban.
        std::time_t expires = (action & EJECT_TIMED) ? current_time + duration : 0;
        registered_ban* kept = cover;
        if (cover) {
            // The same mask: a new reason and owner, and a later expiry
            // when the stored ban ends sooner than the new one would (a
            // permanent one never does). A shorter timed ban changes nothing.
            if (cover->expires && (action & EJECT_TIMED) && expires <= cover->expires) {
                reply("CSMSG_REDUNDANT_BAN", {cover->mask(), channel->name});
                return 0;
            }
            cover->set_texts(cover->mask(), caller_name(caller), reason);
            reply("CSMSG_REASON_CHANGE", {cover->mask()});
            if (cover->expires) {
                std::time_t old = cover->expires;
                // A stored timed ban re-added without a duration gets expires 0 here, which makes
                // it permanent, and no extension is reported.
                cover->expires = expires;
                reschedule_ban_expiry(cover, old);
                if (expires)
                    reply("CSMSG_BAN_EXTENDED", {cover->mask(), format_interval(duration, caller->account)});
            }
            // The closing line below names what is stored now: a permanent
            // ban stays permanent when it is added again as a timed one.
            permanent = cover->expires == 0;
        } else {
            // The triggered stamp starts at now only when someone present matched, so the listing
            // shows "never" for bans that hit no one.
            kept = add_registered_ban(reg, mask, caller_name(caller), current_time,
                                      victims.empty() ? 0 : current_time, expires, reason);
        }
        // Narrower stored bans go once the new one holds.
        for (auto it = reg->bans.begin(); it != reg->bans.end();) {
            registered_ban& b = *it++;
            if (&b != kept && mask_covers(kept->mask(), b.mask()) == 0)
                delete_registered_ban(&b);
        }
        // The later channel ban and the replies use the stored mask, whichever entry was kept.
        mask = kept->mask();
        name = mask;
    } else {
        // Unstored bans get the same rewrite and length cap, so they match what a stored ban would
        // set.
        mask = apply_old_ban_names(mask).substr(0, BAN_MASK_LEN);
    }

    // Ban.
    if (action & EJECT_BAN) {
        // When the channel's ban list is full, a stored request still returns 1 because its ban
        // was kept; the kick is skipped either way.
        if (channel->bans.size() >= CHANNEL_BAN_LIMIT) {
            reply("CSMSG_BANLIST_FULL", {channel->name});
            return (action & EJECT_STORE) ? 1 : 0;
        }
        mode_change change;
        for (irc_user* v : victims)
            if (chan_member* m = find_member(channel, v)) {
                // Ops and voices of present victims are removed in the same mode change that adds
                // the ban.
                std::uint32_t kind = ((m->modes & MEMBER_OP) ? MCP_OP : 0u) | ((m->modes & MEMBER_VOICE) ? MCP_VOICE : 0u);
                if (kind)
                    change.add_member_change(m, MCP_REMOVE | kind);
            }
        // An existing channel ban covering the mask means no new ban is set. A ban-only request
        // then reports it as redundant, returning 1 only if some deop or devoice was still sent.
        bool covered = channel_ban_covers(channel, mask);
        if (!covered)
            change.add_ban_change(mask, false);
        if (change.count())
            announce_channel_modes(bot, channel, change);
        if (action == EJECT_BAN && covered) {
            reply("CSMSG_REDUNDANT_BAN", {name, channel->name});
            return change.count() ? 1 : 0;
        }
    }

    // Kick.
    bool kicked = false;
    if (action & EJECT_KICK) {
        // The kick text names the caller in parentheses before the reason.
        std::string text = "(" + std::string(caller->nick()) + ") " + reason;
        for (irc_user* v : victims)
            if (!v->is_dead && find_member(channel, v)) {
                kick_member(v, channel, chanserv_bot(), text);
                kicked = true;
            }
    }

    // One closing reply is sent: storing names permanent or timed, otherwise kickban, then ban,
    // and a plain kick reports only if someone was actually kicked.
    if (action & EJECT_STORE) {
        if (permanent)
            reply("CSMSG_BAN_ADDED", {name, channel->name});
        else
            reply("CSMSG_TIMED_BAN_ADDED", {name, channel->name, format_interval(duration, caller->account)});
    } else if ((action & EJECT_KICK) && (action & EJECT_BAN)) {
        reply("CSMSG_KICK_BAN_DONE", {name, channel->name});
    } else if (action & EJECT_BAN) {
        reply("CSMSG_BAN_DONE", {name, channel->name});
    } else if (kicked) {
        reply("CSMSG_KICK_DONE", {name, channel->name});
    }
    return 1;
}

// Minimum argument counts match eject_command's. unban and unbanall need only a channel, not a
// registration, while addban, addtimedban and delban need access 250.
void chanserv_register_ban_commands(modcmd_module* module)
{
    register_message_table(msgtab);
    modcmd_add_command(module, "kickban", cmd_kickban, 2, MODCMD_REQUIRE_REGCHAN, {{"template", "op"}});
    modcmd_add_command(module, "kick", cmd_kick, 2, MODCMD_REQUIRE_REGCHAN, {{"template", "op"}});
    modcmd_add_command(module, "ban", cmd_ban, 2, MODCMD_REQUIRE_REGCHAN, {{"template", "op"}});
    modcmd_add_command(module, "addban", cmd_addban, 2, MODCMD_REQUIRE_REGCHAN, {{"access", "250"}});
    modcmd_add_command(module, "addtimedban", cmd_addtimedban, 3, MODCMD_REQUIRE_REGCHAN, {{"access", "250"}});
    modcmd_add_command(module, "unban", cmd_unban, 2, MODCMD_REQUIRE_CHANNEL, {{"template", "op"}});
    modcmd_add_command(module, "unbanall", cmd_unbanall, 1, MODCMD_REQUIRE_CHANNEL, {{"template", "op"}});
    modcmd_add_command(module, "unbanme", cmd_unbanme, 1, MODCMD_REQUIRE_CHANUSER, {{"template", "op"}});
    modcmd_add_command(module, "delban", cmd_delban, 2, MODCMD_REQUIRE_REGCHAN, {{"access", "250"}});
    modcmd_add_command(module, "bans", cmd_bans, 1, MODCMD_REQUIRE_REGCHAN, {{"access", "1"}, {"flags", "+nolog"}});
}
