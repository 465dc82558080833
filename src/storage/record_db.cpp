#include "storage/record_db.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/logging.h"

record_data record_data::string(std::string s)
{
    record_data r;
    r.kind = RECORD_STRING;
    r.text = std::move(s);
    return r;
}

record_data record_data::make_object(std::unique_ptr<record_object> o)
{
    record_data r;
    r.kind = RECORD_OBJECT;
    r.object = o ? std::move(o) : database_new();
    return r;
}

record_data record_data::make_list(string_list l)
{
    record_data r;
    r.kind = RECORD_STRING_LIST;
    r.list = std::move(l);
    return r;
}

record_data record_data::clone() const
{
    record_data r;
    r.kind = kind;
    r.text = text;
    r.list = list;
    if (object)
        r.object = record_object_clone(*object);
    return r;
}

std::unique_ptr<record_object> database_new()
{
    return std::make_unique<record_object>();
}

std::unique_ptr<record_object> record_object_clone(const record_object& o)
{
    auto out = database_new();
    for (auto& n : o)
        out->insert(n.key, n.data.clone());
    return out;
}

namespace {

constexpr int END = -1;

inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes that end a run of ordinary string content.
constexpr std::array<bool, 256> make_string_stops()
{
    std::array<bool, 256> t{};
    t['"'] = t['\\'] = t['\n'] = true;
    return t;
}
constexpr std::array<bool, 256> string_stops = make_string_stops();

class record_parser {
public:
    record_parser(std::string_view text, const std::string& source)
        : p_(text.data()), len_(text.size()), source_(source) {}

    std::unique_ptr<record_object> parse_all()
    {
        auto root = database_new();
        for (;;) {
            skip_space();
            int c = get();
            if (c == END)
                break;
            if (c != '"')
                fail("Expected '\"'", c);
            parse_record_after_quote(*root, 0);
        }
        return root;
    }

private:
    int get()
    {
        if (pos_ >= len_)
            return END;
        unsigned char c = static_cast<unsigned char>(p_[pos_++]);
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        return c;
    }

    void unget(int c)
    {
        if (c == END)
            return;
        --pos_;
        if (c == '\n') {
            --line_;
            column_ = -1;
        } else {
            --column_;
        }
    }

    [[noreturn]] void fail(const char* reason, int c)
    {
        fail_at(reason, c, line_, column_);
    }

    [[noreturn]] void fail_at(const char* reason, int c, int line, int column)
    {
        char got = c == END ? static_cast<char>(0xFF) : static_cast<char>(c);
        std::string report = reason;
        report += " (got '";
        report += got;
        report += "') at ";
        report += source_;
        report += " line ";
        report += std::to_string(line);
        report += " column ";
        report += std::to_string(column);
        report += ".";
        throw record_syntax_error(report, reason, line, column);
    }

    // Skips whitespace and both comment forms.
    void skip_space()
    {
        for (;;) {
            // Fast path over runs of plain blanks.
            while (pos_ < len_) {
                char ch = p_[pos_];
                if (ch == ' ' || ch == '\t') {
                    ++pos_;
                    ++column_;
                } else if (ch == '\n') {
                    ++pos_;
                    ++line_;
                    column_ = 1;
                } else {
                    break;
                }
            }
            int c = get();
            if (c == END)
                return;
            if (is_space(c))
                continue;
            if (c == '/') {
                int c2 = get();
                if (c2 == '/') {
                    while ((c = get()) != END && c != '\n') {
                    }
                    continue;
                }
                if (c2 == '*') {
                    for (;;) {
                        c = get();
                        if (c == END)
                            return;
                        if (c == '*') {
                            while ((c = get()) == '*') {
                            }
                            if (c == '/' || c == END)
                                break;
                        }
                    }
                    if (c == END)
                        return;
                    continue;
                }
                unget(c2);
                unget(c);
                return;
            }
            unget(c);
            return;
        }
    }

    static int hex_value(int c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads a quoted string whose opening quote has been consumed into out
    // (which is cleared first).
    void parse_string(std::string& out)
    {
        const int start_line = line_;
        const int start_column = column_;
        out.clear();
        bool nul = false;
        for (;;) {
            // Copy the run of ordinary bytes in one go.
            const char* run = p_ + pos_;
            const char* end = p_ + len_;
            const char* q = run;
            while (q < end && !string_stops[static_cast<unsigned char>(*q)])
                ++q;
            if (q > run) {
                // A raw NUL byte ends the text just as an escaped one does.
                nul = nul || std::memchr(run, 0, static_cast<std::size_t>(q - run)) != nullptr;
                out.append(run, q);
                column_ += static_cast<int>(q - run);
                pos_ += static_cast<std::size_t>(q - run);
            }
            int c = get();
            if (c == END)
                fail_at("Premature end of file", END, start_line, start_column);
            if (c == '"')
                break;
            if (c == '\n') {
                unget(c);
                fail("Unterminated string", ' ');
            }
            // Backslash escape.
            int e = get();
            switch (e) {
            case END:
                fail_at("Premature end of file", END, start_line, start_column);
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                int d1 = get();
                int v1 = hex_value(d1);
                if (v1 < 0) {
                    unget(d1);
                    out += "\\x";
                    break;
                }
                int d2 = get();
                int v2 = hex_value(d2);
                if (v2 < 0) {
                    unget(d2);
                    v2 = v1;
                } else {
                    v2 += v1 * 16;
                }
                nul |= v2 == 0;
                out += static_cast<char>(v2);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    int max_digits = e <= '3' ? 3 : 2;
                    for (int i = 1; i < max_digits; ++i) {
                        int d = get();
                        if (d < '0' || d > '7') {
                            unget(d);
                            break;
                        }
                        value = value * 8 + (d - '0');
                    }
                    nul |= value == 0;
                    out += static_cast<char>(value);
                } else {
                    out += '\\';
                    out += static_cast<char>(e);
                }
                break;
            }
        }
        // A NUL byte ends the text for every user of it.
        if (nul)
            out.resize(out.find('\0'));
    }

    std::string parse_string()
    {
        std::string out;
        parse_string(out);
        return out;
    }

    void parse_list(string_list& list)
    {
        for (;;) {
            skip_space();
            int c = get();
            if (c == ')' || c == END)
                return;
            if (c != '"')
                fail("Expected '\"'", c);
            list.push_back(parse_string());
            skip_space();
            c = get();
            if (c == ')' || c == END)
                return;
            if (c != ',')
                fail("Expected ','", c);
        }
    }

    void parse_object(record_object& obj, int depth)
    {
        for (;;) {
            skip_space();
            int c = get();
            if (c == '}' || c == END)
                return;
            if (c != '"')
                fail("Expected '\"'", c);
            parse_record_after_quote(obj, depth);
        }
    }

    // A record whose key's opening quote has been consumed.
    void parse_record_after_quote(record_object& into, int depth)
    {
        std::string key = parse_string();
        skip_space();
        int c = get();
        if (c == '=') {
            skip_space();
            c = get();
        }
        record_data value;
        switch (c) {
        case END:
            fail("Premature end of file", END);
        case '{':
            if (depth + 1 > RECORD_MAX_DEPTH)
                fail("Nesting too deep", c);
            value.kind = RECORD_OBJECT;
            value.object = database_new();
            parse_object(*value.object, depth + 1);
            break;
        case '(':
            value.kind = RECORD_STRING_LIST;
            parse_list(value.list);
            break;
        case '"':
            value.kind = RECORD_STRING;
            value.text = parse_string();
            break;
        default:
            fail("Expected start of some record data", c);
        }
        skip_space();
        c = get();
        if (c == END)
            fail("Premature end of file", END);
        if (c != ';')
            fail("Expected ';'", c);
        into.insert(std::move(key), std::move(value));
    }

    const char* p_;
    std::size_t len_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
    const std::string& source_;
};

// The whole file, read into memory. It is read rather than mapped: a file
// truncated by someone else while we parse it must not fault the process.
class file_image {
public:
    // Returns 0 or an errno; logs why.
    int load(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            log_module(MAIN_LOG, LOG_ERROR, "Unable to open database file '%s' for reading: %s",
                       path.c_str(), std::strerror(e));
            return e;
        }
        struct stat st;
        if (fstat(fd, &st) < 0) {
            int e = errno;
            log_module(MAIN_LOG, LOG_ERROR, "Unable to fstat database file '%s': %s", path.c_str(),
                       std::strerror(e));
            ::close(fd);
            return e;
        }
        // One byte more than the size, so that the read which sees the end
        // of a file that did not grow needs no more room.
        std::size_t capacity = (S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0) + 1;
        if (capacity < 65536)
            capacity = 65536;
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity);
        std::size_t have = 0;
        for (;;) {
            if (have == capacity) {
                auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
                std::memcpy(bigger.get(), buffer_.get(), have);
                buffer_ = std::move(bigger);
                capacity *= 2;
            }
            ssize_t n = ::read(fd, buffer_.get() + have, capacity - have);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                log_module(MAIN_LOG, LOG_ERROR, "Unable to read database file '%s': %s", path.c_str(),
                           std::strerror(e));
                ::close(fd);
                return e;
            }
            if (n == 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        ::close(fd);
        size_ = have;
        return 0;
    }

    std::string_view view() const { return std::string_view(buffer_.get(), size_); }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
};

} // namespace

std::unique_ptr<record_object> parse_record_text(std::string_view text, const std::string& source)
{
    record_parser parser(text, source);
    return parser.parse_all();
}

std::unique_ptr<record_object> parse_database_checked(const std::string& path, int* err)
{
    file_image image;
    int e = image.load(path);
    if (err)
        *err = e;
    if (e)
        return nullptr;
    return parse_record_text(image.view(), path);
}

std::unique_ptr<record_object> parse_database(const std::string& path, int* err)
{
    try {
        return parse_database_checked(path, err);
    } catch (const record_syntax_error& ex) {
        log_module(MAIN_LOG, LOG_ERROR, "%s", ex.what());
        std::fflush(nullptr);
        _exit(1);
    }
}

record_data* database_get_path(record_object* db, std::string_view path)
{
    if (!db)
        return nullptr;
    for (;;) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        record_data* rd = db->find(part);
        if (!rd || slash == std::string_view::npos)
            return rd;
        if (rd->kind != RECORD_OBJECT)
            return nullptr;
        db = rd->object.get();
        path.remove_prefix(slash + 1);
    }
}

record_data* database_get_data(record_object* db, std::string_view path, record_kind kind)
{
    record_data* rd = database_get_path(db, path);
    return rd && rd->kind == kind ? rd : nullptr;
}

const std::string* database_get_string(record_object* db, std::string_view path)
{
    record_data* rd = database_get_data(db, path, RECORD_STRING);
    return rd ? &rd->text : nullptr;
}

record_object* database_get_object(record_object* db, std::string_view path)
{
    record_data* rd = database_get_data(db, path, RECORD_OBJECT);
    return rd ? rd->object.get() : nullptr;
}

const string_list* database_get_list(record_object* db, std::string_view path)
{
    record_data* rd = database_get_data(db, path, RECORD_STRING_LIST);
    return rd ? &rd->list : nullptr;
}
