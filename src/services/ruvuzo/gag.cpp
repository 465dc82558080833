// Gags: the list with its expiry events, the users' gagged marks, GAG,
// UNGAG and STATS GAGS, the "gags" database section and the gag provider.
#include "services/ruvuzo/gag.h"

#include <algorithm>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "core/units.h"
#include "framework/accounts.h"
#include "framework/gags.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/ruvuzo_db.h"
#include "storage/record_db.h"

namespace {

// Newest first; list nodes stay put, so the expiry events hold pointers.
// At namespace scope, not a function-local static: every new user reads it
// (no guard to test), and it outlives the exit routines.
std::list<gag_entry> gag_list;

// Every use of gag_list goes through this accessor.
std::list<gag_entry>& gags() { return gag_list; }

// The gags filed for lookup. A gag whose mask is nick!ident@host with a
// plain host (no wildcard, no escape) can only match a user with that
// host (or fake host, or address text), and can only cover a mask with
// that same plain host: such gags are filed under the folded host, so that
// neither a new user nor a new gag walks every gag (TRACE gag adds one per
// user found). The other gags are few and always tried.
struct gag_index {
    // Keys are plain hosts passed through fold_key; the vectors point into gag_list nodes, and
    // index_remove erases a bucket once it empties.
    std::unordered_map<std::string, std::vector<gag_entry*>> by_host;
    // Gags whose mask has no plain host; for_candidates tries all of them for every user.
    std::vector<gag_entry*> others;
    // Maps each indexed entry back to its list node, so expire_gag, which only gets the raw
    // pointer from its timed event, can erase the node; a pointer missing here names no live gag.
    std::unordered_map<const gag_entry*, std::list<gag_entry>::iterator> where;
};
// Kept in step with gag_list by index_add and index_remove, and reset by gag_cleanup.
gag_index gag_lookup;

// The plain host of a nick!ident@host mask, or nothing.
std::optional<std::string_view> plain_host(std::string_view mask)
{
    // Exactly one '@' is required: "a!b@c@d" gives nothing.
    std::size_t at = mask.find('@');
    if (at == std::string_view::npos || mask.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    // The first '!' must come before the '@', so "a@b!c" gives nothing.
    std::size_t bang = mask.find('!');
    if (bang == std::string_view::npos || bang > at)
        return std::nullopt;
    std::string_view host = mask.substr(at + 1);
    if (host.empty() || host.find_first_of("*?\\") != std::string_view::npos)
        return std::nullopt;
    return host;
}

// A copy with each byte put through fold_char, so hosts that differ only in case share one bucket
// key.
std::string fold_key(std::string_view text)
{
    std::string key(text);
    for (char& c : key)
        c = static_cast<char>(fold_char(static_cast<unsigned char>(c)));
    return key;
}

// The iterator must name a node already in gag_list; the pointer and iterator stored here stay
// valid because list nodes never move.
void index_add(std::list<gag_entry>::iterator it)
{
    gag_entry* g = &*it;
    gag_lookup.where.emplace(g, it);
    // index_remove recomputes this from the mask, so a gag's mask must not change while it is
    // indexed, or removal would search the wrong vector.
    if (auto host = plain_host(g->mask))
        gag_lookup.by_host[fold_key(*host)].push_back(g);
    else
        gag_lookup.others.push_back(g);
}

void index_remove(const gag_entry* g)
{
    gag_lookup.where.erase(g);
    // Erase-remove drops every copy of this pointer from the vector.
    auto drop = [g](std::vector<gag_entry*>& v) { v.erase(std::remove(v.begin(), v.end(), g), v.end()); };
    if (auto host = plain_host(g->mask)) {
        auto bucket = gag_lookup.by_host.find(fold_key(*host));
        if (bucket != gag_lookup.by_host.end()) {
            drop(bucket->second);
            // Empty buckets are erased so that the by_host.empty() shortcut in for_candidates
            // holds.
            if (bucket->second.empty())
                gag_lookup.by_host.erase(bucket);
        }
    } else {
        drop(gag_lookup.others);
    }
}

// Calls fn with every gag that may match the user (a superset of those that
// do) until it returns true; returns whether one did.
template <typename Fn>
bool for_candidates(const irc_user* user, Fn&& fn)
{
    for (gag_entry* g : gag_lookup.others)
        if (fn(g))
            return true;
    // With no plain-host gags there is no bucket to look up, so the address is never formatted.
    if (gag_lookup.by_host.empty())
        return false;
    char address[IP_TEXT_SIZE];
    std::size_t length = ip_format(address, sizeof address, user->address);
    // The host and fake host are folded; the address text is used as ip_format produced it.
    std::string keys[3] = {fold_key(user->host()), fold_key(user->fake_host()), std::string(address, length)};
    for (std::size_t i = 0; i < 3; ++i) {
        // Empty keys are skipped, and so is a fake host that folds equal to the host, so that
        // bucket is not walked twice; when the address text equals a host key, the same gags can
        // still reach fn twice.
        if (keys[i].empty() || (i == 1 && keys[1] == keys[0]))
            continue;
        auto bucket = gag_lookup.by_host.find(keys[i]);
        if (bucket == gag_lookup.by_host.end())
            continue;
        for (gag_entry* g : bucket->second)
            if (fn(g))
                return true;
    }
    return false;
}

// Only gag_check_user consults this; add_gag marks users without it.
bool never_gagged(const irc_user* user) { return is_local_user(user) || is_oper(user) || user->is_dead; }

bool gag_matches(const gag_entry& g, const irc_user* user) { return user_matches_glob(*user, g.mask, MATCH_USENICK); }

void expire_gag(void* data);

// Gags with no expiry never had an event; passing the entry pointer as data cancels only this
// gag's event.
void unschedule(gag_entry* g)
{
    if (g->expires)
        timeq_cancel(0, expire_gag, g, TIMEQ_ANY_TIME);
}

// Takes the gag out and re-tests the users it covered against the rest.
int drop_gag(std::list<gag_entry>::iterator it)
{
    // The covered users are collected while the gag still exists, and only users already carrying
    // the mark are tested.
    std::vector<irc_user*> covered;
    for (irc_user* u : user_dict)
        if ((u->modes & UMODE_GAGGED) && gag_matches(*it, u))
            covered.push_back(u);
    // The event and the index both hold the node's address, so they are cleared before the node is
    // erased.
    unschedule(&*it);
    index_remove(&*it);
    gags().erase(it);
    int freed = 0;
    // Each user is re-tested against the remaining gags; gag_check_user also clears the mark from
    // operators and local users that add_gag marked, so those count as freed even when another gag
    // matches them.
    for (irc_user* u : covered) {
        gag_check_user(u);
        if (!(u->modes & UMODE_GAGGED))
            ++freed;
    }
    return freed;
}

// Does nothing when the pointer is not in the index.
void expire_gag(void* data)
{
    auto found = gag_lookup.where.find(static_cast<const gag_entry*>(data));
    if (found != gag_lookup.where.end())
        drop_gag(found->second);
}

// Puts the gag at the head of the list and schedules its expiry; marks
// nobody.
gag_entry& insert_gag(gag_entry entry)
{
    // The newest gag goes first; begin() is then the new node, which index_add needs.
    gags().push_front(std::move(entry));
    index_add(gags().begin());
    gag_entry& g = gags().front();
    // An expiry of 0 means never, so no event is scheduled.
    if (g.expires)
        timeq_schedule(g.expires, expire_gag, &g);
    return g;
}

// The account name when the user is logged in, otherwise the nick.
std::string_view owner_of(irc_user* user) { return user->account ? std::string_view(user->account->name()) : user->nick(); }

int cmd_gag(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string_view mask = argv[1];
    if (!full_mask_is_valid(mask)) {
        message_user(user, bot, "OSMSG_INVALID_IRCMASK", {mask});
        return 0;
    }
    // The mask is refused when an existing gag already covers it; a new gag that covers older ones
    // is still added, and the older ones stay.
    if (gag_covering(mask)) {
        message_user(user, bot, "OSMSG_REDUNDANT_GAG", {mask});
        return 0;
    }
    std::int64_t duration = 0;
    if (!parse_duration_capped(argv[2], duration)) {
        message_user(user, bot, "MSG_INVALID_DURATION", {argv[2]});
        return 0;
    }
    std::string reason = join_words(std::span<const std::string_view>(argv + 3, argc - 3));
    // A duration of 0 gives an expiry of 0, so the gag never expires.
    unsigned affected = add_gag(mask, owner_of(user), reason, duration ? current_time + duration : 0);
    if (affected)
        message_user(user, bot, "OSMSG_GAG_APPLIED", {mask, affected});
    else
        message_user(user, bot, "OSMSG_GAG_ADDED", {mask});
    return 1;
}

int cmd_ungag(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    int freed = remove_gag(argv[1]);
    // -1 means no gag had that mask; 0 means the gag was removed but nobody was freed.
    if (freed < 0) {
        message_user(user, bot, "OSMSG_GAG_NOT_FOUND", {argv[1]});
        return 0;
    }
    if (freed)
        message_user(user, bot, "OSMSG_UNGAG_APPLIED", {argv[1], freed});
    else
        message_user(user, bot, "OSMSG_UNGAG_ADDED", {argv[1]});
    return 1;
}

int cmd_stats_gags(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (gags().empty()) {
        message_user(user, bot, "OSMSG_NO_GAGS");
        return 1;
    }
    output_table table;
    table.width = 4;
    table.contents.push_back({"Mask", "Owner", "Expires", "Reason"});
    for (const gag_entry& g : gags()) {
        std::string expires = "Never";
        if (g.expires) {
            // The difference is signed: a gag at 1000 seen at 1010 gives -10, which is shown as 0
            // until its event drops it.
            std::int64_t left = std::int64_t(g.expires) - std::int64_t(current_time);
            expires = format_interval(left > 0 ? left : 0, user->account);
        }
        table.contents.push_back({g.mask, g.owner, expires, g.reason});
    }
    table_send(bot, user->nick(), 0, nullptr, table);
    return 1;
}

// The account service's request: a gag made by its bot.
bool provide_gag(irc_user* by, std::string_view mask, std::time_t expires, std::string_view reason)
{
    // An invalid mask is refused; a mask that is already covered still returns true without adding
    // anything, so the caller sees success.
    if (!full_mask_is_valid(mask))
        return false;
    if (!gag_covering(mask))
        add_gag(mask, by ? by->nick() : std::string_view("<unknown>"), reason, expires);
    return true;
}

// The keys given to message_user above; ruvuzo_register_gag_commands registers the table.
const message_entry msgtab[] = {
    {"OSMSG_INVALID_IRCMASK", "$b%s$b is an invalid IRC hostmask."},
    {"OSMSG_REDUNDANT_GAG", "Gag $b%s$b is redundant."},
    {"OSMSG_GAG_APPLIED", "Gagged $b%s$b, affecting %d users."},
    {"OSMSG_GAG_ADDED", "Gagged $b%s$b."},
    {"OSMSG_UNGAG_APPLIED", "Ungagged $b%s$b, affecting %d users."},
    {"OSMSG_UNGAG_ADDED", "Ungagged $b%s$b."},
    {"OSMSG_GAG_NOT_FOUND", "Could not find gag $b%s$b."},
    {"OSMSG_NO_GAGS", "No gags have been set."},
};

} // namespace

// Neither coverage nor never_gagged is checked here: every live user that matches, operators and
// local users included, is marked, and the walk covers all of user_dict.
unsigned add_gag(std::string_view mask, std::string_view owner, std::string_view reason, std::time_t expires)
{
    gag_entry& g = insert_gag(gag_entry{std::string(mask), std::string(owner), std::string(reason), expires});
    unsigned marked = 0;
    for (irc_user* u : user_dict)
        if (!u->is_dead && gag_matches(g, u)) {
            u->modes |= UMODE_GAGGED;
            ++marked;
        }
    return marked;
}

std::size_t add_gags(std::span<const gag_entry> entries)
{
    std::unordered_set<const gag_entry*> added;
    // gag_covering sees the gags this loop has already inserted, so a later entry covered by an
    // earlier one is skipped.
    for (const gag_entry& e : entries)
        if (!gag_covering(e.mask))
            added.insert(&insert_gag(e));
    if (added.empty())
        return 0;
    for (irc_user* u : user_dict) {
        if (u->is_dead)
            continue;
        for_candidates(u, [&](const gag_entry* g) {
            // Gags outside the added set answer false, so the walk goes on until an added gag
            // matches or the candidates run out; marks from older gags are left as they are.
            if (!added.count(g) || !gag_matches(*g, u))
                return false;
            u->modes |= UMODE_GAGGED;
            return true;
        });
    }
    return added.size();
}

// The compare is case-sensitive, and only the first match (the newest gag with that mask) is
// removed.
int remove_gag(std::string_view mask)
{
    auto& list = gags();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->mask == mask)
            return drop_gag(it);
    return -1;
}

// mask_covers(g, mask) == 0 is taken to mean that g covers mask.
const gag_entry* gag_covering(std::string_view mask)
{
    auto host = plain_host(mask);
    // A mask without a plain host is tested against the whole list, newest first.
    if (!host) {
        for (const gag_entry& g : gags())
            if (mask_covers(g.mask, mask) == 0)
                return &g;
        return nullptr;
    }
    // A plain-host mask is tested against the others, then against the bucket of its folded host.
    for (const gag_entry* g : gag_lookup.others)
        if (mask_covers(g->mask, mask) == 0)
            return g;
    auto bucket = gag_lookup.by_host.find(fold_key(*host));
    if (bucket != gag_lookup.by_host.end())
        for (const gag_entry* g : bucket->second)
            if (mask_covers(g->mask, mask) == 0)
                return g;
    return nullptr;
}

void gag_check_user(irc_user* user)
{
    // The mark is cleared first, so a user returning early, or matched by no gag, ends up
    // unmarked.
    user->modes &= ~UMODE_GAGGED;
    if (gags().empty() || never_gagged(user))
        return;
    // The walk stops at the first gag that matches.
    for_candidates(user, [user](const gag_entry* g) {
        if (!gag_matches(*g, user))
            return false;
        user->modes |= UMODE_GAGGED;
        return true;
    });
}

std::size_t count_gags() { return gags().size(); }

void gag_init() { set_gag_provider(provide_gag); }

void gag_cleanup()
{
    // Only a provider that is still this one is removed, so one installed later stays in place.
    if (get_gag_provider() == provide_gag)
        set_gag_provider(nullptr);
    // Events hold node pointers, so they are cancelled before the list is cleared.
    for (gag_entry& g : gags())
        unschedule(&g);
    gags().clear();
    // The index would otherwise keep pointers to the freed nodes.
    gag_lookup = gag_index{};
    for (irc_user* u : user_dict)
        u->modes &= ~UMODE_GAGGED;
}

void ruvuzo_register_gag_commands(modcmd_module* module)
{
    // One option requiring operator flags is shared by all three commands: GAG and UNGAG need
    // level 600, STATS GAGS level 0.
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "gag", cmd_gag, 4, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "ungag", cmd_ungag, 2, 0, {{"level", "600"}, oper});
    modcmd_add_command(module, "stats gags", cmd_stats_gags, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

void gag_db_read(record_stream& in)
{
    // The file lists the newest first; adding each at the head would turn
    // the list around, so they are added oldest first.
    std::vector<gag_entry> read;
    ruvuzo_db_entries(in, [&](const record_entry& rec) {
        std::string mask(rec.key());
        // Records that are not objects, and invalid masks, are logged and skipped.
        if (rec.kind() != RECORD_OBJECT || !full_mask_is_valid(mask)) {
            log_module(OS_LOG, LOG_ERROR, "Skipping bad gag %s.", mask.c_str());
            return;
        }
        gag_entry g{mask, "<unknown>", "", 0};
        if (const record_entry* e = rec.get_string("expires")) {
            // The text goes through parse_duration; a result of 0 or less is kept as
            // never-expiring.
            std::int64_t v = parse_duration(e->text());
            g.expires = v > 0 ? std::time_t(v) : 0;
            // A gag whose time has already passed is dropped without a log.
            if (g.expires && g.expires <= current_time)
                return;
        }
        if (const record_entry* owner = rec.get_string("owner"))
            g.owner = std::string(owner->text());
        if (const record_entry* reason = rec.get_string("reason"))
            g.reason = std::string(reason->text());
        read.push_back(std::move(g));
    });
    // For a file listing A, B, C, the calls add C, then B, then A, and the list ends as A, B, C.
    // No coverage check is made, so duplicates in the file are all kept, and each add_gag marks
    // users.
    for (auto it = read.rbegin(); it != read.rend(); ++it)
        add_gag(it->mask, it->owner, it->reason, it->expires);
}

// Gags are written in list order, newest first, which is the order gag_db_read expects. Owner and
// reason are always written; expires only when it is set.
void gag_db_write(saxdb_context& ctx)
{
    for (const gag_entry& g : gags()) {
        saxdb_start_record(ctx, g.mask, false);
        saxdb_write_string(ctx, "owner", g.owner);
        saxdb_write_string(ctx, "reason", g.reason);
        if (g.expires)
            saxdb_write_int(ctx, "expires", static_cast<unsigned long>(g.expires));
        saxdb_end_record(ctx);
    }
}
