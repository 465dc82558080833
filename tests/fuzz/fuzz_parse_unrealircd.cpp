// Arbitrary lines from an UnrealIRCd 6 uplink, handled against a small
// network linked the way a real UnrealIRCd 6 links: its PASS and PROTOCTL
// lines, its server, users and channels, our ChanServ in a channel. The
// input is split at line feeds and each piece is parsed in turn; the
// network is built afresh every 64 inputs or when it has lost its uplink,
// so sequences of lines meet each other's leftovers. "%" and a byte stand
// for a name or id from the table below, so that targets resolve often.
#include <cstddef>
#include <cstdint>

#include "fuzz_uplink.h"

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

const uplink_fuzz_target target{"parse-unrealircd", "unrealircd", "0VS", names, link_lines};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz_uplink_lines(target, data, size);
}
