// The announcement service (Global), as seen from inside its folder: the
// message records and their list, the target keywords, delivery to users,
// channels and staff, expiry, the "Global" database and the command
// families. Other services reach it only through framework/global_notice.h;
// start-up calls global_init.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "framework/global_notice.h"
#include "storage/record_db.h"

struct irc_user;
struct log_type;
struct modcmd_module;
class saxdb_context;

extern log_type* GLOBAL_LOG;
// "announcements_default": whether users without an account, and accounts
// without their own choice, receive announcements.
extern bool global_announcements_default;

struct global_message {
    unsigned long id = 0;
    unsigned flags = 0;
    std::int64_t posted = 0;
    std::string posted_text;     // empty for immediate notices
    std::int64_t duration = 0;   // seconds; 0: never expires
    std::string from;
    std::string text;

    // When the message expires (posted + duration, saturating); only
    // meaningful with a duration.
    std::int64_t expires() const;
};

// ---------------------------------------------------------------------------
// Targets

// The bits of a target keyword ("all", "users", "helpers", "opers",
// "staff", "privileged", "channels", "announcement", "announce"; case
// ignored), or nothing for an unknown word.
std::optional<unsigned> global_target_bits(std::string_view word);
// The name shown for a message's target.
const char* global_target_name(unsigned flags);

// ---------------------------------------------------------------------------
// Messages

// The stored messages, newest first.
std::list<global_message>& global_messages();
// Creates a stored message with the next id at the head of the list; with
// a duration it is removed at posted + duration (at once when that has
// passed). Returns the message.
global_message* global_add(unsigned flags, std::int64_t posted, std::int64_t duration, std::string_view from,
                           std::string_view text);
// Cancels its removal and frees it.
void global_remove(global_message* message);
global_message* global_find(unsigned long id);
// Frees every message (clean-up and tests); the id counter starts again.
void global_clear();
// A message that is not stored (immediate notices, global_notice): takes
// an id from the same counter.
global_message global_make(unsigned flags, std::string_view from, std::string_view text);

// Sends the header (unless sourceless) and the text to one target (a nick,
// channel or "$mask").
void global_deliver(std::string_view target, const global_message& message);
// Delivers the message to every class in its flags.
void global_send(const global_message& message);
// Whether the user accepts announcements.
bool global_accepts_announcements(const irc_user* user);
// Whether the user is authenticated to a helper account.
bool global_user_is_helper(const irc_user* user);
// Delivers every stored message that has one of the bits to the user, in
// list order; returns how many.
unsigned global_deliver_matching(irc_user* user, unsigned bits);

// The service's bot, or nullptr.
irc_user* global_bot();

// ---------------------------------------------------------------------------
// Database

int global_db_read(record_stream& in);
int global_db_write(saxdb_context& ctx);

// ---------------------------------------------------------------------------
// Commands and start-up

void global_register_commands(modcmd_module* module);   // LIST, MESSAGE, MESSAGES, NOTICE, REMOVE

// Starts the service: log type, settings, module and commands, the bot
// (when a nick is given), hooks, the database, global_notice and the staff
// notice, the message table.
void global_init(const std::string* nick);
void global_cleanup();
