// The framework's administration commands: binding names and alias words,
// bind/unbind, modcmd, god, helpfiles, readhelp, the "service" family and
// dumpmessages, each with its refusals leaving everything as it was.
#include <climits>
#include <unistd.h>

#include <set>
#include <sstream>

#include "core/config.h"
#include "framework/accounts.h"
#include "framework/helpfile.h"
#include "framework/modcmd_admin.h"
#include "irc/protocol_internal.h"
#include "modcmd_fixture.h"
#include "support/process.h"

using namespace modcmd_test;

namespace {

// Surrounds the text with a \x02 byte on each side, the way the replies mark highlighted words, so
// that expected lines can be built from their parts.
std::string B(std::string_view s) { return "\x02" + std::string(s) + "\x02"; }

using lines = std::vector<std::string>;

// Each row gives the words handed to modcmd_read_name, the name they should form and the index
// just past the words used. A word ending in one unescaped backslash joins the next word with a
// space. For example, {"a\\", "b\\", "c"} uses all three words, gives "a b c" and leaves the index
// at 3.
TEST(modcmd_admin_words, binding_names)
{
    struct row {
        std::vector<std::string_view> words;
        std::string name;
        unsigned next;
    };
    const row rows[] = {
        {{"stats"}, "stats", 1},
        {{"stats\\", "modules", "x"}, "stats modules", 2},
        {{"a\\", "b\\", "c"}, "a b c", 3},
        {{"a\\b", "c"}, "ab", 1},            // a literal character
        {{"a\\\\", "c"}, "a\\", 1},          // an escaped backslash does not join
        {{"a\\\\\\", "c"}, "a\\ c", 2},      // ... but a following one does
        {{"last\\"}, "last", 1},             // nothing to join at the end
    };
    for (const auto& r : rows) {
        unsigned index = 0;
        // The index starts at 0 and the call advances it in place, so reading it afterwards shows
        // how many words the name used up.
        EXPECT_EQ(modcmd_read_name(unsigned(r.words.size()), r.words.data(), index), r.name) << r.name;
        EXPECT_EQ(index, r.next) << r.name;
    }
}

// Accepted alias words are plain words, $N, $N-, $N-M and words starting with $$. Refused are a
// lone $, a $ followed by a non-digit or a dash, and a range whose end is not a number or carries
// a second dash.
TEST(modcmd_admin_words, alias_words)
{
    for (const char* ok : {"word", "$1", "$12", "$1-", "$1-3", "$$", "$$x", "$$1"})
        EXPECT_TRUE(modcmd_alias_word_valid(ok)) << ok;
    for (const char* bad : {"$", "$x", "$-1", "$1x", "$1-x", "$1-2-", "$1--"})
        EXPECT_FALSE(modcmd_alias_word_valid(bad)) << bad;
}

class modcmd_admin : public modcmd_env {
protected:
    // Binds every command of the framework's own module to TestBot under the command's own name.
    // It then gives the word "service" a binding of "joiner" beside the two-word service commands,
    // as a_bot_removing_itself also does for its own bot. Finally it creates an operator whose
    // account level is 1000; the third account field is the level, as other tests set .level.
    void SetUp() override
    {
        modcmd_env::SetUp();
        own = modcmd_find_module("modcmd");
        for (auto& n : own->commands)
            modcmd_bind(service, n.data.get(), n.data->name);
        modcmd_bind(service, own->commands.find("joiner")->get(), "service");
        oper = add_user("oper", "+o");
        accounts()[oper] = {"oper", 0, 1000};
    }
    // TestBot's answers to the operator (lines for the network left out).
    std::vector<std::string> op(std::string_view text)
    {
        // Captures everything emitted while the line is handled. Only TestBot's notices to oper
        // are kept, with their prefix cut off, so replies can be compared as plain text.
        emit_capture cap;
        modcmd_privmsg(oper, bot, text, false);
        std::vector<std::string> out;
        const std::string prefix = ":TestBot NOTICE oper :";
        for (const auto& l : cap.take())
            if (l.starts_with(prefix))
                out.push_back(l.substr(prefix.size()));
        return out;
    }

    // The framework's "modcmd" module, looked up in SetUp and used to find commands such as bind,
    // joiner and "service remove".
    modcmd_module* own = nullptr;
    // The operator user with level 1000 who sends every op() line.
    irc_user* oper = nullptr;
};

TEST_F(modcmd_admin, bind_refusals_change_nothing)
{
    // Each refusal below is tried against a service that has noop bound. The final size check
    // proves that only one binding was added.
    bind("noop");
    std::size_t before = service->commands.size();
    EXPECT_EQ(op("bind NoBot x noop"), lines{"Unknown service NoBot."});
    EXPECT_EQ(op("bind TestBot noop version"), lines{"TestBot already has a command bound as noop."});
    EXPECT_EQ(op("bind TestBot x nosuch"), lines{"Unknown command name nosuch (relative to service TestBot)."});
    EXPECT_EQ(op("bind TestBot x *nosuch.*"), lines{"No module has been registered with name " + B("nosuch") + "."});
    EXPECT_EQ(op("bind TestBot up noop $1 $x"), lines{"Invalid alias argument " + B("$x") + "."});
    // bar carries the alias argument $1, which makes it the argument-carrying bind that the next
    // line refuses to bind to.
    EXPECT_EQ(op("bind TestBot bar noop $1"), lines{"New command bar bound to TestBot."});
    EXPECT_EQ(op("bind TestBot baz bar"), lines{"You cannot bind to a complex (argument-carrying) bind."});
    // Of the seven bind attempts only bar took effect.
    EXPECT_EQ(service->commands.size(), before + 1);
    // Without an operator level of 800 nothing is bound.
    irc_user* low = add_user("low", "+o");
    // Level 700 is below the 800 a bind needs, so the command is refused before anything is looked
    // up.
    accounts()[low] = {"low", 0, 700};
    EXPECT_EQ(say("bind TestBot x noop", low), lines{"Access denied."});
    EXPECT_FALSE(service->commands.contains("x"));
}

TEST_F(modcmd_admin, bind_alias_module_and_names_with_spaces)
{
    bind("noop");
    // The alias puts the fixed word first and swaps the two arguments. "say a b" therefore reaches
    // noop as noop, fixed, b, a: $2 is b and $1 is a.
    EXPECT_EQ(op("bind TestBot say noop fixed $2 $1"), lines{"New command say bound to TestBot."});
    calls().clear();
    say("say a b");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (std::vector<std::string>{"noop", "fixed", "b", "a"}));
    // A name and a reference of several words.
    EXPECT_EQ(op("bind TestBot all\\ mods *modcmd.stats\\ modules"), lines{"New command all mods bound to TestBot."});
    modcmd_binding* b = service->commands.find("all mods")->get();
    EXPECT_EQ(b->command->name, "stats modules");
    EXPECT_TRUE(b->effective_flags & MODCMD_REQUIRE_STAFF_OPER);   // the command's rules came along
    // A whole module; names already taken are not counted.
    add("extra");
    // Binding a whole module ignores the given name and binds each command under its own name.
    // Test has noop (already bound) and extra, so the count is 1. A second try finds nothing new
    // and reports 0.
    EXPECT_EQ(op("bind TestBot any *Test.*"), lines{"Bound 1 commands from Test to TestBot."});
    EXPECT_TRUE(service->commands.contains("extra"));
    EXPECT_EQ(op("bind TestBot other Test.*"), lines{"Bound 0 commands from Test to TestBot."});
}

TEST_F(modcmd_admin, unbind_keeps_the_last_keepbound_binding)
{
    modcmd_command* bindcmd = own->commands.find("bind")->get();
    EXPECT_EQ(op("bind TestBot bind2 bind"), lines{"New command bind2 bound to TestBot."});
    // The fixture's own "bind" binding plus bind2.
    EXPECT_EQ(bindcmd->bind_count, 2u);
    EXPECT_EQ(op("unbind TestBot bind"), lines{"Unbound command bind from TestBot."});
    // bind2 is now the bind command's only binding. The command is keepbound, as showcommands
    // later infers, so the unbind is refused and the count stays at 1.
    EXPECT_EQ(op("unbind TestBot bind2"),
              lines{"It wouldn't be very much fun to unbind the last bind command, now would it?"});
    EXPECT_EQ(bindcmd->bind_count, 1u);
    EXPECT_EQ(op("unbind TestBot bind"), lines{"TestBot has nothing bound as command bind."});
    EXPECT_EQ(op("unbind NoBot x"), lines{"Unknown service NoBot."});

    // The last command of a module takes its help along.
    bind("noop");
    // noop was the only bound command of module Test, so unbinding it also drops Test from the
    // service's module list and help.
    EXPECT_EQ(op("unbind TestBot noop"),
              (lines{"Unbound command noop from TestBot.",
                     "Since that was the last command from module Test on the service, the helpfile for Test was removed."}));
    EXPECT_EQ(std::count(service->modules.begin(), service->modules.end(), module), 0);
    // A binding may remove itself: the dispatch that runs it still reads it.
    EXPECT_EQ(op("unbind TestBot unbind"), lines{"Unbound command unbind from TestBot."});
    EXPECT_FALSE(service->commands.contains("unbind"));
}

TEST_F(modcmd_admin, modcmd_sets_options_and_shows_them)
{
    // REQUIRE_AUTHED is the command's fixed flag, which is why "authed" shows among the inferred
    // flags.
    bind("noop", 1, MODCMD_REQUIRE_AUTHED);
    // Each option is applied in order and reported, and then the binding is shown. access op
    // becomes channel access 200, and the +channel flag with a channel access brings in regchan
    // and chanuser.
    EXPECT_EQ(op("modcmd noop flags +nolog,+channel access op account_flags +H-s"),
              (lines{"Option " + B("flags") + " for " + B("noop") + " has been set.",
                     "Option " + B("access") + " for " + B("noop") + " has been set.",
                     "Option " + B("account_flags") + " for " + B("noop") + " has been set.",
                     "noop is a binding of: Test.noop",
                     "Command flags are nolog,channel (inferred: authed,regchan,chanuser).",
                     "Requires account flags +H, prohibits account flags +s.",
                     "Requires channel access 200 and RuVuzo access 0.",
                     "noop has been used 0 times."}));
    modcmd_binding* b = service->commands.find("noop")->get();
    EXPECT_TRUE(b->effective_flags & MODCMD_REQUIRE_CHANUSER);
    // A failing option changes nothing; the rest still apply.
    auto r = op("modcmd noop flags +bogus level 5");
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], "Unknown module flag bogus.");
    EXPECT_EQ(r[1], "Option " + B("level") + " for " + B("noop") + " has been set.");
    EXPECT_EQ(b->min_opserv_level, 5u);
    EXPECT_FALSE(b->flags & MODCMD_DISABLED);
    // An option without its value is refused whole.
    EXPECT_EQ(op("modcmd noop flags"), lines{B("modcmd") + " requires more parameters."});
    auto shown = op("modcmd bind");
    ASSERT_GE(shown.size(), 2u);
    // bind has no flags of its own; keepbound, authed and oper all come from inference.
    EXPECT_EQ(shown[1], "Command flags are None (inferred: keepbound,authed,oper).");
    // Showing alone is not a change, so it is not audited.
    modcmd_binding* self = service->commands.find("modcmd")->get();
    std::string_view show[] = {"modcmd", "bind"};
    std::string_view change[] = {"modcmd", "bind", "flags", "+loghostmask"};
    // Keeps the handler's notices out of the test output; they are not checked here.
    emit_capture cap;
    EXPECT_EQ(modcmd_cmd_modcmd(oper, nullptr, 2, show, self), 0);
    EXPECT_EQ(modcmd_cmd_modcmd(oper, nullptr, 4, change, self), 1);
    EXPECT_EQ(op("modcmd nosuch"), lines{"Unknown command name nosuch (relative to service TestBot)."});
}

// showcommands lists what the caller may use, cut by the maxima given.
TEST_F(modcmd_admin, showcommands_lists_what_the_caller_may_use)
{
    // opcmd needs oper level 500, chancmd needs master (300), helpcmd needs the helping flag and
    // plaincmd needs nothing. The rows show the name, the oper level and the channel access.
    bind("opcmd", 1, 0, {{"level", "500"}});
    bind("chancmd", 1, 0, {{"access", "master"}});
    bind("helpcmd", 1, 0, {{"flags", "+helping"}});
    bind("plaincmd");
    // Finds a row by its exact text, including the padding of the columns.
    auto has = [](const lines& out, const std::string& row) {
        return std::find(out.begin(), out.end(), row) != out.end();
    };
    struct C {
        const char* text;
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {"showcommands",
         {"opcmd        500          oper", "chancmd      0            300", "plaincmd     0            0"},
         {"helpcmd"}},
        // An operator level as the maximum hides what needs more.
        {"showcommands 400", {"chancmd      0            300", "timecmd      1            oper"}, {"opcmd", "readhelp", "helpcmd"}},
        // A channel access as the maximum, by name.
        {"showcommands 1000 op", {"opcmd        500          oper"}, {"chancmd", "helpcmd"}},
    };
    for (const C& c : cases) {
        lines out = op(c.text);
        ASSERT_FALSE(out.empty()) << c.text;
        EXPECT_EQ(out[0], "Command      RuVuzo Level ChanServ Access") << c.text;
        for (const auto& row : c.shown)
            EXPECT_TRUE(has(out, row)) << c.text << ": " << row << "\n" << ::testing::PrintToString(out);
        for (const auto& name : c.hidden)
            for (const auto& l : out)
                EXPECT_NE(l.rfind(name + " ", 0), 0u) << c.text << ": " << l;
    }
    // A user who is no operator sees neither operator commands nor the
    // operator column; the narrow table puts two rows on a line.
    lines plain = say("showcommands", add_user("plain"));
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain[0], "Command      ChanServ Access Command      ChanServ Access");
    for (const auto& l : plain)
        for (const char* hidden : {"opcmd", "bind", "god", "helpcmd"})
            EXPECT_EQ(l.find(std::string(hidden) + " "), std::string::npos) << l;
}

TEST_F(modcmd_admin, god_toggles_and_sets)
{
    // The account lives on this test's stack, so oper's pointer to it is cleared at the end before
    // the account goes away.
    account acct;
    acct.texts.set(account_texts::NAME, "oper");
    oper->account = &acct;
    struct step {
        const char* text;
        std::string reply;
        bool helping;
    };
    // With no argument, god toggles the helping flag; otherwise it reads a binary value in any
    // case (ON, 1, off, disabled). Setting the state that already holds only reports it, and an
    // unreadable value leaves the flag as it was.
    const step steps[] = {
        {"god", "Security override has been enabled.", true},
        {"god", "Security override has been disabled.", false},
        {"god off", "You already have security override disabled.", false},
        {"god ON", "Security override has been enabled.", true},
        {"god 1", "You already have security override enabled.", true},
        {"god disabled", "Security override has been disabled.", false},
        {"god maybe", B("maybe") + " is an invalid binary value.", false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(op(s.text), lines{s.reply}) << s.text;
        EXPECT_EQ(bool(acct.flags & ACCOUNT_FLAG_HELPING), s.helping) << s.text;
    }
    // Neither operator nor network helper.
    irc_user* plain = add_user("plain");
    accounts()[plain] = {"plain", 0, 0};
    EXPECT_EQ(say("god", plain), lines{B("god") + " is a privileged command."});
    oper->account = nullptr;
}

TEST_F(modcmd_admin, helpfiles_and_readhelp)
{
    bind("noop");
    modcmd_module* other = modcmd_add_module("Other", test_log, "", nullptr);
    // The priority list starts with modcmd and then Test, the module whose command was bound.
    EXPECT_EQ(op("helpfiles TestBot"), (lines{"Help priority 1: modcmd", "Help priority 2: Test"}));
    // The given sequence replaces the whole list: modcmd drops out, the unknown name is reported
    // and skipped, and the repeated Test is kept only once, giving Test then Other.
    EXPECT_EQ(op("helpfiles TestBot Test nosuch Other Test"),
              (lines{"Unknown module nosuch.", "Set helpfile priority sequence for TestBot."}));
    EXPECT_EQ(service->modules, (std::vector<modcmd_module*>{module, other}));
    EXPECT_EQ(op("helpfiles NoBot"), lines{"Unknown service NoBot."});

    test_support::temp_dir dir;
    // A one-entry help file whose index text changes between reads, to show that readhelp really
    // reloads it.
    std::string path = dir.write("helpy.help", "\"<index>\" \"first text\";\n");
    modcmd_module* helpy = modcmd_add_module("Helpy", test_log, path, nullptr);
    ASSERT_TRUE(helpy->help);
    EXPECT_EQ(op("readhelp nosuch"), lines{"No module has been registered with name " + B("nosuch") + "."});
    EXPECT_EQ(op("readhelp Test"), lines{"Module Test does not have a help file."});

    dir.write("helpy.help", "\"<index>\" \"second text\";\n");
    auto r = op("readhelp Helpy");
    ASSERT_EQ(r.size(), 1u);
    // Only the start of the reply is compared, because it goes on with the time the read took.
    EXPECT_EQ(r[0].rfind("Read Helpy help database in 0.", 0), 0u) << r[0];
    EXPECT_EQ(*helpy->help->entries.find("<index>"), "second text");

    // A broken file keeps the help that was there.
    dir.write("helpy.help", "\"<index>\" (\"third\"\n");
    r = op("readhelp Helpy");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("Help file " + path + " could not be read, so the previous help stays: ", 0), 0u) << r[0];
    EXPECT_EQ(*helpy->help->entries.find("<index>"), "second text");
}

TEST_F(modcmd_admin, service_add_rename_remove)
{
    // Refused are a nick starting with a digit, an existing service and a host with a colon. The
    // words after the host form the description, so "A new bot" stays whole.
    EXPECT_EQ(op("service add 1bad host.test A bot"), lines{B("1bad") + " is an invalid nickname."});
    EXPECT_EQ(op("service add TestBot host.test A bot"), lines{B("TestBot") + " is already a service."});
    EXPECT_EQ(op("service add NewBot :bad A bot"), lines{B(":bad") + " is an invalid host name."});
    EXPECT_EQ(op("service add NewBot bots.test A new bot"), lines{"Added new service bot " + B("NewBot") + "."});
    modcmd_service* added = modcmd_find_service("NewBot");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->bot->host(), "bots.test");
    EXPECT_EQ(added->bot->description(), "A new bot");
    EXPECT_TRUE(added->bot->modes & UMODE_SERVICE);

    EXPECT_EQ(op("service rename NewBot 9x"), lines{B("9x") + " is an invalid nickname."});
    // joe is a fixture user, so the nick is taken.
    EXPECT_EQ(op("service rename NewBot joe"), lines{"The nick " + B("joe") + " is already in use."});
    EXPECT_EQ(op("service rename NoBot Other"), lines{"Unknown service NoBot."});
    // None of the refused renames moved the service away from NewBot.
    EXPECT_EQ(modcmd_find_service("NewBot"), added);
    EXPECT_EQ(op("service rename NewBot OtherBot"), lines{"Service renamed to " + B("OtherBot") + "."});
    EXPECT_EQ(modcmd_find_service("OtherBot"), added);

    // The fixture's bot belongs to code (as a service's bot would).
    EXPECT_EQ(op("service remove TestBot"), lines{B("TestBot") + " is used by the services and cannot be removed."});
    EXPECT_EQ(modcmd_find_service("TestBot"), service);

    // The QUIT line is sent by the removed bot rather than as a notice to oper, so the lines are
    // captured directly instead of through op().
    emit_capture cap;
    modcmd_privmsg(oper, bot, "service remove OtherBot", false);
    auto sent = cap.take();
    EXPECT_EQ(modcmd_find_service("OtherBot"), nullptr);
    EXPECT_EQ(find_user("OtherBot"), nullptr);
    bool quit = false;
    for (const auto& l : sent)
        quit = quit || l == ":OtherBot QUIT :Removing bot";
    EXPECT_TRUE(quit);
    EXPECT_EQ(notices(sent).back(), "Service " + B("OtherBot") + " has been deleted.");
}

TEST_F(modcmd_admin, a_bot_removing_itself)
{
    // A new service starts with no bindings, so the two commands it needs are bound to it by hand.
    op("service add SelfBot self.test Self");
    modcmd_service* self = modcmd_find_service("SelfBot");
    ASSERT_TRUE(self);
    modcmd_bind(self, own->commands.find("service remove")->get(), "service remove");
    modcmd_bind(self, own->commands.find("joiner")->get(), "service");
    // As in the daemon, a user removed while a line is handled stays
    // readable until the line is done.
    pending_users_open();
    emit_capture cap;
    modcmd_privmsg(oper, self->bot, "service remove SelfBot", false);
    auto sent = cap.take();
    pending_users_close();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(notices(sent).front(), "Service " + B("SelfBot") + " has been deleted.");
    EXPECT_EQ(modcmd_find_service("SelfBot"), nullptr);
}

TEST_F(modcmd_admin, triggers_and_privileged)
{
    op("service add Other other.test Other");
    modcmd_service* other = modcmd_find_service("Other");
    modcmd_set_trigger(service, '!');
    EXPECT_EQ(op("service trigger TestBot"), lines{"Trigger for " + B("TestBot") + " is " + B("!") + "."});
    EXPECT_EQ(op("service trigger Other"), lines{B("Other") + " does not have an in-channel trigger."});
    // '!' already belongs to TestBot, so Other stays without a trigger.
    EXPECT_EQ(op("service trigger Other !"), lines{B("TestBot") + " already uses trigger " + B("!") + "."});
    EXPECT_EQ(other->trigger, 0);
    EXPECT_EQ(trigger_bot('!'), bot);
    // Only the first character of the value is used, so "?x" sets '?'.
    EXPECT_EQ(op("service trigger Other ?x"), lines{"Changed trigger for " + B("Other") + " to " + B("?") + "."});
    EXPECT_EQ(other->trigger, '?');
    EXPECT_EQ(trigger_bot('?'), other->bot);
    // A refused change keeps the current trigger registered.
    EXPECT_EQ(op("service trigger Other !"), lines{B("TestBot") + " already uses trigger " + B("!") + "."});
    EXPECT_EQ(other->trigger, '?');
    // "none" removes the trigger and frees '?' for other bots.
    EXPECT_EQ(op("service trigger Other none"), lines{"Removed trigger from " + B("Other") + "."});
    EXPECT_EQ(other->trigger, 0);
    EXPECT_EQ(trigger_bot('?'), nullptr);

    // Without a value the current setting is shown; "nope" reads as off.
    EXPECT_EQ(op("service privileged Other"), lines{"Service " + B("Other") + " privileged: " + B("Off") + "."});
    EXPECT_EQ(op("service privileged Other yes"), lines{"Service " + B("Other") + " privileged: " + B("On") + "."});
    EXPECT_TRUE(other->privileged);
    EXPECT_EQ(op("service privileged Other nope"), lines{"Service " + B("Other") + " privileged: " + B("Off") + "."});
    EXPECT_FALSE(other->privileged);
}

TEST_F(modcmd_admin, dumpmessages_writes_strings_db)
{
    test_support::temp_dir dir;
    char old_cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
    // The messages file is written to the working directory, so the test moves into a temporary
    // one.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto r = op("dumpmessages");
    std::unique_ptr<record_object> db = parse_database("strings.db");
    // The file is written through a temporary strings.db.new, which must not be left behind.
    bool temp_left = access("strings.db.new", F_OK) == 0;
    // The working directory is restored before any ASSERT can end the test early, so a failure
    // cannot leave later tests running in the removed directory.
    EXPECT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(r, lines{"Messages written to " + B("strings.db") + "."});
    ASSERT_TRUE(db);
    EXPECT_FALSE(temp_left);
    const std::string* text = database_get_string(db.get(), "MCMSG_MUST_QUALIFY");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "You $bMUST$b \"/msg %s@$s %s\" (not just /msg %s).");
    // One record is written for each message of the default language.
    EXPECT_EQ(db->size(), default_language()->messages.size());

    // A directory where the file cannot be made.
    ASSERT_EQ(chdir("/proc"), 0);
    r = op("dumpmessages");
    EXPECT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(r, lines{"Unable to open file " + B("strings.db") + " for writing."});
}

} // namespace
