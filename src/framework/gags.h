// What the account service asks of the operator service's gags: a gag
// added for a user mask. The operator service installs the function when
// it starts; until then a request is only logged by the caller.
#pragma once

#include <ctime>
#include <string_view>

struct irc_user;

// Adds a gag for mask, made by the bot `by`, until `expires`, with the
// reason. Returns false when no gag could be added.
using add_gag_func = bool (*)(irc_user* by, std::string_view mask, std::time_t expires, std::string_view reason);

inline add_gag_func& gag_provider_slot()
{
    static add_gag_func fn = nullptr;
    return fn;
}
inline void set_gag_provider(add_gag_func fn) { gag_provider_slot() = fn; }
inline add_gag_func get_gag_provider() { return gag_provider_slot(); }
