// A fixture for logging tests: a fresh directory with TZ=UTC and
// current_time 0, logging started from the "logs" section given to start().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/config.h"
#include "core/logging.h"

namespace fs = std::filesystem;


inline std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs in a fresh directory with TZ=UTC and current_time 0; logging is
// started from the "logs" section given to start().
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd = fs::current_path();
        dir = fs::temp_directory_path() / ("vorn_logging_" + std::to_string(::getpid()) + "_"
                                            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        const char* tz = std::getenv("TZ");
        old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
        saved_time = current_time;
        current_time = 0;
        log_shutdown();
    }

    void TearDown() override
    {
        log_shutdown();
        log_set_irc_bot("");
        // Leave an empty configuration behind for whoever runs next.
        write_conf("");
        conf_read("vorn.conf");
        current_time = saved_time;
        if (old_tz)
            setenv("TZ", old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }

    void write_conf(const std::string& logs)
    {
        std::ofstream out(dir / "vorn.conf");
        out << "\"logs\" {\n" << logs << "\n};\n";
    }

    // Writes the "logs" section, reads it, starts logging and registers the
    // main type with its default.
    void start(const std::string& logs)
    {
        write_conf(logs);
        ASSERT_TRUE(conf_read("vorn.conf"));
        log_init();
        MAIN_LOG = log_register_type("vorn", "file:main.log");
    }

    void reload(const std::string& logs)
    {
        write_conf(logs);
        ASSERT_TRUE(conf_read("vorn.conf"));
    }

    // Severities whose list of the type holds a destination with this spec.
    static std::vector<int> routed(const log_type* type, const std::string& spec)
    {
        std::vector<int> out;
        for (int s = 0; s < LOG_NUM_SEVERITIES; ++s)
            for (const log_destination* d : type->destinations[s])
                if (d->spec == spec)
                    out.push_back(s);
        return out;
    }

    fs::path dir, old_cwd;
    std::optional<std::string> old_tz;
    std::time_t saved_time = 0;
};

// An audit entry of the "ChanServ" bot with the given parts (null: absent).
inline log_entry make_entry(log_severity sev, const char* channel, const char* hostmask, const char* account,
                     const char* nick = "Alice", const char* command = "op #chan")
{
    log_entry e;
    e.severity = sev;
    e.bot_nick = "ChanServ";
    if (channel) e.channel_name = channel;
    e.user_nick = nick;
    if (hostmask) e.user_hostmask = hostmask;
    if (account) e.user_account = account;
    e.command = command;
    return e;
}
