// Note types and notes, the information commands and the toys of the
// channel service, in process.
#include "services/chanserv/chanserv_fixture.h"
#include "services/chanserv/toys.h"

namespace chanserv_test {
namespace {

// Each row pairs a dice text with the expected parse: a bare number n is one die with n sides, and
// "NdS±M" gives count, sides and modifier. A count of 0, one side, a missing part, trailing text,
// a sign in front or a number too large for 64 bits are all bad_format. More than ten dice gives
// too_many, but the count and sides are still filled in.
TEST(ChanServToys, DiceFormats)
{
    struct row {
        const char* text;
        dice_roll::result status;
        // The modifier is unsigned, so "4D6-3" is expected as 2^64 - 3, written here as 0 - 3
        // wrapped.
        std::uint64_t count, sides, modifier;
    } rows[] = {
        {"2", dice_roll::ok, 1, 2, 0},
        {"20", dice_roll::ok, 1, 20, 0},
        {"3d6+2", dice_roll::ok, 3, 6, 2},
        {"4D6-3", dice_roll::ok, 4, 6, std::uint64_t(0) - 3},
        {"10d2", dice_roll::ok, 10, 2, 0},
        {"11d6", dice_roll::too_many, 11, 6, 0},
        {"1", dice_roll::bad_format, 0, 0, 0},
        {"0", dice_roll::bad_format, 0, 0, 0},
        {"0d6", dice_roll::bad_format, 0, 0, 0},
        {"d6", dice_roll::bad_format, 0, 0, 0},
        {"2d1", dice_roll::bad_format, 0, 0, 0},
        {"2d", dice_roll::bad_format, 0, 0, 0},
        {"2d6+", dice_roll::bad_format, 0, 0, 0},
        {"2d6+1+1", dice_roll::bad_format, 0, 0, 0},
        {"2d6x", dice_roll::bad_format, 0, 0, 0},
        {"-6", dice_roll::bad_format, 0, 0, 0},
        {"abc", dice_roll::bad_format, 0, 0, 0},
        {"", dice_roll::bad_format, 0, 0, 0},
        {"99999999999999999999999", dice_roll::bad_format, 0, 0, 0},
        {"2d18446744073709551615", dice_roll::ok, 2, UINT64_MAX, 0},
    };
    for (const auto& r : rows) {
        dice_roll d = parse_dice(r.text);
        EXPECT_EQ(d.status, r.status) << r.text;
        // Fields are compared only for ok and too_many. For "11d6" the count 11 and sides 6 must
        // still come back, so a caller can name the refused count.
        if (r.status != dice_roll::bad_format) {
            EXPECT_EQ(d.count, r.count) << r.text;
            EXPECT_EQ(d.sides, r.sides) << r.text;
            EXPECT_EQ(d.modifier, r.modifier) << r.text;
        }
    }
}

// eightball_index must give the same slot whatever the letter case of the words, and always a slot
// below the answer count n.
TEST(ChanServToys, EightBallIsStableAndIgnoresCase)
{
    std::string_view a[] = {"will", "it", "rain?"};
    std::string_view b[] = {"WILL", "it", "Rain?"};
    // With n = 1 the only legal index is 0, so that case also checks the bound at its tightest.
    for (std::size_t n : {1u, 2u, 3u, 7u}) {
        EXPECT_EQ(eightball_index(a, n), eightball_index(b, n));
        EXPECT_LT(eightball_index(a, n), n);
    }
    // hash("a") = 'A' = 65; over three answers that is the third.
    std::string_view one[] = {"a"};
    EXPECT_EQ(eightball_index(one, 3), 2u);
    // 31 * 'A' + 'B' = 2081.
    std::string_view two[] = {"a", "b"};
    // The total 2081 is below 10000, so the index is the raw hash. It shows that words are
    // upper-cased and chained as 31*h + c with no separator between "a" and "b".
    EXPECT_EQ(eightball_index(two, 10000), 2081u);
}

// Gives an owner account with #room registered and a staff account made with 900, which the tests
// show is enough for createnote and removenote. Staff starts without the helping flag.
class chanserv_notes : public chanserv_env {
protected:
    void SetUp() override
    {
        chanserv_env::SetUp();
        owner_acct = make_account("owner");
        staff_acct = make_account("staff", 900);
        reg = registered("#room", owner_acct);
        owner = user_of("own", owner_acct);
        staff = user_of("oper", staff_acct, "+o");
    }
    account* owner_acct = nullptr;
    account* staff_acct = nullptr;
    chan_registration* reg = nullptr;
    irc_user* owner = nullptr;
    irc_user* staff = nullptr;
    using lines = std::vector<std::string>;
};

// createnote takes a name, who may set the note (channel plus a level, or privileged plus a
// level), who may see it, and a maximum length.
TEST_F(chanserv_notes, types_limits_and_visibility)
{
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 19"),
              lines{"19 is not a valid maximum length (must be between 20 and 450 inclusive)."});
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 451"),
              lines{"451 is not a valid maximum length (must be between 20 and 450 inclusive)."});
    EXPECT_EQ(ask(staff, "createnote url channel 501 all 100"), lines{"501 is an invalid access level."});
    EXPECT_EQ(ask(staff, "createnote url bogus all 100"), lines{"bogus is not a valid note access type."});
    EXPECT_EQ(ask(staff, "createnote url setter everyone 100"), lines{"everyone is not a valid note access type."});
    // None of the five refusals above may leave a half-made note type behind.
    EXPECT_TRUE(cs_state().note_types.empty());   // refusals created nothing
    EXPECT_EQ(ask(owner, "createnote url channel 300 all 450"), lines{"createnote is a privileged command."})
        << "no oper level";
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 450"), lines{"Note type url created."});
    EXPECT_EQ(ask(staff, "createnote secret privileged 100 privileged 20"), lines{"Note type secret created."});

    // Setting, replacing and cutting to the type's length.
    std::string long_text(460, 'x');
    // The 460-character text is cut to the type's 450 maximum rather than refused.
    EXPECT_EQ(ask(owner, "note #room url " + long_text), lines{"Note url set in channel #room."});
    EXPECT_EQ(reg->notes.find("url")->text.size(), 450u);
    // Type names match without regard to case. The replacement notice quotes the old 450-character
    // text, which is why it spans more than one line.
    auto replaced = ask(owner, "note #room URL http://example.org/");
    ASSERT_GE(replaced.size(), 2u);   // the long old text wraps
    EXPECT_TRUE(replaced[0].starts_with("Replaced old url note on #room (set by owner):")) << replaced[0];
    EXPECT_EQ(replaced.back(), "Note url set in channel #room.");
    EXPECT_EQ(ask(owner, "note #room url"), lines{"url (set by owner): http://example.org/"});

    // A privileged note: staff must be helping to set it; the owner never sees it.
    EXPECT_EQ(ask(staff, "note #room secret watch this channel closely"), lines{"You lack sufficient access to use this command."});
    staff_acct->flags |= ACCOUNT_FLAG_HELPING;
    EXPECT_EQ(ask(staff, "note #room secret watch this channel closely"), lines{"Note secret set in channel #room."});
    // "watch this channel closely" is 26 characters and is cut to the first 20 by the secret
    // type's maximum.
    EXPECT_EQ(reg->notes.find("secret")->text, "watch this channel c");   // cut to 20
    // A note type the caller may not see is reported as if it did not exist.
    EXPECT_EQ(ask(owner, "note #room secret"), lines{"Note type secret does not exist."});
    EXPECT_EQ(ask(owner, "note #room"),
              (lines{"Notes for #room:", "url (set by owner): http://example.org/", "End of notes for #room."}));
    // Staff sees four lines: the header, the url note, the secret note and the footer.
    EXPECT_EQ(ask(staff, "note #room").size(), 4u);
    auto info = ask(owner, "info #room");
    for (const auto& l : info)
        EXPECT_EQ(l.find("watch"), std::string::npos) << l;
    // info lists the visible notes, with the name padded into a column.
    EXPECT_NE(std::find(info.begin(), info.end(), "url:                 http://example.org/"), info.end());

    // Lowering a maximum cuts notes everywhere; removing a used type needs FORCE.
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 20"), lines{"Note type url modified."});
    EXPECT_EQ(reg->notes.find("url")->text, "http://example.org/");
    // Repeating the same settings is still reported as a modification.
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 20"), lines{"Note type url modified."});
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 21"), lines{"Note type url modified."});
    // The 31 digits are cut to the new maximum of 21 on setting. Lowering to 20 next cuts the
    // stored note again.
    EXPECT_EQ(ask(owner, "note #room url 0123456789012345678901234567890"),
              (lines{"Replaced old url note on #room (set by owner): http://example.org/",
                     "Note url set in channel #room."}));
    EXPECT_EQ(ask(staff, "createnote url channel 300 all 20"), lines{"Note type url modified."});
    EXPECT_EQ(reg->notes.find("url")->text, "01234567890123456789");
    // While any channel holds a url note, removal needs FORCE. With FORCE, the notes using the
    // type go too.
    EXPECT_EQ(ask(staff, "removenote url"), lines{"Note type url is in use; give the FORCE argument to delete it."});
    EXPECT_EQ(ask(staff, "removenote url force"), lines{"Note type url deleted."});
    EXPECT_EQ(reg->notes.find("url"), nullptr);
    EXPECT_EQ(ask(staff, "removenote url"), lines{"Note type url does not exist."});

    // delnote: only a note the caller could set.
    EXPECT_EQ(ask(owner, "delnote #room secret"), lines{"Channel #room does not have a note named secret."});
    EXPECT_EQ(ask(staff, "delnote #room secret"), lines{"Note secret removed in channel #room."});
    // After its only note is gone, the secret type keeps a refs count of 1, and removenote then
    // deletes it without FORCE.
    EXPECT_EQ(cs_state().note_types.find("secret")->get()->refs, 1u);
    EXPECT_EQ(ask(staff, "removenote secret"), lines{"Note type secret deleted."});
}

// seen: an entry with seen 0 has never been seen, and one set an hour back reads "1 hour ago". The
// vacation flag adds a second line. Unknown accounts, accounts without an entry and the service
// bot each get their own reply.
TEST_F(chanserv_notes, seen_names_and_toys)
{
    account* peon_acct = make_account("peon");
    chan_user_entry* pe = add_chan_user_entry(reg, peon_acct, UL_PEON, 0, std::nullopt);
    EXPECT_EQ(ask(owner, "seen #room peon"), lines{"peon has never been seen in #room."});
    pe->seen = current_time - 3600;
    peon_acct->flags |= ACCOUNT_FLAG_VACATION;
    EXPECT_EQ(ask(owner, "seen #room peon"),
              (lines{"peon was last seen in #room 1 hour ago.", "peon is currently on vacation."}));
    EXPECT_EQ(ask(owner, "seen #room nobody"), lines{"Account nobody has not been registered."});
    EXPECT_EQ(ask(owner, "seen #room staff"), lines{"staff lacks access to #room."});
    EXPECT_EQ(ask(owner, "seen #room chanserv"), lines{"ChanServ is the channel service bot."});

    // "names" breaks long lists into lines under 400 characters.
    for (int i = 0; i < 40; ++i) {
        // Names are over 27 characters each, so 40 of them cannot fit on one line of under 400.
        std::string n = "member" + std::to_string(i) + std::string(20, 'x');
        account* a = make_account(n);
        add_chan_user_entry(reg, a, UL_PEON, 0, std::nullopt);
        add_member(user_of(n, a), reg->channel);
    }
    add_member(owner, reg->channel);
    auto names = ask(owner, "names #room");
    ASSERT_GT(names.size(), 3u);
    EXPECT_EQ(names.back(), "End of names in #room");
    std::size_t listed = 0;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        EXPECT_TRUE(names[i].starts_with("Users in #room:")) << names[i];
        EXPECT_LT(names[i].size(), 400u);
        // Each peon entry shows " 100:". Counting those across all lines finds exactly 40, so no
        // member is lost or repeated where the list breaks.
        for (std::size_t p = 0; (p = names[i].find(" 100:", p)) != std::string::npos; ++p)
            ++listed;
    }
    EXPECT_EQ(listed, 40u);

    // Dice and the eight ball, privately.
    for (int i = 0; i < 20; ++i) {
        // 3d6+2 ranges from 3+2 = 5 to 18+2 = 20, and twenty rolls test the bounds.
        auto r = ask(owner, "d 3d6+2");
        ASSERT_EQ(r.size(), 1u);
        ASSERT_TRUE(r[0].starts_with("The total is ")) << r[0];
        // Offset 13 is the length of "The total is ", so atoi reads the total that follows it.
        int total = std::atoi(r[0].c_str() + 13);
        EXPECT_GE(total, 5) << r[0];
        EXPECT_LE(total, 20) << r[0];
        EXPECT_NE(r[0].find("from rolling 3d6+2."), std::string::npos) << r[0];
    }
    // A single number is one die of that many sides and gets its own wording.
    auto one = ask(owner, "d 2");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(one[0].find("shows on the 2-sided die."), std::string::npos) << one[0];
    // Ten dice is the limit, so 11d6 is refused by count rather than as bad format.
    EXPECT_EQ(ask(owner, "d 11d6"), lines{"11 is too many dice.  Please use at most 10."});
    EXPECT_EQ(ask(owner, "d 0d6"), lines{"I do not understand 0d6.  Please use either a single number or standard 4d6+3 format."});
    EXPECT_EQ(ask(owner, "d 1"), lines{"I do not understand 1.  Please use either a single number or standard 4d6+3 format."});
    // The answer is chosen by eightball_index, so "a" and "A" must give the same reply.
    auto ball = ask(owner, "8ball a");
    EXPECT_EQ(ball, lines{"Maybe so."});
    EXPECT_EQ(ask(owner, "8ball A"), ball);
    EXPECT_EQ(ask(owner, "ping"), lines{"Pong!"});

    // In a channel the answer goes there, after the caller's nick; with
    // Toys set to private it comes back to the caller.
    auto in_channel = [&](std::string_view text) {
        emit_capture cap;
        modcmd_channel_trigger(owner, reg->channel, text, cs);
        return cap.take();
    };
    // In a channel the caller's nick goes in front, in bold.
    EXPECT_EQ(in_channel("8ball a"), lines{":ChanServ PRIVMSG #room :\002own\002: Maybe so."});
    // huggle is sent as a CTCP ACTION on the channel.
    EXPECT_EQ(in_channel("huggle"), lines{":ChanServ PRIVMSG #room :\001ACTION huggles own\001"});
    // With the Toys choice set to 'n', the reply goes to the caller as a NOTICE.
    reg->choices[CH_TOYS] = 'n';
    EXPECT_EQ(in_channel("8ball a"), lines{":ChanServ NOTICE own :Maybe so."});
}

} // namespace
} // namespace chanserv_test
