// The access-list commands in process: who may add, re-level and delete
// whom, level aliases through the framework, mass deletion and trimming,
// suspended entries, the listings, "myaccess" and the user options.
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

using lines = std::vector<std::string>;

class user_lists : public chanserv_env {
protected:
    // Adds four listed accounts at 400, 300, 200 and 100, each with a logged-in nick of its name
    // plus "nick". Also makes a helping staff account at level 1 with no entry, and an unlisted
    // account "new" for the add rows.
    void SetUp() override
    {
        chanserv_env::SetUp();
        owner = make_account("owner");
        reg = registered("#room", owner);
        o = user_of("o", owner);
        for (auto [name, level] : {std::pair{"co", 400}, {"ma", 300}, {"op", 200}, {"pe", 100}}) {
            account* a = make_account(name);
            add_chan_user_entry(reg, a, unsigned(level), current_time, std::nullopt);
            users[name] = user_of(std::string(name) + "nick", a);
        }
        staff = make_account("staff", 1);
        staff->flags |= ACCOUNT_FLAG_HELPING;
        s = user_of("s", staff);
        make_account("new");
    }

    lines run(irc_user* u, std::string_view text) { return ask_plain(u, text); }
    // Returns 0 when the account has no entry, so 0 reads as deleted.
    unsigned level_of(std::string_view name)
    {
        for (auto& e : reg->users)
            if (e.account->name() == name)
                return e.access;
        return 0;
    }

    account* owner = nullptr;
    chan_registration* reg = nullptr;
    irc_user* o = nullptr;
    irc_user* s = nullptr;
    account* staff = nullptr;
    std::map<std::string, irc_user*> users;
};

TEST_F(user_lists, adding_relevelling_and_deleting_respect_rank)
{
    // Rows run in order against one list: co adds "new" as master before the final checks, and ma
    // lowers op to 100 before the level-checked deletions.
    struct row {
        const char* who;
        const char* text;
        const char* reply;
    } rows[] = {
        {"ma", "adduser #room *new master", "You cannot give users access greater than or equal to your own."},
        {"ma", "adduser #room *new 600", "600 is an invalid access level."},
        {"ma", "adduser #room *new helper", "helper is an invalid access level."},
        {"ma", "adduser #room *nobody 200", "Account nobody has not been registered."},
        {"ma", "adduser #room *op 250", "op is already on the #room user list (with access 200)."},
        {"op", "adduser #room *new 100", "You lack sufficient access in #room to use this command."},
        {"ma", "deluser #room *co", "co outranks you (command has no effect)."},
        {"ma", "deluser #room 250 *op", "op has access 200, not 250."},
        {"ma", "deluser #room bogus *op", "bogus is an invalid access level."},
        {"ma", "deluser #room *new", "new lacks access to #room."},
        {"ma", "clvl #room *ma 250", "You cannot change your own access."},
        {"ma", "clvl #room *co 100", "co outranks you (command has no effect)."},
        {"ma", "clvl #room *op 300", "You cannot give users access greater than or equal to your own."},
        {"ma", "clvl #room *op 0", "0 is an invalid access level."},
        {"co", "adduser #room *new master", "Added new to the #room user list with access 300."},
        {"ma", "clvl #room *op peon", "op now has access 100 in #room."},
        {"ma", "deluser #room op *op", "op has access 100, not op."},
        {"ma", "deluser #room peon *op", "Deleted op (with access 100) from the #room user list."},
    };
    // "600" is above the 500 maximum and "helper" is not accepted for adduser. Equal rank counts
    // as too high when adding or re-levelling. The level given to deluser must match the entry, so
    // "op" (200) fails against op's new 100 while "peon" succeeds.
    for (const auto& r : rows)
        EXPECT_EQ(run(users.count(r.who) ? users[r.who] : o, r.text), lines{r.reply}) << r.who << ": " << r.text;
    // "new" was added at 300 and op was deleted.
    EXPECT_EQ(level_of("new"), 300u);
    EXPECT_EQ(level_of("op"), 0u);

    // A helping staff member passes through the 600 pseudo-entry: adds up to
    // 500, changes his own level, deletes owners.
    EXPECT_EQ(run(s, "adduser #room *staff owner"), lines{"Added staff to the #room user list with access 500."});
    EXPECT_EQ(run(s, "clvl #room *staff 1"), lines{"staff now has access 1 in #room."});
    EXPECT_EQ(run(s, "deluser #room *owner"), lines{"Deleted owner (with access 500) from the #room user list."});
}

TEST_F(user_lists, level_aliases_and_the_last_entry)
{
    // The default aliases ("addop" = adduser $1 op, "delop" = deluser op $1).
    for (const char* level : {"owner", "coowner", "master", "op", "peon"}) {
        // "add" plus a level binds adduser with the nick first and the level second; "del" binds
        // deluser with the level first.
        modcmd_bind_alias(cs_service, std::string("add") + level, std::array<std::string_view, 3>{"*chanserv.adduser", "$1", level});
        modcmd_bind_alias(cs_service, std::string("del") + level, std::array<std::string_view, 3>{"*chanserv.deluser", level, "$1"});
    }
    EXPECT_EQ(run(o, "addcoowner #room *new"), lines{"Added new to the #room user list with access 400."});
    // delop passes the level "op", which does not match new's 400, so nothing is deleted.
    EXPECT_EQ(run(o, "delop #room *new"), lines{"new has access 400, not op."});
    EXPECT_EQ(run(o, "delcoowner #room *new"), lines{"Deleted new (with access 400) from the #room user list."});
    // "owner" is 500, equal to the caller's own level, so it is refused.
    EXPECT_EQ(run(o, "addowner #room *new"), lines{"You cannot give users access greater than or equal to your own."});

    // Deleting the last entry removes the registration; the reply names the
    // channel from a copy (the channel itself goes with the registration).
    for (auto* who : {"co", "ma", "op", "pe"})
        run(o, std::string("deluser #room *") + who);
    ASSERT_EQ(reg->users.size(), 1u);
    // The staff member deletes the owner, the last entry, so channel and registration both
    // disappear.
    EXPECT_EQ(run(s, "deluser #room *owner"), lines{"Deleted owner (with access 500) from the #room user list."});
    EXPECT_EQ(find_channel("#room"), nullptr);
    EXPECT_TRUE(cs_state().registrations.empty());
}

TEST_F(user_lists, mass_deletion_and_trim)
{
    // The master band is ma's own level; the reply is one line and ma's entry stays.
    EXPECT_EQ(run(users["ma"], "mdelmaster #room *").size(), 1u);
    EXPECT_EQ(level_of("ma"), 300u);
    // "o*" within the 200 band catches only op; the owner at 500 lies outside the band.
    EXPECT_EQ(run(users["ma"], "mdelop #room o*"), lines{"Deleted accounts matching o* with access from 200 to 200 from the #room user list."});
    EXPECT_EQ(level_of("op"), 0u);
    // "x*" matches no one, so pe remains.
    EXPECT_EQ(run(users["ma"], "mdelpeon #room x*"), lines{"Deleted accounts matching x* with access from 100 to 100 from the #room user list."});
    EXPECT_EQ(level_of("pe"), 100u);

    // Everyone was seen now; two days later a peon, an op at 250 and a
    // master at 350 are back, one of them on vacation, and the peon nick
    // stays in the channel.
    add_chan_user_entry(reg, make_account("op250"), 250, current_time, std::nullopt);
    add_chan_user_entry(reg, make_account("m350"), 350, current_time, std::nullopt);
    account* away = make_account("away");
    away->flags |= ACCOUNT_FLAG_VACATION;
    add_chan_user_entry(reg, away, 120, current_time, std::nullopt);
    add_member(users["pe"], reg->channel);
    // The presence scan marks pe as present, which keeps pe from being trimmed.
    scan_presence(find_true_entry(reg, get_account("pe")), nullptr);
    // Everyone was seen at the old time, so all are now two days idle.
    current_time += 2 * 86400;

    struct row {
        const char* text;
        const char* reply;
    } rows[] = {
        {"trim #room users 59", "You must include a minimum inactivity duration of at least 60 seconds to trim."},
        {"trim #room users 1x", "You must include a minimum inactivity duration of at least 60 seconds to trim."},
        {"trim #room nonsense 1d", "nonsense isn't a valid trim target."},
        {"trim #room 300-100 1d", "Invalid access range; minimum (300) must be greater than maximum (100)."},
        {"trim #room 100-400 1d", "You lack sufficient access to use this command."},
        {"trim #room 350 3d", "Trimmed 0 users with access from 350 to 350 from the #room user list who were inactive for at least 3 days."},
        {"trim #room 350 1d", "Trimmed 1 users with access from 350 to 350 from the #room user list who were inactive for at least 1 day."},
        {"trim #room 100-250 1d", "Trimmed 1 users with access from 100 to 250 from the #room user list who were inactive for at least 1 day."},
        {"trim #room users 1d", "Trimmed 1 users with access from 1 to 399 from the #room user list who were inactive for at least 1 day."},
        {"trim #room users 1d vacation", "Trimmed 1 users with access from 1 to 399 from the #room user list who were inactive for at least 1 day."},
    };
    // All rows run as co (400). In order: 59 seconds and "1x" fall short of the 60-second minimum.
    // A range reaching 400 includes co's own level. 3 days finds no one, since all have been idle
    // only two. Then m350 goes, then op250 (pe is present and away on vacation). "users" covers 1
    // to 399 and takes ma, and "vacation" finally takes away.
    for (const auto& r : rows)
        EXPECT_EQ(run(users["co"], r.text), lines{r.reply}) << r.text;
    // Left: the owner, co and the present peon.
    EXPECT_EQ(reg->users.size(), 3u);
    EXPECT_EQ(level_of("pe"), 100u);

    // Both bans were set five days ago. "*!*@used" carries a time a minute ago as its fifth
    // argument, and that is the ban the trim keeps.
    add_registered_ban(reg, "*!*@old", "o", current_time - 5 * 86400, 0, 0, "old");
    add_registered_ban(reg, "*!*@used", "o", current_time - 5 * 86400, current_time - 60, 0, "used");
    EXPECT_EQ(run(users["co"], "trim #room BANS 1d"),
              lines{"Trimmed 1 bans from the #room ban list that were inactive for at least 1 day."});
    ASSERT_EQ(reg->bans.size(), 1u);
    EXPECT_EQ(reg->bans.front().mask(), "*!*@used");
}

// The banded listings and the two owner-level mass deletions: who may, what
// goes, and a mask that leaves the band alone.
TEST_F(user_lists, banded_listings_and_owner_mass_deletion)
{
    // Alpha at 450 ranks above co in the 400 band; pe2 at 199 has a last-seen time of 0.
    add_chan_user_entry(reg, make_account("Alpha"), 450, current_time, std::nullopt);
    add_chan_user_entry(reg, make_account("pe2"), 199, 0, std::nullopt);
    auto rows_of = [&](std::string_view text) {
        lines out = run(o, text);
        // Drops the header and column-title lines, leaving one line per entry or "  None".
        return out.size() < 2 ? out : lines(out.begin() + 2, out.end());   // header and column titles off
    };
    struct listing {
        const char* text;
        const char* header;
        std::vector<const char*> accounts;   // in the order listed; empty: "None"
    } listings[] = {
        {"clist #room", "#room users from level 400 to 499:", {"Alpha", "co"}},
        {"mlist #room", "#room users from level 300 to 399:", {"ma"}},
        {"plist #room", "#room users from level 1 to 199:", {"pe2", "pe"}},
        {"plist #room pe2", "#room users from level 1 to 199 matching pe2:", {"pe2"}},
        {"clist #room x*", "#room users from level 400 to 499 matching x*:", {}},
    };
    // Within a band, higher levels list first (Alpha before co, pe2 before pe), and a mask narrows
    // the rows.
    for (const auto& l : listings) {
        lines out = run(o, l.text);
        ASSERT_GE(out.size(), 3u) << l.text;
        EXPECT_EQ(out[0], l.header) << l.text;
        lines rows = rows_of(l.text);
        if (l.accounts.empty()) {
            EXPECT_EQ(rows, lines{"  None"}) << l.text;
            continue;
        }
        ASSERT_EQ(rows.size(), l.accounts.size()) << l.text << ::testing::PrintToString(out);
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_NE(rows[i].find(l.accounts[i]), std::string::npos) << l.text << ": " << rows[i];
    }
    // A last-seen time of 0 shows as "Never".
    EXPECT_NE(rows_of("plist #room pe2")[0].find("Never"), std::string::npos);
    EXPECT_EQ(run(o, "mlist #nowhere"), lines{"You must provide the name of a channel that exists."});

    struct row {
        irc_user* who;
        const char* text;
        const char* reply;
    } rows[] = {
        {users["co"], "mdelcoowner #room *", "You lack sufficient access in #room to use this command."},
        {o, "mdelowner #room *", "You must have security override (helping mode) on to use this command."},
        {o, "mdelcoowner #room c*", "Deleted accounts matching c* with access from 400 to 400 from the #room user list."},
        {s, "mdelowner #room x*", "Deleted accounts matching x* with access from 500 to 500 from the #room user list."},
    };
    // co may not mass-delete its own band, and the owner needs helping mode for mdelowner. "c*" in
    // the 400 band takes co but not Alpha at 450, and "x*" spares the owner.
    for (const auto& r : rows)
        EXPECT_EQ(run(r.who, r.text), lines{r.reply}) << r.text;
    EXPECT_EQ(level_of("co"), 0u);
    EXPECT_EQ(level_of("Alpha"), 450u) << "only exactly 400 goes";
    EXPECT_EQ(level_of("owner"), 500u) << "the mask spared the owner";
    // With "*" the staff member removes the owner too.
    EXPECT_EQ(run(s, "mdelowner #room *"),
              lines{"Deleted accounts matching * with access from 500 to 500 from the #room user list."});
    EXPECT_EQ(level_of("owner"), 0u);
}

TEST_F(user_lists, suspended_entries_access_and_listings)
{
    irc_user* op = users["op"];
    // op joins the channel, and the scan marks op's entry present.
    add_member(op, reg->channel);
    scan_presence(find_true_entry(reg, op->account), nullptr);
    EXPECT_EQ(run(users["op"], "suspend #room *ma"), lines{"You lack sufficient access in #room to use this command."});
    EXPECT_EQ(run(users["ma"], "suspend #room *co"), lines{"co outranks you (command has no effect)."});
    // suspend accepts a nick and resolves it to the account op.
    EXPECT_EQ(run(users["ma"], "suspend #room opnick"), lines{"op's access to #room has been suspended."});
    EXPECT_EQ(run(users["ma"], "suspend #room opnick"), lines{"op is already suspended."});
    // The suspended entry loses its presence and is found only when suspended entries are asked
    // for.
    EXPECT_FALSE(find_true_entry(reg, op->account, true)->present);

    find_true_entry(reg, op->account, true)->set_info("hello there");
    // A user's own query shows the level, the info line under the nick and the suspension.
    EXPECT_EQ(run(op, "access #room"), (lines{"opnick (op) has access 200 in #room.", "[opnick] hello there",
                                              "op's access to #room has been suspended."}));
    EXPECT_EQ(run(o, "access #room *op"), (lines{"op has access 200 in #room.", "op's access to #room has been suspended."}));
    EXPECT_EQ(run(o, "access #room nobody"), lines{"User with nick nobody does not exist."});
    EXPECT_EQ(run(o, "access #room ChanServ"), lines{"ChanServ is the channel service bot."});
    // A helping user without an entry is reported as having security override.
    EXPECT_EQ(run(o, "access #room s"), lines{"s (staff) lacks access to #room but has security override enabled."});

    // The three lines are the header, the column titles and op's row, which is marked Suspended.
    auto listing = run(o, "olist #room");
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0], "#room users from level 200 to 299:");
    EXPECT_NE(listing[2].find("op"), std::string::npos);
    EXPECT_NE(listing[2].find("Suspended"), std::string::npos) << listing[2];
    // Restoring access makes the entry present again, since op is still in the channel.
    EXPECT_EQ(run(users["ma"], "unsuspend #room *op"), lines{"op's access to #room has been restored."});
    EXPECT_TRUE(find_true_entry(reg, op->account)->present);
    // "*o*" matches owner, co and op: header, titles and three rows, highest first, with op marked
    // Here.
    listing = run(o, "users #room *o*");
    ASSERT_EQ(listing.size(), 5u);
    EXPECT_EQ(listing[0], "#room users from level 1 to 500 matching *o*:");
    EXPECT_NE(listing[2].find("owner"), std::string::npos);   // highest first
    EXPECT_NE(listing[3].find("co"), std::string::npos);
    EXPECT_NE(listing[4].find("Here"), std::string::npos) << listing[4];
    // The column-title line is identical across listings, so it is reused here from the users
    // listing.
    EXPECT_EQ(run(o, "wlist #room x*"), (lines{"#room users from level 500 to 500 matching x*:",
                                                listing[1], "  None"}));
}

TEST_F(user_lists, deleteme_myaccess_and_user_options)
{
    // The prompt carries the confirmation code the second call must repeat.
    auto code = run(users["pe"], "deleteme #room");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_TRUE(code[0].starts_with("To really remove yourself, you must use 'deleteme ")) << code[0];
    EXPECT_EQ(run(o, "deleteme #room"), lines{"You cannot delete your owner access in #room."});
    // Takes the last word of the prompt and drops the two characters that follow the code in it.
    std::string c = code[0].substr(code[0].rfind(' ') + 1);
    c.pop_back();
    c.pop_back();
    EXPECT_EQ(run(users["pe"], "deleteme #room " + c), lines{"Your 100 access has been deleted from #room."});

    irc_user* op = users["op"];
    // ",o" shows the entry auto-ops by default; NoAutoOp removes it and AutoInvite adds ",i".
    EXPECT_EQ(run(op, "myaccess"), (lines{"Showing all channel entries for account op:", "[#room (200,o)]"}));
    EXPECT_EQ(run(op, "uset #room noautoop on"), lines{"NoAutoOp     On"});
    EXPECT_EQ(run(op, "myaccess"), (lines{"Showing all channel entries for account op:", "[#room (200)]"}));
    EXPECT_EQ(run(op, "uset #room autoinvite maybe"), lines{"maybe is an invalid binary value."});
    // The option name is read without regard to case, and "enabled" counts as On.
    EXPECT_EQ(run(op, "uset #room AutoInvite enabled"), lines{"AutoInvite   On"});
    EXPECT_EQ(run(op, "myaccess"), (lines{"Showing all channel entries for account op:", "[#room (200,i)]"}));
    // Only one's own list may be shown; co is refused at 400 as well, while the helping staff
    // member may view "new".
    EXPECT_EQ(run(op, "myaccess *owner"),
              lines{"You may only see the list of infolines for yourself (by using myaccess with no arguments)."});
    EXPECT_EQ(run(op, "uset #room colour 1"), lines{"colour is not a valid uset option."});

    // 400 characters is accepted, 401 is refused, and a \001 byte is refused anywhere in the line.
    std::string line(400, 'x');
    EXPECT_EQ(run(op, "uset #room info " + line), lines{"Info         " + line});
    EXPECT_EQ(run(op, "uset #room info " + line + "y"), lines{"Your infoline may not exceed 400 characters."});
    EXPECT_EQ(run(op, "uset #room info a\x01" "b"), lines{"You may not use the character \\001 in your infoline."});
    // pe deleted its own entry above, so it now lacks access.
    EXPECT_EQ(run(users["pe"] , "uset #room"), lines{"You lack access to #room."});
    EXPECT_EQ(run(op, "uset #room"), (lines{"User Options:", "NoAutoOp     On", "AutoInvite   On", "Info         " + line}));
    // ma removes op's info line, and the reply repeats the account argument as given.
    EXPECT_EQ(run(users["ma"], "wipeinfo #room *op"), lines{"Removed *op's infoline in #room."});
    EXPECT_EQ(run(op, "uset #room info"), lines{"Info         None"});
    make_account("x");
    EXPECT_EQ(run(users["co"], "myaccess *x"),
              lines{"You may only see the list of infolines for yourself (by using myaccess with no arguments)."});
    EXPECT_EQ(run(s, "myaccess *new"), lines{"new does not have access to any channels."});
}

} // namespace
} // namespace chanserv_test
