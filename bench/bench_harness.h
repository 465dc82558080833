// What the whole-system benchmarks share: generated databases (accounts in
// the account service's layout, registered channels in the channel
// service's), a hub's burst of users and channels, and a fake hub that runs
// a real vorn process (forked from the benchmark, started through
// vorn_main) over a loopback socket and reads its CPU time and peak memory
// from /proc.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/daemon.h"

namespace bench {

using bench_clock = std::chrono::steady_clock;

inline double seconds_since(bench_clock::time_point start)
{
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Generated data. Account i is "user%07d" with id i + 1 and the nicks
// "User%07d" and "User%07d_"; channel c is "#chan%06d", owned by account
// c % accounts.

// One account record per line, keys in the writer's order: two nicks, two
// masks, an e-mail address, a last host and a 97-character argon2id text.
// Returns the bytes of the account's texts (name, password, e-mail, masks,
// nicks, last host) summed over all accounts.
inline std::size_t write_accounts(std::FILE* f, int accounts)
{
    std::size_t text_bytes = 0;
    for (int i = 0; i < accounts; ++i) {
        char name[32], email[64], mask1[64], mask2[64], nick1[40], nick2[40], pass[128], host[64];
        std::snprintf(name, sizeof name, "user%07d", i);
        std::snprintf(email, sizeof email, "user%07d@example.net", i);
        std::snprintf(mask1, sizeof mask1, "*@*.users.example.net");
        std::snprintf(mask2, sizeof mask2, "~user%07d@10.%d.*", i, i % 256);
        std::snprintf(nick1, sizeof nick1, "User%07d", i);
        std::snprintf(nick2, sizeof nick2, "User%07d_", i);
        // As libsodium writes them: base64 whose last digit has its unused
        // bits clear ('A').
        std::snprintf(pass, sizeof pass, "$argon2id$v=19$m=65536,t=2,p=1$%016x%05dA$%032x%010dA",
                      unsigned(i) * 2654435761u, i % 100000, unsigned(i) * 40503u, i);
        std::snprintf(host, sizeof host, "~user%07d@10.%d.%d.%d", i, i % 256, (i / 256) % 256, i % 7);
        std::fprintf(f,
                     "\"%s\" { \"email_addr\" \"%s\"; \"id\" \"%d\"; \"last_quit_host\" \"%s\"; \"lastseen\" \"%d\"; "
                     "\"masks\" (\"%s\", \"%s\"); \"nicks\" (\"%s\", \"%s\"); \"passwd\" \"%s\"; \"register\" \"%d\"; "
                     "\"user_style\" \"Z\"; };\n",
                     name, email, i + 1, host, 1700000000 + i, mask1, mask2, nick1, nick2, pass, 1500000000 + i);
        text_bytes += std::strlen(name) + std::strlen(email) + std::strlen(mask1) + std::strlen(mask2)
            + std::strlen(nick1) + std::strlen(nick2) + std::strlen(pass) + std::strlen(host);
    }
    return text_bytes;
}

// Registered channels with 5 to 10 access entries each (the owner first,
// then accounts drawn from all of them), 0 to 3 stored bans, a topic, a
// mode lock and a full set of options.
inline void write_channels(std::FILE* f, int channels, int accounts)
{
    std::fprintf(f, "\"note_types\" { };\n\"dnr\" { };\n\"channels\" {\n");
    unsigned seed = 12345;
    for (int c = 0; c < channels; ++c) {
        int owner = c % accounts;
        std::fprintf(f,
                     "\"#chan%06d\" {\n \"registered\" \"1600000000\"; \"max\" \"40\"; \"topic\" \"Welcome to channel %d\";"
                     " \"registrar\" \"user%07d\";\n \"options\" { \"flags\" \"0\"; \"givevoice\" \"100\"; \"giveops\" \"200\";"
                     " \"enfops\" \"300\"; \"enfmodes\" \"200\"; \"enftopic\" \"200\"; \"pubcmd\" \"0\"; \"setters\" \"400\";"
                     " \"ctcpusers\" \"0\"; \"userinfo\" \"1\"; \"inviteme\" \"1\"; \"topicsnarf\" \"501\"; \"protect\" \"l\";"
                     " \"toys\" \"p\"; \"topicrefresh\" \"n\"; \"ctcpreaction\" \"t\"; };\n \"modes\" \"+nt\";\n \"users\" {\n",
                     c, c, owner);
        int entries = 5 + c % 6;
        for (int e = 0; e < entries; ++e) {
            seed = seed * 1103515245u + 12345u;
            int acct = e == 0 ? owner : int((seed >> 8) % unsigned(accounts));
            std::fprintf(f, "  \"user%07d\" { \"level\" \"%d\"; \"seen\" \"%u\"; };\n", acct,
                         e == 0 ? 500 : 100 + (e % 4) * 100, 1700000000u + (seed % 100000));
        }
        std::fprintf(f, " };\n \"bans\" {\n");
        for (int b = 0; b < c % 4; ++b)
            std::fprintf(f,
                         "  \"*!*@bad%d-%d.example\" { \"set\" \"1700000000\"; \"expires\" \"%d\"; \"owner\" \"user%07d\";"
                         " \"reason\" \"spam\"; };\n",
                         c, b, b == 1 ? 1900000000 : 0, owner);
        std::fprintf(f, " };\n \"visited\" \"1750000000\";\n};\n");
    }
    std::fprintf(f, "};\n");
}

// The start of a hub's side of the link: its handshake, the burst's start
// and four leaf servers.
constexpr int LEAVES = 4;

inline std::string hub_handshake()
{
    std::string out = "PASS hubpass :TS\nCAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE\n"
                      "SERVER hub.test 1 :Bench hub\nSVINFO 3 3 0 :"
        + std::to_string(std::time(nullptr)) + "\nBURST\n";
    char line[128];
    for (int l = 0; l < LEAVES; ++l) {
        std::snprintf(line, sizeof line, ":hub.test SERVER leaf%d.test 2 :Leaf %d\n", l, l);
        out += line;
    }
    return out;
}

// A network burst: users (NICK lines with the IP word, spread over the
// leaves) and a tenth as many channels of five members drawn from the
// whole user list (SJOIN), then the end of the burst and a PING. The users
// are "user%07d", unauthenticated.
inline std::string network_burst(int users)
{
    constexpr int MEMBERS = 5;
    const int channels = users / 10;
    std::string out = hub_handshake();
    out.reserve(static_cast<std::size_t>(users) * 100 + static_cast<std::size_t>(channels) * 80);
    char line[256];
    for (int i = 0; i < users; ++i) {
        unsigned ip = 0x0A000000u + static_cast<unsigned>(i);
        std::snprintf(line, sizeof line, "NICK user%07d 2 %d +i id%d host-%d.isp%d.example leaf%d.test 0 %u :Bench user %d\n",
                      i, 1600000000 + i % 100000, i % 1000, i, i % 97, i % LEAVES, ip, i);
        out += line;
    }
    for (int c = 0; c < channels; ++c) {
        int n = std::snprintf(line, sizeof line, ":hub.test SJOIN %d #channel%06d +nt :", 1500000000 + c, c);
        out.append(line, static_cast<std::size_t>(n));
        for (int m = 0; m < MEMBERS; ++m) {
            int u = static_cast<int>((static_cast<long long>(c) * MEMBERS + m) * 7919 % users);
            std::snprintf(line, sizeof line, "%suser%07d", m == 0 ? "@" : " ", u);
            out += line;
        }
        out += '\n';
    }
    out += "BURST 0\nPING :hub.test\n";
    return out;
}

// The same network from an InspIRCd hub (spanning-tree protocol 1205): the
// hub's CAPAB and SERVER lines, four leaves with SIDs, UID introductions
// and FJOINs with membership ids, then ENDBURST and a PING of our SID.
inline std::string inspircd_network_burst(int users)
{
    constexpr int MEMBERS = 5;
    const int channels = users / 10;
    std::string out =
        "CAPAB START 1205\n"
        "CAPAB MODULES :m_svshold.so m_topiclock.so\n"
        "CAPAB MODSUPPORT :m_services_account.so\n"
        "CAPAB CHANMODES :list:ban=b param-set:limit=l param:key=k prefix:10000:voice=+v prefix:30000:op=@o "
        "simple:c_registered=r simple:inviteonly=i simple:moderated=m simple:noextmsg=n simple:private=p "
        "simple:reginvite=R simple:secret=s simple:topiclock=t\n"
        "CAPAB USERMODES :param-set:snomask=s simple:invisible=i simple:oper=o simple:servprotect=k "
        "simple:u_registered=r simple:wallops=w\n"
        "CAPAB CAPABILITIES :NICKMAX=30 CHANMAX=64 MAXMODES=20 MAXTOPIC=307 CASEMAPPING=rfc1459\n"
        "CAPAB END\n"
        "SERVER hub.test hubpass 0 0AA :Bench hub\n:0AA BURST "
        + std::to_string(std::time(nullptr)) + "\n";
    out.reserve(static_cast<std::size_t>(users) * 120 + static_cast<std::size_t>(channels) * 120);
    char line[256];
    for (int l = 0; l < LEAVES; ++l) {
        std::snprintf(line, sizeof line, ":0AA SERVER leaf%d.test 1L%d :Leaf %d\n", l, l, l);
        out += line;
    }
    auto uid = [](int i, char* buf) {
        // Leaf SID, then six characters of the user's number.
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        int n = i / LEAVES;
        std::snprintf(buf, 10, "1L%d%c%c%c%c%c%c", i % LEAVES, digits[n / 60466176 % 36], digits[n / 1679616 % 36],
                      digits[n / 46656 % 36], digits[n / 1296 % 36], digits[n / 36 % 36], digits[n % 36]);
    };
    char id[10];
    for (int i = 0; i < users; ++i) {
        unsigned ip = 0x0A000000u + static_cast<unsigned>(i);
        uid(i, id);
        int ts = 1600000000 + i % 100000;
        std::snprintf(line, sizeof line,
                      ":1L%d UID %s %d user%07d host-%d.isp%d.example host-%d.isp%d.example id%d %u.%u.%u.%u %d +i "
                      ":Bench user %d\n",
                      i % LEAVES, id, ts, i, i, i % 97, i, i % 97, i % 1000, ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                      ip & 255, ts, i);
        out += line;
    }
    for (int c = 0; c < channels; ++c) {
        int n = std::snprintf(line, sizeof line, ":0AA FJOIN #channel%06d %d +nt :", c, 1500000000 + c);
        out.append(line, static_cast<std::size_t>(n));
        for (int m = 0; m < MEMBERS; ++m) {
            int u = static_cast<int>((static_cast<long long>(c) * MEMBERS + m) * 7919 % users);
            uid(u, id);
            std::snprintf(line, sizeof line, "%s%s,%s:%d", m == 0 ? "" : " ", m == 0 ? "o" : "", id, c * MEMBERS + m);
            out += line;
        }
        out += '\n';
    }
    out += ":0AA ENDBURST\n:0AA PING 0SV\n";
    return out;
}

// ---------------------------------------------------------------------------
// A real vorn process behind a fake hub.

struct proc_figures {
    double cpu_seconds = 0;
    double user_seconds = 0;
    double system_seconds = 0;
    double peak_rss_mib = 0;
};

inline proc_figures read_figures(pid_t pid)
{
    proc_figures f;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which ends with ')'): state is field 3,
    // utime field 14, stime field 15.
    std::size_t close = content.rfind(')');
    if (close != std::string::npos) {
        std::vector<std::string> fields;
        std::size_t pos = close + 2;
        while (pos < content.size()) {
            std::size_t sp = content.find(' ', pos);
            fields.push_back(content.substr(pos, sp - pos));
            if (sp == std::string::npos)
                break;
            pos = sp + 1;
        }
        if (fields.size() > 12) {
            double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            f.user_seconds = std::stod(fields[11]) / ticks;
            f.system_seconds = std::stod(fields[12]) / ticks;
            f.cpu_seconds = f.user_seconds + f.system_seconds;
        }
    }
    // The scheduler's count of time on a processor, in nanoseconds: the
    // ticks above are 10 ms apart, too coarse for a short burst.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    if (double ns = 0; schedstat >> ns)
        f.cpu_seconds = ns / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            f.peak_rss_mib = std::stod(line.substr(6)) / 1024.0;
    return f;
}

// The configuration that runs every service with its bot.
inline const char* all_services_config()
{
    return "\"services\" {\n"
           "    \"global\" { \"nick\" \"Global\"; };\n"
           "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
           "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n"
           "    \"ruvuzo\" { \"nick\" \"RuVuzo\"; };\n"
           "};\n";
}

// A fresh directory holding the configuration, a listening socket that
// plays the hub, and (after start()) the vorn process linked to it.
class vorn_run {
public:
    // protocol: the uplink's "protocol" ("" for the default).
    explicit vorn_run(const std::string& extra_config, const std::string& protocol = {})
    {
        dir_ = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
        if (!mkdtemp(dir_.data())) {
            dir_.clear();
            return;
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len);
        std::ofstream(dir_ + "/vorn.conf")
            << "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Bench\"; \"sid\" \"0SV\"; };\n"
            << "\"uplinks\" { \"hub\" { \"address\" \"127.0.0.1\"; \"port\" \"" << ntohs(sin.sin_port)
            << "\"; \"password\" \"x\"; \"uplink_password\" \"hubpass\"; "
            << (protocol.empty() ? std::string() : "\"protocol\" \"" + protocol + "\"; ") << "}; };\n"
            << "\"logs\" { \"*\" \"file:vorn.log\"; };\n"
            << "\"dbs\" { \"mondo\" { \"frequency\" \"0\"; }; };\n"
            << extra_config;
    }
    vorn_run(const vorn_run&) = delete;
    vorn_run& operator=(const vorn_run&) = delete;
    // The daemon is killed at the end; with VORN_BENCH_TERM set it is asked
    // to quit instead (SIGTERM), so that a profiler running it (valgrind's
    // callgrind, for one) writes its output.
    ~vorn_run()
    {
        if (pid_ > 0) {
            ::kill(pid_, std::getenv("VORN_BENCH_TERM") ? SIGTERM : SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (conn_ >= 0)
            ::close(conn_);
        if (listener_ >= 0)
            ::close(listener_);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    bool ok() const { return !dir_.empty() && listener_ >= 0; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // Puts a file into the directory as a hard link (vorn replaces a
    // database by renaming a new file over it, so the original stays).
    bool link_file(const std::string& from, const std::string& name) const
    {
        std::error_code ec;
        std::filesystem::create_hard_link(from, dir_ + "/" + name, ec);
        if (ec)
            std::filesystem::copy_file(from, dir_ + "/" + name, ec);
        return !ec;
    }

    // Forks and runs vorn in the directory, in the foreground. Free heap
    // pages of this process are returned first, so the child's resident
    // memory starts with as little of this process as possible.
    void start()
    {
        malloc_trim(0);
        started_ = bench_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0)
                _exit(126);
            int fd = ::open("vorn.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            ::close(listener_);
            char a0[] = "vorn", a1[] = "-f", a2[] = "-c", a3[] = "vorn.conf";
            char* argv[] = {a0, a1, a2, a3, nullptr};
            _exit(vorn_main(4, argv));
        }
    }
    bench_clock::time_point started() const { return started_; }

    // Waits for vorn to connect (it has read its databases by then).
    bool accept(int timeout_ms)
    {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener_);
        listener_ = -1;
        if (conn_ < 0)
            return false;
        fcntl(conn_, F_SETFL, O_NONBLOCK);
        return true;
    }

    // Sends the text while reading what vorn sends, until a line that
    // starts with `until` has arrived (and the text is all sent) or the
    // time limit passes. Every line read goes to on_line. Returns whether
    // the line came.
    bool exchange(std::string_view text, std::string_view until, int timeout_ms,
                  const std::function<void(std::string_view)>& on_line = {})
    {
        auto deadline = bench_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool seen = false;
        while (!seen || !text.empty()) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench_clock::now()).count());
            if (left <= 0)
                return false;
            pollfd p{conn_, static_cast<short>(POLLIN | (text.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, left) <= 0)
                return false;
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(conn_, text.data(), std::min<std::size_t>(text.size(), 1 << 20), MSG_NOSIGNAL);
                if (n > 0)
                    text.remove_prefix(static_cast<std::size_t>(n));
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
                if (n <= 0)
                    return false;
                inbuf_.append(buf, static_cast<std::size_t>(n));
                std::size_t start = 0;
                for (std::size_t nl; (nl = inbuf_.find('\n', start)) != std::string::npos; start = nl + 1) {
                    std::string_view line(inbuf_.data() + start, nl - start);
                    if (!line.empty() && line.back() == '\r')
                        line.remove_suffix(1);
                    ++lines_read_;
                    if (on_line)
                        on_line(line);
                    if (!seen && line.starts_with(until))
                        seen = true;
                }
                inbuf_.erase(0, start);
            }
        }
        return true;
    }

    // Lines read from vorn so far.
    std::size_t lines_read() const { return lines_read_; }

private:
    std::string dir_;
    int listener_ = -1;
    int conn_ = -1;
    pid_t pid_ = -1;
    bench_clock::time_point started_;
    std::string inbuf_;
    std::size_t lines_read_ = 0;
};

// With VORN_BENCH_PERF=<file> set, `perf record` samples the daemon (by
// process id) while this object lives, writing to that file; without it
// nothing happens. For profiling one phase of a benchmark.
class perf_recording {
public:
    explicit perf_recording(pid_t target)
    {
        const char* out = std::getenv("VORN_BENCH_PERF");
        if (!out || !*out)
            return;
        std::string pid_text = std::to_string(target);
        pid_ = ::fork();
        if (pid_ == 0) {
            const char* extra = std::getenv("VORN_BENCH_PERF_ARGS");
            if (extra && *extra)
                ::execlp("perf", "perf", "record", "-q", extra, "-o", out, "-p", pid_text.c_str(), nullptr);
            ::execlp("perf", "perf", "record", "-q", "-o", out, "-p", pid_text.c_str(), nullptr);
            _exit(127);
        }
        // perf needs a moment to attach.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    perf_recording(const perf_recording&) = delete;
    perf_recording& operator=(const perf_recording&) = delete;
    ~perf_recording()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

} // namespace bench
