/*
 * Loads help files from record databases into topic tables of help_file and answers help requests
 * from them. help_file_read parses the database, and for each top-level key load_entry stores a
 * string or string list as topic text, or descends into the first conditional sub-entry whose
 * condition holds. condition_parser evaluates those conditions against configuration switches.
 * Files opened by bare name are also entered in the default language's table. send_help searches
 * the caller's language chain before falling back to the file itself and its "<missing>" topic,
 * and a reread swaps in the new file only when it loads.
 */
#include "framework/helpfile.h"

#include <cctype>

#include "core/config.h"
#include "core/logging.h"
#include "irc/network_state.h"
#include "storage/record_db.h"

namespace {

// The condition language of conditional help entries.
class condition_parser {
public:
    // s_ is a view, so the text must outlive the parser; error may be null.
    condition_parser(std::string_view text, std::string* error) : s_(text), error_(error) {}

    // Returns 1 or 0 for the condition's truth, or -1 after storing a message.
    int parse()
    {
        int r = condition();
        if (r < 0)
            return r;
        skip();
        // The whole text must be consumed, so "true false" fails here.
        if (p_ < s_.size())
            return fail("Trailing garbage in helpfile expression: '" + rest() + "'.");
        return r;
    }

private:
    std::string rest() const { return std::string(s_.substr(p_)); }

    // Returning -1 lets callers write "return fail(...)".
    int fail(std::string message)
    {
        if (error_)
            *error_ = std::move(message);
        return -1;
    }

    void skip()
    {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_])))
            ++p_;
    }

    // w must be lower case. No word boundary is checked, so "true andfalse" reads as "true and
    // false" and evaluates to 0.
    bool word(std::string_view w)
    {
        if (s_.size() - p_ < w.size())
            return false;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s_[p_ + i])) != w[i])
                return false;
        p_ += w.size();
        return true;
    }

    // Only one operator is allowed per level. In "a and b or c", "or c" is left over and fails as
    // trailing garbage, so chains need parentheses, as in "(a and b) or c".
    int condition()
    {
        int a = term();
        if (a < 0)
            return a;
        skip();
        // A term at the end or before ")" stands alone; the enclosing term checks the ")".
        if (p_ >= s_.size() || s_[p_] == ')')
            return a;
        bool is_and;
        if (word("&&") || word("and"))
            is_and = true;
        else if (word("||") || word("or"))
            is_and = false;
        else
            return fail("Unrecognized helpfile operator at '" + rest() + "'.");
        int b = term();
        if (b < 0)
            return b;
        // Both sides are parsed before combining, so an error on the right is reported even when
        // the left already decides the result.
        return is_and ? (a && b) : (a || b);
    }

    int term()
    {
        skip();
        if (p_ >= s_.size())
            return fail("Expected atomic expression in helpfile condition.");
        if (s_[p_] != '(')
            return identifier();
        ++p_;
        // Nesting costs stack; a help file has no business going deep.
        if (++depth_ > 64)
            return fail("Expected atomic expression in helpfile condition.");
        int r = condition();
        --depth_;
        if (r < 0)
            return r;
        skip();
        if (p_ >= s_.size() || s_[p_] != ')')
            return fail("Expected close parenthesis at '" + rest() + "'.");
        ++p_;
        return r;
    }

    int identifier()
    {
        skip();
        if (p_ >= s_.size())
            return fail("Expected identifier in helpfile condition.");
        if (s_[p_] == '!') {
            ++p_;
            if (++depth_ > 64)
                return fail("Expected identifier in helpfile condition.");
            int r = identifier();
            --depth_;
            // A negated error passes through unchanged as -1.
            return r < 0 ? r : !r;
        }
        if (word("true"))
            return 1;
        if (word("false"))
            return 0;
        // A configuration path may contain letters, digits, "-", "_" and "/". Leading slashes are
        // stripped, so "/services/x" looks up "services/x". It is true only if the value
        // fold-equals one of the yes-words, so a value of "2" reads as false.
        if (s_[p_] == '/') {
            std::size_t start = p_;
            static constexpr std::string_view path_chars =
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_/";
            while (p_ < s_.size() && path_chars.find(s_[p_]) != std::string_view::npos)
                ++p_;
            std::string_view path = s_.substr(start, p_ - start);
            while (!path.empty() && path.front() == '/')
                path.remove_prefix(1);
            // A lone "/" leaves an empty path, which is read as false without any lookup.
            const std::string* value = path.empty() ? nullptr : conf_get_string(path);
            if (!value)
                return 0;
            for (const char* yes : {"on", "1", "enabled", "true", "yes"})
                if (fold_equal(*value, yes))
                    return 1;
            return 0;
        }
        return fail("Unexpected helpfile identifier '" + rest() + "'.");
    }

    std::string_view s_;
    std::string* error_;
    std::size_t p_ = 0;
    int depth_ = 0;
};

// Splits the label off an entry key: a key that begins with a letter or
// digit must read "label: condition".
bool condition_of_key(std::string_view key, std::string_view& condition, std::string* error)
{
    // Keys that do not begin with a letter or digit, such as "/x", "(" or "!x", are conditions as
    // they stand.
    condition = key;
    if (key.empty() || !std::isalnum(static_cast<unsigned char>(key[0])))
        return true;
    std::size_t i = 0;
    while (i < key.size() && std::isalnum(static_cast<unsigned char>(key[i])))
        ++i;
    // "a1: /x" gives the condition "/x". "a1:/x" and "a1: " (which has only blanks after the
    // prefix) both fail.
    if (i + 1 < key.size() && key[i] == ':' && key[i + 1] == ' ') {
        std::string_view rest = key.substr(i + 2);
        if (rest.find_first_not_of(" \t") != std::string_view::npos) {
            condition = rest;
            return true;
        }
    }
    if (error)
        *error = "In helpfile condition '" + std::string(key) + "' expected prefix to end with ': '.";
    return false;
}

// Converts one value into the text of `topic`; false on a bad condition.
bool load_entry(help_file& out, const std::string& topic, const record_data& value, std::string* error, int depth = 0)
{
    // A string list is joined with a newline after every line, the last included, so ["a","b"]
    // becomes "a\nb\n". Other kinds return false without setting error.
    switch (value.kind) {
    case RECORD_STRING:
        out.entries.insert(topic, value.text);
        return true;
    case RECORD_STRING_LIST: {
        std::string text;
        for (const auto& line : value.list) {
            text += line;
            text += '\n';
        }
        out.entries.insert(topic, std::move(text));
        return true;
    }
    case RECORD_OBJECT:
        break;
    default:
        return false;
    }
    // A null object, or nesting past RECORD_MAX_DEPTH, is accepted without storing the topic.
    if (!value.object || depth > RECORD_MAX_DEPTH)
        return true;
    for (auto& entry : *value.object) {
        std::string_view condition;
        std::string message;
        int result = -1;
        // A key that breaks the prefix rule leaves result at -1, with the message from
        // condition_of_key.
        if (condition_of_key(entry.key, condition, &message))
            result = help_condition_eval(condition, &message);
        if (result < 0) {
            if (error)
                *error = message + "\n .. while processing entry '" + topic + "' condition '" + entry.key + "'.";
            return false;
        }
        // Sub-entries are tried in order and the first true one wins. If none holds, the topic is
        // left out.
        if (result)
            return load_entry(out, topic, entry.data, error, depth + 1);
    }
    return true;
}

std::string base_name(const std::string& path)
{
    // "help/chan.help" gives "chan.help".
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Logs a help-file error report, one entry per line; the last line at
// `last` (fatal at start-up ends the process there).
void log_report(log_severity last, const std::string& report)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = report.find('\n', start);
        std::string line = report.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl == std::string::npos) {
            log_module(MAIN_LOG, last, "%s", line.c_str());
            return;
        }
        // Earlier lines are downgraded from fatal to error, so the whole report is written before
        // the last line's fatal entry.
        log_module(MAIN_LOG, last == LOG_FATAL ? LOG_ERROR : last, "%s", line.c_str());
        start = nl + 1;
    }
}

std::shared_ptr<help_file> open_at_startup(const std::string& path, std::string name, expand_func expand)
{
    auto hf = std::make_shared<help_file>();
    std::string error;
    // A failure with an empty error, such as a missing database, is not logged and yields an empty
    // help file.
    if (!help_file_read(path, expand, *hf, &error) && !error.empty())
        log_report(LOG_FATAL, error);
    // The name is set after the read, because help_file_read overwrites it with the base name.
    hf->name = std::move(name);
    hf->expand = expand;
    return hf;
}

const std::string* find_topic(const help_file* hf, std::string_view topic)
{
    // A null file yields null; the const_cast exists because entries.find is called on a non-const
    // object.
    return hf ? const_cast<help_file*>(hf)->entries.find(topic) : nullptr;
}

} // namespace

int help_condition_eval(std::string_view condition, std::string* error)
{
    condition_parser parser(condition, error);
    return parser.parse();
}

bool help_file_read(const std::string& path, expand_func expand, help_file& out, std::string* error)
{
    out.name = base_name(path);
    out.expand = expand;
    // The output is reset first, so nothing from an earlier load survives.
    out.entries.clear();
    std::unique_ptr<record_object> db;
    try {
        db = parse_database_checked(path);
    } catch (const record_syntax_error& e) {
        if (error)
            *error = e.what();
        return false;
    }
    // A null database clears the error, so callers can tell a missing file from one with a report.
    if (!db) {
        if (error)
            error->clear();
        return false;
    }
    for (auto& entry : *db) {
        if (!load_entry(out, entry.key, entry.data, error)) {
            // A bad entry discards everything loaded so far rather than keeping a partial file.
            out.entries.clear();
            return false;
        }
    }
    return true;
}

std::shared_ptr<help_file> open_help_file(const std::string& path, expand_func expand)
{
    auto hf = open_at_startup(path, base_name(path), expand);
    // Only bare file names are entered in the default language, under their base name.
    if (path.find('/') == std::string::npos)
        default_language()->help_files.insert(hf->name, hf);
    return hf;
}

std::shared_ptr<help_file> open_language_help_file(const std::string& path, std::string name, expand_func expand)
{
    return open_at_startup(path, std::move(name), expand);
}

bool reread_help_file(std::shared_ptr<help_file>& hf, const std::string& path, std::string* error)
{
    // The new file is built separately, so a failed read leaves hf and the registered copy
    // untouched.
    auto fresh = std::make_shared<help_file>();
    std::string report;
    // hf may be null, in which case the new file has no expand function.
    if (!help_file_read(path, hf ? hf->expand : nullptr, *fresh, &report)) {
        if (report.empty())
            report = "Unable to read help file " + path + ".";
        log_report(LOG_ERROR, report);
        log_module(MAIN_LOG, LOG_ERROR, "Kept the previous help of %s.", path.c_str());
        if (error)
            *error = report;
        return false;
    }
    if (hf)
        fresh->expand = hf->expand;
    if (path.find('/') == std::string::npos)
        default_language()->help_files.insert(fresh->name, fresh);
    // Holders of the old shared_ptr keep the old text until they let it go.
    hf = std::move(fresh);
    return true;
}

bool help_file_has_topic(const help_file* hf, std::string_view topic)
{
    // An empty topic means "<index>", as in send_help.
    return find_topic(hf, topic.empty() ? std::string_view("<index>") : topic) != nullptr;
}

int send_help(irc_user* user, irc_user* bot, const help_file* hf, std::string_view topic)
{
    if (!hf) {
        message_user(user, bot, "HFMSG_MISSING_HELPFILE");
        return 0;
    }
    if (topic.empty())
        topic = "<index>";
    message_account_info info;
    const language* lang = default_language();
    // The account's language is used when it can be described and has one; otherwise the default
    // language is used.
    if (user && user->account && message_describe_account(user->account, info) && info.lang)
        lang = info.lang;
    // Bounds the walk up parent links to the number of languages plus one (with 3 languages, at
    // most 4 steps), so a cycle in the links cannot loop forever.
    std::uint32_t steps = all_languages().size() + 1;
    for (const language* l = lang; l && steps; l = l->parent, --steps) {
        // Each language's copy is looked up by this file's name and skipped when absent or null.
        // Text found there is still expanded with hf's own expand function.
        auto* copy = const_cast<language*>(l)->help_files.find(hf->name);
        if (!copy || !*copy)
            continue;
        if (const std::string* text = find_topic(copy->get(), topic))
            return message_user_help(user, bot, hf->expand, *text);
    }
    // A help file that is not entered in the default language (opened by a
    // path) still answers from its own entries.
    if (const std::string* text = find_topic(hf, topic))
        return message_user_help(user, bot, hf->expand, *text);
    // An unknown topic gets the file's "<missing>" text if it has one; otherwise it gets a generic
    // message.
    const std::string* missing = find_topic(hf, "<missing>");
    if (!missing)
        return message_user(user, bot, "MSG_TOPIC_UNKNOWN");
    return message_user_help(user, bot, hf->expand, *missing);
}

int send_binding_help(irc_user* user, irc_user* bot, std::string_view binding_name, std::string_view alias_words,
                      const help_file* hf, std::string_view command_name)
{
    // Shows the binding name in upper case, then its aliases if any, then the help of command_name
    // rather than of the binding name.
    std::string upper(binding_name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    message_user_type(MSGT_LITERAL, user, bot, "$b%s$b", {upper});
    if (!alias_words.empty())
        message_user(user, bot, "MCMSG_COMMAND_ALIASES", {binding_name, alias_words});
    return send_help(user, bot, hf, command_name);
}
