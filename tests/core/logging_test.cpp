/*
 * Tests the logging core: how severity names parse, how the "logs" section routes each type and
 * severity to file, std and irc destinations, how defaults and reloads share those routes, how
 * replayed traffic is written and masked, and how audit entries are described, pruned and flushed.
 * Fixture tests run in a fresh directory with the clock at 0 in UTC, so every expected timestamp
 * reads 00:00:00 01/01/1970 unless current_time is moved. Destinations are found by their spec
 * string and counted by holders, so one spec under several keys is one object. Several tests call
 * log_shutdown and start again inside one test to get a clean routing state.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/ioset.h"
#include "core/log_pending.h"
#include "core/logging_fixture.h"

// A text matches when it begins with a whole severity name, in any case, so "information" and
// "staffer" parse while "warn", "err" and the empty string give -1.
TEST(LogSeverity, NamesMatchByWholeNamePrefix)
{
    const std::pair<const char*, int> cases[] = {
        {"replay", LOG_REPLAY}, {"DEBUG", LOG_DEBUG}, {"info", LOG_INFO}, {"information", LOG_INFO},
        {"warnings", LOG_WARNING}, {"warn", -1}, {"", -1}, {"err", -1}, {"Fatal", LOG_FATAL},
        {"staffer", LOG_STAFF}, {"x", -1},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(log_severity_parse(text), expected) << text;
    // An index past the known severities gives "unknown" instead of failing; LOG_OVERRIDE still
    // has a name of its own.
    EXPECT_STREQ(log_severity_name(9), "unknown");
    EXPECT_STREQ(log_severity_name(LOG_OVERRIDE), "override");
}

TEST_F(LoggingTest, BeforeInitMessagesGoToStandardError)
{
    ::testing::internal::CaptureStderr();
    // SetUp has shut logging down, so with no destinations the line goes to stderr as "severity:
    // text", without timestamp or type.
    log_module(nullptr, LOG_WARNING, "early %d", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: early 7\n");
}

TEST_F(LoggingTest, FileLinesCarryTimeStampTypeAndSeverity)
{
    start("");
    log_module(MAIN_LOG, LOG_INFO, "x");
    // 86400 * 365 = 31536000 seconds is the non-leap year 1970, landing on 01/01/1971 00:00:00;
    // adding 3600 * 13 + 61 = 46861 seconds gives 13:01:01.
    current_time = 86400 * 365 + 3600 * 13 + 61;   // 01/01/1971 13:01:01
    log_module(MAIN_LOG, LOG_ERROR, "%s=%d", "y", 2);
    log_replay(MAIN_LOG, false, "PING :hub");   // the main type has no replay route
    EXPECT_EQ(slurp("main.log"),
              "[00:00:00 01/01/1970] (vorn:info) x\n"
              "[13:01:01 01/01/1971] (vorn:error) y=2\n");
}

TEST_F(LoggingTest, LongTextIsCutTo1023Bytes)
{
    start("");
    std::string big(5000, 'a');
    log_module(MAIN_LOG, LOG_INFO, "%s", big.c_str());
    std::string line = slurp("main.log");
    // Only the message body is cut: the timestamp and type prefix come on top of the 1023 bytes,
    // and the newline is still added.
    EXPECT_EQ(line, "[00:00:00 01/01/1970] (vorn:info) " + std::string(1023, 'a') + "\n");
}

TEST_F(LoggingTest, SeveritySelectors)
{
    // The expected numbers imply replay is 0, debug 1, command 2, info 3 and error and fatal 7 and
    // 8; "*" and the "<" forms never include replay, commas join selectors, and "warn" fails to
    // parse so it selects nothing.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"*", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"info", {3}},
        {"=info", {3}},
        {">info", {4, 5, 6, 7, 8}},
        {">=info", {3, 4, 5, 6, 7, 8}},
        {"<info", {1, 2}},
        {"<=info", {1, 2, 3}},
        {"warn", {}},
        {">=warn", {}},
        {"information", {3}},
        {"replay", {0}},
        {"debug,>=error", {1, 7, 8}},
    };
    for (const auto& [selector, expected] : cases) {
        SCOPED_TRACE(selector);
        log_shutdown();
        // Each round shuts down first so the previous selector's routes and destinations are gone
        // before the key "T.<selector>" is read.
        start(std::string("\"T.") + selector + "\" \"file:sel.log\";");
        log_type* t = log_find_type("T");
        if (expected.empty()) {
            // Nothing selected: the spec was opened and closed again.
            EXPECT_EQ(log_find_destination("file:sel.log"), nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(routed(t, "file:sel.log"), expected);
    }
}

TEST_F(LoggingTest, WarningsOfEveryTypeAndLowSeveritiesOfTwoTypes)
{
    // The wildcard key also covers types registered after start(), such as Global, and a
    // parenthesised list sends one selection to several destinations at once.
    start("\"*.>=warning\" \"file:problems.log\";\n"
          "\"ChanServ,NickServ.<=info\" (\"file:a.log\", \"std:err\");");
    log_type* cs = log_register_type("ChanServ", nullptr);
    log_type* ns = log_register_type("NickServ", nullptr);
    log_type* gl = log_register_type("Global", nullptr);

    ::testing::internal::CaptureStderr();
    // The loop stops at LOG_ERROR so fatal, which ends the process, is never logged; replay is
    // skipped because it starts at LOG_DEBUG.
    for (log_type* t : {cs, ns, gl, MAIN_LOG})
        for (int s = LOG_DEBUG; s <= LOG_ERROR; ++s)
            log_module(t, static_cast<log_severity>(s), "%s", log_severity_name(s));
    std::string err = ::testing::internal::GetCapturedStderr();

    // Within the looped range only warning and error fall under ">=warning", so each of the four
    // types contributes exactly those two lines.
    std::string problems;
    for (const char* name : {"ChanServ", "NickServ", "Global", "vorn"})
        for (const char* sev : {"warning", "error"})
            problems += std::string("[00:00:00 01/01/1970] (") + name + ":" + sev + ") " + sev + "\n";
    EXPECT_EQ(slurp("problems.log"), problems);

    // The std:err destination writes the same bare "severity: text" form as the pre-init output,
    // with no timestamp or type.
    std::string a, std_err;
    for (const char* name : {"ChanServ", "NickServ"})
        for (const char* sev : {"debug", "command", "info"}) {
            a += std::string("[00:00:00 01/01/1970] (") + name + ":" + sev + ") " + sev + "\n";
            std_err += std::string(sev) + ": " + sev + "\n";
        }
    EXPECT_EQ(slurp("a.log"), a);
    EXPECT_EQ(err, std_err);
}

TEST_F(LoggingTest, OneSpecUnderTwoKeysIsOneDestination)
{
    start("\"vorn.info\" \"file:shared.log\";\n\"ChanServ.error\" \"file:shared.log\";");
    log_destination* d = log_find_destination("file:shared.log");
    ASSERT_NE(d, nullptr);
    // One reference per configuration key that names the spec, both pointing at the same object.
    EXPECT_EQ(d->refcount, 2);
    EXPECT_EQ(log_find_type("vorn")->destinations[LOG_INFO][0], d);
    EXPECT_EQ(log_find_type("ChanServ")->destinations[LOG_ERROR][0], d);
    log_module(MAIN_LOG, LOG_INFO, "one");
    log_module(log_find_type("ChanServ"), LOG_ERROR, "two");
    EXPECT_EQ(slurp("shared.log"),
              "[00:00:00 01/01/1970] (vorn:info) one\n[00:00:00 01/01/1970] (ChanServ:error) two\n");

    // An extra holder keeps it open after the configuration drops it.
    ASSERT_EQ(log_destination_open("file:shared.log"), d);
    // log_destination_open on an existing spec returns the same object and adds a holder instead
    // of opening the file again.
    EXPECT_EQ(d->refcount, 3);
    // Reloading with no routes drops both configuration references, leaving only the explicit
    // holder, so the destination stays findable.
    reload("");
    ASSERT_EQ(log_find_destination("file:shared.log"), d);
    EXPECT_EQ(d->refcount, 1);
    // Releasing the last reference removes the spec from lookup.
    log_destination_release(d);
    EXPECT_EQ(log_find_destination("file:shared.log"), nullptr);
}

TEST_F(LoggingTest, DefaultsFillOnlyTheListsTheConfigurationLeavesAlone)
{
    start("\"vorn.info\" \"file:info.log\";");
    // The default spec fills every list the configuration left empty: all severities but info (3),
    // which "vorn.info" took, and replay (0), which a default never covers.
    EXPECT_EQ(routed(MAIN_LOG, "file:main.log"), (std::vector<int>{1, 2, 4, 5, 6, 7, 8}));
    log_module(MAIN_LOG, LOG_INFO, "i");
    log_module(MAIN_LOG, LOG_WARNING, "w");
    EXPECT_EQ(slurp("info.log"), "[00:00:00 01/01/1970] (vorn:info) i\n");
    EXPECT_EQ(slurp("main.log"), "[00:00:00 01/01/1970] (vorn:warning) w\n");

    // Registering again (a module restarting) does not add them twice.
    log_register_type("vorn", "file:main.log");
    // A second registration with the same default leaves each list with one entry rather than two.
    EXPECT_EQ(MAIN_LOG->destinations[LOG_WARNING].size(), 1u);

    // A reload that routes the main type elsewhere takes those lists away
    // from the default, and only those.
    reload("\"vorn.warning\" \"file:warn.log\";");
    log_module(MAIN_LOG, LOG_WARNING, "moved");
    log_module(MAIN_LOG, LOG_INFO, "back");
    EXPECT_EQ(slurp("warn.log"), "[00:00:00 01/01/1970] (vorn:warning) moved\n");
    // After the reload info is no longer configured, so the default returns to it and "back" lands
    // in main.log, while warning now goes only to warn.log.
    EXPECT_EQ(slurp("main.log"), "[00:00:00 01/01/1970] (vorn:warning) w\n[00:00:00 01/01/1970] (vorn:info) back\n");
}

// A rehash must route exactly as a fresh start with the same configuration
// would: a type the new "logs" leaves out (or a configuration without any
// "logs") keeps its default destination instead of going silent.
TEST_F(LoggingTest, ReloadRoutesAsAFreshStartWould)
{
    struct route_case {
        const char* name;
        std::optional<std::string> logs;   // nullopt: no "logs" section at all
    };
    // Each case is compared between a fresh start and a rehash from a busy configuration; a
    // nullopt case writes an empty file.
    const route_case cases[] = {
        {"no section", std::nullopt},
        {"empty section", ""},
        {"other type only", "\"ChanServ.*\" \"file:cs.log\";"},
        {"global type only", "\"*.error\" \"file:all.log\";"},
        {"main type in part", "\"vorn.info,error\" \"file:some.log\";"},
        {"main type whole", "\"vorn.*\" \"file:whole.log\";"},
    };
    // std::ofstream truncates, so with nullopt the file is left empty and conf_read sees no "logs"
    // section.
    auto write_raw = [&](const std::optional<std::string>& logs) {
        std::ofstream out(dir / "vorn.conf");
        if (logs)
            out << "\"logs\" {\n" << *logs << "\n};\n";
    };
    // Records the spec list of every severity for vorn, ChanServ and the type found under "*",
    // giving empty lists for a missing type so absent and empty compare alike.
    auto snapshot = [] {
        std::vector<std::vector<std::string>> out;
        for (const char* name : {"vorn", "ChanServ", "*"})
            for (int s = 0; s < LOG_NUM_SEVERITIES; ++s) {
                std::vector<std::string> specs;
                if (const log_type* t = log_find_type(name))
                    for (const log_destination* d : t->destinations[s])
                        specs.push_back(d->spec);
                out.push_back(specs);
            }
        return out;
    };
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh start with this configuration.
        log_shutdown();
        write_raw(c.logs);
        ASSERT_TRUE(conf_read("vorn.conf"));
        log_init();
        MAIN_LOG = log_register_type("vorn", "file:main.log");
        log_register_type("ChanServ", "file:chanserv.log");
        auto fresh = snapshot();

        // Another start with a busy configuration, then a rehash to this one.
        log_shutdown();
        // This configuration takes every vorn list, ChanServ's lists from info up and fatal for
        // all types, so the rehash that follows has to give back default routes it had removed.
        write_raw("\"vorn.*\" \"file:x.log\";\n\"ChanServ.>=info\" \"file:y.log\";\n\"*.fatal\" \"std:err\";");
        ASSERT_TRUE(conf_read("vorn.conf"));
        log_init();
        MAIN_LOG = log_register_type("vorn", "file:main.log");
        log_register_type("ChanServ", "file:chanserv.log");
        // Reading the configuration again without log_init acts as a rehash; its routing must
        // equal the fresh snapshot.
        write_raw(c.logs);
        ASSERT_TRUE(conf_read("vorn.conf"));
        EXPECT_EQ(snapshot(), fresh);
    }
    // And the main log is written again after a rehash to no "logs".
    write_raw(std::nullopt);
    ASSERT_TRUE(conf_read("vorn.conf"));
    log_module(MAIN_LOG, LOG_INFO, "still here");
    std::string main_log = slurp("main.log");
    std::string last = "[00:00:00 01/01/1970] (vorn:info) still here\n";
    // main.log keeps lines from earlier rounds, so only its end is checked.
    EXPECT_TRUE(main_log.ends_with(last)) << main_log;
}

// The replayed traffic log is never a destination: writing into it would
// make the replay read its own output back without end.
TEST_F(LoggingTest, ReplayedFileIsRefusedAsDestination)
{
    {
        std::ofstream(dir / "traffic.log") << "[00:00:00 01/01/1970]   PING :hub\n";
    }
    // The descriptor is held open read-only and passed to log_protect_file to name the file being
    // replayed.
    int fd = ::open((dir / "traffic.log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::symlink("traffic.log", (dir / "alias.log").c_str());
    log_protect_file(fd);
    ::testing::internal::CaptureStderr();
    start("\"*.replay\" (\"file:traffic.log\", \"file:./alias.log\", \"std:" + std::to_string(fd) +
          "\", \"file:other.log\");");
    std::string err = ::testing::internal::GetCapturedStderr();
    for (const std::string& what : std::vector<std::string>{"traffic.log", "./alias.log", "std:" + std::to_string(fd)})
        EXPECT_NE(err.find("Refusing to log to " + what + ": it is the file being replayed."), std::string::npos)
            << what << "\n" << err;
    // With three specs refused, replay lines go only to other.log, and the reopen does not bring
    // the refused ones back.
    log_replay(MAIN_LOG, false, "PONG :hub");
    log_reopen_all();
    log_replay(MAIN_LOG, false, "PONG :again");
    EXPECT_EQ(slurp("traffic.log"), "[00:00:00 01/01/1970]   PING :hub\n");
    EXPECT_EQ(slurp("other.log"), "[00:00:00 01/01/1970]   PONG :hub\n[00:00:00 01/01/1970]   PONG :again\n");
    // The protection is reset with -1 before the descriptor is closed.
    log_protect_file(-1);
    ::close(fd);
}

TEST_F(LoggingTest, StdKinds)
{
    // A descriptor of our own, standing for one the configuration names.
    int fd = ::open((dir / "fd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A number of 3 or more keeps "std:<fd>" from naming stdin, stdout or stderr.
    ASSERT_GE(fd, 3);
    // Kinds after "std:" are a descriptor number, "out" or "err" in any case; 987654 names a
    // descriptor that is not open.
    start("\"vorn.info\" \"std:" + std::to_string(fd) + "\";\n"
          "\"vorn.warning\" \"std:out\";\n\"vorn.error\" \"std:ERR\";\n"
          "\"vorn.debug\" \"std:987654\";\n\"vorn.replay\" \"std:" + std::to_string(fd) + "\";");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log_module(MAIN_LOG, LOG_INFO, "to fd");
    log_module(MAIN_LOG, LOG_WARNING, "to out");
    log_module(MAIN_LOG, LOG_ERROR, "to err");
    log_module(MAIN_LOG, LOG_DEBUG, "nowhere");   // descriptor not open: writes nothing
    // std destinations show replay lines without a timestamp, prefixed "W: " when the flag is true
    // and three spaces when it is false.
    log_replay(MAIN_LOG, true, "PONG");
    log_replay(MAIN_LOG, false, "PING");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: to err\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "warning: to out\n");
    // Shutting down closes every destination before fd.log is read and before checking that the
    // descriptors behind them stayed open.
    log_shutdown();
    EXPECT_EQ(slurp("fd.log"), "info: to fd\nW: PONG\n   PING\n");
    // Closing the destination left the named descriptor and stdout alone.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
    ::close(fd);
}

TEST_F(LoggingTest, ConfigurationErrors)
{
    ::testing::internal::CaptureStderr();
    // Four kinds of bad or special input: an unknown destination kind, a bare type key without a
    // severity, a block of unknown settings, and a block holding NickServ's history limits.
    start("\"vorn.info\" \"bogus:x\";\n\"ChanServ\" \"flat\";\n\"vorn.error\" { \"x\" \"y\"; };\n"
          "\"NickServ\" { \"max_age\" \"1h30m\"; \"max_count\" \"5\"; };");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: Invalid log type for log 'bogus:x'.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("error: Unknown logs subkey 'ChanServ'.\n"), std::string::npos) << err;
    EXPECT_EQ(log_find_destination("bogus:x"), nullptr);
    log_type* ns = log_find_type("NickServ");
    ASSERT_NE(ns, nullptr);
    // "1h30m" is 3600 + 30 * 60 = 5400 seconds.
    EXPECT_EQ(ns->max_age, 5400u);
    EXPECT_EQ(ns->max_count, 5u);
    // The rejected "ChanServ" key creates no type.
    EXPECT_EQ(log_find_type("ChanServ"), nullptr);

    // An out-of-range severity becomes an error on the main type.
    log_module(MAIN_LOG, static_cast<log_severity>(12), "lost");
    // The number 12 is reported in the message, and "lost" itself is never written.
    EXPECT_EQ(slurp("main.log"), "[00:00:00 01/01/1970] (vorn:error) Illegal log_module severity 12\n");
}

TEST_F(LoggingTest, ReplayLinesAndDebugMode)
{
    start("\"*.replay\" \"file:traffic.log\";");
    // A null type is accepted for replay and still reaches the destination of the "*.replay" key.
    log_replay(nullptr, false, ":hub PING :hub");
    log_replay(MAIN_LOG, true, ":svc PONG :hub");
    EXPECT_EQ(slurp("traffic.log"), "[00:00:00 01/01/1970]   :hub PING :hub\n"
                                    "[00:00:00 01/01/1970]W: :svc PONG :hub\n");

    // In debug mode every line, debug and replay included, is also copied to stdout in the bare
    // std form.
    log_debug();
    ::testing::internal::CaptureStdout();
    log_module(MAIN_LOG, LOG_DEBUG, "d");
    log_replay(MAIN_LOG, true, "L");
    reload("");   // debug mode survives a reload
    log_module(MAIN_LOG, LOG_INFO, "i");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "debug: d\nW: L\ninfo: i\n");
}

// The traffic log's masker rewrites lines for every replay destination,
// the debug output included, unless "keep_replay_secrets" is on; every log
// file is created readable by its owner only.
TEST_F(LoggingTest, TrafficSecretsAreMaskedUnlessKeptAndFilesAreOwnerOnly)
{
    // The masker keeps the text up to and including the space before "secret" (size minus 6) and
    // appends "****", so ":auth secret" becomes ":auth ****"; returning false leaves a line as it
    // is.
    log_set_secret_masker([](std::string_view line, std::string& out) {
        if (!line.ends_with(" secret"))
            return false;
        out = std::string(line.substr(0, line.size() - 6)) + "****";
        return true;
    });
    ::umask(022);
    start("\"*.replay\" \"file:traffic.log\";");
    log_debug();
    ::testing::internal::CaptureStdout();
    log_replay(MAIN_LOG, false, ":joe PRIVMSG Bot :auth secret");
    log_replay(MAIN_LOG, false, ":joe PRIVMSG Bot :help");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   :joe PRIVMSG Bot :auth ****\n   :joe PRIVMSG Bot :help\n");
    // With "keep_replay_secrets" on, the third line reaches traffic.log unmasked.
    reload("\"*.replay\" \"file:traffic.log\"; \"keep_replay_secrets\" \"on\";");
    EXPECT_TRUE(log_keeps_replay_secrets());
    log_replay(MAIN_LOG, false, ":joe PRIVMSG Bot :auth secret");
    EXPECT_EQ(slurp("traffic.log"), "[00:00:00 01/01/1970]   :joe PRIVMSG Bot :auth ****\n"
                                    "[00:00:00 01/01/1970]   :joe PRIVMSG Bot :help\n"
                                    "[00:00:00 01/01/1970]   :joe PRIVMSG Bot :auth secret\n");
    // The masker is removed before the test ends so later tests see unmasked lines.
    log_set_secret_masker(nullptr);
    for (const char* name : {"traffic.log", "main.log"}) {
        struct stat st {};
        ASSERT_EQ(::stat(name, &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(LoggingTest, ReopenStartsANewFileAfterRotation)
{
    start("");
    log_module(MAIN_LOG, LOG_INFO, "old");
    // The open descriptor follows the renamed file, so without the reopen "new" would land in
    // main.log.1.
    fs::rename("main.log", "main.log.1");
    log_reopen_all();
    log_module(MAIN_LOG, LOG_INFO, "new");
    EXPECT_EQ(slurp("main.log.1"), "[00:00:00 01/01/1970] (vorn:info) old\n");
    EXPECT_EQ(slurp("main.log"), "[00:00:00 01/01/1970] (vorn:info) new\n");
}

TEST_F(LoggingTest, UnwritablePathWritesNothingUntilReopenSucceeds)
{
    // The directory sub does not exist yet, so the open fails and "lost" is dropped rather than
    // queued.
    start("\"vorn.info\" \"file:sub/x.log\";");
    log_module(MAIN_LOG, LOG_INFO, "lost");
    fs::create_directory("sub");
    log_reopen_all();
    log_module(MAIN_LOG, LOG_INFO, "kept");
    EXPECT_EQ(slurp("sub/x.log"), "[00:00:00 01/01/1970] (vorn:info) kept\n");
}

TEST_F(LoggingTest, IrcDestinationSendsNoticesWithoutNewline)
{
    start("\"vorn.info\" \"irc:#ops\";\n\"ChanServ.command\" \"irc:#ops\";");
    // Static so that the capture-free lambdas can reach it; it is cleared because a static
    // outlives one run of the test.
    static std::vector<std::string> sent;
    sent.clear();
    log_send_notice = [](std::string_view from, std::string_view target, std::string_view text) {
        sent.push_back(":" + std::string(from) + " NOTICE " + std::string(target) + " :" + std::string(text));
    };
    auto take = [] { return std::exchange(sent, {}); };
    // Until a bot nick is set, irc destinations send nothing.
    log_module(MAIN_LOG, LOG_INFO, "no bot yet");
    EXPECT_TRUE(take().empty());
    log_set_irc_bot("RuVuzo");
    log_module(MAIN_LOG, LOG_INFO, "x");
    // Plain lines are sent from the bot nick as "<type> <severity>: text" with no trailing
    // newline.
    EXPECT_EQ(take(), (std::vector<std::string>{":RuVuzo NOTICE #ops :vorn info: x"}));

    log_entry e;
    e.severity = LOG_COMMAND;
    e.bot_nick = "ChanServ";
    e.channel_name = "#chan";
    e.user_nick = "Alice";
    e.command = "op #chan";
    // An audit entry is sent from its own bot_nick, carrying its irc description.
    log_audit_entry(log_find_type("ChanServ"), std::move(e));
    EXPECT_EQ(take(), (std::vector<std::string>{":ChanServ NOTICE #ops :(#chan) [Alice]: op #chan"}));
    log_send_notice = nullptr;
}

TEST_F(LoggingTest, FatalEndsTheProcessAfterWriting)
{
    start("");
    // The fatal line is written before the exit, so the file the child leaves behind can be read
    // by the parent.
    EXPECT_EXIT(log_module(MAIN_LOG, LOG_FATAL, "boom"), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(slurp("main.log"), "[00:00:00 01/01/1970] (vorn:fatal) boom\n");
}

// ---------------------------------------------------------------------------
// Audit

namespace {

std::vector<std::string> commands_of(const log_type* t)
{
    std::vector<std::string> out;
    for (const log_entry& e : t->history)
        out.push_back(e.command);
    return out;
}
} // namespace

// The file form puts the bot nick, not the type name, and the channel after a colon inside the
// parentheses; the user part adds "!hostmask" and ":account" only when set, and the irc form drops
// the timestamp and bot.
TEST_F(LoggingTest, AuditDescriptionForms)
{
    start("\"ChanServ.command,staff\" \"file:cs.log\";");
    log_type* cs = log_register_type("ChanServ", nullptr);
    struct Case {
        const char* channel;
        const char* hostmask;
        const char* account;
        const char* desc;
        const char* irc;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "[00:00:00 01/01/1970] (ChanServ) [Alice]: op #chan", "[Alice]: op #chan"},
        {"#chan", nullptr, nullptr, "[00:00:00 01/01/1970] (ChanServ:#chan) [Alice]: op #chan",
         "(#chan) [Alice]: op #chan"},
        {nullptr, "al@host.example", nullptr, "[00:00:00 01/01/1970] (ChanServ) [Alice!al@host.example]: op #chan",
         "[Alice!al@host.example]: op #chan"},
        {"#chan", "al@h", "alice", "[00:00:00 01/01/1970] (ChanServ:#chan) [Alice!al@h:alice]: op #chan",
         "(#chan) [Alice!al@h:alice]: op #chan"},
        {nullptr, nullptr, "alice", "[00:00:00 01/01/1970] (ChanServ) [Alice:alice]: op #chan",
         "[Alice:alice]: op #chan"},
    };
    std::string file;
    for (const Case& c : cases) {
        log_audit_entry(cs, make_entry(LOG_COMMAND, c.channel, c.hostmask, c.account));
        EXPECT_EQ(cs->history.back().default_desc, c.desc);
        EXPECT_EQ(cs->history.back().irc_desc(), c.irc);
        file += std::string(c.desc) + "\n";
    }
    // Audit entries are batched, so the file is only complete after an explicit flush.
    log_flush_pending();
    EXPECT_EQ(slurp("cs.log"), file);

    // Only the three audit severities are recorded.
    log_audit_entry(cs, make_entry(LOG_INFO, nullptr, nullptr, nullptr));
    EXPECT_EQ(cs->history.size(), 5u);
    EXPECT_NE(slurp("main.log").find("(vorn:error) Illegal audit severity 3"), std::string::npos);
}

TEST_F(LoggingTest, AuditPruning)
{
    start("\"*.command\" \"file:audit.log\";");
    log_type* t = log_register_type("T", nullptr);

    // max_count 0: nothing is kept, but the entry is still delivered.
    t->max_count = 0;
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "first"));
    EXPECT_TRUE(t->history.empty());
    log_flush_pending();
    EXPECT_EQ(slurp("audit.log"), "[00:00:00 01/01/1970] (ChanServ) [A]: first\n");

    // max_count 1: each entry replaces the previous one.
    t->max_count = 1;
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "one"));
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "two"));
    EXPECT_EQ(commands_of(t), (std::vector<std::string>{"two"}));

    // max_age 0: entries of the current second stay, older ones go at the
    // next recording.
    t->max_count = 1024;
    t->max_age = 0;
    current_time = 100;
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "at100"));
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "at100b"));
    EXPECT_EQ(commands_of(t), (std::vector<std::string>{"at100", "at100b"}));
    current_time = 101;
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "at101"));
    EXPECT_EQ(commands_of(t), (std::vector<std::string>{"at101"}));

    // max_age 600: an entry exactly 600 seconds old stays, 601 goes.
    t->max_age = 600;
    current_time = 701;
    // At 701 the entry at101 is exactly 600 seconds old and stays.
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "at701"));
    EXPECT_EQ(commands_of(t), (std::vector<std::string>{"at101", "at701"}));
    current_time = 702;
    // At 702 at101 is 601 seconds old and is pruned.
    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "at702"));
    EXPECT_EQ(commands_of(t), (std::vector<std::string>{"at701", "at702"}));
}

// Audit entries are flushed in batches, but before anything else leaves
// the process: output through the event loop, and a child's copy of the
// stream (a child that logs must not write its parent's entries again).
TEST_F(LoggingTest, AuditEntriesReachTheFileBeforeOutputAndForks)
{
    // Info lines share the audit file, so the child's line shows where it stands relative to
    // entries the parent still had pending.
    start("\"*.command\" \"file:audit.log\"; \"*.info\" \"file:audit.log\";");
    log_type* t = log_register_type("T", nullptr);
    const std::string line = "[00:00:00 01/01/1970] (ChanServ) [A]: before output\n";

    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "before output"));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    io_descriptor* out = ioset_add(pipe_fds[1]);
    ASSERT_NE(out, nullptr);
    ioset_queue_write(out, "x\n", 2);
    // Writing the queued bytes to the pipe makes the pending audit entry reach audit.log first, as
    // the check that follows shows.
    ioset_close(out, true);   // writes what is queued
    char sent[4] = {};
    EXPECT_EQ(::read(pipe_fds[0], sent, sizeof sent), 2);
    ::close(pipe_fds[0]);
    EXPECT_EQ(slurp("audit.log"), line);

    log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", "before fork"));
    // The pending "before fork" entry must be written before the fork, or the child's copy of the
    // stream would write it a second time.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log_module(log_find_type("T"), LOG_INFO, "from the child");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The parent's flush adds nothing, so "before fork" appears once and ahead of the child's
    // line.
    log_flush_pending();
    EXPECT_EQ(slurp("audit.log"), line + "[00:00:00 01/01/1970] (ChanServ) [A]: before fork\n"
                                       + "[00:00:00 01/01/1970] (T:info) from the child\n");
}
