// A small network for message-layer tests: the services server with one
// bot, a hub with users, fake accounts through the account provider, and a
// capture of every line sent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "framework/helpfile.h"
#include "framework/messages.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace message_test {

// Account settings the tests control; describe_fake reads them through a cast account pointer.
struct fake_account {
    std::string name = "acct";
    const language* lang = nullptr;
    unsigned screen_width = 0;
    unsigned table_width = 0;
    bool privmsg = false;
    bool color = true;
};

// Every account pointer reaching this provider must be a fake_account set by give_account, since
// the cast is unchecked.
inline bool describe_fake(const account* a, message_account_info& out)
{
    const auto* f = reinterpret_cast<const fake_account*>(a);
    out.name = f->name;
    out.lang = f->lang;
    out.screen_width = f->screen_width;
    out.table_width = f->table_width;
    out.privmsg = f->privmsg;
    out.color = f->color;
    return true;
}

struct sent_line {
    std::string command;  // NOTICE or PRIVMSG
    std::string target;
    std::string text;
};

class MessagesTest : public ::testing::Test {
protected:
    // Global network, language and message state is cleared first, so each test starts from
    // nothing. The hub is linked under the services server, and the bot lives on the services
    // server.
    void SetUp() override
    {
        log_shutdown();
        network_state_clear();
        languages_cleanup();
        messages_init();
        set_self_name("services.test");
        services_server = add_server(nullptr, "services.test", 0, 0, 0, "Services");
        hub = add_server(services_server, "hub.test", 1, 0, 0, "Hub");
        bot = AddUser(services_server, "ChanServ", "service", "services.test", "+k", "Channel service", 1, ip_address{}, "");
        alice = AddUser(hub, "alice", "a", "alice.example", "+i", "Alice", 1, ip_address{}, "");
        bob = AddUser(hub, "bob", "b", "bob.example", "+i", "Bob", 1, ip_address{}, "");
        ASSERT_TRUE(bot && alice && bob);
        // Drops the lines sent when the bot was introduced, so tests see only their own output.
        capture.take();  // the bot's introduction
        messages_set_account_provider({describe_fake});
        // The process id and test name make the directory unique; any leftover from an earlier run
        // is removed and the directory recreated.
        dir = std::filesystem::temp_directory_path() /
              ("vorn_messages_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }

    void TearDown() override
    {
        // Undoes hooks and service nicks that tests may have set, so they do not leak into the
        // next test.
        messages_set_account_provider({});
        messages_set_module_expander_lookup(nullptr);
        for (char c : {'C', 'N', 'O', 'G'})
            messages_set_service_nick(c, "");
        languages_cleanup();
        network_state_clear();
        services_server = nullptr;
        std::filesystem::remove_all(dir);
    }

    // The fake account is stored by address, so it must outlive every message sent to this user.
    void give_account(irc_user* u, fake_account& a) { u->account = reinterpret_cast<account*>(&a); }

    // Lines sent since the last call, split into command, target and text.
    std::vector<sent_line> sent()
    {
        std::vector<sent_line> out;
        for (const std::string& l : capture.take()) {
            // ":source COMMAND target :text"
            std::size_t a = l.find(' ');
            std::size_t b = l.find(' ', a + 1);
            std::size_t c = l.find(" :", b + 1);
            out.push_back({l.substr(a + 1, b - a - 1), l.substr(b + 1, c - b - 1), l.substr(c + 2)});
        }
        return out;
    }

    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (auto& l : sent())
            out.push_back(l.text);
        return out;
    }

    void write_file(const std::filesystem::path& p, const std::string& text)
    {
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any reader opens it.
        std::ofstream(p) << text;
    }

    emit_capture capture;
    irc_server* hub = nullptr;
    irc_user* bot = nullptr;
    irc_user* alice = nullptr;
    irc_user* bob = nullptr;
    std::filesystem::path dir;
};

} // namespace message_test
