// Nick ownership and account settings end to end: a vorn process with a
// "NickServ" database, users of the hub's burst stamped with their
// accounts, owned nicks taken by someone else and reclaimed with each
// configured action (the configuration re-read between them), mode "r"
// after a nick change, GHOST, RECLAIM, the settings of SET and OSET, which
// survive a restart, and ACCOUNTINFO as owner, as another user and as staff.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

std::string services_config(const std::string& auto_action, const std::string& delay)
{
    return R"(
"services" { "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K";
    "reclaim_action" "kill"; "auto_reclaim_action" ")" + auto_action + R"("; "auto_reclaim_delay" ")" + delay + R"(";
}; };
)";
}

const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; "lastseen" "1000"; "info" "I am alice";
          "nicks" ("alias", "alice"); "masks" ("*@alice.example"); };
"bobacct" { "id" "3"; "passwd" "$000000018811A0DD04956A0FF557A21565235555"; "register" "1000"; "nicks" ("bob"); };
"carol" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "900"; "flags" "g"; };
)";

std::vector<std::string> burst(const hub_options& o)
{
    const std::string& h = o.hub_name;
    return {
        ":" + h + " SERVER leaf.test 2 :Leaf server",
        "NICK alice 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice",
        "NICK alice2 2 1000 +i alice alice.example leaf.test 1 2130706433 :Alice again",
        "NICK carol 1 1002 +o carol carol.example " + h + " 2 2130706435 :Carol",
        "NICK mal 2 1003 +i mal mal.example leaf.test 0 2130706436 :Mallory",
    };
}

class nick_ownership_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub = std::make_unique<hub_fixture>(options);
        hub->write_config(hub->config_text() + services_config("warn", "0"));
        hub->write_file("nickserv.db", nickserv_db);
        hub->start();
        ASSERT_TRUE(hub->accept_link(burst(options))) << hub->output();
    }

    std::vector<std::string> ask(const std::string& from, const std::string& text)
    {
        return hub->answers(":" + from + " PRIVMSG NickServ :" + text, ":NickServ NOTICE " + from + " :");
    }

    // Rewrites the configuration with other reclaim settings and has vorn
    // read it again.
    void reconfigure(const std::string& auto_action, const std::string& delay)
    {
        hub->write_config(hub->config_text() + services_config(auto_action, delay));
        hub->signal(SIGHUP);
        // The request is served at the end of a pass of the event loop:
        // after two round trips it has been.
        ASSERT_TRUE(hub->sync());
        ASSERT_TRUE(hub->sync());
    }

    hub_options options;
    std::unique_ptr<hub_fixture> hub;
};

using lines = std::vector<std::string>;

TEST_F(nick_ownership_e2e, owned_nicks_are_reclaimed)
{
    // Configured to warn at once.
    hub->send(":mal NICK alias :2000");
    auto seen = hub->sync();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen,
              lines{":NickServ NOTICE alias :alias is a registered nick - you must auth to account alice or change your nick."});

    // The hub drops mode r on every nick change; back on an owned nick,
    // the owner's user gets it again.
    hub->send(":alice NICK elsewhere :2001");
    seen = hub->sync();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, lines{});
    hub->send(":elsewhere NICK alice :2002");
    seen = hub->sync();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, lines{":NickServ SVSMODE alice 2002 +r"});

    // A forced nick change after a delay.
    // Delays count whole seconds from the clock's current second: one of
    // 2s ends one to two seconds later. Only that lower bound is certain; on
    // a loaded machine the round trip below may itself outlast it.
    reconfigure("svsnick", "2s");
    const auto renamed_at = std::chrono::steady_clock::now();
    hub->send(":alias NICK bob :2003");
    seen = hub->sync();
    ASSERT_TRUE(seen);
    std::optional<std::string> svsnick;
    for (const std::string& line : *seen) {
        if (line.starts_with(":NickServ SVSNICK bob Guest") && !svsnick)
            svsnick = line;
        else
            ADD_FAILURE() << "unexpected: " << line;
    }
    if (!svsnick)
        svsnick = hub->expect_prefix(":NickServ SVSNICK bob Guest", 10s);
    ASSERT_TRUE(svsnick);
    EXPECT_GE(std::chrono::steady_clock::now() - renamed_at, 500ms);
    std::string guest = svsnick->substr(std::string(":NickServ SVSNICK bob ").size());
    guest = guest.substr(0, guest.find(' '));
    hub->send(":bob NICK " + guest + " :2004");   // the hub's answer

    // A kill after a delay: the user leaves vorn's view of the network.
    reconfigure("kill", "1s");
    hub->send(":" + guest + " NICK alias :2005");
    ASSERT_TRUE(hub->expect_line(":NickServ KILL alias :services.test!NickServ (Unauthenticated user of nick.)", 10s));
    EXPECT_EQ(ask("alice", "userinfo alias"), lines{"User with nick alias does not exist."});

    // RECLAIM does not wait: a newcomer on alice's nick is killed at once
    // (the configured "kill"), and its pending reclaim goes with it.
    hub->send("NICK alias 2 3000 +i zed zed.example leaf.test 0 2130706437 :Zed");
    EXPECT_EQ(ask("alice", "reclaim alias"), lines{"Disconnected alias from the network."});
    EXPECT_EQ(ask("alice", "userinfo alias"), lines{"User with nick alias does not exist."});
    EXPECT_EQ(ask("alice", "reclaim bob"), lines{"The nick bob is not registered to you."});
}

// Authenticating to the owner before the delay ends keeps the nick, with
// mode r given along with the account stamp.
TEST_F(nick_ownership_e2e, authenticating_in_time_keeps_the_nick)
{
    reconfigure("kill", "2s");
    hub->send("NICK bob 2 3000 +i bob bob.example leaf.test 0 2130706438 :Bob");
    hub->send(":bob PRIVMSG NickServ@services.test :auth password");
    ASSERT_TRUE(hub->expect_line(":NickServ SVSMODE bob 3000 +rd 3"));
    ASSERT_TRUE(hub->expect_line(":NickServ NOTICE bob :I recognize you."));
    for (const std::string& line : hub->collect(3s))
        EXPECT_EQ(line.find("KILL"), std::string::npos) << line;
    EXPECT_EQ(ask("alice", "userinfo bob"), lines{"bob is authenticated to account bobacct."});
}

TEST_F(nick_ownership_e2e, ghost_and_nick_commands)
{
    EXPECT_EQ(ask("alice", "ghost carol"), lines{"carol is not authed to your account; you may not ghost-kill them."});
    EXPECT_EQ(ask("alice", "ghost mal"), lines{"mal is not authed to your account; you may not ghost-kill them."});
    EXPECT_EQ(ask("alice", "ghost alice"), lines{"You may not ghost-kill yourself."});
    auto r = hub->answers(":alice PRIVMSG NickServ :ghost alice2", ":NickServ ");
    EXPECT_EQ(r, (lines{"KILL alice2 :services.test!NickServ (Ghost kill on account alice (requested by alice).)",
                        "NOTICE alice :alice2 has been killed as a ghost."}));
    EXPECT_EQ(ask("alice", "userinfo alice2"), lines{"User with nick alice2 does not exist."});

    hub->send(":mal NICK malicious :2000");
    EXPECT_EQ(ask("malicious", "regnick"), lines{"You must first authenticate with \x02NickServ\x02."});
    EXPECT_EQ(ask("carol", "regnick"), lines{"Nick carol has been registered to you."});
    EXPECT_EQ(ask("carol", "nickinfo CAROL"), lines{"Nick carol is owned by account carol."});
    EXPECT_EQ(ask("carol", "oregnick alice malicious"), lines{"Nick malicious has been registered to account alice."});
    EXPECT_EQ(ask("alice", "unregnick malicious"), lines{"Nick malicious has been unregistered."});
    EXPECT_EQ(ask("alice", "status"),
              (lines{"There are 2 nicks registered to your account.", "There are 3 accounts and 4 nicks registered globally."}));
}

TEST_F(nick_ownership_e2e, settings_survive_a_restart_and_accountinfo)
{
    struct C {
        std::string who, text;
        lines reply;
    } cases[] = {
        {"alice", "set info Back on Monday", {"INFO:         Back on Monday"}},
        {"alice", "set width 39", {"WIDTH:        40"}},
        {"alice", "set width 451", {"WIDTH:        450"}},
        {"alice", "set tablewidth 3", {"TABLEWIDTH:   40"}},
        {"alice", "set tablewidth 80", {"TABLEWIDTH:   80"}},
        {"alice", "set color maybe", {"maybe is an invalid binary value."}},
        {"alice", "set color off", {"COLOR:        Off"}},
        {"alice", "set privmsg sometimes", {"sometimes is an invalid binary value."}},
        {"alice", "set privmsg off", {"PRIVMSG:      Off"}},
        {"alice", "set style def", {"STYLE:        def"}},
        {"alice", "set style sideways", {"STYLE:        def"}},
        {"alice", "set style zoot", {"STYLE:        Zoot"}},
        {"alice", "set announcements never", {"never is an invalid announcements value."}},
        {"alice", "set announcements off", {"ANNOUNCEMENTS: Off"}},
        {"alice", "set maxlogins 11", {"MaxLogins must be at most 10."}},
        {"alice", "set maxlogins 3", {"MAXLOGINS:    3"}},
        {"alice", "set language xx", {"Language xx is not supported; C was the closest available match.", "LANGUAGE:     C"}},
        {"alice", "set password secret", {"Please use the PASS command to change your password."}},
        {"alice", "set flags +n", {"flags is a privileged setting."}},
        {"alice", "set nonsense 1", {"nonsense is an invalid account setting."}},
        {"carol", "oset alice epithet Chief of things", {"EPITHET:      Chief of things"}},
        {"carol", "oset alice flags +nq", {"q is not a valid NickServ account flag.", "FLAGS:        None"}},
        {"carol", "oset alice flags +n", {"FLAGS:        n"}},
        {"carol", "oset alice level 900", {"You may not promote another oper above your level."}},
        {"carol", "oset alice level 10", {"LEVEL:        10"}},
        {"carol", "oset alice title tea", {"TITLE:        tea"}},
        {"carol", "oset alice fakehost some.host", {"Access denied.", "FAKEHOST:    alice.tea.users.vorn.invalid"}},
        {"carol", "oset alice maxlogins 50", {"MAXLOGINS:    50"}},
        {"alice", "oset carol info x", {"You must have security override (helping mode) on to use this command."}},
    };
    for (const C& c : cases)
        EXPECT_EQ(ask(c.who, c.text), c.reply) << c.text;

    const lines alice_settings = {
        "NickServ account settings:", "INFO:         Back on Monday", "WIDTH:        450", "TABLEWIDTH:   80",
        "COLOR:        Off",           "PRIVMSG:      Off",            "STYLE:        Zoot", "ANNOUNCEMENTS: Off",
        "MAXLOGINS:    50",            "LANGUAGE:     C",
    };
    EXPECT_EQ(ask("alice", "set"), alice_settings);

    // The account's holder sees everything of it; another user the first
    // block; staff who outrank it everything.
    auto own = ask("alice", "accountinfo");
    ASSERT_EQ(own.size(), 13u) << ::testing::PrintToString(own);
    EXPECT_EQ(own[0], "Account information for alice:");
    EXPECT_EQ(own[1], "  Account ID: 1");
    EXPECT_EQ(own[2].rfind("  Registered on: ", 0), 0u);
    EXPECT_EQ(own[3], "  Last seen: Right now!");
    EXPECT_EQ(own[4], "  Infoline: Back on Monday");
    EXPECT_EQ(own[5], "  Flags: +n");
    EXPECT_EQ(own[6], "  Epithet: Chief of things");
    EXPECT_EQ(own[7], "  Fake host: .tea");
    EXPECT_EQ(own[8], "  Last quit hostmask: Unknown");
    EXPECT_EQ(own[9], "  Nickname(s): alias alice");
    EXPECT_EQ(own[10], "  Hostmask(s): *@alice.example");
    EXPECT_EQ(own[11], "  Channel(s): None");
    EXPECT_EQ(own[12], "  Current nickname(s): alice2 alice");
    EXPECT_EQ(ask("carol", "accountinfo alice"), own);
    lines first_block(own.begin(), own.begin() + 5);
    first_block[0] = "Account information for \x02" "alice\x02:";   // no account: codes kept
    EXPECT_EQ(ask("mal", "accountinfo *alice"), first_block);
    EXPECT_EQ(ask("mal", "accountinfo"), lines{"You must be authenticated first."});
    auto other = ask("alice", "accountinfo *carol");
    ASSERT_EQ(other.size(), 5u) << ::testing::PrintToString(other);
    EXPECT_EQ(other[4], "  Infoline: None");

    // Everything is in the database after a restart.
    hub->signal(SIGQUIT);
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    hub->start();
    ASSERT_TRUE(hub->accept_link(burst(options))) << hub->output();
    EXPECT_EQ(ask("alice", "set"), alice_settings);
    EXPECT_EQ(ask("carol", "oset *alice level"), lines{"LEVEL:        10"});
    auto again = ask("alice", "accountinfo");
    ASSERT_EQ(again.size(), 13u) << ::testing::PrintToString(again);
    for (std::size_t i : {4u, 5u, 6u, 7u, 9u})
        EXPECT_EQ(again[i], own[i]);
}

} // namespace
