#!/usr/bin/env bash
# Side-by-side benchmark of vorn-mgr and busybox's watchdog applet on the simulated device.
#
#   scripts/bench.sh [--interval MS] [--duration S] [--strace S] [--options "-w -m"]
#
# Builds a release binary (and devsim) in build-bench/, fetches busybox from Debian's package into
# build-bench/busybox/ (apt-get download + dpkg -x, nothing is installed), then runs both, one
# after the other, on the simulated device with the same feed interval and duration and prints
# one table (scripts/bench.py). Needs root, FUSE and strace, like the system tests. Not part of
# the test suite: the figures depend on the machine and its load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${VORN_BENCH_DIR:-$root/build-bench}

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vorn-mgr devsim >/dev/null
# Pages of a freshly written file that are not yet on disk count as Private_Dirty of a process
# that maps it: write the program out before it is measured.
sync "$dir/src/vorn-mgr"

busybox=$dir/busybox/root/bin/busybox
if [ ! -x "$busybox" ]; then
    rm -rf "$dir/busybox"
    mkdir -p "$dir/busybox"
    (cd "$dir/busybox" && apt-get download busybox >/dev/null)
    dpkg -x "$dir"/busybox/busybox_*.deb "$dir/busybox/root"
    sync "$busybox"
fi

exec /usr/bin/python3 "$root/scripts/bench.py" --vorn-mgr "$dir/src/vorn-mgr" \
    --devsim "$dir/tools/devsim/devsim" --busybox "$busybox" "$@"
