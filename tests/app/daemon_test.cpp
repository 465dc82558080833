// The start-up's readers of configuration values: service nicks, resource
// limits, and the program path kept for a restart.
#include "app/daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "support/process.h"

namespace {

using test_support::temp_dir;

// Each test begins and ends with conf_close(), so a configuration loaded by another test in the
// same process is never seen, and none is left behind; dir holds the files the tests write.
class DaemonConfigTest : public ::testing::Test {
protected:
    void SetUp() override { conf_close(); }
    void TearDown() override { conf_close(); }
    temp_dir dir;
};

TEST_F(DaemonConfigTest, ServiceNick)
{
    // Five services, each a different case: a nick beginning with '.', a plain text, a list
    // instead of a text, an empty text, and (below) a service that is absent.
    std::string path = dir.write("s.conf",
        "\"services\" { \"chanserv\" { \"nick\" \".ChanServ\"; }; \"global\" { \"nick\" \"Global\"; };"
        " \"nickserv\" { \"nick\" (\"x\"); }; \"ruvuzo\" { \"nick\" \"\"; }; };");
    ASSERT_TRUE(conf_read(path));
    // Only "Global" comes back; the dotted nick, the list, the empty text and the missing path all
    // give nullptr.
    EXPECT_EQ(daemon_service_nick("services/chanserv/nick"), nullptr);
    EXPECT_EQ(*daemon_service_nick("services/global/nick"), "Global");
    EXPECT_EQ(daemon_service_nick("services/nickserv/nick"), nullptr);
    EXPECT_EQ(daemon_service_nick("services/ruvuzo/nick"), nullptr);
    EXPECT_EQ(daemon_service_nick("services/missing/nick"), nullptr);
}

TEST(ConfigSwitch, Words)
{
    struct row { const char* text; bool fallback; bool result; };
    // On/enabled/1 give true and off/disabled/0 give false, in any letter case and whatever the
    // fallback; any other word, the empty text included, gives the fallback.
    const row rows[] = {
        {"on", false, true}, {"ENABLED", false, true}, {"1", false, true},
        {"Off", true, false}, {"disabled", true, false}, {"0", true, false},
        {"maybe", true, true}, {"maybe", false, false}, {"", true, true},
    };
    for (const auto& r : rows) {
        std::string t = r.text;
        EXPECT_EQ(conf_switch_value(&t, r.fallback), r.result) << r.text;
    }
    // A null pointer also gives the fallback.
    EXPECT_TRUE(conf_switch_value(nullptr, true));
}

TEST(Rlimits, SectionEntries)
{
    // Only "DATA" and "stack" survive: 1g512m sums its parts (1073741824 + 536870912 = 1610612736)
    // and 8m is 8 × 1048576 = 8388608, while the empty, unknown-named and list values yield
    // nothing.
    auto section = parse_record_text(
        "\"stack\" \"8m\"; \"core\" \"1m\"; \"DATA\" \"1g512m\"; \"vmem\" \"\";"
        " \"x-vmem\" \"1\"; \"data2\" (\"1\"); ",
        "rlimits");
    // An object value, a zero, an unparsable text and a plain number are tried here; only the bare
    // "12" is accepted, as 12 bytes.
    auto stack_only = parse_record_text("\"Stack\" { }; \"vmem\" \"0\"; \"stack\" \"bogus\"; \"data\" \"12\";", "r");

    auto reqs = rlimits_from_config(section.get());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].name, "DATA");
    EXPECT_EQ(reqs[0].resource, RLIMIT_DATA);
    EXPECT_EQ(reqs[0].value, rlim_t(1073741824) + 536870912);
    EXPECT_EQ(reqs[1].name, "stack");
    EXPECT_EQ(reqs[1].resource, RLIMIT_STACK);
    EXPECT_EQ(reqs[1].value, rlim_t(8388608));

    // Objects, zero, unparsable values are refused; "data" "12" is 12 bytes.
    auto more = rlimits_from_config(stack_only.get());
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].resource, RLIMIT_DATA);
    EXPECT_EQ(more[0].value, rlim_t(12));

    // A missing section gives no requests rather than failing.
    EXPECT_TRUE(rlimits_from_config(nullptr).empty());
}

TEST(ProgramPath, ResolvesToAbsolute)
{
    // An existing path comes back in canonical form, a bare name is looked up through PATH, and an
    // empty name stays empty.
    EXPECT_EQ(daemon_program_path(VORN_BINARY), std::filesystem::canonical(VORN_BINARY).string());
    std::string sh = daemon_program_path("sh");   // found through PATH
    EXPECT_FALSE(sh.empty());
    EXPECT_EQ(sh[0], '/');
    EXPECT_EQ(daemon_program_path(""), "");
}

} // namespace
