// Account settings: SET (a user's own account) and OSET (staff, on any
// account they outrank), the table of setting handlers by name, and each
// handler with its limits and its display line.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/nickserv/nickserv.h"
#include "services/nickserv/password.h"

namespace {

const message_entry msgtab[] = {
    {"NSMSG_SETTING_LIST", "$b$N account settings:$b"},
    {"NSMSG_INVALID_OPTION", "$b%s$b is an invalid account setting."},
    {"NSMSG_SET_INFO", "$bINFO:         $b%s"},
    {"NSMSG_SET_WIDTH", "$bWIDTH:        $b%d"},
    {"NSMSG_SET_TABLEWIDTH", "$bTABLEWIDTH:   $b%d"},
    {"NSMSG_SET_COLOR", "$bCOLOR:        $b%s"},
    {"NSMSG_SET_PRIVMSG", "$bPRIVMSG:      $b%s"},
    {"NSMSG_SET_STYLE", "$bSTYLE:        $b%s"},
    {"NSMSG_SET_PASSWORD", "$bPASSWORD:     $b%s"},
    {"NSMSG_SET_FLAGS", "$bFLAGS:        $b%s"},
    {"NSMSG_SET_LEVEL", "$bLEVEL:        $b%d"},
    {"NSMSG_SET_EPITHET", "$bEPITHET:      $b%s"},
    {"NSMSG_SET_TITLE", "$bTITLE:        $b%s"},
    {"NSMSG_SET_FAKEHOST", "$bFAKEHOST:    $b%s"},
    {"NSMSG_SET_ANNOUNCEMENTS", "$bANNOUNCEMENTS: $b%s"},
    {"NSMSG_SET_MAXLOGINS", "$bMAXLOGINS:    $b%d"},
    {"NSMSG_SET_LANGUAGE", "$bLANGUAGE:     $b%s"},
    {"NSMSG_SET_EMAIL", "$bEMAIL:        $b%s"},
    {"NSMSG_USE_CMD_PASS", "Please use the PASS command to change your password."},
    {"NSMSG_INVALID_FLAG", "$b%c$b is not a valid $N account flag."},
    {"NSMSG_FLAG_PRIVILEGED", "You have insufficient access to set flag %c."},
    {"NSMSG_RUVUZO_LEVEL_BAD", "You may not promote another oper above your level."},
    {"NSMSG_TITLE_INVALID", "Titles cannot contain any dots; please choose another."},
    {"NSMSG_TITLE_TRUNCATED",
     "That title combined with the user's account name would result in a truncated host; please choose a shorter title."},
    {"NSMSG_FAKEHOST_INVALID", "Fake hosts must be shorter than %d characters and cannot start with a dot."},
    {"NSMSG_INVALID_ANNOUNCE", "$b%s$b is an invalid announcements value."},
    {"NSMSG_BAD_MAX_LOGINS", "MaxLogins must be at most %d."},
    {"NSMSG_LANGUAGE_NOT_FOUND", "Language $b%s$b is not supported; $b%s$b was the closest available match."},
};

// The helpers list in set_flags follows this union: an account joins or leaves it only when it
// gains its first or loses its last helper flag, so swapping one helper kind for the other leaves
// the list alone.
constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;
// set_width_field clamps any nonzero width into this range and keeps 0 as it is: 30 becomes 40,
// 500 becomes 450.
constexpr unsigned WIDTH_MIN = 40, WIDTH_MAX = 450;
// Limit for a plain fake host and for the whole host a title produces (account name, title and
// suffix with their dots).
constexpr std::size_t HOST_MAX = 63;

// A setting handler: argv[0] is the option name as typed, the words after
// it the value; argc 1 (or 0 from a listing) only shows the value.
// override is set only by OSET.
using setting_func = int (*)(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv);

// Option name to handler, rebuilt by nickserv_register_setting_commands; only the handlers whose
// features are configured are in it, so lookups of EMAIL, TITLE or FAKEHOST fail when those are
// off.
dict<setting_func> settings;

irc_user* bot() { return nickserv_bot(); }

// A word of the acting user's language (MSG_ON, MSG_OFF, MSG_NONE).
std::string word(irc_user* user, std::string_view key)
{
    // A user without an account passes nullptr as the language; a key with no message gives an
    // empty string instead of a null pointer.
    const std::string* s = language_message(user->account ? user->account->lang : nullptr, key);
    return s ? *s : std::string();
}

// "on" and "enabled" match in any case, "1" exactly; a value that is neither on nor off is left
// for the caller to refuse.
bool is_on(std::string_view v) { return fold_equal(v, "on") || v == "1" || fold_equal(v, "enabled"); }
bool is_off(std::string_view v) { return fold_equal(v, "off") || v == "0" || fold_equal(v, "disabled"); }

// An unsigned number in automatic base; what does not parse reads as 0.
unsigned long number(std::string_view v)
{
    // Base 0 lets strtoul read "0x1F" as 31 and "010" as 8; "abc" gives 0.
    return std::strtoul(std::string(v).c_str(), nullptr, 0);
}

std::string rest_of(unsigned argc, std::string_view* argv)
{
    // Callers pass argc > 1, so at least one word follows the name; all of them are joined, so a
    // value may hold spaces.
    return join_words(std::span<const std::string_view>(argv + 1, argc - 1));
}

int privileged(irc_user* user, std::string_view* argv)
{
    message_user(user, bot(), "MSG_SETTING_PRIVILEGED", {argv[0]});
    return 0;
}

// Returns 0 as a failure, so the staff-only settings refuse SET with a message naming the option
// as typed.
int set_info(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    // "*" as the first word clears the line; otherwise every word after the option name is kept.
    // An empty line is shown as the language's MSG_NONE.
    if (argc > 1)
        acct->set_infoline(argv[1] == "*" ? std::string() : rest_of(argc, argv));
    message_user(user, bot(), "NSMSG_SET_INFO", {acct->infoline().empty() ? std::string_view(word(user, "MSG_NONE")) : std::string_view(acct->infoline())});
    return 1;
}

// Shared by WIDTH and TABLEWIDTH. The clamp runs even when only showing, so a stored value outside
// the range is corrected on any display.
int set_width_field(irc_user* user, std::uint16_t& field, std::string_view key, unsigned argc, std::string_view* argv)
{
    if (argc > 1)
        field = static_cast<std::uint16_t>(number(argv[1]));
    if (field && field < WIDTH_MIN)
        field = WIDTH_MIN;
    else if (field > WIDTH_MAX)
        field = WIDTH_MAX;
    message_user(user, bot(), key, {int(field)});
    return 1;
}

int set_width(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    return set_width_field(user, acct->screen_width, "NSMSG_SET_WIDTH", argc, argv);
}

int set_tablewidth(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    return set_width_field(user, acct->table_width, "NSMSG_SET_TABLEWIDTH", argc, argv);
}

// Turns one bit of the account flags on or off; a value that is neither on nor off returns 0
// without touching the flags or showing the setting.
int set_flag_switch(irc_user* user, account* acct, std::uint16_t bit, std::string_view key, unsigned argc,
                    std::string_view* argv)
{
    if (argc > 1) {
        if (is_on(argv[1])) {
            acct->flags |= bit;
        } else if (is_off(argv[1])) {
            acct->flags &= ~bit;
        } else {
            message_user(user, bot(), "MSG_INVALID_BINARY", {argv[1]});
            return 0;
        }
    }
    message_user(user, bot(), key, {word(user, (acct->flags & bit) ? "MSG_ON" : "MSG_OFF")});
    return 1;
}

int set_color(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    return set_flag_switch(user, acct, ACCOUNT_FLAG_USE_COLOR, "NSMSG_SET_COLOR", argc, argv);
}

int set_privmsg(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    return set_flag_switch(user, acct, ACCOUNT_FLAG_USE_PRIVMSG, "NSMSG_SET_PRIVMSG", argc, argv);
}

int set_style(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    // An unknown style name is ignored without a message and the current style is shown; any
    // stored style other than 'd' shows as Zoot.
    if (argc > 1) {
        if (fold_equal(argv[1], "Zoot"))
            acct->user_style = 'Z';
        else if (fold_equal(argv[1], "def"))
            acct->user_style = 'd';
    }
    message_user(user, bot(), "NSMSG_SET_STYLE", {acct->user_style == 'd' ? "def" : "Zoot"});
    return 1;
}

int set_password(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    // Only OSET may set a password this way; SET users are sent to the PASS command.
    if (!override) {
        message_user(user, bot(), "NSMSG_USE_CMD_PASS");
        return 0;
    }
    if (argc > 1) {
        // Hashing is slow: it runs on the worker pool, and the account (if
        // it still exists then) takes the result.
        std::string name = acct->name();
        // The callback keeps the name and id, not the account pointer: by the time the hash is
        // ready the account may be gone, or the name may belong to a new account, which the id
        // comparison rejects.
        std::uint64_t id = acct->id;
        bool queued = hash_password_async(nickserv_user_key(user), std::string(argv[1]), [name, id](std::string hash) {
            account* now = ns_get_account(name);
            if (!now || now->id != id)
                return;
            // An empty hash means hashing failed; the staff member has already been answered, so
            // the failure shows only in the log.
            if (hash.empty())
                log_module(NS_LOG, LOG_ERROR, "Could not hash the new password of account %s.", name.c_str());
            else
                now->set_password(hash);
        });
        // When the request cannot be queued nothing changes and the staff member is told of an
        // internal failure.
        if (!queued) {
            message_user(user, bot(), "MSG_INTERNAL_FAILURE");
            return 0;
        }
    }
    // The display never shows the password, only "***".
    message_user(user, bot(), "NSMSG_SET_PASSWORD", {"***"});
    return 1;
}

// Position of a single bit among the low ten, used to index flag_levels: 0x8 gives 3; any other
// value gives -1.
int flag_index(std::uint64_t bit)
{
    for (int i = 0; i < 10; ++i)
        if (bit == (std::uint64_t(1) << i))
            return i;
    return -1;
}

void show_flags(irc_user* user, const account* acct)
{
    message_user(user, bot(), "NSMSG_SET_FLAGS",
                 {acct->flags ? account_flag_letters(acct->flags) : word(user, "MSG_NONE")});
}

// Parses a string like "+ab-c": the sign starts as adding and holds until the next sign, and a
// later mention of a letter wins, so "+a-a" removes a. Nothing is stored until the loop ends, so
// an unknown letter or a flag above the actor's level leaves all flags unchanged.
int set_flags(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    if (!override)
        return privileged(user, argv);
    if (argc > 1) {
        // An actor without an account counts as level 0.
        unsigned level = user->account ? user->account->ruvuzo_level : 0;
        std::uint16_t added = 0, removed = 0;
        bool adding = true;
        for (char c : argv[1]) {
            if (c == '+' || c == '-') {
                adding = c == '+';
                continue;
            }
            std::uint64_t bit = account_flag_bit(c);
            if (!bit) {
                message_user(user, bot(), "NSMSG_INVALID_FLAG", {c});
                show_flags(user, acct);
                return 1;
            }
            // Each flag needs the configured level for its bit position, compared with the actor's
            // level.
            if (level < ns_conf().flag_levels[flag_index(bit)]) {
                message_user(user, bot(), "NSMSG_FLAG_PRIVILEGED", {c});
                show_flags(user, acct);
                return 1;
            }
            if (adding) {
                added |= bit;
                removed &= ~bit;
            } else {
                removed |= bit;
                added &= ~bit;
            }
        }
        std::uint16_t old = acct->flags;
        // Example: old 0101, added 0010, removed 0001 give (0101|0010)&~0001 = 0110.
        std::uint16_t flags = (old | added) & ~removed;
        // HELPING on an account that is only a support helper stays only if one of its logged-in
        // users is in a support channel; when the hook is not set, no user counts as in one.
        if ((flags & ACCOUNT_FLAG_SUPPORT_HELPER) && (flags & ACCOUNT_FLAG_HELPING)
            && !(flags & ACCOUNT_FLAG_NETWORK_HELPER)) {
            bool in_support = false;
            const auto& ops = get_account_channel_operations();
            for (irc_user* u = acct->users; u && !in_support; u = u->next_authed)
                in_support = ops.in_support_channel && ops.in_support_channel(u);
            if (!in_support)
                flags &= ~ACCOUNT_FLAG_HELPING;
        }
        acct->flags = flags;
        auto& helpers = ns_state().helpers;
        // The helpers list changes only on these transitions, so users are added once when any
        // helper flag appears and removed when the last one goes.
        if (!(old & HELPER_FLAGS) && (flags & HELPER_FLAGS)) {
            for (irc_user* u = acct->users; u; u = u->next_authed)
                helpers.push_back(u);
        } else if ((old & HELPER_FLAGS) && !(flags & HELPER_FLAGS)) {
            for (irc_user* u = acct->users; u; u = u->next_authed)
                std::erase(helpers, u);
        }
    }
    show_flags(user, acct);
    return 1;
}

// Lets set_level tell a refusal (return 0, no display) from a no-op (display, return 0) and a
// change.
enum class level_change { changed, same, refused };

// Checks in order: the actor is logged in; the actor is an oper, or modoper_level is 0 and the
// actor is helping; not oper-suspended; the actor's level is at least modoper_level; the target is
// below the actor; the new level is below the actor; the target is not the actor. An equal level
// passes only at 1000 and above: an actor at 900 may move an 800 target to at most 899, while a
// 1000 actor may set another 1000 account to 1000.
level_change set_oper_level(irc_user* user, account* target, unsigned level)
{
    const nickserv_settings& conf = ns_conf();
    account* actor = user->account;
    if (!actor) {
        message_user(user, bot(), "MSG_AUTHENTICATE");
        return level_change::refused;
    }
    if (!is_oper(user) && !(conf.modoper_level == 0 && (actor->flags & ACCOUNT_FLAG_HELPING))) {
        message_user(user, bot(), "NSMSG_NO_ACCESS");
        return level_change::refused;
    }
    if (actor->flags & ACCOUNT_FLAG_OPER_SUSPENDED) {
        message_user(user, bot(), "MSG_OPER_SUSPENDED");
        return level_change::refused;
    }
    unsigned mine = actor->ruvuzo_level;
    if (mine < conf.modoper_level) {
        message_user(user, bot(), "NSMSG_NO_ACCESS");
        return level_change::refused;
    }
    if (target->ruvuzo_level > mine || (target->ruvuzo_level == mine && mine < 1000)) {
        message_user(user, bot(), "MSG_USER_OUTRANKED", {target->name()});
        return level_change::refused;
    }
    if (level > mine || (level == mine && mine < 1000)) {
        message_user(user, bot(), "NSMSG_RUVUZO_LEVEL_BAD");
        return level_change::refused;
    }
    if (target == actor) {
        message_user(user, bot(), "MSG_STUPID_ACCESS_CHANGE");
        return level_change::refused;
    }
    // An unchanged level is neither logged nor written.
    if (level == target->ruvuzo_level)
        return level_change::same;
    log_module(NS_LOG, LOG_INFO, "Account %s setting oper level for account %s to %u (from %u).", actor->name().c_str(),
               target->name().c_str(), level, unsigned(target->ruvuzo_level));
    target->ruvuzo_level = static_cast<std::uint16_t>(level);
    return level_change::changed;
}

int set_level(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    if (!override)
        return privileged(user, argv);
    int result = 1;
    if (argc > 1) {
        // Levels are 16-bit; anything larger cannot be given.
        unsigned long wanted = number(argv[1]);
        // Values over 0xFFFF become 0xFFFF, so the cast in set_oper_level cannot wrap: 70000
        // becomes 65535.
        level_change r = set_oper_level(user, acct, wanted > 0xFFFF ? 0xFFFFu : unsigned(wanted));
        if (r == level_change::refused)
            return 0;
        // Returns 0 when the level was already that value, though the level is still shown.
        result = r == level_change::changed;
    }
    message_user(user, bot(), "NSMSG_SET_LEVEL", {int(acct->ruvuzo_level)});
    return result;
}

int set_epithet(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    if (!override)
        return privileged(user, argv);
    // Without set_epithet_level the new value is dropped and the current epithet is shown, still
    // returning 1.
    if (argc > 1 && oper_has_access(user, bot(), ns_conf().set_epithet_level, false))
        acct->set_epithet(argv[1] == "*" ? std::string() : rest_of(argc, argv));
    message_user(user, bot(), "NSMSG_SET_EPITHET", {acct->epithet().empty() ? std::string_view(word(user, "MSG_NONE")) : std::string_view(acct->epithet())});
    return 1;
}

// The host a title gives: account name, title and suffix joined by dots.
std::string title_host(const account* acct, std::string_view title)
{
    // Example: account "ab", title "x", suffix "y.z" give "ab.x.y.z".
    return std::string(acct->name()) + "." + std::string(title) + "." + ns_conf().titlehost_suffix;
}

void give_users_host(account* acct, std::string_view host)
{
    // Only the users logged in to the account now receive the host.
    for (irc_user* u = acct->users; u; u = u->next_authed)
        set_fake_host(u, host, true);
}

void show_title(irc_user* user, const account* acct)
{
    // A title is stored as the fake host with a leading dot; set_fakehost refuses hosts that start
    // with a dot, so the dot tells a title from a plain fake host.
    bool titled = !acct->fakehost().empty() && acct->fakehost()[0] == '.';
    message_user(user, bot(), "NSMSG_SET_TITLE", {titled ? std::string(acct->fakehost().substr(1)) : word(user, "MSG_NONE")});
}

int set_title(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    if (!override)
        return privileged(user, argv);
    if (argc < 2) {
        show_title(user, acct);
        return 1;
    }
    if (!oper_has_access(user, bot(), ns_conf().set_title_level, false)) {
        show_title(user, acct);
        return 1;
    }
    std::string_view title = argv[1];
    // Checked before "*", which has no dot and so reaches the clearing branch.
    if (title.find('.') != std::string_view::npos) {
        message_user(user, bot(), "NSMSG_TITLE_INVALID");
        return 0;
    }
    if (title == "*") {
        acct->set_fakehost({});
    } else {
        // The limit applies to the whole generated host: with a 10-character name and a
        // 20-character suffix, the two joining dots leave at most 31 characters for the title.
        if (title_host(acct, title).size() > HOST_MAX) {
            message_user(user, bot(), "NSMSG_TITLE_TRUNCATED");
            return 0;
        }
        acct->set_fakehost("." + std::string(title));
        give_users_host(acct, title_host(acct, title));
    }
    // Shows the title as typed, not the generated host.
    message_user(user, bot(), "NSMSG_SET_TITLE", {title});
    return 1;
}

int set_fakehost(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    if (!override)
        return privileged(user, argv);
    // A stored title is shown as the full host it produces.
    auto show = [&] {
        std::string shown;
        if (acct->fakehost().empty())
            shown = word(user, "MSG_NONE");
        else if (acct->fakehost()[0] == '.')
            shown = title_host(acct, std::string_view(acct->fakehost()).substr(1));
        else
            shown = acct->fakehost();
        message_user(user, bot(), "NSMSG_SET_FAKEHOST", {shown});
    };
    if (argc < 2 || !oper_has_access(user, bot(), ns_conf().set_fakehost_level, false)) {
        show();
        return 1;
    }
    std::string_view host = argv[1];
    // "*" passes these checks and so reaches the clearing branch below.
    if (host.empty() || host.size() > HOST_MAX || host[0] == '.') {
        message_user(user, bot(), "NSMSG_FAKEHOST_INVALID", {int(HOST_MAX)});
        return 0;
    }
    if (host == "*") {
        acct->set_fakehost({});
        message_user(user, bot(), "NSMSG_SET_FAKEHOST", {word(user, "MSG_NONE")});
        return 1;
    }
    acct->set_fakehost(host);
    give_users_host(acct, host);
    message_user(user, bot(), "NSMSG_SET_FAKEHOST", {host});
    return 1;
}

// Stores 'y', 'n' or '?'; "?" and "default" (any case) both choose '?', which is shown as the
// literal word "default", and any other stored value as "unknown".
int set_announcements(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    if (argc > 1) {
        std::string_view v = argv[1];
        if (is_on(v))
            acct->announcements = 'y';
        else if (is_off(v))
            acct->announcements = 'n';
        else if (v == "?" || fold_equal(v, "default"))
            acct->announcements = '?';
        else {
            message_user(user, bot(), "NSMSG_INVALID_ANNOUNCE", {v});
            return 0;
        }
    }
    std::string shown;
    switch (acct->announcements) {
    case 'y': shown = word(user, "MSG_ON"); break;
    case 'n': shown = word(user, "MSG_OFF"); break;
    case '?': shown = "default"; break;
    default: shown = "unknown"; break;
    }
    message_user(user, bot(), "NSMSG_SET_ANNOUNCEMENTS", {shown});
    return 1;
}

int set_maxlogins(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    if (argc > 1) {
        // The hard limit binds SET only; OSET may store a larger value.
        auto value = static_cast<std::uint8_t>(number(argv[1]));
        if (!override && value > ns_conf().hard_maxlogins) {
            message_user(user, bot(), "NSMSG_BAD_MAX_LOGINS", {int(ns_conf().hard_maxlogins)});
            return 0;
        }
        acct->maxlogins = value;
    }
    message_user(user, bot(), "NSMSG_SET_MAXLOGINS",
                 {int(acct->maxlogins ? acct->maxlogins : ns_conf().default_maxlogins)});
    return 1;
}

int set_language(irc_user* user, account* acct, bool, unsigned argc, std::string_view* argv)
{
    if (argc > 1) {
        // The match found is applied even when its name differs from the request; the user is only
        // told which language was used.
        language* lang = language_lookup(argv[1]);
        if (!fold_equal(lang->name, argv[1]))
            message_user(user, bot(), "NSMSG_LANGUAGE_NOT_FOUND", {argv[1], lang->name});
        // The default language is stored as nullptr, so the account follows the default rather
        // than a fixed copy of it.
        acct->lang = lang == default_language() ? nullptr : lang;
    }
    message_user(user, bot(), "NSMSG_SET_LANGUAGE", {acct->lang ? acct->lang->name : default_language()->name});
    return 1;
}

int set_email(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    // By its holder the change waits for the mailed cookie; by staff it is
    // made at once.
    if (argc > 1 && !nickserv_change_email(user, acct, argv[1], override))
        return 0;
    message_user(user, bot(), "NSMSG_SET_EMAIL", {email_shown(user, acct)});
    return 1;
}

struct setting_name {
    const char* name;
    setting_func func;
};

// PASS and PASSWORD, and ACCESS and LEVEL, are two names for one handler each.
const setting_name all_settings[] = {
    {"INFO", set_info},
    {"WIDTH", set_width},
    {"TABLEWIDTH", set_tablewidth},
    {"COLOR", set_color},
    {"PRIVMSG", set_privmsg},
    {"STYLE", set_style},
    {"PASS", set_password},
    {"PASSWORD", set_password},
    {"FLAGS", set_flags},
    {"ACCESS", set_level},
    {"LEVEL", set_level},
    {"EPITHET", set_epithet},
    {"ANNOUNCEMENTS", set_announcements},
    {"MAXLOGINS", set_maxlogins},
    {"LANGUAGE", set_language},
};

// Registered only when a title host suffix is configured, since both handlers build or show hosts
// from it.
const setting_name title_settings[] = {
    {"TITLE", set_title},
    {"FAKEHOST", set_fakehost},
};

// Order of the SET and OSET listings; staff-only settings are left out, and names not registered
// (EMAIL with mail off) are skipped by the lookup.
const char* const listing[] = {"INFO",  "WIDTH",         "TABLEWIDTH", "COLOR",    "PRIVMSG",
                               "STYLE", "EMAIL", "ANNOUNCEMENTS", "MAXLOGINS", "LANGUAGE"};

void list_settings(irc_user* user, account* acct)
{
    message_user(user, bot(), "NSMSG_SETTING_LIST");
    for (const char* name : listing) {
        if (setting_func* fn = settings.find(name)) {
            // argc 0 makes every handler only show its value; the name stays in argv[0] for any
            // message that quotes it.
            std::string_view argv[1] = {name};
            (*fn)(user, acct, false, 0, argv);
        }
    }
}

bool is_password_setting(std::string_view name)
{
    return fold_equal(name, "PASS") || fold_equal(name, "PASSWORD");
}

int run_setting(irc_user* user, account* acct, bool override, unsigned argc, std::string_view* argv)
{
    setting_func* fn = settings.find(argv[0]);
    if (!fn) {
        message_user(user, bot(), "NSMSG_INVALID_OPTION", {argv[0]});
        return 0;
    }
    // The words after the name are masked only after the handler has used them.
    int ok = (*fn)(user, acct, override, argc, argv);
    // A password never reaches the audit log.
    if (*fn == set_password)
        for (unsigned i = 1; i < argc; ++i)
            modcmd_mask_word(argv[i]);
    return ok;
}

int cmd_set(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    // SET needs a logged-in user (the command requires it), so user->account is the account to
    // show or change.
    if (argc < 2) {
        list_settings(user, user->account);
        return 1;
    }
    // Shifting argv by one makes the option name argv[0], as handlers expect.
    return run_setting(user, user->account, false, argc - 1, argv + 1);
}

int cmd_oset(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    if (argc < 2)
        return nickserv_missing_params(user, cmd);
    // argv[1] names the target account; a null result ends the command with 0, and the option then
    // sits at argv[2].
    account* acct = account_for_staff_action(user, argv[1]);
    if (!acct)
        return 0;
    if (argc < 3) {
        list_settings(user, acct);
        return 1;
    }
    return run_setting(user, acct, true, argc - 2, argv + 2);
}

} // namespace

void nickserv_register_setting_commands(modcmd_module* module)
{
    // The table is cleared first so that only the settings enabled by the current configuration
    // are in it.
    register_message_table(msgtab);
    settings.clear();
    for (const setting_name& s : all_settings)
        settings.insert(std::string(s.name), s.func);
    if (email_enabled())
        settings.insert(std::string("EMAIL"), set_email);
    if (!ns_conf().titlehost_suffix.empty())
        for (const setting_name& s : title_settings)
            settings.insert(std::string(s.name), s.func);
    // The secret words, for the traffic log: whatever follows the PASSWORD
    // setting's name.
    if (modcmd_command* c = modcmd_add_command(module, "set", cmd_set, 1, MODCMD_REQUIRE_AUTHED))
        c->secret_words = [](unsigned argc, const std::string_view* argv) {
            // For SET the option name is argv[1], so "set password abc" marks the words from index
            // 2 as secret; 0 marks none.
            return argc > 1 && is_password_setting(argv[1]) ? modcmd_secret_from(2) : 0;
        };
    // OSET is bound with the +helping flag requirement on top of being logged in.
    if (modcmd_command* c = modcmd_add_command(module, "oset", cmd_oset, 1, MODCMD_REQUIRE_AUTHED, {{"flags", "+helping"}}))
        c->secret_words = [](unsigned argc, const std::string_view* argv) {
            // For OSET the account name shifts the option to argv[2], so the secret words start at
            // index 3.
            return argc > 2 && is_password_setting(argv[2]) ? modcmd_secret_from(3) : 0;
        };
}
