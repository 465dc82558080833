// The record-database text format shared by the configuration, every
// database, "strings.db" and the help files: the parser with its exact error
// reports; the compact tree it builds (record_tree: one arena per parse,
// texts viewed in the file's own text unless an escape was undone); the
// streaming reader (record_stream) that hands a database over one record at
// a time in a bounded buffer; the owning values (record_data, string_list,
// record_object) that the configuration and small files are kept in; and the
// slash-separated path lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dict.h"

enum record_kind : std::int32_t {
    RECORD_STRING = 1,
    RECORD_OBJECT = 2,
    RECORD_STRING_LIST = 3,
};

using string_list = std::vector<std::string>;

struct record_data;
// A database, an object value and the configuration root are all this.
using record_object = dict<record_data>;

struct record_data {
    record_kind kind = RECORD_STRING;
    std::string text;                       // RECORD_STRING
    std::unique_ptr<record_object> object;  // RECORD_OBJECT
    string_list list;                       // RECORD_STRING_LIST

    record_data() = default;
    record_data(record_data&&) noexcept = default;
    record_data& operator=(record_data&&) noexcept = default;

    static record_data string(std::string s);
    static record_data make_object(std::unique_ptr<record_object> o);
    static record_data make_list(string_list l);

    // Deep copy (record_data itself is move-only).
    record_data clone() const;
};

std::unique_ptr<record_object> database_new();
// ---------------------------------------------------------------------------
// The compact tree

// One record: a key and its value. Texts are views into the parsed text (or
// into the tree's arena where an escape was undone); objects hold their
// records sorted by key (IRC case folding) with repeated keys reduced to the
// last one, so lookups are binary searches. 24 bytes.
struct record_entry {
    const char* key_ptr = nullptr;
    const void* value_ptr = nullptr;
    std::uint32_t key_len = 0;
    std::uint32_t meta = 0;   // kind in the top two bits, length or count below

    static constexpr std::uint32_t MAX_COUNT = (1u << 30) - 1;

    std::string_view key() const { return {key_ptr, key_len}; }
    record_kind kind() const { return static_cast<record_kind>(meta >> 30); }
    std::uint32_t count() const { return meta & MAX_COUNT; }
    // The text of a RECORD_STRING; empty for the other kinds.
    std::string_view text() const
    {
        return kind() == RECORD_STRING ? std::string_view(static_cast<const char*>(value_ptr), count())
                                       : std::string_view();
    }
    // The texts of a RECORD_STRING_LIST; empty for the other kinds.
    std::span<const std::string_view> list() const
    {
        return kind() == RECORD_STRING_LIST
            ? std::span<const std::string_view>(static_cast<const std::string_view*>(value_ptr), count())
            : std::span<const std::string_view>();
    }
    // The records of a RECORD_OBJECT in key order; empty for the others.
    std::span<const record_entry> entries() const
    {
        return kind() == RECORD_OBJECT
            ? std::span<const record_entry>(static_cast<const record_entry*>(value_ptr), count())
            : std::span<const record_entry>();
    }
    // The record of an object with this key, or nullptr.
    const record_entry* find(std::string_view key) const;
    // Path lookup below this object, as database_get_path.
    const record_entry* get_path(std::string_view path) const;
    // The text at the path, or nullptr when missing or not a string.
    const record_entry* get_string(std::string_view path) const;
};

// Memory that lives as long as one parse (or one streamed record): blocks
// handed out front to back, released together.
class record_arena {
public:
    record_arena() = default;
    record_arena(const record_arena&) = delete;
    record_arena& operator=(const record_arena&) = delete;
    record_arena(record_arena&&) noexcept = default;
    record_arena& operator=(record_arena&&) noexcept = default;

    void* allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t));
    // Forgets everything but keeps the first block for reuse.
    void reset();
    // Bytes of the blocks held.
    std::size_t footprint() const { return footprint_; }

private:
    struct block {
        std::unique_ptr<char[]> data;
        std::size_t size;
    };
    std::vector<block> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t footprint_ = 0;
};

// A whole parsed text: the text itself (when the tree owns it), the arena
// and the root object.
class record_tree {
public:
    record_tree() = default;
    record_tree(record_tree&&) noexcept = default;
    record_tree& operator=(record_tree&&) noexcept = default;

    const record_entry& root() const { return root_; }
    std::span<const record_entry> entries() const { return root_.entries(); }
    const record_entry* find(std::string_view key) const { return root_.find(key); }
    const record_entry* get_path(std::string_view path) const { return root_.get_path(path); }
    // Bytes held: the text and the arena.
    std::size_t footprint() const { return text_size_ + arena_.footprint(); }

private:
    friend struct record_tree_builder;
    std::unique_ptr<char[]> text_;
    std::size_t text_size_ = 0;
    record_arena arena_;
    record_entry root_{nullptr, nullptr, 0, std::uint32_t(RECORD_OBJECT) << 30};
};

// Parses text into a tree that views the caller's text: the text must
// outlive the tree. Throws record_syntax_error.
record_tree record_parse_text(std::string_view text, const std::string& source);
// Reads and parses a whole file; the tree owns the text. Returns false when
// the file cannot be opened or read (*err receives the errno; nothing is
// logged, the caller decides what a missing file means). Throws
// record_syntax_error.
bool record_parse_file(const std::string& path, record_tree& out, int* err = nullptr);

// Objects in the shape databases are written in ("key" "text"; and
// "key" ("text", ...); records, no escapes or comments) are read in one
// pass over the buffer; anything else takes the general reader, which
// gives the same result. On by default; tests and the fuzz target turn it
// off to compare the two.
void record_set_one_pass(bool on);

// An owning copy of a compact value.
record_data record_data_from(const record_entry& entry);
std::unique_ptr<record_object> record_object_from(const record_entry& object);

// ---------------------------------------------------------------------------
// The streaming reader

// How a reader walks a database, which a stream that reads ahead must know
// before the reader asks: the top-level records with a key in `entered`
// (IRC case folding) whose value is an object are entered and their records
// read one by one; when `read` names keys, the other top-level records are
// skipped (never held); every other record is read whole (or skipped). A
// reader that reads whole an object entered, enters one not entered or
// reads a record skipped gets a std::logic_error from the stream that reads
// ahead.
struct record_walk {
    std::vector<std::string> entered;
    std::vector<std::string> read;
};

// Walks a database one record at a time. next() moves to the next record of
// the current object (the top level at first) and returns false at its end;
// the record's value is then either read() whole into a small arena that the
// next call of next() releases, or, for an object, enter()ed so that next()
// walks its records one by one. Records come in the order of the text; a
// repeated key comes again (the later one replaces the earlier for an owner
// that stores by key, as in the tree). The text is read in chunks: only the
// record being read is held, however large the file. Syntax errors throw
// record_syntax_error with the same report the tree parser gives.
class record_stream {
public:
    ~record_stream();
    record_stream(const record_stream&) = delete;
    record_stream& operator=(const record_stream&) = delete;

    // Opens a file. Returns nullptr when it cannot be opened (*err gets the
    // errno; nothing is logged).
    static std::unique_ptr<record_stream> open_file(const std::string& path, int* err = nullptr);
    // Streams a file open on fd from its start; the fd stays the caller's.
    static std::unique_ptr<record_stream> open_fd(int fd, const std::string& source);
    // Streams text held by the caller, handing it to the parser at most
    // chunk bytes at a time (tests use tiny chunks to exercise refills).
    static std::unique_ptr<record_stream> open_text(std::string_view text, const std::string& source,
                                                    std::size_t chunk = 1 << 20);
    // Streams one object inside an open file: offset is where the object's
    // "{" starts and line its line number there; the top level of the
    // stream is that object, which ends at its "}" and the ";" after it.
    static std::unique_ptr<record_stream> open_object_at(int fd, const std::string& source, std::uint64_t offset,
                                                         int line);

    // The same as open_file and open_text, read ahead: a second thread
    // parses the text into records, a few batches ahead of the reader,
    // while the caller's thread takes them as they come. The records, their
    // order, the offsets and any syntax error (after every record before
    // it) are those of the plain stream walked as `walk` says; an error of
    // the other thread (a failed read) comes out of the call that reaches
    // it. When no thread can be started, the plain stream is returned.
    static std::unique_ptr<record_stream> open_file_ahead(const std::string& path, record_walk walk,
                                                          int* err = nullptr);
    static std::unique_ptr<record_stream> open_text_ahead(std::string_view text, const std::string& source,
                                                          record_walk walk, std::size_t chunk = 1 << 20);

    bool next();
    std::string_view key() const;
    // Kind of the current record's value.
    record_kind kind() const;
    // Parses the current record's value (and its ";"). Valid until next().
    const record_entry& read();
    // Steps into the current record's object value; false (nothing done)
    // when the value is not an object.
    bool enter();
    // Skips the current record's value without keeping it.
    void skip();
    // Objects entered and not yet left.
    int depth() const;
    // Offset in the file of the current record's key and, after read() or
    // skip(), of the byte after its ";"; offset and line of the value's
    // first byte.
    std::uint64_t record_start() const;
    std::uint64_t record_end() const;
    std::uint64_t value_start() const;
    int value_line() const;
    // Largest buffer held so far (for tests of the bounded memory).
    std::size_t buffer_peak() const;
    // Bytes of input from where the stream started, when known (a regular
    // file's size, a text's length), else 0: an upper bound on what the
    // records hold, for readers that make room ahead.
    std::uint64_t size_hint() const;

    // Reads to the end of the input, checking its syntax (what a reader
    // that stopped early left).
    void finish();

    struct impl;
    struct ahead;

private:
    explicit record_stream(std::unique_ptr<impl> p);
    explicit record_stream(std::unique_ptr<ahead> a);
    static std::unique_ptr<record_stream> start_ahead(std::unique_ptr<record_stream> plain, record_walk walk);
    std::unique_ptr<impl> p_;    // the plain stream, or
    std::unique_ptr<ahead> a_;   // the stream read ahead
};

// ---------------------------------------------------------------------------
// Owning values

std::unique_ptr<record_object> record_object_clone(const record_object& o);

// Thrown for a syntax error. what() is the complete report,
// "%s (got '%c') at %s line %d column %d.".
class record_syntax_error : public std::runtime_error {
public:
    record_syntax_error(const std::string& report, std::string reason, int line, int column)
        : std::runtime_error(report), reason(std::move(reason)), line(line), column(column) {}
    std::string reason;  // "Unterminated string", "Expected ';'", ...
    int line;
    int column;
};

// Limit on nesting of objects; deeper input is a syntax error
// ("Nesting too deep") so that a crafted file cannot exhaust the stack.
constexpr int RECORD_MAX_DEPTH = 64;

// Parses a whole file. Returns nullptr when the file cannot be opened,
// examined or read: *err receives the errno and *stage the step that failed
// ("open", "fstat" or "read"). A syntax error throws record_syntax_error.
// The configuration layer's parse_database_checked and parse_database
// (core/config.h) wrap this with the logging start-up wants.
std::unique_ptr<record_object> record_load_file(const std::string& path, int* err = nullptr,
                                                const char** stage = nullptr);

// Parses text held in memory; source names the text in error reports.
std::unique_ptr<record_object> parse_record_text(std::string_view text, const std::string& source);

// Path lookup: components split at "/", each compared as a dict key; every
// component but the last must be an object. nullptr when anything is
// missing (or, for database_get_data, when the kind differs).
record_data* database_get_path(record_object* db, std::string_view path);
record_data* database_get_data(record_object* db, std::string_view path, record_kind kind);

// Typed shorthands of database_get_data.
const std::string* database_get_string(record_object* db, std::string_view path);
record_object* database_get_object(record_object* db, std::string_view path);
const string_list* database_get_list(record_object* db, std::string_view path);
