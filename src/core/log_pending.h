// When audit entries reach their files (see logging.h for the log itself).
#pragma once

// Audit entries go to their files in batches: an entry is written to its
// stream at once and flushed to the file by log_flush_pending, which the
// event loop calls before any output of it leaves (and at the end of each
// pass); it also runs before every fork and at shutdown, and the fatal
// path flushes everything. So no effect of an audited command is seen
// outside the process before its entry is in the file, and a crash loses
// only entries whose commands' effects it loses too. Other log lines are
// flushed as they are written.
extern bool log_pending;
void log_flush_pending_now();
inline void log_flush_pending()
{
    if (log_pending)
        log_flush_pending_now();
}
