// Channel notes and the information commands end to end: note types and
// notes made through the hub survive a restart of the daemon, and "info"
// and "seen" answer owners and staff from the reloaded records.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// No ChanServ options are given, so note types and channel settings start from the daemon's
// defaults.
const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "chanserv" { "nick" "ChanServ"; };
};
)";

const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; "nicks" ("alice"); };
"bobacct" { "id" "3"; "passwd" "x"; "register" "1000"; "nicks" ("bob"); };
"carol" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "999"; "flags" "g"; };
)";

// bobacct's "seen" of 0 is the stored value; the test later joins bob, so "seen" reports him as
// present instead.
const char* const chanserv_db = R"(
"channels" {
    "#room" { "registered" "1000"; "registrar" "carol"; "visited" "2000000000";
              "users" { "alice" { "level" "500"; "seen" "1000"; }; "bobacct" { "level" "300"; "seen" "0"; }; }; };
};
)";

using lines = std::vector<std::string>;

class chanserv_notes_e2e : public ::testing::Test {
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

    // Kept apart from SetUp so the test can restart the daemon on the files it wrote. This burst
    // joins nobody to #room.
    void start()
    {
        std::string h = "hub.test";
        hub->start();
        ASSERT_TRUE(hub->accept_link({
            ":" + h + " SERVER leaf.test 2 :Leaf server",
            "NICK alice 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice",
            "NICK bob 2 1001 +i bob bob.example leaf.test 3 2130706434 :Bob",
            "NICK carol 1 1002 +o carol carol.example " + h + " 2 2130706435 :Carol",
        })) << hub->output();
    }

    lines ask(const std::string& from, const std::string& text)
    {
        return hub->answers(":" + from + " PRIVMSG ChanServ :" + text, ":ChanServ NOTICE " + from + " :");
    }

    // Unlike the substring checks in the other suites, this needs an exact, whole-line match.
    static bool has(const lines& l, const std::string& text)
    {
        return std::find(l.begin(), l.end(), text) != l.end();
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(chanserv_notes_e2e, notes_survive_restart_and_info_and_seen_answer)
{
    EXPECT_EQ(ask("carol", "createnote url channel master all 100"), lines{"Note type url created."});
    EXPECT_EQ(ask("carol", "createnote watch privileged 100 privileged 30"), lines{"Note type watch created."});
    // Only the length changes from the line before, and 451 falls outside the 20–450 range the
    // reply states.
    EXPECT_EQ(ask("carol", "createnote watch privileged 100 privileged 451"),
              lines{"451 is not a valid maximum length (must be between 20 and 450 inclusive)."});
    EXPECT_EQ(ask("alice", "note #room url http://room.example/"), lines{"Note url set in channel #room."});
    // bob's note replaces alice's. The reply quotes the old text and names its setter by account.
    EXPECT_EQ(ask("bob", "note #room url http://room.example/bob"),
              (lines{"Replaced old url note on #room (set by alice): http://room.example/",
                     "Note url set in channel #room."}));
    // The text is longer than the 30 characters set for watch, so it is stored cut to "keep an eye
    // on this one, it fl", exactly 30 characters.
    EXPECT_EQ(ask("carol", "note #room watch keep an eye on this one, it floods a lot"),
              lines{"Note watch set in channel #room."});
    // A user without the access "watch" needs is told the type does not exist, rather than that it
    // is restricted.
    EXPECT_EQ(ask("alice", "note #room watch"), lines{"Note type watch does not exist."});

    // SIGQUIT must lead to a clean exit so the database, including the new note type, has been
    // written before it is read.
    hub->signal(SIGQUIT);
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    std::string db = hub->read_file("chanserv.db");
    EXPECT_NE(db.find("\"watch\" { \"ruvuzo_access\" \"100\"; \"visibility\" \"privileged\"; \"max_length\" \"30\"; };"),
              std::string::npos) << db;

    start();
    // bob joins #room after the restart, so "seen" reports bobacct as present and "info" counts
    // both users.
    hub->send(":bob SJOIN 900 #room + :bob");
    // sync waits until the daemon has handled the join before any question is asked.
    ASSERT_TRUE(hub->sync());
    EXPECT_EQ(ask("alice", "note #room"),
              (lines{"Notes for #room:", "url (set by bobacct): http://room.example/bob", "End of notes for #room."}));
    EXPECT_EQ(ask("carol", "note #room watch"), lines{"watch (set by carol): keep an eye on this one, it fl"});

    // Info as owner: lock, notes, counts, registrar; no privileged note.
    auto owner = ask("alice", "info #room");
    EXPECT_EQ(owner.front(), "#room Information:");
    EXPECT_TRUE(has(owner, "Mode Lock:           None")) << ::testing::PrintToString(owner);
    EXPECT_TRUE(has(owner, "url:                 http://room.example/bob")) << ::testing::PrintToString(owner);
    EXPECT_TRUE(has(owner, "Owner:               alice")) << ::testing::PrintToString(owner);
    EXPECT_TRUE(has(owner, "Total User Count:    2")) << ::testing::PrintToString(owner);
    EXPECT_TRUE(has(owner, "Registrar:           carol")) << ::testing::PrintToString(owner);
    // An owner's view must neither show the privileged note nor the registration time.
    for (const auto& l : owner) {
        EXPECT_EQ(l.find("keep an eye"), std::string::npos) << l;
        EXPECT_FALSE(l.starts_with("Registered:")) << l;
    }
    // Info as staff: the privileged note and the registration time too.
    auto staff = ask("carol", "info #room");
    EXPECT_TRUE(has(staff, "watch:               keep an eye on this one, it fl")) << ::testing::PrintToString(staff);
    // Staff get a "Registered:" line, whose date is not checked.
    bool registered = false;
    for (const auto& l : staff)
        registered |= l.starts_with("Registered:          ");
    EXPECT_TRUE(registered) << ::testing::PrintToString(staff);

    // Seen: present, stored, never.
    EXPECT_EQ(ask("alice", "seen #room bobacct"), lines{"bobacct is in the channel right now."});
    auto alice = ask("bob", "seen #room alice");
    ASSERT_EQ(alice.size(), 1u);
    EXPECT_TRUE(alice[0].starts_with("alice was last seen in #room ")) << alice[0];
    // carol has no entry in #room, so "seen" reports missing access rather than a time.
    EXPECT_EQ(ask("bob", "seen #room carol"), lines{"carol lacks access to #room."});

    hub->signal(SIGQUIT);
    EXPECT_EQ(hub->wait_exit(), 0) << hub->output();
}

} // namespace
