// The "NickServ" database: one simple record per account, keyed by the
// account name and written in name order. Reading is tolerant: a record
// without a password is skipped, a broken cookie is dropped, a taken id is
// renumbered and a nick already owned by another account stays with its
// first owner, each with a warning; nothing stops the load.
//
// nickserv_read_account reads one account record, so a reader that hands
// over one top-level record at a time can call it directly;
// nickserv_db_read is the whole-database reader the database writer calls.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"

namespace {

constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

// Unsigned number with automatic base ("0x" hexadecimal, leading "0"
// octal), 0 for anything else; big values saturate.
std::uint64_t read_number(const std::string& text)
{
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '-')
        return 0;
    return std::strtoull(s, nullptr, 0);
}

// Decimal number; big values saturate.
std::uint64_t read_decimal(const std::string& text)
{
    std::uint64_t v = 0;
    const char* s = text.data();
    const char* end = s + text.size();
    while (s < end && (*s == ' ' || *s == '\t'))
        ++s;
    auto r = std::from_chars(s, end, v, 10);
    if (r.ec == std::errc::result_out_of_range)
        return UINT64_MAX;
    return r.ec == std::errc() ? v : 0;
}

std::time_t read_time(const std::string& text)
{
    std::uint64_t v = read_decimal(text);
    return v > std::uint64_t(INT64_MAX / 2) ? std::time_t(INT64_MAX / 2) : std::time_t(v);
}

constexpr const char* cookie_type_names[] = {"activation", "password change", "email change", "allowauth"};

void read_cookie(account* acct, record_object& rec)
{
    const std::string* type = database_get_string(&rec, "type");
    const std::string* expires = database_get_string(&rec, "expires");
    const std::string* text = database_get_string(&rec, "cookie");
    if (!type || !expires || !text) {
        log_module(NS_LOG, LOG_ERROR, "Missing field(s) from cookie for account %s; dropping cookie.", acct->name.c_str());
        return;
    }
    int kind = -1;
    for (int i = 0; i < 4; ++i)
        if (fold_equal(*type, cookie_type_names[i]))
            kind = i;
    if (kind < 0) {
        log_module(NS_LOG, LOG_ERROR, "Invalid cookie type %s for account %s; dropping cookie.", type->c_str(),
                   acct->name.c_str());
        return;
    }
    std::time_t when = read_time(*expires);
    if (when < current_time)
        return;
    auto cookie = std::make_unique<account_cookie>();
    cookie->type = std::uint8_t(kind);
    cookie->expires = when;
    cookie->cookie = text->substr(0, COOKIE_LEN);
    if (const std::string* data = database_get_string(&rec, "data"))
        cookie->data = *data;
    account_attach_cookie(acct, std::move(cookie));
}

// The keys of an account record.
enum class field {
    unknown, announcements, cookie, email_addr, epithet, fakehost, flags, id, info, last_quit_host,
    last_authed_host, lastseen, masks, maxlogins, nicks, ruvuzo_level, language, passwd, register_time,
    screen_width, table_width, user_style,
};

field field_of(std::string_view key)
{
    static constexpr struct {
        std::string_view name;
        field f;
    } names[] = {
        {"announcements", field::announcements}, {"cookie", field::cookie}, {"email_addr", field::email_addr},
        {"epithet", field::epithet}, {"fakehost", field::fakehost}, {"flags", field::flags}, {"id", field::id},
        {"info", field::info}, {"last_quit_host", field::last_quit_host}, {"last_authed_host", field::last_authed_host},
        {"lastseen", field::lastseen}, {"masks", field::masks}, {"maxlogins", field::maxlogins},
        {"nicks", field::nicks}, {"ruvuzo_level", field::ruvuzo_level}, {"language", field::language},
        {"passwd", field::passwd}, {"register", field::register_time}, {"screen_width", field::screen_width},
        {"table_width", field::table_width}, {"user_style", field::user_style},
    };
    for (const auto& n : names)
        if (fold_equal(key, n.name))
            return n.f;
    return field::unknown;
}

// The entries of one record by field (first occurrence wins; keys are
// unique in a parsed record anyway).
struct record_fields {
    record_data* at[32] = {};
    record_data* get(field f) const { return at[static_cast<int>(f)]; }
    std::string* text(field f) const
    {
        record_data* d = get(f);
        return d && d->kind == RECORD_STRING ? &d->text : nullptr;
    }
    const string_list* list(field f) const
    {
        record_data* d = get(f);
        return d && d->kind == RECORD_STRING_LIST ? &d->list : nullptr;
    }
    record_object* object(field f) const
    {
        record_data* d = get(f);
        return d && d->kind == RECORD_OBJECT ? d->object.get() : nullptr;
    }
};

} // namespace

account* nickserv_read_account(std::string_view name, record_object& rec)
{
    record_fields in;
    for (auto& n : rec) {
        field f = field_of(n.key);
        if (f != field::unknown && !in.at[static_cast<int>(f)])
            in.at[static_cast<int>(f)] = &n.data;
    }
    const std::string* passwd = in.text(field::passwd);
    std::string account_name(name);
    if (!passwd) {
        log_module(NS_LOG, LOG_WARNING, "did not find a password for %s -- skipping user.", account_name.c_str());
        return nullptr;
    }
    std::uint64_t id = 0;
    if (const std::string* t = in.text(field::id))
        id = read_number(*t);

    // An account of that name is replaced: the old record leaves every
    // index first, so the new one can keep the same id, and hands over its
    // users and channel entries below.
    std::unique_ptr<account> old;
    if (ns_get_account(name)) {
        unindex_account(ns_get_account(name));
        auto entry = ns_state().accounts.take(name);
        old = std::move(entry->second);
    }

    // Texts are moved out of the record: the reader owns the parsed data
    // and releases it afterwards.
    account* acct = register_account(name, {}, id);
    if (!acct)
        return nullptr;   // an empty name
    acct->password = std::move(in.get(field::passwd)->text);

    if (const std::string* t = in.text(field::announcements))
        acct->announcements = t->empty() ? '?' : (*t)[0];
    if (const std::string* t = in.text(field::email_addr); t && !t->empty())
        set_email_addr(acct, *t);
    if (const std::string* t = in.text(field::epithet))
        acct->epithet = *t;
    if (const std::string* t = in.text(field::fakehost))
        acct->fakehost = *t;
    if (const std::string* t = in.text(field::flags))
        for (char c : *t)
            acct->flags |= std::uint16_t(account_flag_bit(c));
    if (const std::string* t = in.text(field::info))
        acct->infoline = *t;
    std::string* quit = in.text(field::last_quit_host);
    if (!quit)
        quit = in.text(field::last_authed_host);
    if (quit) {
        acct->last_quit_host = std::move(*quit);
        if (acct->last_quit_host.size() > LAST_QUIT_HOST_LEN)
            acct->last_quit_host.resize(LAST_QUIT_HOST_LEN);
    }
    const std::string* reg = in.text(field::register_time);
    acct->registered = reg ? read_time(*reg) : current_time;
    const std::string* seen = in.text(field::lastseen);
    acct->lastseen = seen ? read_time(*seen) : acct->registered;
    if (record_data* d = in.get(field::masks); d && d->kind == RECORD_STRING_LIST)
        acct->masks = std::move(d->list);
    else if (const std::string* t = in.text(field::masks))
        acct->masks.push_back(*t);
    if (const std::string* t = in.text(field::maxlogins))
        acct->maxlogins = std::uint8_t(read_decimal(*t));
    // The list is newest first and add_nick puts each nick first, so the
    // list is read from its end to keep its order.
    string_list single;
    const string_list* nick_list = in.list(field::nicks);
    if (!nick_list && in.text(field::nicks)) {
        single.push_back(*in.text(field::nicks));
        nick_list = &single;
    }
    if (nick_list)
        for (auto it = nick_list->rbegin(); it != nick_list->rend(); ++it) {
            std::string_view nick = std::string_view(*it).substr(0, ACCOUNT_NICK_LEN);
            if (nick.empty())
                continue;
            auto* held = ns_state().nicks.find(nick);
            if (held) {
                if ((*held)->owner != acct) {
                    std::string n(nick);
                    log_module(NS_LOG, LOG_WARNING, "Nick %s of account %s already belongs to account %s; skipping it.",
                               n.c_str(), acct->name.c_str(), (*held)->owner->name.c_str());
                }
                continue;
            }
            add_nick(nick, acct);
        }
    if (const std::string* t = in.text(field::ruvuzo_level))
        acct->ruvuzo_level = std::uint16_t(std::min<std::uint64_t>(read_decimal(*t), 1000));
    if (const std::string* t = in.text(field::language)) {
        language* lang = language_lookup(*t);
        acct->lang = lang == default_language() ? nullptr : lang;
    }
    if (const std::string* t = in.text(field::screen_width))
        acct->screen_width = std::uint16_t(std::min<std::uint64_t>(read_decimal(*t), 65535));
    if (const std::string* t = in.text(field::table_width))
        acct->table_width = std::uint16_t(std::min<std::uint64_t>(read_decimal(*t), 65535));
    const std::string* style = in.text(field::user_style);
    acct->user_style = style && !style->empty() ? (*style)[0] : 'Z';
    if (record_object* c = in.object(field::cookie))
        read_cookie(acct, *c);

    if (old) {
        // The users of the old record now belong to the new one, in the
        // same order.
        acct->users = old->users;
        old->users = nullptr;
        bool was_helper = old->flags & HELPER_FLAGS, is_helper = acct->flags & HELPER_FLAGS;
        auto& helpers = ns_state().helpers;
        for (irc_user* u = acct->users; u; u = u->next_authed) {
            u->account = acct;
            if (was_helper && !is_helper)
                helpers.erase(std::remove(helpers.begin(), helpers.end(), u), helpers.end());
            else if (!was_helper && is_helper)
                helpers.push_back(u);
        }
        if (old->channels) {
            const auto& ops = get_account_channel_operations();
            if (ops.take_over)
                ops.take_over(acct, old.get());
            else if (!acct->channels)
                std::swap(acct->channels, old->channels);
        }
    }
    return acct;
}

int nickserv_db_read(record_object* db)
{
    if (!db)
        return 0;
    for (auto& n : *db) {
        if (n.data.kind != RECORD_OBJECT || !n.data.object) {
            log_module(NS_LOG, LOG_WARNING, "Account record %s is not an object; skipping it.", n.key.c_str());
            continue;
        }
        nickserv_read_account(n.key, *n.data.object);
    }
    return 0;
}

void nickserv_write_account(saxdb_context& ctx, const account& acct)
{
    saxdb_start_record(ctx, acct.name, false);
    if (acct.announcements != '?')
        saxdb_write_string(ctx, "announcements", std::string_view(&acct.announcements, 1));
    if (acct.cookie) {
        const account_cookie& c = *acct.cookie;
        saxdb_start_record(ctx, "cookie", false);
        saxdb_write_string(ctx, "type", cookie_type_names[c.type < 4 ? c.type : 0]);
        saxdb_write_int(ctx, "expires", static_cast<unsigned long>(c.expires));
        if (!c.data.empty())
            saxdb_write_string(ctx, "data", c.data);
        saxdb_write_string(ctx, "cookie", c.cookie);
        saxdb_end_record(ctx);
    }
    if (!acct.email_addr.empty())
        saxdb_write_string(ctx, "email_addr", acct.email_addr);
    if (!acct.epithet.empty())
        saxdb_write_string(ctx, "epithet", acct.epithet);
    if (!acct.fakehost.empty())
        saxdb_write_string(ctx, "fakehost", acct.fakehost);
    if (acct.flags)
        saxdb_write_string(ctx, "flags", account_flag_letters(acct.flags));
    saxdb_write_int(ctx, "id", static_cast<unsigned long>(acct.id));
    if (!acct.infoline.empty())
        saxdb_write_string(ctx, "info", acct.infoline);
    if (!acct.last_quit_host.empty())
        saxdb_write_string(ctx, "last_quit_host", acct.last_quit_host);
    saxdb_write_int(ctx, "lastseen", static_cast<unsigned long>(acct.lastseen));
    if (!acct.masks.empty())
        saxdb_write_string_list(ctx, "masks", acct.masks);
    if (acct.maxlogins)
        saxdb_write_int(ctx, "maxlogins", acct.maxlogins);
    if (acct.nicks) {
        string_list nicks;
        for (const nick_info* ni = acct.nicks; ni; ni = ni->next)
            nicks.push_back(ni->nick);
        saxdb_write_string_list(ctx, "nicks", nicks);
    }
    if (acct.ruvuzo_level)
        saxdb_write_int(ctx, "ruvuzo_level", acct.ruvuzo_level);
    if (acct.lang && acct.lang != default_language())
        saxdb_write_string(ctx, "language", acct.lang->name);
    saxdb_write_string(ctx, "passwd", acct.password);
    saxdb_write_int(ctx, "register", static_cast<unsigned long>(acct.registered));
    if (acct.screen_width)
        saxdb_write_int(ctx, "screen_width", acct.screen_width);
    if (acct.table_width)
        saxdb_write_int(ctx, "table_width", acct.table_width);
    saxdb_write_string(ctx, "user_style", std::string_view(&acct.user_style, 1));
    saxdb_end_record(ctx);
}

int nickserv_db_write(saxdb_context& ctx)
{
    for (auto& n : ns_state().accounts)
        nickserv_write_account(ctx, *n.data);
    return 0;
}
