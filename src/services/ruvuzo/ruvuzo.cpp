// Start-up and clean-up of the operator service: its log, bot, module and
// command families. Each family registers its commands and message table.
#include "services/ruvuzo/ruvuzo.h"

#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/reserve.h"

#include "core/config.h"
#include "core/logging.h"
#include "framework/accounts.h"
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

unsigned ruvuzo_level_of(const irc_user* user) { return user->account ? user->account->ruvuzo_level : 0; }

bool ruvuzo_outranks(const irc_user* target, const irc_user* caller)
{
    return ruvuzo_level_of(target) > ruvuzo_level_of(caller);
}

void ruvuzo_init(const std::string* nick)
{
    OS_LOG = log_register_type("RuVuzo", "file:ruvuzo.log");
    modcmd_module* module = modcmd_add_module("RuVuzo", OS_LOG, "ruvuzo.help", ruvuzo_expand);
    ruvuzo_register_gline_commands(module);
    ruvuzo_register_channel_commands(module);
    ruvuzo_register_user_commands(module);
    ruvuzo_register_process_commands(module);
    ruvuzo_register_stats_commands(module);
    ruvuzo_register_reserve_commands(module);
    reserve_init();
    // Before the core: alerts and bad-word channels act before the clone
    // and flood checks, and the database read needs every section.
    ruvuzo_lists_start(module);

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
    ruvuzo_core_start(module);
    started = true;
    register_exit_func(ruvuzo_cleanup);
}

void ruvuzo_cleanup()
{
    if (!started)
        return;
    started = false;
    ruvuzo_core_stop();
    ruvuzo_lists_stop();
    reserve_cleanup();
    bot = nullptr;
}
