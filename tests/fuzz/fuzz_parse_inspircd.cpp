// Arbitrary lines from an InspIRCd uplink (spanning-tree protocol 1205),
// handled against a small network linked the way a real InspIRCd 3 links:
// its CAPAB, its server, users and channels, our ChanServ in a channel.
// The input is split at line feeds and each piece is parsed in turn; the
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
    "0AA",       "0SV",        "0AB",     "hub.test", "leaf.test", "services.test", "0AAAAAAAA", "0AAAAAAAB",
    "0ABAAAAAA", "0SVAAAAAA",  "alice",   "ChanServ", "#chan",     "#other",        "*",         "0",
};

const char* const link_lines[] = {
    "CAPAB START 1205",
    "CAPAB MODULES :m_svshold.so m_topiclock.so",
    "CAPAB MODSUPPORT :m_services_account.so",
    ("CAPAB CHANMODES :list:ban=b list:banexception=e param-set:limit=l param:key=k prefix:10000:voice=+v "
     "prefix:30000:op=@o simple:c_registered=r simple:inviteonly=i simple:moderated=m simple:noextmsg=n "
     "simple:private=p simple:secret=s simple:topiclock=t"),
    ("CAPAB USERMODES :param-set:snomask=s simple:invisible=i simple:oper=o simple:servprotect=k "
     "simple:u_registered=r simple:wallops=w"),
    ("CAPAB CAPABILITIES :NICKMAX=30 CHANMAX=64 MAXMODES=20 IDENTMAX=10 MAXTOPIC=307 EXTBANS=RU "
     "CASEMAPPING=rfc1459"),
    "CAPAB END",
    "SERVER hub.test linkpass 0 0AA :Test hub",
    ":0AA BURST 1700000000",
    ":0AA SERVER leaf.test * 1 0AB :Leaf",
    ":0AA UID 0AAAAAAAA 1000 alice alice.example alice.example alice 127.0.0.1 1000 +i :Alice",
    ":0AB UID 0ABAAAAAA 1001 bob bob.example bob.example bob 127.0.0.2 1001 +iw :Bob",
    ":0AA FJOIN #chan 900 +ntk key :o,0AAAAAAAA:1 v,0ABAAAAAA:2",
    ":0AA FJOIN #other 901 +l 10 :,0ABAAAAAA:3",
    ":0AA FMODE #chan 900 +b *!*@bad.example",
    ":0AA FTOPIC #chan 900 950 alice :a topic",
    ":0AA METADATA 0AAAAAAAA accountname :alice",
    ":0AA ENDBURST",
};

std::size_t inputs = 0;

void setup_once()
{
    fuzz_start("parse-inspircd",
               "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Fuzz\"; \"sid\" \"0SV\"; };\n");
    timeq_init();
    network_state_init();
    set_self_name("services.test");
    set_self_sid("0SV");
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
    select_protocol("inspircd");
    protocol().handshake("linkpass");
    services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Fuzz");
    set_server_sid(services_server, "0SV");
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
