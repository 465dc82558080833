// Account settings in process: SET and OSET of every setting with valid
// values, values at and beyond their limits, and refusals, with what each
// handler shows and stores.
#include <gtest/gtest.h>

#include "nickserv_fixture.h"
#include "services/nickserv/password.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Collects the commands the framework audits.
class audit_capture : public log_destination {
public:
    // Keeps only the command text of each audited entry and drops replay and module output, so the
    // password check below reads exactly what audit logging was handed.
    void audit(const log_entry& e) override { commands.push_back(e.command); }
    void replay(bool, std::string_view) override {}
    void module(const log_type&, log_severity, std::string_view) override {}
    std::vector<std::string> commands;
};

// The fixture has two accounts: "owner", held by user "me", and "boss" at level 900, whose user
// has mode +o and whose account has the helping flag. The OSET cases act through boss.
class NickservSettings : public nickserv_env {
protected:
    // The argon2 operation and memory limits are set small, so the password that OsetByStaff sets
    // is hashed with little work.
    std::string nickserv_conf() const override { return "\"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\";"; }

    void SetUp() override
    {
        nickserv_env::SetUp();
        owner = make_account("owner");
        me = user_of("me", owner);
        boss_acct = make_account("boss", 900);
        boss = user_of("boss", boss_acct, "+o");
        // The helping flag goes straight onto the account rather than through a command.
        // OperLevelRules later clears only the oper mode to show what changes without it.
        boss_acct->flags |= ACCOUNT_FLAG_HELPING;
    }

    // One command line and every reply line expected for it, compared as a whole vector in order.
    struct C {
        const char* text;
        strings reply;
    };
    // Sends each case's text as `who` and streams the text into any failure, so the failing
    // command is named. The cases run in order, so each one sees the state the earlier ones left
    // behind.
    void check(irc_user* who, std::initializer_list<C> cases)
    {
        for (const C& c : cases)
            EXPECT_EQ(say(who, c.text), c.reply) << c.text;
    }

    account* owner = nullptr;
    irc_user* me = nullptr;
    account* boss_acct = nullptr;
    irc_user* boss = nullptr;
};

// The listing for a fresh account with e-mail disabled has no EMAIL line. With e-mail enabled, the
// listing in HolderNeedsACookieStaffDoesNot has 11 lines, with EMAIL at index 7.
const strings default_listing = {
    "NickServ account settings:", "INFO:         None", "WIDTH:        0", "TABLEWIDTH:   0",
    "COLOR:        Off",          "PRIVMSG:      Off",  "STYLE:        def", "ANNOUNCEMENTS: default",
    "MAXLOGINS:    2",            "LANGUAGE:     C",
};

TEST_F(NickservSettings, SetByHolder)
{
    // The bare "set" lists every setting. The cases below then change them one at a time against
    // that starting state.
    EXPECT_EQ(say(me, "set"), default_listing);
    // Repeated spaces in INFO collapse, a bare name shows the current value, and "*" clears it.
    // Widths are clamped to the range 40 to 450, and hex is read (0x50 is 80). 65576 keeps only
    // its low 16 bits: 65576 - 65536 = 40. A non-number gives 0. An unknown style leaves the
    // earlier choice in place. MAXLOGINS 256 shows the default 2.
    check(me, {
        {"set info hello   world", {"INFO:         hello world"}},
        {"set info", {"INFO:         hello world"}},
        {"set info *", {"INFO:         None"}},
        {"set width 39", {"WIDTH:        40"}},
        {"set width 451", {"WIDTH:        450"}},
        {"set width 10", {"WIDTH:        40"}},
        {"set width 0x50", {"WIDTH:        80"}},
        {"set width 65576", {"WIDTH:        40"}},   // 16 bits: 40
        {"set width nonsense", {"WIDTH:        0"}},
        {"set tablewidth 1000", {"TABLEWIDTH:   450"}},
        {"set TableWidth 0", {"TABLEWIDTH:   0"}},
        {"set color maybe", {"maybe is an invalid binary value."}},
        {"set privmsg disabled", {"PRIVMSG:      Off"}},
        {"set style zoot", {"STYLE:        Zoot"}},
        {"set style fancy", {"STYLE:        Zoot"}},
        {"set style DEF", {"STYLE:        def"}},
        {"set announcements off", {"ANNOUNCEMENTS: Off"}},
        {"set announcements 1", {"ANNOUNCEMENTS: On"}},
        {"set announcements sometimes", {"sometimes is an invalid announcements value."}},
        {"set announcements default", {"ANNOUNCEMENTS: default"}},
        {"set maxlogins 11", {"MaxLogins must be at most 10."}},
        {"set maxlogins 3", {"MAXLOGINS:    3"}},
        {"set maxlogins 256", {"MAXLOGINS:    2"}},
        {"set language C", {"LANGUAGE:     C"}},
        {"set language klingon",
         {"Language klingon is not supported; C was the closest available match.", "LANGUAGE:     C"}},
        {"set password secret", {"Please use the PASS command to change your password."}},
        {"set flags +h", {"flags is a privileged setting."}},
        {"set level 5", {"level is a privileged setting."}},
        {"set access 5", {"access is a privileged setting."}},
        {"set epithet x", {"epithet is a privileged setting."}},
        {"set title x", {"title is a privileged setting."}},
        {"set fakehost x", {"fakehost is a privileged setting."}},
        {"set bogus 1", {"bogus is an invalid account setting."}},
    });
    // Refused and privileged settings changed nothing. maxlogins is 0 after the last accepted
    // value, 256, even though the listing showed 2. The style is back to 'd' after "DEF".
    EXPECT_EQ(owner->maxlogins, 0);
    EXPECT_EQ(owner->flags, 0);
    EXPECT_EQ(owner->ruvuzo_level, 0);
    EXPECT_EQ(owner->user_style, 'd');
    // A width stored out of range by older data is corrected when shown.
    owner->screen_width = 7;
    EXPECT_EQ(say(me, "set width"), strings{"WIDTH:        40"});
    // Showing the width also stores the corrected value, not just displays it: 7 became 40.
    EXPECT_EQ(owner->screen_width, 40);

    // Colour on: the reply keeps its codes; privmsg on: replies come as
    // private messages.
    EXPECT_EQ(say(me, "set color on"), strings{"\x02" "COLOR:        \x02On"});
    EXPECT_EQ(say(me, "set color 0"), strings{"COLOR:        Off"});
    // The reply is read from the emitted traffic instead of from say(), because with privmsg on it
    // leaves as a PRIVMSG from NickServ rather than as a notice.
    emit_capture cap;
    modcmd_privmsg(me, bot, "set privmsg on", false);
    EXPECT_EQ(cap.take(), strings{":NickServ PRIVMSG me :PRIVMSG:      On"});
}

TEST_F(NickservSettings, OsetByStaff)
{
    // The capture lives on the stack, so it is removed from every severity list at the end of the
    // test, before it is destroyed.
    audit_capture audits;
    audits.refcount = 1 << 20;
    for (auto sev : {LOG_COMMAND, LOG_OVERRIDE, LOG_STAFF})
        NS_LOG->destinations[sev].push_back(&audits);

    // The "*owner" form names an account rather than a nick, and staff see the same default
    // listing the holder does.
    EXPECT_EQ(say(boss, "oset *owner"), default_listing);
    // The cases show how flags are handled. One unknown letter refuses the whole change, so h from
    // "+hx" is not applied. "+h-h+n" is applied left to right and leaves only n. In "+hg", g is
    // dropped. Repeating the same level is accepted. A bare fakehost shows the host built from the
    // title.
    check(boss, {
        {"oset *owner maxlogins 200", {"MAXLOGINS:    200"}},
        {"oset *owner password n3wpass", {"PASSWORD:     ***"}},
        {"oset *owner flags +hx", {"x is not a valid NickServ account flag.", "FLAGS:        None"}},
        {"oset *owner flags +h-h+n", {"FLAGS:        n"}},
        // Helping mode needs a support channel, which a support helper
        // outside one does not get.
        {"oset *owner flags +hg", {"FLAGS:        hn"}},
        {"oset *owner level 100", {"LEVEL:        100"}},
        {"oset *owner level 100", {"LEVEL:        100"}},
        {"oset *owner level 900", {"You may not promote another oper above your level."}},
        {"oset *owner epithet The   Owner", {"EPITHET:      The Owner"}},
        {"oset *owner title staff", {"TITLE:        staff"}},
        {"oset *owner title", {"TITLE:        staff"}},
        {"oset *owner fakehost", {"FAKEHOST:    owner.staff.users.vorn.invalid"}},
        {"oset *owner title a.b", {"Titles cannot contain any dots; please choose another."}},
        {"oset *owner title abcdefghijabcdefghijabcdefghijabcdefghij",
         {"That title combined with the user's account name would result in a truncated host; please choose a "
          "shorter title."}},
        // Fake hosts need level 1000.
        {"oset *owner fakehost cool.host", {"Access denied.", "FAKEHOST:    owner.staff.users.vorn.invalid"}},
        {"oset *owner bogus", {"bogus is an invalid account setting."}},
        {"oset *nobody info x", {"Account nobody has not been registered."}},
    });
    // h and n landed as the support-helper and no-expire flags. me, the user holding owner, is now
    // listed among the helpers.
    EXPECT_EQ(owner->maxlogins, 200);
    EXPECT_EQ(owner->flags, ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NO_EXPIRE);
    EXPECT_EQ(ns_state().helpers, std::vector<irc_user*>{me});
    EXPECT_EQ(owner->ruvuzo_level, 100);
    // The level change is logged with both the new value and the old one.
    EXPECT_EQ(logged("oper level"), strings{"info: Account boss setting oper level for account owner to 100 (from 0)."});
    EXPECT_EQ(owner->epithet(), "The Owner");
    EXPECT_EQ(me->fake_host(), "owner.staff.users.vorn.invalid");
    EXPECT_TRUE(check_password("n3wpass", owner->password()));
    // The password never reaches the audit log.
    bool saw_password_change = false;
    for (const std::string& c : audits.commands) {
        EXPECT_EQ(c.find("n3wpass"), std::string::npos) << c;
        saw_password_change |= c.find("password ****") != std::string::npos;
    }
    EXPECT_TRUE(saw_password_change);

    // At level 1000, boss passes the fake-host check that refused "cool.host" above.
    boss_acct->ruvuzo_level = 1000;
    check(boss, {
        {"oset *owner fakehost .bad", {"Fake hosts must be shorter than 63 characters and cannot start with a dot."}},
        {"oset *owner fakehost cool.host", {"FAKEHOST:    cool.host"}},
        {"oset *owner title", {"TITLE:        None"}},
        {"oset *owner fakehost *", {"FAKEHOST:    None"}},
        {"oset *owner flags -h", {"FLAGS:        n"}},
    });
    EXPECT_EQ(me->fake_host(), "cool.host");
    // "-h" took me off the helpers list again.
    EXPECT_TRUE(ns_state().helpers.empty());
    // A 64-character host gets the same refusal as a leading dot.
    EXPECT_EQ(say(boss, "oset *owner fakehost " + std::string(64, 'h')),
              strings{"Fake hosts must be shorter than 63 characters and cannot start with a dot."});

    // Flags above the actor's level are refused, and the flags shown.
    ns_conf().flag_levels[0] = 1001;   // S
    EXPECT_EQ(say(boss, "oset *owner flags +bS"), (strings{"You have insufficient access to set flag S.", "FLAGS:        n"}));

    for (auto sev : {LOG_COMMAND, LOG_OVERRIDE, LOG_STAFF}) {
        auto& v = NS_LOG->destinations[sev];
        v.erase(std::remove(v.begin(), v.end(), &audits), v.end());
    }
}

TEST_F(NickservSettings, OperLevelRules)
{
    // peer has the same level as boss, 900, and that is enough to count as outranking him.
    account* peer_acct = make_account("peer", 900);
    irc_user* peer = user_of("peer", peer_acct);
    (void)peer;
    account* top_acct = make_account("top", 1000);
    irc_user* top = user_of("top", top_acct, "+o");
    top_acct->flags |= ACCOUNT_FLAG_HELPING;
    // boss at 900 can set levels only below his own: 899 works, while 900 was refused in
    // OsetByStaff.
    check(boss, {
        {"oset *peer level 5", {"peer outranks you (command has no effect)."}},
        {"oset *owner level 899", {"LEVEL:        899"}},
    });
    // top at 1000 may give another account its own level, but may not lower itself.
    check(top, {
        {"oset *owner level 1000", {"LEVEL:        1000"}},
        {"oset *top level 5", {"Please ask someone else to demote you."}},
    });
    // Not an IRC operator: no access.
    boss->modes &= ~UMODE_OPER;
    // Without oper mode, a target of equal level still gives the outranks message. Acting on his
    // own account gives Access denied.
    EXPECT_EQ(say(boss, "oset *peer level 1"), strings{"peer outranks you (command has no effect)."});
    EXPECT_EQ(say(boss, "oset *boss level 1"), strings{"Access denied."});
}

TEST_F(NickservSettings, TitleLengthLimit)
{
    // With a 20-character suffix and a 20-character account name, 21 title characters is the
    // longest title accepted.
    ns_conf().titlehost_suffix = std::string(20, 's');
    account* longname = make_account(std::string(20, 'n'));
    boss_acct->ruvuzo_level = 1000;
    std::string cmd = "oset *" + longname->name() + " title ";
    EXPECT_EQ(say(boss, cmd + std::string(21, 't')), strings{"TITLE:        " + std::string(21, 't')});
    EXPECT_EQ(say(boss, cmd + std::string(22, 't')),
              strings{"That title combined with the user's account name would result in a truncated host; please "
                      "choose a shorter title."});
    // The title is kept as a fake host starting with a dot. The refused 22-character title left
    // the accepted one in place.
    EXPECT_EQ(longname->fakehost(), "." + std::string(21, 't'));
}

} // namespace

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

class NickservEmailSetting : public nickserv_env {
protected:
    std::string nickserv_conf() const override
    {
        // E-mail is enabled here, which adds the EMAIL line to the listing and the cookie step to
        // changing it.
        return "\"email_enabled\" \"1\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\";";
    }
};

TEST_F(NickservEmailSetting, HolderNeedsACookieStaffDoesNot)
{
    account* owner = make_account("owner");
    irc_user* me = user_of("me", owner);
    account* boss_acct = make_account("boss", 900);
    irc_user* boss = user_of("boss", boss_acct, "+o");
    boss_acct->flags |= ACCOUNT_FLAG_HELPING;

    strings listing = say(me, "set");
    ASSERT_EQ(listing.size(), 11u);
    EXPECT_EQ(listing[7], "EMAIL:        Not set.");
    // A malformed address is refused before any cookie is made.
    EXPECT_EQ(say(me, "set email nowhere"), strings{"Please use a well-formed email address."});
    // The holder's change does not take effect at once. A cookie is sent, the address stays empty,
    // and the account keeps a pending COOKIE_EMAIL_CHANGE cookie.
    strings started = say(me, "set email me@example.org");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].rfind("A cookie has been mailed to the new address you requested.", 0), 0u) << started[0];
    EXPECT_EQ(started[1], "EMAIL:        Not set.");
    EXPECT_TRUE(owner->email_addr().empty());
    ASSERT_TRUE(owner->cookie);
    EXPECT_EQ(owner->cookie->type, COOKIE_EMAIL_CHANGE);

    // Staff change it at once (the pending cookie goes) and see it; its
    // holder only sees that it is set.
    EXPECT_EQ(say(boss, "oset *owner email Me@Example.org"), strings{"EMAIL:        Me@Example.org"});
    EXPECT_FALSE(owner->cookie);
    EXPECT_EQ(say(boss, "oset *owner email me@example.org"),
              strings{"That is the email address already there; no need to change it."});
    // The holder is told only that an address is set, while staff see the address itself in
    // accountinfo.
    EXPECT_EQ(say(me, "set email"), strings{"EMAIL:        Set."});
    strings info = say(me, "accountinfo");
    EXPECT_NE(std::find(info.begin(), info.end(), "  Email address: Set."), info.end());
    info = say(boss, "accountinfo *owner");
    EXPECT_NE(std::find(info.begin(), info.end(), "  Email address: Me@Example.org"), info.end());
}

} // namespace
