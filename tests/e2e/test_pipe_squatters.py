"""Another program on the name of the agent's channel ("\\\\.\\pipe\\zel27-launcher-<environment>-s<session>"),
through the real executable under Wine. The squatter is tests/tools' pipe_peer.

A client of the channel ("verify-install" handing its check over while another launcher holds the
single-instance gate) asks and believes a server only once it knows the server runs as the same user:
a server whose process cannot be looked up (pipe_peer's "orphan": the instance lives in a process that
did not create it, whose creator is gone) gets no request, and the command ends with one line that
says so. Under Wine every process runs as the one user, so a server of another user is the unit
tests' part (tests/unit/agent/verify_client_test.cpp, with a fake owner lookup).

The agent that finds its channel's name taken says so once on standard error, in the state, and in
its window in the player's words (the window's view is read from the file the test setting
ZEL27_TEST_VIEW_FILE makes it write)."""

from __future__ import annotations

import re
import select
import subprocess
import time

import pytest

from conftest import BUILD, REPO, noise, wine_env
from support.installed_release import install_release
from test_single_instance import Holder, display  # noqa: F401  (the Xvfb fixture)
from test_window_run import ViewFile, broadcast_quit, clean_registration, launcher_lines  # noqa: F401

PEER = BUILD / "pipe_peer.exe"

# What the squatter answers: a report a real agent could have sent, so that a client believing it
# would print it and end with 0.
FORGED = '{"kind":"done","text":"forged"}'


def catalog(key: str) -> dict[str, str]:
    """The text of a catalog key in every language (src/i18n/texts_<language>.cpp)."""
    texts = {}
    for path in sorted((REPO / "src" / "i18n").glob("texts_*.cpp")):
        m = re.search(r'\{"' + re.escape(key) + r'", "((?:[^"\\]|\\.)*)"\}', path.read_text("utf-8"))
        assert m, f"{key} is missing from {path.name}"
        texts[path.stem.removeprefix("texts_")] = m.group(1)
    return texts


class Squatter:
    """pipe_peer holding a pipe name; its lines on standard output."""

    def __init__(self, *args: str):
        if not PEER.exists():
            pytest.fail(f"{PEER} is missing: build first (scripts/build)")
        self.proc = subprocess.Popen(["wine", str(PEER), *args], env=wine_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.line(60)
        if line != "held":
            self.close()
            pytest.fail(f"pipe_peer {args[0]} could not take the name: {line!r}")

    def line(self, timeout: float) -> str:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().decode().strip() if ready else ""

    def close(self) -> list[str]:
        """Ends it (closing its standard input ends the process that serves, even an adopted one);
        the lines it printed since it took the name."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        lines = []
        # The serving process may be a child of the one started: its end closes the output.
        until = time.monotonic() + 30
        while time.monotonic() < until:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, until - time.monotonic()))
            if not ready:
                break
            raw = self.proc.stdout.readline()
            if not raw:
                break
            lines.append(raw.decode().strip())
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return lines


def agent_pipe(environment: str = "prod") -> str:
    p = subprocess.run(["wine", str(PEER), "session"], env=wine_env(), capture_output=True, timeout=60)
    session = p.stdout.decode().strip()
    assert p.returncode == 0 and session.isdigit(), session
    return f"\\\\.\\pipe\\zel27-launcher-{environment}-s{session}"


@pytest.fixture
def squatters():
    made: list[Squatter] = []

    def squat(*args: str) -> Squatter:
        made.append(s := Squatter(*args))
        return s

    yield squat
    for s in made:
        s.close()


def test_a_server_whose_user_cannot_be_told_is_neither_asked_nor_believed(launcher, squatters):
    squatter = squatters("orphan", agent_pipe(), FORGED)
    gate = Holder("prod").start()  # another launcher, so "verify-install" hands its check over
    try:
        r = launcher.run("verify-install")
    finally:
        gate.close()
    lines = launcher_lines(r.stderr)
    assert (r.code, r.stdout) == (1, ""), r.stderr
    assert len(lines) == 1, lines
    assert "не удалось узнать, чья программа обслуживает канал" in lines[0], lines
    assert "forged" not in r.stdout + r.stderr
    assert [l for l in squatter.close() if l.startswith("request ")] == []


def test_an_agent_whose_channel_name_is_taken_says_so_once_and_in_the_players_words(
        launcher, release_builder, release_server, squatters, display, tmp_path):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(4096, 7)})
    rel = release_builder.write(release_server.url, default_version_choice="1.0.0")
    install_release(launcher.root, rel, "1.0.0")
    squatters("hold", agent_pipe())
    view = ViewFile(tmp_path)
    agent = launcher.start("-manifest-url", rel.url, "agent", env={"DISPLAY": display, **view.setting})
    try:
        v = view.wait(lambda v: v["failed"] and v["details"], 90, "the window telling the channel is not up")
        state = launcher.state()
        assert agent.poll() is None, "the agent stays up without its channel"
    finally:
        broadcast_quit(display)
        try:
            out, err = agent.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.communicate()
            pytest.fail("the agent did not end on the quit message")
    told = [l for l in launcher_lines(err.decode("utf-8", "replace")) if "канал" in l]
    assert len(told) == 1, told
    assert re.fullmatch(r"канал для клиента не поднят: доустановить игру из клиента не получится "
                        r"\(имя канала \\\\\.\\pipe\\zel27-launcher-prod-s\d+ уже занято другой программой "
                        r"\(процесс \d+\)\)", told[0]), told[0]
    assert state["diagnostics"]["last_error_code"] == "agent_pipe_unavailable"
    assert state["diagnostics"]["last_error_message"] == told[0]
    # In the window's language (the client's, as the test machine has it), the catalog's words only.
    language = next((code for code, text in catalog("status.agentChannelFailed").items() if text == v["headline"]),
                    None)
    assert language is not None, v
    assert v["details"] == [catalog("status.agentChannelTaken")[language]], v
