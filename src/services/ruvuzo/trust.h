// Trusted hosts: per-address allowances of clients that replace
// "untrusted_max", keyed by the canonical text of a complete IP address,
// expiring by timed events, managed with ADDTRUST, DELTRUST, EDITTRUST and
// STATS TRUSTED, and kept in the "trusted" section of the "RuVuzo"
// database.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

class record_stream;
class saxdb_context;
struct modcmd_module;

struct trusted_host {
    std::string address;   // canonical address text (the key)
    unsigned long limit = 0;   // 0: no limit
    std::string issuer;    // empty: unknown
    std::string reason;    // empty: unknown
    std::time_t issued = 0;    // 0: unknown
    std::time_t expires = 0;   // 0: never
};

// The canonical text of a complete address (the whole text parsed, no
// prefix), or empty when the text is not one.
std::string trust_address_key(std::string_view text);

// Adds the record (replacing one of the same address) and schedules its
// expiry when expires is non-zero. The address must be a canonical key.
trusted_host* add_trusted_host(std::string_view address, unsigned long limit, std::string_view issuer,
                               std::time_t issued, std::time_t expires, std::string_view reason);
trusted_host* find_trusted_host(std::string_view address);
bool remove_trusted_host(std::string_view address);
std::size_t count_trusted_hosts();
// Every record in address order.
std::vector<const trusted_host*> trusted_host_list();
// Drops every record and its timed event.
void trust_cleanup();

void ruvuzo_register_trust_commands(modcmd_module* module);

// The "trusted" section of the "RuVuzo" database.
void trust_db_read(record_stream& in);
void trust_db_write(saxdb_context& ctx);
