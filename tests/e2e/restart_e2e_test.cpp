// A restart in the same directory: the first run writes "modcmd.db" with its
// bot's "hostname"; the second reads it back onto the bot it has already
// created from the configuration, and must still find that bot by its nick.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const services_config = R"(
"services" {
    "testbot" { "nick" "TestBot"; "description" "Test bot"; };
};
)";

TEST(restart_e2e, SecondRunStillDefendsAndAnswersItsBot)
{
    hub_options o;
    o.extra_config = services_config;
    hub_fixture hub(o);
    hub.write_config();

    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst())) << hub.output();
    hub.signal(SIGQUIT);
    ASSERT_EQ(hub.wait_exit(), 0) << hub.output();
    std::string db = hub.read_file("modcmd.db");
    ASSERT_NE(db.find("\"hostname\" \"services.test\""), std::string::npos) << db;

    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst())) << hub.output();

    // A client of the network, older than the bot, arrives holding its
    // nick: the bot keeps it by being introduced again, older still.
    hub.send("NICK TestBot 1 " + std::to_string(std::time(nullptr) - 60) +
             " +i intruder intruder.example hub.test 0 2130706436 :Intruder");
    auto after_intruder = hub.sync();
    ASSERT_TRUE(after_intruder);
    bool reintroduced = false;
    for (const auto& line : *after_intruder)
        if (line.rfind("NICK TestBot ", 0) == 0 && line.find(" services.test ") != std::string::npos)
            reintroduced = true;
    EXPECT_TRUE(reintroduced) << ::testing::PrintToString(*after_intruder);

    hub.send(":alice PRIVMSG TestBot :\x01PING 42\x01");
    auto answer = hub.sync();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::vector<std::string>{":TestBot NOTICE alice :\x01PING 42\x01"});

    hub.signal(SIGQUIT);
    EXPECT_EQ(hub.wait_exit(), 0) << hub.output();
}

} // namespace
