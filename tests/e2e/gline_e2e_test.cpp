// G-lines end to end: an operator (stamped with an account of operator
// level 600 in the hub's burst) issues, extends and lifts G-lines through
// RuVuzo; the exact AKILL and RAKILL lines reach the hub, a short G-line
// expires without a RAKILL, refused masks and durations send nothing, and
// "gline.db" carries the G-lines across a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "e2e/hub_fixture.h"
#include "support/time_limit.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; };
    "ruvuzo" { "nick" "RuVuzo"; };
};
)";

const char* const nickserv_db = R"(
"boss" { "id" "2"; "passwd" "x"; "register" "1000"; "ruvuzo_level" "600"; };
)";

class gline_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
        hub->write_file("nickserv.db", nickserv_db);
        start_and_link();
    }

    void start_and_link()
    {
        hub->start();
        ASSERT_TRUE(hub->accept_link({
            "NICK boss 1 1002 +o boss boss.example hub.test 2 2130706435 :Boss",
            "NICK joe 1 1003 +i joe joe.example hub.test 0 2130706436 :Joe",
        })) << hub->output();
    }

    // Sends a command to RuVuzo as boss; the bot's replies and every other
    // line vorn sent in answer.
    std::pair<lines, lines> ask(const std::string& text)
    {
        hub->send(":boss PRIVMSG RuVuzo :" + text);
        auto got = hub->sync();
        EXPECT_TRUE(got) << text;
        std::pair<lines, lines> out;
        const std::string prefix = ":RuVuzo NOTICE boss :";
        for (const auto& l : got ? *got : lines{}) {
            if (l.rfind(prefix, 0) == 0)
                out.first.push_back(l.substr(prefix.size()));
            else
                out.second.push_back(l);
        }
        return out;
    }

    // Word i of a line (split at single spaces).
    static std::string word(const std::string& line, int i)
    {
        std::size_t b = 0;
        while (i-- > 0) {
            b = line.find(' ', b);
            if (b == std::string::npos)
                return {};
            ++b;
        }
        return line.substr(b, line.find(' ', b) - b);
    }

    std::unique_ptr<hub_fixture> hub;
};

TEST_F(gline_e2e, issue_extend_expire_lift_and_restart)
{
    auto r = ask("help gtrace");
    ASSERT_GE(r.first.size(), 2u);
    EXPECT_EQ(r.first[1], "/msg RuVuzo@services.test GTRACE <print|count|ungline> <criteria> <value> [<criteria> <value> ...]");

    r = ask("gline joe@joe.example 1h spamming");
    EXPECT_EQ(r.first, lines{"G-line issued for joe@joe.example."});
    ASSERT_EQ(r.second.size(), 1u);
    const std::string head = ":services.test AKILL joe.example joe ";
    long issued = std::stol(word(r.second[0], 6));
    EXPECT_LE(std::labs(issued - long(std::time(nullptr))), 5);
    EXPECT_EQ(r.second[0], head + "3600 boss " + std::to_string(issued) + " :spamming");

    // A longer duration extends it (the issue time and reason stay); a
    // shorter one changes nothing; both send the AKILL again.
    r = ask("gline joe@joe.example 2h other reason");
    ASSERT_EQ(r.second.size(), 1u);
    long duration = std::stol(word(r.second[0], 4));
    EXPECT_GE(duration, 7200);
    EXPECT_LE(duration, 7210);
    EXPECT_EQ(r.second[0], head + std::to_string(duration) + " boss " + std::to_string(issued) + " :spamming");
    std::string extended = r.second[0];
    r = ask("gline joe@joe.example 1m short");
    EXPECT_EQ(r.second, lines{extended});

    // Refused masks and durations send nothing.
    struct C {
        const char* text;
        const char* reply;
    } refused[] = {
        {"gline *@* 1h everyone", "Gline *@*?  Now that would be smooth."},
        {"gline joe 1h r", "Invalid G-line 'joe'."},
        {"gline x@:host 1h r", "Invalid G-line 'x@:host'."},
        {"gline a@b 0 r", "Invalid time span '0'."},
        {"gline a@b 11y r", "Invalid time span '11y'."},
        {"gline a@b 9999999999999999999999w r", "Invalid time span '9999999999999999999999w'."},
    };
    for (const C& c : refused) {
        r = ask(c.text);
        EXPECT_EQ(r.first, lines{c.reply}) << c.text;
        EXPECT_TRUE(r.second.empty()) << c.text;
    }

    // A 2-second G-line is gone after about 3 seconds, without a RAKILL.
    r = ask("gline brief@x.example 2s r");
    ASSERT_EQ(r.second.size(), 1u);
    EXPECT_EQ(ask("stats glines").first, lines{"There are 2 glines active on the network."});
    lines counted;
    bool expired = test_support::wait_until([&] {
        return ask("gtrace count mask brief@x.example").first == lines{"Nothing matched the criteria of your search."};
    });
    EXPECT_TRUE(expired);
    for (const auto& l : hub->received())
        EXPECT_EQ(l.find("RAKILL"), std::string::npos) << l;

    r = ask("ungline nobody@nowhere");
    EXPECT_EQ(r.first, lines{"Unknown/expired G-line removed for nobody@nowhere."});
    EXPECT_EQ(r.second, lines{":services.test RAKILL nowhere nobody"});

    // gline.db carries the G-line across a restart; the new run does not
    // resend it on its own.
    hub->signal(SIGQUIT);
    ASSERT_EQ(hub->wait_exit(), 0) << hub->output();
    std::string db = hub->read_file("gline.db");
    EXPECT_NE(db.find("\"joe@joe.example\""), std::string::npos) << db;
    EXPECT_EQ(db.find("brief@"), std::string::npos) << db;
    std::size_t seen = hub->received().size();
    start_and_link();
    for (std::size_t i = seen; i < hub->received().size(); ++i)
        EXPECT_EQ(hub->received()[i].find("AKILL"), std::string::npos) << hub->received()[i];
    r = ask("gtrace print mask joe@*");
    ASSERT_EQ(r.first.size(), 3u);
    EXPECT_EQ(r.first[1].rfind("joe@joe.example (issued ", 0), 0u) << r.first[1];
    EXPECT_NE(r.first[1].find(" by boss, expires "), std::string::npos) << r.first[1];
    EXPECT_EQ(r.first[1].substr(r.first[1].size() - 11), "): spamming");

    r = ask("ungline joe@joe.example");
    EXPECT_EQ(r.first, lines{"G-line removed for joe@joe.example."});
    EXPECT_EQ(r.second, lines{":services.test RAKILL joe.example joe"});
    EXPECT_EQ(ask("stats glines").first, lines{"There are 0 glines active on the network."});
}

} // namespace
