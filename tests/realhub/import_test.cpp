// Moving from another services package, through the real hub: the
// database the first package wrote (tests/import/fixtures/atheme.db) is
// imported with "--import", vorn links to the hub on the result, and real
// clients log in with the passwords they had there; each stored form is
// replaced by argon2id in the database vorn writes.
#include <csignal>
#include <cstdlib>

#include "realhub/realhub.h"

namespace realhub {
namespace {

class import_login : public fixture {};

TEST_F(import_login, old_passwords_log_in_and_are_rehashed)
{
    services_extra = "    \"nickserv\" { \"nick\" \"NickServ\"; \"argon2_opslimit\" \"1\"; \"argon2_memlimit\" \"8K\"; };\n";
    prepare_vorn();
    std::string command = std::string("cd '") + vorn().dir() + "' && '" + VORN_PROBE_BINARY +
                          "' -c vorn.conf --import atheme '" + VORN_SOURCE_DIR +
                          "/tests/import/fixtures/atheme.db' > import.out 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << vorn().read_file("import.out");
    ASSERT_NE(vorn().read_file("import.out").find("  accounts: 5\n"), std::string::npos) << vorn().read_file("import.out");
    vorn().start();
    ASSERT_TRUE(wait_linked()) << "vorn did not link to the hub";
    std::string ns = std::string("NickServ@") + SERVICES_NAME;

    // MD5 crypt, the package's PBKDF2 form and argon2d.
    const std::pair<const char*, const char*> logins[] = {
        {"alice", "alicepass1"}, {"bob", "bobpass22"}, {"dave", "davepass4"}};
    for (const auto& [account, password] : logins) {
        auto& c = client(account);
        c.send("PRIVMSG " + ns + " :auth " + account + " not" + password);
        ASSERT_TRUE(c.expect_contains("Incorrect password; please try again.")) << account;
        c.send("PRIVMSG " + ns + " :auth " + account + " " + password);
        ASSERT_TRUE(c.expect_contains("I recognize you.")) << account;
    }
    // The frozen account stays closed.
    auto& carol = client("carol");
    carol.send("PRIVMSG " + ns + " :auth carol carolpass3");
    ASSERT_TRUE(carol.expect_contains("has been suspended"));

    vorn().signal(SIGQUIT);
    ASSERT_TRUE(vorn().wait_exit().has_value());
    std::string db = vorn().read_file("nickserv.db");
    for (const auto& [account, password] : logins) {
        std::size_t at = db.find("\"" + std::string(account) + "\" {");
        ASSERT_NE(at, std::string::npos) << account;
        std::size_t passwd = db.find("\"passwd\" \"", at);
        ASSERT_NE(passwd, std::string::npos) << account;
        EXPECT_EQ(db.substr(passwd + 10, 10), "$argon2id$") << account;
    }
}

} // namespace
} // namespace realhub
