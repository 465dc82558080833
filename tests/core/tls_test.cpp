/*
 * Tests TLS settings parsing, the loading of certificate files when a client is created, and the
 * TLS transport running on the ioset loop. Parsing tests turn record text into a tree with
 * parse_record_text and check tls_parse_settings' result and error text. Transport tests connect a
 * UNIX socket pair: pair_[0] is registered with ioset, and its transport comes from
 * tls_client::connect. pair_[1] is a nonblocking OpenSSL server that the test drives by hand
 * between ioset_loop_once calls. Certificates and keys are read from tests/e2e/tls under the
 * source directory.
 */
#include "core/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/config.h"
#include "core/ioset.h"
#include "storage/record_db.h"

namespace {

std::string cert_file(const std::string& name)
{
    // VORN_SOURCE_DIR is joined to the next literal by string-literal concatenation, so it must
    // expand to a string literal.
    return VORN_SOURCE_DIR "/tests/e2e/tls/" + name;
}

// Thirty-two colon-separated hex pairs, the length of a SHA-256 digest. It is in the form
// tls_format_fingerprint produces, as the check further down shows.
const std::string HUB_PIN = "49:EB:3D:3E:AC:0A:E6:42:FC:63:90:D2:F7:48:47:F9:75:AC:94:7D:71:9C:3E:8B:26:6D:BB:58:84:E0:B8:16";

// The uplink's "tls" value as written in a configuration: whether it asks
// for TLS, and a piece of the error ("" for none).
TEST(TlsSettings, ParsingAndItsErrors)
{
    struct row {
        std::string value;   // the text after "tls"
        bool tls;
        std::string error;
    };
    // The same fingerprint as 64 bare hex digits, used to show both spellings are accepted and
    // parse to the same bytes.
    std::string pin_plain = HUB_PIN;
    pin_plain.erase(std::remove(pin_plain.begin(), pin_plain.end(), ':'), pin_plain.end());
    // The rows show what passes and what fails. A record must give a way to verify the peer
    // (fingerprint, ca_file or insecure "yes"). Key names match regardless of case. A fingerprint
    // list may mix both spellings. A fingerprint fails if it is two digits short, two digits long,
    // has a stray leading or trailing colon, or contains a non-hex digit.
    const row rows[] = {
        {"", false, ""},   // no "tls" key
        {"\"off\"", false, ""},
        {"\"no\"", false, ""},
        {"\"yes\"", false, "gives no way to verify the peer"},
        {"\"maybe\"", false, "must be a record or a switch word"},
        {"(\"a\", \"b\")", false, "must be a record"},
        {"{ }", false, "gives no way to verify the peer: set \"fingerprint\""},
        {"{ \"insecure\" \"yes\"; }", true, ""},
        {"{ \"insecure\" \"no\"; }", false, "gives no way to verify the peer"},
        {"{ \"fingerprint\" \"" + HUB_PIN + "\"; }", true, ""},
        {"{ \"fingerprint\" \"" + pin_plain + "\"; }", true, ""},
        {"{ \"FINGERPRINT\" (\"" + pin_plain + "\", \"" + HUB_PIN + "\"); }", true, ""},
        {"{ \"fingerprint\" \"" + pin_plain.substr(2) + "\"; }", false, "is not a SHA-256 fingerprint"},
        {"{ \"fingerprint\" \"" + pin_plain + "00\"; }", false, "is not a SHA-256 fingerprint"},
        {"{ \"fingerprint\" \"" + HUB_PIN + ":\"; }", false, "is not a SHA-256 fingerprint"},
        {"{ \"fingerprint\" \":" + HUB_PIN + "\"; }", false, "is not a SHA-256 fingerprint"},
        {"{ \"fingerprint\" \"" + std::string(63, 'a') + "g\"; }", false, "is not a SHA-256 fingerprint"},
        {"{ \"fingerprint\" { }; }", false, "\"tls\"/\"fingerprint\" must be a string"},
        {"{ \"ca_file\" \"/x\"; \"fingreprint\" \"ab\"; }", false, "unknown key \"fingreprint\" in \"tls\""},
        {"{ \"ca_file\" \"/x\"; \"key\" \"/k\"; }", false, "has a \"key\" but no \"certificate\""},
        {"{ \"ca_file\" \"/x\"; \"timeout\" \"soon\"; }", false, "\"tls\"/\"timeout\" \"soon\" is not a time span"},
        {"{ \"ca_file\" \"/x\"; \"timeout\" \"5\"; \"name\" \"hub.example\"; }", true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        // An empty row stands for a configuration with no "tls" key at all. Only an unrelated key
        // is written, so the parser gets whatever find returns for an absent key.
        std::string text = r.value.empty() ? "\"other\" \"1\";" : "\"tls\" " + r.value + ";";
        auto root = parse_record_text(text, "test");
        ASSERT_TRUE(root);
        tls_settings settings;
        std::string error;
        // The result says whether TLS is asked for, so "off" returns false with no error. A
        // failure is told apart only by a non-empty error.
        EXPECT_EQ(tls_parse_settings(root->find("tls"), settings, error), r.tls);
        if (r.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }

    // What a good record gives.
    auto root = parse_record_text("\"tls\" { \"fingerprint\" (\"" + HUB_PIN + "\", \"" + pin_plain +
                                      "\"); \"timeout\" \"1m\"; \"certificate\" \"c.pem\"; };",
                                  "test");
    tls_settings s;
    std::string error;
    ASSERT_TRUE(tls_parse_settings(root->find("tls"), s, error)) << error;
    ASSERT_EQ(s.fingerprints.size(), 2u);
    EXPECT_EQ(tls_format_fingerprint(s.fingerprints[0]), HUB_PIN);
    EXPECT_EQ(s.fingerprints[0], s.fingerprints[1]);
    // The "1m" given as timeout is stored as 60 seconds.
    EXPECT_EQ(s.handshake_timeout, 60);
    EXPECT_EQ(s.certificate, "c.pem");
    EXPECT_EQ(s.key, "");
}

// The files a record names are loaded when the configuration is read, so
// a bad one is reported then, with the library's reason.
TEST(TlsSettings, FilesAreCheckedWhenLoaded)
{
    struct row {
        tls_settings settings;
        std::string error;
    };
    // Every row starts from an insecure setting and changes only the file fields, so only file
    // loading decides success.
    auto with = [](auto&& set) {
        tls_settings s;
        s.insecure = true;
        set(s);
        return s;
    };
    // A missing file and a file that exists but is not a certificate (the script) both fail with
    // the same prefix.
    const row rows[] = {
        {with([](tls_settings& s) { s.ca_file = cert_file("ca.crt"); }), ""},
        {with([](tls_settings& s) { s.ca_file = cert_file("missing.crt"); }), "cannot use \"ca_file\""},
        {with([](tls_settings& s) { s.ca_file = cert_file("make-certs.sh"); }), "cannot use \"ca_file\""},
        {with([](tls_settings& s) {
             s.certificate = cert_file("client.crt");
             s.key = cert_file("client.key");
         }),
         ""},
        {with([](tls_settings& s) { s.certificate = cert_file("missing.crt"); }), "cannot use \"certificate\""},
        {with([](tls_settings& s) { s.certificate = cert_file("client.crt"); }), "cannot use \"key\""},
        {with([](tls_settings& s) {
             // A certificate paired with another pair's key fails with the library's own mismatch
             // text.
             s.certificate = cert_file("client.crt");
             s.key = cert_file("hub.key");
         }),
         "key values mismatch"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.settings.ca_file + " " + r.settings.certificate + " " + r.settings.key);
        std::string error;
        auto client = tls_client::create(r.settings, error);
        // create returns null exactly when an error is expected, and leaves the error empty on
        // success.
        EXPECT_EQ(client != nullptr, r.error.empty());
        if (r.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

// What the line owner saw.
std::vector<std::string> lines_seen;
bool eof_seen = false;

// The ioset on_readable callback. At end of file it only sets the flag. Otherwise it takes every
// complete line now buffered, each up to 100000 bytes and keeping its trailing newline, as the
// checks on lines_seen show.
void take_lines(io_descriptor* fd)
{
    if (fd->at_eof) {
        eof_seen = true;
        return;
    }
    std::string line;
    while (ioset_read_line(fd, line, 100000))
        lines_seen.push_back(line);
}

// The transport on the loop against an in-process TLS server on a socket
// pair with small buffers, so that writes are partial and both sides wait
// on each other.
class TlsTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writes to a closed peer then fail with an error instead of killing the test process.
        std::signal(SIGPIPE, SIG_IGN);
        quit_services = 0;
        lines_seen.clear();
        eof_seen = false;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        // With 8192-byte buffers, the roughly 240 KB of test text cannot go in one write, so both
        // sides see partial writes and must wait on each other.
        int small = 8192;
        for (int fd : pair_) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        // Only the server end is made nonblocking here, so SSL_read and SSL_write return instead
        // of stalling the single test thread.
        ASSERT_EQ(fcntl(pair_[1], F_SETFL, O_NONBLOCK), 0);
        server_ctx_ = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx_, cert_file("hub.crt").c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx_, cert_file("hub.key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    void TearDown() override
    {
        // ioset is torn down first, while the fds it watches are still open. The fd check skips
        // pair_[0] once a test has handed it to ioset_close.
        ioset_cleanup();
        SSL_free(server_);
        SSL_CTX_free(server_ctx_);
        for (int fd : pair_)
            if (fd >= 0)
                ::close(fd);
    }

    // Creates the client from the given settings and registers pair_[0] as a connected,
    // line-reading descriptor. It then wraps that descriptor in the client's TLS transport and
    // sets the server in accept state. Neither side has handshaken yet; that happens as the loop
    // and the server are each stepped.
    io_descriptor* watch(const tls_settings& settings)
    {
        std::string error;
        client_ = tls_client::create(settings, error);
        EXPECT_TRUE(client_) << error;
        io_descriptor* fd = ioset_add(pair_[0]);
        fd->reads_by_line = fd->reads_wanted = fd->is_connected = true;
        fd->on_readable = take_lines;
        ioset_set_transport(fd, client_->connect(pair_[0], "127.0.0.1", "test link"));
        server_ = SSL_new(server_ctx_);
        SSL_set_fd(server_, pair_[1]);
        SSL_set_accept_state(server_);
        return fd;
    }

    // One step of the server: reads what it can into received_.
    void server_step()
    {
        char buf[4096];
        for (;;) {
            // Stale entries on OpenSSL's error queue would make SSL_get_error misreport this call,
            // so the queue is cleared before each read.
            ERR_clear_error();
            int n = SSL_read(server_, buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(server_, n);
                // A zero return means the client sent its close alert. Any other failure, such as
                // wanting more input, just ends this step.
                if (e == SSL_ERROR_ZERO_RETURN)
                    server_saw_close_ = true;
                return;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void server_send(const std::string& text)
    {
        std::size_t sent = 0;
        // When SSL_write cannot proceed, one loop turn lets the client read and free socket space.
        // The 10000 limit stops a stuck link from hanging the test.
        for (int i = 0; i < 10000 && sent < text.size(); ++i) {
            int n = SSL_write(server_, text.data() + sent, static_cast<int>(text.size() - sent));
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else
                ioset_loop_once(10);
        }
        ASSERT_EQ(sent, text.size());
    }

    int pair_[2] = {-1, -1};
    std::shared_ptr<tls_client> client_;
    SSL_CTX* server_ctx_ = nullptr;
    SSL* server_ = nullptr;
    std::string received_;
    bool server_saw_close_ = false;
};

std::string numbered_lines(int count, const char* word)
{
    std::string out;
    // Each line is numbered, so a lost, doubled or reordered line shows in the received text.
    for (int i = 0; i < count; ++i)
        out += std::string(word) + " " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    return out;
}

// Text queued before the handshake waits for it, goes out whole through
// many partial writes, and a renegotiation in the middle of it (the server
// asks, so our reads need writes and our writes need reads) loses nothing
// either way. Closing says goodbye.
TEST_F(TlsTransport, PartialWritesAndRenegotiationKeepEveryByte)
{
    SSL_CTX_set_max_proto_version(server_ctx_, TLS1_2_VERSION);   // renegotiation exists up to 1.2
    tls_settings settings;
    settings.ca_file = cert_file("ca.crt");
    io_descriptor* fd = watch(settings);
    std::string out = numbered_lines(5000, "OUT");
    // The text is queued while the transport is still handshaking, so it must be held until the
    // handshake is done.
    ioset_queue_write(fd, out);
    EXPECT_FALSE(fd->transport->established());

    bool renegotiated = false;
    // Until the first handshake completes, the server side only advances the handshake. Once a
    // third of the text has arrived, the server asks once for renegotiation, and its later
    // SSL_read calls carry that exchange on.
    for (int pass = 0; pass < 20000 && received_.size() < out.size(); ++pass) {
        ioset_loop_once(5);
        if (!SSL_is_init_finished(server_) && !renegotiated) {
            SSL_do_handshake(server_);
            continue;
        }
        server_step();
        if (!renegotiated && received_.size() > out.size() / 3) {
            ASSERT_EQ(SSL_renegotiate(server_), 1);
            SSL_do_handshake(server_);
            renegotiated = true;
        }
    }
    ASSERT_TRUE(fd->transport->established());
    EXPECT_TRUE(renegotiated);
    EXPECT_EQ(received_.size(), out.size());
    // The comparison goes through EXPECT_TRUE so a failure does not print both 240 KB strings.
    EXPECT_TRUE(received_ == out) << "the text arrived changed";
    EXPECT_GT(SSL_num_renegotiations(server_), 0);

    std::string in = numbered_lines(3000, "IN");
    // server_send turns the loop while it waits, so the client reads these lines while they are
    // still being written.
    server_send(in);
    for (int pass = 0; pass < 2000 && lines_seen.size() < 3000; ++pass)
        ioset_loop_once(5);
    ASSERT_EQ(lines_seen.size(), 3000u);
    EXPECT_EQ(lines_seen.front(), "IN 0 " + std::string(40, 'x') + "\n");
    EXPECT_EQ(lines_seen.back(), "IN 2999 " + std::string(40, 'x') + "\n");

    ioset_queue_write(fd, std::string("LAST\n"));
    // Closing after queuing "LAST" must still deliver that line and then the close alert, which is
    // what the server loop below waits for.
    ioset_close(fd, true);
    // The descriptor now belongs to ioset, so TearDown must not close it.
    pair_[0] = -1;
    for (int i = 0; i < 100 && !server_saw_close_; ++i) {
        server_step();
        // Between server steps, the test waits up to 10 ms for more bytes from the client.
        pollfd p{pair_[1], POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    EXPECT_TRUE(server_saw_close_);
    EXPECT_TRUE(received_.ends_with("LAST\n"));
}

// A server that breaks the stream: the owner hears of it as an end of
// file, and nothing more is written.
TEST_F(TlsTransport, GarbageFromThePeerEndsTheLink)
{
    tls_settings settings;
    settings.insecure = true;
    io_descriptor* fd = watch(settings);
    for (int pass = 0; pass < 1000 && !fd->transport->established(); ++pass) {
        ioset_loop_once(5);
        SSL_do_handshake(server_);
    }
    ASSERT_TRUE(fd->transport->established());
    std::string junk(600, '\x17');
    // These bytes are written straight to the socket, bypassing the server's SSL object, so the
    // client receives data that is not a valid TLS stream.
    ASSERT_EQ(::write(pair_[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    for (int pass = 0; pass < 100 && !eof_seen; ++pass)
        ioset_loop_once(5);
    EXPECT_TRUE(eof_seen);
    // After the failure nothing is left queued for output.
    EXPECT_TRUE(fd->output.empty());
}

} // namespace
