// Client certificate fingerprints of accounts, and logins without a
// password: the fingerprints an account holds (in the normal form of
// normal_certfp, each held by one account at most), the fingerprints the
// server reported for users, the CERT and OCERT commands, the login of a
// user whose reported fingerprint an account holds, and the logins the
// uplink relays for clients that are still connecting (PLAIN and EXTERNAL).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct account;
struct irc_user;
struct modcmd_module;

// The most fingerprints one account may hold.
constexpr std::size_t CERTFPS_PER_ACCOUNT = 10;

// The account's fingerprints, oldest first (empty when it has none).
const std::vector<std::string>& account_certfps(const account* acct);
// The account holding a fingerprint (any text normal_certfp accepts), or
// nullptr.
account* account_by_certfp(std::string_view fingerprint);

enum class certfp_add { added, invalid, already, taken, full };
// Adds a fingerprint to the account (turned into its normal form first).
certfp_add add_account_certfp(account* acct, std::string_view fingerprint);
// Removes one; false when the account does not hold it.
bool remove_account_certfp(account* acct, std::string_view fingerprint);
// Forgets every fingerprint of the account (it is being deleted or
// replaced).
void drop_account_certfps(const account* acct);
// Moves from's fingerprints to into (a merge), past the cap if need be.
void move_account_certfps(account* into, const account* from);
void clear_certfps();

// The fingerprint the server reported for the user, or empty.
std::string_view user_certfp(const irc_user* user);
void forget_user_certfp(const irc_user* user);

// The certificate handler: remembers the fingerprint for CERT ADD and
// logs the user in, as AUTH would, when an account holds it (unless the
// user is logged in or stamped already, or the account is suspended or at
// its login limit).
void nickserv_certificate_reported(irc_user* user, std::string_view fingerprint);

// CERT and OCERT.
void nickserv_register_cert_commands(modcmd_module* module);

// The certificate and SASL handlers of the network layer, and their end.
void nickserv_login_handlers_init();
void nickserv_login_handlers_cleanup();

// Limits of the logins relayed for connecting clients.
constexpr std::size_t SASL_MAX_SESSIONS = 1000;     // open at once, network-wide
constexpr std::size_t SASL_MAX_BUFFER = 1600;       // base64 text one exchange may send
constexpr std::size_t SASL_CHUNK = 400;             // the length of a full chunk
constexpr std::time_t SASL_SESSION_TIMEOUT = 60;    // seconds from the start
constexpr std::size_t SASL_MAX_GUESSERS = 100000;   // addresses with a guessing record

// Open exchanges (tests).
std::size_t nickserv_sasl_sessions();
// Ends the exchanges older than the timeout and forgets guessing records
// that have drained (what the timed sweep does).
void nickserv_sasl_sweep();
