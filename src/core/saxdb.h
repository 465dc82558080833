// Database registration and crash-safe writing: the registry of named
// databases (each with a reader, a writer, its file or its section of the
// combined "mondo" database, and a write schedule from "dbs"), reading at
// registration, the streaming writer that produces the record-database
// syntax, and whole-file replacement through a synced temporary file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/record_db.h"

// Thrown by the writer calls when the output cannot be written; carries the
// system error number. saxdb_write catches it (writers need not).
class saxdb_write_error : public std::runtime_error {
public:
    explicit saxdb_write_error(int err);
    int err;
};

// One file (or stream) being written. Output is buffered and written with
// every result checked; a failure throws saxdb_write_error.
class saxdb_context {
public:
    // Writes to the descriptor (not owned).
    explicit saxdb_context(int fd);
    // Collects the output in memory (see text()).
    saxdb_context();
    saxdb_context(const saxdb_context&) = delete;
    saxdb_context& operator=(const saxdb_context&) = delete;

    // Writes out what is buffered (no-op in memory).
    void flush();
    // Appends bytes as they are (no quoting).
    void put_raw(std::string_view bytes);
    const std::string& text() const;
    // Records still open (complex ones only count toward depth()).
    std::size_t open_records() const { return complex_.size(); }
    unsigned depth() const { return depth_; }

private:
    friend void saxdb_start_record(saxdb_context&, std::string_view, bool);
    friend void saxdb_end_record(saxdb_context&);
    friend void saxdb_write_string(saxdb_context&, std::string_view, std::string_view);
    friend void saxdb_write_string_list(saxdb_context&, std::string_view, const string_list&);
    friend void saxdb_write_string_views(saxdb_context&, std::string_view, std::span<const std::string_view>);
    friend void saxdb_write_int(saxdb_context&, std::string_view, unsigned long);
    // Room for n more bytes at the end of the buffer.
    char* room(std::size_t n)
    {
        if (used_ + n > capacity_)
            grow(used_ + n);
        return buffer_.get() + used_;
    }
    void grow(std::size_t need);
    void put(std::string_view bytes);
    void put_char(char c) { *room(1) = c; ++used_; }
    void put_quoted(std::string_view text);
    void put_separator();
    // Writes the buffer out once it is full enough.
    void settle();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    mutable std::string text_;
    unsigned depth_ = 0;
    std::vector<bool> complex_;
};

// The writer API. Names and texts are quoted and escaped; a complex record
// holds one entry per line, a simple one keeps its entries on one line.
void saxdb_start_record(saxdb_context& ctx, std::string_view name, bool complex);
void saxdb_end_record(saxdb_context& ctx);
void saxdb_write_string(saxdb_context& ctx, std::string_view name, std::string_view text);
void saxdb_write_string_list(saxdb_context& ctx, std::string_view name, const string_list& list);
// The same for views of texts.
void saxdb_write_string_views(saxdb_context& ctx, std::string_view name, std::span<const std::string_view> list);
void saxdb_write_int(saxdb_context& ctx, std::string_view name, unsigned long value);

// A context on an already open descriptor, for callers that write a file of
// their own in this syntax; the caller catches saxdb_write_error.
std::unique_ptr<saxdb_context> saxdb_open_context(int fd);
// Flushes (may throw saxdb_write_error) and releases the context.
void saxdb_close_context(std::unique_ptr<saxdb_context> ctx);

// Every database is read through a record_stream: a stream reader walks it
// record by record (next(), then read() or enter()), taking what it needs
// into its own records while only the record at hand is held in memory;
// whatever it leaves unread is still checked. A tree reader is called once
// with the whole database as an owning tree (for small databases). Writer:
// returns 0 on success, any other value is an error code.
using saxdb_stream_reader_func = int (*)(record_stream& in);
using saxdb_reader_func = int (*)(record_object* db);
using saxdb_writer_func = int (*)(saxdb_context& ctx);

struct saxdb {
    std::string name;
    std::string filename;
    std::string mondo_section;  // empty: a file of its own
    saxdb_reader_func reader = nullptr;
    saxdb_stream_reader_func stream_reader = nullptr;
    saxdb_writer_func writer = nullptr;
    // How stream_reader walks the file, when its own file is read ahead
    // (parsed by a second thread while the reader makes its records).
    std::optional<record_walk> read_ahead;
    unsigned long frequency = 1800;  // seconds between scheduled writes; 0: never
    std::time_t last_write = 0;      // current_time of the last successful write
    std::time_t last_duration = 0;   // seconds that write took
    bool in_mondo() const { return !mondo_section.empty(); }
};

constexpr unsigned long SAXDB_DEFAULT_FREQUENCY = 1800;

// What the metrics and the health check read: every database write's
// outcome since start-up.
struct saxdb_write_stats {
    std::uint64_t writes = 0;       // successful
    std::uint64_t failures = 0;
    double seconds_total = 0;       // of the successful writes
    bool last_ok = true;            // the most recent write succeeded
    std::string last_failure;       // the database the last failure was of
};
const saxdb_write_stats& saxdb_stats();

// Results of saxdb_write.
constexpr int SAXDB_WRITE_OK = 0;
constexpr int SAXDB_WRITE_CANNOT_CREATE = 1;
constexpr int SAXDB_WRITE_FAILED = 2;

// Registers the combined "mondo" database and the routine that releases
// the registry at exit. Start-up calls it before any other registration.
void saxdb_init();

// Registers a database, reads its settings from "dbs/<name>", schedules
// its writes and reads its data at once. A file that exists but cannot be
// read stops start-up (fatal): the database is never started empty over
// real data. Only a missing file means "empty" (a first start, logged at
// info). A syntax error ends the process.
saxdb* saxdb_register_stream(std::string_view name, saxdb_stream_reader_func reader, saxdb_writer_func writer);
// The same for a reader that walks its file as `walk` says: a file of its
// own is then read ahead, unless the database's "read_ahead" setting is off
// (on by default where there is more than one core). The records, the
// logging and any error report are the same either way.
saxdb* saxdb_register_stream(std::string_view name, saxdb_stream_reader_func reader, saxdb_writer_func writer,
                             record_walk walk);
saxdb* saxdb_register(std::string_view name, saxdb_reader_func reader, saxdb_writer_func writer);

// Writes one database to its file through "<filename>.new": created 0600,
// flushed, fsync'ed, closed and renamed over the old file, every step
// checked. Returns SAXDB_WRITE_OK, SAXDB_WRITE_CANNOT_CREATE or
// SAXDB_WRITE_FAILED; on failure the old file is untouched.
int saxdb_write(saxdb* db);

// The same for a file that is no registered database (the importer's
// output): the writer fills it, and it replaces the file only when
// complete. Returns the same codes; error, when given, receives the
// messages of a failure.
int saxdb_write_file(const std::string& filename, const std::function<int(saxdb_context&)>& writer,
                     std::string* error = nullptr);

// Writes every database that has a file of its own ("mondo" among them), in
// name order. Returns the number that failed; with `failed`, also the
// databases that did.
int saxdb_write_all(std::vector<saxdb*>* failed = nullptr);

// Background writes: a forked child writes the databases as they are at
// the fork while the loop goes on serving the link; the outcome is logged
// and the statistics updated when the child's report is complete. Used by
// the scheduled writes, SIGINT and the "writeall" command. Databases asked
// for while a child runs are queued and written by the next one. Without a
// child process (fork or pipe failing) they are written at once.
//
// `done`, when given, runs on the loop once every database of the request
// has its outcome (possibly before saxdb_write_all_in_background returns,
// when they were written at once), with the databases that failed: none
// means each file was completely written, synced and renamed into place.
using saxdb_write_done = std::function<void(const std::vector<saxdb*>& failed)>;
void saxdb_write_in_background(saxdb* db);
void saxdb_write_all_in_background(saxdb_write_done done = {});
// Whether a background write is under way.
bool saxdb_background_running();
// Waits for a background write to end and applies its outcome, then writes
// the queued databases at once. saxdb_write and saxdb_write_all call it
// first, so two writers never share a temporary file.
void saxdb_finish_background();

// Registered database by name (case-insensitive), or nullptr.
saxdb* saxdb_find(std::string_view name);
// Every registered database in name order.
std::vector<saxdb*> saxdb_list();
// Names of the databases with a file of their own, in name order,
// separated by ", ".
std::string saxdb_file_names();

// Start-up step after every database is registered: sections of the
// "mondo" file that no database claimed are kept (byte for byte, written
// back with every write of "mondo") and logged once; the file opened for
// the sections is closed.
void saxdb_release_mondo();
// Last start-up step: registers the exit routine that writes every
// database, and from then on a fatal error writes them before the process
// ends.
void saxdb_finish_startup();

// Writes all databases if start-up has finished (once; for the fatal path).
void saxdb_emergency_write();

// Releases the registry and cancels the scheduled writes (exit routine;
// also used by tests).
void saxdb_cleanup();
