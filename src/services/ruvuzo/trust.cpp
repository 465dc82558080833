// Trusted hosts: the store with its expiry events, the trust commands and
// the "trusted" database section.
#include "services/ruvuzo/trust.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "core/units.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/ruvuzo_db.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

// A function-local static map that owns every trusted host, keyed by address under case-folded
// ordering; pointers handed out stay valid until the entry is erased.
std::map<std::string, std::unique_ptr<trusted_host>, fold_less>& trusts()
{
    static std::map<std::string, std::unique_ptr<trusted_host>, fold_less> m;
    return m;
}

void expire_trust(void* data)
{
    auto* t = static_cast<trusted_host*>(data);
    auto& m = trusts();
    auto it = m.find(t->address);
    // The entry is erased only if the map still holds this very object, so an event left over for
    // an entry already replaced or removed does nothing.
    if (it != m.end() && it->second.get() == t)
        m.erase(it);
}

void unschedule(trusted_host* t)
{
    // An expiry of 0 means "never", and no event was scheduled for it; the cancel matches this
    // function and this pointer at any time.
    if (t->expires)
        timeq_cancel(0, expire_trust, t, TIMEQ_ANY_TIME);
}

void schedule(trusted_host* t)
{
    if (t->expires)
        timeq_schedule(t->expires, expire_trust, t);
}

std::string_view issuer_of(irc_user* user)
{
    // The issuer recorded is the account name when the user is logged in, otherwise the current
    // nick.
    return user->account ? std::string_view(user->account->name()) : user->nick();
}

// The limit (word 2) and duration (word 3) of ADDTRUST and EDITTRUST. The
// limit is a decimal number, 0 only where allowed; the duration is "0"
// (never) or a non-zero span within the cap. Refusals are answered.
bool limit_and_duration(irc_user* user, irc_user* bot, const std::string_view* argv, bool zero_limit,
                        unsigned long& limit, std::int64_t& duration)
{
    std::string_view number = argv[2];
    // The limit must be 1 to 18 decimal digits, which keeps its value below 10^18. Without
    // zero_limit an all-zero text such as "0" or "00" is refused, so EDITTRUST needs a positive
    // limit, while ADDTRUST "0" stores limit 0, shown as "no limit".
    if (number.empty() || number.size() > 18 || number.find_first_not_of("0123456789") != std::string_view::npos
        || (!zero_limit && number.find_first_not_of('0') == std::string_view::npos)) {
        message_user(user, bot, "OSMSG_BAD_NUMBER", {number});
        return false;
    }
    limit = std::stoul(std::string(number));
    duration = 0;
    // "0" means the trust never expires; any other text must parse within the cap to a positive
    // span.
    if (argv[3] == "0")
        return true;
    if (!parse_duration_capped(argv[3], duration) || duration <= 0) {
        message_user(user, bot, "MSG_INVALID_DURATION", {argv[3]});
        return false;
    }
    return true;
}

int cmd_addtrust(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string key = trust_address_key(argv[1]);
    // An empty key means the argument is not a single IP address.
    if (key.empty()) {
        message_user(user, bot, "OSMSG_BAD_IP", {argv[1]});
        return 0;
    }
    // An existing trust is refused here, although add_trusted_host would otherwise replace it.
    if (find_trusted_host(key)) {
        message_user(user, bot, "OSMSG_ALREADY_TRUSTED", {key});
        return 0;
    }
    unsigned long limit = 0;
    std::int64_t duration = 0;
    if (!limit_and_duration(user, bot, argv, true, limit, duration))
        return 0;
    std::string reason = join_words(std::span<const std::string_view>(argv + 4, argc - 4));
    // A duration of 0 stores expires 0, a trust that never expires.
    add_trusted_host(key, limit, issuer_of(user), current_time, duration ? current_time + duration : 0, reason);
    message_user(user, bot, "OSMSG_ADDED_TRUSTED");
    return 1;
}

int cmd_deltrust(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    for (unsigned i = 1; i < argc; ++i) {
        std::string key = trust_address_key(argv[i]);
        // An argument that does not parse as an address is looked up as raw text. The reply says
        // "removed" even when no argument matched.
        remove_trusted_host(key.empty() ? std::string(argv[i]) : key);
    }
    message_user(user, cmd->service->bot, "OSMSG_REMOVED_TRUSTED");
    return 1;
}

int cmd_edittrust(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string key = trust_address_key(argv[1]);
    trusted_host* t = find_trusted_host(key.empty() ? std::string(argv[1]) : key);
    if (!t) {
        message_user(user, bot, "OSMSG_NOT_TRUSTED", {argv[1]});
        return 0;
    }
    unsigned long limit = 0;
    std::int64_t duration = 0;
    if (!limit_and_duration(user, bot, argv, false, limit, duration))
        return 0;
    // Cancelled while the old expiry is still set: unschedule tests t->expires, so clearing it
    // first would leave the old event scheduled.
    unschedule(t);
    t->reason = join_words(std::span<const std::string_view>(argv + 4, argc - 4));
    t->issuer = std::string(issuer_of(user));
    t->issued = current_time;
    t->limit = limit;
    t->expires = duration ? current_time + duration : 0;
    schedule(t);
    message_user(user, bot, "OSMSG_UPDATED_TRUSTED", {t->address});
    return 1;
}

void send_trust_line(irc_user* user, irc_user* bot, const trusted_host& t)
{
    const language* lang = user->account ? user->account->lang : nullptr;
    // A limit of 0 is shown as "no limit", an issued time of 0 as "some time" and an expiry of 0
    // as "never"; the intervals use the account's language, or none without an account.
    std::string limit = t.limit ? "limit " + std::to_string(t.limit) : std::string("no limit");
    std::string set = t.issued ? format_interval_in(current_time - t.issued, lang) : std::string("some time");
    std::string expires = t.expires ? format_interval_in(t.expires - current_time, lang) : std::string("never");
    message_user(user, bot, "OSMSG_HOST_IS_TRUSTED",
                 {t.address, limit, set, t.issuer.empty() ? std::string("<unknown>") : t.issuer, expires,
                  t.reason.empty() ? std::string("<unknown>") : t.reason});
}

int cmd_stats_trusted(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // With an argument, only that host is shown; without one, every trust is shown in map order.
    if (argc > 1) {
        std::string key = trust_address_key(argv[1]);
        const trusted_host* t = find_trusted_host(key.empty() ? std::string(argv[1]) : key);
        if (t)
            send_trust_line(user, bot, *t);
        else
            message_user(user, bot, "OSMSG_HOST_NOT_TRUSTED", {argv[1]});
        return 1;
    }
    message_user(user, bot, "OSMSG_TRUSTED_LIST");
    for (const trusted_host* t : trusted_host_list())
        send_trust_line(user, bot, *t);
    return 1;
}

const message_entry msgtab[] = {
    {"OSMSG_ALREADY_TRUSTED", "Host $b%s$b is already trusted (use $bdeltrust$b and then $baddtrust$b to adjust)."},
    {"OSMSG_BAD_IP", "$b%s$b is not a valid IP address"},
    {"OSMSG_BAD_NUMBER", "$b%s$b is not a number"},
    {"OSMSG_ADDED_TRUSTED", "Added trusted hosts to the trusted-hosts list."},
    {"OSMSG_REMOVED_TRUSTED", "Removed trusted hosts from the trusted-hosts list."},
    {"OSMSG_NOT_TRUSTED", "Host $b%s$b is not trusted."},
    {"OSMSG_UPDATED_TRUSTED", "Updated trusted host $b%s$b."},
    {"OSMSG_TRUSTED_LIST", "List of trusted hosts:"},
    {"OSMSG_HOST_IS_TRUSTED", "%s (%s; set %s ago by %s; expires %s: %s)"},
    {"OSMSG_HOST_NOT_TRUSTED", "%s does not have a special trust."},
};

// A time field of the database: a duration text (plain numbers are
// seconds), 0 when absent or negative.
std::time_t db_time(const record_entry& rec, std::string_view key)
{
    const record_entry* e = rec.get_string(key);
    if (!e)
        return 0;
    std::int64_t v = parse_duration(e->text());
    // A zero, negative or unparsable duration is stored as 0, meaning unset.
    return v > 0 ? std::time_t(v) : 0;
}

// A stored limit: decimal, 0 when unreadable or negative.
unsigned long db_limit(std::string_view text)
{
    std::string copy(text);
    // A leading "-" is refused because strtoul would wrap a negative number to a huge limit; other
    // unreadable text gives strtoul's 0.
    if (copy.empty() || copy[0] == '-')
        return 0;
    return std::strtoul(copy.c_str(), nullptr, 10);
}

void read_trust(const record_entry& rec)
{
    std::string key = trust_address_key(rec.key());
    if (key.empty()) {
        std::string raw(rec.key());
        log_module(OS_LOG, LOG_ERROR, "Skipping trusted host %s: not an IP address.", raw.c_str());
        return;
    }
    unsigned long limit = 0;
    std::time_t expires = 0, issued = 0;
    std::string issuer, reason;
    // Two stored forms are accepted: a plain string holding only the limit, or a record with
    // limit, expires, issued, issuer and reason.
    if (rec.kind() == RECORD_STRING) {
        limit = db_limit(rec.text());
    } else if (rec.kind() == RECORD_OBJECT) {
        if (const record_entry* l = rec.get_string("limit"))
            limit = db_limit(l->text());
        expires = db_time(rec, "expires");
        issued = db_time(rec, "issued");
        if (const record_entry* e = rec.get_string("issuer"))
            issuer = std::string(e->text());
        if (const record_entry* e = rec.get_string("reason"))
            reason = std::string(e->text());
    } else {
        log_module(OS_LOG, LOG_ERROR, "Skipping trusted host %s: not a record.", key.c_str());
        return;
    }
    // Trusts whose expiry has already passed are dropped at load rather than added and expired at
    // once.
    if (expires && expires <= current_time)
        return;
    add_trusted_host(key, limit, issuer, issued, expires, reason);
}

} // namespace

std::string trust_address_key(std::string_view text)
{
    ip_address a;
    unsigned prefix = 0;
    // No "/bits": a trust is for one address.
    if (text.empty() || text.find('/') != std::string_view::npos || ip_parse(a, &prefix, text) != text.size()
        || prefix != 128)
        return {};
    return ip_to_string(a);
}

trusted_host* add_trusted_host(std::string_view address, unsigned long limit, std::string_view issuer,
                               std::time_t issued, std::time_t expires, std::string_view reason)
{
    // Any existing entry for the address is removed first, its event cancelled, so a key holds at
    // most one trust and one pending expiry.
    remove_trusted_host(address);
    auto t = std::make_unique<trusted_host>();
    t->address = std::string(address);
    t->limit = limit;
    t->issuer = std::string(issuer);
    t->reason = std::string(reason);
    t->issued = issued;
    t->expires = expires;
    trusted_host* out = t.get();
    trusts().emplace(out->address, std::move(t));
    // The expiry event carries the raw pointer, which the map owns until erase or clear.
    schedule(out);
    return out;
}

trusted_host* find_trusted_host(std::string_view address)
{
    auto& m = trusts();
    auto it = m.find(address);
    return it == m.end() ? nullptr : it->second.get();
}

bool remove_trusted_host(std::string_view address)
{
    auto& m = trusts();
    auto it = m.find(address);
    if (it == m.end())
        return false;
    unschedule(it->second.get());
    m.erase(it);
    return true;
}

std::size_t count_trusted_hosts() { return trusts().size(); }

std::vector<const trusted_host*> trusted_host_list()
{
    std::vector<const trusted_host*> out;
    for (auto& [k, t] : trusts())
        out.push_back(t.get());
    return out;
}

void trust_cleanup()
{
    // Every pending event is cancelled before the objects are freed, so none fires with a dangling
    // pointer.
    for (auto& [k, t] : trusts())
        unschedule(t.get());
    trusts().clear();
}

void ruvuzo_register_trust_commands(modcmd_module* module)
{
    // All four commands require the oper flag; the three that change the list need level 800,
    // while listing needs level 0.
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "addtrust", cmd_addtrust, 5, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "deltrust", cmd_deltrust, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "edittrust", cmd_edittrust, 5, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "stats trusted", cmd_stats_trusted, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

void trust_db_read(record_stream& in) { ruvuzo_db_entries(in, read_trust); }

void trust_db_write(saxdb_context& ctx)
{
    // Written in map order, each field only when non-zero or non-empty; read_trust treats a
    // missing field as 0 or empty, so a write followed by a read gives back the same values.
    for (const trusted_host* t : trusted_host_list()) {
        saxdb_start_record(ctx, t->address, false);
        if (t->limit)
            saxdb_write_int(ctx, "limit", t->limit);
        if (t->expires)
            saxdb_write_int(ctx, "expires", static_cast<unsigned long>(t->expires));
        if (t->issued)
            saxdb_write_int(ctx, "issued", static_cast<unsigned long>(t->issued));
        if (!t->issuer.empty())
            saxdb_write_string(ctx, "issuer", t->issuer);
        if (!t->reason.empty())
            saxdb_write_string(ctx, "reason", t->reason);
        saxdb_end_record(ctx);
    }
}
