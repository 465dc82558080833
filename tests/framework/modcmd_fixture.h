// In-process fixture for the command framework: an empty network with the
// services server, one service bot "TestBot" with a test module, a user
// "joe" on a remote server, fake account and channel providers, and every
// line the daemon emits captured.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/logging.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace modcmd_test {

// Per-user record that fake_user_account copies into an access_account, with level becoming
// opserv_level; a user with no entry in accounts() is treated as not logged in.
struct fake_account {
    std::string name;
    std::uint64_t flags = 0;
    unsigned level = 0;
};

// Registration keyed by channel name in registrations(). A pubcmd of 0 lets everyone through
// fake_check_level; any other value is the minimum level fake_find_access must report. Users
// missing from access count as level 0.
struct fake_registration {
    bool suspended = false;
    std::string reason;
    char toys = 'p';
    unsigned pubcmd = 0;
    std::map<irc_user*, unsigned> access;   // real entries
};

// The fake providers read these.
inline std::map<irc_user*, fake_account>& accounts()
{
    // A function-local static gives the fake providers and every test one shared map; SetUp clears
    // it so entries from one test never reach the next.
    static std::map<irc_user*, fake_account> m;
    return m;
}
inline std::map<std::string, fake_registration>& registrations()
{
    static std::map<std::string, fake_registration> m;
    return m;
}
// Returned by reference so a test can assign the bot that the channel provider's last callback
// reports; SetUp resets it to nullptr.
inline irc_user*& chanserv_bot()
{
    static irc_user* bot = nullptr;
    return bot;
}

// Returns false and leaves out untouched for users without an entry.
inline bool fake_user_account(irc_user* user, access_account* out)
{
    auto it = accounts().find(user);
    if (it == accounts().end())
        return false;
    out->name = it->second.name;
    out->flags = it->second.flags;
    out->opserv_level = it->second.level;
    return true;
}

inline bool fake_registration_of(irc_channel* channel, access_registration* out)
{
    // Lookup is by channel->name, so a registration set up under a name applies to whatever
    // channel object carries that name.
    auto it = registrations().find(channel->name);
    if (it == registrations().end())
        return false;
    out->suspended = it->second.suspended;
    out->suspend_reason = it->second.reason;
    out->toys = it->second.toys;
    return true;
}

// Example: joe has level 100 in the channel's access map and an account with ACCOUNT_FLAG_HELPING.
// With allow_override set, the result is UL_HELPER if 100 is below it, otherwise 100. An
// unregistered channel returns 0 before the override check, so helpers get nothing there.
inline unsigned fake_find_access(irc_user* user, irc_channel* channel, bool allow_override)
{
    auto it = registrations().find(channel->name);
    if (it == registrations().end())
        return 0;
    auto e = it->second.access.find(user);
    unsigned level = e == it->second.access.end() ? 0 : e->second;
    if (allow_override) {
        access_account acct;
        if (fake_user_account(user, &acct) && (acct.flags & ACCOUNT_FLAG_HELPING) && level < UL_HELPER)
            return UL_HELPER;
    }
    return level;
}

// The command name and the final flag are ignored; only pubcmd and the caller's resolved level
// decide.
inline bool fake_check_level(irc_user* user, irc_channel* channel, std::string_view, bool allow_override, bool)
{
    auto it = registrations().find(channel->name);
    if (it == registrations().end() || it->second.pubcmd == 0)
        return true;
    return fake_find_access(user, channel, allow_override) >= it->second.pubcmd;
}

// What the test handlers saw.
struct call_record {
    // Each argv view is copied into an owned string, so the record stays usable after the handler
    // returns.
    std::vector<std::string> words;
    irc_channel* channel = nullptr;
};
inline std::vector<call_record>& calls()
{
    static std::vector<call_record> v;
    return v;
}

// Returns 1, while refuse_call records the same data and returns 0, so tests can compare how the
// dispatcher treats the two results.
inline int record_call(irc_user*, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding*)
{
    call_record r;
    for (unsigned i = 0; i < argc; ++i)
        r.words.emplace_back(argv[i]);
    r.channel = channel;
    calls().push_back(std::move(r));
    return 1;
}

inline int refuse_call(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* b)
{
    record_call(u, c, argc, argv, b);
    return 0;
}

// Masks its first argument like a password-taking command.
inline int secret_call(irc_user* u, irc_channel* c, unsigned argc, std::string_view* argv, modcmd_binding* b)
{
    // Masks only when an argument follows argv[0]; recording happens afterwards, so the words
    // reflect argv as it is after the masking call.
    if (argc > 1)
        modcmd_mask_word(argv[1]);
    return record_call(u, c, argc, argv, b);
}

class modcmd_env : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The network is emptied before the services server, hub, bot and joe are rebuilt, so
        // server and user lookups start fresh in each test.
        network_state_init();
        network_state_clear();
        set_self_name("services.test");
        services_server = add_server(nullptr, "services.test", 0, 1000, 1000, "Services");
        remote = add_server(services_server, "irc.test", 1, 1000, 1000, "Hub");
        // The services server's uplink is the remote hub, and joe is added on that hub rather than
        // on services.test.
        services_server->uplink = remote;   // the hub we are linked to
        accounts().clear();
        registrations().clear();
        calls().clear();
        chanserv_bot() = nullptr;
        // Providers are installed before modcmd_init and before any command runs, so every access
        // check goes through the fake maps above.
        set_account_provider({fake_user_account});
        set_channel_provider({fake_registration_of, fake_find_access, fake_check_level, [] { return chanserv_bot(); }});
        log_init();
        messages_init();
        // modcmd_cleanup runs before modcmd_init here and again in TearDown, so each test
        // registers its module, service and bindings from the same starting point.
        modcmd_cleanup();
        modcmd_init();
        test_log = log_register_type("TestLog", nullptr);
        // Cleared so that only entries written during this test remain in the history.
        test_log->history.clear();
        module = modcmd_add_module("Test", test_log, "", nullptr);
        bot = create_service_bot("TestBot", nullptr, "Test bot");
        service = modcmd_add_service(bot);
        joe = AddUser(remote, "joe", "joe", "joe.example", "+i", "Joe", 1000, ip_address{}, "");
    }

    // Providers are reset to empty after cleanup so later code does not call into these fake maps.
    void TearDown() override
    {
        modcmd_cleanup();
        network_state_clear();
        services_server = nullptr;
        set_account_provider({});
        set_channel_provider({});
    }

    // Registers the command in module without binding it; bind does both under the same name.
    // Defaults are min_argc 1, no flags and record_call as handler.
    modcmd_command* add(std::string_view name, unsigned min_argc = 1, std::uint32_t flags = 0,
                        std::initializer_list<modcmd_option> options = {}, modcmd_func fn = record_call)
    {
        return modcmd_add_command(module, name, fn, min_argc, flags, options);
    }

    modcmd_binding* bind(std::string_view name, unsigned min_argc = 1, std::uint32_t flags = 0,
                         std::initializer_list<modcmd_option> options = {}, modcmd_func fn = record_call)
    {
        return modcmd_bind(service, add(name, min_argc, flags, options, fn), name);
    }

    // Sends text to TestBot as joe (or another user) and returns the
    // texts of the NOTICEs sent back.
    std::vector<std::string> say(std::string_view text, irc_user* from = nullptr, bool qualified = false)
    {
        // Every line emitted while cap is alive is collected; take() hands them to notices for
        // stripping.
        emit_capture cap;
        modcmd_privmsg(from ? from : joe, bot, text, qualified);
        return notices(cap.take());
    }

    std::vector<std::string> say_in(irc_channel* channel, std::string_view text, irc_user* from = nullptr)
    {
        emit_capture cap;
        modcmd_channel_trigger(from ? from : joe, channel, text, bot);
        return notices(cap.take());
    }

    // Keeps the text after the first " :" of each line, e.g. ":TestBot NOTICE joe :Hello there"
    // gives "Hello there". Lines without " :" pass through whole, and lines are not filtered by
    // command.
    static std::vector<std::string> notices(const std::vector<std::string>& lines)
    {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            auto pos = l.find(" :");
            out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
        }
        return out;
    }

    irc_user* add_user(std::string_view nick, std::string_view modes = "+i")
    {
        // Every added user sits on the remote hub with ident "id" and host "host.example".
        return AddUser(remote, nick, "id", "host.example", modes, "User", 1000, ip_address{}, "");
    }

    irc_channel* add_channel(std::string_view name, std::string_view modes = "+nt")
    {
        // Created with timestamp 1000 and no bans.
        return channel_create_or_merge(name, 1000, modes, "");
    }

    irc_server* remote = nullptr;
    irc_user* bot = nullptr;
    irc_user* joe = nullptr;
    modcmd_module* module = nullptr;
    modcmd_service* service = nullptr;
    log_type* test_log = nullptr;
};

} // namespace modcmd_test
