// A text of everything a database reader sees of a stream: each record's
// depth, key, kind, offsets, line and value (or that it was entered or
// skipped), each object's end, then the syntax error if one came. Two
// streams over the same text (the plain one and one read ahead) must give
// the same transcript.
#pragma once

#include <string>
#include <string_view>

#include "storage/record_db.h"

namespace test_support {

inline void dump_value(const record_entry& e, std::string& out)
{
    switch (e.kind()) {
    case RECORD_OBJECT:
        out += '{';
        for (const record_entry& r : e.entries()) {
            out.append(r.key()) += '=';
            dump_value(r, out);
            out += ';';
        }
        out += '}';
        break;
    case RECORD_STRING_LIST:
        out += '(';
        for (std::string_view s : e.list())
            out.append(s) += ',';
        out += ')';
        break;
    default:
        out.append("\"").append(e.text()) += '"';
    }
}

// Walks the stream as walk says: top-level objects named in walk.entered
// are entered; records whose key starts with skip_prefix are skipped; the
// rest is read whole.
inline std::string transcript(record_stream& in, const record_walk& walk, std::string_view skip_prefix)
{
    auto entered = [&](std::string_view key) {
        for (const std::string& name : walk.entered)
            if (fold_equal(name, key))
                return true;
        return false;
    };
    std::string out;
    try {
        for (;;) {
            if (!in.next()) {
                out += "end " + std::to_string(in.depth()) + " after " + std::to_string(in.record_end()) + "\n";
                if (in.depth() == 0 && !in.next())
                    break;
                continue;
            }
            out += std::to_string(in.depth()) + " ";
            out.append(in.key()) += " " + std::to_string(in.kind()) + " @" + std::to_string(in.record_start()) + "/"
                + std::to_string(in.value_start()) + " line " + std::to_string(in.value_line()) + ": ";
            if (in.key().starts_with(skip_prefix)) {
                in.skip();
                out += "skipped";
            } else if (in.depth() == 0 && in.kind() == RECORD_OBJECT && entered(in.key())) {
                in.enter();
                out += "entered\n";
                continue;
            } else {
                dump_value(in.read(), out);
            }
            out += " to " + std::to_string(in.record_end()) + "\n";
        }
    } catch (const record_syntax_error& e) {
        out += e.what();
    }
    return out;
}

} // namespace test_support
