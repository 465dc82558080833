// The reader of the first package's flat file: one record a line, a command
// word and fields separated by single spaces, the last field of some
// commands running to the end of the line.
#include "app/import.h"

#include <charconv>
#include <sodium.h>
#include <unordered_map>

#include "app/import_reader.h"

namespace {

// Channel mode bits of the mode lock fields.
struct mode_bit {
    // One bit of the numeric lock fields and the mode letter it stands for.
    unsigned bit;
    char letter;
};
constexpr mode_bit MODE_BITS[] = {
    {0x001, 'i'}, {0x008, 'm'}, {0x010, 'n'}, {0x040, 'p'}, {0x080, 's'}, {0x100, 't'},
};
// Key and limit carry parameters, so they are handled apart from MODE_BITS.
constexpr unsigned MODE_KEY = 0x002, MODE_LIMIT = 0x004;
// A bit outside this set in either lock field is reported as a mode with no counterpart.
constexpr unsigned KNOWN_MODES = 0x001 | 0x002 | 0x004 | 0x008 | 0x010 | 0x040 | 0x080 | 0x100;

struct atheme_reader {
    const import_options& options;
    import_data& out;
    import_index index{out};
    // The number of the last DBV line read; 0 when there is none.
    unsigned version = 0;

    void account(const std::vector<std::string_view>& f, std::size_t line);
    void account_data(const std::vector<std::string_view>& f, std::string_view value);
    void channel(const std::vector<std::string_view>& f, std::size_t line);
    void channel_access(const std::vector<std::string_view>& f, std::size_t line);
    void access_data(const std::vector<std::string_view>& f, std::string_view value);
    void channel_data(const std::vector<std::string_view>& f, std::string_view value);
    void kline(const std::vector<std::string_view>& f, std::string_view reason, std::size_t line);
    void news(const std::vector<std::string_view>& f, std::string_view text);
    void line(std::string_view text, std::size_t number);
};

void atheme_reader::news(const std::vector<std::string_view>& f, std::string_view text)
{
    // LI poster subject posted text: logon news, shown to every user.
    import_news n;
    // Fields are LI, poster, subject and posted time; line() passes only lines with at least four
    // of them.
    n.from = import_clean_text(f[1], 30);
    n.posted = import_time(f[3]);
    // Subject and text are joined: subject "Maint" with text "down at 5" gives "[Maint] down at
    // 5", cut to 400 bytes.
    n.text = import_clean_text("[" + std::string(f[2]) + "] " + std::string(text), 400);
    // Emptiness is judged on the raw free text, not on the joined and cleaned one.
    if (!text.empty())
        out.news.push_back(std::move(n));
}

void atheme_reader::account(const std::vector<std::string_view>& f, std::size_t line)
{
    // MU [id] name password email registered lastlogin flags language
    std::size_t at = f.size() >= 9 ? 2 : 1;
    // At least six fields from the name on are needed, up to the flags; the language field is not
    // read.
    if (f.size() < at + 6) {
        out.skipped.add("malformed lines", "line " + std::to_string(line));
        return;
    }
    std::string_view name = f[at], pass = f[at + 1], flags = f[at + 5];
    if (!import_valid_name(name)) {
        out.skipped.add("accounts with names vorn cannot hold", name);
        return;
    }
    if (index.account(name)) {
        out.skipped.add("duplicate accounts", name);
        return;
    }
    import_account a;
    a.name = std::string(name);
    // With flag "C" the password is stored hashed and kept as written; otherwise it goes through
    // import_plain_password.
    bool crypted = flags.find('C') != std::string_view::npos;
    a.password = crypted ? std::string(pass) : import_plain_password(pass);
    a.email = import_clean_text(f[at + 2], 100);
    a.registered = import_time(f[at + 3]);
    a.lastseen = import_time(f[at + 4]);
    // Flags are searched as a set of letters, so their order does not matter.
    a.noexpire = flags.find('h') != std::string_view::npos;
    a.privmsg = flags.find('P') != std::string_view::npos;
    index.add_account(std::move(a));
}

void atheme_reader::account_data(const std::vector<std::string_view>& f, std::string_view value)
{
    // MDU account key value
    import_account* a = index.account(f[1]);
    // Metadata of unknown accounts is dropped without a report; line() has made sure f[2] exists.
    if (!a)
        return;
    std::string_view key = f[2];
    // Either freeze key marks the account suspended; each reason record is also reported as left
    // out. Other keys are ignored.
    if (key == "private:freeze:freezer") {
        a->suspended = true;
    } else if (key == "private:freeze:reason") {
        a->suspended = true;
        out.skipped.add("account suspension reasons (no field)", a->name);
    }
    else if (key == "private:host:actual")
        a->last_quit_host = import_clean_text(value, 74);
}

void atheme_reader::channel(const std::vector<std::string_view>& f, std::size_t line)
{
    // MC name registered used flags mlock_on mlock_off mlock_limit [mlock_key]
    if (f.size() < 8) {
        out.skipped.add("malformed lines", "line " + std::to_string(line));
        return;
    }
    std::string_view name = f[1];
    if (!import_valid_channel(name)) {
        out.skipped.add("channels with names vorn cannot hold", name);
        return;
    }
    if (index.channel(name)) {
        out.skipped.add("duplicate channels", name);
        return;
    }
    import_channel c;
    c.name = std::string(name);
    c.registered = import_time(f[2]);
    c.visited = import_time(f[3]);
    // The channel flags sit in f[4]; "h" means the channel is never deleted.
    c.nodelete = f[4].find('h') != std::string_view::npos;
    // The lock fields start at 0, so a field import_number refuses adds no mode.
    unsigned long on = 0, off = 0, limit = 0;
    import_number(f[5], on);
    import_number(f[6], off);
    import_number(f[7], limit);
    std::string_view key = f.size() > 8 ? f[8] : std::string_view();
    if ((on | off) & ~KNOWN_MODES)
        out.skipped.add("mode lock modes (no counterpart)", name);
    std::string plus, minus, args;
    // A bit set in both fields counts as plus only.
    for (const mode_bit& m : MODE_BITS) {
        if (on & m.bit)
            plus += m.letter;
        else if (off & m.bit)
            minus += m.letter;
    }
    // A usable key gives +k with the key; otherwise a key locked off gives -k. With on 0x111, key
    // "pw" and limit 50 the result is "+intkl pw 50".
    std::string clean_key = import_clean_text(key, 23);
    if (!clean_key.empty() && clean_key.find(' ') == std::string::npos) {
        plus += 'k';
        args += ' ' + clean_key;
    } else if (off & MODE_KEY) {
        minus += 'k';
    }
    // A limit counts only from 1 to 999999; otherwise a limit locked off gives -l.
    if (limit > 0 && limit < 1000000) {
        plus += 'l';
        args += ' ' + std::to_string(limit);
    } else if (off & MODE_LIMIT) {
        minus += 'l';
    }
    if (!plus.empty())
        c.modes = '+' + plus;
    if (!minus.empty())
        c.modes += '-' + minus;
    c.modes += args;
    index.add_channel(std::move(c));
}

void atheme_reader::channel_access(const std::vector<std::string_view>& f, std::size_t line)
{
    // CA channel entity flags set setter
    if (f.size() < 4) {
        out.skipped.add("malformed lines", "line " + std::to_string(line));
        return;
    }
    import_channel* c = index.channel(f[1]);
    if (!c) {
        out.skipped.add("access entries of unknown channels", f[1]);
        return;
    }
    std::string_view entity = f[2], flags = f[3];
    // The set time and setter are optional fields.
    std::time_t set = f.size() > 4 ? import_time(f[4]) : 0;
    std::string setter = f.size() > 5 ? import_clean_text(f[5], 30) : std::string();
    // An entity with the "b" flag is a ban, not an access entry; its reason and expiry come later
    // from MDA lines.
    if (flags.find('b') != std::string_view::npos) {
        if (!import_valid_mask(entity)) {
            out.skipped.add("bans on accounts or groups (no counterpart)", std::string(c->name) + " " + std::string(entity));
            return;
        }
        import_ban b;
        b.mask = std::string(entity);
        b.set = set;
        b.owner = setter.empty() ? "*import" : setter;
        c->bans.push_back(std::move(b));
        return;
    }
    import_account* a = index.account(entity);
    if (!a) {
        out.skipped.add("access entries for masks, groups or unknown accounts", c->name + " " + std::string(entity));
        return;
    }
    unsigned level = import_level_from_flags(flags);
    // The first account at level 500 becomes registrar when none is set yet.
    if (level == 500 && c->registrar.empty())
        c->registrar = a->name;
    index.add_access(*c, *a, level, set);
}

void atheme_reader::access_data(const std::vector<std::string_view>& f, std::string_view value)
{
    // MDA channel entity key value
    import_channel* c = index.channel(f[1]);
    if (!c)
        return;
    // Every ban with the given mask is updated; keys other than reason and expires are ignored,
    // and MDA lines read before their CA ban find nothing.
    for (import_ban& b : c->bans) {
        if (b.mask != f[2])
            continue;
        if (f[3] == "reason")
            b.reason = import_clean_text(value, 250);
        else if (f[3] == "expires")
            b.expires = import_time(value);
    }
}

void atheme_reader::channel_data(const std::vector<std::string_view>& f, std::string_view value)
{
    // MDC channel key value
    import_channel* c = index.channel(f[1]);
    if (!c)
        return;
    std::string_view key = f[2];
    if (key == "private:topic:text") {
        c->topic = import_clean_text(value, 250);
    } else if (key == "private:topic:setter") {
        out.skipped.add("topic setters (no field)", c->name);
    } else if (key == "private:entrymsg") {
        c->greeting = import_clean_text(value, 250);
    } else if (key == "private:close:closer") {
        c->suspended = true;
        c->suspender = import_clean_text(value, 30);
    } else if (key == "private:close:reason") {
        c->suspended = true;
        c->suspend_reason = import_clean_text(value, 250);
    } else if (key == "private:close:timestamp") {
        c->suspend_issued = import_time(value);
    } else if (key == "private:mlockext") {
        out.skipped.add("mode lock modes (no counterpart)", c->name);
    } else if (key == "url" || key == "email" || key.starts_with("private:templates")) {
        out.skipped.add("channel settings (no counterpart)", c->name + " " + std::string(key));
    }
}

void atheme_reader::kline(const std::vector<std::string_view>& f, std::string_view reason, std::size_t line)
{
    // KL id user host duration set setter reason
    if (f.size() < 7) {
        out.skipped.add("malformed lines", "line " + std::to_string(line));
        return;
    }
    // Fields are KL, id, user, host, duration, set time and setter; the reason is the free text
    // after them.
    std::string target = std::string(f[2]) + "@" + std::string(f[3]);
    if (!import_valid_mask(target)) {
        out.skipped.add("network bans vorn cannot hold", target);
        return;
    }
    unsigned long duration = 0;
    import_number(f[4], duration);
    import_gline g;
    g.target = std::move(target);
    g.issued = import_time(f[5]);
    g.issuer = import_clean_text(f[6], 30);
    g.reason = import_clean_text(reason, 250);
    // A duration of 0 is permanent; issued 1000 with duration 3600 expires at 4600.
    g.expires = duration ? g.issued + static_cast<std::time_t>(duration) : 0;
    index.add_gline(std::move(g), options);
}

void atheme_reader::line(std::string_view text, std::size_t number)
{
    // Fixed fields before the free text that ends some records.
    std::string_view word = text.substr(0, text.find(' '));
    // How many fields are split off before the free text: MDU "alice private:host:actual a b"
    // gives the fields MDU, alice and the key, with rest "a b"; 0 for every other command.
    std::size_t fixed = word == "MDU" || word == "MDC" ? 3 : word == "MDA" || word == "LI" ? 4 : word == "KL" ? 7 : 0;
    std::string_view rest;
    auto f = import_split(text, fixed, rest);
    // The size checks before each handler guard the fields it indexes directly.
    if (word == "MU")
        account(f, number);
    else if (word == "MDU" && f.size() >= 3)
        account_data(f, rest);
    else if (word == "MN" && f.size() >= 3)
        index.add_nick(f[1], f[2]);
    else if (word == "MCFP" && f.size() >= 3) {
        if (import_account* a = index.account(f[1]))
            import_add_certfp(out, *a, f[2]);
        else
            out.skipped.add("certificate fingerprints of unknown accounts", f[1]);
    }
    else if (word == "SO" && f.size() >= 3)
        index.set_oper_class(f[1], f[2], options);
    else if (word == "MC")
        channel(f, number);
    else if (word == "CA")
        channel_access(f, number);
    else if (word == "MDA" && f.size() >= 4)
        access_data(f, rest);
    else if (word == "MDC" && f.size() >= 3)
        channel_data(f, rest);
    else if (word == "KL")
        kline(f, rest, number);
    else if (word == "LI" && f.size() >= 4)
        news(f, rest);
    else if (word == "LO")
        out.skipped.add("operator news (no counterpart)", f.size() > 2 ? f[2] : word);
    else if (word == "ME" || word == "MM")
        out.skipped.add("memos (no counterpart)", f.size() > 1 ? f[1] : word);
    else if (word == "GRP" || word == "GACL" || word == "MDG")
        out.skipped.add("groups (no counterpart)", f.size() > 1 ? f[1] : word);
    else if (word == "XL" || word == "QL")
        out.skipped.add("name and real-name bans (no counterpart)", f.size() > 2 ? f[2] : word);
    else if (word == "MDEP" || word == "LUID" || word == "CF" || word == "GDBV" || word == "GFA" || word == "KID"
             || word == "XID" || word == "QID" || word == "GRVER" || word == "DBV" || word == "MDN" || word == "SI"
             || word == "MI" || word == "AC")
        return;   // bookkeeping of the package itself
    else
        out.skipped.add("records of other kinds", word);
}

} // namespace

bool import_read_atheme(const import_input& input, const import_options& options, import_data& out, std::string& error)
{
    import_lines lines(input, options);
    std::string_view first;
    std::size_t number = 0;
    // The first line must be DBV or GRVER; otherwise the text is not taken as this kind, or the
    // read failed.
    if (!lines.next(first, number) || !(first.starts_with("DBV ") || first.starts_with("GRVER "))) {
        error = lines.read_error().empty() ? "not a database of that kind: it does not start with a DBV or GRVER line"
                                           : "cannot read it: " + lines.read_error();
        return false;
    }
    if (input.fd < 0 && !lines.ended_with_newline()) {
        error = "the file does not end with a line feed: it looks truncated";
        return false;
    }
    atheme_reader reader{options, out};
    std::string_view line = first;
    do {
        if (line.starts_with("DBV ")) {
            // v starts at 0, and each DBV line replaces the stored version, so the last one wins.
            unsigned long v = 0;
            import_number(line.substr(4), v);
            reader.version = static_cast<unsigned>(v);
        }
        reader.line(line, number);
    } while (lines.next(line, number));
    if (!lines.read_error().empty()) {
        error = "cannot read it: " + lines.read_error();
        return false;
    }
    if (!lines.ended_with_newline()) {
        error = "the file does not end with a line feed: it looks truncated";
        return false;
    }
    // A DBV line is needed somewhere; without one the read fails after every line has already gone
    // into out.
    if (reader.version == 0) {
        error = "not a database of that kind: no DBV line";
        return false;
    }
    reader.index.finish(options);
    return true;
}
