// Outgoing mail and prohibited addresses (see sendmail.h).
#include "services/nickserv/sendmail.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config.h"
#include "core/logging.h"
#include "core/saxdb.h"
#include "framework/accounts.h"
#include "framework/messages.h"
#include "framework/modcmd.h"
#include "irc/irc_text.h"
#include "irc/network_state.h"

namespace {

// The From address when "mail/from_address" is not configured.
constexpr const char* PLACEHOLDER_FROM = "services@vorn.invalid";
// Used when "mail/mailer" is not configured; it becomes both the path given to execv and argv[0].
constexpr const char* DEFAULT_MAILER = "/usr/sbin/sendmail";

// Message keys and their default texts, registered in sendmail_init for the commands below.
const message_entry msgtab[] = {
    {"MAILMSG_EMAIL_ALREADY_BANNED", "%s is already banned (%s)."},
    {"MAILMSG_EMAIL_BANNED", "Email to %s has been forbidden."},
    {"MAILMSG_EMAIL_NOT_BANNED", "Email to %s was not forbidden."},
    {"MAILMSG_EMAIL_UNBANNED", "Email to %s is now allowed."},
    {"MAILMSG_PROHIBITED_EMAIL", "%s: %s"},
    {"MAILMSG_NO_PROHIBITED_EMAIL", "All email addresses are accepted."},
};

// Pattern -> reason. Which table a pattern belongs to is decided by the
// presence of "*" or "?" alone.
dict<std::string> prohibited_exact;
// Patterns holding a wildcard. They are matched one by one with glob_match, while the exact table
// is looked up directly.
dict<std::string> prohibited_masks;

dict<std::string>& table_for(std::string_view pattern)
{
    // For example, "*@host" goes to the masks and "user@host" to the exact table. Both adding and
    // removing use this choice, so a pattern is always found in the table it was put in.
    return pattern.find_first_of("*?") == std::string_view::npos ? prohibited_exact : prohibited_masks;
}

bool mail_enabled()
{
    const std::string* s = conf_get_string("mail/enable");
    // The comparison ignores case. Any other value, or no value, turns mail off, and sendmail_to
    // then returns without sending or logging.
    return s && (fold_equal(*s, "on") || fold_equal(*s, "1") || fold_equal(*s, "enabled"));
}

// Header texts are one line each.
std::string header_text(std::string_view text)
{
    // Replacing CR and LF with spaces keeps a configured or user-given text from starting a header
    // line of its own.
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

// Each configured line goes through mail_write_body, so it is stuffed and wrapped like the body. A
// missing list adds nothing.
void write_list(std::string& out, std::string_view key)
{
    const string_list* list = conf_get_list(key);
    if (!list)
        return;
    for (const std::string& line : *list)
        mail_write_body(out, line);
}

bool write_all(int fd, std::string_view text)
{
    // A write may take only part of the text. The loop resumes after the bytes taken and retries
    // when interrupted by a signal. Any other error gives false.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

// The mailer process: standard input from the pipe, output to /dev/null,
// and nothing else of the daemon's descriptors survives the exec.
[[noreturn]] void run_mailer(int in_read, const std::string& mailer, const std::vector<std::string>& args,
                             const std::string& address)
{
    ::dup2(in_read, 0);
    // Output is discarded, so nothing the mailer prints reaches the daemon's terminal or log
    // descriptors.
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
    }
    // Close-on-exec rather than closed: a failed exec can still log.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // This is the fallback when close_range fails. It marks every descriptor up to the process
        // limit, or up to 1024 when the limit is unknown.
        long max = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The vector holds pointers into args, which outlives the exec because execv replaces the
    // process only on success.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(mailer.c_str(), argv.data());
    int err = errno;
    log_module(MAIN_LOG, LOG_ERROR, "sendmail() grandchild to %s couldn't execv(): %s (%d)", address.c_str(),
               std::strerror(err), err);
    ::_exit(1);
}

// The mail child: starts the mailer, feeds it the mail and waits for it.
[[noreturn]] void mail_child(const std::string& mailer, const std::vector<std::string>& args,
                             const std::string& account_name, const std::string& address, const std::string& subject,
                             const std::string& text)
{
    // The daemon's SIGCHLD handler reaps every child: it would take the
    // mailer's status from under the wait below.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);

    // The parent keeps the write end and the mailer reads the read end as standard input.
    int infds[2];
    if (::pipe(infds) != 0) {
        int err = errno;
        log_module(MAIN_LOG, LOG_ERROR, "sendmail() child to %s couldn't pipe(infds): %s (%d)", address.c_str(),
                   std::strerror(err), err);
        ::_exit(1);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        log_module(MAIN_LOG, LOG_ERROR, "sendmail() child to %s couldn't fork(): %s (%d)", address.c_str(),
                   std::strerror(err), err);
        ::_exit(1);
    }
    // The grandchild drops the write end so that, once this process closes its own copy, the
    // mailer sees end of input.
    if (pid == 0) {
        ::close(infds[1]);
        run_mailer(infds[0], mailer, args, address);
    }
    ::close(infds[0]);
    write_all(infds[1], text);   // a mailer that stops reading early is judged by its status
    ::close(infds[1]);
    // waitpid is retried when a signal interrupts it. The mail counts as sent only if the mailer
    // exits normally with status 0.
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            log_module(MAIN_LOG, LOG_INFO, "sendmail() sent email to %s <%s>: %s", account_name.c_str(),
                       address.c_str(), subject.c_str());
            ::_exit(0);
        }
        log_module(MAIN_LOG, LOG_ERROR, "sendmail() grandchild to %s: Exited with code %d", address.c_str(), status);
        ::_exit(1);
    }
    int err = errno;
    log_module(MAIN_LOG, LOG_ERROR, "sendmail() child to %s: Bad wait() return code %d: %s (%d)", address.c_str(),
               int(got), std::strerror(err), err);
    ::_exit(1);
}

// --- Database ---

int sendmail_db_read(record_object* db)
{
    // A database without the "prohibited" record loads no patterns and is still accepted.
    record_object* prohibited = database_get_object(db, "prohibited");
    if (!prohibited)
        return 1;
    for (auto& n : *prohibited) {
        if (n.data.kind != RECORD_STRING)
            continue;
        // Non-string entries are skipped. The table is chosen again from the pattern's own text,
        // so the split between tables is never stored.
        table_for(n.key).insert(n.key, n.data.text);
    }
    return 1;
}

int sendmail_db_write(saxdb_context& ctx)
{
    // Both tables go into one record, and the reader splits them again.
    saxdb_start_record(ctx, "prohibited", false);
    for (auto& n : prohibited_masks)
        saxdb_write_string(ctx, n.key, n.data);
    for (auto& n : prohibited_exact)
        saxdb_write_string(ctx, n.key, n.data);
    saxdb_end_record(ctx);
    return 0;
}

// --- Commands ---

int cmd_banemail(irc_user* user, irc_channel*, unsigned argc, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    std::string_view pattern = argv[1];
    auto& table = table_for(pattern);
    if (const std::string* reason = table.find(pattern)) {
        message_user(user, bot, "MAILMSG_EMAIL_ALREADY_BANNED", {pattern, *reason});
        return 0;
    }
    // The reason is the words after the pattern, joined. An existing pattern is left with its old
    // reason, and the command returns 0.
    table.insert(std::string(pattern), join_words(std::span<const std::string_view>(argv + 2, argc - 2)));
    message_user(user, bot, "MAILMSG_EMAIL_BANNED", {pattern});
    return 1;
}

int cmd_unbanemail(irc_user* user, irc_channel*, unsigned, std::string_view* argv, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // Removal uses the same table choice as adding, so the text must equal the stored pattern to
    // match.
    if (table_for(argv[1]).remove(argv[1])) {
        message_user(user, bot, "MAILMSG_EMAIL_UNBANNED", {argv[1]});
        return 1;
    }
    message_user(user, bot, "MAILMSG_EMAIL_NOT_BANNED", {argv[1]});
    return 0;
}

int cmd_stats_email(irc_user* user, irc_channel*, unsigned, std::string_view*, modcmd_binding* cmd)
{
    irc_user* bot = cmd->service->bot;
    // Exact patterns are listed before masks. The empty notice is sent only when neither table
    // holds anything.
    for (auto* table : {&prohibited_exact, &prohibited_masks})
        for (auto& n : *table)
            message_user(user, bot, "MAILMSG_PROHIBITED_EMAIL", {n.key, n.data});
    if (prohibited_exact.empty() && prohibited_masks.empty())
        message_user(user, bot, "MAILMSG_NO_PROHIBITED_EMAIL");
    return 1;
}

} // namespace

void mail_write_body(std::string& out, std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::string_view rest = text.substr(pos);
        std::size_t k = 0;
        // Space-stuffing: a line starting with a space, '>' or "From " gets one extra leading
        // space. k counts it against the width.
        if (rest[0] == ' ' || rest[0] == '>' || rest.starts_with("From ")) {
            out += ' ';
            k = 1;
        }
        std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A line of up to 79 characters, counting the stuffing space, is copied whole with its
        // newline. An empty line gives just "\n".
        if (line.size() < 80 - k) {
            out.append(line);
            out += '\n';
            pos += eol == std::string_view::npos ? rest.size() : eol + 1;
            continue;
        }
        // Break after the last space at or before position 72 - k.
        std::size_t i = 72 - k;
        // For a 100-character line with spaces at 40 and 75, the scan starts at 72 and stops at
        // 40. The 41 characters up to and including the space are emitted and the rest is wrapped
        // on the next pass. The kept trailing space marks a soft break in format=flowed text.
        while (i >= 1 && rest[i] != ' ')
            --i;
        if (i >= 1) {
            out.append(rest.substr(0, i + 1));
            out += '\n';
            pos += i + 1;
            continue;
        }
        // With no space at positions 1 to 72, the line breaks at its first space instead. A line
        // with no space at all is emitted unbroken, however long.
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            out.append(line.substr(0, space + 1));
            out += '\n';
            pos += space + 1;
        } else {
            out.append(line);
            out += '\n';
            pos += eol == std::string_view::npos ? rest.size() : eol + 1;
        }
    }
}

bool email_address_is_valid(std::string_view address)
{
    // A leading '-' is refused so that the recipient, passed as a mailer argument, cannot be read
    // as an option. Control characters, quotes and angle brackets would break the To header.
    if (address.empty() || address[0] == '-' || address.find('@') == std::string_view::npos)
        return false;
    for (unsigned char c : address)
        if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>')
            return false;
    return true;
}

const std::string* email_prohibited(std::string_view address)
{
    // An exact match wins. Otherwise the first mask that matches, in table order, gives the
    // reason. Null means the address is allowed.
    if (const std::string* reason = prohibited_exact.find(address))
        return reason;
    for (auto& n : prohibited_masks)
        if (glob_match(address, n.key))
            return &n.data;
    return nullptr;
}

std::string mail_compose(std::string_view sender_nick, std::string_view account_name, std::string_view address,
                         std::string_view subject, std::string_view body, bool first)
{
    std::string out;
    // Extra headers come first, then the fixed ones, and a blank line ends the headers.
    if (const string_list* headers = conf_get_list("mail/extra_headers"))
        for (const std::string& h : *headers) {
            out += header_text(h);
            out += '\n';
        }
    const std::string* charset = conf_get_string("mail/charset");
    const std::string* from = conf_get_string("mail/from_address");
    out += "Content-Type: text/plain; charset=" + header_text(charset ? *charset : "us-ascii") + "; format=flowed\n";
    out += "From: " + header_text(sender_nick) + " <" + header_text(from ? *from : PLACEHOLDER_FROM) + ">\n";
    out += "To: \"" + header_text(account_name) + "\" <" + header_text(address) + ">\n";
    out += "Subject: " + header_text(subject) + "\n\n";
    // first selects the *_first prefix and suffix lists. Each list, when configured, is set off
    // from the body by one blank line.
    std::string prefix_key = first ? "mail/body_prefix_first" : "mail/body_prefix";
    if (conf_get_list(prefix_key)) {
        write_list(out, prefix_key);
        out += '\n';
    }
    mail_write_body(out, body);
    std::string suffix_key = first ? "mail/body_suffix_first" : "mail/body_suffix";
    if (conf_get_list(suffix_key)) {
        out += '\n';
        write_list(out, suffix_key);
    }
    return out;
}

void sendmail_to(irc_user* sender, const account* acct, std::string_view address, std::string_view subject,
                 std::string_view body, bool first)
{
    if (!mail_enabled())
        return;
    std::string to(address);
    if (!email_address_is_valid(to)) {
        log_module(MAIN_LOG, LOG_ERROR, "sendmail() to %s refused: not a usable address.", to.c_str());
        return;
    }
    // The From address is given to the mailer with -f only when it passes the same check as a
    // recipient. Otherwise the mailer uses its own sender.
    const std::string* from = conf_get_string("mail/from_address");
    const std::string* mailer_conf = conf_get_string("mail/mailer");
    std::string mailer = mailer_conf ? *mailer_conf : DEFAULT_MAILER;
    std::vector<std::string> args{mailer};
    if (from && email_address_is_valid(*from)) {
        args.emplace_back("-f");
        args.push_back(*from);
    }
    args.push_back(to);
    // Everything the child needs is built before the fork, so the child does no lookups of its
    // own.
    std::string text = mail_compose(sender ? sender->nick() : std::string_view("Services"), acct->name(), to, subject,
                                    body, first);
    std::string name = acct->name();
    std::string subj = header_text(subject);
    // Flushing stdio buffers before the fork keeps their pending output from being written once by
    // each process.
    std::fflush(nullptr);   // nothing buffered is written twice
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        log_module(MAIN_LOG, LOG_ERROR, "sendmail() to %s couldn't fork(): %s (%d)", to.c_str(), std::strerror(err), err);
        return;
    }
    // The child never returns, because mail_child always ends in _exit. The parent returns at once
    // without waiting for the mail to be sent.
    if (pid == 0)
        mail_child(mailer, args, name, to, subj, text);
    // The SIGCHLD handler reaps the child.
}

void sendmail(irc_user* sender, const account* acct, std::string_view subject, std::string_view body, bool first)
{
    // The account's stored address is used as given and goes through the same validity check as
    // any other address.
    sendmail_to(sender, acct, acct->email_addr(), subject, body, first);
}

void sendmail_init()
{
    register_exit_func(sendmail_cleanup);
    saxdb_register("sendmail", sendmail_db_read, sendmail_db_write);
    modcmd_module* m = modcmd_add_module("sendmail", MAIN_LOG, "sendmail.help", nullptr);
    // The command arguments are the pattern and the reason words.
    modcmd_add_command(m, "banemail", cmd_banemail, 3, 0, {{"level", "601"}});
    modcmd_add_command(m, "unbanemail", cmd_unbanemail, 2, 0, {{"level", "601"}});
    modcmd_add_command(m, "stats email", cmd_stats_email, 0, 0, {{"flags", "+oper"}});
    register_message_table(msgtab);
}

void sendmail_cleanup()
{
    // Patterns loaded from the database or added by command are dropped at exit.
    prohibited_exact.clear();
    prohibited_masks.clear();
}
