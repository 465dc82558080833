// The configuration layer (reading, reload callbacks, rehash) and exit
// routines.
#include "core/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

using test_support::temp_dir;

std::vector<std::string> calls;

// Records the value of "v" as the callback sees it, or "-" when the key is absent. This shows that
// callbacks run after the new configuration is already in place.
void reload_a() { calls.push_back("a:" + std::string(conf_get_string("v") ? *conf_get_string("v") : "-")); }
void reload_b() { calls.push_back("b"); }
void reload_c() { calls.push_back("c"); }

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops any configuration an earlier test left behind, so each test starts with nothing
        // loaded.
        conf_close();
        calls.clear();
    }
    void TearDown() override { conf_close(); }
    temp_dir dir;
};

TEST_F(ConfigTest, ReloadCallbacksRunInOrderAndAtOnceWhenLoaded)
{
    // The file sets "v" to "1", which reload_a records as "a:1" once the read succeeds.
    std::string path = dir.write("a.conf", "\"v\" \"1\";");
    conf_register_reload(reload_a);
    conf_register_reload(reload_b);
    EXPECT_TRUE(calls.empty());   // nothing loaded yet

    ASSERT_TRUE(conf_read(path));
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b"}));

    conf_register_reload(reload_c);   // configuration present: runs at once
    EXPECT_EQ(calls.back(), "c");

    calls.clear();
    // The key is written as "V" here, yet reload_a looks up "v" and records "a:2". Key lookup
    // therefore ignores case.
    dir.write("a.conf", "\"V\" \"2\";");
    ASSERT_TRUE(conf_read(path));
    // A successful reread runs every registered callback in registration order, including the one
    // added after the first load.
    EXPECT_EQ(calls, (std::vector<std::string>{"a:2", "b", "c"}));

    calls.clear();
    // Calling the callbacks directly, with no read, repeats the same order and sees the same
    // values.
    conf_call_reload_funcs();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:2", "b", "c"}));
}

TEST_F(ConfigTest, FailedReadsKeepTheOldConfiguration)
{
    // Holds a plain string "v" and a nested object path services/nickserv/nick, so the typed
    // getters below can be checked against both kinds of node.
    std::string path = dir.write("a.conf", "\"v\" \"old\"; \"services\" { \"nickserv\" { \"nick\" \"N\"; }; };");
    ASSERT_TRUE(conf_read(path));
    conf_register_reload(reload_b);
    calls.clear();

    // Missing file: no callback, old root stays.
    EXPECT_FALSE(conf_read((dir / "none.conf").string()));
    // conf_reread reports a missing file by returning false instead of throwing.
    EXPECT_FALSE(conf_reread((dir / "none.conf").string()));
    // Syntax error: conf_read throws, conf_reread reports and keeps.
    dir.write("a.conf", "\"v\" \"new\" \"x\";");
    // The same broken file makes conf_read throw record_syntax_error, while conf_reread only
    // returns false.
    EXPECT_THROW(conf_read(path), record_syntax_error);
    EXPECT_FALSE(conf_reread(path));
    // None of the failed reads ran a reload callback.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(*conf_get_string("V"), "old");
    // Paths are split on '/' and matched without regard to case at each level.
    EXPECT_EQ(*conf_get_string("Services/NickServ/NICK"), "N");
    // Each typed getter returns null when the node exists but is of another kind. An object is not
    // a string, and a string is not a list.
    EXPECT_EQ(conf_get_string("services/nickserv"), nullptr);
    EXPECT_NE(conf_get_object("services/nickserv"), nullptr);
    EXPECT_EQ(conf_get_list("v"), nullptr);
}

std::vector<int> exit_order;
void exit_1() { exit_order.push_back(1); }
void exit_2() { exit_order.push_back(2); }
// Registers exit_1 again while the exit functions are running. This checks what happens to
// registrations made during a run.
void exit_3() { exit_order.push_back(3); register_exit_func(exit_1); }

TEST(ExitFuncs, RunLastRegisteredFirstOnce)
{
    // Drains whatever exit functions are still registered, so exit_order reflects only this test.
    run_exit_funcs();   // whatever an earlier test left
    exit_order.clear();
    register_exit_func(exit_1);
    register_exit_func(exit_2);
    register_exit_func(exit_3);   // registers another while running
    run_exit_funcs();
    // Functions run newest first. The exit_1 that exit_3 added during the run is not run in that
    // same pass.
    EXPECT_EQ(exit_order, (std::vector<int>{3, 2, 1}));
    exit_order.clear();
    run_exit_funcs();   // only what was registered during the run
    EXPECT_EQ(exit_order, (std::vector<int>{1}));
    exit_order.clear();
    // After that pass, nothing is left registered.
    run_exit_funcs();
    EXPECT_TRUE(exit_order.empty());
}

} // namespace
