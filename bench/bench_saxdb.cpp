// Writing and reading an account database the size of a large network
// (100k and 1M accounts, one record per account with the account service's
// keys in its writer's order) through the database writer (temporary file,
// fsync, rename) and the database reader: registration streams the file
// record by record to a reader that builds the owner's account records.
// Run from a directory on the disk the daemon would use; the files
// "bench_saxdb_<n>.db" are left there between the benchmarks and removed at
// the end.
//
// The owner keeps its accounts one allocation each (as a dictionary node
// would), here in a deque.
//
// Counters of the read: "owner_MB" is what the owner's records add to the
// process (resident memory after the read minus before it), "peak_MB" how
// far resident memory rose during the read above the final size: the
// reader's own transient memory.
#include <benchmark/benchmark.h>

#include <charconv>
#include <deque>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config.h"
#include "storage/record_db.h"
#include "core/saxdb.h"

namespace {

struct account_row {
    std::string name;
    std::string passwd;
    std::string email;
    std::string info;
    string_list masks;
    string_list nicks;
    unsigned long id = 0;
    unsigned long registered = 0;
    unsigned long lastseen = 0;
    std::string flags;
    char user_style = 'Z';
};

std::deque<account_row> make_accounts(int n)
{
    std::deque<account_row> out;
    for (int i = 0; i < n; ++i) {
        account_row a;
        a.name = "user" + std::to_string(10000000 + i);   // the writer's name order
        a.passwd = "$" + std::to_string(i * 2654435761u) + "a1b2c3d4e5f60718293a4b5c6d7e8f90";
        a.email = a.name + "@example.net";
        a.info = (i % 10 == 0) ? "likes \"quotes\" and back\\slashes" : "";
        a.masks = {"*@*.users.example.net", "~" + a.name + "@10.*"};
        a.nicks = {a.name, a.name + "_"};
        a.id = static_cast<unsigned long>(i) + 1;
        a.registered = 1500000000UL + static_cast<unsigned long>(i);
        a.lastseen = 1700000000UL + static_cast<unsigned long>(i);
        a.flags = "c";
        a.user_style = 'd';
        out.push_back(std::move(a));
    }
    return out;
}

std::deque<account_row>* writing = nullptr;

// "NickServ" as the account service writes it: keys in its order.
int write_accounts(saxdb_context& ctx)
{
    for (const auto& a : *writing) {
        saxdb_start_record(ctx, a.name, false);
        saxdb_write_string(ctx, "email_addr", a.email);
        saxdb_write_string(ctx, "flags", a.flags);
        saxdb_write_int(ctx, "id", a.id);
        if (!a.info.empty())
            saxdb_write_string(ctx, "info", a.info);
        saxdb_write_int(ctx, "lastseen", a.lastseen);
        saxdb_write_string_list(ctx, "masks", a.masks);
        saxdb_write_string_list(ctx, "nicks", a.nicks);
        saxdb_write_string(ctx, "passwd", a.passwd);
        saxdb_write_int(ctx, "register", a.registered);
        saxdb_write_string(ctx, "user_style", std::string_view(&a.user_style, 1));
        saxdb_end_record(ctx);
    }
    return 0;
}

std::deque<account_row>* reading = nullptr;

unsigned long number(const record_entry* e)
{
    unsigned long v = 0;
    if (e) {
        std::string_view t = e->text();
        std::from_chars(t.data(), t.data() + t.size(), v);
    }
    return v;
}

std::string text_of(const record_entry* e)
{
    return e ? std::string(e->text()) : std::string();
}

string_list list_of(const record_entry* e)
{
    string_list out;
    if (e) {
        out.reserve(e->count());
        for (std::string_view s : e->list())
            out.emplace_back(s);
    }
    return out;
}

// The owner takes each account as it comes.
int read_accounts(record_stream& in)
{
    while (in.next()) {
        const record_entry& rec = in.read();
        account_row a;
        a.name = std::string(rec.key());
        a.email = text_of(rec.find("email_addr"));
        a.flags = text_of(rec.find("flags"));
        a.id = number(rec.find("id"));
        a.info = text_of(rec.find("info"));
        a.lastseen = number(rec.find("lastseen"));
        a.masks = list_of(rec.find("masks"));
        a.nicks = list_of(rec.find("nicks"));
        a.passwd = text_of(rec.find("passwd"));
        a.registered = number(rec.find("register"));
        if (const record_entry* style = rec.find("user_style"); style && !style->text().empty())
            a.user_style = style->text()[0];
        reading->push_back(std::move(a));
    }
    return 1;
}

// The storage path alone: each account parsed and looked at, nothing kept.
std::size_t walked = 0;
int walk_accounts(record_stream& in)
{
    while (in.next()) {
        const record_entry& rec = in.read();
        if (rec.find("passwd"))
            ++walked;
    }
    return 1;
}

std::string file_name(int n)
{
    return "bench_saxdb_" + std::to_string(n) + ".db";
}

double file_size(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// Resident and peak resident memory in bytes (VmRSS, VmHWM).
double status_bytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::string(field).size())) * 1024.0;
    return 0;
}

bool same_file(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string ta((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    std::string tb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    return !ta.empty() && ta == tb;
}

void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_SaxdbWriteAccounts(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto rows = make_accounts(n);
    writing = &rows;
    saxdb db;
    db.name = "bench";
    db.filename = file_name(n);
    db.writer = write_accounts;
    for (auto _ : state) {
        if (saxdb_write(&db) != SAXDB_WRITE_OK)
            state.SkipWithError("write failed");
    }
    double bytes = file_size(db.filename);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["records"] = n;
    writing = nullptr;
}
BENCHMARK(BM_SaxdbWriteAccounts)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaxdbReadAccounts(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::string name = file_name(n);
    double bytes = file_size(name);
    if (bytes == 0) {
        state.SkipWithError("run BM_SaxdbWriteAccounts first");
        return;
    }
    std::string conf_name = "bench_saxdb.conf";
    std::ofstream(conf_name) << "\"dbs\" { \"NickServ\" { \"filename\" \"" << name << "\"; \"frequency\" \"0\"; }; };\n";
    double owner = 0, peak = 0;
    bool identical = false;
    bool first = true;   // memory figures from the first read, on a fresh heap
    for (auto _ : state) {
        state.PauseTiming();
        conf_read(conf_name);
        std::deque<account_row> rows;
        reading = &rows;
        malloc_trim(0);   // what earlier benchmarks freed goes back first
        double before = status_bytes("VmRSS:");
        reset_peak();
        state.ResumeTiming();

        saxdb_register_stream("NickServ", read_accounts, nullptr);

        state.PauseTiming();
        if (rows.size() != static_cast<std::size_t>(n))
            state.SkipWithError("read back wrong");
        double after = status_bytes("VmRSS:");
        if (first) {
            owner = after - before;
            peak = status_bytes("VmHWM:") - after;
            first = false;
            // Nothing lost: what was read writes back byte for byte.
            saxdb again;
            again.name = "again";
            again.filename = name + ".again";
            again.writer = write_accounts;
            writing = &rows;
            identical = saxdb_write(&again) == SAXDB_WRITE_OK && same_file(name, again.filename);
            writing = nullptr;
            std::remove(again.filename.c_str());
        }
        saxdb_cleanup();
        reading = nullptr;
        rows = std::deque<account_row>();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["owner_MB"] = owner / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["rewrite_identical"] = identical ? 1 : 0;
}
BENCHMARK(BM_SaxdbReadAccounts)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaxdbStreamAccounts(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::string name = file_name(n);
    double bytes = file_size(name);
    if (bytes == 0) {
        state.SkipWithError("run BM_SaxdbWriteAccounts first");
        return;
    }
    std::string conf_name = "bench_saxdb.conf";
    std::ofstream(conf_name) << "\"dbs\" { \"NickServ\" { \"filename\" \"" << name << "\"; \"frequency\" \"0\"; }; };\n";
    for (auto _ : state) {
        state.PauseTiming();
        conf_read(conf_name);
        walked = 0;
        state.ResumeTiming();
        saxdb_register_stream("NickServ", walk_accounts, nullptr);
        state.PauseTiming();
        if (walked != static_cast<std::size_t>(n))
            state.SkipWithError("read back wrong");
        saxdb_cleanup();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = bytes / 1e6;
    std::remove(name.c_str());
    std::remove(conf_name.c_str());
}
BENCHMARK(BM_SaxdbStreamAccounts)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
