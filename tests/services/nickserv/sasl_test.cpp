// Logins without AUTH: exchanges relayed by the uplink (PLAIN, EXTERNAL,
// their limits and the guessing gag) against a relay that records what the
// services answer, certificate fingerprints (CERT and OCERT, the database,
// the login of a user whose certificate the server reports) and account
// stamps that carry names.
#include <gtest/gtest.h>

#include <sodium.h>

#include "framework/gags.h"
#include "irc/protocol_module.h"
#include "irc/sasl.h"
#include "nickserv_fixture.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/password.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// The answers of the services, one text each: "C chunk", "D S|F", "M list",
// "L account" (the server and client are checked to be the asker's).
class recording_relay : public sasl_relay {
public:
    void sasl_data(std::string_view server, std::string_view client, std::string_view chunk) override
    {
        add(server, client, "C " + std::string(chunk));
    }
    void sasl_done(std::string_view server, std::string_view client, bool success) override
    {
        add(server, client, success ? "D S" : "D F");
    }
    void sasl_mechanisms(std::string_view server, std::string_view client, std::string_view list) override
    {
        add(server, client, "M " + std::string(list));
    }
    void sasl_login(std::string_view server, std::string_view client, std::string_view account) override
    {
        add(server, client, "L " + std::string(account));
    }
    // What was answered to one client, taken.
    strings take(const std::string& client)
    {
        strings out = std::move(calls[client]);
        calls.erase(client);
        return out;
    }
    std::map<std::string, strings> calls;

private:
    void add(std::string_view server, std::string_view client, std::string text)
    {
        EXPECT_EQ(server, "0AB");
        calls[std::string(client)].push_back(std::move(text));
    }
};

class audit_capture : public log_capture {
public:
    void audit(const log_entry& e) override
    {
        commands.push_back(e.command);
        hostmasks.push_back(e.user_hostmask.value_or(""));
    }
    strings commands, hostmasks;
};

std::string b64(std::string_view bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);   // the terminator
    return out;
}

std::string plain(std::string_view authzid, std::string_view authcid, std::string_view password)
{
    std::string p(authzid);
    p += '\0';
    p += authcid;
    p += '\0';
    p += password;
    return b64(p);
}

const std::string FP = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string FP_COLONS =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
const std::string OTHER_FP = "ffeeddccbbaa99887766554433221100ffeeddcc";

class NickservSasl : public nickserv_env {
protected:
    std::string nickserv_conf() const override
    {
        return "\"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; \"default_maxlogins\" \"1\";";
    }
    void SetUp() override
    {
        nickserv_env::SetUp();
        set_sasl_relay(&relay);
        audits.refcount = 1 << 20;
        for (auto sev : {LOG_COMMAND, LOG_OVERRIDE, LOG_STAFF})
            NS_LOG->destinations[sev].push_back(&audits);
        sam = make_account("sam");   // password "password", the old MD5 form
        ASSERT_EQ(add_account_certfp(sam, FP_COLONS), certfp_add::added);
    }
    void TearDown() override
    {
        set_sasl_relay(nullptr);
        mutable_link_capabilities().features &= ~FEATURE_ACCOUNT_NAMES;
        set_gag_provider(nullptr);
        for (auto sev : {LOG_COMMAND, LOG_OVERRIDE, LOG_STAFF}) {
            auto& v = NS_LOG->destinations[sev];
            v.erase(std::remove(v.begin(), v.end(), &audits), v.end());
        }
        nickserv_env::TearDown();
    }
    void send(const std::string& client, char type, strings data)
    {
        sasl_deliver(sasl_message{client, "0AB", type, std::move(data)});
    }
    // Host information, a start and the chunks; returns the answers.
    strings exchange(const std::string& client, const std::string& address, strings start, strings chunks)
    {
        send(client, 'H', {"host.example", address, "S"});
        send(client, 'S', std::move(start));
        for (auto& c : chunks)
            send(client, 'C', {c});
        return relay.take(client);
    }
    // The NOTICE texts sent while the server reports the user's certificate.
    strings say_on_report(irc_user* u, std::string_view fp)
    {
        emit_capture cap;
        report_certfp(u, fp);
        strings out;
        for (const auto& l : cap.take())
            if (auto pos = l.find(" NOTICE "); pos != std::string::npos)
                out.push_back(l.substr(l.find(" :", pos) + 2));
        return out;
    }
    recording_relay relay;
    audit_capture audits;
    account* sam = nullptr;
};

const strings ok = {"C +", "L sam", "D S"};
const strings refused = {"C +", "D F"};

TEST_F(NickservSasl, ExchangesAnswerAsTheMechanismsSay)
{
    account* full = make_account("full");
    user_of("fulluser", full);   // at its limit of one login
    account* gone = make_account("gone");
    gone->flags |= ACCOUNT_FLAG_SUSPENDED;
    ASSERT_EQ(add_account_certfp(gone, OTHER_FP), certfp_add::added);
    const std::string chunk(SASL_CHUNK, 'A');
    struct exchange_case {
        const char* what;
        strings start, chunks, answers;
        const char* audit;   // the last audit entry; nullptr: none expected
    };
    const exchange_case cases[] = {
        {"plain", {"PLAIN"}, {plain("", "sam", "password")}, ok, "sasl PLAIN sam ****"},
        {"plain, authzid its own", {"PLAIN"}, {plain("SAM", "sam", "password")}, ok, "sasl PLAIN sam ****"},
        {"plain, another authzid", {"PLAIN"}, {plain("full", "sam", "password")}, refused, "sasl PLAIN sam AUTHZID"},
        {"plain, wrong password", {"plain"}, {plain("", "sam", "nope")}, refused, "sasl PLAIN sam BADPASS"},
        {"plain, unknown account", {"PLAIN"}, {plain("", "nobody", "x")}, refused, "sasl PLAIN nobody NOACCOUNT"},
        {"plain, not base64", {"PLAIN"}, {"!!!!"}, refused, "sasl PLAIN BADBASE64"},
        {"plain, no NULs", {"PLAIN"}, {b64("sam password")}, refused, "sasl PLAIN MALFORMED"},
        {"plain, a control character", {"PLAIN"}, {plain("", "sam\nx", "password")}, refused, "sasl PLAIN MALFORMED"},
        {"plain, empty", {"PLAIN"}, {"+"}, refused, "sasl PLAIN MALFORMED"},
        {"plain, a chunk too long", {"PLAIN"}, {chunk + "A"}, refused, "sasl PLAIN MALFORMED"},
        {"plain, too much", {"PLAIN"}, {chunk, chunk, chunk, chunk, "AAAA"}, refused, "sasl PLAIN TOOLONG"},
        {"plain, suspended", {"PLAIN"}, {plain("", "gone", "password")}, refused, "sasl PLAIN gone SUSPENDED"},
        {"plain, login limit", {"PLAIN"}, {plain("", "full", "password")}, refused, "sasl PLAIN full MAXLOGINS"},
        {"external", {"EXTERNAL", FP}, {"+"}, ok, "sasl EXTERNAL sam"},
        {"external, colons, authzid", {"EXTERNAL", FP_COLONS}, {b64("sam")}, ok, "sasl EXTERNAL sam"},
        {"external, another authzid", {"EXTERNAL", FP}, {b64("full")}, refused, "sasl EXTERNAL sam AUTHZID"},
        {"external, unknown", {"EXTERNAL", "aa" + FP.substr(2)}, {"+"}, refused, "sasl EXTERNAL UNKNOWNCERT"},
        {"external, no certificate", {"EXTERNAL"}, {"+"}, refused, "sasl EXTERNAL NOCERT"},
        {"external, suspended", {"EXTERNAL", OTHER_FP}, {"+"}, refused, "sasl EXTERNAL gone SUSPENDED"},
        {"unknown mechanism", {"SCRAM-SHA-256"}, {}, {"M PLAIN,EXTERNAL", "D F"}, "sasl * MECHANISM"},
        {"no mechanism", {}, {}, {"M PLAIN,EXTERNAL", "D F"}, "sasl * MECHANISM"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string client = "0ABAAA" + std::to_string(n++);
        audits.commands.clear();
        EXPECT_EQ(exchange(client, "10.0.0." + std::to_string(n), c.start, c.chunks), c.answers);
        ASSERT_FALSE(audits.commands.empty());
        EXPECT_EQ(audits.commands.back(), c.audit);
        EXPECT_EQ(audits.hostmasks.back(), "*@host.example");
        EXPECT_EQ(nickserv_sasl_sessions(), 0u);
    }
    // The good password replaced the old MD5 form.
    EXPECT_TRUE(sam->password().starts_with("$argon2id$"));
    EXPECT_TRUE(check_password("password", sam->password()));
}

TEST_F(NickservSasl, ChunksOfFourHundredAndAnEmptyLastOne)
{
    // 597 bytes: 796 characters of base64, a full chunk and a short one.
    std::string long_password(597 - 5, 'p');
    sam->set_password(hash_password_with_salt(long_password, 0x42));
    std::string text = plain("", "sam", long_password);
    ASSERT_EQ(text.size(), 796u);
    EXPECT_EQ(exchange("c1", "10.0.0.1", {"PLAIN"}, {text.substr(0, 400), text.substr(400)}), ok);
    // 600 bytes: exactly two full chunks, then "+" ends the response.
    long_password.append(3, 'q');
    sam->set_password(hash_password_with_salt(long_password, 0x42));
    text = plain("", "sam", long_password);
    ASSERT_EQ(text.size(), 800u);
    send("c2", 'S', {"PLAIN"});
    send("c2", 'C', {text.substr(0, 400)});
    send("c2", 'C', {text.substr(400)});
    EXPECT_EQ(relay.take("c2"), strings{"C +"});   // still waiting
    send("c2", 'C', {"+"});
    EXPECT_EQ(relay.take("c2"), (strings{"L sam", "D S"}));
}

TEST_F(NickservSasl, AbortRestartTimeoutAndTheSessionCap)
{
    // An abort ends the exchange without an answer.
    send("c1", 'S', {"PLAIN"});
    send("c1", 'D', {"A"});
    EXPECT_EQ(nickserv_sasl_sessions(), 0u);
    send("c1", 'C', {plain("", "sam", "password")});
    EXPECT_EQ(relay.take("c1"), (strings{"C +", "D F"}));   // data after it is refused
    // A new start drops what the old one had buffered.
    send("c2", 'S', {"PLAIN"});
    send("c2", 'C', {std::string(SASL_CHUNK, 'A')});
    send("c2", 'S', {"PLAIN"});
    send("c2", 'C', {plain("", "sam", "password")});
    EXPECT_EQ(relay.take("c2"), (strings{"C +", "C +", "L sam", "D S"}));
    // An exchange left open times out.
    send("c3", 'S', {"EXTERNAL", FP});
    current_time += SASL_SESSION_TIMEOUT - 1;
    nickserv_sasl_sweep();
    EXPECT_EQ(nickserv_sasl_sessions(), 1u);
    current_time += 1;
    nickserv_sasl_sweep();
    EXPECT_EQ(relay.take("c3"), (strings{"C +", "D F"}));
    EXPECT_EQ(audits.commands.back(), "sasl EXTERNAL TIMEOUT");
    EXPECT_EQ(nickserv_sasl_sessions(), 0u);
    // No more than the cap at once: the next client is refused at once.
    for (std::size_t i = 0; i < SASL_MAX_SESSIONS; ++i)
        send("h" + std::to_string(i), 'H', {"host", "10.1.0.1"});
    EXPECT_EQ(nickserv_sasl_sessions(), SASL_MAX_SESSIONS);
    send("late", 'S', {"PLAIN"});
    EXPECT_EQ(relay.take("late"), strings{"D F"});
    send("h0", 'D', {"A"});
    send("late", 'S', {"PLAIN"});
    EXPECT_EQ(relay.take("late"), strings{"C +"});
}

// With a real worker thread the check comes back later: an abort or a new
// start meanwhile drops its answer, and data sent meanwhile ends the
// exchange.
TEST_F(NickservSasl, ChecksThatComeBackLate)
{
    workers_shutdown();
    workers_init(1);
    send("a", 'S', {"PLAIN"});
    send("a", 'C', {plain("", "sam", "password")});
    send("a", 'D', {"A"});
    send("b", 'S', {"PLAIN"});
    send("b", 'C', {plain("", "sam", "password")});
    send("b", 'S', {"EXTERNAL", FP});
    send("c", 'S', {"PLAIN"});
    send("c", 'C', {plain("", "sam", "password")});
    send("c", 'C', {"+"});
    send("d", 'S', {"PLAIN"});
    send("d", 'C', {plain("", "sam", "password")});
    EXPECT_EQ(nickserv_sasl_sessions(), 2u);   // b (EXTERNAL) and d
    workers_drain();
    EXPECT_EQ(relay.take("a"), strings{"C +"});
    EXPECT_EQ(relay.take("b"), (strings{"C +", "C +"}));
    EXPECT_EQ(relay.take("c"), (strings{"C +", "D F"}));
    EXPECT_EQ(relay.take("d"), ok);
    send("b", 'C', {"+"});
    EXPECT_EQ(relay.take("b"), (strings{"L sam", "D S"}));
    EXPECT_EQ(nickserv_sasl_sessions(), 0u);
}

TEST_F(NickservSasl, GuessersAreGaggedByAddress)
{
    static strings gags;
    gags.clear();
    set_gag_provider([](irc_user*, std::string_view mask, std::time_t, std::string_view reason) {
        gags.push_back(std::string(mask) + " " + std::string(reason));
        return true;
    });
    make_account("other");
    // Each guess from a new connection, at more than one account: the
    // address is what is policed.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange("g" + std::to_string(i), "10.9.9.9", {"PLAIN"}, {plain("", i % 2 ? "sam" : "other", "x")}),
                  refused);
    EXPECT_TRUE(gags.empty());
    EXPECT_EQ(exchange("g5", "10.9.9.9", {"PLAIN"}, {plain("", "sam", "x")}), refused);
    EXPECT_EQ(gags, strings{"*!*@10.9.9.9 Repeated password guessing."});
    EXPECT_EQ(audits.commands.back(), "sasl PLAIN sam GAGGED");
    // The right password is not even checked from there; elsewhere it is.
    EXPECT_EQ(exchange("g6", "10.9.9.9", {"PLAIN"}, {plain("", "sam", "password")}), refused);
    EXPECT_EQ(exchange("ok1", "10.8.8.8", {"PLAIN"}, {plain("", "sam", "password")}), ok);
    EXPECT_EQ(gags.size(), 1u);
    // The gag ends; the guessing record is forgotten once it has drained.
    current_time += 1800;
    EXPECT_EQ(exchange("g7", "10.9.9.9", {"PLAIN"}, {plain("", "sam", "password")}), ok);
    current_time += 3600;
    nickserv_sasl_sweep();
    EXPECT_EQ(exchange("g8", "10.9.9.9", {"PLAIN"}, {plain("", "sam", "nope")}), refused);

    // IPv6 guessers are policed by their /64, and gagged by the address.
    gags.clear();
    for (int i = 1; i <= 6; ++i)
        exchange("v" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i), {"PLAIN"}, {plain("", "sam", "x")});
    EXPECT_EQ(gags, strings{"*!*@2001:db8:1:2::6 Repeated password guessing."});
    EXPECT_EQ(exchange("v7", "2001:db8:1:2:ffff::1", {"PLAIN"}, {plain("", "sam", "password")}), refused);
    EXPECT_EQ(exchange("v8", "2001:db8:1:3::1", {"PLAIN"}, {plain("", "sam", "password")}), ok);
}

TEST_F(NickservSasl, StampsCarryingNamesLogTheUserIn)
{
    // After a relayed login the server introduces the user with the name.
    mutable_link_capabilities().features |= FEATURE_ACCOUNT_NAMES;
    irc_user* u = add_user("sammy", "+i", "SAM");
    EXPECT_EQ(u->account, sam);
    EXPECT_EQ(add_user("ghost", "+i", "nobody")->account, nullptr);
    // With numeric stamps a name is no stamp.
    mutable_link_capabilities().features &= ~FEATURE_ACCOUNT_NAMES;
    EXPECT_EQ(add_user("other", "+i", "sam")->account, nullptr);
    EXPECT_EQ(add_user("bahamut", "+i", std::string(sam->id_key()))->account, sam);
}

TEST_F(NickservSasl, ReportedCertificatesLogUsersIn)
{
    irc_user* u = add_user("sammy");
    emit_capture cap;
    report_certfp(u, FP_COLONS);
    EXPECT_EQ(u->account, sam);
    EXPECT_TRUE(u->modes & UMODE_STAMPED);
    auto lines = cap.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(":I recognize you."), std::string::npos);
    EXPECT_EQ(audits.commands.back(), "auth sam CERTFP");
    EXPECT_EQ(user_certfp(u), FP);
    // Nothing for an unknown certificate, a second user past the limit, a
    // suspended account, or a user logged in already.
    irc_user* v = add_user("stranger");
    report_certfp(v, OTHER_FP);
    EXPECT_EQ(v->account, nullptr);
    EXPECT_EQ(say_on_report(v, FP), strings{"Your account already has its limit of 1 user(s) logged in."});
    EXPECT_EQ(v->account, nullptr);
    set_user_account(u, nullptr, false);
    sam->flags |= ACCOUNT_FLAG_SUSPENDED;
    irc_user* w = add_user("w");
    EXPECT_EQ(say_on_report(w, FP), strings{"Your NickServ account has been suspended; you may not use it."});
    EXPECT_EQ(w->account, nullptr);
    sam->flags &= ~ACCOUNT_FLAG_SUSPENDED;
    account* other = make_account("other");
    irc_user* x = user_of("x", other);
    report_certfp(x, FP);
    EXPECT_EQ(x->account, other);
    report_certfp(w, "not hex");
    EXPECT_EQ(user_certfp(w), FP);   // a text that is no fingerprint is dropped
    report_certfp(w, FP);
    EXPECT_EQ(w->account, sam);
}

TEST_F(NickservSasl, CertCommands)
{
    account* amy = make_account("amy");
    irc_user* u = user_of("amy", amy);
    EXPECT_EQ(say(u, "cert"), strings{"Account amy has no certificate fingerprints."});
    EXPECT_EQ(say(u, "cert add"), strings{"Your connection has no client certificate; give the fingerprint to add."});
    report_certfp(u, OTHER_FP);   // held by nobody: only remembered
    EXPECT_EQ(say(u, "cert add"), strings{"Fingerprint " + OTHER_FP + " added to account amy."});
    EXPECT_EQ(say(u, "CERT ADD " + OTHER_FP),
              strings{"Fingerprint " + OTHER_FP + " is already on account amy."});
    EXPECT_EQ(say(u, "cert add " + FP_COLONS), strings{"Fingerprint " + FP + " belongs to another account."});
    EXPECT_EQ(say(u, "cert add 12:34"),
              strings{"12:34 is not a certificate fingerprint (20 to 64 bytes in hex digits, optionally "
                      "separated by colons)."});
    EXPECT_EQ(say(u, "cert frob"), strings{"frob is not a CERT action; use LIST, ADD or DEL."});
    EXPECT_EQ(say(u, "cert list"), (strings{"Certificate fingerprints of account amy:", "  " + OTHER_FP}));
    EXPECT_EQ(account_by_certfp(OTHER_FP), amy);
    EXPECT_EQ(say(u, "cert del " + FP), strings{"Fingerprint " + FP + " is not on account amy."});
    EXPECT_EQ(say(u, "cert del " + OTHER_FP), strings{"Fingerprint " + OTHER_FP + " removed from account amy."});
    EXPECT_EQ(account_by_certfp(OTHER_FP), nullptr);
    // The cap.
    for (std::size_t i = 0; i < CERTFPS_PER_ACCOUNT; ++i)
        ASSERT_EQ(add_account_certfp(amy, std::string(38, 'a') + char('0' + i) + "0"), certfp_add::added);
    EXPECT_EQ(say(u, "cert add " + OTHER_FP),
              strings{"Account amy already has 10 certificate fingerprints, the most it may have."});

    // Staff in helping mode work on other accounts; others may not.
    EXPECT_NE(say(u, "ocert *sam list").at(0).find("Certificate fingerprints"), 0u);
    account* staff = make_account("staff", 500);
    staff->flags |= ACCOUNT_FLAG_HELPING;
    irc_user* helper = user_of("helper", staff);
    EXPECT_EQ(say(helper, "ocert *sam"), (strings{"Certificate fingerprints of account sam:", "  " + FP}));
    EXPECT_EQ(say(helper, "ocert *sam del " + FP_COLONS), strings{"Fingerprint " + FP + " removed from account sam."});
    EXPECT_EQ(say(helper, "ocert *sam add " + OTHER_FP), strings{"Fingerprint " + OTHER_FP + " added to account sam."});
    EXPECT_EQ(say(helper, "ocert *sam add").at(0), "cert add requires more parameters.");

    // A merge moves them; unregistering frees them.
    EXPECT_EQ(say(helper, "merge *sam *amy").size(), 1u);
    EXPECT_EQ(account_by_certfp(OTHER_FP), amy);
    EXPECT_EQ(account_certfps(amy).size(), CERTFPS_PER_ACCOUNT + 1);
    delete_account(amy, nullptr);
    EXPECT_EQ(account_by_certfp(OTHER_FP), nullptr);
}

TEST_F(NickservSasl, FingerprintsRoundTripThroughTheDatabase)
{
    account* amy = make_account("amy");
    ASSERT_EQ(add_account_certfp(amy, OTHER_FP), certfp_add::added);
    ASSERT_EQ(add_account_certfp(amy, "AA" + OTHER_FP.substr(2)), certfp_add::added);
    saxdb_context ctx;
    nickserv_db_write(ctx);
    std::string text = ctx.text();
    EXPECT_NE(text.find("\"certfps\" (\"" + OTHER_FP + "\", \"aa" + OTHER_FP.substr(2) + "\")"), std::string::npos)
        << text;
    nickserv_clear_state();
    auto in = record_stream::open_text(text, "test", 64);
    nickserv_db_read(*in);
    amy = get_account("amy");
    ASSERT_TRUE(amy);
    EXPECT_EQ(account_certfps(amy), (strings{OTHER_FP, "aa" + OTHER_FP.substr(2)}));
    EXPECT_EQ(account_by_certfp(FP), get_account("sam"));

    // Older records without the field, a single text, and texts that are
    // not fingerprints or belong to another account already.
    nickserv_clear_state();
    std::string older = "\"old\" { \"passwd\" \"x\"; };\n"
                        "\"one\" { \"passwd\" \"x\"; \"certfps\" \"" + FP_COLONS + "\"; };\n"
                        "\"two\" { \"passwd\" \"x\"; \"certfps\" (\"zz\", \"" + FP + "\", \"" + OTHER_FP + "\"); };\n";
    in = record_stream::open_text(older, "test", 64);
    nickserv_db_read(*in);
    EXPECT_TRUE(account_certfps(get_account("old")).empty());
    EXPECT_EQ(account_certfps(get_account("one")), strings{FP});
    EXPECT_EQ(account_certfps(get_account("two")), strings{OTHER_FP});
    EXPECT_EQ(logged("Dropping certificate").size(), 2u);
}

} // namespace
