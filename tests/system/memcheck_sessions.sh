#!/bin/sh
# Full sessions under valgrind memcheck: a pre-authenticated one that lists, reads, deletes
# and commits, and a login with USER and PASS against a wrapped account database with a
# real crypt(3) hash. Any memcheck error fails the test; the heap that the server keeps
# until exit by design is no error, so leaks are not checked.
# Usage: memcheck_sessions.sh VALGRIND SERVER NSS_WRAPPER UID_WRAPPER RECORDER
# (the tests' preload, which lets nss_wrapper's shadow file answer getspnam_r)
set -eu
valgrind=$1 server=$2 nss_wrapper=$3 uid_wrapper=$4 recorder=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

maildir() {
    mkdir -p "$1/new" "$1/cur" "$1/tmp"
    printf 'Subject: one\n\nbody\n.dotted\n' >"$1/new/1000.a"
    printf 'Subject: two\r\n\r\nlast line open' >"$1/cur/1001.b:2,S"
    awk 'BEGIN { for (i = 0; i < 400; i++) print "line " i " of a message sent in many writes" }' \
        >"$1/new/1002.c"
    touch -d @1000 "$1/new/1000.a"
    touch -d @1001 "$1/cur/1001.b:2,S"
    touch -d @1002 "$1/new/1002.c"
    printf 'stale\n' >"$1/tmp/old"
    touch -d @1000 "$1/tmp/old"
}

# Runs the server under memcheck with the given input and, before valgrind, the variables
# of $server_env and the command of $identity; fails on any error that memcheck reports.
server_env="" identity=""
run() {
    input=$1
    shift
    status=0
    # shellcheck disable=SC2086
    $identity env $server_env "$valgrind" -q --error-exitcode=99 --leak-check=no "$server" "$@" \
        <"$input" >"$work/out" 2>"$work/memcheck" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/memcheck" ]; then
        echo "exit status $status"
        cat "$work/memcheck"
        exit 1
    fi
}

# The last reply must be the mailbox report after the commit.
expect_last() {
    last=$(tail -n 1 "$work/out" | tr -d '\r')
    if [ "$last" != "$1" ]; then
        echo "last reply: $last, wanted: $1"
        cat "$work/out"
        exit 1
    fi
}

maildir "$work/Maildir"
# The server refuses the pre-authenticated mode as root: as root, it runs as the Maildir's
# owner, an id that no account uses, from a copy that this owner can reach.
if [ "$(id -u)" -eq 0 ]; then
    owner=47600
    while getent passwd "$owner" >/dev/null || getent group "$owner" >/dev/null; do
        owner=$((owner + 1))
    done
    chmod 755 "$work"
    chown -R "$owner:$owner" "$work/Maildir"
    cp "$server" "$work/zoderaza"
    identity="setpriv --reuid=$owner --regid=$owner --clear-groups"
fi
printf '%s\r\n' STAT LIST UIDL "LIST 2" "UIDL 3" "RETR 1" "RETR 2" "RETR 3" "TOP 3 2" "TOP 1 0" \
    "DELE 2" "RETR 2" "LIST 9" RSET "DELE 1" NOOP CAPA bogus "PASS x" QUIT >"$work/preauth"
preauth_server=$server
[ -z "$identity" ] || server=$work/zoderaza
run "$work/preauth" -d -u alice -m "$work/Maildir" -r 127.0.0.1
server=$preauth_server identity=""
expect_last "+OK maildir: 2 message(s) 16720 octet(s)"
[ "$(ls "$work/Maildir/cur" | tr '\n' ' ')" = "1001.b:2,S 1002.c:2 " ] ||
    { echo "cur/ after the commit:"; ls "$work/Maildir/cur"; exit 1; }

maildir "$work/home/Maildir"
hash=$(openssl passwd -6 -salt memcheck0 's3cret words')
printf 'carol:x:4711:4711::%s:/bin/sh\n' "$work/home" >"$work/passwd"
printf 'carol:x:4711:\nmail:x:4712:carol\n' >"$work/group"
printf 'carol:%s:19000:0:99999:7:::\n' "$hash" >"$work/shadow"
printf '%s\r\n' "USER carol" "PASS s3cret words" STAT "RETR 3" "DELE 1" QUIT >"$work/login"
server_env="LD_PRELOAD=$nss_wrapper:$uid_wrapper:$recorder NSS_WRAPPER_PASSWD=$work/passwd
    NSS_WRAPPER_GROUP=$work/group NSS_WRAPPER_SHADOW=$work/shadow UID_WRAPPER=1 UID_WRAPPER_ROOT=1"
run "$work/login" -r 127.0.0.1
expect_last "+OK maildir: 2 message(s) 16720 octet(s)"
