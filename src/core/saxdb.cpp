#include "core/saxdb.h"

#include <functional>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <utility>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/config.h"
#include "core/ioset.h"
#include "core/runtime.h"
#include "core/logging.h"
#include "core/log_pending.h"
#include "core/timeq.h"
#include "core/units.h"

// ---------------------------------------------------------------------------
// The writer

namespace {
// Buffered output is written out once it grows past this.
constexpr std::size_t FLUSH_AT = 256 * 1024;
}

saxdb_write_error::saxdb_write_error(int e) : std::runtime_error(std::strerror(e)), err(e) {}

saxdb_context::saxdb_context(int fd) : fd_(fd)
{
    grow(FLUSH_AT + 4096);
}

saxdb_context::saxdb_context() = default;

const std::string& saxdb_context::text() const
{
    text_.assign(buffer_.get() ? buffer_.get() : "", used_);
    return text_;
}

void saxdb_context::grow(std::size_t need)
{
    std::size_t capacity = capacity_ ? capacity_ : 4096;
    while (capacity < need)
        capacity *= 2;
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_)
        std::memcpy(bigger.get(), buffer_.get(), used_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
}

void saxdb_context::flush()
{
    if (fd_ < 0)
        return;
    const char* p = buffer_.get();
    std::size_t left = used_;
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw saxdb_write_error(errno);
        }
        if (n == 0)
            throw saxdb_write_error(EIO);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    used_ = 0;
}

void saxdb_context::put_raw(std::string_view bytes)
{
    put(bytes);
    settle();
}

void saxdb_context::put(std::string_view bytes)
{
    char* out = room(bytes.size());
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void saxdb_context::settle()
{
    if (fd_ >= 0 && used_ >= FLUSH_AT)
        flush();
}

namespace {
// The escape letter of each byte that needs one, 0 for the others.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    t[7] = 'a';
    t[8] = 'b';
    t[9] = 't';
    t[10] = 'n';
    t[11] = 'v';
    t[12] = 'f';
    t[13] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// The first byte at or after p that needs an escape, or end.
const char* scan_unescaped(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i seven = _mm_set1_epi8(7);
    const __m128i six = _mm_set1_epi8(6);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes 7 to 13: v - 7 (wrapping) is at most 6 unsigned.
        __m128i shifted = _mm_sub_epi8(v, seven);
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, six), shifted);
        __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask)
            return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p != end && !escape_table[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}
} // namespace

void saxdb_context::put_quoted(std::string_view text)
{
    // At most two bytes per byte, and the quotes.
    char* out = room(2 * text.size() + 2);
    char* const start = out;
    *out++ = '"';
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        const char* stop = scan_unescaped(p, end);
        std::memcpy(out, p, static_cast<std::size_t>(stop - p));
        out += stop - p;
        if (stop == end)
            break;
        *out++ = '\\';
        *out++ = escape_table[static_cast<unsigned char>(*stop)];
        p = stop + 1;
    }
    *out++ = '"';
    used_ += static_cast<std::size_t>(out - start);
}

void saxdb_context::put_separator()
{
    put_char((complex_.empty() || complex_.back()) ? '\n' : ' ');
    settle();
}

void saxdb_start_record(saxdb_context& ctx, std::string_view name, bool complex)
{
    ctx.put_quoted(name);
    ctx.put(" { ");
    ctx.complex_.push_back(complex);
    if (complex) {
        ++ctx.depth_;
        ctx.put_char('\n');
    }
    ctx.settle();
}

void saxdb_end_record(saxdb_context& ctx)
{
    // Closing a record that was never opened would write a file that does
    // not read back.
    if (ctx.complex_.empty())
        throw saxdb_write_error(EINVAL);
    if (ctx.complex_.back())
        --ctx.depth_;
    ctx.complex_.pop_back();
    ctx.put("};");
    ctx.put_separator();
}

void saxdb_write_string(saxdb_context& ctx, std::string_view name, std::string_view text)
{
    ctx.put_quoted(name);
    ctx.put_char(' ');
    ctx.put_quoted(text);
    ctx.put_char(';');
    ctx.put_separator();
}

void saxdb_write_string_list(saxdb_context& ctx, std::string_view name, const string_list& list)
{
    ctx.put_quoted(name);
    ctx.put(" (");
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            ctx.put(", ");
        ctx.put_quoted(list[i]);
    }
    ctx.put(");");
    ctx.put_separator();
}

void saxdb_write_string_views(saxdb_context& ctx, std::string_view name, std::span<const std::string_view> list)
{
    ctx.put_quoted(name);
    ctx.put(" (");
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            ctx.put(", ");
        ctx.put_quoted(list[i]);
    }
    ctx.put(");");
    ctx.put_separator();
}

void saxdb_write_int(saxdb_context& ctx, std::string_view name, unsigned long value)
{
    ctx.put_quoted(name);
    // Digits need no escapes.
    char* out = ctx.room(32);
    char* const start = out;
    *out++ = ' ';
    *out++ = '"';
    out = std::to_chars(out, out + 24, value).ptr;
    *out++ = '"';
    *out++ = ';';
    ctx.used_ += static_cast<std::size_t>(out - start);
    ctx.put_separator();
}

std::unique_ptr<saxdb_context> saxdb_open_context(int fd)
{
    return std::make_unique<saxdb_context>(fd);
}

void saxdb_close_context(std::unique_ptr<saxdb_context> ctx)
{
    if (ctx)
        ctx->flush();
}

// ---------------------------------------------------------------------------
// The registry

namespace {

dict<std::unique_ptr<saxdb>> registry;
std::vector<saxdb*> registration_order;

// A top-level record of the "mondo" file as found at start-up.
struct mondo_record {
    std::string key;
    record_kind kind = RECORD_STRING;
    std::uint64_t start = 0, end = 0;   // the record's bytes, key to ";"
    std::uint64_t value_start = 0;      // its "{" for an object
    int value_line = 1;
    bool kept = false;                  // raw holds its bytes
    std::string raw;
};

// While start-up registers the sections: the file as it was (held open, so
// that an early write of "mondo" cannot change what later sections read)
// and its records. Afterwards only the records nobody claimed remain.
int mondo_fd = -1;
std::string mondo_file;
std::vector<mondo_record> mondo_records;
bool mondo_released = false;
bool exit_routines_registered = false;
bool startup_finished = false;
bool exit_write_registered = false;
bool emergency_done = false;

bool is_mondo(const saxdb* db)
{
    return fold_equal(db->name, "mondo");
}

bool claimed(const mondo_record& rec)
{
    for (saxdb* db : registration_order)
        if (db->in_mondo() && !is_mondo(db) && fold_equal(db->mondo_section, rec.key))
            return true;
    return false;
}

[[noreturn]] void fatal_read(const std::string& name, const std::string& file, int err)
{
    log_module(MAIN_LOG, LOG_FATAL, "Unable to read database %s from %s: %s", name.c_str(), file.c_str(),
               std::strerror(err));
    std::fflush(nullptr);
    _exit(1);   // not reached: fatal ends the process
}

// Loads the bytes of every record no registered database claims (once).
void keep_unclaimed()
{
    for (mondo_record& rec : mondo_records) {
        if (rec.kept || claimed(rec) || mondo_fd < 0)
            continue;
        rec.raw.resize(rec.end - rec.start);
        std::size_t have = 0;
        while (have < rec.raw.size()) {
            ssize_t n = ::pread(mondo_fd, rec.raw.data() + have, rec.raw.size() - have,
                                static_cast<off_t>(rec.start + have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fatal_read("mondo", mondo_file, n < 0 ? errno : EIO);
            have += static_cast<std::size_t>(n);
        }
        rec.kept = true;
    }
}

int mondo_writer(saxdb_context& ctx)
{
    keep_unclaimed();
    for (saxdb* db : registration_order) {
        if (!db->in_mondo() || is_mondo(db))
            continue;
        saxdb_start_record(ctx, db->mondo_section, true);
        int rc = db->writer ? db->writer(ctx) : 0;
        if (rc) {
            log_module(MAIN_LOG, LOG_INFO, " mondo section write for %s failed: %d", db->mondo_section.c_str(), rc);
            return rc;
        }
        saxdb_end_record(ctx);
        ctx.put_raw("\n");
    }
    // Sections of services that are not running stay as they were read.
    for (const mondo_record& rec : mondo_records) {
        if (!rec.kept || claimed(rec))
            continue;
        ctx.put_raw(rec.raw);
        ctx.put_raw("\n");
    }
    return 0;
}

void scheduled_write(void* data)
{
    auto* db = static_cast<saxdb*>(data);
    saxdb_write_in_background(db);
    timeq_schedule(current_time + static_cast<std::time_t>(db->frequency), scheduled_write, db);
}

void write_all_at_exit()
{
    saxdb_write_all();
}

void write_all_on_request()
{
    saxdb_write_all_in_background();
}

std::string default_filename(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 3);
    for (char c : name)
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out += ".db";
    return out;
}

// Removes the temporary file of a failed write.
void discard(int fd, const std::string& temp)
{
    if (fd >= 0)
        ::close(fd);
    ::unlink(temp.c_str());
}

// Makes the rename itself durable. Best effort: the data is already safe
// under one of the two names. Returns a warning, or nothing.
std::string sync_directory(const std::string& filename)
{
    std::size_t slash = filename.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string warning;
    if (::fsync(fd) < 0 && errno != EINVAL)
        warning = "Unable to sync directory " + dir + ": " + std::strerror(errno);
    ::close(fd);
    return warning;
}

// Hands a stream to the database's reader, then checks what it left.
void read_stream(saxdb* db, record_stream& in)
{
    if (db->stream_reader) {
        db->stream_reader(in);
    } else if (db->reader) {
        auto tree = database_new();
        while (in.next())
            tree->insert(std::string(in.key()), record_data_from(in.read()));
        db->reader(tree.get());
    }
    in.finish();
}

// Reads a syntax error's report into the log and ends the process.
[[noreturn]] void fatal_syntax(const record_syntax_error& ex)
{
    log_module(MAIN_LOG, LOG_ERROR, "%s", ex.what());
    std::fflush(nullptr);
    _exit(1);
}

// Only a file that does not exist yet means "start empty": any other
// failure would later write an empty database over the real one.
void report_open_failure(const saxdb* db, int err)
{
    if (err == ENOENT)
        log_module(MAIN_LOG, LOG_INFO, "Database %s: %s does not exist yet; starting empty.", db->name.c_str(),
                   db->filename.c_str());
    else
        log_module(MAIN_LOG, LOG_FATAL, "Unable to read database %s from %s: %s", db->name.c_str(),
                   db->filename.c_str(), std::strerror(err));
}

void read_own_file(saxdb* db)
{
    int err = 0;
    std::unique_ptr<record_stream> in = db->read_ahead
        ? record_stream::open_file_ahead(db->filename, *db->read_ahead, &err)
        : record_stream::open_file(db->filename, &err);
    if (!in) {
        report_open_failure(db, err);
        return;
    }
    try {
        read_stream(db, *in);
    } catch (const record_syntax_error& ex) {
        fatal_syntax(ex);
    } catch (const std::system_error& ex) {
        fatal_read(db->name, db->filename, ex.code().value());
    }
}

// Notes where each top-level record of the "mondo" file lies, checking the
// syntax of the whole file on the way; the file stays open for the
// sections' readers.
void index_mondo(saxdb* db)
{
    int fd = ::open(db->filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        report_open_failure(db, err);
        return;
    }
    mondo_fd = fd;
    mondo_file = db->filename;
    try {
        auto in = record_stream::open_fd(fd, db->filename);
        while (in->next()) {
            mondo_record rec;
            rec.key = std::string(in->key());
            rec.kind = in->kind();
            rec.start = in->record_start();
            rec.value_start = in->value_start();
            rec.value_line = in->value_line();
            in->skip();
            rec.end = in->record_end();
            mondo_records.push_back(std::move(rec));
        }
    } catch (const record_syntax_error& ex) {
        fatal_syntax(ex);
    } catch (const std::system_error& ex) {
        fatal_read(db->name, db->filename, ex.code().value());
    }
}

// A section's reader gets the last record of that name (a repeated key
// replaces the earlier one, as everywhere in the format).
void read_mondo_section(saxdb* db)
{
    const mondo_record* found = nullptr;
    for (const mondo_record& rec : mondo_records)
        if (fold_equal(rec.key, db->mondo_section))
            found = &rec;
    if (!found || found->kind != RECORD_OBJECT || mondo_fd < 0)
        return;
    try {
        auto in = record_stream::open_object_at(mondo_fd, mondo_file, found->value_start, found->value_line);
        read_stream(db, *in);
    } catch (const record_syntax_error& ex) {
        fatal_syntax(ex);
    } catch (const std::system_error& ex) {
        fatal_read("mondo", mondo_file, ex.code().value());
    }
}

saxdb* register_database(std::string_view name, saxdb_reader_func reader, saxdb_stream_reader_func stream_reader,
                         saxdb_writer_func writer, std::optional<record_walk> walk = std::nullopt)
{
    if (saxdb* old = saxdb_find(name)) {
        log_module(MAIN_LOG, LOG_ERROR, "Database %.*s is already registered; keeping the first registration.",
                   static_cast<int>(name.size()), name.data());
        return old;
    }
    auto owned = std::make_unique<saxdb>();
    saxdb* db = owned.get();
    db->name = std::string(name);
    db->reader = reader;
    db->stream_reader = stream_reader;
    db->writer = writer;
    db->frequency = SAXDB_DEFAULT_FREQUENCY;

    std::string conf_path = "dbs/" + db->name;
    if (record_object* conf = conf_get_object(conf_path)) {
        if (const std::string* section = database_get_string(conf, "mondo_section"))
            db->mondo_section = *section;
        if (const std::string* freq = database_get_string(conf, "frequency")) {
            std::int64_t seconds = parse_duration(*freq);
            db->frequency = seconds > 0 ? static_cast<unsigned long>(seconds) : 0;
        }
        if (const std::string* file = database_get_string(conf, "filename"))
            db->filename = *file;
        if (walk && !conf_switch_value(database_get_string(conf, "read_ahead"), true))
            walk.reset();
    }
    if (walk && std::thread::hardware_concurrency() > 1)
        db->read_ahead = std::move(walk);
    if (is_mondo(db) && db->in_mondo()) {
        log_module(MAIN_LOG, LOG_ERROR,
                   "The mondo database cannot be a section of itself; ignoring its mondo_section \"%s\".",
                   db->mondo_section.c_str());
        db->mondo_section.clear();
    }
    if (!db->in_mondo() && db->frequency)
        timeq_schedule(current_time + static_cast<std::time_t>(db->frequency), scheduled_write, db);
    if (db->filename.empty())
        db->filename = default_filename(db->name);

    if (db->in_mondo())
        read_mondo_section(db);
    else if (is_mondo(db))
        index_mondo(db);
    else
        read_own_file(db);
    registry.insert(db->name, std::move(owned));
    registration_order.push_back(db);
    return db;
}

} // namespace

saxdb* saxdb_register_stream(std::string_view name, saxdb_stream_reader_func reader, saxdb_writer_func writer)
{
    return register_database(name, nullptr, reader, writer);
}

saxdb* saxdb_register_stream(std::string_view name, saxdb_stream_reader_func reader, saxdb_writer_func writer,
                             record_walk walk)
{
    return register_database(name, nullptr, reader, writer, std::move(walk));
}

saxdb* saxdb_register(std::string_view name, saxdb_reader_func reader, saxdb_writer_func writer)
{
    return register_database(name, reader, nullptr, writer);
}

void saxdb_init()
{
    if (!exit_routines_registered) {
        register_exit_func(saxdb_cleanup);
        exit_routines_registered = true;
    }
    daemon_write_dbs_func = write_all_on_request;
    saxdb_register("mondo", nullptr, mondo_writer);
}

namespace {

// What one write of one file came to; logged and applied by the loop's
// process even when a background writer did the work.
struct write_outcome {
    int code = SAXDB_WRITE_OK;
    std::time_t seconds = 0;
    std::vector<std::pair<log_severity, std::string>> messages;

    void note(log_severity severity, std::string text) { messages.emplace_back(severity, std::move(text)); }
};

std::string error_text(const char* what, const std::string& name, int err)
{
    return std::string(what) + name + ": " + std::strerror(err);
}

// Writes a file through "<filename>.new" and renames it into place.
// Logs nothing and changes no statistics: the caller does both.
write_outcome write_file_with(const std::string& filename, const std::function<int(saxdb_context&)>& writer)
{
    write_outcome out;
    // The audit entries of the commands whose effects the file holds.
    log_flush_pending();
    std::string temp = filename + ".new";
    // A stale temporary file (a failed rename, or someone else's) is
    // replaced, never followed or reused with its old mode.
    if (::unlink(temp.c_str()) < 0 && errno != ENOENT) {
        out.note(LOG_ERROR, error_text("Unable to write to ", temp, errno));
        out.code = SAXDB_WRITE_CANNOT_CREATE;
        return out;
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.note(LOG_ERROR, error_text("Unable to write to ", temp, errno));
        out.code = SAXDB_WRITE_CANNOT_CREATE;
        return out;
    }
    std::time_t started = std::time(nullptr);
    try {
        saxdb_context ctx(fd);
        int rc = writer ? writer(ctx) : 0;
        if (rc == 0 && ctx.open_records() != 0)
            rc = -1;  // a writer that left records open: the file would not read back
        if (rc != 0) {
            out.note(LOG_ERROR, "Internal error " + std::to_string(rc) + " while writing to " + temp);
            discard(fd, temp);
            out.code = SAXDB_WRITE_FAILED;
            return out;
        }
        ctx.flush();
        if (::fsync(fd) < 0)
            throw saxdb_write_error(errno);
        int closed = ::close(fd);
        fd = -1;
        if (closed < 0)
            throw saxdb_write_error(errno);
    } catch (const saxdb_write_error& ex) {
        out.note(LOG_ERROR, error_text("Error writing to ", temp, ex.err));
        discard(fd, temp);
        out.code = SAXDB_WRITE_FAILED;
        return out;
    } catch (const std::exception& ex) {
        out.note(LOG_ERROR, "Error writing to " + temp + ": " + ex.what());
        discard(fd, temp);
        out.code = SAXDB_WRITE_FAILED;
        return out;
    }
    std::time_t finished = std::time(nullptr);
    if (::rename(temp.c_str(), filename.c_str()) < 0) {
        // The complete new data stays under the temporary name.
        out.note(LOG_ERROR, "Unable to rename " + temp + " to " + filename + ": " + std::strerror(errno));
        out.code = SAXDB_WRITE_FAILED;
        return out;
    }
    if (std::string warning = sync_directory(filename); !warning.empty())
        out.note(LOG_WARNING, std::move(warning));
    out.seconds = finished - started;
    return out;
}

write_outcome write_file(saxdb* db)
{
    std::function<int(saxdb_context&)> writer;
    if (db->writer)
        writer = db->writer;
    return write_file_with(db->filename, writer);
}

saxdb_write_stats write_stats;

void note_failure(const saxdb* db)
{
    ++write_stats.failures;
    write_stats.last_ok = false;
    write_stats.last_failure = db->name;
}

void apply_outcome(saxdb* db, const write_outcome& out)
{
    for (const auto& [severity, text] : out.messages)
        log_module(MAIN_LOG, severity, "%s", text.c_str());
    if (out.code != SAXDB_WRITE_OK) {
        note_failure(db);
        return;
    }
    ++write_stats.writes;
    write_stats.seconds_total += static_cast<double>(out.seconds);
    write_stats.last_ok = true;
    db->last_write = current_time;
    db->last_duration = out.seconds;
    log_module(MAIN_LOG, LOG_INFO, "Wrote %s database to disk.", db->name.c_str());
}

// ---------------------------------------------------------------------------
// Background writes
//
// Scheduled writes and SIGINT hand their databases to a forked child: it
// writes a consistent snapshot (the parent's memory as it was at the fork)
// while the loop keeps serving the link. The child reports each outcome
// through a pipe, one line per log message ("M <severity> <text>") and one
// per database ("R <index> <code> <seconds>"); the loop logs them and
// updates the statistics when the pipe reaches its end. Only one child runs
// at a time; databases asked for meanwhile wait in a queue. Writes that
// must be finished when they return (the commands, exit, the fatal path)
// first wait for a running child, so two writers never share a temporary
// file.

// A caller told when its databases are written: the ones that failed go
// to `done`, on the loop.
struct write_waiter {
    std::vector<saxdb*> dbs;
    saxdb_write_done done;
};

struct background_writer {
    pid_t pid = -1;
    int fd = -1;
    io_descriptor* watch = nullptr;
    std::string received;
    std::vector<saxdb*> dbs;
    std::vector<write_waiter> waiters;
};

background_writer background;
std::vector<saxdb*> background_queue;
std::vector<write_waiter> queued_waiters;
bool completing = false;

void start_background(std::vector<saxdb*> dbs, std::vector<write_waiter> waiters);

// Tells each waiter which of its databases are in `failed`.
void tell_waiters(std::vector<write_waiter> waiters, const std::vector<saxdb*>& failed)
{
    for (write_waiter& w : waiters) {
        std::vector<saxdb*> its;
        for (saxdb* db : w.dbs)
            if (std::find(failed.begin(), failed.end(), db) != failed.end())
                its.push_back(db);
        if (w.done)
            w.done(its);
    }
}

// Writes the databases in the loop's process, applying each outcome.
// Returns the ones that failed.
std::vector<saxdb*> write_now(const std::vector<saxdb*>& dbs)
{
    std::vector<saxdb*> failed;
    for (saxdb* db : dbs) {
        write_outcome out = write_file(db);
        apply_outcome(db, out);
        if (out.code != SAXDB_WRITE_OK)
            failed.push_back(db);
    }
    return failed;
}

// Text for one line of the pipe: no line breaks inside.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// The child keeps no network connection open: a link the parent closes
// must really close, whatever the child is doing.
void close_sockets_in_child(int keep)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    int own = ::dirfd(dir);
    std::vector<int> sockets;
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        struct stat st;
        if (fd > 2 && fd != keep && fd != own && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            sockets.push_back(fd);
    }
    ::closedir(dir);
    for (int fd : sockets)
        ::close(fd);
}

[[noreturn]] void run_child(const std::vector<saxdb*>& dbs, int out)
{
    close_sockets_in_child(out);
    std::string report;
    for (std::size_t i = 0; i < dbs.size(); ++i) {
        write_outcome result = write_file(dbs[i]);
        for (const auto& [severity, text] : result.messages)
            report += "M " + std::to_string(static_cast<int>(severity)) + " " + one_line(text) + "\n";
        report += "R " + std::to_string(i) + " " + std::to_string(result.code) + " " +
                  std::to_string(static_cast<long long>(result.seconds)) + "\n";
    }
    const char* p = report.data();
    std::size_t left = report.size();
    while (left > 0) {
        ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    std::fflush(nullptr);
    _exit(0);
}

// Reads what the child sent; true at the end of the pipe.
bool drain_pipe()
{
    char bytes[4096];
    for (;;) {
        ssize_t n = ::read(background.fd, bytes, sizeof bytes);
        if (n > 0) {
            background.received.append(bytes, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        return true;  // end of file, or an error that ends the report the same way
    }
}

// Applies the child's report; the queue starts a new child when `resume`.
void complete_background(bool resume)
{
    completing = true;
    background_writer done = std::move(background);
    background = background_writer{};
    if (done.watch)
        ioset_close(done.watch, true);
    else
        ::close(done.fd);
    int status = 0;
    while (::waitpid(done.pid, &status, 0) < 0 && errno == EINTR) {
    }

    std::vector<write_outcome> outcomes(done.dbs.size());
    std::vector<bool> reported(done.dbs.size(), false);
    std::vector<std::pair<log_severity, std::string>> pending;
    std::string_view rest = done.received;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos)
            break;  // a cut report: what follows is unknown
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (line.starts_with("M ")) {
            line.remove_prefix(2);
            std::size_t sp = line.find(' ');
            int severity = LOG_ERROR;
            std::from_chars(line.data(), line.data() + line.size(), severity);
            pending.emplace_back(static_cast<log_severity>(severity),
                                 std::string(sp == std::string_view::npos ? "" : line.substr(sp + 1)));
        } else if (line.starts_with("R ")) {
            std::size_t index = 0;
            int code = SAXDB_WRITE_FAILED;
            long long seconds = 0;
            if (std::sscanf(std::string(line).c_str(), "R %zu %d %lld", &index, &code, &seconds) == 3 &&
                index < outcomes.size()) {
                outcomes[index].code = code;
                outcomes[index].seconds = static_cast<std::time_t>(seconds);
                outcomes[index].messages = std::move(pending);
                reported[index] = true;
            }
            pending.clear();
        }
    }
    std::vector<saxdb*> failed;
    for (std::size_t i = 0; i < done.dbs.size(); ++i) {
        if (reported[i]) {
            apply_outcome(done.dbs[i], outcomes[i]);
            if (outcomes[i].code != SAXDB_WRITE_OK)
                failed.push_back(done.dbs[i]);
            continue;
        }
        log_module(MAIN_LOG, LOG_ERROR, "Database %s was not written: the writing process ended early.",
                   done.dbs[i]->name.c_str());
        note_failure(done.dbs[i]);
        failed.push_back(done.dbs[i]);
        // A child killed between creating and renaming leaves its
        // temporary file; the old file is untouched.
        ::unlink((done.dbs[i]->filename + ".new").c_str());
    }
    completing = false;
    tell_waiters(std::move(done.waiters), failed);
    if (resume && !background_queue.empty() && background.pid < 0)
        start_background(std::exchange(background_queue, {}), std::exchange(queued_waiters, {}));
}

void on_background_readable(io_descriptor*)
{
    if (background.pid >= 0 && drain_pipe())
        complete_background(true);
}

void start_background(std::vector<saxdb*> dbs, std::vector<write_waiter> waiters)
{
    if (background.pid >= 0 || completing) {
        for (saxdb* db : dbs)
            if (std::find(background_queue.begin(), background_queue.end(), db) == background_queue.end())
                background_queue.push_back(db);
        for (write_waiter& w : waiters)
            queued_waiters.push_back(std::move(w));
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        log_module(MAIN_LOG, LOG_WARNING, "Unable to write databases in the background (%s); writing them now.",
                   std::strerror(errno));
        tell_waiters(std::move(waiters), write_now(dbs));
        return;
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        log_module(MAIN_LOG, LOG_WARNING, "Unable to write databases in the background (%s); writing them now.",
                   std::strerror(e));
        tell_waiters(std::move(waiters), write_now(dbs));
        return;
    }
    if (pid == 0) {
        ::close(fds[0]);
        run_child(dbs, fds[1]);
    }
    ::close(fds[1]);
    background.pid = pid;
    background.fd = fds[0];
    background.dbs = std::move(dbs);
    background.waiters = std::move(waiters);
    background.watch = ioset_add(fds[0]);
    if (background.watch) {
        background.watch->reads_wanted = true;
        background.watch->on_readable = on_background_readable;
    } else {
        int flags = ::fcntl(fds[0], F_GETFL);
        ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    }
}

} // namespace

bool saxdb_background_running()
{
    return background.pid >= 0;
}

void saxdb_finish_background()
{
    if (completing)
        return;
    if (background.pid >= 0) {
        while (!drain_pipe()) {
            pollfd p{background.fd, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
        complete_background(false);
    }
    std::vector<saxdb*> queued = std::exchange(background_queue, {});
    std::vector<write_waiter> waiters = std::exchange(queued_waiters, {});
    tell_waiters(std::move(waiters), write_now(queued));
}

int saxdb_write_file(const std::string& filename, const std::function<int(saxdb_context&)>& writer,
                     std::string* error)
{
    write_outcome out = write_file_with(filename, writer);
    if (error) {
        error->clear();
        for (const auto& [severity, text] : out.messages)
            if (severity >= LOG_ERROR)
                *error += (error->empty() ? "" : "; ") + text;
    }
    return out.code;
}

int saxdb_write(saxdb* db)
{
    saxdb_finish_background();
    write_outcome out = write_file(db);
    apply_outcome(db, out);
    return out.code;
}

int saxdb_write_all(std::vector<saxdb*>* failed)
{
    saxdb_finish_background();
    int count = 0;
    for (auto& n : registry)
        if (!n.data->in_mondo() && saxdb_write(n.data.get()) != SAXDB_WRITE_OK) {
            ++count;
            if (failed)
                failed->push_back(n.data.get());
        }
    return count;
}

void saxdb_write_all_in_background(saxdb_write_done done)
{
    std::vector<saxdb*> dbs;
    for (auto& n : registry)
        if (!n.data->in_mondo())
            dbs.push_back(n.data.get());
    std::vector<write_waiter> waiters;
    if (done)
        waiters.push_back(write_waiter{dbs, std::move(done)});
    start_background(std::move(dbs), std::move(waiters));
}

void saxdb_write_in_background(saxdb* db)
{
    start_background({db}, {});
}

saxdb* saxdb_find(std::string_view name)
{
    std::unique_ptr<saxdb>* db = registry.find(name);
    return db ? db->get() : nullptr;
}

std::vector<saxdb*> saxdb_list()
{
    std::vector<saxdb*> out;
    out.reserve(registry.size());
    for (auto& n : registry)
        out.push_back(n.data.get());
    return out;
}

std::string saxdb_file_names()
{
    std::string out;
    for (auto& n : registry) {
        if (n.data->in_mondo())
            continue;
        if (!out.empty())
            out += ", ";
        out += n.data->name;
    }
    return out;
}

void saxdb_release_mondo()
{
    if (mondo_released)
        return;
    mondo_released = true;
    keep_unclaimed();
    std::vector<mondo_record> kept;
    for (mondo_record& rec : mondo_records) {
        if (claimed(rec) || !rec.kept)
            continue;
        log_module(MAIN_LOG, LOG_INFO,
                   "Section %s of the %s file belongs to no registered database; it is kept unchanged but unused.",
                   rec.key.c_str(), mondo_file.c_str());
        kept.push_back(std::move(rec));
    }
    mondo_records = std::move(kept);
    if (mondo_fd >= 0)
        ::close(mondo_fd);
    mondo_fd = -1;
}

void saxdb_finish_startup()
{
    saxdb_release_mondo();
    if (!exit_write_registered) {
        register_exit_func(write_all_at_exit);
        exit_write_registered = true;
    }
    startup_finished = true;
    log_fatal_hook = saxdb_emergency_write;
}

void saxdb_emergency_write()
{
    if (!startup_finished || emergency_done)
        return;
    emergency_done = true;
    saxdb_write_all();
}

void saxdb_cleanup()
{
    saxdb_finish_background();
    timeq_cancel(0, scheduled_write, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA);
    registry.clear();
    registration_order.clear();
    mondo_records.clear();
    mondo_released = false;
    if (mondo_fd >= 0)
        ::close(mondo_fd);
    mondo_fd = -1;
    startup_finished = false;
    emergency_done = false;
    if (log_fatal_hook == saxdb_emergency_write)
        log_fatal_hook = nullptr;
    if (daemon_write_dbs_func == write_all_on_request)
        daemon_write_dbs_func = nullptr;
}

const saxdb_write_stats& saxdb_stats()
{
    return write_stats;
}
