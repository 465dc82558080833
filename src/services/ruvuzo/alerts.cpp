// Alerts: user criteria (the user discriminator) with a reaction (a notice
// to the alert channel, a kill or a G-line) tested when a user connects,
// changes nick or joins; ADDALERT, DELALERT, STATS ALERTS and the "alerts"
// section of the "RuVuzo" database.
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/discrim.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/settings.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

// Registered by ruvuzo_register_alert_commands; each %s is filled, in order, from the argument
// list that message_user gets.
const message_entry msgtab[] = {
    {"OSMSG_UNKNOWN_REACTION", "Unknown alert reaction $b%s$b."},
    {"OSMSG_ALERT_EXISTS", "An alert named $b%s$b already exists."},
    {"OSMSG_ADDED_ALERT", "Added alert named $b%s$b."},
    {"OSMSG_REMOVED_ALERT", "Removed alert named $b%s$b."},
    {"OSMSG_NO_SUCH_ALERT", "No alert named $b%s$b could be found."},
    {"OSMSG_ALERTS_LIST", "Current $O alerts:"},
    {"OSMSG_ALERT_IS", "%s (by %s, reaction %s): %s"},
};

// Each value is also an index into reaction_names, so the enum and the array must keep the same
// order and the same three entries; reaction_from_name, cmd_stats_alerts and alerts_db_write all
// rely on indices 0 to 2.
enum alert_reaction { REACT_NOTICE = 0, REACT_KILL = 1, REACT_GLINE = 2 };
const char* const reaction_names[] = {"notice", "kill", "gline"};

// One alert, stored in alert_dict under its name; text keeps the criteria as typed so that STATS
// ALERTS and the database show and reload them unchanged, and criteria is that text after
// make_alert has parsed it.
struct alert {
    std::string name;
    std::string owner;
    std::string text;   // the criteria as given
    user_search_criteria criteria;
    // Only 0 to 2 have names; any other value is shown as "?" and takes the notice branch of
    // react.
    int reaction = REACT_NOTICE;
    bool on_join = false;   // has a channel or a channel-count bound
    bool on_nick = false;   // has a nick pattern
};

// Every alert, by name; the join and nick subsets are flags on the records.
// At namespace scope, not a function-local static: every new user and join
// reads it (no guard to test), and it outlives the exit routines.
dict<std::unique_ptr<alert>> alert_dict;

dict<std::unique_ptr<alert>>& alerts() { return alert_dict; }

// Case-folded comparison against the three names, returning the matching index as the
// alert_reaction value: "KILL" gives 1, while "ban" gives -1.
int reaction_from_name(std::string_view name)
{
    for (int i = 0; i < 3; ++i)
        if (fold_equal(name, reaction_names[i]))
            return i;
    return -1;
}

// Parses the criteria text; nullptr after telling the user (when there is
// one) what was wrong.
std::unique_ptr<alert> make_alert(irc_user* user, std::string_view name, std::string_view owner,
                                  std::string_view text, int reaction)
{
    // The text is split into words in a buffer of MODCMD_MAX_ARGS slots, the same limit a command
    // line has, and n is the number of words filled.
    std::vector<std::string_view> words(MODCMD_MAX_ARGS);
    std::size_t n = split_words(text, false, words);
    // user is nullptr when the database is loaded, so a parse error there reaches only the
    // caller's log line.
    auto criteria = make_user_search(user, ruvuzo_bot(), unsigned(n), words.data(), false);
    if (!criteria)
        return nullptr;
    auto a = std::make_unique<alert>();
    a->name = std::string(name);
    a->owner = std::string(owner);
    a->text = std::string(text);
    a->criteria = std::move(*criteria);
    // Criteria without a reason take the alert's name, so react can always dereference reason.
    if (!a->criteria.reason)
        a->criteria.reason = a->name;
    a->reaction = reaction;
    // These flags choose which hooks test the alert: joins run only alerts with a channel or
    // channel-count bound, and nick changes run only alerts with a nick pattern.
    a->on_join = a->criteria.channel || a->criteria.channels.min > 0;
    a->on_nick = !a->criteria.nick.empty();
    return a;
}

// The owner is stored on the alert and used as the G-line setter: the account name when the user
// is logged in, otherwise the current nick.
std::string owner_of(const irc_user* user)
{
    return user->account ? user->account->name() : std::string(user->nick());
}

// Tests one alert; non-zero when its reaction removed the user.
int react(alert& a, irc_user* user)
{
    if (!user_matches_search(a.criteria, user))
        return 0;
    // Opers only ever trigger notice alerts, unless the criteria set abuse_opers; a kill or G-line
    // alert passes over them without logging.
    if (a.reaction != REACT_NOTICE && is_oper(user) && !a.criteria.abuse_opers)
        return 0;
    const std::string& reason = *a.criteria.reason;
    std::string nick(user->nick()), ident(user->ident()), host(user->host());
    if (a.criteria.log)
        log_module(OS_LOG, LOG_INFO, "Alert %s triggered by user %s!%s@%s (%s).", a.name.c_str(), nick.c_str(),
                   ident.c_str(), host.c_str(), reason.c_str());
    switch (a.reaction) {
    case REACT_GLINE:
        // The G-line uses the alert's owner as setter and the duration from the criteria;
        // returning 1 tells run_alerts the user is gone.
        if (gline_user_address(user, a.owner, reason, a.criteria.duration))
            return 1;
        // No address to ban: the user is killed instead, so the alert acts.
        [[fallthrough]];
    case REACT_KILL:
        remove_user(user, ruvuzo_bot(), true, reason);
        return 1;
    // Notice alerts, and reaction values outside the enum after an error is logged, report to the
    // alert channel and return 0, so later alerts still test the same user.
    default:
        if (a.reaction != REACT_NOTICE)
            log_module(OS_LOG, LOG_ERROR, "Invalid reaction type %d for alert %s.", a.reaction, a.name.c_str());
        // \002 toggles bold in IRC text, so the alert name and nick stand out in the channel.
        std::string text = "Alert \002" + a.name + "\002 triggered by user \002" + nick + "\002!" + ident + "@" +
                           host + " (" + reason + ").";
        ruvuzo_channel_notice(ruvuzo_alert_channel(), text);
        return 0;
    }
}

// Runs the alerts that pick() selects, in name order, until one removes
// the user.
template <class Pick>
int run_alerts(irc_user* user, Pick pick)
{
    // No alert runs when there are none, before the bot exists, or for local or service users.
    if (alerts().empty() || !ruvuzo_bot() || is_local_user(user) || (user->modes & UMODE_SERVICE))
        return 0;
    std::vector<alert*> chosen;
    for (auto& entry : alerts())
        if (pick(*entry.data))
            chosen.push_back(entry.data.get());
    // The first reaction that removes the user ends the loop, so no later alert tests a removed
    // user.
    for (alert* a : chosen)
        if (react(*a, user))
            return 1;
    return 0;
}

// ADDALERT name reaction criteria...: argv[1] is the name, argv[2] the reaction and argv[3] onward
// the criteria; the registration requires at least 4 words.
int cmd_addalert(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // The reaction selects a sub-binding such as "addalert kill". That binding's own level (900
    // for kill and gline, 0 for notice) is checked on top of ADDALERT's 800, so "addalert x gline
    // ..." needs both.
    std::string sub = cmd->name + " " + std::string(argv[2]);
    auto* reaction_binding = cmd->service->commands.find(sub);
    int reaction = reaction_from_name(argv[2]);
    if (!reaction_binding || reaction < 0) {
        message_user(user, bot, "OSMSG_UNKNOWN_REACTION", {argv[2]});
        return 0;
    }
    if (!modcmd_check_access(user, bot, reaction_binding->get(), nullptr, CHECK_NOTIFY))
        return 0;
    // A duplicate name is refused, not replaced.
    if (alerts().find(argv[1])) {
        message_user(user, bot, "OSMSG_ALERT_EXISTS", {argv[1]});
        return 0;
    }
    // The criteria words are joined back into one string, which make_alert parses and keeps as the
    // alert's text.
    std::string text = join_words(std::span<const std::string_view>(argv + 3, argc - 3));
    auto a = make_alert(user, argv[1], owner_of(user), text, reaction);
    if (!a)
        return 0;
    // The name is copied out before a is moved into the dictionary.
    std::string name = a->name;
    alerts().insert(name, std::move(a));
    message_user(user, bot, "OSMSG_ADDED_ALERT", {name});
    return 1;
}

// Each name after the command word is removed or reported on its own; the command counts as
// success even when none of the names existed.
int cmd_delalert(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    for (unsigned i = 1; i < argc; ++i) {
        if (alerts().remove(argv[i]))
            message_user(user, bot, "OSMSG_REMOVED_ALERT", {argv[i]});
        else
            message_user(user, bot, "OSMSG_NO_SUCH_ALERT", {argv[i]});
    }
    return 1;
}

int cmd_stats_alerts(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "OSMSG_ALERTS_LIST");
    for (auto& entry : alerts()) {
        const alert& a = *entry.data;
        // An out-of-range reaction is shown as "?" rather than indexing past the array.
        const char* reaction = a.reaction >= 0 && a.reaction < 3 ? reaction_names[a.reaction] : "?";
        message_user(user, bot, "OSMSG_ALERT_IS", {a.name, a.owner, reaction, a.text});
    }
    return 1;
}

} // namespace

// On connect every alert is tested.
int alerts_check_new_user(irc_user* user)
{
    return run_alerts(user, [](const alert&) { return true; });
}

int alerts_check_nick(irc_user* user)
{
    // After a nick change only alerts with a nick pattern are tested.
    return run_alerts(user, [](const alert& a) { return a.on_nick; });
}

int alerts_check_join(chan_member* member)
{
    // On a join only the joining user goes through the alerts with a channel bound; the member's
    // channel itself is not passed.
    return run_alerts(member->user, [](const alert& a) { return a.on_join; });
}

void alerts_clear() { alerts().clear(); }
std::size_t count_alerts() { return alerts().size(); }

// ADDALERT and DELALERT need level 800. The three "addalert ..." entries have no handler and exist
// only so that cmd_addalert can check their levels.
void ruvuzo_register_alert_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "addalert", cmd_addalert, 4, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "addalert notice", nullptr, 0, 0, {{"level", "0"}, oper});
    modcmd_add_command(module, "addalert kill", nullptr, 0, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "addalert gline", nullptr, 0, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "delalert", cmd_delalert, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "stats alerts", cmd_stats_alerts, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

// Each record is keyed by alert name and holds the string fields discrim, owner and reaction, as
// alerts_db_write writes them.
void alerts_db_read(const record_entry& section)
{
    for (const record_entry& rec : section.entries()) {
        std::string name(rec.key());
        if (rec.kind() != RECORD_OBJECT) {
            log_module(OS_LOG, LOG_ERROR, "Bad type (not a record) for alert %s.", name.c_str());
            return;
        }
        const record_entry* discrim = rec.get_string("discrim");
        const record_entry* owner = rec.get_string("owner");
        const record_entry* reaction_text = rec.get_string("reaction");
        // A missing reaction field means notice; an unknown name is logged and also becomes
        // notice.
        int reaction = REACT_NOTICE;
        if (reaction_text) {
            reaction = reaction_from_name(reaction_text->text());
            if (reaction < 0) {
                std::string r(reaction_text->text());
                log_module(OS_LOG, LOG_ERROR, "Invalid reaction %s for alert %s.", r.c_str(), name.c_str());
                reaction = REACT_NOTICE;
            }
        }
        std::unique_ptr<alert> a;
        // A record without discrim, or whose criteria fail to parse, is logged and skipped; a
        // missing owner becomes "<unknown>".
        if (discrim)
            a = make_alert(nullptr, name, owner ? owner->text() : std::string_view("<unknown>"), discrim->text(),
                           reaction);
        if (!a) {
            log_module(OS_LOG, LOG_ERROR, "Unable to create alert %s from database.", name.c_str());
            continue;
        }
        alerts().insert(name, std::move(a));
    }
}

void alerts_db_write(saxdb_context& ctx)
{
    for (auto& entry : alerts()) {
        const alert& a = *entry.data;
        saxdb_start_record(ctx, a.name, false);
        saxdb_write_string(ctx, "discrim", a.text);
        saxdb_write_string(ctx, "owner", a.owner);
        // An out-of-range reaction is left out of the record, so reading it back yields a notice
        // alert.
        if (a.reaction >= 0 && a.reaction < 3)
            saxdb_write_string(ctx, "reaction", reaction_names[a.reaction]);
        else
            log_module(OS_LOG, LOG_ERROR, "Invalid reaction type %d for alert %s (while writing database).",
                       a.reaction, a.name.c_str());
        saxdb_end_record(ctx);
    }
}
