"""Kills, full disks and releases with a package missing: whatever is cut short, the next run finishes
the job, nothing half-done counts as installed, and the user can still start the game.

The kills are exact: the launcher's test setting ZEL27_TEST_KILL_AT="<op>:<text>:<n>" ends the
process, as a kill would, right before its n-th file-system change of that kind (create, write,
rename, remove) whose path holds the text. Each kill moment gets a data root of its own, restored from
one prepared installation; the single-instance gate is per environment, so the moments run in two
lanes at once, one for "prod" and one for "beta"."""

from __future__ import annotations

import concurrent.futures
import filecmp
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import noise, wine_env
from support.release_server import Stall
from test_update_run import forget_client_registration, small_payload  # noqa: F401  (a fixture)

OUR_TEMPORARY = re.compile(r"\.\d+-\d+-\d+\.tmp$")
KILLED = 9  # the exit code of a process the kill setting ended


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


def leftovers(root: Path) -> list:
    """Temporary files of our writers and trash entries anywhere under the root."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            if name.startswith(".trash-") or OUR_TEMPORARY.search(name):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def tree(directory: Path) -> dict:
    """Every file below the directory by its relative path, with its bytes."""
    return {p.relative_to(directory).as_posix(): p.read_bytes() for p in directory.rglob("*") if p.is_file()}


class Stand:
    """Three versions of a client: 1.0.0 and 1.0.5 small, 1.1.0 of four packages and some 300 files.
    m1.json offers 1.0.0, m2.json 1.0.5 and m3.json 1.1.0 as the default choice."""

    def __init__(self, builder, server):
        self.server = server
        builder.add_version("1.0.0")
        old = {f"core-shell/old{i:02}.dat": noise(300, 500 + i) for i in range(30)}
        builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(2000, 100), **old})
        builder.add_version("1.0.5")
        builder.add_package("1.0.5", "core-shell", {"zelshell.exe": noise(2000, 105)})
        builder.add_version("1.1.0")
        self.packages = []
        for index, (module, count) in enumerate((("core-shell", 80), ("core-data", 100), ("core-common", 100),
                                                 ("core-sounds", 20))):
            files = {f"{module}/f{i:03}.dat": noise(200 + 37 * i, 1000 * index + i) for i in range(count)}
            if module == "core-shell":
                files["zelshell.exe"] = noise(3000, 110)
            self.packages.append(builder.add_package("1.1.0", module, files))
        self.urls = {name: builder.write(server.url, manifest_path=name + ".json", default_version_choice=version).url
                     for name, version in (("m1", "1.0.0"), ("m2", "1.0.5"), ("m3", "1.1.0"))}

    def expected_files(self) -> dict:
        out = {}
        for p in self.packages:
            out.update({name: data for name, data in p.files})
        return out


class Lane:
    """One environment's data root at a fixed path: the prepared installation is kept beside it and
    laid down again (as hard links: every writer of the launcher replaces files, none rewrites one in
    place) for every kill moment, so every path the state holds stays true."""

    def __init__(self, launcher, stand: Stand, base: Path, environment: str):
        self.launcher, self.stand, self.environment = launcher, stand, environment
        self.root = base / environment / "root"
        self.prepared = base / environment / "prepared"
        self.installed = self.root / "zel27-launcher.exe"
        self.root.mkdir(parents=True)

    def run(self, manifest: str, *args, exe: Path | None = None, env: dict | None = None):
        argv = ["wine", str(exe or self.installed), "-root", "Z:" + str(self.root).replace("/", "\\"),
                "-env", self.environment, "-manifest-url", self.stand.urls[manifest], *args]
        p = subprocess.run(argv, cwd=self.launcher.workdir, env=wine_env(env), capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def prepare(self) -> None:
        # Started from outside its directory, the launcher copies itself into it.
        for manifest in ("m1", "m2"):
            code, _, err = self.run(manifest, "update", exe=self.launcher.exe)
            assert code == 0, err
        shutil.copytree(self.root, self.prepared, symlinks=True)

    def kill_and_recover(self, kill_at: str, started_from: Path | None) -> list:
        """The failures of one kill moment (empty when the installation came through). started_from:
        the launcher to run the update with (the installed copy when None)."""
        shutil.rmtree(self.root)
        shutil.copytree(self.prepared, self.root, symlinks=True, copy_function=os.link)
        problems = []
        code, out, err = self.run("m3", "update", exe=started_from, env={"ZEL27_TEST_KILL_AT": kill_at})
        if code != KILLED:
            return [f"the kill moment was not reached (exit {code}): {out[-1500:]} {err[-500:]}"]
        # Whatever was cut short, the user can start the launcher they have.
        if not filecmp.cmp(self.installed, self.launcher.exe, shallow=False):
            problems.append("the kill broke the installed launcher")
        code, _, err = self.run("m3", "update", exe=started_from)
        if code != 0:
            return [f"the update after the kill failed (exit {code}): {err[-800:]}"]
        # The installed launcher starts, and finds the new version whole.
        code, out, err = self.run("m3", "-verify-repair=false", "verify-install")
        report = json.loads(out) if code == 0 and out.strip() else {}
        if (report.get("version"), report.get("result")) != ("1.1.0", "ok") or report.get("uncovered_packages"):
            problems.append(f"verify-install: exit {code}, {out[-500:]} {err[-300:]}")
        files = tree(self.root / "versions" / "1.1.0")
        expected = self.stand.expected_files()
        wrong = sorted(n for n, data in expected.items() if files.get(n) != data)
        if wrong:
            problems.append(f"{len(wrong)} files of 1.1.0 differ from the release, first {wrong[0]}")
        if left := leftovers(self.root):
            problems.append(f"left behind: {left}")
        if not filecmp.cmp(self.installed, self.launcher.exe, shallow=False):
            problems.append("the installed launcher is not the launcher's copy")
        return problems


# Moments of an update from 1.0.5 to 1.1.0, in the order they come; 1.0.0 is old enough to be removed.
# The first two come while the launcher, started from outside its directory, copies itself in; the
# others run the installed copy.
SELF_COPY_MOMENTS = [
    ("self-copy half written", "write:\\zel27-launcher.exe.:3"),
    ("self-copy complete, not yet in place", "rename:\\zel27-launcher.exe.:1"),
]
KILL_MOMENTS = [
    ("plan caching the manifest", "create:\\manifest-cache.json.:1"),
    ("download of the second archive", "write:.zip.partial:2"),
    ("archive moving into the store", "rename:.zip.partial:3"),
    ("staging starts", "create:\\versions\\1.1.0\\:1"),
    ("staging a third through", "create:\\versions\\1.1.0\\:100"),
    ("staging nearly done", "create:\\versions\\1.1.0\\:290"),
    ("staging notes the package use", "write:\\index.json.:2"),
    ("staging records the inventory", "rename:\\versions\\1.1.0\\files.json.:1"),
    ("activation after the switch", "create:\\versions\\1.1.0\\games.json.:1"),
    ("clean-up moves the old version to the trash", "rename:\\versions\\1.0.0:1"),
    ("clean-up deletes the trash", "remove:\\.trash-1.0.0\\:10"),
]


def test_an_update_killed_at_any_moment_is_finished_by_the_next_one(launcher, release_builder, release_server,
                                                                    tmp_path):
    stand = Stand(release_builder, release_server)
    lanes = [Lane(launcher, stand, tmp_path / "lanes", env) for env in ("prod", "beta")]
    moments = [(name, kill_at, launcher.exe) for name, kill_at in SELF_COPY_MOMENTS]
    moments += [(name, kill_at, None) for name, kill_at in KILL_MOMENTS]
    with concurrent.futures.ThreadPoolExecutor(len(lanes)) as pool:
        list(pool.map(Lane.prepare, lanes))

        def lane_moments(lane_index: int) -> dict:
            lane = lanes[lane_index]
            return {name: lane.kill_and_recover(kill_at, exe) for name, kill_at, exe in moments[lane_index::len(lanes)]}

        results = {}
        for part in pool.map(lane_moments, range(len(lanes))):
            results.update(part)
    assert len(results) == len(moments) >= 12
    failed = {name: problems for name, problems in results.items() if problems}
    assert not failed, json.dumps(failed, indent=2, ensure_ascii=False)


# --- a full volume -----------------------------------------------------------------------------------



@pytest.fixture
def small_volume(tmp_path):
    """A tmpfs of 24 MiB mounted for the test (skipped where mounting is not allowed)."""
    mount = tmp_path / "volume"
    mount.mkdir()
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", str(mount)], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    if p.returncode != 0:
        pytest.skip("a small volume cannot be mounted here (mount -t tmpfs needs root): "
                    + p.stderr.decode("utf-8", "replace").strip())
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True, stdin=subprocess.DEVNULL, timeout=30)


def free_bytes(path: Path) -> int:
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def test_an_upgrade_that_fills_the_volume_leaves_the_old_version_working(launcher, release_builder, release_server,
                                                                         small_volume, small_payload, tmp_path):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": small_payload})
    release_builder.add_version("1.1.0")
    big = {f"data/big{i}.bin": noise(400 * 1024, 200 + i) for i in range(6)}  # 2.4 MiB that do not compress
    new = release_builder.add_package("1.1.0", "core-shell", {"zelshell.exe": small_payload, **big})
    m1 = release_builder.write(release_server.url, manifest_path="m1.json", default_version_choice="1.0.0").url
    m2 = release_builder.write(release_server.url, manifest_path="m2.json", default_version_choice="1.1.0").url
    root = small_volume / "root"
    root.mkdir()
    root_win = "Z:" + str(root).replace("/", "\\")
    # Outside the volume: what the payload writes, and the launcher's own copy.
    out = tmp_path / "payload-starts.jsonl"
    launcher_dir = tmp_path / "launcher-dir"

    def run(*args, manifest=m1):
        return launcher.run("-root", root_win, "-launcher-dir", "Z:" + str(launcher_dir).replace("/", "\\"),
                            "-manifest-url", manifest, *args, root=False,
                            env={"ZEL27_FAKE_PAYLOAD_OUT": "Z:" + str(out).replace("/", "\\")})

    first = run("update")
    assert first.code == 0, first.stderr
    # The plan finds room for the archive and its files; then another program fills the volume while the
    # archive's last bytes are on their way, so that what is left fits the archive but not its files too.
    filler = small_volume / "filler"
    release_server.set_fault("/packages/" + new.filename, Stall(after_bytes=len(new.archive) - 1, seconds=8), times=1)
    partial = root / "packages" / "partial" / f"{new.sha256}.zip.partial"
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(run, "update", manifest=m2)
        deadline = time.monotonic() + 60
        seen, steady_since = -1, time.monotonic()
        while time.monotonic() < deadline and not pending.done():
            size = partial.stat().st_size if partial.exists() else -1
            if size != seen:
                seen, steady_since = size, time.monotonic()
            elif size > 0 and time.monotonic() - steady_since > 1.0:
                break
            time.sleep(0.05)
        assert not pending.done() and seen > 0, "the download never reached its stall"
        keep = (len(new.archive) - seen) + new.installed_size // 2
        with open(filler, "wb") as f:
            f.write(b"\0" * (free_bytes(small_volume) - keep))
        before = free_bytes(small_volume)
        upgrade = pending.result()
    assert upgrade.code == 1, upgrade.stderr
    assert "раскладка файлов: " in upgrade.stderr, upgrade.stderr
    assert not (root / "versions" / "1.1.0").exists()  # what the staging wrote is gone again
    assert free_bytes(small_volume) >= before - len(new.archive) - 256 * 1024
    status = run("status")
    assert status.code == 0, status.stderr
    doc = status.json()
    assert doc["active_version"] == "1.0.0"
    assert (doc["last_failure"]["code"], doc["last_failure"]["stage"]) == ("update_disk_full", "staging")
    launched = run("-exec", "launch")
    assert launched.code == 0, launched.stderr
    assert len(out.read_text("utf-8").splitlines()) == 1  # the old client started
    verified = run("-verify-repair=false", "verify-install")
    assert verified.code == 0 and verified.json()["result"] == "ok", verified.stdout + verified.stderr

    # Not a byte left: the state cannot even take its run stamp, and the game still starts.
    with open(small_volume / "filler2", "wb") as f:
        try:
            f.write(b"\0" * free_bytes(small_volume))
        except OSError:
            pass
    for args in (("status",), ("-exec", "launch"), ("-verify-repair=false", "verify-install")):
        r = run(*args)
        assert r.code == 0, (args, r.stderr)
    assert len(out.read_text("utf-8").splitlines()) == 2

    # With room again the next run completes the upgrade.
    filler.unlink()
    (small_volume / "filler2").unlink()
    again = run("update", manifest=m2)
    assert again.code == 0, again.stderr
    assert run("status").json()["active_version"] == "1.1.0"
    assert leftovers(root) == []


# --- a required package the server does not have -------------------------------------------------


def test_a_release_with_a_package_missing_is_not_installed(launcher, release_builder, release_server):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(1000, 1)})
    release_builder.add_version("1.1.0", starter_game_candidates=["chess"])
    packages = [release_builder.add_package("1.1.0", module, {f"{module}/f{i}.dat": noise(500, 10 * n + i) for i in range(20)})
                for n, module in enumerate(("core-data", "core-common"))]
    packages.insert(0, release_builder.add_package("1.1.0", "core-shell", {"zelshell.exe": noise(1000, 2)}))
    release_builder.add_package("1.1.0", "chess", {"ZELChessDll.gm": noise(900, 7)}, optional=True)
    # An optional module nobody selected: not part of the version's set, and not on the server either.
    hearts = release_builder.add_package("1.1.0", "hearts", {"ZELHeartsDll.gm": noise(900, 8)}, optional=True,
                                         publish=False)
    data = packages[1]
    data.path.unlink()  # the server answers 404 for it
    m1 = release_builder.write(release_server.url, manifest_path="m1.json", default_version_choice="1.0.0").url
    m2 = release_builder.write(release_server.url, manifest_path="m2.json", default_version_choice="1.1.0",
                               minimum_allowed_version="1.1.0").url
    assert launcher.run("-manifest-url", m1, "update").code == 0

    run = launcher.run("-manifest-url", m2, "update")
    assert run.code == 1
    line = run.stderr.strip().splitlines()[-1]
    assert line.startswith("загрузка: не удалось поставить требуемую версию 1.1.0: "
                           f"не загрузились пакеты версии 1.1.0: {data.package_id}: "), run.stderr
    status = launcher.run("-manifest-url", m2, "status").json()
    assert status["active_version"] == "1.0.0"
    assert (status["last_failure"]["stage"], status["last_failure"]["code"]) == ("download", "update_server_rejected")
    assert not (launcher.root / "versions" / "1.1.0").exists()
    verified = launcher.run("-manifest-url", m2, "-verify-repair=false", "verify-install")
    assert verified.code == 0 and verified.json()["version"] == "1.0.0", verified.stderr

    # The package is published: the next run completes the set, and never asks for the unselected one.
    data.path.write_bytes(data.archive)
    again = launcher.run("-manifest-url", m2, "update")
    assert again.code == 0, again.stderr
    assert launcher.run("status").json()["active_version"] == "1.1.0"
    for p in packages:
        for name, content in p.files:
            assert (launcher.root / "versions" / "1.1.0" / name).read_bytes() == content
    assert not release_server.requests(path="/packages/" + hearts.filename)
