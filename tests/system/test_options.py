"""The command line of the built binary: usage text, exit statuses, long and short forms."""

import re
import shlex
import signal

import pytest

from conftest import VERBOSE, line_text, require_no_watchdog_device, wait_for_signal_handlers

USAGE = """\
Usage: vorn-mgr [OPTION]...
Supervises the broker, the device's kernel driver under /sys/kernel/broker,
with the hardware watchdog and marks the device's life cycle for it. Runs in
the foreground until SIGTERM or SIGINT.

  -w, --with-watchdog          arm /dev/watchdog, feed it while the broker
                               answers its pings
  -m, --mark-sys-state         write the state the systemd manager announces
                               (up, reboot, powerdown) for the broker
  -t, --wd-timeout=MS          watchdog timeout, 1000 ... 65535000 ms
                               (default {timeout})
  -i, --wd-feed-interval=MS    check and feed interval, at least 200 ms
                               (default {interval}); MS + 100 + max(100, timeout/10)
                               must not exceed the timeout
      --shutdown-timeout=MS    deadline of a marked reboot or power-off: the
                               watchdog is set to MS and no longer fed
                               (1000 ... 65535000 ms; 0: fed to the end and
                               disarmed; default 600000)
  -d, --daemonize              run in the background; needs -p
  -p, --pidfile=PATH           PID file of the daemon, with -d
  -h, --help                   show this help and exit
      --version                show the version and exit

Logging:
      --loglevel=N[,LOGGER.N]...
                               level of every logger, 0 (emergency) ... 7
                               (debug), default 5; then of single loggers
      --disable-syslog         no log lines to syslog
      --enable-stdout          log lines also on standard output

Loggers: system, evtloop, initSys, systemState, watchdogMgr, brokerPinger

Examples:
  vorn-mgr -w -m
  vorn-mgr -w -t 10000 -i 3000 --shutdown-timeout=300000
  vorn-mgr -m --enable-stdout --loglevel=6,initSys.7,systemState.7

Neither -w nor -m: nothing to do but wait for SIGTERM. See vorn-mgr(8).
"""

LOGGERS = ["system", "evtloop", "initSys", "systemState", "watchdogMgr", "brokerPinger"]

RUNNING = re.compile(r"\[DEBUG\]\tvorn-mgr\tsystem: vorn-mgr set up, pid=\d+, running\.\.\.")


def usage(timeout=8000, interval=4000):
    return USAGE.format(timeout=timeout, interval=interval)


def test_no_options_runs_until_sigterm_and_exits_0(vorn):
    run = vorn.start()
    # SIGHUP is the last signal the manager takes over.
    wait_for_signal_handlers(run.pid, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
    assert run.alive()
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert run.out == ""
    assert run.err == ""


def test_no_options_says_there_is_nothing_to_do_at_the_default_level(vorn):
    run = vorn.start("--enable-stdout", "--disable-syslog")
    wait_for_signal_handlers(run.pid, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert run.lines == [
        "[WARN]\tvorn-mgr\tsystem: Neither -w nor -m given: nothing to supervise or mark, waiting for SIGTERM"]
    assert run.err == ""


def test_options_before_help_show_in_the_defaults(vorn):
    run = vorn.run("-t", "65535000", "-h")
    assert run.proc.returncode == 0
    assert run.out == usage(65535000, 4000)
    assert run.err == ""
    # Even with the widest numbers, no line a terminal of 80 columns would wrap.
    assert max(len(line) for line in run.out.splitlines()) < 80


def test_bad_number_ends_with_status_1_and_the_conversion_message(vorn):
    run = vorn.run("-t", "abc")
    assert run.proc.returncode == 1
    assert run.err == "Failed parsing application arguments: No digits found in abc to convert into uint32_t\n"
    assert run.out == ""


# What getopt refuses: its own line, then the usage, both on standard error; status 1.
REFUSED_BY_GETOPT = [
    (["-x"], "invalid option -- 'x'"),
    (["-p"], "option requires an argument -- 'p'"),
    (["-t"], "option requires an argument -- 't'"),
    (["--wd-feed-interval"], "option '--wd-feed-interval' requires an argument"),
    (["--version=1"], "option '--version' doesn't allow an argument"),
]


@pytest.mark.parametrize("args,complaint", REFUSED_BY_GETOPT, ids=[args[0] for args, _ in REFUSED_BY_GETOPT])
def test_refused_option_prints_the_usage_on_standard_error_and_ends_with_status_1(vorn, args, complaint):
    run = vorn.run(*args)
    assert run.proc.returncode == 1
    assert run.out == ""
    assert run.err == f"{vorn.argv0}: {complaint}\n" + usage()


def test_unknown_logger_names_are_refused_with_status_1(vorn):
    known = ", ".join(LOGGERS)
    for value, unknown in [("7,bogus.5", "bogus"),
                           ("6,evtloop.7,fileOp.6,watchdog.7,fileOp.2", "fileOp, watchdog"),
                           # Names are the loggers' own, case included.
                           ("Evtloop.7", "Evtloop")]:
        run = vorn.run(f"--loglevel={value}", "--enable-stdout", "--disable-syslog")
        assert run.proc.returncode == 1, value
        assert run.err == (f"Failed parsing application arguments: Unknown logger in --loglevel: {unknown} "
                           f"(the loggers are {known})\n"), value
        assert run.out == "", value


def test_loglevel_with_equals_sign_is_accepted(vorn):
    run = vorn.start("--loglevel=7", "--enable-stdout", "--disable-syslog")
    run.wait_for_line(RUNNING)
    run.send(signal.SIGTERM)
    assert run.wait() == 0


def test_every_logger_of_the_usage_takes_a_level(vorn):
    run = vorn.start("--loglevel=7," + ",".join(f"{name}.7" for name in LOGGERS), "--enable-stdout",
                     "--disable-syslog")
    run.wait_for_line(RUNNING)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert run.err == ""


def test_loglevel_with_separate_value_is_rejected(vorn):
    # getopt takes the 7 as the option's value; what is checked then is the 7.
    run = vorn.run("--loglevel", "7")
    assert run.proc.returncode == 1
    assert run.out == ""
    assert run.err == usage()


def usage_examples():
    """The command lines under "Examples:" in the usage, as argument lists without the program."""
    section = USAGE.split("\nExamples:\n", 1)[1].split("\n\n", 1)[0]
    return [shlex.split(line)[1:] for line in section.splitlines()]


@pytest.mark.parametrize("args", usage_examples(), ids=" ".join)
def test_examples_of_the_usage_run(vorn, tmp_path, args):
    """Each example starts and runs until SIGTERM: -w here finds no broker and waits for it,
    unarmed; -m looks for a system bus that is not there. Every line on standard output, at
    level 7 (a second --loglevel sets the general level and keeps the example's loggers)."""
    if "-w" in args:
        require_no_watchdog_device()
    run = vorn.start(*args, "--enable-stdout", "--disable-syslog", "--loglevel=7",
                     env=vorn.env(DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={tmp_path}/no-bus"))
    run.wait_for_line(BROKER_WAIT if "-w" in args else RUNNING)
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert run.err == ""
    assert line_text(run.lines[0]).startswith("system: vorn-mgr starting with options: ")


def test_daemonize_without_pidfile_is_refused_before_anything_starts(vorn):
    for args in (["-d"], ["--daemonize", "--enable-stdout"]):
        run = vorn.run(*args)
        assert run.proc.returncode == 1, args
        assert run.err == "Option -d needs a PID file (-p path)\n"
        assert run.out == ""


# Short and long forms of one command line must behave the same. Runs that do not end by
# themselves are not in this table: -d and -p are covered with the daemon.
FORMS = [
    ("help", ["-h"], ["--help"]),
    ("timeout and interval", ["-t", "5000", "-i", "300", "-h"], ["--wd-timeout=5000", "--wd-feed-interval=300", "-h"]),
    ("shutdown timeout", ["--shutdown-timeout", "0", "-h"], ["--shutdown-timeout=0", "-h"]),
    ("separate long values", ["-t", "7000", "-h"], ["--wd-timeout", "7000", "--help"]),
    ("bad interval", ["-i", "12x"], ["--wd-feed-interval=12x"]),
    ("marking and watchdog", ["-m", "-w", *VERBOSE], ["--mark-sys-state", "--with-watchdog", *VERBOSE]),
    ("daemonize without pidfile", ["-d"], ["--daemonize"]),
]


BROKER_WAIT = re.compile(r"\[WARN\]\tvorn-mgr\tsystem: Broker file .* not present yet: .*")


def run_to_the_broker_wait(vorn, args):
    """-w here finds no broker: the run waits for it, unarmed, and SIGTERM ends the wait."""
    run = vorn.start(*args)
    run.wait_for_line(BROKER_WAIT)
    run.send(signal.SIGTERM)
    run.wait()
    return run


@pytest.mark.parametrize("short,long", [(s, l) for _, s, l in FORMS], ids=[name for name, _, _ in FORMS])
def test_long_and_short_forms_are_equal(vorn, short, long):
    if "-w" in short:
        require_no_watchdog_device()
        a = run_to_the_broker_wait(vorn, short)
        b = run_to_the_broker_wait(vorn, long)
    else:
        a = vorn.run(*short)
        b = vorn.run(*long)
    assert a.proc.returncode == b.proc.returncode
    assert a.out == b.out
    assert a.err == b.err


def test_marking_and_watchdog_forms_show_in_the_start_line(vorn):
    require_no_watchdog_device()
    run = run_to_the_broker_wait(vorn, ["--mark-sys-state", "-w", "-t", "9000", "--wd-feed-interval=1500",
                                        "--shutdown-timeout=20000", *VERBOSE])
    assert run.proc.returncode == 0
    assert line_text(run.lines[0]) == (
        "system: vorn-mgr starting with options: mark-sys-up=1, with-watchdog=1, "
        "wd-timeout=9000ms, wd-interval=1500ms, shutdown-timeout=20000ms"
    )
