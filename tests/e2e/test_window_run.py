"""The update window ("ui") through the real executable under Wine and Xvfb, against the test release
server: the window installs the release, a second start brings the running window forward instead of
opening its own, and the quit message that the uninstaller broadcasts ends it."""

from __future__ import annotations

import subprocess
import time

import pytest

from conftest import BUILD, noise, wine_env
from test_single_instance import display  # noqa: F401  (the Xvfb fixture)
from test_update_run import forget_client_registration

PEER = BUILD / "instance_peer.exe"


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


def broadcast_quit(display: str, environment: str = "prod") -> None:
    """What the uninstaller does to a running launcher: the registered quit message to every window."""
    p = subprocess.run(["wine", str(PEER), "broadcast", "ZelLauncherQuit." + environment],
                       env=wine_env({"DISPLAY": display}), capture_output=True, timeout=60)
    assert p.stdout.decode().strip() == "posted"


def wait_for(predicate, timeout: float, what: str) -> None:
    until = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > until:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.2)


def end(proc: subprocess.Popen, display: str, timeout: float = 30) -> tuple[int, str, str]:
    """Ends a running launcher with the quit message; its exit code and output."""
    broadcast_quit(display)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the launcher did not end on the quit message: {err.decode('utf-8', 'replace')}")
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


@pytest.fixture
def release(release_builder, release_server):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(4096, 1)})
    return release_builder.write(release_server.url, default_version_choice="1.0.0")


def active_version(launcher) -> str:
    try:
        return launcher.state()["install"]["active_version"]
    except (FileNotFoundError, ValueError, KeyError):
        return ""


def test_window_installs_a_second_start_shows_it_and_the_quit_message_ends_it(launcher, release, display):
    env = {"DISPLAY": display}
    first = launcher.start("-manifest-url", release.url, "ui", env=env)
    try:
        wait_for(lambda: active_version(launcher) == "1.0.0", 90, "the window's update run")
        assert (launcher.root / "versions" / "1.0.0" / "zelshell.exe").read_bytes() == noise(4096, 1)

        # The running window answers the show request of a second start.
        second = launcher.run("-manifest-url", release.url, "ui", env=env)
        assert second.code == 0, second.stderr
        assert [l for l in second.stderr.splitlines() if not l.startswith("wine:")] == [
            "загрузчик уже работает: показано его окно"]
        assert first.poll() is None
    finally:
        code, out, err = end(first, display)
    assert code == 0, err
    assert out == "", "the engine's JSON goes to NUL in window modes"

