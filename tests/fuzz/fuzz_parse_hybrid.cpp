// Arbitrary lines from an ircd-hybrid uplink (TS6), handled against a small
// network linked the way a real ircd-hybrid 8 links: its handshake, its
// server, users and channels, our ChanServ in a channel. The input is split
// at line feeds and each piece is parsed in turn; the network is built
// afresh every 64 inputs or when it has lost its uplink, so sequences of
// lines meet each other's leftovers. "%" and a byte stand for a name or id
// from the table below, so that targets resolve often.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/timeq.h"
#include "fuzz_support.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/uplinks.h"

namespace {

const char* const names[] = {
    "0HB",       "0VS",       "0LF",   "hub.test", "leaf.test", "services.test", "0HBAAAAAA", "0HBAAAAAB",
    "0LFAAAAAA", "0VSAAAAAA", "alice", "ChanServ", "#chan",     "#other",        "*",         "900",
};

const char* const link_lines[] = {
    "PASS hubpass",
    "CAPAB :MLOCK KNOCK KLN TBURST RESYNC ENCAP UNKLN DLN UNDLN RHOST CLUSTER EOB HOP",
    "SERVER hub.test 1 0HB + :Test hub",
    ":0HB SVINFO 6 6 0 :1700000000",
    ":0HB SID leaf.test 2 0LF + :Leaf",
    ":0HB UID alice 1 1000 +i alice alice.example alice.example 127.0.0.1 0HBAAAAAA * :Alice",
    ":0LF UID bob 2 1001 +iw bob cloak.example bob.example 127.0.0.2 0LFAAAAAA bobacct :Bob",
    ":0HB SJOIN 900 #chan +ntk key :@0HBAAAAAA +0LFAAAAAA",
    ":0HB SJOIN 901 #other +l 10 :0LFAAAAAA",
    ":0HB BMASK 900 #chan b :*!*@bad.example",
    ":0HB TBURST 900 #chan 950 alice!alice@alice.example :a topic",
    ":0HB MLOCK 900 #chan 0 :",
    ":0LF EOB",
    ":0HB EOB",
};

std::size_t inputs = 0;

void setup_once()
{
    fuzz_start("parse-hybrid",
               "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Fuzz\"; \"sid\" \"0VS\"; };\n");
    timeq_init();
    network_state_init();
    set_self_name("services.test");
    set_self_sid("0VS");
    set_account_bot_nick("");
    pending_users_open();
    protocol_commands_init();
}

void fresh_network()
{
    current_time = 1700000000;
    timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
    network_state_clear();
    free_pending_users();
    select_protocol("hybrid");
    services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Fuzz");
    set_server_sid(services_server, "0VS");
    protocol().handshake("linkpass");
    irc_user* cs = create_service_bot("ChanServ", nullptr, "Channel Services");
    for (const char* line : link_lines)
        parse_line(line, false);
    if (irc_channel* chan = find_channel("#chan"))
        add_member(cs, chan, MEMBER_OP);
    free_pending_users();
    inputs = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup_once(), true);
    (void)ready;
    emit_capture capture;
    if (inputs++ % 64 == 0 || !find_server("hub.test"))
        fresh_network();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string line = fuzz_expand_names(text.substr(0, end), names);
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
