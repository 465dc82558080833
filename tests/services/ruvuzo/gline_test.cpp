// The G-line store and the operator service's G-line commands: mask rules,
// adding, extending, expiry and removal with their network lines, the
// "gline" database, and GLINE, UNGLINE, BLOCK, REFRESHG, GSYNC, GTRACE and
// STATS GLINES through the dispatcher.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "core/timeq.h"
#include "ruvuzo_fixture.h"

namespace {

using namespace ruvuzo_test;
using strings = std::vector<std::string>;

// Sets the remote server as the services server's uplink. GSYNC below names it as irc.test when no
// server is given.
class GlineStore : public ruvuzo_env {
protected:
    void SetUp() override
    {
        ruvuzo_env::SetUp();
        services_server->uplink = remote;
    }
};

// In "stupid" masks only wildcards, dots and the "@" remain: nine such characters are refused as
// too wide, and ten are allowed. Channel names are valid targets. A ":" at the start of either
// part makes the mask invalid.
TEST(GlineMasks, ValidAndStupid)
{
    struct C {
        const char* mask;
        bool valid;
        bool stupid;
    } cases[] = {
        {"joe@host.example", true, false},
        {"*@10.0.0.*", true, false},
        {"*@2001:db8::1", true, false},
        {"#warez", true, false},
        {"&local", true, false},
        {"*@*", true, true},
        {"*@*.*", true, true},
        {"*@*.*.*.*", true, true},      // 9 characters
        {"*@*.*.*.**", true, false},    // 10 characters
        {"joe", false, false},
        {"@host", false, false},
        {"joe@", false, false},
        {"joe@ho!st", false, false},
        // A part starting with ":" would swallow the rest of the AKILL line.
        {":x@host", false, false},
        {"x@:host", false, false},
        {"*@::1", false, false},
        {"#x@:y", false, false},
        {"&x@:y", false, false},
    };
    for (const C& c : cases) {
        EXPECT_EQ(gline_mask_is_valid(c.mask), c.valid) << c.mask;
        EXPECT_EQ(gline_mask_is_stupid(c.mask), c.stupid) << c.mask;
    }
}

TEST_F(GlineStore, AddExtendExpireAndRemove)
{
    const std::time_t now = current_time;
    emit_capture cap;
    // The AKILL line is made of host, ident, duration, issuer, issue time and reason; current_time
    // starts at 1000000.
    gline* a = add_gline("boss", "joe@host.example", 3600, "spam", now, true);
    EXPECT_EQ(cap.take(), strings{":services.test AKILL host.example joe 3600 boss 1000000 :spam"});

    // A shorter duration keeps the expiry; a longer one extends it. Issuer,
    // reason and issue time stay; the AKILL goes out each time.
    current_time = now + 100;
    // At now + 100, a 60 s duration would end before the stored expiry, so nothing changes. The
    // lookup ignores case, so the same G-line is returned.
    EXPECT_EQ(add_gline("other", "JOE@host.example", 60, "else", current_time, true), a);
    EXPECT_EQ(a->expires, now + 3600);
    EXPECT_EQ(cap.take(), strings{":services.test AKILL host.example joe 3600 boss 1000000 :spam"});
    EXPECT_EQ(add_gline("other", "joe@host.example", 7200, "else", current_time, true), a);
    // The longer duration counts from the new time: expiry is now + 100 + 7200. The AKILL's
    // duration is expiry minus the first issue time, 1007300 - 1000000 = 7300.
    EXPECT_EQ(a->expires, now + 100 + 7200);
    EXPECT_EQ(cap.take(), strings{":services.test AKILL host.example joe 7300 boss 1000000 :spam"});
    EXPECT_EQ(a->issuer, "boss");
    EXPECT_EQ(count_glines(), 1u);

    // With the last argument false, the G-line is stored but no AKILL goes out, as the empty
    // capture shows.
    add_gline("boss", "b@x", 200, "r", current_time, false);
    add_gline("boss", "c@x", 500, "r", current_time, false);
    EXPECT_TRUE(cap.take().empty());

    // Expiry sends nothing and takes the earliest first, then the next.
    current_time = now + 299;
    timeq_run_due();
    EXPECT_EQ(count_glines(), 3u);
    current_time = now + 300;
    timeq_run_due();
    EXPECT_EQ(find_gline("b@x"), nullptr);
    EXPECT_EQ(count_glines(), 2u);
    current_time = now + 600;
    timeq_run_due();
    EXPECT_EQ(count_glines(), 1u);
    EXPECT_TRUE(cap.take().empty());

    // Removal is case-insensitive and always sends RAKILL.
    EXPECT_TRUE(remove_gline("JOE@HOST.EXAMPLE"));
    EXPECT_FALSE(remove_gline("nobody@nowhere"));
    EXPECT_EQ(cap.take(), (strings{":services.test RAKILL HOST.EXAMPLE JOE", ":services.test RAKILL nowhere nobody"}));
    EXPECT_EQ(count_glines(), 0u);
    // The joe G-line's timer at now + 7300 is still queued after the removal and must do nothing
    // when it fires.
    current_time = now + 8000;
    timeq_run_due();   // the removed G-line's expiry finds nothing to do

    // A channel G-line is kept but cannot be sent.
    add_gline("boss", "#warez", 60, "r", current_time, true);
    EXPECT_TRUE(cap.take().empty());
    EXPECT_NE(find_gline("#WAREZ"), nullptr);
}

TEST_F(GlineStore, Find)
{
    add_gline("boss", "*@*.bad.example", 60, "r", current_time, false);
    add_gline("boss", "joe@host.example", 60, "r", current_time, false);
    // find_gline matches a plain user@host text against the stored masks, ignoring case, and
    // returns the G-line that covers it.
    EXPECT_EQ(find_gline("JOE@host.example")->target, "joe@host.example");
    EXPECT_EQ(find_gline("x@a.bad.example")->target, "*@*.bad.example");
    EXPECT_EQ(find_gline("*@a.bad.example"), nullptr);   // a mask with wildcards is not a text to match
    EXPECT_EQ(find_gline("x@good.example"), nullptr);
    // A channel name is not matched against user masks.
    EXPECT_EQ(find_gline("#a.bad.example"), nullptr);
}

TEST_F(GlineStore, Database)
{
    // At current_time 1000000 only four records survive the load. gone@x and now@x have expired by
    // then (999999 and 1000000). noreason@x, noexpiry@x, badexpiry@x and the list record are not
    // loaded.
    auto in = record_stream::open_text(R"(
"a@one" { "expires" "1003600"; "issued" "999000"; "reason" "first"; "issuer" "boss"; };
"b@two" { "expires" "1000500"; "reason" "no issuer or issue time"; };
"gone@x" { "expires" "999999"; "reason" "expired while we were down"; };
"now@x" { "expires" "1000000"; "reason" "expires this second"; };
"noreason@x" { "expires" "1003600"; };
"noexpiry@x" { "reason" "r"; };
"badexpiry@x" { "expires" "soon"; "reason" "r"; };
"future@x" { "expires" "1003700"; "issued" "2000000"; "reason" "issued in the future"; };
"huge@x" { "expires" "99999999999999999999999"; "reason" "far"; };
"list@x" ( "not", "an", "object" );
)", "gline.db", 7);
    emit_capture cap;
    gline_db_read(*in);
    EXPECT_TRUE(cap.take().empty());   // nothing is announced at load
    EXPECT_EQ(count_glines(), 4u);
    gline* a = find_gline("a@one");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->issued, 999000);
    EXPECT_EQ(a->expires, 1003600);
    gline* b = find_gline("b@two");
    ASSERT_NE(b, nullptr);
    // A missing issuer is stored as "<unknown>", and a missing or future issue time becomes the
    // load time.
    EXPECT_EQ(b->issuer, "<unknown>");
    EXPECT_EQ(b->issued, current_time);
    EXPECT_EQ(find_gline("future@x")->issued, current_time);
    // An expiry too large for any time value is still loaded, as a time more than a century ahead.
    EXPECT_GT(find_gline("huge@x")->expires, current_time + 100LL * 365 * 86400);

    // Written and read back: the same records.
    saxdb_context out;
    gline_db_write(out);
    std::string text = out.text();
    EXPECT_NE(text.find("\"a@one\" { \"expires\" \"1003600\"; \"issued\" \"999000\"; \"reason\" \"first\"; \"issuer\" \"boss\"; };"),
              std::string::npos) << text;
    // Writing, clearing, reading back and writing again must give the same text, so the loader and
    // writer agree record for record.
    gline_cleanup();
    EXPECT_EQ(count_glines(), 0u);
    auto again = record_stream::open_text(text, "gline.db");
    gline_db_read(*again);
    saxdb_context out2;
    gline_db_write(out2);
    EXPECT_EQ(out2.text(), text);
}

TEST_F(GlineStore, GlineAndUnglineCommands)
{
    irc_user* boss = oper("boss", 600);
    auto r = ask(boss, "gline joe@host.example 1h spamming the network");
    EXPECT_EQ(r.replies, strings{"G-line issued for joe@host.example."});
    // "1h" becomes a duration of 3600, and the issuer is the caller's nick.
    EXPECT_EQ(r.lines, strings{":services.test AKILL host.example joe 3600 boss 1000000 :spamming the network"});

    // Ten characters of wildcards and dots are not stupid.
    EXPECT_EQ(replies(boss, "gline *@*.*.*.** 1h r"), strings{"G-line issued for *@*.*.*.**."});

    // Each refusal sends the one reply listed and no network line. A span of 0, an unreadable
    // span, 11 years and an overflowing number are all refused.
    struct C {
        const char* text;
        const char* reply;
    } refused[] = {
        {"gline joe 1h r", "Invalid G-line 'joe'."},
        {"gline :x@host 1h r", "Invalid G-line ':x@host'."},
        {"gline x@:host 1h r", "Invalid G-line 'x@:host'."},
        {"gline *@* 1h r", "Gline *@*?  Now that would be smooth."},
        {"gline *@*.* 1h r", "Gline *@*.*?  Now that would be smooth."},
        {"gline a@b 0 r", "Invalid time span '0'."},
        {"gline a@b soon r", "Invalid time span 'soon'."},
        {"gline a@b 11y r", "Invalid time span '11y'."},
        {"gline a@b 99999999999999999999999y r", "Invalid time span '99999999999999999999999y'."},
    };
    for (const C& c : refused) {
        auto got = ask(boss, c.text);
        EXPECT_EQ(got.replies, strings{c.reply}) << c.text;
        EXPECT_TRUE(got.lines.empty()) << c.text;
    }
    // Only the two G-lines issued above exist.
    EXPECT_EQ(count_glines(), 2u);

    // Operator level 600 is needed.
    irc_user* low = oper("low", 100);
    // Neither the level-100 operator nor a plain user gets a G-line out.
    EXPECT_TRUE(ask(low, "gline a@b 1h r").lines.empty());
    EXPECT_TRUE(ask(add_user("plain"), "gline a@b 1h r").lines.empty());
    EXPECT_EQ(count_glines(), 2u);

    r = ask(boss, "ungline joe@host.example");
    EXPECT_EQ(r.replies, strings{"G-line removed for joe@host.example."});
    EXPECT_EQ(r.lines, strings{":services.test RAKILL host.example joe"});
    // Ungline of an unknown mask still sends RAKILL, with a different reply.
    r = ask(boss, "ungline joe@host.example");
    EXPECT_EQ(r.replies, strings{"Unknown/expired G-line removed for joe@host.example."});
    EXPECT_EQ(r.lines, strings{":services.test RAKILL host.example joe"});
}

TEST_F(GlineStore, Block)
{
    irc_user* low = oper("low", 100);
    AddUser(remote, "victim", "v", "victim.example", "+i", "V", 1000, ip_from_ipv4(0x0A000001, false), "");
    auto r = ask(low, "block victim");
    EXPECT_EQ(r.replies, strings{"G-line issued for *@10.0.0.1."});
    // BLOCK works at level 100, uses a 3600 s duration by default and a fixed reason naming the
    // caller.
    EXPECT_EQ(r.lines, strings{":services.test AKILL 10.0.0.1 * 3600 low 1000000 :G-line requested by low."});
    r = ask(low, "block victim flooding   the channel");
    // Words after the nick do not change the fixed reason.
    EXPECT_EQ(r.lines, strings{":services.test AKILL 10.0.0.1 * 3600 low 1000000 :G-line requested by low."});

    // A user added by add_user has no known address, so BLOCK refuses it.
    add_user("noaddr");
    struct C {
        const char* text;
        const char* reply;
    } refused[] = {
        {"block nobody", "User with nick nobody does not exist."},
        {"block RuVuzo", "RuVuzo may not be kicked, killed, banned, or deopped."},
        {"block noaddr", "The IP address of noaddr is not known; no G-line was issued."},
    };
    for (const C& c : refused) {
        auto got = ask(low, c.text);
        EXPECT_EQ(got.replies, strings{c.reply}) << c.text;
        EXPECT_TRUE(got.lines.empty()) << c.text;
    }
    // Both blocks of the victim hit the same mask, so one G-line remains.
    EXPECT_EQ(count_glines(), 1u);
}

TEST_F(GlineStore, BlockDurationFromConfiguration)
{
    // block_gline_duration replaces the default duration: "2h" gives 7200 in the AKILL.
    dir.write("vorn.conf", "\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; }; "
                           "\"ruvuzo\" { \"block_gline_duration\" \"2h\"; }; };\n");
    ASSERT_TRUE(conf_read("vorn.conf"));
    irc_user* low = oper("low", 100);
    AddUser(remote, "victim", "v", "victim.example", "+i", "V", 1000, ip_from_ipv4(0x0A000001, false), "");
    EXPECT_EQ(ask(low, "block victim").lines,
              strings{":services.test AKILL 10.0.0.1 * 7200 low 1000000 :G-line requested by low."});
}

TEST_F(GlineStore, RefreshAndSync)
{
    irc_user* boss = oper("boss", 600);
    add_gline("boss", "a@one", 60, "r1", current_time, false);
    add_gline("boss", "b@two", 120, "r2", current_time, false);
    const strings both = {":services.test AKILL one a 60 boss 1000000 :r1",
                          ":services.test AKILL two b 120 boss 1000000 :r2"};
    // Each stored G-line is sent again, with the duration it was created with.
    auto r = ask(boss, "refreshg");
    EXPECT_EQ(r.replies, strings{"All G-lines refreshed."});
    EXPECT_EQ(r.lines, both);
    // Addressed to one server, the lines still go out (to every server).
    r = ask(boss, "refreshg IRC.*");
    EXPECT_EQ(r.replies, strings{"All G-lines resent to irc.test."});
    EXPECT_EQ(r.lines, both);
    // The services server itself is refused just as an unknown server is, and nothing is sent.
    for (const char* mask : {"services.*", "nowhere.*"}) {
        r = ask(boss, std::string("refreshg ") + mask);
        EXPECT_EQ(r.replies, strings{"Server with name " + std::string(mask) + " does not exist or is not linked."});
        EXPECT_TRUE(r.lines.empty());
    }

    // With no server named, the request goes to the uplink as a STATS G line from the service bot.
    r = ask(boss, "gsync");
    EXPECT_EQ(r.replies, strings{"Synchronizing glines from irc.test."});
    EXPECT_EQ(r.lines, strings{":RuVuzo STATS G :irc.test"});
    r = ask(boss, "gsync irc.test");
    EXPECT_EQ(r.lines, strings{":RuVuzo STATS G :irc.test"});
    r = ask(boss, "gsync nowhere.test");
    EXPECT_EQ(r.replies, strings{"Server with name nowhere.test does not exist or is not linked."});
    EXPECT_TRUE(r.lines.empty());

    // The "stats" alias is bound here so that "stats glines" reaches the G-line count.
    modcmd_bind_alias(os_service, "stats", std::array<std::string_view, 1>{"*modcmd.joiner"});
    EXPECT_EQ(replies(boss, "stats glines"), strings{"There are 2 glines active on the network."});
}

TEST_F(GlineStore, Trace)
{
    // The printed dates depend on the time zone, so TZ is set to UTC for this test and restored at
    // its end.
    const char* saved_tz = std::getenv("TZ");
    std::string old_tz = saved_tz ? saved_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();

    irc_user* boss = oper("boss", 600);
    for (int i = 0; i < 120; ++i)
        add_gline("boss", "u" + std::to_string(i) + "@h.a.b", 3600, "bulk", current_time, false);
    // Issued a day earlier, the wide G-line shows an issue date of 1000000 - 86400 = 913600, which
    // is 1970-01-11. Its expiry counts from current_time: 1000000 + 7200 = 1007200, which is Jan
    // 12 15:46:40.
    add_gline("other", "*@*.a.b", 7200, "wide", current_time - 86400, false);

    EXPECT_EQ(replies(boss, "gtrace print mask superset u@h.a.b"),
              (strings{"The following glines were found:",
                       "*@*.a.b (issued 1970-01-11 by other, expires Mon Jan 12 15:46:40 1970): wide",
                       "Found 1 matches."}));
    auto listed = replies(boss, "gtrace print mask *@*.a.b");
    // Printing stops after 50 G-lines, but the count covers all 121 that *@*.a.b covers, itself
    // included.
    EXPECT_EQ(listed.size(), 52u);   // the header, the first 50, the count
    EXPECT_EQ(listed.back(), "Found 121 matches.");
    EXPECT_EQ(replies(boss, "gtrace count mask *@*.a.b"), strings{"Found 121 matches."});
    // "exact" compares the whole mask ignoring case.
    EXPECT_EQ(replies(boss, "gtrace count mask exact U7@H.A.B"), strings{"Found 1 matches."});
    EXPECT_EQ(replies(boss, "gtrace count issuer oth* reason w*"), strings{"Found 1 matches."});
    // Only the wide G-line was issued more than an hour ago, and only it expires more than 90
    // minutes from now.
    EXPECT_EQ(replies(boss, "gtrace count before 1h"), strings{"Found 1 matches."});
    EXPECT_EQ(replies(boss, "gtrace count after 90m"), strings{"Found 1 matches."});
    // An overflowing span is not refused here; it simply matches nothing.
    EXPECT_EQ(replies(boss, "gtrace count after 999999999999999999999y"),
              strings{"Nothing matched the criteria of your search."});
    // "0x2" is read as hex: header, two G-lines and the count make four lines.
    EXPECT_EQ(replies(boss, "gtrace print limit 0x2 reason bulk").size(), 4u);

    struct C {
        const char* text;
        const char* reply;
    } refused[] = {
        {"gtrace frob mask x@y", "Unrecognized trace action frob."},
        {"gtrace print mask", "mask requires more parameters."},
        {"gtrace print mask superset", "superset requires more parameters."},
        {"gtrace print mask bad", "Invalid G-line 'bad'."},
        {"gtrace print frob x", "frob is an invalid search criteria."},
        {"gtrace ungline limit", "limit requires more parameters."},
    };
    for (const C& c : refused) {
        auto got = ask(boss, c.text);
        EXPECT_EQ(got.replies, strings{c.reply}) << c.text;
        EXPECT_TRUE(got.lines.empty()) << c.text;
    }

    // ungline lifts the first limit matches and counts them all.
    auto r = ask(boss, "gtrace ungline reason bulk limit 10");
    EXPECT_EQ(r.replies, strings{"Found 120 matches."});
    EXPECT_EQ(r.lines.size(), 10u);
    EXPECT_EQ(count_glines(), 111u);

    // The ungline action needs UNGLINE's access; print does not.
    irc_user* low = oper("low", 100);
    EXPECT_EQ(replies(low, "gtrace count reason wide"), strings{"Found 1 matches."});
    // The level-100 operator can count but cannot unglining; nothing is sent or removed.
    r = ask(low, "gtrace ungline reason wide");
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(count_glines(), 111u);

    // An action without its binding is not offered.
    modcmd_unbind(os_service->commands.find("gtrace count")->get());
    EXPECT_EQ(replies(boss, "gtrace count mask *@*"), strings{"Unrecognized trace action count."});

    // Puts back the caller's TZ, or removes it if there was none, so later tests keep their zone.
    if (saved_tz)
        setenv("TZ", old_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
