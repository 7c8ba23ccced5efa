"""What an integrator gets from a build tree: `cmake --install` into a DESTDIR, the systemd unit
(checked by systemd-analyze verify), the defaults file, the man page against the usage text, and
the Debian package made by cpack (contents, control fields, Depends against the libraries the
program really links, lintian).

The build tree comes from env VORN_BUILD_DIR (default: the tree of VORN_MGR). For a cross build
(scripts/test-armhf.sh) set VORN_DEB_ARCH=armhf: the program then runs under qemu-arm, and the
libraries are looked up in the sysroot's package trees (VORN_ARMHF_SYSROOT).
Missing tools (systemd-analyze, dpkg-deb, lintian, man) skip the test, or fail it under CI=true.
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

from conftest import BINARY, ROOT, unavailable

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
        os.path.join(prefix, "share/doc/vorn-mgr/copyright").lstrip("/"): 0o644,
        os.path.join(prefix, "share/doc/vorn-mgr/changelog.gz").lstrip("/"): 0o644,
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


USER_MANAGER_CANNOT = ("ProtectSystem=", "PrivateMounts=", "ProtectKernelTunables=", "ReadWritePaths=", "ProtectHome=",
                       "PrivateTmp=", "ProtectKernelModules=", "ProtectKernelLogs=", "ProtectControlGroups=",
                       "ProtectClock=", "ProtectHostname=", "ProtectProc=", "ProcSubset=", "PrivateNetwork=",
                       "DevicePolicy=", "DeviceAllow=", "IPAddressDeny=", "OOMScoreAdjust=")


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
    text = "\n".join(x for x in text.splitlines() if not x.startswith(USER_MANAGER_CANNOT))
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


def test_man_page_lists_every_option_of_the_usage_and_renders_cleanly(tmp):
    man = tool("man")
    root = install(os.path.join(tmp, "root"), "/usr")
    source = man_source(root)
    assert f'"vorn-mgr {version()}"' in source.splitlines()[0]
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SIGNALS", "FILES",
                    "SIMULATED DEVICE", "WATCHDOG CONFLICT", "EXAMPLES"]:
        assert f"\n.SH {section}\n" in source
    # --version is the one option the usage text does not show.
    assert man_options(source) == usage_options() | {"--version"}
    result = run(man, "--warnings", "-l", os.path.join(root, "usr/share/man/man8/vorn-mgr.8.gz"),
                 env={**os.environ, "MANWIDTH": "80", "PAGER": "cat"})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    # Bold and underline come as overstrikes (c BS c): plain text for the reader's check.
    assert "RuntimeWatchdogSec=" in re.sub(r".\x08", "", result.stdout)


def test_version_option_prints_the_project_version():
    result = run(*program(built_program()), "--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"vorn-mgr {version()}\n", "")


# The Debian package -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def deb():
    tool("dpkg-deb")
    work = tempfile.mkdtemp(prefix="vorn-deb-")
    try:
        result = run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-G", "DEB", "-B", work)
        assert result.returncode == 0, result.stdout + result.stderr
        debs = glob.glob(os.path.join(work, "*.deb"))
        assert len(debs) == 1, debs
        yield debs[0]
    finally:
        shutil.rmtree(work, ignore_errors=True)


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


def test_deb_contents_and_control_fields(deb, tmp):
    listing = run("dpkg-deb", "-c", deb)
    assert listing.returncode == 0, listing.stderr
    files = {}
    for line in listing.stdout.splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path[2:]] = mode
    expected = expected_files("/usr")
    assert set(files) == set(expected)
    for path, bits in expected.items():
        assert files[path] == stat.filemode(stat.S_IFREG | bits), path

    fields = {}
    for name in ["Package", "Version", "Architecture", "Section", "Priority", "Maintainer", "Depends"]:
        value = run("dpkg-deb", "-f", deb, name).stdout.strip()
        fields[name] = value
    assert fields["Package"] == "vorn-mgr"
    assert fields["Version"] == version()
    assert fields["Architecture"] == DEB_ARCH
    assert fields["Section"] == "admin" and fields["Maintainer"]

    # Depends names exactly the packages of the libraries the program links, and libsystemd0,
    # which it opens only when it uses the bus or the journal.
    depends = {}
    for item in fields["Depends"].split(","):
        match = re.fullmatch(r"\s*([a-z0-9.+-]+)(?: \((>=|=) ([^)]+)\))?\s*", item)
        assert match, item
        depends[match.group(1)] = match.group(3)
    extracted = os.path.join(tmp, "deb")
    assert run("dpkg-deb", "-x", deb, extracted).returncode == 0
    linked = {package_of(soname) for soname in needed(os.path.join(extracted, "usr/sbin/vorn-mgr"))}
    assert "libsystemd0" not in linked
    assert set(depends) == linked | {"libsystemd0"}
    # The C library's symbols files always give the lowest version that has what is used.
    assert depends["libc6"], fields["Depends"]

    # The administrator's defaults survive upgrades; the packaged unit runs the packaged program.
    control = os.path.join(tmp, "control")
    assert run("dpkg-deb", "-e", deb, control).returncode == 0
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == ["/etc/default/vorn-mgr"]
    lines = unit_lines(os.path.join(extracted, unit_dir("/usr").lstrip("/"), "vorn-mgr.service"))
    assert "ExecStart=/usr/sbin/vorn-mgr $VORN_MGR_OPTS" in lines


def test_lintian_reports_no_error(deb):
    lintian = tool("lintian")
    result = run(lintian, "--no-cfg", "--fail-on", "error", deb)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert result.returncode == 0 and not errors, result.stdout + result.stderr
