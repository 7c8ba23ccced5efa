"""Signals sent to the running daemon: each one is answered by the loop, after the daemon has
said on standard output that it runs."""

import os
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import TIMEOUT_S, VERBOSE, wait_for_signal_handlers

RUNNING = re.compile(r"\[DEBUG\]\tvorn-mgr\tsystem: vorn-mgr set up, pid=\d+, running\.\.\.")
HANGUP = "[WARN]\tvorn-mgr\tsystem: Caught signal 1 - Hangup"


def start_running(vorn):
    run = vorn.start(*VERBOSE)
    run.wait_for_line(RUNNING)
    return run


def test_sighup_is_logged_at_level_4_and_the_daemon_keeps_running(vorn):
    run = start_running(vorn)
    run.send(signal.SIGHUP)
    run.wait_for_line(HANGUP)
    # Still serving its loop: it answers the next signal.
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert run.lines.count(HANGUP) == 1


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_termination_signals_end_the_loop_with_status_0(vorn, sig):
    run = start_running(vorn)
    run.send(sig)
    assert run.wait() == 0
    lines = run.lines
    assert lines[-3:] == [
        "[DEBUG]\tvorn-mgr\tevtloop: Terminating application",
        "[DEBUG]\tvorn-mgr\tevtloop: Event loop successfully exited",
        "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent...",
    ]


HARD_TERMINATIONS = [
    (signal.SIGBUS, "Hard termination: Caught signal 7 - Bus error"),
    (signal.SIGILL, "Hard termination: Caught signal 4 - Illegal instruction"),
    (signal.SIGFPE, "Hard termination: Caught signal 8 - Floating point exception"),
    (signal.SIGABRT, "Hard termination: Caught signal 6 - Aborted"),
    (signal.SIGSYS, "Hard termination: Caught signal 31 - Bad system call"),
]


@pytest.mark.parametrize("sig,text", HARD_TERMINATIONS, ids=[s.name for s, _ in HARD_TERMINATIONS])
def test_fatal_signal_sent_with_kill_ends_with_status_1_after_its_line(vorn, sig, text):
    run = start_running(vorn)
    run.send(sig)
    assert run.wait() == 1
    assert run.lines[-1] == "[ERROR]\tvorn-mgr\tsystem: " + text


def test_segv_sent_with_kill_logs_the_backtrace_and_the_daemon_keeps_running(vorn):
    run = start_running(vorn)
    run.send(signal.SIGSEGV)
    run.wait_for_line("[EMCY]\tvorn-mgr\tsystem: " + "-" * 42)
    run.send(signal.SIGHUP)
    run.wait_for_line(HANGUP)
    run.send(signal.SIGTERM)
    assert run.wait() == 0

    lines = run.lines
    start = lines.index("[EMCY]\tvorn-mgr\tsystem: Segmentation fault caught")
    assert lines[start + 1] == "[EMCY]\tvorn-mgr\tsystem: ----- Backtrace of SIGSEGV -----"
    found = re.fullmatch(r"\[EMCY\]\tvorn-mgr\tsystem: \[BT\]: Found (\d+) traces", lines[start + 2])
    assert found, lines[start + 2]
    count = int(found.group(1))
    assert 0 < count <= 16
    frames = lines[start + 3:start + 3 + count]
    assert all(line.startswith("[EMCY]\tvorn-mgr\tsystem: [BT]: ") for line in frames), frames
    assert lines[start + 3 + count] == "[EMCY]\tvorn-mgr\tsystem: " + "-" * 42
    # A sent SIGSEGV is no fault: nothing reported from the signal handler.
    assert run.err == ""


STDOUT_FAILED = "[ERROR]\tvorn-mgr\tsystem: Writing log lines to standard output failed: Broken pipe\n"


def read_until(fd, done, timeout=TIMEOUT_S):
    """Reads a descriptor until done(text read so far) holds; returns that text."""
    data = b""
    deadline = time.monotonic() + timeout
    while not done(data.decode(errors="replace")):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, left))
        assert ready, f"not there within {timeout}s: {data!r}"
        chunk = os.read(fd, 4096)
        assert chunk, f"end of file before it came: {data!r}"
        data += chunk
    return data.decode(errors="replace")


def test_standard_output_closed_by_its_reader_does_not_end_the_daemon(vorn):
    """--enable-stdout into a pipe whose reader goes away (head, a journal restarting): the
    failed write is reported once, on standard error with syslog off, and the daemon goes on."""
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen([vorn.argv0, *VERBOSE], executable=vorn.argv0, stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    try:
        try:
            read_until(read_end, lambda text: any(RUNNING.fullmatch(x) for x in text.splitlines()))
        finally:
            os.close(read_end)
        wait_for_signal_handlers(proc.pid, [signal.SIGTERM, signal.SIGHUP])
        # Each SIGHUP writes a log line into the pipe nobody reads any more.
        proc.send_signal(signal.SIGHUP)
        err = proc.stderr.fileno()
        assert read_until(err, lambda text: text.endswith("\n")) == STDOUT_FAILED
        # More lines into the closed pipe, then the orderly end: status 0, not death by SIGPIPE.
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(TIMEOUT_S) == 0
        assert proc.stderr.read() == b""  # reported once, not for every line
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()
