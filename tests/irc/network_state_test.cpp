/*
 * Drives the network state through net_fixture's small three-server network. It checks both the
 * tables (users, servers, channels, membership, ids) and the protocol lines captured by cap. Tests
 * register hooks and watch their calls and order, usually through static variables reset at the
 * start, because the hook lambdas capture nothing. Removed users and channels stay readable on a
 * pending list until free_pending_users, which several tests use to inspect records after removal.
 * Timestamps are judged against current_time, which the fixture sets to 1000 and tests move by
 * hand.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/config.h"
#include "irc/channel_modes.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "net_fixture.h"

namespace {

using lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Users and nick collisions

enum holder_kind { REMOTE_USER, OUR_BOT, OUR_USER };

// One nick collision: who holds the nick, both timestamps, whether the newcomer ends up added, the
// holder's timestamp afterwards and the lines sent.
struct collision_case {
    const char* name;
    holder_kind holder;
    std::time_t holder_ts;
    std::time_t newcomer_ts;
    bool newcomer_added;
    std::time_t holder_ts_after;   // when the holder survives
    lines sent;
};

class CollisionTest : public net_fixture, public ::testing::WithParamInterface<collision_case> {};

TEST_P(CollisionTest, OlderNickWins)
{
    const collision_case& c = GetParam();
    // The holder is a service bot, a non-bot user of ours or a remote user, always named ChanServ.
    // The newcomer "chanserv" differs only in case, which still collides.
    irc_user* holder = c.holder == OUR_BOT    ? bot("ChanServ", c.holder_ts)
                       : c.holder == OUR_USER ? AddUser(services_server, "ChanServ", "cs", "services.example.net", "+i",
                                                        "Ours", c.holder_ts, ip_address{}, {})
                                              : remote("ChanServ", c.holder_ts);
    ASSERT_NE(holder, nullptr);
    cap.take();
    irc_user* newcomer = remote("chanserv", c.newcomer_ts);
    EXPECT_EQ(newcomer != nullptr, c.newcomer_added);
    EXPECT_EQ(cap.take(), c.sent);
    irc_user* found = find_user("CHANSERV");
    ASSERT_NE(found, nullptr);
    if (c.newcomer_added) {
        EXPECT_EQ(found, newcomer);
        EXPECT_TRUE(holder->is_dead);   // still readable until the line is done
        EXPECT_EQ(found->nick(), "chanserv");
    } else {
        EXPECT_EQ(found, holder);
        EXPECT_EQ(holder->timestamp, c.holder_ts_after);
    }
    // Exactly one user is left in the table whichever side won, even though the loser may still be
    // readable.
    EXPECT_EQ(user_dict.size(), 1u);
}

// A bot that would lose takes a timestamp one below the newcomer's and keeps the nick: newcomer 50
// gives 49, and newcomer 100 gives 99. The bot then sends its NICK line again with that timestamp.
INSTANTIATE_TEST_SUITE_P(
    Rows, CollisionTest,
    ::testing::Values(
        // Between two users of the network the hub has already given the
        // nick to the older one: the loser goes silently (a KILL by nick
        // would hit the winner).
        collision_case{"NewcomerOlder", REMOTE_USER, 500, 400, true, 0, {}},
        collision_case{"NewcomerNewer", REMOTE_USER, 500, 600, false, 500, {}},
        collision_case{"EqualTimestamps", REMOTE_USER, 500, 500, false, 500, {}},
        // A user of ours that loses is announced as leaving.
        collision_case{"OurUserLoses", OUR_USER, 500, 400, true, 0,
                       {":ChanServ QUIT :Overruled by older nick"}},
        collision_case{"BotHolderLowersItsTimestamp", OUR_BOT, 100, 50, false, 49,
                       {"NICK ChanServ 1 49 +oikr ChanServ services.example.net services.example.net 0 0 :Bot"}},
        // A newer newcomer has already lost on the hub: nothing to send.
        collision_case{"BotHolderKeepsItsOlderTimestamp", OUR_BOT, 100, 500, false, 100, {}},
        collision_case{"BotHolderEqualTimestamp", OUR_BOT, 100, 100, false, 99,
                       {"NICK ChanServ 1 99 +oikr ChanServ services.example.net services.example.net 0 0 :Bot"}}),
    [](const auto& info) { return std::string(info.param.name); });

// No server, a nick starting with a digit and an empty nick are each refused, leaving the users
// table empty.
TEST_F(net_fixture, RefusesUsersWithoutServerOrWithBadNick)
{
    EXPECT_EQ(AddUser(nullptr, "Alice", "a", "h", "", "d", 1, ip_address{}, {}), nullptr);
    EXPECT_EQ(AddUser(leaf, "1bad", "a", "h", "", "d", 1, ip_address{}, {}), nullptr);
    EXPECT_EQ(AddUser(leaf, "", "a", "h", "", "d", 1, ip_address{}, {}), nullptr);
    EXPECT_EQ(user_dict.size(), 0u);
}

TEST_F(net_fixture, CutsUserTextsAndIntroducesLocalUsers)
{
    std::string host(100, 'h');
    ip_address addr{};
    // Twelve zero bytes followed by 10.1.2.3. The NICK line carries the address as one number:
    // 10·2^24 + 1·2^16 + 2·256 + 3 = 167838211.
    addr.bytes[12] = 10;
    addr.bytes[13] = 1;
    addr.bytes[14] = 2;
    addr.bytes[15] = 3;
    irc_user* u = AddUser(services_server, "Clone", "averyverylongident", host, "+iw", std::string(80, 'd'), 77, addr,
                          {});
    ASSERT_NE(u, nullptr);
    // Texts are cut rather than refused: ident to 10, host to 63 and description to 50 bytes. The
    // NICK line carries the cut forms.
    EXPECT_EQ(u->ident(), "averyveryl");
    EXPECT_EQ(u->host().size(), 63u);
    EXPECT_EQ(u->description().size(), 50u);
    EXPECT_EQ(cap.take(), lines{"NICK Clone 1 77 +iw averyveryl " + std::string(63, 'h') +
                                " services.example.net 0 167838211 :" + std::string(50, 'd')});
    EXPECT_EQ(services_server->user_count, 1u);
    // The high-water mark and its time (current_time, 1000) count a user of ours too.
    EXPECT_EQ(max_users_seen, 1u);
    EXPECT_EQ(max_users_time, 1000);
}

// invisible_count and oper_list move only when a mode really flips. "+i" on an invisible user,
// "-i" on a visible one and a repeated "+o" change nothing, and the oper hook runs once.
TEST_F(net_fixture, UserModeCountsChangeOnlyOnTransitions)
{
    int oper_calls = 0;
    register_oper_hook([](irc_user*, void* n) { ++*static_cast<int*>(n); }, &oper_calls);
    irc_user* a = remote("Alice", 10, "+i");
    irc_user* b = remote("Bob", 10, "");
    EXPECT_EQ(invisible_count, 1u);
    apply_user_modes(a, "+i");
    apply_user_modes(b, "-i");
    EXPECT_EQ(invisible_count, 1u);
    apply_user_modes(a, "+oo");
    apply_user_modes(a, "+o");
    EXPECT_EQ(oper_list.size(), 1u);
    EXPECT_EQ(oper_calls, 1);
    apply_user_modes(a, "-o-o-i");
    EXPECT_TRUE(oper_list.empty());
    EXPECT_EQ(invisible_count, 0u);
    apply_user_modes(a, "-i");
    EXPECT_EQ(invisible_count, 0u);
    bot("Global");   // +o on the services server: no oper hook
    EXPECT_EQ(oper_calls, 1);
    EXPECT_EQ(oper_list.size(), 1u);
    // Unknown letters are ignored: of "+xyzr" only the registered flag lands in b's modes, which
    // started empty.
    apply_user_modes(b, "+xyzr");
    EXPECT_EQ(b->modes, UMODE_REGISTERED);
}

TEST_F(net_fixture, AccountStampHandlerAndStampLine)
{
    static std::string seen;
    seen.clear();
    on_account_stamp([](irc_user* u, std::string_view stamp) { seen = std::string(u->nick()) + "=" + std::string(stamp); });
    irc_user* u = AddUser(leaf, "Alice", "a", "h", "+r", "d", 42, ip_address{}, "AAAABA");
    ASSERT_NE(u, nullptr);
    // The account-stamp handler runs while the user is added, with the stamp text given to
    // AddUser.
    EXPECT_EQ(seen, "Alice=AAAABA");
    set_account_bot_nick("NickServ");
    stamp_account(u, "AAAABA");
    set_account_bot_nick("");
    // The line comes from the account bot and carries the user's timestamp 42. Its 64 matches
    // base64_decode_number("AAAABA", 6): B (1) in the 64s place.
    EXPECT_EQ(cap.take(), lines{":NickServ SVSMODE Alice 42 +rd 64"});
    EXPECT_TRUE(u->modes & UMODE_STAMPED);
}

TEST_F(net_fixture, NewUserHookThatKillsStopsTheList)
{
    static int later_calls;
    later_calls = 0;
    // A hook that removes the user returns 1. AddUser then returns nullptr, and the hooks after it
    // do not run for that user.
    on_new_user([](irc_user* u, void*) {
        if (u->nick() == "Spammer") {
            remove_user(u, nullptr, true, "go away");
            return 1;
        }
        return 0;
    });
    on_new_user([](irc_user*, void*) { ++later_calls; return 0; });
    EXPECT_EQ(remote("Spammer"), nullptr);
    EXPECT_EQ(find_user("Spammer"), nullptr);
    EXPECT_EQ(later_calls, 0);
    // A removal with no killer comes from the services server, with the reason in parentheses
    // after its name.
    EXPECT_EQ(cap.take(), lines{":services.example.net KILL Spammer :services.example.net (go away)"});
    // Hooks stay registered, so a later user runs through both.
    EXPECT_NE(remote("Friend"), nullptr);
    EXPECT_EQ(later_calls, 1);
}

// Filled by record_nick_key from the hooks and the test body; globals because the hook lambdas
// capture nothing.
std::vector<hashed_name> nick_keys;
std::vector<std::string> nick_key_texts;

void record_nick_key(const irc_user* u)
{
    nick_keys.push_back(user_nick_key(u));
    nick_key_texts.emplace_back(nick_keys.back().text);
}

// The hash AddUser took is handed to the new-user hooks, and forgotten
// once a hook renames the user.
TEST_F(net_fixture, UserNickKeyStaysTheNicksHashWhenAHookRenamesTheUser)
{
    nick_keys.clear();
    nick_key_texts.clear();
    // The first hook records the key and then renames the user, so the second hook and the test
    // body see the new nick.
    on_new_user([](irc_user* u, void*) {
        record_nick_key(u);
        change_nick(u, "Renamed", true);
        return 0;
    });
    on_new_user([](irc_user* u, void*) {
        record_nick_key(u);
        return 0;
    });
    irc_user* u = remote("Newbie");
    ASSERT_NE(u, nullptr);
    record_nick_key(u);
    EXPECT_EQ(nick_key_texts, (std::vector<std::string>{"Newbie", "Renamed", "Renamed"}));
    // Each key's hash is fold_hash of its own text, so no stale "Newbie" hash survives the rename.
    for (std::size_t i = 0; i < nick_keys.size(); ++i)
        EXPECT_EQ(nick_keys[i].hash, fold_hash(nick_key_texts[i])) << nick_key_texts[i];
}

// ---------------------------------------------------------------------------
// Removal, pending list, hook order

TEST_F(net_fixture, QuitRunsPartHooksLastJoinedFirstThenRemovedHooksInReverse)
{
    // Static so the capture-free hook lambdas can reach it, and cleared because statics outlive
    // the test.
    static std::vector<std::string> events;
    events.clear();
    on_part([](chan_member* m, std::string_view, void*) { events.push_back("part " + m->channel->name); });
    on_user_removed([](irc_user*, irc_user*, std::string_view why, void*) { events.push_back("A " + std::string(why)); });
    on_user_removed([](irc_user*, irc_user*, std::string_view why, void*) { events.push_back("B " + std::string(why)); });
    irc_user* u = remote("Alice");
    for (const char* name : {"#one", "#two", "#three"})
        add_member(u, channel_create_or_merge(name, 10, "+nt", {}));
    remove_user(u, nullptr, false, "Quit: bye");
    // Part hooks run for the channels from the last joined to the first. Then the user-removed
    // hooks run in reverse order of registration, B before A. The emptied, unlocked channels are
    // deleted, and a remote quit sends no line.
    EXPECT_EQ(events, (std::vector<std::string>{"part #three", "part #two", "part #one", "B Quit: bye", "A Quit: bye"}));
    EXPECT_TRUE(channel_dict.empty());
    EXPECT_TRUE(cap.take().empty());
}

TEST_F(net_fixture, RemovalAnnouncementLines)
{
    irc_user* killer = bot("RuVuzo");
    irc_user* clone = AddUser(services_server, "Clone", "c", "h", "+i", "d", 5, ip_address{}, {});
    irc_user* victim = remote("Victim");
    cap.take();
    remove_user(victim, killer, true, "flooding");
    remove_user(clone, nullptr, true, "reserved nick released");
    // A bot's KILL gives the services server and the bot before the reason. A user of ours removed
    // without a killer leaves with a QUIT carrying the reason.
    EXPECT_EQ(cap.take(), (lines{":RuVuzo KILL Victim :services.example.net!RuVuzo (flooding)",
                                 ":Clone QUIT :reserved nick released"}));
    // Clone was counted on the services server and Victim on the leaf.
    EXPECT_EQ(services_server->user_count, 1u);
    EXPECT_EQ(leaf->user_count, 0u);
    EXPECT_EQ(invisible_count, 1u);   // the bot's
}

// Removed users stay on the pending list, readable but no longer findable, until
// free_pending_users empties both the list and the users table.
TEST_F(net_fixture, PendingUsersStayReadableUntilFreed)
{
    irc_user* a = remote("Alice");
    irc_user* b = remote("Bob");
    remove_user(a, nullptr, false, "x");
    // A line that fails does not free the list: the next removal joins it.
    remove_user(b, nullptr, false, "y");
    remove_user(b, nullptr, false, "again");   // a second removal is ignored
    EXPECT_EQ(pending_users_count(), 2u);
    EXPECT_TRUE(a->is_dead);
    EXPECT_EQ(a->nick(), "Alice");
    EXPECT_EQ(b->host(), "host.example.com");
    EXPECT_EQ(find_user("Alice"), nullptr);
    free_pending_users();
    EXPECT_EQ(pending_users_count(), 0u);
    EXPECT_TRUE(user_dict.empty());
}

TEST_F(net_fixture, ServerDelinkingCascade)
{
    static std::vector<std::string> removed;
    removed.clear();
    on_user_removed([](irc_user* u, irc_user*, std::string_view why, void*) {
        removed.push_back(std::string(u->nick()) + ":" + std::string(why));
    });
    irc_server* deep = add_server(leaf, "deep.example.net", 3, 0, 1, "Deep");
    remote("OnLeaf");
    AddUser(deep, "OnDeep", "d", "h", "", "d", 5, ip_address{}, {});
    AddUser(hub, "OnHub", "d", "h", "", "d", 5, ip_address{}, {});
    bot("ChanServ");
    irc_server* jupe = add_server(services_server, "jupe.example.net", 1, 0, 1, "Juped");
    cap.take();

    // Only a server whose uplink is the services server gets a SQUIT from us.
    delete_server(jupe, true, "unjuped");
    EXPECT_EQ(cap.take(), lines{":services.example.net SQUIT jupe.example.net 0 :unjuped"});

    delete_server(leaf, true, "split");   // not behind the services server: no SQUIT
    EXPECT_TRUE(cap.take().empty());
    // Users behind a deleted server go with it, the deeper server's first, with "server delinking"
    // as the reason.
    EXPECT_EQ(removed, (std::vector<std::string>{"OnDeep:server delinking", "OnLeaf:server delinking"}));
    EXPECT_EQ(find_server("deep.example.net"), nullptr);
    EXPECT_EQ(find_server("leaf.example.net"), nullptr);
    EXPECT_TRUE(hub->children.empty());

    delete_server(hub, true, "uplink lost");   // the uplink itself: no SQUIT either
    EXPECT_TRUE(cap.take().empty());
    EXPECT_EQ(services_server->uplink, nullptr);
    EXPECT_TRUE(services_server->children.empty());
    EXPECT_EQ(server_dict.size(), 1u);
    EXPECT_EQ(user_dict.size(), 1u);   // the bot stays
    EXPECT_NE(find_user("ChanServ"), nullptr);
    // The leaf record is gone; clearing the pointer keeps later code in this test from reaching
    // it.
    leaf = nullptr;
}

TEST_F(net_fixture, DuplicateServerNameIsRefused)
{
    // Server names compare case-insensitively, so "LEAF.example.net" is refused as a duplicate.
    EXPECT_EQ(add_server(hub, "LEAF.example.net", 2, 0, 1, "again"), nullptr);
    EXPECT_EQ(find_server("leaf.example.net"), leaf);
}

// A name longer than 64 characters is stored cut, and found by the name the
// network uses for it (uncut) as well as by the stored one.
TEST_F(net_fixture, LongServerNamesAreFoundByTheirFullName)
{
    // 82 bytes, longer than the stored limit, so any name sharing the stored first bytes collides
    // with it.
    std::string full = std::string(70, 'x') + ".example.net";
    irc_server* s = add_server(hub, full, 2, 0, 1, "Long");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name.size(), SERVER_NAME_LEN);
    EXPECT_EQ(find_server(full), s);
    EXPECT_EQ(find_server(full.substr(0, SERVER_NAME_LEN)), s);
    // A name shorter than the stored one does not match it.
    EXPECT_EQ(find_server(full.substr(0, SERVER_NAME_LEN - 1)), nullptr);
    EXPECT_NE(AddUser(find_server(full), "Far", "f", "h", "", "d", 5, ip_address{}, {}), nullptr);
    EXPECT_EQ(add_server(hub, full + "-other", 2, 0, 1, "Same once cut"), nullptr);
}

// Lookups of the same names again and again (as a burst's NICK lines make)
// stay exact: names of every length, names that differ only in their
// middle or their case, more names than are remembered, and a name whose
// server left and came back.
TEST_F(net_fixture, RepeatedServerLookupsStayExact)
{
    // Sixteen names: short ones, a pair differing only in the middle, and a run of near-identical
    // short names.
    const std::vector<std::string> names = {
        "a.b", "b.a", "leaf1.test", "leaf2.test", "x.example.org",
        "long-name-one.middle-AAAA.example.net", "long-name-one.middle-BBBB.example.net",
        "s1.n", "s2.n", "s3.n", "s4.n", "s5.n", "s6.n", "s7.n", "s8.n", "s9.n"};
    std::vector<irc_server*> added;
    for (const std::string& name : names) {
        added.push_back(add_server(hub, name, 2, 0, 1, "Bench"));
        ASSERT_NE(added.back(), nullptr) << name;
    }
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(find_server(names[i]), added[i]) << names[i];
            std::string upper = names[i];
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(find_server(upper), added[i]) << upper;
        }
    EXPECT_EQ(find_server("long-name-one.middle-CCCC.example.net"), nullptr);
    EXPECT_EQ(find_server("leaf3.test"), nullptr);

    // After a server leaves and a new one takes its name, lookups must return the new record.
    EXPECT_EQ(find_server("leaf1.test"), added[2]);
    delete_server(added[2], false, "split");
    EXPECT_EQ(find_server("leaf1.test"), nullptr);
    EXPECT_EQ(find_server("leaf2.test"), added[3]);
    irc_server* again = add_server(hub, "leaf1.test", 2, 0, 1, "Back");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(find_server("leaf1.test"), again);
}

// A chain of servers each behind the last: deleting its head must not
// recurse once per server.
TEST_F(net_fixture, DeletingALongChainOfServers)
{
    // Two hundred thousand servers, each behind the last, starting from the leaf.
    constexpr int length = 200'000;
    irc_server* behind = leaf;
    for (int i = 0; i < length; ++i) {
        behind = add_server(behind, "s" + std::to_string(i) + ".example.net", i + 3, 0, 1, "Chain");
        ASSERT_NE(behind, nullptr);
    }
    AddUser(behind, "AtTheEnd", "e", "h", "", "d", 5, ip_address{}, {});
    delete_server(leaf, false, "split");
    leaf = nullptr;
    // Only the services server and the hub remain, and sanity_check returning nullopt shows the
    // table still consistent.
    EXPECT_EQ(server_dict.size(), 2u);
    EXPECT_EQ(find_user("AtTheEnd"), nullptr);
    EXPECT_TRUE(hub->children.empty());
    EXPECT_EQ(server_dict.sanity_check(), std::nullopt);
}

TEST_F(net_fixture, BurstFlags)
{
    static int new_servers;
    new_servers = 0;
    on_new_server([](irc_server*, void*) { ++new_servers; });
    // network_burst_begin marks the hub as bursting, and every server, the services server
    // included, counts as in burst. Servers added meanwhile burst too and run no new-server hook.
    network_burst_begin();
    EXPECT_TRUE(hub->bursting);
    EXPECT_TRUE(server_in_burst(services_server));
    EXPECT_TRUE(server_in_burst(leaf));
    irc_server* during = add_server(leaf, "during.example.net", 3, 0, 1, "During");
    EXPECT_TRUE(during->bursting);
    EXPECT_EQ(new_servers, 0);
    static std::vector<std::string> ended;
    ended.clear();
    on_burst_end([](irc_server* s, void*) { ended.push_back(s->name); });
    network_burst_end();
    EXPECT_FALSE(server_in_burst(during));
    EXPECT_FALSE(server_in_burst(services_server));
    // The burst-end hook runs once, for the hub.
    EXPECT_EQ(ended, std::vector<std::string>{hub->name});

    // A server linking later (a split healing) bursts from its SERVER line
    // until its end of burst, which also ends the servers behind it; the
    // new-server hooks run for it.
    irc_server* after = add_server(leaf, "after.example.net", 3, 0, 1, "After");
    irc_server* behind = add_server(after, "behind.example.net", 4, 0, 1, "Behind");
    EXPECT_TRUE(server_in_burst(after));
    EXPECT_TRUE(server_in_burst(behind));
    EXPECT_FALSE(server_in_burst(leaf));
    EXPECT_FALSE(server_in_burst(services_server));
    // Both late servers ran the new-server hook, which servers added during the network burst did
    // not.
    EXPECT_EQ(new_servers, 2);
    server_burst_ended(after);
    EXPECT_FALSE(server_in_burst(after));
    EXPECT_FALSE(server_in_burst(behind));
    EXPECT_EQ(ended, (std::vector<std::string>{hub->name, "after.example.net"}));

    // No end of burst seen: over after REMOTE_BURST_LIMIT seconds.
    irc_server* quiet = add_server(leaf, "quiet.example.net", 3, 0, 1, "Quiet");
    // REMOTE_BURST_LIMIT - 1 seconds after quiet was added it still bursts; one more second ends
    // its burst.
    current_time += REMOTE_BURST_LIMIT - 1;
    EXPECT_TRUE(server_in_burst(quiet));
    current_time += 1;
    EXPECT_FALSE(server_in_burst(quiet));

    // Marking the leaf as bursting puts the servers behind it in burst, but not the hub above it.
    server_set_bursting(leaf, true);
    EXPECT_TRUE(server_in_burst(after));
    EXPECT_FALSE(server_in_burst(hub));
}

// ---------------------------------------------------------------------------
// Nick changes

TEST_F(net_fixture, NickChanges)
{
    static std::vector<std::string> seen;
    seen.clear();
    on_nick_change([](irc_user* u, std::string_view old, void*) {
        seen.push_back(std::string(old) + ">" + std::string(u->nick()) + "@" + std::to_string(u->timestamp));
    });
    // Nicks are stored cut to 30 bytes. long_nick is 30 bytes, so long_nick + "A" is stored as
    // long_nick, and a change to long_nick + "B" is no change at all and runs no hook.
    std::string long_nick = "N" + std::string(29, 'x');
    irc_user* a = remote(long_nick + "A", 10, "+r");
    irc_user* b = remote("Bob", 10);

    change_nick(a, long_nick + "B", false);   // differs only after 30 characters
    EXPECT_EQ(a->nick(), long_nick + "A");
    EXPECT_TRUE(seen.empty());

    change_nick(a, "Alice", false, 1234);     // remote: the line's timestamp, "r" dropped
    EXPECT_EQ(find_user("alice"), a);
    EXPECT_EQ(find_user(long_nick + "A"), nullptr);
    EXPECT_EQ(a->timestamp, 1234);
    EXPECT_FALSE(a->modes & UMODE_REGISTERED);

    change_nick(a, "ALICE", false);           // case only: renamed, clock time
    EXPECT_EQ(a->nick(), "ALICE");
    EXPECT_EQ(a->timestamp, 1000);

    change_nick(a, "bob", false);             // held by another user: refused
    EXPECT_EQ(find_user("bob"), b);
    EXPECT_EQ(find_user("alice"), a);
    EXPECT_EQ(a->nick(), "ALICE");
    EXPECT_EQ(user_dict.sanity_check(), std::nullopt);

    EXPECT_EQ(seen, (std::vector<std::string>{long_nick + "A>Alice@1234", "Alice>ALICE@1000"}));
    EXPECT_TRUE(cap.take().empty());          // remote changes are not announced

    irc_user* c = bot("ChanServ");
    cap.take();
    // For a user of ours the change is announced with current_time. With true as the third
    // argument the nick changes without a line, as CS2 shows.
    change_nick(c, "CS", false);
    change_nick(c, "CS2", true);
    EXPECT_EQ(cap.take(), lines{":ChanServ NICK CS :1000"});
    EXPECT_TRUE(c->modes & UMODE_REGISTERED);  // local users keep "r"
}

// Every change of a user's texts re-keys the users table: the user stays
// found under its (new) nick, never under the old one.
TEST_F(net_fixture, TextChangesKeepTheUserFoundUnderItsNick)
{
    irc_user* cs = bot("ChanServ");
    irc_user* joe = remote("Joe");
    cap.take();
    struct row {
        const char* nick;
        const char* host;
        bool changed;
        const char* found_as;
    };
    // The rows apply to the same bot in order, each starting from the state the row before left.
    // The refused rows (a nick held by Joe, a nick starting with a digit) change neither nick nor
    // host. Lookup folds case, so "CS" finds the bot renamed "cs".
    const row rows[] = {
        {"ChanServ", "bots.example.net", true, "chanserv"},   // the host only, as a stored bot does
        {"CS", "bots.example.net", true, "cs"},               // a rename
        {"cs", "other.example.net", true, "CS"},              // the case only
        {"joe", "taken.example.net", false, "cs"},            // held by another user
        {"1bad", "bad.example.net", false, "cs"},             // not a nick
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.nick);
        std::string old_host(cs->host());
        EXPECT_EQ(set_user_texts(cs, r.nick, cs->ident(), r.host, cs->description(), cs->fake_host()), r.changed);
        EXPECT_EQ(cs->host(), r.changed ? std::string(r.host) : old_host);
        EXPECT_EQ(find_user(r.found_as), cs);
        EXPECT_EQ(find_user("Joe"), joe);
        EXPECT_EQ(user_dict.size(), 2u);
        EXPECT_EQ(user_dict.sanity_check(), std::nullopt);
    }
    // Only nick and host changed: the old nick no longer finds the bot, and its ident is still
    // ChanServ.
    EXPECT_EQ(find_user("ChanServ"), nullptr);
    EXPECT_EQ(cs->ident(), "ChanServ");
    EXPECT_TRUE(cap.take().empty());
}

// A user's id lives in its record, behind its texts: changing the texts
// (in place, into a block of their own, back) must leave it alone.
TEST_F(net_fixture, UserIdsSurviveTextChangesAndAreFreedOnRemoval)
{
    // The id is AddUser's last argument. b's 30-byte nick, 10-byte ident, 63-byte host and 50-byte
    // description are the longest texts kept.
    const std::string long_host(63, 'h'), long_desc(50, 'd');
    irc_user* a = AddUser(leaf, "Alice", "~a", "a.example.com", "+i", "A", 1000, ip_address{}, {}, "1L0AAAAAA");
    irc_user* b = AddUser(leaf, std::string(30, 'B'), std::string(10, 'b'), long_host, "", long_desc, 1000,
                          ip_address{}, {}, "1L0AAAAAB");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(user_uid(a), "1L0AAAAAA");
    EXPECT_EQ(user_uid(b), "1L0AAAAAB");
    EXPECT_EQ(b->host(), long_host);
    EXPECT_EQ(b->description(), long_desc);

    set_fake_host(a, long_host, false);   // the texts outgrow the room
    EXPECT_TRUE(set_user_texts(a, "Alicia", "~a", "a.example.com", "A", {}));   // and fit again
    set_fake_host(b, "b.example.net", false);
    for (irc_user* u : {a, b}) {
        std::string id = user_uid(u);
        EXPECT_EQ(find_user_by_uid(id), u) << id;
    }
    EXPECT_EQ(user_uid(a), "1L0AAAAAA");
    EXPECT_EQ(a->nick(), "Alicia");
    EXPECT_EQ(b->fake_host(), "b.example.net");

    // A taken id leaves the newcomer without one; a removal frees it.
    irc_user* c = AddUser(leaf, "Carol", "~c", "c.example.com", "", "C", 1000, ip_address{}, {}, "1L0AAAAAA");
    ASSERT_TRUE(c);
    // An id already in use is not taken over: Carol gets an empty id, and the lookup still gives
    // a.
    EXPECT_EQ(user_uid(c), "");
    EXPECT_EQ(find_user_by_uid("1L0AAAAAA"), a);
    remove_user(a, nullptr, false, "bye");
    EXPECT_EQ(find_user_by_uid("1L0AAAAAA"), nullptr);
    EXPECT_TRUE(set_user_uid(c, "1L0AAAAAA"));
    EXPECT_EQ(user_uid(c), "1L0AAAAAA");
    // Records made without room for an id keep theirs aside.
    irc_user* d = remote("Dave");
    EXPECT_TRUE(set_user_uid(d, "1L0AAAAAD"));
    // A second id replaces the first, which then finds nobody.
    EXPECT_TRUE(set_user_uid(d, "1L0AAAAAE"));
    EXPECT_EQ(find_user_by_uid("1L0AAAAAD"), nullptr);
    EXPECT_EQ(find_user_by_uid("1L0AAAAAE"), d);
    EXPECT_EQ(user_uid(d), "1L0AAAAAE");
    remove_user(d, nullptr, false, "bye");
    EXPECT_EQ(find_user_by_uid("1L0AAAAAE"), nullptr);
}

TEST_F(net_fixture, FakeHostKeepsTheUserReachable)
{
    irc_user* a = remote("Alice");
    set_fake_host(a, "staff.example.net", true);
    EXPECT_EQ(a->fake_host(), "staff.example.net");
    EXPECT_EQ(find_user("alice"), a);
    EXPECT_EQ(a->host(), "host.example.com");
    // Fake hosts are cut to 63 bytes like hosts. Neither call sends a line, whatever the last
    // argument.
    set_fake_host(a, std::string(70, 'f'), false);
    EXPECT_EQ(a->fake_host().size(), 63u);
    EXPECT_TRUE(cap.take().empty());
}

// ---------------------------------------------------------------------------
// Channels and membership

TEST_F(net_fixture, FirstMemberIsOppedUnlessChannelIsRegistered)
{
    struct row {
        const char* modes;
        bool opped;
    };
    // Each row reuses the same names, so the users are removed and a surviving registered channel
    // is deleted at the end of the row.
    for (row r : {row{"+nt", true}, row{"+ntr", false}}) {
        irc_channel* c = channel_create_or_merge("#chan", 10, r.modes, {});
        irc_user* a = remote("Alice");
        irc_user* b = remote("Bob");
        chan_member* ma = add_member(a, c);
        chan_member* mb = add_member(b, c);
        // The first member is opped unless the channel is +r; the second never is.
        EXPECT_EQ((ma->modes & MEMBER_OP) != 0, r.opped) << r.modes;
        EXPECT_EQ(mb->modes, 0u);
        EXPECT_EQ(add_member(a, c), ma);   // joining twice gives the same membership
        EXPECT_EQ(find_member(c, b), mb);
        remove_user(a, nullptr, false, "");
        remove_user(b, nullptr, false, "");
        // Once empty, an unregistered channel disappears, while a +r one stays.
        EXPECT_EQ(find_channel("#chan") != nullptr, r.modes == std::string("+ntr")) << r.modes;
        if (irc_channel* left = find_channel("#chan"))
            delete_channel(left);
    }
}

TEST_F(net_fixture, JoinHooksSeeBurstFlagsAndMayRefuse)
{
    static std::vector<int> seen_modes;
    seen_modes.clear();
    // Join hooks see the membership with its modes already set. Returning 1 after kicking makes
    // add_member return nullptr.
    on_join([](chan_member* m, void*) {
        seen_modes.push_back(static_cast<int>(m->modes));
        if (m->user->nick() == "Banned") {
            kick_member(m->user, m->channel, find_user("ChanServ"), "banned");
            return 1;
        }
        return 0;
    });
    irc_channel* c = channel_create_or_merge("#chan", 10, "+nt", {});
    irc_user* cs = bot("ChanServ");
    irc_user* a = remote("Alice");
    cap.take();
    ASSERT_NE(add_member(cs, c), nullptr);              // first member: opped, own SJOIN form
    ASSERT_NE(add_member(a, c, MEMBER_VOICE), nullptr);
    EXPECT_EQ(add_member(remote("Banned"), c), nullptr);
    EXPECT_EQ(seen_modes, (std::vector<int>{MEMBER_OP, MEMBER_VOICE, 0}));
    // The bot's SJOIN carries the channel's modes (given as "+nt", sent as "+tn") and the bot with
    // its op prefix.
    EXPECT_EQ(cap.take(), (lines{":services.example.net SJOIN 10 #chan +tn :@ChanServ",
                                 ":ChanServ KICK #chan Banned :banned"}));
    EXPECT_EQ(c->members.size(), 2u);
    irc_user* cl = AddUser(services_server, "Clone", "c", "h", "", "d", 5, ip_address{}, {});
    cap.take();
    add_member(cl, c);
    // A later member of ours joins with a bare SJOIN from itself.
    EXPECT_EQ(cap.take(), lines{":Clone SJOIN 10 #chan"});
}

TEST_F(net_fixture, PartsKicksAndLocks)
{
    static std::vector<std::string> events;
    events.clear();
    on_kick([](irc_user* k, irc_user* v, irc_channel* c, void*) {
        events.push_back("kick " + std::string(k ? k->nick() : "-") + " " + std::string(v->nick()) + " " + c->name);
    });
    on_part([](chan_member* m, std::string_view why, void*) {
        events.push_back("part " + std::string(m->user->nick()) + " " + std::string(why));
    });
    on_channel_deleted([](irc_channel* c, void*) { events.push_back("deleted " + c->name); });
    irc_channel* c = channel_create_or_merge("#chan", 10, "", {});
    irc_user* cs = bot("ChanServ");
    irc_user* cl = AddUser(services_server, "Clone", "c", "h", "", "d", 5, ip_address{}, {});
    irc_user* a = remote("Alice");
    add_member(cs, c);
    add_member(cl, c);
    add_member(a, c);
    lock_channel(c);
    cap.take();

    kick_member(cs, c, a, "bots stay");                 // service bots are never kicked
    // kick_member takes victim, channel, kicker and reason in that order.
    kick_member(a, c, cs, "out");
    kick_member(a, c, cs, "again");                     // no longer a member
    // Without a kicker the KICK comes from the services server, and Clone, a user of ours, also
    // sends a PART.
    kick_member(cl, c, nullptr, "clone out");
    remove_member(cs, c, "leaving", false);             // empty but locked: kept
    EXPECT_EQ(find_channel("#chan"), c);
    EXPECT_EQ(cap.take(), (lines{":ChanServ KICK #chan Alice :out", ":services.example.net KICK #chan Clone :clone out",
                                 ":Clone PART #chan", ":ChanServ PART #chan :leaving"}));
    lock_channel(c);
    unlock_channel(c);
    EXPECT_EQ(find_channel("#chan"), c);
    unlock_channel(c);                                  // last lock of an empty channel
    EXPECT_EQ(find_channel("#chan"), nullptr);
    // Each kick also runs the part hooks with an empty reason. The channel-deleted hook runs only
    // at the last unlock.
    EXPECT_EQ(events, (std::vector<std::string>{"kick ChanServ Alice #chan", "part Alice ", "kick - Clone #chan",
                                                "part Clone ", "part ChanServ leaving", "deleted #chan"}));
    EXPECT_TRUE(cs->channels.empty());
}

TEST_F(net_fixture, DeletingAChannelWithMembersPartsThemAll)
{
    static int parts;
    parts = 0;
    on_part([](chan_member*, std::string_view, void*) { ++parts; });
    irc_channel* c = channel_create_or_merge("#chan", 10, "", "a!b@c");
    irc_user* a = remote("Alice");
    irc_user* b = remote("Bob");
    add_member(a, c);
    add_member(b, c);
    lock_channel(c);
    // Even when locked, deleting the channel parts each member, running the part hooks and
    // emptying their channel lists.
    delete_channel(c);
    EXPECT_EQ(parts, 2);
    EXPECT_TRUE(a->channels.empty());
    EXPECT_TRUE(b->channels.empty());
    EXPECT_EQ(find_channel("#chan"), nullptr);
}

// Members keep their join order whatever order they leave in, and a
// netsplit takes out exactly the members behind the split.
TEST_F(net_fixture, MembersKeepJoinOrderAcrossRemovals)
{
    irc_channel* c = channel_create_or_merge("#order", 10, "", {});
    std::vector<irc_user*> users;
    for (int i = 0; i < 60; ++i) {
        std::string nick = "U" + std::to_string(i);
        // Odd numbers go on the hub and even ones on the leaf.
        users.push_back(i % 2 ? AddUser(hub, nick, "u", "h", "", "d", 5, ip_address{}, {}) : remote(nick));
        add_member(users.back(), c);
    }
    // Those whose number is a multiple of 3 stay (leaving in a scattered
    // order, enough of them to compact the list).
    for (int i = 0; i < 60; ++i) {
        // 7 and 60 share no factor, so k = i·7 mod 60 visits each number from 0 to 59 once, in a
        // scattered order. The 40 not divisible by 3 leave, and the 20 multiples of 3 stay.
        int k = i * 7 % 60;
        if (k % 3)
            remove_member(users[k], c, {}, false);
    }
    std::vector<irc_user*> expected, seen;
    for (int i = 0; i < 60; i += 3)
        expected.push_back(users[i]);
    for (chan_member* m : c->members)
        seen.push_back(m->user);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(c->members.size(), 20u);
    EXPECT_EQ(c->members.back()->user, users[57]);
    for (irc_user* u : expected)
        EXPECT_NE(find_member(c, u), nullptr);

    delete_server(leaf, false, "split");   // the even numbers were on the leaf
    leaf = nullptr;
    seen.clear();
    for (chan_member* m : c->members)
        seen.push_back(m->user);
    // After the split, only the odd multiples of 3 remain, still in join order.
    EXPECT_EQ(seen, (std::vector<irc_user*>{users[3], users[9], users[15], users[21], users[27], users[33], users[39],
                                            users[45], users[51], users[57]}));
    // A rejoin goes to the end of the list.
    add_member(users[1], c);
    EXPECT_EQ(c->members.back()->user, users[1]);
}

// A part hook may delete the very channel being parted (or another one);
// the operation that ran it notices and leaves the record alone, which
// stays readable until the line is done.
TEST_F(net_fixture, PartHookThatDeletesTheChannel)
{
    static irc_channel* other;
    irc_channel* c = channel_create_or_merge("#doomed", 10, "", {});
    other = channel_create_or_merge("#other", 10, "", {});
    lock_channel(other);
    irc_user* a = remote("Alice");
    irc_user* b = remote("Bob");
    add_member(a, c);
    add_member(b, c);
    // The hook deletes #other once, then the channel being parted, so remove_member finds its
    // channel already deleted when the hook returns.
    on_part([](chan_member* m, std::string_view, void*) {
        if (other) {
            irc_channel* gone = other;
            other = nullptr;
            delete_channel(gone);
        }
        delete_channel(m->channel);
    });
    remove_member(a, c, {}, false);
    EXPECT_EQ(find_channel("#doomed"), nullptr);
    EXPECT_EQ(find_channel("#other"), nullptr);
    EXPECT_TRUE(c->deleting);   // still readable
    EXPECT_TRUE(b->channels.empty());
    // Freeing the pending list frees the deleted channel records too, leaving the channel table
    // empty.
    free_pending_users();
    EXPECT_TRUE(channel_dict.empty());

    // With the pending list closed the records go when the outermost
    // operation returns.
    pending_users_close();
    irc_channel* d = channel_create_or_merge("#closed", 10, "", {});
    add_member(a, d);
    add_member(b, d);
    remove_member(a, d, {}, false);
    EXPECT_EQ(find_channel("#closed"), nullptr);
    EXPECT_TRUE(b->channels.empty());
    pending_users_open();
}

// A join hook may part the user again or delete the channel: the join
// then reports no membership (the caller would write into a freed one).
TEST_F(net_fixture, JoinHookThatPartsOrDeletesReportsNoMembership)
{
    static bool delete_it;
    on_join([](chan_member* m, void*) {
        if (delete_it)
            delete_channel(m->channel);
        else
            remove_member(m->user, m->channel, {}, true);
        return 0;
    });
    irc_channel* c = channel_create_or_merge("#brief", 10, "", {});
    irc_user* a = remote("Alice");
    // The static delete_it chooses the hook's branch for each join.
    delete_it = false;
    EXPECT_EQ(add_member(a, c), nullptr);
    EXPECT_TRUE(a->channels.empty());
    delete_it = true;
    EXPECT_EQ(add_member(a, c), nullptr);
    EXPECT_EQ(find_channel("#brief"), nullptr);
    EXPECT_TRUE(a->channels.empty());
}

TEST_F(net_fixture, Topics)
{
    static std::string previous;
    on_topic([](irc_user*, irc_channel*, std::string_view old, void*) {
        previous = std::string(old);
        return 0;
    });
    irc_channel* c = channel_create_or_merge("#chan", 10, "", {});
    irc_user* a = remote("N" + std::string(40, 'a'));
    chan_member* m = add_member(a, c);
    current_time = 2000;
    set_topic(c, a, "first", false);
    // The setter's name is cut to 30 bytes, like a nick, and the topic time and the member's idle
    // time take current_time.
    EXPECT_EQ(c->topic_setter, "N" + std::string(29, 'a'));
    EXPECT_EQ(c->topic_time, 2000);
    EXPECT_EQ(m->idle_since, 2000);
    set_topic(c, bot("ChanServ"), std::string(300, 't'), true);
    // Topics are cut to 250 bytes, and the announced TOPIC line carries the cut text.
    EXPECT_EQ(c->topic.size(), 250u);
    EXPECT_EQ(previous, "");   // the announced change runs no hooks
    EXPECT_EQ(cap.take().back(), ":ChanServ TOPIC #chan :" + std::string(250, 't'));
    set_topic(c, nullptr, "third", false);
    EXPECT_EQ(previous, std::string(250, 't'));
    // With no setter given, the stored setter stays the previous one.
    EXPECT_EQ(c->topic_setter, "ChanServ");
}

TEST_F(net_fixture, BadChannelNamesAreRefused)
{
    EXPECT_EQ(channel_create_or_merge("chan", 10, "", {}), nullptr);
    EXPECT_EQ(channel_create_or_merge("#a b", 10, "", {}), nullptr);
    EXPECT_TRUE(channel_dict.empty());
}

// ---------------------------------------------------------------------------
// Channel bursts and takeovers

class TakeoverTest : public net_fixture {
protected:
    void SetUp() override
    {
        net_fixture::SetUp();
        // The channel starts at timestamp 1000 with n, t, a limit of 5, the key "secret" and two
        // bans. Its members are the bot and an opped, voiced Alice, and its topic is set at 1500.
        c = channel_create_or_merge("#chan", 1000, "+ntlk 5 secret", "*!*@old.example.net a!b@c");
        cs = bot("ChanServ");
        alice = remote("Alice");
        add_member(cs, c);
        add_member(alice, c, MEMBER_OP | MEMBER_VOICE);
        current_time = 1500;
        set_topic(c, alice, "old topic", false);
        cap.take();
    }
    irc_channel* c = nullptr;
    irc_user* cs = nullptr;
    irc_user* alice = nullptr;
};

TEST_F(TakeoverTest, OlderTimestampTakesTheChannelOver)
{
    static int new_channel_calls;
    new_channel_calls = 0;
    on_new_channel([](irc_channel*, void*) { ++new_channel_calls; });
    // An older timestamp (900 < 1000) resets the channel. The topic is cleared and the bans are
    // replaced by the new list with the setter "<unknown>". The bot sends its old modes and its op
    // back at the new timestamp, and the unknown letter X is dropped.
    EXPECT_EQ(channel_create_or_merge("#CHAN", 900, "+sX", "new!*@*"), c);
    EXPECT_EQ(c->timestamp, 900);
    EXPECT_EQ(c->topic, "");
    EXPECT_EQ(c->topic_setter, "");
    EXPECT_EQ(c->topic_time, 0);
    ASSERT_EQ(c->bans.size(), 1u);
    EXPECT_EQ(c->bans[0].mask, "new!*@*");
    EXPECT_EQ(c->bans[0].setter, "<unknown>");
    EXPECT_EQ(cap.take(), lines{":ChanServ MODE #chan 900 +tnklo secret 5 ChanServ"});
    // The bot's giveback is applied; the new "s" stays; the remote op is gone.
    EXPECT_EQ(c->modes, MODE_SECRET | MODE_NOPRIVMSGS | MODE_TOPICLIMIT | MODE_KEY | MODE_LIMIT);
    EXPECT_EQ(find_member(c, cs)->modes, MEMBER_OP);
    EXPECT_EQ(find_member(c, alice)->modes, 0u);
    EXPECT_EQ(new_channel_calls, 1);
    EXPECT_EQ(c->members.size(), 2u);
}

TEST_F(TakeoverTest, NewerTimestampChangesNothing)
{
    // A newer timestamp (1100) leaves timestamp, topic, bans and modes as they were and sends
    // nothing.
    EXPECT_EQ(channel_create_or_merge("#chan", 1100, "+m", "x!y@z"), c);
    EXPECT_EQ(c->timestamp, 1000);
    EXPECT_EQ(c->topic, "old topic");
    EXPECT_EQ(c->bans.size(), 2u);
    EXPECT_FALSE(c->modes & MODE_MODERATED);
    EXPECT_TRUE(cap.take().empty());
}

TEST_F(TakeoverTest, EqualTimestampMergesModesAndBans)
{
    // Equal timestamps add modes and bans to the existing ones and keep the topic and member
    // status.
    EXPECT_EQ(channel_create_or_merge("#chan", 1000, "+m", "x!y@z a!b@c"), c);
    EXPECT_TRUE(c->modes & MODE_MODERATED);
    EXPECT_TRUE(c->modes & MODE_KEY);
    EXPECT_EQ(c->topic, "old topic");
    EXPECT_EQ(c->bans.size(), 3u);   // the known ban is not doubled
    EXPECT_EQ(find_member(c, alice)->modes, MEMBER_OP | MEMBER_VOICE);
}

TEST_F(TakeoverTest, UnusableModeTextStillKeepsTheMembers)
{
    // "+b" with no argument is unusable as mode text, yet the takeover still happens and the
    // members stay.
    EXPECT_EQ(channel_create_or_merge("#chan", 900, "+b", {}), c);
    EXPECT_EQ(c->timestamp, 900);
    EXPECT_EQ(c->members.size(), 2u);
    EXPECT_EQ(cap.take(), lines{":ChanServ MODE #chan 900 +tnklo secret 5 ChanServ"});
}

TEST_F(net_fixture, ReintroducedBotRejoinsWithItsStatus)
{
    irc_user* cs = bot("ChanServ");
    irc_channel* a = channel_create_or_merge("#a", 10, "", {});
    irc_channel* b = channel_create_or_merge("#b", 20, "", {});
    add_member(remote("Alice"), b);
    add_member(cs, a);
    add_member(cs, b, MEMBER_VOICE);
    cap.take();
    reintroduce_bot(cs);
    // Reintroducing sends the bot's NICK with its own timestamp, then an SJOIN and a MODE
    // restoring its status in each channel. #a, where it is the only member, gets the SJOIN form
    // with modes and the op prefix; #b, joined after Alice, gets a bare SJOIN.
    EXPECT_EQ(cap.take(), (lines{"NICK ChanServ 1 100 +oikr ChanServ services.example.net services.example.net 0 0 :Bot",
                                 ":services.example.net SJOIN 10 #a + :@ChanServ", ":ChanServ MODE #a 10 +o ChanServ",
                                 ":ChanServ SJOIN 20 #b", ":ChanServ MODE #b 20 +v ChanServ"}));
}

}  // namespace

namespace {

TEST(MemberListTest, KeepsOrderAcrossInlineAndHeapStorage)
{
    chan_member m[6];
    member_list list;
    list.push_back(&m[0]);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.back(), &m[0]);
    for (int i = 1; i < 6; ++i)
        list.push_back(&m[i]);
    // erase returns whether the member was present, so a second erase of the same pointer fails.
    EXPECT_TRUE(list.erase(&m[2]));
    EXPECT_FALSE(list.erase(&m[2]));
    std::vector<chan_member*> seen(list.begin(), list.end());
    EXPECT_EQ(seen, (std::vector<chan_member*>{&m[0], &m[1], &m[3], &m[4], &m[5]}));
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(&m[4]);
    EXPECT_TRUE(list.erase(&m[4]));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.erase(&m[4]));

    // A list that went to the heap, emptied one by one, starts over inline.
    for (int i = 0; i < 3; ++i)
        list.push_back(&m[i]);
    // Emptied in a different order from insertion, the list must report empty with begin equal to
    // end, and keep insertion order when refilled.
    for (int i : {1, 0, 2})
        EXPECT_TRUE(list.erase(&m[i]));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.begin(), list.end());
    list.push_back(&m[5]);
    list.push_back(&m[3]);
    EXPECT_EQ(std::vector<chan_member*>(list.begin(), list.end()), (std::vector<chan_member*>{&m[5], &m[3]}));
    EXPECT_EQ(list.front(), &m[5]);
    EXPECT_EQ(list.back(), &m[3]);
}

}  // namespace
