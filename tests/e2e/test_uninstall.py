""""uninstall -yes" of the real executable on an installed release: what goes and what stays, read back
with `wine reg query` and the file system. The launcher runs from inside its data root, as a per-user
installation does, so it also has to get rid of its own running file."""

from __future__ import annotations

import shutil
import subprocess
import time

import pytest

from conftest import host_path, wine_env
from test_stage_activate import CLIENT_KEY, PROTOCOL_KEY, SOUND_KEY, Release, ok, reg_value

UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TavrinOnlineGames"
LAUNCHER_KEY = "SOFTWARE\\TAVRIN\\ZEL27\\Launcher\\prod"
KEYS = (UNINSTALL_KEY, LAUNCHER_KEY, CLIENT_KEY, PROTOCOL_KEY, SOUND_KEY)


@pytest.fixture
def clean_keys(launcher):
    for key in KEYS:
        launcher.reg_delete(key)
    yield
    for key in KEYS:
        launcher.reg_delete(key)


def key_exists(launcher, key: str) -> bool:
    return launcher.reg_query(key) != ""


def test_uninstall_yes_removes_the_installation_and_keeps_player_data(launcher, release_builder, release_server,
                                                                       clean_keys):
    rel = Release(launcher, release_builder, release_server, versions=("1.0.0",))
    rel.install("1.0.0")
    root = launcher.root_win
    assert reg_value(launcher, CLIENT_KEY, "InstallRoot") == root + "\\versions\\1.0.0"
    assert key_exists(launcher, PROTOCOL_KEY)
    # An older version directory with the player's profiles, the uninstall entry, the install id.
    profiles = launcher.root / "versions" / "0.9" / "profiles"
    profiles.mkdir(parents=True)
    (profiles / "anna.dat").write_bytes(b"player data")
    launcher.run("init")
    assert launcher.reg_query(LAUNCHER_KEY, "InstallID")
    subprocess.run(["wine", "reg", "add", "HKCU\\" + UNINSTALL_KEY, "/v", "DisplayName", "/t", "REG_SZ", "/d",
                    "Tavrin Online Games", "/f"], env=wine_env(), capture_output=True, timeout=60, check=True)
    assert key_exists(launcher, UNINSTALL_KEY)
    # The installed launcher lives in the data root and is the one that runs.
    installed = launcher.root / "zel27-launcher.exe"
    shutil.copyfile(launcher.exe, installed)

    r = launcher.run("-yes", "uninstall", exe=installed, timeout=120)
    assert r.code == 0, r.stderr
    doc = r.json()
    report = doc["report"]
    assert report["environment"] == "prod" and report["install_root"] == root
    assert report["removed_versions"] == ["1.0.0"]
    assert report["kept_versions"] == [root + "\\versions\\0.9"]
    assert report["kept_user_data"] == [root + "\\versions\\0.9\\profiles"]
    assert report["freed_bytes"] > 50000
    assert set(report["removed_registry"]) >= {UNINSTALL_KEY, LAUNCHER_KEY, CLIENT_KEY, PROTOCOL_KEY}
    assert report["root_removed"] is False
    assert "failures" not in report, report["failures"]
    assert "nothing_to_remove" not in report
    pending = report["pending_self_delete"]
    assert "\\zel27-launcher-uninstall-" in pending and pending.endswith(".exe")
    assert doc["message"] and doc["message"] in r.stderr

    # Registry, read back independently.
    for key in (UNINSTALL_KEY, LAUNCHER_KEY, CLIENT_KEY, PROTOCOL_KEY):
        assert not key_exists(launcher, key), key
    # Files: the player's data stays, everything else of the installation is gone.
    assert (profiles / "anna.dat").read_bytes() == b"player data"
    assert sorted(p.name for p in launcher.root.iterdir()) == ["versions"]
    assert sorted(p.name for p in (launcher.root / "versions").iterdir()) == ["0.9"]
    assert not installed.exists()
    # The command interpreter deletes the renamed launcher once the process has ended.
    moved = host_path(pending)
    deadline = time.time() + 15
    while moved.exists() and time.time() < deadline:
        time.sleep(0.5)
    assert not moved.exists(), pending


def test_uninstall_yes_purge_and_a_missing_root(launcher, clean_keys):
    versions = launcher.root / "versions" / "2.0" / "profiles"
    versions.mkdir(parents=True)
    (versions / "p.dat").write_bytes(b"x" * 10)
    launcher.run("init")

    r = launcher.run("-yes", "-purge-user-data", "uninstall", timeout=120)
    assert r.code == 0, r.stderr
    report = r.json()["report"]
    assert report["removed_versions"] == ["2.0"] and "kept_versions" not in report
    assert report["root_removed"] is True
    assert not launcher.root.exists()
    assert not key_exists(launcher, LAUNCHER_KEY)

    # Again, now that nothing is left: nothing to remove, and still success.
    r = launcher.run("-yes", "uninstall", timeout=120)
    assert r.code == 0, r.stderr
    report = r.json()["report"]
    assert report["nothing_to_remove"] is True and report["root_removed"] is True
    assert not launcher.root.exists()
