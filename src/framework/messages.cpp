/*
 * Keeps the languages and their texts, turns a key and typed arguments into IRC lines, and sends
 * tables. A message passes through send_message, which resolves the target and the account, finds
 * the text through the account's language chain (language_message_quiet, backed by a small cache),
 * and formats it with msg_format, or only folds "%%" for verbatim help. line_breaker then splits
 * the result into lines of the account's width, expanding dollar codes and "${...}" expansions,
 * and may hand a table to table_send. All state lives in one message_state plus shared buffers,
 * and the `sending` flag refuses a second message while one is being built. merge_strings accepts
 * a translation only for a key the default language already holds, so default tables must be
 * registered before languages_load.
 */
#include "framework/messages.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/config.h"
#include "core/logging.h"
#include "framework/helpfile.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "storage/record_db.h"
#include "irc/protocol_module.h"

// Set by send_message and table_send just before output, so expansion functions and table output
// know who is being answered. The target is null for channels and masks.
irc_user* reply_target_user = nullptr;
irc_user* reply_source_bot = nullptr;

namespace {

// The single instance comes from state(), whose function-local static builds it on first use.
struct message_state {
    // Owns every language object; default_lang and each language's parent point into these
    // entries.
    dict<std::unique_ptr<language>> languages;
    language* default_lang = nullptr;
    std::string dir = "languages";
    message_account_provider provider;
    expand_func (*module_lookup)(std::string_view) = nullptr;
    // Indexed by service_slot; an empty entry makes $C, $N, $O or $G fall back to
    // service_defaults.
    std::string service_nicks[4];
    bool common_registered = false;
};

message_state& state()
{
    static message_state s;
    return s;
}

// Default texts, entered into the default language by messages_init. The null pair ends the table,
// because register_message_table stops at a null key. Each text's argument signature is what a
// translation of that key must match.
const message_entry common_messages[] = {
    {"MSG_NONE", "None"},
    {"MSG_ON", "On"},
    {"MSG_OFF", "Off"},
    {"MSG_NEVER", "Never"},
    {"MSG_SERVICE_IMMUNE", "$b%s$b may not be kicked, killed, banned, or deopped."},
    {"MSG_SERVICE_PRIVILEGED", "$b%s$b is a privileged service."},
    {"MSG_NOT_A_SERVICE", "$b%s$b is not a service bot."},
    {"MSG_COMMAND_UNKNOWN", "$b%s$b is an unknown command."},
    {"MSG_COMMAND_PRIVILEGED", "$b%s$b is a privileged command."},
    {"MSG_COMMAND_DISABLED", "$b%s$b is a disabled command."},
    {"MSG_SETTING_PRIVILEGED", "$b%s$b is a privileged setting."},
    {"MSG_AUTHENTICATE", "You must first authenticate with $b$N$b."},
    {"MSG_USER_AUTHENTICATE", "%s must first authenticate with $b$N$b."},
    {"MSG_SET_EMAIL_ADDR", "You must first set your account's email address.  (Contact network staff if you cannot auth to your account.)"},
    {"MSG_HANDLE_UNKNOWN", "Account $b%s$b has not been registered."},
    {"MSG_NICK_UNKNOWN", "User with nick $b%s$b does not exist."},
    {"MSG_CHANNEL_UNKNOWN", "Channel with name $b%s$b does not exist."},
    {"MSG_SERVER_UNKNOWN", "Server with name $b%s$b does not exist or is not linked."},
    {"MSG_MODULE_UNKNOWN", "No module has been registered with name $b%s$b."},
    {"MSG_INVALID_MODES", "$b%s$b is an invalid set of channel modes."},
    {"MSG_INVALID_GLINE", "Invalid G-line '%s'."},
    {"MSG_INVALID_DURATION", "Invalid time span '%s'."},
    {"MSG_NOT_TARGET_NAME", "You must provide the name of a channel or user."},
    {"MSG_NOT_CHANNEL_NAME", "You must provide a valid channel name."},
    {"MSG_INVALID_CHANNEL", "You must provide the name of a channel that exists."},
    {"MSG_CHANNEL_ABSENT", "You aren't currently in $b%s$b."},
    {"MSG_CHANNEL_USER_ABSENT", "$b%s$b isn't currently in $b%s$b."},
    {"MSG_MISSING_PARAMS", "$b%s$b requires more parameters."},
    {"MSG_DEPRECATED_COMMAND", "The $b%s$b command has been deprecated, and will be removed in the future; please use $b%s$b instead."},
    {"MSG_OPER_SUSPENDED", "Your $b$O$b access has been suspended."},
    {"MSG_USER_OUTRANKED", "$b%s$b outranks you (command has no effect)."},
    {"MSG_STUPID_ACCESS_CHANGE", "Please ask someone $belse$b to demote you."},
    {"MSG_NO_SEARCH_ACCESS", "You do not have enough access to search based on $b%s$b."},
    {"MSG_INVALID_CRITERIA", "$b%s$b is an invalid search criteria."},
    {"MSG_MATCH_COUNT", "Found $b%u$b matches."},
    {"MSG_NO_MATCHES", "Nothing matched the criteria of your search."},
    {"MSG_TOPIC_UNKNOWN", "No help on that topic."},
    {"MSG_INVALID_BINARY", "$b%s$b is an invalid binary value."},
    {"MSG_INTERNAL_FAILURE", "Your command could not be processed due to an internal failure."},
    {"MSG_DB_UNKNOWN", "I do not know of a database named %s."},
    {"MSG_DB_IS_MONDO", "Database %s is in the \"mondo\" database and cannot be written separately."},
    {"MSG_DB_WRITE_ERROR", "Error while writing database %s."},
    {"MSG_DB_WROTE_DB", "Wrote database %s (in %li.%06lu seconds)."},
    {"MSG_DB_WROTE_ALL", "Wrote all databases (in %li.%06lu seconds)."},
    {"MSG_AND", "and"},
    {"MSG_0_SECONDS", "0 seconds"},
    {"MSG_YEAR", "year"},
    {"MSG_YEARS", "years"},
    {"MSG_WEEK", "week"},
    {"MSG_WEEKS", "weeks"},
    {"MSG_DAY", "day"},
    {"MSG_DAYS", "days"},
    {"MSG_HOUR", "hour"},
    {"MSG_HOURS", "hours"},
    {"MSG_MINUTE", "minute"},
    {"MSG_MINUTES", "minutes"},
    {"MSG_SECOND", "second"},
    {"MSG_SECONDS", "seconds"},
    {nullptr, nullptr},
};

const message_entry helpfile_messages[] = {
    {"HFMSG_MISSING_HELPFILE", "The help file could not be found.  Sorry!"},
    {"HFMSG_HELP_NOT_STRING", "Help file error (help data was not a string)."},
    {nullptr, nullptr},
};

// Maps the service codes $C, $N, $O and $G to slots; -1 makes messages_set_service_nick ignore any
// other code.
int service_slot(char code)
{
    switch (code) {
    case 'C': return 0;
    case 'N': return 1;
    case 'O': return 2;
    case 'G': return 3;
    default: return -1;
    }
}

const char* const service_defaults[4] = {"ChanServ", "NickServ", "RuVuzo", "Global"};

// A target beginning with '$' is treated like a channel: no user lookup and no account settings.
bool is_channel_or_mask(std::string_view target)
{
    return !target.empty() && (target[0] == '$' || channel_name_is_valid(target));
}

std::string_view nick_of(const irc_user* u)
{
    return u ? u->nick() : std::string_view();
}

// ---------------------------------------------------------------------------
// The line breaker

// Sends one message text as IRC lines of at most `size` characters,
// expanding the dollar codes on the way (see vsend_message).
class line_breaker {
public:
    // line_ binds to the one shared buffer and is cleared here. size_ is the wrap width, which
    // send_message keeps at or below MESSAGE_LINE_MAX.
    line_breaker(irc_user* src, std::string_view target, bool privmsg, bool multiline, std::size_t size,
                 bool codes, const message_account_info* acct, expand_func expand)
        : src_(src), target_(target), privmsg_(privmsg), multiline_(multiline), size_(size), codes_(codes),
          acct_(acct), expand_(expand), line_(shared_line())
    {
        line_.clear();
        line_.reserve(MESSAGE_LINE_MAX + 1);
    }

    int run(std::string_view text);

private:
    void send();
    void new_line(std::size_t at)
    {
        seg_start_ = at;
        seg_len_ = 0;
    }
    void insert(std::string_view value);
    // Expands the code at text_[i] ('$'); returns the position after it.
    std::size_t expand_code(std::size_t i);
    void send_table(const output_table& table);
    // Several lines: the line is full inside a word that the line holds
    // from its start: keeps it in this line (see run). Returns false when
    // the word should move to the next line.
    bool break_long_word(std::size_t& i);
    // A one-line reply whose line is full at text position i: cuts it so
    // that whatever is dropped is marked with "..". Returns true when the
    // sentence goes on in the same line.
    bool cut_single_line(std::size_t& i);
    // Marks the end of a cut line: trailing spaces go, and ".." is appended
    // (or replaces the last two characters of a full line).
    void end_with_dots();
    // The line's last two characters become "..".
    void mark_cut_in_place();
    // Whether the text from `from` to the end of its line holds anything a
    // reader would miss (more than spaces and formatting codes).
    bool more_text(std::size_t from) const;
    // Roughly how many characters the text from `from` to the end of its
    // line takes once its codes are expanded (at most size_).
    std::size_t tail_length(std::size_t from) const;

    irc_user* src_;
    std::string_view target_;
    bool privmsg_;
    // False means a single reply line: the first send sets done_, and every later step stops.
    bool multiline_;
    std::size_t size_;
    // False removes $b, $u, $r and $o from the output instead of turning them into IRC control
    // bytes.
    bool codes_;
    const message_account_info* acct_;
    expand_func expand_;

    // The line being filled: one buffer for every message, as one message
    // is sent at a time (send_message refuses another meanwhile).
    static std::string& shared_line()
    {
        static std::string buffer;
        return buffer;
    }

    std::string_view text_;
    std::string& line_;
    std::size_t seg_start_ = 0;  // text position where the last code ended
    std::size_t seg_len_ = 0;    // line length at seg_start_
    // Sum of the lengths of the lines sent, which run returns.
    int count_ = 0;
    bool done_ = false;
    bool table_sent_ = false;
};

// Cuts each line to MESSAGE_LINE_MAX as a last bound. An empty line is never sent, so "\n\n" in a
// text gives no blank line.
void line_breaker::send()
{
    if (!line_.empty()) {
        if (line_.size() > MESSAGE_LINE_MAX)
            line_.resize(MESSAGE_LINE_MAX);
        if (privmsg_)
            send_privmsg(nick_of(src_), target_, line_);
        else
            send_notice(nick_of(src_), target_, line_);
        count_ += static_cast<int>(line_.size());
        if (!multiline_)
            done_ = true;
    }
    line_.clear();
}

// A line shorter than two characters becomes just "..".
void line_breaker::mark_cut_in_place()
{
    if (line_.size() < 2) {
        line_ = "..";
        return;
    }
    line_[line_.size() - 2] = '.';
    line_[line_.size() - 1] = '.';
}

// With size_ 10, "abc  " becomes "abc..", while the 9-character "abcdefghi" has no room left and
// becomes "abcdefg..".
void line_breaker::end_with_dots()
{
    while (!line_.empty() && line_.back() == ' ')
        line_.pop_back();
    if (line_.size() + 2 <= size_)
        line_ += "..";
    else
        mark_cut_in_place();
}

// $b, $u, $r and $o count as invisible here, but "$$" and any other code count as text.
bool line_breaker::more_text(std::size_t from) const
{
    std::string_view t = text_;
    for (std::size_t k = from; k < t.size() && t[k] != '\n'; ++k) {
        if (t[k] == ' ')
            continue;
        if (t[k] == '$' && k + 1 < t.size() &&
            (t[k + 1] == 'b' || t[k + 1] == 'u' || t[k + 1] == 'r' || t[k + 1] == 'o')) {
            ++k;
            continue;
        }
        return true;
    }
    return false;
}

// Fast path: the value fits in the line and has no line feed. The multi-line path below always
// keeps one column free, so a line that reaches size_ - 1 is sent at once.
void line_breaker::insert(std::string_view value)
{
    const std::size_t S = size_;
    if (line_.size() + value.size() <= S && value.find('\n') == std::string_view::npos) {
        line_.append(value);
        // A single line is cut (and marked) by the scan when it is full.
        if (multiline_ && line_.size() + 1 >= S)
            send();
        return;
    }
    // Slow path: the value goes in word by word, and a line feed inside it ends the current line.
    std::size_t k = 0;
    while (k < value.size() && !done_) {
        if (value[k] == '\n') {
            send();
            ++k;
            continue;
        }
        std::size_t w = k;
        while (w < value.size() && value[w] != ' ' && value[w] != '\n')
            ++w;
        std::size_t word = w - k;
        if (!multiline_) {
            // One line: the line may fill up; a word that does not fit
            // ends it. A word that would leave the line mostly empty is
            // cut to fill it instead of being dropped whole.
            std::size_t room = S > line_.size() ? S - line_.size() : 0;
            if (word <= room) {
                line_.append(value.substr(k, word));
                for (k = w; k < value.size() && value[k] == ' '; ++k)
                    if (line_.size() < S)
                        line_ += ' ';
                continue;
            }
            // For example, with S 20, a line holding 8 characters and a 30-character word: 8 is at
            // most 10, so 12 characters of the word fill the line, its last two become "..", and
            // the reply ends.
            if (line_.size() <= S / 2) {
                line_.append(value.substr(k, room));
                mark_cut_in_place();
            } else {
                end_with_dots();
            }
            send();
            done_ = true;
            return;
        }
        std::size_t room = S > line_.size() + 1 ? S - line_.size() - 1 : 0;
        if (word <= room) {
            line_.append(value.substr(k, word));
            k = w;
            for (; k < value.size() && value[k] == ' '; ++k)
                if (line_.size() + 1 < S)
                    line_ += ' ';
        } else if (!line_.empty()) {
            if (multiline_) {
                send();
            } else {
                if (line_.size() > 1) {
                    line_[line_.size() - 2] = '.';
                    line_[line_.size() - 1] = '.';
                }
                send();
                done_ = true;
            }
        } else {
            // A word longer than a whole line, on an empty line, keeps its first S-1 characters;
            // the rest of the word is dropped.
            line_.append(value.substr(k, S > 0 ? S - 1 : 0));
            k = w;
            while (k < value.size() && value[k] == ' ')
                ++k;
        }
    }
}

// The pending text goes out first so that the table follows it. When that send ended a single-line
// reply, the table is not sent. The table is addressed to the resolved user's current nick when
// one is known.
void line_breaker::send_table(const output_table& table)
{
    send();
    if (done_)
        return;
    std::string_view target = reply_target_user ? reply_target_user->nick() : target_;
    table_send(src_, target, 0, privmsg_ ? send_privmsg : send_notice, table);
}

std::size_t line_breaker::expand_code(std::size_t i)
{
    std::string_view t = text_;
    // A '$' at the very end of the text is kept as itself.
    if (i + 1 >= t.size()) {
        insert("$");
        return i + 1;
    }
    char c = t[i + 1];
    std::size_t after = i + 2;
    switch (c) {
    case 'b': insert(codes_ ? "\x02" : ""); return after;
    case 'u': insert(codes_ ? "\x1f" : ""); return after;
    case 'r': insert(codes_ ? "\x16" : ""); return after;
    case 'o': insert(codes_ ? "\x0f" : ""); return after;
    case 'C': case 'N': case 'O': case 'G': {
        int slot = service_slot(c);
        const std::string& nick = state().service_nicks[slot];
        insert(nick.empty() ? std::string_view(service_defaults[slot]) : std::string_view(nick));
        return after;
    }
    case 'H':
        // $H names the reader's account, or gives "Account" when the reader has none.
        insert(acct_ ? std::string_view(acct_->name) : std::string_view("Account"));
        return after;
    case 'S':
        insert(nick_of(src_));
        return after;
    case 's': {
        std::string name = self_name();
        insert(name);
        return after;
    }
    case '$':
        insert("$");
        return after;
    case '{':
    case '(':
        break;
    // An unknown code such as "$x" stays as its two characters.
    default:
        insert(t.substr(i, 2));
        return after;
    }

    // The first ')' or '}' closes the name, whatever bracket opened it. When there is none, only
    // "${" or "$(" is output, and the following text is scanned normally.
    std::size_t close = t.find_first_of(")}", after);
    if (close == std::string_view::npos) {
        insert(t.substr(i, 2));
        return after;
    }
    std::string_view name = t.substr(after, close - after);
    std::string_view whole = t.substr(i, close + 1 - i);
    expand_func fn = nullptr;
    std::string_view arg = name;
    std::size_t colon = name.find(':');
    // "${a:b:c}" asks module "a" for argument "c": the module is the text before the first colon
    // and the argument is the text after the last one. A name without a colon uses the expand
    // function passed with the message.
    if (colon != std::string_view::npos) {
        auto lookup = state().module_lookup;
        fn = lookup ? lookup(name.substr(0, colon)) : nullptr;
        arg = name.substr(name.rfind(':') + 1);
    } else {
        fn = expand_;
    }
    if (!fn) {
        // With no function to ask, the whole "${...}" stays in the text as written.
        insert(whole);
        return close + 1;
    }
    expansion_result result;
    fn(arg, result);
    if (result.type == EXP_STRING) {
        insert(result.text);
    } else if (result.type == EXP_TABLE) {
        // One table per message at most: a text (or a user's argument)
        // naming an index many times cannot multiply the reply.
        if (table_sent_) {
            insert(whole);
        } else {
            table_sent_ = true;
            send_table(result.table);
        }
    } else {
        // Any other result type is only logged; nothing is inserted for it.
        log_module(MAIN_LOG, LOG_ERROR, "Invalid exp.type %d from expansion function %p.", result.type,
                   reinterpret_cast<void*>(fn));
    }
    return close + 1;
}

// Spaces and the four format control bytes don't count as visible text.
bool is_visible(char c)
{
    return c != ' ' && c != '\x02' && c != '\x1f' && c != '\x16' && c != '\x0f';
}

// $b, $u, $r and $o count as one character only when codes are on. "$$" counts as one, and any
// other character, including other codes, counts as one per character; the count stops at size_.
std::size_t line_breaker::tail_length(std::size_t from) const
{
    std::string_view t = text_;
    std::size_t count = 0;
    for (std::size_t k = from; k < t.size() && t[k] != '\n' && count < size_; ++k) {
        if (t[k] == '$' && k + 1 < t.size()) {
            char c = t[k + 1];
            if (c == 'b' || c == 'u' || c == 'r' || c == 'o') {
                count += codes_ ? 1 : 0;
                ++k;
                continue;
            }
            if (c == '$')
                ++k;
        }
        ++count;
    }
    return count;
}

bool line_breaker::break_long_word(std::size_t& i)
{
    std::string_view t = text_;
    // Where the word starts in the line: after the last space before the
    // last code (no space follows it, or the caller would have found it).
    std::size_t ws = std::string_view(line_).substr(0, seg_len_).rfind(' ');
    ws = ws == std::string_view::npos ? 0 : ws + 1;
    // at_start means only spaces and format bytes precede the word in this line, so moving the
    // word to a new line would gain nothing.
    bool at_start = std::none_of(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(ws), is_visible);
    std::size_t end = i;
    while (end < t.size() && t[end] != ' ' && t[end] != '\n' && t[end] != '$')
        ++end;
    if (!at_start)
        return false;
    // The line holds nothing but this word (and codes): it goes out whole,
    // up to the longest line; the rest of a longer word is dropped.
    std::size_t take = std::min(end - i, MESSAGE_LINE_MAX - std::min(line_.size(), MESSAGE_LINE_MAX));
    line_.append(t.substr(i, take));
    i = end;
    return true;
}

bool line_breaker::cut_single_line(std::size_t& i)
{
    std::string_view t = text_;
    const std::size_t n = t.size();
    const std::size_t S = size_;
    if (t[i] != ' ') {
        // The line is full inside a word. Where it starts in the line:
        std::size_t ws = line_.rfind(' ');
        ws = ws == std::string::npos ? 0 : ws + 1;
        std::size_t end = i;
        while (end < n && t[end] != ' ' && t[end] != '\n' && t[end] != '$')
            ++end;
        // For example, with S 40, a line "Use " (ws 4), a 50-character word and 10 characters of
        // expanded text after it: room is 36 and keep is 36 - 10 = 26. The line is cut to 30
        // characters, its last two become "..", and the sentence goes on because 30 < 40.
        if (ws <= S / 2) {
            // Dropping the word would leave the line mostly empty: cut it
            // so that what follows it still fits, keeping at least half of
            // the room for the word, and mark the cut.
            std::size_t room = S - ws;
            std::size_t keep = room - std::min(tail_length(end), room / 2);
            if (line_.size() > ws + keep)
                line_.resize(ws + keep);
            mark_cut_in_place();
            i = end;
            if (line_.size() < S) {
                seg_start_ = i;
                seg_len_ = line_.size();
                return true;
            }
        } else {
            // The word goes; the line ends with the one before it.
            line_.resize(ws - 1);
            end_with_dots();
            send();
            return false;
        }
    }
    // The cut fell at a space: the line is marked only if visible text follows on this line of the
    // text.
    while (i < n && t[i] == ' ')
        ++i;
    if (more_text(i))
        end_with_dots();
    send();
    return false;
}

namespace {
// The first position from `from` on (before `end`) that holds a line feed
// or a '$', or `end`: eight bytes at a time while none of them is one.
std::size_t plain_run_end(std::string_view text, std::size_t from, std::size_t end)
{
    using namespace fold_words;
    // A word in which has_nul finds a zero byte after the XOR with '\n' or '$' repeated in every
    // byte stops the wide loop; the byte loop then finds the exact position.
    std::size_t j = from;
    for (; j + 8 <= end; j += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + j, 8);
        if (has_nul(w ^ ONES * '\n') || has_nul(w ^ ONES * '$'))
            break;
    }
    while (j < end && text[j] != '\n' && text[j] != '$')
        ++j;
    return j;
}
} // namespace

// Each pass appends the plain text that fits, then handles the end of the text, a line feed, a
// full line or a code. run stops when the text ends or when a single-line reply is done.
int line_breaker::run(std::string_view text)
{
    text_ = text;
    const std::size_t n = text.size();
    const std::size_t S = size_;
    std::size_t i = 0;
    new_line(0);
    while (!done_) {
        {
            // The plain text up to the next line feed or code, as far as
            // the line has room, in one piece.
            std::size_t end = line_.size() < S ? std::min(n, i + (S - line_.size())) : i;
            std::size_t j = plain_run_end(text, i, end);
            line_.append(text.data() + i, j - i);
            i = j;
        }
        if (i >= n) {
            send();
            break;
        }
        if (text[i] == '\n') {
            ++i;
            send();
            new_line(i);
            continue;
        }
        if (line_.size() >= S && !multiline_) {
            if (cut_single_line(i))
                continue;
            break;
        }
        // Text since the last code maps one to one onto the line after seg_len_, so a space found
        // at text position p cuts the line at seg_len_ + (p - seg_start_). For example, with
        // seg_start_ 10, seg_len_ 12 and a space at 25, the line keeps 27 characters.
        if (line_.size() >= S) {
            // Full line: break at the last space since the last code.
            std::size_t p = i;
            bool found = false;
            while (p > seg_start_) {
                if (text[p] == ' ') {
                    found = true;
                    break;
                }
                --p;
            }
            if (found) {
                line_.resize(seg_len_ + (p - seg_start_));
                i = p;
            } else if (!break_long_word(i)) {
                // The word moves to the next line.
                line_.resize(seg_len_);
                i = seg_start_;
            } else if (line_.size() < S) {
                // A long word was cut in place; the sentence goes on.
                seg_start_ = i;
                seg_len_ = line_.size();
                continue;
            }
            while (i < n && text[i] == ' ')
                ++i;
            send();
            new_line(i);
            continue;
        }
        // A code, with room in the line.
        std::size_t next = expand_code(i);
        i = next;
        seg_start_ = i;
        seg_len_ = line_.size();
    }
    return count_;
}

// The shared buffer of the printf step, and the guard that keeps an
// expansion function from sending a message while one is being sent.
std::string print_buffer;
// Set for the whole of send_message's building and sending. A message sent from inside an
// expansion function sees it set and is dropped.
bool sending = false;

// The context is the language chosen by format_interval_in; a missing word gives an empty view.
std::string_view duration_word(const char* key, const void* context)
{
    const std::string* text = language_message_quiet(static_cast<const language*>(context), key);
    return text ? std::string_view(*text) : std::string_view();
}

} // namespace

// ---------------------------------------------------------------------------
// Languages

namespace {

// Texts found recently, by language and key: a command's replies look up
// the same few dozen keys again and again, and a search of the tree
// compares long keys that share their first characters. An entry holds
// its key's bytes, so a key is never taken for another that once lived at
// the same address. Every change to the languages or their texts empties
// the cache.
struct found_text {
    const language* lang = nullptr;
    const std::string* text = nullptr;
    std::string key;
};
// A direct-mapped cache: each key hashes to one slot, and a colliding lookup replaces the entry.
std::array<found_text, 256> found_texts;

// Clearing lang alone empties a slot, since a hit needs lang to match.
void forget_found_texts()
{
    for (found_text& f : found_texts)
        f.lang = nullptr;
}

found_text& found_text_slot(const language* lang, std::string_view key)
{
    // The key's hash is mixed with the language's address; the shift by 4 drops low address bits
    // that aligned objects share.
    std::size_t h = std::hash<std::string_view>{}(key) ^ (reinterpret_cast<std::uintptr_t>(lang) >> 4);
    return found_texts[(h ^ h >> 16) % found_texts.size()];
}

} // namespace

language::language() = default;
language::~language() = default;

// Built on first use with the name "C" and no parent, so every parent chain ends here.
language* default_language()
{
    message_state& s = state();
    if (!s.default_lang) {
        auto lang = std::make_unique<language>();
        lang->name = "C";
        s.default_lang = lang.get();
        s.languages.insert(std::string("C"), std::move(lang));
    }
    return s.default_lang;
}

dict<std::unique_ptr<language>>& all_languages()
{
    default_language();
    return state().languages;
}

// Texts go into the default language only; a null text is stored as an empty string.
void register_message_table(std::span<const message_entry> table)
{
    forget_found_texts();
    language* lang = default_language();
    for (const message_entry& e : table) {
        if (!e.key)
            break;
        lang->messages.insert(std::string(e.key), std::string(e.text ? e.text : ""));
    }
}

// Registers once, until languages_cleanup clears the flag.
void messages_init()
{
    message_state& s = state();
    if (s.common_registered)
        return;
    register_message_table(common_messages);
    register_message_table(helpfile_messages);
    s.common_registered = true;
}

// Tries the exact name, then the part before the first '_' (for example "de_AT" falls back to
// "de"), then the default language; the result is never null.
language* language_lookup(std::string_view name)
{
    message_state& s = state();
    language* def = default_language();
    if (auto* found = s.languages.find(name))
        return found->get();
    std::size_t us = name.find('_');
    if (us != std::string_view::npos)
        if (auto* found = s.languages.find(name.substr(0, us)))
            return found->get();
    return def;
}

// A null lang means the default language. Only hits are cached, so a missing key walks the chain
// on every call.
const std::string* language_message_quiet(const language* lang, std::string_view key)
{
    message_state& s = state();
    const language* l = lang ? lang : default_language();
    found_text& cached = found_text_slot(l, key);
    if (cached.lang == l && cached.key == key)
        return cached.text;
    const std::string* text = nullptr;
    // The chain is checked for loops when languages load; the step limit
    // only guards against a chain built by hand.
    std::uint32_t steps = s.languages.size() + 1;
    for (const language* at = l; at && steps && !text; at = at->parent, --steps)
        text = const_cast<language*>(at)->messages.find(key);
    if (text) {
        cached.lang = l;
        cached.text = text;
        cached.key.assign(key);
    }
    return text;
}

// The same lookup as language_message_quiet, but a miss is logged.
const std::string* language_message(const language* lang, std::string_view key)
{
    const std::string* text = language_message_quiet(lang, key);
    if (!text) {
        const language* l = lang ? lang : default_language();
        std::string k(key);
        log_module(MAIN_LOG, LOG_ERROR, "Tried to find unregistered message \"%s\" (original language %s)", k.c_str(),
                   l->name.c_str());
    }
    return text;
}

// Creates an empty language for each subdirectory, with the default language as its parent; texts
// are read later by languages_load. A name already present is skipped, so running discovery again
// never replaces a loaded language.
void languages_discover(const std::string& dir)
{
    message_state& s = state();
    default_language();
    register_message_table(helpfile_messages);
    s.dir = dir;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) < 0) {
            log_module(MAIN_LOG, LOG_INFO, "Skipping language entry '%s' (unable to stat).", name.c_str());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            log_module(MAIN_LOG, LOG_INFO, "Skipping language entry '%s' (not directory).", name.c_str());
            continue;
        }
        if (s.languages.contains(name))
            continue;  // "C" names the default language
        auto lang = std::make_unique<language>();
        lang->name = name;
        lang->parent = s.default_lang;
        forget_found_texts();
        s.languages.insert(name, std::move(lang));
    }
    closedir(d);
}

namespace {

// Reads the first line of a language's "parent" file, without its line end.
std::string read_parent_name(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "C";
    std::string line;
    char c;
    while (line.size() < 511 && in.get(c) && c != '\n')
        line += c;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line.empty() ? std::string("C") : line;
}

// A translation is accepted only as a string record for a key the default language has, with the
// same argument signature. For example, a default text with signature "s" rejects a translation
// that uses %d ("i"), and the key is then found through the parent chain.
void merge_strings(language& lang, record_object& db)
{
    language* def = default_language();
    int extra = 0;
    int missing = 0;
    for (auto& entry : db) {
        const std::string* default_text = def->messages.find(entry.key);
        if (!default_text) {
            ++extra;
            continue;
        }
        if (entry.data.kind != RECORD_STRING) {
            log_module(MAIN_LOG, LOG_WARNING, "Unsupported record type for message %s in language %s",
                       entry.key.c_str(), lang.name.c_str());
            continue;
        }
        std::string want, got, error;
        // Without an error text: a default text that fails its own check also rejects every
        // translation of it.
        bool default_ok = msg_format_signature(*default_text, want, nullptr);
        bool ok = msg_format_signature(entry.data.text, got, &error);
        if (!default_ok || !ok || want != got) {
            if (ok)
                error = "expected arguments \"" + want + "\", got \"" + got + "\"";
            log_module(MAIN_LOG, LOG_WARNING,
                       "In language %s, message %s does not take the arguments of its default text (%s); using the default.",
                       lang.name.c_str(), entry.key.c_str(), error.c_str());
            continue;
        }
        lang.messages.insert(entry.key, entry.data.text);
    }
    // Keys that the translation file lacks count as missing.
    for (auto& entry : def->messages)
        if (!lang.messages.contains(entry.key) && !db.find(entry.key))
            ++missing;
    // Rejected translations count as missing too.
    for (auto& entry : db)
        if (def->messages.contains(entry.key) && entry.data.kind == RECORD_STRING && !lang.messages.contains(entry.key))
            ++missing;
    if (extra || missing)
        log_module(MAIN_LOG, LOG_WARNING, "In language %s, %d extra and %d missing messages.", lang.name.c_str(), extra,
                   missing);
}

// Resolves the parent first, then drops the old texts and help files and reads everything again.
// Only help files whose names the default language holds are read, each with the default file's
// expand function.
void load_language(language& lang, const std::string& dir)
{
    std::string path = dir + "/" + lang.name;
    DIR* d = opendir(path.c_str());
    if (!d) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to open language directory %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    forget_found_texts();
    std::string parent_name = read_parent_name(path + "/parent");
    language* parent = language_lookup(parent_name);
    // A parent file naming the language itself would loop at once, so the default language is
    // used; unknown names already fall back to it through language_lookup.
    lang.parent = parent == &lang ? default_language() : parent;
    lang.messages.clear();
    lang.help_files.clear();
    language* def = default_language();
    bool have_strings = false;
    while (struct dirent* ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name.empty() || name[0] == '.' || name == "parent")
            continue;
        std::string file = path + "/" + name;
        if (name == "strings.db") {
            have_strings = true;
            auto db = parse_database(file);
            if (!db)
                db = database_new();
            merge_strings(lang, *db);
            continue;
        }
        auto* base = def->help_files.find(name);
        if (!base || !*base)
            continue;
        lang.help_files.insert(name, open_language_help_file(file, name, (*base)->expand));
    }
    closedir(d);
    // Without a strings file, merging an empty database still logs how many texts are missing.
    if (!have_strings) {
        auto empty = database_new();
        merge_strings(lang, *empty);
    }
    forget_found_texts();
}

} // namespace

// Languages load in dictionary order. A parent may load after its child, because only the parent
// pointer is needed here.
void languages_load()
{
    forget_found_texts();
    message_state& s = state();
    language* def = default_language();
    for (auto& entry : s.languages) {
        if (fold_equal(entry.key, "C"))
            continue;
        load_language(*entry.data, s.dir);
    }
    // Parent files can name each other in a circle; such a language falls
    // back to the default language.
    for (auto& entry : s.languages) {
        language* lang = entry.data.get();
        if (lang == def)
            continue;
        std::uint32_t steps = 0;
        const language* l = lang->parent;
        // Walks the parent chain until it reaches the default language, comes back to lang, or
        // takes more steps than there are languages.
        while (l && l != def && l != lang && steps <= s.languages.size()) {
            l = l->parent;
            ++steps;
        }
        // Any chain that does not reach the default language (a circle through lang or elsewhere,
        // or a null parent) is reset to the default.
        if (l != def) {
            log_module(MAIN_LOG, LOG_WARNING, "Language %s has a circular parent chain; using the default language.",
                       lang->name.c_str());
            lang->parent = def;
        }
    }
}

// The next default_language call creates an empty "C", and messages_init registers the default
// tables again.
void languages_cleanup()
{
    forget_found_texts();
    message_state& s = state();
    s.languages.clear();
    s.default_lang = nullptr;
    s.common_registered = false;
    s.dir = "languages";
}

// ---------------------------------------------------------------------------
// Settings from other modules

void messages_set_account_provider(const message_account_provider& provider)
{
    state().provider = provider;
}

// False without an account or a provider; callers then use the default language, notices, codes on
// and full-width lines.
bool message_describe_account(const account* acct, message_account_info& info)
{
    const message_state& s = state();
    if (!acct || !s.provider.describe)
        return false;
    return s.provider.describe(acct, info);
}

void messages_set_module_expander_lookup(expand_func (*lookup)(std::string_view module))
{
    state().module_lookup = lookup;
}

void messages_set_service_nick(char code, std::string nick)
{
    int slot = service_slot(code);
    if (slot >= 0)
        state().service_nicks[slot] = std::move(nick);
}

// The match folds case, and only nicks that were set are renamed.
void messages_service_renamed(std::string_view old_nick, std::string_view new_nick)
{
    for (std::string& nick : state().service_nicks)
        if (!nick.empty() && fold_equal(nick, old_nick))
            nick = std::string(new_nick);
}

// ---------------------------------------------------------------------------
// Sending

namespace {
irc_user* (*detached_lookup)(std::string_view nick) = nullptr;

// A nick with no user on the network is looked up among detached users, when a lookup is set.
irc_user* find_reply_user(std::string_view nick)
{
    irc_user* user = find_user(nick);
    if (!user && detached_lookup)
        user = detached_lookup(nick);
    return user;
}
} // namespace

void messages_set_detached_lookup(irc_user* (*lookup)(std::string_view nick))
{
    detached_lookup = lookup;
}

// Type 0: the key is looked up in a language, and the reply is sent as a single line.
int message_user(irc_user* dest, irc_user* src, std::string_view key, msg_args args)
{
    return message_user_type(0, dest, src, key, args);
}

namespace {
int send_message(std::string_view target, irc_user* known_target, irc_user* src, const account* acct, int type,
                 expand_func expand, std::string_view format, msg_args args);

// A user on the network, neither removed nor detached, is the one its nick
// names: the reply needs no lookup.
irc_user* known_reply_user(irc_user* dest)
{
    return !dest->is_dead && !(dest->modes & UMODE_DETACHED) ? dest : nullptr;
}
} // namespace

int message_user_type(int type, irc_user* dest, irc_user* src, std::string_view key, msg_args args)
{
    // Local users never receive messages; the result is 0.
    if (!dest || is_local_user(dest))
        return 0;
    return send_message(dest->nick(), known_reply_user(dest), src, dest->account, type, nullptr, key, args);
}

int message_target(int type, std::string_view target, irc_user* src, std::string_view key, msg_args args)
{
    return vsend_message(target, src, nullptr, type, nullptr, key, args);
}

int message_user_help(irc_user* dest, irc_user* src, expand_func expand, std::string_view text)
{
    if (!dest || is_local_user(dest))
        return 0;
    // The text is used as given, not looked up as a key; only "%%" is folded, while dollar codes
    // and expansions work, and lines wrap.
    return vsend_message(dest->nick(), src, dest->account, MSGT_LITERAL | MSGT_MULTILINE | MSGT_VERBATIM, expand, text,
                         {});
}

int vsend_message(std::string_view target, irc_user* src, const account* acct, int type, expand_func expand,
                  std::string_view format, msg_args args)
{
    return send_message(target, nullptr, src, acct, type, expand, format, args);
}

namespace {
int send_message(std::string_view target, irc_user* known_target, irc_user* src, const account* acct, int type,
                 expand_func expand, std::string_view format, msg_args args)
{
    std::string target_text(target);
    // A nested message, typically from an expansion function, is dropped instead of overwriting
    // the shared buffers.
    if (sending) {
        std::string what(format.substr(0, 100));
        log_module(MAIN_LOG, LOG_ERROR, "Message \"%s\" to %s sent while another message was being formatted; dropped.",
                   what.c_str(), target_text.c_str());
        return 0;
    }
    if (!src) {
        log_module(MAIN_LOG, LOG_ERROR, "Message to %s has no sending bot; dropped.", target_text.c_str());
        return 0;
    }
    irc_user* target_user = nullptr;
    // Channels and masks need no user; a user who is dead gets nothing.
    if (!is_channel_or_mask(target)) {
        target_user = known_target ? known_target : find_reply_user(target);
        if (!target_user) {
            std::string src_nick(src->nick());
            log_module(MAIN_LOG, LOG_ERROR, "Unable to find user with nickname %s (in vsend_message from %s).",
                       target_text.c_str(), src_nick.c_str());
            return 0;
        }
        if (target_user->is_dead)
            return 0;
    }
    // Set before formatting, so expansion functions called by the line breaker can see the reader
    // and the bot.
    reply_target_user = target_user;
    reply_source_bot = src;

    message_account_info info;
    bool has_account = message_describe_account(acct, info);

    // For reports: the key, or the start of a literal text.
    std::string_view name = format;
    if (!(type & MSGT_LITERAL)) {
        // The account's language, or the default language; an unregistered key ends the message,
        // and language_message logs it.
        const std::string* text = language_message(has_account ? info.lang : nullptr, format);
        if (!text)
            return 0;
        format = *text;
    }

    sending = true;
    // The destructor clears the flag on every return below.
    struct reset {
        ~reset() { sending = false; }
    } reset_guard;
    print_buffer.clear();
    if (type & MSGT_VERBATIM) {
        // Verbatim text folds only "%%": "100%%" becomes "100%", while a lone '%' stays.
        for (std::size_t i = 0; i < format.size(); ++i) {
            print_buffer += format[i];
            if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%')
                ++i;
        }
    } else {
        std::string error;
        // A formatting problem is logged, but the text built so far is still sent.
        if (!msg_format(print_buffer, format, args, &error)) {
            std::string what(name.substr(0, 100));
            log_module(MAIN_LOG, LOG_ERROR, "Bad arguments for message \"%s\" to %s: %s.", what.c_str(),
                       target_text.c_str(), error.c_str());
        }
    }

    bool codes = true;
    std::size_t w = MESSAGE_LINE_MAX;
    if (has_account) {
        if (info.privmsg)
            type |= MSGT_PRIVMSG;
        codes = info.color;
        w = std::min<std::size_t>(info.screen_width, MESSAGE_LINE_MAX);
    }
    // The account's screen width applies only to multi-line messages; single-line replies and a
    // width of 0 use MESSAGE_LINE_MAX.
    std::size_t size = ((type & MSGT_MULTILINE) && w) ? w : MESSAGE_LINE_MAX;
    if (print_buffer.empty())
        return 0;
    // target_text outlives the breaker, whose target_ is a view of it.
    line_breaker breaker(src, target_text, (type & MSGT_PRIVMSG) != 0, (type & MSGT_MULTILINE) != 0, size, codes,
                         has_account ? &info : nullptr, expand);
    return breaker.run(print_buffer);
}
} // namespace

// ---------------------------------------------------------------------------
// Tables

void table_send(irc_user* src, std::string_view target, unsigned width, table_sender sender, const output_table& table)
{
    // The width is the caller's, or else the account's table width, then its screen width, then
    // 80; channels use 80, and every width is capped at 451.
    reply_source_bot = src;
    message_account_info info;
    bool has_account = false;
    bool channel = is_channel_or_mask(target);
    if (channel) {
        reply_target_user = nullptr;
        if (!width)
            width = 80;
    } else {
        irc_user* user = find_reply_user(target);
        if (!user) {
            std::string t(target), s(nick_of(src));
            log_module(MAIN_LOG, LOG_ERROR, "Unable to find user with nickname %s (in table_send from %s).", t.c_str(),
                       s.c_str());
            return;
        }
        reply_target_user = user;
        has_account = message_describe_account(user->account, info);
        if (!width)
            width = has_account ? (info.table_width ? info.table_width : (info.screen_width ? info.screen_width : 80)) : 80;
    }
    if (!sender) {
        if (has_account)
            sender = info.privmsg ? send_privmsg : send_notice;
        else
            sender = (!target.empty() && target[0] != '$' && channel) ? send_privmsg : send_notice;
    }
    if (width > 451)
        width = 451;

    const std::size_t columns = table.width;
    // At most 65535 rows are sent. Row 0 is the header unless TBL_NO_HEADER is set.
    const std::size_t rows = std::min<std::size_t>(table.contents.size(), 65535);
    if (!columns || !rows)
        return;
    auto cell = [&](std::size_t r, std::size_t c) -> std::string_view {
        const auto& row = table.contents[r];
        return c < row.size() ? std::string_view(row[c]) : std::string_view();
    };
    std::vector<std::size_t> col_width(columns, 0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < columns; ++c)
            col_width[c] = std::max(col_width[c], cell(r, c).size());
    std::size_t total = 0;
    for (std::size_t c = 0; c < columns; ++c)
        total += col_width[c] + 1;
    // With TBL_MULTI_ROW, several rows share a line. For example, columns 5 and 8 wide give a
    // total of 15, so a width of 80 fits 5 rows per line; a width at or below the total gives 1.
    std::size_t per_line = ((table.flags & TBL_MULTI_ROW) && width > total) ? width / total : 1;
    const bool right = table.flags & TBL_RIGHT_ALIGN;

    std::string line;
    std::string_view from = nick_of(src);
    auto flush = [&]() {
        // Cells are never wrapped; a line wider than a message line is cut.
        if (line.size() > MESSAGE_LINE_MAX)
            line.resize(MESSAGE_LINE_MAX);
        if (!line.empty())
            sender(from, target, line);
        line.clear();
    };
    // Cells are padded to their column's width and joined by one space, and rows on the same line
    // are also separated by one space.
    auto add_row = [&](std::size_t r) {
        if (!line.empty())
            line += ' ';
        for (std::size_t c = 0; c < columns; ++c) {
            std::string_view text = cell(r, c);
            std::size_t pad = col_width[c] - text.size();
            if (c)
                line += ' ';
            if (right)
                line.append(pad, ' ');
            line.append(text);
            if (!right)
                line.append(pad, ' ');
        }
    };
    // The last cell of a line is not padded after its text.
    auto end_line = [&](std::size_t last_row) {
        // Only left-aligned lines have the last cell's trailing padding removed.
        if (!right)
            line.resize(line.size() - (col_width[columns - 1] - cell(last_row, columns - 1).size()));
        flush();
    };

    std::size_t first = 0;
    if (!(table.flags & TBL_NO_HEADER)) {
        // With TBL_REPEAT_HEADER, the header is repeated once per row slot, so each column group
        // on a line has its header above it.
        std::size_t copies = (table.flags & TBL_REPEAT_HEADER) ? per_line : 1;
        for (std::size_t k = 0; k < copies; ++k)
            add_row(0);
        end_line(0);
        first = 1;
    }
    std::size_t on_line = 0;
    for (std::size_t r = first; r < rows; ++r) {
        add_row(r);
        if (++on_line == per_line || r + 1 == rows) {
            end_line(r);
            on_line = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Interval texts

std::string format_interval_in(std::int64_t seconds, const language* lang)
{
    // Duration words are looked up with duration_word in lang, or in the default language when
    // lang is null.
    return format_duration(seconds, duration_word, lang ? lang : default_language());
}

std::string format_interval(std::int64_t seconds, const account* acct)
{
    message_account_info info;
    // The account's language when the provider describes the account; otherwise the default
    // language.
    const language* lang = message_describe_account(acct, info) ? info.lang : nullptr;
    return format_interval_in(seconds, lang);
}
