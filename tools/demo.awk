# Prints a recorded link transcript (the replay format of "vorn -r": a time
# stamp, then "W: " before a line vorn sent or three spaces before a line it
# received) as a person would read the conversation in it. Used by
# tools/run demo.
#
#   [alice] -> NickServ: register alice ...     what alice typed
#   [alice] NickServ: I recognize you.          what alice saw
#   *** ChanServ joins #lounge                  what happened on the network
#
# The handshake, keep-alives and numeric replies are left out, and each
# side's burst is summed up in one line.
function text_of(line,    i) {
    i = index(line, " :")
    return i ? substr(line, i + 2) : ""
}
# The words of a line after the first n, up to its trailing text.
function args_after(line, n,    i, head) {
    i = index(line, " :")
    head = i ? substr(line, 1, i - 1) : line
    for (; n > 0; n--)
        sub(/^[^ ]+ */, "", head)
    return head
}
function nick_of(prefix) {
    sub(/^:/, "", prefix)
    sub(/!.*/, "", prefix)
    sub(/@.*/, "", prefix)
    return prefix
}
# Formatting codes (bold, colour, reverse, underline, plain) are dropped.
function plain(s) {
    gsub(COLOUR, "", s)
    gsub(CODES, "", s)
    return s
}
function duration(s,    out, unit, label, n, i) {
    if (s !~ /^[0-9]+$/ || s == 0)
        return "ever"
    split("86400 3600 60 1", unit, " ")
    split("day hour minute second", label, " ")
    out = ""
    for (i = 1; i <= 4; i++) {
        n = int(s / unit[i])
        s -= n * unit[i]
        if (n)
            out = out (out == "" ? "" : " ") n " " label[i] (n == 1 ? "" : "s")
    }
    return out
}
function count(n, what) {
    return n " " what (n == 1 ? "" : "s")
}
function flush_hub_burst(    list) {
    if (!hub_bursting)
        return
    list = channel_list == "" ? "" : " (" channel_list ")"
    printf "*** %s bursts %s on %s, %s%s\n", hub, count(burst_users, "user"), count(burst_servers, "server"),
           count(burst_channels, "channel"), list
    hub_bursting = 0
}
function flush_our_burst() {
    if (!our_bursting)
        return
    if (bots != "")
        printf "*** %s brings in its bots: %s\n", services, bots
    our_bursting = 0
}
# Whose screen a message lands on: a nick, a channel, or everyone.
function screen(target) {
    if (substr(target, 1, 1) == "$")
        return "everyone"
    return nick_of(target)
}
BEGIN {
    CODES = sprintf("[%c%c%c%c]", 2, 15, 22, 31)
    COLOUR = sprintf("%c[0-9]?[0-9]?(,[0-9][0-9]?)?", 3)
}
{
    line = $0
    sub(/^\[[^]]*\] ?(\([^)]*\) ?)?/, "", line)
    sent = 0
    if (substr(line, 1, 3) == "W: ") {
        sent = 1
        line = substr(line, 4)
    } else {
        sub(/^ +/, "", line)
    }
    sub(/\r$/, "", line)
    n = split(line, w, " ")
    if (n == 0)
        next
    from = (substr(w[1], 1, 1) == ":") ? nick_of(w[1]) : ""
    cmd = from == "" ? w[1] : w[2]

    # The handshake, keep-alives and numeric replies say nothing to a reader.
    if (cmd == "PASS" || cmd == "CAPAB" || cmd == "SVINFO" || cmd == "PING" || cmd == "PONG" || cmd ~ /^[0-9][0-9][0-9]$/)
        next
    if (cmd == "BURST") {
        if (sent) {
            if (n == 1)
                our_bursting = 1
            else
                flush_our_burst()
        } else {
            if (n == 1) {
                hub_bursting = 1
                burst_users = burst_channels = 0
                burst_servers = 1
                channel_list = ""
            } else {
                flush_hub_burst()
            }
        }
        next
    }
    if (cmd == "SERVER") {
        if (from == "") {
            if (sent) {
                services = w[2]
            } else {
                hub = w[2]
                printf "*** %s links to the hub %s\n", services, hub
            }
        } else if (hub_bursting) {
            burst_servers++
        } else {
            printf "*** %s links to %s\n", w[3], from
        }
        next
    }
    if (cmd == "NICK" && from == "") {
        if (sent) {
            if (our_bursting)
                bots = bots (bots == "" ? "" : ", ") w[2]
            else
                printf "*** %s brings in %s\n", services, w[2]
        } else if (hub_bursting) {
            burst_users++
        } else {
            printf "*** %s (%s@%s) connects to %s\n", w[2], w[6], w[7], w[8]
        }
        next
    }
    if (cmd == "SJOIN") {
        # ":server SJOIN ts #channel modes ... :members" or ":nick SJOIN ts #channel"
        if (!sent && hub_bursting) {
            burst_channels++
            if (burst_channels <= 5)
                channel_list = channel_list (channel_list == "" ? "" : ", ") w[4]
            else if (burst_channels == 6)
                channel_list = channel_list ", ..."
            next
        }
        if (index(line, " :")) {
            m = split(text_of(line), who, " ")
            for (i = 1; i <= m; i++) {
                name = who[i]
                sub(/^[@+]+/, "", name)
                printf "*** %s %s %s\n", name, (m == 1 && !sent ? "creates" : "joins"), w[4]
            }
        } else {
            printf "*** %s joins %s\n", from, w[4]
        }
        next
    }
    if (hub_bursting)
        next
    if (cmd == "PRIVMSG" || cmd == "NOTICE") {
        if (sent) {
            printf "[%s] %s: %s\n", screen(w[3]), from, plain(text_of(line))
        } else {
            printf "[%s] -> %s: %s\n", from, nick_of(w[3]), plain(text_of(line))
        }
        next
    }
    if (cmd == "AKILL") {
        # AKILL host user seconds setter time :reason
        printf "*** G-line on %s@%s for %s, set by %s: %s\n", w[4], w[3], duration(w[5]), w[6], text_of(line)
        next
    }
    if (cmd == "RAKILL") {
        printf "*** G-line on %s@%s lifted\n", w[4], w[3]
        next
    }
    if (cmd == "MODE" || cmd == "SVSMODE") {
        # The channel's or user's time stamp is not for reading.
        rest = args_after(line, 3)
        sub(/^[0-9]+ /, "", rest)
        if (text_of(line) != "")
            rest = rest " " text_of(line)
        # The account stamp of a user who logged in.
        if (cmd == "SVSMODE" && rest ~ /^\+[a-z]*d[a-z]* [0-9]+$/)
            printf "*** %s tells the network that %s is logged in (mode %s)\n", from, w[3], rest
        else
            printf "*** %s sets mode %s on %s\n", from, rest, w[3]
        next
    }
    if (cmd == "KICK") {
        printf "*** %s kicks %s from %s: %s\n", from, w[4], w[3], plain(text_of(line))
        next
    }
    if (cmd == "KILL") {
        printf "*** %s disconnects %s (%s)\n", from, w[3], plain(text_of(line))
        next
    }
    if (cmd == "TOPIC") {
        printf "*** %s sets the topic of %s: %s\n", from, w[3], plain(text_of(line))
        next
    }
    if (cmd == "QUIT") {
        printf "*** %s quits (%s)\n", from, plain(text_of(line))
        next
    }
    if (cmd == "PART") {
        printf "*** %s leaves %s\n", from, w[3]
        next
    }
    if (cmd == "NICK") {
        printf "*** %s is now known as %s\n", from, w[3]
        next
    }
    if (cmd == "SQUIT") {
        printf "*** %s leaves the network (%s)\n", w[from == "" ? 2 : 3], text_of(line)
        next
    }
}
END {
    flush_hub_burst()
    flush_our_burst()
}
