#!/bin/sh
# The installed systemd units pass systemd-analyze verify without a word, the service
# rates 2.0 or lower in systemd-analyze security, and the socket limits clients as the
# xinetd service does (instances, per_source).
# Usage: systemd_units_test.sh unit-dir xinetd-service [--man=no]
set -eu
units=$1 xinetd=$(realpath "$2") man=${3:-}
fail() { echo "$*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }

# Run from the unit directory, where systemd-analyze looks for the template's instance.
cd "$units"
out=$(systemd-analyze verify $man ./zoderaza.socket ./zoderaza@.service 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

rating=$(systemd-analyze security --offline=yes --no-pager ./zoderaza@.service 2>&1 |
         sed -n 's/^→ Overall exposure level for zoderaza@[^:]*: \([0-9.]*\) .*/\1/p')
[ -n "$rating" ] || fail "no rating from systemd-analyze security"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "exposure $rating, above 2.0"

setting() { sed -n "s/^ *$1 *= *\([0-9]*\).*/\1/p" "$2"; }
[ "$(setting MaxConnections zoderaza.socket)" = "$(setting instances "$xinetd")" ] ||
    fail "MaxConnections differs from the xinetd service's instances"
[ "$(setting MaxConnectionsPerSource zoderaza.socket)" = "$(setting per_source "$xinetd")" ] ||
    fail "MaxConnectionsPerSource differs from the xinetd service's per_source"
echo "verified; exposure $rating"
