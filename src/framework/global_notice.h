// Notices to classes of users (everyone, operators, helpers, registered
// channels) from the announcement bot, for the services that are not the
// announcement service. The announcement service installs the sender when
// it starts; until then, and when it has no bot, a notice goes nowhere.
#pragma once

#include <string_view>

// Target bits of announcements.
enum : unsigned {
    GLOBAL_TARGET_USERS = 0x01,
    GLOBAL_TARGET_HELPERS = 0x02,
    GLOBAL_TARGET_OPERS = 0x04,
    GLOBAL_TARGET_CHANNELS = 0x08,
    GLOBAL_SOURCELESS = 0x10,       // no header line before the text
    GLOBAL_IMMEDIATE = 0x20,        // sent once, never stored
    GLOBAL_TARGET_ANNOUNCE = 0x40,  // users who accept announcements
};
constexpr unsigned GLOBAL_TARGET_STAFF = GLOBAL_TARGET_HELPERS | GLOBAL_TARGET_OPERS;

using global_notice_func = void (*)(unsigned flags, std::string_view text);
void set_global_notice(global_notice_func fn);   // nullptr: none
// Sends the text, without a header, to every class named in flags.
void global_notice(unsigned flags, std::string_view text);
