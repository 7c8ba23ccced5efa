#!/usr/bin/env bash
# The device build: the whole tree cross-built for 32-bit ARM (armhf) with the same warnings as
# errors, every unit test run under qemu-arm; then the armhf Debian package, built twice by
# packaging/build-deb.sh in a build chroot and checked (tests/system/test_packaging.py, which also
# tries a cross build with nothing but a compiler, the sysroot and pkg-config). Installs what is
# missing on a Debian 12 machine (cross compiler, qemu-user, dbus-daemon for the private-bus tests)
# and prepares the sysroot. The package is kept in the build directory.
#
#   scripts/test-armhf.sh [BUILD_DIR]      (default <source>/build-armhf)
#
# VORN_ARMHF_SYSROOT overrides the sysroot (default <source>/.armhf-sysroot). Exits non-zero when
# anything fails: set-up, build or a single test.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build-armhf}
sysroot=${VORN_ARMHF_SYSROOT:-$root/.armhf-sysroot}
export VORN_ARMHF_SYSROOT=$sysroot

"$root/scripts/install-deps.sh" crossbuild-essential-armhf qemu-user dbus-daemon
"$root/scripts/prepare-armhf-sysroot.sh" "$sysroot"

cmake -S "$root" -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DVORN_ARMHF_SYSROOT="$sysroot" -DVORN_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
arm-linux-gnueabihf-strip -o "$stripped" "$dir/src/vorn-mgr"
size=$(stat -c %s "$stripped")

start=$(date +%s.%N)
status=0
(cd "$dir" && ctest --output-on-failure --no-tests=error -j "$(nproc)") || status=$?
end=$(date +%s.%N)

echo "armhf vorn-mgr, stripped: $size bytes"
awk -v s="$start" -v e="$end" 'BEGIN { printf "armhf unit tests under qemu-arm: %.1f s wall time\n", e - s }'

# The device's Debian package and the install rules of the cross build: contents, control
# fields, Depends from the sysroot's armhf library packages, lintian, two builds compared; the
# program under qemu-arm; the plain cross build.
rm -f "$dir"/vorn-mgr*_armhf.*
start=$(date +%s.%N)
(cd "$root" && VORN_BUILD_DIR="$dir" VORN_DEB_ARCH=armhf VORN_DEB_OUT="$dir" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system/test_packaging.py) || status=$?
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "armhf packaging tests: %.1f s wall time\n", e - s }'
echo "armhf package: $(ls "$dir"/vorn-mgr_*_armhf.deb 2>/dev/null || echo none)"
exit "$status"
