/*
 * Recognizes password texts imported from other systems by their prefix and checks a password
 * against them. It uses OpenSSL for PBKDF2, SCRAM keys and plain digests, libargon2 for argon2d
 * and argon2i, crypt_rn for the crypt forms, and libsodium for decoding. foreign_password_form_of
 * classifies a text, and check_foreign_password bounds its length and hands it to the checker for
 * that form. Each checker splits and parses the fields itself, and refuses cost parameters above
 * the limits here before running any expensive derivation. Digests are compared with
 * CRYPTO_memcmp, and buffers holding derived keys or password bytes are cleansed before returning.
 */
#include "services/nickserv/password_forms.h"

#include <argon2.h>
#include <array>
#include <charconv>
#include <crypt.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <string>
#include <vector>

namespace {

// Bounds a stored text must keep to be checked at all.
constexpr std::size_t MAX_STORED = 1024;
// Caps on the work parameters read from a stored text, so a single check cannot demand unbounded
// time or memory from a worker.
constexpr unsigned long MAX_PBKDF2_ROUNDS = 5'000'000;
constexpr unsigned long MAX_ARGON2_MEMORY_KIB = 1u << 20;   // 1 GiB
constexpr unsigned long MAX_ARGON2_PASSES = 64;
constexpr unsigned long MAX_ARGON2_LANES = 16;
constexpr int MAX_BCRYPT_COST = 16;

// CRYPTO_memcmp takes time that depends on n, not on where the bytes differ.
bool equal_bytes(const void* a, const void* b, std::size_t n)
{
    return CRYPTO_memcmp(a, b, n) == 0;
}

bool equal_texts(std::string_view a, std::string_view b)
{
    // Unlike a plain comparison, two empty texts do not match here.
    return a.size() == b.size() && !a.empty() && equal_bytes(a.data(), b.data(), a.size());
}

// Always returns at least one piece, and separators at the ends yield empty pieces. Example:
// "$z$5" splits into "", "z" and "5".
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        text.remove_prefix(at + 1);
    }
}

// Decimal only. from_chars takes no sign or spaces and fails on overflow of unsigned long. The end
// check requires the whole text to be consumed, so "12x" fails.
bool parse_number(std::string_view text, unsigned long& out)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool decode_base64(std::string_view text, std::vector<unsigned char>& out)
{
    // No stored form has an empty salt or digest.
    if (text.empty())
        return false;
    // Decoded data is never longer than its text, so this size always suffices before the vector
    // is trimmed to the real length.
    out.resize(text.size());
    std::size_t length = 0;
    // No characters are ignored, and only the original alphabet with padding is accepted.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    out.resize(length);
    return true;
}

bool decode_hex(std::string_view text, std::vector<unsigned char>& out)
{
    if (text.empty())
        return false;
    // Half the text plus one is room for every byte the text could decode to.
    out.resize(text.size() / 2 + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // The end check rejects text with trailing characters that sodium_hex2bin stopped before.
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end) != 0
        || end != text.data() + text.size())
        return false;
    out.resize(length);
    return true;
}

// The prf value modulo 20 chooses the hash, so 4, 24 and 44 all give SHA-1. Callers check which
// prf values they accept.
const EVP_MD* pbkdf2_digest(unsigned long prf)
{
    switch (prf % 20) {
    case 4: return EVP_sha1();
    case 5: return EVP_sha256();
    case 6: return EVP_sha512();
    default: return nullptr;
    }
}

// "$z$prf$rounds$salt$digest" and the SCRAM keys "$z$prf$rounds$salt$server$stored".
bool check_pbkdf2(std::string_view password, std::string_view stored)
{
    auto parts = split(stored, '$');   // "", "z", prf, rounds, salt, digest [, stored key]
    unsigned long prf = 0, rounds = 0;
    // Rounds are bounded before PBKDF2 runs. The cap also keeps the int cast below from
    // overflowing.
    if (parts.size() < 6 || !parse_number(parts[2], prf) || !parse_number(parts[3], rounds) || rounds == 0
        || rounds > MAX_PBKDF2_ROUNDS)
        return false;
    // prf 44 and 45 mark SCRAM keys, with SHA-1 and SHA-256 respectively, and these carry a
    // seventh field.
    bool scram = prf == 44 || prf == 45;
    if (scram ? parts.size() != 7 : (parts.size() != 6 || (prf != 4 && prf != 5 && prf != 6 && prf != 24 && prf != 25 && prf != 26)))
        return false;
    const EVP_MD* md = scram ? (prf == 44 ? EVP_sha1() : EVP_sha256()) : pbkdf2_digest(prf);
    if (!md)
        return false;
    std::vector<unsigned char> salt;
    // prf 4 to 6 keep the salt as raw text, while 24 to 26 and SCRAM store it in base64.
    if (scram || prf >= 24) {
        if (!decode_base64(parts[4], salt) || salt.empty())
            return false;
    } else {
        salt.assign(parts[4].begin(), parts[4].end());
    }
    std::vector<unsigned char> want;
    // The compared value is the last field: the digest, or the stored key for SCRAM.
    if (!decode_base64(parts[scram ? 6 : 5], want))
        return false;
    // The expected value must be exactly one digest long, for example 32 bytes for SHA-256, before
    // derivation is attempted.
    int length = EVP_MD_get_size(md);
    if (length <= 0 || want.size() != static_cast<std::size_t>(length))
        return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> derived{};
    // The derived key is as long as the digest, matching want.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(rounds), md, length, derived.data())
        != 1)
        return false;
    bool ok;
    if (scram) {
        // The stored key is the digest of HMAC(derived, "Client Key").
        static constexpr char CLIENT_KEY[] = "Client Key";
        std::array<unsigned char, EVP_MAX_MD_SIZE> client{}, key{};
        unsigned client_length = 0, key_length = 0;
        // Each step must succeed, and the final digest length must equal want's, before the
        // constant-time comparison runs.
        ok = HMAC(md, derived.data(), length, reinterpret_cast<const unsigned char*>(CLIENT_KEY),
                  sizeof CLIENT_KEY - 1, client.data(), &client_length)
             && EVP_Digest(client.data(), client_length, key.data(), &key_length, md, nullptr) == 1
             && key_length == want.size() && equal_bytes(key.data(), want.data(), want.size());
        OPENSSL_cleanse(client.data(), client.size());
    } else {
        ok = equal_bytes(derived.data(), want.data(), want.size());
    }
    // derived holds key material, so it is cleansed on every path that reaches here.
    OPENSSL_cleanse(derived.data(), derived.size());
    return ok;
}

// The cost of a bcrypt setting ("$2b$12$..."), or -1.
int bcrypt_cost(std::string_view setting)
{
    // Expects the shape $2?$NN$, with the cost in the two characters at indexes 4 and 5, so
    // "$2b$12$..." gives 12. Checking the size first keeps the indexing within the text.
    if (setting.size() < 7 || setting[0] != '$' || setting[1] != '2' || setting[3] != '$' || setting[6] != '$')
        return -1;
    unsigned long cost = 0;
    return parse_number(setting.substr(4, 2), cost) ? static_cast<int>(cost) : -1;
}

bool check_crypt(std::string_view password, std::string_view setting)
{
    // crypt takes a C string, so an embedded NUL would cut the password short. Such input is
    // refused.
    if (password.find('\0') != std::string_view::npos)
        return false;
    int cost = bcrypt_cost(setting);
    // Only bcrypt settings have their cost bounded. Other crypt settings pass through with a cost
    // of -1.
    if (setting.starts_with("$2") && (cost < 4 || cost > MAX_BCRYPT_COST))
        return false;
    std::string phrase(password), text(setting);
    // crypt_rn keeps all its scratch state in this caller-owned block, so concurrent checks on
    // worker threads share none of it.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(phrase.c_str(), text.c_str(), data.get(), sizeof *data);
    // crypt_rn signals failure with null or with a text starting with '*'. Otherwise its output
    // equals the whole stored text exactly when the password matches.
    bool ok = out && out[0] != '*' && equal_texts(out, setting);
    sodium_memzero(phrase.data(), phrase.size());
    OPENSSL_cleanse(data.get(), sizeof *data);
    return ok;
}

// The value of "key=" in an argon2 parameter list such as "m=65536,t=3,p=1".
bool argon2_parameter(std::string_view list, char key, unsigned long& out)
{
    // The first item with the key decides, so a malformed value there fails even if a later item
    // is well formed.
    for (std::string_view item : split(list, ','))
        if (item.size() > 2 && item[0] == key && item[1] == '=')
            return parse_number(item.substr(2), out);
    return false;
}

bool check_argon2(std::string_view password, std::string_view stored)
{
    auto parts = split(stored, '$');   // "", type, "v=19", params, salt, hash
    if (parts.size() != 6)
        return false;
    argon2_type type;
    // Only argon2d and argon2i are handled here; argon2id texts are checked in password.cpp.
    if (parts[1] == "argon2d")
        type = Argon2_d;
    else if (parts[1] == "argon2i")
        type = Argon2_i;
    else
        return false;
    unsigned long memory = 0, passes = 0, lanes = 0;
    // All three parameters must be present. The bounds run before argon2_verify, keeping memory in
    // KiB and passes within their caps and lanes nonzero.
    if (!argon2_parameter(parts[3], 'm', memory) || !argon2_parameter(parts[3], 't', passes)
        || !argon2_parameter(parts[3], 'p', lanes) || memory > MAX_ARGON2_MEMORY_KIB || passes > MAX_ARGON2_PASSES
        || lanes == 0 || lanes > MAX_ARGON2_LANES)
        return false;
    // argon2_verify needs a NUL-terminated text, so a copy is made.
    std::string text(stored);
    return argon2_verify(text.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// SHA-256 of the password, started from the eight words of the salt as
// its state instead of the standard initial values.
bool check_salted_sha256(std::string_view password, std::string_view stored)
{
    // substr(7) skips "sha256:". Both the digest and the salt must decode to 32 bytes, and the
    // salt's bytes become the eight state words.
    auto parts = split(stored.substr(7), ':');   // digest hex, salt hex
    std::vector<unsigned char> want, salt;
    if (parts.size() != 2 || !decode_hex(parts[0], want) || !decode_hex(parts[1], salt)
        || want.size() != SHA256_DIGEST_LENGTH || salt.size() != 32)
        return false;
    // OpenSSL's SHA-256 context is the one library interface that lets a
    // caller choose the starting state; it is deprecated, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    // Salt bytes form big-endian words, so bytes 00 01 02 03 make h[0] = 0x00010203.
    for (int i = 0; i < 8; ++i)
        ctx.h[i] = std::uint32_t(salt[4 * i]) << 24 | std::uint32_t(salt[4 * i + 1]) << 16
                   | std::uint32_t(salt[4 * i + 2]) << 8 | std::uint32_t(salt[4 * i + 3]);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Update(&ctx, password.data(), password.size());
    SHA256_Final(digest, &ctx);
#pragma GCC diagnostic pop
    // The context and the digest both derive from the password, so both are cleansed.
    OPENSSL_cleanse(&ctx, sizeof ctx);
    bool ok = equal_bytes(digest, want.data(), sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

// An unsalted digest stored as hex. Its decoded length must equal the digest's: 16 bytes for MD5,
// 20 for SHA-1.
bool check_digest(std::string_view password, std::string_view hex, const EVP_MD* md)
{
    std::vector<unsigned char> want;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!decode_hex(hex, want) || EVP_Digest(password.data(), password.size(), digest, &length, md, nullptr) != 1
        || want.size() != length)
        return false;
    return equal_bytes(digest, want.data(), length);
}

// The password itself, stored in base64. The decoded copy is wiped after the comparison.
bool check_plain(std::string_view password, std::string_view encoded)
{
    std::vector<unsigned char> want;
    if (!decode_base64(encoded, want) || want.empty())
        return false;
    // A length mismatch returns false before any bytes are compared.
    bool ok = want.size() == password.size() && equal_bytes(want.data(), password.data(), want.size());
    sodium_memzero(want.data(), want.size());
    return ok;
}

} // namespace

// Prefixes are tried in order, and the first match wins.
foreign_password_form foreign_password_form_of(std::string_view stored)
{
    // "$argon2id$" is vorn's own form (password.cpp checks it).
    if (stored.starts_with("$argon2d$") || stored.starts_with("$argon2i$"))
        return foreign_password_form::argon2;
    if (stored.starts_with("$z$")) {
        // SCRAM texts share the "$z$" prefix and differ only by prf 44 or 45.
        return stored.starts_with("$z$44$") || stored.starts_with("$z$45$") ? foreign_password_form::scram
                                                                            : foreign_password_form::pbkdf2;
    }
    if (stored.starts_with("$1$") || stored.starts_with("$5$") || stored.starts_with("$6$")
        || stored.starts_with("$2a$") || stored.starts_with("$2b$") || stored.starts_with("$2y$"))
        return foreign_password_form::crypt;
    if (stored.starts_with("sha256:"))
        return foreign_password_form::salted_sha256;
    if (stored.starts_with("bcrypt:"))
        return foreign_password_form::prefixed_bcrypt;
    if (stored.starts_with("md5:"))
        return foreign_password_form::md5;
    if (stored.starts_with("sha1:"))
        return foreign_password_form::sha1;
    if (stored.starts_with("plain:"))
        return foreign_password_form::plain;
    return foreign_password_form::none;
}

bool check_foreign_password(std::string_view password, std::string_view stored)
{
    // Texts longer than MAX_STORED are refused before any parsing.
    if (stored.size() > MAX_STORED)
        return false;
    switch (foreign_password_form_of(stored)) {
    case foreign_password_form::argon2: return check_argon2(password, stored);
    case foreign_password_form::pbkdf2:
    case foreign_password_form::scram: return check_pbkdf2(password, stored);
    case foreign_password_form::crypt: return check_crypt(password, stored);
    case foreign_password_form::salted_sha256: return check_salted_sha256(password, stored);
    case foreign_password_form::prefixed_bcrypt: {
        // Skips "bcrypt:". The remainder must be a bcrypt setting, so this label cannot carry
        // another crypt scheme.
        std::string_view setting = stored.substr(7);
        return setting.starts_with("$2") && check_crypt(password, setting);
    }
    // Each substr offset is the length of the prefix that foreign_password_form_of matched.
    case foreign_password_form::md5: return check_digest(password, stored.substr(4), EVP_md5());
    case foreign_password_form::sha1: return check_digest(password, stored.substr(5), EVP_sha1());
    case foreign_password_form::plain: return check_plain(password, stored.substr(6));
    // none arises only for a text with no known prefix, and it falls through to false.
    case foreign_password_form::none: break;
    }
    return false;
}
