// Registrations and what hangs off them: the option tables, access entries
// (in their channel's list and their account's), the access lookups with
// their move to the front, stored bans with their expiry events, presence,
// registration and removal, the merge of two registrations, the
// do-not-register list, and the account-wide operations the account
// service calls (merge, take-over, unregistration, rename).
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

// Each row's default becomes a new registration's starting level in add_registration.
// level_option_by_name looks rows up by their second column, the database name, and the array
// order is the option index used with reg->levels and check_channel_level.
const level_option level_options[NUM_LEVEL_OPTIONS] = {
    {"GiveVoice", "givevoice", "CSMSG_SET_GIVE_VOICE", 100, -1, CHANNEL_OLD_VOICE_ALL, 0},
    {"GiveOps", "giveops", "CSMSG_SET_GIVE_OPS", 200, 2, 0, 0},
    {"EnfOps", "enfops", "CSMSG_SET_ENFOPS", 300, 1, 0, 0},
    {"EnfModes", "enfmodes", "CSMSG_SET_ENFMODES", 200, 3, 0, 0},
    {"EnfTopic", "enftopic", "CSMSG_SET_ENFTOPIC", 200, 4, 0, 0},
    {"PubCmd", "pubcmd", "CSMSG_SET_PUBCMD", 0, 5, 0, 0},
    {"Setters", "setters", "CSMSG_SET_SETTERS", 400, 7, 0, 0},
    {"CtcpUsers", "ctcpusers", "CSMSG_SET_CTCPUSERS", 0, 9, 0, 0},
    {"UserInfo", "userinfo", "CSMSG_SET_USERINFO", 1, -1, CHANNEL_OLD_INFO, 1},
    {"InviteMe", "inviteme", "CSMSG_SET_INVITEME", 1, -1, CHANNEL_OLD_PEON_INVITE, 200},
    {"TopicSnarf", "topicsnarf", "CSMSG_SET_TOPICSNARF", 501, -1, CHANNEL_OLD_TOPIC_SNARF, 1},
};

// Each row lists the letters the option accepts, each with its message; add_registration copies
// the row's default letter into reg->choices at the same index.
const char_option char_options[NUM_CHAR_OPTIONS] = {
    {"Protect", "protect", "CSMSG_SET_PROTECT", 'l', 0,
     {{'a', "CSMSG_PROTECT_ALL"}, {'e', "CSMSG_PROTECT_EQUAL"}, {'l', "CSMSG_PROTECT_LOWER"}, {'n', "CSMSG_PROTECT_NONE"}}},
    {"Toys", "toys", "CSMSG_SET_TOYS", 'p', 6,
     {{'d', "CSMSG_TOYS_DISABLED"}, {'n', "CSMSG_TOYS_PRIVATE"}, {'p', "CSMSG_TOYS_PUBLIC"}}},
    {"TopicRefresh", "topicrefresh", "CSMSG_SET_TOPICREFRESH", 'n', 8,
     {{'n', "CSMSG_TOPICREFRESH_NEVER"}, {'1', "CSMSG_TOPICREFRESH_3_HOURS"}, {'2', "CSMSG_TOPICREFRESH_6_HOURS"},
      {'3', "CSMSG_TOPICREFRESH_12_HOURS"}, {'4', "CSMSG_TOPICREFRESH_24_HOURS"}}},
    {"CtcpReaction", "ctcpreaction", "CSMSG_SET_CTCPREACTION", 't', 10,
     {{'k', "CSMSG_CTCPREACTION_KICK"}, {'b', "CSMSG_CTCPREACTION_KICKBAN"}, {'t', "CSMSG_CTCPREACTION_SHORTBAN"},
      {'T', "CSMSG_CTCPREACTION_LONGBAN"}}},
};

// Case-folded linear search over the database names; -1 when nothing matches, so callers must
// check before indexing level_options.
int level_option_by_name(std::string_view db_name)
{
    for (unsigned i = 0; i < NUM_LEVEL_OPTIONS; ++i)
        if (fold_equal(db_name, level_options[i].db_name))
            return int(i);
    return -1;
}

// Any letter not listed maps to 0, which check_channel_level treats as open to everyone.
std::uint16_t old_option_level(char c)
{
    switch (c) {
    case 'c': return 400;
    case 'm': return 300;
    case 'n': return 501;
    case 'o': return 200;
    case 'p': return 100;
    case 'w': return 500;
    default: return 0;
    }
}

// Unlinks the chain of earlier suspensions one node at a time, so a long history is freed by this
// loop rather than by nested unique_ptr destructors recursing once per node.
chan_suspension::~chan_suspension()
{
    std::unique_ptr<chan_suspension> next = std::move(previous);
    while (next)
        next = std::move(next->previous);
}

// Function-local static, so all module state is built on first use and shared by every caller in
// this file.
chanserv_state& cs_state()
{
    static chanserv_state state;
    return state;
}

void chanserv_staff_notice(const char* format, ...)
{
    // vsnprintf truncates anything longer than 511 characters and always NUL-terminates.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // With no staff notice hook installed, the text goes to the module log instead.
    if (staff_notice_func fn = get_staff_notice())
        fn(chanserv_bot(), buf);
    else
        log_module(CS_LOG, LOG_INFO, "%s", buf);
}

// ---------------------------------------------------------------------------
// Access

constinit record_pool channel_records;

// Info texts live in a side map keyed by the entry's address; has_info skips the map lookup for
// the usual entry without one.
const std::string* chan_user_entry::info() const
{
    if (!has_info)
        return nullptr;
    auto it = cs_state().entry_infos.find(this);
    return it == cs_state().entry_infos.end() ? nullptr : &it->second;
}

// Overwrites any earlier text for this entry.
void chan_user_entry::set_info(std::string text)
{
    cs_state().entry_infos[this] = std::move(text);
    has_info = 1;
}

void chan_user_entry::clear_info()
{
    // The map is touched only when the flag says a text is stored.
    if (has_info)
        cs_state().entry_infos.erase(this);
    has_info = 0;
}

namespace {

bool account_helping(const account* acct) { return acct && (acct->flags & ACCOUNT_FLAG_HELPING); }

// Helpers get one synthetic UL_HELPER entry per account in a shared list, not tied to any channel
// or account list; a hit is spliced to the front so repeat lookups stop early, and a miss creates
// the entry there.
chan_user_entry* helper_entry(account* acct)
{
    auto& helpers = cs_state().helpers;
    for (auto it = helpers.begin(); it != helpers.end(); ++it)
        if (it->account == acct) {
            helpers.splice(helpers.begin(), helpers, it);
            return &helpers.front();
        }
    chan_user_entry& e = helpers.emplace_front();
    e.account = acct;
    e.access = UL_HELPER;
    return &e;
}

void drop_helper_entry(const account* acct)
{
    auto& helpers = cs_state().helpers;
    helpers.remove_if([acct](const chan_user_entry& e) { return e.account == acct; });
}

// Pushes e on the head of the account's doubly linked channel list; e must not already be in
// another account's list.
void link_to_account(chan_user_entry* e, account* acct)
{
    e->account = acct;
    e->prev_in_account = nullptr;
    e->next_in_account = acct->channels;
    if (acct->channels)
        acct->channels->prev_in_account = e;
    acct->channels = e;
}

// A head entry has no prev, so the account's head pointer is advanced instead; the links are
// nulled so a second unlink does nothing.
void unlink_from_account(chan_user_entry* e)
{
    if (e->prev_in_account)
        e->prev_in_account->next_in_account = e->next_in_account;
    else if (e->account && e->account->channels == e)
        e->account->channels = e->next_in_account;
    if (e->next_in_account)
        e->next_in_account->prev_in_account = e->prev_in_account;
    e->prev_in_account = e->next_in_account = nullptr;
}

} // namespace

bool user_is_helping(const irc_user* user) { return user && account_helping(user->account); }

// Suspended entries are skipped unless allow_suspended; a hit is moved to the front of the channel
// list so busy accounts are found sooner next time.
chan_user_entry* find_true_entry(chan_registration* reg, const account* acct, bool allow_suspended)
{
    if (!reg || !acct)
        return nullptr;
    for (chan_user_entry& e : reg->users) {
        if (e.account != acct || (!allow_suspended && (e.flags & USER_SUSPENDED)))
            continue;
        reg->users.move_to_front(&e);
        return &e;
    }
    return nullptr;
}

chan_user_entry* find_channel_access(chan_registration* reg, const account* acct, bool allow_override,
                                     bool allow_suspended)
{
    if (!reg || !acct)
        return nullptr;
    // A helping account gets the helper entry instead of its real one, except on a NODELETE
    // channel when its ruvuzo_level is below the configured nodelete_level.
    if (allow_override && account_helping(acct)
        && !(reg->has(CHANNEL_NODELETE) && acct->ruvuzo_level < cs_conf().nodelete_level))
        return helper_entry(const_cast<account*>(acct));
    return find_true_entry(reg, acct, allow_suspended);
}

bool check_channel_level(irc_channel* channel, irc_user* user, unsigned option, bool allow_override,
                         bool owner_exempt)
{
    if (!channel || !channel->registration || option >= NUM_LEVEL_OPTIONS)
        return false;
    // A level of 0 passes everyone, even users without an account, before any lookup.
    unsigned level = channel->registration->levels[option];
    if (level == 0)
        return true;
    chan_user_entry* e = find_channel_access(channel->registration, user ? user->account : nullptr, allow_override, false);
    if (!e)
        return false;
    // add_chan_user_entry refuses access above UL_OWNER, so for a level above UL_OWNER,
    // owner_exempt is what lets an owner through.
    return e->access >= level || (owner_exempt && level > UL_OWNER && e->access == UL_OWNER);
}

// Walks the account's own list, so the cost follows the account's entries, not the number of
// registrations.
unsigned count_owned(const account* acct)
{
    unsigned n = 0;
    for (const chan_user_entry* e = acct ? acct->channels : nullptr; e; e = e->next_in_account)
        if (e->access == UL_OWNER)
            ++n;
    return n;
}

// Relies on present as last set by scan_presence.
bool master_present(const chan_registration* reg)
{
    for (const chan_user_entry& e : reg->users)
        if (e.present && e.access >= UL_MASTER)
            return true;
    return false;
}

// except_user is ignored, so a user who is leaving can be left out; the first other authed user
// found in the channel marks the entry present and refreshes seen.
void scan_presence(chan_user_entry* entry, irc_user* except_user)
{
    chan_registration* reg = entry->channel;
    entry->present = false;
    // Entries of suspended channels or suspended entries, and registrations without a live
    // channel, stay not present.
    if (reg->has(CHANNEL_SUSPENDED) || (entry->flags & USER_SUSPENDED) || !reg->channel)
        return;
    for (irc_user* u = entry->account->users; u; u = u->next_authed)
        if (u != except_user && find_member(reg->channel, u)) {
            entry->present = true;
            entry->seen = current_time;
            return;
        }
}

// ---------------------------------------------------------------------------
// Entries

namespace {

// The position of an entry in the store (searched from the front of the
// list, where lookups leave the busy ones).
template <class Store>
auto entry_position(Store& entries, const chan_user_entry* entry)
{
    // Walks from the end of the store backwards; move_to_front rotates an entry to that same end,
    // so recently used entries are hit first.
    record_pool::ref r = channel_records.ref_of(entry);
    for (auto it = entries.end(); it != entries.begin();) {
        --it;
        if (*it == r)
            return it;
    }
    return entries.end();
}

} // namespace

void chan_user_list::clear()
{
    // The store owns its entries through refs, so each one is deleted here; no account list is
    // touched, so callers unlink first.
    for (record_pool::ref r : entries_)
        delete entry_of(r);
    entries_.clear();
}

std::unique_ptr<chan_user_entry> chan_user_list::take(const chan_user_entry* entry)
{
    // Returns ownership to the caller, or null when the entry is not in this list.
    auto it = entry_position(entries_, entry);
    if (it == entries_.end())
        return nullptr;
    std::unique_ptr<chan_user_entry> taken(entry_of(*it));
    entries_.erase(it);
    return taken;
}

void chan_user_list::move_to_front(const chan_user_entry* entry)
{
    auto it = entry_position(entries_, entry);
    // Rotation keeps the relative order of all other entries.
    if (it != entries_.end())
        std::rotate(it, it + 1, entries_.end());
}

chan_user_entry* add_chan_user_entry(chan_registration* reg, account* acct, unsigned access, std::time_t seen,
                                     std::optional<std::string_view> info)
{
    // Access above UL_OWNER or a missing registration or account returns null with nothing added.
    if (access > UL_OWNER || !reg || !acct)
        return nullptr;
    chan_user_entry* e = reg->users.push_front(std::make_unique<chan_user_entry>());
    e->channel = reg;
    e->access = std::uint16_t(access);
    e->seen = seen;
    // An empty but present info still stores a text and sets has_info.
    if (info)
        e->set_info(std::string(*info));
    link_to_account(e, acct);
    ++cs_state().entry_count;
    return e;
}

void delete_chan_user_entry(chan_user_entry* entry, bool collect)
{
    // The registration is read before take frees the entry, and the account unlink runs first
    // while the entry is still valid.
    chan_registration* reg = entry->channel;
    unlink_from_account(entry);
    reg->users.take(entry);   // freed here
    --cs_state().entry_count;
    // With collect, a registration left with no entries is removed unless it is NODELETE; merges
    // pass false so neither side is removed mid-merge.
    if (collect && reg->users.empty() && !reg->has(CHANNEL_NODELETE))
        remove_registration(reg, "lost all users.");
}

// ---------------------------------------------------------------------------
// Stored bans

namespace {

void expire_ban(void* data)
{
    auto* ban = static_cast<registered_ban*>(data);
    // Cleared first so delete_registered_ban does not try to cancel the very event now firing.
    ban->expires = 0;
    chan_registration* reg = ban->channel;
    irc_channel* channel = reg->channel;
    // The ban is only lifted from the live channel when it is actually set there and the
    // registration is not suspended; the stored ban is deleted either way.
    if (!reg->has(CHANNEL_SUSPENDED) && channel) {
        bool set = std::any_of(channel->bans.begin(), channel->bans.end(),
                               [&](const chan_ban& b) { return b.mask == ban->mask(); });
        if (set) {
            mode_change change;
            change.add_ban_change(ban->mask(), true);
            announce_channel_modes(chanserv_bot(), channel, change);
        }
    }
    delete_registered_ban(ban);
}

} // namespace

registered_ban* add_registered_ban(chan_registration* reg, std::string_view mask, std::string_view owner,
                                   std::time_t set, std::time_t triggered, std::time_t expires,
                                   std::string_view reason)
{
    // The list node's iterator is kept in self so deletion and splicing need no search; node
    // addresses stay stable, which the timer relies on.
    registered_ban& b = reg->bans.emplace_front();
    b.self = reg->bans.begin();
    b.channel = reg;
    b.set_texts(apply_old_ban_names(mask), owner, reason);
    b.set = set;
    b.triggered = triggered;
    b.expires = expires;
    // An expiry of 0 means permanent, so no event is scheduled.
    if (expires)
        timeq_schedule(expires, expire_ban, &b);
    ++cs_state().ban_count;
    return &b;
}

static_assert(BAN_MASK_LEN <= UINT8_MAX && BAN_OWNER_LEN <= UINT8_MAX, "a ban's mask and owner lengths are kept in a byte");

void registered_ban::set_texts(std::string_view mask, std::string_view owner, std::string_view reason)
{
    // Mask and owner are cut to their limits so their lengths fit the byte-wide fields; the reason
    // is cut to fit the 32-bit length.
    mask = mask.substr(0, BAN_MASK_LEN);
    owner = owner.substr(0, BAN_OWNER_LEN);
    reason = reason.substr(0, UINT32_MAX);
    // All three texts share one buffer in the order mask, owner, reason, addressed through the
    // three stored lengths.
    auto text = std::make_unique_for_overwrite<char[]>(mask.size() + owner.size() + reason.size());
    char* out = std::copy(mask.begin(), mask.end(), text.get());
    out = std::copy(owner.begin(), owner.end(), out);
    std::copy(reason.begin(), reason.end(), out);
    text_ = std::move(text);
    mask_len_ = std::uint8_t(mask.size());
    owner_len_ = std::uint8_t(owner.size());
    reason_len_ = std::uint32_t(reason.size());
}

void delete_registered_ban(registered_ban* ban)
{
    // Only a ban with an expiry has a pending event to cancel.
    if (ban->expires)
        timeq_cancel(0, expire_ban, ban, TIMEQ_ANY_TIME);
    --cs_state().ban_count;
    // Erasing frees the ban, so the pointer is invalid after this.
    ban->channel->bans.erase(ban->self);
}

// The old expiry tells whether an event is pending; unchanged times leave the queue as it is.
void reschedule_ban_expiry(registered_ban* ban, std::time_t old_expiry)
{
    if (old_expiry == ban->expires)
        return;
    if (old_expiry)
        timeq_cancel(0, expire_ban, ban, TIMEQ_ANY_TIME);
    if (ban->expires)
        timeq_schedule(ban->expires, expire_ban, ban);
}

// ---------------------------------------------------------------------------
// Registrations

void add_registered_mode(mode_change& lock)
{
    // Only when off_channel is positive; the mode is also dropped from the remove set so the lock
    // does not both add and remove it.
    if (cs_conf().off_channel > 0) {
        lock.add |= MODE_REGISTERED;
        lock.remove &= ~MODE_REGISTERED;
    }
}

void chanserv_join(chan_registration* reg, bool with_lock)
{
    irc_user* bot = chanserv_bot();
    if (!bot || !reg->channel)
        return;
    chan_member* m = add_member(bot, reg->channel);
    // with_lock starts from the registration's mode lock; otherwise only the bot's own op is set.
    mode_change change = with_lock ? mode_change_copy(reg->modes, 1) : mode_change_new(1);
    if (m && !(m->modes & MEMBER_OP))
        change.add_member_change(m, MCP_OP);
    // Nothing is announced when there is no mode, lock or member change to make.
    if (change.add || change.remove || change.count())
        announce_channel_modes(bot, reg->channel, change);
}

chan_registration* add_registration(irc_channel* channel, std::string_view registrar)
{
    // A channel that is already registered yields null and is left unchanged.
    if (!channel || channel->registration)
        return nullptr;
    auto& st = cs_state();
    chan_registration& reg = st.registrations.emplace_front();
    reg.self = st.registrations.begin();
    reg.channel = channel;
    // All four times start at now, and the flags start as CHANNEL_OFFCHANNEL alone.
    reg.registered = reg.visited = reg.limit_adjusted = reg.owner_transfer = current_time;
    reg.flags = CHANNEL_OFFCHANNEL;
    reg.registrar = std::string(registrar);
    for (unsigned i = 0; i < NUM_LEVEL_OPTIONS; ++i)
        reg.levels[i] = level_options[i].default_value;
    for (unsigned i = 0; i < NUM_CHAR_OPTIONS; ++i)
        reg.choices[i] = char_options[i].default_value;
    // Paired with unlock_channel at the end of remove_registration.
    lock_channel(channel);
    channel->registration = &reg;
    return &reg;
}

std::string_view suspension_reason(const chan_registration* reg)
{
    // Empty unless the channel is suspended and a suspension record exists.
    return reg->has(CHANNEL_SUSPENDED) && reg->suspended ? std::string_view(reg->suspended->reason) : std::string_view();
}

void remove_registration(chan_registration* reg, std::string_view reason)
{
    irc_channel* channel = reg->channel;
    irc_user* bot = chanserv_bot();
    // Step 1: every event of the registration itself.
    timeq_cancel(0, nullptr, reg, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC);
    // Only when off_channel is on and the live channel still carries the registered mode.
    if (cs_conf().off_channel > 0 && channel && (channel->modes & MODE_REGISTERED)) {
        mode_change change;
        change.remove = MODE_REGISTERED;
        announce_channel_modes(bot, channel, change);
    }
    // Entries are unlinked from their accounts first, because clear deletes them without touching
    // account lists; the count drops by the whole list at once.
    for (chan_user_entry& e : reg->users)
        unlink_from_account(&e);
    cs_state().entry_count -= reg->users.size();
    reg->users.clear();
    // Bans go one at a time so each pending expiry event is cancelled.
    while (!reg->bans.empty())
        delete_registered_ban(&reg->bans.front());
    // Every suspension in the chain may have its own pending end event.
    for (chan_suspension* s = reg->suspended.get(); s; s = s->previous.get())
        if (s->expires)
            timeq_cancel(0, end_suspension, s, TIMEQ_ANY_TIME);
    reg->suspended.reset();
    // A note type's refs are lowered here only while above one.
    for (auto& n : reg->notes)
        if (n.data.type && n.data.type->refs > 1)
            --n.data.type->refs;
    reg->notes.clear();

    // The name is copied before the channel may go.
    std::string text = (channel ? channel->name : std::string("*")) + " " + std::string(reason);
    // Read before reg is erased, since it decides whether the bot leaves the channel.
    bool suspended = reg->has(CHANNEL_SUSPENDED);
    if (channel)
        channel->registration = nullptr;
    if (channel && bot && !suspended && find_member(channel, bot))
        remove_member(bot, channel, text, false);
    chanserv_staff_notice("%s", text.c_str());
    // Erasing frees reg, so the saved channel pointer is used for the final unlock.
    cs_state().registrations.erase(reg->self);
    if (channel)
        unlock_channel(channel);
}

// ---------------------------------------------------------------------------
// Merging

namespace {

// The later of two expiry times; 0 (permanent) is the latest.
std::time_t later_expiry(std::time_t a, std::time_t b)
{
    // Example: 100 and 200 give 200; 100 and 0 give 0, keeping the ban permanent.
    if (a == 0 || b == 0)
        return 0;
    return std::max(a, b);
}

// The survivor keeps the later expiry and trigger time; passing the old expiry moves its pending
// event.
void take_later_times(registered_ban* survivor, const registered_ban* other)
{
    std::time_t old = survivor->expires;
    survivor->expires = later_expiry(survivor->expires, other->expires);
    survivor->triggered = std::max(survivor->triggered, other->triggered);
    reschedule_ban_expiry(survivor, old);
}

} // namespace

// Entries and bans of source are moved into target; the times on target keep the later visit and
// transfer, the earliest registration and the larger max.
void merge_channels(chan_registration* source, chan_registration* target)
{
    // Access lists: the weaker of two entries of one account goes.
    std::vector<chan_user_entry*> sources;
    // A snapshot, since deleting entries changes source->users while it is walked.
    for (chan_user_entry& e : source->users)
        sources.push_back(&e);
    for (chan_user_entry* se : sources) {
        chan_user_entry* te = nullptr;
        for (chan_user_entry& e : target->users)
            if (e.account == se->account) {
                te = &e;
                break;
            }
        if (!te)
            continue;
        // Example: target 300 against source 400 drops the target entry; at equal access the one
        // seen earlier goes, and ties in both keep the target's.
        bool target_weaker = te->access < se->access || (te->access == se->access && te->seen < se->seen);
        delete_chan_user_entry(target_weaker ? te : se, false);
    }
    // The entry objects move unchanged, so their account links and the entry count stay valid.
    while (!source->users.empty()) {
        std::unique_ptr<chan_user_entry> e = source->users.take(&source->users.front());
        e->channel = target;
        target->users.push_front(std::move(e));
    }

    // Stored bans, each compared with the target's bans as they were.
    std::vector<registered_ban*> before;
    // Snapshot of target's bans, so source bans spliced in below are not compared with each other.
    for (registered_ban& b : target->bans)
        before.push_back(&b);
    for (auto it = source->bans.begin(); it != source->bans.end();) {
        registered_ban* sb = &*it;
        // The iterator advances before sb may be deleted or spliced away.
        ++it;
        bool covered = false;
        for (registered_ban*& tb : before) {
            if (!tb)
                continue;
            // When the target ban covers the source ban, the source ban is dropped and the target
            // takes its later times.
            if (mask_covers(tb->mask(), sb->mask()) == 0) {
                take_later_times(tb, sb);
                delete_registered_ban(sb);
                covered = true;
                break;
            }
            // When the source ban covers a target ban, that target ban is deleted and nulled so
            // later source bans skip it.
            if (mask_covers(sb->mask(), tb->mask()) == 0) {
                take_later_times(sb, tb);
                delete_registered_ban(tb);
                tb = nullptr;
            }
        }
        if (!covered) {
            sb->channel = target;
            // Splicing keeps the ban's node, so self and any pending expiry event stay valid.
            target->bans.splice(target->bans.begin(), source->bans, sb->self);
        }
    }

    target->visited = std::max(target->visited, source->visited);
    target->owner_transfer = std::max(target->owner_transfer, source->owner_transfer);
    target->registered = std::min(target->registered, source->registered);
    target->max = std::max(target->max, source->max);
    target->may_opchan = target->may_opchan || source->may_opchan;
}

// ---------------------------------------------------------------------------
// Do-not-register entries

dnr_entry* add_dnr(std::string_view name, std::string_view setter, std::string_view reason)
{
    auto& st = cs_state();
    dnr_entry entry;
    // The name is cut to DNR_NAME_LEN before it is classified, while the reason is kept whole.
    entry.name = std::string(name.substr(0, DNR_NAME_LEN));
    entry.setter = std::string(setter.substr(0, DNR_SETTER_LEN));
    entry.set = current_time;
    entry.reason = std::string(reason);
    std::string_view stored = entry.name;
    // Example: "*foo" goes to the account table keyed "foo", "#a*" to the mask table, and "#abc"
    // to the exact-name table.
    if (!stored.empty() && stored[0] == '*') {
        std::string key(stored.substr(1));
        return &st.account_dnrs.insert(std::move(key), std::move(entry));
    }
    std::string key = entry.name;
    if (stored.find_first_of("*?") != std::string_view::npos)
        return &st.mask_dnrs.insert(std::move(key), std::move(entry));
    return &st.plain_dnrs.insert(std::move(key), std::move(entry));
}

dnr_entry* find_dnr(std::optional<std::string_view> channel_name, const account* acct)
{
    auto& st = cs_state();
    // Account entries win over channel names; mask entries are checked last, in a linear walk.
    if (acct)
        if (dnr_entry* e = st.account_dnrs.find(acct->name()))
            return e;
    if (!channel_name)
        return nullptr;
    if (dnr_entry* e = st.plain_dnrs.find(*channel_name))
        return e;
    for (auto& n : st.mask_dnrs)
        if (glob_match(*channel_name, n.data.name))
            return &n.data;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Confirmation codes

std::string confirmation_code(const chan_user_entry* entry)
{
    // Case-insensitive for ASCII letters. Example: account "ab" with no channel gives 65*31+66 =
    // 2081, printed as "00000821".
    std::uint32_t hash = 0;
    auto add = [&](std::string_view text) {
        for (char c : text) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u >= 'a' && u <= 'z')
                u = static_cast<unsigned char>(u - 'a' + 'A');
            hash = hash * 31u + u;
        }
    };
    add(entry->account->name());
    // A registration without a live channel adds nothing to the hash.
    add(entry->channel->channel ? std::string_view(entry->channel->channel->name) : std::string_view());
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", hash);
    return buf;
}

// ---------------------------------------------------------------------------
// Account-wide operations

namespace {

// Gives entry e (of another account) to acct, or drops whichever of it and
// acct's own entry in the same channel is weaker.
void give_entry(chan_user_entry* e, account* into)
{
    // Looks for into's own entry in e's channel.
    chan_user_entry* own = nullptr;
    for (chan_user_entry& x : e->channel->users)
        if (x.account == into) {
            own = &x;
            break;
        }
    if (own) {
        // On equal access into keeps its own entry and e is dropped.
        if (own->access >= e->access) {
            delete_chan_user_entry(e, false);
            return;
        }
        delete_chan_user_entry(own, false);
    }
    unlink_from_account(e);
    link_to_account(e, into);
}

void accounts_merge(account* into, account* from)
{
    // Each call removes e from from's list, by deletion or relinking, so the loop ends once the
    // list is empty.
    while (chan_user_entry* e = from->channels)
        give_entry(e, into);
    drop_helper_entry(from);
}

void accounts_take_over(account* into, account* from)
{
    // Unlike merge, entries move with no check for into already holding one in the same channel.
    while (chan_user_entry* e = from->channels) {
        unlink_from_account(e);
        link_to_account(e, into);
    }
    drop_helper_entry(from);
}

void account_unregistered(irc_user*, account* acct, void*)
{
    drop_helper_entry(acct);
    // Users are only told when the account held entries; collect then removes registrations left
    // empty.
    if (!acct->channels)
        return;
    for (irc_user* u = acct->users; u; u = u->next_authed)
        message_user(u, chanserv_bot(), "CSMSG_HANDLE_UNREGISTERED");
    while (chan_user_entry* e = acct->channels)
        delete_chan_user_entry(e, true);
}

void account_renamed(account* acct, std::string_view old_name, void*)
{
    auto& dnrs = cs_state().account_dnrs;
    // Only an account do-not-register entry under the old name is re-keyed; the stored name keeps
    // its leading '*'.
    auto taken = dnrs.take(old_name);
    if (!taken)
        return;
    dnr_entry entry = std::move(taken->second);
    entry.name = ("*" + acct->name()).substr(0, DNR_NAME_LEN);
    dnrs.insert(acct->name(), std::move(entry));
}

std::vector<account_channel_entry> account_entries(const account* acct)
{
    std::vector<account_channel_entry> out;
    for (const chan_user_entry* e = acct ? acct->channels : nullptr; e; e = e->next_in_account) {
        irc_channel* channel = e->channel ? e->channel->channel : nullptr;
        // Entries whose registration has no live channel are listed as "*".
        out.push_back({channel ? channel->name : std::string("*"), e->access, (e->flags & USER_SUSPENDED) != 0});
    }
    return out;
}

bool account_dnr(std::string_view name, std::string* setter, std::string* reason)
{
    const dnr_entry* d = cs_state().account_dnrs.find(name);
    if (!d)
        return false;
    // Either output may be null to skip it.
    if (setter)
        *setter = d->setter;
    if (reason)
        *reason = d->reason;
    return true;
}

bool support_channel_member(irc_user* user) { return user && in_support_channel(user); }

} // namespace

// Connects this file's account operations to the account service; call once, before accounts are
// merged, renamed or unregistered.
void chanserv_account_hooks()
{
    on_account_unregister(account_unregistered);
    on_account_rename(account_renamed);
    account_channel_operations ops;
    ops.merge = accounts_merge;
    ops.take_over = accounts_take_over;
    ops.entries = account_entries;
    ops.in_support_channel = support_channel_member;
    ops.account_dnr = account_dnr;
    set_account_channel_operations(ops);
}
