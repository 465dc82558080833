// The commands of the announcement bot: LIST, MESSAGE, MESSAGES, NOTICE
// and REMOVE.
#include <cctype>
#include <charconv>
#include <span>

#include "core/config.h"
#include "core/units.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/global/global.h"

namespace {

// LIST shows at most this much of a message's text.
constexpr std::size_t LIST_TEXT_MAX = 60;

int missing_params(irc_user* user, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
    help_for_binding(user, bot, cmd);
    return 0;
}

// Joins argv[from] through argv[argc - 1] with join_words, or gives an empty string when `from` is
// at or past argc; for example argc 5 and from 4 joins just argv[4].
std::string rest_of(unsigned argc, std::string_view* argv, unsigned from)
{
    if (from >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + from, argc - from));
}

std::string_view account_name_of(const irc_user* user)
{
    // A user with no account gets an empty view, so a message or notice it posts has an empty
    // "from" unless a "from" option sets one.
    return user->account ? std::string_view(user->account->name()) : std::string_view();
}

// LIST shows every stored message in list order, newest first, as a five-column table whose first
// row is the header.
int cmd_list(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    const auto& messages = global_messages();
    if (messages.empty()) {
        message_user(user, bot, "GMSG_NO_MESSAGES");
        return 1;
    }
    output_table table;
    table.width = 5;
    table.contents.push_back({"ID", "Target", "Expires", "From", "Message"});
    for (const global_message& m : messages) {
        std::string expires;
        if (m.duration) {
            // A message past its expiry but not yet removed by its timer shows as zero time left
            // rather than a negative interval.
            std::int64_t left = m.expires() - std::int64_t(current_time);
            expires = format_interval(left > 0 ? left : 0, user->account);
        } else {
            expires = "Never.";
        }
        std::string text = m.text;
        // Only the shown text is cut: a 75-character message lists its first 60 characters
        // followed by "...", while the stored text stays whole.
        if (text.size() > LIST_TEXT_MAX)
            text = text.substr(0, LIST_TEXT_MAX) + "...";
        table.contents.push_back({std::to_string(m.id), global_target_name(m.flags), expires, m.from, text});
    }
    table_send(bot, user->nick(), 0, nullptr, table);
    return 1;
}

// Options are read as word pairs from argv[1]: an option name, then its value. "text" takes every
// word after it, ends the scan and so must come last; any other option without a value word fails
// as missing parameters.
int cmd_message(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    unsigned flags = 0;
    std::int64_t duration = 0;
    std::string from(account_name_of(user));
    std::string text;
    for (unsigned i = 1; i < argc; i += 2) {
        std::string_view option = argv[i];
        if (fold_equal(option, "text")) {
            text = rest_of(argc, argv, i + 1);
            break;
        }
        if (i + 1 >= argc)
            return missing_params(user, cmd);
        std::string_view value = argv[i + 1];
        if (fold_equal(option, "target")) {
            auto bits = global_target_bits(value);
            if (!bits) {
                message_user(user, bot, "GMSG_INVALID_TARGET", {value});
                return 0;
            }
            // Several "target" options combine: "target opers target helpers" sets both bits.
            flags |= *bits;
        } else if (fold_equal(option, "duration")) {
            // A bad duration rejects the whole command; a later "duration" option overwrites an
            // earlier one.
            if (!parse_duration_capped(value, duration)) {
                message_user(user, bot, "MSG_INVALID_DURATION", {value});
                return 0;
            }
        } else if (fold_equal(option, "from")) {
            from = value;
        } else if (fold_equal(option, "sourceless")) {
            flags |= GLOBAL_SOURCELESS;
        } else {
            message_user(user, bot, "MSG_INVALID_CRITERIA", {option});
            return 0;
        }
    }
    // Both a missing "text" option and a "text" with no words after it end here.
    if (text.empty()) {
        message_user(user, bot, "GMSG_MESSAGE_REQUIRED");
        return 0;
    }
    // Without any target bit (none given, or only "sourceless") the message goes to users, so
    // "sourceless x text hi" stores GLOBAL_SOURCELESS | GLOBAL_TARGET_USERS.
    if (!(flags & ~GLOBAL_SOURCELESS))
        flags |= GLOBAL_TARGET_USERS;
    // The message is posted now; global_add schedules its removal when a duration was given and
    // returns the stored record, whose id the reply shows.
    global_message* m = global_add(flags, current_time, duration, from, text);
    message_user(user, bot, "GMSG_MESSAGE_ADDED", {global_target_name(m->flags), static_cast<long>(m->id)});
    return 1;
}

// MESSAGES replays stored messages to the caller. Users and channels bits always apply, and each
// staff or announcement bit is added only when the caller belongs to that class.
int cmd_messages(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    unsigned bits = GLOBAL_TARGET_USERS | GLOBAL_TARGET_CHANNELS;
    if (is_oper(user))
        bits |= GLOBAL_TARGET_OPERS;
    if (global_user_is_helper(user))
        bits |= GLOBAL_TARGET_HELPERS;
    if (global_accepts_announcements(user))
        bits |= GLOBAL_TARGET_ANNOUNCE;
    // The count covers every matching stored message, and zero gives the no-messages reply
    // instead.
    unsigned count = global_deliver_matching(user, bits);
    if (count)
        message_user(user, bot, "GMSG_MESSAGE_COUNT", {count});
    else
        message_user(user, bot, "GMSG_NO_MESSAGES");
    return 1;
}

// NOTICE sends at once and stores nothing: argv[1] is the target keyword, optionally followed by
// "from NAME", then the text.
int cmd_notice(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    auto bits = global_target_bits(argv[1]);
    if (!bits) {
        message_user(user, bot, "GMSG_INVALID_TARGET", {argv[1]});
        return 0;
    }
    std::string from(account_name_of(user));
    unsigned first = 2;
    if (fold_equal(argv[2], "from")) {
        // "from NAME" must still leave a text word: "notice users from Admin hello" has argc 5,
        // sets from to Admin and starts the text at argv[4].
        if (argc < 5)
            return missing_params(user, cmd);
        from = argv[3];
        first = 4;
    }
    // GLOBAL_IMMEDIATE makes delivery use the notice header, which has no posting time; the record
    // takes an id from the shared counter but is never listed.
    global_message m = global_make(*bits | GLOBAL_IMMEDIATE, from, rest_of(argc, argv, first));
    global_send(m);
    message_user(user, bot, "GMSG_MESSAGE_SENT", {global_target_name(m.flags)});
    return 1;
}

// A message id with its base taken from its prefix: "0x" or "0X"
// hexadecimal, another leading "0" octal, else decimal. The whole word must
// be the number: no sign, no space, nothing after it.
bool parse_message_id(std::string_view word, unsigned long& id)
{
    int base = 10;
    // The size test keeps a bare "0x" out of the hex branch; it then falls into the octal branch,
    // leaving "x", which the digit check below rejects.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    } else if (word.size() > 1 && word[0] == '0') {
        base = 8;
        word.remove_prefix(1);
    }
    // This refuses an empty remainder and any sign or space at the start, e.g. "0x-5". Other bad
    // characters, such as "a1" in base 10 or "08" in base 8, fail in from_chars.
    if (word.empty() || !std::isxdigit(static_cast<unsigned char>(word[0])))
        return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id, base);
    // Overflow and trailing text both fail: "12x" stops from_chars before the end.
    return ec == std::errc() && end == word.data() + word.size();
}

int cmd_remove(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string_view word = argv[1];
    unsigned long id = 0;
    global_message* m = nullptr;
    // A word that fails to parse and a well-formed id with no stored message get the same reply,
    // which echoes the word as typed.
    if (parse_message_id(word, id))
        m = global_find(id);
    if (!m) {
        message_user(user, bot, "GMSG_ID_INVALID", {word});
        return 0;
    }
    // global_remove cancels the expiry timer before freeing the record, so the timer never fires
    // on a freed message.
    global_remove(m);
    message_user(user, bot, "GMSG_MESSAGE_DELETED", {word});
    return 1;
}

} // namespace

// MESSAGES is the only command registered without the "+oper" flags, and LIST and MESSAGES are the
// ones without MODCMD_REQUIRE_AUTHED.
void global_register_commands(modcmd_module* module)
{
    modcmd_add_command(module, "list", cmd_list, 1, 0, {{"flags", "+oper"}});
    modcmd_add_command(module, "message", cmd_message, 3, MODCMD_REQUIRE_AUTHED, {{"flags", "+oper"}});
    modcmd_add_command(module, "messages", cmd_messages, 1, 0);
    modcmd_add_command(module, "notice", cmd_notice, 3, MODCMD_REQUIRE_AUTHED, {{"flags", "+oper"}});
    modcmd_add_command(module, "remove", cmd_remove, 2, MODCMD_REQUIRE_AUTHED, {{"flags", "+oper"}});
}
