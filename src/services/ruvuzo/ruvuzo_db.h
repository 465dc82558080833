// The "RuVuzo" database: one top-level record per section, each section
// read and written by the family that owns its list. A section is a row of
// the table in ruvuzo_db.cpp; rows are written in table order.
#pragma once

class record_stream;
class saxdb_context;

// Registers the database (which reads it at once). Called by the service's
// start-up after every family has started.
void ruvuzo_db_init();

// The reader and writer (exposed for tests).
int ruvuzo_db_read(record_stream& in);
int ruvuzo_db_write(saxdb_context& ctx);
