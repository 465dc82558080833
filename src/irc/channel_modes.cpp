/*
 * Turns channel mode text into a mode_change record, applies records to a channel's modes, limit,
 * key, bans and member flags, and sends them as MODE lines through mode_line_builder. It can also
 * turn a record or a channel's current modes back into a mode string, and it builds ban masks for
 * users. change_channel_modes ties the steps together: parse, then announce or apply, then run the
 * hook list. announce_channel_modes reads the channel's current key before it calls
 * apply_channel_modes itself. Applying first would clear the key bit, and the "-k" line would then
 * be dropped.
 */
#include "irc/channel_modes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/config.h"
#include "irc/irc_text.h"
#include "irc/protocol.h"
#include "irc/protocol_module.h"

namespace {

// Filled by register_mode_change_hook and run by change_channel_modes only when MODE_NOTIFY is
// given, after the state has already changed.
mode_change_hook mode_change_hooks;

// Modes without arguments by meaning, in the order we write them; the
// letters come from the link's capability record.
struct mode_letter {
    mode_meaning meaning;
    std::uint32_t bit;
};
// Also the "+" letter order for format_channel_modes. Key and limit are left out because they
// carry arguments and are written after these letters.
constexpr mode_letter plain_letters[] = {
    {mode_meaning::private_channel, MODE_PRIVATE}, {mode_meaning::secret, MODE_SECRET},
    {mode_meaning::moderated, MODE_MODERATED},     {mode_meaning::topic_limit, MODE_TOPICLIMIT},
    {mode_meaning::invite_only, MODE_INVITEONLY},  {mode_meaning::no_external, MODE_NOPRIVMSGS},
    {mode_meaning::delay_join, MODE_D},            {mode_meaning::registered_only, MODE_REGONLY},
    {mode_meaning::no_colors, MODE_NOCOLORS},      {mode_meaning::registered, MODE_REGISTERED},
};

// A zero result means the link has no letter for that meaning; the builder and the formatters
// leave such modes out.
char letter(mode_meaning m) { return link_capabilities().letter_of(m); }

// Returns a view into text, so the result lives only as long as the caller's string.
std::string_view cut(std::string_view text, std::size_t limit)
{
    return text.size() > limit ? text.substr(0, limit) : text;
}

// from_chars leaves value untouched on failure, so "abc", "-5" or an overflowing number all give
// 0. Parsing stops at the first non-digit, so "10x" gives 10.
std::uint32_t parse_limit(std::string_view text)
{
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Builds MODE lines for announce_channel_modes.
class mode_line_builder {
public:
    mode_line_builder(const irc_user* source, const irc_channel* channel) : source_(source), channel_(channel) {}

    // A sign is written only when it differs from the last one, so "+n" then "+t" gives "+nt", not
    // "+n+t".
    void sign(char s)
    {
        if (sign_ != s) {
            letters_ += s;
            sign_ = s;
        }
    }

    void letter(char c)
    {
        if (!c)
            return;   // no such mode on this link
        letters_ += c;
        has_letter_ = true;
    }

    // Before a letter with an argument is added, checks whether the line would pass 450
    // characters, counting channel name, letters, arguments, a space and the new argument. If it
    // would, the line so far is sent and the current sign is repeated on the new line. Example:
    // name "#c" (2), letters "+bb" (3), arguments of 440 and a new 10-character mask give 456, so
    // the line is flushed first. The has_letter_ test keeps a line from going out with no letter
    // at all. Letters without arguments are never length-checked.
    void letter(char c, std::string_view arg)
    {
        if (!c)
            return;
        if (channel_->name.size() + letters_.size() + args_.size() + 1 + arg.size() > 450 && has_letter_) {
            flush();
            letters_ += sign_;
        }
        letters_ += c;
        has_letter_ = true;
        args_ += ' ';
        args_ += arg;
    }

    // A line holding only a sign is never sent.
    void finish()
    {
        if (has_letter_)
            flush();
    }

private:
    // Clears letters and arguments but keeps sign_, so the next letter call can re-add it.
    void flush()
    {
        log_unsupported("change channel modes", protocol().channel_mode(source_, channel_, letters_ + args_));
        letters_.clear();
        args_.clear();
        has_letter_ = false;
    }

    const irc_user* source_;
    const irc_channel* channel_;
    std::string letters_;
    std::string args_;
    char sign_ = 0;
    bool has_letter_ = false;
};

// Only entries of the asked direction are written. An entry carrying both MCP_OP and MCP_VOICE
// yields two letters for the same user. Member entries with no member or user are skipped.
void announce_entries(mode_line_builder& b, const mode_change& change, bool removals)
{
    for (const mode_change_entry& e : change.entries) {
        if (((e.kind & MCP_REMOVE) != 0) != removals)
            continue;
        if (e.kind & MCP_BAN) {
            b.letter(letter(mode_meaning::ban), e.mask);
            continue;
        }
        if (!e.member || !e.member->user)
            continue;
        if (e.kind & MCP_OP)
            b.letter(letter(mode_meaning::op), protocol().user_ref(e.member->user));
        if (e.kind & MCP_VOICE)
            b.letter(letter(mode_meaning::voice), protocol().user_ref(e.member->user));
    }
}

// Lets a sign section open even when the change has list entries but no mode bits.
bool has_entries(const mode_change& change, bool removals)
{
    return std::any_of(change.entries.begin(), change.entries.end(),
                       [removals](const mode_change_entry& e) { return ((e.kind & MCP_REMOVE) != 0) == removals; });
}

// Up to one dot the host is kept whole. With two dots the first label is replaced by "*":
// "irc.example.net" becomes "*.example.net". With three or more, only the last three labels stay:
// "a.b.c.d" gives "*.b.c.d". Each of the three rfind calls then finds a dot, so pos never becomes
// npos.
void mask_host_by_dots(std::string_view host, std::string& out)
{
    std::size_t dots = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
    if (dots <= 1) {
        out += host;
    } else if (dots == 2) {
        out += "*.";
        out += host.substr(host.find('.') + 1);
    } else {
        std::size_t pos = host.size();
        for (int i = 0; i < 3; ++i)
            pos = host.rfind('.', pos - 1);
        out += '*';
        out += host.substr(pos);
    }
}

// True when the whole text is an IP address.
bool parse_whole_address(std::string_view text, ip_address& out)
{
    // Requires ip_parse's result to equal the text length, so trailing text after an address makes
    // this false.
    return !text.empty() && ip_parse(out, nullptr, text) == text.size();
}

// IPv4 writes bytes 12 and 13 in decimal followed by ".*". Other addresses write the first three
// groups in hex followed by ":*". Either fits easily in the 64-byte buffer.
void append_masked_address(const ip_address& address, std::string& out)
{
    char buf[64];
    if (address.is_ipv4())
        std::snprintf(buf, sizeof buf, "%d.%d.*", address.bytes[12], address.bytes[13]);
    else
        std::snprintf(buf, sizeof buf, "%x:%x:%x:*", address.group(0), address.group(1), address.group(2));
    out += buf;
}

}  // namespace

mode_change mode_change_new(std::size_t count)
{
    mode_change change;
    change.entries.reserve(count);
    return change;
}

// Copies modes, limit, key and all entries, and reserves room for extra more entries.
mode_change mode_change_copy(const mode_change& change, std::size_t extra)
{
    mode_change copy;
    copy.add = change.add;
    copy.remove = change.remove;
    copy.new_limit = change.new_limit;
    copy.new_key = change.new_key;
    copy.entries.reserve(change.entries.size() + extra);
    copy.entries = change.entries;
    return copy;
}

// out is reset first, so a failed parse leaves a partly filled record. Letters are read from word
// 0 up to its first space. Their arguments are taken from the following words in order. For a
// given bit, the letter that comes later wins. Example: {"+lk-n", "10", "pw"} gives limit 10, key
// "pw", and n removed.
bool parse_channel_modes(irc_channel* channel, std::span<const std::string_view> words, unsigned options,
                         mode_change& out)
{
    out = mode_change{};
    if (words.empty())
        return false;
    std::string_view text = words[0];
    std::size_t arg = 1;
    bool adding = true;
    const link_caps& caps = link_capabilities();
    for (char c : text) {
        if (c == ' ')
            break;
        if (c == '+' || c == '-') {
            adding = c == '+';
            continue;
        }
        const mode_info& info = caps.channel_mode(c);
        switch (info.meaning) {
        case mode_meaning::key:
            if (adding) {
                if (arg >= words.size())
                    return false;
                // A key longer than CHANNEL_KEY_LEN is cut rather than rejected.
                out.new_key = std::string(cut(words[arg++], CHANNEL_KEY_LEN));
                out.add |= MODE_KEY;
                out.remove &= ~MODE_KEY;
            } else {
                // By default "-k" uses up an argument that is then ignored. Under MODE_KEY_FREE it
                // takes none.
                if (!(options & MODE_KEY_FREE)) {
                    if (arg >= words.size())
                        return false;
                    ++arg;
                }
                out.remove |= MODE_KEY;
                out.add &= ~MODE_KEY;
            }
            continue;
        case mode_meaning::limit:
            if (adding) {
                if (arg >= words.size())
                    return false;
                out.new_limit = parse_limit(words[arg++]);
                out.add |= MODE_LIMIT;
                out.remove &= ~MODE_LIMIT;
            } else {
                out.remove |= MODE_LIMIT;
                out.add &= ~MODE_LIMIT;
            }
            continue;
        case mode_meaning::ban:
        case mode_meaning::op:
        case mode_meaning::voice: {
            if (!(options & MODE_ALLOW_LISTS) || arg >= words.size())
                return false;
            std::string_view target = words[arg++];
            if (info.meaning == mode_meaning::ban) {
                out.add_ban_change(target, !adding);
                continue;
            }
            // A nick that is not a member of the channel still uses up its argument, but adds no
            // entry and does not fail the parse.
            irc_user* user = find_user_ref(target);
            if (chan_member* m = find_member(channel, user))
                out.add_member_change(m, (info.meaning == mode_meaning::op ? MCP_OP : MCP_VOICE) |
                                             (adding ? 0u : MCP_REMOVE));
            continue;
        }
        case mode_meaning::registered:
            if (options & MODE_NO_REGISTERED)
                return false;
            break;
        default:
            break;
        }
        std::uint32_t bit = mode_bit(info.meaning);
        if (!bit) {
            if (!(options & MODE_IGNORE_UNKNOWN))
                return false;
            // A mode the services do not keep: its parameter is skipped.
            bool takes = info.kind == mode_kind::param || info.kind == mode_kind::list ||
                         info.kind == mode_kind::prefix || (info.kind == mode_kind::param_when_set && adding);
            // An argument is skipped only for meaning "other". A known meaning with no bit of its
            // own skips nothing, so its argument is read as the next letter's argument.
            if (info.meaning == mode_meaning::other && takes && arg < words.size())
                ++arg;
            continue;
        }
        if (adding) {
            out.add |= bit;
            out.remove &= ~bit;
        } else {
            out.remove |= bit;
            out.add &= ~bit;
        }
    }
    // Secret wins over private. "+ps" ends up as +s with p removed, and "+p" alone also removes s.
    if (out.add & MODE_SECRET) {
        out.add &= ~MODE_PRIVATE;
        out.remove |= MODE_PRIVATE;
    } else if (out.add & MODE_PRIVATE) {
        out.remove |= MODE_SECRET;
    }
    return true;
}

void apply_channel_modes(irc_user* who, irc_channel* channel, const mode_change& change)
{
    if (!channel)
        return;
    // Removal is done before addition, so a bit that is somehow in both ends up set.
    channel->modes = (channel->modes & ~change.remove) | change.add;
    // Limit and key values are stored only when added. Removal only clears the bit and leaves the
    // old value in place.
    if (change.add & MODE_LIMIT)
        channel->limit = change.new_limit;
    if (change.add & MODE_KEY)
        channel->key = std::string(cut(change.new_key, CHANNEL_KEY_LEN));
    for (const mode_change_entry& e : change.entries) {
        if (e.kind & MCP_BAN) {
            ban_list& bans = channel->bans;
            // An exact, case-sensitive match; a mask that is not in the list is ignored.
            if (e.kind & MCP_REMOVE) {
                bans.remove(e.mask);
                continue;
            }
            // The new ban is cut to BAN_MASK_LEN. Every ban it covers is removed, and then it is
            // appended as the newest.
            std::string_view mask = cut(e.mask, BAN_MASK_LEN);
            bans.remove_covered(mask);
            bans.push_back(chan_ban{std::string(mask),
                                    who ? std::string(cut(who->nick(), SETTER_NICK_LEN)) : std::string("<unknown>"),
                                    current_time});
            continue;
        }
        chan_member* m = e.member;
        // Entries for members of another channel are ignored.
        if (!m || m->channel != channel)
            continue;
        std::uint8_t bits = ((e.kind & MCP_OP) ? MEMBER_OP : 0) | ((e.kind & MCP_VOICE) ? MEMBER_VOICE : 0);
        if (e.kind & MCP_REMOVE)
            m->modes = m->modes & static_cast<std::uint8_t>(~bits);
        else
            m->modes = m->modes | bits;
    }
}

void announce_channel_modes(irc_user* who, irc_channel* channel, const mode_change& change)
{
    if (!channel)
        return;
    mode_line_builder b(who, channel);

    // "-k" is sent only when the channel has a key now, because the current key is its argument.
    bool key_removal = (change.remove & MODE_KEY) && (channel->modes & MODE_KEY);
    // Limit removal stays in plain_remove and is written with no argument, unlike the key.
    std::uint32_t plain_remove = change.remove & ~MODE_KEY;
    if (plain_remove || key_removal || has_entries(change, true)) {
        b.sign('-');
        static constexpr mode_letter remove_order[] = {
            {mode_meaning::private_channel, MODE_PRIVATE}, {mode_meaning::secret, MODE_SECRET},
            {mode_meaning::moderated, MODE_MODERATED},     {mode_meaning::topic_limit, MODE_TOPICLIMIT},
            {mode_meaning::invite_only, MODE_INVITEONLY},  {mode_meaning::no_external, MODE_NOPRIVMSGS},
            {mode_meaning::limit, MODE_LIMIT},             {mode_meaning::delay_join, MODE_D},
            {mode_meaning::registered_only, MODE_REGONLY}, {mode_meaning::no_colors, MODE_NOCOLORS},
            {mode_meaning::registered, MODE_REGISTERED},
        };
        for (const auto& l : remove_order)
            if (plain_remove & l.bit)
                b.letter(letter(l.meaning));
        if (key_removal)
            b.letter(letter(mode_meaning::key), channel->key);
        announce_entries(b, change, true);
    }
    // Key and limit are left out here and written after the plain letters with their arguments.
    // The section test below uses all of change.add so that a key-only or limit-only change still
    // opens it.
    std::uint32_t plain_add = change.add & ~(MODE_KEY | MODE_LIMIT);
    if (change.add || has_entries(change, false)) {
        b.sign('+');
        for (const auto& l : plain_letters)
            if (plain_add & l.bit)
                b.letter(letter(l.meaning));
        if (change.add & MODE_KEY)
            b.letter(letter(mode_meaning::key), cut(change.new_key, CHANNEL_KEY_LEN));
        if (change.add & MODE_LIMIT)
            b.letter(letter(mode_meaning::limit), std::to_string(change.new_limit));
        announce_entries(b, change, false);
    }
    b.finish();
    apply_channel_modes(who, channel, change);
}

bool change_channel_modes(irc_user* who, irc_channel* channel, std::span<const std::string_view> words,
                          unsigned options)
{
    if (words.empty() || !channel)
        return false;
    mode_change change;
    // The mask keeps only the parse options and strips MODE_ANNOUNCE and MODE_NOTIFY.
    if (!parse_channel_modes(channel, words, options & 0xFF, change))
        return false;
    if (options & MODE_ANNOUNCE)
        announce_channel_modes(who, channel, change);
    else
        apply_channel_modes(who, channel, change);
    if (options & MODE_NOTIFY)
        mode_change_hooks.run(channel, who, change);
    return true;
}

// List entries are ignored. Removed key and limit appear as bare letters, and modes with no letter
// on this link are left out.
std::string format_channel_modes(const mode_change& change)
{
    std::string out;
    if (change.remove) {
        out += '-';
        static constexpr mode_letter order[] = {
            {mode_meaning::private_channel, MODE_PRIVATE}, {mode_meaning::secret, MODE_SECRET},
            {mode_meaning::moderated, MODE_MODERATED},     {mode_meaning::topic_limit, MODE_TOPICLIMIT},
            {mode_meaning::invite_only, MODE_INVITEONLY},  {mode_meaning::no_external, MODE_NOPRIVMSGS},
            {mode_meaning::limit, MODE_LIMIT},             {mode_meaning::key, MODE_KEY},
            {mode_meaning::delay_join, MODE_D},            {mode_meaning::registered_only, MODE_REGONLY},
            {mode_meaning::no_colors, MODE_NOCOLORS},      {mode_meaning::registered, MODE_REGISTERED},
        };
        for (const auto& l : order)
            if ((change.remove & l.bit) && letter(l.meaning))
                out += letter(l.meaning);
    }
    if (change.add) {
        // The same letter order as the MODE lines we announce ("+tn"); parsing takes either order.
        out += '+';
        for (const auto& l : plain_letters)
            if ((change.add & l.bit) && letter(l.meaning))
                out += letter(l.meaning);
        char key_letter = letter(mode_meaning::key);
        char limit_letter = letter(mode_meaning::limit);
        bool key = (change.add & MODE_KEY) && key_letter;
        bool limit = (change.add & MODE_LIMIT) && limit_letter;
        // Here the limit comes before the key and the arguments follow in the same order, unlike
        // announce_channel_modes, which writes the key first. The key is not cut here.
        if (key && limit) {
            out += limit_letter;
            out += key_letter;
            out += ' ' + std::to_string(change.new_limit) + ' ';
            out += change.new_key;
        } else if (key) {
            out += key_letter;
            out += ' ';
            out += change.new_key;
        } else if (limit) {
            out += limit_letter;
            out += ' ' + std::to_string(change.new_limit);
        }
    }
    return out;
}

// channel must not be null. With nothing in remove, only a "+" section is produced.
std::string format_channel_modes(const irc_channel* channel)
{
    mode_change change;
    change.add = channel->modes;
    change.new_limit = channel->limit;
    change.new_key = channel->key;
    return format_channel_modes(change);
}

void register_mode_change_hook(mode_change_hook::func fn, void* extra) { mode_change_hooks.add(fn, extra); }
void unregister_mode_change_hook(mode_change_hook::func fn) { mode_change_hooks.remove(fn); }
void mode_change_hooks_clear() { mode_change_hooks.clear(); }

// A null user gives an empty string. Example with no options, ident "~bob" and host
// "a.b.example.org": "*!*bob@*.b.example.org".
std::string generate_mask(const irc_user* user, unsigned options)
{
    std::string out;
    if (!user)
        return out;
    if (!(options & MASK_NO_NICK)) {
        if (options & MASK_WITH_NICK)
            out += user->nick();
        else
            out += '*';
        out += '!';
    }
    std::string_view ident = user->ident();
    if (options & MASK_EXACT_IDENT) {
        out += ident;
    } else if (options & MASK_ANY_IDENT) {
        out += '*';
    } else {
        out += '*';
        // Only one leading "~" is dropped before the "*".
        out += ident.starts_with('~') ? ident.substr(1) : ident;
    }
    out += '@';

    std::string_view host = user->host();
    // The address to use when one is asked for: the user's own, or for a
    // user whose address is unknown, the one its host text spells.
    ip_address address = user->address;
    // A default-constructed address counts as unknown; the host text is then tried instead.
    bool address_known = address != ip_address{};
    if (!address_known)
        address_known = parse_whole_address(host, address);

    if (options & MASK_EXACT_HOST) {
        if ((options & MASK_USE_ADDRESS) && address_known)
            out += ip_format(address);
        else
            out += host;
        return out;
    }
    ip_address parsed;
    bool host_is_address = parse_whole_address(host, parsed);
    // Without MASK_USE_ADDRESS, a host that is a name is masked by dots. A host that is itself an
    // address is still masked as an address.
    if (!(options & MASK_USE_ADDRESS) && !host_is_address) {
        mask_host_by_dots(host, out);
        return out;
    }
    if (address_known)
        append_masked_address(address, out);
    else
        mask_host_by_dots(host, out);
    return out;
}
