// Reserved nicks: the dictionary of pseudo-users, its user-removed hook,
// RESERVE, UNRESERVE, COLLIDE, STATS RESERVED and the "reserves" section.
#include "services/ruvuzo/reserve.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/ruvuzo.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

const message_entry msgtab[] = {
    {"OSMSG_LEVEL_TOO_LOW", "You lack sufficient access to use this command."},
    {"OSMSG_RESERVED_NICK", "Now reserving nick $b%s$b."},
    {"OSMSG_CLONE_FAILED", "Unable to add user $b%s$b."},
    {"OSMSG_NICK_UNRESERVED", "Nick $b%s$b is no longer reserved."},
    {"OSMSG_NOT_RESERVED", "Nick $b%s$b is not reserved."},
    {"OSMSG_RESERVED_LIST", "List of reserved nicks:"},
    {"OSMSG_RESERVE_WAITING", "%s (held by an older user; reserved again when free)"},
    {"OSMSG_COLLIDED_NICK", "Now temporarily holding nick $b%s$b."},
    {"OSMSG_BAD_USER_TEXTS", "$b%s$b cannot be used as an ident or a host."},
};

// Nick -> pseudo-user; the users belong to the network state.
dict<irc_user*>& reserved()
{
    // Function-local static, built on first use; entries only point at users, who belong to the
    // network state.
    static dict<irc_user*> d;
    return d;
}

// A lasting reservation whose pseudo-user lost its nick to an older user
// of the network (a relink brings such users back): it stays reserved and
// is made again once the nick is free.
struct waiting_reserve {
    std::string ident;
    std::string host;
    std::string description;
};

dict<waiting_reserve>& waiting()
{
    static dict<waiting_reserve> d;
    return d;
}

// Keeps reserve_init from adding the user-removed and nick-change hooks twice.
bool hook_registered = false;

// Makes the waiting reservations whose nick is free again.
void retake_free_nicks(void*)
{
    // Nicks are collected first and taken afterwards, so waiting() is not changed while it is
    // being iterated.
    std::vector<std::string> free_nicks;
    for (auto& entry : waiting())
        if (!find_user(entry.key))
            free_nicks.push_back(entry.key);
    for (const std::string& nick : free_nicks) {
        auto w = waiting().take(nick);
        // The entry may already be gone if an earlier reserve_nick in this loop, or another path,
        // removed it.
        if (!w)
            continue;
        // The entry is taken out before reserve_nick runs, so a reservation that cannot be made
        // again is logged and no longer waits.
        if (reserve_nick(nick, w->second.ident, w->second.host, w->second.description, true))
            log_module(OS_LOG, LOG_INFO, "Reserved nick %s is free again; reserving it.", nick.c_str());
        else
            log_module(OS_LOG, LOG_ERROR, "Unable to reserve nick %s again.", nick.c_str());
    }
}

// A nick a reservation waits for was given up: it is taken once the line
// that freed it is done (the leaving user still holds it in its hooks).
void nick_given_up(std::string_view nick)
{
    if (!waiting().empty() && waiting().contains(nick)) {
        // Cancelling first keeps a single pending retake event, however many waited nicks are
        // freed in one pass.
        timeq_cancel(0, retake_free_nicks, nullptr, TIMEQ_ANY_TIME);
        timeq_schedule(current_time, retake_free_nicks, nullptr);
    }
}

void user_left(irc_user* user, irc_user* killer, std::string_view reason, void*)
{
    // Only local users can be these pseudo-users; the pointer comparison ensures the entry is this
    // very user and not a later holder of the same nick.
    irc_user** entry = is_local_user(user) ? reserved().find(user->nick()) : nullptr;
    if (entry && *entry == user) {
        reserved().remove(user->nick());
        // Only a marked (RESERVE) pseudo-user that lost its nick to an older user, with no killer
        // and the overruled reason, is kept as waiting. A COLLIDE hold or a killed one is simply
        // forgotten.
        if ((user->modes & UMODE_RESERVED) && !killer && reason == USER_OVERRULED_REASON) {
            log_module(OS_LOG, LOG_INFO,
                       "Reserved nick %s is held by an older user; it is reserved again when free.",
                       std::string(user->nick()).c_str());
            waiting().insert(std::string(user->nick()),
                             waiting_reserve{std::string(user->ident()), std::string(user->host()),
                                             std::string(user->description())});
        }
    }
    // Runs for every leaving user, so any user that frees a nick some reservation waits for
    // schedules the retake.
    nick_given_up(user->nick());
}

void nick_left(irc_user*, std::string_view old_nick, void*) { nick_given_up(old_nick); }

// True when every character is alphanumeric or in extra; an empty text passes, so callers check
// emptiness themselves.
bool only_chars(std::string_view text, std::string_view extra)
{
    for (unsigned char c : text)
        if (!(std::isalnum(c) || extra.find(char(c)) != std::string_view::npos))
            return false;
    return true;
}

// The checks RESERVE and COLLIDE share before a pseudo-user is made: the
// nick, a service bot or a higher-ranked holder of the nick, and the
// texts. Answers the caller and returns false on a refusal.
bool may_hold_nick(irc_user* user, irc_user* bot, std::string_view nick, std::string_view ident,
                   std::string_view host)
{
    // The checks run in a fixed order and stop at the first refusal, each with its own reply; an
    // invalid nick reuses the clone-failure message.
    if (!nick_is_valid(nick)) {
        message_user(user, bot, "OSMSG_CLONE_FAILED", {nick});
        return false;
    }
    if (irc_user* holder = find_user(nick)) {
        if (holder->modes & UMODE_SERVICE) {
            message_user(user, bot, "MSG_SERVICE_IMMUNE", {holder->nick()});
            return false;
        }
        // A holder the caller does not outrank is let through, and the new pseudo-user is made
        // despite that holder.
        if (ruvuzo_outranks(holder, user)) {
            message_user(user, bot, "OSMSG_LEVEL_TOO_LOW");
            return false;
        }
    }
    if (!pseudo_ident_is_valid(ident)) {
        message_user(user, bot, "OSMSG_BAD_USER_TEXTS", {ident});
        return false;
    }
    if (!pseudo_host_is_valid(host)) {
        message_user(user, bot, "OSMSG_BAD_USER_TEXTS", {host});
        return false;
    }
    return true;
}

std::string words_from(unsigned argc, const std::string_view* argv, unsigned first)
{
    // For example, argc 4 and first 4 give an empty description.
    if (first >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + first, argc - first));
}

// mark chooses between RESERVE (marked UMODE_RESERVED, lasting, saved and re-made after losing the
// nick) and COLLIDE (unmarked and never saved). Words 1 to 3 are nick, ident and host; the rest
// form the description.
int hold_nick(irc_user* user, unsigned argc, std::string_view* argv, modcmd_binding* cmd, bool mark)
{
    irc_user* bot = cmd->service->bot;
    if (!may_hold_nick(user, bot, argv[1], argv[2], argv[3]))
        return 0;
    irc_user* held = reserve_nick(argv[1], argv[2], argv[3], words_from(argc, argv, 4), mark);
    // Can still fail after the checks, when the clone user cannot be made or comes back dead or as
    // a service.
    if (!held) {
        message_user(user, bot, "OSMSG_CLONE_FAILED", {argv[1]});
        return 0;
    }
    message_user(user, bot, mark ? "OSMSG_RESERVED_NICK" : "OSMSG_COLLIDED_NICK", {held->nick()});
    return 1;
}

int cmd_reserve(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return hold_nick(user, argc, argv, cmd, true);
}

int cmd_collide(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return hold_nick(user, argc, argv, cmd, false);
}

int cmd_unreserve(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string nick(argv[1]);
    // When a pseudo-user is listed under that key, its own nick spelling is used for the removal
    // and the reply.
    if (irc_user** u = reserved().find(nick))
        nick = std::string((*u)->nick());
    if (!unreserve_nick(nick)) {
        message_user(user, bot, "OSMSG_NOT_RESERVED", {argv[1]});
        return 0;
    }
    message_user(user, bot, "OSMSG_NICK_UNRESERVED", {nick});
    return 1;
}

int cmd_stats_reserved(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "OSMSG_RESERVED_LIST");
    // Listed pseudo-users first, COLLIDE holds included, then waiting reservations with their
    // note.
    for (irc_user* u : reserved_users())
        message_user_type(MSGT_LITERAL, user, bot, "%s", {u->nick()});
    for (auto& entry : waiting())
        message_user(user, bot, "OSMSG_RESERVE_WAITING", {entry.key});
    return 1;
}

} // namespace

bool pseudo_ident_is_valid(std::string_view ident)
{
    // For example, "~bot" passes, while ":x", "-x" and an ident longer than USER_IDENT_LEN fail.
    return !ident.empty() && ident.size() <= USER_IDENT_LEN && ident[0] != ':' && ident[0] != '-' &&
           only_chars(ident, "-_.~^[]{}|`\\");
}

bool pseudo_host_is_valid(std::string_view host)
{
    // ':' and '/' are allowed inside a host but not first, so "a:b" passes and ":ab" or ".ab"
    // fail.
    return !host.empty() && host.size() <= USER_HOST_LEN && host[0] != ':' && host[0] != '-' &&
           host[0] != '.' && only_chars(host, "-.:_/");
}

irc_user* reserve_nick(std::string_view nick, std::string_view ident, std::string_view host,
                       std::string_view description, bool mark)
{
    // Checked again here because the database reader and retake_free_nicks call this without
    // may_hold_nick.
    if (!nick_is_valid(nick) || !pseudo_ident_is_valid(ident) || !pseudo_host_is_valid(host))
        return nullptr;
    irc_user* u = create_clone_user(nick, ident, host, description);
    if (!u || u->is_dead || (u->modes & UMODE_SERVICE))
        return nullptr;
    if (mark)
        u->modes |= UMODE_RESERVED;
    // Unmarked users are listed too, so UNRESERVE and the user-removed hook also find COLLIDE
    // holds.
    reserved().insert(std::string(u->nick()), u);
    if (mark)
        waiting().remove(u->nick());
    return u;
}

bool unreserve_nick(std::string_view nick)
{
    // A waiting reservation is dropped without touching any user on the network.
    if (waiting().remove(nick))
        return true;
    irc_user** entry = reserved().find(nick);
    if (!entry)
        return false;
    // The pointer is copied before the entry is removed, because the entry lives inside the
    // dictionary.
    irc_user* u = *entry;
    // Removing the entry before remove_user means the user-removed hook finds no entry, so the
    // user is not put back into waiting.
    reserved().remove(nick);
    if (!u->is_dead) {
        std::string reason = std::string(u->nick()) + " has no reason.";
        remove_user(u, nullptr, true, reason);
    }
    return true;
}

std::vector<irc_user*> reserved_users()
{
    // A copy, so callers can loop over it while the dictionary changes.
    std::vector<irc_user*> out;
    for (auto& entry : reserved())
        out.push_back(entry.data);
    return out;
}

void reserve_init()
{
    if (!hook_registered) {
        on_user_removed(user_left);
        on_nick_change(nick_left);
        hook_registered = true;
    }
}

void reserve_cleanup()
{
    // Only the dictionaries and the pending retake are dropped; the pseudo-users themselves are
    // not removed from the network here.
    reserved().clear();
    waiting().clear();
    timeq_cancel(0, retake_free_nicks, nullptr, TIMEQ_ANY_TIME);
}

bool reserves_empty() { return reserved().empty() && waiting().empty(); }

void ruvuzo_register_reserve_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    // RESERVE and COLLIDE need five words (nick, ident, host and more); UNRESERVE needs two. STATS
    // RESERVED has level 0 but still requires the oper flag.
    modcmd_add_command(module, "reserve", cmd_reserve, 5, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "unreserve", cmd_unreserve, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "collide", cmd_collide, 5, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "stats reserved", cmd_stats_reserved, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

void reserve_db_read(const record_entry& section)
{
    for (const record_entry& rec : section.entries()) {
        std::string nick(rec.key());
        // Each record is keyed by nick and needs the three string fields; a record that is not an
        // object or lacks any field is logged and skipped.
        if (rec.kind() != RECORD_OBJECT) {
            log_module(OS_LOG, LOG_ERROR, "Reserve of %s is not an object; skipping it.", nick.c_str());
            continue;
        }
        const record_entry* ident = rec.get_string("username");
        const record_entry* host = rec.get_string("hostname");
        const record_entry* desc = rec.get_string("description");
        if (!ident) {
            log_module(OS_LOG, LOG_ERROR, "Missing ident for reserve of %s", nick.c_str());
            continue;
        }
        if (!host) {
            log_module(OS_LOG, LOG_ERROR, "Missing hostname for reserve of %s", nick.c_str());
            continue;
        }
        if (!desc) {
            log_module(OS_LOG, LOG_ERROR, "Missing description for reserve of %s", nick.c_str());
            continue;
        }
        // Loaded with mark true, so every stored reservation comes back as a lasting one.
        if (!reserve_nick(nick, ident->text(), host->text(), desc->text(), true))
            log_module(OS_LOG, LOG_ERROR, "Unable to reserve nick %s from the database.", nick.c_str());
    }
}

void reserve_db_write(saxdb_context& ctx)
{
    // Present and waiting reservations, in nick order.
    struct row {
        // Views into user and dictionary data, which do not change while the rows are written.
        std::string_view nick, ident, host, description;
    };
    std::vector<row> rows;
    // Only marked users are saved, so COLLIDE holds are lost on restart. Waiting reservations are
    // saved too and are made again as present ones when read.
    for (irc_user* u : reserved_users())
        if (u->modes & UMODE_RESERVED)
            rows.push_back({u->nick(), u->ident(), u->host(), u->description()});
    for (auto& entry : waiting())
        rows.push_back({entry.key, entry.data.ident, entry.data.host, entry.data.description});
    // Present and waiting rows are merged into one nick order by fold_compare.
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return fold_compare(a.nick, b.nick) < 0; });
    for (const row& r : rows) {
        saxdb_start_record(ctx, r.nick, false);
        saxdb_write_string(ctx, "username", r.ident);
        saxdb_write_string(ctx, "hostname", r.host);
        saxdb_write_string(ctx, "description", r.description);
        saxdb_end_record(ctx);
    }
}
