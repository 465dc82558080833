// Registration side of the command framework: flag tables, modules,
// commands, services, bindings, options, references, templates, default
// bindings, the "modcmd" database and the code-module passes.
#include "framework/modcmd.h"

#include <algorithm>
#include <cstring>

#include "core/config.h"
#include "core/logging.h"
#include "framework/access.h"
#include "framework/helpfile.h"
#include "framework/messages.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "core/saxdb.h"

namespace {

// Flag names in bit order.
constexpr modcmd_flag_name flag_table[] = {
    {"disabled", MODCMD_DISABLED},
    {"nolog", MODCMD_NO_LOG},
    {"keepbound", MODCMD_KEEP_BOUND},
    {"acceptchan", MODCMD_ACCEPT_CHANNEL},
    {"acceptpluschan", MODCMD_ACCEPT_PCHANNEL},
    {"loghostmask", MODCMD_LOG_HOSTMASK},
    {"ignore_csuspend", MODCMD_IGNORE_CSUSPEND},
    {"never_csuspend", MODCMD_NEVER_CSUSPEND},
    {"authed", MODCMD_REQUIRE_AUTHED},
    {"channel", MODCMD_REQUIRE_CHANNEL},
    {"regchan", MODCMD_REQUIRE_REGCHAN},
    {"chanuser", MODCMD_REQUIRE_CHANUSER},
    {"joinable", MODCMD_REQUIRE_JOINABLE},
    {"qualified", MODCMD_REQUIRE_QUALIFIED},
    {"oper", MODCMD_REQUIRE_STAFF_OPER},
    {"networkhelper", MODCMD_REQUIRE_STAFF_NETHELPER},
    {"supporthelper", MODCMD_REQUIRE_STAFF_SHELPER},
    {"helping", MODCMD_REQUIRE_HELPING},
    {"toy", MODCMD_TOY},
};

// The same names sorted for bisection.
struct sorted_flags {
    // Copy of flag_table sorted case-insensitively with fold_compare, so modcmd_lookup_flag can
    // bisect it while flag_table itself stays in bit order for modcmd_flags_text.
    std::vector<modcmd_flag_name> names;
    sorted_flags() : names(std::begin(flag_table), std::end(flag_table))
    {
        std::sort(names.begin(), names.end(),
                  [](const modcmd_flag_name& a, const modcmd_flag_name& b) { return fold_compare(a.name, b.name) < 0; });
    }
};
// The function-local static is built on the first call, so the copy and sort happen once, and only
// when a flag name is first looked up.
const sorted_flags& sorted_flag_table()
{
    static const sorted_flags table;
    return table;
}

// Longest service or module part of a command reference.
constexpr std::size_t MAX_REFERENCE_PART = 511;

// A binding whose template reference waits for resolve_templates at the end of start-up.
// forget_templates_of drops entries for a binding that goes away, so the raw pointer is not used
// after its binding is freed.
struct queued_template {
    modcmd_binding* binding;
    std::string reference;
};

// Framework state shared by every function below. The modules and services dictionaries own their
// records; each service's commands dictionary owns its bindings, and each command owns its
// defaults binding.
struct registry {
    dict<std::unique_ptr<modcmd_module>> modules;
    dict<std::unique_ptr<modcmd_service>> services;
    std::vector<modcmd_unbind_func> unbind_hooks;
    std::vector<queued_template> templates;
    // Set by modcmd_db_read when it succeeds; modcmd_finish_startup falls back to aliases.db only
    // while this is false.
    bool database_read = false;
    bool triggers_live = false;   // set once start-up registered the triggers
    std::vector<modcmd_code_module> code_modules;
    // Records removed while a command runs (a command may remove its own
    // binding or bot); freed when the outermost dispatch returns.
    unsigned dispatch_depth = 0;
    // Filled by modcmd_unbind and modcmd_remove_service only while dispatch_depth is above zero;
    // emptied by the dispatch guard's destructor when the depth drops back to zero.
    std::vector<std::unique_ptr<modcmd_binding>> retired_bindings;
    std::vector<std::unique_ptr<modcmd_service>> retired_services;
};

// At namespace scope (constant-initialised) rather than a function-local
// static: it must outlive the exit routines, which run from an atexit
// handler registered after start-up began and write the database.
registry the_registry;

registry& reg() { return the_registry; }

// Erase-remove of every queued template entry that points at the binding; called from
// drop_binding_links whenever a binding is unlinked.
void forget_templates_of(const modcmd_binding* binding)
{
    auto& t = reg().templates;
    t.erase(std::remove_if(t.begin(), t.end(), [binding](const queued_template& q) { return q.binding == binding; }),
            t.end());
}

} // namespace


// ---------------------------------------------------------------------------
// Flag tables

std::span<const modcmd_flag_name> modcmd_flag_names() { return flag_table; }

// Bisects the sorted copy and returns the matching flag bit, or 0 when no name matches; set_flags
// treats 0 as an unknown name. The word is cut to the candidate name's length before the
// case-folded comparison, so "Authed" finds MODCMD_REQUIRE_AUTHED.
std::uint32_t modcmd_lookup_flag(std::string_view word)
{
    const auto& names = sorted_flag_table().names;
    std::size_t lo = 0, hi = names.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        std::string_view name = names[mid].name;
        int cmp = fold_compare(word.substr(0, name.size()), name);
        if (cmp == 0)
            return names[mid].flag;
        if (cmp < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return 0;
}

// Walks flag_table in bit order and joins each set flag as "+name" with commas, e.g.
// MODCMD_DISABLED|MODCMD_TOY gives "+disabled,+toy" and 0 gives an empty string. The output is in
// the form set_flags reads back, which is how modcmd_db_write stores flags.
std::string modcmd_flags_text(std::uint32_t flags)
{
    std::string out;
    for (const auto& f : flag_table) {
        if (!(flags & f.flag))
            continue;
        if (!out.empty())
            out += ',';
        out += '+';
        out += f.name;
    }
    return out;
}

// The bit index is the letter's position in ACCOUNT_FLAG_LETTERS, so the third letter maps to 1 <<
// 2 = 4; a letter not in the string maps to 0.
std::uint64_t account_flag_bit(char letter)
{
    std::size_t pos = ACCOUNT_FLAG_LETTERS.find(letter);
    return pos == std::string_view::npos ? 0 : std::uint64_t(1) << pos;
}

// Inverse of account_flag_bit: emits the letter for each set bit in position order; bits past the
// end of the letter string are dropped.
std::string account_flag_letters(std::uint64_t flags)
{
    std::string out;
    for (std::size_t i = 0; i < ACCOUNT_FLAG_LETTERS.size(); ++i)
        if (flags & (std::uint64_t(1) << i))
            out += ACCOUNT_FLAG_LETTERS[i];
    return out;
}

// Reads letters in "+" (require) or "-" (prohibit) mode, starting in "+" mode. Each known letter
// sets its bit in one mask and clears it from the other, so the last mention wins; unknown
// characters are skipped and bits not named keep their previous state.
void account_flags_parse(std::string_view text, std::uint64_t* require, std::uint64_t* prohibit)
{
    bool add = true;
    for (char c : text) {
        if (c == '+') {
            add = true;
        } else if (c == '-') {
            add = false;
        } else if (std::uint64_t bit = account_flag_bit(c)) {
            if (add) {
                *require |= bit;
                *prohibit &= ~bit;
            } else {
                *prohibit |= bit;
                *require &= ~bit;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Access rules

void modcmd_compute_effective(modcmd_binding* b)
{
    // Builds effective_flags from the binding's own flags plus its command's. The checks run top
    // to bottom so each sees bits added above: a nonzero min_channel_access adds CHANUSER, which
    // then adds REGCHAN, which adds CHANNEL; any staff or helping bit adds AUTHED.
    std::uint32_t f = b->flags;
    if (b->command)
        f |= b->command->flags;
    if (b->min_opserv_level)
        f |= MODCMD_REQUIRE_STAFF_OPER;
    if (b->min_channel_access)
        f |= MODCMD_REQUIRE_CHANUSER;
    if (f & MODCMD_REQUIRE_CHANUSER)
        f |= MODCMD_REQUIRE_REGCHAN;
    if (f & MODCMD_REQUIRE_REGCHAN)
        f |= MODCMD_REQUIRE_CHANNEL;
    if (f & (MODCMD_REQUIRE_STAFF | MODCMD_REQUIRE_HELPING))
        f |= MODCMD_REQUIRE_AUTHED;
    b->effective_flags = f;
}

// Combines two rule sets without ever loosening the target: flag masks are ORed and both levels
// take the larger value. Example: target oper level 100 merged with source 200 ends at 200.
// effective_flags is recomputed because the stored flags changed.
void modcmd_merge_access(modcmd_binding* target, const modcmd_binding* source)
{
    target->flags |= source->flags;
    target->req_account_flags |= source->req_account_flags;
    target->deny_account_flags |= source->deny_account_flags;
    target->min_opserv_level = std::max(target->min_opserv_level, source->min_opserv_level);
    target->min_channel_access = std::max(target->min_channel_access, source->min_channel_access);
    modcmd_compute_effective(target);
}

// ---------------------------------------------------------------------------
// Options

namespace {

// Reports an option failure to the user, or logs it.
struct option_error {
    // The binding being changed; user is null when the option comes from configuration,
    // registration or the database, and errors are then logged instead of messaged.
    modcmd_binding* binding;
    irc_user* user;
    irc_user* bot;
};

// Parses a comma-separated list of "+name" or "-name" items into set and clear masks and applies
// them only after every item parsed, so one bad item leaves the binding untouched. Empty items, as
// in "+toy,,-nolog" or an empty value, are skipped; "+toy,-toy" ends with toy cleared.
bool set_flags(const option_error& e, std::string_view value)
{
    std::uint32_t set = 0, clear = 0;
    std::size_t pos = 0;
    // Running up to size inclusive, with pos pushed to size + 1 after the last item, makes the
    // text after the final comma be read once and then ends the loop.
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        std::string_view item = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        pos = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        bool add;
        if (item[0] == '+')
            add = true;
        else if (item[0] == '-')
            add = false;
        else {
            if (e.user)
                message_user(e.user, e.bot, "MCMSG_BARE_FLAG", {int(item.size()), item});
            else
                log_module(MAIN_LOG, LOG_ERROR, "Flag %.*s must be preceded by a + or - (for command %s).",
                           int(item.size()), item.data(), e.binding->name.c_str());
            return false;
        }
        std::string_view name = item.substr(1);
        std::uint32_t flag = modcmd_lookup_flag(name);
        if (!flag) {
            if (e.user)
                message_user(e.user, e.bot, "MCMSG_UNKNOWN_FLAG", {int(name.size()), name});
            else
                log_module(MAIN_LOG, LOG_ERROR, "Unknown module flag %.*s (for command %s).", int(name.size()),
                           name.data(), e.binding->name.c_str());
            return false;
        }
        if (add) {
            set |= flag;
            clear &= ~flag;
        } else {
            clear |= flag;
            set &= ~flag;
        }
    }
    // Flags not named in the value keep their current state.
    e.binding->flags = (e.binding->flags | set) & ~clear;
    return true;
}

// "none" or "0" removes the channel-access requirement; otherwise the name is converted by
// access_level_from_name with UL_OWNER passed in, and a result of zero or less is reported as
// invalid.
bool set_channel_access(const option_error& e, std::string_view value)
{
    std::string v(value);
    if (fold_equal(value, "none") || value == "0") {
        e.binding->min_channel_access = 0;
        return true;
    }
    int level = access_level_from_name(value, UL_OWNER);
    if (level > 0) {
        e.binding->min_channel_access = unsigned(level);
        return true;
    }
    if (e.user)
        message_user(e.user, e.bot, "MCMSG_BAD_CHANSERV_LEVEL", {v.c_str()});
    else
        log_module(MAIN_LOG, LOG_ERROR, "Invalid ChanServ access level %s (for command %s).", v.c_str(),
                   e.binding->name.c_str());
    return false;
}

// Accepts a value that starts with a digit, reads its leading digits and ignores the rest, so
// "101abc" gives 101. The loop stops as soon as the number passes 1000, so "99999999999" stops at
// 9999 and is rejected instead of overflowing.
bool set_oper_level(const option_error& e, std::string_view value)
{
    std::string v(value);
    unsigned long level = 0;
    bool ok = !value.empty() && value[0] >= '0' && value[0] <= '9';
    if (ok) {
        // Leading digits only, as a number; saturate long input.
        for (char c : value) {
            if (c < '0' || c > '9')
                break;
            level = level * 10 + unsigned(c - '0');
            if (level > 1000)
                break;
        }
        ok = level <= 1000;
    }
    if (!ok) {
        if (e.user)
            message_user(e.user, e.bot, "MCMSG_BAD_RUVUZO_LEVEL", {v.c_str()});
        else
            log_module(MAIN_LOG, LOG_ERROR, "Invalid RuVuzo access level %s (for command %s).", v.c_str(),
                       e.binding->name.c_str());
        return false;
    }
    // Only a user-driven change is checked: the user must be authed, already meet the binding's
    // current oper level, and hold at least the new level. Calls with no user (configuration,
    // database, default bindings) set the level unchecked.
    if (e.user) {
        access_account acct;
        unsigned have = user_account(e.user, &acct) ? acct.opserv_level : 0;
        bool authed = user_account(e.user, &acct);
        if (!authed || have < e.binding->min_opserv_level) {
            message_user(e.user, e.bot, "MCMSG_LEVEL_TOO_LOW", {e.binding->name.c_str()});
            return false;
        }
        if (have < level) {
            message_user(e.user, e.bot, "MCMSG_LEVEL_TOO_HIGH", {v.c_str()});
            return false;
        }
    }
    e.binding->min_opserv_level = unsigned(level);
    return true;
}

} // namespace

// Option names are matched case-insensitively, with several spellings for each of the two levels.
// Every branch except account_flags can fail and report it; none of them recomputes
// effective_flags, so callers do that afterwards.
bool modcmd_set_option(modcmd_binding* binding, irc_user* user, irc_user* bot, std::string_view name,
                       std::string_view value)
{
    option_error e{binding, user, bot};
    if (fold_equal(name, "flags"))
        return set_flags(e, value);
    if (fold_equal(name, "channel_level") || fold_equal(name, "channel_access") || fold_equal(name, "access"))
        return set_channel_access(e, value);
    if (fold_equal(name, "oper_level") || fold_equal(name, "oper_access") || fold_equal(name, "level"))
        return set_oper_level(e, value);
    // Merges into the existing masks rather than replacing them; modcmd_db_read zeroes both masks
    // first when it wants the stored value alone.
    if (fold_equal(name, "account_flags")) {
        account_flags_parse(value, &binding->req_account_flags, &binding->deny_account_flags);
        return true;
    }
    std::string n(name);
    if (user)
        message_user(user, bot, "MCMSG_BAD_OPTION", {n.c_str()});
    else
        log_module(MAIN_LOG, LOG_ERROR, "Unknown option %s (for command %s).", n.c_str(), binding->name.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Modules and commands

dict<std::unique_ptr<modcmd_module>>& modcmd_modules() { return reg().modules; }
dict<std::unique_ptr<modcmd_service>>& modcmd_services() { return reg().services; }

modcmd_module* modcmd_find_module(std::string_view name)
{
    auto* m = reg().modules.find(name);
    return m ? m->get() : nullptr;
}

modcmd_service* modcmd_find_service(std::string_view nick)
{
    auto* s = reg().services.find(nick);
    return s ? s->get() : nullptr;
}

// Registers a module by name and returns a pointer owned by the modules dictionary. A help file is
// opened only when a help-file name is given, using the same expansion function the module keeps
// for "${module:...}" lookups.
modcmd_module* modcmd_add_module(std::string_view name, log_type* clog, std::string_view helpfile_name,
                                 modcmd_expand_func expand)
{
    auto m = std::make_unique<modcmd_module>();
    m->name = std::string(name);
    m->clog = clog;
    m->helpfile_name = std::string(helpfile_name);
    m->expand = expand;
    if (!m->helpfile_name.empty())
        m->help = open_help_file(m->helpfile_name, expand);
    modcmd_module* raw = m.get();
    std::string key = raw->name;
    reg().modules.insert(std::move(key), std::move(m));
    return raw;
}

// Creates the command together with its defaults binding, which has no service and is the base
// copied into every binding of the command. Channel-requiring commands accept a channel argument
// by default and staff commands require authentication.
modcmd_command* modcmd_add_command(modcmd_module* module, std::string_view name, modcmd_func func,
                                   unsigned min_argc, std::uint32_t flags,
                                   std::initializer_list<modcmd_option> options)
{
    auto c = std::make_unique<modcmd_command>();
    c->name = std::string(name);
    c->parent = module;
    c->func = func;
    c->min_argc = min_argc;
    c->flags = flags;
    c->defaults = std::make_unique<modcmd_binding>();
    c->defaults->name = c->name;
    c->defaults->command = c.get();
    modcmd_command* cmd = c.get();
    std::string key = cmd->name;
    module->commands.insert(std::move(key), std::move(c));

    modcmd_binding* def = cmd->defaults.get();
    if (flags & (MODCMD_REQUIRE_CHANNEL | MODCMD_REQUIRE_REGCHAN | MODCMD_REQUIRE_CHANUSER | MODCMD_REQUIRE_JOINABLE))
        def->flags |= MODCMD_ACCEPT_CHANNEL;
    if (flags & MODCMD_REQUIRE_STAFF)
        def->flags |= MODCMD_REQUIRE_AUTHED;
    // Options apply in order, up to the end of the list or the first entry with a null name. A
    // template merges right away from whatever it resolves to now, relative to the defaults
    // binding, and is also queued so resolve_templates merges it again once every binding exists.
    for (const auto& opt : options) {
        if (!opt.name)
            break;
        std::string_view value = opt.value ? opt.value : "";
        if (fold_equal(opt.name, "template")) {
            if (const modcmd_binding* t = modcmd_resolve(def, value))
                modcmd_merge_access(def, t);
            else
                log_module(MAIN_LOG, LOG_ERROR, "Unable to resolve template name %s for %s.%s.", opt.value,
                           module->name.c_str(), cmd->name.c_str());
            reg().templates.push_back({def, std::string(value)});
        } else {
            // No user is passed, so a bad option is logged against the command's name rather than
            // messaged.
            modcmd_set_option(def, nullptr, nullptr, opt.name, value);
        }
    }
    // Needed because neither the default flags above nor modcmd_set_option updates
    // effective_flags.
    modcmd_compute_effective(def);
    return cmd;
}

// ---------------------------------------------------------------------------
// References

modcmd_binding* modcmd_resolve(const modcmd_binding* relative, std::string_view reference)
{
    // The reference is split at the first dot only. "Service.name" looks up a binding in that
    // service; "*module.name" returns that command's defaults binding, e.g. "*chanserv.adduser" is
    // module "chanserv", command "adduser". A name without a dot is looked up next to the relative
    // binding.
    std::size_t dot = reference.find('.');
    if (dot != std::string_view::npos) {
        std::string_view part = reference.substr(0, dot);
        std::string_view name = reference.substr(dot + 1);
        if (part.size() > MAX_REFERENCE_PART) {
            log_module(MAIN_LOG, LOG_ERROR, "Command reference %.40s... names a service or module longer than %zu characters.",
                       std::string(part.substr(0, 40)).c_str(), MAX_REFERENCE_PART);
            return nullptr;
        }
        if (!part.empty() && part[0] == '*') {
            modcmd_module* m = modcmd_find_module(part.substr(1));
            if (!m)
                return nullptr;
            auto* c = m->commands.find(name);
            return c ? (*c)->defaults.get() : nullptr;
        }
        modcmd_service* s = modcmd_find_service(part);
        if (!s)
            return nullptr;
        auto* b = s->commands.find(name);
        return b ? b->get() : nullptr;
    }
    // A bare name means a sibling binding in the same service when the relative binding has one;
    // otherwise a sibling command of the same module, as for a defaults binding.
    if (relative->service) {
        auto* b = relative->service->commands.find(reference);
        return b ? b->get() : nullptr;
    }
    if (relative->command) {
        auto* c = relative->command->parent->commands.find(reference);
        return c ? (*c)->defaults.get() : nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Services and bindings

namespace {

// Keyed by the bot's current nick. If a service with that nick exists it is returned as is and the
// bot argument is ignored; a new service also registers the private-message handler for its bot.
modcmd_service* add_service(irc_user* bot)
{
    std::string_view nick = bot->nick();
    if (modcmd_service* s = modcmd_find_service(nick))
        return s;
    auto s = std::make_unique<modcmd_service>();
    s->bot = bot;
    modcmd_service* raw = s.get();
    reg().services.insert(std::string(nick), std::move(s));
    register_bot_handler(bot, modcmd_privmsg);
    return raw;
}

} // namespace

// Code outside the framework that adds a service keeps the bot for its
// own use; the framework's own bots (configuration, database, "service
// add") go through add_service.
modcmd_service* modcmd_add_service(irc_user* bot)
{
    modcmd_service* s = add_service(bot);
    s->held = true;
    return s;
}

modcmd_service* modcmd_add_own_service(irc_user* bot) { return add_service(bot); }

namespace {

// Unlinks a binding from framework bookkeeping before it is freed: its queued templates go, and
// its command's bind_count drops, never below zero.
void drop_binding_links(modcmd_binding* b)
{
    forget_templates_of(b);
    if (b->command && b->command->bind_count)
        b->command->bind_count--;
}

// Inserts a binding under the given name and bumps the command's bind_count. The command's module
// is appended to service->modules once, which feeds the helpfiles section of the database. Access
// rules are not merged here; every caller does that itself.
modcmd_binding* new_binding(modcmd_service* service, modcmd_command* command, std::string_view name)
{
    auto b = std::make_unique<modcmd_binding>();
    b->name = std::string(name);
    b->service = service;
    b->command = command;
    command->bind_count++;
    modcmd_binding* raw = b.get();
    service->commands.insert(std::string(name), std::move(b));
    if (std::find(service->modules.begin(), service->modules.end(), command->parent) == service->modules.end())
        service->modules.push_back(command->parent);
    return raw;
}

} // namespace

// Order matters: unbind hooks see every binding still intact, then bindings are unlinked, triggers
// unregistered and the record taken out of the dictionary. During a dispatch the record moves to
// retired_services so the running command's pointers stay valid; otherwise it and its bindings are
// destroyed when taken leaves scope.
void modcmd_remove_service(modcmd_service* service)
{
    // The nick is copied because the record owning the bot is taken and may be destroyed while the
    // key is still needed.
    std::string nick(service->bot->nick());
    // Whoever keeps a binding hears of its removal, as with unbind.
    for (auto& n : service->commands)
        for (auto fn : reg().unbind_hooks)
            fn(n.data.get());
    for (auto& n : service->commands)
        drop_binding_links(n.data.get());
    unregister_triggers(service->bot);
    auto taken = reg().services.take(nick);
    if (taken && reg().dispatch_depth)
        reg().retired_services.push_back(std::move(taken->second));
}

// Binding the same command again under the same name returns the existing binding, so repeated
// default bindings are harmless. A name already held by a different command is logged and gives
// null. A new binding starts from the command's defaults.
modcmd_binding* modcmd_bind(modcmd_service* service, modcmd_command* command, std::string_view name)
{
    if (auto* existing = service->commands.find(name)) {
        modcmd_binding* b = existing->get();
        if (b->command == command)
            return b;
        std::string n(name);
        log_module(MAIN_LOG, LOG_ERROR,
                   "Tried to bind command %s.%s into service %s as %s, but already bound (as %s.%s).",
                   command->parent->name.c_str(), command->name.c_str(), std::string(service->bot->nick()).c_str(),
                   n.c_str(), b->command->parent->name.c_str(), b->command->name.c_str());
        return nullptr;
    }
    modcmd_binding* b = new_binding(service, command, name);
    modcmd_merge_access(b, command->defaults.get());
    return b;
}

// words[0] is resolved against a blank binding inside the service, so a bare name finds one of
// this service's bindings and "*module.name" finds a command's defaults. Too many words or a name
// already in use is logged and gives null.
modcmd_binding* modcmd_bind_alias(modcmd_service* service, std::string_view name,
                                  std::span<const std::string_view> words)
{
    if (words.empty())
        return nullptr;
    modcmd_binding blank;
    blank.service = service;
    modcmd_binding* target = modcmd_resolve(&blank, words[0]);
    if (!target) {
        log_module(MAIN_LOG, LOG_ERROR, "Invalid base command %s for alias %s in service %s",
                   std::string(words[0]).c_str(), std::string(name).c_str(),
                   std::string(service->bot->nick()).c_str());
        return nullptr;
    }
    if (words.size() > MODCMD_MAX_ARGS) {
        log_module(MAIN_LOG, LOG_ERROR, "Alias %s in service %s has more than %u words.", std::string(name).c_str(),
                   std::string(service->bot->nick()).c_str(), MODCMD_MAX_ARGS);
        return nullptr;
    }
    if (service->commands.contains(name)) {
        modcmd_binding* old = service->commands.find(name)->get();
        log_module(MAIN_LOG, LOG_ERROR,
                   "Tried to bind command %s.%s into service %s as %s, but already bound (as %s.%s).",
                   target->command->parent->name.c_str(), target->command->name.c_str(),
                   std::string(service->bot->nick()).c_str(), std::string(name).c_str(),
                   old->command->parent->name.c_str(), old->command->name.c_str());
        return nullptr;
    }
    modcmd_command* command = target->command;
    // Copy the target's rules first: the new binding may be inserted in
    // the same dictionary as the target.
    modcmd_binding rules;
    // The copy goes into a blank local binding, so merging it afterwards cannot see any change
    // that inserting the new binding makes.
    modcmd_merge_access(&rules, target);
    modcmd_binding* b = new_binding(service, command, name);
    // Alias words are kept only when there is more than one; a single word is a plain rename,
    // whereas {"*chanserv.adduser", "$1", "owner"} stores all three words.
    if (words.size() > 1)
        for (auto w : words)
            b->alias.emplace_back(w);
    // Like a plain binding it starts from the command's default rules,
    // then takes the rules of the binding it names.
    modcmd_merge_access(b, command->defaults.get());
    modcmd_merge_access(b, &rules);
    return b;
}

void modcmd_add_unbind_hook(modcmd_unbind_func fn) { reg().unbind_hooks.push_back(fn); }

// A binding with no service, such as a command's defaults, is ignored. Hooks run before anything
// is unlinked. After removal the module is dropped from service->modules once no remaining binding
// uses one of its commands.
void modcmd_unbind(modcmd_binding* binding)
{
    modcmd_service* service = binding->service;
    if (!service)
        return;
    for (auto fn : reg().unbind_hooks)
        fn(binding);
    modcmd_module* module = binding->command->parent;
    drop_binding_links(binding);
    // The name is copied because taking the binding out of the dictionary may destroy it when no
    // dispatch is running.
    std::string name = binding->name;
    auto taken = service->commands.take(name);
    if (taken && reg().dispatch_depth)
        reg().retired_bindings.push_back(std::move(taken->second));
    bool still_used = false;
    for (auto& n : service->commands)
        if (n.data->command->parent == module) {
            still_used = true;
            break;
        }
    if (!still_used)
        service->modules.erase(std::remove(service->modules.begin(), service->modules.end(), module),
                               service->modules.end());
}

// ---------------------------------------------------------------------------
// Bots from the configuration and the database

namespace {

// A missing value is off; only the listed words, compared case-insensitively, count as on, so "2"
// or "y" read as off.
bool switch_on(const std::string* text)
{
    if (!text)
        return false;
    for (const char* word : {"true", "1", "yes", "on", "enabled"})
        if (fold_equal(*text, word))
            return true;
    return false;
}

// Until the finishing pass of start-up registers every trigger, only the
// character is noted; afterwards (a rehash) a change applies at once.
void set_service_trigger(modcmd_service* service, char trigger)
{
    // Before start-up finishes, only the character is stored and modcmd_finish_startup registers
    // it; afterwards the old character is released before the new one is claimed.
    if (reg().triggers_live && service->trigger != trigger) {
        if (service->trigger)
            unregister_trigger(static_cast<unsigned char>(service->trigger), service->bot);
        if (trigger)
            register_trigger(static_cast<unsigned char>(trigger), service->bot, modcmd_channel_trigger);
    }
    service->trigger = trigger;
}

} // namespace

// Unlike set_service_trigger this registers at once whatever the start-up stage, releasing the
// previous character first; a zero trigger just removes the old one.
void modcmd_set_trigger(modcmd_service* service, char trigger)
{
    if (service->trigger)
        unregister_trigger(static_cast<unsigned char>(service->trigger), service->bot);
    if (trigger)
        register_trigger(static_cast<unsigned char>(trigger), service->bot, modcmd_channel_trigger);
    service->trigger = trigger;
}

// Counts nested dispatches so records retired by a running command are freed only when the
// outermost dispatch ends.
modcmd_dispatch_guard::modcmd_dispatch_guard() { ++reg().dispatch_depth; }

modcmd_dispatch_guard::~modcmd_dispatch_guard()
{
    if (--reg().dispatch_depth == 0) {
        reg().retired_bindings.clear();
        reg().retired_services.clear();
    }
}

// Each object entry needs a description and a nick, taken from its "nick" field or, when
// key_is_nick is set, from its key. A new nick creates a bot and service; for an existing service
// only the hostname is updated, and the description is not applied.
void modcmd_read_bots(record_object& section, bool key_is_nick)
{
    for (auto& entry : section) {
        if (entry.data.kind != RECORD_OBJECT || !entry.data.object)
            continue;
        record_object* obj = entry.data.object.get();
        const std::string* nick_text = database_get_string(obj, "nick");
        const std::string* description = database_get_string(obj, "description");
        std::string nick = nick_text ? *nick_text : key_is_nick ? entry.key : std::string();
        if (nick.empty() || !description)
            continue;
        const std::string* hostname = database_get_string(obj, "hostname");
        modcmd_service* service = modcmd_find_service(nick);
        if (!service) {
            // A bot that cannot be created skips the entry without creating a service.
            irc_user* bot = create_service_bot(nick, nullptr, *description, hostname ? std::string_view(*hostname) : std::string_view());
            if (!bot)
                continue;
            service = add_service(bot);
        } else if (hostname) {
            irc_user* bot = service->bot;
            set_user_texts(bot, bot->nick(), bot->ident(), *hostname, bot->description(), bot->fake_host());
        }
        if (const std::string* trigger = database_get_string(obj, "trigger"))
            set_service_trigger(service, trigger->empty() ? 0 : (*trigger)[0]);
        // This only ever turns privileged on; an entry with the switch off leaves a previously
        // privileged service privileged.
        if (switch_on(database_get_string(obj, "privileged")))
            service->privileged = true;
    }
}

namespace {

// Configuration entries are read with key_is_nick false, so each needs its own "nick" field; runs
// on each configuration reload.
void modcmd_conf_read()
{
    if (record_object* services = conf_get_object("services"))
        modcmd_read_bots(*services, false);
}

// The services dictionary is keyed by nick, so a renamed bot's entry is taken out and reinserted
// under the new nick; an entry whose bot is another user goes back under its old key.
void modcmd_nick_change(irc_user* user, std::string_view old_nick, void*)
{
    if (is_local_user(user))
        messages_service_renamed(old_nick, user->nick());
    auto taken = reg().services.take(old_nick);
    if (!taken)
        return;
    if (taken->second->bot != user) {
        // A different user's nick; put the entry back untouched.
        reg().services.insert(std::move(taken->first), std::move(taken->second));
        return;
    }
    reg().services.insert(std::string(user->nick()), std::move(taken->second));
}

expand_func module_expander(std::string_view name)
{
    modcmd_module* m = modcmd_find_module(name);
    return m ? m->expand : nullptr;
}

// Removes a service only when the departing user is local and is the very bot registered under
// that nick, not some other user who holds the same nick.
void modcmd_user_removed(irc_user* user, irc_user*, std::string_view, void*)
{
    if (!is_local_user(user))
        return;
    auto* s = reg().services.find(user->nick());
    if (s && (*s)->bot == user)
        modcmd_remove_service(s->get());
}

} // namespace

// ---------------------------------------------------------------------------
// The "modcmd" database

int modcmd_db_read(record_object* dbp)
{
    // Bots are read first so the services section below can find them by nick. A missing or
    // non-object services section returns 0 before database_read is set, which makes start-up fall
    // back to aliases.db.
    record_object& db = *dbp;
    if (record_object* bots = database_get_object(&db, "bots"))
        modcmd_read_bots(*bots, true);

    record_data* services = db.find("services");
    if (!services) {
        log_module(MAIN_LOG, LOG_ERROR, "Missing section 'services' in modcmd db.");
        return 0;
    }
    if (services->kind == RECORD_OBJECT && services->object) {
        for (auto& sentry : *services->object) {
            const char* nick = sentry.key.c_str();
            if (sentry.data.kind != RECORD_OBJECT || !sentry.data.object) {
                log_module(MAIN_LOG, LOG_ERROR, "Bad type for 'services/%s' in modcmd db (expected object).", nick);
                continue;
            }
            modcmd_service* service = modcmd_find_service(sentry.key);
            if (!service) {
                log_module(MAIN_LOG, LOG_ERROR, "Unknown service '%s' listed in modcmd db.", nick);
                continue;
            }
            for (auto& bentry : *sentry.data.object) {
                const char* bname = bentry.key.c_str();
                if (bentry.data.kind != RECORD_OBJECT || !bentry.data.object) {
                    log_module(MAIN_LOG, LOG_ERROR, "Bad type for 'services/%s/%s' in modcmd db (expected object).",
                               nick, bname);
                    continue;
                }
                record_object* obj = bentry.data.object.get();
                const std::string* cmd_text = database_get_string(obj, "command");
                if (!cmd_text) {
                    log_module(MAIN_LOG, LOG_ERROR, "Missing command for service %s command %s in modcmd.db", nick, bname);
                    continue;
                }
                std::size_t dot = cmd_text->find('.');
                if (dot == std::string::npos) {
                    log_module(MAIN_LOG, LOG_ERROR, "Invalid command %s for service %s command %s in modcmd.db",
                               cmd_text->c_str(), nick, bname);
                    continue;
                }
                std::string module_name = cmd_text->substr(0, dot);
                std::string command_name = cmd_text->substr(dot + 1);
                modcmd_module* module = modcmd_find_module(module_name);
                if (!module) {
                    log_module(MAIN_LOG, LOG_ERROR, "Unknown module %s for service %s command %s in modcmd.db",
                               module_name.c_str(), nick, bname);
                    continue;
                }
                auto* cmdp = module->commands.find(command_name);
                if (!cmdp) {
                    log_module(MAIN_LOG, LOG_ERROR, "Unknown command %s in module %s for service %s command %s",
                               command_name.c_str(), module_name.c_str(), nick, bname);
                    continue;
                }
                modcmd_command* command = cmdp->get();
                // The earlier binding is unlinked and removed before the new one is made, so the
                // name never maps to two bindings.
                if (auto* old = service->commands.find(bentry.key)) {
                    // A second entry for the same name replaces the first.
                    modcmd_binding* ob = old->get();
                    drop_binding_links(ob);
                    service->commands.remove(bentry.key);
                }
                modcmd_binding* b = new_binding(service, command, bentry.key);
                // A templated binding skips the defaults merge here; resolve_templates merges its
                // template's rules at the end of start-up.
                if (const std::string* tmpl = database_get_string(obj, "template"))
                    reg().templates.push_back({b, *tmpl});
                else
                    modcmd_merge_access(b, command->defaults.get());
                // Both stored flag sets are reset before parsing so the saved value replaces the
                // defaults instead of adding to them. A flags value that fails to parse leaves
                // flags at 0, since set_flags changes nothing on failure.
                if (const std::string* s = database_get_string(obj, "account_flags")) {
                    b->req_account_flags = b->deny_account_flags = 0;
                    modcmd_set_option(b, nullptr, nullptr, "account_flags", *s);
                }
                if (const std::string* s = database_get_string(obj, "flags")) {
                    b->flags = 0;
                    modcmd_set_option(b, nullptr, nullptr, "flags", *s);
                }
                // Older key names are accepted when the newer one is absent.
                const std::string* oper = database_get_string(obj, "oper_access");
                if (!oper)
                    oper = database_get_string(obj, "ruvuzo_level");
                // Passed with no user, so only the number's form and range are checked, not
                // anyone's level.
                if (oper)
                    modcmd_set_option(b, nullptr, nullptr, "oper_access", *oper);
                const std::string* chan = database_get_string(obj, "channel_access");
                if (!chan)
                    chan = database_get_string(obj, "chanserv_level");
                if (chan)
                    modcmd_set_option(b, nullptr, nullptr, "channel_access", *chan);
                // A list longer than MODCMD_MAX_ARGS is dropped whole and the binding stays a
                // plain rename.
                if (const string_list* aliased = database_get_list(obj, "aliased")) {
                    if (aliased->size() > MODCMD_MAX_ARGS)
                        log_module(MAIN_LOG, LOG_ERROR,
                                   "Alias of service %s command %s has more than %u words; alias dropped.", nick,
                                   bname, MODCMD_MAX_ARGS);
                    else
                        b->alias = *aliased;
                }
                // Required because modcmd_set_option never updates effective_flags.
                modcmd_compute_effective(b);
            }
        }
    } else {
        log_module(MAIN_LOG, LOG_ERROR, "Missing section 'services' in modcmd db.");
        return 0;
    }

    // Each service listed here gets its module list replaced by the stored names, with duplicates
    // and unknown modules dropped; entries for unknown services are skipped without a log.
    if (record_object* helpfiles = database_get_object(&db, "helpfiles")) {
        for (auto& hentry : *helpfiles) {
            if (hentry.data.kind != RECORD_STRING_LIST) {
                log_module(MAIN_LOG, LOG_ERROR, "Bad type for 'helpfiles/%s' in modcmd db (expected string list).",
                           hentry.key.c_str());
                continue;
            }
            modcmd_service* service = modcmd_find_service(hentry.key);
            if (!service)
                continue;
            service->modules.clear();
            for (const auto& name : hentry.data.list) {
                modcmd_module* m = modcmd_find_module(name);
                if (!m) {
                    log_module(MAIN_LOG, LOG_ERROR, "Unknown module '%s' listed in modcmd 'helpfiles/%s'.",
                               name.c_str(), hentry.key.c_str());
                    continue;
                }
                if (std::find(service->modules.begin(), service->modules.end(), m) == service->modules.end())
                    service->modules.push_back(m);
            }
        }
    }
    reg().database_read = true;
    return 1;
}

// Writes the three sections modcmd_db_read reads. Levels, flags and account flags are written only
// when they differ from the command's defaults, and then as absolute values, which the reader's
// reset-then-parse restores exactly. Always returns 0.
int modcmd_db_write(saxdb_context& ctx)
{
    auto& services = reg().services;
    saxdb_start_record(ctx, "bots", true);
    for (auto& n : services) {
        modcmd_service* s = n.data.get();
        // Bot records are keyed by nick with no "nick" field, matching the reader's key_is_nick
        // mode for the "bots" section.
        saxdb_start_record(ctx, n.key, false);
        if (s->trigger)
            saxdb_write_string(ctx, "trigger", std::string_view(&s->trigger, 1));
        saxdb_write_string(ctx, "description", s->bot->description());
        saxdb_write_string(ctx, "hostname", s->bot->host());
        if (s->privileged)
            saxdb_write_string(ctx, "privileged", "1");
        saxdb_end_record(ctx);
    }
    saxdb_end_record(ctx);

    saxdb_start_record(ctx, "services", true);
    for (auto& n : services) {
        modcmd_service* s = n.data.get();
        saxdb_start_record(ctx, n.key, true);
        for (auto& bn : s->commands) {
            modcmd_binding* b = bn.data.get();
            const modcmd_binding* def = b->command->defaults.get();
            saxdb_start_record(ctx, bn.key, false);
            saxdb_write_string(ctx, "command", b->command->parent->name + "." + b->command->name);
            if (!b->alias.empty())
                saxdb_write_string_list(ctx, "aliased", b->alias);
            if (b->min_opserv_level != def->min_opserv_level)
                saxdb_write_string(ctx, "oper_access", std::to_string(b->min_opserv_level));
            if (b->min_channel_access != def->min_channel_access)
                saxdb_write_string(ctx, "channel_access", std::to_string(b->min_channel_access));
            if (b->flags != def->flags)
                saxdb_write_string(ctx, "flags", modcmd_flags_text(b->flags));
            // Written as "+letters" then "-letters", e.g. "+ab-c", the form account_flags_parse
            // reads; an empty string is written when both masks are zero but the defaults are not.
            if (b->req_account_flags != def->req_account_flags || b->deny_account_flags != def->deny_account_flags) {
                std::string text;
                if (b->req_account_flags)
                    text += "+" + account_flag_letters(b->req_account_flags);
                if (b->deny_account_flags)
                    text += "-" + account_flag_letters(b->deny_account_flags);
                saxdb_write_string(ctx, "account_flags", text);
            }
            saxdb_end_record(ctx);
        }
        saxdb_end_record(ctx);
    }
    saxdb_end_record(ctx);

    saxdb_start_record(ctx, "helpfiles", true);
    for (auto& n : services) {
        // Every service gets an entry, even an empty list, so reading it back clears that
        // service's module list.
        string_list names;
        for (modcmd_module* m : n.data->modules)
            names.push_back(m->name);
        saxdb_write_string_list(ctx, n.key, names);
    }
    saxdb_end_record(ctx);
    return 0;
}

// ---------------------------------------------------------------------------
// Finishing start-up

namespace {

struct default_row {
    const char* service;
    std::initializer_list<const char*> modules;
};

// Binds every command of the module under its own name; a missing module is skipped and name
// clashes are logged by modcmd_bind.
void bind_module_commands(modcmd_service* service, std::string_view module_name)
{
    modcmd_module* m = modcmd_find_module(module_name);
    if (!m)
        return;
    for (auto& n : m->commands)
        modcmd_bind(service, n.data.get(), n.data->name);
}

// The result is discarded; modcmd_bind_alias has already logged any failure.
void alias_or_log(modcmd_service* service, std::string_view name, std::initializer_list<std::string_view> words)
{
    modcmd_bind_alias(service, name, std::span<const std::string_view>(words.begin(), words.size()));
}

// For each row, the service's nick comes from the configuration. A service that already has
// bindings, e.g. from the database, is left alone, so defaults only seed empty services. Every
// seeded service also gets help and version from the "modcmd" module.
void default_bindings()
{
    static const default_row rows[] = {
        {"ChanServ", {"ChanServ"}},
        {"Global", {"Global"}},
        {"NickServ", {"NickServ"}},
        {"RuVuzo", {"RuVuzo", "modcmd", "sendmail", "saxdb", "proxycheck"}},
    };
    for (const auto& row : rows) {
        std::string path = std::string("services/") + row.service + "/nick";
        const std::string* nick = conf_get_string(path);
        if (!nick)
            continue;
        modcmd_service* service = modcmd_find_service(*nick);
        if (!service || !service->commands.empty())
            continue;
        for (const char* m : row.modules)
            bind_module_commands(service, m);
        if (modcmd_module* own = modcmd_find_module("modcmd")) {
            for (const char* name : {"help", "version"})
                if (auto* c = own->commands.find(name))
                    modcmd_bind(service, c->get(), name);
        }
        if (std::string_view(row.service) == "ChanServ") {
            static const char* const levels[] = {"owner", "coowner", "master", "op", "peon"};
            for (const char* level : levels) {
                // For level "op" this makes "addop" run "*chanserv.adduser $1 op" and "delop" run
                // "*chanserv.deluser op $1"; the argument order differs between the two commands.
                alias_or_log(service, std::string("add") + level, {"*chanserv.adduser", "$1", level});
                alias_or_log(service, std::string("del") + level, {"*chanserv.deluser", level, "$1"});
            }
            alias_or_log(service, "command", {"*modcmd.command"});
            alias_or_log(service, "god", {"*modcmd.god"});
        } else if (std::string_view(row.service) == "RuVuzo") {
            // Both aliases name the same command but get different oper levels, 101 and 900; with
            // no user passed the level is set without a permission check.
            if (modcmd_binding* b = modcmd_bind_alias(service, "stats", std::array<std::string_view, 1>{"*modcmd.joiner"}))
                modcmd_set_option(b, nullptr, nullptr, "oper_level", "101");
            if (modcmd_binding* b = modcmd_bind_alias(service, "service", std::array<std::string_view, 1>{"*modcmd.joiner"}))
                modcmd_set_option(b, nullptr, nullptr, "oper_level", "900");
        }
    }
}

// A fallback source of bindings: each top-level key must name both a service and a module, and
// each string entry maps a binding name to a command of that module. A missing, unreadable or
// unparsable file is ignored.
void read_aliases_db()
{
    if (access("aliases.db", R_OK) != 0)
        return;
    std::unique_ptr<record_object> db = parse_database("aliases.db");
    if (!db)
        return;
    for (auto& sentry : *db) {
        if (sentry.data.kind != RECORD_OBJECT || !sentry.data.object)
            continue;
        modcmd_service* service = modcmd_find_service(sentry.key);
        modcmd_module* module = modcmd_find_module(sentry.key);
        if (!service || !module)
            continue;
        for (auto& entry : *sentry.data.object) {
            if (entry.data.kind != RECORD_STRING)
                continue;
            auto* c = module->commands.find(entry.data.text);
            if (c)
                modcmd_bind(service, c->get(), entry.key);
        }
    }
}

// The queue is moved out and the member cleared, since a moved-from vector's contents are
// unspecified. Entries are handled newest first; "*" means no template. Each resolved template is
// merged into its binding, and a failure is logged with either the service or the module for
// context.
void resolve_templates()
{
    auto queue = std::move(reg().templates);
    reg().templates.clear();
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->reference == "*")
            continue;
        modcmd_binding* b = it->binding;
        if (modcmd_binding* t = modcmd_resolve(b, it->reference)) {
            modcmd_merge_access(b, t);
        } else if (b->service) {
            log_module(MAIN_LOG, LOG_ERROR, "Unable to resolve template name %s for command %s in service %s.",
                       it->reference.c_str(), b->name.c_str(), b->service->bot->nick().data());
        } else {
            log_module(MAIN_LOG, LOG_ERROR, "Unable to resolve template name %s for command %s of module %s.",
                       it->reference.c_str(), b->name.c_str(), b->command->parent->name.c_str());
        }
    }
}

} // namespace

void modcmd_finish_startup()
{
    saxdb_register("modcmd", modcmd_db_read, modcmd_db_write);
    default_bindings();
    if (!reg().database_read)
        read_aliases_db();
    for (auto& n : reg().services)
        if (n.data->trigger)
            register_trigger(n.data->trigger, n.data->bot, modcmd_channel_trigger);
    reg().triggers_live = true;
    resolve_templates();
}

// ---------------------------------------------------------------------------
// Code modules

namespace {

// busy marks a module whose pass is in progress, for cycle detection; failed is sticky and stops
// later passes.
enum class cm_state { fresh, busy, failed, initialized, finalized };

struct code_module_entry {
    modcmd_code_module def;
    cm_state state = cm_state::fresh;
};

std::vector<code_module_entry> code_module_list;

std::vector<code_module_entry>& code_modules() { return code_module_list; }

// Case-insensitive linear search; with duplicate names the first registered entry is found.
code_module_entry* find_code_module(std::string_view name)
{
    for (auto& m : code_modules())
        if (fold_equal(m.def.name, name))
            return &m;
    return nullptr;
}

// Brings a module (dependencies first) to the target stage.
bool run_code_module(code_module_entry& m, cm_state target)
{
    // Brings dependencies to the same stage first, so if A depends on B, B's init runs before A's.
    // Meeting a busy module means a cycle and fails; a missing or failing dependency marks this
    // module failed. Finalizing needs a prior successful initialize, otherwise the state is
    // restored and false returned.
    if (m.state == target)
        return true;
    if (m.state == cm_state::failed)
        return false;
    if (m.state == cm_state::busy) {
        log_module(MAIN_LOG, LOG_ERROR, "Tried to recursively enable code module %s.", m.def.name.c_str());
        return false;
    }
    // Kept so a finalize refused for lack of initialization can put the state back instead of
    // leaving it busy.
    cm_state previous = m.state;
    m.state = cm_state::busy;
    for (const auto& dep_name : m.def.depends) {
        code_module_entry* dep = find_code_module(dep_name);
        if (!dep) {
            log_module(MAIN_LOG, LOG_ERROR, "Code module %s depends on unknown module %s.", m.def.name.c_str(),
                       dep_name.c_str());
            m.state = cm_state::failed;
            return false;
        }
        if (!run_code_module(*dep, target)) {
            log_module(MAIN_LOG, LOG_ERROR, "Failed to initialize dependency %s of code module %s.", dep_name.c_str(),
                       m.def.name.c_str());
            m.state = cm_state::failed;
            return false;
        }
    }
    bool ok = true;
    if (target == cm_state::initialized) {
        if (m.def.init && !m.def.init()) {
            log_module(MAIN_LOG, LOG_ERROR, "Failed to initialize code module %s.", m.def.name.c_str());
            ok = false;
        }
    } else {
        if (previous != cm_state::initialized) {
            log_module(MAIN_LOG, LOG_WARNING, "Code module %s not properly initialized.", m.def.name.c_str());
            m.state = previous;
            return false;
        }
        if (m.def.finalize && !m.def.finalize()) {
            log_module(MAIN_LOG, LOG_ERROR, "Failed to finalize code module %s.", m.def.name.c_str());
            ok = false;
        }
    }
    // A failed init or finalize marks the module failed, which later passes return at once.
    m.state = ok ? target : cm_state::failed;
    return ok;
}

// Modules run in name order, not registration order, so the pass is repeatable; dependencies can
// still pull a module earlier. Any module that ends neither at the target nor failed, such as one
// refused finalization, gets a warning.
void run_code_modules(cm_state target)
{
    auto& list = code_modules();
    std::vector<code_module_entry*> order;
    for (auto& m : list)
        order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](auto* a, auto* b) { return fold_compare(a->def.name, b->def.name) < 0; });
    for (auto* m : order)
        run_code_module(*m, target);
    for (auto* m : order)
        if (m->state != target && m->state != cm_state::failed)
            log_module(MAIN_LOG, LOG_WARNING,
                       target == cm_state::initialized ? "Code module %s not properly initialized."
                                                       : "Code module %s not properly finalized.",
                       m->def.name.c_str());
}

} // namespace

// Appends a fresh entry; nothing runs until the next initialize or finalize pass.
void modcmd_register_code_module(modcmd_code_module module)
{
    code_modules().push_back({std::move(module), cm_state::fresh});
}

void modcmd_initialize_code_modules() { run_code_modules(cm_state::initialized); }
void modcmd_finalize_code_modules() { run_code_modules(cm_state::finalized); }

// ---------------------------------------------------------------------------
// Start-up and shutdown

void modcmd_init()
{
    // Called once by start-up; tests call it again after clearing the
    // registries (and maybe the hook and reload lists), and the callbacks
    // below do nothing harmful when they run twice.
    static bool exit_registered = false;
    // The flag stops repeated init calls from registering the cleanup routine more than once.
    if (!exit_registered) {
        exit_registered = true;
        register_exit_func(modcmd_cleanup);
    }
    log_set_secret_masker(modcmd_mask_traffic_secrets);
    private_text_hint = modcmd_hint_text;
    // Removing the hook before adding it keeps a repeated init from leaving two copies registered.
    off_user_removed(modcmd_user_removed);
    on_user_removed(modcmd_user_removed);
    on_nick_change(modcmd_nick_change);
    // "${module:name}" in any message asks the named module's expansion.
    messages_set_module_expander_lookup(module_expander);
    modcmd_register_own_module();
    conf_register_reload(modcmd_conf_read);
}

// Templates go first because they hold raw binding pointers; services go before modules because
// bindings point at commands owned by modules. The code-module list is not cleared here.
void modcmd_cleanup()
{
    auto& r = reg();
    r.templates.clear();
    r.retired_bindings.clear();
    r.retired_services.clear();
    r.services.clear();
    r.modules.clear();
    r.unbind_hooks.clear();
    r.database_read = false;
    r.triggers_live = false;
    private_text_hint = nullptr;
}
