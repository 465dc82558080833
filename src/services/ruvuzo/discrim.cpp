// The shared reading of search criteria words and the mask relations.
#include "services/ruvuzo/discrim.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/units.h"
#include "framework/messages.h"
#include "irc/irc_text.h"
#include "storage/dict.h"

bool mask_relation_holds(mask_relation relation, std::string_view search_mask, std::string_view stored)
{
    switch (relation) {
    case mask_relation::subset: return mask_covers(search_mask, stored) == 0;
    case mask_relation::exact: return fold_equal(search_mask, stored);
    case mask_relation::superset: return mask_covers(stored, search_mask) == 0;
    }
    return false;
}

bool criteria_reader::next(std::string_view& keyword)
{
    if (pos_ >= argc_)
        return false;
    keyword = argv_[pos_++];
    return true;
}

bool criteria_reader::value(std::string_view keyword, std::string_view& out)
{
    if (pos_ >= argc_) {
        reply("MSG_MISSING_PARAMS", keyword);
        return false;
    }
    out = argv_[pos_++];
    return true;
}

bool criteria_reader::mask_with_relation(std::string_view keyword, mask_relation& relation, std::string_view& mask)
{
    std::string_view word;
    if (!value(keyword, word))
        return false;
    mask_relation found;
    if (fold_equal(word, "exact"))
        found = mask_relation::exact;
    else if (fold_equal(word, "subset"))
        found = mask_relation::subset;
    else if (fold_equal(word, "superset"))
        found = mask_relation::superset;
    else {
        relation = mask_relation::subset;
        mask = word;
        return true;
    }
    if (!value(word, mask))
        return false;
    relation = found;
    return true;
}

void criteria_reader::reply(std::string_view key, std::string_view word) const
{
    message_user(user_, bot_, key, {word});
}

unsigned long criteria_number(std::string_view text)
{
    std::string copy(text);
    const char* s = copy.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '-')
        return 0;
    errno = 0;
    unsigned long v = std::strtoul(s, nullptr, 0);
    return errno == ERANGE ? ULONG_MAX : v;
}

std::time_t criteria_time_from_now(std::int64_t seconds)
{
    if (seconds > DURATION_MAX)
        seconds = DURATION_MAX;
    if (seconds < -DURATION_MAX)
        seconds = -DURATION_MAX;
    return std::time_t(std::int64_t(current_time) + seconds);
}
