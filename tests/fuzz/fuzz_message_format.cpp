// The reply path with hostile pieces: a template (as a translation could
// carry), user-supplied arguments, formatting codes and expansions whose
// answers are user text or a table, and the reader's width and colour
// settings. Input layout: a settings byte, a width byte, then NUL-separated
// fields: the template, the expansion answer, and the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "fuzz_support.h"
#include "core/logging.h"
#include "framework/messages.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Reset each input; describe hands a copy to the message code for any account.
message_account_info current_reader;
std::string expansion_answer;

bool describe(const account*, message_account_info& out)
{
    out = current_reader;
    return true;
}

// Names starting with 't' give a three-column table whose flags are the name's length in its low
// five bits, e.g. "title" gives 5. Rows mix the user answer with "$b" and "%s" so formatting codes
// land inside cells; other names return the answer as plain text.
void expand(std::string_view name, expansion_result& out)
{
    if (!name.empty() && name[0] == 't') {
        out.type = EXP_TABLE;
        out.table.width = 3;
        out.table.flags = static_cast<std::uint8_t>(name.size() & 0x1f);
        out.table.contents = {{"Name", "Value", "More"}, {expansion_answer, "x"}, {"$b", expansion_answer, "%s"}};
    } else {
        out.type = EXP_STRING;
        out.text = expansion_answer;
    }
}

irc_user* bot = nullptr;

void setup_once()
{
    fuzz_start("message-format");
    network_state_init();
    current_time = 1700000000;
    set_self_name("services.test");
    services_server = add_server(nullptr, "services.test", 0, 1, 1, "Services");
    // The sender of every reply; alice, on the hub, is the recipient.
    bot = AddUser(services_server, "ChanServ", "service", "services.test", "+oikr", "Bot", 100, ip_address{}, {});
    irc_server* hub = add_server(services_server, "hub.test", 1, 0, 1, "Hub");
    AddUser(hub, "alice", "alice", "alice.example", "+i", "Alice", 500, ip_address{}, {});
    messages_init();
    messages_set_account_provider({describe});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = (setup_once(), true);
    (void)ready;
    if (size < 2)
        return 0;
    std::uint8_t settings = data[0];
    current_reader = {};
    // Example: a width byte of 200 gives screen width 200 and table width 100.
    current_reader.screen_width = data[1];
    current_reader.table_width = data[1] / 2u;
    current_reader.color = settings & 1;
    current_reader.privmsg = settings & 2;
    // Bit 2 adds MSGT_MULTILINE and bit 3 MSGT_VERBATIM to the literal type.
    int type = MSGT_LITERAL | ((settings & 4) ? MSGT_MULTILINE : 0) | ((settings & 8) ? MSGT_VERBATIM : 0);

    std::vector<std::string_view> fields;
    std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
    // At most 10 fields are cut; the tenth keeps any NULs left over. Example: "a\0b\0c" gives
    // template "a", answer "b" and one argument "c".
    for (;;) {
        std::size_t nul = in.find('\0');
        fields.push_back(in.substr(0, nul));
        if (nul == std::string_view::npos || fields.size() == 10)
            break;
        in.remove_prefix(nul + 1);
    }
    std::string_view format = fields[0];
    expansion_answer = fields.size() > 1 ? std::string(fields[1]) : std::string();
    std::vector<msg_arg> args;
    // Example: field 3 "abcd" becomes 4, or -4 when bit 4 is set.
    for (std::size_t i = 2; i < fields.size(); ++i) {
        // Odd fields as numbers, even ones as texts.
        if (i % 2)
            args.emplace_back(static_cast<long long>(fields[i].size()) * ((settings & 16) ? -1 : 1));
        else
            args.emplace_back(fields[i]);
    }

    emit_capture capture;
    static int dummy_account;
    // describe ignores what the account pointer refers to, so bit 5 only decides whether a
    // non-null account is passed.
    const account* acct = (settings & 32) ? reinterpret_cast<const account*>(&dummy_account) : nullptr;
    // Bit 6 chooses whether expansions go through expand or are not supplied.
    vsend_message("alice", bot, acct, type, (settings & 64) ? expand : nullptr, format,
                  msg_args(std::span<const msg_arg>(args)));
    std::string out;
    // The same template and arguments are formatted once more without any reader settings.
    msg_format(out, format, msg_args(std::span<const msg_arg>(args)));
    return 0;
}
