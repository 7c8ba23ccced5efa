# Shared by the scripts/vm/ family: paths, logging, and fetching Debian armhf packages into a
# cache without installing them on this machine (apt-get download + dpkg -x).
# shellcheck shell=bash

vm_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm_cache=${VORN_VM_CACHE:-${HOME:-/root}/.cache/vorn-mgr/vm}
vm_debs=$vm_cache/debs
vm_work=$vm_cache/work
# The armhf build of the daemon; shared with scripts/test-armhf.sh.
vm_armhf_build=${VORN_ARMHF_BUILD:-$vm_source_dir/build-armhf}
vm_armhf_sysroot=${VORN_ARMHF_SYSROOT:-$vm_source_dir/.armhf-sysroot}

vm_log() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; }
vm_die() { vm_log "error: $*"; exit 1; }

vm_as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"
    elif command -v sudo >/dev/null; then sudo "$@"
    else vm_die "needs root for: $*"; fi
}

# Adds armhf to dpkg's package lists once (nothing armhf gets installed).
vm_enable_armhf() {
    if [[ " $(dpkg --print-foreign-architectures | paste -sd' ') " != *" armhf "* ]]; then
        vm_as_root dpkg --add-architecture armhf
        vm_as_root apt-get update -qq
    fi
}

# The kernel's ABI name (e.g. 6.1.0-58-armmp) moves with every point release: the metapackage
# says which one is current.
vm_kernel_abi() {
    local dep
    dep=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/^ *Depends: linux-image-\(.*\):armhf$/\1/p' | head -n1)
    [[ -n "$dep" ]] || vm_die "apt does not know linux-image-armmp:armhf (apt-get update?)"
    printf '%s\n' "$dep"
}

# vm_fetch PKG[:ARCH]: prints the path of the cached .deb of apt's candidate version,
# downloading it first when missing.
vm_fetch() {
    local pkg=$1 version arch deb name
    version=$(apt-cache policy "$pkg" | sed -n 's/^ *Candidate: *//p')
    [[ -n "$version" && "$version" != "(none)" ]] || vm_die "no candidate version for $pkg"
    name=${pkg%%:*}
    arch=${pkg#*:}
    [[ "$arch" == "$pkg" ]] && arch=$(dpkg --print-architecture)
    mkdir -p "$vm_debs"
    # Architecture-independent packages are named _all.
    for deb in "$vm_debs/${name}_${version//:/%3a}_$arch.deb" "$vm_debs/${name}_${version//:/%3a}_all.deb"; do
        if [[ -s "$deb" ]]; then printf '%s\n' "$deb"; return 0; fi
    done
    vm_log "downloading $pkg=$version"
    (cd "$vm_debs" && apt-get download -q -o APT::Sandbox::User=root "$pkg=$version" >&2) ||
        vm_die "download of $pkg failed"
    for deb in "$vm_debs/${name}_${version//:/%3a}_$arch.deb" "$vm_debs/${name}_${version//:/%3a}_all.deb"; do
        if [[ -s "$deb" ]]; then printf '%s\n' "$deb"; return 0; fi
    done
    vm_die "download of $pkg gave no .deb in $vm_debs"
}

# vm_unpack DEB DIR: unpacks once; DIR/.unpacked names the .deb it holds.
vm_unpack() {
    local deb=$1 dir=$2
    if [[ -f "$dir/.unpacked" && "$(cat "$dir/.unpacked")" == "$(basename "$deb")" ]]; then return 0; fi
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg -x "$deb" "$dir"
    basename "$deb" >"$dir/.unpacked"
}

# What the host needs for the VM: the cross compiler (daemon and module), the host half of
# kbuild, depmod, cpio, the root file system tools and qemu itself.
vm_host_deps() {
    "$vm_source_dir/scripts/install-deps.sh" crossbuild-essential-armhf "linux-kbuild-${1:-6.1}" \
        kmod cpio e2fsprogs mmdebstrap qemu-system-arm
}
