#!/usr/bin/env bash
# Builds the fast guest: the Debian armhf kernel and a busybox initramfs holding softdog, the
# broker stand-in module and the armhf vorn-mgr with its shared libraries, all taken from
# Debian's armhf packages. The same initramfs starts the full guest (it loads the disk drivers
# and hands over to the root file system's systemd) and the i.MX6UL guest (imx2_wdt, the SoC's
# own watchdog, instead of softdog; the board's device tree comes from the kernel package).
#
#   scripts/vm/build-fast.sh        writes $VORN_VM_CACHE/images/{vmlinuz,fast-initrd.cpio.gz,imx6ul-14x14-evk.dtb}
#
# Needs the armhf build of the daemon (scripts/test-armhf.sh or scripts/vm/build-daemon.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

vm_enable_armhf
abi=$(vm_kernel_abi)
daemon=$vm_armhf_build/src/vorn-mgr
[[ -x "$daemon" ]] || vm_die "no armhf vorn-mgr at $daemon (run scripts/vm/build-daemon.sh)"
[[ -e "$vm_armhf_sysroot/lib/ld-linux-armhf.so.3" ]] || vm_die "no armhf sysroot at $vm_armhf_sysroot"

kernel=$vm_work/kernel-$abi
vm_unpack "$(vm_fetch "linux-image-$abi:armhf")" "$kernel"
busybox=$vm_work/busybox
vm_unpack "$(vm_fetch busybox-static:armhf)" "$busybox"
module=$("$vm_source_dir/scripts/vm/build-module.sh")
hang_module=$("$vm_source_dir/scripts/vm/build-module.sh" hang-module)
wdt2_module=$("$vm_source_dir/scripts/vm/build-module.sh" second-watchdog)

# The package ships no modules.dep.
modroot=$kernel/lib/modules/$abi
[[ -s "$modroot/modules.dep" ]] || depmod -b "$kernel" "$abi"

root=$vm_work/fast-root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/sbin,lib/modules/"$abi",lib/arm-linux-gnueabihf,etc}
cp "$busybox/bin/busybox" "$root/bin/busybox"
install -m 0755 "$vm_source_dir/scripts/vm/guest/fast-init" "$root/init"
install -m 0755 "$vm_source_dir/scripts/vm/guest/figures" "$root/bin/vorn-vm-figures"
install -m 0644 "$vm_source_dir/scripts/vm/guest/watchdog-scenarios" "$root/lib/vorn-vm-watchdog-scenarios"
# Static, with 64-bit time: the clock-2038 scenario sets the clock past what busybox's date can.
arm-linux-gnueabihf-gcc -static -O2 -Wall -Wextra -Werror -Wformat=2 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
    -o "$root/bin/vorn-vm-set-clock" "$vm_source_dir/scripts/vm/guest/set-clock.c"
arm-linux-gnueabihf-strip "$root/bin/vorn-vm-set-clock"
cp "$module" "$root/lib/modules/vorn-broker.ko"
cp "$hang_module" "$root/lib/modules/vorn-hang.ko"
cp "$wdt2_module" "$root/lib/modules/vorn-wdt2.ko"

# softdog for the fast guest, imx2_wdt for the i.MX6UL guest, the pretimeout's panic governor
# (the noop one is built in); the disk and file-system drivers for the full guest's hand-over.
declare -A wanted_mods=()
add_module() {
    local name=$1 line path dep
    line=$(grep -E "(^|/)$name\.ko:" "$modroot/modules.dep") || vm_die "kernel module $name not found"
    path=${line%%:*}
    [[ -n "${wanted_mods[$path]:-}" ]] && return 0
    wanted_mods[$path]=1
    for dep in ${line#*:}; do
        dep=$(basename "$dep" .ko)
        add_module "$dep"
    done
}
# ext4 asks for crc32c through the crypto API, which modules.dep does not list.
for m in softdog imx2_wdt pretimeout_panic virtio_mmio virtio_blk ext4 crc32c_generic; do add_module "$m"; done
for path in "${!wanted_mods[@]}"; do
    mkdir -p "$root/lib/modules/$abi/$(dirname "$path")"
    cp "$modroot/$path" "$root/lib/modules/$abi/$path"
done
cp "$modroot"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$abi/" 2>/dev/null || true
depmod -b "$root" "$abi"

# The daemon and, through the ELF's needed entries, every shared library it loads.
arm-linux-gnueabihf-strip -o "$root/usr/sbin/vorn-mgr" "$daemon"
cp -L "$vm_armhf_sysroot/lib/ld-linux-armhf.so.3" "$root/lib/ld-linux-armhf.so.3"
declare -A seen_libs=()
add_libs() {
    local lib dir
    for lib in $(arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [[ -n "${seen_libs[$lib]:-}" ]] && continue
        seen_libs[$lib]=1
        for dir in lib/arm-linux-gnueabihf usr/lib/arm-linux-gnueabihf; do
            if [[ -e "$vm_armhf_sysroot/$dir/$lib" ]]; then
                cp -L "$vm_armhf_sysroot/$dir/$lib" "$root/lib/arm-linux-gnueabihf/$lib"
                add_libs "$root/lib/arm-linux-gnueabihf/$lib"
                continue 2
            fi
        done
        vm_die "shared library $lib not in the sysroot"
    done
}
add_libs "$root/usr/sbin/vorn-mgr"

images=$vm_cache/images
mkdir -p "$images"
cp "$kernel/boot/vmlinuz-$abi" "$images/vmlinuz"
cp "$kernel/usr/lib/linux-image-$abi/imx6ul-14x14-evk.dtb" "$images/"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$images/fast-initrd.cpio.gz.tmp"
mv "$images/fast-initrd.cpio.gz.tmp" "$images/fast-initrd.cpio.gz"
vm_log "fast guest: $images/vmlinuz, $images/fast-initrd.cpio.gz ($(du -h "$images/fast-initrd.cpio.gz" | cut -f1))"
