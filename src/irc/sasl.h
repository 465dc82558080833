// Client logins relayed by the uplink (IRCv3 SASL): the message record a
// protocol module hands in, the relay through which the services answer, the
// list of mechanisms the services offer, and certificate fingerprints the
// server reports for its users. The protocol modules fill the relay; the
// account service registers the handlers. Nothing here speaks a protocol word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct irc_user;

// One SASL message from the network to the services.
struct sasl_message {
    // The server's id for the connecting client (a UID on the protocols that
    // have them). The client is usually not yet introduced to the network.
    std::string client;
    // The server the client is connected to (its id or name, as the module
    // needs it to address the answer).
    std::string server;
    // 'H' host information (data: host, address[, "P" plain / "S" secure]),
    // 'S' start (data: mechanism[, certificate fingerprint]),
    // 'C' client data (data: one chunk of base64, "+" for an empty one),
    // 'D' done (data: "A" when the client aborted).
    char type = 0;
    std::vector<std::string> data;
};

// What the services answer with. A protocol module that relays SASL derives
// from this and installs itself with set_sasl_relay while it is the link's
// protocol; every call writes the line(s) at once.
class sasl_relay {
public:
    virtual ~sasl_relay() = default;
    // Data for the client ('C'): one chunk of base64, "+" for an empty one.
    virtual void sasl_data(std::string_view server, std::string_view client, std::string_view chunk) = 0;
    // The end of the exchange ('D'): success (S) or failure (F).
    virtual void sasl_done(std::string_view server, std::string_view client, bool success) = 0;
    // The mechanisms the services serve ('M'), after an unknown one.
    virtual void sasl_mechanisms(std::string_view server, std::string_view client, std::string_view list) = 0;
    // Logs the client in to `account` before its registration completes;
    // sent before sasl_done(..., true).
    virtual void sasl_login(std::string_view server, std::string_view client, std::string_view account) = 0;
};

// The relay of the current link's protocol, or nullptr when it has none (a
// SASL message then is not answered and is logged).
void set_sasl_relay(sasl_relay* relay);
sasl_relay* current_sasl_relay();

// The services' handler of SASL messages; nullptr removes it.
using sasl_handler = void (*)(const sasl_message& message);
void set_sasl_handler(sasl_handler fn);
// Called by a protocol module for every SASL message addressed to the
// services. Without a handler the exchange fails at once (when a relay exists).
void sasl_deliver(const sasl_message& message);

// The mechanisms the services serve, comma separated ("PLAIN,EXTERNAL"), or
// empty. A protocol module that advertises them reads this at its burst.
void set_sasl_mechanisms(std::string list);
const std::string& sasl_mechanisms();

// Certificate fingerprints: a protocol module reports the fingerprint the
// server gives for a user (lower-case hex, no separators; any other text is
// turned into that form or dropped). The account service logs the user in
// when an account holds it.
using certfp_handler = void (*)(irc_user* user, std::string_view fingerprint);
void set_certfp_handler(certfp_handler fn);
void report_certfp(irc_user* user, std::string_view fingerprint);
// The normal form of a fingerprint as above, or empty when the text is not
// one (hex digits with optional ':' separators, 20 to 64 bytes).
std::string normal_certfp(std::string_view text);

