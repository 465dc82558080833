// Feeds arbitrary bytes to the reader of the atheme kind of --import, then
// writes what it read into vorn's four databases in memory: every output
// must read back as a record database, whatever the input held.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/import.h"
#include "core/saxdb.h"
#include "storage/record_db.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    import_options options;
    options.now = 1797210100;
    options.oper_levels["helper"] = 600;
    import_data out;
    std::string error;
    if (!import_read_atheme(text, options, out, error))
        return 0;
    for (auto writer : {import_write_accounts, import_write_channels, import_write_glines, import_write_news}) {
        saxdb_context ctx;
        if (writer(ctx, out) != 0)
            __builtin_trap();
        ctx.flush();
        try {
            parse_record_text(ctx.text(), "import.db");
        } catch (const record_syntax_error&) {
            __builtin_trap();
        }
    }
    return 0;
}
