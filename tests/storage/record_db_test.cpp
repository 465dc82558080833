/*
 * Tests the record text reader in each of its forms. The whole-text parse into a record_object
 * must give exact syntax-error messages, handle escapes, comments and case-folded keys, and
 * enforce a nesting limit. The chunked record_stream must give the same records or the same error
 * as the tree parse at every chunk size. The compact record_tree sorts keys, keeps the last of a
 * repeated key, and views the text itself. The one-pass object reader must agree with the general
 * one. The read-ahead stream parses on another thread under a record_walk, and it must match the
 * plain stream, keep its buffer small, refuse walks it was not set up for, and carry errors back
 * to the caller.
 */
#include "storage/record_db.h"
#include "support/record_compare.h"
#include "support/record_transcript.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <gtest/gtest.h>


namespace {

// Returns the syntax error's message, or an empty string when the text parses. Any other exception
// escapes and fails the test.
std::string error_of(const std::string& text)
{
    try {
        parse_record_text(text, "t.conf");
    } catch (const record_syntax_error& e) {
        return e.what();
    }
    return "";
}

TEST(RecordDb, SyntaxErrors)
{
    struct row { std::string text; std::string error; };
    // Each message is matched whole, with the offending character, file name, line and column, so
    // any change in reported position shows up here.
    const row rows[] = {
        {"\"a\" \"x\ny\";", "Unterminated string (got ' ') at t.conf line 1 column -1."},
        {"\"l\" (\"a\" \"b\");", "Expected ',' (got '\"') at t.conf line 1 column 11."},
        {"\"o\" { \"a\" \"1\"; }", std::string("Premature end of file (got '\xff') at t.conf line 1 column 17.")},
        {"\"o\" { \"a\" \"1\"; } x", "Expected ';' (got 'x') at t.conf line 1 column 19."},
        {"key \"v\";", "Expected '\"' (got 'k') at t.conf line 1 column 2."},
        {"\"k\" 12;", "Expected start of some record data (got '1') at t.conf line 1 column 6."},
        {"\"k\" \"abc", std::string("Premature end of file (got '\xff') at t.conf line 1 column 6.")},
        {"\"k\"", std::string("Premature end of file (got '\xff') at t.conf line 1 column 4.")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_of(r.text), r.error) << r.text;
}

TEST(RecordDb, ValuesEscapesAndComments)
{
    // "A" overrides "a" because keys fold. The block comment that is never closed still ends the
    // text cleanly.
    auto db = parse_record_text(
        "// header\n"
        "\"a\" \"1\"; \"A\" = \"2\";\n"
        "/** block **/ \"esc\" \"a\\x41\\101\\q\"; \"x\" \"\\x\";\n"
        "\"list\" (\"p\", \"q\",); \"empty\" ();\n"
        "\"Services\" { \"NickServ\" { \"NICK\" \"N\"; }; };\n"
        "\"bs\" \"a\\\nb\";\n"
        "\"tail\" \"t\"; /* never closed",
        "t");
    // The 8 entries are a, esc, x, list, empty, services, bs and tail.
    EXPECT_EQ(db->size(), 8u);
    EXPECT_EQ(*database_get_string(db.get(), "a"), "2");
    // \x41 and \101 both give 'A'. An unknown escape such as \q keeps its backslash.
    EXPECT_EQ(*database_get_string(db.get(), "esc"), "aAA\\q");
    // \x with no hex digits after it is kept as it was written.
    EXPECT_EQ(*database_get_string(db.get(), "x"), "\\x");
    EXPECT_EQ(*database_get_list(db.get(), "list"), (string_list{"p", "q"}));
    EXPECT_TRUE(database_get_list(db.get(), "empty")->empty());
    // Paths fold case and use '/' between levels. A path that names an object, or that goes
    // through a string, gives nullptr.
    EXPECT_EQ(*database_get_string(db.get(), "services/nickserv/nick"), "N");
    EXPECT_EQ(database_get_string(db.get(), "services/nickserv"), nullptr);
    EXPECT_EQ(database_get_string(db.get(), "a/b"), nullptr);
    // A backslash before a newline keeps both bytes.
    EXPECT_EQ(*database_get_string(db.get(), "bs"), "a\\\nb");
}

TEST(RecordDb, NulEscapeEndsTheText)
{
    auto db = parse_record_text("\"hex\" \"ab\\x00cd\"; \"oct\" \"x\\0y\"; \"k\\0ey\" \"v\"; \"o\" \"\\101\\1010\\7\";", "t");
    EXPECT_EQ(*database_get_string(db.get(), "hex"), "ab");
    EXPECT_EQ(*database_get_string(db.get(), "oct"), "x");
    EXPECT_EQ(*database_get_string(db.get(), "k"), "v");
    // An octal escape takes at most three digits, so "\1010" is "A" followed by '0', and "\7" is a
    // single byte.
    EXPECT_EQ(*database_get_string(db.get(), "o"), "AA0\a");
}

TEST(RecordDb, DepthLimit)
{
    std::string deep;
    // 100 nested objects, deeper than the reader allows.
    for (int i = 0; i < 100; ++i)
        deep += "\"k\" {";
    EXPECT_NE(error_of(deep).find("Nesting too deep"), std::string::npos);
}

} // namespace

namespace {

using test_support::same_object;

// The stream's view of a text: every top-level record read whole and
// stored by key (the later of a repeated key wins), or the syntax error.
std::string stream_parse(const std::string& text, std::size_t chunk, std::unique_ptr<record_object>& out)
{
    // A fresh object each call. Records are inserted in stream order, so a later key that folds
    // equal replaces the earlier one.
    out = database_new();
    try {
        // chunk is how many bytes the stream is given at a time.
        auto in = record_stream::open_text(text, "t.conf", chunk);
        while (in->next())
            out->insert(std::string(in->key()), record_data_from(in->read()));
    } catch (const record_syntax_error& e) {
        return e.what();
    }
    return "";
}

using namespace std::string_view_literals;

// Texts may hold NUL bytes: the literals keep their full length.
const std::string_view sample_texts[] = {
    "// header\n\"a\" \"1\"; \"A\" = \"2\";\n/** block **/ \"esc\" \"a\\x41\\101\\q\"; \"x\" \"\\x\";\n"
    "\"list\" (\"p\", \"q\",); \"empty\" ();\n\"Services\" { \"NickServ\" { \"NICK\" \"N\"; }; \"z\" \"1\"; \"b\" (\"2\"); };\n"
    "\"bs\" \"a\\\nb\";\n\"tail\" \"t\"; /* never closed"sv,
    "\"hex\" \"ab\\x00cd\"; \"k\\0ey\" \"v\"; \"raw\" \"a\0b\";"sv,
    "\"a\" \"x\ny\";"sv,
    "\"l\" (\"a\" \"b\");"sv,
    "\"o\" { \"a\" \"1\"; }"sv,
    "\"o\" { \"a\" \"1\"; } x"sv,
    "key \"v\";"sv,
    "\"k\" 12;"sv,
    "\"k\" \"abc"sv,
    "\"k\""sv,
    "\"a\" \"1\";\n/\n\"b\" \"2\";"sv,
    "\"a\" \"1\";\n}"sv,
    "\"o\" { \"i\" { \"j\" \"1\"; }; } ;\n \"p\" \"\\x\n\";"sv,
};

} // namespace

TEST(RecordDb, StreamReadsWhatTheTreeReadsAtAnyChunkSize)
{
    for (std::string_view raw : sample_texts) {
        std::string text(raw);
        std::unique_ptr<record_object> tree;
        std::string tree_error;
        try {
            tree = parse_record_text(text, "t.conf");
        } catch (const record_syntax_error& e) {
            tree_error = e.what();
        }
        // Sizes 1, 2, 3 and 7 split tokens and escapes across chunk borders. 1 << 20 holds every
        // sample whole.
        for (std::size_t chunk : {1, 2, 3, 7, 64, 1 << 20}) {
            std::unique_ptr<record_object> streamed;
            std::string stream_error = stream_parse(text, chunk, streamed);
            // The error text must match exactly, so the stream must also report the same line and
            // column.
            EXPECT_EQ(stream_error, tree_error) << text << " chunk " << chunk;
            if (tree_error.empty()) {
                EXPECT_TRUE(same_object(*tree, *streamed)) << text << " chunk " << chunk;
            }
        }
    }
}

TEST(RecordDb, CompactTreeSortsKeepsTheLastAndViewsTheText)
{
    std::string text = "\"b\" \"1\"; \"A\" \"x\"; \"c\" { \"y\" \"2\"; \"X\" \"3\"; \"x\" \"4\"; }; \"a\" \"y\"; \"e\" \"q\\\"\";";
    record_tree tree = record_parse_text(text, "t");
    // Four entries: "A" and "a" fold together and the later "a" wins. Inside "c", "x" replaces
    // "X", so "c" holds 2 entries.
    ASSERT_EQ(tree.entries().size(), 4u);
    std::string keys;
    for (const record_entry& e : tree.entries())
        keys += std::string(e.key()) + " ";
    EXPECT_EQ(keys, "a b c e ");
    EXPECT_EQ(tree.find("A")->text(), "y");
    EXPECT_EQ(tree.get_path("C/x")->text(), "4");
    EXPECT_EQ(tree.get_path("c")->count(), 2u);
    EXPECT_EQ(tree.get_path("c/y/z"), nullptr);
    EXPECT_EQ(tree.find("e")->text(), "q\"");
    // Plain texts are views of the text itself; only undone escapes are copied.
    auto inside = [&](std::string_view v) { return v.data() >= text.data() && v.data() < text.data() + text.size(); };
    EXPECT_TRUE(inside(tree.find("b")->text()));
    // "e" held an escaped quote, so its text had to be copied.
    EXPECT_FALSE(inside(tree.find("e")->text()));
}

// Objects of every size around the point where the reader changes how it
// sorts: keys written in reverse order, each twice (the second time in
// upper case, with another value), read back in order with the later
// value of each key.
TEST(RecordDb, OutOfOrderObjectsOfAnySizeSortAndKeepTheLaterValue)
{
    for (int keys : {2, 24, 47, 48, 49, 200}) {
        std::string text = "\"o\" {";
        for (int k = keys - 1; k >= 0; --k) {
            char key[16];
            // "k%03d" gives 4 bytes. Setting key[0] to 'K' makes the second spelling fold equal to
            // the first, and it is written later, so its number must win over "first".
            std::snprintf(key, sizeof key, "k%03d", k);
            text += " \"" + std::string(key) + "\" \"first\";";
            key[0] = 'K';
            text += " \"" + std::string(key) + "\" \"" + std::to_string(k) + "\";";
        }
        text += " };";
        record_tree tree = record_parse_text(text, "t");
        const record_entry* o = tree.find("o");
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->count(), std::size_t(keys)) << keys;
        for (int k = 0; k < keys; ++k) {
            char key[16];
            std::snprintf(key, sizeof key, "k%03d", k);
            EXPECT_TRUE(fold_equal(o->entries()[std::size_t(k)].key(), key)) << keys << " " << key;
            EXPECT_EQ(o->entries()[std::size_t(k)].text(), std::to_string(k)) << keys << " " << key;
        }
    }
}

TEST(RecordDb, StreamEntersObjectsAndHoldsOneRecordAtATime)
{
    std::string text = "\"head\" \"h\";\n\"accounts\" {\n";
    for (int i = 0; i < 20000; ++i)
        text += "\"acct" + std::to_string(i) + "\" { \"passwd\" \"$" + std::to_string(i * 7) + "\"; \"masks\" (\"*@x\"); };\n";
    text += "};\n\"tail\" { \"k\" \"v\"; };\n";
    // Reads in 4096-byte chunks.
    auto in = record_stream::open_text(text, "big.db", 4096);
    ASSERT_TRUE(in->next());
    EXPECT_EQ(in->key(), "head");
    EXPECT_EQ(in->read().text(), "h");
    // record_start and record_end are byte offsets into text that span the record up to its
    // semicolon.
    EXPECT_EQ(text.substr(in->record_start(), in->record_end() - in->record_start()), "\"head\" \"h\";");
    ASSERT_TRUE(in->next());
    EXPECT_EQ(in->kind(), RECORD_OBJECT);
    // After enter, next yields the object's members and returns false at its closing brace. The
    // depth is then 0 again, and next carries on at top level.
    ASSERT_TRUE(in->enter());
    int count = 0;
    while (in->next()) {
        const record_entry& acct = in->read();
        ASSERT_EQ(acct.key(), "acct" + std::to_string(count));
        ASSERT_EQ(acct.get_string("passwd")->text(), "$" + std::to_string(count * 7));
        ++count;
    }
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(in->depth(), 0);
    ASSERT_TRUE(in->next());
    EXPECT_EQ(in->key(), "tail");
    // skip passes over the record without building it, and its offsets are still reported.
    in->skip();
    EXPECT_EQ(text.substr(in->record_start(), in->record_end() - in->record_start()), "\"tail\" { \"k\" \"v\"; };");
    EXPECT_FALSE(in->next());
    // A peak of two chunks shows the stream never held more than a small window of the text.
    EXPECT_LE(in->buffer_peak(), 8192u);
}

namespace {

// A text read as a tree, as records streamed at a chunk size (0: not
// streamed), with the one-pass object reader on or off: the records, or
// the syntax error.
std::string read_both_ways(std::string_view text, std::size_t chunk, bool one_pass,
                           std::unique_ptr<record_object>& out)
{
    // The switch is global, so it is set to on again after the read. Any syntax error is caught
    // above, so it is always reached.
    record_set_one_pass(one_pass);
    std::string error;
    try {
        if (chunk == 0)
            out = parse_record_text(text, "t.conf");
        else
            error = stream_parse(std::string(text), chunk, out);
    } catch (const record_syntax_error& e) {
        error = e.what();
    }
    record_set_one_pass(true);
    return error;
}

} // namespace

TEST(RecordDb, OnePassObjectsReadAsTheGeneralReaderDoes)
{
    // The written shape and its near misses: each must give the same
    // records, or the same report at the same line and column.
    const std::string_view texts[] = {
        "\"u\" { \"email_addr\" \"a@b\"; \"id\" \"1\"; \"masks\" (\"*@x\", \"*@y\"); \"nicks\" (\"N\"); };\n"
        "\"v\" {\n\t\"b\" \"2\";\r\n \"A\" \"1\"; \"a\" \"3\"; \"l\" ( ); \"m\" (\"p\",); };\n\"w\" { };"sv,
        "\"o\" { \"a\" \"1\";\n \"b\" (\"x\",\n \"y\"); };\n\"k\" 12;"sv,
        "\"o\" { \"a\" = \"1\"; \"e\" \"q\\\"\"; \"c\" /* c */ \"2\"; \"n\" { \"i\" \"1\"; }; };"sv,
        "\"o\" { \"a\" \"x\0y\"; \"b\" (\"p\" \"q\"); };"sv,
        "\"o\" { \"a\" \"1\" }; \"b\" \"2\";"sv,
        "\"o\" { \"a\" \"1\";"sv,
        "\"o\" { \"a\" (\"1\", "sv,
        "\"o\" { \"a\" \"1\n\"; };"sv,
        "\"o\" { \"a\" \"1\"; }\n x"sv,
        "\"o\" { \"a\" \"1\"; \"b\" (\"1\" ; };"sv,
        "\"o\" { \"a\" \"1\"; \"b\" \"2\"; \"a\" \"3\"; } ;\n\"p\" { \"k\"\v\"1\"; };"sv,
    };
    for (std::string_view text : texts) {
        for (std::size_t chunk : {0, 1, 3, 16, 1 << 20}) {
            std::unique_ptr<record_object> general, one_pass;
            // Each text is read with the one-pass reader off and then on. Chunk 0 is the
            // whole-text tree parse.
            std::string general_error = read_both_ways(text, chunk, false, general);
            std::string one_pass_error = read_both_ways(text, chunk, true, one_pass);
            EXPECT_EQ(one_pass_error, general_error) << text << " chunk " << chunk;
            if (general_error.empty()) {
                EXPECT_TRUE(same_object(*general, *one_pass)) << text << " chunk " << chunk;
            }
        }
    }
    // The shape the writer gives is read in one pass: its texts view the
    // text itself, in key order, the last of a repeated key kept.
    std::string text = "\"o\" { \"b\" \"2\"; \"a\" (\"x\", \"y\"); \"B\" \"3\"; };";
    record_tree tree = record_parse_text(text, "t");
    const record_entry* o = tree.find("o");
    ASSERT_NE(o, nullptr);
    // "B" folds to "b" and comes later, so "b" holds "3". The entries are sorted, so "a" is first.
    ASSERT_EQ(o->count(), 2u);
    EXPECT_EQ(o->entries()[0].key(), "a");
    EXPECT_EQ(o->find("b")->text(), "3");
    EXPECT_EQ(o->find("a")->list().size(), 2u);
    EXPECT_EQ(o->find("a")->list()[1], "y");
}

namespace {

// The readers these tests compare enter "o" and "services" and skip every
// record whose key starts with "skip".
const record_walk walk_ahead_tests{{"O", "services", "skipO"}, {}};

} // namespace

TEST(RecordDb, StreamReadAheadGivesWhatThePlainStreamGives)
{
    // The plain-stream samples plus texts that exercise entering and skipping.
    std::vector<std::string_view> texts(std::begin(sample_texts), std::end(sample_texts));
    const std::string_view more[] = {
        // Entered objects with nested, escaped, repeated and skipped
        // records, an entered object skipped, and an object read whole.
        "\"o\" { \"a\" { \"b\" { \"c\" (\"\\x41\", \"q\\\"\"); }; \"b\" \"2\"; }; \"a\" \"3\"; \"skip1\" { \"x\" \"y\"; }; };\n"
        "\"skip2\" \"s\";\n\"O\" { }; \"o\" { \"k\" \"v\"; };\n\"w\" { \"z\" \"1\"; \"y\" { \"x\" ( ); }; };\n"
        "\"Services\" { \"skip3\" { \"deep\" { \"deeper\" \"1\"; }; }; };\n\"o\" \"not an object\";\n"
        "\"skipo\" { \"a\" { \"b\" \"1\"; }; \"c\" \"2\"; } ;\n\"last\" \"x\";"sv,
        "\"o\" { \"a\" \"1\"; \"b\" \"2\";"sv,
        "\"o\" { \"a\" \"1\"; } x"sv,
        "\"o\" { \"a\" \"1\"; \"b\" { \"c\" \"2\" }; };"sv,
        "\"w\" { \"a\" \"1\"; \"b\" (\"2\" ; };"sv,
        "\"skip\" { \"a\" \"1\"; \"b\" \"2\n\"; };"sv,
        ""sv,
    };
    texts.insert(texts.end(), std::begin(more), std::end(more));
    for (std::string_view text : texts) {
        for (std::size_t chunk : {1, 2, 3, 7, 64, 1 << 20}) {
            auto plain = record_stream::open_text(text, "t.conf", chunk);
            auto ahead = record_stream::open_text_ahead(text, "t.conf", walk_ahead_tests, chunk);
            // Both readers are driven by the same walk and skip prefix. Their transcripts must be
            // equal, errors included, at every chunk size.
            EXPECT_EQ(test_support::transcript(*ahead, walk_ahead_tests, "skip"),
                      test_support::transcript(*plain, walk_ahead_tests, "skip")) << text << " chunk " << chunk;
        }
    }
}

TEST(RecordDb, StreamReadAheadHoldsAFewBatchesAndStopsAtAnyPoint)
{
    std::string text = "\"head\" \"h\";\n\"o\" {\n";
    for (int i = 0; i < 20000; ++i)
        text += "\"acct" + std::to_string(i) + "\" { \"passwd\" \"$" + std::to_string(i * 7) + "\"; \"masks\" (\"*@x\"); };\n";
    text += "};\n\"tail\" { \"k\" \"v\"; };\n\"bad\" x";

    auto in = record_stream::open_text_ahead(text, "big.db", walk_ahead_tests, 4096);
    // size_hint gives the full length of the text.
    EXPECT_EQ(in->size_hint(), text.size());
    ASSERT_TRUE(in->next());
    EXPECT_EQ(in->read().text(), "h");
    ASSERT_TRUE(in->next());
    ASSERT_TRUE(in->enter());
    int count = 0;
    while (in->next()) {
        ASSERT_EQ(in->read().get_string("passwd")->text(), "$" + std::to_string(count * 7));
        ++count;
    }
    EXPECT_EQ(count, 20000);
    EXPECT_LE(in->buffer_peak(), 8192u);
    // What the reader leaves is still checked, and the error comes after
    // every record before it.
    ASSERT_TRUE(in->next());
    EXPECT_EQ(in->key(), "tail");
    try {
        // finish reads the rest of the text, so the bad record after "tail" is still reported.
        in->finish();
        ADD_FAILURE() << "no syntax error";
    } catch (const record_syntax_error& e) {
        EXPECT_EQ(e.line, 20005);
    }

    // Walking against the walk is refused; a reader that stops early
    // (the parsing thread blocked on the full queue) ends cleanly.
    auto wrong = record_stream::open_text_ahead("\"head\" \"h\";\n\"o\" { \"a\" \"1\"; };", "small.db", record_walk{});
    ASSERT_TRUE(wrong->next());
    ASSERT_TRUE(wrong->next());
    EXPECT_THROW(wrong->enter(), std::logic_error);
    // This walk enters "o", so reading "o" whole throws.
    auto entered = record_stream::open_text_ahead(text, "big.db", walk_ahead_tests, 4096);
    ASSERT_TRUE(entered->next());
    ASSERT_TRUE(entered->next());
    EXPECT_THROW(entered->read(), std::logic_error);

    // Records the walk skips are never held, however large.
    auto skipping = record_stream::open_text_ahead(text, "big.db", record_walk{{}, {"tail"}}, 4096);
    ASSERT_TRUE(skipping->next());
    EXPECT_THROW(skipping->read(), std::logic_error);
    ASSERT_TRUE(skipping->next());
    ASSERT_TRUE(skipping->next());
    EXPECT_EQ(skipping->key(), "tail");
    EXPECT_EQ(skipping->read().get_string("k")->text(), "v");
    EXPECT_LE(skipping->buffer_peak(), 8192u);
}

TEST(RecordDb, StreamReadAheadCarriesAReadErrorToTheReader)
{
    // A directory opens but cannot be read: the parsing thread's error
    // comes out of the reader's call.
    int err = -1;
    // Opening "." succeeds and sets err to 0. The read error appears only once the parsing thread
    // reads.
    auto in = record_stream::open_file_ahead(".", record_walk{}, &err);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(err, 0);
    try {
        in->next();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        // The parsing thread's EISDIR reaches the caller as a std::system_error thrown from next.
        EXPECT_EQ(e.code().value(), EISDIR);
    }
    // A missing file gives nullptr, with the errno in err.
    EXPECT_EQ(record_stream::open_file_ahead("/nonexistent/x.db", record_walk{}, &err), nullptr);
    EXPECT_EQ(err, ENOENT);
}
