"""Import of a previous-generation installation and its settings through the real executable."""

from __future__ import annotations

import os

from conftest import wine_path


def old_install(base):
    """A small old client tree: the payload, one game, the old tree's own state folder, a deep 'state'."""
    files = {
        "zelshell.exe": b"MZ old client",
        "Chess.dat": b"c",
        "data/state/keep.txt": b"deep",
        "State/state.json": b"{}",
        "packages/a.zip": b"z",
    }
    for rel, data in files.items():
        p = base / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return base


def test_import_legacy_install_copies_and_activates(launcher, tmp_path):
    old = old_install(tmp_path / "Old Zel")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(b"not part of the old tree")
    os.symlink(outside, old / "linked", target_is_directory=True)

    r = launcher.run("-legacy-root", wine_path(old), "-legacy-version", "legacy-1", "import-legacy-install")
    assert r.code == 0, r.stderr
    doc = r.json()
    assert doc["imported_version"] == "legacy-1"
    assert doc["activated"] is True
    assert doc["detected_modules"] == ["chess", "core-common", "core-data", "core-shell"]
    # the old tree's own folders and the directory link are left out ("versions" does not exist here)
    assert doc["skipped_entries"] == ["State", "linked", "packages"]
    assert doc["copied_files"] == 3
    copy = launcher.root / "versions" / "legacy-1"
    assert (copy / "zelshell.exe").read_bytes() == b"MZ old client"
    assert (copy / "data" / "state" / "keep.txt").read_bytes() == b"deep"
    assert not (copy / "State").exists()
    assert not (copy / "linked").exists()
    assert (outside / "secret.txt").read_bytes() == b"not part of the old tree"
    state = launcher.state()
    assert state["install"]["active_version"] == "legacy-1"
    assert state["modules"]["installed"]["chess"] == "legacy-1"

    again = launcher.run("-legacy-root", wine_path(old), "-legacy-version", "legacy-1", "import-legacy-install")
    assert again.code == 1
    assert "target imported version already exists:" in again.stderr
    assert again.stdout == ""


def test_import_legacy_install_refuses_a_label_outside_versions(launcher, tmp_path):
    old = old_install(tmp_path / "old")
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep.txt").write_bytes(b"x")
    r = launcher.run("-legacy-root", wine_path(old), "-legacy-version", "..\\..\\victim", "-legacy-force",
                     "import-legacy-install")
    assert r.code == 1
    assert "is not a plain directory name" in r.stderr
    assert (victim / "keep.txt").exists()


def test_import_legacy_settings_from_a_data_folder(launcher, tmp_path):
    data = tmp_path / "OldData"
    for nick in ("Bob", "alice"):
        (data / "profiles" / nick).mkdir(parents=True)
    (data / "profiles" / "alice" / "Options.c").write_bytes(b"o")
    r = launcher.run("-legacy-data-root", wine_path(data), "import-legacy-settings")
    assert r.code == 0, r.stderr
    doc = r.json()
    assert doc["legacy_data_root"] == wine_path(data)
    assert doc["profile_count"] == 2
    assert [p["nickname"] for p in doc["profiles"]] == ["alice", "Bob"]
    assert doc["profiles"][0]["has_options"] is True
    state = launcher.state()
    assert state["legacy_import"]["legacy_data_root"] == wine_path(data)
    assert len(state["legacy_import"]["profiles"]) == 2

    bad = launcher.run("-legacy-data-root", wine_path(data / "profiles" / "alice" / "Options.c"),
                       "import-legacy-settings")
    assert bad.code == 1
    assert "legacy-data-root is not a directory:" in bad.stderr
