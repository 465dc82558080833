// The account service end to end: a real vorn process loads a "NickServ"
// database, users arrive stamped with their accounts in the hub's burst,
// and the staff commands run through the fixture's hub; the database is
// written back at the operator's request.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e/hub_fixture.h"
#include "support/time_limit.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Small argon2 limits keep any password hashing done by this run cheap.
const char* const services_config = R"(
"services" { "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; }; };
)";

// Three accounts: alice (id 1) owns nick alice and mask *@alice.example, bobacct (id 3) owns nicks
// bob and bobby with mask *@bob.example, and carol (id 2) has ruvuzo_level 999 and flag g. The
// rename, search and merge checks below rely on these exact ids, nicks and masks.
const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "$000000018811A0DD04956A0FF557A21565235555"; "register" "1000"; "lastseen" "1000";
          "nicks" ("alice"); "masks" ("*@alice.example"); "email_addr" "alice@example.org"; };
"bobacct" { "id" "3"; "passwd" "x"; "register" "1000"; "nicks" ("bob", "bobby"); "masks" ("*@bob.example"); };
"carol" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "999"; "flags" "g"; };
)";

class nickserv_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        std::string h = o.hub_name;
        hub->start();
        // The field after each server name is the account stamp, matched against the ids above:
        // alice 1, bob 3 (bobacct), carol 2; dan's 0 leaves him unauthenticated, which the first
        // RENAME refusal depends on.
        ASSERT_TRUE(hub->accept_link({
            ":" + h + " SERVER leaf.test 2 :Leaf server",
            "NICK alice 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice",
            "NICK bob 2 1001 +i bob bob.example leaf.test 3 2130706434 :Bob",
            "NICK carol 1 1002 +o carol carol.example " + h + " 2 2130706435 :Carol",
            "NICK dan 2 1003 +i dan dan.example leaf.test 0 2130706436 :Dan",
        })) << hub->output();
    }

    std::vector<std::string> ask(const std::string& from, const std::string& text)
    {
        // Only the text after the notice prefix is compared by the tests, so each returned line is
        // one NickServ notice to the sender without that prefix.
        return hub->answers(":" + from + " PRIVMSG NickServ :" + text, ":NickServ NOTICE " + from + " :");
    }

    std::unique_ptr<hub_fixture> hub;
};

using lines = std::vector<std::string>;

TEST_F(nickserv_e2e, staff_commands_and_database)
{
    auto help = ask("dan", "help rename");
    ASSERT_GE(help.size(), 2u);
    EXPECT_EQ(help[0], "\x02RENAME\x02");
    EXPECT_EQ(help[1], "/msg NickServ@services.test RENAME <nick|*account> <newaccount>");
    EXPECT_EQ(ask("dan", "rename *alice x"), lines{"You must first authenticate with \x02NickServ\x02."});

    // alice came stamped with her account.
    EXPECT_EQ(ask("alice", "rename alice alicia"), lines{"alice's account name has been changed to alicia."});
    EXPECT_EQ(ask("alice", "rename *bobacct x"), lines{"bobacct outranks you (command has no effect)."});

    EXPECT_EQ(ask("carol", "search print hostmask superset x@bob.example"),
              (lines{"The following accounts were found:", "Match: bobacct", "Found 1 matches."}));
    // Three matches at this point: alicia (alice renamed), bobacct and carol.
    EXPECT_EQ(ask("carol", "search count accountmask *"), lines{"Found 3 matches."});

    // The record stops mid-way, so the merge must fail with a reply and leave the process running.
    hub->write_file("broken.db", "\"x\" { \"passwd\" ");
    EXPECT_EQ(ask("carol", "mergedb broken.db"),
              lines{"Unable to read database file broken.db; check the log for more information."});
    EXPECT_TRUE(hub->running());

    // bob's nick leads to bobacct, which is folded into alicia; the search that follows then finds
    // two accounts instead of three.
    EXPECT_EQ(ask("carol", "merge bob *alicia"), lines{"Merged account bobacct into alicia."});
    EXPECT_EQ(ask("carol", "search print accountmask *"),
              (lines{"The following accounts were found:", "Match: alicia", "Match: carol", "Found 2 matches."}));

    // SIGINT writes every database.
    hub->signal(SIGINT);
    std::string db;
    // SIGINT writes the file without ending the process, so the test polls until the rewritten
    // file holds the new name instead of reading once.
    test_support::wait_until([&] { return (db = hub->read_file("nickserv.db")).find("alicia") != std::string::npos; });
    // The written record puts email_addr ahead of id, unlike the input, and the merged lists keep
    // alicia's entries first.
    EXPECT_NE(db.find("\"alicia\" { \"email_addr\" \"alice@example.org\"; \"id\" \"1\";"), std::string::npos) << db;
    EXPECT_NE(db.find("\"masks\" (\"*@alice.example\", \"*@bob.example\");"), std::string::npos) << db;
    EXPECT_NE(db.find("\"nicks\" (\"alice\", \"bob\", \"bobby\");"), std::string::npos) << db;
    // The merged-away account leaves no trace in the file.
    EXPECT_EQ(db.find("bobacct"), std::string::npos) << db;
}

} // namespace
