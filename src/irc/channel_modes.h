// Channel mode changes: parsing mode text ("+nt-k key", "+ov a b") into a
// mode_change record, applying a record to a channel of the network state,
// announcing it as MODE lines split to fit a protocol line, formatting a
// record (or a channel's current modes) back into a mode string, the
// mode-change hook list, and ban masks generated for users.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "irc/network_state.h"

// Parse options.
constexpr unsigned MODE_ALLOW_LISTS = 1;      // "b", "o", "v" accepted
constexpr unsigned MODE_IGNORE_UNKNOWN = 2;   // unknown letters skipped
constexpr unsigned MODE_KEY_FREE = 4;         // "-k" takes no argument
constexpr unsigned MODE_NO_REGISTERED = 8;    // "r" makes the text fail
// Handling options of change_channel_modes.
constexpr unsigned MODE_ANNOUNCE = 0x100;     // send before applying
constexpr unsigned MODE_NOTIFY = 0x200;       // run the mode-change hooks

// Kinds of list entries: MCP_REMOVE with one or both of MCP_OP/MCP_VOICE
// (target member), or with MCP_BAN (target mask).
constexpr std::uint32_t MCP_REMOVE = 0x1;
constexpr std::uint32_t MCP_OP = 0x2;
constexpr std::uint32_t MCP_VOICE = 0x4;
constexpr std::uint32_t MCP_BAN = 0x8;

struct mode_change_entry {
    std::uint32_t kind = 0;
    chan_member* member = nullptr;   // for MCP_OP / MCP_VOICE
    std::string mask;                // for MCP_BAN
};

struct mode_change {
    std::uint32_t add = 0;
    std::uint32_t remove = 0;
    std::uint32_t new_limit = 0;
    std::string new_key;             // at most 23 characters
    std::vector<mode_change_entry> entries;

    std::size_t count() const { return entries.size(); }
    void add_member_change(chan_member* member, std::uint32_t kind) { entries.push_back({kind, member, {}}); }
    void add_ban_change(std::string_view mask, bool remove)
    {
        entries.push_back({MCP_BAN | (remove ? MCP_REMOVE : 0u), nullptr, std::string(mask)});
    }
};

// A record with room for `count` entries.
mode_change mode_change_new(std::size_t count);
// A copy with room for `extra` more entries.
mode_change mode_change_copy(const mode_change& change, std::size_t extra);

// Word 0 is the mode text; the arguments follow. Returns false (and leaves
// `out` unspecified) when the text does not parse.
bool parse_channel_modes(irc_channel* channel, std::span<const std::string_view> words, unsigned options,
                         mode_change& out);
// Changes the network state only.
void apply_channel_modes(irc_user* who, irc_channel* channel, const mode_change& change);
// Sends the change as MODE lines in who's name, then applies it.
void announce_channel_modes(irc_user* who, irc_channel* channel, const mode_change& change);
// Parses, announces (MODE_ANNOUNCE) or applies, and with MODE_NOTIFY runs the
// mode-change hooks. Returns false for no words or a failed parse.
bool change_channel_modes(irc_user* who, irc_channel* channel, std::span<const std::string_view> words,
                          unsigned options);
// The mode string of a record (no list entries), e.g. "+tnlk 10 secret".
std::string format_channel_modes(const mode_change& change);
// The channel's current modes, with limit and key.
std::string format_channel_modes(const irc_channel* channel);

using mode_change_hook = hook_list<void(irc_channel*, irc_user* who, const mode_change&)>;
void register_mode_change_hook(mode_change_hook::func fn, void* extra = nullptr);
void unregister_mode_change_hook(mode_change_hook::func fn);
void mode_change_hooks_clear();

// Ban mask options.
constexpr unsigned MASK_EXACT_HOST = 0x01;
constexpr unsigned MASK_WITH_NICK = 0x02;
constexpr unsigned MASK_NO_NICK = 0x04;
constexpr unsigned MASK_USE_ADDRESS = 0x08;
constexpr unsigned MASK_EXACT_IDENT = 0x20;
constexpr unsigned MASK_ANY_IDENT = 0x40;

std::string generate_mask(const irc_user* user, unsigned options);
