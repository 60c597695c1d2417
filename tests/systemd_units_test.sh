#!/bin/sh
# The installed systemd units pass systemd-analyze verify without a word, alone and with
# the balancer's drop-ins (installed among the examples beside the xinetd service), the
# service of stunnel's door differs from the plain one only in running the reader, the
# service rates 2.0 or lower in systemd-analyze security, the socket limits clients as the
# xinetd service does (instances, per_source) and the firewall rules do (per client), or
# behind the balancer as haproxy.cfg does, and the service's limits hold a session of the
# largest mailbox measured but no core file.
# Usage: systemd_units_test.sh unit-dir xinetd-service [--man=no]
set -eu
units=$1 xinetd=$(realpath "$2") man=${3:-}
examples=$(dirname "$(dirname "$xinetd")")
fail() { echo "$*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }

# Run from the unit directory, where systemd-analyze looks for the template's instance.
cd "$units"
out=$(systemd-analyze verify $man ./zoderaza.socket ./zoderaza@.service \
          ./zoderaza-stunnel.socket ./zoderaza-stunnel@.service 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
# stunnel's door runs the same session behind the reader: every setting but the command
# and the description is the plain service's, so that neither loses a restriction alone.
settings() { grep -v -e '^#' -e '^ExecStart=' -e '^Description=' -e '^Documentation=' "$1"; }
[ "$(settings zoderaza@.service)" = "$(settings zoderaza-stunnel@.service)" ] ||
    fail "zoderaza-stunnel@.service's settings differ from zoderaza@.service's"
grep -q '^ExecStart=-/.*/zoderaza-proxy -U /.*/zoderaza$' zoderaza-stunnel@.service ||
    fail "zoderaza-stunnel@.service does not run the server behind zoderaza-proxy -U"

rating=$(systemd-analyze security --offline=yes --no-pager ./zoderaza@.service 2>&1 |
         sed -n 's/^→ Overall exposure level for zoderaza@[^:]*: \([0-9.]*\) .*/\1/p')
[ -n "$rating" ] || fail "no rating from systemd-analyze security"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "exposure $rating, above 2.0"

setting() { sed -n "s/^ *$1 *= *\([0-9]*\).*/\1/p" "$2"; }
[ "$(setting MaxConnections zoderaza.socket)" = "$(setting instances "$xinetd")" ] ||
    fail "MaxConnections differs from the xinetd service's instances"
[ "$(setting MaxConnectionsPerSource zoderaza.socket)" = "$(setting per_source "$xinetd")" ] ||
    fail "MaxConnectionsPerSource differs from the xinetd service's per_source"
# A session of a million messages peaks at 161.7 MB in the benchmark: a fifth above that
# at least. One process, so a handful of tasks; no core (hashes in memory).
memory=$(sed -n 's/^MemoryMax=\([0-9]*\)\([KMG]\)$/\1 \2/p' zoderaza@.service)
[ -n "$memory" ] || fail "zoderaza@.service sets no MemoryMax= in K, M or G"
echo "$memory" | awk '{ n = $1 * ($2 == "K" ? 1024 : $2 == "M" ? 1048576 : 1073741824);
                        exit !(n >= 1.2 * 161.7e6) }' ||
    fail "MemoryMax=$(echo "$memory" | tr -d ' ') is below a million messages' peak of" \
        "161.7 MB and a fifth"
tasks=$(setting TasksMax zoderaza@.service)
[ -n "$tasks" ] && [ "$tasks" -ge 1 ] && [ "$tasks" -le 16 ] ||
    fail "zoderaza@.service sets no TasksMax= of a few tasks"
[ "$(setting LimitCORE zoderaza@.service)" = 0 ] || fail "zoderaza@.service allows core files"

# Behind the balancer every connection comes from it: the socket's drop-in lifts the
# per-address limit, and haproxy.cfg keeps it for each client address, with the socket's
# MaxConnections as each backend's maxconn.
balancer=$(mktemp -d)
trap 'rm -rf "$balancer"' EXIT
cp zoderaza.socket zoderaza@.service "$balancer"
cp -R "$examples/haproxy/systemd/zoderaza.socket.d" \
    "$examples/haproxy/systemd/zoderaza@.service.d" "$balancer"
out=$(cd "$balancer" && systemd-analyze verify $man ./zoderaza.socket ./zoderaza@.service 2>&1) ||
    fail "systemd-analyze verify with the balancer's drop-ins: $out"
[ -z "$out" ] || fail "systemd-analyze verify with the balancer's drop-ins: $out"
[ "$(setting MaxConnectionsPerSource "$balancer/zoderaza.socket.d/balancer.conf")" = 0 ] ||
    fail "the balancer's socket drop-in keeps a per-address limit"
haproxy="$examples/haproxy/haproxy.cfg"
per_client=$(sed -n 's/.*reject if { sc0_conn_cur gt \([0-9]*\) }.*/\1/p' "$haproxy" | sort -u)
[ "$per_client" = "$(setting MaxConnectionsPerSource zoderaza.socket)" ] ||
    fail "haproxy.cfg limits a client address to '$per_client', not the socket's per-source limit"
# A lone host's firewall rules count each IPv4 address and IPv6 /64 as one client, to the
# same limit.
per_client=$(sed -n 's/.* ct count over \([0-9]*\) .*/\1/p' "$examples/nftables/zoderaza.nft" |
             sort -u)
[ "$per_client" = "$(setting MaxConnectionsPerSource zoderaza.socket)" ] ||
    fail "nftables/zoderaza.nft limits a client to '$per_client', not the socket's per-source limit"
per_backend=$(sed -n 's/^ *default-server .*maxconn \([0-9]*\).*/\1/p' "$haproxy")
[ "$per_backend" = "$(setting MaxConnections zoderaza.socket)" ] ||
    fail "haproxy.cfg's maxconn for a backend is '$per_backend', not the socket's MaxConnections"
echo "verified; exposure $rating"
