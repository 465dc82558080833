// ircd-hybrid 8 (TS6 with its own service commands). Its modes are fixed
// (the link carries no mode list); logins travel as SVSACCOUNT, the owned
// nick as SVSMODE +r, renames as SVSNICK (each with the user's timestamp,
// or the server ignores them), mode locks as MLOCK when the uplink offers
// it, network bans as KLINE/UNKLINE from the services server (which the
// hub's service{} and shared{} blocks must name). It has no client login
// (SASL) relay: users log in through the account service.
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"
#include "irc/sasl.h"
#include "irc/ts6.h"

namespace {

// SVF expands a string-like value into the length and pointer pair that a "%.*s" conversion takes,
// so views need no terminating null; each use fills two format arguments, in that order.
#define SVF(s) static_cast<int>((s).size()), (s).data()

using ts6::uid_of;

// The services server's own SID, used as the source of every line this module sends in the
// services server's name.
std::string_view sid() { return self_sid(); }

// ":uid CERTFP :fingerprint"
int cmd_certfp(std::string_view origin, std::size_t, std::string_view* argv)
{
    // Only fingerprints of users on other servers are reported; a CERTFP naming one of our own
    // users, or an unknown origin, changes nothing and still returns 1.
    if (irc_user* user = find_user_ref(origin); user && !protocol_is_our_server(user->server))
        report_certfp(user, argv[1]);
    return 1;
}

// ":sid SVSACCOUNT uid ts account": another services server's login ("*"
// logs out).
int cmd_svsaccount(std::string_view, std::size_t, std::string_view* argv)
{
    // An unknown UID and users on our own servers are ignored, so only logins made elsewhere reach
    // report_account_stamp.
    irc_user* user = find_user_ref(argv[1]);
    if (!user || protocol_is_our_server(user->server))
        return 1;
    std::uint64_t ts = 0;
    // At most the first 18 characters are parsed. A value that is not plain digits, or that
    // differs from the user's timestamp, drops the line. For example, ts "1700000000" for a user
    // whose timestamp is 1700000005 fails the comparison, and the account stays as it was.
    if (!plain_digits(argv[2].substr(0, 18), ts) || static_cast<std::time_t>(ts) != user->timestamp)
        return 1;
    // The word "*" becomes an empty view, which is the logout form; any other word is passed on as
    // the account name.
    report_account_stamp(user, argv[3] == "*" ? std::string_view() : argv[3]);
    return 1;
}

// ":src SVSMODE uid ts modes": user modes another services server sets.
int cmd_svsmode(std::string_view, std::size_t, std::string_view* argv)
{
    // Unlike SVSACCOUNT, the timestamp in argv[2] is not compared here. Only the mode string in
    // argv[3] is applied, and only to users on other servers.
    irc_user* user = find_user_ref(argv[1]);
    if (user && !protocol_is_our_server(user->server))
        apply_user_modes(user, argv[3]);
    return 1;
}

// Lines of other services servers (renames, tags, forced joins) and the
// hub's own lock and resync lines: nothing the services keep.
int cmd_ignored(std::string_view, std::size_t, std::string_view*) { return 1; }

// Hybrid-only rows, appended after the shared and TS6 rows in commands(). Each number is the
// highest fixed argv index its handler reads, plus one: CERTFP reads argv[1], while SVSACCOUNT and
// SVSMODE read up to argv[3].
const command_row hybrid_rows[] = {
    {"CERTFP", 2, source_kind::user, cmd_certfp},
    {"SVSACCOUNT", 4, source_kind::any, cmd_svsaccount},
    {"SVSMODE", 4, source_kind::any, cmd_svsmode},
    {"SVSNICK", 1, source_kind::any, cmd_ignored},
    {"SVSTAG", 1, source_kind::any, cmd_ignored},
    {"SVSHOST", 1, source_kind::any, cmd_ignored},
    {"SVSJOIN", 1, source_kind::any, cmd_ignored},
    {"SVSPART", 1, source_kind::any, cmd_ignored},
    {"SVSKILL", 1, source_kind::any, cmd_ignored},
    {"MLOCK", 1, source_kind::any, cmd_ignored},
    {"RESYNC", 1, source_kind::any, cmd_ignored},
    {"REALHOST", 1, source_kind::any, cmd_ignored},
};

class hybrid_protocol final : public ts6::module_base {
public:
    std::string_view name() const override { return "hybrid"; }

    // The Hybrid link carries no mode list, so this fills the whole limit and mode tables itself.
    // Later, only uplink_capabs_read changes these caps, and it toggles just the mode-lock
    // feature.
    void reset_caps(link_caps& caps) const override
    {
        caps.protocol = "hybrid";
        caps.version = 6;
        caps.ids = id_scheme::uids;
        caps.nick_length = 30;
        caps.channel_length = 50;
        caps.topic_length = 300;
        caps.max_modes = 6;
        // FEATURE_SERVER_MODE_LOCK is absent here; uplink_capabs_read adds it only when the
        // uplink's CAPAB names MLOCK.
        caps.features = FEATURE_ACCOUNT_NAMES | FEATURE_FORCE_NICK | FEATURE_SERVER_BANS |
                        FEATURE_REGISTERED_UMODE | FEATURE_REGISTERED_CMODE;
        struct row {
            char letter;
            mode_meaning meaning;
            mode_kind kind;
            char prefix;
        };
        // Each channel letter gets a meaning and a parameter kind. The status letters o, h and v
        // also get their nick prefix character. Letters marked other exist on the server but have
        // no specific meaning in the table.
        static constexpr row chan[] = {
            {'b', mode_meaning::ban, mode_kind::list, 0},
            {'e', mode_meaning::other, mode_kind::list, 0},
            {'I', mode_meaning::other, mode_kind::list, 0},
            {'k', mode_meaning::key, mode_kind::param, 0},
            {'l', mode_meaning::limit, mode_kind::param_when_set, 0},
            {'o', mode_meaning::op, mode_kind::prefix, '@'},
            {'h', mode_meaning::other, mode_kind::prefix, '%'},
            {'v', mode_meaning::voice, mode_kind::prefix, '+'},
            {'c', mode_meaning::no_colors, mode_kind::simple, 0},
            {'i', mode_meaning::invite_only, mode_kind::simple, 0},
            {'m', mode_meaning::moderated, mode_kind::simple, 0},
            {'n', mode_meaning::no_external, mode_kind::simple, 0},
            {'p', mode_meaning::private_channel, mode_kind::simple, 0},
            {'r', mode_meaning::registered, mode_kind::simple, 0},
            {'R', mode_meaning::registered_only, mode_kind::simple, 0},
            {'s', mode_meaning::secret, mode_kind::simple, 0},
            {'t', mode_meaning::topic_limit, mode_kind::simple, 0},
            {'C', mode_meaning::other, mode_kind::simple, 0},
            {'K', mode_meaning::other, mode_kind::simple, 0},
            {'L', mode_meaning::other, mode_kind::simple, 0},
            {'M', mode_meaning::other, mode_kind::simple, 0},
            {'N', mode_meaning::other, mode_kind::simple, 0},
            {'O', mode_meaning::other, mode_kind::simple, 0},
            {'S', mode_meaning::other, mode_kind::simple, 0},
            {'T', mode_meaning::other, mode_kind::simple, 0},
            {'V', mode_meaning::other, mode_kind::simple, 0},
        };
        // The table is indexed by the letter's unsigned value, so a char above 127 cannot give a
        // negative index.
        for (const row& r : chan)
            caps.channel_modes[static_cast<unsigned char>(r.letter)] = {r.meaning, r.kind, r.prefix};
        struct urow {
            char letter;
            umode_meaning meaning;
        };
        // User modes with a specific meaning; the loop below fills the remaining known letters
        // only where these rows left the meaning at none.
        static constexpr urow user[] = {
            {'o', umode_meaning::oper},       {'i', umode_meaning::invisible},
            {'w', umode_meaning::wallops},    {'s', umode_meaning::server_notices},
            {'D', umode_meaning::deaf},       {'r', umode_meaning::registered},
        };
        for (const urow& r : user)
            caps.user_modes[static_cast<unsigned char>(r.letter)] = {r.meaning, mode_kind::simple};
        // The others exist and take no parameter.
        for (char c : std::string_view("BFGHRSWXZacdefgjklnpqxy"))
            if (caps.user_modes[static_cast<unsigned char>(c)].meaning == umode_meaning::none)
                caps.user_modes[static_cast<unsigned char>(c)] = {umode_meaning::other, mode_kind::simple};
    }

    // The table is built once, on the first call: shared rows, then generic TS6 rows, then the
    // Hybrid rows. The returned span points into this function-local static, so it stays valid
    // after the call.
    std::span<const command_row> commands() const override
    {
        static const std::vector<command_row> rows = [] {
            std::vector<command_row> all(shared_command_rows().begin(), shared_command_rows().end());
            all.insert(all.end(), ts6::command_rows().begin(), ts6::command_rows().end());
            all.insert(all.end(), std::begin(hybrid_rows), std::end(hybrid_rows));
            return all;
        }();
        return rows;
    }

    void handshake(std::string_view password) override
    {
        // An empty list is installed in the TS6 layer's ENCAP table before the common handshake
        // runs, so no ENCAP subcommand rows are active on this link.
        ts6::set_encap_rows({});
        module_base::handshake(password);
    }

    // ":SID UID nick 1 ts +modes user host realhost ip uid account :gecos"
    intent_result introduce_user(const irc_user* user) override
    {
        const link_caps& caps = link_capabilities();
        std::string modes = "+";
        // Only these four meanings go into the introduction, in this order, and a meaning with no
        // letter on the link is skipped. Registered (+r) is not among them; it travels separately
        // as SVSMODE. Example: an invisible operator gives "+io".
        static constexpr umode_meaning order[] = {
            umode_meaning::invisible, umode_meaning::oper, umode_meaning::wallops, umode_meaning::deaf,
        };
        for (umode_meaning m : order)
            if (user->modes & umode_bit(m))
                if (char c = caps.user_letter_of(m))
                    modes += c;
        // The shown host is the fake host when one is set; the real host still follows as its own
        // field.
        std::string_view host = user->fake_host().empty() ? user->host() : user->fake_host();
        // Fields in order: server source, nick, hop count 1, timestamp, modes, ident, shown host,
        // real host, IP text, UID, account "*", and the gecos last, so that it may contain spaces.
        emit_line(":%.*s UID %.*s 1 %lld %s %.*s %.*s %.*s %s %s * :%.*s", SVF(server_ref(user->server)),
                  SVF(user->nick()), static_cast<long long>(user->timestamp), modes.c_str(), SVF(user->ident()),
                  SVF(host), SVF(user->host()), ts6::ip_text(user).c_str(), uid_of(user).c_str(),
                  SVF(user->description()));
        return intent_result::sent;
    }

    intent_result force_nick(const irc_user*, const irc_user* target, std::string_view new_nick) override
    {
        // The target's own timestamp comes before the new nick, and the current time comes last.
        emit_line(":%.*s SVSNICK %s %lld %.*s %lld", SVF(sid()), uid_of(target).c_str(),
                  static_cast<long long>(target->timestamp), SVF(new_nick), static_cast<long long>(current_time));
        return intent_result::sent;
    }

    intent_result account_login(const irc_user* user, std::string_view account, std::string_view) override
    {
        // An empty account name is not sent as a login; logging out goes through account_logout
        // and its "*" form.
        if (account.empty())
            return intent_result::unsupported;
        emit_line(":%.*s SVSACCOUNT %s %lld %.*s", SVF(sid()), uid_of(user).c_str(),
                  static_cast<long long>(user->timestamp), SVF(account));
        // The login and the ownership of the nick are apart here.
        if (user->modes & UMODE_REGISTERED)
            registered_nick(user, true);
        return intent_result::sent;
    }

    intent_result account_logout(const irc_user* user) override
    {
        // The "*" account field is the logout form, the same word cmd_svsaccount reads as a
        // logout.
        emit_line(":%.*s SVSACCOUNT %s %lld *", SVF(sid()), uid_of(user).c_str(),
                  static_cast<long long>(user->timestamp));
        return intent_result::sent;
    }

    intent_result registered_nick(const irc_user* user, bool on) override
    {
        // The user's timestamp is included; the line reads ":<sid> SVSMODE <uid> <ts> +r" or "...
        // -r".
        emit_line(":%.*s SVSMODE %s %lld %cr", SVF(sid()), uid_of(user).c_str(),
                  static_cast<long long>(user->timestamp), on ? '+' : '-');
        return intent_result::sent;
    }

    intent_result mode_lock(const irc_channel* channel, std::string_view locked) override
    {
        // Without the uplink's MLOCK capability, nothing is sent and the caller gets unsupported.
        if (!link_capabilities().has(FEATURE_SERVER_MODE_LOCK))
            return intent_result::unsupported;
        std::string letters;
        // Only the first word of the lock is read, and signs are stripped with each letter kept
        // once: "+nt-s+n key" becomes "nts".
        for (char c : locked.substr(0, locked.find(' ')))
            if (c != '+' && c != '-' && letters.find(c) == std::string::npos)
                letters += c;
        // The line carries the channel timestamp, the channel name, the current time and, as the
        // trailing argument, the letter list.
        emit_line(":%.*s MLOCK %lld %s %lld :%s", SVF(sid()), static_cast<long long>(channel->timestamp),
                  channel->name.c_str(), static_cast<long long>(current_time), letters.c_str());
        return intent_result::sent;
    }

    // ":SID KLINE target duration user host :reason" (duration 0:
    // permanent; target "*" for every server).
    intent_result server_ban_add(const server_ban& ban) override
    {
        std::size_t at = ban.mask.find('@');
        // The mask needs a non-empty user part and host part around the first '@', and no space,
        // because each part is sent as its own word. "*@host" passes; "@host", "user@" and "a b@c"
        // are refused and logged.
        if (at == std::string_view::npos || at == 0 || at + 1 == ban.mask.size() ||
            ban.mask.find(' ') != std::string_view::npos) {
            log_module(MAIN_LOG, LOG_ERROR, "%.*s tried to add G-line with bad mask %.*s", SVF(ban.issuer),
                       SVF(ban.mask));
            return intent_result::refused;
        }
        // The duration is the seconds from issue to expiry: issued 1000 and expiring 4600 gives
        // 3600. An expiry at or before the issue time gives 0, the permanent form.
        long long duration = ban.expires > ban.issued ? static_cast<long long>(ban.expires - ban.issued) : 0;
        // An empty target becomes "*", and an empty reason becomes "No reason", so neither field
        // is ever blank on the wire.
        std::string_view target = ban.target.empty() ? std::string_view("*") : ban.target;
        std::string_view reason = ban.reason.empty() ? std::string_view("No reason") : ban.reason;
        emit_line(":%.*s KLINE %.*s %lld %.*s %.*s :%.*s", SVF(sid()), SVF(target), duration, SVF(ban.mask.substr(0, at)),
                  SVF(ban.mask.substr(at + 1)), SVF(reason));
        return intent_result::sent;
    }

    intent_result server_ban_remove(std::string_view mask) override
    {
        std::size_t at = mask.find('@');
        // Same '@' shape check as when adding, but without the space test.
        if (at == std::string_view::npos || at == 0 || at + 1 == mask.size()) {
            log_module(MAIN_LOG, LOG_ERROR, "Tried to remove G-line with bad mask %.*s", SVF(mask));
            return intent_result::refused;
        }
        // Removal is always addressed to every server ("*"), whatever target the ban was added
        // with.
        emit_line(":%.*s UNKLINE * %.*s %.*s", SVF(sid()), SVF(mask.substr(0, at)), SVF(mask.substr(at + 1)));
        return intent_result::sent;
    }

protected:
    // These are the CAPAB words announced to the uplink during the handshake.
    std::string_view capab_words() const override { return "ENCAP EOB HOP KLN UNKLN TBURST MLOCK RHOST KNOCK"; }

    // Runs after the uplink's CAPAB has been read. The mode-lock flag is set or cleared each time,
    // so relinking to an uplink without MLOCK clears a flag that an earlier link set.
    void uplink_capabs_read() override
    {
        link_caps& caps = mutable_link_capabilities();
        if (ts6::uplink_has_capab("MLOCK"))
            caps.features |= FEATURE_SERVER_MODE_LOCK;
        else
            caps.features &= ~FEATURE_SERVER_MODE_LOCK;
    }
};

} // namespace

// One module object, created on first use and handed out by reference.
protocol_module& hybrid_module()
{
    static hybrid_protocol module;
    return module;
}
