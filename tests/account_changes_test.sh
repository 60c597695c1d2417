#!/bin/sh
# The Login tests while the system's accounts change, as useradd and chpasswd change them
# (the new file renamed over the old), which other tests and other work on the machine do
# at any time: in a mount namespace of its own with /etc writable (an overlay), passwd,
# group and shadow are replaced in a loop while the harness puts the tests' own account
# files in their place for each session.
# Usage: account_changes_test.sh e2e-tests-binary scratch-dir
set -eu
e2e=$1 scratch=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "the harness puts account files in /etc's place only as root"
    exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch/upper" "$scratch/work"

# shellcheck disable=SC2016  # the namespace's own script
unshare --mount --propagation private sh -c '
    set -eu
    scratch=$1 e2e=$2
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" \
        /etc 2>"$scratch/overlay.log" || { cat "$scratch/overlay.log"; exit 77; }
    (while :; do
        for name in passwd group shadow; do
            cp -p "/etc/$name" "/etc/$name+" && mv "/etc/$name+" "/etc/$name"
        done
    done) &
    changes=$!
    status=0
    "$e2e" --gtest_filter="Login.*:Harness.*" || status=$?
    kill "$changes"
    exit "$status"
' changes "$scratch" "$e2e"
