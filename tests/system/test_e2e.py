"""The built vorn-mgr on the simulated device: devsim's watchdog and broker files at the daemon's
own paths, the manager stand-in on a private system bus at the standard socket, /dev/log captured,
all in a private mount namespace (scripts/vorn_world.py). Needs root and FUSE; skips without them,
fails instead under CI=true.

Times come from devsim's event log (CLOCK_MONOTONIC, the clock of time.monotonic()); every wait
polls for an event or a line with a generous deadline.
"""

import os
import re
import signal
import time

import pytest

from conftest import vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]  # syslog stays on: it goes to the captured /dev/log

FEED = 'keepalive bytes=1 data="w"'
MAGIC = 'keepalive bytes=1 data="V" expect-close'
PING = re.compile(r'write ping-request "(\d+)"')
REGISTERED = "[DEBUG]\tvorn-mgr\tsystemState: Registered all dbus events to the event loop"
STATE_TARGET = "/sys/kernel/broker/system-state-target"

# Generous bounds around the daemon's fixed response delay (100 ms) and its check interval.
FEED_AFTER_CHECK_S = (0.09, 0.6)
CHECK_INTERVAL_S = 1.0
CHECK_LATE_S = 0.6


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def texts(events):
    return [e.text for e in events]


def checks(events):
    return [e for e in events if PING.fullmatch(e.text)]


def feeds(events):
    return [e for e in events if e.text == FEED]


def state_writes(events):
    return [m.group(1) for e in events if (m := vorn_world.STATE_WRITE.fullmatch(e.text))]


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def watchdog_texts(events):
    """The watchdog's own events: releases of other files reach devsim asynchronously and may
    fall in between."""
    return [e.text for e in events
            if e.text.startswith(("open watchdog", "keepalive", "release watchdog", "magic-close", "reset"))]


def assert_released_with_one_magic_close(sim):
    """The orderly end: exactly one "V", then the release, which disarms."""
    sim.devsim.wait_event(r"magic-close")
    events = watchdog_texts(sim.devsim.events())
    assert [t for t in events if 'data="V"' in t] == [MAGIC]
    assert events[-3:] == [MAGIC, "release watchdog", "magic-close"]


# Watchdog supervision --------------------------------------------------------------------------

def test_watchdog_programmed_then_fed_once_per_check_and_disarmed_on_sigterm(world):
    sim = world()
    run = sim.start("-w", "-i", "1000", "-t", "3000", *LOG)

    run.wait_for_line(line("INFO", "watchdogMgr", "SystemWatchdog initialized with timeout=3s"))
    events = sim.devsim.wait_count(re.escape(FEED), 20, timeout=60)
    # Only what happened up to the 20th keep-alive: the 21st check may already be under way.
    events = events[:[i for i, e in enumerate(events) if e.text == FEED][19] + 1]

    # The broker's files are opened first: the device is armed only for a broker that is there.
    # The device is asked whether it is a watchdog before anything else; the 3000 ms timeout is
    # programmed as 3 s and read back before the first check; then the reason of the last reset
    # is asked for.
    programmed = texts(events)
    first_check = next(i for i, text in enumerate(programmed) if PING.fullmatch(text))
    before = programmed[:first_check]
    assert before.index("open ping-request w trunc") < before.index("open watchdog rw"), before
    assert before.index("open ping-response r") < before.index("open watchdog rw"), before
    assert before[before.index("open watchdog rw"):] == [
        "open watchdog rw",
        "arm timeout=60",
        "ioctl GETSUPPORT",
        "ioctl GETTIMEOUT value=60",
        "ioctl SETTIMEOUT value=3 result=ok readback=3",
        "ioctl GETTIMEOUT value=3",
        "ioctl GETBOOTSTATUS value=0",
    ]

    pings, kicks = checks(events), feeds(events)
    assert len(pings) == 20 and len(kicks) == 20
    # Each check against its own due time: one interval after the device was armed, then one
    # interval after the one before was due. Never early; late by what a busy machine adds to one
    # wake-up, which does not add up from check to check.
    armed = next(e.ts for e in events if e.text.startswith("arm "))
    for i, (ping, kick) in enumerate(zip(pings, kicks)):
        due = armed + (i + 1) * CHECK_INTERVAL_S
        assert ping.ts >= due, f"check {i} came {due - ping.ts:.3f}s early"
        assert ping.ts - due <= CHECK_LATE_S, f"check {i} came {ping.ts - due:.3f}s late"
        delay = kick.ts - ping.ts
        assert FEED_AFTER_CHECK_S[0] <= delay <= FEED_AFTER_CHECK_S[1], f"check {i}: fed {delay:.3f}s after"
        if i + 1 < len(pings):
            assert kick.ts < pings[i + 1].ts, f"check {i} fed after the next check"
    assert not any(t.startswith("reset") for t in texts(sim.devsim.events()))
    assert run.alive()

    assert stop(run) == 0
    assert_released_with_one_magic_close(sim)
    assert not any(t.startswith("reset") for t in texts(sim.devsim.events()))


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(fields[5]) for row in f if len(fields := row.split()) >= 6}


# libsystemd and what it pulls in cost more private memory than the rest of the daemon: it is
# opened only when the bus (or the journal) is used.
@pytest.mark.parametrize("options, uses_bus", [(("-w",), False), (("-w", "-m"), True)])
def test_libsystemd_is_mapped_only_when_the_bus_is_used(world, options, uses_bus):
    sim = world()
    run = sim.start(*options, "-i", "500", "-t", "3000", *LOG)
    sim.devsim.wait_count(re.escape(FEED), 2)
    if uses_bus:
        run.wait_for_line(REGISTERED)
    libraries = mapped_libraries(run.pid)
    assert any(name.startswith("libsystemd.so") for name in libraries) == uses_bus, libraries
    if not uses_bus and not vorn_world.sanitized(sim.vorn_mgr):
        # The C library and its loader alone (libevent's core too in a build that does not link
        # it in): the C++ runtime is linked in, and so is the unwinder of the fault report, which
        # glibc's backtrace() would load as libgcc_s for the whole run.
        shared = {name for name in libraries if ".so" in name}
        others = {name for name in shared if not name.startswith(("libc.so", "ld-linux", "libevent_core"))}
        assert not others, shared
    assert stop(run) == 0


def test_wrong_broker_answer_stops_feeding_and_the_device_resets_after_the_timeout(world):
    sim = world()
    run = sim.start("-w", "-i", "500", "-t", "2000", *LOG)
    sim.devsim.wait_count(re.escape(FEED), 2)

    sim.devsim.control("mode plus-one")
    switched, _ = sim.devsim.wait_event(r'control "mode plus-one"')
    reset_at, reset = sim.devsim.wait_event(r"reset cause=starvation idle_ms=\d+ timeout=2", start=switched)
    run.wait_for_line(line("ERROR", "watchdogMgr",
                           "Invalid broker ping status, starving watchdog and stopping check timer..."))

    events = sim.devsim.events()
    # The first check after the switch gets value+1; it is the last check: the timer stopped.
    later = checks(events[switched:])
    assert len(later) == 1, texts(events[switched:])
    wrong = later[0]
    value = int(PING.fullmatch(wrong.text).group(1))
    assert f'answer "{value + 1}"' in texts(events[switched:reset_at])
    # Beside it, at level 2 (stored by the journal at once): the ping, the answer and the time
    # left, which can only be what remains of the 2 s after the last feed.
    crit = re.compile(re.escape(line("CRIT", "watchdogMgr", f'Broker answered "{value + 1}" to ping {value}: '
                                     "feeding stopped, the watchdog resets the device in about ")) + r"(\d+) ms")
    left = [int(m.group(1)) for x in run.lines if (m := crit.fullmatch(x))]
    assert len(left) == 1 and 0 < left[0] <= 2000, run.lines[-10:]
    assert not [e for e in feeds(events) if e.ts > wrong.ts]
    last_feed = feeds(events)[-1]
    # devsim's own countdown, checked to the millisecond by a thread that a busy machine delays.
    assert 2.0 <= reset.ts - last_feed.ts <= 3.0
    # By the reset, three intervals have passed without another check.
    assert reset.ts - wrong.ts >= 3 * 0.5

    # The daemon itself keeps running and still ends in order (its "V" no longer counts).
    assert run.alive()
    assert stop(run) == 0
    sim.devsim.wait_event(re.escape(MAGIC + " ignored"), start=reset_at)
    assert not any(t.startswith("reset") for t in texts(sim.devsim.events()[reset_at + 1:]))


def test_garbage_broker_answer_ends_the_run_with_255_and_the_watchdog_resets(world):
    sim = world()
    run = sim.start("-w", "-i", "500", "-t", "2000", *LOG)
    sim.devsim.wait_count(re.escape(FEED), 2)

    sim.devsim.control("mode garbage")
    assert run.wait(timeout=15) == 255
    sim.devsim.wait_event(r"reset cause=release")
    events = watchdog_texts(sim.devsim.events())
    assert events[-2:] == ["release watchdog", "reset cause=release"]
    assert not any('data="V"' in t for t in events)
    assert any(re.fullmatch(r"\[CRIT\]\tvorn-mgr\tsystem: .*\d+abc.*", x) for x in run.lines), run.lines[-10:]


def test_empty_broker_answer_is_a_warning_and_supervision_goes_on(world):
    sim = world()
    run = sim.start("-w", "-i", "500", "-t", "3000", *LOG)
    sim.devsim.wait_count(re.escape(FEED), 2)

    sim.devsim.control("mode empty")
    emptied, _ = sim.devsim.wait_event(r'control "mode empty"')
    run.wait_for_line(line("WARN", "brokerPinger", "Empty broker ping response received"), count=2)
    sim.devsim.control("mode echo-lf")
    restored, _ = sim.devsim.wait_event(r'control "mode echo-lf"', start=emptied)
    events = sim.devsim.wait_count(re.escape(FEED), len(feeds(sim.devsim.events()[:restored])) + 2)

    # Every check while the broker answered nothing went unfed, and checks kept coming.
    window = events[emptied:restored]
    unanswered = checks(window)
    assert len(unanswered) >= 2
    for ping in unanswered:
        following = [e for e in events if e.ts > ping.ts and (e.text == FEED or PING.fullmatch(e.text))]
        assert following and following[0].text != FEED, f"{ping.text} was fed"
    assert 'answer "\\n"' in texts(window)
    assert feeds(events[restored:]), "feeding did not resume"
    assert not any(t.startswith("reset") for t in texts(events))
    assert run.alive()
    assert stop(run) == 0
    assert_released_with_one_magic_close(sim)


def test_daemon_not_parent_keeps_feeding_after_the_parent_left(world):
    sim = world()
    pidfile = os.path.join(sim.workdir, "vorn-mgr.pid")
    run = sim.start("-d", "-p", pidfile, "-w", "-i", "500", "-t", "2000", *LOG)
    assert run.wait() == 0
    parent_left = time.monotonic()
    with open(pidfile) as f:
        pid = int(f.read())
    sim.adopt_daemon(pid)
    assert pid != run.pid
    assert line("DEBUG", "system", "Parent is exiting, cleaning up...") in run.lines

    before = len(feeds(sim.devsim.events()))
    events = sim.devsim.wait_count(re.escape(FEED), before + 4)
    assert len([e for e in feeds(events) if e.ts > parent_left]) >= 4
    # The parent's close neither released nor disarmed the device: the daemon holds it.
    assert not any(t.startswith(("release watchdog", "reset", "magic-close")) or 'data="V"' in t
                   for t in texts(events))
    held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    assert "/dev/watchdog" in held
    assert vorn_world.largest_gap([e.ts for e in feeds(events)]) < 1.0

    os.kill(pid, signal.SIGTERM)
    assert vorn_world.wait_reaped(pid) == 0
    assert_released_with_one_magic_close(sim)
    assert not os.path.exists(pidfile)


# System-state marking --------------------------------------------------------------------------

STARTUP_CASES = [
    # SystemState of the manager, the line that says how start-up went
    ("running", "Marking system as up"),
    ("degraded", "Degraded start-up, marking system as up"),
]


def start_marking(sim, *extra):
    """The daemon with -m, once the manager sends it its signals."""
    run = sim.start("-m", *LOG, *extra)
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    return run


def sync_with(sim, run):
    """A job for a unit nobody registered for: once the daemon has routed its JobNew,
    everything the stand-in sent before has been handled."""
    unit = f"vorn-e2e-sync-{time.monotonic_ns()}.service"
    sim.manager.start_unit(unit)
    run.wait_for_line(line("DEBUG", "evtloop",
                           f"dbus signal callback called without a registration: name=JobNew, item={unit}"))


@pytest.mark.parametrize("state,marking", STARTUP_CASES, ids=[c[0] for c in STARTUP_CASES])
def test_startup_finished_marks_up_once_and_says_how_start_up_went(world, state, marking):
    sim = world(system_state=state)
    run = start_marking(sim)

    sim.manager.startup_finished()
    sim.manager.startup_finished()
    # The state is asked for without waiting: its answer may come after later signals.
    run.wait_for_line(line("INFO", "systemState", marking))
    sim.devsim.wait_event(r'write system-state-target "up"')
    sync_with(sim, run)

    assert state_writes(sim.devsim.events()) == ["up"]
    assert sim.devsim.state_target() == b"up"
    lines = run.lines
    assert lines.count(line("DEBUG", "systemState", f"system state: {state}")) == 1
    assert lines.count(line("INFO", "systemState", marking)) == 1
    other = STARTUP_CASES[1 - STARTUP_CASES.index((state, marking))][1]
    assert line("INFO", "systemState", other) not in lines
    assert stop(run) == 0


SHUTDOWN_CASES = [
    # (start: a job is queued, as by systemctl reboot; load: the unit is only looked at, as by
    # systemctl status) in this order, words written, final content
    ("reboot-then-poweroff", [("start", "reboot.target"), ("start", "poweroff.target")], ["reboot"], b"reboot"),
    ("poweroff-then-reboot", [("start", "poweroff.target"), ("start", "reboot.target")],
     ["powerdown", "reboot"], b"reboot"),
    ("poweroff-twice", [("start", "poweroff.target"), ("start", "poweroff.target")],
     ["powerdown", "powerdown"], b"powerdown"),
    ("status-of-both-targets", [("load", "reboot.target"), ("load", "poweroff.target")], [], b""),
    ("status-then-reboot", [("load", "reboot.target"), ("start", "reboot.target")], ["reboot"], b"reboot"),
]


@pytest.mark.parametrize("steps,written,content", [c[1:] for c in SHUTDOWN_CASES],
                         ids=[c[0] for c in SHUTDOWN_CASES])
def test_shutdown_jobs_write_the_documented_words_and_loaded_targets_nothing(world, steps, written, content):
    sim = world()
    run = start_marking(sim)

    for how, unit in steps:
        if how == "start":
            sim.manager.start_unit(unit)
        else:
            sim.manager.unit_new(unit)
    sync_with(sim, run)

    assert state_writes(sim.devsim.events()) == written
    assert sim.devsim.state_target() == content
    assert stop(run) == 0


def test_missing_state_target_is_skipped_and_a_target_appearing_later_is_written(world):
    sim = world(devsim_args=["--no-state-target"])
    run = start_marking(sim)

    # "up" first: once a shutdown is queued, "up" is never marked.
    sim.manager.startup_finished()
    run.wait_for_line(line("INFO", "systemState", f"File {STATE_TARGET} not present, skipping marking as up"))
    sim.manager.start_unit("poweroff.target")
    sim.manager.start_unit("reboot.target")
    sync_with(sim, run)
    for word in ("powerdown", "reboot"):
        run.wait_for_line(line("INFO", "systemState", f"File {STATE_TARGET} not present, skipping marking as {word}"))
    assert state_writes(sim.devsim.events()) == []
    assert run.alive()

    # Looked up at each marking: the attribute appearing later is written.
    sim.devsim.control("state-target present")
    sim.manager.start_unit("reboot.target")
    sync_with(sim, run)
    assert state_writes(sim.devsim.events()) == ["reboot"]
    assert stop(run) == 0


def test_started_after_start_up_marks_up_at_once(world):
    sim = world()
    # Start-up finished before the daemon ran: nobody was subscribed, no signal went out.
    assert sim.manager.startup_finished() is False
    run = start_marking(sim)

    run.wait_for_line(line("INFO", "systemState", "Marking system as up"))
    sim.devsim.wait_event(r'write system-state-target "up"')
    sim.manager.startup_finished()
    sync_with(sim, run)
    assert state_writes(sim.devsim.events()) == ["up"]
    assert run.lines.count(line("DEBUG", "systemState", "system state: running")) == 1
    assert stop(run) == 0


def watchdog_texts_since(sim, index):
    return watchdog_texts(sim.devsim.events()[index:])


def assert_orderly_close_since(sim, index):
    """Exactly one "V" since the event at index, then the release, which disarms."""
    sim.devsim.wait_event(r"magic-close", start=index)
    events = watchdog_texts_since(sim, index)
    assert [t for t in events if 'data="V"' in t] == [MAGIC], events
    assert events[-3:] == [MAGIC, "release watchdog", "magic-close"], events


STALL_S = 10.0
QUERY_LINE = line("DEBUG", "initSys", "getting operating state from dbus...")


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM], ids=["SIGHUP", "SIGTERM"])
def test_stalled_state_query_keeps_feeding_and_signals_are_no_failure(world, sig):
    sim = world()
    run, _ = start_both_jobs(sim)
    # The question asked at activation is answered: "starting".
    run.wait_for_line(line("DEBUG", "systemState", "system state: starting"))
    sim.devsim.wait_count(re.escape(FEED), 1)

    sim.manager.delay_state_queries(STALL_S)
    asked = time.monotonic()
    assert sim.manager.startup_finished()
    run.wait_for_line(QUERY_LINE, count=2)
    sync_with(sim, run)
    assert state_writes(sim.devsim.events()) == []
    run.send(sig)

    if sig == signal.SIGTERM:
        assert run.wait(timeout=5) == 0
        assert time.monotonic() - asked < STALL_S
        assert state_writes(sim.devsim.events()) == []
        assert_released_with_one_magic_close(sim)
        return

    run.wait_for_line(line("WARN", "system", "Caught signal 1 - Hangup"))
    run.wait_for_line(line("INFO", "systemState", "Marking system as up"), timeout=STALL_S + 15)
    answered = time.monotonic()
    assert answered - asked >= STALL_S - 0.5
    sim.devsim.wait_event(r'write system-state-target "up"')
    assert state_writes(sim.devsim.events()) == ["up"]
    kicks = [e.ts for e in feeds(sim.devsim.events()) if asked <= e.ts <= answered]
    gap = vorn_world.largest_gap(kicks)
    print(f"\nstate query answered after {answered - asked:.1f} s: {len(kicks)} keep-alives meanwhile, "
          f"largest gap {gap:.3f} s")
    assert gap < 2.5, f"largest gap between keep-alives {gap:.3f}s while the query waited"
    assert len(kicks) >= STALL_S / 0.6 * 0.8
    assert not any(t.startswith("reset") for t in texts(sim.devsim.events()))
    assert run.alive()
    assert stop(run) == 0
    assert_released_with_one_magic_close(sim)


SWEEP_OFFSETS_MS = [0, 5, 10, 20, 35, 60]
HANGUP = line("WARN", "system", "Caught signal 1 - Hangup")
OPTIONS = re.compile(r"\[INFO\]\tvorn-mgr\tsystem: vorn-mgr starting with options: .*")


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM], ids=["SIGHUP", "SIGTERM"])
def test_signal_during_start_is_logged_or_ends_in_order(world, sig):
    """A sweep over the first 60 ms of a -w -m start, from the daemon's first line on: its bus
    set-up and activation fall in there."""
    sim = world()
    for offset_ms in SWEEP_OFFSETS_MS:
        before = len(sim.devsim.events())
        run = sim.start("-w", "-m", "-t", "3000", "-i", "500", *LOG)
        run.wait_for_line(OPTIONS)
        time.sleep(offset_ms / 1000.0)
        run.send(sig)
        if sig == signal.SIGHUP:
            run.wait_for_line(HANGUP)
            sim.manager.wait_subscribed()
            sim.devsim.wait_event(re.escape(FEED), start=before)
            assert run.alive(), f"offset {offset_ms} ms: {run.lines[-10:]}"
            run.send(signal.SIGTERM)
        status = run.wait(timeout=10)
        assert status == 0, f"offset {offset_ms} ms: status {status}: {run.lines[-10:]} {run.err}"
        assert_orderly_close_since(sim, before)
        sim.manager.wait_no_subscriber()


def start_both_jobs(sim, *options):
    """-w -m with a 500 ms interval and a 3 s timeout, once the manager sends it its signals;
    returns the run and when it was started."""
    run = sim.start("-w", "-m", "-i", "500", "-t", "3000", *options, *LOG)
    started = time.monotonic()
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    return run, started


def test_lost_bus_is_logged_and_mended_while_feeding_goes_on(world):
    sim = world()
    run, started = start_both_jobs(sim)
    sim.manager.startup_finished()
    run.wait_for_line(line("INFO", "systemState", "Marking system as up"))

    sim.bus.kill()
    run.wait_for_line(line("ERROR", "initSys", "Lost the connection to the system bus, reconnecting in 1000 ms"))
    # Two failed attempts while the bus stays away: the delay doubles.
    run.wait_for_line(re.compile(r"\[WARN\]\tvorn-mgr\tinitSys: Reconnecting to the system bus failed: "
                                 r".*, next attempt in 4000 ms"), timeout=10)
    sim.restart_bus()
    run.wait_for_line(line("INFO", "initSys", "Reconnected to the system bus"), timeout=15)
    sim.manager.wait_subscribed()

    sim.manager.start_unit("reboot.target")
    run.wait_for_line(line("INFO", "systemState", "Marking system for rebooting"))
    _, marked = sim.devsim.wait_event(r'write system-state-target "reboot"')
    failed = [x for x in run.lines if "Reconnecting to the system bus failed" in x]
    assert [x.rsplit(" ", 2)[-2] for x in failed] == ["2000", "4000"], failed
    assert state_writes(sim.devsim.events()) == ["up", "reboot"]

    # Fed in time until the reboot was marked; from there on the watchdog is the shutdown's
    # deadline.
    kicks = [e.ts for e in feeds(sim.devsim.events()) if started <= e.ts <= marked.ts]
    gap = vorn_world.largest_gap(kicks)
    print(f"\nbus away and back over {marked.ts - started:.1f} s: {len(kicks)} keep-alives, largest gap {gap:.3f} s")
    assert gap < 1.5, f"largest gap between keep-alives {gap:.3f}s"
    assert not any(t.startswith("reset") for t in texts(sim.devsim.events()))
    run.wait_for_line(line("NOTE", "watchdogMgr", GOING_DOWN.format(600)))
    assert stop(run) == 0


SYSLOG_MESSAGE = re.compile(r" \[(" + "|".join(vorn_world.LEVEL_NAMES) + r")\] vorn-mgr (\w+): (.*)", re.S)


def test_syslog_lines_at_dev_log_carry_identity_facility_and_form(world):
    sim = world()
    run = sim.start("-w", "-m", "-i", "500", "-t", "3000", "--loglevel=7")  # syslog only
    sim.syslog.wait_for(re.escape(" [DEBUG] vorn-mgr systemState: Registered all dbus events to the event loop"))
    sim.manager.wait_subscribed()
    sim.manager.startup_finished()
    up = sim.syslog.wait_for(re.escape(" [INFO] vorn-mgr systemState: Marking system as up"))
    sim.devsim.wait_count(re.escape(FEED), 1)
    assert stop(run) == 0
    assert run.lines == []

    assert (up.ident, up.priority) == ("ZOVERO", 128 + 6)
    records = sim.syslog.records()
    loggers = set()
    for record in records:
        assert record.ident == "ZOVERO", record.raw
        m = SYSLOG_MESSAGE.fullmatch(record.message)
        assert m, record.raw
        assert record.priority == 128 + vorn_world.LEVEL_NAMES.index(m.group(1)), record.raw
        loggers.add(m.group(2))
    assert {"system", "evtloop", "initSys", "systemState", "watchdogMgr", "brokerPinger"} <= loggers
    messages = [r.message for r in records]
    assert " [INFO] vorn-mgr watchdogMgr: SystemWatchdog initialized with timeout=3s" in messages
    assert " [DEBUG] vorn-mgr watchdogMgr: Broker ping status = OK, feeding watchdog..." in messages


# Both jobs for a minute ------------------------------------------------------------------------

SOAK_S = 60.0
FIRST_SAMPLE_S = 5.0


def process_figures(pid, reads=10):
    """VmRSS in kB and the number of descriptors. A ping or a marking holds a file open for a
    moment: the fewest descriptors over a few reads is the count the daemon keeps."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(x.split()[1]) for x in f if x.startswith("VmRSS:"))
    fds = []
    for _ in range(reads):
        fds.append(len(os.listdir(f"/proc/{pid}/fd")))
        time.sleep(0.01)
    return rss, min(fds)


def test_both_jobs_for_a_minute_feed_in_time_and_stay_flat(world):
    sim = world()
    # The power-off markings below are bus traffic, not a shutdown: fed to the end.
    run, started = start_both_jobs(sim, "--shutdown-timeout=0")

    samples = {}
    next_sample = FIRST_SAMPLE_S
    next_signal = 1.0
    sent = 0
    while True:
        now = time.monotonic() - started
        if now >= next_signal:
            # Bus traffic all along: start-up once, shutdown targets and units nobody waits for.
            if sent == 1:
                sim.manager.startup_finished()
            elif sent % 10 == 5:
                sim.manager.start_unit("poweroff.target")
            else:
                sim.manager.start_unit(f"soak-{sent}.service")
            sent += 1
            next_signal += 0.5
        if now >= next_sample:
            samples[next_sample] = process_figures(run.pid)
            if next_sample >= SOAK_S:
                break
            next_sample += 5.0
        assert run.alive(), run.lines[-20:]
        time.sleep(0.02)
    ended = time.monotonic()
    assert stop(run) == 0

    events = sim.devsim.events()
    kicks = [e.ts for e in feeds(events) if started <= e.ts <= ended]
    gap = vorn_world.largest_gap(kicks)
    rss5, fds5 = samples[FIRST_SAMPLE_S]
    rss60, fds60 = samples[SOAK_S]
    print(f"\n{SOAK_S:.0f} s with -w -m, interval 500 ms, timeout 3 s: {len(kicks)} keep-alives, "
          f"largest gap {gap:.3f} s; VmRSS {rss5} kB at 5 s, {rss60} kB at 60 s; "
          f"fds {fds5} at 5 s, {fds60} at 60 s; samples {samples}")

    assert not any(t.startswith("reset") for t in texts(events))
    assert gap < 1.5, f"largest gap between keep-alives {gap:.3f}s (timeout 3 s)"
    assert len(kicks) >= 0.8 * SOAK_S / 0.6
    assert state_writes(events)[0] == "up"
    assert fds60 == fds5, samples
    # AddressSanitizer keeps freed blocks in quarantine: resident memory grows without a leak
    # there (its leak check at exit covers that build).
    if not vorn_world.sanitized(sim.vorn_mgr):
        assert rss60 - rss5 <= 64, samples
    assert_released_with_one_magic_close(sim)


# The shutdown's deadline ------------------------------------------------------------------------

SHUTDOWN_CASES_DEADLINE = [
    # id, jobs queued, extra options, the timeout the watchdog becomes the deadline with (None:
    # fed to the end and disarmed by the stop)
    ("reboot-marked", ["reboot.target"], ["--shutdown-timeout=20000"], 20),
    ("powerdown-marked-default", ["poweroff.target"], [], 600),
    ("administrators-stop", [], ["--shutdown-timeout=20000"], None),
    ("no-deadline-asked-for", ["reboot.target"], ["--shutdown-timeout=0"], None),
]

GOING_DOWN = "The device is going down: watchdog no longer fed, armed with timeout={0}s (asked {0}s): a shutdown " \
             "that hangs ends in a reset"


def start_going_down(sim, options, jobs):
    """-w -m with the options; once fed, the jobs are queued and marked; returns the run and the
    index of the first event after the marking."""
    run = sim.start("-w", "-m", "-i", "500", "-t", "3000", *options, *LOG)
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    sim.devsim.wait_count(re.escape(FEED), 1)
    marked = 0
    for unit in jobs:
        sim.manager.start_unit(unit)
        marked, _ = sim.devsim.wait_event(r'write system-state-target ".*"', start=marked)
    return run, marked


@pytest.mark.parametrize("jobs,options,deadline_s", [c[1:] for c in SHUTDOWN_CASES_DEADLINE],
                         ids=[c[0] for c in SHUTDOWN_CASES_DEADLINE])
def test_a_marked_shutdown_makes_the_watchdog_its_deadline(world, jobs, options, deadline_s):
    # Once a reboot or power-off is under way, the watchdog is no longer fed: programmed with the
    # shutdown's timeout, it resets the device if the shutdown hangs, at any stage (also before
    # systemd stops the daemon). An administrator's stop, with nothing marked, disarms.
    sim = world()
    run, marked = start_going_down(sim, options, jobs)
    if deadline_s is None:
        sim.devsim.wait_count(re.escape(FEED), len(feeds(sim.devsim.events())) + 2)
        stopped = len(sim.devsim.events())
        assert stop(run) == 0
        assert_orderly_close_since(sim, stopped)
        assert not any("going down" in x for x in run.lines)
        return
    run.wait_for_line(line("NOTE", "watchdogMgr", GOING_DOWN.format(deadline_s)))
    programmed, _ = sim.devsim.wait_event(
        re.escape(f"ioctl SETTIMEOUT value={deadline_s} result=ok readback={deadline_s}"), start=marked)
    # No feed and no ping after the deadline began, however long the daemon goes on (three
    # intervals here): nothing of a round happens once the device is going down.
    deadline = time.monotonic() + 3 * 0.5
    while time.monotonic() < deadline:
        assert run.alive()
        time.sleep(0.05)
    events = sim.devsim.events()
    assert not feeds(events[programmed:]), texts(events[programmed:])
    assert not checks(events[programmed:]), "checks went on: " + repr(texts(events[programmed:]))
    stopped = len(sim.devsim.events())
    assert stop(run) == 0
    sim.devsim.wait_event(r"release watchdog", start=stopped)
    assert not any('data="V"' in t for t in watchdog_texts_since(sim, stopped))
    assert line("NOTE", "watchdogMgr", f"Watchdog closed armed with timeout={deadline_s}s: the device is going down") \
        in run.lines
    assert not any("Closing watchdog without magic close" in x for x in run.lines)


def test_shutdown_that_hangs_is_reset_at_its_deadline(world):
    # The shutdown hangs with the daemon still running: the device resets one deadline after the
    # marking, not a moment before.
    sim = world()
    run, _ = start_going_down(sim, ["--shutdown-timeout=2000"], ["reboot.target"])
    programmed, at = sim.devsim.wait_event(re.escape("ioctl SETTIMEOUT value=2 result=ok readback=2"))
    _, reset = sim.devsim.wait_event(r"reset cause=starvation idle_ms=\d+ timeout=2", start=programmed)
    assert 2.0 <= reset.ts - at.ts <= 2.0 + 1.0, f"reset {reset.ts - at.ts:.3f} s after the deadline began"
    assert run.alive()
    assert stop(run) == 0
