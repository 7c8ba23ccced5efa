"""The watchdog device on the simulated device (scripts/vorn_world.py): a driver that loads after
the daemon started, the device of the user's choice, a path that is no watchdog, a watchdog that
was already running, and the pretimeout. Whatever goes wrong with the device's configuration
ends the start with status 1 before the device is left armed, and nothing is written to what is
no watchdog. Needs root and FUSE; skips without them, fails instead under CI=true."""

import os
import re
import signal
import time

import pytest

from conftest import FEED, assert_fed_in_time, vorn_world

LOG = ["--enable-stdout", "--loglevel=7"]
INTERVAL_MS = 500
RUN = ["-w", "-i", str(INTERVAL_MS), "-t", "3000", *LOG]
LARGEST_GAP_S = (INTERVAL_MS + 300) / 1000


def line(level, logger, text):
    return f"[{level}]\tvorn-mgr\t{logger}: {text}"


def pattern(level, logger, text_regex):
    return re.compile(re.escape(f"[{level}]\tvorn-mgr\t{logger}: ") + text_regex)


def opened(sim):
    return [e.text for e in sim.devsim.events() if e.text.startswith(("open watchdog", "arm "))]


def stop(run):
    run.send(signal.SIGTERM)
    return run.wait()


def assert_supervised_then_disarmed(sim, run, feeds=6):
    """The device is fed in time from its arming on, never reset, and disarmed by the stop."""
    armed, _ = sim.devsim.wait_event(r"arm timeout=\d+")
    started = sim.devsim.events()[armed].ts
    sim.devsim.wait_count(re.escape(FEED), feeds)
    assert_fed_in_time(sim, started, time.monotonic(), LARGEST_GAP_S)
    summary = vorn_world.summarize(sim.devsim.events())
    # The first keep-alive is due one interval after the arming.
    assert summary["first_after_arm_s"] < LARGEST_GAP_S, summary
    assert stop(run) == 0
    assert_released_disarmed(sim)


def assert_released_disarmed(sim):
    # The release reaches devsim shortly after the close.
    sim.devsim.wait_event(r"magic-close|reset cause=.*")
    summary = vorn_world.summarize(sim.devsim.events())
    assert summary["orderly_close"] is True and not summary["resets"], summary


# A driver that loads late --------------------------------------------------------------------

def test_device_appearing_2_s_after_start_is_waited_for_unarmed_then_fed(world):
    sim = world(devsim_args=["--no-watchdog"])
    device = sim.devsim.path("watchdog")
    run = sim.start(*RUN, f"--watchdog-device={device}")
    run.wait_for_line(line("WARN", "system", f"Watchdog device {device} not present yet: waiting up to 30 s before "
                                             "arming it"))
    time.sleep(2.0)  # the driver's late load is the disturbance itself
    assert not opened(sim), "armed before the device was there"
    sim.devsim.control("watchdog present")
    run.wait_for_line(pattern("INFO", "system", re.escape(f"Watchdog device {device} present after ") + r"\d+ ms"))
    assert_supervised_then_disarmed(sim, run)


def test_device_never_appearing_ends_with_1_and_is_never_armed(world):
    sim = world(devsim_args=["--no-watchdog"])
    started = time.monotonic()
    run = sim.start(*RUN)
    run.wait_for_line(line("WARN", "system", "Watchdog device /dev/watchdog not present yet: waiting up to 30 s "
                                             "before arming it"))
    assert run.wait(timeout=45) == 1
    assert time.monotonic() - started >= 30.0
    assert line("CRIT", "system", "Missing system watchdog '/dev/watchdog': it did not appear within 30 s, not "
                                  "armed") in run.lines
    assert not opened(sim)


# --watchdog-device ----------------------------------------------------------------------------

def test_another_device_node_is_the_one_supervised(world):
    sim = world()
    device = sim.devsim.path("watchdog")
    run = sim.start(*RUN, f"--watchdog-device={device}")
    run.wait_for_line(line("INFO", "system", f"Watchdog device {device}, pretimeout=0ms"))
    run.wait_for_line(pattern("NOTE", "watchdogMgr", re.escape(f"Watchdog {device}: devsim watchdog, a simulated device "
                                                               "on a user-space file system (options 0x") + r"[0-9a-f]+\)"))
    assert_supervised_then_disarmed(sim, run)


def regular_file(sim):
    path = os.path.join(sim.workdir, "not-a-watchdog")
    with open(path, "w") as f:
        f.write("keep")
    return path, "it is no character device, nothing written to it"


def directory(sim):
    path = os.path.join(sim.workdir, "a-directory")
    os.mkdir(path)
    return path, "it is no character device, nothing written to it"


def null_device(_sim):
    return "/dev/null", (f"it does not answer as a watchdog (WDIOC_GETSUPPORT: {os.strerror(25)}), nothing written "
                         "to it")


@pytest.mark.parametrize("make", [regular_file, directory, null_device], ids=["regular-file", "directory", "dev-null"])
def test_a_path_that_is_no_watchdog_is_refused_unwritten_with_1(world, make):
    sim = world()
    path, why = make(sim)
    run = sim.start(*RUN, f"--watchdog-device={path}")
    assert run.wait() == 1
    assert line("CRIT", "system", f"Watchdog {path} refused: {why}") in run.lines
    assert not opened(sim)
    if os.path.isfile(path):
        with open(path) as f:
            assert f.read() == "keep"


# A watchdog already running -------------------------------------------------------------------

TAKE_OVER = line("NOTE", "watchdogMgr", "Watchdog /dev/watchdog (watchdog0) taken over: running since the boot (state "
                                        "active before the open; handle_boot_enabled=Y, open_timeout=0)")


@pytest.mark.parametrize("state", ["active", "inactive"])
def test_a_running_watchdog_is_taken_over_and_said_so(world, state):
    sim = world()
    sim.watchdog_sysfs("watchdog0", state=state)
    run = sim.start(*RUN)
    run.wait_for_line(line("INFO", "watchdogMgr", "SystemWatchdog initialized with timeout=3s"))
    assert (TAKE_OVER in run.lines) == (state == "active")
    if state == "inactive":
        assert line("DEBUG", "watchdogMgr", "Watchdog /dev/watchdog (watchdog0) state before the open: "
                                            "inactive") in run.lines
    assert_supervised_then_disarmed(sim, run)


# --pretimeout ---------------------------------------------------------------------------------

@pytest.mark.parametrize("governor,panic", [("noop", 0), ("panic", -1)], ids=["noop", "panic-reboots"])
def test_pretimeout_follows_the_timeout_and_is_read_back(world, governor, panic):
    sim = world()
    sim.watchdog_sysfs("watchdog0", identity="Software Watchdog", pretimeout_governor=governor)
    sim.kernel_panic(panic)
    run = sim.start(*RUN, "--pretimeout=1000")
    run.wait_for_line(line("NOTE", "watchdogMgr", f"Watchdog pretimeout=1s (asked 1s, timeout=3s), governor {governor}: "
                                                  "the kernel is told 1s before a reset"))
    texts = [e.text for e in sim.devsim.events()]
    timeout = texts.index("ioctl SETTIMEOUT value=3 result=ok readback=3")
    assert texts.index("ioctl SETPRETIMEOUT value=1 result=ok") > timeout
    assert "ioctl GETPRETIMEOUT value=1" in texts[timeout:]
    assert_supervised_then_disarmed(sim, run)


def pretimeout_not_below_timeout(sim):
    return ["--pretimeout=3000"], None, "Pretimeout 3000 ms refused: it must be below --wd-timeout=3000 ms (3 s >= 3 s " \
                                        "for the device)\n"


def pretimeout_not_below_shutdown_timeout(sim):
    return ["--pretimeout=2000", "--shutdown-timeout=2000"], None, \
        "Pretimeout 2000 ms refused: it must be below --shutdown-timeout=2000 ms (2 s >= 2 s for the device)\n"


def pretimeout_not_below_the_drivers_timeout(sim):
    # The driver takes 3 s but runs with 2 s.
    return ["--pretimeout=2000"], line("CRIT", "system", "Watchdog /dev/watchdog refused: pretimeout=2s is not below "
                                                         "its timeout=2s; disarmed with the magic close"), None


def panic_governor_that_would_hang_softdog(sim):
    sim.watchdog_sysfs("watchdog0", identity="Software Watchdog", pretimeout_governor="panic")
    sim.kernel_panic(0)
    return ["--pretimeout=1000"], line("CRIT", "system", "Watchdog /dev/watchdog refused: pretimeout with the panic "
                                                         "governor on Software Watchdog (a kernel timer, stopped by the "
                                                         "panic) and kernel.panic=0 would hang the device instead of "
                                                         "resetting it; not armed"), None


REFUSALS = [
    # name, devsim options, what the case sets up
    ("not-below-timeout", [], pretimeout_not_below_timeout),
    ("not-below-shutdown-timeout", [], pretimeout_not_below_shutdown_timeout),
    ("not-below-the-drivers-timeout", ["--wd-readback=2"], pretimeout_not_below_the_drivers_timeout),
    ("panic-governor-softdog-panic-0", [], panic_governor_that_would_hang_softdog),
]


@pytest.mark.parametrize("devsim_args,setup", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refused_pretimeout_ends_the_start_with_1_not_left_armed(world, devsim_args, setup):
    sim = world(devsim_args=devsim_args)
    args, crit, err = setup(sim)
    run = sim.start(*RUN, *args)
    assert run.wait() == 1
    if crit is not None:
        assert crit in run.lines
    if err is not None:
        assert run.err == err
    # Never opened, or disarmed again: no reset follows.
    if setup is pretimeout_not_below_the_drivers_timeout:
        assert_released_disarmed(sim)
    else:
        assert not opened(sim)


def test_driver_without_pretimeout_runs_on_without_one(world):
    sim = world(devsim_args=["--wd-pretimeout=unsupported"])
    run = sim.start(*RUN, "--pretimeout=1000")
    run.wait_for_line(line("WARN", "watchdogMgr", "Watchdog /dev/watchdog has no pretimeout, running without one: "
                                                  f"Failed writing watchdog pretimeout=1s: {os.strerror(95)}"))
    assert_supervised_then_disarmed(sim, run)
