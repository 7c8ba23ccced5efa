"""The daemon as a systemd service on the simulated device: the notification protocol against a
real datagram socket in NOTIFY_SOCKET, the watchdog held by another process (EBUSY), and the
driver's boot status. Needs root and FUSE (scripts/vorn_world.py); skips without them, fails
instead under CI=true.

Times of notifications are taken when the test's receiver thread reads them, on CLOCK_MONOTONIC,
the clock of devsim's event log.
"""

import os
import re
import signal
import socket
import struct
import tempfile
import threading
import time

import pytest

from conftest import TIMEOUT_S

LOG = ["--enable-stdout", "--loglevel=7"]
FEED = 'keepalive bytes=1 data="w"'
PING = re.compile(r'write ping-request "\d+"')
REGISTERED = "[DEBUG]\tvorn-mgr\tsystemState: Registered all dbus events to the event loop"
BUSY_LINE = ("[CRIT]\tvorn-mgr\tsystem: Watchdog /dev/watchdog is held by another process (Device or resource "
             "busy): only one may own it; usually systemd, with RuntimeWatchdogSec= set in /etc/systemd/system.conf")
CARD_RESET_LINE = ("[WARN]\tvorn-mgr\twatchdogMgr: Last reset of the device was caused by the watchdog "
                   "(boot status 0x{:x})")
WDIOF_CARDRESET = 0x0020
WDIOF_OVERHEAT = 0x0001
ROUND_STATUS = re.compile(r"STATUS=watchdog 2 s, fed [0-9] s ago, broker OK; state marked: (none yet|up)")


class NotifyReceiver:
    """A bound datagram socket standing in for systemd's notification socket. Every datagram is
    kept with its arrival time and the sender's process id (SO_PASSCRED)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorn-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.messages = []          # (monotonic time, sender pid, text)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            self.sock.bind(self.path)
            self.sock.settimeout(0.05)
            self._thread = threading.Thread(target=self._receive, daemon=True)
            self._thread.start()
        except BaseException:
            self.close()
            raise

    def _receive(self):
        creds_size = struct.calcsize("3i")
        while not self._stop.is_set():
            try:
                data, ancdata, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(creds_size))
            except socket.timeout:
                continue
            except OSError:
                return
            pid = None
            for level, kind, payload in ancdata:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("3i", payload[:creds_size])[0]
            with self._lock:
                self.messages.append((time.monotonic(), pid, data.decode(errors="replace")))

    def texts(self):
        with self._lock:
            return [text for _, _, text in self.messages]

    def wait_for(self, pattern, count=1, timeout=TIMEOUT_S):
        """The count-th message that matches the pattern (a regex, matched whole)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                found = [m for m in self.messages if regex.fullmatch(m[2])]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count} notification(s) {pattern!r} after {timeout}s: {self.texts()}")
            time.sleep(0.01)

    def texts_at_stop(self):
        """Every message of a daemon that stopped in order. Its process may be gone while the
        receiving thread still takes the last datagrams off the socket: wait for STOPPING=1."""
        self.wait_for("STOPPING=1")
        return self.texts()

    def close(self):
        self._stop.set()
        if getattr(self, "_thread", None) is not None:
            self._thread.join(TIMEOUT_S)
        self.sock.close()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)


@pytest.fixture
def notify():
    receiver = NotifyReceiver()
    try:
        yield receiver
    finally:
        receiver.close()


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def test_ready_after_arming_status_when_it_changes_and_stopping_at_sigterm(world, notify):
    sim = world()
    run = sim.start("-w", "-m", "-t", "2000", "-i", "500", *LOG, env=sim.env(NOTIFY_SOCKET=notify.path))
    ready_at, sender, _ = notify.wait_for("READY=1")
    assert sender == run.proc.pid, "NotifyAccess=main: the daemon's own process must send"
    _, armed = sim.devsim.wait_event(r"ioctl GETTIMEOUT value=2")
    assert armed.ts < ready_at, "READY=1 before the watchdog was programmed"

    # The first status goes out before READY=1: the start's word on the previous run (none in a
    # new world) until the first round; then the round's, at its start, when it changed.
    first = notify.texts()[0]
    assert first == "STATUS=Previous run ended: no record"
    notify.wait_for(ROUND_STATUS.pattern)

    run.wait_for_line(REGISTERED)
    sim.manager.startup_finished()
    notify.wait_for(r"STATUS=watchdog 2 s, fed [0-9] s ago, broker OK; state marked: up")

    assert stop(run) == 0
    texts = notify.texts_at_stop()
    assert texts[-1] == "STOPPING=1"
    assert texts.count("READY=1") == 1 and texts.count("STOPPING=1") == 1
    # The first round begins before any feed: it says the watchdog is not fed yet (a second later
    # it would say "armed 1 s ago"); after it, how the rounds ended.
    statuses = [t for t in texts if t.startswith("STATUS=")]
    assert statuses[0] == first
    assert statuses[1] == "STATUS=watchdog 2 s, armed 0 s ago, not fed yet, broker not checked yet; state marked: none yet"
    statuses = statuses[1:]
    not_fed = re.compile(r"STATUS=watchdog 2 s, armed [0-9] s ago, not fed yet, broker not checked yet; "
                         r"state marked: none yet")
    assert all(ROUND_STATUS.fullmatch(s) or not_fed.fullmatch(s) for s in statuses), statuses
    # The same text twice tells the manager nothing: each status differs from the one before.
    assert all(a != b for a, b in zip(statuses, statuses[1:])), statuses
    pings = [e for e in sim.devsim.events() if PING.fullmatch(e.text)]
    assert len(statuses) <= len(pings) + 1


@pytest.mark.parametrize("options,status", [
    ((), "STATUS=running without watchdog supervision and state marking"),
    (("-m",), "STATUS=state marked: none yet"),
], ids=["no-options", "marking-only"])
def test_status_without_supervision(world, notify, options, status):
    sim = world()
    run = sim.start(*options, *LOG, env=sim.env(NOTIFY_SOCKET=notify.path))
    notify.wait_for("READY=1")
    assert notify.texts()[0] == status
    if "-m" in options:
        # No rounds: the marking itself refreshes the status.
        run.wait_for_line(REGISTERED)
        sim.manager.startup_finished()
        notify.wait_for("STATUS=state marked: up")
    assert stop(run) == 0
    assert notify.texts_at_stop()[-1] == "STOPPING=1"


def test_broker_failure_is_the_last_status_and_no_stopping_before_the_end(world, notify):
    sim = world(devsim_args=["--broker=plus-one"])
    run = sim.start("-w", "-t", "2000", "-i", "500", *LOG, env=sim.env(NOTIFY_SOCKET=notify.path))
    failed = "STATUS=watchdog 2 s, armed [0-9] s ago, not fed yet, broker NOK, watchdog no longer fed: " \
             "the device will be reset"
    notify.wait_for(failed)
    sim.devsim.wait_event(r"reset cause=starvation.*")
    assert "STOPPING=1" not in notify.texts()
    assert stop(run) == 0
    texts = notify.texts_at_stop()
    assert re.fullmatch(failed, texts[-2]) and texts[-1] == "STOPPING=1"


def test_unreachable_notify_socket_is_reported_once_and_supervision_goes_on(world, notify):
    sim = world()
    missing = os.path.join(notify.dir, "nobody-listens")
    run = sim.start("-w", "-t", "2000", "-i", "500", *LOG, env=sim.env(NOTIFY_SOCKET=missing))
    sim.devsim.wait_count(re.escape(FEED), 3)
    assert stop(run) == 0
    warnings = [line for line in run.lines if "Could not notify the service manager" in line]
    assert warnings == ["[WARN]\tvorn-mgr\tsystem: Could not notify the service manager: No such file or directory"]


def test_watchdog_held_by_another_process(world, notify):
    sim = world()
    holder = os.open(sim.devsim.path("watchdog"), os.O_RDWR)
    try:
        run = sim.start("-w", *LOG, env=sim.env(NOTIFY_SOCKET=notify.path))
        assert run.wait() == 255
        assert BUSY_LINE in run.lines
        sim.devsim.wait_event(r"open watchdog rw busy")
        # A failed start is no service: systemd sees the exit, not a READY=1.
        assert notify.texts() == []
    finally:
        os.write(holder, b"V")
        os.close(holder)
    sim.devsim.wait_event(r"magic-close")


@pytest.mark.parametrize("boot_status,warned", [
    ("0", False),
    (hex(WDIOF_CARDRESET), True),
    (hex(WDIOF_CARDRESET | WDIOF_OVERHEAT), True),
    (hex(WDIOF_OVERHEAT), False),
    ("unsupported", False),
], ids=["clean", "card-reset", "card-reset-and-overheat", "overheat-only", "unsupported"])
def test_boot_status(world, notify, boot_status, warned):
    sim = world(devsim_args=[f"--wd-bootstatus={boot_status}"])
    run = sim.start("-w", "-t", "2000", "-i", "500", *LOG, env=sim.env(NOTIFY_SOCKET=notify.path))
    notify.wait_for("READY=1")
    sim.devsim.wait_count(re.escape(FEED), 2)
    assert stop(run) == 0
    lines = run.lines
    warnings = [line for line in lines if line.startswith("[WARN]")]
    if warned:
        assert warnings == [CARD_RESET_LINE.format(int(boot_status, 16))]
    else:
        assert warnings == []
    # A driver that cannot tell is passed over without a word above debug.
    assert not [line for line in lines if line.startswith(("[ERROR]", "[CRIT]"))]
    statuses = [t for t in notify.texts() if t.startswith("STATUS=")]
    # Before the first round: the previous run (none here); the rounds' then.
    assert statuses[0] == "STATUS=Previous run ended: no record"
    statuses = statuses[1:]
    assert statuses
    assert all(s.endswith("; last reset by the watchdog") == warned for s in statuses), statuses


def test_status_names_the_previous_run_until_the_first_round_and_the_brake_while_on(world, notify):
    sim = world()
    # Left by a run whose broker answered wrong in an earlier boot, the second in a row.
    with open(sim.record_path(), "w") as f:
        f.write("version=1\nevent=wrong-answer\nboot_id=00000000-0000-0000-0000-000000000000\nevent_at=86400\n"
                "ping=4\nanswer=5\nreset_loop_count=1\n")
    run = sim.start("-w", "-t", "2000", "-i", "500", "--reset-loop=2", *LOG, env=sim.env(NOTIFY_SOCKET=notify.path))
    notify.wait_for("READY=1")
    notify.wait_for(r"STATUS=watchdog 2 s, .*")
    assert stop(run) == 0
    statuses = [t for t in notify.texts_at_stop() if t.startswith("STATUS=")]
    assert statuses[0] == ('STATUS=Previous run ended: broker answered "5" to ping 4 at 1970-01-02T00:00:00Z, feeding '
                           "stopped (an earlier boot; watchdog: no reset reason reported by the driver); reset-loop "
                           "brake on")
    assert len(statuses) >= 2
    assert all(s.startswith("STATUS=watchdog 2 s, ") and s.endswith("; reset-loop brake on: fed on liveness only")
               for s in statuses[1:]), statuses
