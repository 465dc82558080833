// Hostile wildcard patterns against hostile texts. glob_match is checked
// against a plain dynamic-programming matcher for short inputs, and
// mask_covers is checked for what "covered" promises: a text matched by the
// specific mask is matched by the general one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "irc/irc_text.h"
#include "storage/dict.h"

namespace {

// Pattern tokens: kind 0 literal (folded), 1 literal exact (escaped),
// 2 "?", 3 "*".
struct token { int kind; unsigned char c; };

std::vector<token> tokens_of(std::string_view p)
{
    std::vector<token> out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\\' && i + 1 < p.size())
            out.push_back({1, static_cast<unsigned char>(p[++i])});
        else if (c == '*')
            out.push_back({3, 0});
        else if (c == '?')
            out.push_back({2, 0});
        else
            out.push_back({0, c});
    }
    return out;
}

bool reference_match(std::string_view text, std::string_view pattern)
{
    auto toks = tokens_of(pattern);
    std::size_t n = text.size(), m = toks.size();
    std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
    ok[m][n] = 1;
    for (std::size_t j = m; j-- > 0;) {
        for (std::size_t i = n + 1; i-- > 0;) {
            const token& t = toks[j];
            bool r = false;
            if (t.kind == 3)
                r = ok[j + 1][i] || (i < n && ok[j][i + 1]);
            else if (i < n) {
                unsigned char c = static_cast<unsigned char>(text[i]);
                bool same = t.kind == 2 || (t.kind == 1 && c == t.c) ||
                            (t.kind == 0 && fold_char(c) == fold_char(t.c));
                r = same && ok[j + 1][i + 1];
            }
            ok[j][i] = r;
        }
    }
    return ok[0][0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Three fields separated by NUL: pattern, text, second mask.
    std::size_t a = in.find('\0');
    std::string_view pattern = in.substr(0, a);
    std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
    std::size_t b = rest.find('\0');
    std::string_view text = rest.substr(0, b);
    std::string_view other = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

    bool got = glob_match(text, pattern);
    if (pattern.size() <= 64 && text.size() <= 64 && got != reference_match(text, pattern))
        __builtin_trap();

    if (!other.empty()) {
        int covered = mask_covers(pattern, other);
        // Escapes make "matched by" subtle; only check plain masks.
        bool plain = pattern.find('\\') == std::string_view::npos && other.find('\\') == std::string_view::npos;
        if (covered == 0 && plain && glob_match(text, other) && !glob_match(text, pattern))
            __builtin_trap();
    }
    return 0;
}
