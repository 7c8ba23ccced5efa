#!/usr/bin/env bash
# Runs scripts/test.sh (unit and system tests) several times in a row on a loaded machine: twice
# as many busy processes as the machine has cores, and a parallel build of the tree beside them,
# all started here and stopped by their process ids at the end. The tests must hold there: a
# test that fails only on a busy machine is a defect of the test.
#
#   scripts/loaded-test.sh [RUNS]     (default 3; stops at the first failing run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
cores=$(nproc)
load_build=$(mktemp -d /tmp/vorn-load-build-XXXXXX)
pids=()

stop_load() {
    for pid in "${pids[@]}"; do
        kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$load_build"
}
trap stop_load EXIT

# Each load in a process group of its own, so that stopping it stops what it started.
for _ in $(seq $((2 * cores))); do
    setsid sh -c 'while :; do :; done' &
    pids+=($!)
done
cmake -S "$root" -B "$load_build" -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=OFF >/dev/null
setsid sh -c "while :; do cmake --build '$load_build' --clean-first -j$cores >/dev/null 2>&1; done" &
pids+=($!)

for run in $(seq "$runs"); do
    echo "=== loaded run $run of $runs ($((2 * cores)) busy processes and a parallel build)"
    start=$(date +%s)
    "$root/scripts/test.sh"
    echo "=== loaded run $run passed in $(( $(date +%s) - start )) s"
done
