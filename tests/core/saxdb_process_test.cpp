// Databases as an operator meets them: the running daemon writes them on
// SIGINT and when it quits or is terminated, and refuses to start
// over a database it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/process.h"

namespace {

using test_support::child_process;
using test_support::run_process;
using test_support::temp_dir;
using test_support::wait_until;

// Path of the daemon binary, taken from the VORN_BINARY macro.
const std::string vorn = VORN_BINARY;
// No services, plus the combined mondo database at frequency 0, so writes come only from signals
// and shutdown; idle_uplink_conf supplies the uplink settings.
const std::string conf = std::string("\"services\" { };\n\"dbs\" { \"mondo\" { \"frequency\" \"0\"; }; };\n") + test_support::idle_uplink_conf();

bool started(const temp_dir& dir, const child_process& p)
{
    // The daemon counts as started once vorn.pid holds its own pid followed by a newline;
    // wait_until polls for that.
    return wait_until([&] { return dir.read("vorn.pid") == std::to_string(p.pid()) + "\n"; });
}

TEST(DatabaseSignals, InterruptWritesAndQuitWritesAndExits)
{
    temp_dir dir;
    dir.write("vorn.conf", conf);
    child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(started(dir, p)) << p.stderr_text();
    // Start-up alone writes no database.
    EXPECT_FALSE(dir.exists("mondo.db"));

    // SIGINT writes the databases but leaves the daemon running.
    p.signal(SIGINT);
    EXPECT_TRUE(wait_until([&] { return dir.exists("mondo.db"); }));
    EXPECT_TRUE(p.running());
    // The temporary .new file must be gone once the write has completed.
    EXPECT_FALSE(dir.exists("mondo.db.new"));

    // The file is removed first, so the mondo.db found after SIGQUIT can only come from the
    // shutdown write.
    std::filesystem::remove(dir / "mondo.db");
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_TRUE(dir.exists("mondo.db"));
    // A clean exit also removes the pid file.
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
    // A directory named mondo.db exists but cannot be read as a database.
    std::filesystem::create_directory(dir / "mondo.db");  // exists, cannot be read
    auto p = run_process({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    // run_process waits for the exit; the daemon must stop with status 1.
    EXPECT_EQ(p->exit_status(), 1);
    EXPECT_NE(dir.read("main.log").find("Unable to read database mondo from mondo.db: Is a directory"),
              std::string::npos)
        << dir.read("main.log");
    // The failed start must not replace the directory with a new file.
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
    // modcmd.db is expected even though no services are configured, so the daemon registers it
    // without any services.
    for (const char* db : {"mondo.db", "modcmd.db"})
        EXPECT_EQ(log.find(std::string("Unable to open database file '") + db), std::string::npos) << log;
    // A missing file is reported at info level and the database starts empty, instead of the error
    // line checked just above.
    EXPECT_NE(log.find("(vorn:info) Database modcmd: modcmd.db does not exist yet; starting empty."), std::string::npos)
        << log;
    EXPECT_NE(log.find("(vorn:info) Database mondo: mondo.db does not exist yet; starting empty."), std::string::npos)
        << log;

    // The account service is not configured in this daemon: its section
    // of the combined file must come through a restart and a write.
    const std::string section = "\"NickServ\" {\n\"joe\" { \"passwd\" \"$1$x\"; \"register\" \"1\"; };\n};";
    // mondo.db now holds only the NickServ section, which no registered database claims.
    dir.write("mondo.db", section + "\n");
    child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(started(dir, p)) << p.stderr_text();
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
    // The unclaimed section must reappear verbatim in the file written at shutdown.
    EXPECT_NE(dir.read("mondo.db").find(section), std::string::npos) << dir.read("mondo.db");
    EXPECT_NE(dir.read("main.log").find("Section NickServ of the mondo.db file belongs to no registered database"),
              std::string::npos);
}

// The account and channel databases read ahead (by a second thread) and on
// one thread: the same records, the same databases written back, the same
// log lines in the same order, and the same report of a syntax error or a
// failed read.
namespace {

// on is "0" or "1" and sets read_ahead for both the NickServ and the ChanServ databases.
std::string read_ahead_conf(const char* on)
{
    return std::string("\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; }; \"chanserv\" { \"nick\" \"ChanServ\"; }; };\n"
                       "\"dbs\" { \"mondo\" { \"frequency\" \"0\"; }; \"NickServ\" { \"read_ahead\" \"")
        + on + "\"; }; \"ChanServ\" { \"read_ahead\" \"" + on + "\"; }; };\n" + test_support::idle_uplink_conf();
}

// Every log file, by name, without the time stamps and the lines about
// the uplink's connection (which comes when it comes).
std::string log_lines(const temp_dir& dir)
{
    // Log files are gathered and sorted by name so both runs compare in the same order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".log")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out, line;
    for (const std::string& name : names) {
        out += name + ":\n";
        std::istringstream in(dir.read(name));
        while (std::getline(in, line))
            if (line.find("onnect") == std::string::npos)
                out += line.substr(std::min(line.find(']'), line.size())) + "\n";
    }
    return out;
}

} // namespace

TEST(DatabaseStartup, ReadAheadReadsAndReportsAsTheOneThreadRead)
{
    // Each account line has a duplicate "register" key and an escape sequence in its password, so
    // both read paths must treat both the same way.
    std::string accounts, channels = "\"note_types\" { };\n\"dnr\" { };\n\"channels\" {\n";
    for (int i = 0; i < 4000; ++i)
        accounts += "\"user" + std::to_string(i) + "\" { \"id\" \"" + std::to_string(i + 1)
            + "\"; \"passwd\" \"$1$x\\x41" + std::to_string(i) + "\"; \"register\" \"1\"; \"lastseen\" \"5\"; \"nicks\" (\"Nick"
            + std::to_string(i) + "\"); \"register\" \"2\"; };\n";
    // Channels 7, 57, 107 and so on (every fiftieth from 7) have an empty users record, which
    // produces the log line checked for #c7.
    for (int c = 0; c < 400; ++c)
        channels += "\"#c" + std::to_string(c) + "\" { \"registered\" \"1\"; \"visited\" \"7\"; \"users\" { "
            + (c % 50 == 7 ? std::string() : "\"user" + std::to_string(c) + "\" { \"level\" \"500\"; \"seen\" \"9\"; }; \"user"
                   + std::to_string(c + 1) + "\" { \"level\" \"100\"; \"seen\" \"9\"; }; \"nobody\" { \"level\" \"1\"; \"seen\" \"9\"; };")
            + " }; };\n";
    // A trailing "extra" section that belongs to no channel list.
    channels += "};\n\"extra\" { \"a\" { \"b\" \"c\"; }; };\n";

    struct outcome { int status = -1; std::string log, nickserv, chanserv; };
    // One daemon run with read-ahead on or off; directory puts a directory in place of
    // nickserv.db. The status stays -1 if the process could not be waited for.
    auto run = [&](const char* on, const std::string& nickserv_db, bool directory) {
        outcome out;
        temp_dir dir;
        dir.write("vorn.conf", read_ahead_conf(on));
        if (directory)
            std::filesystem::create_directory(dir / "nickserv.db");
        else
            dir.write("nickserv.db", nickserv_db);
        dir.write("chanserv.db", channels);
        {
            child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
            // A daemon that fails to start is not signalled; wait still collects its exit status.
            if (started(dir, p))
                p.signal(SIGQUIT);
            if (p.wait())
                out.status = p.exit_status();
        }
        out.log = log_lines(dir);
        // nickserv.db is read back only when it is a file.
        if (!directory)
            out.nickserv = dir.read("nickserv.db");
        out.chanserv = dir.read("chanserv.db");
        return out;
    };

    const std::string broken = accounts + "\"bad\" { \"id\" \"1\"; \"x\" 2; };\n";
    const outcome read_one = run("0", accounts, false), read_ahead = run("1", accounts, false);
    const outcome broken_one = run("0", broken, false), broken_ahead = run("1", broken, false);
    const outcome dir_one = run("0", "", true), dir_ahead = run("1", "", true);
    // Each pair of runs differs only in read_ahead and must agree on status, logs and both written
    // files.
    for (const auto& [one, ahead] : {std::pair{&read_one, &read_ahead}, {&broken_one, &broken_ahead}, {&dir_one, &dir_ahead}}) {
        EXPECT_EQ(ahead->status, one->status);
        EXPECT_EQ(ahead->log, one->log);
        EXPECT_EQ(ahead->nickserv, one->nickserv);
        EXPECT_EQ(ahead->chanserv, one->chanserv);
    }
    // Beyond agreeing, the plain run must actually succeed and keep the last account.
    EXPECT_EQ(read_one.status, 0);
    EXPECT_NE(read_one.nickserv.find("\"user3999\""), std::string::npos);
    EXPECT_NE(read_one.log.find("Channel #c7 had no users in database"), std::string::npos) << read_one.log;
    EXPECT_EQ(broken_one.status, 1);
    EXPECT_NE(broken_one.log.find("Expected start of some record data (got '2') at nickserv.db line 4001 column 24."),
              std::string::npos)
        << broken_one.log;
    EXPECT_NE(dir_one.log.find("Unable to read database NickServ from nickserv.db: Is a directory"), std::string::npos)
        << dir_one.log;
}

} // namespace
