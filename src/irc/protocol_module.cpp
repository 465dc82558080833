// The choice of protocol module, the link's capability record and the
// services server's id.
#include "irc/protocol_module.h"

#include "core/logging.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"
#include "irc/protocol_internal.h"

namespace {

protocol_module* current = nullptr;
link_caps caps;
std::string own_sid;

protocol_module& current_module()
{
    if (!current) {
        current = &bahamut_module();
        // Defaults are filled into the shared record and indexed on first use, so any accessor
        // that goes through current_module never reads an empty capability record.
        current->reset_caps(caps);
        caps.index();
    }
    return *current;
}

protocol_module* module_named(std::string_view name)
{
    // Names match regardless of case; an unknown name yields nullptr, which select_protocol and
    // protocol_known treat as "no such module".
    if (fold_equal(name, "bahamut"))
        return &bahamut_module();
    if (fold_equal(name, "inspircd"))
        return &inspircd_module();
    if (fold_equal(name, "hybrid"))
        return &hybrid_module();
    if (fold_equal(name, "unrealircd"))
        return &unrealircd_module();
    return nullptr;
}

} // namespace

void link_caps::index()
{
    // Both tables are cleared first, so a meaning whose letter the new maps no longer offer reads
    // back as 0.
    channel_letters.fill(0);
    user_letters.fill(0);
    // The first letter of a meaning wins; "other" and "none" have none.
    for (std::size_t c = 0; c < channel_modes.size(); ++c) {
        auto m = static_cast<std::size_t>(channel_modes[c].meaning);
        // Letters are scanned in ascending code order and the first hit is kept: if 'b' and 'e'
        // both mean ban, letter_of(ban) gives 'b'. The size check keeps a meaning past the
        // 32-entry table from being written.
        if (channel_modes[c].meaning > mode_meaning::other && m < channel_letters.size() && !channel_letters[m])
            channel_letters[m] = static_cast<char>(c);
    }
    for (std::size_t c = 0; c < user_modes.size(); ++c) {
        auto m = static_cast<std::size_t>(user_modes[c].meaning);
        if (user_modes[c].meaning > umode_meaning::other && m < user_letters.size() && !user_letters[m])
            user_letters[m] = static_cast<char>(c);
    }
}

const link_caps& link_capabilities()
{
    // Called only for its side effect of choosing Bahamut when no module is current yet.
    current_module();
    return caps;
}

link_caps& mutable_link_capabilities()
{
    current_module();
    return caps;
}

std::uint32_t mode_bit(mode_meaning m)
{
    switch (m) {
    case mode_meaning::private_channel: return MODE_PRIVATE;
    case mode_meaning::secret: return MODE_SECRET;
    case mode_meaning::moderated: return MODE_MODERATED;
    case mode_meaning::topic_limit: return MODE_TOPICLIMIT;
    case mode_meaning::invite_only: return MODE_INVITEONLY;
    case mode_meaning::no_external: return MODE_NOPRIVMSGS;
    case mode_meaning::key: return MODE_KEY;
    case mode_meaning::limit: return MODE_LIMIT;
    case mode_meaning::delay_join: return MODE_D;
    case mode_meaning::registered_only: return MODE_REGONLY;
    case mode_meaning::no_colors: return MODE_NOCOLORS;
    case mode_meaning::registered: return MODE_REGISTERED;
    // The list, prefix, none and other meanings have no flag bit and map to 0.
    default: return 0;
    }
}

std::uint32_t umode_bit(umode_meaning m)
{
    switch (m) {
    case umode_meaning::oper: return UMODE_OPER;
    case umode_meaning::local_oper: return UMODE_LOCOP;
    case umode_meaning::invisible: return UMODE_INVISIBLE;
    case umode_meaning::wallops: return UMODE_WALLOP;
    case umode_meaning::server_notices: return UMODE_SERVNOTICE;
    case umode_meaning::deaf: return UMODE_DEAF;
    case umode_meaning::service: return UMODE_SERVICE;
    case umode_meaning::global_notices: return UMODE_GLOBAL;
    case umode_meaning::helper: return UMODE_HELPER;
    case umode_meaning::registered: return UMODE_REGISTERED;
    default: return 0;
    }
}

protocol_module& protocol() { return current_module(); }

bool protocol_known(std::string_view name) { return module_named(name) != nullptr; }

bool select_protocol(std::string_view name)
{
    protocol_module* m = module_named(name);
    if (!m)
        return false;
    protocol_module& old = current_module();
    // link_closed goes only to a module that is being replaced; choosing the current module again
    // still resets the record and rebuilds the table.
    if (&old != m)
        old.link_closed();
    current = m;
    // The record is wiped to plain defaults before reset_caps, so limits, features or letters the
    // previous module set do not carry over.
    caps = link_caps{};
    m->reset_caps(caps);
    caps.index();
    protocol_commands_rebuild();
    return true;
}

std::string_view protocol_names() { return "bahamut, inspircd, unrealircd, hybrid"; }

bool valid_sid(std::string_view sid)
{
    // Exactly three characters, the first a digit and the rest digits or upper-case letters: "0AB"
    // and "9Z9" pass, "A00" and "0ab" fail.
    if (sid.size() != 3 || sid[0] < '0' || sid[0] > '9')
        return false;
    for (char c : sid.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

const std::string& self_sid() { return own_sid; }
void set_self_sid(std::string sid) { own_sid = std::move(sid); }

void log_unsupported(const char* what, intent_result result)
{
    // Only the unsupported result is logged here; sent results stay silent.
    if (result == intent_result::unsupported)
        log_module(MAIN_LOG, LOG_WARNING, "The %.*s protocol cannot %s; nothing was sent.",
                   static_cast<int>(protocol().name().size()), protocol().name().data(), what);
}
