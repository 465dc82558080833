// The database writer's operator commands ("write", "writeall", "stats
// databases") and its help expansion, registered as the module "saxdb".
#include "framework/saxdb_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "core/saxdb.h"

namespace {

using micro_clock = std::chrono::steady_clock;

long long elapsed_us(micro_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(micro_clock::now() - start).count();
}

msg_args seconds_args(std::vector<msg_arg>& store, std::string_view name, long long us)
{
    store.clear();
    if (!name.empty())
        store.emplace_back(name);
    store.emplace_back(static_cast<long>(us / 1000000));
    store.emplace_back(static_cast<unsigned long>(us % 1000000));
    return msg_args(store);
}

int cmd_write(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    int written = 0;
    std::vector<msg_arg> store;
    for (unsigned i = 1; i < argc; ++i) {
        saxdb* db = saxdb_find(argv[i]);
        if (!db) {
            message_user(user, bot, "MSG_DB_UNKNOWN", {argv[i]});
            continue;
        }
        if (db->in_mondo()) {
            message_user(user, bot, "MSG_DB_IS_MONDO", {db->name});
            continue;
        }
        auto start = micro_clock::now();
        if (saxdb_write(db) != SAXDB_WRITE_OK) {
            message_user(user, bot, "MSG_DB_WRITE_ERROR", {db->name});
            continue;
        }
        message_user(user, bot, "MSG_DB_WROTE_DB", seconds_args(store, db->name, elapsed_us(start)));
        ++written;
    }
    return written > 0;
}

// Callers of "writeall" waiting for the background write: answered when it
// is done, unless they (or the bot) left the network meanwhile.
struct writeall_caller {
    std::uint64_t id;
    irc_user* user;
    irc_user* bot;
    micro_clock::time_point start;
};
std::vector<writeall_caller> writeall_callers;
std::uint64_t next_writeall_id = 0;

void forget_writeall_caller(irc_user* gone, irc_user*, std::string_view, void*)
{
    for (writeall_caller& c : writeall_callers)
        if (c.user == gone || c.bot == gone)
            c.user = c.bot = nullptr;
}

// Answers the caller: each database that could not be written is named, as
// by "write"; only a clean run is reported as having written them all.
// Returns the command's result.
int answer_writeall(std::uint64_t id, const std::vector<saxdb*>& failed)
{
    auto it = std::find_if(writeall_callers.begin(), writeall_callers.end(),
                           [id](const writeall_caller& c) { return c.id == id; });
    if (it == writeall_callers.end())
        return 0;
    writeall_caller caller = *it;
    writeall_callers.erase(it);
    if (writeall_callers.empty())
        off_user_removed(forget_writeall_caller);
    if (caller.user && caller.bot) {
        for (saxdb* db : failed)
            message_user(caller.user, caller.bot, "MSG_DB_WRITE_ERROR", {db->name});
        if (failed.empty()) {
            std::vector<msg_arg> store;
            message_user(caller.user, caller.bot, "MSG_DB_WROTE_ALL",
                         seconds_args(store, {}, elapsed_us(caller.start)));
        }
    }
    return failed.empty() ? 1 : 0;
}

// The databases are written by the background writer, so the loop keeps
// serving the link; the answer comes when every file is written and
// renamed (or has failed). The command counts as done once the write is
// under way; a write that could only be made at once counts as by its
// outcome.
int cmd_writeall(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    if (writeall_callers.empty())
        on_user_removed(forget_writeall_caller);
    std::uint64_t id = ++next_writeall_id;
    writeall_callers.push_back(writeall_caller{id, user, cmd->service->bot, micro_clock::now()});
    auto result = std::make_shared<int>(-1);
    saxdb_write_all_in_background(
        [id, result](const std::vector<saxdb*>& failed) { *result = answer_writeall(id, failed); });
    return *result < 0 ? 1 : *result;
}

int cmd_stats_databases(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    const account* acct = user->account;
    output_table table;
    table.width = 5;
    table.contents.push_back({"Database", "Filename/Section", "Interval", "Last Written", "Last Duration"});
    for (saxdb* db : saxdb_list()) {
        std::vector<std::string> row;
        row.push_back(db->name);
        row.push_back(db->in_mondo() ? db->mondo_section : db->filename);
        row.push_back(db->frequency ? format_interval(std::int64_t(db->frequency), acct) : std::string("Never"));
        if (db->last_write) {
            row.push_back(format_interval(current_time - db->last_write, acct));
            row.push_back(format_interval(db->last_duration, acct));
        } else {
            row.emplace_back("Never");
            row.emplace_back("Never");
        }
        table.contents.push_back(std::move(row));
    }
    table_send(cmd->service->bot, user->nick(), 0, nullptr, table);
    return 1;
}

void saxdb_expand(std::string_view name, expansion_result& out)
{
    out.type = EXP_STRING;
    if (fold_equal(name, "dblist"))
        out.text = saxdb_file_names();
}

} // namespace

void saxdb_commands_init()
{
    modcmd_module* m = modcmd_add_module("saxdb", MAIN_LOG, "saxdb.help", saxdb_expand);
    modcmd_add_command(m, "write", cmd_write, 2, MODCMD_REQUIRE_AUTHED, {{"level", "800"}});
    modcmd_add_command(m, "writeall", cmd_writeall, 1, MODCMD_REQUIRE_AUTHED, {{"level", "800"}});
    modcmd_add_command(m, "stats databases", cmd_stats_databases, 1, 0);
}
