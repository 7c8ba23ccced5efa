#!/usr/bin/env bash
# The device VM stage: installs what the host needs, builds the armhf daemon, the broker module
# and both guests (everything downloaded is cached in $VORN_VM_CACHE, default
# ~/.cache/vorn-mgr/vm), then runs the scenarios under qemu-system-arm.
#
#   scripts/vm/test.sh [SCENARIO...]     default: every scenario (fast ones, the i.MX6UL ones, then the full boots)
#
# Console logs of the runs go to $VORN_VM_CACHE/logs. Exits non-zero when a check fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] ||
    scenarios=(supervise broker-late watchdog-late watchdog-takeover clock-2038 wrong-silent garbage kill9 timeout busybox hang
        pretimeout-noop pretimeout-panic imx-supervise imx-wrong imx-sigterm imx-long-timeout imx-hang imx-clock-2038
        imx-pretimeout-noop imx-pretimeout-panic full-boot full-reexec full-watchdog-late full-second-watchdog
        full-runtime-watchdog full-hung-shutdown full-oom full-journal-stopped full-suspend
        full-suspend-no-sleep-timeout full-reset-verdicts full-reset-loop full-reset-record-late)

step() {
    local what=$1 start end status=0
    shift
    start=$(date +%s.%N)
    "$@" || status=$?
    end=$(date +%s.%N)
    awk -v w="$what" -v s="$start" -v e="$end" 'BEGIN { printf "vm stage: %s: %.1f s\n", w, e - s }'
    return "$status"
}

step "host packages" vm_host_deps
step "armhf architecture in apt" vm_enable_armhf
step "armhf daemon" "$vm_source_dir/scripts/vm/build-daemon.sh"
step "fast guest (kernel, broker module, initramfs)" "$vm_source_dir/scripts/vm/build-fast.sh"
if [[ " ${scenarios[*]} " == *" full-"* ]]; then
    step "full guest (root file system)" "$vm_source_dir/scripts/vm/build-full.sh"
fi
# Without a full guest built yet there is no base tarball, and du fails: a figure, not a step.
du -sh "$vm_debs" "$vm_work"/full-base-*.tar 2>/dev/null | sed 's/^/vm stage: cached download: /' || true
# One guest per core at a time: each emulated CPU runs on one host thread.
step "scenarios" "$vm_source_dir/scripts/vm/run.py" --keep-log "$vm_cache/logs" --jobs "$(nproc)" "${scenarios[@]}"
