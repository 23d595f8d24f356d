"""No DLL from the launcher's own folder: a launcher lies in Downloads beside whatever else was
downloaded there, and a DLL that a system library loads by name must come from the system directory.
The marker DLL (build/marker.dll) is planted beside a copy of the launcher under the names of system
libraries; loaded into a process it leaves "<name>.loaded" in a folder of the test's and refuses to
load. Wine prefers its own built-in libraries, so the planted names are set to "native, then built-in"
(WINEDLLOVERRIDES=name=n,b), which searches as Windows does for a library that is not a known one."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BUILD, launcher_processes, wine_env, wine_path
from test_single_instance import display  # noqa: F401  (the Xvfb fixture)

MARKER = BUILD / "marker.dll"
PLANTED = ["crypt32", "uxtheme", "version", "winhttp", "dwmapi", "userenv", "secur32", "iphlpapi", "dnsapi",
           "wtsapi32", "bcrypt", "ncrypt", "dbghelp", "cryptbase", "wininet", "shcore"]


@pytest.fixture
def planted(launcher, tmp_path):
    if not MARKER.exists():
        pytest.fail(f"{MARKER} is missing: build first (scripts/build)")
    downloads = tmp_path / "Downloads"
    downloads.mkdir()
    exe = downloads / "zel27-launcher.exe"
    shutil.copyfile(launcher.exe, exe)
    for name in PLANTED:
        shutil.copyfile(MARKER, downloads / f"{name}.dll")
    markers = tmp_path / "markers"
    markers.mkdir()
    env = {"WINEDLLOVERRIDES": "mscoree=;mshtml=;" + ",".join(PLANTED) + "=n,b",
           "ZEL27_MARKER_DIR": wine_path(markers)}
    return exe, env, markers


def loaded(markers) -> list:
    return sorted(p.name for p in markers.iterdir())


@pytest.mark.parametrize("words", [["update"], ["-yes", "uninstall"], ["-exec", "launch"]])
def test_no_planted_dll_is_loaded_by_a_console_word(launcher, planted, words):
    exe, env, markers = planted
    r = launcher.run(*words, exe=exe, env=env, timeout=120)
    assert "panic" not in r.stderr, r.stderr
    assert loaded(markers) == [], r.stderr


def read_view(view):
    try:
        return json.loads(view.read_text("utf-8"))
    except (FileNotFoundError, ValueError):
        return None


def test_no_planted_dll_is_loaded_by_the_window(launcher, planted, display, tmp_path, release_builder,
                                                release_server):
    exe, env, markers = planted
    release_builder.add_version("1.0.0")
    release_builder.add_package("1.0.0", "core-shell", {"zelshell.exe": b"MZ" + bytes(4094)})
    rel = release_builder.write(release_server.url, default_version_choice="1.0.0")
    view = tmp_path / "view.json"
    env = dict(env, DISPLAY=display, ZEL27_TEST_VIEW_FILE=wine_path(view))
    # Its output is not read: a process it starts may keep pipes open after it was ended.
    proc = subprocess.Popen(["wine", str(exe), "-root", launcher.root_win, "-manifest-url", rel.url, "ui"],
                            cwd=launcher.workdir, env=wine_env(env), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        # The whole run, painted: the themed window, the manifest and the package fetched, the
        # version installed, and the view with its buttons at the end.
        until = time.monotonic() + 120
        last = None
        while proc.poll() is None and time.monotonic() < until:
            last = read_view(view) or last
            if last is not None and last["buttons"]:
                break
            time.sleep(0.2)
        assert last is not None, "the window was never shown"
        assert last["buttons"] and not last["failed"], f"the run never reached its final view; the window showed {last}"
    finally:
        for pid in launcher_processes(launcher.root_win):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.kill()
        proc.wait(timeout=30)
    assert loaded(markers) == []
