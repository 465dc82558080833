// The Bahamut-family protocol (TS3): the intents spelled by the senders of
// senders.cpp and the handshake and burst of link.cpp, the command table of
// parser.cpp, and a fixed capability record (these servers send no mode
// list of their own).
#include <vector>

#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_internal.h"
#include "irc/protocol_module.h"

namespace {

// A null user means the line goes out under this server's own name.
std::string_view nick_or_self(const irc_user* user)
{
    return user ? user->nick() : std::string_view(self_name());
}

class bahamut_protocol final : public protocol_module {
public:
    std::string_view name() const override { return "bahamut"; }

    // The capability record is the same for every link. The letters index the mode tables as
    // unsigned char. k always takes a parameter, while l takes one only when set. b is a list
    // mode, and o and v are member prefixes shown as @ and +. Every user mode is simple.
    void reset_caps(link_caps& caps) const override
    {
        caps.protocol = "bahamut";
        caps.version = 3;
        caps.ids = id_scheme::nicks;
        caps.topic_length = TOPIC_LEN;
        caps.features = FEATURE_FORCE_NICK | FEATURE_SERVER_BANS | FEATURE_REGISTERED_UMODE |
                        FEATURE_REGISTERED_CMODE;
        struct row {
            char letter;
            mode_meaning meaning;
            mode_kind kind;
            char prefix;
        };
        static constexpr row chan[] = {
            {'p', mode_meaning::private_channel, mode_kind::simple, 0},
            {'s', mode_meaning::secret, mode_kind::simple, 0},
            {'m', mode_meaning::moderated, mode_kind::simple, 0},
            {'t', mode_meaning::topic_limit, mode_kind::simple, 0},
            {'i', mode_meaning::invite_only, mode_kind::simple, 0},
            {'n', mode_meaning::no_external, mode_kind::simple, 0},
            {'k', mode_meaning::key, mode_kind::param, 0},
            {'l', mode_meaning::limit, mode_kind::param_when_set, 0},
            {'D', mode_meaning::delay_join, mode_kind::simple, 0},
            {'R', mode_meaning::registered_only, mode_kind::simple, 0},
            {'c', mode_meaning::no_colors, mode_kind::simple, 0},
            {'r', mode_meaning::registered, mode_kind::simple, 0},
            {'b', mode_meaning::ban, mode_kind::list, 0},
            {'o', mode_meaning::op, mode_kind::prefix, '@'},
            {'v', mode_meaning::voice, mode_kind::prefix, '+'},
        };
        for (const row& r : chan)
            caps.channel_modes[static_cast<unsigned char>(r.letter)] = {r.meaning, r.kind, r.prefix};
        struct urow {
            char letter;
            umode_meaning meaning;
        };
        static constexpr urow user[] = {
            {'o', umode_meaning::oper},     {'O', umode_meaning::local_oper},     {'i', umode_meaning::invisible},
            {'w', umode_meaning::wallops},  {'s', umode_meaning::server_notices}, {'d', umode_meaning::deaf},
            {'k', umode_meaning::service},  {'g', umode_meaning::global_notices}, {'h', umode_meaning::helper},
            {'r', umode_meaning::registered},
        };
        for (const urow& r : user)
            caps.user_modes[static_cast<unsigned char>(r.letter)] = {r.meaning, mode_kind::simple};
    }

    // The table is built once, on first call: the shared rows first, then the Bahamut rows. Being
    // static, the returned span stays valid.
    std::span<const command_row> commands() const override
    {
        static const std::vector<command_row> rows = [] {
            std::vector<command_row> all(shared_command_rows().begin(), shared_command_rows().end());
            all.insert(all.end(), bahamut_command_rows().begin(), bahamut_command_rows().end());
            return all;
        }();
        return rows;
    }

    // The id scheme is nicks, so users are referred to by nick and servers by name.
    std::string user_ref(const irc_user* user) const override { return std::string(user->nick()); }
    std::string_view server_ref(const irc_server* server) const override { return server->name; }

    void handshake(std::string_view password) override { emit_handshake(password); }
    void burst() override { emit_burst(); }
    void ping() override { emit_ping(); }

    intent_result squit(const irc_server* server, std::string_view reason) override
    {
        emit_squit_line(server->name, reason);
        return intent_result::sent;
    }

    intent_result introduce_server(const irc_server* server) override
    {
        emit_server(server->name, 1, server->description, false);
        return intent_result::sent;
    }

    intent_result introduce_user(const irc_user* user) override
    {
        // An address that is not IPv4 is sent as 0.
        std::uint32_t ipv4 = 0;
        if (user->address.is_ipv4()) {
            const auto& b = user->address.bytes;
            ipv4 = std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
        }
        // The hop count is the home server's hops plus one, so a user on a server with hops 1 is
        // sent with 2.
        emit_user_intro(user->nick(), user->server->hops + 1, user->timestamp, user_mode_letters(user),
                        user->ident(), user->host(), user->server->name, ipv4, user->description());
        return intent_result::sent;
    }

    intent_result quit(const irc_user* user, std::string_view reason) override
    {
        emit_quit(user->nick(), reason);
        return intent_result::sent;
    }

    intent_result kill(const irc_user* killer, const irc_user* victim, std::string_view reason) override
    {
        // With no killer, an empty nick is passed rather than this server's name.
        emit_kill(killer ? killer->nick() : std::string_view{}, victim->nick(), reason);
        return intent_result::sent;
    }

    intent_result nick_change(const irc_user* user, std::string_view old_nick) override
    {
        // The user's timestamp travels with the change, letting the other side settle nick
        // collisions.
        emit_nick_change(old_nick, user->nick(), user->timestamp);
        return intent_result::sent;
    }

    intent_result force_nick(const irc_user* source, const irc_user* target, std::string_view new_nick) override
    {
        emit_svsnick(nick_or_self(source), target->nick(), new_nick);
        return intent_result::sent;
    }

    // The account name goes unused. Only the stamp, as a decoded number, is sent, together with
    // whether the user has the registered mode.
    intent_result account_login(const irc_user* user, std::string_view, std::string_view stamp) override
    {
        emit_account_stamp(user->nick(), user->timestamp, user->modes & UMODE_REGISTERED,
                           static_cast<unsigned long>(base64_decode_number(stamp, 6)));
        return intent_result::sent;
    }

    // Logout and mode lock report unsupported, so callers know that no line was sent for them.
    intent_result account_logout(const irc_user*) override { return intent_result::unsupported; }

    intent_result registered_nick(const irc_user* user, bool on) override
    {
        emit_registered_mode(user->nick(), user->timestamp, on);
        return intent_result::sent;
    }

    intent_result join(const chan_member* member, bool) override
    {
        emit_member_join(member);
        return intent_result::sent;
    }

    intent_result part(const irc_user* user, std::string_view channel, std::string_view reason) override
    {
        emit_part(user->nick(), channel, reason);
        return intent_result::sent;
    }

    intent_result kick(const irc_user* kicker, const irc_user* victim, const irc_channel* channel,
                       std::string_view reason) override
    {
        emit_kick(nick_or_self(kicker), victim->nick(), channel->name, reason);
        return intent_result::sent;
    }

    intent_result invite(const irc_user* source, const irc_user* target, const irc_channel* channel) override
    {
        emit_invite(nick_or_self(source), target->nick(), channel->name);
        return intent_result::sent;
    }

    intent_result channel_mode(const irc_user* source, const irc_channel* channel, std::string_view modes) override
    {
        // The channel's timestamp goes with every mode line.
        emit_mode(nick_or_self(source), channel->name, channel->timestamp, modes);
        return intent_result::sent;
    }

    intent_result topic(const irc_user* source, const irc_channel* channel) override
    {
        emit_topic(nick_or_self(source), channel->name, channel->topic);
        return intent_result::sent;
    }

    intent_result topic_query(const irc_user* source, std::string_view channel) override
    {
        // Here a null source gives an empty nick, unlike the intents that use nick_or_self.
        emit_topic_query(source ? source->nick() : std::string_view{}, channel);
        return intent_result::sent;
    }

    intent_result mode_lock(const irc_channel*, std::string_view) override { return intent_result::unsupported; }

    intent_result privmsg(std::string_view source, std::string_view target, std::string_view text) override
    {
        emit_privmsg(source, target, text);
        return intent_result::sent;
    }

    intent_result notice(std::string_view source, std::string_view target, std::string_view text) override
    {
        emit_notice(source, target, text);
        return intent_result::sent;
    }

    intent_result numeric(std::string_view target, int number, std::string_view text) override
    {
        // %03d pads the numeric to three digits, so 5 becomes "005". The views are printed with
        // %.*s because they need not end in a NUL.
        emit_line(":%s %03d %.*s %.*s", self_name().c_str(), number, static_cast<int>(target.size()), target.data(),
                  static_cast<int>(text.size()), text.data());
        return intent_result::sent;
    }

    intent_result server_ban_add(const server_ban& ban) override
    {
        // The ban goes out as a G-line carrying its target, mask, issuer, issue and expiry times
        // and reason. Removal sends only the mask.
        emit_gline(ban.target, ban.mask, ban.issuer, ban.issued, ban.expires, ban.reason);
        return intent_result::sent;
    }

    intent_result server_ban_remove(std::string_view mask) override
    {
        emit_gline_removal(mask);
        return intent_result::sent;
    }

    intent_result stats_query(const irc_user* source, char letter, const irc_server* server) override
    {
        emit_stats(nick_or_self(source), letter, server->name);
        return intent_result::sent;
    }

    intent_result operator_raw(std::string_view text) override
    {
        emit_text(text);
        return intent_result::sent;
    }
};

} // namespace

// A single static instance serves every caller.
protocol_module& bahamut_module()
{
    static bahamut_protocol module;
    return module;
}
