// The real daemon linking with "protocol" "hybrid" to a hub played here:
// a hub with the wrong password and one that introduces itself without a
// server id are refused with a log line, and a correct hub gets the
// services' burst and keep-alive answers.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;

TEST(HybridLink, RefusesWrongPasswordAndServerWithoutIdThenLinks)
{
    hub_options o;
    // Ten tries with no pause between them leave room for the two refused attempts and the link
    // that succeeds, with no wait between attempts.
    o.max_tries = 10;
    o.retry_pause = 0;
    o.uplink_extra = "        \"protocol\" \"hybrid\";\n";
    hub_fixture hub(o);
    std::string config = hub.config_text();
    const std::string anchor = "    \"max_cycles\" \"0\";\n";
    // The server id goes right after the "max_cycles" line so it lands in the same record; 0VS is
    // the id vorn then sends in PASS and uses as its prefix.
    config.insert(config.find(anchor) + anchor.size(), "    \"sid\" \"0VS\";\n");
    hub.write_config(config);
    hub.start();
    // The hub's SVINFO carries the current time so the clocks agree.
    const std::string now = std::to_string(std::time(nullptr));

    struct attempt {
        const char* what;
        std::vector<std::string> lines;
        const char* logged;
    };
    const attempt refused[] = {
        {"wrong password",
         {"PASS wrongpass", "CAPAB :ENCAP EOB", "SERVER hub.test 1 0HB + :Test hub"},
         "wrong link password"},
        {"SERVER without an id", {"PASS hubpass", "CAPAB :ENCAP EOB", "SERVER hub.test 1 :Test hub"},
         "introduced itself without a server id"},
    };
    for (const attempt& a : refused) {
        ASSERT_TRUE(hub.accept()) << a.what;
        // Vorn speaks first; expect_prefix skips the CAPAB and SERVER lines it sends before
        // SVINFO.
        ASSERT_TRUE(hub.expect_line("PASS linkpass TS 6 0VS")) << a.what;
        ASSERT_TRUE(hub.expect_prefix("SVINFO 6 6 0 :")) << a.what;
        for (const std::string& l : a.lines)
            hub.send(l);
        EXPECT_TRUE(hub.wait_closed()) << a.what;
        EXPECT_TRUE(hub.wait_output(a.logged)) << a.what;
        // received() holds every line of every attempt so far, so no UID anywhere means no refused
        // hub got the services' burst.
        for (const std::string& l : hub.received())
            EXPECT_EQ(l.find(" UID "), std::string::npos) << a.what << ": " << l;
    }

    ASSERT_TRUE(hub.accept());
    // expect_line skips the PASS line sent before CAPAB.
    ASSERT_TRUE(hub.expect_line("CAPAB :ENCAP EOB HOP KLN UNKLN TBURST MLOCK RHOST KNOCK"));
    ASSERT_TRUE(hub.expect_line("SERVER services.test 1 0VS + :Test services"));
    for (const std::string& l : {std::string("PASS hubpass"), std::string("CAPAB :MLOCK ENCAP EOB RHOST"),
                                 std::string("SERVER hub.test 1 0HB + :Test hub"), ":0HB SVINFO 6 6 0 :" + now,
                                 std::string(":0HB UID alice 1 1000 +i alice a.example a.example 127.0.0.1 0HBAAAAAA * :A"),
                                 std::string("PING :0HB")})
        hub.send(l);
    // Vorn ends its burst with EOB and only then answers the hub's PING.
    EXPECT_TRUE(hub.expect_line(":0VS EOB"));
    EXPECT_TRUE(hub.expect_line(":0VS PONG services.test :0HB"));
    hub.send(":0HB EOB");
    // A keep-alive from the hub once both bursts are done, addressed by server id.
    hub.send(":0HB PING hub.test :0VS");
    EXPECT_TRUE(hub.expect_line(":0VS PONG services.test :0HB"));
    EXPECT_FALSE(hub.link_closed());
    EXPECT_TRUE(hub.running());
}

} // namespace
