"""The launcher's own update through the real executables, over HTTPS: the launcher runs from a launcher
directory of its own, and its launcher release host (releases.zel27.test) is reached through a forward
proxy (HTTPS_PROXY) whose tunnels all end at the test release server; the server's certificate comes
from the run's CA. The default build has no launcher release host, so these tests run the launcher
built for the test host (build/selfupdate/current/zel27-launcher.exe), and the newer launcher is that
one built one patch version higher (build/selfupdate/next/zel27-launcher.exe).

"update" downloads the newer launcher, checks it, puts it in place keeping the old file as ".old",
starts it with the hand-over marker and ends; the new process runs the update without updating
itself again, and its successful run removes ".old". A document or file that must be refused leaves
the launcher byte for byte as it was and the update run goes on; a run killed during the download
leaves the launcher intact and the next run finishes the job."""

from __future__ import annotations

import os
import re
import shutil
import signal
import threading
import time

import pytest

from conftest import BUILD, cache_value, launcher_processes, noise, wine_path
from support.forward_proxy import ForwardProxy
from support.release_server import Gate, Slow
from test_update_run import clean_registration  # noqa: F401  (module fixture: no registration left behind)

CURRENT = BUILD / "selfupdate" / "current" / "zel27-launcher.exe"
NEXT = BUILD / "selfupdate" / "next" / "zel27-launcher.exe"
TEST_HOST = "releases.zel27.test"
DOCUMENT = "launcher/latest/launcher.json"
FILE = "launcher/files/zel27-launcher.exe"


def bumped(version: str, by: int) -> str:
    major, minor, patch = (int(p) for p in version.split("."))
    return f"{major}.{minor}.{patch + by}"


@pytest.fixture(scope="module")
def versions():
    """(the tested launcher's version, the newer one's); skips when this build cannot update itself."""
    version = cache_value("ZEL27_LAUNCHER_VERSION")
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        pytest.skip(f"launcher version {version!r} never updates itself")
    for exe in (CURRENT, NEXT):
        if not exe.exists():
            pytest.fail(f"{exe} is missing: build first (scripts/build)")
    return version, bumped(version, 1)


class SelfUpdate:
    """A launcher installed in a launcher directory of its own, its data root, and its release."""

    def __init__(self, launcher, builder, server, proxy, tmp_path):
        self.launcher, self.builder, self.server, self.proxy = launcher, builder, server, proxy
        self.dir = tmp_path / "Launcher"
        self.dir.mkdir()
        self.installed = self.dir / "zel27-launcher.exe"
        shutil.copyfile(CURRENT, self.installed)
        self.original = self.installed.read_bytes()
        self.old = self.dir / "zel27-launcher.exe.old"
        self.incoming = launcher.root / "zel27-launcher.new.exe"
        builder.add_version("1.0.0")
        builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(4096, 1)})
        self.release = builder.write(server.url, default_version_choice="1.0.0")

    def publish(self, version: str, data: bytes, base_url: str = f"https://{TEST_HOST}/", **faults) -> dict:
        return self.builder.write_launcher_release(version, {"zel27-launcher.exe": data}, base_url, **faults)

    def args(self, *words):
        return ["-launcher-dir", wine_path(self.dir), "-manifest-url", self.release.url, *words]

    def run(self, *words, **kw):
        return self.launcher.run(*self.args(*words), exe=self.installed, env={"HTTPS_PROXY": self.proxy.url},
                                 timeout=120, **kw)

    def start(self, *words):
        return self.launcher.start(*self.args(*words), exe=self.installed, env={"HTTPS_PROXY": self.proxy.url})

    def processes(self) -> list:
        # The data root is this test's own, so every launcher process naming it is one of ours.
        return launcher_processes(self.launcher.root_win)

    def wait_until_no_launcher_runs(self, timeout: float = 90) -> None:
        until = time.monotonic() + timeout
        while self.processes():
            if time.monotonic() > until:
                pytest.fail("the restarted launcher did not end")
            time.sleep(0.2)

    def requests(self, path: str) -> list:
        return self.server.requests(path=path)

    def state(self) -> dict:
        return self.launcher.state()

    def end_leftovers(self) -> None:
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def su(versions, launcher, release_builder, https_server, tmp_path):
    with ForwardProxy(https_server) as proxy:
        s = SelfUpdate(launcher, release_builder, https_server, proxy, tmp_path)
        try:
            yield s
        finally:
            s.end_leftovers()


def test_update_replaces_the_launcher_restarts_it_and_the_new_one_cleans_up(su, versions):
    current, newer = versions
    next_bytes = NEXT.read_bytes()
    su.publish(newer, next_bytes)
    # The old process never asks for the manifest: the first request for it is the restarted
    # launcher's, and it waits here until the files have been looked at.
    held = threading.Event()
    su.server.set_fault("/manifest.json", Gate(held), times=1)

    proc = su.start("update")
    try:
        assert proc.wait(timeout=120) == 0
        su.server.wait_for_request(path="/manifest.json", timeout=60)
        # Replaced, with the previous launcher kept byte for byte beside it; the download is gone.
        assert su.installed.read_bytes() == next_bytes
        assert su.old.read_bytes() == su.original
        assert not su.incoming.exists()
    finally:
        held.set()
    su.wait_until_no_launcher_runs()
    proc.communicate(timeout=30)

    # The old process asked for the release once and fetched the file once, both through the proxy
    # under the release host; the restarted one did not update itself again.
    assert len(su.requests(DOCUMENT)) == 1 and len(su.requests(FILE)) == 1
    assert {(r.method, r.host) for r in su.proxy.requests()} == {("CONNECT", TEST_HOST)}
    # The restarted launcher finished the update run, and its success removed ".old".
    state = su.state()
    assert state["install"]["active_version"] == "1.0.0"
    assert not state["diagnostics"].get("last_self_update_error_code")
    assert not state["launcher"].get("restart_handoff_at")
    assert not su.old.exists()
    status = su.launcher.run("status", exe=su.installed)
    assert status.code == 0 and status.json()["running_launcher_version"] == newer

    # The new launcher is what the release offers: a later run downloads nothing.
    again = su.run("update")
    assert again.code == 0, again.stderr
    assert len(su.requests(DOCUMENT)) == 2 and len(su.requests(FILE)) == 1
    assert su.installed.read_bytes() == next_bytes


# Releases the launcher must not install: (document, how it is published) and what the phase records
# ("" when nothing is a failure). The telemetry codes are those of the failure classification. A
# release of the launcher's own version is the last step of the test above.
REFUSALS = {
    "older version": (lambda cur: bumped(cur, -1), {}, ""),
    "forged document": (lambda cur: bumped(cur, 1), {"signature": "tampered"}, "self_update_signature"),
    "unsigned document": (lambda cur: bumped(cur, 1), {"signature": "omitted"}, "self_update_signature"),
    "tampered file": (lambda cur: bumped(cur, 1), {"publish": {"zel27-launcher.exe": b"MZ" + bytes(4094)}},
                      "self_update_download"),
    "wrong size": (lambda cur: bumped(cur, 1), {"size": 4097}, "self_update_download"),
    "http address": (lambda cur: bumped(cur, 1), {"base_url": f"http://{TEST_HOST}/"}, "self_update_other"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_a_release_that_must_be_refused_leaves_the_launcher_as_it_was(case, su, versions):
    version_of, faults, code = REFUSALS[case]
    faults = dict(faults)
    base_url = faults.pop("base_url", f"https://{TEST_HOST}/")
    # A file of 4096 bytes stands for the launcher: none of these may be installed anyway.
    su.publish(version_of(versions[0]), noise(4096, 7), base_url=base_url, **faults)

    run = su.run("update")
    # The update run goes on with the running launcher and installs the client.
    assert run.code == 0, run.stderr
    assert su.state()["install"]["active_version"] == "1.0.0"
    assert su.installed.read_bytes() == su.original
    assert not su.old.exists() and not su.incoming.exists()
    assert len(su.requests(DOCUMENT)) == 1
    downloaded = case in ("tampered file", "wrong size")
    assert len(su.requests(FILE)) == (1 if downloaded else 0)
    state = su.state()
    if not code:
        assert not state["diagnostics"].get("last_self_update_error_code")
        assert "самообновление загрузчика не выполнено" not in run.stderr
        return
    assert "самообновление загрузчика не выполнено" in run.stderr
    assert state["diagnostics"]["last_self_update_error_code"] == "self_update_failed"
    assert state["telemetry"]["self_update_failures"] == {code: 1}


def test_a_kill_during_the_download_keeps_the_launcher_and_the_next_run_completes(su, versions):
    next_bytes = NEXT.read_bytes()
    su.publish(versions[1], next_bytes)
    su.server.set_fault(f"/{FILE}", Slow(bytes_per_second=256 * 1024), times=1)

    proc = su.start("update")
    try:
        record = su.server.wait_for_request(path=f"/{FILE}", timeout=60)
        until = time.monotonic() + 30
        while record.body_bytes < 64 * 1024 and time.monotonic() < until:
            time.sleep(0.05)
        assert record.body_bytes >= 64 * 1024
    finally:
        proc.kill()
        proc.communicate(timeout=30)
    su.wait_until_no_launcher_runs(timeout=30)
    assert su.installed.read_bytes() == su.original
    assert not su.old.exists()

    # The next run downloads the whole file again, replaces the launcher and hands over.
    run = su.run("update")
    assert run.code == 0, run.stderr
    su.wait_until_no_launcher_runs()
    assert su.installed.read_bytes() == next_bytes
    assert len(su.requests(FILE)) == 2
    assert su.state()["install"]["active_version"] == "1.0.0"
    assert not su.incoming.exists()


def test_a_marker_set_in_the_users_environment_does_not_skip_the_self_update(su, versions):
    # The hand-over marker counts only together with the stamp the restarting launcher writes: set
    # once and for all in the user's environment it must not keep the launcher from updating itself.
    next_bytes = NEXT.read_bytes()
    su.publish(versions[1], next_bytes)
    proc = su.launcher.start(*su.args("update"), exe=su.installed,
                             env={"HTTPS_PROXY": su.proxy.url, "ZEL27_SELFUPDATE_DONE": "1"})
    assert proc.wait(timeout=120) == 0
    su.wait_until_no_launcher_runs()
    proc.communicate(timeout=30)
    assert len(su.requests(DOCUMENT)) == 1 and len(su.requests(FILE)) == 1
    assert su.installed.read_bytes() == next_bytes
    assert su.state()["install"]["active_version"] == "1.0.0"
