#include "irc/sasl.h"

#include <cctype>

namespace {

sasl_relay* relay_ = nullptr;
sasl_handler handler_ = nullptr;
certfp_handler certfp_handler_ = nullptr;
std::string mechanisms_;

}  // namespace

void set_sasl_relay(sasl_relay* relay) { relay_ = relay; }
sasl_relay* current_sasl_relay() { return relay_; }

void set_sasl_handler(sasl_handler fn) { handler_ = fn; }

void sasl_deliver(const sasl_message& message)
{
    if (handler_) {
        handler_(message);
        return;
    }
    // Nobody serves logins: end the client's wait at once rather than let
    // its server time the exchange out. A client's own abort needs no answer.
    if (relay_ && message.type != 'D')
        relay_->sasl_done(message.server, message.client, false);
}

void set_sasl_mechanisms(std::string list) { mechanisms_ = std::move(list); }
const std::string& sasl_mechanisms() { return mechanisms_; }


void set_certfp_handler(certfp_handler fn) { certfp_handler_ = fn; }

void report_certfp(irc_user* user, std::string_view fingerprint)
{
    if (!user || !certfp_handler_)
        return;
    std::string fp = normal_certfp(fingerprint);
    if (!fp.empty())
        certfp_handler_(user, fp);
}

std::string normal_certfp(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // 20 bytes (SHA-1) up to 64 bytes (SHA-512), whole bytes only.
    if (out.size() < 40 || out.size() > 128 || out.size() % 2)
        return {};
    return out;
}
