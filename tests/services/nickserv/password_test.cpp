/*
 * Tests the password module, covering the MD5 digest against published vectors and the salted and
 * unsalted stored MD5 forms. It also checks what every check must refuse, argon2id hashing with
 * its rehash rules, and a check with upgrade on the worker pool. The last test stores many texts
 * in account_texts and requires each one back byte for byte, with the same verdict from
 * check_password. fast_argon2 keeps the argon2id cost low so the tests stay quick, and hex turns a
 * 16-byte digest into the lowercase text the vectors use.
 */
#include "services/nickserv/password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/workers.h"
#include "framework/account_texts.h"

namespace {

// Cheap argon2id limits keep the tests fast; the default limits are
// measured by the benchmark.
password_settings fast_argon2()
{
    // One pass over 8192 bytes. The hash text reports this as m=8, which the account test below
    // expects.
    password_settings s;
    s.ops_limit = 1;
    s.mem_limit = 8192;
    return s;
}

std::string hex(const std::array<std::uint8_t, 16>& d)
{
    // Each byte becomes two lowercase digits, high nibble first: 0x9a gives "9a", so 16 bytes give
    // 32 characters.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class PasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(password_init()); }
};

// The 55-byte input is the longest that fits one 64-byte block with its padding byte and 8-byte
// length (55 + 1 + 8 = 64). The 64-byte input needs a second block.
TEST_F(PasswordTest, Md5MatchesRfc1321)
{
    struct C { std::string in; const char* want; };
    const C cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    };
    // The input size is printed on failure because the long inputs are not readable in the output.
    for (const C& c : cases)
        EXPECT_EQ(hex(md5_digest(c.in)), c.want) << c.in.size();
}

TEST_F(PasswordTest, StoredMd5Forms)
{
    struct C { std::string password; std::uint32_t salt; const char* want; };
    // A salted text is "$", then the salt as 8 uppercase hex digits, then 32 hex digits of digest,
    // 41 characters in all. Salt 0 gives only the 32 digits. The two 'B' cases give the same text,
    // so characters past the 56th do not change the result.
    const C cases[] = {
        {"s3cretpw", 0x12345678, "$12345678084269102C584A838B595D1CF1818068"},
        {"password", 1, "$000000018811A0DD04956A0FF557A21565235555"},
        {std::string(56, 'B'), 0xDEADBEEF, "$DEADBEEF9820676C4FEE3A4BF23102B645A020B7"},
        {std::string(56, 'B') + "and more", 0xDEADBEEF, "$DEADBEEF9820676C4FEE3A4BF23102B645A020B7"},
        {"s3cretpw", 0, "A6E659421AE5BA763DE2C0B4A72B86A5"},
    };
    for (const C& c : cases) {
        EXPECT_EQ(hash_password_with_salt(c.password, c.salt), c.want) << c.password;
        EXPECT_TRUE(check_password(c.password, c.want)) << c.password;
    }
    // A repetition of the unsalted password is the same message.
    EXPECT_EQ(hash_password_with_salt("ab", 0), hash_password_with_salt("abab", 0));
    // 55 and 56 characters both fit the one message.
    EXPECT_EQ(hash_password_with_salt(std::string(55, 'x'), 7).size(), 41u);
    // 1 + 8 + 32 = 41 characters, and the 56th character still changes the digest.
    EXPECT_NE(hash_password_with_salt(std::string(55, 'x'), 7), hash_password_with_salt(std::string(56, 'x'), 7));
}

// Each case must be refused. The list covers lowercase hex, a "$" text with salt 0, an empty
// password on its unsalted form, an empty stored text, a cut-off text, a garbage argon2id text and
// one extra digit.
TEST_F(PasswordTest, ChecksRefuseWhatMustNotMatch)
{
    const std::string salted = "$12345678084269102C584A838B595D1CF1818068";
    struct C { const char* password; std::string stored; };
    const C cases[] = {
        {"wrong", salted},
        {"s3cretpw", "$12345678084269102c584a838b595d1cf1818068"},   // lower case
        {"s3cretpw", "$00000000084269102C584A838B595D1CF1818068"},   // salt 0
        {"", hash_password_with_salt("", 0)},                         // empty unsalted
        {"", ""},
        {"s3cretpw", salted.substr(0, 20)},
        {"s3cretpw", "$argon2id$garbage"},
        {"s3cretpw", salted + "0"},
    };
    // Both the password and the stored text are printed so the failing case can be told apart.
    for (const C& c : cases)
        EXPECT_FALSE(check_password(c.password, c.stored)) << c.password << " " << c.stored;
}

TEST_F(PasswordTest, NewHashesAndRehash)
{
    password_settings argon = fast_argon2();
    std::string a = hash_password("hunter2", argon);
    std::string b = hash_password("hunter2", argon);
    ASSERT_TRUE(a.starts_with("$argon2id$")) << a;
    // Two hashes of the same password differ because each call draws a new salt, yet both must
    // verify.
    EXPECT_NE(a, b);
    EXPECT_TRUE(check_password("hunter2", a));
    EXPECT_FALSE(check_password("hunter3", a));
    // A hash made with these exact settings needs no new hash.
    EXPECT_FALSE(password_needs_rehash(a, argon));

    password_settings md5;
    md5.scheme = password_scheme::md5;
    std::string m1 = hash_password("hunter2", md5);
    std::string m2 = hash_password("hunter2", md5);
    EXPECT_EQ(m1.size(), 41u);
    // Only "$" and uppercase hex digits appear, matching the salted MD5 form above.
    EXPECT_EQ(m1.find_first_not_of("$0123456789ABCDEF"), std::string::npos);
    // Salted MD5 also draws a fresh salt per call, so equal passwords give different texts.
    EXPECT_NE(m1, m2);
    EXPECT_TRUE(check_password("hunter2", m1));
    EXPECT_TRUE(check_password("hunter2", m2));

    // Legacy forms are upgraded while argon2id is wanted; argon2id is never
    // turned back into MD5; other limits ask for a new argon2id hash.
    EXPECT_TRUE(password_needs_rehash(m1, argon));
    // The unsalted MD5 form is also upgraded while argon2id is wanted.
    EXPECT_TRUE(password_needs_rehash("A6E659421AE5BA763DE2C0B4A72B86A5", argon));
    EXPECT_FALSE(password_needs_rehash(m1, md5));
    EXPECT_FALSE(password_needs_rehash(a, md5));
    password_settings stronger = argon;
    stronger.ops_limit = 2;
    // Raising ops_limit from 1 to 2 makes the existing hash out of date.
    EXPECT_TRUE(password_needs_rehash(a, stronger));
}

TEST_F(PasswordTest, LegacyHashIsCheckedAndUpgradedOnTheWorkers)
{
    workers_init(2);
    bool ok = false;
    std::string upgraded;
    // The default settings (argon2id): a matching MD5 text comes back with
    // its replacement.
    ASSERT_TRUE(check_password_async(1, "s3cretpw", "$12345678084269102C584A838B595D1CF1818068",
                                     [&](bool matched, std::string new_hash) {
                                         ok = matched;
                                         upgraded = std::move(new_hash);
                                     }));
    workers_drain();
    EXPECT_TRUE(ok);
    ASSERT_TRUE(upgraded.starts_with("$argon2id$"));
    EXPECT_TRUE(check_password("s3cretpw", upgraded));

    // Both results start opposite to the expected outcome, so the checks show that the callback
    // really wrote them.
    bool wrong_ok = true;
    std::string wrong_hash = "x";
    ASSERT_TRUE(check_password_async(1, "nope", upgraded, [&](bool matched, std::string new_hash) {
        wrong_ok = matched;
        wrong_hash = std::move(new_hash);
    }));
    workers_drain();
    EXPECT_FALSE(wrong_ok);
    // No replacement is offered when the password does not match.
    EXPECT_TRUE(wrong_hash.empty());
    workers_shutdown();
}

// An account keeps the forms it makes as their bytes, and must give back
// every stored text exactly as it was read (the database is written back
// byte for byte) and check the same passwords against it: the forms in
// other spellings, and whatever else a database holds, stay texts.
TEST_F(PasswordTest, AccountKeepsEveryStoredTextExactly)
{
    const std::string argon = hash_password("s3cret", fast_argon2());
    // fast_argon2's 8192-byte memory limit appears as m=8.
    ASSERT_TRUE(argon.starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << argon;
    const std::string salted = hash_password_with_salt("s3cret", 0x1234);
    const std::string unsalted = hash_password_with_salt("s3cret", 0);
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Replaces the first occurrence of from. The string must contain from, since replace throws
    // std::out_of_range when find returns npos.
    auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    // The hash's last digit with one of its unused bits set.
    std::string loose_bits = argon;
    loose_bits.back() = static_cast<char>(loose_bits.back() == 'A' ? 'B' : loose_bits.back() == 'Q' ? 'R' : 'x');
    // The inner rfind starts just before the last "$", so it finds the "$" ahead of the salt. The
    // result is "$salt$hash".
    const std::string salt_and_hash = argon.substr(argon.rfind("$", argon.rfind('$') - 1));
    // packed tells whether account_texts keeps the text in its byte form. matches is the verdict
    // of check_password for "s3cret".
    struct C {
        std::string stored;
        bool packed;
        bool matches;   // "s3cret"
    };
    // Only the three texts the code itself makes, plus two other canonical texts, are packed. The
    // version 4294967295 (2^32 - 1) still packs, but 4294967296 does not. Changes of order, zero
    // padding, case, separators, base64 padding, stray bits, sizes or variant, and an embedded
    // NUL, stay plain text.
    const C cases[] = {
        {argon, true, true},
        {salted, true, true},
        {unsalted, true, true},
        {"$00000000" + salted.substr(9), true, false},   // no salt: never matches
        {"$argon2id$v=4294967295$m=1,t=0,p=7$AAAA$AA", true, false},
        {replaced(argon, "m=8,t=1", "t=1,m=8"), false, false},
        {replaced(argon, "m=8", "m=08"), false, false},
        {replaced(argon, "$argon2id$", "$ARGON2ID$"), false, false},
        {replaced(argon, "p=1$", "p=1$$"), false, false},
        {argon.substr(0, argon.rfind('$')) + "==" + argon.substr(argon.rfind('$')), false, false},
        {loose_bits, false, false},
        {"$argon2id$v=4294967296$m=8,t=1,p=1" + salt_and_hash, false, false},
        {"$argon2id$v=19$m=8,t=1,p=1$" + std::string(88, 'A') + salt_and_hash.substr(23), false, false},
        {"$argon2id$v=19$m=8,t=1,p=1$$", false, false},
        {lower(salted), false, false},
        {lower(unsalted), false, false},
        {"$" + std::string(40, 'G'), false, false},
        {std::string(32, 'Z'), false, false},
        {"$argon2i$v=19$m=8,t=1,p=1" + salt_and_hash, false, false},
        {std::string("A6EA71CD\0", 9), false, false},
        {"x", false, false},
        {"", false, false},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.stored);
        account_texts t;
        t.set(account_texts::PASSWORD, c.stored);
        // The packed form is chosen when the password is set.
        EXPECT_EQ(t.packed_password(), c.packed);
        EXPECT_EQ(t.password(), c.stored);
        // Other changes rebuild the block around it.
        t.set(account_texts::NAME, "joe");
        std::vector<std::string_view> masks{"*@a"}, nicks{"joe", "jo"};
        t.set_masks(masks);
        t.set_nicks(nicks);
        t.set(account_texts::EMAIL_ADDR, "j@x");
        EXPECT_EQ(t.packed_password(), c.packed);
        account_text fields[account_texts::FIELDS];
        account_texts::list m, n;
        std::string scratch;
        t.read_all(fields, m, n, scratch);
        // The comparison covers the full length, so in the 9-byte case with an embedded NUL the
        // read-back field must keep its length rather than stop at the NUL.
        EXPECT_EQ(std::string(fields[account_texts::PASSWORD]), c.stored);
        // The field must be terminated right after its last byte so callers that use c_str see
        // exactly the stored text.
        EXPECT_EQ(fields[account_texts::PASSWORD].c_str()[c.stored.size()], '\0');
        EXPECT_EQ(fields[account_texts::EMAIL_ADDR], "j@x");
        EXPECT_EQ(t.nicks()[1], "jo");
        // The account's text and the original must give the same verdict.
        EXPECT_EQ(check_password("s3cret", t.password()), c.matches);
        EXPECT_EQ(check_password("s3cret", c.stored), c.matches);
    }
}

} // namespace
