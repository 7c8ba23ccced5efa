#!/usr/bin/env bash
# The daemon's main job on the simulated device: installs what is missing, builds, and runs
# vorn-mgr -w -m in the foreground with standard-output logging at level 7, against devsim (the
# watchdog device and the broker's files) and a stand-in of the systemd manager on a private
# system bus, which announces the end of start-up after a few seconds; all of it inside a private
# mount namespace (scripts/vorn_world.py), so it needs root. Ctrl-C stops it and prints what the
# device saw. Extra arguments go to vorn-mgr. VORN_BUILD_DIR overrides the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${VORN_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$dir"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# Debian's own interpreter, where apt's python3-dbus and python3-dbusmock live.
exec "${sudo[@]}" /usr/bin/python3 "$root/scripts/vorn_world.py" \
    --vorn-mgr "$dir/src/vorn-mgr" --devsim "$dir/tools/devsim/devsim" \
    -- -w -m --enable-stdout --loglevel=7 "$@"
