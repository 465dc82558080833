#include "core/saxdb.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/config.h"
#include "core/runtime.h"
#include "core/logging.h"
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
    saxdb_write(db);
    timeq_schedule(current_time + static_cast<std::time_t>(db->frequency), scheduled_write, db);
}

void write_all_at_exit()
{
    saxdb_write_all();
}

void write_all_on_request()
{
    saxdb_write_all();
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
// under one of the two names.
void sync_directory(const std::string& filename)
{
    std::size_t slash = filename.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::fsync(fd) < 0 && errno != EINVAL)
        log_module(MAIN_LOG, LOG_WARNING, "Unable to sync directory %s: %s", dir.c_str(), std::strerror(errno));
    ::close(fd);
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
    std::unique_ptr<record_stream> in = record_stream::open_file(db->filename, &err);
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
                         saxdb_writer_func writer)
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
    }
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

// Hands a stream to the database's reader, then checks what it left.
int saxdb_write(saxdb* db)
{
    std::string temp = db->filename + ".new";
    // A stale temporary file (a failed rename, or someone else's) is
    // replaced, never followed or reused with its old mode.
    if (::unlink(temp.c_str()) < 0 && errno != ENOENT) {
        int e = errno;
        log_module(MAIN_LOG, LOG_ERROR, "Unable to write to %s: %s", temp.c_str(), std::strerror(e));
        return SAXDB_WRITE_CANNOT_CREATE;
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        log_module(MAIN_LOG, LOG_ERROR, "Unable to write to %s: %s", temp.c_str(), std::strerror(e));
        return SAXDB_WRITE_CANNOT_CREATE;
    }
    std::time_t started = std::time(nullptr);
    try {
        saxdb_context ctx(fd);
        int rc = db->writer ? db->writer(ctx) : 0;
        if (rc == 0 && ctx.open_records() != 0)
            rc = -1;  // a writer that left records open: the file would not read back
        if (rc != 0) {
            log_module(MAIN_LOG, LOG_ERROR, "Internal error %d while writing to %s", rc, temp.c_str());
            discard(fd, temp);
            return SAXDB_WRITE_FAILED;
        }
        ctx.flush();
        if (::fsync(fd) < 0)
            throw saxdb_write_error(errno);
        int closed = ::close(fd);
        fd = -1;
        if (closed < 0)
            throw saxdb_write_error(errno);
    } catch (const saxdb_write_error& ex) {
        log_module(MAIN_LOG, LOG_ERROR, "Error writing to %s: %s", temp.c_str(), std::strerror(ex.err));
        discard(fd, temp);
        return SAXDB_WRITE_FAILED;
    } catch (const std::exception& ex) {
        log_module(MAIN_LOG, LOG_ERROR, "Error writing to %s: %s", temp.c_str(), ex.what());
        discard(fd, temp);
        return SAXDB_WRITE_FAILED;
    }
    std::time_t finished = std::time(nullptr);
    if (::rename(temp.c_str(), db->filename.c_str()) < 0) {
        int e = errno;
        // The complete new data stays under the temporary name.
        log_module(MAIN_LOG, LOG_ERROR, "Unable to rename %s to %s: %s", temp.c_str(), db->filename.c_str(),
                   std::strerror(e));
        return SAXDB_WRITE_FAILED;
    }
    sync_directory(db->filename);
    db->last_write = current_time;
    db->last_duration = finished - started;
    log_module(MAIN_LOG, LOG_INFO, "Wrote %s database to disk.", db->name.c_str());
    return SAXDB_WRITE_OK;
}

int saxdb_write_all()
{
    int failed = 0;
    for (auto& n : registry)
        if (!n.data->in_mondo() && saxdb_write(n.data.get()) != SAXDB_WRITE_OK)
            ++failed;
    return failed;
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
