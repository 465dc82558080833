// Command administration end to end: an IRC operator with an account edits
// TestBot's bindings, switches security override, adds, renames and
// removes bots and re-reads help, through the fixture's hub; the bindings
// made survive a restart through "modcmd.db".
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// TestBot gives the bindings below a bot to live on, and NickServ's argon2 limits are set low
// here.
const char* const services_config = R"(
"services" {
    "testbot" { "nick" "TestBot"; "description" "Test bot"; };
    "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; };
};
)";

// carol is an IRC operator whose account has the highest operator level.
const char* const nickserv_db = R"(
"carol" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "1000"; };
)";

// TestBot's bindings as vorn loads them at start. Each names a module and command as
// "module.command". "service" is bound to the joiner, so the three two-word bindings after it hang
// under it as its subcommands.
const char* const modcmd_db = R"(
"services" {
    "TestBot" {
        "bind" { "command" "modcmd.bind"; };
        "unbind" { "command" "modcmd.unbind"; };
        "modcmd" { "command" "modcmd.modcmd"; };
        "command" { "command" "modcmd.command"; };
        "god" { "command" "modcmd.god"; };
        "help" { "command" "modcmd.help"; };
        "readhelp" { "command" "modcmd.readhelp"; };
        "version" { "command" "modcmd.version"; };
        "service" { "command" "modcmd.joiner"; };
        "service add" { "command" "modcmd.service add"; };
        "service rename" { "command" "modcmd.service rename"; };
        "service remove" { "command" "modcmd.service remove"; };
    };
};
)";

// Wraps text in the IRC bold control byte on both sides, as the bots format names and commands in
// their replies.
std::string B(std::string_view s) { return "\x02" + std::string(s) + "\x02"; }

using lines = std::vector<std::string>;

// Each test gets a fresh hub_fixture with its files written and the link made before the test body
// runs. start() is kept apart so a test can bring vorn up again after it has exited.
class modcmd_admin_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        // Both databases are written before start(), so the process has carol's account and
        // TestBot's bindings from the first command on.
        hub->write_file("nickserv.db", nickserv_db);
        hub->write_file("modcmd.db", modcmd_db);
        start();
    }

    void start()
    {
        hub->start();
        // The burst brings in a leaf server with alice, an ordinary user, and carol, an operator
        // (+o) on the hub itself.
        ASSERT_TRUE(hub->accept_link({
            ":hub.test SERVER leaf.test 2 :Leaf server",
            "NICK alice 2 1000 +i alice alice.example leaf.test 0 2130706433 :Alice",
            "NICK carol 1 1002 +o carol carol.example hub.test 2 2130706435 :Carol",
        })) << hub->output();
    }

    std::vector<std::string> ask(const std::string& from, const std::string& text)
    {
        // Sends a private message to TestBot as the given nick and returns the texts of TestBot's
        // notices back to that nick, with the prefix stripped.
        return hub->answers(":" + from + " PRIVMSG TestBot :" + text, ":TestBot NOTICE " + from + " :");
    }
    // carol's account does not ask for formatting: her replies come plain.
    std::vector<std::string> op(const std::string& text) { return ask("carol", text); }

    // Held by pointer so that SetUp can build the fixture with its options.
    std::unique_ptr<hub_fixture> hub;
};

TEST_F(modcmd_admin_e2e, bindings_options_and_override_kept_across_restart)
{
    // alice has no account in nickserv.db, so bind refuses her and asks her to authenticate.
    EXPECT_EQ(ask("alice", "bind TestBot x version"), lines{"You must first authenticate with " + B("NickServ") + "."});

    // An alias with an argument, used at once.
    EXPECT_EQ(op("bind TestBot what command $1"), lines{"New command what bound to TestBot."});
    // "what" runs modcmd.command with the user's first word as its argument. "what version"
    // becomes "command version", which reports the binding's target and who may use it.
    EXPECT_EQ(ask("alice", "what version"),
              (lines{"version is a binding of: modcmd.version", "Anyone may use the " + B("version") + " command."}));
    EXPECT_EQ(op("bind TestBot v2 version"), lines{"New command v2 bound to TestBot."});
    EXPECT_EQ(op("unbind TestBot v2"), lines{"Unbound command v2 from TestBot."});
    // Once v2 is unbound it is unknown; it does not fall back to version.
    EXPECT_EQ(ask("alice", "v2"), lines{B("v2") + " is an unknown command."});

    // Options change what users may do.
    auto m = op("modcmd version flags +disabled");
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "Option flags for version has been set.");
    EXPECT_EQ(m[2], "Command flags are disabled (inferred: None).");
    // With +disabled set, version answers alice with a refusal instead of its output.
    EXPECT_EQ(ask("alice", "version"), lines{B("version") + " is a disabled command."});

    // Security override.
    EXPECT_EQ(op("god"), lines{"Security override has been enabled."});
    // god with no argument toggles. "on" while it is already enabled changes nothing and says so.
    EXPECT_EQ(op("god on"), lines{"You already have security override enabled."});
    EXPECT_EQ(op("god"), lines{"Security override has been disabled."});
    EXPECT_EQ(ask("alice", "god"), lines{"You must first authenticate with " + B("NickServ") + "."});

    // Kept through "modcmd.db".
    hub->signal(SIGQUIT);
    // On SIGQUIT vorn writes modcmd.db as it exits, and exit status 0 means the exit went cleanly.
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    std::string db = hub->read_file("modcmd.db");
    // The alias is stored as its target plus an "aliased" list of the words it expands to.
    EXPECT_NE(db.find("\"what\" { \"command\" \"modcmd.command\"; \"aliased\" (\"command\", \"$1\"); };"),
              std::string::npos)
        << db;
    // An unbound command leaves no entry behind in the file.
    EXPECT_EQ(db.find("\"v2\""), std::string::npos) << db;
    // The restart re-reads modcmd.db from the same directory, so the alias and the disabled flag
    // must both come back.
    start();
    EXPECT_EQ(ask("alice", "what version"),
              (lines{"version is a binding of: modcmd.version", B("version") + " is a disabled command."}));
    EXPECT_EQ(ask("alice", "version"), lines{B("version") + " is a disabled command."});
}

TEST_F(modcmd_admin_e2e, service_bots_and_their_refusals)
{
    EXPECT_EQ(op("service add 1bad bots.test A bot"), lines{"1bad is an invalid nickname."});
    hub->send(":carol PRIVMSG TestBot :service add NewBot bots.test A new bot");
    // The new bot is introduced with a NICK line before TestBot confirms. Its host comes from the
    // command's argument, and its server is services.test.
    auto intro = hub->expect_prefix("NICK NewBot ");
    ASSERT_TRUE(intro);
    EXPECT_NE(intro->find(" NewBot bots.test services.test "), std::string::npos) << *intro;
    EXPECT_TRUE(hub->expect_line(":TestBot NOTICE carol :Added new service bot NewBot."));
    // The new bot answers CTCP PING at once by echoing the token back.
    EXPECT_EQ(hub->answers(":alice PRIVMSG NewBot :\x01PING 7\x01", ":NewBot NOTICE alice :"), lines{"\x01PING 7\x01"});

    // Rename refuses a nick held by a network user, and one containing characters a nick may not
    // have.
    EXPECT_EQ(op("service rename NewBot alice"), lines{"The nick alice is already in use."});
    EXPECT_EQ(op("service rename NewBot bad!nick"), lines{"bad!nick is an invalid nickname."});
    hub->send(":carol PRIVMSG TestBot :service rename NewBot Fresh");
    // A successful rename goes out to the hub as a NICK change from the bot's old nick.
    EXPECT_TRUE(hub->expect_prefix(":NewBot NICK Fresh"));
    EXPECT_TRUE(hub->expect_line(":TestBot NOTICE carol :Service renamed to Fresh."));

    // NickServ's bot belongs to the account service.
    EXPECT_EQ(op("service remove NickServ"),
              lines{"NickServ is used by the services and cannot be removed."});
    // NickServ is still on the network after the refused removal and still answers CTCP.
    EXPECT_EQ(hub->answers(":alice PRIVMSG NickServ :\x01PING 8\x01", ":NickServ NOTICE alice :"),
              lines{"\x01PING 8\x01"});
    hub->send(":carol PRIVMSG TestBot :service remove Fresh");
    // Removal quits the bot from the network before the confirmation, so a second remove finds
    // nothing.
    EXPECT_TRUE(hub->expect_line(":Fresh QUIT :Removing bot"));
    EXPECT_TRUE(hub->expect_line(":TestBot NOTICE carol :Service Fresh has been deleted."));
    EXPECT_EQ(op("service remove Fresh"), lines{"Unknown service Fresh."});
}

TEST_F(modcmd_admin_e2e, readhelp_of_a_good_and_a_broken_file)
{
    // The help for bind as first loaded, kept as the baseline that a failed reload must leave in
    // place.
    auto before = ask("alice", "help bind");
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(before[0], B("BIND"));

    // The list is never closed, so the file cannot be parsed.
    hub->write_file("modcmd.help", "\"<index>\" \"Index.\";\n\"bind\" (\"broken\"\n");
    auto r = op("readhelp modcmd");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("Help file modcmd.help could not be read, so the previous help stays: ", 0), 0u) << r[0];
    // A bad help file does not stop the process, and the old help is still served.
    EXPECT_TRUE(hub->running());
    EXPECT_EQ(ask("alice", "help bind"), before);

    // A well-formed file replaces the help for bind. "readhelp modcmd" reads modcmd.help.
    hub->write_file("modcmd.help", "\"<index>\" \"Index.\";\n\"bind\" \"Fresh help for bind.\";\n");
    r = op("readhelp modcmd");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("Read modcmd help database in ", 0), 0u) << r[0];
    EXPECT_EQ(ask("alice", "help bind"), (lines{B("BIND"), "Fresh help for bind."}));
    // The name must match a registered module.
    EXPECT_EQ(op("readhelp nosuch"), lines{"No module has been registered with name nosuch."});
}

} // namespace
