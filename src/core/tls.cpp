/*
 * Client side of TLS links: a "tls" settings record is checked and turned into tls_settings,
 * tls_client::create builds one library context from them, and connect wraps each connected socket
 * in a non-blocking tls_transport. The peer is verified in one of three ways: by the library
 * against "ca_file" (chain and name), by comparing the SHA-256 of its certificate with the pinned
 * fingerprints once the handshake is done, or not at all ("insecure", logged as a warning). A
 * caller parses the settings, creates the client, then for each socket calls connect and repeats
 * handshake() until it returns 1 before reading or writing, waiting on what poll_events() reports.
 */
#include "core/tls.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/units.h"
#include "storage/dict.h"

namespace {

// The library's reasons for the last failure, oldest first, as
// "library: reason"; empty when it left none. Clears the error queue.
std::string library_reasons()
{
    // Drains the whole error queue, so a later failure never shows reasons left over from an
    // earlier one.
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        const char* lib = ERR_lib_error_string(code);
        const char* reason = ERR_reason_error_string(code);
        // Without a reason text the numeric reason code is shown, e.g. "error 123".
        std::string one = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if (lib)
            one = std::string(lib) + ": " + one;
        // A reason already contained in the text is skipped, so a queue that repeats one failure
        // yields it once.
        if (out.find(one) != std::string::npos)
            continue;
        if (!out.empty())
            out += "; ";
        out += one;
    }
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 64 hexadecimal digits, with or without colons between the bytes, into
// 32 bytes; false for anything else.
bool parse_fingerprint(std::string_view text, std::string& digest)
{
    digest.clear();
    std::size_t i = 0;
    // A colon is skipped only after at least one byte, before more text and not before another
    // colon: "AB:CD" gives two bytes, while ":AB", "AB:" and "AB::CD" fail at the pair check
    // below.
    while (i < text.size()) {
        if (text[i] == ':' && !digest.empty() && i + 1 < text.size() && text[i + 1] != ':') {
            ++i;
            continue;
        }
        // An odd digit left at the end fails here rather than reading past the text.
        if (i + 1 >= text.size())
            return false;
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        digest.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return digest.size() == 32;
}

bool is_ip_address(const std::string& text)
{
    unsigned char buf[sizeof(in6_addr)];
    // The buffer has room for an IPv6 address, which also holds an IPv4 one.
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Keys accepted in the "tls" record, compared case-insensitively; any other key is an error.
const char* const KNOWN_KEYS[] = {"fingerprint", "ca_file", "name", "certificate", "key", "insecure", "timeout"};

// done_ is set once the handshake and the peer check have both succeeded; broken_ is set by any
// failure or by shutdown and never cleared, so every later call fails at once.
class tls_transport final : public io_transport {
public:
    tls_transport(SSL* ssl, std::vector<std::string> pins, std::string label, bool unverified)
        : ssl_(ssl), pins_(std::move(pins)), label_(std::move(label)), unverified_(unverified)
    {
    }
    ~tls_transport() override { SSL_free(ssl_); }

    int handshake() override
    {
        if (broken_)
            return -1;
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) {
            if (!check_peer()) {
                broken_ = true;
                return -1;
            }
            done_ = true;
            return 1;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Remembered so that poll_events() tells the loop which direction the unfinished
            // handshake waits on; before the first call it is POLLOUT.
            handshake_wants_ = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return 0;
        }
        broken_ = true;
        std::string reason = failure_reason(e);
        // Only a verification against "ca_file" can leave a result other than X509_V_OK, so the
        // certificate error is appended only then.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
            reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        log_module(MAIN_LOG, LOG_ERROR, "TLS handshake with %s failed: %s", label_.c_str(), reason.c_str());
        return -1;
    }

    bool established() const override { return done_; }

    long read(char* buffer, std::size_t length) override
    {
        // Before the handshake has finished this asks the caller to wait; after a failure it
        // reports failure.
        if (broken_ || !done_)
            return broken_ ? FAILED : AGAIN;
        ERR_clear_error();
        // The library takes an int length, so a longer request reads at most INT_MAX bytes.
        int r = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        if (r > 0) {
            read_wants_write_ = false;
            return r;
        }
        int e = SSL_get_error(ssl_, r);
        switch (e) {
        case SSL_ERROR_WANT_READ:
            read_wants_write_ = false;
            return AGAIN;
        case SSL_ERROR_WANT_WRITE:
            // The library may need to send before it can return data; poll_events() then asks for
            // POLLOUT on behalf of the reader.
            read_wants_write_ = true;
            return AGAIN;
        case SSL_ERROR_ZERO_RETURN:
            // The peer ended the session: returned as an end of file.
            return 0;
        default:
            return fail("read", e);
        }
    }

    long write(const char* bytes, std::size_t length) override
    {
        if (broken_ || !done_)
            return broken_ ? FAILED : AGAIN;
        ERR_clear_error();
        int r = SSL_write(ssl_, bytes, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        if (r > 0) {
            write_wants_read_ = false;
            return r;
        }
        int e = SSL_get_error(ssl_, r);
        switch (e) {
        case SSL_ERROR_WANT_READ:
            // The mirror case: a write that must first receive, so the writer waits for POLLIN.
            write_wants_read_ = true;
            return AGAIN;
        case SSL_ERROR_WANT_WRITE:
            write_wants_read_ = false;
            return AGAIN;
        default:
            return fail("write", e);
        }
    }

    // Each side asks for what its last attempt needed: reading while read_wants_write_ is set and
    // writing while write_wants_read_ is set gives POLLOUT | POLLIN.
    short poll_events(bool reading, bool writing) const override
    {
        if (broken_)
            return 0;
        if (!done_)
            return handshake_wants_;
        short events = 0;
        if (reading)
            events |= read_wants_write_ ? POLLOUT : POLLIN;
        if (writing)
            events |= write_wants_read_ ? POLLIN : POLLOUT;
        return events;
    }

    // Bytes already decrypted inside the library do not make the socket readable, so the caller
    // must read them without waiting on poll.
    bool has_pending() const override { return done_ && !broken_ && SSL_has_pending(ssl_) == 1; }

    void shutdown() override
    {
        if (done_ && !broken_) {
            ERR_clear_error();
            // Sends the close notice without waiting for the peer's; the error queue is cleared
            // after it so its result cannot show up in a later report.
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        broken_ = true;
    }

private:
    std::string failure_reason(int e)
    {
        // Saved before library_reasons, whose calls may change errno.
        int saved = errno;
        std::string reasons = library_reasons();
        if (!reasons.empty())
            return reasons;
        // A system-call failure with no library reason and errno 0 means the socket reached its
        // end, reported as the peer closing.
        if (e == SSL_ERROR_SYSCALL && saved != 0)
            return std::strerror(saved);
        return "the peer closed the connection";
    }

    long fail(const char* what, int e)
    {
        broken_ = true;
        log_module(MAIN_LOG, LOG_ERROR, "TLS %s error on the link to %s: %s", what, label_.c_str(),
                   failure_reason(e).c_str());
        return FAILED;
    }

    // After the library's own checks (the chain and the name, when an
    // authority file is given): the pins, and the log line an administrator
    // pins from.
    bool check_peer()
    {
        // The certificate stays owned by the connection and is not freed here.
        X509* cert = SSL_get0_peer_certificate(ssl_);
        if (!cert) {
            log_module(MAIN_LOG, LOG_ERROR, "TLS handshake with %s failed: the peer presented no certificate",
                       label_.c_str());
            return false;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_length = 0;
        if (!X509_digest(cert, EVP_sha256(), md, &md_length)) {
            log_module(MAIN_LOG, LOG_ERROR, "TLS handshake with %s failed: %s", label_.c_str(),
                       library_reasons().c_str());
            return false;
        }
        // The raw digest has the same form as parse_fingerprint's output, so it is compared with
        // the pins byte for byte.
        std::string digest(reinterpret_cast<const char*>(md), md_length);
        std::string shown = tls_format_fingerprint(digest);
        char subject[256] = "";
        // The subject is cut to fit 256 bytes; the text is only for the log.
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        // With no pins any certificate passes this step: either the library has already checked
        // the chain and the name, or the link is "insecure".
        if (!pins_.empty() && std::find(pins_.begin(), pins_.end(), digest) == pins_.end()) {
            log_module(MAIN_LOG, LOG_ERROR,
                       "TLS handshake with %s failed: the peer's certificate (%s) has the SHA-256 fingerprint %s, "
                       "which is not a pinned \"fingerprint\"",
                       label_.c_str(), subject, shown.c_str());
            return false;
        }
        log_module(MAIN_LOG, LOG_INFO, "TLS link to %s established (%s, %s); peer certificate %s, SHA-256 fingerprint %s",
                   label_.c_str(), SSL_get_version(ssl_), SSL_get_cipher_name(ssl_), subject, shown.c_str());
        // The warning carries the fingerprint in the form "fingerprint" accepts, ready to copy
        // into the settings.
        if (unverified_)
            log_module(MAIN_LOG, LOG_WARNING,
                       "The peer of %s is not verified (\"insecure\"); pin it with \"fingerprint\" \"%s\"",
                       label_.c_str(), shown.c_str());
        return true;
    }

    SSL* ssl_;
    std::vector<std::string> pins_;
    std::string label_;
    bool unverified_;
    bool done_ = false;
    bool broken_ = false;
    short handshake_wants_ = POLLOUT;
    bool read_wants_write_ = false;
    bool write_wants_read_ = false;
};

} // namespace

// Each byte becomes two upper-case digits joined by colons: the bytes 0xAB 0x01 give "AB:01"; an
// empty digest gives an empty text.
std::string tls_format_fingerprint(std::string_view digest)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : digest) {
        if (!out.empty())
            out += ':';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Three outcomes: true with out filled; false with an empty error when TLS is off or absent; false
// with an error when the setting is invalid. out is reset first, so a false result leaves
// defaults.
bool tls_parse_settings(const record_data* value, tls_settings& out, std::string& error)
{
    error.clear();
    out = tls_settings{};
    if (!value)
        return false;
    // Asking with both defaults separates the cases: a word read as off either way turns TLS off,
    // one read as on is rejected because a bare switch names no way to verify, and any other word
    // is not a switch.
    if (value->kind == RECORD_STRING) {
        bool on = conf_switch_value(&value->text, false);
        bool off = !conf_switch_value(&value->text, true);
        if (off)
            return false;
        if (on)
            error = "\"tls\" \"" + value->text +
                    "\" gives no way to verify the peer: make \"tls\" a record with \"fingerprint\" or \"ca_file\" "
                    "(or \"insecure\" \"yes\" to link unverified)";
        else
            error = "\"tls\" must be a record or a switch word, not \"" + value->text + "\"";
        return false;
    }
    if (value->kind != RECORD_OBJECT || !value->object) {
        error = "\"tls\" must be a record";
        return false;
    }
    const record_object& obj = *value->object;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        std::string_view key = it->key;
        bool known = std::any_of(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS),
                                 [&](const char* k) { return fold_equal(key, k); });
        if (!known) {
            error = "unknown key \"" + std::string(key) + "\" in \"tls\"";
            return false;
        }
        const record_data& d = it->data;
        bool is_fingerprint = fold_equal(key, "fingerprint");
        // Only "fingerprint" may be a list, so several certificates can be pinned.
        if (d.kind != RECORD_STRING && !(is_fingerprint && d.kind == RECORD_STRING_LIST)) {
            error = "\"tls\"/\"" + std::string(key) + "\" must be a string";
            return false;
        }
        if (is_fingerprint) {
            std::vector<std::string> texts;
            if (d.kind == RECORD_STRING)
                texts.push_back(d.text);
            else
                for (const auto& t : d.list)
                    texts.emplace_back(t);
            for (const auto& t : texts) {
                std::string digest;
                if (!parse_fingerprint(t, digest)) {
                    error = "\"tls\"/\"fingerprint\" \"" + t +
                            "\" is not a SHA-256 fingerprint (64 hexadecimal digits, colons allowed)";
                    return false;
                }
                out.fingerprints.push_back(std::move(digest));
            }
        } else if (fold_equal(key, "ca_file")) {
            out.ca_file = d.text;
        } else if (fold_equal(key, "name")) {
            out.name = d.text;
        } else if (fold_equal(key, "certificate")) {
            out.certificate = d.text;
        } else if (fold_equal(key, "key")) {
            out.key = d.text;
        } else if (fold_equal(key, "insecure")) {
            out.insecure = conf_switch_value(&d.text, false);
        } else if (fold_equal(key, "timeout")) {
            // parse_duration's result, in seconds, must be positive and is capped at an hour: a
            // span of 7200 seconds is stored as 3600.
            std::int64_t seconds = parse_duration(d.text);
            if (seconds <= 0) {
                error = "\"tls\"/\"timeout\" \"" + d.text + "\" is not a time span";
                return false;
            }
            out.handshake_timeout = static_cast<std::time_t>(std::min<std::int64_t>(seconds, 3600));
        }
    }
    // A certificate without a key is allowed: create then reads the key from the certificate file.
    if (!out.key.empty() && out.certificate.empty()) {
        error = "\"tls\" has a \"key\" but no \"certificate\"";
        return false;
    }
    // Checked after every key is read, so the order of keys in the record does not matter.
    if (out.fingerprints.empty() && out.ca_file.empty() && !out.insecure) {
        error = "\"tls\" gives no way to verify the peer: set \"fingerprint\" (the SHA-256 of its certificate) or "
                "\"ca_file\" (or \"insecure\" \"yes\" to link unverified)";
        return false;
    }
    return true;
}

tls_client::~tls_client()
{
    SSL_CTX_free(ctx_);
}

std::shared_ptr<tls_client> tls_client::create(const tls_settings& settings, std::string& error)
{
    std::shared_ptr<tls_client> client(new tls_client());
    client->settings_ = settings;
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = "cannot make a TLS context: " + library_reasons();
        return nullptr;
    }
    // Stored at once, so every later early return releases the context through the destructor when
    // client goes away.
    client->ctx_ = ctx;
    // Protocol versions below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The output queue may move or grow between a write and its retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Servers commonly close without a goodbye: that is an end of file.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!settings.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
            error = "cannot use \"ca_file\" " + settings.ca_file + ": " + library_reasons();
            return nullptr;
        }
        // With an authority file the handshake itself fails on a chain that does not verify; the
        // name to match is set per connection in connect.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        // Pinned fingerprints are compared once the handshake is done.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (!settings.certificate.empty()) {
        const std::string& key = settings.key.empty() ? settings.certificate : settings.key;
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certificate.c_str()) != 1) {
            error = "cannot use \"certificate\" " + settings.certificate + ": " + library_reasons();
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            error = "cannot use \"key\" " + key + ": " + library_reasons();
            return nullptr;
        }
        // Catches a key file that loads but belongs to another certificate, before any link is
        // tried.
        if (SSL_CTX_check_private_key(ctx) != 1) {
            error = "\"key\" " + key + " does not belong to \"certificate\" " + settings.certificate + ": " +
                    library_reasons();
            return nullptr;
        }
    }
    return client;
}

// SSL_set_fd does not take over the descriptor: the caller still closes the socket after the
// transport is gone.
std::unique_ptr<io_transport> tls_client::connect(int fd, const std::string& host, const std::string& label) const
{
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        log_module(MAIN_LOG, LOG_ERROR, "Cannot start TLS on %s: %s", label.c_str(), library_reasons().c_str());
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    // A configured "name" replaces the host both for the name sent to the server and for the
    // certificate name check.
    const std::string& name = settings_.name.empty() ? host : settings_.name;
    bool ip = is_ip_address(name);
    // The server name extension cannot carry an address, so it is sent only for host names.
    if (!ip && !name.empty())
        SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!settings_.ca_file.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is matched against the certificate's address entries, a host name against its
        // DNS names; a length of 0 makes the library take the text up to its end.
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        if (ok != 1) {
            log_module(MAIN_LOG, LOG_ERROR, "Cannot check the name %s on %s: %s", name.c_str(), label.c_str(),
                       library_reasons().c_str());
            SSL_free(ssl);
            return nullptr;
        }
    }
    // Unverified only when neither pins nor an authority file are set, which parsing allows only
    // with "insecure".
    bool unverified = settings_.fingerprints.empty() && settings_.ca_file.empty();
    // The transport owns ssl from here and frees it in its destructor.
    return std::make_unique<tls_transport>(ssl, settings_.fingerprints, label, unverified);
}
