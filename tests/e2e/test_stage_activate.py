"""Staging, activation, rollback and the removal of old versions through the real executable: plan,
download and "stage-install" of a signed release, the version directory and its files, registration in
the registry (read back with `wine reg query`), the cleanup of old versions and surplus archives, the
trial run of a real payload (tests/tools/fake_payload), and "rollback".

The tests touching the client's registry keys delete them first; they run one after another."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
from pathlib import Path

import pytest

from conftest import BUILD, wine_path
from support import relsign

FAKE_PAYLOAD = BUILD / "fake_payload.exe"
MANIFEST_PROBE = BUILD / "manifest_probe.exe"
CLIENT_KEY = "SOFTWARE\\Dunmere\\Zel2.live\\client"  # the prod environment's client key
PROTOCOL_KEY = "Software\\Classes\\zel3x"
SOUND_KEY = "AppEvents\\Schemes\\Apps\\KRV"
PROFILE = "zel3x"  # the prod environment's client profile


def ok(run):
    assert run.code == 0, run.stderr
    return run


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def edit_state(launcher, change) -> None:
    if not (launcher.root / "state" / "state.json").exists():
        ok(launcher.run("init"))
    state = launcher.state()
    change(state)
    (launcher.root / "state" / "state.json").write_text(json.dumps(state, ensure_ascii=False, indent=2), "utf-8")


def reg_value(launcher, key: str, value: str) -> str:
    """The data of one REG_SZ value as `wine reg query` prints it ("" when it is missing); value "" is
    the key's default value, which reg lists as "(Default)"."""
    for line in launcher.reg_query(key, value or None).splitlines():
        name, sep, data = line.partition("REG_SZ")
        if sep and (name.strip() == value or (not value and name.strip().startswith("("))):
            return data.strip()
    return ""


def forget_registration(launcher) -> None:
    for key in (CLIENT_KEY, PROTOCOL_KEY, SOUND_KEY):
        launcher.reg_delete(key)


def version_files(version: str) -> dict:
    """The client of one version: payload, chess game, a computer player, board data."""
    return {
        "zelshell.exe": b"MZ payload " + version.encode(),
        "ZELChessDll.gm": b"chess " + version.encode(),
        "CPM/CorvaneBot/CorvaneBot.chcpm": b"bot",
        "data/board.dat": os.urandom(50000),
    }


class Release:
    """Versions with a core package (the client) and a shared package (the sounds) each."""

    def __init__(self, launcher, builder, server, versions=("1.0.0",)):
        self.launcher, self.builder, self.server = launcher, builder, server
        self.packages = {}
        for v in versions:
            self.packages[v] = [
                builder.add_package(v, "core-shell", version_files(v)),
                builder.add_package(v, "sounds", {"Media/KRVMyMove.wav": b"RIFF " + v.encode()}, install_root="shared"),
            ]
        self.release = builder.write(server.url)

    def run(self, *args):
        return self.launcher.run("-manifest-url", self.release.url, *args)

    def install(self, version: str, *, activate: bool = True):
        """plan -> download -> stage-install (-> activate-version) of one version; the documents."""
        docs = [ok(self.run("-target-version", version, "plan-download")).json(),
                ok(self.run("download")).json(),
                ok(self.run("stage-install")).json()]
        if activate:
            r = ok(self.run("activate-version"))
            docs.append((r.json(), r.stderr))
        return docs

    def archive(self, version: str, module: str) -> Path:
        p = next(p for p in self.packages[version] if p.module_id == module)
        return self.launcher.root / "packages" / (p.sha256 + ".zip")


# --- staging ---------------------------------------------------------------------------------------


def test_plan_download_stage_install(launcher, release_builder, release_server, tmp_path):
    rel = Release(launcher, release_builder, release_server, versions=("1.0.0", "1.1.0"))
    plan, download, staged = rel.install("1.0.0", activate=False)
    assert download["verified_count"] == 2

    root = launcher.root_win
    vdir = launcher.root / "versions" / "1.0.0"
    assert staged == {
        "target_version": "1.0.0",
        "staged_packages": ["core-shell-1.0.0", "sounds-1.0.0"],
        "staged_files": 5,
        "version_path": root + "\\versions\\1.0.0",
        "shared_roots": [root],
        "state_path": root + "\\state\\state.json",
    }
    core, sounds = rel.packages["1.0.0"]
    for name, data in core.files:
        assert (vdir / name).read_bytes() == data
    assert (launcher.root / "Media" / "KRVMyMove.wav").read_bytes() == b"RIFF 1.0.0"
    assert (vdir / "environment").read_bytes() == b"prod\n"

    inventory = json.loads((vdir / "files.json").read_text("utf-8"))
    assert inventory["version"] == "1.0.0" and inventory["source"] == "staging"
    listed = {(f["root"], f["path"]): (f["size"], f["sha256"], f["package_id"]) for f in inventory["files"]}
    want = {("version", n): (len(d), sha(d), "core-shell-1.0.0") for n, d in core.files}
    want[("shared", "Media/KRVMyMove.wav")] = (10, sha(b"RIFF 1.0.0"), "sounds-1.0.0")
    assert listed == want

    # The reduced manifest: this version and its packages, their signatures intact, no channel decision.
    copy = json.loads((vdir / "manifest.json").read_text("utf-8"))
    assert [v["version"] for v in copy["available_versions"]] == ["1.0.0"]
    assert [p["package_id"] for p in copy["packages"]] == ["core-shell-1.0.0", "sounds-1.0.0"]
    assert "decision" not in copy
    release_key = [relsign.load_public_key_text("release")]
    for p in copy["packages"]:
        payload = relsign.package_payload(p["package_id"], p["module_id"], p["version"], p["filename"], p["sha256"],
                                          p["size"])
        assert relsign.verify(payload, p["signature"], release_key), p["package_id"]
    # ... and the launcher's own reader, which checks every signature, accepts it as it is.
    probe = launcher.run("-root", wine_path(tmp_path / "probe-root"), "-manifest-file", wine_path(vdir / "manifest.json"),
                         root=False, exe=MANIFEST_PROBE)
    assert probe.code == 0 and probe.json()["error"] == "", probe.stdout + probe.stderr

    state = launcher.state()
    assert state["install"]["pending_activation_version"] == "1.0.0"
    assert state["install"]["staging_version"] == "1.0.0"
    assert state["install"]["active_version"] == ""
    assert {i["state"] for i in state["downloads"]["items"]} == {"verified"}


def queue_archives(launcher, release_builder, damage=None):
    """Builds a release with release_builder and writes its archives into the queue as verified items,
    without plan and download; damage(bytes) may spoil the core archive."""
    core = release_builder.add_package("2.0.0", "core-shell", {"zelshell.exe": b"MZ" + os.urandom(30000)})
    release_builder.write()
    store = launcher.root / "packages"
    store.mkdir(parents=True, exist_ok=True)
    data = core.archive if damage is None else damage(core.archive)
    (store / core.filename).write_bytes(data)
    item = {"package_id": core.package_id, "module_id": "core-shell", "target_version": "2.0.0",
            "package_path": wine_path(store / core.filename), "sha256": core.sha256, "state": "verified"}
    edit_state(launcher, lambda s: s["downloads"].update(items=[item]))
    return core


def test_stage_install_of_a_queue_written_directly(launcher, release_builder):
    core = queue_archives(launcher, release_builder)
    r = ok(launcher.run("stage-install"))
    assert r.json()["staged_files"] == 1
    assert (launcher.root / "versions" / "2.0.0" / "zelshell.exe").read_bytes() == core.files[0][1]
    assert launcher.state()["install"]["pending_activation_version"] == "2.0.0"


def flip_content_byte(archive: bytes) -> bytes:
    """Spoils one byte inside the content of the archive's last stored file (its checksum then fails)."""
    data = bytearray(archive)
    at = data.rfind(b"PK\x01\x02")  # the central directory follows the contents
    data[at - 100] ^= 0xFF
    return bytes(data)


# Either damage is found by the check of the stored archive against its signed digest, before any
# entry is extracted.
@pytest.mark.parametrize("damage", [
    flip_content_byte,  # a damaged entry
    lambda a: a[: len(a) // 2],  # a truncated archive
])
def test_a_damaged_archive_fails_as_a_broken_package(launcher, release_builder, damage):
    prefix = "stage core-shell-2.0.0: "
    queue_archives(launcher, release_builder, damage)
    r = launcher.run("stage-install")
    assert r.code == 1 and r.stdout == ""
    message = r.stderr.strip()
    # The text carries the package and the sentinel by which the update run classifies the failure
    # ("update_package_broken").
    assert message.startswith(prefix) and "пакет испорчен" in message, message
    # What the failed staging laid out is gone again, and with it the staging mark.
    assert not (launcher.root / "versions" / "2.0.0").exists()
    state = launcher.state()
    assert state["install"]["pending_activation_version"] == ""
    assert "staging_version" not in state["install"]


# --- activation and cleanup ------------------------------------------------------------------------


def test_activation_registers_and_later_activations_remove_old_versions(launcher, release_builder, release_server):
    forget_registration(launcher)
    rel = Release(launcher, release_builder, release_server, versions=("1.0.0", "1.1.0", "1.2.0"))
    root = launcher.root_win

    *_, (doc, err) = rel.install("1.0.0")
    # A staged version is not taken for the active one before its activation: a first install has
    # nothing to fall back to.
    assert doc["active_version"] == "1.0.0" and doc["previous_version"] == ""
    assert doc["rolled_back"] is False and doc["launch_attempted"] is False
    assert doc["registered_entries"] >= 3 and doc["installed_games"] == 1
    assert "register_error" not in doc and "inventory_error" not in doc
    vdir = root + "\\versions\\1.0.0"
    assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == vdir
    assert "RoomType" in launcher.reg_query(CLIENT_KEY + "\\chess")
    assert "ServerBot" in launcher.reg_query(CLIENT_KEY + "\\CorvaneBot")
    assert reg_value(launcher, PROTOCOL_KEY + "\\shell\\open\\command", "") == f'"{vdir}\\zelshell.exe" --profile={PROFILE} "%1"'
    assert reg_value(launcher, SOUND_KEY + "\\KRVMyMove\\.current", "") == root + "\\Media\\KRVMyMove.wav"
    games = json.loads((launcher.root / "versions" / "1.0.0" / "games.json").read_text("utf-8"))
    assert [g["key"] for g in games["games"]] == ["chess"]
    state = launcher.state()
    assert state["modules"]["installed"] == {"core-shell": "1.0.0", "sounds": "1.0.0"}
    assert state["install"]["last_successful_version"] == "1.0.0"

    # Beside it: a stale version, and one holding player data deep inside.
    (launcher.root / "versions" / "0.6" / "data").mkdir(parents=True)
    (launcher.root / "versions" / "0.6" / "data" / "old.dat").write_bytes(b"x" * 1000)
    saves = launcher.root / "versions" / "0.5" / "saves" / "2024" / "profiles" / "anna"
    saves.mkdir(parents=True)
    (saves / "settings.dat").write_bytes(b"player data")

    *_, (doc, err) = rel.install("1.1.0")
    assert doc["removed_versions"] == ["0.6"] and doc["freed_bytes"] == 1000
    assert "cleanup_failures" not in doc
    assert "Убраны старые версии: 0.6 — освобождено 1000 B" in err
    assert "versions\\0.5" in err and "saves/2024/profiles" in err  # the kept directory is announced
    assert (saves / "settings.dat").read_bytes() == b"player data"
    assert (launcher.root / "versions" / "1.0.0").is_dir()  # the rollback target stays
    assert rel.archive("1.0.0", "core-shell").is_file()  # and the archives it needs
    assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == root + "\\versions\\1.1.0"

    old_dir_size = sum(f.stat().st_size for f in (launcher.root / "versions" / "1.0.0").rglob("*") if f.is_file())
    old_archives = [rel.archive("1.0.0", m) for m in ("core-shell", "sounds")]
    old_archive_size = sum(a.stat().st_size for a in old_archives)
    *_, (doc, err) = rel.install("1.2.0")
    assert doc["removed_versions"] == ["1.0.0"]
    assert doc["freed_bytes"] == old_dir_size + old_archive_size
    assert "cleanup_failures" not in doc, doc
    assert "Убраны старые версии: 1.0.0 — освобождено" in err and "Из кеша убрано пакетов: 2" in err, err
    assert not (launcher.root / "versions" / "1.0.0").exists()
    assert not any(a.exists() for a in old_archives)
    assert rel.archive("1.1.0", "core-shell").is_file() and rel.archive("1.2.0", "core-shell").is_file()
    assert (saves / "settings.dat").read_bytes() == b"player data"
    state = launcher.state()
    assert state["diagnostics"]["last_error_code"] == ""
    assert state["rollback"]["previous_version"] == "1.1.0"


def test_cleanup_never_follows_a_link(launcher, tmp_path):
    """A link inside an old version (Wine shows a host symbolic link as a reparse point, as Windows
    shows a junction) is removed as a link at most: what it points to survives."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.dat").write_bytes(b"must survive")
    for v in ("1.0", "2.0"):
        (launcher.root / "versions" / v).mkdir(parents=True)
        (launcher.root / "versions" / v / "zelshell.exe").write_bytes(b"MZ")
    old = launcher.root / "versions" / "0.9"
    (old / "sub").mkdir(parents=True)
    (old / "sub" / "linked").symlink_to(outside, target_is_directory=True)
    trash = launcher.root / "versions" / ".trash-0.8"
    trash.mkdir()
    (trash / "linked").symlink_to(outside, target_is_directory=True)
    # A link named like a version is never taken for one.
    (launcher.root / "versions" / "0.7").symlink_to(outside, target_is_directory=True)
    edit_state(launcher, lambda s: s["install"].update(active_version="1.0", last_successful_version="1.0",
                                                      pending_activation_version="2.0"))
    r = ok(launcher.run("activate-version"))
    doc = r.json()
    assert doc["removed_versions"] == ["0.9"], doc
    assert (outside / "keep.dat").read_bytes() == b"must survive"
    assert not old.exists()
    assert (launcher.root / "versions" / "0.7").is_symlink()


# --- the trial run and rollback --------------------------------------------------------------------


def stand_with_fake_payload(launcher, versions=("1.0", "1.1")):
    for v in versions:
        (launcher.root / "versions" / v).mkdir(parents=True)
        shutil.copyfile(FAKE_PAYLOAD, launcher.root / "versions" / v / "zelshell.exe")
    edit_state(launcher, lambda s: s["install"].update(active_version=versions[0], last_successful_version=versions[0],
                                                      pending_activation_version=versions[-1]))


@pytest.mark.parametrize("exit_code", [0, 1])
def test_trial_run_starts_the_payload_in_its_own_directory(launcher, tmp_path, exit_code):
    forget_registration(launcher)
    stand_with_fake_payload(launcher)
    out = tmp_path / "starts.jsonl"
    r = ok(launcher.run("-exec", "activate-version",
                        env={"ZEL27_FAKE_PAYLOAD_OUT": wine_path(out), "ZEL27_FAKE_PAYLOAD_EXIT": str(exit_code),
                             "ZEL27_SELFUPDATE_DONE": "1"}))
    start = json.loads(out.read_text("utf-8"))
    assert start["args"] == [f"--profile={PROFILE}"]
    assert start["cwd"].lower().rstrip("\\") == (launcher.root_win + "\\versions\\1.1").lower()
    assert start["selfupdate_done"] is None
    doc = r.json()
    state = launcher.state()
    assert doc["launch_attempted"] is True
    if exit_code == 0:
        assert doc["rolled_back"] is False and doc["active_version"] == "1.1"
        assert state["install"]["active_version"] == "1.1"
    else:
        assert doc["rolled_back"] is True and doc["active_version"] == "1.0" and doc["previous_version"] == "1.0"
        assert (doc["registered_entries"], doc["installed_games"]) == (0, 0)
        assert state["install"]["active_version"] == "1.0"
        assert state["install"]["pending_activation_version"] == ""
        assert state["rollback"]["rollback_reason"] == "activation_launch_failed"
        assert state["diagnostics"]["last_error_code"] == "activation_launch_failed"
        assert state["diagnostics"]["last_error_stage"] == "activate"
        assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == ""  # nothing was registered


def test_rollback_switches_back_and_registers_that_version(launcher):
    forget_registration(launcher)
    stand_with_fake_payload(launcher)
    ok(launcher.run("activate-version"))
    assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == launcher.root_win + "\\versions\\1.1"

    for _ in range(2):  # a second rollback gives the same result
        r = ok(launcher.run("rollback"))
        assert r.json() == {"previous_version": "1.0", "active_version": "1.0",
                            "state_path": launcher.root_win + "\\state\\state.json"}
        state = launcher.state()
        assert state["install"]["active_version"] == "1.0"
        assert state["modules"]["installed"] == {}
        assert state["rollback"]["rollback_reason"] == "manual_rollback"
        assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == launcher.root_win + "\\versions\\1.0"


def test_rollback_refuses_a_target_that_is_gone(launcher):
    stand_with_fake_payload(launcher, versions=("1.0", "1.1", "1.2"))
    edit_state(launcher, lambda s: s["rollback"].update(rollback_candidate="0.9", previous_version="1.0"))
    before = launcher.state()
    r = launcher.run("rollback")
    assert r.code == 1 and r.stdout == ""
    assert r.stderr.strip() == f"откатиться на версию 0.9 нельзя: её каталога {launcher.root_win}\\versions\\0.9 больше нет"
    after = launcher.state()
    assert after["install"] == before["install"] and after["rollback"] == before["rollback"]

    edit_state(launcher, lambda s: s["rollback"].update(rollback_candidate="", previous_version=" "))
    r = launcher.run("rollback")
    assert r.code == 1 and r.stderr.strip() == "rollback target is not available in state"
