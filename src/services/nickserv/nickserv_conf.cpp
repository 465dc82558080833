// The account service's settings, read from "services/nickserv" at start-up
// and on every configuration reload.
#include <cstdlib>
#include <regex.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/units.h"
#include "framework/modcmd.h"
#include "services/nickserv/nickserv.h"

// Frees the compiled pattern through clear, so destroying an empty object does nothing.
ns_regex::~ns_regex() { clear(); }

void ns_regex::clear()
{
    // compiled_ is reset to null after freeing, so a second clear (or the one compile starts with)
    // does nothing.
    if (compiled_) {
        regfree(static_cast<regex_t*>(compiled_));
        delete static_cast<regex_t*>(compiled_);
        compiled_ = nullptr;
    }
}

int ns_regex::compile(const std::string& pattern)
{
    // The old pattern is dropped first, so a failed compile leaves no pattern at all, and matches
    // then accepts every text.
    clear();
    // The unique_ptr frees the regex_t if regcomp fails; ownership passes to compiled_ only after
    // success, and the regcomp error code is returned unchanged.
    auto re = std::make_unique<regex_t>();
    int err = regcomp(re.get(), pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (err)
        return err;
    compiled_ = re.release();
    return 0;
}

bool ns_regex::matches(std::string_view text) const
{
    // With no pattern, every text passes.
    if (!compiled_)
        return true;
    // regexec needs a NUL-terminated string and a string_view need not end in one, so the text is
    // copied.
    std::string s(text);
    auto* re = static_cast<regex_t*>(compiled_);
    int err = regexec(re, s.c_str(), 0, nullptr, 0);
    if (err == 0)
        return true;
    // Errors other than a plain mismatch are logged, and the text still counts as not matching.
    if (err != REG_NOMATCH) {
        char buf[128];
        regerror(err, re, buf, sizeof buf);
        log_module(NS_LOG, LOG_INFO, "regexec error: %s (%d)", buf, err);
    }
    return false;
}

nickserv_settings& ns_conf()
{
    // One function-local settings object shared by every caller, built on the first call and
    // overwritten in place by each read.
    static nickserv_settings settings;
    return settings;
}

namespace {

// Key a wins when both are present; b is tried only when a is absent and b is not empty.
const std::string* first_of(record_object* node, std::string_view a, std::string_view b = {})
{
    const std::string* s = database_get_string(node, a);
    if (!s && !b.empty())
        s = database_get_string(node, b);
    return s;
}

unsigned long number(record_object* node, std::string_view key, unsigned long fallback, std::string_view alt = {})
{
    const std::string* s = first_of(node, key, alt);
    // Base 0 lets "0x10" read as 16 and "010" as 8; a present but unparsable text gives 0, not the
    // fallback.
    return s ? std::strtoul(s->c_str(), nullptr, 0) : fallback;
}

std::int64_t duration(record_object* node, std::string_view key, std::int64_t fallback, std::string_view alt = {})
{
    const std::string* s = first_of(node, key, alt);
    return s ? parse_duration(*s) : fallback;
}

// "on" unless the value is "off", "0" or "disabled".
bool true_unless_off(record_object* node, std::string_view key)
{
    const std::string* s = database_get_string(node, key);
    // A missing key counts as on.
    if (!s)
        return true;
    return !(fold_equal(*s, "off") || fold_equal(*s, "0") || fold_equal(*s, "disabled"));
}

// "on" only for "on", "1" or "enabled".
bool on_only(record_object* node, std::string_view key)
{
    const std::string* s = database_get_string(node, key);
    // A missing key counts as off.
    return s && (fold_equal(*s, "on") || fold_equal(*s, "1") || fold_equal(*s, "enabled"));
}

reclaim_action reclaim_of(const std::string* s)
{
    if (!s)
        return reclaim_action::none;
    if (fold_equal(*s, "warn"))
        return reclaim_action::warn;
    if (fold_equal(*s, "svsnick"))
        return reclaim_action::svsnick;
    if (fold_equal(*s, "kill"))
        return reclaim_action::kill;
    // Any other text also means no action.
    return reclaim_action::none;
}

void read_regex(ns_regex& re, record_object* node, std::string_view key, std::string_view alt, const char* what)
{
    // Clearing first means a key removed on reload turns the check off instead of keeping the old
    // pattern.
    re.clear();
    const std::string* s = first_of(node, key, alt);
    if (!s)
        return;
    // After a failed compile no pattern remains, so the check accepts every text until a valid
    // pattern is read.
    if (int err = re.compile(*s))
        log_module(NS_LOG, LOG_ERROR, "Bad %s (error %d)", what, err);
}

} // namespace

void nickserv_conf_read()
{
    record_object* node = conf_get_object(NICKSERV_CONF_NODE);
    // A missing node leaves every setting as the previous read left it.
    if (!node) {
        log_module(NS_LOG, LOG_ERROR, "config node `%s' is missing or has wrong type.", NICKSERV_CONF_NODE);
        return;
    }
    nickserv_settings& c = ns_conf();
    // The "handle" spelling is looked up first, the "account" spelling only when it is absent.
    read_regex(c.valid_account_regex, node, "valid_handle_regex", "valid_account_regex", "valid_account_regex");
    read_regex(c.valid_nick_regex, node, "valid_nick_regex", {}, "valid_nick_regex");
    c.nicks_per_account = unsigned(number(node, "nicks_per_handle", 4, "nicks_per_account"));
    c.disable_nicks = number(node, "disable_nicks", 0);
    // On only when the key exists and its value is not one of the off words.
    c.default_hostmask = true_unless_off(node, "default_hostmask") && database_get_string(node, "default_hostmask");
    c.password_min_length = unsigned(number(node, "password_min_length", 0));
    c.password_min_digits = unsigned(number(node, "password_min_digits", 0));
    c.password_min_upper = unsigned(number(node, "password_min_upper", 0));
    c.password_min_lower = unsigned(number(node, "password_min_lower", 0));
    c.modoper_level = unsigned(number(node, "modoper_level", 900));
    c.set_epithet_level = unsigned(number(node, "set_epithet_level", 1));
    c.set_title_level = unsigned(number(node, "set_title_level", 900));
    c.set_fakehost_level = unsigned(number(node, "set_fakehost_level", 1000));
    c.account_expire_frequency = duration(node, "handle_expire_freq", 86400, "account_expire_freq");
    c.account_expire_delay = duration(node, "handle_expire_delay", 2592000, "account_expire_delay");
    c.nochan_account_expire_delay =
        duration(node, "nochan_handle_expire_delay", 1296000, "nochan_account_expire_delay");
    c.warn_clone_auth = true_unless_off(node, "warn_clone_auth");
    // The uint8_t cast wraps large values: 300 becomes 44.
    c.default_maxlogins = std::uint8_t(number(node, "default_maxlogins", 2));
    c.hard_maxlogins = std::uint8_t(number(node, "hard_maxlogins", 10));
    // When bit 0 of disable_nicks is set, both reclaim settings keep whatever value they held
    // before this read.
    if (!(c.disable_nicks & 1)) {
        c.reclaim = reclaim_of(database_get_string(node, "reclaim_action"));
        c.auto_reclaim = reclaim_of(database_get_string(node, "auto_reclaim_action"));
    }
    c.warn_nick_owned = on_only(node, "warn_nick_owned");
    c.auto_reclaim_delay = duration(node, "auto_reclaim_delay", 0);
    // Levels are reset each read, so an entry removed from the configuration falls back to 0.
    for (unsigned& l : c.flag_levels)
        l = 0;
    if (record_object* levels = database_get_object(node, "flag_levels")) {
        for (auto& n : *levels) {
            if (n.data.kind != RECORD_STRING || n.key.empty())
                continue;
            // The key's first character names the flag; a four-character "uc_" or "lc_" key forces
            // the case of its fourth character, so "uc_b" means 'B'.
            char letter = n.key[0];
            if (n.key.size() == 4 && fold_compare_n(n.key, "uc_", 3) == 0)
                letter = char(n.key[3] >= 'a' && n.key[3] <= 'z' ? n.key[3] - 'a' + 'A' : n.key[3]);
            else if (n.key.size() == 4 && fold_compare_n(n.key, "lc_", 3) == 0)
                letter = char(n.key[3] >= 'A' && n.key[3] <= 'Z' ? n.key[3] - 'A' + 'a' : n.key[3]);
            std::uint64_t bit = account_flag_bit(letter);
            // Only a flag whose bit is one of the lowest ten gets a level, stored at its bit
            // position: bit 1<<3 sets flag_levels[3]; other flags are ignored.
            for (unsigned i = 0; i < 10; ++i)
                if (bit == (std::uint64_t(1) << i))
                    c.flag_levels[i] = unsigned(std::strtoul(n.data.text.c_str(), nullptr, 0));
        }
    }
    const std::string* dict_file = database_get_string(node, "dict_file");
    // An absent dict_file gives an empty name.
    c.dict_file = dict_file ? *dict_file : std::string();
    c.autogag_enabled = number(node, "autogag_enabled", 1);
    c.autogag_duration = duration(node, "autogag_duration", 1800);
    c.email_visible_level = unsigned(number(node, "email_visible_level", 800));
    c.email_enabled = on_only(node, "email_enabled");
    c.cookie_timeout = duration(node, "cookie_timeout", 86400);
    // Email can be required only when email is enabled.
    c.email_required = c.email_enabled && on_only(node, "email_required");
    c.accounts_per_email = unsigned(number(node, "accounts_per_email", 1));
    c.email_search_level = unsigned(number(node, "email_search_level", 600));
    const std::string* suffix = database_get_string(node, "titlehost_suffix");
    c.titlehost_suffix = suffix ? *suffix : std::string("users.vorn.invalid");
    policer_params_configure(c.auth_policer, AUTH_POLICER_DEFAULTS, database_get_object(node, "auth_policer"));
    // The network name is read from the server's node, not the service's.
    const std::string* network = conf_get_string("server/network");
    c.network_name = network ? *network : std::string("some IRC network");
}
