// The informational commands of the account service: ACCOUNTINFO (an
// account's details, more of them for its holder and for staff who outrank
// it), USERINFO (which account a user is authenticated to), STATUS (how
// many accounts and nicks exist), and VACATION.
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"

namespace {

// Default texts for this file's message keys, registered by nickserv_register_info_commands.
const message_entry msgtab[] = {
    {"NSMSG_GLOBAL_STATS_NONICK", "There are %d accounts registered."},
    {"NSMSG_HANDLE_STATS", "There are %d nicks registered to your account."},
    {"NSMSG_HANDLE_NONE", "You are not authenticated against any account."},
    {"NSMSG_GLOBAL_STATS", "There are %d accounts and %d nicks registered globally."},
    {"NSMSG_USERINFO_AUTHED_AS", "$b%s$b is authenticated to account $b%s$b."},
    {"NSMSG_USERINFO_NOT_AUTHED", "$b%s$b is not authenticated to any account."},
    {"NSMSG_ON_VACATION", "You are now on vacation.  Your account will be preserved until you authenticate again."},
    {"NSMSG_MUST_AUTH", "You must be authenticated first."},
    {"NSMSG_HANDLEINFO_ON", "Account information for $b%s$b:"},
    {"NSMSG_HANDLEINFO_ID", "  Account ID: %lu"},
    {"NSMSG_HANDLEINFO_REGGED", "  Registered on: %s"},
    {"NSMSG_HANDLEINFO_LASTSEEN", "  Last seen: %s"},
    {"NSMSG_HANDLEINFO_LASTSEEN_NOW", "  Last seen: Right now!"},
    {"NSMSG_HANDLEINFO_VACATION", "  On vacation."},
    {"NSMSG_HANDLEINFO_EMAIL_ADDR", "  Email address: %s"},
    {"NSMSG_HANDLEINFO_COOKIE_ACTIVATION", "  Cookie: There is currently an activation cookie issued for this account"},
    {"NSMSG_HANDLEINFO_COOKIE_PASSWORD", "  Cookie: There is currently a password change cookie issued for this account"},
    {"NSMSG_HANDLEINFO_COOKIE_EMAIL", "  Cookie: There is currently an email change cookie issued for this account"},
    {"NSMSG_HANDLEINFO_COOKIE_ALLOWAUTH", "  Cookie: There is currently an allowauth cookie issued for this account"},
    {"NSMSG_HANDLEINFO_COOKIE_UNKNOWN", "  Cookie: There is currently an unknown cookie issued for this account"},
    {"NSMSG_HANDLEINFO_INFOLINE", "  Infoline: %s"},
    {"NSMSG_HANDLEINFO_FLAGS", "  Flags: %s"},
    {"NSMSG_HANDLEINFO_EPITHET", "  Epithet: %s"},
    {"NSMSG_HANDLEINFO_FAKEHOST", "  Fake host: %s"},
    {"NSMSG_HANDLEINFO_LAST_HOST", "  Last quit hostmask: %s"},
    {"NSMSG_HANDLEINFO_LAST_HOST_UNKNOWN", "  Last quit hostmask: Unknown"},
    {"NSMSG_HANDLEINFO_NICKS", "  Nickname(s): %s"},
    {"NSMSG_HANDLEINFO_MASKS", "  Hostmask(s): %s"},
    {"NSMSG_HANDLEINFO_CHANNELS", "  Channel(s): %s"},
    {"NSMSG_HANDLEINFO_CURRENT", "  Current nickname(s): %s"},
    {"NSMSG_HANDLEINFO_DNR", "  Do-not-register (by %s): %s"},
};

// Accounts with either helper flag get an epithet line in ACCOUNTINFO.
constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

// Returns an empty string when the language lacks the key, so callers never dereference a null
// message.
std::string text_of(const language* lang, std::string_view key)
{
    const std::string* s = language_message(lang, key);
    return s ? *s : std::string();
}

int cmd_status(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // The indexes are flushed first so the sizes counted below are current.
    nickserv_flush_indexes();
    const nickserv_state& st = ns_state();
    int accounts = static_cast<int>(st.accounts.size());
    // Without nicks, only the account total is shown; there is no per-account nick count to
    // report.
    if (!nicks_enabled()) {
        message_user(user, bot, "NSMSG_GLOBAL_STATS_NONICK", {accounts});
        return 1;
    }
    if (account* acct = user->account) {
        int mine = int(acct->nicks().size());
        message_user(user, bot, "NSMSG_HANDLE_STATS", {mine});
    } else {
        message_user(user, bot, "NSMSG_HANDLE_NONE");
    }
    message_user(user, bot, "NSMSG_GLOBAL_STATS", {accounts, static_cast<int>(st.nicks.size())});
    return 1;
}

int cmd_userinfo(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    irc_user* bot = cmd->service->bot;
    irc_user* target = find_user(argv[1]);
    if (!target) {
        message_user(user, bot, "MSG_NICK_UNKNOWN", {argv[1]});
        return 0;
    }
    if (target->account)
        message_user(user, bot, "NSMSG_USERINFO_AUTHED_AS", {target->nick(), target->account->name()});
    else
        message_user(user, bot, "NSMSG_USERINFO_NOT_AUTHED", {target->nick()});
    return 1;
}

int cmd_vacation(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    // No null check on user->account: the command is registered with MODCMD_REQUIRE_AUTHED.
    user->account->flags |= ACCOUNT_FLAG_VACATION;
    message_user(user, cmd->service->bot, "NSMSG_ON_VACATION");
    return 1;
}

// Packs list items into lines of at most LINE characters,
// joined by single blanks, and sends each line with the message key. An
// item too long for a line of its own is cut to fit, so no line ever
// exceeds the limit.
class info_list {
public:
    // Line limit, counting the separating blank after each item.
    static constexpr std::size_t LINE = 400;

    // key_ is a view, so the key string must outlive the info_list; callers pass string literals.
    info_list(irc_user* user, irc_user* bot, std::string_view key) : user_(user), bot_(bot), key_(key) {}

    // With a channel name, the line also closes when its length plus the
    // name's reaches 394.
    void add(std::string_view item, std::size_t channel_name_len = 0)
    {
        // A 450-character item is cut to 399, so the item plus its trailing blank is exactly 400
        // and fits on an empty line.
        if (item.size() >= LINE)
            item = item.substr(0, LINE - 1);
        // Example: a line of 390 characters plus a 15-character item and its blank is 406, over
        // 400, so the line is sent first.
        bool full = line_.size() + item.size() + 1 > LINE;
        // LINE - 6 is 394: a line of 380 characters with a 14-character channel name reaches 394
        // and is closed.
        if (channel_name_len && line_.size() + channel_name_len >= LINE - 6)
            full = true;
        // An empty line is never sent, so a full first item still starts a new line.
        if (full && !line_.empty())
            flush();
        line_.append(item);
        line_.push_back(' ');
        // count_ keeps counting after flushes, so finish knows items were sent even when line_ is
        // empty.
        ++count_;
    }
    // Sends the last line, or none_text when the list was empty (unless
    // none_text is null).
    void finish(const std::string* none_text)
    {
        if (!line_.empty())
            flush();
        else if (!count_ && none_text)
            message_user(user_, bot_, key_, {*none_text});
    }

private:
    void flush()
    {
        // Removes the trailing blank that add appends after every item.
        line_.pop_back();
        message_user(user_, bot_, key_, {line_});
        line_.clear();
    }

    irc_user* user_;
    irc_user* bot_;
    std::string_view key_;
    std::string line_;
    // Number of items added; finish sends none_text only while it is zero.
    unsigned count_ = 0;
};

int cmd_accountinfo(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    account* acct;
    if (argc > 1) {
        acct = account_from_argument(bot, user, argv[1]);
        if (!acct)
            return 0;
    } else {
        acct = user->account;
        if (!acct) {
            message_user(user, bot, "NSMSG_MUST_AUTH");
            return 0;
        }
    }
    // The "none" text comes from the viewed account's language, not the viewer's.
    const std::string none = text_of(acct->lang, "MSG_NONE");

    message_user(user, bot, "NSMSG_HANDLEINFO_ON", {acct->name()});
    message_user(user, bot, "NSMSG_HANDLEINFO_ID", {static_cast<unsigned long>(acct->id)});
    std::time_t registered = acct->registered;
    // ctime_r needs a buffer of at least 26 bytes; 64 is enough, and its output ends with a
    // newline that the loop below strips.
    char when[64];
    std::string when_text = ctime_r(&registered, when) ? std::string(when) : std::string("?");
    while (!when_text.empty() && when_text.back() == '\n')
        when_text.pop_back();
    message_user(user, bot, "NSMSG_HANDLEINFO_REGGED", {when_text});
    // Any authed user on the account means it is seen right now; otherwise the time since lastseen
    // is shown.
    if (acct->users)
        message_user(user, bot, "NSMSG_HANDLEINFO_LASTSEEN_NOW");
    else
        message_user(user, bot, "NSMSG_HANDLEINFO_LASTSEEN",
                     {format_interval(current_time - acct->lastseen, user->account)});
    message_user(user, bot, "NSMSG_HANDLEINFO_INFOLINE", {acct->infoline().empty() ? std::string_view(none) : std::string_view(acct->infoline())});
    if (acct->flags & ACCOUNT_FLAG_VACATION)
        message_user(user, bot, "NSMSG_HANDLEINFO_VACATION");

    account* mine = user->account;
    // Staff means an account not oper-suspended whose user is an oper or has the helping flag.
    bool staff = mine && !(mine->flags & ACCOUNT_FLAG_OPER_SUSPENDED)
                 && (is_oper(user) || (mine->flags & ACCOUNT_FLAG_HELPING));
    const account_channel_operations& chan_ops = get_account_channel_operations();
    if (staff) {
        std::string setter, reason;
        if (chan_ops.account_dnr && chan_ops.account_dnr(acct->name(), &setter, &reason))
            message_user(user, bot, "NSMSG_HANDLEINFO_DNR", {setter, reason});
        // Staff who do not outrank the account stop after the public lines and the DNR line.
        if (!oper_outranks(user, acct, bot, false))
            return 1;
    } else if (acct != mine) {
        return 1;
    }

    if (email_enabled())
        message_user(user, bot, "NSMSG_HANDLEINFO_EMAIL_ADDR", {email_shown(user, acct)});
    if (acct->cookie) {
        static const char* const by_type[] = {"NSMSG_HANDLEINFO_COOKIE_ACTIVATION", "NSMSG_HANDLEINFO_COOKIE_PASSWORD",
                                              "NSMSG_HANDLEINFO_COOKIE_EMAIL", "NSMSG_HANDLEINFO_COOKIE_ALLOWAUTH"};
        // Types 0 to 3 pick the matching line from by_type in order; any larger value gets the
        // unknown-cookie line.
        unsigned type = acct->cookie->type;
        message_user(user, bot, type < 4 ? by_type[type] : "NSMSG_HANDLEINFO_COOKIE_UNKNOWN");
    }
    message_user(user, bot, "NSMSG_HANDLEINFO_FLAGS",
                 {acct->flags ? "+" + account_flag_letters(acct->flags) : none});
    if ((acct->flags & HELPER_FLAGS) || acct->ruvuzo_level)
        message_user(user, bot, "NSMSG_HANDLEINFO_EPITHET", {acct->epithet().empty() ? std::string_view(none) : std::string_view(acct->epithet())});
    if (!acct->fakehost().empty())
        message_user(user, bot, "NSMSG_HANDLEINFO_FAKEHOST", {acct->fakehost()});
    if (!acct->last_quit_host().empty())
        message_user(user, bot, "NSMSG_HANDLEINFO_LAST_HOST", {acct->last_quit_host()});
    else
        message_user(user, bot, "NSMSG_HANDLEINFO_LAST_HOST_UNKNOWN");

    if (nicks_enabled()) {
        info_list nicks(user, bot, "NSMSG_HANDLEINFO_NICKS");
        for (account_text nick : acct->nicks())
            nicks.add(nick);
        nicks.finish(&none);
    }
    info_list masks(user, bot, "NSMSG_HANDLEINFO_MASKS");
    for (account_text m : acct->masks())
        masks.add(m);
    masks.finish(&none);
    info_list channels(user, bot, "NSMSG_HANDLEINFO_CHANNELS");
    if (chan_ops.entries)
        for (const account_channel_entry& e : chan_ops.entries(acct))
            channels.add((e.suspended ? "-" : "") + std::to_string(e.access) + ":" + e.channel, e.channel.size());
    channels.finish(&none);
    info_list current(user, bot, "NSMSG_HANDLEINFO_CURRENT");
    for (const irc_user* u = acct->users; u; u = u->next_authed)
        current.add(u->nick());
    // A null none_text means no line at all when the account has no authed users.
    current.finish(nullptr);
    return 1;
}

} // namespace

std::string email_shown(irc_user* viewer, const account* acct)
{
    // The full address is shown only to viewers at email_visible_level; everyone else learns just
    // whether one is set.
    if (acct->email_addr().empty())
        return "Not set.";
    if (oper_has_access(viewer, nickserv_bot(), ns_conf().email_visible_level, true))
        return acct->email_addr();
    return "Set.";
}

void nickserv_register_info_commands(modcmd_module* module)
{
    register_message_table(msgtab);
    modcmd_add_command(module, "accountinfo", cmd_accountinfo, 1, 0);
    modcmd_add_command(module, "userinfo", cmd_userinfo, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "vacation", cmd_vacation, 1, MODCMD_REQUIRE_AUTHED);
    modcmd_add_command(module, "status", cmd_status, 1, 0);
}
