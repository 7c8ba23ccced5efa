"""The command line of the built binary: usage text, exit statuses, long and short forms."""

import re
import signal

import pytest

from conftest import VERBOSE, line_text, require_no_watchdog_device, wait_for_signal_handlers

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
         --shutdown-timeout=TIMEOUT_MS     Watchdog timeout left armed when stopped while
                                             the device goes down, 0: disarm
                                             default=600000ms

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


def test_options_before_help_show_in_the_defaults(vorn):
    run = vorn.run("-t", "5000", "-h")
    assert run.proc.returncode == 0
    assert run.out == usage(5000, 4000)
    assert run.err == ""


def test_bad_number_ends_with_status_1_and_the_conversion_message(vorn):
    run = vorn.run("-t", "abc")
    assert run.proc.returncode == 1
    assert run.err == "Failed parsing application arguments: No digits found in abc to convert into uint32_t"
    assert run.out == ""


def test_unknown_option_prints_the_usage_and_ends_with_status_1(vorn):
    run = vorn.run("-x")
    assert run.proc.returncode == 1
    assert run.out == usage()
    assert "invalid option -- 'x'" in run.err


@pytest.mark.parametrize("args", [["-p"], ["-t"], ["--wd-feed-interval"]], ids=lambda a: a[0])
def test_option_without_its_argument_prints_the_usage_and_ends_with_status_1(vorn, args):
    run = vorn.run(*args)
    assert run.proc.returncode == 1
    assert run.out == usage()
    assert "requires an argument" in run.err


def test_loglevel_with_equals_sign_is_accepted(vorn):
    run = vorn.start("--loglevel=7", "--enable-stdout", "--disable-syslog")
    run.wait_for_line(RUNNING)
    run.send(signal.SIGTERM)
    assert run.wait() == 0


def test_loglevel_with_separate_value_is_rejected(vorn):
    # getopt takes the 7 as the option's value; what is checked then is the 7.
    run = vorn.run("--loglevel", "7")
    assert run.proc.returncode == 1
    assert run.out == usage()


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
