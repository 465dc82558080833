// Internal seams of the protocol module shared between its source files.
#pragma once

#include <string_view>

// Hands one finished line (cut, no line feed) to the replay checker or the
// uplink; drops it when the link is down.
void protocol_send_line(std::string_view line);
