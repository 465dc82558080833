// The shipped example configuration: vorn's own check accepts it, and it
// mentions every key the services read, so an administrator finds each
// setting there (live with its default, or in a comment).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace {

using test_support::run_process;
using test_support::temp_dir;

// Read from the source tree itself, so the test checks the file that is shipped.
const std::string example = std::string(VORN_SOURCE_DIR) + "/examples/vorn.conf";

TEST(ExampleConfiguration, PassesTheCheck)
{
    temp_dir dir;
    // -k only checks the file given by -c; the fresh temp_dir as working directory keeps the run
    // from touching files of the build tree.
    auto p = run_process({VORN_BINARY, "-c", example, "-k"}, dir.path());
    EXPECT_EQ(p->exit_status(), 0) << p->stderr_text();
    // The whole output must be exactly this one line and stderr must stay empty, so even a warning
    // fails the test.
    EXPECT_EQ(p->stdout_text(), example + " appears to be a valid configuration file.\n");
    EXPECT_EQ(p->stderr_text(), "");
}

// A plain text search: a key counts when it appears in double quotes anywhere in the file, so one
// mentioned only in a comment passes, and nothing checks that it sits inside its own section.
TEST(ExampleConfiguration, NamesEveryKey)
{
    struct section {
        const char* name;
        std::vector<const char*> keys;
    };
    // Nested sections are written with "/"; only their first component is looked for as a section
    // name, and each listed key is searched for on its own.
    const section sections[] = {
        {"server", {"hostname", "description", "network", "ping_freq", "ping_timeout", "max_cycles", "admin",
                    "motd_file"}},
        {"uplinks", {"address", "port", "password", "uplink_password", "enabled", "max_tries", "retry_pause",
                     "max_queue", "bind_address", "tls", "fingerprint", "ca_file", "name", "certificate", "key",
                     "insecure", "timeout"}},
        {"services", {"max_duration", "nickserv", "chanserv", "ruvuzo", "global", "nick", "modes", "description",
                      "hostname", "trigger", "privileged"}},
        {"services/nickserv",
         {"valid_account_regex", "valid_nick_regex", "nicks_per_account", "nicks_per_handle", "disable_nicks",
          "default_hostmask", "password_min_length", "password_min_digits", "password_min_upper",
          "password_min_lower", "modoper_level", "set_epithet_level", "set_title_level", "set_fakehost_level",
          "account_expire_freq", "handle_expire_freq", "account_expire_delay", "handle_expire_delay",
          "nochan_account_expire_delay", "nochan_handle_expire_delay", "warn_clone_auth", "default_maxlogins",
          "hard_maxlogins", "reclaim_action", "auto_reclaim_action", "warn_nick_owned", "auto_reclaim_delay",
          "flag_levels", "dict_file", "autogag_enabled", "autogag_duration", "email_visible_level",
          "email_enabled", "cookie_timeout", "email_required", "accounts_per_email", "email_search_level",
          "titlehost_suffix", "auth_policer", "password_hash", "argon2_opslimit", "argon2_memlimit",
          "password_jobs_per_user"}},
        {"services/chanserv",
         {"support_channel", "support_channel_modes", "info_delay", "max_greetlen", "adjust_threshold",
          "adjust_delay", "chan_expire_freq", "chan_expire_delay", "nodelete_level", "max_chan_users",
          "max_chan_bans", "max_userinfo_length", "refresh_period", "giveownership_timeout",
          "ctcp_short_ban_duration", "ctcp_long_ban_duration", "max_owned", "irc_operator_epithet",
          "network_helper_epithet", "support_helper_epithet", "default_modes", "set_shows", "8ball",
          "old_ban_names", "off_channel"}},
        {"services/ruvuzo",
         {"debug_channel", "debug_channel_modes", "alert_channel", "alert_channel_modes", "staff_auth_channel",
          "staff_auth_channel_modes", "untrusted_max", "purge_lock_delay", "join_flood_moderate",
          "join_flood_moderate_threshold", "clone_gline_duration", "block_gline_duration", "join_policer",
          "new_user_policer"}},
        {"services/global", {"announcements_default"}},
        {"mail", {"enable", "from_address", "mailer", "extra_headers", "charset", "body_prefix_first",
                  "body_prefix", "body_suffix_first", "body_suffix"}},
        {"rlimits", {"data", "stack", "vmem"}},
        {"policers", {"commands-god", "commands-oper", "commands-luser", "size", "drain-rate"}},
        {"logs", {"max_age", "max_count", "keep_replay_secrets"}},
        {"dbs", {"mondo", "gline", "sendmail", "Global", "NickServ", "ChanServ", "RuVuzo", "modcmd", "filename",
                 "frequency", "mondo_section"}},
    };
    std::string text = temp_dir::read_file(example);
    // An empty read means the file was not found; stopping here avoids one failure per key.
    ASSERT_FALSE(text.empty());
    for (const auto& s : sections) {
        std::string_view top = s.name;
        // For "services/nickserv" this keeps "services"; with no '/', find gives npos and substr
        // keeps the whole name.
        top = top.substr(0, top.find('/'));
        EXPECT_NE(text.find("\"" + std::string(top) + "\""), std::string::npos) << s.name;
        // Each missing key is reported as section/key, so one run lists every gap.
        for (const char* key : s.keys)
            EXPECT_NE(text.find("\"" + std::string(key) + "\""), std::string::npos) << s.name << "/" << key;
    }
}

} // namespace
