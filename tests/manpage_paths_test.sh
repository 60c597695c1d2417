#!/bin/sh
# Every file an installed manual page names is one the installation holds: each absolute
# path under the prefix or the unit directory, or naming a zoderaza file outside /etc
# (where the administrator puts copies) and the state that supervisors make at run time
# (/var/lib/supervise, /run), and each path relative to the examples
# directory. No page sends the reader to the source tree (README, contrib/) or keeps a
# template's placeholder.
# Usage: manpage_paths_test.sh file-list prefix unit-dir page...
# (file-list: the installation's paths, one a line, as dpkg -L prints them; a page may be
# gzipped)
set -eu
list=$1 prefix=$2 units=$3
shift 3
examples="$prefix/share/doc/zoderaza/examples"
fail() { echo "$*" >&2; failed=true; }
failed=false
installed() { grep -q -x -F -e "${1%/}" "$list"; }
# The examples directory's own entries, which a relative path may begin with.
tops=$(sed -n "s|^$examples/\([^/]*\)\$|\1|p" "$list")
[ -n "$tops" ] || { echo "no $examples in $list" >&2; exit 1; }

for page in "$@"; do
    name=$(basename "$page")
    # The page's text without roff's escapes and quotes.
    text=$(case $page in *.gz) gzip -dc "$page" ;; *) cat "$page" ;; esac |
           sed -e 's/\\f[BIRP]//g' -e 's/\\f(..//g' -e 's/\\-/-/g' -e 's/\\(ti/~/g' \
               -e 's/\\~/ /g' -e 's/\\[&c]//g' -e 's/\\e/\\/g' -e 's/"//g')
    if echo "$text" | grep -n -o '@[A-Z_]*@' >&2; then
        fail "$name keeps a template's placeholder"
    fi
    if echo "$text" | grep -n -E 'README|source tree|contrib/' >&2; then
        fail "$name sends the reader to files that are not installed"
    fi
    for path in $(echo "$text" | grep -o -E '[~A-Za-z0-9_.@+-]*/[A-Za-z0-9_.@+/-]*' |
                  sed 's/[.,;:]*$//' | sort -u); do
        case $path in
            /etc/*) continue ;;  # copies the administrator makes
            /var/lib/supervise/*|/run/*) continue ;;  # a supervisor's state, sockets made at start
            "$prefix"/*|"$units"/*|/*zoderaza*) ;;
            /*) continue ;;      # the system's own files
            *)
                top=${path%%/*}
                echo "$tops" | grep -q -x -F -e "$top" || continue
                path="$examples/$path" ;;
        esac
        installed "$path" || fail "$name names $path, which is not installed"
    done
done
if $failed; then exit 1; fi
echo "the pages name only installed files"
