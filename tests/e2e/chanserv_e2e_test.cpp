// The channel service end to end: a real vorn process loads its account
// and channel databases, users arrive stamped with their accounts in the
// hub's burst, and the registration lifecycle runs through the fixture's
// hub; the databases are written back at the end.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e/hub_fixture.h"
#include "support/time_limit.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Only the ChanServ expiry delay is set here. A one-day "chan_expire_delay" against the stored
// "visited" stamps (1000 for #stale, 2000000000 for #src and #dst) is why the later "expire" call
// removes exactly one channel.
const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "chanserv" { "nick" "ChanServ"; "chan_expire_delay" "1d"; };
};
)";

// The middle field of each NICK line in the burst matches these ids (alice 1, bob 3 for bobacct,
// carol 2), so bob acts as bobacct. carol, with "g" and a "ruvuzo_level" of 999, passes the
// security-override check that alice fails.
const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; "nicks" ("alice"); };
"bobacct" { "id" "3"; "passwd" "x"; "register" "1000"; "nicks" ("bob"); };
"carol" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "999"; "flags" "g"; };
)";

// #src and #dst share both users, but bobacct is stronger in #dst (400 against 300). #dst's
// permanent ban *!*@*.example covers #src's timed *!*@host.example. The merge checks at the end
// depend on both facts.
const char* const chanserv_db = R"(
"channels" {
    "#src" { "registered" "1000"; "registrar" "carol"; "visited" "2000000000";
             "users" { "alice" { "level" "500"; "seen" "1000"; }; "bobacct" { "level" "300"; "seen" "1000"; }; };
             "bans" { "*!*@host.example" { "set" "1000"; "expires" "4000000000"; "owner" "alice"; "reason" "timed"; }; }; };
    "#dst" { "registered" "2000"; "registrar" "carol"; "visited" "2000000000";
             "users" { "alice" { "level" "500"; "seen" "1000"; }; "bobacct" { "level" "400"; "seen" "1000"; }; };
             "bans" { "*!*@*.example" { "set" "1000"; "owner" "alice"; "reason" "perm"; }; }; };
    "#stale" { "registered" "1000"; "registrar" "carol"; "visited" "1000";
               "users" { "alice" { "level" "500"; "seen" "1000"; }; }; };
};
)";

class chanserv_e2e : public ::testing::Test {
protected:
    // The config and both databases must be written before start(), because the daemon loads them
    // when it starts. #taken is only joined on the network, by dan; it is not registered, so it
    // can serve as a move target.
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        hub->write_file("chanserv.db", chanserv_db);
        std::string h = o.hub_name;
        hub->start();
        // accept_link feeds this burst and fails if the link is not accepted. The fixture's output
        // is printed so a failed start can be diagnosed.
        ASSERT_TRUE(hub->accept_link({
            ":" + h + " SERVER leaf.test 2 :Leaf server",
            "NICK alice 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice",
            "NICK bob 2 1001 +i bob bob.example leaf.test 3 2130706434 :Bob",
            "NICK carol 1 1002 +o carol carol.example " + h + " 2 2130706435 :Carol",
            ":" + h + " SJOIN 900 #taken +nt :@dan",
        })) << hub->output();
    }

    // Sends the text to ChanServ as the given nick and returns only the NOTICE replies addressed
    // back to that nick. The expectations compare these replies without the ":ChanServ NOTICE nick
    // :" prefix.
    std::vector<std::string> ask(const std::string& from, const std::string& text)
    {
        return hub->answers(":" + from + " PRIVMSG ChanServ :" + text, ":ChanServ NOTICE " + from + " :");
    }

    // Whether vorn sent a line containing both texts so far.
    bool sent(std::string_view a, std::string_view b = "") const
    {
        // Scans everything received since start, so a line from an earlier step also counts. With
        // b left empty, only a has to match.
        for (const auto& l : hub->received())
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<hub_fixture> hub;
};

using lines = std::vector<std::string>;

TEST_F(chanserv_e2e, registration_lifecycle)
{
    // Register for another account; ChanServ joins and sets the lock.
    EXPECT_EQ(ask("alice", "register #new"), lines{"You must have security override (helping mode) on to use this command."});
    // The "*" prefix names an account rather than a nick. carol registers the channel on alice's
    // behalf, which needs the override alice lacked one line earlier.
    EXPECT_EQ(ask("carol", "register #new *alice"), lines{"alice now has ownership of #new."});
    EXPECT_TRUE(sent(" SJOIN ", " #new + :@ChanServ"));
    EXPECT_TRUE(sent(":ChanServ MODE #new ", " +tn"));
    // A second registration of the same channel is refused even for staff.
    EXPECT_EQ(ask("carol", "register #new *alice"), lines{"#new is registered to someone else."});

    // Unregister asks for the code and takes it, exactly.
    auto confirm = ask("alice", "unregister #new");
    ASSERT_EQ(confirm.size(), 1u);
    const std::string prefix = "To confirm this unregistration, you must use 'unregister ";
    ASSERT_TRUE(confirm[0].starts_with(prefix)) << confirm[0];
    // The confirmation code is taken as the eight characters right after the quoted command
    // prefix.
    std::string code = confirm[0].substr(prefix.size(), 8);
    std::string upper = code;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // If the code has letters, its upper-case form must be refused and the same prompt repeated,
    // which shows the match is case-sensitive. A code that upper-cases to itself skips this check.
    if (upper != code) {
        EXPECT_EQ(ask("alice", "unregister #new " + upper), confirm);
    }
    EXPECT_EQ(ask("alice", "unregister #new " + code), lines{"#new has been unregistered."});
    EXPECT_TRUE(sent(":ChanServ PART #new :#new unregistered by alice."));

    // A do-not-register entry stops a later registration.
    EXPECT_EQ(ask("carol", "noregister #blocked no thanks"), lines{"#blocked has been added to the do-not-register list."});
    auto dnr = ask("carol", "register #blocked *alice");
    ASSERT_EQ(dnr.size(), 1u);
    // The set time varies from run to run, so only the start and end of the reply are checked.
    EXPECT_TRUE(dnr[0].starts_with("#blocked is do-not-register (set ")) << dnr[0];
    EXPECT_TRUE(dnr[0].ends_with("by carol): no thanks")) << dnr[0];
    EXPECT_EQ(ask("carol", "allowregister #blocked"), lines{"#blocked has been removed from the do-not-register list."});

    // Move.
    EXPECT_EQ(ask("carol", "register #one *alice"), lines{"alice now has ownership of #one."});
    // After the move, #one no longer exists, as the unregister two lines down confirms.
    EXPECT_EQ(ask("carol", "move #one #taken"), lines{"Channel registration has been moved to #taken."});
    EXPECT_TRUE(sent(":ChanServ PART #one :Channel moved to #taken by carol."));
    EXPECT_EQ(ask("alice", "unregister #one"), lines{"You must provide the name of a channel that exists."});

    // Merge: bob keeps his stronger entry; the permanent ban covering the
    // timed one stays, permanent.
    EXPECT_EQ(ask("alice", "merge #src #dst"), lines{"Channel successfully merged into #dst."});

    // Give ownership: refused to an account without access, forced by staff.
    EXPECT_EQ(ask("alice", "giveownership #taken *bobacct"), lines{"bobacct lacks access to #taken."});
    // The "force" word lets staff give the channel to an account without access. The final
    // database check expects bobacct at 500 and alice at 400 in #taken.
    EXPECT_EQ(ask("carol", "giveownership #taken *bobacct force"),
              lines{"Ownership of #taken has been transferred to account bobacct."});

    // A suspension that runs out, and one ended early.
    EXPECT_EQ(ask("carol", "csuspend #taken 2s flooding"), lines{"ChanServ access to #taken has been temporarily suspended."});
    EXPECT_TRUE(sent(":ChanServ PART #taken :flooding"));
    // Suspending a channel that is already suspended yields two lines: the refusal and the details
    // of the current suspension, including who set it and when it expires.
    auto again = ask("carol", "csuspend #taken 1h again");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], "#taken is already suspended.");
    EXPECT_TRUE(again[1].find(" ago by carol; expires in ") != std::string::npos) << again[1];
    // Waits up to ten seconds for ChanServ to rejoin #taken once the two-second suspension runs
    // out. After that, cunsuspend finds nothing to end.
    ASSERT_TRUE(hub->expect([](const std::string& l) { return l.find("SJOIN") != std::string::npos && l.find("#taken") != std::string::npos; }, 10s));
    EXPECT_EQ(ask("carol", "cunsuspend #taken"), lines{"#taken is not suspended."});
    EXPECT_EQ(ask("carol", "csuspend #taken 0 forever"), lines{"ChanServ access to #taken has been temporarily suspended."});
    // The "!" form changes the existing suspension without any reply. The database check later
    // expects the reason "changed" under #taken.
    EXPECT_EQ(ask("carol", "csuspend #taken !1h changed"), lines{});
    EXPECT_EQ(ask("carol", "cunsuspend #taken"), lines{"ChanServ access to #taken has been restored."});

    // Expiry of the channel nobody visited.
    EXPECT_EQ(ask("carol", "expire"), lines{"1 channels expired."});
    EXPECT_TRUE(sent(":ChanServ PART #stale :#stale registration expired."));

    // After SIGINT the test does not wait for the process to exit; it polls until the written file
    // contains #taken.
    hub->signal(SIGINT);
    std::string db;
    test_support::wait_until([&] { return (db = hub->read_file("chanserv.db")).find("#taken") != std::string::npos; });
    // Cuts #dst's record up to its "visited" field. This assumes the written users and bans come
    // before that field.
    auto dst = db.substr(db.find("\"#dst\""));
    dst = dst.substr(0, dst.find("\"visited\""));
    EXPECT_NE(dst.find("\"alice\" { \"level\" \"500\";"), std::string::npos) << dst;
    EXPECT_NE(dst.find("\"bobacct\" { \"level\" \"400\";"), std::string::npos) << dst;
    EXPECT_NE(dst.find("\"*!*@*.example\" { \"set\" \"1000\"; \"owner\" \"alice\"; \"reason\" \"perm\"; };"), std::string::npos) << dst;
    // The timed ban that the wider permanent ban covers must be gone from #dst.
    EXPECT_EQ(dst.find("host.example"), std::string::npos) << dst;
    // #src vanishes through the merge and #stale through the expiry.
    EXPECT_EQ(db.find("#src"), std::string::npos);
    EXPECT_EQ(db.find("#stale"), std::string::npos);
    auto taken = db.substr(db.find("\"#taken\""));
    EXPECT_NE(taken.find("\"bobacct\" { \"level\" \"500\";"), std::string::npos) << taken;
    EXPECT_NE(taken.find("\"alice\" { \"level\" \"400\";"), std::string::npos) << taken;
    EXPECT_NE(taken.find("\"reason\" \"changed\""), std::string::npos) << taken;
}

} // namespace
