// Help and languages end to end: a real vorn process with the shipped help
// files in its directory and a "languages" directory, whose operator bot
// receives the default bindings.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const services_config = R"(
"services" {
    "ruvuzo" { "nick" "RuVuzo"; "description" "Operator service"; };
};
)";

class help_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        std::filesystem::create_directories(hub->path("languages/fr"));
        hub->write_file("languages/fr/strings.db", "\"MSG_COMMAND_UNKNOWN\" \"$b%s$b est une commande inconnue.\";\n");
        hub->write_file("languages/fr/modcmd.help", "\"<index>\" \"Aide de $S.\";\n");
        hub->start();
        ASSERT_TRUE(hub->accept_link(small_network_burst())) << hub->output();
    }

    std::vector<std::string> ask(const std::string& text)
    {
        return hub->answers(":alice PRIVMSG RuVuzo :" + text, ":RuVuzo NOTICE alice :");
    }

    static bool has_line_with(const std::vector<std::string>& lines, std::string_view text)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::unique_ptr<hub_fixture> hub;
};

using lines = std::vector<std::string>;

TEST_F(help_e2e, help_answers_from_the_help_files)
{
    auto index = ask("help");
    ASSERT_GE(index.size(), 3u);
    // The operator service's own index comes first, listing every command.
    EXPECT_EQ(index[0], "\x02RuVuzo Help\x02");
    EXPECT_TRUE(has_line_with(index, "Commands:"));
    EXPECT_TRUE(has_line_with(index, "writeall"));
    EXPECT_FALSE(has_line_with(index, "No help on that topic."));

    auto write = ask("help write");
    ASSERT_GE(write.size(), 3u);
    EXPECT_EQ(write[0], "\x02WRITE\x02");
    EXPECT_EQ(write[1], "\x02write\x02 database [database...]");
    EXPECT_TRUE(has_line_with(write, "modcmd, mondo")) << write[2];

    // "stats" is the joiner: its help explains the group.
    auto stats = ask("help stats");
    ASSERT_GE(stats.size(), 2u);
    EXPECT_EQ(stats[0], "\x02STATS\x02");
    EXPECT_TRUE(has_line_with(stats, "stats modules"));

    EXPECT_TRUE(has_line_with(ask("help stats databases"), "Lists every database"));
    EXPECT_TRUE(has_line_with(ask("help flags"), "acceptchan"));
    EXPECT_EQ(ask("help no such topic"), lines{"No help on that topic."});

    // Both help files were found at start-up.
    hub->signal(SIGQUIT);
    EXPECT_EQ(hub->wait_exit(), 0);
    std::string log = hub->read_file("vorn.log");
    EXPECT_EQ(log.find("modcmd.help"), std::string::npos) << log;
    EXPECT_EQ(log.find("saxdb.help"), std::string::npos) << log;
}

// The languages are found and loaded at start-up: the translation is read
// (and reported), and "${modcmd:languages}" (here inside a user's word,
// whose codes are expanded like any other text) names them.
TEST_F(help_e2e, languages_are_loaded)
{
    EXPECT_EQ(ask("x${modcmd:languages}"), lines{"\x02xC fr\x02 is an unknown command."});
    EXPECT_TRUE(hub->wait_output("In language fr, 0 extra and"));
    // Without an account the default language answers.
    auto index = ask("help");
    ASSERT_FALSE(index.empty());
    EXPECT_NE(index[0], "Aide de RuVuzo.");
}

} // namespace
