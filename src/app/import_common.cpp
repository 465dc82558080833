/*
 * Holds the importers' shared pieces: a tally of what was left out, with a few sample names per
 * kind, counts over the imported data, mappings from foreign flag letters, numeric levels and XOP
 * words to access levels, and checks on text, names and channels. Readers fill import_data through
 * import_index and record skips with import_skips::add as they go. import_index::finish runs after
 * every record is read, because it fills defaults and drops channels using the whole data set.
 */
#include "app/import.h"

#include <algorithm>
#include <cctype>

#include "app/import_reader.h"
#include "irc/sasl.h"
#include "services/nickserv/certfp.h"
#include "services/nickserv/password_forms.h"

// Every skip of a kind is counted, but only the first SHOWN names are kept, each cut by
// import_clean_text to at most 64 bytes. This keeps the summary short however many records are
// skipped.
void import_skips::add(const std::string& what, std::string_view name)
{
    kind& k = kinds[what];
    ++k.count;
    if (k.first.size() < SHOWN)
        k.first.push_back(import_clean_text(name, 64));
}

std::size_t import_data::nicks() const
{
    std::size_t n = 0;
    for (const auto& a : accounts)
        n += a.nicks.size();
    return n;
}

std::size_t import_data::certfps() const
{
    std::size_t n = 0;
    for (const auto& a : accounts)
        n += a.certfps.size();
    return n;
}

// The fingerprint is normalised and then filed under the first check it fails: unparseable, over
// the per-account cap, or already claimed by any account in this import. The insert into
// certfps_taken is tried last, so a fingerprint refused for the cap does not reserve it.
void import_add_certfp(import_data& out, import_account& account, std::string_view text)
{
    std::string fp = normal_certfp(text);
    if (fp.empty())
        out.skipped.add("certificate fingerprints that are none", account.name);
    else if (account.certfps.size() >= CERTFPS_PER_ACCOUNT)
        out.skipped.add("certificate fingerprints past an account's limit", account.name);
    else if (!out.certfps_taken.insert(fp).second)
        out.skipped.add("certificate fingerprints another account holds", account.name);
    else
        account.certfps.push_back(std::move(fp));
}

std::size_t import_data::access_entries() const
{
    std::size_t n = 0;
    for (const auto& c : channels)
        n += c.users.size();
    return n;
}

std::size_t import_data::bans() const
{
    std::size_t n = 0;
    for (const auto& c : channels)
        n += c.bans.size();
    return n;
}

// The level comes from the strongest letter present. Any F gives 500; otherwise f, s or R gives
// 400; then q or a gives 300; then o, O, h, H or r gives 200. Strings with none of these, empty
// ones included, still give 100. For example, "Avo" holds o and gives 200.
unsigned import_level_from_flags(std::string_view flags)
{
    auto has = [&](std::string_view letters) { return flags.find_first_of(letters) != std::string_view::npos; };
    if (has("F"))
        return 500;
    if (has("fsR"))
        return 400;
    if (has("qa"))
        return 300;
    if (has("oOhHr"))
        return 200;
    return 100;
}

// Levels map down by thresholds: 10000 and up gives 400, 10 to 9999 gives 300, 5 to 9 gives 200
// and 1 to 4 gives 100. Zero and negative levels give 0, which add_access then refuses.
unsigned import_level_from_anope_level(long level)
{
    if (level >= 10000)
        return 400;
    if (level >= 10)
        return 300;
    if (level >= 5)
        return 200;
    if (level >= 1)
        return 100;
    return 0;
}

unsigned import_level_from_xop(std::string_view xop)
{
    // Only the input is upper-cased, since the words checked are already upper case. So "sop"
    // gives 300, "hop" and "vop" both give 100, and any other word gives 0.
    auto is = [&](std::string_view word) {
        if (word.size() != xop.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(xop[i])) != word[i])
                return false;
        return true;
    };
    if (is("QOP"))
        return 400;
    if (is("SOP"))
        return 300;
    if (is("AOP"))
        return 200;
    if (is("HOP") || is("VOP"))
        return 100;
    return 0;
}

// Keeps the longest prefix, up to limit bytes, made of printable bytes and the formatting codes
// listed below. The first other control byte or DEL ends the text there. For example, "ab\ncd"
// gives "ab". Bytes of 0x80 and up pass through.
std::string import_clean_text(std::string_view text, std::size_t limit)
{
    std::size_t end = 0, stop = std::min(text.size(), limit);
    for (; end < stop; ++end) {
        auto c = static_cast<unsigned char>(text[end]);
        if (c >= 0x20 && c != 0x7f)
            continue;
        bool formatting = c == 2 || c == 3 || c == 15 || c == 22 || c == 29 || c == 31;
        if (!formatting)
            break;
    }
    return std::string(text.substr(0, end));
}

// Names are refused if they are empty, longer than 30 bytes, or start with #, $, - or a digit.
// They are also refused if any byte is a space, a control byte, DEL, a wildcard, or one of ! @ , :
// " and backslash.
bool import_valid_name(std::string_view name)
{
    if (name.empty() || name.size() > 30 || name[0] == '#' || name[0] == '$' || name[0] == '-'
        || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '*' || c == '?' || c == '!' || c == '@' || c == ',' || c == ':'
            || c == '"' || c == '\\')
            return false;
    }
    return true;
}

bool import_valid_channel(std::string_view name)
{
    // A channel needs a leading # and 2 to 64 bytes, so "#" alone fails. Spaces, control bytes,
    // DEL and commas are refused anywhere in it.
    if (name.size() < 2 || name.size() > 64 || name[0] != '#')
        return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == ',' || c == 7)
            return false;
    }
    return true;
}

void import_index::finish(const import_options& options)
{
    // Missing times fall back to now, and then to the registration time. An empty password becomes
    // "*", so the account loads but must be reset. A password that is neither a recognised foreign
    // form nor argon2id is kept but reported.
    for (import_account& a : out_.accounts) {
        if (a.registered == 0)
            a.registered = options.now;
        if (a.lastseen == 0)
            a.lastseen = a.registered;
        if (a.password.empty()) {
            a.password = "*";
            out_.skipped.add("passwords missing (account imported; its password must be reset)", a.name);
        } else if (foreign_password_form_of(a.password) == foreign_password_form::none
                   && !a.password.starts_with("$argon2id$")) {
            out_.skipped.add("passwords in a form vorn cannot check (account imported; its password must be reset)",
                             a.name);
        }
    }
    std::vector<import_channel> kept;
    kept.reserve(out_.channels.size());
    for (import_channel& c : out_.channels) {
        // An expired suspension is lifted before the defaults below, so it gets no suspender or
        // reason filled in.
        if (c.suspended && c.suspend_expires && c.suspend_expires <= options.now)
            c.suspended = false;
        if (c.suspended) {
            if (c.suspender.empty())
                c.suspender = "*import";
            if (c.suspend_reason.empty())
                c.suspend_reason = "No reason";
        }
        // The ban list is rebuilt rather than erased in place. Each expired ban is reported with
        // its channel and mask.
        std::vector<import_ban> bans;
        for (import_ban& b : c.bans) {
            if (b.expires && b.expires <= options.now) {
                out_.skipped.add("channel bans that have expired", c.name + " " + b.mask);
                continue;
            }
            if (b.reason.empty())
                b.reason = "No reason";
            if (b.set == 0)
                b.set = options.now;
            bans.push_back(std::move(b));
        }
        c.bans = std::move(bans);
        // A channel with no access entry is dropped, not just reported, and the bans kept above
        // are discarded with it.
        if (c.users.empty()) {
            out_.skipped.add("channels with no access entries", c.name);
            continue;
        }
        // With no registrar, the first entry holding the highest level takes the role. A tie keeps
        // the earlier entry, since only a strictly greater level replaces it.
        if (c.registrar.empty()) {
            const import_access* top = &c.users.front();
            for (const import_access& e : c.users)
                if (e.level > top->level)
                    top = &e;
            c.registrar = top->account;
        }
        if (c.registered == 0)
            c.registered = options.now;
        if (c.visited == 0)
            c.visited = c.registered;
        kept.push_back(std::move(c));
    }
    // After this, the channel numbers held by the index's channel name set and last_channel_ no
    // longer match out_.channels.
    out_.channels = std::move(kept);
}
