#include "storage/record_db.h"

#include <gtest/gtest.h>

namespace {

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
    auto db = parse_record_text(
        "// header\n"
        "\"a\" \"1\"; \"A\" = \"2\";\n"
        "/** block **/ \"esc\" \"a\\x41\\101\\q\"; \"x\" \"\\x\";\n"
        "\"list\" (\"p\", \"q\",); \"empty\" ();\n"
        "\"Services\" { \"NickServ\" { \"NICK\" \"N\"; }; };\n"
        "\"bs\" \"a\\\nb\";\n"
        "\"tail\" \"t\"; /* never closed",
        "t");
    EXPECT_EQ(db->size(), 8u);
    EXPECT_EQ(*database_get_string(db.get(), "a"), "2");
    EXPECT_EQ(*database_get_string(db.get(), "esc"), "aAA\\q");
    EXPECT_EQ(*database_get_string(db.get(), "x"), "\\x");
    EXPECT_EQ(*database_get_list(db.get(), "list"), (string_list{"p", "q"}));
    EXPECT_TRUE(database_get_list(db.get(), "empty")->empty());
    EXPECT_EQ(*database_get_string(db.get(), "services/nickserv/nick"), "N");
    EXPECT_EQ(database_get_string(db.get(), "services/nickserv"), nullptr);
    EXPECT_EQ(database_get_string(db.get(), "a/b"), nullptr);
    EXPECT_EQ(*database_get_string(db.get(), "bs"), "a\\\nb");
}

TEST(RecordDb, NulEscapeEndsTheText)
{
    auto db = parse_record_text("\"hex\" \"ab\\x00cd\"; \"oct\" \"x\\0y\"; \"k\\0ey\" \"v\"; \"o\" \"\\101\\1010\\7\";", "t");
    EXPECT_EQ(*database_get_string(db.get(), "hex"), "ab");
    EXPECT_EQ(*database_get_string(db.get(), "oct"), "x");
    EXPECT_EQ(*database_get_string(db.get(), "k"), "v");
    EXPECT_EQ(*database_get_string(db.get(), "o"), "AA0\a");
}

TEST(RecordDb, DepthLimit)
{
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "\"k\" {";
    EXPECT_NE(error_of(deep).find("Nesting too deep"), std::string::npos);
}

} // namespace
