// Test support: temporary directories and child processes. Spawns a program
// (normally the vorn binary, VORN_BINARY) in a directory with its standard
// output and error captured to files, signals it, and waits with a timeout
// so a hung child fails the test instead of hanging the suite; a child
// is killed and reaped when its object goes.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "support/time_limit.h"

namespace test_support {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class temp_dir {
public:
    temp_dir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes (replaces) a file in the directory; returns its full path.
    std::string write(const std::string& name, const std::string& content) const
    {
        auto p = path_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p.string();
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

    // The whole file, or "" when it does not exist.
    std::string read(const std::string& name) const { return read_file((path_ / name).string()); }

    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path path_;
};

// True while a process (not necessarily our child) exists and is not a
// zombie.
inline bool process_alive(pid_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Ends a process that is not our child (a daemon that detached itself):
// SIGKILL, then waits until it is gone. Does nothing for pid <= 0.
inline bool stop_detached(pid_t pid)
{
    if (pid <= 0 || !process_alive(pid))
        return true;
    kill(pid, SIGKILL);
    return wait_until([pid] { return !process_alive(pid); });
}

// One spawned program. Its standard output and error go to files in a
// private directory (so the child can never block on a full pipe);
// stdout()/stderr_text() read what has been written so far.
class child_process {
public:
    // Starts argv[0] (a path) with the arguments, in directory cwd.
    child_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd)
    {
        out_path_ = (io_.path() / "stdout").string();
        err_path_ = (io_.path() / "stderr").string();
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::string dir = cwd.string();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // A test program that dies takes its child with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // Signals the test runner ignores or blocks must not leak in.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
                ::signal(sig, SIG_DFL);
            execv(args[0], args.data());
            _exit(127);
        }
    }

    ~child_process()
    {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }

    // Waits for the child to end. False on timeout (the child is then
    // killed and reaped).
    bool wait(std::chrono::milliseconds timeout = wait_limit)
    {
        if (reaped_)
            return true;
        bool done = wait_until([this] { return poll(); }, timeout);
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            timed_out_ = true;
        }
        return done;
    }

    // True while the child has not ended.
    bool running() { return !poll(); }

    bool exited() const { return reaped_ && !timed_out_ && WIFEXITED(status_); }
    int exit_status() const { return exited() ? WEXITSTATUS(status_) : -1; }
    int term_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

    std::string stdout_text() const { return temp_dir::read_file(out_path_); }
    std::string stderr_text() const { return temp_dir::read_file(err_path_); }

    // Waits until the captured output (stdout and stderr) contains text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = wait_limit) const
    {
        return wait_until([&] {
            return stdout_text().find(text) != std::string::npos ||
                   stderr_text().find(text) != std::string::npos;
        }, timeout);
    }

private:
    bool poll()
    {
        if (reaped_)
            return true;
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_)
            reaped_ = true;
        return reaped_;
    }

    temp_dir io_;
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    bool timed_out_ = false;
};

// Runs a program to its end (killing it after the timeout) and returns it
// for inspection of status and output.
inline std::unique_ptr<child_process> run_process(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& cwd,
                                                  std::chrono::milliseconds timeout = wait_limit)
{
    auto p = std::make_unique<child_process>(argv, cwd);
    p->wait(timeout);
    return p;
}

// The "server" and "uplinks" sections for daemon tests that do not care
// about the link: the uplink is a socket on 127.0.0.1 that listens but
// never accepts, so vorn connects, sends its handshake and waits (no hub
// answers, so nothing else happens for the ping interval of 120 seconds).
inline std::string idle_uplink_conf()
{
    static int port = [] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(s, 128) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            throw std::runtime_error("idle uplink socket");
        return static_cast<int>(ntohs(sin.sin_port));   // the socket stays open for the whole run
    }();
    return "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Test services\"; };\n"
           "\"uplinks\" { \"idle\" { \"address\" \"127.0.0.1\"; \"port\" \"" +
           std::to_string(port) + "\"; }; };\n";
}

} // namespace test_support
