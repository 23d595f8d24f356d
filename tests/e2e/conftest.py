"""End-to-end fixtures: the built launcher run under Wine with a fresh data root per test.

    def test_init(launcher):
        r = launcher.run("init")
        assert r.code == 0 and r.json()["state_path"].endswith("state.json")

ZEL27_BUILD_DIR names the build directory (scripts/test sets it; default: build/ of the checkout).

The files may run in parallel (pytest-xdist, `-n N --dist loadfile`; scripts/test does): each worker
then has a Wine prefix of its own, a copy of the run's prepared prefix (WINEPREFIX, default
<build>/wineprefix) at <prefix>-<worker>, with its own wineserver. Registry, mutexes, named pipes and
Wine's desktop belong to a prefix, so the tests of one worker never meet another's; a test that uses
wine_env(), host_path() and the fixtures here needs nothing more for it.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS))

from support.fixtures import (  # noqa: E402,F401
    forward_proxy, https_server, release_builder, release_dir, release_server, run_server_cert, server_cert,
    system_trust, test_ca)
from support.release_builder import ReleaseBuilder  # noqa: E402
from support.release_server import ReleaseServer  # noqa: E402
from support.tls import ServerCert, SystemTrust  # noqa: E402
from support.wine_desktop import DesktopKeeper  # noqa: E402

REPO = TESTS.parent
BUILD = Path(os.environ.get("ZEL27_BUILD_DIR", REPO / "build")).resolve()
EXE = BUILD / "zel27-launcher.exe"
# The pytest-xdist worker this process is ("gw0", "gw1", ...), or None in a run without workers.
WORKER = os.environ.get("PYTEST_XDIST_WORKER")


def cache_value(name: str) -> str:
    """A setting of the build as its CMake cache holds it (blank when it has none)."""
    m = re.search(rf"^{name}:\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    return m.group(1).strip() if m else ""


def wine_path(p: Path | str) -> str:
    """The Windows form of a host path as Wine maps it (drive Z: is the host's root)."""
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


def host_path(win: str) -> Path:
    """The host path of a Windows path on drive C: (the prefix's drive_c) or Z: (the host's root)."""
    drive, rest = win[:2].upper(), win[2:].replace("\\", "/").lstrip("/")
    if drive == "Z:":
        return Path("/") / rest
    if drive == "C:":
        prefix = Path(os.environ.get("WINEPREFIX", BUILD / "wineprefix"))
        return prefix / "drive_c" / rest
    raise ValueError(win)


def wine_env(extra: dict | None = None) -> dict:
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", str(BUILD / "wineprefix"))
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree=;mshtml="
    env.pop("DISPLAY", None)  # only window tests get an X server
    # Proxy variables of the host must not leak into the launcher's proxy decision.
    for k in list(env):
        if k.lower() in ("http_proxy", "https_proxy", "no_proxy", "all_proxy"):
            del env[k]
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


def launcher_processes(fragment: str) -> list:
    """Pids of the processes whose command line holds fragment (Wine shows the Windows command line)."""
    out = []
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                cmdline = Path(entry.path, "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if fragment in cmdline:
                out.append(int(entry.name))
    return out


@dataclass
class Run:
    args: list
    code: int
    stdout: str
    stderr: str

    def json(self):
        return json.loads(self.stdout)

    def documents(self) -> list:
        """Every JSON document printed on stdout, in order (a command may print several)."""
        dec = json.JSONDecoder()
        text, pos, docs = self.stdout, 0, []
        while True:
            while pos < len(text) and text[pos].isspace():
                pos += 1
            if pos >= len(text):
                return docs
            doc, pos = dec.raw_decode(text, pos)
            docs.append(doc)


class Launcher:
    """Runs one copy of the launcher executable with a data root of its own."""

    def __init__(self, exe: Path, root: Path, workdir: Path):
        self.exe = exe
        self.root = root
        self.workdir = workdir

    @property
    def root_win(self) -> str:
        return wine_path(self.root)

    def run(self, *args, root: bool = True, env: dict | None = None, timeout: float = 60, exe: Path | None = None,
            stdin: bytes | None = None) -> Run:
        argv = [str(a) for a in args]
        if root:
            argv = ["-root", self.root_win] + argv
        cmd = ["wine", str(exe or self.exe)] + argv
        for attempt in range(3):
            p = subprocess.run(cmd, cwd=self.workdir, env=wine_env(env), input=stdin, capture_output=True,
                               timeout=timeout)
            if not _never_ran(p):
                break
            # Exit code 1 and not a word: the launcher writes a line before every exit with 1, so Wine
            # could not start it (seen now and then on a loaded machine). Started again, as a user would.
            print(f"launcher {argv}: exit 1 without a word (attempt {attempt + 1}); started again")
            time.sleep(1 + attempt)
        return Run(argv, p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))

    def start(self, *args, root: bool = True, env: dict | None = None, exe: Path | None = None) -> subprocess.Popen:
        argv = [str(a) for a in args]
        if root:
            argv = ["-root", self.root_win] + argv
        return subprocess.Popen(["wine", str(exe or self.exe)] + argv, cwd=self.workdir, env=wine_env(env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def copy_as(self, name: str) -> Path:
        """A copy of the executable under another file name (the environment comes from the name)."""
        target = self.workdir / name
        shutil.copyfile(self.exe, target)
        return target

    def state(self) -> dict:
        return json.loads((self.root / "state" / "state.json").read_text(encoding="utf-8"))

    def reg_query(self, key: str, value: str | None = None) -> str:
        """`wine reg query` of a key under HKCU (an independent reader of what the launcher wrote); ""
        when the key or the value is missing."""
        args = ["query", "HKCU\\" + key] + (["/v", value] if value is not None else [])
        return _reg(args)

    def reg_delete(self, key: str) -> None:
        _reg(["delete", "HKCU\\" + key, "/f"])


def _never_ran(p: subprocess.CompletedProcess) -> bool:
    """A launcher run that ended with exit code 1 and wrote nothing but Wine's own lines."""
    said = [line for line in p.stderr.decode("utf-8", "replace").splitlines() if line.strip() and not line.startswith("wine:")]
    return p.returncode == 1 and not p.stdout.strip() and not said


def _reg(args: list) -> str:
    """Runs `wine reg`; its output, or "" when it found no such key or value. On a loaded machine Wine
    can fail to start a program for a moment: such a failure is tried again, so that it is never read
    as a missing key (and a key to delete is not left behind)."""
    for attempt in range(5):
        p = subprocess.run(["wine", "reg", *args], env=wine_env(), capture_output=True, timeout=60)
        out = p.stdout.decode("utf-8", "replace")
        if p.returncode == 0:
            return out
        said = out + p.stderr.decode("utf-8", "replace")
        if "Unable to find" in said:
            return ""
        time.sleep(0.2 * (attempt + 1))
    raise AssertionError(f"wine reg {' '.join(args)} failed (exit {p.returncode}): {said.strip()}")


def start_wine_services(display: str | None = None, restart: bool = False) -> None:
    """Brings Wine's services up with closed standard streams: a service started by a test's own
    process would inherit its pipes and keep the test waiting for them to close.

    Wine's desktop process takes the X display of the process that starts it, and while it runs no
    process can make a window on another display. So a module that needs windows restarts the session
    on its display (`restart`), and gives it back without one when it is done."""
    env = wine_env({"DISPLAY": display} if display else None)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if restart:
        _stop_desktop_keeper()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60, **quiet)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60, **quiet)
        subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=env, timeout=300, **quiet)
    _start_desktop_keeper(env)


# Wine's desktop for the whole session (tests/support/wine_desktop.py says why).
_desktop_keeper: DesktopKeeper | None = None


def _start_desktop_keeper(env: dict) -> None:
    global _desktop_keeper
    if _desktop_keeper is None or not _desktop_keeper.running():
        _desktop_keeper = DesktopKeeper(BUILD, env, "zel27-test-desktop-keeper")
        _desktop_keeper.start()


def _stop_desktop_keeper() -> None:
    global _desktop_keeper
    if _desktop_keeper is not None:
        _desktop_keeper.stop()
        _desktop_keeper = None


_QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _worker_prefix(worker: str) -> Path:
    """A fresh copy of the run's prefix for this worker (the prefix is made first when there is none)."""
    base = Path(os.environ.get("WINEPREFIX") or BUILD / "wineprefix")
    with open(base.with_name(base.name + ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # the first worker makes it, the others wait
        if not (base / "system.reg").exists():
            env = wine_env({"WINEPREFIX": str(base)})
            subprocess.run(["wineboot", "-i"], env=env, timeout=600, **_QUIET)
            subprocess.run(["wineserver", "-w"], env=env, timeout=600, **_QUIET)
    own = base.with_name(f"{base.name}-{worker}")
    if own.exists():
        # Left by an earlier run: its wineserver may still be there.
        own_env = wine_env({"WINEPREFIX": str(own)})
        subprocess.run(["wineserver", "-k"], env=own_env, timeout=60, **_QUIET)
        subprocess.run(["wineserver", "-w"], env=own_env, timeout=60, **_QUIET)
        shutil.rmtree(own)
    # Copying (a few seconds) is much cheaper than preparing a prefix (wineboot); the registry files
    # are replaced whole when the wineserver saves them, so a copy never holds half of one.
    subprocess.run(["cp", "-a", "--reflink=auto", str(base), str(own)], check=True, timeout=600)
    return own


def pytest_configure(config):
    if WORKER:
        os.environ["WINEPREFIX"] = str(_worker_prefix(WORKER))
        # One wineserver for the worker's whole run, as scripts/test keeps one for the run's prefix.
        subprocess.run(["wineserver", "-p"], env=wine_env(), timeout=60, **_QUIET)


def pytest_unconfigure(config):
    if WORKER:
        subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=60, **_QUIET)


# What the workers left in the system trust store, as each reported it when it ended.
_left_by_workers: list = []


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    """pytest-xdist: a worker ended."""
    _left_by_workers.extend(getattr(node, "workeroutput", {}).get("trust_left_behind", []))


def pytest_sessionfinish(session, exitstatus):
    """The run's test CA must be out of the system trust store once the run is over."""
    left = SystemTrust.left_behind()
    if WORKER:
        # A worker's exit status does not reach the run's: the main process reports it.
        session.config.workeroutput["trust_left_behind"] = left
        return
    left += _left_by_workers
    if left:
        session.config.get_terminal_writer().line(f"FAILED: the test CA is still in the system trust store: {left}",
                                                  red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session", autouse=True)
def wine_services():
    start_wine_services()
    yield
    _stop_desktop_keeper()


@pytest.fixture(scope="session")
def launcher_exe() -> Path:
    if not EXE.exists():
        pytest.fail(f"{EXE} is missing: build first (scripts/build)")
    return EXE


@pytest.fixture(scope="session")
def https_ready(launcher_exe: Path, system_trust: SystemTrust, run_server_cert: ServerCert, tmp_path_factory) -> None:
    """Wine on this worker trusts the run's CA: the launcher fetches a manifest over HTTPS. Wine takes the
    roots from the host store into its registry as its processes start, so an HTTPS test depends on
    timing that the test does not own; when the fetch fails, the store is written again, then the
    worker's Wine session restarted, each followed by another fetch (a warning tells which it took).
    Fails with every try's error and the server's handshake failures when none worked."""
    home = tmp_path_factory.mktemp("https-ready")
    builder = ReleaseBuilder(home / "release")
    builder.add_version("1.0.0")
    builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(64, 0)})
    tries = [("as installed", lambda: None),
             ("after writing the store again", lambda: system_trust.restore(rewrite=True)),
             ("after restarting Wine's session", lambda: start_wine_services(restart=True))]
    seen = []
    with ReleaseServer(home / "release", tls=run_server_cert) as server:
        url = builder.write(server.url, default_version_choice="1.0.0").url
        for n, (when, remedy) in enumerate(tries):
            remedy()
            root = home / f"root{n}"
            root.mkdir()
            run = Launcher(launcher_exe, root, home).run("-manifest-url", url, "plan-download", timeout=120)
            if run.code == 0:
                if seen:
                    warnings.warn(f"HTTPS worked only {when}; before: {seen}")
                return
            seen.append(f"{when}: {run.stderr.strip()} (server: {server.handshake_failures()})")
    pytest.fail("Wine does not trust the run's test CA:\n" + "\n".join(seen))


@pytest.fixture
def launcher(launcher_exe: Path, tmp_path: Path) -> Launcher:
    root = tmp_path / "root"
    root.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    return Launcher(launcher_exe, root, work)


def noise(n: int, seed: int) -> bytes:
    """n bytes that do not compress (so an archive is as large as its content)."""
    out, block = bytearray(), hashlib.sha256(str(seed).encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])
