#!/bin/sh
# Serves a generated demo Maildir on 127.0.0.1 under tcpserver, pre-authenticated, with the
# flags of contrib/tcpserver/run.
# Usage: tools/demo.sh [port]   (default 1110)
set -eu
cd "$(dirname "$0")/.."
port="${1:-1110}"

tools/install-packages.sh build-essential cmake libcrypt-dev ucspi-tcp curl

# A tree of its own: the tests of build/ are left as they are.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target zoderaza

demo="${TMPDIR:-/tmp}/zoderaza-demo/Maildir"
rm -rf "$demo"
mkdir -p "$demo/new" "$demo/cur" "$demo/tmp"
now=$(date +%s)
i=1
for subject in "Welcome" "Meeting notes" "A line that starts with a dot"; do
    file="$demo/new/$((now - 100 + i)).demo$i.localhost"
    printf 'From: demo@localhost\nTo: you@localhost\nSubject: %s\n\nMessage %d of the demo mailbox.\n.This line begins with a dot.\n' \
        "$subject" "$i" >"$file"
    touch -d "@$((now - 100 + i))" "$file"
    i=$((i + 1))
done

echo "Serving $demo on 127.0.0.1:$port (Ctrl-C to stop). Try:"
echo "  curl -s pop3://127.0.0.1:$port/        # list"
echo "  curl -s pop3://127.0.0.1:$port/1       # retrieve message 1"
echo "  curl -s -X UIDL pop3://127.0.0.1:$port/"
exec tcpserver -v -R -H -l 0 -c 10 127.0.0.1 "$port" "$PWD/build-demo/zoderaza" -a -m "$demo"
