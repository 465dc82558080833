// Start-up and shutdown of the daemon: the command line, the fixed start-up
// sequence of every subsystem, detaching, the pid file "vorn.pid", signal
// handling (handlers only set flags; daemon_serve_requests() does the
// work between loop passes), resource limits, the main clean-up routine and
// the hand-over to the event loop or the replay driver.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

#include "core/runtime.h"
#include "storage/record_db.h"

// Installed as daemon_requests_func, so the main loop calls it after each
// pass (and whenever a wait was interrupted): logs and acts on what the
// signal handlers asked for (SIGHUP rehash, SIGINT write databases, SIGQUIT
// or SIGTERM squit and quit), then on the request flags: write all databases when
// do_write_dbs is set, then re-read the configuration when do_reopen is
// set, clearing each. Returns false once quit_services is set.
bool daemon_serve_requests();

// Installed as daemon_signal_pending_func: true when a signal has left a
// request (rehash, write databases, quit) that daemon_serve_requests() has
// not served yet.
bool daemon_signals_waiting();

// Re-reads the configuration file. A file that cannot be opened or that has
// a syntax error keeps the old configuration (both logged); returns whether
// the new one was taken.
bool daemon_rehash();

// The bot nick of a service from a "services/<name>/nick" path, or nullptr
// when the value is absent or begins with "." (the service then runs
// without a bot).
const std::string* daemon_service_nick(std::string_view path);

// Resource limits of the "rlimits" section.
struct rlimit_request {
    std::string name;   // configuration key as written
    int resource;       // RLIMIT_*
    rlim_t value;       // new soft limit in bytes
};

// Reads the section (entries in key order), logging every invalid entry at
// error; returns the limits to apply.
std::vector<rlimit_request> rlimits_from_config(record_object* section);

// Applies the "rlimits" section of the current configuration: reads the
// current limits, sets the soft limit, keeps the hard one. Problems are
// logged and skipped.
void conf_rlimits();

// Absolute path of the program as it was started (argv[0] resolved through
// the working directory or PATH), so a restart can execute it.
std::string daemon_program_path(const char* argv0);

// The process entry point (main only calls this).
int vorn_main(int argc, char** argv);
