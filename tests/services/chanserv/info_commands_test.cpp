// The channel service's information commands and staff tools ("peek",
// "events", "netinfo", "ircops", "helpers", "staff", "say", "emote",
// "search", "unvisited"): their replies and their refusals, in process.
#include "irc/irc_text.h"
#include "services/chanserv/chanserv_fixture.h"

namespace chanserv_test {
namespace {

class chanserv_info : public chanserv_env {
protected:
    void SetUp() override
    {
        chanserv_env::SetUp();
        account* owner_acct = make_account("owner");
        account* peon_acct = make_account("peon");
        account* staff_acct = make_account("staff", 900);
        staff_acct->flags |= ACCOUNT_FLAG_HELPING;
        account* helper_acct = make_account("helper");
        helper_acct->flags |= ACCOUNT_FLAG_SUPPORT_HELPER;
        account* bot_acct = make_account("robot");
        bot_acct->flags |= ACCOUNT_FLAG_BOT;

        users["owner"] = user_of("own", owner_acct);
        users["peon"] = user_of("pee", peon_acct);
        users["staff"] = user_of("oper", staff_acct, "+o");
        users["helper"] = user_of("hlp", helper_acct);
        users["helper"]->modes |= UMODE_AWAY;
        user_of("robot", bot_acct, "+o");   // an oper flagged as a bot: never listed
        irc_user* away_oper = add_user("lurker", "+o");
        away_oper->modes |= UMODE_AWAY;
        account* oper_helper_acct = make_account("operhelper");
        oper_helper_acct->flags |= ACCOUNT_FLAG_NETWORK_HELPER;
        user_of("hop", oper_helper_acct, "+o");   // listed as an oper, not as a helper
        users["plain"] = add_user("visitor");

        channel_create_or_merge("#room", current_time, "+ntk sesame", "");
        reg = registered("#room", owner_acct);
        add_chan_user_entry(reg, peon_acct, UL_PEON, current_time, std::nullopt);
        add_member(users["owner"], reg->channel, MEMBER_OP);
        add_member(users["peon"], reg->channel);
        add_member(users["plain"], reg->channel, MEMBER_OP);
        set_topic(reg->channel, users["owner"], "Welcome to the room", false);

        quiet = registered("#quiet", owner_acct);
        quiet->visited = current_time - 40 * 86400;
        quiet->flags |= CHANNEL_NODELETE;

        // Two commands of the owner on #room go to the audit history.
        ask(users["owner"], "voice #room pee");
        ask(users["owner"], "devoice #room pee");
    }

    // The NOTICEs to the caller (codes taken out) and the other lines sent.
    std::pair<std::vector<std::string>, std::vector<std::string>> run(irc_user* from, std::string_view text)
    {
        emit_capture cap;
        modcmd_privmsg(from, cs, text, false);
        std::vector<std::string> notices, sent;
        std::string notice = ":ChanServ NOTICE " + std::string(from->nick()) + " :";
        for (auto& l : cap.take()) {
            if (l.starts_with(notice)) {
                std::string t = l.substr(notice.size());
                std::string plain;   // without codes, blanks runs made single
                for (char c : t)
                    if (c != '\x02' && c != '\x1f' && !(c == ' ' && !plain.empty() && plain.back() == ' '))
                        plain += c;
                notices.push_back(plain);
            } else {
                sent.push_back(l);
            }
        }
        return {notices, sent};
    }

    std::map<std::string, irc_user*> users;
    chan_registration* reg = nullptr;
    chan_registration* quiet = nullptr;
};

// Expected notices are glob patterns (so "*" stands for times and such),
// with runs of blanks written as one; expected sent lines are exact.
struct row {
    const char* who;
    const char* text;
    std::vector<std::string> notices;
    std::vector<std::string> sent = {};
};

TEST_F(chanserv_info, replies_and_refusals)
{
    const std::string no_access = "You lack sufficient access in #room to use this command.";
    const row rows[] = {
        // peek: current topic and modes, and the members with op who are not
        // services (ChanServ itself is not in the channels here).
        {"owner", "peek #room",
         {"#room Status:", "Topic: Welcome to the room", "Modes: +tnk sesame",
          "Total users: 3", "Ops:", "own visitor"}},
        {"owner", "peek #quiet",
         {"#quiet Status:", "Topic: ", "Modes: ", "Total users: 0",
          "Ops: None present"}},
        {"peon", "peek #room", {no_access}},

        // events: the audited commands of this channel still in the history,
        // oldest first, up to the count.
        {"owner", "events #room",
         {"The following channel events were found:", "*(ChanServ:#room) [own:owner]: voice pee",
          "*(ChanServ:#room) [own:owner]: devoice pee", "Found 2 matches."}},
        {"owner", "events #room 1", {"The following channel events were found:", "*: voice pee",
                                     "Found 1 matches."}},
        {"owner", "events #room 10 devoice*", {"The following channel events were found:", "*: devoice pee",
                                               "Found 1 matches."}},
        {"owner", "events #room 10 voice*", {"The following channel events were found:", "*: voice pee",
                                             "Found 1 matches."}},
        {"owner", "events #quiet",
         {"The following channel events were found:", "Nothing matched the criteria of your search."}},
        {"peon", "events #room", {no_access}},

        // netinfo: servers, users and opers (the two bots included),
        // registrations, stored bans and access entries.
        {"plain", "netinfo",
         {"Network Information:", "Servers: 2", "Total Users: 10",
          "IRC Operators: 6", "Registered Channels: 2", "Bans in Channels: 0",
          "Channel Users: 3", "Services Uptime: *", "Last Burst Length: *"}},

        // Staff lists: bots and services left out, away users in parentheses,
        // helpers who are opers listed as opers only.
        {"plain", "ircops", {"IRC Operators:", "oper (lurker) hop"}},
        {"plain", "helpers", {"Helpers:", "(hlp)"}},
        {"plain", "staff", {"Online Network Staff:", "IRC Operators:", "oper (lurker) hop", "Helpers:", "(hlp)"}},

        // say and emote: IRC operators only, to a channel or to a user.
        {"staff", "say #room hello there", {}, {":ChanServ PRIVMSG #room :hello there"}},
        {"staff", "say pee psst", {}, {":ChanServ PRIVMSG pee :psst"}},
        {"staff", "emote #room waves", {}, {":ChanServ PRIVMSG #room :\001ACTION waves\001"}},
        {"staff", "say nobody hello", {"You must provide the name of a channel or user."}},
        {"staff", "say #room", {"say requires more parameters."}},
        {"owner", "say #room hello", {"say is a privileged command."}},
        {"owner", "emote pee waves", {"emote is a privileged command."}},

        // search: staff in helping mode only.
        {"staff", "search print name #r*", {"The following channels were found:", "#room", "Found 1 matches."}},
        {"staff", "search count registrar *", {"Found 2 matches."}},
        {"staff", "search print flags nodelete", {"The following channels were found:", "#quiet", "Found 1 matches."}},
        {"staff", "search print flags nodelete flags suspended",
         {"The following channels were found:", "Nothing matched the criteria of your search."}},
        {"staff", "search print unvisited 30d", {"The following channels were found:", "#quiet", "Found 1 matches."}},
        {"staff", "search print limit 1", {"The following channels were found:", "#*", "Found 1 matches."}},
        {"staff", "search count registered 1d", {"Found 2 matches."}},
        {"staff", "search list name *", {"list is not a recognized search action."}},
        {"staff", "search print colour red", {"colour is an invalid search criteria."}},
        {"staff", "search print flags shiny", {"shiny is not a recognized channel flag."}},
        {"staff", "search print name", {"name requires more parameters."}},
        {"owner", "search print name *", {"You must have security override (helping mode) on to use this command."}},

        // unvisited: channels not visited for the span (chan_expire_delay by default).
        {"staff", "unvisited", {"Showing a maximum of 25 channels unvisited for 4 weeks and 2 days:", "#quiet: 5 weeks and 5 days"}},
        {"staff", "unvisited 1d 0", {"Showing a maximum of 0 channels unvisited for 1 day:"}},
        {"owner", "unvisited", {"You must have security override (helping mode) on to use this command."}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.who) + ": " + r.text);
        auto [notices, sent] = run(users.at(r.who), r.text);
        ASSERT_EQ(notices.size(), r.notices.size()) << ::testing::PrintToString(notices);
        for (std::size_t i = 0; i < notices.size(); ++i)
            EXPECT_TRUE(glob_match(notices[i], r.notices[i])) << notices[i] << " against " << r.notices[i];
        EXPECT_EQ(sent, r.sent);
    }
}

} // namespace
} // namespace chanserv_test
