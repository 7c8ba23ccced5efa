#!/usr/bin/python3
"""Runs vorn-mgr (-w, then -w -m), busybox's watchdog applet and the project's floor programs
(tools/bench-floor) in turn on the simulated device (vorn_world) and prints one table of what
each costs per feed, side by side, with the ratios of vorn-mgr to the floors. Started by
scripts/bench.sh, which builds and fetches what it needs.

The programs:
- vorn-mgr with --options (default "-w --disable-syslog") and with --options-m (default
  "-w -m --disable-syslog"; the manager stand-in announces the end of start-up, and the run is
  measured once the daemon wrote "up");
- busybox watchdog -F with the same interval and timeout;
- floor-plain: the same work in about 40 lines (a sleep on an absolute schedule, pwrite, 100 ms,
  pread, keep-alive);
- floor-design: the daemon's design in C (one epoll loop with deadlines, the 40-byte record
  through a pipe behind a nested epoll instance): its floor of system calls per round;
- floor-bus: a bare sd-bus client that connects, adds two matches and subscribes: the memory
  floor of -m (memory only: it feeds nothing).

For each program, in a world of its own (devsim, private bus with the manager stand-in, private
mount namespace):
- exec -> armed: from a timestamp taken right before exec (a small python shim that then execs
  the program under the same process id) to the WDIOC_SETTIMEOUT in devsim's event log; both on
  CLOCK_MONOTONIC;
- a settling time, then a measuring window: feeds are devsim's keep-alive writes; CPU is the
  scheduler's run time of the process (/proc/PID/schedstat), wake-ups its voluntary context
  switches (/proc/PID/status), both as differences over the window divided by its feeds; the
  gaps between feeds give the mean and the largest deviation from the interval, and each feed's
  lateness against its due time (the window's first feed + k intervals: the largest lateness and
  the earliest, which is below 0 by as much as the first feed itself was late; a program on an
  absolute schedule keeps both within its jitter, one that sleeps an interval after its work
  drifts later round by round); and each feed against the schedule the program keeps from its
  arming: the arming as devsim saw it + k intervals + the program's answer wait (100 ms for
  vorn-mgr and the floors, none for busybox). That arming is devsim's answer to WDIOC_SETTIMEOUT,
  a little before the program's own reading of the clock: a feed's lateness is overstated by that
  little, never understated. On the simulated device every access to the watchdog or a
  broker file blocks until devsim (FUSE) answers, so the voluntary switches count those besides
  the waits of the loop;
- memory at the end of the window: Private_Dirty, Pss and Rss (/proc/PID/smaps_rollup), the same
  by mapping (/proc/PID/smaps: a file's text, data and relro add up under its name; unnamed
  anonymous mappings together as [anon]) and VmLck (/proc/PID/status);
- then strace attached for a window of its own (it slows the process): system calls per feed,
  by name, and the loop's waits per feed (blocking epoll_wait, poll or sleep calls; the wake-ups
  the program asks for, as on the device, where sysfs and the watchdog driver do not block);
- then, in the same world, the program again under valgrind's callgrind: its counters zeroed at
  the start of a window and dumped at its end (callgrind_control -z / --dump), the user-space
  instructions in that window divided by the feeds devsim saw in it.
- at the end, vorn-mgr -w and floor-design side by side: both started at once, each in a world
  of its own, their CPU per feed over the same windows (--paired of --paired-window s); the
  median of the ratios, which the machine's other load tilts far less than one window each.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_world  # noqa: E402

FEED = re.compile(r'keepalive bytes=\d+ data=(?!"V")')
ARMED = re.compile(r"ioctl SETTIMEOUT value=\d+ result=ok.*")
STATE_UP = r'write system-state-target "up.*"'
SHIM = "import os, sys, time\nopen(sys.argv[1], 'w').write(repr(time.monotonic()))\nos.execv(sys.argv[2], sys.argv[2:])"
PYTHON = "/usr/bin/python3"
# valgrind starts a program many times slower: the wait for its first arming is longer.
VALGRIND_START_S = 120
MAPPINGS_SHOWN = 8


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


MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def read_mappings_kb(pid):
    """Private_Dirty and Pss by mapping name: {name: [private_dirty, pss]}."""
    found, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for row in f:
            if MAPPING.match(row):
                fields = row.split(None, 5)
                name = os.path.basename(fields[5].strip()) if len(fields) > 5 else "[anon]"
                name = name or "[anon]"
                found.setdefault(name, [0, 0])
            elif row.startswith("Private_Dirty:"):
                found[name][0] += int(row.split()[1])
            elif row.startswith("Pss:"):
                found[name][1] += int(row.split()[1])
    return {n: v for n, v in found.items() if v[0] or v[1]}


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


def callgrind_control(*args):
    done = subprocess.run(["callgrind_control", *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0 or "OK." not in done.stdout:
        raise RuntimeError(f"callgrind_control {' '.join(args)}: {done.stdout.strip()} {done.stderr.strip()}")


def instructions_per_round(sim, spec, seconds, settle, interval):
    """The program again, under callgrind in the same world: its user-space instructions over a
    window of about seconds, divided by the feeds in it; (instructions per round, rounds). The
    window starts and ends in the middle of a gap between feeds, where the program sleeps, so
    that it holds whole rounds."""
    out = os.path.join(sim.workdir, f"callgrind.{spec.name.replace(' ', '-')}")
    # The device keeps the timeout the first run set: a program may not set it again, but feeds.
    events_before = len(sim.devsim.events())
    run = sim.start("-q", "--tool=callgrind", "--collect-systime=no", f"--callgrind-out-file={out}",
                    spec.binary, *spec.args, capture=False)
    try:
        sim.devsim.wait_event(FEED.pattern + ".*", start=events_before, timeout=VALGRIND_START_S)
        time.sleep(settle)
        index = len(sim.devsim.events())
        _, feed = sim.devsim.wait_event(FEED.pattern + ".*", start=index, timeout=interval * 3 + 5)
        time.sleep(max(0.0, feed.ts + interval / 2 - time.monotonic()))
        pid = str(run.pid)
        start = time.monotonic()
        callgrind_control("--zero", pid)
        time.sleep(max(0.0, start + max(1, round(seconds / interval)) * interval - time.monotonic()))
        before = set(glob.glob(out + ".*"))
        callgrind_control("--dump=window", pid)
        end = time.monotonic()
        dumped = sorted(set(glob.glob(out + ".*")) - before)
        if not dumped:
            raise RuntimeError(f"callgrind wrote no dump for {spec.name}")
        with open(dumped[-1]) as f:
            totals = [int(row.split()[1]) for row in f if row.startswith(("totals:", "summary:"))]
        if not run.alive():
            raise RuntimeError(f"{spec.name} ended under callgrind")
    finally:
        run.send(signal.SIGTERM)
        run.wait(timeout=60)
    rounds = len(feeds_between(sim, start, end))
    if rounds == 0 or not totals:
        raise RuntimeError(f"{spec.name} under callgrind: {rounds} feeds, totals {totals}")
    return totals[0] / rounds, rounds


def lateness(start, times, interval, answer_wait=0.0):
    """(largest lateness, earliest) of the feeds at times against their due times: start + k
    intervals + answer_wait, k the nearest whole number. start is the first feed (a schedule
    seen from it) or the arming (the program's own)."""
    offsets = [t - (start + round((t - start - answer_wait) / interval) * interval + answer_wait)
               for t in times]
    return (max(offsets), min(offsets)) if offsets else (float("nan"), float("nan"))


class Program:
    def __init__(self, name, binary, args, feeds=True, bus=False, callgrind=True, answer_wait=0.1):
        self.name, self.binary, self.args = name, binary, list(args)
        self.feeds, self.bus, self.callgrind = feeds, bus, callgrind
        self.answer_wait = answer_wait


def measure(spec, options):
    print(f"{spec.name}: {' '.join(shlex.quote(a) for a in [spec.binary, *spec.args])}", file=sys.stderr)
    interval = options.interval / 1000.0
    figures, names, mappings = {}, {}, {}
    # The world starts its "daemon" through the shim, which then execs the program.
    with vorn_world.World(vorn_mgr=PYTHON, devsim=options.devsim, devsim_args=["--broker=echo-lf"]) as sim:
        stamp = os.path.join(sim.workdir, "exec-stamp")
        run = sim.start("-c", SHIM, stamp, spec.binary, *spec.args, capture=False)
        pid = run.pid
        if spec.feeds:
            _, armed = sim.devsim.wait_event(ARMED.pattern)
            with open(stamp) as f:
                figures["exec -> armed (ms)"] = 1000.0 * (armed.ts - float(f.read()))
        if spec.bus:
            sim.manager.wait_subscribed()
            if spec.feeds:
                sim.manager.startup_finished()
                sim.devsim.wait_event(STATE_UP)
        time.sleep(options.settle)

        start = time.monotonic()
        cpu0, wake0 = read_schedstat_ns(pid), read_status_field(pid, "voluntary_ctxt_switches")
        time.sleep(options.duration)
        cpu1, wake1 = read_schedstat_ns(pid), read_status_field(pid, "voluntary_ctxt_switches")
        end = time.monotonic()
        memory = read_memory_kb(pid)
        mappings = read_mappings_kb(pid)
        figures["Private_Dirty (kB)"] = memory.get("Private_Dirty", 0)
        figures["Pss (kB)"] = memory.get("Pss", 0)
        figures["Rss (kB)"] = memory.get("Rss", 0)
        figures["VmLck (kB)"] = read_status_field(pid, "VmLck")
        if spec.feeds:
            times = feeds_between(sim, start, end)
            gaps = [b - a for a, b in zip(times, times[1:])]
            feeds = max(len(times), 1)
            late, early = lateness(times[0], times, interval) if times else (float("nan"),) * 2
            figures["feeds in window"] = len(times)
            figures["wake-ups per feed"] = (wake1 - wake0) / feeds
            figures["CPU per feed (us)"] = (cpu1 - cpu0) / 1000.0 / feeds
            figures["mean gap (ms)"] = 1000.0 * sum(gaps) / len(gaps) if gaps else float("nan")
            figures["largest deviation (ms)"] = (1000.0 * max(abs(g - interval) for g in gaps)
                                                 if gaps else float("nan"))
            figures["largest lateness vs due (ms)"] = 1000.0 * late
            figures["earliest vs due (ms)"] = 1000.0 * early
            late, early = lateness(armed.ts, times, interval, spec.answer_wait)
            figures["largest lateness vs the arming's schedule (ms)"] = 1000.0 * late
            figures["earliest vs the arming's schedule (ms)"] = 1000.0 * early

            calls, waits, names, traced_feeds = strace_rounds(sim, pid, options.strace,
                                                              os.path.join(sim.workdir, "strace.out"), interval)
            figures["loop waits per feed"] = waits / traced_feeds
            figures["system calls per feed"] = calls / traced_feeds
            names = {name: count / traced_feeds for name, count in names.items()}
        if not run.alive():
            raise RuntimeError(f"{spec.name} ended during the run")
        run.send(signal.SIGTERM)
        run.wait()

        if spec.feeds and spec.callgrind and options.callgrind > 0:
            sim.vorn_mgr = shutil.which("valgrind")
            if sim.vorn_mgr is None:
                raise RuntimeError("valgrind not found (Debian package valgrind)")
            per_round, rounds = instructions_per_round(sim, spec, options.callgrind, options.settle, interval)
            figures["instructions per round (callgrind)"] = round(per_round)
            figures["rounds under callgrind"] = rounds
    return {"figures": figures, "names": names, "mappings": mappings}


def paired_cpu(first, second, options):
    """CPU per feed of two programs run at the same time, each in a world of its own, over the
    same windows: whatever else loads the machine loads both alike. Returns the ratios
    first / second, one per window."""
    interval = options.interval / 1000.0
    ratios = []
    for _ in range(options.paired):
        with vorn_world.World(vorn_mgr=first.binary, devsim=options.devsim, devsim_args=["--broker=echo-lf"]) as one, \
                vorn_world.World(vorn_mgr=second.binary, devsim=options.devsim,
                                 devsim_args=["--broker=echo-lf"]) as two:
            runs = [(one, one.start(*first.args, capture=False)), (two, two.start(*second.args, capture=False))]
            for sim, _ in runs:
                sim.devsim.wait_event(FEED.pattern + ".*")
            time.sleep(options.settle)
            start = time.monotonic()
            cpu0 = [read_schedstat_ns(run.pid) for _, run in runs]
            time.sleep(options.paired_window)
            cpu1 = [read_schedstat_ns(run.pid) for _, run in runs]
            end = time.monotonic()
            per_feed = []
            for (sim, run), a, b in zip(runs, cpu0, cpu1):
                feeds = len(feeds_between(sim, start, end)) or round((end - start) / interval)
                per_feed.append((b - a) / feeds)
                if not run.alive():
                    raise RuntimeError("a paired program ended during its window")
                run.send(signal.SIGTERM)
                run.wait()
            ratios.append(per_feed[0] / per_feed[1])
    return ratios


def cell(value):
    if value is None:
        return "-"
    if isinstance(value, int):
        return f"{value}"
    if value != value:
        return "nan"
    if abs(value) >= 10000:
        return f"{value:,.0f}"
    return f"{value:.2f}" if abs(value) < 10 else f"{value:.1f}"


def ratio(a, b):
    if a is None or not b or b != b or a != a:
        return "-"
    return f"{a / b:.2f}"


MEMORY_ROWS = ("Private_Dirty (kB)", "Pss (kB)", "Rss (kB)")
# Ratios of figures where more is worse; the deviations and lateness are not ratios.
RATIO_ROWS = MEMORY_ROWS + ("VmLck (kB)", "wake-ups per feed", "CPU per feed (us)", "loop waits per feed",
                            "system calls per feed", "instructions per round (callgrind)", "exec -> armed (ms)")


def print_tables(programs, results):
    labels = [p.name for p in programs]
    rows = []
    for result in results.values():
        for key in result["figures"]:
            if key not in rows:
                rows.append(key)
    by_name = {p.name: results.get(p.name, {}).get("figures", {}) for p in programs}
    plain, design, bus = by_name.get("floor-plain", {}), by_name.get("floor-design", {}), by_name.get("floor-bus", {})
    alone, with_bus = by_name.get("vorn-mgr -w", {}), by_name.get("vorn-mgr -w -m", {})

    columns = ["-w / floor-plain", "-w / floor-design", "-w -m / (floor-bus + -w)",
               "-w -m / (floor-bus + floor-plain)"]
    print("| figure | " + " | ".join(labels) + " | " + " | ".join(columns) + " |")
    print("|---" * (1 + len(labels) + len(columns)) + "|")
    for key in rows:
        values = [cell(by_name[label].get(key)) for label in labels]
        ratios = ["-"] * len(columns)
        if key in RATIO_ROWS:
            ratios[0] = ratio(alone.get(key), plain.get(key))
            ratios[1] = ratio(alone.get(key), design.get(key))
        if key in MEMORY_ROWS and key in bus:
            if key in alone:
                ratios[2] = ratio(with_bus.get(key), bus[key] + alone[key])
            if key in plain:
                ratios[3] = ratio(with_bus.get(key), bus[key] + plain[key])
        print(f"| {key} | " + " | ".join(values) + " | " + " | ".join(ratios) + " |")
    print()

    # The largest mappings of each program, side by side.
    shown = []
    for label in labels:
        mappings = results.get(label, {}).get("mappings", {})
        for name, _ in sorted(mappings.items(), key=lambda item: (-item[1][0], -item[1][1]))[:MAPPINGS_SHOWN]:
            if name not in shown:
                shown.append(name)
    largest = {n: max(results.get(l, {}).get("mappings", {}).get(n, [0])[0] for l in labels) for n in shown}
    shown.sort(key=lambda n: -largest[n])
    print(f"Private_Dirty by mapping, kB (Pss in brackets; a file's text, data and relro together; "
          f"unnamed anonymous mappings as [anon]; the {MAPPINGS_SHOWN} largest of each program, then the rest):")
    print()
    print("| mapping | " + " | ".join(labels) + " |")
    print("|---" * (1 + len(labels)) + "|")
    for name in shown:
        values = []
        for label in labels:
            found = results.get(label, {}).get("mappings", {}).get(name)
            values.append("-" if found is None else f"{found[0]} ({found[1]})")
        print(f"| {name} | " + " | ".join(values) + " |")
    # The smaller ones together, so that each column adds up to the program's whole.
    rest = []
    for label in labels:
        mappings = results.get(label, {}).get("mappings")
        if not mappings:
            rest.append("-")
            continue
        others = [v for n, v in mappings.items() if n not in shown]
        rest.append(f"{sum(v[0] for v in others)} ({sum(v[1] for v in others)})" if others else "-")
    if any(v != "-" for v in rest):
        print("| (the other mappings) | " + " | ".join(rest) + " |")
    print()
    print("system calls per feed by name (strace window):")
    for label in labels:
        names = results.get(label, {}).get("names")
        if names:
            breakdown = ", ".join(f"{name} {count:.1f}" for name, count in sorted(names.items(), key=lambda i: -i[1]))
            print(f"- {label}: {breakdown}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorn-mgr", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--busybox", required=True)
    parser.add_argument("--floors", required=True, help="the directory of floor-plain, floor-design, floor-bus")
    parser.add_argument("--interval", type=int, default=1000, help="feed interval in ms (default 1000)")
    parser.add_argument("--timeout", type=int, default=8, help="watchdog timeout in s (default 8)")
    parser.add_argument("--duration", type=float, default=30, help="measuring window in s (default 30)")
    parser.add_argument("--settle", type=float, default=3, help="time after arming before measuring, s")
    parser.add_argument("--strace", type=float, default=10, help="strace window in s (default 10)")
    parser.add_argument("--callgrind", type=float, default=10,
                        help="callgrind window in s (default 10; 0: no instruction counts)")
    parser.add_argument("--options", default="-w --disable-syslog",
                        help='options of the first vorn-mgr run besides -i and -t (default "-w --disable-syslog")')
    parser.add_argument("--options-m", default="-w -m --disable-syslog",
                        help='options of the second vorn-mgr run besides -i and -t '
                             '(default "-w -m --disable-syslog"; empty: no second run)')
    parser.add_argument("--paired", type=int, default=5,
                        help="windows in which vorn-mgr -w and floor-design run at the same time, for "
                             "their ratio of CPU per feed (default 5; 0: none)")
    parser.add_argument("--paired-window", type=float, default=10, help="each paired window in s (default 10)")
    parser.add_argument("--only", default="",
                        help="a comma-separated subset of: vorn-mgr-w, vorn-mgr-m, busybox, floor-plain, "
                             "floor-design, floor-bus (default: all)")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: needs root (mount namespaces and FUSE), like the system tests")

    timing = ["-i", str(options.interval), "-t", str(options.timeout * 1000)]
    vorn = os.path.abspath(options.vorn_mgr)
    floors = os.path.abspath(options.floors)
    floor_args = [str(options.interval), str(options.timeout)]
    first, second = shlex.split(options.options), shlex.split(options.options_m)
    programs = [
        ("vorn-mgr-w", Program(f"vorn-mgr {' '.join(a for a in first if a != '--disable-syslog')}", vorn,
                               [*first, *timing], bus="-m" in first)),
        ("vorn-mgr-m", Program(f"vorn-mgr {' '.join(a for a in second if a != '--disable-syslog')}", vorn,
                               [*second, *timing], bus="-m" in second) if second else None),
        ("busybox", Program("busybox watchdog", os.path.abspath(options.busybox),
                            ["watchdog", "-F", "-t", f"{options.interval}ms", "-T", str(options.timeout),
                             "/dev/watchdog"], answer_wait=0.0)),
        ("floor-plain", Program("floor-plain", os.path.join(floors, "floor-plain"), floor_args)),
        ("floor-design", Program("floor-design", os.path.join(floors, "floor-design"), floor_args)),
        ("floor-bus", Program("floor-bus", os.path.join(floors, "floor-bus"), [], feeds=False, bus=True)),
    ]
    wanted = {w.strip() for w in options.only.split(",") if w.strip()}
    unknown = wanted - {key for key, _ in programs}
    if unknown:
        parser.error(f"--only: unknown {', '.join(sorted(unknown))}")
    programs = [p for key, p in programs if p is not None and (not wanted or key in wanted)]

    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    results = {p.name: measure(p, options) for p in programs}
    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]

    for p in programs:
        print(f"- {p.name}: {os.path.basename(p.binary)} {' '.join(p.args)}")
    print(f"interval {options.interval} ms, window {options.duration:g} s, strace window {options.strace:g} s, "
          f"callgrind window {options.callgrind:g} s, {os.cpu_count()} CPUs, load average before "
          f"{' '.join(load_before)}, after {' '.join(load_after)}")
    print()
    print_tables(programs, results)
    pair = [p for p in programs if p.name.startswith("vorn-mgr") and not p.bus][:1] + \
        [p for p in programs if p.name == "floor-design"]
    if options.paired > 0 and len(pair) == 2:
        ratios = sorted(paired_cpu(pair[0], pair[1], options))
        print()
        print(f"CPU per feed, {pair[0].name} / {pair[1].name}, both running at once in {len(ratios)} "
              f"windows of {options.paired_window:g} s: median {ratios[len(ratios) // 2]:.2f} "
              f"(each window: {', '.join(f'{r:.2f}' for r in ratios)})")


if __name__ == "__main__":
    main()
