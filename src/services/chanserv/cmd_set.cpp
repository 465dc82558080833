// Channel settings: "set", which lists the options named by "set_shows"
// and hands one option to its own binding ("set <option>"), the option
// handlers (default topic and topic mask, greetings, the mode lock, the
// eleven level options, the four letter options, DynLimit, NoDelete,
// OffChannel) and "set defaults".
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/channel_modes.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

const message_entry msgtab[] = {
    {"CSMSG_BAD_GIVEOPS", "You cannot change GiveOps to below GiveVoice (%d)."},
    {"CSMSG_BAD_GIVEVOICE", "You cannot change GiveVoice to above GiveOps (%d)."},
    {"CSMSG_BAD_SETLEVEL", "You cannot change any setting to above your level."},
    {"CSMSG_BAD_SETTERS", "You cannot change Setters to above your level."},
    {"CSMSG_CANNOT_SET", "That setting is above your current level, so you cannot change it."},
    {"CSMSG_CHANNEL_OPTIONS", "Channel Options:"},
    {"CSMSG_CONFIRM_DEFAULTS", "To reset %s's settings to the defaults, you must use 'set defaults %s'."},
    {"CSMSG_GREETING_TOO_LONG", "Your greeting ($b%d$b characters) must be shorter than $b%d$b characters."},
    {"CSMSG_INVALID_MODE_LOCK", "$b%s$b is an invalid mode lock."},
    {"CSMSG_INVALID_NUMERIC", "$b%d$b is not a valid choice.  Choose one:"},
    {"CSMSG_MASK_BUT_NO_TOPIC", "Warning: $b%s$b does not have a default topic, but you just set the topic mask."},
    {"CSMSG_OWNER_DEFAULTS", "You must have access 500 in %s to reset it to the default options."},
    {"CSMSG_SETTINGS_DEFAULTED", "All settings for %s have been reset to default values."},
    {"CSMSG_TOPIC_MISMATCH", "Warning: The default topic for $b%s$b does not match the topic mask; changing it anyway."},

    {"CSMSG_SET_DEFAULT_TOPIC", "$bDefaultTopic$b %s"},
    {"CSMSG_SET_TOPICMASK", "$bTopicMask   $b %s"},
    {"CSMSG_SET_GREETING", "$bGreeting    $b %s"},
    {"CSMSG_SET_USERGREETING", "$bUserGreeting$b %s"},
    {"CSMSG_SET_MODES", "$bModes       $b %s"},
    {"CSMSG_SET_NODELETE", "$bNoDelete    $b %s"},
    {"CSMSG_SET_DYNLIMIT", "$bDynLimit    $b %s"},
    {"CSMSG_SET_OFFCHANNEL", "$bOffChannel  $b %s"},
    {"CSMSG_SET_USERINFO", "$bUserInfo    $b %d"},
    {"CSMSG_SET_GIVE_VOICE", "$bGiveVoice   $b %d"},
    {"CSMSG_SET_TOPICSNARF", "$bTopicSnarf  $b %d"},
    {"CSMSG_SET_INVITEME", "$bInviteMe    $b %d"},
    {"CSMSG_SET_ENFOPS", "$bEnfOps      $b %d"},
    {"CSMSG_SET_GIVE_OPS", "$bGiveOps     $b %d"},
    {"CSMSG_SET_ENFMODES", "$bEnfModes    $b %d"},
    {"CSMSG_SET_ENFTOPIC", "$bEnfTopic    $b %d"},
    {"CSMSG_SET_PUBCMD", "$bPubCmd      $b %d"},
    {"CSMSG_SET_SETTERS", "$bSetters     $b %d"},
    {"CSMSG_SET_CTCPUSERS", "$bCTCPUsers   $b %d"},
    {"CSMSG_SET_PROTECT", "$bProtect     $b %d - %s"},
    {"CSMSG_SET_TOYS", "$bToys        $b %d - %s"},
    {"CSMSG_SET_CTCPREACTION", "$bCTCPReaction$b %d - %s"},
    {"CSMSG_SET_TOPICREFRESH", "$bTopicRefresh$b %d - %s"},

    {"CSMSG_PROTECT_ALL", "Non-users and users will be protected from those of equal or lower access."},
    {"CSMSG_PROTECT_EQUAL", "Users will be protected from those of equal or lower access."},
    {"CSMSG_PROTECT_LOWER", "Users will be protected from those of lower access."},
    {"CSMSG_PROTECT_NONE", "No users will be protected."},
    {"CSMSG_TOYS_DISABLED", "Toys are completely disabled."},
    {"CSMSG_TOYS_PRIVATE", "Toys will only reply privately."},
    {"CSMSG_TOYS_PUBLIC", "Toys will reply publicly."},
    {"CSMSG_TOPICREFRESH_NEVER", "Never refresh topic."},
    {"CSMSG_TOPICREFRESH_3_HOURS", "Refresh every 3 hours."},
    {"CSMSG_TOPICREFRESH_6_HOURS", "Refresh every 6 hours."},
    {"CSMSG_TOPICREFRESH_12_HOURS", "Refresh every 12 hours."},
    {"CSMSG_TOPICREFRESH_24_HOURS", "Refresh every 24 hours."},
    {"CSMSG_CTCPREACTION_KICK", "Kick on disallowed CTCPs"},
    {"CSMSG_CTCPREACTION_KICKBAN", "Kickban on disallowed CTCPs"},
    {"CSMSG_CTCPREACTION_SHORTBAN", "Short timed ban on disallowed CTCPs"},
    {"CSMSG_CTCPREACTION_LONGBAN", "Long timed ban on disallowed CTCPs"},
};

// ---------------------------------------------------------------------------
// "set" and its cache of the bindings "set_shows" names

std::vector<modcmd_binding*> shows;
bool shows_valid = false;

// Empties the cached "set_shows" bindings so the next "set" rebuilds them from the current
// configuration. It runs at registration and on configuration reload.
void forget_shows()
{
    shows.clear();
    shows_valid = false;
}

// When any cached binding is unbound, the whole cache is dropped, so the list never keeps a
// binding that was unbound.
void forget_unbound(modcmd_binding* binding)
{
    for (modcmd_binding* b : shows)
        if (b == binding) {
            forget_shows();
            return;
        }
}

// Bindings named in set_shows that are not found are logged and left out, so the cache may be
// shorter than the configured list.
void fill_shows(modcmd_binding* cmd)
{
    shows = option_bindings(cmd, cs_conf().set_shows, "Unable to find set option \"%s\".");
    shows_valid = true;
}

// The caller's entry, override allowed.
chan_user_entry* caller_entry(irc_user* user, chan_registration* reg)
{
    return find_channel_access(reg, user->account, true, false);
}

// The caller reaches a level option's level (0 lets everybody through).
bool reaches(irc_user* user, chan_registration* reg, unsigned option)
{
    // A level of 0 lets everybody through; otherwise the caller's entry, with override allowed,
    // must reach the level.
    unsigned level = reg->levels[option];
    if (!level)
        return true;
    chan_user_entry* e = caller_entry(user, reg);
    return e && e->access >= level;
}

// With no option, "set" lists every cached option; a value word (argc above 2) also needs the
// Setters level.
int cmd_set(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    if (!shows_valid)
        fill_shows(cmd);
    if (argc < 2) {
        message_user(user, bot, "CSMSG_CHANNEL_OPTIONS");
        show_options(shows, user, channel);
        return 1;
    }
    modcmd_binding* option = find_option_binding(user, cmd, argv);
    if (!option)
        return 0;
    if (argc > 2 && !reaches(user, reg, LVL_SETTERS)) {
        message_user(user, bot, "CSMSG_NO_ACCESS");
        return 0;
    }
    // The option handler sees argv from the option word. For example, "set giveops 300" reaches it
    // as argc 2 with argv {"giveops", "300"}.
    return run_binding(option, user, channel, argc - 1, argv + 1);
}

// The value words of an option, joined.
std::string value_of(unsigned argc, std::string_view* argv)
{
    // Joins argv[1] through argv[argc-1]; callers only use it when argc is above 1.
    return join_words(std::span<const std::string_view>(argv + 1, argc - 1));
}

// The registration of an option handler's channel; nullptr (after telling
// the caller) when the channel is not registered.
chan_registration* option_registration(irc_user* user, irc_channel* channel, modcmd_binding* cmd)
{
    if (channel && channel->registration)
        return channel->registration;
    message_user(user, cmd->service->bot, "MSG_INVALID_CHANNEL");
    return nullptr;
}

void show_text(irc_user* user, modcmd_binding* cmd, const char* key, const std::string* text)
{
    // A missing value is shown as the caller's text for MSG_NONE.
    message_user(user, cmd->service->bot, key, {text ? *text : user_text(user, "MSG_NONE")});
}

// ---------------------------------------------------------------------------
// Topics, greetings and the mode lock

// "set defaulttopic" (also "set topic") and "set topicmask": both need
// EnfTopic to change, and both warn when the default topic does not match
// the mask.
int set_topic_option(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                     modcmd_binding* cmd, bool mask)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    // Reads the field after any change below, so the reply and the warnings see the new value.
    auto value = [&]() -> const std::string* {
        if (mask)
            return reg->topic_mask ? &*reg->topic_mask : nullptr;
        return reg->topic ? &*reg->topic : nullptr;
    };
    if (argc > 1) {
        if (!reaches(user, reg, LVL_ENFTOPIC)) {
            message_user(user, bot, "CSMSG_TOPIC_LOCKED", {channel->name});
            return 0;
        }
        std::string text = value_of(argc, argv);
        // A default topic is cut as the network cuts topics, so it is the
        // topic the channel will show.
        if (!mask && text.size() > TOPIC_LEN)
            text.resize(TOPIC_LEN);
        // A lone "*" clears either field; any other text replaces it.
        if (mask && text == "*")
            reg->topic_mask.reset();
        else if (mask)
            reg->topic_mask = std::move(text);
        else if (text == "*")
            reg->topic.reset();
        else
            reg->topic = std::move(text);
        // Setting a mask with no default topic warns about that; otherwise, when both exist and
        // the topic does not glob-match the mask, a mismatch is reported while the change is still
        // kept.
        if (mask && value() && !reg->topic)
            message_user(user, bot, "CSMSG_MASK_BUT_NO_TOPIC", {channel->name});
        else if (value() && reg->topic && reg->topic_mask && !glob_match(*reg->topic, *reg->topic_mask))
            message_user(user, bot, "CSMSG_TOPIC_MISMATCH", {channel->name});
        // A new default topic is applied to the channel at once, and a cleared one sets an empty
        // topic.
        if (!mask)
            set_topic(channel, chanserv_bot(), reg->topic ? *reg->topic : std::string(), true);
    }
    show_text(user, cmd, mask ? "CSMSG_SET_TOPICMASK" : "CSMSG_SET_DEFAULT_TOPIC", value());
    return 1;
}

int cmd_set_defaulttopic(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                         modcmd_binding* cmd)
{
    return set_topic_option(user, channel, argc, argv, cmd, false);
}

int cmd_set_topicmask(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                      modcmd_binding* cmd)
{
    return set_topic_option(user, channel, argc, argv, cmd, true);
}

int set_greeting(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd,
                 bool for_users)
{
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    // Both greetings share this code; a reference picks which field of the registration is read
    // and changed.
    boxed_text& greeting = for_users ? reg->user_greeting : reg->greeting;
    if (argc > 1) {
        std::string text = value_of(argc, argv);
        unsigned limit = cs_conf().max_greetlen;
        // A greeting equal in length to max_greetlen is accepted, and only a longer one is
        // refused.
        if (text == "*") {
            greeting.reset();
        } else if (text.size() > limit) {
            message_user(user, cmd->service->bot, "CSMSG_GREETING_TOO_LONG", {text.size(), limit});
            return 0;
        } else {
            greeting = std::move(text);
        }
    }
    show_text(user, cmd, for_users ? "CSMSG_SET_USERGREETING" : "CSMSG_SET_GREETING", greeting ? &*greeting : nullptr);
    return 1;
}

int cmd_set_greeting(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    return set_greeting(user, channel, argc, argv, cmd, false);
}

int cmd_set_usergreeting(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                         modcmd_binding* cmd)
{
    return set_greeting(user, channel, argc, argv, cmd, true);
}

bool lock_is_empty(const mode_change& lock)
{
    return !lock.add && !lock.remove && lock.entries.empty();
}

int cmd_set_modes(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    if (argc > 1) {
        if (!reaches(user, reg, LVL_ENFMODES)) {
            message_user(user, bot, "CSMSG_NO_ACCESS");
            return 0;
        }
        mode_change lock;
        // A lone "*" leaves the lock empty; anything else is parsed with MODE_KEY_FREE and
        // MODE_NO_REGISTERED, and a failed parse or a count above 1 is refused.
        if (!(argc == 2 && argv[1] == "*")) {
            std::span<const std::string_view> words(argv + 1, argc - 1);
            if (!parse_channel_modes(channel, words, MODE_KEY_FREE | MODE_NO_REGISTERED, lock) || lock.count() > 1) {
                message_user(user, bot, "CSMSG_INVALID_MODE_LOCK", {join_words(words)});
                return 0;
            }
        }
        // The registered mode is always added to the new lock, even an empty one.
        add_registered_mode(lock);
        reg->modes = std::move(lock);
        // The lock is announced only when it holds something and the registration is not
        // suspended, but it is always pushed to the channel.
        if (!lock_is_empty(reg->modes) && !reg->has(CHANNEL_SUSPENDED))
            announce_channel_modes(chanserv_bot(), channel, reg->modes);
        push_mode_lock(channel, reg);
    }
    std::string shown = lock_is_empty(reg->modes) ? user_text(user, "MSG_NONE") : format_channel_modes(reg->modes);
    message_user(user, bot, "CSMSG_SET_MODES", {shown});
    return 1;
}

// ---------------------------------------------------------------------------
// Level and letter options: the binding's command name ("set giveops")
// names the option.

std::string_view option_word(const modcmd_binding* cmd)
{
    // Takes the last word of the command's name, or of the binding's name when no command is
    // attached. For example, "set giveops" gives "giveops", which the level and letter tables are
    // searched by.
    std::string_view name = cmd->command ? std::string_view(cmd->command->name) : std::string_view(cmd->name);
    std::size_t space = name.rfind(' ');
    return space == std::string_view::npos ? name : name.substr(space + 1);
}

int cmd_set_level(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = option_registration(user, channel, cmd);
    int index = level_option_by_name(option_word(cmd));
    if (!reg || index < 0)
        return 0;
    const level_option& opt = level_options[index];
    if (argc > 1) {
        chan_user_entry* e = caller_entry(user, reg);
        unsigned current = reg->levels[index];
        // A nonzero current level can only be changed by someone who reaches it or is an owner.
        if (current && (!e || (e->access < current && e->access != UL_OWNER))) {
            message_user(user, bot, "CSMSG_CANNOT_SET");
            return 0;
        }
        int value = access_level_from_name(argv[1], 501);
        // A result of 0 counts as valid only for a literal "0", so unknown names are told apart
        // from a real zero.
        if (value == 0 && argv[1] != "0") {
            message_user(user, bot, "CSMSG_INVALID_ACCESS", {argv[1]});
            return 0;
        }
        // Non-owners cannot set a level above their own access, and Setters cannot go above the
        // caller's access even for an owner.
        if (!e || (e->access < UL_OWNER && unsigned(value) > e->access)) {
            message_user(user, bot, "CSMSG_BAD_SETLEVEL");
            return 0;
        }
        if (index == LVL_SETTERS && unsigned(value) > e->access) {
            message_user(user, bot, "CSMSG_BAD_SETTERS");
            return 0;
        }
        // GiveOps must stay at least GiveVoice. For example, with GiveVoice at 100, setting
        // GiveOps to 50 is refused, and so is setting GiveVoice to 200 while GiveOps is 150.
        if (index == LVL_GIVE_OPS && value < reg->levels[LVL_GIVE_VOICE]) {
            message_user(user, bot, "CSMSG_BAD_GIVEOPS", {reg->levels[LVL_GIVE_VOICE]});
            return 0;
        }
        if (index == LVL_GIVE_VOICE && value > reg->levels[LVL_GIVE_OPS]) {
            message_user(user, bot, "CSMSG_BAD_GIVEVOICE", {reg->levels[LVL_GIVE_OPS]});
            return 0;
        }
        reg->levels[index] = std::uint16_t(value);
    }
    message_user(user, bot, opt.format_name, {reg->levels[index]});
    return 1;
}

// Case-folded lookup of a letter option by its stored name; -1 when none matches.
int char_option_by_name(std::string_view db_name)
{
    for (unsigned i = 0; i < NUM_CHAR_OPTIONS; ++i)
        if (fold_equal(db_name, char_options[i].db_name))
            return int(i);
    return -1;
}

// Returns values.size() when the letter is not one of the option's choices.
std::size_t choice_position(const char_option& opt, char letter)
{
    for (std::size_t i = 0; i < opt.values.size(); ++i)
        if (opt.values[i].letter == letter)
            return i;
    return opt.values.size();
}

int cmd_set_choice(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = option_registration(user, channel, cmd);
    int index = char_option_by_name(option_word(cmd));
    if (!reg || index < 0)
        return 0;
    const char_option& opt = char_options[index];
    // A stored letter that is not a current choice is reset to the option's default before it is
    // shown or changed.
    std::size_t position = choice_position(opt, reg->choices[index]);
    if (position == opt.values.size()) {
        reg->choices[index] = opt.default_value;
        position = choice_position(opt, opt.default_value);
    }
    if (argc > 1) {
        std::string_view text = argv[1];
        unsigned number = 0;
        // Reads leading digits only, and stops before the number can overflow; "2x" reads as 2.
        for (char c : text) {
            if (c < '0' || c > '9' || number > 65535)
                break;
            number = number * 10 + unsigned(c - '0');
        }
        bool digit = !text.empty() && text[0] >= '0' && text[0] <= '9';
        // The value must start with a digit and index a choice. With four choices, "12" gives 12,
        // which is at least 4, so the caller gets the list of valid numbers.
        if (!digit || number >= opt.values.size()) {
            message_user(user, bot, "CSMSG_INVALID_NUMERIC", {number});
            for (std::size_t i = 0; i < opt.values.size(); ++i)
                message_user(user, bot, opt.format_name, {i, user_text(user, opt.values[i].format_name)});
            return 0;
        }
        position = number;
        reg->choices[index] = opt.values[position].letter;
    }
    message_user(user, bot, opt.format_name, {position, user_text(user, opt.values[position].format_name)});
    return 1;
}

// ---------------------------------------------------------------------------
// On/off options

// Reads an on/off value into *on; false after telling the caller.
bool read_switch(irc_user* user, modcmd_binding* cmd, std::string_view text, bool& on)
{
    // Accepts 1, on and enabled as on, and 0, off and disabled as off, with names compared
    // case-folded.
    if (binary_value(text, on))
        return true;
    message_user(user, cmd->service->bot, "MSG_INVALID_BINARY", {text});
    return false;
}

void show_switch(irc_user* user, modcmd_binding* cmd, const char* key, bool on)
{
    message_user(user, cmd->service->bot, key, {user_text(user, on ? "MSG_ON" : "MSG_OFF")});
}

int cmd_set_dynlimit(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    if (argc > 1) {
        bool on = false;
        if (!read_switch(user, cmd, argv[1], on))
            return 0;
        reg->flags = on ? (reg->flags | CHANNEL_DYNLIMIT) : (reg->flags & ~CHANNEL_DYNLIMIT);
    }
    show_switch(user, cmd, "CSMSG_SET_DYNLIMIT", reg->has(CHANNEL_DYNLIMIT));
    return 1;
}

int cmd_set_nodelete(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    if (argc > 1) {
        // Changing NoDelete needs an oper whose account's ruvuzo_level reaches nodelete_level;
        // anyone can view it.
        if (!is_oper(user) || !user->account || user->account->ruvuzo_level < cs_conf().nodelete_level) {
            message_user(user, cmd->service->bot, "MSG_SETTING_PRIVILEGED", {argv[0]});
            return 0;
        }
        bool on = false;
        if (!read_switch(user, cmd, argv[1], on))
            return 0;
        reg->flags = on ? (reg->flags | CHANNEL_NODELETE) : (reg->flags & ~CHANNEL_NODELETE);
    }
    show_switch(user, cmd, "CSMSG_SET_NODELETE", reg->has(CHANNEL_NODELETE));
    return 1;
}

int cmd_set_offchannel(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv,
                       modcmd_binding* cmd)
{
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    if (argc > 1) {
        bool on = false;
        if (!read_switch(user, cmd, argv[1], on))
            return 0;
        // ChanServ rejoins only when the flag was on before, so turning an already-off flag off
        // again does not join.
        bool was = reg->has(CHANNEL_OFFCHANNEL);
        irc_user* cs = chanserv_bot();
        // Turning the option on parts ChanServ only if it is in the channel.
        if (on) {
            reg->flags |= CHANNEL_OFFCHANNEL;
            if (cs && find_member(channel, cs))
                remove_member(cs, channel, "Going off-channel.", false);
        } else {
            reg->flags &= ~CHANNEL_OFFCHANNEL;
            // A suspended registration keeps ChanServ out until it ends.
            if (was && !reg->has(CHANNEL_SUSPENDED))
                chanserv_join(reg, false);
        }
    }
    show_switch(user, cmd, "CSMSG_SET_OFFCHANNEL", reg->has(CHANNEL_OFFCHANNEL));
    return 1;
}

// ---------------------------------------------------------------------------
// "set defaults"

int cmd_set_defaults(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = option_registration(user, channel, cmd);
    if (!reg)
        return 0;
    // Only owners, with override allowed, may reset the settings.
    chan_user_entry* e = caller_entry(user, reg);
    if (!e || e->access < UL_OWNER) {
        message_user(user, bot, "CSMSG_OWNER_DEFAULTS", {channel->name});
        return 0;
    }
    // A helper's pseudo-entry belongs to no channel: the code is the one
    // the account would have as an entry of this channel.
    chan_user_entry named;
    named.account = e->account;
    named.channel = reg;
    std::string code = confirmation_code(&named);
    // The first call, or a wrong code, only shows the code to repeat.
    if (argc < 2 || argv[1] != code) {
        message_user(user, bot, "CSMSG_CONFIRM_DEFAULTS", {channel->name, code});
        return 0;
    }
    // All flags are dropped except suspension, and OffChannel is set; the mode lock, every level
    // option and every letter option go back to their defaults.
    reg->flags = CHANNEL_OFFCHANNEL | (reg->flags & CHANNEL_SUSPENDED);
    reg->modes = mode_change_copy(cs_conf().default_modes, 0);
    add_registered_mode(reg->modes);
    for (unsigned i = 0; i < NUM_LEVEL_OPTIONS; ++i)
        reg->levels[i] = level_options[i].default_value;
    for (unsigned i = 0; i < NUM_CHAR_OPTIONS; ++i)
        reg->choices[i] = char_options[i].default_value;
    message_user(user, bot, "CSMSG_SETTINGS_DEFAULTED", {channel->name});
    return 1;
}

} // namespace

std::vector<modcmd_binding*> option_bindings(modcmd_binding* cmd, const std::vector<std::string>& options,
                                             const char* missing)
{
    std::vector<modcmd_binding*> out;
    for (const std::string& option : options) {
        // Each option is looked up as the command's name, a space and the option, for example
        // "set" and "giveops" give "set giveops".
        std::string name = cmd->name + " " + option;
        if (auto* b = cmd->service->commands.find(name))
            out.push_back(b->get());
        else
            log_module(CS_LOG, LOG_ERROR, missing, option.c_str());
    }
    return out;
}

modcmd_binding* find_option_binding(irc_user* user, modcmd_binding* cmd, std::string_view* argv)
{
    std::string name = cmd->name + " " + std::string(argv[1]);
    auto* found = cmd->service->commands.find(name);
    if (found)
        return found->get();
    // The error names both the option word and the command word.
    message_user(user, cmd->service->bot, "CSMSG_INVALID_OPTION", {argv[1], argv[0]});
    return nullptr;
}

int run_binding(modcmd_binding* b, irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv)
{
    // A binding with no command or no function runs nothing and returns 0.
    if (!b->command || !b->command->func)
        return 0;
    return b->command->func(user, channel, argc, argv, b);
}

void show_options(std::vector<modcmd_binding*> options, irc_user* user, irc_channel* channel)
{
    // Each option runs with only its own name as argv, so its handler only shows its current
    // value.
    for (modcmd_binding* b : options) {
        std::string_view word = b->name;
        run_binding(b, user, channel, 1, &word);
    }
}

std::string user_text(irc_user* user, std::string_view key)
{
    // Uses the language of the caller's account when there is one, and falls back to the key
    // itself when no text is found.
    const language* lang = user && user->account ? user->account->lang : nullptr;
    const std::string* text = language_message(lang, key);
    return text ? *text : std::string(key);
}

bool binary_value(std::string_view text, bool& value)
{
    if (text == "1" || fold_equal(text, "on") || fold_equal(text, "enabled")) {
        value = true;
        return true;
    }
    if (text == "0" || fold_equal(text, "off") || fold_equal(text, "disabled")) {
        value = false;
        return true;
    }
    return false;
}

void chanserv_register_set_commands(modcmd_module* module)
{
    // Clears any list cached before registration so it is rebuilt from the new bindings.
    forget_shows();
    modcmd_add_command(module, "set", cmd_set, 1, MODCMD_REQUIRE_CHANUSER, {{"access", "op"}});
    modcmd_add_command(module, "set defaulttopic", cmd_set_defaulttopic, 1, 0);
    modcmd_add_command(module, "set topic", cmd_set_defaulttopic, 1, 0);
    modcmd_add_command(module, "set topicmask", cmd_set_topicmask, 1, 0);
    modcmd_add_command(module, "set greeting", cmd_set_greeting, 1, 0);
    modcmd_add_command(module, "set usergreeting", cmd_set_usergreeting, 1, 0);
    modcmd_add_command(module, "set modes", cmd_set_modes, 1, 0);
    // Every level and letter option gets a "set <db_name>" binding; its handler finds the option
    // again from that name through option_word.
    for (const level_option& opt : level_options)
        modcmd_add_command(module, std::string("set ") + opt.db_name, cmd_set_level, 1, 0);
    for (const char_option& opt : char_options)
        modcmd_add_command(module, std::string("set ") + opt.db_name, cmd_set_choice, 1, 0);
    modcmd_add_command(module, "set dynlimit", cmd_set_dynlimit, 1, 0);
    modcmd_add_command(module, "set nodelete", cmd_set_nodelete, 1, 0);
    // The OffChannel option exists only when off_channel is above 1.
    if (cs_conf().off_channel > 1)
        modcmd_add_command(module, "set offchannel", cmd_set_offchannel, 1, 0);
    modcmd_add_command(module, "set defaults", cmd_set_defaults, 1, 0, {{"access", "owner"}});
    // Dropping the cache on unbind and on reload keeps "set" from running stale bindings.
    modcmd_add_unbind_hook(forget_unbound);
    conf_register_reload(forget_shows);
    register_message_table(msgtab);
}
