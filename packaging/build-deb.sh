#!/usr/bin/env bash
# Builds the Debian package (debian/) with dpkg-buildpackage from a copy of this source tree:
# the build writes into debian/ and next to the source directory, and the tree stays as it is.
#
#   packaging/build-deb.sh [--arch ARCH] [--builds N] OUTDIR
#
# Native (no --arch, or this machine's architecture): on this machine, whose build dependencies
# scripts/install-deps.sh installs. Another architecture (--arch armhf): cross, in a clean Debian
# 12 build chroot made by mmdebstrap, where apt installs the build dependencies of debian/control
# for that architecture through multiarch (apt-get build-dep -a ARCH); needs root. Not on this
# machine: Debian 12's libevent-dev cannot be installed for two architectures at once. The
# chroot's packages are kept in $VORN_DEB_BUILD_CACHE (default ~/.cache/vorn-mgr/deb-build).
#
# The unit tests are left out (nocheck): scripts/test.sh and scripts/test-armhf.sh run them.
# OUTDIR gets the .deb, its debug symbols (-dbgsym), the .buildinfo and the .changes, and from a
# native build the source package too (.dsc and .tar.xz). With
# --builds N the package is built N times, each from a source directory of its own path, into
# OUTDIR/1 ... OUTDIR/N: identical packages show that the build is reproducible.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host_arch=$(dpkg --print-architecture)
arch=$host_arch
builds=1
usage() { echo "usage: $0 [--arch ARCH] [--builds N] OUTDIR" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
    case "$1" in
        --arch) [[ $# -ge 2 ]] || usage; arch=$2; shift 2 ;;
        --builds) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; builds=$2; shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
[[ $# -eq 1 ]] || usage
mkdir -p "$1"
out=$(cd "$1" && pwd)

log() { printf 'build-deb: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work=$(mktemp -d /tmp/vorn-deb-build.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The source as git sees it: tracked files and new ones, without build trees and whatever
# .gitignore names. Outside a git checkout (a release tarball) the whole tree but build trees.
copy_source() {
    local dest=$1
    mkdir -p "$dest"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do
                [[ -e "$file" || -L "$file" ]] && printf '%s\0' "$file"
            done | tar --null -T - -cf -) | tar -xf - -C "$dest"
    else
        tar -C "$root" --exclude='./build*' --exclude=./.armhf-sysroot --exclude=./.git -cf - . |
            tar -xf - -C "$dest"
    fi
}

# Source directories of different lengths: the build path must not show in the package.
for ((i = 1; i <= builds; i++)); do
    copy_source "$work/src/$(printf "b%${i}s" "" | tr ' ' x)/vorn-mgr-$version"
done

# Run inside the source directory: the build, then its results moved to out/N (or out).
build_script='
set -eu
arch=$1 builds=$2
export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)"
i=1
for dir in "$3"/src/*/vorn-mgr-*; do
    cd "$dir"
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        dpkg-buildpackage -F -us -uc -Pnocheck
    else
        dpkg-buildpackage -a"$arch" -b -us -uc -Pnocheck
    fi
    target="$3/out"
    [ "$builds" -eq 1 ] || target="$3/out/$i"
    mkdir -p "$target"
    for file in ../*.deb ../*.ddeb ../*.buildinfo ../*.changes ../*.dsc ../*.tar.*; do
        [ -e "$file" ] && mv "$file" "$target/"
    done
    i=$((i + 1))
done
'

if [[ "$arch" == "$host_arch" ]]; then
    log "building $version for $arch on this machine ($builds time(s))"
    sh -c "$build_script" sh "$arch" "$builds" "$work"
else
    [[ $(id -u) -eq 0 ]] || die "the $arch build runs in a build chroot made by mmdebstrap: run as root"
    command -v mmdebstrap >/dev/null || die "mmdebstrap is missing (scripts/install-deps.sh installs it)"
    cache=${VORN_DEB_BUILD_CACHE:-${HOME:-/root}/.cache/vorn-mgr/deb-build}
    mkdir -p "$cache/archives"
    printf '%s' "$build_script" >"$work/build.sh"
    log "building $version for $arch in a Debian 12 build chroot ($builds time(s))"
    # The packages apt fetched are kept for the next chroot; the chroot itself goes away.
    mmdebstrap --variant=buildd --architectures="$host_arch,$arch" \
        --include="crossbuild-essential-$arch" \
        --skip=download/empty --skip=cleanup/apt/cache \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="sync-in '$cache/archives' /var/cache/apt/archives" \
        --customize-hook='mkdir -p "$1/build"' \
        --customize-hook="sync-in '$work' /build" \
        --customize-hook="chroot \"\$1\" apt-get build-dep -y -q -a$arch -Pnocheck /build/src/bx/vorn-mgr-$version" \
        --customize-hook="sync-out /var/cache/apt/archives '$cache/archives'" \
        --customize-hook="chroot \"\$1\" sh /build/build.sh $arch $builds /build" \
        --customize-hook="sync-out /build/out '$work/out'" \
        bookworm /dev/null
fi

cp -r "$work/out/." "$out/"
log "packages in $out: $(cd "$out" && find . -name '*.deb' | sort | tr '\n' ' ')"
