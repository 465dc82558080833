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

    EXPECT_EQ(replies(boss, "gag *!*@*.bad.example 1h flooding"), strings{"Gagged *!*@*.bad.example, affecting 2 users."});
    EXPECT_TRUE(gagged(a) && gagged(b));
    EXPECT_FALSE(gagged(o));   // operators are never gagged
    EXPECT_EQ(replies(boss, "gag loud!*@x.bad.example 0 again"), strings{"Gag loud!*@x.bad.example is redundant."});
    EXPECT_EQ(replies(boss, "gag loud!*@* 0 also"), strings{"Gagged loud!*@*, affecting 1 users."});
    EXPECT_EQ(replies(boss, "gag nomask 0 r"), strings{"nomask is an invalid IRC hostmask."});
    EXPECT_EQ(replies(boss, "gag x!*@* 99y r"), strings{"Invalid time span '99y'."});
    EXPECT_EQ(replies(boss, "gag nobody!*@* 0 r"), strings{"Gagged nobody!*@*."});

    // Ungagging one of two covering gags keeps loud gagged.
    EXPECT_EQ(replies(boss, "ungag *!*@*.BAD.example"), strings{"Could not find gag *!*@*.BAD.example."});
    EXPECT_EQ(replies(boss, "ungag *!*@*.bad.example"), strings{"Ungagged *!*@*.bad.example, affecting 1 users."});
    EXPECT_TRUE(gagged(a));
    EXPECT_FALSE(gagged(b));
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
