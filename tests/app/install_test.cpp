// The installed service: `cmake --install` into a scratch DESTDIR, then the
// systemd unit's start commands run as its unprivileged user, with what the
// unit forbids kept from them (no gained privileges; where this machine
// allows a private mount namespace, a read-only system but the working
// directory), so an install that the service cannot read or write fails
// here. Installing for another user needs root; elsewhere the test skips.
// Also: one version everywhere.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/hub_fixture.h"
#include "framework/modcmd.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_process;
using test_support::temp_dir;

TEST(Version, OneVersionEverywhere)
{
    temp_dir dir;
    auto p = run_process({VORN_BINARY, "-v"}, dir.path());
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_EQ(p->stdout_text().rfind(std::string(VORN_PACKAGE) + " -- ", 0), 0u) << p->stdout_text();
    EXPECT_EQ(VORN_PACKAGE, "vorn " VORN_VERSION);
}

// The unit file's settings, by key (a key given twice keeps every value).
std::vector<std::pair<std::string, std::string>> unit_settings(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[')
            continue;
        auto eq = line.find('=');
        if (eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

std::vector<std::string> values(const std::vector<std::pair<std::string, std::string>>& settings,
                                const std::string& key)
{
    std::vector<std::string> out;
    for (const auto& [k, v] : settings)
        if (k == key)
            out.push_back(v);
    return out;
}

// A command line of the unit with its absolute paths moved into the scratch
// tree: those under the install prefix and /etc into DESTDIR, the state
// directory into its stand-in. Other paths (/bin/sh) stay.
std::string relocate(const std::string& command, const std::string& prefix, const std::string& destdir,
                     const std::string& state)
{
    std::string out;
    for (std::size_t i = 0; i < command.size();) {
        bool word_start = i == 0 || command[i - 1] == ' ' || command[i - 1] == '\'';
        auto at = [&](const std::string& p) { return command.compare(i, p.size(), p) == 0; };
        if (word_start && at("/var/lib/vorn")) {
            out += state;
            i += 13;
            continue;
        }
        if (word_start && (at(prefix + "/") || at("/etc/")))
            out += destdir;
        out += command[i++];
    }
    return out;
}

class InstalledUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing for the service's user needs root";
        // The service's own user where it exists, else nobody.
        const passwd* pw = ::getpwnam("vorn");
        if (!pw)
            pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        const group* gr = ::getgrgid(gid);
        ASSERT_NE(gr, nullptr);
        group_name = gr->gr_name;
        // The service's user must reach the scratch tree.
        fs::permissions(dir.path(), fs::perms(0755));
        destdir = (dir / "root").string();
        state = (dir / "state").string();
        fs::create_directories(state);
        ASSERT_EQ(::chown(state.c_str(), uid, gid), 0);
        fs::permissions(state, fs::perms(0750));
    }

    // Installs, checks what every install must give, and reads the unit:
    // its start commands, the prefix and the configuration's path.
    void install_unit()
    {
        auto inst = install();
        ASSERT_EQ(inst->exit_status(), 0) << inst->stdout_text() << inst->stderr_text();
        EXPECT_EQ(inst->stderr_text().find("WARNING"), std::string::npos) << inst->stderr_text();
        fs::path unit;
        for (const auto& e : fs::recursive_directory_iterator(destdir))
            if (e.path().filename() == "vorn.service")
                unit = e.path();
        ASSERT_FALSE(unit.empty()) << "no unit installed";
        settings = unit_settings(temp_dir::read_file(unit.string()));
        auto start = values(settings, "ExecStart");
        pre = values(settings, "ExecStartPre");
        ASSERT_EQ(start.size(), 1u);
        ASSERT_EQ(pre.size(), 2u);
        exec_start = start[0];
        // ExecStart is "PREFIX/bin/vorn -f -c CONFIG".
        std::string binary = exec_start.substr(0, exec_start.find(' '));
        ASSERT_GT(binary.size(), 9u);
        ASSERT_EQ(binary.substr(binary.size() - 9), "/bin/vorn");
        prefix = binary.substr(0, binary.size() - 9);
        config = exec_start.substr(exec_start.find(" -c ") + 4);
    }

    // The installed configuration with each text replaced (the file keeps
    // its mode and group).
    void edit_config(const std::vector<std::pair<std::string, std::string>>& edits)
    {
        std::string text = temp_dir::read_file(destdir + config);
        for (const auto& [from, to] : edits) {
            auto pos = text.find(from);
            ASSERT_NE(pos, std::string::npos) << from;
            text.replace(pos, from.size(), to);
        }
        std::ofstream(destdir + config, std::ios::trunc) << text;
    }

    // Runs the pre-start commands as the unit does; all must succeed.
    void run_pre_start()
    {
        for (const std::string& c : pre) {
            auto p = run_process(as_service(relocate(c, prefix, destdir, state)), state, std::chrono::seconds(60));
            EXPECT_EQ(p->exit_status(), 0) << c << "\n" << p->stdout_text() << p->stderr_text();
            if (c.find(" -k") != std::string::npos) {
                EXPECT_NE(p->stdout_text().find("appears to be a valid configuration file."), std::string::npos)
                    << p->stdout_text() << p->stderr_text();
            }
        }
    }

    std::unique_ptr<test_support::child_process> start_service() const
    {
        return std::make_unique<test_support::child_process>(
            as_service(relocate(exec_start, prefix, destdir, state)), state);
    }

    std::unique_ptr<test_support::child_process> install()
    {
        return run_process({"/usr/bin/env", "DESTDIR=" + destdir, "cmake", "-DVORN_GROUP=" + group_name, "-P",
                            VORN_INSTALL_SCRIPT},
                           dir.path(), std::chrono::seconds(120));
    }

    // A unit command as the service's user, with no privileges to gain and
    // the system read-only but the working directory where a mount
    // namespace can be had (entered after the mounts, as systemd does, so
    // the working directory is the writable one). The command replaces
    // every shell on the way, so a signal to the child reaches it.
    std::vector<std::string> as_service(const std::string& command) const
    {
        std::string inner = "exec setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                            " --clear-groups --no-new-privs /bin/sh -c 'exec " + escape(command) + "'";
        std::string locked = "mount --make-rprivate / && mount --bind '" + state + "' '" + state +
                             "' && mount -o remount,bind,ro / && cd '" + state + "' && " + inner;
        return {"/bin/sh", "-c",
                "if unshare -m true 2>/dev/null; then exec unshare -m /bin/sh -c '" + escape(locked) + "'; else " +
                    inner + "; fi"};
    }

    static std::string escape(const std::string& s)
    {
        std::string out;
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }

    temp_dir dir;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string group_name, destdir, state;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> pre;
    std::string exec_start, prefix, config;
};

TEST_F(InstalledUnit, StartsAsTheServiceUser)
{
    ASSERT_NO_FATAL_FAILURE(install_unit());
    // The logrotate snippet goes where logrotate reads, whatever the prefix.
    EXPECT_TRUE(fs::exists(destdir + "/etc/logrotate.d/vorn"));
    EXPECT_EQ(values(settings, "NoNewPrivileges"), std::vector<std::string>{"yes"});
    EXPECT_EQ(values(settings, "ProtectSystem"), std::vector<std::string>{"strict"});
    EXPECT_EQ(values(settings, "ReadWritePaths"), std::vector<std::string>{"/var/lib/vorn"});
    EXPECT_EQ(values(settings, "WorkingDirectory"), std::vector<std::string>{"/var/lib/vorn"});

    // The configuration: the owner writes, the service's group reads,
    // others nothing (it holds the link passwords).
    struct stat st {};
    ASSERT_EQ(::stat((destdir + config).c_str(), &st), 0) << config;
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, gid);

    // The pre-start commands: the help files and the web panel copied, the
    // configuration checked, both as the service's user.
    run_pre_start();
    EXPECT_TRUE(fs::exists(state + "/nickserv.help"));
    EXPECT_TRUE(fs::exists(state + "/web/index.html"));

    // The service itself: it starts, logs in its working directory, and
    // writes every database there when told to stop. The example's hub
    // becomes a local port that listens.
    std::string idle = test_support::idle_uplink_conf();
    auto at = idle.find("\"port\" \"") + 8;
    std::string port = idle.substr(at, idle.find('"', at) - at);
    ASSERT_NO_FATAL_FAILURE(edit_config({{"\"address\" \"hub.example.net\"", "\"address\" \"127.0.0.1\""},
                                         {"\"port\" \"6667\"", "\"port\" \"" + port + "\""}}));
    auto daemon = start_service();
    EXPECT_TRUE(test_support::wait_until([&] {
        return temp_dir::read_file(state + "/main.log").find("Connecting to 127.0.0.1") != std::string::npos ||
               !daemon->running();
    })) << daemon->stderr_text();
    ASSERT_TRUE(daemon->running()) << daemon->stdout_text() << daemon->stderr_text();
    daemon->signal(SIGQUIT);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(60)));
    EXPECT_EQ(daemon->exit_status(), 0) << daemon->stderr_text() << temp_dir::read_file(state + "/main.log");
    EXPECT_TRUE(fs::exists(state + "/nickserv.db")) << temp_dir::read_file(state + "/main.log");
    EXPECT_EQ(temp_dir::read_file(state + "/problems.log").find("Permission denied"), std::string::npos);
}

// Mail under the same restrictions: with the example's mail settings
// switched on and a relay client as the mailer (the test mailer, which
// writes each mail it is given under its working directory as a relay
// client writes nothing outside its home), an account registered with an
// address gets its cookie mailed.
TEST_F(InstalledUnit, MailLeavesThroughARelayClient)
{
    ASSERT_NO_FATAL_FAILURE(install_unit());
    e2e::hub_options o;
    o.services_name = "services.example.net";
    o.link_password = "link-password";
    o.hub_password = "hub-password";
    e2e::hub_fixture hub(o);
    std::string relay = (dir / "relay").string();
    fs::copy_file(std::string(VORN_SOURCE_DIR) + "/tests/support/test_mailer.sh", relay);
    fs::permissions(relay, fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(edit_config({
        {"\"address\" \"hub.example.net\"", "\"address\" \"127.0.0.1\""},
        {"\"port\" \"6667\"", "\"port\" \"" + std::to_string(hub.port()) + "\""},
        {"\"email_enabled\" \"off\"", "\"email_enabled\" \"on\""},
        {"\"enable\" \"off\"", "\"enable\" \"on\""},
        {"// \"from_address\" \"services@example.net\"", "\"from_address\" \"services@example.net\""},
        {"\"mailer\" \"/usr/bin/msmtp\"", "\"mailer\" \"" + relay + "\""},
    }));
    run_pre_start();
    auto daemon = start_service();
    ASSERT_TRUE(hub.accept_link({"NICK carol 1 1002 +o carol carol.example hub.test 2 2130706435 :Carol"}))
        << daemon->stderr_text() << temp_dir::read_file(state + "/main.log");
    hub.send(":carol PRIVMSG NickServ@services.example.net :register carol Long-pass-42 carol@example.org");
    fs::path mail_dir = fs::path(state) / "mail";
    std::string mail;
    EXPECT_TRUE(test_support::wait_until([&] {
        if (!fs::exists(mail_dir))
            return false;
        for (const auto& e : fs::directory_iterator(mail_dir))
            if (e.path().filename().string().starts_with("mail."))
                mail = temp_dir::read_file(e.path().string());
        return !mail.empty();
    })) << temp_dir::read_file(state + "/main.log");
    EXPECT_EQ(mail.substr(0, mail.find('\n')), "ARGS: -f services@example.net carol@example.org") << mail;
    daemon->signal(SIGQUIT);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(60)));
    EXPECT_EQ(daemon->exit_status(), 0);
}

// An install whose configuration the service's group cannot be given says
// so instead of leaving a file that the service cannot read unnoticed.
TEST_F(InstalledUnit, WarnsWhenTheGroupIsMissing)
{
    auto inst = run_process({"/usr/bin/env", "DESTDIR=" + destdir, "cmake", "-DVORN_GROUP=vorn-no-such-group", "-P",
                             VORN_INSTALL_SCRIPT},
                            dir.path(), std::chrono::seconds(120));
    ASSERT_EQ(inst->exit_status(), 0) << inst->stderr_text();
    EXPECT_NE(inst->stderr_text().find("could not be given"), std::string::npos)
        << inst->stderr_text();
}

} // namespace
