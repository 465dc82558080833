/*
 * Plays the IRC hub for one vorn daemon in end-to-end tests. The constructor makes a temporary
 * working directory seeded with the shipped help files and opens a loopback listener, and
 * config_text points the daemon's uplink at that port. start forks and execs the daemon in that
 * directory. The fixture then speaks the server link protocol over the accepted connection,
 * optionally under TLS. Incoming bytes collect in inbuf_ through read_some, and read_line splits
 * them into lines, recording each in received_. accept_link must succeed before sync, answers or
 * the expect helpers, which match what the daemon sends back to what the test sent.
 */
#include "e2e/hub_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace e2e {

namespace {

using clock_type = std::chrono::steady_clock;

// The end of a wait of the given limit, stretched by the test time scale.
clock_type::time_point deadline_after(std::chrono::milliseconds limit)
{
    return clock_type::now() + test_support::scaled(limit);
}

int ms_until(clock_type::time_point deadline)
{
    // A deadline already passed yields 0, so poll returns at once; a negative timeout would make
    // poll wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

namespace {

// A listening socket on 127.0.0.1 at port (0: any); -1 on failure.
int open_listener(int port)
{
    // SOCK_CLOEXEC keeps the listener from being inherited by the daemon that start execs.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets listen_again bind the same port again right after stop_listening closed it.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port; the constructor reads the chosen one back with
    // getsockname.
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string library_error()
{
    // Takes the earliest queued OpenSSL error and then clears the queue, so a later call does not
    // report a stale error. The result is an empty string when nothing was queued.
    char buf[256] = "";
    if (unsigned long code = ERR_get_error())
        ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

std::string fingerprint_of(X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &n))
        return {};
    // The SHA-256 digest is written as uppercase hex pairs joined by colons, e.g. bytes 0x0A 0xFF
    // give "0A:FF", and 32 bytes give 95 characters. A null certificate or a failed digest gives
    // an empty string.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        if (!out.empty())
            out += ':';
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

} // namespace

std::string tls_test_file(std::string_view name)
{
    return std::string(VORN_SOURCE_DIR "/tests/e2e/tls/") + std::string(name);
}

// Reads the first PEM certificate in the file. An unopenable file gives an empty string, and so
// does a file with no readable certificate, through fingerprint_of's null case.
std::string tls_file_fingerprint(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string out = fingerprint_of(cert);
    X509_free(cert);
    return out;
}

hub_fixture::hub_fixture(hub_options options) : options_(std::move(options))
{
    // TLS is set up only when a certificate is configured. A failure aborts the whole test
    // program, since no test on this fixture could link.
    if (!options_.tls.certificate.empty()) {
        // The library writes with plain write(): a peer gone must not end
        // the test program.
        std::signal(SIGPIPE, SIG_IGN);
        tls_ctx_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ctx_ || SSL_CTX_use_certificate_chain_file(tls_ctx_, options_.tls.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_ctx_, options_.tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "hub TLS setup: %s\n", library_error().c_str());
            std::abort();
        }
        // With a client CA set, the handshake fails unless the daemon presents a certificate that
        // verifies against it.
        if (!options_.tls.client_ca.empty()) {
            SSL_CTX_load_verify_locations(tls_ctx_, options_.tls.client_ca.c_str(), nullptr);
            SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    }
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's own storage.
    std::string templ = (std::filesystem::temp_directory_path() / "vorn-e2e-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    dir_ = buf.data();
    // vorn reads its help files from its working directory, as installed.
    for (const auto& entry : std::filesystem::directory_iterator(VORN_SOURCE_DIR "/help"))
        if (entry.path().extension() == ".help")
            std::filesystem::copy_file(entry.path(), std::filesystem::path(dir_) / entry.path().filename());

    // port_ is kept so config_text can name it and listen_again can reopen the same port.
    listener_ = open_listener(0);
    if (listener_ < 0) {
        std::perror("bind/listen");
        std::abort();
    }
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
}

hub_fixture::~hub_fixture()
{
    // A daemon still running gets SIGTERM and about 3 seconds (scaled) to exit, then SIGKILL.
    if (pid_ > 0) {
        if (running()) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(3s)) {
                ::kill(pid_, SIGKILL);
                wait_exit(5s);
            }
        }
    }
    // The link's SSL object is released before the context it was created from.
    close_link();
    SSL_CTX_free(tls_ctx_);
    if (listener_ >= 0)
        ::close(listener_);
    // Setting VORN_KEEP_E2E to any non-empty value keeps the directory and its logs for
    // inspection.
    const char* keep = std::getenv("VORN_KEEP_E2E");
    if (!keep || !*keep) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    } else {
        std::fprintf(stderr, "e2e directory kept: %s\n", dir_.c_str());
    }
}

std::string hub_fixture::config_text() const
{
    std::ostringstream out;
    // The daemon logs everything to vorn.log and replayed traffic to traffic.log, both in its
    // working directory. extra_config is appended after the fixed sections so tests can add their
    // own.
    out << "\"server\" {\n"
        << "    \"hostname\" \"" << options_.services_name << "\";\n"
        << "    \"description\" \"Test services\";\n"
        << "    \"ping_freq\" \"" << options_.ping_freq << "\";\n"
        << "    \"ping_timeout\" \"" << options_.ping_timeout << "\";\n"
        << "    \"max_cycles\" \"0\";\n"
        << "    \"admin\" (\"Test network\", \"Admin line two\", \"admin@example.test\");\n"
        << "};\n"
        << "\"uplinks\" {\n"
        << "    \"hub\" {\n"
        << "        \"address\" \"127.0.0.1\";\n"
        << "        \"port\" \"" << port_ << "\";\n"
        << "        \"password\" \"" << options_.link_password << "\";\n";
    // The daemon checks the hub's password only when this option asks for it.
    if (options_.check_hub_password)
        out << "        \"uplink_password\" \"" << options_.hub_password << "\";\n";
    // A negative retry_pause leaves the setting out, so the daemon uses its own default.
    if (options_.retry_pause >= 0)
        out << "        \"retry_pause\" \"" << options_.retry_pause << "\";\n";
    // uplink_extra lands inside the "hub" uplink block, before max_tries closes it.
    out << options_.uplink_extra;
    out << "        \"max_tries\" \"" << options_.max_tries << "\";\n"
        << "    };\n"
        << "};\n"
        << "\"logs\" {\n"
        << "    \"*\" \"file:vorn.log\";\n"
        << "    \"*.replay\" \"file:traffic.log\";\n"
        << "};\n"
        << options_.extra_config;
    return out.str();
}

void hub_fixture::write_config() { write_config(config_text()); }

void hub_fixture::write_config(const std::string& text) { write_file("vorn.conf", text); }

void hub_fixture::write_file(std::string_view name, std::string_view text) const
{
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f << text;
}

std::string hub_fixture::read_file(std::string_view name) const
{
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void hub_fixture::start(const std::vector<std::string>& extra_args)
{
    // The config is named relative to the working directory, which the child switches to before
    // exec.
    std::vector<std::string> args = {VORN_BINARY, "-f", "-d", "-c", "vorn.conf"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::string out_path = path("vorn.out");
    pid_ = ::fork();
    // Child side of the fork: only plain system calls and _exit, then execv.
    if (pid_ == 0) {
        // A test program that dies takes its daemon with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Exit code 126 means the chdir failed and 127 means the exec failed; wait_exit reports
        // these as ordinary exit statuses.
        if (::chdir(dir_.c_str()) != 0)
            _exit(126);
        // O_APPEND keeps the output of every run in one vorn.out, also across restarts within a
        // test.
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        // Standard input comes from /dev/null, so the daemon never reads the test program's
        // terminal.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            ::close(devnull);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    // -1 marks the daemon as started and not yet reaped.
    exit_status_ = -1;
}

bool hub_fixture::running()
{
    // A zero wait makes one waitpid check. If the child has exited, that check also reaps it and
    // caches its status.
    if (pid_ <= 0 || exit_status_ >= 0)
        return false;
    return !wait_exit(0ms).has_value();
}

void hub_fixture::signal(int sig)
{
    if (pid_ > 0 && exit_status_ < 0)
        ::kill(pid_, sig);
}

std::optional<int> hub_fixture::wait_exit(std::chrono::milliseconds timeout)
{
    // Polls waitpid every 10 ms until the scaled deadline and caches the result, so later calls
    // return it without waiting. A death by signal maps to 128 plus the signal, e.g. SIGKILL (9)
    // gives 137.
    if (pid_ <= 0)
        return std::nullopt;
    if (exit_status_ >= 0)
        return exit_status_;
    auto deadline = deadline_after(timeout);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (clock_type::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool hub_fixture::wait_output(std::string_view text, std::chrono::milliseconds timeout)
{
    auto deadline = deadline_after(timeout);
    for (;;) {
        // Polls the daemon's output every 20 ms until the text appears or the scaled timeout
        // passes.
        if (output().find(text) != std::string::npos)
            return true;
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool hub_fixture::accept_plain(std::chrono::milliseconds timeout)
{
    // Any earlier link is dropped, and eof_ and inbuf_ are reset, so bytes from an old connection
    // never reach the new one.
    close_link();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline_after(timeout))) <= 0)
        return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    eof_ = false;
    inbuf_.clear();
    return conn_ >= 0;
}

bool hub_fixture::accept(std::chrono::milliseconds timeout)
{
    // The deadline is fixed before the plain accept, so the accept and the TLS handshake share one
    // time budget.
    auto deadline = deadline_after(timeout);
    if (!accept_plain(timeout))
        return false;
    return !tls_ctx_ || tls_handshake(deadline);
}

bool hub_fixture::tls_handshake(clock_type::time_point deadline)
{
    tls_error_.clear();
    peer_fingerprint_.clear();
    ::fcntl(conn_, F_SETFL, ::fcntl(conn_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(tls_ctx_);
    SSL_set_fd(ssl_, conn_);
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl_);
        if (r == 1)
            break;
        int e = SSL_get_error(ssl_, r);
        // Any other error ends the handshake; tls_error_ holds the library's text, or "connection
        // closed" when it queued none.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            tls_error_ = library_error();
            if (tls_error_.empty())
                tls_error_ = "connection closed";
            return false;
        }
        pollfd p{conn_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, ms_until(deadline)) <= 0) {
            tls_error_ = "timed out";
            return false;
        }
    }
    // The client certificate's fingerprint is empty when the daemon sent none.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    peer_fingerprint_ = fingerprint_of(peer);
    X509_free(peer);
    return true;
}

bool hub_fixture::accept_link(const std::vector<std::string>& burst, std::chrono::milliseconds timeout)
{
    auto deadline = deadline_after(timeout);
    if (!accept(timeout))
        return false;
    // The daemon must open with PASS, CAPAB, SERVER and SVINFO in this order; any other line, a
    // timeout or a closed connection fails the link.
    const char* handshake[] = {"PASS ", "CAPAB ", "SERVER ", "SVINFO "};
    for (const char* word : handshake) {
        auto line = read_line(deadline);
        if (!line || line->rfind(word, 0) != 0)
            return false;
    }
    send("PASS " + options_.hub_password + " :TS");
    send("CAPAB TS3 NOQUIT SSJOIN BURST UNCONNECT NICKIP TSMODE");
    send("SERVER " + options_.hub_name + " 1 :Test hub");
    send("SVINFO 3 3 0 :" + std::to_string(std::time(nullptr)));
    send("BURST");
    for (const auto& line : burst)
        send(line);
    // The PONG to this PING proves the daemon has processed the whole burst. Lines it sends before
    // the PONG are read and recorded in received_ but not checked.
    send("PING :" + options_.hub_name);
    std::string pong = ":" + options_.services_name + " PONG " + options_.services_name + " :" + options_.hub_name;
    for (;;) {
        auto line = read_line(deadline);
        if (!line)
            return false;
        if (*line == pong)
            break;
    }
    send("BURST 0");
    return true;
}

void hub_fixture::close_link()
{
    // The TLS session is shut down before its socket is closed. conn_ = -1 then makes send and
    // read_some do nothing until the next accept.
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (conn_ >= 0)
        ::close(conn_);
    conn_ = -1;
}

void hub_fixture::stop_listening()
{
    // Closing the listener makes the daemon's reconnect attempts fail until listen_again reopens
    // the same port.
    close_link();
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

bool hub_fixture::listen_again()
{
    if (listener_ < 0)
        listener_ = open_listener(port_);
    return listener_ >= 0;
}

void hub_fixture::send(std::string_view line)
{
    std::string bytes(line);
    bytes += '\n';
    send_raw(bytes);
}

void hub_fixture::send_raw(std::string_view bytes)
{
    // Partial TLS writes are retried until every byte is sent. WANT_READ or WANT_WRITE waits up to
    // one second, and any other error drops the rest silently.
    while (ssl_ && !bytes.empty()) {
        ERR_clear_error();
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return;
        pollfd p{conn_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 1000);
    }
    while (conn_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. EINTR retries
        // at once, EAGAIN waits up to one second for room, and other errors drop the rest.
        ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd p{conn_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> hub_fixture::read_line(clock_type::time_point deadline)
{
    for (;;) {
        // A complete line already buffered is returned before reading more, so lines that arrived
        // before a close are still delivered. A trailing CR is stripped, and every line returned
        // lands in received_.
        std::size_t nl = inbuf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = inbuf_.substr(0, nl);
            inbuf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            received_.push_back(line);
            return line;
        }
        if (!read_some(deadline))
            return std::nullopt;
    }
}

bool hub_fixture::read_some(clock_type::time_point deadline)
{
    // Returns true once at least one byte was appended. It returns false on no link, end of
    // stream, error or deadline, and a close sets eof_ so later calls return at once.
    for (;;) {
        if (conn_ < 0 || eof_)
            return false;
        char buf[65536];
        short wait_for = POLLIN;
        if (ssl_) {
            ERR_clear_error();
            // SSL_read comes first because the TLS layer can hold decrypted bytes that poll on the
            // socket cannot see. After poll succeeds, the loop goes back to SSL_read.
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                inbuf_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                eof_ = true;
                return false;
            }
            wait_for = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        }
        pollfd p{conn_, wait_for, 0};
        int r = ::poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        if (ssl_)
            continue;
        ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        inbuf_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> hub_fixture::expect(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds timeout)
{
    auto deadline = deadline_after(timeout);
    // Lines that do not match are consumed and lost to later reads, though received_ still keeps
    // them.
    for (;;) {
        auto line = read_line(deadline);
        if (!line)
            return std::nullopt;
        if (match(*line))
            return line;
    }
}

std::optional<std::string> hub_fixture::expect_line(std::string_view exact, std::chrono::milliseconds timeout)
{
    return expect([&](const std::string& l) { return l == exact; }, timeout);
}

std::optional<std::string> hub_fixture::expect_prefix(std::string_view prefix, std::chrono::milliseconds timeout)
{
    return expect([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
}

std::optional<std::string> hub_fixture::expect_contains(std::string_view text, std::chrono::milliseconds timeout)
{
    return expect([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> hub_fixture::collect(std::chrono::milliseconds duration)
{
    std::vector<std::string> out;
    // This wait is not scaled, unlike the others, and it ends early when the connection closes.
    auto deadline = clock_type::now() + duration;
    while (auto line = read_line(deadline))
        out.push_back(*line);
    return out;
}

std::optional<std::vector<std::string>> hub_fixture::sync(std::chrono::milliseconds timeout)
{
    // Each call uses a new token, so a late PONG from an earlier sync cannot end this one. E.g.
    // the third call sends "PING :sync3" and waits for ":services.test PONG services.test :sync3"
    // when the services name is services.test.
    std::string token = "sync" + std::to_string(++sync_counter_);
    send("PING :" + token);
    std::string pong = ":" + options_.services_name + " PONG " + options_.services_name + " :" + token;
    std::vector<std::string> seen;
    auto deadline = deadline_after(timeout);
    while (auto line = read_line(deadline)) {
        if (*line == pong)
            return seen;
        seen.push_back(*line);
    }
    return std::nullopt;
}

bool hub_fixture::wait_closed(std::chrono::milliseconds timeout)
{
    auto deadline = deadline_after(timeout);
    // Drains lines until the daemon closes the link; false if the deadline passes first.
    while (!eof_) {
        if (!read_line(deadline) && !eof_)
            return false;
    }
    return true;
}

std::vector<std::string> small_network_burst(const hub_options& o)
{
    std::string hub = o.hub_name;
    // The burst introduces leaf.test behind the hub with users alice and bob, and operator carol
    // on the hub itself. All three join #chan, alice as operator and bob with voice.
    return {
        ":" + hub + " SERVER leaf.test 2 :Leaf server",
        "NICK alice 2 1000 +i alice alice.example leaf.test 0 2130706433 :Alice",
        "NICK bob 2 1001 +i bob bob.example leaf.test 0 2130706434 :Bob",
        "NICK carol 1 1002 +o carol carol.example " + hub + " 0 2130706435 :Carol",
        ":" + hub + " SJOIN 900 #chan +nt :@alice +bob carol",
    };
}

std::vector<std::string> hub_fixture::answers(std::string_view line, std::string_view prefix)
{
    send(line);
    auto got = sync();
    // "<no sync>" marks a failed sync, so callers can tell it from an empty reply.
    if (!got)
        return {"<no sync>"};
    std::vector<std::string> out;
    // Only lines starting with prefix count, with the prefix cut off; all other traffic in between
    // is dropped.
    for (const auto& l : *got)
        if (l.starts_with(prefix))
            out.push_back(l.substr(prefix.size()));
    return out;
}

} // namespace e2e
