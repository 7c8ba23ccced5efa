#!/usr/bin/python3
"""The simulated device for vorn-mgr: runs the unchanged daemon against devsim and a stand-in of
the systemd manager, as a command (the demo of scripts/run.sh) or as a library (tests/system).

The daemon only knows fixed paths: /dev/watchdog, /sys/kernel/broker/, the system bus at
/run/dbus/system_bus_socket and syslog's /dev/log. The world puts something behind each of them
without touching the machine:

- devsim serves the watchdog device and the broker attributes from a FUSE mount in a temp dir;
- a private dbus-daemon, configured as a system bus with a permissive policy, listens on a
  socket in a directory of the temp dir; a python3-dbusmock template (vorn_manager_template.py)
  owns org.freedesktop.systemd1 on it and behaves like systemd where the daemon depends on it:
  SystemState "starting" until StartupFinished, Subscribe/Unsubscribe, signals only while a
  client is subscribed, UnitNew then JobNew for a started unit;
- a datagram socket in the temp dir receives the daemon's syslog lines;
- the daemon runs in a private mount namespace (this file, re-run with --namespace-exec, calls
  unshare(2), makes every mount private and then execs the daemon, so that the daemon keeps the
  process id that was started). There /dev is an overlay over the host's /dev (or, where
  overlayfs refuses, a tmpfs with null, zero and urandom bound in), /sys/kernel a tmpfs, /run a
  tmpfs with the host's entries bound back in but /run/vorn-mgr the world's own directory (the
  runs of one world share the daemon's instance lock, as on one device), and devsim's files, the bus socket's directory
  (so that a restarted bus is seen there too) and the syslog socket are bind-mounted onto the
  daemon's paths. All of it disappears with the
  namespace's last process; nothing is created on the host outside the temp dir.

Everything started is stopped by its process id and the temp dir removed when the world closes,
also after a failure, Ctrl-C or SIGTERM.

Command line: scripts/vorn_world.py --help
"""

import argparse
import collections
import ctypes
import importlib.util
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_VORN_MGR = os.environ.get("VORN_MGR", os.path.join(ROOT, "build", "src", "vorn-mgr"))
DEFAULT_DEVSIM = os.environ.get("VORN_DEVSIM", os.path.join(ROOT, "build", "tools", "devsim", "devsim"))

# Debian's own interpreter, where apt's python3-dbus and python3-dbusmock live; another python3
# may come first on PATH (and then be what sys.executable names).
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

WATCHDOG_PATH = "/dev/watchdog"
SYSLOG_PATH = "/dev/log"
SYS_KERNEL = "/sys/kernel"
BROKER_DIR = "/sys/kernel/broker"
# The kernel's description of its watchdogs, the watchdog core's parameters and the panic
# setting: stand-ins in the temp dir (watchdog_sysfs, kernel_panic) are bound over them.
WATCHDOG_CLASS_DIR = "/sys/class/watchdog"
WATCHDOG_PARAMETERS_DIR = "/sys/module/watchdog/parameters"
KERNEL_PANIC_PATH = "/proc/sys/kernel/panic"
BUS_SOCKET_PATH = "/run/dbus/system_bus_socket"
RUN_DIR = "/run"
VORN_RUN_DIR = "/run/vorn-mgr"
# The daemon's run record and the boot it compares it with: the world's own in every run.
VAR_LIB_DIR = "/var/lib"
RECORD_DIR = "/var/lib/vorn-mgr"
BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id"
RECORD_FS_OPTIONS = "mode=0700,size=256k"

MANAGER_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vorn_manager_template.py")

SYSTEMD_NAME = "org.freedesktop.systemd1"
SYSTEMD_PATH = "/org/freedesktop/systemd1"
SYSTEMD_MANAGER = "org.freedesktop.systemd1.Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

LEVEL_NAMES = ("EMCY", "ALERT", "CRIT", "ERROR", "WARN", "NOTE", "INFO", "DEBUG")

START_TIMEOUT_S = 15.0
STOP_TIMEOUT_S = 10.0
POLL_S = 0.01
UNAVAILABLE_STATUS = 77

# mount(2), unshare(2), prctl(2)
MNT_DETACH = 2
CLONE_NEWNS = 0x00020000
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_RDONLY = 0x1
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PR_GET_CHILD_SUBREAPER = 37

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.unshare.argtypes = [ctypes.c_int]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


class Unavailable(Exception):
    """The machine lacks what the world needs (root, a mount namespace, FUSE, dbus-daemon...)."""


class WorldError(Exception):
    """A part of the world failed to start or to stop."""


def _errno_text(what):
    err = ctypes.get_errno()
    return f"{what}: {os.strerror(err)}"


def _prctl(option, value=0):
    result = _libc.prctl(option, value, 0, 0, 0)
    if result < 0:
        raise OSError(ctypes.get_errno(), _errno_text(f"prctl({option})"))
    return result


_prctl_get = _libc["prctl"]  # its own function object: another argument list
_prctl_get.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


def _get_subreaper():
    flag = ctypes.c_int(0)
    if _prctl_get(PR_GET_CHILD_SUBREAPER, ctypes.byref(flag), 0, 0, 0) < 0:
        raise OSError(ctypes.get_errno(), _errno_text("prctl(PR_GET_CHILD_SUBREAPER)"))
    return flag.value != 0


def _pdeathsig_prefix():
    """Helpers die with the launcher even when it is killed: a FUSE mount, a bus or a stand-in
    outliving it would be left on the machine."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL", "--"] if setpriv else []


def mounts_under(path):
    """Mount points at or below path, as the host sees them."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return found


def stop_process(proc, sig=signal.SIGTERM, timeout=STOP_TIMEOUT_S):
    """Ends a child by its id: sig first, SIGKILL if it is still there at the deadline."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# The devsim event log -------------------------------------------------------------------------

Event = collections.namedtuple("Event", "ts text")


def read_events(path):
    """The events of a devsim log: (CLOCK_MONOTONIC seconds, text). Each line is written whole."""
    events = []
    with open(path) as f:
        for line in f.read().splitlines():
            ts, _, text = line.partition(" ")
            events.append(Event(float(ts), text))
    return events


KEEPALIVE = re.compile(r'keepalive bytes=\d+ data="(.*)"( expect-close)?( ignored)?')
STATE_WRITE = re.compile(r'write system-state-target "(.*)"')


def keepalives(events):
    """Feeds counted by an armed device: not the magic close, nor what it ignores after a reset."""
    return [e for e in events if (m := KEEPALIVE.fullmatch(e.text)) and not m.group(2) and not m.group(3)]


def largest_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=None)


def watchdog_timeout(events):
    """The timeout the device counts with, in seconds: its last answer to the daemon."""
    timeout = None
    for e in events:
        if m := re.fullmatch(r"arm timeout=(\d+)", e.text):
            timeout = int(m.group(1))
        elif m := re.fullmatch(r"ioctl GETTIMEOUT value=(\d+)", e.text):
            timeout = int(m.group(1))
        elif m := re.fullmatch(r"ioctl SETTIMEOUT value=\d+ result=ok readback=(\d+)", e.text):
            timeout = int(m.group(1))
    return timeout


def summarize(events):
    """What the device saw: keep-alives, their largest gap, the watchdog timeout, the states
    written, resets, and whether the last release of the watchdog was an orderly one."""
    feeds = keepalives(events)
    releases = [i for i, e in enumerate(events) if e.text == "release watchdog"]
    orderly = None
    if releases:
        after = events[releases[-1] + 1:releases[-1] + 2]
        orderly = bool(after) and after[0].text == "magic-close"
    arms = [e.ts for e in events if e.text.startswith("arm ")]
    return {
        "keepalives": len(feeds),
        "first_after_arm_s": feeds[0].ts - max(t for t in arms if t <= feeds[0].ts) if feeds and arms else None,
        "largest_gap_s": largest_gap([e.ts for e in feeds]),
        "timeout_s": watchdog_timeout(events),
        "states": [STATE_WRITE.fullmatch(e.text).group(1) for e in events if STATE_WRITE.fullmatch(e.text)],
        "resets": [e.text for e in events if e.text.startswith("reset ")],
        "magic_close": any(e.text == "magic-close" for e in events),
        "orderly_close": orderly,
    }


def format_summary(summary):
    gap = summary["largest_gap_s"]
    timeout = summary["timeout_s"]
    gap_text = "-" if gap is None else f"{gap:.3f} s"
    if timeout is not None:
        gap_text += f" (watchdog timeout {timeout} s)"
    if summary["orderly_close"] is None:
        close = "watchdog never released"
    elif summary["orderly_close"]:
        close = 'yes: magic close "V" before release'
    else:
        close = 'no: released without magic close "V"'
    first = "-" if summary["first_after_arm_s"] is None else f"{summary['first_after_arm_s']:.3f} s"
    states = ", ".join(f'"{s}"' for s in summary["states"]) or "none"
    resets = ", ".join(summary["resets"]) or "none"
    return "\n".join([
        "--- simulated device: summary of devsim's event log ---",
        f"keep-alives          {summary['keepalives']} (the magic close not counted)",
        f"largest gap          {gap_text}",
        f"first after arming   {first}",
        f"state written        {states}",
        f"resets               {resets}",
        f"orderly close        {close}",
    ])


# Parts of the world ---------------------------------------------------------------------------

def sanitized(binary):
    """Whether the program is a sanitizer build (AddressSanitizer's runtime linked in)."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def fuse_missing():
    """Why devsim cannot mount here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "FUSE missing: no /dev/fuse"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "FUSE not usable: /dev/fuse needs root or the fuse group"
    if shutil.which("fusermount3") is None:
        return "FUSE missing: fusermount3 not installed (Debian package fuse3)"
    return None


def wait_devsim_ready(proc, stderr, timeout=START_TIMEOUT_S):
    """Waits for the "ready" line devsim prints once its files are mounted. Raises Unavailable
    when devsim could not mount (its status 3), WorldError for any other end or line."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.1)
        if ready:
            line = proc.stdout.readline()
            if line == b"ready\n":
                return
            if line:
                raise WorldError(f"devsim printed {line!r} instead of ready")
        if proc.poll() is not None:
            stderr.seek(0)
            err = stderr.read().strip()
            if proc.returncode == 3:
                raise Unavailable(f"FUSE mount not possible here: {err}")
            raise WorldError(f"devsim exited with {proc.returncode}: {err}")
    raise WorldError("devsim did not print ready")


class DevSim:
    """devsim serving the watchdog and the broker attributes from a FUSE mount."""

    def __init__(self, binary, workdir, args=()):
        if not os.access(binary, os.X_OK):
            raise WorldError(f"devsim binary not found at {binary} (build it or set VORN_DEVSIM)")
        missing = fuse_missing()
        if missing:
            raise Unavailable(missing)
        self.mnt = os.path.join(workdir, "devsim")
        self.log_path = os.path.join(workdir, "events.log")
        os.mkdir(self.mnt)
        self._stderr = open(os.path.join(workdir, "devsim.err"), "w+")
        self.proc = subprocess.Popen(
            [*_pdeathsig_prefix(), binary, f"--log={self.log_path}", *args, self.mnt],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr,
            start_new_session=True)
        wait_devsim_ready(self.proc, self._stderr)

    def path(self, name):
        return os.path.join(self.mnt, name)

    def events(self):
        return read_events(self.log_path)

    def wait_event(self, pattern, start=0, timeout=START_TIMEOUT_S):
        """The first event at index >= start whose text matches pattern: (index, event)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            for i in range(start, len(events)):
                if regex.fullmatch(events[i].text):
                    return i, events[i]
            if time.monotonic() > deadline:
                raise AssertionError(f"no devsim event matching {pattern!r} within {timeout}s; log:\n"
                                     + "\n".join(f"{e.ts:.6f} {e.text}" for e in events[start:]))
            time.sleep(POLL_S)

    def wait_count(self, pattern, count, timeout=START_TIMEOUT_S):
        """Waits until count events match pattern; returns the events seen by then."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            if sum(1 for e in events if regex.fullmatch(e.text)) >= count:
                return events
            if time.monotonic() > deadline:
                raise AssertionError(f"fewer than {count} devsim events matching {pattern!r} within "
                                     f"{timeout}s; log:\n" + "\n".join(f"{e.ts:.6f} {e.text}" for e in events))
            time.sleep(POLL_S)

    def control(self, text):
        with open(self.path("control"), "w") as f:
            f.write(text if text.endswith("\n") else text + "\n")

    def status(self):
        with open(self.path("control")) as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines())

    def state_target(self):
        with open(self.path("broker/system-state-target"), "rb") as f:
            return f.read()

    def stop(self):
        """Stops devsim (its mount goes first); returns a list of problems."""
        problems = []
        status = stop_process(self.proc)
        self.proc.stdout.close()
        if status != 0:
            self._stderr.seek(0)
            problems.append(f"devsim exited with {status}: {self._stderr.read().strip()}")
        self._stderr.close()
        if mounts_under(self.mnt):
            subprocess.run(["fusermount3", "-u", "-z", self.mnt], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounts_under(self.mnt):
            subprocess.run(["umount", "-l", self.mnt], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounts_under(self.mnt):
            problems.append(f"{self.mnt} is still mounted")
        return problems


class SystemBus:
    """A private dbus-daemon configured as a system bus. Its socket lies alone in a directory,
    which the daemon's namespace binds: a bus started again (restart) is seen there at once."""

    def __init__(self, workdir):
        self.binary = shutil.which("dbus-daemon")
        if self.binary is None:
            raise Unavailable("dbus-daemon missing (Debian package dbus-daemon)")
        self.dir = os.path.join(workdir, "bus")
        os.mkdir(self.dir, 0o755)
        self.socket = os.path.join(self.dir, "system_bus_socket")
        self.config = os.path.join(workdir, "system-bus.conf")
        with open(self.config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self._stderr = open(os.path.join(workdir, "dbus-daemon.err"), "w+")
        self.proc = None
        self._start()

    def _start(self):
        self.proc = subprocess.Popen(
            [*_pdeathsig_prefix(), self.binary, f"--config-file={self.config}", "--nofork", "--nopidfile",
             "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr,
            start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT_S)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line:
            self._stderr.seek(0)
            stop_process(self.proc)
            self.proc.stdout.close()
            raise WorldError(f"dbus-daemon did not start: {self._stderr.read().strip()}")
        self.address = line

    def kill(self):
        """The bus goes away at once, as when it crashes."""
        stop_process(self.proc, signal.SIGKILL)
        self.proc.stdout.close()

    def restart(self):
        """A new bus at the same socket path (after kill)."""
        if self.proc.poll() is None:
            self.kill()
        self._start()

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self._stderr.close()
        return []


class ManagerStandIn:
    """The systemd manager on the private bus (vorn_manager_template.py). system_state is the
    SystemState it reaches when start-up finishes; until then it says "starting"."""

    def __init__(self, bus, workdir, system_state="running", initial_state="starting"):
        try:
            import dbus  # apt's python3-dbus, under /usr/bin/python3
        except ImportError as exc:
            raise Unavailable(f"python3-dbus missing ({exc}); run under /usr/bin/python3") from exc
        if importlib.util.find_spec("dbusmock") is None:
            raise Unavailable("python3-dbusmock missing; run under /usr/bin/python3")
        self._dbus = dbus
        self.final_state = system_state
        self.calls_log = os.path.join(workdir, "manager-stand-in.log")
        self._stderr = open(os.path.join(workdir, "manager-stand-in.err"), "a+")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(
            [*_pdeathsig_prefix(), PYTHON, "-m", "dbusmock", "--system", "--template", MANAGER_TEMPLATE,
             "--parameters", json.dumps({"SystemState": initial_state}), "-l", self.calls_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._stderr, env=env,
            start_new_session=True)
        self.conn = None
        try:
            self.conn = dbus.bus.BusConnection(bus.address)
            deadline = time.monotonic() + START_TIMEOUT_S
            while not self.conn.name_has_owner(SYSTEMD_NAME):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self._stderr.seek(0)
                    raise WorldError(f"manager stand-in did not take {SYSTEMD_NAME}: {self._stderr.read().strip()}")
                time.sleep(POLL_S)
        except BaseException:
            self.stop()
            raise

    def _mock(self, method, signature, args):
        return self.conn.call_blocking(SYSTEMD_NAME, SYSTEMD_PATH, MOCK_IFACE, method, signature, args)

    def _manager(self, method, signature, args):
        return self.conn.call_blocking(SYSTEMD_NAME, SYSTEMD_PATH, SYSTEMD_MANAGER, method, signature, args)

    def set_system_state(self, state):
        self._mock("UpdateProperties", "sa{sv}", [SYSTEMD_MANAGER, {"SystemState": self._dbus.String(state)}])

    def system_state(self):
        return str(self.conn.call_blocking(SYSTEMD_NAME, SYSTEMD_PATH, "org.freedesktop.DBus.Properties",
                                           "Get", "ss", [SYSTEMD_MANAGER, "SystemState"]))

    def _emit(self, name, signature, args):
        return bool(self._mock("EmitManagerSignal", "ssav", [name, signature, args]))

    def startup_finished(self, firmware=0, loader=0, kernel=1_200_000, initrd=0, userspace=3_400_000):
        """Start-up is over: SystemState becomes the final state, then StartupFinished goes out
        (only to subscribers; returns whether it went out). The times are in microseconds."""
        self.set_system_state(self.final_state)
        times = [firmware, loader, kernel, initrd, userspace, firmware + loader + kernel + initrd + userspace]
        return self._emit("StartupFinished", "tttttt", [self._dbus.UInt64(t) for t in times])

    def unit_new(self, unit):
        """Loads a unit, as systemctl status does: UnitNew the first time, no job."""
        self._manager("LoadUnit", "s", [unit])

    def start_unit(self, unit, mode="replace"):
        """Queues a start job, as systemctl start (or reboot) does: UnitNew for a unit not loaded
        before, then JobNew."""
        return str(self._manager("StartUnit", "ss", [unit, mode]))

    def stop_unit(self, unit, mode="replace"):
        """Queues a stop job, as systemctl stop does: JobNew."""
        return str(self._manager("StopUnit", "ss", [unit, mode]))

    def finish_job(self, unit, result="done"):
        """The queued job of unit ends with result: JobRemoved goes out (only to subscribers)."""
        if not self._mock("FinishJob", "ss", [unit, result]):
            raise AssertionError(f"no job queued for {unit}")

    def subscribers(self):
        return int(self._mock("Subscribers", "", []))

    def wait_subscribed(self, count=1, timeout=START_TIMEOUT_S):
        """Waits until count clients are subscribed: from then on they get the signals."""
        deadline = time.monotonic() + timeout
        while self.subscribers() < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"fewer than {count} subscribers after {timeout}s")
            time.sleep(POLL_S)

    def wait_no_subscriber(self, timeout=START_TIMEOUT_S):
        """Waits until no client is subscribed (the last one left the bus)."""
        deadline = time.monotonic() + timeout
        while self.subscribers() > 0:
            if time.monotonic() > deadline:
                raise AssertionError(f"still {self.subscribers()} subscribers after {timeout}s")
            time.sleep(POLL_S)

    def delay_state_queries(self, seconds):
        """Answers to the SystemState query come this much later (0: at once)."""
        self._mock("SetStateQueryDelay", "d", [float(seconds)])

    def answer_state_with(self, type_code):
        """The SystemState query is answered with a text ("s") or, wrongly, a number ("u")."""
        self._mock("SetStateAnswerType", "s", [type_code])

    def jobs(self):
        """The units of the queued jobs, in order."""
        return [str(job[1]) for job in self._manager("ListJobs", "", [])]

    def calls(self, method):
        """How often method was called on the stand-in (its dbusmock call log)."""
        try:
            with open(self.calls_log) as f:
                return sum(1 for line in f if re.search(rf"\b{re.escape(method)}\b", line))
        except FileNotFoundError:
            return 0

    def unique_name_of(self, pid):
        """The unique bus name of the connection process pid holds, or None."""
        bus = "org.freedesktop.DBus"
        for name in self.conn.call_blocking(bus, "/org/freedesktop/DBus", bus, "ListNames", "", []):
            if not name.startswith(":"):
                continue
            try:
                owner = self.conn.call_blocking(bus, "/org/freedesktop/DBus", bus, "GetConnectionUnixProcessID",
                                                "s", [name])
            except self._dbus.exceptions.DBusException:
                continue  # left meanwhile
            if int(owner) == pid:
                return str(name)
        return None

    def stop(self):
        try:
            if self.conn is not None:
                self.conn.close()
        finally:
            stop_process(self.proc)
            self._stderr.close()
        return []


LOGIND_NAME = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
LOGIND_MANAGER = "org.freedesktop.login1.Manager"


class LogindStandIn:
    """logind on the private bus, as far as the daemon meets it: a connection that owns
    org.freedesktop.login1 and broadcasts PrepareForSleep."""

    def __init__(self, bus):
        import dbus
        import dbus.lowlevel
        self._dbus = dbus
        self.conn = dbus.bus.BusConnection(bus.address)
        try:
            if self.conn.request_name(LOGIND_NAME) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
                raise WorldError(f"could not take {LOGIND_NAME}")
        except BaseException:
            self.conn.close()
            raise
        self.unique_name = self.conn.get_unique_name()

    def prepare_for_sleep(self, starting):
        """PrepareForSleep(starting): true before the sleep, false once the device is back."""
        msg = self._dbus.lowlevel.SignalMessage(LOGIND_PATH, LOGIND_MANAGER, "PrepareForSleep")
        msg.append(bool(starting), signature="b")
        self.conn.send_message(msg)
        self.conn.flush()

    def stop(self):
        self.conn.close()


# A peer that forges the signals the daemon acts on: run as an unprivileged user, it sends them
# with the right path, interface and member, straight to one connection or broadcast, as fast as
# it can, and prints what it sent. The bus stamps its own unique name on each as sender.
FORGED = {
    "NameOwnerChanged": ("/org/freedesktop/DBus", "org.freedesktop.DBus", "sss"),
    "StartupFinished": (SYSTEMD_PATH, SYSTEMD_MANAGER, "tttttt"),
    "JobNew": (SYSTEMD_PATH, SYSTEMD_MANAGER, "uos"),
}

# The signals that end a sleep, forged alike.
FORGED_SLEEP = {
    "JobRemoved": (SYSTEMD_PATH, SYSTEMD_MANAGER, "uoss"),
    "PrepareForSleep": (LOGIND_PATH, LOGIND_MANAGER, "b"),
}

FORGER_CODE = r"""
import json, os, sys, time
import dbus, dbus.lowlevel
spec = json.loads(sys.argv[1])
conn = dbus.bus.BusConnection(spec["address"])
args = {
    "NameOwnerChanged": ["org.freedesktop.systemd1", ":1.9999", spec.get("new_owner", ":1.9998")],
    "StartupFinished": [dbus.UInt64(t) for t in (0, 0, 1, 0, 2, 3)],
    "JobNew": [dbus.UInt32(99), dbus.ObjectPath("/org/freedesktop/systemd1/job/99"), "reboot.target"],
    "JobRemoved": [dbus.UInt32(98), dbus.ObjectPath("/org/freedesktop/systemd1/job/98"), "suspend.target", "done"],
    "PrepareForSleep": [False],
}
sent = rounds = 0
deadline = time.monotonic() + spec["seconds"] if spec.get("seconds") else None
while (deadline is None and rounds < spec["count"]) or (deadline is not None and time.monotonic() < deadline):
    rounds += 1
    for member in spec["members"]:
        path, interface, signature = spec["forged"][member]
        msg = dbus.lowlevel.SignalMessage(path, interface, member)
        if spec.get("destination"):
            msg.set_destination(spec["destination"])
        msg.append(*args[member], signature=signature)
        conn.send_message(msg)
        sent += 1
    if rounds % 256 == 0:
        conn.flush()
conn.flush()
# Answered once the bus has passed on all of the above.
conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", "", [])
print(json.dumps({"sent": sent, "sender": conn.get_unique_name(), "uid": os.getuid()}))
"""

UNPRIVILEGED_UID = 65534  # nobody


def forge_signals(bus, members, destination=None, count=1, seconds=None, new_owner=":1.9998"):
    """Sends the forged signals (names of FORGED) count times each, or for seconds, from a peer
    running as nobody; destination: a unique name, or None to broadcast. Returns the forger's
    report: {"sent", "sender", "uid"}."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise Unavailable("setpriv missing (Debian package util-linux)")
    # The bus socket lies in the world's temp dir: nobody may pass through, not list it.
    workdir = os.path.dirname(bus.dir)
    os.chmod(workdir, os.stat(workdir).st_mode | 0o011)
    spec = {"address": bus.address, "members": list(members), "destination": destination, "count": count,
            "seconds": seconds, "new_owner": new_owner, "forged": {**FORGED, **FORGED_SLEEP}}
    done = subprocess.run(
        [setpriv, f"--reuid={UNPRIVILEGED_UID}", f"--regid={UNPRIVILEGED_UID}", "--clear-groups", "--",
         PYTHON, "-c", FORGER_CODE, json.dumps(spec)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=(seconds or 0) + START_TIMEOUT_S * 4,
        cwd="/")
    if done.returncode != 0:
        raise WorldError(f"forger ended with {done.returncode}: {done.stderr.strip()}")
    return json.loads(done.stdout)


SyslogRecord = collections.namedtuple("SyslogRecord", "priority ident message raw")
SYSLOG_LINE = re.compile(r"<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^:\[ ]*)(?:\[\d+\])?: (.*)", re.S)


def fill_datagram_queue(path, payload=b"filler"):
    """Fills the queue of the datagram socket bound at path, which nobody reads: what is sent to
    it from now on finds it full. The queue holds net.unix.max_dgram_qlen datagrams whoever sent
    them; a sender's own buffer may end its sends first, so fresh senders go on until one cannot
    send at all."""
    fillers = []
    try:
        for _ in range(64):
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            fillers.append(filler)
            filler.connect(path)
            filler.setblocking(False)
            sent = 0
            while sent < 100_000:
                try:
                    filler.send(payload)
                except BlockingIOError:
                    break
                sent += 1
            if sent == 0:
                return
        raise WorldError(f"the queue of {path} did not fill")
    finally:
        for filler in fillers:
            filler.close()


class SyslogCapture:
    """A datagram socket standing in for /dev/log; a thread collects what arrives.
    stop_reading() makes it a system log that does not read (journald hung or restarting): its
    queue full, every further send of the daemon finds no room; resume_reading() reads again."""

    FILLER = b"<191>vorn-world: filler"

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self._records = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._reading = threading.Event()
        self._reading.set()
        self._idle = threading.Event()
        self._thread = threading.Thread(target=self._drain, name="syslog-capture", daemon=True)
        self._thread.start()

    def _drain(self):
        while True:
            last = self._stop.is_set()  # one more pass after stop, for what is still queued
            if not last and not self._reading.is_set():
                self._idle.set()
                self._reading.wait(0.05)
                continue
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            while ready:
                try:
                    data = self.sock.recv(65536, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                if data == self.FILLER:
                    continue
                text = data.decode(errors="replace")
                m = SYSLOG_LINE.fullmatch(text)
                record = (SyslogRecord(int(m.group(1)), m.group(2), m.group(3), text) if m
                          else SyslogRecord(None, None, None, text))
                with self._cond:
                    self._records.append(record)
                    self._cond.notify_all()
            if last:
                return

    def stop_reading(self):
        """Stops reading and fills the socket's queue: what the daemon sends from now on finds it
        full. The queue holds net.unix.max_dgram_qlen datagrams whoever sent them; a sender's own
        buffer may end its sends first, so fresh senders go on until one cannot send at all."""
        self._reading.clear()
        if not self._idle.wait(STOP_TIMEOUT_S):
            raise WorldError("the syslog capture did not stop reading")
        fill_datagram_queue(self.path, self.FILLER)

    def resume_reading(self):
        """Reads again: the queued fillers are dropped, what the daemon sends is collected."""
        self._idle.clear()
        self._reading.set()

    def records(self):
        with self._cond:
            return list(self._records)

    def wait_for(self, pattern, timeout=START_TIMEOUT_S):
        """The first record whose message matches pattern."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for record in self._records:
                    if record.message is not None and regex.fullmatch(record.message):
                        return record
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no syslog message matching {pattern!r} within {timeout}s; got:\n"
                                         + "\n".join(r.raw for r in self._records))
                self._cond.wait(min(left, 0.2))

    def stop(self):
        self._stop.set()
        self._reading.set()
        self._thread.join(STOP_TIMEOUT_S)
        self.sock.close()
        return []


class CapturedProcess:
    """A child process whose standard output and error are read line by line as they come.
    Subclasses start self.proc and call _capture(); LINE_TIMEOUT_S is their default wait."""

    LINE_TIMEOUT_S = START_TIMEOUT_S

    def _capture(self, capture=True):
        self.pid = self.proc.pid
        self._lines = []
        self._err = []
        self._cond = threading.Condition()
        self._readers = []
        if capture:
            for stream, sink in ((self.proc.stdout, self._lines), (self.proc.stderr, self._err)):
                reader = threading.Thread(target=self._read, args=(stream, sink), daemon=True)
                reader.start()
                self._readers.append(reader)

    def _read(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def lines(self):
        with self._cond:
            return [line.rstrip("\n") for line in self._lines]

    @property
    def out(self):
        with self._cond:
            return "".join(self._lines)

    @property
    def err(self):
        with self._cond:
            return "".join(self._err)

    def _readers_alive(self):
        return any(reader.is_alive() for reader in self._readers)

    def wait_for_line(self, text, timeout=None, count=1):
        """Waits until count standard-output lines equal text (or match it, for a regex);
        returns the last of them."""
        timeout = self.LINE_TIMEOUT_S if timeout is None else timeout

        def matches():
            found = []
            for line in self._lines:
                line = line.rstrip("\n")
                if text.fullmatch(line) if isinstance(text, re.Pattern) else line == text:
                    found.append(line)
            return found

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = matches()
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                done = self.proc.poll() is not None and not self._readers_alive()
                if left <= 0 or done:
                    raise AssertionError(
                        f"no line {text!r} (x{count}) within {timeout}s (exit status {self.proc.poll()});\n"
                        f"stdout:\n{''.join(self._lines)}\nstderr:\n{''.join(self._err)}")
                self._cond.wait(min(left, 0.2))

    def send(self, sig):
        self.proc.send_signal(sig)

    def alive(self):
        return self.proc.poll() is None


class VornRun(CapturedProcess):
    """One vorn-mgr process in its private mount namespace. With capture set, its standard
    output and error are read line by line as they come; else they are inherited."""

    def __init__(self, world, binary, args, env, capture=True):
        self.args = list(args)
        # A watchdog node devsim does not show (--no-watchdog) is not there for the daemon either.
        watchdog = world.devsim.path("watchdog")
        plan = {
            "watchdog": watchdog if os.path.exists(watchdog) else None,
            "class_watchdog": world.sysfs_dir("class-watchdog"),
            "wd_parameters": world.sysfs_dir("watchdog-parameters"),
            "kernel_panic": world.sysfs_dir("kernel-panic"),
            "broker": world.devsim.path("broker"),
            "bus_dir": world.bus.dir,
            "syslog_socket": world.syslog.path,
            "vorn_run": world.vorn_run,
            "record_dir": world.record_dir,
            "boot_id": world.boot_id_path,
            "stage": world.new_stage_dir(),
            "dev": world.dev_mode,
        }
        status_r, status_w = os.pipe()
        out = subprocess.PIPE if capture else None
        try:
            self.proc = subprocess.Popen(
                [PYTHON, os.path.abspath(__file__), "--namespace-exec", json.dumps(plan),
                 "--status-fd", str(status_w), "--", binary, *self.args],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env, pass_fds=(status_w,),
                start_new_session=True, text=True)
        finally:
            os.close(status_w)
        self._capture(capture)
        self.namespace = None
        self.namespace_fd = None
        self.dev_mode = None
        try:
            self._read_status(status_r)
        except BaseException:
            self.stop()
            self.release_namespace()
            raise

    def _read_status(self, fd):
        """The helper reports the namespace it built, or why it could not; the pipe closes
        when the daemon's exec succeeds."""
        chunks = []
        deadline = time.monotonic() + START_TIMEOUT_S
        with os.fdopen(fd, "rb") as status:
            while True:
                ready, _, _ = select.select([status], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    raise WorldError("the namespace helper did not report")
                chunk = status.read1(4096)
                if not chunk:
                    break
                chunks.append(chunk)
        report = b"".join(chunks).decode(errors="replace").splitlines()
        for line in report:
            kind, _, text = line.partition(" ")
            if kind == "unavailable":
                self.proc.wait()
                raise Unavailable(text)
            if kind == "error":
                self.proc.wait()
                raise WorldError(f"namespace helper: {text}")
            if kind == "ok":
                fields = dict(item.split("=", 1) for item in text.split())
                self.namespace = fields["ns"]
                self.dev_mode = fields["dev"]
                self._pin_namespace()
        if self.namespace is None:
            self.proc.wait()
            for reader in self._readers:
                reader.join(STOP_TIMEOUT_S)
            raise WorldError(f"namespace helper ended with {self.proc.returncode} without a report: {self.err}")

    def _pin_namespace(self):
        """Holds the run's mount namespace open until the world is closed. Strays are found by
        the namespace's inode number; once freed, the kernel may hand that number to a namespace
        of another run on this machine, whose processes would then be taken for ours."""
        try:
            fd = os.open(f"/proc/{self.proc.pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return  # already gone: the namespace went with it
        if os.readlink(f"/proc/self/fd/{fd}") == self.namespace:
            self.namespace_fd = fd
        else:
            os.close(fd)

    def release_namespace(self):
        if self.namespace_fd is not None:
            os.close(self.namespace_fd)
            self.namespace_fd = None

    def wait(self, timeout=STOP_TIMEOUT_S):
        status = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def stop(self):
        stop_process(self.proc)
        for reader in self._readers:
            reader.join(STOP_TIMEOUT_S)
        return []


class World:
    """devsim, a private system bus with the manager stand-in, a syslog capture, and runs of
    vorn-mgr in private mount namespaces that see them at the daemon's fixed paths.

        with World(devsim_args=["--broker=echo-lf"]) as world:
            run = world.start("-w", "--enable-stdout", "--loglevel=7")
            world.devsim.wait_event(r'keepalive bytes=1 data="w"')

    Needs root (mount namespace, mounts) and FUSE; raises Unavailable without them. Set
    dev_mode to "overlay" or "tmpfs" to force one way of building /dev (default: overlay if the
    kernel accepts it, else tmpfs; env VORN_WORLD_DEV)."""

    def __init__(self, vorn_mgr=None, devsim=None, devsim_args=(), system_state="running", dev_mode=None):
        self.vorn_mgr = os.path.abspath(vorn_mgr or DEFAULT_VORN_MGR)
        self.devsim_binary = os.path.abspath(devsim or DEFAULT_DEVSIM)
        self.devsim_args = list(devsim_args)
        self.system_state = system_state
        self.dev_mode = dev_mode or os.environ.get("VORN_WORLD_DEV", "auto")
        self.workdir = None
        self.record_dir = None
        self.devsim = None
        self.bus = None
        self.manager = None
        self.syslog = None
        self.runs = []
        self.daemons = []
        self.namespaces = set()
        self._stages = 0
        self._saved_subreaper = None
        self._saved_handlers = {}

    def __enter__(self):
        try:
            self.start_world()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        problems = self.close()
        if problems and exc[0] is None:
            raise WorldError("; ".join(problems))

    def start_world(self):
        if os.geteuid() != 0:
            raise Unavailable("the mount namespace needs root (run as root or through sudo)")
        if not os.access(self.vorn_mgr, os.X_OK):
            raise WorldError(f"vorn-mgr binary not found at {self.vorn_mgr} (build it or set VORN_MGR)")
        self._install_signal_cleanup()
        # A daemon's parent leaves; the daemon becomes our child, so that it can be reaped.
        self._saved_subreaper = _get_subreaper()
        _prctl(PR_SET_CHILD_SUBREAPER, 1)
        self.workdir = os.path.realpath(tempfile.mkdtemp(prefix="vorn-world-"))
        self.devsim = DevSim(self.devsim_binary, self.workdir, self.devsim_args)
        self.bus = SystemBus(self.workdir)
        self.manager = ManagerStandIn(self.bus, self.workdir, self.system_state)
        self.syslog = SyslogCapture(self.workdir)
        # The daemon's /run/vorn-mgr in every run of this world (its instance lock).
        self.vorn_run = os.path.join(self.workdir, "run-vorn-mgr")
        os.mkdir(self.vorn_run, 0o755)
        # The daemon's /var/lib/vorn-mgr, shared by the runs like one device's: a small file system
        # of its own, which record_read_only makes read-only (in every run's namespace at once) and
        # writable again, as a root file system early at boot.
        self.record_dir = os.path.join(self.workdir, "var-lib-vorn-mgr")
        os.mkdir(self.record_dir, 0o700)
        _mount("tmpfs", self.record_dir, "tmpfs", MS_NOSUID | MS_NODEV, RECORD_FS_OPTIONS)
        # The boot the daemon sees: this machine's until new_boot() says otherwise.
        self.boot_id_path = os.path.join(self.workdir, "boot_id")
        with open(BOOT_ID_PATH) as real, open(self.boot_id_path, "w") as f:
            f.write(real.read())
        # Stand-ins of the kernel's watchdog descriptions: no watchdog, the core's defaults, and
        # kernel.panic 0 (the kernel's default), whatever the machine has.
        self.sysfs = os.path.join(self.workdir, "sysfs")
        for name in ("class-watchdog", "watchdog-parameters"):
            os.makedirs(os.path.join(self.sysfs, name))
        self.watchdog_parameters(handle_boot_enabled="Y", open_timeout="0")
        os.makedirs(os.path.join(self.sysfs, "kernel-panic"))
        self.kernel_panic(0)

    def sysfs_dir(self, name):
        return os.path.join(self.sysfs, name)

    def watchdog_sysfs(self, name="watchdog0", **attributes):
        """Writes attributes of /sys/class/watchdog/NAME as later runs see them, e.g.
        state="active", identity="Software Watchdog", pretimeout_governor="panic"."""
        directory = os.path.join(self.sysfs, "class-watchdog", name)
        os.makedirs(directory, exist_ok=True)
        for attribute, value in attributes.items():
            with open(os.path.join(directory, attribute), "w") as f:
                f.write(f"{value}\n")

    def watchdog_parameters(self, **parameters):
        for parameter, value in parameters.items():
            with open(os.path.join(self.sysfs, "watchdog-parameters", parameter), "w") as f:
                f.write(f"{value}\n")

    def record_path(self):
        """The daemon's run record as the runs of this world see it at /var/lib/vorn-mgr/run."""
        return os.path.join(self.record_dir, "run")

    def record_read_only(self, read_only):
        """The record's file system read-only (or writable again) for every run, at once."""
        flags = MS_REMOUNT | MS_NOSUID | MS_NODEV
        _mount(None, self.record_dir, None, flags | (MS_RDONLY if read_only else 0), RECORD_FS_OPTIONS)
        # Read-only is the file system's, not this mount's: the copies that later runs' namespaces
        # make of the mount then become writable with the file system, as a root remounted
        # writable during the boot.
        _mount(None, self.record_dir, None, flags | MS_BIND)

    def new_boot(self):
        """Later runs (and running ones) see another boot ID, as after a reset; returns it."""
        boot_id = str(uuid.uuid4())
        # In place: the daemons see this very file through a bind mount.
        with open(self.boot_id_path, "r+") as f:
            f.truncate(0)
            f.write(boot_id + "\n")
        return boot_id

    def kernel_panic(self, seconds):
        """kernel.panic as later runs see it (0: no reboot after a panic)."""
        with open(os.path.join(self.sysfs, "kernel-panic", "panic"), "w") as f:
            f.write(f"{seconds}\n")

    def restart_bus(self, with_manager=True):
        """The system bus comes back after kill(): a new dbus-daemon at the same socket and,
        with_manager, a new manager stand-in on it, which has been up all along (its final state)."""
        self.stop_manager()
        self.bus.restart()
        if with_manager:
            self.start_manager()

    def kill_bus(self):
        """The system bus goes away at once, and the manager with it."""
        self.stop_manager()
        self.bus.kill()

    def stop_manager(self):
        """The manager leaves the bus (killed: a call in flight gets no answer from it)."""
        if self.manager is not None:
            stop_process(self.manager.proc, signal.SIGKILL)
            self.manager.stop()
            self.manager = None

    def start_manager(self, initial_state=None):
        """A new manager takes its name on the bus, as after a re-execution or restart; it has
        been up all along unless told otherwise."""
        self.manager = ManagerStandIn(self.bus, self.workdir, self.system_state,
                                      initial_state=initial_state or self.system_state)

    def restart_manager(self, initial_state=None):
        """The manager re-executes: it leaves the bus and a new process takes its name."""
        self.stop_manager()
        self.start_manager(initial_state)

    def _install_signal_cleanup(self):
        """SIGTERM and SIGHUP end the program through its finally blocks, as Ctrl-C does."""
        if threading.current_thread() is not threading.main_thread():
            return
        for sig in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(sig) == signal.SIG_DFL:
                self._saved_handlers[sig] = signal.signal(sig, _raise_interrupt)

    def new_stage_dir(self):
        self._stages += 1
        stage = os.path.join(self.workdir, f"ns{self._stages}")
        os.mkdir(stage, 0o700)
        return stage

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SYSTEM_BUS_ADDRESS"}
        env.update(extra)
        return env

    def start(self, *args, env=None, capture=True):
        """Starts vorn-mgr with args in a new private mount namespace."""
        run = VornRun(self, self.vorn_mgr, args, env if env is not None else self.env(), capture)
        self.runs.append(run)
        self.namespaces.add(run.namespace)
        return run

    def adopt_daemon(self, pid):
        """A daemon forked by a run: stopped and reaped when the world closes."""
        self.daemons.append(pid)

    def namespace_processes(self):
        """Ids of the live processes in the namespaces of this world's runs."""
        return processes_in_namespaces(self.namespaces)

    def close(self):
        """Stops everything in reverse order of start; returns the problems met."""
        problems = []

        def attempt(what, fn):
            try:
                problems.extend(fn() or [])
            except Exception as exc:  # every other part is still stopped
                problems.append(f"stopping {what}: {exc!r}")

        for run in self.runs:
            attempt("vorn-mgr", run.stop)
        for pid in self.daemons:
            attempt(f"daemon {pid}", lambda pid=pid: terminate_pid(pid))
        strays = self.namespace_processes()
        for pid in strays:
            attempt(f"process {pid}", lambda pid=pid: terminate_pid(pid, signal.SIGKILL))
        if strays:
            problems.append(f"processes left in the namespace: {strays}")
        for run in self.runs:
            run.release_namespace()
        if self.manager is not None:
            attempt("manager stand-in", self.manager.stop)
        if self.bus is not None:
            attempt("dbus-daemon", self.bus.stop)
        if self.syslog is not None:
            attempt("syslog capture", self.syslog.stop)
        if self.devsim is not None:
            attempt("devsim", self.devsim.stop)
        if self.record_dir is not None and mounts_under(self.record_dir):
            if _libc.umount2(self.record_dir.encode(), MNT_DETACH) != 0:
                problems.append(_errno_text(f"umount {self.record_dir}"))
        if self.workdir is not None:
            left = mounts_under(self.workdir)
            if left:
                problems.append(f"mounts left, temp dir kept: {left}")
            else:
                shutil.rmtree(self.workdir, ignore_errors=True)
        if self._saved_subreaper is not None:
            _prctl(PR_SET_CHILD_SUBREAPER, 1 if self._saved_subreaper else 0)
            self._saved_subreaper = None
        for sig, handler in self._saved_handlers.items():
            signal.signal(sig, handler)
        self._saved_handlers.clear()
        self.manager = self.bus = self.syslog = self.devsim = self.workdir = self.record_dir = None
        return problems


def processes_in_namespaces(namespaces):
    """Ids of the live (not zombie) processes whose mount namespace is one of namespaces
    (as /proc/PID/ns/mnt reads)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ns = os.readlink(f"/proc/{entry}/ns/mnt")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if ns in namespaces and state != "Z":
            found.append(int(entry))
    return found


def catches(pid, sig):
    """Whether sig no longer ends the process: it has a handler for it (its SigCgt mask) or keeps
    it blocked for its loop's signalfd (SigBlk)."""
    taken = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("SigCgt:", "SigBlk:")):
                    taken |= int(line.split()[1], 16)
    except OSError:
        pass
    return bool(taken & (1 << (int(sig) - 1)))


def _raise_interrupt(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def terminate_pid(pid, sig=signal.SIGTERM, timeout=STOP_TIMEOUT_S):
    """Ends a process by its id and reaps it when it is our child (a re-parented daemon)."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return []
        except ChildProcessError:
            if not os.path.exists(f"/proc/{pid}"):
                return []
        if time.monotonic() > deadline:
            if sig == signal.SIGKILL:
                return [f"process {pid} survived SIGKILL"]
            return terminate_pid(pid, signal.SIGKILL, timeout)
        time.sleep(POLL_S)


def wait_reaped(pid, timeout=START_TIMEOUT_S):
    """Exit status of a re-parented daemon once it ended; raises at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} still running after {timeout}s")
        time.sleep(POLL_S)


# Inside the namespace -------------------------------------------------------------------------

def _mount(source, target, fstype, flags=0, data=None):
    enc = (lambda s: None if s is None else s.encode())
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        raise OSError(ctypes.get_errno(), _errno_text(f"mount {fstype or 'bind'} {source} on {target}"))


def _bind(fd, target):
    # Through the descriptor opened before anything was covered: the source may be hidden now.
    _mount(f"/proc/self/fd/{fd}", target, None, MS_BIND)


def _placeholder(path, directory=False):
    if directory:
        os.makedirs(path, exist_ok=True)
    elif not os.path.lexists(path):
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC, 0o600))


def _build_dev(plan, sources):
    """/dev for the daemon: the host's nodes seen through an overlay whose upper layer adds the
    watchdog and /dev/log, or a bare tmpfs with the few nodes the daemon uses."""
    stage = plan["stage"]
    if plan["dev"] in ("auto", "overlay"):
        upper, work = os.path.join(stage, "upper"), os.path.join(stage, "work")
        os.mkdir(upper)
        os.mkdir(work)
        for name in ("watchdog", "log"):
            if name != "watchdog" or plan["watchdog"] is not None:
                _placeholder(os.path.join(upper, name))
        try:
            _mount("overlay", "/dev", "overlay", 0, f"lowerdir=/dev,upperdir={upper},workdir={work}")
            return "overlay"
        except OSError:
            if plan["dev"] == "overlay":
                raise
    _mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755")
    for name in ("null", "zero", "urandom"):
        _placeholder(f"/dev/{name}")
        _bind(sources[name], f"/dev/{name}")
    for name in ("watchdog", "log"):
        if name != "watchdog" or plan["watchdog"] is not None:
            _placeholder(f"/dev/{name}")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, f"/dev/{name}")
    return "tmpfs"


def _build_run(sources):
    """/run: a tmpfs with the host's entries bound back in, but the daemon's runtime directory
    (its instance lock) the world's own: the runs of one world share it like processes of one
    device, and worlds never see the host's or each other's."""
    _cover_keeping_host_entries(RUN_DIR, VORN_RUN_DIR, sources["vorn_run"])


def _build_var_lib(sources):
    """/var/lib the same way, with the world's record directory; and the world's boot ID."""
    _cover_keeping_host_entries(VAR_LIB_DIR, RECORD_DIR, sources["record_dir"])
    _bind(sources["boot_id"], BOOT_ID_PATH)


def _cover_keeping_host_entries(directory, own, own_source):
    host = os.open(directory, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        names = os.listdir(f"/proc/self/fd/{host}")
        _mount("tmpfs", directory, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
        for name in names:
            source = f"/proc/self/fd/{host}/{name}"
            target = os.path.join(directory, name)
            if name == os.path.basename(own):
                continue
            if os.path.islink(source):
                os.symlink(os.readlink(source), target)
                continue
            _placeholder(target, directory=os.path.isdir(source))
            _mount(source, target, None, MS_BIND | MS_REC)
    finally:
        os.close(host)
    _placeholder(own, directory=True)
    _bind(own_source, own)


def _build_bus_socket(sources):
    """The standard system bus path: the bus's own directory bound over /run/dbus (made in the
    private /run where the host has none), so that a restarted bus is found there too."""
    directory = os.path.dirname(BUS_SOCKET_PATH)
    how = "bind"
    if not os.path.isdir(directory):
        _placeholder(directory, directory=True)
        how = "placeholder"
    _bind(sources["bus_dir"], directory)
    return how


def _build_sys_kernel(sources):
    cover = SYS_KERNEL if os.path.isdir(SYS_KERNEL) else os.path.dirname(SYS_KERNEL)
    _mount("tmpfs", cover, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755")
    _placeholder(BROKER_DIR, directory=True)
    # The directory, not its files: devsim can then make the state target appear and vanish.
    _bind(sources["broker"], BROKER_DIR)


def _build_watchdog_sysfs(sources):
    """The stand-ins of the watchdog's sysfs directories and of kernel.panic over the real ones;
    a directory the machine lacks is left out (the daemon then finds nothing there)."""
    for name, target in (("class_watchdog", WATCHDOG_CLASS_DIR), ("wd_parameters", WATCHDOG_PARAMETERS_DIR)):
        if os.path.isdir(target):
            _bind(sources[name], target)
    _bind(sources["kernel_panic"], KERNEL_PANIC_PATH)


def namespace_exec(plan, status_fd, argv):
    """Runs as its own process: builds the private mount namespace, then execs argv in it."""
    os.set_inheritable(status_fd, False)  # closes with the exec: the launcher's signal of success
    status = os.fdopen(status_fd, "w", buffering=1)

    def report(kind, text, code):
        status.write(f"{kind} {text}\n")
        status.flush()
        os._exit(code)

    if _libc.unshare(CLONE_NEWNS) != 0:
        report("unavailable", "no private mount namespace: " + _errno_text("unshare(CLONE_NEWNS)"),
               UNAVAILABLE_STATUS)
    try:
        # Nothing mounted from here on may reach the host.
        _mount(None, "/", None, MS_REC | MS_PRIVATE)
    except OSError as exc:
        report("unavailable", f"mount propagation cannot be made private: {exc}", UNAVAILABLE_STATUS)
    try:
        sources = {name: os.open(plan[name], os.O_PATH | os.O_CLOEXEC)
                   for name in ("watchdog", "broker", "bus_dir", "syslog_socket", "vorn_run", "class_watchdog",
                                "wd_parameters", "record_dir", "boot_id")
                   if plan[name] is not None}
        sources["kernel_panic"] = os.open(os.path.join(plan["kernel_panic"], "panic"), os.O_PATH | os.O_CLOEXEC)
        for name in ("null", "zero", "urandom"):
            sources[name] = os.open(f"/dev/{name}", os.O_PATH | os.O_CLOEXEC)
        _mount("tmpfs", plan["stage"], "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700")
        dev = _build_dev(plan, sources)
        if "watchdog" in sources:
            _bind(sources["watchdog"], WATCHDOG_PATH)
        _bind(sources["syslog_socket"], SYSLOG_PATH)
        _build_watchdog_sysfs(sources)
        _build_sys_kernel(sources)
        _build_run(sources)
        _build_var_lib(sources)
        run = _build_bus_socket(sources)
        for fd in sources.values():
            os.close(fd)
        namespace = os.readlink("/proc/self/ns/mnt")
    except OSError as exc:
        report("error", str(exc), 1)
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    status.write(f"ok ns={namespace} dev={dev} run={run}\n")
    status.flush()
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SYSTEM_BUS_ADDRESS"}
    try:
        os.execve(argv[0], argv, env)
    except OSError as exc:
        report("error", f"exec {argv[0]}: {exc}", 127)


# Command line ---------------------------------------------------------------------------------

DEMO_ARGS = ["-w", "-m", "--enable-stdout", "--loglevel=7"]


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Runs vorn-mgr in the foreground against the simulated device (devsim), a "
                    "private system bus with a stand-in of the systemd manager and a syslog capture, "
                    "in a private mount namespace (needs root). Ctrl-C stops it and prints what the "
                    "device saw.",
        usage="%(prog)s [options] [-- VORN-MGR-ARGUMENTS...]")
    parser.add_argument("--vorn-mgr", default=DEFAULT_VORN_MGR, help="the daemon (default: %(default)s)")
    parser.add_argument("--devsim", default=DEFAULT_DEVSIM, help="the device simulator (default: %(default)s)")
    parser.add_argument("--devsim-arg", action="append", default=[], metavar="ARG",
                        help="an extra devsim option, e.g. --devsim-arg=--broker=plus-one (repeatable)")
    parser.add_argument("--startup-after", type=float, default=3.0, metavar="S",
                        help="the manager stand-in announces StartupFinished S seconds after the daemon "
                             "started (default 3; negative: never)")
    parser.add_argument("--system-state", default="running",
                        help="SystemState the stand-in reaches when start-up finishes (default running)")
    parser.add_argument("--event-log", metavar="FILE", help="keep a copy of devsim's event log in FILE")
    parser.add_argument("--namespace-exec", help=argparse.SUPPRESS)
    parser.add_argument("--status-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("args", nargs="*", help=f"vorn-mgr's arguments (default: {' '.join(DEMO_ARGS)})")
    opts = parser.parse_args(argv)

    if opts.namespace_exec is not None:
        namespace_exec(json.loads(opts.namespace_exec), opts.status_fd, opts.args)
        return 1  # not reached

    args = opts.args or DEMO_ARGS
    stopping = []

    def on_signal(signum, _frame):
        stopping.append(signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    world = World(opts.vorn_mgr, opts.devsim, ["--broker=echo-lf", *opts.devsim_arg], opts.system_state)
    status = 1
    summary = None
    try:
        world.start_world()
        if stopping:
            raise KeyboardInterrupt
        print(f"vorn-world: devsim at {world.devsim.mnt}, system bus at {world.bus.address}", file=sys.stderr)
        print(f"vorn-world: running {os.path.basename(world.vorn_mgr)} {' '.join(args)} "
              "(Ctrl-C stops it)", file=sys.stderr)
        run = world.start(*args, capture=False)
        started = time.monotonic()
        announced = opts.startup_after < 0
        forwarded = 0
        while run.alive():
            if len(stopping) > forwarded:
                if forwarded == 0:
                    # Before its loop catches SIGINT the daemon would die of it without the magic
                    # close: hold the signal back until then (or a while at most).
                    if catches(run.pid, signal.SIGINT) or time.monotonic() - started > START_TIMEOUT_S:
                        run.send(signal.SIGINT)
                        forwarded = 1
                else:
                    run.send(signal.SIGKILL)  # a second Ctrl-C insists
                    forwarded = len(stopping)
            if not announced and time.monotonic() - started >= opts.startup_after:
                print("vorn-world: manager stand-in announces StartupFinished", file=sys.stderr)
                world.manager.startup_finished()
                announced = True
            time.sleep(0.05)
        status = run.wait()
        summary = summarize(world.devsim.events())
        if opts.event_log:
            shutil.copyfile(world.devsim.log_path, opts.event_log)
    except KeyboardInterrupt:
        print("vorn-world: interrupted before the daemon started", file=sys.stderr)
        status = 130
    except Unavailable as exc:
        print(f"vorn-world: cannot build the simulated device here: {exc}", file=sys.stderr)
        status = UNAVAILABLE_STATUS
    except (WorldError, OSError) as exc:
        print(f"vorn-world: {exc}", file=sys.stderr)
    finally:
        problems = world.close()
        for problem in problems:
            print(f"vorn-world: {problem}", file=sys.stderr)
    if summary is not None:
        print(format_summary(summary))
        print(f"vorn-mgr exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
