// The whole system end to end, at the size of a real network: the hub
// bursts 10,000 users on three leaves and 1,000 channels; users register
// and authenticate accounts; staff register channels for them, whose
// owners build user lists, store bans and change settings; an operator
// adds G-lines, trusts, gags, a reserved nick, an alert, forbidden mail
// addresses, a new binding and announcements. Then vorn is stopped by a
// signal in the middle, started again and linked with a new burst, and
// every database must read back the same: the commands that show the
// state answer as before, and the files written again after the restart
// match the ones written at the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/hub_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

constexpr int USERS = 10000;
constexpr int CHANNELS = 1000;
constexpr int ACCOUNTS = 200;
constexpr int REGISTERED = 100;   // channels #c0 .. #c99, owned by acct0 .. acct99
constexpr int GLINES = 50;
constexpr int TRUSTS = 10;
constexpr int GAGS = 10;

const char* const services_config = R"(
"services" {
    "nickserv" { "nick" "NickServ"; "argon2_opslimit" "1"; "argon2_memlimit" "8K"; };
    "chanserv" { "nick" "ChanServ"; };
    "ruvuzo" { "nick" "RuVuzo"; };
    "global" { "nick" "Global"; };
};
)";

// Every database the daemon keeps, by its default file name.
const char* const database_files[] = {"nickserv.db", "chanserv.db", "ruvuzo.db", "gline.db",
                                      "global.db",   "modcmd.db",   "sendmail.db", "mondo.db"};

std::string nick_ip(int i) { return std::to_string((10u << 24) | (1u << 16) | unsigned(i)); }

std::string user_line(int i, int stamp = 0, long ts = 0)
{
    std::string n = "u" + std::to_string(i);
    return "NICK " + n + " 2 " + std::to_string(ts ? ts : 100000 + i) + " +i " + n + " h" + std::to_string(i) +
           ".users.example leaf" + std::to_string(i % 3 + 1) + ".test " + std::to_string(stamp) + " " + nick_ip(i) +
           " :User " + std::to_string(i);
}

// The network: three leaves, the operator "root", 10,000 users, 1,000
// channels of 20 members (user i is in channels i % 1000 and
// (7i + 3) % 1000; the lowest-numbered member is opped). `stamps` gives
// the account stamp of a user by number.
std::vector<std::string> network_burst(const std::map<int, int>& stamps = {})
{
    std::vector<std::string> b;
    for (int s = 1; s <= 3; ++s)
        b.push_back(":hub.test SERVER leaf" + std::to_string(s) + ".test 2 :Leaf " + std::to_string(s));
    b.push_back("NICK root 1 1000 +o root staff.example hub.test " +
                std::to_string(stamps.count(-1) ? stamps.at(-1) : 0) + " 2130706433 :Root");
    for (int i = 0; i < USERS; ++i) {
        auto st = stamps.find(i);
        b.push_back(user_line(i, st == stamps.end() ? 0 : st->second));
    }
    std::vector<std::vector<int>> members(CHANNELS);
    for (int i = 0; i < USERS; ++i) {
        members[i % CHANNELS].push_back(i);
        members[(7 * i + 3) % CHANNELS].push_back(i);
    }
    for (int c = 0; c < CHANNELS; ++c) {
        auto& m = members[c];
        std::sort(m.begin(), m.end());
        std::string line = ":hub.test SJOIN 5000 #c" + std::to_string(c) + " +nt :";
        for (std::size_t k = 0; k < m.size(); ++k)
            line += (k ? " " : "@") + ("u" + std::to_string(m[k]));
        b.push_back(line);
    }
    return b;
}

std::string plain(std::string s)
{
    std::erase_if(s, [](char c) { return c == '\x02' || c == '\x1f'; });
    return s;
}

struct command {
    std::string from, bot, text;
};

class whole_system_e2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub_options o;
        o.extra_config = services_config;
        hub = std::make_unique<hub_fixture>(o);
        hub->write_config();
    }

    void start_and_link(const std::map<int, int>& stamps = {})
    {
        hub->start();
        ASSERT_TRUE(hub->accept_link(network_burst(stamps), 60s)) << hub->output();
        ASSERT_TRUE(hub->sync(60s));
    }

    // Sends every command, each followed by a PING, in chunks written at
    // once; returns the bot's answers (NOTICE texts to the sender, codes
    // taken off) to each command, in order. Lines of other kinds that a
    // command caused go to `other` when given.
    // WRITEALL: the databases are written in the background and the answer
    // comes when they are in place.
    bool write_all()
    {
        hub->send(":root PRIVMSG RuVuzo :writeall");
        return hub->expect_prefix(":RuVuzo NOTICE root :Wrote all databases", 120s).has_value();
    }

    std::vector<lines> run(const std::vector<command>& cmds, std::vector<lines>* other = nullptr)
    {
        std::vector<lines> out(cmds.size());
        if (other)
            other->assign(cmds.size(), {});
        const std::size_t chunk = 200;
        for (std::size_t first = 0; first < cmds.size(); first += chunk) {
            std::size_t last = std::min(cmds.size(), first + chunk);
            std::string bytes;
            for (std::size_t i = first; i < last; ++i) {
                bytes += ":" + cmds[i].from + " PRIVMSG " + cmds[i].bot + " :" + cmds[i].text + "\n";
                bytes += "PING :w" + std::to_string(i) + "\n";
            }
            hub->send_raw(bytes);
            std::size_t at = first;
            const std::string pong = ":services.test PONG services.test :w";
            auto done = hub->expect([&](const std::string& l) {
                if (l.starts_with(pong)) {
                    ++at;
                    return l == pong + std::to_string(last - 1);
                }
                if (at >= last)
                    return false;
                std::string prefix = ":" + cmds[at].bot + " NOTICE " + cmds[at].from + " :";
                if (l.starts_with(prefix))
                    out[at].push_back(plain(l.substr(prefix.size())));
                else if (other)
                    (*other)[at].push_back(l);
                return false;
            }, 120s);
            EXPECT_TRUE(done) << "no answer to the commands from " << first;
            if (!done)
                break;
        }
        return out;
    }

    // Sends the commands at once and waits until `count` NOTICEs from the
    // bot containing `text` have arrived (answers of password work come
    // late and in any order); returns every NOTICE of the bot read meanwhile.
    lines run_async(const std::vector<command>& cmds, const std::string& bot, const std::string& text, int count)
    {
        std::string bytes;
        for (const auto& c : cmds)
            bytes += ":" + c.from + " PRIVMSG " + c.bot + " :" + c.text + "\n";
        hub->send_raw(bytes);
        lines seen;
        int found = 0;
        const std::string prefix = ":" + bot + " NOTICE ";
        auto done = hub->expect([&](const std::string& l) {
            if (!l.starts_with(prefix))
                return false;
            seen.push_back(plain(l.substr(prefix.size())));
            if (l.find(text) != std::string::npos)
                ++found;
            return found == count;
        }, 120s);
        EXPECT_TRUE(done) << found << " of " << count << " '" << text << "'; " << ::testing::PrintToString(seen);
        return seen;
    }

    // The queries whose answers show the whole state, from the staff
    // account and from the owners; the answers of a query are one string.
    // One wrong password, then users u100 and up log in by password;
    // returns how many were refused.
    long authenticate_second_hundred(const command& wrong)
    {
        std::vector<command> cmds{wrong};
        for (int i = 100; i < ACCOUNTS; ++i)
            cmds.push_back({"u" + std::to_string(i), "NickServ@services.test",
                            "auth acct" + std::to_string(i) + " Pw" + std::to_string(i) + "Secret"});
        lines got = run_async(cmds, "NickServ", "I recognize you.", ACCOUNTS - 100);
        return std::count_if(got.begin(), got.end(), [](const std::string& l) {
            return l.find("Incorrect password") != std::string::npos;
        });
    }

    std::vector<command> state_queries() const
    {
        std::vector<command> q;
        for (int i = 0; i < ACCOUNTS; i += 7)
            q.push_back({"root", "NickServ", "accountinfo *acct" + std::to_string(i)});
        q.push_back({"root", "NickServ", "accountinfo *acct1"});
        q.push_back({"root", "NickServ", "accountinfo *root"});
        for (int c = 0; c < REGISTERED; c += 9) {
            std::string ch = "#c" + std::to_string(c);
            q.push_back({"root", "ChanServ", "info " + ch});
            q.push_back({"root", "ChanServ", "users " + ch});
            q.push_back({"root", "ChanServ", "bans " + ch});
            q.push_back({"root", "ChanServ", "set " + ch});
            q.push_back({"u" + std::to_string(c), "ChanServ", "access " + ch});
            q.push_back({"u" + std::to_string(c), "ChanServ", "access " + ch + " *acct" + std::to_string((c + 3) % ACCOUNTS)});
        }
        for (const char* t : {"gtrace print issuer root limit 100", "stats glines", "stats trusted", "stats gags", "stats reserved",
                              "stats alerts", "access *", "stats email"})
            q.push_back({"root", "RuVuzo", t});
        q.push_back({"root", "Global", "list"});
        q.push_back({"u5", "NickServ", "whoami"});
        q.push_back({"root", "ChanServ", "register #blocked *acct1"});
        return q;
    }

    // Every file of the databases, by name (absent ones empty).
    std::map<std::string, std::string> database_snapshot() const
    {
        std::map<std::string, std::string> m;
        for (const char* f : database_files)
            m[f] = hub->read_file(f);
        return m;
    }

    std::unique_ptr<hub_fixture> hub;
};

// An answer as it must read the same after the restart: durations
// ("3 seconds ago", "expires in 29 days and 23 hours") and dates move
// with the clock, and table columns widen or narrow with them, so those
// are taken out; so are the "Last quit hostmask" of account information
// (the stop records it for every user then online, checked on its own)
// and the ids of announcements (given anew when they are read back). An
// account's channels are listed in the order of its entry list, which
// reading the channel file builds anew, so they are compared as a set.
std::string normalized(const command& q, const lines& answer)
{
    static const std::regex span(
        R"(\d+ ?(years?|months?|weeks?|days?|hours?|minutes?|seconds?|y|M|w|d|h|m|s)\b((, | and | )\d+ ?(years?|months?|weeks?|days?|hours?|minutes?|seconds?|y|M|w|d|h|m|s)\b)*)");
    static const std::regex date(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}|\d{4} \w{3} \d\d?)");
    static const std::regex blanks(" +");
    static const std::regex id("^\\d+ ");
    std::string s;
    for (const auto& l : answer) {
        if (l.starts_with("  Last quit hostmask: "))
            continue;
        std::string x = std::regex_replace(std::regex_replace(l, span, "<span>"), date, "<date>");
        if (q.bot == "Global")
            x = std::regex_replace(x, id, "<id> ");
        if (x.starts_with("  Channel(s): ")) {
            std::istringstream words(x.substr(14));
            std::vector<std::string> items{std::istream_iterator<std::string>(words), {}};
            std::sort(items.begin(), items.end());
            x = "  Channel(s):";
            for (const auto& item : items)
                x += " " + item;
        }
        s += std::regex_replace(x, blanks, " ") + "\n";
    }
    return s;
}

// A database file with the values that legitimately change between two
// writes of the same state blanked: the times an account or a channel
// entry was last seen in use and a channel last visited (the stop and any
// write while users are online record the current time), the host an
// account was last seen leaving from (the stop records it for the users
// then online; `keep_quit_host` compares it), and the keys of
// announcements (their ids are given anew when they are read back).
std::string normalized_db(const std::string& name, const std::string& text, bool keep_quit_host)
{
    static const std::regex seen(R"x("(lastseen|seen|visited)" "\d+";)x");
    static const std::regex quit_host(R"("last_quit_host" "[^"]*"; )");
    static const std::regex message_key(R"x((^|\n)"\d+" \{)x");
    std::string s = std::regex_replace(text, seen, "\"$1\" \"<time>\";");
    if (name == "nickserv.db" && !keep_quit_host)
        s = std::regex_replace(s, quit_host, "");
    if (name == "global.db")
        s = std::regex_replace(s, message_key, "$1\"<id>\" {");
    return s;
}

// The lines of a that b lacks and those of b that a lacks (at most ten
// of each), for a readable failure.
std::string line_diff(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& t) {
        std::multiset<std::string> out;
        std::size_t at = 0;
        while (at < t.size()) {
            std::size_t nl = t.find('\n', at);
            if (nl == std::string::npos)
                nl = t.size();
            out.insert(t.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    };
    auto la = split(a), lb = split(b);
    std::string out;
    int shown = 0;
    for (const auto& l : la)
        if (!lb.count(l) && shown++ < 10)
            out += "- " + l + "\n";
    shown = 0;
    for (const auto& l : lb)
        if (!la.count(l) && shown++ < 10)
            out += "+ " + l + "\n";
    return out;
}

TEST_F(whole_system_e2e, a_network_restarted_in_the_middle_keeps_every_database)
{
    start_and_link();

    // Accounts: the operator's first, then 200 users' at once.
    lines got = run_async({{"root", "NickServ@services.test", "register root R00tSecret"}}, "NickServ",
                          "root-level privileges", 1);
    std::vector<command> cmds;
    for (int i = 0; i < ACCOUNTS; ++i)
        cmds.push_back({"u" + std::to_string(i), "NickServ@services.test",
                        "register acct" + std::to_string(i) + " Pw" + std::to_string(i) + "Secret"});
    got = run_async(cmds, "NickServ", "have been registered to you.", ACCOUNTS);
    EXPECT_EQ(got.size(), std::size_t(ACCOUNTS)) << ::testing::PrintToString(got);

    // Half of them leave and come back, and log in with their passwords
    // (one first tries a wrong one).
    std::string bytes;
    for (int i = 100; i < ACCOUNTS; ++i)
        bytes += ":u" + std::to_string(i) + " QUIT :bye\n" + user_line(i, 0, 200000 + i) + "\n:u" + std::to_string(i) +
                 " SJOIN 5000 #c" + std::to_string(i % CHANNELS) + "\n:u" + std::to_string(i) + " SJOIN 5000 #c" +
                 std::to_string((7 * i + 3) % CHANNELS) + "\n";
    hub->send_raw(bytes);
    ASSERT_TRUE(hub->sync());
    EXPECT_EQ(authenticate_second_hundred({"u100", "NickServ@services.test", "auth acct100 wrong"}), 1);

    // Account settings and operator levels.
    cmds.clear();
    for (int i = 0; i < ACCOUNTS; i += 3)
        cmds.push_back({"u" + std::to_string(i), "NickServ", "set info Account holder " + std::to_string(i)});
    cmds.push_back({"root", "RuVuzo", "access *acct1 300"});
    cmds.push_back({"root", "RuVuzo", "access *acct2 100"});
    cmds.push_back({"root", "ChanServ", "god on"});
    for (const auto& a : run(cmds))
        EXPECT_EQ(a.size(), 1u) << ::testing::PrintToString(a);

    // Channels registered by staff for their owners, who then build their
    // user lists (five levels), store bans and change settings.
    cmds.clear();
    for (int c = 0; c < REGISTERED; ++c)
        cmds.push_back({"root", "ChanServ", "register #c" + std::to_string(c) + " *acct" + std::to_string(c)});
    cmds.push_back({"root", "ChanServ", "noregister #blocked not here"});
    cmds.push_back({"root", "ChanServ", "noregister *acct3 no channels"});
    auto answers = run(cmds);
    for (int c = 0; c < REGISTERED; ++c)
        EXPECT_EQ(answers[c], lines{"acct" + std::to_string(c) + " now has ownership of #c" + std::to_string(c) + "."});
    EXPECT_EQ(answers[REGISTERED + 1].size(), 1u);
    cmds.clear();
    const int levels[] = {400, 300, 250, 200, 100};
    for (int c = 0; c < REGISTERED; ++c) {
        std::string owner = "u" + std::to_string(c), ch = "#c" + std::to_string(c), n = std::to_string(c);
        for (int k = 0; k < 5; ++k)
            cmds.push_back({owner, "ChanServ", "adduser " + ch + " *acct" + std::to_string((c + 1 + k) % ACCOUNTS) +
                                                   " " + std::to_string(levels[k])});
        // Stored bans are kept newest first and read back in reverse name
        // order: added in name order, the two orders agree.
        cmds.push_back({owner, "ChanServ", "addtimedban " + ch + " *!*@flood" + n + ".example 30d flooding"});
        cmds.push_back({owner, "ChanServ", "addban " + ch + " *!*@spam" + n + ".example spamming"});
        cmds.push_back({owner, "ChanServ", "set " + ch + " defaulttopic Topic of channel " + n});
        cmds.push_back({owner, "ChanServ", "set " + ch + " greeting Welcome to " + n});
        cmds.push_back({owner, "ChanServ", "set " + ch + " toys 1"});
        cmds.push_back({owner, "ChanServ", "set " + ch + " giveops 250"});
        cmds.push_back({owner, "ChanServ", "uset " + ch + " info Owner of " + n});
    }
    answers = run(cmds);
    for (std::size_t i = 0; i < cmds.size(); ++i)
        EXPECT_EQ(answers[i].size(), 1u) << cmds[i].text << ": " << ::testing::PrintToString(answers[i]);
    EXPECT_EQ(answers[0], lines{"Added acct1 to the #c0 user list with access 400."});

    // The operator's lists, mail bans, a binding and announcements.
    cmds.clear();
    // G-lines are written in the order of their expiry heap: given
    // increasing expiry times, that order is the same after reading back.
    for (int k = 0; k < GLINES; ++k)
        cmds.push_back({"root", "RuVuzo", "gline bad" + std::to_string(k) + "@*.bad" + std::to_string(k) +
                                              ".example 30d" + std::to_string(k + 1) + "m abuse " + std::to_string(k)});
    for (int k = 0; k < TRUSTS; ++k)
        cmds.push_back({"root", "RuVuzo", "addtrust 10.200.0." + std::to_string(k + 1) + " " + std::to_string(k + 6) +
                                              (k % 2 ? " 0" : " 30d") + " office " + std::to_string(k)});
    for (int k = 0; k < GAGS; ++k)
        cmds.push_back({"root", "RuVuzo", "gag *!*@gag" + std::to_string(k) + ".example " + (k % 2 ? "0" : "7d") +
                                              " quiet " + std::to_string(k)});
    cmds.push_back({"root", "RuVuzo", "reserve Holder hold held.example Reserved nick"});
    cmds.push_back({"root", "RuVuzo", "addalert watch notice nick *watchme*"});
    cmds.push_back({"root", "RuVuzo", "banemail *@spam.example spam source"});
    cmds.push_back({"root", "RuVuzo", "banemail bad@mail.example a bad address"});
    cmds.push_back({"root", "RuVuzo", "bind NickServ whoami *nickserv.accountinfo"});
    for (int k = 0; k < 5; ++k)
        cmds.push_back({"root", "Global", "message target users duration 30d text Announcement " + std::to_string(k)});
    cmds.push_back({"root", "Global", "message target opers text For operators"});
    answers = run(cmds);
    for (std::size_t i = 0; i < cmds.size(); ++i)
        EXPECT_EQ(answers[i].size(), 1u) << cmds[i].text << ": " << ::testing::PrintToString(answers[i]);

    // The state as the commands show it, and as the files hold it.
    std::vector<command> queries = state_queries();
    std::vector<lines> before = run(queries);
    ASSERT_EQ(before.size(), queries.size());
    std::map<std::string, lines> shown;
    for (std::size_t i = 0; i < queries.size(); ++i)
        shown[queries[i].from + " " + queries[i].text] = before[i];
    EXPECT_EQ(shown["root stats glines"], lines{"There are 50 glines active on the network."});
    EXPECT_EQ(shown["root gtrace print issuer root limit 100"].size(), 2u + GLINES);
    EXPECT_EQ(shown["root stats trusted"].size(), 1u + TRUSTS);
    EXPECT_EQ(shown["root stats gags"].size(), 1u + GAGS);
    EXPECT_EQ(shown["root users #c9"].size(), 8u);
    EXPECT_EQ(shown["root bans #c9"].size(), 4u);
    EXPECT_EQ(shown["u9 access #c9 *acct12"], lines{"acct12 has access 250 in #c9."});
    EXPECT_EQ(shown["root list"].size(), 7u);
    EXPECT_EQ(shown["root stats email"].size(), 2u);
    ASSERT_TRUE(write_all());
    auto written = database_snapshot();

    // Stopped by a signal: the link is closed and every database written.
    hub->signal(SIGTERM);
    ASSERT_EQ(hub->wait_exit(60s), 0) << hub->output();
    auto at_stop = database_snapshot();
    for (const auto& [name, text] : written) {
        EXPECT_FALSE(text.empty() && name != "mondo.db") << name << " was not written";
        std::string a = normalized_db(name, text, false), b = normalized_db(name, at_stop[name], false);
        EXPECT_TRUE(a == b) << name << " changed between a write and the stop:\n" << line_diff(a, b);
    }

    // Started again; the hub bursts the network again, with the users of
    // the first half stamped with their accounts (ids as the file holds
    // them), the rest logging in again by password.
    std::map<int, int> stamps;
    std::regex id_re("\"acct(\\d+)\" \\{[^\\n]*?\"id\" \"(\\d+)\"");
    std::string ns = at_stop["nickserv.db"];
    for (std::sregex_iterator it(ns.begin(), ns.end(), id_re), end; it != end; ++it)
        if (int n = std::stoi((*it)[1]); n < 100)
            stamps[n] = std::stoi((*it)[2]);
    ASSERT_EQ(stamps.size(), 100u) << ns.substr(0, 2000);
    std::smatch root_id;
    ASSERT_TRUE(std::regex_search(ns, root_id, std::regex("\"root\" \\{[^\\n]*?\"id\" \"(\\d+)\"")));
    stamps[-1] = std::stoi(root_id[1]);
    start_and_link(stamps);

    EXPECT_EQ(authenticate_second_hundred({"u150", "NickServ@services.test", "auth acct150 Pw151Secret"}), 1);

    // Every query answers as before. (Helping mode is an account flag, so
    // the staff account still has it.)
    std::vector<lines> after = run(queries);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(normalized(queries[i], after[i]), normalized(queries[i], before[i]))
            << queries[i].from << " -> " << queries[i].bot << ": " << queries[i].text;
    auto info = run({{"root", "NickServ", "accountinfo *acct5"}, {"root", "NickServ", "accountinfo *acct3"},
                     {"root", "Global", "list"}});
    auto has = [](const lines& l, const std::string& text) {
        return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has(info[0], "  Last quit hostmask: u5@h5.users.example")) << ::testing::PrintToString(info[0]);
    EXPECT_TRUE(has(info[0], "500:#c5")) << ::testing::PrintToString(info[0]);
    EXPECT_TRUE(has(info[0], "100:#c0")) << ::testing::PrintToString(info[0]);
    EXPECT_TRUE(has(info[1], "no channels")) << ::testing::PrintToString(info[1]);
    ASSERT_EQ(info[2].size(), 7u) << ::testing::PrintToString(info[2]);
    for (int k = 0; k < 6; ++k)
        EXPECT_TRUE(info[2][6 - k].starts_with(std::to_string(k) + " ")) << info[2][6 - k];

    // Written again, the files are those written at the stop.
    ASSERT_TRUE(write_all());
    auto again = database_snapshot();
    for (const auto& [name, text] : at_stop) {
        std::string a = normalized_db(name, text, true), b = normalized_db(name, again[name], true);
        EXPECT_TRUE(a == b) << name << " differs after the restart:\n" << line_diff(a, b);
    }

    hub->signal(SIGQUIT);
    EXPECT_EQ(hub->wait_exit(60s), 0) << hub->output();
}

} // namespace
