// Dispatch side of the command framework: private messages and channel
// triggers to service bots, CTCP answers, the privileged-service rule, word
// splitting, binding lookup, channel arguments, alias expansion, the access
// checks in their fixed order, the handler call and its audit entry.
#include <array>
#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/logging.h"
#include "framework/access.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_module.h"

#ifndef VORN_REVISION
// When the build does not define VORN_REVISION, it is formed by string-literal concatenation of
// "r" and VORN_VERSION.
#define VORN_REVISION "r" VORN_VERSION
#endif

std::string_view vorn_revision() { return VORN_REVISION; }

// The view is pointed at a string literal, so it stays valid after the handler returns. audit_use
// joins argv only after the handler has run, so a masked word reaches the log as asterisks.
void modcmd_mask_word(std::string_view& word) { word = "****"; }

namespace {

// Room for a command's words. The words are filled before they are read,
// so the array is left uninitialised: zeroing its 200 views cost more than
// the rest of a dispatch. The few views after the last word are cleared,
// so that a handler that looks one or two words past its count sees empty
// words, as it did when the whole array was zeroed.
union word_array {
    static constexpr std::size_t CLEARED_AFTER = 8;
    // Because the member is in a union, this empty constructor leaves the 200 views unconstructed
    // rather than default-constructing each one.
    word_array() {}
    void clear_after(std::size_t count)
    {
        // The loop stops at CLEARED_AFTER views or at the array's end, whichever comes first. For
        // example, count 3 clears views 3 to 10, and count MODCMD_MAX_ARGS clears none.
        for (std::size_t i = count; i < count + CLEARED_AFTER && i < MODCMD_MAX_ARGS; ++i)
            data[i] = std::string_view();
    }
    std::string_view data[MODCMD_MAX_ARGS];
};

// CTCP replies go back as a NOTICE from the bot, with the text wrapped in 0x01 bytes. The reserve
// covers the two delimiters.
void ctcp_reply(irc_user* user, irc_user* bot, std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 2);
    line += '\x01';
    line += text;
    line += '\x01';
    send_notice(bot->nick(), user->nick(), line);
}

void handle_ctcp(irc_user* user, irc_user* bot, std::string_view text)
{
    // text starts after the first 0x01.
    std::size_t end = text.find('\x01');
    // A query with no closing 0x01 is dropped without a reply.
    if (end == std::string_view::npos)
        return;
    std::string_view query = text.substr(0, end);
    std::size_t space = query.find(' ');
    std::string_view name = query.substr(0, space);
    // For "PING 42\x01", name is "PING" and arg is "42", so the reply is "PING 42". Any name not
    // matched below gets no reply.
    std::string_view arg = space == std::string_view::npos ? std::string_view() : query.substr(space + 1);
    if (fold_equal(name, "CLIENTINFO")) {
        ctcp_reply(user, bot, "CLIENTINFO CLIENTINFO PING TIME USERINFO VERSION");
    } else if (fold_equal(name, "PING")) {
        if (arg.empty())
            ctcp_reply(user, bot, "PING");
        else
            ctcp_reply(user, bot, std::string("PING ").append(arg));
    } else if (fold_equal(name, "TIME")) {
        std::time_t now = current_time;
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[64];
        // strftime returns the length without the terminator, and the view uses that length. If
        // the text did not fit, n is 0 and the reply is just the two delimiters.
        std::size_t n = std::strftime(buf, sizeof buf, "TIME %a %b %d %H:%M:%S %Y", &tm);
        ctcp_reply(user, bot, std::string_view(buf, n));
    } else if (fold_equal(name, "USERINFO")) {
        ctcp_reply(user, bot, std::string("USERINFO ").append(bot->description()));
    } else if (fold_equal(name, "VERSION")) {
        std::string reply("VERSION ");
        reply.append(VORN_PACKAGE).append(" (").append(VORN_RELEASE).append(") ").append(vorn_revision());
        ctcp_reply(user, bot, reply);
    }
}

// Step 6 of dispatch: a channel named as the first argument becomes the
// command's channel and leaves the words.
void take_channel_argument(modcmd_binding* cmd, unsigned& argc, std::string_view* argv, irc_channel*& channel)
{
    // There must be a word after the command, and the binding must accept a channel argument.
    // Otherwise argv and channel are left untouched.
    if (argc < 2 || !(cmd->effective_flags & MODCMD_ACCEPT_CHANNEL))
        return;
    std::string_view word = argv[1];
    bool plus = !word.empty() && word[0] == '+';
    // A word starting with '+' is never tested by channel_name_is_valid. It counts only when the
    // binding accepts plus channels and the word is more than a bare "+".
    if (!(plus ? (cmd->effective_flags & MODCMD_ACCEPT_PCHANNEL) && word.size() > 1 : channel_name_is_valid(word)))
        return;
    irc_channel* found = find_channel(word);
    // A well-formed name for a channel that does not exist clears the channel but leaves the word
    // in argv. A later channel requirement then refuses, instead of the command acting on the
    // channel it was said in.
    if (!found) {
        channel = nullptr;
        return;
    }
    channel = found;
    // The words are shifted left over the channel word. For example, {"op", "#c", "nick"} with
    // argc 3 becomes {"op", "nick"} with argc 2.
    for (unsigned i = 1; i + 1 < argc; ++i)
        argv[i] = argv[i + 1];
    --argc;
}

void audit_use(modcmd_binding* cmd, irc_user* user, irc_user* bot, const std::string& channel_name,
               unsigned access, unsigned argc, const std::string_view* argv)
{
    log_entry entry;
    // Staff access outranks override, and override outranks a plain command use, when the severity
    // is chosen.
    entry.severity = (access & ACCESS_STAFF) ? LOG_STAFF : (access & ACCESS_OVERRIDE) ? LOG_OVERRIDE : LOG_COMMAND;
    entry.bot = bot;
    entry.bot_nick = std::string(bot->nick());
    if (!channel_name.empty())
        entry.channel_name = channel_name;
    entry.user_nick = std::string(user->nick());
    access_account acct;
    // The account name is recorded only for an authenticated user. The ident@host mask is recorded
    // only when the binding asks for it.
    if (user_account(user, &acct))
        entry.user_account = std::string(acct.name);
    if (cmd->effective_flags & MODCMD_LOG_HOSTMASK)
        entry.user_hostmask = std::string(user->ident()).append("@").append(user->host());
    // argv here holds the words as the handler received them: after alias expansion and channel
    // removal, and with any masking the handler applied.
    entry.command = join_words(std::span<const std::string_view>(argv, argc));
    // Entries go to the owning module's command log when it has one, and to MAIN_LOG otherwise.
    log_type* type = cmd->command->parent->clog ? cmd->command->parent->clog : MAIN_LOG;
    log_audit_entry(type, std::move(entry));
}

} // namespace

// ---------------------------------------------------------------------------

void modcmd_hint_text(std::string_view text)
{
    // Nothing is done unless the account provider offers a prefetch hook.
    auto prefetch = get_account_provider().prefetch_account;
    if (!prefetch)
        return;
    // The trailing CR is stripped first so the last word does not carry it into the account name.
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    // At most four space-separated words are looked at, and empty words from doubled spaces count
    // toward the four. For "op *alice *bob\r", "alice" and "bob" are prefetched. A lone "*" is
    // skipped.
    for (int n = 0; n < 4 && !text.empty(); ++n) {
        std::size_t sp = text.find(' ');
        std::string_view word = text.substr(0, sp);
        if (word.size() > 1 && word[0] == '*')
            prefetch(word.substr(1));
        if (sp == std::string_view::npos)
            break;
        text.remove_prefix(sp + 1);
    }
}

void modcmd_privmsg(irc_user* user, irc_user* bot, std::string_view text, bool server_qualified)
{
    modcmd_service* service = modcmd_find_service(bot->nick());
    // A message for a bot with no service record causes the bot's handler to be unregistered, so
    // later messages to it are not routed here again.
    if (!service) {
        log_module(MAIN_LOG, LOG_ERROR, "modcmd_privmsg got privmsg for unhandled service %s, unregistering.",
                   bot->nick().data());
        register_bot_handler(bot, nullptr);
        return;
    }
    // CTCP queries are answered only in private messages. Channel triggers never reach
    // handle_ctcp.
    if (!text.empty() && text[0] == '\x01') {
        handle_ctcp(user, bot, text.substr(1));
        return;
    }
    modcmd_service_text(user, service, nullptr, text, server_qualified);
}

void modcmd_channel_trigger(irc_user* user, irc_channel* channel, std::string_view text, irc_user* bot)
{
    modcmd_service* service = modcmd_find_service(bot->nick());
    // A trigger for a bot that has no service is ignored silently.
    if (!service)
        return;
    modcmd_service_text(user, service, channel, text, false);
}

void modcmd_service_text(irc_user* user, modcmd_service* service, irc_channel* channel, std::string_view text,
                         bool server_qualified)
{
    if (text.empty())
        return;
    irc_user* bot = service->bot;
    // For a privileged service the caller must be an oper, then authenticated, then not
    // oper-suspended. The checks run in that order and each has its own refusal message.
    if (service->privileged) {
        if (!is_oper(user)) {
            message_user(user, bot, "MSG_SERVICE_PRIVILEGED", {bot->nick()});
            return;
        }
        access_account acct;
        if (!user_account(user, &acct)) {
            message_user(user, bot, "MSG_AUTHENTICATE");
            return;
        }
        if (acct.flags & ACCOUNT_FLAG_OPER_SUSPENDED) {
            message_user(user, bot, "MSG_OPER_SUSPENDED");
            return;
        }
    }
    word_array words;
    // The words are views into text, so text must outlive the whole dispatch, handler and audit
    // included. Text that splits into no words dispatches nothing.
    std::size_t argc = split_words(text, false, MODCMD_MAX_ARGS, words.data);
    words.clear_after(argc);
    if (argc)
        modcmd_dispatch(user, service, channel, unsigned(argc), words.data, server_qualified);
}

int modcmd_expand_alias(const modcmd_binding* cmd, unsigned argc, const std::string_view* argv,
                        std::string_view* out, unsigned max)
{
    unsigned count = 0;
    // The bot nick is used only in log messages, with "*" when the binding has no service.
    const char* bot_nick = cmd->service ? cmd->service->bot->nick().data() : "*";
    // push refuses to write past max, so out can never overflow. A refusal aborts the expansion.
    auto push = [&](std::string_view w) {
        if (count >= max)
            return false;
        out[count++] = w;
        return true;
    };
    for (unsigned i = 0; i < cmd->alias.size(); ++i) {
        std::string_view word = cmd->alias[i];
        // Empty words and words without a leading '$' are copied unchanged.
        if (word.empty() || word[0] != '$') {
            if (!push(word))
                goto overflow;
            continue;
        }
        // A "$$" escape drops one '$': "$$5" yields "$5".
        if (word.size() > 1 && word[1] == '$') {
            if (!push(word.substr(1)))
                goto overflow;
            continue;
        }
        // A bare "$", or a '$' followed by anything but a digit or '$', is rejected along with the
        // whole alias.
        if (word.size() < 2 || word[1] < '0' || word[1] > '9') {
            log_module(MAIN_LOG, LOG_ERROR, "Alias expansion: I do not know how to handle %s (%s.%s arg %u).",
                       std::string(word).c_str(), bot_nick, cmd->name.c_str(), i);
            return -1;
        }
        std::size_t pos = 1;
        unsigned long lbound = 0, ubound;
        while (pos < word.size() && word[pos] >= '0' && word[pos] <= '9') {
            // Digits stop being added once the value reaches 100000, so a long digit run cannot
            // overflow the value.
            if (lbound < 100000)
                lbound = lbound * 10 + unsigned(word[pos] - '0');
            ++pos;
        }
        if (pos == word.size()) {
            ubound = lbound;
        } else if (word[pos] == '-') {
            ++pos;
            if (pos == word.size()) {
                // An open range "$N-" runs to the last word. With argc 0, nothing is pushed,
                // because the check below skips the token.
                ubound = argc ? argc - 1 : 0;
            } else {
                ubound = 0;
                std::size_t start = pos;
                while (pos < word.size() && word[pos] >= '0' && word[pos] <= '9') {
                    if (ubound < 100000)
                        ubound = ubound * 10 + unsigned(word[pos] - '0');
                    ++pos;
                }
                // Anything left after the upper bound, or no digits at all after '-', is a parse
                // error.
                if (pos != word.size() || pos == start) {
                    log_module(MAIN_LOG, LOG_ERROR, "Alias expansion parse error in %s (near %s; %s.%s arg %u).",
                               std::string(word).c_str(), std::string(word.substr(start)).c_str(), bot_nick,
                               cmd->name.c_str(), i);
                    return -1;
                }
            }
        } else {
            log_module(MAIN_LOG, LOG_ERROR, "Alias expansion parse error in %s (near %s; %s.%s arg %u).",
                       std::string(word).c_str(), std::string(word.substr(pos)).c_str(), bot_nick,
                       cmd->name.c_str(), i);
            return -1;
        }
        // An index past the last word yields nothing rather than an error. With argc 2, "$3"
        // expands to no words.
        if (argc == 0 || lbound >= argc)
            continue;
        // The upper bound is clamped to the last word. A reversed range such as "$3-1" pushes
        // nothing.
        if (ubound >= argc)
            ubound = argc - 1;
        // Worked example: alias {"set", "$1", "mode", "$2-"} with argv {"cmd", "#c", "+i", "+t"}
        // gives "set #c mode +i +t", so the return value is 5.
        for (unsigned long j = lbound; j <= ubound; ++j)
            if (!push(argv[j]))
                goto overflow;
    }
    // An expansion that produces no words is treated as an error.
    if (count == 0)
        return -1;
    return int(count);
overflow:
    log_module(MAIN_LOG, LOG_ERROR, "Alias expansion of %s.%s exceeds %u words.", bot_nick, cmd->name.c_str(), max);
    return -1;
}

// The return is 1 only when the handler reports success. Every refusal or failure returns 0, after
// messaging the user where the step does so.
int modcmd_dispatch(irc_user* user, modcmd_service* service, irc_channel* channel, unsigned argc,
                    std::string_view* argv, bool server_qualified)
{
    irc_user* bot = service->bot;
    if (argc == 0)
        return 0;
    modcmd_dispatch_guard guard;
    // 1. Commands said in a registered channel to the channel service.
    if (channel) {
        const channel_provider& cp = get_channel_provider();
        access_registration r;
        // In a registered channel, a command to the channel service bot must pass the "pubcmd"
        // level check. If the provider has no check_level hook, the negated test is true and the
        // command is always refused.
        if (channel_registration(channel, &r) && cp.service_bot && cp.service_bot() == bot
            && !(cp.check_level && cp.check_level(user, channel, "pubcmd", true, false))) {
            message_user(user, bot, "MCMSG_PUBLIC_DENY", {channel->name});
            return 0;
        }
    }
    // 2. A channel name before the command.
    bool channel_first = channel_name_is_valid(argv[0]);
    // A channel name with no command after it is refused.
    if (channel_first && argc < 2) {
        message_user(user, bot, "MCMSG_MISSING_COMMAND");
        return 0;
    }
    std::string_view command_word = channel_first ? argv[1] : argv[0];
    // 3. Punctuation is ignored.
    unsigned char c0 = command_word.empty() ? 0 : static_cast<unsigned char>(command_word[0]);
    // A command word not starting with an ASCII letter or digit is dropped silently. This includes
    // an empty word and channel chatter such as "!op" or "...".
    if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || (c0 >= '0' && c0 <= '9')))
        return 0;
    // 4. The binding.
    auto* found = service->commands.find(command_word);
    if (!found) {
        // Unknown commands are reported only in private, so channel chatter draws no replies.
        if (!channel)
            message_user(user, bot, "MSG_COMMAND_UNKNOWN", {command_word});
        return 0;
    }
    modcmd_binding* cmd = found->get();
    // From here on, every return is counted as a failure unless counted.ok is set at the end,
    // because count_failure's destructor adds to commands_failed.
    ++service->commands_run;
    struct count_failure {
        modcmd_service* service;
        bool ok = false;
        ~count_failure()
        {
            if (!ok)
                ++service->commands_failed;
        }
    } counted{service};
    // 5. Channel first: the binding must accept it.
    if (channel_first) {
        if (!(cmd->effective_flags & MODCMD_ACCEPT_CHANNEL)) {
            message_user(user, bot, "MCMSG_NO_CHANNEL_BEFORE");
            return 0;
        }
        if (argv[0][0] == '+' && !(cmd->effective_flags & MODCMD_ACCEPT_PCHANNEL)) {
            message_user(user, bot, "MCMSG_NO_PLUS_CHANNEL");
            return 0;
        }
        // Swapping turns "#c op nick" into "op #c nick". Step 6 then takes "#c" as the channel
        // argument.
        std::swap(argv[0], argv[1]);
    }
    // 6. A channel argument.
    irc_channel* said_in = channel;
    take_channel_argument(cmd, argc, argv, channel);
    // 7. Aliases.
    word_array expanded;
    if (!cmd->alias.empty()) {
        int n = modcmd_expand_alias(cmd, argc, argv, expanded.data, MODCMD_MAX_ARGS);
        if (n < 0) {
            message_user(user, bot, "MCMSG_ALIAS_ERROR", {cmd->name});
            return 0;
        }
        argc = unsigned(n);
        expanded.clear_after(argc);
        // From here, argv points into expanded, which stays in scope through the handler and the
        // audit.
        argv = expanded.data;
        if (argc >= 2)
            take_channel_argument(cmd, argc, argv, channel);
    }
    // 8. Toys act only where they are said.
    if ((cmd->effective_flags & MODCMD_TOY) && channel != said_in)
        channel = nullptr;
    // 9, 10.
    if (argc < cmd->command->min_argc) {
        message_user(user, bot, "MSG_MISSING_PARAMS", {cmd->name});
        return 0;
    }
    if (!cmd->command->func) {
        message_user(user, bot, "MCMSG_INTERNAL_COMMAND", {cmd->name});
        return 0;
    }
    // 11. Access.
    unsigned access = modcmd_check_access(user, bot, cmd, channel,
                                          CHECK_NOTIFY | (server_qualified ? unsigned(CHECK_QUALIFIED) : 0u));
    // Zero means refused. CHECK_NOTIFY has already told the user why.
    if (!access)
        return 0;
    // 12.
    cmd->uses++;
    // A toy in a channel whose toys are not public runs with no channel, so it acts privately.
    if (access & ACCESS_TOY_PRIVATE)
        channel = nullptr;
    // The name is copied before the handler runs and is cut to 200 characters for the audit entry.
    std::string channel_name = channel ? channel->name.substr(0, 200) : std::string();
    // 13.
    if (!cmd->command->func(user, channel, argc, argv, cmd))
        return 0;
    // 14. The handler has masked whatever must not be logged.
    if (!(cmd->effective_flags & MODCMD_NO_LOG))
        audit_use(cmd, user, bot, channel_name, access, argc, argv);
    counted.ok = true;
    return 1;
}

// ---------------------------------------------------------------------------
// Access checks

unsigned modcmd_check_access(irc_user* user, irc_user* bot, modcmd_binding* cmd, irc_channel* channel,
                             unsigned options)
{
    const bool notify = options & CHECK_NOTIFY;
    const std::uint32_t flags = cmd->effective_flags;
    // The result is 0 for a refusal. Otherwise it is ACCESS_OK plus any of ACCESS_STAFF,
    // ACCESS_OVERRIDE and ACCESS_TOY_PRIVATE. The checks run in a fixed order, and the first
    // failing one decides the message.
    unsigned result = ACCESS_OK;
    access_account acct;
    const bool authed = user_account(user, &acct);
    unsigned entry_access = 0;
    bool have_entry = false;

    // Without CHECK_NOTIFY, refusals are silent and only return 0.
    auto refuse = [&](std::string_view key, msg_args args = {}) -> unsigned {
        if (notify)
            message_user(user, bot, key, args);
        return 0;
    };

    // 1.
    if (flags & MODCMD_DISABLED)
        return refuse("MSG_COMMAND_DISABLED", {cmd->name});
    // 2.
    if ((flags & MODCMD_REQUIRE_QUALIFIED) && !(options & CHECK_QUALIFIED))
        return refuse("MCMSG_MUST_QUALIFY", {bot->nick(), cmd->name, bot->nick()});
    // 3.
    if (flags & MODCMD_REQUIRE_AUTHED) {
        if (!authed)
            return refuse("MSG_AUTHENTICATE");
        if (acct.flags & ACCOUNT_FLAG_SUSPENDED)
            return refuse("MCMSG_ACCOUNT_SUSPENDED");
    }
    // 4. Channel requirements (skipped when silent without a channel).
    if (channel || notify) {
        const channel_provider& cp = get_channel_provider();
        if ((flags & MODCMD_REQUIRE_CHANNEL) && !channel)
            return refuse("MSG_INVALID_CHANNEL");
        access_registration reg;
        bool registered = channel && channel_registration(channel, &reg);
        if (flags & MODCMD_REQUIRE_REGCHAN) {
            if (!registered)
                return refuse("MCMSG_CHAN_NOT_REGISTERED", {channel->name});
            // A suspended channel refuses, unless the binding ignores suspension or the user is
            // helping. For a helping user the check passes with ACCESS_STAFF, except under
            // MODCMD_NEVER_CSUSPEND.
            if (reg.suspended && !(flags & MODCMD_IGNORE_CSUSPEND)) {
                if (authed && (acct.flags & ACCOUNT_FLAG_HELPING) && !(flags & MODCMD_NEVER_CSUSPEND))
                    result |= ACCESS_STAFF;
                else
                    return refuse("MCMSG_CHAN_SUSPENDED", {channel->name, reg.suspend_reason});
            }
        }
        if (flags & MODCMD_REQUIRE_CHANUSER) {
            // Without a find_access hook the user has no entry, so the command is refused.
            entry_access = cp.find_access ? cp.find_access(user, channel, true) : 0;
            have_entry = entry_access > 0;
            if (!have_entry)
                return refuse("MCMSG_NO_CHANNEL_ACCESS", {channel->name});
            if (entry_access < cmd->min_channel_access)
                return refuse("MCMSG_LOW_CHANNEL_ACCESS", {channel->name});
        } else if ((flags & MODCMD_REQUIRE_JOINABLE) && channel) {
            // A channel is joinable if any one of these holds: the user has access in the
            // registered channel, the channel has none of the secret, invite-only or key modes,
            // the user has the service mode, or the user is already a member.
            bool ok = (registered && cp.find_access && cp.find_access(user, channel, true) > 0)
                || !(channel->modes & (MODE_SECRET | MODE_INVITEONLY | MODE_KEY))
                || (user->modes & UMODE_SERVICE) || find_member(channel, user);
            if (!ok)
                return refuse("MCMSG_REQUIRES_JOINABLE", {channel->name});
        }
        if ((flags & MODCMD_TOY) && channel) {
            // An unregistered channel counts as 'n'. 'd' refuses, 'p' lets toys act publicly, and
            // any other value sets ACCESS_TOY_PRIVATE.
            char toys = registered ? reg.toys : 'n';
            if (toys == 'd')
                return refuse("MCMSG_TOYS_DISABLED", {channel->name});
            if (toys != 'p')
                result |= ACCESS_TOY_PRIVATE;
        }
    }
    // 5. Staff.
    if (flags & MODCMD_REQUIRE_STAFF) {
        // Any one matching staff sub-flag is enough. REQUIRE_STAFF with no sub-flag set always
        // refuses.
        bool ok = ((flags & MODCMD_REQUIRE_STAFF_OPER) && is_oper(user))
            || ((flags & MODCMD_REQUIRE_STAFF_NETHELPER) && authed && (acct.flags & ACCOUNT_FLAG_NETWORK_HELPER))
            || ((flags & MODCMD_REQUIRE_STAFF_SHELPER) && authed && (acct.flags & ACCOUNT_FLAG_SUPPORT_HELPER));
        if (!ok)
            return refuse("MSG_COMMAND_PRIVILEGED", {cmd->name});
        result |= ACCESS_STAFF;
    }
    // 6. Helping.
    if (flags & MODCMD_REQUIRE_HELPING) {
        if (!authed || !(acct.flags & ACCOUNT_FLAG_HELPING))
            return refuse("MCMSG_MUST_BE_HELPING");
        result |= ACCESS_STAFF;
    }
    // 7. Operator level.
    if (cmd->min_opserv_level) {
        // Passing !notify keeps the oper check quiet in silent mode. Its refusal returns 0 with no
        // message here.
        if (!oper_has_access(user, bot, cmd->min_opserv_level, !notify))
            return 0;
        result |= ACCESS_STAFF;
    }
    // 8. Account flags.
    if (cmd->req_account_flags || cmd->deny_account_flags) {
        if (!authed)
            return refuse("MSG_AUTHENTICATE");
        // Every required flag must be present and no denied flag may be. For example, required 0x3
        // against account flags 0x1 refuses.
        if ((acct.flags & cmd->req_account_flags) != cmd->req_account_flags || (acct.flags & cmd->deny_account_flags))
            return refuse("MSG_COMMAND_PRIVILEGED", {cmd->name});
    }
    // 9. Override detection.
    if (notify && (flags & MODCMD_REQUIRE_CHANUSER) && have_entry && entry_access > UL_OWNER) {
        const channel_provider& cp = get_channel_provider();
        unsigned real = cp.find_access ? cp.find_access(user, channel, false) : 0;
        if (!(flags & (MODCMD_REQUIRE_STAFF | MODCMD_REQUIRE_HELPING)) && (real == 0 || real < cmd->min_channel_access))
            result |= ACCESS_OVERRIDE;
    }
    return result;
}
