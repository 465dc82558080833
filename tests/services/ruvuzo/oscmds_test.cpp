// The operator service's lists beyond trusts and gags (alerts, bad words,
// reserved nicks, jupes, warnings, ACCESS) and its channel, user, process
// and statistics commands, through the dispatcher with every line captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/timeq.h"
#include "framework/saxdb_commands.h"
#include "framework/bad_channels.h"
#include "irc/channel_modes.h"
#include "ruvuzo_fixture.h"
#include "services/ruvuzo/badwords.h"
#include "services/ruvuzo/gline.h"
#include "services/ruvuzo/reserve.h"

namespace {

using namespace ruvuzo_test;
using strings = std::vector<std::string>;

class OsCommands : public ruvuzo_env {
protected:
    void SetUp() override
    {
        ruvuzo_env::SetUp();
        services_server->uplink = remote;
        boss = oper("boss", 1000);
        // Binding "stats" as an alias of *modcmd.joiner lets the tests below send "stats
        // reserved", "stats bad", "stats warn" and similar lines as one command followed by a
        // kind.
        modcmd_bind_alias(os_service, "stats", std::array<std::string_view, 1>{"*modcmd.joiner"});
    }

    // Creates the channel, or merges into an existing one, with timestamp 1000, modes +nt and no
    // key, then adds each user with the given member bits. The 1000 is the timestamp every
    // expected MODE line below carries.
    irc_channel* channel_with(std::string_view name, std::initializer_list<std::pair<irc_user*, std::uint8_t>> members)
    {
        irc_channel* c = channel_create_or_merge(name, 1000, "+nt", "");
        for (auto [u, modes] : members)
            add_member(u, c, modes);
        return c;
    }

    // The default caller: an operator at level 1000. Other tests create operators at lower or
    // equal levels to check which targets are in reach.
    irc_user* boss = nullptr;
};

TEST_F(OsCommands, OpDeopAndClearCommands)
{
    irc_user* alice = add_user("alice");
    irc_user* bob = add_user("bob");
    irc_channel* c = channel_with("#c", {{alice, MEMBER_OP}, {bob, 0}});

    // Only eligible words count; a nick named twice gives one entry.
    auto r = ask(boss, "#c op alice nosuch bob bob");
    // The reply reports success even though alice is already opped and nosuch is not a member.
    EXPECT_EQ(r.replies, strings{"Opped the requested lusers."});
    // Only bob gets +o, and only once, even though he is named twice.
    EXPECT_EQ(r.lines, strings{":RuVuzo MODE #c 1000 +o bob"});
    r = ask(boss, "#c op alice nosuch");
    EXPECT_EQ(r.replies, strings{"Opped the requested lusers."});
    // With no eligible word left, the reply still reports success, but no MODE line is sent.
    EXPECT_TRUE(r.lines.empty());
    r = ask(boss, "#c deopall");
    // Bob was opped by the first OP above, so both members lose +o in one line.
    EXPECT_EQ(r.lines, strings{":RuVuzo MODE #c 1000 -oo alice bob"});

    // CLEARMODES removes every mode with the key's argument; then it fails.
    ASSERT_TRUE(change_channel_modes(boss, c, std::array<std::string_view, 2>{"+k", "k1"}, 0));
    r = ask(boss, "#c clearmodes");
    EXPECT_EQ(r.replies, strings{"Cleared all modes from channel #c."});
    ASSERT_EQ(r.lines.size(), 1u);
    // rfind with position 0 tests only whether the line starts with this text, so the exact order
    // of the removed letters is left open.
    EXPECT_EQ(r.lines[0].rfind(":RuVuzo MODE #c 1000 -", 0), 0u) << r.lines[0];
    // The key can only be removed with its argument, so k1 must appear in the line.
    EXPECT_NE(r.lines[0].find(" k1"), std::string::npos) << r.lines[0];
    EXPECT_EQ(c->modes, 0u);
    // A second CLEARMODES finds nothing to remove, so it answers differently and sends no line.
    EXPECT_EQ(replies(boss, "#c clearmodes"), strings{"Channel #c had no modes to clear."});

    r = ask(boss, "#c ban bob");
    // The mask is built from bob's ident "id" and host "host.example", the values add_user gives
    // every test user.
    EXPECT_EQ(r.replies, strings{"I have banned *!*id@host.example from #c."});
    r = ask(boss, "#c ban not-a-mask!");
    EXPECT_EQ(r.replies, strings{"not-a-mask! is an invalid IRC hostmask."});
    // An invalid mask is refused before any MODE line is sent.
    EXPECT_TRUE(r.lines.empty());
    r = ask(boss, "#c clearbans");
    EXPECT_EQ(r.lines, strings{":RuVuzo MODE #c 1000 -b *!*id@host.example"});
    // CLEARBANS removes the one ban set above and leaves the channel's ban list empty.
    EXPECT_TRUE(c->bans.empty());
    EXPECT_EQ(replies(boss, "#c mode +q"), strings{"+q is an invalid set of channel modes."});
}

TEST_F(OsCommands, KickallLeavesTheCallerAndHigherLevels)
{
    irc_user* peer = oper("peer", 1000);
    irc_user* low = oper("low", 100);
    irc_user* anon = add_user("anon");
    channel_with("#k", {{boss, 0}, {peer, 0}, {low, 0}, {anon, 0}});
    // The bot joins with SJOIN, then ops itself and bans *!*@* so no one can rejoin. It kicks anon
    // and low, the members below the caller's level, and parts. The caller and peer, at the same
    // level 1000, stay in the channel.
    auto r = ask(boss, "#k kickbanall go away");
    EXPECT_EQ(r.replies, strings{"I have cleared out #k."});
    EXPECT_EQ(r.lines, (strings{
                           ":RuVuzo SJOIN 1000 #k",
                           ":RuVuzo MODE #k 1000 +ob RuVuzo *!*@*",
                           ":RuVuzo KICK #k anon :go away",
                           ":RuVuzo KICK #k low :go away",
                           ":RuVuzo PART #k :My work here is done",
                       }))
        << ::testing::PrintToString(r.lines);
}

// Commands that act on a user refuse (or, over many users, pass over) a
// target whose operator level is above the caller's; an equal level is in
// reach.
TEST_F(OsCommands, UserCommandsSpareHigherLevels)
{
    irc_user* staff = oper("staff", 400);
    irc_user* peer = oper("peer", 400);
    // boss is above staff, and peer is at staff's level.
    irc_user* top = boss;   // level 1000
    channel_with("#k", {{staff, MEMBER_OP}, {peer, MEMBER_OP | MEMBER_VOICE}, {top, MEMBER_OP | MEMBER_VOICE}});
    const std::string refused = "You lack sufficient access to use this command.";
    // Each of these commands targets boss alone, so each refuses outright and sends nothing.
    for (const char* command : {"#k kick boss", "#k kickban boss", "block boss", "#k ban boss"}) {
        auto r = ask(staff, command);
        EXPECT_EQ(r.replies, strings{refused}) << command;
        EXPECT_TRUE(r.lines.empty()) << command << ::testing::PrintToString(r.lines);
    }
    // The cases run in order and share channel state. The first case deops peer, so the later
    // DEOPALL finds only staff, the caller, left to deop.
    struct C {
        const char* command;
        strings lines;
    } cases[] = {
        {"#k deop boss peer", {":RuVuzo MODE #k 1000 -o peer"}},
        {"#k devoiceall", {":RuVuzo MODE #k 1000 -v peer"}},
        {"#k deopall", {":RuVuzo MODE #k 1000 -o staff"}},
        {"#k kick peer", {":RuVuzo KICK #k peer :Kick requested by staff."}},
    };
    // Each case compares the whole list of lines sent. An extra line for boss would fail the test.
    for (const C& c : cases)
        EXPECT_EQ(ask(staff, c.command).lines, c.lines) << c.command;
    // After all the cases, boss still has op.
    EXPECT_TRUE(find_member(find_channel("#k"), top)->modes & MEMBER_OP);
    // The BLOCK refused above must not have left a G-line.
    EXPECT_EQ(count_glines(), 0u);
}

// WRITE and WRITEALL name every database that could not be written (its
// temporary file cannot be created: a directory holds the name) and claim
// success only when all were. WRITEALL leaves the writing to the background
// writer and answers when it is done; the files it leaves are the ones a
// write in the loop makes.
TEST_F(OsCommands, WritesReportEachFailedDatabase)
{
    // Registers the saxdb module's commands so they can be found by module name below.
    saxdb_commands_init();
    modcmd_module* m = modcmd_find_module("saxdb");
    ASSERT_NE(m, nullptr);
    // Binds each saxdb command to the operator service under its own name, so "write" and
    // "writeall" reach them.
    for (auto& n : m->commands)
        modcmd_bind(os_service, n.data.get(), n.data->name);
    // The command, then the end of any background write.
    auto finished = [&](irc_user* from, std::string_view text) {
        emit_capture cap;
        modcmd_privmsg(from, os_bot, text, false);
        // Waits for any background write, so notices it sends on completion are captured along
        // with the direct replies.
        saxdb_finish_background();
        strings out;
        // Keeps only notices addressed to the caller and strips the prefix, leaving the bare text
        // the cases compare.
        std::string prefix = ":RuVuzo NOTICE " + std::string(from->nick()) + " :";
        for (auto& l : cap.take())
            if (l.starts_with(prefix))
                out.push_back(l.substr(prefix.size()));
        return out;
    };

    // Reads the whole file in binary mode, so the comparison below is byte for byte.
    auto read_file = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // WRITEALL must not answer before the background write completes.
    EXPECT_TRUE(replies(boss, "writeall").empty()) << "answered before the write was done";
    EXPECT_TRUE(saxdb_background_running());
    emit_capture cap;
    // Finishing the background write produces exactly one notice: the success line with its
    // timing.
    saxdb_finish_background();
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_TRUE(cap.lines[0].starts_with(":RuVuzo NOTICE boss :Wrote all databases (in ")) << cap.lines[0];
    // Each database outside the mondo file is written again in the foreground to a .check file.
    // The background result must equal it byte for byte and leave no .new temporary file behind.
    for (saxdb* db : saxdb_list()) {
        if (db->in_mondo())
            continue;
        std::string again = db->filename + ".check";
        ASSERT_EQ(saxdb_write_file(again, db->writer), SAXDB_WRITE_OK) << db->name;
        EXPECT_EQ(read_file(db->filename), read_file(again)) << db->name << " is not complete";
        EXPECT_FALSE(std::filesystem::exists(db->filename + ".new")) << db->name;
        // Removes the .check copy so it does not stay among the database files.
        std::filesystem::remove(again);
    }

    // Each name in "blocked" is made a directory, so the temporary file a write needs cannot be
    // created under that name.
    struct C {
        std::vector<const char*> blocked;
        const char* command;
        strings want;
    } cases[] = {
        {{"nickserv.db.new"}, "writeall", {"Error while writing database NickServ."}},
        {{"nickserv.db.new"}, "write NickServ", {"Error while writing database NickServ."}},
        {{"gline.db.new", "ruvuzo.db.new"},
         "writeall",
         {"Error while writing database gline.", "Error while writing database RuVuzo."}},
    };
    for (const C& c : cases) {
        // The directories exist only while their case runs.
        for (const char* path : c.blocked)
            std::filesystem::create_directory(path);
        EXPECT_EQ(finished(boss, c.command), c.want) << c.command;
        // Removing them lets the next case start with every database writable.
        for (const char* path : c.blocked)
            std::filesystem::remove(path);
    }

    // A caller who leaves before the write ends gets no answer; one who
    // asks while a scheduled write runs is answered after a write that
    // began after the question.
    irc_user* other = oper("other", 1000);
    // The question is taken, but the answer waits for the background write.
    EXPECT_TRUE(replies(other, "writeall").empty());
    // The caller leaves before the write ends.
    remove_user(other, nullptr, false, "gone");
    {
        emit_capture gone;
        // Finishing the write must send nothing, since the caller is gone.
        saxdb_finish_background();
        EXPECT_TRUE(gone.lines.empty()) << ::testing::PrintToString(gone.lines);
    }
    // Starts a write of NickServ alone, so WRITEALL below arrives while another write is already
    // running.
    saxdb_write_in_background(saxdb_find("NickServ"));
    EXPECT_TRUE(replies(boss, "writeall").empty());
    emit_capture during;
    saxdb_finish_background();
    // Only one notice arrives, and it is the all-databases success line, not an answer tied to the
    // NickServ-only write.
    ASSERT_EQ(during.lines.size(), 1u) << ::testing::PrintToString(during.lines);
    EXPECT_TRUE(during.lines[0].starts_with(":RuVuzo NOTICE boss :Wrote all databases")) << during.lines[0];
}

TEST_F(OsCommands, WhoisAndChaninfo)
{
    // A level-0 operator still has an account and user mode +o, as the Modes and Account lines
    // show.
    irc_user* alice = oper("alice", 0);
    irc_channel* c = channel_with("#w", {{alice, MEMBER_OP | MEMBER_VOICE}});
    set_topic(c, alice, "hello there", false);
    auto r = replies(boss, "whois alice");
    ASSERT_GE(r.size(), 9u);
    EXPECT_EQ(r[0], "Nick    : alice");
    EXPECT_EQ(r[1], "Host    : id@host.example");
    EXPECT_EQ(r[3], "Modes   : +o ");
    EXPECT_EQ(r[6], "Account : alice");
    // A member with both op and voice shows both prefixes before the channel name.
    EXPECT_EQ(r.back(), "Channels: @+#w ");
    EXPECT_EQ(replies(boss, "whois nobody"), strings{"User with nick nobody does not exist."});

    r = replies(boss, "#w chaninfo");
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r[0], "#w Information");
    // The channel was created "+nt", yet the modes are reported in the order "+tn".
    EXPECT_EQ(r[2], "Modes: +tn");
    EXPECT_NE(r[3].find("Topic (set by alice, "), std::string::npos);
    EXPECT_NE(r[3].find("): hello there"), std::string::npos);
    EXPECT_EQ(r[4], "Users (1):");
    // The member list shows only "@" for alice, though she also has voice.
    EXPECT_EQ(r[5], " @alice (id@host.example)");
}

// The channel list is broken into lines that fit the caller's width with
// the message's own text, and no channel is left out at a break.
TEST_F(OsCommands, WhoisListsEveryChannelWithinTheWidth)
{
    irc_user* many = add_user("many");
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) {
        // "@" and 30 characters: fourteen entries fill a line to 448.
        names.push_back("#channel-with-a-long-name-" + std::to_string(1000 + i));
        // Each of the 50 channels has many as an op, so every whois entry carries "@".
        channel_with(names.back(), {{many, MEMBER_OP}});
    }
    irc_user* narrow = oper("narrow", 1000);
    // Sets a narrow width for this operator's account. boss keeps the width assumed in the cases
    // below.
    narrow->account->screen_width = 80;
    struct C {
        irc_user* caller;
        std::size_t width;
    } cases[] = {{boss, 450}, {narrow, 80}};
    for (const C& c : cases) {
        std::vector<std::string> seen;
        for (const std::string& r : replies(c.caller, "whois many")) {
            if (!r.starts_with("Channels: "))
                continue;
            // Every Channels line, including the "Channels: " prefix, must fit the caller's width.
            EXPECT_LE(r.size(), c.width) << r;
            // 10 is the length of "Channels: ", so only the channel entries are split into words.
            std::istringstream words(r.substr(10));
            for (std::string w; words >> w;)
                seen.push_back(w[0] == '@' ? w.substr(1) : w);
        }
        // The collected names must be all 50, in creation order. A name dropped or repeated at a
        // line break fails here.
        EXPECT_EQ(seen, names) << c.width;
    }
}

// RESERVE, CLONE ADD and COLLIDE refuse idents and hosts that cannot be
// sent in a NICK line.
TEST_F(OsCommands, PseudoUserTextsAreChecked)
{
    // The cases show which texts pass: "~x" and an IPv6 host with inner colons pass. A leading
    // ':', a space, '!' or '@' in a host, an empty text, or the 11-character "elevenchars" as an
    // ident fail.
    struct C {
        const char* ident;
        const char* host;
        bool ok;
    } cases[] = {
        {"good", "host.example", true},  {"~x", "2001:db8::1", true}, {":bad", "host.example", false},
        {"ok", ":host", false},          {"sp ace", "h", false},      {"ok", "ho st", false},
        {"ok", "h!x", false},            {"", "h", false},            {"ok", "", false},
        {"elevenchars", "h", false},     {"ok", "h@x", false},
    };
    for (const C& c : cases) {
        // A pair is usable only if both the ident and the host pass.
        EXPECT_EQ(pseudo_ident_is_valid(c.ident) && pseudo_host_is_valid(c.host), c.ok) << c.ident << " " << c.host;
    }
    EXPECT_EQ(replies(boss, "reserve nick1 :x host.example desc"), strings{":x cannot be used as an ident or a host."});
    EXPECT_EQ(replies(boss, "collide nick1 x :host desc"), strings{":host cannot be used as an ident or a host."});
    // A host starting with ':' after the '@' is refused as a malformed hostmask, not as a bad
    // host.
    EXPECT_EQ(replies(boss, "clone add nick1 x@:host desc"), strings{"The hostmask must be in user@host form."});
    EXPECT_EQ(replies(boss, "clone add nick1 user@ desc"), strings{"The hostmask must be in user@host form."});
    // None of the refused commands left a user named nick1 behind.
    EXPECT_EQ(find_user("nick1"), nullptr);
}

TEST_F(OsCommands, ReserveCollideAndClone)
{
    // Creates a local pseudo-user named held, with ident res, host held.example and description
    // "Held nick".
    auto r = ask(boss, "reserve held res held.example Held nick");
    EXPECT_EQ(r.replies, strings{"Now reserving nick held."});
    irc_user* held = find_user("held");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->modes & UMODE_RESERVED);
    // The bot's own nick cannot be reserved.
    EXPECT_EQ(replies(boss, "reserve RuVuzo x y z"), strings{"RuVuzo may not be kicked, killed, banned, or deopped."});
    oper("top", 1000);
    irc_user* lowboss = oper("lowboss", 900);
    // A level-900 operator cannot collide the nick of a level-1000 user.
    EXPECT_EQ(replies(lowboss, "collide top x host.example d"), strings{"You lack sufficient access to use this command."});

    // COLLIDE wins the nick from a network user, and is not stored.
    add_user("victim");
    r = ask(boss, "collide victim c host.example temp");
    EXPECT_EQ(r.replies, strings{"Now temporarily holding nick victim."});
    irc_user* collider = find_user("victim");
    ASSERT_NE(collider, nullptr);
    EXPECT_TRUE(is_local_user(collider));
    EXPECT_FALSE(collider->modes & UMODE_RESERVED);
    // The collider lacks the reserved mode but is still listed among reserved nicks, after held.
    EXPECT_EQ(replies(boss, "stats reserved"), (strings{"List of reserved nicks:", "held", "victim"}));

    // A killed pseudo-user is forgotten.
    remove_user(collider, nullptr, false, "killed");
    EXPECT_EQ(replies(boss, "stats reserved"), (strings{"List of reserved nicks:", "held"}));
    // UNRESERVE answers differently on a second call, once the nick is no longer reserved.
    EXPECT_EQ(replies(boss, "unreserve held"), strings{"Nick held is no longer reserved."});
    EXPECT_EQ(replies(boss, "unreserve held"), strings{"Nick held is not reserved."});

    // CLONE: add, join (creating the channel), op, say, part, remove.
    EXPECT_EQ(replies(boss, "clone add c1 user@clone.example A clone"), strings{"Added clone c1."});
    EXPECT_EQ(replies(boss, "clone join c1 #new"), strings{"c1 has joined #new."});
    // SAY with no text gets the parameter error as the first reply.
    EXPECT_EQ(replies(boss, "clone say c1 #new").at(0), "say requires more parameters.");
    r = ask(boss, "clone say c1 #new hello world");
    EXPECT_EQ(r.lines, strings{":c1 PRIVMSG #new :hello world"});
    EXPECT_EQ(replies(boss, "clone part c1 #new"), strings{"c1 has left #new."});
    // The bot is not a clone, so removing it is refused.
    EXPECT_EQ(replies(boss, "clone remove RuVuzo"), strings{"Har har.  RuVuzo isn't a clone."});
    // The parameter count is checked before the subcommand name, so "frob" with too few words gets
    // the parameter error.
    EXPECT_EQ(replies(boss, "clone frob c1 x").at(0), "frob requires more parameters.");
    // With enough words, the unknown subcommand itself is reported.
    EXPECT_EQ(replies(boss, "clone frob c1 x y"), strings{"frob is not a valid subcommand of clone."});
    EXPECT_EQ(replies(boss, "clone remove c1"), strings{"Removed clone c1."});
    // Removing the clone also takes the user off the network.
    EXPECT_EQ(find_user("c1"), nullptr);
}

// UNJUPE removes only a server we introduced.
TEST_F(OsCommands, JupeAndUnjupe)
{
    // The juped server is introduced from services.test at hop 1, with "JUPE " put before the
    // reason as its description.
    auto r = ask(boss, "jupe fake.example 12 held for good");
    EXPECT_EQ(r.replies, strings{"Added new jupe server fake.example."});
    EXPECT_EQ(r.lines, strings{":services.test SERVER fake.example 1 :JUPE held for good"});
    // irc.test is the existing hub, so its name is taken.
    EXPECT_EQ(replies(boss, "jupe irc.test 1 x"), strings{"That name is already in use."});
    // A name with no dot is not created.
    EXPECT_EQ(replies(boss, "jupe nodot 1 x"), strings{"Server creation failed -- check log files."});

    // A network server whose description starts with JUPE is not ours.
    add_server(remote, "leaf.test", 2, 1000, 1000, "JUPE lookalike");
    // None of these is a server that services introduced: a lookalike leaf, the hub, services
    // itself, and a name not linked at all. Each is refused with nothing sent.
    struct C {
        const char* name;
        const char* reply;
    } refused[] = {
        {"leaf.test", "That server is not a juped server."},
        {"irc.test", "That server is not a juped server."},
        {"services.test", "That server is not a juped server."},
        {"none.test", "Server with name none.test does not exist or is not linked."},
    };
    for (const C& c : refused) {
        r = ask(boss, std::string("unjupe ") + c.name);
        EXPECT_EQ(r.replies, strings{c.reply}) << c.name;
        EXPECT_TRUE(r.lines.empty()) << c.name;
    }
    r = ask(boss, "unjupe fake.example");
    EXPECT_EQ(r.replies, strings{"Server jupe removed."});
    // Removing the jupe sends a SQUIT from services.test and forgets the server.
    EXPECT_EQ(r.lines, strings{":services.test SQUIT fake.example 0 :Unjuping server"});
    EXPECT_EQ(find_server("fake.example"), nullptr);
}

// ACCESS takes a level only when it is all digits.
TEST_F(OsCommands, AccessLevels)
{
    irc_user* alice = oper("alice", 100);
    struct C {
        const char* text;
        strings replies;
        // The level expected after each case. A refused case leaves the previous level, 200, in
        // place.
        unsigned level_after;
    } cases[] = {
        {"access alice", {"alice (account alice) has 100 access."}, 100},
        {"access alice 200", {"alice (account alice) has 200 access."}, 200},
        {"access alice 3x0", {"3x0 is not a valid RuVuzo access level."}, 200},
        {"access alice -5", {"-5 is not a valid RuVuzo access level."}, 200},
        {"access alice 0x10", {"0x10 is not a valid RuVuzo access level."}, 200},
        {"access alice 1001", {"1001 is not a valid RuVuzo access level."}, 200},
        {"access alice 00300", {"alice (account alice) has 300 access."}, 300},
    };
    for (const C& c : cases) {
        EXPECT_EQ(replies(boss, c.text), c.replies) << c.text;
        EXPECT_EQ(alice->account->ruvuzo_level, c.level_after) << c.text;
    }
    // The account service refuses (and answers from its own bot).
    EXPECT_TRUE(replies(alice, "access boss 5").empty());
    EXPECT_EQ(boss->account->ruvuzo_level, 1000u);
    auto r = replies(boss, "access *");
    // The pattern * matches the two accounts that exist here: boss and alice.
    EXPECT_EQ(r.back(), "Found 2 matches.");
}

// QUERY hides password values below level 900.
TEST_F(OsCommands, QueryMasksPasswordsAndSetReloads)
{
    // A small config with a nested record holding a password, a plain key, and a list at the top
    // level.
    dir.write("vorn.conf", "\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; }; };\n"
                           "\"uplinks\" { \"hub\" { \"password\" \"s3cret\"; \"port\" \"6667\"; }; };\n"
                           "\"list\" ( \"a\", \"b\" );\n");
    ASSERT_TRUE(conf_read("vorn.conf"));
    irc_user* low = oper("low", 100);
    EXPECT_EQ(replies(boss, "query uplinks/hub/password"), strings{"uplinks/hub/password is set to s3cret."});
    // The 6-character "s3cret" shows as 8 asterisks to the level-100 caller, so the mask does not
    // reveal the length.
    EXPECT_EQ(replies(low, "query uplinks/hub/password"), strings{"uplinks/hub/password is set to ********."});
    // Only the password value is masked for this caller. The port is shown as it is.
    EXPECT_EQ(replies(low, "query uplinks/hub/port"), strings{"uplinks/hub/port is set to 6667."});
    // A record answers with its key names, and a list with its values.
    EXPECT_EQ(replies(low, "query uplinks/hub"), (strings{"uplinks/hub contains the following keys:", "password", "port"}));
    EXPECT_EQ(replies(low, "query list"), (strings{"list contains the following values:", "a", "b"}));
    EXPECT_EQ(replies(low, "query nothing/here"), strings{"nothing/here has not been set."});
    // With no key named, the top-level keys are listed in the order shown.
    EXPECT_EQ(replies(low, "query"), (strings{"The following keys can be queried:", "list", "services", "uplinks"}));

    EXPECT_EQ(replies(boss, "set uplinks/hub/port 7000"), strings{"uplinks/hub/port has been set to 7000."});
    // SET changes the loaded config itself, so later reads see 7000.
    EXPECT_EQ(*conf_get_string("uplinks/hub/port"), "7000");
    // Only a string value can be set. A record cannot.
    EXPECT_EQ(replies(boss, "set uplinks/hub 1"), strings{"uplinks/hub is not a string, and cannot be set."});
    EXPECT_EQ(replies(boss, "set uplinks/x 1"), strings{"uplinks/x does not exist, and cannot be set."});
}

TEST_F(OsCommands, StatsKinds)
{
    // The queue may hold events of other modules; emptied, it shows 0.
    while (timeq_count())
        timeq_cancel(0, nullptr, nullptr, TIMEQ_ANY_TIME | TIMEQ_ANY_FUNC | TIMEQ_ANY_DATA);
    EXPECT_EQ(replies(boss, "stats timeq"), strings{"0 events in timeq; next in 0 seconds."});

    add_server(remote, "leaf1.test", 2, 1000, 1000, "Leaf one");
    add_server(remote, "leaf2.test", 2, 1000, 1000, "Leaf two");
    auto r = replies(boss, "stats links");
    // The tree puts each server under its uplink, two spaces deeper per level. "`-" marks the last
    // child and "|-" the others, and the description follows the client count.
    EXPECT_EQ(r, (strings{
                     "services.test (" + std::to_string(services_server->user_count) + " clients; Services)",
                     "`-irc.test (1 clients; Hub)",
                     "  |-leaf1.test (0 clients; Leaf one)",
                     "  `-leaf2.test (0 clients; Leaf two)",
                 }))
        << ::testing::PrintToString(r);
    r = replies(boss, "stats network");
    ASSERT_FALSE(r.empty());
    // The total must equal the number of users in user_dict. The rest of the line is left open.
    EXPECT_EQ(r[0].rfind("Total users: " + std::to_string(user_dict.size()) + " (", 0), 0u) << r[0];
}

TEST_F(OsCommands, BadWordsGrowAndCloseChannels)
{
    // Adds the longer word first.
    EXPECT_EQ(replies(boss, "addbad warezz"), strings{"Added warezz to the bad-word list."});
    // A shorter word contained in a listed word replaces it.
    EXPECT_EQ(replies(boss, "addbad warez"), strings{"Replacing bad word warezz with shorter bad word warez."});
    // The longer word is now refused because "warez" covers it.
    EXPECT_EQ(replies(boss, "addbad warezz"), strings{"warezz is already covered by a bad word (warez)."});

    // A user joining a bad channel closes it.
    irc_user* joe = add_user("joe");
    // The name contains "warez", so the channel is marked bad when it is created.
    irc_channel* c = channel_create_or_merge("#free-warez", 1000, "", "");
    ASSERT_TRUE(ruvuzo_channel_is_bad(c));
    emit_capture cap;
    // add_member returns nullptr because joe is kicked at once.
    EXPECT_EQ(add_member(joe, c), nullptr);
    auto lines = cap.take();
    bool closed = false;
    for (const auto& l : lines)
        closed |= l.rfind(":RuVuzo MODE #free-warez 1000 +", 0) == 0 && l.find('i') != std::string::npos && l.ends_with(" *!*@*");
    EXPECT_TRUE(closed) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), ":RuVuzo KICK #free-warez joe :This channel is illegal."),
              lines.end());
    EXPECT_EQ(find_member(c, joe), nullptr);
    // The bot holds the closed channel for "purge_lock_delay" seconds.
    current_time += 59;
    timeq_run_due();
    EXPECT_EQ(find_channel("#free-warez"), c);
    current_time += 1;
    timeq_run_due();
    EXPECT_EQ(find_channel("#free-warez"), nullptr);

    // Exempt, the channel is left alone; DELBAD frees what it closed.
    EXPECT_EQ(replies(boss, "addexempt #free-warez"), strings{"Added #free-warez to the bad-word exemption list."});
    // Recreated after the exemption, the channel is not marked bad.
    EXPECT_FALSE(ruvuzo_channel_is_bad(channel_create_or_merge("#free-warez", 1000, "", "")));
    irc_channel* other = channel_create_or_merge("#warez-den", 1000, "", "");
    add_member(add_user("ann"), other);
    // ann's join into the bad #warez-den puts the bot in the channel, as the assertion requires.
    ASSERT_NE(find_member(other, os_bot), nullptr);
    auto r = ask(boss, "delbad warez");
    EXPECT_EQ(r.replies, strings{"Removed warez from the bad-word list."});
    // With warez removed, the bot parts #warez-den because its name no longer matches a bad word.
    EXPECT_EQ(r.lines, strings{":RuVuzo PART #warez-den :Channel name no longer contains a bad word."});
    EXPECT_EQ(replies(boss, "delbad warez"), strings{"warez is not a bad word."});
    // Adds the word back so the bad-word listing below is not empty.
    replies(boss, "addbad warez");
    EXPECT_EQ(replies(boss, "stats bad"), (strings{"Bad words: warez", "Exempted channels: #free-warez"}));
}

// DELEXEMPT takes a name off the list (names compare ignoring case) and
// leaves the channels alone: an exempt bad channel is not closed again.
TEST_F(OsCommands, DelexemptLeavesChannelsAlone)
{
    replies(boss, "addbad warez");
    EXPECT_EQ(replies(boss, "addexempt #warez-ok"), strings{"Added #warez-ok to the bad-word exemption list."});
    // The channel is created while exempt, so it is not marked bad.
    irc_channel* c = channel_with("#warez-ok", {{add_user("ann"), 0}});
    ASSERT_FALSE(ruvuzo_channel_is_bad(c));
    struct C {
        irc_user* who;
        const char* text;
        strings replies;
    } cases[] = {
        {oper("low", 700), "delexempt #warez-ok", {}},   // below level 800: refused by the framework
        {boss, "delexempt #WAREZ-OK", {"Removed #WAREZ-OK from the exemption list."}},
        {boss, "delexempt #warez-ok", {"#warez-ok is not on the exempt list."}},
        {boss, "delexempt", {}},   // too few words
    };
    for (const C& c2 : cases)
        expect_answer(c2.who, c2.text, c2.replies);
    // The exemption list is now empty, while the bad word remains.
    EXPECT_EQ(replies(boss, "stats bad"), (strings{"Bad words: warez", "Exempted channels: "}));
    EXPECT_FALSE(ruvuzo_channel_is_bad(c));
    // The bot did not join, so the channel was not closed after the exemption went away.
    EXPECT_EQ(find_member(c, os_bot), nullptr);
}

// WARN, UNWARN and STATS WARN (the notices to operators go through the
// announcement service: see the end-to-end test).
TEST_F(OsCommands, ChannelActivityWarnings)
{
    channel_with("#live", {{add_user("ann"), 0}});
    irc_user* low = oper("low", 700);
    struct C {
        irc_user* who;
        const char* text;
        strings replies;
    } cases[] = {
        {boss, "warn #live drug deals", {"Added channel activity warning for #live (drug deals)"}},
        {boss, "warn #later", {"Added channel activity warning for #later (No reason)"}},
        {boss, "warn #LIVE again", {"Channel activity warning for #LIVE already exists."}},
        {boss, "warn live x", {"You must specify a channel for warn."}},
        {low, "warn #low x", {}},
        {boss, "unwarn #nowhere", {"Channel activity warning for #nowhere does not exist."}},
        {boss, "unwarn", {"You must specify a channel for unwarn."}},
        {low, "unwarn #live", {}},
    };
    for (const C& c : cases)
        expect_answer(c.who, c.text, c.replies);
    // The list is ordered by name: #later before #live.
    EXPECT_EQ(replies(boss, "stats warn"), (strings{"Channel activity warnings:", "#later (No reason)",
                                                    "#live (drug deals)", "End of activity warning list."}));

    // UNWARN also matches names regardless of case, and echoes the name as given.
    EXPECT_EQ(replies(boss, "unwarn #Live"), strings{"Removed channel activity warning for #Live"});
    EXPECT_EQ(replies(boss, "stats warn"),
              (strings{"Channel activity warnings:", "#later (No reason)", "End of activity warning list."}));
}

// RAW sends the line whether or not it parsed, DUMP only what parsed (a
// parsed line and the network state following it: see the end-to-end
// test). SETTIME and REOPEN answer and send nothing. Each asks for its
// level.
TEST_F(OsCommands, RawDumpSettimeAndReopen)
{
    // A level-900 operator: enough for REOPEN, but too low for RAW, DUMP and SETTIME, as the cases
    // show.
    irc_user* high = oper("high", 900);
    struct C {
        irc_user* who;
        const char* text;
        strings replies;
        strings lines;
    } cases[] = {
        // RAW sends what the parser does not know; DUMP refuses it.
        {boss, "raw :irc.test WALLOPS :hello there", {"Raw line sent."}, {":irc.test WALLOPS :hello there"}},
        {boss, "dump :irc.test WALLOPS :hello", {"Error parsing raw line (not dumping to uplink)."}, {}},
        {boss, "dump :irc.test SQUIT", {"Error parsing raw line (not dumping to uplink)."}, {}},
        {high, "raw :irc.test WALLOPS :x", {}, {}},
        {high, "dump :irc.test WALLOPS :x", {}, {}},
        {boss, "settime", {"Set time for servers named like *."}, {}},
        {boss, "settime *.test now", {"Set time for servers named like *.test."}, {}},
        {high, "settime", {}, {}},   // 901, not 900
        {high, "reopen", {"Closed and reopened all log files."}, {}},
        {oper("mid", 899), "reopen", {}, {}},
    };
    for (const C& c : cases)
        expect_answer(c.who, c.text, c.replies, c.lines);

    // A line longer than a protocol line is cut to one, never sent longer.
    std::string text = ":irc.test WALLOPS :" + std::string(600, 't');
    // The text is 19 characters of prefix plus 600, far over one protocol line.
    auto r = ask(boss, "raw " + text);
    EXPECT_EQ(r.replies, strings{"Raw line sent."});
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_LE(r.lines[0].size(), 509u);
    // The line sent is a prefix of the given text, cut to at most 509 characters.
    EXPECT_TRUE(text.starts_with(r.lines[0]));
}

// What the channel service asks before registering or moving to a name:
// bad words, exemptions, a G-line of exactly the name, and the mark of an
// existing channel.
TEST_F(OsCommands, IllegalChannelNamesForTheChannelService)
{
    replies(boss, "addbad warez");
    replies(boss, "addexempt #warez-ok");
    // A G-line on the channel name itself, lasting 600 seconds.
    add_gline("boss", "#glined", 600, "r", current_time, true);
    irc_channel* marked = channel_create_or_merge("#marked", 1000, "", "");
    marked->flags |= OS_CHANNEL_BAD;   // marked before its name stopped being bad
    struct row {
        const char* name;
        bool illegal;
    } rows[] = {{"#free-WAREZ", true}, {"#warez-ok", false}, {"#fine", false},
                {"#GLINED", true},     {"#glined2", false},  {"#marked", true}};
    for (const auto& r : rows)
        EXPECT_EQ(channel_name_is_illegal(r.name), r.illegal) << r.name;
}

TEST_F(OsCommands, KillAlertSparesOperators)
{
    // The alert kills any new user whose nick matches *bot*.
    EXPECT_EQ(replies(boss, "addalert bots kill nick *bot*"), strings{"Added alert named bots."});
    EXPECT_EQ(replies(boss, "addalert x frob nick *"), strings{"Unknown alert reaction frob."});
    irc_user* lowboss = oper("lowboss", 800);
    // A level-800 caller cannot add an alert.
    EXPECT_NE(replies(lowboss, "addalert y kill nick *y*"), strings{"Added alert named y."});

    emit_capture cap;
    // spambot1 is killed as it connects, so add_user returns nullptr. The KILL names the alert,
    // bots.
    EXPECT_EQ(add_user("spambot1"), nullptr);
    EXPECT_EQ(cap.take(), strings{":RuVuzo KILL spambot1 :services.test!RuVuzo (bots)"});
    // A user connecting with +o is spared, even though the nick matches.
    EXPECT_NE(add_user("operbot", "+o"), nullptr);
    irc_user* plain = add_user("plain");
    // Changing to a matching nick triggers the same kill.
    change_nick(plain, "newbot", false);
    EXPECT_EQ(find_user("newbot"), nullptr);
    // Each name given to DELALERT gets its own answer, in order.
    EXPECT_EQ(replies(boss, "delalert bots nosuch"),
              (strings{"Removed alert named bots.", "No alert named nosuch could be found."}));
}

TEST_F(OsCommands, LevelExpansion)
{
    // Expansion replies come from the operator bot while this is set.
    reply_source_bot = os_bot;
    expansion_result out;
    // "level gline" expands to 600. The G-line test above also uses 600, as a G-line duration.
    ruvuzo_expand("level gline", out);
    EXPECT_EQ(out.text, "600");
    // A missing or unknown command name, trailing text, or a shortened keyword all expand to empty
    // text.
    for (const char* name : {"level", "level ", "levelx", "level nosuch", "lev"}) {
        ruvuzo_expand(name, out);
        EXPECT_EQ(out.text, "") << name;
    }
    // Resets the reply source so later tests do not inherit it.
    reply_source_bot = nullptr;
}

} // namespace

namespace {

// A restart whose program cannot be executed ends the process with status
// 1 and a fatal log line; it never returns.
void restart_missing_program()
{
    // Points the restart at a program path that does not exist, with the arguments it would pass.
    saved_program_path = "/nonexistent/vorn";
    saved_argv = {"vorn", "-f"};
    ruvuzo_restart_process();
}

TEST(OsRestart, UnexecutableProgramExitsWithStatusOne)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary, not a
    // forked one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with status 1, and its error output must contain the fatal line naming
    // the path.
    EXPECT_EXIT(restart_missing_program(), ::testing::ExitedWithCode(1),
                "Unable to restart: cannot execute /nonexistent/vorn");
}

} // namespace
