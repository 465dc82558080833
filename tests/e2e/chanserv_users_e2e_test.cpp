// Access lists and channel settings end to end: a real vorn with its
// default ChanServ bindings (the level aliases included) builds, shows,
// trims and suspends a user list, changes settings and resets a suspended
// channel's, loses a registration with its last entry, and finds all of it
// again after a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "chanserv" { "nick" "ChanServ"; };
};
)";

// guest has no account, and dave has none of his nicks listed. erin is the only account with flag
// "f", and the user listing later marks her "Vacation". old exists only to be trimmed.
const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; "nicks" ("alice"); };
"carol" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "999"; "flags" "g"; };
"bobacct" { "id" "3"; "passwd" "x"; "register" "1000"; "nicks" ("bob"); };
"dave" { "id" "4"; "passwd" "x"; "register" "1000"; };
"erin" { "id" "5"; "passwd" "x"; "register" "1000"; "flags" "f"; };
"old" { "id" "6"; "passwd" "x"; "register" "1000"; };
)";

// #solo has a single user, so deleting alice from it takes away the whole registration.
const char* const chanserv_db = R"(
"channels" {
    "#room" { "registered" "1000"; "registrar" "carol"; "visited" "2000000000";
              "users" { "alice" { "level" "500"; "seen" "1000"; }; "old" { "level" "150"; "seen" "1000"; }; }; };
    "#solo" { "registered" "1000"; "registrar" "carol"; "visited" "2000000000";
              "users" { "alice" { "level" "500"; "seen" "1000"; }; }; };
};
)";

using lines = std::vector<std::string>;

// Removes the bold (\x02) and underline (\x1f) control characters, so replies compare as plain
// text.
std::vector<std::string> plain(std::vector<std::string> l)
{
    for (auto& s : l)
        std::erase_if(s, [](char c) { return c == '\x02' || c == '\x1f'; });
    return l;
}

class chanserv_users_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        hub->write_file("chanserv.db", chanserv_db);
        start();
    }

    // The middle NICK field gives each user's account id, with 0 for guest, who has none. dave is
    // introduced but stays out of #room, which the users listing shows as "Never".
    void start()
    {
        std::string h = hub_options{}.hub_name;
        hub->start();
        ASSERT_TRUE(hub->accept_link({
            ":" + h + " SERVER leaf.test 2 :Leaf server",
            "NICK alice 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice",
            "NICK bob 2 1001 +i bob bob.example leaf.test 3 2130706434 :Bob",
            "NICK carol 1 1002 +o carol carol.example " + h + " 2 2130706435 :Carol",
            "NICK dave 1 1003 +i dave dave.example " + h + " 4 2130706436 :Dave",
            "NICK guest 1 1004 +i guest guest.example " + h + " 0 2130706437 :Guest",
            ":" + h + " SJOIN 900 #room +nt :@alice bob guest",
        })) << hub->output();
    }

    lines ask(const std::string& from, const std::string& text)
    {
        return plain(hub->answers(":" + from + " PRIVMSG ChanServ :" + text, ":ChanServ NOTICE " + from + " :"));
    }

    bool sent(std::string_view a, std::string_view b = "") const
    {
        for (const auto& l : hub->received())
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos)
                return true;
        return false;
    }

    // A clean SIGQUIT exit must come first, so the file that is read holds everything written at
    // shutdown.
    std::string stop_and_read_db()
    {
        hub->signal(SIGQUIT);
        EXPECT_EQ(hub->wait_exit(), 0) << hub->output();
        return hub->read_file("chanserv.db");
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(chanserv_users_e2e, user_list_built_shown_trimmed_and_kept)
{
    // Built with the level aliases.
    EXPECT_EQ(ask("alice", "addmaster #room bob"), lines{"Added bobacct to the #room user list with access 300."});
    EXPECT_EQ(ask("alice", "addop #room dave"), lines{"Added dave to the #room user list with access 200."});
    EXPECT_EQ(ask("bob", "addpeon #room *erin"), lines{"Added erin to the #room user list with access 100."});
    EXPECT_EQ(ask("bob", "addmaster #room *old"), lines{"You cannot give users access greater than or equal to your own."});
    EXPECT_EQ(ask("bob", "addpeon #room guest"), lines{"guest must first authenticate with NickServ."});
    EXPECT_EQ(ask("bob", "deluser #room alice"), lines{"alice outranks you (command has no effect)."});
    EXPECT_EQ(ask("bob", "clvl #room dave 250"), lines{"dave now has access 250 in #room."});
    // delop only removes someone at exactly op level; after clvl to 250, dave does not qualify.
    EXPECT_EQ(ask("bob", "delop #room dave"), lines{"dave has access 250, not op."});

    // Shown: bob is here, the others are not.
    auto users = ask("dave", "users #room");
    // One header, one column heading, then the five entries by level: alice 500, bobacct 300, dave
    // 250, old 150, erin 100.
    ASSERT_EQ(users.size(), 7u) << ::testing::PrintToString(users);
    EXPECT_EQ(users[0], "#room users from level 1 to 500:");
    EXPECT_TRUE(users[1].starts_with("Access")) << users[1];
    EXPECT_TRUE(users[2].starts_with("500") && users[2].find("alice") != std::string::npos) << users[2];
    EXPECT_TRUE(users[3].find("bobacct") != std::string::npos && users[3].find("Here") != std::string::npos) << users[3];
    EXPECT_TRUE(users[4].find("dave") != std::string::npos && users[4].find("Never") != std::string::npos) << users[4];
    EXPECT_TRUE(users[6].find("erin") != std::string::npos && users[6].find("Vacation") != std::string::npos) << users[6];

    // Op, voice and invite through the list.
    EXPECT_EQ(ask("dave", "op #room guest"), (lines{"You may not op users who lack op or greater access.",
                                                    "ChanServ could not process some of the nicks you provided."}));
    // bob, at 300, may voice guest, who has no entry; dave could not op guest, as the line before
    // shows.
    EXPECT_EQ(ask("bob", "voice #room guest"), lines{"Voiced users in #room."});
    EXPECT_TRUE(sent(":ChanServ MODE #room ", "+v guest"));
    EXPECT_EQ(ask("alice", "op #room guest"), lines{"Opped users in #room."});
    EXPECT_TRUE(sent(":ChanServ MODE #room ", "+o guest"));
    // guest has no entry and no account, so the refusal is about access, not the target.
    EXPECT_EQ(ask("guest", "deop #room alice"), lines{"You lack access to #room."});
    EXPECT_EQ(ask("bob", "deop #room alice"), (lines{"That user is protected.",
                                                     "ChanServ could not process some of the nicks you provided."}));
    EXPECT_EQ(ask("bob", "invite #room dave Meeting"), lines{"Invited dave to join #room."});
    EXPECT_TRUE(sent(":ChanServ NOTICE dave :", "invites you to join #room: Meeting"));
    EXPECT_TRUE(sent(":ChanServ INVITE dave #room"));

    // Entries suspended and restored.
    EXPECT_EQ(ask("bob", "suspend #room dave"), lines{"dave's access to #room has been suspended."});
    // access reports the level first and the suspension second.
    EXPECT_EQ(ask("alice", "access #room dave"),
              (lines{"dave (dave) has access 250 in #room.", "dave's access to #room has been suspended."}));
    EXPECT_EQ(ask("bob", "unsuspend #room *dave"), lines{"dave's access to #room has been restored."});
    // carol has no entry in #room; the override is what the second line reports.
    EXPECT_EQ(ask("carol", "access #room carol"),
              (lines{"carol is a megalomaniacal power hungry tyrant (IRCOp).",
                     "carol (carol) lacks access to #room but has security override enabled."}));

    // Trimmed by level range and by inactivity: "old" (150, seen long ago)
    // goes; erin is on vacation until "vacation" is given; dave was never
    // seen; bob is here.
    EXPECT_EQ(ask("alice", "trim #room 100-199 1d"),
              lines{"Trimmed 1 users with access from 100 to 199 from the #room user list who were inactive for at least 1 day."});
    // The second trim uses the "users" range of 1 to 499 and removes dave, never seen. The third
    // adds "vacation" and also catches erin. dave is then added back at 200.
    EXPECT_EQ(ask("alice", "trim #room users 1d"),
              lines{"Trimmed 1 users with access from 1 to 499 from the #room user list who were inactive for at least 1 day."});
    EXPECT_EQ(ask("alice", "trim #room users 1d vacation"),
              lines{"Trimmed 1 users with access from 1 to 499 from the #room user list who were inactive for at least 1 day."});
    EXPECT_EQ(ask("alice", "adduser #room *dave 200"), lines{"Added dave to the #room user list with access 200."});
    // This info line is what "access" later prints after the restart as "[dave] Hi all".
    EXPECT_EQ(ask("dave", "uset #room info Hi all"), lines{"Info         Hi all"});

    // Deleting the last entry removes the registration.
    EXPECT_EQ(ask("carol", "deluser #solo *alice"), lines{"Deleted alice (with access 500) from the #solo user list."});
    // Removing #solo's last entry makes ChanServ leave with this reason; the channel then no
    // longer exists.
    EXPECT_TRUE(sent(":ChanServ PART #solo :#solo lost all users."));
    EXPECT_EQ(ask("alice", "users #solo"), lines{"You must provide the name of a channel that exists."});

    // Everything survives a restart.
    std::string db = stop_and_read_db();
    EXPECT_EQ(db.find("#solo"), std::string::npos) << db;
    // bobacct's 300 must be in the file written at exit.
    EXPECT_NE(db.find("\"bobacct\" { \"level\" \"300\";"), std::string::npos) << db;
    start();
    // After the restart, both the level and the info line come back from the database.
    EXPECT_EQ(ask("alice", "access #room *dave"), (lines{"dave has access 200 in #room.", "[dave] Hi all"}));
    EXPECT_EQ(ask("dave", "access #room"), (lines{"dave (dave) has access 200 in #room.", "[dave] Hi all"}));
    // Three lines for the ops of #room.
    EXPECT_EQ(ask("alice", "olist #room").size(), 3u);
}

TEST_F(chanserv_users_e2e, settings_shown_changed_reset_and_kept)
{
    auto all = ask("alice", "set #room");
    // One header plus 22 option lines, with NoDelete last.
    ASSERT_EQ(all.size(), 23u) << ::testing::PrintToString(all);
    EXPECT_EQ(all[0], "Channel Options:");
    EXPECT_EQ(all[22], "NoDelete     Off");

    // Each kind of option changed, and one refused value each.
    struct row {
        // The command sent as alice.
        const char* text;
        // Only the first reply line is compared, since some refusals, such as the "protect 9" one,
        // go on to list choices.
        const char* reply;
    } rows[] = {
        {"set #room defaulttopic Welcome to the room", "DefaultTopic Welcome to the room"},
        {"set #room topicmask Welcome*", "TopicMask    Welcome*"},
        {"set #room greeting Hello", "Greeting     Hello"},
        {"set #room usergreeting Hello again", "UserGreeting Hello again"},
        {"set #room modes +k", "+k is an invalid mode lock."},
        {"set #room modes +ntsk secret", "Modes        -p+stnk secret"},
        {"set #room setters 501", "You cannot change Setters to above your level."},
        {"set #room setters 300", "Setters      300"},
        {"set #room givevoice 300", "You cannot change GiveVoice to above GiveOps (200)."},
        {"set #room giveops 250", "GiveOps      250"},
        {"set #room protect 9", "9 is not a valid choice.  Choose one:"},
        {"set #room toys 1", "Toys         1 - Toys will only reply privately."},
        {"set #room dynlimit perhaps", "perhaps is an invalid binary value."},
        {"set #room dynlimit on", "DynLimit     On"},
        {"set #room nodelete on", "nodelete is a privileged setting."},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ask("alice", r.text).front(), r.reply) << r.text;
    // Setting the default topic also makes ChanServ set it on the channel.
    EXPECT_TRUE(sent(":ChanServ TOPIC #room ", ":Welcome to the room"));
    // The new mode lock is applied at once, along with its key.
    EXPECT_TRUE(sent(":ChanServ MODE #room ", "secret"));

    // "set defaults" on a suspended channel keeps it suspended (and clears
    // NoDelete, which staff set meanwhile).
    EXPECT_EQ(ask("carol", "csuspend #room 0 cleaning up"), lines{"ChanServ access to #room has been temporarily suspended."});
    // NoDelete is refused to alice as privileged, but carol may set it.
    EXPECT_EQ(ask("carol", "set #room nodelete on"), lines{"NoDelete     On"});
    auto confirm = ask("carol", "set #room defaults");
    ASSERT_EQ(confirm.size(), 1u);
    // The code is read from the reply's last ten characters: eight for the code and two closing
    // characters after it.
    std::string code = confirm[0].substr(confirm[0].size() - 10, 8);
    EXPECT_EQ(ask("carol", "set #room defaults " + code), lines{"All settings for #room have been reset to default values."});
    // The reset returns GiveOps to 200 but leaves the greeting "Hello" in place.
    EXPECT_EQ(ask("carol", "set #room giveops"), lines{"GiveOps      200"});
    EXPECT_EQ(ask("carol", "set #room greeting"), lines{"Greeting     Hello"});
    EXPECT_EQ(ask("carol", "cunsuspend #room"), lines{"ChanServ access to #room has been restored."});
    EXPECT_EQ(ask("alice", "set #room toys 0"), lines{"Toys         0 - Toys are completely disabled."});

    stop_and_read_db();
    start();
    EXPECT_EQ(ask("alice", "set #room toys"), lines{"Toys         0 - Toys are completely disabled."});
    EXPECT_EQ(ask("alice", "set #room defaulttopic"), lines{"DefaultTopic Welcome to the room"});
    // The NoDelete cleared by the reset stays cleared after the restart.
    EXPECT_EQ(ask("alice", "set #room nodelete"), lines{"NoDelete     Off"});
}

} // namespace
