// Logging and audit: log types and severities, the "logs" routing of
// (type, severity) pairs to shared destinations ("file", "std", "irc"),
// the in-memory audit history with its search, and the replay traffic
// stream of the uplink.
#pragma once

#include <string_view>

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

struct log_type;

// The main log type "vorn"; nullptr until main registers it. Messages to a
// null type before logging starts go to standard error like any other.
extern log_type* MAIN_LOG;

// Name of a severity ("replay" ... "fatal"), or "unknown".
const char* log_severity_name(int severity);

// Formats (printf style, cut to 1023 bytes) and routes the message. Before
// log_init has finished the text goes to standard error as
// "<severity>: <text>\n". At LOG_FATAL the process ends with status 1.
void log_module(log_type* type, log_severity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
