"""The command line of the built binary: usage text, exit statuses, long and short forms."""

import os
import re
import shlex
import signal

import pytest

from conftest import VERBOSE, VornProcess, line_text, require_no_watchdog_device, wait_for_signal_handlers

USAGE = """\
Usage: vorn-mgr [args]

    -h | --help                            Show this help
    -d | --daemonize                       Run as daemon
    -p | --pidfile=path                    The PID file, see -d
    -m | --mark-sys-state                  Mark the system state for the VORN
    -w | --with-watchdog                   Enable watchdog and supervise VORN modules
    -t | --wd-timeout=TIMEOUT_MS           Configure watchdog timeout to TIMEOUT_MS
                                             default={timeout}ms
    -i | --wd-feed-interval=INTERVAL_MS    Set watchdog feed interval to INTERVAL_MS
                                             default={interval}ms

Used loggers: - evtloop
              - initSys
              - systemState
              - watchdogMgr
              - brokerPinger

SysLogger    OPTIONS:
             --loglevel=n          Set the max application log level (used for all logger
                                   instances as default) to n (0=emcy, 7=dbg). If comma separated
                                   list of separate logger instances is provided after this
                                   number, the log level for each such instance will be overruled
                                   accordingly (e.g. --loglevel=7,evtloop.5,fileOp.6).
             --disable-syslog      disable the log output to syslog
             --enable-stdout       enable output on stdout (e.g. for debugging purposes)

SysLogger Examples:
             prog-name --disable-syslog
             prog-name --disable-syslog --enable-stdout
             prog-name --loglevel=6,config.5,serial.7


"""

# What the daemon has beyond the usage above, in its column layout, after it.
MORE_OPTIONS = """\
More options:
         --shutdown-timeout=TIMEOUT_MS     Watchdog timeout of a marked reboot or power-off:
                                             set at the marking, no longer fed; 0: fed to
                                             the end and disarmed
                                             default={shutdown}ms
         --watchdog-device=PATH            The watchdog device, a character device that
                                             answers as a watchdog
                                             default=/dev/watchdog
         --pretimeout=TIMEOUT_MS           The kernel is told TIMEOUT_MS before a reset
                                             (its pretimeout governor); 0: none
                                             default=0ms
         --sleep-timeout=TIMEOUT_MS        Watchdog timeout while the device sleeps (-m: a
                                             job for a suspend, hibernate or hybrid-sleep
                                             target), -t again at the wake-up; 0: -t also
                                             asleep, a longer sleep ends in a reset
                                             default={sleep}ms
         --reset-loop=N                    After N runs in a row that ended in a broker
                                             verdict and a new boot (N >= 2), feed on the
                                             daemon's liveness only, until an orderly stop
                                             or 10 minutes of healthy supervision
                                             default=off
         --version                         Show the version

The whole manual: man 8 vorn-mgr (vorn-mgr(8)).
"""

LOGGERS = ["system", "evtloop", "initSys", "systemState", "watchdogMgr", "brokerPinger"]

RUNNING = re.compile(r"\[DEBUG\]\tvorn-mgr\tsystem: vorn-mgr set up, pid=\d+, running\.\.\.")


def usage(timeout=8000, interval=4000, shutdown=600000, name="vorn-mgr", sleep=0):
    return (USAGE.replace("Usage: vorn-mgr ", f"Usage: {name} ", 1).format(timeout=timeout, interval=interval)
            + MORE_OPTIONS.format(shutdown=shutdown, sleep=sleep))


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
    run = vorn.run("-t", "5000", "--shutdown-timeout=0", "-h")
    assert run.proc.returncode == 0
    assert run.out == usage(5000, 4000, 0)
    run = vorn.run("-t", "5000", "--sleep-timeout=60000", "-h")
    assert run.proc.returncode == 0
    assert run.out == usage(5000, 4000, sleep=60000)


def test_the_usage_names_the_program_as_it_was_called(vorn, tmp_path):
    link = tmp_path / "wdsup"
    link.symlink_to(os.path.realpath(vorn.argv0))
    run = VornProcess(str(link), ["--help"], vorn.env())
    assert run.wait() == 0
    assert run.out == usage(name="wdsup")


def test_bad_number_ends_with_status_1_and_the_conversion_message(vorn):
    run = vorn.run("-t", "abc")
    assert run.proc.returncode == 1
    assert run.err == "Failed parsing application arguments: No digits found in abc to convert into uint32_t\n"
    assert run.out == ""


# What getopt refuses: its own line on standard error, then the usage on standard output; status 1.
REFUSED_BY_GETOPT = [
    (["-x"], "invalid option -- 'x'"),
    (["-p"], "option requires an argument -- 'p'"),
    (["-t"], "option requires an argument -- 't'"),
    (["--wd-feed-interval"], "option '--wd-feed-interval' requires an argument"),
    (["--version=1"], "option '--version' doesn't allow an argument"),
]


@pytest.mark.parametrize("args,complaint", REFUSED_BY_GETOPT, ids=[args[0] for args, _ in REFUSED_BY_GETOPT])
def test_refused_option_prints_the_usage_and_ends_with_status_1(vorn, args, complaint):
    run = vorn.run(*args)
    assert run.proc.returncode == 1
    assert run.out == usage()
    assert run.err == f"{vorn.argv0}: {complaint}\n"


def test_levels_of_unknown_loggers_are_said_once_and_the_daemon_runs(vorn):
    known = ", ".join(LOGGERS)
    for value, unknown in [("7,bogus.5", "bogus"),
                           ("6,evtloop.7,fileOp.6,watchdog.7,fileOp.2", "fileOp, watchdog"),
                           # Names are the loggers' own, case included.
                           ("Evtloop.7", "Evtloop")]:
        run = vorn.start(f"--loglevel={value}", "--enable-stdout", "--disable-syslog")
        wait_for_signal_handlers(run.pid, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
        run.send(signal.SIGTERM)
        assert run.wait() == 0, value
        warned = [line for line in run.lines if "Unknown logger" in line]
        assert warned == [f"[WARN]\tvorn-mgr\tsystem: Unknown logger in --loglevel: {unknown} "
                          f"(the loggers are {known}): its level has no effect"], value
        assert run.err == "", value


# A malformed --loglevel value never stops the daemon: what was read before the error is kept.
# (value, general level in effect): level 7 shows the debug line, 6 the start line only, 5 neither.
MALFORMED_LOGLEVELS = [
    (["--loglevel=9,evtloop.7", "--loglevel=", "--loglevel=x.3,,"], 5),
    (["--loglevel=5,a.9,b.3"], 5),
    (["--loglevel=7x"], 7),
    (["--loglevel=12"], 5),
    (["--loglevel=6,evtloop.12"], 6),
    (["--loglevel=,,,"], 5),
]


@pytest.mark.parametrize("args,level", MALFORMED_LOGLEVELS, ids=[" ".join(a) for a, _ in MALFORMED_LOGLEVELS])
def test_malformed_loglevel_values_keep_what_was_read_and_run(vorn, args, level):
    run = vorn.start(*args, "--enable-stdout", "--disable-syslog")
    wait_for_signal_handlers(run.pid, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
    run.send(signal.SIGTERM)
    assert run.wait() == 0
    assert run.err == ""
    assert any("starting with options" in line for line in run.lines) == (level >= 6)
    assert any(RUNNING.fullmatch(line) for line in run.lines) == (level >= 7)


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
    assert run.out == usage()
    assert run.err == ""


MAN_PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "vorn-mgr.8")


def usage_examples():
    """The foreground command lines of the manual page's EXAMPLES, as argument lists without the
    program (the daemonizing one is the daemon tests' business)."""
    with open(MAN_PAGE) as f:
        section = f.read().split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    lines = [line.replace("\\-", "-") for line in section.splitlines() if line.startswith("vorn-mgr ")]
    examples = [shlex.split(line)[1:] for line in lines]
    return [args for args in examples if "-d" not in args]


@pytest.mark.parametrize("args", usage_examples(), ids=" ".join)
def test_examples_of_the_manual_page_run(vorn, tmp_path, args):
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
