"""vorn-mgr -m against a real systemd manager, not a stand-in.

A `systemd --user` instance runs in a private mount namespace built for it: a tmpfs on
/run/systemd with /run/systemd/system in it (so that it takes itself for the manager of a
systemd system), its own HOME and XDG_RUNTIME_DIR (mode 0700) in a temp dir, and stand-in
reboot.target and poweroff.target unit files in $HOME/.config/systemd/user. It starts its own
bus (dbus-daemon, socket-activated at $XDG_RUNTIME_DIR/bus), which the namespace shows at the
system bus path /run/dbus/system_bus_socket; /sys/kernel/broker is a directory of the temp dir.
The daemon runs in the same namespace (nsenter).

Nobody else subscribes to this manager: the test talks to it without subscribing, so that the
manager's signals reach the daemon only through the daemon's own subscription.

Needs root (mount namespace), systemd, dbus-user-session's user bus and util-linux's unshare
and nsenter; skips without them, fails instead under CI=true.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import BINARY, SANITIZER_REPORT, TIMEOUT_S, VornProcess, line_text, unavailable, vorn_world

SYSTEMD = "/lib/systemd/systemd"
MANAGER = "org.freedesktop.systemd1.Manager"
PATH = "/org/freedesktop/systemd1"
NAME = "org.freedesktop.systemd1"
LOG = ["--enable-stdout", "--loglevel=7", "--disable-syslog"]
POLL_S = 0.02

UNIT = """[Unit]
Description=stand-in {name} for vorn-mgr's tests: starting it does nothing
"""

# Run as the namespace's first process: builds the mounts, then becomes the user manager.
NAMESPACE_SETUP = r"""
set -eu
cover() {  # a tmpfs over $1, or over its parent where $1 does not exist on the host
    if [ -d "$1" ]; then mount -t tmpfs -o mode=0755 tmpfs "$1"
    elif ! mountpoint -q "$(dirname "$1")"; then mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$1")"; mkdir -p "$1"
    else mkdir -p "$1"; fi
}
cover /run/systemd
mkdir -p /run/systemd/system
cover /run/dbus
ln -s "$XDG_RUNTIME_DIR/bus" /run/dbus/system_bus_socket
mount -t tmpfs -o mode=0755 tmpfs /sys/kernel
mkdir /sys/kernel/broker
mount --bind "$VORN_BROKER_DIR" /sys/kernel/broker
exec "$VORN_SYSTEMD" --user
"""


def state_target(manager):
    with open(os.path.join(manager.broker, "system-state-target"), "rb") as f:
        return f.read()


class UserManager:
    """systemd --user in its own mount namespace, as described above."""

    def __init__(self, workdir):
        self.dir = workdir
        self.home = os.path.join(workdir, "home")
        self.runtime = os.path.join(workdir, "runtime")
        self.broker = os.path.join(workdir, "broker")
        units = os.path.join(self.home, ".config", "systemd", "user")
        os.makedirs(units)
        os.mkdir(self.runtime, 0o700)
        os.chmod(self.runtime, 0o700)
        os.mkdir(self.broker)
        with open(os.path.join(self.broker, "system-state-target"), "wb"):
            pass
        for name in ("reboot.target", "poweroff.target", "vorn-sync.target"):
            with open(os.path.join(units, name), "w") as f:
                f.write(UNIT.format(name=name))
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "VORN_BROKER_DIR": self.broker,
            "VORN_SYSTEMD": SYSTEMD,
        }
        self._log = open(os.path.join(workdir, "systemd.log"), "w+")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", NAMESPACE_SETUP],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, env=self.env,
            start_new_session=True)
        self.bus = None
        self.bus_address = f"unix:path={self.runtime}/bus"
        self.namespace = None

    def log(self):
        self._log.flush()
        self._log.seek(0)
        return self._log.read()

    def wait_running(self):
        """Until the manager answers on its bus and has finished starting."""
        import dbus  # apt's python3-dbus
        deadline = time.monotonic() + TIMEOUT_S
        state = None
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"systemd --user ended with {self.proc.returncode}:\n{self.log()}")
            try:
                if self.bus is None:
                    self.bus = dbus.bus.BusConnection(self.bus_address)
                state = str(self.bus.call_blocking(NAME, PATH, "org.freedesktop.DBus.Properties", "Get", "ss",
                                                   [MANAGER, "SystemState"]))
                if state in ("running", "degraded"):
                    self.namespace = os.readlink(f"/proc/{self.proc.pid}/ns/mnt")
                    return state
            except dbus.exceptions.DBusException:
                if self.bus is not None:
                    self.bus.close()
                    self.bus = None
            if time.monotonic() > deadline:
                raise AssertionError(f"systemd --user not up (state {state}):\n{self.log()}")
            time.sleep(POLL_S)

    def start_unit(self, unit):
        """StartUnit without a subscription: the manager sends JobNew only if someone else is
        subscribed."""
        return str(self.bus.call_blocking(NAME, PATH, MANAGER, "StartUnit", "ss", [unit, "replace"]))

    def in_namespace(self, *argv):
        return [shutil.which("nsenter"), f"--mount=/proc/{self.proc.pid}/ns/mnt", "--", *argv]

    def namespace_processes(self):
        """Live processes in the manager's mount namespace (its services, a daemon)."""
        return vorn_world.processes_in_namespaces({self.namespace})

    def systemctl(self, *args):
        return subprocess.run(self.in_namespace("systemctl", "--user", *args), env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT_S)

    def start_daemon(self, *args):
        argv = self.in_namespace(BINARY, *args)
        return VornProcess(argv[0], argv[1:], self.env)

    def stop(self):
        """Ends the manager, then whatever it left in its namespace; returns those strays."""
        if self.bus is not None:
            self.bus.close()
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        strays = self.namespace_processes() if self.namespace is not None else []
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + TIMEOUT_S
        while self.namespace is not None and self.namespace_processes() and time.monotonic() < deadline:
            time.sleep(POLL_S)
        self._log.close()
        return strays


def missing_facility():
    if os.geteuid() != 0:
        return "the mount namespace needs root"
    for tool in ("unshare", "nsenter", "mountpoint", "systemctl", "dbus-daemon"):
        if shutil.which(tool) is None:
            return f"{tool} missing"
    if not os.access(SYSTEMD, os.X_OK):
        return f"{SYSTEMD} missing (Debian package systemd)"
    if not os.path.exists("/usr/lib/systemd/user/dbus.socket"):
        return "no user bus for systemd --user (Debian package dbus-user-session)"
    try:
        import dbus  # noqa: F401
    except ImportError:
        return "python3-dbus missing; run under /usr/bin/python3"
    return None


@pytest.fixture
def user_manager():
    missing = missing_facility()
    if missing is not None:
        unavailable(f"real systemd manager not available: {missing}")
    workdir = tempfile.mkdtemp(prefix="vorn-systemd-")
    manager = None
    daemons = []
    strays = []
    try:
        manager = UserManager(workdir)
        manager.daemons = daemons
        manager.wait_running()
        yield manager
    finally:
        for run in daemons:
            if run.alive():
                run.proc.kill()
            run.wait(TIMEOUT_S)
        if manager is not None:
            strays = manager.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    # The user manager stops its own services (the user bus) when it ends.
    assert not strays, f"processes left by systemd --user: {strays}"
    for run in daemons:
        assert SANITIZER_REPORT.search(run.err) is None, run.err


def wait_target(manager, content):
    deadline = time.monotonic() + TIMEOUT_S
    while state_target(manager) != content:
        if time.monotonic() > deadline:
            raise AssertionError(f"state target {state_target(manager)!r}, not {content!r}")
        time.sleep(POLL_S)


def start_marking(manager):
    """vorn-mgr -m started after the manager finished starting: it marks "up" at once."""
    run = manager.start_daemon("-m", *LOG)
    manager.daemons.append(run)
    run.wait_for_line(re.compile(r".*systemState: Marking system as up"))
    wait_target(manager, b"up")
    run.wait_for_line(re.compile(r".*initSys: subscribed to the manager's signals"))
    return run


def sync_with(manager, run):
    """A job the daemon has no registration for: once it routed its JobNew, every signal the
    manager sent before has been handled."""
    manager.start_unit("vorn-sync.target")
    run.wait_for_line(re.compile(r".*dbus signal callback called without a registration: "
                                 r"name=JobNew, item=vorn-sync\.target"))


def markings(run):
    return [line_text(x) for x in run.lines if "systemState: Marking system" in x]


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def test_started_after_start_up_marks_up_and_stops_in_order(user_manager):
    run = start_marking(user_manager)
    assert state_target(user_manager) == b"up"
    assert markings(run) == ["systemState: Marking system as up"]
    assert stop(run) == 0


def test_status_of_the_targets_marks_nothing(user_manager):
    run = start_marking(user_manager)
    status = user_manager.systemctl("status", "reboot.target", "poweroff.target")
    # Inactive units: status 3, but both were loaded and shown.
    assert "reboot.target" in status.stdout and "poweroff.target" in status.stdout, status
    sync_with(user_manager, run)
    assert state_target(user_manager) == b"up"
    assert markings(run) == ["systemState: Marking system as up"]
    assert stop(run) == 0


def test_reboot_job_marks_reboot_and_a_later_poweroff_job_keeps_it(user_manager):
    run = start_marking(user_manager)
    user_manager.start_unit("reboot.target")
    run.wait_for_line(re.compile(r".*systemState: Marking system for rebooting"))
    user_manager.start_unit("poweroff.target")
    sync_with(user_manager, run)
    assert state_target(user_manager) == b"reboot"
    assert markings(run) == ["systemState: Marking system as up", "systemState: Marking system for rebooting"]
    assert stop(run) == 0


def test_reexecuted_manager_is_followed_and_a_later_reboot_job_marked(user_manager):
    # daemon-reexec: the manager's process replaces itself, leaves the bus and takes its name
    # again. Its subscribers are kept by the manager, or subscribe again: either way a reboot
    # queued afterwards must be marked, and the daemon lives on.
    run = start_marking(user_manager)
    back = re.compile(r".*initSys: The manager is on the system bus \(:[0-9.]+\): subscribing again")
    for reexec in (1, 2):
        result = user_manager.systemctl("daemon-reexec")
        assert result.returncode == 0, result.stderr
        run.wait_for_line(back, count=reexec)
        run.wait_for_line(re.compile(r".*initSys: subscribed to the manager's signals"), count=reexec + 1)
        user_manager.wait_running()
    assert run.alive()
    user_manager.start_unit("reboot.target")
    run.wait_for_line(re.compile(r".*systemState: Marking system for rebooting"))
    wait_target(user_manager, b"reboot")
    assert markings(run) == ["systemState: Marking system as up", "systemState: Marking system for rebooting"]
    # Nothing on the way was worth an error line: the manager was away, not failing.
    assert not [x for x in run.lines if x.startswith("[ERROR]")], [x for x in run.lines if x.startswith("[ERROR]")]
    assert stop(run) == 0
