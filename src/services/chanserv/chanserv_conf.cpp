// The channel service's settings, read from "services/chanserv" at
// start-up and on every configuration reload, and the support channels
// they name.
#include <array>
#include <cstdlib>

#include "core/config.h"
#include "core/logging.h"
#include "core/units.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

chanserv_settings& cs_conf()
{
    // Built once, on the first call, from a default chanserv_settings with its default mode lock
    // set; every later call returns this same object, so a reload overwrites its fields in place.
    static chanserv_settings settings = [] {
        chanserv_settings s;
        s.default_modes.add = MODE_NOPRIVMSGS | MODE_TOPICLIMIT;
        return s;
    }();
    return settings;
}

namespace {

// Used whole as set_shows when the configuration gives no list, or an empty one.
const char* const default_set_shows[] = {
    "DefaultTopic", "TopicMask", "Greeting", "UserGreeting", "Modes", "PubCmd", "InviteMe", "UserInfo",
    "GiveVoice", "GiveOps", "EnfOps", "EnfModes", "EnfTopic", "TopicSnarf", "Setters", "CtcpUsers",
    "CtcpReaction", "Protect", "Toys", "TopicRefresh", "DynLimit", "NoDelete",
};

// A number as atoi reads it; negative values count as 0.
unsigned number(record_object* node, std::string_view key, unsigned fallback)
{
    const std::string* s = database_get_string(node, key);
    if (!s)
        return fallback;
    // atol stops at the first non-digit, so "12abc" reads 12 and "abc" reads 0 rather than the
    // fallback, which is used only when no string is found.
    long v = std::atol(s->c_str());
    return v < 0 ? 0u : v > 0x7fffffffL ? 0x7fffffffu : unsigned(v);
}

std::int64_t duration(record_object* node, std::string_view key, std::int64_t fallback)
{
    const std::string* s = database_get_string(node, key);
    return s ? parse_duration(*s) : fallback;
}

std::string text(record_object* node, std::string_view key, std::string fallback)
{
    const std::string* s = database_get_string(node, key);
    return s ? *s : fallback;
}

// A string or a string list; empty when missing.
std::vector<std::string> texts(record_object* node, std::string_view key)
{
    record_data* d = database_get_path(node, key);
    if (!d)
        return {};
    // A single string becomes a one-element list, so a setting such as support_channel may name
    // one channel plainly or several as a list.
    if (d->kind == RECORD_STRING)
        return {d->text};
    if (d->kind == RECORD_STRING_LIST)
        return d->list;
    // Any other kind, such as an object, gives the same empty list as a missing key, so set_shows
    // and 8ball fall back to their built-in lists.
    return {};
}

void read_default_modes(const std::string& text)
{
    // Cut to CHANNEL_MODE_TEXT_LEN bytes first, so an over-long setting is parsed from its prefix;
    // at most 200 words are split from that.
    std::string cut = text.substr(0, CHANNEL_MODE_TEXT_LEN);
    std::array<std::string_view, 200> words;
    std::size_t n = split_words(cut, false, words.size(), words.data());
    mode_change change;
    // Parsed with no channel; the default is replaced only when parsing succeeds and the change
    // counts fewer than two, otherwise the value already held (the one set in cs_conf, or one from
    // an earlier read) stays.
    if (n && parse_channel_modes(nullptr, std::span<const std::string_view>(words.data(), n), MODE_KEY_FREE, change)
        && change.count() < 2)
        cs_conf().default_modes = std::move(change);
}

void read_support_channels()
{
    auto& st = cs_state();
    // Every channel locked by the previous read is unlocked before the list is rebuilt, so a name
    // dropped from the configuration stops being held and one kept is locked again exactly once.
    for (irc_channel* c : st.support_channels)
        unlock_channel(c);
    st.support_channels.clear();
    for (const std::string& name : cs_conf().support_channel_names) {
        irc_channel* c = find_channel(name);
        // A channel not yet known is created with the configured support_channel_modes; if that
        // fails too, the name is skipped without a log.
        if (!c)
            c = channel_create_or_merge(name, current_time, cs_conf().support_channel_modes, "");
        if (!c)
            continue;
        lock_channel(c);
        st.support_channels.push_back(c);
    }
}

} // namespace

// On a reload, a key removed from the file returns its setting to the fallback given here;
// default_modes alone keeps its last value when missing.
void chanserv_conf_read()
{
    record_object* node = conf_get_object(CHANSERV_CONF_NODE);
    // Without the node nothing changes, not even the support channels.
    if (!node) {
        log_module(CS_LOG, LOG_ERROR, "Invalid config node `%s'.", CHANSERV_CONF_NODE);
        return;
    }
    chanserv_settings& c = cs_conf();
    c.support_channel_names = texts(node, "support_channel");
    c.support_channel_modes = text(node, "support_channel_modes", "+nt");
    c.info_delay = duration(node, "info_delay", 180);
    c.max_greetlen = number(node, "max_greetlen", 200);
    c.adjust_threshold = number(node, "adjust_threshold", 15);
    c.adjust_delay = duration(node, "adjust_delay", 30);
    c.channel_expire_frequency = duration(node, "chan_expire_freq", 86400);
    c.channel_expire_delay = duration(node, "chan_expire_delay", 2592000);
    c.nodelete_level = number(node, "nodelete_level", 1);
    c.max_chan_users = number(node, "max_chan_users", 512);
    c.max_chan_bans = number(node, "max_chan_bans", 512);
    // Shorter than "#x" would refuse every name: such a value is a mistake.
    c.max_chan_name_length = number(node, "max_chan_name_length", DEFAULT_CHANNEL_NAME_LENGTH);
    if (c.max_chan_name_length < 2)
        c.max_chan_name_length = DEFAULT_CHANNEL_NAME_LENGTH;
    c.max_userinfo_length = number(node, "max_userinfo_length", 400);
    c.refresh_period = duration(node, "refresh_period", 10800);
    c.giveownership_period = duration(node, "giveownership_timeout", 0);
    c.ctcp_short_ban_duration = text(node, "ctcp_short_ban_duration", "3m");
    c.ctcp_long_ban_duration = text(node, "ctcp_long_ban_duration", "1h");
    c.max_owned = number(node, "max_owned", 5);
    c.irc_operator_epithet = text(node, "irc_operator_epithet", "a megalomaniacal power hungry tyrant");
    c.network_helper_epithet = text(node, "network_helper_epithet", "a wannabe tyrant");
    c.support_helper_epithet = text(node, "support_helper_epithet", "a wannabe tyrant");
    if (const std::string* modes = database_get_string(node, "default_modes"))
        read_default_modes(*modes);
    c.set_shows = texts(node, "set_shows");
    if (c.set_shows.empty())
        c.set_shows.assign(std::begin(default_set_shows), std::end(default_set_shows));
    c.eightball = texts(node, "8ball");
    if (c.eightball.empty())
        c.eightball = {"Yes.", "No.", "Maybe so."};
    c.old_ban_names = texts(node, "old_ban_names");
    c.off_channel = number(node, "off_channel", 0);
    // Must come after support_channel_names and support_channel_modes are set above, as it reads
    // both.
    read_support_channels();
}
