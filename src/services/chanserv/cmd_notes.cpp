// Channel notes and their types: "createnote", "removenote", "note" and
// "delnote", the visibility and setting rules shared with "info", and the
// help expansion "notes" that lists the types.
#include <cstdlib>

#include "core/logging.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "services/chanserv/chanserv.h"

namespace {

// Manages global note types and the per-channel notes filed under them. cs_state().note_types owns
// each type. Each registration's notes map is keyed by type name and points back to its type. A
// type's refs starts at 1 and gains one per channel note, so refs above 1 means notes exist.
// cmd_createnote builds or rewrites a type, and cmd_removenote deletes one, removing its notes
// first when forced. cmd_note and cmd_delnote read, set and delete notes, gated by note_visible
// and may_set_note, both resting on user_is_staff.
const message_entry msgtab[] = {
    {"CSMSG_BAD_NOTE_ACCESS", "$b%s$b is not a valid note access type."},
    {"CSMSG_BAD_MAX_LENGTH", "$b%s$b is not a valid maximum length (must be between 20 and 450 inclusive)."},
    {"CSMSG_INVALID_ACCESS", "$b%s$b is an invalid access level."},
    {"CSMSG_NOTE_MODIFIED", "Note type $b%s$b modified."},
    {"CSMSG_NOTE_CREATED", "Note type $b%s$b created."},
    {"CSMSG_BAD_NOTE_TYPE", "Note type $b%s$b does not exist."},
    {"CSMSG_NOTE_TYPE_USED", "Note type $b%s$b is in use; give the FORCE argument to delete it."},
    {"CSMSG_NOTE_DELETED", "Note type $b%s$b deleted."},
    {"CSMSG_NOTELIST_HEADER", "Notes for $b%s$b:"},
    {"CSMSG_NOTE_FORMAT", "%s (set by %s): %s"},
    {"CSMSG_NOTELIST_END", "End of notes for $b%s$b."},
    {"CSMSG_NOTELIST_EMPTY", "There are no (visible) notes for $b%s$b."},
    {"CSMSG_NO_SUCH_NOTE", "Channel $b%s$b does not have a note named $b%s$b."},
    {"CSMSG_REPLACED_NOTE", "Replaced old $b%s$b note on %s (set by %s): %s"},
    {"CSMSG_NOTE_SET", "Note $b%s$b set in channel $b%s$b."},
    {"CSMSG_NOTE_REMOVED", "Note $b%s$b removed in channel $b%s$b."},
    {"CSMSG_NO_ACCESS", "You lack sufficient access to use this command."},
};

// These are the bounds for a type's maximum note length, checked in cmd_createnote.
constexpr unsigned NOTE_MIN_LENGTH = 20;
constexpr unsigned NOTE_MAX_LENGTH = 450;

// Returns the type owned by note_types under that name, or null.
note_type* find_note_type(std::string_view name)
{
    auto* t = cs_state().note_types.find(name);
    return t ? t->get() : nullptr;
}

// A decimal number made only of digits, or -1.
long long decimal(std::string_view text)
{
    // Nine digits at most keeps the value below 10^9, so it cannot overflow. Signs, spaces and an
    // empty string all give -1.
    if (text.empty() || text.size() > 9)
        return -1;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Removes the note of a type from every channel.
void remove_notes_of(note_type* type)
{
    // Once no registration holds a note of the type, refs returns to its base of 1 so the type can
    // be removed.
    for (chan_registration& reg : cs_state().registrations)
        if (reg.notes.find(type->name))
            reg.notes.remove(type->name);
    type->refs = 1;
}

int cmd_createnote(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    auto& types = cs_state().note_types;
    std::string name(argv[1]);
    // Arguments come in this order: name, kind, a level (only for "privileged" and "channel"),
    // visibility, then maximum length. For example, "createnote topic channel op all 200" has argc
    // 6, with the level at argv[3] and the length at argv[5]. The "setter" kind needs no level, so
    // argc 5 suffices.
    note_type* existing = find_note_type(name);
    // The values go to a scratch record first, so a refused change leaves
    // an existing type as it was and creates nothing.
    note_type t = existing ? *existing : note_type{};
    // Redefining a type keeps the name as it was first stored.
    t.name = existing ? existing->name : name;
    unsigned next = 2;
    std::string_view kind = argv[next++];
    if (fold_equal(kind, "privileged")) {
        if (next >= argc)
            return chanserv_missing_params(user, cmd);
        long long level = decimal(argv[next++]);
        t.access_kind = NOTE_SET_PRIVILEGED;
        // The privileged level is clamped: non-numeric text gives 0 and "2500" gives 1000.
        t.access_level = level < 0 ? 0 : unsigned(std::min<long long>(level, 1000));
    } else if (fold_equal(kind, "channel")) {
        if (next >= argc)
            return chanserv_missing_params(user, cmd);
        int level = access_level_from_name(argv[next], 501);
        if (level < 1 || level > int(UL_OWNER)) {
            message_user(user, bot, "CSMSG_INVALID_ACCESS", {argv[next]});
            return 0;
        }
        ++next;
        t.access_kind = NOTE_SET_CHANNEL_ACCESS;
        t.access_level = unsigned(level);
    } else if (fold_equal(kind, "setter")) {
        t.access_kind = NOTE_SET_CHANNEL_SETTER;
        t.access_level = 0;
    } else {
        message_user(user, bot, "CSMSG_BAD_NOTE_ACCESS", {kind});
        return 0;
    }
    if (next >= argc)
        return chanserv_missing_params(user, cmd);
    std::string_view vis = argv[next++];
    if (fold_equal(vis, "privileged"))
        t.visibility = NOTE_VIS_PRIVILEGED;
    else if (fold_equal(vis, "channel_users"))
        t.visibility = NOTE_VIS_CHANNEL_USERS;
    else if (fold_equal(vis, "all"))
        t.visibility = NOTE_VIS_ALL;
    else {
        message_user(user, bot, "CSMSG_BAD_NOTE_ACCESS", {vis});
        return 0;
    }
    if (next >= argc)
        return chanserv_missing_params(user, cmd);
    long long max = decimal(argv[next]);
    // decimal's -1 compares below 20, so bad text gets the same refusal as an out-of-range number.
    // For example, "19" and "451" fail while "20" and "450" pass.
    if (max < NOTE_MIN_LENGTH || max > NOTE_MAX_LENGTH) {
        message_user(user, bot, "CSMSG_BAD_MAX_LENGTH", {argv[next]});
        return 0;
    }
    t.max_length = unsigned(max);

    if (existing) {
        // Lowering the limit truncates that type's existing notes in every channel; raising it
        // changes no text.
        if (t.max_length < existing->max_length)
            for (chan_registration& reg : cs_state().registrations)
                if (chan_note* n = reg.notes.find(existing->name); n && n->text.size() > t.max_length)
                    n->text.resize(t.max_length);
        // The type is overwritten in place, so the type pointers held by existing notes stay
        // valid, and the note count is kept.
        t.refs = existing->refs;
        *existing = std::move(t);
        message_user(user, bot, "CSMSG_NOTE_MODIFIED", {existing->name});
    } else {
        // A new type starts at its base count, meaning no notes.
        t.refs = 1;
        auto owned = std::make_unique<note_type>(std::move(t));
        std::string key = owned->name;
        types.insert(key, std::move(owned));
        message_user(user, bot, "CSMSG_NOTE_CREATED", {key});
    }
    return 1;
}

int cmd_removenote(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    note_type* type = find_note_type(argv[1]);
    if (!type) {
        message_user(user, bot, "CSMSG_BAD_NOTE_TYPE", {argv[1]});
        return 0;
    }
    // While notes exist, only a FORCE argument (compared with fold_equal) lets the type go. The
    // notes are deleted from every channel before the type is destroyed.
    if (type->refs > 1) {
        if (argc < 3 || !fold_equal(argv[2], "force")) {
            message_user(user, bot, "CSMSG_NOTE_TYPE_USED", {type->name});
            return 0;
        }
        remove_notes_of(type);
    }
    // The name is copied because removal destroys the owned type it lives in.
    std::string name = type->name;
    cs_state().note_types.remove(name);
    message_user(user, bot, "CSMSG_NOTE_DELETED", {name});
    return 1;
}

int cmd_note(irc_user* user, irc_channel* channel, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    const std::string& cname = channel->name;
    // With no note name, every note the caller may see is listed. The header goes out before the
    // first visible one only, so a channel whose notes are all hidden gets just the empty message.
    if (argc < 2) {
        bool any = false;
        for (const auto& n : reg->notes) {
            if (!note_visible(n.data.type, user, reg))
                continue;
            if (!any)
                message_user(user, bot, "CSMSG_NOTELIST_HEADER", {cname});
            any = true;
            message_user(user, bot, "CSMSG_NOTE_FORMAT", {n.data.type->name, n.data.setter, n.data.text});
        }
        message_user(user, bot, any ? "CSMSG_NOTELIST_END" : "CSMSG_NOTELIST_EMPTY", {cname});
        return 1;
    }
    note_type* type = find_note_type(argv[1]);
    if (argc < 3) {
        chan_note* n = type ? reg->notes.find(type->name) : nullptr;
        if (n && note_visible(type, user, reg)) {
            message_user(user, bot, "CSMSG_NOTE_FORMAT", {type->name, n->setter, n->text});
            return 1;
        }
        // For a privileged type, a non-staff caller gets the same unknown-type reply as for a name
        // that matches no type.
        if (type && (type->visibility != NOTE_VIS_PRIVILEGED || user_is_staff(user)))
            message_user(user, bot, "CSMSG_NO_SUCH_NOTE", {cname, type->name});
        else
            message_user(user, bot, "CSMSG_BAD_NOTE_TYPE", {argv[1]});
        return 0;
    }
    if (!type) {
        message_user(user, bot, "CSMSG_BAD_NOTE_TYPE", {argv[1]});
        return 0;
    }
    if (!may_set_note(type, user, reg)) {
        message_user(user, bot, "CSMSG_NO_ACCESS");
        return 0;
    }
    // Words from argv[2] on are joined and cut to the type's max_length. The setter name is cut to
    // NOTE_SETTER_LEN.
    std::string text = join_words(std::span<const std::string_view>(argv + 2, argc - 2));
    if (text.size() > type->max_length)
        text.resize(type->max_length);
    std::string setter = user->account ? user->account->name() : std::string(user->nick());
    if (setter.size() > NOTE_SETTER_LEN)
        setter.resize(NOTE_SETTER_LEN);
    // Replacing a note reports the old one and leaves refs unchanged; only a new note adds a
    // reference.
    if (chan_note* old = reg->notes.find(type->name)) {
        message_user(user, bot, "CSMSG_REPLACED_NOTE", {type->name, cname, old->setter, old->text});
        old->setter = std::move(setter);
        old->text = std::move(text);
    } else {
        chan_note n;
        n.type = type;
        n.setter = std::move(setter);
        n.text = std::move(text);
        reg->notes.insert(type->name, std::move(n));
        ++type->refs;
    }
    message_user(user, bot, "CSMSG_NOTE_SET", {type->name, cname});
    // Privileged notes stay out of the command log.
    return type->access_kind == NOTE_SET_PRIVILEGED ? 0 : 1;
}

int cmd_delnote(irc_user* user, irc_channel* channel, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    chan_registration* reg = channel->registration;
    note_type* type = find_note_type(argv[1]);
    chan_note* n = type ? reg->notes.find(type->name) : nullptr;
    // A missing note and a refused caller get the same reply.
    if (!n || !may_set_note(type, user, reg)) {
        message_user(user, bot, "CSMSG_NO_SUCH_NOTE", {channel->name, argv[1]});
        return 0;
    }
    std::string name = type->name;
    reg->notes.remove(name);
    // refs never drops below its base of 1 here.
    if (type->refs > 1)
        --type->refs;
    message_user(user, bot, "CSMSG_NOTE_REMOVED", {name, channel->name});
    return 1;
}

} // namespace

bool user_is_staff(const irc_user* user)
{
    // Staff means an IRC operator, or an account flagged as support or network helper. A null user
    // is never staff.
    if (!user)
        return false;
    if (is_oper(user))
        return true;
    const account* a = user->account;
    return a && (a->has_flag(ACCOUNT_FLAG_SUPPORT_HELPER) || a->has_flag(ACCOUNT_FLAG_NETWORK_HELPER));
}

bool note_visible(const note_type* type, irc_user* user, chan_registration* reg)
{
    // Only NOTE_VIS_ALL and NOTE_VIS_CHANNEL_USERS are named; any other visibility, privileged
    // included, is limited to staff. Channel-user visibility needs an entry from
    // find_channel_access for the user's account.
    switch (type->visibility) {
    case NOTE_VIS_ALL:
        return true;
    case NOTE_VIS_CHANNEL_USERS:
        return user && find_channel_access(reg, user->account, true, false) != nullptr;
    default:
        return user_is_staff(user);
    }
}

bool may_set_note(const note_type* type, irc_user* user, chan_registration* reg)
{
    // Channel-access types compare the entry's access with the type's level. Setter types use
    // LVL_SETTERS, where 0 lets any logged-in account set notes. Any other kind needs
    // user_is_helping and a ruvuzo_level at least the type's level.
    if (!user || !user->account)
        return false;
    switch (type->access_kind) {
    case NOTE_SET_CHANNEL_ACCESS: {
        chan_user_entry* e = find_channel_access(reg, user->account, true, false);
        return e && e->access >= type->access_level;
    }
    case NOTE_SET_CHANNEL_SETTER: {
        if (!reg->levels[LVL_SETTERS])
            return true;
        chan_user_entry* e = find_channel_access(reg, user->account, true, false);
        return e && e->access >= reg->levels[LVL_SETTERS];
    }
    default:
        return user_is_helping(user) && user->account->ruvuzo_level >= type->access_level;
    }
}

void chanserv_expand_help(std::string_view name, expansion_result& out)
{
    if (name != "notes")
        return;
    // Staff is judged by reply_target_user. Non-staff do not see privileged types, and staff see
    // them labelled "unknown".
    bool staff = user_is_staff(reply_target_user);
    out.type = EXP_TABLE;
    out.table.width = 3;
    out.table.flags = 0;
    out.table.contents.push_back({"Note Type", "Visibility", "Max Length"});
    for (const auto& n : cs_state().note_types) {
        const note_type& t = *n.data;
        if (t.visibility == NOTE_VIS_PRIVILEGED && !staff)
            continue;
        const char* vis = t.visibility == NOTE_VIS_ALL ? "all"
                          : t.visibility == NOTE_VIS_CHANNEL_USERS ? "chan users" : "unknown";
        out.table.contents.push_back({t.name, vis, std::to_string(t.max_length)});
    }
}

void chanserv_register_note_commands(modcmd_module* module)
{
    // cmd_removenote and cmd_delnote read argv[1] unchecked, and cmd_createnote reads up to
    // argv[4] unchecked. These reads match the counts 2 and 5 given here.
    modcmd_add_command(module, "createnote", cmd_createnote, 5, 0, {{"level", "800"}});
    modcmd_add_command(module, "removenote", cmd_removenote, 2, 0, {{"level", "800"}});
    modcmd_add_command(module, "note", cmd_note, 1, MODCMD_REQUIRE_REGCHAN,
                       {{"flags", "+joinable,+acceptchan"}});
    modcmd_add_command(module, "delnote", cmd_delnote, 2, MODCMD_REQUIRE_CHANUSER);
    register_message_table(msgtab);
}
