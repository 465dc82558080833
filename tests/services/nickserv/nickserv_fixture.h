// In-process fixture for the account service: a temporary working
// directory with a configuration, an empty network with the services server
// and a remote server, the command framework, NickServ started with its bot
// and every command bound, every line the daemon emits capturable, and the
// service's log messages collected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "core/workers.h"
#include "framework/access.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/nickserv/nickserv.h"
#include "support/process.h"

namespace nickserv_test {

// A list of an account's texts (masks, nicks) as strings, for comparisons.
inline std::vector<std::string> texts_of(account_texts::list list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

// Collects what is logged to a log type, as "severity: text".
class log_capture : public log_destination {
public:
    void audit(const log_entry&) override {}
    void replay(bool, std::string_view) override {}
    void module(const log_type&, log_severity severity, std::string_view text) override
    {
        lines.push_back(std::string(log_severity_name(severity)) + ": " + std::string(text));
    }
    std::vector<std::string> lines;
};

class nickserv_env : public ::testing::Test {
protected:
    // Extra entries of the "services/nickserv" section.
    virtual std::string nickserv_conf() const { return ""; }

    void SetUp() override
    {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        saved_time = current_time;
        current_time = 1000000;
        dir.write("vorn.conf", "\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; " + nickserv_conf() + " }; };\n");
        ASSERT_TRUE(conf_read("vorn.conf"));
        workers_init(0);
        network_state_init();
        network_state_clear();
        set_self_name("services.test");
        services_server = add_server(nullptr, "services.test", 0, 1000, 1000, "Services");
        remote = add_server(services_server, "irc.test", 1, 1000, 1000, "Hub");
        log_init();
        messages_init();
        modcmd_cleanup();
        modcmd_init();
        saxdb_cleanup();
        start_service();
    }

    void start_service()
    {
        std::string nick = "NickServ";
        nickserv_init(&nick);
        capture.refcount = 1 << 20;   // never released by the logging layer
        for (auto sev : {LOG_INFO, LOG_WARNING, LOG_ERROR})
            NS_LOG->destinations[sev].push_back(&capture);
        bot = nickserv_bot();
        service = modcmd_find_service("NickServ");
        modcmd_module* m = modcmd_find_module("NickServ");
        for (auto& n : m->commands)
            modcmd_bind(service, n.data.get(), n.data->name);
    }

    void stop_service()
    {
        for (auto sev : {LOG_INFO, LOG_WARNING, LOG_ERROR}) {
            auto& v = NS_LOG->destinations[sev];
            v.erase(std::remove(v.begin(), v.end(), &capture), v.end());
        }
        nickserv_cleanup();
        saxdb_cleanup();
    }

    void TearDown() override
    {
        workers_drain();
        workers_shutdown();
        stop_service();
        modcmd_cleanup();
        network_state_clear();
        services_server = nullptr;
        current_time = saved_time;
        std::filesystem::current_path(old_cwd);
    }

    irc_user* add_user(std::string_view nick, std::string_view modes = "+i", std::string_view stamp = "")
    {
        return AddUser(remote, nick, "id", "host.example", modes, "User", 1000, ip_address{}, stamp);
    }

    account* make_account(std::string_view name, unsigned level = 0)
    {
        account* a = register_account(name, "$00000001" "8811A0DD04956A0FF557A21565235555", 0);
        a->registered = a->lastseen = current_time;
        a->ruvuzo_level = std::uint16_t(level);
        return a;
    }

    // An authenticated user of a new or existing account.
    irc_user* user_of(std::string_view nick, account* acct, std::string_view modes = "+i")
    {
        irc_user* u = add_user(nick, modes);
        set_user_account(u, acct, false);
        return u;
    }

    // Sends text to NickServ as the user and returns the texts of the
    // NOTICEs sent back.
    std::vector<std::string> say(irc_user* from, std::string_view text)
    {
        emit_capture cap;
        modcmd_privmsg(from, bot, text, false);
        std::vector<std::string> out;
        for (const auto& l : cap.take()) {
            auto pos = l.find(" :");
            out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
        }
        return out;
    }

    // Lines logged so far that contain the text.
    std::vector<std::string> logged(std::string_view text) const
    {
        std::vector<std::string> out;
        for (const auto& l : capture.lines)
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }

    std::vector<std::string> nicks_of(const account* a) const
    {
        std::vector<std::string> out;
        for (std::string_view n : a->nicks())
            out.emplace_back(n);
        return out;
    }

    test_support::temp_dir dir;
    std::filesystem::path old_cwd;
    std::time_t saved_time = 0;
    irc_server* remote = nullptr;
    irc_user* bot = nullptr;
    modcmd_service* service = nullptr;
    log_capture capture;
};

} // namespace nickserv_test
