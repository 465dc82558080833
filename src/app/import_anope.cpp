// The reader of the second package's flat file: objects of the form
//   OBJECT <type>
//   DATA <key> <value to the end of the line>
//   END
// Objects may refer to objects written after them, so all are collected
// first (as views of the text) and taken in an order that resolves names.
#include "app/import.h"

#include <array>
#include <map>

#include "app/import_reader.h"

namespace {

// Only the keys some handler reads are kept.
constexpr std::string_view USED_KEYS[] = {
    "addtime", "by", "cert", "chan", "ci", "created", "creator", "CS_NO_EXPIRE", "data", "description", "display",
    "email", "expires", "founder", "last_seen", "last_topic", "last_topic_setter", "last_used", "last_usermask",
    "manager", "mask", "message", "MSG", "name", "nc", "nick", "NS_NO_EXPIRE", "NS_SUSPENDED", "param", "pass",
    "provider", "reason", "set", "successor", "text", "time", "time_registered", "type", "who"};

// Scans the table of kept keys one by one; comparing first bytes before the full comparison
// rejects most keys cheaply. Matching is case-sensitive, so "MSG" is kept and "msg" is not.
bool used_key(std::string_view key)
{
    // An empty key returns here, before key[0] below could read past an empty view.
    if (key.empty())
        return false;
    for (std::string_view k : USED_KEYS)
        if (k[0] == key[0] && k == key)
            return true;
    return false;
}

// An object: its type and the kept fields, their texts one after another
// in one buffer.
struct object {
    std::string type;
    std::size_t line = 0;
    // Keys and values are copied into this one buffer. The fields hold offsets rather than
    // pointers, so an append that moves the buffer leaves the earlier fields valid.
    std::string text;
    struct span {
        // Offsets and lengths into text; a value follows its key directly, with no separator
        // between them.
        std::size_t key, key_size, value, value_size;
    };
    std::vector<span> fields;

    // Keeps the buffers' capacity for the next object; line is not reset here because the caller
    // sets it at each OBJECT line.
    void clear()
    {
        type.clear();
        text.clear();
        fields.clear();
    }
    void add(std::string_view key, std::string_view value)
    {
        // Starting from an empty object, add("nick", "Bob") gives span {0, 4, 4, 3} and text
        // "nickBob"; a following add("nc", "x") gives {7, 2, 9, 1}.
        span s{text.size(), key.size(), text.size() + key.size(), value.size()};
        text.append(key).append(value);
        fields.push_back(s);
    }
    std::string_view get(std::string_view key) const
    {
        // Searches from the last field backwards, so a key written twice yields its last value; an
        // absent key gives an empty view, the same as an empty value.
        for (std::size_t i = fields.size(); i-- > 0;) {
            const span& s = fields[i];
            if (std::string_view(text).substr(s.key, s.key_size) == key)
                return std::string_view(text).substr(s.value, s.value_size);
        }
        return {};
    }
    bool flag(std::string_view key) const
    {
        std::string_view v = get(key);
        // True for any non-empty value other than "0", such as "1"; false when the key is absent.
        return !v.empty() && v != "0";
    }
};

struct lock_mode {
    std::string_view name;
    char letter;
};
// Lock names are matched exactly; KEY and LIMIT carry a parameter and are handled apart from the
// plain letters in lock().
constexpr lock_mode LOCK_MODES[] = {
    {"INVITE", 'i'}, {"MODERATED", 'm'}, {"NOEXTERNAL", 'n'}, {"PRIVATE", 'p'},
    {"SECRET", 's'}, {"TOPIC", 't'},     {"KEY", 'k'},        {"LIMIT", 'l'},
};

struct mode_lock {
    std::string plus, minus, key, limit;
};

struct anope_reader {
    const import_options& options;
    import_data& out;
    import_index index{out};
    // Locks are gathered per channel while objects are read and only written into the channels'
    // mode strings by finish_locks.
    std::map<std::string, mode_lock> locks{};   // folded channel name

    void core(const object& o);
    void alias(const object& o);
    void oper(const object& o);
    void account_suspension(const object& o);
    void channel(const object& o);
    void access(const object& o);
    void autokick(const object& o);
    void entry_message(const object& o);
    void lock(const object& o);
    void channel_suspension(const object& o);
    void xline(const object& o);
    void news(const object& o);
    void finish_locks();
};

void anope_reader::core(const object& o)
{
    std::string_view name = o.get("display");
    if (!import_valid_name(name)) {
        // When the name is empty, the record is named in the report by the line of its OBJECT
        // line.
        out.skipped.add("accounts with names vorn cannot hold", name.empty() ? "line " + std::to_string(o.line) : std::string(name));
        return;
    }
    // The first account of a name wins; later ones are only reported.
    if (index.account(name)) {
        out.skipped.add("duplicate accounts", name);
        return;
    }
    import_account a;
    a.name = std::string(name);
    // The stored password is kept as written, only cut to 1024 bytes.
    a.password = std::string(o.get("pass").substr(0, 1024));
    a.email = import_clean_text(o.get("email"), 100);
    a.privmsg = o.flag("MSG");
    a.suspended = o.flag("NS_SUSPENDED");
    std::string_view certs = o.get("cert");
    // The cert value is a list split at single spaces; runs of spaces give empty pieces, which are
    // passed over, so "aa  bb" adds two fingerprints.
    while (!certs.empty()) {
        std::size_t end = certs.find(' ');
        if (std::string_view fp = certs.substr(0, end); !fp.empty())
            import_add_certfp(out, a, fp);
        certs = end == std::string_view::npos ? std::string_view() : certs.substr(end + 1);
    }
    index.add_account(std::move(a));
}

void anope_reader::alias(const object& o)
{
    // The nick goes to the index before the owner is looked up, so add_nick sees it even when the
    // owner is unknown.
    std::string_view nick = o.get("nick"), owner = o.get("nc");
    index.add_nick(owner, nick);
    import_account* a = index.account(owner);
    if (!a)
        return;
    std::time_t registered = import_time(o.get("time_registered"));
    std::time_t seen = import_time(o.get("last_seen"));
    // An account's registration becomes the earliest non-zero time among its nicks: nicks
    // registered at 200 and at 100 give 100, and a 0 never replaces a time.
    if (registered && (a->registered == 0 || registered < a->registered))
        a->registered = registered;
    // The last-seen time is the latest among the nicks, and the host comes from that nick; an
    // equal time keeps the earlier host, and an empty mask never clears one.
    if (seen > a->lastseen) {
        a->lastseen = seen;
        std::string host = import_clean_text(o.get("last_usermask"), 74);
        if (!host.empty())
            a->last_quit_host = host;
    }
    // No expiry is set when any nick has the flag and is never cleared by a later nick.
    if (o.flag("NS_NO_EXPIRE"))
        a->noexpire = true;
}

void anope_reader::oper(const object& o)
{
    index.set_oper_class(o.get("name"), o.get("type"), options);
}

void anope_reader::account_suspension(const object& o)
{
    std::string_view nick = o.get("nick");
    import_account* a = index.account(nick);
    if (!a) {
        out.skipped.add("suspensions of unknown accounts", nick);
        return;
    }
    // An expiry of 0 means the suspension does not end; one at or before now drops it without a
    // report, so with now 1000 an expiry of 1000 leaves the account unsuspended.
    std::time_t expires = import_time(o.get("expires"));
    if (expires && expires <= options.now)
        return;
    a->suspended = true;
    // Only the flag carries over; the reason and expiry are reported as left out.
    out.skipped.add("account suspension reasons and expiry times (no field)", a->name);
}

void anope_reader::channel(const object& o)
{
    std::string_view name = o.get("name");
    if (!import_valid_channel(name)) {
        out.skipped.add("channels with names vorn cannot hold", name.empty() ? "line " + std::to_string(o.line) : std::string(name));
        return;
    }
    if (index.channel(name)) {
        out.skipped.add("duplicate channels", name);
        return;
    }
    import_channel c;
    c.name = std::string(name);
    c.registered = import_time(o.get("time_registered"));
    c.visited = import_time(o.get("last_used"));
    c.topic = import_clean_text(o.get("last_topic"), 250);
    c.nodelete = o.flag("CS_NO_EXPIRE");
    // A setter is reported only when a topic was kept.
    if (!c.topic.empty() && !o.get("last_topic_setter").empty())
        out.skipped.add("topic setters (no field)", c.name);
    if (!o.get("description").empty())
        out.skipped.add("channel descriptions (no field)", c.name);
    std::string_view founder = o.get("founder"), successor = o.get("successor");
    import_account* f = index.account(founder);
    if (f) {
        c.registrar = f->name;
        // The founder becomes registrar and gets level 500, last seen at the channel's last use;
        // with an unknown founder the registrar stays empty.
        index.add_access(c, *f, 500, c.visited);
    } else if (!founder.empty()) {
        out.skipped.add("founders that are not accounts", c.name + " " + std::string(founder));
    }
    // Unlike the founder, a successor that is no known account is dropped without a report.
    if (import_account* s = index.account(successor)) {
        // No successor field: the successor becomes a co-owner.
        index.add_access(c, *s, 400, c.visited);
        out.skipped.add("successors (no field; given co-owner access)", c.name + " " + s->name);
    }
    index.add_channel(std::move(c));
}

void anope_reader::access(const object& o)
{
    import_channel* c = index.channel(o.get("ci"));
    if (!c) {
        out.skipped.add("access entries of unknown channels", o.get("ci"));
        return;
    }
    std::string_view mask = o.get("mask");
    import_account* a = index.account(mask);
    if (!a) {
        out.skipped.add("access entries for masks or unknown accounts", c->name + " " + std::string(mask));
        return;
    }
    std::string_view provider = o.get("provider"), data = o.get("data");
    unsigned level = 0;
    // The access/access data is a plain number; a leading "-" gives level 0, and larger values are
    // cut to 100000 so the cast to long cannot overflow: "999999" is passed on as 100000.
    if (provider == "access/access") {
        unsigned long v = 0;
        bool negative = data.starts_with('-');
        if (!negative && import_number(data, v))
            level = import_level_from_anope_level(static_cast<long>(std::min(v, 100000ul)));
    } else if (provider == "access/xop") {
        level = import_level_from_xop(data);
    } else if (provider == "access/flags") {
        level = import_level_from_flags(data);
    }
    // An unrecognised provider leaves level 0, which is still passed to add_access.
    index.add_access(*c, *a, level, import_time(o.get("last_seen")));
}

void anope_reader::autokick(const object& o)
{
    import_channel* c = index.channel(o.get("ci"));
    if (!c) {
        out.skipped.add("bans of unknown channels", o.get("ci"));
        return;
    }
    std::string_view mask = o.get("mask");
    // An entry without a mask kicks an account (field "nc"), and the report names that account
    // instead.
    if (mask.empty() || !import_valid_mask(mask)) {
        out.skipped.add("bans on accounts or odd masks (no counterpart)",
                        c->name + " " + std::string(mask.empty() ? o.get("nc") : mask));
        return;
    }
    import_ban b;
    b.mask = std::string(mask);
    b.owner = import_clean_text(o.get("creator"), 30);
    // A ban without a creator is owned by "*import"; expires stays 0, so the ban never ends.
    if (b.owner.empty())
        b.owner = "*import";
    b.reason = import_clean_text(o.get("reason"), 250);
    b.set = import_time(o.get("addtime"));
    c->bans.push_back(std::move(b));
}

void anope_reader::entry_message(const object& o)
{
    import_channel* c = index.channel(o.get("ci"));
    if (!c)
        return;
    // Only the first entry message is kept; if the first one cleans to nothing, the greeting stays
    // empty and the next one is taken.
    if (!c->greeting.empty()) {
        out.skipped.add("entry messages beyond the first", c->name);
        return;
    }
    c->greeting = import_clean_text(o.get("message"), 250);
}

void anope_reader::lock(const object& o)
{
    import_channel* c = index.channel(o.get("ci"));
    if (!c)
        return;
    std::string_view name = o.get("name");
    bool set = o.flag("set");
    // A break below, on a bad key or limit, leaves the loop and reaches the report after it; only
    // a recorded mode returns.
    for (const lock_mode& m : LOCK_MODES) {
        if (m.name != name)
            continue;
        mode_lock& l = locks[import_fold(c->name)];
        std::string param = import_clean_text(o.get("param"), 23);
        if (set && m.letter == 'k') {
            // A key must be non-empty and hold no space after cleaning to 23 bytes.
            if (param.empty() || param.find(' ') != std::string::npos)
                break;
            l.key = param;
        } else if (set && m.letter == 'l') {
            unsigned long limit = 0;
            // A limit counts only from 1 to 999999; anything else, or a value import_number
            // refuses, is reported as having no counterpart.
            if (!import_number(param, limit) || limit == 0 || limit >= 1000000)
                break;
            l.limit = std::to_string(limit);
        } else {
            (set ? l.plus : l.minus) += m.letter;
        }
        return;
    }
    out.skipped.add("mode lock modes (no counterpart)", c->name + " " + std::string(name));
}

// Builds "+plus-minus args" with the key and the limit last among the plus modes: plus "nt", key
// "x" and minus "i" give "+ntk-i x".
void anope_reader::finish_locks()
{
    for (import_channel& c : out.channels) {
        auto it = locks.find(import_fold(c.name));
        if (it == locks.end())
            continue;
        const mode_lock& l = it->second;
        std::string plus = l.plus, args;
        if (!l.key.empty()) {
            plus += 'k';
            args += ' ' + l.key;
        }
        if (!l.limit.empty()) {
            plus += 'l';
            args += ' ' + l.limit;
        }
        if (!plus.empty())
            c.modes = '+' + plus;
        if (!l.minus.empty())
            c.modes += '-' + l.minus;
        c.modes += args;
    }
}

void anope_reader::channel_suspension(const object& o)
{
    import_channel* c = index.channel(o.get("chan"));
    if (!c) {
        out.skipped.add("suspensions of unknown channels", o.get("chan"));
        return;
    }
    c->suspended = true;
    c->suspender = import_clean_text(o.get("by"), 30);
    c->suspend_reason = import_clean_text(o.get("reason"), 250);
    c->suspend_issued = import_time(o.get("time"));
    // Unlike account_suspension, the expiry is not compared with options.now here.
    c->suspend_expires = import_time(o.get("expires"));
}

void anope_reader::xline(const object& o)
{
    std::string_view mask = o.get("mask"), manager = o.get("manager");
    // Only the sgline manager's entries are taken; other managers' bans are reported by mask.
    if (manager != "xlinemanager/sgline") {
        out.skipped.add("name and real-name bans (no counterpart)", mask);
        return;
    }
    std::string target(mask);
    if (target.find('@') == std::string::npos)
        target = "*@" + target;
    // Forms with a nick part ("!") are refused along with masks import_valid_mask rejects.
    if (!import_valid_mask(target) || target.find('!') != std::string::npos) {
        out.skipped.add("network bans vorn cannot hold", target);
        return;
    }
    import_gline g;
    g.target = std::move(target);
    g.issuer = import_clean_text(o.get("by"), 30);
    g.reason = import_clean_text(o.get("reason"), 250);
    g.issued = import_time(o.get("created"));
    g.expires = import_time(o.get("expires"));
    index.add_gline(std::move(g), options);
}

void anope_reader::news(const object& o)
{
    std::string_view type = o.get("type");
    // Type "0" is taken; "1" is reported as operator news and any other type as random news, named
    // by the first 30 bytes of the text.
    if (type != "0") {
        out.skipped.add(type == "1" ? "operator news (no counterpart)" : "random news (no counterpart)",
                        import_clean_text(o.get("text"), 30));
        return;
    }
    import_news n;
    n.text = import_clean_text(o.get("text"), 400);
    n.from = import_clean_text(o.get("who"), 30);
    n.posted = import_time(o.get("time"));
    // A news item whose text cleans to nothing is dropped without a report.
    if (n.text.empty())
        return;
    out.news.push_back(std::move(n));
}

// The order objects are taken in when they refer to objects written after
// them: owners before what refers to them.
constexpr std::string_view ORDER[] = {"NickCore",  "NickAlias", "Oper",       "NSSuspendInfo", "ChannelInfo",
                                      "ChanAccess", "AutoKick", "EntryMsg",   "ModeLock",      "CSSuspendInfo",
                                      "XLine",     "NewsItem"};
// One past the last handler index, for types that have no handler.
constexpr std::size_t NO_HANDLER = std::size(ORDER);

std::size_t handler_of(std::string_view type)
{
    for (std::size_t i = 0; i < std::size(ORDER); ++i)
        if (ORDER[i] == type)
            return i;
    return NO_HANDLER;
}

// Objects are taken as they are read when what they refer to is known
// already (as in a file the package wrote, owners first); the others are
// kept, with every later object of their type so that each type keeps its
// order, and taken at the end in the order above. The result is the same
// as taking every type's objects after all of the types before it.
struct anope_stream {
    anope_reader& reader;
    import_index& index;
    std::vector<object> deferred[std::size(ORDER)]{};
    std::map<std::string, std::size_t> others{};   // objects of other types, by type

    // Case numbers are positions in ORDER; NickCore, XLine and NewsItem, refering to nothing, fall
    // to the default and are always ready.
    bool ready(std::size_t type, const object& o)
    {
        // Known already, or never to be known (then the handler skips it).
        auto account = [&](std::string_view name) {
            // An empty or invalid name can never be found, so waiting for it would be pointless;
            // the handler reports it when it runs.
            return name.empty() || !import_valid_name(name) || index.account(name);
        };
        auto channel = [&](std::string_view name) { return !import_valid_channel(name) || index.channel(name); };
        switch (type) {
        case 1:
            return account(o.get("nc"));
        case 2:
            return account(o.get("name"));
        case 3:
            return account(o.get("nick"));
        case 4:
            // A channel waits for its founder and its successor both.
            return account(o.get("founder")) && account(o.get("successor"));
        case 5:
            return channel(o.get("ci")) && account(o.get("mask"));
        case 6:
        case 7:
        case 8:
            return channel(o.get("ci"));
        case 9:
            return channel(o.get("chan"));
        default:
            return true;
        }
    }
    void take(object& o)
    {
        std::size_t type = handler_of(o.type);
        if (type == NO_HANDLER) {
            // Objects of types with no handler are only counted, for the report in finish.
            ++others[o.type];
            return;
        }
        // Once one object of a type waits, every later one of that type waits behind it even when
        // ready, so each type keeps its order: access A waiting for its channel holds back access
        // B.
        if (deferred[type].empty() && ready(type, o))
            run(type, o);
        else
            deferred[type].push_back(std::move(o));
    }
    void run(std::size_t type, const object& o)
    {
        // In the order of ORDER.
        static_assert(std::size(ORDER) == 12);
        // The case numbers must match the positions in ORDER; the static_assert catches a change
        // of length but not a reordering.
        switch (type) {
        case 0: reader.core(o); break;
        case 1: reader.alias(o); break;
        case 2: reader.oper(o); break;
        case 3: reader.account_suspension(o); break;
        case 4: reader.channel(o); break;
        case 5: reader.access(o); break;
        case 6: reader.autokick(o); break;
        case 7: reader.entry_message(o); break;
        case 8: reader.lock(o); break;
        case 9: reader.channel_suspension(o); break;
        case 10: reader.xline(o); break;
        case 11: reader.news(o); break;
        default: break;
        }
    }
    void finish(import_data& out)
    {
        // All waiting objects of one type run before any of the next, so every account exists
        // before channels look up founders; objects whose referent never appeared reach their
        // handlers now, and those report them.
        for (std::size_t type = 0; type < std::size(ORDER); ++type) {
            for (const object& o : deferred[type])
                run(type, o);
            deferred[type].clear();
        }
        for (const auto& [type, count] : others) {
            // Memo types are reported as memos, BotInfo, Stats and SeenInfo are passed over
            // silently, and other types are reported generically, once for each object, each named
            // by its type.
            std::string what = type == "Memo" || type == "MemoInfo" ? "memos (no counterpart)"
                               : type == "BotInfo" || type == "Stats" || type == "SeenInfo" ? ""
                               : "records of other kinds";
            if (!what.empty())
                for (std::size_t i = 0; i < count; ++i)
                    out.skipped.add(what, type);
        }
    }
};

} // namespace

bool import_read_anope(const import_input& input, const import_options& options, import_data& out, std::string& error)
{
    import_lines lines(input, options);
    std::string_view line;
    std::size_t number = 0;
    // The first line must open an object; otherwise the text is not taken as this kind, or the
    // read failed.
    if (!lines.next(line, number) || !line.starts_with("OBJECT ")) {
        error = lines.read_error().empty() ? "not a database of that kind: it does not start with an OBJECT line"
                                           : "cannot read it: " + lines.read_error();
        return false;
    }
    // A whole text can be checked for its final line feed before any parsing; for a file this is
    // known only at the end, below.
    if (input.fd < 0 && !lines.ended_with_newline()) {
        error = "the file does not end with a line feed: it looks truncated";
        return false;
    }
    // The stream is given the reader's own index, so readiness checks see every account and
    // channel the handlers add.
    anope_reader reader{options, out};
    anope_stream stream{reader, reader.index};
    object current;
    bool open = false;
    do {
        if (line.starts_with("OBJECT ")) {
            // A new OBJECT line while one is open reports the unfinished record and discards its
            // fields.
            if (open)
                out.skipped.add("records without their END", "line " + std::to_string(current.line));
            current.clear();
            current.type.assign(line.substr(7));
            current.line = number;
            open = true;
        } else if (line == "END") {
            // An END line with no open object is ignored.
            if (open)
                stream.take(current);
            open = false;
        } else if (line.starts_with("DATA ") && open) {
            std::string_view rest = line.substr(5);
            std::size_t space = rest.find(' ');
            std::string_view key = rest.substr(0, space);
            // "DATA key" without a space gives an empty value.
            std::string_view value = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            // At most 256 kept fields per object; further fields and keys no handler reads are
            // dropped.
            if (current.fields.size() < 256 && used_key(key))
                current.add(key, value);
        } else if (!line.starts_with("ID ")) {
            out.skipped.add("malformed lines", "line " + std::to_string(number));
        }
    } while (lines.next(line, number));
    if (!lines.read_error().empty()) {
        error = "cannot read it: " + lines.read_error();
        return false;
    }
    if (!lines.ended_with_newline()) {
        error = "the file does not end with a line feed: it looks truncated";
        return false;
    }
    // A record left open makes the whole read fail, although the objects before it have already
    // gone into out.
    if (open) {
        error = "the file ends inside a record: it looks truncated";
        return false;
    }
    // Waiting objects first, then the locks, which need every ModeLock object, and the index's
    // finish last.
    stream.finish(out);
    reader.finish_locks();
    reader.index.finish(options);
    return true;
}
