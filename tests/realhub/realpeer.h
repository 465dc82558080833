// Real UnrealIRCd 6 (tools/realunreal) and ircd-hybrid 8 (tools/realhybrid)
// servers for the end-to-end layer, next to the Bahamut hub of realhub.h:
// a server per test on free ports, and real clients (realhub::irc_client)
// connected to it.
//
//   class unreal_smoke : public realhub::peer_fixture {
//   protected:
//       unreal_smoke() : peer_fixture(realhub::peer_kind::unrealircd) {}
//   };
//   TEST_F(unreal_smoke, joins) {
//       auto& alice = client("alice");            // connected and registered
//       alice.send("JOIN #chan");
//       ASSERT_TRUE(alice.expect_command("JOIN"));
//   }
//
// Both servers are configured alike: "hub.test" with server id 0HB, a
// client port, a server port (and on UnrealIRCd a TLS client port), the
// services server "services.test" U-lined / a service{} server (the
// services send the password "linkpass"; ircd-hybrid answers "hubpass",
// UnrealIRCd, which has one password per link, "linkpass" too), the
// operator "admin"/"secret", and no look-ups, throttles or flood
// limits. The server runs as an unprivileged user and is killed by the
// kernel if the test program dies. VORN_KEEP_REALHUB=1 keeps its directory.
#pragma once

#include "realhub/realhub.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace realhub {

enum class peer_kind { unrealircd, hybrid };

inline constexpr const char* PEER_SID = "0HB";   // both servers' id
inline constexpr const char* PEER_SERVICES_SID = "0VS";

// "UnrealIRCd 6.1.8.1" / "ircd-hybrid 8": for messages.
const char* peer_title(peer_kind kind);

// The address clients connect from, which is the host the server gives
// them (user names have no "~" on either). UnrealIRCd exempts 127.0.0.1
// from every server ban (and names it "localhost"): its clients come from
// 127.0.0.2.
const char* peer_client_host(peer_kind kind);

// Why the server cannot run here (no tarball or binary, no unprivileged
// user, the build failed), or nullopt when it can. Builds UnrealIRCd the
// first time (cached afterwards, per tarball).
std::optional<std::string> peer_unavailable(peer_kind kind);

struct peer_ports {
    int clients = 0;
    int servers = 0;
    int tls_clients = 0;   // UnrealIRCd only; 0 on ircd-hybrid
};

class peer_process {
public:
    // Writes the configuration into dir (a fresh directory) for the ports.
    peer_process(peer_kind kind, std::string dir, peer_ports ports);
    ~peer_process();
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    // Starts the server and waits until all its ports listen.
    bool start(std::chrono::milliseconds timeout = 30s);
    // Ends it at once (SIGKILL): every connection drops.
    void kill();
    bool running();
    peer_kind kind() const { return kind_; }
    const peer_ports& ports() const { return ports_; }
    const std::string& dir() const { return dir_; }
    // What it wrote to its standard output and error (DIR/hub.out).
    std::string output() const;

private:
    peer_kind kind_;
    std::string dir_;
    peer_ports ports_;
    pid_t pid_ = -1;
};

class peer_fixture : public ::testing::Test {
protected:
    explicit peer_fixture(peer_kind kind) : kind_(kind) {}

    // Skips with the reason when the server cannot run here; else starts
    // one on free ports.
    void SetUp() override;
    // On a failure prints the exchanged lines of each client whose
    // expectation failed (of every client when none did) and the server's
    // output; stops the server and removes its directory.
    void TearDown() override;

    peer_process& server() { return *server_; }
    const peer_ports& ports() const { return ports_; }

    // A new client, connected to the client port; `registered` sends NICK
    // and USER (answering the PING cookie) and waits for the welcome.
    irc_client& client(const std::string& name, bool registered = true);

    peer_kind kind_;
    std::unique_ptr<peer_process> server_;
    std::vector<std::unique_ptr<irc_client>> clients_;
    std::string dir_;
    peer_ports ports_;
};

} // namespace realhub
