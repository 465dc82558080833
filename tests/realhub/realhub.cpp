/*
 * Support code for tests that run vorn against a real IRC hub. A shell tool chosen at compile time
 * configures, builds and runs the hub, and both hub and vorn run as child processes that die with
 * the test process. irc_client talks to the hub over TCP, or through an openssl s_client child for
 * TLS, and keeps a transcript. The fixture's order is fixed: SetUp picks ports and starts the hub;
 * a test then calls link() or link_with_login() to write vorn's files, start it and wait for its
 * bots; client() and probe() follow; TearDown prints transcripts on failure, stops vorn, then the
 * hub, and removes the directories.
 */
#include "realhub/realhub.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace realhub {

namespace {

// make_certificate always runs this tool, whichever hub TOOL names.
const std::string INSP_TOOL = std::string(VORN_SOURCE_DIR) + "/tools/realinsp";
// The first true hub flag picks the tool; with none set the generic realhub tool is used.
const std::string TOOL = ON_INSPIRCD     ? INSP_TOOL
                         : ON_HYBRID     ? std::string(VORN_SOURCE_DIR) + "/tools/realhybrid"
                         : ON_UNREALIRCD ? std::string(VORN_SOURCE_DIR) + "/tools/realunreal"
                                         : std::string(VORN_SOURCE_DIR) + "/tools/realhub";

// Clamped at zero so poll never gets a negative timeout, which would make it wait forever; the
// count truncates, so 0.9 ms left gives 0.
int ms_until(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// A file that cannot be opened gives an empty string, which callers such as prepare_vorn take to
// mean the file is absent.
std::string read_whole(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

namespace {

// Runs the tool to its end; its standard output, or nullopt with `err` set
// to what it said on standard error when it fails.
std::optional<std::string> run_tool(const std::vector<std::string>& args, std::string& err, int* status_out = nullptr,
                                   const std::string& tool = TOOL)
{
    // Output goes to a temporary file rather than a pipe, so a tool that prints a lot cannot block
    // while the parent sits in waitpid.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-realhub-tool-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int out_fd = mkstemp(buf.data());
    std::string out_path = buf.data();
    std::string err_path = out_path + ".err";
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Standard input is /dev/null so the tool cannot wait for input.
        int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails; 127 then shows up as the tool's exit code.
        _exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    // Waits with no timeout: a hanging tool hangs the test.
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out = read_whole(out_path);
    err = read_whole(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    // A normal exit gives its status; a signal gives 128 plus its number, so SIGKILL (9) becomes
    // 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (status_out)
        *status_out = code;
    // On failure the output is discarded, but `err` still holds the tool's standard error.
    if (code != 0)
        return std::nullopt;
    // Trailing line ends are stripped so one-line results such as a fingerprint can be used as
    // they are.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace

// Creates a new directory under the system temp dir whose name includes `what`; throws when
// mkdtemp fails.
std::string make_temp_dir(const char* what)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("vorn-realhub-") + what + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// Binds to port 0 on loopback so the kernel picks a port, then reads it back and closes. Nothing
// keeps the port reserved afterwards, so two calls may return the same number; that is why SetUp
// loops until its ports differ.
int free_port()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(s);
    return ntohs(sin.sin_port);
}

// True when something listens on 127.0.0.1:port (read from the kernel's
// table, so no connection is made).
bool port_listens(int port)
{
    char needle[64];
    std::snprintf(needle, sizeof needle, "0100007F:%04X 00000000:0000 0A", port);
    return read_whole("/proc/net/tcp").find(needle) != std::string::npos;
}

// The condition is checked before the deadline, so it runs at least once even with a zero timeout;
// then every 10 ms.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (cond())
            return true;
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Forks a child that dies with this process, with its output appended to
// out_path, and executes argv in dir.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& out_path)
{
    // Saved before fork so the child can tell whether its parent already died before the death
    // signal was set.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child gets SIGKILL when the parent goes. If the parent is already gone, getppid no
    // longer matches and the child exits with 125; 126 means chdir failed and 127 means exec
    // failed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(125);
    if (::chdir(dir.c_str()) != 0)
        _exit(126);
    // Append mode keeps earlier output when restart_hub spawns the hub again with the same log. If
    // the open fails, the child keeps the parent's output streams.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        ::close(fd);
    }
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // The signal mask and ignored signals survive fork and exec, so both are reset here; otherwise
    // the child could inherit, say, an ignored SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
        ::signal(sig, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path.
    execv(args[0], args.data());
    _exit(127);
}

namespace {

// Any non-empty value of VORN_KEEP_REALHUB keeps the temporary directories.
bool keep_dirs()
{
    const char* keep = std::getenv("VORN_KEEP_REALHUB");
    return keep && *keep;
}

} // namespace

std::optional<std::string> unavailable()
{
    // Worked out once per process; nullopt means the hub can be used, and any text is the reason
    // SetUp skips the test.
    static std::optional<std::string> why = [] () -> std::optional<std::string> {
        std::string err;
        int status = 0;
        // Hubs with SIDs check everything with the tool's "available" step. Exit status 3 means
        // the tool itself explains why the hub is missing, so its message is used bare; other
        // failures get a prefix.
        if constexpr (HUB_HAS_SIDS) {
            if (run_tool({"available"}, err, &status))
                return std::nullopt;
            while (!err.empty() && err.back() == '\n')
                err.pop_back();
            return status == 3 ? err : TOOL + " available failed: " + err;
        }
        // Otherwise the hub is fetched and then built; a failed build is always a reason to skip.
        if (!run_tool({"tarball"}, err, &status)) {
            while (!err.empty() && err.back() == '\n')
                err.pop_back();
            return status == 3 ? err : "tools/realhub tarball failed: " + err;
        }
        if (!run_tool({"build"}, err))
            return "building the hub failed: " + err;
        return std::nullopt;
    }();
    return why;
}

// ":n!u@h PRIVMSG #c :hi there" gives prefix "n!u@h", command "PRIVMSG" and params {"#c", "hi
// there"}. Runs of spaces are skipped, and an empty line gives an empty command.
irc_line parse_irc_line(std::string_view raw)
{
    irc_line out;
    out.raw = std::string(raw);
    std::string_view rest = raw;
    if (!rest.empty() && rest[0] == ':') {
        auto sp = rest.find(' ');
        // A prefix with no space after it takes the whole rest, and the line then has no command.
        out.prefix = std::string(rest.substr(1, sp == std::string_view::npos ? rest.npos : sp - 1));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    bool first = true;
    while (!rest.empty()) {
        if (rest[0] == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        // A colon starts the trailing parameter only after the command. That parameter keeps
        // spaces and further colons, and "PRIVMSG x :" gives it as an empty string.
        if (!first && rest[0] == ':') {
            out.params.emplace_back(rest.substr(1));
            break;
        }
        auto sp = rest.find(' ');
        std::string word(rest.substr(0, sp));
        if (first)
            out.command = word;
        else
            out.params.push_back(word);
        first = false;
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    return out;
}

std::string make_certificate(const std::string& dir, const std::string& name, const std::string& common_name)
{
    std::string err;
    // Writes the certificate and key into `dir` under `name` and returns the fingerprint the tool
    // prints; SetUp asserts that the result is non-empty.
    auto fingerprint = run_tool({"cert", dir, name, common_name}, err, nullptr, INSP_TOOL);
    if (!fingerprint) {
        ADD_FAILURE() << "tools/realinsp cert failed: " << err;
        return "";
    }
    return *fingerprint;
}

// ---------------------------------------------------------------------------
// The hub

hub_process::hub_process(std::string dir, hub_ports ports, const hub_options& options)
    : dir_(std::move(dir)), ports_(ports)
{
    // The directory and client port come first; each hub kind then appends the extra arguments its
    // tool expects, in order.
    std::vector<std::string> args{"config", dir_, std::to_string(ports_.clients)};
    if constexpr (ON_INSPIRCD) {
        args.push_back(std::to_string(ports_.servers));
        args.push_back(std::to_string(ports_.tls_clients));
        if (!options.link_fingerprint.empty())
            args.insert(args.end(), {"--link-fingerprint", options.link_fingerprint});
        for (const auto& m : options.without)
            args.insert(args.end(), {"--without", m});
    }
    if constexpr (ON_HYBRID) {
        // For ircd-hybrid the server port follows, plus the word "tls" when that port is also the
        // TLS server port.
        args.push_back(std::to_string(ports_.servers));
        if (ports_.tls_servers)
            args.push_back("tls");   // the server port speaks TLS
    }
    if constexpr (ON_UNREALIRCD) {
        // A TLS link goes to the TLS client port; the server port stays.
        int link = ports_.servers;
        // With a TLS link, SetUp has set the server port equal to the TLS client port. A fresh
        // port is then drawn so the config still gets a plain server port distinct from both
        // client ports.
        while (link == ports_.tls_clients || link == ports_.clients)
            link = free_port();
        args.push_back(std::to_string(link));
        args.push_back(std::to_string(ports_.tls_clients));
    }
    std::string err;
    // A zero TLS server port means no TLS link, so Bahamut gets no extra argument.
    if constexpr (HUB_KIND == hub_kind::bahamut) {
        if (ports_.tls_servers)
            args.push_back(std::to_string(ports_.tls_servers));
    }
    // A failed config only records a test failure; the object is still built and start() reports
    // the rest.
    if (!run_tool(args, err))
        ADD_FAILURE() << TOOL << " config failed: " << err;
}

hub_process::~hub_process() { kill(); }

bool hub_process::start(std::chrono::milliseconds timeout)
{
    // The tool's "run" step runs in the hub directory, with all its output going to hub.out.
    pid_ = spawn({TOOL, "run", dir_}, dir_, dir_ + "/hub.out");
    // A TLS client port of 0 means none is configured. For Bahamut the server and client ports can
    // be the same, so one port is simply checked twice.
    auto listening = [&] {
        return port_listens(ports_.clients) && port_listens(ports_.servers) &&
               (ports_.tls_clients == 0 || port_listens(ports_.tls_clients));
    };
    // Stops waiting as soon as the child dies, and succeeds only if it is still alive and every
    // port listens; otherwise hub.out is shown.
    if (wait_for([&] { return listening() || !running(); }, timeout) && running())
        return true;
    ADD_FAILURE() << "the hub did not start on port " << ports_.clients << ":\n" << read_whole(dir_ + "/hub.out");
    return false;
}

// The blocking waitpid reaps the child so no zombie is left, and pid -1 makes further calls do
// nothing.
void hub_process::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

namespace {
// Whether the child is still alive; reaps it (and forgets its pid) once
// it has ended.
bool child_running(pid_t& pid)
{
    if (pid <= 0)
        return false;
    int st;
    // WNOHANG returns 0 while the child lives; once it has been reaped, its pid is forgotten so it
    // is never signalled again.
    if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}
} // namespace

bool hub_process::running() { return child_running(pid_); }

// ---------------------------------------------------------------------------
// vorn

vorn_process::~vorn_process() { kill(); }

void vorn_process::start()
{
    // The relative config name works because spawn changes into vorn's directory first.
    pid_ = spawn({VORN_PROBE_BINARY, "-f", "-d", "-c", "vorn.conf"}, dir_, dir_ + "/vorn.out");
}

bool vorn_process::running() { return child_running(pid_); }

void vorn_process::signal(int sig)
{
    // Does nothing when vorn is not running or has been reaped.
    if (pid_ > 0)
        ::kill(pid_, sig);
}

// Polls every 10 ms. It returns the exit status, or 128 plus the signal, so a death by SIGQUIT
// gives 131. On timeout the pid is kept so kill() can still reap it.
std::optional<int> vorn_process::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (clock_type::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void vorn_process::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

// Reads the whole log again on every call.
std::string vorn_process::log() const { return read_file("vorn.out"); }

bool vorn_process::wait_log(std::string_view text, std::chrono::milliseconds timeout, int count)
{
    return wait_for([&] {
        std::string l = log();
        int seen = 0;
        // The search resumes one byte after each hit, so matches may overlap: "aa" counts twice in
        // "aaa".
        for (auto pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1))
            if (++seen >= count)
                return true;
        return false;
    }, timeout);
}

std::string vorn_process::log_tail(std::size_t lines) const
{
    std::string l = log();
    std::size_t pos = l.size();
    // Walks back lines + 1 newlines so the log's final newline does not use up a line. With
    // "a\nb\nc\n" and lines = 2 it stops at index 1 and returns "\nb\nc\n". A log with fewer lines
    // is returned whole.
    for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
        pos = l.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            pos = 0;
            break;
        }
    }
    return l.substr(pos);
}

// Names are relative to vorn's directory; a missing file reads as empty.
std::string vorn_process::read_file(std::string_view name) const { return read_whole(dir_ + "/" + std::string(name)); }

void vorn_process::write_file(std::string_view name, std::string_view text) const
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before vorn is started.
    std::ofstream(dir_ + "/" + std::string(name), std::ios::binary | std::ios::trunc) << text;
}

// ---------------------------------------------------------------------------
// Clients

namespace {
std::string& client_source_address()
{
    // Shared by every client in the process; empty means connect from any address.
    static std::string address;
    return address;
}

// Binds the socket to the clients' source address, when one is set.
bool bind_source(int fd)
{
    const std::string& address = client_source_address();
    if (address.empty())
        return true;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Port 0 leaves the port to the kernel. This fails when the text is not an IPv4 address or
    // bind fails.
    return inet_pton(AF_INET, address.c_str(), &sin.sin_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}
} // namespace

// SetUp sets this for UnrealIRCd, and it stays set for later tests in the same process.
void set_client_source_address(std::string address) { client_source_address() = std::move(address); }

irc_client::irc_client(std::string name, int port) : name_(std::move(name)), started_(clock_type::now())
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // The connect is blocking. On failure the client keeps fd -1: send() then only logs, and reads
    // report a closed connection.
    if (fd_ < 0 || !bind_source(fd_) || ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        // strerror is called before close so errno still belongs to the step that failed.
        mark_failed(std::string("cannot connect: ") + std::strerror(errno));
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
}

irc_client::irc_client(std::string name, int port, const std::string& certificate)
    : name_(std::move(name)), started_(clock_type::now())
{
    // The client's end of a socket pair; openssl s_client relays between
    // the other end and the hub.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        mark_failed(std::string("socketpair: ") + std::strerror(errno));
        return;
    }
    // The openssl binary is called by fixed path. -quiet keeps the relay free of session output,
    // and a certificate name is used as a prefix for its .crt and .key files.
    std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                                  "127.0.0.1:" + std::to_string(port)};
    if (!certificate.empty()) {
        argv.insert(argv.end(), {"-cert", certificate + ".crt", "-key", certificate + ".key"});
    }
    pid_t parent = getpid();
    tls_pid_ = fork();
    if (tls_pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(125);
        // s_client reads from and writes to the same socket-pair end; its own messages go to
        // /dev/null.
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(pair[1]);
    // The parent's copy of the child's end is closed above, so the hub closing the link (s_client
    // exiting) shows up as EOF on this end.
    fd_ = pair[0];
    if (tls_pid_ < 0) {
        mark_failed("cannot start openssl s_client");
        ::close(fd_);
        fd_ = -1;
    }
}

irc_client::~irc_client()
{
    // Closing first lets s_client see EOF; it is then killed and reaped in any case.
    if (fd_ >= 0)
        ::close(fd_);
    if (tls_pid_ > 0) {
        ::kill(tls_pid_, SIGKILL);
        int st;
        waitpid(tls_pid_, &st, 0);
    }
}

bool irc_client::register_user(std::chrono::milliseconds timeout)
{
    send("NICK " + name_);
    send("USER " + name_ + " 0 * :Test user " + name_);
    // 376 ends the welcome text and 422 stands in for it when the hub has no MOTD, so either one
    // completes registration.
    return expect([](const irc_line& l) { return l.command == "376" || l.command == "422"; }, "end of the welcome",
                  timeout).has_value();
}

bool irc_client::oper(std::chrono::milliseconds timeout)
{
    send(std::string("OPER ") + OPER_NAME + " " + OPER_PASSWORD);
    // 381 is the hub's confirmation that OPER succeeded.
    return expect_command("381", {}, timeout).has_value();
}

void irc_client::send(std::string_view line)
{
    // Every line is logged with the milliseconds since the client was created, even when there is
    // no connection.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started_).count();
    transcript_.push_back(std::to_string(ms) + "ms > " + std::string(line));
    if (fd_ < 0)
        return;
    std::string out = std::string(line) + "\r\n";
    std::size_t done = 0;
    while (done < out.size()) {
        // The loop resends what is left after partial sends. MSG_NOSIGNAL turns a closed peer into
        // an error rather than SIGPIPE.
        ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            transcript_.push_back("   (send failed: " + std::string(std::strerror(errno)) + ")");
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> irc_client::read_line(clock_type::time_point deadline)
{
    for (;;) {
        auto nl = inbuf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = inbuf_.substr(0, nl);
            inbuf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started_).count();
            transcript_.push_back(std::to_string(ms) + "ms < " + line);
            // Keep-alive from the hub is answered here.
            if (line.rfind("PING ", 0) == 0) {
                // Callers never see a server PING: it is answered here and reading goes on. The
                // PONG replying to sync() does not start with "PING " and is passed through.
                send("PONG " + line.substr(5));
                continue;
            }
            return line;
        }
        // Buffered lines are handed out before the closed state is reported, so lines received
        // before the hub hung up are not lost.
        if (fd_ < 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout (0) or an error ends the wait with nullopt and leaves the connection open.
        int r = ::poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        // Incomplete lines stay in inbuf_ until their newline arrives.
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // recv returning 0 is the hub closing the connection; fd -1 is what expect_closed and
        // expect's message look for.
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            transcript_.push_back("   (connection closed by the hub)");
            ::close(fd_);
            fd_ = -1;
            return std::nullopt;
        }
        inbuf_.append(buf, static_cast<std::size_t>(n));
    }
}

// Lines that do not match are consumed and lost except in the transcript, so a later expect cannot
// find them.
std::optional<irc_line> irc_client::expect(const std::function<bool(const irc_line&)>& match, std::string_view what,
                                           std::chrono::milliseconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        auto raw = read_line(deadline);
        if (!raw) {
            // The message tells a closed connection from a timeout, and records it as this
            // client's failure for TearDown.
            mark_failed((fd_ < 0 ? "connection closed while waiting for " : "timed out after " +
                         std::to_string(timeout.count()) + " ms waiting for ") + std::string(what));
            return std::nullopt;
        }
        irc_line l = parse_irc_line(*raw);
        if (match(l))
            return l;
    }
}

std::optional<irc_line> irc_client::expect_command(std::string_view command, std::vector<std::string> params,
                                                   std::chrono::milliseconds timeout)
{
    std::string what = std::string(command);
    for (const auto& p : params)
        what += " " + p;
    return expect([&](const irc_line& l) {
        if (l.command != command)
            return false;
        // Only the given parameters are compared, by position; extra parameters are ignored, so
        // expect_command("NICK") matches any NICK.
        for (std::size_t i = 0; i < params.size(); ++i)
            if (l.param(i) != params[i])
                return false;
        return true;
    }, what, timeout);
}

std::optional<irc_line> irc_client::expect_contains(std::string_view text, std::chrono::milliseconds timeout)
{
    // Searches the raw line, prefix and command included.
    return expect([&](const irc_line& l) { return l.raw.find(text) != std::string::npos; },
                  "a line containing \"" + std::string(text) + "\"", timeout);
}

std::optional<std::vector<irc_line>> irc_client::collect_until(const std::function<bool(const irc_line&)>& end,
                                                               std::string_view what,
                                                               std::chrono::milliseconds timeout)
{
    std::vector<irc_line> out;
    // Every line read is kept, the matching last line too; on failure the lines gathered are
    // dropped.
    auto last = expect([&](const irc_line& l) {
        out.push_back(l);
        return end(l);
    }, what, timeout);
    if (!last)
        return std::nullopt;
    return out;
}

std::optional<std::vector<irc_line>> irc_client::sync(std::chrono::milliseconds timeout)
{
    // Each call gets a new token (sync1, sync2, ...), so an earlier PONG cannot end a later wait.
    std::string token = "sync" + std::to_string(++sync_counter_);
    send("PING :" + token);
    auto lines = collect_until([&](const irc_line& l) { return l.command == "PONG" && l.last() == token; },
                               "PONG " + token, timeout);
    // Drops the PONG itself; what is left are the lines the hub sent before answering the PING.
    if (lines)
        lines->pop_back();
    return lines;
}

bool irc_client::expect_closed(std::chrono::milliseconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    // Reads and discards lines until reading fails.
    while (read_line(deadline)) {
    }
    // A read that failed on timeout leaves the socket open, which counts as failure.
    if (fd_ >= 0) {
        mark_failed("timed out waiting for the hub to close the connection");
        return false;
    }
    return true;
}

std::string irc_client::transcript() const
{
    std::string out = "--- client " + name_ + " ---\n";
    for (const auto& l : transcript_)
        out += "  " + l + "\n";
    for (const auto& f : failures_)
        out += "  FAILED: " + f + "\n";
    return out;
}

// ---------------------------------------------------------------------------
// The fixture

void fixture::SetUp()
{
    // GTEST_SKIP returns from SetUp, and the whole test is skipped with the reason.
    if (auto why = unavailable())
        GTEST_SKIP() << "real-hub layer skipped: " << *why;
    hub_dir_ = make_temp_dir("hub");
    vorn_dir_ = make_temp_dir("vorn");
    if constexpr (ON_UNREALIRCD)
        set_client_source_address(HUB_HOST);
    // Each draw is repeated until it differs from the ports already chosen, since free_port can
    // return the same number twice.
    ports_.clients = free_port();
    if constexpr (ON_HYBRID) {
        do
            ports_.servers = free_port();
        while (ports_.servers == ports_.clients);
    } else if constexpr (ON_INSPIRCD || ON_UNREALIRCD) {
        do
            ports_.servers = free_port();
        while (ports_.servers == ports_.clients);
        do
            ports_.tls_clients = free_port();
        while (ports_.tls_clients == ports_.clients || ports_.tls_clients == ports_.servers);
    } else {
        // Bahamut takes servers on its client port.
        ports_.servers = ports_.clients;
    }
    hub_options options;
    if (tls_link && ON_INSPIRCD) {
        // vorn's certificate and key are written into vorn's directory under the services name,
        // and the hub is told to accept its fingerprint; tls_record later points vorn at these
        // files.
        options.link_fingerprint = make_certificate(vorn_dir_, "vorn", SERVICES_NAME);
        ASSERT_FALSE(options.link_fingerprint.empty());
    } else if (tls_link && ON_HYBRID) {
        // ircd-hybrid: the server port itself speaks TLS.
        ports_.tls_servers = ports_.servers;
    } else if (tls_link && ON_UNREALIRCD) {
        // UnrealIRCd: the link through the TLS port (it takes servers too).
        ports_.servers = ports_.tls_clients;
    } else if (tls_link) {
        // Bahamut: a TLS port of its own for the link, beside the plain one.
        do
            ports_.tls_servers = free_port();
        while (ports_.tls_servers == ports_.clients);
        // vorn links to the TLS port; the plain port stays for clients.
        ports_.servers = ports_.tls_servers;
    }
    // The hub's config is written here and the hub started below; vorn is only set up, since tests
    // start it with link().
    hub_ = std::make_unique<hub_process>(hub_dir_, ports_, options);
    vorn_ = std::make_unique<vorn_process>(vorn_dir_);
    ASSERT_TRUE(hub_->start());
}

void fixture::TearDown()
{
    if (HasFailure()) {
        // If any client recorded a failure of its own, only those clients' transcripts are
        // printed; otherwise all of them are.
        bool any_failed = false;
        for (const auto& c : clients_)
            any_failed = any_failed || c->failed();
        std::string report;
        for (const auto& c : clients_)
            if (!any_failed || c->failed())
                report += c->transcript();
        if (vorn_)
            report += "--- vorn's log (tail of " + vorn_dir_ + "/vorn.out) ---\n" + vorn_->log_tail();
        std::fprintf(stderr, "%s\n", report.c_str());
    }
    // Clients disconnect before vorn is stopped.
    clients_.clear();
    if (vorn_) {
        if (vorn_->running()) {
            // SIGQUIT gets five seconds to end vorn; after that it is killed.
            vorn_->signal(SIGQUIT);
            if (!vorn_->wait_exit(5s))
                vorn_->kill();
        }
    }
    vorn_.reset();
    hub_.reset();
    // Removal errors go into `ec` and are ignored.
    if (!keep_dirs()) {
        std::error_code ec;
        if (!hub_dir_.empty())
            std::filesystem::remove_all(hub_dir_, ec);
        if (!vorn_dir_.empty())
            std::filesystem::remove_all(vorn_dir_, ec);
    } else if (!hub_dir_.empty()) {
        std::fprintf(stderr, "kept: hub %s, vorn %s\n", hub_dir_.c_str(), vorn_dir_.c_str());
    }
}

std::string fixture::tls_record() const
{
    // Without a TLS link the uplink gets no tls block.
    if (!tls_link)
        return {};
    if constexpr (!ON_INSPIRCD) {
        // Bahamut and UnrealIRCd: pin the hub's own certificate.
        std::string fingerprint;
        // The SHA-256 of the hub's certificate is written as colon-separated uppercase hex, so
        // bytes AB 01 become "AB:01". If the file cannot be read, the fingerprint stays empty but
        // the block is still written.
        if (FILE* f = std::fopen((hub_dir_ + (ON_UNREALIRCD ? "/hub.crt" : "/ircd.crt")).c_str(), "r")) {
            X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            if (cert && X509_digest(cert, EVP_sha256(), md, &n))
                for (unsigned i = 0; i < n; ++i) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
                    fingerprint += hex;
                }
            X509_free(cert);
        }
        return "        \"tls\" { \"fingerprint\" \"" + fingerprint + "\"; };\n";
    }
    // For InspIRCd the hub's fingerprint comes from the tool's file, and vorn also presents its
    // own certificate, made in SetUp.
    std::string fingerprint = read_whole(hub_dir_ + "/hub.fingerprint");
    while (!fingerprint.empty() && fingerprint.back() == '\n')
        fingerprint.pop_back();
    return "        \"tls\" {\n"
           "            \"fingerprint\" \"" + fingerprint + "\";\n"
           "            \"certificate\" \"" + vorn_dir_ + "/vorn.crt\";\n"
           "            \"key\" \"" + vorn_dir_ + "/vorn.key\";\n"
           "        };\n";
}

std::string fixture::vorn_config(const std::string& extra) const
{
    std::ostringstream out;
    out << "\"server\" {\n"
        << "    \"hostname\" \"" << SERVICES_NAME << "\";\n"
        << "    \"description\" \"vorn under test\";\n"
        << "    \"max_cycles\" \"0\";\n";
    // The SID line is written only for hubs that use SIDs.
    if (HUB_HAS_SIDS)
        out << "    \"sid\" \"" << SERVICES_SID << "\";\n";
    out << "};\n"
        << "\"uplinks\" {\n"
        << "    \"hub\" {\n"
        << "        \"address\" \"127.0.0.1\";\n"
        << "        \"port\" \"" << ports_.servers << "\";\n"
        << "        \"password\" \"linkpass\";\n"
        // UnrealIRCd has one password per link, which both sides send.
        << "        \"uplink_password\" \"" << (ON_UNREALIRCD ? "linkpass" : "hubpass") << "\";\n"
        << "        \"max_tries\" \"0\";\n";
    if (ON_INSPIRCD)
        out << "        \"protocol\" \"inspircd\";\n";
    if (ON_HYBRID)
        out << "        \"protocol\" \"hybrid\";\n";
    if (ON_UNREALIRCD)
        out << "        \"protocol\" \"unrealircd\";\n";
    // The tls block sits inside the uplink's record; services_extra, set by a test before linking,
    // adds bots inside the services block.
    out << tls_record()
        << "    };\n"
        << "};\n"
        << "\"services\" {\n"
        << "    \"testbot\" { \"nick\" \"TestBot\"; \"description\" \"Test bot\"; \"hostname\" \"bots.services.test\"; };\n"
        << "    \"probe\" { \"nick\" \"Probe\"; \"description\" \"State probe\"; };\n"
        << services_extra
        << "};\n"
        << "\"logs\" {\n"
        << "    \"*.replay\" \"file:traffic.log\";\n"
        << "};\n"
        << extra;
    return out.str();
}

void fixture::prepare_vorn()
{
    vorn_->write_file("vorn.conf", vorn_config());
    // Written only when missing or empty, so command bindings a test wrote earlier are kept.
    if (vorn_->read_file("modcmd.db").empty())
        vorn_->write_file("modcmd.db", R"("services" {
    "TestBot" { "version" { "command" "modcmd.version"; }; };
    "Probe" {
        "channel" { "command" "probe.channel"; };
        "user" { "command" "probe.user"; };
        "servers" { "command" "probe.servers"; };
    };
};
)");
}

void fixture::link()
{
    prepare_vorn();
    vorn_->start();
    ASSERT_TRUE(wait_linked()) << "vorn did not link to the hub";
}

void fixture::link_with_login(std::initializer_list<std::pair<const char*, std::string_view>> databases)
{
    prepare_vorn();
    std::string bindings = vorn_->read_file("modcmd.db");
    const std::string probe = "\"Probe\" {\n";
    // Adds the login command as the first entry of Probe's block in the bindings prepare_vorn
    // wrote.
    bindings.insert(bindings.find(probe) + probe.size(), "        \"login\" { \"command\" \"probe.login\"; };\n");
    vorn_->write_file("modcmd.db", bindings);
    // The databases are written after the config and before vorn starts, so vorn finds them at
    // startup.
    for (const auto& [name, text] : databases)
        vorn_->write_file(name, text);
    vorn_->start();
    ASSERT_TRUE(wait_linked()) << "vorn did not link to the hub";
}

bool fixture::wait_linked(std::chrono::milliseconds timeout)
{
    // The probe answers through the hub once vorn's burst has reached it;
    // before that the hub says there is no such nick. Each try waits for
    // its answer.
    auto deadline = clock_type::now() + timeout;
    irc_client* asker = &probe_asker();
    while (clock_type::now() < deadline) {
        asker->send("PRIVMSG Probe :servers");
        // Each wait gets the remaining time plus 1 ms, so it is never given a zero timeout.
        auto got = asker->expect([](const irc_line& l) {
            return (l.command == "401" && l.param(1) == "Probe") ||
                   (l.command == "NOTICE" && l.source_nick() == "Probe" && l.last() == "end");
        }, "the probe's answer or 401", std::chrono::milliseconds(ms_until(deadline) + 1));
        // No answer at all, neither the probe nor 401, ends the wait with failure right away.
        if (!got)
            return false;
        if (got->command == "NOTICE")
            return true;
        // A 401 means the bots are not on the hub yet; the query is retried after 50 ms.
        std::this_thread::sleep_for(50ms);
    }
    asker->mark_failed("vorn's bots did not appear on the hub in time");
    return false;
}

void fixture::restart_hub(const hub_options& options)
{
    // FAIL returns from this function, so other hubs keep their running hub.
    if (!ON_INSPIRCD)
        FAIL() << "only the InspIRCd hub takes options";
    // The new hub rewrites its config in the same directory, reuses the same ports and appends to
    // hub.out.
    hub_->kill();
    hub_ = std::make_unique<hub_process>(hub_dir_, ports_, options);
    ASSERT_TRUE(hub_->start());
}

irc_client& fixture::client(const std::string& name)
{
    // Clients are held by unique_ptr, so the returned reference stays valid as the vector grows.
    clients_.push_back(std::make_unique<irc_client>(name, ports_.clients));
    irc_client& c = *clients_.back();
    // EXPECT rather than ASSERT: the test goes on with a client that failed, and its transcript
    // explains it.
    EXPECT_TRUE(c.connected() && c.register_user()) << "client " << name << " could not register";
    return c;
}

irc_client& fixture::oper_client(const std::string& name)
{
    irc_client& c = client(name);
    EXPECT_TRUE(c.oper()) << name << " could not become an IRC operator";
    return c;
}

std::vector<std::string> fixture::probe(const std::string& query)
{
    irc_client* asker = &probe_asker();
    asker->send("PRIVMSG Probe :" + query);
    std::vector<std::string> out;
    // The answer is a series of NOTICEs from Probe ending with "end"; lines that are not Probe's
    // NOTICEs are ignored.
    auto lines = asker->collect_until([](const irc_line& l) {
        return l.command == "NOTICE" && l.source_nick() == "Probe" && l.last() == "end";
    }, "the probe's answer to " + query);
    if (!lines) {
        ADD_FAILURE() << "the probe did not answer \"" << query << "\"";
        // A single placeholder entry makes any comparison against an expected answer fail as well.
        return {"<no answer>"};
    }
    for (const auto& l : *lines)
        if (l.command == "NOTICE" && l.source_nick() == "Probe" && l.last() != "end")
            out.push_back(l.last());
    return out;
}

irc_client& fixture::probe_asker()
{
    // One connection named "asker" is made on first use and reused for every probe in the test.
    for (auto& c : clients_)
        if (c->name() == "asker")
            return *c;
    return client("asker");
}

channel_view fixture::probe_channel(const std::string& name)
{
    channel_view v;
    auto lines = probe("channel " + name);
    // Four lines mean modes, topic, members and bans; the single line "no channel <name>" means
    // the channel is absent, so exists stays false; anything else is a failure.
    if (lines.size() == 4) {
        v.exists = true;
        v.modes = lines[0];
        v.topic = lines[1];
        v.members = lines[2];
        v.bans = lines[3];
    } else if (lines.size() != 1 || lines[0] != "no channel " + name) {
        ADD_FAILURE() << "unexpected probe answer for " << name;
    }
    return v;
}

std::string fixture::probe_user(const std::string& nick)
{
    auto lines = probe("user " + nick);
    // Any answer other than exactly one line becomes a placeholder that matches no expected text.
    return lines.size() == 1 ? lines[0] : "<unexpected answer>";
}

} // namespace realhub
