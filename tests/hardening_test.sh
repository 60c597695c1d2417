#!/bin/sh
# Checks that programs are built hardened, as devscripts' hardening-check sees them: PIE,
# stack protector, fortified C library calls, read-only relocations and immediate binding,
# stack clash protection and, on x86-64, control-flow protection. Two of these it cannot
# always see, and they are looked for in the code instead: it knows the stack clash probes
# of variable-sized frames only, not the probe loop of a large fixed frame; and a program
# is marked for control-flow protection only when every object linked in is, which the C
# library's start files are not on every release (Debian 12's), so there main is looked
# at for the instruction that marks it.
# Usage: hardening_test.sh [--nofortify] program...
#   --nofortify: the build does not fortify by design (no optimisation, or a sanitizer's).
set -eu
fail() { echo "hardening: $*" >&2; exit 1; }
command -v hardening-check >/dev/null ||
    { echo "hardening-check is not installed (Debian package devscripts)"; exit 77; }
command -v objdump >/dev/null ||
    { echo "objdump is not installed (Debian package binutils)"; exit 77; }
fortify=yes
if [ "${1:-}" = --nofortify ]; then fortify=no; shift; fi
[ $# -gt 0 ] || { echo "usage: hardening_test.sh [--nofortify] program..." >&2; exit 2; }

options=""
[ "$fortify" = yes ] || options="$options --nofortify"
cet=no
if [ "$(uname -m)" = x86_64 ]; then
    cet=yes
    start_files=$(${CC:-cc} -print-file-name=Scrt1.o)
    readelf -n "$start_files" | grep -q 'x86 feature: IBT, SHSTK' || cet=code
fi
[ "$cet" = yes ] || options="$options --nocfprotection"

for program in "$@"; do
    [ -x "$program" ] || fail "$program is not an installed program"
    # shellcheck disable=SC2086  # each word an option
    report=$(hardening-check $options "$program") ||
        { echo "$report"; fail "$program is not hardened"; }
    # An "unknown" passes hardening-check; a fortified build must call checked functions.
    if [ "$fortify" = yes ]; then
        echo "$report" | grep -q '^ Fortify Source functions: yes' ||
            { echo "$report"; fail "$program calls no fortified function"; }
    fi
    code=$(objdump -d --no-show-raw-insn "$program")
    echo "$code" | grep -Eq 'orq? +\$0x0,\(%rsp\)' ||
        fail "$program has no stack clash probe: not built with -fstack-clash-protection"
    if [ "$cet" = code ]; then
        # main is where the start-up code hands it to __libc_start_main, which a stripped
        # program shows as well.
        entry=$(readelf -h "$program" | awk '/Entry point address/ { print $4 }')
        main=$(objdump -d --no-show-raw-insn --start-address="$entry" \
                   --stop-address=$((entry + 64)) "$program" |
               sed -n 's/.*lea .*(%rip),%rdi *# *\([0-9a-f]*\).*/\1/p' | head -n 1)
        [ -n "$main" ] || fail "$program: no main found from its entry $entry"
        objdump -d --no-show-raw-insn --start-address=0x"$main" \
            --stop-address=$((0x$main + 4)) "$program" | grep -q endbr64 ||
            fail "$program's main does not begin with endbr64: not built with -fcf-protection"
    fi
done
echo "hardened: $*"
