// Audit entries made from network users, and the audit history search of
// the operator "LOG" command: criteria parsed from command words, matched
// against the entries every log type keeps.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/logging.h"

struct irc_user;

// Registers the search's message texts with the common table.
void audit_init();

// Records an audit entry for a command. severity must be command, override
// or staff. flags LOG_AUDIT_HOSTMASK records the user's ident@host.
constexpr int LOG_AUDIT_HOSTMASK = 1;
void log_audit(log_type* type, log_severity severity, const irc_user* user, const irc_user* bot,
               const char* channel_name, int flags, std::string_view command);

// Returns the account name a user is authenticated to, or nullptr. Set by
// the account service; while null, no entry carries an account.
extern const char* (*log_user_account_name)(const irc_user* user);

// --- Audit search ---

struct log_search_criteria {
    const irc_user* bot = nullptr;
    std::optional<std::string> channel_name;
    std::optional<std::string> nick_mask;
    std::optional<std::string> account_mask;
    std::optional<std::string> hostmask_mask;
    std::optional<std::string> command_mask;
    log_type* type = nullptr;          // null: every type
    std::time_t min_time = 0;
    std::time_t max_time = 2147483647;
    std::uint32_t limit = 25;
    unsigned severities = (1u << LOG_NUM_SEVERITIES) - 1;
};

// Parses the arguments of the operator "LOG" command: argv[0] is the
// command name, then (criterion, value) pairs. Errors are replied to
// caller from bot (MSG_MISSING_PARAMS, MSG_NICK_UNKNOWN, MSG_NOT_A_SERVICE,
// MSG_INVALID_CRITERIA, MSG_INVALID_FACILITY, MSG_INVALID_SEVERITY); the
// result is then null.
std::unique_ptr<log_search_criteria> log_search_create(irc_user* bot, irc_user* caller,
                                                       std::span<const std::string_view> argv);

// What parsing needs from the layers above: replying an error by message
// key with one text argument, and resolving a "bot" criterion to a service
// bot (null with *error_key set to "MSG_NOT_A_SERVICE" for a user that is
// not one of ours, or "MSG_NICK_UNKNOWN").
class log_search_reply {
public:
    virtual ~log_search_reply() = default;
    virtual void error(const char* key, std::string_view arg) const = 0;
    virtual const irc_user* find_bot(std::string_view nick, const char** error_key) const = 0;
};
std::unique_ptr<log_search_criteria> log_search_parse(std::span<const std::string_view> argv,
                                                      const log_search_reply& reply);

using log_search_func = void (*)(const log_entry& entry, void* extra);

// Calls fn for each matching entry, oldest first, and returns the number
// of matches. Stops a type's walk once its matches reach the limit. fn must
// not record audit entries (that could prune the entry being visited).
unsigned log_search(const log_search_criteria& criteria, log_search_func fn, void* extra);

// Matching of one entry against criteria (time range, severities, masks).
bool log_entry_matches(const log_search_criteria& criteria, const log_entry& entry);
