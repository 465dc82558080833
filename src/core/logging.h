// Logging and audit: log types and severities, the "logs" routing of
// (type, severity) pairs to shared destinations ("file", "std", "irc"),
// the in-memory audit history with its search, and the replay traffic
// stream of the uplink.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum log_severity : int {
    LOG_REPLAY = 0,
    LOG_DEBUG = 1,
    LOG_COMMAND = 2,
    LOG_INFO = 3,
    LOG_OVERRIDE = 4,
    LOG_STAFF = 5,
    LOG_WARNING = 6,
    LOG_ERROR = 7,
    LOG_FATAL = 8,
};
constexpr int LOG_NUM_SEVERITIES = 9;

struct irc_user;
struct log_type;
class log_destination;

// One audit history element.
struct log_entry {
    std::time_t time = 0;
    log_severity severity = LOG_COMMAND;
    const irc_user* bot = nullptr;     // compared by identity only
    std::string bot_nick;
    std::optional<std::string> channel_name;
    std::string user_nick;
    std::optional<std::string> user_account;
    std::optional<std::string> user_hostmask;   // ident@host
    std::string command;
    std::string default_desc;
    // The description as relayed to IRC: without the time stamp and bot.
    std::string irc_desc() const;
};

struct log_type {
    std::string name;
    // One list per severity; each entry holds one reference.
    std::array<std::vector<log_destination*>, LOG_NUM_SEVERITIES> destinations;
    // Lists the current configuration routes; the default destination goes
    // to every other list, at registration and after every reload.
    std::array<bool, LOG_NUM_SEVERITIES> list_set_up{};
    std::string default_spec;          // given at registration; empty: none
    std::list<log_entry> history;      // oldest first
    std::uint32_t max_age = 600;
    std::uint32_t max_count = 1024;
    bool defaults_applied = false;
};

// A shared, reference-counted destination. Subclasses are the kinds.
class log_destination {
public:
    virtual ~log_destination() = default;
    virtual void reopen() {}
    virtual void audit(const log_entry& entry) = 0;
    virtual void replay(bool is_sent, std::string_view line) = 0;
    virtual void module(const log_type& type, log_severity severity, std::string_view text) = 0;

    std::string spec;
    int refcount = 0;
};

// The main log type "vorn"; nullptr until main registers it. Messages to a
// null type go to standard error in the fallback form.
extern log_type* MAIN_LOG;

// Name of a severity ("replay" ... "fatal"), or "unknown".
const char* log_severity_name(int severity);

// Severity names are matched by prefix: the first name (in severity order)
// whose whole length matches the start of text, ignoring case. So "warn"
// matches nothing and "warnings" is "warning". -1 when none matches.
int log_severity_parse(std::string_view text);

// Formats (printf style, cut to 1023 bytes) and routes the message. Before
// log_init has finished the text goes to standard error as
// "<severity>: <text>\n". At LOG_FATAL the process ends with status 1.
void log_module(log_type* type, log_severity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Runs once, after a fatal message is logged and before the process ends
// (the database writer sets it once start-up has finished, so that a fatal
// error still writes every database). nullptr: nothing to do.
extern void (*log_fatal_hook)();

// Creates the types, the global type "*", reads the "logs" section now and
// on every reload, and registers the clean-up exit routine.
void log_init();

// Drops every reference, closes the destinations and releases the types;
// afterwards logging falls back to standard error. The exit routine.
void log_shutdown();

// Finds or creates a type. The default spec, when given (the first one
// given counts), is installed on every list the configuration does not
// route, now and again after every reload: a reload that leaves a type
// out keeps it on its default.
log_type* log_register_type(std::string_view name, const char* default_spec);

// The type of that name, or nullptr.
log_type* log_find_type(std::string_view name);

// Adds "std:out" to every list of "*" (replay included), now and after
// every reload.
void log_debug();

// Writes one server line at severity "replay"; is_sent for lines we send.
// The line passes through the secret masker first, unless the "logs"
// switch "keep_replay_secrets" is on.
void log_replay(log_type* type, bool is_sent, std::string_view line);

// The traffic log's secret masker: given a server line, writes to out the
// line with its secret words (passwords, cookies) replaced and returns
// true, or returns false when the line holds none. Installed by the layer
// that knows which commands take secrets; none at first.
using log_secret_masker = bool (*)(std::string_view line, std::string& out);
void log_set_secret_masker(log_secret_masker masker);
// Whether the traffic log keeps secrets (the "keep_replay_secrets" switch
// of "logs", off unless configured).
bool log_keeps_replay_secrets();

// Calls reopen on every open destination (log rotation).
void log_reopen_all();

// No "file" or "std" destination ever writes to the file open on fd (the
// replayed traffic log, which would otherwise read its own output back):
// such a destination is refused with an error and writes nothing.
void log_protect_file(int fd);

// Opens a destination spec (or finds it open) and adds a reference; null
// for an unknown kind. log_destination_release drops one reference and
// closes the destination when none is left.
log_destination* log_destination_open(std::string_view spec);
void log_destination_release(log_destination* dest);
log_destination* log_find_destination(std::string_view spec);

// Records an audit entry for a command from a prepared entry (severity,
// bot, bot_nick, channel, user texts and command set; severity must be
// command, override or staff): stamps the time, builds the description,
// appends it to the type's history, prunes, and delivers it. Entries are
// made from network users by framework/audit.h.
void log_audit_entry(log_type* type, log_entry entry);

// --- Links to later layers ---

// Module messages to "irc" destinations are sent as NOTICEs from this nick
// (the operator service's bot, which sets it). While empty they are not
// sent. Audit entries are sent from their own bot.
void log_set_irc_bot(std::string nick);

// Sends one NOTICE for an "irc" destination. Installed by the server
// protocol; while null, "irc" destinations send nothing.
extern void (*log_send_notice)(std::string_view from, std::string_view target, std::string_view text);

// Every log type, in name order (for the audit search).
std::vector<const log_type*> log_all_types();
