#!/usr/bin/env bash
# Side-by-side benchmark of vorn-mgr (-w, then -w -m), busybox's watchdog applet and the
# project's floor programs (tools/bench-floor) on the simulated device.
#
#   scripts/bench.sh [--interval MS] [--duration S] [--strace S] [--callgrind S]
#                    [--options "-w --disable-syslog"] [--options-m "-w -m --disable-syslog"]
#                    [--only vorn-mgr-w,floor-design,...] [--paired N] [--paired-window S]
#                    [--guest]
#
# Builds a release binary (and devsim) in build-bench/, the floor programs with gcc -O2 into
# build-bench/bench-floor/, fetches busybox from Debian's package into build-bench/busybox/
# (apt-get download + dpkg -x, nothing is installed), then runs each program in turn, in a
# simulated device of its own, with the same feed interval and duration, and prints one table
# with the ratios to the floors (scripts/bench.py; its --help says what each figure is). Needs
# root, FUSE, strace and valgrind (callgrind), like the system tests. Not part of the test suite:
# the figures depend on the machine and its load; compare them as ratios within one run.
#
# --guest: afterwards the same memory columns (and the round's system calls) on the armhf full
# guest under systemd, the device VM's full-figures scenario (scripts/vm/test.sh full-figures:
# builds or reuses the guest, then measures vorn-mgr, busybox and the floors in it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

guest=false
args=()
for arg in "$@"; do
    if [ "$arg" = --guest ]; then
        guest=true
    else
        args+=("$arg")
    fi
done
dir=${VORN_BENCH_DIR:-$root/build-bench}

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vorn-mgr devsim >/dev/null

floors=$dir/bench-floor
"$root/tools/bench-floor/build.sh" "$floors"
# Pages of a freshly written file that are not yet on disk count as Private_Dirty of a process
# that maps it: write the programs out before they are measured.
sync "$dir/src/vorn-mgr" "$floors"/floor-*

busybox=$dir/busybox/root/bin/busybox
if [ ! -x "$busybox" ]; then
    rm -rf "$dir/busybox"
    mkdir -p "$dir/busybox"
    (cd "$dir/busybox" && apt-get download busybox >/dev/null)
    dpkg -x "$dir"/busybox/busybox_*.deb "$dir/busybox/root"
    sync "$busybox"
fi

/usr/bin/python3 "$root/scripts/bench.py" --vorn-mgr "$dir/src/vorn-mgr" \
    --devsim "$dir/tools/devsim/devsim" --busybox "$busybox" --floors "$floors" "${args[@]}"
if $guest; then
    echo
    echo "armhf full guest, under systemd (the device VM's full-figures scenario):"
    "$root/scripts/vm/test.sh" full-figures
fi
