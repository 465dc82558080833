// Account records and their indexes: registration of a record with its id,
// nicks, e-mail addresses, binding network users to accounts, deletion,
// expiry, the account stamp, cookies and the lookups other services use.
#include <algorithm>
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
#include "services/nickserv/nickserv.h"
#include "services/nickserv/password.h"

log_type* NS_LOG = nullptr;

nickserv_state& ns_state()
{
    static nickserv_state state;
    return state;
}

std::uint64_t account_id_key_value(std::uint64_t id)
{
    return id & ((std::uint64_t(1) << (6 * ACCOUNT_ID_KEY_LEN)) - 1);
}

namespace {

void set_id(account* acct, std::uint64_t id)
{
    acct->id = id;
    base64_encode_number(acct->id_key, id, ACCOUNT_ID_KEY_LEN);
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
    if (acct->fakehost.empty() || acct->fakehost[0] != '.')
        return acct->fakehost.substr(0, USER_HOST_LEN);
    std::string host = acct->name + "." + acct->fakehost.substr(1) + "." + ns_conf().titlehost_suffix;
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

// Takes the account out of every index but the name index, and releases
// what it owns there: its id, nicks, e-mail entry, cookie and allowed
// authentications. Its users and channel entries are left to the caller.
void unindex_account(account* acct)
{
    nickserv_state& st = ns_state();
    auto it = st.by_id.find(account_id_key_value(acct->id));
    if (it != st.by_id.end() && it->second == acct)
        st.by_id.erase(it);
    while (acct->nicks)
        delete_nick(acct->nicks);
    acct->masks.clear();
    set_email_addr(acct, {});
    account_drop_cookie(acct);
    std::vector<std::string> grants;
    for (auto& n : st.allowauth)
        if (n.data == acct)
            grants.emplace_back(n.key);
    for (const auto& g : grants)
        st.allowauth.remove(g);
}

void nickserv_clear_state()
{
    nickserv_state& st = ns_state();
    timeq_cancel(0, expire_event, nullptr, TIMEQ_ANY_TIME);   // any time
    for (auto& n : st.accounts) {
        account* acct = n.data.get();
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
    st.emails.clear();
    st.nicks.clear();
    st.by_id.clear();
    st.helpers.clear();
    st.accounts.clear();
    st.highest_id = 0;
}

account* register_account(std::string_view name, std::string_view password, std::uint64_t id)
{
    nickserv_state& st = ns_state();
    if (name.empty() || st.accounts.find(name))
        return nullptr;
    auto owned = std::make_unique<account>();
    account* acct = owned.get();
    acct->name = std::string(name);
    acct->password = std::string(password);
    acct->user_style = 'd';
    acct->announcements = '?';
    if (id == 0)
        id = ++st.highest_id;
    else if (id > st.highest_id)
        st.highest_id = id;
    set_id(acct, id);
    for (;;) {
        auto it = st.by_id.find(account_id_key_value(acct->id));
        if (it == st.by_id.end())
            break;
        log_module(NS_LOG, LOG_WARNING, "Duplicated account ID %lu (%s) found belonging to %s while inserting %s.",
                   static_cast<unsigned long>(acct->id), acct->id_key, it->second->name.c_str(), acct->name.c_str());
        set_id(acct, ++st.highest_id);
    }
    st.by_id.emplace(account_id_key_value(acct->id), acct);
    st.accounts.insert(std::string_view(acct->name), std::move(owned));
    return acct;
}

nick_info* add_nick(std::string_view nick, account* acct)
{
    nickserv_state& st = ns_state();
    std::string_view cut = nick.substr(0, ACCOUNT_NICK_LEN);
    if (cut.empty() || st.nicks.find(cut))
        return nullptr;
    auto ni = std::make_unique<nick_info>();
    ni->nick = std::string(cut);
    ni->owner = acct;
    ni->next = acct->nicks;
    acct->nicks = ni.get();
    nick_info* raw = ni.get();
    st.nicks.insert(std::string_view(raw->nick), std::move(ni));
    return raw;
}

nick_info* append_nick(std::string_view nick, account* acct)
{
    nickserv_state& st = ns_state();
    std::string_view cut = nick.substr(0, ACCOUNT_NICK_LEN);
    if (cut.empty() || st.nicks.find(cut))
        return nullptr;
    auto ni = std::make_unique<nick_info>();
    ni->nick = std::string(cut);
    ni->owner = acct;
    nick_info** tail = &acct->nicks;
    while (*tail)
        tail = &(*tail)->next;
    *tail = ni.get();
    nick_info* raw = ni.get();
    st.nicks.insert(std::string_view(raw->nick), std::move(ni));
    return raw;
}

void delete_nick(nick_info* ni)
{
    account* acct = ni->owner;
    if (acct)
        for (nick_info** p = &acct->nicks; *p; p = &(*p)->next)
            if (*p == ni) {
                *p = ni->next;
                break;
            }
    if (irc_user* u = find_user(ni->nick); u && (u->modes & UMODE_REGISTERED)) {
        u->modes &= ~UMODE_REGISTERED;
        emit_registered_mode(u->nick(), u->timestamp, false);
    }
    std::string key = ni->nick;   // the index key points into the record
    ns_state().nicks.remove(key);
}

void set_email_addr(account* acct, std::string_view address)
{
    nickserv_state& st = ns_state();
    if (!acct->email_addr.empty()) {
        if (auto* list = st.emails.find(acct->email_addr)) {
            auto it = std::find(list->begin(), list->end(), acct);
            if (it != list->end())
                list->erase(it);
            if (list->empty())
                st.emails.remove(acct->email_addr);
        }
    }
    acct->email_addr = std::string(address);
    if (!address.empty()) {
        auto* list = st.emails.find(address);
        if (!list)
            list = &st.emails.insert(std::string(address), std::vector<account*>());
        list->push_back(acct);
    }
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
        old->last_quit_host = std::move(host);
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
    if (!acct->fakehost.empty()) {
        std::string host = account_fake_host(acct);
        for (irc_user* u = acct->users; u; u = u->next_authed)
            set_fake_host(u, host, true);
    }
    if (stamp) {
        if (nicks_enabled()) {
            nick_info* ni = ns_get_nick_info(user->nick());
            if (ni && ni->owner == acct)
                user->modes |= UMODE_REGISTERED;
        }
        stamp_account(user, acct->id_key);
    }
    // Nick ownership cancels a pending reclaim of a user on its own nick.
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
                     {acct->name});
    unindex_account(acct);
    std::string name = acct->name;   // the index key points into the record
    ns_state().accounts.remove(name);
}

account* ns_get_account(std::string_view name)
{
    auto* p = ns_state().accounts.find(name);
    return p ? p->get() : nullptr;
}

account* ns_get_account_by_id(std::uint64_t id)
{
    auto& by_id = ns_state().by_id;
    auto it = by_id.find(account_id_key_value(id));
    return it == by_id.end() || it->second->id != id ? nullptr : it->second;
}

nick_info* ns_get_nick_info(std::string_view nick)
{
    if (!nicks_enabled())
        return nullptr;
    auto* p = ns_state().nicks.find(nick);
    return p ? p->get() : nullptr;
}

void rename_account(account* acct, std::string_view new_name)
{
    nickserv_state& st = ns_state();
    std::string old = acct->name;
    auto entry = st.accounts.take(old);
    if (!entry)
        return;
    acct->name = std::string(new_name);
    st.accounts.insert(std::string_view(acct->name), std::move(entry->second));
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
        message_user(user, bot, "MSG_USER_OUTRANKED", {target->name});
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

void check_account_password(std::uint64_t user_key, account* acct, std::string password,
                            std::function<void(account* acct, bool ok)> done)
{
    std::uint64_t id = acct->id;
    std::string name = acct->name;
    check_password_async(user_key, std::move(password), acct->password,
                         [id, name, done = std::move(done)](bool ok, std::string new_hash) {
                             // The account may have gone (or been replaced) meanwhile.
                             account* now = ns_get_account(name);
                             if (now && now->id != id)
                                 now = nullptr;
                             if (now && ok && !new_hash.empty())
                                 now->password = std::move(new_hash);
                             done(now, ok && now);
                         });
}

void nickserv_expire_accounts()
{
    const nickserv_settings& conf = ns_conf();
    std::vector<account*> expired;
    for (auto& n : ns_state().accounts) {
        account* acct = n.data.get();
        if (acct->ruvuzo_level || acct->users || (acct->flags & (ACCOUNT_FLAG_VACATION | ACCOUNT_FLAG_NO_EXPIRE)))
            continue;
        std::int64_t allowed = acct->channels ? conf.account_expire_delay : conf.nochan_account_expire_delay;
        if (current_time - acct->lastseen > allowed)
            expired.push_back(acct);
    }
    for (account* acct : expired) {
        log_module(NS_LOG, LOG_INFO, "Expiring account %s for inactivity.", acct->name.c_str());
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
    auto& by_id = ns_state().by_id;
    auto it = by_id.find(base64_decode_number(stamp, ACCOUNT_ID_KEY_LEN));
    if (it == by_id.end()) {
        std::string s(stamp);
        log_module(NS_LOG, LOG_WARNING, "%s had unknown account stamp %s.", std::string(user->nick()).c_str(), s.c_str());
        return;
    }
    if (it->second->flags & ACCOUNT_FLAG_SUSPENDED)
        return;
    set_user_account(user, it->second, false);
}
