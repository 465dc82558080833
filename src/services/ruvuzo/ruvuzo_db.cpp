// The "RuVuzo" database and its table of sections.
#include "services/ruvuzo/ruvuzo_db.h"

#include <string>

#include "core/logging.h"
#include "core/saxdb.h"
#include "services/ruvuzo/gag.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/reserve.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/trust.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

struct db_section {
    const char* name;
    // Reads the section, the stream standing on its record (a reader may
    // read() it whole or walk it with ruvuzo_db_entries).
    void (*read)(record_stream& in);
    // Writes the section's entries; the table opens and closes its record.
    void (*write)(saxdb_context& ctx);
    // An empty section is not written; nullptr: always written.
    bool (*empty)();
    // A section that is a string list: its writer writes the whole record.
    bool is_list = false;
};

// A section reader that takes the section's record read whole.
template <void (*Read)(const record_entry&)>
void read_whole(record_stream& in)
{
    Read(in.read());
}

// Written in this order.
const db_section sections[] = {
    {"reserves", read_whole<reserve_db_read>, reserve_db_write, [] { return reserves_empty(); }},
    {"bad", read_whole<badwords_db_read>, badwords_db_write, [] { return count_bad_words() == 0; }, true},
    {"exempt", read_whole<exempt_db_read>, exempt_db_write, [] { return count_exempt_channels() == 0; }, true},
    {"trusted", trust_db_read, trust_db_write, [] { return count_trusted_hosts() == 0; }},
    {"gags", gag_db_read, gag_db_write, [] { return count_gags() == 0; }},
    {"chanwarn", read_whole<chanwarn_db_read>, chanwarn_db_write, [] { return count_chanwarns() == 0; }},
    {"alerts", read_whole<alerts_db_read>, alerts_db_write, [] { return count_alerts() == 0; }},
    {"max_clients", read_whole<max_clients_db_read>, max_clients_db_write, nullptr},
};

} // namespace

int ruvuzo_db_read(record_stream& in)
{
    while (in.next()) {
        std::string_view key = in.key();
        const db_section* found = nullptr;
        for (const db_section& s : sections)
            if (fold_equal(key, s.name))
                found = &s;
        if (!found) {
            std::string name(key);
            log_module(OS_LOG, LOG_WARNING, "Unknown section %s of the RuVuzo database; skipping it.", name.c_str());
            in.skip();
            continue;
        }
        found->read(in);
    }
    return 1;
}

int ruvuzo_db_write(saxdb_context& ctx)
{
    for (const db_section& s : sections) {
        if (s.empty && s.empty())
            continue;
        if (s.is_list) {
            s.write(ctx);
            continue;
        }
        saxdb_start_record(ctx, s.name, true);
        s.write(ctx);
        saxdb_end_record(ctx);
    }
    return 0;
}

void ruvuzo_db_entries(record_stream& in, const std::function<void(const record_entry&)>& fn)
{
    if (in.kind() != RECORD_OBJECT) {
        std::string name(in.key());
        log_module(OS_LOG, LOG_ERROR, "Section %s of the RuVuzo database is not a record; skipping it.", name.c_str());
        in.skip();
        return;
    }
    in.enter();
    while (in.next())
        fn(in.read());
}

void ruvuzo_db_init() { saxdb_register_stream("RuVuzo", ruvuzo_db_read, ruvuzo_db_write); }
