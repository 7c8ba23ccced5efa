#!/usr/bin/python3
"""Runs vorn-mgr and busybox's watchdog applet in turn on the simulated device (vorn_world) and
prints one table of what each costs per feed. Started by scripts/bench.sh, which builds and
fetches what it needs.

For each program, in a world of its own (devsim, private bus with the manager stand-in, private
mount namespace):
- exec -> armed: from a timestamp taken right before exec (a small python shim that then execs
  the program under the same process id) to the WDIOC_SETTIMEOUT in devsim's event log; both on
  CLOCK_MONOTONIC;
- a settling time, then a measuring window: feeds are devsim's keep-alive writes; CPU is the
  scheduler's run time of the process (/proc/PID/schedstat), wake-ups its voluntary context
  switches (/proc/PID/status), both as differences over the window divided by its feeds; the
  gaps between feeds give the mean and the largest deviation from the interval. On the
  simulated device every access to the watchdog or a broker file blocks until devsim (FUSE)
  answers, so the voluntary switches count those besides the waits of the loop;
- memory from /proc/PID/smaps_rollup at the end of the window;
- then strace attached for a window of its own (it slows the process): system calls per feed,
  by name, and the loop's waits per feed (blocking epoll_wait, poll or sleep calls; the wake-ups
  the program asks for, as on the device, where sysfs and the watchdog driver do not block).
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_world  # noqa: E402

FEED = re.compile(r'keepalive bytes=\d+ data=(?!"V")')
ARMED = re.compile(r"ioctl SETTIMEOUT value=\d+ result=ok.*")
SHIM = "import os, sys, time\nopen(sys.argv[1], 'w').write(repr(time.monotonic()))\nos.execv(sys.argv[2], sys.argv[2:])"
PYTHON = "/usr/bin/python3"


def read_schedstat_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def read_status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            if row.startswith(name + ":"):
                return int(row.split()[1])
    raise KeyError(name)


def read_memory_kb(pid):
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for row in f:
            parts = row.split()
            if len(parts) >= 3 and parts[2] == "kB":
                figures[parts[0].rstrip(":")] = int(parts[1])
    return figures


def feeds_between(sim, start, end):
    return [e.ts for e in sim.devsim.events() if start <= e.ts <= end and FEED.match(e.text)]


WAITS = {"epoll_wait", "epoll_pwait", "poll", "ppoll", "select", "pselect6", "nanosleep", "clock_nanosleep"}
CALL = re.compile(r"^\d+\s+(\d+\.\d+)\s+(\w+)\((.*)\)\s+=")
ZERO_TIMEOUT = re.compile(r",\s*0$")


def strace_rounds(sim, pid, seconds, out, interval):
    """System calls of the process per round while strace is attached: their number, how many
    were waits of the loop (a blocking epoll_wait/poll/sleep; an epoll_wait with a zero timeout
    only looks), and the count per name. A round runs from the middle of one gap between feeds to
    the middle of the next, so no round is cut by the start or end of the trace."""
    tracer = subprocess.Popen(["strace", "-qq", "-f", "-ttt", "-o", out, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # attached
        start = time.monotonic()
        time.sleep(seconds)
        end = time.monotonic()
        wall_offset = time.time() - time.monotonic()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    feeds = feeds_between(sim, start, end)
    bounds = [wall_offset + feed + interval / 2 for feed in feeds[:-1]]
    if len(bounds) < 2:
        raise RuntimeError(f"fewer than three feeds while strace was attached ({len(feeds)})")
    calls, waits, names = 0, 0, {}
    with open(out) as f:
        for row in f:
            match = CALL.match(row)
            if not match or not bounds[0] < float(match.group(1)) <= bounds[-1]:
                continue
            name, arguments = match.group(2), match.group(3)
            calls += 1
            names[name] = names.get(name, 0) + 1
            if name in WAITS and not (name.startswith(("epoll", "poll", "ppoll")) and ZERO_TIMEOUT.search(arguments)):
                waits += 1
    return calls, waits, names, len(bounds) - 1


def measure(name, binary, args, options):
    print(f"{name}: {' '.join(shlex.quote(a) for a in [binary, *args])}", file=sys.stderr)
    with vorn_world.World(devsim=options.devsim, devsim_args=["--broker=echo-lf"]) as sim:
        sim.vorn_mgr = PYTHON
        stamp = os.path.join(sim.workdir, "exec-stamp")
        run = sim.start("-c", SHIM, stamp, binary, *args, capture=False)
        pid = run.pid
        _, armed = sim.devsim.wait_event(ARMED.pattern)
        armed_ts = armed.ts
        with open(stamp) as f:
            exec_ts = float(f.read())
        time.sleep(options.settle)

        start = time.monotonic()
        cpu0, wake0 = read_schedstat_ns(pid), read_status_field(pid, "voluntary_ctxt_switches")
        time.sleep(options.duration)
        cpu1, wake1 = read_schedstat_ns(pid), read_status_field(pid, "voluntary_ctxt_switches")
        end = time.monotonic()
        memory = read_memory_kb(pid)
        times = feeds_between(sim, start, end)
        gaps = [b - a for a, b in zip(times, times[1:])]

        calls, waits, names, traced_feeds = strace_rounds(sim, pid, options.strace,
                                                          os.path.join(sim.workdir, "strace.out"),
                                                          options.interval / 1000.0)
        if not run.alive():
            raise RuntimeError(f"{name} ended during the run")
        run.send(signal.SIGTERM)
        run.wait()

    interval = options.interval / 1000.0
    feeds = max(len(times), 1)
    breakdown = ", ".join(f"{name} {count / traced_feeds:.1f}" for name, count in
                          sorted(names.items(), key=lambda item: -item[1]))
    return breakdown, {
        "Private_Dirty (kB)": memory.get("Private_Dirty", 0),
        "Pss (kB)": memory.get("Pss", 0),
        "Rss (kB)": memory.get("Rss", 0),
        "feeds in window": len(times),
        "wake-ups per feed": (wake1 - wake0) / feeds,
        "CPU per feed (us)": (cpu1 - cpu0) / 1000.0 / feeds,
        "loop waits per feed": waits / traced_feeds,
        "system calls per feed": calls / traced_feeds,
        "mean gap (ms)": 1000.0 * sum(gaps) / len(gaps) if gaps else float("nan"),
        "largest deviation (ms)": 1000.0 * max(abs(g - interval) for g in gaps) if gaps else float("nan"),
        "exec -> armed (ms)": 1000.0 * (armed_ts - exec_ts),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorn-mgr", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--busybox", required=True)
    parser.add_argument("--interval", type=int, default=1000, help="feed interval in ms (default 1000)")
    parser.add_argument("--timeout", type=int, default=8, help="watchdog timeout in s (default 8)")
    parser.add_argument("--duration", type=float, default=30, help="measuring window in s (default 30)")
    parser.add_argument("--settle", type=float, default=3, help="time after arming before measuring, s")
    parser.add_argument("--strace", type=float, default=10, help="strace window in s (default 10)")
    parser.add_argument("--options", default="-w --disable-syslog",
                        help='vorn-mgr options besides -i and -t (default "-w --disable-syslog")')
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: needs root (mount namespaces and FUSE), like the system tests")

    vorn_args = [*shlex.split(options.options), "-i", str(options.interval), "-t", str(options.timeout * 1000)]
    busybox_args = ["watchdog", "-F", "-t", f"{options.interval}ms", "-T", str(options.timeout), "/dev/watchdog"]
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    measured = [measure("vorn-mgr", os.path.abspath(options.vorn_mgr), vorn_args, options),
                measure("busybox watchdog", os.path.abspath(options.busybox), busybox_args, options)]
    results = [figures for _, figures in measured]
    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]

    print(f"vorn-mgr {' '.join(vorn_args)}  vs  busybox {' '.join(busybox_args)}")
    print(f"interval {options.interval} ms, window {options.duration:g} s, strace window {options.strace:g} s, "
          f"{os.cpu_count()} CPUs, load average before {' '.join(load_before)}, after {' '.join(load_after)}")
    print()
    print("| figure | vorn-mgr | busybox watchdog | ratio |")
    print("|---|---|---|---|")
    for key in results[0]:
        a, b = results[0][key], results[1][key]
        ratio = f"{a / b:.2f}" if isinstance(b, (int, float)) and b not in (0, 0.0) and b == b else "-"
        fmt = (lambda v: f"{v}") if isinstance(a, int) else (lambda v: f"{v:.3f}" if "gap" in key else f"{v:.1f}")
        print(f"| {key} | {fmt(a)} | {fmt(b)} | {ratio} |")
    print()
    print("system calls per feed by name (strace window):")
    for name, (breakdown, _) in zip(["vorn-mgr", "busybox watchdog"], measured):
        print(f"- {name}: {breakdown}")


if __name__ == "__main__":
    main()
