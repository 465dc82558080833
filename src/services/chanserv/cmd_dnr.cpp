// The do-not-register list: "noregister" (list, search, add),
// "allowregister" (remove) and the listing of matching entries.
#include <ctime>

#include "core/config.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "services/chanserv/chanserv.h"

namespace {

// Cap on entries show_dnrs prints; the rest are only counted.
constexpr unsigned MAX_DNRS_SHOWN = 10;

// Local date as year, month and day; strftime returns 0 when the text does not fit the buffer,
// which gives an empty string.
std::string set_date(std::time_t when)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y %b %d", &tm);
    return std::string(buf, n);
}

// An entry without a set time shows no age or date. The full listing passes as_interval to show
// elapsed time, and searches show the date.
void show_one(irc_user* user, irc_user* bot, const dnr_entry& d, bool as_interval)
{
    if (!d.set)
        message_user(user, bot, "CSMSG_DNR_INFO", {d.name, d.setter, d.reason});
    else if (as_interval)
        message_user(user, bot, "CSMSG_DNR_INFO_SET",
                     {d.name, format_interval(current_time - d.set, user->account), d.setter, d.reason});
    else
        message_user(user, bot, "CSMSG_DNR_INFO_SET", {d.name, set_date(d.set), d.setter, d.reason});
}

// With no argument, every entry from the account, plain and mask lists is shown with no cap. A
// leading '*' marks an account entry. Two words search, and more words add an entry whose reason
// is argv[2] onward, but only for an existing account.
int cmd_noregister(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    auto& st = cs_state();
    if (argc < 2) {
        message_user(user, bot, "CSMSG_DNR_SEARCH_RESULTS");
        unsigned count = 0;
        for (const dict<dnr_entry>* d : {&st.account_dnrs, &st.plain_dnrs, &st.mask_dnrs})
            for (const auto& n : *d) {
                show_one(user, bot, n.data, true);
                ++count;
            }
        if (count)
            message_user(user, bot, "MSG_MATCH_COUNT", {count});
        else
            message_user(user, bot, "MSG_NO_MATCHES");
        return 1;
    }
    std::string_view target = argv[1];
    bool account_entry = !target.empty() && target[0] == '*';
    if (!account_entry && !channel_name_is_valid(target)) {
        message_user(user, bot, "CSMSG_NOT_DNR", {target});
        return 0;
    }
    if (argc == 2) {
        message_user(user, bot, "CSMSG_DNR_SEARCH_RESULTS");
        unsigned shown = account_entry ? show_dnrs(user, bot, std::nullopt, target.substr(1))
                                       : show_dnrs(user, bot, target, std::nullopt);
        if (!shown)
            message_user(user, bot, "MSG_NO_MATCHES");
        return 1;
    }
    if (account_entry && !get_account(target.substr(1))) {
        message_user(user, bot, "MSG_HANDLE_UNKNOWN", {target.substr(1)});
        return 0;
    }
    std::string reason = join_words(std::span<const std::string_view>(argv + 2, argc - 2));
    std::string setter = user->account ? user->account->name() : std::string(user->nick());
    add_dnr(target, setter, reason);
    message_user(user, bot, "CSMSG_NOREGISTER_CHANNEL", {target});
    return 1;
}

int cmd_allowregister(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    auto& st = cs_state();
    std::string_view name = argv[1];
    bool removed = false;
    // The account list is used only for a '*' name it contains; any other name, including a '*'
    // name missing there, is tried as a plain entry and then a mask entry.
    if (!name.empty() && name[0] == '*' && st.account_dnrs.contains(name.substr(1)))
        removed = st.account_dnrs.remove(name.substr(1));
    else if (st.plain_dnrs.contains(name))
        removed = st.plain_dnrs.remove(name);
    else if (st.mask_dnrs.contains(name))
        removed = st.mask_dnrs.remove(name);
    message_user(user, bot, removed ? "CSMSG_DNR_REMOVED" : "CSMSG_NO_SUCH_DNR", {name});
    return removed ? 1 : 0;
}

} // namespace

// Account entries match exactly, and a channel name matches its plain entry exactly plus any mask
// entry it globs. Only the first MAX_DNRS_SHOWN are printed, and the surplus count is reported.
unsigned show_dnrs(irc_user* user, irc_user* bot, std::optional<std::string_view> channel_name,
                   std::optional<std::string_view> account_name)
{
    auto& st = cs_state();
    std::vector<const dnr_entry*> found;
    if (account_name)
        if (const dnr_entry* d = st.account_dnrs.find(*account_name))
            found.push_back(d);
    if (channel_name) {
        if (const dnr_entry* d = st.plain_dnrs.find(*channel_name))
            found.push_back(d);
        for (const auto& n : st.mask_dnrs)
            if (glob_match(*channel_name, n.data.name))
                found.push_back(&n.data);
    }
    unsigned shown = 0;
    for (const dnr_entry* d : found) {
        if (shown == MAX_DNRS_SHOWN)
            break;
        show_one(user, bot, *d, false);
        ++shown;
    }
    if (found.size() > shown)
        message_user(user, bot, "CSMSG_MORE_DNRS", {int(found.size() - shown)});
    return shown;
}

void chanserv_register_dnr_commands(modcmd_module* module)
{
    modcmd_add_command(module, "noregister", cmd_noregister, 1, MODCMD_REQUIRE_AUTHED | MODCMD_REQUIRE_HELPING);
    // allowregister takes its permissions from noregister through the template.
    modcmd_add_command(module, "allowregister", cmd_allowregister, 2, 0, {{"template", "noregister"}});
}
