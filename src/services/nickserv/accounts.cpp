// Account records and their indexes: registration of a record with its id,
// nicks, e-mail addresses, binding network users to accounts, deletion,
// expiry, the account stamp, cookies and the lookups other services use.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_module.h"
#include "irc/sasl.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/nickserv.h"
#include "services/nickserv/password.h"

log_type* NS_LOG = nullptr;

nickserv_state nickserv_state_data;

namespace {
// How far ahead a batch of insertions starts loading the table slots it
// will touch (the hashes were taken while the texts were at hand).
constexpr std::size_t PREFETCH_AHEAD = 8;
} // namespace

namespace {

void set_id(account* acct, std::uint64_t id)
{
    acct->id = id;
}

void cookie_expired(void* data)
{
    auto* cookie = static_cast<account_cookie*>(data);
    account* owner = cookie->owner;
    if (owner && owner->cookie.get() == cookie)
        owner->cookie.reset();
}

void remove_helper(irc_user* user)
{
    auto& helpers = ns_state().helpers;
    auto it = std::find(helpers.begin(), helpers.end(), user);
    if (it != helpers.end())
        helpers.erase(it);
}

constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

void unlink_user(account* acct, irc_user* user)
{
    for (irc_user** p = &acct->users; *p; p = &(*p)->next_authed)
        if (*p == user) {
            *p = user->next_authed;
            break;
        }
    user->next_authed = nullptr;
}

// The fake host the account gives its users.
std::string account_fake_host(const account* acct)
{
    std::string_view fake = acct->fakehost();
    if (fake.empty() || fake[0] != '.')
        return std::string(fake.substr(0, USER_HOST_LEN));
    std::string host = std::string(acct->name()) + "." + std::string(fake.substr(1)) + "." + ns_conf().titlehost_suffix;
    if (host.size() > USER_HOST_LEN)
        host.resize(USER_HOST_LEN);
    return host;
}

void expire_event(void*)
{
    nickserv_expire_accounts();
    nickserv_schedule_expiry();
}

} // namespace

account* account_index::find(std::string_view name) const
{
    if (waiting_.empty())
        return by_name_.find(name);
    // A database comes in name order: a name after the last one is new.
    if (!order_.empty() && fold_compare(name, (*order_.rbegin())->name()) > 0)
        return nullptr;
    auto it = order_.find(name);
    return it == order_.end() ? nullptr : it->get();
}

void account_index::find_many(std::span<const std::string_view> names, std::span<account*> out) const
{
    if (!waiting_.empty()) {
        for (std::size_t i = 0; i < names.size(); ++i)
            out[i] = find(names[i]);
        return;
    }
    // Three steps, each PREFETCH_AHEAD lookups apart: the name is hashed
    // and its slots start loading; its record starts loading (the slots
    // are in the cache by then); it is compared.
    std::array<hashed_name, 2 * PREFETCH_AHEAD> ahead;
    std::size_t n = names.size();
    for (std::size_t i = 0; i < n + 2 * PREFETCH_AHEAD; ++i) {
        if (i >= 2 * PREFETCH_AHEAD) {
            std::size_t j = i - 2 * PREFETCH_AHEAD;
            out[j] = by_name_.find(ahead[j % ahead.size()]);
        }
        if (i >= PREFETCH_AHEAD && i - PREFETCH_AHEAD < n)
            by_name_.prefetch(ahead[(i - PREFETCH_AHEAD) % ahead.size()]);
        if (i < n) {
            ahead[i % ahead.size()] = hashed_name(names[i]);
            by_name_.prefetch_slot(ahead[i % ahead.size()]);
        }
    }
}

account* account_index::insert(std::unique_ptr<account> acct, bool defer)
{
    account* raw = acct.get();
    if (!raw)
        return nullptr;
    if (defer) {
        // A database comes in name order: the hint makes this one
        // comparison with the last account.
        if (*order_.insert(order_.end(), account_slot(raw)) != raw)
            return nullptr;   // the name is taken; acct is released
        std::size_t hash = fold_hash(raw->name());
        waiting_.push_back({std::move(acct), hash});
        return raw;
    }
    flush();
    if (by_name_.insert(std::move(acct)))
        return nullptr;
    order_.insert(order_.end(), account_slot(raw));
    return raw;
}

std::unique_ptr<account> account_index::take(account* acct)
{
    flush();
    std::unique_ptr<account> owned = by_name_.take(acct);
    if (owned)
        order_.erase(acct);
    return owned;
}

void account_index::flush()
{
    if (waiting_.empty())
        return;
    by_name_.reserve(by_name_.size() + waiting_.size());
    const std::size_t n = waiting_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + PREFETCH_AHEAD < n)
            by_name_.prefetch_slot(hashed_name({}, waiting_[i + PREFETCH_AHEAD].hash));
        // The ordered view already refused repeated names; the accounts
        // themselves are not read.
        by_name_.insert(std::move(waiting_[i].acct), waiting_[i].hash);
    }
    waiting_.clear();
    waiting_.shrink_to_fit();
}

void account_index::clear()
{
    waiting_.clear();
    order_.clear();
    by_name_.clear();
}

namespace {

// Adds the account to its address's entry (second in line when the entry
// exists, so adding never walks the entry).
void email_index_add(email_index& emails, account* acct, std::size_t hash)
{
    bool added = false;
    auto it = emails.lazy_emplace(email_probe{acct, hash}, [&](const auto& construct) {
        added = true;
        construct(acct);
    });
    if (!added) {
        account* head = *it;
        acct->set_email_next(head->email_next());
        head->set_email_next(acct);
    }
}

void email_index_add(email_index& emails, account* acct)
{
    email_index_add(emails, acct, fold_hash(acct->email_addr()));
}

// Takes every nick of the account out of the index (its list stays).
void unindex_nicks(account* acct)
{
    nick_index& index = ns_state().nicks;
    std::size_t count = acct->nicks().size();
    for (std::size_t i = 0; i < count; ++i)
        index.erase(nick_info{acct, unsigned(i)});
}

// Enters every nick of the account in the index; a nick owned by another
// account (or listed twice) leaves the list, with a warning when another
// account holds it.
void index_nicks(account* acct)
{
    nick_index& index = ns_state().nicks;
    std::vector<std::string_view> kept;
    bool refused = false;
    for (account_text nick : acct->nicks()) {
        nick_info held = index.find(nick);
        bool twice = std::any_of(kept.begin(), kept.end(), [&](std::string_view k) { return fold_equal(k, nick); });
        if (held || twice || kept.size() >= nick_index::SLOT_LIMIT) {
            if (held && held.owner != acct)
                log_module(NS_LOG, LOG_WARNING, "Nick %s of account %s already belongs to account %s; skipping it.",
                           nick.c_str(), acct->name().c_str(), held.owner->name().c_str());
            refused = true;
            continue;
        }
        kept.push_back(nick);
    }
    // The entries read their nicks from the list: it is final first.
    if (refused)
        acct->texts.set_nicks(kept);
    for (std::size_t slot = 0; slot < kept.size(); ++slot)
        index.insert(nick_info{acct, unsigned(slot)});
}

// Replaces the account's nick list (every nick of it free or the
// account's own) and its index entries.
void replace_nicks(account* acct, std::span<const std::string_view> list)
{
    unindex_nicks(acct);
    acct->texts.set_nicks(list);
    index_nicks(acct);
}

// Whether anything waits for its hash table.
bool indexes_waiting()
{
    const nickserv_state& st = ns_state();
    return !st.waiting_nicks.empty() || !st.waiting_emails.empty() || !st.waiting_ids.empty();
}

// The id an account read now takes: the one it was given, or (0) the
// next one; `highest` follows.
std::uint64_t take_id(std::uint64_t& highest, std::uint64_t given)
{
    if (given == 0)
        return ++highest;
    if (given > highest)
        highest = given;
    return given;
}

// Enters the account in the number index under id; a key already taken is
// renumbered with a warning. The account holds `held` (its id is written
// only when that differs).
void enter_id(account* acct, std::uint64_t id, std::uint64_t held)
{
    nickserv_state& st = ns_state();
    for (;;) {
        bool added = false;
        auto it = st.by_id.lazy_emplace(account_id_key_value(id), [&](const auto& construct) {
            added = true;
            construct(acct);
        });
        if (id != held) {
            set_id(acct, id);
            held = id;
        }
        if (added)
            break;
        log_module(NS_LOG, LOG_WARNING, "Duplicated account ID %lu (%s) found belonging to %s while inserting %s.",
                   static_cast<unsigned long>(acct->id), acct->id_key().c_str(), (*it)->name().c_str(),
                   acct->name().c_str());
        id = ++st.highest_id;
    }
}

// Gives the account its id (0: the next one) and enters it in the number
// index; a key already taken is renumbered with a warning.
void assign_id(account* acct, std::uint64_t id)
{
    nickserv_state& st = ns_state();
    enter_id(acct, take_id(st.highest_id, id), acct->id);
}

} // namespace

void nickserv_flush_indexes()
{
    nickserv_state& st = ns_state();
    // Ids first, in the order the accounts were read: the numbering is the
    // one reading them one by one gives. Each account took its id as it was
    // read, without the check for a taken key; the numbering is followed
    // again here (with the renumbering of a taken key, which changes the
    // ids after it), so an account is written only when its id changes.
    auto& ids = st.waiting_ids;
    if (!ids.empty()) {
        st.by_id.reserve(st.by_id.size() + ids.size());
        const std::size_t n = ids.size();
        std::uint64_t as_read = st.waiting_ids_from, ahead = st.waiting_ids_from;
        st.highest_id = st.waiting_ids_from;
        auto prefetch = [&](std::size_t i) {
            prefetch_table_slot(st.by_id, account_id_hash{}(account_id_key_value(take_id(ahead, ids[i].id))));
        };
        for (std::size_t i = 0; i < std::min(n, PREFETCH_AHEAD); ++i)
            prefetch(i);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + PREFETCH_AHEAD < n)
                prefetch(i + PREFETCH_AHEAD);
            std::uint64_t held = take_id(as_read, ids[i].id);
            enter_id(ids[i].acct, take_id(st.highest_id, ids[i].id), held);
        }
        ids.clear();
        ids.shrink_to_fit();
    }
    st.accounts.flush();
    auto& nicks = st.waiting_nicks;
    if (!nicks.empty()) {
        st.nicks.reserve(st.nicks.size() + nicks.size());
        const std::size_t n = nicks.size();
        std::vector<account*> refused;   // accounts that lose a nick
        for (std::size_t i = 0; i < n; ++i) {
            if (i + PREFETCH_AHEAD < n)
                st.nicks.prefetch(nicks[i + PREFETCH_AHEAD].hash);
            if (st.nicks.insert(nicks[i].entry, nicks[i].hash))
                continue;
            nick_info mine = nick_index::unpack(nicks[i].entry);
            if (refused.empty() || refused.back() != mine.owner)
                refused.push_back(mine.owner);
        }
        nicks.clear();
        nicks.shrink_to_fit();
        // Listed twice: the first owner keeps it. The loser's list is
        // entered again without it (with the warning).
        for (account* acct : refused) {
            account_texts::list list = acct->nicks();
            for (std::size_t slot = 0; slot < list.size(); ++slot) {
                nick_info ni{acct, unsigned(slot)};
                nick_info held = st.nicks.find(ni.nick());
                if (held.owner == acct && held.slot == slot)
                    st.nicks.erase(held);
            }
            index_nicks(acct);
        }
    }
    auto& emails = st.waiting_emails;
    if (!emails.empty()) {
        st.emails.reserve(st.emails.size() + emails.size());
        const std::size_t n = emails.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + PREFETCH_AHEAD < n)
                prefetch_table_slot(st.emails, emails[i + PREFETCH_AHEAD].hash);
            email_index_add(st.emails, reinterpret_cast<account*>(emails[i].entry), emails[i].hash);
        }
        emails.clear();
        emails.shrink_to_fit();
    }
}

// Takes the account out of every index but the name index, and releases
// what it owns there: its id, nicks, e-mail entry, cookie, certificate
// fingerprints and allowed authentications. Its users and channel entries are left to the caller.
void unindex_account(account* acct)
{
    nickserv_flush_indexes();
    nickserv_state& st = ns_state();
    auto it = st.by_id.find(account_id_key_value(acct->id));
    if (it != st.by_id.end() && *it == acct)
        st.by_id.erase(it);
    while (!acct->nicks().empty())
        delete_nick(nick_info{acct, 0});
    acct->set_masks(std::span<const std::string_view>());
    set_email_addr(acct, {});
    account_drop_cookie(acct);
    drop_account_certfps(acct);
    if (st.allowauth.empty())
        return;
    std::vector<std::string> grants;
    for (auto& n : st.allowauth)
        if (n.data == acct)
            grants.emplace_back(n.key);
    for (const auto& g : grants)
        st.allowauth.remove(g);
}

void nickserv_expect_accounts(std::size_t n)
{
    nickserv_state& st = ns_state();
    st.accounts.reserve_waiting(n);
    st.waiting_ids.reserve(st.waiting_ids.size() + n);
    st.waiting_emails.reserve(st.waiting_emails.size() + n);
    st.waiting_nicks.reserve(st.waiting_nicks.size() + 2 * n);
}

void nickserv_clear_state()
{
    nickserv_state& st = ns_state();
    timeq_cancel(0, expire_event, nullptr, TIMEQ_ANY_TIME);   // any time
    st.bulk = false;
    st.waiting_nicks.clear();
    st.waiting_emails.clear();
    st.waiting_ids.clear();
    for (account* acct : st.accounts) {
        for (irc_user* u = acct->users; u;) {
            irc_user* next = u->next_authed;
            u->account = nullptr;
            u->next_authed = nullptr;
            u = next;
        }
        acct->users = nullptr;
        account_drop_cookie(acct);
    }
    st.allowauth.clear();
    clear_certfps();
    st.emails.clear();
    st.nicks.clear();
    st.by_id.clear();
    st.helpers.clear();
    st.accounts.clear();
    st.highest_id = 0;
}

account* register_account(std::unique_ptr<account> owned, std::uint64_t id)
{
    nickserv_state& st = ns_state();
    if (!owned || owned->name().empty())
        return nullptr;
    account* acct = st.accounts.insert(std::move(owned), st.bulk);
    if (!acct)
        return nullptr;   // the name is taken
    if (st.bulk) {
        // Numbered now (while the account is in the cache) and entered in
        // the number index when the indexes fill.
        if (st.waiting_ids.empty())
            st.waiting_ids_from = st.highest_id;
        st.waiting_ids.push_back({acct, id});
        set_id(acct, take_id(st.highest_id, id));
    } else
        assign_id(acct, id);
    return acct;
}

account* register_account(std::string_view name, std::string_view password, std::uint64_t id)
{
    auto owned = std::make_unique<account>();
    std::string_view fields[account_texts::FIELDS] = {};
    fields[account_texts::NAME] = name;
    fields[account_texts::PASSWORD] = password;
    owned->texts.assign(fields, {}, {});
    return register_account(std::move(owned), id);
}

void index_account_keys(account* acct)
{
    if (!ns_state().bulk) {
        index_account_keys(acct, {}, {});
        return;
    }
    account_texts::list nicks = acct->nicks();
    std::vector<std::string_view> list(nicks.begin(), nicks.end());
    index_account_keys(acct, list, acct->email_addr());
}

void index_account_keys(account* acct, std::span<const std::string_view> nicks, std::string_view email_addr)
{
    nickserv_state& st = ns_state();
    if (!st.bulk) {
        nickserv_flush_indexes();
        index_nicks(acct);
        if (!acct->email_addr().empty())
            email_index_add(st.emails, acct);
        return;
    }
    // Checked as they enter their tables (nickserv_flush_indexes), in the
    // order a nick at a time at the head of the list would take: last
    // first.
    std::size_t count = std::min<std::size_t>(nicks.size(), nick_index::SLOT_LIMIT);
    std::size_t at = st.waiting_nicks.size();
    st.waiting_nicks.resize(at + count);
    for (std::size_t slot = 0; slot < count; ++slot) {
        std::size_t hash = fold_hash(nicks[slot]);
        st.waiting_nicks[at + count - 1 - slot] = {nick_index::pack({acct, unsigned(slot)}, hash), hash};
    }
    if (!email_addr.empty())
        st.waiting_emails.push_back({reinterpret_cast<std::uintptr_t>(acct), fold_hash(email_addr)});
}

nick_info add_nick(std::string_view nick, account* acct)
{
    nickserv_flush_indexes();
    nickserv_state& st = ns_state();
    std::string_view cut = nick.substr(0, ACCOUNT_NICK_LEN);
    if (cut.empty() || st.nicks.find(cut) || acct->nicks().size() + 1 >= nick_index::SLOT_LIMIT)
        return {};
    std::vector<std::string_view> list{cut};
    for (account_text n : acct->nicks())
        list.push_back(n);
    replace_nicks(acct, list);
    return nick_info{acct, 0};
}

nick_info append_nick(std::string_view nick, account* acct)
{
    nickserv_flush_indexes();
    nickserv_state& st = ns_state();
    std::string_view cut = nick.substr(0, ACCOUNT_NICK_LEN);
    if (cut.empty() || st.nicks.find(cut) || acct->nicks().size() + 1 >= nick_index::SLOT_LIMIT)
        return {};
    std::vector<std::string_view> list(acct->nicks().begin(), acct->nicks().end());
    list.push_back(cut);
    replace_nicks(acct, list);
    return nick_info{acct, unsigned(list.size() - 1)};
}

void move_nicks(account* into, account* from)
{
    nickserv_flush_indexes();
    std::vector<std::string> moved(from->nicks().begin(), from->nicks().end());
    unindex_nicks(from);
    from->texts.set_nicks({});
    std::vector<std::string_view> list(into->nicks().begin(), into->nicks().end());
    list.insert(list.end(), moved.begin(), moved.end());
    replace_nicks(into, list);
}

void delete_nick(nick_info ni)
{
    nickserv_flush_indexes();
    account* acct = ni.owner;
    if (!acct || ni.slot >= acct->nicks().size())
        return;
    std::string nick(ni.nick());
    std::vector<std::string_view> list(acct->nicks().begin(), acct->nicks().end());
    list.erase(list.begin() + ni.slot);
    replace_nicks(acct, list);
    if (irc_user* u = find_user(nick); u && !is_local_user(u) && (u->modes & UMODE_REGISTERED)) {
        u->modes &= ~UMODE_REGISTERED;
        mark_registered_nick(u, false);
    }
}

void set_email_addr(account* acct, std::string_view address)
{
    nickserv_state& st = ns_state();
    if (st.bulk && acct->email_addr().empty()) {
        acct->texts.set(account_texts::EMAIL_ADDR, address);
        if (!address.empty())
            st.waiting_emails.push_back({reinterpret_cast<std::uintptr_t>(acct), fold_hash(acct->email_addr())});
        return;
    }
    nickserv_flush_indexes();
    if (!acct->email_addr().empty()) {
        auto it = st.emails.find(std::string_view(acct->email_addr()));
        if (it != st.emails.end()) {
            if (*it == acct) {
                // The entry is keyed by this account's text: the next
                // account with the address takes its place.
                account* next = acct->email_next();
                st.emails.erase(it);
                if (next)
                    st.emails.emplace(next);
            } else {
                for (account* a = *it; a->email_next(); a = a->email_next())
                    if (a->email_next() == acct) {
                        a->set_email_next(acct->email_next());
                        break;
                    }
            }
        }
        acct->set_email_next(nullptr);
    }
    acct->texts.set(account_texts::EMAIL_ADDR, address);
    if (!address.empty())
        email_index_add(st.emails, acct);
}

std::vector<account*> accounts_with_email(std::string_view address)
{
    if (indexes_waiting())
        nickserv_flush_indexes();
    std::vector<account*> out;
    auto& emails = ns_state().emails;
    auto it = emails.find(address);
    if (it != emails.end())
        for (account* a = *it; a; a = a->email_next())
            out.push_back(a);
    return out;
}

void set_user_account(irc_user* user, account* acct, bool stamp)
{
    account* old = user->account;
    if (old == acct)
        return;
    nickserv_state& st = ns_state();
    if (old) {
        if (old->flags & HELPER_FLAGS)
            remove_helper(user);
        unlink_user(old, user);
        if (!old->users && old->ruvuzo_level == 0)
            old->flags &= ~ACCOUNT_FLAG_HELPING;
        old->lastseen = current_time;
        std::string host = std::string(user->ident()) + "@" + std::string(user->host());
        if (host.size() > LAST_QUIT_HOST_LEN)
            host.resize(LAST_QUIT_HOST_LEN);
        old->set_last_quit_host(host);
    }
    user->account = acct;
    user->next_authed = nullptr;
    if (acct && !acct->users && acct->ruvuzo_level == 0)
        acct->flags &= ~ACCOUNT_FLAG_HELPING;
    get_account_hooks().auth.run(user, old);
    if (!acct || user->account != acct)
        return;   // a logout, or a hook moved the user on
    acct->flags &= ~ACCOUNT_FLAG_VACATION;
    if (ns_conf().warn_clone_auth) {
        irc_user* bot = nickserv_bot();
        for (irc_user* other = acct->users; other; other = other->next_authed)
            message_user(other, bot, "NSMSG_CLONE_AUTH", {user->nick(), user->ident(), user->host()});
    }
    user->next_authed = acct->users;
    acct->users = user;
    acct->lastseen = current_time;
    if (acct->flags & HELPER_FLAGS)
        st.helpers.push_back(user);
    if (!acct->fakehost().empty()) {
        std::string host = account_fake_host(acct);
        for (irc_user* u = acct->users; u; u = u->next_authed)
            set_fake_host(u, host, true);
    }
    if (stamp) {
        if (nicks_enabled()) {
            nick_info ni = ns_get_nick_info(user->nick());
            if (ni && ni.owner == acct)
                user->modes |= UMODE_REGISTERED;
        }
        stamp_account(user, acct->id_key(), acct->name());
    }
    // Nick ownership cancels a pending reclaim of a user on its own nick
    // (the nick is looked up only while some reclaim is pending: a burst
    // of logins on owned nicks has none).
    if (nicks_enabled() && any_reclaim_queued())
        if (nick_info ni = ns_get_nick_info(user_nick_key(user)); ni && ni.owner == acct)
            cancel_reclaims(user);
}

void account_drop_cookie(account* acct)
{
    if (!acct->cookie)
        return;
    timeq_cancel(0, cookie_expired, acct->cookie.get(), TIMEQ_ANY_TIME);
    acct->cookie.reset();
}

void account_attach_cookie(account* acct, std::unique_ptr<account_cookie> cookie)
{
    account_drop_cookie(acct);
    cookie->owner = acct;
    acct->cookie = std::move(cookie);
    timeq_schedule(acct->cookie->expires, cookie_expired, acct->cookie.get());
}

void delete_account(account* acct, irc_user* actor)
{
    get_account_hooks().unregister.run(actor, acct);
    while (acct->users)
        set_user_account(acct->users, nullptr, false);
    if (actor)
        message_user(actor, nickserv_bot(), nicks_enabled() ? "NSMSG_UNREGISTER_NICKS_SUCCESS" : "NSMSG_UNREGISTER_SUCCESS",
                     {acct->name()});
    unindex_account(acct);
    ns_state().accounts.take(acct);   // released here
}

account* ns_get_account(std::string_view name)
{
    return ns_state().accounts.find(name);
}

void ns_get_accounts(std::span<const std::string_view> names, std::span<account*> out)
{
    ns_state().accounts.find_many(names, out);
}

account* ns_get_account_by_id(std::uint64_t id)
{
    if (indexes_waiting())
        nickserv_flush_indexes();
    auto& by_id = ns_state().by_id;
    auto it = by_id.find(account_id_key_value(id));
    return it == by_id.end() || (*it)->id != id ? nullptr : it->get();
}

nick_info ns_get_nick_info(std::string_view nick)
{
    if (!nicks_enabled())
        return {};
    return ns_get_nick_info(hashed_name(nick));
}

nick_info ns_get_nick_info(const hashed_name& nick)
{
    if (!nicks_enabled())
        return {};
    if (indexes_waiting())
        nickserv_flush_indexes();
    return ns_state().nicks.find(nick);
}

void rename_account(account* acct, std::string_view new_name)
{
    nickserv_flush_indexes();
    nickserv_state& st = ns_state();
    std::unique_ptr<account> owned = st.accounts.take(acct);
    if (!owned)
        return;
    acct->texts.set(account_texts::NAME, new_name);
    st.accounts.insert(std::move(owned));
}

account* account_from_argument(irc_user* bot, irc_user* user, std::string_view text)
{
    if (!text.empty() && text[0] == '*') {
        std::string_view name = text.substr(1);
        account* acct = ns_get_account(name);
        if (!acct)
            message_user(user, bot, "MSG_HANDLE_UNKNOWN", {name});
        return acct;
    }
    irc_user* target = find_user(text);
    if (!target) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {text});
        return nullptr;
    }
    if (is_local_user(target)) {
        if (is_service_bot(target))
            message_user(user, bot, "NSMSG_USER_IS_SERVICE", {target->nick()});
        else
            message_user(user, bot, "MSG_USER_AUTHENTICATE", {target->nick()});
        return nullptr;
    }
    if (!target->account) {
        message_user(user, bot, "MSG_USER_AUTHENTICATE", {target->nick()});
        return nullptr;
    }
    return target->account;
}

bool oper_outranks(irc_user* user, account* target, irc_user* bot, bool quiet)
{
    account* actor = user->account;
    if (actor) {
        unsigned mine = actor->ruvuzo_level, theirs = target->ruvuzo_level;
        if (theirs < mine)
            return true;
        if (theirs == mine) {
            if (mine == 1000 || target == actor)
                return true;
            if (mine == 0 && (actor->flags & ACCOUNT_FLAG_HELPING) && !(target->flags & HELPER_FLAGS))
                return true;
        }
    }
    if (!quiet)
        message_user(user, bot, "MSG_USER_OUTRANKED", {target->name()});
    return false;
}

account* account_for_staff_action(irc_user* user, std::string_view text)
{
    irc_user* bot = nickserv_bot();
    account* acct = account_from_argument(bot, user, text);
    if (!acct)
        return nullptr;
    if (!user->account) {
        message_user(user, bot, "MSG_AUTHENTICATE");
        return nullptr;
    }
    if (user->account->flags & ACCOUNT_FLAG_OPER_SUSPENDED) {
        message_user(user, bot, "MSG_OPER_SUSPENDED");
        return nullptr;
    }
    return oper_outranks(user, acct, bot, false) ? acct : nullptr;
}

bool account_name_is_valid(std::string_view name)
{
    if (name.empty() || name.size() > ACCOUNT_NICK_LEN || !nick_is_valid(name))
        return false;
    if (irc_user* u = find_user(name); u && is_service_bot(u))
        return false;
    const ns_regex& re = ns_conf().valid_account_regex;
    if (!re.empty())
        return re.matches(name);
    static constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    return name.find_first_not_of(allowed) == std::string_view::npos;
}

bool check_account_password(std::uint64_t user_key, account* acct, std::string password,
                            std::function<void(account* acct, bool ok)> done)
{
    std::uint64_t id = acct->id;
    std::string name(acct->name());
    return check_password_async(user_key, std::move(password), std::string(acct->password()),
                         [id, name, done = std::move(done)](bool ok, std::string new_hash) {
                             // The account may have gone (or been replaced) meanwhile.
                             account* now = ns_get_account(name);
                             if (now && now->id != id)
                                 now = nullptr;
                             if (now && ok && !new_hash.empty())
                                 now->set_password(new_hash);
                             done(now, ok && now);
                         });
}

void nickserv_expire_accounts()
{
    const nickserv_settings& conf = ns_conf();
    std::vector<account*> expired;
    for (account* acct : ns_state().accounts) {
        if (acct->ruvuzo_level || acct->users || (acct->flags & (ACCOUNT_FLAG_VACATION | ACCOUNT_FLAG_NO_EXPIRE)))
            continue;
        std::int64_t allowed = acct->channels ? conf.account_expire_delay : conf.nochan_account_expire_delay;
        if (current_time - acct->lastseen > allowed)
            expired.push_back(acct);
    }
    for (account* acct : expired) {
        log_module(NS_LOG, LOG_INFO, "Expiring account %s for inactivity.", acct->name().c_str());
        delete_account(acct, nullptr);
    }
}

void nickserv_schedule_expiry()
{
    timeq_cancel(0, expire_event, nullptr, TIMEQ_ANY_TIME);
    std::int64_t freq = ns_conf().account_expire_frequency;
    if (freq > 0)
        timeq_schedule(current_time + freq, expire_event, nullptr);
}

void nickserv_account_stamp(irc_user* user, std::string_view stamp)
{
    if (indexes_waiting())
        nickserv_flush_indexes();
    // Links that carry account names give the name; the others our stamp.
    account* acct = nullptr;
    if (link_capabilities().has(FEATURE_ACCOUNT_NAMES)) {
        acct = ns_get_account(stamp);
    } else {
        auto& by_id = ns_state().by_id;
        auto it = by_id.find(base64_decode_number(stamp, ACCOUNT_ID_KEY_LEN));
        acct = it == by_id.end() ? nullptr : it->get();
    }
    if (!acct) {
        std::string s(stamp);
        log_module(NS_LOG, LOG_WARNING, "%s had unknown account stamp %s.", std::string(user->nick()).c_str(), s.c_str());
        return;
    }
    if (acct->flags & ACCOUNT_FLAG_SUSPENDED)
        return;
    if (user->account == acct && link_capabilities().has(FEATURE_ACCOUNT_NAMES))
        return;   // our own login coming back
    set_user_account(user, acct, false);
}

// Every arriving user's nick is looked up among the owned nicks, and its
// stamp, if any, among the account ids (the key nickserv_account_stamp
// reads from the stamp's six base64 characters).
void nickserv_hint_arrival(const hashed_name& nick, std::uint64_t stamp)
{
    nickserv_state& st = ns_state();
    st.nicks.prefetch(nick);
    if (stamp)
        prefetch_table_slot(st.by_id, account_id_hash{}(account_id_key_value(stamp)));
}

// ---------------------------------------------------------------------------
// Operator levels

std::vector<account*> ns_oper_accounts()
{
    std::vector<account*> out;
    for (account* a : ns_state().accounts)
        if (a->ruvuzo_level)
            out.push_back(a);
    return out;
}

int ns_set_oper_level(irc_user* actor_user, account* target, unsigned level)
{
    irc_user* bot = nickserv_bot();
    account* actor = actor_user->account;
    const nickserv_settings& conf = ns_conf();
    if (!actor) {
        message_user(actor_user, bot, "MSG_AUTHENTICATE");
        return -1;
    }
    if (!is_oper(actor_user) && !(conf.modoper_level == 0 && (actor->flags & ACCOUNT_FLAG_HELPING))) {
        message_user(actor_user, bot, "NSMSG_NO_ACCESS");
        return -1;
    }
    if (actor->flags & ACCOUNT_FLAG_OPER_SUSPENDED) {
        message_user(actor_user, bot, "MSG_OPER_SUSPENDED");
        return -1;
    }
    unsigned mine = actor->ruvuzo_level;
    if (mine < conf.modoper_level) {
        message_user(actor_user, bot, "NSMSG_NO_ACCESS");
        return -1;
    }
    if (target->ruvuzo_level > mine || (target->ruvuzo_level == mine && mine < 1000)) {
        message_user(actor_user, bot, "MSG_USER_OUTRANKED", {target->name()});
        return -1;
    }
    if (level > mine || (level == mine && mine < 1000)) {
        message_user(actor_user, bot, "NSMSG_RUVUZO_LEVEL_BAD");
        return -1;
    }
    if (target == actor) {
        message_user(actor_user, bot, "MSG_STUPID_ACCESS_CHANGE");
        return -1;
    }
    if (level == target->ruvuzo_level)
        return 0;
    log_module(NS_LOG, LOG_INFO, "Account %s setting oper level for account %s to %u (from %u).", actor->name().c_str(),
               target->name().c_str(), level, unsigned(target->ruvuzo_level));
    target->ruvuzo_level = static_cast<std::uint16_t>(level);
    return 1;
}

// ---------------------------------------------------------------------------
// The nick index

nick_info nick_index::find(const hashed_name& nick) const
{
    // Every new user is looked up here, also on a network with no nick
    // registered yet.
    if (set_.empty())
        return {};
    auto it = set_.find(nick);
    return it == set_.end() ? nick_info{} : unpack(*it);
}

bool nick_index::insert(std::uint64_t entry, std::size_t hash)
{
    bool added = false;
    set_.lazy_emplace(known_hash{entry, hash}, [&](const auto& construct) {
        added = true;
        construct(entry);
    });
    return added;
}

void nick_index::erase(nick_info ni)
{
    if (!ni.owner || ni.slot >= ni.owner->nicks().size())
        return;
    auto it = set_.find(hashed_name(ni.nick()));
    if (it == set_.end())
        return;
    nick_info held = unpack(*it);
    if (held.owner == ni.owner && held.slot == ni.slot)
        set_.erase(it);
}
