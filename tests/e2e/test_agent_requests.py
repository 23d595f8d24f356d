"""The agent channel's requests end to end. The running launcher is tests/tools' agent_serve, which
holds the environment's single-instance mutex and serves the agent pipe with the launcher's real
request handler on the test's data root; the game client is pipe_peer, which writes one request line
and prints the event lines it gets back. "verify-install" of the real executable, started while
agent_serve runs, hands its verification over to it.

The tests touching the client's registry keys delete them first; they run one after another."""

from __future__ import annotations

import json
import subprocess

import pytest

from conftest import BUILD, wine_env
from support.installed_release import install_release

SERVER = BUILD / "agent_serve.exe"
CLIENT = BUILD / "pipe_peer.exe"
CLIENT_KEY = "SOFTWARE\\Dunmere\\Zel2.live\\client"  # the prod environment's client key
VERSION = "1.0.0"
BUSY_VERIFY = "загрузчик сейчас занят установкой — повторите, когда она закончится"


class RunningLauncher:
    """agent_serve on a data root: the pipe is up when the object is made."""

    def __init__(self, root_win: str):
        for exe in (SERVER, CLIENT):
            if not exe.exists():
                pytest.fail(f"{exe} is missing: build first (scripts/build)")
        self.proc = subprocess.Popen(["wine", str(SERVER), root_win, "prod"], env=wine_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.line()
        assert first.startswith("serving "), first
        self.pipe = first[len("serving "):]

    def line(self) -> str:
        return self.proc.stdout.readline().decode("utf-8", "replace").strip()

    def command(self, word: str) -> str:
        self.proc.stdin.write((word + "\n").encode())
        self.proc.stdin.flush()
        return self.line()

    def ask(self, request: dict) -> list:
        """One request from a client process: the events it read, in order."""
        p = subprocess.run(["wine", str(CLIENT), "dial", self.pipe], env=wine_env(),
                           input=(json.dumps(request) + "\n").encode(), capture_output=True, timeout=120)
        lines = [line for line in p.stdout.decode("utf-8").splitlines() if line.strip()]
        assert lines and lines[-1] == "eof", lines
        return [json.loads(line) for line in lines[:-1]]

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def running(launcher):
    servers = []

    def start() -> RunningLauncher:
        s = RunningLauncher(launcher.root_win)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def client_key(launcher):
    launcher.reg_delete(CLIENT_KEY)
    yield
    launcher.reg_delete(CLIENT_KEY)


def launcher_lines(stderr: str) -> list:
    return [line for line in stderr.splitlines() if not line.startswith("wine:")]


# --- verify-install handed over ----------------------------------------------------------------------


@pytest.fixture
def installed(launcher, release_builder, release_server):
    release_builder.add_package(VERSION, "core-shell", {"zelshell.exe": b"MZ shell " * 50,
                                                        "data/rules.txt": "Правила\n".encode() * 20})
    inst = install_release(launcher.root, release_builder.write(release_server.url), VERSION)
    inst.file("zelshell.exe").write_bytes(b"broken")
    return inst


@pytest.mark.parametrize("flags, result, after", [
    ([], "repaired", b"MZ shell " * 50),
    (["-verify-repair=false"], "diverged", b"broken"),
])
def test_verify_install_prints_the_running_launchers_report(launcher, installed, running, flags, result, after):
    running()
    r = launcher.run(*flags, "verify-install")
    assert r.code == 0, r.stderr
    assert launcher_lines(r.stderr) == []
    report = r.json()
    assert report["result"] == result
    assert report["version"] == VERSION
    assert [f["path"] for f in report["broken"]] == ["zelshell.exe"]
    assert report["state_path"] == launcher.root_win + "\\state\\state.json"
    assert installed.file("zelshell.exe").read_bytes() == after


def test_verify_install_while_the_running_launcher_is_busy(launcher, installed, running):
    server = running()
    assert server.command("hold") == "held"
    r = launcher.run("verify-install")
    assert r.code == 1
    assert r.stdout == ""
    assert launcher_lines(r.stderr) == [
        "загрузчик уже работает, и попросить его проверить установку не вышло: загрузчик отказал (busy): " + BUSY_VERIFY]
    assert installed.file("zelshell.exe").read_bytes() == b"broken"
    # Free again: the same request goes through.
    assert server.command("release") == "released"
    assert launcher.run("verify-install").json()["result"] == "repaired"


# --- requests of the game client ------------------------------------------------------------------------


@pytest.fixture
def offered(launcher, release_builder, release_server, client_key):
    """Version 1.0.0 installed with its core only; its release also offers chess, which needs board."""
    release_builder.add_package(VERSION, "core-shell", {"zelshell.exe": b"MZ core"})
    install_release(launcher.root, release_builder.write(release_server.url), VERSION)
    chess = release_builder.add_package(VERSION, "chess", {"ZELChessDll.gm": b"chess", "Data/openings.dat": b"e4" * 5000},
                                        optional=True, dependencies=["board"])
    board = release_builder.add_package(VERSION, "board", {"Data/board.dat": b"wood"}, optional=True)
    release = release_builder.write(release_server.url)
    (launcher.root / "versions" / VERSION / "manifest.json").write_bytes(release.data)
    return {"chess": chess, "board": board}


def test_install_over_the_pipe_downloads_stages_and_reports(launcher, offered, running):
    server = running()
    plan = server.ask({"command": "plan", "room_type": 8})
    size = offered["chess"].size + offered["board"].size
    assert plan[0]["kind"] == "plan" and plan[0]["bytes"] == size and plan[0]["modules"] == ["board", "chess"]
    assert plan[1:] == [{"kind": "done", "module": "chess"}]

    events = server.ask({"command": "install", "room_type": 8})
    assert events[0] == dict(plan[0])
    assert events[-1] == {"kind": "done", "module": "chess"}
    progress = events[1:-1]
    assert progress and all(e["kind"] == "progress" for e in progress)
    assert {e["phase"] for e in progress} == {"download", "install"}
    downloads = [e for e in progress if e["phase"] == "download"]
    assert downloads[-1]["done"] == downloads[-1]["total"] == size
    assert (launcher.root / "versions" / VERSION / "ZELChessDll.gm").read_bytes() == b"chess"
    assert launcher.state()["modules"]["installed"]["chess"] == VERSION

    # Now it is there.
    again = server.ask({"command": "plan", "room_type": 8})
    assert again[0]["installed"] is True and "bytes" not in again[0] and again[0]["modules"] == ["chess"]


@pytest.mark.parametrize("request_, answer", [
    ({"command": "plan", "room_type": 99},
     [{"kind": "error", "error": "тип комнаты не соответствует ни одной игре: 99", "code": "unknown_room"}]),
    ({"command": "install", "cp_id": 999},
     [{"kind": "error", "error": "CPID не соответствует ни одному боту: 999", "code": "unknown_bot"}]),
    ({"command": "Status"},
     [{"kind": "error", "error": "неизвестная команда: \"Status\"", "code": "bad_request"}]),
])
def test_refused_requests_get_one_error(launcher, offered, running, request_, answer):
    assert running().ask(request_) == answer


def test_install_while_the_gate_is_held_is_busy_and_status_still_answers(launcher, offered, running):
    server = running()
    assert server.command("hold") == "held"
    assert server.ask({"command": "install", "room_type": 8}) == [{
        "kind": "error", "module": "chess", "code": "busy",
        "error": "загрузчик сейчас занят другой установкой — повторите, когда она закончится"}]
    status = server.ask({"command": "status"})
    assert len(status) == 1 and status[0]["kind"] == "done"
    assert status[0]["text"].endswith(", стенд prod, установленная версия клиента 1.0.0")
    assert not (launcher.root / "versions" / VERSION / "ZELChessDll.gm").exists()
