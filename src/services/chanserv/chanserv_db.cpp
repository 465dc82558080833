// The "ChanServ" database: note types, do-not-register entries and every
// registration with its options, mode lock, suspension history, access
// list, stored bans and notes. The reader also converts the older form of
// the options (a base-64 flag word and an option string) and of
// suspensions. Every bad sub-record is logged and skipped; nothing stops
// the load.
//
// The database is streamed: the "channels" object is entered and each
// channel record is parsed, read into its registration and released before
// the next one, so the file is never held whole.
#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "framework/access.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"
#include "storage/name_table.h"

namespace {

// Decimal number; anything else reads as 0, big values saturate.
std::uint64_t read_decimal(std::string_view text)
{
    // from_chars reads the leading digits and ignores the rest, so "42x" gives 42; an empty text,
    // a leading minus sign or no digit at all gives 0, and a number past 64 bits gives UINT64_MAX.
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (r.ec == std::errc::result_out_of_range)
        return UINT64_MAX;
    return r.ec == std::errc() ? v : 0;
}

std::time_t read_time(std::string_view text)
{
    std::uint64_t v = read_decimal(text);
    // Capped at INT64_MAX / 2, which a saturated UINT64_MAX also becomes; with a 64-bit time_t,
    // adding two read times, as read_bans does with set and duration, cannot overflow.
    return v > std::uint64_t(INT64_MAX / 2) ? std::time_t(INT64_MAX / 2) : std::time_t(v);
}

// The text record of an object with this key (a plain key, not a path),
// or nullptr.
const record_entry* string_at(const record_entry& rec, std::string_view key)
{
    const record_entry* e = rec.find(key);
    // A key present with an object or list value counts as missing here, so callers take their
    // fallback for it.
    return e && e->kind() == RECORD_STRING ? e : nullptr;
}

std::time_t time_or(const record_entry& rec, std::string_view key, std::time_t fallback)
{
    const record_entry* t = string_at(rec, key);
    // The fallback is only for a missing key; a present but non-numeric time reads as 0.
    return t ? read_time(t->text()) : fallback;
}

std::optional<std::string> optional_text(const record_entry& rec, std::string_view key)
{
    const record_entry* t = string_at(rec, key);
    if (!t)
        return std::nullopt;
    return std::string(t->text());
}

std::string key_text(const record_entry& rec) { return std::string(rec.key()); }

void read_note_types(const record_entry& rec)
{
    auto& types = cs_state().note_types;
    for (const record_entry& t : rec.entries()) {
        std::string name = key_text(t);
        // A note type that is not an object is logged and skipped; the other types still load.
        if (t.kind() != RECORD_OBJECT) {
            log_module(CS_LOG, LOG_ERROR, "Invalid note type %s.", name.c_str());
            continue;
        }
        auto nt = std::make_unique<note_type>();
        nt->name = name;
        // The access kind is chosen by the first key found in this order: ruvuzo_access, then
        // channel_access, then setter_access.
        if (const record_entry* a = string_at(t, "ruvuzo_access")) {
            nt->access_kind = NOTE_SET_PRIVILEGED;
            nt->access_level = std::uint32_t(std::min<std::uint64_t>(read_decimal(a->text()), UINT32_MAX));
        } else if (const record_entry* c = string_at(t, "channel_access")) {
            nt->access_kind = NOTE_SET_CHANNEL_ACCESS;
            // Capped at 0xffff, so "70000" is stored as 65535, whereas a ruvuzo_access value is
            // capped only at UINT32_MAX.
            nt->access_level = std::uint32_t(std::min<std::uint64_t>(read_decimal(c->text()), 0xffff));
        } else if (string_at(t, "setter_access")) {
            nt->access_kind = NOTE_SET_CHANNEL_SETTER;
        } else {
            nt->access_kind = NOTE_SET_PRIVILEGED;
            nt->access_level = 0;
            log_module(CS_LOG, LOG_ERROR,
                       "Could not find access type for note %s; defaulting to RuVuzo access level 0.", name.c_str());
        }
        const record_entry* vis = string_at(t, "visibility");
        std::string_view v = vis ? vis->text() : std::string_view();
        // Compared case-insensitively; a missing or unknown visibility, including the "privileged"
        // the writer emits, reads as NOTE_VIS_PRIVILEGED.
        nt->visibility = fold_equal(v, "all") ? NOTE_VIS_ALL
            : fold_equal(v, "channel_users") ? NOTE_VIS_CHANNEL_USERS : NOTE_VIS_PRIVILEGED;
        // Defaults to 400 when missing; read_notes cuts each note of this type to this length.
        nt->max_length = std::uint32_t(std::min<std::uint64_t>(
            string_at(t, "max_length") ? read_decimal(string_at(t, "max_length")->text()) : 400, UINT32_MAX));
        types.insert(name, std::move(nt));
    }
}

void read_dnrs(const record_entry& rec)
{
    for (const record_entry& d : rec.entries()) {
        std::string name = key_text(d);
        // Both setter and reason are required; set is optional and reads 0 when missing, which
        // write_dnrs then leaves out again.
        const record_entry* setter = string_at(d, "setter");
        if (!setter) {
            log_module(CS_LOG, LOG_ERROR, "Missing setter for DNR %s.", name.c_str());
            continue;
        }
        const record_entry* reason = string_at(d, "reason");
        if (!reason) {
            log_module(CS_LOG, LOG_ERROR, "Missing reason for DNR %s.", name.c_str());
            continue;
        }
        // chanserv_db_write merges its three DNR tables into this one record, so add_dnr gets each
        // entry by its name alone.
        dnr_entry* e = add_dnr(name, setter->text(), reason->text());
        e->set = time_or(d, "set", 0);
    }
}

// The newer form of the options.
void read_options(chan_registration* reg, const record_entry& opts)
{
    // Flags are read first because a level option stored without a value below falls back to its
    // old flag bit through reg->has; bits outside CHANNEL_FLAGS_MASK are dropped.
    if (const record_entry* f = string_at(opts, "flags"))
        reg->flags = std::uint32_t(read_decimal(f->text()) & CHANNEL_FLAGS_MASK);
    for (unsigned i = 0; i < NUM_LEVEL_OPTIONS; ++i) {
        const level_option& lo = level_options[i];
        if (const record_entry* v = string_at(opts, lo.db_name)) {
            int level = access_level_from_name(v->text(), 501);
            reg->levels[i] = std::uint16_t(level < 0 ? 0 : level);
        } else if (lo.old_flag) {
            reg->levels[i] = reg->has(lo.old_flag) ? lo.flag_value : lo.default_value;
        }
    }
    // Only the first character of a stored value is used; an empty or missing one leaves the
    // choice as it was.
    for (unsigned i = 0; i < NUM_CHAR_OPTIONS; ++i)
        if (const record_entry* v = string_at(opts, char_options[i].db_name); v && !v->text().empty())
            reg->choices[i] = v->text()[0];
}

// The older form: five base-64 digits of flags, then the option string.
void read_old_options(chan_registration* reg, std::string_view text)
{
    reg->flags = std::uint32_t(base64_decode_number(text, 5) & CHANNEL_FLAGS_MASK);
    // Text of five characters or fewer has no option string, so every option read from it below
    // takes its default.
    std::string_view options = text.size() > 5 ? text.substr(5) : std::string_view();
    // Positions past the end of the option string take the character at the same position in
    // OLD_OPTION_DEFAULTS: with options "ab" and an old_index of 3, OLD_OPTION_DEFAULTS[3] is
    // used.
    auto option_char = [&](int pos) {
        return std::size_t(pos) < options.size() ? options[std::size_t(pos)] : OLD_OPTION_DEFAULTS[std::size_t(pos)];
    };
    for (unsigned i = 0; i < NUM_LEVEL_OPTIONS; ++i) {
        const level_option& lo = level_options[i];
        // Options tied to an old flag bit ignore the option string; the others decode their
        // character with old_option_level.
        if (lo.old_flag)
            reg->levels[i] = reg->has(lo.old_flag) ? lo.flag_value : lo.default_value;
        else
            reg->levels[i] = old_option_level(option_char(lo.old_index));
    }
    for (unsigned i = 0; i < NUM_CHAR_OPTIONS; ++i)
        reg->choices[i] = option_char(char_options[i].old_index);
}

std::unique_ptr<chan_suspension> read_suspension(chan_registration* reg, const record_entry& rec)
{
    // The history is a chain of nested "previous" records, newest outside.
    std::unique_ptr<chan_suspension> head;
    // tail is the slot the next suspension goes into, first head and then each new node's
    // previous, so the list keeps the file's nesting, newest first, without recursion.
    std::unique_ptr<chan_suspension>* tail = &head;
    // The walk ends at a missing "previous" or one that is not an object.
    for (const record_entry* r = &rec; r && r->kind() == RECORD_OBJECT; r = r->find("previous")) {
        auto s = std::make_unique<chan_suspension>();
        s->channel = reg;
        const record_entry* suspender = string_at(*r, "suspender");
        const record_entry* reason = string_at(*r, "reason");
        s->suspender = suspender ? std::string(suspender->text()) : "<unknown>";
        s->reason = reason ? std::string(reason->text()) : "No reason";
        // Missing times read 0, the same value write_suspension leaves out, so a read and a write
        // keep a zero time absent.
        s->issued = time_or(*r, "issued", 0);
        s->expires = time_or(*r, "expires", 0);
        s->revoked = time_or(*r, "revoked", 0);
        *tail = std::move(s);
        tail = &(*tail)->previous;
    }
    return head;
}

// The fields of an access entry's record, found in one pass over its few
// records (a lookup each would search the record four times).
struct user_fields {
    const record_entry* level = nullptr;
    const record_entry* seen = nullptr;
    const record_entry* info = nullptr;
    const record_entry* flags = nullptr;
};

user_fields read_user_fields(const record_entry& u)
{
    user_fields out;
    // Only string records are considered, and keys are matched case-insensitively, the length
    // picking which two names to test; a repeated key leaves the last one found.
    for (const record_entry& f : u.entries()) {
        if (f.kind() != RECORD_STRING)
            continue;
        std::string_view k = f.key();
        if (k.size() == 5) {
            if (fold_equal(k, "level"))
                out.level = &f;
            else if (fold_equal(k, "flags"))
                out.flags = &f;
        } else if (k.size() == 4) {
            if (fold_equal(k, "seen"))
                out.seen = &f;
            else if (fold_equal(k, "info"))
                out.info = &f;
        }
    }
    return out;
}

void read_users(chan_registration* reg, const record_entry& users, const std::string& channel_name)
{
    // The entries that pass the checks first, then their accounts looked
    // up together (the lookups overlap their memory loads), then the
    // entries added. The buffers are reused from channel to channel.
    struct valid_user {
        const record_entry* record;
        user_fields fields;
        std::uint16_t level;
    };
    // Static, so their capacity survives from channel to channel; read_users must therefore finish
    // before it is called again.
    static std::vector<valid_user> valid;
    static std::vector<std::string_view> names;
    static std::vector<account*> accounts;
    valid.clear();
    names.clear();
    for (const record_entry& u : users.entries()) {
        if (u.kind() != RECORD_OBJECT || u.count() == 0) {
            log_module(CS_LOG, LOG_ERROR, "Invalid user in %s.", channel_name.c_str());
            continue;
        }
        user_fields fields = read_user_fields(u);
        // A missing level reads UINT64_MAX so the check below rejects it; a non-numeric one reads
        // 0 and passes as level 0.
        std::uint64_t access = fields.level ? read_decimal(fields.level->text()) : UINT64_MAX;
        if (access > UL_OWNER) {
            log_module(CS_LOG, LOG_ERROR, "Invalid access level for %s in %s.", key_text(u).c_str(),
                       channel_name.c_str());
            continue;
        }
        // valid and names grow together, so index i in both, and in accounts after get_accounts,
        // refers to the same entry.
        valid.push_back({&u, fields, std::uint16_t(access)});
        // The names are views into the record, which must outlive the lookups below.
        names.push_back(u.key());
    }
    // One null slot per name is prepared for get_accounts, whose results are then read by index
    // against valid.
    accounts.assign(names.size(), nullptr);
    get_accounts(names, accounts);
    // Linking an entry writes to its account and to the account's first
    // entry: start loading both for the whole batch.
    for (account* acct : accounts)
        if (acct)
            load_ahead(&acct->channels);
    // This second pass reads acct->channels, which the first pass has already started loading.
    for (account* acct : accounts)
        if (acct && acct->channels)
            load_ahead(acct->channels);
    // Reserved for every entry that passed the checks, though entries with no account are skipped
    // below.
    reg->users.reserve(reg->users.size() + valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const valid_user& v = valid[i];
        if (!accounts[i]) {
            log_module(CS_LOG, LOG_ERROR, "Nonexistent account %s in %s.", key_text(*v.record).c_str(),
                       channel_name.c_str());
            continue;
        }
        std::optional<std::string_view> info;
        if (v.fields.info)
            info = v.fields.info->text();
        // With no seen time, an entry counts as seen at load time.
        std::time_t seen = v.fields.seen ? read_time(v.fields.seen->text()) : current_time;
        chan_user_entry* e = add_chan_user_entry(reg, accounts[i], v.level, seen, info);
        if (v.fields.flags)
            e->flags = std::uint8_t(read_decimal(v.fields.flags->text()) & USER_FLAGS_MASK);
    }
}

void read_bans(chan_registration* reg, const record_entry& bans, const std::string& channel_name)
{
    for (const record_entry& b : bans.entries()) {
        if (b.kind() != RECORD_OBJECT || b.count() == 0) {
            log_module(CS_LOG, LOG_ERROR, "Invalid ban in %s.", channel_name.c_str());
            continue;
        }
        const record_entry* owner = string_at(b, "owner");
        const record_entry* reason = string_at(b, "reason");
        // A ban missing its owner or reason is skipped without a log, unlike the malformed records
        // above.
        if (!owner || !reason)
            continue;
        std::time_t set = time_or(b, "set", current_time);
        std::time_t triggered = time_or(b, "triggered", 0);
        std::time_t expires = 0;
        // An absolute expires wins over a duration, which counts from set: set 1000 and duration
        // 600 give 1600.
        if (const record_entry* e = string_at(b, "expires"))
            expires = read_time(e->text());
        else if (const record_entry* d = string_at(b, "duration"))
            expires = set + read_time(d->text());
        // An expiry of 0 means the ban never expires; one already past is dropped at load and not
        // stored.
        if (expires && expires <= current_time)
            continue;
        add_registered_ban(reg, b.key(), owner->text(), set, triggered, expires, reason->text());
    }
}

void read_notes(chan_registration* reg, const record_entry& notes, const std::string& channel_name)
{
    auto& types = cs_state().note_types;
    for (const record_entry& n : notes.entries()) {
        std::string name = key_text(n);
        // Note types must already be loaded, so the note_types record has to come before channels
        // in the file; chanserv_db_write writes it first.
        auto* type = types.find(name);
        if (!type) {
            log_module(CS_LOG, LOG_ERROR, "Bad note type name %s in channel %s.", name.c_str(), channel_name.c_str());
            continue;
        }
        if (n.kind() != RECORD_OBJECT) {
            log_module(CS_LOG, LOG_ERROR, "Bad record type for note %s in channel %s.", name.c_str(),
                       channel_name.c_str());
            continue;
        }
        const record_entry* text = string_at(n, "note");
        if (!text) {
            log_module(CS_LOG, LOG_ERROR, "Missing note text for note %s in channel %s.", name.c_str(),
                       channel_name.c_str());
            continue;
        }
        const record_entry* setter = string_at(n, "setter");
        chan_note note;
        note.type = type->get();
        // The setter is cut to NOTE_SETTER_LEN and the text to its type's max_length: a
        // 500-character note of a type with max_length 400 keeps its first 400.
        note.setter = std::string(setter ? setter->text().substr(0, NOTE_SETTER_LEN) : std::string_view("<unknown>"));
        note.text = std::string(text->text().substr(0, (*type)->max_length));
        (*type)->refs++;
        reg->notes.insert((*type)->name, std::move(note));
    }
}

void read_mode_lock(chan_registration* reg, std::string_view text)
{
    std::array<std::string_view, 10> words;
    // At most 10 words are split, and the modes are parsed against the registered channel.
    std::size_t n = split_words(text, false, words.size(), words.data());
    mode_change change;
    // Text that does not split or parse leaves reg->modes as it was.
    if (!n || !parse_channel_modes(reg->channel, std::span<const std::string_view>(words.data(), n), MODE_KEY_FREE,
                                   change))
        return;
    // add_registered_mode gets the full change before it is trimmed; only the lock kept in
    // reg->modes loses entries past the first.
    add_registered_mode(change);
    if (change.entries.size() > 1)
        change.entries.resize(1);
    reg->modes = std::move(change);
}

} // namespace

void chanserv_read_channel(const record_entry& rec)
{
    std::string name = key_text(rec);
    // A record that is not an object is ignored without a log.
    if (rec.kind() != RECORD_OBJECT)
        return;
    irc_channel* channel = find_channel(name);
    // A registered channel no one is in yet is created empty, so the registration has a channel to
    // attach to.
    if (!channel)
        channel = channel_create_or_merge(name, current_time, "", "");
    if (!channel) {
        log_module(CS_LOG, LOG_ERROR, "Unable to create registered channel %s.", name.c_str());
        return;
    }
    const record_entry* registrar = string_at(rec, "registrar");
    chan_registration* reg = add_registration(channel, registrar ? registrar->text() : std::string_view("<unknown>"));
    if (!reg) {
        log_module(CS_LOG, LOG_ERROR, "Unable to register channel %s from database.", name.c_str());
        return;
    }
    // From here on, logs and the sub-readers use the name as the channel holds it.
    name = channel->name;

    // The newer options object wins; the old "flags" string is read only when that object is
    // absent, and with neither the registration keeps its defaults.
    if (const record_entry* opts = rec.find("options"); opts && opts->kind() == RECORD_OBJECT)
        read_options(reg, *opts);
    else if (const record_entry* old = string_at(rec, "flags"))
        read_old_options(reg, old->text());

    if (const record_entry* s = rec.find("suspended"); s && s->kind() == RECORD_OBJECT) {
        reg->suspended = read_suspension(reg, *s);
    } else if (reg->has(CHANNEL_SUSPENDED)) {
        if (const record_entry* who = string_at(rec, "suspender")) {
            auto s = std::make_unique<chan_suspension>();
            s->channel = reg;
            s->suspender = std::string(who->text());
            s->expires = time_or(rec, "suspend_expires", 0);
            const record_entry* why = string_at(rec, "suspend_reason");
            s->reason = why ? std::string(why->text()) : "No reason";
            reg->suspended = std::move(s);
        } else {
            reg->flags &= ~CHANNEL_SUSPENDED;
        }
    }
    // Settles the suspended mark against its record: with current_time 5000, expires 6000
    // schedules the end, expires 4000 clears the mark now, and expires 0 leaves the channel
    // suspended with no timer.
    if (reg->has(CHANNEL_SUSPENDED)) {
        if (!reg->suspended) {
            reg->flags &= ~CHANNEL_SUSPENDED;
        } else if (reg->suspended->expires > current_time) {
            schedule_suspension_end(reg->suspended.get());
        } else if (reg->suspended->expires) {
            reg->flags &= ~CHANNEL_SUSPENDED;
        }
    }
    bool suspended = reg->has(CHANNEL_SUSPENDED);
    // The bot joins unless the channel is suspended, or is flagged off-channel while the
    // off_channel setting is above 1; with off_channel 1 a flagged channel is still joined.
    if (!suspended && !(reg->has(CHANNEL_OFFCHANNEL) && cs_conf().off_channel > 1))
        chanserv_join(reg, false);

    // Missing registered and visited times count as load time.
    reg->registered = time_or(rec, "registered", current_time);
    reg->visited = time_or(rec, "visited", current_time);
    reg->owner_transfer = time_or(rec, "owner_transfer", 0);
    reg->max = std::uint32_t(std::min<std::uint64_t>(
        string_at(rec, "max") ? read_decimal(string_at(rec, "max")->text()) : 0, UINT32_MAX));
    if (const record_entry* t = string_at(rec, "greeting"))
        reg->greeting = std::string(t->text());
    if (const record_entry* t = string_at(rec, "user_greeting"))
        reg->user_greeting = std::string(t->text());
    if (const record_entry* t = string_at(rec, "topic_mask"))
        reg->topic_mask = std::string(t->text());
    // A missing topic stays nullopt, so write_channel leaves it out again rather than writing an
    // empty one.
    reg->topic = optional_text(rec, "topic");

    // The lock is kept while suspended too (only not enforced then).
    if (const record_entry* modes = string_at(rec, "modes")) {
        read_mode_lock(reg, modes->text());
        // suspended was taken before, so a lock read for a suspended channel is stored but not
        // announced; an empty lock is never announced.
        if (!suspended && (reg->modes.add || reg->modes.remove))
            announce_channel_modes(chanserv_bot(), channel, reg->modes);
    }

    if (const record_entry* users = rec.find("users"); users && users->kind() == RECORD_OBJECT)
        read_users(reg, *users, name);
    // Checked after the users are read, so a channel whose every entry was rejected or named no
    // account is unregistered too, unless NODELETE is set; its bans and notes are then never read.
    if (reg->users.empty() && !reg->has(CHANNEL_NODELETE)) {
        log_module(CS_LOG, LOG_ERROR, "Channel %s had no users in database, unregistering it.", name.c_str());
        remove_registration(reg, "has empty user list.");
        return;
    }
    if (const record_entry* bans = rec.find("bans"); bans && bans->kind() == RECORD_OBJECT)
        read_bans(reg, *bans, name);
    if (const record_entry* notes = rec.find("notes"); notes && notes->kind() == RECORD_OBJECT)
        read_notes(reg, *notes, name);
}

int chanserv_db_read(record_stream& in)
{
    // Top-level keys match case-insensitively; channels are streamed one record at a time, the
    // other two known keys are read whole, and any other key is skipped unread.
    while (in.next()) {
        std::string_view key = in.key();
        // A "channels" key that is not an object matches none of the branches and is skipped.
        if (fold_equal(key, "channels") && in.kind() == RECORD_OBJECT) {
            in.enter();
            while (in.next())
                chanserv_read_channel(in.read());
        } else if (fold_equal(key, "note_types")) {
            read_note_types(in.read());
        } else if (fold_equal(key, "dnr")) {
            read_dnrs(in.read());
        } else {
            in.skip();
        }
    }
    // Always 1, whatever was logged while loading.
    return 1;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// A name to sort by, with what it names: the first 16 folded bytes of the
// name packed into two words that compare as fold_compare compares (the
// signed order of the folded bytes, the end of the name below every byte
// but those from 0x80), so most comparisons touch neither the name nor
// its record; equal words are settled by fold_compare.
struct sort_key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::string_view name;
    const void* item = nullptr;
};

sort_key make_sort_key(std::string_view name, const void* item)
{
    sort_key k;
    k.name = name;
    k.item = item;
    // Once the name ends, or a byte folds to 0, every later byte is padded as 0.
    bool ended = false;
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned char c = 0;
        if (!ended && i < name.size())
            c = fold_char(static_cast<unsigned char>(name[i]));
        ended = ended || c == 0;
        // XOR with 0x80 turns signed byte order into unsigned order: padding 0 becomes 0x80, bytes
        // 0x01 to 0x7f become 0x81 to 0xff, and bytes from 0x80 become 0x00 to 0x7f, so a name
        // sorts before a longer name it starts unless the next byte is from 0x80.
        std::uint64_t byte = std::uint64_t(c ^ 0x80u);
        // Bytes 0 to 7 fill high and bytes 8 to 15 fill low, most significant first, so comparing
        // high and then low compares the bytes in order.
        if (i < 8)
            k.high |= byte << (8 * (7 - i));
        else
            k.low |= byte << (8 * (15 - i));
    }
    return k;
}

bool sort_key_less(const sort_key& a, const sort_key& b)
{
    if (a.high != b.high)
        return a.high < b.high;
    if (a.low != b.low)
        return a.low < b.low;
    // Equal words mean the first 16 folded bytes agree; only then is the full name compared.
    return fold_compare(a.name, b.name) < 0;
}

void write_suspension(saxdb_context& ctx, const chan_suspension& first)
{
    // The chain nests: each older suspension inside the newer one.
    unsigned opened = 0;
    for (const chan_suspension* s = &first; s; s = s->previous.get()) {
        saxdb_start_record(ctx, s == &first ? "suspended" : "previous", false);
        ++opened;
        saxdb_write_string(ctx, "suspender", s->suspender);
        saxdb_write_string(ctx, "reason", s->reason);
        // Zero times are left out; read_suspension reads a missing time as 0.
        if (s->issued)
            saxdb_write_int(ctx, "issued", static_cast<unsigned long>(s->issued));
        if (s->expires)
            saxdb_write_int(ctx, "expires", static_cast<unsigned long>(s->expires));
        if (s->revoked)
            saxdb_write_int(ctx, "revoked", static_cast<unsigned long>(s->revoked));
    }
    while (opened--)
        saxdb_end_record(ctx);
}

void write_channel(saxdb_context& ctx, const chan_registration& reg)
{
    saxdb_start_record(ctx, reg.channel->name, true);
    saxdb_write_int(ctx, "registered", static_cast<unsigned long>(reg.registered));
    saxdb_write_int(ctx, "max", reg.max);
    if (reg.topic)
        saxdb_write_string(ctx, "topic", *reg.topic);
    saxdb_write_string(ctx, "registrar", reg.registrar);
    if (reg.greeting)
        saxdb_write_string(ctx, "greeting", *reg.greeting);
    if (reg.user_greeting)
        saxdb_write_string(ctx, "user_greeting", *reg.user_greeting);
    if (reg.topic_mask)
        saxdb_write_string(ctx, "topic_mask", *reg.topic_mask);
    if (reg.suspended)
        write_suspension(ctx, *reg.suspended);

    saxdb_start_record(ctx, "options", false);
    saxdb_write_int(ctx, "flags", reg.flags & CHANNEL_FLAGS_MASK);
    for (unsigned i = 0; i < NUM_LEVEL_OPTIONS; ++i)
        saxdb_write_int(ctx, level_options[i].db_name, reg.levels[i]);
    // Each choice is written as a one-character string, the form read_options takes its first
    // character from.
    for (unsigned i = 0; i < NUM_CHAR_OPTIONS; ++i)
        saxdb_write_string(ctx, char_options[i].db_name, std::string_view(&reg.choices[i], 1));
    saxdb_end_record(ctx);

    // An empty lock is not written, so the reader leaves such a channel without a modes key.
    if (reg.modes.add || reg.modes.remove)
        saxdb_write_string(ctx, "modes", format_channel_modes(reg.modes));

    // Entries and bans in name order, so a file read and written again is
    // the same file.
    static std::vector<const chan_user_entry*> entries;
    // The static vectors keep their capacity between channels, so write_channel must finish before
    // it is called again.
    static std::vector<sort_key> users;
    entries.clear();
    users.clear();
    // The first pass only starts loading each account; the names are read in the second pass, by
    // which time those loads have had time to land.
    for (const chan_user_entry& e : reg.users) {
        load_ahead(e.account);
        entries.push_back(&e);
    }
    for (const chan_user_entry* e : entries)
        users.push_back(make_sort_key(e->account->name(), e));
    std::sort(users.begin(), users.end(), sort_key_less);
    saxdb_start_record(ctx, "users", true);
    for (const sort_key& k : users) {
        const auto* e = static_cast<const chan_user_entry*>(k.item);
        // Each entry's record is keyed by its account name, the name read_users looks the account
        // up by.
        saxdb_start_record(ctx, k.name, false);
        saxdb_write_int(ctx, "level", e->access);
        saxdb_write_int(ctx, "seen", static_cast<unsigned long>(e->seen));
        if (e->flags)
            saxdb_write_int(ctx, "flags", e->flags);
        if (const std::string* info = e->info())
            saxdb_write_string(ctx, "info", *info);
        saxdb_end_record(ctx);
    }
    saxdb_end_record(ctx);

    if (!reg.bans.empty()) {
        static std::vector<const registered_ban*> bans;
        bans.clear();
        for (const registered_ban& b : reg.bans)
            bans.push_back(&b);
        // Bans are sorted by fold_compare on their masks alone, without sort keys.
        std::sort(bans.begin(), bans.end(),
                  [](const registered_ban* a, const registered_ban* b) { return fold_compare(a->mask(), b->mask()) < 0; });
        saxdb_start_record(ctx, "bans", true);
        for (const registered_ban* b : bans) {
            saxdb_start_record(ctx, b->mask(), false);
            saxdb_write_int(ctx, "set", static_cast<unsigned long>(b->set));
            if (b->triggered)
                saxdb_write_int(ctx, "triggered", static_cast<unsigned long>(b->triggered));
            if (b->expires)
                saxdb_write_int(ctx, "expires", static_cast<unsigned long>(b->expires));
            if (!b->owner().empty())
                saxdb_write_string(ctx, "owner", b->owner());
            saxdb_write_string(ctx, "reason", b->reason());
            saxdb_end_record(ctx);
        }
        saxdb_end_record(ctx);
    }

    if (!reg.notes.empty()) {
        saxdb_start_record(ctx, "notes", true);
        // Notes are written in the order reg.notes iterates, each keyed by its note type name, as
        // read_notes expects.
        for (const auto& n : reg.notes) {
            saxdb_start_record(ctx, n.key, false);
            saxdb_write_string(ctx, "setter", n.data.setter);
            saxdb_write_string(ctx, "note", n.data.text);
            saxdb_end_record(ctx);
        }
        saxdb_end_record(ctx);
    }

    if (reg.owner_transfer)
        saxdb_write_int(ctx, "owner_transfer", static_cast<unsigned long>(reg.owner_transfer));
    // A channel where a master is present counts as visited now; the
    // record in memory keeps its own time.
    std::time_t visited = master_present(&reg) ? current_time : reg.visited;
    saxdb_write_int(ctx, "visited", static_cast<unsigned long>(visited));
    saxdb_end_record(ctx);
}

void write_dnrs(saxdb_context& ctx, const dict<dnr_entry>& dnrs)
{
    for (const auto& n : dnrs) {
        const dnr_entry& d = n.data;
        saxdb_start_record(ctx, d.name, false);
        // A set time of 0 is left out; read_dnrs reads a missing one as 0.
        if (d.set)
            saxdb_write_int(ctx, "set", static_cast<unsigned long>(d.set));
        saxdb_write_string(ctx, "setter", d.setter);
        saxdb_write_string(ctx, "reason", d.reason);
        saxdb_end_record(ctx);
    }
}

} // namespace

int chanserv_db_write(saxdb_context& ctx)
{
    auto& st = cs_state();
    // note_types is written before channels because read_notes can only attach notes to types
    // already loaded.
    saxdb_start_record(ctx, "note_types", true);
    for (const auto& n : st.note_types) {
        const note_type& t = *n.data;
        saxdb_start_record(ctx, t.name, false);
        switch (t.access_kind) {
        case NOTE_SET_PRIVILEGED: saxdb_write_int(ctx, "ruvuzo_access", t.access_level); break;
        case NOTE_SET_CHANNEL_ACCESS: saxdb_write_int(ctx, "channel_access", t.access_level); break;
        case NOTE_SET_CHANNEL_SETTER: saxdb_write_int(ctx, "setter_access", 1); break;
        }
        saxdb_write_string(ctx, "visibility", t.visibility == NOTE_VIS_ALL ? "all"
                                              : t.visibility == NOTE_VIS_CHANNEL_USERS ? "channel_users"
                                                                                       : "privileged");
        saxdb_write_int(ctx, "max_length", t.max_length);
        saxdb_end_record(ctx);
    }
    saxdb_end_record(ctx);

    saxdb_start_record(ctx, "dnr", true);
    write_dnrs(ctx, st.account_dnrs);
    // All three DNR tables go into one "dnr" record, read back by read_dnrs.
    write_dnrs(ctx, st.plain_dnrs);
    write_dnrs(ctx, st.mask_dnrs);
    saxdb_end_record(ctx);

    std::vector<const chan_registration*> regs;
    regs.reserve(st.registrations.size());
    for (const chan_registration& r : st.registrations)
        regs.push_back(&r);
    std::vector<sort_key> order;
    order.reserve(regs.size());
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        // While the key for channel i is built, the channel eight places ahead starts loading, so
        // its name is likely in memory by the time it is reached.
        if (i + AHEAD < regs.size())
            load_ahead(regs[i + AHEAD]->channel);
        order.push_back(make_sort_key(regs[i]->channel->name, regs[i]));
    }
    // Channels go out in name order, compared as fold_compare compares.
    std::sort(order.begin(), order.end(), sort_key_less);
    saxdb_start_record(ctx, "channels", true);
    for (const sort_key& k : order)
        write_channel(ctx, *static_cast<const chan_registration*>(k.item));
    saxdb_end_record(ctx);
    return 0;
}
