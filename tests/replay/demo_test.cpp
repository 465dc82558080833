// The recorded demonstration (examples/demo.log with examples/demo.conf):
// replayed through "vorn -r", every line vorn sends must match the
// recording and the databases written at the end must hold what the
// conversation made; "tools/run demo" must print the conversation.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string source_dir = VORN_SOURCE_DIR;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

hub_options demo_options()
{
    hub_options o;
    o.hub_name = "hub.example.net";
    o.services_name = "services.example.net";
    o.link_password = "link-password";
    o.hub_password = "hub-password";
    return o;
}

TEST(Demo, TranscriptReplaysCleanly)
{
    // The recording's time stamps are in UTC.
    ::setenv("TZ", "UTC", 1);
    hub_fixture hub(demo_options());
    hub.write_config(slurp(source_dir + "/examples/demo.conf"));
    std::filesystem::copy_file(source_dir + "/examples/demo.log", hub.path("demo.log"));
    hub.start({"-r", "demo.log"});
    auto status = hub.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the replay did not end";
    EXPECT_EQ(*status, 0) << hub.output();
    std::string log = hub.output() + hub.read_file("main.log");
    EXPECT_NE(log.find("Beginning replay..."), std::string::npos) << log;
    for (const char* bad : {"Incorrect output during replay", "Unexpected output during replay",
                            "Expected response from services", "PARSE ERROR"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;

    // What the conversation made is in the databases written at the end.
    std::string dbs;
    for (const auto& entry : std::filesystem::directory_iterator(hub.dir()))
        if (entry.path().extension() == ".db")
            dbs += slurp(entry.path().string());
    for (const char* made : {"\"dana\" {", "\"alice\" {", "\"bob\" {", "\"#lounge\" {", "\"*!*@spam.example.org\" {",
                             "\"*@spam.example.org\" {"})
        EXPECT_NE(dbs.find(made), std::string::npos) << made << "\n" << dbs;
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command)
{
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return {"popen failed", -1};
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// "tools/run demo", and "tools/run" where no Bahamut source is at hand,
// print the conversation and succeed. They run with this build's vorn in a
// copy of the files they use, so run/ is made there.
TEST(Demo, RunCommandPrintsTheConversation)
{
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "vorn-demo-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path tree = templ;
    for (const char* part : {"tools", "examples", "help"})
        fs::copy(fs::path(source_dir) / part, tree / part, fs::copy_options::recursive);
    std::string env = "VORN_BINARY='" + std::string(VORN_BINARY) +
                      "' VORN_REALHUB_TARBALL=/nonexistent/bahamut.tar.gz ";
    for (const char* mode : {"demo", ""}) {
        auto [out, status] = run("cd '" + tree.string() + "' && " + env + "tools/run " + mode + " 2>&1");
        EXPECT_EQ(status, 0) << mode << "\n" << out;
        for (const char* shown : {
                 "hub.example.net bursts 12 users on 4 servers, 5 channels",
                 "[alice] -> NickServ: register alice",
                 "[alice] NickServ: Account and nick have been registered to you.",
                 "[alice] -> ChanServ: adduser #lounge bob op",
                 "[dana] -> RuVuzo: gline *@spam.example.org 1d spamming",
                 "G-line",
                 "Every line vorn sent matched the recording",
             })
            EXPECT_NE(out.find(shown), std::string::npos) << mode << ": " << shown << "\n" << out;
        for (const char* hidden : {"PING", "PONG", "CAPAB", "SVINFO", "BURST"})
            EXPECT_EQ(out.find(hidden), std::string::npos) << mode << ": " << hidden << "\n" << out;
    }
    std::error_code ec;
    fs::remove_all(tree, ec);
}

// Not run by default: records examples/demo.log from a live run against
// the loopback hub (VORN_RECORD_TO=path ./vorn_tests
// --gtest_also_run_disabled_tests --gtest_filter='Demo.DISABLED_RecordTranscript').
TEST(Demo, DISABLED_RecordTranscript)
{
    const char* to = std::getenv("VORN_RECORD_TO");
    ASSERT_NE(to, nullptr);
    ::setenv("TZ", "UTC", 1);
    hub_options o = demo_options();
    hub_fixture hub(o);
    std::string conf = slurp(source_dir + "/examples/demo.conf");
    conf.replace(conf.find("\"6667\""), 6, "\"" + std::to_string(hub.port()) + "\"");
    hub.write_config(conf + "\"logs\" { \"*.replay\" \"file:traffic.log\"; };\n");
    hub.start();
    ASSERT_TRUE(hub.accept()) << hub.output();
    for (const char* word : {"PASS ", "CAPAB ", "SERVER ", "SVINFO "})
        ASSERT_TRUE(hub.expect_prefix(word)) << hub.output();

    long now = long(std::time(nullptr));
    auto ts = [&](long ago) { return std::to_string(now - ago); };
    const std::string h = o.hub_name, north = "irc.north.example.net", south = "irc.south.example.net",
                      east = "irc.east.example.net";
    auto nick = [&](const std::string& n, const std::string& server, long ago, const std::string& modes,
                    const std::string& ident, const std::string& host, const std::string& ip,
                    const std::string& name) {
        return "NICK " + n + " " + (server == h ? "1" : "2") + " " + ts(ago) + " " + modes + " " + ident + " " + host +
               " " + server + " 0 " + ip + " :" + name;
    };
    std::vector<std::string> lines = {
        "PASS hub-password :TS",
        "CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE",
        "SERVER " + h + " 1 :Example Network hub",
        "SVINFO 3 3 0 :" + std::to_string(now),
        "BURST",
        ":" + h + " SERVER " + north + " 2 :Example Network, north",
        ":" + h + " SERVER " + south + " 2 :Example Network, south",
        ":" + h + " SERVER " + east + " 2 :Example Network, east",
        nick("dana", h, 90000, "+oiw", "dana", "staff.example.net", "3221225994", "Dana, network staff"),
    };
    // The other users: nick (also ident and, capitalised, real name),
    // server, seconds since they connected, host, address.
    struct person {
        std::string nick;
        const std::string& server;
        long ago;
        std::string host, ip;
    };
    for (const person& p : {
             person{"alice", north, 7200, "cable-7.example.com", "3325256711"},
             person{"bob", south, 6500, "dsl-22.example.org", "3325256980"},
             person{"carol", north, 86000, "carol.example.com", "3325257001"},
             person{"erin", south, 5000, "erin.example.net", "3325257010"},
             person{"frank", east, 4000, "pool-5.example.com", "3325257020"},
             person{"gwen", north, 3000, "gwen.example.org", "3325257030"},
             person{"hank", east, 2500, "hank.example.net", "3325257040"},
             person{"ivy", south, 2000, "ivy.example.com", "3325257050"},
             person{"jack", h, 1500, "jack.example.org", "3325257060"},
             person{"kim", east, 1200, "kim.example.net", "3325257070"},
             person{"leo", north, 900, "leo.example.com", "3325257080"},
         }) {
        std::string name = p.nick;
        name[0] = char(name[0] - 'a' + 'A');
        lines.push_back(nick(p.nick, p.server, p.ago, "+i", p.nick, p.host, p.ip, name));
    }
    for (const std::string& l : {
             ":" + h + " SJOIN " + ts(95000) + " #help +nt :@dana carol erin",
             ":" + h + " SJOIN " + ts(80000) + " #lobby +nt :@carol alice bob frank gwen hank ivy jack kim leo",
             ":" + h + " SJOIN " + ts(70000) + " #linux +nt :@gwen hank",
             ":" + h + " SJOIN " + ts(60000) + " #music +nt :@ivy jack kim",
             ":" + h + " SJOIN " + ts(50000) + " #opers +ntsi :@dana",
             "PING :" + h,
         })
        lines.push_back(l);
    for (const auto& l : lines)
        hub.send(l);
    ASSERT_TRUE(hub.expect_line(":services.example.net PONG services.example.net :" + h)) << hub.output();
    hub.send("BURST 0");
    ASSERT_TRUE(hub.sync());

    const std::string ns = "NickServ@services.example.net";
    const std::vector<std::string> script = {
        // The first account, registered by an IRC operator, gets the
        // highest operator level.
        ":dana PRIVMSG " + ns + " :register dana violet-harbour-42",
        ":alice PRIVMSG " + ns + " :register alice copper-kettle-17",
        ":bob PRIVMSG " + ns + " :register bob quiet-meadow-93",
        // alice comes back on a new connection and logs in.
        ":alice QUIT :Ping timeout: 240 seconds",
        nick("alice", north, 0, "+i", "alice", "cable-7.example.com", "3325256711", "Alice"),
        ":alice PRIVMSG " + ns + " :auth copper-kettle-17",
        // She opens a channel; staff register it to her account.
        ":" + north + " SJOIN " + ts(0) + " #lounge + :@alice",
        ":bob SJOIN " + ts(0) + " #lounge",
        ":dana PRIVMSG ChanServ :god on",
        ":dana PRIVMSG ChanServ :register #lounge *alice",
        ":dana PRIVMSG ChanServ :god off",
        ":alice PRIVMSG ChanServ :adduser #lounge bob op",
        ":alice PRIVMSG ChanServ :op #lounge bob",
        // A spammer arrives; the channel bans the host and the staff
        // ban it from the network.
        nick("xXcheapXx", east, 0, "+i", "buy", "spam.example.org", "3405803786", "Cheap watches"),
        ":xXcheapXx SJOIN " + ts(0) + " #lounge",
        ":xXcheapXx PRIVMSG #lounge :CHEAP WATCHES!!! visit spam.example.org",
        ":alice PRIVMSG ChanServ :addban #lounge *!*@spam.example.org spamming",
        ":dana PRIVMSG RuVuzo :gline *@spam.example.org 1d spamming",
        ":dana PRIVMSG Global :notice all from Staff Welcome! Register your nick with /msg " + ns +
            " REGISTER <account> <password>",
    };
    for (const auto& l : script) {
        hub.send(l);
        // Passwords are hashed off the event loop: the answer is awaited
        // before the next line, as a replay gives it at once.
        if (l.find("PRIVMSG " + ns + " :") != std::string::npos) {
            std::string who = l.substr(1, l.find(' ') - 1);
            ASSERT_TRUE(hub.expect_prefix(":NickServ NOTICE " + who + " :")) << l << "\n" << hub.output();
        }
        ASSERT_TRUE(hub.sync()) << l << "\n" << hub.output();
    }
    hub.signal(SIGTERM);
    hub.wait_exit();

    // The transcript ends with the last answer; the shut-down after it
    // belongs to no conversation.
    std::string traffic = hub.read_file("traffic.log");
    std::size_t last_sync = traffic.rfind(" :sync");
    ASSERT_NE(last_sync, std::string::npos);
    traffic.resize(traffic.find('\n', last_sync) + 1);
    std::ofstream(to, std::ios::binary | std::ios::trunc) << traffic;
}

} // namespace
