// What the account service learns from the channel service: the channels
// an account information listing shows, the do-not-register line staff
// see, and support-channel membership for helping mode.
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

using strings = std::vector<std::string>;

class account_info : public chanserv_env {
protected:
    std::string chanserv_conf() const override { return "\"support_channel\" \"#help\";"; }

    void SetUp() override
    {
        chanserv_env::SetUp();
        owner = make_account("owner");
        me = user_of("me", owner);
        boss_acct = make_account("boss", 900);
        boss = user_of("boss", boss_acct, "+o");
        boss_acct->flags |= ACCOUNT_FLAG_HELPING;
    }

    // The lines of the listing that start with the prefix.
    static strings lines_with(const strings& all, std::string_view prefix)
    {
        strings out;
        for (const auto& l : all)
            if (l.starts_with(prefix))
                out.push_back(l);
        return out;
    }

    account* owner = nullptr;
    irc_user* me = nullptr;
    account* boss_acct = nullptr;
    irc_user* boss = nullptr;
};

TEST_F(account_info, lists_channels_and_shows_staff_the_do_not_register_entry)
{
    EXPECT_EQ(lines_with(say(me, "accountinfo"), "  Channel(s):"), strings{"  Channel(s): None"});

    registered("#one", owner);
    chan_registration* two = registered("#two", make_account("other"));
    add_chan_user_entry(two, owner, UL_OP, current_time, std::nullopt)->flags |= USER_SUSPENDED;
    add_chan_user_entry(registered("#three", boss_acct), owner, UL_PEON, current_time, std::nullopt);
    // Newest entry first; a suspended entry is marked.
    const strings channels{"  Channel(s): 100:#three -200:#two 500:#one"};
    strings own = say(me, "accountinfo");
    EXPECT_EQ(lines_with(own, "  Channel(s):"), channels);
    EXPECT_TRUE(lines_with(own, "  Do-not-register").empty());

    add_dnr("*owner", "boss", "keeps registering junk");
    add_dnr("#owner", "boss", "a channel entry, not the account's");
    strings staff = say(boss, "accountinfo *owner");
    EXPECT_EQ(lines_with(staff, "  Do-not-register"), strings{"  Do-not-register (by boss): keeps registering junk"});
    EXPECT_EQ(lines_with(staff, "  Channel(s):"), channels);
    // The account's own user is not staff: no do-not-register line.
    EXPECT_TRUE(lines_with(say(me, "accountinfo"), "  Do-not-register").empty());

    // A channel that goes takes its entry out of the listing.
    remove_registration(two, "test.");
    EXPECT_EQ(lines_with(say(me, "accountinfo"), "  Channel(s):"), strings{"  Channel(s): 100:#three 500:#one"});
}

TEST_F(account_info, helping_mode_needs_a_support_channel)
{
    EXPECT_EQ(say(boss, "oset *owner flags +hg"), strings{"FLAGS:        h"});
    EXPECT_FALSE(owner->has_flag(ACCOUNT_FLAG_HELPING));
    add_member(me, find_channel("#help"));
    EXPECT_EQ(say(boss, "oset *owner flags +g"), strings{"FLAGS:        hg"});
    EXPECT_TRUE(owner->has_flag(ACCOUNT_FLAG_HELPING));
}

// Joining a registered support channel puts a support helper in helping
// mode; another registered channel, or a user who is no helper, does not.
TEST_F(account_info, joining_a_support_channel_starts_helping)
{
    account* plain = make_account("plain");
    irc_user* other = user_of("other", plain);
    owner->flags |= ACCOUNT_FLAG_SUPPORT_HELPER;
    registered("#help", boss_acct);
    chan_registration* elsewhere = registered("#elsewhere", boss_acct);
    add_chan_user_entry(elsewhere, owner, 300, current_time, std::nullopt);

    add_member(me, find_channel("#elsewhere"));
    add_member(other, find_channel("#help"));
    EXPECT_FALSE(owner->has_flag(ACCOUNT_FLAG_HELPING));
    EXPECT_FALSE(plain->has_flag(ACCOUNT_FLAG_HELPING));
    add_member(me, find_channel("#help"));
    EXPECT_TRUE(owner->has_flag(ACCOUNT_FLAG_HELPING));
}

} // namespace
} // namespace chanserv_test
