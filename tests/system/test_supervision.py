"""-w and -m on a machine without the watchdog device, without a system bus or without
libsystemd: the run ends with status 255 after the failure's line, and the clean-up runs to its
end."""

import re

from conftest import VERBOSE, require_no_watchdog_device

CLEANUP_END = "[DEBUG]\tvorn-mgr\tsystem: Destroying vorn-mgr parent..."


def test_watchdog_without_device_ends_with_255(vorn):
    require_no_watchdog_device()
    run = vorn.run("-w", *VERBOSE)
    assert run.proc.returncode == 255
    lines = run.lines
    failure = lines.index("[CRIT]\tvorn-mgr\tsystem: Missing system watchdog '/dev/watchdog'")
    # Caught once, in main's frame: the manager's clean-up follows the failure.
    assert CLEANUP_END in lines[failure + 1:]
    assert not any("set up, pid=" in line for line in lines), "the loop must not have run"
    assert run.err == ""


def test_marking_without_system_bus_ends_with_255_after_the_bus_error(vorn):
    env = vorn.env(DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={vorn.dir}/no-bus-socket")
    run = vorn.run("-m", *VERBOSE, env=env)
    assert run.proc.returncode == 255
    lines = run.lines
    failure = next(i for i, line in enumerate(lines)
                   if re.fullmatch(r"\[CRIT\]\tvorn-mgr\tsystem: Failed to open sd bus: .+", line))
    assert CLEANUP_END in lines[failure + 1:]
    assert lines.index("[DEBUG]\tvorn-mgr\tsystem: Created InitSys instance and FileOperation for "
                       "/sys/kernel/broker/system-state-target") < failure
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
