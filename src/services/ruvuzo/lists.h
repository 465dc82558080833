// The operator service's lists that act by themselves, beyond trusts and
// gags: alerts (alerts.cpp), bad words and exempt channels (badwords.cpp),
// channel activity warnings (chanwarn.cpp); also jupes (jupe.cpp), the
// ACCESS command (cmd_access.cpp) and the highest user count kept in the
// database (cmd_stats.cpp). Their database sections are rows of the
// table in ruvuzo_db.cpp.
#pragma once

#include <cstddef>
#include <string_view>

struct modcmd_module;
struct record_entry;
class saxdb_context;

// Registers the network hooks of the lists (once per process; each does
// nothing while the lists are stopped) and the commands. The hooks run
// before the clone and flood checks, which are registered later.
void ruvuzo_lists_start(modcmd_module* module);
// Forgets every alert, bad word, exemption and warning.
void ruvuzo_lists_stop();

void ruvuzo_register_alert_commands(modcmd_module* module);
void ruvuzo_register_badword_commands(modcmd_module* module);
void ruvuzo_register_chanwarn_commands(modcmd_module* module);
void ruvuzo_register_jupe_commands(modcmd_module* module);
void ruvuzo_register_access_commands(modcmd_module* module);

// Hook parts (called in order by lists.cpp's hooks). Non-zero: the user
// is gone or the join refused.
struct irc_user;
struct irc_channel;
struct chan_member;
int alerts_check_new_user(irc_user* user);
int alerts_check_nick(irc_user* user);
int alerts_check_join(chan_member* member);
int badwords_check_join(chan_member* member);
void badwords_new_channel(irc_channel* channel);
void badwords_channel_deleted(irc_channel* channel);
// Whether a channel of this name is, or would be, a bad-word channel.
bool badwords_name_is_illegal(std::string_view name);
void chanwarn_new_channel(irc_channel* channel);

void alerts_clear();
void badwords_clear();
void chanwarn_clear();
std::size_t count_alerts();
std::size_t count_bad_words();
std::size_t count_exempt_channels();
std::size_t count_chanwarns();

// Database sections.
void alerts_db_read(const record_entry& section);
void alerts_db_write(saxdb_context& ctx);
void badwords_db_read(const record_entry& section);
void badwords_db_write(saxdb_context& ctx);
void exempt_db_read(const record_entry& section);
void exempt_db_write(saxdb_context& ctx);
void chanwarn_db_read(const record_entry& section);
void chanwarn_db_write(saxdb_context& ctx);
void max_clients_db_read(const record_entry& section);
void max_clients_db_write(saxdb_context& ctx);
