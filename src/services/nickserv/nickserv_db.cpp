// The "NickServ" database: one simple record per account, keyed by the
// account name and written in name order. Reading is tolerant: a record
// without a password is skipped, a broken cookie is dropped, a taken id is
// renumbered and a nick already owned by another account stays with its
// first owner, each with a warning; nothing stops the load.
//
// The database is streamed: each top-level record is parsed, handed to
// nickserv_read_account and released before the next one is read, so the
// file is never held as a whole tree.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>

#include "core/config.h"
#include "core/units.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/nickserv.h"

namespace {

constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

// Unsigned number with automatic base ("0x" hexadecimal, leading "0"
// octal), 0 for anything else; big values saturate.
std::uint64_t read_number(std::string_view text)
{
    // Plain decimal digits not starting with "0" (what the writer puts)
    // read the same in every base strtoull would choose.
    if (std::uint64_t v; !text.empty() && text[0] != '0' && plain_digits(text, v))
        return v;
    std::string copy(text);   // strtoull wants a terminated text
    const char* s = copy.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '-')
        return 0;
    return std::strtoull(s, nullptr, 0);
}

// Decimal number; big values saturate.
std::uint64_t read_decimal(std::string_view text)
{
    std::uint64_t v = 0;
    if (plain_digits(text, v))
        return v;
    const char* s = text.data();
    const char* end = s + text.size();
    while (s < end && (*s == ' ' || *s == '\t'))
        ++s;
    auto r = std::from_chars(s, end, v, 10);
    if (r.ec == std::errc::result_out_of_range)
        return UINT64_MAX;
    return r.ec == std::errc() ? v : 0;
}

std::time_t read_time(std::string_view text)
{
    std::uint64_t v = read_decimal(text);
    return v > std::uint64_t(INT64_MAX / 2) ? std::time_t(INT64_MAX / 2) : std::time_t(v);
}

constexpr const char* cookie_type_names[] = {"activation", "password change", "email change", "allowauth"};

void read_cookie(account* acct, const record_entry& rec)
{
    const record_entry* type = rec.get_string("type");
    const record_entry* expires = rec.get_string("expires");
    const record_entry* text = rec.get_string("cookie");
    if (!type || !expires || !text) {
        log_module(NS_LOG, LOG_ERROR, "Missing field(s) from cookie for account %s; dropping cookie.", acct->name().c_str());
        return;
    }
    int kind = -1;
    for (int i = 0; i < 4; ++i)
        if (fold_equal(type->text(), cookie_type_names[i]))
            kind = i;
    if (kind < 0) {
        std::string t(type->text());
        log_module(NS_LOG, LOG_ERROR, "Invalid cookie type %s for account %s; dropping cookie.", t.c_str(),
                   acct->name().c_str());
        return;
    }
    std::time_t when = read_time(expires->text());
    if (when < current_time)
        return;
    auto cookie = std::make_unique<account_cookie>();
    cookie->type = std::uint8_t(kind);
    cookie->expires = when;
    cookie->cookie = std::string(text->text().substr(0, COOKIE_LEN));
    if (const record_entry* data = rec.get_string("data"))
        cookie->data = std::string(data->text());
    account_attach_cookie(acct, std::move(cookie));
}

// The certificate fingerprints of an account (a list, or one text): a
// text that is not a fingerprint, one another account holds already and
// those past the cap are dropped with a warning.
void read_certfps(account* acct, const record_entry& rec)
{
    std::span<const std::string_view> list;
    std::string_view single;
    if (rec.kind() == RECORD_STRING_LIST) {
        list = rec.list();
    } else if (rec.kind() == RECORD_STRING) {
        single = rec.text();
        list = std::span<const std::string_view>(&single, 1);
    }
    for (std::string_view text : list) {
        certfp_add result = add_account_certfp(acct, text);
        if (result == certfp_add::added || result == certfp_add::already)
            continue;
        std::string shown(text.substr(0, 160));
        const char* why = result == certfp_add::invalid ? "not a fingerprint"
                          : result == certfp_add::taken ? "held by another account"
                                                        : "past the limit";
        log_module(NS_LOG, LOG_WARNING, "Dropping certificate fingerprint %s of account %s: %s.", shown.c_str(),
                   acct->name().c_str(), why);
    }
}

// The keys of an account record.
enum class field {
    unknown, announcements, certfps, cookie, email_addr, epithet, fakehost, flags, id, info, last_quit_host,
    last_authed_host, lastseen, masks, maxlogins, nicks, ruvuzo_level, language, passwd, register_time,
    screen_width, table_width, user_style, count
};

struct field_name {
    std::string_view name;
    field f;
};

// By folded first letter, so a key is compared with two or three names.
field field_of(std::string_view key)
{
    static constexpr field_name a[] = {{"announcements", field::announcements}};
    static constexpr field_name c[] = {{"cookie", field::cookie}, {"certfps", field::certfps}};
    static constexpr field_name e[] = {{"email_addr", field::email_addr}, {"epithet", field::epithet}};
    static constexpr field_name f[] = {{"fakehost", field::fakehost}, {"flags", field::flags}};
    static constexpr field_name i[] = {{"id", field::id}, {"info", field::info}};
    static constexpr field_name l[] = {{"last_quit_host", field::last_quit_host}, {"lastseen", field::lastseen},
                                       {"language", field::language}, {"last_authed_host", field::last_authed_host}};
    static constexpr field_name m[] = {{"masks", field::masks}, {"maxlogins", field::maxlogins}};
    static constexpr field_name n[] = {{"nicks", field::nicks}};
    static constexpr field_name p[] = {{"passwd", field::passwd}};
    static constexpr field_name r[] = {{"register", field::register_time}, {"ruvuzo_level", field::ruvuzo_level}};
    static constexpr field_name s[] = {{"screen_width", field::screen_width}};
    static constexpr field_name t[] = {{"table_width", field::table_width}};
    static constexpr field_name u[] = {{"user_style", field::user_style}};
    if (key.empty())
        return field::unknown;
    std::span<const field_name> names;
    switch (fold_char(static_cast<unsigned char>(key[0]))) {
    case 'a': names = a; break;
    case 'c': names = c; break;
    case 'e': names = e; break;
    case 'f': names = f; break;
    case 'i': names = i; break;
    case 'l': names = l; break;
    case 'm': names = m; break;
    case 'n': names = n; break;
    case 'p': names = p; break;
    case 'r': names = r; break;
    case 's': names = s; break;
    case 't': names = t; break;
    case 'u': names = u; break;
    default: return field::unknown;
    }
    // The writer's own spelling first, then any other case.
    for (const auto& name : names)
        if (key == name.name)
            return name.f;
    for (const auto& name : names)
        if (fold_equal(key, name.name))
            return name.f;
    return field::unknown;
}

// The entries of one record by field (keys are unique in a parsed record).
struct record_fields {
    const record_entry* at[static_cast<int>(field::count)] = {};
    const record_entry* get(field f) const { return at[static_cast<int>(f)]; }
    const record_entry* text(field f) const
    {
        const record_entry* d = get(f);
        return d && d->kind() == RECORD_STRING ? d : nullptr;
    }
};

std::uint16_t clamp16(std::uint64_t v, std::uint64_t most) { return std::uint16_t(std::min(v, most)); }

} // namespace

account* nickserv_read_account(const record_entry& rec)
{
    std::string_view name = rec.key();
    if (rec.kind() != RECORD_OBJECT) {
        std::string n(name);
        log_module(NS_LOG, LOG_WARNING, "Account record %s is not an object; skipping it.", n.c_str());
        return nullptr;
    }
    record_fields in;
    for (const record_entry& e : rec.entries()) {
        field f = field_of(e.key());
        if (f != field::unknown && !in.at[static_cast<int>(f)])
            in.at[static_cast<int>(f)] = &e;
    }
    const record_entry* passwd = in.text(field::passwd);
    if (!passwd) {
        std::string n(name);
        log_module(NS_LOG, LOG_WARNING, "did not find a password for %s -- skipping user.", n.c_str());
        return nullptr;
    }
    std::uint64_t id = 0;
    if (const record_entry* t = in.text(field::id))
        id = read_number(t->text());

    // Every text of the account goes into its block at once.
    std::string_view texts[account_texts::FIELDS] = {};
    texts[account_texts::NAME] = name;
    texts[account_texts::PASSWORD] = passwd->text();
    if (const record_entry* t = in.text(field::email_addr))
        texts[account_texts::EMAIL_ADDR] = t->text();
    if (const record_entry* t = in.text(field::epithet))
        texts[account_texts::EPITHET] = t->text();
    if (const record_entry* t = in.text(field::fakehost))
        texts[account_texts::FAKEHOST] = t->text();
    if (const record_entry* t = in.text(field::info))
        texts[account_texts::INFOLINE] = t->text();
    const record_entry* quit = in.text(field::last_quit_host);
    if (!quit)
        quit = in.text(field::last_authed_host);
    if (quit)
        texts[account_texts::LAST_QUIT_HOST] = quit->text().substr(0, LAST_QUIT_HOST_LEN);
    std::span<const std::string_view> masks;
    std::string_view single_mask, single_nick;
    if (const record_entry* d = in.get(field::masks)) {
        if (d->kind() == RECORD_STRING_LIST) {
            masks = d->list();
        } else if (d->kind() == RECORD_STRING) {
            single_mask = d->text();
            masks = std::span<const std::string_view>(&single_mask, 1);
        }
    }
    // The nicks in their list order (newest first), each cut to the
    // longest nick; one list reused for every record.
    static std::vector<std::string_view> nicks;
    nicks.clear();
    if (const record_entry* d = in.get(field::nicks)) {
        std::span<const std::string_view> list;
        if (d->kind() == RECORD_STRING_LIST) {
            list = d->list();
        } else if (d->kind() == RECORD_STRING) {
            single_nick = d->text();
            list = std::span<const std::string_view>(&single_nick, 1);
        }
        for (std::string_view nick : list)
            if (!nick.empty())
                nicks.push_back(nick.substr(0, ACCOUNT_NICK_LEN));
    }
    auto owned = std::make_unique<account>();
    owned->texts.assign(texts, masks, nicks);

    // An account of that name is replaced: the old record leaves every
    // index first, so the new one can keep the same id, and hands over its
    // users and channel entries below.
    std::unique_ptr<account> old;
    if (account* existing = ns_get_account(name)) {
        unindex_account(existing);
        old = ns_state().accounts.take(existing);
    }

    account* acct = register_account(std::move(owned), id);
    if (!acct)
        return nullptr;   // an empty name

    if (const record_entry* t = in.text(field::announcements))
        acct->announcements = t->text().empty() ? '?' : t->text()[0];
    if (const record_entry* t = in.text(field::flags))
        for (char c : t->text())
            acct->flags |= std::uint16_t(account_flag_bit(c));
    const record_entry* reg = in.text(field::register_time);
    acct->registered = reg ? read_time(reg->text()) : current_time;
    const record_entry* seen = in.text(field::lastseen);
    acct->lastseen = seen ? read_time(seen->text()) : acct->registered;
    if (const record_entry* t = in.text(field::maxlogins))
        acct->maxlogins = std::uint8_t(read_decimal(t->text()));
    // The nicks and the address enter their indexes; a nick another
    // account owns stays with it (with a warning). The block holds the
    // very texts of the record.
    index_account_keys(acct, nicks, texts[account_texts::EMAIL_ADDR]);
    if (const record_entry* t = in.text(field::ruvuzo_level))
        acct->ruvuzo_level = clamp16(read_decimal(t->text()), 1000);
    if (const record_entry* t = in.text(field::language)) {
        language* lang = language_lookup(t->text());
        acct->lang = lang == default_language() ? nullptr : lang;
    }
    if (const record_entry* t = in.text(field::screen_width))
        acct->screen_width = clamp16(read_decimal(t->text()), 65535);
    if (const record_entry* t = in.text(field::table_width))
        acct->table_width = clamp16(read_decimal(t->text()), 65535);
    const record_entry* style = in.text(field::user_style);
    acct->user_style = style && !style->text().empty() ? style->text()[0] : 'Z';
    if (const record_entry* c = in.get(field::cookie); c && c->kind() == RECORD_OBJECT)
        read_cookie(acct, *c);
    if (const record_entry* d = in.get(field::certfps))
        read_certfps(acct, *d);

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

namespace {

// Reads records in bulk mode; the indexes are complete again when it
// returns or throws (a syntax error).
template <class Each>
void read_in_bulk(Each&& each)
{
    nickserv_state& st = ns_state();
    st.bulk = true;
    try {
        each();
    } catch (...) {
        st.bulk = false;
        nickserv_flush_indexes();
        throw;
    }
    st.bulk = false;
    nickserv_flush_indexes();
}

} // namespace

int nickserv_db_read(record_stream& in)
{
    read_in_bulk([&] {
        // An account record with a hashed password takes more than
        // ACCOUNT_BYTES_AT_LEAST bytes: the waiting lists get room for every
        // such account the input can hold (smaller records only make them
        // grow as usual).
        constexpr std::uint64_t ACCOUNT_BYTES_AT_LEAST = 128, MOST = std::uint64_t(1) << 26;
        nickserv_expect_accounts(std::size_t(std::min(in.size_hint() / ACCOUNT_BYTES_AT_LEAST, MOST)));
        while (in.next())
            nickserv_read_account(in.read());
    });
    return 1;
}

ns_read_result nickserv_read_tree(const record_tree& db)
{
    ns_read_result result;
    read_in_bulk([&] {
        nickserv_expect_accounts(db.entries().size());
        for (const record_entry& rec : db.entries()) {
            if (nickserv_read_account(rec))
                ++result.accounts;
            else
                ++result.skipped;
        }
    });
    return result;
}

void nickserv_write_account(saxdb_context& ctx, const account& acct)
{
    account_text texts[account_texts::FIELDS];
    account_texts::list masks, nicks;
    static std::string password;   // reused for every account
    acct.texts.read_all(texts, masks, nicks, password);
    saxdb_start_record(ctx, texts[account_texts::NAME], false);
    // One list reused for every account.
    static std::vector<std::string_view> list;
    if (acct.announcements != '?')
        saxdb_write_string(ctx, "announcements", std::string_view(&acct.announcements, 1));
    if (const auto& fps = account_certfps(&acct); !fps.empty()) {
        list.assign(fps.begin(), fps.end());
        saxdb_write_string_views(ctx, "certfps", list);
    }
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
    if (std::string_view t = texts[account_texts::EMAIL_ADDR]; !t.empty())
        saxdb_write_string(ctx, "email_addr", t);
    if (std::string_view t = texts[account_texts::EPITHET]; !t.empty())
        saxdb_write_string(ctx, "epithet", t);
    if (std::string_view t = texts[account_texts::FAKEHOST]; !t.empty())
        saxdb_write_string(ctx, "fakehost", t);
    if (acct.flags)
        saxdb_write_string(ctx, "flags", account_flag_letters(acct.flags));
    saxdb_write_int(ctx, "id", static_cast<unsigned long>(acct.id));
    if (std::string_view t = texts[account_texts::INFOLINE]; !t.empty())
        saxdb_write_string(ctx, "info", t);
    if (std::string_view t = texts[account_texts::LAST_QUIT_HOST]; !t.empty())
        saxdb_write_string(ctx, "last_quit_host", t);
    saxdb_write_int(ctx, "lastseen", static_cast<unsigned long>(acct.lastseen));
    if (!masks.empty()) {
        list.assign(masks.begin(), masks.end());
        saxdb_write_string_views(ctx, "masks", list);
    }
    if (acct.maxlogins)
        saxdb_write_int(ctx, "maxlogins", acct.maxlogins);
    if (!nicks.empty()) {
        list.assign(nicks.begin(), nicks.end());
        saxdb_write_string_views(ctx, "nicks", list);
    }
    if (acct.ruvuzo_level)
        saxdb_write_int(ctx, "ruvuzo_level", acct.ruvuzo_level);
    if (acct.lang && acct.lang != default_language())
        saxdb_write_string(ctx, "language", acct.lang->name);
    saxdb_write_string(ctx, "passwd", texts[account_texts::PASSWORD]);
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
    for (const account* acct : ns_state().accounts)
        nickserv_write_account(ctx, *acct);
    return 0;
}
