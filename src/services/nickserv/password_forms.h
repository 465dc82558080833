// The stored password forms of the other services packages whose databases
// vorn imports. They are only ever checked, never made: an account that
// logs in with one is rehashed with the current settings.
//
//   "$argon2d$...", "$argon2i$..."     argon2 encoded forms
//   "$z$<prf>$<rounds>$<salt>$<digest>" PBKDF2 (prf 4/5/6: HMAC-SHA1/256/512
//                                        over the salt text; 24/25/26: the
//                                        same over the base64-decoded salt)
//   "$z$<44|45>$<rounds>$<salt>$<server key>$<stored key>"
//                                        SCRAM-SHA-1/256 keys
//   "$1$", "$5$", "$6$", "$2a$" ...     crypt(3): MD5, SHA-256, SHA-512, bcrypt
//   "sha256:<digest hex>:<salt hex>"    SHA-256 started from the salt as its
//                                        state (eight 32-bit words) instead of
//                                        the standard one
//   "bcrypt:<crypt text>"               bcrypt
//   "md5:<hex>", "sha1:<hex>"           unsalted digests
//   "plain:<base64>"                    the password itself
// Every function is safe to call from a worker thread.
#pragma once

#include <string_view>

enum class foreign_password_form {
    none,           // not one of these forms (vorn's own, or unknown)
    argon2,
    pbkdf2,
    scram,
    crypt,          // crypt(3) text: MD5, SHA-256, SHA-512, bcrypt
    salted_sha256,
    prefixed_bcrypt,
    md5,
    sha1,
    plain,
};

foreign_password_form foreign_password_form_of(std::string_view stored);

// Whether the password matches a stored text of one of these forms; false
// for any other text and for a text whose parameters are out of bounds
// (a hostile database cannot make a check run for minutes or take
// gigabytes). Digests are compared in constant time.
bool check_foreign_password(std::string_view password, std::string_view stored);
