/*
 * Tests the audit log's search parser and search in two ways. The first uses a fake reply object
 * that records error keys and resolves two bot nicks. The second uses a real network state, where
 * replies pass through the message layer as NOTICEs from the bot. Parsed criteria are checked
 * field by field, then passed to log_search with a callback that collects each matching entry's
 * command, so the expected lists show both which entries match and their order. Entries go in
 * through log_audit_entry or log_audit after start and log_register_type.
 */
#include "framework/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging_fixture.h"
#include "framework/messages.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

class AuditTest : public LoggingTest {};

// ---------------------------------------------------------------------------
// Search

namespace {

// Records the replies; "bot" resolves Bot1 and Bot2 and knows the user Joe.
class fake_reply : public log_search_reply {
public:
    // Mutable because error() is a const override; each call appends "key arg", so a test compares
    // one joined string per error.
    mutable std::vector<std::string> errors;
    void error(const char* key, std::string_view arg) const override
    {
        errors.push_back(std::string(key) + " " + std::string(arg));
    }
    // Only "Bot1" and "Bot2" resolve. "Joe" stands for a known user who is not a service and gets
    // a different error key from any other nick.
    const irc_user* find_bot(std::string_view nick, const char** error_key) const override
    {
        if (nick == "Bot1") return bot1();
        if (nick == "Bot2") return bot2();
        *error_key = nick == "Joe" ? "MSG_NOT_A_SERVICE" : "MSG_NICK_UNKNOWN";
        return nullptr;
    }
    // The bot pointers are addresses of two static ints, so they serve only as distinct identities
    // for the tests to compare.
    static const irc_user* bot1() { return reinterpret_cast<const irc_user*>(&tag1); }
    static const irc_user* bot2() { return reinterpret_cast<const irc_user*>(&tag2); }
    static inline int tag1, tag2;
};

// Prepends "LOG" so the arguments look like a full command line with the command name at index 0.
std::unique_ptr<log_search_criteria> parse(const fake_reply& r, std::vector<std::string_view> args)
{
    args.insert(args.begin(), "LOG");
    return log_search_parse(args, r);
}

// Callback for log_search; extra is the vector passed as log_search's last argument.
void collect(const log_entry& e, void* extra)
{
    static_cast<std::vector<std::string>*>(extra)->push_back(e.command);
}

} // namespace

TEST_F(AuditTest, SearchCriteriaErrors)
{
    start("");
    // Registers ChanServ so that "type" has a facility to resolve; unregistered names give
    // MSG_INVALID_FACILITY.
    log_register_type("ChanServ", nullptr);
    struct Case {
        std::vector<std::string_view> args;
        const char* error;
    };
    // A criterion with no value ("nick", or "age" after a complete pair) is reported as missing
    // parameters. A level list is reported from its first bad name onward: "info,warn,error"
    // reports "warn,error", and a trailing comma reports an empty rest.
    const Case cases[] = {
        {{"nick"}, "MSG_MISSING_PARAMS LOG"},
        {{"nick", "a", "age"}, "MSG_MISSING_PARAMS LOG"},
        {{"colour", "red"}, "MSG_INVALID_CRITERIA colour"},
        {{"level", "warn"}, "MSG_INVALID_SEVERITY warn"},
        {{"level", "info,warn,error"}, "MSG_INVALID_SEVERITY warn,error"},
        {{"level", "info,"}, "MSG_INVALID_SEVERITY "},
        {{"type", "NoSuch"}, "MSG_INVALID_FACILITY NoSuch"},
        {{"bot", "Joe"}, "MSG_NOT_A_SERVICE Joe"},
        {{"bot", "Nobody"}, "MSG_NICK_UNKNOWN Nobody"},
    };
    for (const Case& c : cases) {
        fake_reply r;
        EXPECT_EQ(parse(r, c.args), nullptr) << c.error;
        EXPECT_EQ(r.errors, std::vector<std::string>{c.error});
    }
    fake_reply r;
    // Criterion names and facility names are matched without regard to case: "LEVEL", "Type" and
    // "chanserv" are all accepted.
    auto ok = parse(r, {"LEVEL", "warning,error", "Type", "chanserv", "limit", "3", "bot", "Bot1"});
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(ok->severities, (1u << LOG_WARNING) | (1u << LOG_ERROR));
    EXPECT_EQ(ok->type, log_find_type("ChanServ"));
    EXPECT_EQ(ok->limit, 3u);
    EXPECT_EQ(ok->bot, fake_reply::bot1());
    // With no criteria the limit is 25 and the time window is 0 to 2147483647.
    auto defaults = parse(r, {});
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->limit, 25u);
    EXPECT_EQ(defaults->min_time, 0);
    EXPECT_EQ(defaults->max_time, 2147483647);
}

TEST_F(AuditTest, SearchAgeBounds)
{
    start("");
    log_type* t = log_register_type("T", nullptr);
    t->max_age = 100000;
    // Logs entries at 6399, 6400 and 6401, which are 3601, 3600 and 3599 seconds before the search
    // time of 10000. Each entry's command is its own timestamp, so collect reports which entries
    // matched.
    for (std::time_t when : {10000 - 3601, 10000 - 3600, 10000 - 3599}) {
        current_time = when;
        log_audit_entry(t, make_entry(LOG_COMMAND, nullptr, nullptr, nullptr, "A", std::to_string(when).c_str()));
    }
    current_time = 10000;
    // ">1h" keeps ages above 3600, so only 6399 (age 3601); "<1h" keeps only 6401 (age 3599); the
    // "=" forms add 6400.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {">1h", {"6399"}},
        {">=1h", {"6399", "6400"}},
        {"<1h", {"6401"}},
        {"<=1h", {"6400", "6401"}},
        {"1h", {"6400", "6401"}},   // a bare duration reads as "<="
        {"", {}},                   // "<=" of nothing: only this second
    };
    for (const auto& [age, expected] : cases) {
        SCOPED_TRACE(age);
        fake_reply r;
        auto c = parse(r, {"age", age});
        ASSERT_NE(c, nullptr);
        std::vector<std::string> got;
        EXPECT_EQ(log_search(*c, collect, &got), expected.size());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(AuditTest, SearchMatchesEveryCriterionAndLimitsPerType)
{
    start("");
    log_type* cs = log_register_type("ChanServ", nullptr);
    log_type* ns = log_register_type("NickServ", nullptr);
    auto add = [](log_type* t, log_severity sev, const irc_user* bot, const char* chan, const char* nick,
                  const char* host, const char* account, const char* cmd) {
        log_entry e = make_entry(sev, chan, host, account, nick, cmd);
        e.bot = bot;
        log_audit_entry(t, std::move(e));
    };
    const irc_user* b1 = fake_reply::bot1();
    const irc_user* b2 = fake_reply::bot2();
    // Bob's channel "#B" is later found by "#b". Bob's entry has no host, yet both hostmask
    // searches return it; his entry and dave's have no account, so "account *" leaves them out.
    add(cs, LOG_COMMAND, b1, "#a", "Alice", "al@a.example", "alice", "op #a");
    add(cs, LOG_STAFF, b1, "#B", "Bob", nullptr, nullptr, "deop #b");
    add(cs, LOG_OVERRIDE, b2, nullptr, "carol", "c@c.example", "carol", "register #c");
    add(ns, LOG_COMMAND, b2, nullptr, "Alice", "al@a.example", "alice", "set email");
    add(ns, LOG_STAFF, b2, nullptr, "dave", "d@d.example", nullptr, "oregister dave");

    // Results come in facility registration order, then insertion order. The limit applies per
    // facility, so "limit 1" gives the first ChanServ and first NickServ entry, and "limit 0"
    // returns the same pair. Nick masks match case-insensitively: "a*" and "alice" both find
    // "Alice".
    const std::pair<std::vector<std::string_view>, std::vector<std::string>> cases[] = {
        {{}, {"op #a", "deop #b", "register #c", "set email", "oregister dave"}},
        {{"type", "NickServ"}, {"set email", "oregister dave"}},
        {{"bot", "Bot1"}, {"op #a", "deop #b"}},
        {{"channel", "#b"}, {"deop #b"}},
        {{"nick", "a*"}, {"op #a", "set email"}},
        {{"account", "*"}, {"op #a", "register #c", "set email"}},
        {{"hostmask", "*.example"}, {"op #a", "deop #b", "register #c", "set email", "oregister dave"}},
        {{"hostmask", "al@*"}, {"op #a", "deop #b", "set email"}},
        {{"command", "*register*"}, {"register #c", "oregister dave"}},
        {{"level", "staff,override"}, {"deop #b", "register #c", "oregister dave"}},
        {{"limit", "1"}, {"op #a", "set email"}},
        {{"limit", "0"}, {"op #a", "set email"}},
        {{"limit", "2", "type", "ChanServ"}, {"op #a", "deop #b"}},
        {{"nick", "alice", "command", "set *"}, {"set email"}},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        fake_reply r;
        auto c = parse(r, args);
        ASSERT_NE(c, nullptr);
        std::vector<std::string> got;
        EXPECT_EQ(log_search(*c, collect, &got), expected.size());
        EXPECT_EQ(got, expected);
    }
}

// ---------------------------------------------------------------------------
// With real network users and replies through the message layer

namespace {

// Stands in for the account lookup: only the nick "alice" has an account, named "alicia".
const char* account_of(const irc_user* user)
{
    return user->nick() == "alice" ? "alicia" : nullptr;
}

class LoggingNetworkTest : public AuditTest {
protected:
    void SetUp() override
    {
        AuditTest::SetUp();
        network_state_clear();
        messages_init();
        audit_init();
        set_self_name("services.test");
        services_server = add_server(nullptr, "services.test", 0, 0, 0, "Services");
        hub = add_server(services_server, "hub.test", 1, 0, 0, "Hub");
        bot = AddUser(services_server, "RuVuzo", "service", "services.test", "+k", "Operator service", 1,
                      ip_address{}, "");
        alice = AddUser(hub, "alice", "a", "alice.example", "+i", "Alice", 1, ip_address{}, "");
        bob = AddUser(hub, "bob", "b", "bob.example", "+i", "Bob", 1, ip_address{}, "");
        log_user_account_name = account_of;
        // Discards whatever setup emitted, so tests see only their own output.
        cap.take();
    }
    void TearDown() override
    {
        log_user_account_name = nullptr;
        network_state_clear();
        services_server = nullptr;
        AuditTest::TearDown();
    }

    // Runs a LOG search as alice to the bot that must fail, and returns just the lines that call
    // sent.
    std::vector<std::string> replies(std::vector<std::string_view> args)
    {
        args.insert(args.begin(), "LOG");
        cap.take();
        auto c = log_search_create(bot, alice, args);
        EXPECT_EQ(c, nullptr);
        return cap.take();
    }

    emit_capture cap;
    irc_server* hub = nullptr;
    irc_user* bot = nullptr;
    irc_user* alice = nullptr;
    irc_user* bob = nullptr;
};

} // namespace

TEST_F(LoggingNetworkTest, AuditTakesNickHostmaskAndAccountFromTheUser)
{
    start("");
    log_type* t = log_register_type("RuVuzo", nullptr);
    // With LOG_AUDIT_HOSTMASK the description carries nick!user@host:account; with 0 it shows the
    // nick alone. The LOG_ERROR call adds no history entry, so history holds two. A time of zero
    // is formatted as the epoch.
    log_audit(t, LOG_STAFF, alice, bot, "#chan", LOG_AUDIT_HOSTMASK, "opchan #chan");
    log_audit(t, LOG_COMMAND, bob, bot, nullptr, 0, "stats");
    log_audit(t, LOG_ERROR, bob, bot, nullptr, 0, "dropped");
    ASSERT_EQ(t->history.size(), 2u);
    EXPECT_EQ(t->history.front().default_desc,
              "[00:00:00 01/01/1970] (RuVuzo:#chan) [alice!a@alice.example:alicia]: opchan #chan");
    EXPECT_EQ(t->history.back().default_desc, "[00:00:00 01/01/1970] (RuVuzo) [bob]: stats");
    EXPECT_EQ(t->history.front().bot, bot);
}

TEST_F(LoggingNetworkTest, SearchErrorsAreRepliedFromTheBot)
{
    start("");
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{"bot", "bob"}, ":RuVuzo NOTICE alice :\x02" "bob\x02 is not a service bot."},
        {{"bot", "nobody"}, ":RuVuzo NOTICE alice :User with nick \x02nobody\x02 does not exist."},
        {{"level", "warn"}, ":RuVuzo NOTICE alice :\x02warn\x02 is an invalid severity level."},
        {{"type", "nosuch"}, ":RuVuzo NOTICE alice :\x02nosuch\x02 is an invalid log facility."},
        {{"nick"}, ":RuVuzo NOTICE alice :\x02LOG\x02 requires more parameters."},
        {{"size", "3"}, ":RuVuzo NOTICE alice :\x02size\x02 is an invalid search criteria."},
    };
    for (const auto& [args, line] : cases)
        EXPECT_EQ(replies(args), std::vector<std::string>{line});

    // A real bot nick resolves to that user's pointer, and a successful parse sends no reply.
    auto c = log_search_create(bot, alice, std::vector<std::string_view>{"LOG", "bot", "RuVuzo"});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bot, bot);
    EXPECT_TRUE(cap.take().empty());
}
