"""The window modes through the real executable under Wine and Xvfb, against the test release server.
The update window ("ui") installs the release, a second start brings the running window forward
instead of opening its own, and the quit message that the uninstaller broadcasts ends it; what it
shows on the way (read from the file the test setting ZEL27_TEST_VIEW_FILE makes it write) holds
still and tells a refused package as a failed update. The resident tray process ("agent") takes over
the verification that "verify-install" hands it, a second "agent" stands aside, and the same quit
message ends it."""

from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, noise, wine_env
from support.installed_release import install_release
from support.release_server import Slow, Status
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


# --- what the update window shows -----------------------------------------------------------------


class ViewFile:
    """The file in which the window writes what it shows."""

    def __init__(self, directory: Path) -> None:
        self.path = directory / "view.json"

    @property
    def setting(self) -> dict:
        return {"ZEL27_TEST_VIEW_FILE": "Z:" + str(self.path.resolve()).replace("/", "\\")}

    def read(self) -> dict | None:
        try:
            return json.loads(self.path.read_text("utf-8"))
        except (FileNotFoundError, ValueError):
            return None

    def wait(self, ready, timeout: float, what: str) -> dict:
        until = time.monotonic() + timeout
        last = None
        while time.monotonic() < until:
            v = self.read()
            if v is not None:
                last = v
                if ready(v):
                    return v
            time.sleep(0.05)
        pytest.fail(f"timed out waiting for {what}; the window showed {last}")


def test_a_refused_package_of_a_required_version_is_a_failed_update_told_without_the_server_page(
        launcher, release_builder, release_server, display, tmp_path):
    release_builder.add_version("1.1.0")
    release_builder.add_package("1.1.0", "core-shell", {"zelshell.exe": noise(4096, 5)})
    release_builder.add_package("1.1.0", "lang-en", {"Tags/en/shell.json": b"{}"})
    rel = release_builder.write(release_server.url, default_version_choice="1.1.0")
    page = ("<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><title>Error response</title></head>\n"
            + "<body>" + "x" * 300 + "</body></html>\n")
    lang = next(p for p in rel.packages if p.module_id == "lang-en")
    release_server.set_fault("/packages/" + lang.filename, Status(404, body=page, reason="File not found"))
    view = ViewFile(tmp_path)
    proc = launcher.start("-manifest-url", rel.url, "ui", env={"DISPLAY": display, **view.setting})
    try:
        v = view.wait(lambda v: v["failed"] and v["buttons"], 90, "the failure view with its buttons")
    finally:
        end(proc, display)
    # The channel has 1.1.0: not "not in the update channel", but an update that failed.
    assert v["headline"] == "Could not update the client"
    assert not any("<" in line for line in v["details"] + v["detail_rows"]), v["details"]
    assert "статус 404 File not found" in v["details"][0]
    assert v["detail_rows"][-1].startswith("Last attempt: "), v["detail_rows"]
    # The console's record keeps the whole text; the target stays buildable; nothing was activated.
    state = launcher.state()
    assert "<!DOCTYPE HTML>" in state["diagnostics"]["last_error_message"]
    assert not state["update_policy"].get("target_unbuildable")
    assert not state.get("install", {}).get("active_version")


def test_a_fresh_install_keeps_its_bar_in_one_place_until_the_final_view(
        launcher, release_builder, release_server, display, tmp_path):
    release_builder.add_version("1.0.0")
    core = release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": noise(400 * 1024, 6)})
    release_builder.add_package("1.0.0", "lang-en", {"Tags/en/shell.json": b"{}"})
    release_builder.add_package("1.0.0", "lang-de", {"Tags/de/shell.json": b"{}"}, optional=True)
    rel = release_builder.write(release_server.url, default_version_choice="1.0.0")
    release_server.set_fault("/packages/" + core.filename, Slow(bytes_per_second=100_000))
    view = ViewFile(tmp_path)
    proc = launcher.start("-manifest-url", rel.url, "ui", env={"DISPLAY": display, **view.setting})
    seen = []
    try:
        until = time.monotonic() + 120
        while time.monotonic() < until:
            v = view.read()
            if v is not None and (not seen or v["sequence"] != seen[-1]["sequence"]):
                seen.append(v)
                if v["buttons"] and v["progress"] and v["progress"]["filled"] > 0:
                    break
            time.sleep(0.02)
        else:
            pytest.fail(f"no final view; the last one: {seen[-1] if seen else None}")
    finally:
        end(proc, display)
    bars = [v for v in seen if v["progress"] and not v["hidden"]]
    assert any(v["progress"]["filled"] == 0 for v in bars), "the first views have an empty bar"
    assert any(0 < v["progress"]["filled"] and not v["buttons"] for v in bars), "the download moves the bar"
    final = seen[-1]
    assert [b["label"] for b in final["buttons"]] == ["Close", "Play"]
    assert final["language"] is not None
    # From the first view with a bar to the final one with its buttons, the bar stays where it was.
    assert {tuple(v["progress"]["rect"]) for v in bars} == {tuple(final["progress"]["rect"])}
    assert all(v["progress"]["rect"][3] <= b["rect"][1] for v in bars for b in final["buttons"])


def test_an_upgrade_that_could_not_reach_the_server_says_so_instead_of_up_to_date(
        launcher, release, release_server, display, tmp_path):
    installed = launcher.run("-manifest-url", release.url, "update")
    assert installed.code == 0, installed.stderr
    release_server.set_fault("/manifest.json", Status(503))
    view = ViewFile(tmp_path)
    proc = launcher.start("-manifest-url", release.url, "ui", env={"DISPLAY": display, **view.setting})
    try:
        v = view.wait(lambda v: v["buttons"], 90, "the final view with its buttons")
    finally:
        end(proc, display)
    # The cached list may not know of a newer version: the window does not claim the latest one.
    assert v["headline"] == "Could not reach the update server" and not v["failed"], v
    notice = [line for line in v["details"] if line.startswith("could not reach the update server: ")]
    assert len(notice) == 1 and "answered 503 Service Unavailable" in notice[0], v["details"]
    assert "install_id" not in notice[0]
    assert [b["label"] for b in v["buttons"]] == ["Close", "Play"]
    assert launcher.state()["diagnostics"]["last_error_stage"] == "check"
