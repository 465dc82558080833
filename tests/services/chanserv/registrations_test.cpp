// Access levels and lookups, confirmation codes, merging of registrations
// and of accounts, and the do-not-register list.
#include "framework/bad_channels.h"
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

TEST(ChanServLevels, NamesAndNumbers)
{
    struct row {
        const char* text;
        int max;
        int level;
    } rows[] = {
        {"Coowner", 500, 400}, {"helper", 500, 0}, {"600", 500, 0}, {"501", 501, 501}, {"nobody", 500, 0},
        {"0", 500, 0},         {"PEON", 500, 100}, {"op", 500, 200}, {"owner", 500, 500}, {"helper", 600, 600},
        {"300x", 500, 300},    {"", 500, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(access_level_from_name(r.text, r.max), r.level) << r.text << " max " << r.max;
}

class registrations : public chanserv_env {};

TEST_F(registrations, info_lines_and_stored_ban_texts_belong_to_their_record)
{
    // Entries and bans are recycled from the channel pool: a record made
    // where a freed one was must not show the freed one's info line or texts.
    account* owner = make_account("owner");
    account* peon = make_account("peon");
    chan_registration* reg = registered("#room", owner);
    // The last argument is the optional info line; std::nullopt in later calls means the entry
    // starts without one.
    chan_user_entry* first = add_chan_user_entry(reg, peon, UL_PEON, 0, std::string_view("remember me"));
    ASSERT_NE(first->info(), nullptr);
    EXPECT_EQ(*first->info(), "remember me");
    delete_chan_user_entry(first, false);
    chan_user_entry* second = add_chan_user_entry(reg, peon, UL_OP, 0, std::nullopt);
    EXPECT_EQ(second, first);   // the same block
    EXPECT_EQ(second->info(), nullptr);
    // Setting an info line and then clearing it must leave no line at all, not an empty string.
    second->set_info("new");
    second->clear_info();
    EXPECT_EQ(second->info(), nullptr);

    // Both texts are longer than the stored fields, so the getters return them cut to
    // BAN_OWNER_LEN and BAN_MASK_LEN characters.
    std::string long_owner(40, 'o'), long_mask(120, 'm');
    registered_ban* ban = add_registered_ban(reg, long_mask, long_owner, 1, 0, 0, "a reason");
    EXPECT_EQ(ban->mask(), long_mask.substr(0, BAN_MASK_LEN));
    EXPECT_EQ(ban->owner(), long_owner.substr(0, BAN_OWNER_LEN));
    EXPECT_EQ(ban->reason(), "a reason");
    // New owner and reason, the mask given from the ban's own text.
    ban->set_texts(ban->mask(), "op", "");
    // The mask passed in is a view of the very text set_texts rewrites, yet it must come out
    // unchanged while owner and reason are replaced.
    EXPECT_EQ(ban->mask(), long_mask.substr(0, BAN_MASK_LEN));
    EXPECT_EQ(ban->owner(), "op");
    EXPECT_EQ(ban->reason(), "");
    // The ban and the recycled entry both point back at the registration they were added to, not
    // at anything the freed block held.
    EXPECT_EQ(ban->channel, reg);
    EXPECT_EQ(second->channel, reg);
}

// Each lookup moves the found entry to the front of reg->users. The peon, added last, starts in
// front, and the owner's lookup brings the owner there.
TEST_F(registrations, lookups_override_suspension_and_move_to_front)
{
    account* owner = make_account("owner");
    account* peon = make_account("peon");
    account* staff = make_account("staff", 0);
    staff->flags |= ACCOUNT_FLAG_HELPING;
    chan_registration* reg = registered("#room", owner);
    chan_user_entry* pe = add_chan_user_entry(reg, peon, UL_PEON, 0, std::nullopt);
    EXPECT_EQ(&reg->users.front(), pe);
    // With the third argument false a helping account gets nothing back, so that argument admits
    // the helper pseudo-entry. The fourth admits suspended entries, as the two peon lookups show.
    EXPECT_EQ(find_channel_access(reg, owner, true, false)->access, UL_OWNER);
    EXPECT_EQ(reg->users.front().account, owner);   // moved to the front

    // A suspended entry is hidden from ordinary lookups and returned only when suspended entries
    // are asked for.
    pe->flags |= USER_SUSPENDED;
    EXPECT_EQ(find_channel_access(reg, peon, true, false), nullptr);
    EXPECT_EQ(find_channel_access(reg, peon, true, true), pe);

    // A helping account gets the pseudo-entry, except in a NoDelete channel
    // when its operator level is below "nodelete_level" (1).
    EXPECT_EQ(find_channel_access(reg, staff, true, false)->access, UL_HELPER);
    EXPECT_EQ(find_channel_access(reg, staff, false, false), nullptr);
    reg->flags |= CHANNEL_NODELETE;
    EXPECT_EQ(find_channel_access(reg, staff, true, false), nullptr);
    // Raising ruvuzo_level to 1 reaches the nodelete_level of 1, so the pseudo-entry is given
    // again even in the NoDelete channel.
    staff->ruvuzo_level = 1;
    EXPECT_EQ(find_channel_access(reg, staff, true, false)->access, UL_HELPER);

    // The framework's view.
    irc_user* u = user_of("ownernick", owner);
    // "pubcmd" passes for the owner while its level is still the default 0.
    EXPECT_EQ(get_channel_provider().find_access(u, reg->channel, true), UL_OWNER);
    EXPECT_TRUE(get_channel_provider().check_level(u, reg->channel, "pubcmd", false, false));
    // 501 is above the owner's 500, so the plain check fails; with its last argument true the same
    // check passes.
    reg->levels[LVL_PUBCMD] = 501;
    EXPECT_FALSE(check_channel_level(reg->channel, u, LVL_PUBCMD, false, false));
    EXPECT_TRUE(check_channel_level(reg->channel, u, LVL_PUBCMD, false, true));
    EXPECT_EQ(count_owned(owner), 1u);
    // 501 is above the owner level, so adding such an entry is refused with nullptr.
    EXPECT_EQ(add_chan_user_entry(reg, peon, 501, 0, std::nullopt), nullptr);
}

TEST_F(registrations, confirmation_code_folds_case_and_wraps)
{
    account* a = make_account("Someone");
    chan_registration* reg = registered("#Chan", a);
    // hash = fold(hash * 31 + upper(c)) over "Someone#Chan", as 32 bits.
    std::uint32_t h = 0;
    // The hash runs over the uppercased text with wrapping 32-bit arithmetic: 'S' is 83, giving
    // 83, then 83 * 31 + 'O' (79) = 2652, and so on. The result prints as eight lowercase hex
    // digits with leading zeros.
    for (char c : std::string("SOMEONE#CHAN"))
        h = h * 31u + static_cast<unsigned char>(c);
    char want[16];
    std::snprintf(want, sizeof want, "%08x", h);
    // users.front() is the owner's entry, the only one in the new registration.
    EXPECT_EQ(confirmation_code(&reg->users.front()), want);
}

TEST_F(registrations, merge_keeps_stronger_entries_and_covering_bans)
{
    account* a = make_account("a");
    account* b = make_account("b");
    account* c = make_account("c");
    chan_registration* src = registered("#src", a);
    chan_registration* dst = registered("#dst", c);
    // b is listed in both channels (300 in #src, 400 in #dst), and a owns #src while holding 200
    // in #dst, so the merge must pick the stronger of each pair.
    add_chan_user_entry(src, b, 300, 10, std::nullopt);
    add_chan_user_entry(dst, b, 400, 5, std::nullopt);
    add_chan_user_entry(dst, a, 200, 5, std::nullopt);
    // A permanent ban covering a timed one stays permanent; a timed ban
    // covering a later-expiring one takes the later time.
    add_registered_ban(dst, "*!*@*.example", "c", 1, 0, 0, "perm");
    // This ban is covered by the permanent "*!*@*.example" in #dst, so it is dropped.
    add_registered_ban(src, "*!*@host.example", "a", 1, 0, current_time + 100, "timed");
    // "*!*@*.other" covers #dst's "*!*@x.other", which expires later (+500). The broad ban
    // survives with the later time and the narrow one goes.
    add_registered_ban(src, "*!*@*.other", "a", 1, 0, current_time + 100, "broad");
    add_registered_ban(dst, "*!*@x.other", "c", 1, 0, current_time + 500, "narrow");
    // Nothing covers this mask, so it is carried over unchanged.
    add_registered_ban(src, "nick!*@*", "a", 1, 0, 0, "alone");
    // #src's later visit wins, and its registration time of 5 is kept.
    src->visited = current_time + 7;
    src->registered = 5;
    merge_channels(src, dst);

    std::map<std::string, unsigned> levels;
    for (const auto& e : dst->users)
        levels[e.account->name()] = e.access;
    // a keeps its 500 from #src over its 200 in #dst, b keeps 400 over 300, and c, owner of #dst,
    // stays at 500.
    EXPECT_EQ(levels, (std::map<std::string, unsigned>{{"a", 500}, {"b", 400}, {"c", 500}}));
    std::map<std::string, std::time_t> bans;
    for (const auto& ban : dst->bans)
        bans[std::string(ban.mask())] = ban.expires;
    EXPECT_EQ(bans, (std::map<std::string, std::time_t>{
                        {"*!*@*.example", 0}, {"*!*@*.other", current_time + 500}, {"nick!*@*", 0}}));
    EXPECT_EQ(dst->visited, current_time + 7);
    EXPECT_EQ(dst->registered, 5);
    // The count is #dst's three entries plus whatever entries still sit on #src after the merge.
    EXPECT_EQ(cs_state().entry_count, 3u + src->users.size());

    // The surviving ban's expiry event runs at the later time.
    current_time += 501;
    // At +501 the expiry of the surviving "*!*@*.other" ban has passed, leaving only the two
    // permanent bans.
    timeq_run_due();
    EXPECT_EQ(dst->bans.size(), 2u);
}

TEST_F(registrations, account_merge_unregister_and_rename)
{
    account* a = make_account("a");
    account* b = make_account("b");
    chan_registration* one = registered("#one", a);
    chan_registration* two = registered("#two", b);
    add_chan_user_entry(one, b, 200, 0, std::nullopt);
    add_dnr("*b", "staff", "no");
    // b's channel entries move to a. a now also owns #two, and in #one, which a already owns, b's
    // 200 entry is dropped, leaving a alone.
    get_account_channel_operations().merge(a, b);
    EXPECT_EQ(b->channels, nullptr);
    EXPECT_EQ(count_owned(a), 2u);
    EXPECT_EQ(one->users.size(), 1u);

    get_account_hooks().rename.run(b, "b");   // b is still named "b": nothing moves
    // After the account is renamed, running the hook with the old name "b" rewrites the account
    // DNR "*b" to "*bee".
    rename_account(b, "bee");
    get_account_hooks().rename.run(b, "b");
    // With no channel name, find_dnr looks the record up by account alone.
    EXPECT_NE(find_dnr(std::nullopt, b), nullptr);
    EXPECT_EQ(find_dnr(std::nullopt, b)->name, "*bee");

    // a's logged-in user gives the unregistration notice somewhere to go.
    irc_user* u = user_of("anick", a);
    EXPECT_EQ(cs_state().registrations.size(), 2u);
    emit_capture cap;
    // Unregistering a removes both registrations, since a owns both after the merge.
    get_account_hooks().unregister.run(nullptr, a);
    EXPECT_TRUE(cs_state().registrations.empty());
    auto lines = cap.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("NOTICE anick :As a result of your account unregistration") != std::string::npos;
    }));
    (void)u;
    (void)two;
}

TEST_F(registrations, dnr_lookup_order)
{
    account* a = make_account("acct");
    add_dnr("#exact", "s", "plain");
    add_dnr("#bad*", "s", "mask");
    add_dnr("*acct", "s", "account");
    // When an account is given, its "*acct" record is found before the exact channel-name record.
    EXPECT_EQ(find_dnr(std::string_view("#exact"), a)->reason, "account");
    EXPECT_EQ(find_dnr(std::string_view("#exact"), nullptr)->reason, "plain");
    // "#bad*" is matched as a wildcard mask against the channel name.
    EXPECT_EQ(find_dnr(std::string_view("#badness"), nullptr)->reason, "mask");
    EXPECT_EQ(find_dnr(std::string_view("#good"), nullptr), nullptr);
    // The name is cut to DNR_NAME_LEN characters when stored.
    EXPECT_EQ(add_dnr(std::string(250, 'x'), std::string(40, 's'), "r")->name.size(), DNR_NAME_LEN);
}

// Registering a channel is for staff in helping mode by default; a network
// that clears "helping" from the binding lets users register their own
// (and "move", which takes its rules from "register", follows the default).
TEST_F(registrations, register_needs_helping_until_the_binding_drops_it)
{
    account* owner = make_account("owner");
    irc_user* u = user_of("ownernick", owner);
    EXPECT_EQ(ask_plain(u, "register #mine"),
              std::vector<std::string>{"You must have security override (helping mode) on to use this command."});
    EXPECT_EQ(count_owned(owner), 0u);

    // Clearing "helping" from the binding's flags only takes effect for commands once
    // modcmd_compute_effective has recomputed them.
    modcmd_binding* b = cs_service->commands.find("register")->get();
    ASSERT_TRUE(modcmd_set_option(b, nullptr, nullptr, "flags", "-helping"));
    modcmd_compute_effective(b);
    EXPECT_EQ(ask_plain(u, "register #mine"), std::vector<std::string>{"You now have ownership of #mine."});
    EXPECT_EQ(count_owned(owner), 1u);
    // Only the "register" binding was changed, so "move" still demands helping mode.
    EXPECT_EQ(ask_plain(u, "move #mine #other"),
              std::vector<std::string>{"You must have security override (helping mode) on to use this command."});
}

// Names refused by "register" and "move": bad-word channels (the operator
// service's check, stubbed here) and names longer than the network allows.
class channel_names : public chanserv_env {
protected:
    void SetUp() override
    {
        chanserv_env::SetUp();
        // The stub flags any name containing "warez" in any case, so both "#WareZ" and "#newwarez"
        // are refused.
        set_illegal_channel_check([](std::string_view name) { return fold_find(name, "warez") != std::string_view::npos; });
        owner = make_account("owner");
        // A staff account in helping mode runs every command, so only the name checks can refuse
        // them.
        account* staff_acct = make_account("staff", 900);
        staff_acct->flags |= ACCOUNT_FLAG_HELPING;
        staff = user_of("staff", staff_acct);
    }
    void TearDown() override
    {
        // Clears the stub so no later test sees illegal names.
        set_illegal_channel_check(nullptr);
        chanserv_env::TearDown();
    }

    account* owner = nullptr;
    irc_user* staff = nullptr;
};

TEST_F(channel_names, register_and_move_refuse_illegal_and_long_names)
{
    // "#" plus 31 letters is exactly 32 characters and is accepted, while one more letter is
    // refused.
    const std::string longest = "#" + std::string(31, 'a');   // 32 characters, the default limit
    const std::string too_long = "#" + std::string(32, 'b');
    const std::string huge = "#" + std::string(300, 'c');
    const std::string too_long_text = "Channel names on this network may be at most 32 characters long.";
    // "#old-warez" exists unregistered beforehand, so its rows check that it stays unregistered
    // rather than absent.
    channel_create_or_merge("#old-warez", current_time, "", "");
    // #room is the source of every "move" row. Refused moves leave it registered, so the final
    // move still has something to move.
    registered("#room", owner);
    struct row {
        std::string command;
        std::string reply;
        std::string created;   // a channel the command must (not) leave registered
        bool registers;
    } rows[] = {
        {"register #WareZ *owner", "#WareZ is an illegal channel, and cannot be registered.", "#WareZ", false},
        {"register #old-warez *owner", "#old-warez is an illegal channel, and cannot be registered.", "#old-warez", false},
        {"register " + too_long + " *owner", too_long_text, too_long, false},
        {"register " + huge + " *owner", too_long_text, huge, false},
        {"register " + longest + " *owner", "owner now has ownership of " + longest + ".", longest, true},
        {"move #room #old-warez", "#old-warez is an illegal channel, and cannot be registered.", "#old-warez", false},
        {"move #room #newwarez", "#newwarez is an illegal channel, and cannot be registered.", "#newwarez", false},
        {"move #room " + too_long, too_long_text, too_long, false},
        {"move #room #moved", "Channel registration has been moved to #moved.", "#moved", true},
    };
    // Each row must give a single reply line, and the named channel must exist with a registration
    // exactly when the row says it registers.
    for (const auto& r : rows) {
        EXPECT_EQ(ask_plain(staff, r.command), std::vector<std::string>{r.reply}) << r.command;
        irc_channel* c = find_channel(r.created);
        EXPECT_EQ(c && c->registration, r.registers) << r.command;
    }
    // Refused names never create the channel at all, unlike "#old-warez", which existed before.
    EXPECT_EQ(find_channel("#newwarez"), nullptr);
    EXPECT_EQ(find_channel(huge), nullptr);
}

class channel_name_limit : public channel_names {
protected:
    std::string chanserv_conf() const override { return "\"max_chan_name_length\" \"20\"; "; }
};

TEST_F(channel_name_limit, is_configurable)
{
    // "#" plus 20 letters is 21 characters, one over the configured 20. "#" plus 19 is exactly 20
    // and is accepted.
    EXPECT_EQ(ask_plain(staff, "register #" + std::string(20, 'x') + " *owner"),
              std::vector<std::string>{"Channel names on this network may be at most 20 characters long."});
    EXPECT_EQ(ask_plain(staff, "register #" + std::string(19, 'x') + " *owner"),
              std::vector<std::string>{"owner now has ownership of #" + std::string(19, 'x') + "."});
}

} // namespace
} // namespace chanserv_test
