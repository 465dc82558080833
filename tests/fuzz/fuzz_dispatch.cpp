// Arbitrary private-message and channel-trigger text to a service bot that
// carries plain bindings, bindings taking channel arguments, a command that
// masks a password, aliases that rearrange and repeat words, the joiner,
// and the framework's own commands. The first byte picks who talks, where
// and how: user with or without an account, operator, channel trigger,
// nick@server qualification.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz_support.h"
#include "core/logging.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Set by setup_once and read by the providers below and by the entry point.
irc_user* bot = nullptr;
irc_user* joe = nullptr;
irc_user* oper = nullptr;
irc_channel* chan = nullptr;
// Rewritten from bit 0 of each input before dispatch.
bool joe_authed = false;

// Oper is always logged in at level 900; joe only while joe_authed is set. Anyone else has no
// account.
bool fake_account(irc_user* user, access_account* out)
{
    if (user == oper) {
        out->name = "Oper";
        out->flags = 0;
        out->opserv_level = 900;
        return true;
    }
    if (user == joe && joe_authed) {
        out->name = "Joe";
        out->flags = 0;
        out->opserv_level = 0;
        return true;
    }
    return false;
}

// Only #chan is registered, never suspended.
bool fake_registration(irc_channel* channel, access_registration* out)
{
    if (channel != chan)
        return false;
    out->suspended = false;
    out->toys = 'p';
    return true;
}

unsigned fake_access(irc_user* user, irc_channel* channel, bool)
{
    // Joe gets UL_OP in #chan only while authed; the override flag is ignored.
    return channel == chan && user == joe && joe_authed ? UL_OP : 0;
}

// Always allows, so pubcmd-style checks never refuse here.
bool fake_level(irc_user*, irc_channel*, std::string_view, bool, bool) { return true; }

// Returns 1 when the total length of all words is even, 0 otherwise, so both results are
// reachable. Example: "say hi" gives lengths 3 and 2, total 5, odd, so 0.
int noop(irc_user*, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    std::size_t total = 0;
    for (unsigned i = 0; i < argc; ++i)
        total += argv[i].size();
    return total % 2 == 0;
}

int masking(irc_user*, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    if (argc > 1)
        modcmd_mask_word(argv[1]);
    return 1;
}

// Runs once per process through the static in the entry point; all later inputs share this
// network, bot and binding table.
void setup_once()
{
    fuzz_start("dispatch");
    network_state_init();
    current_time = 1700000000;
    set_self_name("services.test");
    services_server = add_server(nullptr, "services.test", 0, 1000, 1000, "Services");
    irc_server* remote = add_server(services_server, "irc.test", 1, 1000, 1000, "Hub");
    set_account_provider({fake_account});
    set_channel_provider({fake_registration, fake_access, fake_level, [] { return bot; }});
    messages_init();
    modcmd_init();
    log_type* clog = log_register_type("Fuzz", nullptr);
    modcmd_module* module = modcmd_add_module("Fuzz", clog, "", nullptr);
    bot = create_service_bot("FuzzServ", nullptr, "Fuzz bot");
    modcmd_service* service = modcmd_add_service(bot);
    modcmd_bind(service, modcmd_add_command(module, "say", noop, 1, 0), "say");
    // Needs at least two words and a channel and carries an access option of "op"; only an authed
    // joe in #chan has UL_OP.
    modcmd_bind(service, modcmd_add_command(module, "op", noop, 2, MODCMD_REQUIRE_CHANNEL | MODCMD_ACCEPT_CHANNEL,
                                            {{"access", "op"}}), "op");
    modcmd_bind(service, modcmd_add_command(module, "info", noop, 1, MODCMD_ACCEPT_CHANNEL), "info");
    modcmd_bind(service, modcmd_add_command(module, "auth", masking, 2, 0), "auth");
    // The "800" level option sits between oper's 900 and the 0 of everyone else.
    modcmd_bind(service, modcmd_add_command(module, "staff", noop, 1, 0, {{"level", "800"}}), "staff");
    modcmd_bind(service, modcmd_add_command(module, "needreg", noop, 2,
                                            MODCMD_REQUIRE_REGCHAN | MODCMD_ACCEPT_CHANNEL), "needreg");
    modcmd_bind(service, modcmd_add_command(module, "qual", noop, 1, MODCMD_REQUIRE_QUALIFIED), "qual");
    // Alias word lists begin with the target command and go on with $ references, a literal escape
    // and a range; "many" repeats the same $1- reference three times against *fuzz.op.
    std::string_view rearrange[] = {"*fuzz.say", "$2", "$1", "$1-", "$$lit", "$3-4"};
    modcmd_bind_alias(service, "ali", rearrange);
    std::string_view nested[] = {"*fuzz.op", "$1-", "$1-", "$1-"};
    modcmd_bind_alias(service, "many", nested);
    modcmd_register_own_module();
    // Each command of the framework's own module is bound under its own key when that module is
    // found.
    if (modcmd_module* own = modcmd_find_module("modcmd"))
        for (auto& n : own->commands)
            modcmd_bind(service, n.data.get(), n.key);
    joe = AddUser(remote, "joe", "joe", "joe.example", "+i", "Joe", 1000, ip_address{}, "");
    oper = AddUser(remote, "Oper", "oper", "oper.example", "+o", "Oper", 1000, ip_address{}, "");
    // Joe and the bot are both ops in #chan.
    chan = channel_create_or_merge("#chan", 1000, "+ntr", "");
    add_member(joe, chan, MEMBER_OP);
    add_member(bot, chan, MEMBER_OP);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup_once(), true);
    (void)ready;
    if (size < 1)
        return 0;
    // Bit 0 logs joe in, bit 1 makes the oper speak, bit 2 uses the channel trigger in #chan, and
    // bit 3 marks a private message as qualified; bit 3 has no effect on the channel path.
    std::uint8_t how = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    joe_authed = how & 1;
    irc_user* from = (how & 2) ? oper : joe;
    emit_capture capture;
    if (how & 4)
        modcmd_channel_trigger(from, chan, text, bot);
    else
        modcmd_privmsg(from, bot, text, how & 8);
    return 0;
}
