// The search commands of the operator service: TRACE over users with its
// print, count, domains, gline, kill and gag actions, and CSEARCH over
// channels.
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/discrim.h"
#include "services/ruvuzo/gag.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/ruvuzo.h"
#include "storage/dict.h"

namespace {

enum class trace_action { print, count, domains, gline, kill, gag };

// Matches the word case-insensitively against the six action names. On no match, out is left
// untouched and false is returned.
bool trace_action_of(std::string_view word, trace_action& out)
{
    static const std::pair<const char*, trace_action> names[] = {
        {"print", trace_action::print}, {"count", trace_action::count}, {"domains", trace_action::domains},
        {"gline", trace_action::gline}, {"kill", trace_action::kill},   {"gag", trace_action::gag},
    };
    for (const auto& [name, action] : names)
        if (fold_equal(word, name)) {
            out = action;
            return true;
        }
    return false;
}


// The caller's account name when logged in, else the nick; it is recorded as the issuer of G-lines
// and the owner of gags.
std::string_view issuer_of(irc_user* user)
{
    return user->account ? std::string_view(user->account->name()) : user->nick();
}

// The binding "<command> <action>" the caller must pass; nullptr (after
// the refusal) when there is none or access is denied.
modcmd_binding* action_binding(irc_user* user, modcmd_binding* cmd, std::string_view action, bool check_level)
{
    irc_user* bot = cmd->service->bot;
    auto* found = cmd->service->commands.find(cmd->name + " " + std::string(action));
    if (!found) {
        message_user(user, bot, "OSMSG_BAD_ACTION", {action});
        return nullptr;
    }
    if (!modcmd_check_access(user, bot, found->get(), nullptr, CHECK_NOTIFY))
        return nullptr;
    // With check_level set, the caller's ruvuzo level must also reach the action binding's
    // min_opserv_level. For example, a caller at level 100 may use trace, but "trace kill", bound
    // at 600, is refused here.
    if (check_level && ruvuzo_level_of(user) < (*found)->min_opserv_level) {
        message_user(user, bot, "OSMSG_LEVEL_TOO_LOW");
        return nullptr;
    }
    return found->get();
}

// Services, IRC operators (unless abuse opers) and users who outrank the
// caller are spared by the kill, gline and gag actions.
bool spared(const user_search_criteria& c, irc_user* caller, irc_user* target)
{
    if (target->modes & UMODE_SERVICE)
        return true;
    // Setting abuse_opers in the criteria lets operators be acted on; services are spared in every
    // case.
    if (is_oper(target) && !c.abuse_opers)
        return true;
    return ruvuzo_outranks(target, caller);
}

// The domain a host is counted under by the domains action.
std::string host_domain(const irc_user* user, unsigned long depth)
{
    ip_address a;
    unsigned prefix = 0;
    std::string_view host = user->host();
    // A host counts as an address only when ip_parse consumes all of it and reports a full 128-bit
    // prefix. A CIDR text, or a name that merely begins with digits, goes to the name branch
    // below.
    if (ip_parse(a, &prefix, host) == host.size() && prefix == 128) {
        if (a.is_ipv4() && (a.bytes[12] || a.bytes[13])) {
            std::string out;
            unsigned long keep = depth < 1 ? 1 : depth > 3 ? 3 : depth;
            for (unsigned long i = 0; i < keep; ++i)
                out += std::to_string(a.bytes[12 + i]) + ".";
            return out + "*";
        }
        // Other addresses are cut to a CIDR prefix. Depth 1 to 3 gives 16, 24 or 32 bits, and any
        // other depth is taken as the bit count up to 128, so depth 64 keeps /64. If formatting
        // fails, the host is returned whole.
        unsigned bits = depth >= 1 && depth <= 3 ? unsigned(depth * 8 + 8) : unsigned(depth > 128 ? 128 : depth);
        char buf[IP_TEXT_SIZE + 8];
        if (ip_format_cidr(buf, sizeof buf, a, bits))
            return buf;
        return std::string(host);
    }
    // For names, depth is the number of trailing labels kept: "a.b.example.org" at depth 2 gives
    // "example.org". A name with fewer dots than depth, or any name at depth 0, is returned whole.
    if (depth == 0)
        return std::string(host);
    std::size_t pos = host.size();
    for (unsigned long labels = 0; labels < depth; ++labels) {
        std::size_t dot = pos ? host.rfind('.', pos - 1) : std::string_view::npos;
        if (dot == std::string_view::npos)
            return std::string(host);
        pos = dot;
    }
    return std::string(host.substr(pos + 1));
}

void report_matches(irc_user* user, irc_user* bot, unsigned long matches)
{
    if (matches)
        message_user(user, bot, "MSG_MATCH_COUNT", {matches});
    else
        message_user(user, bot, "MSG_NO_MATCHES");
}

// TRACE <action> <criteria...> checks the action binding, levels included, and then parses the
// criteria from argv[2] on.
int cmd_trace(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    trace_action action;
    if (!trace_action_of(argv[1], action)) {
        message_user(user, bot, "OSMSG_BAD_ACTION", {argv[1]});
        return 0;
    }
    if (!action_binding(user, cmd, argv[1], true))
        return 0;
    auto criteria = make_user_search(user, bot, argc - 2, argv + 2, true);
    if (!criteria)
        return 0;
    user_search_criteria& c = *criteria;

    unsigned matches = 0;
    switch (action) {
    case trace_action::print:
        message_user(user, bot, "OSMSG_USER_SEARCH_RESULTS");
        matches = search_users(c, [&](irc_user* u) {
            if (u->account)
                message_user(user, bot, "OSMSG_TRACE_USER_ACCOUNT",
                             {u->nick(), u->ident(), u->host(), std::string_view(u->account->name())});
            else
                message_user(user, bot, "OSMSG_TRACE_USER", {u->nick(), u->ident(), u->host()});
            return false;
        });
        break;
    case trace_action::count:
        // Count lifts the limit so every matching user is counted.
        c.limit = ULONG_MAX;
        matches = search_users(c, nullptr);
        break;
    case trace_action::domains: {
        // For domains, the criteria's limit caps how many domains are listed, not how many users
        // are searched. Every matching user is tallied, and with a limit of 3 and five domains,
        // three lines are sent in case-insensitive order of the domain text.
        unsigned long shown = c.limit;
        c.limit = ULONG_MAX;
        std::map<std::string, unsigned long, fold_less> domains;
        matches = search_users(c, [&](irc_user* u) {
            ++domains[host_domain(u, c.depth)];
            return false;
        });
        for (const auto& [domain, count] : domains) {
            // shown counts down once per line sent; a limit of 0 lists no domains.
            if (shown-- == 0)
                break;
            message_user(user, bot, "OSMSG_TRACE_DOMAIN", {domain, count});
        }
        break;
    }
    case trace_action::gline: {
        // A duration given in the criteria takes precedence; otherwise block_gline_duration
        // supplies it.
        std::int64_t duration = c.duration ? c.duration : block_gline_duration();
        std::string reason = c.reason.value_or("");
        matches = search_users(c, [&](irc_user* u) {
            // Spared users still reach the callback, so matches counts every user found, whether
            // or not a G-line was issued.
            if (!spared(c, user, u))
                gline_user_address(u, issuer_of(user), reason, duration);   // nothing for an unknown address
            return false;
        });
        break;
    }
    case trace_action::kill: {
        // Without a reason in the criteria, the kill reason names the caller's nick.
        std::string reason = c.reason ? *c.reason : "Kill requested by " + std::string(user->nick()) + ".";
        matches = search_users(c, [&](irc_user* u) {
            // The caller is never killed by his own search: he is still
            // to be answered.
            if (u != user && !spared(c, user, u))
                remove_user(u, bot, true, reason);
            return false;
        });
        break;
    }
    case trace_action::gag: {
        std::string reason = c.reason ? *c.reason : "Gag requested by " + std::string(user->nick()) + ".";
        // Without a duration in the criteria, expires is 0.
        std::time_t expires = c.duration ? current_time + c.duration : 0;
        // The gags go in together after the search: each user's gag is
        // then checked against the others once, and the users are walked
        // once to mark them.
        std::vector<gag_entry> found;
        std::string owner(issuer_of(user));
        matches = search_users(c, [&](irc_user* u) {
            if (!spared(c, user, u))
                found.push_back(gag_entry{"*!*@" + std::string(u->host()), owner, reason, expires});
            return false;
        });
        add_gags(found);
        break;
    }
    }
    report_matches(user, bot, matches);
    return 1;
}

// CSEARCH print|count <criteria...> walks every channel and tests it against the criteria.
int cmd_csearch(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    bool print;
    if (fold_equal(argv[1], "print"))
        print = true;
    else if (fold_equal(argv[1], "count"))
        print = false;
    else {
        message_user(user, bot, "OSMSG_BAD_ACTION", {argv[1]});
        return 0;
    }
    // Unlike TRACE, a missing "csearch <action>" binding does not refuse the action. When the
    // binding exists, its access rules apply, but its level is not compared.
    if (cmd->service->commands.find(cmd->name + " " + std::string(argv[1]))
        && !action_binding(user, cmd, argv[1], false))
        return 0;
    auto criteria = make_channel_search(user, bot, argc - 2, argv + 2);
    if (!criteria)
        return 0;
    if (print)
        message_user(user, bot, "OSMSG_CHANNEL_SEARCH_RESULTS");
    else
        criteria->limit = ULONG_MAX;
    unsigned long matches = 0;
    for (const auto& node : channel_dict) {
        const irc_channel* channel = node.data.get();
        if (!channel_matches_search(*criteria, channel))
            continue;
        if (print)
            message_user(user, bot, "OSMSG_CSEARCH_CHANNEL_INFO",
                         {channel->name, channel->members.size(), format_channel_modes(channel), channel->topic});
        // The loop stops once matches reaches the limit. For count the limit is ULONG_MAX, so
        // every channel is walked; with a limit of 10, printing stops after the tenth channel.
        if (++matches >= criteria->limit)
            break;
    }
    report_matches(user, bot, matches);
    return 1;
}

// Reply texts by key for TRACE and CSEARCH, registered by ruvuzo_register_search_commands.
const message_entry msgtab[] = {
    {"OSMSG_BAD_ACTION", "Unrecognized trace action $b%s$b."},
    {"OSMSG_LEVEL_TOO_LOW", "You lack sufficient access to use this command."},
    {"OSMSG_USER_SEARCH_RESULTS", "The following users were found:"},
    {"OSMSG_TRACE_USER_ACCOUNT", "%s!%s@%s %s"},
    {"OSMSG_TRACE_USER", "%s!%s@%s"},
    {"OSMSG_TRACE_DOMAIN", "%s %lu"},
    {"OSMSG_CHANNEL_SEARCH_RESULTS", "The following channels were found:"},
    {"OSMSG_CSEARCH_CHANNEL_INFO", "%s [%d users] %s %s"},
    {"OSMSG_ACCOUNTMASK_AUTHED", "Invalid criteria: it is impossible to match an account mask but not be authed"},
    {"OSMSG_INVALID_IRCMASK", "$b%s$b is an invalid IRC hostmask."},
    {"OSMSG_BAD_IP", "$b%s$b is not a valid IP address"},
};

} // namespace

void ruvuzo_register_search_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    // trace itself needs level 100, but cmd_trace also compares levels on the action bindings, so
    // gline, kill and gag need 600, while print, count and domains need only the trace level.
    modcmd_add_command(module, "trace", cmd_trace, 3, 0, {{"level", "100"}, oper});
    for (const char* action : {"print", "count", "domains"})
        modcmd_add_command(module, std::string("trace ") + action, nullptr, 0, 0, {{"level", "0"}, oper});
    for (const char* action : {"gline", "kill", "gag"})
        modcmd_add_command(module, std::string("trace ") + action, nullptr, 0, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "csearch", cmd_csearch, 3, 0, {{"level", "100"}, oper});
    modcmd_add_command(module, "csearch print", nullptr, 0, 0, {{"level", "0"}, oper});
    modcmd_add_command(module, "csearch count", nullptr, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}
