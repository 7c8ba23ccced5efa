#!/usr/bin/env bash
# The daemon's main job: installs what is missing, builds, and runs vorn-mgr in the foreground
# with standard-output logging at level 7. Extra arguments go to vorn-mgr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/src/vorn-mgr" --enable-stdout --loglevel=7 "$@"
