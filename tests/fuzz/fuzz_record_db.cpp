// Feeds arbitrary bytes to the record-database parser: the configuration,
// every database, "strings.db" and the help files go through it. The same
// bytes also go through the streaming reader that databases are read with,
// in small chunks so that records straddle its buffer: it must read the same
// records, or fail with the same report, as the tree parser; and through
// the stream read ahead by a second thread, which must give what the plain
// stream gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/record_db.h"
#include "../support/record_compare.h"
#include "../support/record_transcript.h"

namespace {

using test_support::same_object;

// Walks every object by entering it (the services' way through a large
// collection) instead of reading it whole.
void walk(record_stream& in)
{
    while (in.next()) {
        if (!in.enter())
            in.read();
    }
}

// The top-level objects "a" and "b" are entered; records whose key starts
// with "s" are skipped.
const record_walk ahead_walk{{"a", "b"}, {}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 61;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::unique_ptr<record_object> tree;
    std::string tree_error;
    try {
        tree = parse_record_text(text, "fuzz.db");
        // Walk a few paths to exercise the lookup on whatever came out.
        database_get_path(tree.get(), "a/b/c");
        database_get_data(tree.get(), "services/nickserv/nick", RECORD_STRING);
        if (tree->sanity_check())
            __builtin_trap();
    } catch (const record_syntax_error& e) {
        tree_error = e.what();
    }

    auto streamed = database_new();
    std::string stream_error;
    try {
        auto in = record_stream::open_text(text, "fuzz.db", chunk);
        while (in->next())
            streamed->insert(std::string(in->key()), record_data_from(in->read()));
    } catch (const record_syntax_error& e) {
        stream_error = e.what();
    }
    if (stream_error != tree_error || (tree && !same_object(*tree, *streamed)))
        __builtin_trap();

    // The general reader alone (objects of the written shape are
    // otherwise read in one pass) reads the same records.
    std::unique_ptr<record_object> general;
    std::string general_error;
    record_set_one_pass(false);
    try {
        general = parse_record_text(text, "fuzz.db");
    } catch (const record_syntax_error& e) {
        general_error = e.what();
    }
    record_set_one_pass(true);
    if (general_error != tree_error || (tree && !same_object(*tree, *general)))
        __builtin_trap();

    std::string walk_error;
    try {
        auto in = record_stream::open_text(text, "fuzz.db", chunk);
        walk(*in);
        in->finish();
    } catch (const record_syntax_error& e) {
        walk_error = e.what();
    }
    if (walk_error != tree_error)
        __builtin_trap();

    // Read ahead by a second thread: the same steps, offsets and error.
    auto plain = record_stream::open_text(text, "fuzz.db", chunk);
    auto ahead = record_stream::open_text_ahead(text, "fuzz.db", ahead_walk, chunk);
    if (test_support::transcript(*plain, ahead_walk, "s") != test_support::transcript(*ahead, ahead_walk, "s"))
        __builtin_trap();
    return 0;
}
