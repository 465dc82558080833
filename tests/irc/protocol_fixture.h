// A small network for protocol tests: the services server "services.test"
// linked to "hub.test", a leaf "leaf.test", users alice (leaf, op in
// #chan), bob (leaf, voiced in #chan), carol (hub, operator, in #chan).
// Every emitted line is captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/uplinks.h"

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        current_time = 1700000000;
        boot_time = current_time - 90061;   // 1 day 1:01:01 ago
        network_state_init();
        network_state_clear();
        network_hooks_clear();
        set_self_name("services.test");
        set_account_bot_nick("");
        services_server = add_server(nullptr, "services.test", 0, boot_time, current_time, "Test services");
        pending_users_open();
        protocol_commands_init();
        protocol_register_hooks();
        for (const char* line : {
                 "SERVER hub.test 1 :Test hub",
                 ":hub.test SERVER leaf.test 2 :Leaf server",
                 "NICK alice 2 1000 +i alice alice.example leaf.test 0 2130706433 :Alice",
                 "NICK bob 2 1001 +i bob bob.example leaf.test 0 2130706434 :Bob",
                 "NICK carol 1 1002 +o carol carol.example hub.test 0 2130706435 :Carol",
                 ":hub.test SJOIN 900 #chan +nt :@alice +bob carol",
             })
            ASSERT_EQ(parse_line(line, false), 1) << line;
        cap.take();
    }

    void TearDown() override
    {
        uplink_ping_stop();
        network_state_clear();
        network_hooks_clear();
        pending_users_close();
    }

    int parse(std::string_view line) { return parse_line(line, false); }
    std::vector<std::string> sent() { return cap.take(); }

    emit_capture cap;
};
