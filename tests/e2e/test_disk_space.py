"""An update on a data root with less free space than it needs, through the real executable: the data root
is a small tmpfs mounted for the test (Wine reports its free space as the host does). A target that
does not fit is refused before anything is fetched, naming both figures; a disk that fills up during the
download (another program wrote) ends with the package and the space named, a recorded failure and the
partial file gone. Either way the installed version still starts."""

from __future__ import annotations

import os
import re
import subprocess
import threading

import pytest

from conftest import noise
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
