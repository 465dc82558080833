// Registration and unregistration: REGISTER, OREGISTER, UNREGISTER and
// OUNREGISTER, the password rules with their weak-password dictionary, and
// the worker-pool keys of users. Passwords are hashed on the worker pool;
// what a command must still check when the hash comes back is checked
// again there.
#include <cctype>
#include <cstdio>
#include <cstring>

#include <absl/container/flat_hash_map.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/workers.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"
#include "services/nickserv/password.h"
#include "services/nickserv/sendmail.h"

namespace {

// Weak-password dictionary, rebuilt by nickserv_load_weak_words. password_is_acceptable rejects
// any password found in it.
dict<bool> weak_words;
// Worker-pool key per connection. Keys are handed out lazily by nickserv_user_key and dropped by
// nickserv_forget_user, which also cancels that key's pending work. cmd_oregister uses the map to
// tell whether a target is still the same connection.
absl::flat_hash_map<const irc_user*, std::uint64_t> user_keys;
// Pre-incremented before use, so the first key handed out is FIRST_USER_KEY + 1.
std::uint64_t next_user_key = 0;

constexpr std::uint64_t FIRST_USER_KEY = std::uint64_t(1) << 40;   // apart from any other key

// Hashes the password for a command and runs done on the loop with the
// stored form (empty when hashing failed, which is logged here). False,
// with the user told, when the user already has its limit of password work
// waiting.
bool hash_for(irc_user* user, irc_user* bot, std::string password, std::function<void(std::string)> done)
{
    // The wrapper still calls done with an empty hash after logging it, so every done must treat
    // an empty string as failure.
    bool queued = hash_password_async(nickserv_user_key(user), std::move(password),
                                      [done = std::move(done)](std::string hash) {
                                          if (hash.empty())
                                              log_module(NS_LOG, LOG_ERROR, "Password hashing failed (out of memory?).");
                                          done(std::move(hash));
                                      });
    if (!queued)
        message_user(user, bot, "MSG_INTERNAL_FAILURE");
    return queued;
}

// Self-registration. Cheap checks on the user and the arguments run first; the password is then
// hashed on the worker pool, and the account is created in the callback.
int cmd_register(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    const nickserv_settings& conf = ns_conf();
    // Bootstrap rule: while no account exists at all, only an oper may register. That first
    // account is raised to level 1000 in the callback below.
    if (!is_oper(user) && ns_state().accounts.empty()) {
        message_user(user, bot, "NSMSG_REQUIRE_OPER");
        return 0;
    }
    if (user->account) {
        message_user(user, bot, "NSMSG_USE_RENAME", {user->account->name()});
        return 0;
    }
    if (user->modes & UMODE_REGISTERING) {
        message_user(user, bot, "NSMSG_ALREADY_REGISTERING");
        return 0;
    }
    if (user->modes & UMODE_STAMPED) {
        message_user(user, bot, "NSMSG_STAMPED_REGISTER");
        return 0;
    }
    // email_required raises the minimum argc from 3 to 4 (command, name, password, e-mail).
    if (argc < (conf.email_required ? 4u : 3u))
        return nickserv_missing_params(user, cmd);
    std::string name(argv[1]);
    if (!account_name_is_valid(name)) {
        message_user(user, bot, "NSMSG_BAD_HANDLE", {name});
        return 0;
    }
    std::string email;
    bool defer = false;
    // An e-mail argument is used only when email_enabled(). Otherwise it is ignored. A usable
    // address sets defer, so the account is not attached now and an activation cookie is made
    // instead.
    if (argc >= 4 && email_enabled()) {
        email = std::string(argv[3]);
        if (!email_address_is_valid(email)) {
            message_user(user, bot, "NSMSG_BAD_EMAIL_ADDR");
            return 0;
        }
        if (const std::string* reason = email_prohibited(email)) {
            message_user(user, bot, "NSMSG_EMAIL_PROHIBITED", {email, *reason});
            return 0;
        }
        // Any account on this address still waiting on a cookie blocks the registration.
        std::vector<account*> users_of = accounts_with_email(email);
        for (account* a : users_of)
            if (a->cookie) {
                message_user(user, bot, "NSMSG_EMAIL_UNACTIVATED");
                return 0;
            }
        // With accounts_per_email 2 and two accounts already using the address, the registration
        // is refused. The emptiness test means an unused address is never refused, even when the
        // limit is 0.
        if (!users_of.empty() && users_of.size() >= conf.accounts_per_email) {
            message_user(user, bot, "NSMSG_EMAIL_OVERUSED");
            return 0;
        }
        defer = true;
    }
    // The copy is taken before modcmd_mask_word touches argv[2], so the hash gets the word as
    // typed.
    std::string password(argv[2]);
    modcmd_mask_word(argv[2]);
    // The name is checked again in register_new_account, because another registration may finish
    // while this one is hashing.
    if (ns_get_account(name)) {
        message_user(user, bot, "NSMSG_HANDLE_EXISTS", {name});
        return 0;
    }
    if (!password_is_acceptable(name, password, user))
        return 0;
    // One registration per connection, from now on (a second REGISTER
    // while this one hashes is refused too).
    user->modes |= UMODE_REGISTERING;
    // The callback captures by value. A failed hash or registration clears UMODE_REGISTERING so
    // the user can try again; a success leaves it set.
    bool queued = hash_for(user, bot, std::move(password), [user, bot, name, email, defer](std::string stored) {
        account* acct = stored.empty() ? nullptr : register_new_account(user, user, name, stored, defer);
        if (!acct) {
            user->modes &= ~UMODE_REGISTERING;
            return;
        }
        // With default_hostmask, the account accepts "*@*". Otherwise it accepts the one or two
        // masks of the registering connection.
        if (ns_conf().default_hostmask) {
            acct->add_mask("*@*");
        } else if (!(user->modes & UMODE_DETACHED)) {
            // A web registration has no IRC host to remember.
            acct->set_masks(registration_masks(user));
        }
        // An account count of exactly 1 after registering means this is the very first account,
        // which becomes the root account at level 1000.
        if (ns_state().accounts.size() == 1) {
            acct->ruvuzo_level = 1000;
            message_user(user, bot, "NSMSG_ROOT_HANDLE", {acct->name()});
        }
        if (!email.empty())
            set_email_addr(acct, email);
        // The activation cookie is made with acct->password(), the stored form produced by the
        // hash.
        if (defer)
            nickserv_make_cookie(user, acct, COOKIE_ACTIVATION, acct->password());
    });
    // When nothing was queued, hash_for has already told the user, and the flag is cleared so
    // REGISTER can be retried.
    if (!queued)
        user->modes &= ~UMODE_REGISTERING;
    return 1;
}

// Staff registration. argv[3] holding '@' is taken as a mask, with an optional argv[4] naming an
// unauthed user to attach. Otherwise argv[3] is a nick, and that user's first registration mask is
// used. Either way, "nick!id@host" is stored as "id@host".
int cmd_oregister(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 4)
        return nickserv_missing_params(user, cmd);
    std::string name(argv[1]);
    if (!account_name_is_valid(name)) {
        message_user(user, bot, "NSMSG_BAD_HANDLE", {name});
        return 0;
    }
    std::string_view third = argv[3];
    irc_user* target = nullptr;
    std::string mask;
    if (third.find('@') != std::string_view::npos) {
        std::size_t bang = third.find('!');
        mask = std::string(bang == std::string_view::npos ? third : third.substr(bang + 1));
        if (argc > 4) {
            target = find_user(argv[4]);
            if (!target) {
                message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[4]});
                return 0;
            }
            if (target->account) {
                message_user(user, bot, "NSMSG_USER_PREV_AUTH", {target->nick()});
                return 0;
            }
        }
    } else {
        target = find_user(third);
        if (!target) {
            message_user(user, bot, "NSMSG_REGISTER_BAD_NICKMASK", {third});
            return 0;
        }
        mask = registration_masks(target).front();
        if (target->account) {
            message_user(user, bot, "NSMSG_USER_PREV_AUTH", {target->nick()});
            return 0;
        }
    }
    if (ns_get_account(name)) {
        message_user(user, bot, "NSMSG_HANDLE_EXISTS", {name});
        return 0;
    }
    // Unlike REGISTER, the password is checked before argv[2] is masked. The copy is already
    // taken, so the order does not change the hashed word.
    std::string password(argv[2]);
    if (!password_is_acceptable(name, password, user))
        return 0;
    // The password word never reaches the audit log.
    modcmd_mask_word(argv[2]);
    // Snapshot of the target's key. Keys only increase and nickserv_forget_user erases departed
    // users, so a new connection reusing the same irc_user address fails the comparison in the
    // callback.
    std::uint64_t target_key = target ? nickserv_user_key(target) : 0;
    (void)hash_for(user, bot, std::move(password), [user, target, target_key, name, mask](std::string stored) {
        if (stored.empty())
            return;
        // The target may have left while the password was hashed.
        irc_user* still = target && user_keys.contains(target) && user_keys[target] == target_key ? target : nullptr;
        // When the target has gone, the account is still created, just not attached to anyone.
        account* acct = register_new_account(user, still, name, stored, false);
        if (acct)
            acct->add_mask(mask);
    });
    return 1;
}

// Deletes the caller's own account after the password is verified on the worker pool. A refused
// attempt still returns 1, and every refusal is answered NSMSG_PASSWORD_INVALID.
int cmd_unregister(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    std::string password(argv[1]);
    modcmd_mask_word(argv[1]);
    account* acct = user->account;
    if (!nickserv_password_attempt(user, bot)) {
        message_user(user, bot, "NSMSG_PASSWORD_INVALID");
        return 1;
    }
    bool queued = check_account_password(nickserv_user_key(user), acct, std::move(password), [user, bot](account* now, bool ok) {
        // The result is dropped if the account vanished, the user switched accounts, or the user
        // became password-blocked while the check ran.
        if (!now || now != user->account || nickserv_password_blocked(user))
            return;
        if (ok) {
            nickserv_password_was_right(user);
            delete_account(now, user);
            return;
        }
        log_module(NS_LOG, LOG_INFO, "Account '%s' tried to unregister with the wrong password.", now->name().c_str());
        message_user(user, bot, "NSMSG_PASSWORD_INVALID");
    });
    if (!queued)
        message_user(user, bot, "NSMSG_PASSWORD_INVALID");
    return 1;
}

// Reads argv[1] as the account name. Refusal is left to account_for_staff_action, and a null
// account ends the command with 0.
int cmd_ounregister(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding*)
{
    account* acct = account_for_staff_action(user, argv[1]);
    if (!acct)
        return 0;
    delete_account(acct, user);
    return 1;
}

} // namespace

// Always returns 0, so handlers can return its result directly.
int nickserv_missing_params(irc_user* user, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
    help_for_binding(user, bot, cmd);
    return 0;
}

// try_emplace inserts only when the user is absent. The first call for each user therefore assigns
// the next key, and later calls return that same key: the first user gets 2^40 + 1, the second
// 2^40 + 2.
std::uint64_t nickserv_user_key(irc_user* user)
{
    auto [it, added] = user_keys.try_emplace(user, 0);
    if (added)
        it->second = FIRST_USER_KEY + ++next_user_key;
    return it->second;
}

// Erasing the key means a later irc_user at the same address gets a new key, and that user's
// cancelled jobs cannot be matched to it.
void nickserv_forget_user(irc_user* user)
{
    nickserv_forget_password_attempts(user);
    auto it = user_keys.find(user);
    if (it == user_keys.end())
        return;
    workers_cancel(it->second);
    user_keys.erase(it);
}

// Runs on every config reload. The two built-in words are always present. The file is read one
// word per line: a trailing '\r' is dropped, empty lines are skipped, and the final take() keeps a
// last line that has no newline.
void nickserv_load_weak_words()
{
    weak_words.clear();
    weak_words.insert(std::string("password"), true);
    weak_words.insert(std::string("<password>"), true);
    const std::string& file = ns_conf().dict_file;
    if (file.empty())
        return;
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        log_module(NS_LOG, LOG_ERROR, "Unable to open dictionary file %s: %s", file.c_str(), std::strerror(errno));
        return;
    }
    std::string line;
    int c;
    auto take = [&] {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            weak_words.insert(line, true);
        line.clear();
    };
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n')
            take();
        else
            line += char(c);
    }
    take();
    std::fclose(f);
    // The logged count includes the two built-in words.
    log_module(NS_LOG, LOG_INFO, "Loaded %d words into weak password dictionary.", int(weak_words.size()));
}

// Checks length, equality with the account name (case-insensitive), the dictionary, then character
// classes, stopping at the first failure. With a null user the check is silent.
bool password_is_acceptable(std::string_view account_name, std::string_view password, irc_user* user)
{
    const nickserv_settings& conf = ns_conf();
    irc_user* bot = nickserv_bot();
    if (password.size() < conf.password_min_length) {
        if (user)
            message_user(user, bot, "NSMSG_PASSWORD_SHORT", {static_cast<unsigned long>(conf.password_min_length)});
        return false;
    }
    if (fold_equal(password, account_name)) {
        if (user)
            message_user(user, bot, "NSMSG_PASSWORD_ACCOUNT");
        return false;
    }
    if (weak_words.find(password)) {
        if (user)
            message_user(user, bot, "NSMSG_PASSWORD_DICTIONARY");
        return false;
    }
    // Only ASCII letters and digits are counted. "Abc12345" gives 5 digits, 1 upper and 2 lower.
    unsigned digits = 0, upper = 0, lower = 0;
    for (unsigned char c : password) {
        digits += c >= '0' && c <= '9';
        upper += c >= 'A' && c <= 'Z';
        lower += c >= 'a' && c <= 'z';
    }
    if (digits < conf.password_min_digits || upper < conf.password_min_upper || lower < conf.password_min_lower) {
        if (user)
            message_user(user, bot, "NSMSG_PASSWORD_READABLE",
                         {static_cast<unsigned long>(conf.password_min_digits),
                          static_cast<unsigned long>(conf.password_min_upper),
                          static_cast<unsigned long>(conf.password_min_lower)});
        return false;
    }
    return true;
}

// Returns the host-based mask, plus an address-based one when an address is known and the two
// differ. The result therefore holds one or two masks, and front() is always present.
std::vector<std::string> registration_masks(const irc_user* user)
{
    std::vector<std::string> out{generate_mask(user, MASK_NO_NICK | MASK_ANY_IDENT)};
    if (user->address != ip_address{}) {
        std::string by_address = generate_mask(user, MASK_NO_NICK | MASK_ANY_IDENT | MASK_USE_ADDRESS);
        if (by_address != out.front())
            out.push_back(std::move(by_address));
    }
    return out;
}

// The actor performs the registration; user is the connection to attach, or null. Unless defer is
// set, that user is attached at once.
account* register_new_account(irc_user* actor, irc_user* user, std::string_view name, std::string stored, bool defer)
{
    irc_user* bot = nickserv_bot();
    if (ns_get_account(name)) {
        message_user(actor, bot, "NSMSG_HANDLE_EXISTS", {name});
        return nullptr;
    }
    account* acct = register_account(name, stored, 0);
    if (!acct)
        return nullptr;
    acct->registered = acct->lastseen = current_time;
    acct->flags = ACCOUNT_FLAG_USE_COLOR;
    if (user && !defer)
        set_user_account(user, acct, true);
    // Self-registration also registers the actor's current nick when nicks are enabled and the
    // nick is free. OREGISTER, including a target that has since left, takes the else branch.
    if (actor == user) {
        if (!nicks_enabled()) {
            message_user(actor, bot, "NSMSG_REGISTER_H_SUCCESS");
        } else if (!ns_get_nick_info(actor->nick())) {
            add_nick(actor->nick(), acct);
            message_user(actor, bot, "NSMSG_REGISTER_HN_SUCCESS");
        } else {
            message_user(actor, bot, "NSMSG_PARTIAL_REGISTER");
        }
    } else {
        message_user(actor, bot, "NSMSG_OREGISTER_H_SUCCESS");
        if (user)
            message_user(user, bot, "NSMSG_OREGISTER_VICTIM", {actor->nick(), acct->name()});
    }
    return acct;
}

void nickserv_register_register_commands(modcmd_module* module)
{
    conf_register_reload(nickserv_load_weak_words);
    // The secret words, for the traffic log: the password of REGISTER and
    // OREGISTER (the account and address are not), UNREGISTER's word.
    auto password_word = [](unsigned, const std::string_view*) { return std::uint64_t(1) << 2; };
    if (modcmd_command* c = modcmd_add_command(module, "register", cmd_register, 1, 0, {{"flags", "+qualified,+loghostmask"}}))
        c->secret_words = password_word;
    if (modcmd_command* c = modcmd_add_command(module, "oregister", cmd_oregister, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}}))
        c->secret_words = password_word;
    if (modcmd_command* c = modcmd_add_command(module, "unregister", cmd_unregister, 1, MODCMD_REQUIRE_AUTHED,
                                               {{"flags", "+qualified,+loghostmask"}}))
        c->secret_words = [](unsigned, const std::string_view*) { return modcmd_secret_from(1); };
    modcmd_add_command(module, "ounregister", cmd_ounregister, 2, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
}
