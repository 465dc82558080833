// The shared reading of search criteria words and the mask relations.
#include "services/ruvuzo/discrim.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/units.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/ruvuzo/clones.h"
#include "services/ruvuzo/ruvuzo.h"
#include "storage/dict.h"

// In subset the search mask must cover the stored one, and superset reverses the test. Exact
// compares case-folded. A mask_covers result of 0 is read as "the first covers the second".
bool mask_relation_holds(mask_relation relation, std::string_view search_mask, std::string_view stored)
{
    switch (relation) {
    case mask_relation::subset: return mask_covers(search_mask, stored) == 0;
    case mask_relation::exact: return fold_equal(search_mask, stored);
    case mask_relation::superset: return mask_covers(stored, search_mask) == 0;
    }
    return false;
}

// Consumes one word as the keyword; false at the end of the arguments ends the loop.
bool criteria_reader::next(std::string_view& keyword)
{
    if (pos_ >= argc_)
        return false;
    keyword = argv_[pos_++];
    return true;
}

// Consumes one value word. At the end it replies with missing parameters, naming the keyword.
bool criteria_reader::value(std::string_view keyword, std::string_view& out)
{
    if (pos_ >= argc_) {
        reply("MSG_MISSING_PARAMS", keyword);
        return false;
    }
    out = argv_[pos_++];
    return true;
}

// The relation word is optional. "exact a@b" gives exact with mask "a@b", while plain "a@b" is
// itself the mask, under subset. After a relation word, a missing mask is reported naming that
// word.
bool criteria_reader::mask_with_relation(std::string_view keyword, mask_relation& relation, std::string_view& mask)
{
    std::string_view word;
    if (!value(keyword, word))
        return false;
    mask_relation found;
    if (fold_equal(word, "exact"))
        found = mask_relation::exact;
    else if (fold_equal(word, "subset"))
        found = mask_relation::subset;
    else if (fold_equal(word, "superset"))
        found = mask_relation::superset;
    else {
        relation = mask_relation::subset;
        mask = word;
        return true;
    }
    if (!value(word, mask))
        return false;
    relation = found;
    return true;
}

// Takes all remaining words as one text and moves pos_ to the end, so any keywords written after
// it become part of the text.
bool criteria_reader::rest(std::string_view keyword, std::string& out)
{
    if (pos_ >= argc_) {
        reply("MSG_MISSING_PARAMS", keyword);
        return false;
    }
    out = join_words(std::span<const std::string_view>(argv_ + pos_, argc_ - pos_));
    pos_ = argc_;
    return true;
}

void criteria_reader::reply(std::string_view key, std::string_view word) const
{
    message_user(user_, bot_, key, {word});
}

// Spaces and tabs are skipped, and a '-' returns 0 rather than letting strtoul wrap a negative.
// Base 0 reads "0x10" as 16 and "010" as 8. Text without digits gives 0, and overflow gives
// ULONG_MAX.
unsigned long criteria_number(std::string_view text)
{
    std::string copy(text);
    const char* s = copy.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '-')
        return 0;
    errno = 0;
    unsigned long v = std::strtoul(s, nullptr, 0);
    return errno == ERANGE ? ULONG_MAX : v;
}

// The offset is clamped to ±DURATION_MAX before it is added to current_time.
std::time_t criteria_time_from_now(std::int64_t seconds)
{
    if (seconds > DURATION_MAX)
        seconds = DURATION_MAX;
    if (seconds < -DURATION_MAX)
        seconds = -DURATION_MAX;
    return std::time_t(std::int64_t(current_time) + seconds);
}

// ---------------------------------------------------------------------------
// Comparisons

bool criteria_comparison(std::string_view value, criteria_compare& compare, std::string_view& rest)
{
    // Two-character operators are tested first, so "<=5" is not read as "<" followed by "=5".
    if (value.starts_with("<=")) {
        compare = criteria_compare::less_equal;
        rest = value.substr(2);
    } else if (value.starts_with(">=")) {
        compare = criteria_compare::greater_equal;
        rest = value.substr(2);
    } else if (value.starts_with("<")) {
        compare = criteria_compare::less;
        rest = value.substr(1);
    } else if (value.starts_with(">")) {
        compare = criteria_compare::greater;
        rest = value.substr(1);
    } else if (value.starts_with("=")) {
        compare = criteria_compare::equal;
        rest = value.substr(1);
    } else {
        return false;
    }
    return true;
}

// Strict bounds move by one: "<10" sets max 9 and ">10" sets min 11. Each call sets only the bound
// it names (both for equal), overwriting any earlier value.
void criteria_range::narrow(criteria_compare compare, std::int64_t n)
{
    switch (compare) {
    case criteria_compare::less: max = n - 1; break;
    case criteria_compare::less_equal: max = n; break;
    case criteria_compare::equal: min = max = n; break;
    case criteria_compare::greater_equal: min = n; break;
    case criteria_compare::greater: min = n + 1; break;
    }
}

namespace {

// A plain decimal number of at most 18 digits (so any arithmetic on it
// stays inside 64 bits); false for anything else.
bool decimal_value(std::string_view text, std::int64_t& out)
{
    // Eighteen nines stay below 2^63, so the loop cannot overflow. Signs, spaces and empty text
    // are all rejected.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::int64_t v = 0;
    for (char c : text)
        v = v * 10 + (c - '0');
    out = v;
    return true;
}

// A comparison followed by a decimal number ("<=42"); anything else is
// answered as an invalid criterion.
bool compared_number(criteria_reader& in, std::string_view value, criteria_compare& compare, std::int64_t& n)
{
    std::string_view rest;
    // A comparison is mandatory: a bare "42" is rejected as an invalid criterion.
    if (criteria_comparison(value, compare, rest) && decimal_value(rest, n))
        return true;
    in.reply("MSG_INVALID_CRITERIA", value);
    return false;
}

bool word_is_true(std::string_view w) { return fold_equal(w, "true") || w == "1" || fold_equal(w, "yes"); }
bool word_is_false(std::string_view w) { return fold_equal(w, "false") || w == "0" || fold_equal(w, "no"); }

// Also true for empty text.
bool only_of(std::string_view text, std::string_view chars)
{
    return text.find_first_not_of(chars) == std::string_view::npos;
}

} // namespace

// ---------------------------------------------------------------------------
// Held channels

held_channel::held_channel(irc_channel* channel) : channel_(channel)
{
    // The name is kept so that get can later check the channel is still registered under it. A
    // null channel is held as nothing.
    if (channel_) {
        name_ = channel_->name;
        lock_channel(channel_);
    }
}

held_channel::held_channel(held_channel&& other) noexcept : channel_(other.channel_), name_(std::move(other.name_))
{
    // The source is emptied so that only one holder ever unlocks the channel.
    other.channel_ = nullptr;
}

held_channel& held_channel::operator=(held_channel&& other) noexcept
{
    // The guard stops a self-move from unlocking and then losing its own channel. The old channel
    // is released before the new one is taken over.
    if (this != &other) {
        release();
        channel_ = other.channel_;
        name_ = std::move(other.name_);
        other.channel_ = nullptr;
    }
    return *this;
}

held_channel::~held_channel() { release(); }

irc_channel* held_channel::get() const
{
    // The network may have been cleared under long-lived criteria (an
    // alert's): only a channel still registered under its name is ours.
    if (!channel_ || find_channel(name_) != channel_)
        return nullptr;
    return channel_;
}

void held_channel::release()
{
    // The unlock happens only while get still finds the channel under its name. Otherwise the
    // pointer is just dropped.
    if (irc_channel* c = get())
        unlock_channel(c);
    channel_ = nullptr;
}

// ---------------------------------------------------------------------------
// User criteria

std::optional<user_search_criteria> make_user_search(irc_user* user, irc_user* bot, unsigned argc,
                                                     const std::string_view* argv, bool must_exist)
{
    user_search_criteria c;
    criteria_reader in(user, bot, argc, argv);
    std::string_view key;
    bool account_given = false;
    while (in.next(key)) {
        std::string_view value;
        // "log" is the only keyword that takes no value.
        if (fold_equal(key, "log")) {
            c.log = true;
            continue;
        }
        // "reason" consumes every remaining word, and the break ends parsing with it.
        if (fold_equal(key, "reason")) {
            std::string reason;
            if (!in.rest(key, reason))
                return std::nullopt;
            c.reason = std::move(reason);
            break;
        }
        // Every other keyword, unknown ones included, takes exactly one value word first.
        if (!in.value(key, value))
            return std::nullopt;
        if (fold_equal(key, "mask")) {
            std::string_view n, i, h;
            // The mask is split into nick, ident and host parts. Each part is stored separately
            // and can still be overridden by a later nick, ident or host keyword.
            if (!full_mask_split(value, &n, &i, &h)) {
                in.reply("OSMSG_INVALID_IRCMASK", value);
                return std::nullopt;
            }
            c.nick = std::string(n);
            c.ident = std::string(i);
            c.host = std::string(h);
        } else if (fold_equal(key, "nick")) {
            c.nick = std::string(value);
        } else if (fold_equal(key, "ident")) {
            c.ident = std::string(value);
        } else if (fold_equal(key, "host")) {
            c.host = std::string(value);
        } else if (fold_equal(key, "info")) {
            c.info = std::string(value);
        } else if (fold_equal(key, "server")) {
            c.server = std::string(value);
        } else if (fold_equal(key, "ip")) {
            ip_address a;
            unsigned prefix = 0;
            // ip_parse must consume the whole value, or it is rejected. The address is stored
            // normalised, and the matcher compares it with the user's normalised address.
            if (ip_parse(a, &prefix, value) != value.size()) {
                in.reply("OSMSG_BAD_IP", value);
                return std::nullopt;
            }
            c.address = ip_normalized(a);
            c.prefix = prefix;
        } else if (fold_equal(key, "account")) {
            // "account" implies authed yes, and together with the check at authed it rejects the
            // conflict in either order.
            if (c.authed == criteria_tristate::no) {
                message_user(user, bot, "OSMSG_ACCOUNTMASK_AUTHED");
                return std::nullopt;
            }
            c.account = std::string(value);
            c.authed = criteria_tristate::yes;
            account_given = true;
        } else if (fold_equal(key, "authed") || fold_equal(key, "info_space")) {
            criteria_tristate t;
            if (word_is_true(value))
                t = criteria_tristate::yes;
            else if (word_is_false(value))
                t = criteria_tristate::no;
            else {
                in.reply("MSG_INVALID_BINARY", value);
                return std::nullopt;
            }
            if (fold_equal(key, "info_space")) {
                c.info_space = t;
            } else {
                if (t == criteria_tristate::no && account_given) {
                    message_user(user, bot, "OSMSG_ACCOUNTMASK_AUTHED");
                    return std::nullopt;
                }
                c.authed = t;
            }
        } else if (fold_equal(key, "duration")) {
            std::int64_t d = 0;
            if (!parse_duration_capped(value, d)) {
                in.reply("MSG_INVALID_DURATION", value);
                return std::nullopt;
            }
            c.duration = d;
        } else if (fold_equal(key, "channel")) {
            // The characters before '#' are status marks: '@' requires op, '+' requires voice but
            // no op, and '-' excludes both. Any other character is ignored, so "+#chan" selects
            // voiced non-ops.
            std::size_t hash = value.find('#');
            if (hash == std::string_view::npos) {
                message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
                return std::nullopt;
            }
            std::uint8_t required = 0, excluded = 0;
            for (char ch : value.substr(0, hash)) {
                if (ch == '@') {
                    required |= MEMBER_OP;
                } else if (ch == '+') {
                    required |= MEMBER_VOICE;
                    excluded |= MEMBER_OP;
                } else if (ch == '-') {
                    excluded |= MEMBER_OP | MEMBER_VOICE;
                }
            }
            std::string_view name = value.substr(hash);
            if (!channel_name_is_valid(name)) {
                message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
                return std::nullopt;
            }
            irc_channel* channel = find_channel(name);
            if (!channel) {
                // When the channel need not exist, it is created. held_channel locks it for as
                // long as the criteria live.
                if (must_exist) {
                    in.reply("MSG_CHANNEL_UNKNOWN", name);
                    return std::nullopt;
                }
                channel = channel_create_or_merge(name, current_time, "", "");
                if (!channel) {
                    message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
                    return std::nullopt;
                }
            }
            c.channel = held_channel(channel);
            c.member_required = required;
            // Required bits win over excluded ones: "@-#chan" requires op and excludes only voice.
            c.member_excluded = excluded & ~required;
        } else if (fold_equal(key, "numchannels")) {
            std::int64_t n;
            if (!decimal_value(value, n)) {
                in.reply("MSG_INVALID_CRITERIA", value);
                return std::nullopt;
            }
            // An exact count of channels; numchannels takes no comparison operators.
            c.channels.min = c.channels.max = n;
        } else if (fold_equal(key, "limit")) {
            std::int64_t n;
            if (!decimal_value(value, n)) {
                in.reply("MSG_INVALID_CRITERIA", value);
                return std::nullopt;
            }
            c.limit = static_cast<unsigned long>(n);
        } else if (fold_equal(key, "last")) {
            // Connected within the last D: the connection time must be at or after current_time -
            // D.
            c.connected.min = criteria_time_from_now(-parse_duration(value));
        } else if (fold_equal(key, "linked") || fold_equal(key, "nickage")) {
            criteria_compare cmp;
            std::string_view rest;
            if (!criteria_comparison(value, cmp, rest) || rest.empty()) {
                in.reply("MSG_INVALID_CRITERIA", value);
                return std::nullopt;
            }
            // Connected D or more ago means connected at or before now - D.
            std::int64_t when = criteria_time_from_now(-parse_duration(rest));
            // With current_time 10000 and D 600, when is 9400. Here ">=" caps connection at 9400,
            // "<" sets the minimum to 9401, and "=" pins it to 9400.
            switch (cmp) {
            case criteria_compare::greater_equal: c.connected.max = when; break;
            case criteria_compare::greater: c.connected.max = when - 1; break;
            case criteria_compare::less_equal: c.connected.min = when; break;
            case criteria_compare::less: c.connected.min = when + 1; break;
            case criteria_compare::equal: c.connected.min = c.connected.max = when; break;
            }
        } else if (fold_equal(key, "access")) {
            criteria_compare cmp;
            std::int64_t n;
            if (!compared_number(in, value, cmp, n))
                return std::nullopt;
            c.level.narrow(cmp, n);
            // An upper bound alone raises the minimum to 1. This keeps level-0 accounts, and
            // unauthenticated users (counted as 0 below), out of "<" searches.
            if ((cmp == criteria_compare::less || cmp == criteria_compare::less_equal) && c.level.min == 0)
                c.level.min = 1;
        } else if (fold_equal(key, "depth")) {
            c.depth = criteria_number(value);
        } else if (fold_equal(key, "clones")) {
            c.clones = criteria_number(value);
        } else if (fold_equal(key, "abuse")) {
            if (!fold_equal(value, "opers")) {
                in.reply("MSG_INVALID_CRITERIA", value);
                return std::nullopt;
            }
            c.abuse_opers = true;
        } else {
            in.reply("MSG_INVALID_CRITERIA", key);
            return std::nullopt;
        }
    }
    // A lone "*" is cleared, so the check is skipped and matches anyone. A host made only of '*'
    // and '.', such as "*.*", is cleared the same way.
    if (c.nick == "*")
        c.nick.clear();
    if (c.ident == "*")
        c.ident.clear();
    if (c.info == "*")
        c.info.clear();
    if (only_of(c.host, "*."))
        c.host.clear();
    return c;
}

bool user_matches_search(const user_search_criteria& c, const irc_user* user)
{
    // Every criterion that is set must hold, and empty string criteria are skipped.
    if (!c.connected.holds(user->timestamp))
        return false;
    if (!c.channels.holds(static_cast<std::int64_t>(user->channels.size())))
        return false;
    if (c.authed == criteria_tristate::yes && !user->account)
        return false;
    if (c.authed == criteria_tristate::no && user->account)
        return false;
    if (c.info_space != criteria_tristate::any) {
        // info_space tests whether the description starts with a space.
        bool space = user->description().starts_with(' ');
        if (space != (c.info_space == criteria_tristate::yes))
            return false;
    }
    if (!c.nick.empty() && !glob_match(user->nick(), c.nick))
        return false;
    if (!c.ident.empty() && !glob_match(user->ident(), c.ident))
        return false;
    if (!c.host.empty() && !glob_match(user->host(), c.host))
        return false;
    if (!c.info.empty() && !glob_match(user->description(), c.info))
        return false;
    if (!c.server.empty() && !(user->server && glob_match(user->server->name, c.server)))
        return false;
    if (!c.account.empty() && !(user->account && glob_match(user->account->name(), c.account)))
        return false;
    if (c.prefix) {
        // An unknown address is in no range.
        if (user->address == ip_address{} || !ip_prefix_equal(ip_normalized(user->address), c.address, c.prefix))
            return false;
    }
    if (c.channel) {
        chan_member* m = find_member(c.channel.get(), user);
        if (!m || (m->modes & c.member_required) != c.member_required || (m->modes & c.member_excluded))
            return false;
    }
    // Users without an account are tested as level 0.
    if (!c.level.holds(user->account ? user->account->ruvuzo_level : 0))
        return false;
    // The clone test applies only at 2 or more; the user's address must be shared by at least that
    // many users.
    if (c.clones >= 2 && clone_count(user->address) < c.clones)
        return false;
    return true;
}

unsigned search_users(const user_search_criteria& c, const std::function<bool(irc_user*)>& action)
{
    std::vector<irc_user*> found;
    // Matches are collected first, and logging and actions run afterwards. The limit check comes
    // before testing, so with limit 0 nothing is ever collected.
    auto consider = [&](irc_user* u) {
        if (found.size() >= c.limit)
            return false;
        if (!u->is_dead && user_matches_search(c, u))
            found.push_back(u);
        return found.size() < c.limit;
    };
    // If the held channel is gone, get returns nullptr and the search falls through to the other
    // sources.
    if (irc_channel* channel = c.channel.get()) {
        for (chan_member* m : channel->members)
            if (!consider(m->user))
                break;
    } else if (c.prefix == 128) {
        for (irc_user* u : clone_users(c.address))
            if (!consider(u))
                break;
    } else {
        for (irc_user* u : user_dict)
            if (!consider(u))
                break;
    }
    if (c.log)
        log_module(OS_LOG, LOG_INFO, "Logging matches for search:");
    for (irc_user* u : found) {
        if (c.log)
            log_module(OS_LOG, LOG_INFO, "  %.*s!%.*s@%.*s", int(u->nick().size()), u->nick().data(),
                       int(u->ident().size()), u->ident().data(), int(u->host().size()), u->host().data());
        // An action returning true stops further actions, but the returned count still includes
        // every match found.
        if (action && action(u))
            break;
    }
    if (c.log)
        log_module(OS_LOG, LOG_INFO, "End of matching users.");
    return static_cast<unsigned>(found.size());
}

// ---------------------------------------------------------------------------
// Channel criteria

std::optional<channel_search_criteria> make_channel_search(irc_user* user, irc_user* bot, unsigned argc,
                                                           const std::string_view* argv)
{
    channel_search_criteria c;
    criteria_reader in(user, bot, argc, argv);
    std::string_view key;
    while (in.next(key)) {
        std::string_view value;
        // Every channel keyword takes exactly one value; there is no log or reason here.
        if (!in.value(key, value))
            return std::nullopt;
        if (fold_equal(key, "name")) {
            // A lone "*" is cleared to match any name; topic works the same way.
            c.name = value == "*" ? std::string() : std::string(value);
        } else if (fold_equal(key, "topic")) {
            c.topic = value == "*" ? std::string() : std::string(value);
        } else if (fold_equal(key, "users")) {
            criteria_compare cmp;
            std::int64_t n;
            if (!compared_number(in, value, cmp, n))
                return std::nullopt;
            c.users.narrow(cmp, n);
        } else if (fold_equal(key, "timestamp")) {
            // Without an operator the value is a lower bound, so "timestamp 5000" means created at
            // or after 5000.
            criteria_compare cmp = criteria_compare::greater_equal;   // no comparison: a lower bound
            std::string_view rest = value;
            // The result is ignored: without an operator, rest stays the whole value and cmp stays
            // greater_equal.
            criteria_comparison(value, cmp, rest);
            std::int64_t when;
            // A plain number is an absolute timestamp, and anything else is a duration back from
            // now. An operator with nothing after it, such as "<=", is rejected.
            if (!decimal_value(rest, when)) {
                if (rest.empty()) {
                    in.reply("MSG_INVALID_CRITERIA", value);
                    return std::nullopt;
                }
                when = criteria_time_from_now(-parse_duration(rest));
            }
            c.created.narrow(cmp, when);
        } else if (fold_equal(key, "limit")) {
            std::int64_t n;
            if (!decimal_value(value, n)) {
                in.reply("MSG_INVALID_CRITERIA", value);
                return std::nullopt;
            }
            c.limit = static_cast<unsigned long>(n);
        } else {
            in.reply("MSG_INVALID_CRITERIA", key);
            return std::nullopt;
        }
    }
    return c;
}

bool channel_matches_search(const channel_search_criteria& c, const irc_channel* channel)
{
    // Empty channels never match, whatever the other criteria are.
    if (channel->members.empty())
        return false;
    if (!c.name.empty() && !glob_match(channel->name, c.name))
        return false;
    if (!c.topic.empty() && !glob_match(channel->topic, c.topic))
        return false;
    return c.users.holds(static_cast<std::int64_t>(channel->members.size())) && c.created.holds(channel->timestamp);
}
