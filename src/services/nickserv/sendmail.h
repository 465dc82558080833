// Outgoing mail: one child process per mail runs the configured mailer
// program (section "mail") with the sender and recipient as arguments and
// the mail, in format=flowed plain text, on its standard input; the daemon
// never waits for it. Also the prohibited e-mail addresses (exact addresses
// and glob masks, the "sendmail" database) with their operator commands
// (module "sendmail"), and the check that keeps unsafe addresses away from
// the mailer's command line and headers.
#pragma once

#include <string>
#include <string_view>

struct irc_user;
struct account;

// Start-up: the prohibition tables, the "sendmail" database (read at once),
// the command module "sendmail", its message table and clean-up routine.
void sendmail_init();

// Mails the account at its address. sender is the bot named in the From
// header; first selects the "_first" body prefix and suffix. Failures are
// only logged.
void sendmail(irc_user* sender, const account* acct, std::string_view subject, std::string_view body, bool first);
// The same to another address of the account (an e-mail change's new one).
void sendmail_to(irc_user* sender, const account* acct, std::string_view address, std::string_view subject,
                 std::string_view body, bool first);

// The reason a prohibition gives for the address, or nullptr when it may
// be used: exact addresses first, then the masks in key order.
const std::string* email_prohibited(std::string_view address);

// Whether an address may be given to the mailer: it contains "@", does not
// start with "-", and has no white space, control character, quote or
// angle bracket (nothing can pass as an option or end a header).
bool email_address_is_valid(std::string_view address);

// The body writer: the text as format=flowed lines of at most 79
// characters, each ended by a line feed, appended to out.
void mail_write_body(std::string& out, std::string_view text);

// Everything the mailer reads: header lines, an empty line and the body
// with the configured prefix and suffix, from the "mail" settings now.
std::string mail_compose(std::string_view sender_nick, std::string_view account_name, std::string_view address,
                         std::string_view subject, std::string_view body, bool first);

// Releases the tables (exit routine; also for tests).
void sendmail_cleanup();
