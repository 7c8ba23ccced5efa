#!/usr/bin/env bash
# Builds the benchmark's floor programs: floor-plain, floor-design and floor-bus (libsystemd).
#
#   tools/bench-floor/build.sh OUTDIR                   with gcc (or $CC), for this machine
#   tools/bench-floor/build.sh --armhf SYSROOT OUTDIR   with arm-linux-gnueabihf-gcc, libsystemd
#                                                       from the armhf sysroot
#                                                       (scripts/prepare-armhf-sysroot.sh)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cc=${CC:-gcc}
bus_flags=()
if [[ ${1:-} == --armhf ]]; then
    [[ $# -eq 3 ]] || { echo "usage: $0 [--armhf SYSROOT] OUTDIR" >&2; exit 2; }
    sysroot=$(cd "$2" && pwd)
    shift 2
    cc=arm-linux-gnueabihf-gcc
    libdirs=$sysroot/lib/arm-linux-gnueabihf:$sysroot/usr/lib/arm-linux-gnueabihf
    # shellcheck disable=SC2054 # -Wl, passes its option with commas
    bus_flags=(-I"$sysroot/usr/include" -L"$sysroot/usr/lib/arm-linux-gnueabihf" -Wl,-rpath-link,"$libdirs" -lsystemd)
else
    [[ $# -eq 1 ]] || { echo "usage: $0 [--armhf SYSROOT] OUTDIR" >&2; exit 2; }
    read -r -a bus_flags <<<"$(pkg-config --cflags --libs libsystemd)"
fi
out=$1
mkdir -p "$out"
cflags=(-O2 -g -Wall -Wextra -Werror -Wformat=2)
for floor in floor-plain floor-design; do
    "$cc" "${cflags[@]}" -o "$out/$floor" "$here/$floor.c"
done
"$cc" "${cflags[@]}" -o "$out/floor-bus" "$here/floor-bus.c" "${bus_flags[@]}"
