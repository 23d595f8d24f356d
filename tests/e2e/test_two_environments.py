"""Two environments on one computer: the prod and the beta launcher of one user (zel27-launcher.exe and
zel27-launcher-beta.exe), each with its default data root, and so with the one package cache beside
them (%LocalAppData%\\Dunmere\\packages), updating at the same time against a throttled server; a
cleanup of one taking an archive the other has counted; partial downloads nobody needs; the uninstall
of the last installation that uses the cache.

The default data roots live in the run's Wine prefix (Wine takes LocalAppData from its user profile);
the tests clear them before and after, and give each launcher a launcher directory of its own."""

from __future__ import annotations

import contextlib
import getpass
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import Run, host_path, noise, wine_env, wine_path
from support.release_server import Gate, Slow, Stall

KILLED = 9  # the exit code of a process the kill setting ended
THROTTLE = 256 * 1024  # bytes per second
ENVIRONMENTS = ("prod", "beta")
# What an activation registers in the prefix, per environment.
REGISTRATION = {
    "prod": ("SOFTWARE\\Dunmere\\Zel2.live\\client", "Software\\Classes\\zel3x"),
    "beta": ("SOFTWARE\\Dunmere\\Zel2.beta\\client", "Software\\Classes\\zel3x-beta"),
}


def dunmere() -> Path:
    return host_path("C:\\users\\" + getpass.getuser() + "\\AppData\\Local\\Dunmere")


@contextlib.contextmanager
def running(*procs: subprocess.Popen):
    """Launchers started by the test, killed if the block leaves one still running."""
    try:
        yield procs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate(timeout=30)


def finished(p: subprocess.Popen, args=()) -> Run:
    stdout, stderr = p.communicate(timeout=300)
    return Run(list(args), p.returncode, stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"))


def await_request(server, procs, path: str, count: int, timeout: float = 120):
    """The count-th request for path, while the launchers that should make it still run: one that ended
    first, or a wait that runs out, fails with what the launchers printed."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return server.wait_for_request(path=path, count=count, timeout=1)
        except TimeoutError:
            ended = [p for p in procs if p.poll() is not None]
            if not ended and time.monotonic() < deadline:
                continue
            for p in procs:
                if p.poll() is None:
                    p.kill()
            said = [f"exit {p.wait(timeout=30)}: {p.communicate(timeout=30)[1].decode('utf-8', 'replace')[-2000:]}"
                    for p in procs]
            what = "a launcher ended" if ended else f"not within {timeout} s"
            raise AssertionError(f"no request #{count} for {path} ({what}); " + " | ".join(said)) from None


def clear_default_dirs() -> None:
    for name in ("zel-28", "zel-28-beta", "packages"):
        shutil.rmtree(dunmere() / name, ignore_errors=True)


class Pair:
    """The two launchers of one user, the release they update from and the cache they share."""

    def __init__(self, launcher, builder, server, tmp_path: Path):
        self.builder, self.server = builder, server
        self.workdir = launcher.workdir
        self.exe = {"prod": launcher.exe, "beta": launcher.copy_as("zel27-launcher-beta.exe")}
        self.launcher_dir = {env: tmp_path / f"{env}-launcher" for env in ENVIRONMENTS}
        self.root = {"prod": dunmere() / "zel-28", "beta": dunmere() / "zel-28-beta"}
        self.cache = dunmere() / "packages"
        self.url = ""
        self.packages: dict = {}  # version -> its packages

    def publish(self, version: str, size: int = 384 * 1024) -> list:
        """A new version of two packages that do not compress, made the release's default choice; the
        packages in the order of the download queue (by package id): core-data, core-shell."""
        self.builder.add_version(version)
        seed = 100 * len(self.packages)
        pkgs = [self.builder.add_package(version, "core-data", {"data/board.dat": noise(size, seed + 2)}),
                self.builder.add_package(version, "core-shell", {"zelshell.exe": noise(size, seed + 1)})]
        self.packages[version] = pkgs
        self.url = self.builder.write(self.server.url, default_version_choice=version).url
        return pkgs

    def argv(self, env: str, *args) -> list:
        return ["wine", str(self.exe[env]), "-launcher-dir", wine_path(self.launcher_dir[env]),
                "-manifest-url", self.url, *args]

    def start(self, env: str, *args, extra: dict | None = None) -> subprocess.Popen:
        return subprocess.Popen(self.argv(env, *args), cwd=self.workdir, env=wine_env(extra), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, env: str, *args, extra: dict | None = None, timeout: float = 180) -> Run:
        p = subprocess.run(self.argv(env, *args), cwd=self.workdir, env=wine_env(extra), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return Run(list(args), p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))

    def both(self, *args, extra: dict | None = None, gate: Gate | None = None) -> dict:
        """Both launchers started at once; with a gate, the first package request is held until both
        have asked for the manifest (so both plans are made before anything is in the cache)."""
        seen = len(self.server.requests(path="/manifest.json"))
        procs = {env: self.start(env, *args, extra=extra) for env in ENVIRONMENTS}
        with running(*procs.values()):
            if gate is not None:
                await_request(self.server, procs.values(), "/manifest.json", seen + 2)
                time.sleep(0.5)
                gate.event.set()
            return {env: finished(p, args) for env, p in procs.items()}

    def throttle(self, version: str) -> Gate:
        """The first request for the first package of the queue waits for the gate; every package
        comes at THROTTLE."""
        first, second = self.packages[version]
        gate = Gate(threading.Event(), then=Slow(THROTTLE))
        self.server.set_fault("/packages/" + first.filename, gate, times=1)
        self.server.set_fault("/packages/" + second.filename, Slow(THROTTLE))
        return gate

    def gets(self, pkg, since: int = 0) -> list:
        return [r for r in self.server.requests(path="/packages/" + pkg.filename, method="GET")[since:]]

    def active(self, env: str) -> str:
        r = self.run(env, "status")
        assert r.code == 0, r.stderr
        return r.json()["active_version"]

    def status(self, env: str) -> dict:
        r = self.run(env, "status")
        assert r.code == 0, r.stderr
        return r.json()

    def partial(self, pkg) -> Path:
        return self.cache / "partial" / (pkg.sha256 + ".zip.partial")


@pytest.fixture
def pair(launcher, release_builder, release_server, tmp_path):
    clear_default_dirs()
    p = Pair(launcher, release_builder, release_server, tmp_path)
    yield p
    for env in ENVIRONMENTS:
        if p.root[env].exists():
            p.run(env, "-yes", "uninstall")
        for key in REGISTRATION[env]:
            subprocess.run(["wine", "reg", "delete", "HKCU\\" + key, "/f"], env=wine_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    clear_default_dirs()


def assert_both_at(pair: Pair, runs: dict, version: str) -> None:
    for env, r in runs.items():
        assert r.code == 0, f"{env}: {r.stderr[-2000:]}"
        assert "update_channel_broken" not in r.stderr and "target_unbuildable" not in r.stderr
        assert pair.active(env) == version, env
        state = pair.status(env)["raw_state"]
        assert state["update_policy"].get("target_unbuildable") is not True, env


def test_prod_and_beta_updating_at_once_fetch_each_archive_once(pair):
    # Several rounds, each a new release that both install at the same time.
    for version in ("1.0.0", "1.1.0", "1.2.0"):
        pkgs = pair.publish(version)
        gate = pair.throttle(version)
        runs = pair.both("update", gate=gate)
        assert_both_at(pair, runs, version)
        for env, r in runs.items():
            plan = r.documents()[0]
            # Both planned before anything was in the cache ...
            assert plan["target_version"] == version and plan["queued_count"] == 2, (env, plan)
        for pkg in pkgs:
            # ... and one fetched each archive while the other waited for it and took it from the cache.
            assert len(pair.gets(pkg)) == 1, (version, pkg.module_id)
            assert (pair.cache / (pkg.sha256 + ".zip")).read_bytes() == pkg.archive
        for env in ENVIRONMENTS:
            files = pair.root[env] / "versions" / version
            assert (files / "zelshell.exe").read_bytes() == dict(pkgs[1].files)["zelshell.exe"], env
        assert not list((pair.cache / "partial").glob("*"))

    # A round whose download is killed: each launcher dies at its third write into the partial file
    # (the first one while writing, the other once it carried on from there).
    pkgs = pair.publish("1.3.0", size=1024 * 1024)
    first = pkgs[0]
    pair.server.set_fault("/packages/" + first.filename, Slow(THROTTLE))
    runs = pair.both("update", extra={"ZEL27_TEST_KILL_AT": f"write:{first.sha256}.zip.partial:3"})
    for env, r in runs.items():
        assert r.code == KILLED, f"{env}: {r.code} {r.stderr[-2000:]}"
    kept = pair.partial(first).stat().st_size
    assert 0 < kept < first.size
    fetched = pair.gets(first)
    assert len(fetched) == 2 and fetched[0].header("Range") is None, [r.header("Range") for r in fetched]
    assert fetched[1].header("Range").startswith("bytes=")  # the second carried on from the first's file

    # Both resume the one partial file at once: one writer goes on from it, the other takes the result.
    pair.server.clear_faults()
    before = len(pair.gets(first))
    gate = pair.throttle("1.3.0")
    runs = pair.both("update", gate=gate)
    assert_both_at(pair, runs, "1.3.0")
    resumed = pair.gets(first, since=before)
    assert [r.header("Range") for r in resumed] == [f"bytes={kept}-"]
    assert (pair.cache / (first.sha256 + ".zip")).read_bytes() == first.archive
    assert not pair.partial(first).exists()


def test_a_writer_that_stands_still_makes_the_other_fail_as_busy_not_as_the_channel(pair):
    first = pair.publish("1.0.0")[0]
    # prod's transfer stops after 100 KiB for 15 s; beta gives up waiting for it after 3 s.
    pair.server.set_fault("/packages/" + first.filename, Stall(after_bytes=100 * 1024, seconds=15), times=1)
    with running(pair.start("prod", "update")) as (prod,):
        deadline = time.monotonic() + 90
        while not pair.partial(first).exists():
            assert prod.poll() is None, prod.communicate()
            assert time.monotonic() < deadline, "prod's transfer did not start"
            time.sleep(0.05)
        beta = pair.run("beta", "update", extra={"ZEL27_TEST_PACKAGE_WAIT_MS": "3000"})
        done = finished(prod)
    assert done.code == 0, done.stderr[-2000:]
    assert beta.code == 1
    assert "пакет сейчас загружает другой загрузчик: core-data-1.0.0" in beta.stderr, beta.stderr
    status = pair.status("beta")
    assert (status["last_failure"]["code"], status["last_failure"]["stage"]) == ("update_files_busy", "download")
    assert status["raw_state"]["update_policy"].get("target_unbuildable") is not True
    # The next run takes what prod fetched.
    before = len(pair.gets(first))
    again = pair.run("beta", "update")
    assert again.code == 0, again.stderr
    assert pair.active("beta") == "1.0.0"
    assert len(pair.gets(first)) == before


def test_partial_downloads_nobody_needs_and_the_cache_of_the_last_installation_go(pair):
    pair.publish("1.0.0")
    for env in ENVIRONMENTS:
        r = pair.run(env, "update")
        assert r.code == 0, r.stderr
    partial = pair.cache / "partial"
    partial.mkdir(exist_ok=True)
    old, young = partial / ("a" * 64 + ".zip.partial"), partial / ("b" * 64 + ".zip.partial")
    for f in (old, young):
        f.write_bytes(b"left by a killed download")
    two_days_ago = time.time() - 2 * 86400
    os.utime(old, (two_days_ago, two_days_ago))

    # The cleanup after prod's next activation takes the partial file that is a day old and nobody's.
    pair.publish("1.1.0")
    r = pair.run("prod", "update")
    assert r.code == 0, r.stderr
    assert not old.exists() and young.exists()

    # Beta's uninstall leaves the cache prod uses, with its index; prod's, the last, takes it along.
    r = pair.run("beta", "-yes", "uninstall")
    assert r.code == 0, r.stderr
    assert not pair.root["beta"].exists()
    assert (pair.cache / "index.json").is_file()
    for pkg in pair.packages["1.1.0"]:
        assert (pair.cache / (pkg.sha256 + ".zip")).is_file()
    r = pair.run("prod", "-yes", "uninstall")
    assert r.code == 0, r.stderr
    assert not pair.cache.exists()
    assert not pair.root["prod"].exists()


@pytest.fixture
def no_registration():
    yield
    for key in REGISTRATION["prod"]:
        subprocess.run(["wine", "reg", "delete", "HKCU\\" + key, "/f"], env=wine_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)


# The other environment's cleanup takes an archive after this one's plan counted it as present (the
# test deletes it, as that cleanup would in the moment before the run holds it): the run fetches it
# again and installs the version.
@pytest.mark.parametrize("moment", ["before the download step", "before staging", "during one update run"])
def test_an_archive_taken_after_the_plan_counted_it_is_fetched_again(moment, launcher, release_builder,
                                                                     release_server, no_registration):
    release_builder.add_version("1.0.0")
    data = release_builder.add_package("1.0.0", "core-data", {"data/board.dat": noise(200 * 1024, 7)})
    shell = release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(100 * 1024, 8)})
    url = release_builder.write(release_server.url, default_version_choice="1.0.0").url
    store = launcher.root / "packages"
    taken = store / (data.sha256 + ".zip")

    def run(*args) -> Run:
        r = launcher.run("-manifest-url", url, *args, timeout=180)
        assert r.code == 0, f"{args}: {r.stderr[-2000:]}"
        return r

    run("plan-download")
    run("download")  # both archives are in the store now
    if moment == "during one update run":
        # The run's plan finds the data archive and fetches the other; meanwhile the data archive goes.
        (store / (shell.sha256 + ".zip")).unlink()
        gate = Gate(threading.Event())
        release_server.set_fault("/packages/" + shell.filename, gate, times=1)
        with running(launcher.start("-manifest-url", url, "update")) as (proc,):
            await_request(release_server, (proc,), "/packages/" + shell.filename, 2)
            taken.unlink()
            gate.event.set()
            done = finished(proc)
        assert done.code == 0, done.stderr[-2000:]
    else:
        plan = run("plan-download").json()
        assert plan["verified_count"] == 2
        if moment == "before the download step":
            taken.unlink()
        download = run("download").json()
        assert (download["verified_count"], download["failed_count"]) == (2, 0)
        if moment == "before staging":
            taken.unlink()
        run("stage-install")
        run("activate-version")
    assert taken.read_bytes() == data.archive
    assert len(release_server.requests(path="/packages/" + data.filename, method="GET")) == 2
    assert launcher.run("status").json()["active_version"] == "1.0.0"
    assert (launcher.root / "versions" / "1.0.0" / "data" / "board.dat").read_bytes() == noise(200 * 1024, 7)
