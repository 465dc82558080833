// Callers from outside IRC (see remote_callers.h).
#include "framework/remote_callers.h"

#include <absl/container/flat_hash_map.h>

#include "core/config.h"
#include "core/timeq.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// State shared by every caller. by_nick holds raw pointers whose owners are the callers'
// unique_ptrs; remote_caller_free erases the entry. next starts at 1, so the first nick is "web/1"
// and numbers are never reused while the process runs.
struct registry {
    irc_server server;   // the server every caller is "on"; in no table
    absl::flat_hash_map<std::string, remote_caller*> by_nick;   // folded nick
    std::uint64_t next = 1;
    registry()
    {
        server.name = "web.invalid";
        server.description = "Web sessions";
        server.hops = 1;
    }
};

// Function-local static, so the registry and its server are built on first use.
registry& reg()
{
    static registry r;
    return r;
}

// Folds only ASCII A to Z. Caller nicks are "web/" plus digits, so a lookup with any case maps to
// the key stored at creation.
std::string folded(std::string_view nick)
{
    std::string out(nick);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

remote_caller* find_caller(std::string_view nick)
{
    registry& r = reg();
    // Cheap rejections before hashing: the shortest caller nick, "web/1", has five characters and
    // every caller nick starts with w, so most IRC nicks never reach the fold and map lookup.
    if (r.by_nick.empty() || nick.size() < 5 || (nick[0] != 'w' && nick[0] != 'W'))
        return nullptr;
    auto it = r.by_nick.find(folded(nick));
    return it == r.by_nick.end() ? nullptr : it->second;
}

irc_user* lookup(std::string_view nick)
{
    remote_caller* c = find_caller(nick);
    return c ? c->user.get() : nullptr;
}

void deliver(void* data)
{
    auto* caller = static_cast<remote_caller*>(data);
    // The flag is cleared before on_reply runs, so a reply that arrives during the callback
    // schedules a fresh delivery.
    caller->reply_scheduled = false;
    if (caller->on_reply)
        caller->on_reply(caller, caller->on_reply_data);
}

// ":source COMMAND target ..." with target a caller: the caller takes a
// NOTICE's or PRIVMSG's text; every other line for it (account stamps,
// modes) is dropped, as nothing on IRC knows the nick.
bool divert(std::string_view line)
{
    if (reg().by_nick.empty() || line.empty() || line[0] != ':')
        return false;
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos)
        return false;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos)
        return false;
    std::string_view command = line.substr(a + 1, b - a - 1);
    std::size_t c = line.find(' ', b + 1);
    // Offset a ends the source and b ends the command. The target runs to the next space, or to
    // the end when there is none.
    std::string_view target = line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
    remote_caller* caller = find_caller(target);
    if (!caller)
        return false;
    // With no space after the target (c is npos) there is no text, so even a NOTICE is dropped
    // unrecorded. The line is still consumed because the target is a caller.
    if ((command == "NOTICE" || command == "PRIVMSG") && c != std::string_view::npos) {
        std::string_view text = line.substr(c + 1);
        if (!text.empty() && text[0] == ':')
            text.remove_prefix(1);
        // The reply list is capped at 2000. Later texts are dropped but still count as handled.
        if (caller->replies.size() < 2000)
            caller->replies.emplace_back(text);
        if (caller->on_reply && !caller->reply_scheduled) {
            caller->reply_scheduled = true;
            timeq_schedule(current_time, deliver, caller);
        }
    }
    return true;
}

} // namespace

std::unique_ptr<remote_caller> remote_caller_new(std::string_view client_address)
{
    registry& r = reg();
    // The hooks are set whenever the map is empty at creation: for the first caller, and again
    // after every caller has been freed.
    if (r.by_nick.empty()) {
        set_emit_diversion(divert);
        messages_set_detached_lookup(lookup);
    }
    auto caller = std::make_unique<remote_caller>();
    std::string nick = "web/" + std::to_string(r.next++);
    // The host is the client address cut to USER_HOST_LEN characters.
    std::string host(client_address.substr(0, USER_HOST_LEN));
    caller->user = make_detached_user(&r.server, nick, "web", host);
    r.by_nick[folded(nick)] = caller.get();
    return caller;
}

void remote_caller_free(std::unique_ptr<remote_caller> caller)
{
    if (!caller)
        return;
    registry& r = reg();
    // A pending deliver would otherwise run on the freed caller. Clearing on_reply keeps divert
    // from scheduling another one while the release hooks run.
    if (caller->reply_scheduled)
        timeq_cancel(0, deliver, caller.get(), TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC);
    caller->on_reply = nullptr;
    // Still findable while the hooks run, so their last words are dropped.
    release_detached_user(caller->user, "Web session ended");
    // The entry is found by pointer, a walk over every caller, rather than by refolding the nick.
    for (auto it = r.by_nick.begin(); it != r.by_nick.end(); ++it)
        if (it->second == caller.get()) {
            r.by_nick.erase(it);
            break;
        }
}

bool remote_caller_send(remote_caller* caller, std::string_view service, std::string_view text)
{
    modcmd_service* s = modcmd_find_service(service);
    // Also false for a null caller or one whose user is gone.
    if (!s || !s->bot || !caller || !caller->user)
        return false;
    modcmd_privmsg(caller->user.get(), s->bot, text, true);
    return true;
}

std::size_t remote_caller_count()
{
    // Each caller adds one entry in remote_caller_new and removes it in remote_caller_free, so
    // this is the number alive.
    return reg().by_nick.size();
}
