#!/bin/sh
# Runs the libFuzzer targets of the fuzz build (build/fuzz).
#   fuzz.sh replay BINARY TARGET            every corpus input and saved crash input once
#   fuzz.sh run BINARY TARGET SECONDS OUT   a run of SECONDS, new inputs and crashes under OUT
#   fuzz.sh all SECONDS                     every target at once for SECONDS, then a table
# Corpora: tests/fuzz/corpus/TARGET/. Crash inputs of a run: OUT/crashes/TARGET/.
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
fuzz_dir="$root/tests/fuzz"
build="$root/build/fuzz"
targets="packets config security persist"

# The inputs of a target that must pass: its corpus and the crash inputs saved by runs.
inputs_of() {
    find "$fuzz_dir/corpus/$1" "$build/tests/fuzz/crashes/$1" -type f 2>/dev/null | sort
}

replay() {
    binary=$1 target=$2
    list=$(inputs_of "$target")
    if [ -z "$list" ]; then
        echo "no inputs for $target in $fuzz_dir/corpus/$target" >&2
        exit 1
    fi
    count=$(printf '%s\n' "$list" | wc -l)
    # shellcheck disable=SC2086 # one argument per file; corpus names hold no spaces
    "$binary" -runs=1 $list >/dev/null 2>"${TMPDIR:-/tmp}/kx_replay_$target.$$" || {
        cat "${TMPDIR:-/tmp}/kx_replay_$target.$$" >&2
        rm -f "${TMPDIR:-/tmp}/kx_replay_$target.$$"
        exit 1
    }
    rm -f "${TMPDIR:-/tmp}/kx_replay_$target.$$"
    echo "$target: $count inputs replayed, none failed"
}

# Prints one line of figures from a finished run's log.
summary() {
    target=$1 log=$2 crashes=$3 status=$4
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    found=$(find "$crashes" -type f 2>/dev/null | wc -l)
    printf '%-9s executions=%s exec/s=%s coverage=%s features=%s corpus=%s crashes=%s exit=%s\n' \
        "$target" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${features:-?}" "${corpus:-?}" "$found" "$status"
}

run() {
    binary=$1 target=$2 seconds=$3 out=$4
    work="$out/work/$target"
    crashes="$out/crashes/$target"
    log="$out/logs/$target.log"
    mkdir -p "$work" "$crashes" "$out/logs"
    status=0
    "$binary" -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
        -dict="$fuzz_dir/kestrelix.dict" -artifact_prefix="$crashes/" \
        "$work" "$fuzz_dir/corpus/$target" >"$log" 2>&1 || status=$?
    summary "$target" "$log" "$crashes" "$status"
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log" >&2
        return 1
    fi
}

case "${1:-}" in
replay) replay "$2" "$3" ;;
run) run "$2" "$3" "$4" "$5" ;;
all)
    seconds=${2:-300}
    out="$build/tests/fuzz"
    mkdir -p "$out/logs"
    failed=0
    pids=""
    for target in $targets; do
        run "$out/fuzz_$target" "$target" "$seconds" "$out" >"$out/logs/$target.summary" 2>&1 &
        pids="$pids $!"
    done
    for pid in $pids; do
        wait "$pid" || failed=1
    done
    for target in $targets; do
        cat "$out/logs/$target.summary"
    done
    echo "logs: $out/logs/, crash inputs: $out/crashes/<target>/"
    exit $failed
    ;;
*)
    echo "usage: $0 replay BINARY TARGET | run BINARY TARGET SECONDS OUT | all SECONDS" >&2
    exit 2
    ;;
esac
