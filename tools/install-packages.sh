#!/bin/sh
# Installs those of the named Debian packages that are missing (with sudo when not root).
# Usage: tools/install-packages.sh package...
set -eu
missing=""
for package in "$@"; do
    dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
        missing="$missing $package"
done
[ -n "$missing" ] || exit 0
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
# Wait for another installation on the same machine rather than fail.
lock="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086  # one word an option or a package
$SUDO apt-get $lock update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get $lock install -y -q --no-install-recommends $missing
