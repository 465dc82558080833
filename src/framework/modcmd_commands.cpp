// The framework's own module "modcmd": its message table, its commands that
// inspect bindings and services (help, version, command, showcommands,
// joiner, stats modules, stats services, timecmd), the help commands of
// every service, and the module's help expansion.
#include <algorithm>
#include <chrono>

#include "core/logging.h"
#include "framework/access.h"
#include "framework/helpfile.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "framework/modcmd_admin.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"

namespace {

// Texts of the modcmd module, looked up by key; the table ends with a null key and text, which
// marks its end.
const message_entry modcmd_messages[] = {
    {"MCMSG_ACCOUNT_SUSPENDED", "Your account has been suspended."},
    {"MCMSG_ALIAS_ERROR", "Error in alias expansion for %s; check the error log for details."},
    {"MCMSG_ALREADY_BOUND", "%s already has a command bound as %s."},
    {"MCMSG_ALREADY_HELPING", "You already have security override enabled."},
    {"MCMSG_ALREADY_NOT_HELPING", "You already have security override disabled."},
    {"MCMSG_ALREADY_SERVICE", "$b%s$b is already a service."},
    {"MCMSG_BAD_ALIAS_ARGUMENT", "Invalid alias argument $b%s$b."},
    {"MCMSG_BAD_CHANSERV_LEVEL", "Invalid $C access level %s."},
    {"MCMSG_BAD_OPTION", "Unknown option %s."},
    {"MCMSG_BAD_RUVUZO_LEVEL", "Invalid $O access level %s."},
    {"MCMSG_BAD_SERVICE_HOST", "$b%s$b is an invalid host name."},
    {"MCMSG_BAD_SERVICE_NICK", "$b%s$b is an invalid nickname."},
    {"MCMSG_BARE_FLAG", "Flag %.*s must be preceded by a + or -."},
    {"MCMSG_CANNOT_DOUBLE_ALIAS", "You cannot bind to a complex (argument-carrying) bind."},
    {"MCMSG_CHAN_NOT_REGISTERED", "%s has not been registered with $C."},
    {"MCMSG_CHAN_SUSPENDED", "$b$C$b access to $b%s$b has been temporarily suspended (%s)."},
    {"MCMSG_COMMAND_ACCESS_LEVEL", "Requires channel access %d and $O access %d."},
    {"MCMSG_COMMAND_ACCOUNT_FLAGS", "Requires account flags +%s, prohibits account flags +%s."},
    {"MCMSG_COMMAND_ALIASES", "%s is an alias for: %s"},
    {"MCMSG_COMMAND_BINDING", "%s is a binding of: %s"},
    {"MCMSG_COMMAND_BOUND", "New command %s bound to %s."},
    {"MCMSG_COMMAND_FLAGS", "Command flags are %s (inferred: %s)."},
    {"MCMSG_COMMAND_MODIFIED", "Option $b%s$b for $b%s$b has been set."},
    {"MCMSG_COMMAND_TIME", "Command $b%s$b finished in %li.%06lu seconds."},
    {"MCMSG_COMMAND_UNBOUND", "Unbound command %s from %s."},
    {"MCMSG_COMMAND_USES", "%s has been used %d times."},
    {"MCMSG_CURRENT_TRIGGER", "Trigger for $b%s$b is $b%c$b."},
    {"MCMSG_DUPLICATE_TRIGGER", "$b%s$b already uses trigger $b%c$b."},
    {"MCMSG_END_REQUIREMENTS", "End of requirements for $b%s$b."},
    {"MCMSG_FILE_NOT_OPENED", "Unable to open file $b%s$b for writing."},
    {"MCMSG_HELPFILE_ERROR", "Help file %s could not be read, so the previous help stays: %s"},
    {"MCMSG_HELPFILE_READ", "Read %s help database in %li.%03lu seconds."},
    {"MCMSG_HELPFILE_SEQUENCE_SET", "Set helpfile priority sequence for %s."},
    {"MCMSG_HELPFILE_SEQUENCE", "Help priority %d: %s"},
    {"MCMSG_HELPFILE_UNBOUND", "Since that was the last command from module %s on the service, the helpfile for %s was removed."},
    {"MCMSG_INSPECTION_REFUSED", "You do not have access to inspect command %s."},
    {"MCMSG_INTERNAL_COMMAND", "$b%s$b is an internal command and cannot be called directly; please check command bindings."},
    {"MCMSG_IS_TOY", "$b%s$b is a toy command."},
    {"MCMSG_JOINER_CHOICES", "Subcommands of %s: %s"},
    {"MCMSG_LEVEL_TOO_HIGH", "You cannot set the access requirements to %s (that is too high)."},
    {"MCMSG_LEVEL_TOO_LOW", "You cannot set the access requirements for %s (your level is too low.)"},
    {"MCMSG_LOW_CHANNEL_ACCESS", "You lack sufficient access in %s to use this command."},
    {"MCMSG_MESSAGES_DUMPED", "Messages written to $b%s$b."},
    {"MCMSG_MESSAGE_DUMP_FAILED", "Message dump failed: %s."},
    {"MCMSG_MISSING_COMMAND", "You must specify a command as well as a channel."},
    {"MCMSG_MODULE_BOUND", "Bound %d commands from %s to %s."},
    {"MCMSG_MODULE_INFO", "Commands exported by module $b%s$b:"},
    {"MCMSG_MUST_BE_HELPING", "You must have security override (helping mode) on to use this command."},
    {"MCMSG_MUST_QUALIFY", "You $bMUST$b \"/msg %s@$s %s\" (not just /msg %s)."},
    {"MCMSG_NEED_ACCOUNT_FLAGS", "You must have account flags $b%s$b."},
    {"MCMSG_NEED_AUTHED", "You must be authenticated with $N."},
    {"MCMSG_NEED_CHANNEL", "You must specify a channel that exists."},
    {"MCMSG_NEED_CHANSERV_LEVEL", "You must have $C access of at least $b%u$b in the channel."},
    {"MCMSG_NEED_CHANUSER_CSUSPENDABLE", "You must be on the channel's userlist, and the channel can be suspended."},
    {"MCMSG_NEED_CHANUSER", "You must be on the channel's userlist."},
    {"MCMSG_NEED_JOINABLE", "The channel must be open or you must be in the channel or on its userlist."},
    {"MCMSG_NEED_NOTHING", "Anyone may use the $b%s$b command."},
    {"MCMSG_NEED_REGCHAN", "You must specify a channel registered with $C."},
    {"MCMSG_NEED_RUVUZO_LEVEL", "You must have $O access of at least $b%u$b."},
    {"MCMSG_NEED_STAFF_ACCESS", "You must be network staff."},
    {"MCMSG_NEED_STAFF_HELPER", "You must be a network or support helper."},
    {"MCMSG_NEED_STAFF_NETHELPER_OR_OPER", "You must be a network helper or IRC operator."},
    {"MCMSG_NEED_STAFF_NETHELPER", "You must be a network helper."},
    {"MCMSG_NEED_STAFF_OPER", "You must be an IRC operator."},
    {"MCMSG_NEED_STAFF_SHELPER_OR_OPER", "You must be a support helper or IRC operator."},
    {"MCMSG_NEED_STAFF_SHELPER", "You must be a support helper."},
    {"MCMSG_NEW_SERVICE", "Added new service bot $b%s$b."},
    {"MCMSG_NEW_TRIGGER", "Changed trigger for $b%s$b to $b%c$b."},
    {"MCMSG_NOW_HELPING", "Security override has been enabled."},
    {"MCMSG_NOW_NOT_HELPING", "Security override has been disabled."},
    {"MCMSG_NO_CHANNEL_ACCESS", "You lack access to %s."},
    {"MCMSG_NO_CHANNEL_BEFORE", "You may not give a channel name before this command."},
    {"MCMSG_NO_COMMAND_BOUND", "%s has nothing bound as command %s."},
    {"MCMSG_NO_HELPFILE", "Module %s does not have a help file."},
    {"MCMSG_NO_PLUS_CHANNEL", "You may not use a +channel with this command."},
    {"MCMSG_NO_TRIGGER", "$b%s$b does not have an in-channel trigger."},
    {"MCMSG_PUBLIC_DENY", "Public commands in $b%s$b are restricted."},
    {"MCMSG_REMOVED_TRIGGER", "Removed trigger from $b%s$b."},
    {"MCMSG_REQUIRES_JOINABLE", "You must be in %s (or on its userlist) to use this command."},
    {"MCMSG_SERVICE_IN_USE", "$b%s$b is used by the services and cannot be removed."},
    {"MCMSG_SERVICE_INFO", "Commands bound to service $b%s$b:"},
    {"MCMSG_SERVICE_NICK_TAKEN", "The nick $b%s$b is already in use."},
    {"MCMSG_SERVICE_PRIVILEGED", "Service $b%s$b privileged: $b%s$b."},
    {"MCMSG_SERVICE_REMOVED", "Service $b%s$b has been deleted."},
    {"MCMSG_SERVICE_RENAMED", "Service renamed to $b%s$b."},
    {"MCMSG_TOYS_DISABLED", "Toys are disabled in %s."},
    {"MCMSG_UNBIND_PROHIBITED", "It wouldn't be very much fun to unbind the last %s command, now would it?"},
    {"MCMSG_UNKNOWN_COMMAND_2", "Unknown command name %s (relative to service %s)."},
    {"MCMSG_UNKNOWN_FLAG", "Unknown module flag %.*s."},
    {"MCMSG_UNKNOWN_MODULE", "Unknown module %s."},
    {"MCMSG_UNKNOWN_SERVICE", "Unknown service %s."},
    // The operator check's refusal belongs to the account service's texts;
    // registered here too so that the check can answer before it starts.
    {"NSMSG_NO_ACCESS", "Access denied."},
    {nullptr, nullptr},
};

// Declares a handler with the shared command signature, marking every parameter as possibly
// unused.
#define MODCMD_FUNC(NAME) \
    int NAME([[maybe_unused]] irc_user* user, [[maybe_unused]] irc_channel* channel, [[maybe_unused]] unsigned argc, \
             [[maybe_unused]] std::string_view* argv, [[maybe_unused]] modcmd_binding* cmd)

// Null when the binding has no service.
irc_user* bot_of(const modcmd_binding* cmd) { return cmd->service ? cmd->service->bot : nullptr; }

std::string joined(unsigned from, unsigned argc, const std::string_view* argv)
{
    if (from >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + from, argc - from));
}

// The command a binding points at, written module.command, e.g. "modcmd.bind".
std::string module_command_text(const modcmd_binding* b)
{
    return b->command->parent->name + "." + b->command->name;
}

// ---------------------------------------------------------------------------

MODCMD_FUNC(cmd_help)
{
    // All words after the command form the topic, so multi-word topics are kept.
    std::string topic = joined(1, argc, argv);
    // With no words at all the topic is absent rather than empty, which help_for_service treats as
    // the default topic.
    return help_for_service(user, cmd->service, argc > 1 ? std::optional<std::string_view>(topic) : std::nullopt);
}

MODCMD_FUNC(cmd_version)
{
    std::string line = "$b";
    // Package name in bold, release in parentheses, then the build date and time fixed at compile
    // time.
    line.append(VORN_PACKAGE).append("$b (").append(VORN_RELEASE).append("), Built: " __DATE__ ", " __TIME__ ".");
    message_user_type(MSGT_LITERAL, user, bot_of(cmd), line);
    // Adding "arch" as the first argument also sends the revision line.
    if (argc > 1 && fold_equal(argv[1], "arch"))
        message_user_type(MSGT_LITERAL, user, bot_of(cmd), vorn_revision());
    return 1;
}

MODCMD_FUNC(cmd_command)
{
    irc_user* bot = bot_of(cmd);
    // The rest of the line is the name, so names with spaces such as "stats modules" can be
    // inspected.
    std::string name = joined(1, argc, argv);
    modcmd_binding* b = modcmd_resolve(cmd, name);
    if (!b) {
        message_user(user, bot, "MCMSG_UNKNOWN_COMMAND_2", {name, bot->nick()});
        return 0;
    }
    if (!b->alias.empty()) {
        std::string text = module_command_text(b);
        // Alias word 0 is the reference already shown as module.command, so only the words after
        // it are appended.
        for (std::size_t i = 1; i < b->alias.size(); ++i)
            text.append(" ").append(b->alias[i]);
        message_user(user, bot, "MCMSG_COMMAND_ALIASES", {b->name, text});
    } else {
        message_user(user, bot, "MCMSG_COMMAND_BINDING", {b->name, module_command_text(b)});
    }
    access_account acct;
    bool authed = user_account(user, &acct);
    bool helper = authed && (acct.flags & (ACCOUNT_FLAG_NETWORK_HELPER | ACCOUNT_FLAG_SUPPORT_HELPER));
    // A privileged service's commands can be inspected only by operators; staff-only commands also
    // by network or support helpers.
    if ((b->service && b->service->privileged && !is_oper(user))
        || ((b->effective_flags & MODCMD_REQUIRE_STAFF) && !is_oper(user) && !helper)) {
        message_user(user, bot, "MCMSG_INSPECTION_REFUSED", {b->name});
        return 0;
    }
    // A disabled command gets only the disabled notice, and the call still counts as a success.
    if (b->effective_flags & MODCMD_DISABLED) {
        message_user(user, bot, "MSG_COMMAND_DISABLED", {b->name});
        return 1;
    }
    // Collects requirements that an earlier line already implies, so later checks skip them
    // instead of repeating them.
    std::uint32_t shown = 0;
    bool any = false;
    std::uint32_t flags = b->effective_flags;
    if (b->min_opserv_level) {
        message_user(user, bot, "MCMSG_NEED_RUVUZO_LEVEL", {b->min_opserv_level});
        // An oper level implies being an operator and authenticated, so those lines are not
        // printed again.
        shown |= MODCMD_REQUIRE_STAFF_OPER | MODCMD_REQUIRE_AUTHED;
        any = true;
    }
    if (b->min_channel_access) {
        message_user(user, bot, "MCMSG_NEED_CHANSERV_LEVEL", {b->min_channel_access});
        shown |= MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_CHANNEL | MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_CHANUSER;
        any = true;
    }
    if (b->req_account_flags) {
        message_user(user, bot, "MCMSG_NEED_ACCOUNT_FLAGS", {account_flag_letters(b->req_account_flags)});
        shown |= MODCMD_REQUIRE_AUTHED;
        any = true;
    }
    // Nothing required and no flags at all gives the single "anyone may use" line.
    if (!any && !flags) {
        message_user(user, bot, "MCMSG_NEED_NOTHING", {b->name});
        return 1;
    }
    if (flags & MODCMD_REQUIRE_HELPING) {
        message_user(user, bot, "MCMSG_MUST_BE_HELPING");
        shown |= MODCMD_REQUIRE_STAFF | MODCMD_REQUIRE_AUTHED;
    }
    // Staff bits already covered are dropped before choosing a line.
    if (unsigned staff = (flags & MODCMD_REQUIRE_STAFF) & ~shown) {
        // Oper adds 1, network helper 2, support helper 4; e.g. oper and network helper give 3,
        // which picks the helper-or-oper line.
        unsigned combo = ((staff & MODCMD_REQUIRE_STAFF_OPER) ? 1 : 0) | ((staff & MODCMD_REQUIRE_STAFF_NETHELPER) ? 2 : 0)
            | ((staff & MODCMD_REQUIRE_STAFF_SHELPER) ? 4 : 0);
        static const char* const keys[] = {
            nullptr,
            "MCMSG_NEED_STAFF_OPER",
            "MCMSG_NEED_STAFF_NETHELPER",
            "MCMSG_NEED_STAFF_NETHELPER_OR_OPER",
            "MCMSG_NEED_STAFF_SHELPER",
            "MCMSG_NEED_STAFF_SHELPER_OR_OPER",
            "MCMSG_NEED_STAFF_HELPER",
            "MCMSG_NEED_STAFF_ACCESS",
        };
        message_user(user, bot, keys[combo]);
        shown |= MODCMD_REQUIRE_STAFF | MODCMD_REQUIRE_AUTHED;
    }
    // From here on each line is printed only if nothing before already implied it, and each one
    // marks what it implies in turn.
    if ((flags & MODCMD_REQUIRE_JOINABLE) && !(shown & MODCMD_REQUIRE_JOINABLE)) {
        message_user(user, bot, "MCMSG_NEED_JOINABLE");
        shown |= MODCMD_REQUIRE_CHANUSER;
    }
    if ((flags & MODCMD_REQUIRE_CHANUSER) && !(shown & MODCMD_REQUIRE_CHANUSER)) {
        // Commands that ignore channel suspension get a text that says so.
        message_user(user, bot, (flags & MODCMD_IGNORE_CSUSPEND) ? "MCMSG_NEED_CHANUSER_CSUSPENDABLE" : "MCMSG_NEED_CHANUSER");
        shown |= MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_CHANNEL | MODCMD_REQUIRE_AUTHED;
    }
    if ((flags & MODCMD_REQUIRE_REGCHAN) && !(shown & MODCMD_REQUIRE_REGCHAN)) {
        message_user(user, bot, "MCMSG_NEED_REGCHAN");
        shown |= MODCMD_REQUIRE_CHANNEL;
    }
    if ((flags & MODCMD_REQUIRE_CHANNEL) && !(shown & MODCMD_REQUIRE_CHANNEL))
        message_user(user, bot, "MCMSG_NEED_CHANNEL");
    if ((flags & MODCMD_REQUIRE_AUTHED) && !(shown & MODCMD_REQUIRE_AUTHED))
        message_user(user, bot, "MCMSG_NEED_AUTHED");
    if (flags & MODCMD_TOY)
        message_user(user, bot, "MCMSG_IS_TOY", {b->name});
    if (flags & MODCMD_REQUIRE_QUALIFIED) {
        // A binding without a service shows a fixed placeholder bot name in the example.
        std::string_view nick = b->service ? b->service->bot->nick() : std::string_view("SomeBot");
        message_user(user, bot, "MCMSG_MUST_QUALIFY", {nick, b->name, nick});
    }
    message_user(user, bot, "MCMSG_END_REQUIREMENTS", {b->name});
    return 1;
}

MODCMD_FUNC(cmd_showcommands)
{
    irc_user* bot = bot_of(cmd);
    // Defaults used when no limits are given: oper level 1000 and channel access 500.
    unsigned max_opserv = 1000, max_chanserv = 500;
    for (unsigned i = 1; i < argc; ++i) {
        // An argument starting with a digit sets the oper level limit; any other argument is read
        // as a channel access level name.
        if (!argv[i].empty() && argv[i][0] >= '0' && argv[i][0] <= '9') {
            unsigned long v = 0;
            for (char c : argv[i]) {
                // Reading stops at the first non-digit or once the value passes 100000: "1234567"
                // stops after 123456 and uses that.
                if (c < '0' || c > '9' || v > 100000)
                    break;
                v = v * 10 + unsigned(c - '0');
            }
            max_opserv = unsigned(v);
        } else {
            // access_level_from_name gets UL_OWNER as its second argument.
            max_chanserv = unsigned(access_level_from_name(argv[i], int(UL_OWNER)));
        }
    }
    std::vector<modcmd_binding*> listed;
    bool any_opserv = false, any_chanserv = false;
    for (auto& n : cmd->service->commands) {
        modcmd_binding* b = n.data.get();
        // Names with a space, such as joiner subcommands, are left out of the list.
        if (b->name.find(' ') != std::string::npos)
            continue;
        // Only commands the user could run here are listed.
        if (!modcmd_check_access(user, bot, b, channel, CHECK_QUALIFIED))
            continue;
        // Commands above either limit are hidden.
        if (b->min_opserv_level > max_opserv || b->min_channel_access > max_chanserv)
            continue;
        listed.push_back(b);
        if (b->min_opserv_level)
            any_opserv = true;
        // The access column appears when any listed command needs channel access, helping mode or
        // helper staff, or oper status on an unprivileged service.
        if (b->min_channel_access
            || (b->effective_flags & (MODCMD_REQUIRE_HELPING | MODCMD_REQUIRE_STAFF_NETHELPER | MODCMD_REQUIRE_STAFF_SHELPER))
            || (!cmd->service->privileged && (b->effective_flags & MODCMD_REQUIRE_STAFF_OPER)))
            any_chanserv = true;
    }
    output_table table;
    table.flags = TBL_MULTI_ROW | TBL_REPEAT_HEADER;
    std::vector<std::string> header{"Command"};
    if (any_opserv)
        header.emplace_back("RuVuzo Level");
    if (any_chanserv)
        header.emplace_back("ChanServ Access");
    // Column count follows the header, one to three columns.
    table.width = std::uint8_t(header.size());
    table.contents.push_back(std::move(header));
    for (modcmd_binding* b : listed) {
        std::vector<std::string> row{b->name};
        if (any_opserv)
            row.push_back(std::to_string(b->min_opserv_level));
        if (any_chanserv) {
            std::uint32_t f = b->effective_flags;
            // The access column shows the first matching requirement, in this order; oper is named
            // only on unprivileged services, otherwise the numeric channel access is shown.
            if (f & MODCMD_REQUIRE_HELPING)
                row.emplace_back("helping");
            else if ((f & MODCMD_REQUIRE_STAFF_OPER) && !cmd->service->privileged)
                row.emplace_back("oper");
            else if (f & MODCMD_REQUIRE_STAFF_NETHELPER)
                row.emplace_back("net.helper");
            else if (f & MODCMD_REQUIRE_STAFF)
                row.emplace_back("staff");
            else
                row.push_back(std::to_string(b->min_channel_access));
        }
        table.contents.push_back(std::move(row));
    }
    table_send(bot, user->nick(), 0, nullptr, table);
    return 1;
}

MODCMD_FUNC(cmd_joiner)
{
    irc_user* bot = bot_of(cmd);
    // Without a subcommand the names bound under this joiner are listed, matched
    // case-insensitively by the "name " prefix; the call counts as unsuccessful.
    if (argc < 2) {
        std::string list;
        std::string prefix = cmd->name + " ";
        for (auto& n : cmd->service->commands) {
            std::string_view key = n.key;
            // A key that is only the prefix, with nothing after it, is not listed.
            if (key.size() > prefix.size() && fold_equal(key.substr(0, prefix.size()), prefix)) {
                if (!list.empty())
                    list += ", ";
                list += key;
            }
        }
        message_user(user, bot, "MCMSG_JOINER_CHOICES", {cmd->name, list});
        return 0;
    }
    // The combined name must fit one word of a dispatch; longer input is
    // refused rather than cut into another command's name.
    if (cmd->name.size() + 1 + argv[1].size() > 511) {
        message_user(user, bot, "MSG_COMMAND_UNKNOWN", {argv[1]});
        return 0;
    }
    // The joined name becomes the first word of a new dispatch, such as "stats" plus "modules"
    // giving "stats modules".
    std::string combined = cmd->name + " " + std::string(argv[1]);
    std::string_view words[MODCMD_MAX_ARGS];
    unsigned n = 0;
    words[n++] = combined;
    // Words past MODCMD_MAX_ARGS are dropped.
    for (unsigned i = 2; i < argc && n < MODCMD_MAX_ARGS; ++i)
        words[n++] = argv[i];
    // The subcommand reports for itself; the joiner returns 0 whatever the result.
    modcmd_dispatch(user, cmd->service, channel, n, words, false);
    return 0;
}

void send_modules_table(irc_user* user, irc_user* bot)
{
    output_table table;
    // One row per module with its command count and help file, "(none)" when it has none.
    table.flags = TBL_RIGHT_ALIGN;
    table.width = 3;
    table.contents.push_back({"Module", "Commands", "Helpfile"});
    for (auto& n : modcmd_modules()) {
        modcmd_module* m = n.data.get();
        table.contents.push_back({m->name, std::to_string(m->commands.size()),
                                  m->helpfile_name.empty() ? std::string("(none)") : m->helpfile_name});
    }
    table_send(bot, user->nick(), 0, nullptr, table);
}

MODCMD_FUNC(cmd_stats_modules)
{
    irc_user* bot = bot_of(cmd);
    if (argc < 2) {
        send_modules_table(user, bot);
        return 1;
    }
    // With a module name, its commands are listed with minimum argument count and bind count.
    modcmd_module* m = modcmd_find_module(argv[1]);
    if (!m) {
        message_user(user, bot, "MCMSG_UNKNOWN_MODULE", {argv[1]});
        return 0;
    }
    message_user(user, bot, "MCMSG_MODULE_INFO", {m->name});
    output_table table;
    table.width = 3;
    table.contents.push_back({"Command", "Min. Args", "Bind Count"});
    for (auto& n : m->commands)
        table.contents.push_back({n.data->name, std::to_string(n.data->min_argc), std::to_string(n.data->bind_count)});
    table_send(bot, user->nick(), 0, nullptr, table);
    return 1;
}

MODCMD_FUNC(cmd_stats_services)
{
    irc_user* bot = bot_of(cmd);
    // Without a name every service is listed; an empty trigger cell means no trigger.
    if (argc < 2) {
        output_table table;
        table.width = 4;
        table.contents.push_back({"Service", "Commands", "Priv'd?", "Trigger"});
        for (auto& n : modcmd_services()) {
            modcmd_service* s = n.data.get();
            table.contents.push_back({std::string(s->bot->nick()), std::to_string(s->commands.size()),
                                      s->privileged ? "yes" : "no",
                                      s->trigger ? std::string(1, s->trigger) : std::string()});
        }
        table_send(bot, user->nick(), 0, nullptr, table);
        return 1;
    }
    // With a name, every binding of that service is listed with module, command, alias marker and
    // use count.
    modcmd_service* s = modcmd_find_service(argv[1]);
    if (!s) {
        message_user(user, bot, "MCMSG_UNKNOWN_SERVICE", {argv[1]});
        return 0;
    }
    message_user(user, bot, "MCMSG_SERVICE_INFO", {s->bot->nick()});
    output_table table;
    table.width = 5;
    table.contents.push_back({"Command", "Module", "ModCmd", "Alias?", "Uses"});
    for (auto& n : s->commands) {
        modcmd_binding* b = n.data.get();
        table.contents.push_back({b->name, b->command->parent->name, b->command->name, b->alias.empty() ? "no" : "yes",
                                  std::to_string(b->uses)});
    }
    table_send(bot, user->nick(), 0, nullptr, table);
    return 1;
}

MODCMD_FUNC(cmd_timecmd)
{
    // All words after the command are run again as one line through the same service and channel.
    std::string text = joined(1, argc, argv);
    auto start = std::chrono::steady_clock::now();
    modcmd_service_text(user, cmd->service, channel, text, false);
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Labelled with the first word only; microseconds fill six digits, so 2500000 us shows as
    // 2.500000 seconds.
    message_user(user, bot_of(cmd), "MCMSG_COMMAND_TIME",
                 {argv[1], static_cast<long>(elapsed / 1000000), static_cast<unsigned long>(elapsed % 1000000)});
    return 1;
}

// The module's help expansion: "index" (this service's commands) and
// "languages".
void modcmd_expand(std::string_view name, expansion_result& out)
{
    if (fold_equal(name, "index")) {
        // The index lists the commands of whichever bot is replying; with no such bot or service
        // only the header row is produced.
        modcmd_service* service = reply_source_bot ? modcmd_find_service(reply_source_bot->nick()) : nullptr;
        out.type = EXP_TABLE;
        out.table.width = 1;
        out.table.flags = TBL_MULTI_ROW;
        out.table.contents.push_back({"Commands:"});
        if (service)
            for (auto& n : service->commands)
                out.table.contents.push_back({n.data->name});
        return;
    }
    if (fold_equal(name, "languages")) {
        // Language names joined by single spaces.
        out.type = EXP_STRING;
        for (auto& n : all_languages()) {
            if (!out.text.empty())
                out.text += ' ';
            out.text += n.data->name;
        }
        return;
    }
    // Any other name yields an empty string expansion.
    out.type = EXP_STRING;
}

} // namespace

// ---------------------------------------------------------------------------
// Help commands of every service.

int help_for_binding(irc_user* user, irc_user* bot, modcmd_binding* b)
{
    // The alias words are joined with spaces for the help text; an empty string for a plain
    // binding.
    std::string words;
    for (const auto& w : b->alias) {
        if (!words.empty())
            words += ' ';
        words += w;
    }
    // The help comes from the file of the command's own module, looked up under the command's
    // name.
    return send_binding_help(user, bot, b->name, words, b->command->parent->help.get(), b->command->name);
}

int help_for_service(irc_user* user, modcmd_service* service, std::optional<std::string_view> topic)
{
    irc_user* bot = service->bot;
    if (topic) {
        // A topic that is exactly a binding name gets that binding's help first.
        if (auto* b = service->commands.find(*topic))
            return help_for_binding(user, bot, b->get());
    }
    // An absent topic is searched as the empty topic.
    std::string_view wanted = topic ? *topic : std::string_view();
    // Modules are tried in the service's help order, and the first one whose help has the topic
    // answers.
    for (modcmd_module* m : service->modules)
        if (m->help && help_file_has_topic(m->help.get(), wanted))
            return send_help(user, bot, m->help.get(), wanted);
    message_user(user, bot, "MSG_TOPIC_UNKNOWN");
    return 0;
}

void modcmd_register_own_module()
{
    // The message table is registered before the module and its commands are added.
    register_message_table(modcmd_messages);
    modcmd_module* m = modcmd_add_module("modcmd", MAIN_LOG, "modcmd.help", modcmd_expand);
    // bind is kept bound, so its last binding cannot be removed, and needs oper level 800.
    modcmd_add_command(m, "bind", modcmd_cmd_bind, 4, MODCMD_KEEP_BOUND, {{"oper_level", "800"}});
    modcmd_add_command(m, "help", cmd_help, 1, 0, {{"flags", "+nolog"}});
    modcmd_add_command(m, "command", cmd_command, 2, 0, {{"flags", "+nolog"}});
    // modcmd, unbind and helpfiles name bind as their template.
    modcmd_add_command(m, "modcmd", modcmd_cmd_modcmd, 2, MODCMD_KEEP_BOUND, {{"template", "bind"}});
    // god needs an authenticated user and carries the oper and network helper flags.
    modcmd_add_command(m, "god", modcmd_cmd_god, 0, MODCMD_REQUIRE_AUTHED, {{"flags", "+oper,+networkhelper"}});
    modcmd_add_command(m, "readhelp", modcmd_cmd_readhelp, 2, 0, {{"oper_level", "650"}});
    modcmd_add_command(m, "timecmd", cmd_timecmd, 2, 0, {{"oper_level", "1"}});
    modcmd_add_command(m, "unbind", modcmd_cmd_unbind, 3, 0, {{"template", "bind"}});
    modcmd_add_command(m, "joiner", cmd_joiner, 1, 0);
    modcmd_add_command(m, "stats modules", cmd_stats_modules, 1, 0, {{"flags", "+oper"}});
    modcmd_add_command(m, "stats services", cmd_stats_services, 1, 0, {{"flags", "+oper"}});
    modcmd_add_command(m, "showcommands", cmd_showcommands, 1, 0, {{"flags", "+acceptchan"}});
    modcmd_add_command(m, "helpfiles", modcmd_cmd_helpfiles, 2, 0, {{"template", "bind"}});
    modcmd_add_command(m, "service add", modcmd_cmd_service_add, 4, 0, {{"flags", "+oper"}});
    modcmd_add_command(m, "service rename", modcmd_cmd_service_rename, 3, 0, {{"flags", "+oper"}});
    modcmd_add_command(m, "service trigger", modcmd_cmd_service_trigger, 2, 0, {{"flags", "+oper"}});
    modcmd_add_command(m, "service privileged", modcmd_cmd_service_privileged, 2, 0, {{"flags", "+oper"}});
    modcmd_add_command(m, "service remove", modcmd_cmd_service_remove, 2, 0, {{"flags", "+oper"}});
    // dumpmessages needs oper level 1000.
    modcmd_add_command(m, "dumpmessages", modcmd_cmd_dumpmessages, 1, 0, {{"oper_level", "1000"}});
    modcmd_add_command(m, "version", cmd_version, 1, 0);
}
