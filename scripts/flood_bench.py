#!/usr/bin/python3
"""Memory of vorn-mgr under a flood of forged NameOwnerChanged, on the simulated device.

Runs `vorn-mgr -w -m` in a world of its own (vorn_world: devsim, private bus with the manager
stand-in, private mount namespace), waits for "up", then lets peers running as nobody send forged
NameOwnerChanged for the manager's name straight to the daemon's unique name, as fast as they
can, for the given time. Prints the daemon's VmRSS and VmLck (/proc/PID/status) before, right
after and a while after the flood, what was sent, the manager stand-in's Subscribe and ListJobs
calls, and the keep-alives during the flood with their largest gap. A figure, not a test.

    scripts/flood_bench.py [--seconds 30] [--forgers 2] [--after 10]
"""

import argparse
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_world  # noqa: E402

INTERVAL_MS = 500


def memory(pid):
    """VmRSS and VmLck of pid in kB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmLck"):
                values[key] = int(rest.split()[0])
    return values


def show(label, values):
    print(f"{label:<22} VmRSS {values['VmRSS']:>7} kB   VmLck {values['VmLck']:>7} kB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="length of the flood (default 30)")
    parser.add_argument("--forgers", type=int, default=2, help="forging peers at once (default 2)")
    parser.add_argument("--after", type=float, default=10.0, help="last reading this long after (default 10)")
    opts = parser.parse_args()

    with vorn_world.World(devsim_args=["--broker=echo-lf"]) as world:
        run = world.start("-w", "-m", "-i", str(INTERVAL_MS), "-t", "3000", "--enable-stdout", "--loglevel=5")
        world.manager.wait_subscribed()
        world.manager.startup_finished()
        world.devsim.wait_event(r'write system-state-target "up"')
        time.sleep(2.0)  # settled: the first rounds' allocations are done
        daemon = world.manager.unique_name_of(run.pid)
        before = memory(run.pid)
        subscribes, queries = world.manager.calls("Subscribe"), world.manager.calls("ListJobs")

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(opts.forgers) as pool:
            reports = list(pool.map(
                lambda _: vorn_world.forge_signals(world.bus, ["NameOwnerChanged"], destination=daemon,
                                                   seconds=opts.seconds),
                range(opts.forgers)))
        ended = time.monotonic()
        right_after = memory(run.pid)
        time.sleep(opts.after)
        later = memory(run.pid)

        feeds = [e.ts for e in vorn_world.keepalives(world.devsim.events()) if started <= e.ts <= ended]
        sent = sum(r["sent"] for r in reports)
        print(f"flood: {sent} forged NameOwnerChanged in {ended - started:.1f} s from {opts.forgers} peer(s) "
              f"running as uid {reports[0]['uid']} ({sent / (ended - started):.0f}/s)")
        show("before", before)
        show("right after", right_after)
        show(f"{opts.after:.0f} s after", later)
        print(f"growth                 VmRSS {right_after['VmRSS'] - before['VmRSS']:>+7} kB   "
              f"VmLck {right_after['VmLck'] - before['VmLck']:>+7} kB")
        print(f"manager stand-in       Subscribe +{world.manager.calls('Subscribe') - subscribes}, "
              f"ListJobs +{world.manager.calls('ListJobs') - queries}")
        gap = vorn_world.largest_gap(feeds)
        print(f"keep-alives in flood   {len(feeds)}, largest gap "
              f"{'-' if gap is None else f'{gap:.3f} s'} (interval {INTERVAL_MS} ms)")
        print(f"state written          {vorn_world.summarize(world.devsim.events())['states']}")
        run.send(15)
        return run.wait()


if __name__ == "__main__":
    sys.exit(main())
