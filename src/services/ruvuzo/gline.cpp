// The G-line store: a dictionary by target that owns the records, a heap
// by expiry with one timed event at the earliest expiry, the AKILL/RAKILL
// lines, the search, and the "gline" database.
#include "services/ruvuzo/gline.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "core/units.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/discrim.h"
#include "storage/dict.h"
#include "irc/protocol_module.h"

namespace {

// A three-way compare of expiry times, which orders the heap.
int compare_times(const std::time_t& a, const std::time_t& b) { return a < b ? -1 : a > b ? 1 : 0; }
// The heap calls this whenever it places a record, so heap_slot always gives remove_at the
// record's current position.
void note_slot(gline*& g, std::size_t slot) { g->heap_slot = slot; }

// by_target owns each record through its unique_ptr, and the heap holds non-owning pointers to
// those same records; every record is kept in both.
struct gline_store {
    dict<std::unique_ptr<gline>> by_target;
    binheap<std::time_t, gline*> heap{compare_times, note_slot};
    // Keeps a second gline_init from registering the exit routine twice.
    bool exit_registered = false;
};

gline_store& store()
{
    static gline_store s;
    return s;
}

void expire_glines(void*);

void schedule_expiry()
{
    // At most one event is pending, with null data; it is cancelled and set again at the top's
    // expiry, or left unset when the heap is empty.
    timeq_cancel(0, expire_glines, nullptr, TIMEQ_ANY_TIME);
    std::time_t when = 0;
    gline* first = nullptr;
    store().heap.peek(&when, &first);
    if (first)
        timeq_schedule(when, expire_glines, nullptr);
}

// Takes the record out of the heap and the dictionary (which frees it).
void forget(gline* g)
{
    gline_store& s = store();
    // The record is taken out of the heap first, while it still exists.
    s.heap.remove_at(g->heap_slot);
    // The key is copied because removing the entry frees the record, and with it g->target.
    std::string key = g->target;
    s.by_target.remove(key);
}

void expire_glines(void*)
{
    gline_store& s = store();
    // Every record due by now is removed: with tops at 100, 100 and 200 and the time at 150, both
    // records at 100 go and the next event is set for 200. No removal is sent to the network here.
    for (;;) {
        std::time_t when = 0;
        gline* g = nullptr;
        s.heap.peek(&when, &g);
        if (!g || when > current_time)
            break;
        forget(g);
    }
    schedule_expiry();
}

// Whether the AKILL/RAKILL words of the mask survive the line: both parts
// around its "@" present, none starting with ":" (which would swallow the
// rest of the line) and no space. A mask without "@" is the sender's to
// refuse (a channel G-line, kept but never sent).
bool mask_sendable(std::string_view mask)
{
    std::size_t at = mask.find('@');
    // A mask without '@' counts as sendable.
    if (at == std::string_view::npos)
        return true;
    std::string_view user = mask.substr(0, at), host = mask.substr(at + 1);
    // "*@host" passes; "@host", "u@:x" and "u@h x" fail. The space test only runs when there is an
    // '@'.
    return !user.empty() && !host.empty() && user[0] != ':' && host[0] != ':'
        && mask.find(' ') == std::string_view::npos;
}

void announce(const gline& g)
{
    // The record is kept even though it is never sent.
    if (!mask_sendable(g.target)) {
        log_module(MAIN_LOG, LOG_ERROR, "G-line %s cannot be sent to the network.", g.target.c_str());
        return;
    }
    log_unsupported("add a G-line", protocol().server_ban_add({{}, g.target, g.issuer, g.issued, g.expires, g.reason}));
}

// now + seconds without overflow.
std::time_t time_after(std::int64_t seconds)
{
    // Negative durations expire at once; longer ones are capped at DURATION_MAX, and the sum
    // saturates at INT64_MAX.
    if (seconds < 0)
        seconds = 0;
    if (seconds > DURATION_MAX)
        seconds = DURATION_MAX;
    std::int64_t now = current_time;
    return now > INT64_MAX - seconds ? std::time_t(INT64_MAX) : std::time_t(now + seconds);
}

// A decimal time of the database; big values saturate, anything else is
// nullopt.
std::optional<std::time_t> read_time(std::string_view text)
{
    std::int64_t v = 0;
    // Only the leading digits are read: "123abc" gives 123, and a leading '+' is unreadable.
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (r.ec == std::errc::result_out_of_range)
        return text.starts_with('-') ? std::time_t(0) : std::time_t(DURATION_MAX);
    if (r.ec != std::errc())
        return std::nullopt;
    return std::time_t(v);
}

void read_gline(const record_entry& rec)
{
    std::string target(rec.key());
    if (rec.kind() != RECORD_OBJECT) {
        log_module(MAIN_LOG, LOG_ERROR, "G-line %s is not an object; skipping it.", target.c_str());
        return;
    }
    const record_entry* reason = rec.get_string("reason");
    if (!reason) {
        log_module(MAIN_LOG, LOG_ERROR, "Missing reason for gline %s", target.c_str());
        return;
    }
    const record_entry* expires_text = rec.get_string("expires");
    std::optional<std::time_t> expires = expires_text ? read_time(expires_text->text()) : std::nullopt;
    if (!expires) {
        log_module(MAIN_LOG, LOG_ERROR, "Missing expiration for gline %s", target.c_str());
        return;
    }
    // An empty target or an expiry already past is skipped without a log.
    if (target.empty() || *expires <= current_time)
        return;
    // An issue time in the future or before the epoch is damage: now.
    std::time_t issued = current_time;
    if (const record_entry* t = rec.get_string("issued"))
        if (auto v = read_time(t->text()); v && *v >= 0 && *v <= current_time)
            issued = *v;
    const record_entry* issuer = rec.get_string("issuer");
    // The stored absolute expiry becomes a duration from now, which time_after adds back, capped
    // at DURATION_MAX. announce_it is false, so loading sends nothing to the network.
    add_gline(issuer ? issuer->text() : std::string_view("<unknown>"), target,
              std::int64_t(*expires) - std::int64_t(current_time), reason->text(), issued, false);
}

} // namespace

void gline_init()
{
    gline_store& s = store();
    // The exit routine is registered only once, but the stream is registered on every call.
    if (!s.exit_registered) {
        register_exit_func(gline_cleanup);
        s.exit_registered = true;
    }
    saxdb_register_stream("gline", gline_db_read, gline_db_write);
}

void gline_cleanup()
{
    gline_store& s = store();
    timeq_cancel(0, expire_glines, nullptr, TIMEQ_ANY_TIME);
    // The heap holds pointers into records that the dictionary owns, so it is emptied before they
    // are freed.
    while (!s.heap.empty())
        s.heap.pop();
    s.by_target.clear();
}

gline* add_gline(std::string_view issuer, std::string_view target, std::int64_t duration,
                 std::string_view reason, std::time_t issued, bool announce_it)
{
    gline_store& s = store();
    gline* earliest = nullptr;
    std::time_t earliest_time = 0;
    // The top is read before any change, so it can be compared with the top afterwards.
    s.heap.peek(&earliest_time, &earliest);

    std::time_t expires = time_after(duration);
    gline* g;
    if (auto* found = s.by_target.find(target)) {
        g = found->get();
        // For an existing target the expiry is only ever extended: a record at 500 asked for 300
        // stays at 500. Its issuer, reason and issue time stay as they were.
        s.heap.remove_at(g->heap_slot);
        if (g->expires < expires)
            g->expires = expires;
    } else {
        auto made = std::make_unique<gline>();
        made->target = std::string(target);
        made->issuer = std::string(issuer);
        made->reason = std::string(reason);
        made->issued = issued;
        made->expires = expires;
        g = made.get();
        std::string key = made->target;
        s.by_target.insert(std::move(key), std::move(made));
    }
    s.heap.insert(g->expires, g);
    // The earliest expiry may have moved either way (a record taken out of
    // the top and put back later): the event follows the heap's top.
    gline* top = nullptr;
    std::time_t top_time = 0;
    s.heap.peek(&top_time, &top);
    // The event is rescheduled when the heap was empty before, or when the earliest time has
    // changed.
    if (!earliest || top_time != earliest_time)
        schedule_expiry();
    // The record's own fields are sent, and after a merge those are the older issuer and reason.
    if (announce_it)
        announce(*g);
    return g;
}

// The removal is sent to the network whether or not a record existed; the result tells whether one
// did.
bool remove_gline(std::string_view target)
{
    gline_store& s = store();
    bool had = false;
    if (auto* found = s.by_target.find(target)) {
        forget(found->get());
        had = true;
    }
    if (had)
        schedule_expiry();
    if (mask_sendable(target))
        log_unsupported("remove a G-line", protocol().server_ban_remove(target));
    else
        log_module(MAIN_LOG, LOG_ERROR, "G-line removal for %.*s cannot be sent to the network.",
                   static_cast<int>(target.size()), target.data());
    return had;
}

gline* find_gline(std::string_view mask)
{
    gline_store& s = store();
    // An exact key wins.
    if (auto* found = s.by_target.find(mask))
        return found->get();
    // Otherwise a plain text (an ident@host or a name) is matched against
    // the targets as patterns. A channel name, or a mask with wildcards of
    // its own, is only ever found exactly.
    if (mask.empty() || mask[0] == '#' || mask[0] == '&' || mask.find_first_of("*?") != std::string_view::npos)
        return nullptr;
    for (auto& n : s.by_target)
        if (glob_match(mask, n.data->target))
            return n.data.get();
    return nullptr;
}

std::size_t count_glines() { return store().by_target.size(); }

std::int64_t block_gline_duration()
{
    // A missing setting gives the default; text that does not parse, or a value of 0 or less, is
    // logged and also gives the default.
    const std::string* text = conf_get_string("services/ruvuzo/block_gline_duration");
    if (!text)
        return BLOCK_GLINE_DURATION_DEFAULT;
    std::int64_t seconds = 0;
    if (!parse_duration_capped(*text, seconds) || seconds <= 0) {
        log_module(MAIN_LOG, LOG_ERROR, "Invalid block_gline_duration %s; using %lld seconds.", text->c_str(),
                   static_cast<long long>(BLOCK_GLINE_DURATION_DEFAULT));
        return BLOCK_GLINE_DURATION_DEFAULT;
    }
    return seconds;
}

gline* gline_user_address(irc_user* user, std::string_view issuer, std::string_view reason, std::int64_t duration)
{
    // An address equal to a default-constructed ip_address gets no G-line.
    if (user->address == ip_address{})
        return nullptr;
    std::string target = "*@" + ip_to_string(user->address);
    std::string default_reason;
    if (reason.empty()) {
        default_reason = "G-line requested by " + std::string(issuer) + ".";
        reason = default_reason;
    }
    // A duration of 0 or less means the configured block duration.
    if (duration <= 0)
        duration = block_gline_duration();
    return add_gline(issuer, target, duration, reason, current_time, true);
}

void resend_glines()
{
    gline_store& s = store();
    // Records are announced in heap-slot order; unsendable ones are only logged.
    for (std::size_t i = 0; i < s.heap.count(); ++i)
        announce(*s.heap.at(i).second);
}

void resend_glines_to_server(std::string_view)
{
    // AKILL cannot be addressed to one server: the lines go to every
    // server, so the named one receives them too.
    resend_glines();
}

bool gline_mask_is_valid(std::string_view mask)
{
    if (mask.empty())
        return false;
    // The mask must be a user@host mask, a channel name, or start with '&'; it must also not start
    // with ':' and must pass mask_sendable.
    if (!user_host_mask_is_valid(mask) && !channel_name_is_valid(mask) && mask[0] != '&')
        return false;
    return mask[0] != ':' && mask_sendable(mask);
}

bool gline_mask_is_stupid(std::string_view mask)
{
    // Masks of at most nine characters made only of these symbols count: "*@*" and "*@*.*" do,
    // "*@*.com" does not.
    return mask.size() <= 9 && mask.find_first_not_of("#&*?@.") == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Searching

std::optional<gline_search_criteria> make_gline_search(irc_user* user, irc_user* bot, unsigned argc,
                                                       const std::string_view* argv)
{
    gline_search_criteria c;
    // A criterion left unset here admits any issue time up to now.
    c.issued_before = current_time;
    criteria_reader in(user, bot, argc, argv);
    std::string_view key;
    while (in.next(key)) {
        std::string_view value;
        if (fold_equal(key, "mask") || fold_equal(key, "host")) {
            // "mask" and "host" are handled alike, and a later one replaces an earlier one along
            // with its relation.
            if (!in.mask_with_relation(key, c.relation, value))
                return std::nullopt;
            if (!user_host_mask_is_valid(value) && !channel_name_is_valid(value)) {
                in.reply("MSG_INVALID_GLINE", value);
                return std::nullopt;
            }
            c.mask = std::string(value);
        } else if (!in.value(key, value)) {
            return std::nullopt;
        } else if (fold_equal(key, "limit")) {
            // "0x10" gives 16; unreadable text gives 0, which lets matches be counted without
            // passing any of them to fn.
            c.limit = criteria_number(value);
        } else if (fold_equal(key, "reason")) {
            c.reason = std::string(value);
        } else if (fold_equal(key, "issuer")) {
            c.issuer = std::string(value);
        } else if (fold_equal(key, "after")) {
            // Matches records expiring at or after now plus the duration.
            c.expires_after = criteria_time_from_now(parse_duration(value));
        } else if (fold_equal(key, "before")) {
            // Matches records issued at or before now minus the duration.
            c.issued_before = criteria_time_from_now(-parse_duration(value));
        } else {
            in.reply("MSG_INVALID_CRITERIA", key);
            return std::nullopt;
        }
    }
    return c;
}

bool gline_matches_search(const gline_search_criteria& c, const gline& g)
{
    // An empty issuer or reason admits all; otherwise the search text is a glob pattern applied to
    // the record's field.
    if (!c.issuer.empty() && !glob_match(g.issuer, c.issuer))
        return false;
    if (!c.reason.empty() && !glob_match(g.reason, c.reason))
        return false;
    if (!c.mask.empty() && !mask_relation_holds(c.relation, c.mask, g.target))
        return false;
    return g.issued <= c.issued_before && g.expires >= c.expires_after;
}

unsigned search_glines(const gline_search_criteria& c, const std::function<void(gline&)>& fn)
{
    gline_store& s = store();
    unsigned count = 0;
    // Records are visited in heap-slot order. Every match is counted, but fn only sees the first
    // limit of them; adding or removing G-lines from fn moves the slots being walked.
    for (std::size_t i = 0; i < s.heap.count(); ++i) {
        gline* g = s.heap.at(i).second;
        if (!gline_matches_search(c, *g))
            continue;
        if (count < c.limit)
            fn(*g);
        ++count;
    }
    return count;
}

// A snapshot in heap-slot order; each pointer holds only until its record is removed.
std::vector<const gline*> gline_list()
{
    gline_store& s = store();
    std::vector<const gline*> out;
    out.reserve(s.heap.count());
    for (std::size_t i = 0; i < s.heap.count(); ++i)
        out.push_back(s.heap.at(i).second);
    return out;
}

// ---------------------------------------------------------------------------
// The "gline" database

int gline_db_read(record_stream& in)
{
    // Every record goes through read_gline, and the result is 1 however many are skipped.
    while (in.next())
        read_gline(in.read());
    return 1;
}

int gline_db_write(saxdb_context& ctx)
{
    for (const gline* g : gline_list()) {
        saxdb_start_record(ctx, g->target, false);
        // Both times are written as absolute decimal values, which read_time reads back.
        saxdb_write_int(ctx, "expires", static_cast<unsigned long>(g->expires));
        saxdb_write_int(ctx, "issued", static_cast<unsigned long>(g->issued));
        saxdb_write_string(ctx, "reason", g->reason);
        saxdb_write_string(ctx, "issuer", g->issuer);
        saxdb_end_record(ctx);
    }
    return 0;
}
