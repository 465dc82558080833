// The toys of the channel service: "unf", "ping", "wut", "8ball", "d" and
// "huggle". In a channel (when its Toys setting allows public answers) the
// answer goes to the channel, otherwise to the caller.
#include <sodium.h>

#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "services/chanserv/chanserv.h"
#include "services/chanserv/toys.h"

namespace {

// The HUGGLES texts are wrapped in \001 ACTION delimiters (CTCP ACTION), so they are shown as
// actions rather than plain text.
const message_entry msgtab[] = {
    {"CSMSG_UNF_RESPONSE", "I don't want to be part of your sick fantasies!"},
    {"CSMSG_PING_RESPONSE", "Pong!"},
    {"CSMSG_WUT_RESPONSE", "wut"},
    {"CSMSG_BAD_DICE_COUNT", "%lu is too many dice.  Please use at most %lu."},
    {"CSMSG_BAD_DIE_FORMAT", "I do not understand $b%s$b.  Please use either a single number or standard 4d6+3 format."},
    {"CSMSG_DICE_ROLL", "The total is $b%lu$b from rolling %lud%lu+%lu."},
    {"CSMSG_DIE_ROLL", "A $b%lu$b shows on the %lu-sided die."},
    {"CSMSG_HUGGLES_HIM", "\001ACTION huggles %s\001"},
    {"CSMSG_HUGGLES_YOU", "\001ACTION huggles you\001"},
};

// A decimal number that fits 64 bits; false otherwise.
bool read_number(std::string_view text, std::uint64_t& out)
{
    // UINT64_MAX has 20 decimal digits, so longer text can never fit. Leading zeros count toward
    // that length.
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        std::uint64_t d = std::uint64_t(c - '0');
        // The check runs before multiplying, so v * 10 + d never wraps. For example,
        // "18446744073709551615" is accepted and "18446744073709551616" is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Uniform in 1..sides (sides >= 2).
std::uint64_t roll_die(std::uint64_t sides)
{
    // randombytes_uniform gives an unbiased value in 0..sides-1 for 32-bit bounds, and adding 1
    // shifts it to 1..sides.
    if (sides <= UINT32_MAX)
        return std::uint64_t(randombytes_uniform(std::uint32_t(sides))) + 1;
    // Rejection sampling keeps large dice uniform.
    std::uint64_t limit = UINT64_MAX - UINT64_MAX % sides;
    std::uint64_t v;
    do
        randombytes_buf(&v, sizeof v);
    while (v >= limit);
    return v % sides + 1;
}

// The text of a key in the caller's language, with its arguments.
std::string caller_text(irc_user* user, std::string_view key, msg_args args = {})
{
    // Accounts without a language pass nullptr. A key with no text yields an empty string.
    const std::string* fmt = language_message(user->account ? user->account->lang : nullptr, key);
    std::string out;
    if (fmt)
        msg_format(out, *fmt, args);
    return out;
}

// Sends the answer: to the channel prefixed with the caller's nick, or to
// the caller alone.
void answer(irc_user* user, irc_channel* channel, irc_user* bot, const std::string& text)
{
    if (channel)
        message_target(MSGT_PRIVMSG | MSGT_LITERAL, channel->name, bot, "$b%s$b: %s", {user->nick(), text});
    else
        message_user_type(MSGT_LITERAL | MSGT_VERBATIM, user, bot, text);
}

int simple_toy(irc_user* user, irc_channel* channel, modcmd_binding* cmd, const char* key)
{
    irc_user* bot = cmd->service->bot;
    // In a channel the text is looked up in the caller's language and then prefixed with the nick.
    // In private the key goes straight to message_user.
    if (channel)
        answer(user, channel, bot, caller_text(user, key));
    else
        message_user(user, bot, key);
    return 1;
}

int cmd_unf(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return simple_toy(user, channel, cmd, "CSMSG_UNF_RESPONSE");
}

int cmd_ping(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return simple_toy(user, channel, cmd, "CSMSG_PING_RESPONSE");
}

int cmd_wut(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    return simple_toy(user, channel, cmd, "CSMSG_WUT_RESPONSE");
}

int cmd_8ball(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return chanserv_missing_params(user, cmd);
    // Configured answers are used when there are any. The built-in three are used only when the
    // configuration lists none.
    const auto& answers = cs_conf().eightball;
    static const std::vector<std::string> fallback = {"Yes.", "No.", "Maybe so."};
    const auto& list = answers.empty() ? fallback : answers;
    // The index depends only on the question words, so asking the same question again gives the
    // same answer.
    std::size_t i = eightball_index(std::span<const std::string_view>(argv + 1, argc - 1), list.size());
    answer(user, channel, bot, list[i]);
    return 1;
}

int cmd_d(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    if (argc < 2)
        return chanserv_missing_params(user, cmd);
    dice_roll d = parse_dice(argv[1]);
    if (d.status == dice_roll::too_many) {
        message_user(user, bot, "CSMSG_BAD_DICE_COUNT", {d.count, MAX_DICE});
        return 0;
    }
    if (d.status != dice_roll::ok) {
        message_user(user, bot, "CSMSG_BAD_DIE_FORMAT", {argv[1]});
        return 0;
    }
    // total starts from the modifier. parse_dice stores a negative modifier wrapped, and the
    // unsigned sums wrap back. For example, "2d6-1" stores the modifier as 2^64-1, and rolls of 3
    // and 4 bring the total to 6.
    std::uint64_t total = d.modifier;
    for (std::uint64_t i = 0; i < d.count; ++i)
        total += roll_die(d.sides);
    // The single-die wording is used only for one die without a modifier, as for "20" or "1d20".
    std::string text = (d.count > 1 || d.has_modifier)
                           ? caller_text(user, "CSMSG_DICE_ROLL", {total, d.count, d.sides, d.modifier})
                           : caller_text(user, "CSMSG_DIE_ROLL", {total, d.sides});
    if (channel)
        answer(user, channel, bot, text);
    else
        message_user_type(MSGT_LITERAL, user, bot, text);
    return 1;
}

int cmd_huggle(irc_user* user, irc_channel* channel, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // In a channel the action names the caller. In private it is sent to the caller's own nick.
    if (channel)
        message_target(MSGT_PRIVMSG, channel->name, bot, "CSMSG_HUGGLES_HIM", {user->nick()});
    else
        message_target(MSGT_PRIVMSG, user->nick(), bot, "CSMSG_HUGGLES_YOU");
    return 1;
}

} // namespace

// Any malformed piece returns r before its status is set to ok or too_many. cmd_d reports every
// other status as a format error.
dice_roll parse_dice(std::string_view text)
{
    dice_roll r;
    std::size_t d = text.find_first_of("dD");
    // Without a 'd' or 'D', the whole text is a side count of at least 2 for a single die.
    if (d == std::string_view::npos) {
        std::uint64_t sides;
        if (!read_number(text, sides) || sides < 2)
            return r;
        r.count = 1;
        r.sides = sides;
        r.status = dice_roll::ok;
        return r;
    }
    std::uint64_t count;
    // The count before the 'd' must be a number of at least 1, so "d6" with no count is refused.
    if (!read_number(text.substr(0, d), count) || count < 1)
        return r;
    std::string_view rest = text.substr(d + 1);
    // The sides run up to the first '+' or '-'. With no sign, substr(0, npos) takes the whole
    // rest.
    std::size_t sign = rest.find_first_of("+-");
    std::uint64_t sides;
    if (!read_number(rest.substr(0, sign), sides) || sides < 2)
        return r;
    if (sign != std::string_view::npos) {
        std::uint64_t z;
        // The modifier must itself be digits, so "2d6+" and "2d6+-3" fail. For example, "4d6+3"
        // gives count 4, sides 6 and modifier 3.
        if (!read_number(rest.substr(sign + 1), z))
            return r;
        r.modifier = rest[sign] == '-' ? 0 - z : z;
        r.has_modifier = true;
    }
    r.count = count;
    r.sides = sides;
    // A count above MAX_DICE is still stored so the error reply can name it.
    r.status = count > MAX_DICE ? dice_roll::too_many : dice_roll::ok;
    return r;
}

std::size_t eightball_index(std::span<const std::string_view> words, std::size_t count)
{
    std::uint32_t hash = 0;
    for (std::string_view w : words)
        for (char c : w) {
            unsigned char u = static_cast<unsigned char>(c);
            // Only ASCII lowercase is folded, so case does not change the answer. Words are hashed
            // back to back with no separator, so "a b" and "ab" collide. For example, "hi" hashes
            // to 72*31+73 = 2305, which picks index 1 of three answers.
            if (u >= 'a' && u <= 'z')
                u = static_cast<unsigned char>(u - 'a' + 'A');
            hash = hash * 31 + u;
        }
    // An empty answer list yields index 0 rather than a division by zero.
    return count ? hash % count : 0;
}

void chanserv_register_toy_commands(modcmd_module* module)
{
    struct toy {
        const char* name;
        modcmd_func func;
    };
    static const toy toys[] = {{"unf", cmd_unf}, {"ping", cmd_ping}, {"wut", cmd_wut},
                               {"8ball", cmd_8ball}, {"d", cmd_d}, {"huggle", cmd_huggle}};
    for (const toy& t : toys)
        modcmd_add_command(module, t.name, t.func, 1, 0, {{"flags", "+nolog,+toy,+acceptchan"}});
    register_message_table(msgtab);
}
