// The shipped help files, and replies in a user's language through the
// whole path: a line from the uplink, dispatch, the reply. The account
// service is played by fake providers: the access one (framework/access.h)
// says who is authenticated, the message one gives the account's language.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "framework/helpfile.h"
#include "framework/saxdb_commands.h"
#include "irc/protocol_internal.h"
#include "modcmd_fixture.h"

using namespace modcmd_test;

namespace {

namespace fs = std::filesystem;
using lines = std::vector<std::string>;

struct lang_account {
    const language* lang = nullptr;
};

bool describe_lang_account(const account* a, message_account_info& out)
{
    out.name = "acct";
    out.lang = reinterpret_cast<const lang_account*>(a)->lang;
    return true;
}

class help_languages : public modcmd_env {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("vorn-help-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "languages" / "fr");
        old_cwd = fs::current_path();
        fs::current_path(dir);
        // Help files are opened from the working directory, as installed.
        for (const char* name : {"modcmd.help", "saxdb.help"})
            fs::copy_file(fs::path(VORN_SOURCE_DIR) / "help" / name, dir / name);
        write("languages/fr/strings.db", "\"MSG_COMMAND_UNKNOWN\" \"$b%s$b est une commande inconnue.\";\n");
        write("languages/fr/modcmd.help", "\"<index>\" \"Aide de $S.\";\n");
        languages_cleanup();
        modcmd_env::SetUp();
        saxdb_commands_init();
        protocol_commands_init();
        languages_discover();
        languages_load();
        messages_set_account_provider({describe_lang_account});
    }

    void TearDown() override
    {
        messages_set_account_provider({});
        modcmd_env::TearDown();
        languages_cleanup();
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }

    void write(const char* name, const std::string& text) { std::ofstream(dir / name) << text; }

    // What TestBot answers the user for a private message from the uplink.
    lines reply(irc_user* from, const std::string& text)
    {
        emit_capture cap;
        parse_line(":" + std::string(from->nick()) + " PRIVMSG TestBot :" + text, false);
        return notices(cap.take());
    }

    fs::path dir;
    fs::path old_cwd;
};

TEST_F(help_languages, shipped_help_covers_every_command)
{
    for (const char* name : {"modcmd", "saxdb"}) {
        SCOPED_TRACE(name);
        modcmd_module* m = modcmd_find_module(name);
        ASSERT_TRUE(m && m->help);
        EXPECT_TRUE(help_file_has_topic(m->help.get(), ""));
        EXPECT_TRUE(help_file_has_topic(m->help.get(), "<missing>"));
        for (auto& n : m->commands)
            EXPECT_TRUE(help_file_has_topic(m->help.get(), n.key)) << n.key;
        // Every topic reads well: no expansion left unanswered, no empty
        // or overlong line.
        for (auto& topic : m->help->entries) {
            emit_capture cap;
            send_help(joe, bot, m->help.get(), topic.key);
            lines sent = notices(cap.take());
            ASSERT_FALSE(sent.empty()) << topic.key;
            for (const auto& l : sent) {
                EXPECT_EQ(l.find("${"), std::string::npos) << topic.key << ": " << l;
                EXPECT_FALSE(l.empty()) << topic.key;
                EXPECT_LE(l.size(), MESSAGE_LINE_MAX) << topic.key;
            }
        }
    }
    // The subjects the texts point to exist.
    const help_file* help = modcmd_find_module("modcmd")->help.get();
    for (const char* topic : {"flags", "options", "aliases", "account flags"})
        EXPECT_TRUE(help_file_has_topic(help, topic)) << topic;
}

TEST_F(help_languages, replies_in_the_users_language)
{
    modcmd_module* own = modcmd_find_module("modcmd");
    ASSERT_TRUE(modcmd_bind(service, own->commands.find("help")->get(), "help"));
    ASSERT_TRUE(modcmd_bind(service, own->commands.find("version")->get(), "version"));
    accounts()[joe] = {"joe", 0, 0};
    lang_account french{language_lookup("fr_CA")};
    ASSERT_EQ(french.lang->name, "fr");
    joe->account = reinterpret_cast<account*>(&french);
    irc_user* ann = add_user("ann");

    EXPECT_EQ(reply(joe, "bogus"), lines{"\x02" "bogus\x02 est une commande inconnue."});
    EXPECT_EQ(reply(ann, "bogus"), lines{"\x02" "bogus\x02 is an unknown command."});
    // The translated help where it exists, the default help elsewhere.
    EXPECT_EQ(reply(joe, "help"), lines{"Aide de TestBot."});
    lines english = reply(ann, "help");
    ASSERT_FALSE(english.empty());
    EXPECT_EQ(english[0].rfind("\x02TestBot\x02 is a service bot.", 0), 0u);
    lines version = reply(joe, "help version");
    ASSERT_EQ(version.size(), 3u);
    EXPECT_EQ(version[1], "\x02version\x02 [arch]");
    joe->account = nullptr;
}

} // namespace
