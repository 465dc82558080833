// Databases as an operator meets them: the running daemon writes them on
// SIGINT and when it quits or is terminated, and refuses to start
// over a database it cannot read.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace {

using test_support::child_process;
using test_support::run_process;
using test_support::temp_dir;
using test_support::wait_until;

const std::string vorn = VORN_BINARY;
const std::string conf = std::string("\"services\" { };\n\"dbs\" { \"mondo\" { \"frequency\" \"0\"; }; };\n") + test_support::idle_uplink_conf();

bool started(const temp_dir& dir, const child_process& p)
{
    return wait_until([&] { return dir.read("vorn.pid") == std::to_string(p.pid()) + "\n"; });
}

TEST(DatabaseSignals, InterruptWritesAndQuitWritesAndExits)
{
    temp_dir dir;
    dir.write("vorn.conf", conf);
    child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(started(dir, p)) << p.stderr_text();
    EXPECT_FALSE(dir.exists("mondo.db"));

    p.signal(SIGINT);
    EXPECT_TRUE(wait_until([&] { return dir.exists("mondo.db"); }));
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(dir.exists("mondo.db.new"));

    std::filesystem::remove(dir / "mondo.db");
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_TRUE(dir.exists("mondo.db"));
    EXPECT_FALSE(dir.exists("vorn.pid"));
}

TEST(DatabaseSignals, TerminateWritesAndExitsLikeQuit)
{
    temp_dir dir;
    dir.write("vorn.conf", conf);
    child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(started(dir, p)) << p.stderr_text();
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_TRUE(dir.exists("mondo.db"));
    EXPECT_FALSE(dir.exists("vorn.pid"));
}

TEST(DatabaseStartup, UnreadableDatabaseStopsStartUp)
{
    temp_dir dir;
    dir.write("vorn.conf", conf);
    std::filesystem::create_directory(dir / "mondo.db");  // exists, cannot be read
    auto p = run_process({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    EXPECT_EQ(p->exit_status(), 1);
    EXPECT_NE(dir.read("main.log").find("Unable to read database mondo from mondo.db: Is a directory"),
              std::string::npos)
        << dir.read("main.log");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "mondo.db")) << "nothing written over it";
}

TEST(DatabaseStartup, FirstStartIsQuietAndSectionsOfAbsentServicesSurvive)
{
    temp_dir dir;
    dir.write("vorn.conf", conf);
    {
        child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
        ASSERT_TRUE(started(dir, p)) << p.stderr_text();
        p.signal(SIGQUIT);
        ASSERT_TRUE(p.wait());
        EXPECT_EQ(p.exit_status(), 0);
    }
    std::string log = dir.read("main.log");
    for (const char* db : {"mondo.db", "modcmd.db"})
        EXPECT_EQ(log.find(std::string("Unable to open database file '") + db), std::string::npos) << log;
    EXPECT_NE(log.find("(vorn:info) Database modcmd: modcmd.db does not exist yet; starting empty."), std::string::npos)
        << log;
    EXPECT_NE(log.find("(vorn:info) Database mondo: mondo.db does not exist yet; starting empty."), std::string::npos)
        << log;

    // The account service is not configured in this daemon: its section
    // of the combined file must come through a restart and a write.
    const std::string section = "\"NickServ\" {\n\"joe\" { \"passwd\" \"$1$x\"; \"register\" \"1\"; };\n};";
    dir.write("mondo.db", section + "\n");
    child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(started(dir, p)) << p.stderr_text();
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_NE(dir.read("mondo.db").find(section), std::string::npos) << dir.read("mondo.db");
    EXPECT_NE(dir.read("main.log").find("Section NickServ of the mondo.db file belongs to no registered database"),
              std::string::npos);
}

} // namespace
