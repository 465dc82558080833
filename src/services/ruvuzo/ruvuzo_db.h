// The "RuVuzo" database: one top-level record per section, each section
// read and written by the family that owns its list. A section is a row of
// the table in ruvuzo_db.cpp; rows are written in table order.
#pragma once

#include <functional>

class record_stream;
class saxdb_context;
struct record_entry;

// Registers the database (which reads it at once). Called by the service's
// start-up after every family has started.
void ruvuzo_db_init();

// The reader and writer (exposed for tests).
int ruvuzo_db_read(record_stream& in);
int ruvuzo_db_write(saxdb_context& ctx);

// For section readers: calls fn with each entry of the current record's
// object in file order (the stream stays with the section). A section that
// is not an object is logged and skipped.
void ruvuzo_db_entries(record_stream& in, const std::function<void(const record_entry&)>& fn);
