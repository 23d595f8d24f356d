"""The window modes through the real executable under Wine and Xvfb, against the test release server.
The update window ("ui") installs the release, a second start brings the running window forward
instead of opening its own, and the quit message that the uninstaller broadcasts ends it. The resident
tray process ("agent") takes over the verification that "verify-install" hands it, a second "agent"
stands aside, and the same quit message ends it."""

from __future__ import annotations

import subprocess
import time

import pytest

from conftest import BUILD, noise, wine_env
from support.installed_release import install_release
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



def launcher_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if not line.startswith("wine:")]


def test_agent_takes_the_verification_a_second_agent_stands_aside_and_the_quit_message_ends_it(
        launcher, release_builder, release_server, display):
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(4096, 2)})
    rel = release_builder.write(release_server.url, default_version_choice="1.0.0")
    inst = install_release(launcher.root, rel, "1.0.0")
    env = {"DISPLAY": display}

    agent = launcher.start("-manifest-url", rel.url, "agent", env=env)
    try:
        # The start-up verification runs under the agent's claim of the single-instance mutex.
        def checked() -> bool:
            try:
                return "last_check_at" in launcher.state().get("verify", {})
            except (FileNotFoundError, ValueError):
                return False
        wait_for(checked, 90, "the agent's start-up check")
        assert agent.poll() is None
        inst.file("zelshell.exe").write_bytes(b"broken")

        # "verify-install" cannot claim the mutex, so the agent checks (once its channel is up) and the
        # command prints the agent's report.
        def handed_over():
            r = launcher.run("-verify-repair=false", "verify-install")
            return r if r.code == 0 else None
        until = time.monotonic() + 60
        while (r := handed_over()) is None:
            if time.monotonic() > until:
                pytest.fail("the agent never took a verification")
            time.sleep(0.5)
        assert launcher_lines(r.stderr) == []
        report = r.json()
        assert (report["result"], [f["path"] for f in report["broken"]]) == ("diverged", ["zelshell.exe"])
        assert inst.file("zelshell.exe").read_bytes() == b"broken"

        second = launcher.run("-manifest-url", rel.url, "agent", env=env)
        assert (second.code, launcher_lines(second.stderr)) == (0, ["загрузчик уже работает: канал обслуживает он"])
        assert agent.poll() is None
    finally:
        code, out, err = end(agent, display)
    assert code == 0, err
    assert out == ""
