// Password hashing of the account service: turning a password into the
// stored text and checking a password against it. New hashes are argon2id
// in libsodium's own text form ("$argon2id$..."); the older MD5 forms (the
// salted "$" + 8 hex digits of salt + 32 of digest, and the unsalted 32 hex
// digits) are still checked, and can be chosen for new hashes by a site
// that needs them. Hashing is slow on purpose, so the account service runs
// it on the worker pool through the _async calls; everything else here is
// also safe to call from a worker thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

enum class password_scheme { argon2id, md5 };

struct password_settings {
    password_scheme scheme = password_scheme::argon2id;
    unsigned long long ops_limit = 0;   // argon2id passes (0: libsodium's interactive limit)
    std::size_t mem_limit = 0;          // argon2id memory in bytes (0: interactive limit)
    unsigned jobs_per_user = 8;         // hashes and checks one user may have waiting
};

// Starts libsodium and reads the settings from "services/nickserv" now and
// on every rehash: "password_hash" ("argon2id", the default, or "md5"),
// "argon2_opslimit" (a number) and "argon2_memlimit" (a size such as
// "64M"), each bounded by libsodium's limits; and "password_jobs_per_user"
// (1 to 1000, default 8), the hashes and checks one user may have waiting
// on the worker pool. False when libsodium could not start.
bool password_init();

// The settings new hashes are made with.
const password_settings& password_current_settings();

// The MD5 digest of RFC 1321.
std::array<std::uint8_t, 16> md5_digest(std::string_view bytes);

// The MD5 forms: the salted form for a nonzero salt, the unsalted form for
// salt 0.
std::string hash_password_with_salt(std::string_view password, std::uint32_t salt);

// A new stored text for the password: argon2id with the given limits, or
// the salted MD5 form with a nonzero salt below 2^31 from the operating
// system's random source. Empty when hashing failed (out of memory): never
// store that.
std::string hash_password(std::string_view password, const password_settings& settings);

// Whether the password matches the stored text: any of the three forms
// above, or one of the imported forms of password_forms.h.
// The comparison of hashes takes the same time wherever they differ.
bool check_password(std::string_view password, std::string_view stored);

// Whether a stored text that just matched should be replaced by a new hash:
// an MD5 form while argon2id is wanted, argon2id with other limits, or
// any imported form.
bool password_needs_rehash(std::string_view stored, const password_settings& settings);

// The same on the worker pool; the callbacks run on the event loop's
// thread, in the order of submission for the same key (the user's id).
// False (nothing done, the callback never runs) when the key already has
// "password_jobs_per_user" jobs waiting.
[[nodiscard]] bool hash_password_async(std::uint64_t key, std::string password,
                                       std::function<void(std::string hash)> done);
// ok: the password matched; rehash: the stored text should be replaced by
// new_hash (already made with the current settings; empty when not needed
// or when hashing failed).
[[nodiscard]] bool check_password_async(std::uint64_t key, std::string password, std::string stored,
                                        std::function<void(bool ok, std::string new_hash)> done);
