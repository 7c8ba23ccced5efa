#!/usr/bin/env bash
# Builds the sysroot for the 32-bit ARM (armhf) cross build out of Debian's own armhf packages.
#
#   scripts/prepare-armhf-sysroot.sh [SYSROOT]
#
# SYSROOT defaults to $VORN_ARMHF_SYSROOT, else <source>/.armhf-sysroot. Downloaded packages are
# kept in $VORN_ARMHF_DEB_CACHE (default ~/.cache/vorn-mgr/armhf-debs).
#
# Nothing armhf is installed on this machine: the packages are fetched with `apt-get download`
# and unpacked with `dpkg -x`. Installing an armhf dev package next to the native one makes
# apt remove the native one, which breaks the native build.
#
# The compiler, libc and libstdc++ for linking come from the cross toolchain
# (crossbuild-essential-armhf). libc6, libstdc++6 and libgcc-s1 are still unpacked here so that
# `qemu-arm -L SYSROOT` finds the dynamic loader and the run-time libraries of the tests.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sysroot=${1:-${VORN_ARMHF_SYSROOT:-$source_dir/.armhf-sysroot}}
cache=${VORN_ARMHF_DEB_CACHE:-${HOME:-/root}/.cache/vorn-mgr/armhf-debs}
triplet=arm-linux-gnueabihf

# What the build links and runs against; their armhf dependencies are added by apt's resolver.
wanted=(
    libevent-dev
    libsystemd-dev
    libsystemd0
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    uthash-dev
    libc6
    libstdc++6
    libgcc-s1
)

stamp_name=.vorn-armhf-sysroot.stamp
manifest_name=.vorn-armhf-sysroot.manifest
# Bump when the way the sysroot is made changes, so that old sysroots are made again.
stamp_content=$(printf 'format 2\n'; printf '%s:armhf\n' "${wanted[@]}")

log() { printf 'prepare-armhf-sysroot: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

case "$sysroot" in
    "" | / | /usr | /usr/* | /lib | /lib/* | /etc | /etc/*) die "refusing sysroot path '$sysroot'" ;;
esac
sysroot=$(realpath -m "$sysroot")

if [[ -f "$sysroot/$stamp_name" && "$(cat "$sysroot/$stamp_name")" == "$stamp_content" \
      && -e "$sysroot/lib/ld-linux-armhf.so.3" ]]; then
    log "sysroot $sysroot is complete"
    exit 0
fi

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        die "needs root for: $*"
    fi
}

command -v apt-get >/dev/null && command -v dpkg >/dev/null || die "needs apt-get and dpkg (Debian)"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

export DEBIAN_FRONTEND=noninteractive
if [[ " $(dpkg --print-foreign-architectures | paste -sd' ') " != *" armhf "* ]]; then
    log "adding the armhf architecture to dpkg (package lists only; nothing armhf is installed)"
    as_root dpkg --add-architecture armhf
fi
log "apt-get update"
as_root apt-get update -qq

# The closure of run-time dependencies, armhf packages only: architecture-independent ones
# (googletest's sources) are not needed to build or run.
mapfile -t packages < <(
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "${wanted[@]/%/:armhf}" |
        grep -E '^[a-z0-9][a-z0-9.+-]*:armhf$' | sort -u)
for pkg in "${wanted[@]}"; do
    [[ " ${packages[*]} " == *" $pkg:armhf "* ]] || die "apt does not know $pkg:armhf"
done
log "${#packages[@]} armhf packages: ${packages[*]}"

debs=()
for pkg in "${packages[@]}"; do
    version=$(apt-cache policy "$pkg" | sed -n 's/^ *Candidate: *//p')
    [[ -n "$version" && "$version" != "(none)" ]] || die "no candidate version for $pkg"
    # apt-get download writes the epoch's colon as %3a.
    deb="$cache/${pkg%:armhf}_${version//:/%3a}_armhf.deb"
    if [[ ! -s "$deb" ]]; then
        log "downloading $pkg=$version"
        (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$pkg=$version") || die "download of $pkg failed"
        [[ -s "$deb" ]] || die "download of $pkg did not give $deb"
    fi
    debs+=("$deb")
done

# Built aside and moved into place at the end: an interrupted run never leaves a sysroot that
# looks complete.
work="$sysroot.tmp.$$"
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work"
for deb in "${debs[@]}"; do
    dpkg -x "$deb" "$work"
done
# Package trees (files and DEBIAN control data) of the packages that ship shared libraries: the
# Debian package's Depends are worked out from their shlibs and symbols files by dpkg-shlibdeps
# -S, since this machine's dpkg knows no armhf package.
for deb in "${debs[@]}"; do
    listing=$(dpkg-deb -c "$deb")
    if grep -Eq '^-.*\.so\.[0-9][^/]*$' <<<"$listing"; then
        tree="$work/.deb-trees/$(dpkg-deb --show --showformat='${Package}' "$deb")"
        mkdir -p "$tree"
        dpkg -x "$deb" "$tree"
        dpkg-deb -e "$deb" "$tree/DEBIAN"
    fi
done

# Absolute links (libfoo.so -> /lib/<triplet>/libfoo.so.1, the loader's /lib link) point into
# this machine's root; make them relative so that both the linker and qemu's -L see the sysroot.
while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    [[ "$target" == /* ]] || continue
    ln -sfn "$(realpath -ms --relative-to="$(dirname "$link")" "$work$target")" "$link"
done < <(find "$work" -type l -print0)

[[ -e "$work/lib/ld-linux-armhf.so.3" ]] || die "the armhf dynamic loader is missing from the sysroot"
for pc in libevent_core libsystemd; do
    [[ -f "$work/usr/lib/$triplet/pkgconfig/$pc.pc" ]] || die "$pc.pc is missing from the sysroot"
done
[[ -f "$work/usr/lib/$triplet/libevent_core.a" ]] || die "libevent_core.a is missing from the sysroot"
[[ -f "$work/usr/lib/$triplet/cmake/GTest/GTestConfig.cmake" ]] || die "GTestConfig.cmake is missing"
[[ -f "$work/usr/include/uthash.h" ]] || die "uthash.h is missing"

for deb in "${debs[@]}"; do
    dpkg-deb --show --showformat='${Package}:${Architecture} ${Version}\n' "$deb"
done >"$work/$manifest_name"
printf '%s\n' "$stamp_content" >"$work/$stamp_name"

if [[ -e "$sysroot" ]]; then
    [[ -f "$sysroot/$stamp_name" || -z "$(ls -A "$sysroot")" ]] ||
        die "$sysroot exists and was not made by this script; remove it or pick another path"
    rm -rf "$sysroot"
fi
mv "$work" "$sysroot"
trap - EXIT
log "sysroot $sysroot is ready"
