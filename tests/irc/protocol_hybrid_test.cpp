// The ircd-hybrid module on loopback: every intent with its line (or
// "unsupported"), incoming lines with their effect on the network state
// (the channel timestamp rules of SJOIN among them), the handshake and its
// refusals, and the recorded link of a real ircd-hybrid 8.2.43 replayed.
#include <gtest/gtest.h>

#include <fstream>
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

// What a real ircd-hybrid 8.2.43 sends before its users.
const char* const hub_handshake[] = {
    "PASS hubpass",
    "CAPAB :MLOCK KNOCK KLN TBURST RESYNC ENCAP UNKLN DLN UNDLN RHOST CLUSTER EOB HOP",
    "SERVER hub.test 1 0HB + :Test hub",
    ":0HB SVINFO 6 6 0 :1700000000",
};

// Filled by record_login whenever an account is stamped on a user. SetUp clears it, and
// IncomingLinesChangeTheState reads it in order.
std::vector<std::pair<std::string, std::string>> logins;

void record_login(irc_user* user, std::string_view account)
{
    // Both the nick and the account are copied into owned strings, so an entry remains valid after
    // the user is gone.
    logins.emplace_back(std::string(user->nick()), std::string(account));
}

class HybridTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion inside a called function returns only from that function, so SetUp
        // checks HasFatalFailure and stops here before touching a half-built network.
        start_uid_services("hybrid", "0VS");
        if (HasFatalFailure())
            return;
        // The hook is registered before logins is cleared, and both happen before the burst. This
        // way bob's login from his UID line is the first entry.
        on_account_stamp(record_login);
        logins.clear();
        // The bot is created before the handshake, so it is already known when our burst goes out.
        bot = create_service_bot("ChanServ", nullptr, "Channel Services");
        cap.take();
        protocol().handshake("linkpass");
        handshake_lines = cap.take();
        // The burst is written only once the hub's SVINFO has been parsed. burst_lines therefore
        // holds exactly our UID and EOB lines.
        for (const char* l : hub_handshake)
            ASSERT_EQ(parse_line(l, false), 1) << l;
        burst_lines = cap.take();
        // bob's UID carries cloak.example and the account bobacct, while alice's carries "*" in
        // that place. Only bob therefore appears in logins.
        for (const char* l : {
                 ":0HB UID alice 1 1000 +i alice alice.example alice.example 127.0.0.1 0HBAAAAAA * :Alice",
                 ":0HB UID bob 1 1001 +i bob cloak.example bob.example 127.0.0.2 0HBAAAAAB bobacct :Bob",
                 ":0HB SJOIN 900 #chan +nt :@0HBAAAAAA +0HBAAAAAB",
                 ":0HB EOB",
             })
            ASSERT_EQ(parse_line(l, false), 1) << l;
        chan = find_channel("#chan");
        ASSERT_NE(chan, nullptr);
        // The bot joins #chan as op only after the hub's SJOIN has created the channel.
        add_member(bot, chan, MEMBER_OP);
        alice = find_user("alice");
        bob = find_user("bob");
        ASSERT_TRUE(alice && bob);
        // Everything captured during SetUp is discarded, so each test sees only the lines it
        // causes itself.
        cap.take();
    }

    void TearDown() override { stop_uid_services(); }

    // The lines with our bot's id in place of "0VSAAAAAA" (ids are given
    // out by a counter of the process).
    std::vector<std::string> with_bot_id(std::vector<std::string> lines) const
    {
        // Each occurrence of "0VSAAAAAA" is replaced by the bot's real id. The search resumes one
        // position past the start of each replacement, so the text just inserted is not matched
        // again at the same spot.
        for (std::string& l : lines)
            for (std::size_t at = l.find("0VSAAAAAA"); at != std::string::npos; at = l.find("0VSAAAAAA", at + 1))
                l.replace(at, 9, user_uid(bot));
        return lines;
    }

    int member_modes(const char* channel, const char* nick)
    {
        // Returns -1 when the nick is not a member, otherwise the status bits, where 0 means a
        // plain member.
        chan_member* m = find_member(find_channel(channel), find_user(nick));
        return m ? static_cast<int>(m->modes) : -1;
    }

    emit_capture cap;
    std::vector<std::string> handshake_lines, burst_lines;
    irc_user* bot = nullptr;
    irc_user* alice = nullptr;
    irc_user* bob = nullptr;
    irc_channel* chan = nullptr;
};

TEST_F(HybridTest, HandshakeThenBurstOnTheUplinksSvinfo)
{
    EXPECT_EQ(handshake_lines, (std::vector<std::string>{
                                   "PASS linkpass TS 6 0VS",
                                   "CAPAB :ENCAP EOB HOP KLN UNKLN TBURST MLOCK RHOST KNOCK",
                                   "SERVER services.test 1 0VS + :Test services",
                                   "SVINFO 6 6 0 :1700000000",
                               }));
    EXPECT_EQ(burst_lines, with_bot_id({
                               ":0VS UID ChanServ 1 1700000000 +io ChanServ services.test services.test 0 0VSAAAAAA "
                               "* :Channel Services",
                               ":0VS EOB",
                           }));
    // The hub's CAPAB named MLOCK, and EOB is present, but nothing in its handshake brings SASL.
    // So no relay exists.
    const link_caps& caps = link_capabilities();
    EXPECT_EQ(caps.ids, id_scheme::uids);
    EXPECT_TRUE(caps.has(FEATURE_SERVER_MODE_LOCK));   // the hub offered MLOCK
    EXPECT_TRUE(caps.has(FEATURE_ACCOUNT_NAMES));
    EXPECT_FALSE(caps.has(FEATURE_SASL));
    EXPECT_EQ(current_sasl_relay(), nullptr);
    EXPECT_EQ(find_server_by_sid("0HB"), find_server("hub.test"));
    // Our own server must now hang below the hub that linked.
    EXPECT_EQ(services_server->uplink, find_server("hub.test"));
}

TEST_F(HybridTest, EveryIntentHasItsLinesOrSaysUnsupported)
{
    struct row {
        const char* what;
        std::function<intent_result()> send;
        std::vector<std::string> lines;   // {"unsupported"}: refused as such
    };
    // Several rows share the same channel and reuse state from earlier rows. "topic by server"
    // repeats the "hello" set by the "topic" row, and "squit jupe" removes the jupe2.test made by
    // the "jupe" row.
    irc_channel* c = chan;
    // The kill reason is prefixed with "services.test" whether the bot or the server kills.
    // SVSNICK and SVSACCOUNT carry bob's timestamp 1001. An empty account name is refused, and a
    // logout sends "*". The gline row's 3600 equals 4600 minus 1000. "gline without a host"
    // expects no lines but is not marked unsupported, so its verdict is not checked.
    const std::vector<row> rows = {
        {"quit", [&] { return protocol().quit(bot, "bye"); }, {":0VSAAAAAA QUIT :bye"}},
        {"kill by bot", [&] { return protocol().kill(bot, bob, "spam"); },
         {":0VSAAAAAA KILL 0HBAAAAAB :services.test (spam)"}},
        {"kill by server", [&] { return protocol().kill(nullptr, bob, "spam"); },
         {":0VS KILL 0HBAAAAAB :services.test (spam)"}},
        {"force nick", [&] { return protocol().force_nick(bot, bob, "Guest1"); },
         {":0VS SVSNICK 0HBAAAAAB 1001 Guest1 1700000000"}},
        {"login", [&] { return protocol().account_login(bob, "bobby", "AAAAAB"); },
         {":0VS SVSACCOUNT 0HBAAAAAB 1001 bobby"}},
        {"login without a name", [&] { return protocol().account_login(bob, "", "AAAAAB"); }, {"unsupported"}},
        {"logout", [&] { return protocol().account_logout(bob); }, {":0VS SVSACCOUNT 0HBAAAAAB 1001 *"}},
        {"registered nick", [&] { return protocol().registered_nick(bob, true); },
         {":0VS SVSMODE 0HBAAAAAB 1001 +r"}},
        {"nick released", [&] { return protocol().registered_nick(bob, false); },
         {":0VS SVSMODE 0HBAAAAAB 1001 -r"}},
        {"join", [&] { return protocol().join(find_member(c, bot), false); }, {":0VS SJOIN 900 #chan + :@0VSAAAAAA"}},
        {"part", [&] { return protocol().part(bot, "#chan", "later"); }, {":0VSAAAAAA PART #chan :later"}},
        {"kick", [&] { return protocol().kick(bot, bob, c, "out"); }, {":0VSAAAAAA KICK #chan 0HBAAAAAB :out"}},
        {"kick by server", [&] { return protocol().kick(nullptr, bob, c, "out"); }, {":0VS KICK #chan 0HBAAAAAB :out"}},
        {"invite", [&] { return protocol().invite(bot, bob, c); }, {":0VSAAAAAA INVITE 0HBAAAAAB #chan 900"}},
        {"channel mode",
         [&] {
             // One change adds +m and gives bob op. It is written as TMODE with the channel
             // timestamp 900 before the channel name.
             mode_change m;
             m.add = MODE_MODERATED;
             m.add_member_change(find_member(c, bob), MCP_OP);
             announce_channel_modes(bot, c, m);
             // The row reports "sent" itself, so only the captured lines are compared.
             return intent_result::sent;
         },
         {":0VSAAAAAA TMODE 900 #chan +mo 0HBAAAAAB"}},
        {"topic",
         [&] {
             set_topic(c, bot, "hello", true);
             return intent_result::sent;
         },
         {":0VSAAAAAA TOPIC #chan :hello"}},
        {"topic by server", [&] { return protocol().topic(nullptr, c); }, {":0VS TOPIC #chan :hello"}},
        {"topic query", [&] { return protocol().topic_query(bot, "#chan"); }, {"unsupported"}},
        {"mode lock", [&] { return protocol().mode_lock(c, "+nt-k"); }, {":0VS MLOCK 900 #chan 1700000000 :ntk"}},
        {"privmsg", [&] { return protocol().privmsg("ChanServ", "bob", "hi"); }, {":0VSAAAAAA PRIVMSG 0HBAAAAAB :hi"}},
        {"notice to channel", [&] { return protocol().notice("ChanServ", "#chan", "hi"); },
         {":0VSAAAAAA NOTICE #chan :hi"}},
        {"notice from the server", [&] { return protocol().notice("services.test", "bob", "hi"); },
         {":0VS NOTICE 0HBAAAAAB :hi"}},
        {"numeric",
         [&] {
             // Unlike the InspIRCd module, this sends a plain numeric from our SID to bob's UID,
             // with no NUM wrapper.
             emit_numeric("bob", 401, "%s :No such nick", "x");
             return intent_result::sent;
         },
         {":0VS 401 0HBAAAAAB x :No such nick"}},
        {"gline", [&] { return protocol().server_ban_add({{}, "*@bad.host", "Oper", 1000, 4600, "go away"}); },
         {":0VS KLINE * 3600 * bad.host :go away"}},
        {"permanent gline on one server",
         [&] { return protocol().server_ban_add({"hub.test", "joe@bad.host", "Oper", 1000, 0, "go away"}); },
         {":0VS KLINE hub.test 0 joe bad.host :go away"}},
        {"gline without a host", [&] { return protocol().server_ban_add({{}, "joe@", "Oper", 1000, 0, "x"}); },
         {}},
        {"gline removal", [&] { return protocol().server_ban_remove("*@bad.host"); },
         {":0VS UNKLINE * * bad.host"}},
        {"jupe",
         [&] {
             // The jupe is added under our own server. It is introduced with SID and then its own
             // EOB from 9JQ.
             irc_server* j = add_server(services_server, "jupe2.test", 1, current_time, current_time, "Juped");
             set_server_sid(j, "9JQ");
             return protocol().introduce_server(j);
         },
         {":0VS SID jupe2.test 2 9JQ + :Juped", ":9JQ EOB"}},
        {"squit jupe", [&] { return protocol().squit(find_server("jupe2.test"), "gone"); },
         {":0VS SQUIT 9JQ :gone"}},
        {"ping", [&] { protocol().ping(); return intent_result::sent; }, {":0VS PING services.test :0HB"}},
        {"stats", [&] { return protocol().stats_query(bot, 'u', find_server("hub.test")); },
         {":0VSAAAAAA STATS u :0HB"}},
        {"operator raw", [&] { return protocol().operator_raw(":0VS WALLOPS :x"); }, {":0VS WALLOPS :x"}},
    };
    for (const row& r : rows) {
        cap.take();
        intent_result result = r.send();
        // A refusal must return unsupported and also write nothing at all.
        if (r.lines == std::vector<std::string>{"unsupported"}) {
            EXPECT_EQ(result, intent_result::unsupported) << r.what;
            EXPECT_TRUE(cap.take().empty()) << r.what;
        } else {
            EXPECT_EQ(cap.take(), with_bot_id(r.lines)) << r.what;
        }
    }
    // A channel of ours alone: its modes and bans go along.
    irc_channel* fresh = channel_create_or_merge("#fresh", 1600000000, "+ntk key", {});
    ASSERT_NE(fresh, nullptr);
    fresh->bans.push_back({"*!*@b1.example", "ChanServ", 1600000000});
    cap.take();
    add_member(bot, fresh, MEMBER_OP);
    // The bot's join sends the whole channel: SJOIN with the modes and key under the channel's own
    // timestamp, then the ban list as BMASK.
    EXPECT_EQ(cap.take(), with_bot_id({":0VS SJOIN 1600000000 #fresh +tnk key :@0VSAAAAAA",
                                       ":0VS BMASK 1600000000 #fresh b :*!*@b1.example"}));
    // Our bot's rename and a new user of ours.
    change_nick(bot, "CS", false);
    // Renaming our bot sends NICK from its id with the current time.
    EXPECT_EQ(cap.take(), with_bot_id({":0VSAAAAAA NICK CS :1700000000"}));
}

TEST_F(HybridTest, IncomingLinesChangeTheState)
{
    struct row {
        const char* line;
        std::function<bool()> holds;
    };
    // The rows run in order on one network. alice is alice2 from the NICK row on, so the TOPIC row
    // expects alice2 as setter. TBURST keeps only the nick "joe" from "joe!joe@x". A SVSACCOUNT
    // whose timestamp 999 is not carol's 1002 changes nothing. The PING, MLOCK and SASL rows check
    // only that the line parses.
    const std::vector<row> rows = {
        // The burst: bob's cloak and login came with his UID.
        {":0HB PING :0HB", [] { return true; }},
        {":0HB UID carol 1 1002 +iw carol c.example c.example 10.0.0.3 0HBAAAAAC * :Carol",
         [] { return find_user("carol") && find_user_by_uid("0HBAAAAAC") == find_user("carol"); }},
        {":0HBAAAAAC JOIN 900 #chan +", [&] { return member_modes("#chan", "carol") == 0; }},
        {":0HBAAAAAA NICK alice2 :1100", [] { return find_user("alice2") && !find_user("alice"); }},
        {":0HBAAAAAA TMODE 900 #chan -v+l 0HBAAAAAB 5",
         [&] { return member_modes("#chan", "bob") == 0 && find_channel("#chan")->limit == 5; }},
        // A change for a younger channel than ours is dropped.
        {":0HB TMODE 950 #chan +i", [] { return !(find_channel("#chan")->modes & MODE_INVITEONLY); }},
        {":0HB BMASK 900 #chan b :*!*@one.example *!*@two.example",
         [] { return find_channel("#chan")->bans.size() == 2; }},
        {":0HB BMASK 950 #chan b :*!*@young.example", [] { return find_channel("#chan")->bans.size() == 2; }},
        {":0HBAAAAAA TOPIC #chan :by uid",
         [] { return find_channel("#chan")->topic == "by uid" && find_channel("#chan")->topic_setter == "alice2"; }},
        {":0HB TBURST 900 #chan 1700000100 joe!joe@x :newer topic",
         [] { return find_channel("#chan")->topic == "newer topic" && find_channel("#chan")->topic_setter == "joe"; }},
        {":0HB TBURST 950 #chan 1700000200 ann :younger channel",
         [] { return find_channel("#chan")->topic == "newer topic"; }},
        {":0HBAAAAAC MODE 0HBAAAAAC :+o", [] { return (find_user("carol")->modes & UMODE_OPER) != 0; }},
        {":0HB SVSACCOUNT 0HBAAAAAC 1002 carolacct",
         [] { return !logins.empty() && logins.back() == std::pair<std::string, std::string>("carol", "carolacct"); }},
        {":0HB SVSACCOUNT 0HBAAAAAC 999 wrongts", [] { return logins.back().second == "carolacct"; }},
        {":0HBAAAAAC PART #chan :bye", [&] { return member_modes("#chan", "carol") == -1; }},
        {":0HBAAAAAA KICK #chan 0HBAAAAAB :out", [&] { return member_modes("#chan", "bob") == -1; }},
        {":0HB SID leaf.test 2 0LF + :Leaf", [] { return find_server_by_sid("0LF") == find_server("leaf.test"); }},
        {":0LF UID dave 2 1003 + dave d.example d.example 0 0LFAAAAAA * :Dave",
         [] { return find_user("dave") && find_user("dave")->server == find_server("leaf.test"); }},
        {":0LF EOB", [] { return !server_in_burst(find_server("leaf.test")); }},
        {":0HBAAAAAB QUIT :bye", [] { return !find_user("bob") && !find_user_by_uid("0HBAAAAAB"); }},
        {":0HB KILL 0HBAAAAAC :hub.test (gone)", [] { return !find_user("carol"); }},
        {":0HB SQUIT 0LF :split", [] { return !find_server("leaf.test") && !find_user("dave"); }},
        // The hub's lines for things the services do not keep.
        {":0HB MLOCK 900 #chan 0 :", [] { return true; }},
        {":0HB ENCAP * SASL 0HBAAAAAZ * S PLAIN", [] { return true; }},
    };
    // EXPECT is used rather than ASSERT, so a failing row is reported and the later rows still run
    // on the state it left.
    for (const row& r : rows) {
        EXPECT_EQ(parse_line(r.line, false), 1) << r.line;
        EXPECT_TRUE(r.holds()) << r.line;
    }
    // The first login recorded is the account that bob's UID carried during SetUp's burst.
    EXPECT_EQ(logins.front(), (std::pair<std::string, std::string>("bob", "bobacct")));
    // Our bot kicked by the hub's user comes straight back with its status.
    cap.take();
    // A kick of our bot is answered at once by a rejoin. Only the first reply line is pinned: an
    // SJOIN under the channel's timestamp 900 with the bot as op.
    ASSERT_EQ(parse_line(":0HBAAAAAA KICK #chan " + user_uid(bot) + " :out", false), 1);
    EXPECT_NE(find_member(chan, bot), nullptr);
    std::vector<std::string> back = cap.take();
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back[0], ":0VS SJOIN 900 #chan + :@" + user_uid(bot));
}

// SJOIN: the older channel wins, equal ones merge, a younger one joins its
// members without statuses and loses its modes.
TEST_F(HybridTest, SjoinTimestampRules)
{
    // carol arrives with no status and in no channel. #ts is then created at timestamp 900 with
    // alice as op.
    ASSERT_EQ(parse_line(":0HB UID carol 1 1002 + carol c.example c.example 0 0HBAAAAAC * :Carol", false), 1);
    ASSERT_EQ(parse_line(":0HB SJOIN 900 #ts +nt :@0HBAAAAAA", false), 1);
    struct row {
        const char* what;
        const char* line;
        std::time_t ts;
        const char* modes;
        int carol;   // carol's member status afterwards
        int alice;
    };
    const row rows[] = {
        {"younger: modes and statuses dropped", ":0HB SJOIN 950 #ts +ims :@0HBAAAAAC", 900, "+tn", 0, MEMBER_OP},
        {"equal: modes and statuses merged", ":0HB SJOIN 900 #ts +m :@0HBAAAAAC", 900, "+mtn", MEMBER_OP, MEMBER_OP},
        {"older: its modes replace ours and our statuses go", ":0HB SJOIN 800 #ts +s :+0HBAAAAAC", 800, "+s",
         MEMBER_VOICE, 0},
    };
    for (const row& r : rows) {
        ASSERT_EQ(parse_line(r.line, false), 1) << r.what;
        irc_channel* c = find_channel("#ts");
        EXPECT_EQ(c->timestamp, r.ts) << r.what;
        EXPECT_EQ(format_channel_modes(c), r.modes) << r.what;
        EXPECT_EQ(member_modes("#ts", "carol"), r.carol) << r.what;
        EXPECT_EQ(member_modes("#ts", "alice"), r.alice) << r.what;
        // carol leaves after each case, so the next SJOIN brings her in again. alice stays, which
        // is why the older case can strip her op.
        parse_line(":0HBAAAAAC PART #ts", false);
    }
    // Where our bot sits, an older channel takes its op, and it takes the
    // op and the channel's modes back under the new timestamp.
    cap.take();
    // An older SJOIN for the channel where our bot sits.
    ASSERT_EQ(parse_line(":0HB SJOIN 800 #chan + :0HBAAAAAC", false), 1);
    EXPECT_EQ(find_channel("#chan")->timestamp, 800);
    // The one expected line restores both the modes +tn and the bot's op, all under the new
    // timestamp 800.
    EXPECT_EQ(cap.take(), with_bot_id({":0VSAAAAAA TMODE 800 #chan +tno 0VSAAAAAA"}));
    // A new channel with a key and limit, and a member list of ours refused.
    ASSERT_EQ(parse_line(":0HB SJOIN 700 #new +lk 10 secret :@0HBAAAAAA 0VSAAAAAA", false), 1);
    irc_channel* n = find_channel("#new");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->limit, 10u);
    EXPECT_EQ(n->key, "secret");
    EXPECT_EQ(n->members.size(), 1u);
}

TEST_F(HybridTest, HandshakeRefusals)
{
    struct row {
        const char* what;
        std::vector<const char*> lines;
    };
    // Each row is a separate attempt on a fresh link. A refusal is detected by the absence of any
    // UID line, because our burst always names our users that way.
    const row rows[] = {
        {"SERVER without an id", {"CAPAB :EOB", "SERVER hub2.test 1 :Old hub"}},
        {"SERVER with a name alone", {"CAPAB :EOB", "SERVER hub2.test"}},
        {"SERVER before CAPAB", {"SERVER hub2.test 1 0H2 + :Hub"}},
        {"TS other than 6", {"CAPAB :EOB", "SERVER hub2.test 1 0H2 + :Hub", ":0H2 SVINFO 5 3 0 :1700000000"}},
    };
    for (const row& r : rows) {
        // Before each attempt, whichever hub the previous attempt left behind is removed and our
        // uplink is cleared, so every row starts unlinked.
        delete_server(find_server("hub.test"), false, "relink");
        if (irc_server* h = find_server("hub2.test"))
            delete_server(h, false, "relink");
        services_server->uplink = nullptr;
        protocol().handshake("linkpass");
        cap.take();
        for (const char* l : r.lines)
            parse_line(l, false);
        // Refused: no burst of ours went out.
        for (const std::string& l : cap.take())
            EXPECT_EQ(l.find(" UID "), std::string::npos) << r.what << ": " << l;
    }
    // A hub clock far from ours is only logged; the burst follows.
    delete_server(find_server("hub2.test"), false, "relink");
    services_server->uplink = nullptr;
    protocol().handshake("linkpass");
    cap.take();
    // The hub's clock here is 9999 seconds ahead of ours, and the burst must still end with our
    // EOB.
    for (const char* l : {"CAPAB :EOB", "SERVER hub3.test 1 0H3 + :Hub", ":0H3 SVINFO 6 6 0 :1700009999"})
        parse_line(l, false);
    EXPECT_EQ(cap.take().back(), ":0VS EOB");
    // This CAPAB names only EOB. Without MLOCK the feature stays off, and a mode lock is then
    // refused.
    EXPECT_FALSE(link_capabilities().has(FEATURE_SERVER_MODE_LOCK));   // no MLOCK offered
    EXPECT_EQ(protocol().mode_lock(chan, "+nt"), intent_result::unsupported);
}

// The recorded link of a real ircd-hybrid: every line it sent is handled.
TEST_F(HybridTest, RecordedLinkReplays)
{
    delete_server(find_server("hub.test"), false, "relink");
    services_server->uplink = nullptr;
    // The clock is set before the handshake, so our lines on this link carry this time.
    current_time = 1797211455;
    protocol().handshake("linkpass");
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/irc/fixtures/hybrid-8.2.43-link.txt");
    ASSERT_TRUE(in);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // Only lines marked "<< " are fed in, with the mark removed by substr(3). Lines containing
        // "NOTICE * :" are also left out.
        if (!line.starts_with("<< ") || line.find("NOTICE * :") != std::string::npos)
            continue;
        ++count;
        EXPECT_EQ(parse_line(line.substr(3), false), 1) << line;
    }
    // Requires that more than 20 lines were actually fed in, so the test cannot pass on an empty
    // or unreadable recording.
    EXPECT_GT(count, 20);
    // After the replay, the user renamed to alice2 must still be the one with id 0HBAAAAAA, bobby
    // must be gone, #early must hold the later topic and its key with alice2 as op, and #later
    // must not exist.
    EXPECT_EQ(find_user("alice2"), find_user_by_uid("0HBAAAAAA"));
    EXPECT_EQ(find_user("bobby"), nullptr);   // quit
    irc_channel* early = find_channel("#early");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->topic, "changed after the link");
    EXPECT_EQ(early->key, "secret");
    EXPECT_EQ(find_member(early, find_user("alice2"))->modes, MEMBER_OP);
    EXPECT_EQ(find_channel("#later"), nullptr);
}

} // namespace
