// Trusted hosts, clone counting and flood detection: address rules, the
// clone warning and G-line against the allowance, trust commands, the
// new-user and join flood warnings, staff authentication notices, the
// quiet burst, and the "RuVuzo" database.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>

#include "core/saxdb.h"
#include "core/timeq.h"
#include "irc/channel_modes.h"
#include "ruvuzo_fixture.h"
#include "services/ruvuzo/clones.h"
#include "services/ruvuzo/gag.h"
#include "services/ruvuzo/ruvuzo_db.h"
#include "services/ruvuzo/trust.h"

namespace {

using namespace ruvuzo_test;
using strings = std::vector<std::string>;

// The parse result and the prefix length are ignored. Every caller passes a complete address.
ip_address ip(std::string_view text)
{
    ip_address a;
    unsigned prefix = 0;
    ip_parse(a, &prefix, text);
    return a;
}

// Counts lines that contain the text anywhere, not whole-line matches.
std::size_t count_with(const strings& lines, std::string_view text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A key is made only for one complete address. IPv6 is lower-cased and compressed, and an
// IPv4-mapped address becomes plain IPv4. Prefixes, wildcards, partial addresses, trailing text,
// host names and empty text give an empty key.
TEST(TrustAddress, OnlyCompleteAddressesInCanonicalForm)
{
    struct C {
        const char* text;
        const char* key;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"10.0.0.1/32", ""},
        {"10.0.0.*", ""},
        {"10.0.0", ""},
        {"10.0.0.1junk", ""},
        {"*", ""},
        {"", ""},
        {"host.example", ""},
    };
    for (const C& c : cases)
        EXPECT_EQ(trust_address_key(c.text), c.key) << c.text;
}

// The all-zero and all-ones addresses are exempt, as is loopback in both families. So is an
// address built from an integer, the form NICK lines carry.
TEST(CloneExempt, LoopbackAndDegenerateAddresses)
{
    ip_address ones;
    ones.bytes.fill(0xFF);
    EXPECT_TRUE(clone_exempt_address(ip_address{}));
    EXPECT_TRUE(clone_exempt_address(ones));
    EXPECT_TRUE(clone_exempt_address(ip("::1")));
    EXPECT_TRUE(clone_exempt_address(ip("127.0.0.1")));
    EXPECT_TRUE(clone_exempt_address(ip_from_ipv4(0x7F000005, false)));   // NICK-line form
    EXPECT_FALSE(clone_exempt_address(ip("128.0.0.1")));
    EXPECT_FALSE(clone_exempt_address(ip("::2")));
}

// Fixture with boss as an operator at level 900. Each test connects its own clients on the remote
// server.
class Clones : public ruvuzo_env {
protected:
    void SetUp() override
    {
        ruvuzo_env::SetUp();
        modcmd_bind_alias(os_service, "stats", std::array<std::string_view, 1>{"*modcmd.joiner"});
        boss = oper("boss", 900);
    }

    // Replaces the configuration with one that has an operator service
    // section (the settings are read again at once).
    void configure(std::string_view ruvuzo)
    {
        // The given ruvuzo settings are wrapped in a services block that also names the nickserv
        // nick. A failing ASSERT here ends only this helper, not the calling test.
        dir.write("vorn.conf", "\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; }; \"ruvuzo\" { " +
                                   std::string(ruvuzo) + " }; };\n");
        ASSERT_TRUE(conf_read("vorn.conf"));
    }

    irc_user* connect(std::string_view nick, std::string_view addr, std::string_view host = "c.example")
    {
        // Each client arrives on the remote server at the current time, with the given address and
        // host.
        return AddUser(remote, nick, "c", host, "+i", "Client", current_time, ip(addr), "");
    }

    irc_user* boss = nullptr;
};

TEST_F(Clones, WarningAtTheAllowanceAndGlineBeyond)
{
    emit_capture cap;
    // Four clients from one address stay under the allowance and draw no warning.
    for (int i = 1; i <= 4; ++i)
        connect("c" + std::to_string(i), "10.9.0.1");
    EXPECT_EQ(count_with(cap.take(), "maximum permitted number"), 0u);
    // The fifth client reaches the allowance. All five get the warning notice, and c1 gets it
    // exactly once.
    connect("c5", "10.9.0.1");
    strings lines = cap.take();
    EXPECT_EQ(count_with(lines, "maximum permitted number"), 5u);   // every one of the five
    EXPECT_EQ(count_with(lines, "NOTICE c1 :WARNING: You have connected"), 1u);
    // The sixth client goes past the allowance. Instead of another warning, a single AKILL is sent
    // for the address.
    connect("c6", "10.9.0.1");
    EXPECT_EQ(cap.take(), strings{":services.test AKILL 10.9.0.1 * 3600 RuVuzo 1000000 :AUTO Excessive connections "
                                  "from a single host."});

    // Loopback clients are never counted.
    for (int i = 0; i < 8; ++i)
        connect("lo" + std::to_string(i), "127.0.0.1");
    EXPECT_TRUE(cap.take().empty());

    // A client that leaves frees its place.
    remove_user(find_user("c6"), nullptr, false, "bye");
    remove_user(find_user("c5"), nullptr, false, "bye");
    EXPECT_EQ(clone_count(ip("10.9.0.1")), 4u);
}

TEST_F(Clones, IndexKeepsArrivalOrderWhateverLeaves)
{
    // The index keeps a lone user apart from addresses with several; users
    // leave from the front, the middle and the end, and both address forms
    // of NICK lines and of text meet in one entry.
    auto nicks = [](const ip_address& a) {
        strings out;
        for (irc_user* u : clone_users(a))
            out.emplace_back(u->nick());
        return out;
    };
    for (const char* n : {"a1", "a2", "a3", "a4"})
        connect(n, "10.7.0.1");
    // a5's address is given as an integer, the way NICK lines carry it, and lands in the same list
    // as the text form (see the next check).
    AddUser(remote, "a5", "c", "c.example", "+i", "Client", current_time, ip_from_ipv4(0x0A070001, false), "");
    connect("b1", "10.7.0.2");
    EXPECT_EQ(nicks(ip("10.7.0.1")), (strings{"a1", "a2", "a3", "a4", "a5"}));
    // a1 is removed from the front and a3 from the middle, and the remaining clients keep their
    // arrival order.
    remove_user(find_user("a1"), nullptr, false, "bye");
    remove_user(find_user("a3"), nullptr, false, "bye");
    EXPECT_EQ(nicks(ip("10.7.0.1")), (strings{"a2", "a4", "a5"}));
    remove_user(find_user("a5"), nullptr, false, "bye");
    remove_user(find_user("a2"), nullptr, false, "bye");
    EXPECT_EQ(nicks(ip("10.7.0.1")), strings{"a4"});
    EXPECT_EQ(nicks(ip("10.7.0.2")), strings{"b1"});
    remove_user(find_user("a4"), nullptr, false, "bye");
    EXPECT_TRUE(clone_users(ip("10.7.0.1")).empty());
    EXPECT_EQ(clone_count(ip("10.7.0.2")), 1u);
    // A user seen again after leaving is counted once.
    connect("a1", "10.7.0.1");
    connect("a2", "10.7.0.1");
    EXPECT_EQ(nicks(ip("10.7.0.1")), (strings{"a1", "a2"}));
}

TEST_F(Clones, TrustedHostsChangeTheAllowance)
{
    EXPECT_EQ(replies(boss, "addtrust 10.8.0.1 8 0 office NAT"), strings{"Added trusted hosts to the trusted-hosts list."});
    EXPECT_EQ(replies(boss, "addtrust 10.8.0.2 0 1d no limit"), strings{"Added trusted hosts to the trusted-hosts list."});
    emit_capture cap;
    for (int i = 0; i < 7; ++i)
        connect("t" + std::to_string(i), "10.8.0.1");
    EXPECT_TRUE(cap.take().empty());
    // The eighth client reaches the limit and warns all eight. The ninth client draws the AKILL.
    connect("t7", "10.8.0.1");
    EXPECT_EQ(count_with(cap.take(), "maximum permitted number"), 8u);
    connect("t8", "10.8.0.1");
    EXPECT_EQ(count_with(cap.take(), "AKILL 10.8.0.1 *"), 1u);
    for (int i = 0; i < 12; ++i)
        connect("u" + std::to_string(i), "10.8.0.2");
    EXPECT_TRUE(cap.take().empty());   // limit 0: no limit
}

TEST_F(Clones, TrustCommands)
{
    struct C {
        const char* text;
        const char* reply;
    } refusals[] = {
        {"addtrust 10.0.0.0/8 5 0 r", "10.0.0.0/8 is not a valid IP address"},
        {"addtrust 10.0.0.* 5 0 r", "10.0.0.* is not a valid IP address"},
        {"addtrust junk 5 0 r", "junk is not a valid IP address"},
        {"addtrust 10.0.0.1 5x 0 r", "5x is not a number"},
        {"addtrust 10.0.0.1 -1 0 r", "-1 is not a number"},
        {"addtrust 10.0.0.1 5 soon r", "Invalid time span 'soon'."},
        {"addtrust 10.0.0.1 5 99y r", "Invalid time span '99y'."},
        {"edittrust 10.0.0.9 5 0 r", "Host 10.0.0.9 is not trusted."},
    };
    for (const C& c : refusals)
        EXPECT_EQ(replies(boss, c.text), strings{c.reply}) << c.text;
    EXPECT_EQ(count_trusted_hosts(), 0u);

    replies(boss, "addtrust 2001:DB8::1 3 1h shared box");
    // The address is matched by its canonical key, so a different spelling of the same address is
    // found as already trusted.
    EXPECT_EQ(replies(boss, "addtrust 2001:db8:0::1 3 1h again"),
              strings{"Host 2001:db8::1 is already trusted (use deltrust and then addtrust to adjust)."});
    // edittrust refuses a limit of 0, even though addtrust accepts 0 as meaning no limit.
    EXPECT_EQ(replies(boss, "edittrust 2001:db8::1 0 0 r"), strings{"0 is not a number"});
    EXPECT_EQ(replies(boss, "edittrust 2001:db8::1 4 0 bigger box"), strings{"Updated trusted host 2001:db8::1."});
    EXPECT_EQ(replies(boss, "stats trusted"),
              (strings{"List of trusted hosts:", "2001:db8::1 (limit 4; set 0 seconds ago by boss; expires never: bigger box)"}));
    EXPECT_EQ(replies(boss, "stats trusted 10.1.1.1"), strings{"10.1.1.1 does not have a special trust."});

    // Expiry by timed event.
    replies(boss, "addtrust 10.7.0.1 2 1m brief");
    // One second past the one-minute span, running the due timed events removes the trust.
    current_time += 61;
    timeq_run_due();
    EXPECT_EQ(find_trusted_host("10.7.0.1"), nullptr);
    EXPECT_EQ(replies(boss, "deltrust 2001:db8::1 10.1.1.1"), strings{"Removed trusted hosts from the trusted-hosts list."});
    EXPECT_EQ(count_trusted_hosts(), 0u);

    // Operators below level 800 cannot add trusts.
    irc_user* low = oper("low", 600);
    // An operator below level 800 gets no reply at all, and nothing is added.
    EXPECT_TRUE(ask(low, "addtrust 10.0.0.1 5 0 r").lines.empty());
    EXPECT_EQ(count_trusted_hosts(), 0u);
}

TEST_F(Clones, NewUserFloodWarnsOnceAndBurstIsQuiet)
{
    configure("\"alert_channel\" \"#alerts\"; \"untrusted_max\" \"0\";");
    ASSERT_NE(find_channel("#alerts"), nullptr);
    // During the burst nothing fires, however many users arrive.
    remote->bursting = true;
    emit_capture cap;
    for (int i = 0; i < 40; ++i)
        connect("b" + std::to_string(i), "10.10.0.1");
    EXPECT_EQ(cap.take(), strings{});
    remote->bursting = false;

    // Moving time forward by 100 seconds starts the count of new users from empty.
    current_time += 100;   // the bucket drains what boss's arrival poured in
    for (int i = 0; i < 20; ++i)
        connect("n" + std::to_string(i), "10.11.0." + std::to_string(i + 1));
    EXPECT_EQ(cap.take(), strings{});
    // The 21st new user draws the warning, and it is sent once. Nine more arrivals stay quiet.
    connect("n20", "10.11.1.1");
    EXPECT_EQ(cap.take(), strings{":RuVuzo NOTICE #alerts :Warning: Possible new-user flood."});
    for (int i = 21; i < 30; ++i)
        connect("n" + std::to_string(i), "10.11.1." + std::to_string(i));
    EXPECT_TRUE(cap.take().empty());
}

TEST_F(Clones, JoinFloodModeratesOnce)
{
    configure("\"alert_channel\" \"#alerts\";");
    irc_channel* big = channel_create_or_merge("#big", 900, "+nt", "");
    remote->bursting = true;
    // The 60 existing members join during the burst, so they do not count as joins.
    for (int i = 0; i < 60; ++i)
        add_member(connect("m" + std::to_string(i), "10.12." + std::to_string(i) + ".1"), big);
    remote->bursting = false;
    std::vector<irc_user*> joiners;
    for (int i = 0; i < 25; ++i)
        joiners.push_back(connect("j" + std::to_string(i), "10.13." + std::to_string(i) + ".1"));

    emit_capture cap;
    for (int i = 0; i < 20; ++i)
        add_member(joiners[i], big);
    EXPECT_TRUE(cap.take().empty());
    // The 21st join sets +mD once and sends both notices. The reported 81 users are the 60
    // existing members plus 21 joiners.
    add_member(joiners[20], big);
    strings lines = cap.take();
    EXPECT_EQ(count_with(lines, "MODE #big 900 +mD"), 1u);
    EXPECT_EQ(count_with(lines, "NOTICE #big :This channel has been temporarily moderated"), 1u);
    EXPECT_EQ(count_with(lines, "NOTICE #alerts :Warning: Possible join flood in #big (currently 81 users; channel "
                                "moderated)."),
              1u);
    EXPECT_TRUE(big->modes & MODE_MODERATED);
    // The four later joins repeat neither the mode change nor the warning.
    for (int i = 21; i < 25; ++i)
        add_member(joiners[i], big);
    lines = cap.take();
    EXPECT_EQ(count_with(lines, "+mD"), 0u);
    EXPECT_EQ(count_with(lines, "join flood"), 0u);
}

TEST_F(Clones, StaffAuthenticationNotice)
{
    configure("\"staff_auth_channel\" \"#staff\";");
    irc_user* u = connect("staffer", "10.14.0.1", "s.example");
    emit_capture cap;
    // Logging in to an account at level 100 sends a notice to the staff channel with the user's
    // mask and address.
    set_user_account(u, make_account("staffacct", 100), false);
    EXPECT_EQ(count_with(cap.take(),
                         ":RuVuzo NOTICE #staff :staffer [c@s.example/10.14.0.1] authed to OPER account staffacct"),
              1u);
    irc_user* plain = connect("plainer", "10.14.0.2");
    // An account with no level sends nothing there.
    set_user_account(plain, make_account("plainacct"), false);
    EXPECT_EQ(count_with(cap.take(), "#staff"), 0u);
}

TEST_F(Clones, DatabaseRoundTrip)
{
    replies(boss, "addtrust 10.15.0.1 7 0 forever");
    replies(boss, "addtrust 10.15.0.2 3 1d a day");
    add_gag("*!*@gagged.example", "boss", "quiet", 0);
    add_gag("noisy!*@*", "boss", "hush", current_time + 600);
    saxdb_context out;
    ruvuzo_db_write(out);
    std::string text = out.text();

    trust_cleanup();
    gag_cleanup();
    // The extra text adds an unknown section, a bogus key, a trust given as a plain string, and
    // one whose expiry of 5 is already past.
    std::string extended = text + "\"unknown\" { \"x\" \"y\"; };\n"
                                              "\"trusted\" { \"10.15.0.3\" \"12\"; \"bogus\" \"3\"; "
                                              "\"10.15.0.4\" { \"limit\" \"2\"; \"expires\" \"5\"; }; };\n";
    auto in = record_stream::open_text(extended, "test");
    ruvuzo_db_read(*in);
    ASSERT_NE(find_trusted_host("10.15.0.1"), nullptr);
    EXPECT_EQ(find_trusted_host("10.15.0.1")->limit, 7u);
    EXPECT_EQ(find_trusted_host("10.15.0.1")->expires, 0);
    EXPECT_EQ(find_trusted_host("10.15.0.2")->expires, current_time + 86400);
    EXPECT_EQ(find_trusted_host("10.15.0.2")->issuer, "boss");
    EXPECT_EQ(find_trusted_host("10.15.0.3")->limit, 12u);   // a plain string is the limit
    EXPECT_EQ(find_trusted_host("10.15.0.4"), nullptr);      // expired
    EXPECT_EQ(count_gags(), 2u);
    // Written again, the text is the same: order and fields survive.
    saxdb_context again;
    trust_cleanup();
    auto in2 = record_stream::open_text(text, "test");
    gag_cleanup();
    ruvuzo_db_read(*in2);
    ruvuzo_db_write(again);
    EXPECT_EQ(again.text(), text);
}

} // namespace
