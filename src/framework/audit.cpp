/*
 * Builds audit entries from network users and searches the audit history that each log type keeps.
 * log_audit fills a log_entry from the user, bot and channel, then hands it to log_audit_entry.
 * log_search_create wraps log_search_parse in a reply object that messages the caller; the parser
 * turns (criterion, value) words into a log_search_criteria. log_search then walks one type's
 * history, or every type's, and passes each entry that log_entry_matches accepts to the callback.
 * audit_init registers the texts for the parser's facility and severity errors.
 */
#include "framework/audit.h"

#include <cstdlib>

#include "core/config.h"
#include "core/units.h"
#include "framework/messages.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "storage/dict.h"

// log_audit tests this for null on every call, so installing or clearing it affects only entries
// recorded afterwards.
const char* (*log_user_account_name)(const irc_user* user) = nullptr;

void audit_init()
{
    // Static storage keeps the table alive after audit_init returns.
    static const message_entry audit_messages[] = {
        {"MSG_INVALID_FACILITY", "$b%s$b is an invalid log facility."},
        {"MSG_INVALID_SEVERITY", "$b%s$b is an invalid severity level."},
    };
    register_message_table(audit_messages);
}

void log_audit(log_type* type, log_severity severity, const irc_user* user, const irc_user* bot,
               const char* channel_name, int flags, std::string_view command)
{
    log_entry e;
    e.severity = severity;
    e.bot = bot;
    // With no bot, only the null pointer is stored and bot_nick stays empty.
    if (bot)
        e.bot_nick = std::string(bot->nick());
    if (channel_name)
        e.channel_name = channel_name;
    if (user) {
        e.user_nick = std::string(user->nick());
        // Without the flag, user_hostmask stays unset, and log_entry_matches then lets any
        // hostmask criterion pass for this entry.
        if (flags & LOG_AUDIT_HOSTMASK) {
            std::string mask(user->ident());
            mask += '@';
            mask.append(user->host());
            e.user_hostmask = std::move(mask);
        }
        // An account is recorded only when the hook is installed and it returns non-null for this
        // user.
        if (log_user_account_name)
            if (const char* acct = log_user_account_name(user))
                e.user_account = acct;
    }
    e.command = std::string(command);
    log_audit_entry(type, std::move(e));
}

// ---------------------------------------------------------------------------
// Search

bool log_entry_matches(const log_search_criteria& c, const log_entry& e)
{
    // The time range is inclusive at both ends.
    if (e.time < c.min_time || e.time > c.max_time)
        return false;
    // severities is a bit set indexed by severity value, so the default of all low bits set
    // accepts every severity.
    if (!(c.severities & (1u << e.severity)))
        return false;
    // Bots are compared by pointer, not by nick.
    if (c.bot && c.bot != e.bot)
        return false;
    // Channels are compared case-folded as whole names, not as globs, and an entry with no channel
    // fails any channel criterion.
    if (c.channel_name && (!e.channel_name || !fold_equal(*e.channel_name, *c.channel_name)))
        return false;
    if (c.nick_mask && !glob_match(e.user_nick, *c.nick_mask))
        return false;
    if (c.account_mask && (!e.user_account || !glob_match(*e.user_account, *c.account_mask)))
        return false;
    // Unlike an account, a missing hostmask does not exclude the entry.
    if (c.hostmask_mask && e.user_hostmask && !glob_match(*e.user_hostmask, *c.hostmask_mask))
        return false;
    if (c.command_mask && !glob_match(e.command, *c.command_mask))
        return false;
    return true;
}

namespace {
// The limit is checked after the callback, so a limit of 0 still reports the first match.
unsigned search_type(const log_type& type, const log_search_criteria& c, log_search_func fn, void* extra)
{
    unsigned matches = 0;
    for (const log_entry& e : type.history) {
        if (!log_entry_matches(c, e))
            continue;
        fn(e, extra);
        if (++matches >= c.limit)
            break;
    }
    return matches;
}
} // namespace

unsigned log_search(const log_search_criteria& criteria, log_search_func fn, void* extra)
{
    if (criteria.type)
        return search_type(*criteria.type, criteria, fn, extra);
    // The limit applies to each type separately, so the total can exceed it: with a limit of 25,
    // three types can yield up to 75 matches.
    unsigned total = 0;
    for (const log_type* type : log_all_types())
        total += search_type(*type, criteria, fn, extra);
    return total;
}

std::unique_ptr<log_search_criteria> log_search_parse(std::span<const std::string_view> argv,
                                                      const log_search_reply& reply)
{
    auto c = std::make_unique<log_search_criteria>();
    // With no words at all, the result is the default criteria: every type, every severity, any
    // time, limit 25.
    if (argv.empty())
        return c;
    // The words after argv[0] must pair up. "LOG nick" has size 2, leaving 1 word, which is odd
    // and so an error.
    if ((argv.size() - 1) % 2 != 0) {
        reply.error("MSG_MISSING_PARAMS", argv[0]);
        return nullptr;
    }
    // When a criterion is repeated, the later value overwrites the earlier one.
    for (std::size_t i = 1; i + 1 < argv.size(); i += 2) {
        std::string_view name = argv[i];
        std::string_view value = argv[i + 1];
        if (fold_equal(name, "bot")) {
            const char* err = nullptr;
            // find_bot may leave err null, so the reply falls back to the unknown-nick key.
            c->bot = reply.find_bot(value, &err);
            if (!c->bot) {
                reply.error(err ? err : "MSG_NICK_UNKNOWN", value);
                return nullptr;
            }
        } else if (fold_equal(name, "channel")) {
            c->channel_name = std::string(value);
        } else if (fold_equal(name, "nick")) {
            c->nick_mask = std::string(value);
        } else if (fold_equal(name, "account")) {
            c->account_mask = std::string(value);
        } else if (fold_equal(name, "hostmask")) {
            c->hostmask_mask = std::string(value);
        } else if (fold_equal(name, "command")) {
            c->command_mask = std::string(value);
        } else if (fold_equal(name, "age")) {
            // Ages are measured back from current_time. With now 10000 and a duration of 600: "<="
            // gives min 9400, "<" gives 9401, ">=" gives max 9400 and ">" gives 9399.
            const std::int64_t now = current_time;
            // Two-character prefixes are tested before their one-character forms, because "<" also
            // matches the start of "<=".
            if (value.starts_with("<=")) {
                c->min_time = now - parse_duration(value.substr(2));
            } else if (value.starts_with("<")) {
                c->min_time = now - parse_duration(value.substr(1)) + 1;
            } else if (value.starts_with(">=")) {
                c->max_time = now - parse_duration(value.substr(2));
            } else if (value.starts_with(">")) {
                c->max_time = now - parse_duration(value.substr(1)) - 1;
            } else {
                // A bare duration reads as "<=" of the whole value.
                c->min_time = now - parse_duration(value);
            }
        } else if (fold_equal(name, "limit")) {
            std::string digits(value);
            // Non-numeric text parses as 0. A leading minus is forced to 0 because strtoull would
            // otherwise wrap it to a huge value, and larger values are clamped to UINT32_MAX.
            unsigned long long n = std::strtoull(digits.c_str(), nullptr, 10);
            if (!digits.empty() && digits[0] == '-')
                n = 0;
            c->limit = static_cast<std::uint32_t>(n > UINT32_MAX ? UINT32_MAX : n);
        } else if (fold_equal(name, "level")) {
            unsigned set = 0;
            std::string_view rest = value;
            // The comma-separated names build a fresh set that replaces the default. The error
            // quotes the text from the failing name onward.
            for (;;) {
                std::size_t comma = rest.find(',');
                int s = log_severity_parse(rest.substr(0, comma));
                if (s < 0) {
                    reply.error("MSG_INVALID_SEVERITY", rest);
                    return nullptr;
                }
                set |= 1u << s;
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
            c->severities = set;
        } else if (fold_equal(name, "type")) {
            // A null type means every type, so an unknown name must be rejected rather than
            // silently widening the search.
            c->type = log_find_type(value);
            if (!c->type) {
                reply.error("MSG_INVALID_FACILITY", value);
                return nullptr;
            }
        } else {
            reply.error("MSG_INVALID_CRITERIA", name);
            return nullptr;
        }
    }
    return c;
}

namespace {

// Replies through the message layer; bots are users of our own server.
class message_reply : public log_search_reply {
public:
    message_reply(irc_user* bot, irc_user* caller) : bot_(bot), caller_(caller) {}
    // Errors go from the bot to the caller, carrying the single text argument.
    void error(const char* key, std::string_view arg) const override { message_user(caller_, bot_, key, {arg}); }
    // A bot criterion is accepted only for a user on this server.
    const irc_user* find_bot(std::string_view nick, const char** error_key) const override
    {
        irc_user* user = find_user(nick);
        if (!user) {
            *error_key = "MSG_NICK_UNKNOWN";
            return nullptr;
        }
        if (!is_local_user(user)) {
            *error_key = "MSG_NOT_A_SERVICE";
            return nullptr;
        }
        return user;
    }

private:
    // Both pointers are borrowed; the object lives only for one log_search_create call.
    irc_user* bot_;
    irc_user* caller_;
};

} // namespace

std::unique_ptr<log_search_criteria> log_search_create(irc_user* bot, irc_user* caller,
                                                       std::span<const std::string_view> argv)
{
    // The temporary reply lives until the end of the full expression, so it covers the whole
    // parse.
    return log_search_parse(argv, message_reply(bot, caller));
}
