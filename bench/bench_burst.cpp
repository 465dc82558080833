// A network burst of users (NICK lines with the IP word, on four leaf
// servers) and a tenth as many channels of five members (SJOIN), fed to a
// real vorn process over a loopback socket: 100,000 and 1,000,000 users, so
// the growth shows. Measures the daemon's CPU seconds (user and system
// apart too) and peak resident memory from start-up until it answers the PING that ends
// the burst. The second argument 1 gives the daemon its four service bots
// with the operator service's clone and flood checks set as in the example
// configuration; 0 runs the bare network state (the services' hooks still
// watch every user and join).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/daemon.h"

namespace {

constexpr int MEMBERS = 5;
constexpr int LEAVES = 4;

std::string make_burst(int users)
{
    const int channels = users / 10;
    std::string out;
    out.reserve(static_cast<std::size_t>(users) * 100 + static_cast<std::size_t>(channels) * 80);
    char line[256];
    out += "PASS hubpass :TS\nCAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE\n"
           "SERVER hub.test 1 :Bench hub\nSVINFO 3 3 0 :1700000000\nBURST\n";
    for (int l = 0; l < LEAVES; ++l) {
        std::snprintf(line, sizeof line, ":hub.test SERVER leaf%d.test 2 :Leaf %d\n", l, l);
        out += line;
    }
    for (int i = 0; i < users; ++i) {
        unsigned ip = 0x0A000000u + static_cast<unsigned>(i);
        std::snprintf(line, sizeof line, "NICK user%07d 2 %d +i id%d host-%d.isp%d.example leaf%d.test 0 %u :Bench user %d\n",
                      i, 1600000000 + i % 100000, i % 1000, i, i % 97, i % LEAVES, ip, i);
        out += line;
    }
    for (int c = 0; c < channels; ++c) {
        int n = snprintf(line, sizeof line, ":hub.test SJOIN %d #channel%06d +nt :", 1500000000 + c, c);
        std::string entry(line, static_cast<std::size_t>(n));
        for (int m = 0; m < MEMBERS; ++m) {
            // Members spread over the whole user list.
            int u = static_cast<int>((static_cast<long long>(c) * MEMBERS + m) * 7919 % users);
            std::snprintf(line, sizeof line, "%suser%07d", m == 0 ? "@" : " ", u);
            entry += line;
        }
        out += entry;
        out += '\n';
    }
    out += ":hub.test BURST 0\nPING :hub.test\n";
    return out;
}

struct proc_figures {
    double cpu_seconds = 0;
    double user_seconds = 0;
    double system_seconds = 0;
    double peak_rss_mib = 0;
};

proc_figures read_figures(pid_t pid)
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
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            f.peak_rss_mib = std::stod(line.substr(6)) / 1024.0;
    return f;
}

void BM_Burst(benchmark::State& state)
{
    for (auto _ : state) {
        std::string dir = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
        if (!mkdtemp(dir.data())) {
            state.SkipWithError("mkdtemp");
            return;
        }
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
        std::ofstream(dir + "/vorn.conf")
            << "\"server\" { \"hostname\" \"services.test\"; \"description\" \"Bench\"; };\n"
            << "\"uplinks\" { \"hub\" { \"address\" \"127.0.0.1\"; \"port\" \"" << ntohs(sin.sin_port)
            << "\"; \"password\" \"x\"; \"uplink_password\" \"hubpass\"; }; };\n"
            << "\"logs\" { \"*\" \"file:vorn.log\"; };\n"
            << "\"dbs\" { \"mondo\" { \"frequency\" \"0\"; }; };\n";
        if (state.range(1))
            std::ofstream(dir + "/vorn.conf", std::ios::app)
                << "\"services\" {\n"
                << "  \"global\" { \"nick\" \"Global\"; };\n"
                << "  \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                << "  \"chanserv\" { \"nick\" \"ChanServ\"; };\n"
                << "  \"ruvuzo\" { \"nick\" \"RuVuzo\"; \"untrusted_max\" \"5\"; \"clone_gline_duration\" \"1h\";\n"
                << "    \"join_flood_moderate\" \"1\"; \"join_flood_moderate_threshold\" \"50\";\n"
                << "    \"join_policer\" { \"size\" \"20\"; \"drain-rate\" \"1\"; };\n"
                << "    \"new_user_policer\" { \"size\" \"200\"; \"drain-rate\" \"3\"; }; };\n"
                << "};\n";

        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0)
                _exit(126);
            int fd = ::open("vorn.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            ::close(listener);
            char a0[] = "vorn", a1[] = "-f", a2[] = "-c", a3[] = "vorn.conf";
            char* argv[] = {a0, a1, a2, a3, nullptr};
            _exit(vorn_main(4, argv));
        }
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        // The daemon is up and has linked: its memory before the burst.
        // The burst text is made only now, so the daemon (a fork of this
        // process) does not share its pages.
        proc_figures before = read_figures(pid);
        std::string burst = make_burst(static_cast<int>(state.range(0)));
        // Write the burst while reading what vorn sends, until its PONG.
        auto wall_start = std::chrono::steady_clock::now();
        std::string_view rest(burst);
        std::string inbuf;
        const std::string pong = ":services.test PONG services.test :hub.test";
        bool done = false;
        fcntl(conn, F_SETFL, O_NONBLOCK);
        while (!done) {
            pollfd p{conn, static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 120000) <= 0)
                break;
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(conn, rest.data(), std::min<std::size_t>(rest.size(), 1 << 20), MSG_NOSIGNAL);
                if (n > 0)
                    rest.remove_prefix(static_cast<std::size_t>(n));
            }
            if (p.revents & (POLLIN | POLLHUP)) {
                char buf[65536];
                ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                inbuf.append(buf, static_cast<std::size_t>(n));
                if (inbuf.find(pong) != std::string::npos)
                    done = true;
            }
        }
        proc_figures f = read_figures(pid);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(conn);
        std::filesystem::remove_all(dir);
        if (!done) {
            state.SkipWithError("no PONG after the burst");
            return;
        }
        state.SetIterationTime(wall);
        state.counters["daemon_cpu_s"] = f.cpu_seconds;
        state.counters["burst_cpu_s"] = f.cpu_seconds - before.cpu_seconds;
        state.counters["burst_user_s"] = f.user_seconds - before.user_seconds;
        state.counters["burst_sys_s"] = f.system_seconds - before.system_seconds;
        state.counters["daemon_peak_rss_MiB"] = f.peak_rss_mib;
        state.counters["daemon_rss_before_MiB"] = before.peak_rss_mib;
        state.counters["burst_MB"] = static_cast<double>(burst.size()) / 1e6;
    }
}
BENCHMARK(BM_Burst)
    ->ArgNames({"users", "services"})
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
