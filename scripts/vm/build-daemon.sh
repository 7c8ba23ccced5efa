#!/usr/bin/env bash
# Cross-builds the armhf vorn-mgr and what its install rules install (no tests, unless the
# directory was configured with them) into the build directory that
# scripts/test-armhf.sh uses, preparing the sysroot first.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$vm_source_dir/scripts/install-deps.sh" crossbuild-essential-armhf
VORN_ARMHF_SYSROOT=$vm_armhf_sysroot "$vm_source_dir/scripts/prepare-armhf-sysroot.sh" "$vm_armhf_sysroot"
if [[ ! -f "$vm_armhf_build/CMakeCache.txt" ]]; then
    cmake -S "$vm_source_dir" -B "$vm_armhf_build" \
        -DCMAKE_TOOLCHAIN_FILE="$vm_source_dir/cmake/toolchain-armhf.cmake" \
        -DVORN_ARMHF_SYSROOT="$vm_armhf_sysroot" >/dev/null
fi
# The whole default target: the install rules also want the man page.
cmake --build "$vm_armhf_build" -j "$(nproc)"
