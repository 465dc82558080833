/*
 * Tests the policer's expectations: the level drains at drain_rate units per second since
 * last_event, never below zero and not at all when the clock goes back. An event conforms only
 * while the drained level is below size, and its weight is added whether or not it conforms.
 * policer_attach binds parameters once and stamps last_event from current_time. policer_params_set
 * and policer_params_configure fill parameters from named strings or a parsed record over a
 * defaults table, and policers_read_conf builds the three command policers from the loaded
 * configuration.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/config.h"
#include "core/policer.h"
#include "storage/record_db.h"

namespace {

TEST(Policer, SizeFiveRefusesTheSixthEventInOneSecond)
{
    // Size 5 and 0.05 units per second, so one unit drains every 20 seconds.
    policer_params params{5, 0.05};
    policer p;
    p.params = &params;
    // The events below use the same time as last_event, so nothing drains between them and the
    // level rises by exactly one each time.
    p.last_event = 1000;
    for (int i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(p.level, i);
        EXPECT_TRUE(policer_conforms(p, 1000, 1)) << "event " << i + 1;
    }
    EXPECT_DOUBLE_EQ(p.level, 5);
    // The level is 5, which is not below size 5, so the event is refused; its weight still raises
    // the level to 6.
    EXPECT_FALSE(policer_conforms(p, 1000, 1));
    EXPECT_DOUBLE_EQ(p.level, 6);           // refused events still pour in

    // Twenty quiet seconds drain exactly one unit.
    EXPECT_FALSE(policer_conforms(p, 1020, 0));
    // 20 s at 0.05 drains 6 to 5, which is still not below 5, so the zero-weight probe at 1020 was
    // refused.
    EXPECT_DOUBLE_EQ(p.level, 5);
    // Another 20 s drains 5 to 4, below size, so a probe of weight 0 now conforms.
    EXPECT_TRUE(policer_conforms(p, 1040, 0));
    EXPECT_DOUBLE_EQ(p.level, 4);
}

TEST(Policer, EdgeCases)
{
    // One unit per second, so long gaps drain quickly.
    policer_params params{5, 1};
    policer p;
    p.params = &params;
    p.last_event = 100;
    EXPECT_TRUE(policer_conforms(p, 100, 50));    // heavier than the size, bucket empty
    // The level is now 50, far above size 5, so even a weight of 1 is refused.
    EXPECT_FALSE(policer_conforms(p, 100, 1));

    // last_event is set later than the next call's time to model a clock that stepped back.
    p.level = 3;
    p.last_event = 200;
    EXPECT_TRUE(policer_conforms(p, 150, 0));      // clock went back: nothing drains...
    EXPECT_DOUBLE_EQ(p.level, 3);                  // ...and nothing is added either

    p.level = 3;
    p.last_event = 0;
    // 1,000,000 seconds at rate 1 would drain far past 3, so the level is clamped at 0.
    EXPECT_TRUE(policer_conforms(p, 1000000, 0));  // drains to zero, not below
    EXPECT_DOUBLE_EQ(p.level, 0);

    policer bare;                                   // no parameters: size 0
    // With size 0, a level of 0 is not below the size, so a bare policer refuses every event.
    EXPECT_FALSE(policer_conforms(bare, 10, 1));
}

TEST(Policer, AttachOnFirstUse)
{
    // b differs in both fields, so any change from a second attach would show.
    policer_params a{5, 1}, b{9, 9};
    // policer_attach copies the global current_time into last_event.
    current_time = 4242;
    policer p;
    policer_attach(p, &a);
    EXPECT_EQ(p.params, &a);
    EXPECT_EQ(p.last_event, 4242);
    p.level = 2;
    policer_attach(p, &b);                          // already attached: unchanged
    EXPECT_EQ(p.params, &a);
    EXPECT_DOUBLE_EQ(p.level, 2);
}

TEST(PolicerParams, Set)
{
    // A fresh parameter set starts with both fields at zero.
    auto params = policer_params_new();
    EXPECT_EQ(params->size, 0);
    EXPECT_EQ(params->drain_rate, 0);
    struct C { const char* name; const char* text; bool known; double size; double drain; };
    // Rows run in order on one parameter set, so each row's expected values carry the earlier
    // rows' effects. Names match without regard to case and with a hyphen only; trailing text
    // after a number is ignored; text that is not a number sets 0; negative, NaN and infinite
    // values are refused but still count as a known name; unknown names return false and change
    // nothing.
    const C cases[] = {
        {"size", "7", true, 7, 0},
        {"DRAIN-RATE", "0.25", true, 7, 0.25},
        {"Size", "12.5xyz", true, 12.5, 0.25},
        {"drain_rate", "3", false, 12.5, 0.25},
        {"weight", "3", false, 12.5, 0.25},
        {"size", "junk", true, 0, 0.25},
        {"size", "-4", true, 0, 0.25},              // refused, kept
        {"drain-rate", "nan", true, 0, 0.25},
        {"drain-rate", "inf", true, 0, 0.25},
    };
    for (const C& c : cases) {
        EXPECT_EQ(policer_params_set(*params, c.name, c.text), c.known) << c.name << " " << c.text;
        EXPECT_DOUBLE_EQ(params->size, c.size) << c.name << " " << c.text;
        EXPECT_DOUBLE_EQ(params->drain_rate, c.drain) << c.name << " " << c.text;
    }
}

TEST(PolicerParams, ConfigureReadsStringsOverDefaults)
{
    // Only top-level plain strings are read: "size" is a string, "drain-rate" is a list, and the
    // "size" inside "x" is nested, so it is ignored.
    auto obj = parse_record_text("\"size\" \"8\"; \"other\" \"1\"; \"drain-rate\" (\"9\"); \"x\" { \"size\" \"99\"; };",
                                 "test");
    ASSERT_TRUE(obj);
    policer_params params;
    // Entries missing from the object, or not plain strings, take the values of the defaults
    // table.
    policer_params_configure(params, AUTH_POLICER_DEFAULTS, obj.get());
    EXPECT_DOUBLE_EQ(params.size, 8);
    EXPECT_DOUBLE_EQ(params.drain_rate, 0.05);      // a list is not a plain string
    // With no object at all, the parameters are exactly the join defaults, 20 and 1.
    policer_params_configure(params, JOIN_POLICER_DEFAULTS, nullptr);
    EXPECT_DOUBLE_EQ(params.size, 20);
    EXPECT_DOUBLE_EQ(params.drain_rate, 1);
}

TEST(PolicerParams, CommandPolicersFromConfiguration)
{
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file.
    char path[] = "/tmp/vorn-policer-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The descriptor is closed because the file is written through an ofstream below.
    close(fd);
    {
        std::ofstream out(path);
        // commands-god is absent, while commands-oper sets only its size.
        out << "\"policers\" { \"commands-oper\" { \"size\" \"4\"; }; "
               "\"commands-luser\" { \"size\" \"2\"; \"drain-rate\" \"0.1\"; }; };\n";
    }
    // conf_read loads the file into the global configuration that policers_read_conf reads.
    ASSERT_TRUE(conf_read(path));
    policers_read_conf();
    ASSERT_TRUE(god_policer_params && oper_policer_params && luser_policer_params);
    EXPECT_DOUBLE_EQ(god_policer_params->size, 30);          // absent: defaults
    EXPECT_DOUBLE_EQ(god_policer_params->drain_rate, 1);
    EXPECT_DOUBLE_EQ(oper_policer_params->size, 4);          // present: only its entries
    // A section that is present starts from zero rather than the defaults, so its unnamed drain
    // rate is 0, not the default.
    EXPECT_DOUBLE_EQ(oper_policer_params->drain_rate, 0);
    EXPECT_DOUBLE_EQ(luser_policer_params->size, 2);
    EXPECT_DOUBLE_EQ(luser_policer_params->drain_rate, 0.1);
    // Removing the file and closing the configuration keeps later tests from seeing this
    // configuration.
    std::remove(path);
    conf_close();
}

} // namespace
