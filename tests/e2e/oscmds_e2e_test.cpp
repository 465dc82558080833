// The operator service's lists, channel and process commands end to end:
// an operator (stamped with an account of level 1000 in the hub's burst)
// reserves a nick that survives DIE and a new start, jupes and unjupes a
// server, reads and changes the configuration, searches the audit history,
// reads statistics, has a kill alert act, and restarts the daemon, which
// links again as the same process with the same arguments.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "ruvuzo" { "nick" "RuVuzo"; };
};
)";

// boss is the only account; the 2 in boss's NICK line below stamps him with it, so every operator
// command here runs at level 1000.
const char* const nickserv_db = R"(
"boss" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "1000"; };
)";

class oscmds_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        start_and_link();
    }

    void start_and_link()
    {
        hub->start();
        link();
    }

    void link()
    {
        // boss and joe are introduced on hub.test itself, boss stamped with account 2 and joe with
        // none; the SJOIN opens #chan with boss opped for CHANINFO. The same burst serves after
        // RESTART and JUMP, when vorn links to the fixture again.
        ASSERT_TRUE(hub->accept_link({
            "NICK boss 1 1002 +o boss boss.example hub.test 2 2130706435 :Boss",
            "NICK joe 1 1003 +i joe joe.example hub.test 0 2130706436 :Joe",
            ":hub.test SJOIN 1000 #chan +nt :@boss joe",
        })) << hub->output();
    }

    // Sends one command to RuVuzo and splits whatever arrives up to the sync: first holds the
    // notices to boss with the prefix removed, second every other line unchanged, such as SERVER,
    // SQUIT or NICK sent to the network. If the sync fails, the expectation fails and both lists
    // come back empty.
    std::pair<lines, lines> ask(const std::string& text)
    {
        hub->send(":boss PRIVMSG RuVuzo :" + text);
        auto got = hub->sync();
        EXPECT_TRUE(got) << text;
        std::pair<lines, lines> out;
        const std::string prefix = ":RuVuzo NOTICE boss :";
        for (const auto& l : got ? *got : lines{}) {
            // rfind with position 0 only checks whether the line starts with the prefix.
            if (l.rfind(prefix, 0) == 0)
                out.first.push_back(l.substr(prefix.size()));
            else
                out.second.push_back(l);
        }
        return out;
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(oscmds_e2e, reserve_survives_die_and_a_new_start)
{
    auto r = ask("reserve Holder hold held.example Reserved nick");
    EXPECT_EQ(r.first, lines{"Now reserving nick Holder."});
    ASSERT_EQ(r.second.size(), 1u);
    // The reservation appears on the network as a client of services.test with modes +ir.
    EXPECT_EQ(r.second[0].rfind("NICK Holder 1 ", 0), 0u) << r.second[0];
    EXPECT_NE(r.second[0].find(" +ir hold held.example services.test "), std::string::npos) << r.second[0];

    // DIE squits with the reason, writes every database and exits 0.
    hub->send(":boss PRIVMSG RuVuzo :die maintenance window");
    auto squit = hub->expect_prefix(":services.test SQUIT services.test 0 :");
    ASSERT_TRUE(squit);
    EXPECT_EQ(*squit, ":services.test SQUIT services.test 0 :Disconnected by boss [maintenance window]");
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    // DIE writes ruvuzo.db, and the file carries both the reserve and the max_clients statistic.
    std::string db = hub->read_file("ruvuzo.db");
    EXPECT_NE(db.find("\"reserves\""), std::string::npos) << db;
    EXPECT_NE(db.find("\"Holder\""), std::string::npos) << db;
    EXPECT_NE(db.find("\"max_clients\""), std::string::npos) << db;

    // The new run reads the same files; Holder's introduction comes from the stored reserve and is
    // looked for among every line received during the link.
    hub->start();
    bool introduced = false;
    ASSERT_TRUE(hub->accept_link({"NICK boss 1 1002 +o boss boss.example hub.test 2 2130706435 :Boss"}))
        << hub->output();
    for (const auto& l : hub->received())
        if (l.rfind("NICK Holder 1 ", 0) == 0)
            introduced = true;
    EXPECT_TRUE(introduced);
    EXPECT_EQ(ask("stats reserved").first, (lines{"List of reserved nicks:", "Holder"}));
}

TEST_F(oscmds_e2e, jupe_config_log_stats_and_alert)
{
    auto r = ask("jupe fake.test 5 keep this");
    EXPECT_EQ(r.first, lines{"Added new jupe server fake.test."});
    EXPECT_EQ(r.second, lines{":services.test SERVER fake.test 1 :JUPE keep this"});
    // A real, unjuped server is refused and nothing is sent to the network.
    r = ask("unjupe hub.test");
    EXPECT_EQ(r.first, lines{"That server is not a juped server."});
    EXPECT_TRUE(r.second.empty());
    r = ask("unjupe fake.test gone");
    EXPECT_EQ(r.first, lines{"Server jupe removed."});
    EXPECT_EQ(r.second, lines{":services.test SQUIT fake.test 0 :gone"});

    // QUERY, SET, then REHASH restores the file's value.
    EXPECT_EQ(ask("query services/ruvuzo/nick").first, lines{"services/ruvuzo/nick is set to RuVuzo."});
    // QUERY returns any configuration path, including the uplink password.
    EXPECT_EQ(ask("query uplinks/hub/password").first, lines{"uplinks/hub/password is set to linkpass."});
    EXPECT_EQ(ask("set server/description Changed").first, lines{"server/description has been set to Changed."});
    EXPECT_EQ(ask("query server/description").first, lines{"server/description is set to Changed."});
    EXPECT_EQ(ask("rehash").first, lines{"Completed rehash of configuration database."});
    // The test checks only that REHASH discarded the value given by SET, not what the file's value
    // is.
    EXPECT_NE(ask("query server/description").first, lines{"server/description is set to Changed."});

    // The audit history holds the commands just given.
    r = ask("log command jupe*");
    ASSERT_GE(r.first.size(), 3u);
    EXPECT_EQ(r.first.front(), "The following log entries were found:");
    EXPECT_NE(r.first[1].find("jupe fake.test 5 keep this"), std::string::npos) << r.first[1];
    EXPECT_EQ(r.first.back(), "Found 1 matches.");

    r = ask("stats uptime");
    ASSERT_EQ(r.first.size(), 1u);
    EXPECT_EQ(r.first[0].rfind("Uptime: ", 0), 0u);
    r = ask("stats links");
    // Two clients on each side: NickServ and RuVuzo on services.test, boss and joe on hub.test.
    EXPECT_EQ(r.first, (lines{"services.test (2 clients; Test services)", "`-hub.test (2 clients; Test hub)"}))
        << ::testing::PrintToString(r.first);
    r = ask("stats network");
    ASSERT_FALSE(r.first.empty());
    // Four users: boss, joe, NickServ and RuVuzo.
    EXPECT_EQ(r.first[0].rfind("Total users: 4 (", 0), 0u) << r.first[0];

    // CHANINFO and WHOIS.
    r = ask("#chan chaninfo");
    ASSERT_FALSE(r.first.empty());
    EXPECT_EQ(r.first[0], "#chan Information");
    r = ask("whois joe");
    ASSERT_GE(r.first.size(), 2u);
    EXPECT_EQ(r.first[1], "Host    : joe@joe.example");

    // A kill alert: the matching client is killed, an operator is spared.
    EXPECT_EQ(ask("addalert bots kill nick *bot*").first, lines{"Added alert named bots."});
    hub->send("NICK spambot 1 1010 +i s spam.example hub.test 0 2130706437 :Spam");
    hub->send("NICK operbot 1 1010 +o s spam.example hub.test 0 2130706438 :Oper");
    // Both new clients match *bot*, but only spambot is killed because operbot has +o; the KILL is
    // the only line the sync returns, with no notice to boss.
    auto got = hub->sync();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, lines{":RuVuzo KILL spambot :services.test!RuVuzo (bots)"});
}

TEST_F(oscmds_e2e, restart_links_again_as_the_same_process)
{
    // Equal pid and /proc cmdline before and after show that RESTART ran again inside the same
    // process with the same arguments. getline up to a newline reads the whole NUL-separated
    // argument list.
    pid_t pid = hub->pid();
    std::string cmdline_before;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/cmdline"), cmdline_before, '\n');
    hub->send(":boss PRIVMSG RuVuzo :restart new build");
    auto squit = hub->expect_prefix(":services.test SQUIT services.test 0 :");
    ASSERT_TRUE(squit);
    EXPECT_EQ(*squit, ":services.test SQUIT services.test 0 :Restarted by boss [new build]");
    link();
    EXPECT_TRUE(hub->running());
    EXPECT_EQ(hub->pid(), pid);
    std::string cmdline_after;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/cmdline"), cmdline_after, '\n');
    EXPECT_EQ(cmdline_after, cmdline_before);
    // A single line of statistics is the only check that the restarted process answers commands.
    EXPECT_EQ(ask("stats max").first.size(), 1u);
    hub->signal(SIGQUIT);
    EXPECT_EQ(hub->wait_exit(), 0) << hub->output();
}

// JUMP: the current uplink, an unknown and a disabled name are refused; an
// enabled one is chosen, the link drops with "Reconnecting." and vorn links
// to it (the backup entry names this hub's port too). DUMP of a line that
// parses changes the services' picture of the network and is sent.
TEST_F(oscmds_e2e, jump_and_dump)
{
    // The raw line is both sent as given and parsed, so WHOIS afterwards finds ghost with user g
    // and host ghost.example.
    auto r = ask("dump NICK ghost 1 1000 +i g ghost.example hub.test 0 0 :Ghost");
    EXPECT_EQ(r.first, lines{"Raw line sent."});
    EXPECT_EQ(r.second, lines{"NICK ghost 1 1000 +i g ghost.example hub.test 0 0 :Ghost"});
    r = ask("whois ghost");
    ASSERT_GE(r.first.size(), 2u);
    EXPECT_EQ(r.first[1], "Host    : g@ghost.example");

    hub->signal(SIGQUIT);
    ASSERT_TRUE(hub->wait_exit());
    std::string conf = hub->config_text();
    std::string port = std::to_string(hub->port());
    // Inserts two entries just after the opening line: 12 is the length of "uplinks" followed by a
    // space, brace and newline. backup uses this hub's own port, so jumping to it reaches the
    // fixture again; off is disabled.
    conf.replace(conf.find("\"uplinks\" {\n") + 12, 0,
                 "    \"backup\" { \"address\" \"127.0.0.1\"; \"port\" \"" + port +
                     "\"; \"password\" \"linkpass\"; \"uplink_password\" \"hubpass\"; };\n"
                     "    \"off\" { \"address\" \"127.0.0.1\"; \"port\" \"1\"; \"enabled\" \"0\"; };\n");
    hub->write_config(conf);
    start_and_link();

    struct C {
        const char* text;
        const char* reply;
    } refused[] = {
        {"jump hub", "hub is already the current uplink."},
        {"jump nowhere", "nowhere is not a valid uplink name."},
        {"jump off", "off is a disabled or unavailable uplink."},
    };
    // Each refusal is a single notice and sends nothing to the network.
    for (const C& c : refused) {
        r = ask(c.text);
        EXPECT_EQ(r.first, lines{c.reply}) << c.text;
        EXPECT_TRUE(r.second.empty()) << c.text;
    }
    hub->send(":boss PRIVMSG RuVuzo :jump backup");
    EXPECT_TRUE(hub->expect_line(":RuVuzo NOTICE boss :Establishing connection with backup (127.0.0.1:" + port + ")."));
    // The link drops only after the notice naming the target address; link then accepts the new
    // connection to backup.
    EXPECT_TRUE(hub->expect_line(":services.test SQUIT services.test 0 :Reconnecting."));
    link();
    // backup is now recorded as the current uplink.
    EXPECT_EQ(ask("jump backup").first, lines{"backup is already the current uplink."});
}

} // namespace
