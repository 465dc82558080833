// Registration, authentication, masks, passwords and cookies through the
// dispatcher, in process (the worker pool runs every job at once).
#include <gtest/gtest.h>

#include "framework/gags.h"
#include "nickserv_fixture.h"
#include "services/nickserv/password.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Audit entries' command texts.
class audit_capture : public log_capture {
public:
    // Records only the command text of each audit entry. Tests read commands.back() to see how the
    // last command was logged, with passwords shown as ****.
    void audit(const log_entry& e) override { commands.push_back(e.command); }
    std::vector<std::string> commands;
};

class Registration : public nickserv_env {
protected:
    std::string nickserv_conf() const override
    {
        // The low argon2 cost keeps hashing fast. Minimum length 4 and maxlogins 2 are the limits
        // the password and MAXLOGINS replies below depend on.
        return "\"email_enabled\" \"1\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; "
               "\"password_min_length\" \"4\"; \"default_maxlogins\" \"2\";";
    }
    void SetUp() override
    {
        nickserv_env::SetUp();
        audits.refcount = 1 << 20;
        // The capture is attached to three severities. TearDown removes it from the same three
        // before the base teardown, so no destination still points at this member after the test.
        for (auto sev : {LOG_COMMAND, LOG_OVERRIDE, LOG_STAFF})
            NS_LOG->destinations[sev].push_back(&audits);
    }
    void TearDown() override
    {
        for (auto sev : {LOG_COMMAND, LOG_OVERRIDE, LOG_STAFF}) {
            auto& v = NS_LOG->destinations[sev];
            v.erase(std::remove(v.begin(), v.end(), &audits), v.end());
        }
        nickserv_env::TearDown();
    }
    // Registration by a user with an address.
    irc_user* net_user(std::string_view nick, std::string_view modes = "+i", std::string_view host = "host.example")
    {
        return AddUser(remote, nick, "id", host, modes, "User", 1000, ip_from_ipv4(0x0a000001, false), "");
    }
    strings qsay(irc_user* u, std::string_view text)
    {
        // Only NOTICE lines are kept, trimmed to the text after the first " :". A NOTICE line
        // without " :" is kept whole.
        emit_capture cap;
        modcmd_privmsg(u, bot, text, true);
        strings out;
        for (const auto& l : cap.take()) {
            if (l.find(" NOTICE ") == std::string::npos)
                continue;
            auto pos = l.find(" :");
            out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
        }
        return out;
    }
    // Accounts as registration makes them: replies keep their codes.
    account* colored_account(std::string_view name, unsigned level = 0)
    {
        account* a = make_account(name, level);
        // With the colour flag set, replies keep the \x02 bold codes the expected strings contain.
        a->flags |= ACCOUNT_FLAG_USE_COLOR;
        return a;
    }
    audit_capture audits;
};

TEST_F(Registration, FirstAccountNeedsAnOperatorAndGetsTheTopLevel)
{
    irc_user* joe = net_user("joe");
    EXPECT_EQ(qsay(joe, "register joe s3cret"), strings{"You must be an \x02IRC Operator\x02 to register the first account."});
    irc_user* op = net_user("op", "+o");
    // These refusals come in turn: length (at least 4 by the config), equal to the account name,
    // then a dictionary word matched regardless of case.
    EXPECT_EQ(qsay(op, "register root pw"), strings{"Your password must be at least 4 characters long."});
    EXPECT_EQ(qsay(op, "register root root"), strings{"Your password may not be the same as your account name."});
    EXPECT_EQ(qsay(op, "register root PassWord"),
              strings{"Your password should not be the word \"password\", or any other dictionary word."});
    // An invalid account name is refused with a single reply line.
    EXPECT_EQ(qsay(op, "register bad!name s3cret").size(), 1u);
    EXPECT_EQ(qsay(op, "register root s3cret"),
              (strings{"Account and nick have been registered to you.", "Account root has been granted \x02root-level privileges\x02."}));
    account* root = get_account("root");
    ASSERT_NE(root, nullptr);
    // The first account gets level 1000. The second, made by a non-operator below, gets 0.
    EXPECT_EQ(root->ruvuzo_level, 1000);
    EXPECT_EQ(op->account, root);
    EXPECT_TRUE(op->modes & UMODE_STAMPED);
    // The masks come from the user's host and from the address.
    EXPECT_EQ(texts_of(root->masks()), (string_list{"*@host.example", "*@10.0.*"}));
    EXPECT_TRUE(root->password().starts_with("$argon2id$"));
    EXPECT_EQ(nicks_of(root), strings{"op"});
    // The audit entry masks the password.
    EXPECT_EQ(audits.commands.back(), "register root ****");

    // The second account: no operator needed, no level.
    EXPECT_EQ(qsay(joe, "register joe s3cret"), strings{"Account and nick have been registered to you."});
    EXPECT_EQ(get_account("joe")->ruvuzo_level, 0);
    EXPECT_EQ(qsay(joe, "register joe2 s3cret"),
              strings{"You are already authenticated to account \x02joe\x02 -- contact the support staff to rename your account."});
    irc_user* ann = net_user("ann");
    EXPECT_EQ(qsay(ann, "register joe s3cret"), strings{"Account \x02joe\x02 is already registered."});
    EXPECT_EQ(qsay(ann, "register joe").at(0), "\x02register\x02 requires more parameters.");
}

TEST_F(Registration, AuthHostsLimitsAndLegacyHashes)
{
    account* acct = colored_account("sam");
    // A salted MD5 text, so a successful auth must upgrade it.
    acct->set_password(hash_password_with_salt("legacy1", 0x1234));   // the old MD5 form
    acct->set_masks(string_list{"*@home.example"});
    irc_user* away = net_user("away", "+i", "elsewhere.example");
    // The host does not match the account's mask, and the audit records BADMASK.
    EXPECT_EQ(qsay(away, "auth sam legacy1"), strings{"Your hostmask is not valid for account \x02sam\x02."});
    EXPECT_EQ(audits.commands.back(), "auth sam BADMASK");
    // ALLOWAUTH lets that nick in once.
    account* staff = colored_account("staff", 500);
    staff->flags |= ACCOUNT_FLAG_HELPING;
    irc_user* helper = user_of("helper", staff);
    EXPECT_EQ(qsay(helper, "allowauth away sam").at(0), "User \x02" "away\x02 may now authenticate to account \x02sam\x02.");
    EXPECT_EQ(qsay(away, "auth sam wrong"), strings{"Incorrect password; please try again."});
    EXPECT_EQ(audits.commands.back(), "auth sam BADPASS");
    // The allowance was used by the wrong password; it is gone.
    EXPECT_EQ(qsay(away, "auth sam legacy1"), strings{"Your hostmask is not valid for account \x02sam\x02."});

    irc_user* a1 = net_user("a1", "+i", "home.example");
    EXPECT_EQ(qsay(a1, "auth sam legacy1"), strings{"I recognize you."});
    EXPECT_EQ(audits.commands.back(), "auth sam ****");
    // The MD5 form became argon2id and still accepts the password.
    EXPECT_TRUE(acct->password().starts_with("$argon2id$"));
    EXPECT_TRUE(check_password("legacy1", acct->password()));
    // A connection already authed to the account cannot auth again.
    EXPECT_EQ(qsay(a1, "auth sam legacy1"),
              strings{"You are already authed to account \x02sam\x02; you must reconnect to auth to a different account."});

    irc_user* a2 = net_user("a2", "+i", "home.example");
    EXPECT_EQ(qsay(a2, "auth sam legacy1").back(), "I recognize you.");
    irc_user* a3 = net_user("a3", "+i", "home.example");
    // The third login exceeds default_maxlogins of 2 from the config.
    EXPECT_EQ(qsay(a3, "auth sam legacy1"), strings{"Your account already has its limit of 2 user(s) logged in."});
    EXPECT_EQ(audits.commands.back(), "auth sam MAXLOGINS");
    acct->flags |= ACCOUNT_FLAG_SUSPENDED;
    // Suspension is checked before the password. Clearing the flag afterwards lets the remaining
    // auths proceed.
    EXPECT_EQ(qsay(a3, "auth sam legacy1"), strings{"Your \x02NickServ\x02 account has been suspended; you may not use it."});
    acct->flags &= ~ACCOUNT_FLAG_SUSPENDED;
    // Logged out by leaving: a3 gets in; a stamped connection cannot auth again.
    remove_user(a1, nullptr, false, "bye");
    EXPECT_EQ(qsay(a3, "auth sam legacy1").back(), "I recognize you.");
    // Logging out keeps the connection stamped, so it may not auth again.
    set_user_account(a3, nullptr, false);
    EXPECT_EQ(qsay(a3, "auth sam legacy1"),
              strings{"You have already authenticated to an account once this session; you may not authenticate to another."});
    EXPECT_EQ(qsay(net_user("fresh"), "auth nobody x"), strings{"Could not find your account -- did you register yet?"});
    EXPECT_EQ(qsay(net_user("nobody"), "auth x"), strings{"Nick \x02nobody\x02 has not been registered to any account."});
}

TEST_F(Registration, PasswordGuessersAreGagged)
{
    // Static so the capture-less provider lambda can reach it. clear() is needed because it
    // outlives each test.
    static std::vector<std::string> gags;
    gags.clear();
    set_gag_provider([](irc_user*, std::string_view mask, std::time_t, std::string_view reason) {
        gags.push_back(std::string(mask) + " " + std::string(reason));
        return true;
    });
    colored_account("vic");
    irc_user* g = net_user("guesser");
    // Five wrong passwords are tolerated. The sixth brings the gag.
    for (int i = 0; i < 5; ++i)
        qsay(g, "auth vic nope");
    EXPECT_TRUE(gags.empty());
    EXPECT_EQ(audits.commands.back(), "auth vic BADPASS");
    qsay(g, "auth vic nope");
    EXPECT_EQ(gags, strings{"*!*id@10.0.0.1 Repeated password guessing."});
    EXPECT_EQ(audits.commands.back(), "auth vic GAGGED");
    // Once stopped, nothing of the guesser's is checked, the right password
    // included, and the gag is not added again.
    EXPECT_EQ(qsay(g, "auth vic password"), strings{"Incorrect password; please try again."});
    EXPECT_EQ(qsay(g, "auth vic nope"), strings{"Incorrect password; please try again."});
    EXPECT_EQ(g->account, nullptr);
    EXPECT_EQ(gags.size(), 1u);
    EXPECT_EQ(audits.commands.back(), "auth vic GAGGED");
    // It ends with the gag: the right password is then checked again.
    current_time += 1800;
    EXPECT_EQ(qsay(g, "auth vic password").back(), "I recognize you.");
    // A right password takes its charge back: four wrong, one right, and
    // the next wrong one (a PASS) is still checked, not gagged.
    gags.clear();
    irc_user* typo = net_user("typo");
    for (int i = 0; i < 4; ++i)
        qsay(typo, "auth vic nope");
    EXPECT_EQ(qsay(typo, "auth vic password").back(), "I recognize you.");
    EXPECT_EQ(qsay(typo, "pass nope newpass1"), strings{"Incorrect password; please try again."});
    EXPECT_TRUE(gags.empty());
    // One wrong password every 20 seconds never is.
    gags.clear();
    irc_user* slow = net_user("slow");
    // Twenty wrong tries spaced 20 seconds apart never reach the gag.
    for (int i = 0; i < 20; ++i, current_time += 20)
        qsay(slow, "auth vic nope");
    EXPECT_TRUE(gags.empty());
    // The provider is reset so later tests do not call this lambda.
    set_gag_provider(nullptr);
}

TEST_F(Registration, PassMasksAndUnregister)
{
    account* acct = colored_account("kim");
    // The in-process pool runs the job at once, so the password is set before the next line.
    ASSERT_TRUE(hash_password_async(1, "old-pw", [acct](std::string h) { acct->set_password(h); }));
    irc_user* kim = user_of("kim", acct);
    EXPECT_EQ(qsay(kim, "pass wrong newpw1"), strings{"Incorrect password; please try again."});
    // Both the old and the new password are masked in the audit.
    EXPECT_EQ(audits.commands.back(), "pass BADPASS ****");
    EXPECT_EQ(qsay(kim, "pass old-pw x"), strings{"Your password must be at least 4 characters long."});
    EXPECT_EQ(qsay(kim, "pass old-pw newpw1"), strings{"Password changed."});
    EXPECT_EQ(audits.commands.back(), "pass **** ****");
    EXPECT_TRUE(check_password("newpw1", acct->password()));

    EXPECT_EQ(qsay(kim, "addmask bad"), strings{"\x02" "bad\x02 is an invalid hostmask."});
    EXPECT_EQ(qsay(kim, "addmask *@a.example"), strings{"Hostmask *@a.example added."});
    // The duplicate check ignores case.
    EXPECT_EQ(qsay(kim, "addmask *@A.EXAMPLE"), strings{"\x02*@A.EXAMPLE\x02 is already a hostmask in your account."});
    // With no argument, the mask is built from the user's own host.
    EXPECT_EQ(qsay(kim, "addmask"), strings{"Hostmask *@host.example added."});
    EXPECT_EQ(qsay(kim, "addmask *@b.example"), strings{"Hostmask *@b.example added."});
    // delmask matches the exact case, unlike addmask's duplicate check.
    EXPECT_EQ(qsay(kim, "delmask *@A.example"), strings{"Unable to find mask to be deleted."});
    EXPECT_EQ(qsay(kim, "delmask *@a.example"), strings{"Hostmask *@a.example deleted."});
    EXPECT_EQ(texts_of(acct->masks()), (string_list{"*@b.example", "*@host.example"}));
    qsay(kim, "delmask *@b.example");
    // The last remaining mask cannot be removed.
    EXPECT_EQ(qsay(kim, "delmask *@host.example"), strings{"You may not delete your last hostmask."});

    account* boss = colored_account("boss", 900);
    boss->flags |= ACCOUNT_FLAG_HELPING;
    // An operator with a helping account of level 900 runs the staff commands below.
    irc_user* b = user_of("boss", boss, "+o");
    EXPECT_EQ(qsay(b, "checkpass kim newpw1"), strings{"Yes."});
    EXPECT_EQ(qsay(b, "checkpass kim newpw2"), strings{"No."});
    EXPECT_EQ(audits.commands.back(), "checkpass kim ****");
    // Of "nick!weird-text", only the part after "!" becomes the mask.
    EXPECT_EQ(qsay(b, "oaddmask *kim nick!weird-text"), strings{"Hostmask weird-text added."});

    EXPECT_EQ(qsay(kim, "unregister nope"), strings{"Incorrect password; please try again."});
    // A wrong password for UNREGISTER is logged at info level with the account name.
    EXPECT_EQ(logged("tried to unregister"), strings{"info: Account 'kim' tried to unregister with the wrong password."});
    EXPECT_EQ(qsay(kim, "unregister newpw1"), strings{"Account \x02kim\x02 and all its nicks have been unregistered."});
    EXPECT_EQ(get_account("kim"), nullptr);
    EXPECT_EQ(kim->account, nullptr);
    // The masked UNREGISTER entry must appear somewhere in the list, not necessarily last.
    EXPECT_NE(std::find(audits.commands.begin(), audits.commands.end(), "unregister ****"), audits.commands.end())
        << testing::PrintToString(audits.commands);
}

TEST_F(Registration, CookiesActivationResetAndEmailChange)
{
    // Another account already exists, so joe is not the first and needs no operator.
    colored_account("first");   // not the first account
    irc_user* joe = net_user("joe");
    EXPECT_EQ(qsay(joe, "register joe s3cret not-an-address"), strings{"Please use a well-formed email address."});
    // An address starting with "-" is also refused.
    EXPECT_EQ(qsay(joe, "register joe s3cret -f@x.example"), strings{"Please use a well-formed email address."});
    EXPECT_EQ(qsay(joe, "register joe s3cret joe@example.org").back(),
              "To activate your account, you must check your email for the \"cookie\" that has been mailed to it.  "
              "When you have it, use the \x02" "cookie\x02 command to complete registration.");
    account* acct = get_account("joe");
    ASSERT_NE(acct, nullptr);
    EXPECT_EQ(joe->account, nullptr);
    EXPECT_EQ(acct->email_addr(), "joe@example.org");
    ASSERT_TRUE(acct->cookie);
    std::string cookie = acct->cookie->cookie;
    EXPECT_EQ(cookie.size(), 10u);
    // The account has no password until the cookie activates it, so auth with s3cret is refused.
    EXPECT_TRUE(acct->password().empty());
    irc_user* other = net_user("other");
    // Outstanding cookie addresses are compared without regard to case.
    EXPECT_EQ(qsay(other, "register other s3cret JOE@example.org"),
              strings{"That email address already has an unused cookie outstanding.  Please use the cookie or wait for it to expire."});
    EXPECT_EQ(qsay(joe, "auth joe s3cret"), strings{"Incorrect password; please try again."});

    std::string wrong_case = cookie;
    for (char& c : wrong_case)
        c = char(std::islower(c) ? std::toupper(c) : std::tolower(c));
    // The case-swapped cookie must be refused, but only when the cookie contains letters, since
    // otherwise the swap changes nothing.
    if (wrong_case != cookie) {
        EXPECT_EQ(qsay(joe, "cookie joe " + wrong_case).size(), 1u);
    }
    EXPECT_EQ(qsay(joe, "cookie joe " + cookie),
              strings{"Your account is now activated (with the password you entered when you registered).  You are now authenticated to your account."});
    EXPECT_EQ(audits.commands.back(), "cookie joe ****");
    EXPECT_EQ(joe->account, acct);
    EXPECT_TRUE(check_password("s3cret", acct->password()));
    EXPECT_FALSE(acct->cookie);

    // E-mail change with an old address: two halves.
    EXPECT_TRUE(nickserv_change_email(joe, acct, "new@example.org", false));
    ASSERT_TRUE(acct->cookie);
    EXPECT_EQ(acct->cookie->type, COOKIE_EMAIL_CHANGE);
    EXPECT_EQ(qsay(joe, "delcookie"), strings{"You must wait for cookies of that type to time out."});
    EXPECT_EQ(qsay(joe, "cookie " + acct->cookie->cookie), strings{"You have successfully changed your email address."});
    EXPECT_EQ(acct->email_addr(), "new@example.org");
    // An address differing only in case counts as unchanged, so the call returns false.
    EXPECT_FALSE(nickserv_change_email(joe, acct, "NEW@example.org", false));

    // RESETPASS from a new connection, then COOKIE logs in with the new password.
    irc_user* again = net_user("again");
    EXPECT_EQ(qsay(again, "resetpass joe n3wpass").back(),
              "A cookie has been mailed to your account's email address.  You must check your email and use the \x02"
              "cookie\x02 command to confirm the password change.");
    EXPECT_EQ(audits.commands.back(), "resetpass joe ****");
    // Only one cookie may be active per account.
    EXPECT_EQ(qsay(again, "resetpass joe other1").back(),
              "Account \x02joe\x02 already has a cookie active.  Please either finish using that cookie, wait for it to expire, or auth to the account and use the \x02"
              "delcookie\x02 command.");
    // The cookie also authenticates the new connection with the reset password.
    EXPECT_EQ(qsay(again, "cookie joe " + acct->cookie->cookie).back(),
              "You have successfully changed your password to what you requested with the \x02resetpass\x02 command.");
    EXPECT_EQ(again->account, acct);
    EXPECT_TRUE(check_password("n3wpass", acct->password()));

    // A stamped connection that logged out cannot use an authenticating cookie.
    irc_user* stamped = net_user("stamped");
    qsay(stamped, "authcookie joe");
    ASSERT_TRUE(acct->cookie);
    // Marking the connection stamped makes COOKIE refuse to authenticate it.
    stamped->modes |= UMODE_STAMPED;
    EXPECT_EQ(qsay(stamped, "cookie joe " + acct->cookie->cookie),
              strings{"You have already authenticated to an account once this session; you may not use a cookie to authenticate to another account."});
    // The authenticated user can delete the pending cookie. A second call finds none left.
    EXPECT_EQ(qsay(again, "delcookie"), strings{"I ate the cookie for your account.  You may now have another."});
    EXPECT_EQ(qsay(again, "delcookie"), strings{"Your account does not have any cookie issued right now."});
}

} // namespace
