// The configuration layer and process-wide runtime state: the configuration
// root with its reload callbacks, the exit routines, the request flags that
// signal handlers and operator commands leave for the main loop, and the
// daemon's clock.
#pragma once

#include <csignal>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "storage/record_db.h"

// The daemon's clock in seconds: set after every wait of the event loop (or
// from replayed lines). Everything reads this, never the system clock.
extern std::time_t current_time;
extern std::time_t boot_time;

// Request flags; 0 means not requested. Set from signal handlers.
extern volatile std::sig_atomic_t quit_services;
extern volatile std::sig_atomic_t do_write_dbs;
extern volatile std::sig_atomic_t do_reopen;   // rehash request

// Path given with -c (default "/usr/local/etc/vrn.conf").
extern std::string services_config;

// Absolute path of the program and the arguments it was started with, for
// a later restart.
extern std::string saved_program_path;
extern std::vector<std::string> saved_argv;

using reload_func = void (*)();
using exit_func = void (*)();

// Reads the configuration file. On success the new root becomes current,
// every reload callback runs in order, and the old root is released;
// returns true. When the file cannot be opened, logs "Reverting to previous
// configuration." and returns false. A syntax error throws
// record_syntax_error with the old configuration untouched.
bool conf_read(const std::string& path);

// Like conf_read, but a syntax error is reported (logged at error with the
// parser's message, then "Reverting to previous configuration.") and
// returns false instead of throwing. Used for rehash.
bool conf_reread(const std::string& path);

void conf_register_reload(reload_func fn);
void conf_call_reload_funcs();

record_data* conf_get_node(std::string_view path);
record_data* conf_get_data(std::string_view path, record_kind kind);
const std::string* conf_get_string(std::string_view path);
record_object* conf_get_object(std::string_view path);
const string_list* conf_get_list(std::string_view path);
record_object* conf_get_root();

// Calls fn(key, value) for each entry of the root in key order.
void conf_enum_root(int (*fn)(const std::string& key, record_data& value, void* extra), void* extra);

void conf_close();

// Switch words: "on"/"1"/"enabled"/"yes"/"true" against
// "off"/"0"/"disabled"/"no"/"false", ignoring case. Anything else gives
// the default.
bool conf_switch_value(const std::string* text, bool fallback);

// Exit routines run last-registered-first at normal process exit.
void register_exit_func(exit_func fn);
void run_exit_funcs();

// Parses a whole record-database file. Returns nullptr when the file cannot
// be opened or examined (after logging why; *err receives the errno). A
// syntax error throws record_syntax_error; the caller decides whether it is
// fatal.
std::unique_ptr<record_object> parse_database_checked(const std::string& path, int* err = nullptr);

// As above, but a syntax error is logged at error and ends the process with
// status 1 (no exit routines), which is what start-up wants for databases.
std::unique_ptr<record_object> parse_database(const std::string& path, int* err = nullptr);
