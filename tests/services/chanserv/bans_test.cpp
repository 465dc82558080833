// Channel bans in process: duration bounds, masks too general for the
// channel, stored-ban coverage (redundant, broader, same mask), unban
// routes and the old host names rewrite.
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

// Fixture for the ban tests: channel #b is registered to the account "owner", and boss, a user
// logged in to that account, is joined to it, so commands issued as boss run with owner access.
class bans : public chanserv_env {
protected:
    std::string chanserv_conf() const override
    {
        // The text is spliced inside the "chanserv" block that the base fixture opens, so it ends
        // that block itself and opens a "nickserv" block. With ".old.example" listed as an old
        // name and "users.test" as the suffix, the old_ban_names test expects joe.old.example to
        // be stored as joe.users.test.
        return "\"old_ban_names\" (\"old.example\"); }; \"nickserv\" { \"titlehost_suffix\" \"users.test\"; ";
    }

    void SetUp() override
    {
        // The base SetUp has to run first, because it starts ChanServ and the command bindings
        // that every ask call goes through.
        chanserv_env::SetUp();
        owner = make_account("owner");
        reg = registered("#b", owner);
        boss = user_of("boss", owner);
        add_member(boss, reg->channel);
    }

    // Adds a user on the remote server with the given nick and host and joins it to #b. It is made
    // with AddUser rather than user_of.
    irc_user* member(std::string_view nick, std::string_view host)
    {
        irc_user* u = AddUser(remote, nick, "id", host, "+i", "User", 1000, ip_address{}, "");
        add_member(u, reg->channel);
        return u;
    }

    // Sorted, so the tests can compare against a fixed list whatever order the registration keeps
    // its bans in.
    std::vector<std::string> stored() const
    {
        std::vector<std::string> out;
        for (const registered_ban& b : reg->bans)
            out.push_back(std::string(b.mask()));
        std::sort(out.begin(), out.end());
        return out;
    }

    account* owner = nullptr;
    chan_registration* reg = nullptr;
    irc_user* boss = nullptr;
};

using lines = std::vector<std::string>;

// Each row goes with the mask at the same index, so every accepted duration leaves its own stored
// ban. 15s and 730d are the inclusive ends. The unparseable "junk" gets the lower-bound answer and
// the overflowing number gets the upper-bound one.
TEST_F(bans, timed_ban_duration_bounds)
{
    struct row {
        const char* duration;
        const char* answer;
    } rows[] = {
        {"14s", "Timed bans must last for at least 15 seconds."},
        {"15s", "Banned *!*@a.example from #b for 15 seconds."},
        {"730d", "Banned *!*@b.example from #b for 2 years."},
        {"731d", "Timed bans must last for less than 2 years."},
        {"junk", "Timed bans must last for at least 15 seconds."},
        {"99999999999999999999y", "Timed bans must last for less than 2 years."},
    };
    // Only rows 1 and 2 are accepted, so only their masks, a.example and b.example, may remain
    // stored, as the last check asserts.
    const char* masks[] = {"*!*@x.example", "*!*@a.example", "*!*@b.example", "*!*@y.example", "*!*@z.example", "*!*@w.example"};
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(ask(boss, std::string("addtimedban #b ") + masks[i] + " " + rows[i].duration), lines{rows[i].answer})
            << rows[i].duration;
    EXPECT_EQ(stored(), (lines{"*!*@a.example", "*!*@b.example"}));
}

// Checks kickban refusing masks that match too large a share of a channel. Each row builds a fresh
// channel #l0, #l1 and so on, owned by the same account.
TEST_F(bans, lame_masks)
{
    // 5 of 12, 5 of 15 and 4 of 4 members matching (the owner's host
    // never matches).
    struct row {
        int matching;
        int others;
        bool refused;
    } rows[] = {{5, 6, true}, {5, 9, false}, {4, -1, false}};
    int n = 0;
    for (const auto& r : rows) {
        std::string chan = "#l" + std::to_string(n);
        irc_channel* c = channel_create_or_merge(chan, current_time, "", "");
        chan_registration* lr = add_registration(c, "t");
        add_chan_user_entry(lr, owner, UL_OWNER, 0, std::nullopt);
        if (r.others >= 0)
            add_member(boss, c);
        for (int i = 0; i < r.matching; ++i)
            add_member(AddUser(remote, "m" + std::to_string(n) + "x" + std::to_string(i), "id", "lame.example", "+i", "U", 1000, ip_address{}, ""), c);
        for (int i = 0; i < r.others; ++i)
            add_member(AddUser(remote, "o" + std::to_string(n) + "x" + std::to_string(i), "id", "fine" + std::to_string(i) + ".example", "+i", "U", 1000, ip_address{}, ""), c);
        // When boss is not a member, a new user logged in to the owner account, and not joined,
        // issues the command. The channel then holds only the four matching members.
        irc_user* caller = r.others >= 0 ? boss : user_of("caller" + std::to_string(n), owner);
        auto answer = ask(caller, "kickban " + chan + " *!*@lame.example");
        ASSERT_EQ(answer.size(), 1u);
        // Both outcomes must produce exactly one line. The check is only whether that line is the
        // "too general" refusal.
        EXPECT_EQ(answer[0] == "*!*@lame.example is a little too general. Try making it more specific.", r.refused)
            << r.matching << " " << answer[0];
        ++n;
    }
}

// Traces one registration through adding, covering, replacing and extending bans, then listing and
// deleting them.
TEST_F(bans, stored_ban_coverage)
{
    EXPECT_EQ(ask(boss, "addban #b *!*@host.one.example first"), lines{"Permanently banned *!*@host.one.example from #b."});
    EXPECT_EQ(ask(boss, "addban #b *!*@host.two.example"), lines{"Permanently banned *!*@host.two.example from #b."});
    // A broader timed ban that is refused removes nothing.
    EXPECT_EQ(ask(boss, "addtimedban #b *!*@*.example 5s"), lines{"Timed bans must last for at least 15 seconds."});
    // The refused 5s ban is below the 15-second minimum, so both host bans must still be stored.
    EXPECT_EQ(stored().size(), 2u);
    // A broader one replaces both.
    EXPECT_EQ(ask(boss, "addtimedban #b *!*@*.example 1h wide"), lines{"Banned *!*@*.example from #b for 1 hour."});
    // *!*@*.example covers both host bans, so adding it removed them.
    EXPECT_EQ(stored(), lines{"*!*@*.example"});
    // Covered: redundant, and nothing deleted.
    EXPECT_EQ(ask(boss, "addban #b *!*@host.one.example"), lines{"*!*@host.one.example is already banned in #b."});
    EXPECT_EQ(stored(), lines{"*!*@*.example"});
    // The same mask: shorter is redundant and changes nothing; otherwise the
    // reason changes, a timed ban is extended, and the closing line names
    // what is stored now.
    EXPECT_EQ(ask(boss, "addtimedban #b *!*@*.example 30m"), lines{"*!*@*.example is already banned in #b."});
    // The 30m ban is shorter than the stored 1h one, so even the stored reason stays "wide".
    EXPECT_EQ(reg->bans.front().reason(), "wide");
    EXPECT_EQ(ask(boss, "addtimedban #b *!*@*.example 2h longer"),
              (lines{"Reason for ban *!*@*.example changed.", "Extended ban for *!*@*.example expires in 2 hours.",
                     "Banned *!*@*.example from #b for 2 hours."}));
    // 2 hours is 7200 seconds counted from the current time, replacing the earlier 1-hour expiry.
    EXPECT_EQ(reg->bans.front().expires, current_time + 7200);
    EXPECT_EQ(reg->bans.front().reason(), "longer");
    // The upper-case mask is treated as the stored lower-case one, and the answer names the stored
    // form. An expires of 0 marks the ban as permanent.
    EXPECT_EQ(ask(boss, "addban #b *!*@*.EXAMPLE forever"),
              (lines{"Reason for ban *!*@*.example changed.", "Permanently banned *!*@*.example from #b."}));
    EXPECT_EQ(reg->bans.front().expires, 0);
    EXPECT_EQ(ask(boss, "addban #b *!*@*.example why"),
              (lines{"Reason for ban *!*@*.example changed.", "Permanently banned *!*@*.example from #b."}));
    EXPECT_EQ(reg->bans.front().reason(), "why");
    // A permanent ban added again as a timed one stays permanent.
    EXPECT_EQ(ask(boss, "addtimedban #b *!*@*.example 1h because"),
              (lines{"Reason for ban *!*@*.example changed.", "Permanently banned *!*@*.example from #b."}));
    EXPECT_EQ(reg->bans.front().expires, 0);
    EXPECT_EQ(reg->bans.front().reason(), "because");
    // The stored bans and delban.
    auto listing = ask(boss, "bans #b");
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_NE(listing[0].find("Mask"), std::string::npos);
    EXPECT_EQ(listing[0].find("Expires"), std::string::npos);
    // The two adjacent literals join into one string.
    EXPECT_EQ(listing[2], "Found " "1 matches.");
    // *!*@* covers the stored *.example ban, so delban removes it, and a second delban with the
    // same mask finds nothing.
    EXPECT_EQ(ask(boss, "delban #b *!*@*"), lines{"Matching ban(s) for *!*@* removed."});
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(ask(boss, "delban #b *!*@*"), lines{"Sorry, no ban found for *!*@*."});
}

TEST_F(bans, kick_ban_and_victims)
{
    // opper is given channel op next, so the kickban below must also deop it.
    member("opper", "op.example");
    member("plain", "plain.example");
    find_member(reg->channel, find_user("opper"))->modes = MEMBER_OP;
    EXPECT_EQ(ask(boss, "kick #b nobody"), lines{"User with nick nobody does not exist."});
    add_user("away");
    EXPECT_EQ(ask(boss, "kick #b away"), lines{"away isn't currently in #b."});
    // A nick that is not in the channel can still be banned, and the answer names the nick itself.
    EXPECT_EQ(ask(boss, "ban #b away"), lines{"Banned away from #b."});
    EXPECT_EQ(ask(boss, "kick #b ChanServ"), lines{"ChanServ may not be kicked, killed, banned, or deopped."});
    std::vector<std::string> sent;
    // Unlike ask, this keeps every raw line sent, so the MODE and KICK lines can be checked as
    // well as the notices.
    auto wire = [&](std::string_view text) {
        emit_capture cap;
        modcmd_privmsg(boss, cs, text, false);
        sent = cap.take();
    };
    auto has = [&](std::string_view t) {
        return std::any_of(sent.begin(), sent.end(), [&](const std::string& l) { return l.find(t) != std::string::npos; });
    };
    // The mask matches op.example and plain.example, since both contain a "p", and the text after
    // the mask becomes the kick reason.
    wire("kickban #b *!*@*p*.example bye now");
    EXPECT_TRUE(has("Kickbanned *!*@*p*.example from #b."));
    // The deop of the matching op and the ban go out in the same MODE line, deop first.
    EXPECT_TRUE(has(" -o+b opper *!*@*p*.example")) << ::testing::PrintToString(sent);
    // Neither member was voiced, so nothing is devoiced.
    EXPECT_FALSE(has("-v"));
    // Kick reasons carry the issuer's nick in parentheses before the given text.
    EXPECT_TRUE(has("KICK #b opper :(boss) bye now"));
    EXPECT_TRUE(has("KICK #b plain :(boss) bye now"));
    // A long reason is cut to 214 characters and "...".
    member("longer", "long.example");
    // A 300-character reason, for the length cut checked below.
    wire("kick #b longer " + std::string(300, 'x'));
    EXPECT_TRUE(has("KICK #b longer :(boss) " + std::string(214, 'x') + "...")) << ::testing::PrintToString(sent);
    EXPECT_FALSE(has(std::string(215, 'x')));
    // The channel holds +b entries from the earlier ban and kickban, so the first unbanall clears
    // them and the second finds none.
    EXPECT_EQ(ask(boss, "unbanall #b"), lines{"Removed all channel bans from #b."});
    EXPECT_EQ(ask(boss, "unbanall #b"), lines{"No channel bans found on #b."});
}

TEST_F(bans, old_ban_names_and_unbanme)
{
    // The host ends in ".old.example", so that old name is swapped for the configured suffix
    // before the ban is stored.
    EXPECT_EQ(ask(boss, "addban #b *!*@joe.old.example"), lines{"Permanently banned *!*@joe.users.test from #b."});
    // Too short to hold the name and two more characters: left alone.
    registered_ban* b = add_registered_ban(reg, "xold.example", "o", 1, 0, 0, "r");
    EXPECT_EQ(b->mask(), "xold.example");
    // Removed again so that it cannot affect the unbanme checks below.
    delete_registered_ban(b);

    // unbanme (op access, by its template): below master it removes
    // channel bans only, a master stored bans too.
    account* pa = make_account("peonacct");
    add_chan_user_entry(reg, pa, UL_OP, 0, std::nullopt);
    irc_user* peon = user_of("peon", pa);
    add_registered_ban(reg, "peon!*@*", "o", 1, 0, 0, "r");
    // A matching +b entry set directly on the channel, beside the stored ban added just above.
    reg->channel->bans.push_back({"peon!*@*", "x", 1});
    EXPECT_EQ(ask(peon, "unbanme #b"), lines{"Matching ban(s) for peon removed."});
    // Only the +b set by the addban at the top of this test is left.
    EXPECT_EQ(reg->channel->bans.size(), 1u);   // the addban above
    // At op access the stored ban survives the first unbanme.
    EXPECT_EQ(reg->bans.front().mask(), "peon!*@*");
    find_true_entry(reg, pa)->access = UL_MASTER;
    EXPECT_EQ(ask(peon, "unbanme #b"), lines{"Matching ban(s) for peon removed."});
    // After the raise to master, the second unbanme also deletes the stored ban.
    EXPECT_NE(reg->bans.front().mask(), "peon!*@*");
}

} // namespace
} // namespace chanserv_test
