// Replay mode: a recorded traffic log stands in for the uplink. Received
// lines are fed to the parser; every line the daemon sends is compared with
// the next recorded sent line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/config.h"
#include "core/ioset.h"
#include "core/runtime.h"
#include "core/logging.h"
#include "core/timeq.h"
#include "irc/network_state.h"
#include "irc/protocol.h"
#include "irc/protocol_module.h"
#include "irc/protocol_internal.h"
#include "irc/uplinks.h"

namespace {

enum class entry_kind { none, sent, received, other };

// The current recorded entry; kind none when the buffer is empty.
struct replay_entry {
    entry_kind kind = entry_kind::none;
    std::string text;     // line text without its line end
};

replay_entry current;
bool connected = false;
// Longest recorded line read (the rest of a longer one is skipped).
constexpr std::size_t REPLAY_LINE_MAX = 591;

bool digits(const std::string& s, std::size_t at, std::size_t n)
{
    for (std::size_t i = at; i < at + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

int number(const std::string& s, std::size_t at, std::size_t n)
{
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

// Reads one raw line of at most REPLAY_LINE_MAX bytes (longer ones are cut
// and their rest skipped); false at end of file.
bool read_raw_line(std::string& out)
{
    out.clear();
    if (!replay_file)
        return false;
    int c;
    bool any = false;
    for (;;) {
        errno = 0;
        c = std::fgetc(replay_file);
        if (c == EOF) {
            // A signal cut a read from a pipe short: not the end of it.
            if (std::ferror(replay_file) && errno == EINTR) {
                std::clearerr(replay_file);
                continue;
            }
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (out.size() < REPLAY_LINE_MAX)
            out.push_back(static_cast<char>(c));
    }
    return any;
}

// Parses the time stamp "[hh:mm:ss mm/dd/yyyy]"; false when the
// punctuation is not there.
bool parse_stamp(const std::string& line)
{
    if (line.size() < 21 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ' ' || line[12] != '/' ||
        line[15] != '/' || line[20] != ']')
        return false;
    std::tm tm{};
    if (digits(line, 1, 2) && digits(line, 4, 2) && digits(line, 7, 2) && digits(line, 10, 2) && digits(line, 13, 2) &&
        digits(line, 16, 4)) {
        tm.tm_hour = number(line, 1, 2);
        tm.tm_min = number(line, 4, 2);
        tm.tm_sec = number(line, 7, 2);
        tm.tm_mon = number(line, 10, 2) - 1;
        tm.tm_mday = number(line, 13, 2);
        tm.tm_year = number(line, 16, 4) - 1900;
        tm.tm_isdst = 0;
        std::tm copy = tm;
        std::time_t t = std::mktime(&copy);
        if (t != static_cast<std::time_t>(-1)) {
            current_time = t;
            return true;
        }
    }
    log_module(MAIN_LOG, LOG_ERROR, "Unable to parse time struct tm_sec=%d tm_min=%d tm_hour=%d tm_mday=%d tm_mon=%d tm_year=%d",
               tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year);
    return true;
}

// Classifies an accepted line. Two layouts are read: the one the traffic
// log writes ("[stamp]W: line", "[stamp]   line") and the older one with
// " (info) " between the stamp and the direction.
bool classify(const std::string& line, replay_entry& out)
{
    std::size_t dir = 21;
    if (line.compare(21, 8, " (info) ") == 0)
        dir = 29;
    if (line.size() < dir + 3)
        return false;
    std::string_view marker(line.data() + dir, 3);
    if (marker == "W: ")
        out.kind = entry_kind::sent;
    else if (marker == "   ")
        out.kind = entry_kind::received;
    else
        return false;   // not a traffic line (another log's entry)
    out.text = line.substr(dir + 3);
    while (!out.text.empty() && (out.text.back() == '\r' || out.text.back() == '\n'))
        out.text.pop_back();
    return true;
}

void lose_connection()
{
    log_module(MAIN_LOG, LOG_ERROR, "Connection to server lost.");
    connected = false;
    uplink_lost();
}

} // namespace

void replay_read()
{
    if (current.kind != entry_kind::none)
        return;
    std::string line;
    while (read_raw_line(line)) {
        if (!parse_stamp(line)) {
            log_module(MAIN_LOG, LOG_INFO, "Unrecognized timestamp in replay file: %s", line.c_str());
            continue;
        }
        replay_entry e;
        if (!classify(line, e))
            continue;
        current = std::move(e);
        return;
    }
    quit_services = 1;
    current = {};
}

bool replay_is_connected() { return connected; }
void replay_disconnect() { connected = false; uplink_lost(); }

void replay_check_output(std::string_view line)
{
    replay_read();
    if (current.kind != entry_kind::sent) {
        log_module(MAIN_LOG, LOG_ERROR, "Unexpected output during replay: %.*s", static_cast<int>(line.size()), line.data());
        return;
    }
    if (line != current.text)
        log_module(MAIN_LOG, LOG_ERROR, "Incorrect output during replay:\nReceived: %.*s\nExpected: %s",
                   static_cast<int>(line.size()), line.data(), current.text.c_str());
    else
        log_replay(MAIN_LOG, true, line);
    current = {};
}

void replay_loop()
{
    while (!quit_services) {
        // Signals are served between lines, as the event loop serves them
        // between passes.
        if (!ioset_service_requests())
            break;
        if (!connected) {
            if (irc_server* self = services_server) {
                self->boot_time = current_time;
                self->link_time = current_time;
            }
            uplink_entry* up = current_uplink();
            if (!up) {
                quit_services = 1;
                break;
            }
            uplink_replay_linked();
            connected = true;
            protocol().handshake(up->password);
        } else {
            replay_read();
            if (current.kind == entry_kind::sent) {
                log_module(MAIN_LOG, LOG_ERROR, "Expected response from services: %s", current.text.c_str());
                current = {};
            } else if (current.kind == entry_kind::received) {
                std::string text = std::move(current.text);
                current = {};
                if (text.size() > 511)
                    text.resize(511);
                log_replay(MAIN_LOG, false, text);
                parse_line(text, false);
            } else {
                current = {};
                lose_connection();
            }
        }
        timeq_run_due();
    }
}
