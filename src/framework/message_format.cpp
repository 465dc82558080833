// The typed printf formatter of the message layer: conversions are parsed
// here and every value comes from a msg_arg whose kind is checked, so no
// text (a translation, a help file, a configured string) can make us read
// an argument that was not passed.

#include <cstdio>
#include <string>

#include "framework/messages.h"

namespace {

// Kinds of conversion character that msg_format and msg_format_signature act on; `bad` is any
// character that classify does not list.
enum class conv_class { integer, character, floating, text, bad };

// Maps a conversion character to its kind. Any character not listed, such as 'p' or 'n', is bad;
// parse_conversion reports 'n' with its own message and every other bad character as an unknown
// conversion.
conv_class classify(char c)
{
    switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        return conv_class::integer;
    case 'c':
        return conv_class::character;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        return conv_class::floating;
    case 's':
        return conv_class::text;
    default:
        return conv_class::bad;
    }
}

// Gives one letter per argument kind for signatures. Integer conversions and %c share 'i', so a
// translation may use %c where its default text uses %d without changing its signature; floating
// conversions give 'f' and text gives 's'.
char signature_char(conv_class c)
{
    switch (c) {
    case conv_class::integer:
    case conv_class::character:
        return 'i';
    case conv_class::floating:
        return 'f';
    default:
        return 's';
    }
}

// One parsed conversion. Positions are 1-based; 0 means "the next one".
struct conversion {
    // Where the caller resumes scanning, including after a malformed conversion, whose characters
    // up to here are copied literally.
    std::size_t end = 0;        // index just after the conversion character
    std::string flags;
    bool has_width = false;
    int width = 0;
    bool width_star = false;
    // Set only with width_star: the argument that holds the width, or 0 for the next sequential
    // one.
    int width_pos = 0;
    bool has_precision = false;
    int precision = 0;
    bool precision_star = false;
    int precision_pos = 0;
    // The value's own argument position from "N$"; -1 marks an explicit "0$", which is rejected.
    int pos = 0;
    char conv = 0;
    // Set only for "%%", which takes no argument and no flags.
    bool percent = false;       // "%%"
    // A malformed conversion consumes no argument in either msg_format or msg_format_signature.
    std::string problem;        // non-empty: malformed
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at i, saturating at a large value.
int read_number(std::string_view f, std::size_t& i)
{
    // Once v reaches 100000000, further digits are consumed but ignored, so v stays within int.
    // For example, "99999999999" reads as 999999999, and callers then clamp it to
    // MSG_FORMAT_MAX_FIELD or check it against MSG_FORMAT_MAX_ARGS.
    long v = 0;
    while (i < f.size() && is_digit(f[i])) {
        if (v < 100000000)
            v = v * 10 + (f[i] - '0');
        ++i;
    }
    return static_cast<int>(v);
}

// Reads "N$" at i if present; returns N (or 0 and leaves i alone).
int read_position(std::string_view f, std::size_t& i)
{
    // Works on a copy of i, so digits without a following '$' (a plain width such as "%5d") return
    // 0 and are left for the width parser to read again.
    std::size_t j = i;
    if (j >= f.size() || !is_digit(f[j]))
        return 0;
    int n = read_number(f, j);
    if (j < f.size() && f[j] == '$') {
        i = j + 1;
        // -1 lets parse_conversion tell "0$" apart from no position at all.
        return n > 0 ? n : -1;
    }
    return 0;
}

// Parses the conversion whose '%' is at start.
conversion parse_conversion(std::string_view f, std::size_t start)
{
    conversion c;
    std::size_t i = start + 1;
    if (i < f.size() && f[i] == '%') {
        c.percent = true;
        c.end = i + 1;
        return c;
    }
    c.pos = read_position(f, i);
    // A repeated flag is stored once, so "%--5d" keeps the flags as "-".
    while (i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0')) {
        if (c.flags.find(f[i]) == std::string::npos)
            c.flags += f[i];
        ++i;
    }
    // A '*' width may carry its own position: "%*2$d" takes its width from argument 2.
    if (i < f.size() && f[i] == '*') {
        ++i;
        c.has_width = c.width_star = true;
        c.width_pos = read_position(f, i);
    } else if (i < f.size() && is_digit(f[i])) {
        c.has_width = true;
        c.width = read_number(f, i);
    }
    if (i < f.size() && f[i] == '.') {
        ++i;
        c.has_precision = true;
        if (i < f.size() && f[i] == '*') {
            ++i;
            c.precision_star = true;
            c.precision_pos = read_position(f, i);
        } else {
            // "%.d" reads no digits and gives precision 0, as in printf.
            c.precision = read_number(f, i);
        }
    }
    // Length modifiers: the arguments carry their own types.
    while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'j' || f[i] == 'z' || f[i] == 't' || f[i] == 'L' || f[i] == 'q'))
        ++i;
    // The text ends after '%' and its modifiers; end is set to the text's size so that the caller
    // copies the rest literally and stops.
    if (i >= f.size()) {
        c.problem = "incomplete conversion at end of text";
        c.end = f.size();
        return c;
    }
    c.conv = f[i];
    c.end = i + 1;
    // Only the first problem found is recorded, in this order.
    if (c.conv == 'n')
        c.problem = "conversion %n is not allowed";
    else if (classify(c.conv) == conv_class::bad)
        c.problem = std::string("unknown conversion '%") + c.conv + "'";
    else if (c.pos < 0 || c.width_pos < 0 || c.precision_pos < 0)
        c.problem = "argument position 0";
    else if (c.pos > MSG_FORMAT_MAX_ARGS || c.width_pos > MSG_FORMAT_MAX_ARGS || c.precision_pos > MSG_FORMAT_MAX_ARGS)
        c.problem = "argument position too high";
    return c;
}

// Only the first error reaches *error, while every later one just keeps ok false; error may be
// null.
void note(std::string* error, bool& ok, const std::string& text)
{
    if (ok && error)
        *error = text;
    ok = false;
}

// Pads `s` to the field width.
void append_padded(std::string& out, std::string_view s, int width, bool left, char pad = ' ')
{
    // A negative width counts as 0. Left alignment always pads with spaces, and callers use the
    // default pad, so the '0' flag never zero-pads text or %c.
    std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    if (s.size() >= w) {
        out.append(s);
        return;
    }
    if (left) {
        out.append(s);
        out.append(w - s.size(), ' ');
    } else {
        out.append(w - s.size(), pad);
        out.append(s);
    }
}

// printf of one numeric value through a conversion we built ourselves.
template <class T>
void append_number(std::string& out, const conversion& c, int width, int precision, bool has_precision, const char* length, char conv, T value)
{
    // The spec is built only from checked parts: flags from the fixed set, a width and precision
    // already clamped, a length of "ll" or "", and a conversion that classify accepted. For
    // example, flags "-", width 5 and %d give "%-5lld".
    std::string spec = "%" + c.flags;
    if (width > 0)
        spec += std::to_string(width);
    if (has_precision)
        spec += "." + std::to_string(precision);
    spec += length;
    spec += conv;
    // The first call only measures. The second call prints into out's own storage, with one extra
    // byte for snprintf's terminating NUL, which the final resize then removes.
    int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n <= 0)
        return;
    std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::snprintf(out.data() + old, static_cast<std::size_t>(n) + 1, spec.c_str(), value);
    out.resize(old + static_cast<std::size_t>(n));
}

// The natural text of an argument, for a conversion of the wrong kind.
std::string natural_text(const msg_arg& a)
{
    // 64 bytes hold any long long or any %g output.
    char buf[64];
    switch (a.type()) {
    case msg_arg::kind::signed_int:
        std::snprintf(buf, sizeof buf, "%lld", a.as_signed());
        return buf;
    case msg_arg::kind::unsigned_int:
        std::snprintf(buf, sizeof buf, "%llu", a.as_unsigned());
        return buf;
    case msg_arg::kind::floating:
        std::snprintf(buf, sizeof buf, "%g", a.as_double());
        return buf;
    default:
        return std::string(a.as_text());
    }
}

} // namespace

// Appends the formatted text to out and returns false on any problem, but still produces its best
// text. A bad conversion is copied literally, a value of the wrong kind is printed in its natural
// text, and a missing argument prints nothing. The output may grow by at most MSG_FORMAT_MAX
// beyond out's starting size.
bool msg_format(std::string& out, std::string_view format, msg_args args, std::string* error)
{
    bool ok = true;
    // A positional conversion does not advance this, so in "%2$s %s" the plain %s takes argument
    // 1.
    std::size_t next = 0;  // next sequential argument (0-based)
    std::size_t limit = out.size() + MSG_FORMAT_MAX;
    auto fetch = [&](int pos, const char* what) -> const msg_arg* {
        std::size_t index = pos > 0 ? static_cast<std::size_t>(pos - 1) : next++;
        if (index >= args.size()) {
            note(error, ok, std::string("missing argument ") + std::to_string(index + 1) + " for " + what);
            return nullptr;
        }
        return &args[index];
    };
    // Reads a '*' width or precision, clamped to plus or minus INT32_MAX. An unsigned value above
    // INT32_MAX becomes INT32_MAX without going through as_signed.
    auto int_field = [&](int pos, const char* what, int& value) -> bool {
        const msg_arg* a = fetch(pos, what);
        if (!a)
            return false;
        if (!a->is_integer()) {
            note(error, ok, std::string("argument for ") + what + " is not an integer");
            return false;
        }
        long long v = a->as_signed();
        if (a->type() == msg_arg::kind::unsigned_int && a->as_unsigned() > static_cast<unsigned long long>(INT32_MAX))
            v = INT32_MAX;
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < -INT32_MAX) v = -INT32_MAX;
        value = static_cast<int>(v);
        return true;
    };

    std::size_t i = 0;
    while (i < format.size()) {
        // The limit is checked before each piece, so a single piece may pass it; the check after
        // the loop trims that.
        if (out.size() >= limit) {
            note(error, ok, "output too long");
            out.resize(limit);
            return false;
        }
        std::size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        conversion c = parse_conversion(format, pct);
        if (c.percent) {
            out += '%';
            i = c.end;
            continue;
        }
        // For example, "%n" or "%y" appears unchanged in the output and takes no argument.
        if (!c.problem.empty()) {
            note(error, ok, c.problem);
            out.append(format.substr(pct, c.end - pct));
            i = c.end;
            continue;
        }
        i = c.end;
        int width = c.width;
        bool left = c.flags.find('-') != std::string::npos;
        // As in printf, a negative '*' width means left alignment: -5 becomes a left-aligned width
        // of 5.
        if (c.width_star) {
            if (!int_field(c.width_pos, "field width", width))
                width = 0;
            if (width < 0) {
                left = true;
                width = -width;
            }
        }
        int precision = c.precision;
        bool has_precision = c.has_precision;
        // A failed or negative '*' precision behaves as if no precision had been given.
        if (c.precision_star) {
            if (!int_field(c.precision_pos, "precision", precision))
                has_precision = false;
            else if (precision < 0)
                has_precision = false;
        }
        // The clamp comes after the star handling, so literal widths and widths from arguments are
        // bounded alike.
        if (width > MSG_FORMAT_MAX_FIELD)
            width = MSG_FORMAT_MAX_FIELD;
        if (precision > MSG_FORMAT_MAX_FIELD && has_precision)
            precision = MSG_FORMAT_MAX_FIELD;
        // The copy carries a '-' that comes only from a negative '*' width into the snprintf spec.
        conversion spec = c;
        if (left && spec.flags.find('-') == std::string::npos)
            spec.flags += '-';

        // The value is fetched after the width and precision, so "%*d" takes the width argument
        // first, in printf order.
        const msg_arg* a = fetch(c.pos, "conversion");
        if (!a)
            continue;
        conv_class cls = classify(c.conv);
        switch (cls) {
        case conv_class::integer:
            if (a->is_integer() && (c.conv == 'd' || c.conv == 'i'))
                append_number(out, spec, width, precision, has_precision, "ll", c.conv, a->as_signed());
            else if (a->is_integer())
                append_number(out, spec, width, precision, has_precision, "ll", c.conv, a->as_unsigned());
            else {
                note(error, ok, std::string("argument for %") + c.conv + " is not an integer");
                append_padded(out, natural_text(*a), width, left);
            }
            break;
        case conv_class::character:
            if (a->is_integer()) {
                // Only the low byte is printed: 321 & 0xff is 65, so %c of 321 prints 'A'.
                char ch = static_cast<char>(a->as_unsigned() & 0xff);
                append_padded(out, std::string_view(&ch, 1), width, left);
            } else {
                note(error, ok, "argument for %c is not an integer");
                append_padded(out, natural_text(*a), width, left);
            }
            break;
        case conv_class::floating:
            if (a->type() == msg_arg::kind::floating)
                append_number(out, spec, width, precision, has_precision, "", c.conv, a->as_double());
            else if (a->is_integer())
                append_number(out, spec, width, precision, has_precision, "", c.conv,
                              a->type() == msg_arg::kind::signed_int ? static_cast<double>(a->as_signed())
                                                                     : static_cast<double>(a->as_unsigned()));
            else {
                note(error, ok, std::string("argument for %") + c.conv + " is not a number");
                append_padded(out, natural_text(*a), width, left);
            }
            break;
        case conv_class::text:
            if (a->type() == msg_arg::kind::text) {
                std::string_view s = a->as_text();
                // A precision cuts the text before the padding, so "%5.2s" of "abcd" gives "
                // ab".
                if (has_precision && static_cast<std::size_t>(precision) < s.size())
                    s = s.substr(0, static_cast<std::size_t>(precision));
                append_padded(out, s, width, left);
            } else {
                note(error, ok, "argument for %s is not text");
                append_padded(out, natural_text(*a), width, left);
            }
            break;
        case conv_class::bad:
            break;
        }
    }
    if (out.size() > limit) {
        note(error, ok, "output too long");
        out.resize(limit);
    }
    return ok;
}

// Builds a signature with one letter per argument position ('i', 'f' or 's') and '-' for a
// position the format never uses. For example, "%s has %d" gives "si" and "%2$d" alone gives "-i".
// merge_strings compares these signatures to accept translations.
bool msg_format_signature(std::string_view format, std::string& signature, std::string* error)
{
    signature.clear();
    bool ok = true;
    std::size_t next = 0;
    auto use = [&](int pos, char kind) {
        std::size_t index = pos > 0 ? static_cast<std::size_t>(pos - 1) : next++;
        // A position at or beyond MSG_FORMAT_MAX_ARGS is refused instead of growing the signature.
        if (index >= static_cast<std::size_t>(MSG_FORMAT_MAX_ARGS)) {
            note(error, ok, "too many arguments");
            return;
        }
        if (signature.size() <= index)
            signature.resize(index + 1, '-');
        // A position used with two kinds, for example "%1$s %1$d", is an error, and the first kind
        // stays.
        if (signature[index] != '-' && signature[index] != kind)
            note(error, ok, "argument " + std::to_string(index + 1) + " used as two kinds");
        else
            signature[index] = kind;
    };
    std::size_t i = 0;
    while (i < format.size()) {
        std::size_t pct = format.find('%', i);
        if (pct == std::string_view::npos)
            break;
        conversion c = parse_conversion(format, pct);
        i = c.end;
        if (c.percent)
            continue;
        if (!c.problem.empty()) {
            note(error, ok, c.problem);
            continue;
        }
        if (c.width_star)
            use(c.width_pos, 'i');
        if (c.precision_star)
            use(c.precision_pos, 'i');
        use(c.pos, signature_char(classify(c.conv)));
    }
    return ok;
}
