// Channel mode text from the network or an operator, parsed against a
// channel with members, ops, voices and bans, then applied, announced and
// formatted; and the same text as the modes of a burst that takes the
// channel over with an older timestamp.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "fuzz_support.h"
#include "core/logging.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Built once through the static in the entry point. Clock fixed at 1000000; ChanServ sits on the
// services server, six plain users on the leaf behind the hub.
struct network {
    irc_server* leaf = nullptr;
    std::vector<irc_user*> users;
    irc_user* bot = nullptr;

    network()
    {
        fuzz_start("channel-modes");
        network_state_init();
        current_time = 1000000;
        set_self_name("services.example.net");
        services_server = add_server(nullptr, "services.example.net", 0, 1, 1, "Services");
        irc_server* hub = add_server(services_server, "hub.example.net", 1, 0, 1, "Hub");
        services_server->uplink = hub;
        leaf = add_server(hub, "leaf.example.net", 2, 0, 1, "Leaf");
        bot = AddUser(services_server, "ChanServ", "service", "services.example.net", "+oikr", "Bot", 100,
                      ip_address{}, {});
        const char* nicks[] = {"alice", "bob", "carol", "dave", "eve", "mallory"};
        for (const char* n : nicks)
            users.push_back(AddUser(leaf, n, "~u", "host.example.com", "+i", "User", 500, ip_address{}, {}));
    }

    // Called every input: #fuzz at timestamp 5000 with key "secret" and two bans; alice is op, bob
    // voiced, the rest plain, and the bot op.
    irc_channel* fresh_channel()
    {
        irc_channel* c = channel_create_or_merge("#fuzz", 5000, "+ntk secret", "*!*@bad.example *!*x@*");
        for (std::size_t i = 0; i < users.size(); ++i)
            add_member(users[i], c, i == 0 ? MEMBER_OP : i == 1 ? MEMBER_VOICE : 0);
        add_member(bot, c, MEMBER_OP);
        return c;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static network net;
    if (size < 1)
        return 0;
    // The low four bits of the first byte become the parse options; the remaining bytes are the
    // mode text.
    unsigned options = data[0] & 0x0f;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // A NUL separates the mode words from the takeover burst's modes.
    std::string burst_modes;
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) {
        burst_modes = text.substr(nul + 1);
        text.resize(nul);
    }

    emit_capture capture;
    irc_channel* channel = net.fresh_channel();
    std::string_view words[32];
    // At most 32 words are taken; anything beyond is not parsed.
    std::size_t n = split_words(text, false, 32, words);
    if (n > 0) {
        mode_change change;
        // The words are first parsed into a change that is formatted and announced by the bot,
        // then applied again as alice with MODE_NOTIFY and the options minus MODE_NO_REGISTERED.
        if (parse_channel_modes(channel, std::span<const std::string_view>(words, n), options, change)) {
            format_channel_modes(change);
            announce_channel_modes(net.bot, channel, change);
        }
        change_channel_modes(net.users[0], channel, std::span<const std::string_view>(words, n),
                             MODE_NOTIFY | (options & ~MODE_NO_REGISTERED));
    }
    format_channel_modes(channel);
    if (!burst_modes.empty())
        channel_create_or_merge("#fuzz", 4000, burst_modes, "");
    // The channel is looked up again by name after the merge and deleted, so the next input's
    // fresh_channel starts from nothing.
    if (irc_channel* c = find_channel("#fuzz"))
        delete_channel(c);
    return 0;
}
