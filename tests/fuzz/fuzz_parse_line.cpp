// Arbitrary lines from the uplink, handled against a realistic network: a
// fresh burst of servers, users, channels with ops, voices and bans, and a
// service bot with a private-message handler and a trigger, every run. The
// input is split at line feeds and each piece is parsed in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz_support.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/uplinks.h"

namespace {

int messages_seen = 0;

void on_private(irc_user*, irc_user*, std::string_view text, bool)
{
    messages_seen += static_cast<int>(text.size() & 1);
}

void on_trigger(irc_user*, irc_channel*, std::string_view text, irc_user*)
{
    messages_seen += static_cast<int>(text.size() & 1);
}

void setup_once()
{
    fuzz_start("parse-line", "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Fuzz\"; };\n");
    timeq_init();
    network_state_init();
}

void fresh_network()
{
    current_time = 1700000000;
    boot_time = current_time - 1000;
    timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
    network_state_clear();
    network_hooks_clear();
    set_self_name("services.test");
    set_account_bot_nick("");
    services_server = add_server(nullptr, "services.test", 0, boot_time, current_time, "Test services");
    pending_users_open();
    protocol_commands_init();
    protocol_register_hooks();
    irc_user* bot = create_service_bot("ChanServ", nullptr, "Channel service");
    register_bot_handler(bot, on_private);
    register_trigger('!', bot, on_trigger);
    for (const char* line : {
             "SERVER hub.test 1 :Test hub",
             ":hub.test SERVER leaf.test 2 :Leaf server",
             ":hub.test SERVER leaf2.test 2 :Leaf two",
             "NICK alice 2 1000 +i alice alice.example leaf.test 0 2130706433 :Alice",
             "NICK bob 2 1001 +i bob bob.example leaf.test 0 2130706434 :Bob",
             "NICK carol 1 1002 +o carol carol.example hub.test 0 2130706435 :Carol",
             "NICK dave 2 1003 +iw dave 2001:db8::1 leaf2.test 0 0 :Dave",
             ":hub.test SJOIN 900 #chan +ntk key :@alice +bob carol",
             ":hub.test SJOIN 901 #other +l 10 :@dave",
             ":alice MODE #chan +b *!*@bad.example",
             ":alice TOPIC #chan alice 950 :a topic",
         })
        parse_line(line, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup_once(), true);
    (void)ready;
    fresh_network();
    emit_capture capture;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        std::size_t nl = in.find('\n');
        parse_line(in.substr(0, nl), false);
        if (nl == std::string_view::npos)
            break;
        in.remove_prefix(nl + 1);
    }
    uplink_ping_stop();
    network_state_clear();
    pending_users_close();
    return 0;
}
