/*
 * Tests the database layer. saxdb_context writes records, strings, integers and string lists as
 * quoted text that parse_record_text reads back. saxdb_register reads each named database when it
 * is registered and schedules its writes through timeq. Writes go to a .new temporary that
 * replaces the old file, and a failure leaves the old file in place. A database may instead be a
 * section of the combined mondo file, which also keeps sections no registered database claims.
 * SaxdbFixture gives each test its own working directory and configuration; sample_store,
 * account_store and tree_store are callbacks whose state lives in static members.
 */
#include "core/saxdb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/timeq.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p)
{
    // Read in binary mode so every byte comes back unchanged.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text)
{
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the next line runs.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(SaxdbWriter, OutputIsPinnedByteForByte)
{
    saxdb_context ctx;
    saxdb_start_record(ctx, "users", true);
    saxdb_start_record(ctx, "joe", false);
    saxdb_write_string(ctx, "pass", "x\"y");
    saxdb_write_int(ctx, "seen", 1234567890UL);
    saxdb_end_record(ctx);
    saxdb_start_record(ctx, "ann", false);
    saxdb_write_string_list(ctx, "masks", {"*@a", "b\\c"});
    saxdb_write_string_list(ctx, "none", {});
    saxdb_start_record(ctx, "inner", false);
    saxdb_write_string(ctx, "k", "v");
    saxdb_end_record(ctx);
    saxdb_end_record(ctx);
    saxdb_end_record(ctx);
    saxdb_write_string(ctx, "top", "\a\b\t\n\v\f\r");
    // A complex record opens with "{ " and a newline and puts each child on its own line; a simple
    // record stays on one line. Integers are written as quoted decimals, lists in parentheses
    // (empty as "()"), and quotes, backslashes and control characters as escapes.
    EXPECT_EQ(ctx.text(),
              "\"users\" { \n"
              "\"joe\" { \"pass\" \"x\\\"y\"; \"seen\" \"1234567890\"; };\n"
              "\"ann\" { \"masks\" (\"*@a\", \"b\\\\c\"); \"none\" (); \"inner\" { \"k\" \"v\"; }; };\n"
              "};\n"
              "\"top\" \"\\a\\b\\t\\n\\v\\f\\r\";\n");
    // Balanced start and end calls bring both counters back to zero.
    EXPECT_EQ(ctx.depth(), 0u);
    EXPECT_EQ(ctx.open_records(), 0u);
}

TEST(SaxdbWriter, HostileStringsRoundTripThroughTheParser)
{
    std::string every_byte;
    // Bytes 1 to 255; the NUL byte is not part of this trial.
    for (int c = 1; c < 256; ++c)
        every_byte += static_cast<char>(c);
    const std::vector<std::string> texts = {
        "", "\"", "\\", "\\\\\"", "tail\\", "\\x41\\101\\q", "/* not a comment */", "// nor this",
        "a\r\nb", "\x1b[31m\x01\x02\x7f", "\xff\xfe\x80 caf\xc3\xa9", "};\"x\" \"y\";", every_byte,
    };
    saxdb_context ctx;
    saxdb_start_record(ctx, "strings", true);
    for (std::size_t i = 0; i < texts.size(); ++i)
        saxdb_write_string(ctx, "s" + std::to_string(i), texts[i]);
    saxdb_end_record(ctx);
    saxdb_start_record(ctx, "keys", false);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!texts[i].empty())
            saxdb_write_int(ctx, "k" + texts[i], i);
    saxdb_end_record(ctx);
    saxdb_write_string_list(ctx, "list", texts);

    auto db = parse_record_text(ctx.text(), "round-trip");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // database_get_string takes a slash-separated path, for example "strings/s3".
        const std::string* got = database_get_string(db.get(), "strings/s" + std::to_string(i));
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(*got, texts[i]) << i;
    }
    record_object* keys = database_get_object(db.get(), "keys");
    ASSERT_NE(keys, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].empty())
            continue;
        record_data* v = keys->find("k" + texts[i]);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->text, std::to_string(i));
    }
    EXPECT_EQ(*database_get_list(db.get(), "list"), texts);
}

TEST(SaxdbWriter, MisuseThrowsInsteadOfWritingAnUnreadableFile)
{
    saxdb_context ctx;
    // Ending a record when none is open throws instead of emitting an unbalanced "};".
    EXPECT_THROW(saxdb_end_record(ctx), saxdb_write_error);
}

// Each test runs in a fresh directory holding its configuration and
// databases, with the registry started as the daemon starts it.
class SaxdbFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = fs::current_path();
        // The process id and the test name make the directory unique, so tests and concurrent runs
        // do not collide.
        dir_ = fs::temp_directory_path() / ("saxdb-test-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that had the same pid.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        // A fixed clock makes last_write values and schedule times predictable.
        current_time = 1000000;
    }

    void TearDown() override
    {
        saxdb_cleanup();
        conf_close();
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    void start(const std::string& conf)
    {
        // Must be called before any saxdb_register; saxdb_init creates the registry, including
        // mondo, which the tests below find without registering it.
        write_file(dir_ / "test.conf", conf);
        // ASSERT_TRUE in a void helper returns only from start; the calling test keeps running.
        ASSERT_TRUE(conf_read((dir_ / "test.conf").string()));
        saxdb_init();
    }

    fs::path dir_;
    fs::path old_cwd_;
};

// A small database: the reader keeps what it was given, the writer writes it
// back, or fails as asked.
struct sample_store {
    // Static members are shared by every registration that uses these callbacks, so tests call
    // reset first.
    static inline std::string value;
    static inline int reads = 0;
    static inline int fail_code = 0;
    static inline std::size_t bulk = 0;  // extra bytes to write
    static inline bool leave_open = false;
    static inline int delay_ms = 0;     // the writer takes this long
    static inline bool die = false;     // the writer's process is killed

    static void reset()
    {
        delay_ms = 0;
        die = false;
        value.clear();
        reads = 0;
        fail_code = 0;
        bulk = 0;
        leave_open = false;
    }
    static int read(record_object* db)
    {
        ++reads;
        // Keeps data/value when present; a file without it leaves value untouched.
        if (const std::string* v = database_get_string(db, "data/value"))
            value = *v;
        return 1;
    }
    static int write(saxdb_context& ctx)
    {
        // The delay keeps a background writer busy long enough for the parent to change value
        // meanwhile.
        if (delay_ms)
            ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
        if (die)
            ::raise(SIGKILL);
        saxdb_start_record(ctx, "data", false);
        saxdb_write_string(ctx, "value", value);
        if (bulk)
            saxdb_write_string(ctx, "bulk", std::string(bulk, 'x'));
        // Returns success with the data record still open, so the writer is left unbalanced.
        if (leave_open)
            return 0;
        saxdb_end_record(ctx);
        return fail_code;
    }
};

TEST_F(SaxdbFixture, DefaultsReadAtRegistrationAndScheduledWrites)
{
    sample_store::reset();
    write_file(dir_ / "nickserv.db", "\"data\" { \"value\" \"from disk\"; };\n");
    start("\"dbs\" { \"Quick\" { \"frequency\" \"1h30m\"; \"filename\" \"q.data\"; };"
          " \"Never\" { \"frequency\" \"0\"; }; };");

    saxdb* ns = saxdb_register("NickServ", sample_store::read, sample_store::write);
    // The default file name is the lowercase name plus ".db", and the default frequency is 1800 s.
    EXPECT_EQ(ns->filename, "nickserv.db");
    EXPECT_EQ(ns->frequency, 1800u);
    EXPECT_EQ(sample_store::reads, 1);
    EXPECT_EQ(sample_store::value, "from disk");

    saxdb* quick = saxdb_register("Quick", sample_store::read, sample_store::write);
    EXPECT_EQ(quick->filename, "q.data");
    // "1h30m" is 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(quick->frequency, 5400u);
    saxdb* never = saxdb_register("Never", sample_store::read, sample_store::write);
    EXPECT_EQ(never->frequency, 0u);
    // q.data and never.db do not exist, so the reader runs only for nickserv.db.
    EXPECT_EQ(sample_store::reads, 1) << "missing files start empty without calling the reader";

    // "mondo" and NickServ every 1800 s, Quick every 5400 s, Never not at all.
    EXPECT_EQ(timeq_count(), 3u);
    // Lookup ignores case.
    EXPECT_EQ(saxdb_find("nickserv"), ns);
    // The names are sorted without regard to case; in plain byte order "mondo" would come after
    // the capitalised names.
    EXPECT_EQ(saxdb_file_names(), "mondo, Never, NickServ, Quick");

    sample_store::value = "updated";
    current_time += 1800;
    // Advancing 1800 s makes the mondo and NickServ writes due, while Quick stays due at 5400 s.
    timeq_run_due();
    EXPECT_TRUE(saxdb_background_running()) << "scheduled writes leave the loop running";
    // Waits for the background write before the files are checked.
    saxdb_finish_background();
    EXPECT_EQ(read_file("nickserv.db"), "\"data\" { \"value\" \"updated\"; };\n");
    EXPECT_TRUE(fs::exists("mondo.db"));
    EXPECT_FALSE(fs::exists("q.data"));
    EXPECT_EQ(ns->last_write, current_time);
    EXPECT_EQ(timeq_count(), 3u) << "each scheduled write schedules the next";
    // The rescheduled write is one full period after this write.
    EXPECT_EQ(timeq_next_time(), current_time + 1800);

    struct stat st;
    ASSERT_EQ(stat("nickserv.db", &st), 0);
    // Database files are created readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SaxdbFixture, MondoSectionsAreReadFromAndWrittenToTheCombinedFile)
{
    sample_store::reset();
    write_file(dir_ / "mondo.db", "\"CS\" { \"data\" { \"value\" \"in mondo\"; }; };\n");
    write_file(dir_ / "chanserv.db", "\"data\" { \"value\" \"stale file\"; };\n");
    // mondo_section "CS" makes ChanServ a section of mondo, so the stale chanserv.db is ignored.
    start("\"dbs\" { \"ChanServ\" { \"mondo_section\" \"CS\"; }; };");
    saxdb* cs = saxdb_register("ChanServ", sample_store::read, sample_store::write);
    EXPECT_EQ(sample_store::value, "in mondo");
    EXPECT_TRUE(cs->in_mondo());
    EXPECT_EQ(timeq_count(), 1u) << "only mondo is scheduled";
    EXPECT_EQ(saxdb_file_names(), "mondo");

    saxdb_finish_startup();
    sample_store::value = "new";
    EXPECT_EQ(saxdb_write_all(), 0);
    // The section is written as a complex record inside mondo, followed by a blank line.
    EXPECT_EQ(read_file("mondo.db"), "\"CS\" { \n\"data\" { \"value\" \"new\"; };\n};\n\n");
    EXPECT_EQ(read_file("chanserv.db"), "\"data\" { \"value\" \"stale file\"; };\n");
    EXPECT_EQ(cs->last_write, 0) << "a section is written as part of mondo";
}

// A background write saves the data as it was when it started, reports
// back to the loop, and fails as safely as a write in the loop does.
TEST_F(SaxdbFixture, BackgroundWritesSaveASnapshotAndReportBack)
{
    sample_store::reset();
    const std::string old = "\"data\" { \"value\" \"old\"; };\n";
    write_file(dir_ / "store.db", old);
    start("\"dbs\" { \"Store\" { \"frequency\" \"0\"; }; };");
    saxdb* db = saxdb_register("Store", sample_store::read, sample_store::write);

    sample_store::value = "at the start";
    // 100 ms lets the parent change value while the background write is still running.
    sample_store::delay_ms = 100;
    saxdb_write_all_in_background();
    EXPECT_TRUE(saxdb_background_running());
    sample_store::value = "changed meanwhile";
    saxdb_finish_background();
    EXPECT_FALSE(saxdb_background_running());
    // The file holds the value from the moment the write began, not the later one.
    EXPECT_EQ(read_file("store.db"), "\"data\" { \"value\" \"at the start\"; };\n");
    EXPECT_TRUE(fs::exists("mondo.db"));
    EXPECT_EQ(db->last_write, current_time);

    // Asked again while a child runs: queued, and written afterwards.
    saxdb_write_in_background(db);
    sample_store::value = "queued";
    // The second request arrives while the first is still running; it is queued and writes
    // "queued" after the first write finishes.
    saxdb_write_in_background(db);
    saxdb_finish_background();
    EXPECT_EQ(read_file("store.db"), "\"data\" { \"value\" \"queued\"; };\n");

    struct failure {
        const char* what;
        void (*arrange)();
    };
    const failure cases[] = {
        {"writer error code", [] { sample_store::fail_code = 7; }},
        {"writer's process killed", [] { sample_store::die = true; }},
    };
    write_file(dir_ / "store.db", old);
    for (const auto& c : cases) {
        sample_store::reset();
        sample_store::value = "lost";
        c.arrange();
        // Zeroed so that a successful write, which sets last_write, would show.
        db->last_write = 0;
        saxdb_write_in_background(db);
        saxdb_finish_background();
        EXPECT_EQ(read_file("store.db"), old) << c.what;
        EXPECT_FALSE(fs::exists("store.db.new")) << c.what;
        EXPECT_EQ(db->last_write, 0) << c.what;
    }
}

TEST_F(SaxdbFixture, MondoCannotBeASectionOfItself)
{
    start("\"dbs\" { \"mondo\" { \"mondo_section\" \"mondo\"; }; };");
    saxdb* mondo = saxdb_find("mondo");
    ASSERT_NE(mondo, nullptr);
    // A self-naming mondo_section is ignored, so mondo stays a file of its own.
    EXPECT_FALSE(mondo->in_mondo());
    EXPECT_EQ(saxdb_write(mondo), SAXDB_WRITE_OK);
    // Nothing is registered, so the mondo file is written with no content.
    EXPECT_EQ(read_file("mondo.db"), "");
}

TEST_F(SaxdbFixture, FailedWritesLeaveTheOldFileAndNoTemporary)
{
    sample_store::reset();
    const std::string old = "\"data\" { \"value\" \"precious\"; };\n";
    write_file(dir_ / "store.db", old);
    start("\"dbs\" { \"Store\" { \"frequency\" \"0\"; }; \"InMondo\" { \"mondo_section\" \"M\"; }; };");
    saxdb* db = saxdb_register("Store", sample_store::read, sample_store::write);
    // Written after start, so this mondo.db was never read; it only shows that a failed write
    // leaves it alone.
    write_file(dir_ / "mondo.db", "\"keep\" \"me\";\n");

    struct failure {
        const char* what;
        void (*arrange)();
    };
    const failure cases[] = {
        {"writer error code", [] { sample_store::fail_code = 7; }},
        {"record left open", [] { sample_store::leave_open = true; }},
        // The file size limit makes a write fail with EFBIG half-way.
        {"write fails midway", [] { sample_store::bulk = 4 * 1024 * 1024; }},
    };
    // With SIGXFSZ ignored, exceeding the file size limit makes the write fail with EFBIG instead
    // of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    for (const auto& c : cases) {
        // Only the failure settings are cleared, so value keeps whatever it last held.
        sample_store::fail_code = 0;
        sample_store::leave_open = false;
        sample_store::bulk = 0;
        c.arrange();
        rlimit small = saved;
        // A 1 MiB limit against 4 MiB of bulk cuts the write short.
        small.rlim_cur = 1024 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        int rc = saxdb_write(db);
        // The limit is restored at once so reading back the files is not affected.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(rc, SAXDB_WRITE_FAILED) << c.what;
        EXPECT_EQ(read_file("store.db"), old) << c.what;
        EXPECT_FALSE(fs::exists("store.db.new")) << c.what;
        EXPECT_EQ(db->last_write, 0) << c.what;
    }
    std::signal(SIGXFSZ, SIG_DFL);

    // A failing section discards the whole mondo file.
    sample_store::reset();
    // The fail code applies to the InMondo section writer, and its failure fails the whole mondo
    // write.
    sample_store::fail_code = 3;
    saxdb_register("InMondo", sample_store::read, sample_store::write);
    EXPECT_EQ(saxdb_write(saxdb_find("mondo")), SAXDB_WRITE_FAILED);
    EXPECT_EQ(read_file("mondo.db"), "\"keep\" \"me\";\n");
    EXPECT_FALSE(fs::exists("mondo.db.new"));
}

TEST_F(SaxdbFixture, UncreatableTemporaryAndFailedRename)
{
    sample_store::reset();
    start("\"dbs\" { \"A\" { \"frequency\" \"0\"; }; \"B\" { \"frequency\" \"0\"; }; };");
    saxdb* a = saxdb_register("A", sample_store::read, sample_store::write);
    saxdb* b = saxdb_register("B", sample_store::read, sample_store::write);

    // A non-empty directory at a.db.new prevents the temporary from being created.
    fs::create_directories("a.db.new/sub");
    EXPECT_EQ(saxdb_write(a), SAXDB_WRITE_CANNOT_CREATE);

    // The target is a non-empty directory: rename fails, the write counts
    // as failed and the complete new data stays under the temporary name.
    fs::create_directories("b.db/sub");
    sample_store::value = "complete";
    EXPECT_EQ(saxdb_write(b), SAXDB_WRITE_FAILED);
    EXPECT_EQ(b->last_write, 0);
    EXPECT_EQ(read_file("b.db.new"), "\"data\" { \"value\" \"complete\"; };\n");
    // saxdb_write_all returns the number of failed databases: A and B.
    EXPECT_EQ(saxdb_write_all(), 2) << "A and B fail, mondo is written";
}

TEST_F(SaxdbFixture, UnreadableDatabaseStopsStartUp)
{
    fs::create_directories("nickserv.db");  // exists, but reading it fails
    start("");
    // EXPECT_EXIT runs the call in a death-test child and matches the message on stderr against
    // the regex.
    EXPECT_EXIT(saxdb_register("NickServ", sample_store::read, sample_store::write), ::testing::ExitedWithCode(1),
                "Unable to read database NickServ from nickserv.db: Is a directory");
}

TEST_F(SaxdbFixture, FatalErrorWritesEveryDatabaseOnlyAfterStartUp)
{
    sample_store::reset();
    start("");
    saxdb_register("Store", sample_store::read, sample_store::write);
    // During start-up the data may be incomplete: nothing is written.
    EXPECT_EXIT(log_module(MAIN_LOG, LOG_FATAL, "early"), ::testing::ExitedWithCode(1), "early");
    EXPECT_FALSE(fs::exists("store.db"));
    saxdb_finish_startup();
    sample_store::value = "saved";
    // After saxdb_finish_startup, the fatal path writes every database before exiting.
    EXPECT_EXIT(log_module(MAIN_LOG, LOG_FATAL, "gave up"), ::testing::ExitedWithCode(1), "gave up");
    EXPECT_EQ(read_file("store.db"), "\"data\" { \"value\" \"saved\"; };\n");
    EXPECT_TRUE(fs::exists("mondo.db"));
}

TEST_F(SaxdbFixture, MondoKeepsSectionsNobodyClaimsByteForByte)
{
    sample_store::reset();
    // A section of a service that is not running, with comments and the
    // author's own layout, and a stray top-level string.
    const std::string nickserv = "\"NickServ\" {\n  // accounts\n  \"joe\" { \"passwd\" \"$x\"; \"nicks\" (\"joe\",\"j\"); };\n};";
    // A stray top-level string using "=", with spaces before the semicolon, kept verbatim.
    const std::string stray = "\"stray\" = \"text\" ;";
    write_file(dir_ / "mondo.db",
               "\"CS\" { \"data\" { \"value\" \"in mondo\"; }; };\n" + nickserv + "\n/* between */ " + stray + "\n");
    const std::string separate = "\"data\" { \"value\" \"nobody registers me\"; };\n";
    write_file(dir_ / "global.db", separate);
    start("\"dbs\" { \"ChanServ\" { \"mondo_section\" \"CS\"; }; };");
    saxdb_register("ChanServ", sample_store::read, sample_store::write);
    EXPECT_EQ(sample_store::value, "in mondo");

    // A write during start-up already keeps them.
    EXPECT_EQ(saxdb_write(saxdb_find("mondo")), SAXDB_WRITE_OK);
    testing::internal::CaptureStderr();
    saxdb_release_mondo();   // start-up's own step, then its last one
    saxdb_finish_startup();
    std::string log = testing::internal::GetCapturedStderr();
    const std::string kept = "Section NickServ of the mondo.db file belongs to no registered database; it is kept "
                             "unchanged but unused.";
    ASSERT_NE(log.find(kept), std::string::npos) << log;
    // Both start-up steps ran, yet the notice appears only once.
    EXPECT_EQ(log.find(kept, log.find(kept) + 1), std::string::npos) << "logged once: " << log;
    EXPECT_NE(log.find("Section stray"), std::string::npos) << log;

    const std::string expected = "\"CS\" { \n\"data\" { \"value\" \"new\"; };\n};\n\n" + nickserv + "\n" + stray + "\n";
    sample_store::value = "new";
    // Two rounds show that the kept text survives writing a file that itself was written.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(saxdb_write_all(), 0);
        EXPECT_EQ(read_file("mondo.db"), expected) << "round " << round;
    }
    // global.db belongs to no registration, so it is neither read nor written.
    EXPECT_EQ(read_file("global.db"), separate);
}

TEST_F(SaxdbFixture, MissingDatabasesStartEmptyAtInfo)
{
    sample_store::reset();
    testing::internal::CaptureStderr();
    start("");
    saxdb_register("NickServ", sample_store::read, sample_store::write);
    std::string log = testing::internal::GetCapturedStderr();
    // Neither file exists, so the reader is never called.
    EXPECT_EQ(sample_store::reads, 0);
    EXPECT_NE(log.find("info: Database mondo: mondo.db does not exist yet; starting empty."), std::string::npos) << log;
    EXPECT_NE(log.find("info: Database NickServ: nickserv.db does not exist yet; starting empty."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// A reader that walks the database record by record, as the services do.
struct account_store {
    static inline std::vector<std::pair<std::string, std::string>> accounts;
    static int read(record_stream& in)
    {
        // Takes at most two records and returns; the rest of the stream is left for the layer to
        // check.
        for (int taken = 0; taken < 2 && in.next(); ++taken) {
            // What it leaves unread is still checked.
            const record_entry& rec = in.read();
            const record_entry* pass = rec.get_string("passwd");
            accounts.emplace_back(std::string(rec.key()), pass ? std::string(pass->text()) : "");
        }
        return 1;
    }
    static int write(saxdb_context&) { return 0; }
};

TEST_F(SaxdbFixture, StreamReadersGetOneRecordAtATime)
{
    const std::string accounts = "\"ann\" { \"passwd\" \"a\\\"1\"; }; \"bob\" { \"passwd\" \"b\"; }; \"cy\" { };\n";
    write_file(dir_ / "nickserv.db", accounts);
    write_file(dir_ / "mondo.db", "\"NS\" { " + accounts + " };\n");
    start("\"dbs\" { \"InMondo\" { \"mondo_section\" \"NS\"; }; };");
    account_store::accounts.clear();
    saxdb_register_stream("NickServ", account_store::read, account_store::write);
    saxdb_register_stream("InMondo", account_store::read, account_store::write);
    using row = std::pair<std::string, std::string>;
    // ann and bob come from each source, with the escaped quote decoded; cy is never taken.
    EXPECT_EQ(account_store::accounts, (std::vector<row>{{"ann", "a\"1"}, {"bob", "b"}, {"ann", "a\"1"}, {"bob", "b"}}));
    saxdb_cleanup();

    // A syntax error after the records a reader took still stops start-up.
    write_file(dir_ / "nickserv.db", accounts + "\"broken\" x;\n");
    // Re-creates the registry after the cleanup so NickServ can be registered again.
    saxdb_init();
    EXPECT_EXIT(saxdb_register_stream("NickServ", account_store::read, account_store::write),
                ::testing::ExitedWithCode(1), "Expected start of some record data \\(got 'x'\\) at nickserv.db line 2");
}

// Writes an owning tree back: objects holding objects are complex records.
void write_object(saxdb_context& ctx, const record_object& obj)
{
    for (auto& n : obj) {
        const record_data& v = n.data;
        if (v.kind == RECORD_STRING) {
            saxdb_write_string(ctx, n.key, v.text);
        } else if (v.kind == RECORD_STRING_LIST) {
            saxdb_write_string_list(ctx, n.key, v.list);
        } else {
            // A record is written as complex when any of its children is an object.
            bool complex = false;
            for (auto& inner : *v.object)
                complex = complex || inner.data.kind == RECORD_OBJECT;
            saxdb_start_record(ctx, n.key, complex);
            write_object(ctx, *v.object);
            saxdb_end_record(ctx);
        }
    }
}

struct tree_store {
    static inline std::unique_ptr<record_object> held;
    static int read(record_object* db)
    {
        // Cloned so the held tree outlives the parse tree passed to the reader.
        held = record_object_clone(*db);
        return 1;
    }
    static int write(saxdb_context& ctx)
    {
        // With no tree held, the database is written empty.
        if (held)
            write_object(ctx, *held);
        return 0;
    }
};

TEST_F(SaxdbFixture, WrittenReadAndWrittenAgainIsByteIdentical)
{
    std::string every_byte;
    for (int c = 1; c < 256; ++c)
        every_byte += static_cast<char>(c);
    std::string text = "\"accounts\" { \"joe\" { \"passwd\" \"$a\\\"b\\\\c\"; \"masks\" (\"*@x\", \"\"); \"none\" (); }; "
                       "\"ann\" { \"info\" \"tab\\there\"; \"cookie\" { \"type\" \"activation\"; }; }; }; \"version\" \"2\";";
    tree_store::held = parse_record_text(text, "seed");
    // A string holding bytes 1 to 255 is added to the seed.
    tree_store::held->insert(std::string("bytes"), record_data::string(every_byte));
    start("\"dbs\" { \"Trees\" { \"frequency\" \"0\"; }; \"InMondo\" { \"mondo_section\" \"T\"; }; };");
    // trees.db does not exist yet, so the reader is skipped and held keeps the seed.
    saxdb* db = saxdb_register("Trees", tree_store::read, tree_store::write);
    ASSERT_EQ(saxdb_write(db), SAXDB_WRITE_OK);
    const std::string first = read_file("trees.db");
    saxdb_cleanup();

    tree_store::held.reset();
    saxdb_init();
    // This time trees.db exists, so held is replaced by what was read from disk.
    db = saxdb_register("Trees", tree_store::read, tree_store::write);
    ASSERT_TRUE(tree_store::held);
    // mondo.db has not been written yet, so registering the section does not call the reader, and
    // held still comes from trees.db.
    saxdb_register("InMondo", tree_store::read, tree_store::write);
    ASSERT_EQ(saxdb_write(db), SAXDB_WRITE_OK);
    EXPECT_EQ(read_file("trees.db"), first);

    // The same through a section of the combined file.
    ASSERT_EQ(saxdb_write(saxdb_find("mondo")), SAXDB_WRITE_OK);
    const std::string mondo = read_file("mondo.db");
    saxdb_cleanup();
    tree_store::held.reset();
    saxdb_init();
    // held was cleared, so after this registration it comes only from section T of mondo.db.
    saxdb_register("InMondo", tree_store::read, tree_store::write);
    ASSERT_EQ(saxdb_write(saxdb_find("mondo")), SAXDB_WRITE_OK);
    EXPECT_EQ(read_file("mondo.db"), mondo);
    // The mondo file contains the beginning of trees.db's text inside section T.
    EXPECT_NE(mondo.find(first.substr(0, 40)), std::string::npos);
}

} // namespace
