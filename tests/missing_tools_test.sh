#!/bin/sh
# A test that cannot run for want of a tool shows as skipped, with the reason, never as
# passed and never as missing. In a mount namespace that hides groff, tcpserver and
# valgrind, a tree configured as if python3 were absent reports every such test skipped
# with its reason, and the load test, which GoogleTest skips with status 0, is skipped
# too and read so.
# Usage: missing_tools_test.sh cmake ctest source-dir scratch-dir load-tests-binary
set -eu
cmake=$1 ctest=$2 source=$3 scratch=$4 load=$5
[ "$(id -u)" -eq 0 ] || { echo "hiding tools takes a mount namespace, so root"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch"
: >"$scratch/hidden"  # what each hidden tool becomes: a file that cannot run

# shellcheck disable=SC2016  # the namespace's own script
unshare --mount --propagation private sh -c '
    set -eu
    cmake=$1 ctest=$2 source=$3 scratch=$4 load=$5
    for tool in groff tcpserver valgrind; do
        if path=$(command -v "$tool"); then mount --bind "$scratch/hidden" "$path"; fi
    done
    "$cmake" -S "$source" -B "$scratch/tree" -DBUILD_TESTING=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$scratch/configure.log"
    "$ctest" --test-dir "$scratch/tree" -V -R "^(manpage|interop|Memcheck|Sandbox)\\." \
        >"$scratch/ctest.log" 2>&1 || true
    "$ctest" --test-dir "$scratch/tree" --show-only=json-v1 >"$scratch/tests.json"
    "$load" >"$scratch/load.log" 2>&1 || echo "status $?" >>"$scratch/load.log"
' hide "$cmake" "$ctest" "$source" "$scratch" "$load"

fail() { echo "$*" >&2; exit 1; }
log=$scratch/ctest.log
results=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" || true)
expected="manpage.zoderaza manpage.zoderaza-proxy Memcheck.FullSessions
    Sandbox.LoginUnderTheServiceUnit interop.Tcpserver interop.Demo interop.ScaleOut"
for name in $expected; do
    echo "$results" | grep -q -E ": $name \.+\*+Skipped" ||
        fail "$name is not reported as skipped: $(cat "$log")"
done
! echo "$results" | grep -v -E '\*+Skipped' || fail "a test ran or failed: $(cat "$log")"
for reason in "groff is not installed (Debian package groff-base)" \
              "python3 is not installed (Debian package python3)" \
              "valgrind is not installed (Debian package valgrind)"; do
    grep -q -F "$reason" "$log" || fail "no \"$reason\" in: $(cat "$log")"
done
grep -q -F "tcpserver (ucspi-tcp) is not installed" "$scratch/load.log" &&
    grep -q -F "[  SKIPPED ]" "$scratch/load.log" ||
    fail "the load test does not skip without tcpserver: $(cat "$scratch/load.log")"
grep -A 8 -F '"name" : "Load.TwoHundredConcurrentSessions"' "$scratch/tests.json" |
    grep -A 3 -F '"SKIP_REGULAR_EXPRESSION"' | grep -q -F '"\\[  SKIPPED \\]"' ||
    fail "CTest does not take the load test's skip for one"
echo "every test that lacks its tool is reported skipped, with the reason"
