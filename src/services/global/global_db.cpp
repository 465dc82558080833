// The "Global" database: one record per stored message, keyed by its id,
// written oldest first so that a reload keeps the list's order. A message
// whose time is up by the time it is read is dropped; one whose duration
// is out of range is skipped with a warning.
#include <charconv>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/units.h"
#include "services/global/global.h"

namespace {

// A decimal number; 0 for anything else, big values saturate at max.
std::uint64_t read_decimal(std::string_view text, std::uint64_t max)
{
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (r.ec == std::errc::result_out_of_range)
        return max;
    if (r.ec != std::errc())
        return 0;
    return v > max ? max : v;
}

void read_message(std::string_view key, const record_entry& rec)
{
    const record_entry* text = rec.get_string("message");
    if (!text) {
        std::string k(key);
        log_module(GLOBAL_LOG, LOG_WARNING, "Message %s has no text; skipping it.", k.c_str());
        return;
    }
    const record_entry* flags = rec.get_string("flags");
    const record_entry* posted = rec.get_string("posted");
    const record_entry* duration = rec.get_string("duration");
    const record_entry* from = rec.get_string("from");
    std::int64_t seconds = 0;
    if (duration && !parse_duration_capped(duration->text(), seconds)) {
        std::string k(key), d(duration->text());
        log_module(GLOBAL_LOG, LOG_WARNING, "Invalid time span '%s' of message %s; skipping it.", d.c_str(), k.c_str());
        return;
    }
    global_message probe;
    probe.posted = posted ? static_cast<std::int64_t>(read_decimal(posted->text(), DURATION_MAX)) : 0;
    probe.duration = seconds;
    if (seconds > 0 && probe.expires() <= std::int64_t(current_time))
        return;   // its time ran out while the daemon was down
    unsigned bits = flags ? static_cast<unsigned>(read_decimal(flags->text(), 0x7f)) & 0x7f : 0;
    global_add(bits, probe.posted, seconds, from ? from->text() : std::string_view(), text->text());
}

} // namespace

int global_db_read(record_stream& in)
{
    while (in.next()) {
        std::string key(in.key());
        if (in.kind() != RECORD_OBJECT) {
            log_module(GLOBAL_LOG, LOG_WARNING, "Unexpected rectype %d for %s.", static_cast<int>(in.kind()), key.c_str());
            in.skip();
            continue;
        }
        read_message(key, in.read());
    }
    return 1;
}

int global_db_write(saxdb_context& ctx)
{
    const auto& messages = global_messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        saxdb_start_record(ctx, std::to_string(it->id), false);
        saxdb_write_int(ctx, "flags", it->flags);
        saxdb_write_int(ctx, "posted", static_cast<unsigned long>(it->posted > 0 ? it->posted : 0));
        saxdb_write_int(ctx, "duration", static_cast<unsigned long>(it->duration));
        saxdb_write_string(ctx, "from", it->from);
        saxdb_write_string(ctx, "message", it->text);
        saxdb_end_record(ctx);
    }
    return 0;
}
