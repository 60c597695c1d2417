#!/bin/sh
# Serves a demo mailbox on 127.0.0.1 under tcpserver (-v -R -H -l 0, as the shipped
# backend's run script), and shows the sessions' log lines as they happen. Clients log in
# with USER and PASS as a temporary account, which is removed again when the demo stops
# (Ctrl-C); --preauth serves a generated Maildir pre-authenticated instead, for clients
# that skip the login (curl), and removes it again.
# The server's syslog lines go to a listener of the demo's own on a private /dev/log (a
# mount namespace with /dev overlaid), so they show whether or not the host runs a
# syslog daemon, and reach no log of the host's.
set -eu
cd "$(dirname "$0")/.."
usage() {
    cat <<EOF
usage: tools/demo.sh [--preauth] [--binary path] [--user name] [port]
Serves a demo mailbox on 127.0.0.1:port (1110 by default) under tcpserver until Ctrl-C,
with the sessions' log lines as they happen.
  --preauth      serve a generated Maildir pre-authenticated, for clients that skip the
                 login, instead of a temporary account's with USER and PASS
  --binary path  a server built already: no packages, no build
  --user name    the temporary account's name (zodemo)
  -h, --help     print this and do nothing else
EOF
}
preauth=false binary="" user=zodemo port=1110
while [ $# -gt 0 ]; do
    case $1 in
        -h|--help) usage; exit 0 ;;
        --preauth) preauth=true ;;
        --binary|--user)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            if [ "$1" = --binary ]; then binary=$2; else user=$2; fi
            shift ;;
        -*) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
        *) break ;;
    esac
    shift
done
refuse() { echo "demo: $1" >&2; usage >&2; exit 2; }
if [ $# -gt 0 ]; then port=$1; shift; fi
[ $# -eq 0 ] || refuse "one port at most, and nothing after it: $*"
case $port in
    ''|*[!0-9]*) refuse "the port must be a number, not $port" ;;
esac
# Its length first: a number too long for the shell's arithmetic is no port either.
if [ ${#port} -gt 5 ] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    refuse "the port must be from 1 to 65535, not $port"
fi
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

# Whether tcpserver could not listen on 127.0.0.1:port, asked before anything is built
# or made. Only the smallest roots lack python3; there the question waits for the
# packages below to bring it.
port_in_use() {
    python3 - "$port" 2>/dev/null <<'PROBE'
import errno, socket, sys
with socket.socket() as probe:
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as tcpserver binds
    try:
        probe.bind(("127.0.0.1", int(sys.argv[1])))
    except OSError as error:
        # Below 1024 only root may bind: the server gets the port through sudo.
        sys.exit(0 if error.errno == errno.EADDRINUSE else 1)
sys.exit(1)
PROBE
}
refuse_taken_port() {
    if port_in_use; then
        echo "demo: port $port on 127.0.0.1 is in use; give another: tools/demo.sh PORT" >&2
        exit 1
    fi
}
port_checked=false
if command -v python3 >/dev/null; then refuse_taken_port; port_checked=true; fi

if [ -z "$binary" ]; then
    tools/install-packages.sh build-essential cmake libcrypt-dev ucspi-tcp passwd curl \
        fetchmail mutt python3 util-linux
    $port_checked || refuse_taken_port
    # A tree of its own: the tests of build/ are left as they are.
    cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        -DZODERAZA_BENCH=OFF >/dev/null
    cmake --build build-demo -j "$(nproc)" --target zoderaza
    binary=build-demo/zoderaza
fi
binary=$(realpath "$binary")
account() { $SUDO sh -c '. tools/temporary-account.sh; "$@"' account "$@"; }

# Whoever runs the printed commands: the caller, or the one who called sudo.
client_user=$(id -un)
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then client_user=$SUDO_USER; fi
if $preauth; then
    # Pre-authenticated mode serves the identity it starts with, so never root's.
    owner=$client_user
    [ "$(id -u "$owner")" -ne 0 ] || owner=nobody
elif account account_taken "$user"; then
    echo "demo: an account named $user exists already and is not the demo's" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zoderaza-demo.XXXXXX")
server="" made=""
cleanup() {
    # Whatever ended the demo, the clean-up runs to its end: no further signal stops it,
    # and no failed command, such as a message written to a pipe whose reader Ctrl-C
    # ended too (tools/demo.sh | tee log).
    trap '' INT TERM HUP PIPE
    set +e
    if [ -n "$server" ]; then
        $SUDO kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    case $made in
        account) account account_remove "$user"; say "demo: removed the account $user" ;;
        tree) say "demo: removed $work/Maildir" ;;
    esac
    $SUDO rm -rf "$work"
}
say() { echo "$@" 2>/dev/null; }
trap cleanup EXIT
trap 'exit 0' INT TERM HUP PIPE
chmod 755 "$work"
mkdir "$work/client" "$work/dev"  # the printed commands' files; the private /dev's layers
[ "$client_user" = "$(id -un)" ] || chown "$client_user" "$work/client"

# The server under tcpserver in a mount namespace of its own, which ends with it. There
# a listener prints each datagram sent to /dev/log as a line of the host's mail.log.
listener='
import os, re, socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)  # the sessions log once they are the user
while True:
    text = sock.recv(65536).decode(errors="replace")
    print(re.sub(r"^<[0-9]+>", "", text.rstrip("\n")), flush=True)
'
# shellcheck disable=SC2016  # a script of its own, with its own arguments
private_log='
listener=$1 layers=$2; shift 2
logger=""
if mount -t tmpfs -o mode=0700 demo-dev "$layers" 2>/dev/null &&
    mkdir "$layers/upper" "$layers/work" &&
    mount -t overlay -o "lowerdir=/dev,upperdir=$layers/upper,workdir=$layers/work" \
        demo-dev /dev 2>/dev/null; then
    rm -f /dev/log
    python3 -u -c "$listener" /dev/log &
    logger=$!
    for _ in $(seq 50); do [ -S /dev/log ] && break; sleep 0.1; done
fi
[ -S /dev/log ] && [ ! -L /dev/log ] ||
    echo "demo: no private /dev/log here: the log lines go to the host'\''s syslog"
"$@" &
served=$!
trap '\''kill "$served" 2>/dev/null'\'' TERM INT HUP
wait "$served"
wait "$served" 2>/dev/null  # after a signal, its real end
[ -z "$logger" ] || kill "$logger"
'
if $preauth; then
    # The server runs as the owner, who may not reach a checkout in a private directory.
    cp "$binary" "$work/zoderaza"
    binary=$work/zoderaza
    serve="tcpserver -v -R -H -l 0 -u $(id -u "$owner") -g $(id -g "$owner") -c 10"
    serve="$serve 127.0.0.1 $port $binary -a -m $work/Maildir"
else
    # A login takes on the account's identity, so the server starts as root.
    serve="tcpserver -v -R -H -l 0 -c 10 127.0.0.1 $port $binary"
fi
if $SUDO unshare --mount --propagation private true 2>/dev/null; then
    # shellcheck disable=SC2086  # serve is a command line of words without spaces
    $SUDO unshare --mount --propagation private sh -c "$private_log" demo "$listener" \
        "$work/dev" $serve >"$work/output" 2>&1 &
else
    echo "demo: no mount namespace here: the log lines go to the host's syslog"
    # shellcheck disable=SC2086
    $SUDO $serve >"$work/output" 2>&1 &
fi
server=$!
# tcpserver says "status" once it listens, and ends if it cannot.
for _ in $(seq 100); do
    grep -q 'status: 0/' "$work/output" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q 'status: 0/' "$work/output"; then
    if grep -q 'unable to bind: address already used' "$work/output"; then
        echo "demo: port $port on 127.0.0.1 is in use; give another: tools/demo.sh PORT" >&2
    else
        echo "demo: the server did not start:" >&2
        cat "$work/output" >&2
    fi
    exit 1
fi

client="$work/client"
if $preauth; then
    (. tools/temporary-account.sh; maildir_create "$work/Maildir" "$owner")
    made=tree
    cat <<EOF
Serving $work/Maildir pre-authenticated as $owner on 127.0.0.1:$port; it is removed
when the demo stops (Ctrl-C). Try:
  curl -s pop3://127.0.0.1:$port/        # list
  curl -s pop3://127.0.0.1:$port/1       # retrieve message 1
  curl -s -X UIDL pop3://127.0.0.1:$port/
EOF
else
    password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
    account account_remove "$user"  # what a demo that was killed left
    made=account
    account account_create "$user" "$password"
    url="pop3://$user:$password@127.0.0.1:$port"
    cat <<EOF
Serving the mailbox of the temporary account $user on 127.0.0.1:$port; it is
removed when the demo stops (Ctrl-C).
  user:     $user
  password: $password
Try:
  curl -s $url/        # list
  curl -s $url/1       # retrieve message 1
  printf 'poll 127.0.0.1 proto pop3 port $port user "$user" password "$password" sslproto "" mda "cat"\n' | fetchmail --nodetach --keep --nosyslog --idfile $client/fetchids --pidfile $client/fetchmail.pid -f -
  mutt -e 'set ssl_starttls=no ssl_force_tls=no folder=$client' -f pop://$user:$password@127.0.0.1:$port/
(POP3 without TLS sends the password in the clear: fine on loopback, as here.)
EOF
fi
echo "The server's log, as it happens:"
# In the background: a signal then reaches the trap at once.
tail -n +1 -f --pid="$server" "$work/output" &
wait $! || true
