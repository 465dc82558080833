// The record-database text format shared by the configuration, every
// database, "strings.db" and the help files: the in-memory values
// (record_data, string_list, record_object), the parser with its exact error
// reports, and the slash-separated path lookup.
#pragma once

#include <cstdint>
#include <memory>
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

// Parses a whole file. Returns nullptr when the file cannot be opened or
// examined (after logging why; *err receives the errno). A syntax error
// throws record_syntax_error; the caller decides whether it is fatal.
std::unique_ptr<record_object> parse_database_checked(const std::string& path, int* err = nullptr);

// As above, but a syntax error is logged at error and ends the process with
// status 1 (no exit routines), which is what start-up wants for databases.
std::unique_ptr<record_object> parse_database(const std::string& path, int* err = nullptr);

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
