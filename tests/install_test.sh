#!/bin/sh
# Stages `cmake --install` of a build with the prefix given and checks what an
# administrator gets: a server and a PROXY reader that run, their manual pages naming only
# files installed, the configurations of contrib/ as examples naming this prefix's
# programs (no template left), runnable run scripts, and the systemd units where systemd
# looks for them.
# Usage: install_test.sh cmake build-dir stage-dir prefix source-dir
set -eu
cmake=$1 build=$2 stage=$3 prefix=$4 source=$5
rm -rf "$stage"
DESTDIR="$stage" "$cmake" --install "$build" --prefix "$prefix" >/dev/null
root="$stage$prefix"
fail() { echo "$*" >&2; exit 1; }

"$root/sbin/zoderaza" -V | grep -q "Maildir POP3 daemon" || fail "the staged server does not run"
test -f "$root/share/man/man8/zoderaza.8" || fail "no manual page"
"$root/sbin/zoderaza-proxy" 2>&1 | grep -q "^usage: " || fail "the staged reader does not run"
test -f "$root/share/man/man8/zoderaza-proxy.8" || fail "no manual page for the reader"
examples="$root/share/doc/zoderaza/examples"
for template in $(cd "$source/contrib" && find . -type f | sort); do
    file="$examples/${template%.in}"
    test -f "$file" || fail "$template is not installed as $file"
    ! grep -n '@[A-Z_]*@' "$file" || fail "$file keeps a placeholder"
    # Every program named by a full path is one of this prefix's.
    for named in $(grep -o '/[a-z/]*/sbin/zoderaza[a-z-]*' "$file" || true); do
        case $named in
            "$prefix"/sbin/*) ;;
            *) fail "$file names $named, not a program of $prefix" ;;
        esac
        test -x "$stage$named" || fail "$file names $named, which is not installed"
    done
    if [ -x "$source/contrib/$template" ]; then test -x "$file" || fail "$file lost its x bit"; fi
done
(cd "$stage" && find . -mindepth 1 -printf '/%P\n') >"$stage.files"
sh "$source/tests/manpage_paths_test.sh" "$stage.files" "$prefix" "$prefix/lib/systemd/system" \
    "$root"/share/man/man8/*.8 >/dev/null
for unit in zoderaza.socket zoderaza@.service zoderaza-stunnel.socket zoderaza-stunnel@.service; do
    cmp -s "$examples/systemd/$unit" "$root/lib/systemd/system/$unit" ||
        fail "$unit is not in $prefix/lib/systemd/system"
done
echo "installed for $prefix"
