/*
 * Holds the daemon's shared runtime globals and the current configuration root, and drives
 * reloads. conf_read parses a file, installs the new root, runs every reload callback and only
 * then frees the old root. The conf_get_* accessors read whichever root is current, so they see
 * nothing before the first successful read or after conf_close. Exit routines are kept in a
 * separate list and run in reverse order. parse_database_checked logs open, stat and read
 * failures, and parse_database turns a syntax error into an immediate exit.
 */
#include "core/config.h"

#include "core/logging.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

std::time_t current_time = 0;
std::time_t boot_time = 0;
volatile std::sig_atomic_t quit_services = 0;
volatile std::sig_atomic_t do_write_dbs = 0;
volatile std::sig_atomic_t do_reopen = 0;
std::string services_config = "/usr/local/etc/vrn.conf";
std::string saved_program_path;
std::vector<std::string> saved_argv;

namespace {
std::unique_ptr<record_object> conf_root;
std::vector<reload_func> reload_funcs;
std::vector<exit_func> exit_funcs;
}

bool conf_read(const std::string& path)
{
    // A syntax error throws from here, before conf_root is touched, so the previous configuration
    // stays current.
    auto root = parse_database_checked(path);
    if (!root) {
        log_module(MAIN_LOG, LOG_ERROR, "Reverting to previous configuration.");
        return false;
    }
    // Keep the old root alive until every callback has seen the new one.
    std::unique_ptr<record_object> old = std::move(conf_root);
    conf_root = std::move(root);
    conf_call_reload_funcs();
    old.reset();
    return true;
}

bool conf_reread(const std::string& path)
{
    try {
        return conf_read(path);
    } catch (const record_syntax_error& ex) {
        log_module(MAIN_LOG, LOG_ERROR, "%s", ex.what());
        log_module(MAIN_LOG, LOG_ERROR, "Reverting to previous configuration.");
        return false;
    }
}

void conf_register_reload(reload_func fn)
{
    reload_funcs.push_back(fn);
    // A callback registered after the first successful read runs at once, so it sees the current
    // configuration without waiting for a rehash.
    if (conf_root)
        fn();
}

void conf_call_reload_funcs()
{
    // Index loop: a callback may register another one.
    for (std::size_t i = 0; i < reload_funcs.size(); ++i)
        reload_funcs[i]();
}

record_data* conf_get_node(std::string_view path)
{
    return database_get_path(conf_root.get(), path);
}

record_data* conf_get_data(std::string_view path, record_kind kind)
{
    return database_get_data(conf_root.get(), path, kind);
}

const std::string* conf_get_string(std::string_view path)
{
    return database_get_string(conf_root.get(), path);
}

record_object* conf_get_object(std::string_view path)
{
    return database_get_object(conf_root.get(), path);
}

const string_list* conf_get_list(std::string_view path)
{
    return database_get_list(conf_root.get(), path);
}

record_object* conf_get_root()
{
    return conf_root.get();
}

void conf_enum_root(int (*fn)(const std::string& key, record_data& value, void* extra), void* extra)
{
    if (!conf_root)
        return;
    conf_root->foreach([&](const std::string& key, record_data& value) { return fn(key, value, extra); });
}

void conf_close()
{
    conf_root.reset();
    // Exit routines survive this; from now on the accessors hand a null root to the database_get_*
    // helpers.
    reload_funcs.clear();
}

bool conf_switch_value(const std::string* text, bool fallback)
{
    if (!text)
        return fallback;
    static const char* const yes[] = {"on", "1", "enabled", "enable", "yes", "true"};
    static const char* const no[] = {"off", "0", "disabled", "disable", "no", "false"};
    // The yes words are tried before the no words. For example "Enabled" gives true, "OFF" gives
    // false, and "maybe" matches neither and gives the fallback.
    for (const char* w : yes)
        if (fold_equal(*text, w))
            return true;
    for (const char* w : no)
        if (fold_equal(*text, w))
            return false;
    return fallback;
}

void register_exit_func(exit_func fn)
{
    exit_funcs.push_back(fn);
}

void run_exit_funcs()
{
    // A routine may register another; take the list first.
    std::vector<exit_func> funcs;
    // Swapping empties exit_funcs, so a routine registered during this run waits for a later call,
    // and each routine taken here runs only once.
    funcs.swap(exit_funcs);
    for (auto it = funcs.rbegin(); it != funcs.rend(); ++it)
        (*it)();
}

std::unique_ptr<record_object> parse_database_checked(const std::string& path, int* err)
{
    int e = 0;
    const char* stage = nullptr;
    auto db = record_load_file(path, &e, &stage);
    // *err also receives 0 on success, so callers can test it without checking the pointer.
    if (err)
        *err = e;
    if (e) {
        // A failure with no stage reported is logged as a read failure.
        std::string_view step = stage ? stage : "read";
        if (step == "open")
            log_module(MAIN_LOG, LOG_ERROR, "Unable to open database file '%s' for reading: %s", path.c_str(),
                       std::strerror(e));
        else if (step == "fstat")
            log_module(MAIN_LOG, LOG_ERROR, "Unable to fstat database file '%s': %s", path.c_str(),
                       std::strerror(e));
        else
            log_module(MAIN_LOG, LOG_ERROR, "Unable to read database file '%s': %s", path.c_str(),
                       std::strerror(e));
    }
    return db;
}

std::unique_ptr<record_object> parse_database(const std::string& path, int* err)
{
    try {
        return parse_database_checked(path, err);
    } catch (const record_syntax_error& ex) {
        log_module(MAIN_LOG, LOG_ERROR, "%s", ex.what());
        // _exit skips exit routines and atexit handlers, so all stdio output is flushed by hand
        // first.
        std::fflush(nullptr);
        _exit(1);
    }
}
