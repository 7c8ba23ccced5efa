"""Tests of tools/devsim, the simulated watchdog device and broker attributes.

Each test mounts devsim in a temporary directory, drives its files the way the daemon does
(stdio streams, ioctl on the stream's descriptor, plain writes) and checks the answers and the
event log. Needs FUSE (/dev/fuse and fusermount3); skips without it, fails instead under CI=true.
"""

import ctypes
import errno
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import unavailable, vorn_world

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVSIM = os.environ.get("VORN_DEVSIM", os.path.join(ROOT, "build", "tools", "devsim", "devsim"))

WDIOC_GETBOOTSTATUS = 0x80045702
WDIOC_SETTIMEOUT = 0xC0045706
WDIOC_GETTIMEOUT = 0x80045707

READY_TIMEOUT_S = 10.0
EVENT_TIMEOUT_S = 5.0

libc = ctypes.CDLL(None, use_errno=True)
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.fclose.argtypes = [ctypes.c_void_p]
libc.fileno.argtypes = [ctypes.c_void_p]
libc.fseek.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
libc.fwrite.restype = ctypes.c_size_t
libc.fwrite.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
libc.fread.restype = ctypes.c_size_t
libc.fread.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]


class Stream:
    """A stdio stream, opened and used like the daemon's file operations do."""

    def __init__(self, path, mode):
        self.fp = libc.fopen(path.encode(), mode.encode())
        if not self.fp:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err), path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def fileno(self):
        return libc.fileno(self.fp)

    def append(self, data):
        assert libc.fseek(self.fp, 0, os.SEEK_END) == 0
        assert libc.fwrite(data, len(data), 1, self.fp) == 1

    def read_from_start(self, size):
        assert libc.fseek(self.fp, 0, os.SEEK_SET) == 0
        buf = ctypes.create_string_buffer(size)
        count = libc.fread(buf, 1, size, self.fp)
        return buf.raw[:count]

    def close(self):
        if self.fp:
            assert libc.fclose(self.fp) == 0
            self.fp = None


def ioctl_int(fd, request, value=0):
    buf = bytearray(struct.pack("i", value))
    fcntl.ioctl(fd, request, buf)
    return struct.unpack("i", buf)[0]


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class DevSim:
    """One devsim process with its mount point and event log inside a private directory."""

    def __init__(self, workdir, args, ignored=()):
        self.mnt = os.path.join(os.path.realpath(workdir), "mnt")
        self.log_path = os.path.join(workdir, "events.log")
        os.mkdir(self.mnt)
        self.stderr = open(os.path.join(workdir, "stderr.txt"), "w+")
        self.check_exit = True  # teardown expects status 0 unless the test ended it otherwise
        # Signals ignored from the start, as a background job of a non-interactive shell inherits them.
        def ignore():
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
        self.proc = subprocess.Popen([DEVSIM, f"--log={self.log_path}", *args, self.mnt],
                                     stdout=subprocess.PIPE, stderr=self.stderr, preexec_fn=ignore)

    def wait_ready(self):
        try:
            vorn_world.wait_devsim_ready(self.proc, self.stderr, READY_TIMEOUT_S)
        except vorn_world.Unavailable as exc:
            self.check_exit = False
            unavailable(f"{exc} (needs root or access to /dev/fuse)")
        except vorn_world.WorldError as exc:
            if self.proc.poll() is not None:
                self.check_exit = False
            pytest.fail(str(exc))

    def path(self, name):
        return os.path.join(self.mnt, name)

    def events(self):
        with open(self.log_path) as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            ts, _, text = line.partition(" ")
            out.append((float(ts), text))
        return out

    def wait_event(self, pattern, start=0, timeout=EVENT_TIMEOUT_S):
        """The first event at index >= start matching pattern, as (index, timestamp, text)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for i, (ts, text) in enumerate(self.events()):
                if i >= start and regex.fullmatch(text):
                    return i, ts, text
            if time.monotonic() > deadline:
                pytest.fail(f"no event matching {pattern!r}; log:\n" + "\n".join(t for _, t in self.events()))
            time.sleep(0.01)

    def control(self, text):
        with open(self.path("control"), "w") as f:
            f.write(text)

    def status(self):
        with open(self.path("control")) as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines())

    def kill(self):
        self.check_exit = False
        self.proc.kill()
        self.proc.wait()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
        self.proc.stdout.close()
        self.stderr.close()

    def cleanup(self):
        self.stop()
        if mounted(self.mnt):
            subprocess.run(["fusermount3", "-u", "-z", self.mnt], check=False)
        return not mounted(self.mnt)


@pytest.fixture
def devsim():
    """Starts devsim instances; stops and unmounts them and removes their files afterwards."""
    if not os.path.exists(DEVSIM):
        pytest.fail(f"devsim binary not found at {DEVSIM} (build it or set VORN_DEVSIM)")
    missing = vorn_world.fuse_missing()
    if missing:
        unavailable(missing)

    started = []

    def start(*args, ignored=()):
        workdir = tempfile.mkdtemp(prefix="devsim-test-")
        sim = DevSim(workdir, args, ignored)
        started.append((workdir, sim))
        sim.wait_ready()
        return sim

    yield start

    problems = []
    for workdir, sim in started:
        try:
            # Never recurse into a mount that is still there.
            if sim.cleanup():
                shutil.rmtree(workdir, ignore_errors=True)
            else:
                problems.append(f"{sim.mnt} still mounted")
        except Exception as exc:  # the other instances are still cleaned up
            problems.append(f"cleaning up {sim.mnt}: {exc!r}")
        # A crash, or a sanitizer's report at exit, shows in the status of a devsim we did not kill.
        if sim.check_exit and sim.proc.returncode != 0:
            problems.append(f"devsim exited with {sim.proc.returncode}")
    if problems:
        pytest.fail("; ".join(problems))


# Watchdog device -------------------------------------------------------------------------------

TIMEOUT_CASES = [
    # id, devsim options, timeout before, value set, errno expected, value written back, timeout after
    ("accepted", ["--wd-timeout=30"], 30, 8, None, 8, 8),
    ("listed-value", ["--wd-accept=1,8"], 60, 8, None, 8, 8),
    ("readback-differs", ["--wd-readback=10"], 10, 8, None, 10, 10),
    ("above-range", ["--wd-accept=1-10", "--wd-timeout=5"], 5, 11, errno.EINVAL, None, 5),
    ("zero-refused", ["--wd-accept=1,8"], 60, 0, errno.EINVAL, None, 60),
]


@pytest.mark.parametrize("options,before,value,error,written_back,after",
                         [c[1:] for c in TIMEOUT_CASES], ids=[c[0] for c in TIMEOUT_CASES])
def test_watchdog_timeout_programming(devsim, options, before, value, error, written_back, after):
    sim = devsim(*options)
    with Stream(sim.path("watchdog"), "r+") as wd:
        fd = wd.fileno()
        assert ioctl_int(fd, WDIOC_GETTIMEOUT) == before
        if error is None:
            assert ioctl_int(fd, WDIOC_SETTIMEOUT, value) == written_back
        else:
            with pytest.raises(OSError) as exc:
                ioctl_int(fd, WDIOC_SETTIMEOUT, value)
            assert exc.value.errno == error
        assert ioctl_int(fd, WDIOC_GETTIMEOUT) == after
        os.write(fd, b"V")
    result = "ok" if error is None else "EINVAL"
    sim.wait_event(rf"ioctl SETTIMEOUT value={value} result={result}.*")
    sim.wait_event(r"magic-close")


@pytest.mark.parametrize("options,expected", [([], 0), (["--wd-bootstatus=0x20"], 0x20)], ids=["default", "card-reset"])
def test_watchdog_boot_status(devsim, options, expected):
    sim = devsim(*options)
    with Stream(sim.path("watchdog"), "r+") as wd:
        assert ioctl_int(wd.fileno(), WDIOC_GETBOOTSTATUS) == expected
        os.write(wd.fileno(), b"V")
    sim.wait_event(rf"ioctl GETBOOTSTATUS value={expected}")


def test_watchdog_boot_status_unsupported(devsim):
    sim = devsim("--wd-bootstatus=unsupported")
    with Stream(sim.path("watchdog"), "r+") as wd:
        with pytest.raises(OSError) as exc:
            ioctl_int(wd.fileno(), WDIOC_GETBOOTSTATUS)
        assert exc.value.errno == errno.ENOTTY
        # The device works on as before.
        assert ioctl_int(wd.fileno(), WDIOC_GETTIMEOUT) == 60
        os.write(wd.fileno(), b"V")
    sim.wait_event(r"ioctl GETBOOTSTATUS result=ENOTTY")
    sim.wait_event(r"magic-close")


@pytest.mark.parametrize("option,refused,error,name", [
    ("--wd-settimeout=unsupported", WDIOC_SETTIMEOUT, errno.EOPNOTSUPP, "SETTIMEOUT value=8 result=EOPNOTSUPP"),
    ("--wd-gettimeout=unsupported", WDIOC_GETTIMEOUT, errno.ENOTTY, "GETTIMEOUT result=ENOTTY"),
], ids=["settimeout", "gettimeout"])
def test_watchdog_timeout_ioctl_unsupported(devsim, option, refused, error, name):
    """Drivers with a fixed timeout, or without the read of it: that ioctl fails, the rest works."""
    sim = devsim(option)
    with Stream(sim.path("watchdog"), "r+") as wd:
        fd = wd.fileno()
        with pytest.raises(OSError) as exc:
            ioctl_int(fd, refused, 8)
        assert exc.value.errno == error
        if refused == WDIOC_SETTIMEOUT:
            assert ioctl_int(fd, WDIOC_GETTIMEOUT) == 60
        else:
            assert ioctl_int(fd, WDIOC_SETTIMEOUT, 8) == 8
        os.write(fd, b"V")
    sim.wait_event(re.escape(f"ioctl {name}"))
    sim.wait_event(r"magic-close")
    assert sim.status()["resets"] == "0"


def test_fault_commands_fail_the_next_accesses(devsim):
    """response-fail, request-fail and keepalive-fail: the next N accesses fail, then all works again."""
    sim = devsim()
    with open(sim.path("broker/ping-request"), "wb", buffering=0) as req, \
            open(sim.path("broker/ping-response"), "rb", buffering=0) as resp, \
            Stream(sim.path("watchdog"), "r+") as wd:
        req.write(b"5")
        sim.control("response-fail EIO 1\nrequest-fail EAGAIN 1\nkeepalive-fail ENODEV 2\n")
        with pytest.raises(OSError) as exc:
            os.pread(resp.fileno(), 31, 0)
        assert exc.value.errno == errno.EIO
        assert os.pread(resp.fileno(), 31, 0) == b"5"
        with pytest.raises(OSError) as exc:
            os.write(req.fileno(), b"6")
        assert exc.value.errno == errno.EAGAIN
        # Not stored, not answered.
        assert os.pread(resp.fileno(), 31, 0) == b"5"
        req.write(b"7")
        assert os.pread(resp.fileno(), 31, 0) == b"7"
        for _ in range(2):
            with pytest.raises(OSError) as exc:
                os.write(wd.fileno(), b"w")
            assert exc.value.errno == errno.ENODEV
        assert sim.status()["keepalives"] == "0"
        os.write(wd.fileno(), b"V")
        assert sim.status()["keepalives"] == "1"
        sim.control("response-fail EAGAIN 1\n")
        with pytest.raises(OSError) as exc:
            os.pread(resp.fileno(), 31, 0)
        assert exc.value.errno == errno.EAGAIN
    sim.wait_event(r"magic-close")
    texts = [t for _, t in sim.events()]
    assert texts.count("read ping-response result=EIO") == 1
    assert texts.count("read ping-response result=EAGAIN") == 1
    assert texts.count('write ping-request "6" result=EAGAIN') == 1
    assert texts.count('keepalive bytes=1 data="w" result=ENODEV') == 2
    assert 'answer "6"' not in texts


def test_late_once_delays_only_the_next_answer(devsim):
    sim = devsim("--broker-delay=50")
    sim.control("late-once 1000\n")
    with open(sim.path("broker/ping-request"), "wb", buffering=0) as req:
        sent = time.monotonic()
        req.write(b"31")
        _, answered, _ = sim.wait_event(r'answer "31"')
        assert answered - sent >= 1.0
        sent = time.monotonic()
        req.write(b"32")
        _, answered, _ = sim.wait_event(r'answer "32"')
        # Back to the configured delay (a busy machine may make it later, never earlier).
        assert 0.05 <= answered - sent < 1.0


def test_watchdog_device_semantics(devsim):
    """Opening arms, each write is one keep-alive line, one opener at a time, no reads, unknown ioctls."""
    sim = devsim("--wd-timeout=30")
    with Stream(sim.path("watchdog"), "r+") as wd:
        fd = wd.fileno()
        with pytest.raises(OSError) as exc:
            os.open(sim.path("watchdog"), os.O_RDWR)
        assert exc.value.errno == errno.EBUSY
        for _ in range(3):
            assert os.write(fd, b"w") == 1
        with pytest.raises(OSError) as exc:
            os.read(fd, 1)
        assert exc.value.errno == errno.EINVAL
        with pytest.raises(OSError) as exc:
            ioctl_int(fd, 0x80045799)
        assert exc.value.errno == errno.ENOTTY
        assert libc.fseek(wd.fp, 0, os.SEEK_SET) == 0
        assert sim.status()["wd-armed"] == "1"
        os.write(fd, b"V")
    sim.wait_event(r"magic-close")
    texts = [t for _, t in sim.events()]
    assert texts.index("open watchdog rw") + 1 == texts.index("arm timeout=30")
    assert "open watchdog rw busy" in texts
    keepalives = [(ts, t) for ts, t in sim.events() if t.startswith("keepalive")]
    assert [t for _, t in keepalives] == ['keepalive bytes=1 data="w"'] * 3 + ['keepalive bytes=1 data="V" expect-close']
    assert all(a[0] <= b[0] for a, b in zip(keepalives, keepalives[1:]))
    assert sim.status()["keepalives"] == "4"


RELEASE_CASES = [
    # id, writes before close, event expected after the release
    ("magic-close", [b"w", b"V"], r"magic-close"),
    ("no-magic", [b"w"], r"reset cause=release"),
    ("nothing-written", [], r"reset cause=release"),
    ("keepalive-after-magic", [b"V", b"w"], r"reset cause=release"),
    ("magic-inside-longer-write", [b"xVx"], r"magic-close"),
]


@pytest.mark.parametrize("writes,outcome", [c[1:] for c in RELEASE_CASES], ids=[c[0] for c in RELEASE_CASES])
def test_watchdog_release(devsim, writes, outcome):
    sim = devsim()
    with Stream(sim.path("watchdog"), "r+") as wd:
        for data in writes:
            os.write(wd.fileno(), data)
    index, _, _ = sim.wait_event(r"release watchdog")
    assert sim.wait_event(outcome, start=index)[0] == index + 1
    assert sim.status()["resets"] == ("0" if outcome == "magic-close" else "1")
    # The device is free again: a new open arms it afresh.
    with Stream(sim.path("watchdog"), "r+") as wd:
        os.write(wd.fileno(), b"V")
    sim.wait_event(r"magic-close", start=index + 2)


def test_watchdog_starvation_resets_after_timeout(devsim):
    sim = devsim()
    with Stream(sim.path("watchdog"), "r+") as wd:
        fd = wd.fileno()
        assert ioctl_int(fd, WDIOC_SETTIMEOUT, 1) == 1
        # Fed every 100 ms for 1.5 s, a 1 s watchdog holds.
        fed_until = time.monotonic() + 1.5
        while time.monotonic() < fed_until:
            os.write(fd, b"w")
            time.sleep(0.1)
        assert not any(t.startswith("reset") for _, t in sim.events())
        last_feed = time.monotonic()
        os.write(fd, b"w")
        index, reset_ts, text = sim.wait_event(r"reset cause=starvation idle_ms=(\d+) timeout=1")
        seen = time.monotonic()
        assert 0.99 <= seen - last_feed
        last_keepalive_ts = max(ts for ts, t in sim.events()[:index] if t.startswith("keepalive"))
        assert 0.99 <= reset_ts - last_keepalive_ts <= 2.0
        assert 1000 <= int(re.search(r"idle_ms=(\d+)", text).group(1)) <= 2000
        assert last_feed <= reset_ts <= seen  # the log's clock is CLOCK_MONOTONIC
        # After the reset the device no longer counts keep-alives, and closing records nothing more.
        os.write(fd, b"V")
    sim.wait_event(r'keepalive bytes=1 data="V" expect-close ignored', start=index)
    release, _, _ = sim.wait_event(r"release watchdog", start=index)
    assert [t for _, t in sim.events()[release + 1:] if t.startswith(("reset", "magic-close"))] == []
    assert sim.status()["resets"] == "1"


# Broker attributes -----------------------------------------------------------------------------

REQUEST = b"1700000000"
ANSWER_CASES = [
    # broker mode, response to REQUEST
    ("echo", b"1700000000"),
    ("echo-lf", b"1700000000\n"),
    ("echo-crlf", b"1700000000\r\n"),
    ("plus-one", b"1700000001"),
    ("empty", b"\n"),
    ("garbage", b"1700000000abc"),
]


def quote(data):
    """Bytes as the event log shows them."""
    escapes = {ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t", ord("\\"): "\\\\", ord('"'): '\\"'}
    return '"' + "".join(escapes.get(b, chr(b)) for b in data) + '"'


def ping(sim, request=REQUEST):
    """One exchange as the daemon does it: request with mode "w", response read with mode "r"."""
    with Stream(sim.path("broker/ping-request"), "w") as req:
        req.append(request)
    with Stream(sim.path("broker/ping-response"), "r") as resp:
        return resp.read_from_start(31)


@pytest.mark.parametrize("mode,answer", ANSWER_CASES, ids=[c[0] for c in ANSWER_CASES])
def test_broker_answer_mode_at_start(devsim, mode, answer):
    sim = devsim(f"--broker={mode}")
    assert ping(sim) == answer
    with open(sim.path("broker/ping-request"), "rb") as f:
        assert f.read() == REQUEST
    i, _, _ = sim.wait_event(r'write ping-request "1700000000"')
    sim.wait_event(re.escape(f"answer {quote(answer)}"), start=i)


def test_broker_answer_mode_switched_at_run_time(devsim):
    sim = devsim()
    for mode, answer in ANSWER_CASES:
        sim.control(f"mode {mode}\n")
        assert sim.status()["mode"] == mode
        assert ping(sim) == answer, mode
    # "ignore" leaves the last answer in place; "response" puts any text there.
    sim.control("mode ignore\n")
    assert ping(sim, b"42") == ANSWER_CASES[-1][1]
    sim.wait_event(r"no-answer mode=ignore")
    sim.control("response 12\\r\\nx\n")
    with open(sim.path("broker/ping-response"), "rb") as f:
        assert f.read() == b"12\r\nx"


def test_broker_late_answer(devsim):
    sim = devsim("--broker=echo-lf", "--broker-delay=300")
    sent = time.monotonic()
    assert ping(sim) == b""  # read at once: the broker has not answered yet
    _, answer_ts, _ = sim.wait_event(r'answer "1700000000\\n"')
    assert 0.3 <= answer_ts - sent < 2.0
    with open(sim.path("broker/ping-response"), "rb") as f:
        assert f.read() == b"1700000000\n"
    # Back to immediate answers at run time.
    sim.control("delay 0\n")
    assert ping(sim, b"5") == b"5\n"


def test_broker_attribute_write_replaces_content(devsim):
    sim = devsim()
    with Stream(sim.path("broker/ping-request"), "w") as req:
        req.append(b"1234567890")
    with Stream(sim.path("broker/ping-request"), "w") as req:
        req.append(b"7")
    with open(sim.path("broker/ping-request"), "rb") as f:
        assert f.read() == b"7"
    assert os.stat(sim.path("broker/ping-request")).st_size == 1
    sim.wait_event(r"open ping-request w trunc")


def test_state_target_present(devsim):
    sim = devsim()
    for word in (b"reboot", b"up"):
        with Stream(sim.path("broker/system-state-target"), "w") as target:
            target.append(word)
        with open(sim.path("broker/system-state-target"), "rb") as f:
            assert f.read() == word
    sim.wait_event(r'write system-state-target "reboot"')
    sim.wait_event(r'write system-state-target "up"')


BROKER_FILES = ["ping-request", "ping-response", "system-state-target"]
PRESENCE_CASES = [
    # id, start option, control word and status key, the files that come and go with it
    ("state-target", "--no-state-target", "state-target", ["system-state-target"]),
    ("broker", "--no-broker", "broker", ["ping-request", "ping-response"]),
]


def assert_absent(sim, names):
    """names missing from every view: lookup, readdir, and opens with and without creation."""
    assert sorted(os.listdir(sim.path("broker"))) == sorted(set(BROKER_FILES) - set(names))
    for name in names:
        path = sim.path(f"broker/{name}")
        assert not os.path.exists(path)
        for flags in (os.O_RDONLY, os.O_WRONLY, os.O_RDWR):
            with pytest.raises(OSError) as exc:
                os.close(os.open(path, flags))
            assert exc.value.errno == errno.ENOENT, (name, flags)
        # fopen "w" creates: like sysfs, nothing can be created under the driver's directory.
        with pytest.raises(OSError) as exc:
            Stream(path, "w").close()
        assert exc.value.errno == errno.EACCES, name


@pytest.mark.parametrize("option,word,names", [c[1:] for c in PRESENCE_CASES], ids=[c[0] for c in PRESENCE_CASES])
def test_attributes_absent_at_start_appear_and_vanish(devsim, option, word, names):
    sim = devsim(option)
    assert_absent(sim, names)
    assert sim.status()[word] == "absent"
    # A launcher can make them appear (and vanish) while the daemon runs.
    sim.control(f"{word} present\n")
    assert sim.status()[word] == "present"
    assert sorted(os.listdir(sim.path("broker"))) == sorted(BROKER_FILES)
    for name in names:
        with Stream(sim.path(f"broker/{name}"), "w") as f:
            f.append(b"7")
        with open(sim.path(f"broker/{name}"), "rb") as f:
            assert f.read() == b"7"
    sim.control(f"{word} absent\n")
    assert sim.status()[word] == "absent"
    assert_absent(sim, names)
    texts = [t for _, t in sim.events()]
    appeared = texts.index(f'control "{word} present"')
    assert texts.index(f'control "{word} absent"') > appeared


def test_broker_appearing_late_answers(devsim):
    sim = devsim("--no-broker", "--broker=echo-lf")
    sim.control("broker present\n")
    assert ping(sim) == b"1700000000\n"


def test_broker_vanishing_kills_open_descriptors(devsim):
    """Like I/O on a sysfs attribute of a removed kobject: ENODEV, also after the broker is back."""
    sim = devsim()
    with open(sim.path("broker/ping-request"), "wb", buffering=0) as req, \
            open(sim.path("broker/ping-response"), "rb", buffering=0) as resp:

        def assert_dead():
            with pytest.raises(OSError) as exc:
                req.write(b"12")
            assert exc.value.errno == errno.ENODEV
            with pytest.raises(OSError) as exc:
                os.pread(resp.fileno(), 31, 0)
            assert exc.value.errno == errno.ENODEV

        # Kept open across rounds, the way the daemon holds them.
        req.write(b"11")
        assert os.pread(resp.fileno(), 31, 0) == b"11"
        sim.control("broker absent\n")
        assert_dead()
        # "response" while absent sets what the broker shows when it is back.
        sim.control("response 9\nbroker present\n")
        assert_dead()
        # A broker that loaded again starts afresh; new descriptors work.
        with open(sim.path("broker/ping-request"), "rb") as f:
            assert f.read() == b""
        with open(sim.path("broker/ping-response"), "rb") as f:
            assert f.read() == b"9"
        assert ping(sim, b"13") == b"13"
    # Closing the dead descriptors is still an ordinary release.
    sim.wait_event(r"release ping-request")
    sim.wait_event(r"release ping-response")
    texts = [t for _, t in sim.events()]
    assert texts.count('write ping-request "12" result=ENODEV') == 2
    assert texts.count("read ping-response result=ENODEV") == 2
    assert [t for t in texts if t.startswith("answer")] == ['answer "11"', 'answer "13"']


def test_broker_vanishing_drops_pending_answers(devsim):
    sim = devsim("--broker-delay=200")
    with Stream(sim.path("broker/ping-request"), "w") as req:
        req.append(b"21")
    sim.control("broker absent\nbroker present\n")
    with Stream(sim.path("broker/ping-request"), "w") as req:
        req.append(b"22")
    # Answers come in order of their due time: had "21" survived, it would come before "22".
    index, _, _ = sim.wait_event(r'answer "22"')
    assert [t for _, t in sim.events()[:index] if t.startswith("answer")] == []


# Control file and process ----------------------------------------------------------------------

@pytest.mark.parametrize("text", ["mode nope\n", "delay -1\n", "state-target maybe\n", "broker maybe\n",
                                  "frobnicate\n",
                                  "mode empty\nmode nope\n", "response bad\\q\n",
                                  "response-fail EFOO 1\n", "keepalive-fail EIO\n", "request-fail EIO -1\n",
                                  "late-once soon\n"])
def test_control_rejects_bad_commands(devsim, text):
    sim = devsim()
    before = sim.status()
    with pytest.raises(OSError) as exc:
        sim.control(text)
    assert exc.value.errno == errno.EINVAL
    assert sim.status() == before  # nothing of a rejected write is applied
    sim.wait_event(r"control-error .*")


@pytest.mark.parametrize("sig,ignored", [(signal.SIGTERM, ()), (signal.SIGINT, ()),
                                        (signal.SIGINT, (signal.SIGINT, signal.SIGQUIT)),
                                        (signal.SIGHUP, (signal.SIGHUP,))],
                         ids=["SIGTERM", "SIGINT", "SIGINT inherited ignored", "SIGHUP inherited ignored"])
def test_signal_unmounts_and_exits(devsim, sig, ignored):
    sim = devsim(ignored=ignored)
    assert mounted(sim.mnt)
    sim.stop(sig)
    assert sim.proc.returncode == 0
    assert not mounted(sim.mnt)
    assert sim.events()[-1][1] == "stop"


def test_killed_devsim_leaves_no_mount(devsim):
    sim = devsim()
    sim.kill()
    deadline = time.monotonic() + EVENT_TIMEOUT_S
    while mounted(sim.mnt) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not mounted(sim.mnt), "fusermount3's auto_unmount helper should have unmounted"
