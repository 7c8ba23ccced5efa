"""Helpers for the tests that run the built vorn-mgr binary as a process.

The binary comes from env VORN_MGR (default: build/src/vorn-mgr of the repository). Every run
goes through a symbolic link named vorn-mgr in a private directory of the test, so that the
program still calls itself vorn-mgr while each of its processes (daemons included) can be told
apart by the first word of its command line. At the end of a test every such process left is
killed and reaped, and the test fails if a process was left that the test did not expect.

Waiting is always for something observable (a log line, an exit, a reaped daemon) with a
generous deadline, never a fixed sleep.
"""

import ctypes
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.abspath(os.environ.get("VORN_MGR", os.path.join(ROOT, "build", "src", "vorn-mgr")))

# The simulated device and the process helpers shared with it (scripts/vorn_world.py).
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import vorn_world  # noqa: E402

TIMEOUT_S = 30.0
POLL_S = 0.005
VERBOSE = ["--enable-stdout", "--loglevel=7", "--disable-syslog"]
PR_SET_CHILD_SUBREAPER = 36

# Texts of sanitizer reports: none may appear on any standard error.
SANITIZER_REPORT = re.compile(r"(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:)")

_libc = ctypes.CDLL(None, use_errno=True)


def _set_subreaper(on):
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), "prctl(PR_SET_CHILD_SUBREAPER)")


# A device under systemd takes datagrams queued for /dev/log up to this many (systemd's sysctl
# default); the kernel's own default is 10. The daemon drops a line that cannot go at once, so a
# capture on a machine with the kernel's default would lose lines of a start-up at level 7.
DEVICE_DGRAM_QLEN = 512
DGRAM_QLEN = "/proc/sys/net/unix/max_dgram_qlen"


@pytest.fixture(scope="session", autouse=True)
def device_syslog_queue():
    """The machine's datagram queue length as on the device, for the whole run, and restored."""
    try:
        with open(DGRAM_QLEN) as f:
            before = int(f.read())
    except OSError:
        yield
        return
    changed = False
    if before < DEVICE_DGRAM_QLEN and os.geteuid() == 0:
        try:
            with open(DGRAM_QLEN, "w") as f:
                f.write(str(DEVICE_DGRAM_QLEN))
            changed = True
        except OSError:
            pass
    try:
        yield
    finally:
        if changed:
            with open(DGRAM_QLEN, "w") as f:
                f.write(str(before))


# Keep-alives as devsim logs them, and the check that the device was fed on time between two
# moments (CLOCK_MONOTONIC): no reset, and no gap between keep-alives of largest_gap_s or more.
FEED = 'keepalive bytes=1 data="w"'


def feeds_between(sim, start, end):
    return [e.ts for e in sim.devsim.events() if e.text == FEED and start <= e.ts <= end]


def assert_fed_in_time(sim, started, ended, largest_gap_s):
    events = sim.devsim.events()
    assert not any(e.text.startswith("reset") for e in events), [e.text for e in events if "reset" in e.text]
    kicks = feeds_between(sim, started, ended)
    assert len(kicks) >= 2, "no feeding"
    gap = vorn_world.largest_gap(kicks)
    print(f"\n{len(kicks)} keep-alives over {ended - started:.1f} s, largest gap {gap:.3f} s")
    assert gap < largest_gap_s, f"largest gap between keep-alives {gap:.3f} s"


def require_no_watchdog_device():
    """-w on a machine with a real watchdog would arm it: such runs belong on the device."""
    if os.path.exists("/dev/watchdog"):
        pytest.skip("/dev/watchdog exists: -w would arm the machine's real watchdog")


def line_text(line):
    """The text of a standard-output log line ("[LEVEL]\\tapp\\tlogger: text")."""
    return line.split("\t", 2)[-1]


class VornProcess(vorn_world.CapturedProcess):
    """One run of the binary with its standard output read line by line as it comes."""

    LINE_TIMEOUT_S = TIMEOUT_S

    def __init__(self, argv0, args, env):
        self.args = list(args)
        self.proc = subprocess.Popen(
            [argv0, *self.args],
            executable=argv0,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
        )
        self._capture()

    def wait(self, timeout=TIMEOUT_S):
        """Exit status; the output readers are done once it returns."""
        status = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status


class Vorn:
    """Starts runs of the binary for one test and leaves nothing behind."""

    def __init__(self, workdir):
        if not os.access(BINARY, os.X_OK):
            pytest.fail(f"vorn-mgr binary not found at {BINARY} (set VORN_MGR)")
        self.dir = workdir
        linkdir = workdir / "bin"
        linkdir.mkdir()
        self.argv0 = str(linkdir / "vorn-mgr")
        os.symlink(BINARY, self.argv0)
        self.runs = []
        self.daemons = []        # ids of daemons this test expects to stop itself

    def env(self, **extra):
        env = dict(os.environ)
        env.update(extra)
        return env

    def start(self, *args, env=None):
        run = VornProcess(self.argv0, args, env if env is not None else self.env())
        self.runs.append(run)
        return run

    def run(self, *args, env=None, timeout=TIMEOUT_S):
        """Runs to the end; returns the finished run (status in .proc.returncode)."""
        run = self.start(*args, env=env)
        run.wait(timeout)
        return run

    def adopt_daemon(self, pid):
        """A daemon started by a run of this test: killed in teardown unless stopped before."""
        self.daemons.append(pid)

    def processes(self):
        """Ids of the live processes started through this test's link."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv0 = f.read().split(b"\0", 1)[0].decode(errors="replace")
            except OSError:
                continue
            if argv0 == self.argv0:
                found.append(int(entry))
        return found

    def cleanup(self):
        for run in self.runs:
            if run.alive():
                run.proc.kill()
            try:
                run.wait(TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
        for pid in self.daemons:
            kill_and_reap(pid)
        strays = self.processes()
        for pid in strays:
            kill_and_reap(pid)
        return strays


def kill_and_reap(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    wait_reaped(pid, TIMEOUT_S)


def wait_reaped(pid, timeout=TIMEOUT_S):
    """Exit status of a daemon re-parented to this test process (a subreaper), or None when it
    is no child of ours; raises when it is still running at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} still running after {timeout}s")
        time.sleep(POLL_S)


@pytest.fixture
def vorn():
    """Runs of the binary, and a private directory (vorn.dir) removed at the end; daemons become
    children of the test (subreaper) so that they can be waited for. Every process left at the
    end is killed and reaped."""
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="vorn-mgr-system-"))
    vorn = None
    _set_subreaper(True)
    try:
        vorn = Vorn(workdir)
        yield vorn
    finally:
        strays = vorn.cleanup() if vorn is not None else []
        _set_subreaper(False)
        shutil.rmtree(workdir, ignore_errors=True)
    for run in vorn.runs:
        report = SANITIZER_REPORT.search(run.err)
        assert report is None, f"sanitizer report from {run.args}:\n{run.err}"
    assert not strays, f"processes left behind: {strays}"


def wait_for_signal_handlers(pid, signals, timeout=TIMEOUT_S):
    """Waits until the process takes all the given signals (caught by a handler, SigCgt, or
    blocked for its loop's signalfd, SigBlk): from then on they no longer end it."""
    wanted = 0
    for sig in signals:
        wanted |= 1 << (int(sig) - 1)
    deadline = time.monotonic() + timeout
    while True:
        caught = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                # Caught by a handler, or blocked and read from the loop's signalfd.
                if line.startswith(("SigCgt:", "SigBlk:")):
                    caught |= int(line.split()[1], 16)
        if caught & wanted == wanted:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} does not catch {signals} after {timeout}s")
        time.sleep(POLL_S)



# The simulated device --------------------------------------------------------------------------
# scripts/vorn_world.py builds it: devsim behind /dev/watchdog and /sys/kernel/broker, a private
# system bus with a stand-in of the systemd manager, and a capture of /dev/log, all seen by the
# daemon in a private mount namespace.



def unavailable(message):
    """A facility the test needs is missing: a skip, or a failure under CI."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{message} (required under CI=true)")
    pytest.skip(message)


class SimulatedDevice(vorn_world.World):
    """A world whose missing facilities (root, mount namespace, FUSE) skip the test."""

    def start_world(self):
        try:
            super().start_world()
        except vorn_world.Unavailable as exc:
            unavailable(f"simulated device not available: {exc}")

    def start(self, *args, **kwargs):
        try:
            return super().start(*args, **kwargs)
        except vorn_world.Unavailable as exc:
            unavailable(f"simulated device not available: {exc}")


@pytest.fixture
def world():
    """Starts simulated devices: world(devsim_args=(), system_state="running") returns a started
    world running BINARY (devsim from env VORN_DEVSIM). At the end every process, mount and temp
    dir of each is gone, or the test fails; so does any sanitizer report of a run."""
    started = []

    def start(devsim_args=(), system_state="running"):
        sim = SimulatedDevice(vorn_mgr=BINARY, devsim_args=devsim_args, system_state=system_state)
        started.append(sim)
        sim.start_world()
        return sim

    yield start

    problems = []
    for sim in started:
        problems.extend(sim.close())
        for run in sim.runs:
            if SANITIZER_REPORT.search(run.err) is not None:
                problems.append(f"sanitizer report from {run.args}:\n{run.err}")
    if problems:
        pytest.fail("; ".join(problems))
