// The services' link to InspIRCd over TLS: the hub checks the fingerprint
// of vorn's certificate and vorn pins the hub's. With the right certificate
// the link and bursts work as over plain text; with another one the hub
// refuses the link and vorn keeps trying.
#include "realhub/realhub.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace realhub {
namespace {

class tls_services_link : public fixture {
protected:
    tls_services_link() { tls_link = true; }

    std::string hub_log() const
    {
        std::ifstream f(hub_dir_ + "/ircd.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

TEST_F(tls_services_link, links_and_bursts_over_tls)
{
    auto& alice = client("alice");
    alice.send("JOIN #early");
    ASSERT_TRUE(alice.expect_command("JOIN"));
    alice.send("TOPIC #early :over TLS");
    ASSERT_TRUE(alice.sync());

    link();
    auto early = probe_channel("#early");
    EXPECT_EQ(early.members, "members @alice");
    EXPECT_EQ(early.topic, "topic alice :over TLS");
    alice.send("PRIVMSG TestBot :\x01PING tls\x01");
    auto pong = alice.expect([](const irc_line& l) { return l.command == "NOTICE" && l.source_nick() == "TestBot"; },
                             "TestBot's CTCP reply");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->last(), "\x01PING tls\x01");
}

TEST_F(tls_services_link, hub_refuses_another_certificate)
{
    // vorn shows a certificate other than the one the hub expects.
    ASSERT_FALSE(make_certificate(vorn_dir_, "vorn", SERVICES_NAME).empty());
    prepare_vorn();
    vorn().start();
    auto deadline = clock_type::now() + 30s;
    while (hub_log().find("certificate fingerprint") == std::string::npos && clock_type::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(hub_log().find("certificate fingerprint"), std::string::npos) << "the hub did not refuse the link";
    auto& alice = client("alice");
    alice.send("WHOIS TestBot");
    EXPECT_TRUE(alice.expect_command("401", {"alice", "TestBot"}));
    EXPECT_TRUE(vorn().running());
}

} // namespace
} // namespace realhub
