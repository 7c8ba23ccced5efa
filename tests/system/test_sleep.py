"""A sleep of the device on the simulated device (scripts/vorn_world.py): a job for a sleep target
gives the watchdog the sleep's timeout (--sleep-timeout), the end of that sleep gives it -t back,
and nothing but the manager and logind, each from the owner of its name, may say so. Needs root
and FUSE; skips without them, fails instead under CI=true.

The simulated device does not really sleep: the clocks run on, and what is checked is what the
daemon does with the manager's and logind's word. Times come from devsim's event log.
"""

import re
import signal

import pytest

from conftest import vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]
FEED = 'keepalive bytes=1 data="w"'
REGISTERED = "[DEBUG]\tvorn-mgr\tsystemState: Registered all dbus events to the event loop"
NOK = "[ERROR]\tvorn-mgr\twatchdogMgr: Invalid broker ping status, starving watchdog and stopping check timer..."


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def pattern(level, logger, text_regex):
    return re.compile(re.escape(f"[{level}]\tvorn-mgr\t{logger}: ") + text_regex)


def settimeout(seconds):
    return re.escape(f"ioctl SETTIMEOUT value={seconds} result=ok readback={seconds}")


def asleep_line(unit, seconds):
    return line("NOTE", "watchdogMgr",
                f"The device goes to sleep ({unit}): watchdog timeout={seconds}s (asked {seconds}s) until it wakes up")


def woken_pattern(how, seconds):
    return pattern("NOTE", "watchdogMgr", rf"The device woke up after (\d+)\.(\d{{3}}) s asleep "
                                          rf"\({re.escape(how)}\): watchdog timeout={seconds}s again")


def feeds_since(sim, index):
    return [e for e in sim.devsim.events()[index:] if e.text == FEED]


def wait_feeds_since(sim, index, count):
    """Waits until count keep-alives have come after event index."""
    before = sum(1 for e in sim.devsim.events()[:index] if e.text == FEED)
    sim.devsim.wait_count(re.escape(FEED), before + count)


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def start_fed(sim, *options):
    """-w -m with 500 ms checks and a 3 s watchdog, subscribed and fed once."""
    run = sim.start("-w", "-m", "-i", "500", "-t", "3000", *options, *LOG)
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    sim.devsim.wait_count(re.escape(FEED), 1)
    return run


def fall_asleep(sim, run, unit, seconds):
    """Queues the sleep job; returns the index and event of the sleep's SETTIMEOUT."""
    sim.manager.start_unit(unit)
    index, event = sim.devsim.wait_event(settimeout(seconds))
    run.wait_for_line(asleep_line(unit, seconds))
    return index, event


class Logind:
    """A logind stand-in for the length of a test, released also when it fails."""

    def __init__(self, sim):
        try:
            self.stand_in = vorn_world.LogindStandIn(sim.bus)
        except ImportError as exc:
            pytest.skip(f"python3-dbus missing ({exc}); run under /usr/bin/python3")

    def __enter__(self):
        return self.stand_in

    def __exit__(self, *exc):
        self.stand_in.stop()


SLEEPS = [
    # id, sleep target, what ends the sleep: a JobRemoved with its result, or logind's word
    ("suspend-done", "suspend.target", "done"),
    ("hibernate-failed", "hibernate.target", "failed"),
    ("hybrid-sleep-canceled", "hybrid-sleep.target", "canceled"),
    ("suspend-then-hibernate-logind", "suspend-then-hibernate.target", "logind"),
]


@pytest.mark.parametrize("unit,end", [c[1:] for c in SLEEPS], ids=[c[0] for c in SLEEPS])
def test_a_sleep_runs_with_the_sleep_timeout_until_its_end_and_forged_ends_change_nothing(world, unit, end):
    sim = world()
    run = start_fed(sim, "--sleep-timeout=20000")
    with Logind(sim) as logind:
        # Known to the daemon only once it has asked the bus who owns logind's name.
        run.wait_for_line(line("DEBUG", "initSys", f"logind's name is owned by {logind.unique_name}"))
        asleep, at = fall_asleep(sim, run, unit, 20)
        # Fed once at the sleep, and the rounds go on as before while it lasts.
        wait_feeds_since(sim, asleep, 3)

        # Another peer says the sleep is over, straight to the daemon and broadcast: the bus keeps
        # the broadcasts from the daemon (its match names the sender), the daemon drops those sent
        # straight to it for their sender; the sleep's timeout stays.
        daemon = sim.manager.unique_name_of(run.pid)
        for destination in (daemon, None):
            vorn_world.forge_signals(sim.bus, ["JobRemoved", "PrepareForSleep"], destination=destination, count=5)
        for member, required in (("JobRemoved", r"org\.freedesktop\.systemd1 \(:[0-9.]+\)"),
                                 ("PrepareForSleep", r"org\.freedesktop\.login1 \(:[0-9.]+\)")):
            run.wait_for_line(pattern("DEBUG", "initSys", rf"Dropped dbus signal={member} from :[0-9.]+: only "
                                                          rf"{required} may send it; \d+ dropped"), count=5)
        # logind's word as the sleep begins is no end of it.
        logind.prepare_for_sleep(True)
        run.wait_for_line(pattern("DEBUG", "evtloop", r"dbus signal callback called without a registration: "
                                                      r"name=PrepareForSleep, item=true"))
        assert not any(re.fullmatch(settimeout(3), e.text) for e in sim.devsim.events()[asleep:])
        assert not any("woke up" in x for x in run.lines)

        if end == "logind":
            logind.prepare_for_sleep(False)
            how = "logind's PrepareForSleep(false)"
        else:
            sim.manager.finish_job(unit, end)
            how = "its job removed"
        woken, woken_at = sim.devsim.wait_event(settimeout(3), start=asleep)
        wait_feeds_since(sim, woken, 1)
        said = woken_pattern(how, 3).fullmatch(run.wait_for_line(woken_pattern(how, 3)))
        if end == "logind":
            sim.manager.finish_job(unit, "done")
        # Nothing needs the sleep target any more: the manager stops it, which is no sleep.
        sim.manager.stop_unit(unit)
        run.wait_for_line(line("DEBUG", "systemState", f"Job for {unit} is a stop job: no sleep"))
        sim.manager.finish_job(unit)
    # The time asleep is the daemon's CLOCK_BOOTTIME from the job to the wake-up: here, where the
    # clocks run on, that of the two SETTIMEOUTs it made, up to devsim's handling of each.
    slept = int(said.group(1)) + int(said.group(2)) / 1000
    assert abs(slept - (woken_at.ts - at.ts)) < 0.5, (slept, at.ts, woken_at.ts)
    assert not any(re.fullmatch(settimeout(20), e.text) for e in sim.devsim.events()[woken:])
    assert sim.devsim.status()["wd-timeout"] == "3"
    assert not any(e.text.startswith("reset") for e in sim.devsim.events())
    assert stop(run) == 0


def test_without_a_sleep_timeout_a_sleep_job_changes_nothing(world):
    # The default (0): the device sleeps with -t, as before the option; a sleep longer than -t
    # ends in a reset of the device.
    sim = world()
    for options in ([], ["--sleep-timeout=0"]):
        run = start_fed(sim, *options)
        before = len(sim.devsim.events())
        sim.manager.start_unit("suspend.target")
        run.wait_for_line(pattern("DEBUG", "evtloop", r"dbus signal callback called without a registration: "
                                                      r"name=JobNew, item=suspend\.target"))
        sim.manager.finish_job("suspend.target")
        wait_feeds_since(sim, before, 2)
        assert not any("SETTIMEOUT" in e.text for e in sim.devsim.events()[before:])
        assert not any("sleep" in x or "woke up" in x or "logind" in x for x in run.lines)
        assert stop(run) == 0


def test_a_shutdown_marked_during_the_sleep_keeps_its_deadline_at_the_wake_up(world):
    sim = world()
    run = start_fed(sim, "--sleep-timeout=20000", "--shutdown-timeout=30000")
    asleep, _ = fall_asleep(sim, run, "suspend.target", 20)
    sim.manager.start_unit("reboot.target")
    deadline, _ = sim.devsim.wait_event(settimeout(30), start=asleep)
    sim.manager.finish_job("suspend.target")
    run.wait_for_line(pattern("NOTE", "watchdogMgr", r"The device woke up after \d+\.\d{3} s asleep "
                                                     r"\(its job removed\): the shutdown's deadline stays"))
    events = sim.devsim.events()[deadline + 1:]
    assert not any("SETTIMEOUT" in e.text or e.text == FEED for e in events), [e.text for e in events]
    assert stop(run) == 0


def test_a_broker_that_fails_during_the_sleep_still_resets_the_device(world):
    # Supervision goes on while the device sleeps: a wrong answer stops the feeding, and the
    # device resets one sleep timeout after the last keep-alive; a wake-up feeds nothing.
    sim = world()
    run = start_fed(sim, "--sleep-timeout=5000")
    asleep, _ = fall_asleep(sim, run, "suspend.target", 5)
    sim.devsim.control("mode plus-one")
    run.wait_for_line(NOK)
    last = feeds_since(sim, asleep)[-1]
    _, reset = sim.devsim.wait_event(r"reset cause=starvation idle_ms=\d+ timeout=5", start=asleep, timeout=30)
    assert 5.0 <= reset.ts - last.ts <= 5.0 + 1.0, (last.ts, reset.ts)
    assert stop(run) == 0


def test_a_sleep_job_queued_before_the_daemon_listened_is_a_sleep_under_way(world):
    # Started (or back on the bus) while a sleep job is queued: the catch-up finds the job, and its
    # JobRemoved, still to come, ends the sleep.
    sim = world()
    sim.manager.start_unit("hibernate.target")
    run = sim.start("-w", "-m", "-i", "500", "-t", "3000", "--sleep-timeout=20000", *LOG)
    asleep, _ = sim.devsim.wait_event(settimeout(20))
    run.wait_for_line(asleep_line("hibernate.target", 20))
    sim.manager.wait_subscribed()
    wait_feeds_since(sim, asleep, 2)
    sim.manager.finish_job("hibernate.target", "done")
    sim.devsim.wait_event(settimeout(3), start=asleep)
    run.wait_for_line(woken_pattern("its job removed", 3))
    assert stop(run) == 0
