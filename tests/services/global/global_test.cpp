// The announcement service in process, beside the account service: the
// target keywords, the commands and their refusals, delivery when users
// connect, log in and oper up, expiry, and the "Global" database.
#include <gtest/gtest.h>

#include "../nickserv/nickserv_fixture.h"
#include "core/timeq.h"
#include "framework/global_notice.h"
#include "services/global/global.h"

namespace {

using namespace nickserv_test;
using strings = std::vector<std::string>;

// Fixture for the Global service. It loads a configuration naming both bots, starts Global and
// binds every command of its module under its own name, so that text sent to the bot reaches those
// commands. It also routes Global's info, warning and error log lines into the capture that
// logged() reads.
class GlobalService : public nickserv_env {
protected:
    void SetUp() override
    {
        nickserv_env::SetUp();
        dir.write("vorn.conf", "\"services\" { \"nickserv\" { \"nick\" \"NickServ\"; }; \"global\" { \"nick\" \"Global\"; }; };\n");
        // ASSERT_TRUE in SetUp only ends SetUp. If the configuration does not parse, the test body
        // still runs and fails on its own.
        ASSERT_TRUE(conf_read("vorn.conf"));
        std::string nick = "Global";
        global_init(&nick);
        gbot = global_bot();
        ASSERT_NE(gbot, nullptr);
        // Binding under n.data->name lets modcmd_privmsg dispatch "message", "list" and the other
        // commands to the handlers of the Global module.
        gservice = modcmd_find_service("Global");
        for (auto& n : modcmd_find_module("Global")->commands)
            modcmd_bind(gservice, n.data.get(), n.data->name);
        for (auto sev : {LOG_INFO, LOG_WARNING, LOG_ERROR})
            GLOBAL_LOG->destinations[sev].push_back(&capture);
        // The account name "staff" is what a message posted by oper shows as its sender when no
        // "from" option is given. The same word is also a target keyword, so keep the two apart
        // when reading expectations.
        staff = make_account("staff", 900);
        staff->flags |= ACCOUNT_FLAG_USE_COLOR;
        oper = user_of("oper", staff, "+o");
        // Several tests rely on this. MessageOptionsAndRefusals expects its first message to get
        // ID 0, and RemoveReadsTheBaseFromThePrefix deletes "0x0".
        global_clear();   // ids from 0 again (oper's arrival was announced)
    }

    void TearDown() override
    {
        global_cleanup();
        // This removes exactly the capture pointer that SetUp pushed, so the log destinations keep
        // no pointer to this fixture's capture after the test.
        for (auto sev : {LOG_INFO, LOG_WARNING, LOG_ERROR}) {
            auto& v = GLOBAL_LOG->destinations[sev];
            v.erase(std::remove(v.begin(), v.end(), &capture), v.end());
        }
        nickserv_env::TearDown();
    }

    // Texts of the NOTICEs the Global bot sends to `to` in answer.
    strings ask(irc_user* from, std::string_view text, std::string_view to = {})
    {
        // The capture is opened before the message is sent, so it collects every line emitted
        // while the command runs, including lines to other users. texts() then keeps only the
        // answers to one nick.
        emit_capture cap;
        modcmd_privmsg(from, gbot, text, false);
        // With no `to`, the sender's own nick is used. ask(oper, ...) keeps only lines that start
        // with ":Global NOTICE oper :".
        return texts(cap.take(), to.empty() ? from->nick() : to);
    }

    // Only lines with exactly this prefix are kept, and the prefix is cut off. The capture order
    // is preserved. Lines from another source, or a PRIVMSG, are dropped.
    static strings texts(const strings& lines, std::string_view to)
    {
        strings out;
        std::string prefix = ":Global NOTICE " + std::string(to) + " :";
        for (const auto& l : lines)
            if (l.starts_with(prefix))
                out.push_back(l.substr(prefix.size()));
        return out;
    }

    irc_user* gbot = nullptr;
    modcmd_service* gservice = nullptr;
    account* staff = nullptr;
    irc_user* oper = nullptr;
};

// Keywords match in any case and have aliases. The table shows "staff" as helpers 0x02 plus opers
// 0x04, which is 0x06. "all" is users 0x01 plus channels 0x08, which is 0x09.
TEST_F(GlobalService, TargetKeywordsAndNames)
{
    struct C {
        const char* word;
        unsigned bits;
        const char* name;
    } cases[] = {
        {"all", 0x09, "all"},           {"USERS", 0x01, "users"},    {"helpers", 0x02, "helpers"},
        {"Opers", 0x04, "opers"},       {"staff", 0x06, "staff"},    {"privileged", 0x06, "staff"},
        {"channels", 0x08, "channels"}, {"announcement", 0x40, "announcement"}, {"announce", 0x40, "announcement"},
    };
    for (const C& c : cases) {
        ASSERT_EQ(global_target_bits(c.word), c.bits) << c.word;
        EXPECT_STREQ(global_target_name(c.bits), c.name) << c.word;
    }
    // Unknown and empty words give no bits at all. This is how the MESSAGE and NOTICE commands
    // detect an invalid target.
    EXPECT_FALSE(global_target_bits("everyone"));
    EXPECT_FALSE(global_target_bits(""));
    // Precedence of the shown name.
    EXPECT_STREQ(global_target_name(0x01 | 0x08 | 0x04), "all");
    EXPECT_STREQ(global_target_name(0x40 | 0x04), "announcement");
    EXPECT_STREQ(global_target_name(0x04 | 0x01), "opers");
    EXPECT_STREQ(global_target_name(0x10), "channels");
}

TEST_F(GlobalService, MessageOptionsAndRefusals)
{
    // Repeated target options add up: opers 0x04 plus helpers 0x02 is 0x06, which is named
    // "staff".
    EXPECT_EQ(ask(oper, "message target opers target helpers text hi"), strings{"Message to \x02staff\x02 with ID 0 added."});
    // Each refusal answers with exactly one line and stores nothing; the size check after the loop
    // confirms it. A duration is refused both for a too-large unit count and for more digits than
    // any number holds.
    struct C {
        const char* text;
        strings reply;
    } refused[] = {
        {"message target opers", {"You \x02must\x02 provide a message to send."}},
        {"message target opers text", {"You \x02must\x02 provide a message to send."}},
        {"message target everyone text hi", {"\x02" "everyone\x02 is an invalid message target."}},
        {"message colour red text hi", {"\x02" "colour\x02 is an invalid search criteria."}},
        {"message duration 99999y text hi", {"Invalid time span '99999y'."}},
        {"message duration 99999999999999999999 text hi", {"Invalid time span '99999999999999999999'."}},
    };
    for (const C& c : refused)
        EXPECT_EQ(ask(oper, c.text), c.reply) << c.text;
    // A keyword with no value left after it ends parsing with the generic missing-parameters
    // reply. Only the first line of that reply is fixed here.
    auto r = ask(oper, "message target opers duration");
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], "\x02message\x02 requires more parameters.");
    EXPECT_EQ(global_messages().size(), 1u);

    // Defaults: users, the caller's account as sender; options in any case.
    EXPECT_EQ(ask(oper, "message FROM Admin SOURCELESS x TEXT two  words"),
              strings{"Message to \x02users\x02 with ID 1 added."});
    const global_message& m = global_messages().front();
    // With no target the default is users, 0x01. The 0x11 found here means sourceless added 0x10.
    EXPECT_EQ(m.flags, 0x11u);
    EXPECT_EQ(m.from, "Admin");
    EXPECT_EQ(m.text, "two words");
    // front() is the newest message (ID 1, from Admin) and back() the oldest (ID 0, from staff).
    // global_messages() keeps the newest first.
    EXPECT_EQ(global_messages().back().from, "staff");

    // Operators only, authenticated.
    irc_user* joe = add_user("joe");
    // joe has no account and no +o. The one-line refusal is all he gets, and the count stays at
    // two.
    EXPECT_EQ(ask(joe, "message text hi").size(), 1u);
    EXPECT_EQ(global_messages().size(), 2u);
}

TEST_F(GlobalService, ListExpiryAndRemove)
{
    ask(oper, "message duration 60 text short-lived");
    ask(oper, "message target opers text " + std::string(70, 'x'));
    // The list is a header plus one row per message, newest first. Row 1 is the opers message (ID
    // 1) and row 2 is the 60-second one (ID 0).
    auto list = ask(oper, "list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(list[0].find("ID"), std::string::npos);
    EXPECT_NE(list[1].find("opers"), std::string::npos);
    EXPECT_NE(list[1].find("Never."), std::string::npos);
    // A 70-character text is cut to its first 60 characters followed by "...". The check for 61
    // x's makes sure nothing beyond the cut leaks through.
    EXPECT_NE(list[1].find(std::string(60, 'x') + "..."), std::string::npos);
    EXPECT_EQ(list[1].find(std::string(61, 'x')), std::string::npos);
    EXPECT_NE(list[2].find("1 minute"), std::string::npos) << list[2];

    // Due but not yet removed (the event loop has not run): never negative.
    current_time += 61;
    list = ask(oper, "list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(list[2].find("0 seconds"), std::string::npos) << list[2];
    timeq_run_due();
    EXPECT_EQ(global_messages().size(), 1u);

    // The reply echoes the ID as typed. With the last message gone, LIST answers with a single
    // sentence instead of a header.
    EXPECT_EQ(ask(oper, "remove 1"), strings{"Message \x02" "1\x02 deleted."});
    EXPECT_EQ(ask(oper, "list"), strings{"There are no messages for you."});
    // The removed message's event is gone with it.
    current_time += 1000;
    timeq_run_due();
}

// REMOVE takes an id's base from its prefix, like a C number: "0x" for
// hexadecimal, a leading "0" for octal; anything but a whole number names
// no message.
TEST_F(GlobalService, RemoveReadsTheBaseFromThePrefix)
{
    // Twelve messages get IDs 0 through 11 in order.
    for (int i = 0; i < 12; ++i)
        ask(oper, "message text note" + std::to_string(i));
    ASSERT_NE(global_find(0), nullptr);
    struct C {
        const char* word;
        long id;   // -1: refused
    } cases[] = {
        {"0x0", 0}, {"010", 8}, {"0XA", 10}, {"0xb", 11}, {"7", 7}, {"0", -1},   // 0 is gone by then
        {"08", -1}, {"0x", -1}, {"0x-1", -1}, {"1x", -1}, {"-1", -1}, {"+1", -1}, {"0x1g", -1},
        {"99999999999999999999999", -1}, {"0x10000000000000001", -1},
    };
    for (const C& c : cases) {
        std::string word = c.word;
        if (c.id < 0) {
            // An unparsable word and a well-formed ID that names no message get the same reply,
            // which echoes the word as typed.
            EXPECT_EQ(ask(oper, "remove " + word), strings{"\x02" + word + "\x02 is an invalid message ID."}) << word;
            continue;
        }
        ASSERT_NE(global_find(static_cast<unsigned long>(c.id)), nullptr) << word;
        EXPECT_EQ(ask(oper, "remove " + word), strings{"Message \x02" + word + "\x02 deleted."}) << word;
        EXPECT_EQ(global_find(static_cast<unsigned long>(c.id)), nullptr) << word;
    }
    // Twelve messages minus five deletions (IDs 0, 8, 10, 11 and 7) leaves 7. So no refused word
    // deleted anything, ID 1 included.
    EXPECT_EQ(global_messages().size(), 7u);
}

TEST_F(GlobalService, NoticeTargets)
{
    // "helper" qualifies for staff notices through the support-helper flag. "both" qualifies
    // twice, as a network helper and as +o.
    account* helper_acct = make_account("helpy");
    helper_acct->flags |= ACCOUNT_FLAG_SUPPORT_HELPER | ACCOUNT_FLAG_USE_COLOR;
    user_of("helper", helper_acct);
    // An operator who is also a helper gets one copy.
    account* both_acct = make_account("both");
    both_acct->flags |= ACCOUNT_FLAG_NETWORK_HELPER | ACCOUNT_FLAG_USE_COLOR;
    user_of("both", both_acct, "+o");

    emit_capture cap;
    modcmd_privmsg(oper, gbot, "notice staff from Admin hello", false);
    strings lines = cap.take();
    // The sender gets the header line, the text line, and then the confirmation. The other
    // recipients get only the header and the text.
    EXPECT_EQ(texts(lines, "oper"), (strings{"[\x02staff\x02] Notice from Admin:", "hello", "Message to \x02staff\x02 sent."}));
    EXPECT_EQ(texts(lines, "helper"), (strings{"[\x02staff\x02] Notice from Admin:", "hello"}));
    EXPECT_EQ(texts(lines, "both"), (strings{"[\x02staff\x02] Notice from Admin:", "hello"}));
    // NOTICE is delivered at once and stores nothing, unlike MESSAGE.
    EXPECT_TRUE(global_messages().empty());

    modcmd_privmsg(oper, gbot, "notice all hi there", false);
    lines = cap.take();
    // With no "from" option the caller's account name, staff, is the sender. "all" is sent once to
    // the "$*" mask, not to each user.
    EXPECT_EQ(texts(lines, "$*"), (strings{"[\x02" "all\x02] Notice from staff:", "hi there"}));
    // No channel registry: no channel is registered, so none is told.
    for (const auto& l : lines)
        EXPECT_EQ(l.find(" NOTICE #"), std::string::npos) << l;
    // Even with no channel to reach, the channels target is confirmed as sent.
    EXPECT_EQ(ask(oper, "notice channels hi"), strings{"Message to \x02" "channels\x02 sent."});

    // After "from Admin" no words are left for the text, so the command asks for more parameters.
    auto r = ask(oper, "notice all from Admin");
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], "\x02notice\x02 requires more parameters.");
    EXPECT_EQ(ask(oper, "notice nobody hi"), strings{"\x02nobody\x02 is an invalid message target."});

    // Other services: sourceless, and the staff notice goes to the staff.
    global_notice(GLOBAL_TARGET_OPERS, "record!");
    EXPECT_EQ(texts(cap.take(), "oper"), strings{"record!"});
    // The staff-notice callable reaches both the operator and the support helper, with a null
    // first argument.
    get_staff_notice()(nullptr, "renamed");
    lines = cap.take();
    EXPECT_EQ(texts(lines, "oper"), strings{"renamed"});
    EXPECT_EQ(texts(lines, "helper"), strings{"renamed"});
}

TEST_F(GlobalService, DeliveryOnConnectLoginAndOperUp)
{
    ask(oper, "message from Admin text first");
    ask(oper, "message target all text second");
    ask(oper, "message target helpers text for helpers");
    ask(oper, "message target opers text for opers");
    ask(oper, "message target announce text news");
    ask(oper, "message target users sourceless x text bare");
    // Every message was posted at the same current_time, so this one posted string serves for all
    // six.
    const std::string& posted = global_messages().front().posted_text;

    emit_capture cap;
    current_time += 31;   // the record set when oper arrived is old news
    irc_user* joe = add_user("joe");
    strings lines = cap.take();
    // joe is a new record number of users: the operators hear of it.
    EXPECT_EQ(texts(lines, "oper"), strings{"New user count record: " + std::to_string(max_users_seen)});
    // Only messages meant for a plain user are shown, newest first: bare, news, second, first. The
    // sourceless one has no header line. The helpers and opers messages are held back, and banners
    // frame the list.
    EXPECT_EQ(texts(lines, "joe"),
              (strings{"\x02------------- MESSAGE(S) OF THE DAY --------------\x02", "bare",
                       "[\x02" "announcement\x02] Notice from staff, posted " + posted + ":", "news",
                       "[\x02" "all\x02] Notice from staff, posted " + posted + ":", "second",
                       "[\x02users\x02] Notice from Admin, posted " + posted + ":", "first",
                       "\x02---------- END OF MESSAGE(S) OF THE DAY ----------\x02"}));

    // Logging in to a helper account shows the helpers' messages.
    account* h = make_account("helpy");
    h->flags |= ACCOUNT_FLAG_NETWORK_HELPER | ACCOUNT_FLAG_USE_COLOR;
    // Binding a helper account adds only the helpers message; the ones joe already saw on connect
    // are not repeated.
    set_user_account(joe, h, false);
    EXPECT_EQ(texts(cap.take(), "joe"), (strings{"[\x02helpers\x02] Notice from staff, posted " + posted + ":", "for helpers"}));
    // Opering up shows the operators' messages.
    apply_user_modes(joe, "+o");
    EXPECT_EQ(texts(cap.take(), "joe"), (strings{"[\x02opers\x02] Notice from staff, posted " + posted + ":", "for opers"}));

    // MESSAGES: everything meant for the caller, then the count.
    auto all = ask(joe, "messages");
    ASSERT_FALSE(all.empty());
    // Six is every message joe can now see: first, second, bare, news, for helpers and for opers.
    EXPECT_EQ(all.back(), "\x02" "6\x02 messages found.");

    // Users a bursting server introduces saw the messages before.
    network_burst_begin();
    server_set_bursting(remote, true);
    add_user("burster", "+o");
    EXPECT_TRUE(texts(cap.take(), "burster").empty());
    network_burst_end();

    // An account that refuses announcements does not get them.
    account* quiet = make_account("quiet");
    quiet->announcements = 'n';
    quiet->flags |= ACCOUNT_FLAG_USE_COLOR;
    irc_user* q = user_of("q", quiet);
    // This discards whatever q received on connect, so that only the MESSAGES answer is checked.
    cap.take();
    auto mine = ask(q, "messages");
    // Three is the four plain-user messages (first, second, bare, news) minus the announcement,
    // which this account refuses.
    EXPECT_EQ(mine.back(), "\x02" "3\x02 messages found.");
}

TEST_F(GlobalService, DatabaseKeepsOrderAndExpiry)
{
    // Message c was posted 500 s ago for 60 s, so it is already past due when written. Message b
    // was posted 50 s ago for 60 s, so it has 10 s left.
    global_add(0x09, current_time - 100, 0, "a", "oldest");
    global_add(0x04, current_time - 50, 60, "b", "expires in 10s");
    global_add(0x01, current_time - 500, 60, "c", "already expired, not yet removed");
    saxdb_context out;
    global_db_write(out);
    std::string text = out.text();
    global_clear();
    // Three faults are appended: a record that is a string, a message whose duration is too large,
    // and a message with no text. Each one must be logged and skipped.
    text += "\"junk\" \"string\";\n\"99\" { \"flags\" \"1\"; \"duration\" \"999999y\"; \"message\" \"bad\"; };\n"
            "\"98\" { \"flags\" \"1\"; };\n";

    // The text is read back in chunks of 7 bytes, so records straddle refills of the buffer, as in
    // the account tests.
    auto in = record_stream::open_text(text, "global.db", 7);
    global_db_read(*in);
    // Two messages remain. c is dropped on reading because it expired long ago, and records 99 and
    // 98 are rejected.
    ASSERT_EQ(global_messages().size(), 2u);
    EXPECT_EQ(global_messages().front().text, "expires in 10s");
    EXPECT_EQ(global_messages().back().text, "oldest");
    EXPECT_EQ(global_messages().back().flags, 0x09u);
    // The expiry is worked out from the posting time, not from the moment of reading: (now - 50) +
    // 60 = now + 10.
    EXPECT_EQ(global_messages().front().expires(), current_time + 10);
    EXPECT_EQ(logged("Unexpected rectype 1 for junk.").size(), 1u);
    EXPECT_EQ(logged("Invalid time span '999999y' of message 99").size(), 1u);
    EXPECT_EQ(logged("Message 98 has no text").size(), 1u);
    current_time += 10;
    // Ten seconds on, b's expiry event fires, leaving only a, which has no duration.
    timeq_run_due();
    ASSERT_EQ(global_messages().size(), 1u);
    EXPECT_EQ(global_messages().front().from, "a");
}

} // namespace
