// TLS links end to end: the fixture's hub serves TLS with the fixed test
// certificates (tests/e2e/tls) and a real vorn process links to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

hub_options tls_hub(const std::string& server_cert, const std::string& tls_record)
{
    hub_options o;
    o.tls.certificate = tls_test_file(server_cert + ".crt");
    o.tls.key = tls_test_file(server_cert + ".key");
    o.uplink_extra = "        \"tls\" {\n" + tls_record + "        };\n";
    return o;
}

std::string pin(const std::string& cert)
{
    return "            \"fingerprint\" \"" + tls_file_fingerprint(tls_test_file(cert + ".crt")) + "\";\n";
}

// A pinned link: the handshake, our burst, a query and its reply all go
// through TLS, the peer's fingerprint is logged for pinning, and a rehash
// keeps the link.
TEST(TlsLinkE2E, PinnedFingerprintLinksAndServes)
{
    hub_options o = tls_hub("hub", pin("hub"));
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.tls_error() << hub.output();
    const auto& got = hub.received();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], "PASS linkpass :TS");
    EXPECT_NE(std::find(got.begin(), got.end(), "BURST 0"), got.end());
    hub.send(":alice VERSION :services.test");
    EXPECT_TRUE(hub.expect_prefix(":services.test 351 alice vorn."));
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
    EXPECT_TRUE(hub.wait_output("SHA-256 fingerprint " + tls_file_fingerprint(tls_test_file("hub.crt"))))
        << hub.output();
    EXPECT_EQ(hub.peer_fingerprint(), "");   // none configured, none sent

    hub.signal(SIGHUP);
    EXPECT_TRUE(hub.wait_output("rehashing"));
    ASSERT_TRUE(hub.sync()) << hub.output();
    EXPECT_FALSE(hub.link_closed());
}

// A hub that cannot prove itself gets nothing of ours (not even PASS), the
// library's or the pin's reason is logged, and every such link is a failed
// try: after two the entry is disabled and, being the only one, vorn gives
// up. The same for a hub that refuses us for want of our certificate.
TEST(TlsLinkE2E, UnverifiedHubsAreFailedTries)
{
    struct bad_case {
        const char* what;
        std::string server_cert;
        std::string record;
        std::string reason;   // in the log
        bool hub_wants_ours = false;   // the hub demands our certificate (none is configured)
    };
    const bad_case cases[] = {
        {"wrong pin", "rogue", pin("hub"), "which is not a pinned \"fingerprint\""},
        {"untrusted authority", "rogue",
         "            \"ca_file\" \"" + tls_test_file("ca.crt") + "\";\n", "certificate verify failed"},
        {"wrong name", "hub",
         "            \"ca_file\" \"" + tls_test_file("ca.crt") + "\";\n            \"name\" \"other.test\";\n",
         "hostname mismatch"},
        {"our certificate missing", "hub", pin("hub"), "certificate required", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hub_options o = tls_hub(c.server_cert, c.record);
        o.max_tries = 2;
        o.retry_pause = 0;
        if (c.hub_wants_ours)
            o.tls.client_ca = tls_test_file("ca.crt");
        hub_fixture hub(o);
        hub.write_config();
        hub.start();
        for (int i = 0; i < 2; ++i) {
            hub.accept();   // fails on the hub's side too when vorn aborts the handshake
            EXPECT_TRUE(hub.wait_closed()) << hub.output();
        }
        auto status = hub.wait_exit(30s);
        ASSERT_TRUE(status) << hub.output();
        EXPECT_EQ(*status, 1);
        std::string log = hub.output();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("Disabling uplink hub after 2 failed tries."), std::string::npos) << log;
        EXPECT_TRUE(hub.received().empty()) << hub.received().front();
    }
}

// A hub that checks the link's certificate sees ours, and links; the
// chain and name of the hub are verified against the authority file.
TEST(TlsLinkE2E, OwnCertificateIsPresented)
{
    hub_options o = tls_hub("hub", "            \"ca_file\" \"" + tls_test_file("ca.crt") + "\";\n"
                                   "            \"certificate\" \"" + tls_test_file("client.crt") + "\";\n"
                                   "            \"key\" \"" + tls_test_file("client.key") + "\";\n");
    o.tls.client_ca = tls_test_file("ca.crt");
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.tls_error() << hub.output();
    EXPECT_EQ(hub.peer_fingerprint(), tls_file_fingerprint(tls_test_file("client.crt")));
    hub.send(":alice VERSION :services.test");
    EXPECT_TRUE(hub.expect_prefix(":services.test 351 alice vorn."));
}

// The output queue's limit holds on a TLS link as on a plain one: a hub
// that stops reading while we have much to say loses the link, which is
// made again at once.
TEST(TlsLinkE2E, FullOutputQueueDropsTheLink)
{
    hub_options o = tls_hub("hub", pin("hub"));
    o.uplink_extra += "        \"max_queue\" \"64k\";\n";
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.tls_error() << hub.output();
    std::string flood;
    for (int i = 0; i < 20000; ++i)
        flood += ":alice PRIVMSG nobody" + std::to_string(i) + " :are you there?\n";
    for (int round = 0; round < 10 && !hub.wait_output("dropping the link", 0ms); ++round)
        hub.send_raw(flood);
    ASSERT_TRUE(hub.accept_link(small_network_burst(o), 30s)) << hub.tls_error() << hub.output();
    EXPECT_TRUE(hub.wait_output("of our output unread (max_queue is 65536); dropping the link.")) << hub.output();
    hub.send(":alice WHOIS services.test bob");
    EXPECT_TRUE(hub.expect_line(":services.test 311 alice bob bob bob.example * :Bob"));
}

// A peer that takes the connection and then never answers the handshake
// leaves the loop free (a rehash is served meanwhile); the handshake's
// time limit ends the try, and the next connection links.
TEST(TlsLinkE2E, StalledHandshakeTimesOutAndRetries)
{
    hub_options o = tls_hub("hub", pin("hub") + "            \"timeout\" \"2\";\n");
    o.retry_pause = 0;
    hub_fixture hub(o);
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_plain());
    ASSERT_TRUE(hub.wait_output("Connection to server established."));
    hub.signal(SIGHUP);
    EXPECT_TRUE(hub.wait_output("rehashing")) << hub.output();
    EXPECT_TRUE(hub.wait_closed()) << hub.output();
    EXPECT_TRUE(hub.wait_output("TLS handshake with uplink hub failed: not done within 2 seconds")) << hub.output();
    ASSERT_TRUE(hub.accept_link(small_network_burst(o))) << hub.tls_error() << hub.output();
    ASSERT_TRUE(hub.sync());
}

} // namespace
