"""The log lines of a start and a stop, in order: they show the order in which the loop, its
signals and the syncer are built and the order in which the run ends. Only what varies from
run to run (ids, descriptors, the back-end's feature bits) is masked."""

import re
import signal

from conftest import VERBOSE

RUNNING = re.compile(r"\[DEBUG\]\tvorn-mgr\tsystem: vorn-mgr set up, pid=\d+, running\.\.\.")
VARYING = re.compile(r"(pid=|fd=|fdRead=|fdWrite=|fd \(|features: 0x)[0-9A-Fa-f]+")

START = [
    "[INFO]\tvorn-mgr\tsystem: vorn-mgr starting with options: mark-sys-up=0, with-watchdog=0, "
    "wd-timeout=8000ms, wd-interval=4000ms, shutdown-timeout=600000ms",
    "[WARN]\tvorn-mgr\tsystem: Neither -w nor -m given: nothing to supervise or mark, waiting for SIGTERM",
    "[DEBUG]\tvorn-mgr\tsystem: Instance for vorn-mgr created",
]
LOOP = [
    "[DEBUG]\tvorn-mgr\tevtloop: event loop supported features: 0x#",
    "[DEBUG]\tvorn-mgr\tevtloop: event loop signal 2 successfully created and added",
    "[DEBUG]\tvorn-mgr\tevtloop: event loop signal 15 successfully created and added",
    "[DEBUG]\tvorn-mgr\tevtloop: event loop signal 3 successfully created and added",
    "[DEBUG]\tvorn-mgr\tevtloop: Successfully created an event loop (including termination signals)",
    # The manager's seven signals, in their order.
    *[f"[DEBUG]\tvorn-mgr\tevtloop: event loop signal {n} successfully created and added"
      for n in (11, 4, 6, 8, 7, 31, 1)],
    # The signals only logged: the end of their log window, then each in its order.
    "[DEBUG]\tvorn-mgr\tevtloop: event loop timer with 1000ms timeout successfully created",
    *[f"[DEBUG]\tvorn-mgr\tevtloop: event loop signal {n} successfully created and added"
      for n in (10, 12, 14, 30, 29, 26, 27, 24, 25, 16, 5, *range(signal.SIGRTMIN, signal.SIGRTMAX + 1))],
    "[DEBUG]\tvorn-mgr\tsystem: Basic signals registered",
    "[DEBUG]\tvorn-mgr\tevtloop: EvtLoopSyncer file descriptors: fdRead=#, fdWrite=#",
    "[DEBUG]\tvorn-mgr\tevtloop: added epoll fd (#) to event loop",
    "[DEBUG]\tvorn-mgr\tevtloop: event loop epoll event for fd=# successfully created and added",
    "[DEBUG]\tvorn-mgr\tevtloop: EvtLoopSyncer created and ready",
    "[DEBUG]\tvorn-mgr\tsystem: Event loop created and basically setup",
    "[DEBUG]\tvorn-mgr\tsystem: vorn-mgr successfully initialized",
]


def normalized(lines):
    return [VARYING.sub(r"\1#", line) for line in lines]


def test_start_and_stop_in_the_foreground(vorn):
    run = vorn.start(*VERBOSE)
    run.wait_for_line(RUNNING)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert normalized(run.lines) == [
        *START,
        *LOOP,
        "[DEBUG]\tvorn-mgr\tsystem: vorn-mgr set up, pid=#, running...",
        "[DEBUG]\tvorn-mgr\tevtloop: Terminating application",
        "[DEBUG]\tvorn-mgr\tevtloop: Event loop successfully exited",
        "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent...",
    ]


def test_parent_of_the_daemon(vorn):
    pidfile = vorn.dir / "vorn.pid"
    run = vorn.run("-d", "-p", str(pidfile), *VERBOSE)
    assert run.proc.returncode == 0
    vorn.adopt_daemon(int(pidfile.read_text()))
    assert normalized(run.lines) == [
        *START,
        f"[DEBUG]\tvorn-mgr\tsystem: Will daemonize using pid-file={pidfile}",
        *LOOP,
        "[DEBUG]\tvorn-mgr\tsystem: Parent is exiting, cleaning up...",
        "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent...",
    ]
