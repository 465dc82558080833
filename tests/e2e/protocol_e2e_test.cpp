// The server protocol end to end: lines a Bahamut hub sends that the core
// commands do not cover, and lines that try to speak for our own side.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const services_config = R"(
"services" {
    "testbot" { "nick" "TestBot"; "description" "Test bot"; "trigger" "!"; };
};
)";

const char* const modcmd_db = R"(
"services" {
    "TestBot" {
        "version" { "command" "modcmd.version"; };
    };
};
)";

class protocol_e2e : public ::testing::Test {
protected:
    void start(std::vector<std::string> burst = small_network_burst())
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("modcmd.db", modcmd_db);
        hub->start();
        ASSERT_TRUE(hub->accept_link(burst)) << hub->output();
    }

    // Sends the line and returns every line vorn sent in answer.
    std::vector<std::string> ask(const std::string& line)
    {
        hub->send(line);
        auto got = hub->sync();
        return got ? *got : std::vector<std::string>{"<no sync>"};
    }

    static bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix)
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    std::unique_ptr<hub_fixture> hub;
};

using lines = std::vector<std::string>;

TEST_F(protocol_e2e, join_zero_leaves_every_channel)
{
    auto burst = small_network_burst();
    burst.push_back(":hub.test SJOIN 901 #solo1 + :@alice");
    burst.push_back(":hub.test SJOIN 902 #solo2 + :@alice");
    start(burst);
    auto before = ask(":bob LUSERS * :services.test");
    EXPECT_TRUE(has_prefix(before, ":services.test 254 bob 3 :channels formed")) << testing::PrintToString(before);
    // alice leaves all three; the channels only she was in go with her.
    EXPECT_EQ(ask(":alice JOIN 0"), lines{});
    auto after = ask(":bob LUSERS * :services.test");
    EXPECT_TRUE(has_prefix(after, ":services.test 254 bob 1 :channels formed")) << testing::PrintToString(after);
    // Once bob and carol leave too, no channel is left: alice is in none.
    EXPECT_EQ(ask(":bob PART #chan"), lines{});
    EXPECT_EQ(ask(":carol PART #chan"), lines{});
    auto none = ask(":bob LUSERS * :services.test");
    EXPECT_FALSE(has_prefix(none, ":services.test 254 ")) << testing::PrintToString(none);
    EXPECT_TRUE(has_prefix(none, ":services.test 251 bob "));
    EXPECT_EQ(hub->output().find("PARSE ERROR"), std::string::npos) << hub->output();
}

TEST_F(protocol_e2e, quit_or_kill_of_a_bot_brings_it_back)
{
    start();
    // Our bot is introduced one hop away, as the hub introduces its own.
    const auto& burst = hub->received();
    EXPECT_NE(std::find_if(burst.begin(), burst.end(),
                           [](const std::string& l) { return l.rfind("NICK TestBot 1 ", 0) == 0; }),
              burst.end());
    // A registered channel lets the trigger reach the bot from outside.
    EXPECT_EQ(ask(":hub.test MODE #chan 900 +r"), lines{});
    for (const char* line : {":TestBot QUIT :gone", ":carol KILL TestBot :die"}) {
        auto got = ask(line);
        EXPECT_TRUE(has_prefix(got, "NICK TestBot 1 ")) << line << testing::PrintToString(got);
        // The bot still answers, privately and by its trigger.
        auto v = ask(":alice PRIVMSG TestBot :version");
        EXPECT_TRUE(has_prefix(v, ":TestBot NOTICE alice :")) << line << testing::PrintToString(v);
        auto t = ask(":alice PRIVMSG #chan :!version");
        EXPECT_TRUE(has_prefix(t, ":TestBot NOTICE alice :")) << line << testing::PrintToString(t);
    }
    // Lines that speak for our side are refused and logged.
    EXPECT_EQ(ask("NICK mallory 1 1000 +i m m.example services.test 0 0 :M"), lines{});
    EXPECT_EQ(ask(":services.test SERVER x.test 2 :x"), lines{});
    EXPECT_TRUE(hub->wait_output("Refusing SERVER from services.test"));
    EXPECT_TRUE(hub->wait_output("Refusing user mallory introduced on our own server services.test."));
    auto w = ask(":alice WHOIS services.test mallory");
    EXPECT_TRUE(has_prefix(w, ":services.test 401 alice mallory@services.test")) << testing::PrintToString(w);

    hub->signal(SIGQUIT);
    EXPECT_TRUE(hub->expect_line(":services.test SQUIT services.test 0 :Exiting on signal from console."));
    EXPECT_EQ(hub->wait_exit(), 0);
}

} // namespace
