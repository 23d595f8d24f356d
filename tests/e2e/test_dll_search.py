"""No DLL from the launcher's own folder: a launcher lies in Downloads beside whatever else was
downloaded there, and a DLL that a system library loads by name must come from the system directory.
The marker DLL (build/marker.dll) is planted beside a copy of the launcher under the names of system
libraries; loaded into a process it leaves "<name>.loaded" in a folder of the test's and refuses to
load. Wine prefers its own built-in libraries, so the planted names are set to "native, then built-in"
(WINEDLLOVERRIDES=name=n,b), which searches as Windows does for a library that is not a known one."""

from __future__ import annotations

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


def test_no_planted_dll_is_loaded_by_the_window(launcher, planted, display, tmp_path):
    exe, env, markers = planted
    view = tmp_path / "view.json"
    env = dict(env, DISPLAY=display, ZEL27_TEST_VIEW_FILE=wine_path(view))
    # Its output is not read: a process it starts may keep pipes open after it was ended.
    proc = subprocess.Popen(["wine", str(exe), "-root", launcher.root_win, "ui"], cwd=launcher.workdir,
                            env=wine_env(env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until = time.monotonic() + 60
        while not view.exists() and proc.poll() is None and time.monotonic() < until:
            time.sleep(0.2)
        assert view.exists(), "the window was never shown"
        time.sleep(2)  # the themed painting and the first steps of the run
    finally:
        for pid in launcher_processes(launcher.root_win):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.kill()
        proc.wait(timeout=30)
    assert loaded(markers) == []
