// Arbitrary lines from an InspIRCd uplink (spanning-tree protocol 1205),
// handled against a small network linked the way a real InspIRCd 3 links:
// its CAPAB, its server, users and channels, our ChanServ in a channel.
// The input is split at line feeds and each piece is parsed in turn; the
// network is built afresh every 64 inputs or when it has lost its uplink,
// so sequences of lines meet each other's leftovers. "%" and a byte stand
// for a name or id from the table below, so that targets resolve often.
#include <cstddef>
#include <cstdint>

#include "fuzz_uplink.h"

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

const uplink_fuzz_target target{"parse-inspircd", "inspircd", "0SV", names, link_lines};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz_uplink_lines(target, data, size);
}
