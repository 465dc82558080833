// The G-line store: network bans on ident@host masks (and channel names)
// that the services issued, keyed by mask, kept in expiry order, announced
// with AKILL and withdrawn with RAKILL, forgotten when they expire, and
// persisted in the "gline" database. The operator commands, the clone
// detector, the search actions and the alerts all issue G-lines here.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/ruvuzo/discrim.h"

struct irc_user;

struct gline {
    std::string target;   // the mask; the key of the store
    std::string issuer;   // account name of the operator, or a service's name
    std::string reason;
    std::time_t issued = 0;
    std::time_t expires = 0;
    std::size_t heap_slot = 0;   // kept by the expiry heap
};

// Default reason and duration of gline_user_address.
constexpr const char* GLINE_USER_REASON = "G-line requested by %s.";
constexpr std::int64_t BLOCK_GLINE_DURATION_DEFAULT = 3600;

// Start-up: registers the exit routine and the "gline" database (which is
// read at once).
void gline_init();
// Drops every G-line and the pending expiry event (exit routine; tests).
void gline_cleanup();

// Adds a G-line of duration seconds from now, or extends the existing one
// of that target (never shortens it; issuer, reason and issue time stay).
// With announce the AKILL is sent. Returns the record.
gline* add_gline(std::string_view issuer, std::string_view target, std::int64_t duration,
                 std::string_view reason, std::time_t issued, bool announce);
// Forgets the G-line of that target (if any) and always sends the RAKILL.
// Returns whether the store had it.
bool remove_gline(std::string_view target);
// The G-line of exactly that target or, for a mask with wildcards that is
// not a channel name, the first (in target order) whose target matches the
// mask as text. nullptr when none.
gline* find_gline(std::string_view mask);
std::size_t count_glines();

// The G-line on "*@" and the user's address: reason (empty: "G-line
// requested by <issuer>."), duration (0: "services/ruvuzo/block_gline_duration",
// default 3600 seconds). Always announced. nullptr, and nothing issued,
// when the user's address is unknown.
gline* gline_user_address(irc_user* user, std::string_view issuer, std::string_view reason,
                          std::int64_t duration);
// The default duration of address G-lines, from the configuration.
std::int64_t block_gline_duration();

// Sends every G-line to the network.
void resend_glines();
// Sends every G-line so that the named server receives it. The protocol
// has no targeted G-lines, so they go to the whole network (the named
// server among the others).
void resend_glines_to_server(std::string_view server);

// Mask checks of the operator commands. A G-line target is a valid
// ident@host mask, a channel name or a text beginning with "&", and no
// part around its "@" starts with ":" (the part would end the AKILL line's
// words). A stupid mask is one of at most 9 characters, all of "#&*?@.",
// which would ban everyone or nearly everyone.
bool gline_mask_is_valid(std::string_view mask);
bool gline_mask_is_stupid(std::string_view mask);

// ---------------------------------------------------------------------------
// Searching

struct gline_search_criteria {
    unsigned long limit = 50;
    std::string mask;                  // empty: any target
    mask_relation relation = mask_relation::subset;
    std::string issuer;                // glob; empty: any
    std::string reason;                // glob; empty: any
    std::time_t issued_before = 0;     // issued at or before
    std::time_t expires_after = 0;     // expiring at or after
};

// Reads criteria from words (keyword and value pairs); on an error the
// user has been told (from bot) and nothing is returned.
std::optional<gline_search_criteria> make_gline_search(irc_user* user, irc_user* bot, unsigned argc,
                                                       const std::string_view* argv);
bool gline_matches_search(const gline_search_criteria& criteria, const gline& g);
// Calls fn for the first criteria.limit matches; returns the number of all
// matches.
unsigned search_glines(const gline_search_criteria& criteria, const std::function<void(gline&)>& fn);

// Every G-line in expiry order (earliest first is not promised; the
// database writer's order).
std::vector<const gline*> gline_list();

// The "gline" database (exposed for tests).
class record_stream;
class saxdb_context;
int gline_db_read(record_stream& in);
int gline_db_write(saxdb_context& ctx);
