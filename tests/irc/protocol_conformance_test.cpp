// Conformance of the protocol modules on loopback: one table of intents
// with the lines each module must write (a module that cannot say one
// answers "unsupported", so a gap shows in the table), and per module a
// table of incoming lines with their effect on the network state. The
// InspIRCd network is built from the CAPAB lines a real InspIRCd 3.15 sent.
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

namespace {

// What InspIRCd 3.15 (Debian) sent with spanningtree, services_account,
// sasl, mlock, servprotect, svshold, sslinfo, topiclock and hidechans.
const char* const inspircd_capab[] = {
    "CAPAB START 1205",
    "CAPAB MODULES :m_svshold.so m_topiclock.so",
    "CAPAB MODSUPPORT :m_services_account.so",
    "CAPAB CHANMODES :list:ban=b param-set:limit=l param:key=k prefix:10000:voice=+v prefix:30000:op=@o "
    "simple:c_registered=r simple:inviteonly=i simple:moderated=m simple:noextmsg=n simple:private=p "
    "simple:reginvite=R simple:regmoderated=M simple:secret=s simple:topiclock=t",
    "CAPAB USERMODES :param-set:snomask=s simple:hidechans=I simple:invisible=i simple:oper=o simple:regdeaf=R "
    "simple:servprotect=k simple:u_registered=r simple:wallops=w",
    "CAPAB CAPABILITIES :NICKMAX=30 CHANMAX=64 MAXMODES=20 IDENTMAX=10 MAXQUIT=255 MAXTOPIC=307 MAXKICK=255 "
    "MAXREAL=128 MAXAWAY=200 MAXHOST=64 MAXLINE=512 EXTBANS=RU CASEMAPPING=rfc1459 GLOBOPS=0",
    "CAPAB END",
};

// The same network on each protocol: hub.test (0AA) with alice (op in
// #chan) and bob (voiced), and our ChanServ in #chan.
struct network_lines {
    std::vector<std::string> link;
};

network_lines lines_for(std::string_view protocol)
{
    if (protocol == "bahamut")
        return {{
            "SERVER hub.test 1 :Test hub",
            "NICK alice 1 1000 +i alice alice.example hub.test 0 2130706433 :Alice",
            "NICK bob 1 1001 +i bob bob.example hub.test 0 2130706434 :Bob",
            ":hub.test SJOIN 900 #chan +nt :@alice +bob",
        }};
    network_lines out;
    for (const char* l : inspircd_capab)
        out.link.emplace_back(l);
    for (const char* l : {
             "SERVER hub.test linkpass 0 0AA :Test hub",
             ":0AA BURST 1700000000",
             ":0AA UID 0AAAAAAAA 1000 alice alice.example alice.example alice 127.0.0.1 1000 +i :Alice",
             ":0AA UID 0AAAAAAAB 1001 bob bob.example bob.example bob 127.0.0.2 1001 +i :Bob",
             ":0AA FJOIN #chan 900 +nt :o,0AAAAAAAA:1 v,0AAAAAAAB:2",
             ":0AA ENDBURST",
         })
        out.link.emplace_back(l);
    return out;
}

class ConformanceTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // The clock is fixed before anything is emitted, because the expected lines carry
        // 1700000000 as a timestamp (force nick, FTOPIC, BURST, the bot's UID).
        current_time = 1700000000;
        // The network state and the hooks are cleared after init, so nothing left by an earlier
        // test in the same process reaches this one.
        network_state_init();
        network_state_clear();
        network_hooks_clear();
        set_self_name("services.test");
        set_self_sid("0SV");
        set_account_bot_nick("");
        // An ASSERT inside SetUp ends the test before the link starts if the parameter names no
        // known module.
        ASSERT_TRUE(select_protocol(GetParam()));
        // Whatever the handshake writes is dropped by the cap.take() at the end of SetUp.
        protocol().handshake("linkpass");
        services_server = add_server(nullptr, "services.test", 0, current_time, current_time, "Test services");
        set_server_sid(services_server, "0SV");
        pending_users_open();
        protocol_commands_init();
        protocol_register_hooks();
        // The bot exists before the link lines are parsed. In the InspIRCd rows it is the source
        // ":0SVAAAAAA".
        bot = create_service_bot("ChanServ", nullptr, "Channel Services");
        // Every link line must return 1. On a failure the line is printed.
        for (const std::string& line : lines_for(GetParam()).link)
            ASSERT_EQ(parse_line(line, false), 1) << line;
        chan = find_channel("#chan");
        ASSERT_NE(chan, nullptr);
        // The bot can only join after the burst has created #chan. It joins as op, and the later
        // InspIRCd burst expects it in FJOIN with "o,".
        add_member(bot, chan, MEMBER_OP);
        alice = find_user("alice");
        bob = find_user("bob");
        ASSERT_TRUE(alice && bob);
        // Everything captured during SetUp is discarded, so each test sees only the lines it
        // causes itself.
        cap.take();
    }

    void TearDown() override
    {
        uplink_ping_stop();
        network_state_clear();
        network_hooks_clear();
        pending_users_close();
        set_sasl_relay(nullptr);
        // The module is set back to bahamut with no SID and no SASL relay, so whatever runs next
        // in the process starts from that.
        select_protocol("bahamut");
        set_self_sid("");
    }

public:
    // Chooses which column of an intent_row is expected, and which effect table is used.
    bool inspircd() const { return std::string_view(GetParam()) == "inspircd"; }

    // Collects every emitted line. take() returns the lines gathered since the last take and
    // empties the collection, which is why a bare take() works as a reset.
    emit_capture cap;
    irc_user* bot = nullptr;
    irc_user* alice = nullptr;
    irc_user* bob = nullptr;
    irc_channel* chan = nullptr;
};

// One intent with the lines each module writes; "unsupported" stands for
// an intent the module refuses as unsupported.
struct intent_row {
    const char* what;
    // Takes the fixture so a row can reach the bot, and returns the module's verdict on the
    // intent.
    std::function<intent_result(ConformanceTest&)> send;
    // The vector {"unsupported"} means the intent must be refused and nothing written.
    std::vector<std::string> bahamut;
    std::vector<std::string> inspircd;
};

// The rows run from top to bottom against one live network. That is why the two rows that add
// servers use distinct names and SIDs (jupe2.test/9JQ and jupe.test/9JP).
TEST_P(ConformanceTest, EveryIntentHasItsLinesOrSaysUnsupported)
{
    using T = ConformanceTest;
    auto B = [](T& t) { return t.bot; };
    // The nick is looked up when a row runs, not when the table is built, so each lookup sees the
    // state at that moment.
    auto user = [](const char* nick) { return find_user(nick); };
    // In the gline row, both expected lines carry 3600, which equals 4600 minus 1000. In the mode
    // lock row, "+nt-k" becomes the letters "ntk" in InspIRCd's mlock METADATA, and Bahamut
    // refuses it.
    const std::vector<intent_row> rows = {
        {"quit", [&](T& t) { return protocol().quit(B(t), "bye"); }, {":ChanServ QUIT :bye"}, {":0SVAAAAAA QUIT :bye"}},
        {"kill by bot", [&](T& t) { return protocol().kill(B(t), user("bob"), "spam"); },
         {":ChanServ KILL bob :services.test!ChanServ (spam)"}, {":0SVAAAAAA KILL 0AAAAAAAB :spam"}},
        {"kill by server", [&](T&) { return protocol().kill(nullptr, user("bob"), "spam"); },
         {":services.test KILL bob :services.test (spam)"}, {":0SV KILL 0AAAAAAAB :spam"}},
        {"force nick", [&](T& t) { return protocol().force_nick(B(t), user("bob"), "Guest1"); },
         {":ChanServ SVSNICK bob Guest1 :1700000000"}, {":0SV SVSNICK 0AAAAAAAB Guest1 1700000000 1001"}},
        {"login", [&](T&) { return protocol().account_login(user("bob"), "bobby", "AAAAAB"); },
         {":services.test SVSMODE bob 1001 +d 1"}, {":0SV METADATA 0AAAAAAAB accountname :bobby"}},
        {"logout", [&](T&) { return protocol().account_logout(user("bob")); }, {"unsupported"},
         {":0SV METADATA 0AAAAAAAB accountname :"}},
        {"registered nick", [&](T&) { return protocol().registered_nick(user("bob"), true); },
         {":services.test SVSMODE bob 1001 +r"}, {":0SV MODE 0AAAAAAAB +r"}},
        {"part", [&](T& t) { return protocol().part(B(t), "#chan", "later"); }, {":ChanServ PART #chan :later"},
         {":0SVAAAAAA PART #chan :later"}},
        {"kick", [&](T& t) { return protocol().kick(B(t), user("bob"), find_channel("#chan"), "out"); },
         {":ChanServ KICK #chan bob :out"}, {":0SVAAAAAA KICK #chan 0AAAAAAAB :out"}},
        {"invite", [&](T& t) { return protocol().invite(B(t), user("bob"), find_channel("#chan")); },
         {":ChanServ INVITE bob #chan"}, {":0SVAAAAAA INVITE 0AAAAAAAB #chan 900"}},
        {"channel mode",
         [&](T& t) {
             // One change adds +m and gives bob op. Both modules write the letters first and the
             // member after them: bob on Bahamut, 0AAAAAAAB on InspIRCd. InspIRCd writes it as
             // FMODE with the channel timestamp 900.
             mode_change c;
             c.add = MODE_MODERATED;
             c.add_member_change(find_member(find_channel("#chan"), user("bob")), MCP_OP);
             announce_channel_modes(B(t), find_channel("#chan"), c);
             // The row reports "sent" itself, so only the captured lines are checked here.
             return intent_result::sent;
         },
         {":ChanServ MODE #chan 900 +mo bob"}, {":0SVAAAAAA FMODE #chan 900 +mo 0AAAAAAAB"}},
        {"topic",
         [&](T& t) {
             // Setting the topic must emit the change itself. InspIRCd's FTOPIC carries the
             // channel timestamp 900 and then the current time.
             set_topic(find_channel("#chan"), B(t), "hello", true);
             return intent_result::sent;
         },
         {":ChanServ TOPIC #chan :hello"}, {":0SVAAAAAA FTOPIC #chan 900 1700000000 :hello"}},
        {"mode lock", [&](T&) { return protocol().mode_lock(find_channel("#chan"), "+nt-k"); }, {"unsupported"},
         {":0SV METADATA #chan 900 mlock :ntk"}},
        {"privmsg", [&](T&) { return protocol().privmsg("ChanServ", "bob", "hi"); }, {":ChanServ PRIVMSG bob :hi"},
         {":0SVAAAAAA PRIVMSG 0AAAAAAAB :hi"}},
        {"notice to channel", [&](T&) { return protocol().notice("ChanServ", "#chan", "hi"); },
         {":ChanServ NOTICE #chan :hi"}, {":0SVAAAAAA NOTICE #chan :hi"}},
        {"numeric",
         [&](T&) {
             // The format "%s :No such nick" with "x" yields "x :No such nick". Bahamut sends it
             // from the server name to bob. InspIRCd wraps it in NUM, from 0SV to bob's UID.
             emit_numeric("bob", 401, "%s :No such nick", "x");
             return intent_result::sent;
         },
         {":services.test 401 bob x :No such nick"}, {":0SV NUM 0SV 0AAAAAAAB 401 x :No such nick"}},
        {"gline", [&](T&) { return protocol().server_ban_add({{}, "*@bad.host", "Oper", 1000, 4600, "go away"}); },
         {":services.test AKILL bad.host * 3600 Oper 1000 :go away"},
         {":0SV ADDLINE G *@bad.host Oper 1000 3600 :go away"}},
        {"gline removal", [&](T&) { return protocol().server_ban_remove("*@bad.host"); },
         {":services.test RAKILL bad.host *"}, {":0SV DELLINE G *@bad.host"}},
        {"jupe",
         [&](T&) {
             // The jupe is added under our own server, so we introduce it. InspIRCd expects SERVER
             // from 0SV followed by ENDBURST from the new SID 9JQ.
             irc_server* j = add_server(services_server, "jupe2.test", 1, current_time, current_time, "Juped");
             set_server_sid(j, "9JQ");
             return protocol().introduce_server(j);
         },
         {":services.test SERVER jupe2.test 1 :Juped"}, {":0SV SERVER jupe2.test 9JQ :Juped", ":9JQ ENDBURST"}},
        {"squit jupe",
         [&](T&) {
             // This row makes its own server rather than reusing the one from the jupe row, so it
             // does not depend on that row.
             irc_server* j = add_server(services_server, "jupe.test", 1, current_time, current_time, "Juped");
             set_server_sid(j, "9JP");
             return protocol().squit(j, "gone");
         },
         {":services.test SQUIT jupe.test 0 :gone"}, {":0SV SQUIT 9JP :gone"}},
        {"ping", [&](T&) { protocol().ping(); return intent_result::sent; }, {"PING :services.test"},
         {":0SV PING 0AA"}},
        {"operator raw", [&](T&) { return protocol().operator_raw("WALLOPS :x"); }, {"WALLOPS :x"}, {"WALLOPS :x"}},
    };
    for (const intent_row& row : rows) {
        // Drops any lines left over from the row before, so only this row's output is compared.
        cap.take();
        intent_result r = row.send(*this);
        const std::vector<std::string>& want = inspircd() ? row.inspircd : row.bahamut;
        // A refusal must return unsupported and also write nothing at all.
        if (want == std::vector<std::string>{"unsupported"}) {
            EXPECT_EQ(r, intent_result::unsupported) << row.what;
            EXPECT_TRUE(cap.take().empty()) << row.what;
        } else {
            EXPECT_EQ(cap.take(), want) << row.what;
        }
    }
}

// Incoming lines and their effect, per module.
struct effect_row {
    const char* line;
    // Checked right after the line parses, so it sees the state that the line and every earlier
    // row produced.
    std::function<bool()> holds;
};

TEST_P(ConformanceTest, IncomingLinesChangeTheState)
{
    // Returns -1 when the nick is not in #chan. Otherwise it returns the member's status bits,
    // where 0 means a plain member.
    auto member_modes = [](const char* nick) {
        chan_member* m = find_member(find_channel("#chan"), find_user(nick));
        return m ? static_cast<int>(m->modes) : -1;
    };
    std::vector<effect_row> rows;
    // Each row builds on the ones above. After the first row alice is alice2, and the following
    // rows use that nick as the source.
    if (!inspircd()) {
        rows = {
            {":alice NICK alice2 :1100", [] { return find_user("alice2") != nullptr; }},
            {":alice2 MODE #chan 900 -v+l bob 5", [&] { return member_modes("bob") == 0 && find_channel("#chan")->limit == 5; }},
            {":alice2 TOPIC #chan alice2 1100 :new topic", [] { return find_channel("#chan")->topic == "new topic"; }},
            {":bob QUIT :bye", [] { return find_user("bob") == nullptr; }},
        };
    } else {
        // carol is introduced before she joins, speaks or parts. leaf.test arrives before dave,
        // who is on it, and the final SQUIT must remove both the server and its user. The METADATA
        // row checks only that the line parses.
        rows = {
            {":0AA UID 0AAAAAAAC 1002 carol c.example cloak.example carol 10.0.0.3 1002 +iw :Carol",
             [] { return find_user("carol") && find_user_by_uid("0AAAAAAAC") == find_user("carol"); }},
            {":0AAAAAAAC IJOIN #chan 7", [&] { return member_modes("carol") == 0; }},
            {":0AAAAAAAA NICK alice2 1100", [] { return find_user("alice2") && find_user_by_uid("0AAAAAAAA"); }},
            {":0AAAAAAAA FMODE #chan 900 -v+lM 0AAAAAAAB 5",
             [&] { return member_modes("bob") == 0 && find_channel("#chan")->limit == 5; }},
            // A younger timestamp loses.
            {":0AA FMODE #chan 950 +i", [] { return !(find_channel("#chan")->modes & MODE_INVITEONLY); }},
            {":0AA FTOPIC #chan 900 1100 alice2 :new topic", [] { return find_channel("#chan")->topic == "new topic"; }},
            {":0AAAAAAAA TOPIC #chan :by uid", [] { return find_channel("#chan")->topic == "by uid"; }},
            {":0AA METADATA 0AAAAAAAC accountname :carolacct", [] { return true; }},
            {":0AAAAAAAC FHOST cloak2.example", [] { return find_user("carol")->fake_host() == "cloak2.example"; }},
            {":0AAAAAAAC PART #chan :bye", [&] { return member_modes("carol") == -1; }},
            {":0AAAAAAAB QUIT :bye", [] { return find_user("bob") == nullptr && !find_user_by_uid("0AAAAAAAB"); }},
            {":0AA SERVER leaf.test 0AB :Leaf", [] { return find_server_by_sid("0AB") == find_server("leaf.test"); }},
            {":0AB UID 0ABAAAAAA 1003 dave d.example d.example dave 10.0.0.4 1003 + :Dave",
             [] { return find_user("dave") && find_user("dave")->server == find_server("leaf.test"); }},
            {"SQUIT 0AB :split", [] { return !find_server("leaf.test") && !find_user("dave"); }},
        };
    }
    // EXPECT is used rather than ASSERT, so a failing row is reported and the rows after it still
    // run on whatever state it left.
    for (const effect_row& row : rows) {
        EXPECT_EQ(parse_line(row.line, false), 1) << row.line;
        EXPECT_TRUE(row.holds()) << row.line;
    }
}

// Each value is both the suffix of the test name and the module name passed to select_protocol in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Modules, ConformanceTest, ::testing::Values("bahamut", "inspircd"));

// InspIRCd specifics: CAPAB gives the modes; SASL and PING answer in SIDs;
// the burst names our users by UID.
class InspircdLinkTest : public ConformanceTest {};

TEST_P(InspircdLinkTest, CapabFillsTheModeMapAndKeepsUnknownLetters)
{
    // Every value expected below comes from the CAPAB lines parsed in SetUp. 'r' is from
    // c_registered=r, 'R' from reginvite=R, and M (regmoderated) is kept with the meaning "other".
    // 'l' is from param-set:limit, '@' from prefix:30000:op=@o, and the user mode 'k' from
    // servprotect=k. 307 is from MAXTOPIC, "RU" from EXTBANS, and account names come from
    // MODSUPPORT naming m_services_account.so.
    const link_caps& caps = link_capabilities();
    EXPECT_EQ(caps.ids, id_scheme::uids);
    EXPECT_EQ(caps.letter_of(mode_meaning::registered), 'r');
    EXPECT_EQ(caps.letter_of(mode_meaning::registered_only), 'R');
    EXPECT_EQ(caps.channel_mode('M').meaning, mode_meaning::other);
    EXPECT_EQ(caps.channel_mode('l').kind, mode_kind::param_when_set);
    EXPECT_EQ(caps.channel_mode('o').prefix, '@');
    EXPECT_EQ(caps.user_letter_of(umode_meaning::registered), 'r');
    EXPECT_EQ(caps.user_letter_of(umode_meaning::service), 'k');
    EXPECT_EQ(caps.topic_length, 307u);
    EXPECT_EQ(caps.extbans, "RU");
    EXPECT_TRUE(caps.has(FEATURE_ACCOUNT_NAMES));
}

TEST_P(InspircdLinkTest, PingSaslAndBurst)
{
    // The hub pings our SID, and the PONG goes back in SIDs as well.
    EXPECT_EQ(parse_line(":0AA PING 0SV", false), 1);
    EXPECT_EQ(cap.take(), std::vector<std::string>{":0SV PONG 0AA"});

    // The handler answers every SASL message with "+" through the relay the module set up.
    set_sasl_handler([](const sasl_message& m) { current_sasl_relay()->sasl_data(m.server, m.client, "+"); });
    // The hub's S message for the client 0AAAAAAAZ is answered toward 0AA as a C message that
    // carries the handler's "+".
    EXPECT_EQ(parse_line(":0AA ENCAP * SASL 0AAAAAAAZ * S PLAIN", false), 1);
    EXPECT_EQ(cap.take(), std::vector<std::string>{":0SV ENCAP 0AA SASL 0SV 0AAAAAAAZ C +"});
    // A login followed by a successful done gives the client's accountname METADATA first, then
    // the D S message.
    current_sasl_relay()->sasl_login("0AA", "0AAAAAAAZ", "joe");
    current_sasl_relay()->sasl_done("0AA", "0AAAAAAAZ", true);
    EXPECT_EQ(cap.take(), (std::vector<std::string>{":0SV METADATA 0AAAAAAAZ accountname :joe",
                                                    ":0SV ENCAP 0AA SASL 0SV 0AAAAAAAZ D S"}));
    set_sasl_handler(nullptr);

    // A new link: handshake, then the uplink's SERVER brings our burst.
    protocol().link_closed();
    EXPECT_EQ(current_sasl_relay(), nullptr);
    // The old hub is removed, so the SERVER line with 0AA can be accepted again on the new link.
    delete_server(find_server("hub.test"), false, "relink");
    cap.take();
    // The mechanisms are set before the handshake so the burst announces them. The end of the test
    // clears them again.
    set_sasl_mechanisms("PLAIN,EXTERNAL");
    protocol().handshake("linkpass");
    // Among its capabilities, our own CAPAB sends only CASEMAPPING.
    EXPECT_EQ(cap.take(), (std::vector<std::string>{"CAPAB START 1205", "CAPAB CAPABILITIES :CASEMAPPING=rfc1459",
                                                    "CAPAB END", "SERVER services.test linkpass 0 0SV :Test services"}));
    // The return values of the CAPAB lines are not checked. Only the SERVER line must return 1.
    for (const char* l : inspircd_capab)
        parse_line(l, false);
    // The uplink's SERVER line sets off our burst: BURST, the bot's UID, FJOIN for #chan with the
    // bot as op, the SASL mechanism list, and ENDBURST.
    EXPECT_EQ(parse_line("SERVER hub.test linkpass 0 0AA :Test hub", false), 1);
    // The UID is read only after the burst, and it must begin with our SID 0SV.
    std::string uid = user_uid(bot);
    EXPECT_EQ(uid.substr(0, 3), "0SV");
    EXPECT_EQ(cap.take(), (std::vector<std::string>{
                              ":0SV BURST 1700000000",
                              ":0SV UID " + uid + " 1700000000 ChanServ services.test services.test ChanServ 0.0.0.0 "
                              "1700000000 +ikr :Channel Services",
                              ":0SV FJOIN #chan 900 +tn :o," + uid,
                              ":0SV METADATA * saslmechlist :PLAIN,EXTERNAL",
                              ":0SV ENDBURST",
                          }));
    set_sasl_mechanisms("");
}

TEST_P(InspircdLinkTest, MissingServicesAccountModuleRefusesTheLink)
{
    // A fresh handshake whose CAPAB reply leaves out the MODSUPPORT line, so m_services_account.so
    // is never named.
    protocol().handshake("linkpass");
    cap.take();
    for (const char* l : inspircd_capab)
        if (std::string_view(l).find("MODSUPPORT") == std::string_view::npos)
            parse_line(l, false);
    // The link is dropped: the uplink's SERVER is then refused.
    EXPECT_EQ(parse_line("SERVER hub2.test linkpass 0 0AC :Hub", false), 1);
    // The line still parses and returns 1. The refusal shows only in hub2.test never entering the
    // network state.
    EXPECT_EQ(find_server("hub2.test"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Inspircd, InspircdLinkTest, ::testing::Values("inspircd"));

TEST(ServerId, OnlyADigitThenTwoUpperCaseLettersOrDigits)
{
    // Valid forms are a digit followed by two upper-case letters or digits. The refused forms
    // below cover an empty id, one too short, one too long, lower case, a letter first, and
    // punctuation.
    for (const char* good : {"0SV", "9AA", "123"})
        EXPECT_TRUE(valid_sid(good)) << good;
    for (const char* bad : {"", "SV0", "0sv", "0S", "0SVX", "0S-"})
        EXPECT_FALSE(valid_sid(bad)) << bad;
}

} // namespace
