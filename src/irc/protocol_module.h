// Server protocol modules. The daemon speaks to its uplink through one
// module at a time, chosen by "uplinks/NAME/protocol" ("bahamut" unless
// set): the module spells every outgoing line (the intents of
// protocol_module below, in the network state's own types), holds the
// command table of incoming lines, and fills the link's capability record
// (mode letters and their kinds, id scheme, limits, features) that the
// network state and the channel modes read instead of assuming one server.
//
// Nothing above src/irc writes a protocol word: the services state an
// intent, the module decides how it looks on the wire or says that its
// protocol cannot do it (intent_result::unsupported, which the caller logs).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

struct irc_server;
struct irc_user;
struct irc_channel;
struct chan_member;

// ---------------------------------------------------------------------------
// Capabilities of the link

enum class id_scheme : std::uint8_t {
    nicks,   // users and servers are named by nick and server name
    uids,    // users by a unique id (SID + 6), servers by a SID
};

// How a mode letter takes its parameter.
enum class mode_kind : std::uint8_t {
    simple,           // none
    param,            // always (set and unset)
    param_when_set,   // only when set
    list,             // a list entry (always)
    prefix,           // a member status (always: the member)
};

// What a channel mode letter means to the services. Letters a link offers
// that the services have no use for are kept as mode_meaning::other, with
// their kind, so their parameters are skipped correctly.
enum class mode_meaning : std::uint8_t {
    none,   // no such letter on this link
    other,
    private_channel,
    secret,
    moderated,
    topic_limit,
    invite_only,
    no_external,
    key,
    limit,
    delay_join,
    registered_only,
    no_colors,
    registered,
    ban,
    op,
    voice,
};

// What a user mode letter means.
enum class umode_meaning : std::uint8_t {
    none,
    other,
    oper,
    local_oper,
    invisible,
    wallops,
    server_notices,
    deaf,
    service,
    global_notices,
    helper,
    registered,
};

struct mode_info {
    mode_meaning meaning = mode_meaning::none;
    mode_kind kind = mode_kind::simple;
    char prefix = 0;   // prefix modes: the member list symbol ('@', '+')
};

struct umode_info {
    umode_meaning meaning = umode_meaning::none;
    mode_kind kind = mode_kind::simple;
};

// Optional features of a link.
enum link_feature : std::uint32_t {
    FEATURE_ACCOUNT_NAMES = 1u << 0,      // logins carry the account's name
    FEATURE_SERVER_MODE_LOCK = 1u << 1,   // the server enforces mode locks
    FEATURE_SASL = 1u << 2,               // the server relays client logins
    FEATURE_FORCE_NICK = 1u << 3,
    FEATURE_SERVER_BANS = 1u << 4,        // network bans (G-lines)
    FEATURE_REGISTERED_UMODE = 1u << 5,   // a registered-user mode exists
    FEATURE_REGISTERED_CMODE = 1u << 6,   // a registered-channel mode exists
};

struct link_caps {
    std::string protocol;        // module name
    int version = 0;             // protocol version the uplink spoke
    id_scheme ids = id_scheme::nicks;
    std::string casemapping = "rfc1459";
    std::size_t nick_length = 30;
    std::size_t channel_length = 64;
    std::size_t topic_length = 250;
    std::size_t max_modes = 6;   // parameter modes per line
    std::uint32_t features = 0;
    std::string extbans;         // extended ban letters, as offered
    std::array<mode_info, 128> channel_modes{};
    std::array<umode_info, 128> user_modes{};

    bool has(link_feature f) const { return (features & f) != 0; }
    const mode_info& channel_mode(char c) const
    {
        static const mode_info absent{};
        auto u = static_cast<unsigned char>(c);
        return u < 128 ? channel_modes[u] : absent;
    }
    const umode_info& user_mode(char c) const
    {
        static const umode_info absent{};
        auto u = static_cast<unsigned char>(c);
        return u < 128 ? user_modes[u] : absent;
    }
    // The letter for a meaning on this link, or 0 (after index()).
    char letter_of(mode_meaning m) const { return channel_letters[static_cast<std::size_t>(m)]; }
    char user_letter_of(umode_meaning m) const { return user_letters[static_cast<std::size_t>(m)]; }
    // Rebuilds the letters by meaning from the mode maps.
    void index();

    std::array<char, 32> channel_letters{};
    std::array<char, 32> user_letters{};
};

// The capability record of the current link (the module's defaults until
// the uplink's capability lines are read).
const link_caps& link_capabilities();
link_caps& mutable_link_capabilities();

// The MODE_* bit of a channel mode meaning (0 for list, prefix and other
// meanings), and the UMODE_* bit of a user mode meaning.
std::uint32_t mode_bit(mode_meaning m);
std::uint32_t umode_bit(umode_meaning m);

// ---------------------------------------------------------------------------
// Inbound: the command table

// A handler gets the origin as the line gives it (nick, UID, server name or
// SID; the uplink when the line has none), the word count and the words
// from the command on. Returns 0 for a line it could not handle.
using command_func = int (*)(std::string_view origin, std::size_t argc, std::string_view* argv);

enum class source_kind : std::uint8_t {
    any,
    server,   // the origin must be a known server
    user,     // the origin must be a known user
};

struct command_row {
    const char* name;
    std::uint8_t min_args;   // words including the command itself
    source_kind source;
    command_func handler;
};

// ---------------------------------------------------------------------------
// Outbound: intents

enum class intent_result : std::uint8_t {
    sent,
    unsupported,   // this protocol cannot say it: the caller logs
    refused,       // bad arguments (logged by the module)
};

// A network ban as the operator service keeps it.
struct server_ban {
    std::string_view target;   // a server name for a targeted ban, else empty
    std::string_view mask;     // user@host
    std::string_view issuer;
    std::time_t issued = 0;
    std::time_t expires = 0;
    std::string_view reason;
};

class protocol_module {
public:
    virtual ~protocol_module() = default;
    virtual std::string_view name() const = 0;

    // The module's capability defaults, set when it becomes current and at
    // the start of every link.
    virtual void reset_caps(link_caps& caps) const = 0;
    // The module's command table (rows may repeat shared rows).
    virtual std::span<const command_row> commands() const = 0;
    // Checks the configuration it needs (e.g. the services server's id);
    // false refuses the link (logged).
    virtual bool ready() const { return true; }
    // How the module names a user, or a server, in its lines: nick or UID,
    // name or SID.
    virtual std::string user_ref(const irc_user* user) const = 0;
    virtual std::string_view server_ref(const irc_server* server) const = 0;

    // The link
    virtual void handshake(std::string_view password) = 0;
    virtual void burst() = 0;
    virtual void ping() = 0;
    virtual intent_result squit(const irc_server* server, std::string_view reason) = 0;
    // A server of ours behind the services server (a jupe).
    virtual intent_result introduce_server(const irc_server* server) = 0;
    // Called when the module stops being the link's protocol (the link
    // dropped, the configuration changed).
    virtual void link_closed() {}

    // Users
    virtual intent_result introduce_user(const irc_user* user) = 0;
    virtual intent_result quit(const irc_user* user, std::string_view reason) = 0;
    // killer may be null (the services server kills).
    virtual intent_result kill(const irc_user* killer, const irc_user* victim, std::string_view reason) = 0;
    // Our user's rename, announced after the state holds the new nick.
    virtual intent_result nick_change(const irc_user* user, std::string_view old_nick) = 0;
    // Renames another server's user.
    virtual intent_result force_nick(const irc_user* source, const irc_user* target, std::string_view new_nick) = 0;
    // The user is logged in to an account (name, and the stamp some
    // protocols carry instead) or out.
    virtual intent_result account_login(const irc_user* user, std::string_view account, std::string_view stamp) = 0;
    virtual intent_result account_logout(const irc_user* user) = 0;
    // Marks the user as owning its nick (or not) where the protocol shows
    // that apart from the login.
    virtual intent_result registered_nick(const irc_user* user, bool on) = 0;

    // Channels
    // A membership of ours joining; lone: the channel is new on the network
    // (its modes and bans go along).
    virtual intent_result join(const chan_member* member, bool lone) = 0;
    // The channel by name: it may be gone from the state already.
    virtual intent_result part(const irc_user* user, std::string_view channel, std::string_view reason) = 0;
    // kicker may be null (the services server kicks).
    virtual intent_result kick(const irc_user* kicker, const irc_user* victim, const irc_channel* channel,
                               std::string_view reason) = 0;
    virtual intent_result invite(const irc_user* source, const irc_user* target, const irc_channel* channel) = 0;
    // source may be null. The text's member targets are already written
    // as user_ref gives them.
    virtual intent_result channel_mode(const irc_user* source, const irc_channel* channel, std::string_view modes) = 0;
    virtual intent_result topic(const irc_user* source, const irc_channel* channel) = 0;
    virtual intent_result topic_query(const irc_user* source, std::string_view channel) = 0;
    // The locked modes of a registered channel ("+nt-k"; empty: none) for
    // servers that enforce them; unsupported elsewhere (the services bounce
    // changes themselves).
    virtual intent_result mode_lock(const irc_channel* channel, std::string_view locked) = 0;

    // Messages. The source is a user of ours by nick (or the services
    // server's name); the target a nick, a channel or a mask.
    virtual intent_result privmsg(std::string_view source, std::string_view target, std::string_view text) = 0;
    virtual intent_result notice(std::string_view source, std::string_view target, std::string_view text) = 0;
    // A numeric reply to a user, the text already formatted.
    virtual intent_result numeric(std::string_view target, int number, std::string_view text) = 0;

    // Operator actions
    virtual intent_result server_ban_add(const server_ban& ban) = 0;
    virtual intent_result server_ban_remove(std::string_view mask) = 0;
    virtual intent_result stats_query(const irc_user* source, char letter, const irc_server* server) = 0;
    // A line the operator typed, passed through as it is.
    virtual intent_result operator_raw(std::string_view text) = 0;
};

// The current module (Bahamut until another is chosen).
protocol_module& protocol();
// Chooses the module by name ("bahamut", "inspircd", "unrealircd", "hybrid"): false for an unknown
// name (nothing changes). The capability record is reset to the module's
// defaults and the command table rebuilt.
bool select_protocol(std::string_view name);
bool protocol_known(std::string_view name);
// Names of the modules, for messages.
std::string_view protocol_names();

// The services server's id on protocols with ids ("server/sid"): a digit,
// then two upper-case letters or digits.
bool valid_sid(std::string_view sid);
const std::string& self_sid();
void set_self_sid(std::string sid);

// Logs an intent the current protocol cannot carry out.
void log_unsupported(const char* what, intent_result result);

// A message from one of our users (or the services server) through the
// current module, for callers that hold a sender function.
inline void send_privmsg(std::string_view source, std::string_view target, std::string_view text)
{
    protocol().privmsg(source, target, text);
}
inline void send_notice(std::string_view source, std::string_view target, std::string_view text)
{
    protocol().notice(source, target, text);
}
