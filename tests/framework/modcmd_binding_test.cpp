// Registration side of the command framework: flag and option tables,
// effective flags, references, bindings, aliases, templates and the
// "modcmd" database.
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "core/config.h"
#include "irc/protocol_internal.h"
#include "modcmd_fixture.h"
#include "core/saxdb.h"

using namespace modcmd_test;

namespace {

// Every flag name finds its flag in any case. A word that starts with a whole flag name also
// matches (disabledx, operator), while a shorter piece (dis), an unknown word or an empty word
// gives 0. flags_text lists the set flags with a + each, joined by commas, and gives an empty
// string for 0.
TEST(modcmd_flags, names_prefixes_and_text)
{
    for (const auto& f : modcmd_flag_names()) {
        EXPECT_EQ(modcmd_lookup_flag(f.name), f.flag) << f.name;
        std::string upper(f.name);
        for (auto& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(modcmd_lookup_flag(upper), f.flag) << upper;
    }
    // A word that merely begins with a flag name matches it.
    EXPECT_EQ(modcmd_lookup_flag("disabledx"), MODCMD_DISABLED);
    EXPECT_EQ(modcmd_lookup_flag("operator"), MODCMD_REQUIRE_STAFF_OPER);
    EXPECT_EQ(modcmd_lookup_flag("dis"), 0u);
    EXPECT_EQ(modcmd_lookup_flag("bogus"), 0u);
    EXPECT_EQ(modcmd_lookup_flag(""), 0u);
    EXPECT_EQ(modcmd_flags_text(MODCMD_NO_LOG | MODCMD_REQUIRE_STAFF_OPER | MODCMD_DISABLED), "+disabled,+nolog,+oper");
    EXPECT_EQ(modcmd_flags_text(0), "");
}

TEST(modcmd_flags, account_flag_letters)
{
    EXPECT_EQ(account_flag_bit('S'), ACCOUNT_FLAG_OPER_SUSPENDED);
    EXPECT_EQ(account_flag_bit('H'), ACCOUNT_FLAG_NETWORK_HELPER);
    EXPECT_EQ(account_flag_bit('x'), 0u);
    std::uint64_t req = 0, deny = 0;
    // Letters after + go to the required mask and letters after - go to the denied mask, so
    // "+gH-sS" gives required gH and denied Ss.
    account_flags_parse("+gH-sS", &req, &deny);
    EXPECT_EQ(account_flag_letters(req), "gH");
    EXPECT_EQ(account_flag_letters(deny), "Ss");
    // A later sign moves a letter to the other mask.
    account_flags_parse("+s", &req, &deny);
    EXPECT_EQ(account_flag_letters(req), "gsH");
    EXPECT_EQ(account_flag_letters(deny), "S");
}

class modcmd_options : public modcmd_env {};

TEST_F(modcmd_options, flags_option)
{
    // The same binding is reused, and each case resets its flags to NO_LOG before the call.
    modcmd_binding* b = bind("cmd");
    struct {
        const char* value;
        bool ok;
        std::uint32_t flags;   // after the call, starting from nolog
    } cases[] = {
        {"+oper,-oper", true, MODCMD_NO_LOG},
        {"-oper,+oper", true, MODCMD_NO_LOG | MODCMD_REQUIRE_STAFF_OPER},
        {"+disabledx", true, MODCMD_NO_LOG | MODCMD_DISABLED},
        {"-nolog,+toy", true, MODCMD_TOY},
        {"", true, MODCMD_NO_LOG},
        {"+toy,oper", false, MODCMD_NO_LOG},
        {"+toy,+bogus", false, MODCMD_NO_LOG},
    };
    for (const auto& c : cases) {
        b->flags = MODCMD_NO_LOG;
        // The option name matches in any case ("FLAGS").
        EXPECT_EQ(modcmd_set_option(b, nullptr, nullptr, "FLAGS", c.value), c.ok) << c.value;
        EXPECT_EQ(b->flags, c.flags) << c.value;
    }
    // Told to a user instead of logged.
    auto replies = [&](const char* v) {
        emit_capture cap;
        modcmd_set_option(b, joe, bot, "flags", v);
        return notices(cap.take());
    };
    EXPECT_EQ(replies("+toy,oper"), std::vector<std::string>{"Flag oper must be preceded by a + or -."});
    EXPECT_EQ(replies("+bogus,+toy"), std::vector<std::string>{"Unknown module flag bogus."});
    EXPECT_EQ(replies("+x")[0], "Unknown module flag x.");
}

TEST_F(modcmd_options, level_options)
{
    // The binding is never reset, so each row's expected levels carry over whatever earlier rows
    // left.
    modcmd_binding* b = bind("cmd");
    struct {
        const char* name;
        const char* value;
        bool ok;
        unsigned chan, oper;
    } cases[] = {
        {"access", "owner", true, 500, 0},
        {"channel_access", "Coowner", true, 400, 0},
        {"channel_level", "350", true, 350, 0},
        {"access", "501", false, 350, 0},
        {"access", "helper", false, 350, 0},
        {"access", "nonsense", false, 350, 0},
        {"access", "none", true, 0, 0},
        {"oper_level", "650", true, 0, 650},
        {"level", "1001", false, 0, 650},
        {"oper_access", "x1", false, 0, 650},
        {"oper_access", "", false, 0, 650},
        {"oper_access", "99999999999999999999", false, 0, 650},
        {"oper_access", "0", true, 0, 0},
        {"account_flags", "+H-S", true, 0, 0},
        {"bogus", "1", false, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modcmd_set_option(b, nullptr, nullptr, c.name, c.value), c.ok) << c.name << " " << c.value;
        EXPECT_EQ(b->min_channel_access, c.chan) << c.name << " " << c.value;
        EXPECT_EQ(b->min_opserv_level, c.oper) << c.name << " " << c.value;
    }
    // The account_flags row set these masks without touching either level.
    EXPECT_EQ(b->req_account_flags, ACCOUNT_FLAG_NETWORK_HELPER);
    EXPECT_EQ(b->deny_account_flags, ACCOUNT_FLAG_OPER_SUSPENDED);
}

TEST_F(modcmd_options, oper_level_set_by_a_user)
{
    modcmd_binding* b = bind("cmd");
    // The binding already demands 800, which the user's own level is checked against before any
    // change.
    b->min_opserv_level = 800;
    auto set = [&](const char* v) {
        emit_capture cap;
        bool ok = modcmd_set_option(b, joe, bot, "oper_level", v);
        auto n = notices(cap.take());
        return std::make_pair(ok, n.empty() ? std::string() : n[0]);
    };
    // Without an account the first test fails.
    EXPECT_EQ(set("100"), std::make_pair(false, std::string("You cannot set the access requirements for cmd (your level is too low.)")));
    // 700 is still below the binding's 800, so the change is refused.
    accounts()[joe] = {"joe", 0, 700};
    EXPECT_FALSE(set("100").first);
    accounts()[joe].level = 900;
    // At level 900 the user may change the binding but may not raise it above 900.
    EXPECT_EQ(set("950"), std::make_pair(false, std::string("You cannot set the access requirements to 950 (that is too high).")));
    EXPECT_EQ(set("850"), std::make_pair(true, std::string()));
    EXPECT_EQ(b->min_opserv_level, 850u);
    // A non-numeric value is refused with its own message, after the level checks pass.
    EXPECT_EQ(set("abc").second, "Invalid RuVuzo access level abc.");
}

TEST_F(modcmd_options, effective_flags)
{
    // A regchan requirement adds ACCEPT_CHANNEL to the stored flags and REQUIRE_CHANNEL to the
    // effective ones, but not authed.
    modcmd_command* reg = add("regcmd", 1, MODCMD_REQUIRE_REGCHAN);
    EXPECT_TRUE(reg->defaults->flags & MODCMD_ACCEPT_CHANNEL);
    EXPECT_TRUE(reg->defaults->effective_flags & MODCMD_REQUIRE_CHANNEL);
    EXPECT_FALSE(reg->defaults->effective_flags & MODCMD_REQUIRE_AUTHED);

    // An oper level implies the staff-oper and authed requirements.
    modcmd_command* op = add("opcmd", 1, 0, {{"oper_level", "650"}});
    EXPECT_EQ(op->defaults->min_opserv_level, 650u);
    EXPECT_TRUE(op->defaults->effective_flags & MODCMD_REQUIRE_STAFF_OPER);
    EXPECT_TRUE(op->defaults->effective_flags & MODCMD_REQUIRE_AUTHED);

    // The staff-helper requirement puts authed into the stored flags themselves.
    modcmd_command* staff = add("staffcmd", 1, MODCMD_REQUIRE_STAFF_SHELPER);
    EXPECT_TRUE(staff->defaults->flags & MODCMD_REQUIRE_AUTHED);

    // A channel access implies chanuser, regchan and channel, but not authed.
    modcmd_command* ch = add("chcmd", 1, 0, {{"access", "op"}});
    std::uint32_t f = ch->defaults->effective_flags;
    EXPECT_EQ(f & (MODCMD_REQUIRE_CHANUSER | MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_CHANNEL),
              MODCMD_REQUIRE_CHANUSER | MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_CHANNEL);
    EXPECT_FALSE(f & MODCMD_REQUIRE_AUTHED);

    modcmd_command* h = add("hcmd", 1, 0, {{"flags", "+helping"}});
    EXPECT_TRUE(h->defaults->effective_flags & MODCMD_REQUIRE_AUTHED);
    // The command's fixed flags always count, the binding's own do not
    // include them.
    modcmd_binding* b = modcmd_bind(service, reg, "reg2");
    EXPECT_FALSE(b->flags & MODCMD_REQUIRE_REGCHAN);
    EXPECT_TRUE(b->effective_flags & MODCMD_REQUIRE_REGCHAN);
}

class modcmd_binding_env : public modcmd_env {};

TEST_F(modcmd_binding_env, references)
{
    modcmd_command* c = add("noop");
    modcmd_command* other = add("other");
    modcmd_binding* b = modcmd_bind(service, c, "alpha");
    // "*module.command" names a command's default rules, with module and command matched in any
    // case.
    EXPECT_EQ(modcmd_resolve(b, "*test.noop"), c->defaults.get());
    EXPECT_EQ(modcmd_resolve(b, "*TEST.NOOP"), c->defaults.get());
    // "Service.name" and a bare name both resolve to bindings; a bare name is looked up on the
    // service of the binding it is relative to.
    EXPECT_EQ(modcmd_resolve(b, "TestBot.alpha"), b);
    EXPECT_EQ(modcmd_resolve(b, "alpha"), b);
    EXPECT_EQ(modcmd_resolve(b, "noop"), nullptr);                    // not bound here
    // Relative to a command's defaults, a bare name is looked up among that module's commands.
    EXPECT_EQ(modcmd_resolve(c->defaults.get(), "other"), other->defaults.get());
    EXPECT_EQ(modcmd_resolve(b, "*nosuch.noop"), nullptr);
    EXPECT_EQ(modcmd_resolve(b, "NoBot.alpha"), nullptr);
    EXPECT_EQ(modcmd_resolve(b, "*test.nosuch"), nullptr);
    // An overlong service or module part is refused.
    EXPECT_EQ(modcmd_resolve(b, "*" + std::string(600, 't') + ".noop"), nullptr);
    EXPECT_EQ(modcmd_resolve(b, std::string(600, 'T') + ".alpha"), nullptr);
}

TEST_F(modcmd_binding_env, bind_and_unbind)
{
    modcmd_command* c = add("noop", 1, 0, {{"flags", "+nolog"}, {"oper_level", "10"}});
    modcmd_command* other = add("other");
    modcmd_binding* b = modcmd_bind(service, c, "first");
    ASSERT_TRUE(b);
    // The same command under the same name in another case returns the existing binding, while
    // another command cannot take that name.
    EXPECT_EQ(modcmd_bind(service, c, "FIRST"), b);
    EXPECT_EQ(modcmd_bind(service, other, "first"), nullptr);
    EXPECT_EQ(b->command, c);
    EXPECT_EQ(c->bind_count, 1u);
    // A new binding starts from the command's defaults: nolog and oper level 10.
    EXPECT_TRUE(b->flags & MODCMD_NO_LOG);
    EXPECT_EQ(b->min_opserv_level, 10u);
    modcmd_binding* b2 = modcmd_bind(service, c, "second");
    EXPECT_EQ(c->bind_count, 2u);
    // The module is listed once on the service however many of its commands are bound, and leaves
    // only with its last binding.
    ASSERT_EQ(service->modules.size(), 1u);
    EXPECT_EQ(service->modules[0], module);

    // Static so the captureless hook lambda can reach it; it is cleared first because static
    // storage outlives the test.
    static std::vector<std::string> unbound;
    unbound.clear();
    modcmd_add_unbind_hook([](modcmd_binding* x) { unbound.push_back(x->name); });
    modcmd_unbind(b);
    EXPECT_EQ(c->bind_count, 1u);
    EXPECT_EQ(service->modules.size(), 1u);
    modcmd_unbind(b2);
    EXPECT_EQ(c->bind_count, 0u);
    EXPECT_TRUE(service->modules.empty());
    EXPECT_EQ(unbound, (std::vector<std::string>{"first", "second"}));
}

TEST_F(modcmd_binding_env, services_follow_their_bots)
{
    // The service is found by its bot's current nick.
    change_nick(bot, "NewBot", true);
    EXPECT_EQ(modcmd_find_service("NewBot"), service);
    EXPECT_EQ(modcmd_find_service("TestBot"), nullptr);
    // A user taking the old nick is not a service.
    add_user("TestBot");
    EXPECT_EQ(modcmd_find_service("TestBot"), nullptr);
    EXPECT_EQ(modcmd_find_service("NewBot"), service);
    // A bot that leaves takes its service along.
    remove_user(bot, nullptr, false, "gone");
    EXPECT_EQ(modcmd_find_service("NewBot"), nullptr);
}

TEST_F(modcmd_binding_env, removed_service_unbinds_and_drops_its_trigger)
{
    modcmd_command* c = add("noop");
    modcmd_bind(service, c, "first");
    modcmd_bind(service, c, "second");
    register_trigger('!', bot, modcmd_channel_trigger);
    static std::vector<std::string> unbound;
    unbound.clear();
    modcmd_add_unbind_hook([](modcmd_binding* x) { unbound.push_back(x->name); });
    // Each binding is unbound, so the hook sees first and then second. The trigger registered for
    // the bot is released as well.
    modcmd_remove_service(service);
    EXPECT_EQ(unbound, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(c->bind_count, 0u);
    EXPECT_EQ(trigger_bot('!'), nullptr);
    // A channel message with the trigger reaches nobody now.
    irc_channel* chan = add_channel("#room", "+ntr");
    add_member(joe, chan);
    emit_capture cap;
    protocol_commands_init();
    services_server->uplink = remote;   // joe is on the network, not one of ours
    EXPECT_EQ(parse_line(":joe PRIVMSG #room :!noop", false), 1);
    // With the service gone, the '!' line runs no command.
    EXPECT_TRUE(calls().empty());
}

// "$C", "$N", "$O" and "$G" name the service bots by their current nicks,
// and "${module:name}" asks that module's expansion.
TEST_F(modcmd_binding_env, replies_follow_bots_and_module_expansions)
{
    // A second bot whose nick stands for $O, while TestBot stands for $C.
    irc_user* other = create_service_bot("OtherBot", nullptr, "Other bot");
    messages_set_service_nick('C', "TestBot");
    messages_set_service_nick('O', "OtherBot");
    auto say_literal = [&](std::string_view text) {
        emit_capture cap;
        message_user_type(MSGT_LITERAL, joe, bot, text);
        return notices(cap.take());
    };
    // $N was never set here and still expands to NickServ.
    EXPECT_EQ(say_literal("$C $O $N"), (std::vector<std::string>{"TestBot OtherBot NickServ"}));
    change_nick(bot, "Chan", true);
    change_nick(other, "Oper", true);
    // After the bots change nick, the letters follow their new nicks.
    EXPECT_EQ(say_literal("$C $O $N"), (std::vector<std::string>{"Chan Oper NickServ"}));
    // A network user taking a nick is not a bot of ours.
    irc_user* impostor = add_user("Someone");
    change_nick(impostor, "Oper2", true);
    // Someone renamed to a nick of our style leaves $O on the bot.
    EXPECT_EQ(say_literal("$C $O"), (std::vector<std::string>{"Chan Oper"}));
    // An unknown module or a module without an expansion leave the code.
    EXPECT_EQ(say_literal("${modcmd:languages} ${nosuch:x} ${Test:x}"),
              (std::vector<std::string>{"C ${nosuch:x} ${Test:x}"}));
    messages_set_service_nick('C', "");
    messages_set_service_nick('O', "");
}

TEST_F(modcmd_binding_env, alias_bindings)
{
    modcmd_command* c = add("adduser", 3, MODCMD_REQUIRE_CHANUSER, {{"access", "master"}});
    std::string_view words[] = {"*test.adduser", "$1", "op"};
    // The base reference is stored as the first alias word. The rules come from adduser's
    // defaults: master access becomes 300, and chanuser is kept in the effective flags.
    modcmd_binding* a = modcmd_bind_alias(service, "addop", words);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, c);
    EXPECT_EQ(a->alias, (string_list{"*test.adduser", "$1", "op"}));
    EXPECT_EQ(a->min_channel_access, 300u);
    EXPECT_TRUE(a->effective_flags & MODCMD_REQUIRE_CHANUSER);
    // A single word makes a plain binding; an unknown base nothing.
    std::string_view one[] = {"*test.adduser"};
    modcmd_binding* p = modcmd_bind_alias(service, "plain", one);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->alias.empty());
    std::string_view bad[] = {"*test.nosuch", "x"};
    // An unknown base makes no binding and leaves no entry behind.
    EXPECT_EQ(modcmd_bind_alias(service, "bad", bad), nullptr);
    EXPECT_FALSE(service->commands.contains("bad"));
    // Relative to the service: an alias of a binding takes its rules.
    modcmd_set_option(p, nullptr, nullptr, "oper_level", "42");
    std::string_view rel[] = {"plain"};
    // Naming the binding "plain" takes the oper level 42 that was set on it.
    modcmd_binding* r = modcmd_bind_alias(service, "again", rel);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->min_opserv_level, 42u);
    // Like a plain binding it starts from the command's default rules,
    // even where the binding it names has loosened them.
    modcmd_command* peek = add("peek", 1, 0, {{"flags", "+nolog"}, {"account_flags", "+H"}});
    modcmd_binding* loose = modcmd_bind(service, peek, "peek");
    ASSERT_TRUE(modcmd_set_option(loose, nullptr, nullptr, "flags", "-nolog"));
    loose->req_account_flags = 0;
    // The fields were changed directly, so the effective flags are recomputed by hand.
    modcmd_compute_effective(loose);
    std::string_view look[] = {"peek", "$1"};
    modcmd_binding* l = modcmd_bind_alias(service, "look", look);
    ASSERT_TRUE(l);
    // nolog and +H come from peek's defaults, although the named binding dropped both.
    EXPECT_TRUE(l->flags & MODCMD_NO_LOG);
    EXPECT_EQ(l->req_account_flags, ACCOUNT_FLAG_NETWORK_HELPER);
}

TEST_F(modcmd_binding_env, templates_merge_now_and_at_finish)
{
    // A template copies the named command's rules when it is applied, here level 800 and
    // loghostmask.
    add("base", 1, 0, {{"oper_level", "800"}, {"flags", "+loghostmask"}});
    modcmd_command* t = add("user", 1, 0, {{"template", "base"}});
    EXPECT_EQ(t->defaults->min_opserv_level, 800u);
    EXPECT_TRUE(t->defaults->flags & MODCMD_LOG_HOSTMASK);
    // A template named before its command exists resolves at the end.
    modcmd_command* early = add("early", 1, 0, {{"template", "late"}});
    EXPECT_EQ(early->defaults->min_opserv_level, 0u);
    add("late", 1, 0, {{"oper_level", "300"}});
    // As in the other startup tests, saxdb_init comes before modcmd_finish_startup, which resolves
    // the template named before "late" existed; saxdb_cleanup undoes it.
    saxdb_init();
    modcmd_finish_startup();
    EXPECT_EQ(early->defaults->min_opserv_level, 300u);
    saxdb_cleanup();
}

// ---------------------------------------------------------------------------
// The "modcmd" database and default bindings

class modcmd_db : public modcmd_env {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, and the fixture moves into the new directory before
        // the base SetUp runs. Files the test writes or reads (vorn.conf, modcmd.db, aliases.db)
        // are then found there.
        char tmpl[] = "/tmp/vorn-modcmd-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        // getcwd returns the buffer it filled on success, hence the comparison with old_cwd.
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        modcmd_env::SetUp();
    }
    void TearDown() override
    {
        // Teardown runs in reverse: the base fixture, the database and configuration state, then
        // back to the old directory before the temporary one is deleted.
        modcmd_env::TearDown();
        saxdb_cleanup();
        conf_close();
        EXPECT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    void write_file(const char* name, const std::string& text)
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next call reads it.
        std::ofstream(name) << text;
    }

    // Writes the modcmd database into a fresh context and returns its text; a non-zero result
    // means the write failed.
    std::string written()
    {
        saxdb_context ctx;
        EXPECT_EQ(modcmd_db_write(ctx), 0);
        return ctx.text();
    }

    std::string dir;
    char old_cwd[4096];
};

TEST_F(modcmd_db, written_read_back_and_written_again_identically)
{
    modcmd_command* c = add("noop", 1, 0, {{"flags", "+nolog"}, {"account_flags", "-S"}});
    add("other", 2, MODCMD_REQUIRE_REGCHAN);
    modcmd_binding* b = modcmd_bind(service, c, "noop");
    // Only the prohibited flag of the defaults is cleared.
    b->deny_account_flags = 0;
    modcmd_binding* o = modcmd_bind(service, module->commands.find("other")->get(), "stats other");
    modcmd_set_option(o, nullptr, nullptr, "flags", "+toy,+loghostmask");
    modcmd_set_option(o, nullptr, nullptr, "access", "op");
    modcmd_set_option(o, nullptr, nullptr, "oper_level", "5");
    std::string_view words[] = {"*test.noop", "$1-", "$$x \"quoted\\"};
    modcmd_bind_alias(service, "al", words);
    service->trigger = '!';
    service->privileged = true;
    modcmd_bind(service, modcmd_find_module("modcmd")->commands.find("help")->get(), "help");

    std::string first = written();
    EXPECT_NE(first.find("\"account_flags\" \"\""), std::string::npos) << first;
    // other's fixed regchan requirement put acceptchan into the binding's flags, so it is written
    // with the flags set here.
    EXPECT_NE(first.find("\"flags\" \"+acceptchan,+loghostmask,+toy\""), std::string::npos) << first;
    // A binding that matches its command's defaults writes no flags after the command.
    EXPECT_EQ(first.find("\"help\" { \"command\" \"modcmd.help\"; \"flags\""), std::string::npos) << first;

    // Start again from nothing and read it back.
    modcmd_cleanup();
    network_state_clear();
    services_server = add_server(nullptr, "services.test", 0, 1000, 1000, "Services");
    modcmd_init();
    module = modcmd_add_module("Test", test_log, "", nullptr);
    add("noop", 1, 0, {{"flags", "+nolog"}, {"account_flags", "-S"}});
    add("other", 2, MODCMD_REQUIRE_REGCHAN);
    auto db = parse_record_text(first, "modcmd.db");
    ASSERT_TRUE(db);
    ASSERT_EQ(modcmd_db_read(db.get()), 1);
    modcmd_service* s = modcmd_find_service("TestBot");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->trigger, '!');
    EXPECT_TRUE(s->privileged);
    modcmd_binding* nb = s->commands.find("noop")->get();
    EXPECT_EQ(nb->deny_account_flags, 0u);
    EXPECT_TRUE(nb->flags & MODCMD_NO_LOG);
    modcmd_binding* no = s->commands.find("stats other")->get();
    EXPECT_EQ(no->min_channel_access, 200u);
    EXPECT_EQ(no->min_opserv_level, 5u);
    EXPECT_TRUE(no->effective_flags & MODCMD_TOY);
    EXPECT_EQ(s->commands.find("al")->get()->alias, (string_list{"*test.noop", "$1-", "$$x \"quoted\\"}));
    // Reading and writing back again gives the very same text.
    EXPECT_EQ(written(), first);
}

TEST_F(modcmd_db, reader_skips_bad_entries)
{
    add("noop");
    auto db = parse_record_text(R"(
        "services" {
            "TestBot" {
                "a" { "command" "test.noop"; };
                "b" { "command" "nodot"; };
                "c" { "command" "nosuch.noop"; };
                "d" { "command" "test.nosuch"; };
                "e" "not an object";
                "f" { "flags" "+toy"; };
                "g" { "command" "test.noop"; "flags" "+bogus"; "oper_access" "2000"; };
            };
            "NoSuchBot" { "x" { "command" "test.noop"; }; };
            "Scalar" "x";
        };
        "helpfiles" { "TestBot" ("modcmd", "nosuch", "Test"); "Other" "x"; };
    )", "modcmd.db");
    // "a" is kept. b lacks a dot, c names an unknown module, d an unknown command, e is not an
    // object and f has no command. "g" stays, but its bad flag and its oper level over 1000 are
    // dropped, leaving level 0.
    ASSERT_EQ(modcmd_db_read(db.get()), 1);
    EXPECT_TRUE(service->commands.contains("a"));
    EXPECT_TRUE(service->commands.contains("g"));
    for (const char* n : {"b", "c", "d", "e", "f"})
        EXPECT_FALSE(service->commands.contains(n)) << n;
    EXPECT_EQ(service->commands.find("g")->get()->min_opserv_level, 0u);
    // In the helpfiles list the unknown name is skipped, and the "Other" entry, which is not a
    // list, is ignored.
    ASSERT_EQ(service->modules.size(), 2u);
    EXPECT_EQ(service->modules[0]->name, "modcmd");
    EXPECT_EQ(service->modules[1], module);

    auto missing = parse_record_text(R"("bots" {};)", "modcmd.db");
    // Without a services section the read reports 0.
    EXPECT_EQ(modcmd_db_read(missing.get()), 0);
}

TEST_F(modcmd_db, bots_section_needs_a_description)
{
    // A bot entry creates the bot with its host, trigger and privileged setting. An entry without
    // a description creates neither a bot nor a user.
    auto db = parse_record_text(R"(
        "bots" {
            "Helper" { "description" "Helper bot"; "hostname" "bots.example"; "trigger" "?"; "privileged" "1"; };
            "Nameless" { "hostname" "x"; };
        };
        "services" {};
    )", "modcmd.db");
    ASSERT_EQ(modcmd_db_read(db.get()), 1);
    modcmd_service* s = modcmd_find_service("Helper");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bot->host(), "bots.example");
    EXPECT_EQ(s->bot->description(), "Helper bot");
    EXPECT_EQ(s->trigger, '?');
    EXPECT_TRUE(s->privileged);
    EXPECT_EQ(modcmd_find_service("Nameless"), nullptr);
    EXPECT_EQ(find_user("Nameless"), nullptr);
}

// A stored "hostname" for a bot that already exists (a restart, or a rehash)
// changes the live bot: it must stay found under its nick.
TEST_F(modcmd_db, stored_hostname_of_a_live_bot_keeps_it_found)
{
    auto db = parse_record_text(R"(
        "bots" { "TestBot" { "description" "Test bot"; "hostname" "bots.example"; }; };
        "services" {};
    )", "modcmd.db");
    ASSERT_EQ(modcmd_db_read(db.get()), 1);
    EXPECT_EQ(bot->host(), "bots.example");
    EXPECT_EQ(find_user("TestBot"), bot);
    EXPECT_EQ(find_user("testbot"), bot);
    // The host change must leave the user dictionary consistent, so the bot is still found under
    // either case of its nick.
    EXPECT_EQ(user_dict.sanity_check(), std::nullopt);
    EXPECT_EQ(modcmd_find_service("TestBot"), service);
}

TEST_F(modcmd_db, default_bindings_only_for_bots_without_stored_ones)
{
    // Three configured services, which finish_startup gives default bindings unless modcmd.db
    // already stores some for them.
    write_file("vorn.conf", R"(
        "services" {
            "chanserv" { "nick" "CS"; "description" "Channel service"; };
            "ruvuzo" { "nick" "OS"; "description" "Operator service"; };
            "nickserv" { "nick" "NS"; "description" "Account service"; };
        };
    )");
    ASSERT_TRUE(conf_read("vorn.conf"));
    // A channel service module with the two commands the aliases need.
    modcmd_module* cs = modcmd_add_module("ChanServ", test_log, "", nullptr);
    for (const char* n : {"adduser", "deluser", "op"})
        modcmd_add_command(cs, n, record_call, 1, 0);
    modcmd_module* ns = modcmd_add_module("NickServ", test_log, "", nullptr);
    modcmd_add_command(ns, "auth", record_call, 1, 0);
    ASSERT_TRUE(modcmd_find_service("CS"));
    write_file("modcmd.db", R"("services" { "NS" { "register" { "command" "NickServ.auth"; }; }; };)");
    saxdb_init();
    modcmd_finish_startup();

    modcmd_service* chan = modcmd_find_service("CS");
    // The channel service gets its three module commands, help, version, command, god and ten
    // aliases (add and del for five ranks), 17 in all.
    for (const char* n : {"adduser", "deluser", "op", "help", "version", "command", "god", "addowner", "addcoowner",
                          "addmaster", "addop", "addpeon", "delowner", "delcoowner", "delmaster", "delop", "delpeon"})
        EXPECT_TRUE(chan->commands.contains(n)) << n;
    EXPECT_EQ(chan->commands.size(), 17u);
    EXPECT_EQ(chan->commands.find("addop")->get()->alias, (string_list{"*chanserv.adduser", "$1", "op"}));
    // The del aliases put the rank before the argument, the reverse of the add aliases.
    EXPECT_EQ(chan->commands.find("delpeon")->get()->alias, (string_list{"*chanserv.deluser", "peon", "$1"}));

    modcmd_service* oper = modcmd_find_service("OS");
    EXPECT_TRUE(oper->commands.contains("stats modules"));
    EXPECT_TRUE(oper->commands.contains("bind"));
    // The operator service gets stats at level 101, and "service", bound to joiner, at 900.
    EXPECT_EQ(oper->commands.find("stats")->get()->min_opserv_level, 101u);
    EXPECT_EQ(oper->commands.find("service")->get()->min_opserv_level, 900u);
    EXPECT_EQ(oper->commands.find("service")->get()->command->name, "joiner");

    // The account service's stored binding keeps it from the defaults.
    modcmd_service* acct = modcmd_find_service("NS");
    EXPECT_EQ(acct->commands.size(), 1u);
    EXPECT_TRUE(acct->commands.contains("register"));
    // TestBot is no row of the table.
    EXPECT_TRUE(service->commands.empty());
}

TEST_F(modcmd_db, aliases_db_when_no_modcmd_db)
{
    modcmd_module* tb = modcmd_add_module("TestBot", test_log, "", nullptr);
    modcmd_add_command(tb, "noop", record_call, 1, 0);
    // Only "n" names a known command; "bad" names none, and "list" is not a single word, so both
    // are skipped.
    write_file("aliases.db", R"("TestBot" { "n" "noop"; "bad" "nosuch"; "list" ("x"); };)");
    saxdb_init();
    modcmd_finish_startup();
    EXPECT_TRUE(service->commands.contains("n"));
    EXPECT_EQ(service->commands.size(), 1u);
}

// A trigger given or changed by a rehash works at once, for an existing
// bot and for one the rehash creates.
TEST_F(modcmd_db, triggers_of_a_rehash_apply_at_once)
{
    // Builds the configuration with TestBot's trigger and an optional extra service entry.
    auto services = [](const char* test_trigger, const char* new_bot) {
        std::string text = "\"services\" { \"test\" { \"nick\" \"TestBot\"; \"description\" \"Test bot\"; ";
        text += std::string("\"trigger\" \"") + test_trigger + "\"; };\n";
        text += new_bot;
        return text + "};\n";
    };
    write_file("vorn.conf", services("!", ""));
    ASSERT_TRUE(conf_read("vorn.conf"));
    saxdb_init();
    modcmd_finish_startup();
    EXPECT_EQ(trigger_bot('!'), bot);

    write_file("vorn.conf",
               services("~", "\"new\" { \"nick\" \"NewBot\"; \"description\" \"New bot\"; \"trigger\" \"&\"; };\n"));
    // The reread replaces '!' with '~' for TestBot and registers '&' for the bot it creates.
    ASSERT_TRUE(conf_reread("vorn.conf"));
    modcmd_service* fresh = modcmd_find_service("NewBot");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(trigger_bot('~'), bot);
    EXPECT_EQ(trigger_bot('!'), nullptr);
    EXPECT_EQ(trigger_bot('&'), fresh->bot);

    // Said in a channel with mode r, the new trigger reaches the command.
    bind("hello");
    add_channel("#reg", "+ntr");
    protocol_commands_init();
    parse_line(":joe PRIVMSG #reg :~hello there", false);
    // The old '!' reaches nothing, so only the '~' line is recorded.
    parse_line(":joe PRIVMSG #reg :!hello again", false);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (std::vector<std::string>{"hello", "there"}));

    // An empty trigger removes it.
    write_file("vorn.conf", services("", ""));
    ASSERT_TRUE(conf_reread("vorn.conf"));
    EXPECT_EQ(trigger_bot('~'), nullptr);
    EXPECT_EQ(service->trigger, 0);
    unregister_trigger('&', fresh->bot);
}

// Modules are initialized and then finalized, each pass putting dependencies first, so zeta runs
// before alpha. broken depends on an unknown module and never runs; loop1 and loop2 depend on each
// other. seen is static because the captureless lambdas can only reach static storage.
TEST(modcmd_code_modules, passes_in_name_order_with_dependencies)
{
    static std::vector<std::string> seen;
    seen.clear();
    modcmd_register_code_module({"zeta", [] { seen.push_back("init zeta"); return true; },
                                 [] { seen.push_back("fin zeta"); return true; }, {}});
    modcmd_register_code_module({"alpha", [] { seen.push_back("init alpha"); return true; },
                                 [] { seen.push_back("fin alpha"); return true; }, {"zeta"}});
    modcmd_register_code_module({"broken", [] { seen.push_back("init broken"); return true; }, nullptr, {"nosuch"}});
    modcmd_register_code_module({"loop1", nullptr, nullptr, {"loop2"}});
    modcmd_register_code_module({"loop2", nullptr, nullptr, {"loop1"}});
    modcmd_initialize_code_modules();
    modcmd_finalize_code_modules();
    EXPECT_EQ(seen, (std::vector<std::string>{"init zeta", "init alpha", "fin zeta", "fin alpha"}));
}

} // namespace
