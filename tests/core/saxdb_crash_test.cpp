// Fault trial: a process killed with SIGKILL at an arbitrary moment of
// writing a large database must leave a database that reads back complete,
// either the previous generation or the new one, never a mix or a fragment.
#include "core/saxdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Twenty thousand accounts make one write long enough for a kill to land in its middle.
constexpr unsigned RECORDS = 20000;

struct trial_store {
    // The generation goes into the header, into every account and into the trailer, so a file
    // mixing two writes disagrees somewhere.
    static inline unsigned long generation = 0;

    // The reader accepts anything: only the file on disk is judged, by complete_generation.
    static int read(record_object*) { return 1; }

    static int write(saxdb_context& ctx)
    {
        saxdb_write_int(ctx, "generation", generation);
        saxdb_start_record(ctx, "accounts", true);
        for (unsigned i = 0; i < RECORDS; ++i) {
            saxdb_start_record(ctx, "account" + std::to_string(i), false);
            saxdb_write_string(ctx, "passwd", "$5c3a1f0e7d9b2a4c$0123456789abcdef0123456789abcdef");
            saxdb_write_string_list(ctx, "masks", {"*@*.example.net", "joe@192.0.2.*"});
            saxdb_write_int(ctx, "generation", generation);
            saxdb_end_record(ctx);
        }
        saxdb_end_record(ctx);
        // Written last, so a file cut short cannot carry a trailer that matches the header.
        saxdb_write_int(ctx, "trailer", generation);
        return 0;
    }
};

// What a reader finds: the generation, or -1 when the file is not a
// complete database of one generation.
long complete_generation(const std::string& path)
{
    std::unique_ptr<record_object> db;
    try {
        // A malformed file throws record_syntax_error, and a null result is also treated as
        // incomplete.
        db = parse_database_checked(path);
    } catch (const record_syntax_error&) {
        return -1;
    }
    if (!db)
        return -1;
    const std::string* gen = database_get_string(db.get(), "generation");
    const std::string* trailer = database_get_string(db.get(), "trailer");
    record_object* accounts = database_get_object(db.get(), "accounts");
    // The generations are compared as strings, and the account count must be exactly RECORDS.
    if (!gen || !trailer || *gen != *trailer || !accounts || accounts->size() != RECORDS)
        return -1;
    for (auto& n : *accounts) {
        const std::string* g = database_get_string(n.data.object.get(), "generation");
        // Every account must be an object whose own generation equals the header's.
        if (n.data.kind != RECORD_OBJECT || !g || *g != *gen)
            return -1;
    }
    return std::stol(*gen);
}

TEST(SaxdbCrash, KillNineWhileWritingLeavesACompleteDatabase)
{
    test_support::temp_dir dir;
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    // Frequency 0 leaves the database unscheduled, so only the explicit saxdb_write calls write
    // it.
    ASSERT_TRUE(conf_read(dir.write("trial.conf", "\"dbs\" { \"Trial\" { \"frequency\" \"0\"; }; };\n")));
    saxdb_init();
    saxdb* db = saxdb_register("Trial", trial_store::read, trial_store::write);
    ASSERT_NE(db, nullptr);
    // The first write sets the baseline generation 0 on disk.
    ASSERT_EQ(saxdb_write(db), SAXDB_WRITE_OK);
    ASSERT_EQ(complete_generation(db->filename), 0);

    // How long one write takes here, so the kills land inside writes.
    auto t0 = std::chrono::steady_clock::now();
    trial_store::generation = 1;
    ASSERT_EQ(saxdb_write(db), SAXDB_WRITE_OK);
    // The duration of one full write of generation 1 sizes the random kill delays below.
    auto one_write = std::chrono::steady_clock::now() - t0;
    // The newest generation seen on disk so far; each run must leave that one or a newer one.
    long last_seen = 1;

    // A fixed seed makes the sequence of kill delays repeatable.
    std::mt19937 rng(12345);
    const int runs = 50;
    int complete = 0, advanced = 0;
    for (int run = 0; run < runs; ++run) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Write generation after generation until killed.
            for (unsigned long g = 100 * (run + 2);; ++g) {
                // Each child starts at a higher base, 200 for run 0 and 300 for run 1, so a newer
                // write is told from an older one by its number.
                trial_store::generation = g;
                // _exit skips the atexit handlers a normal exit would run in this copy of the test
                // process; such an exit then fails the WIFSIGNALED check.
                if (saxdb_write(db) != SAXDB_WRITE_OK)
                    _exit(3);
            }
        }
        auto budget = std::chrono::duration_cast<std::chrono::microseconds>(one_write) * 3;
        // The delay is uniform from 0 to three write durations in microseconds, with the upper
        // bound at least 1000 µs when writes are very fast.
        std::uniform_int_distribution<long> pick(0, std::max<long>(budget.count(), 1000));
        std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
        // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up the file it
        // is writing.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << ": the writer stopped on its own";

        long gen = complete_generation(db->filename);
        // An incomplete file gives -1 and fails here, and so does a generation older than one
        // already seen.
        EXPECT_GE(gen, last_seen) << "run " << run << " left an incomplete or older database";
        if (gen >= last_seen) {
            ++complete;
            // Counts the runs whose kill came after at least one of the child's writes had landed.
            if (gen != last_seen)
                ++advanced;
            last_seen = gen;
        }
    }
    std::printf("kill -9 trial: %d runs, %d left a complete database (%d of them a newer generation)\n",
                runs, complete, advanced);
    EXPECT_EQ(complete, runs);

    // Tears down the registry, the configuration and the working directory so later tests start
    // clean.
    saxdb_cleanup();
    conf_close();
    fs::current_path(old_cwd);
}

} // namespace
