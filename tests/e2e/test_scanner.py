"""The launcher beside another program that opens every new or changed file for a moment, as an
on-access scanner, a backup or a sync tool does (tests/tools/scan_holder): sharing reads and writes but
not deletes, or sharing reads only. With it running the whole time, each road that renames, replaces,
deletes or overwrites files completes in one run: a fresh install (with the launcher's copy of
itself), a module install, a repair, an upgrade, a self-install over a previous launcher and an
uninstall, round after round. A file that another program keeps holding (tests/tools/file_holder) fails
the update after the wait, which the test setting shortens: the message names the file and says that
another program holds it, and the state records update_files_busy.

ZEL27_SCANNER_ROUNDS sets the number of rounds per share mode (default 1, which keeps the file near a minute a mode; 10 makes the long check).
The tests touch the client's and the launcher's registry keys: they delete them first."""

from __future__ import annotations

import os
import select
import shutil
import subprocess

import pytest

from conftest import BUILD, host_path, noise, wine_env, wine_path
from test_self_install import hint, release_of
from test_uninstall import UNINSTALL_KEY, Holder, clean_keys, key_exists  # noqa: F401  (a fixture)
from test_update_run import small_payload  # noqa: F401  (a fixture)

SCAN_HOLDER = BUILD / "scan_holder.exe"
ROUNDS = int(os.environ.get("ZEL27_SCANNER_ROUNDS", "1"))
TARGET = "C:\\Program Files\\Dunmere\\zel-28"  # a launcher directory that install-self accepts


class Scanner:
    """scan_holder watching directory trees until stopped; `held` is how many opens it made."""

    def __init__(self, mode: str, *dirs):
        self.proc = subprocess.Popen(["wine", str(SCAN_HOLDER), mode, *[wine_path(d) for d in dirs]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=wine_env())
        self.held = 0
        line = self.line()
        if line != "watching":
            self.close()
            pytest.fail(f"scan_holder could not watch {dirs}: {line!r}")

    def line(self, timeout: float = 60) -> str:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().decode().strip() if ready else ""

    def stop(self) -> int:
        self.proc.stdin.write(b"stop\n")
        self.proc.stdin.close()
        line = self.line()
        assert line.startswith("held "), line
        self.proc.wait(timeout=60)
        self.held = int(line.split()[1])
        return self.held

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


class Rounds:
    """Versions 1.0.0 and 1.1.0 (the client with its data, and the optional chess game); a manifest
    that offers 1.0.0 and one that recommends 1.1.0. Each round installs into a root of its own."""

    def __init__(self, launcher, builder, server, payload: bytes, tmp_path):
        self.launcher, self.builder = launcher, builder
        self.files = {}
        for n, v in enumerate(("1.0.0", "1.1.0")):
            builder.add_version(v)
            self.files[v] = {"zelshell.exe": payload, "data/board.dat": noise(30000, n),
                             "data/rules.txt": f"rules {v}\n".encode() * 40}
            builder.add_package(v, "core-shell", self.files[v])
            builder.add_package(v, "chess", {"ZELChessDll.gm": noise(5000, 10 + n)}, optional=True)
            if v == "1.0.0":
                self.first = builder.write(server.url, manifest_path="first.json", default_version_choice=v).url
        self.second = builder.write(server.url, manifest_path="second.json", default_version_choice="1.1.0",
                                    recommended_version="1.1.0").url
        self.roots = tmp_path / "roots"
        self.roots.mkdir()
        self.target = host_path(TARGET)
        self.source = launcher.copy_as("zel27-launcher.new.exe")

    def root(self, n: int):
        root = self.roots / f"round-{n}"
        root.mkdir()
        self.launcher.root = root
        return root

    def run(self, *args, **kw):
        kw.setdefault("timeout", 180)
        return self.launcher.run(*args, **kw)


def ok(run, what: str):
    assert run.code == 0, f"{what}: exit {run.code}\n{run.stderr}"
    return run


def fresh_install(r: Rounds, root):
    ok(r.run("-manifest-url", r.first, "update"), "fresh install")
    assert r.launcher.state()["install"]["active_version"] == "1.0.0"
    assert (root / "zel27-launcher.exe").read_bytes() == r.launcher.exe.read_bytes()


def module_install(r: Rounds, root):
    ok(r.run("-manifest-url", r.first, "-room-type", "8", "install-module"), "module install")
    assert (root / "versions" / "1.0.0" / "ZELChessDll.gm").exists()


def repair(r: Rounds, root):
    damaged = root / "versions" / "1.0.0" / "data" / "board.dat"
    damaged.write_bytes(b"\0" * 1000)  # cut short: a change the scanner looks at, too
    report = ok(r.run("-manifest-url", r.first, "verify-install"), "repair").json()
    assert report["result"] == "repaired", report
    assert damaged.read_bytes() == r.files["1.0.0"]["data/board.dat"]


def upgrade(r: Rounds, root):
    ok(r.run("-manifest-url", r.second, "update"), "upgrade")
    assert r.launcher.state()["install"]["active_version"] == "1.1.0"
    assert (root / "versions" / "1.1.0" / "data" / "rules.txt").read_bytes() == r.files["1.1.0"]["data/rules.txt"]
    assert (root / "versions" / "1.1.0" / "ZELChessDll.gm").exists()


def self_install(r: Rounds, root):
    previous = r.target / "zel27-launcher.exe"
    previous.write_bytes(b"previous launcher")
    ok(r.run("install-self", "--target", TARGET, *release_of(r.source), *hint(r.source), root=False), "self-install")
    assert previous.read_bytes() == r.source.read_bytes()
    assert (r.target / "zel27-launcher.exe.old").read_bytes() == b"previous launcher"


def uninstall(r: Rounds, root):
    ok(r.run("-yes", "uninstall", exe=root / "zel27-launcher.exe"), "uninstall")
    assert not root.exists()
    assert not key_exists(r.launcher, UNINSTALL_KEY)


# The roads, in the order one round takes them.
ROADS = [fresh_install, module_install, repair, upgrade, self_install, uninstall]


@pytest.mark.parametrize("mode", ["rw", "r"], ids=["scanner sharing reads and writes", "scanner sharing reads only"])
def test_every_road_completes_in_one_run_beside_a_scanner(launcher, release_builder, release_server, tmp_path,
                                                          small_payload, clean_keys, mode):
    r = Rounds(launcher, release_builder, release_server, small_payload, tmp_path)
    shutil.rmtree(r.target, ignore_errors=True)
    r.target.mkdir(parents=True)
    scanner = Scanner(mode, r.roots, r.target)
    try:
        for n in range(ROUNDS):
            root = r.root(n)
            for road in ROADS:
                road(r, root)
            for child in r.target.iterdir():
                child.unlink()
        # The scanner did look at the files (it held them while the launcher went on).
        assert scanner.stop() >= 10 * ROUNDS
    finally:
        scanner.close()
        shutil.rmtree(r.target, ignore_errors=True)


# --- a file held past the wait --------------------------------------------------------------------


def held_launcher_copy(r: Rounds, root):
    """The launcher's copy of itself in the data root, an older one there held."""
    held = root / "zel27-launcher.exe"
    held.write_bytes(b"older launcher")
    return held, "plan", "файл " + wine_path(held) + " занят другой программой"


def held_partial_download(r: Rounds, root):
    """The partial file of the first download."""
    package = next(p for p in r.builder.packages if p.version == "1.0.0" and p.module_id == "core-shell")
    held = root / "packages" / "partial" / (package.sha256 + ".zip.partial")
    held.parent.mkdir(parents=True)
    held.write_bytes(b"")
    return held, "download", "файл " + wine_path(held) + " занят другой программой"


def test_a_file_held_past_the_wait_fails_the_update_naming_it(launcher, release_builder, release_server, tmp_path,
                                                              small_payload, clean_keys):
    r = Rounds(launcher, release_builder, release_server, small_payload, tmp_path)
    for n, setup in enumerate([held_launcher_copy, held_partial_download]):
        root = r.root(n)
        held, stage, text = setup(r, root)
        holder = Holder(held)
        try:
            run = r.run("-manifest-url", r.first, "update", env={"ZEL27_TEST_BUSY_WAIT_MS": "1000"})
        finally:
            holder.release()
            holder.close()
        assert run.code == 1, f"{setup.__name__}: {run.stdout}{run.stderr}"
        line = run.stderr.strip().splitlines()[-1]
        assert text in line and "Sharing violation" in line, f"{setup.__name__}: {line}"
        diagnostics = r.launcher.state()["diagnostics"]
        assert (diagnostics["last_error_code"], diagnostics["last_error_stage"]) == ("update_files_busy", stage), \
            setup.__name__
        assert text in diagnostics["last_error_message"], setup.__name__

        # Let go, the next run installs.
        ok(r.run("-manifest-url", r.first, "update"), f"{setup.__name__}: update after the file was let go")
        assert r.launcher.state()["install"]["active_version"] == "1.0.0", setup.__name__
