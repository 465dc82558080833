// Parse speed of the record-database reader on a database the size of a
// large network: 100k and 1M account-shaped records (about 10 and 100 MB),
// generated once into the temporary directory. The compact tree is what the
// parser builds; the owning tree (configuration and small files) is a copy
// made from it, measured for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/record_db.h"

namespace {


std::string hex(unsigned long long v, int width)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(width, '0');
    for (int i = width - 1; i >= 0; --i, v >>= 4)
        out[i] = digits[v & 15];
    return out;
}

// The database file, written on first use and removed at exit.
class account_file {
public:
    explicit account_file(int records)
    {
        path_ = (std::filesystem::temp_directory_path() / ("vorn-bench-accounts-" + std::to_string(getpid()) + "-" + std::to_string(records) + ".db")).string();
        std::ofstream out(path_, std::ios::binary);
        std::string rec;
        unsigned long long seed = 88172645463325252ull;
        auto rnd = [&] { seed ^= seed << 13; seed ^= seed >> 7; seed ^= seed << 17; return seed; };
        out << "\"NickServ\" {\n\"accounts\" {\n";
        for (int i = 0; i < records; ++i) {
            // Written in key order, as the database writer does.
            std::string name = "acct" + std::to_string(10000000 + i);
            rec.clear();
            // Keys in each record in key order too.
            rec += "\"" + name + "\" { ";
            if (i % 5 == 1)
                rec += "\"email_addr\" \"" + name + "@example.org\"; ";
            if (i % 4 == 0)
                rec += "\"flags\" \"e\"; ";
            if (i % 3 == 0)
                rec += "\"masks\" (\"*@" + hex(rnd(), 6) + ".example.net\"); ";
            rec += "\"passwd\" \"$" + hex(rnd(), 8) + "$" + hex(rnd(), 16) + "\"; ";
            rec += "\"register\" \"" + std::to_string(1600000000 + rnd() % 100000000) + "\"; ";
            rec += "};\n";
            out << rec;
        }
        out << "};\n};\n";
        out.close();
        bytes_ = static_cast<std::int64_t>(std::filesystem::file_size(path_));
    }
    ~account_file() { std::remove(path_.c_str()); }

    const std::string& path() const { return path_; }
    std::int64_t bytes() const { return bytes_; }

private:
    std::string path_;
    std::int64_t bytes_ = 0;
};

const account_file& accounts(int records)
{
    static account_file small(100000);
    if (records <= 100000)
        return small;
    static account_file large(1000000);
    return large;
}

void report(benchmark::State& state, const account_file& file, std::size_t count, std::size_t footprint)
{
    state.SetBytesProcessed(state.iterations() * file.bytes());
    state.counters["records"] = static_cast<double>(count);
    state.counters["MB"] = static_cast<double>(file.bytes()) / 1e6;
    if (footprint)
        state.counters["tree/file"] = static_cast<double>(footprint) / static_cast<double>(file.bytes());
}

// Reading and parsing the file into the compact tree (the tree's size,
// text included, over the file's size is "tree/file").
void BM_ParseAccountDatabase(benchmark::State& state)
{
    const auto& file = accounts(static_cast<int>(state.range(0)));
    std::size_t count = 0, footprint = 0;
    for (auto _ : state) {
        record_tree tree;
        if (!record_parse_file(file.path(), tree))
            state.SkipWithError("cannot read");
        count = tree.get_path("NickServ/accounts")->count();
        footprint = tree.footprint();
        state.PauseTiming();
        tree = record_tree();   // freeing the tree is not parsing
        state.ResumeTiming();
    }
    report(state, file, count, footprint);
}
// One parse per run: at start-up the tree is built on a fresh heap, which
// is what this measures (page faults included); later iterations would
// measure malloc's reuse of the previous tree instead.
BENCHMARK(BM_ParseAccountDatabase)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The same text parsed from memory: the parser alone, without reading.
void BM_ParseAccountText(benchmark::State& state)
{
    const auto& file = accounts(static_cast<int>(state.range(0)));
    std::ifstream in(file.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t footprint = 0;
    for (auto _ : state) {
        record_tree tree = record_parse_text(text, "accounts");
        benchmark::DoNotOptimize(tree.root());
        footprint = tree.footprint() + text.size();
        state.PauseTiming();
        tree = record_tree();
        state.ResumeTiming();
    }
    report(state, file, 0, footprint);
}
BENCHMARK(BM_ParseAccountText)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The owning tree (what the configuration is kept in): parse, then copy.
void BM_ParseAccountDatabaseOwning(benchmark::State& state)
{
    const auto& file = accounts(static_cast<int>(state.range(0)));
    std::size_t count = 0;
    for (auto _ : state) {
        auto db = record_load_file(file.path());
        count = database_get_object(db.get(), "NickServ/accounts")->size();
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    report(state, file, count, 0);
}
BENCHMARK(BM_ParseAccountDatabaseOwning)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace
