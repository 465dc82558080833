// In-process fixture for the operator service: the account service's
// fixture (temporary directory, network, framework, NickServ) plus the
// G-line store and RuVuzo with every command of its module bound, and a way
// to talk to its bot while capturing every line the daemon sends.
#pragma once

#include "services/nickserv/nickserv_fixture.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/ruvuzo.h"

namespace ruvuzo_test {

struct exchange {
    std::vector<std::string> replies;   // texts of the bot's NOTICEs to the caller
    std::vector<std::string> lines;     // every other line sent
};

class ruvuzo_env : public nickserv_test::nickserv_env {
protected:
    void SetUp() override
    {
        nickserv_env::SetUp();
        start_ruvuzo();
    }

    void start_ruvuzo()
    {
        gline_init();
        std::string nick = "RuVuzo";
        ruvuzo_init(&nick);
        os_bot = ruvuzo_bot();
        os_service = modcmd_find_service("RuVuzo");
        modcmd_module* m = modcmd_find_module("RuVuzo");
        for (auto& n : m->commands)
            modcmd_bind(os_service, n.data.get(), n.data->name);
    }

    void stop_ruvuzo()
    {
        ruvuzo_cleanup();
        gline_cleanup();
    }

    void TearDown() override
    {
        stop_ruvuzo();
        nickserv_env::TearDown();
    }

    // An IRC operator logged in to an account of that operator level.
    irc_user* oper(std::string_view nick, unsigned level)
    {
        return user_of(nick, make_account(nick, level), "+o");
    }

    // Sends text to RuVuzo as the user.
    exchange ask(irc_user* from, std::string_view text)
    {
        emit_capture cap;
        modcmd_privmsg(from, os_bot, text, false);
        exchange out;
        std::string prefix = ":RuVuzo NOTICE " + std::string(from->nick()) + " :";
        for (auto& l : cap.take()) {
            if (l.starts_with(prefix))
                out.replies.push_back(l.substr(prefix.size()));
            else
                out.lines.push_back(l);
        }
        return out;
    }

    std::vector<std::string> replies(irc_user* from, std::string_view text) { return ask(from, text).replies; }

    // One row of a command table: the replies expected (none named: one
    // line, the framework's refusal) and the lines sent to the network.
    void expect_answer(irc_user* from, std::string_view text, const std::vector<std::string>& replies,
                       const std::vector<std::string>& lines = {})
    {
        auto r = ask(from, text);
        if (replies.empty())
            EXPECT_EQ(r.replies.size(), 1u) << text << ::testing::PrintToString(r.replies);
        else
            EXPECT_EQ(r.replies, replies) << text;
        EXPECT_EQ(r.lines, lines) << text;
    }

    irc_user* os_bot = nullptr;
    modcmd_service* os_service = nullptr;
};

} // namespace ruvuzo_test
