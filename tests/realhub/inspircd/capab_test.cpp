// A hub without what the services need: InspIRCd without its services
// account module cannot carry logins, so vorn says so in its log and its
// bots never appear there.
#include "realhub/realhub.h"

namespace realhub {
namespace {

class capab : public fixture {};

TEST_F(capab, hub_without_services_accounts_is_refused)
{
    hub_options options;
    options.without = {"services_account"};
    restart_hub(options);
    prepare_vorn();
    vorn().start();
    EXPECT_TRUE(vorn().wait_log("services_account", 30s)) << "vorn did not name the missing module";
    auto& alice = client("alice");
    alice.send("WHOIS TestBot");
    EXPECT_TRUE(alice.expect_command("401", {"alice", "TestBot"}));
    EXPECT_TRUE(vorn().running());
}

} // namespace
} // namespace realhub
