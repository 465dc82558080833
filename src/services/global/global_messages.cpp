// The announcement records: the target keywords, the stored list with its
// expiry events, and delivery to users, channels and staff.
#include <array>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "framework/access.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "services/global/global.h"

// Filled by global_init with the "Global" log type.
log_type* GLOBAL_LOG = nullptr;
// Starts on, and conf_reload sets it back to on when the settings node is missing.
bool global_announcements_default = true;

namespace {

// Newest first. A std::list keeps each record's address fixed while others are added or erased;
// the expiry timers and callers hold those pointers.
std::list<global_message> messages;
// Stored and immediate messages draw from this one counter, starting at 0.
unsigned long next_id = 0;

constexpr std::uint64_t HELPER_FLAGS = ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_NETWORK_HELPER;

struct target_keyword {
    const char* word;
    unsigned bits;
};
// The first case-insensitive match wins. "all" means users and channels only, without opers or
// helpers, and "staff" and "privileged" give the same bits.
constexpr std::array<target_keyword, 9> target_keywords = {{
    {"all", GLOBAL_TARGET_USERS | GLOBAL_TARGET_CHANNELS},
    {"users", GLOBAL_TARGET_USERS},
    {"helpers", GLOBAL_TARGET_HELPERS},
    {"opers", GLOBAL_TARGET_OPERS},
    {"staff", GLOBAL_TARGET_STAFF},
    {"privileged", GLOBAL_TARGET_STAFF},
    {"channels", GLOBAL_TARGET_CHANNELS},
    {"announcement", GLOBAL_TARGET_ANNOUNCE},
    {"announce", GLOBAL_TARGET_ANNOUNCE},
}};

// "%I:%M %p, %m/%d/%Y" in local time; the number of seconds for a time the
// calendar cannot hold.
std::string posting_time_text(std::int64_t when)
{
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    char buf[96];
    // A time the calendar cannot convert, or text that does not fit the buffer (strftime returns
    // 0), falls back to the decimal seconds.
    if (localtime_r(&t, &tm)) {
        std::size_t n = std::strftime(buf, sizeof buf, "%I:%M %p, %m/%d/%Y", &tm);
        if (n)
            return std::string(buf, n);
    }
    return std::to_string(when);
}

// Finds the record by address and erases it; a pointer not in the list is ignored. It serves as
// the timer callback and as the last step of global_remove.
void expire_message(void* data)
{
    auto* message = static_cast<global_message*>(data);
    for (auto it = messages.begin(); it != messages.end(); ++it)
        if (&*it == message) {
            messages.erase(it);
            return;
        }
}

// One line to a nick, channel or mask: a message key (in the reader's
// language) or, literal, the text as it stands.
void send_to(std::string_view target, const account* acct, bool literal, std::string_view what, msg_args args)
{
    irc_user* bot = global_bot();
    // Without the service bot nothing is sent.
    if (!bot)
        return;
    // Literal text is passed as the argument of "%s", so any '%' in a message is printed as it
    // stands and never read as a format.
    if (literal)
        vsend_message(target, bot, acct, MSGT_LITERAL, nullptr, "%s", {what});
    else
        vsend_message(target, bot, acct, 0, nullptr, what, args);
}

void deliver(std::string_view target, const account* acct, const global_message& m)
{
    // Sourceless messages skip the header. Immediate notices use the header without a posting
    // time, and stored ones show their formatted posting time.
    if (!(m.flags & GLOBAL_SOURCELESS)) {
        const char* name = global_target_name(m.flags);
        if (m.flags & GLOBAL_IMMEDIATE)
            send_to(target, acct, false, "GMSG_NOTICE_SOURCE", {name, m.from});
        else
            send_to(target, acct, false, "GMSG_MESSAGE_SOURCE", {name, m.from, m.posted_text});
    }
    send_to(target, acct, true, m.text, {});
}

void deliver_to_user(irc_user* user, const global_message& m)
{
    // find_user may give null, and dead users and the network's own local users (such as service
    // bots) get nothing.
    if (!user || user->is_dead || is_local_user(user))
        return;
    deliver(user->nick(), user->account, m);
}

} // namespace

std::int64_t global_message::expires() const
{
    std::int64_t out;
    // A sum that would overflow saturates at INT64_MAX, so a huge duration never expires in
    // practice.
    if (__builtin_add_overflow(posted, duration, &out))
        return INT64_MAX;
    return out;
}

std::optional<unsigned> global_target_bits(std::string_view word)
{
    for (const auto& k : target_keywords)
        if (fold_equal(word, k.word))
            return k.bits;
    return std::nullopt;
}

const char* global_target_name(unsigned flags)
{
    // The first test that matches names the target: users with channels is "all" even when opers
    // are set too. All staff bits are needed for "staff", and zero flags fall through to
    // "channels".
    if ((flags & GLOBAL_TARGET_USERS) && (flags & GLOBAL_TARGET_CHANNELS))
        return "all";
    if ((flags & GLOBAL_TARGET_STAFF) == GLOBAL_TARGET_STAFF)
        return "staff";
    if (flags & GLOBAL_TARGET_ANNOUNCE)
        return "announcement";
    if (flags & GLOBAL_TARGET_OPERS)
        return "opers";
    if (flags & GLOBAL_TARGET_HELPERS)
        return "helpers";
    if (flags & GLOBAL_TARGET_USERS)
        return "users";
    return "channels";
}

std::list<global_message>& global_messages() { return messages; }

global_message global_make(unsigned flags, std::string_view from, std::string_view text)
{
    // A made message is posted now, with an empty posting text and no duration; global_add
    // overrides these for stored ones.
    global_message m;
    m.id = next_id++;
    m.flags = flags;
    m.posted = current_time;
    m.from = from;
    m.text = text;
    return m;
}

global_message* global_add(unsigned flags, std::int64_t posted, std::int64_t duration, std::string_view from,
                           std::string_view text)
{
    global_message m = global_make(flags, from, text);
    m.posted = posted;
    // The posting time is formatted once, when the message is added, and reused on every delivery.
    m.posted_text = posting_time_text(posted);
    // Zero or negative durations mean the message never expires, and no timer is set.
    m.duration = duration > 0 ? duration : 0;
    messages.push_front(std::move(m));
    global_message* stored = &messages.front();
    // An expiry that has already passed is still scheduled; the header counts on the queue running
    // it at once.
    if (stored->duration)
        timeq_schedule(static_cast<std::time_t>(stored->expires()), expire_message, stored);
    return stored;
}

void global_remove(global_message* message)
{
    // Cancels the timer that matches this callback and record at any time. A message without a
    // duration has none, and the cancel finds nothing.
    timeq_cancel(0, expire_message, message, TIMEQ_ANY_TIME);
    expire_message(message);
}

global_message* global_find(unsigned long id)
{
    for (auto& m : messages)
        if (m.id == id)
            return &m;
    return nullptr;
}

void global_clear()
{
    // Each record goes through global_remove, so every pending expiry timer is cancelled before
    // its record is freed.
    while (!messages.empty())
        global_remove(&messages.front());
    next_id = 0;
}

void global_deliver(std::string_view target, const global_message& message)
{
    // Text starting with '$', '#' or '&' is sent as a mask or channel name without a user's
    // account. Anything else is looked up as a nick, and an unknown nick gets nothing.
    if (!target.empty() && target[0] != '$' && target[0] != '#' && target[0] != '&') {
        deliver_to_user(find_user(target), message);
        return;
    }
    deliver(target, nullptr, message);
}

bool global_accepts_announcements(const irc_user* user)
{
    // A user without an account counts as '?', the configured default. 'n' refuses, and any other
    // choice accepts.
    char choice = user->account ? user->account->announcements : '?';
    if (choice == 'n')
        return false;
    if (choice == '?')
        return global_announcements_default;
    return true;
}

bool global_user_is_helper(const irc_user* user)
{
    return user->account && (user->account->flags & HELPER_FLAGS);
}

void global_send(const global_message& message)
{
    // Only channels that channel_registration reports as registered are sent to. Their names are
    // gathered first and delivered after the dictionary walk.
    if (message.flags & GLOBAL_TARGET_CHANNELS) {
        std::vector<std::string> names;
        for (auto& n : channel_dict) {
            access_registration reg;
            if (channel_registration(n.data.get(), &reg))
                names.push_back(n.data->name);
        }
        for (const auto& name : names)
            deliver(name, nullptr, message);
    }
    if (message.flags & GLOBAL_TARGET_USERS)
        deliver("$*", nullptr, message);
    std::vector<irc_user*> to;
    if (message.flags & GLOBAL_TARGET_ANNOUNCE)
        for (irc_user* u : user_dict)
            if (!is_local_user(u) && global_accepts_announcements(u))
                to.push_back(u);
    if (message.flags & GLOBAL_TARGET_OPERS)
        for (irc_user* u : oper_list)
            if (!is_local_user(u))
                to.push_back(u);
    // Helpers come only from the account service's helper_users, when it provides one, and
    // operators are left out of that list.
    if ((message.flags & GLOBAL_TARGET_HELPERS) && get_account_operations().helper_users)
        for (irc_user* u : get_account_operations().helper_users())
            if (!is_oper(u))
                to.push_back(u);
    for (irc_user* u : to)
        deliver_to_user(u, message);
}

// The count includes messages that deliver_to_user then skips for a dead or local user.
unsigned global_deliver_matching(irc_user* user, unsigned bits)
{
    unsigned count = 0;
    for (const auto& m : messages)
        if (m.flags & bits) {
            deliver_to_user(user, m);
            ++count;
        }
    return count;
}
