// Help and languages end to end: a real vorn process with the shipped help
// files in its directory and a "languages" directory, whose operator bot
// receives the default bindings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "e2e/hub_fixture.h"
#include "support/time_limit.h"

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

// The shipped example configuration, linked to the loopback hub: every
// bot's "help" lists its commands, and every command bound by default has
// a help entry of its own. The bindings are read back from the modcmd
// database, which holds each bot's commands as the daemon bound them.
TEST(HelpEveryBot, IndexListsAndEveryCommandHasHelp)
{
    hub_options o;
    o.services_name = "services.example.net";
    o.link_password = "link-password";
    o.hub_password = "hub-password";
    hub_fixture hub(o);
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/examples/vorn.conf");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string conf = ss.str();
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"hub.example.net\"", "\"127.0.0.1\""},
                            {"\"6667\"", "\"" + std::to_string(hub.port()) + "\""}}) {
        auto at = conf.find(from);   // the first uplink, "hub"
        ASSERT_NE(at, std::string::npos) << from;
        conf.replace(at, from.size(), to);
    }
    hub.write_config(conf);
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.output();

    hub.signal(SIGINT);   // writes every database, modcmd.db among them
    std::unique_ptr<record_object> db;
    test_support::wait_until([&] {
        if (std::filesystem::exists(hub.path("modcmd.db")))
            db = parse_database_checked(hub.path("modcmd.db"));
        return db != nullptr;
    });
    ASSERT_TRUE(db) << hub.output();
    record_object* services = database_get_object(db.get(), "services");
    ASSERT_TRUE(services);

    auto plain_words = [](const std::vector<std::string>& lines) {
        std::set<std::string> words;
        std::string word;
        for (const auto& l : lines)
            for (char c : l + " ") {
                if (std::isalnum(static_cast<unsigned char>(c))) {
                    word += char(std::tolower(static_cast<unsigned char>(c)));
                } else if (!word.empty()) {
                    words.insert(word);
                    word.clear();
                }
            }
        return words;
    };
    auto missing_help = [](const std::vector<std::string>& lines) {
        return lines.empty() || lines[0] == "<no sync>"
            || std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                   std::string lower;
                   for (char c : l)
                       lower += char(std::tolower(static_cast<unsigned char>(c)));
                   return lower.find("no help on that") != std::string::npos;
               });
    };

    for (const char* bot : {"NickServ", "ChanServ", "RuVuzo", "Global"}) {
        SCOPED_TRACE(bot);
        std::string prefix = ":" + std::string(bot) + " NOTICE alice :";
        auto index = hub.answers(":alice PRIVMSG " + std::string(bot) + " :help", prefix);
        ASSERT_FALSE(missing_help(index));
        EXPECT_EQ(index[0], "\x02" + std::string(bot) + " Help\x02");
        std::set<std::string> listed = plain_words(index);

        record_object* bindings = database_get_object(services, bot);
        ASSERT_TRUE(bindings);
        ASSERT_GT(bindings->size(), 3u);
        for (auto& b : *bindings) {
            std::string name = b.key;
            std::string first = name.substr(0, name.find(' '));
            for (char& c : first)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_TRUE(listed.count(first)) << name << " is not in the index";
            auto help = hub.answers(":alice PRIVMSG " + std::string(bot) + " :help " + name, prefix);
            std::string upper = name;
            for (char& c : upper)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_FALSE(missing_help(help)) << name;
            EXPECT_GE(help.size(), 2u) << name;
            if (!help.empty()) {
                EXPECT_EQ(help[0], "\x02" + upper + "\x02") << name;
            }
        }
    }

    // Nothing in the example drew a complaint at start-up.
    hub.signal(SIGQUIT);
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.read_file("problems.log"), "");
}

} // namespace
