"""-d and -p: the parent writes the daemon's id into the PID file and leaves, the daemon runs in
its own session and removes the file when it ends. Daemons become children of the test (a
subreaper), so their exit statuses are checked too; teardown kills any by the id in its file."""

import os
import re
import select
import signal
import time

import pytest

from conftest import VERBOSE, wait_for_signal_handlers, wait_reaped

RUNNING = re.compile(r"\[DEBUG\]\tvorn-mgr\tsystem: vorn-mgr set up, pid=\d+, running\.\.\.")


def read_pid(path):
    with open(path) as f:
        text = f.read()
    assert re.fullmatch(r"[1-9]\d*\n", text), repr(text)
    return int(text)


def wait_in_its_loop(pid, timeout=10.0):
    """Until the daemon waits in its event loop: its start after the fork (the new session, the
    loop and the fault reports made anew) is over. The parent leaves as soon as the PID file is
    written, while the daemon is still at it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/wchan") as f:
            where = f.read().strip()
        # The loop sleeps in poll (poll_schedule_timeout, do_sys_poll, as the kernel names it);
        # "0": running, once its session is its own.
        if "poll" in where or (where == "0" and os.getsid(pid) == pid):
            return
        time.sleep(0.005)
    pytest.fail(f"daemon {pid} not in its loop within {timeout} s")


def start_daemon(vorn, pidfile, *extra):
    """Runs the parent to its end; returns it and the daemon's id from the PID file, once the
    daemon waits in its loop."""
    parent = vorn.run("-d", "-p", str(pidfile), *extra)
    assert parent.proc.returncode == 0, parent.out + parent.err
    pid = read_pid(pidfile)
    vorn.adopt_daemon(pid)
    wait_in_its_loop(pid)
    return parent, pid


def test_parent_leaves_with_0_and_the_daemon_runs_until_sigterm(vorn):
    pidfile = vorn.dir / "vorn.pid"
    parent, pid = start_daemon(vorn, pidfile, *VERBOSE)

    assert pid != parent.pid
    assert parent.lines[-2:] == [
        "[DEBUG]\tvorn-mgr\tsystem: Parent is exiting, cleaning up...",
        "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent...",
    ]
    assert "[DEBUG]\tvorn-mgr\tsystem: Will daemonize using pid-file=" + str(pidfile) in parent.lines
    # The daemon's own lines go nowhere: its standard output is /dev/null.
    assert not any("daemonized" in line for line in parent.lines)

    assert os.getsid(pid) == pid
    assert os.readlink(f"/proc/{pid}/fd/1") == "/dev/null"
    assert os.readlink(f"/proc/{pid}/fd/2") == "/dev/null"
    wait_for_signal_handlers(pid, [signal.SIGTERM, signal.SIGHUP, signal.SIGSEGV])

    # A SIGSEGV sent to the daemon still goes through its re-initialised loop: it keeps running.
    os.kill(pid, signal.SIGSEGV)
    os.kill(pid, signal.SIGHUP)
    os.kill(pid, signal.SIGTERM)
    assert wait_reaped(pid) == 0
    assert not pidfile.exists()


def test_pidfile_without_daemonize_creates_no_file(vorn):
    pidfile = vorn.dir / "vorn.pid"
    run = vorn.start("-p", str(pidfile), *VERBOSE)
    run.wait_for_line(RUNNING)
    assert not pidfile.exists()
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert not pidfile.exists()
    assert run.lines[-1] == "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent..."


def test_pidfile_without_daemonize_leaves_an_existing_file_alone(vorn):
    pidfile = vorn.dir / "vorn.pid"
    pidfile.write_text("4711\n")
    run = vorn.start("--pidfile", str(pidfile), *VERBOSE)
    run.wait_for_line(RUNNING)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert pidfile.read_text() == "4711\n"


def test_pidfile_in_a_missing_directory_ends_the_start_with_1_before_the_fork(vorn):
    pidfile = vorn.dir / "missing" / "vorn.pid"
    run = vorn.run("-d", "-p", str(pidfile), *VERBOSE)
    assert run.proc.returncode == 1
    assert (f"[CRIT]\tvorn-mgr\tsystem: Cannot write the PID file {pidfile}: No such file or directory"
            in run.lines)
    assert not any("event loop" in line for line in run.lines), "refused before anything was built"
    assert run.lines[-1] == "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent..."
    assert vorn.processes() == []


def test_stale_longer_pidfile_is_truncated(vorn):
    pidfile = vorn.dir / "vorn.pid"
    pidfile.write_text("123456789012345678\nleft over from an older run\n")
    _, pid = start_daemon(vorn, pidfile)
    assert pidfile.read_text() == f"{pid}\n"
    os.kill(pid, signal.SIGTERM)
    assert wait_reaped(pid) == 0
    assert not pidfile.exists()


def test_daemonize_long_and_short_forms_are_equal(vorn):
    outputs = []
    for name, args in (("short", ["-d", "-p", "{}"]), ("long", ["--daemonize", "--pidfile={}"])):
        pidfile = vorn.dir / f"{name}.pid"
        parent = vorn.run(*[arg.format(pidfile) for arg in args], *VERBOSE)
        assert parent.proc.returncode == 0, parent.err
        pid = read_pid(pidfile)
        vorn.adopt_daemon(pid)
        outputs.append([line.replace(str(pidfile), "FILE") for line in parent.lines])
        os.kill(pid, signal.SIGTERM)
        assert wait_reaped(pid) == 0
        assert not pidfile.exists()
    assert outputs[0] == outputs[1]


HARD_TERMINATIONS = [signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT, signal.SIGSYS]


@pytest.mark.parametrize("sig", HARD_TERMINATIONS, ids=[s.name for s in HARD_TERMINATIONS])
def test_hard_termination_of_the_daemon_removes_its_pidfile(vorn, sig):
    # A PID file left behind names a process that is gone, or later another one with its number.
    pidfile = vorn.dir / "vorn.pid"
    _, pid = start_daemon(vorn, pidfile)
    wait_for_signal_handlers(pid, [signal.SIGTERM, signal.SIGHUP, sig])
    os.kill(pid, sig)
    assert wait_reaped(pid) == 1
    assert not pidfile.exists()


def child_of(parent, timeout=10.0):
    """The id of the first child process of parent, once it exists."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{parent}/task/{parent}/children") as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.001)
    raise AssertionError(f"process {parent} forked no child within {timeout}s")


def ended_or_waiting(pid, timeout=10.0):
    """Waits until the process has ended (a zombie) or sleeps on a pipe; returns which."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if state == "Z":
            return "ended"
        with open(f"/proc/{pid}/wchan") as f:
            if "pipe" in f.read():
                return "waiting"
        time.sleep(0.001)
    raise AssertionError(f"process {pid} neither ended nor waited within {timeout}s")


@pytest.mark.parametrize("sig,status", [(signal.SIGBUS, 1), (signal.SIGTERM, 0)], ids=["SIGBUS", "SIGTERM"])
def test_signal_to_the_daemon_before_its_pidfile_exists_leaves_no_pidfile(vorn, sig, status):
    # The daemon exists a moment before the parent has written its id. A signal that ends it
    # then must not leave a file behind that names a process that is gone. A FIFO as the PID
    # file holds the parent in its open until the test reads it, which opens that moment wide.
    pidfile = vorn.dir / "vorn.pid"
    os.mkfifo(pidfile)
    run = vorn.start("-d", "-p", str(pidfile))
    pid = child_of(run.pid)
    vorn.adopt_daemon(pid)
    os.kill(pid, sig)
    outcome = ended_or_waiting(pid)
    fd = os.open(pidfile, os.O_RDONLY | os.O_NONBLOCK)
    try:
        text = b""
        while run.alive() or (chunk := os.read(fd, 64)):
            if run.alive():
                time.sleep(0.001)
                text += os.read(fd, 64) if select.select([fd], [], [], 0)[0] else b""
            else:
                text += chunk
    finally:
        os.close(fd)
    assert run.wait() == 0, run.err
    assert text == f"{pid}\n".encode()
    assert wait_reaped(pid) == status, f"the daemon {outcome} before its PID file was written"
    assert not pidfile.exists(), f"the daemon {outcome} before its PID file was written"
