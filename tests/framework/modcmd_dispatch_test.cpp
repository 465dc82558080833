// Dispatch side of the command framework: CTCP, the privileged rule, word
// and channel handling, alias expansion, the ordered access checks, the
// audit entry and the framework's own commands.
#include "core/config.h"
#include "modcmd_fixture.h"

using namespace modcmd_test;

namespace {

// Wraps s in a \x02 byte on each side, so expected replies are built the same way the dispatcher
// frames command, service and channel names in its messages.
std::string B(std::string_view s) { return "\x02" + std::string(s) + "\x02"; }

using lines = std::vector<std::string>;
using words = std::vector<std::string>;

// Adds nothing to modcmd_env. The tests below use its helpers: say speaks as joe unless given a
// user and returns the reply lines, and calls records each handler run with its words and channel.
class modcmd_dispatch_env : public modcmd_env {};

TEST_F(modcmd_dispatch_env, ctcp_answers)
{
    // The clock is fixed, but the TIME check further down compares only the prefix and the length,
    // so the exact time text may differ.
    current_time = 1700000000;
    EXPECT_EQ(say("\x01PING 12345\x01"), lines{"\x01PING 12345\x01"});
    // A lowercase request with no argument still gets an uppercase PING reply with nothing echoed
    // after it.
    EXPECT_EQ(say("\x01ping\x01"), lines{"\x01PING\x01"});
    EXPECT_EQ(say("\x01" "CLIENTINFO\x01"), lines{"\x01" "CLIENTINFO CLIENTINFO PING TIME USERINFO VERSION\x01"});
    EXPECT_EQ(say("\x01USERINFO\x01"), lines{"\x01USERINFO Test bot\x01"});
    auto v = say("\x01VERSION\x01");
    ASSERT_EQ(v.size(), 1u);
    // rfind with position 0 returning 0 is a starts-with test, so only the fixed prefix of the
    // VERSION reply is pinned.
    EXPECT_EQ(v[0].rfind("\x01VERSION vorn 1.3.1 (brisk) ", 0), 0u) << v[0];
    auto t = say("\x01TIME\x01");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rfind("\x01TIME ", 0), 0u);
    EXPECT_EQ(t[0].size(), std::string("\x01TIME Tue Nov 14 22:13:20 2023\x01").size());
    // An unknown CTCP verb gets no answer, and neither does a message missing its closing \x01.
    EXPECT_TRUE(say("\x01" "FINGER\x01").empty());
    EXPECT_TRUE(say("\x01PING unterminated").empty());
    // CTCP is answered inside the dispatcher and never reaches a bound command.
    EXPECT_TRUE(calls().empty());
}

TEST_F(modcmd_dispatch_env, unknown_punctuation_and_empty)
{
    bind("noop");
    irc_channel* chan = add_channel("#room");
    // An unknown command said in private gets a reply, but the same text said in a channel stays
    // silent.
    EXPECT_EQ(say("bogus x"), lines{B("bogus") + " is an unknown command."});
    EXPECT_TRUE(say_in(chan, "bogus x").empty());
    // A leading '!' or '-' makes the line silent and runs nothing, just like empty or blank input.
    EXPECT_TRUE(say("!noop").empty());
    EXPECT_TRUE(say("-noop").empty());
    EXPECT_TRUE(say("").empty());
    EXPECT_TRUE(say("   ").empty());
    EXPECT_TRUE(calls().empty());
    // The lookup ignores case, yet the handler sees the word as typed, and the double space yields
    // no empty word.
    EXPECT_TRUE(say("NOOP a  b").empty());
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (words{"NOOP", "a", "b"}));
}

TEST_F(modcmd_dispatch_env, channel_before_and_as_argument)
{
    // The number after the name is the minimum word count, including the command word itself, as
    // the "big" test below shows.
    bind("op", 1, MODCMD_ACCEPT_CHANNEL);
    bind("plain");
    irc_channel* chan = add_channel("#chan");
    // Whether the channel comes before the command or as its first argument, it is removed from
    // the words and handed over as the channel.
    EXPECT_TRUE(say("#chan op Nick").empty());
    EXPECT_TRUE(say("op #chan Nick").empty());
    ASSERT_EQ(calls().size(), 2u);
    for (const auto& c : calls()) {
        EXPECT_EQ(c.words, (words{"op", "Nick"}));
        EXPECT_EQ(c.channel, chan);
    }
    EXPECT_EQ(say("#chan"), lines{"You must specify a command as well as a channel."});
    // A command without MODCMD_ACCEPT_CHANNEL rejects a channel placed in front of it.
    EXPECT_EQ(say("#chan plain"), lines{"You may not give a channel name before this command."});
    // No such channel: the words stay and there is no channel.
    calls().clear();
    EXPECT_TRUE(say("op #nosuch Nick").empty());
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (words{"op", "#nosuch", "Nick"}));
    EXPECT_EQ(calls()[0].channel, nullptr);
    // Said in a channel, the channel is the command's unless one is named.
    calls().clear();
    irc_channel* other = add_channel("#other");
    say_in(chan, "op x");
    say_in(chan, "op #other x");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].channel, chan);
    EXPECT_EQ(calls()[1].channel, other);
}

TEST_F(modcmd_dispatch_env, missing_words_come_before_access_checks)
{
    // The minimum is 3 words. "big x" has 2 and fails the count before any flag is looked at. "big
    // x y" has 3, so it moves on to the account check, which joe fails because he has no account.
    bind("big", 3, MODCMD_REQUIRE_STAFF_OPER | MODCMD_REQUIRE_REGCHAN);
    EXPECT_EQ(say("big x"), lines{B("big") + " requires more parameters."});
    EXPECT_EQ(say("big x y"), lines{"You must first authenticate with " + B("NickServ") + "."});
}

TEST_F(modcmd_dispatch_env, qualified_internal_and_disabled)
{
    bind("q", 1, MODCMD_REQUIRE_QUALIFIED);
    // MODCMD_REQUIRE_QUALIFIED refuses the plain form. With true as say's third argument, the same
    // text runs the handler.
    EXPECT_EQ(say("q"), lines{"You " + B("MUST") + " \"/msg TestBot@services.test q\" (not just /msg TestBot)."});
    EXPECT_TRUE(say("q", nullptr, true).empty());
    EXPECT_EQ(calls().size(), 1u);
    // A binding with a null handler is reported as internal rather than run.
    bind("internal", 1, 0, {}, nullptr);
    EXPECT_EQ(say("internal"), lines{B("internal") + " is an internal command and cannot be called directly; please check command bindings."});
    bind("off", 1, 0, {{"flags", "+disabled"}});
    EXPECT_EQ(say("off"), lines{B("off") + " is a disabled command."});
}

TEST_F(modcmd_dispatch_env, privileged_service)
{
    bind("noop");
    // On a privileged service, a non-operator is refused with the service's name before any
    // command lookup matters.
    service->privileged = true;
    EXPECT_EQ(say("noop"), lines{B("TestBot") + " is a privileged service."});
    // CTCP is answered whoever asks.
    EXPECT_EQ(say("\x01PING x\x01"), lines{"\x01PING x\x01"});
    irc_user* oper = add_user("oper", "+o");
    // Being +o is not enough: the operator still needs an account, and that account must not carry
    // ACCOUNT_FLAG_OPER_SUSPENDED.
    EXPECT_EQ(say("noop", oper), lines{"You must first authenticate with " + B("NickServ") + "."});
    accounts()[oper] = {"oper", ACCOUNT_FLAG_OPER_SUSPENDED, 1000};
    EXPECT_EQ(say("noop", oper), lines{"Your " + B("RuVuzo") + " access has been suspended."});
    accounts()[oper].flags = 0;
    EXPECT_TRUE(say("noop", oper).empty());
    // Only the final attempt, after the suspension flag was cleared, reached the handler.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(modcmd_dispatch_env, account_and_staff_checks)
{
    bind("authed", 1, MODCMD_REQUIRE_AUTHED);
    bind("oper", 1, MODCMD_REQUIRE_STAFF_OPER);
    bind("helper", 1, MODCMD_REQUIRE_STAFF_NETHELPER | MODCMD_REQUIRE_STAFF_SHELPER);
    bind("helping", 1, 0, {{"flags", "+helping"}});
    bind("level", 1, 0, {{"oper_level", "500"}});
    bind("letters", 1, 0, {{"account_flags", "+b-c"}});
    const std::string need_auth = "You must first authenticate with " + B("NickServ") + ".";
    // Each row sets up a fresh user and expects either exactly one reply line with no handler run,
    // or no reply with exactly one run.
    struct {
        const char* cmd;
        std::uint64_t flags;   // ~0: no account
        unsigned level;
        bool oper;
        std::string reply;    // empty: the handler ran
    } cases[] = {
        {"authed", ~0ull, 0, false, need_auth},
        {"authed", ACCOUNT_FLAG_SUSPENDED, 0, false, "Your account has been suspended."},
        {"authed", 0, 0, false, ""},
        {"oper", 0, 0, false, B("oper") + " is a privileged command."},
        {"oper", 0, 0, true, ""},
        {"helper", ACCOUNT_FLAG_SUPPORT_HELPER, 0, false, ""},
        {"helper", ACCOUNT_FLAG_NETWORK_HELPER, 0, false, ""},
        {"helper", 0, 0, true, B("helper") + " is a privileged command."},
        {"helping", 0, 0, true, "You must have security override (helping mode) on to use this command."},
        {"helping", ACCOUNT_FLAG_HELPING, 0, false, ""},
        {"level", 0, 900, false, B("level") + " is a privileged command."},   // oper flag comes first
        {"level", 0, 400, true, "Access denied."},
        {"level", ACCOUNT_FLAG_OPER_SUSPENDED, 900, true, "Your " + B("RuVuzo") + " access has been suspended."},
        {"level", 0, 500, true, ""},
        {"letters", ~0ull, 0, false, need_auth},
        {"letters", 0, 0, false, B("letters") + " is a privileged command."},
        {"letters", ACCOUNT_FLAG_BOT | ACCOUNT_FLAG_USE_COLOR, 0, false, B("letters") + " is a privileged command."},
        {"letters", ACCOUNT_FLAG_BOT, 0, false, ""},
    };
    // The counter gives each case its own nick (u0, u1, ...), so accounts left by earlier rows
    // never leak into later ones.
    int n = 0;
    for (const auto& c : cases) {
        irc_user* u = add_user("u" + std::to_string(n++), c.oper ? "+o" : "+i");
        // Skipping the account for the ~0 sentinel leaves the user unauthenticated, which is a
        // different case from an account with no flags.
        if (c.flags != ~0ull)
            accounts()[u] = {"acct", c.flags, c.level};
        calls().clear();
        auto r = say(c.cmd, u);
        if (c.reply.empty()) {
            EXPECT_TRUE(r.empty()) << c.cmd << " " << (r.empty() ? "" : r[0]);
            EXPECT_EQ(calls().size(), 1u) << c.cmd;
        } else {
            EXPECT_EQ(r, lines{c.reply}) << c.cmd;
            EXPECT_TRUE(calls().empty()) << c.cmd;
        }
    }
}

TEST_F(modcmd_dispatch_env, channel_checks)
{
    // In these checks joe is the speaker. His account gives no staff rights, and he is a member
    // only of #inside.
    bind("need", 1, MODCMD_REQUIRE_CHANNEL);
    bind("reg", 1, MODCMD_REQUIRE_REGCHAN);
    bind("susp", 1, MODCMD_REQUIRE_REGCHAN | MODCMD_IGNORE_CSUSPEND);
    bind("never", 1, MODCMD_REQUIRE_REGCHAN | MODCMD_NEVER_CSUSPEND);
    bind("user", 1, MODCMD_ACCEPT_CHANNEL, {{"access", "op"}});
    bind("join", 1, MODCMD_REQUIRE_JOINABLE);
    bind("toy", 1, MODCMD_TOY | MODCMD_ACCEPT_CHANNEL);
    add_channel("#open");
    add_channel("#plain");
    add_channel("#secret", "+s");
    add_channel("#susp");
    irc_channel* member_chan = add_channel("#inside", "+i");
    add_member(joe, member_chan);
    // joe's 100 in #plain is below the 200 that the "op" access level needs, a figure the command
    // test shows. So "user #plain" fails on the level, while "user #open" fails because joe has no
    // entry at all.
    registrations()["#plain"].access[joe] = 100;
    registrations()["#plain"].toys = 'd';
    registrations()["#open"].toys = 'n';
    // Marks #susp as suspended with the reason "abuse", which appears in the refusal text.
    registrations()["#susp"] = {true, "abuse", 'p', 0, {}};
    accounts()[joe] = {"joe", 0, 0};
    struct {
        const char* text;
        std::string reply;
    } cases[] = {
        {"need", "You must provide the name of a channel that exists."},
        {"need #nosuch", "You must provide the name of a channel that exists."},
        {"need #secret", ""},
        {"reg #secret", "#secret has not been registered with ChanServ."},
        {"reg #plain", ""},
        {"reg #susp", B("ChanServ") + " access to " + B("#susp") + " has been temporarily suspended (abuse)."},
        {"susp #susp", ""},
        {"user #open", "You lack access to #open."},
        {"user #plain", "You lack sufficient access in #plain to use this command."},
        {"join #secret", "You must be in #secret (or on its userlist) to use this command."},
        {"join #open", ""},
        {"join #inside", ""},
    };
    // The "need #secret" row shows that MODCMD_REQUIRE_CHANNEL only asks that the channel exist.
    // The +s mode and joe's absence matter only to MODCMD_REQUIRE_JOINABLE ("join #secret"). "join
    // #inside" passes despite +i because joe is a member.
    for (const auto& c : cases) {
        calls().clear();
        auto r = say(c.text);
        if (c.reply.empty()) {
            EXPECT_TRUE(r.empty()) << c.text << ": " << (r.empty() ? "" : r[0]);
            EXPECT_EQ(calls().size(), 1u) << c.text;
        } else {
            EXPECT_EQ(r, lines{c.reply}) << c.text;
        }
    }
    // Toy mode 'd' makes a toy command said in the channel get a refusal instead of running.
    EXPECT_EQ(say_in(find_channel("#plain"), "toy"), lines{"Toys are disabled in #plain."});
    // A helping staff member passes a suspension, unless never_csuspend.
    accounts()[joe].flags = ACCOUNT_FLAG_HELPING;
    EXPECT_TRUE(say("reg #susp").empty());
    // The never_csuspend binding still refuses the helping user, giving a single reply line.
    EXPECT_EQ(say("never #susp").size(), 1u);
    // Toys: a private or unregistered channel hands the handler no channel.
    calls().clear();
    // #open has toy mode 'n', and #secret has no registration.
    say_in(find_channel("#open"), "toy");
    say_in(find_channel("#secret"), "toy");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].channel, nullptr);
    EXPECT_EQ(calls()[1].channel, nullptr);
    // A toy whose channel came from the arguments acts where it was said.
    registrations()["#open"].toys = 'p';
    calls().clear();
    // The channel came from the arguments, so when said in private the handler gets no channel.
    say("toy #open");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].channel, nullptr);
    say_in(find_channel("#open"), "toy");
    // Index 1 relies on the private call above having stayed in the list, since calls() was not
    // cleared between them.
    EXPECT_EQ(calls()[1].channel, find_channel("#open"));
}

TEST_F(modcmd_dispatch_env, silent_checks_skip_missing_channels)
{
    modcmd_binding* b = bind("user", 1, 0, {{"access", "op"}});
    accounts()[joe] = {"joe", 0, 0};
    emit_capture cap;
    // With no channel and no flags, the channel-access requirement is skipped and ACCESS_OK comes
    // back. Adding CHECK_NOTIFY makes the same check fail with 0 and send exactly one message.
    EXPECT_EQ(modcmd_check_access(joe, bot, b, nullptr, 0), unsigned(ACCESS_OK));
    EXPECT_EQ(modcmd_check_access(joe, bot, b, nullptr, CHECK_NOTIFY), 0u);
    EXPECT_EQ(cap.take().size(), 1u);
}

TEST_F(modcmd_dispatch_env, public_commands_and_audit_severities)
{
    // A separate ChanServ service is created so the public-trigger and audit paths run against it
    // rather than the fixture's bot.
    irc_user* cs = create_service_bot("ChanServ", nullptr, "Channel service");
    chanserv_bot() = cs;
    modcmd_service* css = modcmd_add_service(cs);
    modcmd_command* c = add("op", 1, MODCMD_REQUIRE_CHANUSER, {{"access", "op"}});
    modcmd_bind(css, c, "op");
    modcmd_command* o = add("kill", 1, MODCMD_REQUIRE_STAFF_OPER);
    modcmd_bind(css, o, "kill");
    irc_channel* chan = add_channel("#chan");
    // pubcmd 300 is above joe's access of 200, so his public trigger is refused with a notice.
    registrations()["#chan"].pubcmd = 300;
    registrations()["#chan"].access[joe] = 200;
    accounts()[joe] = {"joe", 0, 0};
    emit_capture cap;
    modcmd_channel_trigger(joe, chan, "op", cs);
    EXPECT_EQ(notices(cap.take()), lines{"Public commands in " + B("#chan") + " are restricted."});
    // Punctuation after the trigger stays silent only when allowed to talk.
    registrations()["#chan"].pubcmd = 0;
    // With public commands open, a punctuation-only trigger and an unknown command both produce
    // nothing.
    modcmd_channel_trigger(joe, chan, "?", cs);
    modcmd_channel_trigger(joe, chan, "nosuch", cs);
    EXPECT_TRUE(cap.take().empty());

    // An ordinary use is audited at "command".
    test_log->history.clear();
    modcmd_privmsg(joe, cs, "op #chan joe", false);
    ASSERT_EQ(test_log->history.size(), 1u);
    EXPECT_EQ(test_log->history.back().severity, LOG_COMMAND);
    // The channel word is stripped from the audited text and kept in channel_name instead.
    EXPECT_EQ(test_log->history.back().command, "op joe");
    EXPECT_EQ(test_log->history.back().channel_name, std::optional<std::string>("#chan"));
    // A helper through the pseudo-entry is audited at "override".
    irc_user* helper = add_user("helper");
    accounts()[helper] = {"helper", ACCOUNT_FLAG_HELPING, 0};
    // The helper has no access entry in #chan. Only ACCOUNT_FLAG_HELPING lets the command through,
    // and that is what raises the severity.
    modcmd_privmsg(helper, cs, "op #chan", false);
    ASSERT_EQ(test_log->history.size(), 2u);
    EXPECT_EQ(test_log->history.back().severity, LOG_OVERRIDE);
    // An operator using an oper command at "staff".
    irc_user* oper = add_user("oper", "+o");
    accounts()[oper] = {"oper", 0, 0};
    modcmd_privmsg(oper, cs, "kill x", false);
    ASSERT_EQ(test_log->history.size(), 3u);
    EXPECT_EQ(test_log->history.back().severity, LOG_STAFF);
    // Refused: nothing.
    modcmd_privmsg(joe, cs, "kill x", false);
    // joe is not an operator, so kill is refused and the history keeps its three entries.
    EXPECT_EQ(test_log->history.size(), 3u);
    // Drains the captured refusal so no output is left in the capture.
    cap.take();
}

TEST_F(modcmd_dispatch_env, audit_skips_nolog_failures_and_secrets)
{
    bind("quiet", 1, 0, {{"flags", "+nolog"}});
    // refuse_call makes the handler report failure, and a failed command leaves no audit entry,
    // just like a +nolog binding.
    bind("fails", 1, 0, {}, refuse_call);
    bind("pass", 2, 0, {}, secret_call);
    bind("hostly", 1, 0, {{"flags", "+loghostmask"}});
    say("quiet");
    say("fails");
    EXPECT_TRUE(test_log->history.empty());
    say("pass hunter2 more");
    ASSERT_EQ(test_log->history.size(), 1u);
    // secret_call masks the first argument as **** in the logged command. The other words stay,
    // and the default description does not contain the secret either.
    EXPECT_EQ(test_log->history.back().command, "pass **** more");
    EXPECT_EQ(test_log->history.back().default_desc.find("hunter2"), std::string::npos);
    say("hostly");
    // +loghostmask adds the speaker's user@host to the entry.
    EXPECT_EQ(test_log->history.back().user_hostmask, std::optional<std::string>("joe@joe.example"));
}

TEST_F(modcmd_dispatch_env, alias_expansion)
{
    // adduser needs 3 words, so an expansion shorter than that never reaches the handler.
    add("adduser", 3, MODCMD_ACCEPT_CHANNEL);
    auto alias = [&](const char* name, std::initializer_list<std::string_view> w) {
        return modcmd_bind_alias(service, name, std::span<const std::string_view>(w.begin(), w.size()));
    };
    // $1 is the first argument after the alias name. Here the channel was already taken out, so $1
    // is Nick and the channel still reaches the handler.
    alias("addop", {"*test.adduser", "$1", "op"});
    alias("tail", {"*test.adduser", "$2-", "end"});
    // $1-2 copies arguments one through two, $$ gives a literal $, and $9 names an argument that
    // does not exist and adds nothing.
    alias("range", {"*test.adduser", "$1-2", "$$lit", "$9"});
    // A non-digit after $, or trailing text after a number or range, makes the expansion fail with
    // the error reply instead of a handler call.
    alias("badletter", {"*test.adduser", "$x"});
    alias("badrange", {"*test.adduser", "$1x"});
    alias("badend", {"*test.adduser", "$1-2x"});
    irc_channel* chan = add_channel("#chan");
    say("addop #chan Nick");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (words{"*test.adduser", "Nick", "op"}));
    EXPECT_EQ(calls()[0].channel, chan);
    calls().clear();
    // Words 2 to the last of only two words give nothing.
    say("tail a");
    EXPECT_TRUE(calls().empty());   // "*test.adduser end" is below the minimum of 3
    say("tail a b c");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (words{"*test.adduser", "b", "c", "end"}));
    calls().clear();
    // With a b c d, $1-2 gives "a b", $$lit gives "$lit", and $9 is dropped, so the words c and d
    // are never used.
    say("range a b c d");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (words{"*test.adduser", "a", "b", "$lit"}));
    // The expanded words may name the channel too.
    calls().clear();
    say("range #chan b");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words, (words{"*test.adduser", "b", "$lit"}));
    EXPECT_EQ(calls()[0].channel, chan);
    for (const char* bad : {"badletter", "badrange", "badend"})
        EXPECT_EQ(say(std::string(bad) + " a b"), lines{"Error in alias expansion for " + std::string(bad) + "; check the error log for details."});
}

TEST_F(modcmd_dispatch_env, alias_expansion_is_bounded)
{
    add("many", 1);
    // Every argument twice: 200 words in give more than 200 out.
    std::string_view twice[] = {"*test.many", "$1-", "$1-"};
    modcmd_bind_alias(service, "twice", twice);
    std::string text = "twice";
    // 150 arguments doubled by the two $1- give 300 words plus the command word, which goes over
    // the bound, so nothing is called.
    for (int i = 0; i < 150; ++i)
        text += " w";
    EXPECT_EQ(say(text), lines{"Error in alias expansion for twice; check the error log for details."});
    EXPECT_TRUE(calls().empty());
    // Within the bound it works; 200 words at most reach the handler and
    // the 200th keeps the rest of the line.
    text = "twice";
    for (int i = 0; i < 300; ++i)
        text += " x";
    std::string_view once[] = {"*test.many", "$1-"};
    modcmd_bind_alias(service, "once", once);
    // substr(5) drops "twice" and keeps the leading space, so "once" gets the same 300 x
    // arguments.
    say("once" + text.substr(5));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].words.size(), 200u);
    // The first 199 words are "*test.many" and 198 single x's. Word 199 carries the remaining 102
    // x's joined by single spaces, which is 102*2-1 = 203 characters.
    EXPECT_EQ(calls()[0].words[199].size(), std::string(" x").size() * 102 - 1);
}

TEST_F(modcmd_dispatch_env, joiner_lists_and_dispatches)
{
    modcmd_module* own = modcmd_find_module("modcmd");
    // The module's own stats subcommands are bound next to a test one, so the joiner's listing
    // mixes both and shows them sorted by name.
    for (const char* n : {"stats modules", "stats services"})
        modcmd_bind(service, own->commands.find(n)->get(), n);
    bind("stats other");
    std::string_view j[] = {"*modcmd.joiner"};
    modcmd_bind_alias(service, "stats", j);
    EXPECT_EQ(say("stats"), lines{"Subcommands of stats: stats modules, stats other, stats services"});
    EXPECT_TRUE(say("stats other a b").empty());
    ASSERT_EQ(calls().size(), 1u);
    // The joiner joins its own word with the next one, so the handler's first word is the full
    // two-word binding name.
    EXPECT_EQ(calls()[0].words, (words{"stats other", "a", "b"}));
    // Only the inner command is audited.
    EXPECT_EQ(test_log->history.size(), 1u);
    EXPECT_EQ(say("stats nosuch"), lines{B("stats nosuch") + " is an unknown command."});
    // The inner command's checks apply.
    EXPECT_EQ(say("stats modules"), lines{"You must first authenticate with " + B("NickServ") + "."});
}

TEST_F(modcmd_dispatch_env, command_shows_requirements)
{
    modcmd_module* own = modcmd_find_module("modcmd");
    modcmd_bind(service, own->commands.find("command")->get(), "command");
    bind("plain");
    // The "op" access level is shown as 200, and +H as an account-flag requirement.
    bind("chan", 1, 0, {{"access", "op"}, {"account_flags", "+H"}});
    bind("operonly", 1, 0, {{"flags", "+oper"}});
    bind("staffy", 1, MODCMD_REQUIRE_STAFF_NETHELPER | MODCMD_REQUIRE_STAFF_SHELPER | MODCMD_REQUIRE_QUALIFIED);
    EXPECT_EQ(say("command plain"), (lines{"plain is a binding of: Test.plain", "Anyone may use the " + B("plain") + " command."}));
    EXPECT_EQ(say("command chan"),
              (lines{"chan is a binding of: Test.chan",
                     "You must have ChanServ access of at least " + B("200") + " in the channel.",
                     "You must have account flags " + B("H") + ".", "End of requirements for " + B("chan") + "."}));
    EXPECT_EQ(say("command operonly"),
              (lines{"operonly is a binding of: Test.operonly", "You do not have access to inspect command operonly."}));
    // joe holds a support-helper flag, which is one of the two staff bits staffy accepts, so its
    // requirements are listed.
    accounts()[joe] = {"joe", ACCOUNT_FLAG_SUPPORT_HELPER, 0};
    EXPECT_EQ(say("command staffy"),
              (lines{"staffy is a binding of: Test.staffy", "You must be a network or support helper.",
                     "You " + B("MUST") + " \"/msg TestBot@services.test staffy\" (not just /msg TestBot).",
                     "End of requirements for " + B("staffy") + "."}));
    EXPECT_EQ(say("command nosuch"), lines{"Unknown command name nosuch (relative to service TestBot)."});
    EXPECT_EQ(say("command"), lines{B("command") + " requires more parameters."});
}

TEST_F(modcmd_dispatch_env, stats_and_version)
{
    modcmd_module* own = modcmd_find_module("modcmd");
    for (const char* n : {"stats modules", "stats services", "version", "timecmd"})
        modcmd_bind(service, own->commands.find(n)->get(), n);
    modcmd_bind(service, own->commands.find("joiner")->get(), "stats");
    bind("noop");
    irc_user* oper = add_user("oper", "+o");
    // An operator with oper level 10, enough for these module commands here.
    accounts()[oper] = {"oper", 0, 10};
    auto m = say("stats modules Test", oper);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "Commands exported by module " + B("Test") + ":");
    EXPECT_NE(m[1].find("Min. Args"), std::string::npos);
    auto s = say("stats services", oper);
    ASSERT_GE(s.size(), 2u);
    EXPECT_NE(s[0].find("Priv'd?"), std::string::npos);
    EXPECT_NE(s[1].find("TestBot"), std::string::npos);
    EXPECT_EQ(say("stats modules nosuch", oper), lines{"Unknown module nosuch."});
    auto v = say("version");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].rfind(B("vorn 1.3.1") + " (brisk), Built: ", 0), 0u) << v[0];
    // timecmd runs noop with its argument and reports only the elapsed time, so noop's run shows
    // up in calls() exactly once.
    auto t = say("timecmd noop x", oper);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rfind("Command " + B("noop") + " finished in 0.", 0), 0u) << t[0];
    EXPECT_EQ(calls().size(), 1u);
}

} // namespace
