// Jupes: fake servers behind the services server that keep a name taken;
// JUPE and UNJUPE. They live only while linked and are not stored.
#include <cctype>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/uplinks.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/settings.h"
#include "irc/protocol_module.h"

namespace {

const message_entry msgtab[] = {
    {"OSMSG_NAME_COLLIDE", "That name is already in use."},
    {"OSMSG_SERVER_JUPED", "Added new jupe server %s."},
    {"OSMSG_SRV_CREATE_FAILED", "Server creation failed -- check log files."},
    {"OSMSG_SERVER_NOT_JUPE", "That server is not a juped server."},
    {"OSMSG_SERVER_UNJUPED", "Server jupe removed."},
    {"OSMSG_JUPE_REFUSED", "The uplink refused a jupe ($b%s$b); no jupe is sent to it until a rehash. A hub accepts servers behind us only when its connect block for us has the hub flag."},
};

// Refusals waiting to be reported in the debug channel. The hub that
// refused a jupe usually closes the link right after, so they are posted a
// second later if the link is still complete, else when the uplink's burst
// next ends.
std::vector<std::string> refusal_notices;
bool burst_hook_registered = false;

void post_refusal_notices()
{
    uplink_entry* up = current_uplink();
    if (refusal_notices.empty() || !up || up->state != LINK_BURST_DONE)
        return;
    for (const std::string& text : refusal_notices)
        ruvuzo_channel_notice(ruvuzo_debug_channel(), text);
    refusal_notices.clear();
}

void post_refusals_when_due(void*) { post_refusal_notices(); }

void post_refusals_at_burst_end(irc_server* server, void*)
{
    if (services_server && server == services_server->uplink)
        post_refusal_notices();
}

void jupe_refused(std::string_view jupe, std::string_view error)
{
    refusal_notices.push_back("The uplink refused jupe \002" + std::string(jupe) + "\002 (" + std::string(error) +
                              "); it is removed, and no jupe is sent to this uplink until a rehash. A hub accepts "
                              "servers behind us only when its connect block for us has the hub flag.");
    timeq_cancel(0, post_refusals_when_due, nullptr, TIMEQ_ANY_TIME);
    timeq_schedule(current_time + 1, post_refusals_when_due, nullptr);
}

// A name a server line can carry: letters, digits, "-", "_" and dots,
// with at least one dot, not starting with ":" or a dot.
bool jupe_name_is_valid(std::string_view name)
{
    if (name.empty() || name.size() > SERVER_NAME_LEN || name[0] == '.' || name.find('.') == std::string_view::npos)
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

int cmd_jupe(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (find_server(argv[1])) {
        message_user(user, bot, "OSMSG_NAME_COLLIDE");
        return 0;
    }
    // A jupe the uplink refuses costs the link: once refused, none is sent.
    if (uplink_entry* up = current_uplink(); up && !up->jupe_refusal.empty()) {
        message_user(user, bot, "OSMSG_JUPE_REFUSED", {up->jupe_refusal});
        return 0;
    }
    std::string description = "JUPE " + join_words(std::span<const std::string_view>(argv + 3, argc - 3));
    if (description.size() > SERVER_DESC_LEN)
        description.resize(SERVER_DESC_LEN);
    irc_server* server = nullptr;
    if (services_server && jupe_name_is_valid(argv[1]))
        server = add_server(services_server, argv[1], 1, current_time, current_time, description);
    if (!server) {
        log_module(OS_LOG, LOG_ERROR, "Unable to create jupe server %.*s.", int(argv[1].size()), argv[1].data());
        message_user(user, bot, "OSMSG_SRV_CREATE_FAILED");
        return 0;
    }
    // This protocol has no server numerics: the number given is not sent.
    log_unsupported("introduce a jupe", protocol().introduce_server(server));
    message_user(user, bot, "OSMSG_SERVER_JUPED", {server->name});
    return 1;
}

int cmd_unjupe(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    irc_server* server = find_server(argv[1]);
    if (!server) {
        message_user(user, bot, "MSG_SERVER_UNKNOWN", {argv[1]});
        return 0;
    }
    // Only a server we introduced ourselves: right behind the services
    // server, never the uplink, and described as a jupe.
    if (server == services_server || server->uplink != services_server || server == services_server->uplink ||
        !server->description.starts_with("JUPE")) {
        message_user(user, bot, "OSMSG_SERVER_NOT_JUPE");
        return 0;
    }
    std::string reason =
        argc > 2 ? join_words(std::span<const std::string_view>(argv + 2, argc - 2)) : std::string("Unjuping server");
    delete_server(server, true, reason);
    message_user(user, bot, "OSMSG_SERVER_UNJUPED");
    return 1;
}

} // namespace

void ruvuzo_register_jupe_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "jupe", cmd_jupe, 4, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "unjupe", cmd_unjupe, 2, 0, {{"level", "900"}, oper});
    register_message_table(msgtab);
    protocol_set_jupe_refused_handler(jupe_refused);
    if (!burst_hook_registered) {
        on_burst_end(post_refusals_at_burst_end);
        burst_hook_registered = true;
    }
}
