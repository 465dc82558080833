// Channel bans set by burst ban lists and +b/-b changes: long lists are
// indexed, and must keep exactly the bans (in the same order) that walking
// the list keeps. Every step is checked against a plain-list model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "net_fixture.h"

namespace {

// The plain walk over a ban list.
struct ban_model {
    std::vector<chan_ban> bans;

    void burst(std::string_view text)
    {
        while (!text.empty()) {
            std::size_t sp = text.find(' ');
            std::string mask(text.substr(0, sp).substr(0, BAN_MASK_LEN));
            text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
            if (mask.empty())
                continue;
            if (std::none_of(bans.begin(), bans.end(), [&](const chan_ban& b) { return b.mask == mask; }))
                bans.push_back(chan_ban{mask, "<unknown>", current_time});
        }
    }
    void add(std::string_view setter, std::string_view mask)
    {
        std::string m(mask.substr(0, BAN_MASK_LEN));
        std::erase_if(bans, [&](const chan_ban& b) { return mask_covers(m, b.mask) == 0; });
        bans.push_back(chan_ban{m, std::string(setter), current_time});
    }
    void remove(std::string_view mask)
    {
        auto it = std::find_if(bans.begin(), bans.end(), [&](const chan_ban& b) { return b.mask == mask; });
        if (it != bans.end())
            bans.erase(it);
    }
};

class BanListTest : public net_fixture {
protected:
    void SetUp() override
    {
        net_fixture::SetUp();
        chan = channel_create_or_merge("#chan", 1000, "+nt", {});
        lock_channel(chan);
        op = bot("ChanServ");
    }
    void TearDown() override
    {
        unlock_channel(chan);
        net_fixture::TearDown();
    }

    // One step: "B text" is a burst ban list, "+ mask" and "- mask" a ban
    // change by the bot.
    void step(char kind, std::string_view text)
    {
        ++current_time;
        if (kind == 'B') {
            channel_create_or_merge("#chan", 1000, "", text);
            model.burst(text);
        } else {
            mode_change change;
            change.add_ban_change(text, kind == '-');
            apply_channel_modes(op, chan, change);
            if (kind == '-')
                model.remove(text);
            else
                model.add(op->nick(), text);
        }
        ever_indexed = ever_indexed || chan->bans.indexed();
    }

    void expect_same(const std::string& where)
    {
        ASSERT_EQ(chan->bans.size(), model.bans.size()) << where;
        std::size_t i = 0;
        for (const chan_ban& b : chan->bans) {
            const chan_ban& m = model.bans[i++];
            ASSERT_EQ(b.mask, m.mask) << where << ", ban " << i;
            ASSERT_EQ(b.setter, m.setter) << where << ", ban " << i;
            ASSERT_EQ(b.set_time, m.set_time) << where << ", ban " << i;
        }
        for (const chan_ban& m : model.bans)
            ASSERT_TRUE(chan->bans.contains(m.mask)) << where << ": " << m.mask;
    }

    irc_channel* chan = nullptr;
    irc_user* op = nullptr;
    ban_model model;
    bool ever_indexed = false;
};

// Forty bans of every shape, enough to be indexed.
std::string many_bans()
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        std::string n = std::to_string(i);
        text += "*!*@host" + n + ".example.net Nick" + n + "!*@* *!ident" + n + "@* *!*@10.1." + n + ".* odd" + n
                + "@mask ";
    }
    return text;
}

struct ban_step {
    char kind;
    const char* text;   // nullptr: many_bans()
};

TEST_F(BanListTest, IndexedListKeepsWhatTheWalkKeeps)
{
    const std::string long_mask(120, 'q');
    const ban_step steps[] = {
        {'B', "a!b@c"},
        {'B', nullptr},                              // crosses the index threshold
        {'B', "*!*@HOST1.example.net a!b@c A!B@C"},  // exact duplicate dropped, other case kept
        {'+', "nick2!*@*"},                          // covers Nick2!*@* (folded), by its head
        {'+', "*!*@*.EXAMPLE.net"},                  // by its tail: every host ban and HOST1
        {'+', "*!IDENT3*@*"},                        // after the "!"
        {'+', "*!*@10.1.*"},                         // after the "@"
        {'+', "*!*@10.1.*"},                         // replaces itself
        {'+', "odd?@mask"},                          // no leading or trailing key: all compared
        {'+', "*d5@*"},                              // odd5@mask is not covered (no "!")
        {'+', "*!*@host7.example.net"},              // after its covering ban: nothing covered
        {'B', "x!y@z\\* x!y@z? *x!y@z"},             // escapes and marks stay as masks
        {'+', "x!y@z\\*"},                           // covers only the escaped star
        {'+', "x!y@z?"},
        {'-', "a!B@c"},                              // another case: nothing removed
        {'-', "A!B@C"},
        {'-', "nick2!*@*"},
        {'-', "*!*@10.1.*"},
        {'B', nullptr},                              // grows again
        {'+', "*!*ident*@*"},                        // after the "!", only "*" follows
        {'+', "Nick4!ident4@host4.example.net"},     // covered by nothing, covers nothing
        {'+', "*"},                                  // covers everything
        {'B', nullptr},
        {'+', "*!*@*"},                              // all but the "odd" bans
        {'-', "odd0@mask"}, {'-', "odd1@mask"}, {'-', "odd2@mask"}, {'-', "odd3@mask"},
        {'B', nullptr},
        {'+', long_mask.c_str()},        // cut to the mask limit
    };
    const std::string many = many_bans();
    int n = 0;
    for (const ban_step& s : steps) {
        std::string text = s.text ? s.text : many;
        step(s.kind, text);
        expect_same("step " + std::to_string(++n) + " (" + s.kind + " " + text.substr(0, 40) + ")");
    }
    EXPECT_TRUE(ever_indexed);
}

// Random changes over a small alphabet of mask parts, so covering masks,
// covered masks and letter-case variants meet often; the list grows past
// the index threshold and shrinks below it again.
TEST_F(BanListTest, RandomChangesMatchTheWalk)
{
    const char* nicks[] = {"*", "nick", "Nick", "n?ck", "nick*", "*ck", "\\*", "a!b"};
    const char* idents[] = {"*", "id", "ID", "i*", "*d", "?d"};
    const char* hosts[] = {"*", "h.example.net", "H.Example.NET", "*.example.net", "10.0.*", "10.0.0.1", "*.net*", "h@x"};
    std::minstd_rand rng(12345);
    auto pick = [&](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
    std::vector<std::string> masks;
    for (int i = 0; i < 3000; ++i) {
        std::string mask = rng() % 10 == 0 ? pick(hosts) : pick(nicks) + "!" + pick(idents) + "@" + pick(hosts);
        if (rng() % 2)
            mask.insert(rng() % (mask.size() + 1), std::to_string(rng() % 40));
        unsigned r = rng() % 100;
        if (r < 40) {
            step('B', mask + " " + mask + "x");
        } else if (r < 60) {
            step('+', mask);
        } else if (!masks.empty()) {
            step('-', masks[rng() % masks.size()]);
        }
        masks.push_back(mask);
        expect_same("change " + std::to_string(i) + " (" + mask + ")");
        if (HasFatalFailure())
            return;
    }
    EXPECT_TRUE(ever_indexed);
}

} // namespace
