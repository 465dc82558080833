#include "storage/record_db.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif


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

// ---------------------------------------------------------------------------
// The compact tree

static_assert(sizeof(record_entry) == 24, "a record costs 24 bytes of arena");

const record_entry* record_entry::find(std::string_view key) const
{
    std::span<const record_entry> all = entries();
    std::size_t lo = 0, hi = all.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        int cmp = fold_compare(all[mid].key(), key);
        if (cmp == 0)
            return &all[mid];
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const record_entry* record_entry::get_path(std::string_view path) const
{
    const record_entry* at = this;
    for (;;) {
        std::size_t slash = path.find('/');
        const record_entry* found = at->find(path.substr(0, slash));
        if (!found || slash == std::string_view::npos)
            return found;
        if (found->kind() != RECORD_OBJECT)
            return nullptr;
        at = found;
        path.remove_prefix(slash + 1);
    }
}

const record_entry* record_entry::get_string(std::string_view path) const
{
    const record_entry* e = get_path(path);
    return e && e->kind() == RECORD_STRING ? e : nullptr;
}

namespace {
constexpr std::size_t ARENA_BLOCK = 1 << 20;
}

void* record_arena::allocate(std::size_t bytes, std::size_t align)
{
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (pad + bytes > left_) {
        std::size_t size = std::max(ARENA_BLOCK, bytes + align);
        blocks_.push_back(block{std::make_unique_for_overwrite<char[]>(size), size});
        footprint_ += size;
        next_ = blocks_.back().data.get();
        left_ = size;
        pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    }
    char* out = next_ + pad;
    next_ = out + bytes;
    left_ -= pad + bytes;
    return out;
}

void record_arena::reset()
{
    if (blocks_.empty())
        return;
    if (blocks_.size() > 1 || blocks_.front().size != ARENA_BLOCK) {
        blocks_.clear();
        footprint_ = 0;
        next_ = nullptr;
        left_ = 0;
        return;
    }
    next_ = blocks_.front().data.get();
    left_ = blocks_.front().size;
}

// ---------------------------------------------------------------------------
// The parser

namespace {

constexpr int END = -1;

// Read by every parsing thread, set by tests between parses.
std::atomic<bool> one_pass_objects{true};

// Thrown by the parser when it reaches the end of a buffer that is not the
// end of the input; the stream reads more and parses the step again.
struct need_more {};

struct parse_state {
    const char* buf = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::uint64_t origin = 0;            // input offset of buf[0]
    bool at_eof = true;
    int line = 1;
    std::uint64_t line_start = 0;        // input offset just after the last newline read
    std::uint64_t pushed_newline = UINT64_MAX;   // offset of a newline read and pushed back
};

// Reused between parses of one tree or records of one stream.
struct parse_scratch {
    std::vector<std::vector<record_entry>> levels;   // records of each open object
    std::vector<std::string_view> list;
    std::string unescaped;
};

inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes that end a run of ordinary string content.
constexpr std::array<bool, 256> string_stops = [] {
    std::array<bool, 256> t{};
    t['"'] = t['\\'] = t['\n'] = t[0] = true;
    return t;
}();

// The first byte at or after p (below n) that ends a run of string
// content, or n.
inline std::size_t scan_plain(const char* b, std::size_t p, std::size_t n)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    while (p + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, nul)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask)
            return p + static_cast<std::size_t>(__builtin_ctz(mask));
        p += 16;
    }
#endif
    while (p < n && !string_stops[static_cast<unsigned char>(b[p])])
        ++p;
    return p;
}

// fold_compare, skipping the common prefix of raw bytes first (keys of a
// sorted object usually share a long one).
inline int key_compare(std::string_view a, std::string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return fold_compare(a.substr(i), b.substr(i));
}

inline std::uint32_t meta_of(record_kind kind, std::size_t count)
{
    return (static_cast<std::uint32_t>(kind) << 30) | static_cast<std::uint32_t>(count);
}

class parser {
public:
    parser(parse_state& st, const std::string& source, record_arena& arena, parse_scratch& scratch)
        : st_(st), source_(source), arena_(arena), scratch_(scratch)
    {
        // Sized once: an outer object keeps a reference to its own level.
        if (scratch_.levels.size() < RECORD_MAX_DEPTH + 2)
            scratch_.levels.resize(RECORD_MAX_DEPTH + 2);
    }

    int get()
    {
        if (st_.pos >= st_.size) {
            if (!st_.at_eof)
                throw need_more{};
            return END;
        }
        unsigned char c = static_cast<unsigned char>(st_.buf[st_.pos++]);
        if (c == '\n') {
            ++st_.line;
            st_.line_start = st_.origin + st_.pos;
        }
        return c;
    }

    void unget(int c)
    {
        if (c == END)
            return;
        --st_.pos;
        if (c == '\n') {
            --st_.line;
            st_.pushed_newline = st_.origin + st_.pos;
        }
    }

    // The column as a reader counting bytes would see it: one past the last
    // byte read; a pushed-back newline leaves it at -1 (and pushing back
    // more lowers it further) until the newline is read again.
    int column() const
    {
        std::uint64_t at = st_.origin + st_.pos;
        if (st_.pushed_newline != UINT64_MAX && at <= st_.pushed_newline)
            return -1 - static_cast<int>(st_.pushed_newline - at);
        return static_cast<int>(at - st_.line_start) + 1;
    }

    [[noreturn]] void fail(const char* reason, int c) { fail_at(reason, c, st_.line, column()); }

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
            const char* b = st_.buf;
            std::size_t p = st_.pos;
            const std::size_t n = st_.size;
            while (p < n) {
                char ch = b[p];
                if (ch == ' ' || ch == '\t' || ch == '\r') {
                    ++p;
                } else if (ch == '\n') {
                    ++p;
                    ++st_.line;
                    st_.line_start = st_.origin + p;
                } else {
                    break;
                }
            }
            st_.pos = p;
            if (p < n) {
                char ch = b[p];
                if (ch != '/' && ch != '\v' && ch != '\f')
                    return;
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

    // Reads a quoted string whose opening quote has been consumed. Without
    // escapes (the usual case) the result views the text itself.
    std::string_view parse_string()
    {
        const int start_line = st_.line;
        const int start_column = column();
        const std::size_t begin = st_.pos;
        std::string& out = scratch_.unescaped;
        bool copied = false;
        for (;;) {
            const char* b = st_.buf;
            std::size_t p = st_.pos;
            const std::size_t n = st_.size;
            const std::size_t run = p;
            p = scan_plain(b, p, n);
            if (copied)
                out.append(b + run, p - run);
            st_.pos = p;
            int c = get();
            if (c == END)
                fail_at("Premature end of file", END, start_line, start_column);
            if (c == '"')
                break;
            if (c == '\n') {
                unget(c);
                fail("Unterminated string", ' ');
            }
            if (!copied) {
                out.assign(b + begin, st_.pos - 1 - begin);
                copied = true;
            }
            if (c == 0) {
                out += '\0';
                continue;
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
                    out += static_cast<char>(value);
                } else {
                    out += '\\';
                    out += static_cast<char>(e);
                }
                break;
            }
        }
        if (!copied) {
            std::size_t len = st_.pos - 1 - begin;
            if (len > record_entry::MAX_COUNT)
                fail("String too long", '"');
            return std::string_view(st_.buf + begin, len);
        }
        // A NUL byte ends the text for every user of it.
        std::size_t len = std::min(out.size(), out.find('\0'));
        if (len > record_entry::MAX_COUNT)
            fail("String too long", '"');
        char* copy = static_cast<char*>(arena_.allocate(len ? len : 1, 1));
        std::memcpy(copy, out.data(), len);
        return std::string_view(copy, len);
    }

    // A list's texts, copied into the arena as e's value.
    void store_list(const std::vector<std::string_view>& items, record_entry& e)
    {
        auto* copy = static_cast<std::string_view*>(
            arena_.allocate(sizeof(std::string_view) * std::max<std::size_t>(items.size(), 1),
                            alignof(std::string_view)));
        std::uninitialized_copy(items.begin(), items.end(), copy);
        e.value_ptr = copy;
        e.meta = meta_of(RECORD_STRING_LIST, items.size());
    }

    // The value whose first byte c has been consumed.
    void parse_value(int c, record_entry& e, int depth)
    {
        switch (c) {
        case END:
            fail("Premature end of file", END);
        case '{': {
            if (depth + 1 > RECORD_MAX_DEPTH)
                fail("Nesting too deep", c);
            std::span<const record_entry> records;
            if (!one_pass_objects.load(std::memory_order_relaxed) || !parse_plain_object(records, depth + 1))
                records = parse_object(depth + 1);
            e.value_ptr = records.data();
            e.meta = meta_of(RECORD_OBJECT, records.size());
            break;
        }
        case '(': {
            std::vector<std::string_view>& items = scratch_.list;
            items.clear();
            parse_list(items);
            if (items.size() > record_entry::MAX_COUNT)
                fail("List too long", ')');
            store_list(items, e);
            break;
        }
        case '"': {
            std::string_view text = parse_string();
            e.value_ptr = text.data();
            e.meta = meta_of(RECORD_STRING, text.size());
            break;
        }
        default:
            fail("Expected start of some record data", c);
        }
    }

    // Reads the ";" that ends a record.
    void expect_semicolon()
    {
        skip_space();
        int c = get();
        if (c == END)
            fail("Premature end of file", END);
        if (c != ';')
            fail("Expected ';'", c);
    }

    // A record whose key's opening quote has been consumed.
    void parse_record_after_quote(std::vector<record_entry>& into, int depth)
    {
        record_entry e;
        std::string_view key = parse_string();
        e.key_ptr = key.data();
        e.key_len = static_cast<std::uint32_t>(key.size());
        skip_space();
        int c = get();
        if (c == '=') {
            skip_space();
            c = get();
        }
        parse_value(c, e, depth);
        expect_semicolon();
        into.push_back(e);
    }

    // The shape databases are written in, read in one pass over the
    // buffer: an object whose records are all "key" "text"; or
    // "key" ("text", ...); between plain white space, the texts without
    // escapes, up to its "}" within the buffer. Returns false with nothing
    // consumed for anything else (comments, "=", escapes, nested objects,
    // the buffer's end, any error): parse_object then reads the object
    // again and reports what it finds. The result is the one parse_object
    // gives.
    bool parse_plain_object(std::span<const record_entry>& out, int depth)
    {
        const char* const b = st_.buf;
        const std::size_t n = st_.size;
        std::size_t p = st_.pos;
        int line = st_.line;
        std::uint64_t line_start = st_.line_start;
        auto skip_white = [&] {
            for (; p < n; ++p) {
                char ch = b[p];
                if (static_cast<unsigned char>(ch) > ' ')
                    return;   // the usual case: no white space at all
                if (ch == '\n') {
                    ++line;
                    line_start = st_.origin + p + 1;
                } else if (ch != ' ' && ch != '\t' && ch != '\r') {
                    return;
                }
            }
        };
        // A string whose opening quote is at p.
        auto text = [&](std::string_view& s) {
            std::size_t begin = p + 1;
            std::size_t end = scan_plain(b, begin, n);
            if (end >= n || b[end] != '"' || end - begin > record_entry::MAX_COUNT)
                return false;
            s = std::string_view(b + begin, end - begin);
            p = end + 1;
            return true;
        };
        // Filled by count (the vector only grows): the loop stays free of
        // calls.
        std::vector<record_entry>& records = scratch_.levels[static_cast<std::size_t>(depth)];
        std::vector<std::string_view>& items = scratch_.list;
        std::size_t count = 0;
        if (records.size() < 16)
            records.resize(16);
        for (;;) {
            skip_white();
            if (p >= n)
                return false;
            if (b[p] == '}') {
                ++p;
                break;
            }
            std::string_view key;
            if (b[p] != '"' || !text(key))
                return false;
            record_entry e;
            e.key_ptr = key.data();
            e.key_len = static_cast<std::uint32_t>(key.size());
            skip_white();
            if (p >= n)
                return false;
            if (b[p] == '"') {
                std::string_view value;
                if (!text(value))
                    return false;
                e.value_ptr = value.data();
                e.meta = meta_of(RECORD_STRING, value.size());
            } else if (b[p] == '(') {
                ++p;
                items.clear();
                for (;;) {
                    skip_white();
                    if (p >= n)
                        return false;
                    if (b[p] == ')')
                        break;
                    std::string_view item;
                    if (b[p] != '"' || !text(item))
                        return false;
                    items.push_back(item);
                    skip_white();
                    if (p >= n || (b[p] != ',' && b[p] != ')'))
                        return false;
                    if (b[p] == ',')
                        ++p;
                }
                ++p;   // the ")"
                if (items.size() > record_entry::MAX_COUNT)
                    return false;
                store_list(items, e);
            } else {
                return false;
            }
            skip_white();
            if (p >= n || b[p] != ';')
                return false;
            ++p;
            if (count == records.size())
                records.resize(2 * count);
            records[count++] = e;
        }
        if (count > record_entry::MAX_COUNT)
            return false;
        records.resize(count);
        st_.pos = p;
        st_.line = line;
        st_.line_start = line_start;
        out = store_object(records);
        return true;
    }

    // Records up to "}" or the end of the input, sorted by key with the
    // last of each repeated key kept, copied into the arena.
    std::span<const record_entry> parse_object(int depth)
    {
        std::vector<record_entry>& records = scratch_.levels[static_cast<std::size_t>(depth)];
        records.clear();
        for (;;) {
            skip_space();
            int c = get();
            if (c == '}' || c == END)
                break;
            if (c != '"')
                fail("Expected '\"'", c);
            parse_record_after_quote(records, depth);
        }
        return store_object(records);
    }

    // The top level: records up to the end of the input.
    std::span<const record_entry> parse_all()
    {
        std::vector<record_entry>& records = scratch_.levels[0];
        records.clear();
        for (;;) {
            skip_space();
            int c = get();
            if (c == END)
                break;
            if (c != '"')
                fail("Expected '\"'", c);
            parse_record_after_quote(records, 0);
        }
        return store_object(records);
    }

    void parse_list(std::vector<std::string_view>& items)
    {
        for (;;) {
            skip_space();
            int c = get();
            if (c == ')' || c == END)
                return;
            if (c != '"')
                fail("Expected '\"'", c);
            items.push_back(parse_string());
            skip_space();
            c = get();
            if (c == ')' || c == END)
                return;
            if (c != ',')
                fail("Expected ','", c);
        }
    }

    static constexpr std::size_t SMALL_OBJECT = 48;

    std::span<const record_entry> store_object(std::vector<record_entry>& records)
    {
        if (records.size() > record_entry::MAX_COUNT)
            fail("Object too large", '}');
        bool ordered = true;
        for (std::size_t i = 1; i < records.size() && ordered; ++i)
            ordered = key_compare(records[i - 1].key(), records[i].key()) < 0;
        if (!ordered) {
            // Objects out of order are mostly small (a record's fields in
            // its writer's order): an insertion sort takes them in place,
            // where a stable sort would first allocate a buffer. Both keep
            // equal keys in the order read.
            if (records.size() <= SMALL_OBJECT) {
                for (std::size_t i = 1; i < records.size(); ++i) {
                    record_entry r = records[i];
                    std::size_t j = i;
                    for (; j > 0 && fold_compare(r.key(), records[j - 1].key()) < 0; --j)
                        records[j] = records[j - 1];
                    records[j] = r;
                }
            } else {
                std::stable_sort(records.begin(), records.end(), [](const record_entry& a, const record_entry& b) {
                    return fold_compare(a.key(), b.key()) < 0;
                });
            }
            // Of a run of equal keys the last one read wins.
            std::size_t out = 0;
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (i + 1 < records.size() && fold_compare(records[i].key(), records[i + 1].key()) == 0)
                    continue;
                records[out++] = records[i];
            }
            records.resize(out);
        }
        if (records.empty())
            return {};
        auto* copy = static_cast<record_entry*>(
            arena_.allocate(sizeof(record_entry) * records.size(), alignof(record_entry)));
        std::uninitialized_copy(records.begin(), records.end(), copy);
        return std::span<const record_entry>(copy, records.size());
    }

private:
    parse_state& st_;
    const std::string& source_;
    record_arena& arena_;
    parse_scratch& scratch_;
};

// Reads a whole file into memory. It is read rather than mapped: a file
// truncated by someone else while we parse it must not fault the process.
// Returns 0 or an errno; *stage names the step that failed.
int load_file(const std::string& path, std::unique_ptr<char[]>& buffer, std::size_t& size, const char** stage)
{
    *stage = "open";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        int e = errno;
        *stage = "fstat";
        ::close(fd);
        return e;
    }
    // One byte more than the size, so that the read which sees the end of
    // a file that did not grow needs no more room.
    std::size_t capacity = (S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0) + 1;
    if (capacity < 65536)
        capacity = 65536;
    buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t have = 0;
    for (;;) {
        if (have == capacity) {
            auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(bigger.get(), buffer.get(), have);
            buffer = std::move(bigger);
            capacity *= 2;
        }
        ssize_t n = ::read(fd, buffer.get() + have, capacity - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            *stage = "read";
            ::close(fd);
            return e;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    size = have;
    return 0;
}

} // namespace

struct record_tree_builder {
    static void parse(record_tree& tree, std::string_view text, const std::string& source)
    {
        parse_state st;
        st.buf = text.data();
        st.size = text.size();
        parse_scratch scratch;
        parser p(st, source, tree.arena_, scratch);
        std::span<const record_entry> records = p.parse_all();
        tree.root_.value_ptr = records.data();
        tree.root_.meta = meta_of(RECORD_OBJECT, records.size());
    }

    static void adopt(record_tree& tree, std::unique_ptr<char[]> text, std::size_t size)
    {
        tree.text_ = std::move(text);
        tree.text_size_ = size;
    }
};

void record_set_one_pass(bool on) { one_pass_objects.store(on, std::memory_order_relaxed); }

record_tree record_parse_text(std::string_view text, const std::string& source)
{
    record_tree tree;
    record_tree_builder::parse(tree, text, source);
    return tree;
}

bool record_parse_file(const std::string& path, record_tree& out, int* err)
{
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    const char* stage = nullptr;
    int e = load_file(path, buffer, size, &stage);
    if (err)
        *err = e;
    if (e)
        return false;
    record_tree tree;
    record_tree_builder::parse(tree, std::string_view(buffer.get(), size), path);
    record_tree_builder::adopt(tree, std::move(buffer), size);
    out = std::move(tree);
    return true;
}

record_data record_data_from(const record_entry& entry)
{
    switch (entry.kind()) {
    case RECORD_OBJECT:
        return record_data::make_object(record_object_from(entry));
    case RECORD_STRING_LIST: {
        string_list list;
        list.reserve(entry.count());
        for (std::string_view s : entry.list())
            list.emplace_back(s);
        return record_data::make_list(std::move(list));
    }
    default:
        return record_data::string(std::string(entry.text()));
    }
}

std::unique_ptr<record_object> record_object_from(const record_entry& object)
{
    auto out = database_new();
    for (const record_entry& e : object.entries())
        out->insert(std::string(e.key()), record_data_from(e));
    return out;
}

// ---------------------------------------------------------------------------
// The streaming reader

namespace {
constexpr std::size_t STREAM_CHUNK = 1 << 20;
}

struct record_stream::impl {
    // Where the bytes come from.
    int fd = -1;
    bool own_fd = false;
    std::uint64_t file_offset = 0;        // next byte to read from the file
    std::string_view text;                // or: text held by the caller
    std::size_t chunk = STREAM_CHUNK;
    std::uint64_t size_hint = 0;

    std::string source_name;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t buffer_peak = 0;
    parse_state st;
    parse_state value_at;                 // the state at the current value's first byte
    parse_scratch scratch;
    record_arena arena;

    std::size_t levels = 0;
    bool nested_root = false;
    bool pending = false;                 // a record's value is waiting
    bool done = false;                    // the top level has ended
    std::string key;
    record_kind kind = RECORD_STRING;
    record_entry value;
    std::uint64_t record_start = 0;
    std::uint64_t record_end = 0;

    ~impl()
    {
        if (own_fd && fd >= 0)
            ::close(fd);
    }

    parser make_parser() { return parser(st, source_name, arena, scratch); }

    // Reads more input after what the buffer holds; sets at_eof at the end.
    void fill()
    {
        if (st.size == capacity) {
            std::size_t bigger = capacity ? capacity * 2 : std::max<std::size_t>(chunk, 16);
            auto grown = std::make_unique_for_overwrite<char[]>(bigger);
            if (st.size)
                std::memcpy(grown.get(), buffer.get(), st.size);
            buffer = std::move(grown);
            capacity = bigger;
            buffer_peak = std::max(buffer_peak, capacity);
        }
        std::size_t room = std::min(capacity - st.size, chunk);
        std::size_t got = 0;
        if (fd >= 0) {
            for (;;) {
                ssize_t n = ::pread(fd, buffer.get() + st.size, room, static_cast<off_t>(file_offset));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw std::system_error(errno, std::generic_category(), "read " + source_name);
                got = static_cast<std::size_t>(n);
                break;
            }
            file_offset += got;
        } else {
            got = std::min(room, text.size());
            std::memcpy(buffer.get() + st.size, text.data(), got);
            text.remove_prefix(got);
        }
        if (got == 0)
            st.at_eof = true;
        st.size += got;
        st.buf = buffer.get();
    }

    // Runs a parsing step; when it runs out of buffered input, drops what
    // lies before the step's start, reads more and runs it again.
    template <class F>
    auto retry(F&& step)
    {
        for (;;) {
            parse_state saved = st;
            try {
                return step();
            } catch (const need_more&) {
                st = saved;
                std::size_t keep = saved.pos;
                if (value_at.buf == st.buf && value_at.pos >= keep)
                    value_at.pos -= keep;
                if (keep) {
                    std::memmove(buffer.get(), buffer.get() + keep, st.size - keep);
                    st.size -= keep;
                    st.pos -= keep;
                    st.origin += keep;
                }
                arena.reset();
                fill();
                value_at.buf = st.buf;
                value_at.size = st.size;
                value_at.origin = st.origin;
                value_at.at_eof = st.at_eof;
            }
        }
    }

    bool next()
    {
        if (pending)
            skip();
        arena.reset();
        if (done)
            return false;
        return retry([&]() -> bool {
            parser p = make_parser();
            p.skip_space();
            std::uint64_t start = st.origin + st.pos;
            int c = p.get();
            const bool in_object = levels > 0 || nested_root;
            if (in_object && c == '}') {
                p.expect_semicolon();
                if (levels > 0)
                    --levels;
                else
                    done = true;   // the streamed object has ended
                return false;
            }
            if (c == END) {
                if (in_object)
                    p.fail("Premature end of file", END);
                done = true;
                return false;
            }
            if (c != '"')
                p.fail("Expected '\"'", c);
            std::string_view k = p.parse_string();
            p.skip_space();
            c = p.get();
            if (c == '=') {
                p.skip_space();
                c = p.get();
            }
            switch (c) {
            case END:
                p.fail("Premature end of file", END);
            case '{': kind = RECORD_OBJECT; break;
            case '(': kind = RECORD_STRING_LIST; break;
            case '"': kind = RECORD_STRING; break;
            default:
                p.fail("Expected start of some record data", c);
            }
            key.assign(k);
            record_start = start;
            value_at = st;
            --value_at.pos;   // back to the value's first byte (never a newline)
            pending = true;
            return true;
        });
    }

    int absolute_depth() const { return static_cast<int>(levels) + (nested_root ? 1 : 0); }

    const record_entry& read()
    {
        if (!pending)
            return value;
        st = value_at;
        retry([&] {
            arena.reset();
            parser p = make_parser();
            record_entry e;
            e.key_ptr = key.data();
            e.key_len = static_cast<std::uint32_t>(key.size());
            p.parse_value(p.get(), e, absolute_depth());
            p.expect_semicolon();
            value = e;
        });
        record_end = st.origin + st.pos;
        pending = false;
        return value;
    }

    bool enter()
    {
        if (!pending || kind != RECORD_OBJECT)
            return false;
        if (absolute_depth() + 1 > RECORD_MAX_DEPTH) {
            st = value_at;
            parser p = make_parser();
            p.fail("Nesting too deep", p.get());
        }
        st = value_at;
        ++st.pos;   // the "{"
        ++levels;
        pending = false;
        return true;
    }

    void skip()
    {
        if (!pending)
            return;
        if (kind != RECORD_OBJECT) {
            read();
            return;
        }
        std::uint64_t start = record_start;
        std::size_t depth = levels;
        enter();
        while (levels > depth)
            next();   // skips each record it passes
        record_start = start;
        record_end = st.origin + st.pos;
    }
};

namespace {

// Bytes of a regular file from offset on; 0 when unknown.
std::uint64_t bytes_after(int fd, std::uint64_t offset)
{
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < offset)
        return 0;
    return static_cast<std::uint64_t>(st.st_size) - offset;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading ahead

namespace {

// A batch is handed over when its texts reach this many bytes or it holds
// this many steps; at most AHEAD_QUEUE batches wait, so the text parsed
// ahead is a few hundred KiB whatever the file's size.
constexpr std::size_t AHEAD_BATCH_BYTES = 256 << 10;
constexpr std::size_t AHEAD_BATCH_STEPS = 2048;
constexpr std::size_t AHEAD_QUEUE = 4;

enum class ahead_kind : std::uint8_t { record, skipped, failed, entered, object_end, input_end };

// One step of the walk: a record read whole (its key and value copied into
// the batch), a record skipped, a record whose value is a syntax error (the batch's error,
// thrown when the reader reads or skips the value, as the plain stream
// does), an object entered, the end of an entered object (at record_end)
// or of the input.
struct ahead_step {
    ahead_kind what = ahead_kind::input_end;
    record_kind kind = RECORD_STRING;
    int value_line = 0;
    record_entry value;   // the key in key_ptr and key_len
    std::uint64_t record_start = 0;
    std::uint64_t record_end = 0;
    std::uint64_t value_start = 0;
};

struct ahead_batch {
    std::vector<ahead_step> steps;
    record_arena arena;
    std::size_t bytes = 0;
    std::size_t buffer_peak = 0;
    std::exception_ptr error;   // what the parse threw after these steps
};

// Copies a record (its key and value) into one block of a batch's arena:
// the texts the parser left in its buffer are overwritten as it reads on.
class ahead_copier {
public:
    // Bytes a copy of e's value takes: its texts, its arrays and room to
    // align each array.
    static std::size_t size_of(const record_entry& e)
    {
        switch (e.kind()) {
        case RECORD_OBJECT: {
            std::size_t n = sizeof(record_entry) * e.count() + alignof(record_entry);
            for (const record_entry& r : e.entries())
                n += r.key_len + size_of(r);
            return n;
        }
        case RECORD_STRING_LIST: {
            std::size_t n = sizeof(std::string_view) * e.count() + alignof(std::string_view);
            for (std::string_view t : e.list())
                n += t.size();
            return n;
        }
        default:
            return e.count();
        }
    }

    // Copies the record whose key is key and value from into to, in the
    // batch's arena.
    static void record(ahead_batch& batch, std::string_view key, const record_entry& from, record_entry& to)
    {
        std::size_t bytes = key.size() + size_of(from);
        void* block = batch.arena.allocate(std::max<std::size_t>(bytes, 1), alignof(record_entry));
        ahead_copier copy(static_cast<char*>(block));
        batch.bytes += bytes;
        std::string_view k = copy.text(key);
        to.key_ptr = k.data();
        to.key_len = static_cast<std::uint32_t>(k.size());
        copy.value(from, to);
    }

private:
    explicit ahead_copier(char* block) : at_(block) {}

    std::string_view text(std::string_view t)
    {
        char* out = at_;
        if (!t.empty())   // an empty text may have no address
            std::memcpy(out, t.data(), t.size());
        at_ += t.size();
        return std::string_view(out, t.size());
    }

    template <class T>
    T* array(std::size_t n)
    {
        at_ += (alignof(T) - reinterpret_cast<std::uintptr_t>(at_) % alignof(T)) % alignof(T);
        T* out = reinterpret_cast<T*>(at_);
        std::uninitialized_default_construct_n(out, n);
        at_ += sizeof(T) * n;
        return out;
    }

    // A deep copy of from's value into to (whose key is set apart).
    void value(const record_entry& from, record_entry& to)
    {
        to.meta = from.meta;
        switch (from.kind()) {
        case RECORD_OBJECT: {
            std::span<const record_entry> in = from.entries();
            auto* out = array<record_entry>(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) {
                std::string_view k = text(in[i].key());
                out[i].key_ptr = k.data();
                out[i].key_len = in[i].key_len;
                value(in[i], out[i]);
            }
            to.value_ptr = out;
            break;
        }
        case RECORD_STRING_LIST: {
            std::span<const std::string_view> in = from.list();
            auto* out = array<std::string_view>(in.size());
            for (std::size_t i = 0; i < in.size(); ++i)
                out[i] = text(in[i]);
            to.value_ptr = out;
            break;
        }
        default:
            to.value_ptr = text(from.text()).data();
            break;
        }
    }

    char* at_;
};

} // namespace

// The stream read ahead. The parsing thread owns the plain stream and the
// batch it fills; the caller's thread owns the batch it reads. Batches
// change hands only under the lock, through `full` (parsed, waiting) and
// `spare` (read, to be filled again), so no record is ever seen by both
// threads at once.
struct record_stream::ahead {
    // The parsing thread's.
    std::unique_ptr<record_stream> in;
    record_walk walk;

    // Shared, under `lock`.
    std::mutex lock;
    std::condition_variable parsed;   // a batch was added to `full`
    std::condition_variable taken;    // `full` shrank, or stopping was set
    std::deque<std::unique_ptr<ahead_batch>> full;
    std::vector<std::unique_ptr<ahead_batch>> spare;
    bool stopping = false;

    // The reader's.
    std::unique_ptr<ahead_batch> current;
    std::size_t at = 0;
    std::uint64_t size_hint = 0;
    std::size_t buffer_peak = 0;
    std::size_t levels = 0;
    bool pending = false;
    bool done = false;
    ahead_kind what = ahead_kind::record;
    std::string_view key;
    record_kind kind = RECORD_STRING;
    record_entry value;
    std::uint64_t record_start = 0;
    std::uint64_t record_end = 0;
    std::uint64_t value_end = 0;    // record_end once the value is read
    std::uint64_t object_end = 0;   // where the object left last ended
    std::uint64_t value_start = 0;
    int value_line = 0;

    std::thread worker;

    ~ahead()
    {
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        taken.notify_all();
        worker.join();
    }

    static bool named(const std::vector<std::string>& names, std::string_view k)
    {
        for (const std::string& name : names)
            if (fold_equal(name, k))
                return true;
        return false;
    }

    // The parsing thread: walks the plain stream, copying each step into
    // the batch being filled.
    void parse()
    {
        std::unique_ptr<ahead_batch> batch = fresh_batch();
        if (!batch)
            return;
        try {
            for (;;) {
                ahead_step step;
                bool last = false;
                if (in->next()) {
                    step.kind = in->kind();
                    step.record_start = in->record_start();
                    step.value_start = in->value_start();
                    step.value_line = in->value_line();
                    if (in->depth() == 0 && step.kind == RECORD_OBJECT && named(walk.entered, in->key())) {
                        in->enter();
                        ahead_copier::record(*batch, in->key(), record_entry(), step.value);
                        step.what = ahead_kind::entered;
                    } else {
                        try {
                            if (in->depth() == 0 && !walk.read.empty() && !named(walk.read, in->key())) {
                                in->skip();
                                ahead_copier::record(*batch, in->key(), record_entry(), step.value);
                                step.what = ahead_kind::skipped;
                            } else {
                                ahead_copier::record(*batch, in->key(), in->read(), step.value);
                                step.what = ahead_kind::record;
                            }
                        } catch (...) {
                            ahead_copier::record(*batch, in->key(), record_entry(), step.value);
                            step.what = ahead_kind::failed;
                            batch->steps.push_back(step);
                            throw;
                        }
                        step.record_end = in->record_end();
                    }
                } else if (in->p_->done) {
                    step.what = ahead_kind::input_end;
                    last = true;
                } else {
                    step.what = ahead_kind::object_end;
                    step.record_end = in->p_->st.origin + in->p_->st.pos;
                }
                batch->steps.push_back(step);
                if (last)
                    break;
                if (batch->bytes >= AHEAD_BATCH_BYTES || batch->steps.size() >= AHEAD_BATCH_STEPS) {
                    if (!hand_over(std::move(batch)))
                        return;
                    batch = fresh_batch();
                    if (!batch)
                        return;
                }
            }
        } catch (...) {
            batch->error = std::current_exception();
        }
        hand_over(std::move(batch));
    }

    // A batch to fill once fewer than AHEAD_QUEUE wait; nullptr when the
    // reader has gone. Every batch is made before the thread starts: with
    // one at the reader and AHEAD_QUEUE - 1 waiting, two are spare.
    std::unique_ptr<ahead_batch> fresh_batch()
    {
        std::unique_lock<std::mutex> hold(lock);
        taken.wait(hold, [&] { return stopping || (full.size() < AHEAD_QUEUE && !spare.empty()); });
        if (stopping)
            return nullptr;
        std::unique_ptr<ahead_batch> batch = std::move(spare.back());
        spare.pop_back();
        return batch;
    }

    bool hand_over(std::unique_ptr<ahead_batch> batch)
    {
        batch->buffer_peak = in->buffer_peak();
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopping)
                return false;
            full.push_back(std::move(batch));
        }
        parsed.notify_one();
        return true;
    }

    // The reader's next step, waiting for the parsing thread when it has
    // none; rethrows the parse's error once every step before it is taken.
    // The step taken last stays valid until the next call.
    const ahead_step& take()
    {
        while (!current || at == current->steps.size()) {
            if (current && current->error)
                std::rethrow_exception(current->error);
            std::unique_lock<std::mutex> hold(lock);
            if (current) {
                current->steps.clear();
                current->arena.reset();
                current->bytes = 0;
                spare.push_back(std::move(current));
            }
            parsed.wait(hold, [&] { return !full.empty(); });
            current = std::move(full.front());
            full.pop_front();
            hold.unlock();
            taken.notify_one();
            at = 0;
            buffer_peak = std::max(buffer_peak, current->buffer_peak);
        }
        return current->steps[at++];
    }

    bool next()
    {
        if (pending)
            skip();
        if (done)
            return false;
        const ahead_step& step = take();
        switch (step.what) {
        case ahead_kind::input_end:
            done = true;
            return false;
        case ahead_kind::object_end:
            --levels;
            object_end = step.record_end;
            return false;
        default:
            break;
        }
        what = step.what;
        key = step.value.key();
        kind = step.kind;
        value = step.value;
        record_start = step.record_start;
        value_end = step.record_end;
        value_start = step.value_start;
        value_line = step.value_line;
        pending = true;
        return true;
    }

    const record_entry& read()
    {
        if (!pending)
            return value;
        if (what == ahead_kind::failed)
            std::rethrow_exception(current->error);
        if (what == ahead_kind::entered)
            throw std::logic_error("record_stream: an object the walk enters was read whole");
        if (what == ahead_kind::skipped)
            throw std::logic_error("record_stream: a record the walk skips was read");
        pending = false;
        record_end = value_end;
        return value;
    }

    bool enter()
    {
        if (!pending || kind != RECORD_OBJECT)
            return false;
        if (what == ahead_kind::failed)
            std::rethrow_exception(current->error);
        if (what != ahead_kind::entered)
            throw std::logic_error("record_stream: an object the walk does not enter was entered");
        ++levels;
        pending = false;
        return true;
    }

    void skip()
    {
        if (!pending)
            return;
        if (what == ahead_kind::failed)
            std::rethrow_exception(current->error);
        pending = false;
        if (what != ahead_kind::entered) {
            record_end = value_end;
            return;
        }
        std::uint64_t start = record_start;
        std::size_t depth = levels++;
        while (levels > depth)
            next();
        record_start = start;
        record_end = object_end;
    }
};

record_stream::record_stream(std::unique_ptr<impl> p) : p_(std::move(p)) {}
record_stream::record_stream(std::unique_ptr<ahead> a) : a_(std::move(a)) {}
record_stream::~record_stream() = default;

std::unique_ptr<record_stream> record_stream::start_ahead(std::unique_ptr<record_stream> plain, record_walk walk)
{
    auto a = std::make_unique<ahead>();
    a->size_hint = plain->size_hint();
    a->in = std::move(plain);
    a->walk = std::move(walk);
    for (std::size_t i = 0; i < AHEAD_QUEUE + 2; ++i)
        a->spare.push_back(std::make_unique<ahead_batch>());
    // The thread starts with every signal blocked but those its own fault
    // raises: the process's signals stay with the caller's thread.
    sigset_t all, saved;
    sigfillset(&all);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, own);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        a->worker = std::thread([p = a.get()] { p->parse(); });
    } catch (const std::system_error&) {
        // no thread: worker stays empty
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!a->worker.joinable())
        return std::move(a->in);   // no second thread: read as usual
    return std::unique_ptr<record_stream>(new record_stream(std::move(a)));
}

std::unique_ptr<record_stream> record_stream::open_file_ahead(const std::string& path, record_walk walk, int* err)
{
    std::unique_ptr<record_stream> plain = open_file(path, err);
    if (!plain)
        return nullptr;
    return start_ahead(std::move(plain), std::move(walk));
}

std::unique_ptr<record_stream> record_stream::open_text_ahead(std::string_view text, const std::string& source,
                                                             record_walk walk, std::size_t chunk)
{
    return start_ahead(open_text(text, source, chunk), std::move(walk));
}

std::unique_ptr<record_stream> record_stream::open_file(const std::string& path, int* err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (err)
        *err = fd < 0 ? errno : 0;
    if (fd < 0)
        return nullptr;
    auto p = std::make_unique<impl>();
    p->fd = fd;
    p->own_fd = true;
    p->source_name = path;
    p->st.at_eof = false;
    p->size_hint = bytes_after(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<record_stream>(new record_stream(std::move(p)));
}

std::unique_ptr<record_stream> record_stream::open_fd(int fd, const std::string& source)
{
    auto p = std::make_unique<impl>();
    p->fd = fd;
    p->source_name = source;
    p->st.at_eof = false;
    p->size_hint = bytes_after(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<record_stream>(new record_stream(std::move(p)));
}

std::unique_ptr<record_stream> record_stream::open_text(std::string_view text, const std::string& source,
                                                       std::size_t chunk)
{
    auto p = std::make_unique<impl>();
    p->text = text;
    p->size_hint = text.size();
    p->chunk = std::max<std::size_t>(chunk, 1);
    p->source_name = source;
    p->st.at_eof = false;
    return std::unique_ptr<record_stream>(new record_stream(std::move(p)));
}

std::unique_ptr<record_stream> record_stream::open_object_at(int fd, const std::string& source,
                                                             std::uint64_t offset, int line)
{
    auto p = std::make_unique<impl>();
    p->fd = fd;
    p->source_name = source;
    p->file_offset = offset + 1;   // past the "{"
    p->st.origin = offset + 1;
    p->st.at_eof = false;
    p->st.line = line;
    // The column is unknown here; a syntax error in an object read this
    // way was already reported by the first pass over the file.
    p->st.line_start = offset;
    p->nested_root = true;
    p->size_hint = bytes_after(fd, offset);
    return std::unique_ptr<record_stream>(new record_stream(std::move(p)));
}

bool record_stream::next() { return a_ ? a_->next() : p_->next(); }
std::string_view record_stream::key() const { return a_ ? a_->key : std::string_view(p_->key); }
record_kind record_stream::kind() const { return a_ ? a_->kind : p_->kind; }
const record_entry& record_stream::read() { return a_ ? a_->read() : p_->read(); }
bool record_stream::enter() { return a_ ? a_->enter() : p_->enter(); }

void record_stream::skip()
{
    if (a_)
        a_->skip();
    else
        p_->skip();
}

int record_stream::depth() const { return static_cast<int>(a_ ? a_->levels : p_->levels); }
std::uint64_t record_stream::record_start() const { return a_ ? a_->record_start : p_->record_start; }
std::uint64_t record_stream::record_end() const { return a_ ? a_->record_end : p_->record_end; }

std::uint64_t record_stream::value_start() const
{
    return a_ ? a_->value_start : p_->value_at.origin + p_->value_at.pos;
}

int record_stream::value_line() const { return a_ ? a_->value_line : p_->value_at.line; }
std::size_t record_stream::buffer_peak() const { return a_ ? a_->buffer_peak : p_->buffer_peak; }
std::uint64_t record_stream::size_hint() const { return a_ ? a_->size_hint : p_->size_hint; }

void record_stream::finish()
{
    if (a_) {
        while (!a_->done)
            a_->next();
        return;
    }
    while (!p_->done)
        p_->next();   // skips each record it passes
}

// ---------------------------------------------------------------------------
// Owning trees

std::unique_ptr<record_object> parse_record_text(std::string_view text, const std::string& source)
{
    record_tree tree = record_parse_text(text, source);
    return record_object_from(tree.root());
}

std::unique_ptr<record_object> record_load_file(const std::string& path, int* err, const char** stage)
{
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    const char* failed = nullptr;
    int e = load_file(path, buffer, size, &failed);
    if (err)
        *err = e;
    if (stage)
        *stage = e ? failed : nullptr;
    if (e)
        return nullptr;
    return parse_record_text(std::string_view(buffer.get(), size), path);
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
