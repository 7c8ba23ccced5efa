"""The run record on the simulated device: how each kind of end is named at the next start, with
the boot and the watchdog's boot status; a record directory that cannot be written; the
reset-loop brake. The ends are made by real runs (a wrong or silent broker, a marked reboot,
SIGTERM, SIGKILL, a failure), the next boot by a new boot ID in the world.

Needs root and FUSE (scripts/vorn_world.py); skips without them, fails instead under CI=true.
"""

import os
import re
import signal
import time

import pytest

from conftest import vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]
FAST = ["-w", "-t", "2000", "-i", "500"]
FEED = 'keepalive bytes=1 data="w"'
ARMED = "[INFO]\tvorn-mgr\twatchdogMgr: SystemWatchdog initialized with timeout=2s"
SUPERVISING = "[INFO]\tvorn-mgr\twatchdogMgr: Starting watchdog supervision (check interval=500ms)"
REGISTERED = "[DEBUG]\tvorn-mgr\tsystemState: Registered all dbus events to the event loop"
START = "[NOTE]\tvorn-mgr\tsystem: Previous run ended: "
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
WRONG = re.compile(r'\[CRIT\]\tvorn-mgr\twatchdogMgr: Broker answered "(\d+)" to ping (\d+): feeding stopped, '
                   r"the watchdog resets the device in about \d+ ms")
RECORD_WAIT_S = 10.0


def record(sim):
    """The run record as key -> value, {} when there is none."""
    try:
        with open(sim.record_path()) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    except FileNotFoundError:
        return {}


def wait_record(sim, event, **fields):
    """Waits until the record's last event is event, with fields (the writer runs off the loop)."""
    deadline = time.monotonic() + RECORD_WAIT_S
    expected = dict(fields, event=event)
    while {key: record(sim).get(key) for key in expected} != expected:
        assert time.monotonic() < deadline, f"record not {event} within {RECORD_WAIT_S} s: {record(sim)}"
        time.sleep(0.02)
    return record(sim)


def kill(run):
    run.send(signal.SIGKILL)
    run.wait()


def supervising(sim, *options):
    run = sim.start(*FAST, *options, *LOG)
    sim.devsim.wait_count(re.escape(FEED), 2)
    wait_record(sim, "armed")
    return run


# Each makes the previous run end its way and returns the expected start line's words before
# the "(WHEN; watchdog: ...)" tail as a regex, and whether a new boot followed (the reset).

def end_wrong_answer(sim):
    run = supervising(sim)
    sim.devsim.control("mode plus-one")
    line = run.wait_for_line(WRONG)
    answer, ping = WRONG.fullmatch(line).groups()
    assert int(answer) == int(ping) + 1
    wait_record(sim, "wrong-answer")
    kill(run)
    sim.devsim.control("mode echo")
    return re.escape(f'broker answered "{answer}" to ping {ping} at ') + TIME + ", feeding stopped", True


def end_silent_broker(sim):
    run = supervising(sim)
    sim.devsim.control("mode ignore")
    wait_record(sim, "silent")
    kill(run)
    sim.devsim.control("mode echo")
    return f"broker silent since {TIME}, feeding stopped", True


def marking_a_reboot(sim):
    """A supervising daemon with -m, its reboot marked; returns it and the record written then."""
    run = sim.start(*FAST, "-m", "--shutdown-timeout=7000", *LOG)
    run.wait_for_line(REGISTERED)
    sim.devsim.wait_count(re.escape(FEED), 2)
    sim.manager.start_unit("reboot.target")
    return run, wait_record(sim, "marked-reboot")


def end_marked_reboot(sim):
    run, written = marking_a_reboot(sim)
    # The deadline is the shutdown's timeout from the marking.
    assert int(written["deadline"]) - int(written["event_at"]) in (7, 8), written
    kill(run)
    return f"marked reboot at {TIME}, deadline {TIME}", True


def end_stopped_during_marked_reboot(sim):
    run, _ = marking_a_reboot(sim)
    # systemd's last stage ends the daemon: the watchdog stays armed with the deadline.
    stop_in_order(sim, run, "handed-over-reboot")
    return f"stopped during the marked reboot at {TIME}, watchdog left armed, deadline {TIME}", True


def stop_in_order(sim, run, recorded):
    """SIGTERM: the daemon ends with status 0, having recorded that end."""
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    wait_record(sim, recorded)


def end_orderly(sim):
    run = supervising(sim)
    stop_in_order(sim, run, "orderly-stop")
    return f"orderly stop at {TIME}, watchdog disarmed", False


def end_killed(sim):
    run = supervising(sim)
    kill(run)
    return f"armed since {TIME}, no verdict of the daemon's own: it was killed or the system hung", True


def end_status_255(sim):
    run = supervising(sim)
    sim.devsim.control("mode garbage")
    assert run.wait(timeout=15) == 255
    crit = [line for line in run.lines if line.startswith("[CRIT]\tvorn-mgr\tsystem: ")]
    assert len(crit) == 1, run.lines[-10:]
    message = crit[0].split(": ", 1)[1]
    assert wait_record(sim, "failed")["message"] == message
    sim.devsim.control("mode echo")
    return re.escape("status 255 at ") + TIME + re.escape(f", device armed: {message}"), False


def end_no_record(sim):
    return None, False


def end_corrupt_record(sim):
    with open(sim.record_path(), "w") as f:
        f.write("version=1\nevent=exploded\n")
    return None, False


# Where the boot status comes from: sysfs before the device is opened (the line comes before
# arming), else the driver's ioctl once it is open (the line just after). devsim's driver always
# reports a card reset here.
BOOT_STATUSES = [
    ("sysfs-card-reset", "32", "card reset", True),
    ("sysfs-clean", "0", "no reset reason reported by the driver", True),
    ("driver-card-reset", None, "card reset", False),
]


@pytest.mark.parametrize("make_end", [
    end_wrong_answer, end_silent_broker, end_marked_reboot, end_stopped_during_marked_reboot, end_orderly, end_killed, end_status_255,
    end_no_record, end_corrupt_record,
], ids=lambda f: f.__name__[4:])
def test_the_start_names_how_the_previous_run_ended(world, make_end):
    sim = world(devsim_args=["--wd-bootstatus=0x20"])
    sim.watchdog_sysfs("watchdog0", identity="devsim watchdog")
    words, new_boot = make_end(sim)
    if new_boot:
        sim.new_boot()
    previous = None
    if os.path.exists(sim.record_path()):
        with open(sim.record_path()) as f:
            previous = f.read()
    for name, sysfs, said, before_arming in BOOT_STATUSES:
        # Every start replaces the record: each sees the same previous run.
        if previous is not None:
            with open(sim.record_path(), "w") as f:
                f.write(previous)
        elif os.path.exists(sim.record_path()):
            os.unlink(sim.record_path())
        bootstatus = os.path.join(sim.sysfs_dir("class-watchdog"), "watchdog0", "bootstatus")
        if sysfs is None:
            if os.path.exists(bootstatus):
                os.unlink(bootstatus)
        else:
            sim.watchdog_sysfs("watchdog0", bootstatus=sysfs)
        run = sim.start(*FAST, *LOG)
        run.wait_for_line(SUPERVISING)
        lines = [line for line in run.lines if "Previous run ended: " in line]
        assert len(lines) == 1, (name, run.lines)
        line = lines[0]
        if make_end is end_no_record:
            assert line == "[INFO]\tvorn-mgr\tsystem: Previous run ended: no record", name
        elif make_end is end_corrupt_record:
            assert line == START + 'unreadable record (unknown event "exploded"), replaced', name
        else:
            when = "an earlier boot" if new_boot else "this boot"
            assert re.fullmatch(re.escape(START) + words + re.escape(f" ({when}; watchdog: {said})"), line), (name, line)
            # Before the device is armed where sysfs tells; else right after the driver did.
            assert (run.lines.index(line) < run.lines.index(ARMED)) == before_arming, (name, run.lines)
        # The run's own record replaces the previous one.
        with open(sim.boot_id_path) as f:
            wait_record(sim, "armed", boot_id=f.read().strip())
        kill(run)


def test_record_directory_not_writable_the_run_goes_on_and_it_is_written_once_it_can_be(world):
    sim = world()
    sim.record_read_only(True)
    run = sim.start(*FAST, *LOG)
    failed = ("[WARN]\tvorn-mgr\tsystem: Run record not written to /var/lib/vorn-mgr: creating the temporary file: "
              "Read-only file system; trying again every second")
    run.wait_for_line(failed)
    feeds = len([e for e in sim.devsim.events() if e.text == FEED])
    # The supervision goes on meanwhile, and the failure is said once while it is retried.
    sim.devsim.wait_count(re.escape(FEED), feeds + 4)
    assert run.lines.count(failed) == 1
    assert record(sim) == {}
    sim.record_read_only(False)
    run.wait_for_line("[NOTE]\tvorn-mgr\tsystem: Run record written to /var/lib/vorn-mgr")
    assert record(sim)["event"] == "armed"
    assert os.stat(sim.record_dir).st_mode & 0o777 == 0o700
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert wait_record(sim, "orderly-stop")
    assert run.lines.count(failed) == 1


BRAKE_ON = ("[CRIT]\tvorn-mgr\tsystem: Reset-loop brake on: the last 2 runs ended in a broker verdict and a new boot; "
            "feeding on the loop's liveness only until an orderly stop or 10 minutes of healthy supervision")
FED_ANYWAY = re.compile(r'\[CRIT\]\tvorn-mgr\twatchdogMgr: Broker answered "(\d+)" to ping (\d+): wrong, fed anyway '
                        r"\(reset-loop brake on\)")


def run_into_verdict(sim):
    """A run with --reset-loop=2 whose broker answers wrong, ended by the reset (a kill and a new boot)."""
    run = sim.start(*FAST, "--reset-loop=2", *LOG)
    run.wait_for_line(WRONG)
    wait_record(sim, "wrong-answer")
    kill(run)
    sim.new_boot()
    assert BRAKE_ON not in run.lines
    return run


def test_reset_loop_brake_engages_at_n_survives_a_kill_and_an_orderly_stop_clears_it(world):
    sim = world(devsim_args=["--broker=plus-one"])
    run_into_verdict(sim)
    assert record(sim)["reset_loop_count"] == "0"
    run_into_verdict(sim)
    assert record(sim)["reset_loop_count"] == "1"

    # The third boot: the brake is on, the broker still wrong, and the device still fed: six
    # wrong answers take 3 s, longer than the 2 s timeout.
    begun = len(sim.devsim.events())
    run = sim.start(*FAST, "--reset-loop=2", *LOG)
    run.wait_for_line(BRAKE_ON)
    run.wait_for_line(FED_ANYWAY, count=6)
    assert not [e for e in sim.devsim.events()[begun:] if e.text.startswith("reset")]
    assert not [line for line in run.lines if WRONG.fullmatch(line)]
    assert wait_record(sim, "armed")["brake"] == "1"

    # Killed in brake mode: the device is left armed, and the watchdog resets it.
    killed_at = len(sim.devsim.events())
    kill(run)
    sim.devsim.wait_event(r"reset cause=release", start=killed_at)
    assert not [e for e in sim.devsim.events()[killed_at:] if "magic-close" in e.text or 'data="V"' in e.text]
    sim.new_boot()

    # A kill is no verdict of the daemon's: the count stays, the brake is on again; an orderly
    # stop then clears it.
    run = sim.start(*FAST, "--reset-loop=2", *LOG)
    run.wait_for_line(BRAKE_ON)
    run.wait_for_line(FED_ANYWAY)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert wait_record(sim, "orderly-stop")["reset_loop_count"] == "0"
    sim.new_boot()
    run = sim.start(*FAST, "--reset-loop=2", *LOG)
    run.wait_for_line(WRONG)
    assert BRAKE_ON not in run.lines
    kill(run)


@pytest.mark.parametrize("value", ["0", "1", "x"])
def test_reset_loop_below_two_runs_is_refused_before_arming(world, value):
    sim = world()
    run = sim.start(*FAST, f"--reset-loop={value}", *LOG)
    assert run.wait() == 1
    assert not [e for e in sim.devsim.events() if "open watchdog" in e.text]


def test_with_d_the_daemon_writes_the_record_and_the_parent_leaving_is_no_stop(world):
    sim = world()
    pidfile = os.path.join(sim.workdir, "vorn-mgr.pid")
    run = sim.start("-d", "-p", pidfile, *FAST, *LOG)
    assert run.wait() == 0
    with open(pidfile) as f:
        pid = int(f.read())
    sim.adopt_daemon(pid)
    # The writer thread is the daemon's (started after the fork), and one thread beside the loop.
    armed = wait_record(sim, "armed")
    assert len(os.listdir(f"/proc/{pid}/task")) == 2
    feeds = len([e for e in sim.devsim.events() if e.text == FEED])
    sim.devsim.wait_count(re.escape(FEED), feeds + 2)
    assert record(sim) == armed
    os.kill(pid, signal.SIGTERM)
    assert vorn_world.wait_reaped(pid) == 0
    assert wait_record(sim, "orderly-stop")["armed_at"] == armed["armed_at"]
