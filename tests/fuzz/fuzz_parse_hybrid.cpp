// Arbitrary lines from an ircd-hybrid uplink (TS6), handled against a small
// network linked the way a real ircd-hybrid 8 links: its handshake, its
// server, users and channels, our ChanServ in a channel. The input is split
// at line feeds and each piece is parsed in turn; the network is built
// afresh every 64 inputs or when it has lost its uplink, so sequences of
// lines meet each other's leftovers. "%" and a byte stand for a name or id
// from the table below, so that targets resolve often.
#include <cstddef>
#include <cstdint>

#include "fuzz_uplink.h"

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

const uplink_fuzz_target target{"parse-hybrid", "hybrid", "0VS", names, link_lines};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz_uplink_lines(target, data, size);
}
