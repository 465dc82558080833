// The framework's administration commands: bind, unbind, modcmd, god,
// readhelp, helpfiles, the "service" family and dumpmessages. Every
// refusal is one reply and changes nothing.
#include "framework/modcmd_admin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/accounts.h"
#include "framework/helpfile.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"

namespace {

// Null when the binding has no service, so replies from such a binding carry no sending bot.
irc_user* bot_of(const modcmd_binding* cmd) { return cmd->service ? cmd->service->bot : nullptr; }

// A text of the common or framework tables in the reader's language.
std::string user_text(irc_user* user, std::string_view key)
{
    // Stays null for a user with no account or an undescribed account, so language_message is
    // asked with no language.
    const language* lang = nullptr;
    message_account_info info;
    if (user && user->account && message_describe_account(user->account, info))
        lang = info.lang;
    const std::string* text = language_message(lang, key);
    // A key without any text comes back as the key itself, so a caller always has something to
    // show.
    return text ? *text : std::string(key);
}

// Case-folded comparison: "ON", "On" and "on" all match "on".
bool word_in(std::string_view word, std::initializer_list<std::string_view> list)
{
    for (auto w : list)
        if (fold_equal(word, w))
            return true;
    return false;
}

// Empty when from is at or past argc, e.g. from 3 with argc 3; otherwise argv[from..argc) is
// joined by join_words.
std::string joined(unsigned from, unsigned argc, const std::string_view* argv)
{
    if (from >= argc)
        return {};
    return join_words(std::span<const std::string_view>(argv + from, argc - from));
}

// Names of the flags, without signs, joined by ",".
std::string flag_names(std::uint32_t flags)
{
    // Follows the order of modcmd_flag_names(), not the order of bits in flags; zero flags give an
    // empty string.
    std::string out;
    for (const auto& f : modcmd_flag_names()) {
        if (!(flags & f.flag))
            continue;
        if (!out.empty())
            out += ',';
        out += f.name;
    }
    return out;
}

// Host names of new bots: the characters of names and addresses only, so
// that the bot's introduction stays one well-formed line.
bool host_is_acceptable(std::string_view host)
{
    // A leading ':', '.' or '-' is refused before the character scan, so ":x", ".x" and "-x" fail
    // even though those characters are allowed later on.
    if (host.empty() || host[0] == ':' || host[0] == '.' || host[0] == '-')
        return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

// The service a command names, or none after telling the user.
modcmd_service* service_argument(irc_user* user, irc_user* bot, std::string_view nick)
{
    // The lookup is by the bot's nick; an unknown nick is answered here, so callers only return 0.
    modcmd_service* service = modcmd_find_service(nick);
    if (!service)
        message_user(user, bot, "MCMSG_UNKNOWN_SERVICE", {nick});
    return service;
}

using micro_clock = std::chrono::steady_clock;

long long elapsed_us(micro_clock::time_point start)
{
    // Whole microseconds since start on the steady clock, which wall-clock changes do not affect.
    return std::chrono::duration_cast<std::chrono::microseconds>(micro_clock::now() - start).count();
}

} // namespace

// ---------------------------------------------------------------------------
// Names and alias words

std::string modcmd_read_name(unsigned argc, const std::string_view* argv, unsigned& index)
{
    // The name may span several argv words; index is left at the first word not consumed, which
    // callers use as the start of the next argument.
    std::string out;
    while (index < argc) {
        std::string_view w = argv[index++];
        // Set only by a backslash that is the last character of the word, which asks to join the
        // next word.
        bool join = false;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (w[i] != '\\') {
                out += w[i];
            } else if (i + 1 == w.size()) {
                join = true;
            } else {
                // Skips the backslash and keeps the next character literally: the word a\\b gives
                // a\b.
                out += w[++i];
            }
        }
        // A word without a trailing backslash ends the name: "foo\" "bar" "x" gives "foo bar" and
        // leaves index at "x".
        if (!join)
            break;
        // With no word left after a trailing backslash the name simply ends, with no space added.
        if (index < argc)
            out += ' ';
    }
    return out;
}

bool modcmd_alias_word_valid(std::string_view word)
{
    // Words not starting with '$' are plain text and always accepted, the empty word included.
    if (word.empty() || word[0] != '$')
        return true;
    // "$$" followed by anything is accepted without looking further.
    if (word.size() >= 2 && word[1] == '$')
        return true;
    std::size_t pos = 1;
    while (pos < word.size() && word[pos] >= '0' && word[pos] <= '9')
        ++pos;
    // No digit after '$': "$x" and "$-1" are refused.
    if (pos == 1)
        return false;
    // A bare number such as "$3" is complete.
    if (pos == word.size())
        return true;
    if (word[pos] != '-')
        return false;
    // After the '-' only digits may follow, and none at all is fine: "$1-" and "$1-3" pass, "$1-x"
    // and "$1x" fail.
    for (++pos; pos < word.size(); ++pos)
        if (word[pos] < '0' || word[pos] > '9')
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Bindings

int modcmd_cmd_bind(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    // argv[1] names the service to bind on; its bot, not the caller's bot, is named in replies
    // about the binding.
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    unsigned index = 2;
    std::string name = modcmd_read_name(argc, argv, index);
    // The reference is read right after the name with the same escaping rules, so either one may
    // contain spaces.
    std::string reference = modcmd_read_name(argc, argv, index);
    if (name.empty() || reference.empty()) {
        message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
        return 0;
    }
    // An existing binding of that name is never replaced; unbind must come first.
    if (service->commands.contains(name)) {
        message_user(user, bot, "MCMSG_ALREADY_BOUND", {service->bot->nick(), name});
        return 0;
    }

    // A whole module: "*module.*".
    if (reference.size() >= 2 && reference.compare(reference.size() - 2, 2, ".*") == 0) {
        std::string_view module_name = std::string_view(reference).substr(0, reference.size() - 2);
        if (!module_name.empty() && module_name[0] == '*')
            module_name.remove_prefix(1);
        modcmd_module* module = modcmd_find_module(module_name);
        if (!module) {
            message_user(user, bot, "MSG_MODULE_UNKNOWN", {module_name});
            return 0;
        }
        int bound = 0;
        for (auto& n : module->commands) {
            // Checked before binding so that names already present are not counted; the reply
            // tells how many bindings are new.
            bool existed = service->commands.contains(n.data->name);
            if (modcmd_bind(service, n.data.get(), n.data->name) && !existed)
                ++bound;
        }
        message_user(user, bot, "MCMSG_MODULE_BOUND", {bound, module->name, service->bot->nick()});
        // Reports success only if at least one new binding was made, even though the reply was
        // sent either way.
        return bound > 0;
    }

    // A throwaway binding carrying only the target service, so the reference is resolved relative
    // to that service rather than to the bot that received bind.
    modcmd_binding blank;
    blank.service = service;
    modcmd_binding* target = modcmd_resolve(&blank, reference);
    if (!target) {
        message_user(user, bot, "MCMSG_UNKNOWN_COMMAND_2", {reference, service->bot->nick()});
        return 0;
    }
    // A reference that is itself an alias with arguments cannot be bound again.
    if (!target->alias.empty()) {
        message_user(user, bot, "MCMSG_CANNOT_DOUBLE_ALIAS");
        return 0;
    }
    // The alias words start with the reference itself, followed by the remaining arguments after
    // the name and reference.
    std::vector<std::string_view> words{reference};
    for (unsigned i = index; i < argc; ++i) {
        // Each extra argument is checked with modcmd_alias_word_valid before anything is bound, so
        // one bad word leaves the service unchanged.
        if (!modcmd_alias_word_valid(argv[i])) {
            message_user(user, bot, "MCMSG_BAD_ALIAS_ARGUMENT", {argv[i]});
            return 0;
        }
        words.push_back(argv[i]);
    }
    if (!modcmd_bind_alias(service, name, words)) {
        message_user(user, bot, "MSG_INTERNAL_FAILURE");
        return 0;
    }
    message_user(user, bot, "MCMSG_COMMAND_BOUND", {name, service->bot->nick()});
    return 1;
}

int modcmd_cmd_unbind(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    unsigned index = 2;
    std::string name = modcmd_read_name(argc, argv, index);
    // The name is looked up exactly as read, after escaping is applied.
    auto* found = service->commands.find(name);
    if (!found) {
        message_user(user, bot, "MCMSG_NO_COMMAND_BOUND", {service->bot->nick(), name});
        return 0;
    }
    modcmd_binding* binding = found->get();
    modcmd_command* command = binding->command;
    // A command marked to stay bound cannot lose its last binding; with bind_count 2 the unbind is
    // allowed, with 1 it is refused.
    if ((command->flags & MODCMD_KEEP_BOUND) && command->bind_count <= 1) {
        message_user(user, bot, "MCMSG_UNBIND_PROHIBITED", {command->name});
        return 0;
    }
    // Name and module are copied before modcmd_unbind so the replies below do not read from the
    // binding after it is unbound.
    std::string bound_name = binding->name;
    modcmd_module* module = command->parent;
    modcmd_unbind(binding);
    message_user(user, bot, "MCMSG_COMMAND_UNBOUND", {bound_name, service->bot->nick()});
    // When the module no longer appears in the service's help order after the unbind, the user is
    // told its help file went too.
    if (std::find(service->modules.begin(), service->modules.end(), module) == service->modules.end())
        message_user(user, bot, "MCMSG_HELPFILE_UNBOUND", {module->name, module->name});
    return 1;
}

int modcmd_cmd_modcmd(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    unsigned index = 1;
    // The command's name may span words; index then points at the first option word.
    std::string name = modcmd_read_name(argc, argv, index);
    if (name.empty()) {
        message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
        return 0;
    }
    // Resolved relative to the service of the bot that received modcmd.
    modcmd_binding* b = modcmd_resolve(cmd, name);
    if (!b) {
        message_user(user, bot, "MCMSG_UNKNOWN_COMMAND_2", {name, bot->nick()});
        return 0;
    }
    // An option without its value would be a half-done change.
    if ((argc - index) % 2) {
        message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
        return 0;
    }
    bool changed = false;
    // Each pair is applied in turn; a failed option is left to modcmd_set_option to explain and
    // does not stop later pairs.
    for (unsigned i = index; i + 1 < argc; i += 2) {
        if (modcmd_set_option(b, user, bot, argv[i], argv[i + 1])) {
            message_user(user, bot, "MCMSG_COMMAND_MODIFIED", {argv[i], b->name});
            changed = true;
        }
    }
    // Effective settings are recomputed once after all options, only if one was accepted.
    if (changed)
        modcmd_compute_effective(b);

    std::string target = b->command->parent->name + "." + b->command->name;
    if (!b->alias.empty()) {
        std::string words;
        for (const auto& w : b->alias) {
            if (!words.empty())
                words += ' ';
            words += w;
        }
        message_user(user, bot, "MCMSG_COMMAND_ALIASES", {b->name, words});
    } else {
        message_user(user, bot, "MCMSG_COMMAND_BINDING", {b->name, target});
    }
    // The word shown for an empty flag list, in the reader's language.
    std::string none = user_text(user, "MSG_NONE");
    std::string own = flag_names(b->flags);
    // Inferred flags are those in effect that the binding does not set itself.
    std::string inferred = flag_names(b->effective_flags & ~b->flags);
    message_user(user, bot, "MCMSG_COMMAND_FLAGS", {own.empty() ? none : own, inferred.empty() ? none : inferred});
    message_user(user, bot, "MCMSG_COMMAND_ACCOUNT_FLAGS",
                 {account_flag_letters(b->req_account_flags),
                  account_flag_letters(b->deny_account_flags & ~b->req_account_flags)});
    message_user(user, bot, "MCMSG_COMMAND_ACCESS_LEVEL", {b->min_channel_access, b->min_opserv_level});
    message_user(user, bot, "MCMSG_COMMAND_USES", {b->name, b->uses});
    // The result tells the caller whether anything was changed, not whether the display succeeded.
    return changed;
}

// ---------------------------------------------------------------------------
// Security override

int modcmd_cmd_god(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    // The override is a flag on the account, so it needs an authenticated user.
    account* acct = user->account;
    if (!acct) {
        message_user(user, bot, "MSG_AUTHENTICATE");
        return 0;
    }
    bool helping = acct->flags & ACCOUNT_FLAG_HELPING;
    bool want;
    // With no argument the override is toggled.
    if (argc < 2) {
        want = !helping;
    } else if (word_in(argv[1], {"on", "1", "enabled"})) {
        if (helping) {
            message_user(user, bot, "MCMSG_ALREADY_HELPING");
            return 0;
        }
        want = true;
    } else if (word_in(argv[1], {"off", "0", "disabled"})) {
        if (!helping) {
            message_user(user, bot, "MCMSG_ALREADY_NOT_HELPING");
            return 0;
        }
        want = false;
    } else {
        message_user(user, bot, "MSG_INVALID_BINARY", {argv[1]});
        return 0;
    }
    // Only the helping bit is touched; other account flags stay as they were.
    if (want)
        acct->flags |= ACCOUNT_FLAG_HELPING;
    else
        acct->flags &= ~ACCOUNT_FLAG_HELPING;
    message_user(user, bot, want ? "MCMSG_NOW_HELPING" : "MCMSG_NOW_NOT_HELPING");
    return 1;
}

// ---------------------------------------------------------------------------
// Help files

int modcmd_cmd_readhelp(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    // argv[1] is the module name; the handler reads no further arguments.
    modcmd_module* module = modcmd_find_module(argv[1]);
    if (!module) {
        message_user(user, bot, "MSG_MODULE_UNKNOWN", {argv[1]});
        return 0;
    }
    if (module->helpfile_name.empty()) {
        message_user(user, bot, "MCMSG_NO_HELPFILE", {module->name});
        return 0;
    }
    // The help object is made on first use, named after the module's help file and given the
    // module's expansion function before the file is read into it.
    if (!module->help) {
        module->help = std::make_shared<help_file>();
        module->help->name = module->helpfile_name;
        module->help->expand = module->expand;
    }
    auto start = micro_clock::now();
    std::string error;
    // A failed reread leaves the previous help in place, as the reply text says; only the first
    // line of the error is shown.
    if (!reread_help_file(module->help, module->helpfile_name, &error)) {
        std::string first = error.substr(0, error.find('\n'));
        message_user(user, bot, "MCMSG_HELPFILE_ERROR", {module->helpfile_name, first});
        return 0;
    }
    long long us = elapsed_us(start);
    // Split into seconds and milliseconds: 1234567 us gives 1 and 234, shown as 1.234 seconds.
    message_user(user, bot, "MCMSG_HELPFILE_READ",
                 {module->name, static_cast<long>(us / 1000000), static_cast<unsigned long>(us % 1000000 / 1000)});
    return 1;
}

int modcmd_cmd_helpfiles(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    // With only a service given, the current help order is listed, numbered from 1.
    if (argc < 3) {
        int position = 0;
        for (modcmd_module* m : service->modules)
            message_user(user, bot, "MCMSG_HELPFILE_SEQUENCE", {++position, m->name});
        return 1;
    }
    std::vector<modcmd_module*> order;
    // Unknown modules are reported and skipped; a module named twice keeps its first position.
    for (unsigned i = 2; i < argc; ++i) {
        modcmd_module* m = modcmd_find_module(argv[i]);
        if (!m) {
            message_user(user, bot, "MCMSG_UNKNOWN_MODULE", {argv[i]});
            continue;
        }
        if (std::find(order.begin(), order.end(), m) == order.end())
            order.push_back(m);
    }
    // The new order replaces the whole old list.
    service->modules = std::move(order);
    message_user(user, bot, "MCMSG_HELPFILE_SEQUENCE_SET", {service->bot->nick()});
    return 1;
}

// ---------------------------------------------------------------------------
// Service bots

int modcmd_cmd_service_add(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    std::string_view nick = argv[1];
    // argv[1] is the new bot's nick, argv[2] its host, and the rest its description.
    if (!nick_is_valid(nick)) {
        message_user(user, bot, "MCMSG_BAD_SERVICE_NICK", {nick});
        return 0;
    }
    irc_user* existing = find_user(nick);
    // A bot of ours that is not a service (a clone) is no more available
    // than one that is.
    if (existing && ((existing->modes & UMODE_SERVICE) || is_local_user(existing) || modcmd_find_service(nick))) {
        message_user(user, bot, "MCMSG_ALREADY_SERVICE", {nick});
        return 0;
    }
    if (!host_is_acceptable(argv[2])) {
        message_user(user, bot, "MCMSG_BAD_SERVICE_HOST", {argv[2]});
        return 0;
    }
    // An empty description results when only nick and host are given.
    std::string description = joined(3, argc, argv);
    irc_user* created = create_service_bot(nick, nullptr, description, argv[2]);
    if (!created) {
        message_user(user, bot, "MSG_INTERNAL_FAILURE");
        return 0;
    }
    // The new bot becomes a service with no commands until something is bound to it.
    modcmd_add_own_service(created);
    message_user(user, bot, "MCMSG_NEW_SERVICE", {created->nick()});
    return 1;
}

int modcmd_cmd_service_rename(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    std::string_view nick = argv[2];
    if (!nick_is_valid(nick)) {
        message_user(user, bot, "MCMSG_BAD_SERVICE_NICK", {nick});
        return 0;
    }
    irc_user* holder = find_user(nick);
    // The nick may be held by the service's own bot, which lets a bot change only the case of its
    // nick.
    if (holder && holder != service->bot) {
        message_user(user, bot, "MCMSG_SERVICE_NICK_TAKEN", {nick});
        return 0;
    }
    irc_user* renamed = service->bot;
    change_nick(renamed, nick, false);
    // The rename is checked by reading the nick back after change_nick.
    if (renamed->nick() != nick) {
        message_user(user, bot, "MSG_INTERNAL_FAILURE");
        return 0;
    }
    message_user(user, bot, "MCMSG_SERVICE_RENAMED", {renamed->nick()});
    return 1;
}

int modcmd_cmd_service_trigger(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv,
                               modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    std::string_view nick = service->bot->nick();
    // With no trigger argument the current trigger is shown; a zero trigger means none.
    if (argc < 3) {
        if (service->trigger)
            message_user(user, bot, "MCMSG_CURRENT_TRIGGER", {nick, static_cast<int>(static_cast<unsigned char>(service->trigger))});
        else
            message_user(user, bot, "MCMSG_NO_TRIGGER", {nick});
        return 1;
    }
    // "none" or "remove" clears the trigger, using zero as the no-trigger value.
    if (word_in(argv[2], {"none", "remove"})) {
        modcmd_set_trigger(service, 0);
        message_user(user, bot, "MCMSG_REMOVED_TRIGGER", {nick});
        return 1;
    }
    // Only the first character of the argument is used: "!!" sets the trigger "!".
    char trigger = argv[2][0];
    // A refused change keeps the service's trigger as it was.
    irc_user* owner = trigger_bot(static_cast<unsigned char>(trigger));
    // A trigger already owned by this same service may be set again; one owned by another bot is
    // refused.
    if (owner && owner != service->bot) {
        message_user(user, bot, "MCMSG_DUPLICATE_TRIGGER", {owner->nick(), static_cast<int>(static_cast<unsigned char>(trigger))});
        return 0;
    }
    modcmd_set_trigger(service, trigger);
    message_user(user, bot, "MCMSG_NEW_TRIGGER", {nick, static_cast<int>(static_cast<unsigned char>(trigger))});
    return 1;
}

int modcmd_cmd_service_privileged(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv,
                                  modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    // Any word other than the listed true words turns the flag off; with no word the flag is only
    // shown.
    if (argc > 2)
        service->privileged = word_in(argv[2], {"true", "1", "yes", "on", "enabled"});
    message_user(user, bot, "MCMSG_SERVICE_PRIVILEGED",
                 {service->bot->nick(), user_text(user, service->privileged ? "MSG_ON" : "MSG_OFF")});
    return 1;
}

int modcmd_cmd_service_remove(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    modcmd_service* service = service_argument(user, bot, argv[1]);
    if (!service)
        return 0;
    irc_user* victim = service->bot;
    // The nick is copied because it is still needed for replies and for the lookup after the bot
    // leaves.
    std::string nick(victim->nick());
    // A held service is refused before anything is removed.
    if (service->held) {
        message_user(user, bot, "MCMSG_SERVICE_IN_USE", {nick});
        return 0;
    }
    // A bot removing itself answers while it is still on the network.
    if (victim == bot)
        message_user(user, bot, "MCMSG_SERVICE_REMOVED", {nick});
    // The bot's departure takes its service and bindings along.
    remove_user(victim, nullptr, true, "Removing bot");
    // If the service is still registered for the removed bot after remove_user, it is removed
    // here; checking left->bot guards against another service under that nick.
    if (modcmd_service* left = modcmd_find_service(nick); left && left->bot == victim)
        modcmd_remove_service(left);
    // When another bot answered, the reply is sent after the removal has finished.
    if (victim != bot)
        message_user(user, bot, "MCMSG_SERVICE_REMOVED", {nick});
    return 1;
}

// ---------------------------------------------------------------------------
// Message dump

int modcmd_cmd_dumpmessages(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = bot_of(cmd);
    const char* const file = "strings.db";
    // Messages are written to a side file and renamed over strings.db only after every step
    // succeeds, so a failed dump leaves any existing strings.db as it was.
    const std::string temp = std::string(file) + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_module(MAIN_LOG, LOG_ERROR, "Unable to open %s for writing: %s", temp.c_str(), std::strerror(errno));
        message_user(user, bot, "MCMSG_FILE_NOT_OPENED", {file});
        return 0;
    }
    std::unique_ptr<saxdb_context> ctx = saxdb_open_context(fd);
    // Without a context the empty side file is closed and deleted.
    if (!ctx) {
        ::close(fd);
        ::unlink(temp.c_str());
        message_user(user, bot, "MSG_INTERNAL_FAILURE");
        return 0;
    }
    int err = 0;
    try {
        // Only the default language's messages are written, one string per key.
        for (auto& n : default_language()->messages)
            saxdb_write_string(*ctx, n.key, n.data);
        // The context is given up before fsync and close, so the descriptor is flushed to disk
        // only after its writes.
        saxdb_close_context(std::move(ctx));
        if (::fsync(fd) != 0)
            err = errno;
    } catch (const saxdb_write_error& e) {
        // A write error without an errno is reported as EIO.
        err = e.err ? e.err : EIO;
    }
    // A close failure is recorded only when no earlier error was, so the first failure is the one
    // reported.
    if (::close(fd) != 0 && !err)
        err = errno;
    // The rename is attempted only when every earlier step succeeded.
    if (!err && ::rename(temp.c_str(), file) != 0)
        err = errno;
    // Any failure deletes the side file and is both logged and reported to the user with the
    // system's error text.
    if (err) {
        ::unlink(temp.c_str());
        log_module(MAIN_LOG, LOG_ERROR, "Message dump to %s failed: %s", file, std::strerror(err));
        message_user(user, bot, "MCMSG_MESSAGE_DUMP_FAILED", {std::strerror(err)});
        return 0;
    }
    message_user(user, bot, "MCMSG_MESSAGES_DUMPED", {file});
    return 1;
}
