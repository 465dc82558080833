// Feeds arbitrary bytes to the record-database parser: the configuration,
// every database, "strings.db" and the help files go through it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/record_db.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto db = parse_record_text(text, "fuzz.db");
        // Walk a few paths to exercise the lookup on whatever came out.
        database_get_path(db.get(), "a/b/c");
        database_get_data(db.get(), "services/nickserv/nick", RECORD_STRING);
        if (db->sanity_check())
            __builtin_trap();
    } catch (const record_syntax_error&) {
    }
    return 0;
}
