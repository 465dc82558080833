// Recorded link transcripts replayed through "vorn -r": every line vorn
// sends must match the recording, and nothing may be missing.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/hub_fixture.h"
#include "support/time_limit.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string replay_dir = std::string(VORN_SOURCE_DIR) + "/tests/replay";

// The configuration the transcripts were recorded with, without the
// traffic log (a replay must not write into its own input).
std::string replay_config(const hub_fixture& hub)
{
    std::string conf = hub.config_text();
    std::string route = "    \"*.replay\" \"file:traffic.log\";\n";
    conf.erase(conf.find(route), route.size());
    return conf;
}

std::string replay(const std::string& transcript)
{
    // Time stamps are read as local time; the transcripts were written in UTC.
    ::setenv("TZ", "UTC", 1);
    hub_fixture hub;
    hub.write_config(replay_config(hub));
    std::filesystem::copy_file(transcript, hub.path("transcript.log"));
    hub.start({"-r", "transcript.log"});
    auto status = hub.wait_exit(60s);
    EXPECT_TRUE(status.has_value()) << transcript;
    EXPECT_EQ(status.value_or(-1), 0) << transcript;
    return hub.output() + hub.read_file("vorn.log");
}

void expect_clean_replay(const std::string& log, const std::string& what)
{
    for (const char* bad : {"Incorrect output during replay", "Unexpected output during replay",
                            "Expected response from services", "insanity", "PARSE ERROR"})
        EXPECT_EQ(log.find(bad), std::string::npos) << what << ": " << bad << "\n" << log;
    EXPECT_NE(log.find("Beginning replay..."), std::string::npos) << log;
}

TEST(Replay, RecordedTranscriptsReplayCleanly)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(replay_dir)) {
        if (entry.path().extension() != ".log")
            continue;
        ++count;
        expect_clean_replay(replay(entry.path().string()), entry.path().filename().string());
    }
    EXPECT_GE(count, 2);
}

TEST(Replay, MismatchesAreReported)
{
    hub_fixture hub;
    std::filesystem::path dir = hub.dir();
    std::ifstream in(replay_dir + "/live_link.log");
    std::ofstream out(dir / "broken.log");
    std::string line;
    bool changed = false, dropped = false;
    while (std::getline(in, line)) {
        // Change the answer to the first VERSION query and drop a later
        // received line's answer.
        if (!changed && line.find("W: :services.test 351 ") != std::string::npos) {
            line.replace(line.find(":brisk"), 6, ":other");
            changed = true;
        } else if (changed && !dropped && line.find("W: :services.test 401 ") != std::string::npos) {
            dropped = true;
            continue;
        }
        out << line << "\n";
    }
    out.close();
    ASSERT_TRUE(changed && dropped);
    std::string log = replay((dir / "broken.log").string());
    EXPECT_NE(log.find("Incorrect output during replay"), std::string::npos) << log;
    EXPECT_NE(log.find("Unexpected output during replay"), std::string::npos) << log;
}

// A traffic log routed into the file being replayed would be read back as
// more traffic, without end: that destination is refused.
TEST(Replay, ReplayedFileIsNeverALogDestination)
{
    ::setenv("TZ", "UTC", 1);
    hub_fixture hub;
    std::string conf = hub.config_text();
    std::string route = "\"file:traffic.log\"";
    conf.replace(conf.find(route), route.size(), "\"file:./transcript.log\"");
    hub.write_config(conf);
    std::filesystem::copy_file(replay_dir + "/live_link.log", hub.path("transcript.log"));
    std::string before = hub.read_file("transcript.log");
    hub.start({"-r", "transcript.log"});
    auto status = hub.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the replay did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(hub.read_file("transcript.log"), before);
    EXPECT_NE(hub.output().find("Refusing to log to ./transcript.log: it is the file being replayed."),
              std::string::npos) << hub.output();
    expect_clean_replay(hub.output() + hub.read_file("vorn.log"), "live_link.log");
}

// Signals are served while a replay runs: SIGINT writes the databases and
// the replay goes on; SIGQUIT ends it at once with status 0. The replay
// reads a pipe that never runs dry.
TEST(Replay, SignalsAreServedDuringAReplay)
{
    hub_fixture hub;
    hub.write_config(replay_config(hub));
    std::string fifo = hub.path("endless.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        for (unsigned i = 0; !stop; ++i) {
            std::string line = "[12:00:00 01/01/2024]   :hub.test GNOTICE :tick " + std::to_string(i) + "\n";
            if (::write(fd, line.data(), line.size()) < 0)
                break;
            std::this_thread::sleep_for(1ms);   // a steady trickle, not a limit
        }
        ::close(fd);
    });
    // However the test ends: vorn stopped, the feeder ended (should vorn
    // never have opened the pipe, the feeder waits in open()), SIGPIPE
    // restored.
    test_support::scope_guard cleanup([&] {
        stop = true;
        if (hub.running())
            hub.signal(SIGKILL);
        int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        feeder.join();
        if (unblock >= 0)
            ::close(unblock);
        std::signal(SIGPIPE, old_pipe);
    });
    hub.start({"-r", "endless.log"});
    ASSERT_TRUE(hub.wait_output("Beginning replay...")) << hub.output();
    hub.signal(SIGINT);
    EXPECT_TRUE(hub.wait_output("Interrupt -- writing databases.")) << "SIGINT not served";
    EXPECT_TRUE(hub.running());
    hub.signal(SIGQUIT);
    auto status = hub.wait_exit();
    ASSERT_TRUE(status.has_value()) << "SIGQUIT not served";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(hub.output().find("Quit -- exiting."), std::string::npos);
}

// Not run by default: records tests/replay/live_link.log from a live run
// against the fixture (VORN_RECORD_TO=path ./vorn_tests
// --gtest_also_run_disabled_tests --gtest_filter='*RecordLiveTranscript').
TEST(Replay, DISABLED_RecordLiveTranscript)
{
    const char* to = std::getenv("VORN_RECORD_TO");
    ASSERT_NE(to, nullptr);
    hub_fixture hub;
    hub.write_config();
    hub.start();
    ASSERT_TRUE(hub.accept_link(small_network_burst())) << hub.output();
    for (const char* line : {
             ":alice VERSION :services.test",
             ":alice ADMIN :services.test",
             ":alice WHOIS services.test carol",
             ":alice WHOIS services.test nobody",
             ":carol STATS c :services.test",
             ":alice PRIVMSG nobody :hello",
             ":alice NOTICE nobody,$*.test :hello",
             "NICK dave 2 1003 +iw dave dave.example leaf.test 0 2130706436 :Dave",
             ":dave SJOIN 900 #chan",
             ":alice MODE #chan 900 +o dave",
             ":hub.test SJOIN 950 #second +ntlk 10 key :@dave bob",
             ":dave TOPIC #second dave 1000 :a topic",
             ":bob NICK robert :1100",
             ":robert PART #chan",
             ":alice KICK #second robert :out",
             ":carol KILL dave :bye",
             ":alice PRIVMSG nobody@leaf.test :x",
             "PING :hub.test",
             ":alice QUIT :gone",
             ":hub.test SQUIT leaf.test :netsplit",
         })
        hub.send(line);
    ASSERT_TRUE(hub.sync());
    hub.signal(SIGTERM);
    hub.wait_exit();
    std::filesystem::copy_file(hub.path("traffic.log"), to, std::filesystem::copy_options::overwrite_existing);
}

} // namespace
