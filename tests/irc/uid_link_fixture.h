// The start and end the loopback tests of the UID protocols share: our
// server "services.test" with its id, the protocol chosen, the command
// tables and hooks in place, nothing linked yet. Each fixture then plays
// its own hub's handshake and burst.
#pragma once

#include <gtest/gtest.h>
#include <string_view>

#include "core/timeq.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/sasl.h"
#include "irc/uplinks.h"

inline void start_uid_services(std::string_view protocol_name, const char* sid)
{
    current_time = 1700000000;
    network_state_init();
    network_state_clear();
    network_hooks_clear();
    set_self_name("services.test");
    set_self_sid(sid);
    set_account_bot_nick("");
    ASSERT_TRUE(select_protocol(protocol_name));
    services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Test services");
    set_server_sid(services_server, sid);
    pending_users_open();
    protocol_commands_init();
    protocol_register_hooks();
}

// Leaves the state as the other tests expect it: nothing linked, no SASL
// seam, Bahamut chosen and no id.
inline void stop_uid_services()
{
    uplink_ping_stop();
    network_state_clear();
    network_hooks_clear();
    pending_users_close();
    set_sasl_relay(nullptr);
    set_sasl_handler(nullptr);
    set_sasl_mechanisms("");
    select_protocol("bahamut");
    set_self_sid("");
}
