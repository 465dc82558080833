// The TS6 family (ircd-hybrid, and the ratbox line with its descendants):
// what its servers agree on. Users are named by UID (SID + 6) and servers
// by SID; the link opens with PASS (TS 6 and the SID), CAPAB, a
// five-argument SERVER and SVINFO; channels travel as SJOIN with the older
// timestamp winning, then BMASK for their lists and TMODE for changes.
// A member of the family is a small module on top of ts6::module_base: its
// name, capability words, mode letters, introduction line and the lines
// for logins, locks and network bans, plus its own command rows.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "irc/protocol_module.h"

struct irc_channel;
struct irc_server;
struct irc_user;

namespace ts6 {

// A user as lines name it: its UID, or the nick when it has none.
std::string uid_of(const irc_user* user);
// The source of a line for one of our users, or our SID for none.
std::string user_source(const irc_user* user);
// A message source given by nick (or our server's name), and a target
// (channels and masks stay as they are).
std::string source_ref(std::string_view name);
std::string target_ref(std::string_view target);
// The uplink server (nullptr before its SERVER line).
irc_server* uplink_server();
// The user's address as introductions carry it ("0" for none).
std::string ip_text(const irc_user* user);
// The member status symbols ("@", "@+") of a membership.
std::string member_symbols(const chan_member* member);

// Whether the uplink's CAPAB offered the word.
bool uplink_has_capab(std::string_view word);

// The rows every member of the family shares.
std::span<const command_row> command_rows();

// ENCAP lines are dispatched by their inner command through these rows
// (their argv starts at the inner command); unknown ones are ignored.
void set_encap_rows(std::span<const command_row> rows);

class module_base : public protocol_module {
public:
    bool ready() const override;
    std::string user_ref(const irc_user* user) const override { return uid_of(user); }
    std::string_view server_ref(const irc_server* server) const override;

    void handshake(std::string_view password) override;
    void burst() override;
    void ping() override;
    intent_result squit(const irc_server* server, std::string_view reason) override;
    intent_result introduce_server(const irc_server* server) override;

    intent_result quit(const irc_user* user, std::string_view reason) override;
    intent_result kill(const irc_user* killer, const irc_user* victim, std::string_view reason) override;
    intent_result nick_change(const irc_user* user, std::string_view old_nick) override;

    intent_result join(const chan_member* member, bool lone) override;
    intent_result part(const irc_user* user, std::string_view channel, std::string_view reason) override;
    intent_result kick(const irc_user* kicker, const irc_user* victim, const irc_channel* channel,
                       std::string_view reason) override;
    intent_result invite(const irc_user* source, const irc_user* target, const irc_channel* channel) override;
    intent_result channel_mode(const irc_user* source, const irc_channel* channel, std::string_view modes) override;
    intent_result topic(const irc_user* source, const irc_channel* channel) override;
    intent_result topic_query(const irc_user*, std::string_view) override { return intent_result::unsupported; }

    intent_result privmsg(std::string_view source, std::string_view target, std::string_view text) override;
    intent_result notice(std::string_view source, std::string_view target, std::string_view text) override;
    intent_result numeric(std::string_view target, int number, std::string_view text) override;
    intent_result stats_query(const irc_user* source, char letter, const irc_server* server) override;
    intent_result operator_raw(std::string_view text) override;

    // The burst of this link has been sent (it goes once, when the
    // uplink's SVINFO is accepted).
    bool burst_sent() const { return burst_sent_; }
    // Runs uplink_capabs_read (the uplink's SERVER line was accepted).
    void uplink_capabs_read_hook();

protected:
    // The CAPAB words this module offers.
    virtual std::string_view capab_words() const = 0;
    // Called when the uplink's CAPAB and SERVER have been read: the module
    // turns the capability words into features.
    virtual void uplink_capabs_read() {}
    // The channel's lists (other than its modes) after a lone join or in
    // the burst.
    void send_lists(const irc_channel* channel);

private:
    bool burst_sent_ = false;
};

} // namespace ts6
