// Arbitrary lines from the uplink, handled against a realistic network:
// servers, users, channels with ops, voices and bans, a juped server with
// a user of ours, and two command bots from the configuration, one with a
// trigger, sitting in channels (one of them an empty channel kept by "r").
// The input is split at line feeds and each piece is parsed in turn.
//
// The first byte picks the mode. Even: every input starts from a fresh
// burst. Odd: the state persists from one input to the next (it is built
// afresh only when it has grown large or lost its uplink), so sequences of
// lines spread over many inputs meet each other's leftovers.
//
// In a line, "%" and a byte stand for a name drawn from the table below:
// our own server, our bots, our jupe and its user as well as the hub's
// servers, users and channels, so that origins and targets reach our side
// often. A line that starts with byte 0x01 rereads the configuration (the
// next byte picks one of two, which differ in the bots' host names and
// triggers) instead of being parsed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "fuzz_support.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/uplinks.h"

namespace {

const char* const names[] = {
    "services.test", "ChanServ", "HelpBot", "jupe.test", "jupeuser", "hub.test", "leaf.test", "leaf2.test",
    "alice",         "bob",      "carol",   "dave",      "#chan",    "#other",   "#kept",     "0",
};

const char* const base_conf =
    "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Fuzz\"; \"motd_file\" \"/dev/null\";"
    " \"admin\" (\"Fuzz network\"); };\n";

std::string conf_path[2];
std::size_t persistent_inputs = 0;
bool network_ready = false;

void write_conf(int which)
{
    conf_path[which] = "/tmp/vorn-fuzz-parse-line-" + std::to_string(which) + ".conf";
    std::string text = "\"logs\" { };\n" + std::string(base_conf) + "\"services\" {\n";
    if (which == 0)
        text += "  \"cs\" { \"nick\" \"ChanServ\"; \"description\" \"Channel service\"; \"trigger\" \"!\"; };\n"
                "  \"hb\" { \"nick\" \"HelpBot\"; \"description\" \"Help bot\"; };\n";
    else
        text += "  \"cs\" { \"nick\" \"ChanServ\"; \"description\" \"Channel service\"; \"trigger\" \"?\";"
                " \"hostname\" \"bots.example\"; };\n"
                "  \"hb\" { \"nick\" \"HelpBot\"; \"description\" \"Help bot\"; \"hostname\" \"help.example\";"
                " \"privileged\" \"on\"; };\n";
    text += "};\n";
    if (std::FILE* f = std::fopen(conf_path[which].c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// Registers the configured triggers, as the framework's start-up does.
void register_triggers()
{
    for (const char* nick : {"ChanServ", "HelpBot"})
        if (modcmd_service* s = modcmd_find_service(nick); s && s->trigger)
            register_trigger(static_cast<unsigned char>(s->trigger), s->bot, modcmd_channel_trigger);
}

void reread_conf(int which)
{
    conf_read(conf_path[which]);
    register_triggers();
}

void setup_once()
{
    fuzz_start("parse-line", base_conf);
    write_conf(0);
    write_conf(1);
    timeq_init();
    network_state_init();
    set_self_name("services.test");
    set_account_bot_nick("");
    pending_users_open();
    protocol_commands_init();
    messages_init();
    modcmd_init();
    modcmd_register_own_module();
}

void fresh_network()
{
    current_time = 1700000000;
    boot_time = current_time - 1000;
    timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
    network_state_clear();
    free_pending_users();
    services_server = add_server(nullptr, "services.test", 0, boot_time, current_time, "Test services");
    for (const char* line : {
             "SERVER hub.test 1 :Test hub",
             ":hub.test SERVER leaf.test 2 :Leaf server",
             ":hub.test SERVER leaf2.test 2 :Leaf two",
             "NICK alice 2 1000 +i alice alice.example leaf.test 0 2130706433 :Alice",
             "NICK bob 2 1001 +i bob bob.example leaf.test 0 2130706434 :Bob",
             "NICK carol 1 1002 +o carol carol.example hub.test 0 2130706435 :Carol",
             "NICK dave 2 1003 +iw dave 2001:db8::1 leaf2.test 0 0 :Dave",
             ":hub.test SJOIN 900 #chan +ntk key :@alice +bob carol",
             ":hub.test SJOIN 901 #other +l 10 :@dave",
             ":alice MODE #chan +b *!*@bad.example",
             ":alice TOPIC #chan alice 950 :a topic",
         })
        parse_line(line, false);
    // Our side: the bots (from the configuration), a jupe with a user.
    reread_conf(0);
    irc_server* jupe = add_server(services_server, "jupe.test", 1, 0, current_time, "Juped");
    irc_user* jupeuser = AddUser(jupe, "jupeuser", "j", "jupe.host", "+i", "Jupe user", 1234, ip_address{}, {});
    irc_user* cs = find_user("ChanServ");
    irc_user* hb = find_user("HelpBot");
    add_member(cs, find_channel("#chan"), MEMBER_OP);
    add_member(hb, find_channel("#other"));
    add_member(jupeuser, find_channel("#other"), MEMBER_VOICE);
    irc_channel* kept = channel_create_or_merge("#kept", 800, "+ntr", "*!*@old.example");
    add_member(cs, kept);
    parse_line(":hub.test BURST 0", false);
    free_pending_users();
    network_ready = true;
    persistent_inputs = 0;
}

bool network_too_big()
{
    return !services_server || !services_server->uplink || user_dict.size() > 2000 || channel_dict.size() > 1000 ||
           server_dict.size() > 200 || ++persistent_inputs > 2000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup_once(), true);
    (void)ready;
    if (size < 1)
        return 0;
    bool persistent = data[0] & 1;
    if (!persistent || !network_ready || network_too_big())
        fresh_network();
    if (persistent)
        ++current_time;
    emit_capture capture;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!in.empty()) {
        std::size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        if (!line.empty() && line[0] == '\x01')
            reread_conf(line.size() > 1 && (line[1] & 1));
        else
            parse_line(fuzz_expand_names(line, names), false);
        if (nl == std::string_view::npos)
            break;
        in.remove_prefix(nl + 1);
    }
    uplink_ping_stop();
    capture.take();
    if (!persistent) {
        network_state_clear();
        free_pending_users();
        network_ready = false;
    }
    return 0;
}
