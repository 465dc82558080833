#include "framework/access.h"

#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"

namespace {
account_provider accounts;
channel_provider channels;
} // namespace

void set_account_provider(const account_provider& p) { accounts = p; }
void set_channel_provider(const channel_provider& p) { channels = p; }
const account_provider& get_account_provider() { return accounts; }
const channel_provider& get_channel_provider() { return channels; }

bool user_account(irc_user* user, access_account* out)
{
    return user && accounts.user_account && accounts.user_account(user, out);
}

bool channel_registration(irc_channel* channel, access_registration* out)
{
    return channel && channels.registration && channels.registration(channel, out);
}

int access_level_from_name(std::string_view text, int max)
{
    if (text.empty())
        return 0;
    long level = 0;
    if (text[0] >= '0' && text[0] <= '9') {
        for (char c : text) {
            if (c < '0' || c > '9')
                break;
            level = level * 10 + (c - '0');
            if (level > 65535)
                break;
        }
    } else {
        static constexpr struct {
            std::string_view name;
            unsigned level;
        } names[] = {{"peon", UL_PEON}, {"op", UL_OP}, {"master", UL_MASTER},
                     {"coowner", UL_COOWNER}, {"owner", UL_OWNER}, {"helper", UL_HELPER}};
        for (const auto& n : names)
            if (fold_equal(text, n.name)) {
                level = n.level;
                break;
            }
    }
    return level > max ? 0 : int(level);
}

bool oper_has_access(irc_user* user, irc_user* bot, unsigned level, bool quiet)
{
    access_account acct;
    if (!user_account(user, &acct)) {
        if (!quiet)
            message_user(user, bot, "MSG_AUTHENTICATE");
        return false;
    }
    bool oper = is_oper(user) || (level == 0 && (acct.flags & ACCOUNT_FLAG_HELPING));
    if (oper && (acct.flags & ACCOUNT_FLAG_OPER_SUSPENDED)) {
        if (!quiet)
            message_user(user, bot, "MSG_OPER_SUSPENDED");
        return false;
    }
    if (oper && acct.opserv_level >= level)
        return true;
    if (!quiet)
        message_user(user, bot, "NSMSG_NO_ACCESS");
    return false;
}
