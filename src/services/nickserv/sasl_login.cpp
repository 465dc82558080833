// Logins the uplink relays for clients that are still connecting (IRCv3
// SASL): one exchange per client, PLAIN (account and password, checked on
// the worker pool as AUTH checks them) and EXTERNAL (the client
// certificate's fingerprint, held by an account).
//
// An exchange is bounded: at most SASL_MAX_SESSIONS are open at once, one
// may send at most SASL_MAX_BUFFER bytes of base64, and it ends after
// SASL_SESSION_TIMEOUT seconds, when the client aborts, or when the client
// starts another.
//
// Password guessing: a connecting client has no user record yet, and a
// guesser would simply reconnect for every guess, so the guessing policer
// of these logins belongs to the client's address (from the host
// information the server sends first; the /64 of an IPv6 address), whatever
// account it tries; the gag then covers the address ("*!*@address"). A
// client whose server sent no address is policed by its own id and not
// gagged.
#include <algorithm>

#include <sodium.h>

#include <absl/container/flat_hash_map.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/policer.h"
#include "core/timeq.h"
#include "core/workers.h"
#include "framework/gags.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/sasl.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/nickserv.h"

namespace {

constexpr std::uint64_t FIRST_SESSION_KEY = std::uint64_t(1) << 41;   // apart from the users' keys
constexpr std::time_t SWEEP_EVERY = 5;

enum class mechanism { none, plain, external };

struct session {
    std::string server;
    std::string host, address;
    mechanism mech = mechanism::none;
    std::string certfp;        // from the start message (EXTERNAL)
    std::string buffer;        // base64 received so far
    std::time_t started = 0;
    std::uint64_t key = 0;     // worker key of the password check; names this exchange
    bool checking = false;
};

struct guesser {
    policer bucket;
    std::time_t stopped_until = 0;
};

absl::flat_hash_map<std::string, session> sessions;
absl::flat_hash_map<std::string, guesser> guessers;
std::uint64_t next_key = 0;
bool sweep_scheduled = false;

void sweep_event(void*)
{
    sweep_scheduled = false;
    nickserv_sasl_sweep();
}

void schedule_sweep()
{
    if (sweep_scheduled)
        return;
    sweep_scheduled = true;
    timeq_schedule(current_time + SWEEP_EVERY, sweep_event, nullptr);
}

// What a client's guesses are charged to: its IPv4 address, the /64 of its
// IPv6 address (one host usually holds a whole /64), any other text as
// given, or the client itself when the server sent no address.
std::string guess_key(const session& s, std::string_view client)
{
    if (s.address.empty())
        return "client " + std::string(client);
    ip_address ip;
    if (ip_parse(ip, nullptr, s.address) != s.address.size())
        return s.address;
    if (ip.is_ipv4())
        return ip_to_string(ip);
    std::fill(ip.bytes.begin() + 8, ip.bytes.end(), std::uint8_t(0));
    char text[IP_TEXT_SIZE + 4];
    ip_format_cidr(text, sizeof text, ip, 64);
    return text;
}

// An audit entry like AUTH's: the client's id for a nick (it has none yet)
// and its host.
void audit(std::string_view client, const session& s, const account* acct, std::string command)
{
    log_entry e;
    e.time = current_time;
    e.severity = LOG_COMMAND;
    e.bot = nickserv_bot();
    if (e.bot)
        e.bot_nick = std::string(e.bot->nick());
    e.user_nick = std::string(client);
    if (!s.host.empty() || !s.address.empty())
        e.user_hostmask = "*@" + (s.host.empty() ? s.address : s.host);
    if (acct)
        e.user_account = std::string(acct->name());
    e.command = std::move(command);
    log_audit_entry(NS_LOG, std::move(e));
}

const char* mechanism_name(mechanism m) { return m == mechanism::plain ? "PLAIN" : "EXTERNAL"; }

// Ends the client's exchange: its answer (when one is due), its check.
void finish(const std::string& client, bool success, const account* acct = nullptr)
{
    auto it = sessions.find(client);
    if (it == sessions.end())
        return;
    session s = std::move(it->second);
    sessions.erase(it);
    if (s.key)
        workers_cancel(s.key);
    sasl_relay* relay = current_sasl_relay();
    if (!relay) {
        log_module(NS_LOG, LOG_WARNING, "No relay to answer the login of client %s.", client.c_str());
        return;
    }
    if (success && acct)
        relay->sasl_login(s.server, client, acct->name());
    relay->sasl_done(s.server, client, success);
}

void fail(const std::string& client, std::string_view tag, std::string_view name = {})
{
    auto it = sessions.find(client);
    if (it == sessions.end())
        return;
    std::string words = "sasl ";
    words += it->second.mech == mechanism::none ? "*" : mechanism_name(it->second.mech);
    if (!name.empty()) {
        words += ' ';
        words += name;
    }
    words += ' ';
    words += tag;
    audit(client, it->second, nullptr, std::move(words));
    finish(client, false);
}

// The checks after the credentials are known to be right.
void log_in(const std::string& client, account* acct)
{
    auto it = sessions.find(client);
    if (it == sessions.end())
        return;
    session& s = it->second;
    if (acct->flags & ACCOUNT_FLAG_SUSPENDED) {
        fail(client, "SUSPENDED", acct->name());
        return;
    }
    unsigned number = acct->maxlogins ? acct->maxlogins : ns_conf().default_maxlogins;
    unsigned logged_in = 0;
    for (irc_user* u = acct->users; u; u = u->next_authed)
        ++logged_in;
    if (logged_in >= std::max(number, 1u)) {
        fail(client, "MAXLOGINS", acct->name());
        return;
    }
    std::string words = "sasl ";
    words += mechanism_name(s.mech);
    words += ' ';
    words += acct->name();
    if (s.mech == mechanism::plain)
        words += " ****";
    audit(client, s, acct, std::move(words));
    finish(client, true, acct);
}

bool guessing_blocked(const std::string& key)
{
    auto it = guessers.find(key);
    return it != guessers.end() && current_time < it->second.stopped_until;
}

// One password of the key's to be checked: the same policy as AUTH's
// (nickserv_password_attempt), by address. The gag covers the client's own
// address (none without one). False when it may not be checked.
bool password_attempt(const std::string& key, const std::string& address)
{
    const nickserv_settings& conf = ns_conf();
    if (!(conf.autogag_enabled & 1))
        return true;
    auto it = guessers.find(key);
    if (it == guessers.end()) {
        if (guessers.size() >= SASL_MAX_GUESSERS) {
            log_module(NS_LOG, LOG_WARNING, "Too many addresses guessing passwords; refusing the login from %s.",
                       key.c_str());
            return false;
        }
        it = guessers.try_emplace(key).first;
        schedule_sweep();
    }
    guesser& g = it->second;
    if (current_time < g.stopped_until)
        return false;
    policer_attach(g.bucket, &conf.auth_policer);
    if (policer_conforms(g.bucket, current_time, 1))
        return true;
    g.stopped_until = current_time + std::max<std::int64_t>(conf.autogag_duration, 1);
    // Every exchange from there still waiting for its check is stopped too.
    std::vector<std::string> stopped;
    for (auto& [client, s] : sessions)
        if (s.checking && guess_key(s, client) == key)
            stopped.push_back(client);
    for (const auto& client : stopped)
        fail(client, "GAGGED");
    if (address.empty())
        return false;
    std::string mask = "*!*@" + address;
    log_module(NS_LOG, LOG_INFO, "%s auto-gagged for repeated password guessing.", mask.c_str());
    if (add_gag_func gag = get_gag_provider())
        gag(nickserv_bot(), mask, current_time + conf.autogag_duration, "Repeated password guessing.");
    return false;
}

void password_was_right(const std::string& key)
{
    if (!(ns_conf().autogag_enabled & 1))
        return;
    auto it = guessers.find(key);
    if (it != guessers.end())
        it->second.bucket.level = std::max(0.0, it->second.bucket.level - 1);
}

// Whether the host of a connecting client matches one of the account's
// masks (any, when it has none). The ident is not known yet, so only the
// host part of a mask counts, against the host and the address.
bool host_allowed(const session& s, const account* acct)
{
    if (acct->masks().empty())
        return true;
    for (std::string_view mask : acct->masks()) {
        std::size_t at = mask.rfind('@');
        std::string_view host = at == std::string_view::npos ? mask : mask.substr(at + 1);
        if ((!s.host.empty() && glob_match(s.host, host)) || (!s.address.empty() && glob_match(s.address, host)))
            return true;
    }
    return false;
}

void finish_plain(const std::string& client, session& s, std::string_view payload)
{
    // authzid NUL authcid NUL password
    std::size_t first = payload.find('\0');
    std::size_t second = first == std::string_view::npos ? first : payload.find('\0', first + 1);
    if (second == std::string_view::npos || payload.find('\0', second + 1) != std::string_view::npos) {
        fail(client, "MALFORMED");
        return;
    }
    std::string_view authzid = payload.substr(0, first);
    std::string_view authcid = payload.substr(first + 1, second - first - 1);
    std::string password(payload.substr(second + 1));
    // An account name has no spaces or control characters (nor may one
    // reach the audit log).
    auto bad_char = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    if (authcid.empty() || authcid.size() > ACCOUNT_NICK_LEN || std::any_of(authcid.begin(), authcid.end(), bad_char)) {
        fail(client, "MALFORMED");
        return;
    }
    // Logging in as another account than one's own is not served.
    if (!authzid.empty() && !fold_equal(authzid, authcid)) {
        fail(client, "AUTHZID", authcid);
        return;
    }
    account* acct = ns_get_account(authcid);
    if (!acct) {
        fail(client, "NOACCOUNT", authcid);
        return;
    }
    if (!host_allowed(s, acct)) {
        fail(client, "BADMASK", acct->name());
        return;
    }
    std::string key = guess_key(s, client);
    if (!password_attempt(key, s.address)) {
        fail(client, "GAGGED", acct->name());
        return;
    }
    if (!sessions.contains(client))
        return;   // stopped along with the others of its address
    std::uint64_t serial = s.key;
    std::string name(acct->name());
    bool queued = check_account_password(serial, acct, std::move(password), [client, serial, key, name](account* now, bool ok) {
        auto it = sessions.find(client);
        if (it == sessions.end() || it->second.key != serial)
            return;   // ended meanwhile
        it->second.checking = false;
        if (guessing_blocked(key)) {
            fail(client, "GAGGED", name);
            return;
        }
        if (!now) {
            fail(client, "NOACCOUNT", name);   // gone while checked
            return;
        }
        if (!ok) {
            fail(client, "BADPASS", name);
            return;
        }
        password_was_right(key);
        log_in(client, now);
    });
    if (!queued) {
        fail(client, "BADPASS", name);
        return;
    }
    if (auto it = sessions.find(client); it != sessions.end() && it->second.key == serial)
        it->second.checking = true;
}

void finish_external(const std::string& client, session& s, std::string_view authzid)
{
    if (s.certfp.empty()) {
        fail(client, "NOCERT");
        return;
    }
    account* acct = account_by_certfp(s.certfp);
    if (!acct) {
        fail(client, "UNKNOWNCERT");
        return;
    }
    if (!authzid.empty() && !fold_equal(authzid, acct->name())) {
        fail(client, "AUTHZID", acct->name());
        return;
    }
    log_in(client, acct);
}

// The client's whole response: decoded and checked.
void complete(const std::string& client, session& s)
{
    std::string decoded(s.buffer.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (!s.buffer.empty()
        && sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), s.buffer.data(),
                             s.buffer.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        fail(client, "BADBASE64");
        return;
    }
    decoded.resize(length);
    s.buffer.clear();
    if (s.mech == mechanism::plain)
        finish_plain(client, s, decoded);
    else
        finish_external(client, s, decoded);
}

// The session of a client, made when there is room.
session* session_for(const sasl_message& m)
{
    auto it = sessions.find(m.client);
    if (it != sessions.end())
        return &it->second;
    if (sessions.size() >= SASL_MAX_SESSIONS) {
        log_module(NS_LOG, LOG_WARNING, "Too many logins in progress; refusing the one of client %s.", m.client.c_str());
        return nullptr;
    }
    session& s = sessions[m.client];
    s.server = m.server;
    s.started = current_time;
    schedule_sweep();
    return &s;
}

void start(const sasl_message& m)
{
    session* s = session_for(m);
    sasl_relay* relay = current_sasl_relay();
    if (!s) {
        if (relay)
            relay->sasl_done(m.server, m.client, false);
        return;
    }
    // A new start ends the exchange before it (the host information stays).
    if (s->key)
        workers_cancel(s->key);
    s->server = m.server;
    s->started = current_time;
    s->buffer.clear();
    s->certfp.clear();
    s->checking = false;
    s->key = FIRST_SESSION_KEY + ++next_key;
    std::string_view name = m.data.empty() ? std::string_view() : std::string_view(m.data[0]);
    if (fold_equal(name, "PLAIN")) {
        s->mech = mechanism::plain;
    } else if (fold_equal(name, "EXTERNAL")) {
        s->mech = mechanism::external;
        if (m.data.size() > 1)
            s->certfp = normal_certfp(m.data[1]);
    } else {
        s->mech = mechanism::none;
        // The list of what is served, then the failure.
        if (relay)
            relay->sasl_mechanisms(s->server, m.client, sasl_mechanisms());
        fail(m.client, "MECHANISM");
        return;
    }
    if (relay)
        relay->sasl_data(s->server, m.client, "+");
}

void client_data(const sasl_message& m)
{
    auto it = sessions.find(m.client);
    if (it == sessions.end() || it->second.mech == mechanism::none || it->second.checking) {
        // Data outside an exchange, or while its answer is being checked.
        if (it == sessions.end()) {
            if (sasl_relay* relay = current_sasl_relay())
                relay->sasl_done(m.server, m.client, false);
        } else {
            fail(m.client, "UNEXPECTED");
        }
        return;
    }
    session& s = it->second;
    if (m.data.empty() || m.data[0].size() > SASL_CHUNK) {
        fail(m.client, "MALFORMED");
        return;
    }
    const std::string& chunk = m.data[0];
    if (chunk != "+") {
        if (s.buffer.size() + chunk.size() > SASL_MAX_BUFFER) {
            fail(m.client, "TOOLONG");
            return;
        }
        s.buffer += chunk;
        if (chunk.size() == SASL_CHUNK)
            return;   // more to come
    }
    complete(m.client, s);
}

void on_sasl_message(const sasl_message& m)
{
    switch (m.type) {
    case 'H':
        if (session* s = session_for(m)) {
            s->host = m.data.size() > 0 ? m.data[0].substr(0, USER_HOST_LEN) : std::string();
            s->address = m.data.size() > 1 ? m.data[1].substr(0, USER_HOST_LEN) : std::string();
        }
        break;
    case 'S':
        start(m);
        break;
    case 'C':
        client_data(m);
        break;
    case 'D':
        // The client aborted (or its server ended the exchange): no answer.
        if (auto it = sessions.find(m.client); it != sessions.end()) {
            if (it->second.key)
                workers_cancel(it->second.key);
            sessions.erase(it);
        }
        break;
    default:
        break;
    }
}

} // namespace

std::size_t nickserv_sasl_sessions() { return sessions.size(); }

void nickserv_sasl_sweep()
{
    std::vector<std::string> expired;
    for (const auto& [client, s] : sessions)
        if (current_time - s.started >= SASL_SESSION_TIMEOUT)
            expired.push_back(client);
    for (const auto& client : expired)
        fail(client, "TIMEOUT");
    const policer_params& params = ns_conf().auth_policer;
    absl::erase_if(guessers, [&](const auto& entry) {
        const guesser& g = entry.second;
        if (current_time < g.stopped_until)
            return false;
        double drained = double(current_time - g.bucket.last_event) * params.drain_rate;
        return g.bucket.level <= drained;
    });
    if (!sessions.empty() || !guessers.empty())
        schedule_sweep();
}

void nickserv_login_handlers_init()
{
    set_certfp_handler(nickserv_certificate_reported);
    set_sasl_handler(on_sasl_message);
    set_sasl_mechanisms("PLAIN,EXTERNAL");
}

void nickserv_login_handlers_cleanup()
{
    set_certfp_handler(nullptr);
    set_sasl_handler(nullptr);
    set_sasl_mechanisms({});
    timeq_cancel(0, sweep_event, nullptr, TIMEQ_ANY_TIME);
    sweep_scheduled = false;
    for (const auto& [client, s] : sessions)
        if (s.key)
            workers_cancel(s.key);
    sessions.clear();
    guessers.clear();
    clear_certfps();
}
