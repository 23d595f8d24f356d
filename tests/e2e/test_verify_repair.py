"""The command "verify-install" through the real executable: the report shapes (golden files), repair
from the package cache without network and from the server with an empty cache, repair off, the
unrepairable cases with their exit code and notice, and what the state records.

The notices are read in the state's language ("ru"); a client language left in the registry by another
test would win over it, so the tests that read a notice delete the client key first."""

from __future__ import annotations

import hashlib
import json
import re
import socket
from pathlib import Path

import pytest

from conftest import REPO
from support.installed_release import install_release

GOLDEN = REPO / "tests" / "fixtures" / "golden"
VERSION = "1.0.0"
CLIENT_KEY = "SOFTWARE\\Dunmere\\Zel2.live\\client"  # the prod environment's client key

NOTICE_UNREPAIRED = "Не удалось восстановить файлов: {}"
NOTICE_UNREPAIRED_NET = ("Не удалось восстановить файлов: {} — нет связи с сервером обновлений, "
                         "играть можно с тем, что есть")


def golden(name: str, stdout: str, state_path: str, *, durations: bool = True) -> None:
    """Compares a report byte for byte with a golden file; the state path, the durations (unless a run
    must not have any) and the text of a network error (the system's wording) become placeholders."""
    text = stdout.replace(json.dumps(state_path)[1:-1], "<STATE_PATH>")
    if durations:
        text = re.sub(r'"(fast_ms|total_ms)": \d+', r'"\1": "<MS>"', text)
    text = re.sub(r'("repair_error": "нет связи с сервером обновлений: )(?:[^"\\]|\\.)*"', r'\1<CAUSE>"', text)
    assert text == (GOLDEN / name).read_text("utf-8")


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def release(release_builder, release_server):
    release_builder.add_package(VERSION, "core-shell", {
        "zelshell.exe": b"MZ shell " * 50,
        "data/board.bin": bytes(range(256)) * 16,
        "data/rules.txt": "Правила игры\n".encode() * 20,
        # player data that a package happens to carry: never checked, never restored
        "profiles/default/options.c": b"defaults",
        "player.cdb": b"db",
    })
    release_builder.add_package(VERSION, "chess", {"games/ZELChessDll.gm": b"chess module " * 40})
    release_builder.add_package(VERSION, "sounds", {"Sounds/move.wav": b"RIFF wave " * 30}, install_root="shared")
    return release_builder.write(release_server.url)


@pytest.fixture
def installed(launcher, release):
    return install_release(launcher.root, release, VERSION)


@pytest.fixture
def state_language(launcher):
    """The client language comes from the state: no registry value overrides it."""
    launcher.reg_delete(CLIENT_KEY)


def state_path(launcher) -> str:
    return launcher.root_win + "\\state\\state.json"


# --- shapes of the report ----------------------------------------------------------------------------


def test_nothing_installed(launcher):
    r = launcher.run("verify-install")
    assert r.code == 0, r.stderr
    golden("verify_no_install.json", r.stdout, state_path(launcher), durations=False)
    assert "last_check_at" not in launcher.state()["verify"]


def test_state_that_cannot_be_loaded_fails(launcher):
    (launcher.root / "state").mkdir()
    (launcher.root / "state" / "state.json").write_text('{"schema_version": 2}', "utf-8")
    r = launcher.run("verify-install")
    assert r.code == 1
    assert r.stdout == ""
    assert r.stderr == "unsupported state schema_version 2\n"


def test_no_reference(launcher, installed):
    (installed.version_dir / "files.json").unlink()
    (installed.version_dir / "manifest.json").unlink()
    r = launcher.run("verify-install")
    assert r.code == 0, r.stderr
    golden("verify_no_reference.json", r.stdout, state_path(launcher))
    state = launcher.state()
    assert state["verify"]["last_check_result"] == "no_reference"
    assert "integrity_checks" not in state.get("telemetry", {})


def test_intact_installation_is_ok(launcher, installed, release_server):
    # User data is not even looked at.
    installed.file("profiles/default/options.c").unlink()
    r = launcher.run("verify-install")
    assert r.code == 0, r.stderr
    golden("verify_ok.json", r.stdout, state_path(launcher))
    assert release_server.requests() == []


def test_inventory_rebuilt_from_the_cache(launcher, installed):
    (installed.version_dir / "files.json").unlink()
    r = launcher.run("verify-install")
    assert r.code == 0, r.stderr
    assert r.json()["result"] == "ok" and r.json()["checked_files"] == 5
    files = json.loads((installed.version_dir / "files.json").read_text("utf-8"))
    assert files["source"] == "packages" and len(files["files"]) == 7


def test_names_that_differ_only_in_case(launcher, release_builder, release_server):
    """A case-sensitive directory (the host's, under Wine) can hold names that Windows takes for one:
    each listed file is answered for as the file system opens it, whatever else the directory holds."""
    files = {f"data/f{i}.bin": bytes([i]) * (100 + i) for i in range(6)}
    release_builder.add_package(VERSION, "core-shell", files)
    installed = install_release(launcher.root, release_builder.write(release_server.url), VERSION)
    for name in files:
        twin = installed.file(name)
        twin.with_name(twin.name.upper()).write_bytes(b"a twin of its own size")
    r = launcher.run("-verify-repair=false", "verify-install")
    assert r.code == 0 and r.json()["result"] == "ok", r.stdout + r.stderr

    installed.file("data/f2.bin").unlink()  # the twin alone answers for the name now
    r = launcher.run("-verify-repair=false", "verify-install")
    assert r.code == 0, r.stderr
    assert [(b["path"], b["problem"], b["detail"]) for b in r.json()["broken"]] == [
        ("data/f2.bin", "size", "размер 22, а должен быть 102")]


# --- repair ----------------------------------------------------------------------------------------------


def break_files(installed) -> dict:
    """Deletes one file and truncates another of core-shell, deletes a shared one and a user-data one;
    returns the original bytes of the broken package files."""
    originals = {}
    for path, module in (("data/board.bin", "core-shell"), ("zelshell.exe", "core-shell"), ("Sounds/move.wav", "sounds")):
        originals[(path, module)] = installed.file(path, module).read_bytes()
    installed.file("data/board.bin").unlink()
    installed.file("zelshell.exe").write_bytes(b"MZ")
    installed.file("Sounds/move.wav", "sounds").unlink()
    installed.file("player.cdb").unlink()
    return originals


def test_repair_from_the_cache_needs_no_network(launcher, installed, release_server):
    originals = break_files(installed)
    r = launcher.run("verify-install")
    assert r.code == 0, r.stderr
    golden("verify_repaired.json", r.stdout, state_path(launcher))
    assert r.stderr == ""
    assert release_server.requests() == []  # everything came from the cache
    for (path, module), data in originals.items():
        assert installed.file(path, module).read_bytes() == data
    assert not installed.file("player.cdb").exists()  # user data is never restored

    verify = launcher.state()["verify"]
    assert verify["last_check_result"] == "repaired" and verify["last_repair_at"] == verify["last_check_at"]
    assert sorted(rec["path"] for rec in verify["files"]) == ["Sounds/move.wav", "data/board.bin", "zelshell.exe"]
    assert all(rec["repairs"] == 1 and rec["failures"] == 1 for rec in verify["files"])

    again = launcher.run("verify-install")
    assert again.code == 0 and again.json()["result"] == "ok"


def test_repair_downloads_what_the_cache_lacks(launcher, installed, release_server):
    originals = break_files(installed)
    core = installed.package("core-shell")
    sounds = installed.package("sounds")
    installed.archive(core).unlink()
    installed.archive(sounds).write_bytes(b"not the archive")
    # Any number of trailing slashes: exactly one before the file name.
    r = launcher.run("-package-base-url", release_server.url + "packages///", "verify-install")
    assert r.code == 0, r.stderr
    report = r.json()
    assert report["result"] == "repaired"
    assert report["repaired"] == ["Sounds/move.wav", "data/board.bin", "zelshell.exe"]
    assert sorted(q.path for q in release_server.requests()) == sorted(
        ["/packages/" + core.filename, "/packages/" + sounds.filename])
    for (path, module), data in originals.items():
        assert installed.file(path, module).read_bytes() == data
    assert sha(installed.archive(core).read_bytes()) == core.sha256
    assert sha(installed.archive(sounds).read_bytes()) == sounds.sha256
    index = json.loads((installed.cache_dir / "index.json").read_text("utf-8"))
    assert index["entries"][core.filename.lower()]["last_used_by"]["module_id"] == "core-shell"


def test_repair_off_reports_diverged(launcher, installed, release_server):
    break_files(installed)
    r = launcher.run("-verify-repair=false", "verify-install")
    assert r.code == 0, r.stderr
    golden("verify_diverged.json", r.stdout, state_path(launcher))
    assert not installed.file("data/board.bin").exists()
    assert release_server.requests() == []
    assert launcher.state()["verify"]["last_check_result"] == "diverged"


def test_unrepaired_without_network(launcher, installed, release_server, state_language):
    break_files(installed)
    for p in installed.packages:
        installed.archive(p).unlink()
    r = launcher.run("-package-base-url", f"http://127.0.0.1:{closed_port()}/", "verify-install")
    assert r.code == 1
    golden("verify_unrepaired_network.json", r.stdout, state_path(launcher))
    assert r.stderr == NOTICE_UNREPAIRED_NET.format(3) + "\n"
    assert release_server.requests() == []


def test_unrepairable_file_fails_with_the_notice(launcher, release_builder, release_server, state_language):
    ghost = {"source_path": "games/ghost.gm", "target_path": "games/ghost.gm", "size": 5,
             "sha256": sha(b"ghost"), "target_prefix": ""}
    release_builder.add_package(VERSION, "core-shell", {"zelshell.exe": b"MZ shell"})
    # The description lists a file that the archive does not hold.
    release_builder.add_package(VERSION, "chess", {"games/ZELChessDll.gm": b"chess"},
                                metadata_mutate=lambda m: m["files"].append(ghost))
    release = release_builder.write(release_server.url)
    installed = install_release(launcher.root, release, VERSION)
    installed.file("games/ZELChessDll.gm").unlink()
    installed.file("zelshell.exe").unlink()
    r = launcher.run("verify-install")
    assert r.code == 1
    golden("verify_unrepaired.json", r.stdout, state_path(launcher))
    assert r.stderr == NOTICE_UNREPAIRED.format(2) + "\n"
    # The chess module file came back although its package counts as unrepaired.
    assert installed.file("games/ZELChessDll.gm").read_bytes() == b"chess"
    assert installed.file("zelshell.exe").read_bytes() == b"MZ shell"
    verify = launcher.state()["verify"]
    assert verify["last_check_result"] == "unrepaired"
    repairs = {rec["path"]: rec.get("repairs", 0) for rec in verify["files"]}
    assert repairs == {"games/ZELChessDll.gm": 0, "games/ghost.gm": 0, "zelshell.exe": 1}
