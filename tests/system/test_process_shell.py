"""The process around the supervision, on the simulated device (scripts/vorn_world.py): signals
meant for somebody else, a flood of them, a PID file the start cannot write, a second instance.
None of them may reset a device whose broker answers correctly, and what the configuration can
break ends the start before the device is opened. Needs root and FUSE; skips without them, fails
instead under CI=true.

Feeding in time: the largest gap between two keep-alives stays below the interval plus the
suite's 300 ms of lateness for a busy machine (test_marking_faults.py).
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import assert_fed_in_time, feeds_between, vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]
INTERVAL_MS = 500
WATCHDOG = ["-w", "-i", str(INTERVAL_MS), "-t", "3000"]
LARGEST_GAP_S = (INTERVAL_MS + 300) / 1000
FEED = 'keepalive bytes=1 data="w"'
LOCK = "/run/vorn-mgr/vorn-mgr.lock"
LINES_PER_WINDOW = 5
UNTOLD = re.compile(r"\[WARN\]\tvorn-mgr\tsystem: Caught (\d+) more signals within 1000 ms, not logged one by one")

_libc = ctypes.CDLL(None)
_libc.strsignal.restype = ctypes.c_char_p
_libc.strsignal.argtypes = [ctypes.c_int]


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def caught(sig):
    """The line of a signal that is only logged: strsignal's name, as the daemon takes it."""
    return line("WARN", "system", f"Caught signal {int(sig)} - {_libc.strsignal(int(sig)).decode()}")




def feed_more(sim, count):
    sim.devsim.wait_count(re.escape(FEED), len(feeds_between(sim, 0, time.monotonic())) + count)


def assert_disarmed_in_order(sim):
    summary = vorn_world.summarize(sim.devsim.events())
    assert summary["orderly_close"] is True, summary
    assert not summary["resets"], summary


# Signals ---------------------------------------------------------------------------------------

# Each a signal whose default action would end the process.
IGNORED = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPWR, signal.SIGIO, signal.SIGVTALRM,
           signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGSTKFLT, signal.SIGTRAP, signal.SIGRTMIN,
           signal.SIGRTMIN + 5, signal.SIGRTMAX]
# Below the daemon's limit of lines in a window, so that each signal gets its own line.
PACE_S = 1.0 / (LINES_PER_WINDOW - 1)


def test_signals_meant_for_others_are_logged_and_the_feeding_goes_on_sigquit_ends_in_order(world):
    sim = world()
    run = sim.start(*WATCHDOG, *LOG)
    feed_more(sim, 2)
    started = time.monotonic()
    for sig in IGNORED:
        sent = time.monotonic()
        run.send(sig)
        run.wait_for_line(caught(sig))
        time.sleep(max(0.0, sent + PACE_S - time.monotonic()))  # paces the sender, waits for nothing
    feed_more(sim, 3)
    assert_fed_in_time(sim, started, time.monotonic(), LARGEST_GAP_S)
    assert run.alive()
    for sig in IGNORED:
        assert run.lines.count(caught(sig)) == 1, sig
    assert not any(UNTOLD.fullmatch(x) for x in run.lines)

    run.send(signal.SIGQUIT)
    assert run.wait() == 0
    assert line("DEBUG", "evtloop", "Terminating application") in run.lines
    assert_disarmed_in_order(sim)
    assert run.err == ""


def test_signals_while_waiting_for_the_broker_sigquit_ends_the_wait_unarmed(world):
    sim = world(devsim_args=["--no-broker"])
    run = sim.start("-w", *LOG)
    run.wait_for_line(line("WARN", "system", "Broker file /sys/kernel/broker/ping-request not present yet: waiting up "
                                             "to 30 s before arming the watchdog"))
    for sig in (signal.SIGUSR1, signal.SIGRTMAX):
        run.send(sig)
        run.wait_for_line(caught(sig))
    assert run.alive()
    run.send(signal.SIGQUIT)
    assert run.wait() == 0
    assert line("INFO", "system", "Caught signal 3 - Quit while waiting for the broker: stopping") in run.lines
    assert not any(e.text.startswith(("open watchdog", "arm ")) for e in sim.devsim.events())


FLOOD_S = 3.0
# Sends sig to pid as fast as it can for a while, then says how many went: usage PID SIG SECONDS.
FLOODER_C = r"""
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}
int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t pid = atoi(argv[1]);
    const int sig = atoi(argv[2]);
    const double end = now() + atof(argv[3]);
    long sent = 0;
    while (now() < end) {
        for (int i = 0; i < 1000; ++i) kill(pid, sig);
        sent += 1000;
    }
    printf("%ld\n", sent);
    return 0;
}
"""
FLOODER_PY = """
import os, sys, time
pid, sig, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
kill, now = os.kill, time.monotonic
sent, end = 0, now() + seconds
while now() < end:
    for _ in range(1000):
        kill(pid, sig)
    sent += 1000
print(sent)
"""


def flooder(workdir, full_rate):
    """The sender's command: the loop in Python (some 250k signals a second here), or in C at the
    full rate of a core (350k-400k a second, needs a compiler)."""
    if not full_rate:
        return [sys.executable, "-c", FLOODER_PY]
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the full-rate sender")
    source = os.path.join(workdir, "flood.c")
    binary = os.path.join(workdir, "flood")
    with open(source, "w") as f:
        f.write(FLOODER_C)
    subprocess.run([compiler, "-O2", "-o", binary, source], check=True)
    return [binary]


# Both senders: a Python loop (some 250k signals a second here) and a C one at the full rate of
# a core (350k-460k a second). A pending signal sent again costs the daemon nothing: the loop
# keeps its signals blocked and reads them from a signalfd.
@pytest.mark.parametrize("full_rate", [False, True], ids=["python-sender", "c-sender-full-rate"])
def test_sighup_flood_delays_no_round(world, full_rate):
    sim = world()
    run = sim.start(*WATCHDOG, *LOG)
    feed_more(sim, 2)
    started = time.monotonic()
    sender = flooder(sim.workdir, full_rate)
    flood = subprocess.run([*sender, str(run.pid), str(int(signal.SIGHUP)), str(FLOOD_S)],
                           capture_output=True, text=True, timeout=FLOOD_S + 30)
    flood_ended = time.monotonic()
    assert flood.returncode == 0, flood.stderr
    sent = int(flood.stdout)
    print(f"\n{sent} SIGHUP in {FLOOD_S:.0f} s ({sent / FLOOD_S:.0f}/s)")
    run.wait_for_line(UNTOLD)
    feed_more(sim, 3)
    # The rounds during the flood, each on time.
    assert len(feeds_between(sim, started, flood_ended)) >= int(FLOOD_S * 1000 / INTERVAL_MS) - 1
    assert_fed_in_time(sim, started, time.monotonic(), LARGEST_GAP_S)
    assert run.alive()

    told = [int(m.group(1)) for x in run.lines if (m := UNTOLD.fullmatch(x))]
    lines = run.lines.count(caught(signal.SIGHUP))
    # Standard signals that arrive while one is pending merge into one: fewer than sent arrive.
    assert 0 < lines + sum(told) <= sent
    assert lines <= LINES_PER_WINDOW * (len(told) + 1), (lines, told)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert_disarmed_in_order(sim)


# What the configuration can break ----------------------------------------------------------------

@pytest.fixture
def read_only_dir():
    """A directory on a read-only tmpfs (root writes into a directory of mode 0555 all the same)."""
    path = tempfile.mkdtemp(prefix="vorn-mgr-ro-")
    try:
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0755", "tmpfs", path],
                                capture_output=True, text=True)
        if result.returncode != 0:
            pytest.skip(f"a read-only tmpfs needs root: {result.stderr.strip()}")
        try:
            yield path
        finally:
            subprocess.run(["umount", path], check=True)
    finally:
        os.rmdir(path)


@pytest.mark.parametrize("case", ["missing-directory", "read-only-directory", "directory-as-path"])
def test_pid_file_that_cannot_be_written_ends_the_start_before_the_device_is_opened(world, read_only_dir, case):
    sim = world()
    if case == "missing-directory":
        pidfile, error = os.path.join(sim.workdir, "no-such-dir", "vorn-mgr.pid"), "No such file or directory"
    elif case == "read-only-directory":
        pidfile, error = os.path.join(read_only_dir, "vorn-mgr.pid"), "Read-only file system"
    else:
        pidfile, error = os.path.join(sim.workdir, "a-directory"), "Is a directory"
        os.mkdir(pidfile)
    run = sim.start("-d", "-p", pidfile, *WATCHDOG, *LOG)
    assert run.wait() == 1
    assert line("CRIT", "system", f"Cannot write the PID file {pidfile}: {error}") in run.lines
    assert not any(e.text.startswith(("open watchdog", "arm ")) for e in sim.devsim.events())
    assert not os.path.isfile(pidfile)
    assert run.err == ""


def test_pid_file_made_by_the_check_goes_when_the_start_fails_before_the_daemon(world):
    # A driver whose timeout cannot be learnt: the start ends before the fork, disarmed.
    sim = world(devsim_args=["--wd-gettimeout=unsupported"])
    pidfile = os.path.join(sim.workdir, "vorn-mgr.pid")
    run = sim.start("-d", "-p", pidfile, *WATCHDOG, *LOG)
    assert run.wait() == 1
    assert not os.path.exists(pidfile)
    assert not any("Parent is exiting" in x for x in run.lines)


def test_second_instance_is_refused_and_changes_nothing(world):
    sim = world()
    pidfile = os.path.join(sim.workdir, "vorn-mgr.pid")
    first = sim.start("-d", "-p", pidfile, "-m", *WATCHDOG, *LOG)
    assert first.wait() == 0
    with open(pidfile) as f:
        pid = int(f.read())
    sim.adopt_daemon(pid)
    sim.manager.wait_subscribed()
    sim.manager.startup_finished()
    sim.devsim.wait_event(re.escape('write system-state-target "up"'))
    feed_more(sim, 2)
    started = time.monotonic()
    with open(pidfile, "rb") as f:
        pid_text = f.read()
    pid_stat = os.stat(pidfile)
    events_before = sim.devsim.events()
    opens_before = [e for e in events_before if e.text.startswith("open watchdog")]
    writes_before = [e for e in events_before if vorn_world.STATE_WRITE.fullmatch(e.text)]

    refused = line("CRIT", "system", f"Another instance is running (PID {pid}, lock {LOCK}): not started")
    for args in (["-m", "-d", "-p", pidfile], ["-w", "-d", "-p", pidfile], ["-w"]):
        second = sim.start(*args, *LOG)
        assert second.wait() == 1, args
        assert refused in second.lines, second.lines[-5:]
        assert second.err == ""
        assert not any("Watchdog /dev/watchdog is held" in x for x in second.lines)

    feed_more(sim, 3)
    events = sim.devsim.events()
    assert [e for e in events if e.text.startswith("open watchdog")] == opens_before
    assert [e for e in events if vorn_world.STATE_WRITE.fullmatch(e.text)] == writes_before
    with open(pidfile, "rb") as f:
        assert f.read() == pid_text
    assert os.stat(pidfile).st_mtime_ns == pid_stat.st_mtime_ns
    assert_fed_in_time(sim, started, time.monotonic(), LARGEST_GAP_S)

    os.kill(pid, signal.SIGTERM)
    assert vorn_world.wait_reaped(pid) == 0
    assert_disarmed_in_order(sim)
    assert not os.path.exists(pidfile)
    # The lock went with the daemon: a new instance starts.
    third = sim.start("-m", *LOG)
    third.wait_for_line(line("DEBUG", "systemState", "Registered all dbus events to the event loop"))
    third.send(signal.SIGTERM)
    assert third.wait() == 0


def test_the_lock_file_names_the_daemon_not_its_parent(world):
    sim = world()
    pidfile = os.path.join(sim.workdir, "vorn-mgr.pid")
    run = sim.start("-d", "-p", pidfile, "-m", *LOG)
    assert run.wait() == 0
    with open(pidfile) as f:
        pid = int(f.read())
    sim.adopt_daemon(pid)
    with open(os.path.join(sim.vorn_run, "vorn-mgr.lock")) as f:
        assert f.read() == f"{pid}\n"
    os.kill(pid, signal.SIGTERM)
    assert vorn_world.wait_reaped(pid) == 0


