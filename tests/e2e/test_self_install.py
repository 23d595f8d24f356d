"""The elevated child's commands "install-self" and "remove-self", run as the shell would start them:
the real executable with only the command's words, against the launcher directory of the Wine prefix
(the only directories the commands accept are the environments' folders under Program Files). The
error-reporting setting is read back with `wine reg query`.

These tests share the run's prefix: they clear the launcher directory and the machine key before and
after each test.
"""

from __future__ import annotations

import shutil
import subprocess

import pytest

from conftest import host_path, wine_env, wine_path

TARGET = "C:\\Program Files\\Dunmere\\zel-28"
WER_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\zelshell.exe"


def reg_query(key: str) -> tuple[int, str]:
    p = subprocess.run(["wine", "reg", "query", key], env=wine_env(), capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def reg_delete(key: str) -> None:
    subprocess.run(["wine", "reg", "delete", key, "/f"], env=wine_env(), capture_output=True, timeout=60)


@pytest.fixture
def target():
    host = host_path(TARGET)
    shutil.rmtree(host, ignore_errors=True)
    reg_delete(WER_KEY)
    yield host
    shutil.rmtree(host, ignore_errors=True)
    reg_delete(WER_KEY)


def test_install_self_from_a_downloaded_file_keeps_the_previous_one_and_sets_local_dumps(launcher, target, tmp_path):
    source = launcher.copy_as("zel27-launcher.new.exe")
    target.mkdir(parents=True)
    (target / "zel27-launcher.exe").write_bytes(b"previous launcher")
    dumps = "C:\\Users\\Player One\\AppData\\Roaming\\Dunmere\\zel2\\crash.dmp"

    r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(source),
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
        r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(source), "--local-dumps", "off",
                         root=False)
        assert r.code == 0, r.stderr
        assert reg_query(WER_KEY)[0] != 0
        assert not source.with_name(source.name + ".err").exists()


def test_install_self_without_source_copies_the_running_file_under_its_installed_name(launcher, target):
    exe = launcher.copy_as("zel27-launcher (2).exe")
    r = launcher.run("install-self", "--target", TARGET.lower() + "\\", root=False, exe=exe)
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
