/*
 * Turns passwords into stored texts and checks them, using argon2id through libsodium or a
 * self-contained MD5. Both MD5 forms, salted and unsalted, are the digest of a single 64-byte
 * message. check_password sends argon2id texts to libsodium and imported forms to
 * check_foreign_password. Every other text is recomputed through hash_password_with_salt and
 * compared in constant time. The settings in current are rebuilt by read_settings, which
 * password_init registers for configuration reloads. The _async calls copy those settings when a
 * job is submitted, so a reload during a job does not change it, and they zero their password
 * copies once the job has used them.
 */
#include "services/nickserv/password.h"

#include <cstring>
#include <memory>
#include <sodium.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/units.h"
#include "core/workers.h"
#include "services/nickserv/password_forms.h"

namespace {

// Shared by every caller. read_settings replaces it whole, and the async calls copy it before
// handing work to another thread.
password_settings current;

// Uppercase digits, so stored MD5 texts and salts are written in capitals. stored_salt still reads
// lowercase digits.
constexpr char HEX[] = "0123456789ABCDEF";

// --- MD5 (RFC 1321) --------------------------------------------------------

constexpr std::uint32_t MD5_T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int MD5_S[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// A shift by 32 is undefined for a 32-bit value, so n must stay within 1 to 31; only MD5_S entries
// are passed.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Incremental MD5. add may be called any number of times with any split of the input. finish is
// called once, and the object is not reused after it, because finish feeds its padding through
// add.
class md5_context {
public:
    // Bytes that do not fill a 64-byte block wait in block_, and bytes_ % 64 tells how many.
    // Example: with 10 waiting and 150 added, 54 complete the pending block, one full block is
    // processed straight from data, and the last 32 are kept.
    void add(const std::uint8_t* data, std::size_t length)
    {
        std::size_t used = static_cast<std::size_t>(bytes_ % 64);
        bytes_ += length;
        if (used) {
            std::size_t take = std::min(length, 64 - used);
            std::memcpy(block_ + used, data, take);
            data += take;
            length -= take;
            // The input ran out before the pending block filled, so it is processed on a later
            // call.
            if (used + take < 64)
                return;
            process(block_);
        }
        for (; length >= 64; data += 64, length -= 64)
            process(data);
        std::memcpy(block_, data, length);
    }

    std::array<std::uint8_t, 16> finish()
    {
        // Taken before padding, because the add calls below advance bytes_.
        std::uint64_t bits = bytes_ * 8;
        static const std::uint8_t pad[64] = {0x80};
        std::size_t used = static_cast<std::size_t>(bytes_ % 64);
        // One 0x80 byte, then zeros up to 56 bytes past a block boundary, so that the 8-byte
        // length ends exactly on one. Example: 10 bytes waiting take 46 bytes of padding, while 60
        // waiting take 60 and spill into a second block.
        add(pad, used < 56 ? 56 - used : 120 - used);
        std::uint8_t length[8];
        // The bit count is appended little-endian, lowest byte first.
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        add(length, 8);
        std::array<std::uint8_t, 16> out;
        // Each state word is written low byte first, which gives the usual byte order of an MD5
        // digest.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
        return out;
    }

private:
    // Compresses one 64-byte block into state_.
    void process(const std::uint8_t* block)
    {
        std::uint32_t m[16];
        // Message words are read little-endian, whatever the host's byte order.
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8
                 | std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        // Four rounds of 16 steps, each round with its own mixing function and order of message
        // words. For example, step 17 uses word (5*17+1)%16 = 6.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // The four registers rotate after each step: the new value goes to b and the others
            // shift along.
            std::uint32_t next = b + rotl(a + f + MD5_T[i] + m[g], MD5_S[i]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        // Adding the block's result to the previous state, rather than replacing it, chains the
        // blocks together.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    // The fixed starting state of MD5. bytes_ counts all input so far, including the padding that
    // finish adds.
    std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t bytes_ = 0;
    std::uint8_t block_[64] = {};
};

// Two digits per byte, high half first, so 0x3C becomes "3C".
void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 15];
    }
}

// The salt of a stored MD5 text: the hexadecimal value of up to 8
// characters after "$" (stopping at the first that is not a digit), or 0
// for the unsalted form.
std::uint32_t stored_salt(std::string_view stored)
{
    if (stored.empty() || stored[0] != '$')
        return 0;
    std::uint32_t salt = 0;
    // Indexes 1 through 8 hold the salt digits. A shorter run gives a smaller value: "$ABzz" gives
    // 0xAB, which cannot match, since hash_password_with_salt always writes 8 digits.
    for (std::size_t i = 1; i < stored.size() && i <= 8; ++i) {
        char c = stored[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            break;
        salt = salt << 4 | static_cast<std::uint32_t>(v);
    }
    return salt;
}

// Only libsodium's own prefix. The argon2d and argon2i texts are imported forms, handled in
// password_forms.cpp.
bool is_argon2(std::string_view stored)
{
    return stored.starts_with(crypto_pwhash_argon2id_STRPREFIX);
}

// A size mismatch returns at once without comparing bytes. Two empty views count as equal.
bool equal_constant_time(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Zero in the settings means not configured, and falls back to libsodium's interactive limit;
// mem_of does the same for memory.
unsigned long long ops_of(const password_settings& s)
{
    return s.ops_limit ? s.ops_limit : crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
}

std::size_t mem_of(const password_settings& s)
{
    return s.mem_limit ? s.mem_limit : crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
}

// Starts from default settings on each call, so a key removed from the configuration reverts to
// its default at the next reload instead of keeping its old value.
void read_settings()
{
    password_settings s;
    if (const std::string* scheme = conf_get_string("services/nickserv/password_hash")) {
        if (*scheme == "md5") {
            s.scheme = password_scheme::md5;
        } else if (*scheme != "argon2id") {
            log_module(MAIN_LOG, LOG_ERROR, "Unknown services/nickserv/password_hash '%s'; using argon2id.",
                       scheme->c_str());
        }
    }
    if (const std::string* ops = conf_get_string("services/nickserv/argon2_opslimit")) {
        // An unparsable text gives 0, which is below the minimum. A leading minus, which strtoull
        // would accept and negate, is refused outright.
        unsigned long long v = std::strtoull(ops->c_str(), nullptr, 10);
        if (v < crypto_pwhash_argon2id_OPSLIMIT_MIN || v > crypto_pwhash_argon2id_OPSLIMIT_MAX || ops->empty()
            || (*ops)[0] == '-') {
            log_module(MAIN_LOG, LOG_ERROR, "services/nickserv/argon2_opslimit '%s' is out of range; using the default.",
                       ops->c_str());
        } else {
            s.ops_limit = v;
        }
    }
    if (const std::string* mem = conf_get_string("services/nickserv/argon2_memlimit")) {
        // The SIZE_MAX check keeps the cast below from truncating where size_t is narrower than 64
        // bits.
        std::uint64_t v = parse_size(*mem);
        if (v < crypto_pwhash_argon2id_MEMLIMIT_MIN || v > crypto_pwhash_argon2id_MEMLIMIT_MAX
            || v > static_cast<std::uint64_t>(SIZE_MAX)) {
            log_module(MAIN_LOG, LOG_ERROR, "services/nickserv/argon2_memlimit '%s' is out of range; using the default.",
                       mem->c_str());
        } else {
            s.mem_limit = static_cast<std::size_t>(v);
        }
    }
    if (const std::string* jobs = conf_get_string("services/nickserv/password_jobs_per_user")) {
        unsigned long v = std::strtoul(jobs->c_str(), nullptr, 10);
        // An empty text parses as 0 and fails the lower bound. Indexing [0] of an empty
        // std::string yields its terminator, not an out-of-range access.
        if (v < 1 || v > 1000 || (*jobs)[0] == '-') {
            log_module(MAIN_LOG, LOG_ERROR,
                       "services/nickserv/password_jobs_per_user '%s' is out of range; using the default.",
                       jobs->c_str());
        } else {
            s.jobs_per_user = static_cast<unsigned>(v);
        }
    }
    // The worker pool's per-key queue limit follows the new value at once.
    current = s;
    workers_set_key_limit(current.jobs_per_user);
}

// Clears a password copy that a job held.
void wipe(std::string& secret)
{
    // sodium_memzero is a zeroing the compiler does not drop. clear then leaves the string empty.
    if (!secret.empty())
        sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

} // namespace

// Must succeed before any hashing, because libsodium's random source and pwhash functions need it.
// From then on, reloads rebuild current through read_settings.
bool password_init()
{
    if (sodium_init() < 0) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to start libsodium.");
        return false;
    }
    conf_register_reload(read_settings);
    return true;
}

// A reference to the shared settings, so what it shows changes when a reload runs. Copy it if a
// stable view is needed.
const password_settings& password_current_settings()
{
    return current;
}

std::array<std::uint8_t, 16> md5_digest(std::string_view bytes)
{
    md5_context ctx;
    ctx.add(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return ctx.finish();
}

// Salted form: the message is the 8 salt digits, the first 56 password bytes, then '1' and a '0'
// fill up to 64 bytes. Example: salt 0x1A2B with "pw" gives "$00001A2B" followed by the digest of
// "00001A2B", "pw", "1" and 53 '0's. Unsalted form: the password repeated to 64 bytes, so "abc"
// becomes 21 copies plus "a".
std::string hash_password_with_salt(std::string_view password, std::uint32_t salt)
{
    // The one 64-byte message the digest is taken of.
    char message[64];
    std::string out;
    if (salt) {
        out += '$';
        for (int shift = 28; shift >= 0; shift -= 4)
            out += HEX[(salt >> shift) & 15];
        std::memcpy(message, out.data() + 1, 8);
        // Bytes past the 56th never reach the message. With exactly 56, the message is already
        // full and gets no '1' marker.
        std::size_t n = std::min<std::size_t>(password.size(), 56);
        std::memcpy(message + 8, password.data(), n);
        if (n <= 55) {
            message[8 + n] = '1';
            std::memset(message + 9 + n, '0', 64 - 9 - n);
        }
    } else if (password.empty()) {
        // Nothing to repeat: a text no password reproduces.
        return "";
    } else {
        for (std::size_t i = 0; i < 64; ++i)
            message[i] = password[i % password.size()];
    }
    auto digest = md5_digest(std::string_view(message, sizeof message));
    // The message holds password bytes, so it is zeroed as soon as the digest is taken.
    sodium_memzero(message, sizeof message);
    append_hex(out, digest.data(), digest.size());
    return out;
}

std::string hash_password(std::string_view password, const password_settings& settings)
{
    if (settings.scheme == password_scheme::md5) {
        std::uint32_t salt = 0;
        // Salt 0 would select the unsalted form, so draws repeat until one is nonzero.
        while (salt == 0)
            salt = randombytes_uniform(0x80000000u);
        return hash_password_with_salt(password, salt);
    }
    // libsodium writes a NUL-terminated text into this buffer, which is why it converts straight
    // to std::string.
    char out[crypto_pwhash_argon2id_STRBYTES];
    if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), ops_of(settings), mem_of(settings)) != 0)
        return "";
    return out;
}

// Tries argon2id first, then imported forms by prefix, then the MD5 forms. The MD5 path accepts
// only texts of at most 41 characters, the salted length: "$", 8 salt digits and 32 digest digits.
bool check_password(std::string_view password, std::string_view stored)
{
    if (is_argon2(stored)) {
        std::string text(stored);   // libsodium wants it terminated
        return crypto_pwhash_argon2id_str_verify(text.c_str(), password.data(), password.size()) == 0;
    }
    if (foreign_password_form_of(stored) != foreign_password_form::none)
        return check_foreign_password(password, stored);
    if (stored.empty() || stored.size() > 41)
        return false;
    std::uint32_t salt = stored_salt(stored);
    // A "$" text whose salt reads as 0, such as "$00000000..." or "$x...", would otherwise be
    // checked as unsalted, so it is refused.
    if (stored[0] == '$' && salt == 0)
        return false;
    std::string computed = hash_password_with_salt(password, salt);
    // An empty computed text comes only from an empty password in the unsalted form, and it must
    // never match.
    bool ok = !computed.empty() && equal_constant_time(computed, stored);
    // computed is a hash of the password, so it is wiped like the jobs' copies.
    wipe(computed);
    return ok;
}

// Called after a match. A text that is neither imported nor argon2id is an MD5 form, and it is
// replaced only when argon2id is the wanted scheme.
bool password_needs_rehash(std::string_view stored, const password_settings& settings)
{
    if (foreign_password_form_of(stored) != foreign_password_form::none)
        return true;   // an imported form is always replaced by one of ours
    if (!is_argon2(stored))
        return settings.scheme == password_scheme::argon2id;
    if (settings.scheme == password_scheme::md5)
        return false;   // an argon2id hash is never weakened
    std::string text(stored);
    // libsodium compares the limits encoded in the text with ops_of and mem_of, so either raising
    // or lowering them triggers a rehash.
    return crypto_pwhash_argon2id_str_needs_rehash(text.c_str(), ops_of(settings), mem_of(settings)) != 0;
}

// result is shared by the worker closure, which fills it, and the completion closure, which moves
// it into done. secret keeps the password alive beyond this call. settings is copied here on the
// caller's thread, so the worker never reads current while a reload might write it.
bool hash_password_async(std::uint64_t key, std::string password, std::function<void(std::string hash)> done)
{
    auto result = std::make_shared<std::string>();
    auto secret = std::make_shared<std::string>(std::move(password));
    password_settings settings = current;
    return workers_submit(
        key,
        [result, secret, settings] {
            *result = hash_password(*secret, settings);
            // The copy is zeroed in the worker once it is hashed. The hash itself is kept for
            // done.
            wipe(*secret);
        },
        [result, done = std::move(done)] { done(std::move(*result)); });
}

// One shared state carries the inputs and outputs between the worker and the completion. new_hash
// is filled only for a matching password whose text password_needs_rehash flags under the settings
// copied at submission.
bool check_password_async(std::uint64_t key, std::string password, std::string stored,
                          std::function<void(bool ok, std::string new_hash)> done)
{
    struct job_state {
        std::string password, stored, new_hash;
        bool ok = false;
    };
    auto job = std::make_shared<job_state>();
    job->password = std::move(password);
    job->stored = std::move(stored);
    password_settings settings = current;
    return workers_submit(
        key,
        [job, settings] {
            job->ok = check_password(job->password, job->stored);
            if (job->ok && password_needs_rehash(job->stored, settings))
                job->new_hash = hash_password(job->password, settings);
            // Zeroed only after both the check and the rehash, because the rehash needs the
            // password too.
            wipe(job->password);
        },
        [job, done = std::move(done)] { done(job->ok, std::move(job->new_hash)); });
}
