/*
 * Tests parsing, formatting, applying and announcing channel mode changes on a fixture network
 * where "#chan" holds the bot ChanServ and the remote user bob. Table rows check what
 * parse_channel_modes accepts under each option flag, the add and remove bit sets, the count of
 * list entries and the formatted text. Other tests apply changes and inspect bans, member modes,
 * limit and key; check the MODE lines drawn from cap, including how a long ban burst is split;
 * check when mode-change hooks run; and check generate_mask results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "net_fixture.h"

namespace {

using lines = std::vector<std::string>;

// Views into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text)
{
    // Splits on each single space, so "a  b" gives "a", "" and "b", and empty text gives no words
    // at all, which is what the empty parse row relies on.
    std::vector<std::string_view> words;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t sp = rest.find(' ');
        words.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos)
            break;
        rest.remove_prefix(sp + 1);
    }
    return words;
}

class ChannelModesTest : public net_fixture {
protected:
    void SetUp() override
    {
        net_fixture::SetUp();
        chan = channel_create_or_merge("#chan", 1000, "", {});
        cs = bot("ChanServ");
        bob = remote("bob");
        add_member(cs, chan);
        add_member(bob, chan);
        // Drops whatever setup emitted, so each later take() returns only the lines of the step
        // under test.
        cap.take();
    }
    bool parse(const std::string& text, unsigned options, mode_change& out)
    {
        // The views point into the caller's string, which outlives this call.
        auto w = words_of(text);
        return parse_channel_modes(chan, w, options, out);
    }
    irc_channel* chan = nullptr;
    irc_user* cs = nullptr;
    irc_user* bob = nullptr;
};

// When ok is false, the remaining fields are never compared; entries is the number of list changes
// (op, voice, ban) the parse produced.
struct parse_row {
    const char* text;
    unsigned options;
    bool ok;
    std::uint32_t add;
    std::uint32_t remove;
    const char* formatted;   // format_channel_modes of the result
    std::size_t entries;
};

TEST_F(ChannelModesTest, ParseAndFormatRows)
{
    // Per these rows, s and p exclude each other: "+sp" keeps s and removes p; a long key is cut
    // short; "+l" without an argument, a bare "-k", and a "+b" without MODE_ALLOW_LISTS fail; and
    // alice, who is not in "#chan", yields no entry, so "+ov-b" counts two.
    const parse_row rows[] = {
        {"+sp", 0, true, MODE_SECRET, MODE_PRIVATE, "-p+s", 0},
        {"+p", 0, true, MODE_PRIVATE, MODE_SECRET, "-s+p", 0},
        {"+ntlk 10 secret", 0, true, MODE_NOPRIVMSGS | MODE_TOPICLIMIT | MODE_LIMIT | MODE_KEY, 0, "+tnlk 10 secret", 0},
        {"+cRDnitm", 0, true, MODE_NOCOLORS | MODE_REGONLY | MODE_D | MODE_NOPRIVMSGS | MODE_INVITEONLY | MODE_TOPICLIMIT | MODE_MODERATED, 0,
         "+mtinDRc", 0},
        {"-nt+tn", 0, true, MODE_NOPRIVMSGS | MODE_TOPICLIMIT, 0, "+tn", 0},
        {"+k averyveryverylongchannelkey", 0, true, MODE_KEY, 0, "+k averyveryverylongchanne", 0},
        {"+l", 0, false, 0, 0, "", 0},
        {"-l+m", 0, true, MODE_MODERATED, MODE_LIMIT, "-l+m", 0},
        {"-k", 0, false, 0, 0, "", 0},
        {"-k", MODE_KEY_FREE, true, 0, MODE_KEY, "-k", 0},
        {"-k+i oldkey", 0, true, MODE_INVITEONLY, MODE_KEY, "-k+i", 0},
        {"+b", MODE_ALLOW_LISTS, false, 0, 0, "", 0},
        {"+b *!*@x", 0, false, 0, 0, "", 0},
        {"+x", 0, false, 0, 0, "", 0},
        {"+xDRc", MODE_IGNORE_UNKNOWN, true, MODE_D | MODE_REGONLY | MODE_NOCOLORS, 0, "+DRc", 0},
        {"+r", MODE_NO_REGISTERED, false, 0, 0, "", 0},
        {"+r-t", 0, true, MODE_REGISTERED, MODE_TOPICLIMIT, "-t+r", 0},
        {"+ov-b alice bob *!*@x", MODE_ALLOW_LISTS, true, 0, 0, "", 2},
        {"+ovk alice bob key", MODE_ALLOW_LISTS, true, MODE_KEY, 0, "+k key", 1},
        {"", 0, false, 0, 0, "", 0},
    };
    for (const parse_row& r : rows) {
        mode_change ch;
        bool ok = parse(r.text, r.options, ch);
        EXPECT_EQ(ok, r.ok) << r.text;
        // A failing row has nothing further to compare, and a wrong ok has already been reported
        // above.
        if (!ok || !r.ok)
            continue;
        EXPECT_EQ(ch.add, r.add) << r.text;
        EXPECT_EQ(ch.remove, r.remove) << r.text;
        EXPECT_EQ(ch.count(), r.entries) << r.text;
        EXPECT_EQ(format_channel_modes(ch), r.formatted) << r.text;
    }
}

TEST_F(ChannelModesTest, ListEntriesOnlyForMembers)
{
    mode_change ch;
    // alice is not a member here, so only bob's voice becomes an entry.
    ASSERT_TRUE(parse("+ov alice bob", MODE_ALLOW_LISTS, ch));
    ASSERT_EQ(ch.count(), 1u);
    EXPECT_EQ(ch.entries[0].kind, MCP_VOICE);
    EXPECT_EQ(ch.entries[0].member, find_member(chan, bob));
}

TEST_F(ChannelModesTest, ApplyingChangesStateOnly)
{
    current_time = 3000;
    // Pushed directly, so no covering check runs on these two.
    chan->bans.push_back(chan_ban{"nick!user@host.b.c", "x", 1});
    chan->bans.push_back(chan_ban{"Keep!me@Here", "x", 1});
    mode_change ch;
    ASSERT_TRUE(parse("+bo-v+lk *!*@*.b.c bob bob 7 sesame", MODE_ALLOW_LISTS, ch));
    apply_channel_modes(cs, chan, ch);
    ASSERT_EQ(chan->bans.size(), 2u);
    EXPECT_EQ(chan->bans[0].mask, "Keep!me@Here");
    EXPECT_EQ(chan->bans[1].mask, "*!*@*.b.c");
    EXPECT_EQ(chan->bans[1].setter, "ChanServ");
    EXPECT_EQ(chan->bans[1].set_time, 3000);
    EXPECT_EQ(find_member(chan, bob)->modes, MEMBER_OP);
    EXPECT_EQ(chan->limit, 7u);
    EXPECT_EQ(chan->key, "sesame");

    // "keep!me@here" differs in case from the stored ban, so nothing is removed; "-k x" clears the
    // key bit whatever argument it is given.
    ASSERT_TRUE(parse("-bb-lk keep!me@here *!*@nothing x", MODE_ALLOW_LISTS, ch));
    apply_channel_modes(nullptr, chan, ch);
    EXPECT_EQ(chan->bans.size(), 2u);   // exact, case-sensitive match only
    EXPECT_FALSE(chan->modes & (MODE_LIMIT | MODE_KEY));
    EXPECT_EQ(chan->key, "sesame");     // clearing the bit keeps the text
    // Applying alone sends nothing; only announcing emits lines.
    EXPECT_TRUE(cap.take().empty());
    EXPECT_EQ(format_channel_modes(chan), "");
    // The limit text was kept from the earlier "+l 7", so setting the bit brings it back into the
    // output.
    chan->modes = MODE_SECRET | MODE_NOPRIVMSGS | MODE_LIMIT;
    EXPECT_EQ(format_channel_modes(chan), "+snl 7");
}

struct announce_row {
    const char* text;
    lines sent;
};

TEST_F(ChannelModesTest, AnnounceRows)
{
    // A key must already exist so "-k" has something to announce.
    chan->modes = MODE_KEY | MODE_TOPICLIMIT;
    chan->key = "current";
    add_member(remote("alice"), chan, MEMBER_OP);
    // Rows are applied in order against the evolving channel.
    const announce_row rows[] = {
        {"-o alice", {":ChanServ MODE #chan 1000 -o alice"}},
        {"-k whatever", {":ChanServ MODE #chan 1000 -k current"}},
        {"-k whatever", {}},   // the key is gone now: nothing to say
        {"+ntlk 10 secret", {":ChanServ MODE #chan 1000 +tnkl secret 10"}},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto w = words_of(rows[i].text);
        ASSERT_TRUE(change_channel_modes(cs, chan, w, MODE_ALLOW_LISTS | MODE_ANNOUNCE)) << rows[i].text;
        EXPECT_EQ(cap.take(), rows[i].sent) << rows[i].text;
    }
    EXPECT_EQ(format_channel_modes(chan), "+tnlk 10 secret");
    // Removals first (letters, key, entries), then additions.
    auto w = words_of("-tl+pb-b+ov *!*@a *!*@b bob bob");
    ASSERT_TRUE(change_channel_modes(cs, chan, w, MODE_ALLOW_LISTS | MODE_ANNOUNCE));
    EXPECT_EQ(cap.take(), lines{":ChanServ MODE #chan 1000 -stlb+pbov *!*@b *!*@a bob bob"});
}

TEST_F(ChannelModesTest, LongBanAnnouncementsAreSplit)
{
    // With a ten-character name and twenty 40-character masks, one line would far exceed the 450
    // bound, so at least two lines are expected.
    irc_channel* c = channel_create_or_merge("#tenchars9", 77, "", {});
    mode_change ch;
    std::vector<std::string> masks;
    for (int i = 0; i < 20; ++i) {
        std::string m = "*!*@host" + std::to_string(100 + i) + ".";
        // "*!*@host100." has 12 characters, so 28 x's pad each mask to 40.
        m += std::string(40 - m.size(), 'x');
        ASSERT_EQ(m.size(), 40u);
        masks.push_back(m);
        ch.add_ban_change(m, false);
    }
    announce_channel_modes(cs, c, ch);
    lines sent = cap.take();
    ASSERT_GE(sent.size(), 2u);
    std::string prefix = ":ChanServ MODE #tenchars9 77 ";
    std::vector<std::string> seen;
    for (const std::string& line : sent) {
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        std::string variable = line.substr(prefix.size());
        // Each line's arguments plus the channel name must stay within 450 characters.
        EXPECT_LE(variable.size() + c->name.size(), 450u) << line;
        EXPECT_EQ(variable[0], '+') << line;
        std::size_t sp = variable.find(' ');
        std::string letters = variable.substr(0, sp);
        std::string args = variable.substr(sp + 1);
        auto w = words_of(args);
        EXPECT_EQ(letters, "+" + std::string(w.size(), 'b'));
        for (auto m : w)
            seen.emplace_back(m);
    }
    // Every mask appears once, in the order it was added, across all the split lines.
    EXPECT_EQ(seen, masks);
    EXPECT_EQ(c->bans.size(), 20u);
}

TEST_F(ChannelModesTest, NotifyRunsHooksAfterApplying)
{
    // Static so the captureless hook lambda can reach it without capturing.
    static std::vector<std::string> seen;
    seen.clear();
    register_mode_change_hook([](irc_channel* c, irc_user* who, const mode_change& ch, void*) {
        seen.push_back(c->name + " " + std::string(who ? who->nick() : "-") + " " + format_channel_modes(ch) + " " +
                       std::to_string(c->modes & MODE_MODERATED ? 1 : 0));
    });
    auto w = words_of("+m");
    // Only this call should fire the hook: the second lacks MODE_NOTIFY, while "+q" and the empty
    // change fail to parse.
    EXPECT_TRUE(change_channel_modes(bob, chan, w, MODE_NOTIFY));
    EXPECT_TRUE(change_channel_modes(bob, chan, w, 0));
    auto bad = words_of("+q");
    EXPECT_FALSE(change_channel_modes(bob, chan, bad, MODE_NOTIFY));
    EXPECT_FALSE(change_channel_modes(bob, chan, {}, MODE_NOTIFY));
    // The trailing "1" shows that the hook saw moderated already set, so it runs after the change
    // is applied.
    EXPECT_EQ(seen, std::vector<std::string>{"#chan bob +m 1"});
    EXPECT_TRUE(cap.take().empty());
}

struct mask_row {
    const char* ident;
    const char* host;
    const char* address;   // empty: unknown
    unsigned options;
    const char* mask;
};

TEST_F(ChannelModesTest, GenerateMaskRows)
{
    // A leading "~" in the ident becomes "*", a host of three or more labels gets its first label
    // wildcarded, and an IPv4 keeps its first two octets; the option values are passed as they
    // stand.
    const mask_row rows[] = {
        {"~joe", "a.b.c.d", "", 0, "*!*joe@*.b.c.d"},
        {"~joe", "10.1.2.3", "10.1.2.3", 0, "*!*joe@10.1.*"},
        {"~joe", "10.1.2.3", "", 0, "*!*joe@10.1.*"},          // unknown address: the host's
        {"joe", "b.c", "", 0, "*!*joe@b.c"},
        {"joe", "x.b.c", "", 0, "*!*joe@*.b.c"},
        {"joe", "localhost", "", 0, "*!*joe@localhost"},
        {"joe", "x.y.example.com", "192.0.2.7", 0x41, "*!*@x.y.example.com"},
        {"~joe", "x.y.example.com", "192.0.2.7", 0xC4, "*@*.y.example.com"},
        {"~joe", "x.y.example.com", "192.0.2.7", 0xCC, "*@192.0.*"},
        {"~joe", "x.y.example.com", "192.0.2.7", 0x89, "*!*joe@192.0.2.7"},
        {"~joe", "x.y.example.com", "", 0x89, "*!*joe@x.y.example.com"},   // never "::"
        {"~joe", "x.y.example.com", "", 0x08, "*!*joe@*.y.example.com"},
        {"~joe", "x.y.example.com", "2001:db8:1:2::5", 0x08, "*!*joe@2001:db8:1:*"},
        {"~joe", "h", "", 0x22, "Target!~joe@h"},
        {"~joe", "1.2.3.4.example.net", "", 0, "*!*joe@*.4.example.net"},
    };
    for (const mask_row& r : rows) {
        ip_address addr{};
        // An empty address leaves addr all zero, meaning unknown.
        if (*r.address) {
            ASSERT_GT(ip_parse(addr, nullptr, r.address), 0u) << r.address;
        }
        irc_user* u = AddUser(leaf, "Target", r.ident, r.host, "", "d", 1, addr, {});
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(generate_mask(u, r.options), r.mask) << r.host << " " << r.options;
        // Removed and freed each time so the next row can add "Target" again.
        remove_user(u, nullptr, false, "");
        free_pending_users();
    }
}

}  // namespace
