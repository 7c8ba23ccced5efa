"""-w and -m on a machine without the broker's files, without a system bus or without
libsystemd: what is not there is waited for, unarmed, or connected in the background; a stop
signal meanwhile ends the run in order. Only a library that cannot be loaded ends a -m run."""

import re
import signal

from conftest import VERBOSE, require_no_watchdog_device

CLEANUP_END = "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent..."
# This machine has neither the broker nor a watchdog: both are waited for, in one line.
BROKER_WAIT = ("[WARN]\tvorn-mgr\tsystem: Broker file /sys/kernel/broker/ping-request not present yet: "
               "waiting up to 30 s before arming the watchdog (its device /dev/watchdog not present either)")


def test_watchdog_without_broker_waits_unarmed_and_stops_in_order(vorn):
    require_no_watchdog_device()
    run = vorn.start("-w", *VERBOSE)
    run.wait_for_line(BROKER_WAIT)
    run.send(signal.SIGHUP)
    run.wait_for_line("[WARN]\tvorn-mgr\tsystem: Caught signal 1 - Hangup")
    assert run.alive()
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    lines = run.lines
    assert "[INFO]\tvorn-mgr\tsystem: Caught signal 15 - Terminated while waiting for the broker: stopping" in lines
    assert CLEANUP_END in lines
    # Never armed: the device was only looked for, never opened, and the loop never ran.
    assert not any("watchdog '/dev/watchdog'" in line or "SystemWatchdog" in line for line in lines), lines
    assert not any("set up, pid=" in line for line in lines), "the loop must not have run"
    assert run.err == ""


def test_marking_without_system_bus_connects_in_the_background_and_stops_in_order(vorn):
    env = vorn.env(DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={vorn.dir}/no-bus-socket")
    run = vorn.start("-m", *VERBOSE, env=env)
    run.wait_for_line(re.compile(r"\[NOTE\]\tvorn-mgr\tinitSys: Failed to open sd bus: .+: the system bus is not "
                                 r"there yet, connecting when it appears, every 1000 ms"))
    # Looked for every second until it is there.
    run.wait_for_line(re.compile(r"\[DEBUG\]\tvorn-mgr\tinitSys: Connecting to the system bus failed: .+, next "
                                 r"attempt in 1000 ms"), count=2)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert CLEANUP_END in run.lines
    # No report of a crash or a leak (the sanitizer build reports on stderr).
    assert run.err == ""


def test_marking_without_libsystemd_names_the_library(vorn):
    # The program does not link libsystemd; an unusable library found first in the search path
    # stands for a device without it.
    libdir = vorn.dir / "lib"
    libdir.mkdir()
    (libdir / "libsystemd.so.0").write_bytes(b"not a library")
    env = vorn.env(LD_LIBRARY_PATH=str(libdir))
    run = vorn.run("-m", *VERBOSE, env=env)
    assert run.proc.returncode == 255
    lines = run.lines
    failure = next(i for i, line in enumerate(lines)
                   if re.fullmatch(r"\[CRIT\]\tvorn-mgr\tsystem: Cannot load libsystemd\.so\.0, needed for the "
                                   r"system bus and the journal: .*libsystemd\.so\.0.*", line))
    assert CLEANUP_END in lines[failure + 1:]
    assert run.err == ""
