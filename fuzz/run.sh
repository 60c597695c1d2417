#!/bin/sh
# Runs one libFuzzer target for the test suite.
#   run.sh regressions TARGET REGRESSIONS SEEDS   every kept input once; fails on a crash
#   run.sh fuzz TARGET WORKDIR SEEDS SECONDS      fuzzes for SECONDS from the seeds; new
#       inputs, crash artifacts, the log and a one-line summary stay in WORKDIR
set -eu
mode=$1 target=$2
case "$mode" in
regressions)
    dirs=""
    for dir in "$3" "$4"; do
        [ -d "$dir" ] && dirs="$dirs $dir"
    done
    # shellcheck disable=SC2086
    exec "$target" -runs=0 $dirs
    ;;
fuzz)
    work=$3 seeds=$4 seconds=$5
    mkdir -p "$work/corpus" "$work/artifacts"
    status=0
    "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >"$work/log" 2>&1 ||
        status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -n 1)
    echo "$(basename "$target"): ${runs:-?} inputs in ${elapsed:-?} s, status $status" |
        tee "$work/summary"
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$work/log"
        ls "$work/artifacts"
    fi
    exit "$status"
    ;;
esac
echo "usage: run.sh regressions|fuzz ..." >&2
exit 2
