#!/bin/sh
# The package test of the test command: builds the Debian package from a copy of the
# sources (as from a clean clone), checks it with lintian, installs it with apt-get, checks
# the installed files and units, logs a temporary account in through them (the package's
# own test, debian/tests/login), then purges the package, leaving the machine as it was.
# Installing is machine-wide, so one run at a time holds the lock; a package found
# installed under the lock is what an aborted run left, and is purged first.
set -eu
cd "$(dirname "$0")/.."
lock=/run/lock/zoderaza-package-test.lock
if [ "${ZODERAZA_PACKAGE_LOCK:-}" != "$lock" ]; then
    exec env ZODERAZA_PACKAGE_LOCK="$lock" flock "$lock" "$0" "$@"
fi
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }
fail() { echo "package test: $*" >&2; exit 1; }
installed() {
    dpkg-query -W -f '${db:Status-Status}' zoderaza 2>/dev/null | grep -qv '^not-installed$'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zoderaza-package.XXXXXX")
ours=false
cleanup() {
    if $ours && installed; then apt_get purge zoderaza >/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
if installed; then
    echo "package test: purging the zoderaza package an earlier run left"
    apt_get purge zoderaza >/dev/null
fi

# The sources as a clone has them (with changes not yet committed), no build trees.
mkdir "$work/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null -cf - -T - |
        tar -xf - -C "$work/src"
else
    tar --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$work/src"
fi
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=6" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "dpkg-buildpackage failed"; }
deb=$(ls "$work"/zoderaza_*.deb)
report=$(lintian --fail-on error,warning "$work"/*.changes 2>&1) ||
    { echo "$report"; fail "lintian reports errors or warnings"; }

ours=true
apt_get install --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install failed"; }

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
/usr/sbin/zoderaza -V | grep -q "quarvel $version " ||
    fail "debian/changelog gives $version, the server $(/usr/sbin/zoderaza -V | tail -n 1)"

# Whatever cmake --install puts in place is in the package: each program with its manual
# page, each configuration of contrib/ as an example.
for page in doc/*.8; do
    program=$(basename "$page" .8)
    [ -x "/usr/sbin/$program" ] || fail "/usr/sbin/$program is not installed"
    [ -f "/usr/share/man/man8/$program.8.gz" ] || fail "no manual page for $program"
done
for template in $(cd contrib && find . -type f | sort); do
    file="/usr/share/doc/zoderaza/examples/${template#./}"
    [ -f "${file%.in}" ] || fail "${file%.in} is not installed"
done
# The socket is not enabled on installation (port 110 carries passwords in the clear).
[ ! -e /etc/systemd/system/sockets.target.wants/zoderaza.socket ] ||
    fail "installing enabled zoderaza.socket"
man=""; command -v man >/dev/null || man=--man=no
sh tests/systemd_units_test.sh /lib/systemd/system \
    /usr/share/doc/zoderaza/examples/xinetd/zoderaza $man
$SUDO debian/tests/login

apt_get purge zoderaza >/dev/null
! installed || fail "zoderaza is still installed after purging"
left=$(ls -d /usr/sbin/zoderaza* /usr/share/doc/zoderaza /lib/systemd/system/zoderaza* \
       /usr/share/man/man8/zoderaza* /var/lib/systemd/deb-systemd-helper-*/zoderaza* \
       2>/dev/null || true)
[ -z "$left" ] || fail "purging left $left"
echo "package test: built $(basename "$deb"), lintian clean, installed, logged in, purged"
