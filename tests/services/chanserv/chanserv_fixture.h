// In-process fixture for the channel service: the account service's
// fixture (configuration, network, command framework, NickServ) with
// ChanServ started beside it, every ChanServ command bound, and the
// service's log collected.
#pragma once

#include "services/chanserv/chanserv.h"
#include "services/nickserv/nickserv_fixture.h"

namespace chanserv_test {

class chanserv_env : public nickserv_test::nickserv_env {
protected:
    std::string nickserv_conf() const override { return "}; \"chanserv\" { \"nick\" \"ChanServ\"; " + chanserv_conf(); }
    virtual std::string chanserv_conf() const { return ""; }

    void SetUp() override
    {
        nickserv_env::SetUp();
        std::string nick = "ChanServ";
        chanserv_init(&nick);
        for (auto sev : {LOG_INFO, LOG_WARNING, LOG_ERROR})
            CS_LOG->destinations[sev].push_back(&capture);
        cs = chanserv_bot();
        cs_service = modcmd_find_service("ChanServ");
        for (auto& n : modcmd_find_module("ChanServ")->commands)
            modcmd_bind(cs_service, n.data.get(), n.data->name);
    }

    void TearDown() override
    {
        for (auto sev : {LOG_INFO, LOG_WARNING, LOG_ERROR}) {
            auto& v = CS_LOG->destinations[sev];
            v.erase(std::remove(v.begin(), v.end(), &capture), v.end());
        }
        chanserv_cleanup();
        nickserv_env::TearDown();
    }

    // Sends text to ChanServ as the user; the texts of the NOTICEs back.
    std::vector<std::string> ask(irc_user* from, std::string_view text)
    {
        emit_capture cap;
        modcmd_privmsg(from, cs, text, false);
        std::vector<std::string> out;
        for (const auto& l : cap.take())
            if (l.starts_with(":ChanServ NOTICE")) {
                auto pos = l.find(" :");
                out.push_back(l.substr(pos + 2));
            }
        return out;
    }

    // The same without bold and underline codes.
    std::vector<std::string> ask_plain(irc_user* from, std::string_view text)
    {
        std::vector<std::string> out = ask(from, text);
        for (auto& l : out)
            std::erase_if(l, [](char c) { return c == '\x02' || c == '\x1f'; });
        return out;
    }

    // A registration of a new channel owned by the account.
    chan_registration* registered(std::string_view name, account* owner)
    {
        irc_channel* c = channel_create_or_merge(name, current_time, "", "");
        chan_registration* reg = add_registration(c, "tester");
        add_chan_user_entry(reg, owner, UL_OWNER, current_time, std::nullopt);
        return reg;
    }

    irc_user* cs = nullptr;
    modcmd_service* cs_service = nullptr;
};

} // namespace chanserv_test
