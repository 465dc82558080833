// The daemon as the real-hub tests run it: vorn itself plus the code module
// "probe", whose commands answer with vorn's own view of the network, so a
// test can compare what the hub shows its clients with what vorn believes.
// Built only with the tests, as its own program; the daemon that is
// installed never has these commands.
//
//   channel <name>  "modes <mode string>", "topic <setter> :<text>" or
//                   "topic none", "members <nick...>" (by nick, "@" op,
//                   "+" voice), "bans <mask...>", or "no channel <name>"
//   user <nick>     "user <nick> <ident>@<host> on <server> modes +<letters>
//                   channels <name...>", or "no user <nick>"
//   servers         "server <name> hops <n> behind <uplink>" for each
//   login <nick> <account>
//                   logs the user in to the account (as an authentication
//                   would, stamp included): "login <nick> <account>", or
//                   "no login" when either is unknown
// Every answer ends with the line "end".
#include <algorithm>
#include <string>
#include <vector>

#include "app/daemon.h"
#include "core/logging.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Answers go out as any bot's messages do, so the link's protocol carries
// them in its own form (by nick or by id).
const message_entry probe_messages[] = {{"PROBE_ANSWER", "%s"}};

void reply(irc_user* user, modcmd_binding* cmd, const std::string& text)
{
    message_user(user, cmd->service->bot, "PROBE_ANSWER", {text});
}

std::string member_text(const chan_member& m)
{
    std::string out;
    if (m.modes & MEMBER_OP)
        out += '@';
    if (m.modes & MEMBER_VOICE)
        out += '+';
    out += m.user->nick();
    return out;
}

bool nick_less(const std::string& a, const std::string& b)
{
    auto strip = [](const std::string& s) { return s.substr(s.find_first_not_of("@+")); };
    return fold_compare(strip(a), strip(b)) < 0;
}

int probe_channel(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_channel* channel = find_channel(argv[1]);
    if (!channel) {
        reply(user, cmd, "no channel " + std::string(argv[1]));
    } else {
        reply(user, cmd, "modes " + format_channel_modes(channel));
        if (channel->topic.empty())
            reply(user, cmd, "topic none");
        else
            reply(user, cmd, "topic " + channel->topic_setter + " :" + channel->topic);
        std::vector<std::string> members;
        for (const auto& m : channel->members)
            members.push_back(member_text(*m));
        std::sort(members.begin(), members.end(), nick_less);
        std::string line = "members";
        for (const auto& m : members)
            line += " " + m;
        reply(user, cmd, line);
        line = "bans";
        for (const auto& b : channel->bans)
            line += " " + b.mask;
        reply(user, cmd, line);
    }
    reply(user, cmd, "end");
    return 1;
}

int probe_user(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* target = find_user(argv[1]);
    if (!target) {
        reply(user, cmd, "no user " + std::string(argv[1]));
    } else {
        std::string line = "user " + std::string(target->nick()) + " " + std::string(target->ident()) + "@" +
                           std::string(target->host()) + " on " + target->server->name + " modes +" +
                           user_mode_letters(target) + " channels";
        std::vector<std::string> channels;
        for (chan_member* m : target->channels)
            channels.push_back(m->channel->name);
        std::sort(channels.begin(), channels.end(),
                  [](const std::string& a, const std::string& b) { return fold_compare(a, b) < 0; });
        for (const auto& c : channels)
            line += " " + c;
        reply(user, cmd, line);
    }
    reply(user, cmd, "end");
    return 1;
}

int probe_servers(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // The table keeps no order: answer in name order.
    std::vector<const irc_server*> servers;
    for (const irc_server* s : server_dict)
        servers.push_back(s);
    std::sort(servers.begin(), servers.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const irc_server* s : servers) {
        reply(user, cmd, "server " + s->name + " hops " + std::to_string(s->hops) + " behind " +
                             (s->uplink ? s->uplink->name : std::string("-")));
    }
    reply(user, cmd, "end");
    return 1;
}

int probe_login(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* target = find_user(argv[1]);
    account* acct = get_account(argv[2]);
    const auto& ops = get_account_operations();
    if (!target || !acct || !ops.set_user_account) {
        reply(user, cmd, "no login");
    } else {
        ops.set_user_account(target, acct, true);
        reply(user, cmd, "login " + std::string(target->nick()) + " " + acct->name());
    }
    reply(user, cmd, "end");
    return 1;
}

bool probe_init()
{
    register_message_table(probe_messages);
    modcmd_module* m = modcmd_add_module("probe", MAIN_LOG, "", nullptr);
    modcmd_add_command(m, "channel", probe_channel, 2, 0, {{"flags", "+nolog"}});
    modcmd_add_command(m, "user", probe_user, 2, 0, {{"flags", "+nolog"}});
    modcmd_add_command(m, "servers", probe_servers, 1, 0, {{"flags", "+nolog"}});
    modcmd_add_command(m, "login", probe_login, 3, 0, {{"flags", "+nolog"}});
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    modcmd_register_code_module({"probe", probe_init, nullptr, {}});
    return vorn_main(argc, argv);
}
