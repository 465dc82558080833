#include "services/nickserv/password.h"

#include <gtest/gtest.h>

#include <string>

#include "core/workers.h"

namespace {

// Cheap argon2id limits keep the tests fast; the default limits are
// measured by the benchmark.
password_settings fast_argon2()
{
    password_settings s;
    s.ops_limit = 1;
    s.mem_limit = 8192;
    return s;
}

std::string hex(const std::array<std::uint8_t, 16>& d)
{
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
    for (const C& c : cases)
        EXPECT_EQ(hex(md5_digest(c.in)), c.want) << c.in.size();
}

TEST_F(PasswordTest, StoredMd5Forms)
{
    struct C { std::string password; std::uint32_t salt; const char* want; };
    const C cases[] = {
        {"s3cretpw", 0x12345678, "$12345678084269102C584A838B595D1CF1818068"},
        {"password", 1, "$000000018811A0DD04956A0FF557A21565235555"},
        {std::string(56, 'B'), 0xDEADBEEF, "$DEADBEEF9820676C4FEE3A4BF23102B645A020B7"},
        {std::string(56, 'B') + "and more", 0xDEADBEEF, "$DEADBEEF9820676C4FEE3A4BF23102B645A020B7"},
        {"s3cretpw", 0, "A6EA71CD762362AEFFF00BF7AFF231EF"},
    };
    for (const C& c : cases) {
        EXPECT_EQ(hash_password_with_salt(c.password, c.salt), c.want) << c.password;
        EXPECT_TRUE(check_password(c.password, c.want)) << c.password;
    }
    // A repetition of the unsalted password is the same message.
    EXPECT_EQ(hash_password_with_salt("ab", 0), hash_password_with_salt("abab", 0));
    // 55 and 56 characters both fit the one message.
    EXPECT_EQ(hash_password_with_salt(std::string(55, 'x'), 7).size(), 41u);
    EXPECT_NE(hash_password_with_salt(std::string(55, 'x'), 7), hash_password_with_salt(std::string(56, 'x'), 7));
}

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
    for (const C& c : cases)
        EXPECT_FALSE(check_password(c.password, c.stored)) << c.password << " " << c.stored;
}

TEST_F(PasswordTest, NewHashesAndRehash)
{
    password_settings argon = fast_argon2();
    std::string a = hash_password("hunter2", argon);
    std::string b = hash_password("hunter2", argon);
    ASSERT_TRUE(a.starts_with("$argon2id$")) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(check_password("hunter2", a));
    EXPECT_FALSE(check_password("hunter3", a));
    EXPECT_FALSE(password_needs_rehash(a, argon));

    password_settings md5;
    md5.scheme = password_scheme::md5;
    std::string m1 = hash_password("hunter2", md5);
    std::string m2 = hash_password("hunter2", md5);
    EXPECT_EQ(m1.size(), 41u);
    EXPECT_EQ(m1.find_first_not_of("$0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(m1, m2);
    EXPECT_TRUE(check_password("hunter2", m1));
    EXPECT_TRUE(check_password("hunter2", m2));

    // Legacy forms are upgraded while argon2id is wanted; argon2id is never
    // turned back into MD5; other limits ask for a new argon2id hash.
    EXPECT_TRUE(password_needs_rehash(m1, argon));
    EXPECT_TRUE(password_needs_rehash("A6EA71CD762362AEFFF00BF7AFF231EF", argon));
    EXPECT_FALSE(password_needs_rehash(m1, md5));
    EXPECT_FALSE(password_needs_rehash(a, md5));
    password_settings stronger = argon;
    stronger.ops_limit = 2;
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

    bool wrong_ok = true;
    std::string wrong_hash = "x";
    ASSERT_TRUE(check_password_async(1, "nope", upgraded, [&](bool matched, std::string new_hash) {
        wrong_ok = matched;
        wrong_hash = std::move(new_hash);
    }));
    workers_drain();
    EXPECT_FALSE(wrong_ok);
    EXPECT_TRUE(wrong_hash.empty());
    workers_shutdown();
}

} // namespace
