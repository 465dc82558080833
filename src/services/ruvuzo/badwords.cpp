// Bad words, exempt channels and the closing of bad-word channels.
#include "services/ruvuzo/badwords.h"

#include <string>
#include <vector>

#include "core/config.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/lists.h"
#include "services/ruvuzo/ruvuzo.h"
#include "services/ruvuzo/settings.h"
#include "storage/dict.h"
#include "storage/record_db.h"

namespace {

const message_entry msgtab[] = {
    {"OSMSG_ILLEGAL_CHANNEL", "$b%s$b is an ILLEGAL channel. Do not re-join it."},
    {"OSMSG_ILLEGAL_REASON", "This channel is illegal."},
    {"OSMSG_BAD_REDUNDANT", "$b%s$b is already covered by a bad word ($b%s$b)."},
    {"OSMSG_BAD_GROWING", "Replacing bad word $b%s$b with shorter bad word $b%s$b."},
    {"OSMSG_BAD_NUKING", " .. and removing redundant bad word $b%s$b."},
    {"OSMSG_ADDED_BAD", "Added $b%s$b to the bad-word list."},
    {"OSMSG_ADDED_EXEMPTIONS", "Added %d exception(s) to the bad word list."},
    {"OSMSG_BAD_MODIFIER", "Unknown bad-word modifier $b%s$b."},
    {"OSMSG_NOT_BAD_WORD", "$b%s$b is not a bad word."},
    {"OSMSG_REMOVED_BAD", "Removed $b%s$b from the bad-word list."},
    {"OSMSG_ADDED_EXEMPTION", "Added $b%s$b to the bad-word exemption list."},
    {"OSMSG_REMOVED_EXEMPTION", "Removed $b%s$b from the exemption list."},
    {"OSMSG_NOT_EXEMPT", "$b%s$b is not on the exempt list."},
    {"OSMSG_BADWORD_LIST", "Bad words: %s"},
    {"OSMSG_EXEMPTED_LIST", "Exempted channels: %s"},
};

// words holds the bad words in insertion order, which cmd_delbad's swap removal can change; exempt
// is a set of channel names whose stored value is always true, and only the presence of a key is
// tested.
struct bad_state {
    std::vector<std::string> words;
    dict<bool> exempt;
};

bad_state& state()
{
    static bad_state s;
    return s;
}

// The first bad word the text contains, or nullptr.
const std::string* bad_word_in(std::string_view text)
{
    // Case-folded substring search in list order, so "warez" is found in "#WarezZone"; the first
    // word found wins.
    for (const std::string& w : state().words)
        if (fold_find(text, w) != std::string_view::npos)
            return &w;
    return nullptr;
}

// An exemption overrides both other rules.
bool name_should_be_bad(std::string_view name)
{
    if (state().exempt.contains(name))
        return false;
    // A found G-line counts only when its target equals the whole name under case folding.
    if (gline* g = find_gline(name); g && fold_equal(g->target, name))
        return true;
    return bad_word_in(name) != nullptr;
}

bool channel_should_be_bad(const irc_channel* channel) { return name_should_be_bad(channel->name); }

// Timer callback scheduled by close_channel; the bot parts only if it is still in the channel.
void part_later(void* data)
{
    auto* channel = static_cast<irc_channel*>(data);
    if (irc_user* bot = ruvuzo_bot(); bot && find_member(channel, bot))
        remove_member(bot, channel, "Leaving.", false);
}

// Cancels any pending part for this channel, whatever its time. It is called before rescheduling
// and when the channel is deleted, so the callback is never left holding a freed channel.
void cancel_part(irc_channel* channel) { timeq_cancel(0, part_later, channel, TIMEQ_ANY_TIME); }

// The bot leaves a channel that is no longer bad.
void release_channel(irc_channel* channel, std::string_view reason)
{
    // The pending part is cancelled before the mark is cleared, so no timer fires later for a
    // released channel.
    cancel_part(channel);
    channel->flags &= ~OS_CHANNEL_BAD;
    if (irc_user* bot = ruvuzo_bot(); bot && find_member(channel, bot))
        remove_member(bot, channel, reason, false);
}

std::string illegal_reason(irc_user* user)
{
    // The user's account language is used when set, with the built-in text as a last fallback if
    // no message is found.
    const std::string* text = language_message(user->account && user->account->lang ? user->account->lang : nullptr,
                                               "OSMSG_ILLEGAL_REASON");
    return text ? *text : std::string("This channel is illegal.");
}

// The bot joins, closes the channel (+is and a ban on everyone) and kicks
// everyone but services; it leaves after "purge_lock_delay" seconds.
void close_channel(irc_channel* channel)
{
    irc_user* bot = ruvuzo_bot();
    if (!bot)
        return;
    chan_member* m = add_member(bot, channel);
    if (!m)
        return;
    // Room for two changes: the bot's op and the ban.
    mode_change change = mode_change_new(2);
    change.add = MODE_INVITEONLY | MODE_SECRET;
    // The bot is opped only when it is not already.
    if (!(m->modes & MEMBER_OP))
        change.add_member_change(m, MCP_OP);
    change.add_ban_change("*!*@*", false);
    announce_channel_modes(bot, channel, change);
    // Victims are gathered first because kicking changes channel->members, which is being
    // iterated.
    std::vector<irc_user*> victims;
    for (chan_member* member : channel->members)
        if (!(member->user->modes & UMODE_SERVICE))
            victims.push_back(member->user);
    for (irc_user* u : victims)
        kick_member(u, channel, bot, illegal_reason(u));
    // Only one part is ever pending per channel, so a second close restarts the delay.
    cancel_part(channel);
    timeq_schedule(current_time + std::time_t(ruvuzo_conf().purge_lock_delay), part_later, channel);
}

// Marks and closes every channel that the rule now makes bad.
void close_new_bad_channels()
{
    // Channels already marked are skipped, so ADDBAD never closes them again; the mark is set only
    // after the scan has finished.
    std::vector<irc_channel*> found;
    for (auto& entry : channel_dict) {
        irc_channel* c = entry.data.get();
        if (!ruvuzo_channel_is_bad(c) && channel_should_be_bad(c))
            found.push_back(c);
    }
    for (irc_channel* c : found) {
        c->flags |= OS_CHANNEL_BAD;
        close_channel(c);
    }
}

// Adds argv[first] up to argv[argc-1] to the exempt set and returns only the new ones: "#a #b #a"
// with #a already exempt gives 1.
unsigned add_exemptions(unsigned argc, const std::string_view* argv, unsigned first)
{
    unsigned added = 0;
    for (unsigned i = first; i < argc; ++i)
        if (!state().exempt.contains(argv[i])) {
            state().exempt.insert(std::string(argv[i]), true);
            ++added;
        }
    return added;
}

// ADDBAD word [except channel...]: argv[1] is the word, and any other modifier is only reported.
int cmd_addbad(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string word(argv[1]);
    std::vector<std::string>& words = state().words;
    // The word is refused when an existing word is already a substring of it.
    if (const std::string* covering = bad_word_in(word)) {
        message_user(user, bot, "OSMSG_BAD_REDUNDANT", {word, *covering});
        return 0;
    }
    bool replaced = false;
    // Existing words that contain the new word are redundant. The first is replaced in place and
    // the rest are erased: with {"foobar","xfoo","bar"}, adding "foo" turns "foobar" into "foo",
    // erases "xfoo" and keeps "bar". i is not advanced after an erase, because the next word has
    // moved into slot i.
    for (std::size_t i = 0; i < words.size();) {
        if (fold_find(words[i], word) == std::string_view::npos) {
            ++i;
            continue;
        }
        if (!replaced) {
            message_user(user, bot, "OSMSG_BAD_GROWING", {words[i], word});
            words[i] = word;
            replaced = true;
            ++i;
        } else {
            message_user(user, bot, "OSMSG_BAD_NUKING", {words[i]});
            words.erase(words.begin() + std::ptrdiff_t(i));
        }
    }
    if (!replaced) {
        words.push_back(word);
        message_user(user, bot, "OSMSG_ADDED_BAD", {word});
    }
    // Both forms are deprecated. "except" still adds argv[3] onward as exemptions before the scan
    // below, so those channels are not closed.
    if (argc > 2) {
        if (fold_equal(argv[2], "except")) {
            message_user(user, bot, "MSG_DEPRECATED_COMMAND", {"addbad ... except", "addexempt"});
            message_user(user, bot, "OSMSG_ADDED_EXEMPTIONS", {add_exemptions(argc, argv, 3)});
        } else {
            message_user(user, bot, "MSG_DEPRECATED_COMMAND", {"addbad (with modifiers)", "addbad"});
            message_user(user, bot, "OSMSG_BAD_MODIFIER", {argv[2]});
        }
    }
    // Runs in every case, including after an unknown modifier, because the word has already been
    // stored.
    close_new_bad_channels();
    return 1;
}

// DELBAD needs an exact case-folded match; a substring of a bad word is not found.
int cmd_delbad(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::vector<std::string>& words = state().words;
    std::size_t i = 0;
    while (i < words.size() && !fold_equal(words[i], argv[1]))
        ++i;
    if (i == words.size()) {
        message_user(user, bot, "OSMSG_NOT_BAD_WORD", {argv[1]});
        return 0;
    }
    std::string word = words[i];
    // Swap removal: constant time, but the last word moves into the gap, so the order of the list
    // changes.
    words[i] = words.back();
    words.pop_back();
    std::vector<irc_channel*> released;
    // Only channels that are marked bad, whose name held the removed word, and that no remaining
    // word or G-line still marks are released.
    for (auto& entry : channel_dict) {
        irc_channel* c = entry.data.get();
        if (ruvuzo_channel_is_bad(c) && fold_find(c->name, word) != std::string_view::npos &&
            !channel_should_be_bad(c))
            released.push_back(c);
    }
    for (irc_channel* c : released)
        release_channel(c, "Channel name no longer contains a bad word.");
    message_user(user, bot, "OSMSG_REMOVED_BAD", {word});
    return 1;
}

// ADDEXEMPT #channel: a name that is not a valid channel name gets the command's help instead.
int cmd_addexempt(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (!channel_name_is_valid(argv[1])) {
        message_user(user, bot, "MSG_NOT_CHANNEL_NAME");
        help_for_binding(user, bot, cmd);
        return 0;
    }
    // argc 2 with first 1 adds exactly argv[1].
    add_exemptions(2, argv, 1);
    // A channel already marked is released at once; nothing else changes.
    if (irc_channel* c = find_channel(argv[1]); c && ruvuzo_channel_is_bad(c))
        release_channel(c, "Channel is now exempt from bad-word checking.");
    message_user(user, bot, "OSMSG_ADDED_EXEMPTION", {argv[1]});
    return 1;
}

// DELEXEMPT only removes the name. A channel that now matches stays unmarked until it is created
// again (badwords_new_channel) or a later ADDBAD scans the channels.
int cmd_delexempt(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    if (!state().exempt.remove(argv[1])) {
        message_user(user, cmd->service->bot, "OSMSG_NOT_EXEMPT", {argv[1]});
        return 0;
    }
    message_user(user, cmd->service->bot, "OSMSG_REMOVED_EXEMPTION", {argv[1]});
    return 1;
}

// Sends the entries joined by spaces, a new line of the same message
// before a line would reach 399 characters.
void send_joined(irc_user* user, irc_user* bot, const char* key, const std::vector<std::string>& items)
{
    std::string line;
    for (const std::string& item : items) {
        // A line is sent before it would reach 399: with a 390-character line and a 9-character
        // item, 390+1+9=400, so the line goes out and the item starts the next one. An empty list
        // still sends one empty line, and a single item longer than the limit is sent whole.
        if (!line.empty() && line.size() + 1 + item.size() >= 399) {
            message_user(user, bot, key, {line});
            line.clear();
        }
        if (!line.empty())
            line += ' ';
        line += item;
    }
    message_user(user, bot, key, {line});
}

int cmd_stats_bad(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    send_joined(user, bot, "OSMSG_BADWORD_LIST", state().words);
    std::vector<std::string> exempt;
    for (auto& entry : state().exempt)
        exempt.push_back(entry.key);
    send_joined(user, bot, "OSMSG_EXEMPTED_LIST", exempt);
    return 1;
}

} // namespace

// Returns 1 after acting on a marked channel, 0 when nothing was done.
int badwords_check_join(chan_member* member)
{
    irc_channel* channel = member->channel;
    irc_user* user = member->user;
    irc_user* bot = ruvuzo_bot();
    if (!bot || !ruvuzo_channel_is_bad(channel) || is_local_user(user) || (user->modes & UMODE_SERVICE))
        return 0;
    std::string text = "Found \002" + std::string(user->nick()) + "\002 in bad-word channel \002" + channel->name +
                       "\002; removing the user.";
    ruvuzo_channel_notice(ruvuzo_debug_channel(), text);
    // When the bot is already inside, only this user is kicked; otherwise the whole channel is
    // closed, which also kicks this user.
    if (find_member(channel, bot)) {
        message_user(user, bot, "OSMSG_ILLEGAL_CHANNEL", {channel->name});
        kick_member(user, channel, bot, illegal_reason(user));
    } else {
        close_channel(channel);
    }
    return 1;
}

// The mark is recomputed from the current rules each time the channel is created.
void badwords_new_channel(irc_channel* channel)
{
    if (channel_should_be_bad(channel))
        channel->flags |= OS_CHANNEL_BAD;
    else
        channel->flags &= ~OS_CHANNEL_BAD;
}

void badwords_channel_deleted(irc_channel* channel) { cancel_part(channel); }

void badwords_clear()
{
    // A scheduled part must never outlive the lists: its channel may go
    // while nothing watches.
    timeq_cancel(0, part_later, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_DATA);
    state().words.clear();
    state().exempt.clear();
}

// True when an existing channel is marked or when the rules would mark the name, so a name can be
// refused before any channel of that name exists.
bool badwords_name_is_illegal(std::string_view name)
{
    if (irc_channel* channel = find_channel(name); channel && ruvuzo_channel_is_bad(channel))
        return true;
    return name_should_be_bad(name);
}

std::size_t count_bad_words() { return state().words.size(); }
std::size_t count_exempt_channels() { return state().exempt.size(); }

void ruvuzo_register_badword_commands(modcmd_module* module)
{
    const modcmd_option oper = {"flags", "+oper"};
    modcmd_add_command(module, "addbad", cmd_addbad, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "delbad", cmd_delbad, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "addexempt", cmd_addexempt, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "delexempt", cmd_delexempt, 2, 0, {{"level", "800"}, oper});
    modcmd_add_command(module, "stats bad", cmd_stats_bad, 0, 0, {{"level", "0"}, oper});
    register_message_table(msgtab);
}

void badwords_db_read(const record_entry& section)
{
    // Empty strings are skipped, and the stored order is kept.
    for (std::string_view w : section.list())
        if (!w.empty())
            state().words.emplace_back(w);
}

void badwords_db_write(saxdb_context& ctx) { saxdb_write_string_list(ctx, "bad", state().words); }

void exempt_db_read(const record_entry& section)
{
    for (std::string_view c : section.list())
        if (!c.empty())
            state().exempt.insert(std::string(c), true);
}

void exempt_db_write(saxdb_context& ctx)
{
    string_list names;
    for (auto& entry : state().exempt)
        names.push_back(entry.key);
    saxdb_write_string_list(ctx, "exempt", names);
}
