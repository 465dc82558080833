// The shared rules of channel enforcement (protection, lock conflicts), the
// topic-refresh letters, and the join, mode and topic handlers in process.
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

// Fixture for checking what ChanServ sends as it enforces channel settings, through captured
// output lines.
class enforcement : public chanserv_env {
protected:
    // Lines emitted while running fn.
    template <class F>
    std::vector<std::string> lines_of(F fn)
    {
        // The capture covers only the call to fn, so lines sent earlier are not included.
        emit_capture cap;
        fn();
        return cap.take();
    }

    static bool has(const std::vector<std::string>& lines, std::string_view text)
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // A first member, so that later joiners are not opped as the channel's
    // creator.
    void seed(irc_channel* channel) { add_member(add_user("seed" + std::to_string(++seeds)), channel); }
    // Counter that gives each seed user a distinct nick.
    int seeds = 0;

    // Makes an account named after the nick with "acct" added, lists it in the registration at the
    // given access, and returns a user logged in to that account.
    irc_user* listed(chan_registration* reg, std::string_view nick, unsigned access)
    {
        account* a = make_account(std::string(nick) + "acct");
        add_chan_user_entry(reg, a, access, 0, std::nullopt);
        return user_of(nick, a);
    }
};

// Each row sets the channel's protect letter and checks whether the victim is protected from the
// aggressor.
TEST_F(enforcement, protect_check_by_letter_and_rank)
{
    account* owner = make_account("owner");
    chan_registration* reg = registered("#p", owner);
    irc_user* master = listed(reg, "master", UL_MASTER);
    irc_user* master2 = listed(reg, "mastertwo", UL_MASTER);
    irc_user* coowner = listed(reg, "coowner", UL_COOWNER);
    irc_user* stranger = add_user("stranger");
    irc_user* stranger2 = add_user("strangertwo");
    irc_user* oper = add_user("oper", "+o");
    struct row {
        char letter;
        irc_user* victim;
        irc_user* aggressor;
        bool protect;
    } rows[] = {
        {'l', coowner, master, true},     {'l', master, master2, false},  {'l', master, coowner, false},
        {'e', master, master2, true},     {'e', master, coowner, false},  {'a', stranger, stranger2, true},
        {'a', stranger, master, false},   {'a', master, stranger, true},  {'l', master, stranger, true},
        {'l', stranger, stranger2, false}, {'n', coowner, master, false}, {'l', coowner, oper, false},
        {'l', coowner, coowner, false},   {'x', coowner, master, true},
    };
    for (const auto& r : rows) {
        reg->choices[CH_PROTECT] = r.letter;
        EXPECT_EQ(protect_check(r.victim, r.aggressor, reg), r.protect)
            << r.letter << " " << r.victim->nick() << " from " << r.aggressor->nick();
    }
}

TEST(ChanServLock, conflicts)
{
    // Splits the text into up to eight words and parses them as channel modes without a channel.
    // An empty text gives an empty change.
    auto parse = [](std::string_view text) {
        std::vector<std::string_view> words;
        std::string_view w[8];
        std::size_t n = split_words(text, false, 8, w);
        mode_change out;
        if (n == 0)
            return out;
        EXPECT_TRUE(parse_channel_modes(nullptr, std::span<const std::string_view>(w, n), MODE_KEY_FREE, out)) << text;
        return out;
    };
    struct row {
        const char* lock;
        const char* change;
        bool conflict;
    } rows[] = {
        {"+nt", "-t", true},          {"+nt", "+s", false},          {"+nt-s", "+s", true},
        {"+k key", "+k key", false},  {"+k key", "+k other", true},  {"+k key", "-k", true},
        {"+l 10", "+l 11", true},     {"+l 10", "+l 10", false},     {"-l", "+l 5", true},
        {"+n", "+k any", false},      {"", "+mi", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(mode_lock_conflict(parse(r.lock), parse(r.change)), r.conflict) << r.lock << " vs " << r.change;
}

TEST_F(enforcement, topic_refresh_letters)
{
    // Refreshes happen at the multiples of the period; each letter's
    // channel counts its topic lines over sixteen periods.
    const char letters[] = {'n', '1', '2', '3', '4', 'x', '0'};
    // Read against the letters: "1" refreshes every period, "2" every second period, "3" every
    // fourth and "4" every eighth. "n", "x" and "0" never refresh.
    const unsigned want[] = {0, 16, 8, 4, 2, 0, 0};
    account* owner = make_account("owner");
    std::vector<chan_registration*> regs;
    for (char l : letters) {
        chan_registration* reg = registered(std::string("#r") + l, owner);
        reg->choices[CH_TOPICREFRESH] = l;
        reg->topic = "default";
        regs.push_back(reg);
    }
    std::vector<std::string> all;
    std::time_t period = 10800;
    // Rounds up to the next multiple of the period. From 1000000 this gives 93 * 10800 = 1004400.
    std::time_t t = (current_time + period - 1) / period * period;
    for (int i = 0; i < 16; ++i, t += period) {
        current_time = t;
        // At each multiple the clock is set and the due timers are run, collecting whatever topic
        // lines they send.
        auto lines = lines_of([] { timeq_run_due(); });
        all.insert(all.end(), lines.begin(), lines.end());
    }
    for (std::size_t i = 0; i < regs.size(); ++i) {
        std::string needle = std::string("TOPIC #r") + letters[i] + " :default";
        auto n = std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
        EXPECT_EQ(unsigned(n), want[i]) << letters[i];
        // Refreshing, or not refreshing for an unknown letter, leaves the stored letter unchanged.
        EXPECT_EQ(regs[i]->choices[CH_TOPICREFRESH], letters[i]);   // the stored letter stays
    }
}

TEST_F(enforcement, join_gives_modes_greetings_and_info)
{
    account* owner = make_account("owner");
    chan_registration* reg = registered("#j", owner);
    reg->greeting = "hello all";
    reg->user_greeting = "hello friend";
    reg->users.front().set_info("the boss");
    // A seen time of 0 puts the last visit far in the past, so this join shows the info line.
    reg->users.front().seen = 0;
    irc_user* boss = user_of("boss", owner);
    seed(reg->channel);
    auto lines = lines_of([&] { add_member(boss, reg->channel); });
    // boss is opped, gets the user greeting rather than the plain one, and has its info announced
    // in the channel.
    EXPECT_TRUE(has(lines, ":ChanServ MODE #j ")) << lines.size();
    EXPECT_TRUE(has(lines, "+o boss"));
    EXPECT_TRUE(has(lines, ":ChanServ NOTICE boss :(#j) hello friend"));
    EXPECT_TRUE(has(lines, ":ChanServ PRIVMSG #j :[boss] the boss"));
    EXPECT_TRUE(reg->users.front().present);

    // Rejoining within the info delay: no info line; a stranger gets the
    // ordinary greeting and nothing else.
    remove_member(boss, reg->channel, "", false);
    // The first join updated the seen time, so rejoining at once is within the info delay and no
    // info line is sent.
    lines = lines_of([&] { add_member(boss, reg->channel); });
    EXPECT_FALSE(has(lines, "[boss]"));
    irc_user* guest = add_user("guest");
    lines = lines_of([&] { add_member(guest, reg->channel); });
    EXPECT_EQ(lines, std::vector<std::string>{":ChanServ NOTICE guest :(#j) hello all"});

    // GiveVoice 0 voices everybody, except in a join flood.
    reg->levels[LVL_GIVE_VOICE] = 0;
    irc_user* g2 = add_user("guesttwo");
    lines = lines_of([&] { add_member(g2, reg->channel); });
    EXPECT_TRUE(has(lines, "+v guesttwo"));
    // The join-flood flag turns off the voicing that GiveVoice 0 would otherwise give.
    reg->channel->flags |= CHANNEL_JOIN_FLOODED;
    irc_user* g3 = add_user("guestthree");
    lines = lines_of([&] { add_member(g3, reg->channel); });
    EXPECT_FALSE(has(lines, "+v"));
}

TEST_F(enforcement, join_stored_ban_and_netsplit_rider)
{
    account* owner = make_account("owner");
    chan_registration* reg = registered("#b", owner);
    add_registered_ban(reg, "*!*@host.example", "owner", 1, 0, 0, "go away");
    add_registered_ban(reg, "other!*@*", "owner", 1, 0, 0, "other");
    irc_user* u = add_user("victim");
    seed(reg->channel);
    // A join that matches a stored ban leaves no member behind, so add_member returns nullptr.
    std::vector<std::string> lines = lines_of([&] { EXPECT_EQ(add_member(u, reg->channel), nullptr); });
    EXPECT_TRUE(has(lines, "+b *!*@host.example"));
    // The kick reason is the ban's owner in parentheses followed by the stored reason.
    EXPECT_TRUE(has(lines, "KICK #b victim :(owner) go away"));
    EXPECT_EQ(reg->bans.front().mask(), "*!*@host.example");
    // The triggered time of the matching ban is set to the moment of the join.
    EXPECT_EQ(reg->bans.front().triggered, current_time);

    // A user from a bursting server matching a set ban is kicked with the
    // netsplit message; with voice from the burst it stays.
    chan_registration* reg2 = registered("#s", owner);
    // A +b entry set only on the channel, with no stored ban behind it.
    reg2->channel->bans.push_back({"rider!*@*", "x", 1});
    seed(reg2->channel);
    irc_server* split = add_server(remote, "split.test", 2, 1000, 1000, "Split");
    // While the server is bursting, users arriving from it count as coming from the far side of a
    // netsplit.
    server_set_bursting(split, true);
    irc_user* rider = AddUser(split, "rider", "r", "far.example", "+i", "R", 1000, ip_address{}, "");
    lines = lines_of([&] { add_member(rider, reg2->channel); });
    EXPECT_TRUE(has(lines, "KICK #s rider :User from far side of netsplit should have been banned - bye."));
    // Joining with voice from the burst returns a member and sends nothing.
    lines = lines_of([&] { EXPECT_NE(add_member(rider, reg2->channel, MEMBER_VOICE), nullptr); });
    EXPECT_TRUE(lines.empty());
}

TEST_F(enforcement, mode_bounce_and_protection)
{
    account* owner = make_account("owner");
    chan_registration* reg = registered("#m", owner);
    // Locks +nt on the channel.
    parse_channel_modes(reg->channel, std::vector<std::string_view>{"+nt"}, MODE_KEY_FREE, reg->modes);
    irc_user* boss = user_of("boss", owner);
    irc_user* op = listed(reg, "op", UL_OP);
    irc_user* stranger = add_user("stranger");
    // boss, op and the stranger all hold channel op, so they can all attempt mode changes.
    for (irc_user* u : {boss, op, stranger})
        add_member(u, reg->channel, MEMBER_OP);
    irc_user* ircop = add_user("ircop", "+o");
    add_member(ircop, reg->channel);

    // Below EnfModes (200) a conflicting change is bounced with the lock.
    auto lines = lines_of([&] { change_channel_modes(stranger, reg->channel, std::vector<std::string_view>{"-t"}, MODE_NOTIFY | MODE_ALLOW_LISTS); });
    EXPECT_TRUE(has(lines, ":ChanServ MODE #m ")) << (lines.empty() ? "" : lines[0]);
    EXPECT_TRUE(has(lines, "are not allowed in #m.")) << ::testing::PrintToString(lines);
    EXPECT_NE(reg->channel->modes & MODE_TOPICLIMIT, 0u);
    // The same -t from the listed op goes through without any line sent.
    lines = lines_of([&] { change_channel_modes(op, reg->channel, std::vector<std::string_view>{"-t"}, MODE_NOTIFY | MODE_ALLOW_LISTS); });
    EXPECT_TRUE(lines.empty());

    // A deop of the owner by an op: the op is deopped, the owner re-opped.
    lines = lines_of([&] { change_channel_modes(op, reg->channel, std::vector<std::string_view>{"-o", "boss"}, MODE_NOTIFY | MODE_ALLOW_LISTS); });
    // The protected owner is re-opped in the same MODE line that deops the op who acted.
    EXPECT_TRUE(has(lines, "-o+o op boss")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "That user is protected."));
    // Opping a user without access is undone (EnfOps 300 above the op).
    lines = lines_of([&] { change_channel_modes(op, reg->channel, std::vector<std::string_view>{"+o", "ircop"}, MODE_NOTIFY | MODE_ALLOW_LISTS); });
    // ircop holds no access in #m, so the op's +o on it is taken back.
    EXPECT_TRUE(has(lines, "-o ircop"));
    EXPECT_TRUE(has(lines, "You may not op users who lack op or greater access."));
    // A ban covering the owner is lifted.
    lines = lines_of([&] { change_channel_modes(op, reg->channel, std::vector<std::string_view>{"+b", "boss!*@*"}, MODE_NOTIFY | MODE_ALLOW_LISTS); });
    // The ban matches the owner's mask and is removed.
    EXPECT_TRUE(has(lines, "-b boss!*@*"));
}

TEST_F(enforcement, topic_lock_restores_and_snarf)
{
    account* owner = make_account("owner");
    chan_registration* reg = registered("#t", owner);
    reg->topic = "[news] welcome";
    reg->topic_mask = "[*] welcome";
    irc_user* boss = user_of("boss", owner);
    irc_user* peon = listed(reg, "peon", UL_PEON);
    // This topic fits the mask, so it is kept as the channel's current topic.
    set_topic(reg->channel, boss, "[old] welcome", false);
    auto lines = lines_of([&] { set_topic(reg->channel, peon, "spam", false); });
    // The peon's unfitting topic is replaced by the previous fitting topic, not by the default
    // "[news] welcome".
    EXPECT_TRUE(has(lines, ":ChanServ TOPIC #t :[old] welcome"));
    EXPECT_TRUE(has(lines, "The #t topic is locked."));
    EXPECT_EQ(reg->channel->topic, "[old] welcome");
    // Without a default topic or a fitting previous topic nothing is
    // restored.
    reg->topic.reset();
    reg->channel->topic = "bad";
    lines = lines_of([&] { set_topic(reg->channel, peon, "spam", false); });
    EXPECT_FALSE(has(lines, " TOPIC "));
    // The snarf level takes the topic as default.
    reg->levels[LVL_TOPICSNARF] = UL_OWNER;
    set_topic(reg->channel, boss, "[new] welcome", false);
    ASSERT_TRUE(reg->topic);
    EXPECT_EQ(*reg->topic, "[new] welcome");

    // The "topic" command (op access, by its template) fits the text into
    // the mask for a caller below the topic-enforcement level.
    reg->levels[LVL_ENFTOPIC] = UL_MASTER;
    find_true_entry(reg, peon->account)->access = UL_OP;
    add_member(peon, reg->channel);
    std::vector<std::string> answers;
    // "hi there" fills the single * of "[*] welcome".
    lines = lines_of([&] { modcmd_privmsg(peon, cs, "topic #t hi there", false); });
    (void)answers;
    EXPECT_TRUE(has(lines, "TOPIC #t :[hi there] welcome"));
    // A mask with two wildcards cannot be filled from one text, so the command refuses with the
    // two lines below.
    reg->topic_mask = "* and *";
    EXPECT_EQ(ask(peon, "topic #t hi"),
              (std::vector<std::string>{"I do not know how to make that topic work with the current topic mask in #t, which is: * and *",
                                        "Please make sure your topic at most 250 characters and matches the topic mask pattern."}));
}

TEST_F(enforcement, authentication_ops_invites_and_checks_bans)
{
    account* owner = make_account("owner");
    chan_registration* here = registered("#here", owner);
    chan_registration* there = registered("#there", owner);
    chan_registration* banned = registered("#banned", owner);
    account* peon = make_account("peonacct");
    add_chan_user_entry(here, peon, UL_OP, 0, std::nullopt);
    add_chan_user_entry(there, peon, UL_PEON, 0, std::nullopt)->flags |= USER_AUTOINVITE;
    irc_user* u = add_user("joiner");
    // #there is not seeded and u never joins it, so the invite there comes only from the
    // autoinvite flag.
    for (auto* reg : {here, banned})
        seed(reg->channel);
    add_member(u, here->channel);
    add_member(u, banned->channel);
    // The stored ban is added after u has already joined, so only the authentication check can act
    // on it.
    add_registered_ban(banned, "joiner!*@*", "owner", 1, 0, 0, "no");
    // Logging u in to the peon account ops it in #here, invites it to #there and kicks it from
    // #banned, all in this one call.
    auto lines = lines_of([&] { set_user_account(u, peon, false); });
    EXPECT_TRUE(has(lines, "+o joiner")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, ":ChanServ INVITE joiner #there"));
    EXPECT_TRUE(has(lines, "KICK #banned joiner :(owner) no"));
    EXPECT_TRUE(find_true_entry(here, peon)->present);
}

TEST_F(enforcement, dynamic_limit_after_the_delay)
{
    account* owner = make_account("owner");
    chan_registration* reg = registered("#d", owner);
    reg->flags |= CHANNEL_DYNLIMIT;
    std::vector<irc_user*> users;
    // 31 members joined. With no limit set, the joins alone schedule no limit change.
    for (int i = 0; i < 31; ++i)
        users.push_back(add_user("u" + std::to_string(i)));
    for (irc_user* u : users)
        add_member(u, reg->channel);
    // No limit: joins schedule nothing, the first part does.
    auto lines = lines_of([&] { current_time += 100; timeq_run_due(); });
    EXPECT_FALSE(has(lines, "+l"));
    remove_member(users.back(), reg->channel, "", false);
    // The part schedules the change, which does not run 29 seconds after the part but does after
    // 30.
    lines = lines_of([&] { current_time += 29; timeq_run_due(); });
    EXPECT_FALSE(has(lines, "+l"));
    lines = lines_of([&] { current_time += 1; timeq_run_due(); });
    EXPECT_TRUE(has(lines, ":ChanServ MODE #d ")) ;
    // With 30 members left, the limit set is 50.
    EXPECT_TRUE(has(lines, "+l 50"));
    EXPECT_EQ(reg->channel->limit, 50u);
}

} // namespace
} // namespace chanserv_test
