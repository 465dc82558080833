// End-to-end harness against a real hub: the hub process, the vorn process
// linked to it (the test build "vorn_probe" with its state probe), and IRC
// clients that speak the client protocol over plain sockets (or TLS).
//
// The same scenarios build more than once: vorn_realhub_tests against
// Bahamut (tools/realhub); with VORN_REALHUB_INSPIRCD defined,
// vorn_realinsp_tests against InspIRCd (tools/realinsp); with
// VORN_REALHUB_UNREALIRCD, vorn_realunreal_tests against UnrealIRCd
// (tools/realunreal); with VORN_REALHUB_HYBRID, vorn_realhybrid_tests
// against ircd-hybrid (tools/realhybrid). The hubs are configured to look
// the same to clients where they can; the few places where they do not
// read HUB_KIND.
//
//   class my_test : public realhub::fixture {};
//   TEST_F(my_test, joins) {
//       link();                                   // hub + vorn, link checked
//       auto& alice = client("alice");            // connected and registered
//       alice.send("JOIN #chan");
//       ASSERT_TRUE(alice.expect_command("JOIN"));
//       EXPECT_EQ(probe_channel("#chan").members, "members @alice");
//   }
//
// Every wait has a deadline and fails the test when it passes; nothing
// sleeps for a fixed time. A test with a failure prints, in TearDown, the
// exchanged lines of each client whose expectation failed (of every client
// when none did) and the tail of vorn's log. Each test has its own hub, port
// and vorn directory; both processes are stopped in TearDown and are killed
// by the kernel if the test program itself dies. VORN_KEEP_REALHUB=1 keeps
// the directories.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace realhub {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

enum class hub_kind {
    bahamut,
    inspircd,
    unrealircd,
    hybrid,
};

// Names fixed by the hub configuration that tools/realhub and
// tools/realinsp write.
#ifdef VORN_REALHUB_INSPIRCD
inline constexpr hub_kind HUB_KIND = hub_kind::inspircd;
inline constexpr const char* HUB_HOST = "127.0.0.1";   // clients' host: no look-ups
#elif defined(VORN_REALHUB_HYBRID)
inline constexpr hub_kind HUB_KIND = hub_kind::hybrid;   // tools/realhybrid
inline constexpr const char* HUB_HOST = "127.0.0.1";
#elif defined(VORN_REALHUB_UNREALIRCD)
// UnrealIRCd (tools/realunreal) exempts 127.0.0.1 from G-lines: clients
// come from 127.0.0.2.
inline constexpr hub_kind HUB_KIND = hub_kind::unrealircd;
inline constexpr const char* HUB_HOST = "127.0.0.2";
#else
inline constexpr hub_kind HUB_KIND = hub_kind::bahamut;
inline constexpr const char* HUB_HOST = "hub.realhub.test";   // clients' host
#endif
inline constexpr bool ON_INSPIRCD = HUB_KIND == hub_kind::inspircd;
inline constexpr bool ON_UNREALIRCD = HUB_KIND == hub_kind::unrealircd;
inline constexpr bool ON_HYBRID = HUB_KIND == hub_kind::hybrid;
// Hubs that name servers by id (vorn needs its own: SERVICES_SID).
inline constexpr bool HUB_HAS_SIDS = ON_INSPIRCD || ON_UNREALIRCD || ON_HYBRID;
inline constexpr const char* HUB_NAME = "hub.test";
inline constexpr const char* HUB_SID = "0HB";
inline constexpr const char* SERVICES_NAME = "services.test";
inline constexpr const char* SERVICES_SID = "0VS";
inline constexpr const char* OPER_NAME = "admin";
// The hop count an operator's WHO shows for the services' bots: Bahamut
// counts the real hops, InspIRCd always says 0, and so does UnrealIRCd for
// its U-lined services.
inline constexpr const char* BOT_WHO_HOPS = ON_INSPIRCD || ON_UNREALIRCD ? "0" : "1";
inline constexpr const char* OPER_PASSWORD = "secret";

// Why the layer cannot run here (no tarball, or the hub does not build; no
// InspIRCd), or nullopt when it can. Builds the hub the first time (cached
// afterwards).
std::optional<std::string> unavailable();

// Makes a self-signed certificate DIR/NAME.crt with its key DIR/NAME.key;
// returns its SHA-256 fingerprint as InspIRCd writes it (lower-case hex),
// or "" when that failed.
std::string make_certificate(const std::string& dir, const std::string& name, const std::string& common_name);

// One line from the hub, split: ":prefix COMMAND p1 p2 :trailing".
struct irc_line {
    std::string raw;
    std::string prefix;   // without the colon; "" when none
    std::string command;
    std::vector<std::string> params;   // the trailing one included

    std::string param(std::size_t i) const { return i < params.size() ? params[i] : std::string(); }
    std::string last() const { return params.empty() ? std::string() : params.back(); }
    // The nick of the prefix (before "!").
    std::string source_nick() const { return prefix.substr(0, prefix.find('!')); }
};
irc_line parse_irc_line(std::string_view raw);

// Process, file and port helpers shared by the real-server layers.
std::string read_whole(const std::string& path);
// A fresh directory under the temporary directory, named for `what`.
std::string make_temp_dir(const char* what);
int free_port();
bool port_listens(int port);
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// Forks a child that dies with this process, with standard output and
// error to out_path (appended), and executes argv in dir.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& out_path);

// The hub's listening ports. On Bahamut servers and clients share one;
// InspIRCd has a server port and a TLS client port of their own.
struct hub_ports {
    int clients = 0;
    int servers = 0;
    int tls_clients = 0;   // 0: none
    int tls_servers = 0;   // Bahamut: a TLS port for the link (0: none)
};

// InspIRCd only: how the hub differs from the usual one.
struct hub_options {
    // Non-empty: the server port is TLS, and the services must show the
    // certificate of this fingerprint.
    std::string link_fingerprint;
    // Modules left out ("services_account").
    std::vector<std::string> without;
};

class hub_process {
public:
    // Writes the configuration into dir for the ports.
    hub_process(std::string dir, hub_ports ports, const hub_options& options = {});
    ~hub_process();
    hub_process(const hub_process&) = delete;
    hub_process& operator=(const hub_process&) = delete;

    // Starts the hub and waits until its port listens.
    bool start(std::chrono::milliseconds timeout = 20s);
    // Ends it at once (SIGKILL): every connection drops.
    void kill();
    bool running();
    int port() const { return ports_.clients; }
    const hub_ports& ports() const { return ports_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    hub_ports ports_;
    pid_t pid_ = -1;
};

class vorn_process {
public:
    explicit vorn_process(std::string dir) : dir_(std::move(dir)) {}
    ~vorn_process();
    vorn_process(const vorn_process&) = delete;
    vorn_process& operator=(const vorn_process&) = delete;

    // Starts vorn_probe -f -d -c vorn.conf in dir(); output to vorn.out.
    void start();
    bool running();
    void signal(int sig);
    // Waits for the end: the exit status (128 + signal when killed by one),
    // or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
    // SIGKILL when still running.
    void kill();
    // Waits until what vorn wrote (vorn.out: every log with -d) contains the
    // text at least `count` times.
    bool wait_log(std::string_view text, std::chrono::milliseconds timeout = 20s, int count = 1);
    std::string log() const;
    std::string log_tail(std::size_t lines = 60) const;
    const std::string& dir() const { return dir_; }
    std::string read_file(std::string_view name) const;
    void write_file(std::string_view name, std::string_view text) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

class irc_client {
public:
    irc_client(std::string name, int port);
    // Over TLS (through an "openssl s_client" of its own), showing the
    // certificate DIR/NAME.crt when `certificate` is "DIR/NAME" and none
    // when it is empty.
    irc_client(std::string name, int port, const std::string& certificate);
    ~irc_client();
    irc_client(const irc_client&) = delete;
    irc_client& operator=(const irc_client&) = delete;

    const std::string& name() const { return name_; }
    bool connected() const { return fd_ >= 0; }
    // NICK and USER, then waits for the end of the welcome (376 or 422).
    bool register_user(std::chrono::milliseconds timeout = 10s);
    // OPER with the hub's operator block; waits for 381.
    bool oper(std::chrono::milliseconds timeout = 10s);

    void send(std::string_view line);
    // Waits for the next line that matches; lines read on the way are
    // skipped (they stay in the transcript). On timeout the client is
    // marked failed with `what` and nullopt is returned.
    std::optional<irc_line> expect(const std::function<bool(const irc_line&)>& match, std::string_view what,
                                   std::chrono::milliseconds timeout = 10s);
    // Shorthands: a line with this command (and first parameters when given).
    std::optional<irc_line> expect_command(std::string_view command, std::vector<std::string> params = {},
                                           std::chrono::milliseconds timeout = 10s);
    std::optional<irc_line> expect_contains(std::string_view text, std::chrono::milliseconds timeout = 10s);
    // Every line up to and including the first that matches `end`; nullopt
    // on timeout.
    std::optional<std::vector<irc_line>> collect_until(const std::function<bool(const irc_line&)>& end,
                                                       std::string_view what,
                                                       std::chrono::milliseconds timeout = 10s);
    // Sends PING with a fresh token and waits for its PONG: the hub has
    // handled everything sent before. Returns the lines read on the way.
    std::optional<std::vector<irc_line>> sync(std::chrono::milliseconds timeout = 10s);
    // Waits until the hub closes the connection.
    bool expect_closed(std::chrono::milliseconds timeout = 10s);

    bool failed() const { return !failures_.empty(); }
    void mark_failed(std::string why) { failures_.push_back(std::move(why)); }
    // "> sent" and "< received" lines with times, and the failures.
    std::string transcript() const;

private:
    std::optional<std::string> read_line(clock_type::time_point deadline);

    std::string name_;
    int fd_ = -1;
    pid_t tls_pid_ = -1;   // the openssl s_client carrying a TLS connection
    std::string inbuf_;
    std::vector<std::string> transcript_;
    std::vector<std::string> failures_;
    clock_type::time_point started_;
    unsigned sync_counter_ = 0;
};

// The local address clients connect from: "" (the default) lets the kernel
// choose 127.0.0.1. UnrealIRCd exempts 127.0.0.1 from every server ban, so
// its layer has its clients come from another loopback address.
void set_client_source_address(std::string address);

// vorn's view of a channel through the probe.
struct channel_view {
    bool exists = false;
    std::string modes;     // "modes +tn"
    std::string topic;     // "topic alice :text" or "topic none"
    std::string members;   // "members @alice bob"
    std::string bans;      // "bans"
};

class fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    hub_process& hub() { return *hub_; }
    vorn_process& vorn() { return *vorn_; }
    // The hub's client port.
    int port() const { return ports_.clients; }
    // The port vorn links to.
    int uplink_port() const { return ports_.servers; }
    const hub_ports& ports() const { return ports_; }

    // InspIRCd only: restarts the hub configured with the options. Call
    // before link().
    void restart_hub(const hub_options& options);

    // vorn's configuration (uplink at the hub's port, retried forever; the
    // bots TestBot and Probe; logs) plus `extra`.
    std::string vorn_config(const std::string& extra = "") const;
    // The uplink's "tls" record when the link is TLS, else "".
    std::string tls_record() const;
    // Writes the configuration and, on a fresh directory, the bindings.
    void prepare_vorn();
    // Starts vorn and waits until its link to the hub is complete in both
    // directions (the hub's operator sees its end of burst, and the
    // probe answers through the hub).
    void link();
    // Like link(), with the probe's "login" command bound (a client can be
    // logged in to an account without AUTH) and the given database files
    // (name, text) written first.
    void link_with_login(std::initializer_list<std::pair<const char*, std::string_view>> databases);
    // Waits until the hub has vorn's bots again after a relink.
    bool wait_linked(std::chrono::milliseconds timeout = 30s);

    // A new registered client (nick = name).
    irc_client& client(const std::string& name);
    // A registered client that is an IRC operator; it also watches the
    // hub's routing notices.
    irc_client& oper_client(const std::string& name = "oper");

    // Questions to the probe, asked by the client "asker" (made on first
    // use).
    std::vector<std::string> probe(const std::string& query);
    irc_client& probe_asker();
    channel_view probe_channel(const std::string& name);
    std::string probe_user(const std::string& nick);

    // More entries of the "services" section (a test's service bots).
    std::string services_extra;
    // Set before SetUp (InspIRCd): the hub's server port is TLS and checks
    // the fingerprint of vorn's certificate (DIR/vorn.crt of vorn's
    // directory, made in SetUp); vorn pins the hub's certificate.
    bool tls_link = false;

    std::unique_ptr<hub_process> hub_;
    std::unique_ptr<vorn_process> vorn_;
    std::vector<std::unique_ptr<irc_client>> clients_;
    std::string hub_dir_, vorn_dir_;
    hub_ports ports_;
};

} // namespace realhub
