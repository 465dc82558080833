/*
 * Implements the leaky-bucket policers: parameters are parsed from configuration records, attached
 * to a bucket once, and each event then drains the bucket by elapsed time before adding its
 * weight. It also owns the three command policer parameter sets. These are re-read through a
 * reload callback that policers_init registers, and they are freed by an exit routine.
 */
#include "core/policer.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/logging.h"
#include "storage/dict.h"

std::unique_ptr<policer_params> god_policer_params;
std::unique_ptr<policer_params> oper_policer_params;
std::unique_ptr<policer_params> luser_policer_params;

std::unique_ptr<policer_params> policer_params_new()
{
    return std::make_unique<policer_params>();
}

// Returns true for either known name even when the value is rejected, so callers can tell known
// names from unknown ones. For example, "size" with "-3" logs a warning, keeps the previous size,
// and still returns true.
bool policer_params_set(policer_params& params, std::string_view name, std::string_view text)
{
    double* target;
    if (fold_equal(name, "size"))
        target = &params.size;
    else if (fold_equal(name, "drain-rate"))
        target = &params.drain_rate;
    else
        return false;
    std::string copy(text);   // strtod needs a terminated string
    double value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value) || value < 0) {
        log_module(MAIN_LOG, LOG_WARNING, "Ignoring policer %.*s \"%s\": not a usable number.",
                   static_cast<int>(name.size()), name.data(), copy.c_str());
        return true;
    }
    *target = value;
    return true;
}

void policer_params_read(policer_params& params, const record_object& object)
{
    for (auto& node : object)
        if (node.data.kind == RECORD_STRING)
            policer_params_set(params, node.key, node.data.text);
}

void policer_params_configure(policer_params& params, policer_defaults defaults, const record_object* object)
{
    params.size = defaults.size;
    params.drain_rate = defaults.drain_rate;
    if (object)
        policer_params_read(params, *object);
}

void policer_attach(policer& p, const policer_params* params)
{
    // An already attached policer keeps its parameters and current level; later calls change
    // nothing.
    if (p.params)
        return;
    p.params = params;
    p.level = 0;
    p.last_event = current_time;
}

// Worked example: size 5, drain 0.5, level 6 with last_event 100; an event at 104 drains 2 to give
// 4, which conforms, and the level becomes 4 plus weight.
bool policer_conforms(policer& p, std::time_t now, double weight)
{
    double size = p.params ? p.params->size : 0;
    double drain = p.params ? p.params->drain_rate : 0;
    double level = p.level;
    if (now > p.last_event)
        level -= static_cast<double>(now - p.last_event) * drain;
    // Clamping stops a long idle period from banking credit below empty, and it resets a NaN
    // level.
    if (level < 0 || std::isnan(level))
        level = 0;
    bool result = level < size;
    // Weight is added even to a refused event, so repeated attempts keep the bucket full.
    p.level = level + weight;
    p.last_event = now;
    return result;
}

namespace {

void read_command_policer(std::unique_ptr<policer_params>& params, const char* path, policer_defaults defaults)
{
    // The object is allocated once and reused on reloads, so pointers that policer_attach stored
    // stay valid.
    if (!params)
        params = policer_params_new();
    record_object* section = conf_get_object(path);
    // A present section starts from zeros, so a section giving only "size" leaves drain_rate at 0.
    if (section) {
        *params = policer_params{};
        policer_params_read(*params, *section);
    } else {
        policer_params_configure(*params, defaults, nullptr);
    }
}

void policers_cleanup()
{
    policer_params_free(god_policer_params);
    policer_params_free(oper_policer_params);
    policer_params_free(luser_policer_params);
}

} // namespace

void policers_read_conf()
{
    read_command_policer(god_policer_params, "policers/commands-god", COMMANDS_GOD_POLICER_DEFAULTS);
    read_command_policer(oper_policer_params, "policers/commands-oper", COMMANDS_OPER_POLICER_DEFAULTS);
    read_command_policer(luser_policer_params, "policers/commands-luser", COMMANDS_LUSER_POLICER_DEFAULTS);
}

void policers_init()
{
    conf_register_reload(policers_read_conf);
    register_exit_func(policers_cleanup);
}
