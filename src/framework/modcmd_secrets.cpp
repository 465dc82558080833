// The traffic log's secret masker: the password and cookie words of lines
// sent to the service bots are replaced before the line is logged, the way
// the dispatcher would read the line to find its command.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/modcmd.h"
#include "irc/irc_text.h"

namespace {

// The words of a command's text, as the dispatcher takes them (views into
// the text).
constexpr std::size_t MAX_COMMAND_WORDS = 200;

std::vector<std::string_view> command_words(std::string_view text)
{
    std::vector<std::string_view> words(MAX_COMMAND_WORDS);
    words.resize(split_words(text, false, words));
    return words;
}

// The service the target names: a bot's nick, nick@server, or (with the
// text's first character taken as a trigger) a channel.
modcmd_service* service_of(std::string_view target, std::string_view text, bool& triggered)
{
    triggered = false;
    if (target.empty())
        return nullptr;
    if (channel_name_is_valid(target)) {
        if (text.empty())
            return nullptr;
        for (auto& node : modcmd_services())
            if (node.data->trigger && node.data->trigger == text[0]) {
                triggered = true;
                return node.data.get();
            }
        return nullptr;
    }
    std::size_t at = target.find('@');
    return modcmd_find_service(at == std::string_view::npos ? target : target.substr(0, at));
}

// The secret words of the text for the service, as bits over its words.
std::uint64_t secret_bits(modcmd_service* service, const std::vector<std::string_view>& words)
{
    if (words.empty())
        return 0;
    // A channel name may come before the command word.
    unsigned first = channel_name_is_valid(words[0]) && words.size() > 1 ? 1 : 0;
    auto* found = service->commands.find(words[first]);
    if (!found)
        return 0;
    const modcmd_binding* binding = found->get();
    if (!binding->command || !binding->command->secret_words)
        return 0;
    if (!binding->alias.empty())
        return modcmd_secret_from(first + 1);
    std::uint64_t bits = binding->command->secret_words(unsigned(words.size() - first), words.data() + first);
    // Shift past the channel name, keeping "and every later word".
    if (first) {
        bool rest = bits & MODCMD_SECRET_REST;
        bits <<= first;
        if (rest)
            bits |= MODCMD_SECRET_REST;
    }
    return bits;
}

} // namespace

bool modcmd_mask_traffic_secrets(std::string_view line, std::string& out)
{
    // [":" origin " "] command " " targets " " [":"] text
    std::string_view rest = line;
    if (rest.starts_with(':')) {
        std::size_t space = rest.find(' ');
        if (space == std::string_view::npos)
            return false;
        rest.remove_prefix(space + 1);
    }
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return false;
    std::string_view command = rest.substr(0, space);
    if (!fold_equal(command, "PRIVMSG") && !fold_equal(command, "NOTICE"))
        return false;
    rest.remove_prefix(space + 1);
    while (rest.starts_with(' '))
        rest.remove_prefix(1);
    space = rest.find(' ');
    if (space == std::string_view::npos)
        return false;
    std::string_view targets = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    while (rest.starts_with(' '))
        rest.remove_prefix(1);
    if (rest.starts_with(':'))
        rest.remove_prefix(1);
    std::string_view text = rest;
    if (text.empty() || text[0] == '\x01')
        return false;

    std::uint64_t bits = 0;
    std::size_t text_offset = 0;   // past a trigger character
    std::vector<std::string_view> words;
    while (!targets.empty()) {
        std::size_t comma = targets.find(',');
        std::string_view target = targets.substr(0, comma);
        targets = comma == std::string_view::npos ? std::string_view() : targets.substr(comma + 1);
        bool triggered = false;
        modcmd_service* service = service_of(target, text, triggered);
        if (!service)
            continue;
        std::size_t offset = triggered ? 1 : 0;
        std::vector<std::string_view> these = command_words(text.substr(offset));
        std::uint64_t found = secret_bits(service, these);
        if (found && (!bits || offset == text_offset)) {
            bits |= found;
            text_offset = offset;
            words = std::move(these);
        }
    }
    if (!bits)
        return false;

    out.clear();
    out.reserve(line.size());
    std::size_t copied = 0;
    bool replaced = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        bool secret = i >= 63 ? (bits & MODCMD_SECRET_REST) : (bits >> i) & 1;
        if (!secret)
            continue;
        replaced = true;
        std::size_t start = static_cast<std::size_t>(words[i].data() - line.data());
        out.append(line.substr(copied, start - copied));
        out += "****";
        copied = start + words[i].size();
    }
    out.append(line.substr(copied));
    return replaced;
}
