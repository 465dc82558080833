// The web interface (see web_rpc.h).
//
// Every RPC that runs a services command does it through a remote caller
// (framework/remote_callers.h): a user that is not on IRC, whose commands
// pass the dispatcher's access checks and audit like an IRC user's, and
// whose replies come back here as lines. A session owns one caller, logged
// in to its account. Password checks go through the account service's own
// AUTH, on the worker pool, charged to one login caller per client address,
// so repeated guessing from an address is gagged as it is on IRC.
#include "app/web_rpc.h"

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/http_server.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "core/timeq.h"
#include "core/units.h"
#include "core/workers.h"
#include "framework/accounts.h"
#include "framework/modcmd.h"
#include "framework/remote_callers.h"
#include "framework/service_counts.h"
#include "irc/network_state.h"
#include "irc/uplinks.h"

using json = nlohmann::json;

namespace {

// JSON-RPC error codes: the standard ones, then ours.
constexpr int RPC_PARSE_ERROR = -32700;
// -32700 to -32600 are the JSON-RPC standard codes. The codes below -32000 fall in the band
// JSON-RPC leaves to the server for its own errors.
constexpr int RPC_INVALID_REQUEST = -32600;
constexpr int RPC_METHOD_NOT_FOUND = -32601;
constexpr int RPC_INVALID_PARAMS = -32602;
constexpr int RPC_NOT_LOGGED_IN = -32001;      // no token, unknown or expired token
constexpr int RPC_WRONG_ADDRESS = -32002;      // the token belongs to another client address
constexpr int RPC_BUSY = -32003;               // a call of this session or address is still running
constexpr int RPC_REFUSED = -32010;            // the services refused; message is their text
constexpr int RPC_NO_SUCH_SERVICE = -32011;
constexpr int RPC_NO_SUCH_ACCOUNT = -32012;

// Counted in bytes of the UTF-8 text, because text_param compares std::string::size. A non-ASCII
// character therefore uses more than one of the 400.
constexpr std::size_t MAX_PARAM = 400;         // characters of one text parameter
// The is_online error message repeats this number as text, so a change here must be made there
// too.
constexpr std::size_t MAX_NICKS = 100;         // nicks of one is_online call
// start_call schedules on_timeout this many seconds ahead. A call with no reply by then is
// answered with whatever lines it has, possibly none.
constexpr std::time_t CALL_WAIT = 10;          // seconds an answer may take
constexpr const char* TOKEN_HEADER = "x-vorn-token";

// Defaults, used until read_settings finds a positive duration or a web root in the config.
struct web_settings {
    std::time_t session_lifetime = 3600;
    std::time_t session_idle = 1800;
    std::string web_root = "web";
};

// One per token. The session owns its caller, which is logged in to the session's account and
// freed only through end_session.
struct session {
    std::string token;
    // The address the session was opened from. find_session refuses the token from any other
    // address.
    std::string client;
    std::unique_ptr<remote_caller> caller;
    // Absolute deadline set at login and never extended. idle_until is pushed forward on each
    // accepted request, so whichever comes first ends the session.
    std::time_t expires = 0;
    std::time_t idle_until = 0;
};

// A client address's caller for logins, kept while it has been used lately
// so its guessing policer outlives one request.
struct login_guard {
    std::unique_ptr<remote_caller> caller;
    std::time_t last_used = 0;
};

// Decides how finish turns the services' lines into an answer. Only the login-like kinds can open
// a session.
enum class call_kind { command, login, register_account, confirm, reset };

// An RPC waiting for the services' answer.
struct call {
    // The HTTP request to answer; id is the JSON-RPC id echoed back in the answer.
    std::uint64_t http_id = 0;
    json id;
    call_kind kind = call_kind::command;
    // Not owned. It is also the call's key in web_state::calls, so each caller has at most one
    // call in flight.
    remote_caller* caller = nullptr;
    std::unique_ptr<remote_caller> owned;   // a caller made for this call only
    // The account name from the params. finish uses it for register, to look the account up after
    // the services answered.
    std::string account;
    std::string client;
};

struct static_file {
    std::string content_type;
    std::string body;
};

struct web_state {
    web_settings settings;
    // A session is owned here. A session's caller can also appear as a key in calls while it has a
    // call waiting.
    absl::flat_hash_map<std::string, std::unique_ptr<session>> sessions;   // by token
    absl::flat_hash_map<std::string, login_guard> guards;                  // by client address
    // Keyed by the call's caller. on_reply and on_timeout use this map to find the call, and a
    // missing entry makes them do nothing.
    absl::flat_hash_map<remote_caller*, std::unique_ptr<call>> calls;
    // Filled by load_files from the three known panel files. A request path not found here gets a
    // 404.
    absl::flat_hash_map<std::string, static_file> files;                   // by path
    log_type* log = nullptr;
    bool sweeping = false;
    // Exported only by metrics_text. rpc_errors is bumped inside rpc_error, so every error answer
    // is counted whatever its cause.
    std::uint64_t rpc_calls = 0;
    std::uint64_t rpc_errors = 0;
};

// Function-local static, built on first use.
web_state& state()
{
    static web_state s;
    return s;
}

// ---------------------------------------------------------------------------
// Answers

http_response json_response(const json& body, unsigned status = 200)
{
    http_response r;
    r.status = status;
    r.content_type = "application/json";
    // Indent -1 gives one compact line, and ensure_ascii false keeps UTF-8 as it is. The replace
    // handler turns invalid UTF-8 in service replies into U+FFFD, where the default handler would
    // throw.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // Answers can carry session tokens and account data, so nothing may be cached.
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

json rpc_error(const json& id, int code, std::string_view message)
{
    ++state().rpc_errors;
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json rpc_result(const json& id, json result)
{
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

void answer(std::uint64_t http_id, const json& body)
{
    http_respond(http_id, json_response(body));
}

// Sets no content type and adds a trailing newline, for short human-readable refusals.
http_response plain(unsigned status, std::string text)
{
    http_response r;
    r.status = status;
    r.body = std::move(text);
    r.body += '\n';
    return r;
}

// Formatting codes (bold, colour, underline...) are for IRC clients.
std::string strip_codes(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // Example: "\x0304,12hi" skips "04", sees the comma followed by a digit, skips ",12" and
        // keeps "hi". "\x03,5" skips no digit, so the comma and the 5 stay. Three digits after
        // \x03 lose only the first two.
        if (c == 3) {   // colour: up to two digits, optionally ",dd"
            std::size_t n = 0;
            while (n < 2 && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])))
                ++i, ++n;
            if (n && i + 2 < line.size() && line[i + 1] == ',' &&
                std::isdigit(static_cast<unsigned char>(line[i + 2]))) {
                ++i;
                n = 0;
                while (n < 2 && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])))
                    ++i, ++n;
            }
            continue;
        }
        // These control bytes take no arguments, so each is dropped on its own. Every other byte,
        // including UTF-8, is copied unchanged.
        if (c == 2 || c == 15 || c == 22 || c == 29 || c == 31 || c == 1)
            continue;
        out += static_cast<char>(c);
    }
    return out;
}

// Drains the caller's reply buffer, so lines from one call never leak into the next call on the
// same caller.
json reply_lines(remote_caller* caller)
{
    json lines = json::array();
    for (const std::string& line : caller->replies)
        lines.push_back(strip_codes(line));
    caller->replies.clear();
    return lines;
}

// The services' first line becomes the error message. This fallback covers a call that timed out
// or got no reply.
std::string first_line(const json& lines)
{
    return lines.empty() ? std::string("No answer from the services.") : lines.front().get<std::string>();
}

// ---------------------------------------------------------------------------
// Audit

void audit(const http_request& request, std::string_view what, const remote_caller* caller)
{
    web_state& s = state();
    // Stays null until web_init registers the HTTP log type, and nothing is logged before that.
    if (!s.log)
        return;
    log_entry entry;
    entry.severity = LOG_COMMAND;
    entry.bot_nick = "HTTP";
    // "-" for requests with no caller, such as is_online, parse errors and file fetches.
    entry.user_nick = caller && caller->user ? std::string(caller->user->nick()) : std::string("-");
    if (caller && caller->user && caller->user->account)
        entry.user_account = std::string(caller->user->account->name());
    // The web client's address stands in for an IRC hostmask, so audit lines can be matched to an
    // address.
    entry.user_hostmask = "web@" + request.client;
    entry.command = std::string(what);
    log_audit_entry(s.log, std::move(entry));
}

// ---------------------------------------------------------------------------
// Sessions

std::string new_token()
{
    // 32 random bytes from libsodium become 64 hex characters. find_session's 128-character cap
    // leaves room for these.
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

void end_session(const std::string& token)
{
    web_state& s = state();
    auto it = s.sessions.find(token);
    if (it == s.sessions.end())
        return;
    // The session is moved out of the map before the erase, so its caller lives until any call
    // keyed by it is gone.
    std::unique_ptr<session> gone = std::move(it->second);
    s.sessions.erase(it);
    // Drops a call still waiting on this caller. A later reply or timeout for it then finds no
    // entry and does nothing.
    s.calls.erase(gone->caller.get());
    remote_caller_free(std::move(gone->caller));
}

// Moves the login from `from` (just logged in by the services) to a new
// session's caller, so the address's login caller stays free for the next
// login and keeps its guessing record.
std::string open_session(remote_caller* from, const std::string& client)
{
    web_state& s = state();
    // from is the caller the services just logged in: an address's login guard, or the caller
    // owned by a register call.
    account* acct = from->user->account;
    auto set_account = get_account_operations().set_user_account;
    // Returns an empty token when the caller holds no account or the accounts module provides no
    // set_user_account. No session is made in that case.
    if (!acct || !set_account)
        return {};
    auto sess = std::make_unique<session>();
    sess->token = new_token();
    sess->client = client;
    sess->caller = remote_caller_new(client);
    sess->expires = current_time + s.settings.session_lifetime;
    sess->idle_until = current_time + s.settings.session_idle;
    // Logs the login caller out, along with the stamped mode bit, before the same account is put
    // on the new caller. acct was read beforehand, so it survives the unset.
    set_account(from->user.get(), nullptr, false);
    from->user->modes &= ~UMODE_STAMPED;
    set_account(sess->caller->user.get(), acct, false);
    std::string token = sess->token;
    s.sessions[token] = std::move(sess);
    return token;
}

enum class token_check { ok, missing, wrong_address };

session* find_session(const http_request& request, token_check& why)
{
    web_state& s = state();
    std::string_view token = request.header(TOKEN_HEADER);
    // Set to missing first, so an unknown, oversized or expired token reports "not logged in"
    // without telling those cases apart.
    why = token_check::missing;
    if (token.empty() || token.size() > 128)
        return nullptr;
    auto it = s.sessions.find(std::string(token));
    if (it == s.sessions.end())
        return nullptr;
    session* sess = it->second.get();
    // Also ends the session when its caller no longer holds an account, so a session whose account
    // was cleared cannot be used.
    if (current_time >= sess->expires || current_time >= sess->idle_until || !sess->caller->user->account) {
        end_session(sess->token);
        return nullptr;
    }
    // Checked after expiry and left in place, so the owner at the right address can still use the
    // session after a mismatch.
    if (sess->client != request.client) {
        why = token_check::wrong_address;
        return nullptr;
    }
    why = token_check::ok;
    // Sliding idle window. With the defaults, a session used every ten minutes still ends 3600
    // seconds after login, because expires is never moved.
    sess->idle_until = current_time + s.settings.session_idle;
    return sess;
}

remote_caller* guard_caller(const std::string& client)
{
    // operator[] creates the guard on an address's first login-like call. Later calls from that
    // address share its caller and so its guessing record.
    login_guard& g = state().guards[client];
    if (!g.caller)
        g.caller = remote_caller_new(client);
    g.last_used = current_time;
    return g.caller.get();
}

// Drops expired sessions and idle login callers; runs every minute.
void sweep(void*)
{
    web_state& s = state();
    // Tokens are collected first because end_session erases from the map being walked.
    std::vector<std::string> expired;
    for (auto& [token, sess] : s.sessions)
        if (current_time >= sess->expires || current_time >= sess->idle_until)
            expired.push_back(token);
    for (const std::string& token : expired)
        end_session(token);
    for (auto it = s.guards.begin(); it != s.guards.end();) {
        // next is taken before the erase. The erase removes only this element, and the walk
        // continues from next.
        auto next = std::next(it);
        // The guard's 3600-second idle limit is fixed and does not follow the session settings. A
        // guard busy with a call is kept, so the call's caller pointer stays valid.
        if (current_time - it->second.last_used > 3600 && !s.calls.contains(it->second.caller.get())) {
            remote_caller_free(std::move(it->second.caller));
            s.guards.erase(it);
        }
        it = next;
    }
    // Reschedules itself, so the sweep runs every 60 seconds from web_init on.
    timeq_schedule(current_time + 60, sweep, nullptr);
}

// ---------------------------------------------------------------------------
// Calls that wait for the services

std::string service_nick(const char* key, const char* fallback)
{
    // Read from the config on each use, so a reload that renames a service takes effect on the
    // next call.
    const std::string* nick = conf_get_string(key);
    return nick ? *nick : std::string(fallback);
}

std::string nickserv_nick() { return service_nick("services/nickserv/nick", "NickServ"); }
std::string chanserv_nick() { return service_nick("services/chanserv/nick", "ChanServ"); }

void finish(call* c);

// Hooked on the caller only while a call waits. finish runs only if the caller's call is still in
// the map.
void on_reply(remote_caller* caller, void*)
{
    auto it = state().calls.find(caller);
    if (it != state().calls.end())
        finish(it->second.get());
}

void on_timeout(void* data)
{
    // The timer's data is the caller pointer, used only as a lookup key, never dereferenced here.
    auto* caller = static_cast<remote_caller*>(data);
    auto it = state().calls.find(caller);
    if (it != state().calls.end())
        finish(it->second.get());
}

// Sends the text; answers at once when the command is done, else when
// the first reply arrives (the rest of the same pass comes with it) or
// after CALL_WAIT seconds.
void start_call(std::unique_ptr<call> c, const std::string& service, const std::string& text)
{
    web_state& s = state();
    remote_caller* caller = c->caller;
    // One call per caller at a time: a session runs its calls one by one, and an address's login,
    // confirm and reset calls queue behind each other. The refused call is answered at once and
    // never registered.
    if (s.calls.contains(caller)) {
        answer(c->http_id, rpc_error(c->id, RPC_BUSY, "Another call is still running; try again."));
        return;
    }
    // Clears stale lines, so the checks below see only replies to this text.
    caller->replies.clear();
    if (!remote_caller_send(caller, service, text)) {
        answer(c->http_id, rpc_error(c->id, RPC_NO_SUCH_SERVICE, "No such service."));
        return;
    }
    // Taken before the move, because finish needs the call after ownership passes to the map.
    call* raw = c.get();
    s.calls[caller] = std::move(c);
    // Done already: it answered, or it was silent and left no work on the
    // pool whose completion could still answer.
    if (!caller->replies.empty() || workers_pending() == 0) {
        finish(raw);
        return;
    }
    // Either the first reply or the timeout calls finish, and finish disarms the other.
    caller->on_reply = on_reply;
    timeq_schedule(current_time + CALL_WAIT, on_timeout, caller);
}

void finish(call* c)
{
    web_state& s = state();
    remote_caller* caller = c->caller;
    // Both triggers are disarmed first, so a late reply or a timer cannot finish the same call
    // twice.
    caller->on_reply = nullptr;
    timeq_cancel(0, on_timeout, caller, TIMEQ_ANY_TIME);
    json lines = reply_lines(caller);
    json out;
    switch (c->kind) {
    case call_kind::command:
    case call_kind::reset:
        out = rpc_result(c->id, {{"lines", lines}});
        break;
    case call_kind::login:
    case call_kind::register_account:
    case call_kind::confirm:
        // On success, open_session moves the account to a fresh session caller. The login guard
        // therefore ends each call logged out and ready for the next login.
        if (caller->user && caller->user->account) {
            std::string name(caller->user->account->name());
            std::string token = open_session(caller, c->client);
            // expires uses the same current_time as open_session, so it matches the session's own
            // expires field.
            out = rpc_result(c->id, {{"token", token},
                                     {"account", name},
                                     {"expires", static_cast<long long>(current_time + s.settings.session_lifetime)},
                                     {"lines", lines}});
        } else if (c->kind == call_kind::login || c->kind == call_kind::confirm) {
            out = rpc_error(c->id, RPC_REFUSED, first_line(lines));
        } else {
            // Registered but waiting for the mail cookie, or refused: the
            // services' lines say which.
            bool registered = get_account(c->account) != nullptr;
            if (registered)
                out = rpc_result(c->id, {{"account", c->account}, {"lines", lines}});
            else
                out = rpc_error(c->id, RPC_REFUSED, first_line(lines));
        }
        break;
    }
    // The answer is sent before the entry is removed, while c and its lines are still valid.
    answer(c->http_id, out);
    // Erasing destroys the call (and a caller made for it alone).
    auto node = s.calls.extract(caller);
    if (!node.empty() && node.mapped()->owned)
        remote_caller_free(std::move(node.mapped()->owned));
}

// ---------------------------------------------------------------------------
// Methods

bool text_param(const json& params, const char* name, std::string& out, bool required = true)
{
    // A missing parameter clears out and is an error only when required. An optional empty string
    // is accepted, while a required empty one is refused below.
    if (!params.is_object() || !params.contains(name)) {
        out.clear();
        return !required;
    }
    const json& v = params[name];
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    if (out.size() > MAX_PARAM || (required && out.empty()))
        return false;
    // Rejects every control byte, tab and newline included, so a parameter cannot add a line to
    // the command text. Bytes from 128 up pass, so UTF-8 is allowed.
    for (unsigned char c : out)
        if (c < 32 || c == 127)
            return false;
    return true;
}

// One word: no spaces (an account name, a password, a cookie, a channel).
bool word_param(const json& params, const char* name, std::string& out, bool required = true)
{
    // Example: an account "a b" is refused here, so "AUTH a b pw" can never shift the password
    // into another word.
    return text_param(params, name, out, required) && out.find(' ') == std::string::npos;
}

json account_json(const account* acct, bool own)
{
    json nicks = json::array();
    for (std::string_view n : acct->nicks())
        nicks.push_back(std::string(n));
    json out{{"account", std::string(acct->name())},
             {"registered", static_cast<long long>(acct->registered)},
             {"nicks", nicks}};
    if (own) {
        out["email"] = std::string(acct->email_addr());
        json masks = json::array();
        for (std::string_view m : acct->masks())
            masks.push_back(std::string(m));
        out["masks"] = masks;
        json channels = json::array();
        // The channel operation may be unset, in which case channels stays an empty list.
        if (auto entries = get_account_channel_operations().entries)
            for (const account_channel_entry& e : entries(acct))
                channels.push_back({{"channel", e.channel}, {"access", e.access}, {"suspended", e.suspended}});
        out["channels"] = channels;
    }
    return out;
}

void run_method(const http_request& request, const std::string& method, const json& params, const json& id)
{
    web_state& s = state();
    // Returns void, so branches can write "return fail(...)" and answer exactly once.
    auto fail = [&](int code, std::string_view text) { answer(request.id, rpc_error(id, code, text)); };
    // Answers the error itself. Callers only need to return when it gives null.
    auto need_session = [&]() -> session* {
        token_check why;
        session* sess = find_session(request, why);
        if (!sess)
            fail(why == token_check::wrong_address ? RPC_WRONG_ADDRESS : RPC_NOT_LOGGED_IN,
                 why == token_check::wrong_address ? "This session belongs to another address."
                                                   : "Not logged in, or the session has expired.");
        return sess;
    };
    // Copies the request's id and address into the call. For register the caller is null here and
    // is set afterwards.
    auto make_call = [&](call_kind kind, remote_caller* caller) {
        auto c = std::make_unique<call>();
        c->http_id = request.id;
        c->id = id;
        c->kind = kind;
        c->caller = caller;
        c->client = request.client;
        return c;
    };

    if (method == "login") {
        std::string name, password;
        if (!word_param(params, "account", name) || !word_param(params, "password", password))
            return fail(RPC_INVALID_PARAMS, "Give \"account\" and \"password\".");
        // Runs on the address's shared login caller, so failed AUTH attempts from one address add
        // up there, as they would for one IRC user.
        remote_caller* caller = guard_caller(request.client);
        // The audit text names the account only, never the password.
        audit(request, "RPC login " + name, caller);
        auto c = make_call(call_kind::login, caller);
        c->account = name;
        // Sends "AUTH name password" to the account service. word_param has already made sure each
        // part is a single word.
        return start_call(std::move(c), nickserv_nick(), "AUTH " + name + " " + password);
    }
    if (method == "register") {
        std::string name, password, email;
        if (!word_param(params, "account", name) || !word_param(params, "password", password) ||
            !word_param(params, "email", email, false))
            return fail(RPC_INVALID_PARAMS, "Give \"account\", \"password\" and, where asked for, \"email\".");
        auto c = make_call(call_kind::register_account, nullptr);
        // Register uses a fresh caller owned by the call, not the address guard. finish frees it
        // after answering.
        c->owned = remote_caller_new(request.client);
        c->caller = c->owned.get();
        c->account = name;
        audit(request, "RPC register " + name, c->caller);
        std::string text = "REGISTER " + name + " " + password;
        // The email is appended only when given, so "REGISTER name password" is sent when it is
        // absent.
        if (!email.empty())
            text += " " + email;
        return start_call(std::move(c), nickserv_nick(), text);
    }
    if (method == "confirm") {
        std::string name, cookie;
        if (!word_param(params, "account", name) || !word_param(params, "cookie", cookie))
            return fail(RPC_INVALID_PARAMS, "Give \"account\" and \"cookie\".");
        remote_caller* caller = guard_caller(request.client);
        audit(request, "RPC confirm " + name, caller);
        auto c = make_call(call_kind::confirm, caller);
        c->account = name;
        // A cookie that logs the account in opens a session in finish, just as a login does.
        return start_call(std::move(c), nickserv_nick(), "COOKIE " + name + " " + cookie);
    }
    if (method == "reset_password") {
        std::string name, password;
        if (!word_param(params, "account", name) || !word_param(params, "password", password))
            return fail(RPC_INVALID_PARAMS, "Give \"account\" and the new \"password\".");
        remote_caller* caller = guard_caller(request.client);
        audit(request, "RPC reset_password " + name, caller);
        // The reset kind returns only the services' lines and never opens a session.
        return start_call(make_call(call_kind::reset, caller), nickserv_nick(), "RESETPASS " + name + " " + password);
    }
    if (method == "is_online") {
        // A list of up to MAX_NICKS entries. No session is needed for this method.
        if (!params.is_object() || !params.contains("nicks") || !params["nicks"].is_array() ||
            params["nicks"].size() > MAX_NICKS)
            return fail(RPC_INVALID_PARAMS, "Give \"nicks\", a list of at most 100 nicks.");
        json out = json::object();
        for (const json& n : params["nicks"]) {
            // One bad entry fails the whole call, so no partial answer is ever sent.
            if (!n.is_string() || n.get<std::string>().size() > 64)
                return fail(RPC_INVALID_PARAMS, "Nicks are texts of at most 64 characters.");
            std::string nick = n.get<std::string>();
            irc_user* u = find_user(nick);
            // Dead users and service bots count as offline. A nick given twice is answered under
            // one key.
            out[nick] = u && !u->is_dead && !is_service_bot(u);
        }
        audit(request, "RPC is_online", nullptr);
        return answer(request.id, rpc_result(id, out));
    }

    // Must list every method handled below. A name missing from this list is refused before the
    // session check, so unknown methods answer "No such method" even without a token.
    static const std::string_view session_methods[] = {"logout", "command", "account_info", "my_channels",
                                                        "channel_info", "access_list", "lookup_account"};
    if (std::find(std::begin(session_methods), std::end(session_methods), method) == std::end(session_methods))
        return fail(RPC_METHOD_NOT_FOUND, "No such method.");

    // The rest needs a session.
    session* sess = need_session();
    if (!sess)
        return;
    remote_caller* caller = sess->caller.get();
    if (method == "logout") {
        audit(request, "RPC logout", caller);
        end_session(sess->token);
        return answer(request.id, rpc_result(id, {{"ok", true}}));
    }
    if (method == "command") {
        std::string service, text;
        if (!word_param(params, "service", service) || !text_param(params, "text", text))
            return fail(RPC_INVALID_PARAMS, "Give \"service\" (a bot nick) and \"text\" (the command).");
        // The command's words are audited by the dispatcher (secrets masked).
        audit(request, "RPC command " + service, caller);
        // remote_caller_send refuses a service nick it does not know, and start_call then answers
        // RPC_NO_SUCH_SERVICE.
        return start_call(make_call(call_kind::command, caller), service, text);
    }
    if (method == "account_info") {
        audit(request, "RPC account_info", caller);
        // Not null: find_session refuses sessions whose caller lost its account.
        return answer(request.id, rpc_result(id, account_json(caller->user->account, true)));
    }
    if (method == "my_channels") {
        audit(request, "RPC my_channels", caller);
        json channels = json::array();
        if (auto entries = get_account_channel_operations().entries)
            for (const account_channel_entry& e : entries(caller->user->account))
                channels.push_back({{"channel", e.channel}, {"access", e.access}, {"suspended", e.suspended}});
        return answer(request.id, rpc_result(id, channels));
    }
    if (method == "channel_info" || method == "access_list") {
        std::string channel;
        // channel[0] exists, because a required word is never empty.
        if (!word_param(params, "channel", channel) || channel[0] != '#')
            return fail(RPC_INVALID_PARAMS, "Give \"channel\".");
        audit(request, "RPC " + method + " " + channel, caller);
        // Sent to ChanServ as the session's user, so the dispatcher's access rules decide what the
        // lines show.
        std::string text = (method == "channel_info" ? "INFO " : "USERS ") + channel;
        return start_call(make_call(call_kind::command, caller), chanserv_nick(), text);
    }
    if (method == "lookup_account") {
        std::string name;
        if (!word_param(params, "account", name))
            return fail(RPC_INVALID_PARAMS, "Give \"account\".");
        account* acct = get_account(name);
        if (!acct)
            return fail(RPC_NO_SUCH_ACCOUNT, "No such account.");
        audit(request, "RPC lookup_account " + name, caller);
        // The full view is given only when the account looked up is the session's own.
        return answer(request.id, rpc_result(id, account_json(acct, acct == caller->user->account)));
    }
    (void)s;
    fail(RPC_METHOD_NOT_FOUND, "No such method.");
}

void handle_rpc(const http_request& request)
{
    if (request.method != "POST") {
        http_response r = plain(405, "Use POST.");
        r.headers.emplace_back("Allow", "POST");
        http_respond(request.id, r);
        return;
    }
    // A form on another site cannot send this type without asking first,
    // and we never allow it: one of the two guards against forged requests
    // (the other is the token, which only ever travels in a header).
    std::string_view type = request.header("content-type");
    // A prefix check, so "application/json; charset=utf-8" passes. Any other type, and an absent
    // header, gets 415.
    if (type.substr(0, 16) != "application/json") {
        http_respond(request.id, plain(415, "Send application/json."));
        return;
    }
    std::string_view origin = request.header("origin");
    std::string_view host = request.header("host");
    if (!origin.empty() && !host.empty()) {
        std::size_t scheme = origin.find("://");
        std::string_view origin_host = scheme == std::string_view::npos ? origin : origin.substr(scheme + 3);
        if (origin_host != host) {
            audit(request, "RPC refused: foreign origin", nullptr);
            http_respond(request.id, plain(403, "Cross-origin requests are refused."));
            return;
        }
    }
    // Counts only requests that got past the method, content-type and origin checks.
    ++state().rpc_calls;
    // allow_exceptions is false, so bad JSON gives a discarded value instead of a throw.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
        audit(request, "RPC parse error", nullptr);
        answer(request.id, rpc_error(nullptr, RPC_PARSE_ERROR, "Parse error."));
        return;
    }
    if (!body.is_object()) {
        answer(request.id, rpc_error(nullptr, RPC_INVALID_REQUEST, "Send one request object (no batches)."));
        return;
    }
    json id = body.contains("id") ? body["id"] : json(nullptr);
    // An id that is not null, a string or an integer, or a string longer than 64 characters, is
    // replaced by null instead of being refused.
    if (!(id.is_null() || id.is_string() || id.is_number_integer()) ||
        (id.is_string() && id.get<std::string>().size() > 64))
        id = nullptr;
    if (!body.contains("jsonrpc") || body["jsonrpc"] != "2.0" || !body.contains("method") ||
        !body["method"].is_string()) {
        answer(request.id, rpc_error(id, RPC_INVALID_REQUEST, "Invalid request."));
        return;
    }
    // Missing params mean an empty object, while an array of params is refused below.
    json params = body.contains("params") ? body["params"] : json::object();
    if (!params.is_object()) {
        answer(request.id, rpc_error(id, RPC_INVALID_PARAMS, "Params must be an object."));
        return;
    }
    std::string method = body["method"].get<std::string>();
    if (method.size() > 32) {
        answer(request.id, rpc_error(id, RPC_METHOD_NOT_FOUND, "No such method."));
        return;
    }
    // Catches a json exception thrown by a get or an access inside a method. http_pending makes
    // sure a request already answered is not answered twice.
    try {
        run_method(request, method, params, id);
    } catch (const json::exception&) {
        if (http_pending(request.id))
            answer(request.id, rpc_error(id, RPC_INVALID_PARAMS, "Invalid params."));
    }
}

// ---------------------------------------------------------------------------
// Metrics and health

void metric(std::string& out, const char* name, const char* type, const char* help, double value,
            const std::string& labels = {})
{
    char buf[64];
    // %.17g prints enough digits for any double to read back exactly.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    // A null help prints only the sample line. This lets several labelled samples share one
    // HELP/TYPE header.
    if (help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += ' ';
    out += buf;
    out += '\n';
}

std::string label_value(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // Prometheus label escaping: a backslash or quote gets a backslash first, and a newline
        // becomes the two characters \n.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

bool linked()
{
    uplink_entry* e = current_uplink();
    // Counts as linked only once the burst with the current uplink is complete. Connecting, or
    // having the password accepted, is not enough.
    return uplink_connected() && e && e->state == LINK_BURST_DONE;
}

std::string metrics_text()
{
    std::string out;
    metric(out, "vorn_users", "gauge", "Users on the network.", static_cast<double>(user_dict.size()));
    metric(out, "vorn_channels", "gauge", "Channels on the network.", static_cast<double>(channel_dict.size()));
    metric(out, "vorn_servers", "gauge", "Servers on the network.", static_cast<double>(server_dict.size()));
    metric(out, "vorn_accounts", "gauge", "Registered accounts.", static_cast<double>(count_accounts()));
    metric(out, "vorn_registered_channels", "gauge", "Registered channels.",
           static_cast<double>(count_registered_channels()));
    bool first = true;
    // Two separate loops keep all samples of each counter together under its single header.
    for (auto& n : modcmd_services()) {
        std::string labels = "service=\"" + label_value(n.key) + "\"";
        metric(out, "vorn_commands_total", "counter", first ? "Commands that reached a service's binding." : nullptr,
               static_cast<double>(n.data->commands_run), labels);
        first = false;
    }
    first = true;
    for (auto& n : modcmd_services()) {
        std::string labels = "service=\"" + label_value(n.key) + "\"";
        metric(out, "vorn_command_failures_total", "counter", first ? "Commands refused or failed." : nullptr,
               static_cast<double>(n.data->commands_failed), labels);
        first = false;
    }
    metric(out, "vorn_worker_queue_depth", "gauge", "Worker pool jobs not yet completed.",
           static_cast<double>(workers_pending()));
    const worker_latency& lat = workers_latency();
    metric(out, "vorn_worker_job_seconds_sum", "counter", "Time from submission to completion of worker jobs (password hashing).",
           lat.seconds_total);
    metric(out, "vorn_worker_job_seconds_count", "counter", "Worker jobs completed.", static_cast<double>(lat.jobs));
    const saxdb_write_stats& db = saxdb_stats();
    metric(out, "vorn_database_write_seconds_sum", "counter", "Time spent writing databases.", db.seconds_total);
    metric(out, "vorn_database_writes_total", "counter", "Successful database writes.", static_cast<double>(db.writes));
    metric(out, "vorn_database_write_failures_total", "counter", "Failed database writes.",
           static_cast<double>(db.failures));
    uplink_entry* e = current_uplink();
    metric(out, "vorn_link_state", "gauge", "Uplink state: 0 down, 1 connecting, 2 password accepted, 3 linked.",
           uplink_connected() && e ? static_cast<double>(e->state) : 0.0);
    const uplink_traffic& t = uplink_traffic_stats();
    metric(out, "vorn_uplink_received_bytes_total", "counter", "Bytes read from the uplink.",
           static_cast<double>(t.bytes_in));
    metric(out, "vorn_uplink_sent_bytes_total", "counter", "Bytes queued for the uplink.",
           static_cast<double>(t.bytes_out));
    metric(out, "vorn_uplink_connects_total", "counter", "Connections to an uplink established.",
           static_cast<double>(t.connects));
    metric(out, "vorn_uplink_reconnects_total", "counter", "Connections after the first.",
           static_cast<double>(t.connects ? t.connects - 1 : 0));
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // User plus system CPU time. Microseconds from both are added before dividing, so a sum over
    // one second still comes out right.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    metric(out, "process_cpu_seconds_total", "counter", "CPU time used by the process.", cpu);
    long pages = 0, resident = 0;
    // The first two fields of /proc/self/statm are total and resident size in pages. Example: 2500
    // resident pages at 4096 bytes report 10240000. If the file can't be read or parsed, both stay
    // 0.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            pages = resident = 0;
        std::fclose(f);
    }
    double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    metric(out, "process_resident_memory_bytes", "gauge", "Resident memory.", static_cast<double>(resident) * page);
    metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory.", static_cast<double>(pages) * page);
    const http_counters& h = http_stats();
    metric(out, "vorn_http_requests_total", "counter", "HTTP requests received.", static_cast<double>(h.requests));
    // Both counts are refusals over an HTTP limit, so they are reported as one counter.
    metric(out, "vorn_http_refused_total", "counter", "HTTP requests refused over a limit.",
           static_cast<double>(h.refused + h.oversized));
    metric(out, "vorn_rpc_calls_total", "counter", "JSON-RPC calls.", static_cast<double>(state().rpc_calls));
    metric(out, "vorn_rpc_errors_total", "counter", "JSON-RPC error answers.", static_cast<double>(state().rpc_errors));
    metric(out, "vorn_web_sessions", "gauge", "Web sessions alive.", static_cast<double>(state().sessions.size()));
    return out;
}

void handle_health(const http_request& request)
{
    const saxdb_write_stats& db = saxdb_stats();
    // Not being linked is reported before any database failure. Either gives a 503, so a health
    // probe fails.
    if (!linked()) {
        http_respond(request.id, plain(503, "not linked to the network"));
        return;
    }
    if (!db.last_ok) {
        http_respond(request.id, plain(503, "the last write of database " + db.last_failure + " failed"));
        return;
    }
    http_respond(request.id, plain(200, "ok"));
}

// ---------------------------------------------------------------------------
// The panel's files

void add_security_headers(http_response& r)
{
    // The panel may load scripts, styles, images and fetches only from its own origin, may not be
    // framed, and may not submit forms anywhere.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                           "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

void load_files()
{
    web_state& s = state();
    // Cleared first, so a reload also drops a file that has been removed from the web root.
    s.files.clear();
    static const struct {
        const char* name;
        const char* type;
    } known[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"panel.css", "text/css; charset=utf-8"},
        {"panel.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& k : known) {
        std::ifstream in(s.settings.web_root + "/" + k.name, std::ios::binary);
        // A missing or unreadable file is skipped, and its path then answers 404.
        if (!in)
            continue;
        std::ostringstream body;
        body << in.rdbuf();
        // Stored under "/name" to match request paths. The content is read once, so edits show
        // only after a config reload.
        s.files["/" + std::string(k.name)] = {k.type, body.str()};
    }
}

void handle_file(const http_request& request)
{
    if (request.method != "GET" && request.method != "HEAD") {
        http_response r = plain(405, "Use GET.");
        r.headers.emplace_back("Allow", "GET, HEAD");
        http_respond(request.id, r);
        return;
    }
    // Only exact keys of the files map are served. A request path never reaches the filesystem, so
    // "../" paths just miss.
    std::string path = request.path == "/" ? "/index.html" : request.path;
    auto it = state().files.find(path);
    if (it == state().files.end()) {
        http_respond(request.id, plain(404, "Not found."));
        return;
    }
    http_response r;
    r.content_type = it->second.content_type;
    r.body = it->second.body;
    // no-cache lets a browser keep the file but makes it revalidate, so a reloaded panel is picked
    // up.
    r.headers.emplace_back("Cache-Control", "no-cache");
    add_security_headers(r);
    http_respond(request.id, r);
}

void handle(const http_request& request)
{
    if (request.path == "/rpc") {
        handle_rpc(request);
        return;
    }
    // RPC requests are audited per method inside handle_rpc. Every other request is logged here
    // with its method and path cut to 8 and 64 characters.
    audit(request, request.method.substr(0, 8) + " " + request.path.substr(0, 64), nullptr);
    if (request.path == "/metrics" || request.path == "/health") {
        if (request.method != "GET" && request.method != "HEAD") {
            http_response r = plain(405, "Use GET.");
            r.headers.emplace_back("Allow", "GET, HEAD");
            http_respond(request.id, r);
            return;
        }
        if (request.path == "/health") {
            handle_health(request);
            return;
        }
        http_response r;
        // The Prometheus text exposition format content type.
        r.content_type = "text/plain; version=0.0.4; charset=utf-8";
        r.body = metrics_text();
        http_respond(request.id, r);
        return;
    }
    handle_file(request);
}

void read_settings()
{
    web_state& s = state();
    // Built from the defaults each time, so a key removed from the config falls back to its
    // default on reload.
    web_settings w;
    if (const std::string* v = conf_get_string("http/session_lifetime")) {
        std::int64_t t = parse_duration(*v);
        // A duration that is zero, negative or unparseable keeps the default.
        if (t > 0)
            w.session_lifetime = t;
    }
    if (const std::string* v = conf_get_string("http/session_idle")) {
        std::int64_t t = parse_duration(*v);
        if (t > 0)
            w.session_idle = t;
    }
    if (const std::string* v = conf_get_string("http/web_root"))
        w.web_root = *v;
    s.settings = w;
    load_files();
    http_apply(http_read_settings());
}

void web_exit()
{
    web_state& s = state();
    // HTTP is stopped first, so no request arrives while callers are being freed.
    http_stop();
    // Only callers owned by a call are freed here. Calls on session or guard callers are dropped
    // with the map, and their callers are freed below.
    for (auto& [caller, c] : s.calls)
        if (c->owned)
            remote_caller_free(std::move(c->owned));
    // The calls map is emptied before sessions end, so end_session finds no calls to erase.
    s.calls.clear();
    std::vector<std::string> tokens;
    for (auto& [token, sess] : s.sessions)
        tokens.push_back(token);
    for (const std::string& token : tokens)
        end_session(token);
    for (auto& [client, guard] : s.guards)
        remote_caller_free(std::move(guard.caller));
    s.guards.clear();
}

} // namespace

void web_init()
{
    web_state& s = state();
    // Audit entries go to this log type, and audit does nothing until it is set.
    s.log = log_register_type("HTTP", "file:http.log");
    http_set_handler(handle);
    // read_settings runs on each config reload and re-reads the session times, the web root, the
    // panel files and the HTTP settings.
    conf_register_reload(read_settings);
    register_exit_func(web_exit);
    // Starts the 60-second sweep, which reschedules itself from then on.
    timeq_schedule(current_time + 60, sweep, nullptr);
}

std::size_t web_session_count()
{
    return state().sessions.size();
}
