"""-d and -p: the parent writes the daemon's id into the PID file and leaves, the daemon runs in
its own session and removes the file when it ends. Daemons become children of the test (a
subreaper), so their exit statuses are checked too; teardown kills any by the id in its file."""

import os
import re
import signal

import pytest

from conftest import VERBOSE, wait_for_signal_handlers, wait_reaped

RUNNING = re.compile(r"\[DEBUG\]\tvorn-mgr\tsystem: vorn-mgr set up, pid=\d+, running\.\.\.")


def read_pid(path):
    with open(path) as f:
        text = f.read()
    assert re.fullmatch(r"[1-9]\d*\n", text), repr(text)
    return int(text)


def start_daemon(vorn, pidfile, *extra):
    """Runs the parent to its end; returns it and the daemon's id from the PID file."""
    parent = vorn.run("-d", "-p", str(pidfile), *extra)
    assert parent.proc.returncode == 0, parent.out + parent.err
    pid = read_pid(pidfile)
    vorn.adopt_daemon(pid)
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


def test_pidfile_in_a_missing_directory_ends_with_255_and_leaves_no_daemon(vorn):
    pidfile = vorn.dir / "missing" / "vorn.pid"
    run = vorn.run("-d", "-p", str(pidfile), *VERBOSE)
    assert run.proc.returncode == 255
    assert (f"[CRIT]\tvorn-mgr\tsystem: Error creating PID file {pidfile}: No such file or directory"
            in run.lines)
    assert run.lines[-1] == "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent..."
    # The child that nobody could find without the file was taken back by the parent.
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
