// Search criteria of the operator service: the reading of keyword and value
// words that every search shares (missing values and unknown keywords
// answered with the common replies), mask comparisons by relation, the
// number and time values criteria take, and the two discriminators built
// on them: user criteria (TRACE, alerts, gags) with their matching and
// search, and channel criteria (CSEARCH). The G-line search builds on the
// same reader.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "irc/irc_text.h"

struct irc_user;
struct irc_channel;

// How a search mask relates to a stored mask: the stored one is covered by
// the search mask (subset), equal to it (exact, case-insensitive), or
// covers it (superset).
enum class mask_relation { subset, exact, superset };

bool mask_relation_holds(mask_relation relation, std::string_view search_mask, std::string_view stored);

// Walks criteria words as keyword/value pairs; each failure is answered to
// the user from the bot before false is returned, so a caller just stops.
class criteria_reader {
public:
    criteria_reader(irc_user* user, irc_user* bot, unsigned argc, const std::string_view* argv)
        : user_(user), bot_(bot), argc_(argc), argv_(argv)
    {
    }

    // The next keyword; false at the end of the words.
    bool next(std::string_view& keyword);
    // The value after the keyword; false (MSG_MISSING_PARAMS with the
    // keyword) when there is none.
    bool value(std::string_view keyword, std::string_view& out);
    // A mask, optionally preceded by "exact", "subset" or "superset"
    // (subset without one). A relation word without a mask is answered
    // with MSG_MISSING_PARAMS naming that word.
    bool mask_with_relation(std::string_view keyword, mask_relation& relation, std::string_view& mask);
    // Every word left, joined by single spaces; false (MSG_MISSING_PARAMS
    // with the keyword) when none is left.
    bool rest(std::string_view keyword, std::string& out);
    // Replies with a message naming one word.
    void reply(std::string_view key, std::string_view word) const;

    irc_user* user() const { return user_; }
    irc_user* bot() const { return bot_; }

private:
    irc_user* user_;
    irc_user* bot_;
    unsigned argc_;
    const std::string_view* argv_;
    unsigned pos_ = 0;
};

// A count as criteria give it: the C library's unsigned reading with any
// base prefix ("0x1f", "017", "25"); anything unreadable is 0, and a count
// too big for the type saturates.
unsigned long criteria_number(std::string_view text);
// current_time plus (or minus) the seconds, saturating instead of
// overflowing.
std::time_t criteria_time_from_now(std::int64_t seconds);

// ---------------------------------------------------------------------------
// Comparisons

// A comparison word at the start of a value: "<", "<=", "=", ">=", ">".
enum class criteria_compare { less, less_equal, equal, greater_equal, greater };

// Splits "<=42" into the comparison and "42". False when the value does
// not begin with a comparison (such values are refused, not guessed at).
bool criteria_comparison(std::string_view value, criteria_compare& compare, std::string_view& rest);

// A closed range of signed 64-bit values, narrowed by comparisons. Bounds
// are computed in 64 bits, so "<0" on a range of non-negative values
// leaves it empty and matches nothing.
struct criteria_range {
    std::int64_t min;
    std::int64_t max;
    bool holds(std::int64_t v) const { return v >= min && v <= max; }
    // ">=" min = n, ">" n + 1, "=" both n, "<=" max = n, "<" n - 1.
    void narrow(criteria_compare compare, std::int64_t n);
};

// ---------------------------------------------------------------------------
// User criteria

enum class criteria_tristate : std::uint8_t { any, yes, no };

// A channel held by criteria: locked in the network state while held, so
// it stays while the criteria live; released when they go. Move-only.
class held_channel {
public:
    held_channel() = default;
    explicit held_channel(irc_channel* channel);
    held_channel(held_channel&& other) noexcept;
    held_channel& operator=(held_channel&& other) noexcept;
    ~held_channel();
    irc_channel* get() const;
    explicit operator bool() const { return get() != nullptr; }

private:
    void release();
    irc_channel* channel_ = nullptr;
    std::string name_;   // to tell that the channel is still the one held
};

struct user_search_criteria {
    unsigned long limit = 250;
    // Glob patterns; empty: no restriction.
    std::string nick, ident, host, info, server, account;
    ip_address address{};
    unsigned prefix = 0;                 // 0: no address restriction
    held_channel channel;
    std::uint8_t member_required = 0;    // MEMBER_OP / MEMBER_VOICE
    std::uint8_t member_excluded = 0;
    criteria_range connected{0, std::numeric_limits<std::int32_t>::max()};
    criteria_range channels{0, std::numeric_limits<std::int32_t>::max()};
    criteria_range level{0, std::numeric_limits<std::uint32_t>::max()};
    criteria_tristate authed = criteria_tristate::any;
    criteria_tristate info_space = criteria_tristate::any;
    unsigned long clones = 0;            // below 2: no restriction
    bool log = false;
    bool abuse_opers = false;
    std::int64_t duration = 0;           // gline and gag actions; 0: default
    std::optional<std::string> reason;   // kill, gline and gag actions
    unsigned long depth = 2;             // domains action
};

// Reads user criteria from words. With must_exist a "channel" criterion
// naming no channel is refused; without it the channel is created so it can
// be held. On an error the user has been told (from bot) and nothing is
// returned.
std::optional<user_search_criteria> make_user_search(irc_user* user, irc_user* bot, unsigned argc,
                                                     const std::string_view* argv, bool must_exist);
// Every criterion, the channel membership and its member modes included.
bool user_matches_search(const user_search_criteria& criteria, const irc_user* user);
// Collects at most criteria.limit matching users (from the channel's
// members, the users of one complete address, or every user), logs them
// when asked, and applies action to each in order until it returns true.
// Returns the number collected.
unsigned search_users(const user_search_criteria& criteria, const std::function<bool(irc_user*)>& action);

// ---------------------------------------------------------------------------
// Channel criteria

struct channel_search_criteria {
    std::string name;    // glob; empty: any
    std::string topic;   // glob; empty: any
    criteria_range users{0, std::numeric_limits<std::int64_t>::max()};
    criteria_range created{0, std::numeric_limits<std::int64_t>::max()};
    unsigned long limit = 25;
};

std::optional<channel_search_criteria> make_channel_search(irc_user* user, irc_user* bot, unsigned argc,
                                                           const std::string_view* argv);
// A channel with members whose name, topic, member count and creation time
// all fit.
bool channel_matches_search(const channel_search_criteria& criteria, const irc_channel* channel);
