// Nick ownership in process: the nick check with every reclaim action, at
// once and delayed, mode "r" after a nick change, the nick commands, GHOST,
// and the information commands (ACCOUNTINFO for its holder, others and
// staff, USERINFO, STATUS, VACATION).
#include <gtest/gtest.h>

#include "nickserv_fixture.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Each test starts with account "owner" holding the nicks "owned" and "owned2", and no user
// connected.
class NickOwnership : public nickserv_env {
protected:
    void SetUp() override
    {
        nickserv_env::SetUp();
        owner = make_account("owner");
        add_nick("owned", owner);
        add_nick("owned2", owner);
    }

    // The lines emitted while a user arrives.
    strings arrive(std::string_view nick, std::string_view stamp = "")
    {
        // The capture covers the whole arrival, so the lines returned are what the nick check sent
        // to the new user.
        emit_capture cap;
        add_user(nick, "+i", stamp);
        return cap.take();
    }

    account* owner = nullptr;
};

// The notice sent to an unauthenticated user of "owned".
const std::string WARNING =
    ":NickServ NOTICE owned :owned is a registered nick - you must auth to account owner or change your nick.";
// The kill, whose reason names the services server and bot.
const std::string KILL = ":NickServ KILL owned :services.test!NickServ (Unauthenticated user of nick.)";

TEST_F(NickOwnership, CheckOnConnectWithEachAction)
{
    // The nick-owned warning is sent in addition to the action, so "warn" with that option on
    // gives two warnings. The SVSNICK guest number varies and only the start of its line is
    // matched. Only "kill" removes the user.
    struct C {
        reclaim_action action;
        bool warn_owned;
        strings lines;   // an SVSNICK line is matched by its start
        bool removed;
    } cases[] = {
        {reclaim_action::none, false, {}, false},
        {reclaim_action::none, true, {WARNING}, false},
        {reclaim_action::warn, false, {WARNING}, false},
        {reclaim_action::warn, true, {WARNING, WARNING}, false},
        {reclaim_action::svsnick, false, {":NickServ SVSNICK owned Guest"}, false},
        {reclaim_action::kill, false, {KILL}, true},
    };
    // The cases share one fixture, so each rewrites both options before the arrival.
    for (const C& c : cases) {
        ns_conf().auto_reclaim = c.action;
        ns_conf().warn_nick_owned = c.warn_owned;
        strings lines = arrive("owned");
        ASSERT_EQ(lines.size(), c.lines.size()) << int(c.action);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        irc_user* u = find_user("owned");
        EXPECT_EQ(u == nullptr, c.removed) << int(c.action);
        if (u) {
            // A user who is not the owner never gets mode r, whatever the action.
            EXPECT_FALSE(u->modes & UMODE_REGISTERED);
            // Removed so the next case can arrive as "owned" again.
            remove_user(u, nullptr, false, "");
        }
    }
    // The owner's own user, stamped by the network, gets mode r back.
    ns_conf().auto_reclaim = reclaim_action::kill;
    // The user arrives stamped with the owner's id key, so it is treated as the owner and gets +r
    // with its connect time 1000, and the kill action does not apply.
    EXPECT_EQ(arrive("owned", owner->id_key()), strings{":NickServ SVSMODE owned 1000 +r"});
    EXPECT_TRUE(find_user("owned")->modes & UMODE_REGISTERED);
    // Nobody's nick: nothing.
    EXPECT_EQ(arrive("free"), strings{});
}

TEST_F(NickOwnership, SvsnickPicksAFreeGuestNick)
{
    ns_conf().auto_reclaim = reclaim_action::svsnick;
    strings lines = arrive("owned");
    ASSERT_EQ(lines.size(), 1u);
    // ":NickServ SVSNICK owned GuestN :time", N from 0 to 9999.
    std::string guest = lines[0].substr(std::string(":NickServ SVSNICK owned ").size());
    guest = guest.substr(0, guest.find(' '));
    ASSERT_GT(guest.size(), 5u);
    int n = std::stoi(guest.substr(5));
    EXPECT_TRUE(n >= 0 && n <= 9999) << guest;
    // The user keeps the nick until the network announces the change.
    EXPECT_NE(find_user("owned"), nullptr);
}

TEST_F(NickOwnership, DelayedReclaim)
{
    ns_conf().auto_reclaim = reclaim_action::kill;
    ns_conf().auto_reclaim_delay = 30;

    // Not authenticated in time: killed when the delay ends.
    EXPECT_EQ(arrive("owned"), strings{});
    // One second before the delay ends nothing happens; at exactly 30 seconds the kill is sent.
    current_time += 29;
    timeq_run_due();
    EXPECT_NE(find_user("owned"), nullptr);
    current_time += 1;
    {
        emit_capture cap;
        timeq_run_due();
        EXPECT_EQ(cap.take(), strings{KILL});
    }
    EXPECT_EQ(find_user("owned"), nullptr);

    // Authenticated to the owner in time: nothing happens.
    arrive("owned");
    // Authenticating to the owner before the delay ends cancels the reclaim, even 60 seconds
    // later.
    set_user_account(find_user("owned"), owner, true);
    current_time += 60;
    timeq_run_due();
    ASSERT_NE(find_user("owned"), nullptr);
    remove_user(find_user("owned"), nullptr, false, "");

    // A nick change in the delay: the old event is gone, the new nick is
    // checked on its own.
    arrive("owned");
    irc_user* u = find_user("owned");
    current_time += 20;
    // Leaving the nick at 20 seconds cancels its event, so at 40 seconds, past the old deadline,
    // the user is still there.
    change_nick(u, "elsewhere", false, current_time);
    current_time += 20;
    timeq_run_due();
    EXPECT_EQ(find_user("elsewhere"), u);
    // The owned nick entered at 40 seconds gets a fresh 30-second delay: still present 29 seconds
    // later, killed at 30.
    change_nick(u, "owned2", false, current_time);
    current_time += 29;
    timeq_run_due();
    EXPECT_EQ(find_user("owned2"), u);
    current_time += 1;
    timeq_run_due();
    EXPECT_EQ(find_user("owned2"), nullptr);

    // A user who leaves takes its events along.
    std::size_t events = timeq_count();
    arrive("owned");
    EXPECT_EQ(timeq_count(), events + 1);
    remove_user(find_user("owned"), nullptr, false, "");
    EXPECT_EQ(timeq_count(), events);
}

TEST_F(NickOwnership, ModeRAfterNickChange)
{
    irc_user* u = user_of("someone", owner);
    emit_capture cap;
    // The owner's user taking an owned nick gets +r, sent with the nick-change time 2000.
    change_nick(u, "owned", false, 2000);
    EXPECT_EQ(cap.take(), strings{":NickServ SVSMODE owned 2000 +r"});
    EXPECT_TRUE(u->modes & UMODE_REGISTERED);
    // The hub drops r on a change to a nick nobody owns, and so do we.
    change_nick(u, "plain", false, 2001);
    EXPECT_EQ(cap.take(), strings{});
    EXPECT_FALSE(u->modes & UMODE_REGISTERED);
    // Nick ownership turned off: never r.
}

TEST_F(NickOwnership, NickCommands)
{
    irc_user* me = user_of("mine", owner);
    account* other = make_account("other");
    irc_user* them = user_of("theirs", other);
    account* boss_acct = make_account("boss", 900);
    irc_user* boss = user_of("boss", boss_acct, "+o");
    boss_acct->flags |= ACCOUNT_FLAG_HELPING;
    // A limit of three nicks per account for REGNICK; staff commands ignore it.
    ns_conf().nicks_per_account = 3;

    // The cases run in order and share state. REGNICK registers the user's current nick, and
    // NICKINFO ignores case and replies with the stored lower-case name. The staff commands need
    // helping mode, which only boss has. After the cases owner holds mine and owned, since owned2
    // was unregistered.
    struct C {
        irc_user* who;
        const char* text;
        strings reply;
    } cases[] = {
        {me, "regnick", {"Nick mine has been registered to you."}},
        {me, "nickinfo MINE", {"Nick mine is owned by account owner."}},
        {me, "nickinfo nobody", {"User with nick nobody does not exist."}},
        {them, "regnick", {"Nick theirs has been registered to you."}},
        {me, "unregnick theirs", {"The nick theirs is not registered to you."}},
        {me, "unregnick ghostly", {"I know nothing about nick ghostly."}},
        {boss, "oregnick *other extra", {"Nick extra has been registered to account other."}},
        {boss, "oregnick *other extra", {"Nick extra already registered."}},
        {boss, "oregnick *other bad!nick",
         {"Nickname bad!nick not registered because it is in use by a network service, is too long, or contains "
          "invalid characters."}},
        {boss, "oregnick *other NickServ",
         {"Nickname NickServ not registered because it is in use by a network service, is too long, or contains "
          "invalid characters."}},
        {boss, "oregnick *nobody x", {"Account nobody has not been registered."}},
        {boss, "ounregnick extra", {"Nick extra has been unregistered."}},
        {boss, "ounregnick extra", {"Nick extra has not been registered to any account."}},
        {them, "ounregnick owned", {"You must have security override (helping mode) on to use this command."}},
        {me, "unregnick OWNED2", {"Nick owned2 has been unregistered."}},
    };
    for (const C& c : cases)
        EXPECT_EQ(say(c.who, c.text), c.reply) << c.text;
    EXPECT_EQ(nicks_of(owner), (strings{"mine", "owned"}));
    EXPECT_EQ(nicks_of(other), strings{"theirs"});

    // The per-account limit applies to REGNICK, not to staff.
    add_nick("third", owner);
    change_nick(me, "fourth", false, 2000);
    EXPECT_EQ(say(me, "regnick"), strings{"You have already registered the maximum permitted number of nicks."});
    EXPECT_EQ(say(boss, "oregnick *owner fourth"), strings{"Nick fourth has been registered to account owner."});

    // An equal operator level outranks OUNREGNICK.
    account* peer_acct = make_account("peer", 900);
    add_nick("peernick", peer_acct);
    EXPECT_EQ(say(boss, "ounregnick peernick"), strings{"peernick outranks you (command has no effect)."});

    // Unregistering the nick a user is on takes its mode r away.
    change_nick(me, "owned", false, 2001);
    ASSERT_TRUE(me->modes & UMODE_REGISTERED);
    EXPECT_EQ(say(me, "unregnick"), (strings{":NickServ SVSMODE owned 2001 -r", "Nick owned has been unregistered."}));
    EXPECT_FALSE(me->modes & UMODE_REGISTERED);

    // Only the first line is checked, as help text may follow the refusal.
    auto r = say(me, "oregnick x");
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], "You must have security override (helping mode) on to use this command.");
    r = say(boss, "nickinfo");
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], "nickinfo requires more parameters.");
}

TEST_F(NickOwnership, ReclaimCommand)
{
    irc_user* me = user_of("mine", owner);
    account* other = make_account("other");
    add_nick("theirs", other);
    add_user("theirs");

    // A nick nobody registered, a nick of another account, and a nick of one's own account that
    // nobody is using are each refused.
    struct C {
        const char* text;
        strings reply;
    } refusals[] = {
        {"reclaim nobody", {"I know nothing about nick nobody."}},
        {"reclaim theirs", {"The nick theirs is not registered to you."}},
        {"reclaim owned2", {"User with nick owned2 does not exist."}},
    };
    for (const C& c : refusals)
        EXPECT_EQ(say(me, c.text), c.reply) << c.text;
    // Once "mine" is registered to owner, reclaiming it is refused as reclaiming oneself.
    add_nick("mine", owner);
    EXPECT_EQ(say(me, "reclaim mine"), strings{"I will not let you kill yourself."});

    // Each action of the RECLAIM option: the holder gets the action's line first, then the caller
    // gets the reply. "none" refuses and sends only the reply.
    struct A {
        reclaim_action action;
        std::string line;   // what the holder gets (its start)
        std::string reply;
    } actions[] = {
        {reclaim_action::none, "", "You cannot manually reclaim a nick."},
        {reclaim_action::warn, WARNING, "Sent a request for owned to change their nick."},
        {reclaim_action::svsnick, ":NickServ SVSNICK owned Guest", "Forcibly changed owned's nick."},
        {reclaim_action::kill, KILL, "Disconnected owned from the network."},
    };
    for (const A& a : actions) {
        ns_conf().reclaim = a.action;
        // A fresh holder for each action; only a kill removes it, and otherwise it is removed
        // before the next round.
        irc_user* holder = add_user("owned");
        emit_capture cap;
        modcmd_privmsg(me, bot, "reclaim owned", false);
        strings lines = cap.take();
        ASSERT_EQ(lines.size(), a.line.empty() ? 1u : 2u);
        if (!a.line.empty()) {
            EXPECT_EQ(lines[0].rfind(a.line, 0), 0u) << lines[0];
        }
        EXPECT_EQ(lines.back(), ":NickServ NOTICE mine :" + a.reply);
        EXPECT_EQ(find_user("owned") == nullptr, a.action == reclaim_action::kill);
        if (find_user("owned"))
            remove_user(holder, nullptr, false, "");
    }
}

TEST_F(NickOwnership, Ghost)
{
    irc_user* me = user_of("mine", owner);
    irc_user* old = user_of("oldme", owner);
    irc_user* stranger = add_user("stranger");
    (void)stranger;
    // Ghosting one's own nick, an unknown nick, or a user of another account is refused.
    EXPECT_EQ(say(me, "ghost mine"), strings{"You may not ghost-kill yourself."});
    EXPECT_EQ(say(me, "ghost nobody"), strings{"User with nick nobody does not exist."});
    EXPECT_EQ(say(me, "ghost stranger"), strings{"stranger is not authed to your account; you may not ghost-kill them."});
    // The nick matches regardless of case. The caller sees the kill reason, then the confirmation,
    // and only the ghost leaves owner's user list.
    EXPECT_EQ(say(me, "ghost OLDME"),
              (strings{"services.test!NickServ (Ghost kill on account owner (requested by mine).)",
                       "OLDME has been killed as a ghost."}));
    EXPECT_EQ(find_user("oldme"), nullptr);
    EXPECT_EQ(owner->users, me);
    EXPECT_NE(find_user("stranger"), nullptr);
    (void)old;
}

TEST_F(NickOwnership, InformationCommands)
{
    // Registered at time 0, so the expected date is built below from ctime_r of 0; its trailing
    // newline is removed.
    owner->registered = 0;
    // 90000 seconds is 25 hours, shown as "1 day and 1 hour".
    owner->lastseen = current_time - 90000;
    owner->set_infoline("hello there");
    owner->set_masks(string_list{"*@a.example", "*@b.example"});
    owner->set_last_quit_host("id@old.example");
    irc_user* anon = add_user("anon");
    std::time_t zero = 0;
    char buf[64];
    std::string registered = ctime_r(&zero, buf);
    registered = "  Registered on: " + registered.substr(0, registered.size() - 1);
    // The five lines that anyone may see; the rest are shown only to the holder or to staff who
    // may see them.
    const strings first_block = {
        "Account information for owner:", "  Account ID: 1", registered, "  Last seen: 1 day and 1 hour",
        "  Infoline: hello there",
    };
    // (Without an account, replies keep their formatting codes.)
    strings anon_block = first_block;
    // An unauthenticated caller gets the name still in bold codes; without an argument it is
    // refused.
    anon_block[0] = "Account information for \x02owner\x02:";
    EXPECT_EQ(say(anon, "accountinfo *owner"), anon_block);
    EXPECT_EQ(say(anon, "accountinfo"), strings{"You must be authenticated first."});

    irc_user* me = user_of("mine", owner);
    // With a user on the account, last seen is "Right now!". Nicks are listed owned2 then owned,
    // and "mine" is only the current nick, not a registered one.
    strings own = say(me, "accountinfo");
    strings expected = {
        "Account information for owner:", "  Account ID: 1", registered, "  Last seen: Right now!", "  Infoline: hello there", "  Flags: None", "  Last quit hostmask: id@old.example",
        "  Nickname(s): owned2 owned", "  Hostmask(s): *@a.example *@b.example", "  Channel(s): None",
        "  Current nickname(s): mine",
    };
    EXPECT_EQ(own, expected);

    // Staff who outrank the account see the rest; others do not.
    account* helper_acct = make_account("helper");
    irc_user* helper = user_of("helper", helper_acct);
    // Without helping mode the helper sees only the five public lines.
    EXPECT_EQ(say(helper, "accountinfo mine").size(), 5u);
    helper_acct->flags |= ACCOUNT_FLAG_HELPING;
    EXPECT_EQ(say(helper, "accountinfo mine"), expected);
    // Level 100 against the helper's 0: the helper now gets the public lines, a vacation line and
    // the outranked notice, 7 lines in all.
    owner->ruvuzo_level = 100;
    owner->set_epithet("the owner");
    owner->flags |= ACCOUNT_FLAG_VACATION | ACCOUNT_FLAG_NO_EXPIRE;
    strings outranked = say(helper, "accountinfo mine");
    ASSERT_EQ(outranked.size(), 7u);
    EXPECT_EQ(outranked[5], "  On vacation.");
    EXPECT_EQ(outranked[6], "owner outranks you (command has no effect).");
    // An operator of level 500 outranks owner and sees the flags, including +n from the no-expire
    // flag, and the epithet.
    account* oper_acct = make_account("oper", 500);
    irc_user* oper = user_of("oper", oper_acct, "+o");
    strings full = say(oper, "accountinfo *owner");
    ASSERT_GE(full.size(), 8u);
    EXPECT_EQ(full[6], "  Flags: +fn");
    EXPECT_EQ(full[7], "  Epithet: the owner");

    // Long lists are packed into lines of at most 400 characters; an item
    // longer than a line is cut.
    string_list long_masks;
    // Forty short masks plus one of 602 characters, longer than any line.
    for (int i = 0; i < 40; ++i)
        long_masks.push_back("*@host-number-" + std::to_string(i) + ".example.org");
    long_masks.push_back("*@" + std::string(600, 'x'));
    owner->set_masks(long_masks);
    unsigned mask_lines = 0, mask_items = 0;
    for (const std::string& l : say(me, "accountinfo")) {
        if (l.rfind("  Hostmask(s): ", 0) != 0)
            continue;
        ++mask_lines;
        std::string items = l.substr(15);
        EXPECT_LE(items.size(), 400u);
        // Counts one item per line plus one per space between items.
        for (std::size_t p = 0; p != std::string::npos; p = items.find(' ', p + 1))
            ++mask_items;
    }
    // All 41 masks appear, the long one cut rather than dropped, spread over at least three lines.
    EXPECT_EQ(mask_items, 41u);
    EXPECT_GE(mask_lines, 3u);

    EXPECT_EQ(say(me, "userinfo mine"), strings{"mine is authenticated to account owner."});
    EXPECT_EQ(say(me, "userinfo ANON"), strings{"anon is not authenticated to any account."});
    EXPECT_EQ(say(me, "userinfo nobody"), strings{"User with nick nobody does not exist."});
    // Owner holds 2 registered nicks; the 3 accounts are owner, helper and oper, and the 2 nicks
    // held globally are both owner's.
    EXPECT_EQ(say(me, "status"), (strings{"There are 2 nicks registered to your account.",
                                          "There are 3 accounts and 2 nicks registered globally."}));
    EXPECT_EQ(say(anon, "status"), (strings{"You are not authenticated against any account.",
                                            "There are 3 accounts and 2 nicks registered globally."}));
    // Vacation is cleared first so the command visibly sets it again.
    owner->flags &= ~ACCOUNT_FLAG_VACATION;
    EXPECT_EQ(say(me, "vacation"),
              strings{"You are now on vacation.  Your account will be preserved until you authenticate again."});
    EXPECT_TRUE(owner->flags & ACCOUNT_FLAG_VACATION);
}

} // namespace
