// Process-wide run state that the lower layers read and the start-up sets:
// the replay file, the -d and -f switches, and the hooks through which the
// event loop and the replay driver reach the work of the layers above it
// (serving signal requests, squitting on exit, writing the databases).
#pragma once

#include <cstdio>

// Open replay file when -r was given, otherwise nullptr. Its presence is
// what replay mode means everywhere.
extern std::FILE* replay_file;

// -d and -f.
extern bool debug_mode;
extern bool foreground_mode;

// Sends the services server's squit when the daemon is asked to exit by a
// signal ("Exiting on signal from console.", no quit message). Set by the
// server protocol; nullptr while there is none.
extern void (*daemon_squit_func)(const char* reason);

// Writes every registered database. Set by the database writer; nullptr
// while there is none (then there is nothing to write).
extern void (*daemon_write_dbs_func)();

// Serves what signal handlers and operator commands asked for between loop
// passes; installed by the start-up. Returns false once the daemon is to
// quit.
extern bool (*daemon_requests_func)();

// True when a signal has left a request the installed handler has not
// served yet (so a blocking wait can give up early); installed by the
// start-up.
extern bool (*daemon_signal_pending_func)();
bool daemon_signal_pending();

// Called by the main loop after each pass (and whenever a wait was
// interrupted) and by the replay driver after each line: runs the installed
// request handler, or without one just reports whether quit_services is
// still clear.
bool daemon_service_requests();
