#include "irc/uplinks.h"

#include "irc/protocol_internal.h"

namespace {
uplink_entry* cur_uplink = nullptr;
}

uplink_entry* current_uplink() { return cur_uplink; }

void protocol_send_line(std::string_view)
{
    if (!cur_uplink || cur_uplink->state == LINK_DOWN)
        return;
}
