// The readers of the other packages' databases, on the fixtures the real
// packages wrote (tools/import-fixtures) and on damaged and hostile texts;
// and the --import command's refusals.
#include "app/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "../../bench/import_generator.h"
#include "core/saxdb.h"
#include "support/process.h"

namespace {

using test_support::run_process;
using test_support::temp_dir;

// Builds the path from VORN_SOURCE_DIR, so the read does not depend on the process's working
// directory; the fixtures live under tests/import/fixtures.
std::string fixture(const char* name)
{
    return temp_dir::read_file(std::string(VORN_SOURCE_DIR) + "/tests/import/fixtures/" + name);
}

// A moment just after the fixtures were made, so their timed bans are
// still running whenever the test runs.
import_options fixture_options()
{
    import_options o;
    // A fixed "now" makes every expiry the readers compute reproducible; a gline with no duration
    // becomes this value plus permanent_gline.
    o.now = 1797212500;
    // The anope fixture test expects account gina to get 600 from an oper class spelled "Helper",
    // so it relies on this lowercase entry.
    o.oper_levels["helper"] = 600;
    return o;
}

// Linear search by exact name over the reader's output; returns nullptr when no account has that
// name.
const import_account* account(const import_data& d, std::string_view name)
{
    auto it = std::find_if(d.accounts.begin(), d.accounts.end(), [&](const auto& a) { return a.name == name; });
    return it == d.accounts.end() ? nullptr : &*it;
}

// Same search as account(), over channels.
const import_channel* channel(const import_data& d, std::string_view name)
{
    auto it = std::find_if(d.channels.begin(), d.channels.end(), [&](const auto& c) { return c.name == name; });
    return it == d.channels.end() ? nullptr : &*it;
}

// Returns the level of the first access entry for the account, or 0 when there is none, so 0 also
// means "no entry".
unsigned level_of(const import_channel& c, std::string_view account)
{
    for (const auto& e : c.users)
        if (e.account == account)
            return e.level;
    return 0;
}

// Skip kinds are keyed by their full human-readable label, so a test must spell the label exactly
// as the reader does; an absent kind counts as 0.
std::size_t skipped(const import_data& d, const std::string& what)
{
    auto it = d.skipped.kinds.find(what);
    return it == d.skipped.kinds.end() ? 0 : it->second.count;
}

TEST(ImportAtheme, FixtureRecordsAllArrive)
{
    import_data d;
    std::string error;
    ASSERT_TRUE(import_read_atheme(fixture("atheme.db"), fixture_options(), d, error)) << error;
    // Five accounts but six nicks: alice holds two of them.
    EXPECT_EQ(d.accounts.size(), 5u);
    EXPECT_EQ(d.nicks(), 6u);
    const import_account* alice = account(d, "alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->email, "alice@example.org");
    EXPECT_EQ(alice->password, "$1$bzofqm$wAsP0FTbHXVuxejaXwxYg0");
    EXPECT_EQ(alice->nicks, (std::vector<std::string>{"alice", "alice_"}));
    EXPECT_EQ(alice->registered, 1797212367);
    EXPECT_EQ(alice->last_quit_host, "alice@127.0.0.1");
    // A frozen account in the source arrives as suspended.
    EXPECT_TRUE(account(d, "carol")->suspended);          // frozen
    EXPECT_FALSE(account(d, "bob")->suspended);
    // Password hashes are carried over as stored; only the hash's prefix is checked here.
    EXPECT_TRUE(account(d, "dave")->password.starts_with("$argon2d$"));
    EXPECT_EQ(alice->certfps, (std::vector<std::string>{"0123456789abcdef0123456789abcdef01234567"}));

    ASSERT_EQ(d.channels.size(), 2u);
    const import_channel* c = channel(d, "#fixture");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->registrar, "alice");
    // The levels come from the flag strings by the same table that ImportLevels checks through
    // import_level_from_flags.
    EXPECT_EQ(level_of(*c, "alice"), 500u);   // +F...
    EXPECT_EQ(level_of(*c, "bob"), 200u);     // +AOiortv
    EXPECT_EQ(level_of(*c, "carol"), 100u);   // +V
    EXPECT_EQ(c->topic, "Welcome to the \"fixture\" channel");
    EXPECT_EQ(c->greeting, "Hello there");
    EXPECT_EQ(c->modes, "+ntl-s 42");
    ASSERT_EQ(c->bans.size(), 2u);
    EXPECT_EQ(c->bans[0].mask, "*!*@bad.example");
    EXPECT_EQ(c->bans[0].reason, "spammer");
    EXPECT_EQ(c->bans[0].expires, 0);
    EXPECT_EQ(c->bans[1].reason, "flooding");
    // The timed ban keeps its absolute expiry, which lies after fixture_options().now, so it is
    // still running and is kept.
    EXPECT_EQ(c->bans[1].expires, 1797298784);
    const import_channel* closed = channel(d, "#second");
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->suspended);
    EXPECT_EQ(closed->suspender, "admin");
    EXPECT_EQ(closed->suspend_reason, "spam channel");

    ASSERT_EQ(d.glines.size(), 2u);
    EXPECT_EQ(d.glines[0].target, "*@evil.example");
    // Expiry is the gline's set moment plus its duration, added by the reader.
    EXPECT_EQ(d.glines[0].expires, 1797212388 + 604800);
    EXPECT_EQ(d.glines[0].reason, "botnet");
    // A gline with no duration depends on options.now, so the expectation recomputes it from the
    // same options.
    EXPECT_EQ(d.glines[1].expires, fixture_options().now + fixture_options().permanent_gline);
    ASSERT_EQ(d.news.size(), 1u);   // a logon news item
    EXPECT_EQ(d.news[0].text, "[Upgrade] Services move tonight");
    EXPECT_EQ(d.news[0].from, "admin");
}

TEST(ImportAnope, FixtureRecordsAllArrive)
{
    import_data d;
    std::string error;
    ASSERT_TRUE(import_read_anope(fixture("anope.db"), fixture_options(), d, error)) << error;
    // The anope fixture holds seven accounts against the atheme fixture's five.
    EXPECT_EQ(d.accounts.size(), 7u);
    const import_account* alice = account(d, "alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->nicks, (std::vector<std::string>{"alice", "alice_"}));
    // Anope passwords get a scheme prefix ("sha256:", "bcrypt:", "plain:") in front of the stored
    // value.
    EXPECT_TRUE(alice->password.starts_with("sha256:"));
    EXPECT_EQ(account(d, "erin")->password.substr(0, 11), "bcrypt:$2a$");
    EXPECT_EQ(account(d, "admin")->password, "plain:YWRtaW5wYXNzOQ==");
    EXPECT_TRUE(account(d, "carol")->suspended);
    EXPECT_EQ(account(d, "gina")->ruvuzo_level, 600u);   // "Helper" through the given map

    const import_channel* c = channel(d, "#fixture");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->registrar, "alice");
    EXPECT_EQ(level_of(*c, "alice"), 500u);   // founder
    // By the numeric table bob's level 5 would give 200; being the channel's successor raises him
    // to 400, and the successor itself is counted as skipped below.
    EXPECT_EQ(level_of(*c, "bob"), 400u);     // level 5, raised as the successor
    EXPECT_EQ(level_of(*c, "carol"), 100u);   // level 3
    EXPECT_EQ(c->modes, "+ntl-s 42");
    EXPECT_EQ(c->greeting, "Hello there");
    EXPECT_EQ(c->topic, "Welcome to the \"fixture\" channel");
    ASSERT_EQ(c->bans.size(), 1u);
    EXPECT_EQ(c->bans[0].reason, "spammer");
    const import_channel* second = channel(d, "#second");
    ASSERT_TRUE(second);
    EXPECT_EQ(level_of(*second, "bob"), 400u);   // flags +AOfo
    EXPECT_TRUE(second->suspended);
    EXPECT_EQ(second->suspend_reason, "spam channel");

    ASSERT_EQ(d.glines.size(), 2u);
    EXPECT_EQ(d.glines[0].target, "*@evil.example");
    ASSERT_EQ(d.news.size(), 1u);
    EXPECT_EQ(d.news[0].text, "Services move tonight");
    // Successors have no field of their own; the count records that one was turned into co-owner
    // access instead.
    EXPECT_EQ(skipped(d, "successors (no field; given co-owner access)"), 1u);
}

TEST(ImportLevels, TablesOfTheDocumentation)
{
    struct {
        const char* flags;
        unsigned level;
    } flags[] = {{"+AFORaefhioqrstv", 500}, {"+fA", 400}, {"+s", 400}, {"+R", 400}, {"+a", 300},
                 {"+q", 300},              {"+AOiortv", 200}, {"+h", 200}, {"+V", 100}, {"+A", 100}};
    // Flag strings: every flag gives 500; "+fA", "+s" and "+R" give 400; "+a" and "+q" give 300;
    // "+AOiortv" and "+h" give 200; "+V" and a lone "+A" give 100.
    for (const auto& c : flags)
        EXPECT_EQ(import_level_from_flags(c.flags), c.level) << c.flags;
    // The checked points fix the boundaries: 10 gives 300 but 9 gives 200, 5 gives 200 but 4 gives
    // 100, 1 gives 100 but 0 gives 0. A negative level also gives 0, and 10000 gives 400.
    EXPECT_EQ(import_level_from_anope_level(10000), 400u);
    EXPECT_EQ(import_level_from_anope_level(10), 300u);
    EXPECT_EQ(import_level_from_anope_level(9), 200u);
    EXPECT_EQ(import_level_from_anope_level(5), 200u);
    EXPECT_EQ(import_level_from_anope_level(4), 100u);
    EXPECT_EQ(import_level_from_anope_level(1), 100u);
    EXPECT_EQ(import_level_from_anope_level(0), 0u);
    EXPECT_EQ(import_level_from_anope_level(-1), 0u);
    // Names match regardless of case ("sop" gives 300), and an unknown name such as "XOP" gives 0.
    EXPECT_EQ(import_level_from_xop("QOP"), 400u);
    EXPECT_EQ(import_level_from_xop("sop"), 300u);
    EXPECT_EQ(import_level_from_xop("AOP"), 200u);
    EXPECT_EQ(import_level_from_xop("HOP"), 100u);
    EXPECT_EQ(import_level_from_xop("VOP"), 100u);
    EXPECT_EQ(import_level_from_xop("XOP"), 0u);
}

TEST(ImportReaders, WrongKindAndEveryTruncationAreRefusedOrSkipped)
{
    std::string atheme = fixture("atheme.db"), anope = fixture("anope.db");
    import_data d;
    std::string error;
    // Each reader refuses the other's file, and the error names the wrong kind rather than a parse
    // position.
    EXPECT_FALSE(import_read_atheme(anope, fixture_options(), d, error));
    EXPECT_NE(error.find("not a database of that kind"), std::string::npos) << error;
    EXPECT_FALSE(import_read_anope(atheme, fixture_options(), d, error));
    // Empty input and binary input are refused too, not read as an empty database.
    EXPECT_FALSE(import_read_anope("", fixture_options(), d, error));
    EXPECT_FALSE(import_read_atheme("\x7f" "ELF\x02\x01", fixture_options(), d, error));

    // Every cut of either file: refused as truncated, or read; never more
    // records than the whole file holds.
    for (std::size_t n = 0; n < atheme.size(); n += 7) {
        import_data part;
        if (import_read_atheme(std::string_view(atheme).substr(0, n), fixture_options(), part, error)) {
            EXPECT_LE(part.accounts.size(), 5u);
        }
    }
    for (std::size_t n = 0; n < anope.size(); n += 7) {
        import_data part;
        bool ok = import_read_anope(std::string_view(anope).substr(0, n), fixture_options(), part, error);
        // A refused anope cut that falls mid-line (the byte before it is not a newline) must
        // report truncation; cuts at a line's end are checked separately below.
        if (!ok && n > 0 && anope[n - 1] != '\n') {
            EXPECT_NE(error.find("truncated"), std::string::npos) << n;
        }
    }
    // A cut at a line's end inside an object is truncation too.
    std::size_t cut = anope.find("DATA pass") + anope.substr(anope.find("DATA pass")).find('\n') + 1;
    EXPECT_FALSE(import_read_anope(anope.substr(0, cut), fixture_options(), d, error));
    EXPECT_NE(error.find("ends inside a record"), std::string::npos);
}

TEST(ImportReaders, HostileTextsAreCutOrSkipped)
{
    // 5000 bytes is longer than any name or topic the reader keeps, so it exercises both the name
    // refusal and the topic cut.
    std::string overlong(5000, 'x');
    // Each line after the header provokes one outcome: a good account, names with a control byte
    // or overlong, a short MU, a duplicate nick, a nick of no account, access for a mask and for
    // an unknown channel, an oversized duration, a host with a control byte, and an unknown word.
    std::string atheme = "DBV 12\n"
                         "MU AAAAAAAAB ok pw a@b 1 2 +C default\n"
                         "MU AAAAAAAAC bad\x01name pw a@b 1 2 +C default\n"
                         "MU AAAAAAAAD " + overlong + " pw a@b 1 2 +C default\n"
                         "MU short\n"
                         "MN ok ok 1 2\n"
                         "MN ok ok 1 2\n"
                         "MN ghost ghost 1 2\n"
                         "MC #c 1 2 +h 999999999 0 0\n"
                         "CA #c ok +F 1 ok\n"
                         "CA #c *!*@x +b 1 ok\n"
                         "MDA #c *!*@x reason bad\x03" "04red\x07 bell\n"
                         "MDC #c private:topic:text " + overlong + "\n"
                         "MDC #c private:entrymsg say \"hi\"\r\n"
                         "CA #nochan ok +F 1 ok\n"
                         "KL 1 * host 99999999999999999999 1 me reason\n"
                         "KL 2 * bad\x01host 0 1 me reason\n"
                         "ZZ whatever\n";
    import_data d;
    std::string error;
    ASSERT_TRUE(import_read_atheme(atheme, fixture_options(), d, error)) << error;
    // Of the four MU lines only "ok" survives. The control-byte name and the overlong name are the
    // two skipped names, and "MU short" is the one malformed line.
    ASSERT_EQ(d.accounts.size(), 1u);
    EXPECT_EQ(d.accounts[0].name, "ok");
    // The repeated "MN ok" is kept once and counted as held twice; "ghost" has no account and is
    // counted separately.
    EXPECT_EQ(d.nicks(), 1u);
    EXPECT_EQ(skipped(d, "accounts with names vorn cannot hold"), 2u);
    EXPECT_EQ(skipped(d, "malformed lines"), 1u);
    EXPECT_EQ(skipped(d, "nicks held twice"), 1u);
    EXPECT_EQ(skipped(d, "nicks of unknown accounts"), 1u);
    EXPECT_EQ(skipped(d, "records of other kinds"), 1u);
    ASSERT_EQ(d.channels.size(), 1u);
    const import_channel& c = d.channels[0];
    // The MC line's only flag is +h, and the channel comes out with nodelete set.
    EXPECT_TRUE(c.nodelete);
    // The 5000-byte topic is cut to 250 bytes rather than refused.
    EXPECT_EQ(c.topic.size(), 250u);
    // The trailing \r of the CRLF line is dropped, and the quotes inside the text are kept.
    EXPECT_EQ(c.greeting, "say \"hi\"");
    ASSERT_EQ(c.bans.size(), 1u);
    // The literal is split so that \x03 is not read together with the following "04" as one hex
    // escape. The reason ends at the \x07 byte, and the colour code is kept.
    EXPECT_EQ(c.bans[0].reason, "bad\x03" "04red");   // cut at the bell, colours kept
    // The MC mode-lock number yields only the modes vorn holds; all the remaining bits are counted
    // once under one skip kind.
    EXPECT_EQ(c.modes, "+imnpst");                    // the bits vorn holds; the rest counted
    EXPECT_EQ(skipped(d, "mode lock modes (no counterpart)"), 1u);
    EXPECT_EQ(skipped(d, "access entries of unknown channels"), 1u);
    EXPECT_EQ(skipped(d, "network bans vorn cannot hold"), 1u);
    // The KL duration exceeds any 64-bit integer, yet the line is read as a permanent gline rather
    // than failing; the control-byte host is the skipped network ban.
    ASSERT_EQ(d.glines.size(), 1u);   // a duration past any time reads as permanent
    EXPECT_EQ(d.glines[0].target, "*@host");
    // A password vorn cannot check is kept unchanged; the account is still imported and counted so
    // its password gets reset.
    EXPECT_EQ(d.accounts[0].password, "pw");   // kept as it was, and reported
    EXPECT_EQ(skipped(d, "passwords in a form vorn cannot check (account imported; its password must be reset)"), 1u);

    // The anope text contains, in order: a repeated key, a NickCore without a display, a channel
    // name without '#', access for an unknown channel, a NickCore cut off by the next OBJECT, a
    // line outside any object, and a stray END.
    std::string anope = "OBJECT NickCore\nDATA display ok\nDATA pass md5:00\nDATA pass plain:\nEND\n"
                        "OBJECT NickCore\nDATA pass x\nEND\n"
                        "OBJECT ChannelInfo\nDATA name nohash\nEND\n"
                        "OBJECT ChanAccess\nDATA provider access/access\nDATA ci #none\nDATA mask ok\nDATA data 5\nEND\n"
                        "OBJECT NickCore\nDATA display second\n"
                        "OBJECT NickAlias\nDATA nick second\nDATA nc second\nEND\n"
                        "stray line\n"
                        "END\n";
    import_data e;
    ASSERT_TRUE(import_read_anope(anope, fixture_options(), e, error)) << error;
    ASSERT_EQ(e.accounts.size(), 1u);
    // With two pass keys the later one wins, even though its value after the prefix is empty.
    EXPECT_EQ(e.accounts[0].password, "plain:");   // the last value of a key counts
    EXPECT_EQ(skipped(e, "records without their END"), 1u);
    EXPECT_EQ(skipped(e, "malformed lines"), 1u);
    EXPECT_EQ(skipped(e, "channels with names vorn cannot hold"), 1u);
    EXPECT_EQ(skipped(e, "access entries of unknown channels"), 1u);

    // Fingerprints: normalised, one account each, no junk.
    const std::string fp(64, 'A'), other(40, '1');
    std::string certs = "OBJECT NickCore\nDATA display one\nDATA pass plain:x\nDATA cert " + fp + " junk " + other +
                        "\nEND\nOBJECT NickCore\nDATA display two\nDATA pass plain:x\nDATA cert " + fp + "\nEND\n";
    import_data f;
    ASSERT_TRUE(import_read_anope(certs, fixture_options(), f, error)) << error;
    ASSERT_EQ(f.accounts.size(), 2u);
    // Upper-case hex is lowered, and fingerprints keep the order they had in the source.
    EXPECT_EQ(f.accounts[0].certfps, (std::vector<std::string>{std::string(64, 'a'), other}));
    EXPECT_TRUE(f.accounts[1].certfps.empty());
    EXPECT_EQ(skipped(f, "certificate fingerprints that are none"), 1u);
    EXPECT_EQ(skipped(f, "certificate fingerprints another account holds"), 1u);
}

// The four databases the data becomes, as one text.
std::string written(const import_data& d)
{
    std::string all;
    for (auto writer : {import_write_accounts, import_write_channels, import_write_glines, import_write_news}) {
        saxdb_context ctx;
        writer(ctx, d);
        ctx.flush();
        all += ctx.text() + "\n--\n";
    }
    return all;
}

// Splits on newlines and drops empty lines, so blank lines never become records.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Counts spaces plus one, which equals the word count only when single spaces separate the words;
// an empty line gives 1.
std::size_t fields(const std::string& line)
{
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
}

// The benchmark's generator writes what the real packages write: each
// record kind it writes is one of the fixture's, with the fixture's fields
// (the keys of its data records; the number of fields of the others), and
// it writes every kind of record the import takes most of.
TEST(ImportGenerator, WritesTheFixturesLayout)
{
    std::string atheme, anope;
    {
        char* buf = nullptr;
        std::size_t size = 0;
        // open_memstream sets buf and size when the stream is closed, so they are read only after
        // fclose and then released with free.
        std::FILE* f = open_memstream(&buf, &size);
        // The arguments give 30 accounts and 7 channels, the counts the reads at the end of this
        // test expect.
        import_gen::write_atheme(f, 30, 7);
        std::fclose(f);
        atheme.assign(buf, size);
        std::free(buf);
        f = open_memstream(&buf, &size);
        import_gen::write_anope(f, 30, 7);
        std::fclose(f);
        anope.assign(buf, size);
        std::free(buf);
    }
    // The first package: the word with the number of fields; data records
    // (MDU, MDC, MDA) by their key instead.
    auto shapes = [](const std::string& text) {
        std::map<std::string, std::set<std::size_t>> out;
        for (const std::string& line : lines_of(text)) {
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string w; in >> w;)
                f.push_back(w);
            // f[0] needs a word on the line; lines_of has already removed empty lines.
            const std::string& word = f[0];
            if ((word == "MDU" || word == "MDC") && f.size() > 2)
                out[word + " " + f[2]];
            else if (word == "MDA" && f.size() > 3)
                out[word + " " + f[3]];
            else if (word != "KL" && word != "LI" && word != "MDEP")
                out[word].insert(fields(line));
        }
        return out;
    };
    auto fixture_shapes = shapes(fixture("atheme.db")), generated_shapes = shapes(atheme);
    // Every generated record shape must also occur in the fixture, and each of its field counts
    // must be one the fixture uses.
    for (const auto& [word, counts] : generated_shapes) {
        ASSERT_TRUE(fixture_shapes.count(word)) << word;
        for (std::size_t n : counts)
            EXPECT_TRUE(fixture_shapes[word].count(n)) << word << " with " << n << " fields";
    }
    // The generator must write each of these kinds, so the benchmark covers the records the import
    // handles.
    for (const char* word : {"MU", "MN", "MCFP", "MC", "CA", "MDU private:host:actual", "MDC private:topic:text",
                             "MDC private:entrymsg", "MDA reason"})
        EXPECT_TRUE(generated_shapes.count(word)) << word;

    // The second package: each object type with its keys in order.
    auto objects = [](const std::string& text) {
        std::map<std::string, std::vector<std::string>> out;
        std::string type;
        std::vector<std::string> keys;
        for (const std::string& line : lines_of(text)) {
            if (line.starts_with("OBJECT ")) {
                type = line.substr(7);
                keys.clear();
            } else if (line.starts_with("DATA ")) {
                // The key runs from after "DATA " to the next space; with no space, find gives
                // npos and the key is the rest of the line.
                keys.push_back(line.substr(5, line.find(' ', 5) - 5));
            } else if (line == "END" && !out.count(type)) {
                out[type] = keys;
            }
        }
        return out;
    };
    auto fixture_objects = objects(fixture("anope.db")), generated_objects = objects(anope);
    for (const auto& [type, keys] : generated_objects) {
        ASSERT_TRUE(fixture_objects.count(type)) << type;
        EXPECT_EQ(keys, fixture_objects[type]) << type;
    }
    for (const char* type : {"NickCore", "NickAlias", "ChannelInfo", "ChanAccess", "AutoKick", "EntryMsg", "ModeLock"})
        EXPECT_TRUE(generated_objects.count(type)) << type;

    // Both read whole, with nothing left out but the fields vorn lacks.
    for (bool first : {true, false}) {
        import_data d;
        std::string error;
        import_options o = fixture_options();
        ASSERT_TRUE(first ? import_read_atheme(atheme, o, d, error) : import_read_anope(anope, o, d, error)) << error;
        EXPECT_EQ(d.accounts.size(), 30u);
        EXPECT_EQ(d.nicks(), 45u);
        EXPECT_EQ(d.channels.size(), 7u);
        EXPECT_EQ(d.access_entries(), 42u);
        EXPECT_EQ(d.bans(), 7u);
        for (const auto& [what, k] : d.skipped.kinds)
            EXPECT_NE(what.find("(no field"), std::string::npos) << what;
    }
}

// A file is read block by block: lines across the blocks, and a database
// far larger than one, give what the whole text gives.
TEST(ImportReaders, FileReadInBlocksGivesTheWholeTextsResult)
{
    temp_dir dir;
    for (bool first : {true, false}) {
        std::string path = (dir / "db").string();
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        // The sizes make the text larger than 3 MiB (3u << 20 bytes), far beyond one read block,
        // so lines cross block boundaries.
        first ? import_gen::write_atheme(f, 12000, 1500) : import_gen::write_anope(f, 6000, 700);
        std::fclose(f);
        std::string text = temp_dir::read_file(path);
        ASSERT_GT(text.size(), 3u << 20);
        import_data whole, streamed;
        std::string error;
        auto read = first ? import_read_atheme : import_read_anope;
        ASSERT_TRUE(read(text, fixture_options(), whole, error)) << error;
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The same file read through a descriptor must write exactly what the in-memory read
        // writes.
        ASSERT_TRUE(read(import_input(fd, text.size()), fixture_options(), streamed, error)) << error;
        ::close(fd);
        EXPECT_EQ(written(streamed), written(whole));

        // Cut inside its last line: truncated.
        dir.write("cut", text.substr(0, text.size() - 3));
        fd = ::open((dir / "cut").c_str(), O_RDONLY);
        import_data cut;
        // The cut file is given a size of 0 here and must still be refused as truncated.
        EXPECT_FALSE(read(import_input(fd, 0), fixture_options(), cut, error));
        EXPECT_NE(error.find("truncated"), std::string::npos) << error;
        ::close(fd);
    }
}

// Objects that come before those they refer to (the fixture's types in
// the reverse order, each type's objects in theirs) give the same
// databases.
TEST(ImportAnope, ObjectsBeforeTheirOwnersGiveTheSameResult)
{
    // Splits the fixture into objects, each ending in "\nEND\n", and groups them by type in
    // first-seen order. The ASSERT requires the whole file to be made of such objects.
    std::string text = fixture("anope.db");
    std::vector<std::string> types;
    std::map<std::string, std::string> by_type;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\nEND\n", at);
        ASSERT_NE(end, std::string::npos);
        // The type is the rest of the object's first line after the 7 bytes of "OBJECT ".
        std::string type = text.substr(at + 7, text.find('\n', at) - at - 7);
        if (!by_type.count(type))
            types.push_back(type);
        // Each object is taken through its "\nEND\n", so the next object starts right after it.
        by_type[type] += text.substr(at, end + 5 - at);
        at = end + 5;
    }
    std::string reversed;
    for (auto it = types.rbegin(); it != types.rend(); ++it)
        reversed += by_type[*it];
    // Equal sizes show the regrouping lost and duplicated nothing.
    ASSERT_EQ(reversed.size(), text.size());
    import_data in_order, backwards;
    std::string error;
    ASSERT_TRUE(import_read_anope(text, fixture_options(), in_order, error)) << error;
    ASSERT_TRUE(import_read_anope(reversed, fixture_options(), backwards, error)) << error;
    // The databases written from the reversed order must match the in-order read, so objects may
    // refer to ones that come later.
    EXPECT_EQ(written(backwards), written(in_order));
    EXPECT_EQ(backwards.accounts.size(), 7u);
}

// The command itself: kind refusals, existing databases, and a full run.
class ImportCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration adds an import oper_levels map ("Helper" to 600) on top of an uplink
        // that stays idle; both fixtures are copied beside it.
        dir.write("vorn.conf", test_support::idle_uplink_conf() +
                                   "\"import\" { \"oper_levels\" { \"Helper\" \"600\"; }; };\n");
        dir.write("atheme.db", fixture("atheme.db"));
        dir.write("anope.db", fixture("anope.db"));
    }
    std::unique_ptr<test_support::child_process> run(std::vector<std::string> args)
    {
        // Prepends the binary and the -c option, then runs in the scratch directory, so relative
        // paths resolve there.
        args.insert(args.begin(), {VORN_BINARY, "-c", "vorn.conf"});
        return run_process(args, dir.path());
    }
    temp_dir dir;
};

TEST_F(ImportCommand, RefusesWrongKindsAndExistingDatabases)
{
    // Refused content exits with 1; an unknown kind or a missing file argument exits with 2.
    auto wrong = run({"--import", "atheme", "anope.db"});
    EXPECT_EQ(wrong->exit_status(), 1);
    EXPECT_NE(wrong->stderr_text().find("not a database of that kind"), std::string::npos) << wrong->stderr_text();
    // A refused import writes no nickserv.db.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nickserv.db"));
    auto unknown = run({"--import", "other", "anope.db"});
    EXPECT_EQ(unknown->exit_status(), 2);
    auto missing = run({"--import", "anope"});
    EXPECT_EQ(missing->exit_status(), 2);

    std::string before = temp_dir::read_file((dir.path() / "anope.db").string());
    auto first = run({"--import", "anope", "anope.db"});
    ASSERT_EQ(first->exit_status(), 0) << first->stderr_text();
    // The summary goes to stdout as indented "name: count" lines.
    EXPECT_NE(first->stdout_text().find("  accounts: 7\n"), std::string::npos) << first->stdout_text();
    EXPECT_NE(first->stdout_text().find("  news: 1\n"), std::string::npos);
    EXPECT_EQ(temp_dir::read_file((dir.path() / "anope.db").string()), before);   // the source is untouched

    // An existing nickserv.db blocks the import and is left byte for byte; only --force replaces
    // it.
    dir.write("nickserv.db", "\"keep\" { \"passwd\" \"x\"; };\n");
    auto again = run({"--import", "atheme", "atheme.db"});
    EXPECT_EQ(again->exit_status(), 1);
    EXPECT_NE(again->stderr_text().find("already exist"), std::string::npos) << again->stderr_text();
    EXPECT_EQ(temp_dir::read_file((dir.path() / "nickserv.db").string()), "\"keep\" { \"passwd\" \"x\"; };\n");
    auto forced = run({"--import", "atheme", "atheme.db", "--force"});
    ASSERT_EQ(forced->exit_status(), 0) << forced->stderr_text();
    std::string ns = temp_dir::read_file((dir.path() / "nickserv.db").string());
    EXPECT_EQ(ns.find("\"keep\""), std::string::npos);
    EXPECT_NE(ns.find("\"dave\""), std::string::npos);
}

TEST_F(ImportCommand, MondoSectionsAreRefused)
{
    // Configuring a mondo_section under dbs makes the import refuse with status 1 and name the
    // cause.
    dir.write("vorn.conf", test_support::idle_uplink_conf() + "\"dbs\" { \"ChanServ\" { \"mondo_section\" \"ChanServ\"; }; };\n");
    auto p = run({"--import", "atheme", "atheme.db"});
    EXPECT_EQ(p->exit_status(), 1);
    EXPECT_NE(p->stderr_text().find("mondo"), std::string::npos) << p->stderr_text();
}

} // namespace
