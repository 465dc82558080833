// The operator service's statistics on the network and the process: STATS
// LINKS, MAX, NETWORK, NETWORK2, TIMEQ, UPLINK and UPTIME.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/times.h>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/uplinks.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/ruvuzo.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

// Format strings looked up by key in message_user. The order of each call's argument list must
// follow the placeholders. For example, OSMSG_LINKS_SERVER takes the tree prefix, the server name,
// the client count and the description, in that order.
const message_entry msgtab[] = {
    {"OSMSG_LINKS_SERVER", "%s%s (%u clients; %s)"},
    {"OSMSG_MAX_CLIENTS", "Max clients: %d at %s"},
    {"OSMSG_NETWORK_INFO", "Total users: %d (%d invisible, %d opers)"},
    {"OSMSG_TIMEQ_INFO", "%u events in timeq; next in %lu seconds."},
    {"OSMSG_UPLINK_START", "Uplink $b%s$b:"},
    {"OSMSG_UPLINK_ADDRESS", "Address: %s:%d"},
    {"OSMSG_UPTIME_STATS", "Uptime: %s (%u lines processed, CPU time %.2fu/%.2fs)"},
};

irc_user* bot_of(modcmd_binding* cmd) { return cmd->service->bot; }

// The tree from the services server down, depth first. Each level's prefix
// tells whether more siblings follow at that level ("| " or "  ") and,
// for the server's own level, whether it is the last child ("`-") or not
// ("|-"). An explicit stack keeps a deep chain from exhausting ours.
void send_links(irc_user* user, irc_user* bot)
{
    // Without a services server nothing is sent, not even the root line.
    if (!services_server)
        return;
    // One frame per server whose children are still being listed. next indexes the next child to
    // print, so popping back to a parent resumes at its following child.
    struct frame {
        const irc_server* server;
        std::string prefix;   // the prefix of the server's children
        std::size_t next = 0;
    };
    // The root line is sent with an empty prefix, and its children start from an empty prefix too.
    message_user(user, bot, "OSMSG_LINKS_SERVER",
                 {std::string_view(), services_server->name, services_server->user_count, services_server->description});
    std::vector<frame> stack{{services_server, std::string()}};
    while (!stack.empty()) {
        // The reference is taken again on every pass. The pushed frame's prefix is built from
        // f.prefix before push_back runs, and f is not used after the push.
        frame& f = stack.back();
        // All children are printed, so the frame is dropped and the loop continues with the
        // parent's next child.
        if (f.next >= f.server->children.size()) {
            stack.pop_back();
            continue;
        }
        const irc_server* child = f.server->children[f.next++];
        // Taken after the increment: with three children, the third gives next == 3 == size, so it
        // gets "`-".
        bool last = f.next == f.server->children.size();
        // For example, a parent frame whose prefix is "| ", printing a child that is not last,
        // gives "| |-".
        std::string prefix = f.prefix + (last ? "`-" : "|-");
        message_user(user, bot, "OSMSG_LINKS_SERVER", {prefix, child->name, child->user_count, child->description});
        // The services server's uplink is also its child; its own children
        // are walked there, never the services server again.
        if (child != services_server)
            stack.push_back({child, f.prefix + (last ? "  " : "| ")});
    }
}

// The channel and argument parameters are unused; 1 reports success.
int cmd_stats_links(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    send_links(user, bot_of(cmd));
    return 1;
}

// Local time in an asctime-like layout without the trailing newline. If localtime_r or strftime
// fails, the raw seconds count is returned as decimal text instead.
std::string asctime_text(std::time_t when)
{
    struct tm tm;
    char buf[64];
    if (localtime_r(&when, &tm) && std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm) > 0)
        return buf;
    return std::to_string(static_cast<long long>(when));
}

int cmd_stats_max(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // The peak count and its time also come from the database, through max_clients_db_read.
    message_user(user, bot_of(cmd), "OSMSG_MAX_CLIENTS", {max_users_seen, asctime_text(max_users_time)});
    return 1;
}

// Servers in name order (the server table keeps none).
std::vector<const irc_server*> servers_by_name()
{
    // The dictionary's pointers are copied and sorted by case-folded name, so both NETWORK tables
    // list servers in the same order.
    std::vector<const irc_server*> out;
    for (const irc_server* s : server_dict)
        out.push_back(s);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return fold_compare(a->name, b->name) < 0; });
    return out;
}

int cmd_stats_network(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    std::size_t total = user_dict.size();
    // The total comes from user_dict's size; the invisible and oper figures come from their own
    // global counters.
    message_user(user, bot, "OSMSG_NETWORK_INFO", {total, invisible_count, oper_list.size()});
    output_table table;
    table.width = 3;
    table.flags = TBL_KEEP_CONTENTS;
    table.contents.push_back({"Server Name", "Clients", "Load"});
    for (const irc_server* s : servers_by_name()) {
        char load[32];
        // With zero users the share is 0, which avoids dividing by zero. For example, 100 of 300
        // users gives 33.33…, and "%3.3g%%" prints it as "33.3%".
        double share = total ? double(s->user_count) / double(total) * 100.0 : 0.0;
        std::snprintf(load, sizeof load, "%3.3g%%", share);
        table.contents.push_back({s->name, std::to_string(s->user_count), load});
    }
    table_send(bot, user->nick(), 0, nullptr, table);
    return 1;
}

int cmd_stats_network2(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    output_table table;
    table.width = 3;
    table.flags = TBL_KEEP_CONTENTS;
    table.contents.push_back({"Server Name", "Numeric", "Link Time"});
    for (const irc_server* s : servers_by_name()) {
        // Signed 64-bit subtraction keeps a link time later than current_time negative instead of
        // wrapping. The interval is formatted for the caller's account.
        std::string linked = format_interval(std::int64_t(current_time) - std::int64_t(s->link_time), user->account);
        if (s->bursting)
            linked += " Bursting";
        table.contents.push_back({s->name, "", linked});
    }
    table_send(bot_of(cmd), user->nick(), 0, nullptr, table);
    return 1;
}

int cmd_stats_timeq(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    std::size_t count = timeq_count();
    // An empty queue has no next event: 0.
    unsigned long next = 0;
    if (count) {
        std::time_t when = timeq_next_time();
        // An overdue event clamps to 0 instead of wrapping the unsigned value. For example, when =
        // current_time - 5 gives 0.
        next = when > current_time ? static_cast<unsigned long>(when - current_time) : 0;
    }
    message_user(user, bot_of(cmd), "OSMSG_TIMEQ_INFO", {count, next});
    return 1;
}

int cmd_stats_uplink(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    uplink_entry* up = current_uplink();
    // Without a current uplink the command fails silently, with no reply.
    if (!up)
        return 0;
    message_user(user, bot_of(cmd), "OSMSG_UPLINK_START", {up->name});
    message_user(user, bot_of(cmd), "OSMSG_UPLINK_ADDRESS", {up->host, up->port});
    return 1;
}

// The tick rate is queried once and cached in the static. On failure the error is logged and the
// fixed fallback is cached, so the log line appears only on the first call.
long clock_ticks()
{
    static long rate = 0;
    if (!rate) {
        rate = sysconf(_SC_CLK_TCK);
        if (rate <= 0) {
            log_module(OS_LOG, LOG_ERROR,
                       "Unable to query sysconf(_SC_CLK_TCK), output of 'stats uptime' will be wrong");
            rate = 128;
        }
    }
    return rate;
}

int cmd_stats_uptime(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // Converts tick counts to seconds: 250 user ticks at 100 per second gives 2.50.
    double rate = double(clock_ticks());
    struct tms t {};
    // The return value is ignored. t is zero-initialised, so a failed call reports 0.00 for both
    // figures.
    times(&t);
    // The uptime uses the wall clock from std::time rather than current_time.
    std::string up = format_interval(std::int64_t(std::time(nullptr)) - std::int64_t(boot_time), user->account);
    message_user(user, bot_of(cmd), "OSMSG_UPTIME_STATS",
                 {up, uplink_lines_processed(), double(t.tms_utime) / rate, double(t.tms_stime) / rate});
    return 1;
}

} // namespace

void ruvuzo_register_stats_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    const std::pair<const char*, modcmd_func> stats[] = {
        {"stats links", cmd_stats_links},     {"stats max", cmd_stats_max},       {"stats network", cmd_stats_network},
        {"stats network2", cmd_stats_network2}, {"stats timeq", cmd_stats_timeq}, {"stats uplink", cmd_stats_uplink},
        {"stats uptime", cmd_stats_uptime},
    };
    // Every stats subcommand takes no minimum arguments and the same level-0, +oper options.
    for (auto [name, func] : stats)
        modcmd_add_command(module, name, func, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

// The highest user count survives restarts in the "max_clients" section.
void max_clients_db_read(const record_entry& section)
{
    // Both values are read as strings. A missing or unparsable "max" leaves the in-memory peak
    // untouched.
    const record_entry* max = section.get_string("max");
    const record_entry* when = section.get_string("time");
    if (!max)
        return;
    unsigned long long count = 0, time = 0;
    auto parse = [](std::string_view text, unsigned long long& out) {
        // Only r.ec is checked, so trailing text is ignored ("12x" reads as 12). A leading '-'
        // fails, because the target is unsigned.
        auto r = std::from_chars(text.data(), text.data() + text.size(), out);
        return r.ec == std::errc();
    };
    // Counts above the 32-bit range are rejected, because the value is narrowed to std::uint32_t
    // below.
    if (!parse(max->text(), count) || count > 0xFFFFFFFFull)
        return;
    if (when && !parse(when->text(), time))
        time = 0;
    // The loaded peak only ever raises the in-memory one. A stored count at or below the current
    // peak changes neither the count nor its time.
    if (count > max_users_seen) {
        max_users_seen = std::uint32_t(count);
        max_users_time = std::time_t(time);
    }
}

void max_clients_db_write(saxdb_context& ctx)
{
    saxdb_write_int(ctx, "max", max_users_seen);
    saxdb_write_int(ctx, "time", static_cast<unsigned long>(max_users_time));
}
