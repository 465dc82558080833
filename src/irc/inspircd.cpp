// The InspIRCd spanning-tree protocol, version 1205 (InspIRCd 3; also
// spoken by InspIRCd 4). Users are named by UID and servers by SID; the
// uplink's CAPAB lines give its modes, limits and modules, and a link
// without services account support is refused. Logins travel as the
// "accountname" metadata, mode locks as "mlock", and client logins (SASL)
// as ENCAP SASL lines that this module relays for the account service.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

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

// The lowest spanning-tree protocol version accepted. cmd_capab drops uplinks that announce less,
// and the handshake announces this number.
constexpr int PROTOCOL_VERSION = 1205;

#define SVF(s) static_cast<int>((s).size()), (s).data()

// A value of up to 18 plain digits is parsed by plain_digits. Anything else, such as a sign or a
// longer number, falls back to strtoll on at most 32 characters, which gives 0 for text with no
// leading number. For example, "-5" gives -5 and "abc" gives 0.
long long to_number(std::string_view s)
{
    std::uint64_t v;
    if (s.size() <= 18 && plain_digits(s, v))
        return static_cast<long long>(v);
    std::string tmp(s.substr(0, 32));
    return std::strtoll(tmp.c_str(), nullptr, 10);
}

std::string_view sid() { return self_sid(); }

// What the uplink said in its CAPAB lines.
struct capab_state {
    // version comes from CAPAB START. ended becomes true only after CAPAB END has passed its
    // checks, and cmd_server refuses the uplink's SERVER until then. modules holds the module
    // names from MODULES and MODSUPPORT.
    int version = 0;
    bool ended = false;
    absl::flat_hash_set<std::string> modules;
};
// Shared by cmd_capab, has_module and cmd_server. It is reset both at each handshake and at CAPAB
// START.
capab_state capab;

// A user as our lines name it: its UID, or the text when it has none.
std::string uid_of(const irc_user* user)
{
    // Falls back to the nick when user_uid gives an empty string.
    std::string uid = user_uid(user);
    return uid.empty() ? std::string(user->nick()) : uid;
}

// A message source given by nick (or our server's name).
std::string source_ref(std::string_view name)
{
    // An empty name, or our server's name compared case-folded, maps to our SID. A known user maps
    // to its UID, and anything else passes through unchanged.
    if (name.empty() || fold_equal(name, self_name()))
        return std::string(sid());
    if (irc_user* u = find_user(name))
        return uid_of(u);
    return std::string(name);
}

// A message target: channels and masks stay as they are.
std::string target_ref(std::string_view target)
{
    // Names beginning with '#', '$' or '&' are sent as given. Other names map to a UID when they
    // name a known user.
    if (target.empty() || target[0] == '#' || target[0] == '$' || target[0] == '&')
        return std::string(target);
    if (irc_user* u = find_user(target))
        return uid_of(u);
    return std::string(target);
}

// A null user means the line comes from our server, so our SID is the source.
std::string user_source(const irc_user* user) { return user ? uid_of(user) : std::string(sid()); }

// Null when there is no services server, or before the uplink's SERVER has been accepted.
irc_server* uplink_server() { return services_server ? services_server->uplink : nullptr; }

// Channel mode names of CAPAB CHANMODES that the services keep.
struct named_meaning {
    std::string_view name;
    mode_meaning meaning;
};
// CAPAB CHANMODES names that get a specific meaning. read_mode_list stores any name not listed
// here as mode_meaning::other.
constexpr named_meaning channel_mode_names[] = {
    {"ban", mode_meaning::ban},
    {"limit", mode_meaning::limit},
    {"key", mode_meaning::key},
    {"op", mode_meaning::op},
    {"voice", mode_meaning::voice},
    {"inviteonly", mode_meaning::invite_only},
    {"moderated", mode_meaning::moderated},
    {"noextmsg", mode_meaning::no_external},
    {"private", mode_meaning::private_channel},
    {"secret", mode_meaning::secret},
    {"topiclock", mode_meaning::topic_limit},
    {"c_registered", mode_meaning::registered},
    {"reginvite", mode_meaning::registered_only},
    {"blockcolor", mode_meaning::no_colors},
};

struct named_umeaning {
    std::string_view name;
    umode_meaning meaning;
};
constexpr named_umeaning user_mode_names[] = {
    {"oper", umode_meaning::oper},          {"invisible", umode_meaning::invisible},
    {"wallops", umode_meaning::wallops},    {"snomask", umode_meaning::server_notices},
    {"deaf", umode_meaning::deaf},          {"servprotect", umode_meaning::service},
    {"u_registered", umode_meaning::registered}, {"helpop", umode_meaning::helper},
};

// Any kind word not matched here, "simple" included, counts as simple.
mode_kind kind_named(std::string_view kind)
{
    if (kind == "list")
        return mode_kind::list;
    if (kind == "param")
        return mode_kind::param;
    if (kind == "param-set")
        return mode_kind::param_when_set;
    if (kind == "prefix")
        return mode_kind::prefix;
    return mode_kind::simple;
}

// "kind:name=letter" or "prefix:rank:name=symbolletter" tokens.
void read_mode_list(std::string_view list, bool channel)
{
    // The chosen table is cleared first, so a CHANMODES or USERMODES list replaces the earlier one
    // rather than adding to it. caps.index() runs only once every token is stored.
    link_caps& caps = mutable_link_capabilities();
    if (channel)
        caps.channel_modes.fill(mode_info{});
    else
        caps.user_modes.fill(umode_info{});
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        std::string_view token = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        std::size_t colon = token.find(':');
        std::size_t eq = token.rfind('=');
        // Tokens are skipped when they lack ':' or '=', have '=' before ':', or have nothing after
        // '='.
        if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon || eq + 1 >= token.size())
            continue;
        mode_kind kind = kind_named(token.substr(0, colon));
        // For "list:ban=b", the kind is "list", the name is "ban" and the value is "b".
        std::string_view name = token.substr(colon + 1, eq - colon - 1);
        std::string_view value = token.substr(eq + 1);
        char prefix = 0;
        // For "prefix:30000:op=@o", the name "30000:op" is cut to "op", and the value "@o" splits
        // into prefix '@' and letter 'o'. A prefix value shorter than two characters is skipped.
        if (kind == mode_kind::prefix) {
            // "rank:name"
            std::size_t c2 = name.find(':');
            if (c2 != std::string_view::npos)
                name = name.substr(c2 + 1);
            if (value.size() < 2)
                continue;
            prefix = value[0];
            value = value.substr(1);
        }
        // The letter must be exactly one ASCII character, because it indexes a table of 128 or
        // more entries by its value.
        if (value.size() != 1 || static_cast<unsigned char>(value[0]) >= 128)
            continue;
        auto letter = static_cast<unsigned char>(value[0]);
        if (channel) {
            mode_meaning meaning = mode_meaning::other;
            for (const auto& n : channel_mode_names)
                if (n.name == name)
                    meaning = n.meaning;
            caps.channel_modes[letter] = {meaning, kind, prefix};
        } else {
            umode_meaning meaning = umode_meaning::other;
            for (const auto& n : user_mode_names)
                if (n.name == name)
                    meaning = n.meaning;
            caps.user_modes[letter] = {meaning, kind};
        }
    }
    caps.index();
}

// Only KEY=VALUE tokens count, and keys not named below are ignored.
void read_capabilities(std::string_view list)
{
    link_caps& caps = mutable_link_capabilities();
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        std::string_view token = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        std::size_t eq = token.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
        // Negative numbers clamp to 0, so "MAXMODES=-3" stores 0 rather than a huge size_t.
        auto number = [&] { return static_cast<std::size_t>(std::max(0LL, to_number(value))); };
        if (key == "NICKMAX")
            caps.nick_length = number();
        else if (key == "CHANMAX")
            caps.channel_length = number();
        else if (key == "MAXTOPIC")
            caps.topic_length = number();
        else if (key == "MAXMODES")
            caps.max_modes = number();
        else if (key == "CASEMAPPING")
            caps.casemapping = std::string(value);
        else if (key == "EXTBANS")
            caps.extbans = std::string(value);
    }
}

bool has_module(std::string_view name)
{
    // A module matches by its bare name or in the "m_<name>.so" form. For example,
    // has_module("services_account") is true for either "services_account" or
    // "m_services_account.so".
    return capab.modules.contains(std::string(name)) || capab.modules.contains("m_" + std::string(name) + ".so");
}

// The member prefix letters ("o", "ov") of a membership.
std::string member_prefixes(const chan_member* m)
{
    // Only the op and voice flags become letters, op first. A flag whose meaning has no letter on
    // this link adds nothing, so the result may be empty.
    const link_caps& caps = link_capabilities();
    std::string out;
    if ((m->modes & MEMBER_OP) && caps.letter_of(mode_meaning::op))
        out += caps.letter_of(mode_meaning::op);
    if ((m->modes & MEMBER_VOICE) && caps.letter_of(mode_meaning::voice))
        out += caps.letter_of(mode_meaning::voice);
    return out;
}

// Sends the channel's bans as FMODE lines from our server, carrying the channel timestamp. Nothing
// is sent when there are no bans or the link has no ban letter.
void send_bans(const irc_channel* channel)
{
    char ban = link_capabilities().letter_of(mode_meaning::ban);
    if (channel->bans.empty() || !ban)
        return;
    std::string prefix = ":" + std::string(sid()) + " FMODE " + channel->name + " " +
                         std::to_string(channel->timestamp) + " +";
    std::string letters, masks;
    std::size_t count = 0;
    auto flush = [&] {
        if (!letters.empty())
            emit_text(prefix + letters + masks);
        letters.clear();
        masks.clear();
        count = 0;
    };
    // The bans are walked from the last stored element to the first.
    for (auto it = channel->bans.rbegin(); it != channel->bans.rend(); ++it) {
        // A line is flushed before a mask is added if it would pass MAX_EMIT_LINE (the +2 covers
        // the letter and the space) or if it already holds max_modes masks. The non-empty test
        // means a single over-long mask is still sent, alone, rather than as an empty line. With
        // max_modes 20, 45 bans make lines of 20, 20 and 5.
        if (!letters.empty() && (prefix.size() + letters.size() + masks.size() + it->mask.size() + 2 > MAX_EMIT_LINE ||
                                 count >= link_capabilities().max_modes))
            flush();
        letters += ban;
        masks += ' ';
        masks += it->mask;
        ++count;
    }
    flush();
}

void send_fjoin(const irc_channel* channel, std::string_view members)
{
    // The full current channel modes are sent; "+" stands in when the channel has none, so the
    // mode field is never blank.
    std::string modes = format_channel_modes(channel);
    if (modes.empty())
        modes = "+";
    emit_line(":%.*s FJOIN %s %lld %s :%.*s", SVF(sid()), channel->name.c_str(),
              static_cast<long long>(channel->timestamp), modes.c_str(), SVF(members));
}

std::string ip_text(const irc_user* user)
{
    if (user->address == ip_address{})
        return "0.0.0.0";
    return ip_format(user->address);
}

// ---------------------------------------------------------------------------
// Incoming lines

int cmd_capab(std::string_view, std::size_t argc, std::string_view* argv)
{
    // A CAPAB line without a subcommand returns 0.
    if (argc < 2)
        return 0;
    std::string_view sub = argv[1];
    std::string_view rest = argc > 2 ? argv[2] : std::string_view();
    if (sub == "START") {
        // START wipes the module list and the ended flag, so each CAPAB round starts over.
        capab = capab_state{};
        capab.version = static_cast<int>(to_number(rest));
        mutable_link_capabilities().version = capab.version;
    } else if (sub == "MODULES" || sub == "MODSUPPORT") {
        // Each argument after the subcommand may itself hold several space-separated module names.
        for (std::size_t i = 2; i < argc; ++i) {
            std::string_view list = argv[i];
            while (!list.empty()) {
                std::size_t sp = list.find(' ');
                std::string_view m = list.substr(0, sp);
                list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
                // "m_name.so=data": the name alone counts.
                m = m.substr(0, m.find('='));
                if (!m.empty())
                    capab.modules.emplace(m);
            }
        }
    } else if (sub == "CHANMODES") {
        read_mode_list(rest, true);
    } else if (sub == "USERMODES") {
        read_mode_list(rest, false);
    } else if (sub == "CAPABILITIES") {
        read_capabilities(rest);
    } else if (sub == "EXTBANS") {
        mutable_link_capabilities().extbans = std::string(rest);
    } else if (sub == "END") {
        // Both checks happen only at END, once the whole CAPAB has been read; failing either drops
        // the link before any feature is granted.
        if (capab.version < PROTOCOL_VERSION) {
            log_module(MAIN_LOG, LOG_ERROR,
                       "The uplink speaks spanning-tree protocol %d; vorn needs %d (InspIRCd 3) or later. "
                       "Dropping the link.",
                       capab.version, PROTOCOL_VERSION);
            uplink_drop();
            return 1;
        }
        if (!has_module("services_account")) {
            log_module(MAIN_LOG, LOG_ERROR,
                       "The uplink does not load m_services_account (services account support), which vorn "
                       "needs for logins and registered nicks and channels: add <module name=\"services_account\"> "
                       "to every server of the network. Dropping the link.");
            uplink_drop();
            return 1;
        }
        link_caps& caps = mutable_link_capabilities();
        // Account names, forced nicks and server bans are always granted past the checks. The
        // registered user and channel features depend on whether the mode lists named those modes.
        caps.features |= FEATURE_ACCOUNT_NAMES | FEATURE_FORCE_NICK | FEATURE_SERVER_BANS;
        if (caps.user_letter_of(umode_meaning::registered))
            caps.features |= FEATURE_REGISTERED_UMODE;
        if (caps.letter_of(mode_meaning::registered))
            caps.features |= FEATURE_REGISTERED_CMODE;
        // m_mlock and m_sasl are not listed (they need no peer): their
        // lines are harmless where they are absent.
        caps.features |= FEATURE_SERVER_MODE_LOCK | FEATURE_SASL;
        // This flag is the only thing that lets cmd_server accept the uplink's SERVER line.
        capab.ended = true;
    }
    return 1;
}

// "SERVER name password hops sid :description" from the uplink itself;
// ":sid SERVER name sid :description" for servers behind it (older peers
// sent ":sid SERVER name * hops sid :description").
int cmd_server(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 4)
        return 0;
    std::string_view name = argv[1];
    // The SID is argv[4] in the six-argument forms and argv[2] in the four-argument form behind
    // another server.
    std::string_view id = argc >= 6 ? argv[4] : argv[2];
    std::string_view description = argv[argc - 1];
    // A name or SID that is already known refuses the line.
    if (find_server(name) || find_server_by_sid(id))
        return 0;
    // With a source, the new server sits behind a known server, one hop further than that server.
    irc_server* behind = origin.empty() ? nullptr : find_server_ref(origin);
    if (behind) {
        irc_server* s = add_server(behind, name, behind->hops + 1, 0, current_time, description);
        if (s)
            set_server_sid(s, id);
        return s ? 1 : 0;
    }
    // A sourceless line is the uplink's own SERVER. It is accepted only once
    // (services_server->uplink must still be null) and only in the six-argument form.
    if (!services_server || services_server->uplink || argc < 6)
        return 0;
    uplink_entry* up = current_uplink();
    // A configured password that is empty accepts any password from the uplink.
    if (up && !up->uplink_password.empty() && argv[2] != up->uplink_password) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink %.*s sent a wrong link password; dropping the link.", SVF(name));
        squit_services("Incorrect password received.", nullptr);
        return 1;
    }
    if (!capab.ended) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink sent SERVER before its CAPAB lines; dropping the link.");
        uplink_drop();
        return 1;
    }
    irc_server* s = add_server(services_server, name, 1, 0, current_time, description);
    if (!s)
        return 0;
    set_server_sid(s, id);
    // Once this is set, a second sourceless SERVER fails the check above.
    services_server->uplink = s;
    if (up)
        up->state = LINK_PASSWORD_OK;
    // Our burst goes out only after the uplink has passed both the password and CAPAB checks.
    // burst() itself runs once per link.
    protocol().burst();
    return 1;
}

int cmd_burst(std::string_view origin, std::size_t, std::string_view*)
{
    irc_server* s = find_server_ref(origin);
    if (!s)
        return 0;
    // A BURST from the uplink starts the network-wide burst; from any other server, it marks only
    // that server as bursting.
    if (s == uplink_server())
        network_burst_begin();
    else
        server_set_bursting(s, true);
    return 1;
}

int cmd_endburst(std::string_view origin, std::size_t, std::string_view*)
{
    irc_server* s = find_server_ref(origin);
    if (!s)
        return 0;
    if (s != uplink_server()) {
        server_burst_ended(s);
        return 1;
    }
    uplink_burst_done();
    // The burst length is measured from burst_begin, which the handshake sets.
    burst_length = current_time - burst_begin;
    network_burst_end();
    return 1;
}

// ":sid UID uid nickts nick host dhost ident ip signon +modes [params] :real"
int cmd_uid(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // Fields: argv[1] UID, [2] timestamp, [3] nick, [4] host, [5] shown host, [6] ident, [7] IP,
    // [8] signon, [9] modes, and the last field is the real name. Mode parameters between them are
    // not passed to AddUser.
    if (argc < 11)
        return 0;
    irc_server* server = find_server_ref(origin);
    if (!server)
        return 0;
    if (protocol_is_our_server(server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing user %.*s introduced on our own server %s.", SVF(argv[3]),
                   server->name.c_str());
        return 0;
    }
    ip_address address{};
    // An IP that does not parse in full is left unset rather than half-read.
    if (ip_parse(address, nullptr, argv[7]) != argv[7].size())
        address = {};
    irc_user* user = AddUser(server, argv[3], argv[6], argv[4], argv[9], argv[argc - 1],
                             static_cast<std::time_t>(to_number(argv[2])), address, {}, argv[1]);
    // A shown host different from the real host becomes the user's fake host.
    if (user && argv[5] != argv[4])
        set_fake_host(user, argv[5], false);
    return 1;
}

// Joins the listed members ("prefixes,uid[:membid]" words) to the channel.
void join_members(irc_channel* channel, std::string_view list, std::string_view name)
{
    const link_caps& caps = link_capabilities();
    struct entry {
        irc_user* user;
        std::uint8_t modes;
    };
    // The vector is kept between calls so its capacity is reused. It is moved out here and moved
    // back at the end.
    static std::vector<entry> spare;
    std::vector<entry> entries = std::move(spare);
    entries.clear();
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        std::string_view word = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        std::size_t comma = word.find(',');
        // Words without a comma carry no UID and are skipped.
        if (comma == std::string_view::npos)
            continue;
        std::uint8_t modes = 0;
        // Each prefix letter is looked up in the link's channel table, and only op and voice
        // become member flags.
        for (char c : word.substr(0, comma)) {
            mode_meaning m = caps.channel_mode(c).meaning;
            if (m == mode_meaning::op)
                modes |= MEMBER_OP;
            else if (m == mode_meaning::voice)
                modes |= MEMBER_VOICE;
        }
        std::string_view uid = word.substr(comma + 1);
        // A membership id after ':' is dropped, and UIDs that match no user are skipped without a
        // log.
        uid = uid.substr(0, uid.find(':'));
        if (irc_user* user = find_user_by_uid(uid))
            entries.push_back({user, modes});
    }
    // Space is reserved only for a channel with no members yet, sized to the parsed entries.
    if (channel->members.empty())
        channel->members.reserve(entries.size());
    // Every member record starts loading before the first join.
    for (const entry& e : entries)
        __builtin_prefetch(e.user);
    // If channels_deleted changes during a join, some channel was deleted. When this channel no
    // longer answers to its name, the loop stops before touching it again; otherwise the counter
    // is re-read and joins continue.
    std::uint64_t deletions = channels_deleted;
    for (const entry& e : entries) {
        if (protocol_is_our_server(e.user->server)) {
            log_module(MAIN_LOG, LOG_WARNING, "Ignoring our own user %.*s in the uplink's FJOIN of %.*s.",
                       SVF(e.user->nick()), SVF(name));
            continue;
        }
        // Only a first member may have been made operator by the join
        // itself; a later one keeps what the join hooks gave it (a
        // services op on entry).
        bool first = channel->members.empty();
        if (chan_member* m = add_member(e.user, channel, e.modes); m && first)
            m->modes = e.modes;
        if (channels_deleted != deletions) {
            if (find_channel(name) != channel)
                break;
            deletions = channels_deleted;
        }
    }
    spare = std::move(entries);
}

// ":sid FJOIN #chan ts +modes [params] :members"
int cmd_fjoin(std::string_view, std::size_t argc, std::string_view* argv)
{
    if (argc < 5)
        return 0;
    // Modes with parameters come as words of their own: joined again.
    std::string joined;
    // Mode parameters come between the timestamp and the member list. For example, "+lk", "10" and
    // "secret" are rejoined into "+lk 10 secret".
    std::string_view mode_text = argv[3];
    if (argc > 5) {
        joined = mode_text;
        for (std::size_t i = 4; i + 1 < argc; ++i) {
            joined += ' ';
            joined += argv[i];
        }
        mode_text = joined;
    }
    irc_channel* channel =
        channel_create_or_merge(argv[1], static_cast<std::time_t>(to_number(argv[2])), mode_text, {});
    // When no channel comes back, no members are joined, yet the line still returns 1.
    if (!channel)
        return 1;
    join_members(channel, argv[argc - 1], argv[1]);
    return 1;
}

// ":uid IJOIN #chan [membid [ts prefixes]]": a join of an existing channel.
int cmd_ijoin(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_user* user = find_user_ref(origin);
    irc_channel* channel = find_channel(argv[1]);
    if (!user || !channel) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find IJOIN of %.*s to %.*s", SVF(origin), SVF(argv[1]));
        return 0;
    }
    std::uint8_t modes = 0;
    // Prefixes count only when the given timestamp is not newer than the channel's. With a channel
    // at 100, an IJOIN at 100 keeps its prefixes, while one at 120 joins without status.
    if (argc >= 5 && to_number(argv[3]) <= channel->timestamp)
        for (char c : argv[4]) {
            mode_meaning m = link_capabilities().channel_mode(c).meaning;
            modes |= m == mode_meaning::op ? MEMBER_OP : m == mode_meaning::voice ? MEMBER_VOICE : 0;
        }
    // As in join_members, only a first member has its flags overwritten after add_member.
    bool first = channel->members.empty();
    if (chan_member* m = add_member(user, channel, modes); m && first)
        m->modes = modes;
    return 1;
}

int channel_mode_change(std::string_view origin, irc_channel* channel, std::span<const std::string_view> words)
{
    // A user source that is a member of the channel has its idle time refreshed.
    irc_user* who = find_user_ref(origin);
    if (who)
        if (chan_member* m = find_member(channel, who))
            m->idle_since = current_time;
    // List modes are allowed and unknown letters are ignored; only a user source adds MODE_NOTIFY.
    unsigned options = MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN;
    if (who)
        options |= MODE_NOTIFY;
    return change_channel_modes(who, channel, words, options) ? 1 : 0;
}

// ":src FMODE #chan ts modes [params]"
int cmd_fmode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[1]);
    if (!channel) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find channel %.*s whose mode is changing", SVF(argv[1]));
        return 0;
    }
    // An older or equal timestamp wins, and an older one lowers the channel's. With the channel at
    // 200, an FMODE at 150 sets it to 150 and applies the modes; one at 250 returns without
    // change.
    std::time_t ts = static_cast<std::time_t>(to_number(argv[2]));
    if (ts > channel->timestamp)
        return 1;   // a younger channel's modes lose
    channel->timestamp = ts;
    return channel_mode_change(origin, channel, std::span<const std::string_view>(argv + 3, argc - 3));
}

// ":sid LMODE #chan ts letter mask setter time [mask setter time]..."
int cmd_lmode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[1]);
    if (!channel || static_cast<std::time_t>(to_number(argv[2])) > channel->timestamp)
        return 1;
    // Each mask/setter/time triple adds one letter and its mask; the setters and times are
    // dropped. "b m1 s1 t1 m2 s2 t2" becomes the words "+bb", "m1", "m2".
    std::string letters = "+";
    // words[0] is held for the letter string, which is filled in once the loop has counted the
    // masks.
    std::vector<std::string_view> words(1);
    for (std::size_t i = 4; i < argc; i += 3) {
        letters += argv[3];
        words.push_back(argv[i]);
    }
    words[0] = letters;
    return channel_mode_change(origin, channel, words);
}

// ":src MODE target modes [params]": user modes, or channel modes without
// a timestamp.
int cmd_mode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // A target starting with '#' is a channel, and its modes are applied without a timestamp
    // check.
    if (argv[1].starts_with('#')) {
        irc_channel* channel = find_channel(argv[1]);
        if (!channel)
            return 0;
        return channel_mode_change(origin, channel, std::span<const std::string_view>(argv + 2, argc - 2));
    }
    irc_user* target = find_user_ref(argv[1]);
    if (!target)
        return 0;
    if (protocol_is_our_server(target->server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing a change of user modes of our own %.*s.", SVF(target->nick()));
        return 0;
    }
    apply_user_modes(target, argv[2]);
    return 1;
}

// ":uid OPERTYPE :type": the user is an operator.
int cmd_opertype(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = find_user_ref(origin);
    if (user && !protocol_is_our_server(user->server)) {
        // An oper type is shown as the link's oper letter when it has one; the type text itself is
        // not kept.
        if (char o = link_capabilities().user_letter_of(umode_meaning::oper))
            apply_user_modes(user, std::string("+") + o);
    }
    return 1;
}

// ":sid FTOPIC #chan chants topicts [setter] :topic"; from a user (its
// TOPIC command), without the setter.
int cmd_ftopic(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[1]);
    if (!channel)
        return 0;
    // A known user as source takes the user path of set_topic, with no timestamp comparison.
    if (irc_user* setter = find_user_ref(origin)) {
        set_topic(channel, setter, argv[argc - 1], false);
        return 1;
    }
    std::time_t when = static_cast<std::time_t>(to_number(argv[3]));
    // With our topic set at 500 and not empty, an incoming topic at 400 is dropped and one at 600
    // replaces it. A topic_time of 0 or an empty topic accepts any incoming topic.
    if (channel->topic_time && when < channel->topic_time && !channel->topic.empty())
        return 1;   // an older topic loses to ours
    channel->topic = std::string(argv[argc - 1].substr(0, TOPIC_LEN));
    // Only the six-argument server form carries a setter; otherwise "*" is stored. Both topic and
    // setter are cut to their length limits.
    channel->topic_setter = std::string((argc >= 6 ? argv[4] : std::string_view("*")).substr(0, SETTER_NICK_LEN));
    channel->topic_time = when;
    return 1;
}

// ":uid TOPIC #chan :topic"
int cmd_topic(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[1]);
    irc_user* setter = find_user_ref(origin);
    if (!channel)
        return 0;
    std::string_view text = argc > 2 ? argv[argc - 1] : std::string_view();
    if (setter) {
        set_topic(channel, setter, text, false);
    } else {
        // Without a known user, the text is stored directly with the current time, and the earlier
        // setter is left as it was.
        channel->topic = std::string(text.substr(0, TOPIC_LEN));
        channel->topic_time = current_time;
    }
    return 1;
}

// ":uid NICK newnick ts"
int cmd_nick(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_user* user = find_user_ref(origin);
    if (!user)
        return 0;
    // A NICK without a timestamp passes 0 to change_nick.
    std::time_t ts = argc > 2 ? static_cast<std::time_t>(to_number(argv[2])) : 0;
    change_nick(user, argv[1], true, ts);
    return 1;
}

// "SVSNICK uid newnick ts": another services server renames one of ours.
int cmd_svsnick(std::string_view, std::size_t, std::string_view* argv)
{
    irc_user* user = find_user_ref(argv[1]);
    // Only a local user is renamed, and only when no user already holds the new nick.
    if (!user || !is_local_user(user) || find_user(argv[2]))
        return 0;
    change_nick(user, argv[2], false);
    return 1;
}

int cmd_fhost(std::string_view origin, std::size_t, std::string_view* argv)
{
    if (irc_user* user = find_user_ref(origin))
        set_fake_host(user, argv[1], false);
    return 1;
}

// ":sid METADATA target key :value"; channels carry their timestamp
// before the key.
int cmd_metadata(std::string_view, std::size_t argc, std::string_view* argv)
{
    std::string_view target = argv[1];
    // Metadata for "*" and for channels is not kept; only user metadata is read below.
    if (target == "*" || target.starts_with('#'))
        return 1;
    irc_user* user = find_user_ref(target);
    if (!user)
        return 1;   // gone meanwhile
    std::string_view key = argv[2];
    std::string_view value = argc > 3 ? argv[3] : std::string_view();
    if (key == "accountname") {
        // Account names set on our own users are not reported back.
        if (!protocol_is_our_server(user->server))
            report_account_stamp(user, value);
    } else if (key == "ssl_cert") {
        // "flags fingerprint dn issuer"; flag "E" means the server could
        // not read the certificate.
        std::size_t sp = value.find(' ');
        std::string_view flags = value.substr(0, sp);
        // "O ab12,cd34 CN=x issuer" gives the fingerprint "ab12". Flags containing 'E', or a value
        // without a space, report nothing.
        if (sp != std::string_view::npos && flags.find('E') == std::string_view::npos) {
            std::string_view fp = value.substr(sp + 1);
            fp = fp.substr(0, fp.find(' '));
            // Several fingerprints may be given, comma separated.
            report_certfp(user, fp.substr(0, fp.find(',')));
        }
    }
    return 1;
}

// ":src PING target": answered when we are the target.
int cmd_ping(std::string_view origin, std::size_t, std::string_view* argv)
{
    // The PING is answered only when it names our SID or our server name (case-folded), and the
    // reply goes to its origin.
    if (argv[1] == sid() || fold_equal(argv[1], self_name())) {
        emit_line(":%.*s PONG %.*s", SVF(sid()), SVF(origin));
        uplink_ping_reset();
        uplink_reset_cycles();
    }
    return 1;
}

int cmd_pong(std::string_view, std::size_t, std::string_view* argv)
{
    // A PONG counts only when its argument is our SID.
    if (argv[1] == sid()) {
        uplink_ping_reset();
        uplink_reset_cycles();
    }
    return 1;
}

int cmd_squit(std::string_view, std::size_t argc, std::string_view* argv)
{
    irc_server* s = find_server_ref(argv[1]);
    if (!s)
        return 0;
    std::string_view reason = argc > 2 ? argv[argc - 1] : std::string_view();
    // A SQUIT of the uplink or of the services server drops the whole link, with the uplink's try
    // counter set back to 0. Any other server is removed with the given reason.
    if (s == uplink_server() || s == services_server) {
        if (uplink_entry* up = current_uplink())
            up->tries = 0;
        log_module(MAIN_LOG, LOG_INFO, "Squitting from uplink: %.*s", SVF(reason));
        uplink_drop();
        return 1;
    }
    delete_server(s, false, reason);
    return 1;
}

// ":uid RSQUIT server :reason": an operator removes a server; ours (a
// jupe) go at once.
int cmd_rsquit(std::string_view, std::size_t argc, std::string_view* argv)
{
    irc_server* s = find_server_ref(argv[1]);
    // Only our own servers other than the services server are removed, and they are removed at
    // once with the reason or "RSQUIT".
    if (s && s != services_server && protocol_is_our_server(s))
        delete_server(s, true, argc > 2 ? argv[argc - 1] : std::string_view("RSQUIT"));
    return 1;
}

// ":src IDLE target": a remote WHOIS of one of ours asks for its idle time.
int cmd_idle(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_user* target = find_user_ref(argv[1]);
    // Only the two-argument request about a local user is answered. The reply gives the user's
    // timestamp as signon time and 0 as the idle time.
    if (argc == 2 && target && is_local_user(target))
        emit_line(":%s IDLE %.*s %lld 0", uid_of(target).c_str(), SVF(origin),
                  static_cast<long long>(target->timestamp));
    return 1;
}

// ":sid ENCAP target SASL client agent type data...": a client login.
int cmd_encap(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Other ENCAP subcommands, and SASL lines shorter than six arguments, are ignored and still
    // return 1.
    if (argv[2] != "SASL" || argc < 6)
        return 1;
    sasl_message message;
    message.client = std::string(argv[3]);
    // The first three characters of the client's UID are taken as its server's SID, and the relay
    // addresses its replies there.
    message.server = std::string(argv[3].substr(0, 3));
    // The message type is argv[5]'s first character. An empty type makes the line return 0 without
    // delivery, and every argument after it becomes data.
    message.type = argv[5].empty() ? 0 : argv[5][0];
    for (std::size_t i = 6; i < argc; ++i)
        message.data.emplace_back(argv[i]);
    if (!message.type)
        return 0;
    sasl_deliver(message);
    return 1;
}

int cmd_ignored(std::string_view, std::size_t, std::string_view*) { return 1; }

// Each number is the highest fixed argv index its handler reads, plus one. Handlers that read
// more, such as UID, FJOIN and ENCAP, check argc themselves.
const command_row inspircd_rows[] = {
    {"CAPAB", 2, source_kind::any, cmd_capab},
    {"SERVER", 4, source_kind::any, cmd_server},
    {"BURST", 1, source_kind::server, cmd_burst},
    {"ENDBURST", 1, source_kind::server, cmd_endburst},
    {"UID", 11, source_kind::server, cmd_uid},
    {"FJOIN", 5, source_kind::any, cmd_fjoin},
    {"IJOIN", 2, source_kind::user, cmd_ijoin},
    {"FMODE", 4, source_kind::any, cmd_fmode},
    {"LMODE", 4, source_kind::any, cmd_lmode},
    {"MODE", 3, source_kind::any, cmd_mode},
    {"OPERTYPE", 1, source_kind::user, cmd_opertype},
    {"FTOPIC", 5, source_kind::any, cmd_ftopic},
    {"TOPIC", 2, source_kind::any, cmd_topic},
    {"NICK", 2, source_kind::user, cmd_nick},
    {"SVSNICK", 3, source_kind::any, cmd_svsnick},
    {"FHOST", 2, source_kind::user, cmd_fhost},
    {"METADATA", 3, source_kind::any, cmd_metadata},
    {"PING", 2, source_kind::any, cmd_ping},
    {"PONG", 2, source_kind::any, cmd_pong},
    {"SQUIT", 2, source_kind::any, cmd_squit},
    {"RSQUIT", 2, source_kind::any, cmd_rsquit},
    {"IDLE", 2, source_kind::any, cmd_idle},
    {"ENCAP", 3, source_kind::any, cmd_encap},
    // Lines that change nothing the services keep.
    {"ADDLINE", 1, source_kind::any, cmd_ignored},
    {"DELLINE", 1, source_kind::any, cmd_ignored},
    {"FIDENT", 1, source_kind::any, cmd_ignored},
    {"FNAME", 1, source_kind::any, cmd_ignored},
    {"INVITE", 1, source_kind::any, cmd_ignored},
    {"SINFO", 1, source_kind::any, cmd_ignored},
    {"SNONOTICE", 1, source_kind::any, cmd_ignored},
    {"SVSJOIN", 1, source_kind::any, cmd_ignored},
    {"SVSPART", 1, source_kind::any, cmd_ignored},
    {"SVSHOLD", 1, source_kind::any, cmd_ignored},
    {"SAVE", 1, source_kind::any, cmd_ignored},
    {"NUM", 1, source_kind::any, cmd_ignored},
    {"SETNAME", 1, source_kind::any, cmd_ignored},
    {"SETHOST", 1, source_kind::any, cmd_ignored},
    {"SETIDENT", 1, source_kind::any, cmd_ignored},
    {"GLOBOPS", 1, source_kind::any, cmd_ignored},
    {"WALLOPS", 1, source_kind::any, cmd_ignored},
};

// ---------------------------------------------------------------------------
// The module

class inspircd_protocol final : public protocol_module, public sasl_relay {
public:
    std::string_view name() const override { return "inspircd"; }

    // These defaults hold only until the uplink's CAPAB arrives; CAPAB START replaces the version,
    // and CHANMODES and USERMODES replace the mode tables.
    void reset_caps(link_caps& caps) const override
    {
        caps.protocol = "inspircd";
        caps.version = PROTOCOL_VERSION;
        caps.ids = id_scheme::uids;
        caps.topic_length = 307;
        caps.max_modes = 20;
        // Until the uplink's CAPAB tells: the modes every InspIRCd has.
        read_defaults(caps);
    }

    std::span<const command_row> commands() const override
    {
        static const std::vector<command_row> rows = [] {
            std::vector<command_row> all(shared_command_rows().begin(), shared_command_rows().end());
            all.insert(all.end(), std::begin(inspircd_rows), std::end(inspircd_rows));
            return all;
        }();
        return rows;
    }

    bool ready() const override
    {
        // A services SID that fails valid_sid stops the link before any line is sent.
        if (valid_sid(self_sid()))
            return true;
        log_module(MAIN_LOG, LOG_ERROR,
                   "An InspIRCd link needs the services server's id in server/sid (a digit, then two upper-case "
                   "letters or digits, e.g. \"0SV\"); not linking.");
        return false;
    }

    std::string user_ref(const irc_user* user) const override { return uid_of(user); }
    std::string_view server_ref(const irc_server* server) const override
    {
        // A server is named by its SID, or by its name when it has none.
        return server->sid.empty() ? std::string_view(server->name) : std::string_view(server->sid);
    }

    void handshake(std::string_view password) override
    {
        // Handshake order: clear the CAPAB state, rebuild the caps from the defaults, allow a new
        // burst, fix our SID, take over the SASL relay, then send CAPAB and SERVER.
        capab = capab_state{};
        link_caps& caps = mutable_link_capabilities();
        caps = link_caps{};
        reset_caps(caps);
        caps.index();
        burst_sent_ = false;
        if (services_server && services_server->sid != self_sid())
            set_server_sid(services_server, self_sid());
        set_sasl_relay(this);
        emit_line("CAPAB START %d", PROTOCOL_VERSION);
        emit_line("CAPAB CAPABILITIES :CASEMAPPING=rfc1459");
        emit_line("CAPAB END");
        // Sent as "SERVER name password 0 sid :description", with hop count 0.
        emit_line("SERVER %s %.*s 0 %.*s :%s", self_name().c_str(), SVF(password), SVF(sid()),
                  services_server ? services_server->description.c_str() : "");
        burst_length = 0;
        burst_begin = current_time;
        uplink_ping_reset();
    }

    void link_closed() override
    {
        // The relay is cleared only if it still points at this module.
        if (current_sasl_relay() == this)
            set_sasl_relay(nullptr);
    }

    void burst() override
    {
        // Runs once per link; handshake resets the flag.
        if (burst_sent_)
            return;
        burst_sent_ = true;
        emit_line(":%.*s BURST %lld", SVF(sid()), static_cast<long long>(current_time));
        std::vector<irc_server*> ours;
        // Our jupes are every server of ours except the services server. They are sorted by folded
        // name so the burst order is the same on every run.
        for (irc_server* s : server_dict)
            if (s != services_server && protocol_is_our_server(s))
                ours.push_back(s);
        std::sort(ours.begin(), ours.end(),
                  [](const irc_server* a, const irc_server* b) { return fold_compare(a->name, b->name) < 0; });
        for (irc_server* s : ours)
            introduce_server(s);
        std::vector<irc_user*> users;
        for (irc_server* s : ours)
            users.insert(users.end(), s->users.begin(), s->users.end());
        if (services_server)
            users.insert(users.end(), services_server->users.begin(), services_server->users.end());
        std::sort(users.begin(), users.end(),
                  [](const irc_user* a, const irc_user* b) { return fold_compare(a->nick(), b->nick()) < 0; });
        // Users of the jupes and of the services server are introduced in folded nick order. Any
        // user without a UID gets one before its UID line.
        for (irc_user* u : users) {
            if (user_uid(u).empty())
                assign_local_uid(u);
            introduce_user(u);
        }
        // Only our own members are listed. The member text is split into several FJOINs when it,
        // the channel name and a 64-character margin would pass MAX_EMIT_LINE. Channels with none
        // of our members are skipped, and bans follow the last FJOIN.
        for (auto it = channel_dict.begin(); it != channel_dict.end(); ++it) {
            const irc_channel* c = it->data.get();
            std::string members;
            for (const chan_member* m : c->members) {
                if (!protocol_is_our_server(m->user->server))
                    continue;
                std::string entry = member_prefixes(m) + "," + uid_of(m->user);
                if (!members.empty() && members.size() + entry.size() + c->name.size() + 64 > MAX_EMIT_LINE) {
                    send_fjoin(c, members);
                    members.clear();
                }
                if (!members.empty())
                    members += ' ';
                members += entry;
            }
            if (members.empty())
                continue;
            send_fjoin(c, members);
            send_bans(c);
        }
        // The saslmechlist metadata is sent only when there are mechanisms, and ENDBURST closes
        // the burst.
        if (!::sasl_mechanisms().empty())
            emit_line(":%.*s METADATA * saslmechlist :%s", SVF(sid()), ::sasl_mechanisms().c_str());
        emit_line(":%.*s ENDBURST", SVF(sid()));
    }

    void ping() override
    {
        irc_server* up = uplink_server();
        // The PING goes to the uplink's SID, or to our own name while no uplink SID is known.
        emit_line(":%.*s PING %s", SVF(sid()), up && !up->sid.empty() ? up->sid.c_str() : self_name().c_str());
    }

    intent_result squit(const irc_server* server, std::string_view reason) override
    {
        emit_line(":%.*s SQUIT %.*s :%.*s", SVF(sid()), SVF(server_ref(server)), SVF(reason));
        return intent_result::sent;
    }

    intent_result introduce_server(const irc_server* server) override
    {
        // A server without a SID gets one from give_sid. If none is free, it is logged and not
        // introduced.
        if (server->sid.empty())
            give_sid(const_cast<irc_server*>(server));
        if (server->sid.empty()) {
            log_module(MAIN_LOG, LOG_ERROR, "No free server id for %s; it is not introduced.", server->name.c_str());
            return intent_result::refused;
        }
        emit_line(":%.*s SERVER %s %s :%s", SVF(sid()), server->name.c_str(), server->sid.c_str(),
                  server->description.c_str());
        // Each introduced server is marked finished at once with an ENDBURST from its own SID.
        emit_line(":%s ENDBURST", server->sid.c_str());
        return intent_result::sent;
    }

    intent_result introduce_user(const irc_user* user) override
    {
        const link_caps& caps = link_capabilities();
        // Modes the server accepts in an introduction: simple ones we
        // have letters for; operator status needs an oper type.
        std::string modes = "+";
        // Only letters of simple kind are sent. A meaning whose letter takes a parameter on this
        // link, or has no letter, is left out.
        static constexpr umode_meaning order[] = {
            umode_meaning::invisible, umode_meaning::wallops, umode_meaning::service, umode_meaning::deaf,
            umode_meaning::registered,
        };
        for (umode_meaning m : order)
            if (user->modes & umode_bit(m))
                if (char c = caps.user_letter_of(m); c && caps.user_mode(c).kind == mode_kind::simple)
                    modes += c;
        const irc_server* server = user->server;
        std::string_view host = user->fake_host().empty() ? user->host() : user->fake_host();
        // Fields: UID, timestamp, nick, real host, shown host, ident, IP text, signon (the user
        // timestamp again), modes and, last, the gecos.
        emit_line(":%.*s UID %s %lld %.*s %.*s %.*s %.*s %s %lld %s :%.*s", SVF(server_ref(server)),
                  uid_of(user).c_str(), static_cast<long long>(user->timestamp), SVF(user->nick()),
                  SVF(user->host()), SVF(host), SVF(user->ident()), ip_text(user).c_str(),
                  static_cast<long long>(user->timestamp), modes.c_str(), SVF(user->description()));
        return intent_result::sent;
    }

    intent_result quit(const irc_user* user, std::string_view reason) override
    {
        emit_line(":%s QUIT :%.*s", uid_of(user).c_str(), SVF(reason));
        return intent_result::sent;
    }

    intent_result kill(const irc_user* killer, const irc_user* victim, std::string_view reason) override
    {
        // A null killer makes the kill come from our SID.
        emit_line(":%s KILL %s :%.*s", user_source(killer).c_str(), uid_of(victim).c_str(), SVF(reason));
        return intent_result::sent;
    }

    intent_result nick_change(const irc_user* user, std::string_view) override
    {
        // The nick sent is the user's current nick with its timestamp; the second parameter is not
        // used.
        emit_line(":%s NICK %.*s %lld", uid_of(user).c_str(), SVF(user->nick()),
                  static_cast<long long>(user->timestamp));
        return intent_result::sent;
    }

    intent_result force_nick(const irc_user*, const irc_user* target, std::string_view new_nick) override
    {
        // After the new nick comes the current time, then the target's own timestamp.
        emit_line(":%.*s SVSNICK %s %.*s %lld %lld", SVF(sid()), uid_of(target).c_str(), SVF(new_nick),
                  static_cast<long long>(current_time), static_cast<long long>(target->timestamp));
        return intent_result::sent;
    }

    intent_result account_login(const irc_user* user, std::string_view account, std::string_view) override
    {
        if (account.empty())
            return intent_result::unsupported;
        // When the user already has the registered mode, the nick's ownership is sent as well, in
        // a separate MODE line.
        emit_line(":%.*s METADATA %s accountname :%.*s", SVF(sid()), uid_of(user).c_str(), SVF(account));
        // The login and the ownership of the nick are apart here.
        if (user->modes & UMODE_REGISTERED)
            registered_nick(user, true);
        return intent_result::sent;
    }

    intent_result account_logout(const irc_user* user) override
    {
        // An empty accountname value is the logout form, which cmd_metadata also reads.
        emit_line(":%.*s METADATA %s accountname :", SVF(sid()), uid_of(user).c_str());
        return intent_result::sent;
    }

    intent_result registered_nick(const irc_user* user, bool on) override
    {
        // The registered user mode exists only if the uplink's USERMODES named it. Without it,
        // nothing is sent.
        char r = link_capabilities().user_letter_of(umode_meaning::registered);
        if (!r)
            return intent_result::unsupported;
        emit_line(":%.*s MODE %s %c%c", SVF(sid()), uid_of(user).c_str(), on ? '+' : '-', r);
        return intent_result::sent;
    }

    intent_result join(const chan_member* member, bool lone) override
    {
        const irc_channel* channel = member->channel;
        std::string entry = member_prefixes(member) + "," + uid_of(member->user);
        // When lone is set, a full FJOIN with the channel modes is sent, followed by the bans.
        // Otherwise the FJOIN carries a bare "+" and only this member.
        if (lone) {
            send_fjoin(channel, entry);
            send_bans(channel);
        } else {
            emit_line(":%.*s FJOIN %s %lld + :%s", SVF(sid()), channel->name.c_str(),
                      static_cast<long long>(channel->timestamp), entry.c_str());
        }
        return intent_result::sent;
    }

    intent_result part(const irc_user* user, std::string_view channel, std::string_view reason) override
    {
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
        // The invite carries the channel timestamp after the channel name.
        emit_line(":%s INVITE %s %s %lld", user_source(source).c_str(), uid_of(target).c_str(),
                  channel->name.c_str(), static_cast<long long>(channel->timestamp));
        return intent_result::sent;
    }

    intent_result channel_mode(const irc_user* source, const irc_channel* channel, std::string_view modes) override
    {
        // Modes go as FMODE with our channel timestamp, from the user or from our SID.
        emit_line(":%s FMODE %s %lld %.*s", user_source(source).c_str(), channel->name.c_str(),
                  static_cast<long long>(channel->timestamp), SVF(modes));
        return intent_result::sent;
    }

    intent_result topic(const irc_user* source, const irc_channel* channel) override
    {
        // From one of our users the server shows the change as theirs (the
        // user form, without a setter); otherwise it comes from our server.
        if (source)
            emit_line(":%s FTOPIC %s %lld %lld :%s", user_source(source).c_str(), channel->name.c_str(),
                      static_cast<long long>(channel->timestamp), static_cast<long long>(current_time),
                      channel->topic.c_str());
        else
            emit_line(":%.*s FTOPIC %s %lld %lld %.*s :%s", SVF(sid()), channel->name.c_str(),
                      static_cast<long long>(channel->timestamp), static_cast<long long>(current_time),
                      SVF(self_name()), channel->topic.c_str());
        return intent_result::sent;
    }

    // No line is sent for topic queries; callers get unsupported.
    intent_result topic_query(const irc_user*, std::string_view) override { return intent_result::unsupported; }

    intent_result mode_lock(const irc_channel* channel, std::string_view locked) override
    {
        // The server keeps the letters that may not change, set or unset.
        std::string letters;
        // Only the first word is used, with signs dropped and letters kept once: "+nt-s" gives
        // "nts".
        for (char c : locked.substr(0, locked.find(' ')))
            if (c != '+' && c != '-' && letters.find(c) == std::string::npos)
                letters += c;
        // For channels, the timestamp comes before the key, matching the form cmd_metadata skips
        // on input.
        emit_line(":%.*s METADATA %s %lld mlock :%s", SVF(sid()), channel->name.c_str(),
                  static_cast<long long>(channel->timestamp), letters.c_str());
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
        // NUM names our SID as both source and origin server, then the target and a three-digit
        // number: 5 becomes "005".
        emit_line(":%.*s NUM %.*s %s %03d %.*s", SVF(sid()), SVF(sid()), target_ref(target).c_str(), number,
                  SVF(text));
        return intent_result::sent;
    }

    intent_result server_ban_add(const server_ban& ban) override
    {
        // Only network-wide bans are sent; a ban with a target is reported unsupported.
        if (!ban.target.empty())
            return intent_result::unsupported;
        std::size_t at = ban.mask.find('@');
        if (at == std::string_view::npos || at == 0 || at + 1 == ban.mask.size()) {
            log_module(MAIN_LOG, LOG_ERROR, "%.*s tried to add G-line with bad mask %.*s", SVF(ban.issuer),
                       SVF(ban.mask));
            return intent_result::refused;
        }
        // Seconds from issue to expiry, or 0 when the expiry is not later than the issue time.
        long long duration = ban.expires > ban.issued ? static_cast<long long>(ban.expires - ban.issued) : 0;
        // Sent as ADDLINE G mask setter issued-time duration :reason; unlike the mask, the reason
        // is sent as given even when empty.
        emit_line(":%.*s ADDLINE G %.*s %.*s %lld %lld :%.*s", SVF(sid()), SVF(ban.mask), SVF(ban.issuer),
                  static_cast<long long>(ban.issued), duration, SVF(ban.reason));
        return intent_result::sent;
    }

    intent_result server_ban_remove(std::string_view mask) override
    {
        // Removal checks only that an '@' is present.
        if (mask.find('@') == std::string_view::npos) {
            log_module(MAIN_LOG, LOG_ERROR, "Tried to remove G-line with bad mask %.*s", SVF(mask));
            return intent_result::refused;
        }
        emit_line(":%.*s DELLINE G %.*s", SVF(sid()), SVF(mask));
        return intent_result::sent;
    }

    intent_result stats_query(const irc_user* source, char letter, const irc_server* server) override
    {
        emit_line(":%s STATS %c %.*s", user_source(source).c_str(), letter, SVF(server_ref(server)));
        return intent_result::sent;
    }

    intent_result operator_raw(std::string_view text) override
    {
        // The operator's text is sent exactly as given, with no reformatting.
        emit_text(text);
        return intent_result::sent;
    }

    // sasl_relay
    void sasl_data(std::string_view server, std::string_view client, std::string_view chunk) override
    {
        // The SASL relay lines are addressed to the client's server and carry our SID as the
        // agent. The type letter C carries data, D S or D F ends the exchange, and M lists
        // mechanisms.
        emit_line(":%.*s ENCAP %.*s SASL %.*s %.*s C %.*s", SVF(sid()), SVF(server), SVF(sid()), SVF(client),
                  SVF(chunk));
    }
    void sasl_done(std::string_view server, std::string_view client, bool success) override
    {
        emit_line(":%.*s ENCAP %.*s SASL %.*s %.*s D %c", SVF(sid()), SVF(server), SVF(sid()), SVF(client),
                  success ? 'S' : 'F');
    }
    void sasl_mechanisms(std::string_view server, std::string_view client, std::string_view list) override
    {
        emit_line(":%.*s ENCAP %.*s SASL %.*s %.*s M %.*s", SVF(sid()), SVF(server), SVF(sid()), SVF(client),
                  SVF(list));
    }
    void sasl_login(std::string_view, std::string_view client, std::string_view account) override
    {
        // A successful login sets the accountname metadata on the client's UID; the server
        // argument is not used.
        emit_line(":%.*s METADATA %.*s accountname :%.*s", SVF(sid()), SVF(client), SVF(account));
    }

private:
    static void read_defaults(link_caps& caps)
    {
        // The defaults use the same token syntax as CAPAB CHANMODES and USERMODES, so the same
        // parser reads them.
        read_mode_list_into(caps,
                            "list:ban=b param-set:limit=l param:key=k prefix:10000:voice=+v prefix:30000:op=@o "
                            "simple:inviteonly=i simple:moderated=m simple:noextmsg=n simple:private=p "
                            "simple:secret=s simple:topiclock=t",
                            true);
        read_mode_list_into(caps,
                            "param-set:snomask=s simple:invisible=i simple:oper=o simple:wallops=w", false);
    }
    static void read_mode_list_into(link_caps& caps, std::string_view list, bool channel)
    {
        // read_mode_list works on the current record: borrow it.
        link_caps& live = mutable_link_capabilities();
        if (&live == &caps) {
            read_mode_list(list, channel);
            return;
        }
        link_caps saved = live;
        read_mode_list(list, channel);
        if (channel)
            caps.channel_modes = live.channel_modes;
        else
            caps.user_modes = live.user_modes;
        live = saved;
        caps.index();
    }

    // A free SID for a jupe: a digit, then two characters, from the name.
    static void give_sid(irc_server* server)
    {
        // The search starts at the fold_hash of the name and tries up to 36*36*10 = 12960
        // consecutive values. With h = 12345, the digit is 5, (1234 % 36) = 10 gives 'A', and (34
        // % 36) gives 'Y', so the SID is "5AY".
        std::size_t h = fold_hash(server->name);
        for (int i = 0; i < 36 * 36 * 10; ++i, ++h) {
            const char* chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
            std::string id{static_cast<char>('0' + h % 10), chars[(h / 10) % 36], chars[(h / 360) % 36]};
            // The search skips our own SID, SIDs already in use, and any SID that set_server_sid
            // rejects. When every value fails, the server's sid stays empty.
            if (id != self_sid() && !find_server_by_sid(id) && set_server_sid(server, id))
                return;
        }
    }

    // Set by the first burst() on a link and cleared by handshake.
    bool burst_sent_ = false;
};

} // namespace

protocol_module& inspircd_module()
{
    // One module object, created on first use and handed out by reference.
    static inspircd_protocol module;
    return module;
}
