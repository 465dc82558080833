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

struct word_span {
    std::size_t start;
    std::size_t size;
};

// Words separated by runs of spaces, as offsets into text.
std::vector<word_span> split_spans(std::string_view text)
{
    std::vector<word_span> spans;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i == text.size())
            break;
        std::size_t end = text.find(' ', i);
        if (end == std::string_view::npos)
            end = text.size();
        spans.push_back({i, end - i});
        i = end;
    }
    return spans;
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

// The secret words of the text for the service, as bits over the spans.
std::uint64_t secret_bits(modcmd_service* service, std::string_view text, const std::vector<word_span>& spans)
{
    if (spans.empty())
        return 0;
    // A channel name may come before the command word.
    unsigned first = channel_name_is_valid(text.substr(spans[0].start, spans[0].size)) && spans.size() > 1 ? 1 : 0;
    auto* found = service->commands.find(text.substr(spans[first].start, spans[first].size));
    if (!found)
        return 0;
    const modcmd_binding* binding = found->get();
    if (!binding->command || !binding->command->secret_words)
        return 0;
    if (!binding->alias.empty())
        return modcmd_secret_from(first + 1);
    std::vector<std::string_view> words;
    for (std::size_t i = first; i < spans.size(); ++i)
        words.push_back(text.substr(spans[i].start, spans[i].size));
    std::uint64_t bits = binding->command->secret_words(unsigned(words.size()), words.data());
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
    std::vector<word_span> spans;
    while (!targets.empty()) {
        std::size_t comma = targets.find(',');
        std::string_view target = targets.substr(0, comma);
        targets = comma == std::string_view::npos ? std::string_view() : targets.substr(comma + 1);
        bool triggered = false;
        modcmd_service* service = service_of(target, text, triggered);
        if (!service)
            continue;
        std::size_t offset = triggered ? 1 : 0;
        std::vector<word_span> these = split_spans(text.substr(offset));
        std::uint64_t found = secret_bits(service, text.substr(offset), these);
        if (found && (!bits || offset == text_offset)) {
            bits |= found;
            text_offset = offset;
            spans = std::move(these);
        }
    }
    if (!bits)
        return false;

    std::size_t base = static_cast<std::size_t>(text.data() - line.data()) + text_offset;
    out.clear();
    out.reserve(line.size());
    std::size_t copied = 0;
    bool replaced = false;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        bool secret = i >= 63 ? (bits & MODCMD_SECRET_REST) : (bits >> i) & 1;
        if (!secret)
            continue;
        replaced = true;
        std::size_t start = base + spans[i].start;
        out.append(line.substr(copied, start - copied));
        out += "****";
        copied = start + spans[i].size;
    }
    out.append(line.substr(copied));
    return replaced;
}
