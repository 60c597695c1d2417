#!/bin/sh
# The package test of the test command: builds the Debian package from a copy of the
# sources (as from a clean clone) and checks it with lintian. Then, in a throw-away root
# (an overlay of this machine's / in mount and network namespaces of its own, gone when
# the test ends), it installs the package with apt-get, checks the installed files, units,
# manual pages and the programs' hardening, logs a temporary account in through them (the
# package's own test, debian/tests/login) and purges the package. So nothing on the
# machine changes: its packages, accounts and files stay as they are, a zoderaza package
# installed on it included, and runs may overlap.
# Where no overlay can be made (a container without the right to mount), it installs on
# the machine itself, one run at a time, and only when no zoderaza package is installed:
# it refuses otherwise, since that package is not its own.
# Usage: tools/package-test.sh
set -eu
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }
fail() { echo "package test: $*" >&2; exit 1; }
installed() {
    dpkg-query -W -f '${db:Status-Status}' zoderaza 2>/dev/null | grep -qv '^not-installed$'
}

# Inside the root the package is installed in (the throw-away one, or the machine's):
# package-test.sh --inside ROOT-KIND DEB, run from the copy of the sources.
if [ "${1:-}" = --inside ]; then
    kind=$2 deb=$3
    if installed; then
        [ "$kind" = throw-away ] || fail "a zoderaza package is installed (not by this test)"
        echo "package test: the zoderaza package installed on this machine is purged in" \
             "the throw-away root only"
        apt_get purge zoderaza >/dev/null
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/zoderaza-package-root.XXXXXX")
    trap 'if installed; then apt_get purge zoderaza >/dev/null; fi; rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM HUP
    apt_get install --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "apt-get install failed"; }

    version=$(dpkg-parsechangelog -l debian/changelog -S Version)
    /usr/sbin/zoderaza -V | grep -q "quarvel $version " ||
        fail "debian/changelog gives $version, the server $(/usr/sbin/zoderaza -V | tail -n 1)"
    # Whatever cmake --install puts in place is in the package: each program with its
    # manual page, each configuration of contrib/ as an example; and the pages name only
    # what the package holds.
    for page in doc/*.8; do
        program=$(basename "$page" .8)
        [ -x "/usr/sbin/$program" ] || fail "/usr/sbin/$program is not installed"
        [ -f "/usr/share/man/man8/$program.8.gz" ] || fail "no manual page for $program"
    done
    for template in $(cd contrib && find . -type f | sort); do
        file="/usr/share/doc/zoderaza/examples/${template#./}"
        [ -f "${file%.in}" ] || fail "${file%.in} is not installed"
    done
    # Built as hardened as the project's own build, Debian's flags and its own together.
    sh tests/hardening_test.sh /usr/sbin/zoderaza /usr/sbin/zoderaza-proxy ||
        fail "the installed programs are not hardened"
    dpkg -L zoderaza >"$work/files"
    sh tests/manpage_paths_test.sh "$work/files" /usr /lib/systemd/system \
        /usr/share/man/man8/zoderaza*.8.gz
    # The sockets are not enabled on installation (port 110 carries passwords in the clear,
    # and stunnel's door serves only a stunnel set up for it).
    for socket in zoderaza.socket zoderaza-stunnel.socket; do
        [ ! -e "/etc/systemd/system/sockets.target.wants/$socket" ] ||
            fail "installing enabled $socket"
    done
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
    exit 0
fi
[ $# -eq 0 ] || { echo "usage: tools/package-test.sh" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zoderaza-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
# What the machine's package database says of zoderaza, before and after.
machine_state() {
    dpkg-query -W -f '${db:Status-Status} ${Version}' zoderaza 2>/dev/null || true
    grep -c ' zoderaza:' /var/log/dpkg.log 2>/dev/null || true
}
before=$(machine_state)

# The throw-away root: an overlay of / (and of /usr, /var and /etc where they are file
# systems of their own) whose changes go to a tmpfs, with fresh /proc, /tmp and /run, the
# machine's /dev and /sys, and the copy of the sources at its own path. Usage:
# throw-away-root WORK COMMAND...; an empty COMMAND only shows that one can be made.
throw_away_root='
set -eu
work=$1; shift
layers=$work/layers root=$work/layers/root
mount -t tmpfs -o mode=0700 zoderaza-package "$layers"
for dir in "" usr var etc; do
    [ -z "$dir" ] || mountpoint -q "/$dir" || continue
    mkdir -p "$layers/upper/$dir" "$layers/work/$dir" "$root/$dir"
    mount -t overlay zoderaza-package -o \
        "lowerdir=/$dir,upperdir=$layers/upper/$dir,workdir=$layers/work/$dir" "$root/$dir"
done
[ $# -gt 0 ] || exit 0
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mkdir -p "$root/run/lock" "$root$work/src"
mount --bind "$work/src" "$root$work/src"
ip link set lo up
exec chroot "$root" sh -c "cd \"\$1\" && shift && exec \"\$@\"" chroot "$work/src" "$@"
'
mkdir "$work/layers"
if $SUDO unshare --mount --propagation private sh -c "$throw_away_root" probe "$work" \
        2>/dev/null; then
    kind=throw-away
else
    kind=machine
    # One run at a time on the machine, and never over a package that is not its own.
    lock=/run/lock/zoderaza-package-test.lock
    exec 9>"$lock"
    flock 9
    ! installed || fail "a zoderaza package is installed on this machine and no throw-away" \
        "root can be made here (no overlay mount), so the test leaves it alone and stops;" \
        "purge it (apt-get purge zoderaza) or run where namespaces and overlays work"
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
# Where the root can read it: the bound copy of the sources.
cp "$deb" "$work/src/"
deb="$work/src/$(basename "$deb")"

if [ "$kind" = throw-away ]; then
    $SUDO unshare --mount --net --propagation private sh -c "$throw_away_root" root "$work" \
        sh tools/package-test.sh --inside "$kind" "$deb"
    [ "$(machine_state)" = "$before" ] ||
        fail "the machine's package database changed: $before, now $(machine_state)"
else
    (cd "$work/src" && sh tools/package-test.sh --inside "$kind" "$deb")
fi
echo "package test: built $(basename "$deb"), lintian clean, installed in the $kind root," \
     "logged in, purged"
