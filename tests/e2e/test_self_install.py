"""The elevated child's commands "install-self" and "remove-self", run as the shell would start them:
the real executable with only the command's words, against the launcher directory of the Wine prefix
(the only directories the commands accept are the environments' folders under Program Files). The
error-reporting setting is read back with `wine reg query`.

The elevated child installs only the bytes its caller vouched for ("--size", "--sha256"): a source
swapped at any moment of its run, a file that is not a launcher, a failure file that is a link and test
settings in its environment change nothing of that.

These tests share the run's prefix: they clear the launcher directory and the machine key before and
after each test.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import host_path, wine_env, wine_path

TARGET = "C:\\Program Files\\Dunmere\\zel-28"
WER_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\zelshell.exe"


def vouched(path: Path) -> list:
    """The words that vouch for the file's bytes as they are now."""
    data = path.read_bytes()
    return ["--size", str(len(data)), "--sha256", hashlib.sha256(data).hexdigest()]


def reg_query(key: str) -> tuple[int, str]:
    p = subprocess.run(["wine", "reg", "query", key], env=wine_env(), capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def reg_delete(key: str) -> None:
    subprocess.run(["wine", "reg", "delete", key, "/f"], env=wine_env(), capture_output=True, timeout=60)


@pytest.fixture
def target():
    host = host_path(TARGET)

    def clear():
        if host.is_symlink():
            host.unlink()
        shutil.rmtree(host, ignore_errors=True)
        reg_delete(WER_KEY)

    clear()
    yield host
    clear()


def test_install_self_from_a_downloaded_file_keeps_the_previous_one_and_sets_local_dumps(launcher, target, tmp_path):
    source = launcher.copy_as("zel27-launcher.new.exe")
    target.mkdir(parents=True)
    (target / "zel27-launcher.exe").write_bytes(b"previous launcher")
    dumps = "C:\\Users\\Player One\\AppData\\Roaming\\Dunmere\\zel2\\crash.dmp"

    r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(source), *vouched(source),
                     "--local-dumps", "on", "--dump-folder", dumps, root=False)
    assert r.code == 0, r.stderr
    installed = target / "zel27-launcher.exe"
    assert r.stdout.strip().lower() == (TARGET + "\\zel27-launcher.exe").lower()
    assert installed.read_bytes() == source.read_bytes()
    assert (target / "zel27-launcher.exe.old").read_bytes() == b"previous launcher"
    assert not source.with_name(source.name + ".err").exists()

    code, out = reg_query(WER_KEY)
    assert code == 0, out
    lines = {line.split()[0]: line.split(None, 2)[1:] for line in out.splitlines() if line.startswith("    ")}
    assert lines["DumpFolder"] == ["REG_SZ", dumps]
    assert lines["DumpType"] == ["REG_DWORD", "0x1"]
    assert lines["DumpCount"] == ["REG_DWORD", "0xa"]

    # Off removes the whole key; off again finds nothing to remove and still succeeds.
    for _ in range(2):
        r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(source), *vouched(source),
                         "--local-dumps", "off", root=False)
        assert r.code == 0, r.stderr
        assert reg_query(WER_KEY)[0] != 0
        assert not source.with_name(source.name + ".err").exists()


def test_install_self_without_source_copies_the_running_file_under_its_installed_name(launcher, target):
    exe = launcher.copy_as("zel27-launcher (2).exe")
    r = launcher.run("install-self", "--target", TARGET.lower() + "\\", *vouched(exe), root=False, exe=exe)
    assert r.code == 0, r.stderr
    assert (target / "zel27-launcher.exe").read_bytes() == exe.read_bytes()
    assert exe.exists()


def test_install_self_refuses_another_directory_and_leaves_the_text_beside_the_source(launcher, target, tmp_path):
    source = launcher.copy_as("zel27-launcher.new.exe")
    elsewhere = tmp_path / "Windows"
    r = launcher.run("install-self", "--target", wine_path(elsewhere), "--from", wine_path(source), root=False)
    assert r.code == 1
    message = f"install-self: {wine_path(elsewhere)} — не каталог загрузчика"
    assert r.stderr.strip() == message
    assert source.with_name(source.name + ".err").read_text(encoding="utf-8") == message
    assert not elsewhere.exists() and not target.exists()

    r = launcher.run("install-self", "--from", wine_path(source), "--target", TARGET, root=False)
    assert r.code == 1
    assert r.stderr.strip() == "install-self: не назван каталог назначения"
    assert not target.exists()


def test_remove_self_deletes_only_a_launcher_directory(launcher, target, tmp_path):
    other = tmp_path / "keep"
    other.mkdir()
    (other / "file.txt").write_text("keep")
    r = launcher.run("remove-self", "--target", wine_path(other), root=False)
    assert r.code == 1
    assert r.stderr.strip() == f"remove-self: {wine_path(other)} — не каталог загрузчика"
    assert (other / "file.txt").exists()

    (target / "sub").mkdir(parents=True)
    (target / "zel27-launcher.exe").write_bytes(b"L")
    (target / "sub" / "x.dat").write_bytes(b"x")
    r = launcher.run("remove-self", "--target", TARGET, root=False)
    assert r.code == 0, r.stderr
    assert not target.exists()

    r = launcher.run("remove-self", "--target", TARGET, root=False)
    assert r.code == 0, r.stderr


class Swapper(threading.Thread):
    """Puts the genuine and the other file in turn at the path, as fast as it can, until stopped: by a
    rename over it (a new file in its place) and by writing into the file that is there."""

    def __init__(self, path: Path, genuine: bytes, other: bytes):
        super().__init__(daemon=True)
        self.path, self.genuine, self.other = path, genuine, other
        self.stop = threading.Event()
        self.swaps = 0

    def run(self):
        spare = self.path.with_name(self.path.name + ".swap")
        while not self.stop.is_set():
            for data in (self.other, self.genuine):
                try:
                    if self.swaps % 2:
                        with open(self.path, "r+b") as f:
                            f.write(data)
                            f.truncate()
                    else:
                        spare.write_bytes(data)
                        os.replace(spare, self.path)
                except OSError:
                    pass
                self.swaps += 1


RACE_RUNS = 8


@pytest.mark.parametrize("source_word", ["--from", "running file"])
def test_a_source_swapped_at_any_moment_never_gets_an_unsigned_file_installed(launcher, target, tmp_path, source_word):
    genuine = launcher.exe.read_bytes()
    # Another program of the user: the same size, other bytes (a launcher with its code changed).
    other = genuine[:-4096] + os.urandom(4096)
    unsigned, installed_genuine = 0, 0
    for n in range(RACE_RUNS):
        shutil.rmtree(target, ignore_errors=True)
        source = launcher.workdir / "zel27-launcher.exe"
        source.write_bytes(genuine)
        words = ["install-self", "--target", TARGET, "--size", str(len(genuine)),
                 "--sha256", hashlib.sha256(genuine).hexdigest()]
        if source_word == "--from":
            words += ["--from", wine_path(source)]
            exe = launcher.exe
        else:
            exe = source
        swapper = Swapper(source, genuine, other)
        swapper.start()
        # The swaps go on from before the start to after the end, so every moment of the run meets one.
        deadline = time.monotonic() + 30
        while swapper.swaps < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        try:
            r = launcher.run(*words, root=False, exe=exe)
        finally:
            swapper.stop.set()
            swapper.join()
        assert swapper.swaps > 2
        installed = target / "zel27-launcher.exe"
        if installed.exists():
            data = installed.read_bytes()
            if data == genuine:
                installed_genuine += 1
                assert r.code == 0, r.stderr
            else:
                unsigned += 1
        else:
            assert r.code != 0
        assert not [p.name for p in target.glob("*.tmp")] if target.exists() else True
    assert unsigned == 0, f"{unsigned} of {RACE_RUNS} runs installed a file nobody vouched for"


def test_only_vouched_bytes_of_a_launcher_file_are_installed(launcher, target, tmp_path):
    source = launcher.copy_as("zel27-launcher.new.exe")
    other = tmp_path / "other.exe"
    shutil.copyfile(launcher.exe, other)
    with open(other, "ab") as f:
        f.write(b"appended")
    cases = {
        "nothing vouched": (source, []),
        "another file's hash": (source, vouched(other)),
        "not a launcher's name": (other, vouched(other)),
    }
    for why, (src, words) in cases.items():
        r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(src), *words, root=False)
        assert r.code == 1, why
        assert not target.exists(), why
        src.with_name(src.name + ".err").unlink(missing_ok=True)


def test_the_failure_file_is_never_written_through_a_link(launcher, target, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    source = launcher.copy_as("zel27-launcher.new.exe")
    err = source.with_name(source.name + ".err")
    err.symlink_to(victim)
    elsewhere = wine_path(tmp_path / "Windows")
    r = launcher.run("install-self", "--target", elsewhere, "--from", wine_path(source), root=False)
    assert r.code == 1
    assert victim.read_text() == "keep"
    assert err.is_symlink()

    # Through a linked folder the file would land in the folder the link points at.
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "linked").symlink_to(real, target_is_directory=True)
    shutil.copyfile(launcher.exe, real / "zel27-launcher.new.exe")
    r = launcher.run("install-self", "--target", elsewhere, "--from",
                     wine_path(tmp_path) + "\\linked\\zel27-launcher.new.exe", root=False)
    assert r.code == 1
    assert sorted(p.name for p in real.iterdir()) == ["zel27-launcher.new.exe"]
    assert not (tmp_path / "Windows").exists() and not target.exists()


def test_test_settings_do_not_reach_the_elevated_words(launcher, target):
    source = launcher.copy_as("zel27-launcher.new.exe")
    target.mkdir(parents=True)
    (target / "zel27-launcher.exe").write_bytes(b"previous launcher")
    # Between its two renames, were the setting read: the directory would be left without a launcher.
    kill = {"ZEL27_TEST_KILL_AT": "rename:zel-28:2"}
    r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(source), *vouched(source),
                     root=False, env=kill)
    assert r.code == 0, r.stderr
    assert (target / "zel27-launcher.exe").read_bytes() == source.read_bytes()
    (target / "keep.dat").write_bytes(b"x")
    r = launcher.run("remove-self", "--target", TARGET, root=False, env={"ZEL27_TEST_KILL_AT": "remove:zel-28:1"})
    assert r.code == 0, r.stderr
    assert not target.exists()


SESSION_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager"


@pytest.fixture
def pending_deletions(tmp_path):
    """The deletions at the next start of Windows, read back with `wine reg query` and put back as they
    were afterwards (Wine would carry them out at the prefix's next start)."""
    saved = tmp_path / "session.reg"
    subprocess.run(["wine", "reg", "export", SESSION_KEY, wine_path(saved), "/y"], env=wine_env(), capture_output=True,
                   timeout=60, check=True)
    yield lambda: reg_query(SESSION_KEY)[1]
    subprocess.run(["wine", "reg", "delete", SESSION_KEY, "/v", "PendingFileRenameOperations", "/f"], env=wine_env(),
                   capture_output=True, timeout=60)
    subprocess.run(["wine", "reg", "import", wine_path(saved)], env=wine_env(), capture_output=True, timeout=60)


def test_remove_self_never_lists_through_a_linked_launcher_directory(launcher, target, tmp_path, pending_deletions):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious-file.dat").write_bytes(b"not the launcher's")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.symlink_to(outside, target_is_directory=True)
    r = launcher.run("remove-self", "--target", TARGET, root=False)
    assert r.code == 0, r.stderr
    assert (outside / "precious-file.dat").read_bytes() == b"not the launcher's"
    assert "precious-file.dat" not in pending_deletions()
