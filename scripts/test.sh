#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the unit tests with ctest and then the
# system tests (tests/system, pytest) against the binaries of that same build, including the
# install rules, the unit, the man page and the Debian package (debian/, built twice and
# installed into a clean Debian 12 tree).
# Usage: scripts/test.sh [--sanitize]   (--sanitize: a separate AddressSanitizer and
# UndefinedBehaviorSanitizer build, where any report fails the run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

dir=$root/build
cmake_args=()
if [[ "${1:-}" == "--sanitize" ]]; then
    dir=$root/build-sanitize
    cmake_args=(-DVORN_SANITIZE=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The Debian package is built from the sources, not from this build tree: checked once, by
    # the run without --sanitize.
    export VORN_DEB_TESTS=off
fi
"$root/scripts/build.sh" "$dir" "${cmake_args[@]}"
cd "$dir"
ctest --output-on-failure -j "$(nproc)"

# Debian's own interpreter, where apt's python3-pytest lives (another python3 may come first).
cd "$root"
VORN_MGR="$dir/src/vorn-mgr" VORN_DEVSIM="$dir/tools/devsim/devsim" VORN_BUILD_DIR="$dir" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system
