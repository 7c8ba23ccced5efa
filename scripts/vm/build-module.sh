#!/usr/bin/env bash
# Builds one of the device VM's kernel modules in tools/ (the broker stand-in, the hang on
# request) for the Debian armhf kernel, out of tree, with the cross compiler, against the
# kernel's own headers packages unpacked in the cache.
#
#   scripts/vm/build-module.sh [DIR]    DIR in tools/, default broker-module; prints the path
#                                       of the built module (the obj-m of DIR/Kbuild)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

vm_enable_armhf
abi=$(vm_kernel_abi)
hdr_deb=$(vm_fetch "linux-headers-$abi:armhf")
common_deb=$(vm_fetch "linux-headers-${abi%-armmp}-common")
command -v arm-linux-gnueabihf-gcc >/dev/null || vm_die "needs crossbuild-essential-armhf"
kbuild=/usr/lib/linux-kbuild-${abi%%.0-*}
[[ -d "$kbuild/scripts" ]] || vm_die "needs the host's linux-kbuild package ($kbuild)"

tree=$vm_work/headers-$abi
if [[ ! -f "$tree/.ready" ]]; then
    rm -rf "$tree"
    mkdir -p "$tree"
    dpkg -x "$hdr_deb" "$tree"
    dpkg -x "$common_deb" "$tree"
    src=$tree/usr/src/linux-headers-$abi
    # The flavour's Makefile includes the common tree by its installed, absolute path, and its
    # scripts/tools links lead to the kbuild package: point both at what exists here.
    sed -i "s|^include /usr/src/|include $tree/usr/src/|" "$src/Makefile"
    for dir in "$src" "$tree/usr/src/linux-headers-${abi%-armmp}-common"; do
        ln -sfn "$kbuild/scripts" "$dir/scripts"
        ln -sfn "$kbuild/tools" "$dir/tools"
    done
    touch "$tree/.ready"
fi

dir=${1:-broker-module}
src=$vm_source_dir/tools/$dir
[[ -f "$src/Kbuild" ]] || vm_die "no kernel module in $src (no Kbuild)"
name=$(sed -n 's/^obj-m := \(.*\)\.o$/\1/p' "$src/Kbuild")
[[ -n "$name" ]] || vm_die "$src/Kbuild names no obj-m"
out=$vm_work/$dir
rm -rf "$out"
mkdir -p "$out"
cp "$src"/*.c "$src/Kbuild" "$out/"
make -s -C "$tree/usr/src/linux-headers-$abi" M="$out" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- modules >&2
[[ -f "$out/$name.ko" ]] || vm_die "the module $name was not built"
printf '%s\n' "$out/$name.ko"
