"""The single-instance gate through the real executable. The other launcher is tests/tools'
instance_peer, which holds an environment's single-instance mutex exactly as a launcher does and, when
asked, answers the show request with a hidden window of its own (that part needs an X display: the
tests start Xvfb for it)."""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import time

import pytest

from conftest import BUILD, start_wine_services, wine_env

PEER = BUILD / "instance_peer.exe"

NOT_SHOWN = "загрузчик уже работает, но показать его окно не удалось\n"
SHOWN = "загрузчик уже работает: показано его окно\n"


def refusal(word: str) -> str:
    return f"загрузчик уже работает: команда {word} изменила бы те же файлы — повторите, когда он закончит\n"


class Holder:
    """A launcher stand-in holding the single-instance mutex of one environment."""

    def __init__(self, environment: str, window: bool = False, display: str | None = None):
        if not PEER.exists():
            pytest.fail(f"{PEER} is missing: build first (scripts/build)")
        self.args = ["wine", str(PEER), "gate", environment] + (["window"] if window else [])
        self.env = wine_env({"DISPLAY": display})
        self.window = window
        self.proc = None

    def start(self) -> "Holder":
        # A window on a display that has just come up is sometimes refused under Wine: try again
        # rather than fail on the test machine's timing.
        for attempt in range(3):
            self.proc = subprocess.Popen(self.args, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
            assert self.line() == "claimed"
            if not self.window:
                return self
            state = self.line()
            if state == "ready":
                return self
            self.close()
            time.sleep(0.5)
        pytest.fail(f"the stand-in launcher could not make its window: {state}")

    def line(self) -> str:
        return self.proc.stdout.readline().decode().strip()

    def close(self) -> None:
        if self.proc is None:
            return
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def holders():
    made: list[Holder] = []

    def hold(environment: str, **kw) -> Holder:
        h = Holder(environment, **kw)
        made.append(h)  # registered before it starts, so that a failing start still ends its peer
        return h.start()

    yield hold
    for h in made:
        h.close()


@pytest.fixture(scope="module")
def display():
    """An Xvfb display for the tests whose stand-in answers with a window."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        pytest.skip("Xvfb is not installed")
    # Xvfb picks a free display itself and names it once it accepts clients: other test runs (and
    # other workers of this one) start theirs at the same time.
    ready, told = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(told), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(told,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(told)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and select.select([ready], [], [], max(0, deadline - time.monotonic()))[0]:
        chunk = os.read(ready, 16)
        if not chunk:
            break
        number += chunk
    os.close(ready)
    if not number.strip().isdigit():
        proc.kill()
        proc.wait()
        pytest.skip("Xvfb did not come up")
    screen = ":" + number.strip().decode()
    start_wine_services(screen, restart=True)
    yield screen
    start_wine_services(restart=True)
    proc.terminate()
    proc.wait(timeout=10)


def run_word(launcher, word: str, *args, **kw):
    """Runs a gated command word; skips while this build does not have the word (words without an
    operation take no gate, so there is nothing to see yet)."""
    r = launcher.run(*args, word, **kw)
    if f'unknown command "{word}"' in r.stderr:
        pytest.skip(f'the command "{word}" does not exist in this build yet')
    return r


def gate_lines(stderr: str) -> list[str]:
    """The launcher's own lines on standard error (Wine may add its own "wine:" notes)."""
    return [line + "\n" for line in stderr.splitlines() if not line.startswith("wine:")]


def test_second_update_ends_at_once_when_the_first_does_not_answer(launcher, holders):
    holders("prod")
    t0 = time.monotonic()
    r = run_word(launcher, "update")
    assert r.code == 0, r.stderr
    assert gate_lines(r.stderr) == [NOT_SHOWN]
    assert r.stdout == ""
    assert time.monotonic() - t0 < 20  # the 2 s show wait and Wine's start, no retries


def test_second_update_ends_when_the_first_showed_its_window(launcher, holders, display):
    first = holders("prod", window=True, display=display)
    r = run_word(launcher, "update", env={"DISPLAY": display})
    assert r.code == 0, r.stderr
    assert gate_lines(r.stderr) == [SHOWN]
    assert first.line() == "shown"


@pytest.mark.parametrize("word", ["rollback", "install-module"])
def test_commands_that_change_files_refuse_while_another_launcher_runs(launcher, holders, word):
    holders("prod")
    r = run_word(launcher, word)
    assert r.code == 1
    assert gate_lines(r.stderr) == [refusal(word)]
    assert r.stdout == ""
    # The refused run did not even reconcile the install id.
    assert not (launcher.root / "state").exists()


def test_prod_and_beta_never_block_each_other(launcher, holders):
    holders("beta")
    # The beta launcher (by its file name) meets the beta holder ...
    beta = launcher.copy_as("zel27-launcher-beta.exe")
    r = run_word(launcher, "update", exe=beta)
    assert r.code == 0
    assert gate_lines(r.stderr) == [NOT_SHOWN]
    # ... the prod launcher passes its gate, and -env beta meets the holder again.
    r = run_word(launcher, "rollback")
    assert "загрузчик уже работает" not in r.stderr
    r = run_word(launcher, "rollback", "-env", "beta")
    assert r.code == 1
    assert gate_lines(r.stderr) == [refusal("rollback")]


def test_words_without_a_gate_run_while_another_launcher_runs(launcher, holders):
    holders("prod")
    r = launcher.run("init")
    assert r.code == 0, r.stderr
    assert r.json()["state"]["schema_version"] == 1


def test_agent_stands_aside_while_another_launcher_runs(launcher, holders):
    holders("prod")
    r = run_word(launcher, "agent")
    assert r.code == 0
    assert gate_lines(r.stderr) == ["загрузчик уже работает: канал обслуживает он\n"]


def test_verify_install_hand_over_failure_while_another_launcher_runs(launcher, holders):
    # The stand-in serves no agent channel, so the hand-over fails whatever this build can do.
    holders("prod")
    r = run_word(launcher, "verify-install")
    assert r.code == 1
    lines = gate_lines(r.stderr)
    assert len(lines) == 1
    assert lines[0].startswith("загрузчик уже работает, и попросить его проверить установку не вышло: ")
