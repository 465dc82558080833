// Account records: the "NickServ" database (tolerant reading, exact keys,
// round trip), ids and stamps, binding users, deletion, expiry and the
// replacement of legacy password hashes.
#include <gtest/gtest.h>

#include "core/timeq.h"
#include "irc/irc_text.h"
#include "nickserv_fixture.h"
#include "services/nickserv/password.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Low Argon2 limits keep each hash cheap. The expiry scan runs every 10 s, with delays of 100 s
// for accounts that have channels and 50 s for those without; ExpiryScan counts against these
// values.
class NickservAccounts : public nickserv_env {
protected:
    std::string nickserv_conf() const override
    {
        return "\"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; \"handle_expire_freq\" \"10\"; "
               "\"handle_expire_delay\" \"100\"; \"nochan_handle_expire_delay\" \"50\";";
    }

    // The whole account database is written out as saxdb text, so round trips can be compared
    // string for string.
    std::string write_all()
    {
        saxdb_context ctx;
        nickserv_db_write(ctx);
        return ctx.text();
    }

    void read_text(const std::string& text)
    {
        // Tiny chunks: records are taken across refills of the buffer.
        auto in = record_stream::open_text(text, "test", 7);
        nickserv_db_read(*in);
    }
};

// Duplicate ids, a record without a password, broken and expired cookies,
// and a nick listed under two accounts.
const char* const fixture_db = R"(
"alice" { "id" "5"; "passwd" "$000000018811A0DD04956A0FF557A21565235555"; "register" "900000"; "lastseen" "950000";
          "flags" "cnq"; "nicks" ("alice2", "alice"); "masks" ("*@alice.example", "al@*.example.org");
          "email_addr" "alice@example.org"; "last_authed_host" "al@old.example";
          "cookie" { "type" "password change"; "expires" "2000000"; "data" "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA";
                     "cookie" "ABCDEFGHIJKLMN"; }; };
"bob" { "id" "5"; "passwd" "A6E659421AE5BA763DE2C0B4A72B86A5"; "register" "900100"; "nicks" ("bobby", "ALICE");
        "email_addr" "alice@example.org"; "cookie" { "type" "activation"; "cookie" "XYZ"; }; };
"carol" { "register" "900200"; "nicks" "carol"; };
"dave" { "id" "0x7"; "passwd" "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"; "language" "C";
         "cookie" { "type" "bogus"; "expires" "2000000"; "cookie" "QQQ"; }; "ruvuzo_level" "900";
         "epithet" "Staff"; "fakehost" ".staff"; "info" "hello there"; "screen_width" "80"; "table_width" "100";
         "maxlogins" "3"; "announcements" "n"; "last_quit_host" "d@dave.example"; "user_style" "Zx"; };
"erin" { "id" "8"; "passwd" "x"; "cookie" { "type" "email change"; "expires" "10"; "cookie" "OLD"; "data" "e@x"; }; };
"frank" "not a record";
)";

TEST_F(NickservAccounts, DatabaseLoadsTolerantlyAndRoundTrips)
{
    // Trace of the faults: carol has no password and is skipped. bob's ID 5 clashes with alice's.
    // bob's "ALICE" is alice's nick under another case. bob's cookie lacks fields and dave's has a
    // bad type. erin's cookie expired at 10. frank is not a record. Four accounts remain.
    read_text(fixture_db);
    EXPECT_EQ(logged("did not find a password"), strings{"warning: did not find a password for carol -- skipping user."});
    EXPECT_EQ(logged("Duplicated"),
              strings{"warning: Duplicated account ID 5 (AAAAAF) found belonging to alice while inserting bob."});
    EXPECT_EQ(logged("Nick "), strings{"warning: Nick ALICE of account bob already belongs to account alice; skipping it."});
    EXPECT_EQ(logged("cookie"), (strings{"error: Missing field(s) from cookie for account bob; dropping cookie.",
                                         "error: Invalid cookie type bogus for account dave; dropping cookie."}));
    EXPECT_EQ(logged("frank").size(), 1u);

    ASSERT_EQ(ns_state().accounts.size(), 4u);
    EXPECT_EQ(get_account("carol"), nullptr);
    account* alice = get_account("ALICE");
    account* bob = get_account("bob");
    account* dave = get_account("dave");
    account* erin = get_account("erin");
    ASSERT_TRUE(alice && bob && dave && erin);
    EXPECT_EQ(alice->id, 5u);
    // bob moves from the duplicated 5 to the next free ID, 6.
    EXPECT_EQ(bob->id, 6u);   // renumbered
    // "0x7" is read with its base taken from the prefix, so it is 7.
    EXPECT_EQ(dave->id, 7u);  // automatic base
    EXPECT_EQ(erin->id, 8u);
    EXPECT_EQ(nicks_of(alice), (strings{"alice2", "alice"}));
    EXPECT_EQ(nicks_of(bob), strings{"bobby"});
    EXPECT_EQ(alice->flags, ACCOUNT_FLAG_USE_COLOR | ACCOUNT_FLAG_NO_EXPIRE);
    // The stored key last_authed_host is read into the last quit host.
    EXPECT_EQ(alice->last_quit_host(), "al@old.example");
    ASSERT_TRUE(alice->cookie);
    // The 14-character cookie is kept as its first 10 characters.
    EXPECT_EQ(alice->cookie->cookie, "ABCDEFGHIJ");
    EXPECT_EQ(alice->cookie->type, COOKIE_PASSWORD_CHANGE);
    EXPECT_FALSE(bob->cookie);
    EXPECT_FALSE(dave->cookie);
    EXPECT_FALSE(erin->cookie);   // expired: dropped without a word
    // bob has no lastseen key, so it takes his register time, 900100. erin has no register key, so
    // she gets the current time.
    EXPECT_EQ(bob->lastseen, 900100);
    EXPECT_EQ(erin->registered, current_time);
    // Only the first character of "Zx" is kept. erin, with no user_style key at all, also ends up
    // with 'Z'.
    EXPECT_EQ(erin->user_style, 'Z');
    EXPECT_EQ(dave->user_style, 'Z');
    EXPECT_EQ(dave->ruvuzo_level, 900);
    EXPECT_EQ(dave->announcements, 'n');
    EXPECT_EQ(dave->password().substr(0, 10), "$argon2id$");
    // The e-mail lookup ignores case and returns both owners, alice before bob.
    EXPECT_EQ(accounts_with_email("ALICE@example.org"), (std::vector<account*>{alice, bob}));
    EXPECT_EQ(get_nick_info("alice").owner, alice);

    std::string first = write_all();
    // One account as written: every key in the writer's order.
    EXPECT_NE(first.find("\"dave\" { \"announcements\" \"n\"; \"epithet\" \"Staff\"; \"fakehost\" \".staff\"; "
                         "\"id\" \"7\"; \"info\" \"hello there\"; \"last_quit_host\" \"d@dave.example\"; "
                         "\"lastseen\" \"1000000\"; \"maxlogins\" \"3\"; \"ruvuzo_level\" \"900\"; "
                         "\"passwd\" \"$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g\"; "
                         "\"register\" \"1000000\"; \"screen_width\" \"80\"; \"table_width\" \"100\"; "
                         "\"user_style\" \"Z\"; };"),
              std::string::npos)
        << first;

    nickserv_clear_state();
    capture.lines.clear();
    read_text(first);
    // The written text has none of the original faults, so reading it back logs nothing. bob keeps
    // his new ID 6, and a second write gives the same text.
    EXPECT_TRUE(capture.lines.empty()) << capture.lines.front();
    EXPECT_EQ(get_account("bob")->id, 6u);
    EXPECT_EQ(nicks_of(get_account("alice")), (strings{"alice2", "alice"}));
    EXPECT_EQ(get_account("alice")->cookie->data, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_EQ(write_all(), first);
}

// While a database is read, names, nicks and addresses enter their hash
// tables only at the end: a record repeated under another case replaces
// the earlier one, a nick repeated inside one account is kept once, and
// records out of name order are written back in name order.
TEST_F(NickservAccounts, RepeatedAndUnorderedRecordsWhileReading)
{
    read_text("\"zed\" { \"passwd\" \"z\"; \"nicks\" (\"zz\", \"zz\"); \"email_addr\" \"z@x\"; };\n"
              "\"amy\" { \"passwd\" \"a\"; \"nicks\" (\"amy\", \"shared\"); \"email_addr\" \"same@x\"; };\n"
              "\"bo\" { \"passwd\" \"b\"; \"nicks\" (\"shared\", \"bo\"); \"email_addr\" \"SAME@x\"; };\n"
              "\"AMY\" { \"passwd\" \"A\"; \"nicks\" (\"amy2\", \"amy\"); \"email_addr\" \"new@x\"; };\n");
    // Only one nick warning is logged. zed's repeated "zz" is dropped silently.
    EXPECT_EQ(logged("Nick "), strings{"warning: Nick shared of account bo already belongs to account amy; skipping it."});
    ASSERT_EQ(ns_state().accounts.size(), 3u);
    account* amy = get_account("amy");
    account* bo = get_account("bo");
    ASSERT_TRUE(amy && bo);
    // The later "AMY" record replaced "amy" completely: its name, password, nicks and e-mail
    // address.
    EXPECT_EQ(amy->name(), "AMY");
    EXPECT_EQ(amy->password(), "A");
    EXPECT_EQ(nicks_of(amy), (strings{"amy2", "amy"}));
    EXPECT_EQ(nicks_of(bo), strings{"bo"});   // "shared" left with the replaced record
    EXPECT_FALSE(get_nick_info("shared"));
    EXPECT_EQ(nicks_of(get_account("zed")), strings{"zz"});
    EXPECT_EQ(get_nick_info("AMY").owner, amy);
    // same@x now lists only bo, because amy's record that also held it was replaced.
    EXPECT_EQ(accounts_with_email("same@x"), std::vector<account*>{bo});
    EXPECT_EQ(accounts_with_email("new@x"), std::vector<account*>{amy});
    // The four nicks are zz, bo, amy2 and amy.
    EXPECT_EQ(ns_state().nicks.size(), 4u);

    std::string text = write_all();
    auto amy_at = text.find("\"AMY\""), bo_at = text.find("\"bo\""), zed_at = text.find("\"zed\"");
    // Records are written in name order ignoring case, so "AMY" comes before "bo".
    EXPECT_TRUE(amy_at < bo_at && bo_at < zed_at) << text;
    nickserv_clear_state();
    read_text(text);
    EXPECT_EQ(write_all(), text);
}

// Numbers as the database gives them: time stamps of every length around
// the eight-digit steps, a stray byte, white space in front, too many
// digits (the time saturates); ids in every base.
TEST_F(NickservAccounts, NumbersInRecords)
{
    // Each row is stored as an account named by one letter, from 'a' to 'm', with the given
    // lastseen text.
    struct row {
        const char* text;
        std::time_t lastseen;
    };
    // Reading stops at the first byte that is not a digit, so "1234567x90" gives 1234567 and "x"
    // gives 0. Leading white space and zeros are skipped. Twenty nines saturate at INT64_MAX / 2.
    const row rows[] = {
        {"7", 7},
        {"12345678", 12345678},
        {"123456789", 123456789},
        {"1700000000", 1700000000},
        {"1234567890123456", 1234567890123456},
        {"12345678901234567", 12345678901234567},
        {"1234567890123456789", 1234567890123456789},
        {"99999999999999999999", std::time_t(INT64_MAX / 2)},
        {"1234567x90", 1234567},
        {"12345678x", 12345678},
        {" 42", 42},
        {"0042", 42},
        {"x", 0},
    };
    std::string db;
    char name = 'a';
    for (const row& r : rows)
        db += std::string("\"") + name++ + "\" { \"passwd\" \"x\"; \"lastseen\" \"" + r.text + "\"; };\n";
    // IDs take their base from the prefix: "0x1F" is 31 and "017" is octal 15. 123456789012 needs
    // more than 32 bits and is kept whole.
    db += "\"y1\" { \"id\" \"0x1F\"; \"passwd\" \"x\"; };\n"
          "\"y2\" { \"id\" \"017\"; \"passwd\" \"x\"; };\n"
          "\"y3\" { \"id\" \"123456789012\"; \"passwd\" \"x\"; };\n";
    read_text(db);
    name = 'a';
    for (const row& r : rows) {
        account* acct = get_account(std::string(1, name++));
        ASSERT_TRUE(acct) << r.text;
        EXPECT_EQ(acct->lastseen, r.lastseen) << r.text;
    }
    EXPECT_EQ(get_account("y1")->id, 31u);
    EXPECT_EQ(get_account("y2")->id, 15u);
    EXPECT_EQ(get_account("y3")->id, 123456789012u);
}

TEST_F(NickservAccounts, IdsAndStamps)
{
    // An ID of 0 asks for the next one after the highest in use. first gets 1, second asks for
    // 100, and third then gets 101.
    account* a = register_account("first", "x", 0);
    account* b = register_account("second", "x", 100);
    account* c = register_account("third", "x", 0);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 100u);
    EXPECT_EQ(c->id, 101u);
    // Account names ignore case, so "FIRST" is refused with nullptr.
    EXPECT_EQ(register_account("FIRST", "y", 0), nullptr);
    // A key that differs only above its 36 bits is the same key; the next
    // id's key (101) is taken too, so the one after it is used.
    account* d = register_account("fourth", "x", (std::uint64_t(1) << 36) + 100);
    // Six base64 characters of 6 bits each give the 36 bits of a key, so 2^36 + 100 clashes with
    // 100. 2^36 + 101 clashes with 101, which leaves 2^36 + 102. Each clash logs one "Duplicated"
    // line.
    EXPECT_EQ(d->id, (std::uint64_t(1) << 36) + 102);
    EXPECT_EQ(logged("Duplicated").size(), 2u);

    // A user stamped by the network comes back authenticated.
    irc_user* u = add_user("stamped", "+i", c->id_key());
    EXPECT_EQ(u->account, c);
    EXPECT_EQ(c->users, u);
    // An unknown stamp leaves the user unauthenticated and logs the warning checked next.
    add_user("stranger", "+i", "AAABBB");
    EXPECT_EQ(logged("unknown account stamp"), strings{"warning: stranger had unknown account stamp AAABBB."});
    b->flags |= ACCOUNT_FLAG_SUSPENDED;
    // A stamp that names a suspended account does not authenticate.
    EXPECT_EQ(add_user("suspended", "+i", b->id_key())->account, nullptr);

    // Binding with a stamp sends the number the stamp stands for.
    irc_user* v = add_user("later");
    emit_capture cap;
    // Passing true sends the stamp. The SVSMODE carries c's ID, 101, and the user gets
    // UMODE_STAMPED.
    set_user_account(v, c, true);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);   // the clone warning to "stamped", then the stamp
    EXPECT_EQ(lines[1], ":NickServ SVSMODE later 1000 +d 101");
    EXPECT_TRUE(v->modes & UMODE_STAMPED);
    EXPECT_EQ(base64_decode_number(c->id_key(), 6), c->id);
}

TEST_F(NickservAccounts, BindingUsers)
{
    account* acct = make_account("helper");
    acct->flags = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_HELPING;
    acct->set_fakehost(".staff");
    std::vector<std::pair<std::string, std::string>> seen;
    // The hook is a captureless lambda, which may only reach variables with static storage. That
    // is why a static pointer leads it to `seen`.
    static std::vector<std::pair<std::string, std::string>>* sink;
    sink = &seen;
    on_account_auth([](irc_user* u, account* prev, void*) {
        sink->emplace_back(std::string(u->nick()), prev ? std::string(prev->name()) : "-");
    });

    irc_user* one = add_user("one");
    set_user_account(one, acct, false);
    EXPECT_FALSE(acct->flags & ACCOUNT_FLAG_HELPING);   // first user of a non-operator account
    // A fakehost that begins with a dot is appended to the account name, so "helper" plus ".staff"
    // is followed by ".users.vorn.invalid".
    EXPECT_EQ(one->fake_host(), "helper.staff.users.vorn.invalid");
    EXPECT_EQ(ns_state().helpers, std::vector<irc_user*>{one});

    irc_user* two = add_user("two");
    emit_capture cap;
    // Each user who binds after the first triggers a warning NOTICE to those already bound. The
    // new user goes to the head of the account's user list.
    set_user_account(two, acct, false);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], ":NickServ NOTICE one :Warning: two (id@host.example) authed to your account.");
    EXPECT_EQ(acct->users, two);
    EXPECT_EQ(two->next_authed, one);

    current_time += 50;
    // When a user quits, the account's lastseen and last quit host are updated and the list head
    // falls back to "one". The helpers list is unchanged because "one" stays.
    remove_user(two, nullptr, false, "bye");
    EXPECT_EQ(acct->users, one);
    EXPECT_EQ(acct->lastseen, current_time);
    EXPECT_EQ(acct->last_quit_host(), "id@host.example");
    EXPECT_EQ(ns_state().helpers, std::vector<irc_user*>{one});
    // Unbinding the last helper user empties ns_state().helpers.
    set_user_account(one, nullptr, false);
    EXPECT_TRUE(ns_state().helpers.empty());
    // The hook runs on every bind and unbind and receives the previous account: "-" when binding,
    // "helper" when leaving.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"one", "-"}, {"two", "-"}, {"two", "helper"}, {"one", "helper"}}));
}

TEST_F(NickservAccounts, DeleteReleasesEverything)
{
    account* acct = make_account("gone");
    add_nick("gone", acct);
    add_nick("gone2", acct);
    set_email_addr(acct, "gone@example.org");
    auto cookie = std::make_unique<account_cookie>();
    cookie->expires = current_time + 100;
    cookie->cookie = "abc";
    account_attach_cookie(acct, std::move(cookie));
    irc_user* u = user_of("gone", acct, "+ir");
    u->modes |= UMODE_REGISTERED;   // what a stamped login on an owned nick gives
    irc_user* staff = user_of("staff", make_account("staff", 900));
    // The unregister hook only counts its calls. The count is reset here because the static
    // survives from one test to the next.
    static int unregisters;
    unregisters = 0;
    on_account_unregister([](irc_user*, account*, void*) { ++unregisters; });

    // The queue size is taken just before the deletion, to show that exactly one event goes with
    // it.
    std::size_t events = timeq_count();
    emit_capture cap;
    delete_account(acct, staff);
    auto lines = cap.take();
    EXPECT_EQ(unregisters, 1);
    EXPECT_EQ(u->account, nullptr);
    EXPECT_FALSE(u->modes & UMODE_REGISTERED);
    // The deleting staff user is told, and the registered user loses +r through SVSMODE.
    EXPECT_EQ(lines, (strings{":NickServ NOTICE staff :Account gone and all its nicks have been unregistered.",
                              ":NickServ SVSMODE gone 1000 -r"}));
    EXPECT_EQ(get_account("gone"), nullptr);
    EXPECT_EQ(ns_state().nicks.size(), 0u);
    EXPECT_EQ(ns_state().emails.size(), 0u);
    EXPECT_EQ(timeq_count(), events - 1);   // the cookie's release
}

TEST_F(NickservAccounts, ExpiryScan)
{
    static char channel_entry;
    struct row {
        const char* name;
        std::time_t idle;
        std::uint16_t flags;
        unsigned level;
        bool channels;
        bool authed;
        bool expires;
    } rows[] = {
        {"idle", 60, 0, 0, false, false, true},
        {"recent", 40, 0, 0, false, false, false},
        {"withchan", 60, 0, 0, true, false, false},
        {"oldchan", 150, 0, 0, true, false, true},
        {"noexpire", 500, ACCOUNT_FLAG_NO_EXPIRE, 0, false, false, false},
        {"vacation", 500, ACCOUNT_FLAG_VACATION, 0, false, false, false},
        {"oper", 500, 0, 100, false, false, false},
        {"inuse", 500, 0, 0, false, true, false},
    };
    for (const row& r : rows) {
        account* a = make_account(r.name, r.level);
        a->lastseen = current_time - r.idle;
        a->flags = r.flags;
        if (r.channels)
            a->channels = reinterpret_cast<chan_user_entry*>(&channel_entry);
        if (r.authed) {
            set_user_account(add_user(r.name), a, false);
            // lastseen is set again after binding, so the row's idle time stays what the table
            // says.
            a->lastseen = current_time - r.idle;
        }
    }
    // The scan runs from the timed event, every "handle_expire_freq".
    current_time += 10;
    // Trace at +10 s. idle (70 s, no channels) is over the 50 s delay and oldchan (160 s) is over
    // the 100 s delay, so both expire. recent (50 s) is not over 50, and withchan (70 s) is under
    // 100. The flagged, level-100 and signed-in accounts stay.
    timeq_run_due();
    for (const row& r : rows)
        EXPECT_EQ(get_account(r.name) == nullptr, r.expires) << r.name;
    EXPECT_EQ(logged("Expiring").size(), 2u);
    EXPECT_EQ(logged("Expiring")[0], "info: Expiring account idle for inactivity.");
    // "recent" was 50 s idle, not more than the delay. At the next scan it
    // is 60 s, and "withchan" without its entries falls under the shorter
    // delay.
    get_account("withchan")->channels = nullptr;
    current_time += 10;
    timeq_run_due();
    // At the second scan recent has been idle 60 s and withchan 80 s, both over 50 s, so both
    // expire.
    EXPECT_EQ(get_account("recent"), nullptr);
    EXPECT_EQ(get_account("withchan"), nullptr);
    EXPECT_NE(get_account("noexpire"), nullptr);
}

TEST_F(NickservAccounts, LegacyHashIsReplacedAfterAGoodPassword)
{
    account* acct = make_account("legacy");   // salted MD5 of "password"
    std::string md5 = acct->password();
    int calls = 0;
    // Real worker threads, so that the account can go while its check runs.
    workers_shutdown();
    workers_init(2);
    // A wrong password reports false, and the legacy hash stays as it was.
    EXPECT_TRUE(check_account_password(1, acct, "wrong", [&](account* a, bool ok) {
        ++calls;
        EXPECT_FALSE(ok);
        EXPECT_EQ(a, acct);
    }));
    // workers_drain waits until the check has finished and its callback has run.
    workers_drain();
    EXPECT_EQ(acct->password(), md5);
    EXPECT_TRUE(check_account_password(1, acct, "password", [&](account* a, bool ok) {
        ++calls;
        EXPECT_TRUE(ok);
        EXPECT_EQ(a, acct);
    }));
    workers_drain();
    EXPECT_EQ(calls, 2);
    // After a correct password the hash is replaced by an Argon2id hash with the current settings,
    // and that hash accepts the same password.
    EXPECT_EQ(acct->password().rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(check_password("password", acct->password()));
    EXPECT_FALSE(password_needs_rehash(acct->password(), password_current_settings()));

    // An account deleted while its check runs is not touched.
    EXPECT_TRUE(check_account_password(2, acct, "password", [&](account* a, bool ok) {
        ++calls;
        EXPECT_EQ(a, nullptr);
        EXPECT_FALSE(ok);
    }));
    // The account is deleted while check 2 is still queued. Its callback then receives nullptr and
    // false instead of the account.
    delete_account(acct, nullptr);
    workers_drain();
    EXPECT_EQ(calls, 3);
}

} // namespace
