// The vorn binary as an operator meets it: command line, configuration
// check, the pid file and the signals, each run in its own temporary
// directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>

#include "support/blackhole.h"
#include "support/process.h"

namespace {

using test_support::child_process;
using test_support::run_process;
using test_support::temp_dir;
using test_support::wait_until;
using namespace std::chrono_literals;

// VORN_BINARY is supplied at build time and gives the path of the binary under test. It also
// serves as argv[0] in the expected usage text.
const std::string vorn = VORN_BINARY;

// A configuration that starts and links to an uplink that never answers.
std::string quiet_conf_text() { return "// test\n\"services\" { };\n" + test_support::idle_uplink_conf(); }

// The exact usage text expected on stdout, with argv0 substituted into the first line as the
// program prints it.
std::string usage_text(const std::string& argv0)
{
    return "Usage: " + argv0 + " [-c config] [-r log] [-d] [-f] [-v|-h]\n"
           "-c, --config                    selects a different configuration file.\n"
           "-d, --debug                     enables debug mode.\n"
           "-f, --foreground                run vorn in the foreground.\n"
           "-h, --help                      prints this usage message.\n"
           "-k, --check                     checks the configuration file's syntax.\n"
           "-r, --replay                    replay a log file (for debugging)\n"
           "-v, --version                   prints this program's version.\n"
           "    --import KIND PATH          imports another services package's database\n"
           "                                (KIND: atheme or anope) and exits.\n"
           "    --force                     lets --import replace existing databases.\n";
}

// Returns -1 while vorn.pid is missing, empty or lacks its trailing newline, so a half-written
// file is never taken for a pid. Otherwise atoi parses the leading digits, for example "4321\n"
// gives 4321.
int pid_in_file(const temp_dir& dir)
{
    std::string text = dir.read("vorn.pid");
    if (text.empty() || text.back() != '\n')
        return -1;
    return std::atoi(text.c_str());
}

// The state letter of a process ('R' running, 'S' asleep...), or 0.
char process_state(pid_t pid)
{
    // /proc/<pid>/stat reads "pid (comm) S ...". Because comm may contain spaces or parentheses,
    // the last ')' is searched for, and the state letter sits two characters after it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    // An unreadable file leaves line empty, so rfind gives npos and the result is 0. The size
    // check guards a line cut short after ')'.
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(DaemonCommandLine, UsageAndVersion)
{
    temp_dir dir;
    struct row { const char* option; int status; };
    // -V and --verbose behave like -h, exiting 0 with the usage text. Unknown options exit 1 but
    // still print the usage to stdout.
    const row rows[] = {{"-h", 0}, {"--help", 0}, {"-V", 0}, {"--verbose", 0}, {"-x", 1}, {"--bogus", 1}};
    for (const auto& r : rows) {
        auto p = run_process({vorn, r.option}, dir.path());
        EXPECT_EQ(p->exit_status(), r.status) << r.option;
        EXPECT_EQ(p->stdout_text(), usage_text(vorn)) << r.option;
    }
    auto v = run_process({vorn, "-v"}, dir.path());
    EXPECT_EQ(v->exit_status(), 0);
    // -v prints a version line containing "vorn " and licence text containing "WARRANTY".
    EXPECT_NE(v->stdout_text().find("vorn "), std::string::npos);
    EXPECT_NE(v->stdout_text().find("WARRANTY"), std::string::npos);
}

TEST(DaemonCommandLine, ReplayFileMissing)
{
    temp_dir dir;
    auto p = run_process({vorn, "-r", "/nonexistent"}, dir.path());
    EXPECT_EQ(p->exit_status(), 1);
    // The message carries the strerror text followed by the errno value in parentheses.
    EXPECT_EQ(p->stderr_text(), "Could not open /nonexistent for reading: No such file or directory (2)\n");
    EXPECT_EQ(p->stdout_text(), "");
}

TEST(DaemonCommandLine, CheckConfiguration)
{
    temp_dir dir;
    dir.write("ok.conf", quiet_conf_text());
    // The C++ "\n" puts a real newline inside the quoted value, which the parser reports as an
    // unterminated string.
    dir.write("bad.conf", "\"a\" \"x\ny\";\n");

    auto ok = run_process({vorn, "-c", "ok.conf", "-k"}, dir.path());
    EXPECT_EQ(ok->exit_status(), 0);
    EXPECT_EQ(ok->stdout_text(), "ok.conf appears to be a valid configuration file.\n");

    auto bad = run_process({vorn, "-c", "bad.conf", "-k"}, dir.path());
    EXPECT_EQ(bad->exit_status(), 1);
    EXPECT_EQ(bad->stdout_text(), "");
    // For this case the parser reports the character as ' ' and the column as -1, and the check
    // prints nothing on stdout.
    EXPECT_EQ(bad->stderr_text(), "error: Unterminated string (got ' ') at bad.conf line 1 column -1.\n");

    auto missing = run_process({vorn, "--config", "none.conf", "--check"}, dir.path());
    EXPECT_EQ(missing->exit_status(), 1);
    // A file that cannot be read makes --check print the "invalid" message on stdout and exit 1.
    EXPECT_EQ(missing->stdout_text(), "none.conf is an invalid configuration file.\n");

    // -k acts when it is met: before -c it checks the default file.
    auto early = run_process({vorn, "-k", "-c", "ok.conf"}, dir.path());
    EXPECT_EQ(early->exit_status(), 1);
    // With no -c seen yet, the check uses the built-in default path, which does not exist in the
    // temporary directory.
    EXPECT_EQ(early->stdout_text(), "/usr/local/etc/vrn.conf is an invalid configuration file.\n");
    // The last -c before -k decides which file is checked. ok.conf passes and the process exits
    // right away, so the trailing -c bad.conf never takes effect.
    auto late = run_process({vorn, "-c", "bad.conf", "-c", "ok.conf", "-k", "-c", "bad.conf"}, dir.path());
    EXPECT_EQ(late->exit_status(), 0);
}

TEST(DaemonStartup, ConfigurationProblemsEndStartup)
{
    temp_dir dir;
    dir.write("bad.conf", "\"a\" { \"b\" \"c\"; } \"d\";\n");
    auto bad = run_process({vorn, "-f", "-c", "bad.conf"}, dir.path());
    EXPECT_EQ(bad->exit_status(), 1);
    EXPECT_NE(bad->stderr_text().find("error: Expected ';' (got '\"') at bad.conf line 1 column 19.\n"),
              std::string::npos);
    // A startup that fails on the configuration never writes the pid file.
    EXPECT_FALSE(dir.exists("vorn.pid"));

    auto missing = run_process({vorn, "-f", "-c", "none.conf"}, dir.path());
    EXPECT_EQ(missing->exit_status(), 1);
    // A missing configuration at startup is reported as fatal and the process exits 1.
    EXPECT_NE(missing->stderr_text().find("fatal: Unable to read none.conf."), std::string::npos);
    EXPECT_FALSE(dir.exists("vorn.pid"));
}

TEST(DaemonSignals, RehashKeepsOldConfigurationAndQuitRemovesPidFile)
{
    temp_dir dir;
    dir.write("vorn.conf", quiet_conf_text());
    // -f keeps the daemon in the foreground as this test's own child, so its pid can be compared
    // with the pid file and signals go straight to it.
    child_process p({vorn, "-f", "-d", "-c", "vorn.conf"}, dir.path());
    // Waiting until the pid file holds exactly the child's pid shows that startup has got at least
    // as far as writing it.
    ASSERT_TRUE(wait_until([&] { return pid_in_file(dir) == p.pid(); })) << p.stderr_text();

    // A broken file at rehash is reported; the daemon keeps running.
    dir.write("vorn.conf", "\"services\" { \"x\" \"unterminated\n\";\n");
    p.signal(SIGHUP);
    EXPECT_TRUE(p.wait_for_output("Hangup -- rehashing."));
    EXPECT_TRUE(p.wait_for_output("Unterminated string (got ' ') at vorn.conf line 1 column -1."));
    EXPECT_TRUE(p.wait_for_output("Reverting to previous configuration."));
    // An unreadable file likewise.
    std::filesystem::remove(dir / "vorn.conf");
    p.signal(SIGHUP);
    // When the file has been deleted, the rehash reports an open failure instead of a syntax
    // error.
    EXPECT_TRUE(p.wait_for_output("Unable to open database file 'vorn.conf' for reading"));

    // SIGINT writes the databases but does not end the daemon, as the running() check shows.
    p.signal(SIGINT);
    EXPECT_TRUE(p.wait_for_output("Interrupt -- writing databases."));
    EXPECT_TRUE(p.running());

    // SIGQUIT ends the daemon with status 0 and removes its pid file on the way out.
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_TRUE(p.wait_for_output("Quit -- exiting."));
    EXPECT_FALSE(dir.exists("vorn.pid"));
}

// Log rotation: after the file is moved away, SIGHUP makes the daemon write
// to a fresh file under the configured name.
TEST(DaemonSignals, HangupReopensRotatedLogFiles)
{
    temp_dir dir;
    dir.write("vorn.conf", quiet_conf_text());
    child_process p({vorn, "-f", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(wait_until([&] { return pid_in_file(dir) == p.pid(); })) << p.stderr_text();
    // The log file must exist before it is moved, or there is nothing to rotate.
    ASSERT_TRUE(wait_until([&] { return dir.exists("main.log"); }));
    // The daemon's open handle follows the renamed file, so anything logged before the reopen
    // still lands in main.log.1.
    std::filesystem::rename(dir / "main.log", dir / "main.log.1");

    p.signal(SIGHUP);
    // The "rehashing" message is written before the log is reopened, so it is found in the moved
    // file.
    ASSERT_TRUE(wait_until([&] { return dir.read("main.log.1").find("rehashing") != std::string::npos; }));
    p.signal(SIGINT);
    EXPECT_TRUE(wait_until([&] {
        return dir.exists("main.log") && dir.read("main.log").find("writing databases") != std::string::npos;
    }));
    // The SIGINT message goes only to the freshly created main.log, proving that the hangup
    // switched files.
    EXPECT_EQ(dir.read("main.log.1").find("writing databases"), std::string::npos);
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
}

// SIGTERM (a plain kill, a service manager's stop) is served like SIGQUIT.
// Both end the daemon promptly and cleanly, also while it waits for an
// uplink that never answers the connect.
TEST(DaemonSignals, QuitAndTerminateExitCleanlyEvenWhileConnecting)
{
    // A local port whose connects never complete, used to hold the daemon inside its uplink
    // connect.
    test_support::blackhole_port hole;
    // The only uplink points at the black-hole port, so linking stays stuck in the connect.
    std::string hanging = "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Test services\"; };\n"
                          "\"uplinks\" { \"gone\" { \"address\" \"127.0.0.1\"; \"port\" \"" +
                          std::to_string(hole.port()) + "\"; }; };\n";
    struct signal_case {
        int sig;
        const char* logged;
        bool connecting;
    } cases[] = {
        {SIGQUIT, "Quit -- exiting.", false},
        {SIGTERM, "Terminated -- exiting.", false},
        {SIGQUIT, "Quit -- exiting.", true},
        {SIGTERM, "Terminated -- exiting.", true},
    };
    // Both signals are tried twice: once when the link is established and once while the connect
    // is still pending.
    for (const signal_case& c : cases) {
        SCOPED_TRACE(std::string(c.logged) + (c.connecting ? " while connecting" : " while linked"));
        temp_dir dir;
        // The linked cases use the idle uplink, and the connecting cases use the black-hole
        // uplink.
        dir.write("vorn.conf", "\"services\" { };\n" + (c.connecting ? hanging : test_support::idle_uplink_conf()));
        child_process p({vorn, "-f", "-d", "-c", "vorn.conf"}, dir.path());
        ASSERT_TRUE(wait_until([&] { return pid_in_file(dir) == p.pid(); })) << p.stderr_text();
        // Linked (the idle hub's kernel completes the connect) or waiting in
        // the connect (the black hole never answers): the signal finds the
        // daemon asleep in that state.
        ASSERT_TRUE(p.wait_for_output(c.connecting ? "Connecting to 127.0.0.1:" : "Connection to server established."))
            << p.stdout_text();
        // Waits until the process is asleep ('S'), so the signal arrives while the daemon is
        // blocked and not while it is still busy starting up.
        ASSERT_TRUE(wait_until([&] { return process_state(p.pid()) == 'S'; })) << process_state(p.pid());
        p.signal(c.sig);
        ASSERT_TRUE(p.wait()) << p.stdout_text();
        EXPECT_EQ(p.exit_status(), 0) << p.stdout_text();
        EXPECT_TRUE(p.wait_for_output(c.logged)) << p.stdout_text();
        // The pid file is removed in every case, including an exit taken during the pending
        // connect.
        EXPECT_FALSE(dir.exists("vorn.pid"));
    }
}

TEST(DaemonStartup, DetachesIntoNewSession)
{
    temp_dir dir;
    dir.write("vorn.conf", quiet_conf_text());
    // The daemon is no child of ours: whatever happens below, it is
    // stopped when the test ends.
    test_support::scope_guard stop_daemon([&] { test_support::stop_detached(pid_in_file(dir)); });
    // Without -f the launched process forks, reports the child's pid on stderr and exits 0 itself.
    auto parent = run_process({vorn, "-c", "vorn.conf"}, dir.path());
    ASSERT_EQ(parent->exit_status(), 0) << parent->stderr_text();
    EXPECT_NE(parent->stderr_text().find("Forking into the background (pid: "), std::string::npos);

    int pid = -1;
    ASSERT_TRUE(wait_until([&] { return (pid = pid_in_file(dir)) > 0; }));
    // The pid in the file belongs to the forked daemon, not to the process this test started.
    EXPECT_NE(pid, parent->pid());
    EXPECT_TRUE(test_support::process_alive(pid));
    // getsid equal to the pid means the daemon leads a session of its own.
    EXPECT_EQ(getsid(pid), pid);
    // Standard input, output and error of the detached daemon all point at /dev/null.
    for (int fd = 0; fd <= 2; ++fd) {
        auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
        EXPECT_EQ(link.string(), "/dev/null") << fd;
    }

    // It cannot be waited on as a child, so the test signals it by pid and then polls whether it
    // is still alive.
    kill(pid, SIGQUIT);
    EXPECT_TRUE(wait_until([&] { return !test_support::process_alive(pid); }));
    EXPECT_TRUE(wait_until([&] { return !dir.exists("vorn.pid"); }));
}

TEST(DaemonStartup, AppliesResourceLimits)
{
    temp_dir dir;
    // "core" "1m" is expected to be rejected as invalid and the empty "vmem" as missing, while
    // "stack" "8m" is applied.
    dir.write("vorn.conf", "\"rlimits\" { \"stack\" \"8m\"; \"core\" \"1m\"; \"vmem\" \"\"; };\n" + test_support::idle_uplink_conf());
    child_process p({vorn, "-f", "-d", "-c", "vorn.conf"}, dir.path());
    ASSERT_TRUE(wait_until([&] { return pid_in_file(dir) == p.pid(); }));
    EXPECT_TRUE(p.wait_for_output("Invalid rlimit \"core\" in rlimits section."));
    EXPECT_TRUE(p.wait_for_output("Missing or invalid parameter type for rlimit \"vmem\"."));
    std::string stack_line;
    ASSERT_TRUE(wait_until([&] {
        std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
        for (std::string line; std::getline(limits, line);)
            if (line.rfind("Max stack size", 0) == 0)
                stack_line = line;
        // 8m is 8 × 1024 × 1024 = 8388608 bytes as shown in /proc/<pid>/limits. The surrounding
        // spaces keep it from matching inside a longer number.
        return stack_line.find(" 8388608 ") != std::string::npos;
    })) << stack_line;
    p.signal(SIGQUIT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exit_status(), 0);
}

} // namespace
