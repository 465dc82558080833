// Incoming lines: the command table, malformed lines, routing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config.h"
#include "irc/channel_modes.h"
#include "irc/protocol_fixture.h"

namespace {

using lines = std::vector<std::string>;

// Counts occurrences of `what` in `text`, overlaps included, because each search resumes one byte
// past the last hit. For example, "aaa" searched for "aa" finds index 0, then index 1, then npos,
// so the result is 2. The tests only pass non-empty markers.
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each row must fail on its own terms: parse returns 0, and the captured stderr holds exactly one
// parse-error marker. A handler that logs twice, or that fails without logging, breaks the count.
TEST_F(ProtocolTest, MalformedLinesAreOneParseErrorEach)
{
    // The rows cover an empty line, a prefix with no command, too few parameters, unknown nicks,
    // channels and servers, a server introduced twice, origins that may not send a command, and
    // bad SVINFO values. All of them must be rejected in the same way.
    const char* rows[] = {
        "",
        ":hub.test",
        ":alice",
        ":alice MODE alice",
        ":alice MODE",
        ":alice MODE #chan 900",
        ":alice MODE #nosuch 900 +m",
        ":alice MODE nobody +i",
        ":hub.test SJOIN 100 #c +k",
        ":hub.test SJOIN 100 #c +lk 5 secret",
        ":hub.test SJOIN 100 #c +nt",
        ":hub.test SJOIN 100 #c x :alice",
        ":hub.test SJOIN 100 #chan",
        ":alice SJOIN 100 #nosuch",
        "PING",
        "FOOBAR x",
        ":alice PRIVMSG ChanServ",
        "NICK a b c",
        ":hub.test SERVER",
        ":nosuch.test SERVER x.test 2 :x",
        ":hub.test SERVER leaf.test 2 :again",
        ":alice SERVER x.test 2 :x",
        "KILL",
        "KILL nobody :x",
        ":alice KICK #chan",
        "SQUIT",
        "SQUIT nosuch.test :x",
        "PASS",
        "PONG hub.test",
        "SVINFO 2 3 0 :1",
        "SVINFO 3 4 0 :1",
        "SVINFO 3",
        "TOPIC #chan",
        ":alice TOPIC #nosuch alice 1 :x",
        ":alice WHOIS",
        ":nobody WHOIS services.test alice",
        ":nobody VERSION",
        ":nobody ADMIN",
        "STATS",
        ":nobody STATS u",
        ":nobody AWAY",
        ":alice QUIT",
        ":alice PART",
        "SVSNICK alice",
        "SVSNICK alice newnick 1 :x",
        ":hub.test 332 services.test",
        ":hub.test 413 services.test #chan",
        ":hub.test 332 services.test #nosuch :x",
        ":nosuch.test BURST",
    };
    // Stderr is captured once per row, so a message logged for one row cannot be counted for
    // another.
    for (const char* row : rows) {
        testing::internal::CaptureStderr();
        // Streaming the row into the failure message names the line that misbehaved.
        EXPECT_EQ(parse(row), 0) << row;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(log, "PARSE ERROR on line: "), 1) << row << "\n" << log;
    }
    // A rejected line must never answer the network. The only trace of a failure is the log line.
    EXPECT_TRUE(sent().empty());
    // Nothing was broken on the way.
    EXPECT_NE(find_user("alice"), nullptr);
    // #chan keeps its three members, so the failed MODE and KICK rows left membership alone. #c
    // does not exist, so none of the failed SJOIN rows left a half-built channel behind.
    EXPECT_EQ(find_channel("#chan")->members.size(), 3u);
    EXPECT_EQ(find_channel("#c"), nullptr);
}

// One accepted line, the exact outgoing lines it must produce (empty when it must stay silent),
// and an optional predicate over the resulting state. A null check means only the return value and
// the output are compared.
struct accept_row {
    const char* line;
    lines expected;
    std::function<bool()> check;
};

// The rows run in order and share one state, so they cannot be reordered. dave and erin are
// created before the SJOIN to #c uses them, alice is renamed to alicia before alicia quits, and
// far.test is linked, split and linked again.
TEST_F(ProtocolTest, CommandsAreAccepted)
{
    const std::vector<accept_row> rows = {
        {"PING :x", {":services.test PONG services.test :x"}, nullptr},
        {"ping :x", {":services.test PONG services.test :x"}, nullptr},
        {":hub.test PING hub.test", {":services.test PONG services.test :hub.test"}, nullptr},
        {":hub.test PONG hub.test :services.test", {}, nullptr},
        {":alice VERSION :services.test", {":services.test 351 alice vorn." VORN_VERSION " services.test :brisk"}, nullptr},
        {":alice ADMIN :services.test", {":services.test 423 alice :No administrative info available"}, nullptr},
        {":alice WHOIS services.test carol",
         {":services.test 311 alice carol carol carol.example * :Carol",
          ":services.test 312 alice carol hub.test :Test hub",
          ":services.test 313 alice carol :is a megalomaniacal power hungry tyrant",
          ":services.test 318 alice carol :End of /WHOIS list"},
         nullptr},
        {":alice WHOIS services.test nobody", {":services.test 401 alice nobody@services.test :No such nick"}, nullptr},
        {":alice STATS u :services.test",
         {":services.test 242 alice :Server Up 1 days 1:01:01",
          ":services.test 250 alice :Highest connection count: 1 (0 clients)",
          ":services.test 219 alice u :End of /STATS report"},
         nullptr},
        {":alice STATS c :services.test", {":services.test 219 alice c :End of /STATS report"}, nullptr},
        {":alice AWAY :lunch", {}, [] { return (find_user("alice")->modes & UMODE_AWAY) != 0; }},
        {":alice AWAY", {}, [] { return (find_user("alice")->modes & UMODE_AWAY) == 0; }},
        {"CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP NICKIPSTR TSMODE", {}, nullptr},
        {"GNOTICE :x", {}, nullptr},
        {":alice INVITE bob #chan", {}, nullptr},
        {"NICK dave 2 1003 +iw dave dave.example leaf.test 0 2130706436 :Dave Example", {},
         [] {
             // The decimal address field is read as one 32-bit number and shown as 127.0.0.4. The
             // "w" in "+iw" sets UMODE_WALLOP, and the timestamp comes from the third field.
             irc_user* u = find_user("dave");
             return u && u->description() == "Dave Example" && u->server == find_server("leaf.test") &&
                    u->timestamp == 1003 && (u->modes & UMODE_WALLOP) && ip_to_string(u->address) == "127.0.0.4";
         }},
        {"NICK erin 1 1004 +i erin erin.example hub.test 0 :Erin", {},
         [] { return find_user("erin") && find_user("erin")->server == find_server("hub.test"); }},
        {":alice NICK alicia :1005", {},
         [] { return !find_user("alice") && find_user("alicia") && find_user("alicia")->timestamp == 1005; }},
        {":alicia QUIT :bye", {}, [] { return !find_user("alicia"); }},
        {":carol KILL bob :spamming", {}, [] { return !find_user("bob"); }},
        {":hub.test SJOIN 100 #c +lk 5 secret :@dave +erin carol", {},
         [] {
             // "+lk 5 secret" hands the first argument to the limit and the second to the key. In
             // the member list, "@" marks an op, "+" marks a voice, and a bare nick gets no member
             // modes.
             irc_channel* c = find_channel("#c");
             if (!c || c->limit != 5 || c->key != "secret" || c->members.size() != 3)
                 return false;
             // Equality rather than a bit test makes sure dave is op without voice and erin is
             // voice without op.
             return find_member(c, find_user("dave"))->modes == MEMBER_OP &&
                    find_member(c, find_user("erin"))->modes == MEMBER_VOICE &&
                    find_member(c, find_user("carol"))->modes == 0;
         }},
        {":hub.test SJOIN 100 #plain + :dave", {},
         [] { irc_channel* c = find_channel("#plain"); return c && c->modes == 0 && c->members.size() == 1; }},
        {":hub.test SJOIN 100 #plain 0 :erin", {}, [] { return find_channel("#plain")->members.size() == 2; }},
        {":carol SJOIN 100 #plain", {}, [] { return find_channel("#plain")->members.size() == 3; }},
        {":carol PART #plain,#nosuch,nick", {}, [] { return find_channel("#plain")->members.size() == 2; }},
        {":dave KICK #plain erin :out", {}, [] { return find_channel("#plain")->members.size() == 1; }},
        {":dave MODE #c 100 +v-l carol", {},
         [] {
             // One mode string both sets and clears: "+v" takes carol as its argument, while "-l"
             // takes no argument and drops the limit.
             irc_channel* c = find_channel("#c");
             return !(c->modes & MODE_LIMIT) && find_member(c, find_user("carol"))->modes == MEMBER_VOICE;
         }},
        {":hub.test MODE #c 50 +m", {},
         [] { return find_channel("#c")->timestamp == 50 && (find_channel("#c")->modes & MODE_MODERATED); }},
        {":carol MODE carol :-o", {}, [] { return !(find_user("carol")->modes & UMODE_OPER); }},
        {":dave TOPIC #c dave 1234 :hello world", {},
         [] {
             // The setter comes from the TOPIC line's own field, which here matches the sender.
             irc_channel* c = find_channel("#c");
             return c->topic == "hello world" && c->topic_setter == "dave";
         }},
        {":hub.test TOPIC #c someone 777 :from afar", {},
         [] {
             // A TOPIC from a server keeps the named setter and the timestamp given on the line
             // (777), not the origin's name or the current time.
             irc_channel* c = find_channel("#c");
             return c->topic == "from afar" && c->topic_setter == "someone" && c->topic_time == 777;
         }},
        {":hub.test 332 services.test #c :a fresh topic", {}, [] { return find_channel("#c")->topic == "a fresh topic"; }},
        {":hub.test 333 services.test #c setter 4321", {},
         [] { return find_channel("#c")->topic_setter == "setter" && find_channel("#c")->topic_time == 4321; }},
        {":hub.test 331 services.test #c", {}, [] { return find_channel("#c")->topic_time == 0; }},
        {":hub.test SERVER far.test 3 :Far away", {},
         [] { return find_server("far.test") && find_server("far.test")->uplink == find_server("hub.test"); }},
        {"NICK frank 3 1006 +i frank frank.example far.test 0 0 :Frank", {}, [] { return find_user("frank") != nullptr; }},
        {":hub.test SQUIT far.test :gone", {}, [] { return !find_server("far.test") && !find_user("frank"); }},
        {":hub.test SERVER far.test 3 :Far away", {}, [] { return find_server("far.test") != nullptr; }},
        {":hub.test SQUIT far.test 0 :gone", {}, [] { return !find_server("far.test"); }},
    };
    // Every accepted line must return 1 and produce exactly the expected output, which is compared
    // as a whole vector. Only then is its state predicate run.
    for (const auto& row : rows) {
        EXPECT_EQ(parse(row.line), 1) << row.line;
        EXPECT_EQ(sent(), row.expected) << row.line;
        if (row.check) {
            EXPECT_TRUE(row.check()) << row.line;
        }
    }
}

TEST_F(ProtocolTest, AccountStampComesAsBase64)
{
    // The variable is static so that the lambda, which captures nothing, can still record what the
    // stamp hook received.
    static std::string seen;
    on_account_stamp([](irc_user*, std::string_view stamp) { seen = std::string(stamp); });
    // The stamp field accepts C-style prefixes: "0x10" reads as 16 and "010" as 8. Each value is
    // delivered base64-encoded with a width of 6.
    ASSERT_EQ(parse("NICK gail 2 1007 +i gail g.example leaf.test 0x10 2130706433 :Gail"), 1);
    EXPECT_EQ(seen, base64_encode_number(16, 6));
    seen.clear();
    ASSERT_EQ(parse("NICK hank 2 1008 +i hank h.example leaf.test 010 2130706433 :Hank"), 1);
    EXPECT_EQ(seen, base64_encode_number(8, 6));
    seen.clear();
    ASSERT_EQ(parse("NICK ivan 2 1009 +i ivan i.example leaf.test 0 2130706433 :Ivan"), 1);
    // After a stamp of 0, seen is still empty. Either the hook was not called, or it was called
    // with an empty stamp; this check cannot tell which.
    EXPECT_EQ(seen, "");
    // A leading "+" on the address is accepted, and the result shows as 127.0.0.2.
    ASSERT_EQ(parse("NICK jill 2 1010 +i jill j.example leaf.test 123456 +2130706434 :Jill"), 1);
    EXPECT_EQ(seen, base64_encode_number(123456, 6));
    EXPECT_EQ(ip_to_string(find_user("jill")->address), "127.0.0.2");
    seen.clear();
    // A twenty-digit stamp overflows 64 bits and saturates to ~0ull. The largest 32-bit address
    // shows as 255.255.255.255.
    ASSERT_EQ(parse("NICK kate 2 1011 +i kate k.example leaf.test 99999999999999999999 4294967295 :Kate"), 1);
    EXPECT_EQ(seen, base64_encode_number(~0ull, 6));   // an over-long stamp saturates
    EXPECT_EQ(ip_to_string(find_user("kate")->address), "255.255.255.255");
}

TEST_F(ProtocolTest, CommandsAreFoundByNameUnderFoldingOnly)
{
    // Names of any case and length find their command; names that differ
    // in a byte or their length find none.
    EXPECT_EQ(parse("PiNg :x"), 1);
    // A command name longer than PING is still found regardless of case.
    EXPECT_EQ(parse("LINKSCONTROL x"), 1);
    EXPECT_EQ(parse("linkscontrol x"), 1);
    // A numeric reply is looked up by name like any other command.
    EXPECT_EQ(parse(":hub.test 331 services.test #chan"), 1);
    // The three-argument string constructor keeps the leading NUL byte, so that name differs from
    // PING in its first byte. "PIN" and "PINGS" differ only in length, and "LINKSCONTROLS" has one
    // byte too many.
    for (std::string line : {std::string("PIN :x"), std::string("PINGS :x"), std::string("\0PING :x", 8),
                             std::string("LINKSCONTROLS x")})
        EXPECT_EQ(parse(line), 0) << line;
}

TEST_F(ProtocolTest, NumbersOfEveryLengthAndGarbage)
{
    // Timestamps and addresses of a NICK line: plain digits of any length up
    // to the 64-bit limit, and bytes that are no digit (next to the digits
    // in ASCII too) in and after the first eight, which read as a prefix.
    struct C { const char* ts; std::time_t want; };
    // '/' and ':' sit just before and after the digits in ASCII, so a digit range check that is
    // off by one would accept them. Every non-digit ends the number and leaves the prefix:
    // "1?345678" reads as 1, "x" reads as 0, and a sign is honoured.
    const C cases[] = {
        {"7", 7}, {"1234567", 1234567}, {"12345678", 12345678}, {"1600000123", 1600000123},
        {"123456789012345678", 123456789012345678}, {"1234567890123456789", 1234567890123456789},
        {"1234/678", 1234}, {"1234:678", 1234}, {"1?345678", 1}, {"12345678x9", 12345678},
        {"-12345678", -12345678}, {"+1600000123", 1600000123}, {"x", 0},
    };
    // Each case gets its own nick (num0, num1, ...), so no two NICK lines collide.
    int i = 0;
    for (const C& c : cases) {
        std::string nick = "num" + std::to_string(i++);
        std::string line = "NICK " + nick + " 2 " + c.ts + " +i id n.example leaf.test 0 3232235777 :N";
        ASSERT_EQ(parse(line), 1) << line;
        irc_user* u = find_user(nick);
        ASSERT_NE(u, nullptr) << line;
        EXPECT_EQ(u->timestamp, c.want) << line;
        EXPECT_EQ(ip_to_string(u->address), "192.168.1.1") << line;
    }
}

// With no live link, the uplink's SQUIT of itself returns 1. It removes the hub and the users on
// it, such as alice, but keeps our own server.
TEST_F(ProtocolTest, ServerSquitOfUplinkIsNotAnError)
{
    // Without a live link the squit of the uplink only forgets it.
    EXPECT_EQ(parse(":hub.test SQUIT hub.test :bye"), 1);
    EXPECT_EQ(find_user("alice"), nullptr);
    EXPECT_EQ(find_server("hub.test"), nullptr);
    EXPECT_NE(find_server("services.test"), nullptr);
}

// Users removed during a line are parked rather than freed. A failed line leaves them parked and
// still readable; the next successful line empties the list.
TEST_F(ProtocolTest, FailedLineKeepsRemovedUsersUntilNextGoodLine)
{
    // A line whose handler removes a user and then fails keeps the record
    // readable; the next successful line frees it.
    ASSERT_EQ(parse(":carol KILL bob :x"), 1);
    // A good line that removes a user, as this KILL does, frees the record before parse returns.
    EXPECT_EQ(pending_users_count(), 0u);
    irc_user* alice = find_user("alice");
    remove_user(alice, nullptr, false, "gone");
    // The removal above happened outside any line. The unknown command fails, and the record stays
    // parked.
    EXPECT_EQ(parse("FOOBAR"), 0);
    EXPECT_EQ(pending_users_count(), 1u);
    EXPECT_EQ(parse("PING :x"), 1);
    EXPECT_EQ(pending_users_count(), 0u);
}

// ---------------------------------------------------------------------------
// Routing

struct routed {
    // One entry for each handler call, recorded so the tests can check who sent what to which bot.
    // For triggers, text holds the channel name and the text after the prefix.
    std::string sender, bot, text;
    bool qualified = false;
    bool notice = false;
};
// This is a global because the handlers are free functions with fixed signatures that cannot carry
// a test object.
std::vector<routed> route_log;

void record_privmsg(irc_user* sender, irc_user* bot, std::string_view text, bool qualified)
{
    // Private messages are recorded with notice set to false, keeping the qualified flag the
    // router passed in.
    route_log.push_back({std::string(sender->nick()), std::string(bot->nick()), std::string(text), qualified, false});
}
void record_notice(irc_user* sender, irc_user* bot, std::string_view text, bool qualified)
{
    // Same as above, but with notice set to true, so the tests can tell which handler the router
    // picked.
    route_log.push_back({std::string(sender->nick()), std::string(bot->nick()), std::string(text), qualified, true});
}
void record_trigger(irc_user* sender, irc_channel* channel, std::string_view text, irc_user* bot)
{
    // Triggers have no qualified flag, so that field and notice keep their defaults of false. The
    // entry's text becomes, for example, "#chan op".
    route_log.push_back({std::string(sender->nick()), std::string(bot->nick()), std::string(channel->name) + " " + std::string(text)});
}

class RoutingTest : public ProtocolTest {
protected:
    void SetUp() override
    {
        // The fixture's users, channels and servers exist before the bot is added.
        ProtocolTest::SetUp();
        // route_log outlives each test, so it is cleared here.
        route_log.clear();
        // The bot is named ChanServ; the routing rows and the 401 texts depend on that name.
        bot = create_service_bot("ChanServ", nullptr, "Channel Services");
        ASSERT_NE(bot, nullptr);
        register_bot_handler(bot, record_privmsg);
        register_bot_notice_handler(bot, record_notice);
        // Called only to discard the lines the bot's creation queued, so each test's sent() shows
        // only what its own lines caused.
        sent();
    }
    irc_user* bot = nullptr;
};

TEST_F(RoutingTest, PrivateMessagesReachBotsOrGet401)
{
    struct row {
        const char* line;
        std::size_t routed_count;
        bool qualified;
        lines expected;
    };
    // Bot nicks match regardless of case. nick@server counts as qualified only when the server is
    // ours, compared regardless of case. A foreign or unknown target gets 401, with
    // "@services.test" appended to the whole target. A "$" mask is accepted silently, an unknown
    // sender is dropped without a reply, and a comma list is routed one target at a time.
    const row rows[] = {
        {":alice PRIVMSG ChanServ :help", 1, false, {}},
        {":alice PRIVMSG chanserv :help", 1, false, {}},
        {":alice PRIVMSG ChanServ@services.test :help", 1, true, {}},
        {":alice PRIVMSG ChanServ@Services.Test :help", 1, true, {}},
        {":alice PRIVMSG ChanServ@leaf.test :help", 0, false,
         {":services.test 401 alice ChanServ@leaf.test@services.test :No such nick"}},
        {":alice PRIVMSG nobody :hi", 0, false, {":services.test 401 alice nobody@services.test :No such nick"}},
        {":alice NOTICE nobody :hi", 0, false, {":services.test 401 alice nobody@services.test :No such nick"}},
        {":alice PRIVMSG bob :hi", 0, false, {":services.test 401 alice bob@services.test :No such nick"}},
        {":alice PRIVMSG $*.test :announcement", 0, false, {}},
        {":alice PRIVMSG @#chan :ops", 0, false, {":services.test 401 alice @#chan@services.test :No such nick"}},
        {":nobody PRIVMSG ChanServ :hi", 0, false, {}},
        {":alice PRIVMSG ChanServ,nobody :two", 1, false, {":services.test 401 alice nobody@services.test :No such nick"}},
    };
    for (const auto& r : rows) {
        // The log is cleared per row, so routed_count counts only that row's calls.
        route_log.clear();
        EXPECT_EQ(parse(r.line), 1) << r.line;
        EXPECT_EQ(route_log.size(), r.routed_count) << r.line;
        // Only the first entry is checked. For the comma row it belongs to ChanServ, which comes
        // before nobody.
        if (!route_log.empty()) {
            EXPECT_EQ(route_log[0].qualified, r.qualified) << r.line;
            EXPECT_EQ(route_log[0].bot, "ChanServ");
            EXPECT_FALSE(route_log[0].notice);
        }
        EXPECT_EQ(sent(), r.expected) << r.line;
    }
    route_log.clear();
    // A NOTICE to a bot reaches the notice handler and not the privmsg handler.
    EXPECT_EQ(parse(":alice NOTICE ChanServ :psst"), 1);
    ASSERT_EQ(route_log.size(), 1u);
    EXPECT_TRUE(route_log[0].notice);
}

TEST_F(RoutingTest, GaggedUsersAreDroppedUnlessOperators)
{
    // carol is an operator in the fixture, while alice is not. Both get the gag bit.
    find_user("alice")->modes |= UMODE_GAGGED;
    find_user("carol")->modes |= UMODE_GAGGED;
    EXPECT_EQ(parse(":alice PRIVMSG ChanServ :x"), 1);
    // A gagged non-operator is dropped entirely: no routing, and not even the 401 for an unknown
    // target.
    EXPECT_EQ(parse(":alice PRIVMSG nobody :x"), 1);
    EXPECT_TRUE(route_log.empty());
    EXPECT_TRUE(sent().empty());
    // An operator's messages pass despite the gag.
    EXPECT_EQ(parse(":carol PRIVMSG ChanServ :x"), 1);
    EXPECT_EQ(route_log.size(), 1u);
}

TEST_F(RoutingTest, TriggersNeedModeROrTheBotInTheChannel)
{
    // '!' is bound to this bot. A channel message starting with '!' is routed only if the channel
    // has mode r or the bot is a member.
    register_trigger('!', bot, record_trigger);
    // #chan has neither mode r nor the bot, so nothing is routed.
    EXPECT_EQ(parse(":alice PRIVMSG #chan :!op"), 1);
    EXPECT_TRUE(route_log.empty());
    EXPECT_EQ(parse(":hub.test MODE #chan 900 +r"), 1);
    EXPECT_EQ(parse(":alice PRIVMSG #chan :!op"), 1);
    ASSERT_EQ(route_log.size(), 1u);
    // The prefix character is stripped, and record_trigger prepends the channel name.
    EXPECT_EQ(route_log[0].text, "#chan op");
    route_log.clear();
    // A NOTICE never fires a trigger, and neither does a prefix with no bot bound to it.
    EXPECT_EQ(parse(":alice NOTICE #chan :!op"), 1);
    EXPECT_EQ(parse(":alice PRIVMSG #chan :?op"), 1);
    EXPECT_TRUE(route_log.empty());
    // The bot's own channel, no "+r".
    ASSERT_EQ(parse(":hub.test SJOIN 100 #other + :alice"), 1);
    EXPECT_EQ(parse(":alice PRIVMSG #other :!x"), 1);
    EXPECT_TRUE(route_log.empty());
    // The bot joins directly, not through a parsed line.
    add_member(bot, find_channel("#other"));
    EXPECT_EQ(parse(":alice PRIVMSG #other :!x"), 1);
    EXPECT_EQ(route_log.size(), 1u);
    EXPECT_EQ(trigger_bot('!'), bot);
    EXPECT_EQ(trigger_bot('?'), nullptr);
}

TEST_F(RoutingTest, BotEntryFollowsNickChange)
{
    // The nick change goes out with the fixture's current time as the new timestamp. From then on,
    // the routing entry answers to the new nick only.
    change_nick(bot, "CS", false);
    EXPECT_EQ(sent(), (lines{":ChanServ NICK CS :1700000000"}));
    EXPECT_EQ(parse(":alice PRIVMSG CS :hello"), 1);
    ASSERT_EQ(route_log.size(), 1u);
    EXPECT_EQ(route_log[0].bot, "CS");
    EXPECT_EQ(parse(":alice PRIVMSG ChanServ :hello"), 1);
    // The old nick no longer reaches the bot and gets the usual 401.
    EXPECT_EQ(sent(), (lines{":services.test 401 alice ChanServ@services.test :No such nick"}));
}

TEST_F(RoutingTest, ServiceBotsComeBackFromKicksAndKills)
{
    irc_channel* chan = find_channel("#chan");
    // The bot is opped so the rejoin after the kick must restore the op.
    add_member(bot, chan, MEMBER_OP);
    sent();
    EXPECT_EQ(parse(":alice KICK #chan ChanServ :bye"), 1);
    // A kicked bot rejoins at once under the channel's timestamp (900) and reops itself in a
    // separate MODE line.
    EXPECT_EQ(sent(), (lines{":ChanServ SJOIN 900 #chan", ":ChanServ MODE #chan 900 +o ChanServ"}));
    EXPECT_NE(find_member(chan, bot), nullptr);
    EXPECT_EQ(parse(":carol KILL ChanServ :die"), 1);
    lines after = sent();
    ASSERT_FALSE(after.empty());
    // A killed bot is introduced again with a fresh NICK line. The same irc_user object stays
    // registered under the nick.
    EXPECT_EQ(after[0].rfind("NICK ChanServ ", 0), 0u);
    EXPECT_EQ(find_user("ChanServ"), bot);
}

// The hub's burst introduces a nick our bot already holds, at the same
// time as ours: the hub kills both and its KILL of our first introduction
// arrives after we introduced the bot again; that KILL leaves the new
// introduction alone, and a later KILL is served as usual.
TEST_F(RoutingTest, KillOfACrossedIntroductionIsIgnoredOnce)
{
    // The squatter below is introduced with exactly the bot's timestamp, so neither side is older.
    std::time_t ts = bot->timestamp;
    sent();
    // On the tie, the bot is introduced again one second older (ts - 1), which makes it win. The
    // only line sent is that NICK.
    ASSERT_EQ(parse("NICK ChanServ 2 " + std::to_string(ts) + " +i cs cs.example leaf.test 0 0 :Squatter"), 1);
    lines out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("NICK ChanServ 1 " + std::to_string(ts - 1) + " ", 0), 0u) << out[0];
    EXPECT_EQ(find_user("ChanServ"), bot);
    // This is the collision KILL aimed at the first introduction. It is ignored once: nothing is
    // sent, and the bot keeps its record.
    EXPECT_EQ(parse(":leaf.test KILL ChanServ :leaf.test (Nick Collision)"), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(find_user("ChanServ"), bot);
    // The ignore is used up, so an ordinary KILL brings the bot back as usual.
    EXPECT_EQ(parse(":carol KILL ChanServ :die"), 1);
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].rfind("NICK ChanServ ", 0), 0u);
}

TEST_F(RoutingTest, ServiceBotWinsNickCollisions)
{
    // The intruder holds "Global" with timestamp 1000 before the bot exists.
    ASSERT_EQ(parse("NICK Global 2 1000 +i g g.example leaf.test 0 0 :Intruder"), 1);
    sent();
    irc_user* g = create_service_bot("Global", "+oik", "Global Services");
    ASSERT_NE(g, nullptr);
    // The bot takes a timestamp one below the holder's (999), so it is the older nick.
    EXPECT_EQ(g->timestamp, 999);
    EXPECT_EQ(g->server, services_server);
    lines out = sent();
    ASSERT_EQ(out.size(), 2u);
    // The holder is killed first, then the bot is introduced with its requested modes on our
    // server.
    EXPECT_EQ(out[0], ":services.test KILL Global :services.test (Overruled by older nick)");
    EXPECT_EQ(out[1], "NICK Global 1 999 +oik Global services.test services.test 0 0 :Global Services");
    // Creating a bot that already exists returns the same object and sends nothing.
    EXPECT_EQ(create_service_bot("Global", nullptr, "again"), g);
    EXPECT_TRUE(sent().empty());
    irc_user* clone = create_clone_user("clone1", "cl", "clone.host", "A clone");
    ASSERT_NE(clone, nullptr);
    // A clone is introduced with modes "+ir" and the current time as its timestamp.
    EXPECT_EQ(sent(), (lines{"NICK clone1 1 1700000000 +ir cl clone.host services.test 0 0 :A clone"}));
}


// ---------------------------------------------------------------------------
// Lines that speak for us

class OwnSideTest : public RoutingTest {
protected:
    void SetUp() override
    {
        RoutingTest::SetUp();
        // A juped server linked behind our own server, with one user on it. Both count as our
        // side.
        jupe = add_server(services_server, "jupe.test", 1, 0, current_time, "Juped");
        jupeuser = AddUser(jupe, "jupeuser", "j", "jupe.host", "+i", "Jupe user", 1234, ip_address{}, {});
        ASSERT_NE(jupeuser, nullptr);
        // The bot is opped in #chan so a forged MODE or PART would show in its member record.
        add_member(bot, find_channel("#chan"), MEMBER_OP);
        sent();
    }
    irc_server* jupe = nullptr;
    irc_user* jupeuser = nullptr;
};

TEST_F(OwnSideTest, LinesFromOrCreatingOurSideAreRefused)
{
    // Each row either claims to come from our server, the jupe, the bot or the jupe's user, or
    // tries to change or introduce something on our side. Every one must fail with exactly one
    // parse error and no output.
    const char* rows[] = {
        ":services.test SERVER x.test 2 :x",
        ":jupe.test SERVER y.test 2 :y",
        "NICK mallory 1 1000 +i m m.example services.test 0 0 :M",
        "NICK mallory 2 1000 +i m m.example jupe.test 0 0 :M",
        "MODE ChanServ -k",
        ":alice MODE ChanServ :-k",
        ":carol MODE jupeuser :+o",
        ":hub.test SVSMODE ChanServ 0 -k",
        ":ChanServ MODE #chan 900 +m",
        ":ChanServ PART #chan",
        ":ChanServ NICK Evil :5",
        ":ChanServ KILL alice :x",
        ":ChanServ PRIVMSG ChanServ :help",
        ":jupeuser SJOIN 900 #chan",
        ":jupeuser QUIT :x",
        ":services.test SQUIT hub.test 0 :x",
        ":jupe.test SJOIN 100 #c + :alice",
    };
    for (const char* row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(row), 0) << row;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(log, "PARSE ERROR on line: "), 1) << row << "\n" << log;
        // A refused line must not even trigger a reintroduction or a rejoin.
        EXPECT_TRUE(sent().empty()) << row;
    }
    EXPECT_TRUE(route_log.empty());
    EXPECT_EQ(find_server("x.test"), nullptr);
    EXPECT_EQ(find_server("y.test"), nullptr);
    EXPECT_EQ(find_user("mallory"), nullptr);
    EXPECT_EQ(find_user("ChanServ"), bot);
    // The bot keeps its service and oper bits despite the forged MODE and SVSMODE rows.
    EXPECT_EQ(bot->modes & (UMODE_SERVICE | UMODE_OPER), UMODE_SERVICE | UMODE_OPER);
    EXPECT_FALSE(jupeuser->modes & UMODE_OPER);
    EXPECT_EQ(find_user("jupeuser"), jupeuser);
    EXPECT_NE(find_user("alice"), nullptr);
    irc_channel* chan = find_channel("#chan");
    EXPECT_FALSE(chan->modes & MODE_MODERATED);
    ASSERT_NE(find_member(chan, bot), nullptr);
    EXPECT_EQ(find_member(chan, bot)->modes, MEMBER_OP);
    // The jupe's SJOIN was refused before #c could be created.
    EXPECT_EQ(find_channel("#c"), nullptr);
    EXPECT_NE(find_server("hub.test"), nullptr);
}

TEST_F(OwnSideTest, UplinkSjoinNeverListsOurUsers)
{
    // The hub lists our bot and the jupe's user as members. Those entries are skipped, and only
    // alice joins #new.
    EXPECT_EQ(parse(":hub.test SJOIN 100 #new + :@ChanServ @jupeuser alice"), 1);
    irc_channel* c = find_channel("#new");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->members.size(), 1u);
    EXPECT_EQ(find_member(c, bot), nullptr);
    EXPECT_EQ(find_member(c, jupeuser), nullptr);
    // Skipping our users sends nothing back, such as a kick or a part.
    EXPECT_TRUE(sent().empty());
}

TEST_F(OwnSideTest, QuitOrKillOfABotBringsItBack)
{
    register_trigger('!', bot, record_trigger);
    ASSERT_EQ(parse(":hub.test MODE #chan 900 +r"), 1);
    // A QUIT from the bot itself and a KILL of it are handled the same way. Both must reintroduce
    // it, rejoin #chan, and reop it.
    for (const char* row : {":ChanServ QUIT :gone", ":carol KILL ChanServ :die"}) {
        // The return value is ignored; only the reintroduction lines and the surviving bot object
        // matter here.
        parse(row);
        lines out = sent();
        EXPECT_EQ(out, (lines{"NICK ChanServ 1 1700000000 +oikr ChanServ services.test services.test 0 0 :Channel Services",
                              ":ChanServ SJOIN 900 #chan", ":ChanServ MODE #chan 900 +o ChanServ"}))
            << row;
        EXPECT_EQ(find_user("ChanServ"), bot) << row;
        // The trigger still belongs to the bot (this used to reach a
        // handler with no bot).
        route_log.clear();
        // #chan has "+r", so the trigger would route if it still points at the live bot.
        EXPECT_EQ(parse(":alice PRIVMSG #chan :!op"), 1);
        ASSERT_EQ(route_log.size(), 1u) << row;
        EXPECT_EQ(route_log[0].bot, "ChanServ");
        sent();
    }
    // A bot that we remove ourselves takes its trigger along.
    remove_user(bot, nullptr, true, "bye");
    sent();
    route_log.clear();
    EXPECT_EQ(parse(":alice PRIVMSG #chan :!op"), 1);
    EXPECT_TRUE(route_log.empty());
    EXPECT_EQ(trigger_bot('!'), nullptr);
}

// ---------------------------------------------------------------------------
// What the hub sends besides the core commands

TEST_F(ProtocolTest, JoinZeroLeavesEveryChannel)
{
    // alice is now in #chan and the new #solo.
    ASSERT_EQ(parse(":hub.test SJOIN 950 #solo + :alice"), 1);
    irc_user* alice = find_user("alice");
    ASSERT_EQ(alice->channels.size(), 2u);
    // The vector is static so the lambda, which captures nothing, can record the order of parts.
    static std::vector<std::string> parted;
    parted.clear();
    on_part([](chan_member* m, std::string_view, void*) { parted.push_back(m->channel->name); });
    // "JOIN 0" parts alice from every channel. The hook sees #solo before #chan.
    EXPECT_EQ(parse(":alice JOIN 0"), 1);
    EXPECT_TRUE(alice->channels.empty());
    EXPECT_EQ(parted, (lines{"#solo", "#chan"}));
    // #solo had only alice, so it is deleted once she leaves. #chan keeps its other two members.
    EXPECT_EQ(find_channel("#solo"), nullptr);
    EXPECT_EQ(find_channel("#chan")->members.size(), 2u);
    // A plain JOIN of a known channel joins; unknown origins fail.
    EXPECT_EQ(parse(":alice JOIN #chan"), 1);
    EXPECT_NE(find_member(find_channel("#chan"), alice), nullptr);
    // A JOIN from an unknown origin, or one with no channel, fails. Neither failure sends
    // anything.
    EXPECT_EQ(parse(":nobody JOIN 0"), 0);
    EXPECT_EQ(parse(":alice JOIN"), 0);
    EXPECT_TRUE(sent().empty());
}

// A join hook may delete a channel during an SJOIN: the rest of the list
// is dropped when it was the SJOIN's own channel, and joined when it was
// another one.
TEST_F(ProtocolTest, SjoinStopsWhenAJoinHookDeletesItsChannel)
{
    // Statics let the capture-less join hook reach the test's choices. When trigger joins, the
    // hook deletes doomed once and clears it.
    static irc_channel* doomed;
    static irc_user* trigger;
    // #other is unrelated to the SJOIN below. Deleting it midway must not stop alice, bob and
    // carol from joining #kept.
    channel_create_or_merge("#other", 10, "", {});
    on_join([](chan_member* m, void*) {
        if (m->user == trigger && doomed) {
            irc_channel* c = doomed;
            doomed = nullptr;
            delete_channel(c);
        }
        return 0;
    });
    trigger = find_user("bob");
    doomed = find_channel("#other");
    ASSERT_EQ(parse(":hub.test SJOIN 950 #kept + :alice bob carol"), 1);
    EXPECT_EQ(find_channel("#other"), nullptr);
    ASSERT_NE(find_channel("#kept"), nullptr);
    EXPECT_EQ(find_channel("#kept")->members.size(), 3u);

    // #gone is created first, so the hook below can target the very channel the next SJOIN is
    // filling.
    ASSERT_EQ(parse(":hub.test SJOIN 960 #gone +nt :alice"), 1);
    doomed = find_channel("#gone");
    // bob's join deletes #gone, so the rest of the list (carol) is dropped. The line still returns
    // 1.
    ASSERT_EQ(parse(":hub.test SJOIN 960 #gone 0 :bob carol"), 1);
    EXPECT_EQ(find_channel("#gone"), nullptr);
    // carol is left in only #chan and #kept, which shows she was never joined to the deleted
    // channel.
    EXPECT_EQ(find_user("carol")->channels.size(), 2u);   // #chan and #kept only
}

TEST_F(ProtocolTest, RelayedNoticesAndBansAreAcceptedSilently)
{
    // Relayed notices and network-wide ban lines are accepted without effect. Each must return 1,
    // log nothing, and send nothing.
    const char* rows[] = {
        ":carol GLOBOPS :hello opers",
        ":hub.test WALLOPS :wallops",
        ":carol CHATOPS :chat",
        ":hub.test GNOTICE :Link with leaf.test established",
        ":hub.test SQLINE badnick :reserved",
        ":hub.test UNSQLINE badnick",
        ":hub.test SGLINE 5 :bad realname",
        ":hub.test UNSGLINE :bad realname",
        ":hub.test AKILL host.example user 3600 carol 1700000000 :go away",
        ":hub.test RAKILL host.example user",
        ":carol REHASH services.test",
        ":hub.test SVSHOLD nick 60 :held",
        ":hub.test LUSERSLOCK 60",
        ":hub.test SPAMOPS :spam",
    };
    for (const char* row : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(row), 1) << row;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "") << row;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProtocolTest, SvsmodeMirrorsUserModes)
{
    irc_user* alice = find_user("alice");
    // After each row, every bit in set must be on and every bit in clear must be off.
    struct row {
        const char* line;
        std::uint32_t set, clear;
    };
    // The rows check these cases. A timestamp that is not alice's (999) leaves "-r" unapplied. A
    // mode string with no timestamp is applied. "+d" with an argument is not the deaf mode. "+oT
    // 3" sets oper. An unknown nick and a channel target are accepted as no-ops.
    const row rows[] = {
        {":OtherServ SVSMODE alice 1000 +r", UMODE_REGISTERED, 0},
        {":OtherServ SVSMODE alice 999 -r", UMODE_REGISTERED, 0},   // another user's timestamp
        {":OtherServ SVSMODE alice :-i+w", UMODE_WALLOP, UMODE_INVISIBLE},
        {":OtherServ SVSMODE alice 1000 +d 12345", 0, UMODE_DEAF},   // "d" is a services stamp
        {":OtherServ SVSMODE alice 1000 +oT 3", UMODE_OPER, 0},
        {":OtherServ SVSMODE nobody +o", 0, 0},
        {":OtherServ SVSMODE #chan -b alice", 0, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parse(r.line), 1) << r.line;
        EXPECT_EQ(alice->modes & r.set, r.set) << r.line;
        EXPECT_EQ(alice->modes & r.clear, 0u) << r.line;
    }
    // Setting oper through SVSMODE also adds alice to the operator list, next to carol.
    EXPECT_EQ(oper_list.size(), 2u);   // carol and alice
    // SVSMODE with no mode argument fails.
    EXPECT_EQ(parse(":OtherServ SVSMODE alice"), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProtocolTest, QueriesGetTheirNumerics)
{
    // With a service bot present, the TRACE output below includes an Operator line for it.
    create_service_bot("ChanServ", nullptr, "Channel Services");
    sent();
    ASSERT_EQ(parse(":alice TIME :services.test"), 1);
    lines out = sent();
    ASSERT_EQ(out.size(), 1u);
    // Only the prefix is checked, because the text after the time is not compared.
    EXPECT_EQ(out[0].rfind(":services.test 391 alice services.test 1700000000 :", 0), 0u) << out[0];

    ASSERT_EQ(parse(":alice INFO :services.test"), 1);
    out = sent();
    ASSERT_GE(out.size(), 2u);
    // INFO opens with the version line and ends with 374. The lines between are not compared.
    EXPECT_EQ(out[0], ":services.test 371 alice :vorn " VORN_VERSION " (brisk)");
    EXPECT_EQ(out.back(), ":services.test 374 alice :End of /INFO list.");

    ASSERT_EQ(parse(":alice LUSERS * :services.test"), 1);
    EXPECT_EQ(sent(), (lines{
                          ":services.test 251 alice :There are 1 users and 3 invisible on 3 servers",
                          ":services.test 252 alice 2 :IRC Operators online",
                          ":services.test 254 alice 1 :channels formed",
                          ":services.test 255 alice :I have 1 clients and 1 servers",
                          ":services.test 265 alice :Current local users: 1 Max: 1",
                          ":services.test 266 alice :Current global users: 4 Max: 4",
                      }));

    ASSERT_EQ(parse(":alice TRACE :services.test"), 1);
    EXPECT_EQ(sent(), (lines{
                          ":services.test 206 alice Server 0 2S 3C hub.test *!*@services.test 0",
                          ":services.test 204 alice Operator 0 ChanServ[ChanServ@services.test] 0",
                          ":services.test 262 alice services.test :End of TRACE",
                      }));
    // Each query from an unknown origin fails and sends nothing.
    for (const char* row : {":nobody TIME", ":nobody MOTD", ":nobody INFO", ":nobody LUSERS", ":nobody TRACE"})
        EXPECT_EQ(parse(row), 0) << row;
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProtocolTest, MotdComesFromTheConfiguredFile)
{
    // The process id keeps the directory apart from other runs.
    auto dir = std::filesystem::temp_directory_path() / ("vorn-motd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string conf = (dir / "vorn.conf").string();
    std::string motd = (dir / "motd.txt").string();
    auto load = [&](const std::string& text) {
        // The temporary stream flushes and closes at the end of this statement, so conf_read sees
        // the whole file.
        std::ofstream(conf) << text;
        ASSERT_TRUE(conf_read(conf));
    };
    // The configured MOTD file does not exist yet, so the reply is 422.
    load("\"server\" { \"motd_file\" \"" + motd + "\"; };\n");
    ASSERT_EQ(parse(":alice MOTD :services.test"), 1);
    EXPECT_EQ(sent(), (lines{":services.test 422 alice :MOTD File is missing"}));
    // The line endings are stripped: "\r\n" ends "Welcome", and the blank line becomes "- " with
    // nothing after it. The 500-x line is cut: "to " plus 397 x's gives 400 bytes of text.
    std::ofstream(motd) << "Welcome\r\n\nto " << std::string(500, 'x') << "\n";
    ASSERT_EQ(parse(":alice MOTD :services.test"), 1);
    EXPECT_EQ(sent(), (lines{
                          ":services.test 375 alice :- services.test Message of the Day - ",
                          ":services.test 372 alice :- Welcome",
                          ":services.test 372 alice :- ",
                          ":services.test 372 alice :- to " + std::string(397, 'x'),
                          ":services.test 376 alice :End of /MOTD command.",
                      }));
    // Reloading without motd_file returns to 422 even though the file still exists.
    load("\"server\" { };\n");
    ASSERT_EQ(parse(":alice MOTD :services.test"), 1);
    EXPECT_EQ(sent(), (lines{":services.test 422 alice :MOTD File is missing"}));
    std::filesystem::remove_all(dir);
}

TEST_F(RoutingTest, LoneJoinCreatesTheChannelWithItsModesAndBans)
{
    struct row {
        const char* name;
        const char* modes;
        bool lock;
    };
    // The bot is joined to channels that have no members. #kept survives empty because of "r";
    // #locked is locked explicitly.
    const row rows[] = {
        {"#kept", "+ntr", false},   // kept by "r"
        {"#locked", "+mk key", true},
    };
    for (const auto& r : rows) {
        // Each channel gets timestamp 800, its modes, and one ban.
        irc_channel* c = channel_create_or_merge(r.name, 800, r.modes, "*!*@bad.example");
        ASSERT_NE(c, nullptr);
        if (r.lock)
            lock_channel(c);
        // The mode string is taken before the join, because the expected SJOIN must carry the
        // channel's full modes, including the key.
        std::string modes = format_channel_modes(c);
        sent();
        // A bot joining an empty channel is opped. The join goes out as a server SJOIN with the
        // modes and "@ChanServ", followed by the bans as a server MODE.
        chan_member* m = add_member(bot, c);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->modes, MEMBER_OP) << r.name;
        EXPECT_EQ(sent(), (lines{":services.test SJOIN 800 " + std::string(r.name) + " " + modes + " :@ChanServ",
                                 ":services.test MODE " + std::string(r.name) + " 800 +b *!*@bad.example"}))
            << r.name;
    }
    // Not alone: the short form.
    add_member(bot, find_channel("#chan"));
    EXPECT_EQ(sent(), (lines{":ChanServ SJOIN 900 #chan"}));
}

// ---------------------------------------------------------------------------
// Handshake and burst

TEST_F(ProtocolTest, HandshakeLines)
{
    // PASS, CAPAB, SERVER and SVINFO go out in that order. SVINFO carries the current time, which
    // also becomes burst_begin.
    emit_handshake("secret");
    EXPECT_EQ(sent(), (lines{"PASS secret :TS", "CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE",
                             "SERVER services.test 1 :Test services", "SVINFO 3 3 0 :1700000000"}));
    EXPECT_EQ(burst_begin, 1700000000);
    EXPECT_EQ(burst_length, 0);
}

// A server that links while we are linked bursts until its end of burst:
// its own BURST line where the network passes it on, or the hub's notice
// that it has synched; other notices change nothing.
TEST_F(ProtocolTest, LaterServersBurstUntilTheirEndOfBurst)
{
    struct row {
        // A format string; "%s" becomes the new server's name. Rows without "%s" ignore the extra
        // argument.
        const char* end;   // the line after the server's SERVER line
        bool ended;
    } rows[] = {
        {":hub.test GNOTICE :synch to %s in 2 secs at 0 sendq", true},
        {":hub.test GNOTICE :%s has synched to network data.", true},
        {":%s BURST 0", true},
        {":%s BURST", false},
        {":hub.test GNOTICE :Link with %s established.", false},
        {":hub.test GNOTICE :synch to", false},
    };
    int n = 0;
    for (const auto& r : rows) {
        std::string name = "split" + std::to_string(n++) + ".test";
        // Each row links a fresh server, so one row's end of burst cannot end another's.
        ASSERT_EQ(parse(":hub.test SERVER " + name + " 2 :Split"), 1);
        irc_server* s = find_server(name);
        ASSERT_NE(s, nullptr);
        // A server introduced while we are linked starts out in burst.
        EXPECT_TRUE(server_in_burst(s)) << name;
        char line[200];
        std::snprintf(line, sizeof line, r.end, name.c_str());
        parse(line);
        EXPECT_EQ(server_in_burst(s), !r.ended) << line;
    }
    // The uplink itself is not left in burst by these lines.
    EXPECT_FALSE(server_in_burst(find_server("hub.test")));
}

TEST_F(ProtocolTest, BurstHoldsOnlyOurServersUsersAndMemberships)
{
    irc_user* cs = create_service_bot("ChanServ", nullptr, "Channel Services");
    irc_server* jupe = add_server(services_server, "jupe.test", 1, 0, current_time, "Juped");
    irc_user* fake = AddUser(jupe, "jupeuser", "j", "jupe.host", "+i", "Jupe user", 1234, ip_address{}, {});
    ASSERT_NE(fake, nullptr);
    add_member(cs, find_channel("#chan"), MEMBER_OP);
    irc_channel* quiet = channel_create_or_merge("#quiet", 500, "", {});
    add_member(cs, quiet, 0);
    add_member(fake, quiet, MEMBER_VOICE);
    // "+bbb" takes the three masks in order, so three bans are added, one through three.
    std::string_view ban_words[] = {"+bbb", "*!*@one", "*!*@two", "*!*@three"};
    // The lambda is invoked on the spot to build the mode_change, and the parse result is checked
    // inside it.
    apply_channel_modes(nullptr, find_channel("#chan"), [&] {
        mode_change mc;
        EXPECT_TRUE(parse_channel_modes(find_channel("#chan"), ban_words, MODE_ALLOW_LISTS, mc));
        return mc;
    }());
    sent();
    emit_handshake("pw");
    sent();
    // Our burst is sent in answer to the uplink's SVINFO, not to our own handshake.
    ASSERT_EQ(parse("SVINFO 3 3 0 :1700000000"), 1);
    lines out = sent();
    // Only our side is burst: the jupe server, then our users, then channels listing our members
    // only. alice, bob and carol never appear. Bans follow as MODE lines, newest first; member
    // lists end with a space, and "BURST 0" closes.
    lines expected = {
        ":services.test SERVER jupe.test 1 :Juped",
        "BURST",
        "NICK ChanServ 1 1700000000 +oikr ChanServ services.test services.test 0 0 :Channel Services",
        "NICK jupeuser 2 1234 +i j jupe.host jupe.test 0 0 :Jupe user",
        ":services.test SJOIN 900 #chan " + format_channel_modes(find_channel("#chan")) + " :@ChanServ ",
        ":services.test MODE #chan 900 +bbb *!*@three *!*@two *!*@one",
        ":services.test SJOIN 500 #quiet + :@ChanServ +jupeuser ",
        "BURST 0",
    };
    EXPECT_EQ(out, expected);
    // Once per link.
    ASSERT_EQ(parse("SVINFO 3 3 0 :1700000000"), 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProtocolTest, BurstSplitsLongMemberListsAndBanLists)
{
    irc_channel* big = channel_create_or_merge("#big", 700, "+s", {});
    // Forty members with long nicks cannot fit in one SJOIN.
    for (int i = 0; i < 40; ++i) {
        char nick[32];
        std::snprintf(nick, sizeof nick, "clone_with_a_long_nick_%02d", i);
        irc_user* u = create_clone_user(nick, "c", "c.host", "clone");
        ASSERT_NE(u, nullptr);
        // Even i gets op and voice and odd i gets op only. So clone 00 is listed as "@+" and clone
        // 01 as "@".
        add_member(u, big, i % 2 ? MEMBER_OP : (MEMBER_OP | MEMBER_VOICE));
    }
    mode_change mc;
    // Thirty long masks force the bans onto more than one MODE line.
    for (int i = 0; i < 30; ++i)
        mc.add_ban_change("*!*@host-number-" + std::to_string(i) + ".some.long.domain.example", false);
    apply_channel_modes(nullptr, big, mc);
    sent();
    emit_handshake("pw");
    sent();
    emit_burst();
    lines out = sent();
    lines sjoins, modes;
    for (const auto& l : out) {
        // Every burst line, not just those for #big, stays at or under 509 bytes.
        EXPECT_LE(l.size(), 509u);
        if (l.rfind(":services.test SJOIN 700 #big ", 0) == 0)
            sjoins.push_back(l);
        if (l.rfind(":services.test MODE #big 700 +", 0) == 0)
            modes.push_back(l);
    }
    ASSERT_GE(sjoins.size(), 2u);
    // Only the first SJOIN carries "+s"; each later one uses "0", so modes are not applied again.
    EXPECT_EQ(sjoins[0].rfind(":services.test SJOIN 700 #big +s :", 0), 0u);
    std::size_t members = 0;
    for (std::size_t i = 0; i < sjoins.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(sjoins[i].rfind(":services.test SJOIN 700 #big 0 :", 0), 0u);
        }
        EXPECT_LE(sjoins[i].size(), 500u);
        bool last = i + 1 == sjoins.size();
        // Only the last SJOIN ends with a space, so a line that ends otherwise shows the list was
        // split there.
        EXPECT_EQ(sjoins[i].back() == ' ', last) << sjoins[i];
        std::string list = sjoins[i].substr(sjoins[i].find(" :") + 2);
        // Counting "clone_" across all the parts must give 40: no member lost or repeated.
        for (std::size_t p = list.find("clone_"); p != std::string::npos; p = list.find("clone_", p + 1))
            ++members;
    }
    EXPECT_EQ(members, 40u);
    EXPECT_NE(sjoins[0].find(":@+clone_with_a_long_nick_00 @clone_with_a_long_nick_01 "), std::string::npos);
    ASSERT_GE(modes.size(), 2u);
    std::size_t bans = 0;
    for (const auto& l : modes) {
        std::string rest = l.substr(std::string(":services.test MODE #big 700 +").size());
        std::size_t letters = rest.find(' ');
        // Each MODE line has exactly as many 'b' letters as masks, so letters and arguments never
        // drift apart across a split.
        EXPECT_EQ(rest.substr(0, letters), std::string(letters, 'b'));
        std::size_t masks = 0;
        for (std::size_t p = rest.find(" *!*@"); p != std::string::npos; p = rest.find(" *!*@", p + 1))
            ++masks;
        EXPECT_EQ(masks, letters);
        bans += masks;
    }
    EXPECT_EQ(bans, 30u);
    // Bans are sent newest first, so the last one added opens the first line.
    EXPECT_NE(modes[0].find(" *!*@host-number-29."), std::string::npos);   // last ban first
}

} // namespace
