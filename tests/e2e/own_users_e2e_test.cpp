// Our own users end to end, as the hub sees them: service bots (configured,
// defaulted and added at run time) and reserved nicks are introduced with
// the modes they were made with, in the first burst and after a relink;
// a reserved nick that an older user of the hub holds waits for it, stays
// in the database, and is taken again when that user leaves it.
#include <gtest/gtest.h>

#include <string>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "chanserv" { "nick" "ChanServ"; "modes" "+oikr"; };
    "ruvuzo" { "nick" "RuVuzo"; };
    "testbot" { "nick" "TestBot"; "description" "Test bot"; };
};
)";

const char* const nickserv_db = R"(
"boss" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "1000"; "nicks" ("boss"); };
)";

const char* const modcmd_db = R"(
"services" { "TestBot" {
    "service" { "command" "modcmd.joiner"; };
    "service add" { "command" "modcmd.service add"; };
}; };
)";

const char* const ruvuzo_db = R"(
"reserves" { "Holder" { "username" "hold"; "hostname" "held.example"; "description" "Reserved nick"; }; };
)";

class own_users_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        o.retry_pause = 0;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        hub->write_file("modcmd.db", modcmd_db);
        hub->write_file("ruvuzo.db", ruvuzo_db);
        hub->start();
    }

    // Links with boss (stamped with his account) and the given users.
    bool link(const lines& more = {})
    {
        lines burst = {"NICK boss 1 1002 +o boss boss.example hub.test 2 2130706435 :Boss"};
        burst.insert(burst.end(), more.begin(), more.end());
        return hub->accept_link(burst);
    }

    // Drops the link and takes vorn's next one.
    bool relink(const lines& more = {})
    {
        hub->close_link();
        return link(more);
    }

    // The modes word of vorn's latest introduction of nick since line `from`.
    std::string intro_modes(const std::string& nick, std::size_t from = 0)
    {
        std::string modes = "<none>";
        const auto& got = hub->received();
        for (std::size_t i = from; i < got.size(); ++i) {
            const std::string& l = got[i];
            if (l.rfind("NICK " + nick + " ", 0) != 0)
                continue;
            // NICK nick hops ts modes ...
            std::size_t at = 0;
            for (int word = 0; word < 4 && at != std::string::npos; ++word)
                at = l.find(' ', at + 1);
            if (at != std::string::npos)
                modes = l.substr(at + 1, l.find(' ', at + 1) - at - 1);
        }
        return modes;
    }

    lines ask(const std::string& bot, const std::string& text)
    {
        return hub->answers(":boss PRIVMSG " + bot + " :" + text, ":" + bot + " NOTICE boss :");
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(own_users_e2e, our_users_keep_their_modes_in_every_introduction)
{
    ASSERT_TRUE(link()) << hub->output();
    struct own {
        const char* nick;
        const char* modes;
    };
    const own ours[] = {
        {"NickServ", "+oikr"}, {"ChanServ", "+oikr"}, {"RuVuzo", "+oikr"}, {"TestBot", "+oikr"}, {"Holder", "+ir"},
    };
    for (const own& o : ours)
        EXPECT_EQ(intro_modes(o.nick), o.modes) << o.nick;

    std::size_t seen = hub->received().size();
    EXPECT_EQ(ask("TestBot", "service add NewBot bots.test A new bot"), lines{"Added new service bot NewBot."});
    EXPECT_EQ(intro_modes("NewBot", seen), "+oikr");

    // Introduced again after a relink, from the modes kept.
    seen = hub->received().size();
    ASSERT_TRUE(relink()) << hub->output();
    for (const own& o : ours)
        EXPECT_EQ(intro_modes(o.nick, seen), o.modes) << o.nick;
    EXPECT_EQ(intro_modes("NewBot", seen), "+oikr");
}

TEST_F(own_users_e2e, a_reserve_overruled_on_relink_waits_for_its_nick)
{
    const std::string older = "NICK Holder 1 1000 +i someone some.example hub.test 0 2130706437 :Older holder";
    ASSERT_TRUE(link({older})) << hub->output();
    EXPECT_EQ(ask("RuVuzo", "stats reserved"),
              (lines{"List of reserved nicks:", "Holder (held by an older user; reserved again when free)"}));
    // Still in the database (written in the background; the answer comes
    // when the files are in place).
    hub->send(":boss PRIVMSG RuVuzo :writeall");
    ASSERT_TRUE(hub->expect_prefix(":RuVuzo NOTICE boss :Wrote all databases")) << hub->output();
    EXPECT_NE(hub->read_file("ruvuzo.db").find("\"Holder\""), std::string::npos) << hub->read_file("ruvuzo.db");

    // The holder leaves: the nick is reserved again.
    std::size_t seen = hub->received().size();
    hub->send(":Holder QUIT :bye");
    auto intro = hub->expect_prefix("NICK Holder ");
    ASSERT_TRUE(intro) << hub->output();
    EXPECT_EQ(intro_modes("Holder", seen), "+ir");
    EXPECT_EQ(ask("RuVuzo", "stats reserved"), (lines{"List of reserved nicks:", "Holder"}));

    // Overruled again on the next relink; this time the holder changes nick.
    ASSERT_TRUE(relink({older})) << hub->output();
    EXPECT_EQ(ask("RuVuzo", "stats reserved"),
              (lines{"List of reserved nicks:", "Holder (held by an older user; reserved again when free)"}));
    hub->send(":Holder NICK other :3000");
    EXPECT_TRUE(hub->expect_prefix("NICK Holder ")) << hub->output();

    // UNRESERVE forgets a waiting reservation too.
    ASSERT_TRUE(relink({older})) << hub->output();
    EXPECT_EQ(ask("RuVuzo", "unreserve Holder"), lines{"Nick Holder is no longer reserved."});
    hub->send(":Holder QUIT :bye");
    auto after = hub->sync();
    ASSERT_TRUE(after);
    for (const auto& l : *after)
        EXPECT_NE(l.rfind("NICK Holder ", 0), 0u) << l;
    EXPECT_EQ(ask("RuVuzo", "stats reserved"), lines{"List of reserved nicks:"});
}

} // namespace
