"""The elevated child's commands "install-self" and "remove-self", run as the shell would start them:
the real executable with only the command's words, against the launcher directories of the Wine prefix
(the only directories the commands accept are the environments' folders under Program Files). The
error-reporting setting is read back with `wine reg query`.

Any program of the user can start the installed launcher elevated with words of its choice, so the
child installs only what the maker signed: with "--from", a file whose size and SHA-256 the signed
launcher release document ("--release") lists under its installed name, in a release newer than the
launcher it replaces; without, only the file it runs from, proven by identity. Size and hash on the
command line, a source swapped at any moment of its run, a file that is not a launcher, a failure file
that is a link and test settings in its environment change nothing of that.

These tests share the run's prefix: they clear the launcher directories and the machine key before and
after each test.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, host_path, wine_env, wine_path
from support.release_builder import ReleaseBuilder
from test_self_update import CURRENT, NEXT, versions  # noqa: F401  (a fixture)

TARGET = "C:\\Program Files\\Dunmere\\zel-28"
BETA_TARGET = "C:\\Program Files\\Dunmere\\zel-28-beta"
WER_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\zelshell.exe"
SUSPENDED_START = BUILD / "suspended_start.exe"
# Newer than every launcher these tests run.
NEWER = "99.0.0"


def hint(path: Path) -> list:
    """"--size" and "--sha256" of the file's bytes as they are now."""
    data = path.read_bytes()
    return ["--size", str(len(data)), "--sha256", hashlib.sha256(data).hexdigest()]


def signed_release(path: Path, version: str, files: dict, signature: str = "valid") -> Path:
    """A launcher release document listing files (name: bytes), signed with the test release key (or
    as `signature` says), written to path."""
    doc = ReleaseBuilder(path.parent / (path.name + ".release")).write_launcher_release(
        version, files, "https://releases.zel27.test/", signature=signature)
    path.write_text(json.dumps(doc, indent=2) + "\n", encoding="utf-8")
    return path


def release_of(source: Path, version: str = NEWER) -> list:
    """The words that hand over a signed document listing the source under its installed name."""
    doc = signed_release(source.with_name(source.name + ".json"), version, {"zel27-launcher.exe": source.read_bytes()})
    return ["--from", wine_path(source), "--release", wine_path(doc)]


def reg_query(key: str) -> tuple[int, str]:
    p = subprocess.run(["wine", "reg", "query", key], env=wine_env(), capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def reg_delete(key: str) -> None:
    subprocess.run(["wine", "reg", "delete", key, "/f"], env=wine_env(), capture_output=True, timeout=60)


@pytest.fixture
def targets():
    """The launcher directories of both environments, cleared before and after."""
    hosts = [host_path(TARGET), host_path(BETA_TARGET)]

    def clear():
        for host in hosts:
            if host.is_symlink():
                host.unlink()
            shutil.rmtree(host, ignore_errors=True)
        reg_delete(WER_KEY)

    clear()
    yield hosts
    clear()


@pytest.fixture
def target(targets):
    return targets[0]


def test_install_self_from_a_downloaded_file_keeps_the_previous_one_and_sets_local_dumps(launcher, target, tmp_path):
    source = launcher.copy_as("zel27-launcher.new.exe")
    target.mkdir(parents=True)
    (target / "zel27-launcher.exe").write_bytes(b"previous launcher")
    dumps = "C:\\Users\\Player One\\AppData\\Roaming\\Dunmere\\zel2\\crash.dmp"

    r = launcher.run("install-self", "--target", TARGET, *release_of(source), *hint(source),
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
        r = launcher.run("install-self", "--target", TARGET, *release_of(source), "--local-dumps", "off", root=False)
        assert r.code == 0, r.stderr
        assert reg_query(WER_KEY)[0] != 0
        assert not source.with_name(source.name + ".err").exists()


def test_install_self_without_source_copies_the_running_file_under_its_installed_name(launcher, target):
    exe = launcher.copy_as("zel27-launcher (2).exe")
    r = launcher.run("install-self", "--target", TARGET.lower() + "\\", *hint(exe), root=False, exe=exe)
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
    signed = signed_release(tmp_path / "genuine.json", NEWER, {"zel27-launcher.exe": genuine})
    unsigned, installed_genuine = 0, 0
    for n in range(RACE_RUNS):
        shutil.rmtree(target, ignore_errors=True)
        source = launcher.workdir / "zel27-launcher.exe"
        source.write_bytes(genuine)
        words = ["install-self", "--target", TARGET, "--size", str(len(genuine)),
                 "--sha256", hashlib.sha256(genuine).hexdigest()]
        if source_word == "--from":
            words += ["--from", wine_path(source), "--release", wine_path(signed)]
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
    assert unsigned == 0, f"{unsigned} of {RACE_RUNS} runs installed a file the maker did not sign"


def test_only_what_the_maker_signed_is_installed(launcher, target, tmp_path):
    source = launcher.copy_as("zel27-launcher.new.exe")
    data = source.read_bytes()
    other = tmp_path / "other.exe"
    shutil.copyfile(launcher.exe, other)
    with open(other, "ab") as f:
        f.write(b"appended")
    secret = tmp_path / "secret.json"
    secret.write_text('{"schema_version": 1, "version": "TOP-SECRET-42"}')
    endless = tmp_path / "endless.json"
    endless.symlink_to("/dev/zero")

    def doc(name: str, version: str, files: dict, signature: str = "valid") -> str:
        return wine_path(signed_release(tmp_path / name, version, files, signature))

    good = doc("good.json", NEWER, {"zel27-launcher.exe": data})
    cases = {
        "size and hash alone": ["--from", wine_path(source), *hint(source)],
        "a document without its signature": ["--from", wine_path(source), "--release",
                                             doc("unsigned.json", NEWER, {"zel27-launcher.exe": data}, "omitted")],
        "signed with another key": ["--from", wine_path(source), "--release",
                                    doc("wrong.json", NEWER, {"zel27-launcher.exe": data}, "wrong_key")],
        "signed over other bytes": ["--from", wine_path(source), "--release",
                                    doc("tampered.json", NEWER, {"zel27-launcher.exe": data}, "tampered")],
        "signed for another file name": ["--from", wine_path(source), "--release",
                                         doc("beta.json", NEWER, {"zel27-launcher-beta.exe": data})],
        "another file's signed entry": ["--from", wine_path(other), "--release", good],
        "a hint that is not the signed entry": ["--from", wine_path(source), "--release", good, *hint(other)],
        "a file that is no document": ["--from", wine_path(source), "--release", wine_path(secret)],
        "a document without end": ["--from", wine_path(source), "--release", wine_path(endless)],
        "two sources": ["--from", wine_path(source), "--release", good, "--from", wine_path(other)],
        "two documents": ["--from", wine_path(source), "--release", good, "--release", good],
        "a document and no source": ["--release", good],
    }
    for why, words in cases.items():
        r = launcher.run("install-self", "--target", TARGET, *words, root=False, timeout=120)
        assert r.code == 1, why
        lines = [line for line in r.stderr.splitlines() if not line.startswith("wine:")]
        assert len(lines) == 1, (why, lines)
        assert "TOP-SECRET" not in r.stderr, why
        assert not target.exists(), why
        for err in tmp_path.rglob("*.err"):
            assert "TOP-SECRET" not in err.read_text(encoding="utf-8"), why
            err.unlink()
    assert not list(launcher.workdir.glob("*.err")) and not other.with_name("other.exe.err").exists()

    # Signed, listed under its installed name, newer: installed.
    r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(source), "--release", good, root=False)
    assert r.code == 0, r.stderr
    assert (target / "zel27-launcher.exe").read_bytes() == data


LAUNCHER_NAMES = ["zel27-launcher.exe", "zel2-launcher.exe", "zel2-launcher-beta.exe", "zel27-launcher-beta.exe",
                  "zel27-launcher (3).exe", "zel27-launcher.new.exe"]


def test_a_foreign_program_with_its_own_size_and_hash_is_never_installed(launcher, targets, tmp_path):
    """What a program of the user does: it starts the installed, signed launcher elevated and names its
    own file, under every launcher file name, with its own size and SHA-256, for both environments'
    launcher directories; and once more with a signed document of the genuine launcher."""
    genuine = launcher.exe.read_bytes()
    for directory in targets:
        directory.mkdir(parents=True)
        (directory / "zel27-launcher.exe").write_bytes(genuine)
    installed = targets[0] / "zel27-launcher.exe"
    foreign = BUILD / "pipe_peer.exe"  # a program of its own, not the maker's launcher
    signed_genuine = signed_release(tmp_path / "genuine.json", NEWER,
                                    {name: genuine for name in ("zel27-launcher.exe", "zel2-launcher.exe",
                                                                "zel27-launcher-beta.exe", "zel2-launcher-beta.exe")})
    # The ProgramFiles variable names a folder of the user's: it chooses nothing.
    fake_pf = tmp_path / "PF"
    attempts, took = 0, []
    for name in LAUNCHER_NAMES:
        own = tmp_path / "evil" / name
        own.parent.mkdir(exist_ok=True)
        shutil.copyfile(foreign, own)
        for where in (TARGET, BETA_TARGET, wine_path(fake_pf) + "\\Dunmere\\zel-28"):
            for extra in ([], ["--release", wine_path(signed_genuine)]):
                r = launcher.run("install-self", "--target", where, "--from", wine_path(own), *hint(own), *extra,
                                 root=False, exe=installed, env={"ProgramFiles": wine_path(fake_pf)})
                attempts += 1
                if r.code == 0:
                    took.append((name, where, extra))
    assert took == [], f"{len(took)} of {attempts} installed: {took}"
    for directory in targets:
        assert sorted(p.name for p in directory.iterdir()) == ["zel27-launcher.exe"], directory
        assert (directory / "zel27-launcher.exe").read_bytes() == genuine
    assert not fake_pf.exists()


def test_a_release_not_newer_than_the_launcher_it_replaces_is_refused(launcher, target, tmp_path, versions):
    current, newer = versions
    target.mkdir(parents=True)
    installed = target / "zel27-launcher.exe"
    shutil.copyfile(NEXT, installed)
    incoming = launcher.workdir / "zel27-launcher.new.exe"

    # The installed launcher is the newer one: an older release, validly signed, does not come back,
    # nor does the same release again.
    for version_text, data in ((current, CURRENT.read_bytes()), (newer, NEXT.read_bytes())):
        incoming.write_bytes(data)
        doc = signed_release(tmp_path / f"{version_text}.json", version_text, {"zel27-launcher.exe": data})
        r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(incoming), "--release", wine_path(doc),
                         root=False, exe=installed)
        assert r.code == 1, version_text
        assert r.stderr.strip().endswith(f"выпуск {version_text} не новее загрузчика {newer}, который он заменил бы"), r.stderr
        assert installed.read_bytes() == NEXT.read_bytes()
        assert not (target / "zel27-launcher.exe.old").exists()

    # The self-update proper: the installed older launcher takes the newer signed one.
    shutil.copyfile(CURRENT, installed)
    incoming.write_bytes(NEXT.read_bytes())
    doc = signed_release(tmp_path / "next.json", newer, {"zel27-launcher.exe": NEXT.read_bytes()})
    r = launcher.run("install-self", "--target", TARGET, "--from", wine_path(incoming), "--release", wine_path(doc),
                     root=False, exe=installed)
    assert r.code == 0, r.stderr
    assert installed.read_bytes() == NEXT.read_bytes()
    assert (target / "zel27-launcher.exe.old").read_bytes() == CURRENT.read_bytes()


def test_a_first_install_copies_only_the_file_it_runs_from(launcher, target, tmp_path):
    if not SUSPENDED_START.exists():
        pytest.fail(f"{SUSPENDED_START} is missing: build first (scripts/build)")
    genuine = launcher.exe.read_bytes()
    downloaded = launcher.copy_as("zel27-launcher (1).exe")

    def started_then(change) -> tuple[str, str]:
        """install-self from the downloaded file, started with its first thread held until change() ran."""
        p = subprocess.Popen(["wine", str(SUSPENDED_START), wine_path(downloaded), "install-self", "--target", TARGET],
                             cwd=launcher.workdir, env=wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        first = p.stdout.readline().decode().strip()
        assert first.startswith("suspended "), first
        change()
        out, err = p.communicate(b"go\n", timeout=120)
        return out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    # Renamed away while it starts and another program put at its path: that one is not copied.
    def swap():
        downloaded.rename(tmp_path / "renamed-away.exe")
        shutil.copyfile(BUILD / "pipe_peer.exe", downloaded)
    out, err = started_then(swap)
    assert out.splitlines()[-1] == "exit 1", out
    assert "уже не тот файл, из которого запущен загрузчик" in err, err
    assert not target.exists()

    # The genuine first install, with nothing to reach: no document, no server, every proxy dead.
    downloaded.unlink()
    downloaded.write_bytes(genuine)
    offline = {"HTTPS_PROXY": "http://127.0.0.1:1", "HTTP_PROXY": "http://127.0.0.1:1"}
    r = launcher.run("install-self", "--target", TARGET, root=False, exe=downloaded, env=offline)
    assert r.code == 0, r.stderr
    assert (target / "zel27-launcher.exe").read_bytes() == genuine
    # And through the held start, unchanged: the same.
    shutil.rmtree(target)
    out, err = started_then(lambda: None)
    assert out.splitlines()[-1] == "exit 0", (out, err)
    assert (target / "zel27-launcher.exe").read_bytes() == genuine


def test_a_dump_folder_that_is_not_local_leaves_the_setting_as_it_was(launcher, target):
    source = launcher.copy_as("zel27-launcher.new.exe")
    err = source.with_name(source.name + ".err")
    for folder in ("\\\\attacker\\share\\dumps", "\\\\?\\UNC\\attacker\\share", "\\\\.\\pipe\\dumps", "crash.dmp"):
        r = launcher.run("install-self", "--target", TARGET, *release_of(source), "--local-dumps", "on",
                         "--dump-folder", folder, root=False)
        assert r.code == 0, r.stderr
        assert reg_query(WER_KEY)[0] != 0, f"{folder}: the machine key was written"
        assert err.read_text(encoding="utf-8").startswith("сбор дампов не настроен: каталог дампов "), folder
        err.unlink()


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
    r = launcher.run("install-self", "--target", TARGET, *release_of(source), root=False, env=kill)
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
