// Arbitrary lines from an UnrealIRCd 6 uplink, handled against a small
// network linked the way a real UnrealIRCd 6 links: its PASS and PROTOCTL
// lines, its server, users and channels, our ChanServ in a channel. The
// input is split at line feeds and each piece is parsed in turn; the
// network is built afresh every 64 inputs or when it has lost its uplink,
// so sequences of lines meet each other's leftovers. "%" and a byte stand
// for a name or id from the table below, so that targets resolve often.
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
#include "irc/sasl.h"
#include "irc/uplinks.h"

namespace {

const char* const names[] = {
    "0HB",       "0VS",       "0AB",   "hub.test", "leaf.test", "services.test", "0HBAAAAAA", "0HBAAAAAB",
    "0ABAAAAAA", "0VSAAAAAA", "alice", "ChanServ", "#chan",     "#other",        "*",         "0",
};

const char* const link_lines[] = {
    "PASS :linkpass",
    "PROTOCTL NOQUIT NICKv2 SJOIN SJOIN2 UMODE2 VL SJ3 TKLEXT TKLEXT2 NICKIP ESVID NEXTBANS SJSBY MTAGS",
    ("PROTOCTL CHANMODES=beI,fkL,lFH,cdimnprstzCDGKMNOPQRSTVZ USERMODES=diopqrstwxzBDGHIRSTWZ BOOTED=1700000000 "
     "PREFIX=(qaohv)~&@%+ SID=0HB MLOCK TS=1700000000 EXTSWHOIS"),
    "SERVER hub.test 1 :U6100-Fhn6OoE-0HB Test hub",
    ":0HB SID leaf.test 2 0AB :Leaf",
    ":0HB UID alice 0 1000 alice alice.example 0HBAAAAAA alice +i * cloak.example fwAAAQ== :Alice",
    ":0AB UID bob 0 1001 bob bob.example 0ABAAAAAA 0 +iwx * cloak.example * :Bob",
    ":0HB SJOIN 900 #chan +ntk key :@0HBAAAAAA +0ABAAAAAA &*!*@bad.example \"*!*@ok.example",
    ":0HB SJOIN 901 #other +l 10 :0ABAAAAAA",
    "TOPIC #chan alice!alice@alice.example 950 :a topic",
    ":0HB MD client 0HBAAAAAA certfp :3f9f2519fba1fba9692739ee0d21f7c18b9f43c64bb1602a85e842773ee24e9a",
    ":0AB EOS",
    ":0HB EOS",
};

std::size_t inputs = 0;

void setup_once()
{
    fuzz_start("parse-unrealircd",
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
    select_protocol("unrealircd");
    services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Fuzz");
    set_server_sid(services_server, "0VS");
    irc_user* cs = create_service_bot("ChanServ", nullptr, "Channel Services");
    protocol().handshake("linkpass");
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
