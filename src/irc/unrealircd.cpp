// The UnrealIRCd 6 server protocol. Users are named by UID and servers by
// SID; the uplink's PROTOCTL lines give its channel and user modes, its
// member prefixes and its id. Logins travel as SVSLOGIN (and come back as
// the account field of UID lines or "account" metadata), the registered
// nick as user mode +r through SVS2MODE, mode locks as MLOCK, network bans
// as TKL G lines, and client logins (SASL) as SASL lines between the hub
// and its SASL server, which this module relays for the account service.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/units.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/sasl.h"
#include "irc/uplinks.h"

namespace {

#define SVF(s) static_cast<int>((s).size()), (s).data()

// Parses a decimal text into a number. Texts of up to 18 characters that plain_digits accepts are
// converted directly; anything else goes to strtoll on at most the first 32 characters, so a
// leading sign or trailing junk is handled the way strtoll handles it, and a text with no digits
// gives 0.
long long to_number(std::string_view s)
{
    std::uint64_t v;
    if (s.size() <= 18 && plain_digits(s, v))
        return static_cast<long long>(v);
    std::string tmp(s.substr(0, 32));
    return std::strtoll(tmp.c_str(), nullptr, 10);
}

// True only for a non-empty text of at most 18 ASCII digits, so a value that passes always fits in
// a long long when given to to_number. Callers use it to tell a timestamp, version or length from
// other words, e.g. "1700000000" passes while "-5", "12a" and "" do not.
bool all_digits(std::string_view s)
{
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Our own server id, used as the source of every line the services server sends itself.
std::string_view sid() { return self_sid(); }

// What the uplink said before its SERVER line.
struct link_state {
    std::string password;   // its PASS
    std::string uplink_sid;   // PROTOCTL SID=
    bool mlock = false;       // PROTOCTL MLOCK
    // Set by cmd_pass; when the uplink entry has a password, cmd_server drops the link if no PASS
    // came at all.
    bool got_pass = false;
};
// The single link state of this module; there is only ever one uplink connection at a time.
link_state peer;

// Falls back to the nick when user_uid gives an empty text, so a user without an id is still named
// on the wire.
std::string uid_of(const irc_user* user)
{
    std::string uid = user_uid(user);
    return uid.empty() ? std::string(user->nick()) : uid;
}

// An empty name or our server's name (compared with fold_equal) becomes our SID; a known nick
// becomes that user's UID; anything else is passed through unchanged, e.g. a server name that
// matches no user.
std::string source_ref(std::string_view name)
{
    if (name.empty() || fold_equal(name, self_name()))
        return std::string(sid());
    if (irc_user* u = find_user(name))
        return uid_of(u);
    return std::string(name);
}

// Channels ('#', '&') and '$' masks keep their text. A nick that matches a known user becomes its
// UID; an unknown target is sent as given.
std::string target_ref(std::string_view target)
{
    if (target.empty() || target[0] == '#' || target[0] == '$' || target[0] == '&')
        return std::string(target);
    if (irc_user* u = find_user(target))
        return uid_of(u);
    return std::string(target);
}

// With no user the line comes from our own server, which is how kills, kicks, invites and topics
// by the services themselves are sourced.
std::string user_source(const irc_user* user) { return user ? uid_of(user) : std::string(sid()); }

// services_server->uplink is only set by cmd_server, so this is nullptr until the uplink's SERVER
// line has been accepted, and also when there is no services server at all.
irc_server* uplink_server() { return services_server ? services_server->uplink : nullptr; }

// ---------------------------------------------------------------------------
// Modes

// What the services make of the channel mode letters UnrealIRCd 6 uses.
mode_meaning channel_meaning(char c)
{
    // Letters not listed here map to other; they can still be applied by mode changes but carry no
    // meaning the services act on.
    switch (c) {
    case 'b': return mode_meaning::ban;
    case 'k': return mode_meaning::key;
    case 'l': return mode_meaning::limit;
    case 'i': return mode_meaning::invite_only;
    case 'm': return mode_meaning::moderated;
    case 'n': return mode_meaning::no_external;
    case 'p': return mode_meaning::private_channel;
    case 's': return mode_meaning::secret;
    case 't': return mode_meaning::topic_limit;
    case 'r': return mode_meaning::registered;
    case 'R': return mode_meaning::registered_only;
    case 'c': return mode_meaning::no_colors;
    case 'D': return mode_meaning::delay_join;
    case 'o': return mode_meaning::op;
    case 'v': return mode_meaning::voice;
    default: return mode_meaning::other;
    }
}

umode_meaning user_meaning(char c)
{
    // Only the user modes the services care about are given a meaning; every other letter reported
    // by USERMODES becomes other.
    switch (c) {
    case 'o': return umode_meaning::oper;
    case 'i': return umode_meaning::invisible;
    case 'w': return umode_meaning::wallops;
    case 's': return umode_meaning::server_notices;
    case 'd': return umode_meaning::deaf;
    case 'S': return umode_meaning::service;
    case 'r': return umode_meaning::registered;
    default: return umode_meaning::other;
    }
}

// "CHANMODES=A,B,C,D": lists, always a parameter, a parameter when set,
// none. Member prefixes come from PREFIX.
void read_chanmodes(link_caps& caps, std::string_view value)
{
    // Indexed by the group number: the first comma-separated field gives list modes, the second
    // always-parameter modes, the third parameter-when-set modes and the fourth simple modes.
    static constexpr mode_kind kinds[] = {mode_kind::list, mode_kind::param, mode_kind::param_when_set,
                                          mode_kind::simple};
    // Prefix modes come from PREFIX, which may arrive before or after CHANMODES; keeping them
    // while everything else is wiped means the two can be read in either order without losing the
    // member statuses.
    std::array<mode_info, 128> prefixes{};
    for (std::size_t c = 0; c < 128; ++c)
        if (caps.channel_modes[c].kind == mode_kind::prefix)
            prefixes[c] = caps.channel_modes[c];
    caps.channel_modes = prefixes;
    std::size_t group = 0;
    for (char c : value) {
        if (c == ',') {
            // A fifth or later field is not read at all, since kinds has only four entries.
            if (++group >= std::size(kinds))
                break;
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        // Non-ASCII letters, spaces and control characters are skipped, and a letter that PREFIX
        // already claimed keeps its prefix entry rather than being turned into an ordinary mode.
        if (u >= 128 || u <= ' ' || caps.channel_modes[u].kind == mode_kind::prefix)
            continue;
        // The third field is the member symbol, which only prefix modes carry.
        caps.channel_modes[u] = {channel_meaning(c), kinds[group], 0};
    }
    // Every reader of the tables calls caps.index() after changing them, so any lookup by meaning
    // sees the new letters.
    caps.index();
}

// "PREFIX=(qaohv)~&@%+"
void read_prefix(link_caps& caps, std::string_view value)
{
    // A value that does not start with '(' or is shorter than two characters leaves the existing
    // prefix entries untouched.
    if (value.size() < 2 || value[0] != '(')
        return;
    std::size_t close = value.find(')');
    if (close == std::string_view::npos)
        return;
    // Example: for "(qaohv)~&@%+" the letters are "qaohv" and the symbols "~&@%+", paired by
    // position, so q gets '~' and v gets '+'.
    std::string_view letters = value.substr(1, close - 1);
    std::string_view symbols = value.substr(close + 1);
    // A mismatched count of letters and symbols is rejected as a whole, again keeping the old
    // entries.
    if (letters.size() != symbols.size())
        return;
    // Old prefix entries are wiped only after the value has been checked, so a letter the uplink
    // no longer lists as a prefix does not stay one.
    for (auto& m : caps.channel_modes)
        if (m.kind == mode_kind::prefix)
            m = mode_info{};
    for (std::size_t i = 0; i < letters.size(); ++i) {
        auto u = static_cast<unsigned char>(letters[i]);
        if (u >= 128 || u <= ' ')
            continue;
        caps.channel_modes[u] = {channel_meaning(letters[i]), mode_kind::prefix, symbols[i]};
    }
    caps.index();
}

void read_usermodes(link_caps& caps, std::string_view value)
{
    // USERMODES replaces the whole user mode table: a letter not listed afterwards has no entry at
    // all.
    caps.user_modes.fill(umode_info{});
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 128 && u > ' ')
            caps.user_modes[u] = {user_meaning(c), mode_kind::simple};
    }
    caps.index();
}

// Defaults used from handshake until PROTOCTL replaces them. PREFIX must be read before CHANMODES
// here, because read_chanmodes keeps only the prefix entries already present and wipes the rest of
// the table.
void default_modes(link_caps& caps)
{
    caps.channel_modes.fill(mode_info{});
    read_prefix(caps, "(qaohv)~&@%+");
    read_chanmodes(caps, "beI,fkL,lFH,cdimnprstzCDGKMNOPQRSTVZ");
    read_usermodes(caps, "diopqrstwxzBDGHIRSTWZ");
}

// The member status letters ("o", "ov") of a membership as SJOIN symbols.
std::string sjoin_prefixes(const chan_member* m)
{
    // Only op and voice are expressed; a member's other statuses are not sent in SJOIN lines built
    // from this, and the order is always '@' before '+'.
    std::string out;
    if (m->modes & MEMBER_OP)
        out += '@';
    if (m->modes & MEMBER_VOICE)
        out += '+';
    return out;
}

std::string ip_text(const irc_user* user)
{
    // An all-zero address is sent as "*", which ip_from_base64 reads back as no address.
    if (user->address == ip_address{})
        return "*";
    // Base64 of the address bytes (4 for IPv4, 16 for IPv6).
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto& b = user->address.bytes;
    // An IPv4 address sits in the last four of the sixteen bytes, so encoding starts at byte 12;
    // IPv6 encodes all sixteen.
    std::size_t from = user->address.is_ipv4() ? 12 : 0;
    std::string out;
    // Standard base64 in groups of three bytes. For IPv4 the loop runs at 12 (three bytes, four
    // characters) and at 15 (one byte, two characters plus "=="), giving 8 characters; IPv6 runs
    // five full groups and one single-byte group, giving 24 characters.
    for (std::size_t i = from; i < 16; i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(b[i]) << 16;
        // The final group may hold only one or two bytes, since 16 - i can be 1; missing bytes are
        // left as zero in n and their output positions become '='.
        std::size_t have = std::min<std::size_t>(3, 16 - i);
        if (have > 1)
            n |= static_cast<std::uint32_t>(b[i + 1]) << 8;
        if (have > 2)
            n |= b[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += have > 1 ? alphabet[(n >> 6) & 63] : '=';
        out += have > 2 ? alphabet[n & 63] : '=';
    }
    return out;
}

// The address of a UID line: base64 of 4 or 16 bytes, or "*".
ip_address ip_from_base64(std::string_view text)
{
    // Returns an all-zero address for "*", for any character outside the base64 alphabet and for
    // any byte count other than 4 or 16.
    ip_address out{};
    // Eighteen bytes leaves room for a little padding over the 16-byte maximum; a text that
    // decodes to more than that is refused outright.
    std::uint8_t bytes[18];
    std::size_t n = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    // Padding '=' ends decoding, so anything after the first '=' is ignored.
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        else
            return {};
        // Only the low bits of acc matter: after each full byte, bits drops below 8 and the byte
        // taken is the eight bits just above them, so the older high bits shifting out of the
        // 32-bit value do no harm.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= sizeof bytes)
                return {};
            bytes[n++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
    // Four bytes are built into a host-order IPv4 value, the first byte highest; sixteen are
    // copied as an IPv6 address; any other length leaves out at zero.
    if (n == 4)
        return ip_from_ipv4(static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3],
                            true);
    if (n == 16)
        std::copy(bytes, bytes + 16, out.bytes.begin());
    return out;
}

// A server name for a reference (SID or name), for the lines that address
// servers by name.
std::string server_name_of(std::string_view ref)
{
    // Used for SASL, where replies are addressed to the hub by name; an unknown reference is
    // returned as given.
    if (irc_server* s = find_server_ref(ref))
        return s->name;
    return std::string(ref);
}

// ---------------------------------------------------------------------------
// Incoming lines

int cmd_pass(std::string_view, std::size_t, std::string_view* argv)
{
    // Only stored here; the comparison with the configured link password happens in cmd_server,
    // after PROTOCTL has also been read.
    peer.password = std::string(argv[1]);
    peer.got_pass = true;
    return 1;
}

int cmd_protoctl(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Capabilities are written straight into the link's table, which handshake() has already reset
    // to the defaults.
    link_caps& caps = mutable_link_capabilities();
    for (std::size_t i = 1; i < argc; ++i) {
        // A trailing parameter may hold several tokens.
        std::string_view list = argv[i];
        // Splits on single spaces; an empty token from two adjacent spaces gives an empty key and
        // matches nothing.
        while (!list.empty()) {
            std::size_t sp = list.find(' ');
            std::string_view token = list.substr(0, sp);
            list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
            std::size_t eq = token.find('=');
            std::string_view key = token.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
            // MLOCK only records that the uplink offered it; cmd_server turns that into the
            // mode-lock feature.
            if (key == "MLOCK")
                peer.mlock = true;
            else if (key == "SID")
                peer.uplink_sid = std::string(value.substr(0, 3));
            else if (key == "CHANMODES")
                read_chanmodes(caps, value);
            else if (key == "USERMODES")
                read_usermodes(caps, value);
            else if (key == "PREFIX")
                read_prefix(caps, value);
            else if (key == "NICKLEN" && all_digits(value))
                caps.nick_length = static_cast<std::size_t>(to_number(value));
            else if (key == "EAUTH") {
                // "name,protocol[,flags,version]"
                std::size_t comma = value.find(',');
                // Example: "name,6100,flags" takes "6100" as the version; a value with no comma
                // sets nothing.
                if (comma != std::string_view::npos) {
                    std::string_view v = value.substr(comma + 1);
                    v = v.substr(0, v.find(','));
                    if (all_digits(v))
                        caps.version = static_cast<int>(to_number(v));
                }
            }
        }
    }
    return 1;
}

// "SERVER name hops :[U6100-flags-SID ]description" from the uplink.
int cmd_server(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    std::string_view name = argv[1];
    // The last argument is the description, whatever the argument count, so an extra hop or token
    // field before it does not shift it.
    std::string_view description = argv[argc - 1];
    // Only the first SERVER of a link, with no known server as its source, introduces the uplink;
    // a second one or one relayed from a known server is logged and ignored, and the line still
    // counts as handled.
    if (!services_server || services_server->uplink || (!origin.empty() && find_server_ref(origin))) {
        // Servers behind the uplink come as SID lines; this older form
        // carries no id and is not used by UnrealIRCd 6.
        log_module(MAIN_LOG, LOG_WARNING, "Ignoring a SERVER line for %.*s without a server id.", SVF(name));
        return 1;
    }
    // current_uplink may be null; then neither the password nor the link state is checked or set.
    uplink_entry* up = current_uplink();
    // A password is demanded only when the uplink entry has one; then a missing PASS or any
    // difference drops the link through squit_services.
    if (up && !up->uplink_password.empty() && (!peer.got_pass || peer.password != up->uplink_password)) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink %.*s sent a wrong link password; dropping the link.", SVF(name));
        squit_services("Incorrect password received.", nullptr);
        return 1;
    }
    // The uplink using our own SID, or naming a server we already know, drops the link before
    // anything is added.
    if (peer.uplink_sid == sid() || find_server(name)) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink %.*s names a server we have or uses our id %s; dropping the link.",
                   SVF(name), peer.uplink_sid.c_str());
        uplink_drop();
        return 1;
    }
    // The SID from PROTOCTL is required; without it or when another server already has it, the
    // link is dropped with an error.
    if (!valid_sid(peer.uplink_sid) || find_server_by_sid(peer.uplink_sid)) {
        log_module(MAIN_LOG, LOG_ERROR,
                   "The uplink %.*s gave no usable server id (PROTOCTL SID); vorn needs UnrealIRCd 4 or later. "
                   "Dropping the link.",
                   SVF(name));
        uplink_drop();
        return 1;
    }
    // The version and flags before the description ("U6100-Fhn6OoE-0HB ").
    if (description.size() > 2 && description[0] == 'U' && description[1] >= '0' && description[1] <= '9') {
        std::string_view version = description.substr(1, description.find('-') - 1);
        if (all_digits(version))
            mutable_link_capabilities().version = static_cast<int>(to_number(version));
        std::size_t sp = description.find(' ');
        // A description that is only the version word, with no space, becomes empty.
        description = sp == std::string_view::npos ? std::string_view() : description.substr(sp + 1);
    }
    // The uplink is one hop from us; a null result returns 0, which makes the line count as failed
    // and leaves services_server->uplink unset.
    irc_server* s = add_server(services_server, name, 1, 0, current_time, description);
    if (!s)
        return 0;
    set_server_sid(s, peer.uplink_sid);
    services_server->uplink = s;
    link_caps& caps = mutable_link_capabilities();
    // These features hold for every UnrealIRCd link; the mode lock depends on PROTOCTL, and the +r
    // features only on whether the mode tables read from PROTOCTL name a registered letter.
    caps.features |= FEATURE_ACCOUNT_NAMES | FEATURE_FORCE_NICK | FEATURE_SERVER_BANS | FEATURE_SASL;
    if (peer.mlock)
        caps.features |= FEATURE_SERVER_MODE_LOCK;
    else
        caps.features &= ~FEATURE_SERVER_MODE_LOCK;
    if (caps.user_letter_of(umode_meaning::registered))
        caps.features |= FEATURE_REGISTERED_UMODE;
    if (caps.letter_of(mode_meaning::registered))
        caps.features |= FEATURE_REGISTERED_CMODE;
    if (up)
        up->state = LINK_PASSWORD_OK;
    // Our burst is sent as soon as the uplink is accepted; burst() itself refuses to run twice on
    // one link.
    network_burst_begin();
    protocol().burst();
    return 1;
}

// ":sid SID name hops sid :description": a server behind the uplink.
int cmd_sid(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    std::string_view name = argv[1];
    // argv[3] is the new server's id in ":sid SID name hops sid :description".
    std::string_view id = argv[3];
    // A bad id, a known name or a known id rejects the line with 0 and adds nothing.
    if (!valid_sid(id) || find_server(name) || find_server_by_sid(id))
        return 0;
    irc_server* behind = find_server_ref(origin);
    if (!behind)
        return 0;
    // The hop count is derived from the parent rather than taken from the line.
    irc_server* s = add_server(behind, name, behind->hops + 1, 0, current_time, argv[argc - 1]);
    if (s)
        set_server_sid(s, id);
    return s ? 1 : 0;
}

int cmd_eos(std::string_view origin, std::size_t, std::string_view*)
{
    irc_server* s = find_server_ref(origin);
    if (!s)
        return 0;
    // Any server other than the uplink only has its own burst ended; the network-wide burst ends
    // only with the uplink's EOS.
    if (s != uplink_server()) {
        server_burst_ended(s);
        return 1;
    }
    uplink_burst_done();
    // burst_begin was set in handshake, so this measures from our first line to the uplink's end
    // of burst.
    burst_length = current_time - burst_begin;
    network_burst_end();
    return 1;
}

// ":sid UID nick hops ts ident host uid account +modes vhost cloakhost ip :real"
int cmd_uid(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // The source must be a known server; with row count 13, argv runs from 1 nick, 3 timestamp, 4
    // ident, 5 host, 6 uid, 7 account, 8 modes, 9 vhost, 10 cloak host, 11 address, to 12 the real
    // name.
    irc_server* server = find_server_ref(origin);
    if (!server)
        return 0;
    // A user claimed to be on one of our own servers is refused, so the network cannot plant users
    // there.
    if (protocol_is_our_server(server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing user %.*s introduced on our own server %s.", SVF(argv[1]),
                   server->name.c_str());
        return 0;
    }
    std::string_view modes = argv[8];
    // "*" or any undecodable text gives an all-zero address.
    ip_address address = ip_from_base64(argv[11]);
    irc_user* user = AddUser(server, argv[1], argv[4], argv[5], modes, argv[argc - 1],
                             static_cast<std::time_t>(to_number(argv[3])), address, {}, argv[6]);
    // A user AddUser does not create is dropped silently, but the line still counts as handled.
    if (!user)
        return 1;
    // The shown host: the virtual host, else the cloak when hidden (+x).
    std::string_view shown = argv[9];
    // The cloak host is used only when there is no virtual host and the user has +x; example:
    // vhost "*", modes "+ix", cloak "abc.hidden" shows "abc.hidden".
    if (shown == "*" && modes.find('x') != std::string_view::npos)
        shown = argv[10];
    // A shown host equal to the real host is not stored as a fake host.
    if (shown != "*" && shown != argv[5])
        set_fake_host(user, shown, false);
    // The account: "0" (or a number from older services) means none.
    std::string_view account = argv[7];
    // The check on is_dead skips users that AddUser has already marked dead. An all-digit account,
    // "0" included, is never reported.
    if (!account.empty() && account != "*" && !all_digits(account) && !user->is_dead)
        report_account_stamp(user, account);
    return 1;
}

// Joins "symbols uid" words; ban, exception and invitation entries ("&",
// '"', "'") go into the list modes.
int cmd_sjoin(std::string_view, std::size_t argc, std::string_view* argv)
{
    // argv[1] is the timestamp, argv[2] the channel, argv[3] up to the second last the modes and
    // their parameters, and the last argument the member field.
    std::string_view name = argv[2];
    std::time_t ts = static_cast<std::time_t>(to_number(argv[1]));
    std::string mode_text;
    // With exactly four arguments there is no mode word, argv[3] is the member field, and the
    // channel is merged with "+".
    if (argc > 4) {
        for (std::size_t i = 3; i + 1 < argc; ++i) {
            if (!mode_text.empty())
                mode_text += ' ';
            mode_text += argv[i];
        }
    }
    // The list entries of the member field, as a mode change.
    std::string lists = "+";
    std::vector<std::string_view> list_masks;
    struct entry {
        irc_user* user;
        std::uint8_t modes;
    };
    std::vector<entry> entries;
    std::string_view list = argv[argc - 1];
    const link_caps& caps = link_capabilities();
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        std::string_view word = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        // Two adjacent spaces give an empty word, which is skipped.
        if (word.empty())
            continue;
        // "<time,setter>" before a list entry (SJSBY).
        if (word[0] == '<') {
            std::size_t close = word.find('>');
            if (close == std::string_view::npos)
                continue;
            word.remove_prefix(close + 1);
            if (word.empty())
                continue;
        }
        // '&' means a ban, '"' an exception and '\'' an invitation entry.
        char list_letter = word[0] == '&' ? 'b' : word[0] == '"' ? 'e' : word[0] == '\'' ? 'I' : 0;
        if (list_letter) {
            word.remove_prefix(1);
            // An entry is kept only when the uplink's tables have that letter as a list mode;
            // otherwise it is dropped.
            if (!word.empty() && caps.channel_mode(list_letter).kind == mode_kind::list) {
                lists += list_letter;
                list_masks.push_back(word);
            }
            continue;
        }
        std::uint8_t modes = 0;
        // All five status symbols are stripped from the front, but only '@' and '+' become
        // statuses; a member listed with '~' only joins with no status.
        while (!word.empty() && std::string_view("*~@%+").find(word[0]) != std::string_view::npos) {
            if (word[0] == '@')
                modes |= MEMBER_OP;
            else if (word[0] == '+')
                modes |= MEMBER_VOICE;
            word.remove_prefix(1);
        }
        // Unknown ids are skipped without a log.
        if (irc_user* user = find_user_ref(word))
            entries.push_back({user, modes});
    }
    // The merge runs before the list entries and members, so channel->timestamp below already
    // reflects any timestamp the burst brought in.
    irc_channel* channel = channel_create_or_merge(name, ts, mode_text.empty() ? std::string_view("+") : mode_text, {});
    if (!channel)
        return 1;
    // Lists are applied only when the merged channel is not younger than the burst; a channel that
    // kept an older timestamp than ts ignores the burst's entries.
    if (!list_masks.empty() && channel->timestamp >= ts) {
        // The entries count when the burst's channel is not younger.
        std::vector<std::string_view> words;
        std::size_t at = 0;
        while (at < list_masks.size()) {
            // Entries are applied twelve at a time; example: 30 masks go as 12, 12 and 6, each
            // with its own "+" and the matching letters taken from lists at the same position.
            std::size_t n = std::min<std::size_t>(list_masks.size() - at, 12);
            std::string letters = "+" + lists.substr(1 + at, n);
            words.clear();
            words.push_back(letters);
            words.insert(words.end(), list_masks.begin() + static_cast<std::ptrdiff_t>(at),
                         list_masks.begin() + static_cast<std::ptrdiff_t>(at + n));
            change_channel_modes(nullptr, channel, words, MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN);
            at += n;
        }
    }
    if (channel->members.empty())
        channel->members.reserve(entries.size());
    std::uint64_t deletions = channels_deleted;
    for (const entry& e : entries) {
        // Users on our own servers are never joined from the uplink's SJOIN.
        if (protocol_is_our_server(e.user->server)) {
            log_module(MAIN_LOG, LOG_WARNING, "Ignoring our own user %.*s in the uplink's SJOIN of %.*s.",
                       SVF(e.user->nick()), SVF(name));
            continue;
        }
        // A younger burst's statuses do not count.
        std::uint8_t modes = channel->timestamp < ts ? 0 : e.modes;
        bool first = channel->members.empty();
        // The first member's statuses are set to exactly those of the burst, whatever add_member
        // gave it.
        if (chan_member* m = add_member(e.user, channel, modes); m && first)
            m->modes = modes;
        // channels_deleted changes when a join deletes a channel; the loop then stops unless the
        // same channel is still registered under the name, so it never goes on using a channel
        // object that is gone.
        if (channels_deleted != deletions) {
            if (find_channel(name) != channel)
                break;
            deletions = channels_deleted;
        }
    }
    return 1;
}

// How many parameters a channel mode text takes.
std::size_t mode_parameters(std::string_view letters)
{
    // Counts against the uplink's mode tables, so the result is only right after PROTOCTL has been
    // read.
    const link_caps& caps = link_capabilities();
    bool adding = true;
    std::size_t n = 0;
    for (char c : letters) {
        if (c == '+' || c == '-') {
            adding = c == '+';
            continue;
        }
        // Example: "+kl-l" counts 1 for k, 1 for l when set and 0 for l when unset, giving 2;
        // simple and unknown letters count nothing.
        switch (caps.channel_mode(c).kind) {
        case mode_kind::param:
        case mode_kind::list:
        case mode_kind::prefix: ++n; break;
        case mode_kind::param_when_set: n += adding ? 1 : 0; break;
        default: break;
        }
    }
    return n;
}

// ":src MODE target modes [params] [ts]": from a server, a channel mode
// change ends in the channel's timestamp.
int cmd_mode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // Targets starting with '#', '&' or '+' are channels; everything else is looked up as a user.
    if (argv[1].starts_with('#') || argv[1].starts_with('&') || argv[1].starts_with('+')) {
        irc_channel* channel = find_channel(argv[1]);
        if (!channel)
            return 0;
        // Counts the mode word and its parameters, the words after the target.
        std::size_t words = argc - 2;
        irc_user* who = find_user_ref(origin);
        // A trailing number is taken as the channel timestamp only for a server source and only
        // when there are more words than the modes need. Example: "MODE #c +l 5 1700" has 3 words,
        // needs 1 parameter, and 2 > 1, so 1700 is the timestamp; in "MODE #c +l 5" the 5 stays
        // the limit.
        if (!who && words >= 2 && all_digits(argv[argc - 1]) && words - 1 > mode_parameters(argv[2])) {
            std::time_t ts = static_cast<std::time_t>(to_number(argv[argc - 1]));
            --words;
            // A change stamped with a later time than our channel loses and is dropped but counts
            // as handled; an earlier time lowers the channel's timestamp and the change applies.
            if (ts > 0 && ts > channel->timestamp)
                return 1;   // a younger channel's modes lose
            if (ts > 0)
                channel->timestamp = ts;
        }
        // A user's mode change counts as activity in the channel.
        if (who)
            if (chan_member* m = find_member(channel, who))
                m->idle_since = current_time;
        unsigned options = MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN;
        // Only changes made by users are reported onward with MODE_NOTIFY; server changes apply
        // quietly.
        if (who)
            options |= MODE_NOTIFY;
        return change_channel_modes(who, channel, std::span<const std::string_view>(argv + 2, words), options) ? 1
                                                                                                                : 0;
    }
    irc_user* target = find_user_ref(argv[1]);
    if (!target)
        return 0;
    // Changes to the modes of our own users coming from the network are refused.
    if (protocol_is_our_server(target->server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing a change of user modes of our own %.*s.", SVF(target->nick()));
        return 0;
    }
    apply_user_modes(target, argv[2]);
    return 1;
}

// ":uid UMODE2 +modes"
int cmd_umode2(std::string_view origin, std::size_t, std::string_view* argv)
{
    // The source is the user whose modes change; unknown sources and our own users are refused.
    irc_user* user = find_user_ref(origin);
    if (!user || protocol_is_our_server(user->server))
        return 0;
    apply_user_modes(user, argv[1]);
    return 1;
}

// "SVSMODE target modes" / "SVS2MODE target modes" from another services
// server: user modes (the old "d" stamp parameter is skipped).
int cmd_svsmode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // A channel target is handled exactly like MODE, timestamp rule included.
    if (argv[1].starts_with('#'))
        return cmd_mode(origin, argc, argv);
    irc_user* user = find_user_ref(argv[1]);
    // An unknown target counts as handled, unlike MODE, which returns 0.
    if (!user)
        return 1;
    if (protocol_is_our_server(user->server))
        return 0;
    // Only argv[2] is applied, so any parameter after the modes is not read.
    apply_user_modes(user, argv[2]);
    return 1;
}

// ":src TOPIC #chan setter ts :topic"
int cmd_topic(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[1]);
    if (!channel)
        return 0;
    std::string_view text = argv[argc - 1];
    // With fewer than five arguments this is the short form from a user. If only the channel is
    // given, the topic becomes empty.
    if (argc < 5) {
        // ":uid TOPIC #chan :topic"
        if (irc_user* setter = find_user_ref(origin))
            set_topic(channel, setter, argc > 2 ? text : std::string_view(), false);
        return 1;
    }
    // The setter field may be "nick!user@host"; only the part before '!' is stored.
    std::string_view setter_name = argv[2].substr(0, argv[2].find('!'));
    // A long-form change from a remote user goes through set_topic and so ignores the given setter
    // and time.
    if (irc_user* setter = find_user_ref(origin); setter && !protocol_is_our_server(setter->server)) {
        set_topic(channel, setter, text, false);
        return 1;
    }
    // From a server (or a source that is not a remote user) the topic, setter and time are stored
    // directly, cut to TOPIC_LEN and SETTER_NICK_LEN, with no notification.
    std::time_t when = static_cast<std::time_t>(to_number(argv[3]));
    channel->topic = std::string(text.substr(0, TOPIC_LEN));
    channel->topic_setter = std::string(setter_name.substr(0, SETTER_NICK_LEN));
    channel->topic_time = when;
    return 1;
}

// ":uid NICK newnick ts"
int cmd_nick(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_user* user = find_user_ref(origin);
    if (!user)
        return 0;
    // The timestamp is optional; without one 0 is passed.
    std::time_t ts = argc > 2 ? static_cast<std::time_t>(to_number(argv[2])) : 0;
    change_nick(user, argv[1], true, ts);
    return 1;
}

// "SVSNICK target newnick ts": another services server renames one of ours.
int cmd_svsnick(std::string_view, std::size_t, std::string_view* argv)
{
    irc_user* user = find_user_ref(argv[1]);
    // Only our own users are renamed, and only when the new nick is free; otherwise the line fails
    // with 0.
    if (!user || !is_local_user(user) || find_user(argv[2]))
        return 0;
    change_nick(user, argv[2], false);
    return 1;
}

// ":uid SETHOST host" / ":src CHGHOST target host"
int cmd_sethost(std::string_view origin, std::size_t, std::string_view* argv)
{
    // The source renames itself; our own users are never changed from the network.
    if (irc_user* user = find_user_ref(origin); user && !protocol_is_our_server(user->server))
        set_fake_host(user, argv[1], false);
    return 1;
}

int cmd_chghost(std::string_view, std::size_t, std::string_view* argv)
{
    // The target is argv[1], and argv[2] is its new host.
    if (irc_user* user = find_user_ref(argv[1]); user && !protocol_is_our_server(user->server))
        set_fake_host(user, argv[2], false);
    return 1;
}

// ":uid SETIDENT ident", ":src CHGIDENT target ident", ":uid SETNAME :real",
// ":src CHGNAME target :real": the user's texts as the network now shows them.
void retext(irc_user* user, std::string_view ident, std::string_view description)
{
    // Unknown users and our own users are left unchanged.
    if (!user || protocol_is_our_server(user->server))
        return;
    // An empty ident or description keeps the current one, so each command changes just one of the
    // two texts.
    set_user_texts(user, user->nick(), ident.empty() ? user->ident() : ident, user->host(),
                   description.empty() ? user->description() : description, user->fake_host());
}

int cmd_setident(std::string_view origin, std::size_t, std::string_view* argv)
{
    retext(find_user_ref(origin), argv[1], {});
    return 1;
}

int cmd_chgident(std::string_view, std::size_t, std::string_view* argv)
{
    retext(find_user_ref(argv[1]), argv[2], {});
    return 1;
}

int cmd_setname(std::string_view origin, std::size_t, std::string_view* argv)
{
    retext(find_user_ref(origin), {}, argv[1]);
    return 1;
}

int cmd_chgname(std::string_view, std::size_t, std::string_view* argv)
{
    retext(find_user_ref(argv[1]), {}, argv[2]);
    return 1;
}

// ":src MD client|channel|member target key [:value]"
int cmd_md(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Only client metadata is read; channel and member metadata are accepted and ignored.
    if (argv[1] != "client")
        return 1;
    irc_user* user = find_user_ref(argv[2]);
    if (!user || protocol_is_our_server(user->server))
        return 1;
    std::string_view key = argv[3];
    std::string_view value = argc > 4 ? argv[4] : std::string_view();
    // The account key carries a login; an empty value, "0" or "*" means none and reports nothing.
    if (key == "account") {
        if (!value.empty() && value != "0" && value != "*")
            report_account_stamp(user, value);
    } else if (key == "certfp") {
        // A certificate fingerprint is passed on as given, even when empty.
        report_certfp(user, value);
    }
    return 1;
}

// ":src SVSLOGIN server uid account": another services server logs a user in.
int cmd_svslogin(std::string_view, std::size_t, std::string_view* argv)
{
    irc_user* user = find_user_ref(argv[2]);
    // An account of "0" is a logout and is not reported; logins of our own users from the network
    // are ignored.
    if (user && !protocol_is_our_server(user->server) && argv[3] != "0")
        report_account_stamp(user, argv[3]);
    return 1;
}

// "PING origin [destination]": answered when it is for us.
int cmd_ping(std::string_view, std::size_t argc, std::string_view* argv)
{
    // With a destination, only one naming our SID or our name is answered; without one, every PING
    // is answered.
    if (argc > 2 && argv[2] != sid() && !fold_equal(argv[2], self_name()))
        return 1;
    // The reply names our server and echoes the PING's origin token.
    emit_line(":%.*s PONG %s :%.*s", SVF(sid()), self_name().c_str(), SVF(argv[1]));
    uplink_ping_reset();
    uplink_reset_cycles();
    return 1;
}

int cmd_pong(std::string_view, std::size_t argc, std::string_view* argv)
{
    // The destination is argv[2] when present, else argv[1]; only a PONG meant for us resets the
    // ping state.
    std::string_view to = argc > 2 ? argv[2] : argv[1];
    if (to == sid() || fold_equal(to, self_name())) {
        uplink_ping_reset();
        uplink_reset_cycles();
    }
    return 1;
}

int cmd_squit(std::string_view, std::size_t argc, std::string_view* argv)
{
    irc_server* s = find_server_ref(argv[1]);
    if (!s)
        return 1;
    std::string_view reason = argc > 2 ? argv[argc - 1] : std::string_view();
    // A SQUIT of the uplink or of our own server ends the link; the retry count is reset so the
    // next connection attempt starts fresh.
    if (s == uplink_server() || s == services_server) {
        if (uplink_entry* up = current_uplink())
            up->tries = 0;
        log_module(MAIN_LOG, LOG_INFO, "Squitting from uplink: %.*s", SVF(reason));
        uplink_drop();
        return 1;
    }
    // Any other server is removed along with what lies behind it.
    delete_server(s, false, reason);
    return 1;
}

// ":hub SASL target client type data...": a client login.
int cmd_sasl(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // The type word must be non-empty, since its first character is the message type.
    if (argc < 4 || argv[3].empty())
        return 0;
    // The target is "*", our name or our SID; other targets are left to another services server.
    if (argv[1] != "*" && !fold_equal(argv[1], self_name()) && argv[1] != sid())
        return 1;   // for another services server
    sasl_message message;
    message.client = std::string(argv[2]);
    // The hub is recorded by name, which the sasl_relay replies below then address.
    message.server = server_name_of(origin);
    message.type = argv[3][0];
    // Every argument after the type is kept as data, in order.
    for (std::size_t i = 4; i < argc; ++i)
        message.data.emplace_back(argv[i]);
    sasl_deliver(message);
    return 1;
}

// Handler for lines that are accepted and discarded.
int cmd_ignored(std::string_view, std::size_t, std::string_view*) { return 1; }

// Each row gives the command, a word count, the source kind and the handler. The counts here cover
// every argv index its handler reads without checking argc first, e.g. 13 for UID, which reads up
// to argv[12].
const command_row unreal_rows[] = {
    {"PASS", 2, source_kind::any, cmd_pass},
    {"PROTOCTL", 1, source_kind::any, cmd_protoctl},
    {"SERVER", 3, source_kind::any, cmd_server},
    {"SID", 5, source_kind::server, cmd_sid},
    {"EOS", 1, source_kind::server, cmd_eos},
    {"UID", 13, source_kind::server, cmd_uid},
    {"SJOIN", 4, source_kind::any, cmd_sjoin},
    {"MODE", 3, source_kind::any, cmd_mode},
    {"UMODE2", 2, source_kind::user, cmd_umode2},
    {"SVSMODE", 3, source_kind::any, cmd_svsmode},
    {"SVS2MODE", 3, source_kind::any, cmd_svsmode},
    {"TOPIC", 2, source_kind::any, cmd_topic},
    {"NICK", 2, source_kind::user, cmd_nick},
    {"SVSNICK", 3, source_kind::any, cmd_svsnick},
    {"SETHOST", 2, source_kind::user, cmd_sethost},
    {"CHGHOST", 3, source_kind::any, cmd_chghost},
    {"SETIDENT", 2, source_kind::user, cmd_setident},
    {"CHGIDENT", 3, source_kind::any, cmd_chgident},
    {"SETNAME", 2, source_kind::user, cmd_setname},
    {"CHGNAME", 3, source_kind::any, cmd_chgname},
    {"MD", 4, source_kind::any, cmd_md},
    {"SVSLOGIN", 4, source_kind::any, cmd_svslogin},
    {"PING", 2, source_kind::any, cmd_ping},
    {"PONG", 2, source_kind::any, cmd_pong},
    {"SQUIT", 2, source_kind::any, cmd_squit},
    {"SASL", 4, source_kind::any, cmd_sasl},
    // Lines that change nothing the services keep.
    {"NETINFO", 1, source_kind::any, cmd_ignored},
    {"SMOD", 1, source_kind::any, cmd_ignored},
    {"TKL", 1, source_kind::any, cmd_ignored},
    {"SWHOIS", 1, source_kind::any, cmd_ignored},
    {"INVITE", 1, source_kind::any, cmd_ignored},
    {"SINFO", 1, source_kind::any, cmd_ignored},
    {"SENDUMODE", 1, source_kind::any, cmd_ignored},
    {"SENDSNO", 1, source_kind::any, cmd_ignored},
    {"SMO", 1, source_kind::any, cmd_ignored},
    {"GLOBOPS", 1, source_kind::any, cmd_ignored},
    {"WALLOPS", 1, source_kind::any, cmd_ignored},
    {"SLOG", 1, source_kind::any, cmd_ignored},
    {"SREPLY", 1, source_kind::any, cmd_ignored},
    {"SQLINE", 1, source_kind::any, cmd_ignored},
    {"UNSQLINE", 1, source_kind::any, cmd_ignored},
    {"SVSSNO", 1, source_kind::any, cmd_ignored},
    {"SVS2SNO", 1, source_kind::any, cmd_ignored},
    {"SVSJOIN", 1, source_kind::any, cmd_ignored},
    {"SVSPART", 1, source_kind::any, cmd_ignored},
    {"SVSKILL", 1, source_kind::any, cmd_ignored},
    {"SVSO", 1, source_kind::any, cmd_ignored},
    {"SVSWATCH", 1, source_kind::any, cmd_ignored},
    {"SVSSILENCE", 1, source_kind::any, cmd_ignored},
    {"SAJOIN", 1, source_kind::any, cmd_ignored},
    {"SAPART", 1, source_kind::any, cmd_ignored},
    {"SAMODE", 1, source_kind::any, cmd_ignored},
    {"MLOCK", 1, source_kind::any, cmd_ignored},
    {"WATCH", 1, source_kind::any, cmd_ignored},
};

// ---------------------------------------------------------------------------
// The module

class unrealircd_protocol final : public protocol_module, public sasl_relay {
public:
    std::string_view name() const override { return "unrealircd"; }

    // These values stand until the uplink's PROTOCTL and SERVER lines overwrite them.
    void reset_caps(link_caps& caps) const override
    {
        caps.protocol = "unrealircd";
        caps.version = 6000;
        caps.ids = id_scheme::uids;
        caps.casemapping = "ascii";
        caps.nick_length = 30;
        caps.topic_length = 360;
        caps.max_modes = 12;
        default_modes(caps);
    }

    std::span<const command_row> commands() const override
    {
        // Built on first use and kept for the program's life: the shared rows first, then this
        // module's.
        static const std::vector<command_row> rows = [] {
            std::vector<command_row> all(shared_command_rows().begin(), shared_command_rows().end());
            all.insert(all.end(), std::begin(unreal_rows), std::end(unreal_rows));
            return all;
        }();
        return rows;
    }

    bool ready() const override
    {
        // A link is only attempted when our own SID is valid; otherwise an error is logged and
        // false returned.
        if (valid_sid(self_sid()))
            return true;
        log_module(MAIN_LOG, LOG_ERROR,
                   "An UnrealIRCd link needs the services server's id in server/sid (a digit, then two upper-case "
                   "letters or digits, e.g. \"0SV\"); not linking.");
        return false;
    }

    std::string user_ref(const irc_user* user) const override { return uid_of(user); }
    std::string_view server_ref(const irc_server* server) const override
    {
        // Servers without an id are named by their name.
        return server->sid.empty() ? std::string_view(server->name) : std::string_view(server->sid);
    }

    void handshake(std::string_view password) override
    {
        // Everything from the previous link is cleared before the first line goes out, so PROTOCTL
        // and SERVER from the new uplink start from the defaults.
        peer = link_state{};
        link_caps& caps = mutable_link_capabilities();
        caps = link_caps{};
        reset_caps(caps);
        caps.index();
        burst_sent_ = false;
        // Our server's id is kept in line with the configured SID before anything is introduced.
        if (services_server && services_server->sid != self_sid())
            set_server_sid(services_server, self_sid());
        // The module becomes the SASL relay for the link; link_closed removes it.
        set_sasl_relay(this);
        // The order is PASS, the PROTOCTL capability words, PROTOCTL with our name and SID, then
        // SERVER; cmd_server on the other side relies on the first three coming first.
        emit_line("PASS :%.*s", SVF(password));
        emit_line("PROTOCTL NOQUIT NICKv2 VHP SJOIN SJOIN2 UMODE2 VL SJ3 TKLEXT TKLEXT2 NICKIP ESVID MLOCK EXTSWHOIS");
        emit_line("PROTOCTL EAUTH=%s SID=%.*s", self_name().c_str(), SVF(sid()));
        emit_line("SERVER %s 1 :%s", self_name().c_str(),
                  services_server ? services_server->description.c_str() : "");
        // The burst clock starts here and stops at the uplink's EOS in cmd_eos.
        burst_length = 0;
        burst_begin = current_time;
        uplink_ping_reset();
    }

    void link_closed() override
    {
        // Only removes the relay when it is still this module, so another relay set meanwhile is
        // kept.
        if (current_sasl_relay() == this)
            set_sasl_relay(nullptr);
    }

    void burst() override
    {
        // Runs once per link; handshake clears the flag.
        if (burst_sent_)
            return;
        burst_sent_ = true;
        // Our servers other than the services server, sorted by folded name, are introduced first,
        // each with its SID and EOS, so their users can be sourced from them.
        std::vector<irc_server*> ours;
        for (irc_server* s : server_dict)
            if (s != services_server && protocol_is_our_server(s))
                ours.push_back(s);
        std::sort(ours.begin(), ours.end(),
                  [](const irc_server* a, const irc_server* b) { return fold_compare(a->name, b->name) < 0; });
        for (irc_server* s : ours)
            introduce_server(s);
        // Users of those servers and of the services server are then sorted by folded nick and
        // introduced; a user with no UID gets one first.
        std::vector<irc_user*> users;
        for (irc_server* s : ours)
            users.insert(users.end(), s->users.begin(), s->users.end());
        if (services_server)
            users.insert(users.end(), services_server->users.begin(), services_server->users.end());
        std::sort(users.begin(), users.end(),
                  [](const irc_user* a, const irc_user* b) { return fold_compare(a->nick(), b->nick()) < 0; });
        for (irc_user* u : users) {
            if (user_uid(u).empty())
                assign_local_uid(u);
            introduce_user(u);
        }
        // Each channel gets SJOIN lines with only our members; a channel without any of our
        // members sends nothing.
        for (auto it = channel_dict.begin(); it != channel_dict.end(); ++it) {
            const irc_channel* c = it->data.get();
            std::string members;
            for (const chan_member* m : c->members) {
                if (!protocol_is_our_server(m->user->server))
                    continue;
                std::string entry = sjoin_prefixes(m) + uid_of(m->user);
                // A line is sent before it would exceed MAX_EMIT_LINE, with 64 characters spare
                // for the rest of the SJOIN; those earlier lines carry no modes, and the last one
                // carries the modes and bans.
                if (!members.empty() && members.size() + entry.size() + c->name.size() + 64 > MAX_EMIT_LINE) {
                    send_sjoin(c, members, false);
                    members.clear();
                }
                if (!members.empty())
                    members += ' ';
                members += entry;
            }
            if (!members.empty())
                send_sjoin(c, members, true);
        }
        // The SASL mechanism list is sent as metadata only when there is one.
        if (!::sasl_mechanisms().empty())
            emit_line(":%.*s MD client %s saslmechlist :%s", SVF(sid()), self_name().c_str(),
                      ::sasl_mechanisms().c_str());
        // Our end of burst follows everything else.
        emit_line(":%.*s EOS", SVF(sid()));
    }

    void ping() override
    {
        irc_server* up = uplink_server();
        // The destination is the uplink's name, or our own name before the uplink is known.
        emit_line(":%.*s PING %s :%s", SVF(sid()), self_name().c_str(), up ? up->name.c_str() : self_name().c_str());
    }

    intent_result squit(const irc_server* server, std::string_view reason) override
    {
        emit_line(":%.*s SQUIT %s :%.*s", SVF(sid()), server->name.c_str(), SVF(reason));
        return intent_result::sent;
    }

    intent_result introduce_server(const irc_server* server) override
    {
        // A server without an id gets one from give_sid, which can fail when no id is free.
        if (server->sid.empty())
            give_sid(const_cast<irc_server*>(server));
        if (server->sid.empty()) {
            log_module(MAIN_LOG, LOG_ERROR, "No free server id for %s; it is not introduced.", server->name.c_str());
            return intent_result::refused;
        }
        // Every introduced server is shown two hops away, behind our server; a server with no
        // description uses its name.
        emit_line(":%.*s SID %s 2 %s :%s", SVF(sid()), server->name.c_str(), server->sid.c_str(),
                  server->description.empty() ? server->name.c_str() : server->description.c_str());
        // Our servers have nothing of their own to burst, so each ends its burst at once.
        emit_line(":%s EOS", server->sid.c_str());
        return intent_result::sent;
    }

    intent_result introduce_user(const irc_user* user) override
    {
        const link_caps& caps = link_capabilities();
        std::string modes = "+";
        // Modes are sent in this fixed order, and only for meanings the uplink has a letter for; a
        // mode the uplink lacks is dropped.
        static constexpr umode_meaning order[] = {
            umode_meaning::invisible, umode_meaning::oper,       umode_meaning::wallops,
            umode_meaning::service,   umode_meaning::deaf,       umode_meaning::registered,
        };
        for (umode_meaning m : order)
            if (user->modes & umode_bit(m))
                if (char c = caps.user_letter_of(m))
                    modes += c;
        // A fake host equal to the real host is not treated as a virtual host.
        bool vhost = !user->fake_host().empty() && user->fake_host() != user->host();
        // +x is added only when the uplink knows the letter, and the virtual host is sent in the
        // vhost field.
        if (vhost && caps.user_mode('x').meaning != umode_meaning::none)
            modes += 'x';
        std::string_view shown = vhost ? user->fake_host() : std::string_view("*");
        // Fields match what cmd_uid reads: one hop, our timestamp, account "0", the vhost or "*",
        // "*" for the cloak host and the base64 address.
        emit_line(":%.*s UID %.*s 1 %lld %.*s %.*s %s 0 %s %.*s * %s :%.*s", SVF(server_ref(user->server)),
                  SVF(user->nick()), static_cast<long long>(user->timestamp), SVF(user->ident()), SVF(user->host()),
                  uid_of(user).c_str(), modes.c_str(), SVF(shown), ip_text(user).c_str(), SVF(user->description()));
        return intent_result::sent;
    }

    intent_result quit(const irc_user* user, std::string_view reason) override
    {
        emit_line(":%s QUIT :%.*s", uid_of(user).c_str(), SVF(reason));
        return intent_result::sent;
    }

    intent_result kill(const irc_user* killer, const irc_user* victim, std::string_view reason) override
    {
        emit_line(":%s KILL %s :%.*s", user_source(killer).c_str(), uid_of(victim).c_str(), SVF(reason));
        return intent_result::sent;
    }

    intent_result nick_change(const irc_user* user, std::string_view) override
    {
        // The nick has already changed on the user; the old nick is not needed because the line is
        // sourced by UID.
        emit_line(":%s NICK %.*s %lld", uid_of(user).c_str(), SVF(user->nick()),
                  static_cast<long long>(user->timestamp));
        return intent_result::sent;
    }

    intent_result force_nick(const irc_user*, const irc_user* target, std::string_view new_nick) override
    {
        // The new nick is stamped with the current time.
        emit_line(":%.*s SVSNICK %s %.*s %lld", SVF(sid()), uid_of(target).c_str(), SVF(new_nick),
                  static_cast<long long>(current_time));
        return intent_result::sent;
    }

    intent_result account_login(const irc_user* user, std::string_view account, std::string_view) override
    {
        // An empty account cannot be expressed as a login and is reported as unsupported.
        if (account.empty())
            return intent_result::unsupported;
        // The "*" target lets every server apply the login.
        emit_line(":%.*s SVSLOGIN * %s %.*s", SVF(sid()), uid_of(user).c_str(), SVF(account));
        // The login and the ownership of the nick are apart here.
        if (user->modes & UMODE_REGISTERED)
            registered_nick(user, true);
        return intent_result::sent;
    }

    intent_result account_logout(const irc_user* user) override
    {
        // An account of "0" is a logout, the same value cmd_svslogin ignores when it comes in.
        emit_line(":%.*s SVSLOGIN * %s 0", SVF(sid()), uid_of(user).c_str());
        return intent_result::sent;
    }

    intent_result registered_nick(const irc_user* user, bool on) override
    {
        // Without a registered letter from the uplink's tables nothing is sent.
        char r = link_capabilities().user_letter_of(umode_meaning::registered);
        if (!r)
            return intent_result::unsupported;
        emit_line(":%.*s SVS2MODE %s %c%c", SVF(sid()), uid_of(user).c_str(), on ? '+' : '-', r);
        return intent_result::sent;
    }

    intent_result join(const chan_member* member, bool lone) override
    {
        // A lone join carries the channel's modes and bans; in the burst the last SJOIN of a
        // channel does that instead.
        send_sjoin(member->channel, sjoin_prefixes(member) + uid_of(member->user), lone);
        return intent_result::sent;
    }

    intent_result part(const irc_user* user, std::string_view channel, std::string_view reason) override
    {
        // No reason means no trailing parameter at all.
        if (reason.empty())
            emit_line(":%s PART %.*s", uid_of(user).c_str(), SVF(channel));
        else
            emit_line(":%s PART %.*s :%.*s", uid_of(user).c_str(), SVF(channel), SVF(reason));
        return intent_result::sent;
    }

    intent_result kick(const irc_user* kicker, const irc_user* victim, const irc_channel* channel,
                       std::string_view reason) override
    {
        emit_line(":%s KICK %s %s :%.*s", user_source(kicker).c_str(), channel->name.c_str(),
                  uid_of(victim).c_str(), SVF(reason));
        return intent_result::sent;
    }

    intent_result invite(const irc_user* source, const irc_user* target, const irc_channel* channel) override
    {
        emit_line(":%s INVITE %s %s", user_source(source).c_str(), uid_of(target).c_str(), channel->name.c_str());
        return intent_result::sent;
    }

    intent_result channel_mode(const irc_user* source, const irc_channel* channel, std::string_view modes) override
    {
        // A server's change ends in the channel's timestamp (else a last
        // numeric parameter would be taken for one).
        if (source)
            emit_line(":%s MODE %s %.*s", uid_of(source).c_str(), channel->name.c_str(), SVF(modes));
        else
            emit_line(":%.*s MODE %s %.*s %lld", SVF(sid()), channel->name.c_str(), SVF(modes),
                      static_cast<long long>(channel->timestamp));
        return intent_result::sent;
    }

    intent_result topic(const irc_user* source, const irc_channel* channel) override
    {
        // The setter is the user's nick, or our name when the services set it; the time is now.
        std::string setter = source ? std::string(source->nick()) : self_name();
        emit_line(":%s TOPIC %s %s %lld :%s", user_source(source).c_str(), channel->name.c_str(), setter.c_str(),
                  static_cast<long long>(current_time), channel->topic.c_str());
        return intent_result::sent;
    }

    intent_result topic_query(const irc_user*, std::string_view) override { return intent_result::unsupported; }

    intent_result mode_lock(const irc_channel* channel, std::string_view locked) override
    {
        // Only sent when the uplink offered MLOCK.
        if (!link_capabilities().has(FEATURE_SERVER_MODE_LOCK))
            return intent_result::unsupported;
        // The server keeps the letters that may not change, set or unset.
        std::string letters;
        // Only the first word is read, signs are dropped and letters are kept once; example:
        // "+nt-s key" gives "nts".
        for (char c : locked.substr(0, locked.find(' ')))
            if (c != '+' && c != '-' && letters.find(c) == std::string::npos)
                letters += c;
        emit_line(":%.*s MLOCK %lld %s :%s", SVF(sid()), static_cast<long long>(channel->timestamp),
                  channel->name.c_str(), letters.c_str());
        return intent_result::sent;
    }

    intent_result privmsg(std::string_view source, std::string_view target, std::string_view text) override
    {
        emit_line(":%s PRIVMSG %s :%.*s", source_ref(source).c_str(), target_ref(target).c_str(), SVF(text));
        return intent_result::sent;
    }

    intent_result notice(std::string_view source, std::string_view target, std::string_view text) override
    {
        emit_line(":%s NOTICE %s :%.*s", source_ref(source).c_str(), target_ref(target).c_str(), SVF(text));
        return intent_result::sent;
    }

    intent_result numeric(std::string_view target, int number, std::string_view text) override
    {
        emit_line(":%.*s %03d %s %.*s", SVF(sid()), number, target_ref(target).c_str(), SVF(text));
        return intent_result::sent;
    }

    intent_result server_ban_add(const server_ban& ban) override
    {
        // Only network-wide bans are sent; a ban with a target is unsupported.
        if (!ban.target.empty())
            return intent_result::unsupported;
        std::size_t at = ban.mask.find('@');
        // The mask must be user@host with both sides non-empty and no spaces, because the two
        // parts become separate words of the line.
        if (at == std::string_view::npos || at == 0 || at + 1 == ban.mask.size() ||
            ban.mask.find(' ') != std::string_view::npos) {
            log_module(MAIN_LOG, LOG_ERROR, "%.*s tried to add G-line with bad mask %.*s", SVF(ban.issuer),
                       SVF(ban.mask));
            return intent_result::refused;
        }
        // An expiry not after the issue time is sent as 0.
        long long expires = ban.expires > ban.issued ? static_cast<long long>(ban.expires) : 0;
        // With no issuer, our server's name is used.
        std::string_view issuer = ban.issuer.empty() ? std::string_view(self_name()) : ban.issuer;
        emit_line(":%.*s TKL + G %.*s %.*s %.*s %lld %lld :%.*s", SVF(sid()), SVF(ban.mask.substr(0, at)),
                  SVF(ban.mask.substr(at + 1)), SVF(issuer), expires, static_cast<long long>(ban.issued),
                  SVF(ban.reason));
        return intent_result::sent;
    }

    intent_result server_ban_remove(std::string_view mask) override
    {
        std::size_t at = mask.find('@');
        // The same user@host split as for adding; spaces are not checked here.
        if (at == std::string_view::npos || at == 0 || at + 1 == mask.size()) {
            log_module(MAIN_LOG, LOG_ERROR, "Tried to remove G-line with bad mask %.*s", SVF(mask));
            return intent_result::refused;
        }
        emit_line(":%.*s TKL - G %.*s %.*s %s", SVF(sid()), SVF(mask.substr(0, at)), SVF(mask.substr(at + 1)),
                  self_name().c_str());
        return intent_result::sent;
    }

    intent_result stats_query(const irc_user* source, char letter, const irc_server* server) override
    {
        // The server is named by SID when it has one.
        emit_line(":%s STATS %c %.*s", user_source(source).c_str(), letter, SVF(server_ref(server)));
        return intent_result::sent;
    }

    intent_result operator_raw(std::string_view text) override
    {
        // The text is sent exactly as given.
        emit_text(text);
        return intent_result::sent;
    }

    // sasl_relay
    void sasl_data(std::string_view server, std::string_view client, std::string_view chunk) override
    {
        // Each reply names the hub and the client it came from; "C" carries a data chunk.
        emit_line(":%.*s SASL %.*s %.*s C %.*s", SVF(sid()), SVF(server), SVF(client), SVF(chunk));
    }
    void sasl_done(std::string_view server, std::string_view client, bool success) override
    {
        // "D" ends the exchange with "S" for success or "F" for failure.
        emit_line(":%.*s SASL %.*s %.*s D %c", SVF(sid()), SVF(server), SVF(client), success ? 'S' : 'F');
    }
    void sasl_mechanisms(std::string_view server, std::string_view client, std::string_view list) override
    {
        // "M" carries the mechanism list.
        emit_line(":%.*s SASL %.*s %.*s M %.*s", SVF(sid()), SVF(server), SVF(client), SVF(list));
    }
    void sasl_login(std::string_view server, std::string_view client, std::string_view account) override
    {
        // A SASL login is sent as SVSLOGIN to the hub that asked, not to every server.
        emit_line(":%.*s SVSLOGIN %.*s %.*s %.*s", SVF(sid()), SVF(server), SVF(client), SVF(account));
    }

private:
    // "SJOIN ts #chan [+modes params] :members"; a new channel's modes and
    // list entries go along.
    static void send_sjoin(const irc_channel* channel, std::string_view members, bool with_modes)
    {
        // Without modes, or when the channel has none, "+" takes the mode place.
        std::string modes = with_modes ? format_channel_modes(channel) : std::string();
        if (modes.empty())
            modes = "+";
        std::string line = ":" + std::string(sid()) + " SJOIN " + std::to_string(channel->timestamp) + " " +
                           channel->name + " " + modes + " :" + std::string(members);
        // Bans go only with the modes, and only when the uplink's tables have a ban letter.
        if (with_modes && link_capabilities().letter_of(mode_meaning::ban)) {
            // Bans ride along as "&mask" entries while the line has room.
            std::string rest;
            // Bans are sent from the end of the list towards its start.
            for (auto it = channel->bans.rbegin(); it != channel->bans.rend(); ++it) {
                // When the next ban would overflow, the line so far is sent and a new SJOIN starts
                // with "+" modes and an empty member field.
                if (line.size() + it->mask.size() + 2 > MAX_EMIT_LINE) {
                    emit_text(line);
                    line = ":" + std::string(sid()) + " SJOIN " + std::to_string(channel->timestamp) + " " +
                           channel->name + " + :";
                }
                // No space is added right after the ':' that opens the member field.
                if (line.back() != ':')
                    line += ' ';
                line += '&';
                line += it->mask;
            }
        }
        emit_text(line);
    }

    static void give_sid(irc_server* server)
    {
        // The search starts from a hash of the folded name, so the same name tends to get the same
        // id on each link.
        std::size_t h = fold_hash(server->name);
        // The 12960 consecutive values cover every id of a digit and two letters or digits once;
        // example: h = 0 gives "000", h = 1 gives "100".
        for (int i = 0; i < 36 * 36 * 10; ++i, ++h) {
            const char* chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
            std::string id{static_cast<char>('0' + h % 10), chars[(h / 10) % 36], chars[(h / 360) % 36]};
            // Our own id and ids in use are skipped, and set_server_sid must accept the id; if
            // every id fails, the server keeps an empty id.
            if (id != self_sid() && !find_server_by_sid(id) && set_server_sid(server, id))
                return;
        }
    }

    // Set by burst and cleared by handshake, so the burst goes once per link.
    bool burst_sent_ = false;
};

} // namespace

protocol_module& unrealircd_module()
{
    // A single instance, created on first call and used for every link.
    static unrealircd_protocol module;
    return module;
}
