"""Supervision first, on the simulated device (scripts/vorn_world.py): whatever the bus, the
manager, the service notification or a late broker do, a device whose broker answers correctly is
fed in time and never reset, and the state marked last is the one the device is really in. Needs
root and FUSE; skips without them, fails instead under CI=true.

Each case of the table runs -w -m (500 ms checks, 3 s timeout) through one disturbance, then
checks the same three things: no reset, no gap between keep-alives longer than the interval plus
300 ms, and the state file's final word. A case that ends with a reboot marked ends the feeding
there: from then on the watchdog is the shutdown's deadline (10 minutes), which the device must
have been given.
"""

import errno
import os
import re
import signal
import socket
import time

import pytest

from conftest import assert_fed_in_time, feeds_between, vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]
INTERVAL_MS = 500
BOTH = ["-w", "-m", "-i", str(INTERVAL_MS), "-t", "3000", *LOG]
LARGEST_GAP_S = (INTERVAL_MS + 300) / 1000

FEED = 'keepalive bytes=1 data="w"'
REGISTERED = "[DEBUG]\tvorn-mgr\tsystemState: Registered all dbus events to the event loop"
QUERY = "[DEBUG]\tvorn-mgr\tinitSys: getting operating state from dbus..."


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def pattern(level, logger, text_regex):
    return re.compile(re.escape(f"[{level}]\tvorn-mgr\t{logger}: ") + text_regex)


UP = line("INFO", "systemState", "Marking system as up")
GOING_DOWN = line("NOTE", "watchdogMgr", "The device is going down: watchdog no longer fed, armed with timeout=600s "
                                         "(asked 600s): a shutdown that hangs ends in a reset")
SHUTDOWN_WORDS = ("reboot", "powerdown")
REBOOT = line("INFO", "systemState", "Marking system for rebooting")
MANAGER_BACK = pattern("INFO", "initSys", r"The manager is on the system bus \(:[0-9.]+\): subscribing again")


def state_writes(events):
    return [m.group(1) for e in events if (m := vorn_world.STATE_WRITE.fullmatch(e.text))]


def wait_written(sim, word, count=1):
    sim.devsim.wait_count(re.escape(f'write system-state-target "{word}"'), count, timeout=30)



# The disturbances. Each gets the world and the run (started, its manager subscribed), and
# returns the words the state file must have received, in order.

def manager_reexecs_with_a_query_in_flight(sim, run):
    # PID 1 re-executing: its bus connection goes, a question in flight is answered by the bus
    # with NoReply, and a new process takes the name. Twice.
    sim.manager.delay_state_queries(10)
    sim.manager.startup_finished()
    run.wait_for_line(QUERY, count=2)
    # In flight only once the manager has it: killed before, the bus answers ServiceUnknown.
    deadline = time.monotonic() + 15
    while sim.manager.calls("Get") < 2:
        assert time.monotonic() < deadline, "the state question never reached the manager"
        time.sleep(0.01)
    for comeback in (1, 2):
        sim.restart_manager()
        run.wait_for_line(MANAGER_BACK, count=comeback, timeout=15)
        sim.manager.wait_subscribed()
    run.wait_for_line(pattern("ERROR", "initSys", r"Failed querying the system state: .* "
                                                  r"\(org\.freedesktop\.DBus\.Error\.NoReply\); asking again in \d+ ms"))
    wait_written(sim, "up")
    return reboot_marked(sim)


def up_then_bus_lost(sim):
    """Start-up over and marked, then the bus goes away with the manager on it."""
    sim.manager.startup_finished()
    wait_written(sim, "up")
    sim.kill_bus()


def reboot_marked(sim):
    sim.manager.start_unit("reboot.target")
    wait_written(sim, "reboot")
    return ["up", "reboot"]


def bus_restarts_and_the_manager_comes_3_s_later(sim, run):
    up_then_bus_lost(sim)
    sim.restart_bus(with_manager=False)
    run.wait_for_line(line("INFO", "initSys", "Reconnected to the system bus"), timeout=15)
    # Asked while nobody owns the name: the answer is the manager's absence, not a failure.
    run.wait_for_line(pattern("ERROR", "initSys", r"Subscribing to the manager's signals failed: .* "
                                                  r"\(org\.freedesktop\.DBus\.Error\.ServiceUnknown\); asking again "
                                                  r"when the manager is back on the bus"))
    time.sleep(3.0)  # the manager's absence is the disturbance itself
    sim.start_manager()
    run.wait_for_line(MANAGER_BACK, timeout=15)
    sim.manager.wait_subscribed()
    return reboot_marked(sim)


def reboot_queued_while_the_bus_is_away(sim, run):
    up_then_bus_lost(sim)
    # Back only between two attempts (4 s apart by then), with the reboot already queued: its
    # JobNew went to nobody, the daemon learns of it from the manager's jobs.
    run.wait_for_line(pattern("WARN", "initSys", r"Reconnecting to the system bus failed: .*, next attempt in 4000 ms"),
                      timeout=15)
    sim.restart_bus()
    sim.manager.start_unit("reboot.target")
    assert sim.manager.jobs() == ["reboot.target"]
    assert sim.manager.subscribers() == 0
    run.wait_for_line(line("INFO", "initSys", "Reconnected to the system bus"), timeout=15)
    wait_written(sim, "reboot")
    return ["up", "reboot"]


def state_answer_comes_after_a_reboot_job(sim, run):
    # StartupFinished, then a reboot queued at once; the answer to the question StartupFinished
    # asked comes a second later. Ten times in a row.
    writes = []
    for attempt in range(10):
        if attempt > 0:
            run = restart_daemon(sim, run)
        sim.manager.delay_state_queries(1.0)
        sim.manager.startup_finished()
        sim.manager.start_unit("reboot.target")
        wait_written(sim, "reboot", count=attempt + 1)
        # "running" when the question came before the job, "stopping" after it: neither marks up.
        run.wait_for_line(pattern("DEBUG", "systemState", r"system state: (running|stopping), not marked: the device "
                                                          r"is going down"), timeout=15)
        writes.append("reboot")
        assert state_writes(sim.devsim.events()) == writes, f"attempt {attempt + 1}"
    return writes


def restart_daemon(sim, run):
    """A new daemon against a manager that starts anew (no jobs, starting); the one before was
    fed in time while it ran."""
    sim.devsim.wait_count(re.escape(FEED), len(feeds_between(sim, 0, time.monotonic())) + 2)
    assert_fed_in_time(sim, run.started, time.monotonic(), LARGEST_GAP_S)
    assert stop(run) == 0
    sim.restart_manager(initial_state="starting")
    run = sim.start(*run.args)
    run.started = time.monotonic()
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    return run


def state_answer_of_the_wrong_type(sim, run):
    sim.manager.answer_state_with("u")
    sim.manager.startup_finished()
    run.wait_for_line(line("ERROR", "initSys", "Failed querying the system state: an answer of type 'u' instead of "
                                               "'s'; asking again in 1000 ms"))
    sim.manager.answer_state_with("s")
    run.wait_for_line(UP, timeout=15)
    wait_written(sim, "up")
    return ["up"]


def state_answer_later_than_25_s(sim, run):
    # sd-bus gives up on a call after 25 s; the question is asked again, and then answered.
    sim.manager.delay_state_queries(27)
    sim.manager.startup_finished()
    run.wait_for_line(pattern("ERROR", "initSys", r"Failed querying the system state: .* "
                                                  r"\(org\.freedesktop\.DBus\.Error\.NoReply\); asking again in 1000 ms"),
                      timeout=40)
    sim.manager.delay_state_queries(0)
    run.wait_for_line(UP, timeout=15)
    wait_written(sim, "up")
    return ["up"]


# What one wake-up of the daemon may be late on a busy machine (the suite's allowance).
LATE_S = 0.3


def state_file_refuses(error, word):
    """The attribute refuses the store (EACCES at the open, ENOSPC or EIO at the write) for 2.5 s
    from the marking on: no further signal comes, the daemon's own retries (1 s, then 2 s later)
    write the word. A reboot's deadline starts at the marking, not at the write."""
    refused = re.compile(rf'(open system-state-target w[a-z ]*|write system-state-target "{word}") result={error}')

    def disturb(sim, run):
        written = []
        if word != "up":
            sim.manager.startup_finished()
            wait_written(sim, "up")
            written.append("up")
        sim.devsim.control(f"state-target-fail {error} 2500")
        if word == "up":
            sim.manager.startup_finished()
        else:
            sim.manager.start_unit("reboot.target")
        wait_written(sim, word)
        run.wait_for_line(pattern("INFO", "systemState", rf"Marked the system as {word} after 2 failed attempt\(s\)"))
        events = sim.devsim.events()
        attempts = [e.ts for e in events if refused.fullmatch(e.text)]
        stored = [e.ts for e in events if e.text == f'write system-state-target "{word}"'][-1]
        assert len(attempts) == 2, attempts
        # Each attempt a second, then two, after the one before: never earlier (the devsim reading
        # of the earlier one precedes the daemon's timer start; 1 ms of the timer's rounding), at
        # most one wake-up late each.
        for (before, after), delay in zip(zip(attempts, [*attempts[1:], stored]), (1.0, 2.0)):
            assert after - before >= delay - 0.001, (before, after, delay)
        assert stored - attempts[0] < 3.0 + 2 * LATE_S, (attempts, stored)
        errors = [x for x in run.lines if x.startswith(line("ERROR", "systemState", f"Could not mark the system as {word}: "))]
        assert len(errors) == 1 and errors[0].endswith(os.strerror(getattr(errno, error))), errors
        if word != "up":
            programmed, event = sim.devsim.wait_event(re.escape("ioctl SETTIMEOUT value=600 result=ok readback=600"))
            assert attempts[0] <= event.ts < attempts[0] + LATE_S, (attempts[0], event.ts)
        return [*written, word]

    return disturb


def forged_signals_change_nothing(sim, run):
    """A peer without privileges forges the manager's signals and the bus's NameOwnerChanged,
    straight to the daemon and broadcast. Start-up is over ("running") without StartupFinished:
    anything taken for real would mark "up". Then a real reboot, from the real manager."""
    sim.manager.set_system_state("running")
    daemon = sim.manager.unique_name_of(run.pid)
    assert daemon is not None
    subscribes, queries = sim.manager.calls("Subscribe"), sim.manager.calls("ListJobs")
    forged = list(vorn_world.FORGED)
    for new_owner in (":1.9998", ""):
        direct = vorn_world.forge_signals(sim.bus, forged, destination=daemon, count=50, new_owner=new_owner)
        vorn_world.forge_signals(sim.bus, forged, count=50, new_owner=new_owner)
        assert direct["uid"] == vorn_world.UNPRIVILEGED_UID
    # Sent straight to it, every one reached the daemon, and was dropped for its sender.
    for member, required in (("NameOwnerChanged", r"org\.freedesktop\.DBus \(org\.freedesktop\.DBus\)"),
                             ("StartupFinished", r"org\.freedesktop\.systemd1 \(:[0-9.]+\)"),
                             ("JobNew", r"org\.freedesktop\.systemd1 \(:[0-9.]+\)")):
        run.wait_for_line(pattern("DEBUG", "initSys", rf"Dropped dbus signal={member} from :[0-9.]+: only {required} "
                                                      r"may send it; \d+ dropped"), count=100)
    run.wait_for_line(pattern("DEBUG", "initSys", r"Dropped dbus signal=\w+ from :[0-9.]+: .*; 300 dropped"))
    assert sim.manager.calls("Subscribe") == subscribes
    assert sim.manager.calls("ListJobs") == queries
    assert state_writes(sim.devsim.events()) == []
    assert not any("The manager" in x and "system bus" in x for x in run.lines), "a forged owner change was taken"
    return reboot_marked(sim)[1:]


def shutdown_target(unit, word):
    def disturb(sim, run):
        sim.manager.start_unit(unit)
        wait_written(sim, word)
        return [word]

    return disturb


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


CASES = [
    # name, options besides BOTH, the disturbance while the daemon runs
    ("manager-reexec-with-query-in-flight", [], manager_reexecs_with_a_query_in_flight),
    ("bus-restart-manager-3s-later", [], bus_restarts_and_the_manager_comes_3_s_later),
    ("reboot-queued-while-bus-away", [], reboot_queued_while_the_bus_is_away),
    # Ten daemons one after another, each stopped after its reboot was marked: without a deadline
    # each stop disarms, and the device is not reset between them.
    ("late-state-answer-after-reboot-10x", ["--shutdown-timeout=0"], state_answer_comes_after_a_reboot_job),
    ("state-answer-wrong-type", [], state_answer_of_the_wrong_type),
    ("state-answer-after-25s", [], state_answer_later_than_25_s),
    # The attribute refuses the store for a while: the word is written when it takes it.
    *[(f"state-file-{error.lower()}-at-{word}", [], state_file_refuses(error, word))
      for error in ("ENOSPC", "EACCES", "EIO") for word in ("up", "reboot")],
    ("forged-signals-from-unprivileged-peer", [], forged_signals_change_nothing),
    # A reboot into a loaded kernel, and a halt (whose watchdog may not stop: reset at the deadline).
    ("kexec-target-marks-reboot", [], shutdown_target("kexec.target", "reboot")),
    ("halt-target-marks-powerdown", [], shutdown_target("halt.target", "powerdown")),
]


@pytest.mark.parametrize("options,disturb", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_marking_disturbance_never_costs_a_feed(world, options, disturb):
    sim = world()
    sim.manager.set_system_state("starting")
    run = sim.start(*BOTH, *options)
    run.started = time.monotonic()
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    # The disturbance meets a device under supervision.
    sim.devsim.wait_count(re.escape(FEED), 2)

    written = disturb(sim, run)
    run = sim.runs[-1]
    if written[-1] in SHUTDOWN_WORDS and not options:
        # Fed in time up to the marking, then given the shutdown's deadline and fed no more.
        marked = [e for e in sim.devsim.events() if vorn_world.STATE_WRITE.fullmatch(e.text)][-1]
        run.wait_for_line(GOING_DOWN)
        assert_fed_in_time(sim, run.started, marked.ts, LARGEST_GAP_S)
        programmed, _ = sim.devsim.wait_event(re.escape("ioctl SETTIMEOUT value=600 result=ok readback=600"))
        assert not feeds_between(sim, sim.devsim.events()[programmed].ts, time.monotonic())
    else:
        # The supervision goes on after it.
        sim.devsim.wait_count(re.escape(FEED), len(feeds_between(sim, 0, time.monotonic())) + 4)
        assert_fed_in_time(sim, run.started, time.monotonic(), LARGEST_GAP_S)
    assert run.alive(), run.lines[-20:]
    assert state_writes(sim.devsim.events()) == written
    assert sim.devsim.state_target() == written[-1].encode()
    assert stop(run) == 0



def test_bus_missing_at_start_is_connected_later_and_supervision_starts_at_once(world):
    sim = world()
    sim.kill_bus()
    run = sim.start(*BOTH)
    started = time.monotonic()
    run.wait_for_line(pattern("NOTE", "initSys", r"Failed to open sd bus: .*: the system bus is not there yet, "
                                                 r"connecting when it appears, every 1000 ms"))
    # Fed while the bus is away.
    sim.devsim.wait_count(re.escape(FEED), 1)
    time.sleep(1.5)  # the bus's absence is the disturbance itself
    sim.restart_bus()
    run.wait_for_line(line("INFO", "initSys", "Connected to the system bus"), timeout=15)
    sim.manager.wait_subscribed()
    # The manager had finished starting meanwhile: "up" from the catch-up.
    wait_written(sim, "up")
    sim.manager.start_unit("reboot.target")
    wait_written(sim, "reboot")
    ended = time.monotonic()
    assert_fed_in_time(sim, started, ended, LARGEST_GAP_S)
    summary = vorn_world.summarize(sim.devsim.events())
    assert summary["first_after_arm_s"] < LARGEST_GAP_S, summary
    assert state_writes(sim.devsim.events()) == ["up", "reboot"]
    assert stop(run) == 0


def test_notification_receiver_that_never_reads_stops_nothing(world):
    sim = world()
    path = os.path.join(sim.workdir, "notify")
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        receiver.bind(path)
        # Full from the start, whatever queue length the machine gives a datagram socket.
        vorn_world.fill_datagram_queue(path)
        run = sim.start(*BOTH, env=sim.env(NOTIFY_SOCKET=path))
        started = time.monotonic()
        run.wait_for_line(REGISTERED)
        sim.manager.wait_subscribed()
        sim.manager.startup_finished()
        # Every status line finds the receiver's queue full; said once.
        run.wait_for_line(line("WARN", "system", "Notification to the service manager dropped: its queue is full"),
                          timeout=30)
        kicks = len(feeds_between(sim, started, time.monotonic()))
        sim.devsim.wait_count(re.escape(FEED), kicks + 6)
        wait_written(sim, "up")
        ended = time.monotonic()
        assert_fed_in_time(sim, started, ended, LARGEST_GAP_S)
        # SIGTERM is served at once, STOPPING=1 dropped like the rest.
        run.send(signal.SIGTERM)
        assert run.wait(timeout=5) == 0
        assert run.lines.count(line("WARN", "system", "Notification to the service manager dropped: its queue is "
                                                      "full")) == 1
    finally:
        receiver.close()


def test_broker_appearing_2_s_after_start_is_waited_for_unarmed(world):
    sim = world(devsim_args=["--no-broker"])
    run = sim.start(*BOTH)
    run.wait_for_line(line("WARN", "system", "Broker file /sys/kernel/broker/ping-request not present yet: waiting up "
                                             "to 30 s before arming the watchdog"))
    time.sleep(2.0)  # the broker's late load is the disturbance itself
    assert not any(e.text.startswith("open watchdog") for e in sim.devsim.events()), "armed before the broker"
    sim.devsim.control("broker present")
    shown, _ = sim.devsim.wait_event(r'control "broker present"')
    run.wait_for_line(pattern("INFO", "system", r"Broker present after \d+ ms"))
    armed, _ = sim.devsim.wait_event(r"open watchdog rw", start=shown)
    started = time.monotonic()
    run.wait_for_line(REGISTERED)
    sim.manager.wait_subscribed()
    sim.manager.startup_finished()
    wait_written(sim, "up")
    sim.devsim.wait_count(re.escape(FEED), 6)
    assert_fed_in_time(sim, started, time.monotonic(), LARGEST_GAP_S)
    summary = vorn_world.summarize(sim.devsim.events())
    assert summary["first_after_arm_s"] < LARGEST_GAP_S, summary
    assert stop(run) == 0


def test_broker_never_appearing_ends_with_1_and_the_device_never_opened(world):
    sim = world(devsim_args=["--no-broker"])
    started = time.monotonic()
    run = sim.start(*BOTH)
    assert run.wait(timeout=45) == 1
    assert time.monotonic() - started >= 30.0
    assert line("CRIT", "system", "Broker file /sys/kernel/broker/ping-request did not appear within 30 s: watchdog "
                                  "not armed") in run.lines
    assert not any(e.text.startswith(("open watchdog", "arm ")) for e in sim.devsim.events())
