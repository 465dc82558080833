#include "app/daemon.h"
#include "app/web_rpc.h"

#include "app/import.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "core/units.h"
#include "core/ioset.h"
#include "core/logging.h"
#include "core/policer.h"
#include "core/timeq.h"
#include "core/workers.h"
#include "framework/audit.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "framework/saxdb_commands.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/uplinks.h"
#include "irc/irc_text.h"
#include "services/global/global.h"
#include "services/nickserv/nickserv.h"
#include "services/nickserv/sendmail.h"
#include "services/chanserv/chanserv.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/ruvuzo.h"
#include "core/saxdb.h"

namespace {

constexpr const char* PID_FILE = "vorn.pid";

// --import KIND PATH [--force]: set by the command line, run once the
// configuration is read.
std::string import_kind;
std::string import_path;
bool import_force = false;

// What the signal handlers saw; the loop turns them into logged requests.
volatile std::sig_atomic_t got_sighup = 0;
volatile std::sig_atomic_t got_sigint = 0;
volatile std::sig_atomic_t got_sigquit = 0;   // SIGQUIT or SIGTERM: which one

void on_sighup(int) { got_sighup = 1; }
void on_sigint(int) { got_sigint = 1; }
void on_sigquit(int sig) { got_sigquit = sig; }

// Reaps every finished child (the mail children) without blocking.
void on_sigchld(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void set_handler(int sig, void (*fn)(int))
{
    struct sigaction sv;
    std::memset(&sv, 0, sizeof sv);
    sigemptyset(&sv.sa_mask);
    sv.sa_flags = 0;   // no SA_RESTART: a blocking wait returns with EINTR
    sv.sa_handler = fn;
    sigaction(sig, &sv, nullptr);
}

void install_signal_handlers()
{
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGHUP, on_sighup);
    set_handler(SIGINT, on_sigint);
    set_handler(SIGQUIT, on_sigquit);
    // A service manager's stop: served like SIGQUIT, so nothing is lost.
    set_handler(SIGTERM, on_sigquit);
    set_handler(SIGCHLD, on_sigchld);
}

void print_usage(const char* argv0)
{
    std::printf("Usage: %s [-c config] [-r log] [-d] [-f] [-v|-h]\n"
                "-c, --config                    selects a different configuration file.\n"
                "-d, --debug                     enables debug mode.\n"
                "-f, --foreground                run vorn in the foreground.\n"
                "-h, --help                      prints this usage message.\n"
                "-k, --check                     checks the configuration file's syntax.\n"
                "-r, --replay                    replay a log file (for debugging)\n"
                "-v, --version                   prints this program's version.\n"
                "    --import KIND PATH          imports another services package's database\n"
                "                                (KIND: atheme or anope) and exits.\n"
                "    --force                     lets --import replace existing databases.\n",
                argv0);
}

void print_version()
{
    std::printf("vorn %s -- IRC services for TS3 networks\n", VORN_VERSION);
}

void print_licence()
{
    std::printf("This program is free software: you may use, copy, modify and distribute it.\n"
                "It comes WITHOUT ANY WARRANTY, not even of MERCHANTABILITY or FITNESS FOR A\n"
                "PARTICULAR PURPOSE.\n");
}

// A syntax error in the configuration outside a rehash ends the process
// after the parser's message, without running exit routines.
[[noreturn]] void config_syntax_exit(const record_syntax_error& ex)
{
    log_module(MAIN_LOG, LOG_ERROR, "%s", ex.what());
    std::fflush(nullptr);
    _exit(1);
}

// -k: check the file named at this moment and exit.
[[noreturn]] void check_config(const std::string& path)
{
    bool ok;
    try {
        ok = conf_read(path);
    } catch (const record_syntax_error& ex) {
        config_syntax_exit(ex);
    }
    if (ok)
        std::printf("%s appears to be a valid configuration file.\n", path.c_str());
    else
        std::printf("%s is an invalid configuration file.\n", path.c_str());
    std::exit(ok ? 0 : 1);
}

void parse_command_line(int argc, char** argv)
{
    static const struct option options[] = {
        {"config", required_argument, nullptr, 'c'},
        {"debug", no_argument, nullptr, 'd'},
        {"foreground", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"check", no_argument, nullptr, 'k'},
        {"replay", required_argument, nullptr, 'r'},
        {"version", no_argument, nullptr, 'v'},
        {"verbose", no_argument, nullptr, 'V'},
        {"import", required_argument, nullptr, 'I'},
        {"force", no_argument, nullptr, 'F'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "c:kr:dfvVh", options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            services_config = optarg;
            break;
        case 'k':
            check_config(services_config);
        case 'r':
            if (replay_file)
                std::fclose(replay_file);
            replay_file = std::fopen(optarg, "r");
            if (!replay_file) {
                int e = errno;
                std::fprintf(stderr, "Could not open %s for reading: %s (%d)\n", optarg, std::strerror(e), e);
                std::exit(1);
            }
            break;
        case 'd':
            debug_mode = true;
            break;
        case 'I':
            import_kind = optarg;
            break;
        case 'F':
            import_force = true;
            break;
        case 'f':
            foreground_mode = true;
            break;
        case 'v':
            print_version();
            print_licence();
            std::exit(0);
        case 'V':
        case 'h':
            print_usage(argv[0]);
            std::exit(0);
        default:
            print_usage(argv[0]);
            std::exit(1);
        }
    }
    if (!import_kind.empty()) {
        if (optind + 1 != argc) {
            std::fprintf(stderr, "--import needs a kind and one database file: --import atheme|anope PATH\n");
            std::exit(2);
        }
        import_path = argv[optind];
    } else if (import_force) {
        std::fprintf(stderr, "--force only goes with --import\n");
        std::exit(2);
    }
}

// Turns the process into a daemon: the parent reports the child's pid and
// leaves; the child starts a new session with descriptors 0 to 2 on
// /dev/null (so no later file or socket takes those numbers).
void detach()
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        log_module(MAIN_LOG, LOG_FATAL, "Unable to fork: %s", std::strerror(errno));
    if (pid > 0) {
        log_module(MAIN_LOG, LOG_INFO, "Forking into the background (pid: %i)...", static_cast<int>(pid));
        std::fflush(nullptr);
        _exit(0);
    }
    setsid();
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO)
            ::close(fd);
    }
}

void write_pid_file()
{
    std::FILE* f = std::fopen(PID_FILE, "w");
    if (!f) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to create PID file: %s", std::strerror(errno));
        return;
    }
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    if (std::fclose(f) != 0)
        log_module(MAIN_LOG, LOG_ERROR, "Unable to create PID file: %s", std::strerror(errno));
}

// The first exit routine registered, so it runs last.
void main_cleanup()
{
    ioset_cleanup();
    uplinks_cleanup();
    utilities_cleanup();
    conf_close();
    std::remove(PID_FILE);
    if (replay_file) {
        std::fclose(replay_file);
        replay_file = nullptr;
    }
}

} // namespace

bool daemon_rehash()
{
    return conf_reread(services_config);
}

bool daemon_serve_requests()
{
    // SIGHUP also reopens the log files, so log rotation needs nothing else.
    bool reopen_logs = false;
    if (got_sighup) {
        got_sighup = 0;
        log_module(MAIN_LOG, LOG_INFO, "%s -- rehashing.", strsignal(SIGHUP));
        do_reopen = 1;
        reopen_logs = true;
    }
    if (got_sigint) {
        got_sigint = 0;
        log_module(MAIN_LOG, LOG_INFO, "%s -- writing databases.", strsignal(SIGINT));
        do_write_dbs = 1;
    }
    if (int sig = got_sigquit) {
        got_sigquit = 0;
        log_module(MAIN_LOG, LOG_INFO, "%s -- exiting.", strsignal(sig));
        if (daemon_squit_func)
            daemon_squit_func("Exiting on signal from console.");
        quit_services = 1;
    }
    if (do_write_dbs) {
        do_write_dbs = 0;
        if (daemon_write_dbs_func)
            daemon_write_dbs_func();
    }
    if (do_reopen) {
        do_reopen = 0;
        daemon_rehash();
    }
    if (reopen_logs)
        log_reopen_all();
    return !quit_services;
}

bool daemon_signals_waiting()
{
    return got_sighup || got_sigint || got_sigquit;
}

const std::string* daemon_service_nick(std::string_view path)
{
    const std::string* nick = conf_get_string(path);
    if (!nick || nick->empty() || (*nick)[0] == '.')
        return nullptr;
    return nick;
}

std::string daemon_program_path(const char* argv0)
{
    if (!argv0 || !*argv0)
        return {};
    std::string name = argv0;
    if (name.find('/') == std::string::npos) {
        // Started through PATH: find the directory it came from.
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/bin:/bin";
        for (;;) {
            std::size_t colon = dirs.find(':');
            std::string dir(dirs.substr(0, colon));
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                name = candidate;
                break;
            }
            if (colon == std::string_view::npos)
                break;
            dirs.remove_prefix(colon + 1);
        }
    }
    if (char* real = realpath(name.c_str(), nullptr)) {
        std::string out = real;
        std::free(real);
        return out;
    }
    if (name[0] == '/')
        return name;
    // Not resolvable (removed since?): anchor it to the working directory.
    if (char* cwd = getcwd(nullptr, 0)) {
        std::string out = std::string(cwd) + "/" + name;
        std::free(cwd);
        return out;
    }
    return name;
}

std::vector<rlimit_request> rlimits_from_config(record_object* section)
{
    static const struct {
        const char* name;
        int resource;
    } table[] = {
        {"data", RLIMIT_DATA},
        {"stack", RLIMIT_STACK},
        {"vmem", RLIMIT_AS},
    };
    std::vector<rlimit_request> out;
    if (!section)
        return out;
    for (auto& entry : *section) {
        int resource = -1;
        for (const auto& t : table)
            if (fold_equal(entry.key, t.name))
                resource = t.resource;
        if (resource < 0) {
            log_module(MAIN_LOG, LOG_ERROR, "Invalid rlimit \"%s\" in rlimits section.", entry.key.c_str());
            continue;
        }
        std::uint64_t value = entry.data.kind == RECORD_STRING ? parse_size(entry.data.text) : 0;
        if (value == 0 || value > static_cast<std::uint64_t>(RLIM_INFINITY)) {
            log_module(MAIN_LOG, LOG_ERROR, "Missing or invalid parameter type for rlimit \"%s\".",
                       entry.key.c_str());
            continue;
        }
        out.push_back({entry.key, resource, static_cast<rlim_t>(value)});
    }
    return out;
}

void conf_rlimits()
{
    for (const auto& req : rlimits_from_config(conf_get_object("rlimits"))) {
        struct rlimit limit;
        if (getrlimit(req.resource, &limit) < 0) {
            int e = errno;
            log_module(MAIN_LOG, LOG_ERROR, "Couldn't get rlimit \"%s\": errno %d: %s", req.name.c_str(), e,
                       std::strerror(e));
            continue;
        }
        limit.rlim_cur = req.value;
        if (setrlimit(req.resource, &limit) < 0) {
            int e = errno;
            log_module(MAIN_LOG, LOG_ERROR, "Couldn't set rlimit \"%s\": errno %d: %s", req.name.c_str(), e,
                       std::strerror(e));
        }
    }
}

int vorn_main(int argc, char** argv)
{
    // The case-folding table every dictionary depends on, and the text
    // utilities' tables.
    utilities_init();

    install_signal_handlers();
    daemon_requests_func = daemon_serve_requests;
    daemon_signal_pending_func = daemon_signals_waiting;

    if (argc > 1)
        parse_command_line(argc, argv);
    // A log that wrote into the replayed file would be read back forever.
    if (replay_file)
        log_protect_file(fileno(replay_file));

    print_version();

    // Replay mode: the clock starts at the first time stamp of the file.
    current_time = std::time(nullptr);
    if (replay_file)
        replay_read();
    boot_time = current_time;

    log_module(MAIN_LOG, LOG_INFO, "Initializing daemon...");
    try {
        if (!conf_read(services_config))
            log_module(MAIN_LOG, LOG_FATAL, "Unable to read %s.", services_config.c_str());
    } catch (const record_syntax_error& ex) {
        config_syntax_exit(ex);
    }
    if (!import_kind.empty()) {
        std::fflush(stdout);
        std::exit(import_run(import_kind, import_path, import_force));
    }

    // The uplink list reader is the first reload callback.
    conf_register_reload(uplinks_load);
    conf_register_reload([] {
        const std::string* cap = conf_get_string("services/max_duration");
        set_duration_cap(cap ? parse_duration(*cap) : 0);
    });

    if (!foreground_mode)
        detach();

    write_pid_file();

    saved_program_path = daemon_program_path(argv[0]);
    saved_argv.assign(argv, argv + argc);

    std::atexit(run_exit_funcs);
    register_exit_func(main_cleanup);

    log_init();
    MAIN_LOG = log_register_type("vorn", "file:main.log");
    if (debug_mode)
        log_debug();

    // Subsystems, in this order:
    timeq_init();
    policers_init();   // the "policers" section's command policers
    network_state_init();
    protocol_init();
    ioset_set_uplink_handler({
        [] { return !replay_file && !uplink_connected(); },
        [] { uplink_connect(); },
        [] { uplink_drop(); },
    });
    //   command framework
    modcmd_init();
    //   database writer (registers and loads the "mondo" database)
    saxdb_init();
    saxdb_commands_init();
    // The worker pool that hashes passwords: one thread per core, none in
    // replay mode, where every job runs at once and in order.
    workers_init(replay_file ? 0 : std::thread::hardware_concurrency());
    //   G-lines ("gline" database)
    gline_init();
    //   mail ("sendmail" database)
    sendmail_init();
    //   message templates and discovery of the "languages" directory
    languages_discover();

    // Services, each with its bot nick from daemon_service_nick():
    global_init(daemon_service_nick("services/global/nick"));
    nickserv_init(daemon_service_nick("services/nickserv/nick"));
    chanserv_init(daemon_service_nick("services/chanserv/nick"));
    ruvuzo_init(daemon_service_nick("services/ruvuzo/nick"));

    conf_rlimits();

    modcmd_initialize_code_modules();
    messages_init();   // the common message table
    audit_init();
    // The HTTP listener and the web interface ("http" section).
    web_init();
    // The command framework finishes: default bindings, "modcmd" database.
    modcmd_finish_startup();
    saxdb_release_mondo();
    // The languages found above are loaded here.
    languages_load();
    modcmd_finalize_code_modules();
    // Last exit routine: write every database (runs first at exit).
    saxdb_finish_startup();

    if (!replay_file) {
        current_time = std::time(nullptr);
        std::srand(static_cast<unsigned>(current_time));
        ioset_loop();
    } else {
        log_module(MAIN_LOG, LOG_INFO, "Beginning replay...");
        std::srand(static_cast<unsigned>(current_time));
        replay_loop();
        if (auto problem = user_dict.sanity_check())
            log_module(MAIN_LOG, LOG_ERROR, "Clients insanity: %s", problem->c_str());
        if (auto problem = channel_dict.sanity_check())
            log_module(MAIN_LOG, LOG_ERROR, "Channels insanity: %s", problem->c_str());
        if (auto problem = server_dict.sanity_check())
            log_module(MAIN_LOG, LOG_ERROR, "Servers insanity: %s", problem->c_str());
        quit_services = 1;
    }
    // The exit routines run here rather than from the at-exit handler, so
    // that they run before the destructors of function-local statics made
    // after the handler was installed (those would run first otherwise).
    // The handler then finds an empty list.
    run_exit_funcs();
    return 0;
}
