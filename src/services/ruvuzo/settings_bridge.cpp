// Temporary: the debug channel until the service's settings module lands.
#include "core/config.h"
#include "irc/network_state.h"

irc_channel* ruvuzo_debug_channel()
{
    const std::string* name = conf_get_string("services/ruvuzo/debug_channel");
    return name ? find_channel(*name) : nullptr;
}
