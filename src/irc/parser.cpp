// Incoming lines: splitting, the command table and every handler, message
// routing to the bots and trigger characters.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/config.h"
#include "core/runtime.h"
#include "core/units.h"
#include "core/logging.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/uplinks.h"
#include "storage/dict.h"

namespace {

// Size of parse_line's word array. It is also the limit passed to split_words, so a line never
// yields more words than the array holds.
constexpr std::size_t MAX_WORDS = 200;

using cmd_func = command_func;

// Commands by name, case folded as nicks are. A hash table: a search tree
// that restructures itself on every lookup costs a burst line more than
// splitting it into words.
struct command_hash {
    using is_transparent = void;
    // Hashes through fold_hash, so names that differ only in case hash alike, as command_equal
    // needs. is_transparent lets find take a string_view without building a std::string.
    std::size_t operator()(std::string_view name) const { return fold_hash(name); }
};
struct command_equal {
    using is_transparent = void;
    // Must agree with command_hash: two names that fold_equal calls equal have to hash alike, or a
    // lookup written in another case would miss its row.
    bool operator()(std::string_view a, std::string_view b) const { return fold_equal(a, b); }
};
// Values point into the rows protocol().commands() returns. They stay valid only while those rows
// live, until protocol_commands_rebuild clears and refills the table.
absl::flat_hash_map<std::string, const command_row*, command_hash, command_equal> command_table;

// Servers send commands in capitals: the same commands by their exact
// bytes, packed into one number with their length, are found without
// folding or hashing the text (which cost more than the rest of a lookup).
// Names of up to 7 bytes only.
absl::flat_hash_map<std::uint64_t, const command_row*> exact_commands;

// The length goes in first and each byte shifts in below it, so a 2-byte name b0 b1 gives (2 <<
// 16) | (b0 << 8) | b1. Seven bytes plus the length byte fill all 64 bits. The length keeps names
// that differ only by leading zero bytes apart, and it makes every nonempty key nonzero. An empty
// name or one over 7 bytes returns 0, which callers read as no key.
std::uint64_t exact_key(std::string_view name)
{
    if (name.size() > 7)
        return 0;
    std::uint64_t key = name.size();
    for (char c : name)
        key = key << 8 | static_cast<unsigned char>(c);
    return key;
}

// The exact table is tried first. A miss there, an empty name or one over 7 bytes falls back to
// the folded table, so "ping" still finds the row written "PING". Returns nullptr when neither
// table has the name.
const command_row* find_command(std::string_view name)
{
    if (std::uint64_t key = exact_key(name)) {
        auto it = exact_commands.find(key);
        if (it != exact_commands.end())
            return it->second;
    }
    auto it = command_table.find(name);
    return it == command_table.end() ? nullptr : it->second;
}

// A bot's message handlers, stored under the bot's current nick. bot keeps the user the entry was
// made for, so a lookup by nick can tell whether the entry belongs to whoever holds that nick now.
struct bot_handlers {
    irc_user* bot = nullptr;
    // Either handler may stay null: route_message calls only the one that is set, and drops the
    // message otherwise.
    bot_message_func privmsg = nullptr;
    bot_message_func notice = nullptr;
};
// Keyed by nick. follow_bot_nick moves an entry when its bot changes nick, and forget_bot drops it
// when the bot is removed.
dict<bot_handlers> bot_table;

// One slot of triggers. An empty slot has both fields null, and route_message fires a slot only
// when both are set.
struct trigger_entry {
    trigger_func handler = nullptr;
    irc_user* bot = nullptr;
};
// Indexed by the first byte of a channel message, taken as unsigned char, so each of the 256 byte
// values has a slot.
std::array<trigger_entry, 256> triggers{};
// The bots that hold at least one trigger (a handful): a user who holds
// none, as every user the network removes, needs no walk of the table.
std::vector<irc_user*> trigger_owners;

// Runs after a bot loses a slot. A walk of all 256 slots decides whether the bot still holds any;
// only if it holds none is it dropped from trigger_owners. This keeps that list equal to the set
// of bots found in triggers.
void forget_trigger_owner_if_unused(irc_user* bot)
{
    for (const trigger_entry& t : triggers)
        if (t.bot == bot)
            return;
    std::erase(trigger_owners, bot);
}

// Keeps at most n bytes. substr from 0 never throws, and a shorter s comes back whole.
std::string_view sv_cut(std::string_view s, std::size_t n) { return s.substr(0, n); }

// Expands to the length and pointer that a "%.*s" conversion takes, since a string_view's data is
// not NUL-terminated.
#define SVF(s) static_cast<int>((s).size()), (s).data()

// Numbers from the network: garbage reads as 0, never undefined.
// The common case of the numbers below: one to 18 decimal digits and
// nothing else, read without a copy (strtoll and friends give the same).
bool plain_decimal(std::string_view s, unsigned long long& value)
{
    std::uint64_t v;
    // Text over 18 bytes is left to the caller's fallback. Eighteen digits are at most
    // 999999999999999999, which is below 2^63, so a value read here also fits a long long
    // unchanged. value is written only on success.
    if (s.size() > 18 || !plain_digits(s, v))
        return false;
    value = v;
    return true;
}

// "1700000000" takes the plain path. "-5" and "12abc" fail it, and strtoll then reads -5 and 12.
// Only the first 32 bytes are copied, to get a NUL-terminated string; text with no leading number
// reads 0.
long long to_number(std::string_view s)
{
    if (unsigned long long v; plain_decimal(s, v))
        return static_cast<long long>(v);
    std::string tmp(s.substr(0, 32));
    return std::strtoll(tmp.c_str(), nullptr, 10);
}

// nullptr before the services server exists, and also before cmd_server has linked the uplink's
// record to it.
irc_server* uplink_server() { return services_server ? services_server->uplink : nullptr; }

// Users of the services server and of our jupes exist only here: the
// uplink can neither speak for them nor change them.
bool is_ours(const irc_user* user) { return user && protocol_is_our_server(user->server); }

// Before a correct PASS, a link that requires one ends here.
bool link_authorised()
{
    // Fails only when the current uplink entry has a password configured and is still
    // LINK_CONNECTING, that is, when cmd_pass has not accepted one. The link is then squit and
    // false tells the handler to stop. With no current uplink, or no password configured, every
    // line passes.
    uplink_entry* up = current_uplink();
    if (up && !up->uplink_password.empty() && up->state == LINK_CONNECTING) {
        squit_services("Incorrect password received.", nullptr);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Link-level commands

int cmd_pass(std::string_view, std::size_t argc, std::string_view* argv)
{
    // A PASS with no password word returns 0, which parse_line logs as a parse error.
    if (argc < 2)
        return 0;
    uplink_entry* up = current_uplink();
    if (!up || up->state != LINK_CONNECTING)
        return 1;   // only the first PASS of a link counts
    // With no password configured, any PASS is accepted.
    if (!up->uplink_password.empty() && argv[1] != up->uplink_password) {
        squit_services("Incorrect password received.", nullptr);
        return 1;
    }
    // Leaving LINK_CONNECTING is what lets link_authorised pass the later SERVER, SVINFO, BURST
    // and GNOTICE lines.
    up->state = LINK_PASSWORD_OK;
    return 1;
}

int cmd_capab(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Capabilities taken as known. Any other word is only logged, and the link goes on either way.
    static const char* const known[] = {"TS3", "NOQUIT", "SSJOIN", "BURST", "UNCONNECT", "NICKIP", "NICKIPSTR", "TSMODE", "ZIP"};
    // argv[0] is the command itself, so capabilities start at index 1. A CAPAB with none still
    // returns 1.
    for (std::size_t i = 1; i < argc; ++i) {
        bool found = false;
        for (const char* k : known)
            if (fold_equal(argv[i], k))
                found = true;
        if (!found)
            log_module(MAIN_LOG, LOG_INFO,
                       "Saw unrecognized/unhandled capability %.*s.  Please notify vorn developers so they can add it.",
                       SVF(argv[i]));
    }
    return 1;
}

// An ERROR ends the link, and one before the uplink's burst has ended
// counts as a failed try (uplink_lost), so the entry is disabled only
// once its tries run out. An ERROR that refuses one of our jupes leaves
// the link alone: the jupes go and are not sent again (the uplink may
// still close the link; that end is not counted).
int cmd_error(std::string_view, std::size_t argc, std::string_view* argv)
{
    // An ERROR with no text is not logged, but it still goes through the jupe check and then the
    // drop.
    std::string_view text = argc > 1 ? argv[1] : std::string_view();
    if (argc > 1)
        log_module(MAIN_LOG, LOG_ERROR, "Error: %.*s", SVF(text));
    if (protocol_jupe_refused(text))
        return 1;
    log_module(MAIN_LOG, LOG_ERROR, "Error received from uplink, squitting.");
    uplink_drop();
    return 1;
}

int cmd_ping(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // A PING with no token returns 0 and is logged as a parse error.
    if (argc < 2)
        return 0;
    (void)origin;
    // The reply names our server as both its source and the answering server, and echoes the
    // token. Any PING counts as life on the link, so the ping timer and the cycle count both
    // restart.
    emit_line(":%s PONG %s :%.*s", self_name().c_str(), self_name().c_str(), SVF(argv[1]));
    uplink_ping_reset();
    uplink_reset_cycles();
    return 1;
}

int cmd_pong(std::string_view, std::size_t argc, std::string_view* argv)
{
    if (argc < 3)
        return 0;
    // Only a PONG whose second word is our own name, the answer to a ping we sent, restarts the
    // timers. Other PONGs are accepted and dropped.
    if (argv[2] == self_name()) {
        uplink_ping_reset();
        uplink_reset_cycles();
    }
    return 1;
}

int cmd_server(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // Needs a name, hop count and description after the command.
    if (argc < 4)
        return 0;
    if (!link_authorised())
        return 1;
    // A name already known returns 0, so a duplicate introduction is logged as a parse error and
    // nothing changes.
    if (find_server(argv[1]))
        return 0;
    int hops = static_cast<int>(to_number(argv[2]));
    // A prefixed SERVER introduces a server behind the one named in the prefix, which must already
    // be known.
    if (!origin.empty()) {
        irc_server* behind = find_server(origin);
        if (!behind)
            return 0;
        return add_server(behind, argv[1], hops, 0, current_time, argv[3]) ? 1 : 0;
    }
    // An unprefixed SERVER is the uplink introducing itself. It is taken only while
    // services_server has no uplink, so a second one in the same link returns 0.
    if (!services_server || services_server->uplink)
        return 0;
    irc_server* s = add_server(services_server, argv[1], hops, 0, current_time, argv[3]);
    if (!s)
        return 0;
    // From here on uplink_server returns this record, and parse_line uses its id or name as the
    // origin of lines that have no prefix.
    services_server->uplink = s;
    return 1;
}

int cmd_svinfo(std::string_view, std::size_t argc, std::string_view* argv)
{
    // to_number reads argv[1] as the TS version, which must be at least 3, and argv[2] as the
    // minimum, which must be at most 3. Otherwise the line returns 0 and no burst is sent.
    if (argc < 5 || to_number(argv[1]) < 3 || to_number(argv[2]) > 3)
        return 0;
    if (!link_authorised())
        return 1;
    // Our burst goes out only after an SVINFO that passes both the version check and
    // link_authorised.
    emit_burst();
    return 1;
}

int cmd_burst(std::string_view origin, std::size_t argc, std::string_view*)
{
    if (!link_authorised())
        return 1;
    // For a line with no prefix, origin is the uplink's id or name, filled in by parse_line.
    irc_server* s = find_server(origin);
    if (!s)
        return 0;
    if (s != uplink_server()) {
        // Another server's end of burst, where the network passes it on.
        if (argc >= 2)
            server_burst_ended(s);
        return 1;
    }
    // From the uplink, a bare BURST starts the network burst and a BURST with an argument ends it.
    if (argc < 2) {
        network_burst_begin();
        return 1;
    }
    uplink_burst_done();
    // burst_length is the number of seconds from burst_begin to now. uplink_burst_done runs before
    // it and network_burst_end after it.
    burst_length = current_time - burst_begin;
    network_burst_end();
    return 1;
}

int cmd_squit(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Needs the server's name plus at least one more word, which is taken as the reason.
    if (argc < 3)
        return 0;
    irc_server* s = find_server(argv[1]);
    if (!s)
        return 0;
    // The reason is the last word: our own form (RAW, DUMP) carries a "0"
    // before it.
    std::string_view reason = argv[argc - 1];
    if (s == uplink_server() || s == services_server) {
        // A squit of ourselves ends the link like one of the uplink.
        if (uplink_entry* up = current_uplink())
            up->tries = 0;
        log_module(MAIN_LOG, LOG_INFO, "Squitting from uplink: %.*s", SVF(reason));
        uplink_drop();
        return 1;
    }
    // Any other known server is deleted with the given reason, and the link stays up.
    delete_server(s, false, reason);
    return 1;
}

// Returning 1 counts the line as parsed, so parse_line logs no parse error for commands mapped
// here.
int cmd_ignored(std::string_view, std::size_t, std::string_view*) { return 1; }

// A notice to operators. Hubs tell only their direct peers when a server's
// burst ends, and the rest of the network learns it from these notices:
// "synch to NAME in ..." (the hub has all of NAME's burst) and "NAME has
// synched to network data."; either ends NAME's burst here.
int cmd_gnotice(std::string_view, std::size_t argc, std::string_view* argv)
{
    // Returns 1 even when link_authorised fails, which has already squit the link, so no parse
    // error is logged on top.
    if (argc < 2 || !link_authorised())
        return 1;
    std::string_view text = argv[argc - 1];
    std::string_view name;
    constexpr std::string_view synch_to = "synch to ";
    constexpr std::string_view synched = " has synched to network data.";
    // "synch to NAME in 2 secs" gives NAME, the word before the next space. The second form gives
    // all the text in front of the fixed ending.
    if (text.starts_with(synch_to)) {
        name = text.substr(synch_to.size());
        name = name.substr(0, name.find(' '));
    } else if (text.ends_with(synched)) {
        name = text.substr(0, text.size() - synched.size());
    }
    // A name that holds a space, as when the second form ends a longer sentence, is refused. Only
    // a known server that is still bursting and is not our uplink has its burst ended here; the
    // uplink's burst ends through cmd_burst.
    if (!name.empty() && name.find(' ') == std::string_view::npos)
        if (irc_server* s = find_server(name); s && s->bursting && s != uplink_server())
            server_burst_ended(s);
    return 1;
}

// ---------------------------------------------------------------------------
// Users

int cmd_nick(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // Server names hold a dot and nicks cannot: a burst's million NICK
    // lines from servers skip the user lookup.
    irc_user* user = origin.empty() || origin.find('.') != std::string_view::npos ? nullptr : find_user(origin);
    // A known user sending NICK is a nick change. Its timestamp is the third word, or 0 when that
    // word is absent.
    if (user) {
        if (argc < 2)
            return 0;
        std::time_t ts = argc > 2 ? static_cast<std::time_t>(to_number(argv[2])) : 0;
        change_nick(user, argv[1], true, ts);
        return 1;
    }
    // Otherwise this is a new user, and the line needs all ten words up to the description.
    if (argc < 10)
        return 0;
    // NICK nick hops ts modes ident host server stamp [ip] :description
    // The stamp may be written in octal or hex (a leading 0 or 0x).
    unsigned long long stamp = 0;
    // "0" leaves stamp at 0. A leading 0 sends the text to strtoull with base 0, so "0x10" reads
    // 16 and "017" reads 15. So does any text that plain_decimal refuses; an empty word reads 0.
    if (argv[8] != "0" && (argv[8].empty() || argv[8][0] == '0' || !plain_decimal(argv[8], stamp))) {
        std::string stamp_text(argv[8].substr(0, 32));
        stamp = std::strtoull(stamp_text.c_str(), nullptr, 0);
    }
    // A zero stamp gives an empty string, not an encoding of 0. Any other stamp becomes 6 base64
    // digits.
    std::string stamp_b64 = stamp ? base64_encode_number(stamp, 6) : std::string();
    ip_address address{};
    // With 11 or more words, the ninth word is an IPv4 address written as one decimal number. The
    // description is always the last word, whatever the count.
    if (argc >= 11) {
        unsigned long long ip = 0;
        if (!plain_decimal(argv[9], ip)) {
            std::string ip_text(argv[9].substr(0, 32));
            ip = std::strtoul(ip_text.c_str(), nullptr, 10);
        }
        // The cast keeps only the low 32 bits of what was read.
        address = ip_from_ipv4(static_cast<std::uint32_t>(ip), false);
    }
    irc_server* server = find_server(argv[7]);
    if (protocol_is_our_server(server)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing user %.*s introduced on our own server %s.", SVF(argv[1]),
                   server->name.c_str());
        return 0;
    }
    // Word order: nick 1, timestamp 3, modes 4, ident 5, host 6, server 7.
    AddUser(server, argv[1], argv[5], argv[6], argv[4], argv[argc - 1], static_cast<std::time_t>(to_number(argv[3])),
            address, stamp_b64);
    return 1;
}

int cmd_quit(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 2)
        return 0;
    // A QUIT from an origin that is not known still returns 1, so it is not logged as a parse
    // error.
    if (irc_user* user = find_user_ref(origin))
        remove_user(user, nullptr, false, argv[1]);
    return 1;
}

int cmd_kill(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 3)
        return 0;
    // The victim is looked up with find_user_ref, and a victim that is not known returns 0 after
    // the log.
    irc_user* victim = find_user_ref(argv[1]);
    if (!victim) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find kill victim %.*s", SVF(argv[1]));
        return 0;
    }
    // A KILL never removes one of our bots. If it hits an introduction the bot has already
    // replaced, consume_crossed_kill takes it and the KILL is ignored; otherwise the bot is
    // introduced again.
    if (is_service_bot(victim)) {
        if (consume_crossed_kill(victim)) {
            log_module(MAIN_LOG, LOG_DEBUG, "Ignoring the KILL of %.*s's earlier introduction.",
                       SVF(victim->nick()));
            return 1;
        }
        reintroduce_bot(victim);
        return 1;
    }
    // A KILL from a server has no killer user; remove_user gets null.
    irc_user* killer = origin.empty() ? nullptr : find_user_ref(origin);
    remove_user(victim, killer, false, argv[2]);
    return 1;
}

int cmd_away(std::string_view origin, std::size_t argc, std::string_view*)
{
    irc_user* user = find_user_ref(origin);
    if (!user) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find user %.*s sending AWAY", SVF(origin));
        return 0;
    }
    // Any word after AWAY sets the mode, even an empty message; none clears it.
    if (argc > 1)
        user->modes |= UMODE_AWAY;
    else
        user->modes &= ~UMODE_AWAY;
    return 1;
}

int cmd_svsnick(std::string_view, std::size_t argc, std::string_view* argv)
{
    if (argc < 4)
        return 0;
    irc_user* user = find_user(argv[1]);
    // Only a user for which is_local_user holds is renamed, and only when the new nick is free.
    // Any other case returns 0 and is logged as a parse error.
    if (!user || !is_local_user(user) || find_user(argv[2]))
        return 0;
    change_nick(user, argv[2], false);
    return 1;
}

// ---------------------------------------------------------------------------
// Channels

int cmd_sjoin(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // Short form ":nick SJOIN ts #chan": one user joins an existing channel, with no status.
    if (argc == 3) {
        irc_user* user = find_user(origin);
        if (!user)
            return 0;
        irc_channel* channel = find_channel(argv[2]);
        if (!channel) {
            log_module(MAIN_LOG, LOG_ERROR, "Unable to find SJOIN target %.*s", SVF(argv[2]));
            return 0;
        }
        add_member(user, channel);
        return 1;
    }
    // Long form "SJOIN ts #chan modes [key] [limit] :members", which needs at least five words.
    if (argc < 5)
        return 0;
    std::string_view mode_field = argv[3];
    irc_channel* channel = nullptr;
    std::size_t next = 4;
    if (mode_field.empty()) {
        log_module(MAIN_LOG, LOG_ERROR, "Unsure how to handle SJOIN when arg 3 is %.*s", SVF(mode_field));
        return 0;
    }
    // A mode word starting with 0 carries no modes, so only an existing channel is joined. An
    // unknown channel gives null, and the line returns 1 with nothing done.
    if (mode_field[0] == '0') {
        channel = find_channel(argv[2]);
    } else if (mode_field[0] == '+') {
        // Each k or l takes the next word as its argument, in order. "+kl key 10" builds "+kl key
        // 10" and leaves next at 6, where the member list must follow.
        std::string mode_text(mode_field);
        for (char c : mode_field) {
            if (c != 'k' && c != 'l')
                continue;
            if (next >= argc)
                return 0;
            mode_text += ' ';
            mode_text += argv[next++];
        }
        if (next >= argc)
            return 0;   // no member list
        // The channel's timestamp is argv[1]. channel_create_or_merge is given the mode text with
        // its arguments.
        channel = channel_create_or_merge(argv[2], static_cast<std::time_t>(to_number(argv[1])), mode_text, {});
    } else {
        log_module(MAIN_LOG, LOG_ERROR, "Unsure how to handle SJOIN when arg 3 is %.*s", SVF(mode_field));
        return 0;
    }
    if (!channel)
        return 1;
    // The members with their nicks hashed, then every user record starting
    // to load (the lookups' cache misses overlap), then each looked up and
    // joined in order.
    struct sjoin_entry {
        hashed_name nick;
        std::uint8_t modes;
    };
    // The list's memory is kept from one SJOIN to the next (taken while in
    // use, so a join hook that parses another SJOIN gets its own).
    static std::vector<sjoin_entry> spare;
    // Moving the vector out leaves spare empty. A nested SJOIN started from a join hook therefore
    // builds a vector of its own instead of reusing this one mid-loop. The memory goes back to
    // spare at the end.
    std::vector<sjoin_entry> entries = std::move(spare);
    entries.clear();
    // Entries are split on spaces. One '@' and then one '+' are read as status, so "@+nick" is op
    // and voice. An entry that is only prefixes is skipped.
    for (std::string_view list = argv[next]; !list.empty();) {
        std::size_t sp = list.find(' ');
        std::string_view entry = list.substr(0, sp);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
        std::uint8_t modes = 0;
        if (!entry.empty() && entry[0] == '@') {
            modes |= MEMBER_OP;
            entry.remove_prefix(1);
        }
        if (!entry.empty() && entry[0] == '+') {
            modes |= MEMBER_VOICE;
            entry.remove_prefix(1);
        }
        if (entry.empty())
            continue;
        entries.push_back({hashed_name(entry), modes});
    }
    // Reserved only for a channel with no members yet. A merge into a populated channel leaves its
    // capacity alone.
    if (channel->members.empty())
        channel->members.reserve(entries.size());
    for (const sjoin_entry& e : entries)
        prefetch_user(e.nick);
    // channels_deleted counts channel deletions, so a change across add_member means some hook
    // deleted a channel.
    std::uint64_t deletions = channels_deleted;
    for (const sjoin_entry& e : entries) {
        std::uint8_t modes = e.modes;
        irc_user* user = find_user(e.nick);
        if (!user)
            continue;
        if (is_ours(user)) {
            // Only we join our users to channels.
            log_module(MAIN_LOG, LOG_WARNING, "Ignoring our own user %.*s in the uplink's SJOIN of %.*s.",
                       SVF(user->nick()), SVF(argv[2]));
            continue;
        }
        // The status is written again on the member that add_member returns.
        if (chan_member* m = add_member(user, channel, modes))
            m->modes = modes;
        if (channels_deleted != deletions) {
            // A join hook deleted a channel: this one, unless it is still
            // found under its name.
            if (find_channel(argv[2]) != channel)
                break;
            deletions = channels_deleted;
        }
    }
    spare = std::move(entries);
    return 1;
}

int cmd_part(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 2)
        return 0;
    irc_user* user = find_user_ref(origin);
    std::string_view list = argv[1];
    // An unknown origin makes the loop do nothing, and the line still returns 1. Names are split
    // on commas; a name that is not a known channel is skipped.
    while (user && !list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (irc_channel* channel = find_channel(name))
            remove_member(user, channel, {}, false);
    }
    return 1;
}

int cmd_kick(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 3)
        return 0;
    // A server's KICK has no kicker user.
    irc_user* kicker = origin.empty() ? nullptr : find_user_ref(origin);
    irc_user* victim = find_user_ref(argv[2]);
    irc_channel* channel = find_channel(argv[1]);
    // Our bot has been kicked but is still a member in our own state.
    if (victim && channel && is_service_bot(victim) && find_member(channel, victim)) {
        // The hub has the bot out of the channel: bring it back, with the
        // status our state still gives it.
        chan_member* m = find_member(channel, victim);
        // If the bot is the only member, the join re-creates the channel, and the join brings op
        // with it.
        bool lone = channel->members.size() == 1;
        if (lone)
            m->modes |= MEMBER_OP;   // the lone SJOIN brings it back as operator
        protocol().join(m, lone);
        const link_caps& caps = link_capabilities();
        std::string ref = protocol().user_ref(victim);
        std::string modes = "+";
        std::string args;
        // Op is set by mode only when the join did not already give it. The letters come from the
        // link's capabilities, and a meaning with no letter is left out.
        if ((m->modes & MEMBER_OP) && !lone && caps.letter_of(mode_meaning::op)) {
            modes += caps.letter_of(mode_meaning::op);
            args += ' ';
            args += ref;
        }
        if ((m->modes & MEMBER_VOICE) && caps.letter_of(mode_meaning::voice)) {
            modes += caps.letter_of(mode_meaning::voice);
            args += ' ';
            args += ref;
        }
        // A mode string of "+" alone means there is nothing to send.
        if (modes.size() > 1)
            protocol().channel_mode(victim, channel, modes + args);
        return 1;
    }
    // Any other KICK goes to member_kicked, including one whose victim or channel is not known.
    member_kicked(kicker, victim, channel);
    return 1;
}

int cmd_mode(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 2) {
        log_module(MAIN_LOG, LOG_ERROR, "Illegal MODE from %.*s (no arguments).", SVF(origin));
        return 0;
    }
    // A target that is not a channel name is a user mode change, "MODE nick modes", which needs
    // the third word.
    if (!channel_name_is_valid(argv[1])) {
        irc_user* target = find_user(argv[1]);
        if (!target) {
            log_module(MAIN_LOG, LOG_ERROR, "Not sure what MODE %.*s is affecting (not a channel name and no such user)",
                       SVF(argv[1]));
            return 0;
        }
        if (argc < 3)
            return 0;
        if (is_ours(target)) {
            log_module(MAIN_LOG, LOG_WARNING, "Refusing a change of user modes of our own %.*s.", SVF(target->nick()));
            return 0;
        }
        apply_user_modes(target, argv[2]);
        return 1;
    }
    irc_channel* channel = find_channel(argv[1]);
    if (!channel) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find channel %.*s whose mode is changing", SVF(argv[1]));
        return 0;
    }
    // A channel MODE needs a timestamp word and at least one mode word, so fewer than four words
    // return 0.
    if (argc < 4)
        return 0;
    irc_user* who = origin.empty() ? nullptr : find_user(origin);
    // A user's MODE refreshes that user's idle time in the channel. A server's MODE carries the
    // channel's timestamp, which is taken as given.
    if (who) {
        if (chan_member* m = find_member(channel, who))
            m->idle_since = current_time;
    } else {
        channel->timestamp = static_cast<std::time_t>(to_number(argv[2]));
    }
    unsigned options = MODE_ALLOW_LISTS | MODE_IGNORE_UNKNOWN;
    // Only a change made by a user is passed on with MODE_NOTIFY.
    if (who)
        options |= MODE_NOTIFY;
    // The mode words start at argv[3], past the command, the channel and the timestamp.
    return change_channel_modes(who, channel, std::span<const std::string_view>(argv + 3, argc - 3), options) ? 1 : 0;
}

int cmd_topic(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // Expects "TOPIC #chan setter ts :text", five words.
    if (argc < 5)
        return 0;
    irc_channel* channel = find_channel(argv[1]);
    if (!channel) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find channel %.*s whose topic is being set", SVF(argv[1]));
        return 0;
    }
    // Only when the origin is the named setter does the change go through set_topic. A server's
    // TOPIC, or one naming someone else, is stored directly, with the text and setter truncated.
    irc_user* setter = fold_equal(origin, argv[2]) ? find_user(origin) : nullptr;
    if (setter) {
        set_topic(channel, setter, argv[4], false);
        return 1;
    }
    channel->topic = std::string(sv_cut(argv[4], TOPIC_LEN));
    channel->topic_setter = std::string(sv_cut(argv[2], SETTER_NICK_LEN));
    channel->topic_time = static_cast<std::time_t>(to_number(argv[3]));
    return 1;
}

int cmd_topic_reply(std::string_view, std::size_t argc, std::string_view* argv)
{
    // argv[1] is the nick the reply is addressed to, so the channel is argv[2].
    if (argc < 3)
        return 0;
    irc_channel* channel = find_channel(argv[2]);
    if (!channel) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find channel %.*s in topic reply", SVF(argv[2]));
        return 0;
    }
    // A 333 reply carries the setter and the time. A 332 reply carries the text, joined again from
    // its words. A 331 reply only zeroes the topic time.
    if (argv[0] == "333" && argc >= 5) {
        channel->topic_setter = std::string(sv_cut(argv[3], SETTER_NICK_LEN));
        channel->topic_time = static_cast<std::time_t>(to_number(argv[4]));
        return 1;
    }
    if (argv[0] == "332" && argc >= 4) {
        std::string topic = join_words(std::span<const std::string_view>(argv + 3, argc - 3));
        if (topic.size() > TOPIC_LEN)
            topic.resize(TOPIC_LEN);
        channel->topic = std::move(topic);
        return 1;
    }
    if (argv[0] == "331") {
        channel->topic_time = 0;
        return 1;
    }
    // Any other numeric routed here, or a 332 or 333 reply that is too short, returns 0 and is
    // logged by parse_line.
    return 0;
}

// The hub joins users with SJOIN; it sends JOIN only as "JOIN 0", a user
// leaving every channel. A plain JOIN of an existing channel is taken like
// the short SJOIN.
int cmd_join(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 2)
        return 0;
    irc_user* user = origin.empty() ? nullptr : find_user(origin);
    if (!user) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to find JOIN origin %.*s", SVF(origin));
        return 0;
    }
    std::string_view list = argv[1];
    // The loop stops if the user dies in a hook, so no later name is joined for a dead user.
    while (!list.empty() && !user->is_dead) {
        std::size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name == "0") {
            // Last joined first, as when the user leaves the network. Part
            // hooks may not add memberships back without bound.
            for (std::size_t n = user->channels.size(); n > 0 && !user->channels.empty() && !user->is_dead; --n)
                remove_member(user, user->channels.back()->channel, {}, false);
        } else if (irc_channel* channel = find_channel(name)) {
            add_member(user, channel);
        } else if (!name.empty()) {
            log_module(MAIN_LOG, LOG_ERROR, "Unable to find JOIN target %.*s", SVF(name));
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Queries

irc_user* query_origin(std::string_view origin, const char* what)
{
    // Shared by the query handlers. A query from no origin, or from one that is not known, is
    // logged, and the handler returns 0.
    irc_user* user = origin.empty() ? nullptr : find_user_ref(origin);
    if (!user)
        log_module(MAIN_LOG, LOG_ERROR, "Could not find %s origin user %.*s", what, SVF(origin));
    return user;
}

int cmd_admin(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "ADMIN");
    if (!user)
        return 0;
    const string_list* lines = conf_get_list("server/admin");
    if (lines && !lines->empty()) {
        emit_numeric(user->nick(), 256, ":Administrative info about %s", self_name().c_str());
        // At most three configured lines are sent, as numerics 257, 258 and 259. Any further lines
        // are not shown.
        for (std::size_t i = 0; i < lines->size() && i < 3; ++i)
            emit_numeric(user->nick(), static_cast<int>(257 + i), ":%s", (*lines)[i].c_str());
    } else {
        emit_numeric(user->nick(), 423, ":No administrative info available");
    }
    return 1;
}

// ":source SVSMODE nick [ts] modes [argument]" from another services
// server: the user modes are mirrored. "d" and "T" carry a services stamp
// and type, not modes; a timestamp that is not the user's means the nick
// has changed hands since, and the line is dropped. Channel forms change
// nothing we keep.
int cmd_svsmode(std::string_view, std::size_t argc, std::string_view* argv)
{
    if (argc < 3)
        return 0;
    // A channel target is accepted without change.
    if (!argv[1].empty() && argv[1][0] == '#')
        return 1;
    irc_user* target = find_user(argv[1]);
    if (!target)
        return 1;   // gone meanwhile
    if (is_ours(target)) {
        log_module(MAIN_LOG, LOG_WARNING, "Refusing a change of user modes of our own %.*s.", SVF(target->nick()));
        return 0;
    }
    std::string_view modes = argv[2];
    std::time_t ts = 0;
    // "SVSMODE nick ts +modes" is told apart from "SVSMODE nick +modes [arg]" by a third word
    // starting with + or -. In that case argv[2] is the timestamp.
    if (argc >= 4 && !argv[3].empty() && (argv[3][0] == '+' || argv[3][0] == '-')) {
        ts = static_cast<std::time_t>(to_number(argv[2]));
        modes = argv[3];
    }
    // A zero or missing timestamp always applies. A nonzero one applies only if it is the user's
    // own.
    if (ts && ts != target->timestamp)
        return 1;
    std::string letters;
    // "+rd" becomes "+r". Only the letters are removed; other words of the line are not read.
    for (char c : modes)
        if (c != 'd' && c != 'T')
            letters += c;
    apply_user_modes(target, letters);
    return 1;
}

std::string date_text(std::time_t when)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[80];
    // strftime returns 0 when the text does not fit in the 80 bytes, and the raw number of seconds
    // is used then.
    if (!std::strftime(buf, sizeof buf, "%A %B %d %Y -- %H:%M %z", &tm))
        return std::to_string(static_cast<long long>(when));
    return buf;
}

int cmd_time(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "TIME");
    if (!user)
        return 0;
    emit_numeric(user->nick(), 391, "%s %lld :%s", self_name().c_str(), static_cast<long long>(current_time),
                 date_text(current_time).c_str());
    return 1;
}

// At most this much of the MOTD file is read and shown: the file may be
// anything, and every line goes to the uplink.
constexpr std::size_t MOTD_MAX_BYTES = 16384;
constexpr std::size_t MOTD_MAX_LINES = 200;
constexpr std::size_t MOTD_MAX_LINE = 400;

int cmd_motd(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "MOTD");
    if (!user)
        return 0;
    const std::string* path = conf_get_string("server/motd_file");
    std::FILE* file = path && !path->empty() ? std::fopen(path->c_str(), "rb") : nullptr;
    if (!file) {
        emit_numeric(user->nick(), 422, ":MOTD File is missing");
        return 1;
    }
    // The buffer is sized to the limit and then shrunk to what fread read, so a shorter file
    // leaves no NUL padding. Bytes past the limit are never read.
    std::string text(MOTD_MAX_BYTES, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    emit_numeric(user->nick(), 375, ":- %s Message of the Day - ", self_name().c_str());
    std::string_view rest(text);
    // Lines split on '\n', with a trailing '\r' dropped and each line cut to MOTD_MAX_LINE bytes.
    // An empty file sends only the opening and closing numerics.
    for (std::size_t n = 0; !rest.empty() && n < MOTD_MAX_LINES; ++n) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = sv_cut(line, MOTD_MAX_LINE);
        emit_numeric(user->nick(), 372, ":- %.*s", SVF(line));
    }
    emit_numeric(user->nick(), 376, ":End of /MOTD command.");
    return 1;
}

int cmd_info(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "INFO");
    if (!user)
        return 0;
    emit_numeric(user->nick(), 371, ":%s %s (%s)", "vorn", VORN_VERSION, "brisk");
    emit_numeric(user->nick(), 371, ":IRC services for %s", self_name().c_str());
    emit_numeric(user->nick(), 371, ":");
    emit_numeric(user->nick(), 371, ":On-line since %s", date_text(boot_time).c_str());
    emit_numeric(user->nick(), 374, ":End of /INFO list.");
    return 1;
}

int cmd_lusers(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "LUSERS");
    if (!user)
        return 0;
    std::size_t users = static_cast<std::size_t>(user_dict.size());
    // invisible is clamped to users so that users - invisible cannot wrap. An invisible_count of
    // 12 with 10 users shows 0 visible and 10 invisible.
    std::size_t invisible = invisible_count < users ? invisible_count : users;
    emit_numeric(user->nick(), 251, ":There are %zu users and %zu invisible on %zu servers", users - invisible,
                 invisible, static_cast<std::size_t>(server_dict.size()));
    if (!oper_list.empty())
        emit_numeric(user->nick(), 252, "%zu :IRC Operators online", oper_list.size());
    if (!channel_dict.empty())
        emit_numeric(user->nick(), 254, "%zu :channels formed", static_cast<std::size_t>(channel_dict.size()));
    // Our own figures come from services_server, and are all zero before it exists.
    unsigned ours = services_server ? services_server->user_count : 0;
    unsigned our_max = services_server ? services_server->max_users : 0;
    std::size_t links = services_server ? services_server->children.size() : 0;
    emit_numeric(user->nick(), 255, ":I have %u clients and %zu servers", ours, links);
    emit_numeric(user->nick(), 265, ":Current local users: %u Max: %u", ours, our_max);
    emit_numeric(user->nick(), 266, ":Current global users: %zu Max: %u", users,
                 static_cast<unsigned>(max_users_seen));
    return 1;
}

int cmd_trace(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "TRACE");
    if (!user)
        return 0;
    if (irc_server* up = uplink_server()) {
        std::size_t servers = static_cast<std::size_t>(server_dict.size());
        // The server count, less one and floored at zero.
        servers = servers > 0 ? servers - 1 : 0;
        std::size_t theirs = static_cast<std::size_t>(user_dict.size());
        std::size_t ours = services_server ? services_server->users.size() : 0;
        // Users on other servers: everyone minus our own users, floored at zero.
        theirs = theirs > ours ? theirs - ours : 0;
        emit_numeric(user->nick(), 206, "Server 0 %zuS %zuC %s *!*@%s %lld", servers, theirs, up->name.c_str(),
                     self_name().c_str(), static_cast<long long>(current_time - up->link_time));
    }
    // One line per user of the services server. Opers get 204 and "Operator"; everyone else gets
    // 205 and "User".
    if (services_server)
        for (irc_user* u : services_server->users)
            emit_numeric(user->nick(), (u->modes & UMODE_OPER) ? 204 : 205, "%s 0 %.*s[%.*s@%.*s] 0",
                         (u->modes & UMODE_OPER) ? "Operator" : "User", SVF(u->nick()), SVF(u->ident()),
                         SVF(u->host()));
    emit_numeric(user->nick(), 262, "%s :End of TRACE", self_name().c_str());
    return 1;
}

int cmd_version(std::string_view origin, std::size_t, std::string_view*)
{
    irc_user* user = query_origin(origin, "VERSION");
    if (!user)
        return 0;
    emit_numeric(user->nick(), 351, "%s.%s %s :%s", "vorn", VORN_VERSION, self_name().c_str(), "brisk");
    return 1;
}

int cmd_stats(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    if (argc < 2)
        return 0;
    irc_user* user = origin.empty() ? nullptr : find_user_ref(origin);
    if (!user)
        return 0;
    if (!argv[1].empty() && argv[1][0] == 'u') {
        // A clock set back would make uptime negative, so it is floored at 0. 90061 seconds shows
        // "1 days 1:01:01".
        long long up = static_cast<long long>(current_time - boot_time);
        if (up < 0)
            up = 0;
        emit_numeric(user->nick(), 242, ":Server Up %lld days %lld:%02lld:%02lld", up / 86400, (up / 3600) % 24,
                     (up / 60) % 60, up % 60);
        unsigned max_users = services_server ? services_server->max_users : 0;
        emit_numeric(user->nick(), 250, ":Highest connection count: %u (%u clients)", max_users + 1, max_users);
    }
    // The closing numeric is always sent. Letters other than 'u' get it alone.
    emit_numeric(user->nick(), 219, "%.*s :End of /STATS report", SVF(argv[1]));
    return 1;
}

int cmd_whois(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    // The nick asked about is the third word, argv[2].
    if (argc < 3)
        return 0;
    irc_user* user = query_origin(origin, "WHOIS");
    if (!user)
        return 0;
    irc_user* target = find_user(argv[2]);
    if (!target) {
        emit_numeric(user->nick(), 401, "%.*s@%s :No such nick", SVF(argv[2]), self_name().c_str());
        return 1;
    }
    emit_numeric(user->nick(), 311, "%.*s %.*s %.*s * :%.*s", SVF(target->nick()), SVF(target->ident()),
                 SVF(target->host()), SVF(target->description()));
    emit_numeric(user->nick(), 312, "%.*s %s :%s", SVF(target->nick()), target->server->name.c_str(),
                 target->server->description.c_str());
    if (target->modes & UMODE_OPER)
        emit_numeric(user->nick(), 313, "%.*s :is a megalomaniacal power hungry tyrant", SVF(target->nick()));
    emit_numeric(user->nick(), 318, "%.*s :End of /WHOIS list", SVF(target->nick()));
    return 1;
}

// ---------------------------------------------------------------------------
// Messages

int route_message(std::string_view origin, std::size_t argc, std::string_view* argv, bool is_notice)
{
    // A message needs a target and text, and an origin to answer.
    if (argc < 3 || origin.empty())
        return 0;
    irc_user* sender = find_user_ref(origin);
    // An unknown sender, or a gagged one that is not an oper, is dropped silently and the line
    // still counts as parsed.
    if (!sender || ((sender->modes & UMODE_GAGGED) && !(sender->modes & UMODE_OPER)))
        return 1;
    std::string_view text = argv[2];
    std::string_view targets = argv[1];
    while (!targets.empty()) {
        std::size_t comma = targets.find(',');
        std::string_view target = targets.substr(0, comma);
        targets = comma == std::string_view::npos ? std::string_view() : targets.substr(comma + 1);
        if (target.empty())
            continue;
        if (channel_name_is_valid(target)) {
            irc_channel* channel = find_channel(target);
            if (!channel)
                continue;
            if (chan_member* m = find_member(channel, sender))
                m->idle_since = current_time;
            // Notices and empty text never fire a trigger, but they still refresh the sender's
            // idle time.
            if (is_notice || text.empty())
                continue;
            // The first byte picks the slot, and the handler gets the text without it, so "!help"
            // passes "help".
            const trigger_entry& t = triggers[static_cast<unsigned char>(text[0])];
            // The trigger fires in a registered channel, or in any channel where its bot is a
            // member.
            if (t.handler && t.bot && ((channel->modes & MODE_REGISTERED) || find_member(channel, t.bot)))
                t.handler(sender, channel, text.substr(1), t.bot);
            // A handler may remove the sender, so no later target is handled for a dead user.
            if (sender->is_dead)
                return 1;
            continue;
        }
        irc_user* bot = nullptr;
        bool qualified = false;
        // A target starting with '@' never names a bot, and falls through to the 401 reply.
        if (target[0] != '@') {
            std::size_t at = target.find('@');
            if (at != std::string_view::npos) {
                irc_user* u = find_user(target.substr(0, at));
                // "nick@server" counts as qualified only when the nick's user is on that very
                // server. A mismatch leaves bot null.
                if (u && fold_equal(u->server->name, target.substr(at + 1))) {
                    bot = u;
                    qualified = true;
                }
            } else {
                bot = find_user_ref(target);
                // A message by id reached the user the server knows by it:
                // as sure as one qualified with our server's name.
                qualified = bot && names_an_id(target);
            }
        }
        // The entry must also be this very user's, not one left under a nick the user has since
        // taken.
        bot_handlers* h = bot ? bot_table.find(bot->nick()) : nullptr;
        if (h && h->bot == bot) {
            bot_message_func fn = is_notice ? h->notice : h->privmsg;
            if (fn)
                fn(sender, bot, text, qualified);
            if (sender->is_dead)
                return 1;
            continue;
        }
        // Targets starting with '$' get no error. Every other target that is not one of our bots
        // gets a 401 reply.
        if (target[0] != '$')
            emit_numeric(sender->nick(), 401, "%.*s@%s :No such nick", SVF(target), self_name().c_str());
    }
    return 1;
}

int cmd_privmsg(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    return route_message(origin, argc, argv, false);
}

int cmd_notice(std::string_view origin, std::size_t argc, std::string_view* argv)
{
    return route_message(origin, argc, argv, true);
}

// The bot-handler entry follows its bot.
void follow_bot_nick(irc_user* user, std::string_view old_nick, void*)
{
    // Takes the entry out under the old nick.
    auto taken = bot_table.take(old_nick);
    if (!taken)
        return;
    // If the entry belongs to some other user, it goes back under the old nick unchanged.
    if (taken->second.bot != user) {
        bot_table.insert(std::string(old_nick), std::move(taken->second));
        return;
    }
    bot_table.insert(std::string(user->nick()), std::move(taken->second));
}

void forget_bot(irc_user* user, irc_user*, std::string_view, void*)
{
    // Only the user's own entry is removed. Its triggers are cleared either way.
    bot_handlers* h = bot_table.find(user->nick());
    if (h && h->bot == user)
        bot_table.remove(user->nick());
    unregister_triggers(user);
}

bot_handlers& bot_entry(irc_user* bot)
{
    bot_handlers* h = bot_table.find(bot->nick());
    // If the nick has no entry, or its entry belongs to another user, a fresh entry is inserted,
    // holding this bot and no handlers.
    if (!h || h->bot != bot) {
        bot_handlers fresh;
        fresh.bot = bot;
        return bot_table.insert(std::string(bot->nick()), fresh);
    }
    return *h;
}

// A line that claims to come from our own server, one of our jupes or one
// of their users is refused: only we speak for them. The uplink saying
// that one of our bots quit means the network has lost it, so it is
// introduced again, as after a KILL.
bool speaks_for_us(std::string_view origin, std::string_view command)
{
    irc_user* user = nullptr;
    irc_server* server = nullptr;
    // Origin kinds: an id of 3 characters, or a name holding a dot, is a server; anything else is
    // looked up as a user, whose server is then checked.
    if (names_an_id(origin) ? origin.size() == 3 : origin.find('.') != std::string_view::npos) {
        server = find_server_ref(origin);
    } else if ((user = find_user_ref(origin))) {
        server = user->server;
    }
    if (!server || !protocol_is_our_server(server))
        return false;
    log_module(MAIN_LOG, LOG_WARNING, "Refusing %.*s from %.*s: only we speak for our own server and its users.",
               SVF(command), SVF(origin));
    // Our bot's QUIT is refused like any such line, but the bot is introduced again, since the
    // network has lost it.
    if (user && is_service_bot(user) && fold_equal(command, "QUIT"))
        reintroduce_bot(user);
    return true;
}

bool source_fits(source_kind kind, std::string_view origin)
{
    switch (kind) {
    case source_kind::server: return find_server_ref(origin) != nullptr;
    case source_kind::user: return find_user_ref(origin) != nullptr;
    // source_kind::any, and any other kind, accepts every origin.
    default: return true;
    }
}

} // namespace

std::span<const command_row> shared_command_rows()
{
    // Static, so the rows outlive the pointers command_table keeps. Every row here has min_args 1,
    // which counts the command word itself, and source_kind::any.
    static const command_row rows[] = {
        {"ADMIN", 1, source_kind::any, cmd_admin},     {"AWAY", 1, source_kind::any, cmd_away},
        {"ERROR", 1, source_kind::any, cmd_error},     {"INFO", 1, source_kind::any, cmd_info},
        {"KICK", 1, source_kind::any, cmd_kick},       {"KILL", 1, source_kind::any, cmd_kill},
        {"LUSERS", 1, source_kind::any, cmd_lusers},   {"MOTD", 1, source_kind::any, cmd_motd},
        {"NOTICE", 1, source_kind::any, cmd_notice},   {"PRIVMSG", 1, source_kind::any, cmd_privmsg},
        {"PART", 1, source_kind::any, cmd_part},       {"QUIT", 1, source_kind::any, cmd_quit},
        {"STATS", 1, source_kind::any, cmd_stats},     {"TIME", 1, source_kind::any, cmd_time},
        {"VERSION", 1, source_kind::any, cmd_version},
    };
    return rows;
}

std::span<const command_row> bahamut_command_rows()
{
    // As in shared_command_rows, every row has min_args 1 and source_kind::any. Which of the two
    // tables is in use comes from protocol().commands().
    static const command_row rows[] = {
        {"BURST", 1, source_kind::any, cmd_burst},     {"CAPAB", 1, source_kind::any, cmd_capab},
        {"GNOTICE", 1, source_kind::any, cmd_gnotice}, {"INVITE", 1, source_kind::any, cmd_ignored},
        {"JOIN", 1, source_kind::any, cmd_join},       {"MODE", 1, source_kind::any, cmd_mode},
        {"NICK", 1, source_kind::any, cmd_nick},       {"PASS", 1, source_kind::any, cmd_pass},
        {"PING", 1, source_kind::any, cmd_ping},       {"PONG", 1, source_kind::any, cmd_pong},
        {"SERVER", 1, source_kind::any, cmd_server},   {"SJOIN", 1, source_kind::any, cmd_sjoin},
        {"SQUIT", 1, source_kind::any, cmd_squit},     {"SVINFO", 1, source_kind::any, cmd_svinfo},
        {"SVSMODE", 1, source_kind::any, cmd_svsmode}, {"SVSNICK", 1, source_kind::any, cmd_svsnick},
        {"TOPIC", 1, source_kind::any, cmd_topic},     {"TRACE", 1, source_kind::any, cmd_trace},
        {"WHOIS", 1, source_kind::any, cmd_whois},
        {"331", 1, source_kind::any, cmd_topic_reply}, {"332", 1, source_kind::any, cmd_topic_reply},
        {"333", 1, source_kind::any, cmd_topic_reply}, {"413", 1, source_kind::any, cmd_topic_reply},
        // What the hub relays between servers and operators that changes
        // nothing we keep: notices to operators, network bans and holds of
        // other servers, and requests for other servers.
        {"AJ", 1, source_kind::any, cmd_ignored},        {"AKILL", 1, source_kind::any, cmd_ignored},
        {"CHANKILL", 1, source_kind::any, cmd_ignored},  {"CHATOPS", 1, source_kind::any, cmd_ignored},
        {"CONNECT", 1, source_kind::any, cmd_ignored},   {"DKEY", 1, source_kind::any, cmd_ignored},
        {"GLOBOPS", 1, source_kind::any, cmd_ignored},   {"GOPER", 1, source_kind::any, cmd_ignored},
        {"KLINE", 1, source_kind::any, cmd_ignored},     {"LINKSCONTROL", 1, source_kind::any, cmd_ignored},
        {"LOCOPS", 1, source_kind::any, cmd_ignored},    {"LUSERSLOCK", 1, source_kind::any, cmd_ignored},
        {"MODULE", 1, source_kind::any, cmd_ignored},    {"NBANRESET", 1, source_kind::any, cmd_ignored},
        {"OPERWALL", 1, source_kind::any, cmd_ignored},  {"RAKILL", 1, source_kind::any, cmd_ignored},
        {"REHASH", 1, source_kind::any, cmd_ignored},    {"SF", 1, source_kind::any, cmd_ignored},
        {"SGLINE", 1, source_kind::any, cmd_ignored},    {"SILENCE", 1, source_kind::any, cmd_ignored},
        {"SPAMOPS", 1, source_kind::any, cmd_ignored},   {"SQLINE", 1, source_kind::any, cmd_ignored},
        {"SVSCLONE", 1, source_kind::any, cmd_ignored},  {"SVSHOLD", 1, source_kind::any, cmd_ignored},
        {"SVSHOST", 1, source_kind::any, cmd_ignored},   {"SVSNOOP", 1, source_kind::any, cmd_ignored},
        {"SVSPANIC", 1, source_kind::any, cmd_ignored},  {"SVSTAG", 1, source_kind::any, cmd_ignored},
        {"SVSUHM", 1, source_kind::any, cmd_ignored},    {"SVSXCF", 1, source_kind::any, cmd_ignored},
        {"UL", 1, source_kind::any, cmd_ignored},        {"UNKLINE", 1, source_kind::any, cmd_ignored},
        {"UNSGLINE", 1, source_kind::any, cmd_ignored},  {"UNSQLINE", 1, source_kind::any, cmd_ignored},
        {"WALLOPS", 1, source_kind::any, cmd_ignored},
    };
    return rows;
}

void protocol_commands_rebuild()
{
    command_table.clear();
    exact_commands.clear();
    // If two rows fold to the same name, the later row overwrites the earlier.
    for (const command_row& row : protocol().commands())
        command_table.insert_or_assign(row.name, &row);
    // Exact keys come from the table's own keys, so they match the rows that won in the loop
    // above. Names over 7 bytes are found only by folding.
    for (const auto& [name, row] : command_table)
        if (std::uint64_t key = exact_key(name))
            exact_commands.insert_or_assign(key, row);
}

void protocol_commands_init()
{
    // A table that is already filled means init has run, which keeps the hooks from being
    // registered twice.
    if (!command_table.empty())
        return;
    protocol_commands_rebuild();
    protocol_register_hooks();
}

void protocol_register_hooks()
{
    // Keeps bot_table in step with nick changes and user removals.
    on_nick_change(follow_bot_nick);
    on_user_removed(forget_bot);
}

int parse_line(std::string_view line, bool injected)
{
    // The words are filled by split_words; nothing else is read, so the
    // array is left uninitialised (zeroing it cost more than splitting).
    union word_array {
        // The empty constructor keeps the array's string_views from being built.
        word_array() {}
        std::string_view data[MAX_WORDS];
    } words_storage;
    std::string_view* words = words_storage.data;
    // Message tags ("@key=value;... ") carry nothing the services keep.
    if (line.starts_with('@')) {
        // The tags run to the first space; spaces after them are skipped too. A line of tags alone
        // becomes empty.
        std::size_t sp = line.find(' ');
        line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        while (line.starts_with(' '))
            line.remove_prefix(1);
    }
    // The second argument is true as split_words takes it.
    std::size_t count = split_words(line, true, MAX_WORDS, words);
    std::string_view origin;
    std::size_t first = 0;
    int result = 0;
    // A ':' prefix names the origin, and the command is the next word. Without one, the origin is
    // the uplink's id if it has one, or else its name.
    if (count > 0 && !words[0].empty() && words[0][0] == ':') {
        origin = words[0].substr(1);
        first = 1;
    } else if (irc_server* up = uplink_server()) {
        origin = up->sid.empty() ? std::string_view(up->name) : std::string_view(up->sid);
    }
    if (count > first) {
        const command_row* row = find_command(words[first]);
        // A line is handled only when its command is known, it has enough words counting the
        // command, its origin fits the row, and, when the origin was written out, speaks_for_us
        // does not refuse it. The handler gets the command as argv[0].
        if (row && count - first >= row->min_args && source_fits(row->source, origin) &&
            !(first == 1 && speaks_for_us(origin, words[first])))
            result = row->handler(origin, count - first, words + first);
    }
    // Any refusal, or a handler returning 0, logs the whole line rejoined and returns 0.
    if (!result) {
        std::string joined = join_words(std::span<const std::string_view>(words, count));
        log_module(MAIN_LOG, LOG_ERROR, "PARSE ERROR on line: %s", joined.c_str());
        return 0;
    }
    // Users removed while handling are freed only after a line from the network, not after an
    // injected one.
    if (!injected)
        free_pending_users();
    return result;
}

void register_bot_handler(irc_user* bot, bot_message_func handler)
{
    // A null bot is ignored. A null handler leaves an entry that routes no private messages.
    if (bot)
        bot_entry(bot).privmsg = handler;
}

void register_bot_notice_handler(irc_user* bot, bot_message_func handler)
{
    if (bot)
        bot_entry(bot).notice = handler;
}

void register_trigger(unsigned char c, irc_user* bot, trigger_func handler)
{
    trigger_entry& t = triggers[c];
    // The old handler is replaced, with a warning.
    if (t.handler)
        log_module(MAIN_LOG, LOG_WARNING, "Re-registering new chanmsg handler for character `%c'.", c);
    irc_user* previous = t.bot;
    t.handler = handler;
    t.bot = bot;
    // trigger_owners gets a bot only once.
    if (bot && std::find(trigger_owners.begin(), trigger_owners.end(), bot) == trigger_owners.end())
        trigger_owners.push_back(bot);
    // A previous owner that lost its last slot leaves trigger_owners.
    if (previous && previous != bot)
        forget_trigger_owner_if_unused(previous);
}

// Null when the slot is empty.
irc_user* trigger_bot(unsigned char c) { return triggers[c].bot; }

void unregister_triggers(irc_user* bot)
{
    // A bot that is not in trigger_owners holds no slot, so it returns at once, without the
    // 256-slot walk.
    if (std::find(trigger_owners.begin(), trigger_owners.end(), bot) == trigger_owners.end())
        return;
    for (auto& t : triggers)
        if (t.bot == bot)
            t = trigger_entry{};
    std::erase(trigger_owners, bot);
}

void unregister_trigger(unsigned char c, irc_user* bot)
{
    // The slot is cleared only while it belongs to the given bot. A null bot clears only a slot
    // whose bot is already null.
    if (triggers[c].bot == bot) {
        triggers[c] = trigger_entry{};
        if (bot)
            forget_trigger_owner_if_unused(bot);
    }
}

namespace {

// A nick that arrives with a new user: its slot in the users table and in
// the table a service looks every new nick up in.
void hint_arriving_nick(const hashed_name& nick, std::uint64_t stamp = 0)
{
    prefetch_user_slot(nick);
    // The service hint is called only if one is set.
    if (arriving_nick_hint)
        arriving_nick_hint(nick, stamp);
}

} // namespace

void protocol_hint_line(std::string_view line)
{
    // The command is recognised by its first bytes and only the words the
    // hint needs are looked for: most lines of a burst are hinted.
    std::string_view origin;
    // A prefix with no space after it leaves no command, and nothing is hinted.
    if (line.starts_with(':')) {
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos)
            return;
        origin = line.substr(1, sp - 1);
        line.remove_prefix(sp + 1);
    }
    if (line.starts_with("PRIVMSG ")) {
        // A storm of commands to the bots: each sender's slot, and that of
        // the first channel the line names (the target, or a command's
        // argument).
        if (names_an_id(origin))
            prefetch_user_uid(origin);
        else if (!origin.empty())
            prefetch_user_slot(hashed_name(origin));
        // Searched from byte 8, the first byte after "PRIVMSG ". The '#' counts only where a word
        // starts, after a space, a colon or a comma.
        std::size_t at = line.find('#', 8);
        if (at != std::string_view::npos && (line[at - 1] == ' ' || line[at - 1] == ':' || line[at - 1] == ',')) {
            std::string_view name = line.substr(at);
            name = name.substr(0, name.find_first_of(" ,"));
            prefetch_channel_slot(name);
        }
        // A private message's text goes to the service hint.
        if (private_text_hint && line.size() > 8 && line[8] != '#' && line[8] != '&' && line[8] != '$') {
            // Targets starting with '#', '&' or '$' send no text to the hint. The text is what
            // follows the first " :".
            std::size_t colon = line.find(" :", 8);
            if (colon != std::string_view::npos)
                private_text_hint(line.substr(colon + 2));
        }
    } else if (line.starts_with("UID ")) {
        // UID uid ts nick ...: the id's slot and the nick's.
        std::string_view rest = line.substr(4);
        std::string_view uid = rest.substr(0, rest.find(' '));
        prefetch_user_uid(uid);
        // The search skips the timestamp word, so the nick is the word after it.
        std::size_t sp = rest.find(' ', uid.size() + 1);
        if (sp != std::string_view::npos) {
            std::string_view nick = rest.substr(sp + 1);
            nick = nick.substr(0, nick.find(' '));
            if (!nick.empty())
                hint_arriving_nick(hashed_name(nick));
        }
    } else if (line.starts_with("FJOIN ")) {
        // Members "prefixes,uid[:id]" after " :".
        std::size_t colon = line.find(" :", 6);
        if (colon == std::string_view::npos)
            return;
        std::string_view list = line.substr(colon + 2);
        // At most 16 members are hinted. The id is taken as up to 9 bytes after the comma.
        for (int n = 0; n < 16 && !list.empty(); ++n) {
            std::size_t sp = list.find(' ');
            std::string_view entry = list.substr(0, sp);
            list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
            std::size_t comma = entry.find(',');
            if (comma != std::string_view::npos)
                prefetch_user_uid(entry.substr(comma + 1, 9));
        }
    } else if (line.starts_with("NICK ")) {
        // NICK nick hops ts modes ident host server stamp ...: the stamp
        // is the eighth word.
        std::string_view rest = line.substr(5);
        std::string_view nick = rest.substr(0, rest.find(' '));
        if (nick.empty())
            return;
        unsigned long long stamp = 0;
        std::size_t at = 0;
        // Each pass steps past one more space, so at ends at the start of the eighth word, the
        // stamp, or at npos if the line is shorter.
        for (int word = 1; word < 8 && at != std::string_view::npos; ++word)
            if ((at = rest.find(' ', at)) != std::string_view::npos)
                ++at;
        if (at != std::string_view::npos && at < rest.size() && rest[at] != ':') {
            std::string_view word = rest.substr(at);
            word = word.substr(0, word.find(' '));
            // Unlike cmd_nick, a stamp written in octal or hex, or not plain, is hinted as 0.
            if (word.empty() || word[0] == '0' || !plain_decimal(word, stamp))
                stamp = 0;
        }
        hint_arriving_nick(hashed_name(nick), stamp);
    } else if (line.starts_with("SJOIN ")) {
        // SJOIN ts channel modes ... :members: the channel's slot, and the
        // members' (the list is the last word, after " :").
        std::size_t colon = line.find(" :", 5);
        if (colon == std::string_view::npos)
            return;
        // "SJOIN " is 6 bytes, so the space found is the one after the timestamp, and the channel
        // is the next word.
        if (std::size_t sp = line.find(' ', 6); sp < colon) {
            std::string_view name = line.substr(sp + 1, colon - sp - 1);
            prefetch_channel_slot(name.substr(0, name.find(' ')));
        }
        std::string_view list = line.substr(colon + 2);
        // At most 16 members are hinted. Any run of '@' and '+' is stripped before the nick.
        for (int n = 0; n < 16 && !list.empty(); ++n) {
            std::size_t sp = list.find(' ');
            std::string_view entry = list.substr(0, sp);
            list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
            while (!entry.empty() && (entry[0] == '@' || entry[0] == '+'))
                entry.remove_prefix(1);
            if (!entry.empty())
                prefetch_user_slot(hashed_name(entry));
        }
    }
}
