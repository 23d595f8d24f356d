"""What a power cut shortly after an update leaves, through the real executable: client files of their
full size that read as zeros while the inventory and the state say the version is whole. A start of
the client that fails on its executable restores the files and starts it again; a version written
during an earlier run of Windows is hashed whole at the next start, which also finds a data file of
zeros that the client would have been started on."""

from __future__ import annotations

import json

import pytest

from test_launch_status import demo_client  # noqa: F401  (the fixture)
from test_update_run import forget_client_registration

VERSION = "1.0.0"
DATA = b"board layout " * 300
# The notice in the client's language (the installation registered the system's, English here) or the
# state's default.
RESTORED = ("The game did not start: damaged files were restored — {}; starting it again",
            "Игра не запустилась: повреждённые файлы восстановлены — {}; запускаем снова")


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


class Installed:
    """Version 1.0.0 installed by an update run: the demo client and a data file the client reads."""

    def __init__(self, launcher, builder, server, client: bytes):
        self.launcher, self.client = launcher, client
        builder.add_version(VERSION)
        builder.add_package(VERSION, "core-shell", {"zelshell.exe": client, "data/board.bin": DATA})
        self.release = builder.write(server.url, default_version_choice=VERSION)
        run = self.run("update")
        assert run.code == 0, run.stderr
        self.dir = launcher.root / "versions" / VERSION

    def run(self, *args, **kw):
        return self.launcher.run("-manifest-url", self.release.url, *args, **kw)

    def zero(self, rel: str) -> None:
        """What an unflushed write leaves after a cut: the file's full size, all of it NUL bytes."""
        path = self.dir / rel
        path.write_bytes(b"\0" * path.stat().st_size)

    def windows_restarted(self) -> None:
        """The state as it is after Windows started anew: the start the writing run noted lies far back."""
        path = self.launcher.root / "state" / "state.json"
        state = json.loads(path.read_text("utf-8"))
        assert VERSION in state["verify"]["unsettled_versions"], state["verify"]
        state["verify"]["unsettled_system_start"] -= 3600
        path.write_text(json.dumps(state, ensure_ascii=False, indent=2) + "\n", "utf-8")


@pytest.fixture
def installed(launcher, release_builder, release_server, demo_client):  # noqa: F811
    return Installed(launcher, release_builder, release_server, demo_client)


CASES = [
    # zeroed files,                          Windows restarted since the update, files the start restores
    pytest.param(["zelshell.exe", "data/board.bin"], False, 2, id="payload-and-data-zeroed"),
    pytest.param(["zelshell.exe"], True, 1, id="payload-zeroed-after-restart"),
    pytest.param(["data/board.bin"], True, 1, id="data-zeroed-after-restart"),
]


@pytest.mark.parametrize("zeroed,restarted,restored", CASES)
def test_launch_restores_zeroed_files_and_starts_the_client(installed, launcher, zeroed, restarted, restored):
    for rel in zeroed:
        installed.zero(rel)
    # Every check that only compares sizes sees a whole installation.
    quick = installed.run("-verify-repair=false", "verify-install")
    assert quick.code == 0 and quick.json()["result"] == "ok", quick.stdout
    if restarted:
        installed.windows_restarted()

    run = installed.run("-exec", "launch")
    assert run.code == 0, run.stderr
    assert run.stdout.splitlines()[0] == "zel27 demo client 1.0.0"
    assert (installed.dir / "zelshell.exe").read_bytes() == installed.client
    assert (installed.dir / "data" / "board.bin").read_bytes() == DATA
    state = launcher.state()
    assert state["verify"]["last_check_result"] == "repaired"
    assert sorted(r["path"] for r in state["verify"]["files"]) == sorted(zeroed)
    if not restarted:
        assert any(text.format(restored) in run.stderr for text in RESTORED), run.stderr
    # Hashed once after the restart: the version is settled, the next start makes the quick check.
    assert "unsettled_versions" not in state["verify"]
    again = installed.run("-exec", "launch")
    assert again.code == 0, again.stderr
    assert launcher.state()["verify"].get("hashed_files", 0) == 0


def test_without_a_restart_an_intact_version_is_not_hashed_at_start(installed, launcher):
    run = installed.run("-exec", "launch")
    assert run.code == 0, run.stderr
    verify = launcher.state()["verify"]
    assert (verify["last_check_result"], verify.get("hashed_files", 0)) == ("ok", 0)
    # Still noted: the first start after a restart of Windows hashes it.
    assert verify["unsettled_versions"] == [VERSION]


def test_garbled_games_list_is_written_anew_by_the_check_at_start(installed, launcher):
    games = installed.dir / "games.json"
    whole = games.read_bytes()
    assert json.loads(whole)["schema_version"] == 1
    installed.zero("games.json")
    run = installed.run("-exec", "launch")
    assert run.code == 0, run.stderr
    assert "список игр версии 1.0.0 восстановлен" in run.stderr
    assert games.read_bytes() == whole
