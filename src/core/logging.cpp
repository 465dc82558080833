/*
 * Routes the process's log messages, audit entries and uplink traffic lines to shared,
 * reference-counted destinations (a file, standard output or error or a numbered descriptor, or
 * IRC notices), chosen per log type and severity by the "logs" configuration section. Each type
 * keeps one destination list per severity, and a message goes to its type's list and then to the
 * global "*" type's list for the same severity. A configuration reload rebuilds every list from
 * scratch, then puts each registered type's default destination back on the lists the
 * configuration left alone. Audit entries are also kept in a per-type history pruned by count and
 * age, and their lines are written unflushed until log_flush_pending. Before log_init and after
 * log_shutdown, messages go to standard error only.
 */
#include "core/logging.h"
#include "core/log_pending.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/units.h"
#include "storage/dict.h"

// Null until set elsewhere. log_module and log_audit_entry fall back to it for a null type, and
// log_shutdown resets it because the type it points to is freed with the state.
log_type* MAIN_LOG = nullptr;
// Runs at most once, on a fatal message, just before the process exits.
void (*log_fatal_hook)() = nullptr;
// Used by irc_destination to send notices; while it is null, IRC destinations send nothing.
void (*log_send_notice)(std::string_view from, std::string_view target, std::string_view text) = nullptr;

// True exactly while pending_streams is non-empty. put_batched, forget_pending and
// log_flush_pending_now keep it in step, so the inline check in log_flush_pending costs one load.
bool log_pending = false;

namespace {

// Indexed by severity and searched in this order by log_severity_parse: replay is index 0, debug
// 1, and so on up to fatal.
const char* const severity_names[LOG_NUM_SEVERITIES] = {
    "replay", "debug", "command", "info", "override", "staff", "warning", "error", "fatal",
};

// Everything logging owns once started.
struct log_state {
    // Owns every log type by name, including types created only because the configuration
    // mentioned them.
    dict<std::unique_ptr<log_type>> types;
    // Owns each destination; an entry is removed when its last reference is released.
    dict<std::unique_ptr<log_destination>> destinations;   // open ones, by spec
    log_type* global = nullptr;                              // "*"
};

// Null before log_init and after log_shutdown; every public entry point checks it.
std::unique_ptr<log_state> state;
bool started = false;
bool debug_enabled = false;
// Reset on every reload and set again only by the keep_replay_secrets switch.
bool keep_replay_secrets = false;
log_secret_masker secret_masker = nullptr;
// Sender for module messages routed to IRC; while it is empty those messages are dropped.
std::string irc_bot_nick;

// The file no destination may write to (log_protect_file).
struct protected_file {
    // Device and inode identify the file whatever path or descriptor is used to reach it.
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
} protected_input;

bool is_protected(const struct stat& st)
{
    return protected_input.set && st.st_dev == protected_input.dev && st.st_ino == protected_input.ino;
}

// A path that does not exist yet cannot be the protected file, so a failing stat allows it.
bool is_protected_path(const std::string& path)
{
    struct stat st;
    return protected_input.set && ::stat(path.c_str(), &st) == 0 && is_protected(st);
}

bool is_protected_fd(int fd)
{
    struct stat st;
    return protected_input.set && fd >= 0 && ::fstat(fd, &st) == 0 && is_protected(st);
}

void refuse_protected(std::string_view what)
{
    log_module(MAIN_LOG, LOG_ERROR, "Refusing to log to %.*s: it is the file being replayed.",
               static_cast<int>(what.size()), what.data());
}

bool valid_severity(int s) { return s >= 0 && s < LOG_NUM_SEVERITIES; }

// "[hh:mm:ss MM/DD/YYYY]" of current_time in local time. Formatted once per
// second: a burst of audited commands shares one stamp.
const std::string& time_stamp()
{
    // current_time is read once, so the comparison and the stored second agree. A localtime_r
    // failure yields an all-zero stamp of the same width.
    static std::string cached;
    static std::time_t cached_for = 0;
    static bool valid = false;
    std::time_t now = current_time;
    if (valid && now == cached_for)
        return cached;
    std::tm tm{};
    char buf[64];
    if (!localtime_r(&now, &tm))
        std::snprintf(buf, sizeof buf, "[00:00:00 00/00/0000]");
    else
        std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d %02d/%02d/%04d]", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    cached = buf;
    cached_for = now;
    valid = true;
    return cached;
}

// Writes a whole text to a stream and flushes; a null stream writes nothing.
void put(std::FILE* f, std::string_view text)
{
    // Unbatched output is flushed at once, so it never goes on the pending list.
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

// Streams holding audit entries not yet flushed to their files (see
// log_flush_pending). A handful at most: one per file destination. Never
// destroyed: destinations released by the exit routines, after this file's
// objects may be gone, still take their streams off it.
union pending_list {
    // The empty union destructor means the vector's destructor never runs; the constructor still
    // builds the vector in place.
    pending_list() : streams() {}
    ~pending_list() {}
    std::vector<std::FILE*> streams;
};
pending_list pending;
// A plain name for the member, used everywhere below.
std::vector<std::FILE*>& pending_streams = pending.streams;

// Writes an audit entry's line to a stream, to be flushed with the others
// before anything leaves the process (log_flush_pending).
void put_batched(std::FILE* f, std::string_view text)
{
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    // A stream is listed once however many entries it holds, so a flush does one fflush per
    // stream.
    if (std::find(pending_streams.begin(), pending_streams.end(), f) == pending_streams.end())
        pending_streams.push_back(f);
    log_pending = true;
}

// A stream about to close needs no later flush (fclose flushes it).
void forget_pending(std::FILE* f)
{
    // A destination that never got a stream calls this with null; erasing then removes nothing.
    std::erase(pending_streams, f);
    log_pending = !pending_streams.empty();
}

std::string replay_marker(bool is_sent) { return is_sent ? "W: " : "   "; }

// ---------------------------------------------------------------------------
// Destination kinds

class file_destination : public log_destination {
public:
    explicit file_destination(std::string path) : path_(std::move(path)) { open(); }
    ~file_destination() override { close(); }

    void reopen() override
    {
        close();
        open();
    }
    // Batched, not flushed: see put_batched.
    void audit(const log_entry& entry) override { put_batched(file_, entry.default_desc); }
    void replay(bool is_sent, std::string_view line) override
    {
        // Replay lines carry the stamp and a marker: "W: " for lines sent and three spaces for
        // lines received, so both kinds line up.
        std::string text = time_stamp() + replay_marker(is_sent);
        text.append(line);
        text += '\n';
        put(file_, text);
    }
    void module(const log_type& type, log_severity severity, std::string_view text) override
    {
        // For a type named "main" at warning this gives "<stamp> (main:warning) text".
        std::string out = time_stamp() + " (" + type.name + ":" + severity_names[severity] + ") ";
        out.append(text);
        out += '\n';
        put(file_, out);
    }

private:
    void open()
    {
        // When the path is refused, file_ stays null and every write to this destination is
        // dropped until a reopen succeeds.
        if (is_protected_path(path_)) {
            refuse_protected(path_);
            return;
        }
        // Readable by the owner only, like the databases: the traffic log
        // can hold passwords, and every log holds users' addresses.
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // If fdopen fails, no stream owns the descriptor, so it is closed here.
            file_ = ::fdopen(fd, "a");
            if (!file_)
                ::close(fd);
        }
        if (!file_)
            log_module(MAIN_LOG, LOG_ERROR, "Unable to open log file %s: %s", path_.c_str(), std::strerror(errno));
    }
    void close()
    {
        if (file_) {
            // The stream leaves the pending list before fclose flushes and frees it, so the flush
            // pass never touches a closed stream.
            forget_pending(file_);
            std::fclose(file_);
        }
        file_ = nullptr;
    }

    std::string path_;
    std::FILE* file_ = nullptr;
};

class std_destination : public log_destination {
public:
    explicit std_destination(std::string_view arg)
    {
        // Nine digits at most keeps std::stoi within int range. "std:3" writes to a copy of
        // descriptor 3, "err" writes to standard error, and "std:0", "std:" or any other text
        // writes to standard output.
        bool all_digits = !arg.empty() && arg.size() <= 9
            && arg.find_first_not_of("0123456789") == std::string_view::npos;
        int fd = all_digits ? std::stoi(std::string(arg)) : 0;
        bool is_err = arg.size() == 3 && fold_equal(arg, "err");
        // The protection check looks at the descriptor that would actually be written.
        if (is_protected_fd(fd > 0 ? fd : is_err ? STDERR_FILENO : STDOUT_FILENO)) {
            refuse_protected("std:" + std::string(arg));
            return;
        }
        if (fd > 0) {
            // Our own copy: closing this destination never closes the
            // descriptor the configuration named.
            int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            // If the copy or fdopen fails, stream_ stays null and writes are dropped.
            if (copy >= 0) {
                owned_ = ::fdopen(copy, "a");
                if (!owned_)
                    ::close(copy);
            }
            stream_ = owned_;
        } else if (is_err) {
            stream_ = stderr;
        } else {
            stream_ = stdout;
        }
    }
    ~std_destination() override
    {
        // Standard output and standard error are flushed but never closed; only the owned copy is
        // closed.
        if (stream_)
            std::fflush(stream_);
        forget_pending(stream_);
        if (owned_)
            std::fclose(owned_);
    }

    void audit(const log_entry& entry) override { put_batched(stream_, entry.default_desc); }
    void replay(bool is_sent, std::string_view line) override
    {
        std::string text = replay_marker(is_sent);
        text.append(line);
        text += '\n';
        put(stream_, text);
    }
    void module(const log_type&, log_severity severity, std::string_view text) override
    {
        std::string out = std::string(severity_names[severity]) + ": ";
        out.append(text);
        out += '\n';
        put(stream_, out);
    }

private:
    std::FILE* stream_ = nullptr;
    std::FILE* owned_ = nullptr;
};

class irc_destination : public log_destination {
public:
    explicit irc_destination(std::string_view target) : target_(target) {}

    void audit(const log_entry& entry) override { send(entry.bot_nick, entry.irc_desc()); }
    // Replay traffic is never sent to IRC.
    void replay(bool, std::string_view) override {}
    void module(const log_type& type, log_severity severity, std::string_view text) override
    {
        // Example: "main warning: text".
        std::string out = type.name + " " + severity_names[severity] + ": ";
        out.append(text);
        send(irc_bot_nick, out);
    }

private:
    void send(std::string_view from, std::string_view text)
    {
        // Sending may itself log (the traffic stream, a failure); never
        // relay those back into this destination.
        if (sending_ || from.empty() || target_.empty() || !log_send_notice)
            return;
        sending_ = true;
        log_send_notice(from, target_, text);
        sending_ = false;
    }

    std::string target_;
    bool sending_ = false;
};

std::unique_ptr<log_destination> open_kind(std::string_view kind, std::string_view arg)
{
    // Kind names match exactly. An unknown kind yields null, and the caller logs the whole spec.
    if (kind == "file")
        return std::make_unique<file_destination>(std::string(arg));
    if (kind == "std")
        return std::make_unique<std_destination>(arg);
    if (kind == "irc")
        return std::make_unique<irc_destination>(arg);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Routing lists

void list_append(log_type& type, int severity, log_destination* dest)
{
    // The list is marked as set up even when dest is already on it, which stops apply_defaults
    // from adding the type's default. Each list entry holds one reference, released by
    // clear_routes.
    auto& list = type.destinations[severity];
    type.list_set_up[severity] = true;
    for (log_destination* d : list)
        if (d == dest)
            return;
    list.push_back(dest);
    ++dest->refcount;
}

void clear_routes()
{
    for (auto& node : state->types)
        for (auto& list : node.data->destinations) {
            // Each list is emptied before its references are released, so while a destination may
            // be destroyed no list still points to it.
            std::vector<log_destination*> old;
            old.swap(list);
            for (log_destination* d : old)
                log_destination_release(d);
        }
}

log_type* find_or_create(std::string_view name)
{
    // Types are freed only by log_shutdown, so the returned pointer stays valid until then.
    if (auto* t = state->types.find(name))
        return t->get();
    auto t = std::make_unique<log_type>();
    t->name = std::string(name);
    log_type* raw = t.get();
    state->types.insert(raw->name, std::move(t));
    return raw;
}

// Severity selectors: "*", "name", "=name", ">name", ">=name", "<name",
// "<=name". Returns a bit set; an invalid name selects nothing.
unsigned parse_selector(std::string_view sel)
{
    // Every severity except replay (bit 0), so replay traffic must be selected by name.
    if (sel == "*")
        return ((1u << LOG_NUM_SEVERITIES) - 1) & ~1u;
    int lo = 0, hi = 0;
    auto range = [](int a, int b) {
        unsigned bits = 0;
        for (int i = a; i <= b; ++i)
            bits |= 1u << i;
        return bits;
    };
    // ">=warning" selects warning, error and fatal; ">warning" selects only error and fatal;
    // "<=info" selects debug, command and info. The "<" forms start at debug, so they never
    // include replay.
    if (sel.starts_with(">=")) {
        if ((lo = log_severity_parse(sel.substr(2))) < 0) return 0;
        return range(lo, LOG_FATAL);
    }
    if (sel.starts_with(">")) {
        if ((lo = log_severity_parse(sel.substr(1))) < 0) return 0;
        return range(lo + 1, LOG_FATAL);
    }
    if (sel.starts_with("<=")) {
        if ((hi = log_severity_parse(sel.substr(2))) < 0) return 0;
        return range(LOG_DEBUG, hi);
    }
    if (sel.starts_with("<")) {
        if ((hi = log_severity_parse(sel.substr(1))) < 0) return 0;
        return range(LOG_DEBUG, hi - 1);
    }
    // A bare name and "=name" both select that one severity, replay included. Parsing matches a
    // prefix, so "warnings" selects warning.
    if (sel.starts_with("="))
        sel.remove_prefix(1);
    if ((lo = log_severity_parse(sel)) < 0)
        return 0;
    return 1u << lo;
}

template <class F>
void for_each_part(std::string_view text, char sep, F&& fn)
{
    // Example: "a,,b" calls fn with "a", "" and "b"; an empty text gives one empty part.
    for (;;) {
        std::size_t pos = text.find(sep);
        fn(text.substr(0, pos));
        if (pos == std::string_view::npos)
            break;
        text.remove_prefix(pos + 1);
    }
}

void add_debug_routes()
{
    // Sends every severity of the global type to standard output, replay included. The function's
    // own reference is released at the end, while the lists keep theirs.
    log_destination* dest = log_destination_open("std:out");
    if (!dest)
        return;
    for (int s = 0; s < LOG_NUM_SEVERITIES; ++s)
        list_append(*state->global, s, dest);
    log_destination_release(dest);
}

void read_route(const std::string& key, record_data& value)
{
    // The key "main,dict.>=warning,=info" routes types main and dict at warning, error, fatal and
    // info. Only the first dot splits, and callers pass only keys that contain one.
    std::size_t dot = key.find('.');
    std::string_view type_names = std::string_view(key).substr(0, dot);
    std::string_view selectors = std::string_view(key).substr(dot + 1);

    std::vector<std::string_view> specs;
    // A value of any other kind leaves specs empty, so nothing is routed.
    if (value.kind == RECORD_STRING)
        specs.push_back(value.text);
    else if (value.kind == RECORD_STRING_LIST)
        specs.assign(value.list.begin(), value.list.end());
    else
        log_module(MAIN_LOG, LOG_ERROR, "Log destination for '%s' is not a string or list.", key.c_str());

    std::vector<log_destination*> opened;
    for (std::string_view spec : specs)
        if (log_destination* d = log_destination_open(spec))
            opened.push_back(d);

    unsigned severities = 0;
    for_each_part(selectors, ',', [&](std::string_view sel) { severities |= parse_selector(sel); });

    // With no destination opened or no valid selector, the destinations are only released below,
    // which closes those that nothing else holds.
    if (!opened.empty() && severities) {
        for_each_part(type_names, ',', [&](std::string_view name) {
            // An empty name, as from a doubled comma, is skipped.
            if (name.empty())
                return;
            log_type* type = find_or_create(name);
            for (int s = 0; s < LOG_NUM_SEVERITIES; ++s)
                if (severities & (1u << s))
                    for (log_destination* d : opened)
                        list_append(*type, s, d);
        });
    }
    for (log_destination* d : opened)
        log_destination_release(d);
}

void read_type_limits(const std::string& key, record_data& value)
{
    // A dotless key whose value is not an object is reported and otherwise ignored.
    if (value.kind != RECORD_OBJECT || !value.object) {
        log_module(MAIN_LOG, LOG_ERROR, "Unknown logs subkey '%s'.", key.c_str());
        return;
    }
    log_type* type = find_or_create(key);
    if (const std::string* s = database_get_string(value.object.get(), "max_age")) {
        // Values above UINT32_MAX are clamped to it.
        std::int64_t age = parse_duration(*s);
        type->max_age = static_cast<std::uint32_t>(age > UINT32_MAX ? UINT32_MAX : age);
    }
    if (const std::string* s = database_get_string(value.object.get(), "max_count")) {
        // Text with no leading digits parses as 0, and a max_count of 0 prunes every entry right
        // after delivery.
        unsigned long long n = std::strtoull(s->c_str(), nullptr, 10);
        type->max_count = static_cast<std::uint32_t>(n > UINT32_MAX ? UINT32_MAX : n);
    }
}

// The type's default destination on every list the configuration left
// alone.
void apply_defaults(log_type& type)
{
    if (type.default_spec.empty())
        return;
    log_destination* dest = log_destination_open(type.default_spec);
    if (!dest)
        return;
    // The loop starts at debug, so the default never receives replay traffic.
    for (int s = LOG_DEBUG; s < LOG_NUM_SEVERITIES; ++s)
        if (!type.list_set_up[s])
            list_append(type, s, dest);
    log_destination_release(dest);
}

void read_logs_section()
{
    if (!started || !state)
        return;
    // Routes and set-up flags are reset before reading, so only what this configuration names
    // counts as set up, and the defaults fill the rest.
    clear_routes();
    for (auto& node : state->types)
        node.data->list_set_up.fill(false);
    keep_replay_secrets = false;
    if (record_object* logs = conf_get_object("logs")) {
        for (auto& node : *logs) {
            // A dotless key names a type's limits; a dotted key names a route.
            if (fold_equal(node.key, "keep_replay_secrets") && node.data.kind == RECORD_STRING)
                keep_replay_secrets = conf_switch_value(&node.data.text, false);
            else if (node.key.find('.') == std::string::npos)
                read_type_limits(node.key, node.data);
            else
                read_route(node.key, node.data);
        }
    }
    // A type the new configuration leaves out keeps its default, as it
    // would at a fresh start with this configuration.
    for (auto& node : state->types)
        if (node.data->defaults_applied)
            apply_defaults(*node.data);
    // Debug routes are added last on every reload, so they survive reloads once log_debug has run.
    if (debug_enabled)
        add_debug_routes();
}

// Lists change only when the configuration is read, never from inside a
// destination's operation; indexing keeps even that case in bounds.
template <class F>
void each_destination(log_type* type, int severity, F&& fn)
{
    if (type)
        for (std::size_t i = 0; i < type->destinations[severity].size(); ++i)
            fn(type->destinations[severity][i]);
    log_type* global = state->global;
    // The global type is skipped when it is the message's own type, so no list is delivered twice.
    if (global && global != type)
        for (std::size_t i = 0; i < global->destinations[severity].size(); ++i)
            fn(global->destinations[severity][i]);
}

bool has_destinations(const log_type* type, int severity)
{
    // Lets log_module and log_replay skip formatting when no list would receive the message.
    return (type && !type->destinations[severity].empty())
        || (state->global && !state->global->destinations[severity].empty());
}

// Routes a formatted message to the type's and the global type's lists.
void route(log_type* type, log_severity severity, std::string_view text)
{
    // A null type appears as the global type in the message prefix.
    const log_type& shown = type ? *type : *state->global;
    each_destination(type, severity, [&](log_destination* d) { d->module(shown, severity, text); });
}

} // namespace

std::string log_entry::irc_desc() const
{
    // The description past the time stamp and the bot: "(#chan) [user]: cmd"
    // with a channel, "[user]: cmd" without.
    std::string out;
    // Example: "(#chan) [nick!u@h:acct]: cmd". A missing hostmask or account leaves out that part
    // and its separator.
    if (channel_name)
        out = "(" + *channel_name + ") ";
    out += "[" + user_nick;
    if (user_hostmask)
        out += "!" + *user_hostmask;
    if (user_account)
        out += ":" + *user_account;
    out += "]: " + command;
    return out;
}

const char* log_severity_name(int severity)
{
    if (!valid_severity(severity))
        return "unknown";
    return severity_names[severity];
}

int log_severity_parse(std::string_view text)
{
    for (int s = 0; s < LOG_NUM_SEVERITIES; ++s) {
        std::string_view name = severity_names[s];
        // Matches the start of text, so "errors" parses as error. Names are tried in table order
        // and the first match wins.
        if (text.size() >= name.size() && fold_equal(text.substr(0, name.size()), name))
            return s;
    }
    return -1;
}

void log_module(log_type* type, log_severity severity, const char* format, ...)
{
    if (!valid_severity(severity)) {
        // The nested call uses a valid severity, so it returns after one level.
        log_module(MAIN_LOG, LOG_ERROR, "Illegal log_module severity %d", static_cast<int>(severity));
        return;
    }
    if (!type)
        type = MAIN_LOG;
    // Nothing would see it: skip the formatting (debug messages are many).
    if (started && state && type && severity != LOG_FATAL && !has_destinations(type, severity))
        return;
    // Messages longer than 1023 bytes are cut by vsnprintf.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (!started || !state || !type) {
        // Before logging starts (and for messages of start-up itself, before
        // the main type exists) standard error is the only place to go.
        std::fprintf(stderr, "%s: %s\n", severity_names[severity], text);
    }
    if (started && state)
        route(type, severity, text);
    if (severity == LOG_FATAL) {
        // The hook is cleared before it runs, so a fatal message raised inside it exits directly
        // instead of running it again.
        if (void (*hook)() = log_fatal_hook) {
            log_fatal_hook = nullptr;
            hook();
        }
        // Flushing every stream also writes out pending audit entries; _exit then skips the exit
        // routines.
        std::fflush(nullptr);
        _exit(1);
    }
}

void log_flush_pending_now()
{
    for (std::FILE* f : pending_streams)
        std::fflush(f);
    pending_streams.clear();
    log_pending = false;
}

void log_init()
{
    // Both flags outlive log_shutdown, so a later log_init registers neither the fork handler nor
    // the reload callback a second time.
    static bool registered = false;
    static bool fork_flush = false;
    if (!fork_flush) {
        // A child would inherit the unflushed entries and could write them
        // again (any log line it writes flushes its copy of the stream).
        fork_flush = true;
        pthread_atfork(log_flush_pending, nullptr, nullptr);
    }
    if (started)
        return;
    state = std::make_unique<log_state>();
    state->global = find_or_create("*");
    started = true;
    if (!registered) {
        registered = true;
        conf_register_reload(read_logs_section);   // runs at once when configured
        register_exit_func(log_shutdown);
    } else {
        // On a restart after log_shutdown the reload callback is not registered again, so the
        // section is read here directly.
        read_logs_section();
    }
}

void log_shutdown()
{
    // Pending entries are flushed first, because their streams close when the destinations go.
    log_flush_pending();
    if (!state)
        return;
    // Cleared first, so messages logged during teardown go to standard error rather than to lists
    // being dismantled.
    started = false;
    // Routes go before the table, so list references are released while their destinations still
    // exist.
    clear_routes();
    state->destinations.clear();
    state.reset();
    MAIN_LOG = nullptr;
    debug_enabled = false;
}

log_type* log_register_type(std::string_view name, const char* default_spec)
{
    if (!state)
        return nullptr;
    log_type* type = find_or_create(name);
    // The default is recorded and applied once per type; a later registration with another spec
    // keeps the first.
    if (default_spec && !type->defaults_applied) {
        type->default_spec = default_spec;
        apply_defaults(*type);
        type->defaults_applied = true;
    }
    return type;
}

log_type* log_find_type(std::string_view name)
{
    if (!state)
        return nullptr;
    auto* t = state->types.find(name);
    return t ? t->get() : nullptr;
}

void log_debug()
{
    debug_enabled = true;
    // Without state only the flag is set, and read_logs_section adds the routes the next time it
    // reads the section.
    if (state)
        add_debug_routes();
}

void log_set_irc_bot(std::string nick)
{
    irc_bot_nick = std::move(nick);
}

namespace {

// Kept out of log_replay, so that the check every uplink line makes (mostly
// with no replay destination) saves no registers and builds no string.
[[gnu::noinline]] void replay_to_destinations(log_type* type, bool is_sent, std::string_view line)
{
    // masked lives to the end of the function, so line may view it until every destination is
    // done. Line switches to the masked copy only when the masker returns true.
    std::string masked;
    if (!keep_replay_secrets && secret_masker && secret_masker(line, masked))
        line = masked;
    each_destination(type, LOG_REPLAY, [&](log_destination* d) { d->replay(is_sent, line); });
}

} // namespace

void log_replay(log_type* type, bool is_sent, std::string_view line)
{
    // A null type is not replaced by MAIN_LOG here, so only the global type's replay list is used.
    if (started && state && has_destinations(type, LOG_REPLAY))
        replay_to_destinations(type, is_sent, line);
}

void log_set_secret_masker(log_secret_masker masker) { secret_masker = masker; }

bool log_keeps_replay_secrets() { return keep_replay_secrets; }

void log_reopen_all()
{
    if (!state)
        return;
    for (auto& node : state->destinations)
        node.data->reopen();
}

void log_protect_file(int fd)
{
    struct stat st;
    // Reset first, so a negative or unusable descriptor clears the protection. Only destinations
    // opened afterwards are checked against it.
    protected_input = {};
    if (fd >= 0 && ::fstat(fd, &st) == 0)
        protected_input = {true, st.st_dev, st.st_ino};
}

log_destination* log_destination_open(std::string_view spec)
{
    if (!state)
        return nullptr;
    // Destinations are shared by exact spec string: two routes naming "file:x.log" use one stream,
    // and each caller gets a new reference.
    if (auto* d = state->destinations.find(spec)) {
        ++(*d)->refcount;
        return d->get();
    }
    std::size_t colon = spec.find(':');
    std::string_view kind = spec.substr(0, colon);
    // Example: "file:x.log" gives kind "file" and arg "x.log"; a spec without a colon gets an
    // empty arg.
    std::string_view arg = colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
    std::unique_ptr<log_destination> dest;
    // Kinds longer than 31 characters are refused without a lookup.
    if (kind.size() <= 31)
        dest = open_kind(kind, arg);
    if (!dest) {
        std::string s(spec);
        log_module(MAIN_LOG, LOG_ERROR, "Invalid log type for log '%s'.", s.c_str());
        return nullptr;
    }
    dest->spec = std::string(spec);
    dest->refcount = 1;
    log_destination* raw = dest.get();
    state->destinations.insert(raw->spec, std::move(dest));
    return raw;
}

void log_destination_release(log_destination* dest)
{
    // Nothing happens until the last reference is released.
    if (!dest || --dest->refcount > 0)
        return;
    if (state) {
        auto* held = state->destinations.find(dest->spec);
        if (held && held->get() == dest) {
            // Removing the entry from the table drops the owning pointer.
            state->destinations.remove(dest->spec);
            return;
        }
    }
}

log_destination* log_find_destination(std::string_view spec)
{
    if (!state)
        return nullptr;
    auto* d = state->destinations.find(spec);
    return d ? d->get() : nullptr;
}

// ---------------------------------------------------------------------------
// Audit

void log_audit_entry(log_type* type, log_entry entry)
{
    // Only command, override and staff entries count as audits.
    if (entry.severity != LOG_COMMAND && entry.severity != LOG_OVERRIDE && entry.severity != LOG_STAFF) {
        log_module(MAIN_LOG, LOG_ERROR, "Illegal audit severity %d", static_cast<int>(entry.severity));
        return;
    }
    if (!type)
        type = MAIN_LOG;
    if (!started || !state || !type)
        return;

    // The same current_time feeds the stamp and the age pruning below.
    entry.time = current_time;
    std::string& desc = entry.default_desc;
    const std::string& stamp = time_stamp();
    // The 8 covers " (", ") [" and "]: ", and each optional part adds one for its separator.
    desc.reserve(stamp.size() + entry.bot_nick.size() + entry.user_nick.size() + entry.command.size() + 8
                 + (entry.channel_name ? entry.channel_name->size() + 1 : 0)
                 + (entry.user_hostmask ? entry.user_hostmask->size() + 1 : 0)
                 + (entry.user_account ? entry.user_account->size() + 1 : 0));
    // Example: "<stamp> (Bot:#chan) [nick!u@h:acct]: cmd". This is the irc_desc layout, except
    // that the bot and channel are joined by a colon.
    desc.assign(stamp);
    desc += " (";
    desc += entry.bot_nick;
    if (entry.channel_name) {
        desc += ':';
        desc += *entry.channel_name;
    }
    desc += ") [";
    desc += entry.user_nick;
    if (entry.user_hostmask) {
        desc += '!';
        desc += *entry.user_hostmask;
    }
    if (entry.user_account) {
        desc += ':';
        desc += *entry.user_account;
    }
    desc += "]: ";
    desc += entry.command;

    auto& history = type->history;
    history.push_back(std::move(entry));
    // List splices do not invalidate this pointer, so it stays valid through the pruning below.
    const log_entry* recorded = &history.back();
    const log_severity severity = recorded->severity;

    // Prune. The entry just recorded is delivered even when it is pruned
    // at once (max_count 0); it lives in `gone` until then.
    std::list<log_entry> gone;
    // Pruning goes by count first, then by age. An entry goes when its time plus max_age is
    // earlier than now, so with max_age 60 an entry exactly 60 seconds old stays.
    while (history.size() > type->max_count)
        gone.splice(gone.end(), history, history.begin());
    while (!history.empty()
           && static_cast<std::int64_t>(history.front().time) + type->max_age
                  < static_cast<std::int64_t>(current_time))
        gone.splice(gone.end(), history, history.begin());

    // Pruned entries, the new one included, are destroyed when gone leaves scope, which is after
    // this delivery.
    each_destination(type, severity, [&](log_destination* d) { d->audit(*recorded); });
}

std::vector<const log_type*> log_all_types()
{
    // The pointers stay valid until log_shutdown frees the types.
    std::vector<const log_type*> out;
    if (!state)
        return out;
    for (auto& node : state->types)
        out.push_back(node.data.get());
    return out;
}
