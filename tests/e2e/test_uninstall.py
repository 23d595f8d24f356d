""""uninstall -yes" of the real executable on an installed release: what goes and what stays, read back
with `wine reg query` and the file system. The launcher runs from inside its data root, as a per-user
installation does, so it also has to get rid of its own running file. The two commands of the
Add/Remove Programs entry, run word for word, remove the installation that wrote them. And a client
file that another program holds open (tests/tools/file_holder) leaves an uninstall unfinished, with
what it takes to finish it later."""

from __future__ import annotations

import getpass
import os
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, host_path, launcher_processes, wine_env, wine_path
from test_single_instance import display  # noqa: F401  (the Xvfb fixture)
from test_stage_activate import CLIENT_KEY, PROTOCOL_KEY, SOUND_KEY, Release, ok, reg_value
from test_update_run import small_payload  # noqa: F401  (a fixture)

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


RUNNER = BUILD / "command_line_runner.exe"


def default_root() -> Path:
    """The prod environment's default data root in the run's Wine prefix."""
    return host_path("C:\\users\\" + getpass.getuser() + "\\AppData\\Local\\Dunmere\\zel-28")


@pytest.fixture
def default_root_marker():
    """A file in the default data root that no uninstall of another installation may touch."""
    root = default_root()
    made = not root.exists()
    root.mkdir(parents=True, exist_ok=True)
    marker = root / "zel27-uninstall-test.txt"
    marker.write_bytes(b"not ours to remove")
    yield marker
    marker.unlink(missing_ok=True)
    if made:
        shutil.rmtree(root, ignore_errors=True)


# Both commands of the Add/Remove Programs entry, started as Windows starts them (the text as the command
# line): the quiet one without console, streams or display, as a management tool runs it in the
# background; the other as the list of programs does, behind the launcher's window.
@pytest.mark.parametrize("value", ["QuietUninstallString", "UninstallString"])
def test_the_entry_commands_remove_their_own_installation_word_for_word(value, request, launcher, release_builder,
                                                                        release_server, clean_keys, tmp_path,
                                                                        default_root_marker):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ client"})
    release = release_builder.write(release_server.url, default_version_choice="1.0.0")
    # An installation with a data root and a launcher directory of its own, neither the default.
    root, ldir = tmp_path / "game data", tmp_path / "launcher dir"
    ldir.mkdir()
    installed = ldir / "zel27-launcher.exe"
    shutil.copyfile(launcher.exe, installed)
    run = launcher.run("-root", wine_path(root), "-launcher-dir", wine_path(ldir), "-manifest-url", release.url,
                       "update", root=False, exe=installed, timeout=120)
    assert run.code == 0, run.stderr
    assert (root / "versions" / "1.0.0" / "zelshell.exe").exists()

    command = reg_value(launcher, UNINSTALL_KEY, value)
    quiet = value == "QuietUninstallString"
    assert command == (f'"{wine_path(installed)}" -root "{wine_path(root)}" -launcher-dir "{wine_path(ldir)}"'
                       f'{" -yes" if quiet else ""} uninstall')
    gone = lambda: not root.exists() and not key_exists(launcher, UNINSTALL_KEY)  # noqa: E731
    if quiet:
        # No DISPLAY: a window could not even open.
        p = subprocess.run(["wine", str(RUNNER)], input=command.encode("utf-8"), env=wine_env(),
                           capture_output=True, timeout=180)
        assert p.stdout.decode().strip() == "0", p.stderr.decode("utf-8", "replace")
    else:
        # With no player data to ask about, the window uninstalls at once and then shows the outcome
        # until it is closed; the test ends it once the work is done.
        screen = request.getfixturevalue("display")
        text = tmp_path / "command.txt"
        text.write_text(command, encoding="utf-8")
        with open(text, "rb") as stdin:
            p = subprocess.Popen(["wine", str(RUNNER)], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=wine_env({"DISPLAY": screen}))
        try:
            until = time.monotonic() + 120
            while not gone() and time.monotonic() < until and p.poll() is None:
                time.sleep(0.5)
        finally:
            for pid in launcher_processes(wine_path(root)):
                os.kill(pid, signal.SIGKILL)
            p.communicate(timeout=60)

    # That installation is gone, entry and launcher included; the default one is untouched.
    assert gone()
    assert not installed.exists() and not ldir.exists()
    assert default_root_marker.read_bytes() == b"not ours to remove"


# --- a file another program holds open ----------------------------------------------------------------

FILE_HOLDER = BUILD / "file_holder.exe"


class Holder:
    """Another program (an antivirus scanner, say) that keeps a file open without sharing it."""

    def __init__(self, path: Path):
        self.proc = subprocess.Popen(["wine", str(FILE_HOLDER), wine_path(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=wine_env())
        line = self.line()
        if line != "held":
            self.close()
            pytest.fail(f"file_holder could not hold {path}: {line!r}")

    def line(self, timeout: float = 60) -> str:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().decode().strip() if ready else ""

    def release(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.write(b"release\n")
            self.proc.stdin.close()
            assert self.line() == "released"
            self.proc.wait(timeout=60)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


@pytest.fixture
def installed_release(launcher, release_builder, release_server, clean_keys, small_payload):
    """1.0.0 installed by "update" of a launcher that lives in the data root; that launcher."""
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": small_payload,
                                                        "ZELChessDll.gm": b"chess", "data/board.dat": b"b" * 5000})
    url = release_builder.write(release_server.url, default_version_choice="1.0.0").url
    installed = launcher.root / "zel27-launcher.exe"
    shutil.copyfile(launcher.exe, installed)
    run = launcher.run("-manifest-url", url, "update", exe=installed, timeout=120)
    assert run.code == 0, run.stderr
    assert key_exists(launcher, UNINSTALL_KEY) and key_exists(launcher, CLIENT_KEY)
    return url, installed


def test_an_uninstall_that_cannot_remove_a_held_file_is_unfinished_and_the_next_run_finishes(launcher,
                                                                                             installed_release):
    _, installed = installed_release
    quiet = reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString")
    assert quiet.startswith(f'"{wine_path(installed)}"') and quiet.endswith(" -yes uninstall"), quiet
    held = launcher.root / "versions" / "1.0.0" / "ZELChessDll.gm"
    holder = Holder(held)
    try:
        r = launcher.run("-yes", "uninstall", exe=installed, timeout=120)
        assert r.code == 1, r.stdout + r.stderr
        report = r.json()["report"]
        assert report["unfinished"] is True
        (failure,) = report["failures"]
        assert failure.startswith("каталог версии 1.0.0 не удалён: ") and "ZELChessDll.gm" in failure, failure
        assert "removed_versions" not in report and "pending_self_delete" not in report
        line = r.stderr.strip().splitlines()[-1]
        assert line == r.json()["message"] and failure in line, line
        # What finishes it later: the entry, unchanged, and the launcher it starts; the state says so.
        assert reg_value(launcher, UNINSTALL_KEY, "QuietUninstallString") == quiet
        assert installed.exists()
        state = launcher.state()
        assert state["entry_points"]["uninstall_pending_since"]
        assert state["entry_points"]["uninstall_unfinished"] == [failure]
        assert state["install"]["active_version"] == ""
        # What made the client reachable is gone with it: nothing points into the half-deleted version.
        for key in (CLIENT_KEY, PROTOCOL_KEY, LAUNCHER_KEY):
            assert not key_exists(launcher, key), key
        assert held.exists() and not (held.parent / "zelshell.exe").exists()
    finally:
        holder.release()
        holder.close()

    # The entry's own command, word for word, once the file is free.
    p = subprocess.run(["wine", str(RUNNER)], input=quiet.encode("utf-8"), env=wine_env(), capture_output=True,
                       timeout=180)
    assert p.stdout.decode().strip() == "0", p.stderr.decode("utf-8", "replace")
    assert not key_exists(launcher, UNINSTALL_KEY)
    assert not launcher.root.exists()


def test_installing_again_after_an_unfinished_uninstall_starts_the_client(launcher, installed_release, tmp_path):
    url, installed = installed_release
    holder = Holder(launcher.root / "versions" / "1.0.0" / "ZELChessDll.gm")
    try:
        assert launcher.run("-yes", "uninstall", exe=installed, timeout=120).code == 1
    finally:
        holder.release()
        holder.close()

    # The user changes their mind and updates instead: the leftover directory is no installation.
    starts = tmp_path / "starts.jsonl"
    env = {"ZEL27_FAKE_PAYLOAD_OUT": wine_path(starts)}
    run = launcher.run("-manifest-url", url, "update", exe=installed, env=env, timeout=120)
    assert run.code == 0, run.stderr
    plan = run.documents()[0]
    assert [i["module_id"] for i in plan["items"]] == ["core-shell"] and not plan.get("skipped_installed")
    launched = launcher.run("-manifest-url", url, "-exec", "launch", exe=installed, env=env)
    assert launched.code == 0, launched.stderr
    assert len(starts.read_text("utf-8").splitlines()) == 1
    state = launcher.state()
    assert "uninstall_pending_since" not in state["entry_points"]
    assert key_exists(launcher, CLIENT_KEY) and key_exists(launcher, UNINSTALL_KEY)


def wine_temp_dir() -> Path:
    p = subprocess.run(["wine", "cmd", "/c", "echo %TEMP%"], env=wine_env(), capture_output=True, timeout=60)
    return host_path(p.stdout.decode("utf-8", "replace").strip())


def test_the_self_delete_runs_no_ping_from_the_working_directory(launcher, clean_keys, tmp_path):
    # The interpreter that deletes the running launcher works in a folder the user writes (%TEMP%):
    # a ping.bat there must not run in place of the system's ping.
    marker = tmp_path / "ping-ran.txt"
    planted = [wine_temp_dir() / "ping.bat", launcher.workdir / "ping.bat"]
    for bat in planted:
        bat.parent.mkdir(parents=True, exist_ok=True)
        bat.write_text(f"@echo ran > \"{wine_path(marker)}\"\r\n")
    try:
        launcher.run("init")
        installed = launcher.root / "zel27-launcher.exe"
        shutil.copyfile(launcher.exe, installed)
        r = launcher.run("-yes", "uninstall", exe=installed, timeout=120)
        assert r.code == 0, r.stderr
        moved = host_path(r.json()["report"]["pending_self_delete"])
        deadline = time.time() + 20
        while moved.exists() and time.time() < deadline:
            time.sleep(0.5)
        assert not moved.exists(), "the interpreter did not delete the launcher"
        assert not marker.exists(), "a planted ping.bat ran"
    finally:
        for bat in planted:
            bat.unlink(missing_ok=True)
