// Using channel access in process: "up"/"down" and their every-channel
// forms, op/deop/voice/devoice with the op and protection rules, "invite"
// and "inviteme"; the lines checked are those sent to the network.
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

using lines = std::vector<std::string>;

// Gives an owner plus co, ma, op and pe at levels 400, 300, 200 and 100, all in #room except pe.
// The tests show that joining hands out modes from access: op starts opped and pe is voiced when
// added later.
class channel_ops : public chanserv_env {
protected:
    void SetUp() override
    {
        chanserv_env::SetUp();
        account* owner = make_account("owner");
        reg = registered("#room", owner);
        users["owner"] = user_of("o", owner);
        for (auto [name, level] : {std::pair{"co", 400}, {"ma", 300}, {"op", 200}, {"pe", 100}}) {
            account* a = make_account(name);
            add_chan_user_entry(reg, a, unsigned(level), current_time, std::nullopt);
            users[name] = user_of(name, a);
        }
        // pe stays outside #room so that "up", "invite" and "inviteme" can test a caller who is
        // absent.
        for (auto& [name, u] : users)
            if (name != "pe")
                add_member(u, reg->channel);
        // ChanServ joins #room so resync can show it keeps its ops without a user entry.
        add_member(cs, reg->channel);
    }

    // Every line sent, with bold codes removed.
    lines sent(irc_user* from, std::string_view text)
    {
        emit_capture cap;
        modcmd_privmsg(from, cs, text, false);
        lines out = cap.take();
        for (auto& l : out)
            std::erase_if(l, [](char c) { return c == '\x02'; });
        return out;
    }

    chan_registration* reg = nullptr;
    std::map<std::string, irc_user*> users;
};

TEST_F(channel_ops, up_down_and_every_channel)
{
    EXPECT_EQ(sent(users["pe"], "up #room"), lines{":ChanServ NOTICE pe :You aren't currently in #room."});
    add_member(users["pe"], reg->channel);   // voiced on joining
    EXPECT_EQ(sent(users["pe"], "up #room"), lines{":ChanServ NOTICE pe :You are already voiced in #room."});
    // A second "down" finds no op or voice left and sends only a notice.
    EXPECT_EQ(sent(users["op"], "down #room"), lines{":ChanServ MODE #room 1000000 -o op"});
    EXPECT_EQ(sent(users["op"], "down #room"), lines{":ChanServ NOTICE op :You are not opped or voiced in #room."});
    EXPECT_EQ(sent(users["op"], "up #room"), lines{":ChanServ MODE #room 1000000 +o op"});
    EXPECT_EQ(sent(users["op"], "up #room"), lines{":ChanServ NOTICE op :You are already opped in #room."});
    // Raising GiveVoice above pe's 100 still lets pe drop voice, but "up" is refused.
    reg->levels[LVL_GIVE_VOICE] = 150;
    EXPECT_EQ(sent(users["pe"], "down #room"), lines{":ChanServ MODE #room 1000000 -v pe"});
    EXPECT_EQ(sent(users["pe"], "up #room"), lines{":ChanServ NOTICE pe :You lack sufficient access to use this command."});

    // Every channel: a second registration where ma is a peon; a suspended
    // entry and a channel ma is not in are skipped.
    chan_registration* other = registered("#other", make_account("x"));
    add_chan_user_entry(other, users["ma"]->account, 100, 0, std::nullopt);
    add_member(users["ma"], other->channel);
    chan_registration* away = registered("#away", make_account("y"));
    add_chan_user_entry(away, users["ma"]->account, 300, 0, std::nullopt);
    chan_registration* held = registered("#held", make_account("z"));
    add_chan_user_entry(held, users["ma"]->account, 300, 0, std::nullopt)->flags |= USER_SUSPENDED;
    add_member(users["ma"], held->channel);
    auto down = sent(users["ma"], "downall");
    // The lines are sorted because the test does not depend on the order in which channels are
    // visited.
    std::sort(down.begin(), down.end());
    EXPECT_EQ(down, (lines{":ChanServ MODE #other 1000000 -ov ma ma",
                           ":ChanServ MODE #room 1000000 -o ma"}));
    auto up = sent(users["ma"], "upall");
    std::sort(up.begin(), up.end());
    EXPECT_EQ(up, (lines{":ChanServ MODE #other 1000000 +v ma", ":ChanServ MODE #room 1000000 +o ma"}));
}

// "resync" brings every member's modes in line with the user list in one
// mode change: ops for the op levels, voice alone for the voice level,
// nothing for strangers and suspended entries; services are left alone.
TEST_F(channel_ops, resync_follows_the_user_list)
{
    irc_channel* c = reg->channel;
    add_member(users["pe"], c);
    irc_user* stranger = add_user("stranger");
    add_member(stranger, c, MEMBER_OP | MEMBER_VOICE);
    account* held = make_account("held");
    add_chan_user_entry(reg, held, 300, 0, std::nullopt)->flags |= USER_SUSPENDED;
    irc_user* h = user_of("h", held);
    add_member(h, c, MEMBER_VOICE);
    // Wrong way round: the op is deopped, the peon opped.
    find_member(c, users["op"])->modes = 0;
    find_member(c, users["pe"])->modes = MEMBER_OP;
    find_member(c, cs)->modes = MEMBER_OP;   // no entry, but a service: kept

    // op at 200 lacks the level resync needs; ma at 300 has it.
    EXPECT_EQ(sent(users["op"], "resync #room"),
              lines{":ChanServ NOTICE op :You lack sufficient access in #room to use this command."});
    lines out = sent(users["ma"], "resync #room");
    // All changes arrive as one MODE line followed by one notice.
    ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[1], ":ChanServ NOTICE ma :Synchronized users in #room with the userlist.");
    EXPECT_EQ(find_member(c, users["op"])->modes, MEMBER_OP);
    EXPECT_EQ(find_member(c, users["pe"])->modes, MEMBER_VOICE);
    EXPECT_EQ(find_member(c, stranger)->modes, 0);
    EXPECT_EQ(find_member(c, h)->modes, 0);
    EXPECT_EQ(find_member(c, cs)->modes & MEMBER_OP, MEMBER_OP);
    // Only the start of the MODE line is checked; the resulting member modes are checked above.
    EXPECT_EQ(out[0].rfind(":ChanServ MODE #room 1000000 ", 0), 0u) << out[0];
    EXPECT_EQ(sent(users["ma"], "resync #room"),
              lines{":ChanServ NOTICE ma :Synchronized users in #room with the userlist."})
        << "nothing left to change";

    // GiveOps 0: everybody is opped, the stranger too.
    reg->levels[LVL_GIVE_OPS] = 0;
    // With GiveOps 0, even the stranger and the suspended h are opped.
    out = sent(users["ma"], "resync #room");
    ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out);
    for (irc_user* u : {users["pe"], stranger, h})
        EXPECT_TRUE(find_member(c, u)->modes & MEMBER_OP) << u->nick();
}

TEST_F(channel_ops, op_deop_voice_devoice)
{
    add_member(users["pe"], reg->channel);
    irc_user* guest = add_user("guest");
    add_member(guest, reg->channel);
    // The unknown nick gives a notice first. The two valid targets are batched into one "+oo"
    // line.
    EXPECT_EQ(sent(users["ma"], "op #room pe nobody guest"),
              (lines{":ChanServ NOTICE ma :ChanServ could not process some of the nicks you provided.",
                     ":ChanServ MODE #room 1000000 +oo pe guest", ":ChanServ NOTICE ma :Opped users in #room."}));
    // EnfOps (300) keeps an op from opping users without op access.
    EXPECT_EQ(sent(users["op"], "op #room op"),
              (lines{":ChanServ MODE #room 1000000 +o op", ":ChanServ NOTICE op :Opped users in #room."}));
    EXPECT_EQ(sent(users["op"], "deop #room guest"),
              (lines{":ChanServ MODE #room 1000000 -o guest", ":ChanServ NOTICE op :Deopped users in #room."}));
    // guest has no entry, so op is refused, and no MODE line is sent at all.
    auto locked = sent(users["op"], "op #room guest");
    EXPECT_EQ(locked, (lines{":ChanServ NOTICE op :You may not op users who lack op or greater access.",
                             ":ChanServ NOTICE op :ChanServ could not process some of the nicks you provided."}));

    // Services and protected users keep their ops (Protect "lower": those
    // of higher access are protected).
    EXPECT_EQ(sent(users["ma"], "deop #room ChanServ co pe"),
              (lines{":ChanServ NOTICE ma :ChanServ may not be kicked, killed, banned, or deopped.",
                     ":ChanServ NOTICE ma :That user is protected.",
                     ":ChanServ NOTICE ma :ChanServ could not process some of the nicks you provided.",
                     ":ChanServ MODE #room 1000000 -o pe", ":ChanServ NOTICE ma :Deopped users in #room."}));
    // Both targets are voiced in one "+vv" line.
    EXPECT_EQ(sent(users["ma"], "voice #room pe guest"),
              (lines{":ChanServ MODE #room 1000000 +vv pe guest", ":ChanServ NOTICE ma :Voiced users in #room."}));
    EXPECT_EQ(sent(users["ma"], "devoice #room guest"),
              (lines{":ChanServ MODE #room 1000000 -v guest", ":ChanServ NOTICE ma :Devoiced users in #room."}));
}

TEST_F(channel_ops, invite_and_inviteme)
{
    // With no nick given, the caller is the target.
    EXPECT_EQ(sent(users["ma"], "invite #room"), lines{":ChanServ NOTICE ma :ma is already in #room."});
    EXPECT_EQ(sent(users["ma"], "invite #room co"), lines{":ChanServ NOTICE ma :co is already in #room."});
    EXPECT_EQ(sent(users["ma"], "invite #room nobody"), lines{":ChanServ NOTICE ma :User with nick nobody does not exist."});
    // Words after the nick become the reason in the notice to the invited user. Without them, the
    // notice ends at the channel name.
    EXPECT_EQ(sent(users["ma"], "invite #room pe come and talk"),
              (lines{":ChanServ NOTICE pe :ma invites you to join #room: come and talk", ":ChanServ INVITE pe #room",
                     ":ChanServ NOTICE ma :Invited pe to join #room."}));
    EXPECT_EQ(sent(users["ma"], "invite #room pe"),
              (lines{":ChanServ NOTICE pe :ma invites you to join #room.", ":ChanServ INVITE pe #room",
                     ":ChanServ NOTICE ma :Invited pe to join #room."}));
    // op at 200 is below the level invite needs in #room.
    EXPECT_EQ(sent(users["op"], "invite #room pe"),
              lines{":ChanServ NOTICE op :You lack sufficient access in #room to use this command."});

    EXPECT_EQ(sent(users["op"], "inviteme #room"), lines{":ChanServ NOTICE op :You are already in #room."});
    // For inviteme, only the INVITE is sent, with no notice to either side.
    EXPECT_EQ(sent(users["pe"], "inviteme #room"), lines{":ChanServ INVITE pe #room"});
    // Raising InviteMe above pe's 100 turns the same request into a refusal.
    reg->levels[LVL_INVITEME] = 200;
    EXPECT_EQ(sent(users["pe"], "inviteme #room"),
              lines{":ChanServ NOTICE pe :You lack sufficient access in #room to use this command."});
}

} // namespace
} // namespace chanserv_test
