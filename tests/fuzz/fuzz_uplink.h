// The body the uplink-protocol fuzz targets share: a small network linked
// the way the real server links (the target's recorded handshake and
// burst), our ChanServ in "#chan", then each input split at line feeds and
// parsed line by line. The network is built afresh every 64 inputs or when
// it has lost its uplink, so sequences of lines meet each other's
// leftovers. "%" and a byte stand for a name or id of the target's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/timeq.h"
#include "fuzz_support.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/uplinks.h"

struct uplink_fuzz_target {
    const char* name;       // for the configuration file
    const char* protocol;   // the module's name
    const char* sid;        // our server id
    std::span<const char* const> names;
    std::span<const char* const> link_lines;
};

namespace uplink_fuzz_detail {

inline void setup_once(const uplink_fuzz_target& t)
{
    fuzz_start(t.name, std::string("\"server\" { \"hostname\" \"services.test\"; \"description\" \"Fuzz\"; \"sid\" \"") +
                           t.sid + "\"; };\n");
    timeq_init();
    network_state_init();
    set_self_name("services.test");
    set_self_sid(t.sid);
    set_account_bot_nick("");
    pending_users_open();
    protocol_commands_init();
}

inline void fresh_network(const uplink_fuzz_target& t)
{
    current_time = 1700000000;
    timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
    network_state_clear();
    free_pending_users();
    select_protocol(t.protocol);
    services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Fuzz");
    set_server_sid(services_server, t.sid);
    protocol().handshake("linkpass");
    irc_user* cs = create_service_bot("ChanServ", nullptr, "Channel Services");
    for (const char* line : t.link_lines)
        parse_line(line, false);
    if (irc_channel* chan = find_channel("#chan"))
        add_member(cs, chan, MEMBER_OP);
    free_pending_users();
}

} // namespace uplink_fuzz_detail

inline int fuzz_uplink_lines(const uplink_fuzz_target& t, const std::uint8_t* data, std::size_t size)
{
    static bool ready = (uplink_fuzz_detail::setup_once(t), true);
    static std::size_t inputs = 0;
    (void)ready;
    emit_capture capture;
    if (inputs++ % 64 == 0 || !find_server("hub.test"))
        uplink_fuzz_detail::fresh_network(t);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string line = fuzz_expand_names(text.substr(0, end), t.names);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() > 1024)
            continue;
        parse_line(line, false);
        free_pending_users();
        capture.lines.clear();
        if (!find_server("hub.test"))
            break;
    }
    return 0;
}
