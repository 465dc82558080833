/*
 * Holds the run-state globals and hook pointers, all unset until start-up fills them, plus
 * wrappers that fall back when a hook is missing.
 */
#include "core/runtime.h"

#include "core/config.h"

std::FILE* replay_file = nullptr;
bool debug_mode = false;
bool foreground_mode = false;
void (*daemon_squit_func)(const char* reason) = nullptr;
void (*daemon_write_dbs_func)() = nullptr;
bool (*daemon_requests_func)() = nullptr;
bool (*daemon_signal_pending_func)() = nullptr;

bool daemon_service_requests()
{
    if (daemon_requests_func)
        return daemon_requests_func();
    // Without a handler, keep running until quit_services is set.
    return !quit_services;
}

bool daemon_signal_pending()
{
    return daemon_signal_pending_func && daemon_signal_pending_func();
}
