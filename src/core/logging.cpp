#include "core/logging.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

log_type* MAIN_LOG = nullptr;

namespace {
const char* const severity_names[LOG_NUM_SEVERITIES] = {
    "replay", "debug", "command", "info", "override", "staff", "warning", "error", "fatal",
};
}

const char* log_severity_name(int severity)
{
    if (severity < 0 || severity >= LOG_NUM_SEVERITIES)
        return "unknown";
    return severity_names[severity];
}

void log_module(log_type*, log_severity severity, const char* format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fprintf(stderr, "%s: %s\n", log_severity_name(severity), text);
    if (severity == LOG_FATAL) {
        std::fflush(nullptr);
        _exit(1);
    }
}
