// The uplink list: loading, selection over the ring, failed connects.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "irc/protocol.h"
#include "irc/uplinks.h"

namespace {

std::vector<unsigned> sleeps;

// A port nothing listens on.
int refused_port()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(s);
    return ntohs(sin.sin_port);
}

class UplinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sleeps.clear();
        uplink_reset_cycles();
        saved_sleep = uplink_sleep;
        uplink_sleep = [](unsigned s) { sleeps.push_back(s); };
        path = (std::filesystem::temp_directory_path() / ("vorn-uplinks-" + std::to_string(::getpid()) + ".conf")).string();
    }
    void TearDown() override
    {
        uplinks_cleanup();
        uplink_sleep = saved_sleep;
        std::remove(path.c_str());
    }
    void load(const std::string& text)
    {
        std::ofstream(path) << text;
        ASSERT_TRUE(conf_read(path));
        uplinks_load();
    }
    static std::string entry(const char* name, const char* host, int port, const char* extra = "")
    {
        return std::string("\"") + name + "\" { \"address\" \"" + host + "\"; \"port\" \"" + std::to_string(port) +
               "\"; " + extra + " };\n";
    }
    std::string path;
    void (*saved_sleep)(unsigned) = nullptr;
};

TEST_F(UplinksTest, ListRunsInReverseKeyOrderAndFailedConnectsDisable)
{
    int port = refused_port();
    load("\"uplinks\" {\n" + entry("alpha", "127.0.0.1", port) + entry("beta", "127.0.0.1", port) + "};\n");
    ASSERT_NE(current_uplink(), nullptr);
    EXPECT_EQ(current_uplink()->name, "beta");
    EXPECT_EQ(uplink_find("ALPHA")->name, "alpha");
    EXPECT_EQ(uplink_find("gamma"), nullptr);
    sleeps.clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(uplink_connect(), 0);
    EXPECT_TRUE(uplink_find("beta")->is_disabled);
    EXPECT_EQ(uplink_find("beta")->tries, 3);
    // Pauses of 2 seconds before the repeated attempts.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2u), 2);
    EXPECT_EQ(current_uplink()->name, "alpha");
}

TEST_F(UplinksTest, MaxTriesZeroNeverDisables)
{
    load("\"uplinks\" {\n" + entry("only", "127.0.0.1", refused_port(), "\"max_tries\" \"0\";") + "};\n");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(uplink_connect(), 0);
    EXPECT_FALSE(current_uplink()->is_disabled);
    EXPECT_EQ(current_uplink()->tries, 6);
}

TEST_F(UplinksTest, CyclePausesGrowUntilAPingResetsThem)
{
    load("\"uplinks\" {\n" + entry("only", "127.0.0.1", 6667) + "};\n");
    sleeps.clear();
    for (int i = 0; i < 5; ++i)
        uplink_select(nullptr);
    // The load made the first cycle (no pause); then 0, 5, 5, 10, 10.
    EXPECT_EQ(sleeps, (std::vector<unsigned>{0, 5, 5, 10, 10}));
    uplink_reset_cycles();
    sleeps.clear();
    uplink_select(nullptr);
    EXPECT_EQ(sleeps, (std::vector<unsigned>{0}));
}

TEST_F(UplinksTest, EnabledSwitchWordsAndReloadKeepingTheLink)
{
    load("\"uplinks\" {\n" + entry("a", "hub.example", 7000, "\"enabled\" \"disabled\";") +
         entry("b", "hub2.example", 7001, "\"enabled\" \"on\"; \"password\" \"pw\"; \"uplink_password\" \"up\";") + "};\n");
    ASSERT_EQ(current_uplink()->name, "b");
    EXPECT_TRUE(uplink_find("a")->is_disabled);
    EXPECT_EQ(current_uplink()->password, "pw");
    EXPECT_EQ(current_uplink()->uplink_password, "up");
    current_uplink()->state = LINK_BURST_DONE;
    current_uplink()->tries = 1;
    // Same host (other letter case) and port under a new name: the link stays.
    load("\"uplinks\" {\n" + entry("renamed", "HUB2.example", 7001) + "};\n");
    ASSERT_NE(current_uplink(), nullptr);
    EXPECT_EQ(current_uplink()->name, "renamed");
    EXPECT_EQ(current_uplink()->state, LINK_BURST_DONE);
    EXPECT_EQ(current_uplink()->tries, 1);
}

TEST_F(UplinksTest, GivingUp)
{
    EXPECT_EXIT(load("\"server\" { };\n"), testing::ExitedWithCode(1), "No uplinks configured; giving up.");
    EXPECT_EXIT(load("\"uplinks\" {\n" + entry("a", "h", 1, "\"enabled\" \"0\";") + "};\n"), testing::ExitedWithCode(1),
                "No uplinks enabled; giving up.");
    EXPECT_EXIT(
        {
            load("\"uplinks\" {\n" + entry("a", "127.0.0.1", refused_port()) + "};\n");
            for (int i = 0; i < 4; ++i)
                uplink_connect();
        },
        testing::ExitedWithCode(1), "All available uplinks exhausted; giving up.");
    EXPECT_EXIT(
        {
            load("\"server\" { \"max_cycles\" \"2\"; };\n\"uplinks\" {\n" + entry("a", "h", 1) + "};\n");
            uplink_select(nullptr);
        },
        testing::ExitedWithCode(1), "Maximum uplink list cycles exceeded; giving up.");
}

} // namespace
