// The UnrealIRCd module on loopback: every intent with the lines it writes
// (or "unsupported"), incoming lines with their effect on the network
// state, the handshake and burst, and the SASL exchange. The uplink's
// PROTOCTL lines are the ones a real UnrealIRCd 6.1.8.1 sent
// (tests/irc/fixtures/unrealircd-6.1.8.1-link.txt).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "irc/channel_modes.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/sasl.h"
#include "irc/uplinks.h"
#include "uid_link_fixture.h"

namespace {

// The hub's side of a link, in the order the uplink sends it: PASS, the PROTOCTL capability lines,
// SERVER with the version word, users, one channel SJOIN, NETINFO and EOS. SetUp and the relink
// test feed every line to the parser. In the SJOIN, alice has an @ prefix and bob a + prefix. Of
// the three list entries, only the & one is expected among the channel's bans.
const char* const unreal_link[] = {
    "PASS :linkpass",
    "PROTOCTL NOQUIT NICKv2 SJOIN SJOIN2 UMODE2 VL SJ3 TKLEXT TKLEXT2 NICKIP ESVID NEXTBANS SJSBY MTAGS",
    "PROTOCTL CHANMODES=beI,fkL,lFH,cdimnprstzCDGKMNOPQRSTVZ USERMODES=diopqrstwxzBDGHIRSTWZ BOOTED=1699999000 "
    "PREFIX=(qaohv)~&@%+ SID=0AA MLOCK TS=1700000000 EXTSWHOIS",
    "PROTOCTL NICKCHARS= CHANNELCHARS=utf8 BIGLINES",
    "SERVER hub.test 1 :U6100-Fhn6OoE-0AA Test hub",
    ":0AA SMOD :L:sasl:5.2.1 L:svslogin:6.0",
    "@s2s-md/creationtime=1000 :0AA UID alice 0 1000 alice alice.example 0AAAAAAAA 0 +i * cloak.example "
    "fwAAAQ== :Alice",
    ":0AA MD client 0AAAAAAAA creationtime :1000",
    ":0AA UID bob 0 1001 bob bob.example 0AAAAAAAB 0 +i * cloak.example fwAAAg== :Bob",
    "@msgid=x;time=2026-12-14T01:27:01.730Z :0AA SJOIN 900 #chan +nt :@0AAAAAAAA +0AAAAAAAB &*!*@banned.example "
    "\"*!*@ok.example '*!*@inv.example ",
    "NETINFO 4 1700000000 6100 SHA256:e0d2 0 0 0 :TestNet",
    ":0AA EOS",
};

// Each test starts the same way: services are linked to a hub that has burst alice, bob and #chan,
// ChanServ is opped in #chan, and the capture is empty.
class UnrealTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure while starting leaves no module to link with, so SetUp returns before it
        // calls protocol().
        start_uid_services("unrealircd", "0SV");
        if (HasFatalFailure())
            return;
        // The bot is created before the link so that it is part of our burst.
        bot = create_service_bot("ChanServ", nullptr, "Channel Services");
        // Throws away what starting and creating the bot wrote, so that handshake holds only the
        // lines written by handshake().
        cap.take();
        protocol().handshake("linkpass");
        handshake = cap.take();
        // Every link line must parse with result 1; the ASSERT stops SetUp at the first failure
        // and names the line.
        for (const char* line : unreal_link)
            ASSERT_EQ(parse_line(line, false), 1) << line;
        // burst is what we wrote in answer to the hub's lines, up to its EOS.
        burst = cap.take();
        chan = find_channel("#chan");
        ASSERT_NE(chan, nullptr);
        // Opping the bot fires the join hook, which writes an SJOIN; the take() below drops that
        // line so every test starts with an empty capture.
        add_member(bot, chan, MEMBER_OP);
        alice = find_user("alice");
        bob = find_user("bob");
        ASSERT_TRUE(alice && bob);
        cap.take();
    }

    void TearDown() override { stop_uid_services(); }

public:
    // Returns parse_line's result; the tests expect 1 for every line they feed, including lines
    // that change nothing.
    int parse(std::string_view line) { return parse_line(line, false); }
    // Looks up #chan and the nick afresh on each call, so it follows parts, kicks and renames; -1
    // means no membership was found, 0 means a member without op or voice.
    int member_modes(const char* nick)
    {
        chan_member* m = find_member(find_channel("#chan"), find_user(nick));
        return m ? static_cast<int>(m->modes) : -1;
    }

    // Collects the lines the module writes; take() returns what has been written since the last
    // take() and starts over, which is how the tests both discard and compare output.
    emit_capture cap;
    std::vector<std::string> handshake, burst;
    irc_user* bot = nullptr;
    irc_user* alice = nullptr;
    irc_user* bob = nullptr;
    irc_channel* chan = nullptr;
};

TEST_F(UnrealTest, HandshakeAndBurst)
{
    // PASS repeats the password given to handshake(), EAUTH names our server, and SID gives our id
    // 0SV.
    EXPECT_EQ(handshake, (std::vector<std::string>{
                             "PASS :linkpass",
                             "PROTOCTL NOQUIT NICKv2 VHP SJOIN SJOIN2 UMODE2 VL SJ3 TKLEXT TKLEXT2 NICKIP ESVID MLOCK "
                             "EXTSWHOIS",
                             "PROTOCTL EAUTH=services.test SID=0SV",
                             "SERVER services.test 1 :Test services",
                         }));
    // The burst follows the hub's SERVER line; the bot's UID was assigned.
    std::string uid = user_uid(bot);
    // Every UID we hand out begins with our SID.
    ASSERT_EQ(uid.substr(0, 3), "0SV");
    // Our burst is only the bot's UID and EOS, because at burst time the bot has joined no
    // channel.
    EXPECT_EQ(burst, (std::vector<std::string>{
                         ":0SV UID ChanServ 1 1700000000 ChanServ services.test " + uid +
                             " 0 +ioSr * * * :Channel Services",
                         ":0SV EOS",
                     }));
    const link_caps& caps = link_capabilities();
    // 6100 is the number after the U in the SERVER description "U6100-Fhn6OoE-0AA".
    EXPECT_EQ(caps.version, 6100);   // from the SERVER line's "U6100-..."
    EXPECT_TRUE(caps.has(FEATURE_SERVER_MODE_LOCK));
    EXPECT_TRUE(caps.has(FEATURE_SASL));
    EXPECT_TRUE(caps.has(FEATURE_REGISTERED_UMODE));
    EXPECT_TRUE(caps.has(FEATURE_REGISTERED_CMODE));
    EXPECT_EQ(caps.channel_mode('o').prefix, '@');
    EXPECT_EQ(caps.channel_mode('q').kind, mode_kind::prefix);
    EXPECT_EQ(caps.channel_mode('f').kind, mode_kind::param);
    EXPECT_EQ(caps.channel_mode('l').kind, mode_kind::param_when_set);
    EXPECT_EQ(caps.channel_mode('I').kind, mode_kind::list);
    // Meanings are mapped to the hub's letters: registered_only to R in CHANMODES and service to S
    // in USERMODES.
    EXPECT_EQ(caps.letter_of(mode_meaning::registered_only), 'R');
    EXPECT_EQ(caps.user_letter_of(umode_meaning::service), 'S');
    // The hub and its burst: the ban entry of the SJOIN, the members, the
    // hidden host, the end of burst.
    irc_server* hub = find_server("hub.test");
    ASSERT_NE(hub, nullptr);
    // The SID comes from PROTOCTL SID=0AA. The description is the SERVER text after its version
    // word.
    EXPECT_EQ(hub->sid, "0AA");
    EXPECT_EQ(hub->description, "Test hub");
    EXPECT_EQ(member_modes("alice"), MEMBER_OP);
    EXPECT_EQ(member_modes("bob"), MEMBER_VOICE);
    // Only the & entry counts as a ban, so the " and ' entries leave the count at 1.
    ASSERT_EQ(chan->bans.size(), 1u);
    EXPECT_EQ(chan->bans.front().mask, "*!*@banned.example");
    // alice's UID has +i without +x, so no host is hidden. dave, with +x, shows the cloak instead.
    EXPECT_EQ(alice->fake_host(), "");
    // The UID's address field is decoded into address, and ip_format renders it as text.
    EXPECT_EQ(std::string(ip_format(alice->address)), "127.0.0.1");
}

// One intent with the lines the module writes; {"unsupported"} for one it
// cannot carry.
struct intent_row {
    // Label printed with each failed expectation.
    const char* what;
    // Performs the intent on the fixture. Rows that act through a hook or helper (join, channel
    // mode, topic, numeric, ping, nick change) return sent themselves.
    std::function<intent_result(UnrealTest&)> send;
    // {"unsupported"} expects that result and no output. An empty list expects refused and no
    // output. Any other list is compared with the capture, and the result is not checked.
    std::vector<std::string> lines;
};

TEST_F(UnrealTest, EveryIntentHasItsLinesOrSaysUnsupported)
{
    auto user = [](const char* nick) { return find_user(nick); };
    // The bot's UID, the source of every line the bot itself sends.
    std::string cs = user_uid(bot);
    const std::vector<intent_row> rows = {
        {"quit", [&](UnrealTest& t) { return protocol().quit(t.bot, "bye"); }, {":" + cs + " QUIT :bye"}},
        {"kill by bot", [&](UnrealTest& t) { return protocol().kill(t.bot, user("bob"), "spam"); },
         {":" + cs + " KILL 0AAAAAAAB :spam"}},
        {"kill by server", [&](UnrealTest&) { return protocol().kill(nullptr, user("bob"), "spam"); },
         {":0SV KILL 0AAAAAAAB :spam"}},
        {"force nick", [&](UnrealTest& t) { return protocol().force_nick(t.bot, user("bob"), "Guest1"); },
         {":0SV SVSNICK 0AAAAAAAB Guest1 1700000000"}},
        {"login", [&](UnrealTest&) { return protocol().account_login(user("bob"), "bobby", "AAAAAB"); },
         {":0SV SVSLOGIN * 0AAAAAAAB bobby"}},
        {"login without a name", [&](UnrealTest&) { return protocol().account_login(user("bob"), "", "AAAAAB"); },
         {"unsupported"}},
        {"logout", [&](UnrealTest&) { return protocol().account_logout(user("bob")); },
         {":0SV SVSLOGIN * 0AAAAAAAB 0"}},
        {"registered nick", [&](UnrealTest&) { return protocol().registered_nick(user("bob"), true); },
         {":0SV SVS2MODE 0AAAAAAAB +r"}},
        {"registered nick off", [&](UnrealTest&) { return protocol().registered_nick(user("bob"), false); },
         {":0SV SVS2MODE 0AAAAAAAB -r"}},
        {"join of an existing channel",
         [&](UnrealTest& t) { return protocol().join(find_member(t.chan, t.bot), false); },
         {":0SV SJOIN 900 #chan + :@" + cs}},
        {"join of a new channel",
         [&](UnrealTest& t) {
             // The input says "+ntk key" but the expected SJOIN says "+tnk key", so the module
             // writes modes in its own order. The channel's ban follows the members as an & entry.
             irc_channel* c = channel_create_or_merge("#new", 1600000000, "+ntk key", "*!*@x.example");
             add_member(t.bot, c, MEMBER_OP);   // the join hook sends it
             return intent_result::sent;
         },
         {":0SV SJOIN 1600000000 #new +tnk key :@" + cs + " &*!*@x.example"}},
        {"part", [&](UnrealTest& t) { return protocol().part(t.bot, "#chan", "later"); },
         {":" + cs + " PART #chan :later"}},
        {"kick", [&](UnrealTest& t) { return protocol().kick(t.bot, user("bob"), t.chan, "out"); },
         {":" + cs + " KICK #chan 0AAAAAAAB :out"}},
        {"kick by server", [&](UnrealTest& t) { return protocol().kick(nullptr, user("bob"), t.chan, "out"); },
         {":0SV KICK #chan 0AAAAAAAB :out"}},
        {"invite", [&](UnrealTest& t) { return protocol().invite(t.bot, user("bob"), t.chan); },
         {":" + cs + " INVITE 0AAAAAAAB #chan"}},
        {"channel mode",
         [&](UnrealTest& t) {
             // add holds the plain mode bits and the member changes carry their own targets, so
             // the result is "+mo" followed by bob's UID as o's parameter.
             mode_change c;
             c.add = MODE_MODERATED;
             c.add_member_change(find_member(t.chan, user("bob")), MCP_OP);
             announce_channel_modes(t.bot, t.chan, c);
             return intent_result::sent;
         },
         {":" + cs + " MODE #chan +mo 0AAAAAAAB"}},
        // A server's change ends in the channel's timestamp, so that a
        // last numeric parameter is not taken for one.
        {"channel mode by server", [&](UnrealTest& t) { return protocol().channel_mode(nullptr, t.chan, "+l 10"); },
         {":0SV MODE #chan +l 10 900"}},
        {"topic",
         [&](UnrealTest& t) {
             // The last argument set to true makes the change go out. The TOPIC line carries the
             // setter's nick and a timestamp before the text.
             set_topic(t.chan, t.bot, "hello", true);
             return intent_result::sent;
         },
         {":" + cs + " TOPIC #chan ChanServ 1700000000 :hello"}},
        {"topic query", [&](UnrealTest& t) { return protocol().topic_query(t.bot, "#chan"); }, {"unsupported"}},
        {"mode lock", [&](UnrealTest& t) { return protocol().mode_lock(t.chan, "+nt-k"); },
         {":0SV MLOCK 900 #chan :ntk"}},
        {"mode lock cleared", [&](UnrealTest& t) { return protocol().mode_lock(t.chan, ""); },
         {":0SV MLOCK 900 #chan :"}},
        {"privmsg", [&](UnrealTest&) { return protocol().privmsg("ChanServ", "bob", "hi"); },
         {":" + cs + " PRIVMSG 0AAAAAAAB :hi"}},
        {"notice to channel", [&](UnrealTest&) { return protocol().notice("ChanServ", "#chan", "hi"); },
         {":" + cs + " NOTICE #chan :hi"}},
        {"notice from the server", [&](UnrealTest&) { return protocol().notice("services.test", "bob", "hi"); },
         {":0SV NOTICE 0AAAAAAAB :hi"}},
        {"numeric",
         [&](UnrealTest&) {
             // The target nick is written as bob's UID, and the source is our SID.
             emit_numeric("bob", 401, "%s :No such nick", "x");
             return intent_result::sent;
         },
         {":0SV 401 0AAAAAAAB x :No such nick"}},
        {"gline",
         [&](UnrealTest&) { return protocol().server_ban_add({{}, "*@bad.host", "Oper", 1000, 4600, "go away"}); },
         {":0SV TKL + G * bad.host Oper 4600 1000 :go away"}},
        {"permanent gline",
         [&](UnrealTest&) { return protocol().server_ban_add({{}, "x@bad.host", "Oper", 1000, 0, "go away"}); },
         {":0SV TKL + G x bad.host Oper 0 1000 :go away"}},
        {"targeted gline",
         [&](UnrealTest&) {
             // A ban meant for one named server is unsupported. In the rows around it, the mask is
             // split at @ into user and host, and the fifth field is written before the fourth.
             // For example, {..., 1000, 4600, ...} gives "4600 1000", and the permanent ban's 0
             // comes first as "0 1000".
             return protocol().server_ban_add({"hub.test", "*@bad.host", "Oper", 1000, 4600, "go away"});
         },
         {"unsupported"}},
        {"gline with a bad mask",
         [&](UnrealTest&) { return protocol().server_ban_add({{}, "bad.host", "Oper", 1000, 4600, "go away"}); }, {}},
        {"gline removal", [&](UnrealTest&) { return protocol().server_ban_remove("*@bad.host"); },
         {":0SV TKL - G * bad.host services.test"}},
        {"stats", [&](UnrealTest& t) { return protocol().stats_query(t.bot, 'u', find_server("hub.test")); },
         {":" + cs + " STATS u 0AA"}},
        {"jupe",
         [&](UnrealTest&) {
             // A server added below ours with SID 9JQ. Its SID line shows hop 2 where add_server
             // was given 1, and its own EOS follows at once.
             irc_server* j = add_server(services_server, "jupe2.test", 1, current_time, current_time, "Juped");
             set_server_sid(j, "9JQ");
             return protocol().introduce_server(j);
         },
         {":0SV SID jupe2.test 2 9JQ :Juped", ":9JQ EOS"}},
        {"squit jupe",
         [&](UnrealTest&) {
             // SQUIT names the server rather than its SID 9JP.
             irc_server* j = add_server(services_server, "jupe.test", 1, current_time, current_time, "Juped");
             set_server_sid(j, "9JP");
             return protocol().squit(j, "gone");
         },
         {":0SV SQUIT jupe.test :gone"}},
        {"ping",
         [&](UnrealTest&) {
             // ping() gives no result to check. The PING names our server and then the hub.
             protocol().ping();
             return intent_result::sent;
         },
         {":0SV PING services.test :hub.test"}},
        {"operator raw", [&](UnrealTest&) { return protocol().operator_raw("WALLOPS :x"); }, {"WALLOPS :x"}},
        {"nick change",
         [&](UnrealTest& t) {
             // Comes last because rows share state, and earlier rows still address the bot as
             // "ChanServ".
             change_nick(t.bot, "ChanServ2", false);
             return intent_result::sent;
         },
         {":" + cs + " NICK ChanServ2 1700000000"}},
    };
    for (const intent_row& row : rows) {
        // Empties the capture so that each row sees only its own lines.
        cap.take();
        intent_result r = row.send(*this);
        if (row.lines == std::vector<std::string>{"unsupported"}) {
            EXPECT_EQ(r, intent_result::unsupported) << row.what;
            EXPECT_TRUE(cap.take().empty()) << row.what;
        } else if (row.lines.empty()) {
            EXPECT_EQ(r, intent_result::refused) << row.what;
            EXPECT_TRUE(cap.take().empty()) << row.what;
        } else {
            // For rows that write lines, only the lines are compared.
            EXPECT_EQ(cap.take(), row.lines) << row.what;
        }
    }
}

struct effect_row {
    // Parsed in order against shared state, so later rows depend on earlier ones: carol and dave
    // are introduced before they join, and alice is renamed before the topic row.
    const char* line;
    // Checked right after its own line has been parsed.
    std::function<bool()> holds;
};

TEST_F(UnrealTest, IncomingLinesChangeTheState)
{
    // 0 is a member without op or voice, and -1 is no member at all.
    auto m = [this](const char* nick) { return member_modes(nick); };
    // SJOIN timestamps decide whose modes count against #chan's 900. At 950 the incoming modes and
    // entries are dropped. At 800 the channel takes timestamp 800 and the +m. A server's MODE ends
    // in a timestamp: "+l 7 800" matches and applies, while "+i 950" no longer matches 800 and
    // changes nothing.
    const std::vector<effect_row> rows = {
        // A user with a virtual host, an IPv6 address and an account.
        {":0AA UID carol 0 1002 carol c.example 0AAAAAAAC carolacct +ix vhost.example cloak.example "
         "IAENuAAAAAAAAAAAAAAAAQ== :Carol",
         [] {
             // carol's UID gives account carolacct, modes +ix and vhost.example in the virtual
             // host field, so the fake host is the vhost rather than the cloak.
             irc_user* c = find_user("carol");
             return c && find_user_by_uid("0AAAAAAAC") == c && c->fake_host() == "vhost.example" &&
                    std::string(ip_format(c->address)) == "2001:db8::1";
         }},
        // Hidden (+x) without a virtual host: the cloak is shown.
        {":0AA UID dave 0 1003 dave d.example 0AAAAAAAD 0 +x * cloak.example * :Dave",
         [] { return find_user("dave") && find_user("dave")->fake_host() == "cloak.example"; }},
        {":0AA SJOIN 900 #chan :0AAAAAAAC", [&] { return m("carol") == 0; }},
        // Owner and admin symbols carry no op or voice of their own.
        {":0AA SJOIN 900 #chan :*~0AAAAAAAD", [&] { return m("dave") == 0; }},
        // A younger channel's statuses and list entries do not count.
        {":0AA SJOIN 950 #chan +i :@0AAAAAAAD &*!*@young.example",
         [&] { return m("dave") == 0 && find_channel("#chan")->bans.size() == 1 &&
                      !(find_channel("#chan")->modes & MODE_INVITEONLY); }},
        // An older one takes over.
        {":0AA SJOIN 800 #chan +m :<1700000000,alice>&*!*@old.example",
         [] { return find_channel("#chan")->timestamp == 800 && (find_channel("#chan")->modes & MODE_MODERATED); }},
        {":0AAAAAAAA NICK alice2 1100", [] { return find_user("alice2") && find_user_by_uid("0AAAAAAAA"); }},
        {":0AAAAAAAA MODE #chan -v+l 0AAAAAAAB 5",
         [&] { return m("bob") == 0 && find_channel("#chan")->limit == 5; }},
        // From a server the last word is the channel's timestamp.
        {":0AA MODE #chan +l 7 800", [] { return find_channel("#chan")->limit == 7; }},
        {":0AA MODE #chan +i 950", [] { return !(find_channel("#chan")->modes & MODE_INVITEONLY); }},
        {":0AA MODE #chan +nt  800", [] { return find_channel("#chan")->timestamp == 800; }},
        {":0AAAAAAAA TOPIC #chan alice2!alice@alice.example 1100 :new topic",
         [] { return find_channel("#chan")->topic == "new topic"; }},
        {"TOPIC #chan someone!x@y 1090 :burst topic",
         [] { return find_channel("#chan")->topic == "burst topic" && find_channel("#chan")->topic_setter == "someone"; }},
        {":0AAAAAAAC UMODE2 +o", [] { return (find_user("carol")->modes & UMODE_OPER) != 0; }},
        {":0AA SVS2MODE 0AAAAAAAC -o", [] { return !(find_user("carol")->modes & UMODE_OPER); }},
        {":0AAAAAAAC SETHOST other.example", [] { return find_user("carol")->fake_host() == "other.example"; }},
        {":0AA CHGHOST 0AAAAAAAC third.example", [] { return find_user("carol")->fake_host() == "third.example"; }},
        {":0AAAAAAAC SETIDENT cid", [] { return find_user("carol")->ident() == "cid"; }},
        {":0AA CHGIDENT 0AAAAAAAC cid2", [] { return find_user("carol")->ident() == "cid2"; }},
        {":0AAAAAAAC SETNAME :Carol C", [] { return find_user("carol")->description() == "Carol C"; }},
        {":0AA CHGNAME 0AAAAAAAC :Carol D",
         [] {
             // CHGNAME changes only the description; the ident and host set by the rows before it
             // are kept.
             irc_user* c = find_user("carol");
             return c->description() == "Carol D" && c->ident() == "cid2" && c->fake_host() == "third.example";
         }},
        {":0AA MD client 0AAAAAAAC account :carolacct", [] { return true; }},
        {":0AA MD client 0AAAAAAAC certfp :3f9f2519fba1fba9692739ee0d21f7c18b9f43c64bb1602a85e842773ee24e9a",
         [] { return true; }},
        {":0AAAAAAAC PART #chan :bye", [&] { return m("carol") == -1; }},
        {":0AAAAAAAA KICK #chan 0AAAAAAAD :out", [&] { return m("dave") == -1; }},
        {":0AAAAAAAB QUIT :bye", [] { return find_user("bob") == nullptr && !find_user_by_uid("0AAAAAAAB"); }},
        {":0AA SID leaf.test 2 0AB :Leaf", [] { return find_server_by_sid("0AB") == find_server("leaf.test"); }},
        {":0AB UID erin 0 1004 erin e.example 0ABAAAAAA 0 + * * * :Erin",
         [] { return find_user("erin") && find_user("erin")->server == find_server("leaf.test"); }},
        {":0AB EOS", [] { return true; }},
        {":0AAAAAAAA KILL 0ABAAAAAA :bye", [] { return !find_user("erin"); }},
        {"SQUIT leaf.test :split", [] { return !find_server("leaf.test"); }},
        // What changes nothing is accepted quietly.
        {":0AA TKL + G * gl.example oper 1700003600 1700000000 :no reason", [] { return true; }},
        {":0AA SMOD :L:sasl:5.2.1", [] { return true; }},
    };
    for (const effect_row& row : rows) {
        // Every line must be accepted and its check must hold; a failure prints the line.
        EXPECT_EQ(parse(row.line), 1) << row.line;
        EXPECT_TRUE(row.holds()) << row.line;
    }
    // The certificate fingerprint and the accounts reached their handlers.
}

TEST_F(UnrealTest, AccountsAndFingerprintsReachTheirHandlers)
{
    // The handlers are lambdas without captures, so they reach the list through a static, which is
    // cleared because a static outlives one run of the test.
    static std::vector<std::string> seen;
    seen.clear();
    on_account_stamp([](irc_user* u, std::string_view stamp) { seen.push_back(std::string(u->nick()) + "=" + std::string(stamp)); });
    set_certfp_handler([](irc_user* u, std::string_view fp) { seen.push_back(std::string(u->nick()) + ":" + std::string(fp)); });
    // carol's account arrives in the UID's account field.
    ASSERT_EQ(parse(":0AA UID carol 0 1002 carol c.example 0AAAAAAAC carolacct +i * * * :Carol"), 1);
    // dave's account field is 0, so no stamp is recorded until the MD line that follows.
    ASSERT_EQ(parse(":0AA UID dave 0 1002 dave d.example 0AAAAAAAD 0 +i * * * :Dave"), 1);
    ASSERT_EQ(parse(":0AA MD client 0AAAAAAAD account :daveacct"), 1);
    // The fingerprint arrives in upper case and reaches the handler in lower case.
    ASSERT_EQ(parse(":0AA MD client 0AAAAAAAD certfp :3F9F2519FBA1FBA9692739EE0D21F7C18B9F43C6"), 1);
    // A hub's SVSLOGIN also stamps the account, here alice=aliceacct.
    ASSERT_EQ(parse(":0AA SVSLOGIN * 0AAAAAAAA aliceacct"), 1);
    // Our own users' logins are ours alone.
    ASSERT_EQ(parse(":0AA MD client " + user_uid(bot) + " account :x"), 1);
    // The entries appear in the order the lines were parsed, and the bot's MD line adds none.
    EXPECT_EQ(seen, (std::vector<std::string>{"carol=carolacct", "dave=daveacct",
                                              "dave:3f9f2519fba1fba9692739ee0d21f7c18b9f43c6", "alice=aliceacct"}));
    // Removes the certfp handler before later tests run.
    set_certfp_handler(nullptr);
}

TEST_F(UnrealTest, PingsAreAnsweredAndPongsCounted)
{
    // A PING without a source is answered from our SID, naming us and then the server that asked.
    EXPECT_EQ(parse("PING :hub.test"), 1);
    EXPECT_EQ(cap.take(), std::vector<std::string>{":0SV PONG services.test :hub.test"});
    // For another server: not ours to answer.
    EXPECT_EQ(parse(":0AA PING hub.test :leaf.test"), 1);
    EXPECT_TRUE(cap.take().empty());
    // A PONG writes nothing and is accepted.
    EXPECT_EQ(parse(":hub.test PONG hub.test :services.test"), 1);
}

// The hub relays a client's SASL exchange from its own name; the answers go
// back to it, with the login before the success.
TEST_F(UnrealTest, SaslIsRelayedBothWays)
{
    // Reached through a static for the same reason as in the accounts test: the handler has no
    // captures.
    static std::vector<sasl_message> got;
    got.clear();
    // Answers S with a "+" continuation. Answers C with a login and then a success, so the
    // SVSLOGIN is written before "D S".
    set_sasl_handler([](const sasl_message& m) {
        got.push_back(m);
        // The object that sends answers back to the hub. It exists while the link is up and is
        // gone once the link closes.
        sasl_relay* relay = current_sasl_relay();
        if (m.type == 'S')
            relay->sasl_data(m.server, m.client, "+");
        else if (m.type == 'C') {
            relay->sasl_login(m.server, m.client, "dave");
            relay->sasl_done(m.server, m.client, true);
        }
    });
    // H carries the client's two address fields. The handler writes nothing for it.
    EXPECT_EQ(parse(":hub.test SASL services.test 0AAUQRU06 H 127.0.0.2 127.0.0.2"), 1);
    EXPECT_EQ(parse(":hub.test SASL services.test 0AAUQRU06 S PLAIN"), 1);
    EXPECT_EQ(parse(":hub.test SASL services.test 0AAUQRU06 C ZGF2ZQBkYXZlAHNlY3JldA=="), 1);
    // The source is the hub's SID, yet the answer goes to hub.test by name.
    EXPECT_EQ(parse(":0AA SASL services.test 0AA2XT407 S EXTERNAL 3f9f25"), 1);
    // A "*" target is still delivered, and the handler writes nothing for D.
    EXPECT_EQ(parse(":hub.test SASL * 0AA2XT407 D A"), 1);
    // For another services server: not ours.
    EXPECT_EQ(parse(":hub.test SASL other.test 0AA2XT408 S PLAIN"), 1);
    EXPECT_EQ(cap.take(), (std::vector<std::string>{
                              ":0SV SASL hub.test 0AAUQRU06 C +",
                              ":0SV SVSLOGIN hub.test 0AAUQRU06 dave",
                              ":0SV SASL hub.test 0AAUQRU06 D S",
                              ":0SV SASL hub.test 0AA2XT407 C +",
                          }));
    // H, S, C, S and D arrive; the exchange for other.test is not delivered.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, 'H');
    EXPECT_EQ(got[0].data, (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
    EXPECT_EQ(got[3].server, "hub.test");   // named by SID, answered by name
    EXPECT_EQ(got[3].data, (std::vector<std::string>{"EXTERNAL", "3f9f25"}));
    EXPECT_EQ(got[4].type, 'D');
    // The relay can also be used outside the handler. Mechanisms go out as M, and a failed end
    // goes out as "D F".
    current_sasl_relay()->sasl_mechanisms("hub.test", "0AA2XT409", "PLAIN,EXTERNAL");
    current_sasl_relay()->sasl_done("hub.test", "0AA2XT409", false);
    EXPECT_EQ(cap.take(), (std::vector<std::string>{":0SV SASL hub.test 0AA2XT409 M PLAIN,EXTERNAL",
                                                    ":0SV SASL hub.test 0AA2XT409 D F"}));
    // Closing the link drops the relay.
    protocol().link_closed();
    EXPECT_EQ(current_sasl_relay(), nullptr);
}

// A new link: the mechanisms go out in the burst, our members and bans in
// the channels' SJOIN lines.
TEST_F(UnrealTest, RelinkBurstsChannelsAndMechanisms)
{
    // Removes the hub, so the handshake below links afresh while the bot and our channels remain.
    delete_server(find_server("hub.test"), false, "relink");
    // #kept exists only on our side, with +ntl 20 and a ban, so the new burst must carry it.
    irc_channel* c = channel_create_or_merge("#kept", 1600000000, "+ntl 20", "*!*@a.example");
    add_member(bot, c, MEMBER_OP);
    // Set before the handshake, so the mechanisms are part of the burst.
    set_sasl_mechanisms("PLAIN,EXTERNAL");
    protocol().handshake("linkpass");
    cap.take();
    // These lines' results are not checked here; only the burst is.
    for (const char* line : unreal_link)
        parse(line);
    std::string cs = user_uid(bot);
    std::vector<std::string> lines = cap.take();
    // The four lines are at least the bot's UID, an SJOIN, the mechanism list and EOS.
    ASSERT_GE(lines.size(), 4u);
    // 18 characters cover ":0SV UID ChanServ " (4 for ":0SV", 4 for " UID", 9 for " ChanServ" and
    // 1 more for the space), so the line's UID and timestamp are left out of the check.
    EXPECT_EQ(lines[0].substr(0, 18), ":0SV UID ChanServ ");
    // The SJOIN's place in the burst is not fixed, so it is searched for. Its modes are in the
    // module's order, "+tnl 20", with the bot as op and the ban as an & entry.
    EXPECT_NE(std::find(lines.begin(), lines.end(), ":0SV SJOIN 1600000000 #kept +tnl 20 :@" + cs + " &*!*@a.example"),
              lines.end());
    // The mechanism list is the line just before EOS.
    EXPECT_EQ(lines[lines.size() - 2], ":0SV MD client services.test saslmechlist :PLAIN,EXTERNAL");
    EXPECT_EQ(lines.back(), ":0SV EOS");
}

// The link is refused when the hub gave no id, or ours.
TEST_F(UnrealTest, AHubWithoutServerIdIsRefused)
{
    // Removes the hub so that a new SERVER line is the first one seen for the link.
    delete_server(find_server("hub.test"), false, "relink");
    protocol().handshake("linkpass");
    cap.take();
    EXPECT_EQ(parse("PASS :linkpass"), 1);
    EXPECT_EQ(parse("PROTOCTL NOQUIT NICKv2"), 1);
    // The PROTOCTL lines gave no SID=, so the SERVER line is accepted as a line but no server is
    // created.
    EXPECT_EQ(parse("SERVER hub2.test 1 :Hub"), 1);
    EXPECT_EQ(find_server("hub2.test"), nullptr);
    // Our own id is no better.
    protocol().handshake("linkpass");
    // SID=0SV is our own id, so SERVER is again accepted without creating a server.
    EXPECT_EQ(parse("PROTOCTL SID=0SV"), 1);
    EXPECT_EQ(parse("SERVER hub2.test 1 :Hub"), 1);
    EXPECT_EQ(find_server("hub2.test"), nullptr);
}

} // namespace
