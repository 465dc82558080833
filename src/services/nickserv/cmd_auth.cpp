// Authentication and passwords: AUTH (host check, password check on the
// worker pool, password-guessing gags, the login limit, the account stamp),
// ALLOWAUTH, PASS and CHECKPASS.
//
// A password check runs on the worker pool, so the event loop keeps serving
// every other user while it hashes; the command's outcome is known only
// when the check comes back. AUTH therefore writes its audit entry itself
// at that point, with the password word replaced by the outcome's tag.
#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/policer.h"
#include "core/workers.h"
#include "framework/audit.h"
#include "framework/gags.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"
#include "services/nickserv/password.h"

namespace {

// Account flags that, like a nonzero ruvuzo_level, make ALLOWAUTH demand the staff word.
constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

// Replies and mail texts of registration, authentication and cookies.
const message_entry auth_msgtab[] = {
    {"NSMSG_HANDLE_EXISTS",
     "Account $b%s$b is already registered."},
    {"NSMSG_PASSWORD_SHORT",
     "Your password must be at least %lu characters long."},
    {"NSMSG_PASSWORD_ACCOUNT",
     "Your password may not be the same as your account name."},
    {"NSMSG_PASSWORD_DICTIONARY",
     "Your password should not be the word \"password\", or any other dictionary word."},
    {"NSMSG_PASSWORD_READABLE",
     "Your password must have at least %lu digit(s), %lu capital letter(s), and %lu lower-case letter(s)."},
    {"NSMSG_PARTIAL_REGISTER",
     "Account has been registered to you; nick was already registered to someone else."},
    {"NSMSG_OREGISTER_VICTIM",
     "%s has registered a new account for you (named %s)."},
    {"NSMSG_OREGISTER_H_SUCCESS",
     "Account has been registered."},
    {"NSMSG_REGISTER_H_SUCCESS",
     "Account has been registered to you."},
    {"NSMSG_REGISTER_HN_SUCCESS",
     "Account and nick have been registered to you."},
    {"NSMSG_REQUIRE_OPER",
     "You must be an $bIRC Operator$b to register the first account."},
    {"NSMSG_ROOT_HANDLE",
     "Account %s has been granted $broot-level privileges$b."},
    {"NSMSG_USE_COOKIE_REGISTER",
     "To activate your account, you must check your email for the \"cookie\" that has been mailed to it.  When you have it, use the $bcookie$b command to complete registration."},
    {"NSMSG_USE_COOKIE_RESETPASS",
     "A cookie has been mailed to your account's email address.  You must check your email and use the $bcookie$b command to confirm the password change."},
    {"NSMSG_USE_COOKIE_EMAIL_1",
     "A cookie has been mailed to the new address you requested.  To finish setting your email address, please check your email for the cookie and use the $bcookie$b command to verify."},
    {"NSMSG_USE_COOKIE_EMAIL_2",
     "A cookie has been generated, and half mailed to each your old and new addresses.  To finish changing your email address, please check your email for the cookie and use the $bcookie$b command to verify."},
    {"NSMSG_USE_COOKIE_AUTH",
     "A cookie has been generated and sent to your email address.  Once you have checked your email and received the cookie, auth using the $bcookie$b command."},
    {"NSMSG_COOKIE_LIVE",
     "Account $b%s$b already has a cookie active.  Please either finish using that cookie, wait for it to expire, or auth to the account and use the $bdelcookie$b command."},
    {"NSMSG_EMAIL_UNACTIVATED",
     "That email address already has an unused cookie outstanding.  Please use the cookie or wait for it to expire."},
    {"NSMSG_NO_COOKIE",
     "Your account does not have any cookie issued right now."},
    {"NSMSG_CANNOT_COOKIE",
     "You cannot use that kind of cookie when you are logged in."},
    {"NSMSG_BAD_COOKIE",
     "That cookie is not the right one.  Please make sure you are copying it EXACTLY from the email; it is case-sensitive, so $bABC$b is different from $babc$b."},
    {"NSMSG_HANDLE_ACTIVATED",
     "Your account is now activated (with the password you entered when you registered).  You are now authenticated to your account."},
    {"NSMSG_PASSWORD_CHANGED",
     "You have successfully changed your password to what you requested with the $bresetpass$b command."},
    {"NSMSG_EMAIL_PROHIBITED",
     "%s may not be used as an email address: %s"},
    {"NSMSG_EMAIL_OVERUSED",
     "There are already the maximum number of accounts associated with that email address."},
    {"NSMSG_EMAIL_SAME",
     "That is the email address already there; no need to change it."},
    {"NSMSG_EMAIL_CHANGED",
     "You have successfully changed your email address."},
    {"NSMSG_BAD_COOKIE_TYPE",
     "Your account had bad cookie type %d; sorry.  I am confused.  Please report this bug."},
    {"NSMSG_MUST_TIME_OUT",
     "You must wait for cookies of that type to time out."},
    {"NSMSG_ATE_COOKIE",
     "I ate the cookie for your account.  You may now have another."},
    {"NSMSG_USE_RENAME",
     "You are already authenticated to account $b%s$b -- contact the support staff to rename your account."},
    {"NSMSG_ALREADY_REGISTERING",
     "You have already used $bREGISTER$b once this session; you may not use it again."},
    {"NSMSG_REGISTER_BAD_NICKMASK",
     "Could not recognize $b%s$b as either a current nick or a hostmask."},
    {"NSMSG_NICK_NOT_REGISTERED",
     "Nick $b%s$b has not been registered to any account."},
    {"NSMSG_HANDLE_NOT_FOUND",
     "Could not find your account -- did you register yet?"},
    {"NSMSG_ALREADY_AUTHED",
     "You are already authed to account $b%s$b; you must reconnect to auth to a different account."},
    {"NSMSG_USE_AUTHCOOKIE",
     "Your hostmask is not valid for account $b%1$s$b.  Please use the $bauthcookie$b command to grant yourself access.  (/msg $S authcookie %1$s)"},
    {"NSMSG_HOSTMASK_INVALID",
     "Your hostmask is not valid for account $b%s$b."},
    {"NSMSG_USER_PREV_AUTH",
     "$b%s$b is already authenticated."},
    {"NSMSG_USER_PREV_STAMP",
     "$b%s$b has authenticated to an account once and cannot authenticate again."},
    {"NSMSG_MAX_LOGINS",
     "Your account already has its limit of %d user(s) logged in."},
    {"NSMSG_STAMPED_REGISTER",
     "You have already authenticated to an account once this session; you may not register a new account."},
    {"NSMSG_STAMPED_AUTH",
     "You have already authenticated to an account once this session; you may not authenticate to another."},
    {"NSMSG_STAMPED_RESETPASS",
     "You have already authenticated to an account once this session; you may not reset your password to authenticate again."},
    {"NSMSG_STAMPED_AUTHCOOKIE",
     "You have already authenticated to an account once this session; you may not use a cookie to authenticate to another account."},
    {"NSMSG_PASSWORD_INVALID",
     "Incorrect password; please try again."},
    {"NSMSG_PLEASE_SET_EMAIL",
     "We now require email addresses for users.  Please use the $bset email$b command to set your email address!"},
    {"NSMSG_WEAK_PASSWORD",
     "WARNING: You are using a password that is considered weak (easy to guess).  It is STRONGLY recommended you change it (now, if not sooner) by typing \"/msg $S@$s PASS oldpass newpass\" (with your current password and a new password)."},
    {"NSMSG_HANDLE_SUSPENDED",
     "Your $b$N$b account has been suspended; you may not use it."},
    {"NSMSG_AUTH_SUCCESS",
     "I recognize you."},
    {"NSMSG_ALLOWAUTH_STAFF",
     "$b%s$b is a helper or oper; please use $bstaff$b after the account name to allowauth."},
    {"NSMSG_AUTH_ALLOWED",
     "User $b%s$b may now authenticate to account $b%s$b."},
    {"NSMSG_AUTH_ALLOWED_MSG",
     "You may now authenticate to account $b%s$b by typing $b/msg $N@$s auth %s password$b (using your password).  If you will be using this computer regularly, please type $b/msg $N addmask$b (AFTER you auth) to permanently add your hostmask."},
    {"NSMSG_AUTH_ALLOWED_EMAIL",
     "Once you have authenticated, set your email address with $b/msg $N set email user@example.com$b; after that you can use the $bauthcookie$b command to let yourself in from a new host."},
    {"NSMSG_AUTH_NORMAL_ONLY",
     "User $b%s$b may now only authenticate to accounts with matching hostmasks."},
    {"NSMSG_AUTH_UNSPECIAL",
     "User $b%s$b did not have any special auth allowance."},
    {"NSMSG_PASS_SUCCESS",
     "Password changed."},
    {"NSMSG_MASK_INVALID",
     "$b%s$b is an invalid hostmask."},
    {"NSMSG_ADDMASK_ALREADY",
     "$b%s$b is already a hostmask in your account."},
    {"NSMSG_ADDMASK_SUCCESS",
     "Hostmask %s added."},
    {"NSMSG_DELMASK_NOTLAST",
     "You may not delete your last hostmask."},
    {"NSMSG_DELMASK_SUCCESS",
     "Hostmask %s deleted."},
    {"NSMSG_DELMASK_NOT_FOUND",
     "Unable to find mask to be deleted."},
    {"NSMSG_BAD_HANDLE",
     "Account $b%s$b not registered because it is in use by a network service, is too long, or contains invalid characters."},
    {"NSMSG_BAD_EMAIL_ADDR",
     "Please use a well-formed email address."},
    {"CHECKPASS_YES",
     "Yes."},
    {"CHECKPASS_NO",
     "No."},
    {"NSEMAIL_ACTIVATION_SUBJECT",
     "Account verification for %s"},
    {"NSEMAIL_ACTIVATION_BODY",
     "This email has been sent to verify that this email address belongs to the person who tried to register an account on %1$s.  Your cookie is:\n    %2$s\nTo verify your email address and complete the account registration, log on to %1$s and type the following command:\n    /msg %3$s@%4$s COOKIE %5$s %2$s\nThis command is only used once to complete your account registration, and never again. Once you have run this command, you will need to authenticate everytime you reconnect to the network. To do this, you will have to type this command every time you reconnect:\n    /msg %3$s@%4$s AUTH %5$s your-password\n Please remember to fill in 'your-password' with the actual password you gave to us when you registered.\n\nIf you did NOT request this account, you do not need to do anything.  Please contact the %1$s staff if you have questions, and be sure to check our website."},
    {"NSEMAIL_PASSWORD_CHANGE_SUBJECT",
     "Password change verification on %s"},
    {"NSEMAIL_PASSWORD_CHANGE_BODY",
     "This email has been sent to verify that you wish to change the password on your account %5$s.  Your cookie is %2$s.\nTo complete the password change, log on to %1$s and type the following command:\n    /msg %3$s@%4$s COOKIE %5$s %2$s\nIf you did NOT request your password to be changed, you do not need to do anything.  Please contact the %1$s staff if you have questions."},
    {"NSEMAIL_EMAIL_CHANGE_SUBJECT",
     "Email address change verification for %s"},
    {"NSEMAIL_EMAIL_CHANGE_BODY_NEW",
     "This email has been sent to verify that your email address belongs to the same person as account %5$s on %1$s.  The SECOND HALF of your cookie is %2$.*6$s.\nTo verify your address as associated with this account, log on to %1$s and type the following command:\n    /msg %3$s@%4$s COOKIE %5$s ?????%2$.*6$s\n(Replace the ????? with the FIRST HALF of the cookie, as sent to your OLD email address.)\nIf you did NOT request this email address to be associated with this account, you do not need to do anything.  Please contact the %1$s staff if you have questions."},
    {"NSEMAIL_EMAIL_CHANGE_BODY_OLD",
     "This email has been sent to verify that you want to change your email for account %5$s on %1$s from this address to %7$s.  The FIRST HALF of your cookie is %2$.*6$s\nTo verify your new address as associated with this account, log on to %1$s and type the following command:\n    /msg %3$s@%4$s COOKIE %5$s %2$.*6$s?????\n(Replace the ????? with the SECOND HALF of the cookie, as sent to your NEW email address.)\nIf you did NOT request this change of email address, you do not need to do anything.  Please contact the %1$s staff if you have questions."},
    {"NSEMAIL_EMAIL_VERIFY_SUBJECT",
     "Email address verification for %s"},
    {"NSEMAIL_EMAIL_VERIFY_BODY",
     "This email has been sent to verify that this address belongs to the same person as %5$s on %1$s.  Your cookie is %2$s.\nTo verify your address as associated with this account, log on to %1$s and type the following command:\n    /msg %3$s@%4$s COOKIE %5$s %2$s\nIf you did NOT request this email address to be associated with this account, you do not need to do anything.  Please contact the %1$s staff if you have questions."},
    {"NSEMAIL_ALLOWAUTH_SUBJECT",
     "Authentication allowed for %s"},
    {"NSEMAIL_ALLOWAUTH_BODY",
     "This email has been sent to let you authenticate (auth) to account %5$s on %1$s.  Your cookie is %2$s.\nTo auth to that account, log on to %1$s and type the following command:\n    /msg %3$s@%4$s COOKIE %5$s %2$s\nIf you did NOT request this authorization, you do not need to do anything.  Please contact the %1$s staff if you have questions."},
};

// An audit entry like the dispatcher's, for a command whose outcome came
// later; `words` are the command words as they may be logged.
struct deferred_audit {
    // The log the entry goes to: the command's module log when it has one, MAIN_LOG otherwise,
    // fixed at construction.
    log_type* type = nullptr;
    irc_user* bot = nullptr;
    // hostmask and no_log are captured from the binding's effective_flags when the command runs,
    // not when the entry is written.
    bool hostmask = false;
    bool no_log = false;
    // Owned copies rather than views, because write runs in a completion after the command handler
    // has returned.
    std::vector<std::string> words;
    // secret must be an index into words; write assigns words[secret] without checking the bound.
    std::size_t secret = 0;   // index of the word the outcome replaces

    deferred_audit(modcmd_binding* cmd, unsigned argc, const std::string_view* argv, std::size_t secret_word)
        : type(cmd->command->parent->clog ? cmd->command->parent->clog : MAIN_LOG), bot(cmd->service->bot),
          hostmask(cmd->effective_flags & MODCMD_LOG_HOSTMASK), no_log(cmd->effective_flags & MODCMD_NO_LOG),
          secret(secret_word)
    {
        // The secret word is stored as **** from the start, so the password never enters the
        // copied words even if write is never called.
        for (unsigned i = 0; i < argc; ++i)
            words.emplace_back(i == secret_word ? std::string_view("****") : argv[i]);
    }

    // Bindings marked no-log get nothing. Example: "auth alice pw" with secret 2 is held as "auth
    // alice ****" and written as "auth alice BADPASS" after a wrong password.
    void write(irc_user* user, std::string_view tag)
    {
        if (no_log)
            return;
        // The outcome tag takes the masked word's place; success passes "****", which keeps the
        // masked form.
        words[secret] = std::string(tag);
        std::vector<std::string_view> views(words.begin(), words.end());
        log_audit(type, LOG_COMMAND, user, bot, nullptr, hostmask ? LOG_AUDIT_HOSTMASK : 0, join_words(views));
    }
};

// A reply in the account's language (the user is not authenticated yet).
void reply_in(irc_user* user, irc_user* bot, const account* acct, std::string_view key, msg_args args = {})
{
    // Sent to the user's nick with flags 0 and no channel; passing acct selects the account's
    // language for the text.
    vsend_message(user->nick(), bot, acct, 0, nullptr, key, args);
}

bool host_allowed(const irc_user* user, const account* acct)
{
    // An account with no host masks accepts any host; otherwise one matching glob is enough.
    if (acct->masks().empty())
        return true;
    return std::any_of(acct->masks().begin(), acct->masks().end(),
                       [&](std::string_view m) { return user_matches_glob(*user, m, 0); });
}

// Users stopped by the guessing policer, with the end of their gag.
absl::flat_hash_map<const irc_user*, std::time_t> stopped_until;

// A wrong password: the hooks (the guess was charged when it arrived).
void password_failed(irc_user* user, account* acct)
{
    // Only runs the failure hooks; the guess was already charged by nickserv_password_attempt
    // before the check was queued.
    get_account_hooks().password_failure.run(user, acct);
}

// The checks run in this order: already logged in, stamped, account lookup, host masks or an
// ALLOWAUTH grant, then the guessing policer; after that the password check is queued and the
// completion finishes. Early refusals rewrite argv[pw] to a tag and return 1, so the dispatcher's
// log shows the tag; a queued check returns 0 and deferred_audit writes the entry.
int cmd_auth(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (user->account) {
        message_user(user, bot, "NSMSG_ALREADY_AUTHED", {user->account->name()});
        return 0;
    }
    if (user->modes & UMODE_STAMPED) {
        message_user(user, bot, "NSMSG_STAMPED_AUTH");
        return 0;
    }
    account* acct = nullptr;
    // pw is the index of the password word: 1 for "auth password", 2 for "auth account password".
    unsigned pw;
    if (argc == 2) {
        pw = 1;
        // Without nicks the current nick is taken as the account name; with nicks the nick must be
        // registered, and its owner is the account.
        if (!nicks_enabled()) {
            acct = ns_get_account(user->nick());
        } else {
            nick_info ni = ns_get_nick_info(user->nick());
            if (!ni) {
                message_user(user, bot, "NSMSG_NICK_NOT_REGISTERED", {user->nick()});
                return 0;
            }
            acct = ni.owner;
        }
    } else if (argc == 3) {
        pw = 2;
        acct = ns_get_account(argv[1]);
    } else {
        return nickserv_missing_params(user, cmd);
    }
    if (!acct) {
        message_user(user, bot, "NSMSG_HANDLE_NOT_FOUND");
        return 0;
    }
    // Host masks guard logins from IRC connections; a caller from outside
    // IRC (a web session) has no IRC host and is checked by password alone.
    if (!(user->modes & UMODE_DETACHED) && !host_allowed(user, acct)) {
        // Grants are keyed by nick; one that names this account lets the user past the masks and
        // is removed as it is used, so it covers a single attempt. A grant for another account is
        // left in place.
        auto& grants = ns_state().allowauth;
        account** granted = grants.find(user->nick());
        if (granted && *granted == acct) {
            grants.remove(user->nick());
        } else {
            reply_in(user, bot, acct,
                     email_enabled() && !acct->email_addr().empty() ? "NSMSG_USE_AUTHCOOKIE" : "NSMSG_HOSTMASK_INVALID",
                     {acct->name()});
            // The password word becomes BADMASK so the dispatcher's log, written because of the 1,
            // records the outcome instead of the password.
            argv[pw] = "BADMASK";
            return 1;
        }
    }
    // The guess is charged before the check is queued; a gagged user gets the same reply as a
    // wrong password, with GAGGED in the log.
    if (!nickserv_password_attempt(user, bot)) {
        reply_in(user, bot, acct, "NSMSG_PASSWORD_INVALID");
        argv[pw] = "GAGGED";
        return 1;
    }
    // The password is copied before argv is masked; the closure keeps its own copy for the
    // weak-password test after login.
    std::string password(argv[pw]);
    // Shared so the closure keeps the entry alive until the completion writes it.
    auto audit = std::make_shared<deferred_audit>(cmd, argc, argv, pw);
    modcmd_mask_word(argv[pw]);
    // The rest waits for the password check; the dispatcher logs nothing
    // (this returns 0) and the completion writes the entry.
    bool queued = check_account_password(nickserv_user_key(user), acct, password,
                                         [user, bot, audit, password](account* acct, bool ok) {
        // A user gagged while the check was out gets no reply and no audit entry.
        if (nickserv_password_blocked(user))
            return;   // stopped for guessing after this was sent
        // The check hands back the account; nullptr means it is gone, and the user is told as if
        // it were never found.
        if (!acct) {
            // Gone (or replaced) while the password was checked.
            message_user(user, bot, "NSMSG_HANDLE_NOT_FOUND");
            return;
        }
        // Two AUTHs queued at once can both come back: the first to complete logs the user in, and
        // later ones stop here without changing anything.
        if (user->account || (user->modes & UMODE_STAMPED)) {
            // An earlier AUTH of the same user got there first.
            if (user->account)
                message_user(user, bot, "NSMSG_ALREADY_AUTHED", {user->account->name()});
            else
                message_user(user, bot, "NSMSG_STAMPED_AUTH");
            return;
        }
        // A wrong password replies, runs the hooks and writes BADPASS; the charge from
        // nickserv_password_attempt is kept.
        if (!ok) {
            reply_in(user, bot, acct, "NSMSG_PASSWORD_INVALID");
            password_failed(user, acct);
            audit->write(user, "BADPASS");
            return;
        }
        // A right password refunds one unit of the charge, even if the suspension or the login
        // limit then refuses the login.
        nickserv_password_was_right(user);
        if (acct->flags & ACCOUNT_FLAG_SUSPENDED) {
            reply_in(user, bot, acct, "NSMSG_HANDLE_SUSPENDED");
            audit->write(user, "SUSPENDED");
            return;
        }
        // The same limit rule as the certificate login: maxlogins 5 and five users already logged
        // in gives 5 >= 5, so the login is refused; if both values are 0 the limit is 1.
        unsigned number = acct->maxlogins ? acct->maxlogins : ns_conf().default_maxlogins;
        unsigned limit = std::max(number, 1u);
        unsigned logged_in = 0;
        for (irc_user* u = acct->users; u; u = u->next_authed)
            ++logged_in;
        if (logged_in >= limit) {
            reply_in(user, bot, acct, "NSMSG_MAX_LOGINS", {int(number)});
            audit->write(user, "MAXLOGINS");
            return;
        }
        // The login happens before the email and weak-password notices, which therefore reach a
        // user who is already logged in.
        set_user_account(user, acct, true);
        if (ns_conf().email_required && acct->email_addr().empty())
            message_user(user, bot, "NSMSG_PLEASE_SET_EMAIL");
        // The plaintext captured by the closure is tested against the password rules; failing them
        // only warns, and the login stands.
        if (!password_is_acceptable(acct->name(), password, nullptr))
            message_user(user, bot, "NSMSG_WEAK_PASSWORD");
        // An old stored form was replaced by the check already.
        message_user(user, bot, "NSMSG_AUTH_SUCCESS");
        // On success the entry keeps the password word masked.
        audit->write(user, "****");
    });
    // When the check could not be queued the user gets the wrong-password reply, and returning 1
    // lets the dispatcher log BADPASS.
    if (!queued) {
        // Already its limit of checks waiting: refused unchecked.
        reply_in(user, bot, acct, "NSMSG_PASSWORD_INVALID");
        argv[pw] = "BADPASS";
        return 1;
    }
    // 0 tells the dispatcher to log nothing; the completion writes the entry.
    return 0;
}

// Gives an online user's nick a single login past the host masks of a named account, which AUTH
// consumes; with only the nick, any grant for it is removed.
int cmd_allowauth(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    // The target must be online and neither logged in nor stamped, since AUTH refuses such users
    // anyway.
    irc_user* target = find_user(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    if (target->account) {
        message_user(user, bot, "NSMSG_USER_PREV_AUTH", {target->nick()});
        return 0;
    }
    if (target->modes & UMODE_STAMPED) {
        message_user(user, bot, "NSMSG_USER_PREV_STAMP", {target->nick()});
        return 0;
    }
    auto& grants = ns_state().allowauth;
    if (argc == 2) {
        // Removing reports whether a grant existed, and the hooks see a nullptr account for a
        // removal.
        bool had = grants.remove(target->nick());
        message_user(user, bot, had ? "NSMSG_AUTH_NORMAL_ONLY" : "NSMSG_AUTH_UNSPECIAL", {target->nick()});
        get_account_hooks().allowauth.run(user, target, nullptr);
        return 1;
    }
    account* acct = ns_get_account(argv[2]);
    if (!acct) {
        message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[2]});
        return 0;
    }
    // A caller whose ruvuzo_level is below the account's is refused; an unauthenticated caller
    // counts as level 0.
    unsigned mine = user->account ? user->account->ruvuzo_level : 0;
    if (mine < acct->ruvuzo_level) {
        message_user(user, bot, "MSG_USER_OUTRANKED", {acct->name()});
        return 0;
    }
    // Accounts with any level or a helper flag also need the literal word staff, as in "allowauth
    // bob opacct staff".
    if ((acct->ruvuzo_level || (acct->flags & HELPER_FLAGS)) && (argc < 4 || !fold_equal(argv[3], "staff"))) {
        message_user(user, bot, "NSMSG_ALLOWAUTH_STAFF", {acct->name()});
        return 0;
    }
    // Any earlier grant for the nick is removed first, so the new one replaces it.
    grants.remove(target->nick());
    grants.insert(std::string(target->nick()), acct);
    message_user(user, bot, "NSMSG_AUTH_ALLOWED", {target->nick(), acct->name()});
    // The account name fills both slots: the one in the text and the one in the command example.
    message_user(target, bot, "NSMSG_AUTH_ALLOWED_MSG", {acct->name(), acct->name()});
    if (email_enabled())
        message_user(target, bot, "NSMSG_AUTH_ALLOWED_EMAIL");
    // The hooks run after the replies, with the granted account.
    get_account_hooks().allowauth.run(user, target, acct);
    return 1;
}

// Checks the new password against the rules, charges a guess, checks the old password on the
// worker pool, then hashes the new one in a second job and stores it when that job returns.
int cmd_pass(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 3)
        return nickserv_missing_params(user, cmd);
    // The command requires an authenticated user, so acct is set.
    account* acct = user->account;
    std::string old_password(argv[1]), new_password(argv[2]);
    // The new password is masked at once; failing the rules returns 0 before any guess is charged,
    // and nothing is logged.
    modcmd_mask_word(argv[2]);
    if (!password_is_acceptable(acct->name(), new_password, user))
        return 0;
    // A gagged user gets the wrong-password reply, with GAGGED in place of the old password in the
    // dispatcher's log.
    if (!nickserv_password_attempt(user, bot)) {
        message_user(user, bot, "NSMSG_PASSWORD_INVALID");
        argv[1] = "GAGGED";
        return 1;
    }
    // Word 1, the old password, is the one the outcome tag replaces.
    auto audit = std::make_shared<deferred_audit>(cmd, argc, argv, 1);
    modcmd_mask_word(argv[1]);
    std::uint64_t key = nickserv_user_key(user);
    bool queued = check_account_password(key, acct, std::move(old_password),
                                         [user, bot, audit, key, new_password](account* acct, bool ok) mutable {
        // Silent when the account is gone, is no longer the user's, or the user was gagged
        // meanwhile.
        if (!acct || acct != user->account || nickserv_password_blocked(user))
            return;
        if (!ok) {
            message_user(user, bot, "NSMSG_PASSWORD_INVALID");
            password_failed(user, acct);
            audit->write(user, "BADPASS");
            return;
        }
        nickserv_password_was_right(user);
        // The id is captured instead of the pointer because the hashing completion runs later, and
        // ns_get_account_by_id finds whatever account holds that id then.
        std::uint64_t id = acct->id;
        bool hashing = hash_password_async(key, std::move(new_password), [user, bot, audit, id](std::string stored) {
            account* now = ns_get_account_by_id(id);
            // An empty stored form or a vanished account leaves the password unchanged, with no
            // reply and no audit entry.
            if (!now || stored.empty())
                return;
            now->set_password(stored);
            message_user(user, bot, "NSMSG_PASS_SUCCESS");
            audit->write(user, "****");
        });
        // If the hash job could not be queued, the user is told of an internal failure and the
        // password is unchanged.
        if (!hashing)
            message_user(user, bot, "MSG_INTERNAL_FAILURE");
    });
    // Same as AUTH: when the check could not be queued, the refusal is logged by the dispatcher
    // with BADPASS.
    if (!queued) {
        message_user(user, bot, "NSMSG_PASSWORD_INVALID");
        argv[1] = "BADPASS";
        return 1;
    }
    return 0;
}

// A staff query answering only whether a password matches an account's stored form.
int cmd_checkpass(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 3)
        return nickserv_missing_params(user, cmd);
    account* acct = ns_get_account(argv[1]);
    if (!acct) {
        message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[1]});
        return 0;
    }
    std::string password(argv[2]);
    modcmd_mask_word(argv[2]);
    // A gagged caller gets No without any check, the same reply as a wrong password.
    if (!nickserv_password_attempt(user, bot)) {
        message_user(user, bot, "CHECKPASS_NO");
        return 1;
    }
    // Only an answer: the stored form is not replaced for a staff check.
    bool queued = check_password_async(nickserv_user_key(user), std::move(password), acct->password(),
                                       [user, bot](bool ok, std::string) {
                                           if (nickserv_password_blocked(user))
                                               return;
                                           // A right answer refunds one unit, the same as a
                                           // successful login.
                                           if (ok)
                                               nickserv_password_was_right(user);
                                           message_user(user, bot, ok ? "CHECKPASS_YES" : "CHECKPASS_NO");
                                       });
    // A check that could not be queued answers No.
    if (!queued)
        message_user(user, bot, "CHECKPASS_NO");
    // Always 1, so the dispatcher logs the command, with the password masked through secret_words.
    return 1;
}

} // namespace

// Returns true when a password guess may go ahead. Bit 0 of autogag_enabled turns the policer on;
// with it off, every guess passes uncharged.
bool nickserv_password_attempt(irc_user* user, irc_user* bot)
{
    const nickserv_settings& conf = ns_conf();
    if (!(conf.autogag_enabled & 1))
        return true;
    // A user already gagged is refused without a further charge.
    if (nickserv_password_blocked(user))
        return false;
    policer& p = auth_policer(user);
    // The configured rate is attached before every test, and the test charges one unit at
    // current_time.
    policer_attach(p, &conf.auth_policer);
    if (policer_conforms(p, current_time, 1))
        return true;
    // A gag lasts at least to the next second, so a burst is stopped whole.
    stopped_until[user] = current_time + std::max<std::int64_t>(conf.autogag_duration, 1);
    // Queued worker jobs keyed to this user are cancelled; completions that still run see the gag
    // through nickserv_password_blocked and stay silent.
    workers_cancel(nickserv_user_key(user));
    // The gag mask covers the user's exact host by address.
    std::string mask = generate_mask(user, MASK_EXACT_HOST | MASK_USE_ADDRESS);
    log_module(NS_LOG, LOG_INFO, "%s auto-gagged for repeated password guessing.", mask.c_str());
    // The network gag is set only when a gag provider exists, and it lasts autogag_duration from
    // now.
    if (add_gag_func gag = get_gag_provider())
        gag(bot, mask, current_time + conf.autogag_duration, "Repeated password guessing.");
    return false;
}

// Refunds one unit with a floor of zero: a level of 2.5 becomes 1.5, and 0.4 becomes 0.
void nickserv_password_was_right(irc_user* user)
{
    if (!(ns_conf().autogag_enabled & 1))
        return;
    policer& p = auth_policer(user);
    p.level = std::max(0.0, p.level - 1);
}

// A gag ending at time 100 blocks at 99; at 100 the entry is erased and false is returned.
bool nickserv_password_blocked(const irc_user* user)
{
    if (stopped_until.empty())
        return false;
    auto it = stopped_until.find(user);
    if (it == stopped_until.end())
        return false;
    if (current_time < it->second)
        return true;
    stopped_until.erase(it);
    return false;
}

void nickserv_forget_password_attempts(const irc_user* user)
{
    // The emptiness test skips the hash lookup when nobody is gagged.
    if (!stopped_until.empty())
        stopped_until.erase(user);
}

void nickserv_register_auth_commands(modcmd_module* module)
{
    // The message table is registered before the commands that use its keys.
    register_message_table(auth_msgtab);
    // The secret words, for the traffic log: AUTH's last word, PASS's two,
    // CHECKPASS's password.
    if (modcmd_command* c = modcmd_add_command(module, "auth", cmd_auth, 2, MODCMD_KEEP_BOUND, {{"flags", "+qualified,+loghostmask"}}))
        c->secret_words = [](unsigned argc, const std::string_view*) {
            // Bit n marks word n as secret; "auth pw" has two words, so only bit 1 (value 2) is
            // set.
            return argc <= 2 ? std::uint64_t(1) << 1 : modcmd_secret_from(2);
        };
    // ALLOWAUTH requires an authenticated caller with the helping flag.
    modcmd_add_command(module, "allowauth", cmd_allowauth, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
    if (modcmd_command* c = modcmd_add_command(module, "pass", cmd_pass, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+qualified,+loghostmask"}}))
        c->secret_words = [](unsigned, const std::string_view*) { return modcmd_secret_from(1); };
    // CHECKPASS requires an authenticated caller at level 601.
    if (modcmd_command* c = modcmd_add_command(module, "checkpass", cmd_checkpass, 1, MODCMD_REQUIRE_AUTHED, {{"level", "601"}}))
        c->secret_words = [](unsigned, const std::string_view*) { return modcmd_secret_from(2); };
}
