// The operator service's settings (the "services/ruvuzo" section, re-read
// on every configuration load) and its three notification channels
// (debug, alert, staff authentication), which the bot joins opped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/policer.h"

struct irc_channel;

struct ruvuzo_settings {
    std::string debug_channel, debug_channel_modes = "+tinms";
    std::string alert_channel, alert_channel_modes = "+tns";
    std::string staff_auth_channel, staff_auth_channel_modes = "+timns";
    unsigned long untrusted_max = 5;          // 0: no clone checks
    unsigned long purge_lock_delay = 60;
    unsigned long join_flood_moderate = 1;
    unsigned long join_flood_moderate_threshold = 50;
    std::int64_t clone_gline_duration = 3600;
    policer_params join_policer;              // shared by every channel
    policer_params new_user_policer;          // network-wide
};

// Bits of irc_channel::flags this service keeps.
constexpr std::uint32_t OS_CHANNEL_FLOODED = 0x1;   // join flood under way

// Current settings (defaults until the configuration is read).
ruvuzo_settings& ruvuzo_conf();
// Reads the section now and after every configuration load; joins the
// channels. Called by the service's start-up once its bot exists.
void ruvuzo_settings_init();
void ruvuzo_settings_cleanup();

// The notification channels, or nullptr when not configured (or not there).
irc_channel* ruvuzo_debug_channel();
irc_channel* ruvuzo_alert_channel();
irc_channel* ruvuzo_staff_auth_channel();

// A literal notice (no message key) from the bot to a channel; nothing when
// there is no channel or no bot.
void ruvuzo_channel_notice(irc_channel* channel, std::string_view text);
