// Shared body of the --import reader targets: reads arbitrary bytes with
// one reader, then writes what it read into vorn's four databases in
// memory; every output must read back as a record database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/import.h"
#include "core/saxdb.h"
#include "storage/record_db.h"

using import_reader_func = bool (*)(const import_input&, const import_options&, import_data&, std::string&);

inline int fuzz_import(const std::uint8_t* data, std::size_t size, import_reader_func reader)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    import_options options;
    options.now = 1797210100;
    options.oper_levels["helper"] = 600;
    import_data out;
    std::string error;
    if (!reader(text, options, out, error))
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
