// The "ChanServ" database: a fixture with suspended and older-form
// channels is read, written, and read again to the same registrations; bad
// records are logged and skipped; the older option string converts as its
// table says.
#include "services/chanserv/chanserv_fixture.h"

#include "core/saxdb.h"

namespace chanserv_test {
namespace {

// current_time is 1000000 in the fixture.
const char* const fixture_db = R"(
"note_types" {
    "url" { "setter_access" "1"; "visibility" "all"; "max_length" "100"; };
    "staff" { "ruvuzo_access" "600"; "visibility" "privileged"; };
    "odd" { "visibility" "weird"; };
};
"dnr" {
    "*baduser" { "set" "900000"; "setter" "staff"; "reason" "abuse"; };
    "#warez*" { "setter" "staff"; "reason" "no warez"; };
    "#nosetter" { "reason" "x"; };
};
"channels" {
    "#active" {
        "registered" "500000"; "max" "12"; "topic" "Welcome"; "registrar" "staff";
        "greeting" "hi"; "topic_mask" "Welcome*";
        "options" { "flags" "33"; "givevoice" "peon"; "giveops" "200"; "enfops" "999"; "pubcmd" "0";
                    "setters" "coowner"; "ctcpusers" "0"; "inviteme" "1"; "topicsnarf" "501";
                    "protect" "e"; "toys" "d"; "topicrefresh" "2"; "ctcpreaction" "k"; };
        "modes" "+ntk-s sekrit";
        "users" {
            "alice" { "level" "500"; "seen" "999000"; "info" "the boss"; };
            "bob" { "level" "200"; "seen" "998000"; "flags" "3"; };
            "ghost" { "level" "100"; };
            "carol" { "level" "700"; };
        };
        "bans" {
            "*!*@spam.example" { "set" "990000"; "owner" "alice"; "reason" "spam"; };
            "*!*@timed.example" { "set" "990000"; "expires" "2000000"; "triggered" "995000"; "owner" "alice"; "reason" "later"; };
            "*!*@old.example" { "set" "992800"; "duration" "3600"; "owner" "alice"; "reason" "gone"; };
            "*!*@noreason.example" { "set" "990000"; "owner" "alice"; };
        };
        "notes" { "url" { "setter" "alice"; "note" "http://example.org"; }; "nosuch" { "note" "x"; }; };
        "owner_transfer" "600000";
        "visited" "999500";
    };
    "#held" {
        "registered" "400000"; "registrar" "staff";
        "suspended" { "suspender" "staff"; "reason" "spam"; "issued" "900000"; "expires" "1500000";
                      "previous" { "suspender" "oper"; "reason" "first"; "issued" "800000"; "revoked" "850000"; }; };
        "options" { "flags" "258"; };
        "modes" "+ntsl 50";
        "users" { "bob" { "level" "500"; "seen" "900000"; }; };
    };
    "#legacy" {
        "registrar" "old"; "flags" "AAAAOppop"; "suspender" "oper"; "suspend_reason" "old times";
        "users" { "alice" { "level" "500"; "seen" "1"; }; };
    };
    "#empty" { "registrar" "x"; "users" { }; };
};
)";

// Fixture that loads database text through chanserv_db_read and writes the current state back out
// through chanserv_db_write as text.
class database : public chanserv_env {
protected:
    void SetUp() override
    {
        chanserv_env::SetUp();
        // Only alice, bob and carol exist as accounts, so the fixture's "ghost" entry refers to no
        // account and is dropped.
        make_account("alice");
        make_account("bob");
        make_account("carol");
    }

    void load(const std::string& text)
    {
        auto in = record_stream::open_text(text, "chanserv.db", 7);
        chanserv_db_read(*in);
    }

    std::string write()
    {
        saxdb_context ctx;
        chanserv_db_write(ctx);
        return ctx.text();
    }

    // Every registration gone, and the lists of the accounts with them.
    void clear_all()
    {
        auto& st = cs_state();
        while (!st.registrations.empty())
            remove_registration(&st.registrations.front(), "test.");
        // The DNR lists and note types are cleared as well, so reloading the written text starts
        // from nothing and the second write can be compared with the first.
        st.account_dnrs.clear();
        st.plain_dnrs.clear();
        st.mask_dnrs.clear();
        st.note_types.clear();
    }
};

TEST_F(database, fixture_loads_writes_and_reads_back_the_same)
{
    // The capture is open during the load, so the PART sent when #empty is unregistered is caught.
    emit_capture cap;
    load(fixture_db);
    auto lines = cap.take();

    EXPECT_EQ(logged("Channel #empty had no users in database, unregistering it.").size(), 1u);
    EXPECT_EQ(logged("Nonexistent account ghost in #active.").size(), 1u);
    // carol's level of 700 is rejected, so only alice and bob remain as users.
    EXPECT_EQ(logged("Invalid access level for carol in #active.").size(), 1u);
    EXPECT_EQ(logged("Bad note type name nosuch in channel #active.").size(), 1u);
    EXPECT_EQ(logged("Missing setter for DNR #nosetter.").size(), 1u);
    EXPECT_EQ(logged("Could not find access type for note odd").size(), 1u);
    EXPECT_EQ(find_channel("#empty"), nullptr);
    // The empty channel's removal parts it with its reason.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l == ":ChanServ PART #empty :#empty has empty user list.";
    })) << ::testing::PrintToString(lines);

    irc_channel* active = find_channel("#active");
    ASSERT_NE(active, nullptr);
    chan_registration* reg = active->registration;
    ASSERT_NE(reg, nullptr);
    // Levels can be given by name: "peon" becomes 100, and "coowner" below becomes 400.
    EXPECT_EQ(reg->levels[LVL_GIVE_VOICE], 100);
    EXPECT_EQ(reg->levels[LVL_ENFOPS], 0);   // above 501
    EXPECT_EQ(reg->levels[LVL_SETTERS], 400);
    EXPECT_EQ(reg->levels[LVL_USERINFO], 1);   // missing, old flag 0x004 clear: default
    // As the expected string shows, the first four choices come from protect "e", toys "d",
    // topicrefresh "2" and ctcpreaction "k".
    EXPECT_EQ(std::string(reg->choices, 4), "ed2k");
    EXPECT_EQ(reg->flags, 33u);
    // "+ntk-s sekrit" comes back with the removal first and the set modes reordered.
    EXPECT_EQ(format_channel_modes(reg->modes), "-s+tnk sekrit");
    EXPECT_EQ(reg->users.size(), 2u);
    // old.example was set at 992800 with a duration of 3600, so it ran out at 996400, before the
    // current 1000000. timed.example expires at 2000000 and is kept.
    EXPECT_EQ(reg->bans.size(), 2u);   // the expired and the reason-less ones dropped
    // The "url" note type exists, so that note is kept. The "nosuch" note is dropped.
    EXPECT_EQ(reg->notes.size(), 1u);
    // ChanServ joins the active channel while loading, but it stays out of the suspended #held.
    EXPECT_TRUE(find_member(active, cs));

    chan_registration* held = find_channel("#held")->registration;
    ASSERT_TRUE(held->has(CHANNEL_SUSPENDED));
    EXPECT_FALSE(find_member(held->channel, cs));
    EXPECT_EQ(held->suspended->previous->reason, "first");
    EXPECT_EQ(format_channel_modes(held->modes), "-p+stnl 50");   // kept while suspended

    // Older form: "AAAAO" is flags 14 (0x002 suspended, 0x004 info lines,
    // 0x008 voice all),
    // and "ppop" the start of the option string.
    chan_registration* legacy = find_channel("#legacy")->registration;
    EXPECT_EQ(legacy->flags & ~CHANNEL_SUSPENDED, 12u);
    EXPECT_EQ(legacy->levels[LVL_GIVE_VOICE], 0);   // voice-all flag set
    EXPECT_EQ(legacy->levels[LVL_USERINFO], 1);
    EXPECT_EQ(legacy->levels[LVL_ENFOPS], 100);     // position 1: 'p'
    EXPECT_EQ(legacy->levels[LVL_GIVE_OPS], 200);   // position 2: 'o'
    EXPECT_EQ(legacy->levels[LVL_SETTERS], 100);    // position 7 from the defaults: 'p'
    EXPECT_EQ(legacy->choices[CH_PROTECT], 'p');
    EXPECT_EQ(legacy->choices[CH_TOYS], 'n');
    ASSERT_TRUE(legacy->has(CHANNEL_SUSPENDED));
    EXPECT_EQ(legacy->suspended->reason, "old times");

    // Round trip: write, remove everything, load the written text, and write again. Both texts
    // must match byte for byte, including the visited time.
    std::string first = write();
    clear_all();
    load(first);
    std::string second = write();
    EXPECT_EQ(first, second);
    EXPECT_NE(first.find("\"visited\" \"999500\""), std::string::npos);
}

// Checks how the visited time relates to a master being present in the channel.
TEST_F(database, visited_is_now_while_a_master_is_present)
{
    account* alice = get_account("alice");
    chan_registration* reg = registered("#here", alice);
    reg->visited = 5;
    irc_user* u = user_of("alicenick", alice);
    add_member(u, reg->channel);
    // The owner's entry is marked present when its user joins.
    EXPECT_TRUE(reg->users.front().present);
    std::string text = write();
    EXPECT_NE(text.find("\"visited\" \"1000000\""), std::string::npos) << text;
    // The join itself set visited to the current time, 1000000.
    EXPECT_EQ(reg->visited, 1000000);   // the join was a visit
    reg->visited = 5;
    write();
    EXPECT_EQ(reg->visited, 5);         // a write is not
    // With no bans and no notes, the channel record has neither section.
    EXPECT_EQ(text.find("\"bans\""), std::string::npos);
    EXPECT_EQ(text.find("\"notes\""), std::string::npos);
}

TEST_F(database, channels_and_entries_are_written_in_folded_name_order)
{
    // Long shared beginnings, names that end where another goes on,
    // bytes from 0x80 (before the end of a name) and the IRC folding of
    // brackets.
    const std::vector<std::string> names = {
        "aaaaaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaab",
        "ab", "a\xe9", "a\xe9z", "A[", "a{x", "a}", "a|", "a~", "a", "b", "a0",
    };
    // The first account made owns every test channel. The remaining accounts become entries of
    // #order, so both channel keys and user keys get sorted.
    account* first = nullptr;
    for (const auto& n : names) {
        account* a = make_account(n);
        ASSERT_NE(a, nullptr) << n;
        if (!first)
            first = a;
    }
    chan_registration* reg = registered("#order", first);
    for (std::size_t i = 1; i < names.size(); ++i)
        add_chan_user_entry(reg, get_account(names[i]), UL_PEON, 1, std::nullopt);
    for (const auto& n : names)
        registered("#" + n, first);

    std::string text = write();
    // Finds the opening of a record with this key, as the writer puts it: the quoted key followed
    // by " {".
    auto position = [&](const std::string& key) { return text.find("\"" + key + "\" {"); };
    std::vector<std::string> sorted = names;
    // The expected order is the one fold_compare gives.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return fold_compare(a, b) < 0; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // The entries, in the users record of #order.
        std::size_t users = text.find("\"users\"", position("#order"));
        EXPECT_LT(text.find("\"" + sorted[i - 1] + "\" {", users), text.find("\"" + sorted[i] + "\" {", users))
            << sorted[i - 1] << " / " << sorted[i];
        // Channel records are compared by their "#" names across the whole text.
        EXPECT_LT(position("#" + sorted[i - 1]), position("#" + sorted[i])) << sorted[i - 1] << " / " << sorted[i];
    }
}

TEST_F(database, empty_option_string_takes_the_defaults)
{
    // The old flags field carries no option letters, so every option takes its default.
    load(R"("channels" { "#x" { "flags" "AAAAA"; "users" { "alice" { "level" "500"; }; }; }; };)");
    chan_registration* reg = find_channel("#x")->registration;
    // These are the default protect, toys, topicrefresh and ctcpreaction letters.
    EXPECT_EQ(std::string(reg->choices, 4), "lnca");
    EXPECT_EQ(reg->levels[LVL_PUBCMD], 0);        // 'a'
    EXPECT_EQ(reg->levels[LVL_ENFOPS], 300);      // 'm'
    EXPECT_EQ(reg->levels[LVL_TOPICSNARF], 501);  // flag clear: default
}

// 1099511627775 is 2^40 - 1, the largest value five bytes hold.
TEST_F(database, entry_fields_in_any_case_and_seen_times_past_five_bytes)
{
    // Keys in any case; a seen time past the last second five bytes hold
    // is kept as that second.
    load(R"("channels" { "#x" { "registrar" "x"; "users" {
        "alice" { "LEVEL" "500"; "Seen" "1099511627775"; "INFO" "hi there"; "Flags" "4"; };
        "bob" { "level" "200"; "seen" "99999999999999"; };
        "carol" { "seen" "5"; };
    }; }; };)");
    chan_registration* reg = find_channel("#x")->registration;
    // carol has a seen time but no level, so she is dropped as an invalid level and two users
    // remain.
    ASSERT_EQ(reg->users.size(), 2u);
    chan_user_entry* a = find_true_entry(reg, get_account("alice"));
    chan_user_entry* b = find_true_entry(reg, get_account("bob"));
    ASSERT_TRUE(a && b);
    // A level of 500 loads as UL_OWNER.
    EXPECT_EQ(a->access, UL_OWNER);
    EXPECT_EQ(a->seen, std::time_t{1099511627775});
    ASSERT_NE(a->info(), nullptr);
    EXPECT_EQ(*a->info(), "hi there");
    // The value "4" under the mixed-case "Flags" key sets USER_AUTOINVITE.
    EXPECT_EQ(a->flags, USER_AUTOINVITE);
    // bob's 99999999999999 is clamped to that same largest five-byte second.
    EXPECT_EQ(b->seen, std::time_t{1099511627775});
    EXPECT_EQ(b->info(), nullptr);
    EXPECT_EQ(logged("Invalid access level for carol in #x.").size(), 1u);
    // After clamping, the seen time and the info line are both written back with their values.
    std::string text = write();
    EXPECT_NE(text.find("\"seen\" \"1099511627775\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"info\" \"hi there\""), std::string::npos) << text;
}

} // namespace
} // namespace chanserv_test
