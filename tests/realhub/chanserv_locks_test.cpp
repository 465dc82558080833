// A registered channel's mode lock and topic lock against the real hub: an
// op below the channel's EnfModes and EnfTopic levels cannot take off a
// locked mode or change the topic. On Bahamut ChanServ bounces the change;
// InspIRCd holds the mode lock the services gave it and refuses the change
// itself, with no bounce from the services.
#include "realhub/realhub.h"

namespace realhub {
namespace {

const char* const nickserv_db = R"(
"alice" { "id" "1"; "passwd" "x"; "register" "1000"; };
"bob" { "id" "2"; "passwd" "x"; "register" "1000"; };
)";

const char* const chanserv_db = R"(
"channels" {
    "#room" { "registered" "1000"; "registrar" "alice"; "visited" "2000000000";
              "modes" "+nt"; "topic" "the locked topic";
              "options" { "enfmodes" "400"; "enftopic" "400"; };
              "users" { "alice" { "level" "500"; "seen" "1000"; };
                        "bob" { "level" "300"; "seen" "1000"; }; }; };
};
)";

class chanserv_locks : public fixture {
protected:
    // vorn with NickServ and ChanServ; alice (owner) and bob (an op below
    // the lock levels) are in #room, opped by ChanServ.
    void start()
    {
        services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; };\n"
                         "    \"chanserv\" { \"nick\" \"ChanServ\"; };\n";
        link_with_login({{"nickserv.db", nickserv_db}, {"chanserv.db", chanserv_db}});
        alice_ = &client("alice");
        bob_ = &client("bob");
        ASSERT_EQ(probe("login alice alice"), std::vector<std::string>{"login alice alice"});
        ASSERT_EQ(probe("login bob bob"), std::vector<std::string>{"login bob bob"});
        for (irc_client* c : {alice_, bob_}) {
            c->send("JOIN #room");
            std::string nick = c->name();
            ASSERT_TRUE(c->expect([&](const irc_line& l) {
                return l.command == "MODE" && l.source_nick() == "ChanServ" && l.param(1) == "+o" && l.param(2) == nick;
            }, "ChanServ's +o for " + nick));
        }
        ASSERT_TRUE(alice_->sync());
        ASSERT_TRUE(bob_->sync());
    }

    irc_client* alice_ = nullptr;
    irc_client* bob_ = nullptr;
};

TEST_F(chanserv_locks, locked_mode_stays)
{
    start();
    auto modes = probe_channel("#room").modes;
    ASSERT_NE(modes.find('t'), std::string::npos) << modes;
    ASSERT_NE(modes.find('n'), std::string::npos) << modes;

    bob_->send("MODE #room -t");
    if constexpr (ON_INSPIRCD || ON_HYBRID || ON_UNREALIRCD) {
        // Refused by the hub (ERR_MLOCKRESTRICTED); nothing changed, so
        // nothing to bounce.
        ASSERT_TRUE(bob_->expect_command("742", {"bob", "#room", "t"}));
        auto seen = alice_->sync();
        ASSERT_TRUE(seen);
        for (const auto& l : *seen)
            EXPECT_NE(l.command, "MODE") << l.raw;
    } else {
        ASSERT_TRUE(bob_->expect([](const irc_line& l) {
            return l.command == "MODE" && l.source_nick() == "ChanServ" && l.param(0) == "#room" &&
                   l.param(1).find('t') != std::string::npos && l.param(1)[0] == '+';
        }, "ChanServ's bounce of -t"));
    }
    ASSERT_TRUE(alice_->sync());
    modes = probe_channel("#room").modes;
    EXPECT_NE(modes.find('t'), std::string::npos) << modes;

    // A mode the lock does not name is free.
    bob_->send("MODE #room +m");
    ASSERT_TRUE(alice_->expect([](const irc_line& l) {
        return l.command == "MODE" && l.source_nick() == "bob" && l.param(1) == "+m";
    }, "bob's +m"));
}

TEST_F(chanserv_locks, locked_topic_is_put_back)
{
    start();
    bob_->send("TOPIC #room :my own topic");
    ASSERT_TRUE(alice_->expect([](const irc_line& l) {
        return l.command == "TOPIC" && l.source_nick() == "ChanServ" && l.last() == "the locked topic";
    }, "ChanServ putting the locked topic back"));
    ASSERT_TRUE(bob_->expect([](const irc_line& l) {
        return l.command == "NOTICE" && l.source_nick() == "ChanServ" && l.last() == "The #room topic is locked.";
    }, "ChanServ's notice that the topic is locked"));
    ASSERT_TRUE(alice_->sync());
    EXPECT_EQ(probe_channel("#room").topic.find("topic ChanServ :the locked topic"), 0u);
}

} // namespace
} // namespace realhub
