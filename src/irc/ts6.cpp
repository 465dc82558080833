// The TS6 family's common ground: the handshake and its checks, servers by
// SID, users by UID, SJOIN with its timestamp rules, BMASK, TMODE, TBURST,
// keep-alive, splits, and the lines every member spells alike.
#include "irc/ts6.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/sasl.h"
#include "irc/uplinks.h"

namespace ts6 {

namespace {

// Like SV but without the 4096 cap: the full size goes to "%.*s", converted to int.
#define SVF(s) static_cast<int>((s).size()), (s).data()

// Clocks further apart than this are logged when the link opens (the
// servers of the family drop links whose clocks differ by more than their
// own, usually small, limit).
constexpr long long CLOCK_WARN_DELTA = 5;

// Up to 18 digits always fit in a long long, so plain_digits' result can be cast safely. Other
// text is copied, at most 32 characters, to get the NUL that strtoll needs. strtoll gives 0 for
// text with no number and clamps to the long long range on overflow.
long long to_number(std::string_view s)
{
    std::uint64_t v;
    if (s.size() <= 18 && plain_digits(s, v))
        return static_cast<long long>(v);
    std::string tmp(s.substr(0, 32));
    return std::strtoll(tmp.c_str(), nullptr, 10);
}

std::string_view sid() { return self_sid(); }

// Per-link knowledge of the uplink, reset in handshake. capab_seen tells an empty CAPAB apart from
// none at all.
struct link_state {
    absl::flat_hash_set<std::string> capabs;
    bool capab_seen = false;
};
link_state uplink;

// A non-owning view set by set_encap_rows. The rows it points at must outlive its use by
// cmd_encap.
std::span<const command_row> encap_rows;

// nullptr when the current protocol is not a module_base, so callers check before using it.
module_base* current_ts6() { return dynamic_cast<module_base*>(&protocol()); }

// A mode text whose parameters came as words of their own, joined again.
std::string joined_words(std::size_t first, std::size_t end, std::string_view* argv)
{
    std::string out;
    for (std::size_t i = first; i < end; ++i) {
        if (i > first)
            out += ' ';
        out += argv[i];
    }
    return out;
}

// Only the op and voice prefixes are mapped, to MEMBER_OP and MEMBER_VOICE. Any other status
// symbol is dropped.
std::uint8_t status_of_symbols(std::string_view symbols)
{
    const link_caps& caps = link_capabilities();
    std::uint8_t modes = 0;
    for (char c : symbols) {
        if (c == caps.channel_mode(caps.letter_of(mode_meaning::op)).prefix)
            modes |= MEMBER_OP;
        else if (c == caps.channel_mode(caps.letter_of(mode_meaning::voice)).prefix)
            modes |= MEMBER_VOICE;
    }
    return modes;
}

bool is_status_symbol(char c)
{
    // These three are always taken as status symbols, even when the link's mode table has no such
    // prefix, so join_members strips them before looking the user up.
    if (c == '@' || c == '+' || c == '%')
        return true;
    const link_caps& caps = link_capabilities();
    for (std::size_t i = 0; i < caps.channel_modes.size(); ++i)
        if (caps.channel_modes[i].kind == mode_kind::prefix && caps.channel_modes[i].prefix == c)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The handshake

// "PASS password [TS 6 [:SID]]"
int cmd_pass(std::string_view, std::size_t argc, std::string_view* argv)
{
    uplink_entry* up = current_uplink();
    if (!up || up->state != LINK_CONNECTING)
        return 1;   // only the first PASS of a link counts
    // An empty configured password accepts any password the uplink sends.
    if (!up->uplink_password.empty() && argv[1] != up->uplink_password) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink sent a wrong link password; dropping the link.");
        squit_services("Incorrect password received.", nullptr);
        return 1;
    }
    // The version is checked only when "TS" follows the password. A bare "PASS password" is
    // accepted.
    if (argc >= 4 && argv[2] == "TS" && to_number(argv[3]) != 6) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink speaks TS %.*s; vorn needs TS 6. Dropping the link.",
                   SVF(argv[3]));
        uplink_drop();
        return 1;
    }
    // cmd_server relies on this state through link_authorised.
    up->state = LINK_PASSWORD_OK;
    return 1;
}

// "CAPAB :WORD WORD ..." (the words may also come as separate words).
int cmd_capab(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Each CAPAB replaces the earlier set. capab_seen stays true even when no word came.
    uplink.capabs.clear();
    uplink.capab_seen = true;
    for (std::size_t i = 1; i < argc; ++i) {
        std::string_view list = argv[i];
        while (!list.empty()) {
            std::size_t sp = list.find(' ');
            std::string_view word = list.substr(0, sp);
            list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
            // Empty words from repeated spaces are skipped. At most 256 words are kept, each cut
            // to 64 characters.
            if (!word.empty() && uplink.capabs.size() < 256)
                uplink.capabs.emplace(word.substr(0, 64));
        }
    }
    return 1;
}

// Before the uplink's PASS was accepted nothing else is taken (the link
// ends when a password is required).
bool link_authorised()
{
    // A required password that never arrived (or was wrong) leaves the link in LINK_CONNECTING.
    uplink_entry* up = current_uplink();
    if (up && up->state == LINK_CONNECTING) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink sent no (correct) PASS before its SERVER; dropping the link.");
        squit_services("Incorrect password received.", nullptr);
        return false;
    }
    return true;
}

// "SERVER name hops SID flags :description" from the uplink itself. The
// three-argument form of older servers (no SID) cannot carry a TS6 link.
int cmd_server(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // A non-empty origin means the line came from a server behind the uplink, and a set uplink
    // means the link is already open. Either way the line is not taken as the uplink's
    // introduction.
    if (!origin.empty() || (services_server && services_server->uplink)) {
        log_module(MAIN_LOG, LOG_WARNING, "Ignoring a SERVER line for %.*s after the link opened.", SVF(argv[1]));
        return 1;
    }
    // Six words are needed: the verb, name, hops, SID, flags and description, with the SID in
    // argv[3].
    if (argc < 6 || !valid_sid(argv[3])) {
        log_module(MAIN_LOG, LOG_ERROR,
                   "The uplink %.*s introduced itself without a server id (SERVER name hops SID flags "
                   ":description); a TS6 link needs one. Dropping the link.",
                   SVF(argv[1]));
        uplink_drop();
        return 1;
    }
    // The SID check comes first, so a link without a SID is dropped before its password is looked
    // at.
    if (!services_server || !link_authorised())
        return 1;
    if (!uplink.capab_seen) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink sent SERVER before CAPAB; dropping the link.");
        uplink_drop();
        return 1;
    }
    std::string_view name = argv[1], id = argv[3];
    // The uplink may not reuse our own SID either.
    if (find_server(name) || find_server_by_sid(id) || id == sid()) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink's name %.*s or id %.*s is taken; dropping the link.", SVF(name),
                   SVF(id));
        uplink_drop();
        return 1;
    }
    // The description is always the last word, whatever the count.
    irc_server* s = add_server(services_server, name, 1, 0, current_time, argv[argc - 1]);
    if (!s)
        return 0;
    set_server_sid(s, id);
    // From here on uplink_server() returns this server, and a further SERVER line is ignored.
    services_server->uplink = s;
    network_burst_begin();
    // The capabilities are read only after the uplink exists and the network burst has begun.
    if (module_base* m = current_ts6())
        m->uplink_capabs_read_hook();
    return 1;
}

// ":sid SID name hops sid flags :description": a server behind the uplink.
int cmd_sid(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_server* behind = find_server_ref(origin);
    std::string_view name = argv[1], id = argv[3];
    // An unknown origin, an invalid SID or a name or id already present returns 0.
    if (!behind || !valid_sid(id) || find_server(name) || find_server_by_sid(id))
        return 0;
    // No server may appear behind one of our own.
    if (protocol_is_our_server(behind)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing server %.*s introduced behind our own %s.", SVF(name),
                   behind->name.c_str());
        return 0;
    }
    irc_server* s = add_server(behind, name, behind->hops + 1, 0, current_time, argv[argc - 1]);
    if (!s)
        return 0;
    set_server_sid(s, id);
    return 1;
}

// "SVINFO 6 6 0 :now": the versions the uplink speaks and its clock. Our
// burst follows.
int cmd_svinfo(std::string_view, std::size_t argc, std::string_view* argv)
{
    if (!uplink_server()) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink sent SVINFO before SERVER; dropping the link.");
        uplink_drop();
        return 1;
    }
    // argv[1] is the highest version the uplink speaks and argv[2] the lowest it accepts, so 6
    // must lie between them.
    if (to_number(argv[1]) < 6 || to_number(argv[2]) > 6) {
        log_module(MAIN_LOG, LOG_ERROR, "The uplink speaks TS %.*s (at least %.*s); vorn needs TS 6. Dropping the link.",
                   SVF(argv[1]), SVF(argv[2]));
        uplink_drop();
        return 1;
    }
    if (argc > 4) {
        // Clamped first: the difference of two hostile numbers must not overflow.
        long long theirs = std::clamp(to_number(argv[4]), 0LL, 1LL << 40);
        long long delta = theirs - static_cast<long long>(current_time);
        if (delta > CLOCK_WARN_DELTA || delta < -CLOCK_WARN_DELTA)
            log_module(MAIN_LOG, LOG_WARNING,
                       "The uplink's clock is %lld seconds %s ours; servers of this kind drop links whose clocks "
                       "differ by more than a few seconds.",
                       delta < 0 ? -delta : delta, delta < 0 ? "behind" : "ahead of");
    }
    // Our burst is sent in answer to the uplink's SVINFO. burst itself runs only once per link.
    protocol().burst();
    return 1;
}

// ":sid EOB": the server's burst has ended.
int cmd_eob(std::string_view origin, std::size_t, std::string_view*)
{
    irc_server* s = find_server_ref(origin);
    if (!s)
        return 0;
    // Servers behind the uplink only end their own burst. The uplink's EOB ends the whole
    // network's burst and records how long it took.
    if (s != uplink_server()) {
        server_burst_ended(s);
        return 1;
    }
    uplink_burst_done();
    burst_length = current_time - burst_begin;
    network_burst_end();
    return 1;
}

// "PING :origin" or ":origin PING name :destination": answered when we are
// the destination (or none is given).
int cmd_ping(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // A destination that names neither our SID nor our name (compared case-folded) is not for us.
    if (argc > 2 && argv[2] != sid() && !fold_equal(argv[2], self_name()))
        return 1;
    // A sourced PING is answered to its source, and an unsourced one to the text it carries.
    std::string_view to = origin.empty() ? argv[1] : origin;
    emit_line(":%.*s PONG %s :%.*s", SVF(sid()), self_name().c_str(), SVF(to));
    uplink_ping_reset();
    uplink_reset_cycles();
    return 1;
}

// ":sid PONG name :destination"
int cmd_pong(std::string_view, std::size_t argc, std::string_view* argv)
{
    // The destination is argv[2] when given, else argv[1].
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
        return 0;
    // The reason is the last word. There is none with just "SQUIT server".
    std::string_view reason = argc > 2 ? argv[argc - 1] : std::string_view();
    // A SQUIT of the uplink or of ourselves ends the link. tries is zeroed before the drop.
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

// ---------------------------------------------------------------------------
// Users

// ":sid UID nick hops ts +modes user host [realhost] ip uid account :gecos"
// (the real host when RHOST was agreed). An account other than "*" is the
// user's login.
int cmd_uid(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_server* server = find_server_ref(origin);
    if (!server)
        return 0;
    if (protocol_is_our_server(server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing user %.*s introduced on our own server %s.", SVF(argv[1]),
                   server->name.c_str());
        return 0;
    }
    // Twelve or more words mean the RHOST form. Without it, argv[7] is the IP, argv[8] the UID,
    // argv[9] the account and argv[10] the gecos. With it, each of those moves up one place.
    bool rhost = argc >= 12;
    std::string_view host = argv[6];
    std::string_view real_host = rhost ? argv[7] : host;
    std::string_view ip = argv[rhost ? 8 : 7];
    std::string_view uid = argv[rhost ? 9 : 8];
    std::string_view account = argc > (rhost ? 11u : 10u) ? argv[rhost ? 10 : 9] : std::string_view("*");
    ip_address address{};
    // ip_parse returns how much it consumed, so an address that parses only in part is replaced by
    // the all-zero one, just like one that does not parse at all.
    if (ip_parse(address, nullptr, ip) != ip.size())
        address = {};
    irc_user* user = AddUser(server, argv[1], argv[5], real_host, argv[4], argv[argc - 1],
                             static_cast<std::time_t>(to_number(argv[3])), address, {}, uid);
    if (!user)
        return 1;
    // A displayed host that differs from the real one is kept as the user's fake host.
    if (host != real_host)
        set_fake_host(user, host, false);
    // Empty, "*" and "0" all mean no login.
    if (!account.empty() && account != "*" && account != "0")
        report_account_stamp(user, account);
    return 1;
}

// ":uid NICK newnick :ts"
int cmd_nick(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_user* user = find_user_ref(origin);
    if (!user)
        return 0;
    // Without a timestamp word, 0 is passed.
    std::time_t ts = argc > 2 ? static_cast<std::time_t>(to_number(argv[2])) : 0;
    change_nick(user, argv[1], true, ts);
    return 1;
}

// ":uid MODE uid :+modes": user modes (channel modes come as TMODE).
int cmd_mode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // A channel target is also taken here. Modes are notified only when a user set them.
    if (channel_name_is_valid(argv[1])) {
        irc_channel* channel = find_channel(argv[1]);
        if (!channel)
            return 0;
        irc_user* who = find_user_ref(origin);
        unsigned options = MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN | (who ? MODE_NOTIFY : 0);
        return change_channel_modes(who, channel, std::span<const std::string_view>(argv + 2, argc - 2), options)
                   ? 1
                   : 0;
    }
    irc_user* target = find_user_ref(argv[1]);
    if (!target)
        return 0;
    // Users on our own servers are refused, so the uplink cannot change their modes.
    if (protocol_is_our_server(target->server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing a change of user modes of our own %.*s.", SVF(target->nick()));
        return 0;
    }
    apply_user_modes(target, argv[2]);
    return 1;
}

// ---------------------------------------------------------------------------
// Channels

int channel_mode_change(std::string_view origin, irc_channel* channel, std::span<const std::string_view> words)
{
    // Setting modes counts as activity in the channel for the setter.
    irc_user* who = find_user_ref(origin);
    if (who)
        if (chan_member* m = find_member(channel, who))
            m->idle_since = current_time;
    unsigned options = MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN;
    if (who)
        options |= MODE_NOTIFY;
    return change_channel_modes(who, channel, words, options) ? 1 : 0;
}

// Joins the members ("@+UID" words); `keep_status` false when the channel
// here is older (a newer side's statuses are dropped).
void join_members(irc_channel* channel, std::string_view list, std::string_view name, bool keep_status)
{
    struct entry {
        irc_user* user;
        std::uint8_t modes;
    };
    // Kept across calls so that its capacity is reused. It is moved back at the end of each call.
    static std::vector<entry> spare;
    std::vector<entry> entries = std::move(spare);
    entries.clear();
    while (!list.empty()) {
        std::size_t sp = list.find(' ');
        std::string_view word = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        std::size_t n = 0;
        // At most 8 leading status symbols are taken off: "@+abc" gives n = 2 with op and voice,
        // and the user is looked up as "abc".
        while (n < word.size() && n < 8 && is_status_symbol(word[n]))
            ++n;
        std::uint8_t modes = keep_status ? status_of_symbols(word.substr(0, n)) : 0;
        // Words naming no known user are skipped.
        if (irc_user* user = find_user_ref(word.substr(n)))
            entries.push_back({user, modes});
    }
    if (channel->members.empty())
        channel->members.reserve(entries.size());
    // add_member can delete channels. When the deletion count changes and the name no longer finds
    // this channel, the loop stops, because the channel pointer is gone.
    std::uint64_t deletions = channels_deleted;
    for (const entry& e : entries) {
        if (protocol_is_our_server(e.user->server)) {
            log_module(MAIN_LOG, LOG_WARNING, "Ignoring our own user %.*s in the uplink's SJOIN of %.*s.",
                       SVF(e.user->nick()), SVF(name));
            continue;
        }
        bool first = channel->members.empty();
        // For the first member, the SJOIN's status modes are set again on the member that
        // add_member returned.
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

// ":sid SJOIN ts #chan +modes [params] :members". The older timestamp
// wins: an older channel replaces our modes, lists and statuses; an equal
// one merges; a newer one joins its members without modes or statuses.
int cmd_sjoin(std::string_view, std::size_t argc, std::string_view* argv)
{
    std::time_t ts = static_cast<std::time_t>(to_number(argv[1]));
    std::string_view name = argv[2];
    // The modes run from argv[3] up to, but not including, the last word, which holds the members.
    std::string modes = joined_words(3, argc - 1, argv);
    irc_channel* existing = find_channel(name);
    // The statuses are kept for a new channel or for one no newer than ours. With ours at 1000,
    // theirs at 900 or 1000 keeps them, and 1100 drops them.
    bool keep_status = !existing || ts <= existing->timestamp;
    irc_channel* channel = channel_create_or_merge(name, ts, modes, {});
    if (!channel)
        return 1;
    join_members(channel, argv[argc - 1], name, keep_status);
    return 1;
}

// ":uid JOIN ts #chan +": a user joins an existing channel; "JOIN 0"
// leaves every channel.
int cmd_join(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_user* user = find_user_ref(origin);
    if (!user)
        return 0;
    if (argv[1] == "0") {
        // The loop runs at most the number of channels the user had at the start, removes from the
        // back, and stops if the user dies on the way.
        for (std::size_t n = user->channels.size(); n > 0 && !user->channels.empty() && !user->is_dead; --n)
            remove_member(user, user->channels.back()->channel, {}, false);
        return 1;
    }
    // Our own users are never joined by the uplink.
    if (argc < 3 || protocol_is_our_server(user->server))
        return 0;
    std::time_t ts = static_cast<std::time_t>(to_number(argv[1]));
    irc_channel* channel = channel_create_or_merge(argv[2], ts, "+", {});
    if (!channel)
        return 1;
    add_member(user, channel);
    return 1;
}

// ":sid BMASK ts #chan letter :masks"
int cmd_bmask(std::string_view origin, std::size_t, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[2]);
    // Lists for a channel newer than ours are ignored without an error.
    if (!channel || static_cast<std::time_t>(to_number(argv[1])) > channel->timestamp)
        return 1;
    if (argv[3].size() != 1)
        return 0;
    std::vector<std::string_view> words(1);
    std::string letters = "+";
    // Builds one mode change "+" plus the letter once per mask. Masks "a b" with letter "b" give
    // the words "+bb", "a", "b".
    for (std::string_view list = argv[4]; !list.empty();) {
        std::size_t sp = list.find(' ');
        std::string_view mask = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        if (mask.empty())
            continue;
        letters += argv[3];
        words.push_back(mask);
    }
    // With no masks only the placeholder word is left, so nothing is changed.
    if (words.size() == 1)
        return 1;
    words[0] = letters;
    return channel_mode_change(origin, channel, words);
}

// ":src TMODE ts #chan modes [params]": a change for a channel no newer
// than ours.
int cmd_tmode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[2]);
    if (!channel) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find channel %.*s whose mode is changing", SVF(argv[2]));
        return 0;
    }
    // A change for a channel newer than ours is dropped, but it is not an error.
    if (static_cast<std::time_t>(to_number(argv[1])) > channel->timestamp)
        return 1;
    return channel_mode_change(origin, channel, std::span<const std::string_view>(argv + 3, argc - 3));
}

// ":src TOPIC #chan :topic"
int cmd_topic(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[1]);
    if (!channel)
        return 0;
    std::string_view text = argc > 2 ? argv[argc - 1] : std::string_view();
    // A user-set topic goes through set_topic. Otherwise the text is stored directly, with the
    // setter taken as the server's name or else the raw origin, each cut to its limit.
    if (irc_user* setter = find_user_ref(origin)) {
        set_topic(channel, setter, text, false);
        return 1;
    }
    channel->topic = std::string(text.substr(0, TOPIC_LEN));
    irc_server* s = find_server_ref(origin);
    channel->topic_setter = std::string((s ? std::string_view(s->name) : origin).substr(0, SETTER_NICK_LEN));
    channel->topic_time = current_time;
    return 1;
}

// ":sid TBURST chants #chan topicts setter :topic": a burst's topic, taken
// for a channel no newer than ours when it is newer than our topic (or we
// have none).
int cmd_tburst(std::string_view, std::size_t argc, std::string_view* argv)
{
    irc_channel* channel = find_channel(argv[2]);
    if (!channel)
        return 1;
    std::time_t chan_ts = static_cast<std::time_t>(to_number(argv[1]));
    std::time_t when = static_cast<std::time_t>(to_number(argv[3]));
    // The topic is taken when the uplink's channel is older than ours, or when it is equally old
    // and our topic is empty or set earlier. With both at 1000 and our topic set at 500, a TBURST
    // topic set at 600 wins, and one set at 400 does not.
    if (chan_ts > channel->timestamp)
        return 1;
    if (chan_ts == channel->timestamp && !channel->topic.empty() && when <= channel->topic_time)
        return 1;
    std::string_view text = argc > 5 ? argv[argc - 1] : std::string_view();
    channel->topic = std::string(text.substr(0, TOPIC_LEN));
    // The setter may come as nick!user@host: the nick is kept.
    std::string_view setter = argv[4].substr(0, argv[4].find('!'));
    channel->topic_setter = std::string(setter.substr(0, SETTER_NICK_LEN));
    channel->topic_time = when;
    return 1;
}

// ":src ENCAP target COMMAND args...": handled by the module's ENCAP rows.
int cmd_encap(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // The handler sees argv moved on by two, so its argv[0] is the command and its argc excludes
    // "ENCAP" and the target.
    std::string_view command = argv[2];
    for (const command_row& row : encap_rows) {
        if (command != row.name)
            continue;
        // Too few words, like an unknown command, are ignored without an error.
        if (argc - 2 < row.min_args)
            return 1;
        return row.handler(origin, argc - 2, argv + 2);
    }
    return 1;
}

int cmd_ignored(std::string_view, std::size_t, std::string_view*) { return 1; }

// Each row gives the verb, the fewest words the line needs, which kind of source it may come from,
// and its handler.
const command_row rows[] = {
    {"PASS", 2, source_kind::any, cmd_pass},
    {"CAPAB", 1, source_kind::any, cmd_capab},
    {"SERVER", 2, source_kind::any, cmd_server},
    {"SID", 5, source_kind::server, cmd_sid},
    {"SVINFO", 3, source_kind::any, cmd_svinfo},
    {"EOB", 1, source_kind::server, cmd_eob},
    {"PING", 2, source_kind::any, cmd_ping},
    {"PONG", 2, source_kind::any, cmd_pong},
    {"SQUIT", 2, source_kind::any, cmd_squit},
    {"UID", 11, source_kind::server, cmd_uid},
    {"NICK", 2, source_kind::user, cmd_nick},
    {"MODE", 3, source_kind::any, cmd_mode},
    {"SJOIN", 5, source_kind::server, cmd_sjoin},
    {"JOIN", 2, source_kind::user, cmd_join},
    {"BMASK", 5, source_kind::any, cmd_bmask},
    {"TMODE", 4, source_kind::any, cmd_tmode},
    {"TOPIC", 2, source_kind::any, cmd_topic},
    {"TBURST", 5, source_kind::any, cmd_tburst},
    {"ENCAP", 3, source_kind::any, cmd_encap},
    // Lines that change nothing the services keep.
    {"INVITE", 1, source_kind::any, cmd_ignored},
    {"KNOCK", 1, source_kind::any, cmd_ignored},
    {"WALLOPS", 1, source_kind::any, cmd_ignored},
    {"GLOBOPS", 1, source_kind::any, cmd_ignored},
    {"LOCOPS", 1, source_kind::any, cmd_ignored},
    {"OPERWALL", 1, source_kind::any, cmd_ignored},
    {"KLINE", 1, source_kind::any, cmd_ignored},
    {"UNKLINE", 1, source_kind::any, cmd_ignored},
    {"DLINE", 1, source_kind::any, cmd_ignored},
    {"UNDLINE", 1, source_kind::any, cmd_ignored},
    {"XLINE", 1, source_kind::any, cmd_ignored},
    {"UNXLINE", 1, source_kind::any, cmd_ignored},
    {"RESV", 1, source_kind::any, cmd_ignored},
    {"UNRESV", 1, source_kind::any, cmd_ignored},
    {"WHOIS", 1, source_kind::any, cmd_ignored},
};

} // namespace

std::string uid_of(const irc_user* user)
{
    std::string uid = user_uid(user);
    // A user without a UID is referred to by its nick.
    return uid.empty() ? std::string(user->nick()) : uid;
}

std::string ip_text(const irc_user* user)
{
    // The all-zero address is sent as "0".
    if (user->address == ip_address{})
        return "0";
    return ip_format(user->address);
}

// No user means our own server as the source.
std::string user_source(const irc_user* user) { return user ? uid_of(user) : std::string(sid()); }

std::string source_ref(std::string_view name)
{
    // Our own name (compared case-folded) and an empty source both become our SID.
    if (name.empty() || fold_equal(name, self_name()))
        return std::string(sid());
    if (irc_user* u = find_user(name))
        return uid_of(u);
    return std::string(name);
}

std::string target_ref(std::string_view target)
{
    // Channels and "$" masks pass unchanged. Other targets become UIDs when a user of that name is
    // known.
    if (target.empty() || target[0] == '#' || target[0] == '$' || target[0] == '&')
        return std::string(target);
    if (irc_user* u = find_user(target))
        return uid_of(u);
    return std::string(target);
}

irc_server* uplink_server() { return services_server ? services_server->uplink : nullptr; }

std::string member_symbols(const chan_member* m)
{
    const link_caps& caps = link_capabilities();
    std::string out;
    // The op prefix comes before the voice prefix, as in "@+". A status whose mode has no prefix
    // is left out.
    if (m->modes & MEMBER_OP)
        if (char p = caps.channel_mode(caps.letter_of(mode_meaning::op)).prefix)
            out += p;
    if (m->modes & MEMBER_VOICE)
        if (char p = caps.channel_mode(caps.letter_of(mode_meaning::voice)).prefix)
            out += p;
    return out;
}

bool uplink_has_capab(std::string_view word) { return uplink.capabs.contains(std::string(word)); }

std::span<const command_row> command_rows() { return rows; }

void set_encap_rows(std::span<const command_row> rows_) { encap_rows = rows_; }

// ---------------------------------------------------------------------------
// The module's common intents

bool module_base::ready() const
{
    if (valid_sid(self_sid()))
        return true;
    log_module(MAIN_LOG, LOG_ERROR,
               "A TS6 link needs the services server's id in server/sid (a digit, then two upper-case letters "
               "or digits, e.g. \"0SV\"); not linking.");
    return false;
}

std::string_view module_base::server_ref(const irc_server* server) const
{
    return server->sid.empty() ? std::string_view(server->name) : std::string_view(server->sid);
}

void module_base::handshake(std::string_view password)
{
    // Everything learned from the previous link is cleared first. reset_caps fills the fresh table
    // before index is built over it.
    uplink = link_state{};
    link_caps& caps = mutable_link_capabilities();
    caps = link_caps{};
    reset_caps(caps);
    caps.index();
    // Allows burst to run once on this link.
    burst_sent_ = false;
    if (services_server && services_server->sid != self_sid())
        set_server_sid(services_server, self_sid());
    // The four handshake lines go in this order: PASS, CAPAB, SERVER, then SVINFO with our clock.
    emit_line("PASS %.*s TS 6 %.*s", SVF(password), SVF(sid()));
    emit_line("CAPAB :%.*s", SVF(capab_words()));
    emit_line("SERVER %s 1 %.*s + :%s", self_name().c_str(), SVF(sid()),
              services_server ? services_server->description.c_str() : "");
    emit_line("SVINFO 6 6 0 :%lld", static_cast<long long>(current_time));
    burst_length = 0;
    // burst_length is measured from here until the uplink's EOB.
    burst_begin = current_time;
    uplink_ping_reset();
}

void module_base::uplink_capabs_read_hook() { uplink_capabs_read(); }

void module_base::send_lists(const irc_channel* channel)
{
    char ban = link_capabilities().letter_of(mode_meaning::ban);
    if (channel->bans.empty() || !ban)
        return;
    std::string prefix = ":" + std::string(sid()) + " BMASK " + std::to_string(channel->timestamp) + " " +
                         channel->name + " " + ban + " :";
    std::string masks;
    // The bans are walked from the back. A new line is started whenever the next mask and its
    // space would pass MAX_EMIT_LINE. The first mask of a line is always added, and emit_text cuts
    // anything too long.
    for (auto it = channel->bans.rbegin(); it != channel->bans.rend(); ++it) {
        if (!masks.empty() && prefix.size() + masks.size() + it->mask.size() + 1 > MAX_EMIT_LINE) {
            emit_text(prefix + masks);
            masks.clear();
        }
        if (!masks.empty())
            masks += ' ';
        masks += it->mask;
    }
    if (!masks.empty())
        emit_text(prefix + masks);
}

void module_base::burst()
{
    if (burst_sent_)
        return;
    burst_sent_ = true;
    // Servers are sorted by name and users by nick, case-folded, before being introduced. All
    // servers go before any user.
    std::vector<irc_server*> ours;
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
    for (irc_user* u : users) {
        // Users that lack a UID are given one before they are introduced.
        if (user_uid(u).empty())
            assign_local_uid(u);
        introduce_user(u);
    }
    for (auto it = channel_dict.begin(); it != channel_dict.end(); ++it) {
        const irc_channel* c = it->data.get();
        std::string modes = format_channel_modes(c);
        if (modes.empty())
            modes = "+";
        std::string prefix = ":" + std::string(sid()) + " SJOIN " + std::to_string(c->timestamp) + " " + c->name +
                             " " + modes + " :";
        std::string members;
        bool any = false;
        // Only members on our own servers are listed. The split into lines follows the same rule
        // as send_lists.
        for (const chan_member* m : c->members) {
            if (!protocol_is_our_server(m->user->server))
                continue;
            std::string entry = member_symbols(m) + uid_of(m->user);
            if (!members.empty() && prefix.size() + members.size() + entry.size() + 1 > MAX_EMIT_LINE) {
                emit_text(prefix + members);
                members.clear();
            }
            if (!members.empty())
                members += ' ';
            members += entry;
            any = true;
        }
        // A channel with no local member gets neither an SJOIN nor its lists.
        if (!any)
            continue;
        emit_text(prefix + members);
        send_lists(c);
    }
    // Our EOB ends the burst after all SJOINs and BMASKs.
    emit_line(":%.*s EOB", SVF(sid()));
}

void module_base::ping()
{
    irc_server* up = uplink_server();
    // The destination is the uplink's SID when known, else our own name.
    emit_line(":%.*s PING %s :%s", SVF(sid()), self_name().c_str(),
              up && !up->sid.empty() ? up->sid.c_str() : self_name().c_str());
}

intent_result module_base::squit(const irc_server* server, std::string_view reason)
{
    emit_line(":%.*s SQUIT %.*s :%.*s", SVF(sid()), SVF(server_ref(server)), SVF(reason));
    return intent_result::sent;
}

intent_result module_base::introduce_server(const irc_server* server)
{
    if (server->sid.empty()) {
        // A free id for a jupe: a digit, then two characters, from the name.
        std::size_t h = fold_hash(server->name);
        // Tries at most 12960 values of h, one after another. The digit is h % 10, then (h / 10) %
        // 36 and (h / 360) % 36 index the character table: h = 12345 gives "5AY". The first id
        // that is neither ours nor taken is used.
        for (int i = 0; i < 36 * 36 * 10 && server->sid.empty(); ++i, ++h) {
            const char* chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
            std::string id{static_cast<char>('0' + h % 10), chars[(h / 10) % 36], chars[(h / 360) % 36]};
            if (id != self_sid() && !find_server_by_sid(id))
                set_server_sid(const_cast<irc_server*>(server), id);
        }
    }
    if (server->sid.empty()) {
        log_module(MAIN_LOG, LOG_ERROR, "No free server id for %s; it is not introduced.", server->name.c_str());
        return intent_result::refused;
    }
    // A server we introduce has no burst of its own, so its EOB is sent right away on its behalf.
    emit_line(":%.*s SID %s 2 %s + :%s", SVF(sid()), server->name.c_str(), server->sid.c_str(),
              server->description.c_str());
    emit_line(":%s EOB", server->sid.c_str());
    return intent_result::sent;
}

intent_result module_base::quit(const irc_user* user, std::string_view reason)
{
    emit_line(":%s QUIT :%.*s", uid_of(user).c_str(), SVF(reason));
    return intent_result::sent;
}

intent_result module_base::kill(const irc_user* killer, const irc_user* victim, std::string_view reason)
{
    // The text starts with the path the kill took (our server's name).
    emit_line(":%s KILL %s :%s (%.*s)", user_source(killer).c_str(), uid_of(victim).c_str(), self_name().c_str(),
              SVF(reason));
    return intent_result::sent;
}

intent_result module_base::nick_change(const irc_user* user, std::string_view)
{
    // The user's current nick and timestamp are sent, and the second argument is not used.
    emit_line(":%s NICK %.*s :%lld", uid_of(user).c_str(), SVF(user->nick()), static_cast<long long>(user->timestamp));
    return intent_result::sent;
}

intent_result module_base::join(const chan_member* member, bool lone)
{
    const irc_channel* channel = member->channel;
    // Only a lone member's SJOIN carries the channel's modes and, after it, the lists. Otherwise
    // "+" is sent.
    std::string modes = lone ? format_channel_modes(channel) : std::string();
    if (modes.empty())
        modes = "+";
    emit_line(":%.*s SJOIN %lld %s %s :%s%s", SVF(sid()), static_cast<long long>(channel->timestamp),
              channel->name.c_str(), modes.c_str(), member_symbols(member).c_str(), uid_of(member->user).c_str());
    if (lone)
        send_lists(channel);
    return intent_result::sent;
}

intent_result module_base::part(const irc_user* user, std::string_view channel, std::string_view reason)
{
    if (reason.empty())
        emit_line(":%s PART %.*s", uid_of(user).c_str(), SVF(channel));
    else
        emit_line(":%s PART %.*s :%.*s", uid_of(user).c_str(), SVF(channel), SVF(reason));
    return intent_result::sent;
}

intent_result module_base::kick(const irc_user* kicker, const irc_user* victim, const irc_channel* channel,
                                std::string_view reason)
{
    emit_line(":%s KICK %s %s :%.*s", user_source(kicker).c_str(), channel->name.c_str(), uid_of(victim).c_str(),
              SVF(reason));
    return intent_result::sent;
}

intent_result module_base::invite(const irc_user* source, const irc_user* target, const irc_channel* channel)
{
    // The channel timestamp is added to the INVITE.
    emit_line(":%s INVITE %s %s %lld", user_source(source).c_str(), uid_of(target).c_str(), channel->name.c_str(),
              static_cast<long long>(channel->timestamp));
    return intent_result::sent;
}

intent_result module_base::channel_mode(const irc_user* source, const irc_channel* channel, std::string_view modes)
{
    emit_line(":%s TMODE %lld %s %.*s", user_source(source).c_str(), static_cast<long long>(channel->timestamp),
              channel->name.c_str(), SVF(modes));
    return intent_result::sent;
}

intent_result module_base::topic(const irc_user* source, const irc_channel* channel)
{
    emit_line(":%s TOPIC %s :%s", user_source(source).c_str(), channel->name.c_str(), channel->topic.c_str());
    return intent_result::sent;
}

intent_result module_base::privmsg(std::string_view source, std::string_view target, std::string_view text)
{
    emit_line(":%s PRIVMSG %s :%.*s", source_ref(source).c_str(), target_ref(target).c_str(), SVF(text));
    return intent_result::sent;
}

intent_result module_base::notice(std::string_view source, std::string_view target, std::string_view text)
{
    emit_line(":%s NOTICE %s :%.*s", source_ref(source).c_str(), target_ref(target).c_str(), SVF(text));
    return intent_result::sent;
}

intent_result module_base::numeric(std::string_view target, int number, std::string_view text)
{
    // The number is padded to three digits: 1 becomes "001".
    emit_line(":%.*s %03d %s %.*s", SVF(sid()), number, target_ref(target).c_str(), SVF(text));
    return intent_result::sent;
}

intent_result module_base::stats_query(const irc_user* source, char letter, const irc_server* server)
{
    emit_line(":%s STATS %c :%.*s", user_source(source).c_str(), letter, SVF(server_ref(server)));
    return intent_result::sent;
}

intent_result module_base::operator_raw(std::string_view text)
{
    emit_text(text);
    return intent_result::sent;
}

} // namespace ts6
