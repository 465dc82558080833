#!/bin/sh
# A mailer for tests: stores each mail it is given as one file in
# $VORN_TEST_MAIL_DIR (default: "mail" under the working directory), its
# arguments on the first line, then the text read from standard input. The
# file appears complete (written aside, then renamed).
dir="${VORN_TEST_MAIL_DIR:-mail}"
mkdir -p "$dir" || exit 1
tmp="$dir/.tmp.$$"
{
    printf '%s' "ARGS:"
    for a in "$@"; do printf ' %s' "$a"; done
    printf '\n'
    cat
} > "$tmp" || exit 1
mv "$tmp" "$dir/mail.$$" || exit 1
exit 0
