#!/usr/bin/env bash
# Builds the full guest's disk: a Debian 12 armhf root file system with systemd and dbus, made by
# mmdebstrap --variant=extract (the packages are unpacked, no armhf code runs on this machine),
# with the project's armhf Debian package unpacked into it and its unit enabled (what the
# package's postinst does), as a device ships it. logind is masked: a small device has no logins, and logind's own subscription to the
# manager would hide a daemon that forgets to subscribe.
#
#   scripts/vm/build-full.sh     writes $VORN_VM_CACHE/images/full-rootfs.img (ext4, raw)
#
# The kernel, softdog and the broker module come from the fast guest's initramfs, which starts
# this guest too: run scripts/vm/build-fast.sh first.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

suite=bookworm
mirror=http://deb.debian.org/debian
packages=(
    base-passwd systemd systemd-sysv udev dbus
    # the daemon's run-time library besides libc (libevent's core and the C++ runtime are linked
    # in: a guest without them shows it)
    libsystemd0
    # the shell of the scenarios and the side-by-side peer
    dash bash coreutils grep sed util-linux busybox-static
)
command -v mmdebstrap >/dev/null || vm_die "needs mmdebstrap"

# The device's package, as packaging/build-deb.sh makes it (scripts/test-armhf.sh leaves it in
# the armhf build directory); made again when a file it is built from is newer.
deb=$(ls "$vm_armhf_build"/vorn-mgr_*_armhf.deb 2>/dev/null | head -n1 || true)
if [[ -z "$deb" ]] || [[ -n $(find "$vm_source_dir"/{CMakeLists.txt,cmake,debian,lib,packaging,src} \
        -newer "$deb" -type f -print -quit) ]]; then
    vm_log "building the armhf package (packaging/build-deb.sh --arch armhf)"
    rm -f "$vm_armhf_build"/vorn-mgr*_armhf.*
    mkdir -p "$vm_armhf_build"
    "$vm_source_dir/packaging/build-deb.sh" --arch armhf "$vm_armhf_build"
    deb=$(ls "$vm_armhf_build"/vorn-mgr_*_armhf.deb | head -n1)
fi

# The unpacked base changes only with the package list or Debian's archive: kept as a tarball.
base_key=$(printf '%s\n' "$suite" "${packages[@]}" | sha256sum | cut -c1-16)
base=$vm_work/full-base-$base_key.tar
if [[ ! -s "$base" ]]; then
    vm_log "mmdebstrap: unpacking ${#packages[@]} packages and their dependencies (armhf)"
    mmdebstrap --quiet --variant=extract --architectures=armhf --mode=root --format=tar \
        --include="$(IFS=,; echo "${packages[*]}")" "$suite" "$base.tmp" \
        "deb $mirror $suite main" "deb $mirror $suite-updates main" \
        "deb http://deb.debian.org/debian-security $suite-security main"
    mv "$base.tmp" "$base"
fi

root=$vm_work/full-root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"

# What the packages' maintainer scripts would have done, as far as a boot needs it.
cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
[[ -e "$root/etc/shadow" ]] || : >"$root/etc/shadow"
chmod 0640 "$root/etc/shadow"
# One fixed machine id: not a first boot (no preset-all), the same device every run.
echo 5d2c7b8e0f6a4e1c9b3d2a1f0e9c8b7a >"$root/etc/machine-id"
echo vorn-device >"$root/etc/hostname"
ln -sfn ../proc/self/mounts "$root/etc/mtab"
[[ -e "$root/bin/sh" ]] || ln -s dash "$root/bin/sh"

# The daemon, from its package.
vm_log "installing $(basename "$deb")"
dpkg-deb -x "$deb" "$root"
[[ -x "$root/usr/sbin/vorn-mgr" ]] || vm_die "the package has no /usr/sbin/vorn-mgr"
unit=$(find "$root/usr/lib/systemd/system" "$root/lib/systemd/system" -name vorn-mgr.service 2>/dev/null | head -n1)
[[ -n "$unit" ]] || vm_die "the package has no vorn-mgr.service"
[[ -f "$root/etc/default/vorn-mgr" ]] || vm_die "the package has no /etc/default/vorn-mgr"

# The VM's own parts: the scenario runner, the figures' sampler, the journal's notices on the
# console and, without a scenario, a root shell on the console (the floor programs follow).
install -D -m 0755 "$vm_source_dir/scripts/vm/guest/full-scenario" "$root/usr/local/sbin/vorn-vm-scenario"
install -m 0755 "$vm_source_dir/scripts/vm/guest/figures" "$root/usr/local/sbin/vorn-vm-figures"
install -m 0644 "$vm_source_dir/scripts/vm/guest/vorn-vm-scenario.service" "$root/etc/systemd/system/"
install -m 0644 "$vm_source_dir/scripts/vm/guest/vorn-vm-softdog-late.service" "$root/etc/systemd/system/"
install -m 0644 "$vm_source_dir/scripts/vm/guest/vorn-vm-remount-late.service" "$root/etc/systemd/system/"
install -m 0755 "$vm_source_dir/scripts/vm/guest/remount-late" "$root/usr/local/sbin/vorn-vm-remount-late"
install -D -m 0644 "$vm_source_dir/scripts/vm/guest/journald-console.conf" \
    "$root/etc/systemd/journald.conf.d/vorn-vm-console.conf"
mkdir -p "$root/etc/systemd/system/serial-getty@ttyAMA0.service.d"
install -m 0644 "$vm_source_dir/scripts/vm/guest/console-shell.conf" \
    "$root/etc/systemd/system/serial-getty@ttyAMA0.service.d/"

# The benchmark's floor programs, for the full-figures scenario: plain C, libsystemd from the
# armhf sysroot.
"$vm_source_dir/scripts/prepare-armhf-sysroot.sh" "$vm_armhf_sysroot"
vm_log "building the floor programs (tools/bench-floor) for armhf"
"$vm_source_dir/tools/bench-floor/build.sh" --armhf "$vm_armhf_sysroot" "$root/usr/local/libexec/vorn-bench"

systemctl --root="$root" set-default multi-user.target >/dev/null 2>&1
systemctl --root="$root" mask systemd-logind.service >/dev/null 2>&1
systemctl --root="$root" enable vorn-mgr.service vorn-vm-scenario.service vorn-vm-softdog-late.service \
    vorn-vm-remount-late.service >/dev/null 2>&1 ||
    vm_die "systemctl --root could not enable the units"

images=$vm_cache/images
mkdir -p "$images"
rm -f "$images/full-rootfs.img.tmp"
mkfs.ext4 -q -F -L vorn-root -d "$root" "$images/full-rootfs.img.tmp" 1G
mv "$images/full-rootfs.img.tmp" "$images/full-rootfs.img"
vm_log "full guest: $images/full-rootfs.img ($(du -h "$root" -s | cut -f1) of files)"
