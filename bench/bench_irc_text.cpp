// Text utilities on the hot paths: a G-line list checked against the users
// of a large network, and word splitting of burst lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "irc/irc_text.h"
#include "irc/network_state.h"

namespace {

// Size of the user table; BM_UserMatchesGlobGlineList wraps its index at this constant rather than
// at the vector size, so both must stay equal to the count users() generates.
constexpr std::size_t USER_COUNT = 1000000;
// Number of G-lines; the i % 10 switch in gline_masks gives every ten masks the same mix of
// shapes, so changing this count keeps the proportions.
constexpr std::size_t MASK_COUNT = 10000;

// full is built once during generation, so the glob_match run compares a ready string; ip holds
// the same random value the host text was made from.
struct synthetic_user {
    std::string nick;
    std::string ident;
    std::string host;
    std::string full;    // nick!ident@host
    ip_address ip;
};

std::string ip_text(std::uint32_t ip)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return buf;
}

// A million users: dynamic-pool host names of 200 providers, some shown by
// address only, idents with and without the "~" of a failed ident lookup.
const std::vector<synthetic_user>& users()
{
    // Built on the first call, outside any timed loop, and shared by every benchmark; the fixed
    // seed gives the same users on every run, so results compare.
    static const std::vector<synthetic_user> list = [] {
        std::mt19937 rng(12345);
        std::vector<synthetic_user> v;
        v.reserve(USER_COUNT);
        char buf[128];
        for (std::size_t i = 0; i < USER_COUNT; ++i) {
            synthetic_user u;
            // One draw per user supplies both the stored address and the octets of its host name,
            // so the two agree.
            std::uint32_t ip = rng();
            u.ip = ip_from_ipv4(ip, false);
            std::snprintf(buf, sizeof buf, "Guest%zu", i);
            u.nick = buf;
            // Two users in three get the "~" (i % 3 nonzero), and idents repeat every 50,000
            // users: user 50,001 is "~id1" like user 1.
            std::snprintf(buf, sizeof buf, "%sid%zu", (i % 3) ? "~" : "", i % 50000);
            u.ident = buf;
            // Every fifth user is shown by bare address; the others get a pool name such as
            // "1-2-3-4.dyn.isp7.example.net" for ip 0x01020304 and provider 7, whose extra rng()
            // call is made only on this branch.
            if (i % 5 == 0) {
                u.host = ip_text(ip);
            } else {
                std::snprintf(buf, sizeof buf, "%u-%u-%u-%u.dyn.isp%u.example.net", ip >> 24, (ip >> 16) & 255,
                              (ip >> 8) & 255, ip & 255, static_cast<unsigned>(rng() % 200));
                u.host = buf;
            }
            u.full = u.nick + "!" + u.ident + "@" + u.host;
            v.push_back(std::move(u));
        }
        return v;
    }();
    return list;
}

// Ten thousand G-lines (ident@host): single addresses, address ranges,
// whole providers' pools, and idents anywhere.
const std::vector<std::string>& gline_masks()
{
    // A seed other than the users' seed, so the exact-address masks hit a user only when two
    // independent 32-bit draws coincide.
    static const std::vector<std::string> list = [] {
        std::mt19937 rng(54321);
        std::vector<std::string> v;
        v.reserve(MASK_COUNT);
        char buf[128];
        for (std::size_t i = 0; i < MASK_COUNT; ++i) {
            // Drawn on every pass, even for the shapes that ignore it.
            std::uint32_t ip = rng();
            // The shares of the list: cases 0-3 are 40 percent, 4 is 10, 5-6 are 20, and 7, 8 and
            // the default are 10 each.
            switch (i % 10) {
            case 0: case 1: case 2: case 3:
                std::snprintf(buf, sizeof buf, "*@%s", ip_text(ip).c_str());
                break;
            case 4:
                // A range by address text, e.g. "*@1.2.*"; it can match only the users shown by
                // bare address, since pool names start "1-2-".
                std::snprintf(buf, sizeof buf, "*@%u.%u.*", ip >> 24, (ip >> 16) & 255);
                break;
            case 5: case 6:
                // These pools end in .example.org while the users' pool names end in .example.net,
                // so this fifth of the list, like the "~bot" and "*spam*" shapes, finds no
                // generated user and costs a compare without a hit.
                std::snprintf(buf, sizeof buf, "*@*.dyn.isp%u.example.org", static_cast<unsigned>(rng() % 1000));
                break;
            case 7:
                // Matches a pool user whose first two octets and provider agree:
                // "*@1-2-*.dyn.isp7.example.net" covers "1-2-3-4.dyn.isp7.example.net".
                std::snprintf(buf, sizeof buf, "*@%u-%u-*.dyn.isp%u.example.net", ip >> 24, (ip >> 16) & 255,
                              static_cast<unsigned>(rng() % 200));
                break;
            case 8:
                std::snprintf(buf, sizeof buf, "~bot%u@*", static_cast<unsigned>(rng() % 100000));
                break;
            default:
                std::snprintf(buf, sizeof buf, "*spam*@*.example.com");
                break;
            }
            v.push_back(buf);
        }
        return v;
    }();
    return list;
}

// Full-mask versions (nick!ident@host) for the plain glob_match run.
const std::vector<std::string>& full_masks()
{
    // Prefixing "*!" lets glob_match test the nick!ident@host string against the same G-lines used
    // by the record run.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> v;
        for (const std::string& m : gline_masks())
            v.push_back("*!" + m);
        return v;
    }();
    return list;
}

// One iteration: one user checked against the whole G-line list.
void BM_GlobMatchGlineList(benchmark::State& state)
{
    const auto& us = users();
    const auto& masks = full_masks();
    // Walks the users in order and wraps to 0 after the last, so each iteration checks a different
    // user.
    std::size_t next = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const synthetic_user& u = us[next];
        next = next + 1 == us.size() ? 0 : next + 1;
        // Every mask is tested; there is no stop at the first hit, so the time per user does not
        // depend on where a match sits in the list.
        for (const std::string& m : masks)
            hits += glob_match(u.full, m);
        // Keeps the sum observable, so the match calls that only feed it are not dropped.
        benchmark::DoNotOptimize(hits);
    }
    // Items are single mask tests: iterations times the 10,000 masks.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * masks.size()));
    // kIsRate divides by the measured time, giving users fully checked per second.
    state.counters["users_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GlobMatchGlineList)->Unit(benchmark::kMicrosecond);

// The same million users as network records.
const irc_user* user_records()
{
    // Built from users(), so both G-line runs check the same people; the array lives as long as
    // the static.
    static const std::unique_ptr<irc_user[]> records = [] {
        const auto& us = users();
        auto r = std::make_unique<irc_user[]>(us.size());
        for (std::size_t i = 0; i < us.size(); ++i) {
            set_user_texts(&r[i], us[i].nick, us[i].ident, us[i].host, "Real Name", "");
            r[i].address = us[i].ip;
        }
        return r;
    }();
    return records.get();
}

// One iteration: one user record checked against the whole G-line list,
// as a new user is checked on connect.
void BM_UserMatchesGlobGlineList(benchmark::State& state)
{
    const irc_user* records = user_records();
    const auto& masks = gline_masks();
    std::size_t next = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const irc_user& u = records[next];
        next = next + 1 == USER_COUNT ? 0 : next + 1;
        for (const std::string& m : masks)
            hits += user_matches_glob(u, m, 0);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * masks.size()));
    state.counters["users_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    // Average masks matched per user: 300 hits over 100 iterations gives 3.0.
    state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UserMatchesGlobGlineList)->Unit(benchmark::kMicrosecond);

// Every 97th user, so the 10,000 lines draw from users 0 to 969,903 of the million.
std::vector<std::string> burst_nick_lines()
{
    std::vector<std::string> v;
    const auto& us = users();
    char buf[512];
    for (std::size_t i = 0; i < 10000; ++i) {
        const synthetic_user& u = us[i * 97];
        // Reassembles a 32-bit value from bytes 12 to 15 of the stored address, most significant
        // first, for the decimal address field of the NICK line.
        std::uint32_t ip = static_cast<std::uint32_t>(u.ip.bytes[12]) << 24 | u.ip.bytes[13] << 16 |
                           u.ip.bytes[14] << 8 | u.ip.bytes[15];
        // The timestamp rises by one per line and the server name cycles through twenty, alongside
        // a distinct nick per line.
        std::snprintf(buf, sizeof buf, "NICK %s 1 %zu +i %s %s irc%zu.example.net 0 %u :Real Name %zu",
                      u.nick.c_str(), 1700000000 + i, u.ident.c_str(), u.host.c_str(), i % 20, ip, i);
        v.push_back(buf);
    }
    return v;
}

std::vector<std::string> burst_sjoin_lines()
{
    std::vector<std::string> v;
    const auto& us = users();
    // With three empty entries cycled by (i + k) % 6, half the members have no prefix, a sixth
    // have "+", a sixth "@" and a sixth "@+".
    static const char* prefixes[] = {"", "", "", "+", "@", "@+"};
    for (std::size_t i = 0; i < 2000; ++i) {
        std::string line = ":irc" + std::to_string(i % 20) + ".example.net SJOIN " +
                           std::to_string(1600000000 + i) + " #channel" + std::to_string(i) + " +nt :";
        // Member lists up to the 509-character line limit.
        for (std::size_t k = 0; line.size() < 480; ++k) {
            // A space separates members; the first follows the colon directly.
            if (k)
                line += ' ';
            line += prefixes[(i + k) % 6];
            // The index (i * 131 + k * 7) modulo the table size scatters members over the users;
            // the loop stops once the line passes 480 characters, ending at most one member past
            // that.
            line += us[(i * 131 + k * 7) % us.size()].nick;
        }
        v.push_back(line);
    }
    return v;
}

void BM_SplitWordsNickLines(benchmark::State& state)
{
    // Built before the timed loop; if this benchmark runs alone, this call also pays for the
    // million-user build.
    const auto lines = burst_nick_lines();
    // A NICK line here has ten words before its ":Real Name" tail, well within the sixteen slots.
    std::string_view words[16];
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        i = i + 1 == lines.size() ? 0 : i + 1;
        std::size_t n = split_words(line, true, 16, words);
        benchmark::DoNotOptimize(n);
        // Keeps the split's output observable, so the call is not optimised away.
        benchmark::DoNotOptimize(words[n - 1]);
        // Summing each line's own length makes the byte rate follow the varying line sizes.
        bytes += line.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitWordsNickLines);

// An SJOIN line: the line itself with the colon rule, then its member list
// split again into nicks.
void BM_SplitWordsSjoinLines(benchmark::State& state)
{
    const auto lines = burst_sjoin_lines();
    std::string_view words[16];
    // More than enough: every member takes at least seven characters ("Guest0" and a space), so a
    // line of about 480 characters holds fewer than seventy.
    std::string_view members[512];
    std::size_t i = 0;
    std::size_t bytes = 0;
    std::size_t total_members = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        i = i + 1 == lines.size() ? 0 : i + 1;
        std::size_t n = split_words(line, true, 16, words);
        // The line's last word is its member list, split again here into one entry per member; m
        // feeds members_per_line.
        std::size_t m = split_words(words[n - 1], false, 512, members);
        benchmark::DoNotOptimize(members[m - 1]);
        total_members += m;
        bytes += line.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Average members per line: 60,000 members over 1,000 iterations gives 60.
    state.counters["members_per_line"] = static_cast<double>(total_members) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SplitWordsSjoinLines);

} // namespace
