"""The headless "update" run against the test release server: a fresh installation, a run with nothing
to do, a required version that cannot be downloaded, a server that is down while the cache is valid, a
run killed during its download, a reinstall into a root that an earlier installation left part way, a
run after which the client cannot start, and a state file far too large to be one."""

from __future__ import annotations

import json
import shutil
import subprocess
import time

import pytest

from conftest import BUILD, noise, wine_env, wine_path
from support.release_server import Drop, Slow

# What an activation registers for the prod environment in the run's shared Wine prefix.
REGISTRATION_KEYS = ("SOFTWARE\\Dunmere\\Zel2.live\\client", "Software\\Classes\\zel3x", "AppEvents\\Schemes\\Apps\\KRV")


def forget_client_registration() -> None:
    """Deletes the client's registry entries, so that no other test meets a registration (its interface
    language, its install root) left behind by an installation of these tests."""
    for key in REGISTRATION_KEYS:
        subprocess.run(["wine", "reg", "delete", "HKCU\\" + key, "/f"], env=wine_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


class Release:
    """Version 1.0.0: core-shell (the payload, required) and chess (optional, the starter game)."""

    def __init__(self, launcher, builder, server, core_size: int = 4096):
        self.launcher, self.builder, self.server = launcher, builder, server
        builder.add_version("1.0.0", starter_game_candidates=["chess"])
        self.core = builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(core_size, 1)})
        self.chess = builder.add_package("1.0.0", "chess", {"ZELChessDll.gm": noise(3000, 2)}, optional=True)
        self.release = None

    def publish(self, **fields):
        fields.setdefault("default_version_choice", "1.0.0")
        self.release = self.builder.write(self.server.url, **fields)
        return self.release

    def run(self, *args, **kw):
        return self.launcher.run("-manifest-url", self.release.url, *args, **kw)

    def partial(self, pkg) -> "Path":  # noqa: F821
        return self.launcher.root / "packages" / "partial" / (pkg.sha256 + ".zip.partial")


@pytest.fixture
def rel(launcher, release_builder, release_server):
    r = Release(launcher, release_builder, release_server)
    r.publish()
    return r


def test_fresh_root_installs_and_a_second_run_has_nothing_to_do(rel, launcher, release_server):
    run = rel.run("update")
    assert run.code == 0, run.stderr
    plan, download, staging, activation = run.documents()
    assert plan["target_version"] == "1.0.0" and plan["requirement"] == "required"
    assert plan["queued_count"] == 2
    assert (download["processed_count"], download["verified_count"], download["failed_count"]) == (2, 2, 0)
    assert staging["target_version"] == "1.0.0"
    assert staging["staged_packages"] == ["chess-1.0.0", "core-shell-1.0.0"]
    assert activation["active_version"] == "1.0.0" and activation["rolled_back"] is False
    payload = launcher.root / "versions" / "1.0.0" / "zelshell.exe"
    assert payload.read_bytes() == noise(4096, 1)
    # The run asked without a version (nothing was installed) and last told the server what is now.
    asked = release_server.requests(path="/manifest.json")
    assert "version" not in asked[0].params
    assert asked[-1].params.get("version") == ["1.0.0"]

    status = launcher.run("status")
    assert status.code == 0, status.stderr
    doc = status.json()
    assert doc["active_version"] == "1.0.0" and doc["last_successful_version"] == "1.0.0"
    assert doc["resolved_payload"] == launcher.root_win + "\\versions\\1.0.0\\zelshell.exe"
    assert doc["installed_modules"] == 2 and doc["queued_downloads"] == 0
    assert "last_failure" not in doc
    # Both verifications of the run were recorded.
    assert doc["last_verify"].startswith("проверка установки ") and ": ok (" in doc["last_verify"]
    # The files were checked once they were there (nothing was installed at the start).
    assert launcher.state()["telemetry"]["integrity_checks"] == 1

    # Nothing new: only the plan and the download print a document, and nothing is reported.
    before = len(release_server.requests(path="/manifest.json"))
    again = rel.run("update")
    assert again.code == 0, again.stderr
    plan, download = again.documents()
    assert plan["requirement"] == "not_needed" and plan["items"] == []
    assert plan["skipped_installed"] == ["chess", "core-shell"]
    assert download["processed_count"] == 0
    assert len(release_server.requests(path="/manifest.json")) == before + 1  # the plan's own request
    assert "last_failure" not in launcher.run("status").json()
    # Nothing changed after the check at start: it was the run's only check of the installed files.
    assert launcher.state()["telemetry"]["integrity_checks"] == 2


def test_required_version_that_cannot_be_downloaded(launcher, release_builder, release_server):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ"}, publish=False)
    release = release_builder.write(release_server.url, default_version_choice="1.0.0")
    run = launcher.run("-manifest-url", release.url, "update")
    assert run.code == 1
    # Only the plan's document; the error is the step's title and the download step's text.
    (plan,) = run.documents()
    assert plan["requirement"] == "required"
    line = run.stderr.strip().splitlines()[-1]
    assert line.startswith("загрузка: не удалось поставить требуемую версию 1.0.0: "
                           "ни один пакет версии 1.0.0 не удалось загрузить: "), run.stderr
    failure = launcher.run("status").json()["last_failure"]
    assert failure["stage"] == "download"
    assert failure["code"] == "update_server_rejected"
    # The stored text may carry the proxy note of the run (the launcher's own release lookup found no proxy).
    assert failure["message"].startswith(line[len("загрузка: "):])
    assert not (launcher.root / "versions" / "1.0.0").exists()


def test_server_down_with_a_valid_cache_ends_with_the_cached_decision(rel, launcher, release_server):
    assert rel.run("update").code == 0
    cache = launcher.root_win + "\\state\\manifest-cache.json"
    # Nobody listens on the address any more.
    url = rel.release.url
    release_server.stop()
    run = launcher.run("-manifest-url", url, "update")
    assert run.code == 0, run.stderr
    plan, download = run.documents()
    assert plan["manifest_source"] == cache
    assert plan["target_version"] == "1.0.0" and plan["requirement"] == "not_needed"
    # The run went on with the cached list, and says that the check failed.
    assert "could not reach the update server: " in run.stderr
    doc = launcher.run("-manifest-url", url, "status").json()
    assert doc["active_version"] == "1.0.0"
    assert (doc["last_failure"]["code"], doc["last_failure"]["stage"]) == ("update_no_network", "check")


def test_a_run_that_reached_the_server_after_all_leaves_no_failure(rel, launcher, release_server):
    # A first run fetched the list and lost the package on the way.
    release_server.set_fault("/packages/" + rel.core.filename, Drop(send_headers=False), times=1)
    assert rel.run("update").code == 1
    # The next one's check is cut off: it goes on with the cached list, and the packages come from the
    # server all the same.
    release_server.set_fault("/manifest.json", Drop(send_headers=False), times=1)
    run = rel.run("update")
    assert run.code == 0, run.stderr
    assert "could not reach the update server: " in run.stderr
    assert release_server.requests(path="/packages/" + rel.core.filename)[-1].status == 200
    doc = launcher.run("status").json()
    assert doc["active_version"] == "1.0.0" and "last_failure" not in doc, doc


def test_killed_during_the_download_the_next_run_finishes(launcher, release_builder, release_server):
    rel = Release(launcher, release_builder, release_server, core_size=600 * 1024)
    rel.publish()
    release_server.set_fault("/packages/" + rel.core.filename, Slow(bytes_per_second=200 * 1024), times=1)
    partial = rel.partial(rel.core)
    proc = launcher.start("-manifest-url", rel.release.url, "update")
    try:
        deadline = time.monotonic() + 60
        while not (partial.exists() and partial.stat().st_size >= 100 * 1024):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the transfer did not start"
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.communicate(timeout=30)
    have = partial.stat().st_size
    state = launcher.state()  # readable after the kill
    assert state["install"]["active_version"] == ""

    run = rel.run("update")
    assert run.code == 0, run.stderr
    plan, download, staging, activation = run.documents()
    core = [i for i in download["items"] if i["module_id"] == "core-shell"][0]
    assert core["state"] == "verified" and core["resume_from_bytes"] == have
    assert activation["active_version"] == "1.0.0"
    assert (launcher.root / "versions" / "1.0.0" / "zelshell.exe").read_bytes() == noise(600 * 1024, 1)
    status = launcher.run("status").json()
    assert status["active_version"] == "1.0.0" and "last_failure" not in status


# --- what an earlier installation left ----------------------------------------------------------------

FAKE_PAYLOAD = BUILD / "fake_payload.exe"
STRIP = "x86_64-w64-mingw32-strip"


@pytest.fixture(scope="module")
def small_payload(tmp_path_factory) -> bytes:
    """The fake payload without its debug information (a few hundred KiB instead of many MiB)."""
    out = tmp_path_factory.mktemp("payload") / "zelshell.exe"
    if shutil.which(STRIP) is None or subprocess.run([STRIP, "-o", str(out), str(FAKE_PAYLOAD)], capture_output=True,
                                                     stdin=subprocess.DEVNULL, timeout=60).returncode != 0:
        shutil.copyfile(FAKE_PAYLOAD, out)
    return out.read_bytes()


class Playable:
    """Version 1.0.0 whose payload runs (tests/tools/fake_payload): core-shell and the chess game."""

    def __init__(self, launcher, builder, server, tmp_path, payload: bytes):
        self.launcher = launcher
        builder.add_version("1.0.0", starter_game_candidates=["chess"])
        builder.add_package("1.0.0", "core-shell", {"zelshell.exe": payload,
                                                    "data/board.dat": noise(20000, 3)})
        builder.add_package("1.0.0", "chess", {"ZELChessDll.gm": noise(3000, 2)}, optional=True)
        self.url = builder.write(server.url, default_version_choice="1.0.0").url
        self.starts = tmp_path / "payload-starts.jsonl"
        self.vdir = launcher.root / "versions" / "1.0.0"

    def run(self, *args, **kw):
        kw.setdefault("timeout", 180)
        return self.launcher.run("-manifest-url", self.url, *args,
                                 env={"ZEL27_FAKE_PAYLOAD_OUT": wine_path(self.starts)}, **kw)

    def launched(self) -> int:
        """How many times the client has started so far."""
        return len(self.starts.read_text("utf-8").splitlines()) if self.starts.exists() else 0


@pytest.fixture
def playable(launcher, release_builder, release_server, tmp_path, small_payload):
    return Playable(launcher, release_builder, release_server, tmp_path, small_payload)


def keep_only(vdir, *names):
    for p in sorted(vdir.rglob("*"), reverse=True):
        if p.relative_to(vdir).as_posix() in names:
            continue
        p.rmdir() if p.is_dir() else p.unlink()


# A new state in a root that holds a version directory, as after an uninstall or a lost state file: only
# a whole directory is taken for an installation, and then only with what is on the disk.
@pytest.mark.parametrize("leftover, installs", [
    ("whole", ()),
    ("without files.json", ("chess", "core-shell")),
    ("without the payload", ("chess", "core-shell")),
    ("with one file of the client only", ("chess", "core-shell")),
    ("without a file of the core", ("core-shell",)),
])
def test_a_reinstall_into_an_old_root_starts_the_client(playable, launcher, leftover, installs):
    assert playable.run("update").code == 0
    shutil.rmtree(launcher.root / "state")
    vdir = playable.vdir
    if leftover == "without files.json":
        (vdir / "files.json").unlink()
    elif leftover == "without the payload":
        (vdir / "zelshell.exe").unlink()
    elif leftover == "with one file of the client only":
        keep_only(vdir, "ZELChessDll.gm")
    elif leftover == "without a file of the core":
        (vdir / "data" / "board.dat").unlink()

    run = playable.run("update")
    assert run.code == 0, run.stderr
    plan = run.documents()[0]
    assert sorted(i["module_id"] for i in plan["items"]) == list(installs)
    assert (plan.get("skipped_installed") or []) == sorted({"chess", "core-shell"} - set(installs))
    launched = playable.run("-exec", "launch")
    assert launched.code == 0, launched.stderr
    assert playable.launched() == 1
    verified = playable.run("-verify-repair=false", "verify-install")
    assert verified.code == 0 and verified.json()["result"] == "ok", verified.stdout + verified.stderr


# An update after which the client cannot start fails and says so, unless it restored the payload
# itself; the next update lays the version out again.
@pytest.mark.parametrize("lost, restored", [
    (("zelshell.exe",), True),
    (("zelshell.exe", "files.json", "manifest.json"), False),
])
def test_an_update_that_leaves_the_client_unable_to_start_fails(playable, launcher, lost, restored):
    assert playable.run("update").code == 0
    for name in lost:
        (playable.vdir / name).unlink()

    run = playable.run("update")
    payload = launcher.root_win + "\\versions\\1.0.0\\zelshell.exe"
    if restored:
        assert run.code == 0, run.stderr
    else:
        assert run.code == 1
        line = run.stderr.strip().splitlines()[-1]
        assert line.startswith(f"клиент не запустится: нет его исполняемого файла {payload} (версия 1.0.0)"), line
        failure = launcher.run("status").json()["last_failure"]
        # The stored text may carry the proxy note of the run.
        assert failure["stage"] == "activate" and failure["message"].startswith(line)
        assert playable.run("-exec", "launch").code == 1
        again = playable.run("update")
        assert again.code == 0, again.stderr
        assert "last_failure" not in launcher.run("status").json()
    launched = playable.run("-exec", "launch")
    assert launched.code == 0, launched.stderr
    assert playable.launched() == 1


def test_a_state_file_far_too_large_is_set_aside_quickly(launcher):
    state = launcher.root / "state"
    state.mkdir()
    with open(state / "state.json", "w", encoding="utf-8") as f:
        f.write('{"schema_version": 1, "product": "')
        f.write("x" * (64 << 20))
        f.write('"}')
    started = time.monotonic()
    run = launcher.run("init", timeout=60)
    took = time.monotonic() - started
    assert run.code == 0, run.stderr
    assert took < 15, took
    (aside,) = state.glob("state.corrupt.*.json")
    assert aside.stat().st_size > 64 << 20
    assert (state / "state.json").stat().st_size < 8192
    assert run.json()["state"]["product"] == json.loads((state / "state.json").read_text("utf-8"))["product"]
