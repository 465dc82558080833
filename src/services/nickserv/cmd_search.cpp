// SEARCH: finds accounts by criteria (flags, registration and last-seen
// times, nicks, host masks, name, e-mail address, operator level) and
// prints, counts or unregisters them.
#include <climits>
#include <cstdlib>
#include <optional>

#include "core/config.h"
#include "core/units.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"

namespace {

enum class search_action { print, count, unregister };

enum class compare_op { none, gt, ge, eq, lt, le };

// Splits ">=", "<=", ">", "<" or "=" off the front of text.
compare_op split_op(std::string_view& text)
{
    if (text.starts_with(">=")) { text.remove_prefix(2); return compare_op::ge; }
    if (text.starts_with("<=")) { text.remove_prefix(2); return compare_op::le; }
    if (text.starts_with(">")) { text.remove_prefix(1); return compare_op::gt; }
    if (text.starts_with("<")) { text.remove_prefix(1); return compare_op::lt; }
    if (text.starts_with("=")) { text.remove_prefix(1); return compare_op::eq; }
    return compare_op::none;
}

// With no operator every value passes.
bool compare(std::int64_t value, compare_op op, std::int64_t bound)
{
    switch (op) {
    case compare_op::gt: return value > bound;
    case compare_op::ge: return value >= bound;
    case compare_op::eq: return value == bound;
    case compare_op::lt: return value < bound;
    case compare_op::le: return value <= bound;
    case compare_op::none: break;
    }
    return true;
}

enum class host_relation { none, exact, subset, superset, lastquit };

// Unset fields leave their criterion out of the search. The level bounds are applied only when
// level_set is true, and lower_bound_set tells parse_criteria whether an explicit lower bound was
// given.
struct account_search {
    unsigned long limit = 50;
    std::uint64_t flags_required = 0, flags_prohibited = 0;
    compare_op registered_op = compare_op::none;
    std::int64_t registered_age = 0;
    std::optional<std::int64_t> min_unseen;
    std::string nickmask;
    host_relation host = host_relation::none;
    std::string hostmask;
    std::string accountmask;
    std::string email;
    bool email_set = false;
    long min_level = 0;          // inclusive
    long max_level = LONG_MAX;   // inclusive
    bool level_set = false, lower_bound_set = false;
};

// Each criterion that is set must hold. Unset criteria pass.
bool matches(const account_search& s, const account* acct)
{
    if ((acct->flags & s.flags_required) != s.flags_required || (acct->flags & s.flags_prohibited))
        return false;
    if (s.registered_op != compare_op::none
        && !compare(std::int64_t(current_time - acct->registered), s.registered_op, s.registered_age))
        return false;
    if (s.min_unseen) {
        // An account that has users online counts as unseen for 0, so any positive "seen"
        // criterion excludes accounts currently in use.
        std::int64_t unseen = acct->users ? 0 : std::int64_t(current_time - acct->lastseen);
        if (unseen < *s.min_unseen)
            return false;
    }
    if (!s.nickmask.empty()) {
        bool any = false;
        for (account_text nick : acct->nicks())
            if (!any)
                any = glob_match(nick, s.nickmask);
        if (!any)
            return false;
    }
    if (s.host != host_relation::none) {
        // An account with no masks never matches a host criterion, not even lastquit.
        if (acct->masks().empty())
            return false;
        bool any = false;
        if (s.host == host_relation::lastquit) {
            any = !acct->last_quit_host().empty() && mask_covers(s.hostmask, acct->last_quit_host()) == 0;
        } else {
            // Subset and superset differ only in the order of the arguments passed to mask_covers.
            for (account_text m : acct->masks()) {
                if (s.host == host_relation::exact)
                    any = fold_equal(m, s.hostmask);
                else if (s.host == host_relation::subset)
                    any = mask_covers(s.hostmask, m) == 0;
                else
                    any = mask_covers(m, s.hostmask) == 0;
                if (any)
                    break;
            }
        }
        if (!any)
            return false;
    }
    if (!s.accountmask.empty() && !glob_match(acct->name(), s.accountmask))
        return false;
    // An account with no e-mail address never matches an e-mail criterion.
    if (s.email_set && (acct->email_addr().empty() || !glob_match(acct->email_addr(), s.email)))
        return false;
    if (s.level_set) {
        long level = acct->ruvuzo_level;
        if (level < s.min_level || level > s.max_level)
            return false;
    }
    return true;
}

// Reads the criteria from argv[first..]; false after answering the user.
bool parse_criteria(irc_user* user, irc_user* bot, unsigned argc, std::string_view* argv, unsigned first,
                    account_search& s)
{
    // Criteria come as key/value pairs. A key with no value ends the search with
    // MSG_MISSING_PARAMS.
    for (unsigned i = first; i < argc; i += 2) {
        std::string_view key = argv[i];
        if (i + 1 >= argc) {
            message_user(user, bot, "MSG_MISSING_PARAMS", {key});
            return false;
        }
        std::string_view value = argv[i + 1];
        if (fold_equal(key, "limit")) {
            // A non-numeric limit parses to 0, which stops print and unregister before their first
            // match. count ignores the limit.
            s.limit = std::strtoul(std::string(value).c_str(), nullptr, 10);
        } else if (fold_equal(key, "flags")) {
            account_flags_parse(value, &s.flags_required, &s.flags_prohibited);
        } else if (fold_equal(key, "registered")) {
            std::string_view rest = value;
            compare_op op = split_op(rest);
            if (op == compare_op::none || rest.empty()) {
                message_user(user, bot, "MSG_INVALID_CRITERIA", {value});
                return false;
            }
            s.registered_op = op;
            s.registered_age = parse_duration(rest);
        } else if (fold_equal(key, "seen")) {
            s.min_unseen = parse_duration(value);
        } else if (fold_equal(key, "nickmask") && nicks_enabled()) {
            s.nickmask = std::string(value);
        } else if (fold_equal(key, "hostmask")) {
            // Either "hostmask mask", which uses superset, or "hostmask relation mask", which
            // consumes three words. "lastauth" is treated the same as "lastquit".
            host_relation rel = host_relation::superset;
            if (fold_equal(value, "exact"))
                rel = host_relation::exact;
            else if (fold_equal(value, "subset"))
                rel = host_relation::subset;
            else if (fold_equal(value, "superset"))
                rel = host_relation::superset;
            else if (fold_equal(value, "lastquit") || fold_equal(value, "lastauth"))
                rel = host_relation::lastquit;
            else {
                s.host = rel;
                s.hostmask = std::string(value);
                continue;
            }
            if (i + 2 >= argc) {
                message_user(user, bot, "MSG_MISSING_PARAMS", {value});
                return false;
            }
            s.host = rel;
            s.hostmask = std::string(argv[i + 2]);
            // Together with the loop's += 2, this skips all three words.
            ++i;
        } else if (fold_equal(key, "handlemask") || fold_equal(key, "accountmask")) {
            // "*" clears the mask, so it matches every account.
            s.accountmask = value == "*" ? std::string() : std::string(value);
        } else if (fold_equal(key, "email")) {
            if (!user->account || user->account->ruvuzo_level < ns_conf().email_search_level) {
                message_user(user, bot, "MSG_NO_SEARCH_ACCESS", {key});
                return false;
            }
            // "email *" still needs the access level but places no restriction on the address.
            s.email_set = value != "*";
            s.email = std::string(value);
        } else if (fold_equal(key, "access")) {
            std::string_view rest = value;
            compare_op op = split_op(rest);
            // At most 9 digits keeps the value within a long even where long is 32 bits.
            if (op == compare_op::none || rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos
                || rest.size() > 9) {
                message_user(user, bot, "MSG_INVALID_CRITERIA", {value});
                return false;
            }
            long n = std::strtol(std::string(rest).c_str(), nullptr, 10);
            s.level_set = true;
            switch (op) {
            // Repeated access criteria narrow the range: ">100" then "<500" leave 101 to 499.
            case compare_op::gt: s.min_level = std::max(s.min_level, n + 1); s.lower_bound_set = true; break;
            case compare_op::ge: s.min_level = std::max(s.min_level, n); s.lower_bound_set = true; break;
            case compare_op::eq:
                s.min_level = std::max(s.min_level, n);
                s.max_level = std::min(s.max_level, n);
                s.lower_bound_set = true;
                break;
            case compare_op::lt: s.max_level = std::min(s.max_level, n - 1); break;
            case compare_op::le: s.max_level = std::min(s.max_level, n); break;
            case compare_op::none: break;
            }
        } else {
            message_user(user, bot, "MSG_INVALID_CRITERIA", {key});
            return false;
        }
    }
    // An upper bound alone leaves out accounts without a level.
    if (s.level_set && !s.lower_bound_set && s.min_level < 1)
        s.min_level = 1;
    return true;
}

// The action word is checked against its own "search <action>" binding, when one exists, before
// any criteria are read.
int cmd_search(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2) {
        message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
        return 0;
    }
    search_action action;
    if (fold_equal(argv[1], "print"))
        action = search_action::print;
    else if (fold_equal(argv[1], "count"))
        action = search_action::count;
    else if (fold_equal(argv[1], "unregister"))
        action = search_action::unregister;
    else {
        message_user(user, bot, "NSMSG_INVALID_ACTION", {argv[1]});
        return 0;
    }
    std::string sub = cmd->name + " " + std::string(argv[1]);
    if (auto* b = cmd->service->commands.find(sub))
        if (!modcmd_check_access(user, bot, b->get(), nullptr, CHECK_NOTIFY))
            return 0;

    account_search s;
    if (!parse_criteria(user, bot, argc, argv, 2, s))
        return 0;

    std::vector<account*> found;
    unsigned count = 0;
    // The limit stops print and unregister early. count always walks every account.
    for (account* acct : ns_state().accounts) {
        if (action != search_action::count && count >= s.limit)
            break;
        if (!matches(s, acct))
            continue;
        ++count;
        if (action == search_action::print) {
            if (count == 1)
                message_user(user, bot, "NSMSG_ACCOUNT_SEARCH_RESULTS");
            message_user(user, bot, "NSMSG_SEARCH_MATCH", {acct->name()});
        } else if (action == search_action::unregister) {
            found.push_back(acct);
        }
    }
    // Deletion waits until the scan is over, so the account list is not changed while it is
    // walked. Only accounts the caller outranks are deleted, but the reported count includes every
    // match.
    for (account* acct : found)
        if (oper_outranks(user, acct, bot, false))
            delete_account(acct, user);
    if (count)
        message_user(user, bot, "MSG_MATCH_COUNT", {count});
    else
        message_user(user, bot, "MSG_NO_MATCHES");
    return 1;
}

} // namespace

void nickserv_register_search_commands(modcmd_module* module)
{
    modcmd_add_command(module, "search", cmd_search, 1, MODCMD_REQUIRE_AUTHED, {{"level", "100"}});
    // Registered without a handler. It exists only as the binding that cmd_search looks up and
    // checks for the unregister action.
    modcmd_add_command(module, "search unregister", nullptr, 1, MODCMD_REQUIRE_AUTHED, {{"level", "800"}});
}
