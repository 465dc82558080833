// Replies of the service bots: per-module message tables (key -> default
// English text), languages loaded from the "languages" directory with their
// parent chains and "strings.db" overrides, the typed positional printf
// formatter, the dollar formatting codes, line breaking to the reader's
// screen width, aligned tables (table_send) and interval texts in words.
//
// Every text a bot sends is named by a key:
//
//     message_user(user, bot, "MSG_NICK_UNKNOWN", {nick});
//
// The arguments are a typed list, so a text's conversions ("%s", "%2$.*6$s",
// "%li", ...) are checked against what was actually passed: a mismatch is
// logged and printed harmlessly, it never reads memory.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dict.h"

struct irc_user;
struct account;
struct help_file;

// ---------------------------------------------------------------------------
// Typed printf arguments

class msg_arg {
public:
    enum class kind : std::uint8_t { signed_int, unsigned_int, floating, text };

    template <std::signed_integral T>
    msg_arg(T v) : kind_(kind::signed_int), i_(static_cast<long long>(v)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    msg_arg(T v) : kind_(kind::unsigned_int), u_(static_cast<unsigned long long>(v)) {}
    msg_arg(double v) : kind_(kind::floating), d_(v) {}
    msg_arg(const char* s) : kind_(kind::text), s_(s ? std::string_view(s) : std::string_view("(null)")) {}
    msg_arg(std::string_view s) : kind_(kind::text), s_(s) {}
    msg_arg(const std::string& s) : kind_(kind::text), s_(s) {}
    // Booleans and other pointers are not printable arguments.
    msg_arg(bool) = delete;
    msg_arg(std::nullptr_t) = delete;

    kind type() const { return kind_; }
    long long as_signed() const { return kind_ == kind::unsigned_int ? static_cast<long long>(u_) : i_; }
    unsigned long long as_unsigned() const { return kind_ == kind::signed_int ? static_cast<unsigned long long>(i_) : u_; }
    double as_double() const { return d_; }
    std::string_view as_text() const { return s_; }
    bool is_integer() const { return kind_ == kind::signed_int || kind_ == kind::unsigned_int; }

private:
    kind kind_;
    union {
        long long i_ = 0;
        unsigned long long u_;
        double d_;
    };
    std::string_view s_;
};

// A view of the arguments of one call: a braced list at the call site, or a
// span of msg_arg built at run time.
class msg_args {
public:
    msg_args() = default;
    // The braced list lives until the end of the full expression of the
    // call, which is as long as a msg_args parameter is used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    msg_args(std::initializer_list<msg_arg> list) : data_(list.begin()), size_(list.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    msg_args(std::span<const msg_arg> s) : data_(s.data()), size_(s.size()) {}
    msg_args(const std::vector<msg_arg>& v) : data_(v.data()), size_(v.size()) {}
    std::size_t size() const { return size_; }
    const msg_arg& operator[](std::size_t i) const { return data_[i]; }
    const msg_arg* begin() const { return data_; }
    const msg_arg* end() const { return data_ + size_; }

private:
    const msg_arg* data_ = nullptr;
    std::size_t size_ = 0;
};

// Highest argument position a format may name ("%64$s").
constexpr int MSG_FORMAT_MAX_ARGS = 64;
// Longest output msg_format produces; further text is dropped (and
// reported as an error).
constexpr std::size_t MSG_FORMAT_MAX = 1 << 20;
// Largest field width or precision honoured; larger ones are reduced.
constexpr int MSG_FORMAT_MAX_FIELD = 1024;

// Appends `format` printed with `args` to `out`. Conversions: d i u x X o c
// (integers), e E f F g G (floating point; integers are accepted), s
// (text), "%%"; flags "-+ #0", widths and precisions ("*", "*N$"), length
// modifiers (accepted and ignored: the arguments carry their own types),
// and positions "%N$". Returns true when every conversion found an argument
// of its kind; otherwise returns false with a description in *error: a
// missing argument prints nothing, an argument of another kind is printed
// in its own form, an unknown conversion is copied literally.
bool msg_format(std::string& out, std::string_view format, msg_args args, std::string* error = nullptr);

// The argument signature of a format: one character per argument position
// ('i' integer, 'f' floating point, 's' text, '-' not used), so that two
// texts that consume the same arguments have equal signatures. Returns
// false (with *error) for a format that msg_format would reject whatever
// the arguments: unknown conversions, positions out of range, one position
// used with two kinds, "%n".
bool msg_format_signature(std::string_view format, std::string& signature, std::string* error = nullptr);

// ---------------------------------------------------------------------------
// Message tables and languages

struct message_entry {
    const char* key;
    const char* text;
};

// Adds every (key, default text) pair to the default language, up to the
// end of the table or the first entry whose key is null. A key registered
// again takes the later text.
void register_message_table(std::span<const message_entry> table);

// Registers the common "MSG_" table (idempotent). Start-up calls it.
void messages_init();

struct language {
    language();
    ~language();
    language(const language&) = delete;
    language& operator=(const language&) = delete;

    std::string name;
    language* parent = nullptr;             // none only for the default language
    dict<std::string> messages;             // key -> text
    dict<std::shared_ptr<help_file>> help_files;  // file name -> help file
};

// The language named "C", holding every registered default text. Created
// on first use.
language* default_language();

// Every known language by name (the default one included).
dict<std::unique_ptr<language>>& all_languages();

// The language of exactly that name; else, for a name with '_', the one
// named by the part before the first '_'; else the default language.
language* language_lookup(std::string_view name);

// Text of `key` in `lang` (nullptr: the default language) or the nearest
// parent that has it; nullptr (after logging at error) when no language in
// the chain has it.
const std::string* language_message(const language* lang, std::string_view key);
// The same, without the error log for an unknown key.
const std::string* language_message_quiet(const language* lang, std::string_view key);

// Start-up, once, before the bots exist: registers the help-file messages
// and finds the language directories under `dir`.
void languages_discover(const std::string& dir = "languages");
// Start-up, once, after every module registered its messages and help
// files: reads each language's "parent", "strings.db" and help files.
// A translated text whose conversions differ from the default text's is
// logged at warning, counted as missing and not used.
void languages_load();
// Frees every language (exit routine; also used by tests).
void languages_cleanup();

// ---------------------------------------------------------------------------
// What this layer reads from an account. Until the account service installs
// its provider every user is treated as having no account.

struct message_account_info {
    std::string name;              // for "$H"
    const language* lang = nullptr;  // nullptr: the default language
    unsigned screen_width = 0;     // 0: not set
    unsigned table_width = 0;      // 0: not set
    bool privmsg = false;          // reply by PRIVMSG
    bool color = true;             // send formatting codes
};

struct message_account_provider {
    // Fills `out` for a non-null account (the irc_user's account); false
    // when it cannot, which counts as no account.
    bool (*describe)(const account* acct, message_account_info& out) = nullptr;
};

void messages_set_account_provider(const message_account_provider& provider);
// Fills `out` for an account through the provider; false for nullptr or
// without a provider.
bool message_describe_account(const account* acct, message_account_info& out);

// ---------------------------------------------------------------------------
// Sending

enum : int {
    MSGT_PRIVMSG = 0x01,    // PRIVMSG instead of NOTICE
    MSGT_LITERAL = 0x04,    // the format is the text itself, not a key
    MSGT_MULTILINE = 0x08,  // send every line, wrapped to the screen width
    MSGT_VERBATIM = 0x10,   // never a format: only "%%" becomes "%" (help texts)
};

enum : std::uint8_t {
    TBL_REPEAT_HEADER = 0x01,
    TBL_RIGHT_ALIGN = 0x02,
    TBL_MULTI_ROW = 0x04,
    TBL_KEEP_CONTENTS = 0x08,  // accepted for compatibility; cells are values
    TBL_NO_HEADER = 0x10,
};

struct output_table {
    std::uint8_t width = 0;   // columns
    std::uint8_t flags = 0;
    // Rows of cells (row 0 is the header unless TBL_NO_HEADER). Missing
    // cells count as empty. At most 65535 rows are sent.
    std::vector<std::vector<std::string>> contents;
};

enum : int { EXP_STRING = 0, EXP_TABLE = 1 };

struct expansion_result {
    int type = EXP_STRING;
    std::string text;     // EXP_STRING
    output_table table;   // EXP_TABLE
};

// Answers an expansion code "${name}" / "$(name)".
using expand_func = void (*)(std::string_view name, expansion_result& out);

// How a named code module's help expansion is found ("${module:arg}"): the
// command framework installs a lookup returning the module's function or
// nullptr.
void messages_set_module_expander_lookup(expand_func (*lookup)(std::string_view module));

// Nicks of the service bots for "$C", "$N", "$O" and "$G" (code is that
// letter); an empty nick restores the default name.
void messages_set_service_nick(char code, std::string nick);
// A bot of this server changed nick: each of those codes that showed the
// old nick shows the new one.
void messages_service_renamed(std::string_view old_nick, std::string_view new_nick);

// Line sender of table_send: (source nick, target, text).
using table_sender = void (*)(std::string_view from, std::string_view target, std::string_view text);

// Formatting context of the message being sent, for expansion functions.
extern irc_user* reply_target_user;
extern irc_user* reply_source_bot;

// Users that replies may go to besides those on IRC (detached users, found
// by nick); nullptr: none.
void messages_set_detached_lookup(irc_user* (*lookup)(std::string_view nick));

// The reply call of every service: the text of `key` in dest's language.
// A service bot as dest gets nothing (returns 0). Returns the number of
// characters sent.
int message_user(irc_user* dest, irc_user* src, std::string_view key, msg_args args = {});
int message_user_type(int type, irc_user* dest, irc_user* src, std::string_view key, msg_args args = {});
// To a nick, channel or "$mask" target, without an account.
int message_target(int type, std::string_view target, irc_user* src, std::string_view key, msg_args args = {});
// A help text: literal, multi-line, wrapped, with `expand` for expansions.
int message_user_help(irc_user* dest, irc_user* src, expand_func expand, std::string_view text);
int vsend_message(std::string_view target, irc_user* src, const account* acct, int type, expand_func expand,
                  std::string_view format, msg_args args);

// Sends a table in aligned columns. width 0 and sender nullptr choose the
// defaults (the reader's table width; NOTICE or PRIVMSG as for messages).
void table_send(irc_user* src, std::string_view target, unsigned width, table_sender sender, const output_table& table);

// "1 day and 1 hour": at most two units, words from the language (nullptr:
// the default) or the account's language.
std::string format_interval_in(std::int64_t seconds, const language* lang);
std::string format_interval(std::int64_t seconds, const account* acct = nullptr);

// Limits of the line breaker: the longest line sent (after codes), and so
// the largest screen width honoured.
constexpr std::size_t MESSAGE_LINE_MAX = 450;
