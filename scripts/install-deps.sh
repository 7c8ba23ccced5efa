#!/usr/bin/env bash
# Installs the Debian packages the project needs to build and test, when any is missing.
# Non-interactive; does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
    g++ make cmake pkg-config
    libevent-dev libsystemd-dev uthash-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    dbus-daemon systemd dbus-user-session util-linux
    libfuse3-dev fuse3 python3-pytest python3-dbusmock python3-dbus
    clang libclang-rt-dev
    dpkg-dev file lintian systemd man-db binutils
    debhelper mandoc mmdebstrap
)

missing=()
for pkg in "${PACKAGES[@]}" "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
