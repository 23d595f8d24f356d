"""The headless "update" run keeps the entry points before its update steps: the previous launcher's Run
value goes, the uninstall entry is written and the Start-menu shortcut is looked after; the entry's size
follows the versions that updates add and remove.

Wine takes APPDATA from the prefix, not from the caller, so the run works on the run prefix's own
Start menu; the test removes the shortcut it made there."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

from conftest import host_path, noise, wine_env

RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TavrinOnlineGames"
DISPLAY_NAME = "Tavrin Online Games"


def reg(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["wine", "reg", *args], env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)


@pytest.fixture
def clean_keys():
    def clean():
        reg("delete", "HKCU\\" + RUN_KEY, "/v", DISPLAY_NAME, "/f")
        reg("delete", "HKCU\\" + UNINSTALL_KEY, "/f")
    clean()
    yield
    clean()


def remove_shortcut_made(ep: dict) -> None:
    """Takes away a Start-menu shortcut that the run made in the prefix's Start menu."""
    if ep.get("shortcut_updated_at") and ep.get("shortcut_path", "").upper().startswith("C:"):
        link = host_path(ep["shortcut_path"])
        link.unlink(missing_ok=True)
        try:
            link.parent.rmdir()
        except OSError:
            pass  # another shortcut lives there


def test_update_run_drops_old_run_value_registers_and_keeps_the_shortcut(launcher, clean_keys):
    installed = launcher.root_win + "\\zel27-launcher.exe"
    # An earlier launcher build kept a Run value of the display name.
    assert reg("add", "HKCU\\" + RUN_KEY, "/v", DISPLAY_NAME, "/t", "REG_SZ",
               "/d", f'"{installed}" --autostart', "/f").returncode == 0

    launcher.run("update")  # no release server: the update steps fail, the upkeep ran before them

    ep = launcher.state()["entry_points"]
    try:
        assert ep["autostart_adopted_at"] and ep["own_registry_autostart_removed_at"]
        assert reg("query", "HKCU\\" + RUN_KEY, "/v", DISPLAY_NAME).returncode != 0
        assert ep["uninstall_key"] == UNINSTALL_KEY
        assert ep["uninstall_launcher_path"].lower() == installed.lower()
        assert "uninstall" in launcher.reg_query(UNINSTALL_KEY, "UninstallString")
        # Created (or found) in the prefix's Start menu, or left with a note when another test's
        # launcher owns it there.
        assert ep.get("shortcut_path") or ep.get("shortcut_note")
    finally:
        remove_shortcut_made(ep)


def size_on_disk_kb(root: Path) -> int:
    return -(-sum(p.stat().st_size for p in root.rglob("*") if p.is_file() and not p.is_symlink()) // 1024)


def test_the_uninstall_entry_size_follows_the_versions_updates_add_and_remove(launcher, release_builder,
                                                                               release_server, clean_keys):
    made = []
    try:
        # Each version 1.5 MB that does not compress; an update keeps the version before the active one.
        for i, (version, kept) in enumerate((("1.0.0", ["1.0.0"]), ("1.1.0", ["1.0.0", "1.1.0"]),
                                             ("1.2.0", ["1.1.0", "1.2.0"]))):
            release_builder.add_version(version)
            release_builder.add_package(version, "core-shell", {"zelshell.exe": noise(1536 * 1024, i)})
            url = release_builder.write(release_server.url, default_version_choice=version).url
            r = launcher.run("-manifest-url", url, "update", timeout=120)
            assert r.code == 0, r.stderr
            made.append(launcher.state()["entry_points"])
            assert sorted(p.name for p in (launcher.root / "versions").iterdir()) == kept
            size = int(launcher.reg_query(UNINSTALL_KEY, "EstimatedSize").split()[-1], 16)
            # The state file is written again after the entry: a few bytes either way.
            assert abs(size - size_on_disk_kb(launcher.root)) <= 16, (version, size, size_on_disk_kb(launcher.root))
    finally:
        for ep in made:
            remove_shortcut_made(ep)
