// Search criteria of the operator service: the reading of keyword and value
// words that every search shares (missing values and unknown keywords
// answered with the common replies), mask comparisons by relation, and the
// number and time values criteria take. The G-line search builds on it;
// the user and channel discriminators add their own keywords the same way.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

struct irc_user;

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
