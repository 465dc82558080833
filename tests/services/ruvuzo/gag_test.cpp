// Gags: GAG, UNGAG and STATS GAGS, marking and unmarking users (with a
// second covering gag keeping the mark), expiry, nick changes, and the
// provider the account service calls.
#include <gtest/gtest.h>

#include <array>

#include "core/timeq.h"
#include "framework/gags.h"
#include "ruvuzo_fixture.h"
#include "services/ruvuzo/gag.h"

namespace {

using namespace ruvuzo_test;
using strings = std::vector<std::string>;

class Gags : public ruvuzo_env {
protected:
    void SetUp() override
    {
        ruvuzo_env::SetUp();
        modcmd_bind_alias(os_service, "stats", std::array<std::string_view, 1>{"*modcmd.joiner"});
        boss = oper("boss", 600);
    }
    irc_user* net_user(std::string_view nick, std::string_view host, std::string_view modes = "+i")
    {
        return AddUser(remote, nick, "id", host, modes, "User", 1000, ip_address{}, "");
    }
    static bool gagged(const irc_user* u) { return u && (u->modes & UMODE_GAGGED); }
    irc_user* boss = nullptr;
};

TEST_F(Gags, GagUngagAndCoveringGags)
{
    irc_user* a = net_user("loud", "x.bad.example");
    irc_user* b = net_user("louder", "y.bad.example");
    irc_user* o = net_user("operloud", "z.bad.example", "+o");
    net_user("calm", "good.example");

    // A new gag marks every user it matches, operators too (whose
    // messages the protocol layer lets through all the same).
    EXPECT_EQ(replies(boss, "gag *!*@*.bad.example 1h flooding"), strings{"Gagged *!*@*.bad.example, affecting 3 users."});
    EXPECT_TRUE(gagged(a) && gagged(b) && gagged(o));
    EXPECT_EQ(replies(boss, "gag loud!*@x.bad.example 0 again"), strings{"Gag loud!*@x.bad.example is redundant."});
    EXPECT_EQ(replies(boss, "gag loud!*@* 0 also"), strings{"Gagged loud!*@*, affecting 1 users."});
    EXPECT_EQ(replies(boss, "gag nomask 0 r"), strings{"nomask is an invalid IRC hostmask."});
    EXPECT_EQ(replies(boss, "gag x!*@* 99y r"), strings{"Invalid time span '99y'."});
    EXPECT_EQ(replies(boss, "gag nobody!*@* 0 r"), strings{"Gagged nobody!*@*."});

    // Ungagging one of two covering gags keeps loud gagged.
    EXPECT_EQ(replies(boss, "ungag *!*@*.BAD.example"), strings{"Could not find gag *!*@*.BAD.example."});
    EXPECT_EQ(replies(boss, "ungag *!*@*.bad.example"), strings{"Ungagged *!*@*.bad.example, affecting 2 users."});
    EXPECT_TRUE(gagged(a));
    EXPECT_FALSE(gagged(b) || gagged(o));
    EXPECT_EQ(replies(boss, "ungag nobody!*@*"), strings{"Ungagged nobody!*@*."});

    // A nick change is matched again.
    change_nick(a, "quiet", false);
    EXPECT_FALSE(gagged(a));
    change_nick(b, "loud", false);
    EXPECT_TRUE(gagged(b));
}

TEST_F(Gags, ExpiryAndStats)
{
    irc_user* a = net_user("temp", "t.example");
    EXPECT_EQ(replies(boss, "stats gags"), strings{"No gags have been set."});
    replies(boss, "gag temp!*@* 10m brief");
    replies(boss, "gag *!*@t.example 1h longer");
    strings table = replies(boss, "stats gags");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_NE(table[0].find("Mask"), std::string::npos);
    EXPECT_NE(table[1].find("*!*@t.example"), std::string::npos);   // newest first
    EXPECT_NE(table[1].find("1 hour"), std::string::npos);
    current_time += 601;
    timeq_run_due();
    EXPECT_EQ(count_gags(), 1u);
    EXPECT_TRUE(gagged(a));   // still covered by the longer gag
    current_time += 3600;
    timeq_run_due();
    EXPECT_EQ(count_gags(), 0u);
    EXPECT_FALSE(gagged(a));
}

// Gags on a plain host are filed by that host: a user connecting, and a
// new mask, must meet them exactly as a walk over every gag would, through
// the host in any case, the fake host and the address text.
TEST_F(Gags, FiledGagsMatchAndCoverLikeTheList)
{
    add_gag("*!*@Plain.Example", "o", "r", 0);
    add_gag("loud!*@named.example", "o", "r", 0);
    add_gag("*!*@10.9.8.7", "o", "r", 0);
    add_gag("*!*@cloak.example", "o", "r", 0);
    add_gag("*!*@*.wild.example", "o", "r", 0);
    struct U {
        const char* nick;
        const char* host;
        const char* address;
        const char* fake;
        bool gagged;
    } users[] = {
        {"u1", "plain.example", "10.0.0.1", "", true},       {"u2", "PLAIN.EXAMPLE", "10.0.0.2", "", true},
        {"u3", "plain.example.net", "10.0.0.3", "", false}, {"loud", "named.example", "10.0.0.4", "", true},
        {"quiet", "named.example", "10.0.0.5", "", false},  {"u4", "elsewhere", "10.9.8.7", "", true},
        {"u5", "elsewhere", "10.0.0.6", "cloak.example", true}, {"u6", "a.wild.example", "10.0.0.7", "", true},
        {"u7", "wild.example", "10.0.0.8", "", false},
    };
    for (const U& u : users) {
        ip_address a;
        ip_parse(a, nullptr, u.address);
        irc_user* x = AddUser(remote, u.nick, "id", u.host, "+i", "User", 1000, a, "");
        if (*u.fake)
            set_fake_host(x, u.fake, false);
        gag_check_user(x);
        EXPECT_EQ(gagged(x), u.gagged) << u.nick;
    }

    struct M {
        const char* mask;
        bool covered;
    } masks[] = {
        {"*!*@plain.example", true},  {"a!b@PLAIN.example", true},    {"*!*@plain.example.net", false},
        {"loud!x@named.example", true}, {"*!*@named.example", false},  {"*!*@x.wild.example", true},
        {"*!*@*.example", false},      {"*!*@p*.example", false},      {"*!*@10.9.8.7", true},
    };
    for (const M& m : masks)
        EXPECT_EQ(gag_covering(m.mask) != nullptr, m.covered) << m.mask;
}

// TRACE gag adds one gag per host found (none that a gag already covers)
// and marks the users of every host it gagged.
TEST_F(Gags, TraceGagsEachHostOnce)
{
    add_gag("*!*@old.example", "o", "r", 0);
    for (int i = 0; i < 6; ++i)
        net_user("bulk" + std::to_string(i), "h" + std::to_string(i % 3) + ".example");
    net_user("bulkold", "old.example");
    irc_user* bystander = net_user("other", "h1.example");
    EXPECT_EQ(replies(boss, "trace gag nick bulk*"), strings{"Found 7 matches."});
    EXPECT_EQ(count_gags(), 4u);
    for (irc_user* u : user_dict) {
        if (u->nick().starts_with("bulk")) {
            EXPECT_TRUE(gagged(u)) << u->nick();
        }
    }
    EXPECT_TRUE(gagged(bystander));   // same host as bulk1 and bulk4
    EXPECT_EQ(remove_gag("*!*@h1.example"), 3);
}

TEST_F(Gags, ProviderAndNewUsers)
{
    add_gag_func provider = get_gag_provider();
    ASSERT_NE(provider, nullptr);
    EXPECT_FALSE(provider(os_bot, "not a mask", current_time + 60, "r"));
    EXPECT_TRUE(provider(os_bot, "*!*@guess.example", current_time + 60, "Repeated password guessing."));
    EXPECT_TRUE(provider(os_bot, "*!*@guess.example", current_time + 60, "again"));
    EXPECT_EQ(count_gags(), 1u);
    EXPECT_TRUE(gagged(net_user("guesser", "guess.example")));
}

} // namespace
