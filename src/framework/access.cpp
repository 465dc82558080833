/*
 * Holds the installed account, channel and operation providers and answers access questions
 * through them. Each query falls back to an empty result when its provider or operation is not
 * set. Providers are copied in by the set_ functions and kept at file scope, so calls made before
 * installation see null or default results. The file also parses access level names and numbers,
 * checks operator access, and rebuilds an account's mask list.
 */
#include "framework/access.h"

#include "framework/accounts.h"

#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"

namespace {
account_provider accounts;
channel_provider channels;
account_operations account_ops;
account_channel_operations account_channel_ops;
staff_notice_func staff_notice = nullptr;
} // namespace

void set_account_operations(const account_operations& ops) { account_ops = ops; }
const account_operations& get_account_operations() { return account_ops; }

account* get_account(std::string_view name)
{
    return account_ops.get_account ? account_ops.get_account(name) : nullptr;
}

// out must hold at least names.size() entries. Without a batch operation, each name is looked up
// on its own.
void get_accounts(std::span<const std::string_view> names, std::span<account*> out)
{
    if (account_ops.get_accounts) {
        account_ops.get_accounts(names, out);
        return;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        out[i] = get_account(names[i]);
}

nick_info get_nick_info(std::string_view nick)
{
    return account_ops.get_nick_info ? account_ops.get_nick_info(nick) : nick_info{};
}

void set_account_channel_operations(const account_channel_operations& ops) { account_channel_ops = ops; }
const account_channel_operations& get_account_channel_operations() { return account_channel_ops; }

void set_staff_notice(staff_notice_func fn) { staff_notice = fn; }
staff_notice_func get_staff_notice() { return staff_notice; }

account_hooks& get_account_hooks()
{
    // Created on the first call and shared by every caller.
    static account_hooks hooks;
    return hooks;
}

void account_hooks_clear()
{
    account_hooks& h = get_account_hooks();
    h.auth.clear();
    h.unregister.clear();
    h.rename.clear();
    h.password_failure.clear();
    h.allowauth.clear();
    h.merge.clear();
}

void set_account_provider(const account_provider& p) { accounts = p; }
void set_channel_provider(const channel_provider& p) { channels = p; }
const account_provider& get_account_provider() { return accounts; }
const channel_provider& get_channel_provider() { return channels; }

bool user_account(irc_user* user, access_account* out)
{
    // False for a null user or when no account provider is installed; otherwise the provider
    // decides and fills out.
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
    // Digits are read up to the first non-digit, so "300x" gives 300. Reading stops once the value
    // passes 65535, so it cannot overflow: "70000" gives 70000, which any max below it turns into
    // 0.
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
        // Names are compared with fold_equal. An unknown name, or text starting with any other
        // character, leaves level at 0.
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
    // The helping flag counts as operator status only for level 0 checks.
    bool oper = is_oper(user) || (level == 0 && (acct.flags & ACCOUNT_FLAG_HELPING));
    if (oper && (acct.flags & ACCOUNT_FLAG_OPER_SUSPENDED)) {
        if (!quiet)
            message_user(user, bot, "MSG_OPER_SUSPENDED");
        return false;
    }
    // A non-operator, or an operator below level, is refused with the same message.
    if (oper && acct.opserv_level >= level)
        return true;
    if (!quiet)
        message_user(user, bot, "NSMSG_NO_ACCESS");
    return false;
}

account_id_key account::id_key() const
{
    account_id_key key;
    base64_encode_number(key.text, id, ACCOUNT_ID_KEY_LEN);
    return key;
}

void account::set_masks(const string_list& list)
{
    std::vector<std::string_view> views(list.begin(), list.end());
    texts.set_masks(views);
}

void account::add_mask(std::string_view mask)
{
    // Each edit rebuilds the whole list: the current masks plus the new one go to set_masks.
    std::vector<std::string_view> views(texts.masks().begin(), texts.masks().end());
    views.push_back(mask);
    texts.set_masks(views);
}

void account::remove_mask(std::size_t index)
{
    std::vector<std::string_view> views(texts.masks().begin(), texts.masks().end());
    // An index past the end leaves the list unchanged, though it is still set again.
    if (index < views.size())
        views.erase(views.begin() + static_cast<std::ptrdiff_t>(index));
    texts.set_masks(views);
}
