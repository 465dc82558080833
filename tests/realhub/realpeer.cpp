/*
 * Runs UnrealIRCd or ircd-hybrid as a standalone peer server through a per-kind tool script. The
 * script's "available" command is asked once per kind to decide whether to skip, "config" writes
 * the configuration for the chosen ports when a peer_process is built, and "run" starts the
 * server. The fixture picks distinct free ports, starts the server and waits for every port to
 * listen, then hands out clients on the client port. On failure, TearDown prints transcripts and
 * the server output before killing the server and removing the directory.
 */
#include "realhub/realpeer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace realhub {

namespace {

std::string tool(peer_kind kind)
{
    // Every kind other than unrealircd maps to the hybrid tool.
    return std::string(VORN_SOURCE_DIR) + (kind == peer_kind::unrealircd ? "/tools/realunreal" : "/tools/realhybrid");
}

void trim_newlines(std::string& s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

// Runs argv to its end with its output to a temporary file: the exit status
// (128 + signal when killed by one) and the output.
int run_to_end(const std::vector<std::string>& argv, std::string& output)
{
    // The name joins the pid and a clock count, so calls within one run and concurrent test
    // programs write to different files.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("vorn-realpeer-tool-" + std::to_string(getpid()) + "-" +
                         std::to_string(clock_type::now().time_since_epoch().count()))).string();
    pid_t pid = spawn(argv, "/", path);
    int status = 0;
    waitpid(pid, &status, 0);
    output = read_whole(path);
    std::remove(path.c_str());
    trim_newlines(output);
    // A child killed by SIGKILL yields 137, the same convention vorn_process::wait_exit documents.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool keep_dirs()
{
    const char* keep = std::getenv("VORN_KEEP_REALHUB");
    // An empty value counts as unset, so VORN_KEEP_REALHUB= does not keep directories.
    return keep && *keep;
}

} // namespace

const char* peer_title(peer_kind kind)
{
    return kind == peer_kind::unrealircd ? "UnrealIRCd 6.1.8.1" : "ircd-hybrid 8";
}

const char* peer_client_host(peer_kind kind)
{
    return kind == peer_kind::unrealircd ? "127.0.0.2" : "127.0.0.1";
}

std::optional<std::string> peer_unavailable(peer_kind kind)
{
    // The answer is cached per kind for the whole test program: index 0 is UnrealIRCd and 1 is
    // hybrid, so the tool runs at most once per kind.
    static std::optional<std::string> why[2];
    static bool asked[2] = {false, false};
    int i = kind == peer_kind::unrealircd ? 0 : 1;
    if (!asked[i]) {
        asked[i] = true;
        std::string out;
        int status = run_to_end({tool(kind), "available"}, out);
        // Exit 3 is the tool's "cannot run here" with the reason as output. Any other non-zero
        // status also becomes a skip reason, prefixed by the tool path. Only 0 leaves nullopt.
        if (status == 3)
            why[i] = out;
        else if (status != 0)
            why[i] = tool(kind) + " available failed: " + out;
    }
    return why[i];
}

// ---------------------------------------------------------------------------
// The server

peer_process::peer_process(peer_kind kind, std::string dir, peer_ports ports)
    : kind_(kind), dir_(std::move(dir)), ports_(ports)
{
    std::vector<std::string> args{tool(kind_), "config", dir_, std::to_string(ports_.clients),
                                  std::to_string(ports_.servers)};
    // Only UnrealIRCd takes a third port, for TLS clients.
    if (kind_ == peer_kind::unrealircd)
        args.push_back(std::to_string(ports_.tls_clients));
    std::string out;
    // The failure is recorded but construction goes on; start() then fails on its own when the
    // configuration is missing.
    if (run_to_end(args, out) != 0)
        ADD_FAILURE() << tool(kind_) << " config failed: " << out;
}

peer_process::~peer_process() { kill(); }

bool peer_process::start(std::chrono::milliseconds timeout)
{
    pid_ = spawn({tool(kind_), "run", dir_}, dir_, dir_ + "/hub.out");
    auto listening = [&] {
        return port_listens(ports_.clients) && port_listens(ports_.servers) &&
               (ports_.tls_clients == 0 || port_listens(ports_.tls_clients));
    };
    // The wait also ends when the server exits. The second running() turns an early exit into a
    // failure even if the ports happened to answer.
    if (wait_for([&] { return listening() || !running(); }, timeout) && running())
        return true;
    ADD_FAILURE() << peer_title(kind_) << " did not start on port " << ports_.clients << ":\n" << output();
    return false;
}

void peer_process::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        // Reaping the child keeps it from lingering as a zombie across tests.
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

bool peer_process::running()
{
    if (pid_ <= 0)
        return false;
    int st;
    // Once the exited child is reaped, pid_ is cleared so kill() never signals a pid the kernel
    // may reuse.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string peer_process::output() const { return read_whole(dir_ + "/hub.out"); }

// ---------------------------------------------------------------------------
// The fixture

void peer_fixture::SetUp()
{
    if (auto why = peer_unavailable(kind_))
        GTEST_SKIP() << peer_title(kind_) << " layer skipped: " << *why;
    set_client_source_address(kind_ == peer_kind::unrealircd ? peer_client_host(kind_) : "");
    dir_ = make_temp_dir(kind_ == peer_kind::unrealircd ? "unrealircd" : "hybrid");
    std::set<int> taken;
    // free_port can return the same still-unbound port twice; the set rejects repeats, so clients,
    // servers and TLS always differ.
    auto another = [&] {
        int p;
        do
            p = free_port();
        while (!taken.insert(p).second);
        return p;
    };
    ports_.clients = another();
    ports_.servers = another();
    if (kind_ == peer_kind::unrealircd)
        ports_.tls_clients = another();
    server_ = std::make_unique<peer_process>(kind_, dir_, ports_);
    ASSERT_TRUE(server_->start());
}

void peer_fixture::TearDown()
{
    if (HasFailure()) {
        // Only the clients whose expectations failed are reported; when none failed, every
        // client's transcript is printed.
        bool any_failed = false;
        for (const auto& c : clients_)
            any_failed = any_failed || c->failed();
        std::string report;
        for (const auto& c : clients_)
            if (!any_failed || c->failed())
                report += c->transcript();
        if (server_)
            report += std::string("--- ") + peer_title(kind_) + "'s output (" + dir_ + "/hub.out) ---\n" +
                      server_->output();
        std::fprintf(stderr, "%s\n", report.c_str());
    }
    clients_.clear();
    server_.reset();
    // dir_ stays empty when SetUp skipped before creating it.
    if (dir_.empty())
        return;
    if (keep_dirs()) {
        std::fprintf(stderr, "kept: %s\n", dir_.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

irc_client& peer_fixture::client(const std::string& name, bool registered)
{
    clients_.push_back(std::make_unique<irc_client>(name, ports_.clients));
    irc_client& c = *clients_.back();
    if (registered) {
        // Registration is tried only on a connected client; a failure is non-fatal and the client
        // is still returned.
        EXPECT_TRUE(c.connected() && c.register_user()) << "client " << name << " could not register";
    }
    return c;
}

} // namespace realhub
