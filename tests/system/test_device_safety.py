"""Command lines and broker answers that must never reset a healthy device, on the simulated
device (scripts/vorn_world.py): refused options open nothing, a device that runs with a shorter
timeout than asked is still fed in time, every round reads the broker's current answer, and a
broker that stops answering gets no feed after its last good answer. Needs root and FUSE; skips
without them, fails instead under CI=true.
"""

import re
import signal

import pytest

from conftest import vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]

FEED = 'keepalive bytes=1 data="w"'
PING = re.compile(r'write ping-request "(\d+)"')
READ = re.compile(r'read ping-response "(.*)"')
NOK = "[ERROR]\tvorn-mgr\twatchdogMgr: Invalid broker ping status, starving watchdog and stopping check timer..."


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def feeds(events):
    return [e for e in events if e.text == FEED]


def after_ready(events):
    """What the device saw from the daemon: everything after devsim's own start-up line."""
    return [e.text for e in events if not e.text.startswith("ready ")]


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def timeout_rule(value):
    return (f"Watchdog timeout {value} ms refused: it must be 1000 ... 65535000 ms "
            "(whole seconds for the device)\n")


def interval_rule(value):
    return (f"Watchdog feed interval {value} ms refused: it must be at least 200 ms "
            "(twice the 100 ms the broker has to answer)\n")


def fit_rule(interval, timeout):
    margin = max(100, timeout // 10)
    return (f"Watchdog feed interval {interval} ms refused with timeout {timeout} ms: the interval, the 100 ms "
            f"the broker has to answer and a margin of max(100 ms, timeout/10) = {margin} ms must fit into the "
            f"timeout ({interval} + 100 + {margin} > {timeout})\n")


def shutdown_rule(value):
    return (f"Shutdown timeout {value} ms refused: it must be 0 (disarm at every stop) or 1000 ... 65535000 ms "
            "(whole seconds for the device)\n")


def sleep_rule(value, timeout=8000):
    return (f"Sleep timeout {value} ms refused: it must be 0 (the watchdog timeout also during a sleep) or "
            f"{timeout} ... 65535000 ms (at least the watchdog timeout, whole seconds for the device)\n")


def conversion(text):
    return f"Failed parsing application arguments: Converting {text} to uint32_t\n"


REFUSED = [
    # id, arguments besides -w, standard error (exact, or a regex for getopt's own words),
    # whether the usage is printed
    ("interval 0", ["-i", "0"], interval_rule(0), False),
    ("interval 50", ["-i", "50"], interval_rule(50), False),
    ("interval 199", ["--wd-feed-interval=199"], interval_rule(199), False),
    ("timeout 0", ["-t", "0"], timeout_rule(0), False),
    ("timeout 400", ["-t", "400"], timeout_rule(400), False),
    ("timeout 999", ["-t", "999", "-i", "200"], timeout_rule(999), False),
    ("timeout above 65535 s", ["-t", "65535001"], timeout_rule(65535001), False),
    ("timeout largest uint32", ["--wd-timeout=4294967295"], timeout_rule(4294967295), False),
    ("timeout -1", ["-t", "-1"], conversion("-1"), False),
    ("interval -1", ["-i", "-1"], conversion("-1"), False),
    ("interval beyond timeout", ["-i", "5000", "-t", "2000"], fit_rule(5000, 2000), False),
    ("interval plus delay is timeout", ["-i", "1900", "-t", "2000"], fit_rule(1900, 2000), False),
    ("default interval, short timeout", ["-t", "4000"], fit_rule(4000, 4000), False),
    # A feed 999 ms after the last on a 1 s watchdog: any lateness of a busy device resets it.
    ("no margin on 1 s", ["-t", "1000", "-i", "899"], fit_rule(899, 1000), False),
    ("no margin on 2 s", ["-t", "2000", "-i", "1899"], fit_rule(1899, 2000), False),
    ("margin short by 1 ms", ["-t", "8000", "-i", "7101"], fit_rule(7101, 8000), False),
    ("shutdown timeout 999", ["--shutdown-timeout=999"], shutdown_rule(999), False),
    ("shutdown timeout above 65535 s", ["--shutdown-timeout=65535001"], shutdown_rule(65535001), False),
    # Checks fitted to -t would not feed a device asleep with a shorter timeout in time.
    ("sleep timeout below the watchdog timeout", ["--sleep-timeout=7999"], sleep_rule(7999), False),
    ("sleep timeout 999", ["-t", "1000", "-i", "200", "--sleep-timeout=999"], sleep_rule(999, 1000), False),
    ("sleep timeout above 65535 s", ["--sleep-timeout=65535001"], sleep_rule(65535001), False),
    ("sleep timeout -1", ["--sleep-timeout=-1"], conversion("-1"), False),
    ("syslog switch with a value", ["--disable-syslog=1"], re.compile(r"[^\n]*doesn't allow an argument\n"), True),
    ("stdout switch with a value", ["--enable-stdout=yes"], re.compile(r"[^\n]*doesn't allow an argument\n"), True),
    ("loglevel without its value", ["--loglevel"], re.compile(r"[^\n]*requires an argument\n"), True),
    # getopt is still inside the group: what it points back to is the argument before it.
    ("unknown letter in a group", ["-xw"], re.compile(r"[^\n]*invalid option -- 'x'\n"), True),
]


def test_refused_options_end_with_status_1_before_the_device_is_opened(world):
    sim = world()
    for name, args, err, usage in REFUSED:
        run = sim.start("-w", "--enable-stdout", *args)
        status = run.wait()
        assert status == 1, f"{name}: status {status}\n{run.err}"
        # getopt's reason on standard error, the usage on standard output.
        if isinstance(err, re.Pattern):
            assert err.fullmatch(run.err), f"{name}: {run.err!r}"
        else:
            assert run.err == err, name
        assert run.out.startswith("Usage: vorn-mgr [args]\n") == usage, f"{name}: {run.out!r}"
        if not usage:
            assert run.out == "", f"{name}: {run.out!r}"
        # Not opened, not programmed, no ping: the device never saw the daemon.
        assert after_ready(sim.devsim.events()) == [], f"{name}: {after_ready(sim.devsim.events())}"


@pytest.mark.parametrize("args,programmed", [
    (["-t", "1000", "-i", "200"], 1),
    (["-t", "1000", "-i", "800"], 1),
    (["-t", "65535000", "-i", "200"], 65535),
    (["-t", "1499", "-i", "200"], 1),
], ids=["shortest", "largest-interval-on-1s", "longest", "rounded-down"])
def test_values_at_the_limits_are_accepted(world, args, programmed):
    sim = world()
    run = sim.start("-w", *args, *LOG)
    run.wait_for_line(line("INFO", "watchdogMgr", f"SystemWatchdog initialized with timeout={programmed}s"))
    sim.devsim.wait_count(re.escape(FEED), 2)
    assert stop(run) == 0
    assert not any(e.text.startswith("reset") for e in sim.devsim.events())


def test_device_with_a_shorter_timeout_is_fed_at_half_of_it(world):
    # The driver reports 1 s whatever it is asked: 2000 ms checks would let it expire between feeds.
    sim = world(devsim_args=["--broker=echo-lf", "--wd-readback=1"])
    run = sim.start("-w", "-t", "3000", "-i", "2000", *LOG)
    run.wait_for_line(line("WARN", "watchdogMgr",
                           "Watchdog device runs with timeout=1s, too short for the check interval of 2000ms, "
                           "the 100ms response delay and a margin of 100ms: checking every 500ms"))
    run.wait_for_line(line("INFO", "watchdogMgr", "Starting watchdog supervision (check interval=500ms)"))
    events = sim.devsim.wait_count(re.escape(FEED), 8)
    times = [e.ts for e in feeds(events)]
    gap = vorn_world.largest_gap(times)
    assert gap < 0.9, f"largest gap between feeds {gap:.3f} s on a 1 s watchdog"
    assert vorn_world.watchdog_timeout(events) == 1
    assert not any(e.text.startswith("reset") for e in sim.devsim.events())
    assert stop(run) == 0


def padded(value, width):
    """What devsim's "width" command makes of the echo-lf answer to value."""
    answer = f"{value}\n"
    answer = "0" * max(0, min(width, 31) - len(answer)) + answer
    return answer + "." * max(0, width - len(answer))


@pytest.mark.parametrize("width", [30, 31, 60])
def test_every_round_reads_the_current_answer_whatever_its_length(world, width):
    sim = world(devsim_args=["--broker=echo-lf"])
    sim.devsim.control(f"width {width}")
    run = sim.start("-w", "-i", "300", "-t", "2000", *LOG)
    events = sim.devsim.wait_count(re.escape(FEED), 5)

    # Each ping is followed by a read of the attribute that returns that ping's padded answer,
    # before the next ping: nothing is served from a buffer of the daemon.
    pings = [i for i, e in enumerate(events) if PING.fullmatch(e.text)]
    assert len(pings) >= 5
    for start, end in zip(pings, pings[1:]):
        value = int(PING.fullmatch(events[start].text).group(1))
        reads = [READ.fullmatch(e.text).group(1) for e in events[start:end] if READ.fullmatch(e.text)]
        expected = padded(value, width).replace("\n", "\\n")
        assert reads == [expected], f"ping {value}: reads {reads}"

    # A changed answer: the next verdict follows the broker.
    sim.devsim.control("mode plus-one")
    switched, _ = sim.devsim.wait_event(r'control "mode plus-one"')
    run.wait_for_line(NOK)
    later = sim.devsim.events()[switched:]
    wrong = [e for e in later if PING.fullmatch(e.text)]
    assert len(wrong) == 1, [e.text for e in later]
    assert not [e for e in feeds(later) if e.ts > wrong[0].ts]
    assert stop(run) == 0


def test_frozen_broker_gets_no_feed_after_its_last_good_answer(world):
    sim = world(devsim_args=["--broker=echo-lf"])
    run = sim.start("-w", "-i", "200", "-t", "2000", *LOG)
    sim.devsim.wait_count(re.escape(FEED), 5)

    # Five checks a second: several within one second of the clock.
    sim.devsim.control("mode ignore")
    frozen, _ = sim.devsim.wait_event(r"no-answer mode=ignore")
    reset_at, _ = sim.devsim.wait_event(r"reset cause=starvation idle_ms=\d+ timeout=2", start=frozen)
    # Its response still holds an earlier answer: late, no verdict, round after round, until the
    # watchdog starves, as with a silent broker. Never credited, never judged wrong.
    run.wait_for_line(re.compile(re.escape("[WARN]\tvorn-mgr\tbrokerPinger: Broker ping response ") +
                                 r"\d+ answers an earlier ping, not \d+: the broker is late, no verdict for this ping"))

    events = sim.devsim.events()
    assert not feeds(events[frozen:]), [e.text for e in events[frozen:reset_at]]
    assert len([e for e in events[frozen:reset_at] if PING.fullmatch(e.text)]) >= 5
    assert NOK not in run.lines
    values = [int(PING.fullmatch(e.text).group(1)) for e in events if PING.fullmatch(e.text)]
    assert all(a != b for a, b in zip(values, values[1:])), values
    assert stop(run) == 0


def test_broker_answer_of_no_byte_at_all_is_no_answer_like_an_empty_line(world):
    # An attribute with nothing in it and one with only a line end both say that the broker has
    # not answered: no verdict, no feed, the checks go on; if it stays so, the device resets.
    sim = world(devsim_args=["--broker=echo-lf"])
    run = sim.start("-w", "-i", "300", "-t", "2000", *LOG)
    sim.devsim.wait_count(re.escape(FEED), 2)
    sim.devsim.control("mode ignore\nresponse")
    emptied, _ = sim.devsim.wait_event(r'control "mode ignore"')
    _, reset = sim.devsim.wait_event(r"reset cause=starvation idle_ms=\d+ timeout=2", start=emptied)
    run.wait_for_line(line("WARN", "brokerPinger", "Empty broker ping response received"), count=2)
    assert run.alive(), run.lines[-10:]
    events = sim.devsim.events()[emptied:]
    assert len([e for e in events if PING.fullmatch(e.text)]) >= 2, "the checks did not go on"
    assert not feeds(events)
    assert not any("empty response from" in x for x in run.lines)
    assert stop(run) == 0