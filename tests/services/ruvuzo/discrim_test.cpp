// The user and channel discriminators: criteria parsing (errors, ranges,
// channel prefixes, the refusals of values without a comparison), matching
// and searching, and TRACE and CSEARCH through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>

#include "irc/channel_modes.h"
#include "ruvuzo_fixture.h"
#include "services/ruvuzo/discrim.h"
#include "services/ruvuzo/gag.h"

namespace {

using namespace ruvuzo_test;
using strings = std::vector<std::string>;

// Parses text into an address for the test users; ip_parse's result is not checked and the prefix
// length it reports is discarded, so only the address itself is kept.
ip_address ip(std::string_view text)
{
    ip_address a;
    unsigned prefix = 0;
    ip_parse(a, &prefix, text);
    return a;
}

class Discrim : public ruvuzo_env {
protected:
    // Adds a user on the remote server, invisible by default, with timestamp 1000 unless told
    // otherwise. The address text goes through ip above, so an empty text gives the user whose
    // address the tests treat as unknown.
    irc_user* net_user(std::string_view nick, std::string_view ident, std::string_view host, std::string_view addr,
                       std::string_view modes = "+i", std::time_t ts = 1000)
    {
        return AddUser(remote, nick, ident, host, modes, "Real Name", ts, ip(addr), "");
    }

    // Parses the words; the replies the user got go to *out.
    std::optional<user_search_criteria> parse(std::string_view text, strings* out = nullptr, bool must_exist = true)
    {
        // split_words fills the 64 preallocated views and returns how many it used. The resize
        // trims the vector to that count, so size() is the word count handed on.
        std::vector<std::string_view> words(64);
        words.resize(split_words(text, false, words));
        // The capture must be live before make_user_search runs, so that every reply the search
        // sends to the caller is collected.
        emit_capture cap;
        auto c = make_user_search(caller, os_bot, unsigned(words.size()), words.data(), must_exist);
        if (out) {
            out->clear();
            // Each captured line is cut after its first " :", leaving only the message text that
            // the cases compare against.
            for (auto& l : cap.take())
                out->push_back(l.substr(l.find(" :") + 2));
        }
        return c;
    }

    void SetUp() override
    {
        ruvuzo_env::SetUp();
        // Level 800 lets the caller run every action, and it makes the caller the one match for
        // "access >=800" and "authed yes" further down.
        caller = oper("boss", 800);
    }

    irc_user* caller = nullptr;
};

TEST_F(Discrim, ParsingErrors)
{
    struct C {
        const char* words;
        const char* reply;
    } cases[] = {
        {"nick", "nick requires more parameters."},
        {"frob x", "frob is an invalid search criteria."},
        {"mask nobang", "nobang is an invalid IRC hostmask."},
        {"ip 10.0.0.300", "10.0.0.300 is not a valid IP address"},
        {"ip 10.0.0.1junk", "10.0.0.1junk is not a valid IP address"},
        {"authed maybe", "maybe is an invalid binary value."},
        {"authed false account foo*", "Invalid criteria: it is impossible to match an account mask but not be authed"},
        {"account foo* authed no", "Invalid criteria: it is impossible to match an account mask but not be authed"},
        {"channel nohash", "You must provide a valid channel name."},
        {"channel #nowhere", "Channel with name #nowhere does not exist."},
        {"reason", "reason requires more parameters."},
        {"duration 99y", "Invalid time span '99y'."},
        // Values without a comparison are refused rather than guessed at.
        {"access 500", "500 is an invalid search criteria."},
        {"linked 1d", "1d is an invalid search criteria."},
        {"nickage 1h", "1h is an invalid search criteria."},
        {"access >=x", ">=x is an invalid search criteria."},
        {"limit many", "many is an invalid search criteria."},
        {"abuse users", "users is an invalid search criteria."},
    };
    // Each case must be refused, and the caller must get exactly the one reply listed.
    for (const C& c : cases) {
        strings out;
        EXPECT_FALSE(parse(c.words, &out)) << c.words;
        EXPECT_EQ(out, strings{c.reply}) << c.words;
    }
}

TEST_F(Discrim, ParsingValues)
{
    // A mask splits into its nick, ident and host parts, "0x3" is read as hex, and "reason" takes
    // every word after it.
    auto c = parse("mask n*!i?@*.example ip 10.1.0.0/16 access >=600 limit 7 clones 0x3 depth 3 log abuse opers "
                   "duration 1h reason no more spam");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->nick, "n*");
    EXPECT_EQ(c->ident, "i?");
    EXPECT_EQ(c->host, "*.example");
    // The IPv4 range is held as a 128-bit address, so a /16 becomes a prefix of 96 + 16 = 112
    // bits.
    EXPECT_EQ(c->prefix, 96u + 16u);
    EXPECT_EQ(c->level.min, 600);
    EXPECT_EQ(c->limit, 7u);
    EXPECT_EQ(c->clones, 3u);
    EXPECT_EQ(c->depth, 3u);
    EXPECT_TRUE(c->log && c->abuse_opers);
    EXPECT_EQ(c->duration, 3600);
    EXPECT_EQ(c->reason, "no more spam");

    // Wildcard-only patterns restrict nothing.
    c = parse("nick * ident * info * host *.*.*");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->nick.empty() && c->ident.empty() && c->info.empty() && c->host.empty());

    // Comparisons, in 64 bits: "<0" leaves an empty range.
    struct R {
        const char* words;
        std::int64_t min, max;
    } ranges[] = {
        {"access =500", 500, 500},
        {"access >500", 501, UINT32_MAX},
        {"access <=500", 1, 500},
        {"access <500", 1, 499},
        {"access <0", 1, -1},
    };
    // In these ranges a minimum of 1 is used where no lower bound is given. For "<500", max is 500
    // - 1 = 499; for "<0", min 1 and max -1 leave no value in between.
    for (const R& r : ranges) {
        c = parse(r.words);
        ASSERT_TRUE(c) << r.words;
        EXPECT_EQ(c->level.min, r.min) << r.words;
        EXPECT_EQ(c->level.max, r.max) << r.words;
    }
    // "linked >=1h" means connected at least an hour ago, so the latest connect time allowed is
    // now - 3600. "nickage <1h" means less than an hour, so the earliest is now - 3600 + 1.
    c = parse("linked >=1h");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connected.max, current_time - 3600);
    c = parse("nickage <1h");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connected.min, current_time - 3600 + 1);
}

TEST_F(Discrim, ChannelPrefixes)
{
    // Four members cover the four combinations of op and voice, so each prefix can be checked
    // against every case.
    irc_user* op = net_user("op1", "a", "h", "10.0.0.1");
    irc_user* voice = net_user("voice1", "a", "h", "10.0.0.2");
    irc_user* both = net_user("both1", "a", "h", "10.0.0.3");
    irc_user* plain = net_user("plain1", "a", "h", "10.0.0.4");
    irc_channel* ch = channel_create_or_merge("#chan", 1000, "+nt", "");
    add_member(op, ch, MEMBER_OP);
    add_member(voice, ch, MEMBER_VOICE);
    add_member(both, ch, MEMBER_OP | MEMBER_VOICE);
    add_member(plain, ch, 0);

    // Collects the nick of each match and sorts the list, since the walk order is not fixed.
    auto nicks = [&](std::string_view words) {
        strings out;
        auto c = parse(words);
        EXPECT_TRUE(c) << words;
        if (c)
            search_users(*c, [&](irc_user* u) {
                out.emplace_back(u->nick());
                return false;
            });
        std::sort(out.begin(), out.end());
        return out;
    };
    // "@" takes both op holders. "+" gives voice1 but not both1, which is also an op. "-" gives
    // only the member with neither op nor voice.
    EXPECT_EQ(nicks("channel @#chan"), (strings{"both1", "op1"}));
    EXPECT_EQ(nicks("channel +#chan"), (strings{"voice1"}));
    EXPECT_EQ(nicks("channel -#chan"), (strings{"plain1"}));
    EXPECT_EQ(nicks("channel #chan"), (strings{"both1", "op1", "plain1", "voice1"}));
    // "@" and "-" together: op required and voice excluded.
    EXPECT_EQ(nicks("channel @-#chan"), (strings{"op1"}));

    // Without must-exist a missing channel is created and held while the
    // criteria live; it goes with them.
    {
        // held owns the criteria; it goes out of scope at the closing brace, and the check after
        // the block shows the channel goes with it.
        auto held = parse("channel #later", nullptr, false);
        ASSERT_TRUE(held);
        EXPECT_NE(find_channel("#later"), nullptr);
    }
    EXPECT_EQ(find_channel("#later"), nullptr);
}

TEST_F(Discrim, MatchingAndLimits)
{
    for (int i = 0; i < 300; ++i)
        net_user("bot" + std::to_string(i), "b", "x" + std::to_string(i % 3) + ".example.net", "10.2.0.1");
    irc_user* v6 = net_user("six", "s", "v6.example", "2001:db8::5");
    net_user("nobody", "n", "unknown.example", "");

    auto count = [&](std::string_view words) {
        auto c = parse(words);
        EXPECT_TRUE(c) << words;
        return c ? search_users(*c, nullptr) : 0u;
    };
    // Without "limit", the count stops at 250 of the 300 bots.
    EXPECT_EQ(count("nick *bot*"), 250u);   // the default limit
    EXPECT_EQ(count("nick *bot* limit 1000"), 300u);
    EXPECT_EQ(count("host x1.* ident b limit 1000"), 100u);
    // A complete address walks the clone index; NICK-line and text forms of
    // IPv4 agree.
    EXPECT_EQ(count("ip 10.2.0.1 limit 1000"), 300u);
    // The /24 range and the exact address select the same 300 bots.
    EXPECT_EQ(count("ip 10.2.0.0/24 limit 1000"), 300u);
    // Only "six" has an address in 2001:db8::/32.
    EXPECT_EQ(count("ip 2001:db8::/32"), 1u);
    // All 300 bots share one address, so "clones 300" finds every one of them and "clones 301"
    // finds none.
    EXPECT_EQ(count("clones 300 limit 1000"), 300u);
    EXPECT_EQ(count("clones 301"), 0u);
    // An unknown address is in no range.
    EXPECT_EQ(count("ip 0.0.0.0/0 nick nobody"), 0u);
    // The empty access range from "<0" matches nobody.
    EXPECT_EQ(count("access <0"), 0u);
    EXPECT_EQ(count("access >=800"), 1u);   // boss
    EXPECT_EQ(count("authed yes"), 1u);
    // "nick six" narrows the server match to one user on the remote server, whose name starts with
    // "irc.".
    EXPECT_EQ(count("server irc.* nick six"), 1u);
    // The caller is authed and matches "bo*"; "six" has no account, so it cannot match.
    auto c = parse("account bo*");
    ASSERT_TRUE(c);
    EXPECT_TRUE(user_matches_search(*c, caller));
    EXPECT_FALSE(user_matches_search(*c, v6));
}

TEST_F(Discrim, TracePrintCountAndAccess)
{
    net_user("alpha", "a", "a.example", "10.3.0.1");
    irc_user* beta = net_user("beta", "b", "b.example", "10.3.0.2");
    set_user_account(beta, make_account("betacct"), false);

    // The network walks users in no particular order.
    strings printed = replies(caller, "trace print nick *a ident ? host *.example");
    // Only the lines between the header and the footer are sorted, so those two stay in place. An
    // authed user's line ends with the account name.
    ASSERT_EQ(printed.size(), 4u);
    std::sort(printed.begin() + 1, printed.end() - 1);
    EXPECT_EQ(printed, (strings{"The following users were found:", "alpha!a@a.example", "beta!b@b.example betacct",
                                "Found 2 matches."}));
    EXPECT_EQ(replies(caller, "trace count ip 10.3.0.0/16 authed true"), (strings{"Found 1 matches."}));
    EXPECT_EQ(replies(caller, "trace print nick nobody"), (strings{"The following users were found:",
                                                                  "Nothing matched the criteria of your search."}));
    EXPECT_EQ(replies(caller, "trace frob nick x"), (strings{"Unrecognized trace action frob."}));
    EXPECT_EQ(replies(caller, "trace print nick"), (strings{"nick requires more parameters."}));

    // The destructive actions need level 600.
    irc_user* low = oper("low", 100);
    // At level 100 the kill is refused before any search, so alpha is still there.
    EXPECT_EQ(replies(low, "trace kill nick alpha"), (strings{"Access denied."}));
    EXPECT_NE(find_user("alpha"), nullptr);
}

TEST_F(Discrim, TraceDomains)
{
    net_user("d1", "a", "a.b.c.example.net", "10.4.0.1");
    net_user("d2", "a", "x.example.net", "10.4.0.2");
    net_user("d3", "a", "10.20.30.40", "10.20.30.40");
    net_user("d4", "a", "10.20.99.1", "10.20.99.1");
    net_user("d5", "a", "localhost", "10.4.0.3");
    // Depth 2 groups the named hosts by their last two labels, so a.b.c.example.net and
    // x.example.net both count as example.net. The two numeric hosts group under their first two
    // octets as 10.20.*. The footer counts the five users, not the three groups.
    EXPECT_EQ(replies(caller, "trace domains nick d* depth 2"),
              (strings{"10.20.* 2", "example.net 2", "localhost 1", "Found 5 matches."}));
    // With "limit 1", only the first group is printed, yet the footer still counts all five users.
    EXPECT_EQ(replies(caller, "trace domains nick d* depth 2 limit 1"), (strings{"10.20.* 2", "Found 5 matches."}));
}

TEST_F(Discrim, TraceActionsSpareOpersServicesAndHigherLevels)
{
    net_user("spam1", "s", "s1.example", "10.5.0.1");
    net_user("spam2", "s", "s2.example", "");   // address unknown
    net_user("opspam", "s", "s3.example", "10.5.0.3", "+o");
    irc_user* high = net_user("highspam", "s", "s4.example", "10.5.0.4");
    set_user_account(high, make_account("high", 900), false);

    // The reply counts every match, including the users that get no G-line.
    auto r = ask(caller, "trace gline nick *spam* reason go away");
    EXPECT_EQ(r.replies, strings{"Found 4 matches."});
    // Only spam1: spam2's address is unknown, opspam is an operator,
    // highspam outranks the caller.
    EXPECT_EQ(count_glines(), 1u);
    EXPECT_NE(find_gline("*@10.5.0.1"), nullptr);

    // "abuse opers" lets the kill take opspam, but highspam still outranks the caller and stays.
    // The KILL line carries the fixed reason naming the caller.
    r = ask(caller, "trace kill nick *spam* abuse opers");
    EXPECT_EQ(r.replies, strings{"Found 4 matches."});
    EXPECT_EQ(find_user("spam1"), nullptr);
    EXPECT_EQ(find_user("spam2"), nullptr);
    EXPECT_EQ(find_user("opspam"), nullptr);
    EXPECT_NE(find_user("highspam"), nullptr);
    EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(), [](const std::string& l) {
        return l.find("KILL spam1 :") != std::string::npos && l.find("Kill requested by boss.") != std::string::npos;
    }));

    net_user("gagme", "g", "g.example", "10.5.0.9");
    // The gag also sets the gagged mode on the matched user at once.
    EXPECT_EQ(replies(caller, "trace gag nick gagme duration 1h"), strings{"Found 1 matches."});
    EXPECT_EQ(count_gags(), 1u);
    EXPECT_TRUE(find_user("gagme")->modes & UMODE_GAGGED);
    // A second gag on the same host is not added.
    replies(caller, "trace gag nick gagme");
    EXPECT_EQ(count_gags(), 1u);
}

TEST_F(Discrim, Csearch)
{
    irc_user* a = net_user("ca", "a", "h", "10.6.0.1");
    irc_user* b = net_user("cb", "a", "h", "10.6.0.2");
    // #big is the older channel (timestamp 500) with two members and a topic. #small is newer
    // (2000) with one member. #empty is created with no members.
    irc_channel* big = channel_create_or_merge("#big", 500, "+nt", "");
    irc_channel* small = channel_create_or_merge("#small", 2000, "+s", "");
    add_member(a, big);
    add_member(b, big);
    add_member(a, small);
    set_topic(big, a, "warez here", false);
    channel_create_or_merge("#empty", 1000, "", "");

    // The printed line holds the channel name, the member count, the modes and the topic; the
    // modes given as "+nt" are printed as "+tn".
    EXPECT_EQ(replies(caller, "csearch print users >1 topic *warez*"),
              (strings{"The following channels were found:", "#big [2 users] +tn warez here", "Found 1 matches."}));
    // Only two of the three channels made above are counted; #empty is not among the matches.
    EXPECT_EQ(replies(caller, "csearch count name #*"), (strings{"Found 2 matches."}));
    // Of the channels found, only #big's timestamp of 500 is below 1000.
    EXPECT_EQ(replies(caller, "csearch count timestamp <1000"), (strings{"Found 1 matches."}));
    EXPECT_EQ(replies(caller, "csearch count timestamp 1000"), (strings{"Found 1 matches."}));   // lower bound
    // "users <0" is an empty range, just as "access <0" is for users.
    EXPECT_EQ(replies(caller, "csearch count users <0"), (strings{"Nothing matched the criteria of your search."}));
    EXPECT_EQ(replies(caller, "csearch print users 5"), (strings{"5 is an invalid search criteria."}));
    EXPECT_EQ(replies(caller, "csearch print users"), (strings{"users requires more parameters."}));
    EXPECT_EQ(replies(caller, "csearch list name x"), (strings{"Unrecognized trace action list."}));
    // With "limit 1", the reply is the header, one channel and the count: three lines.
    EXPECT_EQ(replies(caller, "csearch print name #* limit 1").size(), 3u);
}

} // namespace
