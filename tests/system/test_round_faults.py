"""Faults of a supervision round on the simulated device (scripts/vorn_world.py), the broker
answering correctly: an answer that comes a moment late, a read of the answer or a write of the
ping that fails once, keep-alives the driver does not take for a while. None of them may reset the
device or end the run: the round gives no verdict (or no feed), the next one tries again. A fault
that lasts longer than the watchdog's timeout starves it, as a silent broker does. And a watchdog
driver that will not take the timeout runs with its own; one whose timeout cannot be learnt is
disarmed and the start refused. Needs root and FUSE; skips without them, fails instead under
CI=true.

The rounds are judged from devsim's event log, each against what the device showed in it: a
round whose ping reached the broker and whose read found that ping's value must try a feed, one
that found anything else, or failed, must not. Every check against its due time.
"""

import re
import signal
import time

import pytest

from conftest import TIMEOUT_S, vorn_world
from test_service import NotifyReceiver

LOG = ["--enable-stdout", "--loglevel=7"]
INTERVAL_S = 0.5
ARGS = ["-w", "-i", "500", "-t", "3000", *LOG]
# Never early; late by what a busy machine adds to one wake-up, which does not add up.
CHECK_LATE_S = 0.35
# A feed follows its check by the 100 ms the broker has to answer, never sooner.
FEED_AFTER_CHECK_S = (0.1, 0.45)

FEED = 'keepalive bytes=1 data="w"'
PING = re.compile(r'write ping-request "(\d+)"(?: result=(\w+))?')
READ = re.compile(r'read ping-response (?:"(\d*)[^"]*"|result=(\w+))')
KEEPALIVE = re.compile(r'keepalive bytes=1 data="w"(?: result=(\w+))?')
NOK = "[ERROR]\tvorn-mgr\twatchdogMgr: Invalid broker ping status, starving watchdog and stopping check timer..."


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def pattern(level, logger, text_regex):
    return re.compile(re.escape(f"[{level}]\tvorn-mgr\t{logger}: ") + text_regex)


LATE = pattern("WARN", "brokerPinger", r"Broker ping response \d+ answers an earlier ping, not \d+: the broker is "
                                       r"late, no verdict for this ping")
ANSWERED_AGAIN = line("NOTE", "brokerPinger", "Broker ping answered again, rounds without a verdict: 1")


def not_read(error_text):
    return line("WARN", "brokerPinger", "Broker ping response not read, no verdict for this ping: Could not read "
                                        f"from /sys/kernel/broker/ping-response: {error_text}")


def not_sent(error_text):
    return line("WARN", "brokerPinger", "Broker ping not sent, no verdict for this ping: Could not write data to "
                                        f"/sys/kernel/broker/ping-request: {error_text}")


def feed_failed(error_text):
    return line("ERROR", "watchdogMgr", f"Watchdog keep-alive failed, the device was not fed: {error_text}")


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def rounds(events):
    """Each round from its ping to the next one: (ping event, its events). The last round,
    perhaps still under way, is left out."""
    starts = [i for i, e in enumerate(events) if PING.fullmatch(e.text)]
    return [(events[a], events[a + 1:b]) for a, b in zip(starts, starts[1:])]


def judge_rounds(events, interval_s):
    """Checks every complete round against the device's view of it; returns the rounds that
    went without a keep-alive (a fault kept the feed away, or the driver refused it)."""
    armed = next(e.ts for e in events if e.text.startswith("arm "))
    unfed = []
    for k, (ping, inside) in enumerate(rounds(events)):
        due = armed + (k + 1) * interval_s
        assert ping.ts >= due, f"check {k} came {due - ping.ts:.3f}s early"
        assert ping.ts - due <= CHECK_LATE_S, f"check {k} came {ping.ts - due:.3f}s late"
        value, ping_error = PING.fullmatch(ping.text).groups()
        reads = [m for e in inside if (m := READ.fullmatch(e.text))]
        tries = [(e, m) for e in inside if (m := KEEPALIVE.fullmatch(e.text))]
        texts = [e.text for e in inside]
        if ping_error is not None:
            # The broker never got it: nothing to read, nothing to feed.
            assert not reads and not tries, (k, texts)
            unfed.append(k)
            continue
        assert len(reads) == 1, (k, texts)
        shown, read_error = reads[0].groups()
        if read_error is not None or shown != value:
            # Failed, or still the answer to an earlier ping: no verdict, no feed.
            assert not tries, (k, texts)
            unfed.append(k)
            continue
        assert len(tries) == 1, (k, texts)
        attempt, match = tries[0]
        delay = attempt.ts - ping.ts
        assert FEED_AFTER_CHECK_S[0] <= delay <= FEED_AFTER_CHECK_S[1], f"check {k}: fed {delay:.3f}s after"
        if match.group(1) is not None:
            unfed.append(k)
    return unfed


# name, devsim options, fault (a control command, given right after a check), rounds it may cost
# (fewest, most), the lines that tell it (each exactly once, when it cost a round)
FAULTS = [
    # The broker answers in 50 ms, once 5 ms after the read: the read finds the previous echo.
    # A busy machine may read late enough to find the answer: then the round is simply fed.
    ("answer-late-105ms", ["--broker-delay=50"], "late-once 105", (0, 1), [LATE, ANSWERED_AGAIN]),
    ("answer-late-150ms", ["--broker-delay=50"], "late-once 150", (0, 1), [LATE, ANSWERED_AGAIN]),
    ("answer-late-300ms", ["--broker-delay=50"], "late-once 300", (1, 1), [LATE, ANSWERED_AGAIN]),
    ("read-fails-EIO", [], "response-fail EIO 1", (1, 1), [not_read("Input/output error"), ANSWERED_AGAIN]),
    ("read-fails-EAGAIN", [], "response-fail EAGAIN 1", (1, 1),
     [not_read("Resource temporarily unavailable"), ANSWERED_AGAIN]),
    ("ping-write-fails", [], "request-fail EIO 1", (1, 1), [not_sent("Input/output error"), ANSWERED_AGAIN]),
    # Three intervals without a feed still fit into the 3 s timeout.
    ("keepalive-fails-EIO-3x", [], "keepalive-fail EIO 3", (3, 3),
     [feed_failed("Input/output error"), line("NOTE", "watchdogMgr", "Watchdog fed again after 3 failed keep-alives")]),
    ("keepalive-fails-ENODEV-3x", [], "keepalive-fail ENODEV 3", (3, 3),
     [feed_failed("No such device"), line("NOTE", "watchdogMgr", "Watchdog fed again after 3 failed keep-alives")]),
]


@pytest.mark.parametrize("options,fault,cost,lines", [c[1:] for c in FAULTS], ids=[c[0] for c in FAULTS])
def test_round_fault_costs_no_more_than_its_rounds_and_never_a_reset(world, options, fault, cost, lines):
    sim = world(devsim_args=options)
    run = sim.start(*ARGS)
    sim.devsim.wait_count(re.escape(FEED), 2)
    # Right after a check: the fault meets the next round (a read may still meet this one).
    at, _ = sim.devsim.wait_event(PING.pattern, start=len(sim.devsim.events()))
    sim.devsim.control(fault)
    fed = sum(1 for e in sim.devsim.events() if e.text == FEED)
    # Four rounds fed after the fault: it is over.
    events = sim.devsim.wait_count(re.escape(FEED), fed + 4, timeout=30)

    assert not [e.text for e in events if e.text.startswith("reset")]
    unfed = judge_rounds(events, INTERVAL_S)
    print(f"\nrounds without a feed: {unfed} of {len(rounds(events))}")
    assert cost[0] <= len(unfed) <= cost[1], unfed
    # Only around the fault, one after another.
    fault_round = sum(1 for e in events[:at + 1] if PING.fullmatch(e.text)) - 1
    assert all(fault_round <= k <= fault_round + 1 + cost[1] for k in unfed), (fault_round, unfed)
    assert unfed == list(range(unfed[0], unfed[0] + len(unfed))) if unfed else True, unfed
    if unfed:
        for text in lines:
            run.wait_for_line(text)
            found = [x for x in run.lines if (text.fullmatch(x.rstrip("\n")) if isinstance(text, re.Pattern)
                                              else x.rstrip("\n") == text)]
            assert len(found) == 1, found
    assert NOK not in [x.rstrip("\n") for x in run.lines]
    assert run.alive(), run.lines[-20:]
    assert stop(run) == 0
    sim.devsim.wait_event(r"magic-close")


# name, the fault from then on, the line that tells it (once)
STARVING = [
    ("broker-frozen", "mode ignore", LATE),
    ("broker-always-late", "delay 150", LATE),
    ("reads-keep-failing", "response-fail EIO 1000000", not_read("Input/output error")),
    ("pings-keep-failing", "request-fail EIO 1000000", not_sent("Input/output error")),
    ("keepalives-keep-failing", "keepalive-fail ENODEV 1000000", feed_failed("No such device")),
]


@pytest.mark.parametrize("fault,told", [c[1:] for c in STARVING], ids=[c[0] for c in STARVING])
def test_fault_lasting_longer_than_the_timeout_starves_the_watchdog(world, fault, told):
    sim = world(devsim_args=["--broker-delay=50"])
    run = sim.start(*ARGS)
    sim.devsim.wait_count(re.escape(FEED), 2)
    at, _ = sim.devsim.wait_event(PING.pattern, start=len(sim.devsim.events()))
    sim.devsim.control(fault)
    reset_at, reset = sim.devsim.wait_event(r"reset cause=starvation idle_ms=(\d+) timeout=3", start=at)
    idle_ms = int(re.search(r"idle_ms=(\d+)", reset.text).group(1))
    assert idle_ms >= 3000
    # The checks went on all along: no verdict ends them, as a silent broker's empty answer does not.
    events = sim.devsim.wait_count(PING.pattern, sum(1 for e in sim.devsim.events() if PING.fullmatch(e.text)) + 2)
    assert len([e for e in events[at:] if PING.fullmatch(e.text)]) >= 6
    # The round under way when the fault came may still be fed; none after it.
    next_round = next(i for i in range(at + 1, len(events)) if PING.fullmatch(events[i].text))
    assert not [e for e in events[next_round:reset_at] if e.text == FEED]
    run.wait_for_line(told)
    found = [x for x in run.lines if (told.fullmatch(x.rstrip("\n")) if isinstance(told, re.Pattern)
                                      else x.rstrip("\n") == told)]
    assert len(found) == 1, found
    assert NOK not in [x.rstrip("\n") for x in run.lines]
    assert run.alive(), run.lines[-20:]
    sim.devsim.control("keepalive-fail EIO 0\nrequest-fail EIO 0\nresponse-fail EIO 0")
    assert stop(run) == 0


def test_status_never_says_fed_while_keepalives_fail(world):
    notify = NotifyReceiver()
    try:
        sim = world()
        run = sim.start(*ARGS, env=sim.env(NOTIFY_SOCKET=notify.path))
        sim.devsim.wait_count(re.escape(FEED), 2)
        sim.devsim.control("keepalive-fail EIO 3")
        # Told at the start of the round after a failed one.
        notify.wait_for(r"STATUS=watchdog 3 s, keep-alive failing for [0-9] s: Input/output error, broker OK")
        fed = sum(1 for e in sim.devsim.events() if e.text == FEED)
        sim.devsim.wait_count(re.escape(FEED), fed + 2)
        # A status goes out when its text changes: after the failing ones, "fed" again.
        fed_again = re.compile(r"STATUS=watchdog 3 s, fed [0-9] s ago, broker OK")
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            texts = notify.texts()
            first_failing = next(i for i, t in enumerate(texts) if "keep-alive failing" in t)
            after = texts[first_failing:]
            if any(fed_again.fullmatch(t) for t in after):
                break
            assert time.monotonic() < deadline, texts
            time.sleep(0.05)
        # Between the first failed keep-alive and the next good one, no status says fed.
        last_failing = max(i for i, t in enumerate(after) if "keep-alive failing" in t)
        assert not [t for t in after[:last_failing] if " fed " in t], after
        assert not [e.text for e in sim.devsim.events() if e.text.startswith("reset")]
        assert stop(run) == 0
    finally:
        notify.close()


# Drivers that will not take the timeout -----------------------------------------------------

def refused(asked, actual, error_text):
    return line("WARN", "watchdogMgr", f"Watchdog timeout={asked}s refused by the driver, running with its "
                                       f"timeout={actual}s: Failed writing watchdog timeout={asked}s: {error_text}")


# name, devsim options, daemon options, the timeout it runs with, the check interval, its lines
REFUSING = [
    # A driver whose maximum is 4 s: 8 s is refused (EINVAL); the 4 s interval no longer fits.
    ("settimeout-EINVAL-4s-maximum", ["--wd-timeout=4", "--wd-accept=1-4"], ["-t", "8000"], 4, 2.0,
     [refused(8, 4, "Invalid argument"),
      line("WARN", "watchdogMgr", "Watchdog device runs with timeout=4s, too short for the check interval of 4000ms, "
                                  "the 100ms response delay and a margin of 400ms: checking every 2000ms")]),
    # One fixed timeout, longer than asked.
    ("settimeout-EOPNOTSUPP", ["--wd-settimeout=unsupported", "--wd-timeout=5"], ["-t", "3000", "-i", "1000"], 5, 1.0,
     [refused(3, 5, "Operation not supported")]),
]


@pytest.mark.parametrize("options,args,timeout_s,interval_s,lines", [c[1:] for c in REFUSING],
                         ids=[c[0] for c in REFUSING])
def test_driver_refusing_the_timeout_runs_with_its_own(world, options, args, timeout_s, interval_s, lines):
    sim = world(devsim_args=options)
    run = sim.start("-w", *args, *LOG)
    for text in lines:
        run.wait_for_line(text)
    run.wait_for_line(line("INFO", "watchdogMgr", f"SystemWatchdog initialized with timeout={timeout_s}s"))
    events = sim.devsim.wait_count(re.escape(FEED), 4, timeout=30)
    assert not judge_rounds(events, interval_s)
    assert not [e.text for e in sim.devsim.events() if e.text.startswith("reset")]
    assert run.alive(), run.lines[-20:]
    assert stop(run) == 0
    sim.devsim.wait_event(r"magic-close")


def test_driver_without_its_timeout_is_disarmed_and_the_start_refused(world):
    sim = world(devsim_args=["--wd-gettimeout=unsupported"])
    run = sim.start("-w", *LOG)
    assert run.wait() == 1
    run.wait_for_line(line("CRIT", "system", "Watchdog /dev/watchdog refused: its timeout cannot be learnt (Failed "
                                             "reading watchdog interval: Inappropriate ioctl for device); disarmed "
                                             "with the magic close"))
    sim.devsim.wait_event(r"magic-close")
    texts = [e.text for e in sim.devsim.events()]
    watchdog = [t for t in texts if t.startswith(("open watchdog", "ioctl", "keepalive", "release watchdog",
                                                  "magic-close", "reset"))]
    assert watchdog == ["open watchdog rw", "ioctl GETSUPPORT", "ioctl GETTIMEOUT result=ENOTTY",
                        'keepalive bytes=1 data="V" expect-close', "release watchdog", "magic-close"]
    assert not [t for t in texts if PING.fullmatch(t)]
    assert sim.devsim.status()["resets"] == "0"


def test_driver_refusing_the_shutdown_deadline_keeps_its_timeout_and_the_run(world):
    # A reboot marked: the watchdog becomes the shutdown's deadline (600 s by default), which a
    # driver with a 4 s maximum refuses. It keeps the 4 s it has; the run goes on, unfed.
    sim = world(devsim_args=["--wd-timeout=4", "--wd-accept=1-4"])
    run = sim.start("-w", "-m", "-i", "1000", "-t", "4000", *LOG)
    run.wait_for_line("[DEBUG]\tvorn-mgr\tsystemState: Registered all dbus events to the event loop")
    sim.manager.wait_subscribed()
    sim.devsim.wait_count(re.escape(FEED), 2)
    sim.manager.start_unit("reboot.target")
    marked, _ = sim.devsim.wait_event(r'write system-state-target "reboot"')
    run.wait_for_line(line("NOTE", "watchdogMgr", "The device is going down: watchdog no longer fed, armed with "
                                                  "timeout=4s (setting 600s for the shutdown failed: Failed writing "
                                                  "watchdog timeout=600s: Invalid argument)"))
    refused_at, _ = sim.devsim.wait_event(re.escape("ioctl SETTIMEOUT value=600 result=EINVAL"), start=marked)
    # The deadline it has: the device resets 4 s after the last keep-alive, the daemon lives on.
    reset_at, reset = sim.devsim.wait_event(r"reset cause=starvation idle_ms=\d+ timeout=4", start=refused_at)
    assert not [e for e in sim.devsim.events()[refused_at:reset_at] if e.text == FEED]
    assert run.alive(), run.lines[-20:]
    assert stop(run) == 0
