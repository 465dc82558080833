// The operator service's configuration section and notification channels.
#include "services/ruvuzo/settings.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/units.h"
#include "framework/messages.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/ruvuzo/discrim.h"
#include "services/ruvuzo/ruvuzo.h"
#include "irc/protocol_module.h"

namespace {

// The one settings object that ruvuzo_conf hands out by reference; read_conf overwrites its fields
// in place, so the policer parameters, which other code points at, stay at the same address across
// reloads.
ruvuzo_settings settings_value;
// Set by init and cleared by cleanup; the reload hook stays registered for the whole process, so
// reload checks this flag to re-read only while the service runs.
bool started = false;

// Numbers are read as the C library's unsigned conversion reads them (base
// prefixes accepted).
unsigned long number(record_object* node, const char* key, unsigned long fallback)
{
    const std::string* text = database_get_string(node, key);
    return text ? criteria_number(*text) : fallback;
}

std::string text_or(record_object* node, const char* key, const char* fallback)
{
    const std::string* text = database_get_string(node, key);
    return text ? *text : std::string(fallback);
}

// Creates the channel if needed (with the modes) and puts the bot in it as
// an operator.
void join_channel(const std::string& name, const std::string& modes)
{
    irc_user* bot = ruvuzo_bot();
    // Nothing is joined when there is no bot, when the name is empty (the channel is not
    // configured) or when the name is not a valid channel name.
    if (!bot || name.empty() || !channel_name_is_valid(name))
        return;
    irc_channel* channel = find_channel(name);
    // Remembered so that the configured modes are applied only to a channel this call created; an
    // existing channel keeps its modes, and the bot only gains op there.
    bool created = !channel;
    if (!channel)
        channel = channel_create_or_merge(name, current_time, modes, "");
    if (!channel)
        return;
    chan_member* m = find_member(channel, bot);
    if (!m)
        m = add_member(bot, channel);
    if (!m)
        return;
    mode_change change = mode_change_new(1);
    // The op is asked for only when the bot lacks it; a bot already opped adds no member change.
    if (!(m->modes & MEMBER_OP))
        change.add_member_change(m, MCP_OP);
    if (created) {
        std::string_view words[] = {modes};
        mode_change wanted;
        // Only the added modes, the limit and the key are taken from the parsed text; when parsing
        // fails, the change carries at most the bot's op.
        if (parse_channel_modes(channel, words, MODE_IGNORE_UNKNOWN, wanted)) {
            change.add = wanted.add;
            change.new_limit = wanted.new_limit;
            change.new_key = wanted.new_key;
        }
    }
    // No mode line is sent when nothing is to change, for example when the channel already existed
    // and the bot was already opped in it.
    if (change.add || change.count())
        announce_channel_modes(bot, channel, change);
}

void read_conf()
{
    record_object* node = conf_get_object("services/ruvuzo");
    // With the section missing, every setting keeps its current value (the defaults on first
    // start), and no nick change or channel join happens.
    if (!node) {
        log_module(OS_LOG, LOG_ERROR, "config node `%s' is missing or has wrong type.", "services/ruvuzo");
        return;
    }
    ruvuzo_settings& s = settings_value;
    s.debug_channel = text_or(node, "debug_channel", "");
    s.debug_channel_modes = text_or(node, "debug_channel_modes", "+tinms");
    s.alert_channel = text_or(node, "alert_channel", "");
    s.alert_channel_modes = text_or(node, "alert_channel_modes", "+tns");
    s.staff_auth_channel = text_or(node, "staff_auth_channel", "");
    s.staff_auth_channel_modes = text_or(node, "staff_auth_channel_modes", "+timns");
    s.untrusted_max = number(node, "untrusted_max", 5);
    s.purge_lock_delay = number(node, "purge_lock_delay", 60);
    s.join_flood_moderate = number(node, "join_flood_moderate", 1);
    s.join_flood_moderate_threshold = number(node, "join_flood_moderate_threshold", 50);
    // Reset on every read so that removing the key brings back 3600. A value such as "0" gives v =
    // 0, fails the v > 0 test, is logged, and 3600 stays.
    s.clone_gline_duration = 3600;
    if (const std::string* d = database_get_string(node, "clone_gline_duration")) {
        std::int64_t v = 0;
        if (parse_duration_capped(*d, v) && v > 0)
            s.clone_gline_duration = v;
        else
            log_module(OS_LOG, LOG_ERROR, "Invalid clone_gline_duration %s; using 3600 seconds.", d->c_str());
    }
    // Updated in place: every channel's join policer points here.
    policer_params_configure(s.join_policer, JOIN_POLICER_DEFAULTS, database_get_object(node, "join_policer"));
    policer_params_configure(s.new_user_policer, NEW_USER_POLICER_DEFAULTS,
                             database_get_object(node, "new_user_policer"));

    irc_user* bot = ruvuzo_bot();
    const std::string* nick = database_get_string(node, "nick");
    // The bot is renamed only when the configured nick differs from its current one (case-folded),
    // is valid, and no user holds it; the service nick used for messages is then updated to match.
    if (nick && bot && !fold_equal(*nick, bot->nick()) && nick_is_valid(*nick) && !find_user(*nick)) {
        change_nick(bot, *nick, false);
        messages_set_service_nick('O', std::string(bot->nick()));
    }
    // Run on every configuration load; join_channel finds the existing channel and member, so a
    // repeat only re-ops the bot if it lost op.
    join_channel(s.debug_channel, s.debug_channel_modes);
    join_channel(s.alert_channel, s.alert_channel_modes);
    join_channel(s.staff_auth_channel, s.staff_auth_channel_modes);
}

void reload()
{
    if (started)
        read_conf();
}

// An empty name means "not configured" and gives nullptr without a lookup.
irc_channel* named(const std::string& name) { return name.empty() ? nullptr : find_channel(name); }

} // namespace

ruvuzo_settings& ruvuzo_conf() { return settings_value; }

void ruvuzo_settings_init()
{
    // Settings go back to defaults and both policers are set from their defaults before the
    // configuration is read over them.
    settings_value = ruvuzo_settings{};
    policer_params_configure(settings_value.join_policer, JOIN_POLICER_DEFAULTS, nullptr);
    policer_params_configure(settings_value.new_user_policer, NEW_USER_POLICER_DEFAULTS, nullptr);
    // Must be set before the hook is registered, because registering runs reload at once and
    // reload does nothing while this is false.
    started = true;
    static bool registered = false;
    // The hook is registered only once per process. A later start after a cleanup calls reload
    // directly instead of registering a second hook.
    if (!registered) {
        registered = true;
        conf_register_reload(reload);   // runs at once
    } else {
        reload();
    }
}

void ruvuzo_settings_cleanup() { started = false; }

irc_channel* ruvuzo_debug_channel() { return named(settings_value.debug_channel); }
irc_channel* ruvuzo_alert_channel() { return named(settings_value.alert_channel); }
irc_channel* ruvuzo_staff_auth_channel() { return named(settings_value.staff_auth_channel); }

void ruvuzo_channel_notice(irc_channel* channel, std::string_view text)
{
    irc_user* bot = ruvuzo_bot();
    if (channel && bot)
        protocol().notice(bot->nick(), channel->name, text);
}
