// The G-line commands of the operator service: GLINE, UNGLINE, BLOCK,
// REFRESHG, GSYNC, GTRACE and STATS GLINES.
#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/units.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/ruvuzo.h"
#include "irc/protocol_module.h"

namespace {

// Reply texts by key for this file's commands, registered at the end of
// ruvuzo_register_gline_commands; each %s or %d is filled from the argument list given to
// message_user, in order.
const message_entry msgtab[] = {
    {"OSMSG_LEVEL_TOO_LOW", "You lack sufficient access to use this command."},
    {"OSMSG_GLINE_ISSUED", "G-line issued for $b%s$b."},
    {"OSMSG_GLINE_REMOVED", "G-line removed for $b%s$b."},
    {"OSMSG_GLINE_FORCE_REMOVED", "Unknown/expired G-line removed for $b%s$b."},
    {"OSMSG_STUPID_GLINE", "Gline %s?  Now $bthat$b would be smooth."},
    {"OSMSG_GLINE_NO_ADDRESS", "The IP address of $b%s$b is not known; no G-line was issued."},
    {"OSMSG_GLINES_REFRESHED", "All G-lines refreshed."},
    {"OSMSG_GLINES_ONE_REFRESHED", "All G-lines resent to $b%s$b."},
    {"OSMSG_GSYNC_RUNNING", "Synchronizing glines from %s."},
    {"OSMSG_GLINE_COUNT", "There are %d glines active on the network."},
    {"OSMSG_BAD_ACTION", "Unrecognized trace action $b%s$b."},
    {"OSMSG_GLINE_SEARCH_RESULTS", "The following glines were found:"},
    {"OSMSG_GTRACE_FORMAT", "%s (issued %s by %s, expires %s): %s"},
};

// The service bot that every reply in this file is sent from.
irc_user* bot_of(modcmd_binding* cmd) { return cmd->service->bot; }

// The name G-lines carry as their issuer: the caller's account (every
// command here requires one), else the nick.
std::string_view issuer_of(irc_user* user)
{
    return user->account ? std::string_view(user->account->name()) : user->nick();
}

// Joins argv[first] to argv[argc-1] into one string. For example, argc 5 and first 3 give argv[3]
// and argv[4]. When first is at or past argc the result is empty, so a command given no reason
// gets an empty one.
std::string joined(unsigned argc, std::string_view* argv, unsigned first)
{
    if (first >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + first, argc - first));
}

// Local time in a strftime format, for any year the clock can hold: a
// time the C library cannot break down is shown as its number.
std::string local_time_text(std::time_t when, const char* format)
{
    struct tm tm;
    char buf[128];
    // strftime returns 0 both when the 128-byte buffer is too small and when the output is empty.
    // Either that or a failed localtime_r falls through to the plain number.
    if (localtime_r(&when, &tm) && std::strftime(buf, sizeof buf, format, &tm) > 0)
        return buf;
    return std::to_string(static_cast<long long>(when));
}

int cmd_gline(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    std::string_view mask = argv[1];
    if (!gline_mask_is_valid(mask)) {
        message_user(user, bot, "MSG_INVALID_GLINE", {mask});
        return 0;
    }
    if (gline_mask_is_stupid(mask)) {
        message_user(user, bot, "OSMSG_STUPID_GLINE", {mask});
        return 0;
    }
    std::int64_t duration = 0;
    // A duration that fails to parse and one that parses to zero get the same reply, so a G-line
    // issued here always has a nonzero length.
    if (!parse_duration_capped(argv[2], duration) || duration == 0) {
        message_user(user, bot, "MSG_INVALID_DURATION", {argv[2]});
        return 0;
    }
    std::string reason = joined(argc, argv, 3);
    // The reply quotes the target of the G-line that add_gline returns, not the argument as typed.
    gline* g = add_gline(issuer_of(user), mask, duration, reason, current_time, true);
    message_user(user, bot, "OSMSG_GLINE_ISSUED", {g->target});
    return 1;
}

int cmd_ungline(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    std::string mask(argv[1]);
    if (remove_gline(mask))
        message_user(user, bot_of(cmd), "OSMSG_GLINE_REMOVED", {mask});
    else
        message_user(user, bot_of(cmd), "OSMSG_GLINE_FORCE_REMOVED", {mask});
    return 1;
}

// BLOCK <nick> [reason] G-lines the address of a user who is online now. It refuses services,
// users who outrank the caller, and users whose address gline_user_address cannot use (it returns
// nullptr).
int cmd_block(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    irc_user* target = find_user(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    if (target->modes & UMODE_SERVICE) {
        message_user(user, bot, "MSG_SERVICE_IMMUNE", {target->nick()});
        return 0;
    }
    if (ruvuzo_outranks(target, user)) {
        message_user(user, bot, "OSMSG_LEVEL_TOO_LOW");
        return 0;
    }
    std::string reason = joined(argc, argv, 2);
    // The duration passed here is 0, where GLINE refuses zero; the value goes to
    // gline_user_address as is.
    gline* g = gline_user_address(target, issuer_of(user), reason, 0);
    if (!g) {
        message_user(user, bot, "OSMSG_GLINE_NO_ADDRESS", {target->nick()});
        return 0;
    }
    message_user(user, bot, "OSMSG_GLINE_ISSUED", {g->target});
    return 1;
}

// Servers of the network proper: not this one, nor a server we hold
// ourselves (a jupe behind us).
bool is_network_server(const irc_server* s)
{
    if (s == services_server)
        return false;
    // A server whose uplink is services_server is one held behind us and is excluded, except our
    // own uplink, which is kept even then. When services_server is null, nothing past the first
    // check is excluded.
    return !(s->uplink == services_server && services_server && s != services_server->uplink);
}

// REFRESHG [server mask] resends every G-line when given no argument. With a mask, it glob-matches
// the mask against the names of network servers only.
int cmd_refreshg(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    if (argc < 2) {
        resend_glines();
        message_user(user, bot, "OSMSG_GLINES_REFRESHED");
        return 1;
    }
    std::vector<const irc_server*> found;
    for (const irc_server* s : server_dict)
        if (is_network_server(s) && glob_match(s->name, argv[1]))
            found.push_back(s);
    if (found.empty()) {
        message_user(user, bot, "MSG_SERVER_UNKNOWN", {argv[1]});
        return 0;
    }
    // Sorting by folded name makes the name used for the send the same for the same set of
    // matches, and orders the replies. With matches leaf.example and hub.example, the send names
    // hub.example and both servers are reported.
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return fold_compare(a->name, b->name) < 0; });
    // The lines cannot be addressed to one server; one network-wide send
    // reaches every server found.
    resend_glines_to_server(found.front()->name);
    for (const irc_server* s : found)
        message_user(user, bot, "OSMSG_GLINES_ONE_REFRESHED", {s->name});
    return 1;
}

// GSYNC [server] defaults to our own uplink; with no uplink known, it replies with an unknown
// server.
int cmd_gsync(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    const irc_server* server = nullptr;
    if (argc > 1) {
        server = find_server(argv[1]);
        // A named server must pass is_network_server, so services_server and the servers we hold
        // are reported as unknown.
        if (!server || !is_network_server(server)) {
            message_user(user, bot, "MSG_SERVER_UNKNOWN", {argv[1]});
            return 0;
        }
    } else {
        server = services_server ? services_server->uplink : nullptr;
        if (!server) {
            message_user(user, bot, "MSG_SERVER_UNKNOWN", {"*"});
            return 0;
        }
    }
    // The result of asking the protocol for a STATS G query goes to log_unsupported with a
    // description. The caller is told the sync is running in either case.
    log_unsupported("ask a server for its G-lines", protocol().stats_query(bot, 'G', server));
    message_user(user, bot, "OSMSG_GSYNC_RUNNING", {server->name});
    return 1;
}

enum class trace_action { print, count, ungline };

// GTRACE <action> <criteria...> matches the action word case-insensitively. The caller must then
// pass the access rules of that action's own binding before any criteria are parsed.
int cmd_gtrace(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    trace_action action;
    if (fold_equal(argv[1], "print"))
        action = trace_action::print;
    else if (fold_equal(argv[1], "count"))
        action = trace_action::count;
    else if (fold_equal(argv[1], "ungline"))
        action = trace_action::ungline;
    else {
        message_user(user, bot, "OSMSG_BAD_ACTION", {argv[1]});
        return 0;
    }
    // Who may use an action is the binding "<this command's name> <action>";
    // an action without one is not offered here.
    std::string sub = cmd->name + " " + std::string(argv[1]);
    auto* action_binding = cmd->service->commands.find(sub);
    if (!action_binding) {
        message_user(user, bot, "OSMSG_BAD_ACTION", {argv[1]});
        return 0;
    }
    if (!modcmd_check_access(user, bot, action_binding->get(), nullptr, CHECK_NOTIFY))
        return 0;
    // The criteria start after the action word, at argv[2].
    auto criteria = make_gline_search(user, bot, argc - 2, argv + 2);
    if (!criteria)
        return 0;

    unsigned matches = 0;
    if (action == trace_action::print) {
        message_user(user, bot, "OSMSG_GLINE_SEARCH_RESULTS");
        matches = search_glines(*criteria, [&](gline& g) {
            std::string issued = local_time_text(g.issued, "%Y-%m-%d");
            std::string expires = local_time_text(g.expires, "%a %b %e %H:%M:%S %Y");
            message_user(user, bot, "OSMSG_GTRACE_FORMAT", {g.target, issued, g.issuer, expires, g.reason});
        });
    } else if (action == trace_action::count) {
        // Count lifts the search limit so every matching G-line is counted, not only as many as
        // the criteria's limit allows.
        criteria->limit = ULONG_MAX;
        matches = search_glines(*criteria, [](gline&) {});
    } else {
        // Targets are copied out and removed only after search_glines returns, so no G-line is
        // removed while the search is walking them.
        std::vector<std::string> targets;
        matches = search_glines(*criteria, [&](gline& g) { targets.push_back(g.target); });
        for (const std::string& t : targets)
            remove_gline(t);
    }
    if (matches)
        message_user(user, bot, "MSG_MATCH_COUNT", {matches});
    else
        message_user(user, bot, "MSG_NO_MATCHES");
    return 1;
}

int cmd_stats_glines(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    message_user(user, bot_of(cmd), "OSMSG_GLINE_COUNT", {count_glines()});
    return 1;
}

} // namespace

// The "gtrace <action>" entries have no handler; they only carry the access each action needs,
// which cmd_gtrace checks by name. "gtrace ungline" takes its rules from the ungline binding
// through the template option.
void ruvuzo_register_gline_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "gline", cmd_gline, 4, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "ungline", cmd_ungline, 2, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "block", cmd_block, 2, 0, {{"level", "100"}, oper});
    modcmd_add_command(module, "refreshg", cmd_refreshg, 0, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "gsync", cmd_gsync, 0, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "gtrace", cmd_gtrace, 3, 0, {{"level", "100"}, oper});
    modcmd_add_command(module, "gtrace print", nullptr, 0, 0, {{"level", "0"}, oper});
    modcmd_add_command(module, "gtrace count", nullptr, 0, 0, {{"level", "0"}, oper});
    modcmd_add_command(module, "gtrace ungline", nullptr, 0, 0, {{"template", "ungline"}});
    modcmd_add_command(module, "stats glines", cmd_stats_glines, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}
