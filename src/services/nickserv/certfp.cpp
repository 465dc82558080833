// Certificate fingerprints: the store (an account's list and the index
// from a fingerprint to its one account), what the server reported for its
// users, CERT and OCERT, and the login of a user whose certificate an
// account holds, as soon as the server reports it.
#include "services/nickserv/certfp.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "framework/audit.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/sasl.h"
#include "services/nickserv/nickserv.h"

namespace {

// Reply texts for CERT and OCERT, registered by nickserv_register_cert_commands; each %s and %d
// slot is filled in order from the argument list passed to message_user at the call site.
const message_entry cert_msgtab[] = {
    {"NSMSG_CERT_LIST_HEADER", "Certificate fingerprints of account $b%s$b:"},
    {"NSMSG_CERT_LIST_ENTRY", "  %s"},
    {"NSMSG_CERT_LIST_EMPTY", "Account $b%s$b has no certificate fingerprints."},
    {"NSMSG_CERT_INVALID", "$b%s$b is not a certificate fingerprint (20 to 64 bytes in hex digits, optionally separated by colons)."},
    {"NSMSG_CERT_NONE_REPORTED", "Your connection has no client certificate; give the fingerprint to add."},
    {"NSMSG_CERT_ALREADY", "Fingerprint %s is already on account $b%s$b."},
    {"NSMSG_CERT_TAKEN", "Fingerprint %s belongs to another account."},
    {"NSMSG_CERT_FULL", "Account $b%s$b already has %d certificate fingerprints, the most it may have."},
    {"NSMSG_CERT_ADDED", "Fingerprint %s added to account $b%s$b."},
    {"NSMSG_CERT_DELETED", "Fingerprint %s removed from account $b%s$b."},
    {"NSMSG_CERT_NOT_FOUND", "Fingerprint %s is not on account $b%s$b."},
    {"NSMSG_CERT_BAD_ACTION", "$b%s$b is not a CERT action; use LIST, ADD or DEL."},
};

// All fingerprint state lives here. Add, remove, drop, move and clear keep one invariant: a
// fingerprint is in the list of account A exactly when owner maps it to A. As a result, no
// fingerprint has two accounts and no list holds a duplicate.
struct certfp_store {
    // Each account's fingerprints in normal form, in the order they were added;
    // remove_account_certfp erases a list it empties, so an account with none normally has no
    // entry.
    absl::flat_hash_map<const account*, std::vector<std::string>> by_account;
    // The reverse index from a normal-form fingerprint to the one account holding it, used for the
    // login lookup and for refusing a fingerprint another account already holds.
    absl::flat_hash_map<std::string, account*> owner;
    // The fingerprint exactly as the server reported it for each user, stored without normalizing;
    // code that uses it runs it through normal_certfp first, as cert_action does.
    absl::flat_hash_map<const irc_user*, std::string> reported;
};

// A function-local static, built on the first call, so every function here shares the same three
// maps whatever order static objects are initialized in.
certfp_store& store()
{
    static certfp_store s;
    return s;
}

// A shared empty list, so account_certfps can return a reference even for an account that has no
// entry.
const std::vector<std::string> no_certfps;

// LIST, ADD or DEL on an account for user; words are the action and its
// argument (nothing: LIST).
int cert_action(irc_user* user, irc_user* bot, account* acct, unsigned argc, const std::string_view* words, bool own)
{
    // With no words the action defaults to LIST; action names are compared with fold_equal rather
    // than exact equality.
    std::string_view action = argc ? words[0] : std::string_view("list");
    if (fold_equal(action, "list")) {
        const auto& list = account_certfps(acct);
        if (list.empty()) {
            message_user(user, bot, "NSMSG_CERT_LIST_EMPTY", {acct->name()});
            return 1;
        }
        message_user(user, bot, "NSMSG_CERT_LIST_HEADER", {acct->name()});
        for (const auto& fp : list)
            message_user(user, bot, "NSMSG_CERT_LIST_ENTRY", {fp});
        // LIST succeeds with 1 whether or not the account has fingerprints; every path returns 1
        // for success and 0 for refusal, which the command handlers pass on as their result.
        return 1;
    }
    // Anything other than LIST, ADD or DEL is refused before any argument is read.
    bool add = fold_equal(action, "add");
    if (!add && !fold_equal(action, "del")) {
        message_user(user, bot, "NSMSG_CERT_BAD_ACTION", {action});
        return 0;
    }
    std::string_view given = argc > 1 ? words[1] : std::string_view();
    // Only a user acting on their own account (own is true, as for CERT) may omit the fingerprint
    // on ADD, and then the one their connection reported is used; OCERT and DEL with no word go on
    // with an empty string.
    if (given.empty() && add && own) {
        given = user_certfp(user);
        if (given.empty()) {
            message_user(user, bot, "NSMSG_CERT_NONE_REPORTED");
            return 0;
        }
    }
    // An empty result means either that no word was given or that normal_certfp rejected it; the
    // test on given picks the missing-parameters reply or the invalid one.
    std::string fp = normal_certfp(given);
    if (fp.empty()) {
        if (given.empty())
            message_user(user, bot, "MSG_MISSING_PARAMS", {add ? "cert add" : "cert del"});
        else
            message_user(user, bot, "NSMSG_CERT_INVALID", {given});
        return 0;
    }
    // DEL succeeds only when this account holds the fingerprint; one held by another account gets
    // the same not-found reply as an unknown one.
    if (!add) {
        if (!remove_account_certfp(acct, fp)) {
            message_user(user, bot, "NSMSG_CERT_NOT_FOUND", {fp, acct->name()});
            return 0;
        }
        message_user(user, bot, "NSMSG_CERT_DELETED", {fp, acct->name()});
        return 1;
    }
    // Each outcome of add_account_certfp has its own reply, and only added counts as success.
    switch (add_account_certfp(acct, fp)) {
    case certfp_add::added:
        message_user(user, bot, "NSMSG_CERT_ADDED", {fp, acct->name()});
        return 1;
    case certfp_add::already:
        message_user(user, bot, "NSMSG_CERT_ALREADY", {fp, acct->name()});
        return 0;
    case certfp_add::taken:
        message_user(user, bot, "NSMSG_CERT_TAKEN", {fp});
        return 0;
    case certfp_add::full:
        message_user(user, bot, "NSMSG_CERT_FULL", {acct->name(), int(CERTFPS_PER_ACCOUNT)});
        return 0;
    // fp is already in normal form here, so this case is not expected; it falls through to the
    // invalid reply below, which quotes the user's own text.
    case certfp_add::invalid:
        break;
    }
    message_user(user, bot, "NSMSG_CERT_INVALID", {given});
    return 0;
}

int cmd_cert(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    // argv[0] is the command word, so the action and its argument start at argv + 1; the command
    // is registered to require an authenticated user, and its own account is the target.
    return cert_action(user, cmd->service->bot, user->account, argc - 1, argv + 1, true);
}

int cmd_ocert(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    // OCERT needs at least the account name; with nothing after it, cert_action receives no words
    // and lists.
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    account* acct = account_for_staff_action(user, argv[1]);
    // When account_for_staff_action yields no account the command fails with 0; own is false, so a
    // staff ADD must name the fingerprint explicitly.
    return acct ? cert_action(user, cmd->service->bot, acct, argc - 2, argv + 2, false) : 0;
}

} // namespace

void nickserv_certificate_reported(irc_user* user, std::string_view fingerprint)
{
    // The fingerprint is stored before any login test, so it is there for a later CERT ADD even
    // when no login happens; a new report replaces the user's earlier one.
    store().reported[user] = std::string(fingerprint);
    // A user who is already logged in or stamped keeps what they have; the report is only stored.
    if (user->account || (user->modes & UMODE_STAMPED))
        return;
    account* acct = account_by_certfp(fingerprint);
    if (!acct)
        return;
    std::string fp(fingerprint), nick(user->nick());
    irc_user* bot = nickserv_bot();
    // A suspended account gets a log line and a reply in the account's language, and the user
    // stays logged out.
    if (acct->flags & ACCOUNT_FLAG_SUSPENDED) {
        log_module(NS_LOG, LOG_INFO, "%s presented the certificate %s of suspended account %s.", nick.c_str(), fp.c_str(),
                   acct->name().c_str());
        if (bot)
            vsend_message(user->nick(), bot, acct, 0, nullptr, "NSMSG_HANDLE_SUSPENDED", {});
        return;
    }
    // A maxlogins of 0 means the configured default, and max(number, 1) keeps the limit at one or
    // more. Example: maxlogins 0, default 2 and two users already on the account: 2 >= 2, so the
    // login is refused and the reply shows 2.
    unsigned number = acct->maxlogins ? acct->maxlogins : ns_conf().default_maxlogins;
    unsigned logged_in = 0;
    for (irc_user* u = acct->users; u; u = u->next_authed)
        ++logged_in;
    if (logged_in >= std::max(number, 1u)) {
        if (bot)
            vsend_message(user->nick(), bot, acct, 0, nullptr, "NSMSG_MAX_LOGINS", {int(number)});
        return;
    }
    // set_user_account may leave the user on another account or none, so the following check stops
    // the success replies and the audit entry in that case.
    set_user_account(user, acct, true);
    if (user->account != acct)
        return;
    // Replies need the bot, but the login and its audit entry happen without it too.
    if (bot) {
        if (ns_conf().email_required && acct->email_addr().empty())
            message_user(user, bot, "NSMSG_PLEASE_SET_EMAIL");
        message_user(user, bot, "NSMSG_AUTH_SUCCESS");
    }
    // The audit text names the account and writes CERTFP where a password login would have its
    // password word.
    log_audit(NS_LOG, LOG_COMMAND, user, bot, nullptr, LOG_AUDIT_HOSTMASK, "auth " + std::string(acct->name()) + " CERTFP");
}

// Returns a reference into the store; a flat_hash_map moves its elements when it grows, so callers
// should not hold the reference across an add or move for another account. An empty map is
// answered without a lookup.
const std::vector<std::string>& account_certfps(const account* acct)
{
    const auto& m = store().by_account;
    if (m.empty())
        return no_certfps;
    auto it = m.find(acct);
    return it == m.end() ? no_certfps : it->second;
}

// The text is normalized first, so every spelling normal_certfp accepts finds the same key;
// rejected text or an empty index gives nullptr.
account* account_by_certfp(std::string_view fingerprint)
{
    const auto& m = store().owner;
    if (m.empty())
        return nullptr;
    std::string fp = normal_certfp(fingerprint);
    if (fp.empty())
        return nullptr;
    auto it = m.find(fp);
    return it == m.end() ? nullptr : it->second;
}

// The checks run in a fixed order: normal form, then ownership, then the cap. Example: an account
// holding 10 fingerprints that adds one it already has gets already, not full, because ownership
// is tested first.
certfp_add add_account_certfp(account* acct, std::string_view fingerprint)
{
    std::string fp = normal_certfp(fingerprint);
    if (fp.empty())
        return certfp_add::invalid;
    certfp_store& s = store();
    if (auto it = s.owner.find(fp); it != s.owner.end())
        return it->second == acct ? certfp_add::already : certfp_add::taken;
    // operator[] creates an empty list for an account with none; when the cap leaves no room even
    // for that account, the empty entry is erased again so no empty list stays behind.
    auto& list = s.by_account[acct];
    if (list.size() >= CERTFPS_PER_ACCOUNT) {
        if (list.empty())
            s.by_account.erase(acct);
        return certfp_add::full;
    }
    // The index gets a copy of fp before the list takes fp by move, so both sides of the invariant
    // change together.
    s.owner.emplace(fp, acct);
    list.push_back(std::move(fp));
    return certfp_add::added;
}

// Returns false for rejected text, an unknown fingerprint or one owned by another account, and
// leaves that other account's list untouched.
bool remove_account_certfp(account* acct, std::string_view fingerprint)
{
    std::string fp = normal_certfp(fingerprint);
    certfp_store& s = store();
    auto owned = s.owner.find(fp);
    if (fp.empty() || owned == s.owner.end() || owned->second != acct)
        return false;
    s.owner.erase(owned);
    auto it = s.by_account.find(acct);
    if (it != s.by_account.end()) {
        auto& list = it->second;
        // Since the owner index never lets a fingerprint in twice, the erase-remove takes out
        // exactly one element; an emptied list loses its map entry.
        list.erase(std::remove(list.begin(), list.end(), fp), list.end());
        if (list.empty())
            s.by_account.erase(it);
    }
    return true;
}

// Every fingerprint of the account is released from the index, so other accounts may add those
// fingerprints afterwards.
void drop_account_certfps(const account* acct)
{
    certfp_store& s = store();
    auto it = s.by_account.find(acct);
    if (it == s.by_account.end())
        return;
    for (const auto& fp : it->second)
        s.owner.erase(fp);
    s.by_account.erase(it);
}

// No cap is applied, so into can end above CERTFPS_PER_ACCOUNT: into with 6 and from with 7 leaves
// into holding 13, with from's entries after its own.
void move_account_certfps(account* into, const account* from)
{
    certfp_store& s = store();
    auto it = s.by_account.find(from);
    if (it == s.by_account.end())
        return;
    // from's list is moved out and its entry erased before by_account[into] is taken, because
    // inserting into the map can invalidate the iterator it.
    std::vector<std::string> moved = std::move(it->second);
    s.by_account.erase(it);
    auto& list = s.by_account[into];
    for (auto& fp : moved) {
        // Each moved fingerprint's owner entry is overwritten to point at into.
        s.owner[fp] = into;
        list.push_back(std::move(fp));
    }
}

// Empties all three maps, including the fingerprints reported for users who are still connected.
void clear_certfps()
{
    store().by_account.clear();
    store().owner.clear();
    store().reported.clear();
}

// Returns the reported text unnormalized, as a view into the store; it stays valid only until the
// reported map changes.
std::string_view user_certfp(const irc_user* user)
{
    const auto& m = store().reported;
    if (m.empty())
        return {};
    auto it = m.find(user);
    return it == m.end() ? std::string_view() : std::string_view(it->second);
}

void forget_user_certfp(const irc_user* user)
{
    // The emptiness test only saves a hash lookup when no fingerprints are stored.
    if (!store().reported.empty())
        store().reported.erase(user);
}

void nickserv_register_cert_commands(modcmd_module* module)
{
    // The message table is registered before the commands that use its keys; both commands require
    // an authenticated user, and OCERT also requires the helping flag.
    register_message_table(cert_msgtab);
    modcmd_add_command(module, "cert", cmd_cert, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "ocert", cmd_ocert, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}});
}
