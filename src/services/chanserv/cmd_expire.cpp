// Expiry of unused registrations: the periodic scan and the "expire"
// command that runs it at once.
#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

// The data of the periodic event: the scan reschedules itself only when it
// runs as that event.
int periodic_marker;

int cmd_expire(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    std::size_t before = cs_state().registrations.size();
    expire_channels(nullptr);
    long expired = long(before - cs_state().registrations.size());
    message_user(user, cmd->service->bot, "CSMSG_CHANNELS_EXPIRED", {expired});
    return 1;
}

} // namespace

void expire_channels(void* periodic)
{
    auto& regs = cs_state().registrations;
    std::int64_t delay = cs_conf().channel_expire_delay;
    for (auto it = regs.begin(); it != regs.end();) {
        chan_registration* reg = &*it;
        ++it;
        if (current_time - reg->visited <= delay || reg->has(CHANNEL_NODELETE) || master_present(reg))
            continue;
        log_module(CS_LOG, LOG_INFO, "(%s) Channel registration expired.", reg->channel->name.c_str());
        remove_registration(reg, "registration expired.");
    }
    if (periodic)
        schedule_channel_expiry();
}

void schedule_channel_expiry()
{
    if (std::int64_t freq = cs_conf().channel_expire_frequency)
        timeq_schedule(current_time + freq, expire_channels, &periodic_marker);
}

void chanserv_register_expire_commands(modcmd_module* module)
{
    modcmd_add_command(module, "expire", cmd_expire, 1, MODCMD_REQUIRE_STAFF_OPER);
}
