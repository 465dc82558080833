// Generated databases of the two other services packages that --import
// reads, in the layout their real programs write (the fixtures under
// tests/import/fixtures/ show it; tests/app/import_generator_test.cpp checks
// that a small generated file has the fixture's record kinds and fields).
//
// Account i is "user%07d" (nicks "user%07d" and, for every second account,
// "user%07d_"); channel c is "#chan%06d", founded by account c % accounts,
// with five more access entries, a ban with a reason, a topic, an entry
// message and a mode lock. Passwords take the forms each package writes by
// default, in turn.
#pragma once

#include <cstdio>

namespace import_gen {

// Base of every generated time stamp: account i and channel c add their own index to it, so the
// times rise in step with the records.
constexpr long BASE_TIME = 1797000000;

// The first package's "services.db": one record a line.
inline void write_atheme(std::FILE* f, int accounts, int channels)
{
    // Fixed header records come before any account record, so a reader meets them first.
    std::fputs("GRVER 1 \nDBV 12 \nMDEP backend/opensex \nMDEP nickserv/main \nMDEP chanserv/main \nLUID AAAAAAAAA \n"
               "CF +AFHORVabefhioqrstv \n",
               f);
    // Each account writes one MU record, two MDU host records, one or two MN nick records and, for
    // every hundredth account, an MCFP record.
    for (int i = 0; i < accounts; ++i) {
        long t = BASE_TIME + i;
        // The password form rotates with i % 3: accounts 0, 3, 6 take the first form, 1, 4, 7 the
        // second, and 2, 5, 8 the third. The account number is spliced into each fixed string, so
        // no two accounts share a password value.
        switch (i % 3) {
        case 0:
            std::fprintf(f,
                         "MU AA%07d user%07d $z$26$64000$2uHiT3jZKZgOOnR9oKfg%07d4NfgAjvzok9MKoZeOwU=$5tyxQkRzZGdm2K/"
                         "IXUCDkYCac8jVMwq9d94FODI7o91RxMvbWSzlJoBtVvgInzaml0r9NC/dyPca+8AuCD3KCA== "
                         "user%07d@example.org %ld %ld +sCb default \n",
                         i, i, i, i, t, t + 100);
            break;
        case 1:
            std::fprintf(f, "MU AA%07d user%07d $1$b%07d$wAsP0FTbHXVuxejaXwxYg0 user%07d@example.org %ld %ld +sCb default \n",
                         i, i, i, i, t, t + 100);
            break;
        default:
            std::fprintf(f,
                         "MU AA%07d user%07d $argon2d$v=19$m=16384,t=32,p=1$22Bl4DR58FZYp+zKxc%07dAzWMSeDDI$"
                         "9n4zLb7ypk3M2GP9nDt90oP9OM4Zzsxj4xea0bj08FCHGJkxwEp4X4zXI597MNpgyEVNDcw878R13rIWN+eAkA "
                         "user%07d@example.org %ld %ld +sCb default \n",
                         i, i, i, i, t, t + 100);
            break;
        }
        std::fprintf(f, "MDU user%07d private:host:actual user%07d@host.example.net\n", i, i);
        std::fprintf(f, "MDU user%07d private:host:vhost user%07d@host.example.net\n", i, i);
        std::fprintf(f, "MN user%07d user%07d %ld %ld \n", i, i, t, t + 100);
        // Even accounts get a second nick with a trailing underscore, one second after the first.
        // Account 4 gets user0000004 at BASE_TIME+4 and user0000004_ at BASE_TIME+5.
        if (i % 2 == 0)
            std::fprintf(f, "MN user%07d user%07d_ %ld %ld \n", i, i, t + 1, t + 100);
        // %040d zero-pads the account number to forty digits. Account 200 gives thirty-seven zeros
        // followed by 200.
        if (i % 100 == 0)
            std::fprintf(f, "MCFP user%07d %040d \n", i, i);
    }
    // Fixed records that sit between the account records and the channel records.
    std::fputs("GDBV 4 \nGFA +fscmviA \n", f);
    for (int c = 0; c < channels; ++c) {
        long t = BASE_TIME + c;
        // Registration time is t and last use is t+50. The other fields are the same for every
        // channel.
        std::fprintf(f, "MC #chan%06d %ld %ld +vg 272 128 42  \n", c, t, t + 50);
        // The founder entry and its setter field are both account c % accounts. That makes
        // accounts > 0 a precondition whenever channels > 0.
        std::fprintf(f, "CA #chan%06d user%07d +AFORaefhioqrstv %ld user%07d \n", c, c % accounts, t, c % accounts);
        for (int k = 1; k <= 5; ++k) {
            // The five extra entries step through accounts by 131. With 10 accounts and c = 3 they
            // are accounts 2, 3, 4, 5 and 6. Entry k=2 then repeats the founder, so small account
            // counts give duplicate access entries.
            int a = (c * 7 + k * 131) % accounts;
            // Only the first extra entry gets the wider flag set; the other four get +V.
            std::fprintf(f, "CA #chan%06d user%07d %s %ld user%07d \n", c, a, k == 1 ? "+AOiortv" : "+V", t + k,
                         c % accounts);
        }
        // The ban's host mask carries the channel number, so every channel bans a different host.
        // The MDA line below attaches the reason by repeating that same mask.
        std::fprintf(f, "CA #chan%06d *!*@bad%06d.example +b %ld user%07d \n", c, c, t + 6, c % accounts);
        std::fprintf(f, "MDA #chan%06d *!*@bad%06d.example reason spammer\n", c, c);
        std::fprintf(f, "MDC #chan%06d private:channelts %ld\n", c, t);
        std::fprintf(f, "MDC #chan%06d private:entrymsg Hello there\n", c);
        std::fprintf(f, "MDC #chan%06d private:topic:setter user%07d\n", c, c % accounts);
        std::fprintf(f, "MDC #chan%06d private:topic:text Welcome to channel %d of the network\n", c, c);
        // The topic is stamped t+2, after the channel's registration at t.
        std::fprintf(f, "MDC #chan%06d private:topic:ts %ld\n", c, t + 2);
    }
    // Fixed trailing records, written once after the last channel.
    std::fputs("KID 2 \nKL 1 * evil.example 604800 1797212388 admin botnet\nXID 0 \nQID 0 \n"
               "LI admin Upgrade 1797212391 Services move tonight\n",
               f);
}

// The second package's "anope.db": OBJECT / DATA / END blocks, types in
// the order the program writes them.
inline void write_anope(std::FILE* f, int accounts, int channels)
{
    // Fixed BotInfo and Stats objects open the file, ahead of every account.
    std::fputs("OBJECT BotInfo\nDATA nick NickServ\nDATA user services\nDATA host services.example\n"
               "DATA realname Nickname Registration Service\nDATA created 1797000000\nDATA oper_only 0\nEND\n"
               "OBJECT Stats\nDATA maxusercnt 10\nDATA maxusertime 1797000000\nEND\n",
               f);
    for (int i = 0; i < accounts; ++i) {
        std::fputs("OBJECT NickCore\n", f);
        // The unique id is the digit 9 - i % 9 (from 9 down to 1, never 0) followed by i padded to
        // nine digits. Account 10 gives 8000000010.
        std::fprintf(f, "DATA display user%07d\nDATA uniqueid %d%09d\n", i, 9 - i % 9, i);
        // Cases 0 and 1 share the first password form, so half the accounts use it and a quarter
        // use each of the other two. Each form ends in the account number as eight hex digits;
        // account 255 gives 000000ff.
        switch (i % 4) {
        case 0:
        case 1:
            std::fprintf(f,
                         "DATA pass sha256:bb64ecea9ae70a83a6029a78e13a1a96a7680785a3722fbd684eed0f%08x:"
                         "dcf6336a57cfb730dfa4e83928a45c8cf402243e7fc22e7d3bdbc8e501178f37\n",
                         i);
            break;
        case 2:
            std::fprintf(f, "DATA pass bcrypt:$2a$10$VPorJILs/7yNhPHZNIBCQ.6LHxFbRG/1b1teD84mm%08x\n", i);
            break;
        default:
            std::fprintf(f, "DATA pass md5:7317a890f7644d8b7a9e40a8%08x\n", i);
            break;
        }
        std::fprintf(f, "DATA email user%07d@example.org\n", i);
        std::fputs("DATA language \nDATA memomax 20\nDATA MEMO_SIGNON 1\nDATA MEMO_RECEIVE 1\nDATA HIDE_EMAIL 1\n"
                   "DATA HIDE_MASK 1\nDATA NS_PRIVATE 1\nDATA AUTOOP 1\nDATA KILLPROTECT 1\nDATA NS_SECURE 1\nEND\n",
                   f);
    }
    // Aliases are written in a second pass, so each alias's nc field names a NickCore object
    // already written above.
    for (int i = 0; i < accounts; ++i) {
        // Even accounts get two aliases; the second has an underscore suffix and a time one second
        // later.
        for (int n = 0; n < (i % 2 == 0 ? 2 : 1); ++n) {
            long t = BASE_TIME + i + n;
            std::fprintf(f,
                         "OBJECT NickAlias\nDATA nick user%07d%s\nDATA last_quit Connection closed\n"
                         "DATA last_realname a user\nDATA last_usermask user%07d@host.example.net\n"
                         "DATA last_realhost user%07d@host.example.net\nDATA time_registered %ld\n"
                         "DATA last_seen %ld\nDATA nc user%07d\nEND\n",
                         i, n ? "_" : "", i, i, t, t + 100, i);
        }
    }
// LEVELS is pasted into the format string by literal concatenation. It contains no % sign, so
// fprintf copies it unchanged. It is undefined again after the channel loop.
#define LEVELS                                                                                                     \
    "ACCESS_CHANGE 10 ACCESS_LIST 3 AKICK 10 ASSIGN 10001 AUTOHALFOP 4 AUTOOP 5 AUTOOWNER 9999 AUTOPROTECT 10 "      \
    "AUTOVOICE 3 BADWORDS 10 BAN 4 FANTASIA 3 FOUNDER 10000 GETKEY 5 GREET 5 HALFOP 5 HALFOPME 4 INFO 9999 INVITE 5 " \
    "KICK 4 MEMO 10 MODE 9999 NOKICK 1 OP 5 OPME 5 OWNER 10001 OWNERME 9999 PROTECT 9999 PROTECTME 10 SAY 5 SET "    \
    "9999 SIGNKICK 9999 TOPIC 5 UNBAN 4 VOICE 4 VOICEME 3 "
    for (int c = 0; c < channels; ++c) {
        long t = BASE_TIME + c;
        // The successor is the next account round, (c+1) % accounts. With a single account the
        // successor is the founder.
        std::fprintf(f,
                     "OBJECT ChannelInfo\nDATA name #chan%06d\nDATA founder user%07d\nDATA successor user%07d\n"
                     "DATA description channel %d\nDATA time_registered %ld\nDATA last_used %ld\n"
                     "DATA last_topic Welcome to channel %d of the network\nDATA last_topic_setter user%07d\n"
                     "DATA last_topic_time %ld\nDATA bantype 2\nDATA levels " LEVELS "\nDATA banexpire 0\n"
                     "DATA memomax 20\nDATA BS_GREET 1\n"
                     "DATA BS_FANTASY 1\nDATA PEACE 1\nDATA SECUREFOUNDER 1\nDATA CS_SECURE 1\nDATA SIGNKICK 1\n"
                     "DATA KEEPTOPIC 1\nEND\n",
                     c, c % accounts, (c + 1) % accounts, c, t, t + 50, c, c % accounts, t + 2);
    }
#undef LEVELS
    for (int c = 0; c < channels; ++c) {
        // Entries k=1..4 use the same account formula as the other generator's first four extra
        // entries, so both files name the same accounts. The fifth extra entry has no counterpart
        // here.
        for (int k = 1; k <= 4; ++k) {
            int a = (c * 7 + k * 131) % accounts;
            // Only k=4 uses the flags provider, with AOfo. Of the access-provider entries, k=1
            // gets level 5 and k=2 and k=3 get level 3.
            bool flags = k == 4;
            std::fprintf(f,
                         "OBJECT ChanAccess\nDATA provider %s\nDATA ci #chan%06d\nDATA mask user%07d\n"
                         "DATA creator user%07d\nDATA last_seen %ld\nDATA created %ld\nDATA data %s\nEND\n",
                         flags ? "access/flags" : "access/access", c, a, c % accounts, BASE_TIME + c + 10,
                         BASE_TIME + c, flags ? "AOfo" : k == 1 ? "5" : "3");
        }
    }
    // One AutoKick per channel, with the same host mask and reason as the ban in the other format.
    for (int c = 0; c < channels; ++c)
        std::fprintf(f,
                     "OBJECT AutoKick\nDATA ci #chan%06d\nDATA mask *!*@bad%06d.example\nDATA reason spammer\n"
                     "DATA creator user%07d\nDATA addtime %ld\nDATA last_used 0\nEND\n",
                     c, c, c % accounts, BASE_TIME + c);
    for (int c = 0; c < channels; ++c)
        std::fprintf(f, "OBJECT EntryMsg\nDATA ci #chan%06d\nDATA creator user%07d\nDATA message Hello there\n"
                        "DATA when %ld\nEND\n",
                     c, c % accounts, BASE_TIME + c);
    // Each row holds the set value, the mode name and its parameter, in that order. Every channel
    // gets one ModeLock object per row, four in all.
    static const char* const LOCKS[][3] = {{"1", "NOEXTERNAL", ""}, {"1", "TOPIC", ""}, {"1", "LIMIT", "42"},
                                           {"0", "SECRET", ""}};
    for (int c = 0; c < channels; ++c)
        for (const auto& l : LOCKS)
            std::fprintf(f, "OBJECT ModeLock\nDATA ci #chan%06d\nDATA set %s\nDATA name %s\nDATA param %s\n"
                            "DATA setter user%07d\nDATA created %ld\nEND\n",
                         c, l[0], l[1], l[2], c % accounts, BASE_TIME + c);
    // Fixed XLine and NewsItem objects close the file.
    std::fputs("OBJECT XLine\nDATA mask *@evil.example\nDATA by admin\nDATA created 1797210044\n"
               "DATA expires 1797814844\nDATA reason [admin] botnet\nDATA uid R0RXYQPZBH\n"
               "DATA manager xlinemanager/sgline\nEND\n"
               "OBJECT NewsItem\nDATA type 0\nDATA text Services move tonight\nDATA who admin\nDATA time 1797210047\n"
               "END\n",
               f);
}

} // namespace import_gen
