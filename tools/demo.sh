#!/bin/sh
# Serves a demo mailbox on 127.0.0.1 under tcpserver, with the flags of the shipped
# tcpserver run script. Clients log in with USER and PASS as a temporary account, which
# is removed again when the demo stops (Ctrl-C); --preauth serves a generated Maildir
# pre-authenticated instead, for clients that skip the login (curl).
# Usage: tools/demo.sh [--preauth] [--binary path] [--user name] [port]
# (port 1110, account zodemo by default)
set -eu
cd "$(dirname "$0")/.."
preauth=false binary="" user=zodemo
while [ $# -gt 0 ]; do
    case $1 in
        --preauth) preauth=true ;;
        --binary) binary=$2; shift ;;  # a server built already: no packages, no build
        --user) user=$2; shift ;;
        *) break ;;
    esac
    shift
done
port="${1:-1110}"
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

if [ -z "$binary" ]; then
    tools/install-packages.sh build-essential cmake libcrypt-dev ucspi-tcp passwd curl \
        fetchmail mutt
    # A tree of its own: the tests of build/ are left as they are.
    cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        -DZODERAZA_BENCH=OFF >/dev/null
    cmake --build build-demo -j "$(nproc)" --target zoderaza
    binary=build-demo/zoderaza
fi
binary=$(realpath "$binary")

if $preauth; then
    demo="${TMPDIR:-/tmp}/zoderaza-demo"
    rm -rf "$demo"
    mkdir -p "$demo"
    (. tools/temporary-account.sh; maildir_create "$demo/Maildir" "$(id -un)")
    echo "Serving $demo/Maildir pre-authenticated on 127.0.0.1:$port (Ctrl-C to stop). Try:"
    echo "  curl -s pop3://127.0.0.1:$port/        # list"
    echo "  curl -s pop3://127.0.0.1:$port/1       # retrieve message 1"
    echo "  curl -s -X UIDL pop3://127.0.0.1:$port/"
    exec tcpserver -v -R -H -l 0 -c 10 127.0.0.1 "$port" "$binary" -a -m "$demo/Maildir"
fi

# A login takes on the account's identity, so the server starts as root.
password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
account() { $SUDO sh -c '. tools/temporary-account.sh; "$@"' account "$@"; }
if account account_taken "$user"; then
    echo "demo: an account named $user exists already and is not the demo's" >&2
    exit 1
fi
account account_remove "$user"  # what a demo that was killed left
server=""
cleanup() {
    [ -z "$server" ] || $SUDO kill "$server" 2>/dev/null || true
    account account_remove "$user"
    echo "demo: removed the account $user"
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP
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
  printf 'poll 127.0.0.1 proto pop3 port $port user "$user" password "$password" sslproto "" mda "cat"\n' | fetchmail --nodetach --keep --nosyslog -f -
  mutt -e 'set ssl_starttls=no ssl_force_tls=no' -f pop://$user:$password@127.0.0.1:$port/
(POP3 without TLS sends the password in the clear: fine on loopback, as here.)
EOF
$SUDO tcpserver -v -R -H -l 0 -c 10 127.0.0.1 "$port" "$binary" &
server=$!
wait "$server" || true
server=""
