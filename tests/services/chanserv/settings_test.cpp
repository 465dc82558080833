// The channel settings in process: the list "set" shows, who may change
// each kind of option and to what, the letter choices, greetings, the mode
// lock, the privileged NoDelete and "set defaults".
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

using lines = std::vector<std::string>;

class settings : public chanserv_env {
protected:
    void SetUp() override
    {
        chanserv_env::SetUp();
        account* owner = make_account("owner");
        reg = registered("#room", owner);
        o = user_of("o", owner);
        // Adds a coowner (400) and a master (300), each stamped as seen now and with a logged-in
        // nick of its name plus "nick".
        for (auto [name, level] : {std::pair{"co", 400}, {"ma", 300}}) {
            account* a = make_account(name);
            add_chan_user_entry(reg, a, unsigned(level), current_time, std::nullopt);
            users[name] = user_of(std::string(name) + "nick", a);
        }
    }

    lines run(irc_user* u, std::string_view text) { return ask_plain(u, text); }

    chan_registration* reg = nullptr;
    irc_user* o = nullptr;
    std::map<std::string, irc_user*> users;
};

TEST_F(settings, the_list_shows_the_defaults_in_order)
{
    // A master at 300 may view every option, listed in this fixed order with the default values.
    EXPECT_EQ(run(users["ma"], "set #room"), (lines{
        "Channel Options:",
        "DefaultTopic None",
        "TopicMask    None",
        "Greeting     None",
        "UserGreeting None",
        "Modes        None",
        "PubCmd       0",
        "InviteMe     1",
        "UserInfo     1",
        "GiveVoice    100",
        "GiveOps      200",
        "EnfOps       300",
        "EnfModes     200",
        "EnfTopic     200",
        "TopicSnarf   501",
        "Setters      400",
        "CTCPUsers    0",
        "CTCPReaction 2 - Short timed ban on disallowed CTCPs",
        "Protect      2 - Users will be protected from those of lower access.",
        "Toys         2 - Toys will reply publicly.",
        "TopicRefresh 0 - Never refresh topic.",
        "DynLimit     Off",
        "NoDelete     Off",
    }));
    EXPECT_EQ(run(users["ma"], "set #room colour"), lines{"colour is not a valid set option."});
}

TEST_F(settings, level_options_limits_and_privileges)
{
    // Rows run in order on one registration, so later rows depend on earlier ones; "o" is not a
    // key of users and falls back to the owner.
    struct row {
        const char* who;
        const char* text;
        const char* reply;
    } rows[] = {
        {"ma", "set #room giveops", "GiveOps      200"},
        {"ma", "set #room giveops 300", "You lack sufficient access to use this command."},
        {"co", "set #room setters 401", "You cannot change any setting to above your level."},
        {"co", "set #room enfops 400", "EnfOps       400"},
        {"co", "set #room enfops bogus", "bogus is an invalid access level."},
        {"co", "set #room enfops 502", "502 is an invalid access level."},
        {"co", "set #room enfops 0", "EnfOps       0"},
        {"o", "set #room setters 501", "You cannot change Setters to above your level."},
        {"o", "set #room topicsnarf 501", "TopicSnarf   501"},
        {"o", "set #room enftopic 501", "EnfTopic     501"},
        {"co", "set #room enftopic 300", "That setting is above your current level, so you cannot change it."},
        {"o", "set #room givevoice 300", "You cannot change GiveVoice to above GiveOps (200)."},
        {"o", "set #room giveops peon", "GiveOps      100"},
        {"o", "set #room giveops 0", "You cannot change GiveOps to below GiveVoice (100)."},
        {"o", "set #room setters master", "Setters      300"},
        {"ma", "set #room userinfo 2", "UserInfo     2"},
    };
    // Notable cases: co may set enfops to its own 400 but not setters to 401. The owner may take
    // topicsnarf and enftopic to 501 but not setters, after which co cannot touch enftopic.
    // GiveVoice may not exceed GiveOps, nor GiveOps drop below GiveVoice. Setters falls to 300
    // before ma's userinfo row, which is why ma may change it.
    for (const auto& r : rows)
        EXPECT_EQ(run(users.count(r.who) ? users[r.who] : o, r.text), lines{r.reply}) << r.who << ": " << r.text;
    // GiveOps ended at 100 through the name "peon", and EnfTopic kept the 501 no one lower could
    // change.
    EXPECT_EQ(reg->levels[LVL_GIVE_OPS], 100);
    EXPECT_EQ(reg->levels[LVL_ENFTOPIC], 501);
}

TEST_F(settings, letters_texts_modes_and_switches)
{
    EXPECT_EQ(run(o, "set #room protect 4"), (lines{
        "4 is not a valid choice.  Choose one:",
        "Protect      0 - Non-users and users will be protected from those of equal or lower access.",
        "Protect      1 - Users will be protected from those of equal or lower access.",
        "Protect      2 - Users will be protected from those of lower access.",
        "Protect      3 - No users will be protected.",
    }));
    EXPECT_EQ(run(o, "set #room protect 3"), lines{"Protect      3 - No users will be protected."});
    // Choice 3 is stored as the letter 'n', not as the digit.
    EXPECT_EQ(reg->choices[CH_PROTECT], 'n');
    // The non-number "x" is reported as choice 0.
    EXPECT_EQ(run(o, "set #room toys x").front(), "0 is not a valid choice.  Choose one:");
    EXPECT_EQ(run(o, "set #room topicrefresh 4"), lines{"TopicRefresh 4 - Refresh every 24 hours."});
    EXPECT_EQ(reg->choices[CH_TOPICREFRESH], '4');
    reg->choices[CH_CTCPREACTION] = 'z';   // a stored letter that is no choice shows the default
    EXPECT_EQ(run(o, "set #room ctcpreaction"), lines{"CTCPReaction 2 - Short timed ban on disallowed CTCPs"});

    // 200 characters is accepted and 201 refused, with the length quoted in the reply.
    std::string greeting(200, 'g');
    EXPECT_EQ(run(o, "set #room greeting " + greeting), lines{"Greeting     " + greeting});
    EXPECT_EQ(run(o, "set #room greeting " + greeting + "g"),
              lines{"Your greeting (201 characters) must be shorter than 200 characters."});
    // "*" clears the text back to None.
    EXPECT_EQ(run(o, "set #room greeting *"), lines{"Greeting     None"});
    EXPECT_EQ(run(o, "set #room usergreeting Welcome back"), lines{"UserGreeting Welcome back"});

    // A mask set without a default topic only warns. A topic not matching the mask warns too, yet
    // still sets both the default topic and the live channel topic.
    EXPECT_EQ(run(o, "set #room topicmask Welcome*"),
              (lines{"Warning: #room does not have a default topic, but you just set the topic mask.", "TopicMask    Welcome*"}));
    EXPECT_EQ(run(o, "set #room topic Go away"),
              (lines{"Warning: The default topic for #room does not match the topic mask; changing it anyway.",
                     "DefaultTopic Go away"}));
    EXPECT_EQ(reg->channel->topic, "Go away");
    EXPECT_EQ(run(users["ma"], "set #room defaulttopic x"), lines{"You lack sufficient access to use this command."});

    // A key lock without a key and "r" with either sign are refused. A valid lock reads back with
    // "-p" added and the letters reordered.
    EXPECT_EQ(run(o, "set #room modes +k"), lines{"+k is an invalid mode lock."});
    EXPECT_EQ(run(o, "set #room modes +r"), lines{"+r is an invalid mode lock."});
    EXPECT_EQ(run(o, "set #room modes -r"), lines{"-r is an invalid mode lock."});
    EXPECT_EQ(run(o, "set #room modes +sntk key"), lines{"Modes        -p+stnk key"});
    EXPECT_EQ(run(o, "set #room modes *"), lines{"Modes        None"});

    EXPECT_EQ(run(o, "set #room dynlimit maybe"), lines{"maybe is an invalid binary value."});
    // Binary values are read without regard to case.
    EXPECT_EQ(run(o, "set #room dynlimit ON"), lines{"DynLimit     On"});
    EXPECT_EQ(run(o, "set #room nodelete on"), lines{"nodelete is a privileged setting."});
    // NoDelete is refused to the owner but accepted from a level-1 helping account whose user has
    // mode +o.
    account* staff = make_account("staff", 1);
    staff->flags |= ACCOUNT_FLAG_HELPING;
    irc_user* s = user_of("s", staff, "+o");
    EXPECT_EQ(run(s, "set #room nodelete 1"), lines{"NoDelete     On"});
    // Both flags set earlier are held together.
    EXPECT_TRUE(reg->has(CHANNEL_NODELETE | CHANNEL_DYNLIMIT));
}

TEST_F(settings, defaults_keep_texts_and_the_suspension)
{
    // These changes give the reset something to undo and a greeting it must keep.
    run(o, "set #room giveops 300");
    run(o, "set #room greeting hi");
    run(o, "set #room protect 0");
    run(o, "set #room dynlimit on");
    // co's 400 is below the 500 needed to reset.
    EXPECT_EQ(run(users["co"], "set #room defaults"), lines{"You must have access 500 in #room to reset it to the default options."});
    auto confirm = run(o, "set #room defaults");
    ASSERT_EQ(confirm.size(), 1u);
    const std::string prefix = "To reset #room's settings to the defaults, you must use 'set defaults ";
    ASSERT_TRUE(confirm[0].starts_with(prefix)) << confirm[0];
    // The code is the eight characters following the prefix.
    std::string code = confirm[0].substr(prefix.size(), 8);
    // A wrong code only repeats the same prompt.
    EXPECT_EQ(run(o, "set #room defaults nope"), confirm);

    // Staff reset a suspended NoDelete channel: it stays suspended. A
    // helping staff member's code is the one of his account in this
    // channel (he has no entry of his own).
    reg->flags |= CHANNEL_NODELETE | CHANNEL_SUSPENDED;
    // OFFCHANNEL is cleared here so the reset can be seen to restore it.
    reg->flags &= ~CHANNEL_OFFCHANNEL;
    account* staff = make_account("staff", 1);
    staff->flags |= ACCOUNT_FLAG_HELPING;
    irc_user* s = user_of("s", staff);
    auto staff_confirm = run(s, "set #room defaults");
    ASSERT_EQ(staff_confirm.size(), 1u);
    std::string staff_code = staff_confirm[0].substr(prefix.size(), 8);
    // The staff member's code differs from the owner's for the same channel.
    EXPECT_NE(staff_code, code);
    EXPECT_EQ(run(s, "set #room defaults " + staff_code), lines{"All settings for #room have been reset to default values."});
    // After the reset, NoDelete and DynLimit are gone, the suspension stays and OFFCHANNEL is
    // back.
    EXPECT_EQ(reg->flags, CHANNEL_OFFCHANNEL | CHANNEL_SUSPENDED);
    EXPECT_EQ(reg->levels[LVL_GIVE_OPS], 200);
    EXPECT_EQ(reg->choices[CH_PROTECT], 'l');
    // The greeting survives while levels, choices and modes return to their defaults.
    ASSERT_TRUE(reg->greeting);
    EXPECT_EQ(*reg->greeting, "hi");
    EXPECT_EQ(format_channel_modes(reg->modes), format_channel_modes(cs_conf().default_modes));
}

} // namespace
} // namespace chanserv_test
