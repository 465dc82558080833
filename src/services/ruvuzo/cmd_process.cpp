// The operator service's commands on the process, the link and the
// configuration: DIE, RESTART, RECONNECT, JUMP, REHASH, REOPEN, SETTIME,
// RAW, DUMP, QUERY, SET and LOG; and the module's help expansions
// ("index" and "level <command>").
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "framework/accounts.h"
#include "framework/audit.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/uplinks.h"
#include "services/ruvuzo/ruvuzo.h"
#include "irc/protocol_module.h"

namespace {

// Reply texts by key for the process and configuration commands, registered at the end of
// ruvuzo_register_process_commands.
const message_entry msgtab[] = {
    {"OSMSG_RECONNECTING", "Reconnecting to my uplink."},
    {"OSMSG_CURRENT_UPLINK", "$b%s$b is already the current uplink."},
    {"OSMSG_INVALID_UPLINK", "$b%s$b is not a valid uplink name."},
    {"OSMSG_UPLINK_DISABLED", "$b%s$b is a disabled or unavailable uplink."},
    {"OSMSG_UPLINK_CONNECTING", "Establishing connection with %s (%s:%d)."},
    {"OSMSG_REHASH_COMPLETE", "Completed rehash of configuration database."},
    {"OSMSG_REHASH_FAILED", "Rehash of configuration database failed, previous configuration is intact."},
    {"OSMSG_REOPEN_COMPLETE", "Closed and reopened all log files."},
    {"OSMSG_SETTIME_SUCCESS", "Set time for servers named like $b%s$b."},
    {"OSMSG_LINE_DUMPED", "Raw line sent."},
    {"OSMSG_RAW_PARSE_ERROR", "Error parsing raw line (not dumping to uplink)."},
    {"OSMSG_OPTION_ROOT", "The following keys can be queried:"},
    {"OSMSG_UNKNOWN_OPTION", "$b%s$b has not been set."},
    {"OSMSG_OPTION_IS", "$b%s$b is set to $b%s$b."},
    {"OSMSG_OPTION_KEYS", "$b%s$b contains the following keys:"},
    {"OSMSG_OPTION_LIST", "$b%s$b contains the following values:"},
    {"OSMSG_OPTION_LIST_EMPTY", "Empty list."},
    {"OSMSG_SET_NOT_SET", "$b%s$b does not exist, and cannot be set."},
    {"OSMSG_SET_BAD_TYPE", "$b%s$b is not a string, and cannot be set."},
    {"OSMSG_SET_SUCCESS", "$b%s$b has been set to $b%s$b."},
    {"OSMSG_LOG_SEARCH_RESULTS", "The following log entries were found:"},
};

// Values under a key naming a password are shown only from this level on.
constexpr unsigned QUERY_SECRET_LEVEL = 900;
// Shown in place of a secret value, both for a single string and for each item of a list.
constexpr std::string_view QUERY_MASKED = "********";

irc_user* bot_of(modcmd_binding* cmd) { return cmd->service->bot; }

// Joins argv[first] onward with join_words; the result is empty when first is at or past argc.
std::string words_from(unsigned argc, const std::string_view* argv, unsigned first)
{
    if (first >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + first, argc - first));
}

// --- Process and link ---

int cmd_die(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    // DIE [reason] puts the typed text into the squit reason, as "Disconnected by op1
    // [maintenance]", and also passes it alone as the second argument. quit_services is set only
    // after the squit has been issued.
    std::string text = words_from(argc, argv, 1);
    std::string reason = "Disconnected by " + std::string(user->nick()) + " [" + text + "]";
    squit_services(reason.c_str(), text.c_str());
    quit_services = 1;
    return 1;
}

int cmd_restart(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    // RESTART has no return statement because ruvuzo_restart_process never returns: it replaces
    // the process or exits.
    std::string text = words_from(argc, argv, 1);
    std::string reason = "Restarted by " + std::string(user->nick()) + " [" + text + "]";
    squit_services(reason.c_str(), text.c_str());
    ruvuzo_restart_process();
}

int cmd_reconnect(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // The reply is sent before squit_services drops the link; no uplink is chosen here.
    message_user(user, bot_of(cmd), "OSMSG_RECONNECTING");
    squit_services("Reconnecting.", nullptr);
    return 1;
}

int cmd_jump(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    // JUMP <uplink> takes the name from all remaining words. It compares the name exactly to the
    // current uplink's name first, so naming the current uplink is refused before any lookup.
    std::string name = words_from(argc, argv, 1);
    uplink_entry* current = current_uplink();
    if (current && current->name == name) {
        message_user(user, bot, "OSMSG_CURRENT_UPLINK", {name});
        return 0;
    }
    uplink_entry* target = uplink_find(name);
    if (!target) {
        message_user(user, bot, "OSMSG_INVALID_UPLINK", {name});
        return 0;
    }
    if (target->is_disabled) {
        message_user(user, bot, "OSMSG_UPLINK_DISABLED", {name});
        return 0;
    }
    message_user(user, bot, "OSMSG_UPLINK_CONNECTING", {target->name, target->host, target->port});
    // Choosing another uplink squits the link in use ("Reconnecting.").
    std::string chosen = target->name;
    uplink_select(chosen.c_str());
    return 1;
}

int cmd_rehash(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // REHASH returns 1 even when conf_reread fails; the failure reply states that the previous
    // configuration stays intact.
    if (conf_reread(services_config))
        message_user(user, bot_of(cmd), "OSMSG_REHASH_COMPLETE");
    else
        message_user(user, bot_of(cmd), "OSMSG_REHASH_FAILED");
    return 1;
}

int cmd_reopen(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    log_reopen_all();
    message_user(user, bot_of(cmd), "OSMSG_REOPEN_COMPLETE");
    return 1;
}

int cmd_settime(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    // This protocol has no line that sets a server's clock: nothing is sent.
    std::string_view mask = argc > 1 ? argv[1] : std::string_view("*");
    message_user(user, bot_of(cmd), "OSMSG_SETTIME_SUCCESS", {mask});
    return 1;
}

// RAW and DUMP: the line is parsed as if it had come from the uplink, so
// the network state follows it; DUMP sends it only when it parsed.
int raw_line(irc_user* user, unsigned argc, std::string_view* argv, modcmd_binding* cmd, bool only_if_parsed)
{
    std::string line = words_from(argc, argv, 1);
    // Only the first 511 characters are parsed, and they are parsed from a separate copy.
    // operator_raw still receives the whole line as typed.
    std::string copy = line.substr(0, 511);
    int parsed = parse_line(copy, true);
    // DUMP's refusal still returns 1 and sends nothing.
    if (only_if_parsed && !parsed) {
        message_user(user, bot_of(cmd), "OSMSG_RAW_PARSE_ERROR");
        return 1;
    }
    // RAW reaches this line whether or not the parse succeeded.
    protocol().operator_raw(line);
    message_user(user, bot_of(cmd), "OSMSG_LINE_DUMPED");
    return 1;
}

int cmd_raw(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return raw_line(user, argc, argv, cmd, false);
}

int cmd_dump(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return raw_line(user, argc, argv, cmd, true);
}

// --- Configuration ---

void send_bold_line(irc_user* user, irc_user* bot, std::string_view text)
{
    // With MSGT_LITERAL the format string is passed directly instead of a message key; the text is
    // wrapped in $b markers.
    message_user_type(MSGT_LITERAL, user, bot, "$b%s$b", {text});
}

// QUERY [path] lists the root keys when given no path. Otherwise it looks up the joined path and
// replies according to the node's kind.
int cmd_query(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    if (argc < 2) {
        message_user(user, bot, "OSMSG_OPTION_ROOT");
        struct ctx_t {
            irc_user* user;
            irc_user* bot;
        } ctx{user, bot};
        // conf_enum_root takes a plain callback and a void* context, so user and bot travel in
        // ctx_t. The lambda captures nothing and can therefore convert to a function pointer.
        conf_enum_root(
            [](const std::string& key, record_data&, void* extra) {
                auto* c = static_cast<ctx_t*>(extra);
                send_bold_line(c->user, c->bot, key);
                return 0;
            },
            &ctx);
        return 1;
    }
    std::string path = words_from(argc, argv, 1);
    record_data* node = conf_get_node(path);
    if (!node) {
        message_user(user, bot, "OSMSG_UNKNOWN_OPTION", {path});
        return 0;
    }
    // Only the last path segment is tested, and "password" may appear anywhere in it, in any case.
    // For "uplinks/main/db_Password" the segment is "db_Password", and it counts as secret.
    std::string_view last = path;
    if (std::size_t slash = last.rfind('/'); slash != std::string_view::npos)
        last.remove_prefix(slash + 1);
    // Callers without an account always see the mask. Callers with an account see the value only
    // at level 900 (QUERY_SECRET_LEVEL) or above.
    bool secret = fold_find(last, "password") != std::string_view::npos &&
                  (!user->account || user->account->ruvuzo_level < QUERY_SECRET_LEVEL);
    switch (node->kind) {
    case RECORD_STRING:
        message_user(user, bot, "OSMSG_OPTION_IS", {path, secret ? QUERY_MASKED : std::string_view(node->text)});
        break;
    // An object's keys are listed unmasked, since only values are hidden. When node->object is
    // null, only the header line is sent.
    case RECORD_OBJECT:
        message_user(user, bot, "OSMSG_OPTION_KEYS", {path});
        if (node->object)
            for (auto& entry : *node->object)
                send_bold_line(user, bot, entry.key);
        break;
    case RECORD_STRING_LIST:
        message_user(user, bot, "OSMSG_OPTION_LIST", {path});
        if (node->list.empty())
            message_user(user, bot, "OSMSG_OPTION_LIST_EMPTY");
        for (const std::string& value : node->list)
            send_bold_line(user, bot, secret ? QUERY_MASKED : std::string_view(value));
        break;
    }
    return 1;
}

// SET <path> <value> changes only existing string nodes; lists and objects are refused by their
// kind. Only argv[2] is stored, and later words are not joined.
int cmd_set(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    record_data* node = conf_get_node(argv[1]);
    if (!node) {
        message_user(user, bot, "OSMSG_SET_NOT_SET", {argv[1]});
        return 0;
    }
    if (node->kind != RECORD_STRING) {
        message_user(user, bot, "OSMSG_SET_BAD_TYPE", {argv[1]});
        return 0;
    }
    node->text = std::string(argv[2]);
    // The reload functions run after the assignment, so they read the new text.
    conf_call_reload_funcs();
    message_user(user, bot, "OSMSG_SET_SUCCESS", {argv[1], argv[2]});
    return 1;
}

// --- Audit history ---

struct log_reply_ctx {
    irc_user* user;
    irc_user* bot;
    // Descriptions collected during the walk, in the order log_search reports them, and sent one
    // per line after the walk.
    std::vector<std::string> lines;
};

int cmd_log(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    // LOG <criteria...> passes the whole argv, the command word included, to log_search_create. A
    // nullptr result ends the command with 0.
    auto criteria = log_search_create(bot, user, std::span<const std::string_view>(argv, argc));
    if (!criteria)
        return 0;
    message_user(user, bot, "OSMSG_LOG_SEARCH_RESULTS");
    // The replies are sent after the walk: sending may record entries of
    // its own, which must not happen while the history is walked.
    log_reply_ctx ctx{user, bot, {}};
    unsigned matches = log_search(
        *criteria,
        [](const log_entry& entry, void* extra) {
            static_cast<log_reply_ctx*>(extra)->lines.push_back(entry.default_desc);
        },
        &ctx);
    for (const std::string& line : ctx.lines)
        message_user_type(MSGT_LITERAL, user, bot, "%s", {line});
    if (matches)
        message_user(user, bot, "MSG_MATCH_COUNT", {matches});
    else
        message_user(user, bot, "MSG_NO_MATCHES");
    return 1;
}

} // namespace

// --- Help expansions ---

void ruvuzo_expand(std::string_view name, expansion_result& out)
{
    // Type and text are reset first, so a name that none of the branches below handles expands to
    // an empty string.
    out.type = EXP_STRING;
    out.text.clear();
    // The service used is the one whose bot is replying. When there is no replying bot or no such
    // service, the result stays empty.
    modcmd_service* service = reply_source_bot ? modcmd_find_service(reply_source_bot->nick()) : nullptr;
    if (!service)
        return;
    auto level_text = [](unsigned level) {
        char buf[16];
        // Levels are right-aligned in three characters: 50 becomes " 50" and 900 stays "900".
        std::snprintf(buf, sizeof buf, "%3u", level);
        return std::string(buf);
    };
    if (fold_equal(name, "index")) {
        // A two-column table whose first row is the header, followed by one row per bound command
        // with its min_opserv_level.
        out.type = EXP_TABLE;
        out.table.width = 2;
        out.table.flags = TBL_REPEAT_HEADER | TBL_MULTI_ROW;
        out.table.contents.push_back({"Command", "Level"});
        for (auto& entry : service->commands)
            out.table.contents.push_back({entry.data->name, level_text(entry.data->min_opserv_level)});
        return;
    }
    // For "level <command>" the command name starts at character 6, after "level" and one
    // separator, so "level gline" looks up "gline". A name of six characters or fewer, such as
    // "level ", leaves the text empty, and so does an unknown command.
    if (name.size() >= 5 && fold_equal(name.substr(0, 5), "level")) {
        if (name.size() <= 6)
            return;
        auto* binding = service->commands.find(name.substr(6));
        if (binding)
            out.text = level_text((*binding)->min_opserv_level);
    }
}

[[noreturn]] void ruvuzo_restart_process()
{
    log_module(OS_LOG, LOG_INFO, "Restarting: executing %s.", saved_program_path.c_str());
    // Path and arguments are copied before run_exit_funcs releases the subsystems, so execv works
    // from copies that outlive that step.
    std::string program = saved_program_path;
    std::vector<std::string> args = saved_argv;
    // Every database is written and every subsystem released here.
    run_exit_funcs();
    // execv takes mutable char* pointers, which here point into the copied strings; a null pointer
    // ends the list.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // An empty saved path skips execv and goes straight to the failure report; execv itself
    // returns only on failure.
    if (!program.empty())
        execv(program.c_str(), argv.data());
    // errno is read at once, before the logging call can change it.
    int err = errno;
    // Logging has been shut down with the rest: this reaches standard error.
    log_module(nullptr, LOG_FATAL, "Unable to restart: cannot execute %s: %s", program.c_str(),
               program.empty() ? "no program path" : std::strerror(err));
    _exit(1);   // log_module at fatal does not return; this is for the compiler
}

void ruvuzo_register_process_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    // Levels are 900 for the process, link and configuration commands, 901 for SETTIME, 999 for
    // RAW and DUMP, and 0 for QUERY. Each command also carries the +oper flag.
    modcmd_add_command(module, "die", cmd_die, 2, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "restart", cmd_restart, 2, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "reconnect", cmd_reconnect, 0, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "jump", cmd_jump, 2, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "rehash", cmd_rehash, 0, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "reopen", cmd_reopen, 0, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "settime", cmd_settime, 0, 0, {{"level", "901"}, oper});
    modcmd_add_command(module, "raw", cmd_raw, 2, 0, {{"level", "999"}, oper});
    modcmd_add_command(module, "dump", cmd_dump, 2, 0, {{"level", "999"}, oper});
    modcmd_add_command(module, "query", cmd_query, 0, 0, {{"level", "0"}, oper});
    modcmd_add_command(module, "set", cmd_set, 3, 0, {{"level", "900"}, oper});
    modcmd_add_command(module, "log", cmd_log, 2, 0, {{"level", "900"}, oper});
    register_message_table(msgtab);
}
