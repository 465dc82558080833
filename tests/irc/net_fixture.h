// A small network for tests: the services server, its hub and one leaf
// server behind the hub, with every emitted line captured.
#pragma once

#include <gtest/gtest.h>

#include "core/config.h"
#include "irc/channel_modes.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

// Each test starts at current_time 1000 with three servers: the services server, linked to the
// hub, and the leaf behind the hub. SetUp and TearDown clear the network tables and hook lists, so
// no state carries over between tests.
class net_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        network_state_clear();
        network_hooks_clear();
        mode_change_hooks_clear();
        current_time = 1000;
        set_self_name("services.example.net");
        services_server = add_server(nullptr, "services.example.net", 0, 1, 1, "Services");
        hub = add_server(services_server, "hub.example.net", 1, 0, 1, "Hub");
        services_server->uplink = hub;
        leaf = add_server(hub, "leaf.example.net", 2, 0, 1, "Leaf");
        pending_users_open();
        // Drops the lines emitted while building the network.
        cap.take();
    }
    void TearDown() override
    {
        network_state_clear();
        pending_users_close();
        network_hooks_clear();
        mode_change_hooks_clear();
    }

    // A user on the leaf, so not one of ours.
    irc_user* remote(std::string_view nick, std::time_t ts = 500, std::string_view modes = "+i")
    {
        return AddUser(leaf, nick, "~joe", "host.example.com", modes, "Joe", ts, ip_address{}, {});
    }
    // A user of the services server whose modes include o and r, like a service bot.
    irc_user* bot(std::string_view nick, std::time_t ts = 100)
    {
        return AddUser(services_server, nick, nick, "services.example.net", "+oikr", "Bot", ts, ip_address{}, {});
    }

    emit_capture cap;
    irc_server* hub = nullptr;
    irc_server* leaf = nullptr;
};
