// A user's own options in a channel: "uset" and its bindings "uset
// noautoop" (also "uset noautovoice"), "uset autoinvite" and "uset info".
// "uset" keeps the three option bindings it shows until one of them is
// unbound.
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

const message_entry msgtab[] = {
    {"CSMSG_BAD_INFOLINE", "You may not use the character \\%03o in your infoline."},
    {"CSMSG_INFOLINE_TOO_LONG", "Your infoline may not exceed %u characters."},
    {"CSMSG_INVALID_OPTION", "$b%s$b is not a valid %s option."},
    {"CSMSG_NOT_USER", "You lack access to $b%s$b."},
    {"CSMSG_USER_OPTIONS", "User Options:"},
    {"CSMSG_USET_AUTOINVITE", "$bAutoInvite  $b %s"},
    {"CSMSG_USET_INFO", "$bInfo        $b %s"},
    {"CSMSG_USET_NOAUTOOP", "$bNoAutoOp    $b %s"},
    {"CSMSG_USET_NOAUTOVOICE", "$bNoAutoVoice $b %s"},
};

// Bindings that a bare "uset" lists, in the order NoAutoOp, AutoInvite, Info; they may be used
// only while cache_valid is true.
std::vector<modcmd_binding*> cached;
bool cache_valid = false;

// Unbind hook: if the unbound binding is one of the cached ones, the whole cache is dropped, and
// the next "uset" looks all three up again through fill_cache. Unbinding any other command leaves
// the cache as it is.
void forget_unbound(modcmd_binding* binding)
{
    for (modcmd_binding* b : cached)
        if (b == binding) {
            cached.clear();
            cache_valid = false;
            return;
        }
}

void fill_cache(modcmd_binding* cmd)
{
    static const std::vector<std::string> options = {"NoAutoOp", "AutoInvite", "Info"};
    cached = option_bindings(cmd, options, "Unable to find uset option %s.");
    cache_valid = true;
}

// With no argument it lists the cached options. Otherwise find_option_binding resolves the option
// from argv, and the option runs with argv shifted by one, so its own name becomes argv[0] and its
// value argv[1]. The result is 0 when no option matches.
int cmd_uset(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // The cache is filled on the first "uset" and again after any forget_unbound, not at
    // registration.
    if (!cache_valid)
        fill_cache(cmd);
    if (argc < 2) {
        message_user(user, bot, "CSMSG_USER_OPTIONS");
        show_options(cached, user, channel);
        return 1;
    }
    modcmd_binding* option = find_option_binding(user, cmd, argv);
    return option ? run_binding(option, user, channel, argc - 1, argv + 1) : 0;
}

// The caller's own entry, not suspended; tells the caller when none.
chan_user_entry* own_entry(irc_user* user, irc_channel* channel, modcmd_binding* cmd)
{
    // Gives null when there is no channel or the channel has no registration, and then the caller
    // is still told.
    chan_user_entry* e = channel && channel->registration
        ? find_true_entry(channel->registration, user->account)
        : nullptr;
    // With no channel the message gets an empty name.
    if (!e)
        message_user(user, cmd->service->bot, "CSMSG_NOT_USER", {channel ? channel->name : std::string()});
    return e;
}

// A flag option: sets or clears the flag when a value is given, then shows it.
int flag_option(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
                std::uint8_t flag)
{
    irc_user* bot = cmd->service->bot;
    chan_user_entry* e = own_entry(user, channel, cmd);
    if (!e)
        return 0;
    // The option's name is argv[0], so a value is present only from argv[1] on.
    if (argc > 1) {
        bool on = false;
        if (!binary_value(argv[1], on)) {
            message_user(user, bot, "MSG_INVALID_BINARY", {argv[1]});
            return 0;
        }
        // The cast is needed because ~flag is promoted to int before it is narrowed back to the
        // 8-bit flags.
        if (on)
            e->flags |= flag;
        else
            e->flags &= std::uint8_t(~flag);
    }
    std::string value = user_text(user, (e->flags & flag) ? "MSG_ON" : "MSG_OFF");
    const char* key = "CSMSG_USET_AUTOINVITE";
    // The same flag is labelled NoAutoVoice when the entry's access is below the give-ops level.
    // For example, access 100 against a level of 200 shows NoAutoVoice.
    if (flag == USER_NOAUTO_OP)
        key = e->access < e->channel->levels[LVL_GIVE_OPS] ? "CSMSG_USET_NOAUTOVOICE" : "CSMSG_USET_NOAUTOOP";
    message_user(user, bot, key, {value});
    return 1;
}

// This handler is also bound as "uset noautovoice", so both names change one flag.
int cmd_uset_noautoop(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                      modcmd_binding* cmd)
{
    return flag_option(user, channel, argc, argv, cmd, USER_NOAUTO_OP);
}

int cmd_uset_autoinvite(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                        modcmd_binding* cmd)
{
    return flag_option(user, channel, argc, argv, cmd, USER_AUTOINVITE);
}

int cmd_uset_info(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_user_entry* e = own_entry(user, channel, cmd);
    if (!e)
        return 0;
    if (argc > 1) {
        // All words after the option name are joined into one line.
        std::string text = join_words(std::span<const std::string_view>(argv + 1, argc - 1));
        unsigned limit = cs_conf().max_userinfo_length;
        // The check counts bytes of the joined text. With a limit of 400, a 401-byte line is
        // refused and nothing is stored.
        if (text.size() > limit) {
            message_user(user, bot, "CSMSG_INFOLINE_TOO_LONG", {limit});
            return 0;
        }
        // A \x01 byte is refused; the message prints it in octal as \001.
        if (text.find('\x01') != std::string::npos) {
            message_user(user, bot, "CSMSG_BAD_INFOLINE", {1});
            return 0;
        }
        // A lone "*" removes the info line instead of storing it.
        if (text == "*")
            e->clear_info();
        else
            e->set_info(std::move(text));
    }
    std::string shown = e->info() ? *e->info() : user_text(user, "MSG_NONE");
    message_user(user, bot, "CSMSG_USET_INFO", {shown});
    return 1;
}

} // namespace

void chanserv_register_uset_commands(modcmd_module* module)
{
    // A new registration starts with an empty cache, so bindings from an earlier registration are
    // never listed.
    cached.clear();
    cache_valid = false;
    modcmd_add_command(module, "uset", cmd_uset, 1, MODCMD_REQUIRE_CHANUSER, {{"access", "1"}});
    modcmd_add_command(module, "uset noautoop", cmd_uset_noautoop, 1, MODCMD_REQUIRE_REGCHAN);
    modcmd_add_command(module, "uset noautovoice", cmd_uset_noautoop, 1, 0);
    modcmd_add_command(module, "uset autoinvite", cmd_uset_autoinvite, 1, MODCMD_REQUIRE_REGCHAN);
    modcmd_add_command(module, "uset info", cmd_uset_info, 1, MODCMD_REQUIRE_REGCHAN);
    modcmd_add_unbind_hook(forget_unbound);
    register_message_table(msgtab);
}
