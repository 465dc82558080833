// Moving a network's data from another services package: readers for the
// flat-file databases of the two packages most networks run (KIND "atheme":
// its "services.db"; KIND "anope": its "anope.db"), a neutral record of
// what they hold, and the writer of vorn's own databases (NickServ,
// ChanServ, gline, Global) through the crash-safe file writer. Run by
// "vorn -c FILE --import KIND PATH [--force]".
//
// The readers take any bytes: a truncated or garbled file gives an error or
// skipped records, never a crash; every text is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct import_account {
    std::string name;
    std::string password;          // the stored form, as the package wrote it
    std::string email;
    std::string last_quit_host;
    std::time_t registered = 0;
    std::time_t lastseen = 0;
    std::vector<std::string> nicks;
    std::vector<std::string> certfps;   // normal form, each held by one account
    bool suspended = false;
    bool noexpire = false;
    bool privmsg = false;
    unsigned ruvuzo_level = 0;
};

struct import_access {
    std::string account;
    unsigned level = 0;
    std::time_t seen = 0;
};

struct import_ban {
    std::string mask, owner, reason;
    std::time_t set = 0;
    std::time_t expires = 0;   // 0: never
};

struct import_channel {
    std::string name, registrar, topic, greeting, modes;
    std::time_t registered = 0;
    std::time_t visited = 0;
    bool nodelete = false;
    std::vector<import_access> users;
    std::vector<import_ban> bans;
    bool suspended = false;
    std::string suspender, suspend_reason;
    std::time_t suspend_issued = 0, suspend_expires = 0;
};

struct import_gline {
    std::string target, issuer, reason;
    std::time_t issued = 0, expires = 0;
};

struct import_news {
    std::string from, text;
    std::time_t posted = 0;
};

// What was left out, by kind: how many, and the first few names.
struct import_skips {
    struct kind {
        std::size_t count = 0;
        std::vector<std::string> first;
    };
    std::map<std::string, kind> kinds;
    static constexpr std::size_t SHOWN = 3;
    void add(const std::string& what, std::string_view name);
};

struct import_data {
    std::vector<import_account> accounts;
    std::vector<import_channel> channels;
    std::vector<import_gline> glines;
    std::vector<import_news> news;
    import_skips skipped;
    std::set<std::string> certfps_taken;
    std::size_t nicks() const;
    std::size_t certfps() const;
    std::size_t access_entries() const;
    std::size_t bans() const;
};

struct import_options {
    // Operator class (or type) name, folded to lower case -> operator level.
    std::map<std::string, unsigned> oper_levels;
    // The moment of the import: suspensions and bans that ended before it
    // are left out.
    std::time_t now = 0;
    // A permanent network ban becomes a G-line of this length.
    std::time_t permanent_gline = 10 * 365 * 86400;
    // Called now and then while reading with the bytes read and the total.
    std::function<void(std::size_t done, std::size_t total)> progress;
};

// What a reader reads: a whole text, or an open file read block by block
// (size: its length if known, for the progress line).
struct import_input {
    import_input(std::string_view t) : text(t) {}
    import_input(const std::string& t) : text(t) {}
    import_input(const char* t) : text(t) {}
    import_input(int file, std::size_t length) : fd(file), size(length) {}
    std::string_view text;
    int fd = -1;
    std::size_t size = 0;
};

// The readers. False (with a one-line reason) when the text is not a
// database of that kind at all; true otherwise, with what could be read in
// out and every record that could not be taken in out.skipped.
bool import_read_atheme(const import_input& input, const import_options& options, import_data& out, std::string& error);
bool import_read_anope(const import_input& input, const import_options& options, import_data& out, std::string& error);

// Channel access levels from the other packages' access forms (the tables
// of the documentation). 0: no counterpart.
unsigned import_level_from_flags(std::string_view flags);
unsigned import_level_from_anope_level(long level);
unsigned import_level_from_xop(std::string_view xop);

// Shared checks and clean-ups of the readers.
// Cuts a text at its first control byte (other than the formatting codes
// 2, 3, 15, 22, 29, 31) and to at most limit bytes.
std::string import_clean_text(std::string_view text, std::size_t limit);
// Account and nick names: 1 to 30 bytes; none of the bytes up to space,
// DEL, "*", "?", "!", "@", ",", ":", '"' or "\"; not starting with "#",
// "$", "-" or a digit.
bool import_valid_name(std::string_view name);
bool import_valid_channel(std::string_view name);
// Adds a certificate fingerprint to an account: refused (and reported)
// when it is no fingerprint, another account holds it, or the account has
// as many as it may hold.
void import_add_certfp(import_data& out, import_account& account, std::string_view text);

// Writes vorn's databases from the data: files named by the configuration
// ("dbs/<name>/filename", default "<name>.db" in lower case). Fails when
// one of them is configured into the combined "mondo" file. Each file
// replaces the old one only when complete.
struct import_targets {
    std::string nickserv, chanserv, gline, global;
};
bool import_targets_from_config(import_targets& out, std::string& error);
bool import_write(const import_data& data, const import_targets& targets, std::string& error);
// The writers of the four databases, one file each (0: written).
class saxdb_context;
int import_write_accounts(saxdb_context& ctx, const import_data& data);
int import_write_channels(saxdb_context& ctx, const import_data& data);
int import_write_glines(saxdb_context& ctx, const import_data& data);
int import_write_news(saxdb_context& ctx, const import_data& data);

// The command line's --import: reads PATH as KIND, refuses to overwrite
// existing databases unless force, writes, and prints the summary to
// standard output. Returns the process exit status.
int import_run(std::string_view kind, const std::string& path, bool force);
