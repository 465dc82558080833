// Cookies: making and mailing them (activation, password change, e-mail
// change, allowauth), AUTHCOOKIE, RESETPASS, COOKIE and DELCOOKIE, and the
// e-mail change of the EMAIL setting.
#include <sodium.h>

#include "core/config.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/nickserv/nickserv.h"
#include "services/nickserv/password.h"
#include "services/nickserv/sendmail.h"

namespace {

// Upper bound in bytes for a mail subject; mail_text cuts any longer result at this length.
constexpr std::size_t SUBJECT_MAX = 127;
// Upper bound in bytes for a mail body, applied the same way as SUBJECT_MAX.
constexpr std::size_t BODY_MAX = 4095;
// The cookie text is two 5-character halves, so 5 splits it: substr(5) of a 10-character cookie
// gives its last five characters.
constexpr int HALF_COOKIE = 5;

// A mail text in the account's language, cut to max bytes.
std::string mail_text(const account* acct, const char* key, msg_args args, std::size_t max)
{
    // Stays empty when the account's language has no message for the key, so the mail then goes
    // out with an empty subject or body.
    std::string out;
    if (const std::string* format = language_message(acct->lang, key))
        msg_format(out, *format, args);
    // The cut is made at a byte count, not a character count.
    if (out.size() > max)
        out.resize(max);
    return out;
}

// Two random numbers of 30 bits, five base64 characters each. The
// cookie stands in for a password, so it comes from the system's secure
// random source.
std::string make_cookie_text()
{
    // randombytes_uniform(1u << 30) gives a value from 0 to 2^30-1, which is 30 bits and fills
    // exactly five 6-bit base64 characters, so every cookie is 10 characters long.
    return base64_encode_number(randombytes_uniform(1u << 30), 5) + base64_encode_number(randombytes_uniform(1u << 30), 5);
}

// These are the cookie types whose use logs the user into the account; COOKIE_EMAIL_CHANGE is the
// one listed type that does not.
bool authenticating_type(std::uint8_t type)
{
    return type == COOKIE_ACTIVATION || type == COOKIE_PASSWORD_CHANGE || type == COOKIE_ALLOWAUTH;
}

int cmd_authcookie(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    if (user->account) {
        message_user(user, bot, "NSMSG_ALREADY_AUTHED", {user->account->name()});
        return 0;
    }
    if (user->modes & UMODE_STAMPED) {
        message_user(user, bot, "NSMSG_STAMPED_AUTHCOOKIE");
        return 0;
    }
    // The checks above run first, so an authed or stamped user learns nothing about whether the
    // account name exists.
    account* acct = ns_get_account(argv[1]);
    if (!acct) {
        message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[1]});
        return 0;
    }
    // With no address there is nowhere to mail the cookie, so none is made.
    if (acct->email_addr().empty()) {
        message_user(user, bot, "MSG_SET_EMAIL_ADDR");
        return 0;
    }
    // Returns 1 even when nickserv_make_cookie refuses because a cookie is already live; that
    // refusal is reported to the user there.
    nickserv_make_cookie(user, acct, COOKIE_ALLOWAUTH, {});
    return 1;
}

int cmd_resetpass(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 3)
        return nickserv_missing_params(user, cmd);
    if (user->account) {
        message_user(user, bot, "NSMSG_ALREADY_AUTHED", {user->account->name()});
        return 0;
    }
    if (user->modes & UMODE_STAMPED) {
        message_user(user, bot, "NSMSG_STAMPED_RESETPASS");
        return 0;
    }
    account* acct = ns_get_account(argv[1]);
    if (!acct) {
        message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[1]});
        return 0;
    }
    // The password is copied before modcmd_mask_word changes argv[2], since the view would no
    // longer hold the password afterwards.
    std::string password(argv[2]);
    modcmd_mask_word(argv[2]);
    if (acct->email_addr().empty()) {
        message_user(user, bot, "MSG_SET_EMAIL_ADDR");
        return 0;
    }
    // The callback keeps only the id and looks the account up again when the hash is ready, so an
    // account deleted in the meantime yields null and no cookie.
    std::uint64_t id = acct->id;
    bool queued = hash_password_async(nickserv_user_key(user), std::move(password), [user, id](std::string stored) {
        account* now = ns_get_account_by_id(id);
        // An empty stored hash means hashing produced nothing, and no cookie is made.
        if (now && !stored.empty())
            nickserv_make_cookie(user, now, COOKIE_PASSWORD_CHANGE, stored);
    });
    // The command still returns 1 when the hash job could not be queued.
    if (!queued)
        message_user(user, bot, "MSG_INTERNAL_FAILURE");
    return 1;
}

int cmd_cookie(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    account* acct;
    unsigned word;
    // The short form COOKIE <cookie> is allowed only for an authed user whose own account holds an
    // email-change cookie; every other case must name the account.
    if (argc == 2) {
        acct = user->account;
        if (!acct || !acct->cookie || acct->cookie->type != COOKIE_EMAIL_CHANGE)
            return nickserv_missing_params(user, cmd);
        word = 1;
    } else if (argc >= 3) {
        acct = ns_get_account(argv[1]);
        if (!acct) {
            message_user(user, bot, "MSG_HANDLE_UNKNOWN", {argv[1]});
            return 0;
        }
        word = 2;
    } else {
        return nickserv_missing_params(user, cmd);
    }
    std::string text(argv[word]);
    // Masking happens before any check, so the cookie is hidden even when the command fails below.
    modcmd_mask_word(argv[word]);
    if (acct->flags & ACCOUNT_FLAG_SUSPENDED) {
        message_user(user, bot, "NSMSG_HANDLE_SUSPENDED");
        return 0;
    }
    account_cookie* cookie = acct->cookie.get();
    if (!cookie) {
        message_user(user, bot, "NSMSG_NO_COOKIE");
        return 0;
    }
    // An authed user may only use password-change and email-change cookies; activation and
    // allowauth cookies would log them in a second time.
    if (user->account && cookie->type != COOKIE_PASSWORD_CHANGE && cookie->type != COOKIE_EMAIL_CHANGE) {
        message_user(user, bot, "NSMSG_CANNOT_COOKIE");
        return 0;
    }
    // A stamped connection never authenticates again.
    if (!user->account && (user->modes & UMODE_STAMPED) && authenticating_type(cookie->type)) {
        message_user(user, bot, "NSMSG_STAMPED_AUTHCOOKIE");
        return 0;
    }
    // A wrong cookie leaves the cookie in place, so the user can try again until it expires.
    if (text != cookie->cookie) {
        message_user(user, bot, "NSMSG_BAD_COOKIE");
        return 0;
    }
    switch (cookie->type) {
    case COOKIE_ACTIVATION:
        // The activation cookie's data is the password hash stored at registration; it becomes the
        // password only now.
        acct->set_password(cookie->data);
        set_user_account(user, acct, true);
        message_user(user, bot, "NSMSG_HANDLE_ACTIVATED");
        break;
    case COOKIE_PASSWORD_CHANGE:
        // Only a user authenticated to no account is logged in by it.
        if (!user->account)
            set_user_account(user, acct, true);
        acct->set_password(cookie->data);
        message_user(user, bot, "NSMSG_PASSWORD_CHANGED");
        break;
    case COOKIE_EMAIL_CHANGE:
        // cookie->data holds the new address given to nickserv_change_email.
        set_email_addr(acct, cookie->data);
        message_user(user, bot, "NSMSG_EMAIL_CHANGED");
        break;
    case COOKIE_ALLOWAUTH:
        set_user_account(user, acct, true);
        message_user(user, bot, "NSMSG_AUTH_SUCCESS");
        break;
    default:
        message_user(user, bot, "NSMSG_BAD_COOKIE_TYPE", {int(cookie->type)});
        log_module(NS_LOG, LOG_ERROR, "Bad cookie type %d for account %s.", int(cookie->type), acct->name().c_str());
        break;
    }
    // Reached for every case, including an unknown type, so a matched cookie is always used up.
    account_drop_cookie(acct);
    return 1;
}

int cmd_delcookie(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // No null check on acct: the command is registered with MODCMD_REQUIRE_AUTHED.
    account* acct = user->account;
    if (!acct->cookie) {
        message_user(user, bot, "NSMSG_NO_COOKIE");
        return 0;
    }
    // Activation and email-change cookies cannot be eaten by the user and stay until their
    // timeout.
    if (acct->cookie->type == COOKIE_ACTIVATION || acct->cookie->type == COOKIE_EMAIL_CHANGE) {
        message_user(user, bot, "NSMSG_MUST_TIME_OUT");
        return 0;
    }
    account_drop_cookie(acct);
    message_user(user, bot, "NSMSG_ATE_COOKIE");
    return 1;
}

} // namespace

void nickserv_make_cookie(irc_user* user, account* acct, std::uint8_t type, std::string_view data)
{
    irc_user* bot = nickserv_bot();
    // An account holds at most one cookie, so a second request fails until the first is used,
    // deleted or expires.
    if (acct->cookie) {
        message_user(user, bot, "NSMSG_COOKIE_LIVE", {acct->name()});
        return;
    }
    auto cookie = std::make_unique<account_cookie>();
    cookie->type = type;
    cookie->data = std::string(data);
    cookie->expires = current_time + ns_conf().cookie_timeout;
    cookie->cookie = make_cookie_text();
    const std::string& n = ns_conf().network_name;
    const std::string c = cookie->cookie;
    // Falls back to the literal nick "NickServ" for the mail text when the service bot is null.
    const std::string b = bot ? std::string(bot->nick()) : std::string("NickServ");
    const std::string& s = self_name();
    const std::string a(acct->name());
    switch (type) {
    case COOKIE_ACTIVATION:
        // The password is cleared so the account cannot be authed by password before the
        // activation cookie is used.
        acct->set_password({});
        message_user(user, bot, "NSMSG_USE_COOKIE_REGISTER");
        sendmail(bot, acct, mail_text(acct, "NSEMAIL_ACTIVATION_SUBJECT", {n}, SUBJECT_MAX),
                 mail_text(acct, "NSEMAIL_ACTIVATION_BODY", {n, c, b, s, a}, BODY_MAX), true);
        break;
    case COOKIE_PASSWORD_CHANGE:
        message_user(user, bot, "NSMSG_USE_COOKIE_RESETPASS");
        sendmail(bot, acct, mail_text(acct, "NSEMAIL_PASSWORD_CHANGE_SUBJECT", {n}, SUBJECT_MAX),
                 mail_text(acct, "NSEMAIL_PASSWORD_CHANGE_BODY", {n, c, b, s, a}, BODY_MAX), false);
        break;
    case COOKIE_EMAIL_CHANGE:
        // With an old address on file, the new address gets only the second half of the cookie and
        // the old address gets the full cookie plus the new address, so the change needs both
        // mailboxes to agree.
        if (!acct->email_addr().empty()) {
            message_user(user, bot, "NSMSG_USE_COOKIE_EMAIL_2");
            std::string subject = mail_text(acct, "NSEMAIL_EMAIL_CHANGE_SUBJECT", {n}, SUBJECT_MAX);
            std::string second_half = c.substr(HALF_COOKIE);
            sendmail_to(bot, acct, data, subject,
                        mail_text(acct, "NSEMAIL_EMAIL_CHANGE_BODY_NEW", {n, second_half, b, s, a, HALF_COOKIE}, BODY_MAX),
                        true);
            sendmail(bot, acct, subject,
                     mail_text(acct, "NSEMAIL_EMAIL_CHANGE_BODY_OLD", {n, c, b, s, a, HALF_COOKIE, data}, BODY_MAX),
                     false);
        } else {
            // With no address yet, a single verification mail carrying the whole cookie goes to
            // the new address.
            message_user(user, bot, "NSMSG_USE_COOKIE_EMAIL_1");
            sendmail_to(bot, acct, data, mail_text(acct, "NSEMAIL_EMAIL_VERIFY_SUBJECT", {n}, SUBJECT_MAX),
                        mail_text(acct, "NSEMAIL_EMAIL_VERIFY_BODY", {n, c, b, s, a}, BODY_MAX), true);
        }
        break;
    case COOKIE_ALLOWAUTH:
        message_user(user, bot, "NSMSG_USE_COOKIE_AUTH");
        sendmail(bot, acct, mail_text(acct, "NSEMAIL_ALLOWAUTH_SUBJECT", {n}, SUBJECT_MAX),
                 mail_text(acct, "NSEMAIL_ALLOWAUTH_BODY", {n, c, b, s, a}, BODY_MAX), false);
        break;
    default:
        // Returns before attaching, so the unique_ptr frees the cookie and the account keeps none.
        log_module(NS_LOG, LOG_ERROR, "Bad cookie type %d in nickserv_make_cookie.", int(type));
        return;
    }
    // The cookie is attached only after its mails are sent.
    account_attach_cookie(acct, std::move(cookie));
}

bool nickserv_change_email(irc_user* user, account* acct, std::string_view address, bool by_staff)
{
    irc_user* bot = nickserv_bot();
    if (!email_address_is_valid(address)) {
        message_user(user, bot, "NSMSG_BAD_EMAIL_ADDR");
        return false;
    }
    if (const std::string* reason = email_prohibited(address)) {
        message_user(user, bot, "NSMSG_EMAIL_PROHIBITED", {address, *reason});
        return false;
    }
    // fold_equal compares case-insensitively, so changing only the case of the address is refused
    // as the same address.
    if (fold_equal(address, acct->email_addr())) {
        message_user(user, bot, "NSMSG_EMAIL_SAME");
        return false;
    }
    if (by_staff) {
        // Staff changes take effect at once and also drop any pending cookie, whatever its type.
        set_email_addr(acct, address);
        account_drop_cookie(acct);
    } else {
        // Returns true once the checks pass, even if nickserv_make_cookie then refuses because a
        // cookie is live.
        nickserv_make_cookie(user, acct, COOKIE_EMAIL_CHANGE, address);
    }
    return true;
}

void nickserv_register_cookie_commands(modcmd_module* module)
{
    modcmd_add_command(module, "authcookie", cmd_authcookie, 1, 0);
    // The secret words, for the traffic log: the new password, the cookie.
    if (modcmd_command* c = modcmd_add_command(module, "resetpass", cmd_resetpass, 1, 0, {{"flags", "+qualified,+loghostmask"}}))
        c->secret_words = [](unsigned, const std::string_view*) { return modcmd_secret_from(2); };
    if (modcmd_command* c = modcmd_add_command(module, "cookie", cmd_cookie, 1, 0, {{"flags", "+qualified,+loghostmask"}}))
        c->secret_words = [](unsigned argc, const std::string_view*) {
            // Bit 1 marks word 1, the cookie in the short form COOKIE <cookie>; with an account
            // name given, the secret words start at word 2.
            return argc <= 2 ? std::uint64_t(1) << 1 : modcmd_secret_from(2);
        };
    modcmd_add_command(module, "delcookie", cmd_delcookie, 1, MODCMD_REQUIRE_AUTHED);
}
