"""An update on a data root with less free space than it needs, through the real executable: the data root
is a small tmpfs mounted for the test (Wine reports its free space as the host does). A target that
does not fit is refused before anything is fetched, naming both figures; a disk that fills up during the
download (another program wrote) ends with the package and the space named, a recorded failure and the
partial file gone. Either way the installed version still starts."""

from __future__ import annotations

import json
import os
import re
import subprocess
import threading

import pytest

from conftest import noise
from support.installed_release import install_release
from support.release_server import Gate
from test_launch_status import demo_client  # noqa: F401  (the fixture)
from test_update_run import forget_client_registration

MIB = 1024 * 1024


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


def mount_small_root(path, mib: int) -> None:
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m", "tmpfs", str(path)], capture_output=True)
    if p.returncode != 0:
        pytest.skip("a small volume cannot be mounted here: " + p.stderr.decode(errors="replace").strip())


def free_bytes(path) -> int:
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class SmallRoot:
    """Version 1.0.0 (the demo client) installed on a data root of `mib` MiB; then 1.1.0 with a core
    package of `core_mib` MiB of noise is published."""

    def __init__(self, launcher, builder, server, client: bytes, mib: int, core_mib: int):
        self.launcher, self.server = launcher, server
        mount_small_root(launcher.root, mib)
        builder.add_version("1.0.0")
        builder.add_package("1.0.0", "core-shell", {"zelshell.exe": client})
        self.release = builder.write(server.url, default_version_choice="1.0.0")
        run = self.run("update")
        assert run.code == 0, run.stderr
        builder.add_version("1.1.0")
        self.core = builder.add_package("1.1.0", "core-shell", {"zelshell.exe": client, "data.bin": noise(core_mib * MIB, 7)})
        self.release = builder.write(server.url, default_version_choice="1.1.0")

    def run(self, *args, **kw):
        return self.launcher.run("-manifest-url", self.release.url, *args, **kw)

    @property
    def package_path(self) -> str:
        return "/packages/" + self.core.filename

    def partials(self) -> list:
        d = self.launcher.root / "packages" / "partial"
        return sorted(p.name for p in d.iterdir()) if d.exists() else []

    def assert_old_version_still_starts(self) -> None:
        status = self.run("status").json()
        assert status["active_version"] == "1.0.0"
        assert status["last_failure"]["code"] == "update_disk_full", status
        start = self.run("-exec", "launch")
        assert start.code == 0, start.stderr
        assert start.stdout.splitlines()[0] == "zel27 demo client 1.0.0"


@pytest.fixture
def small_root(launcher, release_builder, release_server, demo_client):  # noqa: F811
    made = []

    def make(mib: int, core_mib: int) -> SmallRoot:
        made.append(SmallRoot(launcher, release_builder, release_server, demo_client, mib, core_mib))
        return made[-1]

    yield make
    subprocess.run(["umount", "-l", str(launcher.root)], capture_output=True)


def figures(text: str) -> list:
    """The byte counts a message names ("нужно … (N байт), свободно … (M байт)")."""
    return [int(n) for n in re.findall(r"\((\d+) байт\)", text)]


def test_target_larger_than_the_free_space_is_refused_before_the_download(small_root, release_server):
    root = small_root(16, 20)
    free_before = free_bytes(root.launcher.root)
    run = root.run("update")
    assert run.code == 1
    line = run.stderr.strip().splitlines()[-1]
    assert "не хватает места на диске для версии 1.1.0" in line, run.stderr
    need, free = figures(line)
    # The archive and its installed files (twice the archive, give or take the zip's frame) do not fit.
    assert need > 2 * 20 * MIB and need > free
    assert abs(free - free_before) < MIB
    # Nothing was fetched, nothing queued, nothing left half-written.
    assert release_server.requests(path=root.package_path) == []
    assert root.launcher.state()["downloads"]["items"] in (None, [])
    assert root.partials() == []
    root.assert_old_version_still_starts()


def test_disk_filled_by_another_program_during_the_download(small_root, release_server):
    root = small_root(48, 12)  # fits: 12 MiB to fetch, 12 MiB to lay out, the reserve
    held = threading.Event()
    release_server.set_fault(root.package_path, Gate(held), times=1)
    proc = root.launcher.start("-manifest-url", root.release.url, "update")
    try:
        release_server.wait_for_request(path=root.package_path, timeout=60)
        # Another program takes all but 2 MiB while the package is on its way.
        filler = root.launcher.root / "other-program.bin"
        with open(filler, "wb") as f:
            f.write(b"\1" * (free_bytes(root.launcher.root) - 2 * MIB))
        held.set()
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1
    line = err.decode("utf-8", "replace").strip().splitlines()[-1]
    assert "пакет core-shell-1.1.0" in line and "не поместился на диск, свободно" in line, line
    # The partial file that could not be completed is gone: the volume has its 2 MiB again.
    assert root.partials() == []
    assert free_bytes(root.launcher.root) > MIB
    failure = root.run("status").json()["last_failure"]
    assert failure["stage"] == "download" and "пакет core-shell-1.1.0" in failure["message"], failure
    filler.unlink()
    root.assert_old_version_still_starts()


# --- a repair on a nearly full disk ------------------------------------------------------------------------

# The command that repairs, and whether the broken package's archive is still in the cache (else the
# repair has to fetch it first).
REPAIRS = {
    "verify-install from the cache": (("verify-install",), True),
    "verify-install fetching the archive": (("verify-install",), False),
    "the repair at launch": (("-exec", "launch"), True),
}


@pytest.mark.parametrize("case", list(REPAIRS))
def test_a_repair_checks_its_room_before_it_writes(case, launcher, release_builder, release_server, demo_client):  # noqa: F811
    command, cached = REPAIRS[case]
    mount_small_root(launcher.root, 40)
    try:
        release_builder.add_version("1.0.0")
        release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": demo_client, "data.bin": noise(10 * MIB, 8)})
        release = release_builder.write(release_server.url, default_version_choice="1.0.0")
        inst = install_release(launcher.root, release, "1.0.0")
        inst.file("data.bin").unlink()
        if not cached:
            inst.archive(inst.package("core-shell")).unlink()
        # Another program leaves 1 MiB.
        with open(launcher.root / "other-program.bin", "wb") as f:
            f.write(b"\1" * (free_bytes(launcher.root) - MIB))
        free_before = free_bytes(launcher.root)

        run = launcher.run("-manifest-url", release.url, *command)
        lines = [line for line in run.stderr.splitlines() if not line.startswith("wine:")]
        told = [line for line in lines if "не хватает места на диске для " in line]
        assert len(told) == 1, run.stderr
        what = "восстановления файлов пакета" if cached else "загрузки пакета"
        assert f"{what} core-shell-1.0.0: нужно" in told[0], told
        need, free = figures(told[0])
        assert need > 10 * MIB and free < 2 * MIB and need > free, told
        # Nothing was written or fetched: no part of the file, no part of the archive; the volume has
        # its megabyte, and the state could record the check.
        assert not inst.file("data.bin").exists()
        assert not (launcher.root / "packages" / "partial").exists() or \
            not any((launcher.root / "packages" / "partial").iterdir())
        assert release_server.requests(path="/packages/" + inst.package("core-shell").filename) == []
        assert abs(free_bytes(launcher.root) - free_before) < MIB // 2
        assert launcher.state()["verify"]["last_check_result"] == "unrepaired"
        assert "state.json" not in run.stderr
        if command[0] == "-exec":
            # The client starts with what there is.
            assert run.code == 0, run.stderr
            assert run.stdout.splitlines()[0] == "zel27 demo client 1.0.0"
        else:
            assert run.code == 1, run.stdout
            assert json.loads(run.stdout)["result"] == "unrepaired"
    finally:
        subprocess.run(["umount", "-l", str(launcher.root)], capture_output=True)
