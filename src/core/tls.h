// TLS for outgoing links (OpenSSL): the settings of a link's "tls" record,
// a client context built from them (trusted authorities, our own
// certificate), and the io_transport that runs a connection through TLS
// on the event loop, verifying the peer before any text goes out.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ioset.h"
#include "storage/record_db.h"

// Handshake time limit when the record gives none.
constexpr std::time_t TLS_HANDSHAKE_TIMEOUT_DEFAULT = 30;

struct tls_settings {
    // Pinned SHA-256 fingerprints of the peer's certificate (32 bytes each);
    // the peer must present one of them.
    std::vector<std::string> fingerprints;
    // Authorities to verify the peer's chain against; the certificate must
    // then also name `name` (or the address connected to).
    std::string ca_file;
    std::string name;
    // Our own certificate (chain) and its key, for peers that check ours.
    std::string certificate;
    std::string key;
    // Link without verifying the peer at all.
    bool insecure = false;
    std::time_t handshake_timeout = TLS_HANDSHAKE_TIMEOUT_DEFAULT;
};

// Reads a link's "tls" value: absent or a switch word meaning off gives
// false with an empty error (a plain link); a record gives true with the
// settings. Anything wrong gives false and the reason in `error`: an
// unknown key, a fingerprint that is not 64 hexadecimal digits (colons
// allowed), a key without a certificate, or no way to verify the peer
// ("fingerprint" or "ca_file") without "insecure".
bool tls_parse_settings(const record_data* value, tls_settings& out, std::string& error);

// "AB:CD:..." for a binary digest.
std::string tls_format_fingerprint(std::string_view digest);

// A client context: the settings with their files loaded.
class tls_client {
public:
    ~tls_client();
    tls_client(const tls_client&) = delete;
    tls_client& operator=(const tls_client&) = delete;

    // Loads the files the settings name; nullptr with the library's reason
    // in `error` when one cannot be used.
    static std::shared_ptr<tls_client> create(const tls_settings& settings, std::string& error);

    const tls_settings& settings() const { return settings_; }

    // A transport over connected socket fd to `host` (the address
    // connected to: the name checked when the settings give none). `label`
    // names the link in log lines. nullptr (reason logged) when the
    // library cannot make one.
    std::unique_ptr<io_transport> connect(int fd, const std::string& host, const std::string& label) const;

private:
    tls_client() = default;
    tls_settings settings_;
    struct ssl_ctx_st* ctx_ = nullptr;
};
