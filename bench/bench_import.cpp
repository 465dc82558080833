// "vorn --import KIND PATH" on generated databases of the two other
// services packages (bench/import_generator.h): a real vorn process, forked
// and started through vorn_main, reads the file and writes vorn's four
// databases. Reports the wall time of the whole command (the benchmark's
// time), its CPU time (user and system) and peak resident memory from
// wait4, and the load average when it started (the machine is shared).
//
//   build-bench/bench_import --benchmark_filter='BM_Import/atheme/1000000'
//
// The generated files go to a directory under $TMPDIR, removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/daemon.h"
#include "import_generator.h"

namespace {

namespace fs = std::filesystem;

class work_dir {
public:
    work_dir()
    {
        std::string tmpl = (fs::temp_directory_path() / "vorn-bench-import-XXXXXX").string();
        if (::mkdtemp(tmpl.data()))
            path_ = tmpl;
        std::ofstream(path_ / "vorn.conf")
            << "\"server\" { \"hostname\" \"services.bench\"; \"description\" \"Benchmark\"; };\n"
               "\"uplinks\" { \"idle\" { \"address\" \"127.0.0.1\"; \"port\" \"1\"; }; };\n";
    }
    // The forked imports end through exit() too: only this process removes.
    ~work_dir()
    {
        std::error_code ec;
        if (!path_.empty() && ::getpid() == owner_)
            fs::remove_all(path_, ec);
    }
    // The generated database of the kind and size, written on first use.
    std::string database(const std::string& kind, int accounts, int channels)
    {
        std::string name = kind + "-" + std::to_string(accounts) + "-" + std::to_string(channels) + ".db";
        fs::path p = path_ / name;
        if (!made_.count(name)) {
            std::FILE* f = std::fopen(p.c_str(), "w");
            if (!f)
                return "";
            if (kind == "atheme")
                import_gen::write_atheme(f, accounts, channels);
            else
                import_gen::write_anope(f, accounts, channels);
            if (std::fclose(f) != 0)
                return "";
            made_[name] = fs::file_size(p);
        }
        return p.string();
    }
    std::size_t size_of(const std::string& path) const { return made_.at(fs::path(path).filename().string()); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    pid_t owner_ = ::getpid();
    std::map<std::string, std::uintmax_t> made_;
};

work_dir& dir()
{
    static work_dir d;
    return d;
}

struct run_result {
    bool ok = false;
    double wall = 0, user = 0, sys = 0, peak_mib = 0;
};

run_result run_import(const std::string& kind, const std::string& path)
{
    run_result r;
    malloc_trim(0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir().path().c_str()) != 0)
            _exit(126);
        int fd = ::open("import.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::string k = kind, p = path;
        char a0[] = "vorn", a1[] = "-c", a2[] = "vorn.conf", a3[] = "--import", a6[] = "--force";
        char* argv[] = {a0, a1, a2, a3, k.data(), p.data(), a6, nullptr};
        _exit(vorn_main(7, argv));
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid)
        return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    r.sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Args: accounts, channels. Five runs each; the aggregates give the median.
void import_bench(benchmark::State& state, const std::string& kind)
{
    int accounts = static_cast<int>(state.range(0)), channels = static_cast<int>(state.range(1));
    std::string path = dir().database(kind, accounts, channels);
    if (path.empty()) {
        state.SkipWithError("cannot write the generated database");
        return;
    }
    double load = 0;
    for (auto _ : state) {
        ::getloadavg(&load, 1);
        run_result r = run_import(kind, path);
        if (!r.ok) {
            state.SkipWithError("the import failed (see import.out)");
            return;
        }
        state.SetIterationTime(r.wall);
        state.counters["cpu_s"] = r.user + r.sys;
        state.counters["sys_s"] = r.sys;
        state.counters["peak_MiB"] = r.peak_mib;
        state.counters["load1"] = load;
    }
    state.counters["file_MB"] = static_cast<double>(dir().size_of(path)) / 1e6;
}

void BM_ImportAtheme(benchmark::State& state) { import_bench(state, "atheme"); }
void BM_ImportAnope(benchmark::State& state) { import_bench(state, "anope"); }

#define IMPORT_ARGS                                                                                                    \
    Args({100000, 10000})->Args({1000000, 100000})->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(           \
        benchmark::kSecond)
BENCHMARK(BM_ImportAtheme)->Name("BM_Import/atheme")->IMPORT_ARGS;
BENCHMARK(BM_ImportAnope)->Name("BM_Import/anope")->IMPORT_ARGS;

} // namespace
