// Logging: a message routed to a file, a message nobody listens to, and an
// audit entry recorded into a full history.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/config.h"
#include "core/logging.h"

namespace fs = std::filesystem;

namespace {

// Starts logging in a scratch directory with main.log as the main type's file.
struct scratch_logging {
    // Saved so the destructor can return to the directory the process started in.
    fs::path old = fs::current_path();
    // The process id in the name keeps concurrent benchmark processes apart.
    fs::path dir = fs::temp_directory_path() / ("vorn_bench_logging_" + std::to_string(::getpid()));
    scratch_logging()
    {
        fs::create_directories(dir);
        // Entered before conf_read, so the relative "vorn.conf" written below is the file read.
        fs::current_path(dir);
        std::ofstream(dir / "vorn.conf") << "\"logs\" { \"vorn.info\" \"file:main.log\"; };\n";
        conf_read("vorn.conf");
        log_init();
        MAIN_LOG = log_register_type("vorn", nullptr);
    }
    ~scratch_logging()
    {
        // Shut down while the working directory still points into the scratch directory, before it
        // is left and removed.
        log_shutdown();
        fs::current_path(old);
        fs::remove_all(dir);
    }
};

void BM_LogToFile(benchmark::State& state)
{
    scratch_logging s;
    current_time = 1700000000;
    for (auto _ : state)
        log_module(MAIN_LOG, LOG_INFO, "Received unknown command %s from %s.", "FOO", "irc.example.net");
}
BENCHMARK(BM_LogToFile);

void BM_LogUnrouted(benchmark::State& state)
{
    scratch_logging s;
    // The scratch configuration routes only vorn.info, so this debug message has no listener; the
    // run times that rejection path.
    for (auto _ : state)
        log_module(MAIN_LOG, LOG_DEBUG, "Parsed line %d of %s.", 42, "burst");
}
BENCHMARK(BM_LogUnrouted);

void BM_AuditFullHistory(benchmark::State& state)
{
    scratch_logging s;
    // Registered after scratch_logging has started logging, as a type separate from MAIN_LOG.
    log_type* t = log_register_type("ChanServ", nullptr);
    current_time = 1700000000;
    for (auto _ : state) {
        // A fresh entry each iteration, moved into the history, so every call records a new entry
        // into a history that keeps filling.
        log_entry e;
        e.severity = LOG_COMMAND;
        e.bot_nick = "ChanServ";
        e.channel_name = "#channel";
        e.user_nick = "SomeUser";
        e.user_account = "someaccount";
        e.command = "op #channel SomeUser";
        log_audit_entry(t, std::move(e));
    }
}
BENCHMARK(BM_AuditFullHistory);

} // namespace
