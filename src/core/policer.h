// Rate policers: leaky buckets that tell whether an event may pass. Each
// event pours a weight in, the bucket drains at a fixed rate, and an event
// conforms while the drained level is below the size. Owns the parameter
// type, its reading from configuration objects, the default parameter sets
// of the services, and the command policers of the "policers" section.
#pragma once

#include <ctime>
#include <memory>
#include <string_view>

#include "storage/record_db.h"

struct policer_params {
    double size = 0;        // level at or above which events stop conforming
    double drain_rate = 0;  // units drained per second
};

struct policer {
    double level = 0;
    std::time_t last_event = 0;
    const policer_params* params = nullptr;
};

// Default parameter sets of the services, applied before the configured
// entries.
struct policer_defaults {
    double size;
    double drain_rate;
};
constexpr policer_defaults AUTH_POLICER_DEFAULTS{5, 0.05};       // per user, 1 per wrong password
constexpr policer_defaults NEW_USER_POLICER_DEFAULTS{200, 3};    // network-wide, 10 per new user
constexpr policer_defaults JOIN_POLICER_DEFAULTS{20, 1};         // per channel, 1 per join
constexpr policer_defaults COMMANDS_GOD_POLICER_DEFAULTS{30, 1};
constexpr policer_defaults COMMANDS_OPER_POLICER_DEFAULTS{10, 1};
constexpr policer_defaults COMMANDS_LUSER_POLICER_DEFAULTS{5, 0.50};

// Zeroed parameters.
std::unique_ptr<policer_params> policer_params_new();
inline void policer_params_free(std::unique_ptr<policer_params>& params) { params.reset(); }

// "size" or "drain-rate" (IRC case ignored) read from text as a
// floating-point number (its leading number; 0 when there is none).
// Returns true for those names, false (nothing changed) for any other. A
// negative or non-finite value is logged and leaves the setting as it was.
bool policer_params_set(policer_params& params, std::string_view name, std::string_view text);

// Passes every plain-string entry of the object to policer_params_set;
// other entries are ignored.
void policer_params_read(policer_params& params, const record_object& object);

// The defaults, then the entries of object (when given) over them.
void policer_params_configure(policer_params& params, policer_defaults defaults, const record_object* object);

// Gives a policer its parameters on first use: when it has none yet, it
// takes params, an empty bucket and last_event = current_time.
void policer_attach(policer& p, const policer_params* params);

// Drains the bucket to now, answers whether the drained level is below the
// size, then adds weight (conforming or not) and sets last_event to now. A
// clock that went backwards drains nothing. A policer without parameters
// has size 0: nothing conforms.
bool policer_conforms(policer& p, std::time_t now, double weight);

// The command policers "policers/commands-god", "-oper" and "-luser". A
// present section sets only its own entries (the rest stay 0); an absent
// one takes the defaults above. Nothing consults them yet.
extern std::unique_ptr<policer_params> god_policer_params;
extern std::unique_ptr<policer_params> oper_policer_params;
extern std::unique_ptr<policer_params> luser_policer_params;

// Reads the command policers now and after each configuration read, and
// frees them at exit.
void policers_init();
// Reads them from the current configuration (what policers_init arranges).
void policers_read_conf();
