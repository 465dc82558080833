// End-to-end harness: plays the hub of a small IRC network on 127.0.0.1
// (an ephemeral port) and runs a real vorn process linked to it.
//
//   hub_fixture hub;                    // temp dir + listening socket
//   hub.write_config();                 // vorn.conf pointing at the port
//   hub.start();                        // vorn -f -d -c vorn.conf
//   ASSERT_TRUE(hub.accept_link());     // accept + handshake + hub burst
//   hub.send(":joe PRIVMSG ChanServ :help");
//   auto line = hub.expect_prefix(":ChanServ NOTICE joe");
//
// Every wait polls for its event with a generous limit, stretched by
// VORN_TEST_TIME_SCALE (support/time_limit.h); a failed wait returns
// nothing (or false) and the test asserts on that. collect() reads for
// the time it is given, unscaled: it is a span, not a limit. The fixture stops vorn (SIGKILL
// after a grace period) and removes its directory when destroyed; set
// VORN_KEEP_E2E=1 to keep the directory for a look.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/time_limit.h"

struct ssl_st;
struct ssl_ctx_st;

namespace e2e {

using namespace std::chrono_literals;

// The hub's TLS side: with a certificate set, every accepted link runs
// through TLS (the hub is the server).
struct hub_tls {
    std::string certificate;   // PEM files
    std::string key;
    // Set: the hub demands a client certificate signed by this authority.
    std::string client_ca;
};

// The fixed test certificates under tests/e2e/tls ("hub", "client",
// "rogue", "ca"): the path of NAME.crt or NAME.key.
std::string tls_test_file(std::string_view name);
// The SHA-256 fingerprint of a PEM certificate file, "AB:CD:..." .
std::string tls_file_fingerprint(const std::string& path);

struct hub_options {
    std::string hub_name = "hub.test";
    std::string services_name = "services.test";
    std::string link_password = "linkpass";     // what vorn sends in PASS
    std::string hub_password = "hubpass";       // what the hub sends in PASS
    bool check_hub_password = true;             // write "uplink_password"
    int ping_freq = 120;
    int ping_timeout = 30;
    int max_tries = 3;
    // Seconds between attempts after a failed one ("retry_pause"); -1
    // leaves the key out (vorn's default).
    int retry_pause = -1;
    // Extra keys written into the uplink's entry.
    std::string uplink_extra;
    // Extra top-level records appended to the configuration as written.
    std::string extra_config;
    hub_tls tls;
};

class hub_fixture {
public:
    explicit hub_fixture(hub_options options = {});
    ~hub_fixture();
    hub_fixture(const hub_fixture&) = delete;
    hub_fixture& operator=(const hub_fixture&) = delete;

    const hub_options& options() const { return options_; }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

    // The standard configuration ("server", "uplinks" with one uplink "hub"
    // at this fixture's port, "logs" to a file) plus options().extra_config.
    std::string config_text() const;
    void write_config();
    void write_config(const std::string& text);
    void write_file(std::string_view name, std::string_view text) const;
    std::string read_file(std::string_view name) const;

    // Starts vorn (VORN_BINARY) in dir() with -f -d -c vorn.conf and any
    // extra arguments; its output goes to dir()/vorn.out.
    void start(const std::vector<std::string>& extra_args = {});
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for vorn to end; its exit status (or 128 + signal), or nullopt
    // on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = test_support::wait_limit);
    // What vorn wrote on its standard streams so far.
    std::string output() const { return read_file("vorn.out"); }
    // Waits until output() contains the text.
    bool wait_output(std::string_view text, std::chrono::milliseconds timeout = test_support::wait_limit);

    // Link: accept vorn's connection (closing any previous one), with the
    // TLS handshake when options().tls has a certificate (false when it
    // fails: tls_error() says why).
    bool accept(std::chrono::milliseconds timeout = test_support::wait_limit);
    // Accepts the connection and nothing more, not even a TLS handshake.
    bool accept_plain(std::chrono::milliseconds timeout = test_support::wait_limit);
    const std::string& tls_error() const { return tls_error_; }
    // The fingerprint of the certificate vorn presented on this link
    // ("" when none).
    const std::string& peer_fingerprint() const { return peer_fingerprint_; }
    // accept(), then expect the four handshake lines, answer with our own
    // PASS/CAPAB/SERVER/SVINFO, send `burst` lines (users and channels of
    // the network), "PING :hub", wait for vorn's BURST 0 and PONG, and end
    // with "BURST 0" like a real hub does.
    bool accept_link(const std::vector<std::string>& burst = {}, std::chrono::milliseconds timeout = test_support::wait_limit);
    void close_link();
    bool connected() const { return conn_ >= 0; }
    // A hub outage: close the link and the listening socket, so vorn's
    // connects are refused; listen_again() takes the same port back.
    void stop_listening();
    bool listen_again();

    void send(std::string_view line);    // adds the line feed
    void send_raw(std::string_view bytes);

    // Waits for the next line from vorn that satisfies the predicate; lines
    // read on the way are kept in received() and skipped.
    std::optional<std::string> expect(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout = test_support::wait_limit);
    std::optional<std::string> expect_line(std::string_view exact, std::chrono::milliseconds timeout = test_support::wait_limit);
    std::optional<std::string> expect_prefix(std::string_view prefix, std::chrono::milliseconds timeout = test_support::wait_limit);
    std::optional<std::string> expect_contains(std::string_view text, std::chrono::milliseconds timeout = test_support::wait_limit);
    // Reads for the given time; every line read is returned (and kept).
    std::vector<std::string> collect(std::chrono::milliseconds duration);
    // Sends "PING :token" and waits for vorn's PONG of it: every line vorn
    // sent in answer to earlier lines has arrived by then. Returns the lines
    // read on the way (the PONG excluded).
    std::optional<std::vector<std::string>> sync(std::chrono::milliseconds timeout = test_support::wait_limit);
    // Sends the line, syncs, and returns the texts of the lines vorn sent
    // that start with prefix (such as ":Bot NOTICE alice :"), the prefix
    // taken off; {"<no sync>"} when the sync failed.
    std::vector<std::string> answers(std::string_view line, std::string_view prefix);
    // True when the link was closed by vorn (end of file seen).
    bool link_closed() const { return eof_; }
    // Waits until vorn closes the link.
    bool wait_closed(std::chrono::milliseconds timeout = test_support::wait_limit);

    const std::vector<std::string>& received() const { return received_; }

private:
    // Reads one line with a deadline; nullopt on timeout or end of file.
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
    // Some bytes of the link into inbuf_; false on timeout or end of file
    // (eof_ set for the latter).
    bool read_some(std::chrono::steady_clock::time_point deadline);
    bool tls_handshake(std::chrono::steady_clock::time_point deadline);

    hub_options options_;
    std::string dir_;
    int listener_ = -1;
    int port_ = 0;
    int conn_ = -1;
    bool eof_ = false;
    std::string inbuf_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::vector<std::string> received_;
    unsigned sync_counter_ = 0;
    ssl_ctx_st* tls_ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string tls_error_;
    std::string peer_fingerprint_;
};

// The hub burst of a tiny network used by many tests: one leaf server and
// a few users in "#chan". Nicks: alice (op), bob (voice), carol.
std::vector<std::string> small_network_burst(const hub_options& o = {});

} // namespace e2e
