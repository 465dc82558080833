// The account service's database with one million accounts (two nicks, two
// masks and an e-mail address each, argon2id password texts): loading it
// (parse, then read every record into accounts and their indexes) and
// writing it back through the account writer. Reports CPU seconds, MB/s by
// CPU time, the peak RSS of the process, and the heap the accounts and
// indexes hold per account, in total and beyond the bytes of their texts.
// Runs in the current directory; the file "bench_nickserv.db" is made first
// and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_harness.h"
#include "core/config.h"
#include "core/saxdb.h"
#include "services/nickserv/nickserv.h"
#include "storage/record_db.h"
#include "storage/record_pool.h"

namespace {

constexpr int ACCOUNTS = 1000000;
const char* const FILE_NAME = "bench_nickserv.db";
const char* const WRITE_NAME = "bench_nickserv.out";

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The heap in use and the chunks of the account pool.
std::size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd + account_records.mapped_bytes();
}

off_t file_size(const char* name)
{
    struct stat st{};
    return ::stat(name, &st) == 0 ? st.st_size : 0;
}

// Text bytes of the generated accounts (name, password, e-mail, masks,
// nicks, last host), for the "beyond its texts" figure.
std::size_t text_bytes = 0;

void make_database()
{
    std::FILE* f = std::fopen(FILE_NAME, "w");
    text_bytes = bench::write_accounts(f, ACCOUNTS);
    std::fclose(f);
}

void BM_NickservLoadAndWrite(benchmark::State& state)
{
    current_time = 1800000000;
    make_database();
    double mb = double(file_size(FILE_NAME)) / 1e6;
    for (auto _ : state) {
        nickserv_clear_state();
        malloc_trim(0);
        std::size_t heap0 = heap_in_use();
        double cpu0 = cpu_seconds();
        // The database is streamed: each record is parsed, read into its
        // account and released before the next.
        auto in = record_stream::open_file(FILE_NAME);
        nickserv_db_read(*in);
        double cpu1 = cpu_seconds();
        in.reset();
        double cpu2 = cpu_seconds();
        std::size_t heap1 = heap_in_use();   // what the accounts and indexes hold

        int fd = ::open(WRITE_NAME, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        double cpu4 = cpu_seconds();
        {
            saxdb_context ctx(fd);
            nickserv_db_write(ctx);
            ctx.flush();
        }
        double cpu5 = cpu_seconds();
        ::close(fd);

        double load = cpu2 - cpu0;
        double write = cpu5 - cpu4;
        state.counters["accounts"] = double(ns_state().accounts.size());
        state.counters["file_MB"] = mb;
        state.counters["read_cpu_s"] = cpu1 - cpu0;
        state.counters["load_cpu_s"] = load;
        state.counters["load_MB_per_s"] = mb / load;
        state.counters["write_cpu_s"] = write;
        state.counters["write_MB_per_s"] = double(file_size(WRITE_NAME)) / 1e6 / write;
        state.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
        double per = double(heap1 - heap0) / ACCOUNTS;
        state.counters["heap_B_per_account"] = per;
        state.counters["beyond_text_B_per_account"] = per - double(text_bytes) / ACCOUNTS;
    }
    nickserv_clear_state();
    std::remove(FILE_NAME);
    std::remove(WRITE_NAME);
}
BENCHMARK(BM_NickservLoadAndWrite)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
