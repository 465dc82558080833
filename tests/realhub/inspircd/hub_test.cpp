// The InspIRCd hub itself, before any services: a client with a
// certificate over the TLS port is shown the fingerprint the hub will
// report to the services, and it is the one tools/realinsp computed (the
// SASL EXTERNAL and TLS link scenarios rely on that).
#include "realhub/realhub.h"

namespace realhub {
namespace {

class insp_hub : public fixture {};

TEST_F(insp_hub, tls_client_certificate_fingerprint)
{
    std::string fingerprint = make_certificate(vorn().dir(), "dana", "dana");
    ASSERT_EQ(fingerprint.size(), 64u) << fingerprint;
    clients_.push_back(std::make_unique<irc_client>("dana", ports().tls_clients, vorn().dir() + "/dana"));
    irc_client& dana = *clients_.back();
    ASSERT_TRUE(dana.register_user());
    dana.send("WHOIS dana");
    auto certfp = dana.expect_command("276", {"dana", "dana"});
    ASSERT_TRUE(certfp);
    EXPECT_TRUE(certfp->last().ends_with(" " + fingerprint)) << certfp->raw;

    // A plain client has none.
    auto& plain = client("plain");
    plain.send("WHOIS plain");
    auto whois = plain.collect_until([](const irc_line& l) { return l.command == "318"; }, "end of WHOIS");
    ASSERT_TRUE(whois);
    for (const auto& l : *whois)
        EXPECT_NE(l.command, "276") << l.raw;
}

} // namespace
} // namespace realhub
