// Start-up and clean-up of the operator service: its log, bot, module and
// command families. Each family registers its commands and message table.
#include "services/ruvuzo/ruvuzo.h"

#include "core/config.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

log_type* OS_LOG = nullptr;

namespace {

bool started = false;
irc_user* bot = nullptr;

} // namespace

irc_user* ruvuzo_bot() { return bot; }

void ruvuzo_init(const std::string* nick)
{
    OS_LOG = log_register_type("RuVuzo", "file:ruvuzo.log");
    modcmd_module* module = modcmd_add_module("RuVuzo", OS_LOG, "ruvuzo.help", nullptr);
    ruvuzo_register_gline_commands(module);

    if (nick) {
        const std::string* modes = conf_get_string("services/ruvuzo/modes");
        bot = create_service_bot(*nick, modes ? modes->c_str() : nullptr, "Oper Services");
        if (bot) {
            modcmd_service* service = modcmd_find_service(bot->nick());
            if (!service)
                service = modcmd_add_service(bot);
            if (!service->trigger)
                service->trigger = '?';
            messages_set_service_nick('O', std::string(bot->nick()));
        }
    }
    started = true;
    register_exit_func(ruvuzo_cleanup);
}

void ruvuzo_cleanup()
{
    if (!started)
        return;
    started = false;
    bot = nullptr;
}
