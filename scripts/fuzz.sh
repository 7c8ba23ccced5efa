#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz: the log-level grammar and the four conversions) with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for SECONDS (default 30,
# what CI gives them; run longer by hand, e.g. scripts/fuzz.sh 3600). Each target checks the
# documented grammar, so a wrong answer fails like a crash. New inputs go to a corpus under the
# build directory, next to the seeds in tests/fuzz/corpus; a failing input is kept there as
# crash-*, and the run ends with a non-zero status.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: loglevel str2int str2uint str2hex str2float)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(loglevel str2int str2uint str2hex str2float)

"$root/scripts/install-deps.sh"
dir=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
    dict=$root/tests/fuzz/conversion.dict
    [[ $target == loglevel ]] && dict=$root/tests/fuzz/loglevel.dict
    corpus=$dir/corpus/$target
    artifacts=$dir/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    echo "=== fuzz_$target for ${seconds} s"
    if ! "$dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -dict="$dict" \
            -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus/$target" \
            >"$dir/fuzz_$target.log" 2>&1; then
        tail -n 40 "$dir/fuzz_$target.log"
        failed+=("$target")
        continue
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$dir/fuzz_$target.log" || true
done
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzzing found failures in: ${failed[*]} (inputs in $dir/artifacts)" >&2
    exit 1
fi
