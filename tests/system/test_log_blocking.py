"""No log line holds up the feeding, on the simulated device (scripts/vorn_world.py). The system
log that stops reading (journald hung on slow storage, or restarting) and a standard output that
nobody reads (a pipe, the journal's stream) cost log lines, never a keep-alive: the lines that
cannot go are dropped and counted, and once the reader reads again one line says how many. Needs
root and FUSE; skips without them, fails instead under CI=true.

Each case runs -w with 1 s checks and a 3 s timeout, makes one output stop reading with its queue
full, has the daemon log well over a queue's worth of lines (SIGHUPs besides the rounds' own
lines at level 7) for several checks, then reads again; every check is held against its due time.
"""

import os
import re
import signal
import stat
import time

import pytest

from conftest import BINARY

INTERVAL_S = 1.0
RUN = ["-w", "-i", "1000", "-t", "3000", "--loglevel=7"]
# Late by what a busy machine adds to one wake-up (as the other supervision tests allow); never early.
CHECK_LATE_S = 0.6
FEED_AFTER_CHECK_S = (0.09, 0.6)
LINES_WHILE_STOPPED = 12   # more than a datagram queue holds (net.unix.max_dgram_qlen, 10 by default)
HANGUPS = 40

FEED = 'keepalive bytes=1 data="w"'
PING = re.compile(r'write ping-request "(\d+)"')
SYSLOG_DROPPED = r" \[WARN\] vorn-mgr system: (\d+) log lines dropped: the system log was not reading"
STDOUT_DROPPED = re.compile(r"\[WARN\]\tvorn-mgr\tsystem: (\d+) log lines dropped: standard output was not reading")


def wait_until(condition, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {timeout} s"
        time.sleep(0.05)


def hang_up_repeatedly(run):
    """SIGHUPs a little apart, each worth a level-4 line (unless signal lines are rate-limited:
    the rounds' own lines at level 7 keep coming anyway)."""
    for _ in range(HANGUPS):
        run.send(signal.SIGHUP)
        time.sleep(0.1)


def assert_checked_and_fed_on_time(sim):
    """Every check against its own due time, one interval after the one before was due, and fed
    after it; no reset."""
    events = sim.devsim.events()
    assert not [e.text for e in events if e.text.startswith("reset")]
    armed = next(e.ts for e in events if e.text.startswith("arm "))
    pings = [e for e in events if PING.fullmatch(e.text)]
    feeds = [e for e in events if e.text == FEED]
    assert len(pings) >= 8 and len(feeds) >= len(pings) - 1, (len(pings), len(feeds))
    for i, ping in enumerate(pings):
        due = armed + (i + 1) * INTERVAL_S
        assert ping.ts >= due, f"check {i} came {due - ping.ts:.3f}s early"
        assert ping.ts - due <= CHECK_LATE_S, f"check {i} came {ping.ts - due:.3f}s late"
        if i < len(feeds):
            delay = feeds[i].ts - ping.ts
            assert FEED_AFTER_CHECK_S[0] <= delay <= FEED_AFTER_CHECK_S[1], f"check {i}: fed {delay:.3f}s after"
    print(f"\n{len(pings)} checks, latest {max(p.ts - armed - (i + 1) * INTERVAL_S for i, p in enumerate(pings)):.3f} s "
          "after its due time")


def test_system_log_that_does_not_read_costs_lines_not_keepalives(world):
    sim = world()
    run = sim.start(*RUN, "--enable-stdout")
    sim.devsim.wait_count(re.escape(FEED), 2)

    sim.syslog.stop_reading()
    logged = len(run.lines)
    hang_up_repeatedly(run)
    # Every line on standard output went to the full system log too.
    # (a few of them may have been read off standard output only after the queue was full)
    wait_until(lambda: len(run.lines) - logged >= LINES_WHILE_STOPPED + 5, "lines logged while the log is full")
    fed = len([e for e in sim.devsim.events() if e.text == FEED])
    sim.devsim.wait_count(re.escape(FEED), fed + 3)
    assert run.alive()

    sim.syslog.resume_reading()
    record = sim.syslog.wait_for(SYSLOG_DROPPED)
    assert record.priority == 128 + 4 and record.ident == "ZOVERO"
    dropped = int(re.fullmatch(SYSLOG_DROPPED, record.message).group(1))
    print(f"\n{dropped} syslog lines dropped")
    assert dropped >= LINES_WHILE_STOPPED
    # The lines after it arrive again.
    later = len(sim.syslog.records())
    wait_until(lambda: len(sim.syslog.records()) > later + 2, "lines after the system log reads again")
    sim.devsim.wait_count(re.escape(FEED), fed + 5)

    assert_checked_and_fed_on_time(sim)
    run.send(signal.SIGTERM)
    assert run.wait() == 0


@pytest.fixture
def unread_stdout(tmp_path):
    """A pipe (a FIFO) for the daemon's standard output, with a reader that reads only when told,
    and a wrapper that puts it there: the daemon keeps the process id of what the world starts."""
    fifo = tmp_path / "stdout"
    os.mkfifo(fifo)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    wrapper = tmp_path / "vorn-mgr"
    wrapper.write_text(f'#!/bin/sh\nexec "{BINARY}" "$@" > "{fifo}"\n')
    wrapper.chmod(0o755)
    try:
        yield str(wrapper), reader, filler
    finally:
        os.close(filler)
        os.close(reader)


def fill(fd):
    """Whole lines until the pipe takes no more."""
    while True:
        try:
            os.write(fd, b"filler\n")
        except BlockingIOError:
            return


def read_available(fd):
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def test_standard_output_nobody_reads_costs_lines_not_keepalives(world, unread_stdout):
    wrapper, reader, filler = unread_stdout
    sim = world()
    sim.vorn_mgr = wrapper
    run = sim.start(*RUN, "--enable-stdout")
    sim.devsim.wait_count(re.escape(FEED), 2)

    fill(filler)
    # The system log reads: it shows what the daemon logs meanwhile.
    logged = len(sim.syslog.records())
    hang_up_repeatedly(run)
    wait_until(lambda: len(sim.syslog.records()) - logged >= LINES_WHILE_STOPPED, "lines logged while stdout is full")
    fed = len([e for e in sim.devsim.events() if e.text == FEED])
    sim.devsim.wait_count(re.escape(FEED), fed + 3)
    assert run.alive()

    out = b""

    def counted():
        nonlocal out
        out += read_available(reader)
        return any(STDOUT_DROPPED.fullmatch(line) for line in out.decode(errors="replace").splitlines())

    wait_until(counted, "the count of dropped lines on standard output")
    lines = out.decode(errors="replace").splitlines()
    notice = next(i for i, line in enumerate(lines) if STDOUT_DROPPED.fullmatch(line))
    dropped = int(STDOUT_DROPPED.fullmatch(lines[notice]).group(1))
    print(f"\n{dropped} standard output lines dropped")
    assert dropped >= LINES_WHILE_STOPPED
    # Whole lines only: the daemon's, the filler's, the count.
    assert all(line == "filler" or line.startswith("[") for line in lines), lines
    sim.devsim.wait_count(re.escape(FEED), fed + 5)

    assert_checked_and_fed_on_time(sim)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
