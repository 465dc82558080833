// Writing vorn's databases from imported data, and the --import command.
#include "app/import.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/import_reader.h"
#include "core/config.h"
#include "core/saxdb.h"
#include "services/chanserv/chanserv.h"

namespace {

constexpr unsigned long GLOBAL_TO_USERS = 0x01;

// Account flag bits in the order of their letters "SphgscfnHb".
constexpr char ACCOUNT_FLAG_LETTERS[] = "SphgscfnHb";
// Each bit is 1 shifted by its letter's place in ACCOUNT_FLAG_LETTERS. So 0x0002 is bit 1, p;
// 0x0010 is bit 4, s; and 0x0080 is bit 7, n.
constexpr unsigned FLAG_PRIVMSG = 0x0002, FLAG_SUSPENDED = 0x0010, FLAG_NOEXPIRE = 0x0080;

// Letters come out in bit order. A suspended noexpire account gives "sn", and an account with none
// set gives an empty string, which the caller leaves out.
std::string account_flags(const import_account& a)
{
    unsigned bits = (a.privmsg ? FLAG_PRIVMSG : 0) | (a.suspended ? FLAG_SUSPENDED : 0) | (a.noexpire ? FLAG_NOEXPIRE : 0);
    std::string out;
    for (unsigned i = 0; ACCOUNT_FLAG_LETTERS[i]; ++i)
        if (bits & (1u << i))
            out += ACCOUNT_FLAG_LETTERS[i];
    return out;
}

// Pointers are ordered by name, folded to lower case for A to Z only, so output order depends
// neither on case nor on reading order. The folded keys are built once up front rather than in
// each comparison. std::sort is not stable, so names equal after folding have no set order.
template <typename T>
std::vector<const T*> by_name(const std::vector<T>& list)
{
    std::vector<std::pair<std::string, const T*>> keyed;
    keyed.reserve(list.size());
    for (const T& item : list)
        keyed.emplace_back(import_fold(item.name), &item);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const T*> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed)
        out.push_back(k.second);
    return out;
}

} // namespace

// Writes one record per account in folded-name order. Ids are numbered from 1 in that order, so
// they follow the sorted names rather than the input order.
int import_write_accounts(saxdb_context& ctx, const import_data& data)
{
    unsigned long id = 0;
    for (const import_account* a : by_name(data.accounts)) {
        saxdb_start_record(ctx, a->name, false);
        // Optional fields are left out when empty. lastseen, passwd, register and user_style are
        // written for every account.
        if (!a->certfps.empty()) {
            // The list is copied into string_views because the writer takes views. The views point
            // into the account's strings and are used only for this call.
            std::vector<std::string_view> fps(a->certfps.begin(), a->certfps.end());
            saxdb_write_string_views(ctx, "certfps", fps);
        }
        if (!a->email.empty())
            saxdb_write_string(ctx, "email_addr", a->email);
        if (std::string flags = account_flags(*a); !flags.empty())
            saxdb_write_string(ctx, "flags", flags);
        saxdb_write_int(ctx, "id", ++id);
        if (!a->last_quit_host.empty())
            saxdb_write_string(ctx, "last_quit_host", a->last_quit_host);
        saxdb_write_int(ctx, "lastseen", static_cast<unsigned long>(a->lastseen));
        if (!a->nicks.empty()) {
            std::vector<std::string_view> nicks(a->nicks.begin(), a->nicks.end());
            saxdb_write_string_views(ctx, "nicks", nicks);
        }
        if (a->ruvuzo_level)
            saxdb_write_int(ctx, "ruvuzo_level", a->ruvuzo_level);
        // The password is written even when it is "*", the value finish sets for a missing one.
        saxdb_write_string(ctx, "passwd", a->password);
        saxdb_write_int(ctx, "register", static_cast<unsigned long>(a->registered));
        saxdb_write_string(ctx, "user_style", "d");
        saxdb_end_record(ctx);
    }
    return 0;
}


int import_write_channels(saxdb_context& ctx, const import_data& data)
{
    // Empty note_types and dnr sections are written before the channels section.
    saxdb_start_record(ctx, "note_types", true);
    saxdb_end_record(ctx);
    saxdb_start_record(ctx, "dnr", true);
    saxdb_end_record(ctx);
    saxdb_start_record(ctx, "channels", true);
    for (const import_channel* c : by_name(data.channels)) {
        saxdb_start_record(ctx, c->name, true);
        saxdb_write_int(ctx, "registered", static_cast<unsigned long>(c->registered));
        // max is always written as 0.
        saxdb_write_int(ctx, "max", 0);
        if (!c->topic.empty())
            saxdb_write_string(ctx, "topic", c->topic);
        saxdb_write_string(ctx, "registrar", c->registrar);
        if (!c->greeting.empty())
            saxdb_write_string(ctx, "greeting", c->greeting);
        // The suspension sub-record always has a suspender and reason, filled by finish when they
        // were empty. issued and expires appear only when nonzero.
        if (c->suspended) {
            saxdb_start_record(ctx, "suspended", false);
            saxdb_write_string(ctx, "suspender", c->suspender);
            saxdb_write_string(ctx, "reason", c->suspend_reason);
            if (c->suspend_issued)
                saxdb_write_int(ctx, "issued", static_cast<unsigned long>(c->suspend_issued));
            if (c->suspend_expires)
                saxdb_write_int(ctx, "expires", static_cast<unsigned long>(c->suspend_expires));
            saxdb_end_record(ctx);
        }
        saxdb_start_record(ctx, "options", false);
        // Only two bits are combined here, nodelete and suspended, so a channel with neither
        // writes 0.
        unsigned long flags = (c->nodelete ? CHANNEL_NODELETE : 0) | (c->suspended ? CHANNEL_SUSPENDED : 0);
        saxdb_write_int(ctx, "flags", flags);
        saxdb_end_record(ctx);
        if (!c->modes.empty())
            saxdb_write_string(ctx, "modes", c->modes);
        saxdb_start_record(ctx, "users", true);
        // Access entries keep the order in which they were added; they are not sorted.
        for (const import_access& e : c->users) {
            saxdb_start_record(ctx, e.account, false);
            saxdb_write_int(ctx, "level", e.level);
            saxdb_write_int(ctx, "seen", static_cast<unsigned long>(e.seen));
            saxdb_end_record(ctx);
        }
        saxdb_end_record(ctx);
        // The bans section is left out when there are no bans. users is always written, since
        // finish dropped every channel without entries.
        if (!c->bans.empty()) {
            saxdb_start_record(ctx, "bans", true);
            for (const import_ban& b : c->bans) {
                saxdb_start_record(ctx, b.mask, false);
                saxdb_write_int(ctx, "set", static_cast<unsigned long>(b.set));
                if (b.expires)
                    saxdb_write_int(ctx, "expires", static_cast<unsigned long>(b.expires));
                saxdb_write_string(ctx, "owner", b.owner);
                saxdb_write_string(ctx, "reason", b.reason);
                saxdb_end_record(ctx);
            }
            saxdb_end_record(ctx);
        }
        saxdb_write_int(ctx, "visited", static_cast<unsigned long>(c->visited));
        saxdb_end_record(ctx);
    }
    saxdb_end_record(ctx);
    return 0;
}


int import_write_glines(saxdb_context& ctx, const import_data& data)
{
    // G-lines keep their reading order. expires is written as is; add_gline already gave permanent
    // ones a fixed end.
    for (const import_gline& g : data.glines) {
        saxdb_start_record(ctx, g.target, false);
        saxdb_write_int(ctx, "expires", static_cast<unsigned long>(g.expires));
        saxdb_write_int(ctx, "issued", static_cast<unsigned long>(g.issued));
        saxdb_write_string(ctx, "reason", g.reason);
        saxdb_write_string(ctx, "issuer", g.issuer);
        saxdb_end_record(ctx);
    }
    return 0;
}


int import_write_news(saxdb_context& ctx, const import_data& data)
{
    unsigned long id = 0;
    // News items are keyed "1", "2", "3" and so on in reading order. Each has duration 0 and
    // "*import" as its sender when none was read.
    for (const import_news& n : data.news) {
        saxdb_start_record(ctx, std::to_string(++id), false);
        saxdb_write_int(ctx, "flags", GLOBAL_TO_USERS);
        saxdb_write_int(ctx, "posted", static_cast<unsigned long>(n.posted));
        saxdb_write_int(ctx, "duration", 0);
        saxdb_write_string(ctx, "from", n.from.empty() ? "*import" : n.from);
        saxdb_write_string(ctx, "message", n.text);
        saxdb_end_record(ctx);
    }
    return 0;
}

namespace {

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat is used, so a dangling symbolic link at the path still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// "import/oper_levels": operator class name -> level (1 to 1000).
bool oper_levels_from_config(import_options& options, std::string& error)
{
    record_object* levels = conf_get_object("import/oper_levels");
    // A missing section leaves oper_levels empty and is not an error.
    if (!levels)
        return true;
    for (auto it = levels->begin(); it != levels->end(); ++it) {
        unsigned long level = 0;
        // Each value must be a string holding a whole decimal number from 1 to 1000. import_number
        // skips only leading spaces, so "5 " or "5x" fails. The first bad key stops the whole
        // import with a message that names it.
        if (it->data.kind != RECORD_STRING || !import_number(it->data.text, level) || level < 1 || level > 1000) {
            error = "import/oper_levels/" + std::string(it->key) + " must be a level from 1 to 1000";
            return false;
        }
        // Keys are folded so set_oper_class matches classes whatever their A to Z case. A later
        // key that folds to the same name overwrites the earlier one.
        options.oper_levels[import_fold(it->key)] = static_cast<unsigned>(level);
    }
    return true;
}

void print_summary(const import_data& data)
{
    std::printf("  accounts: %zu\n  nicks: %zu\n  certificate fingerprints: %zu\n  channels: %zu\n"
                "  access entries: %zu\n  bans: %zu\n  G-lines: %zu\n  news: %zu\n",
                data.accounts.size(), data.nicks(), data.certfps(), data.channels.size(), data.access_entries(),
                data.bans(), data.glines.size(), data.news.size());
    if (data.skipped.kinds.empty()) {
        std::printf("Nothing was left out.\n");
        return;
    }
    std::printf("Left out or changed:\n");
    for (const auto& [what, k] : data.skipped.kinds) {
        std::string names;
        for (const std::string& n : k.first)
            names += (names.empty() ? "" : ", ") + n;
        // ", ..." marks a kind whose count is larger than the number of names kept for it.
        if (k.count > k.first.size())
            names += ", ...";
        std::printf("  %s: %zu (%s)\n", what.c_str(), k.count, names.c_str());
    }
}

} // namespace

// For each of the four databases, a configured mondo_section is an error and a configured filename
// is used. Otherwise the file is the folded service name plus ".db", so ChanServ gives
// chanserv.db.
bool import_targets_from_config(import_targets& out, std::string& error)
{
    struct target {
        const char* name;
        std::string* file;
    } targets[] = {{"NickServ", &out.nickserv}, {"ChanServ", &out.chanserv}, {"gline", &out.gline}, {"Global", &out.global}};
    for (const target& t : targets) {
        std::string path = std::string("dbs/") + t.name;
        if (record_object* conf = conf_get_object(path)) {
            if (database_get_string(conf, "mondo_section")) {
                error = std::string("the ") + t.name
                        + " database is kept in the mondo file; the import writes databases with files of their own";
                return false;
            }
            if (const std::string* file = database_get_string(conf, "filename")) {
                *t.file = *file;
                continue;
            }
        }
        *t.file = import_fold(t.name) + ".db";
    }
    return true;
}

// Writes the four files in a fixed order and stops at the first failure. Files already written
// stay written, and later ones are not touched.
bool import_write(const import_data& data, const import_targets& targets, std::string& error)
{
    struct output {
        const std::string* file;
        int (*writer)(saxdb_context&, const import_data&);
    } outputs[] = {{&targets.nickserv, import_write_accounts},
                   {&targets.chanserv, import_write_channels},
                   {&targets.gline, import_write_glines},
                   {&targets.global, import_write_news}};
    for (const output& o : outputs) {
        std::string why;
        if (saxdb_write_file(*o.file, [&](saxdb_context& ctx) { return o.writer(ctx, data); }, &why)
            != SAXDB_WRITE_OK) {
            // why is added only when saxdb_write_file filled it in.
            error = "cannot write " + *o.file + (why.empty() ? "" : ": " + why);
            return false;
        }
    }
    return true;
}

// Returns 2 for an unknown kind and 0 on success. It returns 1 for configuration errors, existing
// databases without force, and open, read or write failures.
int import_run(std::string_view kind, const std::string& path, bool force)
{
    bool (*reader)(const import_input&, const import_options&, import_data&, std::string&) = nullptr;
    if (kind == "atheme")
        reader = import_read_atheme;
    else if (kind == "anope")
        reader = import_read_anope;
    if (!reader) {
        std::fprintf(stderr, "--import: unknown kind \"%.*s\" (atheme or anope)\n", static_cast<int>(kind.size()),
                     kind.data());
        return 2;
    }
    import_options options;
    options.now = std::time(nullptr);
    import_targets targets;
    std::string error;
    if (!oper_levels_from_config(options, error) || !import_targets_from_config(targets, error)) {
        std::fprintf(stderr, "--import: %s\n", error.c_str());
        return 1;
    }
    // Every target file that already exists is collected, so a refusal names all of them in one
    // message.
    std::vector<std::string> existing;
    for (const std::string* f : {&targets.nickserv, &targets.chanserv, &targets.gline, &targets.global})
        if (file_exists(*f))
            existing.push_back(*f);
    if (!existing.empty() && !force) {
        std::string list;
        for (const std::string& f : existing)
            list += (list.empty() ? "" : ", ") + f;
        std::fprintf(stderr, "--import: vorn's databases already exist (%s); add --force to replace them\n",
                     list.c_str());
        return 1;
    }
    // Read block by block: only what is taken from each line is kept.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "--import: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st;
    // Non-regular inputs such as pipes get size 0. That turns off the progress display and gives
    // the reader a zero total.
    std::size_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Progress is shown only when stderr is a terminal and the file is at least 8 MiB.
    bool terminal = ::isatty(STDERR_FILENO) && size >= (8u << 20);
    if (terminal) {
        options.progress = [](std::size_t done, std::size_t total) {
            // The percentage is done times 100 over total, capped at 100, so 3 MiB read of 12 MiB
            // shows 25%. A zero total shows 100%.
            std::fprintf(stderr, "\rreading: %3zu%%", total ? std::min<std::size_t>(done * 100 / total, 100) : 100);
            std::fflush(stderr);
        };
    }
    import_data data;
    bool ok = reader(import_input(fd, size), options, data, error);
    ::close(fd);
    if (terminal)
        std::fprintf(stderr, "\r%*s\r", 20, "");
    if (!ok) {
        std::fprintf(stderr, "--import: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    if (terminal)
        std::fprintf(stderr, "writing vorn's databases...\n");
    if (!import_write(data, targets, error)) {
        std::fprintf(stderr, "--import: %s\n", error.c_str());
        return 1;
    }
    std::printf("Imported the %.*s database %s into %s, %s, %s and %s:\n", static_cast<int>(kind.size()), kind.data(),
                path.c_str(), targets.nickserv.c_str(), targets.chanserv.c_str(), targets.gline.c_str(),
                targets.global.c_str());
    print_summary(data);
    return 0;
}
