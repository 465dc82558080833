/*
 * Checks that stored password texts from outside packages are recognised and verified, and that
 * malformed or oversized ones are refused. Each entry of FORMS pairs a stored text with the
 * password it was made from, and one loop puts every entry through recognition, a right check,
 * wrong checks and a rehash query. A separate list of damaged texts must fail for both a
 * real-looking and an empty password. The last test runs a check on the worker pool and expects an
 * argon2id replacement for the imported text. password_init must succeed once before any of this,
 * which the suite setup asserts.
 */
#include "services/nickserv/password_forms.h"

#include <gtest/gtest.h>

#include <string>

#include "core/workers.h"
#include "services/nickserv/password.h"

namespace {

// One stored text of a foreign form, a label shown by SCOPED_TRACE when a check fails, and the
// password that text must accept.
struct form_case {
    const char* what;
    const char* stored;
    const char* password;
};

// Texts the two packages wrote into the fixture databases (the argon2d,
// PBKDF2, crypt MD5, salted SHA-256, bcrypt, md5, sha1 and plain forms),
// and texts of other tools for the forms they did not write here.
const form_case FORMS[] = {
    {"argon2d (fixture)",
     "$argon2d$v=19$m=16384,t=32,p=1$22Bl4DR58FZYp+zKxc83fUmHCC43brCL09AzWMSeDDI$9n4zLb7ypk3M2GP9nDt90oP9OM4Zzsxj4xea0bj08FCHGJkxwEp4X4zXI597MNpgyEVNDcw878R13rIWN+eAkA",
     "davepass4"},
    {"PBKDF2-SHA512, base64 salt (fixture)",
     "$z$26$64000$2uHiT3jZKZgOOnR9oKfgphG74NfgAjvzok9MKoZeOwU=$5tyxQkRzZGdm2K/IXUCDkYCac8jVMwq9d94FODI7o91RxMvbWSzlJoBtVvgInzaml0r9NC/dyPca+8AuCD3KCA==",
     "bobpass22"},
    {"PBKDF2-SHA512, text salt",
     "$z$6$1000$plainsalt16chars$lm6JNm04rULCKNmzmlWvWH21O5ywhqH6E71yZxCX4EC40ZV7I0++4rlrYhb8vAas/u1DT2PBTggnISbrB/U9mA==",
     "zedpass1"},
    {"SCRAM-SHA-256 keys",
     "$z$45$4096$MDEyMzQ1Njc4OWFiY2RlZg==$sU5cQ7XJV68+8TrLzCi2sxp8cWnXcw8jPOLRWMqm8SI=$7jLj95hgRly1rDD03n2tqt4FumpsedxXu81Syd19v/8=",
     "scrampass"},
    {"crypt MD5 (fixture)", "$1$bzofqm$wAsP0FTbHXVuxejaXwxYg0", "alicepass1"},
    {"crypt SHA-256", "$5$fixsalt$3RZ7WZtSze3SvOmPwxg9zvlbZkPAiXyQ.a802F15KM2", "carolpass3"},
    {"crypt SHA-512",
     "$6$fixsalt$Y0PX9mf/7YilT8W8TeMnzFH3V26EXRGvERC8PofuVGUW2pEL6rtbH8leaCYL/TUNsQUdT7ftdDvKa2P2sUo8d/",
     "carolpass3"},
    {"crypt bcrypt", "$2b$05$abcdefghijklmnopqrstuu1/qnGA73DzzPu0DlmwgFdr1GH7awulK", "erinpass55"},
    {"salted SHA-256 (fixture)",
     "sha256:bb64ecea9ae70a83a6029a78e13a1a96a7680785a3722fbd684eed0fc0f40bcb:dcf6336a57cfb730dfa4e83928a45c8cf402243e7fc22e7d3bdbc8e501178f37",
     "alicepass1"},
    {"salted SHA-256, other salt (fixture)",
     "sha256:54c6abcde6d912cd52405dbefbf49fd12b02f26fc60e14f7f4d84ca1b465cc26:a30f4056041e4df8d71c19b3ddff2f67ac9a2f6f90454181788a49c5bbc62e01",
     "carolpass3"},
    {"prefixed bcrypt (fixture)", "bcrypt:$2a$10$VPorJILs/7yNhPHZNIBCQ.6LHxFbRG/1b1teD84mmN1E3sEH8Albe", "erinpass55"},
    {"md5 (fixture)", "md5:7317a890f7644d8b7a9e40a82df51e88", "frankpass6"},
    {"sha1 (fixture)", "sha1:0c75dd83a4e83ed0de04cb02954e831f07448132", "ginapass77"},
    {"plain (fixture)", "plain:YWRtaW5wYXNzOQ==", "adminpass9"},
};

class PasswordFormsTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests. A failed init stops the setup, so no test runs its
    // hashing without it.
    static void SetUpTestSuite() { ASSERT_TRUE(password_init()); }
};

TEST_F(PasswordFormsTest, EachFormTakesItsPasswordAndRefusesOthers)
{
    for (const form_case& c : FORMS) {
        SCOPED_TRACE(c.what);
        // Every listed text must be taken as some foreign form, never as none.
        EXPECT_NE(foreign_password_form_of(c.stored), foreign_password_form::none);
        EXPECT_TRUE(check_password(c.password, c.stored));
        // Appending one character gives a password that shares the whole right one as a prefix, so
        // a check that compared only a prefix would wrongly pass here.
        std::string wrong = std::string(c.password) + "x";
        EXPECT_FALSE(check_password(wrong, c.stored));
        EXPECT_FALSE(check_password("", c.stored));
        // Imported forms are always rewritten under the current settings after a successful check.
        EXPECT_TRUE(password_needs_rehash(c.stored, password_current_settings()));
        password_settings md5;
        md5.scheme = password_scheme::md5;
        EXPECT_TRUE(password_needs_rehash(c.stored, md5));   // never kept, whatever the scheme
    }
}

TEST_F(PasswordFormsTest, HostileTextsAreRefusedQuickly)
{
    const char* hostile[] = {
        "$z$26$999999999$c2FsdA==$AAAA",                  // rounds past the bound
        "$z$26$1000$!!!$AAAA",                              // salt not base64
        "$z$7$1000$salt$AAAA",                              // unknown digest
        "$z$26$1000$c2FsdA==",                              // missing digest
        "$z$26$1000$c2FsdA==$AAAA",                         // digest of the wrong size
        "$argon2d$v=19$m=99999999,t=1,p=1$c2FsdHNhbHQ$AAAA", // memory past the bound
        "$argon2d$v=19$m=16,t=1$c2FsdHNhbHQ$AAAA",          // missing lanes
        "$2b$31$abcdefghijklmnopqrstuu1/qnGA73DzzPu0DlmwgFdr1GH7awulK",   // cost past the bound
        "$1$",                                              // no salt, no digest
        "sha256:abcd:ef",                                   // short digest and salt
        "sha256:zz",                                        // not hex
        "md5:7317a890f7644d8b7a9e40a82df51e8",              // odd length
        "sha1:",
        "plain:",
        "plain:%%%",
        "bcrypt:plain",
    };
    // Each damaged text must be refused for a normal password and for the empty one, so an empty
    // input cannot slip through a parser that gives up early.
    for (const char* text : hostile) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(check_password("password", text));
        EXPECT_FALSE(check_password("", text));
    }
    // A password with a NUL never matches a crypt text made from its prefix.
    EXPECT_FALSE(check_password(std::string("alicepass1\0x", 12), "$1$bzofqm$wAsP0FTbHXVuxejaXwxYg0"));
    // Very long inputs on both sides must still give a plain refusal.
    EXPECT_FALSE(check_password(std::string(5000, 'a'), std::string("plain:") + std::string(2000, 'A')));
}

TEST_F(PasswordFormsTest, ImportedFormIsCheckedAndReplacedOnTheWorkers)
{
    // Two worker threads. workers_shutdown at the end lets the next test start its own pool.
    workers_init(2);
    bool ok = false;
    std::string upgraded;
    // The callback captures locals by reference, so workers_drain must finish before they are read
    // or leave scope. The ASSERT only checks that the job was queued.
    ASSERT_TRUE(check_password_async(7, "frankpass6", "md5:7317a890f7644d8b7a9e40a82df51e88",
                                     [&](bool matched, std::string new_hash) {
                                         ok = matched;
                                         upgraded = std::move(new_hash);
                                     }));
    // Blocks until the queued check has run and its callback has written ok and upgraded.
    workers_drain();
    EXPECT_TRUE(ok);
    // A matching imported text comes back as a new argon2id hash, and the new hash still accepts
    // the same password.
    EXPECT_TRUE(upgraded.starts_with("$argon2id$")) << upgraded;
    EXPECT_TRUE(check_password("frankpass6", upgraded));
    workers_shutdown();
}

} // namespace
