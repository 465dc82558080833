# Prints a recorded link transcript (the replay format of "vorn -r": one
# line per protocol line, "W: " before the lines vorn sent) as a person
# would read the conversation in it. Used by tools/run demo.
function text_of(line,    i) {
    i = index(line, " :")
    return i ? substr(line, i + 2) : ""
}
function nick_of(prefix) {
    sub(/^:/, "", prefix)
    sub(/!.*/, "", prefix)
    return prefix
}
function flush_burst() {
    if (burst_users || burst_channels)
        printf "*** %s bursts %d users and %d channels\n", hub, burst_users, burst_channels
    burst_users = burst_channels = 0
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
    n = split(line, w, " ")
    if (n == 0)
        next
    # Handshake and keep-alives say nothing to a reader.
    if (w[1] == "PASS" || w[1] == "CAPAB" || w[1] == "SVINFO" || w[1] == "PING" || w[2] == "PONG" || w[1] == "PONG")
        next
    if (w[1] == "SERVER") {
        if (sent) {
            printf "*** vorn links as %s\n", w[2]
        } else {
            hub = w[2]
            printf "*** linked to the hub %s\n", w[2]
        }
        next
    }
    if (w[1] == "BURST") {
        if (!sent && n == 2)
            flush_burst()
        next
    }
    if (!sent && w[1] == "NICK" && n >= 10) {
        if (n > 10 || w[1] == "NICK") {
            burst_users++
            if (burst_users <= 3)
                printf "    %s (%s@%s) is on %s\n", w[2], w[6], w[7], w[8]
            else if (burst_users == 4)
                print "    ..."
        }
        next
    }
    if (!sent && w[2] == "SJOIN") {
        burst_channels++
        next
    }
    if (sent && w[1] == "NICK") {
        printf "*** %s joins the network (%s)\n", w[2], text_of(line)
        next
    }
    if (w[2] == "PRIVMSG" || w[2] == "NOTICE") {
        from = nick_of(w[1])
        if (sent)
            printf "-%s- %s\n", from, text_of(line)
        else
            printf "<%s> /msg %s %s\n", from, w[3], text_of(line)
        next
    }
    if (sent && w[1] == "AKILL") {
        printf "*** G-line on %s@%s for %s seconds: %s\n", w[3], w[2], w[4], text_of(line)
        next
    }
    if (sent && w[1] == "RAKILL") {
        printf "*** G-line on %s@%s removed\n", w[3], w[2]
        next
    }
    if (sent && (w[2] == "SJOIN" || w[2] == "JOIN")) {
        printf "*** %s joins %s\n", nick_of(w[1]), (w[2] == "SJOIN" ? w[4] : w[3])
        next
    }
    if (w[2] == "MODE" || w[1] == "SVSMODE" || w[2] == "SVSMODE") {
        who = (w[1] == "SVSMODE") ? "services" : nick_of(w[1])
        rest = line
        sub(/^[^ ]+ [^ ]+ /, "", rest)
        if (w[1] == "SVSMODE")
            rest = substr(line, 9)
        printf "*** %s sets mode %s\n", who, rest
        next
    }
    if (w[2] == "TOPIC") {
        printf "*** %s sets the topic of %s: %s\n", nick_of(w[1]), w[3], text_of(line)
        next
    }
    if (w[2] == "QUIT") {
        printf "*** %s quits (%s)\n", nick_of(w[1]), text_of(line)
        next
    }
    if (w[2] == "JOIN" || w[2] == "PART") {
        printf "*** %s %s %s\n", nick_of(w[1]), (w[2] == "JOIN" ? "joins" : "leaves"), w[3]
        next
    }
}
END { flush_burst() }
