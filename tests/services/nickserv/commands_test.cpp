// The account service's staff commands through the dispatcher: RENAME,
// MERGE, MERGEDB and SEARCH, their main paths and their refusals.
#include <gtest/gtest.h>

#include "nickserv_fixture.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Adds nothing to the shared environment, so each test starts from the fresh configuration,
// network and bound NickServ commands that its SetUp builds and TearDown removes.
class NickservCommands : public nickserv_env {};

TEST_F(NickservCommands, Rename)
{
    account* joe_acct = make_account("joe");
    // Kept so the rename can be checked to leave the numeric id unchanged while the name changes.
    std::uint64_t id = joe_acct->id;
    add_nick("joe", joe_acct);
    irc_user* joe = user_of("joe", joe_acct);
    // Level 900 against joe's level 0 is what makes the later "rename boss chief" refused as
    // outranked.
    account* boss = make_account("boss", 900);
    user_of("boss", boss, "+o");
    // The hook is a captureless lambda, so it can only record into static storage; cleared first
    // because a static keeps its value across runs of the test.
    static std::string hook_saw;
    hook_saw.clear();
    on_account_rename([](account* a, std::string_view old, void*) { hook_saw = a->name() + "<-" + std::string(old); });

    // A leading "*" names an account directly, while a bare word names a user by nick and takes
    // that user's account ("rename ghost x" fails as an unknown nick). Joe renames his own account
    // here without any staff level.
    EXPECT_EQ(say(joe, "rename *joe joseph"), strings{"joe's account name has been changed to joseph."});
    EXPECT_EQ(hook_saw, "joseph<-joe");
    // The old name no longer resolves, and the lookup by the new name ignores case, since "JOSEPH"
    // finds the record.
    EXPECT_EQ(get_account("joe"), nullptr);
    ASSERT_EQ(get_account("JOSEPH"), joe_acct);
    EXPECT_EQ(joe_acct->id, id);
    EXPECT_EQ(get_nick_info("joe").owner, joe_acct);
    EXPECT_EQ(logged("renamed"), strings{"info: joseph renamed account joe to joseph."});

    // Each case is refused and changes nothing. "rename joe ..." goes through the nick, so the
    // replies name the account joseph. A name taken by a service is refused like a name with bad
    // characters.
    struct C {
        const char* text;
        strings reply;
    } cases[] = {
        {"rename boss chief", {"boss outranks you (command has no effect)."}},
        {"rename joe boss", {"Account boss is already registered."}},
        {"rename joe bad!name",
         {"Account joseph not renamed to bad!name because it is in use by a network services, or contains invalid characters."}},
        {"rename joe NickServ",
         {"Account joseph not renamed to NickServ because it is in use by a network services, or contains invalid characters."}},
        {"rename *nobody x", {"Account nobody has not been registered."}},
        {"rename ghost x", {"User with nick ghost does not exist."}},
        {"rename NickServ x", {"NickServ is a network service; you can only use that command on real users."}},
    };
    // The case text is streamed into any failure so the refused command is named.
    for (const C& c : cases)
        EXPECT_EQ(say(joe, c.text), c.reply) << c.text;
    // The refused rename of the higher-ranked account left it under its old name.
    EXPECT_EQ(get_account("boss"), boss);
    // Too few words: the reply, then the command's help.
    auto r = say(joe, "rename *joseph");
    // Checked before indexing, since the help text after the error may run over several lines.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], "rename requires more parameters.");
    EXPECT_EQ(r[1], "RENAME");
    // Renaming to another case of the same name is allowed.
    EXPECT_EQ(say(joe, "rename *joseph Joseph"), strings{"joseph's account name has been changed to Joseph."});
    // A user without an account is refused before any argument is looked at; the reply keeps its
    // bold codes because the user has no account.
    EXPECT_EQ(say(add_user("anon"), "rename *joseph x"), strings{"You must first authenticate with \x02NickServ\x02."});
}

TEST_F(NickservCommands, Merge)
{
    account* amy = make_account("amy");
    // Ben's level 10 must survive the merge, since ben is the target.
    account* ben = make_account("ben", 10);
    add_nick("a1", amy);
    add_nick("a2", amy);
    add_nick("b1", ben);
    // The shared mask differs from ben's only by case, so after the merge ben keeps a single copy,
    // his own, plus amy's other mask.
    amy->set_masks(string_list{"*@amy.example", "*@shared.example"});
    ben->set_masks(string_list{"*@SHARED.example"});
    // Only amy has a fakehost, and the merged account is expected to carry it.
    amy->set_fakehost("amy.host");
    // u2 is authenticated before u1, so after the merge ben's user list is u2 followed by the
    // moved u1.
    irc_user* u2 = user_of("u2", ben);
    irc_user* u1 = user_of("u1", amy);
    // Amy was seen later than ben, and the merged record is expected to take that later time.
    amy->lastseen = current_time + 5;
    account* staff = make_account("staff", 900);
    irc_user* op = user_of("op", staff, "+o");
    // The merge commands need helping mode; the flag is cleared again at the end to show the
    // refusal.
    staff->flags |= ACCOUNT_FLAG_HELPING;

    // Static for the same reason as in Rename: the hooks are captureless lambdas.
    static strings events;
    events.clear();
    on_account_merge([](irc_user* actor, account* into, account* from, void*) {
        events.push_back("merge " + std::string(actor->nick()) + " " + from->name() + ">" + into->name());
    });
    on_account_auth([](irc_user* u, account* prev, void*) {
        events.push_back("auth " + std::string(u->nick()) + " from " + (prev ? std::string(prev->name()) : "-"));
    });
    on_account_unregister([](irc_user* actor, account* a, void*) {
        // The unregister that a merge causes passes no actor, so only "unregister amy" is
        // expected.
        events.push_back("unregister " + a->name() + (actor ? " by someone" : ""));
    });

    EXPECT_EQ(say(op, "merge *amy *amy"), strings{"You cannot merge account amy with itself."});
    // The source account comes first and the target second; "u2" is a nick and resolves to ben's
    // account. The expected events are the merge, then u1 re-authenticated away from amy, then amy
    // unregistered, in that order.
    EXPECT_EQ(say(op, "merge *amy u2"), strings{"Merged account amy into ben."});
    EXPECT_EQ(events, (strings{"merge op amy>ben", "auth u1 from amy", "unregister amy"}));
    EXPECT_EQ(get_account("amy"), nullptr);
    // Amy's nicks are appended after ben's own, in the order a2 then a1.
    EXPECT_EQ(nicks_of(ben), (strings{"b1", "a2", "a1"}));
    EXPECT_EQ(get_nick_info("a1").owner, ben);
    EXPECT_EQ(texts_of(ben->masks()), (strings{"*@SHARED.example", "*@amy.example"}));
    EXPECT_EQ(u1->account, ben);
    EXPECT_EQ(ben->users, u2);
    EXPECT_EQ(u2->next_authed, u1);
    EXPECT_EQ(ben->lastseen, current_time + 5);
    EXPECT_EQ(ben->fakehost(), "amy.host");
    EXPECT_EQ(ben->ruvuzo_level, 10);

    // Without helping mode the framework refuses.
    staff->flags &= ~ACCOUNT_FLAG_HELPING;
    // With helping mode off, the framework refuses before the merge is attempted.
    EXPECT_EQ(say(op, "merge *ben *staff"), strings{"You must have security override (helping mode) on to use this command."});
}

// The staff forms of UNREGISTER and DELMASK: helping mode, rank over the
// target, and the mask rules of the owner's own form.
TEST_F(NickservCommands, OunregisterAndOdelmask)
{
    account* amy = make_account("amy");
    amy->set_masks(string_list{"*@a.example", "*@b.example"});
    add_nick("amynick", amy);
    irc_user* amy_user = user_of("amyu", amy);
    // Peer has the same level as staff; an equal level already counts as outranking.
    account* peer = make_account("peer", 900);
    account* staff = make_account("staff", 900);
    irc_user* op = user_of("op", staff, "+o");
    staff->flags |= ACCOUNT_FLAG_HELPING;
    // An ordinary authenticated user without helping mode, for the refusals.
    irc_user* plain = user_of("plain", make_account("plainacct"));

    // The cases run in order and share state. The upper-case mask is not found, because deletion
    // compares masks by exact text. After "*@a.example" is deleted, "*@b.example" is the last mask
    // and may not go.
    struct C {
        irc_user* who;
        const char* text;
        strings replies;
    } cases[] = {
        {plain, "odelmask *amy *@a.example", {"You must have security override (helping mode) on to use this command."}},
        {op, "odelmask *amy *@A.example", {"Unable to find mask to be deleted."}},
        {op, "odelmask *amy *@a.example", {"Hostmask *@a.example deleted."}},
        {op, "odelmask *amy *@b.example", {"You may not delete your last hostmask."}},
        {op, "odelmask *peer *@x", {"peer outranks you (command has no effect)."}},
        {op, "odelmask *nobody *@x", {"Account nobody has not been registered."}},
        {plain, "ounregister *amy", {"You must have security override (helping mode) on to use this command."}},
        {op, "ounregister *peer", {"peer outranks you (command has no effect)."}},
    };
    for (const C& c : cases)
        EXPECT_EQ(say(c.who, c.text), c.replies) << c.text;
    // Only the one deletion in the cases took effect.
    EXPECT_EQ(texts_of(amy->masks()), strings{"*@b.example"});
    EXPECT_EQ(get_account("peer"), peer);

    // Through a nick the account is in use; it goes, its user is logged out.
    say(op, "ounregister amyu");
    EXPECT_EQ(get_account("amy"), nullptr);
    EXPECT_EQ(amy_user->account, nullptr);
    EXPECT_EQ(get_nick_info("amynick").owner, nullptr);
}

TEST_F(NickservCommands, MergeDb)
{
    account* ann = make_account("ann");
    irc_user* annie = user_of("annie", ann);
    std::uint64_t ann_id = ann->id;
    // Level 999 is exactly what MERGEDB needs; dropping to 998 at the end is refused.
    account* boss = make_account("boss", 999);
    irc_user* op = user_of("op", boss, "+o");

    // The "zed" block is never closed, so the file fails to parse, and the "ann" block before it
    // must not be applied either.
    dir.write("bad.db", "\"ann\" { \"passwd\" \"x\"; \"email_addr\" \"new@example\";\n\"zed\" {");
    EXPECT_EQ(say(op, "mergedb bad.db"),
              strings{"Unable to read database file bad.db; check the log for more information."});
    // A missing file gets the same reply as a file that does not parse.
    EXPECT_EQ(say(op, "mergedb missing.db"),
              strings{"Unable to read database file missing.db; check the log for more information."});
    EXPECT_EQ(get_account("ann"), ann);
    // Ann's email is still empty, so nothing from the bad file was merged.
    EXPECT_TRUE(ann->email_addr().empty());

    // The incoming "ann" record carries the existing id, so it replaces the record rather than
    // adding a new one.
    dir.write("good.db", "\"ann\" { \"id\" \"" + std::to_string(ann_id)
                             + "\"; \"passwd\" \"x\"; \"email_addr\" \"new@example\"; };\n"
                               "\"zed\" { \"passwd\" \"y\"; \"nicks\" \"zed\"; };\n");
    auto r = say(op, "mergedb good.db");
    ASSERT_EQ(r.size(), 1u);
    // Only the start of the reply is fixed, since it ends with the time the merge took, under a
    // second here.
    EXPECT_EQ(r[0].rfind("NickServ merged DB from good.db (in 0.", 0), 0u) << r[0];
    // The name may now resolve to a new record object, which is why the checks below go through
    // this pointer.
    account* now = get_account("ann");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->id, ann_id);   // not renumbered
    EXPECT_EQ(now->email_addr(), "new@example");
    // The logged-in user is moved to the replacing record rather than logged out, and the id
    // lookup finds the same record.
    EXPECT_EQ(annie->account, now);   // still logged in, to the new record
    EXPECT_EQ(ns_get_account_by_id(ann_id), now);
    // No "Duplicated" message is logged, though the incoming id matches an existing account.
    EXPECT_TRUE(logged("Duplicated").empty());
    EXPECT_NE(get_account("zed"), nullptr);

    // Level 999 is needed.
    boss->ruvuzo_level = 998;
    EXPECT_EQ(say(op, "mergedb good.db"), strings{"Access denied."});
}

// Three accounts with chosen ages, idle times, levels, flags, masks, emails and quit hosts, plus a
// staff account of level 700 with an operator user that runs every search.
class NickservSearch : public nickserv_env {
protected:
    void SetUp() override
    {
        nickserv_env::SetUp();
        struct row {
            const char* name;
            unsigned level;
            // Ann was registered 10 days ago, bill 1 day ago and cid 20 days ago; the idle times
            // are 1 hour, 60 seconds and 5 days.
            std::time_t age;    // registered that long ago
            std::time_t idle;   // last seen that long ago
            std::uint16_t flags;
            strings masks;
            const char* nick;
            const char* email;
            const char* quit;
        } rows[] = {
            {"ann", 0, 10 * 86400, 3600, ACCOUNT_FLAG_NO_EXPIRE, {"*@a.example"}, "ann", "ann@x.org", "ann@a.example"},
            {"bill", 50, 86400, 60, 0, {"b@*.isp.net"}, "bill", "bill@y.org", ""},
            {"cid", 0, 20 * 86400, 5 * 86400, 0, {}, "cid", "", "cid@c.example"},
        };
        for (const row& r : rows) {
            account* a = make_account(r.name, r.level);
            a->registered = current_time - r.age;
            a->lastseen = current_time - r.idle;
            a->flags = r.flags;
            a->set_masks(r.masks);
            a->set_last_quit_host(r.quit);
            add_nick(r.nick, a);
            // An empty email is never set, so cid has no email address at all.
            if (*r.email)
                set_email_addr(a, r.email);
        }
        // Staff is registered now and has a user, so it counts as seen now and matches only the
        // broadest criteria.
        staff = make_account("staff", 700);
        staff->registered = current_time;
        op = user_of("op", staff, "+o");
    }

    // The names a "search print" found.
    strings found(const std::string& criteria)
    {
        // Keeps only the "Match: " lines, cut after that 7-character prefix; the header and the
        // count line are dropped.
        strings out;
        for (const auto& line : say(op, "search print " + criteria))
            if (line.rfind("Match: ", 0) == 0)
                out.push_back(line.substr(7));
        return out;
    }

    account* staff = nullptr;
    irc_user* op = nullptr;
};

TEST_F(NickservSearch, Criteria)
{
    // Worked examples: "registered >5d" gives ann (10d) and cid (20d); "<=1d" gives bill (exactly
    // 1d) and staff (0); "seen 1h" gives ann, idle exactly 3600s, and cid, while bill at 60s is
    // left out. "email *" also matches accounts that have no email. Several criteria must all
    // hold, so "accountmask a* flags -n" finds nothing, and "limit 2" keeps the first two matches.
    struct C {
        const char* criteria;
        strings names;
    } cases[] = {
        {"accountmask a*", {"ann"}},
        {"handlemask *", {"ann", "bill", "cid", "staff"}},
        {"flags +n", {"ann"}},
        {"flags -n", {"bill", "cid", "staff"}},
        {"registered >5d", {"ann", "cid"}},
        {"registered <=1d", {"bill", "staff"}},
        {"registered =1d", {"bill"}},
        {"seen 1h", {"ann", "cid"}},   // staff is in use: seen now
        {"nickmask b*", {"bill"}},
        {"hostmask b@host.isp.net", {"bill"}},
        {"hostmask superset x@a.example", {"ann"}},
        {"hostmask exact *@A.EXAMPLE", {"ann"}},
        {"hostmask subset *@*", {"ann", "bill"}},
        {"hostmask lastquit *@a.example", {"ann"}},   // cid has no masks
        {"email *@y.org", {"bill"}},
        {"email *", {"ann", "bill", "cid", "staff"}},
        {"access <100", {"bill"}},
        {"access >=0", {"ann", "bill", "cid", "staff"}},
        {"access >=0 access <100", {"ann", "bill", "cid"}},
        {"access =700", {"staff"}},
        {"limit 2 accountmask *", {"ann", "bill"}},
        {"accountmask a* flags -n", {}},
    };
    // Each case prints its criteria if it fails.
    for (const C& c : cases)
        EXPECT_EQ(found(c.criteria), c.names) << c.criteria;

    // The full print output is a header, one line per match and the count.
    EXPECT_EQ(say(op, "search print accountmask bill"),
              (strings{"The following accounts were found:", "Match: bill", "Found 1 matches."}));
    // The count action prints only the total, here bill and staff.
    EXPECT_EQ(say(op, "search count access <1000"), strings{"Found 2 matches."});
    // An empty result gets its own message rather than a zero count.
    EXPECT_EQ(say(op, "search count accountmask nobody"), strings{"Nothing matched the criteria of your search."});
}

TEST_F(NickservSearch, Refusals)
{
    // A comparison criterion needs an operator, so "registered 5d" and "access 5" are rejected as
    // invalid values. A keyword without its value is reported as needing more parameters.
    struct C {
        const char* text;
        strings reply;
    } cases[] = {
        {"search frob accountmask *", {"frob is an invalid search action."}},
        {"search print bogus 1", {"bogus is an invalid search criteria."}},
        {"search print limit", {"limit requires more parameters."}},
        {"search print hostmask exact", {"exact requires more parameters."}},
        {"search print registered 5d", {"5d is an invalid search criteria."}},
        {"search print access 5", {"5 is an invalid search criteria."}},
        {"search", {"search requires more parameters."}},
        // "search unregister" needs level 800.
        {"search unregister accountmask cid", {"Access denied."}},
    };
    for (const C& c : cases)
        EXPECT_EQ(say(op, c.text), c.reply) << c.text;
    // At level 500 an email search is refused, where level 700 was allowed above.
    staff->ruvuzo_level = 500;
    EXPECT_EQ(say(op, "search print email *"), strings{"You do not have enough access to search based on email."});
    // The refused "search unregister" left cid in place.
    EXPECT_NE(get_account("cid"), nullptr);
}

TEST_F(NickservSearch, Unregister)
{
    // Level 800 is enough for "search unregister".
    staff->ruvuzo_level = 800;
    get_account("bill")->ruvuzo_level = 900;   // outranks the searcher
    // "*i*" matches bill and cid. Each match gets its own result line, and the outranked bill is
    // still counted in the total.
    EXPECT_EQ(say(op, "search unregister accountmask *i*"),
              (strings{"bill outranks you (command has no effect).", "Account cid and all its nicks have been unregistered.",
                       "Found 2 matches."}));
    EXPECT_EQ(get_account("cid"), nullptr);
    EXPECT_NE(get_account("bill"), nullptr);
    // Cid's nick went with the account.
    EXPECT_FALSE(get_nick_info("cid"));
}

} // namespace
