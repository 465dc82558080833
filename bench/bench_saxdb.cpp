// Writing and re-reading a database of one million account-shaped records
// through the database writer (temporary file, fsync, rename) and the
// record-database parser. Run from a directory on the disk the daemon would
// use; the file "bench_saxdb.db" is left there between the two benchmarks
// and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "storage/record_db.h"
#include "core/saxdb.h"

namespace {

constexpr int ACCOUNTS = 1000000;
const char* const FILE_NAME = "bench_saxdb.db";

struct account_row {
    std::string name;
    std::string passwd;
    std::string email;
    std::string info;
    string_list masks;
    string_list nicks;
    unsigned long id;
    unsigned long registered;
    unsigned long lastseen;
};

const std::vector<account_row>& accounts()
{
    static const std::vector<account_row> rows = [] {
        std::vector<account_row> out;
        out.reserve(ACCOUNTS);
        for (int i = 0; i < ACCOUNTS; ++i) {
            account_row a;
            a.name = "user" + std::to_string(i);
            a.passwd = "$" + std::to_string(i * 2654435761u) + "a1b2c3d4e5f60718293a4b5c6d7e8f90";
            a.email = a.name + "@example.net";
            a.info = (i % 10 == 0) ? "likes \"quotes\" and back\\slashes" : "";
            a.masks = {"*@*.users.example.net", "~" + a.name + "@10.*"};
            a.nicks = {a.name, a.name + "_"};
            a.id = static_cast<unsigned long>(i) + 1;
            a.registered = 1500000000UL + static_cast<unsigned long>(i);
            a.lastseen = 1700000000UL + static_cast<unsigned long>(i);
            out.push_back(std::move(a));
        }
        return out;
    }();
    return rows;
}

int write_accounts(saxdb_context& ctx)
{
    saxdb_start_record(ctx, "account", true);
    for (const auto& a : accounts()) {
        saxdb_start_record(ctx, a.name, false);
        saxdb_write_int(ctx, "id", a.id);
        saxdb_write_string(ctx, "passwd", a.passwd);
        saxdb_write_int(ctx, "register", a.registered);
        saxdb_write_int(ctx, "lastseen", a.lastseen);
        saxdb_write_string(ctx, "flags", "c");
        saxdb_write_string(ctx, "email_addr", a.email);
        if (!a.info.empty())
            saxdb_write_string(ctx, "info", a.info);
        saxdb_write_string_list(ctx, "masks", a.masks);
        saxdb_write_string_list(ctx, "nicks", a.nicks);
        saxdb_end_record(ctx);
    }
    saxdb_end_record(ctx);
    return 0;
}

double file_size()
{
    struct stat st;
    return stat(FILE_NAME, &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

void BM_SaxdbWriteAccounts(benchmark::State& state)
{
    accounts();
    saxdb db;
    db.name = "bench";
    db.filename = FILE_NAME;
    db.writer = write_accounts;
    for (auto _ : state) {
        if (saxdb_write(&db) != SAXDB_WRITE_OK)
            state.SkipWithError("write failed");
    }
    double bytes = file_size();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["records"] = ACCOUNTS;
}
BENCHMARK(BM_SaxdbWriteAccounts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SaxdbReadAccounts(benchmark::State& state)
{
    double bytes = file_size();
    if (bytes == 0) {
        state.SkipWithError("run BM_SaxdbWriteAccounts first");
        return;
    }
    for (auto _ : state) {
        auto db = parse_database_checked(FILE_NAME);
        record_object* all = db ? database_get_object(db.get(), "account") : nullptr;
        if (!all || all->size() != ACCOUNTS)
            state.SkipWithError("read back wrong");
        benchmark::DoNotOptimize(db);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = bytes / 1e6;
    std::remove(FILE_NAME);
}
BENCHMARK(BM_SaxdbReadAccounts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
