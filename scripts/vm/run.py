#!/usr/bin/python3
"""Boots the device VM under qemu-system-arm and runs one named scenario, or gives a shell.

    scripts/vm/run.py SCENARIO [--keep-log DIR] [--verbose]
    scripts/vm/run.py figures|full-figures [--window S] [--settle S]
    scripts/vm/run.py --shell fast|full|imx
    scripts/vm/run.py --list

The guest takes the scenario from its kernel command line and reports through the kernel log,
which reaches the console with the kernel's time stamps (see scripts/vm/guest/fast-init). This
side reads the console and prints a verdict per check: the guest's own checks, and the ones only
the console can show: whether softdog reset the machine, and how long after the fault it did.
qemu exits on a reset as on a power-off (-no-reboot); the console tells them apart. The
full-reset-* scenarios instead boot again after the reset, on the same snapshot, and are judged
boot by boot (BOOT_SCENARIOS).

The i.MX6UL guest (-M mcimx6ul-evk, the "imx-" scenarios) has the SoC's own watchdog, a device
of qemu's, in place of softdog: its reset leaves no line on the console, and qemu reports it as
an event of its machine protocol (QMP, scripts/vm/qmp.py: WATCHDOG, action reset), timed by the
event's own time stamp. Every run collects these events and reports how qemu ended.

The scenarios "figures" and "full-figures" measure instead of testing (scripts/vm/test.sh does
not run them: their figures depend on the machine): vorn-mgr and then busybox's watchdog applet
on the same device, each for a window (the full guest then the benchmark's floor programs,
tools/bench-floor), then one table per guest (see figures_report).

Exit status 0 when every check passed. Images come from build-fast.sh and build-full.sh.
"""
import argparse
import os
import re
import select
import signal
import shutil
import subprocess
import sys
import tempfile
import time

from qmp import Qmp, describe

CACHE = os.environ.get("VORN_VM_CACHE", os.path.join(os.environ.get("HOME", "/root"), ".cache/vorn-mgr/vm"))
IMAGES = os.path.join(CACHE, "images")

# Watchdog timeout and check interval of the fast scenarios (-t 5000 -i 1000), in seconds.
TIMEOUT_S = 5
INTERVAL_S = 1
# The pretimeout scenarios' --pretimeout=2000: the kernel's warning comes this long before the reset.
PRETIMEOUT_S = 2

STAMP = re.compile(r"^\[\s*(\d+\.\d+)\]\s?(.*)$")
RESET_LINE = "softdog: Initiating system reboot"
RESTART_LINE = "reboot: Restarting system"
POWER_DOWN_LINE = "reboot: Power down"
# The daemon's line once a reboot or power-off is marked (its journal lines of level notice and
# worse reach the full guest's console, scripts/vm/guest/journald-console.conf).
GOING_DOWN = "The device is going down: watchdog no longer fed, armed with timeout="
REBOOT_REQUESTED = "vorn-vm: MARK reboot requested"
# The daemon's lines at a sleep job and at the wake-up (level 5, on the console), and the guest's
# mark right before systemctl suspend.
ASLEEP = "The device goes to sleep (suspend.target): watchdog timeout="
WOKEN = "The device woke up after "
SUSPEND_REQUESTED = "vorn-vm: MARK suspend requested"
# The i.MX6UL guest restarting itself goes through its watchdog's reset line as well: a WATCHDOG
# event after one of these lines is not the watchdog's own.
SOFTWARE_RESTARTS = ("reboot: Restarting system", "Kernel panic")
# The kernel's pretimeout, by its governor: noop's line, and panic's panic.
PRETIMEOUT_NOOP = "watchdog0: pretimeout event"
PRETIMEOUT_PANIC = "Kernel panic - not syncing: watchdog pretimeout event"
# A console line reaches this side a little after the guest stamped it (milliseconds; more on
# a busy machine): a guest stamp put on this side's clock can be late by that much, and a time
# measured from it short. A measuring error, not a device's earliness.
MAPPING_SLACK_S = 0.1

# name: guest, wall-clock limit for the whole run, whether softdog must reset the machine, and
# the longest time allowed from the MARK "fault" to the reset, in guest seconds ("within"), or
# the times allowed from other lines to the reset ("reset_after": text, at least, at most);
# "orders": lists of texts that must appear in this order on the console.
SCENARIOS = {
    "supervise": dict(guest="fast", limit=180, reset=False),
    # The broker's module loaded 5 s after the daemon began to wait for it.
    "broker-late": dict(guest="fast", limit=180, reset=False),
    # The watchdog's driver (softdog) loaded 5 s after the daemon began to wait for it.
    "watchdog-late": dict(guest="fast", limit=180, reset=False),
    # softdog running since the boot (soft_active_on_boot=1), taken over by the daemon.
    "watchdog-takeover": dict(guest="fast", limit=180, reset=False),
    # The guest's clock set past 2038-01-19 before the daemon starts.
    "clock-2038": dict(guest="fast", limit=180, reset=False),
    "wrong-silent": dict(guest="fast", limit=180, reset=True, within=TIMEOUT_S + INTERVAL_S + 1),
    "garbage": dict(guest="fast", limit=180, reset=True, within=TIMEOUT_S + INTERVAL_S + 1),
    "kill9": dict(guest="fast", limit=180, reset=True, within=TIMEOUT_S + INTERVAL_S + 1),
    # The refused timeout never opens the device: it stays disarmed after the orderly run before.
    "timeout": dict(guest="fast", limit=180, reset=False),
    "busybox": dict(guest="fast", limit=240, reset=False),
    # Ends with a reboot: "reboot" must reach the broker after the request, and the daemon make
    # the watchdog the shutdown's deadline (the default 600 s), before the machine goes down.
    "full-boot": dict(guest="full", limit=480, reset=False, restart=True,
                      orders=[[REBOOT_REQUESTED, 'system-state-target "reboot"', RESTART_LINE],
                              [REBOOT_REQUESTED, GOING_DOWN + "600s", RESTART_LINE]]),
    # softdog loaded by a unit of its own 5 s after the shipped unit started the daemon: armed
    # then, fed on schedule, no reset.
    "full-watchdog-late": dict(guest="full", limit=420, reset=False),
    # systemd's RuntimeWatchdogSec on watchdog0 (tools/second-watchdog), the daemon on watchdog1
    # (softdog) with --watchdog-device=/dev/watchdog1: both fed, no reset.
    "full-second-watchdog": dict(guest="full", limit=420, reset=False),
    "full-runtime-watchdog": dict(guest="full", limit=420, reset=False),
    # Two daemon-reexec and a restart of dbus under the running daemon, then a reboot: "reboot"
    # must still reach the broker, and the daemon, ended by systemd-shutdown's SIGTERM, must
    # know that the device goes down and leave the watchdog armed (the kernel's complaint about a
    # close without the magic character) before the SIGKILL round, after which systemd-shutdown
    # takes the device for its own reboot watchdog.
    "full-reexec": dict(guest="full", limit=480, reset=False, restart=True,
                        orders=[[REBOOT_REQUESTED, 'system-state-target "reboot"', RESTART_LINE],
                                [REBOOT_REQUESTED, GOING_DOWN + "600s",
                                 "systemd-shutdown[1]: Sending SIGTERM to remaining processes",
                                 "watchdog0: watchdog did not stop!", "systemd-shutdown[1]: Sending SIGKILL to remaining processes"]]),
    # A reboot held by a service whose stop never ends, the daemon's shutdown deadline 20 s: the
    # daemon says so first, and softdog resets the machine 20 s after the daemon programmed it,
    # which is after the request; a busy machine may be late by up to 5 s, never early.
    "full-hung-shutdown": dict(guest="full", limit=420, reset=True,
                               reset_after=[(REBOOT_REQUESTED, 20, 25), (GOING_DOWN + "20s", None, 25)],
                               orders=[[REBOOT_REQUESTED, GOING_DOWN + "20s", RESET_LINE],
                                       [REBOOT_REQUESTED, "Job vorn-vm-hang.service/stop running (", RESET_LINE]]),
    # systemctl suspend with the RTC's wake alarm 20 s ahead, the daemon -t 10000
    # --sleep-timeout=60000: the sleep runs with 60 s, no reset, -t again at the wake-up.
    "full-suspend": dict(guest="full", limit=480, reset=False,
                         orders=[[SUSPEND_REQUESTED, ASLEEP + "60s", WOKEN]]),
    # The same sleep with -t 10000 and no sleep timeout: softdog runs on in s2idle and resets the
    # device 10 s after the last keep-alive before the sleep, in the middle of it; a busy machine
    # may add a few seconds, the sleep's 20 s it never reaches.
    # The console is suspended then: the reset is qemu's SHUTDOWN event (guest-reset), timed on
    # this side's clock.
    "full-suspend-no-sleep-timeout": dict(guest="full", limit=420, reset=True, reset_asleep=True,
                                          reset_after=[(SUSPEND_REQUESTED, 5, 18)]),
    # A process eats the memory until the OOM killer ends it, under the running daemon.
    "full-oom": dict(guest="full", limit=420, reset=False),
    # journald stopped for 30 s while the daemon logs, its /dev/log queue full: no reset.
    "full-journal-stopped": dict(guest="full", limit=480, reset=False),
    # The pretimeout table, -t 5000 --pretimeout=2000, the broker wrong: the kernel's pretimeout
    # 3 s after the last keep-alive ("pretimeout": text, least, most, timed like
    # "after_keepalive"), never earlier, a busy machine's second later at most; then the reset.
    # noop: softdog resets at the timeout.
    "pretimeout-noop": dict(guest="fast", limit=180, reset=True, within=TIMEOUT_S + INTERVAL_S + 1,
                            pretimeout=(PRETIMEOUT_NOOP, TIMEOUT_S - PRETIMEOUT_S, TIMEOUT_S - PRETIMEOUT_S + 1),
                            after_keepalive=(TIMEOUT_S, TIMEOUT_S + 1)),
    # panic, kernel.panic=-1: the panic restarts the device at once, before softdog's timeout (qemu's
    # SHUTDOWN event, reason guest-reset). The guest first checks that kernel.panic=0 is refused.
    "pretimeout-panic": dict(guest="fast", limit=180, reset=True, reset_by_panic=True,
                             pretimeout=(PRETIMEOUT_PANIC, TIMEOUT_S - PRETIMEOUT_S, TIMEOUT_S - PRETIMEOUT_S + 1),
                             reset_after=[(PRETIMEOUT_PANIC, None, 1)]),
    # The SoC's watchdog warns by its interrupt (WICR) and resets in hardware at the timeout.
    "imx-pretimeout-noop": dict(guest="imx", limit=180, reset=True, within=TIMEOUT_S + INTERVAL_S + 1,
                                pretimeout=(PRETIMEOUT_NOOP, TIMEOUT_S - PRETIMEOUT_S, TIMEOUT_S - PRETIMEOUT_S + 1),
                                after_keepalive=(TIMEOUT_S, TIMEOUT_S + 1)),
    # panic with kernel.panic=0: the panic hangs the device, the hardware resets it at the timeout.
    "imx-pretimeout-panic": dict(guest="imx", limit=180, reset=True, panic_hangs=True,
                                 within=TIMEOUT_S + INTERVAL_S + 1,
                                 pretimeout=(PRETIMEOUT_PANIC, TIMEOUT_S - PRETIMEOUT_S, TIMEOUT_S - PRETIMEOUT_S + 1),
                                 after_keepalive=(TIMEOUT_S, TIMEOUT_S + 1)),
    # The i.MX6UL guest: its SoC's watchdog resets it (qemu's WATCHDOG event). "after_keepalive":
    # the least and most time from the last keep-alive the guest traced ("MARK last keep-alive at
    # STAMP") to the reset: the hardware's timeout, then the lateness of a busy machine.
    "imx-supervise": dict(guest="imx", limit=180, reset=False),
    "imx-wrong": dict(guest="imx", limit=180, reset=True, within=TIMEOUT_S + INTERVAL_S + 1,
                      after_keepalive=(TIMEOUT_S, TIMEOUT_S + 1)),
    # After the magic close the kernel feeds the watchdog that cannot stop: 30 s without a reset.
    "imx-sigterm": dict(guest="imx", limit=180, reset=False),
    "imx-long-timeout": dict(guest="imx", limit=180, reset=False),
    # The kernel hangs with interrupts off on the only core: nothing runs, the hardware resets it.
    "imx-hang": dict(guest="imx", limit=180, reset=True, within=TIMEOUT_S + 1,
                     after_keepalive=(TIMEOUT_S, TIMEOUT_S + 1)),
    # The fast guest's clock-2038 on this device.
    "imx-clock-2038": dict(guest="imx", run="clock-2038", limit=180, reset=False),
    # The same hang under softdog, a kernel timer, which cannot fire then: the scenario passes when
    # the machine is still hung, without a reset, "hung" seconds after the hang; the runner ends it.
    # Why a device needs a watchdog in hardware.
    "hang": dict(guest="fast", limit=180, reset=False, hung=TIMEOUT_S + 10),
    # Measuring, not testing: vorn-mgr -w (fast guest) or the unit's -w -m (full guest), then
    # busybox's watchdog applet, each measured by the guest's vorn-vm-figures; in the full guest
    # then the floor programs (the same work in 40 lines, the design in C, the bare sd-bus
    # client). Their limit grows by each program's settle time and windows (a quiet one, a
    # sampled one and one counting the system calls, each).
    "figures": dict(guest="fast", limit=180, reset=False, figures=["vorn-mgr", "busybox"]),
    "full-figures": dict(guest="full", limit=420, reset=False,
                         figures=["vorn-mgr", "busybox", "floor-plain", "floor-design", "floor-bus"]),
}

# The scenarios that reset the device and boot it again ("boots": what each boot must show, in
# order): qemu runs them without -no-reboot, and -snapshot keeps the guest's writes across its
# own resets (the daemon's run record among them) and drops them when qemu ends. The console is
# cut into boots at the kernel's banner; each boot is judged on its own lines:
#   end          "reset": softdog resets the machine and a next boot follows; "restart": the
#                guest reboots in order, no reset; "poweroff": the scenario ran to its end and
#                powered the machine off (the run's last boot)
#   texts        regular expressions each of which a line of the boot must match; a named group
#                seen again in a later expression must hold the same text (a ping, an answer),
#                and groups named t_* are wall-clock times that must fall within the run
#   orders       texts that must appear in this order within the boot
#   reset_after  (text, least, most): the reset timed from a line of the boot, as above
#   stated_reset (expression, group, slack): the reset at most slack seconds later than the
#                milliseconds the matching line announces
# "time_gaps" (group, group, seconds): the second time that many seconds after the first.
BANNER = "Booting Linux on physical CPU"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
# softdog keeps no reset reason across the reset: its boot status says nothing.
EARLIER_BOOT = re.escape(" (an earlier boot; watchdog: no reset reason reported by the driver)")


def plus_one_store(n):
    """The broker's first answer of its plus-one mode: the ping and the wrong answer (of boot n)."""
    return (rf'vorn-broker: store #\d+ ping-request "(?P<ping{n}>\d+)" \(\d+ bytes\), answer plus-one, '
            rf'response "(?P<answer{n}>\d+)"')


def verdict_line(n):
    """The daemon's level-2 verdict line on the wrong answer of boot n."""
    return (rf'Broker answered "(?P<answer{n}>\d+)" to ping (?P<ping{n}>\d+): feeding stopped, the watchdog '
            rf'resets the device in about (?P<ms{n}>\d+) ms')


def previous_answered(n):
    """The start line after the wrong answer of boot n."""
    return (rf'Previous run ended: broker answered "(?P<answer{n}>\d+)" to ping (?P<ping{n}>\d+) at '
            rf'(?P<t_verdict{n}>{TIME}), feeding stopped' + EARLIER_BOOT)


PREVIOUS_KILLED = (rf"Previous run ended: armed since (?P<t_armed>{TIME}), no verdict of the daemon's own: "
                   r"it was killed or the system hung" + EARLIER_BOOT)
PREVIOUS_REBOOT = (rf"Previous run ended: marked reboot at (?P<t_marked>{TIME}), deadline (?P<t_deadline>{TIME})"
                   + EARLIER_BOOT)
BRAKE_ON = ("Reset-loop brake on: the last 3 runs ended in a broker verdict and a new boot; feeding on the "
            "loop's liveness only until an orderly stop or 10 minutes of healthy supervision")
FED_ANYWAY = r'Broker answered "\d+" to ping \d+: wrong, fed anyway \(reset-loop brake on\)'
RECORD_NOT_WRITTEN = "Run record not written to /var/lib/vorn-mgr: "
RECORD_WRITTEN = "Run record written to /var/lib/vorn-mgr"
# The unit's -w -m: 8 s timeout, 4 s interval; a busy machine's seconds on top.
UNIT_TIMEOUT_S = 8


def wrong_answer_boot(n, fault="vorn-vm: MARK fault"):
    """Boot n ends in the daemon's verdict on the broker's plus-one answers and softdog's reset."""
    return dict(end="reset", texts=[plus_one_store(n), verdict_line(n)],
                stated_reset=(verdict_line(n), f"ms{n}", 2),
                reset_after=[(fault, None, UNIT_TIMEOUT_S + 4 + 2)] if fault else [])


# Their limits: three guests at once on two busy cores took up to 150 s from a boot to its
# scenario, and 630 s for the five boots of full-reset-loop.
BOOT_SCENARIOS = {
    # The broker's wrong answer, reset, named at the next start with its ping and answer; then a
    # reboot whose shutdown hangs (--shutdown-timeout=20000), reset at the deadline, named at the
    # next start with the deadline 20 s after the mark.
    "full-reset-verdicts": dict(guest="full", limit=900, boots=[
        wrong_answer_boot(1),
        dict(end="reset", texts=[previous_answered(1)],
             reset_after=[(REBOOT_REQUESTED, 20, 25), (GOING_DOWN + "20s", None, 25)],
             orders=[[REBOOT_REQUESTED, GOING_DOWN + "20s", RESET_LINE]]),
        dict(end="poweroff", texts=[PREVIOUS_REBOOT]),
    ], time_gaps=[("t_marked", "t_deadline", 20)]),
    # --reset-loop=3, the broker wrong from its load on at boots 1-4: three verdicts and resets in
    # early boot, each named at the next start; the fourth boot under the brake, fed on the wrong
    # answers until a SIGKILL, which still resets; the fifth names the kill.
    "full-reset-loop": dict(guest="full", limit=1200, boots=[
        wrong_answer_boot(1, None),
        dict(wrong_answer_boot(2, None), texts=[previous_answered(1)] + wrong_answer_boot(2, None)["texts"]),
        dict(wrong_answer_boot(3, None), texts=[previous_answered(2)] + wrong_answer_boot(3, None)["texts"]),
        dict(end="reset", texts=[previous_answered(3), re.escape(BRAKE_ON), FED_ANYWAY],
             absent=["feeding stopped, the watchdog resets the device"],
             reset_after=[("vorn-vm: MARK fault", None, UNIT_TIMEOUT_S + 2)],
             orders=[[BRAKE_ON, "vorn-vm: MARK fault", RESET_LINE]]),
        dict(end="poweroff", texts=[PREVIOUS_KILLED]),
    ]),
    # An ordinary boot ended by a reboot; then the root read-only when the daemon starts, writable
    # later: the record is written then, a SIGKILL resets the device, and the next start names
    # the armed run.
    "full-reset-record-late": dict(guest="full", limit=900, boots=[
        dict(end="restart", orders=[[REBOOT_REQUESTED, RESTART_LINE]]),
        dict(end="reset", texts=[rf"Previous run ended: (stopped during the )?marked reboot at {TIME}",
                                 re.escape(RECORD_NOT_WRITTEN), re.escape(RECORD_WRITTEN)],
             orders=[[RECORD_NOT_WRITTEN, "vorn-vm: MARK remount rw", RECORD_WRITTEN, "vorn-vm: MARK fault",
                      RESET_LINE]],
             reset_after=[("vorn-vm: MARK fault", None, UNIT_TIMEOUT_S + 2)]),
        dict(end="poweroff", texts=[PREVIOUS_KILLED]),
    ]),
}
SCENARIOS.update(BOOT_SCENARIOS)

DATA = re.compile(r"vorn-vm: DATA (\S+) (\S+) ?(.*)$")
PING_STORE = re.compile(r"vorn-broker: store #\d+ ping-request")
# A wake-up belongs to a round when the sampler saw it this close to one of the broker's ping
# stores (seconds, guest time): a round is the timer, the request, the answer 100 ms later and
# the feed; the sampler looks every 50 ms or so, and TCG stretches both.
ROUND_BEFORE_S = 0.2
ROUND_AFTER_S = 0.45



def qemu_command(guest, scenario, interactive, extra="", qmp=None, reboot=False):
    kernel = os.path.join(IMAGES, "vmlinuz")
    initrd = os.path.join(IMAGES, "fast-initrd.cpio.gz")
    for path in (kernel, initrd):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: run scripts/vm/build-fast.sh")
    append = "console=ttyAMA0 panic=-1"
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-smp", "1",
           # Without qemu's recommended packages there is no efi-virtio.rom for a NIC.
           "-nic", "none", "-no-reboot", "-kernel", kernel, "-initrd", initrd]
    if guest == "full":
        disk = os.path.join(IMAGES, "full-rootfs.img")
        if not os.path.exists(disk):
            sys.exit(f"missing {disk}: run scripts/vm/build-full.sh")
        # The PCIe host of "virt" does not probe with this kernel: a virtio-mmio disk. -snapshot
        # keeps the image as built, so every run starts from the same device.
        # Without -no-reboot a reset boots the guest again, on the same snapshot.
        if reboot:
            cmd.remove("-no-reboot")
        cmd += ["-snapshot", "-drive", f"if=none,file={disk},format=raw,id=rootdisk",
                "-device", "virtio-blk-device,drive=rootdisk"]
        append += " root=/dev/vda rw systemd.show_status=1"
    if guest == "imx":
        # The i.MX6UL board, one Cortex-A7, with the same kernel and initramfs: the SoC's watchdog
        # (imx2_wdt) instead of softdog. Its ethernet ports have no peer: qemu warns, harmless.
        dtb = os.path.join(IMAGES, "imx6ul-14x14-evk.dtb")
        if not os.path.exists(dtb):
            sys.exit(f"missing {dtb}: run scripts/vm/build-fast.sh")
        append = "console=ttymxc0 panic=-1 printk.devkmsg=on vorn.watchdog=imx2_wdt"
        cmd = ["qemu-system-arm", "-M", "mcimx6ul-evk", "-m", "512", "-no-reboot",
               "-kernel", kernel, "-initrd", initrd, "-dtb", dtb]
    if qmp:
        cmd += ["-qmp", f"unix:{qmp},server=on,wait=off"]
    if scenario:
        append += f" vorn.scenario={scenario}"
    append += extra
    cmd += ["-append", append]
    cmd += ["-nographic"] if interactive else ["-display", "none", "-monitor", "none", "-serial", "stdio"]
    return cmd


def run_shell(guest):
    cmd = qemu_command(guest, None if guest == "full" else "shell", True)
    print("Ctrl-A X leaves qemu. " + " ".join(cmd), file=sys.stderr)
    os.execvp(cmd[0], cmd)


class Console:
    """The console text of one run, line by line, with the guest's time stamps."""

    def __init__(self, lines=None):
        self.lines = lines or []          # (host seconds since start, guest stamp or None, text)

    def add(self, host_s, raw):
        m = STAMP.match(raw)
        self.lines.append((host_s, float(m.group(1)) if m else None, m.group(2) if m else raw))

    def first(self, text):
        for line in self.lines:
            if text in line[2]:
                return line
        return None

    def has(self, text):
        return self.first(text) is not None


def run_scenario(name, log_dir, verbose, window=20, settle=10):
    spec = dict(SCENARIOS[name])
    extra = ""
    if spec.get("figures"):
        extra = f" vorn.window={window} vorn.settle={settle}"
        spec["limit"] += len(spec["figures"]) * (settle + 3 * window)
    console = Console()
    start = time.monotonic()
    start_wall = time.time()
    timed_out = False
    # A machine hung on purpose: since when (the fault's mark), and when the runner ended it.
    hung_since = hung_end = None
    proc = qmp = None
    # The run's own directory holds qemu's QMP socket.
    tmp = tempfile.mkdtemp(prefix="vorn-vm-")
    try:
        qmp_path = os.path.join(tmp, "qmp.sock")
        cmd = qemu_command(spec["guest"], spec.get("run", name), False, extra, qmp_path, reboot="boots" in spec)
        banners = 0
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            qmp = Qmp(qmp_path, proc)
        except OSError as e:
            console.add(time.monotonic() - start, f"run.py: no QMP connection to qemu: {e}")
        sources = [proc.stdout] + ([qmp] if qmp else [])
        buf = b""
        deadline = start + spec["limit"]
        while True:
            now = time.monotonic()
            if hung_since is not None and now >= hung_since + spec["hung"]:
                hung_end = now - start
                if qmp:
                    qmp.quit()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
                break
            left = deadline - now
            if left <= 0:
                timed_out = True
                break
            if hung_since is not None:
                left = min(left, hung_since + spec["hung"] - now)
            ready, _, _ = select.select(sources, [], [], min(left, 1.0))
            if qmp in ready and not qmp.read():
                sources.remove(qmp)
            if proc.stdout not in ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            *complete, buf = buf.split(b"\n")
            for raw in complete:
                text = raw.decode("utf-8", "replace").rstrip("\r")
                console.add(time.monotonic() - start, text)
                if verbose:
                    print(text, flush=True)
                if spec.get("hung") and hung_since is None and "vorn-vm: MARK fault" in text:
                    hung_since = time.monotonic()
                if BANNER in text:
                    banners += 1
            # A boot more than the scenario has: the run is over (judged as such).
            if "boots" in spec and banners > len(spec["boots"]):
                break
    finally:
        if proc is not None:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if qmp is not None:
            qmp.drain()
            qmp.close()
        shutil.rmtree(tmp, ignore_errors=True)
    elapsed = time.monotonic() - start
    events = [(stamp - start_wall, event, data) for stamp, event, data in qmp.events] if qmp else []
    if log_dir:
        os.makedirs(log_dir, exist_ok=True)
        with open(os.path.join(log_dir, f"{name}.console.log"), "w") as f:
            f.writelines(f"{h:9.3f} {'' if g is None else f'[{g:.6f}] '}{t}\n" for h, g, t in console.lines)
            f.write(f"qemu's events: {describe(events)}\n")
    if "boots" in spec:
        return judge_boots(name, spec, console, timed_out, elapsed, events, start_wall)
    return judge(name, spec, console, timed_out, elapsed, events, hung_end)


def in_order(console, texts):
    """Whether lines holding the texts come one after the other."""
    i = 0
    for _, _, text in console.lines:
        if i < len(texts) and texts[i] in text:
            i += 1
    return i == len(texts)


def seconds_between(first, then):
    """Seconds from one console line to a later one: by the guest's stamps where both carry one
    (the kernel's, and the journal's forwarded lines, CLOCK_MONOTONIC at forwarding), else by
    the host's clock, which runs with the guest's under qemu."""
    if first[1] is not None and then[1] is not None:
        return then[1] - first[1]
    return then[0] - first[0]


def clock_offset(console, stamp, span=0.3):
    """This side's time minus the guest's at a guest stamp: the least over the lines stamped
    within span seconds of it, else the nearest line's (a line arrives late, never early). Only
    lines nearby: the i.MX6UL guest's clock loses a few per cent on qemu's when it is busy."""
    stamped = [(abs(guest - stamp), host - guest) for host, guest, _ in console.lines if guest is not None]
    if not stamped:
        return None
    return min([offset for distance, offset in stamped if distance <= span] or [min(stamped)[1]])


def qmp_watchdog_reset(console, events, restarts=SOFTWARE_RESTARTS):
    """qemu's first WATCHDOG event (action reset) as a console line: this side's time, the guest
    stamp it matches (by the lines before it) and a text; None without one, or when the guest
    restarted itself (one of the lines restarts), which on the i.MX6UL goes through the same
    watchdog."""
    fired = [host for host, event, data in events if event == "WATCHDOG" and data.get("action") == "reset"]
    if not fired or any(console.has(text) for text in restarts):
        return None
    before = [line for line in console.lines if line[1] is not None and line[0] <= fired[0]]
    offset = clock_offset(console, before[-1][1]) if before else None
    return (fired[0], None if offset is None else fired[0] - offset, "qemu: WATCHDOG, action reset")


def qmp_guest_reset(console, events):
    """qemu's first SHUTDOWN event with the reason guest-reset as a console line (this side's time,
    no guest stamp), when the guest did not restart itself: softdog's reset while the device
    sleeps, whose line never reaches the console, suspended with the rest of the device."""
    reset = [host for host, event, data in events if event == "SHUTDOWN" and data.get("reason") == "guest-reset"]
    if not reset or console.has(RESTART_LINE):
        return None
    return (reset[0], None, "qemu: SHUTDOWN, reason guest-reset")


def last_keepalive(console):
    """The guest's stamp of the last keep-alive it traced before a fault (seconds), or None."""
    line = console.first("vorn-vm: MARK last keep-alive at ")
    m = line and re.search(r"keep-alive at (\d+\.\d+)", line[2])
    return float(m.group(1)) if m else None


def judge_reset_after(entries, first, reset, verdict, prefix):
    """The reset timed from lines: entries of (text, least, most), least None for no lower bound;
    first(text) finds the line, reset is the reset's line or None."""
    for text, least, most in entries:
        line = first(text)
        if reset and line:
            delay = seconds_between(line, reset)
            bounds = f"at most {most} s" if least is None else f"{least} ... {most} s"
            verdict((least is None or delay >= least) and delay <= most,
                    f"{prefix}reset {delay:.1f} s after \"{text}\" ({bounds})")
        else:
            verdict(False, f"{prefix}reset timed from \"{text}\"")


def judge(name, spec, console, timed_out, elapsed, events=(), hung_end=None):
    verdicts = []

    def verdict(ok, text):
        verdicts.append((ok, text))

    for _, _, text in console.lines:
        m = re.search(r"vorn-vm: CHECK (PASS|FAIL) (.*)", text)
        if m:
            verdict(m.group(1) == "PASS", m.group(2))
    verdict(not timed_out, f"the run ended within {spec['limit']} s")
    imx = spec["guest"] == "imx"
    # A panic with kernel.panic=0 does not restart the device: the watchdog's reset comes after it.
    restarts = (RESTART_LINE,) if spec.get("panic_hangs") else SOFTWARE_RESTARTS
    reset = qmp_watchdog_reset(console, events, restarts) if imx else console.first(RESET_LINE)
    if spec.get("reset_by_panic"):
        verdict(reset is None, "softdog did not reset the machine: the panic came first")
        reset = qmp_guest_reset(console, events)
    elif reset is None and spec.get("reset_asleep"):
        reset = qmp_guest_reset(console, events)
    if imx:
        verdict(console.has("vorn-vm: MARK watchdog0 is imx2+ watchdog") and not console.has("softdog: initialized"),
                "watchdog0 is the SoC's (imx2+ watchdog), no softdog")
    if spec["reset"]:
        verdict(reset is not None,
                "the panic restarted the machine (qemu: SHUTDOWN, reason guest-reset)" if spec.get("reset_by_panic")
                else "the SoC's watchdog reset the machine (qemu: WATCHDOG, action reset)" if imx
                else "softdog reset the machine")
        if "within" in spec:
            fault = console.first("vorn-vm: MARK fault")
            if fault:
                # The broker's own line stamps the moment its answers changed.
                later = [line for line in console.lines[console.lines.index(fault):]
                         if "vorn-broker: answer mode" in line[2]]
                fault = later[0] if later else fault
            if reset and fault and reset[1] is not None and fault[1] is not None:
                delay = reset[1] - fault[1]
                verdict(delay <= spec["within"], f"reset {delay:.1f} s after the fault (at most {spec['within']} s)")
            else:
                verdict(False, "reset timed from the fault mark")
        judge_reset_after(spec.get("reset_after", []), console.first, reset, verdict, "")
        if "pretimeout" in spec:
            text, least, most = spec["pretimeout"]
            line = console.first(text)
            kept = last_keepalive(console)
            offset = clock_offset(console, kept) if kept is not None else None
            if line and offset is not None:
                # On this side's clock, as the reset: the SoC's watchdog counts with qemu's.
                delay = line[0] - (kept + offset)
                verdict(least - MAPPING_SLACK_S <= delay <= most,
                        f"\"{text}\" {delay:.3f} s after the last keep-alive ({least} ... {most} s)")
            else:
                verdict(False, f"\"{text}\" timed from the last keep-alive")
        if "after_keepalive" in spec:
            least, most = spec["after_keepalive"]
            kept = last_keepalive(console)
            offset = clock_offset(console, kept) if kept is not None else None
            if reset and offset is not None:
                # On this side's clock, which qemu's watchdog counts with.
                delay = reset[0] - (kept + offset)
                # Never before the hardware's timeout: the slack is the console's, not the device's.
                verdict(least - MAPPING_SLACK_S <= delay <= most,
                        f"reset {delay:.3f} s after the last keep-alive ({least} ... {most} s)")
            else:
                verdict(False, "reset timed from the last keep-alive")
    else:
        verdict(reset is None, "no watchdog reset")
        if spec.get("hung"):
            hang = console.first("vorn-vm: MARK fault")
            hung_for = hung_end - hang[0] if hang and hung_end is not None else None
            verdict(hung_for is not None and hung_for >= spec["hung"],
                    f"still hung without a reset {hung_for or 0:.1f} s after the hang (at least {spec['hung']} s), "
                    "ended by the runner")
            kept = last_keepalive(console)
            offset = clock_offset(console, kept) if kept is not None else None
            if hung_end is not None and offset is not None:
                print(f"  figure  hung {hung_end - (kept + offset + TIMEOUT_S):.1f} s past the watchdog's due time "
                      f"(the last keep-alive + {TIMEOUT_S} s) without a reset")
        elif spec.get("restart"):
            verdict(console.has(RESTART_LINE), "the machine restarted in order")
        else:
            verdict(console.has("vorn-vm: MARK end") and console.has(POWER_DOWN_LINE),
                    "the scenario ran to its end and powered off")
    for texts in spec.get("orders", []):
        verdict(in_order(console, texts), "in this order on the console: " + " / ".join(texts))
    started = console.first("vorn-vm: MARK scenario")
    print_guest_figures(console)
    if started:
        print(f"  figure  boot to the scenario: {started[0]:.1f} s host time ({started[1]:.1f} s guest)")
    if spec.get("figures"):
        verdict(figures_report(spec["guest"], console, spec["figures"]),
                f"figures of every program reported ({', '.join(spec['figures'])})")
    return conclude(name, console, verdicts, f"{elapsed:.1f} s", events)


def split_boots(console):
    """The console cut at the kernel's banners: one Console per boot (qemu's own lines before the
    first banner go with the first boot)."""
    boots = []
    for line in console.lines:
        if BANNER in line[2] or not boots:
            boots.append(Console())
        boots[-1].lines.append(line)
    return boots


def parse_time(text):
    return time.mktime(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone


def judge_boots(name, spec, console, timed_out, elapsed, events, start_wall):
    """The verdicts of a scenario that resets the device and boots it again, boot by boot."""
    verdicts = []

    def verdict(ok, text):
        verdicts.append((ok, text))

    verdict(not timed_out, f"the run ended within {spec['limit']} s")
    boots = split_boots(console)
    expected = spec["boots"]
    verdict(len(boots) == len(expected), f"{len(expected)} boots ({len(boots)} seen)")
    # Named groups across the whole run: a ping of one boot is the one the next boot names.
    seen = {}
    for n, (want, boot) in enumerate(zip(expected, boots), 1):
        label = f"boot {n}"
        for _, _, text in boot.lines:
            m = re.search(r"vorn-vm: CHECK (PASS|FAIL) (.*)", text)
            if m:
                verdict(m.group(1) == "PASS", f"{label}: {m.group(2)}")
        verdict(boot.has(f"vorn-vm: MARK boot {n}"), f"{label}: the guest counted it as its boot {n}")
        for pattern in want.get("texts", []):
            found = next((m for _, _, text in boot.lines for m in [re.search(pattern, text)] if m), None)
            verdict(found is not None, f"{label}: a line matches {pattern}")
            if not found:
                continue
            print(f"  {label}  {found.group(0)}")
            for group, value in found.groupdict().items():
                if group in seen:
                    verdict(seen[group] == value, f"{label}: {group} {value} is the one seen before ({seen[group]})")
                else:
                    seen[group] = value
        for text in want.get("absent", []):
            verdict(not boot.has(text), f"{label}: no line holds \"{text}\"")
        for texts in want.get("orders", []):
            verdict(in_order(boot, texts), f"{label}: in this order on the console: " + " / ".join(texts))
        reset = boot.first(RESET_LINE)
        if want["end"] == "reset":
            verdict(reset is not None and n < len(boots), f"{label}: softdog reset the machine and it booted again")
        elif want["end"] == "restart":
            verdict(reset is None and boot.has(RESTART_LINE) and n < len(boots),
                    f"{label}: the machine restarted in order, no reset, and booted again")
        else:
            verdict(reset is None and boot.has("vorn-vm: MARK end") and boot.has(POWER_DOWN_LINE),
                    f"{label}: no reset; the scenario ran to its end and powered off")
        judge_reset_after(want.get("reset_after", []), boot.first, reset, verdict, f"{label}: ")
        if "stated_reset" in want:
            pattern, group, slack = want["stated_reset"]
            line = next((line for line in boot.lines if re.search(pattern, line[2])), None)
            if reset and line:
                stated = int(re.search(pattern, line[2]).group(group)) / 1000.0
                delay = seconds_between(line, reset)
                # The line's stamp is journald's forwarding, after the daemon's clock read.
                verdict(delay <= stated + slack,
                        f"{label}: reset {delay:.1f} s after the verdict line, which said about {stated:.1f} s "
                        f"(at most {slack} s later)")
            else:
                verdict(False, f"{label}: reset timed from the verdict line")
    # Wall-clock times named in the lines: within the run (the guest's clock is qemu's RTC, set
    # from this machine's at each boot; a second of rounding and drift each way).
    end_wall = start_wall + elapsed
    for group, value in seen.items():
        if group.startswith("t_"):
            at = parse_time(value)
            verdict(start_wall - 2 <= at <= end_wall + 2, f"{group} {value} within the run")
    for first, then, seconds in spec.get("time_gaps", []):
        if first in seen and then in seen:
            gap = parse_time(seen[then]) - parse_time(seen[first])
            # Both to the second: the true gap is within a second of their difference.
            verdict(abs(gap - seconds) <= 1, f"{then} {gap:.0f} s after {first} ({seconds} s)")
        else:
            verdict(False, f"{then} timed from {first}")
    print_guest_figures(console)
    return conclude(name, console, verdicts, f"{elapsed:.1f} s, {len(boots)} boots", events)


def print_guest_figures(console):
    """The figures the guest's scenario script printed ("vorn-vm: FIGURE ...")."""
    for _, _, text in console.lines:
        m = re.search(r"vorn-vm: FIGURE (.*)", text)
        if m:
            print(f"  figure  {m.group(1)}")


def conclude(name, console, verdicts, whole_run, events):
    """The run's own figures, the guest's log lines when a check failed, then one line per
    check; whether all passed."""
    print(f"  figure  whole run: {whole_run}")
    print(f"  figure  qemu's events: {describe(events)}")
    if not all(ok for ok, _ in verdicts):
        for _, _, text in console.lines:
            if "vorn-vm: LOG " in text:
                print("  log     " + text.split("vorn-vm: LOG ", 1)[1])
    for ok, text in verdicts:
        print(f"{'PASS' if ok else 'FAIL'}  {name}: {text}")
    return all(ok for ok, _ in verdicts)


# The names of the system calls a supervision round may make on the device (32-bit ARM, EABI
# numbers of asm/unistd-eabi.h); any other is shown by its number.
ARM_SYSCALLS = {
    3: "read", 4: "write", 6: "close", 19: "lseek", 20: "getpid", 54: "ioctl", 93: "ftruncate",
    140: "_llseek", 145: "readv", 146: "writev", 168: "poll", 175: "rt_sigprocmask", 180: "pread64",
    181: "pwrite64", 194: "ftruncate64", 224: "gettid", 240: "futex", 252: "epoll_wait",
    263: "clock_gettime", 265: "clock_nanosleep", 290: "sendto", 296: "sendmsg", 322: "openat",
    336: "ppoll", 346: "epoll_pwait", 353: "timerfd_settime", 403: "clock_gettime64",
    407: "clock_nanosleep_time64", 411: "timerfd_settime64", 414: "ppoll_time64", 422: "futex_time64",
    441: "epoll_pwait2",
}


def program_figures(console, label):
    """What vorn-vm-figures reported about one program, or None when its window is incomplete."""
    counters, wakes, memory, maps, cmdline, syscalls = {}, [], {}, {}, "", None
    for _, stamp, text in console.lines:
        m = DATA.search(text)
        if not m or m.group(1) != label or stamp is None:
            continue
        kind, rest = m.group(2), m.group(3)
        if kind in ("start", "end", "sampled-start", "sampled-end"):
            counters[kind] = (stamp, {k: int(v) for k, v in (f.split("=") for f in rest.split())})
        elif kind == "wake":
            wakes.append((stamp, int(rest.split("=")[1])))
        elif kind == "mem":
            memory = {k: int(v) for k, v in (f.split("=") for f in rest.split())}
        elif kind == "map":
            pd, pss, mapping = rest.split(" ", 2)
            maps[mapping] = (int(pd), int(pss))
        elif kind == "cmdline":
            cmdline = rest.strip()
        elif kind == "syscalls" and rest.startswith("pings="):
            fields = dict(f.split("=") for f in rest.split())
            calls = {int(k): int(v) for k, v in fields.items() if k != "pings"}
            syscalls = (int(fields["pings"]), calls)
    if len(counters) < 4 or not memory:
        return None
    (t0, c0), (t1, c1) = counters["start"], counters["end"]
    interval = c0["interval_ms"] / 1000.0
    stores = [stamp for _, stamp, text in console.lines if stamp is not None and PING_STORE.search(text)]
    in_window = [t for t in stores if t0 < t <= t1]
    # Each round writes one ping request; the feed follows a right answer. The broker is quiet
    # in this window and counts them itself; without its count, its log lines tell.
    pings = c1["pings"] - c0["pings"] if "pings" in c0 and "pings" in c1 else 0
    if pings > 0 or in_window:
        if pings > 0:
            rounds, counted = pings, "broker's count of ping stores"
        else:
            rounds, counted = len(in_window), "broker's ping stores"
        between, previous = 0, counters["sampled-start"][1]["vol"]
        for stamp, vol in wakes:
            if not any(-ROUND_BEFORE_S <= stamp - t <= ROUND_AFTER_S for t in stores):
                between += vol - previous
            previous = vol
    else:
        # No broker: one feed per interval.
        rounds, counted, between = max(round((t1 - t0) / interval), 1), "window / interval", None
    return {
        "cmdline": cmdline, "window": t1 - t0, "interval": interval, "counted": counted, "maps": maps,
        "rows": {
            "Private_Dirty (kB)": memory.get("Private_Dirty"),
            "Pss (kB)": memory.get("Pss"),
            "Rss (kB)": memory.get("Rss"),
            "Anonymous (kB)": memory.get("Anonymous"),
            "VmLck (kB)": memory.get("VmLck"),
            "rounds in the window": rounds,
            "wake-ups per round (voluntary switches)": (c1["vol"] - c0["vol"]) / rounds,
            "wake-ups between rounds (sampled window)": between,
            "involuntary switches per round": (c1["nvol"] - c0["nvol"]) / rounds,
            "CPU per round (us, schedstat)": (c1["run_ns"] - c0["run_ns"]) / 1000.0 / rounds,
            "system calls per round (main thread, the kernel's tracepoint)":
                sum(syscalls[1].values()) / syscalls[0] if syscalls and syscalls[0] > 0 else None,
        },
        "syscalls": syscalls,
    }


# Rows that are the program's memory: the only ones of a program that feeds nothing (floor-bus).
MEMORY_ROWS = ("Private_Dirty (kB)", "Pss (kB)", "Rss (kB)", "Anonymous (kB)", "VmLck (kB)")


def figures_report(guest, console, labels):
    """Prints the side-by-side tables of one figures run; whether every program was measured.
    Ratios: vorn-mgr to busybox, to the floor of its design (floor-design), and in memory to
    the floors of the same work and the bus together (floor-plain + floor-bus)."""
    measured = {label: program_figures(console, label) for label in labels}
    if not all(measured.values()):
        return False
    ours, peer = measured["vorn-mgr"], measured["busybox"]
    for label in labels:
        if label == "floor-bus":
            measured[label]["rows"] = {k: (v if k in MEMORY_ROWS else None)
                                       for k, v in measured[label]["rows"].items()}
    print()
    print(f"{guest} guest: " + " vs ".join(f"`{measured[label]['cmdline']}`" for label in labels) +
          f", interval {ours['interval']:g} s; windows " +
          " / ".join(f"{measured[label]['window']:.1f}" for label in labels) +
          " s guest time; rounds counted from: " + ", ".join(measured[label]["counted"] for label in labels))
    if guest == "fast":
        print("(the fast guest's files live in a ramfs: every page of a file mapped by one process counts "
              "as its private dirty memory; Anonymous compares)")
    print()

    def cell(v):
        return "-" if v is None else f"{v}" if isinstance(v, int) else f"{v:.2f}" if v < 10 else f"{v:.0f}"

    def ratio(a, b):
        return f"{a / b:.2f}" if a is not None and b else "-"

    columns = ["vorn-mgr / busybox"]
    if "floor-design" in measured:
        columns.append("vorn-mgr / floor-design")
    if "floor-plain" in measured and "floor-bus" in measured:
        columns.append("vorn-mgr / (floor-plain + floor-bus)")
    print("| figure | " + " | ".join(labels) + " | " + " | ".join(columns) + " |")
    print("|---" * (1 + len(labels) + len(columns)) + "|")
    for key, a in ours["rows"].items():
        ratios = [ratio(a, peer["rows"][key])]
        if "floor-design" in measured:
            ratios.append(ratio(a, measured["floor-design"]["rows"][key]))
        if len(columns) > len(ratios):
            plain, bus = measured["floor-plain"]["rows"][key], measured["floor-bus"]["rows"][key]
            ratios.append(ratio(a, plain + bus) if key in MEMORY_ROWS and plain is not None and bus is not None
                          else "-")
        print(f"| {key} | " + " | ".join(cell(measured[label]["rows"][key]) for label in labels) +
              " | " + " | ".join(ratios) + " |")
    print()
    print("| mapping (smaps), Private_Dirty (Pss) kB | " + " | ".join(labels) + " |")
    print("|---" * (1 + len(labels)) + "|")
    names = sorted({n for label in labels for n in measured[label]["maps"]},
                   key=lambda n: tuple(-x for label in labels for x in measured[label]["maps"].get(n, (0, 0))))
    for n in names:
        values = []
        for label in labels:
            found = measured[label]["maps"].get(n)
            values.append("-" if found is None else f"{found[0]} ({found[1]})")
        print(f"| {n} | " + " | ".join(values) + " |")
    print()
    counted = [label for label in labels if measured[label]["syscalls"] and measured[label]["syscalls"][0] > 0]
    if counted:
        print("| system calls per round, by name (main thread) | " + " | ".join(counted) + " |")
        print("|---" * (1 + len(counted)) + "|")
        numbers = sorted({nr for label in counted for nr in measured[label]["syscalls"][1]},
                         key=lambda nr: -measured[counted[0]]["syscalls"][1].get(nr, 0))
        for nr in numbers:
            print(f"| {ARM_SYSCALLS.get(nr, f'nr {nr}')} | " +
                  " | ".join(f"{measured[label]['syscalls'][1].get(nr, 0) / measured[label]['syscalls'][0]:.2f}"
                             for label in counted) + " |")
        print()
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", nargs="*", help="scenario names (see --list)")
    parser.add_argument("--shell", choices=["fast", "full", "imx"], help="boot a guest with a shell on the console")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    parser.add_argument("--keep-log", metavar="DIR", help="write each run's console text to DIR")
    parser.add_argument("--verbose", action="store_true", help="echo the console while running")
    parser.add_argument("--jobs", type=int, default=1, metavar="N",
                        help="run up to N scenarios at once, each in a runner of its own (default 1)")
    parser.add_argument("--window", type=int, default=20, metavar="S",
                        help="figures scenarios: the measuring window per program, guest seconds (default 20)")
    parser.add_argument("--settle", type=int, default=10, metavar="S",
                        help="figures scenarios: the time from a program's start to its window (default 10)")
    args = parser.parse_args()
    if args.list:
        for name, spec in SCENARIOS.items():
            print(f"{name:24} {spec['guest']} guest{', figures (not in test.sh)' if spec.get('figures') else ''}")
        return 0
    if args.shell:
        run_shell(args.shell)
    if not args.scenario:
        parser.error("name a scenario, or --shell, or --list")
    unknown = [s for s in args.scenario if s not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s): {' '.join(unknown)}")
    # Figures are measured on a machine that runs nothing else.
    if args.jobs > 1 and len(args.scenario) > 1 and not any(SCENARIOS[n].get("figures") for n in args.scenario):
        return run_in_parallel(args)
    ok = True
    for name in args.scenario:
        print(f"=== {name}", flush=True)
        ok = run_scenario(name, args.keep_log, args.verbose, args.window, args.settle) and ok
    return 0 if ok else 1


def run_in_parallel(args):
    """Runs the scenarios as runners of their own, args.jobs at a time: one guest has one virtual
    CPU, which qemu emulates on one host thread. The full guests, the longest runs, start first.
    Each report is printed whole when its run has ended."""
    names = sorted(args.scenario, key=lambda n: SCENARIOS[n]["guest"] != "full")
    base = [sys.executable, os.path.abspath(__file__), "--window", str(args.window), "--settle", str(args.settle)]
    if args.keep_log:
        base += ["--keep-log", args.keep_log]
    waiting, running, ok = list(names), {}, True
    try:
        while waiting or running:
            while waiting and len(running) < args.jobs:
                name = waiting.pop(0)
                out = tempfile.TemporaryFile()
                running[name] = (subprocess.Popen(base + [name], stdin=subprocess.DEVNULL, stdout=out,
                                                  stderr=subprocess.STDOUT), out)
            time.sleep(0.2)
            for name, (proc, out) in list(running.items()):
                if proc.poll() is None:
                    continue
                del running[name]
                out.seek(0)
                sys.stdout.write(out.read().decode(errors="replace"))
                sys.stdout.flush()
                out.close()
                ok = proc.returncode == 0 and ok
    finally:
        # Interrupted: each runner ends its qemu on SIGTERM.
        for proc, out in running.values():
            proc.terminate()
        for proc, out in running.values():
            proc.wait()
            out.close()
    return 0 if ok else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
