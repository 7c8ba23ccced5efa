"""What an integrator gets: `cmake --install` of a build tree into a DESTDIR, the systemd unit
(checked by systemd-analyze verify), the defaults file, the man page against the usage text; the
Debian package of debian/, built twice by packaging/build-deb.sh (contents, control fields,
Depends against the libraries the program really links and the libsystemd entry points it binds,
lintian, the two builds byte for byte, the maintainer scripts in a clean Debian 12 tree); and,
for armhf, a cross build with nothing but a compiler, a sysroot and pkg-config.

The build tree comes from env VORN_BUILD_DIR (default: the tree of VORN_MGR). For a cross build
(scripts/test-armhf.sh) set VORN_DEB_ARCH=armhf: the program then runs under qemu-arm, the
libraries are looked up in the sysroot's package trees (VORN_ARMHF_SYSROOT), and the package is
built cross in a build chroot. VORN_DEB_OUT: a directory where the first build's package files
are kept; VORN_DEB_TESTS=off leaves the package out (scripts/test.sh --sanitize: the package is
built from the sources, not from the sanitizer's build tree). Missing tools (systemd-analyze, dpkg-buildpackage, lintian, man, mandoc, mmdebstrap)
and a missing root skip the test, or fail it under CI=true.
"""

import glob
import gzip
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import BINARY, ROOT, unavailable, vorn_world

BUILD_DIR = os.path.abspath(os.environ.get("VORN_BUILD_DIR", os.path.dirname(os.path.dirname(BINARY))))


def _cache(name):
    path = os.path.join(BUILD_DIR, "CMakeCache.txt")
    if not os.path.exists(path):
        pytest.fail(f"no configured build tree at {BUILD_DIR} (set VORN_BUILD_DIR)")
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def _host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


DEB_ARCH = os.environ.get("VORN_DEB_ARCH") or _host_arch()
NATIVE = DEB_ARCH == _host_arch()

def sysroot():
    return os.environ.get("VORN_ARMHF_SYSROOT", os.path.join(ROOT, ".armhf-sysroot"))


def program(path):
    """The command that runs a program of the build's architecture: foreign ones under qemu."""
    if NATIVE:
        return [path]
    return [tool("qemu-arm"), "-L", sysroot(), path]


def built_program():
    return os.path.join(BUILD_DIR, "src", "vorn-mgr")


def version():
    return _cache("CMAKE_PROJECT_VERSION")


def unit_dir(prefix):
    configured = _cache("VORN_SYSTEMD_UNIT_DIR")
    return configured if configured.startswith("/") else os.path.join(prefix, configured)


def sysconf_dir(prefix):
    return "/etc" if prefix in ("/", "/usr") else os.path.join(prefix, "etc")


def expected_files(prefix):
    """Path (relative to the root) -> mode of every file an installation with this prefix makes."""
    return {
        os.path.join(prefix, "sbin/vorn-mgr").lstrip("/"): 0o755,
        os.path.join(unit_dir(prefix), "vorn-mgr.service").lstrip("/"): 0o644,
        os.path.join(sysconf_dir(prefix), "default/vorn-mgr").lstrip("/"): 0o644,
        os.path.join(prefix, "share/man/man8/vorn-mgr.8.gz").lstrip("/"): 0o644,
        os.path.join(prefix, "share/doc/vorn-mgr/README.md").lstrip("/"): 0o644,
        os.path.join(prefix, "share/doc/vorn-mgr/LICENSE").lstrip("/"): 0o644,
    }


def tool(name):
    path = shutil.which(name)
    if path is None:
        unavailable(f"{name} not installed (scripts/install-deps.sh installs it)")
    return path


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


@pytest.fixture
def tmp():
    path = tempfile.mkdtemp(prefix="vorn-packaging-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def install(destdir, prefix):
    result = run("cmake", "--install", BUILD_DIR, "--prefix", prefix, env={**os.environ, "DESTDIR": destdir})
    assert result.returncode == 0, result.stderr
    return destdir


def tree(root):
    """Relative path -> permission bits of every file (and link) under root."""
    found = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def unit_lines(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


# cmake --install --------------------------------------------------------------------------------

@pytest.mark.parametrize("prefix", ["/usr", "/usr/local", "/opt/vorn"])
def test_install_into_destdir_makes_exactly_the_expected_files(tmp, prefix):
    root = install(os.path.join(tmp, "root"), prefix)
    assert tree(root) == expected_files(prefix)
    # The unit names the program and the defaults file where this installation put them.
    lines = unit_lines(os.path.join(root, unit_dir(prefix).lstrip("/"), "vorn-mgr.service"))
    assert f"ExecStart={os.path.join(prefix, 'sbin/vorn-mgr')} $VORN_MGR_OPTS" in lines
    assert f"EnvironmentFile=-{os.path.join(sysconf_dir(prefix), 'default/vorn-mgr')}" in lines


def test_unit_as_decided_and_verified_by_systemd(tmp):
    analyze = tool("systemd-analyze")
    root = install(os.path.join(tmp, "root"), "/usr")
    unit = os.path.join(root, unit_dir("/usr").lstrip("/"), "vorn-mgr.service")
    lines = unit_lines(unit)
    for wanted in ["Type=notify", "Restart=no", "EnvironmentFile=-/etc/default/vorn-mgr",
                   'Environment="VORN_MGR_OPTS=-w -m"',
                   "ExecStart=/usr/sbin/vorn-mgr $VORN_MGR_OPTS", "Documentation=man:vorn-mgr(8)",
                   # From early boot, once the modules are loaded, to the end of the shutdown.
                   "DefaultDependencies=no", "After=systemd-modules-load.service", "Before=sysinit.target",
                   "WantedBy=sysinit.target",
                   # The OOM killer takes anything else first; the daemon locks its memory.
                   "OOMScoreAdjust=-1000", "LimitMEMLOCK=infinity"]:
        assert wanted in lines
    # Supervised by the hardware watchdog, not by systemd's; never restarted behind its back; not
    # stopped with the ordinary services; no ordering after the bus, which comes after sysinit.
    assert not [line for line in lines
                if line.startswith(("WatchdogSec=", "Requires=", "BindsTo=", "Conflicts=", "After=dbus"))]

    # systemd-analyze wants the program at the path the unit names: verify a copy that names the
    # staged program, and let it find the staged man page.
    checked = os.path.join(tmp, "vorn-mgr.service")
    with open(unit) as src, open(checked, "w") as dst:
        dst.write(src.read().replace("ExecStart=/usr/sbin/", f"ExecStart={root}/usr/sbin/"))
    result = run(analyze, "verify", checked, env={**os.environ, "MANPATH": os.path.join(root, "usr/share/man")})
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stdout + result.stderr
    # The sandbox, as systemd rates it: exposure 2.5 at most (of 10).
    result = run(analyze, "security", "--offline=true", "--threshold=25", checked)
    exposure = re.search(r"Overall exposure level for vorn-mgr\.service: (\d+\.\d+)", result.stdout)
    print(f"\nsystemd-analyze security: exposure {exposure.group(1) if exposure else '?'}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert exposure and float(exposure.group(1)) <= 2.5, result.stdout


# The unit's privileged step before the sandbox, run as systemd runs it, against a /var/lib of its
# own: a tmpfs in a private mount namespace, whose shell is PID 1 of a PID namespace of its own (the
# host: the step enters PID 1's mount namespace; every mount of the test ends with these
# namespaces). systemd runs even a "+" command in a mount namespace of its own, where the record's
# directory is already bound onto itself; the sandbox is a slave copy of the host's namespace with
# the same bind, as ReadWritePaths= makes it. The device's late remount is a remount of the host's
# /var/lib. One script in three roles, sequenced by the sandbox, which enters the host's namespace
# for the host's steps. Prints key=value lines.
RECORD_STEP_SCRIPT = r"""
set -u
role=$1 case=$2
shift 2
d=/var/lib/vorn-mgr
# The host's mounts of the directory, each "MOUNT'S-OWN-FLAG FILE-SYSTEM'S-FLAG;" (rw or ro).
mounts() {
    awk -v d=$d '$5 == d { for (i = 7; $i != "-"; i++); split($6, m, ","); split($(i + 3), s, ",")
        printf "%s %s;", m[1], s[1] }' /proc/self/mountinfo
}
bind_in_namespace='d=$1; shift; [ ! -d $d ] || mount --bind $d $d || exit 1; exec "$@"'
start() {
    [ "$case" = read-only-without-step ] && return 0
    unshare -m --propagation slave sh -c "$bind_in_namespace" sh $d "$@" >/dev/null 2>&1
}
record() { sh -c "echo run >$d/run" 2>/dev/null && echo written || echo refused; }
case $role in
host)
    # PID 1 of its own PID namespace: the step must not reach this machine's PID 1.
    [ $$ = 1 ] || exit 89
    mount -t tmpfs -o size=1m,mode=0755 tmpfs /var/lib || exit 90
    [ "$case" = missing ] || mkdir -m 0700 $d
    [ "$case" = writable ] || mount -o remount,ro /var/lib || exit 91
    start "$@"
    echo "status=$?"
    echo "mounts=$(mounts)"
    [ "$case" = missing ] && exit 0
    unshare -m --propagation slave sh -c "$RECORD_STEP_SCRIPT" sh sandbox "$case" "$@"
    ;;
sandbox)
    mount --bind $d $d || exit 92
    echo "before_remount=$(record)"
    # The unit started again in the same boot, the root still read-only.
    nsenter --mount=/proc/1/ns/mnt sh -c "$RECORD_STEP_SCRIPT" sh again "$case" "$@"
    nsenter --mount=/proc/1/ns/mnt mount -o remount,rw /var/lib || exit 93
    echo "after_remount=$(record)"
    ;;
again)
    start "$@"
    echo "again_status=$?"
    echo "again_mounts=$(mounts)"
    ;;
esac
"""


@pytest.mark.parametrize("case,expected", [
    # A writable root: nothing is mounted, the record is written from the start.
    ("writable", {"status": "0", "mounts": "", "before_remount": "written", "after_remount": "written",
                  "again_mounts": ""}),
    # A root still read-only at the start: a bind writable of its own on the read-only file system,
    # the record written once the file system is remounted, and no second bind at a second start
    # before that.
    ("read-only", {"status": "0", "mounts": "rw ro;", "before_remount": "refused",
                   "after_remount": "written", "again_status": "0", "again_mounts": "rw ro;"}),
    # Without the step the sandbox keeps the read-only flag: the fault the step is there for.
    ("read-only-without-step", {"mounts": "", "before_remount": "refused", "after_remount": "refused"}),
    # No directory: the step fails (the unit goes on, "-"), nothing is mounted.
    ("missing", {"mounts": ""}),
])
def test_unit_binds_the_record_directory_writable_only_on_a_read_only_start(tmp, case, expected):
    if os.geteuid() != 0:
        unavailable("mounts in a private mount namespace need root")
    unshare = tool("unshare")
    tool("nsenter")
    root = install(os.path.join(tmp, "root"), "/usr")
    lines = unit_lines(os.path.join(root, unit_dir("/usr").lstrip("/"), "vorn-mgr.service"))
    steps = [line for line in lines if line.startswith("ExecStartPre=")]
    # Outside the sandbox with full privileges ("+"), and never a reason to fail the start ("-").
    assert len(steps) == 1 and steps[0].startswith("ExecStartPre=-+/"), steps
    command = shlex.split(steps[0][len("ExecStartPre=-+"):])
    result = run(unshare, "-m", "-p", "-f", "--mount-proc", "--propagation", "private", "sh", "-c", RECORD_STEP_SCRIPT,
                 "sh", "host", case, *command, env={**os.environ, "RECORD_STEP_SCRIPT": RECORD_STEP_SCRIPT}, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    seen = dict(line.split("=", 1) for line in result.stdout.splitlines())
    assert {key: seen.get(key) for key in expected} == expected, result.stdout + result.stderr
    if case == "missing":
        assert seen["status"] != "0"


class UserManager:
    """A real systemd manager (systemd --user) in a private mount namespace, where a tmpfs on
    /run/systemd tells it that the machine runs systemd; its units and runtime directory live in
    a temporary directory, and systemctl reaches it through the private socket there."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.runtime = os.path.join(workdir, "run")
        self.units = os.path.join(workdir, "config", "systemd", "user")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(self.units)
        self.log = open(os.path.join(workdir, "manager.log"), "w")
        env = {**os.environ, "XDG_RUNTIME_DIR": self.runtime, "XDG_CONFIG_HOME": os.path.join(workdir, "config"),
               "HOME": workdir}
        env.pop("NOTIFY_SOCKET", None)
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs none /run/systemd && mkdir /run/systemd/system && exec /lib/systemd/systemd --user"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 30
        while self.systemctl("show", "-p", "Version").returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                with open(os.path.join(workdir, "manager.log")) as f:
                    unavailable(f"systemd --user did not come up in a private mount namespace: {f.read()[-500:]}")
            time.sleep(0.05)

    def systemctl(self, *args):
        return run("systemctl", "--user", *args, env={**os.environ, "XDG_RUNTIME_DIR": self.runtime}, timeout=60)

    def show(self, unit, *names):
        result = self.systemctl("show", "-p", ",".join(names), unit)
        assert result.returncode == 0, result.stderr
        return dict(line.split("=", 1) for line in result.stdout.splitlines())

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def user_manager(tmp):
    if os.geteuid() != 0 or shutil.which("unshare") is None or not os.path.exists("/lib/systemd/systemd"):
        unavailable("a systemd manager in a private mount namespace needs root, unshare and systemd")
    manager = UserManager(os.path.join(tmp, "manager"))
    try:
        yield manager
    finally:
        manager.close()


# Left out under a user manager: what needs the system manager, and the privileged step for the
# record's directory, which would act in this machine's mount namespace.
USER_MANAGER_CANNOT = ("ProtectSystem=", "PrivateMounts=", "ProtectKernelTunables=", "ReadWritePaths=", "ProtectHome=",
                       "PrivateTmp=", "ProtectKernelModules=", "ProtectKernelLogs=", "ProtectControlGroups=",
                       "ProtectClock=", "ProtectHostname=", "ProtectProc=", "ProcSubset=", "PrivateNetwork=",
                       "DevicePolicy=", "DeviceAllow=", "IPAddressDeny=", "OOMScoreAdjust=", "ExecStartPre=")


@pytest.mark.parametrize("options,started", [
    ("--disable-syslog", True),
    # No broker on this machine: the start waits for it, unarmed, fails after 30 s, and the unit
    # does not try again.
    ("-w --disable-syslog", False),
], ids=["ready-with-status", "failure-is-not-restarted"])
def test_unit_under_a_real_systemd_manager(tmp, user_manager, options, started):
    if not NATIVE:
        pytest.skip(f"the {DEB_ARCH} program does not run under this machine's systemd")
    if "-w" in options and os.path.exists("/dev/watchdog"):
        pytest.skip("/dev/watchdog exists: -w would arm the machine's real watchdog")
    root = install(os.path.join(tmp, "root"), "/usr")
    defaults = os.path.join(tmp, "vorn-mgr.defaults")
    with open(defaults, "w") as f:
        f.write(f'VORN_MGR_OPTS="{options}"\n')
    # The installed unit, with the staged program and this test's defaults file.
    with open(os.path.join(root, unit_dir("/usr").lstrip("/"), "vorn-mgr.service")) as src:
        text = src.read()
    text = text.replace("ExecStart=/usr/sbin/", f"ExecStart={root}/usr/sbin/")
    text = text.replace("EnvironmentFile=-/etc/default/vorn-mgr", f"EnvironmentFile=-{defaults}")
    # The sandbox's mount namespace needs the system manager (the device VM runs it there): a
    # user manager ends the start with status 226. What is tried here is the rest of the unit.
    dropped = USER_MANAGER_CANNOT
    if vorn_world.sanitized(os.path.join(root, "usr/sbin/vorn-mgr")):
        # The sanitizer's leak check at the end stops the process' threads with ptrace, which
        # the system-call filter forbids (a leak check that fails ends the run with status 1).
        dropped += ("SystemCallFilter=", "SystemCallErrorNumber=")
    text = "\n".join(x for x in text.splitlines() if not x.startswith(dropped))
    with open(os.path.join(user_manager.units, "vorn-mgr.service"), "w") as dst:
        dst.write(text)
    assert user_manager.systemctl("daemon-reload").returncode == 0

    # Type=notify: start returns once READY=1 came from the main process, or the start failed.
    start = user_manager.systemctl("start", "vorn-mgr.service")
    state = user_manager.show("vorn-mgr.service", "ActiveState", "StatusText", "Result", "ExecMainStatus",
                              "NRestarts", "MainPID")
    if started:
        assert start.returncode == 0, start.stderr
        assert state["ActiveState"] == "active"
        assert state["StatusText"] == "running without watchdog supervision and state marking"
        with open(f"/proc/{state['MainPID']}/cmdline", "rb") as f:
            assert f.read().split(b"\0")[:2] == [f"{root}/usr/sbin/vorn-mgr".encode(), b"--disable-syslog"]
        assert user_manager.systemctl("stop", "vorn-mgr.service").returncode == 0
        state = user_manager.show("vorn-mgr.service", "ActiveState", "Result", "ExecMainStatus")
        assert (state["ActiveState"], state["Result"], state["ExecMainStatus"]) == ("inactive", "success", "0")
    else:
        assert start.returncode != 0
        assert (state["ActiveState"], state["Result"], state["ExecMainStatus"]) == ("failed", "exit-code", "1")
        # systemd's own reading of the unit: no restart is coming.
        assert user_manager.show("vorn-mgr.service", "Restart", "NRestarts") == {"Restart": "no", "NRestarts": "0"}


def test_defaults_file_sets_options_the_program_accepts(tmp):
    root = install(os.path.join(tmp, "root"), "/usr")
    defaults = os.path.join(root, "etc/default/vorn-mgr")
    result = run("sh", "-c", '. "$1" && printf %s "$VORN_MGR_OPTS"', "sh", defaults)
    assert result.returncode == 0 and result.stdout == "-w -m"
    # Every option is parsed before -h ends the run: a bad one would end it with status 1.
    result = run(*program(os.path.join(root, "usr/sbin/vorn-mgr")), *shlex.split(result.stdout), "-h")
    assert result.returncode == 0, result.stdout + result.stderr


def man_source(root):
    with gzip.open(os.path.join(root, "usr/share/man/man8/vorn-mgr.8.gz"), "rt") as f:
        return f.read()


def man_options(source):
    """Option names of the OPTIONS section's tags (the line after each .TP)."""
    section = source.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    tags = re.findall(r"^\.TP\n(.*)$", section, flags=re.M)
    names = set()
    for tag in tags:
        names.update(re.findall(r"\\-\\-[a-z]+(?:\\-[a-z]+)*|\\-[a-z](?![a-z\\])", tag))
    return {name.replace("\\-", "-") for name in names}


def usage_options():
    result = run(*program(built_program()), "-h")
    assert result.returncode == 0
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-z])(?![\w-])", result.stdout))


def changelog_date():
    """The date of the newest entry of debian/changelog, the release the man page documents."""
    result = run("dpkg-parsechangelog", "-l", os.path.join(ROOT, "debian/changelog"), "-S", "Timestamp")
    assert result.returncode == 0, result.stderr
    return time.strftime("%Y-%m-%d", time.gmtime(int(result.stdout)))


def test_man_page_and_usage_list_the_same_options_and_the_page_is_clean(tmp):
    man = tool("man")
    mandoc = tool("mandoc")
    root = install(os.path.join(tmp, "root"), "/usr")
    source = man_source(root)
    assert source.splitlines()[0] == f'.TH VORN-MGR 8 "{changelog_date()}" "vorn-mgr {version()}" "System Administration"'
    # Self-contained: what the broker must answer, the unit, the files; nothing that only the
    # source tree has.
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "BROKER", "EXIT STATUS", "SIGNALS", "SYSTEMD",
                    "WATCHDOG CONFLICT", "FILES", "EXAMPLES"]:
        assert f"\n.SH {section}\n" in source
    assert not re.search(r"tools/|scripts/|devsim|README", source)
    assert man_options(source) == usage_options()
    page = os.path.join(tmp, "vorn-mgr.8")
    with open(page, "w") as f:
        f.write(source)
    result = run(mandoc, "-Tlint", page)
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stdout + result.stderr
    result = run(man, "--warnings", "-l", os.path.join(root, "usr/share/man/man8/vorn-mgr.8.gz"),
                 env={**os.environ, "MANWIDTH": "80", "PAGER": "cat"})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # Bold and underline come as overstrikes (c BS c): plain text for the reader's check.
    assert "RuntimeWatchdogSec=" in re.sub(r".\x08", "", result.stdout)


def test_version_option_prints_the_project_version():
    result = run(*program(built_program()), "--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"vorn-mgr {version()}\n", "")


# The Debian package -----------------------------------------------------------------------------

def package_cache():
    """Where packages fetched for build chroots and clean trees are kept between runs."""
    base = os.environ.get("VORN_DEB_BUILD_CACHE") or os.path.join(os.path.expanduser("~"), ".cache/vorn-mgr/deb-build")
    path = os.path.join(base, "archives")
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture(scope="module")
def builds():
    """The package built twice by packaging/build-deb.sh, from source directories of different
    paths: [{file name: path} of build 1, of build 2]."""
    if os.environ.get("VORN_DEB_TESTS") == "off":
        pytest.skip("VORN_DEB_TESTS=off: the package is checked by the run without --sanitize")
    for name in ("dpkg-buildpackage", "dh", "dpkg-deb"):
        tool(name)
    if not NATIVE and (os.geteuid() != 0 or shutil.which("mmdebstrap") is None):
        unavailable(f"the {DEB_ARCH} package is built in a build chroot: needs root and mmdebstrap")
    work = tempfile.mkdtemp(prefix="vorn-deb-")
    try:
        started = time.monotonic()
        result = run(os.path.join(ROOT, "packaging/build-deb.sh"), "--arch", DEB_ARCH, "--builds", "2", work,
                     env={**os.environ, "VORN_DEB_BUILD_CACHE": os.path.dirname(package_cache())}, timeout=3600)
        assert result.returncode == 0, (result.stdout + result.stderr)[-6000:]
        print(f"\ntwo {DEB_ARCH} package builds: {time.monotonic() - started:.0f} s")
        found = [{name: os.path.join(work, str(n), name) for name in os.listdir(os.path.join(work, str(n)))}
                 for n in (1, 2)]
        keep = os.environ.get("VORN_DEB_OUT")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for path in found[0].values():
                shutil.copy2(path, keep)
        yield found
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="module")
def deb(builds):
    return builds[0][f"vorn-mgr_{version()}_{DEB_ARCH}.deb"]


def needed(program):
    result = run("readelf", "-d", program)
    assert result.returncode == 0, result.stderr
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout)


def package_of(soname):
    """The Debian package that ships a library, as dpkg (or the sysroot's trees) knows it."""
    if NATIVE:
        cache = run("ldconfig", "-p").stdout
        paths = re.findall(rf"^\s*{re.escape(soname)} \(([^)]*)\) => (\S+)$", cache, flags=re.M)
        arch_paths = [p for flags, p in paths if "x86-64" in flags or "64" not in flags] or [p for _, p in paths]
        assert arch_paths, f"{soname} not known to ldconfig"
        owner = run("dpkg", "-S", os.path.realpath(arch_paths[0]))
        if owner.returncode != 0:
            owner = run("dpkg", "-S", arch_paths[0])
        assert owner.returncode == 0, owner.stderr
        return owner.stdout.split(":", 1)[0].split(",")[0].strip()
    for control in glob.glob(os.path.join(sysroot(), ".deb-trees", "*", "DEBIAN", "control")):
        tree_root = os.path.dirname(os.path.dirname(control))
        if glob.glob(os.path.join(tree_root, "**", soname), recursive=True):
            with open(control) as f:
                return re.search(r"^Package: (\S+)$", f.read(), flags=re.M).group(1)
    raise AssertionError(f"no package tree in {sysroot()} ships {soname}")


# Path -> mode of every file of the package. The unit where Debian 12's systemd keeps units, on
# every architecture.
PACKAGE_FILES = {
    "usr/sbin/vorn-mgr": 0o755,
    "lib/systemd/system/vorn-mgr.service": 0o644,
    "etc/default/vorn-mgr": 0o644,
    "usr/share/man/man8/vorn-mgr.8.gz": 0o644,
    "usr/share/doc/vorn-mgr/README.md.gz": 0o644,
    "usr/share/doc/vorn-mgr/changelog.gz": 0o644,
    "usr/share/doc/vorn-mgr/copyright": 0o644,
    "usr/share/lintian/overrides/vorn-mgr": 0o644,
}


def depends(deb):
    """Package name -> (relation, version) or None, from the package's Depends."""
    field = run("dpkg-deb", "-f", deb, "Depends").stdout.strip()
    found = {}
    for item in field.split(","):
        match = re.fullmatch(r"\s*([a-z0-9.+-]+)(?: \((>=|=) ([^)]+)\))?\s*", item)
        assert match, field
        found[match.group(1)] = (match.group(2), match.group(3)) if match.group(2) else None
    return found


def test_deb_contents_and_control_fields(deb, tmp):
    listing = run("dpkg-deb", "-c", deb)
    assert listing.returncode == 0, listing.stderr
    files = {}
    for line in listing.stdout.splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path[2:]] = mode
    assert files == {path: stat.filemode(stat.S_IFREG | bits) for path, bits in PACKAGE_FILES.items()}

    fields = {name: run("dpkg-deb", "-f", deb, name).stdout.strip()
              for name in ["Package", "Version", "Architecture", "Section", "Priority"]}
    assert fields == {"Package": "vorn-mgr", "Version": version(), "Architecture": DEB_ARCH, "Section": "admin",
                      "Priority": "optional"}
    assert run("dpkg-deb", "-f", deb, "Maintainer").stdout.strip()

    # Depends names exactly the packages of the libraries the program links, and libsystemd0,
    # which it opens only when it uses the bus or the journal.
    extracted = os.path.join(tmp, "deb")
    assert run("dpkg-deb", "-x", deb, extracted).returncode == 0
    linked = {package_of(soname) for soname in needed(os.path.join(extracted, "usr/sbin/vorn-mgr"))}
    assert "libsystemd0" not in linked
    found = depends(deb)
    assert set(found) == linked | {"libsystemd0"}
    # The C library's symbols files always give the lowest version that has what is used.
    assert found["libc6"] and found["libc6"][0] == ">="

    # The administrator's defaults survive upgrades; the packaged unit runs the packaged program.
    control = os.path.join(tmp, "control")
    assert run("dpkg-deb", "-e", deb, control).returncode == 0
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == ["/etc/default/vorn-mgr"]
    lines = unit_lines(os.path.join(extracted, "lib/systemd/system/vorn-mgr.service"))
    assert "ExecStart=/usr/sbin/vorn-mgr $VORN_MGR_OPTS" in lines
    assert "EnvironmentFile=-/etc/default/vorn-mgr" in lines

    # The licence of the source, word for word, and the notices of what is linked in.
    with open(os.path.join(extracted, "usr/share/doc/vorn-mgr/copyright")) as f:
        copyright_text = f.read()
    with open(os.path.join(ROOT, "LICENSE")) as f:
        licence = f.read()
    assert "License: Expat" in copyright_text
    terms = licence.split("\n\n", 2)[2]
    # The words of the copyright file without its paragraph marks (" .").
    words = " ".join(word for line in copyright_text.splitlines() if line.strip() != "." for word in line.split())
    assert " ".join(terms.split()) in words
    assert "Niels Provos and Nick Mathewson" in words and "GCC RUNTIME LIBRARY EXCEPTION" in words


def libsystemd_symbols():
    """libsystemd0's symbols file of DEB_ARCH: this machine's, or the sysroot's package tree."""
    if NATIVE:
        path = f"/var/lib/dpkg/info/libsystemd0:{DEB_ARCH}.symbols"
    else:
        path = os.path.join(sysroot(), ".deb-trees/libsystemd0/DEBIAN/symbols")
    if not os.path.exists(path):
        unavailable(f"no symbols file of libsystemd0 at {path}")
    with open(path) as f:
        return dict(re.findall(r"^ (\w+)@\S+ (\S+)$", f.read(), flags=re.M))


def test_depends_on_the_first_libsystemd0_with_every_entry_point_the_program_binds(deb):
    with open(os.path.join(ROOT, "lib/src/sys/UnixInitSys-entry.cpp")) as f:
        bound = re.findall(r'bindEntryPoint\(library, sd\.\w+, "(\w+)"\)', f.read())
    assert "sd_bus_open_system" in bound
    symbols = libsystemd_symbols()
    missing = [name for name in bound if name not in symbols]
    assert not missing, f"not exported by libsystemd0: {missing}"
    first = max(int(symbols[name]) for name in bound)
    assert depends(deb)["libsystemd0"] == (">=", str(first))


def test_lintian_finds_nothing(builds):
    lintian = tool("lintian")
    # The .changes: the binary packages, and the source package of a native build.
    changes = builds[0][f"vorn-mgr_{version()}_{DEB_ARCH}.changes"]
    result = run(lintian, "--pedantic", "-E", "-I", "--no-cfg", changes, timeout=900)
    assert result.returncode == 0 and result.stdout == "", result.stdout + result.stderr


def differences(a, b):
    """Why two packages differ: control data, and the listing and content of their members."""
    found = []
    for what in (["-I"], ["--ctrl-tarfile"], ["-c"]):
        one, two = (subprocess.run(["dpkg-deb", *what, path], capture_output=True).stdout for path in (a, b))
        if one != two:
            found.append(f"dpkg-deb {what[0]} differs")
    with tempfile.TemporaryDirectory() as work:
        for name, path in (("a", a), ("b", b)):
            subprocess.run(["dpkg-deb", "-x", path, os.path.join(work, name)], check=True)
        for rel in sorted(tree(os.path.join(work, "a"))):
            one, two = (os.path.join(work, side, rel) for side in ("a", "b"))
            if not os.path.exists(two) or open(one, "rb").read() != open(two, "rb").read():
                found.append(f"{rel} differs")
    return found


def test_two_builds_give_the_same_bytes(builds):
    first, second = builds
    assert set(first) == set(second)
    compared = sorted(name for name in first if name.endswith((".deb", ".dsc", ".tar.xz")))
    assert f"vorn-mgr_{version()}_{DEB_ARCH}.deb" in compared
    for name in compared:
        with open(first[name], "rb") as a, open(second[name], "rb") as b:
            same = a.read() == b.read()
        assert same, f"{name}: " + ", ".join(differences(first[name], second[name]) if name.endswith(".deb") else [])


def source_copy(dest):
    """The source as a fresh clone has it (tracked files, and new ones git would add), without
    build trees: what a distribution builds from."""
    os.makedirs(dest)
    listed = run("git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    assert listed.returncode == 0, listed.stderr
    for rel in filter(None, listed.stdout.split("\0")):
        path = os.path.join(ROOT, rel)
        if not os.path.lexists(path):
            continue
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(path, target, follow_symlinks=False)


def failed_unit_tests(output):
    """The verbose ctest output of each unit test that failed in the build, in full."""
    failed = re.findall(r"^\s*(\d+) - \S+ \(Failed\)$", output, flags=re.M)
    return "".join(line + "\n" for line in output.splitlines()
                   if any(line.startswith(f"{number}: ") for number in failed))


def test_debian_build_with_its_unit_tests_passes_as_a_build_daemon_runs_it(tmp):
    """Plain dpkg-buildpackage -b, tests on (dh_auto_test runs the unit tests), with the
    distribution's own compiler flags, as a build daemon runs it: an unprivileged user, no
    network, no CI variable. What needs more than that is skipped there, never failed."""
    if os.environ.get("VORN_DEB_TESTS") == "off":
        pytest.skip("VORN_DEB_TESTS=off: the package is checked by the run without --sanitize")
    if not NATIVE:
        pytest.skip("the unit tests of a cross build run under qemu-arm (scripts/test-armhf.sh)")
    tool("dpkg-buildpackage")
    source = os.path.join(tmp, "src")
    source_copy(source)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": tmp, "LANG": "C.UTF-8",
           "DEB_BUILD_OPTIONS": f"parallel={os.cpu_count() or 1}"}
    command = ["dpkg-buildpackage", "-b", "-us", "-uc"]
    if os.geteuid() == 0:
        # nobody, in a network namespace of its own (loopback down, as on a build daemon).
        subprocess.run(["chown", "-R", "nobody:nogroup", tmp], check=True)
        command = [tool("unshare"), "-n", tool("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                   *command]
    started = time.monotonic()
    result = subprocess.run(command, cwd=source, env=env, capture_output=True, text=True, timeout=3600)
    output = result.stdout + result.stderr
    assert result.returncode == 0, failed_unit_tests(output) + output[-8000:]
    print(f"\nplain dpkg-buildpackage -b with its tests: {time.monotonic() - started:.0f} s")
    assert re.search(r"^100% tests passed, 0 tests failed out of \d+", output, flags=re.M), output[-4000:]
    assert os.path.exists(os.path.join(tmp, f"vorn-mgr_{version()}_{DEB_ARCH}.deb"))


# Calls of systemctl in the clean tree, as the maintainer scripts make them while systemd runs:
# each call's arguments, one line each.
SYSTEMCTL_STUB = """#!/bin/sh
echo "$*" >>/var/tmp/systemctl-calls
"""

# Left out of the comparison of the tree before and after: dpkg's and apt's own records.
OWN_RECORDS = ("var/lib/dpkg/", "var/log/", "var/cache/", "var/lib/apt/", "tmp/", "var/tmp/")


def snapshot(root):
    """Every directory, file and link under root: path -> kind and link target."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if (rel + "/").startswith(OWN_RECORDS) or rel in ("proc", "sys", "dev", "run"):
                continue
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("dir", None)
            else:
                found[rel] = ("file", None)
    return found


def assert_same_tree(before, after):
    left = {path: kind for path, kind in after.items() if before.get(path) != kind}
    gone = {path: kind for path, kind in before.items() if path not in after}
    assert not left and not gone, f"left: {left}, gone: {gone}"


@pytest.fixture
def clean_tree(tmp):
    """A clean Debian 12 tree (mmdebstrap --variant=minbase) with the package's dependencies."""
    if os.geteuid() != 0:
        unavailable("a clean Debian tree (mmdebstrap, chroot) needs root")
    mmdebstrap = tool("mmdebstrap")
    root = os.path.join(tmp, "tree")
    cache = package_cache()
    started = time.monotonic()
    result = run(mmdebstrap, "--variant=minbase", "--include=libsystemd0", "--skip=download/empty",
                 "--skip=cleanup/apt/cache", '--setup-hook=mkdir -p "$1/var/cache/apt/archives"',
                 f"--setup-hook=sync-in {cache} /var/cache/apt/archives",
                 f"--customize-hook=sync-out /var/cache/apt/archives {cache}", "bookworm", root, timeout=1800)
    assert result.returncode == 0, result.stderr[-4000:]
    print(f"\nclean Debian 12 tree: {time.monotonic() - started:.0f} s")
    return root


def test_enabled_not_started_stopped_on_removal_nothing_left_after_purge(deb, clean_tree):
    if not NATIVE:
        pytest.skip(f"the maintainer scripts are the same on every architecture; the {DEB_ARCH} tree would "
                    "need an emulator for its programs")
    systemctl = tool("systemctl")
    root = clean_tree
    shutil.copy(deb, os.path.join(root, "tmp/vorn-mgr.deb"))
    calls_file = os.path.join(root, "var/tmp/systemctl-calls")
    link = os.path.join(root, "etc/systemd/system/sysinit.target.wants/vorn-mgr.service")

    def dpkg(*args):
        """Runs dpkg in the tree; the systemctl calls it made."""
        result = run("chroot", root, "dpkg", *args, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        calls = []
        if os.path.exists(calls_file):
            with open(calls_file) as f:
                calls = f.read().splitlines()
            os.unlink(calls_file)
        return calls

    # As an image is made: systemd does not run in the tree. The package enables the unit; the
    # administrator enables it too, with systemd's own tool; a purge takes every trace away.
    before = snapshot(root)
    dpkg("-i", "/tmp/vorn-mgr.deb")
    assert os.readlink(link) == "/lib/systemd/system/vorn-mgr.service"
    result = run(systemctl, f"--root={root}", "enable", "vorn-mgr.service")
    assert result.returncode == 0, result.stderr
    dpkg("-i", "/tmp/vorn-mgr.deb")
    assert os.path.islink(link)
    # The run record's directory, the daemon's alone, and a record in it as a run leaves it:
    # the purge takes both.
    record_dir = os.path.join(root, "var/lib/vorn-mgr")
    assert stat.S_IMODE(os.stat(record_dir).st_mode) == 0o700
    with open(os.path.join(record_dir, "run"), "w") as f:
        f.write("version=1\nevent=orderly-stop\n")
    # As the unit leaves the directory after a start on a read-only root: bound onto itself.
    # A mount point cannot be removed, and the purge must not fail on it.
    result = run("mount", "--bind", record_dir, record_dir)
    assert result.returncode == 0, result.stderr
    try:
        dpkg("--purge", "vorn-mgr")
    finally:
        left = 0
        while os.path.isdir(record_dir) and run("umount", record_dir).returncode == 0:
            left += 1
    assert left == 0, "the purge left the bind mount of the record's directory"
    assert_same_tree(before, snapshot(root))

    # On a running system (systemd's runtime directory there, its calls recorded): installing
    # and upgrading never start, restart or stop the daemon, removing stops it (an orderly stop
    # disarms the watchdog).
    os.makedirs(os.path.join(root, "run/systemd/system"))
    stub = os.path.join(root, "usr/bin/systemctl")
    with open(stub, "w") as f:
        f.write(SYSTEMCTL_STUB)
    os.chmod(stub, 0o755)
    before = snapshot(root)
    acting = re.compile(r"\b(start|restart|try-restart|reload-or-restart|stop|kill|isolate)\b")
    calls = dpkg("-i", "/tmp/vorn-mgr.deb")
    assert not [call for call in calls if acting.search(call)], calls
    calls = dpkg("-i", "/tmp/vorn-mgr.deb")
    assert not [call for call in calls if acting.search(call)], calls
    calls = dpkg("--purge", "vorn-mgr")
    assert [call for call in calls if acting.search(call)] == ["stop vorn-mgr.service"], calls
    assert_same_tree(before, snapshot(root))


# A plain cross build ----------------------------------------------------------------------------

PLAIN_TOOLCHAIN = """\
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_SYSROOT {sysroot})
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
"""


def test_plain_cross_build_with_nothing_but_a_compiler_a_sysroot_and_pkg_config(tmp):
    """As an image build (Yocto, Buildroot) configures: no project toolchain file, no emulator,
    pkg-config told about the sysroot. libevent's core is linked in when the sysroot has its
    archive, and shared when it has not; the configure output says which."""
    if NATIVE:
        pytest.skip("a cross build for armhf: run by scripts/test-armhf.sh")
    tool("arm-linux-gnueabihf-g++")
    full = sysroot()
    if not os.path.exists(os.path.join(full, "usr/lib/arm-linux-gnueabihf/libevent_core.a")):
        unavailable(f"no armhf sysroot at {full} (scripts/prepare-armhf-sysroot.sh)")
    # The same sysroot without libevent's archive, as Yocto and Buildroot have it by default.
    shared = os.path.join(tmp, "sysroot-without-archive")
    assert run("cp", "-as", full, shared).returncode == 0
    os.unlink(os.path.join(shared, "usr/lib/arm-linux-gnueabihf/libevent_core.a"))

    for index, (name, root, said, libevent_needed) in enumerate([
        ("archive", full, f"libevent core: linked in from {full}/usr/lib/arm-linux-gnueabihf/libevent_core.a", False),
        ("no archive", shared, "libevent core: shared library (", True),
    ]):
        toolchain = os.path.join(tmp, f"toolchain-{index}.cmake")
        with open(toolchain, "w") as f:
            f.write(PLAIN_TOOLCHAIN.format(sysroot=root))
        build = os.path.join(tmp, f"build-{index}")
        env = {**os.environ, "PKG_CONFIG_SYSROOT_DIR": root, "PKG_CONFIG_PATH": "",
               "PKG_CONFIG_LIBDIR": f"{root}/usr/lib/arm-linux-gnueabihf/pkgconfig:{root}/usr/share/pkgconfig"}
        started = time.monotonic()
        result = run("cmake", "-S", ROOT, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", env=env, timeout=600)
        assert result.returncode == 0, f"{name}: {result.stdout}{result.stderr}"
        assert f"-- {said}" in result.stdout, f"{name}: {result.stdout}"
        assert "VORN_BUILD_TESTS:BOOL=OFF" in open(os.path.join(build, "CMakeCache.txt")).read()
        result = run("cmake", "--build", build, "-j", str(os.cpu_count() or 1), env=env, timeout=1800)
        assert result.returncode == 0, f"{name}: {result.stdout[-4000:]}{result.stderr[-4000:]}"
        print(f"\nplain cross build, {name}: {time.monotonic() - started:.0f} s")
        program_needs = needed(os.path.join(build, "src/vorn-mgr"))
        assert ("libevent_core-2.1.so.7" in program_needs) == libevent_needed, f"{name}: {program_needs}"
