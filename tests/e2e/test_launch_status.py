"""The commands "launch", "status" and "check-manifest" against the test release server, with the demo
client of tools/demo as the payload (it prints its version, its arguments and its working directory)."""

from __future__ import annotations

import shutil
import subprocess

import pytest

from conftest import REPO
from test_update_run import forget_client_registration

COMPILER = "x86_64-w64-mingw32-g++-posix"


@pytest.fixture(scope="module", autouse=True)
def clean_registration():
    forget_client_registration()
    yield
    forget_client_registration()


@pytest.fixture(scope="session")
def demo_client(tmp_path_factory) -> bytes:
    """The demo client built for version 1.0.0 with the project's cross compiler."""
    if shutil.which(COMPILER) is None:
        pytest.fail(f"{COMPILER} is missing (scripts/bootstrap installs it)")
    out = tmp_path_factory.mktemp("demo-client") / "zelshell.exe"
    subprocess.run([COMPILER, "-municode", "-static", "-O2", "-s", '-DDEMO_CLIENT_VERSION="1.0.0"', "-o", str(out),
                    str(REPO / "tools" / "demo" / "demo_client.cpp")], check=True, timeout=120)
    return out.read_bytes()


class Installed:
    """Version 1.0.0 with the demo client as its payload, installed by an update run."""

    def __init__(self, launcher, builder, server, client: bytes):
        self.launcher, self.builder, self.server = launcher, builder, server
        builder.add_version("1.0.0")
        builder.add_package("1.0.0", "core-shell", {"zelshell.exe": client})
        self.publish()
        run = self.run("update")
        assert run.code == 0, run.stderr

    def publish(self, **fields):
        fields.setdefault("default_version_choice", "1.0.0")
        self.release = self.builder.write(self.server.url, **fields)

    def run(self, *args, **kw):
        return self.launcher.run("-manifest-url", self.release.url, *args, **kw)

    @property
    def payload_win(self) -> str:
        return self.launcher.root_win + "\\versions\\1.0.0\\zelshell.exe"


@pytest.fixture
def installed(launcher, release_builder, release_server, demo_client):
    return Installed(launcher, release_builder, release_server, demo_client)


# --- launch ----------------------------------------------------------------------------------------


def test_launch_reports_and_with_exec_runs_the_payload_in_its_directory(installed, launcher):
    dry = installed.run("launch")
    assert dry.code == 0, dry.stderr
    assert dry.json() == {"mode": "dry-run", "active_version": "1.0.0", "payload_path": installed.payload_win}
    assert "zel27 demo client" not in dry.stdout  # nothing was started

    run = installed.run("-exec", "launch")
    assert run.code == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "zel27 demo client 1.0.0"
    assert lines[1] == "  arguments: --profile=zel3x"
    assert lines[2].lower() == ("  working directory: " + launcher.root_win + "\\versions\\1.0.0").lower()


def test_server_policy_blocks_the_launch_but_a_local_or_cached_manifest_does_not(installed, launcher, release_server):
    installed.publish(client_version_status="blocked")
    run = installed.run("-exec", "launch")
    assert run.code == 0, run.stderr
    (doc,) = run.documents()  # the blocked record alone: the client did not print
    assert list(doc) == ["mode", "blocked_by", "manifest_source", "decision"]
    assert (doc["mode"], doc["blocked_by"], doc["manifest_source"]) == ("blocked", "policy", installed.release.url)
    assert doc["decision"]["launch_allowed"] is False
    assert doc["decision"]["current_status"] == "blocked"
    assert doc["decision"]["current_version"] == "1.0.0"

    # The same manifest from a local file does not block.
    local = launcher.root.parent / "blocked-manifest.json"
    local.write_bytes(installed.release.data)
    run = launcher.run("-manifest-file", "Z:" + str(local).replace("/", "\\"), "launch")
    assert run.code == 0, run.stderr
    assert run.json()["mode"] == "dry-run"

    # Nor does it from the cache, once the server is gone.
    assert installed.run("check-manifest").code == 0  # the blocked manifest is now the cached one
    url = installed.release.url
    release_server.stop()
    run = launcher.run("-manifest-url", url, "launch")
    assert run.code == 0, run.stderr
    assert run.json()["mode"] == "dry-run"


def test_launch_without_an_installation(launcher):
    run = launcher.run("-manifest-url", "http://127.0.0.1:1/manifest.json", "launch")
    assert run.code == 1
    assert run.stdout == ""
    assert run.stderr.strip().splitlines()[-1] == "active_version is not set in state"


# --- status ----------------------------------------------------------------------------------------


def test_status_on_a_fresh_root(launcher):
    run = launcher.run("status")
    assert run.code == 0, run.stderr
    doc = run.json()
    assert list(doc) == ["state_path", "manifest_cache_path", "active_version", "last_successful_version",
                         "resolved_payload", "update_status", "recommended_version", "selected_modules",
                         "installed_modules", "queued_downloads", "running_launcher_version",
                         "recorded_launcher_version", "now", "raw_state"]
    assert doc["state_path"] == launcher.root_win + "\\state\\state.json"
    assert doc["manifest_cache_path"] == launcher.root_win + "\\state\\manifest-cache.json"
    assert (doc["active_version"], doc["resolved_payload"], doc["selected_modules"]) == ("", "", None)
    assert (doc["installed_modules"], doc["queued_downloads"]) == (0, 0)
    assert doc["raw_state"]["install"]["install_root"] == launcher.root_win
    assert doc["now"].endswith("Z") and len(doc["now"]) == 20
    assert not (launcher.root / "state").exists()  # it shows, it does not install


# --- check-manifest --------------------------------------------------------------------------------


def test_check_manifest_refreshes_the_policy_and_caches_the_manifest(installed, launcher):
    installed.builder.add_version("1.1.0")
    installed.builder.add_package("1.1.0", "core-shell", {"zelshell.exe": b"MZ"})
    installed.publish(client_version_status="recommended_update", recommended_version="1.1.0")
    cache = launcher.root / "state" / "manifest-cache.json"
    cache.unlink()

    run = installed.run("check-manifest")
    assert run.code == 0, run.stderr
    doc = run.json()
    assert doc["current_version"] == "1.0.0"
    assert (doc["current_version_status"], doc["recommended_version"]) == ("recommended_update", "1.1.0")
    assert doc["allowed_versions"] == ["1.0.0", "1.1.0"]
    assert (doc["should_notify"], doc["notification_reason"]) == (True, "new_recommended_version")
    assert doc["manifest_source"] == installed.release.url
    assert doc["cached_manifest_path"] == launcher.root_win + "\\state\\manifest-cache.json"
    assert (doc["decision"], doc["launch_allowed"]) == ("show_recommended_dialog", True)
    assert cache.is_file()
    state = launcher.state()
    assert state["update_policy"]["current_version_status"] == "recommended_update"
    assert state["update_policy"]["last_manifest_etag"] == ""
    assert state["notifications"]["last_recommended_notified_version"] == "1.1.0"

    # Asked again within the interval: no second notification.
    again = installed.run("check-manifest").json()
    assert (again["should_notify"], again["notification_reason"]) == (False, "")


def test_check_manifest_without_any_manifest_prints_nothing(launcher):
    run = launcher.run("-manifest-url", "http://127.0.0.1:1/manifest.json", "check-manifest")
    assert run.code == 1
    assert run.stdout == ""
    assert run.stderr.strip() != ""
