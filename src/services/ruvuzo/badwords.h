// Bad words and bad-word channels of the operator service: the bad-word
// list, the channels exempt from it, the "bad" mark of channels whose name
// holds a bad word (or carries a G-line of exactly its name), the closing
// of such channels, ADDBAD, DELBAD, ADDEXEMPT, DELEXEMPT and STATS BAD,
// and the "bad" and "exempt" sections of the "RuVuzo" database.
#pragma once

#include <cstdint>
#include <string_view>

#include "irc/network_state.h"

class record_stream;
class saxdb_context;
struct modcmd_module;

// Bit of irc_channel::flags: the channel is a bad-word channel.
constexpr std::uint32_t OS_CHANNEL_BAD = 0x2;

inline bool ruvuzo_channel_is_bad(const irc_channel* channel) { return (channel->flags & OS_CHANNEL_BAD) != 0; }
